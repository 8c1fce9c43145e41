// The introduction window's controller: builds the window and its fixed
// controls, scales them to the screen, moves between the nine slides, builds
// each slide's scene on the stage, starts and stops the per-slide services,
// and ends once with an exit code. It reaches the application only through
// CorvaleOnboardingActions (held weakly); timers and observers hold it
// weakly. Main thread only.
//
// One class, several sources: the window and navigation here
// (OnboardingController.cpp), the live state, stage input and the off cover
// (OnboardingLive.cpp), the texts (OnboardingTexts.cpp), the menu pictures
// (OnboardingMenuMirror.cpp), what the live menu asks of the window
// (OnboardingMenuLive.cpp), what the launch-at-login slide's lending asks
// (OnboardingInfo.cpp), what the level slide's pair panel asks
// (OnboardingPairMix.cpp) and the one scene still drawn here
// (SceneEnable.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "onboarding/LiveMenu.h"
#include "onboarding/MenuPictures.h"
#include "onboarding/OffOverlay.h"
#include "onboarding/OnboardingActions.h"
#include "onboarding/OnboardingState.h"
#include "onboarding/OnboardingViews.h"
#include "onboarding/OnboardingWindow.h"
#include "onboarding/SceneTime.h"
#include "onboarding/Slides.h"
#include "onboarding/Types.h"
#include "onboarding/WindowViews.h"
#include "onboarding/internal/MenuStageTypes.h"
#include "platform/dispatch/SequenceChecker.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/FormControls.h"
#include "platform/ui/Layer.h"
#include "platform/ui/ScaledHost.h"

namespace ostrel::onboarding {

class LentAboutContent;
class PairPanel;
struct LaunchWindow;
struct PairPanelWindow;

// Slide i shows kSlides[i].
inline constexpr std::array<SlideKind, 9> kSlides{
    SlideKind::Welcome,     SlideKind::Enable,   SlideKind::DevicePair,    SlideKind::TryKeys, SlideKind::LevelBalance,
    SlideKind::SwitchPairs, SlideKind::CheckMix, SlideKind::LaunchAtLogin, SlideKind::Finish};
inline constexpr unsigned kLastSlide = 8;

// One clickable area of a scene, in stage space (already moved by the scene offset).
struct StageTarget {
  ui::Rect rect;
  TargetKind kind = TargetKind::F10;
  std::uint32_t argument = 0;
};

using StateRef = std::shared_ptr<const CorvaleOnboardingState>;
using Timer = std::unique_ptr<ui::RunLoopTimer>;
using ItemRef = std::shared_ptr<ui::MenuItem>;

class CorvaleOnboardingController : public OnboardingWindow,
                                    private LiveMenuContent,
                                    private LiveMenuPlace,
                                    private LiveMenuListener,
                                    public std::enable_shared_from_this<CorvaleOnboardingController> {
 public:
  // Builds the window and slide 0 (not shown) and observes language changes.
  // No or an empty interface name gives the default wording.
  static std::shared_ptr<CorvaleOnboardingController> create(const std::optional<std::string>& interfaceName,
                                                             Motion motion);
  ~CorvaleOnboardingController() override;
  CorvaleOnboardingController(const CorvaleOnboardingController&) = delete;
  CorvaleOnboardingController& operator=(const CorvaleOnboardingController&) = delete;

  // --- OnboardingWindow ---
  void present() override;
  void bringForward() override;
  void closeForQuit() override;
  void keyboardLayoutDidChange() override;
  void noteMenuState(std::shared_ptr<const CorvaleOnboardingState> state) override;
  bool visible() const override;
  void setExitHandler(std::function<void(int code)> handler) override;
  void setActions(std::weak_ptr<CorvaleOnboardingActions> actions) override;

  // --- Window and navigation ---
  CorvaleOnboardingWindow* window() const { return views_ ? views_->window() : nullptr; }
  std::shared_ptr<CorvaleOnboardingActions> actions() const { return actions_.lock(); }
  void continuePressed();
  void showNext();
  void showPrevious();
  void skip();
  // Answers false: the controller removes the window itself.
  bool windowShouldClose();
  void windowKeyDown(ui::Window::Key key, const ui::KeyEvent& event);
  void windowDidChangeScreen();
  void windowDidChangeOcclusionState(bool visible);
  void showSlideAtIndex(unsigned index, bool animated);
  void endWithExit(OnboardingExit code);
  void stopSlideServices();
  static void stopLayerTree(ui::Layer* layer);
  void languageDidChange();
  void layoutButtons();
  void fitWindowToScreen();

  // --- For the scenes ---
  LayerPtr buildScene(SlideKind kind);
  ui::Point sceneOffsetFor(SlideKind kind) const;
  void addTarget(const ui::Rect& rect, TargetKind kind, std::uint32_t argument);
  const std::vector<StageTarget>& stageTargets() const { return stageTargets_; }
  std::string targetDeviceKey(std::uint32_t slot) const;

  // Scene builders (Scene<Name>.cpp).
  LayerPtr enableScene();

  // --- Stage input and the off cover ---
  // A click, drag and release on the stage, in stage points; the slide shown
  // takes them.
  void stageClickedAt(ui::Point p);
  void stageDraggedTo(ui::Point p);
  void stageReleased();
  // The off cover is up: the stage takes no input.
  bool stageBlocked() const;
  // Puts the off cover up or away as the state and the slide want it.
  void refreshDisabledOverlay();
  void updateDisabledOverlay();
  // The cover's button: switches volume control on.
  void enableAgain();

  // --- Texts ---
  std::string titleFor(SlideKind kind) const;
  std::string bodyFor(SlideKind kind) const;
  void showBodyFor(SlideKind kind);
  void setBodyString(const std::string& text);

  // --- Menu pictures ---
  // Pictures the status menu (and `submenus`) on a scene being built.
  MenuStage showMenuOn(ui::Layer& stage, const std::vector<long>& submenus);
  // Swaps the pictures for the menus now; a change of size builds the slide again.
  void refreshMirrors();
  // Starts the pictured clock of the scene shown.
  void startClock();
  const MenuPictures& menuPictures() const { return menuPictures_; }

  // --- Live menus and menu help ---
  // The seconds of the slide's script shown now (+inf with reduced motion).
  double sceneSeconds() const;
  // Whether a stage point is on the menu (pictured, or live and open).
  bool menuRegionContains(ui::Point p) const;
  // The pointer on the stage (stage points), off it, or pressed; the menu
  // goes live under it and the pair panel's and tips row's help follow it.
  void menuPointerMovedTo(ui::Point p);
  void menuPointerLeftStage();
  bool menuPointerPressedAt(ui::Point p);
  // Where the real pointer is, after a rebuild.
  void recheckMenuPointer();
  void exitMenuLive();
  // The scene's script stops while the menu is live and goes on after.
  void pauseScene();
  void resumeScene();
  // The live panels follow a change of the menus.
  void refreshMenuLive();
  void wireMenuHelpOfPanel(CorvaleOnboardingMenuPanel& panel, const std::vector<ItemRef>& items,
                           const std::vector<std::shared_ptr<ui::View>>& views);
  void menuHelpForItem(const ItemRef& item);
  void cancelMenuHelp();
  // Screen frames of the help card of a row shown live, in the pair panel or the pictured tips row.
  bool helpFramesForItem(const ItemRef& item, ui::Rect& itemFrame, ui::Rect& menuStack, ui::Rect& submenu);
  const LiveMenu& liveMenu() const { return liveMenu_; }
  void windowDidResignKey();
  void windowWillMove();
  void windowDidBecomeKey();
  void windowDidMove();

  // --- Tips card and lent About content (the launch-at-login slide's) ---
  void showTipsCard();
  void refreshInfoForBlock();
  // A window event: acting on the lent content ends the slide's script.
  void noteWindowEvent(const WindowEvent& event);
  // The keyboard focus is in the lent content: keys stay with it.
  bool infoHasKeyboardFocus() const;

  // --- Pair panel (the level slide's), live pair and mix ---
  void refreshPairPanel();
  // The slide shown lets go (not on quitting): the mix slide puts modes back.
  void leaveSlide();

  // --- What tests and the views read ---
  // The slide shown; null once ended.
  Slide* slide() const { return slides_.current(); }
  unsigned slideIndex() const { return slideIndex_; }
  bool ended() const { return ended_; }
  bool presented() const { return presented_; }
  Motion motion() const { return motion_; }
  const std::string& interfaceName() const { return interfaceName_; }
  const StateRef& state() const { return state_; }
  const LayerPtr& scene() const { return scene_; }
  ui::Point sceneOffset() const { return sceneOffset_; }
  // The window's own views; null only while it is built.
  CorvaleOnboardingStageView* stageHost() const { return views_ ? views_->stageHost() : nullptr; }
  CorvaleOnboardingContentView* contentView() const { return views_ ? views_->content() : nullptr; }
  CorvaleOnboardingCardView* card() const { return views_ ? views_->card() : nullptr; }
  ui::ScaledHost* scaledHost() const { return views_ ? views_->host() : nullptr; }
  CorvaleOnboardingTextLabel* titleLabel() const { return views_ ? views_->title() : nullptr; }
  CorvaleOnboardingTextLabel* bodyLabel() const { return views_ ? views_->body() : nullptr; }
  ui::PushButton* backButton() const { return views_ ? views_->back() : nullptr; }
  ui::PushButton* continueButton() const { return views_ ? views_->next() : nullptr; }
  ui::LinkButton* skipButton() const { return views_ ? views_->skip() : nullptr; }
  CorvaleOnboardingDotsView* dots() const { return views_ ? views_->dots() : nullptr; }
  CorvaleOnboardingDisabledView* disabledOverlay() const { return offOverlay_.view(); }
  double sceneElapsedAtBuild() const { return sceneTime_.elapsedAtBuild(); }

  // Test seam: the visible screen area fitWindowToScreen reads (nothing: no
  // screen); unset, the window's screen.
  void setVisibleAreaSourceForTesting(std::function<std::optional<ui::Size>()> source);

 private:
  CorvaleOnboardingController(const std::optional<std::string>& interfaceName, Motion motion);
  void buildWindow();
  std::unique_ptr<Slide> makeSlide(SlideKind kind);
  void observeLanguage();
  std::weak_ptr<CorvaleOnboardingController> weakSelf() { return weak_from_this(); }
  SlideKind currentKind() const { return kSlides[slideIndex_]; }
  // A one-shot or repeating timer of the main run loop that calls `member`
  // while the controller lives.
  Timer makeTimer(dispatch::RunLoopMode mode, double seconds, double interval,
                  void (CorvaleOnboardingController::*member)());
  // The launch-at-login slide's lending, the level slide's pair panel; null on other slides.
  LentAboutContent* lending() const;
  PairPanel* pairs() const;
  // What those two slides ask of the window.
  LaunchWindow launchWindow();
  PairPanelWindow pairPanelWindow();

  // --- LiveMenuContent ---
  std::shared_ptr<MenuSource> liveMenuSource() const override;
  std::shared_ptr<MenuHelp> liveMenuHelp() const override;
  const CorvaleOnboardingState* liveMenuState() const override;
  bool liveMenuHelpFrames(const ItemRef& item, ui::Rect& itemFrame, ui::Rect& menuStack, ui::Rect& submenu) override;
  // --- LiveMenuPlace ---
  ui::View* liveMenuCard() const override;
  ui::View* liveMenuStage() const override;
  // --- LiveMenuListener ---
  void liveMenuEntered() override;
  void liveMenuLeft() override;
  void liveMenuPointerMoved(ui::Point p) override;
  void liveMenuPointerLeft() override;

  // This Part's members (named as the design names them, less the underscore prefix).
  std::string interfaceName_;
  foundation::NotificationCenter::Token languageObserver_ = 0;
  Motion motion_ = Motion::Full;
  std::unique_ptr<WindowViews> views_;
  LayerPtr scene_;
  unsigned slideIndex_ = 0;
  bool ended_ = false;
  bool presented_ = false;
  StateRef state_;
  std::vector<StageTarget> stageTargets_;
  ui::Point sceneOffset_;
  SceneTime sceneTime_;
  std::weak_ptr<CorvaleOnboardingActions> actions_;
  std::function<void(int)> exitHandler_;
  std::function<std::optional<ui::Size>()> visibleAreaSource_;
  SlideNavigator slides_;
  dispatch::SequenceChecker sequence_;
  OffOverlay offOverlay_;
  // The status menu pictured for the enable, device and launch slides, and
  // live over its picture.
  MenuPictures menuPictures_;
  LiveMenu liveMenu_{menuPictures_};
};

// The factory the application opens the introduction window with.
OnboardingWindowFactory corvaleOnboardingWindowFactory();

}  // namespace ostrel::onboarding
