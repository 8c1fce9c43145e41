#include "platform/fs/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/fs/Paths.h"

namespace ostrel::fs {

namespace {

Files gSystemFiles;
std::atomic<Files*> gFiles{&gSystemFiles};

}  // namespace

bool Files::makeFolders(const std::string& path, mode_t mode) {
  return fs::makeFolders(path, mode);
}
int Files::open(const char* path, int flags) {
  return ::open(path, flags);
}
int Files::openAt(int dir, const char* name, int flags, mode_t mode) {
  return ::openat(dir, name, flags, mode);
}
int Files::mkdirAt(int dir, const char* name, mode_t mode) {
  return ::mkdirat(dir, name, mode);
}
int Files::fchmod(int fd, mode_t mode) {
  return ::fchmod(fd, mode);
}
int Files::fstat(int fd, struct stat* st) {
  return ::fstat(fd, st);
}
ssize_t Files::read(int fd, void* buffer, std::size_t size) {
  return ::read(fd, buffer, size);
}
ssize_t Files::write(int fd, const void* buffer, std::size_t size) {
  return ::write(fd, buffer, size);
}
int Files::ftruncate(int fd, off_t length) {
  return ::ftruncate(fd, length);
}
int Files::fsync(int fd) {
  return ::fsync(fd);
}
int Files::renameAt(int dir, const char* from, const char* to) {
  return ::renameat(dir, from, dir, to);
}
int Files::unlinkAt(int dir, const char* name) {
  return ::unlinkat(dir, name, 0);
}

Files& files() {
  return *gFiles.load(std::memory_order_acquire);
}

Files* setFiles(Files* replacement) {
  return gFiles.exchange(replacement != nullptr ? replacement : &gSystemFiles,
                         std::memory_order_acq_rel);
}

Descriptor openPrivateFolder(const std::string& path, bool create) {
  Files& calls = files();
  if (path.empty()) {
    errno = EINVAL;
    return Descriptor();
  }
  if (create && !calls.makeFolders(path, 0700)) {
    errno = EIO;
    return Descriptor();
  }
  Descriptor folder(calls.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return folder;
  struct stat st {};
  const bool ok = (!create || calls.fchmod(folder.get(), 0700) == 0) &&
                  calls.fstat(folder.get(), &st) == 0 && S_ISDIR(st.st_mode) &&
                  st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!ok) {
    folder.reset();
    errno = EPERM;
  }
  return folder;
}

Descriptor openWithoutLinks(int dir, const std::string& path, int flags) {
  Files& calls = files();
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Descriptor folder;
  int at = dir;
  std::size_t start = 0;
  if (path.starts_with('/')) {
    folder.reset(calls.open("/", kFolderFlags));
    if (!folder.valid()) return folder;
    at = folder.get();
    start = path.find_first_not_of('/');
  }
  if (start == std::string::npos || start >= path.size()) {
    errno = EINVAL;
    return Descriptor();
  }
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const std::size_t next = slash == std::string::npos ? slash : path.find_first_not_of('/', slash);
    if (next == std::string::npos) return Descriptor(calls.openAt(at, name.c_str(), flags | O_NOFOLLOW, 0));
    Descriptor inner(calls.openAt(at, name.c_str(), kFolderFlags, 0));
    if (!inner.valid()) return inner;
    folder = std::move(inner);
    at = folder.get();
    start = next;
  }
}

bool close(Descriptor& file) {
  return ::close(file.release()) == 0;
}

bool writeAll(int fd, std::string_view text) {
  Files& calls = files();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = calls.write(fd, text.data() + done, text.size() - done);
    if (count > 0) {
      done += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count == 0) errno = EIO;
    return false;
  }
  return true;
}

bool replaceAt(int dir, const std::string& name, const std::string& temporary,
               std::string_view text) {
  Files& calls = files();
  Descriptor file(calls.openAt(dir, temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return false;
  const bool written = writeAll(file.get(), text) && calls.fsync(file.get()) == 0;
  file.reset();
  if (!written || calls.renameAt(dir, temporary.c_str(), name.c_str()) != 0) {
    const int saved = errno;
    calls.unlinkAt(dir, temporary.c_str());
    errno = saved;
    return false;
  }
  return calls.fsync(dir) == 0;
}

bool readAt(int dir, const char* name, std::string& contents, std::size_t maxBytes,
            struct stat& st) {
  Files& calls = files();
  // Non-blocking, so a FIFO put in the file's place cannot hang the reader.
  Descriptor file(calls.openAt(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!file.valid()) return false;
  contents.assign(maxBytes + 1, '\0');
  const ssize_t count = calls.read(file.get(), contents.data(), contents.size());
  if (count < 0 || calls.fstat(file.get(), &st) != 0) return false;
  contents.resize(static_cast<std::size_t>(count));
  if (contents.size() > maxBytes) {
    errno = EFBIG;
    return false;
  }
  return true;
}

FileStamp stampOf(const std::string& path) {
  FileStamp stamp;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  stamp.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  stamp.mode = static_cast<std::uint32_t>(st.st_mode);
  stamp.owner = static_cast<std::uint32_t>(st.st_uid);
  stamp.links = static_cast<std::uint64_t>(st.st_nlink);
  return stamp;
}

std::vector<std::string> list(const std::string& path) {
  std::vector<std::string> names;
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) return names;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(folder);
  return names;
}

}  // namespace ostrel::fs
