// The mix slide's picture: the keyboard preview and the mode graphics.
#include "onboarding/OnboardingController.h"
#include "onboarding/internal/LiveScenes.h"

namespace ostrel::onboarding {

LayerPtr CorvaleOnboardingController::checkMixScene() {
  const MixScene s = onboarding::checkMixScene(motion_);
  mixLabels_ = s.labels;
  mixLiveLabel_ = s.liveLabel;
  mixKeys_ = s.keys;
  mixKeyBlues_ = s.keyBlues;
  mixGraphics_ = s.graphics;
  for (const MixTarget& t : s.targets) addTarget(t.rect, TargetKind::MixKey, static_cast<std::uint32_t>(t.argument));
  return s.scene;
}

}  // namespace ostrel::onboarding
