/*
 * Puts a cover over a card and takes it away, fading it with full motion and switching it at once
 * otherwise. view_ tells whether there is a cover: it is set by show and emptied as soon as hide
 * or drop begins.
 */
#include "onboarding/OffOverlay.h"

#include <chrono>
#include <cmath>

#include "common/Localization.h"
#include "platform/ui/Animation.h"

namespace ostrel::onboarding {

namespace {

std::string text(const char* key, const char* english) { return stdString(CRLKey(key, english)); }

constexpr auto kFade = std::chrono::milliseconds(220);

}  // namespace

void OffOverlay::show(ui::View& card, std::function<void()> enableAgain) {
  if (view_) return;
  auto overlay = std::make_shared<CorvaleOnboardingDisabledView>(
      card.bounds(), text("OnboardingDisabledTitle", "Corvale is off"),
      text("OnboardingDisabledBody", "Your keys control the Mac again. Switch Corvale back on to continue here."),
      text("OnboardingDisabledEnable", "Enable Corvale again"), std::move(enableAgain));
  card.addSubview(overlay);
  view_ = overlay;
  if (motion_ == Motion::Full) {
    overlay->setOverlayAlpha(0);
    // Weak, so the fade does not keep a cover alive that drop has removed.
    std::weak_ptr<CorvaleOnboardingDisabledView> weak = overlay;
    ui::Animation::run(kFade, ui::TimingCurve::easeInOut(), [weak](double progress) {
      if (auto o = weak.lock()) o->setOverlayAlpha(progress);
    });
  }
}

void OffOverlay::hide() {
  // Emptied first, so shown() is false during the fade and show can make a new cover; the fade's
  // callbacks keep the old one alive until it is removed.
  auto overlay = std::move(view_);
  view_.reset();
  if (!overlay) return;
  if (motion_ == Motion::Full) {
    ui::Animation::run(
        kFade, ui::TimingCurve::easeInOut(), [overlay](double progress) { overlay->setOverlayAlpha(1 - progress); },
        [overlay] { overlay->removeFromSuperview(); });
  } else {
    overlay->removeFromSuperview();
  }
}

void OffOverlay::drop() {
  if (view_) view_->removeFromSuperview();
  view_.reset();
}

void OffOverlay::raise(ui::View& card) const {
  if (view_) card.addSubview(view_);
}

}  // namespace ostrel::onboarding
