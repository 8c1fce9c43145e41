// The status menu pictured on the stage under a menu bar with a clock, kept
// current as the real menu changes.
#include <chrono>
#include <cmath>

#include "onboarding/MenuMirror.h"
#include "onboarding/OnboardingController.h"

namespace ostrel::onboarding {

MenuStage CorvaleOnboardingController::showMenuOn(ui::Layer& stage, const std::vector<long>& submenus) {
  auto actions = actions_.lock();
  const MenuPictureSource source =
      menuPictureSource(actions.get(), state_.get(), menuBarClockText(std::chrono::system_clock::now()));
  MenuPictureRecords records;
  MenuStage shown = showMenuOnStage(stage, submenus, source, records);
  clockLayer_ = records.clockLayer;
  if (!isNullRect(records.mainMenuMirrorFrame)) {
    mainMenuMirrorFrame_ = records.mainMenuMirrorFrame;
    menuBarItem_ = records.menuBarItem;
    menuBarLayer_ = records.menuBarLayer;
    menuScale_ = records.menuScale;
    mirrorSlots_.insert(mirrorSlots_.end(), records.mirrorSlots.begin(), records.mirrorSlots.end());
    scriptedSubmenus_.insert(scriptedSubmenus_.end(), records.scriptedSubmenus.begin(),
                             records.scriptedSubmenus.end());
  }
  return shown;
}

ui::Point CorvaleOnboardingController::submenuOriginForRootY(double rootY, ui::Size size) const {
  return submenuOrigin(rootY, size, menuScale_, mainMenuMirrorFrame_, !state_ || state_->submenusOpenLeft);
}

void CorvaleOnboardingController::refreshMirrors() {
  auto actions = actions_.lock();
  if (!actions || ended_) return;
  const RowViewSource rows = rowViewsOf(actions.get());
  // A rebuild replaces the slots: walk a copy and stop there.
  const std::vector<MirrorSlot> slots = mirrorSlots_;
  for (const MirrorSlot& slot : slots) {
    const MenuMirror fresh = renderMenuMirror(actions->onboardingMenu(static_cast<int>(slot.menuIndex)), rows);
    if (refreshMirrorSlot(slot, fresh) == MirrorRefresh::Rebuild) {
      showSlideAtIndex(slideIndex_, false);
      return;
    }
  }
  stageHost()->setNeedsDisplay();
}

void CorvaleOnboardingController::startClock() {
  clockTimer_.reset();
  if (!clockLayer_ || ended_) return;
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  const double delay = secondsToNextClockTick(std::chrono::system_clock::now());
  // Common modes: the clock ticks on while a menu or a live panel tracks.
  clockTimer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, std::chrono::milliseconds(std::lround(delay * 1000)),
      std::chrono::milliseconds(0), [weak] {
        auto c = weak.lock();
        if (!c || !c->clockLayer_) return;
        {
          ui::Transaction t;
          ui::Transaction::setDisableActions(true);
          c->clockLayer_->setText(menuBarClockText(std::chrono::system_clock::now()), c->clockLayer_->font(),
                                  c->clockLayer_->foregroundColor());
        }
        if (c->stageHost()) c->stageHost()->setNeedsDisplay();
        c->startClock();
      });
}

}  // namespace ostrel::onboarding
