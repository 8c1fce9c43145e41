/*
 * Pictures the target and output-pair submenus and plays one scripted click that changes the
 * target. Building the scene arms the click on the first build only and pauses it; started runs it
 * from the scene time reached, and menuTakenOver disarms it. When it falls due, the actions are
 * fetched through the stored function, not kept from the build.
 */
#include "onboarding/DevicePairSlide.h"

namespace ostrel::onboarding {

namespace {

// The scripted click, scene time.
constexpr double kTargetClickAt = 1.65;

}  // namespace

DevicePairSlide::DevicePairSlide(std::function<std::shared_ptr<TargetActions>()> actions)
    : Slide(SlideKind::DevicePair), actions_(std::move(actions)), click_(kTargetClickAt, [this] { targetClickReached(); }) {}

LayerPtr DevicePairSlide::buildScene(const SlideStage& stage) {
  sequence_.check("DevicePairSlide::buildScene");
  // Armed once per visit; a rebuild keeps what is left of it.
  if (!built_) {
    click_.arm(stage.state && stage.state->volumeEnabled && stage.targets && stage.targets->onboardingAutoTargetItem());
    hintShown_ = click_.armed();
  }
  built_ = true;
  // A rebuild may come while the click is running; it waits here until started gives the new scene
  // time.
  click_.pause();

  auto scene = lightStage();
  menu_ = stage.showMenu ? stage.showMenu(*scene, {kOnboardingTargetMenu, kOnboardingOutputPairMenu}) : MenuStage{};
  std::shared_ptr<ui::MenuItem> targetRoot, pairRoot, suggested;
  if (stage.menus) {
    targetRoot = stage.menus->onboardingMenuItem(kOnboardingTargetRootItem);
    pairRoot = stage.menus->onboardingMenuItem(kOnboardingOutputPairRootItem);
  }
  if (stage.targets) suggested = stage.targets->onboardingSuggestedTargetItem();
  marks_ = devicePairScene(*scene, menu_, {targetRoot.get(), pairRoot.get(), suggested.get(), click_.armed()},
                           stage.motion);
  return scene;
}

void DevicePairSlide::started(double elapsed) { startTargetClickAfter(elapsed); }

void DevicePairSlide::startTargetClickAfter(double elapsed) { click_.runFrom(elapsed); }

void DevicePairSlide::menuTakenOver() { click_.disarm(); }

void DevicePairSlide::targetClickReached() {
  sequence_.check("DevicePairSlide::targetClickReached");
  if (!click_.take()) return;
  auto a = actions_ ? actions_() : nullptr;
  if (!a) return;
  // Asked for again, because the pictured suggestion may no longer be on offer.
  if (auto item = a->onboardingAutoTargetItem()) a->onboardingSwitchToTargetItem(item);
}

}  // namespace ostrel::onboarding
