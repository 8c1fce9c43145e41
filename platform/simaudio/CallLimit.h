// A bound on how long one thread's calls wait for their answers. While a
// CallLimit is in scope, a call of a layer that honours it (see
// Hal::boundsCalls) that is still unanswered at the deadline fails at once and
// leaves its request behind with the layer; a call made after the deadline
// fails without asking. What a request left behind does is unknown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace ostrel::simaudio {

class CallLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // `settled` runs once, on whichever thread ends the last of them, after this
  // scope and every request it left behind have ended; never when nothing was
  // left behind. It must not call the layer.
  CallLimit(Clock::time_point deadline, std::function<void()> settled);
  // The same with `settled` shared: a scope whose calls all end in time then
  // allocates nothing.
  CallLimit(Clock::time_point deadline, std::shared_ptr<const std::function<void()>> settled);
  ~CallLimit();
  CallLimit(const CallLimit&) = delete;
  CallLimit& operator=(const CallLimit&) = delete;

  // This thread's innermost limit; null when none.
  static CallLimit* current() noexcept;
  Clock::time_point deadline() const noexcept { return deadline_; }
  bool expired() const noexcept { return Clock::now() >= deadline_; }
  // True once a call under this scope left its request behind.
  bool leftBehind() const noexcept;

  struct State;
  // A request a layer left behind; it has ended when this is destroyed.
  class Request {
   public:
    explicit Request(std::shared_ptr<State> state) noexcept;
    Request(Request&&) noexcept = default;
    Request& operator=(Request&&) noexcept;
    ~Request();

   private:
    std::shared_ptr<State> state_;
  };
  // For a layer: the call under way leaves its request behind.
  Request leave();

 private:
  Clock::time_point deadline_;
  std::function<void()> settled_;
  std::shared_ptr<const std::function<void()>> sharedSettled_;
  std::shared_ptr<State> state_;  // made when a request is first left behind
  CallLimit* outer_;
};

}  // namespace ostrel::simaudio
