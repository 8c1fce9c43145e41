/*
 * Puts views borrowed from the application on the slide's stage and times a scripted pointer,
 * ring, callout and tips card around them. A scene runs through beginScene, armTipsCard and
 * buildInfoOn, then sceneShown; pausing drops the timers and resuming sets them again from the
 * script time. The borrowed canvas sits in a scaled host that outlives a scene, while the overlay
 * above it is made anew. lent_ says whether there is anything to give back, and userActed_ makes
 * the present scene and later ones appear finished. Timers and queued calls hold the object
 * weakly, so it has to be owned by a shared_ptr.
 */
#include "onboarding/LentAboutContent.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/Localization.h"
#include "onboarding/InfoContent.h"
#include "onboarding/InfoGeometry.h"
#include "onboarding/LiveMenuLogic.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Animation.h"
#include "platform/ui/ScaledHost.h"
#include "platform/ui/WindowInput.h"

namespace ostrel::onboarding {

namespace {

// Posted by the application with the canvas as object each time it rebuilt the lent content.
constexpr const char* kInfoContentDidRebuild = "CorvaleAboutContentDidRebuild";
constexpr double kInfoFade = 0.22;

// Null for an empty host as well as for a view of another type, so callers test the result once.
ui::ScaledHost* scaledHostOf(const std::shared_ptr<ui::View>& host) { return dynamic_cast<ui::ScaledHost*>(host.get()); }

// The overlay's layer view: the one child of the pass-through host.
ui::LayerView* overlayView(const std::shared_ptr<CorvaleOnboardingPassThroughView>& host) {
  if (!host || host->subviews().empty()) return nullptr;
  return dynamic_cast<ui::LayerView*>(host->subviews().front().get());
}

// Null is accepted because finishSceneNow passes a scene and an overlay that may both be gone.
void stopLayerTree(ui::Layer* layer) {
  if (!layer) return;
  layer->removeAllAnimations();
  for (const auto& sub : layer->sublayers()) stopLayerTree(sub.get());
}

// Calling an empty std::function throws, so hooks that return something go through here. Without a
// given fallback the result is a value-initialized R: a missing lender hook reads as a null
// pointer.
template <typename F, typename R = std::invoke_result_t<const F&>>
R ask(const F& hook, R fallback = R()) {
  return hook ? hook() : fallback;
}

}  // namespace

// Nothing is borrowed or timed yet: weak_from_this() is still empty during construction, so a
// callback made here could never reach the object.
LentAboutContent::LentAboutContent(LendingWindow window, Motion motion) : window_(std::move(window)), motion_(motion) {}

// By now weak_from_this() has expired, so calls still waiting in the main queue find no object and
// do nothing. The timers go first, then the content goes back while the window's hooks still
// exist.
LentAboutContent::~LentAboutContent() {
  tipsTimer_.reset();
  tipsEndTimer_.reset();
  tearDownInfoReturning(true);
  stopObservingInfoContent();
}

// Negative delays become 0 and the rest is rounded to milliseconds: 0.0126 s gives 13 ms. The lock
// keeps the object alive while the member runs, even if that member makes the owner let go.
LentAboutContent::Timer LentAboutContent::timer(dispatch::RunLoopMode mode, double seconds, void (LentAboutContent::*member)()) {
  std::weak_ptr<LentAboutContent> weak = weak_from_this();
  return ui::RunLoopTimer::create(mode, std::chrono::milliseconds(std::lround(std::max(0.0, seconds) * 1000)),
                                  std::chrono::milliseconds(0), [weak, member] {
                                    if (auto self = weak.lock()) ((*self).*member)();
                                  });
}

bool LentAboutContent::blocked() const { return ask(window_.blocked, false); }

// Asked of the lender at each use and not stored, so no control from before a rebuild is kept
// here.
std::shared_ptr<ui::View> LentAboutContent::checkbox() const {
  const auto actions = ask(window_.lender);
  return actions ? actions->onboardingInfoUpdateCheckBox() : nullptr;
}

// --- The slide's scene ---

void LentAboutContent::beginScene() {
  sequence_.check("LentAboutContent::beginScene");
  // Counted before buildInfoOn borrows: the first scene reads 1 there and forces the lending, the
  // second reads 2 and does not.
  ++scenes_;
  tipsTimer_.reset();
  tipsEndTimer_.reset();
  tipsItem_.reset();
  tipsRowFrame_ = kNullRect;
  tipsReached_ = false;
  // False keeps host_, canvas_ and lent_, so the controls stay on the stage while the slide is
  // rebuilt around them.
  tearDownInfoReturning(false);
  label_.reset();
  ring_.reset();
  pointer_.reset();
}

// Belongs between beginScene, which clears the item, and sceneShown, which starts the card's
// timers only if an item is set.
void LentAboutContent::armTipsCard(std::shared_ptr<ui::MenuItem> item, const ui::Rect& rowFrame) {
  tipsItem_ = std::move(item);
  tipsRowFrame_ = rowFrame;
}

void LentAboutContent::sceneShown(double elapsed) {
  if (tipsItem_) {
    startTipsCardAtElapsed(elapsed);
    startTipsCardEndAtElapsed(elapsed);
  }
  syncOverlayTiming();
  // A scene rebuilt after the user acted does not play again. This comes last because finishing
  // also ends the tips card and so drops the timers started above.
  if (userActed_) finishSceneNow();
}

// The timers count real time, not script time. Left running, they would fire too early by the
// length of the pause.
void LentAboutContent::scenePaused() {
  tipsTimer_.reset();
  tipsEndTimer_.reset();
  revealTimer_.reset();
  syncOverlayTiming();
}

// Delays are worked out again from the script time. The reveal timer returns through syncInfoHost,
// which reads that time from the window.
void LentAboutContent::sceneResumed(double elapsed) {
  if (tipsItem_) {
    startTipsCardAtElapsed(elapsed);
    startTipsCardEndAtElapsed(elapsed);
  }
  syncOverlayTiming();
  syncInfoHost();
}

// --- Tips card ---

void LentAboutContent::startTipsCardAtElapsed(double elapsed) {
  // Once the card's time has come it is not timed again; a card that could not show then waits for
  // a later showTipsCard call.
  if (!tipsReached_) tipsTimer_ = timer(dispatch::RunLoopMode::Default, delayUntil(kTipsCardAt, elapsed),
                                        &LentAboutContent::tipsCardReached);
}

// Armed whether or not the card was reached, since a pause drops this timer as well.
void LentAboutContent::startTipsCardEndAtElapsed(double elapsed) {
  tipsEndTimer_ = timer(dispatch::RunLoopMode::Default, delayUntil(kTipsCardEndAt, elapsed),
                        &LentAboutContent::tipsCardEnded);
}

void LentAboutContent::tipsCardReached() {
  tipsTimer_.reset();
  // Set before the attempt to show and kept if that attempt is refused, so the card is still due
  // when the window asks again.
  tipsReached_ = true;
  showTipsCard();
}

// Also reached early from finishSceneNow. Without the item, neither showTipsCard nor a resumed
// scene can bring the card back.
void LentAboutContent::tipsCardEnded() {
  tipsTimer_.reset();
  tipsEndTimer_.reset();
  tipsItem_.reset();
  tipsReached_ = false;
  if (window_.cancelMenuHelp) window_.cancelMenuHelp();
}

void LentAboutContent::showTipsCard() {
  // A missing tipsCardMayShow hook counts as a refusal.
  if (!tipsItem_ || !tipsReached_ || blocked() || !ask(window_.tipsCardMayShow, false)) return;
  if (window_.showMenuHelp) window_.showMenuHelp(tipsItem_);
}

// --- Lending ---

bool LentAboutContent::ensureInfoHost() {
  CorvaleOnboardingStageView* stage = ask(window_.stage, static_cast<CorvaleOnboardingStageView*>(nullptr));
  if (blocked() || !stage) return false;
  if (!host_) {
    canvas_ = std::make_shared<CorvaleOnboardingFlippedView>(ui::Rect{});
    host_ = std::make_shared<ui::ScaledHost>(ui::Rect{}, canvas_);
    // Starts hidden; syncInfoHost alone reveals it, at its time in the script.
    host_->setHidden(true);
    stage->addSubview(host_);
  }
  // A rebuilt scene finds the content still here and only fits it again, without asking the
  // lender.
  if (lent_) {
    layoutInfoHost();
    return true;
  }
  const auto actions = ask(window_.lender);
  // Forced on entering: a later scene of the slide leaves an open About panel its content.
  const ui::Size size = actions ? actions->onboardingLendInfoContentTo(canvas_, scenes_ <= 1) : ui::Size{};
  // A size under one point in either direction counts as a refusal, so 0 by 300 is not lent. A
  // missing lender arrives here with an empty size and is refused too.
  if (size.width >= 1 && size.height >= 1) {
    lent_ = true;
    // It hooks the canvas's first subview, so it has to follow the lending that fills the canvas.
    observeInfoContent();
    // Tab walks the lent controls through the scaled host on its own.
    layoutInfoHost();
    return true;
  }
  removeInfoHostViews();
  return false;
}

void LentAboutContent::layoutInfoHost() {
  if (!host_ || !canvas_) return;
  // The callout needs its text plus 24 points: a text 100 wide reserves 124. The same width goes
  // into the fit and into the inset asked for at each candidate scale.
  const double labelWidth = infoLabelTextSize(infoCalloutText()).width + 24;
  const auto box = checkbox();
  const InfoHostLayout layout = fitInfoCanvas(*canvas_, labelWidth, [&](double s) {
    return infoLabelRightInsetAtScale(box.get(), *canvas_, s, labelWidth);
  });
  // An unusable fit leaves the previous frame and labelRight_ standing together.
  if (layout.frame.width < 1 || layout.frame.height < 1) return;
  labelRight_ = layout.labelRight;
  // The stage host's coordinates are stage space.
  host_->setFrame(layout.frame);
  // Has to follow the new frame: the checkbox's stage frame is computed from the host's frame and
  // scale, which must agree.
  if (auto* host = scaledHostOf(host_)) host->updateScale();
}

// Moves the existing layers after the content changed size, so the script keeps running where it
// is. Queued calls that arrive after the content went back stop at the first test.
void LentAboutContent::refitInfo() {
  if (!lent_) return;
  layoutInfoHost();
  const ui::Rect box = infoCheckboxStageFrame();
  if (isNullRect(box)) return;
  ui::Transaction t;
  // The layers should jump with the controls, not glide after them by implicit animation.
  ui::Transaction::setDisableActions(true);
  if (ring_) ring_->setFrame(grown(box, 5));
  // Built only to be measured. The label in the scene keeps its own layer and animations and takes
  // over the size and position.
  const LayerPtr fresh = infoLabel(infoCalloutText(), box, labelRight_, CRActiveLanguageIsRightToLeft());
  if (label_) {
    label_->setBounds({0, 0, fresh->frame().width, fresh->frame().height});
    label_->setPosition(fresh->position());
  }
  const ui::Point rest = infoPointerRest(box, fresh->frame(), infoTitleZoneFor(box), checkboxMirrored());
  if (pointer_) {
    pointer_->setPosition(rest);
    if (const ui::LayerAnimation* a = pointer_->animation("once.position");
        a && a->kind == ui::LayerAnimation::Kind::Keyframe) {
      // A pointer still on its way gets new points but keeps the copied timing. Adding it under
      // the same key puts it in place of the old path; setting the position alone would leave the
      // path ending at the old spot.
      ui::LayerAnimation copy = *a;
      const auto points = infoPointerPoints(pointerStart_, rest, box);
      copy.values.assign(points.begin(), points.end());
      pointer_->addAnimation(std::move(copy), "once.position");
    }
  }
  if (auto* stage = ask(window_.stage, static_cast<CorvaleOnboardingStageView*>(nullptr))) stage->setNeedsDisplay();
  if (auto* overlay = overlayView(overlayHost_)) overlay->setNeedsDisplay();
}

// --- Checkbox geometry ---

bool LentAboutContent::checkboxMirrored() const { return infoCheckboxMirrored(checkbox().get()); }

// Goes from the box to the canvas, then through the host's frame and scale to the stage; the
// width's scale serves for both axes. Gives the null rect without a box, without a host, or when
// the box is not inside the canvas.
ui::Rect LentAboutContent::infoCheckboxStageFrame() const {
  const auto box = checkbox();
  auto* host = scaledHostOf(host_);
  if (!box || !host || !canvas_) return kNullRect;
  const auto inCanvas = rectInAncestor(*box, infoCheckboxSquare(*box), *canvas_);
  if (!inCanvas) return kNullRect;
  return canvasToStage(*inCanvas, host->frame(), host->scale().width);
}

// Takes the whole button's bounds beside the square, since the title lies in the part of the
// button that the square leaves over.
ui::Rect LentAboutContent::infoTitleZoneFor(const ui::Rect& square) const {
  const auto box = checkbox();
  auto* host = scaledHostOf(host_);
  if (!box || !host || !canvas_ || isNullRect(square)) return kNullRect;
  const auto button = rectInAncestor(*box, box->bounds(), *canvas_);
  if (!button) return kNullRect;
  return infoTitleZone(square, canvasToStage(*button, host->frame(), host->scale().width),
                       infoCheckboxMirrored(box.get()));
}

// --- Observation ---

void LentAboutContent::observeInfoContent() {
  // Drops an earlier registration first, so there is at most one observer and one hooked root.
  stopObservingInfoContent();
  if (!canvas_) return;
  std::weak_ptr<LentAboutContent> weak = weak_from_this();
  rebuildObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
      kInfoContentDidRebuild,
      [weak](const foundation::Notification&) {
        auto self = weak.lock();
        if (!self) return;
        // The rebuild may have put in another root view, so the hook moves at once. The refit is
        // queued and so runs after the poster of the notification has returned.
        self->observeInfoRoot();
        dispatch::Queue::main()->async([weak] {
          if (auto later = weak.lock()) later->refitInfo();
        });
      },
      static_cast<const void*>(canvas_.get()));
  observeInfoRoot();
}

void LentAboutContent::observeInfoRoot() {
  // The old root may live on elsewhere and would go on reporting its frame, so its handler is
  // removed before another view is hooked.
  if (auto old = observedRoot_.lock()) ui::setOnFrameChange(*old, nullptr);
  observedRoot_.reset();
  if (!canvas_ || canvas_->subviews().empty()) return;
  const std::shared_ptr<ui::View> root = canvas_->subviews().front();
  observedRoot_ = root;
  std::weak_ptr<LentAboutContent> weak = weak_from_this();
  // Queued so that the layout is not redone from inside the frame change that reports it.
  ui::setOnFrameChange(*root, [weak](const ui::Rect&) {
    dispatch::Queue::main()->async([weak] {
      if (auto self = weak.lock()) self->refitInfo();
    });
  });
}

// May be called repeatedly: token 0 means no registration, and a root that is already gone is
// skipped.
void LentAboutContent::stopObservingInfoContent() {
  if (rebuildObserver_) foundation::NotificationCenter::defaultCenter().removeObserver(rebuildObserver_);
  rebuildObserver_ = 0;
  if (auto old = observedRoot_.lock()) ui::setOnFrameChange(*old, nullptr);
  observedRoot_.reset();
}

// --- Focus ---

bool LentAboutContent::hasKeyboardFocus() const { return canvas_ && host_ && canvas_->containsFocus(); }

void LentAboutContent::resignInfoFocus() {
  // Focus outside the canvas is left where it is.
  if (hasKeyboardFocus()) canvas_->clearFocusWithin();
}

// --- Giving back ---

void LentAboutContent::returnInfoContent() {
  if (!lent_) return;
  resignInfoFocus();
  // Cleared before the lender is called, so a call back into this object finds nothing lent. The
  // observers go too, so the application's own changes on taking the views back start no refit.
  // The canvas is dropped last, when the lender is done with it.
  lent_ = false;
  stopObservingInfoContent();
  if (const auto actions = ask(window_.lender)) actions->onboardingReturnInfoContent();
  removeInfoHostViews();
}

// Also cleans up after a refused lending, when returnInfoContent would stop at once because lent_
// is false.
void LentAboutContent::removeInfoHostViews() {
  resignInfoFocus();
  if (host_) host_->removeFromSuperview();
  host_.reset();
  canvas_.reset();
}

void LentAboutContent::tearDownInfoReturning(bool returning) {
  revealTimer_.reset();
  if (overlayHost_) overlayHost_->removeFromSuperview();
  overlayHost_.reset();
  overlayScene_.reset();
  if (!returning) return;
  returnInfoContent();
  removeInfoHostViews();
}

void LentAboutContent::refreshForBlock() {
  if (blocked()) {
    returnInfoContent();
    // Being covered allows one new attempt for the next time the stage is uncovered.
    relendTried_ = false;
    return;
  }
  if (lent_ || !ask(window_.scene, static_cast<ui::Layer*>(nullptr)) || relendPending_ || relendTried_) {
    syncInfoHost();
    return;
  }
  // relendTried_ stays set until the stage is covered again. If the lender refuses during the
  // rebuild, the next call just syncs the host, so refusals cannot cause endless rebuilding.
  relendPending_ = relendTried_ = true;
  std::weak_ptr<LentAboutContent> weak = weak_from_this();
  dispatch::Queue::main()->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->relendPending_ = false;
    // Checked again because the stage may have been covered, or the content lent, while this call
    // waited in the queue.
    if (!self->lent_ && !self->blocked() && self->window_.rebuildSlide) self->window_.rebuildSlide();
  });
}

void LentAboutContent::syncInfoHost() {
  revealTimer_.reset();
  if (!host_) return;
  // Without the hook the time stays 0.
  const double t = ask(window_.sceneSeconds, 0.0);
  const bool early = t < kInfoRevealAt;
  const bool covered = blocked();
  const bool hidden = covered || !lent_ || early;
  // Focus leaves first, so that keys do not go to controls nobody can see.
  if (hidden) resignInfoFocus();
  // Alpha and cursor areas change only when visibility flips. Repeated calls therefore do not
  // restart a running fade.
  if (hidden != host_->isHidden()) {
    host_->setHidden(hidden);
    if (!hidden && motion_ == Motion::Full && !userActed_) {
      host_->setAlpha(0);
      // Held weakly, so the fade does not keep a host alive that was given back meanwhile.
      std::weak_ptr<ui::View> host = host_;
      ui::Animation::run(std::chrono::milliseconds(std::lround(kInfoFade * 1000)), ui::TimingCurve::easeInOut(),
                         [host](double progress) {
                           if (auto h = host.lock()) h->setAlpha(progress);
                         });
    } else {
      host_->setAlpha(1);
    }
    if (auto* stage = ask(window_.stage, static_cast<CorvaleOnboardingStageView*>(nullptr)))
      stage->invalidateCursorRects();
  } else if (!hidden && userActed_) {
    // Acted on during the fade: shown whole at once.
    host_->setAlpha(1);
  }
  // A paused scene gets no timer, since its time stands still; sceneResumed comes here again. With
  // 2 s to go the timer takes 2.01 s, the extra 10 ms keeping it from firing just short of the
  // reveal. If it is still early, a new timer is set.
  if (!covered && lent_ && early && !ask(window_.scenePaused, false)) {
    // Common modes: the content appears even while a menu tracks.
    revealTimer_ = timer(dispatch::RunLoopMode::Common, std::max(0.0, kInfoRevealAt - t) + 0.01,
                         &LentAboutContent::syncInfoHost);
  }
}

// --- Building ---

void LentAboutContent::buildInfoOn(ui::Layer& scene, ui::Point aboutRow) {
  sequence_.check("LentAboutContent::buildInfoOn");
  // Without lent content the scene is left as it was: there is no check box to point at.
  if (!ensureInfoHost()) return;
  const ui::Rect box = infoCheckboxStageFrame();
  if (isNullRect(box)) return;
  const LayerPtr label = infoLabel(infoCalloutText(), box, labelRight_, CRActiveLanguageIsRightToLeft());
  appear(*label, 9.4, motion_);
  scene.addSublayer(label);
  label_ = label;

  // The callout goes into the scene, but the ring and pointer have to lie above the lent controls,
  // which cover the scene.
  const LayerPtr overlay = installOverlay();
  if (!overlay) return;
  auto ring = ui::Layer::make();
  ring->setAnchorPoint({0, 0});
  ring->setFrame(grown(box, 5));
  ring->setCornerRadius(8);
  ring->setBorderWidth(2);
  ring->setBorderColor(kAccentBlue);
  keyframes(*ring, "opacity", {0.0, 0.0, 1.0}, {0, 9.3, 9.5}, motion_);
  overlay->addSublayer(ring);
  ring_ = ring;

  auto pointer = pointerLayer();
  keyframes(*pointer, "opacity", {0.0, 0.0, 1.0}, {0, 6.85, 6.9}, motion_);
  const ui::Point rest = infoPointerRest(box, label->frame(), infoTitleZoneFor(box), checkboxMirrored());
  // Kept so that refitInfo can work out the path again from the same start.
  pointerStart_ = aboutRow;
  std::vector<double> times{0, 7.4};
  // Gives 16 times: 0, 7.4, thirteen steps from 8.1 to 9.3, and 9.6. Of the 15 stretches between
  // them, numbers 2 to 13 are the twelve short ones from 8.1 to 9.3. These run linearly, so the
  // pointer does not slow down at each step.
  for (int i = 0; i <= 12; ++i) times.push_back(8.1 + 0.1 * i);
  times.push_back(9.6);
  std::vector<bool> linear(15, false);
  for (int i = 2; i <= 13; ++i) linear[static_cast<std::size_t>(i)] = true;
  movePointer(*pointer, infoPointerPoints(aboutRow, rest, box), times, motion_, linear);
  overlay->addSublayer(pointer);
  pointer_ = pointer;
  if (auto* view = overlayView(overlayHost_)) view->animationsChanged();
}

LayerPtr LentAboutContent::installOverlay() {
  CorvaleOnboardingStageView* stage = ask(window_.stage, static_cast<CorvaleOnboardingStageView*>(nullptr));
  if (!stage) return nullptr;
  // Made once per scene, as beginScene removes the last one. Being added anew also puts it above a
  // host that stayed on the stage.
  if (!overlayHost_) {
    const ui::Rect bounds = stage->bounds();
    overlayHost_ = std::make_shared<CorvaleOnboardingPassThroughView>(bounds);
    auto view = std::make_shared<ui::LayerView>(bounds);
    // Clicks have to pass through to the lent controls below.
    view->setIgnoresMouse(true);
    auto root = ui::Layer::make();
    root->setAnchorPoint({0, 0});
    root->setFrame(bounds);
    view->setRootLayer(root);
    overlayScene_ = ui::Layer::make();
    overlayScene_->setAnchorPoint({0, 0});
    overlayScene_->setFrame(bounds);
    root->addSublayer(overlayScene_);
    overlayHost_->addSubview(view);
    // Above every other subview of the stage host, the lent content included.
    stage->addSubview(overlayHost_);
  }
  return overlayScene_;
}

// The overlay is not part of the scene's layer tree, so it does not stop or go on with it. Copying
// the timing keeps the ring and pointer in step with the callout.
void LentAboutContent::syncOverlayTiming() {
  ui::Layer* scene = ask(window_.scene, static_cast<ui::Layer*>(nullptr));
  if (!scene || !overlayScene_) return;
  {
    ui::Transaction t;
    ui::Transaction::setDisableActions(true);
    copyLayerTiming(*scene, *overlayScene_);
  }
  if (auto* view = overlayView(overlayHost_)) {
    view->animationsChanged();
    view->setNeedsDisplay();
  }
}

// --- User action ---

void LentAboutContent::noteWindowEvent(const WindowEvent& event) {
  // A hidden host cannot have been acted on, and after the first action there is nothing left to
  // end.
  if (userActed_ || !host_ || host_->isHidden()) return;
  bool counts = false;
  if (event.kind == WindowEvent::Kind::MouseDown || event.kind == WindowEvent::Kind::RightMouseDown) {
    // Content → card → stage host → info host.
    ui::Point p = event.location;
    const ui::View* card = ask(window_.card, static_cast<ui::View*>(nullptr));
    const ui::View* stage = ask(window_.stage, static_cast<CorvaleOnboardingStageView*>(nullptr));
    // Takes off each frame's origin in turn: x 300 with the card at 20, the stage at 40 and the
    // host at 100 leaves 140. If one of the views is missing, the event is ignored.
    for (const ui::View* v : {card, stage, static_cast<const ui::View*>(host_.get())}) {
      if (!v) return;
      p.x -= v->frame().x;
      p.y -= v->frame().y;
    }
    counts = host_->bounds().contains(p);
  } else if (event.kind == WindowEvent::Kind::KeyDown) {
    counts = hasKeyboardFocus();
  }
  if (counts) infoUserActed();
}

void LentAboutContent::infoUserActed() {
  if (userActed_) return;
  // Not reset by a new scene, so one action settles the slide for as long as this object lives.
  userActed_ = true;
  finishSceneNow();
}

void LentAboutContent::finishSceneNow() {
  stopLayerTree(ask(window_.scene, static_cast<ui::Layer*>(nullptr)));
  stopLayerTree(overlayScene_.get());
  {
    ui::Transaction t;
    ui::Transaction::setDisableActions(true);
    // With the script over the pointer has no purpose and would cover the controls; the ring and
    // callout stay.
    if (pointer_) pointer_->setOpacity(0);
  }
  if (tipsItem_) tipsCardEnded();
  // Comes after userActed_ is set, so a host caught in its fade is shown whole.
  syncInfoHost();
  if (auto* stage = ask(window_.stage, static_cast<CorvaleOnboardingStageView*>(nullptr))) {
    stage->animationsChanged();
    stage->setNeedsDisplay();
  }
  if (auto* view = overlayView(overlayHost_)) {
    view->animationsChanged();
    view->setNeedsDisplay();
  }
}

}  // namespace ostrel::onboarding
