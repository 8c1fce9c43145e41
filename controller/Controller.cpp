#include "controller/Controller.h"

#include <chrono>

#include "controller/internal/State.h"

namespace ostrel::controller {

namespace {

// How long destruction waits for an audio job in flight.
constexpr std::chrono::milliseconds kDestroyWait{3000};

}  // namespace

Controller::Controller(Dependencies dependencies)
    : state_(std::make_unique<State>(std::move(dependencies))) {
  // Called on the audio system's notification thread: only an atomic exchange,
  // on flags the function shares, never on the state itself.
  state_->listening.listener = [changes = state_->listening.changes](output::Change change) {
    switch (change) {
      case output::Change::deviceList:
        changes->deviceList.exchange(true);
        break;
      case output::Change::defaults:
        changes->defaultOutputs.exchange(true);
        break;
      case output::Change::restarted:
        changes->serviceRestarted.exchange(true);
        break;
    }
  };
  // A failed registration is retried by the tick from this attempt's time.
  state_->listening.listenersRegistered =
      state_->services.output->listen(state_->listening.listener);
  state_->listening.listenAttemptAt = state_->now();
}

Controller::~Controller() {
  state_->sequence.check("Controller::~Controller");
  // A hung audio call may hold the queue for good: wait at most 3 s. Whatever
  // the job touches is shared with it, so it survives the state.
  state_->services.queue->waitIdle(kDestroyWait);
  state_.reset();
}

View Controller::view() const {
  state_->sequence.check("Controller::view");
  return state_->view();
}

}  // namespace ostrel::controller
