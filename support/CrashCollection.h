// The store's crash-report scan: paced to one pass per five minutes (or when
// forced), each new report stored once as a crash record, also across
// restarts, and one scan summary record after every pass. The store owns one
// and calls it only on its queue.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/cf/Value.h"
#include "support/CrashParser.h"

namespace ostrel::support {

// The store's monotonic time in milliseconds.
using MonotonicClock = std::function<std::uint64_t()>;

// What the scan needs of the store.
struct CrashSink {
  // The fingerprints of the stored crash records other than scan summaries
  // observed since `now` (seconds since 2001) minus 24 hours, newest first, at
  // most 512. May throw the store's DatabaseError, which ends the pass.
  std::function<std::vector<std::string>(double now)> loadCrashFingerprints;
  // Stores one canonical crash record; false when the write failed.
  std::function<bool(const cf::Value& record)> append;
  // Counts one record lost, dated now.
  std::function<void()> reject;
};

class CrashCollection {
 public:
  // `folder` is the crash-report folder, empty for none (no scans);
  // `sessionId` the store's canonical session identifier; `clock` the store's
  // monotonic milliseconds.
  CrashCollection(std::string sessionId, std::string folder, MonotonicClock clock);

  // Runs one pass when 300,000 ms have passed since the start of the last
  // one, or at once when `force` is set. `now` is in seconds since 2001.
  void collectCrashes(double now, bool force, const CrashSink& sink);
  // True when an unforced collectCrashes would run a pass now.
  bool scanDue() const;

  // Builds, checks and stores one crash record from `entry`; remembers its
  // fingerprint once stored when `remember` is set.
  void appendCrash(const support::Entry& entry, bool remember, const CrashSink& sink);

  // Remembers a fingerprint, forgetting the oldest beyond 512.
  void rememberCrashFingerprint(const std::string& fingerprint);

  bool knows(const std::string& fingerprint) const { return crashFingerprints_.count(fingerprint) != 0; }
  std::uint64_t lastScanMs() const { return lastCrashScanMs_; }
  std::uint64_t crashSequence() const { return crashSequence_; }

 private:
  bool dueAt(std::uint64_t nowMs) const;

  std::string sessionId_;
  std::string folder_;
  MonotonicClock clock_;
  std::uint64_t crashSequence_ = 0;
  std::uint64_t lastCrashScanMs_ = 0;
  bool crashFingerprintsLoaded_ = false;
  std::unordered_set<std::string> crashFingerprints_;
  std::deque<std::string> crashFingerprintOrder_;  // oldest first
};

}  // namespace ostrel::support
