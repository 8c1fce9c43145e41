// The engaged route's statistics reads that fail: the first failure alone
// changes nothing, and reads that complete without readable statistics for
// 8 s need a reconnect, logged once per engine start. A read that did not
// complete says nothing about the driver and restarts the timing.
#pragma once

#include <cstdint>
#include <utility>

namespace ostrel::controller {

class StatsReads {
 public:
  static constexpr std::int64_t kUnreadableMs = 8000;

  // What a failed read means.
  struct Failure {
    bool first = false;      // the first failure since the last good read
    bool overLimit = false;  // completed reads failed for 8 s
    bool log = false;        // ... and that is to be logged now
  };

  // Consecutive failed reads, and when the completed ones began to fail (0 = not).
  std::uint32_t failedReads() const { return failedReads_; }
  std::int64_t firstFailedAt() const { return firstFailedAt_; }

  // An engine start: everything forgotten, the log line owed again.
  void started() {
    failedReads_ = 0;
    firstFailedAt_ = 0;
    unreadableLogged_ = false;
  }
  // A good read.
  void succeeded() {
    failedReads_ = 0;
    firstFailedAt_ = 0;
  }
  // A failed read at `now`; `completed` when the job ran to its end.
  Failure failed(std::int64_t now, bool completed) {
    if (!completed) {
      firstFailedAt_ = 0;
    } else if (firstFailedAt_ == 0) {
      firstFailedAt_ = now;
    }
    ++failedReads_;
    Failure failure;
    failure.first = failedReads_ == 1;
    failure.overLimit = completed && now - firstFailedAt_ >= kUnreadableMs;
    failure.log = failure.overLimit && !std::exchange(unreadableLogged_, true);
    return failure;
  }

 private:
  std::uint32_t failedReads_ = 0;
  std::int64_t firstFailedAt_ = 0;
  bool unreadableLogged_ = false;
};

}  // namespace ostrel::controller
