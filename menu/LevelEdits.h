// The level edits of the output pair rows (maximum output level and balance)
// on their way to the controller: one waiting edit per pair, in arrival
// order, and what one edit calls. Plain code; the status menu keeps one
// request in flight.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::menu {

struct LevelEdit {
  std::string uid;
  std::uint32_t left = 0, right = 0;
  std::optional<std::uint8_t> ceiling;
  std::optional<float> balance;
  bool commit = false;  // holds a final value
};

class LevelEditQueue {
 public:
  // An edit for a waiting pair replaces its given values and adds its commit
  // flag; another pair queues behind. An empty UID is ignored.
  void submit(LevelEdit edit);
  // The oldest waiting edit, removed; nothing when none waits.
  std::optional<LevelEdit> takeOldest();
  std::size_t size() const { return edits_.size(); }
  bool empty() const { return edits_.empty(); }

 private:
  std::deque<LevelEdit> edits_;
};

// The controller's two level calls.
class LevelEditCalls {
 public:
  virtual ~LevelEditCalls() = default;
  virtual bool setCeiling(std::string_view uid, std::uint32_t left, std::uint32_t right, std::uint8_t percent) = 0;
  virtual bool setBalance(std::string_view uid, std::uint32_t left, std::uint32_t right, float balance) = 0;
};

struct LevelEditOutcome {
  bool ceilingFailed = false;
  bool balanceFailed = false;
  bool ok() const { return !ceilingFailed && !balanceFailed; }
};

// Calls setCeiling when the edit carries a ceiling, then setBalance when it
// carries a balance (both run even when the first fails).
LevelEditOutcome applyLevelEdit(LevelEditCalls& calls, const LevelEdit& edit);

// The notice of a failed final edit, naming the call that failed; empty when none failed.
std::string levelEditFailureNotice(const LevelEditOutcome& outcome);

}  // namespace ostrel::menu
