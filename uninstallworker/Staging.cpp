#include "uninstallworker/Staging.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/BoundedProcess.h"
#include "platform/fs/Files.h"

namespace ostrel::uninstallworker {
namespace {

constexpr std::size_t kBlock = 65536;

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool copyContents(int in, int out) {
  std::vector<char> buffer(kBlock);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!writeAll(out, buffer.data(), static_cast<std::size_t>(n))) return false;
  }
}

}  // namespace

std::string executablePath() {
  char resolved[PATH_MAX];
  if (::realpath("/proc/self/exe", resolved) == nullptr) return {};
  return resolved;
}

bool createDirectory(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode) == 0 && ::chmod(path.c_str(), mode) == 0 &&
         ::chown(path.c_str(), 0, 0) == 0;
}

bool copyRootOwnedFile(const std::string& source, const std::string& destination, mode_t mode) {
  // No link anywhere on the way: a signed link must not lead the copy out of the bundle.
  const fs::Descriptor in = fs::openWithoutLinks(AT_FDCWD, source, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!in.valid()) return false;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      st.st_uid != 0) {
    return false;
  }
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) return false;
  const bool ok = copyContents(in.get(), out) && ::fchmod(out, mode) == 0 && ::fchown(out, 0, 0) == 0 &&
                  ::fsync(out) == 0;
  ::close(out);
  if (!ok) ::unlink(destination.c_str());
  return ok;
}

void removeStage(const std::string& folder) {
  const char* argv[] = {"rm", "-rf", folder.c_str(), nullptr};
  common::runExecutable("/bin/rm", argv, {5000, 250, 1000, 10}, common::Stdio::NullDevice);
}

bool isRootOwnedDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == 0 &&
         (st.st_mode & (S_IFMT | S_IWGRP | S_IWOTH)) == S_IFDIR;
}

}  // namespace ostrel::uninstallworker
