#include "platform/simaudio/CallLimit.h"

#include <atomic>

namespace ostrel::simaudio {

namespace {
thread_local CallLimit* tLimit = nullptr;
}  // namespace

// One hold for the scope and one per request left behind; the last to let go
// tells the owner, when anything was left behind.
struct CallLimit::State {
  explicit State(std::function<void()> done) : settled(std::move(done)) {}
  std::atomic<int> holds{1};
  std::atomic<bool> left{false};
  std::function<void()> settled;

  void release() noexcept {
    if (holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (left.load(std::memory_order_acquire) && settled) settled();
  }
};

// The state is made only when a request is left behind: a scope whose calls
// all end in time (nearly all of them) allocates nothing.
CallLimit::CallLimit(Clock::time_point deadline, std::function<void()> settled)
    : deadline_(deadline), settled_(std::move(settled)), outer_(tLimit) {
  tLimit = this;
}

CallLimit::CallLimit(Clock::time_point deadline,
                     std::shared_ptr<const std::function<void()>> settled)
    : deadline_(deadline), sharedSettled_(std::move(settled)), outer_(tLimit) {
  tLimit = this;
}

CallLimit::~CallLimit() {
  tLimit = outer_;
  if (state_) state_->release();
}

CallLimit* CallLimit::current() noexcept {
  return tLimit;
}

bool CallLimit::leftBehind() const noexcept {
  return state_ && state_->left.load(std::memory_order_acquire);
}

CallLimit::Request CallLimit::leave() {
  if (!state_) {
    if (sharedSettled_ && *sharedSettled_)
      settled_ = [settled = sharedSettled_] { (*settled)(); };
    state_ = std::make_shared<State>(std::move(settled_));
  }
  state_->left.store(true, std::memory_order_release);
  state_->holds.fetch_add(1, std::memory_order_acq_rel);
  return Request(state_);
}

CallLimit::Request::Request(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

CallLimit::Request& CallLimit::Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    if (state_) state_->release();
    state_ = std::move(other.state_);
  }
  return *this;
}

CallLimit::Request::~Request() {
  if (state_) state_->release();
}

}  // namespace ostrel::simaudio
