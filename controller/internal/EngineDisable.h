// An engine disable the driver has not confirmed yet: owed until statistics
// read back show the engine off, retried at most once a second, logged on the
// first miss and then at most once a minute. One explicit phase instead of a
// flag with loose counters and stamps.
#pragma once

#include <cstdint>

namespace ostrel::controller {

class EngineDisable {
 public:
  enum class Phase {
    settled,  // nothing owed
    owed,     // the engine may still run; retried until confirmed
  };
  // What an unconfirmed attempt should log.
  enum class Miss {
    quiet,  // logged less than a minute ago
    first,  // the first miss in a row
    again,  // still missing, a minute after the last line
  };

  static constexpr std::int64_t kRetryMs = 1000;
  static constexpr std::int64_t kLogMs = 60000;

  Phase phase() const { return phase_; }
  bool owed() const { return phase_ == Phase::owed; }
  // Consecutive unconfirmed attempts.
  std::uint32_t misses() const { return misses_; }

  // The engine may run and no attempt could be made yet.
  void owe() { phase_ = Phase::owed; }
  // An attempt starts at `now`; the next retry waits a second from here.
  void attempt(std::int64_t now) { attemptAt_ = now; }
  // The next retry is due at `now`.
  bool retryDue(std::int64_t now) const { return now - attemptAt_ >= kRetryMs; }
  // Statistics showed the engine off, or an engine start replaced the debt.
  void settle() {
    phase_ = Phase::settled;
    misses_ = 0;
  }
  // An attempt at `now` was not confirmed: owed, and what to log.
  Miss miss(std::int64_t now) {
    phase_ = Phase::owed;
    ++misses_;
    if (misses_ == 1) {
      logAt_ = now;
      return Miss::first;
    }
    if (now - logAt_ < kLogMs) return Miss::quiet;
    logAt_ = now;
    return Miss::again;
  }

 private:
  Phase phase_ = Phase::settled;
  std::uint32_t misses_ = 0;
  std::int64_t attemptAt_ = 0;
  std::int64_t logAt_ = 0;
};

}  // namespace ostrel::controller
