// The published status, when the view is owed to the host, and the watch on
// audio calls that do not return (a stalled call is part of what is shown).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "controller/Types.h"
#include "controller/internal/EventLog.h"
#include "controller/internal/StallWatch.h"

namespace ostrel::controller {

class Publishing {
 public:
  Status status() const { return status_; }
  const std::string& text() const { return text_; }
  bool needsTargetChoice() const { return needsTargetChoice_; }
  bool startLevelApplied() const { return startLevelApplied_; }
  bool enabledSaveFailed() const { return enabledSaveFailed_; }
  StallWatch& stall() { return stall_; }
  const StallWatch& stall() const { return stall_; }

  // Takes a status; any change is published at the next tick. True when the code changed.
  bool set(Status code, std::string text, bool needsChoice) {
    const bool newCode = code != status_;
    if (newCode || text != text_ || needsChoice != needsTargetChoice_) due();
    status_ = code;
    text_ = std::move(text);
    needsTargetChoice_ = needsChoice;
    return newCode;
  }
  // Takes a status as set() does; a new code is first written to `log` as a
  // "status" event, with the latest statistics for the codes that need them.
  void take(Status code, std::string text, bool needsChoice, EventLog& log) {
    if (code != status_) log.record("status", text, carriesStats(code));
    set(code, std::move(text), needsChoice);
  }
  // The codes whose event carries the engine's statistics.
  static bool carriesStats(Status code) {
    return code == Status::sampleRateNotMatched || code == Status::mutedForSafety ||
           code == Status::selectInterface || code == Status::reconnectNeeded;
  }
  // A refused request's reason: the text alone, shown with the next regular view.
  void explain(std::string text) { text_ = std::move(text); }
  // A start set the safe level.
  void startLevelWasApplied() {
    startLevelApplied_ = true;
    due();
  }
  void setEnabledSaveFailed(bool failed) { enabledSaveFailed_ = failed; }

  // The view goes out at the next tick.
  void due() { publishedAt_ = 0; }
  // Something changed since the last view went out.
  bool changed() const { return publishedAt_ == 0; }
  // A view is owed at `now`: something changed, or `intervalMs` passed.
  bool owed(std::int64_t now, std::int64_t intervalMs) const {
    return changed() || now - publishedAt_ >= intervalMs;
  }
  // The view went out at `now`.
  void published(std::int64_t now) { publishedAt_ = now == 0 ? 1 : now; }

 private:
  Status status_ = Status::off;
  std::string text_ = "Initializing";
  bool needsTargetChoice_ = false;
  bool startLevelApplied_ = false;
  bool enabledSaveFailed_ = false;
  std::int64_t publishedAt_ = 0;  // 0 = publish at the next tick
  StallWatch stall_;
};

}  // namespace ostrel::controller
