// The audio system's change listeners: the flags they raise, and their
// registration, retried 5 s after a failed attempt.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <cstddef>
#include <memory>
#include <optional>

#include "audio/Output.h"

namespace ostrel::controller {

// The three changes the audio system's listeners report. Shared with the
// listener function, so a notification that arrives while the state is being
// destroyed still lands in live memory. A new state looks at the device list
// and the default outputs once.
class ChangeFlags {
 public:
  // Raises the flag of `change`, from any thread; a change it does not know
  // raises nothing.
  void raise(audio::Change change) {
    if (const auto i = index(change)) flags_[*i].store(true);
  }
  // Clears the flag of `change`; true when it was raised.
  bool take(audio::Change change) {
    const auto i = index(change);
    return i && flags_[*i].exchange(false);
  }
  bool raised(audio::Change change) const {
    const auto i = index(change);
    return i && flags_[*i].load();
  }

 private:
  static std::optional<std::size_t> index(audio::Change change) {
    switch (change) {
      case audio::Change::deviceList:
      case audio::Change::defaults:
      case audio::Change::restarted:
        return static_cast<std::size_t>(change);
    }
    return std::nullopt;
  }

  // Indexed by the change: the device list, the default outputs, a restart.
  std::atomic<bool> flags_[3] = {true, true, false};
};

class Listening {
 public:
  using Listener = std::function<void(audio::Change)>;
  static constexpr std::int64_t kRetryMs = 5000;

  Listening()
      // Called on the audio system's notification thread: only an atomic
      // exchange, on flags the function shares, never on the state itself.
      : listener_([changes = changes_](audio::Change change) { changes->raise(change); }) {}

  // The flags, read-only; shared with the listener.
  std::shared_ptr<const ChangeFlags> changes() const { return changes_; }
  // Raises a flag from the control queue: the next tick looks again.
  void raise(audio::Change change) { changes_->raise(change); }
  // Clears a raised flag; true when it was raised.
  bool take(audio::Change change) { return changes_->take(change); }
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
