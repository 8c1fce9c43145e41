/*
 * Runs the slide on which the user tries the volume keys and the knob. buildScene makes the
 * picture and a VolumeBar that drives it, and started begins a poll that keeps asking the
 * application to refresh the volume. Presses and drags go out through the actions, while reported
 * volumes come back through noteState into the bar. The actions are fetched anew for each call and
 * may be absent, in which case the request is dropped.
 */
#include "onboarding/TryKeysSlide.h"

#include "onboarding/internal/Arithmetic.h"
#include "onboarding/internal/SlidePictures.h"

namespace ostrel::onboarding {

namespace {

// The demonstration ends this long into the scene.
constexpr double kDemoEnd = 4.8;

}  // namespace

TryKeysSlide::TryKeysSlide(std::function<std::shared_ptr<VolumeActions>()> actions,
                           std::function<void()> animationsChanged)
    : Slide(SlideKind::TryKeys), actions_(std::move(actions)), animationsChanged_(std::move(animationsChanged)) {}

LayerPtr TryKeysSlide::buildScene(const SlideStage& stage) {
  sequence_.check("TryKeysSlide::buildScene");
  motion_ = stage.motion;
  // The poll stays off from here until started or exposureChanged(true) turns it on again for the
  // new bar.
  stopVolumeRefresh();
  const std::optional<VolumeReading> reading = volumeReadingOf(stage.state);
  TryKeysPicture picture = tryKeysScene(reading, motion_);
  bar_ = std::make_unique<VolumeBar>(picture, motion_, animationsChanged_);
  // The poll reports only a changed volume: without the level the slide was
  // built with, the first key press would be taken for the starting point.
  if (reading && reading->known) bar_->noteVolume(static_cast<float>(reading->scalar), reading->muted);
  for (const SceneTarget& t : picture.targets) {
    if (stage.addTarget) {
      stage.addTarget(t.rect, static_cast<TargetKind>(t.kind), static_cast<std::uint32_t>(t.argument));
    }
  }
  return picture.scene;
}

bool TryKeysSlide::noteState(const CorvaleOnboardingState& state) {
  sequence_.check("TryKeysSlide::noteState");
  // A report without a known volume is skipped, so the bar keeps its last level. The result is
  // false even when the bar has moved.
  if (bar_ && state.volumeKnown) bar_->noteVolume(state.volumeScalar, state.muted);
  return false;
}

void TryKeysSlide::started(double elapsed) {
  exposureChanged(true);
  if (!bar_ || motion_ != Motion::Full) return;
  // The time already played is taken off: entering at 1.3 leaves 3.5 of the demonstration, and
  // from 4.8 on it ends at once.
  if (elapsed < kDemoEnd) bar_->startVolumeDemoEndAfter(kDemoEnd - elapsed);
  else bar_->endVolumeDemo();
}

void TryKeysSlide::exposureChanged(bool visible) {
  if (visible) startVolumeRefresh();
  else stopVolumeRefresh();
}

void TryKeysSlide::startVolumeRefresh() {
  // Both started and exposureChanged can ask for the poll; a second request keeps the running
  // timer.
  if (poll_) return;
  // The poll dies with the slide, so it may call back into it.
  poll_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, std::chrono::milliseconds(30), std::chrono::milliseconds(30),
      [this] {
        if (auto a = actions_ ? actions_() : nullptr) a->onboardingRefreshVolume();
      },
      nullptr, std::chrono::milliseconds(5));
}

void TryKeysSlide::stopVolumeRefresh() { poll_.reset(); }

void TryKeysSlide::volumeTargetPressed(TargetKind kind, ui::Point p) {
  sequence_.check("TryKeysSlide::volumeTargetPressed");
  if (kind == TargetKind::VolumeKnob) {
    if (bar_) bar_->grab();
    // The press itself counts as the first move, so the level follows the pointer before any drag.
    drag(p);
    return;
  }
  if (bar_) {
    // The demonstration ends before the key flashes, so the two do not compete for the bar.
    bar_->endVolumeDemo();
    bar_->flashKey(static_cast<int>(kind));
  }
  // The target kind is cast straight to a VolumeStep, so the key values of both enums must stay
  // equal.
  if (auto a = actions_ ? actions_() : nullptr) a->onboardingStepVolume(static_cast<VolumeStep>(kind));
}

void TryKeysSlide::pointerDragged(ui::Point p) {
  sequence_.check("TryKeysSlide::pointerDragged");
  drag(p);
}

void TryKeysSlide::pointerReleased() {
  if (bar_) bar_->release();
}

void TryKeysSlide::drag(ui::Point p) {
  if (!bar_) return;
  // The pointer comes in stage coordinates, so the scene's horizontal offset goes along with it.
  // An empty result sends nothing to the application.
  const auto level = bar_->dragVolumeTo(p.x, sceneOffsetForKind(SlideKind::TryKeys).x);
  if (!level) return;
  if (auto a = actions_ ? actions_() : nullptr) a->onboardingSetVolumeScalar(*level);
}

}  // namespace ostrel::onboarding
