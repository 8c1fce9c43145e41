/*
 * Builds a panel of live menu rows, shows it through the window's hooks and lets one row's level
 * follow the pictured fader's animated cap. buildPairPanel() mirrors the menu, lays the panel out,
 * records the menu's signature and starts the demonstration; refresh() rebuilds when the current
 * signature differs. Timers and the row's touch callback hold this object weakly, so it must be
 * owned by a shared_ptr before a build, or they do nothing. demoStopped_ outlives a rebuild, so
 * the demonstration does not come back once the user has stepped in.
 */
#include "onboarding/PairPanel.h"

#include <chrono>
#include <cmath>

#include "common/Localization.h"
#include "menu/OutputPairRow.h"
#include "onboarding/MenuMirror.h"
#include "onboarding/internal/LiveSlides.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/ViewLook.h"
#include "platform/ui/WindowInput.h"

namespace ostrel::onboarding {

namespace {

constexpr double kPairDemoInterval = 1.0 / 30;
constexpr double kPairPanelRetry = 0.2;

// The screen reader reads the rows: no moving demonstration under it.
bool voiceOverActive() { return ui::screenReaderActive(); }

}  // namespace

PairPanel::PairPanel(PairPanelWindow window, Motion motion)
    : window_(std::move(window)), motion_(motion), trackX_(kPairFaderDefaultX) {}

PairPanel::~PairPanel() { removePairPanel(); }

PairPanel::Timer PairPanel::timer(double seconds, double interval, dispatch::RunLoopMode mode,
                                  void (PairPanel::*member)()) {
  std::weak_ptr<PairPanel> weak = weak_from_this();
  // Rounded to whole milliseconds: 1/30 s becomes 33 ms and 0.2 s becomes 200 ms.
  const auto ms = [](double s) { return std::chrono::milliseconds(std::lround(s * 1000)); };
  return ui::RunLoopTimer::create(mode, ms(seconds), ms(interval), [weak, member] {
    if (auto self = weak.lock()) ((*self).*member)();
  });
}

std::string PairPanel::pairPanelSignature() const {
  const auto menus = window_.menus ? window_.menus() : nullptr;
  return menus ? pairMenuSignature(menus->onboardingMenu(kOnboardingOutputPairMenu)) : std::string();
}

// --- Panel ---

void PairPanel::beginScene() {
  trackX_ = kPairFaderDefaultX;
  faderCap_.reset();
}

void PairPanel::buildPairPanel() {
  sequence_.check("PairPanel::buildPairPanel");
  // Done before the checks below, so each early return leaves no panel, no running timer and the
  // old row at its real level.
  removePairPanel();
  const auto menus = window_.menus ? window_.menus() : nullptr;
  if (!menus) return;
  ui::Menu* menu = menus->onboardingMenu(kOnboardingOutputPairMenu);
  if (!menu) return;
  std::vector<ui::Rect> frames;
  std::vector<std::shared_ptr<ui::MenuItem>> items;
  std::vector<std::shared_ptr<ui::View>> views;
  // Held weakly so that the mirror callback does not keep the menu source alive.
  std::weak_ptr<MenuSource> weakMenus = menus;
  auto container = mirrorContainer(
      menu,
      [weakMenus](const std::shared_ptr<ui::MenuItem>& item) -> std::shared_ptr<ui::View> {
        auto a = weakMenus.lock();
        return a ? a->onboardingMirrorViewForMenuItem(item) : nullptr;
      },
      frames, &items, [] { return std::make_shared<CorvaleOnboardingMenuPanel>(); }, &views);
  auto panel = std::dynamic_pointer_cast<CorvaleOnboardingMenuPanel>(container);
  if (!panel) return;
  const ui::Rect bounds = panel->bounds();
  if (bounds.width < 1 || bounds.height < 1) return;
  // Items and views are parallel lists whose entries may be null. The pairs stored here are what
  // startPairDemo() looks up to learn which row is on.
  for (std::size_t i = 0; i < items.size() && i < views.size(); ++i) {
    if (views[i] && items[i]) panel->setRowItem(views[i].get(), items[i]);
  }
  if (window_.wireHelp) window_.wireHelp(*panel, items, views);

  // The layout depends on the translated label's width as well as the panel's size, so the fader
  // track can move with the language.
  const double labelWidth = ui::textWidth(stdString(CRLKey("OnboardingFaderLevel", "Pair level")),
                                          ui::Font::system(11, ui::FontWeight::Semibold));
  const PairPanelLayout layout = pairPanelLayout(labelWidth, bounds.width, bounds.height);
  trackX_ = layout.trackX;
  stageFrame_ = layout.panelFrame;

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
  if (window_.place) window_.place(panel);

  // Set before startPairDemo(), which returns at once without a panel and searches this one's
  // subviews.
  panel_ = panel;
  signature_ = pairPanelSignature();
  startPairDemo();
}

void PairPanel::removePairPanel() {
  if (window_.cancelMenuHelp) window_.cancelMenuHelp();
  // Must come before the panel is released: the driven row is held only weakly, and could be gone
  // before its real level is put back.
  stopPairDemo();
  retryTimer_.reset();
  if (panel_) panel_->removeFromSuperview();
  panel_.reset();
  signature_.clear();
}

void PairPanel::refresh() {
  if (!panel_) return;
  if (pairPanelSignature() == signature_) return;
  if (ui::pressedMouseButtons() != 0) {
    // The user may be dragging a slider in the panel: try again once released.
    if (!retryTimer_) retryTimer_ = timer(kPairPanelRetry, 0, dispatch::RunLoopMode::Default, &PairPanel::retryFired);
    return;
  }
  // Kept now because the build overwrites stageFrame_. A change from 300 to 300.4 leaves the slide
  // alone, one from 300 to 301 rebuilds it, and ending up without a panel counts as width 0.
  const double oldWidth = stageFrame_.width;
  buildPairPanel();
  const double newWidth = panel_ ? stageFrame_.width : 0;
  // The fader is laid out for the panel's width: a new width rebuilds the slide.
  if (std::abs(newWidth - oldWidth) > 0.5 && window_.rebuildSlide) window_.rebuildSlide();
}

void PairPanel::retryFired() {
  // Cleared first, or refresh() would take this finished timer for a pending one and set no other.
  retryTimer_.reset();
  refresh();
}

// --- Demonstration ---

void PairPanel::startPairDemo() {
  demoTimer_.reset();
  demoRow_.reset();
  if (motion_ == Motion::Reduced || voiceOverActive() || demoStopped_ || !panel_) return;
  std::vector<std::pair<std::shared_ptr<menu::CorvaleOutputPairMenuRow>, bool>> rows;
  for (const auto& sub : panel_->subviews()) {
    auto row = std::dynamic_pointer_cast<menu::CorvaleOutputPairMenuRow>(sub);
    if (!row) continue;
    // A row without a known menu item counts as off, but can still be chosen as the fallback.
    const auto it = panel_->rowItems().find(sub.get());
    rows.emplace_back(row,
                      it != panel_->rowItems().end() && it->second && it->second->state() == ui::ItemState::On);
  }
  const auto row = pairDemoRow(rows);
  if (!row) return;
  demoRow_ = row;
  demoRealPercent_ = static_cast<int>(row->presentedCeilingPercent());
  // Any touch of the row's level slider ends the demo.
  std::weak_ptr<PairPanel> weak = weak_from_this();
  row->setCeilingInteractionBlock([weak] {
    if (auto self = weak.lock()) self->stopPairDemoForUser();
  });
  demoTimer_ = timer(kPairDemoInterval, kPairDemoInterval, dispatch::RunLoopMode::Common, &PairPanel::tickPairDemo);
}

void PairPanel::stopPairDemo() {
  demoTimer_.reset();
  const auto row = demoRow_.lock();
  demoRow_.reset();
  if (!row) return;
  row->setCeilingInteractionBlock(nullptr);
  row->updateCeilingPresentation(demoRealPercent_, false);
}

void PairPanel::stopPairDemoForUser() {
  demoStopped_ = true;
  stopPairDemo();
}

void PairPanel::tickPairDemo() {
  if (demoRow_.expired()) return;
  if (voiceOverActive()) {
    stopPairDemoForUser();
    return;
  }
  // Only this tick is skipped; the timer keeps running and the demonstration goes on when the
  // stage is uncovered.
  if (window_.blocked && window_.blocked()) return;
  if (const auto screen = window_.stageOnScreen ? window_.stageOnScreen() : std::nullopt) {
    // The pointer in stage space (the window may be scaled to its screen).
    const ui::Point pointer = ui::pointerLocation();
    // Scale from stage to screen. At half size sx is 0.5, so a pointer 100 to the right of the
    // stage's screen edge lies at stage x 200. A stage of no size skips the test instead of
    // dividing by zero.
    const double sx = screen->width / kStageWidth, sy = screen->height / kStageHeight;
    if (sx > 0 && sy > 0) {
      const ui::Point stage{(pointer.x - screen->x) / sx, (pointer.y - screen->y) / sy};
      if (stageFrame_.contains(stage)) {
        stopPairDemoForUser();
        return;
      }
    }
  }
  if (!faderCap_) return;
  // The presentation value is the cap's height in mid-animation, which the model value would not
  // show. Without a number there, the row keeps its level for this tick.
  const auto y = faderCap_->presentationValue("position.y");
  if (const double* capY = y ? std::get_if<double>(&*y) : nullptr) showPairDemoLevel(pairFaderLevel(*capY));
}

void PairPanel::showPairDemoLevel(double level) {
  const auto row = demoRow_.lock();
  if (!row) return;
  const std::int64_t percent = pairDemoPercent(level);
  if (percent != row->presentedCeilingPercent()) row->updateCeilingPresentation(percent, false);
}

}  // namespace ostrel::onboarding
