/*
 * Works out from marker files on disk whether an installer is active, wants a restart or leaves
 * the way clear, and whether a restore consent matches its token. The state check looks for the
 * install lock, then opens the restart marker, checks the open descriptor, reads and parses its
 * single line, and looks for the lock again before it reports a restart. Both marker readers share
 * the same open, trust and read helpers, so the checks and the read concern one open file even if
 * the path is replaced meanwhile. Failures and standard exceptions end in the cautious answer:
 * active for the state, false for the consent.
 */
#include "app/InstallerMarkers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <exception>
#include <string>

#include "app/InstallerMarkersTesting.h"
#include "platform/fs/Files.h"
#include "platform/fs/Paths.h"

namespace ostrel::app {
namespace {

// Checked against st_size before the read, so it also caps the buffer. The longest valid line is
// 25 + 1 + 36 + 11 + 3 * 64 = 265 bytes of fields, 6 tabs and a newline: 272 bytes.
constexpr std::size_t kMaxRestartMarkerBytes = 384;

std::uint32_t gTrustedUid = 0;
std::uint32_t gTrustedGid = 0;

std::function<void(MarkerStep)>& markerHook() {
  static std::function<void(MarkerStep)> hook;
  return hook;
}

void runHook(MarkerStep step) {
  if (const auto& hook = markerHook()) hook(step);
}

bool isHex(char c, bool upperAllowed) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upperAllowed && c >= 'A' && c <= 'F');
}

// The install lock counts in any form; only its certain absence clears it.
bool installLockAbsent() {
  // lstat does not follow links, so even a dangling link at the path counts as a lock. An error
  // other than ENOENT, such as a refused search of the folder, also counts as present.
  struct stat info {};
  return fs::files().lstat(fs::systemPath(kInstallLockPath).c_str(), &info) != 0 && errno == ENOENT;
}

// Non-blocking so that a FIFO at a marker path cannot hang the caller.
fs::Descriptor openMarker(std::string_view path) {
  // O_NOFOLLOW makes the open fail when the marker itself is a symbolic link.
  return fs::Descriptor(
      fs::files().open(fs::systemPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

// A regular file with the installer's owner, mode 0644 and one link.
bool trusted(const struct stat& info) {
  // The mask keeps the set-id and sticky bits, so mode 04644 is refused as well as 0664.
  return S_ISREG(info.st_mode) && info.st_uid == gTrustedUid && info.st_gid == gTrustedGid &&
         (info.st_mode & 07777) == 0644 && info.st_nlink == 1;
}

// Exactly `size` bytes followed by the end of the file; empty otherwise.
std::string readExactly(int fd, std::size_t size) {
  std::string text(size, '\0');
  std::size_t used = 0;
  while (used < size) {
    const ssize_t n = fs::files().read(fd, text.data() + used, size - used);
    if (n < 0 && errno == EINTR) continue;
    // Zero here means the file ended before `size` bytes, that is, it shrank after fstat.
    if (n <= 0) return {};
    used += static_cast<std::size_t>(n);
  }
  // One byte more is asked for: if the file grew after fstat, n is 1 and the whole text is
  // dropped.
  char extra;
  ssize_t n;
  do {
    n = fs::files().read(fd, &extra, 1);
  } while (n < 0 && errno == EINTR);
  return n == 0 ? text : std::string();
}

bool validRestartLine(std::string_view line) {
  std::string_view fields[7];
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    // Tested before the store, so an eighth field is refused instead of being written past the
    // array.
    if (count == 7) return false;
    fields[count++] = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return count == 7 && fields[0] == "CORVALE_REBOOT_ACTIVATION" && fields[1] == "1" &&
         markerUUID(fields[2]) && fields[3] == "reboot-only" && markerHexOrNone(fields[4]) &&
         markerHexOrNone(fields[5]) && markerHexOrNone(fields[6]);
}

}  // namespace

void setTrustedMarkerOwnerForTesting(std::uint32_t uid, std::uint32_t gid) {
  gTrustedUid = uid;
  gTrustedGid = gid;
}

void resetTrustedMarkerOwnerForTesting() { setTrustedMarkerOwnerForTesting(0, 0); }

void setMarkerHookForTesting(std::function<void(MarkerStep)> hook) {
  markerHook() = std::move(hook);
}

bool markerUUID(std::string_view field) noexcept {
  if (field.size() != 36) return false;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Counted from 0, these positions give groups of 8, 4, 4, 4 and 12 digits.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? field[i] != '-' : !isHex(field[i], true)) return false;
  }
  return true;
}

bool markerHexOrNone(std::string_view field) noexcept {
  if (field == "none") return true;
  if (field.size() != 64) return false;
  for (const char c : field) {
    if (!isHex(c, false)) return false;
  }
  return true;
}

std::int32_t installerStartupState() noexcept {
  try {
    if (!installLockAbsent()) return kInstallerActive;
    std::string content;
    {
      const fs::Descriptor fd = openMarker(kRestartRequiredPath);
      // A marker that does not exist is the only way to the clear state; a link or a refused open
      // reads as active.
      if (!fd.valid()) return errno == ENOENT ? kInstallerClear : kInstallerActive;
      struct stat info {};
      // A failed check leaves content empty, which is refused below. The test for at least 1 comes
      // before the cast, so a negative size cannot wrap.
      if (fs::files().fstat(fd.get(), &info) == 0 && trusted(info) && info.st_size >= 1 &&
          static_cast<std::size_t>(info.st_size) <= kMaxRestartMarkerBytes) {
        runHook(MarkerStep::AfterMarkerStat);
        content = readExactly(fd.get(), static_cast<std::size_t>(info.st_size));
      }
    }
    // One line: the only newline is the last byte.
    if (content.empty() || content.find('\n') != content.size() - 1) return kInstallerActive;
    // Left in place, the newline would become part of the seventh field and spoil its match.
    content.pop_back();
    if (!validRestartLine(content)) return kInstallerActive;
    runHook(MarkerStep::BeforeSecondInstallLockCheck);
    // An installer may have started while the marker was being read, so the first look at the lock
    // is no longer enough.
    return installLockAbsent() ? kInstallerRestartRequired : kInstallerActive;
  } catch (const std::exception&) {
    return kInstallerActive;  // no memory for the marker: not known clear
  }
}

bool installerClearForEarlyHandoff() noexcept {
  return installerStartupState() == kInstallerClear;
}

bool consentFileMatches(std::string_view token) noexcept {
  try {
    std::string content;
    {
      const fs::Descriptor fd = openMarker(kDirectRestoreConsentPath);
      if (!fd.valid()) return false;
      struct stat info {};
      // The extra byte is the newline: a token of 36 characters needs a file of exactly 37 bytes.
      if (fs::files().fstat(fd.get(), &info) != 0 || !trusted(info) ||
          static_cast<std::uint64_t>(info.st_size) != token.size() + 1) {
        return false;
      }
      content = readExactly(fd.get(), token.size() + 1);
    }
    // The size comparison comes first, so the empty text of a failed read never reaches back().
    return content.size() == token.size() + 1 && content.compare(0, token.size(), token) == 0 &&
           content.back() == '\n';
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ostrel::app
