// The on-screen display: a rounded card in the middle of the main screen with
// the three-bar mark and a title (or a title and a detail line) that fades in,
// holds and fades out on its own. One panel serves every display; each showing
// is a numbered generation, and every timer and fade checks its generation
// before it acts, so a late timer of an old display never hides a newer one.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "menu/Generation.h"
#include "platform/dispatch/Clock.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace ostrel::menu {

// The look of the mark.
struct LogoStyle {
  std::int32_t kind = 0;  // 0 rising bars, 1 three equal bars, 2 low night bars
  bool slashed = false;
  std::uint8_t outlineMask = 0;  // bit i: bar i (0 leftmost) drawn as an outline
};

// The output-pair title: the channel text ("Output Pair" when empty), then
// "   ●   " and the name when the name is not empty and differs.
std::string outputPairToastTitle(const std::string& channels, const std::string& name);

}  // namespace ostrel::menu

namespace ostrel::menu {

// The display's timings in milliseconds and its sizes.
inline constexpr int kFadeInMs = 194;
inline constexpr int kHoldMs = 3589;  // from the start of the fade-in to the start of the fade-out
inline constexpr int kFadeOutMs = 272;
inline constexpr int kWatchdogMs = 4611;
inline constexpr double kPanelWidth = 420;
inline constexpr double kPanelHeight = 130;
inline constexpr double kIconSize = 64;
inline constexpr double kMarkSize = 50;

// The mark, `size` points square at `scale` pixels per point.
ui::Image corvaleLogoImage(double size, menu::LogoStyle style, double scale = 2);

// The card's border width: 0.5 / scale of the screen, else of the panel; 0.25
// when neither is a finite scale of at least 1.
double toastCardHairlineWidth(double screenScale, double panelScale);

class ToastCardView;

class CorvaleModeToggleOSD {
 public:
  // `clock` times the fades, the hold and the watchdogs (null: the default clock).
  explicit CorvaleModeToggleOSD(std::shared_ptr<dispatch::Clock> clock = nullptr);
  ~CorvaleModeToggleOSD();
  CorvaleModeToggleOSD(const CorvaleModeToggleOSD&) = delete;
  CorvaleModeToggleOSD& operator=(const CorvaleModeToggleOSD&) = delete;

  // ---- displays; each replaces the one on screen
  void showVolumeControlEnabled(bool on, bool muted = false);
  void showMonoEnabled(bool on);
  void showBassFocusEnabled(bool on);
  void showBassNightEnabled(bool on);
  void showLaunchAtLoginEnabled(bool on);
  void showTooltipsEnabled(bool on);
  void showReconnect();
  void showOutputPairChannels(const std::string& channels, const std::string& customName);
  // Nothing for an empty name.
  void showTargetDeviceName(const std::string& name);
  // Two lines; an empty name shows "Audio interface", the detail is localised.
  void showConnectionName(const std::string& name, const std::string& detail, bool connected);
  // Two lines as given; `completion` learns once whether the notice was shown
  // to its end (true, when it starts to fade out) or replaced (false).
  void showNotice(const std::string& title, const std::string& detail,
                  std::function<void(bool shown)> completion);

  // The panel is on screen: from the start of a presentation until it is ordered out.
  bool isPresenting() const;

  // ---- for tests
  const ui::Panel& panel() const { return *panel_; }
  double alpha() const;
  const std::string& title() const { return title_; }
  const std::string& detail() const { return detail_; }
  const std::string& markAccessibilityDescription() const { return markDescription_; }
  menu::LogoStyle markStyle() const { return markStyle_; }
  double hairlineWidth() const;
  std::uint64_t presentationGeneration() const { return presentationGeneration_.value(); }
  std::uint64_t dispatchWatchdogGeneration() const { return dispatchWatchdogGeneration_.value(); }
  // Where off-main-thread use is reported (default: standard error).
  static void setProgrammingErrorHandlerForTesting(std::function<void(const std::string&)> handler);

 private:
  void presentCorvaleLogoWithTitle(const std::string& title, const std::string& description);
  void showLogoStyle(menu::LogoStyle style, const std::string& title,
                     const std::string& accessibilityLabel);
  void presentContentWithIcon(const std::string& title);
  void preparePanelWithIcon(const std::string& title);
  void applyIcon(menu::LogoStyle style, const std::string& description);
  void positionPanel();
  void presentTwoLine(const std::string& title, const std::string& detail,
                      const std::string& accessibility, menu::LogoStyle style,
                      std::function<void(bool)> completion);
  void applyConnectionTitle(const std::string& title, const std::string& detail);
  std::uint64_t beginNewPresentationGeneration();
  void beginPanelPresentationForGeneration(std::uint64_t g);
  void scheduleDismissTimersForGeneration(std::uint64_t g);
  void cancelDismissTimers();
  void beginFadeOutForGeneration(std::uint64_t g);
  void forceHideForGeneration(std::uint64_t g);
  void fadePanelToAlpha(double alpha, int durationMs, ui::TimingCurve curve,
                        std::function<void()> completion);
  void setAlphaNow(double alpha);
  void resolveOnboardingForGeneration(std::uint64_t g, bool shown);
  bool requireMainThread() const;

  std::shared_ptr<dispatch::Clock> clock_;
  std::unique_ptr<ui::Panel> panel_;
  std::shared_ptr<ToastCardView> card_;
  std::unique_ptr<ui::RunLoopTimer> holdTimer_;
  std::unique_ptr<ui::RunLoopTimer> watchdogTimer_;
  std::shared_ptr<ui::Animation> fade_;
  std::uint64_t fadeToken_ = 0;
  WrappingGeneration presentationGeneration_;
  WrappingGeneration dispatchWatchdogGeneration_{1};
  std::uint64_t onboardingGeneration_ = 0;
  std::function<void(bool)> onboardingCompletion_;
  std::string title_, detail_, markDescription_;
  menu::LogoStyle markStyle_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // blocks hold it weakly
};

}  // namespace ostrel::menu
