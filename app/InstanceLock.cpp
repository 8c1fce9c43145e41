/*
 * Keeps a second copy from running for the same user by holding an exclusive flock on a small
 * file. The path follows from the build kind and the user's folders; the file is then opened,
 * checked, locked and only after that given the new pid. On success the descriptor moves into
 * gInstanceLockFD and stays open, because closing it ends the lock. The two acquiring functions
 * answer in opposite senses, so their results must not be mixed up.
 */
#include "app/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

#include "platform/foundation/Bundle.h"
#include "platform/fs/Files.h"
#include "platform/fs/Paths.h"

namespace ostrel::app {

std::int32_t gInstanceLockFD = -1;

namespace {

constexpr const char* kLockFolder = "Quarrytone/Corvale";

// A property-list value read the way a boolValue reads it: booleans, non-zero
// numbers, and text starting (after blanks and zeros) with Y, T or 1-9.
bool truthy(const cf::Value& value) {
  if (const auto flag = value.asBool()) return *flag;
  if (value.isNumber()) return value.asDouble().value_or(0) != 0;
  const std::string& text = value.asString();
  // Blanks, one sign and leading zeros are skipped before one character decides: " 007" stops at 7
  // and is true, "-0" runs out of text and is false, "no" stops at n and is false.
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i == text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace

bool menuAppInstanceLockUsesTestBuild() noexcept {
  try {
    const auto bundle = foundation::Bundle::main();
    return bundle && truthy(bundle->infoValue("CorvaleDevelopmentTestBuild"));
  } catch (const std::exception&) {
    return false;
  }
}

std::string menuAppInstanceLockPath(const std::string& applicationSupport,
                                    const std::string& temporaryFolder, bool testBuild) {
  if (!applicationSupport.empty()) {
    return applicationSupport + "/" + kLockFolder + "/" +
           (testBuild ? "test-instance.lock" : "instance.lock");
  }
  if (temporaryFolder.empty()) return {};
  return temporaryFolder + "/" +
         (testBuild ? "com.quarrytone.corvale.test.instance.lock"
                    : "com.quarrytone.corvale.instance.lock");
}

bool acquireMenuAppInstanceLock() noexcept {
  try {
    const bool testBuild = menuAppInstanceLockUsesTestBuild();
    const std::string support = fs::applicationSupportFolder();
    // The temporary folder is looked up only when there is no application support folder. If both
    // are empty the path is empty and the attempt below fails.
    const std::string path =
        menuAppInstanceLockPath(support, support.empty() ? fs::userTemporaryFolder() : "", testBuild);
    // A folder that cannot be made shows as a failed open below.
    if (!support.empty()) fs::files().makeFolders(support + "/" + kLockFolder, 0755);
    return !tryAcquireMenuAppInstanceLockAtPath(path, true);
  } catch (const std::exception&) {
    return true;
  }
}

bool tryAcquireMenuAppInstanceLockAtPath(const std::string& path, bool /*allowStaleRetry*/) noexcept {
  if (path.empty()) return false;
  fs::Files& calls = fs::files();
  // There is no O_TRUNC: a live holder's pid must stay in the file until the lock is ours.
  fs::Descriptor file(calls.open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return false;
  struct stat info {};
  // Checked on the descriptor, so it is the very file that gets locked.
  if (calls.fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != getuid())
    return false;
  int rc;
  do {
    rc = calls.flock(file.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Busy means a live holder, even one that has not written its pid yet.
  if (rc != 0) return false;
  char text[24];
  // With a 32-bit int the longest text is 11 characters, a newline and the ending zero, 13 bytes
  // in all. Pid 812 gives length 4, and pwrite must report the same 4.
  const int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  if (calls.ftruncate(file.get(), 0) != 0 ||
      calls.pwrite(file.get(), text, static_cast<std::size_t>(length), 0) != length) {
    calls.flock(file.get(), LOCK_UN);
    return false;
  }
  // Ownership passes to the global; otherwise the end of this function would close the file and
  // drop the lock.
  gInstanceLockFD = file.release();
  return true;
}

// The global becomes -1 before the close, so it never names a closed descriptor and a repeated
// call finds nothing held.
void releaseMenuAppInstanceLock() noexcept {
  // Closing the descriptor drops the flock.
  const fs::Descriptor held(std::exchange(gInstanceLockFD, -1));
}

}  // namespace ostrel::app
