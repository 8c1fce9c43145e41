// The store's system-load sampling: captures about once a second into windows
// of about a minute and writes each window as a revisable system record, with
// the three busiest processes once a window of a full minute closes. The store
// owns one and calls it only on its queue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/cf/Value.h"
#include "support/ProcessScanner.h"
#include "support/SystemSampler.h"

namespace ostrel::support {

// The store's monotonic time in milliseconds.
using MonotonicClock = std::function<std::uint64_t()>;

// Where captures and process readings come from; tests feed their own.
struct SamplingSources {
  std::function<support::Raw(std::uint64_t monotonicMs)> capture =
      support::capture;
  std::function<std::vector<support::ProcessUsage>()> processes =
      support::captureProcesses;
};

// Where records go: `write` stores one canonical system record (false when the
// write failed); `reject` counts one record lost, dated now.
struct SamplingSink {
  std::function<bool(const cf::Value& record)> write;
  std::function<void()> reject;
};

class SystemSampling {
 public:
  // `sessionId` is the store's canonical session identifier; `clock` gives
  // the store's monotonic milliseconds.
  SystemSampling(std::string sessionId, MonotonicClock clock, SamplingSources sources = {});

  // Captures when at least 1000 ms have passed since the last capture (or the
  // clock went back); writes the open window at its first capture and then at
  // most every 5000 ms unless `writeNow`; closes it once it spans 60000 ms or
  // when `finish` is set (the session's end). `now` is the caller's date in
  // seconds since 2001, used when the wall clock was not read.
  void sampleSystem(double now, bool writeNow, bool finish, const SamplingSink& sink);

  // Only the capture sampleSystem would take now, nothing written; true when
  // the window's record is then due (sampleSystem would write it).
  bool captureAhead();

  // Captures taken and not yet stored.
  std::uint64_t pendingObservations() const { return observations_ - writtenObservations_; }
  std::uint64_t windowNumber() const { return windowNumber_; }
  bool windowOpen() const { return windowOpen_; }
  const support::Sampler& sampler() const { return sampler_; }

 private:
  // Captures when due, opening a window when none is.
  void captureWhenDue(std::uint64_t nowMs);
  // True when the open window's record is to be written at `nowMs`.
  bool writeDue(std::uint64_t nowMs, bool writeNow, bool finish) const;
  bool windowCloses(bool finish) const;

  std::string sessionId_;
  MonotonicClock clock_;
  SamplingSources sources_;
  support::Sampler sampler_;
  support::ProcessScanner scanner_;
  std::uint64_t windowNumber_ = 0;
  std::uint64_t observations_ = 0;
  std::uint64_t lastSystemWriteMs_ = 0;
  std::uint64_t writtenObservations_ = 0;
  bool windowOpen_ = false;
};

// The canonical system record of a window (window number `windowNumber`,
// revision `observations`), dated `date` (seconds since 2001); open unless
// `closing`; with `top` when it holds an entry. Nullopt when it breaks a rule.
std::optional<cf::Value> systemRecord(const support::Sample& sample, double date,
                                      bool closing,
                                      const std::vector<support::TopProcess>& top,
                                      const std::string& sessionId, std::uint64_t windowNumber,
                                      std::uint64_t observations);

}  // namespace ostrel::support
