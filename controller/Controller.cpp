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
  // A failed registration is retried by the tick from this attempt's time.
  state_->listening.attempt(state_->now(), [&output = *state_->services.output()](
                                               const Listening::Listener& listener) {
    return output.listen(listener);
  });
}

Controller::~Controller() {
  state_->sequence.check("Controller::~Controller");
  // A hung audio call may hold the queue for good: wait at most 3 s. Whatever
  // the job touches is shared with it, so it survives the state.
  state_->services.queue()->waitIdle(kDestroyWait);
  state_.reset();
}

View Controller::view() const {
  state_->sequence.check("Controller::view");
  return state_->view();
}

}  // namespace ostrel::controller
