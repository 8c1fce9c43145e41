// Whether applications send sound into the driver: follows the driver's render
// counter and input silence, and keeps the no-signal flag with its once-a-minute log.
// Invariant: the render run starts when rendering was not recent at the last read.
#pragma once

#include <cstdint>

#include "audio/DriverRecords.h"

namespace ostrel::controller {

class SignalWatch {
 public:
  // How a change of the flag is to be reported.
  enum class Change : std::uint8_t { none, cleared, set, setAndLog };

  // Rendering counts while the counter moved within this span.
  static constexpr std::int64_t kRenderRecentMs = 500;
  // Silence this long, within a render run this long, is no signal.
  static constexpr std::uint32_t kSilenceMs = 2000;
  static constexpr std::int64_t kSilentRunMs = 2000;
  // A newly set flag is logged at most this often.
  static constexpr std::int64_t kLogIntervalMs = 60000;

  // Follows one statistics read at `now`; `ownStreamOnly` when only our own
  // silent stream plays into the driver. True while applications render.
  bool follow(const CREngineStats& stats, bool ownStreamOnly, std::int64_t now) {
    const bool wasRecent = renderAdvancedAt_ != 0 && now - renderAdvancedAt_ <= kRenderRecentMs;
    if (!baselineValid_ || stats.renderedCycles < lastRendered_) {
      // First look, or the counter restarted: nothing to compare with yet.
      baselineValid_ = true;
      renderAdvancedAt_ = 0;
    } else if (stats.renderedCycles > lastRendered_) {
      renderAdvancedAt_ = now;
    }
    lastRendered_ = stats.renderedCycles;

    if (stats.virtualIOClients == 0 || ownStreamOnly) {
      renderAdvancedAt_ = 0;
      return false;
    }
    if (renderAdvancedAt_ == 0 || now - renderAdvancedAt_ > kRenderRecentMs) return false;
    if (!wasRecent) renderRunStart_ = now;
    return true;
  }
  // Applications rendered only silence through the current run (after `follow` said true).
  bool silent(const CREngineStats& stats, std::int64_t now) const {
    return now - renderRunStart_ >= kSilentRunMs && stats.inputSilenceMs >= kSilenceMs;
  }
  // Sets the flag at `now`; says how the change is to be reported.
  Change set(bool value, std::int64_t now) {
    if (value == noSignal_) return Change::none;
    noSignal_ = value;
    if (!value) return Change::cleared;
    if (lastNoSignalLogAt_ != 0 && now - lastNoSignalLogAt_ < kLogIntervalMs) return Change::set;
    lastNoSignalLogAt_ = now;
    return Change::setAndLog;
  }
  // Forgets the tracking; true when a set flag was cleared.
  bool reset() {
    baselineValid_ = false;
    renderAdvancedAt_ = 0;
    const bool was = noSignal_;
    noSignal_ = false;
    return was;
  }

  bool noSignal() const { return noSignal_; }
  // A read has been taken since the last reset.
  bool following() const { return baselineValid_; }
  // When the flag was last logged; 0 = never.
  std::int64_t lastNoSignalLogAt() const { return lastNoSignalLogAt_; }

 private:
  bool noSignal_ = false;
  bool baselineValid_ = false;
  std::uint64_t lastRendered_ = 0;
  std::int64_t renderAdvancedAt_ = 0;
  std::int64_t renderRunStart_ = 0;
  std::int64_t lastNoSignalLogAt_ = 0;
};

}  // namespace ostrel::controller
