#include "settings/VolumeIntentJournal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "platform/fs/Files.h"
#include "platform/fs/Paths.h"
#include "platform/system/Process.h"

namespace ostrel::settings {

namespace {

// Draws the number of each temporary name; with the process id it keeps two
// processes (the application and a command-line instance) apart.
std::atomic<std::uint64_t> gJournalTemporarySequence{0};

constexpr int kNameAttempts = 4;
constexpr std::size_t kMaxReadBytes = 64;

bool isOwnSingleFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == system::effectiveUser() && st.st_nlink == 1;
}

// Writes the text through a new temporary file renamed over the journal.
// name receives the last temporary name formed (empty when none was).
bool replaceAtomically(int folder, std::string_view text, std::string& name) {
  fs::Files& files = fs::files();
  fs::Descriptor file;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    char buffer[96];
    unsigned long long sequence = ++gJournalTemporarySequence;
    int length = std::snprintf(buffer, sizeof buffer, ".volume-intent-v1.%ld.%llu",
                               static_cast<long>(system::processId()), sequence);
    if (length < 1 || length > 95) return false;
    name.assign(buffer, static_cast<std::size_t>(length));
    file.reset(
        files.openAt(folder, buffer, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.valid() || errno != EEXIST) break;
  }
  if (!file.valid() || !fs::writeAll(file.get(), text)) return false;
  const bool synced = files.fsync(file.get()) == 0;
  const bool closed = fs::close(file);
  if (!synced || !closed) return false;
  if (files.renameAt(folder, name.c_str(), kJournalFilename) != 0) return false;
  return files.fsync(folder) == 0;
}

// Records OFF in the existing journal when no new file can be made beside it.
bool rewriteOffInPlace(int folder) {
  fs::Files& files = fs::files();
  fs::Descriptor file(files.openAt(folder, kJournalFilename,
                                   O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file.valid()) return false;
  struct stat st {};
  bool ok = files.fstat(file.get(), &st) == 0 && isOwnSingleFile(st) &&
            files.ftruncate(file.get(), 0) == 0 && fs::writeAll(file.get(), kJournalOff) &&
            files.fsync(file.get()) == 0;
  if (!fs::close(file)) ok = false;
  return ok && files.fsync(folder) == 0;
}

}  // namespace

std::string journalFolder() {
  std::string support = fs::applicationSupportFolder();
  if (support.empty()) return {};
  if (support.back() != '/') support += '/';
  return support + "Quarrytone/Corvale";
}

fs::Descriptor openJournalDirectory(bool forWriting) {
  return fs::openPrivateFolder(journalFolder(),
                              forWriting ? fs::FolderUse::Claim : fs::FolderUse::Read,
                              fs::LinksAbove::Followed);
}

JournalState readVolumeIntentJournal() {
  fs::Files& files = fs::files();
  fs::Descriptor folder = openJournalDirectory(false);
  if (!folder.valid()) return errno == ENOENT ? JournalState::missing : JournalState::invalid;
  // Non-blocking, so a FIFO put in the file's place cannot hang the reader.
  fs::Descriptor file(files.openAt(folder.get(), kJournalFilename,
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!file.valid()) return errno == ENOENT ? JournalState::missing : JournalState::invalid;
  folder.reset();

  char buffer[kMaxReadBytes];
  ssize_t count = files.read(file.get(), buffer, sizeof buffer);
  struct stat st {};
  bool statted = files.fstat(file.get(), &st) == 0;
  file.reset();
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
  fs::Descriptor folder = openJournalDirectory(true);
  if (!folder.valid()) return false;
  std::string_view text = on ? kJournalOn : kJournalOff;
  std::string temporaryName;
  bool written = replaceAtomically(folder.get(), text, temporaryName);
  if (!written && !temporaryName.empty())
    fs::files().unlinkAt(folder.get(), temporaryName.c_str());
  // OFF must hold even where no new file can be made: rewrite it in place.
  if (!written && !on) written = rewriteOffInPlace(folder.get());
  return written;
}

}  // namespace ostrel::settings
