// The level slide's live pair panel: the real output-pair menu's rows on the
// card beside the pictured fader, rebuilt when the menu changes, and the pair
// demonstration that shows the fader's level on the selected row without
// writing it. Owned by the slide; the demonstration stops for good on this
// slide once the user hovers the panel or touches a slider. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "onboarding/OnboardingActions.h"
#include "onboarding/OnboardingViews.h"
#include "onboarding/Types.h"
#include "onboarding/internal/MenuStageTypes.h"
#include "platform/dispatch/SequenceChecker.h"
#include "platform/ui/Application.h"

namespace ostrel::menu {
class CorvaleOutputPairMenuRow;
}

namespace ostrel::onboarding {

// What the panel asks of the window it shows in. Every hook may be empty.
struct PairPanelWindow {
  // The output-pair menu and the row views that mirror it.
  std::function<std::shared_ptr<MenuSource>()> menus;
  // Puts the panel on the card (stage extent), under the off cover.
  std::function<void(const std::shared_ptr<ui::View>& panel)> place;
  // Gives the panel's rows the menu help.
  std::function<void(CorvaleOnboardingMenuPanel& panel, const std::vector<std::shared_ptr<ui::MenuItem>>& items,
                     const std::vector<std::shared_ptr<ui::View>>& views)>
      wireHelp;
  std::function<void()> cancelMenuHelp;
  // The stage is covered ("Corvale is off").
  std::function<bool()> blocked;
  // The stage's rectangle on the screen while the window shows; none otherwise.
  std::function<std::optional<ui::Rect>()> stageOnScreen;
  // Builds the slide again in place (the fader follows the panel's width).
  std::function<void()> rebuildSlide;
};

class PairPanel : public std::enable_shared_from_this<PairPanel> {
 public:
  PairPanel(PairPanelWindow window, Motion motion);
  // Removes the panel; the driven row shows its real level again.
  ~PairPanel();
  PairPanel(const PairPanel&) = delete;
  PairPanel& operator=(const PairPanel&) = delete;

  // A new scene: the fader back at its default place until a panel is built.
  void beginScene();
  // Builds the panel anew from the output-pair menu and starts the
  // demonstration; without a menu or rows of any size, no panel and the
  // fader at its default place.
  void buildPairPanel();
  // The cap of the pictured fader, whose animated height the demonstration shows.
  void setFaderCap(LayerPtr cap) { faderCap_ = std::move(cap); }
  // The menu may have changed: rebuilds once no button is held.
  void refresh();
  // The user reached for the panel: the demonstration stops for this slide.
  void stopPairDemoForUser();

  // --- What the window and tests read ---
  const std::shared_ptr<CorvaleOnboardingMenuPanel>& panel() const { return panel_; }
  // The panel in stage space (null rect without one), and the fader's track x.
  ui::Rect stageFrame() const { return stageFrame_; }
  double faderTrackX() const { return trackX_; }
  const LayerPtr& faderCap() const { return faderCap_; }
  // The menu's signature the panel was built from.
  const std::string& signature() const { return signature_; }
  bool retryPending() const { return retryTimer_ != nullptr; }
  bool demoRunning() const { return demoTimer_ != nullptr; }
  bool demoStopped() const { return demoStopped_; }
  std::shared_ptr<menu::CorvaleOutputPairMenuRow> demoRow() const { return demoRow_.lock(); }
  // The driven row's real level, put back when the demonstration ends.
  int demoRealPercent() const { return demoRealPercent_; }

 private:
  using Timer = std::unique_ptr<ui::RunLoopTimer>;
  Timer timer(double seconds, double interval, dispatch::RunLoopMode mode, void (PairPanel::*member)());
  std::string pairPanelSignature() const;
  void removePairPanel();
  void retryFired();
  void startPairDemo();
  void stopPairDemo();
  void tickPairDemo();
  void showPairDemoLevel(double level);

  dispatch::SequenceChecker sequence_;
  PairPanelWindow window_;
  Motion motion_;
  std::shared_ptr<CorvaleOnboardingMenuPanel> panel_;
  ui::Rect stageFrame_ = kNullRect;
  std::string signature_;
  Timer retryTimer_;
  double trackX_;
  LayerPtr faderCap_;
  Timer demoTimer_;
  std::weak_ptr<menu::CorvaleOutputPairMenuRow> demoRow_;
  int demoRealPercent_ = 0;
  bool demoStopped_ = false;
};

}  // namespace ostrel::onboarding
