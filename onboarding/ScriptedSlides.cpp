/*
 * Runs the enable slide's single scripted click. The first buildScene() arms it if volume control
 * is off, started() and sceneResumed() set it waiting from the given scene time, and a pause or
 * rebuild stops the wait without disarming. It ends either in noteState(), when volume control is
 * reported on, or in enableClickReached(), which performs the action.
 */
#include "onboarding/ScriptedSlides.h"

#include "onboarding/LiveMenuLogic.h"

namespace ostrel::onboarding {

namespace {

template <class Role>
std::shared_ptr<Role> roleOf(const std::function<std::shared_ptr<Role>()>& source) {
  return source ? source() : nullptr;
}

}  // namespace

// --- Enable ---

EnableSlide::EnableSlide(Picture picture, std::function<std::shared_ptr<VolumeActions>()> actions,
                         std::function<const CorvaleOnboardingState*()> state, std::function<void()> overlayChanged)
    : Slide(SlideKind::Enable),
      picture_(std::move(picture)),
      actions_(std::move(actions)),
      state_(std::move(state)),
      overlayChanged_(std::move(overlayChanged)),
      click_(kEnableClickAt, [this] { enableClickReached(); }) {}

LayerPtr EnableSlide::buildScene(const SlideStage& stage) {
  sequence_.check("EnableSlide::buildScene");
  // Armed once per visit; a rebuild keeps what is left of it.
  if (!built_) click_.arm(stage.state && !stage.state->volumeEnabled);
  built_ = true;
  // A rebuild stops the old wait; started() begins a new one from the new scene's elapsed time.
  click_.pause();
  return picture_ ? picture_(stage) : nullptr;
}

bool EnableSlide::noteState(const CorvaleOnboardingState& state) {
  sequence_.check("EnableSlide::noteState");
  if (state.volumeEnabled) click_.disarm();
  return false;
}

void EnableSlide::started(double elapsed) { startEnableClickAfter(elapsed); }

void EnableSlide::scenePaused() { click_.pause(); }

void EnableSlide::sceneResumed(double elapsed) { startEnableClickAfter(elapsed); }

void EnableSlide::startEnableClickAfter(double elapsed) { click_.runFrom(elapsed); }

void EnableSlide::enableClickReached() {
  sequence_.check("EnableSlide::enableClickReached");
  // take() disarms as it answers, so a second call, or one after the user was first, ends here.
  if (!click_.take()) return;
  // The action may tell the window a new state; nothing of this slide is
  // used after it.
  const auto overlayChanged = overlayChanged_;
  const CorvaleOnboardingState* state = state_ ? state_() : nullptr;
  if (state && !state->volumeEnabled) {
    if (auto a = roleOf(actions_)) a->onboardingAutoEnableCorvale();
  }
  // Told even when the action was skipped, since the disarmed click no longer holds the cover
  // away.
  if (overlayChanged) overlayChanged();
}

}  // namespace ostrel::onboarding
