#include "settings/VolumeIntentJournal.h"

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/fs/Paths.h"

namespace ostrel::settings {

namespace {

// Draws the number of each temporary name; with the process id it keeps two
// processes (the application and a command-line instance) apart.
std::atomic<std::uint64_t> gJournalTemporarySequence{0};

constexpr int kNameAttempts = 4;
constexpr std::size_t kMaxReadBytes = 64;

JournalFileOps gSystemOps;
std::atomic<JournalFileOps*> gOps{&gSystemOps};

JournalFileOps& ops() {
  return *gOps.load(std::memory_order_acquire);
}

// Writes the whole text, repeating a call that a signal interrupted.
bool writeAll(JournalFileOps& files, int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t count = files.write(fd, text.data() + done, text.size() - done);
    if (count > 0) {
      done += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

bool isOwnSingleFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// Writes the text through a new temporary file renamed over the journal.
// name receives the last temporary name formed (empty when none was).
bool replaceAtomically(JournalFileOps& files, int folder, std::string_view text,
                       std::string& name) {
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    char buffer[96];
    unsigned long long sequence = ++gJournalTemporarySequence;
    int length = std::snprintf(buffer, sizeof buffer, ".volume-intent-v1.%ld.%llu",
                               static_cast<long>(getpid()), sequence);
    if (length < 1 || length > 95) return false;
    name.assign(buffer, static_cast<std::size_t>(length));
    fd = files.openAt(folder, buffer, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return false;
  if (!writeAll(files, fd, text)) {
    files.close(fd);
    return false;
  }
  bool synced = files.fsync(fd) == 0;
  bool closed = files.close(fd) == 0;
  if (!synced || !closed) return false;
  if (files.renameAt(folder, name.c_str(), kJournalFilename) != 0) return false;
  return files.fsync(folder) == 0;
}

// Records OFF in the existing journal when no new file can be made beside it.
bool rewriteOffInPlace(JournalFileOps& files, int folder) {
  int fd = files.openAt(folder, kJournalFilename,
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = files.fstat(fd, &st) == 0 && isOwnSingleFile(st) && files.ftruncate(fd, 0) == 0 &&
            writeAll(files, fd, kJournalOff) && files.fsync(fd) == 0;
  if (files.close(fd) != 0) ok = false;
  return ok && files.fsync(folder) == 0;
}

}  // namespace

bool JournalFileOps::makeFolders(const std::string& path) {
  return fs::makeFolders(path, 0700);
}
int JournalFileOps::open(const char* path, int flags) {
  return ::open(path, flags);
}
int JournalFileOps::openAt(int dirFd, const char* name, int flags, mode_t mode) {
  return ::openat(dirFd, name, flags, mode);
}
int JournalFileOps::fchmod(int fd, mode_t mode) {
  return ::fchmod(fd, mode);
}
int JournalFileOps::fstat(int fd, struct stat* st) {
  return ::fstat(fd, st);
}
ssize_t JournalFileOps::read(int fd, void* buffer, size_t size) {
  return ::read(fd, buffer, size);
}
ssize_t JournalFileOps::write(int fd, const void* buffer, size_t size) {
  return ::write(fd, buffer, size);
}
int JournalFileOps::ftruncate(int fd, off_t length) {
  return ::ftruncate(fd, length);
}
int JournalFileOps::fsync(int fd) {
  return ::fsync(fd);
}
int JournalFileOps::close(int fd) {
  return ::close(fd);
}
int JournalFileOps::renameAt(int dirFd, const char* from, const char* to) {
  return ::renameat(dirFd, from, dirFd, to);
}
int JournalFileOps::unlinkAt(int dirFd, const char* name) {
  return ::unlinkat(dirFd, name, 0);
}

void setJournalFileOps(JournalFileOps* replacement) {
  gOps.store(replacement ? replacement : &gSystemOps, std::memory_order_release);
}

std::string journalFolder() {
  std::string support = fs::applicationSupportFolder();
  if (support.empty()) return {};
  if (support.back() != '/') support += '/';
  return support + "Quarrytone/Corvale";
}

int openJournalDirectory(bool forWriting) {
  JournalFileOps& files = ops();
  std::string folder = journalFolder();
  if (folder.empty()) {
    errno = EINVAL;
    return -1;
  }
  if (forWriting && !files.makeFolders(folder)) {
    errno = EIO;
    return -1;
  }
  int fd = files.open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  bool ok = (!forWriting || files.fchmod(fd, 0700) == 0) && files.fstat(fd, &st) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!ok) {
    files.close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

JournalState readVolumeIntentJournal() {
  JournalFileOps& files = ops();
  int folder = openJournalDirectory(false);
  if (folder < 0) return errno == ENOENT ? JournalState::missing : JournalState::invalid;
  // Non-blocking, so a FIFO put in the file's place cannot hang the reader.
  int fd =
      files.openAt(folder, kJournalFilename, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    int error = errno;
    files.close(folder);
    return error == ENOENT ? JournalState::missing : JournalState::invalid;
  }
  files.close(folder);

  char buffer[kMaxReadBytes];
  ssize_t count = files.read(fd, buffer, sizeof buffer);
  struct stat st {};
  bool statted = files.fstat(fd, &st) == 0;
  files.close(fd);
  // The size must equal what one read gave: longer files and files changing
  // underneath fail.
  if (!statted || !isOwnSingleFile(st) || count < 0 || st.st_size != count)
    return JournalState::invalid;
  std::string_view contents(buffer, static_cast<std::size_t>(count));
  if (contents == kJournalOff) return JournalState::off;
  if (contents == kJournalOn) return JournalState::on;
  return JournalState::invalid;
}

bool writeVolumeIntentJournal(bool on) {
  JournalFileOps& files = ops();
  int folder = openJournalDirectory(true);
  if (folder < 0) return false;
  std::string_view text = on ? kJournalOn : kJournalOff;
  std::string temporaryName;
  bool written = replaceAtomically(files, folder, text, temporaryName);
  if (!written && !temporaryName.empty()) files.unlinkAt(folder, temporaryName.c_str());
  // OFF must hold even where no new file can be made: rewrite it in place.
  if (!written && !on) written = rewriteOffInPlace(files, folder);
  files.close(folder);
  return written;
}

}  // namespace ostrel::settings
