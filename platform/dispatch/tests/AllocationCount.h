// Counts the allocations of chosen threads: replaces the global operator new
// and delete of the program that includes it (in one source file only) with
// versions over malloc and free, which the sanitizers follow as they follow
// any other. A thread is counted from countThisThread() until it ends or
// calls stopCountingThisThread().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace ostrel::counting {

inline thread_local bool tCounted = false;
inline std::atomic<std::uint64_t> gCount{0};

inline void countThisThread() {
  tCounted = true;
}
inline void stopCountingThisThread() {
  tCounted = false;
}
inline std::uint64_t counted() {
  return gCount.load(std::memory_order_relaxed);
}

inline void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
  if (tCounted) gCount.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (::posix_memalign(&p, alignment, size) != 0) {
    p = nullptr;
  }
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}

}  // namespace ostrel::counting

void* operator new(std::size_t size) {
  return ostrel::counting::allocate(size, 0, false);
}
void* operator new[](std::size_t size) {
  return ostrel::counting::allocate(size, 0, false);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return ostrel::counting::allocate(size, 0, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ostrel::counting::allocate(size, 0, true);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return ostrel::counting::allocate(size, std::size_t(a), false);
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return ostrel::counting::allocate(size, std::size_t(a), false);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return ostrel::counting::allocate(size, std::size_t(a), true);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return ostrel::counting::allocate(size, std::size_t(a), true);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
