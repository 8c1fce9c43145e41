// The About content lent to the launch-at-login slide: a scaled host on the
// stage shows the application's own controls, a callout, ring and scripted
// pointer point at the update check box, and the tips card appears over the
// menu picture while its row is lit. Owned by the slide; kept while the slide
// is rebuilt in place, given back when it goes. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "onboarding/OnboardingActions.h"
#include "onboarding/OnboardingViews.h"
#include "onboarding/Types.h"
#include "onboarding/internal/MenuStageTypes.h"
#include "platform/dispatch/SequenceChecker.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"

namespace ostrel::onboarding {

// What the lending asks of the window it shows in. Every hook may be empty.
struct LendingWindow {
  // The stage host (stage space) and the card around it; null once gone.
  std::function<CorvaleOnboardingStageView*()> stage;
  std::function<ui::View*()> card;
  // The application's lending of its About content.
  std::function<std::shared_ptr<InfoLending>()> lender;
  // The stage is covered ("Corvale is off").
  std::function<bool()> blocked;
  // The scene's script time, and whether the menu holds it paused.
  std::function<double()> sceneSeconds;
  std::function<bool()> scenePaused;
  std::function<ui::Layer*()> scene;
  // The tips card may show now: the window is key and no live menu is open.
  std::function<bool()> tipsCardMayShow;
  std::function<void(const std::shared_ptr<ui::MenuItem>&)> showMenuHelp;
  std::function<void()> cancelMenuHelp;
  // Builds the slide again in place (to lend once more).
  std::function<void()> rebuildSlide;
};

class LentAboutContent : public std::enable_shared_from_this<LentAboutContent> {
 public:
  LentAboutContent(LendingWindow window, Motion motion);
  // Gives the content back.
  ~LentAboutContent();
  LentAboutContent(const LentAboutContent&) = delete;
  LentAboutContent& operator=(const LentAboutContent&) = delete;

  // --- The slide's scene ---
  // A new scene is built: the callout, ring, pointer, overlay and tips card
  // of the last go; the content stays lent.
  void beginScene();
  // Borrows the content (forced on the first scene of the slide) and adds the
  // callout to `scene`, the ring and a pointer from `aboutRow` to the overlay.
  void buildInfoOn(ui::Layer& scene, ui::Point aboutRow);
  // The tips card for `item`, whose row lies at `rowFrame` on the stage.
  void armTipsCard(std::shared_ptr<ui::MenuItem> item, const ui::Rect& rowFrame);
  // The scene is on the stage, `elapsed` seconds into its script.
  void sceneShown(double elapsed);
  // The menu paused the scene, or let it go on at `elapsed`.
  void scenePaused();
  void sceneResumed(double elapsed);

  // --- Live ---
  // The stage was covered or uncovered: gives the content back, or lends it
  // again (once) by rebuilding the slide.
  void refreshForBlock();
  // Shows the host once its time came and nothing covers it.
  void syncInfoHost();
  // Shows the tips card when it is due and may show.
  void showTipsCard();
  // A window event: a click in the content or a key with the focus there
  // ends the script.
  void noteWindowEvent(const WindowEvent& event);
  bool hasKeyboardFocus() const;

  // --- What the window and tests read ---
  bool lent() const { return lent_; }
  bool userActed() const { return userActed_; }
  // The tips card armed (until it ended) and its row on the stage.
  const std::shared_ptr<ui::MenuItem>& tipsCardItem() const { return tipsItem_; }
  ui::Rect tipsRowStageFrame() const { return tipsRowFrame_; }
  bool tipsCardTimed() const { return tipsTimer_ || tipsEndTimer_; }
  // The scaled host of the lent content; null while nothing is lent.
  const ui::View* host() const { return host_.get(); }
  const LayerPtr& callout() const { return label_; }
  const LayerPtr& ring() const { return ring_; }
  const LayerPtr& pointer() const { return pointer_; }
  // The update check box's square in stage space; null rect without one.
  ui::Rect infoCheckboxStageFrame() const;
  bool checkboxMirrored() const;

 private:
  using Timer = std::unique_ptr<ui::RunLoopTimer>;
  Timer timer(dispatch::RunLoopMode mode, double seconds, void (LentAboutContent::*member)());
  bool blocked() const;
  std::shared_ptr<ui::View> checkbox() const;
  bool ensureInfoHost();
  void layoutInfoHost();
  void refitInfo();
  ui::Rect infoTitleZoneFor(const ui::Rect& checkbox) const;
  void observeInfoContent();
  void observeInfoRoot();
  void stopObservingInfoContent();
  void resignInfoFocus();
  void returnInfoContent();
  void removeInfoHostViews();
  // The overlay and its reveal go; `returning` also gives the content back.
  void tearDownInfoReturning(bool returning);
  LayerPtr installOverlay();
  void syncOverlayTiming();
  void startTipsCardAtElapsed(double elapsed);
  void startTipsCardEndAtElapsed(double elapsed);
  void tipsCardReached();
  void tipsCardEnded();
  void infoUserActed();
  void finishSceneNow();

  dispatch::SequenceChecker sequence_;
  LendingWindow window_;
  Motion motion_;
  // Scenes built so far: the first borrows by force.
  unsigned scenes_ = 0;
  // The tips card.
  std::shared_ptr<ui::MenuItem> tipsItem_;
  ui::Rect tipsRowFrame_ = kNullRect;
  Timer tipsTimer_, tipsEndTimer_;
  bool tipsReached_ = false;
  // The lent content in its scaled host.
  std::shared_ptr<ui::View> host_, canvas_;
  bool lent_ = false;
  bool userActed_ = false;
  bool relendPending_ = false, relendTried_ = false;
  Timer revealTimer_;
  foundation::NotificationCenter::Token rebuildObserver_ = 0;
  std::weak_ptr<ui::View> observedRoot_;
  // The callout, ring and pointer of this scene.
  double labelRight_ = 0;
  LayerPtr label_, ring_, pointer_;
  ui::Point pointerStart_;
  // Above the lent content: the ring and pointer.
  std::shared_ptr<CorvaleOnboardingPassThroughView> overlayHost_;
  LayerPtr overlayScene_;
};

}  // namespace ostrel::onboarding
