// The engine start's retries: a failed start is tried once more, then
// automatic resolving parks until a user action, a wake, a restart or an
// audible route; more than four automatic starts within a minute park too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel::controller {

class StartRetries {
 public:
  static constexpr std::uint32_t kAttempts = 2;               // failed starts before parking
  static constexpr std::int64_t kWindowMs = 60000;            // the automatic starts' window
  static constexpr std::size_t kAutomaticStartsPerWindow = 4;  // allowed within it

  // Automatic resolving waits for a user action.
  bool parked() const { return parked_; }
  // Failed starts since the last success or reset.
  std::uint32_t attempts() const { return attempts_; }
  // Automatic starts within the window, as last counted.
  std::size_t recentStarts() const { return starts_.size(); }

  void park() { parked_ = true; }
  // Counts a failed start; true while another attempt is allowed.
  bool failed() { return ++attempts_ < kAttempts; }
  // A fresh count of failed starts.
  void forgetAttempts() { attempts_ = 0; }
  // Resolving may run on its own again: the failed starts forgotten, not parked.
  void resume() {
    attempts_ = 0;
    parked_ = false;
  }
  // A user action: as resume, and the automatic starts forgotten too.
  void reset() {
    resume();
    starts_.clear();
  }
  // An automatic start at `now`; false (and not counted) when the window already holds its limit.
  bool noteAutomaticStart(std::int64_t now) {
    std::erase_if(starts_, [now](std::int64_t at) { return now - at > kWindowMs; });
    if (starts_.size() >= kAutomaticStartsPerWindow) return false;
    starts_.push_back(now);
    return true;
  }

 private:
  std::uint32_t attempts_ = 0;
  bool parked_ = false;
  std::vector<std::int64_t> starts_;  // times of automatic starts
};

}  // namespace ostrel::controller
