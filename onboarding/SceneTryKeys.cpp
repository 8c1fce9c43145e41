// The try-the-keys slide's picture: the volume key caps and the Sound bar.
#include "onboarding/OnboardingController.h"
#include "onboarding/internal/SlidePictures.h"

namespace ostrel::onboarding {

LayerPtr CorvaleOnboardingController::tryKeysScene() {
  // A null state gives no reading, and the picture then starts from the plan's default level.
  TryKeysPicture picture = tryKeysPicture(volumeReadingOf(state_.get()), motion_);
  keyCaps_ = picture.caps;
  keyBlues_ = picture.blues;
  volumeFill_ = picture.fill;
  volumeKnob_ = picture.knob;
  volumeTrackX_ = picture.trackX;
  volumeTrackWidth_ = picture.trackWidth;
  volumeDemoLevel_ = static_cast<float>(picture.demoLevel);
  // The picture knows targets only as plain numbers; they become the controller's own kinds here,
  // where they are registered with it.
  for (const SceneTarget& t : picture.targets) {
    addTarget(t.rect, static_cast<TargetKind>(t.kind), static_cast<std::uint32_t>(t.argument));
  }
  return picture.scene;
}

}  // namespace ostrel::onboarding
