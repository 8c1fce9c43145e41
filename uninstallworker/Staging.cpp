/*
 * Copies files into the stage, creates its folders and removes it again. Both public copy
 * functions share one routine, which opens the source first and checks that open descriptor, so
 * the checks and the copy concern the same file. It then creates, fills and seals the destination,
 * hashing it too when a digest was given.
 */
#include "uninstallworker/Staging.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "common/BoundedProcess.h"
#include "platform/desktop/CodeSignature.h"
#include "platform/fs/Files.h"

namespace ostrel::uninstallworker {
namespace {

constexpr std::size_t kBlock = 65536;

bool copyContents(int in, int out) {
  std::vector<char> buffer(kBlock);
  for (;;) {
    const ssize_t n = fs::files().read(in, buffer.data(), buffer.size());
    // A signal can interrupt the read before data arrives, so it is simply tried again. Other
    // errors end the copy, and a zero count is the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!fs::writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
  }
}

// With a digest, the destination is also opened for reading, to hash what landed in the stage.
bool copyFile(const std::string& source, const std::string& destination, mode_t mode,
              const std::vector<std::uint8_t>* digest) {
  // No link anywhere on the way: a signed link must not lead the copy out of the bundle.
  const fs::Descriptor in = fs::openWithoutLinks(AT_FDCWD, source, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!in.valid()) return false;
  struct stat st {};
  fs::Files& calls = fs::files();
  // Root's 0644 file passes, while 0664 fails on the group write bit. The non-blocking open keeps
  // a FIFO from hanging the worker until it is rejected here.
  if (calls.fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      st.st_uid != 0) {
    return false;
  }
  const int access = digest ? O_RDWR : O_WRONLY;
  // O_EXCL makes an existing destination fail here, before the unlink further down, so that unlink
  // only removes a file this call created.
  fs::Descriptor out(
      calls.open(destination.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) return false;
  // fchmod is needed because the umask trims the mode given to open: under 077 a requested 0755 is
  // created as 0700.
  const bool ok = copyContents(in.get(), out.get()) &&
                  (!digest || desktop::fileDigest(out.get()) == *digest) &&
                  calls.fchmod(out.get(), mode) == 0 && calls.fchown(out.get(), 0, 0) == 0 &&
                  calls.fsync(out.get()) == 0;
  out.reset();
  if (!ok) calls.unlink(destination.c_str());
  return ok;
}

}  // namespace

std::string executablePath() {
  return fs::files().realPath("/proc/self/exe");
}

bool createDirectory(const std::string& path, mode_t mode) {
  fs::Files& calls = fs::files();
  return calls.mkdir(path.c_str(), mode) == 0 && calls.chmod(path.c_str(), mode) == 0 &&
         calls.chown(path.c_str(), 0, 0) == 0;
}

bool copyRootOwnedFile(const std::string& source, const std::string& destination, mode_t mode) {
  return copyFile(source, destination, mode, nullptr);
}

bool copyVerifiedFile(const std::string& source, const std::string& destination, mode_t mode,
                      const std::vector<std::uint8_t>& digest) {
  return copyFile(source, destination, mode, &digest);
}

void removeStage(const std::string& folder) {
  const char* argv[] = {"rm", "-rf", folder.c_str(), nullptr};
  common::runExecutable("/bin/rm", argv, {5000, 250, 1000, 10}, common::Stdio::NullDevice);
}

bool isRootOwnedDirectory(const std::string& path) {
  struct stat st {};
  // The mask leaves only file type and the two write bits: a 0755 folder gives exactly S_IFDIR, a
  // 0775 folder keeps S_IWGRP and fails, and a link has another type.
  return fs::files().lstat(path.c_str(), &st) == 0 && st.st_uid == 0 &&
         (st.st_mode & (S_IFMT | S_IWGRP | S_IWOTH)) == S_IFDIR;
}

}  // namespace ostrel::uninstallworker
