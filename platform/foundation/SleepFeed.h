// The system's sleep and wake notices from logind's PrepareForSleep signal on
// the system bus. While no sleep is coming a "delay" sleep inhibitor is held, so
// the system waits (up to logind's InhibitDelayMaxSec) until the notice's
// handler has returned; the inhibitor is then released and taken again on wake.
// Without a system bus or logind nothing is ever noticed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/base/Result.h"

namespace ostrel::foundation {

class SleepFeed {
 public:
  // Calls `notice(true)` before sleep and `notice(false)` after wake, on the
  // feed's own thread; a sleep proceeds once the call returns. The reason
  // when the system bus or the subscription is unavailable.
  static Result<std::unique_ptr<SleepFeed>> start(std::function<void(bool sleeping)> notice);
  ~SleepFeed();
  SleepFeed(const SleepFeed&) = delete;
  SleepFeed& operator=(const SleepFeed&) = delete;

 private:
  struct Impl;
  explicit SleepFeed(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::foundation
