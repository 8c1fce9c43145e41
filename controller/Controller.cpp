#include "controller/Controller.h"

#include <chrono>
#include <thread>

#include "controller/internal/State.h"

namespace ostrel::controller {

namespace {

constexpr int kDestroyPolls = 300;
constexpr auto kDestroyPollInterval = std::chrono::milliseconds(10);

}  // namespace

Controller::Controller(Dependencies dependencies)
    : state_(std::make_unique<State>(std::move(dependencies))) {
  // Called on the audio system's notification thread: only an atomic exchange,
  // on flags the function shares, never on the state itself.
  state_->listener = [changes = state_->changes](output::Change change) {
    switch (static_cast<std::uint8_t>(change)) {
      case 0:
        changes->deviceList.exchange(true);
        break;
      case 1:
        changes->defaultOutputs.exchange(true);
        break;
      case 2:
        changes->serviceRestarted.exchange(true);
        break;
      default:
        break;
    }
  };
  // A failed registration is retried by the tick from this attempt's time.
  state_->listenersRegistered = state_->output->listen(state_->listener);
  state_->listenAttemptAt = state_->now();
}

Controller::~Controller() {
  // A hung audio call may hold the queue for good: wait at most 3 s. Whatever
  // the job touches is shared with it, so it survives the state.
  for (int poll = 0; poll < kDestroyPolls && state_->queue->inFlight(); ++poll) {
    std::this_thread::sleep_for(kDestroyPollInterval);
  }
  state_.reset();
}

View Controller::view() const {
  return state_->view();
}

}  // namespace ostrel::controller
