// Checks that an object is only ever used on the sequence that owns it: the
// serial queue (each runs on its own thread) or the plain thread that first
// used it. Debug and test builds check; release builds compile the checks away.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace ostrel::dispatch {

#if !defined(NDEBUG) || defined(CORVALE_SEQUENCE_CHECKS)
inline constexpr bool kSequenceChecks = true;
#else
inline constexpr bool kSequenceChecks = false;
#endif

class SequenceChecker {
 public:
  // Unbound: the first checked call binds it to its sequence.
  SequenceChecker() = default;
  SequenceChecker(const SequenceChecker&) = delete;
  SequenceChecker& operator=(const SequenceChecker&) = delete;

  // True on the owning sequence (binding an unbound checker to the caller's),
  // and always true when checks are compiled away.
  bool onSequence() const noexcept {
    if constexpr (!kSequenceChecks) return true;
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id owner{};
    if (owner_.compare_exchange_strong(owner, self)) return true;
    return owner == self;
  }

  // Aborts with `where` named when called off the owning sequence.
  void check(const char* where) const noexcept {
    if constexpr (kSequenceChecks) {
      if (!onSequence()) {
        std::fprintf(stderr, "sequence check failed: %s called off its owning queue\n", where);
        std::abort();
      }
    }
  }

  // Forgets the owner: the next checked call binds again (an object handed
  // over to another queue before its first use there).
  void detach() noexcept { owner_.store(std::thread::id{}); }

 private:
  mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace ostrel::dispatch
