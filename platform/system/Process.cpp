/*
 * Thin wrappers over Linux and glibc calls that keep no state of their own.
 */
#include "platform/system/Process.h"

#include <malloc.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace ostrel::system {

std::int32_t processId() {
  return static_cast<std::int32_t>(::getpid());
}

std::uint32_t effectiveUser() {
  return static_cast<std::uint32_t>(::geteuid());
}

std::uint32_t randomNumber() {
  std::uint32_t value = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    // An interrupted or short read asks again for all four bytes; other errors leave the loop for
    // std::random_device.
    if (n < 0 && errno != EINTR) break;
  }
  std::random_device device;
  return device();
}

void returnFreedMemory() { ::malloc_trim(0); }

}  // namespace ostrel::system
