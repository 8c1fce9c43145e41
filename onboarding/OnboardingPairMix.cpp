// The pair panel of the level slide and its pair demonstration: what the
// user changes on the real output shows there.
#include <cmath>

#include "common/Localization.h"
#include "menu/OutputPairRow.h"
#include "onboarding/MenuMirror.h"
#include "onboarding/OnboardingController.h"
#include "onboarding/internal/LiveScenes.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/ViewLook.h"
#include "platform/ui/WindowInput.h"

namespace ostrel::onboarding {

namespace {

constexpr double kPairDemoInterval = 1.0 / 30;
constexpr double kPairPanelRetry = 0.2;

}  // namespace

// --- Pair panel ---

void CorvaleOnboardingController::buildPairPanel() {
  removePairPanel();
  auto actions = actions_.lock();
  if (ended_ || !actions) return;
  ui::Menu* menu = actions->onboardingMenu(kOnboardingOutputPairMenu);
  if (!menu) return;
  std::vector<ui::Rect> frames;
  std::vector<ItemRef> items;
  std::vector<std::shared_ptr<ui::View>> views;
  std::weak_ptr<CorvaleOnboardingActions> weakActions = actions_;
  auto container = mirrorContainer(
      menu,
      [weakActions](const ItemRef& item) -> std::shared_ptr<ui::View> {
        auto a = weakActions.lock();
        return a ? a->onboardingMirrorViewForMenuItem(item) : nullptr;
      },
      frames, &items, [] { return std::make_shared<CorvaleOnboardingMenuPanel>(); }, &views);
  auto panel = std::dynamic_pointer_cast<CorvaleOnboardingMenuPanel>(container);
  if (!panel) return;
  const ui::Rect bounds = panel->bounds();
  if (bounds.width < 1 || bounds.height < 1) return;
  for (std::size_t i = 0; i < items.size() && i < views.size(); ++i) {
    if (views[i] && items[i]) panel->rowItems[views[i].get()] = items[i];
  }
  wireMenuHelpOfPanel(*panel, items, views);

  const double labelWidth = ui::textWidth(stdString(CRLKey("OnboardingFaderLevel", "Pair level")),
                                          ui::Font::system(11, ui::FontWeight::Semibold));
  const PairPanelLayout layout = pairPanelLayout(labelWidth, bounds.width, bounds.height);
  pairFaderTrackX_ = layout.trackX;
  pairPanelStageFrame_ = layout.panelFrame;

  ui::ViewLook look;
  look.background = rgb255(250, 250, 251, 0.97);
  look.cornerRadius = 12;
  look.borderColor = kInk.withAlpha(0.14);
  look.borderWidth = 0.5;
  look.shadowColor = kInk.withAlpha(0.17);
  look.shadowRadius = 19;
  look.shadowOffset = {0, 8};  // below the panel
  ui::setViewLook(*panel, look);
  // Above the stage in the card, which shares the stage's extent (y down here).
  panel->setFrame(layout.panelFrame);
  card_->addSubview(panel);
  // The off overlay stays above everything on the card.
  offOverlay_.raise(*card_);

  pairPanel_ = panel;
  pairPanelSignature_ = pairPanelSignature();
  startPairDemo();
}

void CorvaleOnboardingController::removePairPanel() {
  cancelMenuHelp();
  stopPairDemo();
  pairPanelRetryTimer_.reset();
  if (pairPanel_) pairPanel_->removeFromSuperview();
  pairPanel_.reset();
  pairPanelSignature_.clear();
}

void CorvaleOnboardingController::refreshPairPanel() {
  if (!pairPanel_ || ended_) return;
  if (pairPanelSignature() == pairPanelSignature_) return;
  if (ui::pressedMouseButtons() != 0) {
    // The user may be dragging a slider in the panel: try again once released.
    if (!pairPanelRetryTimer_) {
      std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
      pairPanelRetryTimer_ = ui::RunLoopTimer::create(
          dispatch::RunLoopMode::Default, std::chrono::milliseconds(std::lround(kPairPanelRetry * 1000)),
          std::chrono::milliseconds(0), [weak] {
            if (auto c = weak.lock()) {
              c->pairPanelRetryTimer_.reset();
              c->refreshPairPanel();
            }
          });
    }
    return;
  }
  const double oldWidth = pairPanelStageFrame_.width;
  buildPairPanel();
  const double newWidth = pairPanel_ ? pairPanelStageFrame_.width : 0;
  // The fader is laid out for the panel's width: a new width rebuilds the slide.
  if (std::abs(newWidth - oldWidth) > 0.5) showSlideAtIndex(slideIndex_, false);
}

std::string CorvaleOnboardingController::pairPanelSignature() const {
  auto actions = actions_.lock();
  return actions ? pairMenuSignature(actions->onboardingMenu(kOnboardingOutputPairMenu)) : std::string();
}

// --- Pair demo ---

void CorvaleOnboardingController::startPairDemo() {
  pairDemoTimer_.reset();
  pairDemoRow_.reset();
  if (motion_ == Motion::Reduced || voiceOverActive() || pairDemoStopped_ || ended_ || !pairPanel_) return;
  std::vector<std::pair<std::shared_ptr<menu::CorvaleOutputPairMenuRow>, bool>> rows;
  for (const auto& sub : pairPanel_->subviews()) {
    auto row = std::dynamic_pointer_cast<menu::CorvaleOutputPairMenuRow>(sub);
    if (!row) continue;
    const auto it = pairPanel_->rowItems.find(sub.get());
    rows.emplace_back(row, it != pairPanel_->rowItems.end() && it->second &&
                               it->second->state() == ui::ItemState::On);
  }
  const auto row = pairDemoRow(rows);
  if (!row) return;
  pairDemoRow_ = row;
  pairDemoRealPercent_ = static_cast<int>(row->presentedCeilingPercent());
  // Any touch of the row's level slider ends the demo.
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  row->setCeilingInteractionBlock([weak] {
    if (auto c = weak.lock()) c->stopPairDemoForUser();
  });
  pairDemoTimer_ = makeTimer(dispatch::RunLoopMode::Common, kPairDemoInterval, kPairDemoInterval,
                             &CorvaleOnboardingController::tickPairDemo);
}

void CorvaleOnboardingController::stopPairDemo() {
  pairDemoTimer_.reset();
  const auto row = pairDemoRow_.lock();
  pairDemoRow_.reset();
  if (!row) return;
  row->setCeilingInteractionBlock(nullptr);
  row->updateCeilingPresentation(pairDemoRealPercent_, false);
}

void CorvaleOnboardingController::stopPairDemoForUser() {
  pairDemoStopped_ = true;
  stopPairDemo();
}

void CorvaleOnboardingController::tickPairDemo() {
  if (pairDemoRow_.expired() || ended_) return;
  if (voiceOverActive()) {
    stopPairDemoForUser();
    return;
  }
  if (stageBlocked()) return;
  if (visible() && stageHost_) {
    // The pointer in stage space (the window may be scaled to its screen).
    const ui::Rect screen = stageHost_->rectToScreen({0, 0, kStageWidth, kStageHeight});
    const ui::Point pointer = ui::pointerLocation();
    const double sx = screen.width / kStageWidth, sy = screen.height / kStageHeight;
    if (sx > 0 && sy > 0) {
      const ui::Point stage{(pointer.x - screen.x) / sx, (pointer.y - screen.y) / sy};
      if (pairPanelStageFrame_.contains(stage)) {
        stopPairDemoForUser();
        return;
      }
    }
  }
  if (!pairFaderCap_) return;
  const auto y = pairFaderCap_->presentationValue("position.y");
  if (const double* capY = y ? std::get_if<double>(&*y) : nullptr) showPairDemoLevel(pairFaderLevel(*capY));
}

void CorvaleOnboardingController::showPairDemoLevel(double level) {
  const auto row = pairDemoRow_.lock();
  if (!row) return;
  const std::int64_t percent = pairDemoPercent(level);
  if (percent != row->presentedCeilingPercent()) row->updateCeilingPresentation(percent, false);
}

bool CorvaleOnboardingController::voiceOverActive() const { return ui::screenReaderActive(); }

}  // namespace ostrel::onboarding
