/*
 * Replaces a file as a whole, or reads one within a size limit, taking the system calls other than
 * close from files(). A replacement is built in a temporary file in the target's own folder, since
 * rename cannot cross file systems. The rename comes only after mode, write, sync and close have
 * succeeded, so a failure up to then leaves the target as it was.
 */
#include "platform/fs/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/fs/Files.h"

namespace ostrel::fs {
namespace {

// A failure naming the step, with errno at the time of the call.
template <typename T>
foundation::Result<T> failed(const std::string& what) {
  // Copied first, because building the message allocates and may change errno.
  const int number = errno;
  return foundation::Result<T>::failure(what + ": " + std::strerror(number), number);
}

}  // namespace

foundation::Result<void> replaceFileAtomically(const std::string& path, std::string_view contents, mode_t mode) {
  ReplaceOptions options;
  options.mode = mode;
  return replaceFileAtomically(path, contents, options);
}

foundation::Result<void> replaceFileAtomically(const std::string& path, std::string_view contents,
                                               const ReplaceOptions& options) {
  const auto failWith = [&](int number, const std::string& what) {
    // failed() reads errno, so a number saved before cleanup is put back here.
    errno = number;
    return failed<void>(what);
  };
  if (path.empty()) return failWith(ENOENT, "no path");
  auto slash = path.rfind('/');
  // "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x"; without the middle case the
  // folder would be an empty string.
  std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string tmp = path + std::string(options.temporaryInfix) + "XXXXXX";
  Files& calls = files();
  // Close-on-exec from the start: a program started meanwhile never inherits it.
  int fd = calls.makeTemporary(tmp);
  if (fd < 0 && errno == ENAMETOOLONG) {
    // A long legal name leaves no room for the suffix: a short name in the same folder.
    tmp = (folder == "/" ? std::string() : folder) + "/" + std::string(options.temporaryInfix) + "XXXXXX";
    fd = calls.makeTemporary(tmp);
  }
  if (fd < 0) return failWith(errno ? errno : 1, "cannot create temporary file for " + path);
  Descriptor file(fd);
  int number = 0;
  std::string what;
  // Keeps only the first failure: once number is set, later calls change nothing and return false,
  // whatever their own step did. The fallback to 1 keeps number nonzero even when errno is 0.
  const auto check = [&](bool ok, const char* step) {
    if (!ok && number == 0) {
      number = errno ? errno : 1;
      what = std::string(step) + " " + tmp;
    }
    return number == 0;
  };
  if (check(calls.fchmod(fd, options.mode) == 0, "cannot set the mode of") && options.requireOwnRegularFile) {
    struct stat st {};
    if (check(calls.fstat(fd, &st) == 0, "cannot examine")) {
      // The test below is no system call and sets no errno, so the reason is put there beforehand.
      errno = EPERM;
      check(S_ISREG(st.st_mode) && st.st_uid == geteuid(), "not an own regular file:");
    }
  }
  if (number == 0 && check(writeAll(fd, contents), "cannot write")) check(calls.fsync(fd) == 0, "cannot sync");
  // Runs after an earlier failure too, so the descriptor is closed either way. It comes before the
  // rename because close can still report a lost write.
  if (!close(file)) check(false, "cannot close");
  if (number != 0) {
    calls.unlink(tmp.c_str());
    return failWith(number, what);
  }
  if (calls.rename(tmp.c_str(), path.c_str()) != 0) {
    number = errno ? errno : 1;
    calls.unlink(tmp.c_str());
    return failWith(number, "cannot rename over " + path);
  }
  const Descriptor folderFd(calls.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new contents are already in place, so a folder that cannot be opened or synced does not
  // turn the result into a failure.
  if (folderFd.valid()) calls.fsync(folderFd.get());
  return foundation::Result<void>::success();
}

foundation::Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  using Read = foundation::Result<std::string>;
  Files& calls = files();
  // Without blocking: opening a FIFO for reading would wait for a writer forever.
  const Descriptor file(calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return failed<std::string>("cannot open " + path);
  struct stat st {};
  if (calls.fstat(file.get(), &st) != 0) return failed<std::string>("cannot examine " + path);
  const auto tooLarge = [&] {
    return Read::failure(path + ": larger than " + std::to_string(maxBytes) + " bytes", EFBIG);
  };
  if (!S_ISREG(st.st_mode)) return Read::failure(path + ": not a regular file");
  // Spares reading a file already known to be too large; exactly maxBytes is accepted. readAll
  // applies the limit again, since the file may grow after this look.
  if (std::size_t(st.st_size) > maxBytes) return tooLarge();
  std::string out;
  if (!readAll(file.get(), out, maxBytes)) return errno == EFBIG ? tooLarge() : failed<std::string>("cannot read " + path);
  return out;
}

}  // namespace ostrel::fs
