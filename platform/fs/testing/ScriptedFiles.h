// A file-call double for tests: any single call can be replaced (to fail it,
// or to fail only some of its calls); the rest reach the system. Installed
// with fs::setFiles, so a failed write needs no folder permissions and fails
// for root too.
#pragma once

#include <cerrno>
#include <functional>
#include <string>

#include "platform/fs/Files.h"

namespace ostrel::fs::testing {

class ScriptedFiles : public Files {
 public:
  std::function<int(const char* path, int flags, mode_t mode)> onOpen;
  std::function<int(int dir, const char* name, int flags, mode_t mode)> onOpenAt;
  std::function<int(std::string& pattern)> onMakeTemporary;
  std::function<int(int dir, const char* name, mode_t mode)> onMkdirAt;
  std::function<int(int fd, mode_t mode)> onFchmod;
  std::function<ssize_t(int fd, const void* buffer, std::size_t size)> onWrite;
  std::function<int(int fd)> onFsync;
  std::function<int(int dir, const char* from, const char* to)> onRenameAt;
  std::function<int(const char* path, struct stat* st)> onStat;
  std::function<int(const char* path, struct stat* st)> onLstat;
  std::function<int(int dir, const std::function<bool(const char* name)>& visit)> onListAt;
  std::function<int(int dir, const char* name)> onRmdirAt;

  int open(const char* path, int flags, mode_t mode) override {
    return onOpen ? onOpen(path, flags, mode) : Files::open(path, flags, mode);
  }
  int makeTemporary(std::string& pattern) override {
    return onMakeTemporary ? onMakeTemporary(pattern) : Files::makeTemporary(pattern);
  }
  int mkdirAt(int dir, const char* name, mode_t mode) override {
    return onMkdirAt ? onMkdirAt(dir, name, mode) : Files::mkdirAt(dir, name, mode);
  }
  int fchmod(int fd, mode_t mode) override { return onFchmod ? onFchmod(fd, mode) : Files::fchmod(fd, mode); }
  int openAt(int dir, const char* name, int flags, mode_t mode) override {
    return onOpenAt ? onOpenAt(dir, name, flags, mode) : Files::openAt(dir, name, flags, mode);
  }
  ssize_t write(int fd, const void* buffer, std::size_t size) override {
    return onWrite ? onWrite(fd, buffer, size) : Files::write(fd, buffer, size);
  }
  int fsync(int fd) override { return onFsync ? onFsync(fd) : Files::fsync(fd); }
  int renameAt(int dir, const char* from, const char* to) override {
    return onRenameAt ? onRenameAt(dir, from, to) : Files::renameAt(dir, from, to);
  }
  int stat(const char* path, struct stat* st) override { return onStat ? onStat(path, st) : Files::stat(path, st); }
  int lstat(const char* path, struct stat* st) override {
    return onLstat ? onLstat(path, st) : Files::lstat(path, st);
  }
  int listAt(int dir, const std::function<bool(const char* name)>& visit) override {
    return onListAt ? onListAt(dir, visit) : Files::listAt(dir, visit);
  }
  int rmdirAt(int dir, const char* name) override {
    return onRmdirAt ? onRmdirAt(dir, name) : Files::rmdirAt(dir, name);
  }
  void reset() {
    onOpen = nullptr;
    onOpenAt = nullptr;
    onMakeTemporary = nullptr;
    onMkdirAt = nullptr;
    onFchmod = nullptr;
    onWrite = nullptr;
    onFsync = nullptr;
    onRenameAt = nullptr;
    onStat = nullptr;
    onLstat = nullptr;
    onListAt = nullptr;
    onRmdirAt = nullptr;
  }
  // The system's call, for hooks that fail only some calls.
  int systemOpen(const char* path, int flags, mode_t mode) { return Files::open(path, flags, mode); }
  int systemOpenAt(int dir, const char* name, int flags, mode_t mode) {
    return Files::openAt(dir, name, flags, mode);
  }
  ssize_t systemWrite(int fd, const void* buffer, std::size_t size) {
    return Files::write(fd, buffer, size);
  }
  int systemStat(const char* path, struct stat* st) { return Files::stat(path, st); }
  int systemLstat(const char* path, struct stat* st) { return Files::lstat(path, st); }
};

// Installs a double for its own lifetime, then puts back what was there.
class InstalledFiles {
 public:
  explicit InstalledFiles(Files& files) : previous_(setFiles(&files)) {}
  ~InstalledFiles() { setFiles(previous_); }
  InstalledFiles(const InstalledFiles&) = delete;
  InstalledFiles& operator=(const InstalledFiles&) = delete;

 private:
  Files* previous_;
};

// Every call of a hook fails with `error`, as a folder the user may not
// write would make it fail.
template <typename... Args>
std::function<int(Args...)> failing(int error = EACCES) {
  return [error](Args...) {
    errno = error;
    return -1;
  };
}

// Every write fails with `error`.
inline std::function<ssize_t(int, const void*, std::size_t)> failingWrites(int error = EIO) {
  return [error](int, const void*, std::size_t) -> ssize_t {
    errno = error;
    return -1;
  };
}

}  // namespace ostrel::fs::testing
