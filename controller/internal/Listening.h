// The audio system's change listeners: the flags they raise, and their
// registration, retried 5 s after a failed attempt.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "audio/Output.h"

namespace ostrel::controller {

// The three changes the audio system's listeners report. Shared with the
// listener function, so a notification that arrives while the state is being
// destroyed still lands in live memory.
struct ChangeFlags {
  std::atomic<bool> deviceList{true};
  std::atomic<bool> defaultOutputs{true};
  std::atomic<bool> serviceRestarted{false};
};

class Listening {
 public:
  using Listener = std::function<void(audio::Change)>;
  static constexpr std::int64_t kRetryMs = 5000;

  Listening()
      // Called on the audio system's notification thread: only an atomic
      // exchange, on flags the function shares, never on the state itself.
      : listener_([changes = changes_](audio::Change change) {
          switch (change) {
            case audio::Change::deviceList:
              changes->deviceList.exchange(true);
              break;
            case audio::Change::defaults:
              changes->defaultOutputs.exchange(true);
              break;
            case audio::Change::restarted:
              changes->serviceRestarted.exchange(true);
              break;
          }
        }) {}

  const std::shared_ptr<ChangeFlags>& changes() const { return changes_; }
  const Listener& listener() const { return listener_; }
  bool registered() const { return registered_; }
  // The last registration attempt.
  std::int64_t attemptedAt() const { return attemptedAt_; }

  // Registers the listener through `listen` at `now`; true when it took.
  template <typename Listen>
  bool attempt(std::int64_t now, Listen&& listen) {
    attemptedAt_ = now;
    registered_ = listen(listener_);
    return registered_;
  }
  // A failed registration is retried 5 s after the attempt.
  bool retryDue(std::int64_t now) const { return !registered_ && now - attemptedAt_ >= kRetryMs; }

 private:
  std::shared_ptr<ChangeFlags> changes_ = std::make_shared<ChangeFlags>();
  Listener listener_;
  bool registered_ = false;
  std::int64_t attemptedAt_ = 0;
};

}  // namespace ostrel::controller
