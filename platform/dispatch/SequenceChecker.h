// Checks that an object is only ever used on the sequence that owns it: the
// serial queue (whichever thread runs its work) or the plain thread that first
// used it. Debug and test builds check; release builds compile the checks away.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace ostrel::dispatch {

namespace detail {
// The calling sequence: the serial queue whose work runs, else the thread.
std::uintptr_t currentSequence() noexcept;
}  // namespace detail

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
    const std::uintptr_t self = detail::currentSequence();
    std::uintptr_t owner = 0;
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
  void detach() noexcept { owner_.store(0); }

 private:
  mutable std::atomic<std::uintptr_t> owner_{0};
};

}  // namespace ostrel::dispatch
