#pragma once

#include <unistd.h>

namespace ostrel::fs {

// Owns one open file descriptor and closes it on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // The descriptor, or a negative value when none was opened.
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace ostrel::fs
