#include "platform/fs/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace ostrel::fs {
namespace {

bool fail(std::string* error, const std::string& what) {
  if (error) *error = what + ": " + std::strerror(errno);
  return false;
}

std::atomic<testing::WriteFunction> writeFunction{nullptr};

ssize_t writeSome(int fd, const void* data, std::size_t size) {
  const testing::WriteFunction write = writeFunction.load();
  return write ? write(fd, data, size) : ::write(fd, data, size);
}

bool writeAll(int fd, std::string_view contents) {
  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t n = writeSome(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Nothing written and no error: the device will not take more; never spin on it.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    left -= std::size_t(n);
  }
  return true;
}

}  // namespace

bool replaceFileAtomically(const std::string& path, std::string_view contents, mode_t mode,
                           std::string* error) {
  ReplaceOptions options;
  options.mode = mode;
  return replaceFileAtomically(path, contents, options, error);
}

bool replaceFileAtomically(const std::string& path, std::string_view contents,
                           const ReplaceOptions& options, std::string* error, int* errorNumber) {
  const auto failWith = [&](int number, const std::string& what) {
    if (errorNumber) *errorNumber = number;
    errno = number;
    return fail(error, what);
  };
  if (path.empty()) return failWith(ENOENT, "no path");
  auto slash = path.rfind('/');
  std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string tmp = path + std::string(options.temporaryInfix) + "XXXXXX";
  // Close-on-exec from the start: a program started meanwhile never inherits it.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0 && errno == ENAMETOOLONG) {
    // A long legal name leaves no room for the suffix: a short name in the same folder.
    tmp = (folder == "/" ? std::string() : folder) + "/" + std::string(options.temporaryInfix) + "XXXXXX";
    fd = mkostemp(tmp.data(), O_CLOEXEC);
  }
  if (fd < 0) return failWith(errno ? errno : 1, "cannot create temporary file for " + path);
  int number = 0;
  std::string what;
  const auto check = [&](bool ok, const char* step) {
    if (!ok && number == 0) {
      number = errno ? errno : 1;
      what = std::string(step) + " " + tmp;
    }
    return number == 0;
  };
  if (check(fchmod(fd, options.mode) == 0, "cannot set the mode of") && options.requireOwnRegularFile) {
    struct stat st {};
    if (check(fstat(fd, &st) == 0, "cannot examine")) {
      errno = EPERM;
      check(S_ISREG(st.st_mode) && st.st_uid == geteuid(), "not an own regular file:");
    }
  }
  if (number == 0 && check(writeAll(fd, contents), "cannot write")) check(fsync(fd) == 0, "cannot sync");
  if (::close(fd) != 0) check(false, "cannot close");
  if (number != 0) {
    ::unlink(tmp.c_str());
    return failWith(number, what);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    number = errno ? errno : 1;
    ::unlink(tmp.c_str());
    return failWith(number, "cannot rename over " + path);
  }
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool readFile(const std::string& path, std::string& contents, std::size_t maxBytes,
              std::string* error) {
  // Without blocking: opening a FIFO for reading would wait for a writer forever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(error, "cannot open " + path);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return fail(error, "cannot examine " + path);
  }
  if (!S_ISREG(st.st_mode) || std::size_t(st.st_size) > maxBytes) {
    ::close(fd);
    if (error)
      *error = path + (S_ISREG(st.st_mode) ? ": larger than " + std::to_string(maxBytes) + " bytes"
                                           : ": not a regular file");
    return false;
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return fail(error, "cannot read " + path);
    }
    if (n == 0) break;
    out.append(buffer, std::size_t(n));
    if (out.size() > maxBytes) {
      ::close(fd);
      if (error) *error = path + ": larger than " + std::to_string(maxBytes) + " bytes";
      return false;
    }
  }
  ::close(fd);
  contents = std::move(out);
  return true;
}

namespace testing {
WriteFunction setWriteFunction(WriteFunction write) {
  return writeFunction.exchange(write);
}
}  // namespace testing

}  // namespace ostrel::fs
