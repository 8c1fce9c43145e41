// The tips card on the launch-at-login slide and the About content lent to
// the stage, with its callout, ring and scripted pointer.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

#include "common/Localization.h"
#include "onboarding/InfoContent.h"
#include "onboarding/LiveMenuLogic.h"
#include "onboarding/OnboardingController.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Animation.h"
#include "platform/ui/ScaledHost.h"
#include "platform/ui/WindowInput.h"

namespace ostrel::onboarding {

namespace {

// Posted by the application with the canvas as object each time it rebuilt the lent content.
constexpr const char* kInfoContentDidRebuild = "CorvaleAboutContentDidRebuild";
constexpr double kInfoFade = 0.22;

ui::ScaledHost* scaledHostOf(const std::shared_ptr<ui::View>& host) { return dynamic_cast<ui::ScaledHost*>(host.get()); }

// The overlay's layer view: the one child of the pass-through host.
ui::LayerView* overlayView(const std::shared_ptr<CorvaleOnboardingPassThroughView>& host) {
  if (!host || host->subviews().empty()) return nullptr;
  return dynamic_cast<ui::LayerView*>(host->subviews().front().get());
}

}  // namespace

// --- Tips card ---

void CorvaleOnboardingController::startTipsCardAtElapsed(double elapsed) {
  tipsCardTimer_.reset();
  tipsCardTimer_ = makeTimer(dispatch::RunLoopMode::Default, delayUntil(kTipsCardAt, elapsed), 0,
                             &CorvaleOnboardingController::tipsCardReached);
}

void CorvaleOnboardingController::startTipsCardEndAtElapsed(double elapsed) {
  tipsCardEndTimer_.reset();
  tipsCardEndTimer_ = makeTimer(dispatch::RunLoopMode::Default, delayUntil(kTipsCardEndAt, elapsed), 0,
                                &CorvaleOnboardingController::tipsCardEnded);
}

void CorvaleOnboardingController::tipsCardReached() {
  tipsCardTimer_.reset();
  tipsCardReached_ = true;
  showTipsCard();
}

void CorvaleOnboardingController::tipsCardEnded() {
  tipsCardTimer_.reset();
  tipsCardEndTimer_.reset();
  tipsCardItem_.reset();
  tipsCardReached_ = false;
  cancelMenuHelp();
}

void CorvaleOnboardingController::showTipsCard() {
  if (!tipsCardItem_ || !tipsCardReached_ || ended_ || liveMenu_.live() || stageBlocked()) return;
  if (!window_ || !window_->isKeyWindow()) return;
  menuHelpForItem(tipsCardItem_);
}

// --- Lending ---

bool CorvaleOnboardingController::ensureInfoHost() {
  if (ended_ || stageBlocked() || !stageHost_) return false;
  if (!infoHost_) {
    infoCanvas_ = std::make_shared<CorvaleOnboardingFlippedView>(ui::Rect{});
    infoHost_ = std::make_shared<ui::ScaledHost>(ui::Rect{}, infoCanvas_);
    infoHost_->setHidden(true);
    stageHost_->addSubview(infoHost_);
  }
  if (infoLent_) {
    layoutInfoHost();
    return true;
  }
  auto actions = actions_.lock();
  const ui::Size size = actions ? actions->onboardingLendInfoContentTo(infoCanvas_, infoLendForce_) : ui::Size{};
  if (size.width >= 1 && size.height >= 1) {
    infoLent_ = true;
    observeInfoContent();
    // Tab walks the lent controls through the scaled host on its own.
    layoutInfoHost();
    return true;
  }
  removeInfoHostViews();
  return false;
}

void CorvaleOnboardingController::layoutInfoHost() {
  if (!infoHost_ || !infoCanvas_) return;
  const double labelWidth = infoLabelTextSize(infoCalloutText()).width + 24;
  const InfoHostLayout layout = fitInfoCanvas(
      *infoCanvas_, labelWidth, [&](double s) { return infoLabelRightInsetAtScale(s, labelWidth); });
  if (layout.frame.width < 1 || layout.frame.height < 1) return;
  infoLabelRight_ = layout.labelRight;
  // The stage host's coordinates are stage space.
  infoHost_->setFrame(layout.frame);
  if (auto* host = scaledHostOf(infoHost_)) host->updateScale();
}

void CorvaleOnboardingController::refitInfo() {
  if (!infoLent_ || ended_) return;
  layoutInfoHost();
  const ui::Rect box = infoCheckboxStageFrame();
  if (isNullRect(box)) return;
  ui::Transaction t;
  ui::Transaction::setDisableActions(true);
  if (infoRing_) infoRing_->setFrame(grown(box, 5));
  const LayerPtr fresh = infoLabel(infoCalloutText(), box, infoLabelRight_, CRActiveLanguageIsRightToLeft());
  if (infoLabelLayer_) {
    infoLabelLayer_->setBounds({0, 0, fresh->frame().width, fresh->frame().height});
    infoLabelLayer_->setPosition(fresh->position());
  }
  const ui::Point rest = infoPointerRest(box, fresh->frame(), infoTitleZoneFor(box), infoCheckboxMirrored());
  if (infoPointer_) {
    infoPointer_->setPosition(rest);
    if (const ui::LayerAnimation* a = infoPointer_->animation("once.position");
        a && a->kind == ui::LayerAnimation::Kind::Keyframe) {
      ui::LayerAnimation copy = *a;
      const auto points = infoPointerPoints(infoPointerStart_, rest, box);
      copy.values.assign(points.begin(), points.end());
      infoPointer_->addAnimation(std::move(copy), "once.position");
    }
  }
  if (stageHost_) stageHost_->setNeedsDisplay();
  if (auto* overlay = overlayView(overlayHost_)) overlay->setNeedsDisplay();
}

// --- Checkbox geometry ---

bool CorvaleOnboardingController::infoCheckboxMirrored() const {
  auto actions = actions_.lock();
  const auto box = actions ? actions->onboardingInfoUpdateCheckBox() : nullptr;
  return onboarding::infoCheckboxMirrored(box.get());
}

ui::Rect CorvaleOnboardingController::infoCheckboxStageFrame() const {
  auto actions = actions_.lock();
  const auto box = actions ? actions->onboardingInfoUpdateCheckBox() : nullptr;
  auto* host = scaledHostOf(infoHost_);
  if (!box || !host || !infoCanvas_) return kNullRect;
  const auto inCanvas = rectInAncestor(*box, infoCheckboxSquare(*box), *infoCanvas_);
  if (!inCanvas) return kNullRect;
  return canvasToStage(*inCanvas, host->frame(), host->scale().width);
}

ui::Rect CorvaleOnboardingController::infoTitleZoneFor(const ui::Rect& checkbox) const {
  auto actions = actions_.lock();
  const auto box = actions ? actions->onboardingInfoUpdateCheckBox() : nullptr;
  auto* host = scaledHostOf(infoHost_);
  if (!box || !host || !infoCanvas_ || !stageHost_ || isNullRect(checkbox)) return kNullRect;
  const auto button = rectInAncestor(*box, box->bounds(), *infoCanvas_);
  if (!button) return kNullRect;
  return infoTitleZone(checkbox, canvasToStage(*button, host->frame(), host->scale().width),
                       onboarding::infoCheckboxMirrored(box.get()));
}

double CorvaleOnboardingController::infoLabelRightInsetAtScale(double scale, double labelWidth) const {
  auto actions = actions_.lock();
  const auto box = actions ? actions->onboardingInfoUpdateCheckBox() : nullptr;
  if (!infoCanvas_) return 0;
  return infoLabelRightInsetFor(box.get(), *infoCanvas_, scale, labelWidth);
}

// --- Observation ---

void CorvaleOnboardingController::observeInfoContent() {
  stopObservingInfoContent();
  if (!infoCanvas_) return;
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  infoRebuildObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
      kInfoContentDidRebuild,
      [weak](const foundation::Notification&) {
        auto c = weak.lock();
        if (!c) return;
        c->observeInfoRoot();
        dispatch::Queue::main()->async([weak] {
          if (auto later = weak.lock()) later->refitInfo();
        });
      },
      static_cast<const void*>(infoCanvas_.get()));
  observeInfoRoot();
}

void CorvaleOnboardingController::observeInfoRoot() {
  if (auto old = infoObservedRoot_.lock()) ui::setOnFrameChange(*old, nullptr);
  infoObservedRoot_.reset();
  infoFrameObserver_ = 0;
  if (!infoCanvas_ || infoCanvas_->subviews().empty()) return;
  const std::shared_ptr<ui::View> root = infoCanvas_->subviews().front();
  infoObservedRoot_ = root;
  infoFrameObserver_ = 1;
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  ui::setOnFrameChange(*root, [weak](const ui::Rect&) {
    dispatch::Queue::main()->async([weak] {
      if (auto c = weak.lock()) c->refitInfo();
    });
  });
}

void CorvaleOnboardingController::stopObservingInfoContent() {
  if (infoRebuildObserver_) foundation::NotificationCenter::defaultCenter().removeObserver(infoRebuildObserver_);
  infoRebuildObserver_ = 0;
  if (auto old = infoObservedRoot_.lock()) ui::setOnFrameChange(*old, nullptr);
  infoObservedRoot_.reset();
  infoFrameObserver_ = 0;
}

// --- Focus ---

bool CorvaleOnboardingController::infoHasKeyboardFocus() const {
  return infoCanvas_ && infoHost_ && infoCanvas_->containsFocus();
}

void CorvaleOnboardingController::resignInfoFocus() {
  if (infoHasKeyboardFocus()) infoCanvas_->clearFocusWithin();
}

// --- Giving back ---

void CorvaleOnboardingController::returnInfoContent() {
  if (!infoLent_) return;
  resignInfoFocus();
  infoLent_ = false;
  stopObservingInfoContent();
  if (auto actions = actions_.lock()) actions->onboardingReturnInfoContent();
  removeInfoHostViews();
}

void CorvaleOnboardingController::removeInfoHostViews() {
  resignInfoFocus();
  if (infoHost_) infoHost_->removeFromSuperview();
  infoHost_.reset();
  infoCanvas_.reset();
}

void CorvaleOnboardingController::tearDownInfoReturning(bool returning) {
  infoRevealTimer_.reset();
  if (overlayHost_) overlayHost_->removeFromSuperview();
  overlayHost_.reset();
  overlayScene_.reset();
  if (returning) {
    returnInfoContent();
    removeInfoHostViews();
  }
}

void CorvaleOnboardingController::refreshInfoForBlock() {
  if (ended_ || currentKind() != SlideKind::LaunchAtLogin) return;
  if (stageBlocked()) {
    if (infoLent_) returnInfoContent();
    infoRelendTried_ = false;
    return;
  }
  if (infoLent_ || !scene_ || infoRelendPending_ || infoRelendTried_) {
    syncInfoHost();
    return;
  }
  infoRelendPending_ = infoRelendTried_ = true;
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  dispatch::Queue::main()->async([weak] {
    auto c = weak.lock();
    if (!c) return;
    c->infoRelendPending_ = false;
    if (!c->ended_ && !c->infoLent_ && !c->stageBlocked() && c->currentKind() == SlideKind::LaunchAtLogin)
      c->showSlideAtIndex(c->slideIndex_, false);
  });
}

void CorvaleOnboardingController::syncInfoHost() {
  infoRevealTimer_.reset();
  if (!infoHost_) return;
  const double t = sceneSeconds();
  const bool early = t < kInfoRevealAt;
  const bool hidden = ended_ || stageBlocked() || !infoLent_ || early;
  if (hidden) resignInfoFocus();
  if (hidden != infoHost_->isHidden()) {
    infoHost_->setHidden(hidden);
    if (!hidden && motion_ == Motion::Full && !infoUserActed_) {
      infoHost_->setAlpha(0);
      std::weak_ptr<ui::View> host = infoHost_;
      ui::Animation::run(std::chrono::milliseconds(std::lround(kInfoFade * 1000)), ui::TimingCurve::easeInOut(),
                         [host](double progress) {
                           if (auto h = host.lock()) h->setAlpha(progress);
                         });
    } else {
      infoHost_->setAlpha(1);
    }
    if (stageHost_) stageHost_->invalidateCursorRects();
  } else if (!hidden && infoUserActed_) {
    // Acted on during the fade: shown whole at once.
    infoHost_->setAlpha(1);
  }
  if (!ended_ && !stageBlocked() && infoLent_ && early && !scenePaused_) {
    // Common modes: the content appears even while a menu tracks.
    infoRevealTimer_ = makeTimer(dispatch::RunLoopMode::Common, std::max(0.0, kInfoRevealAt - t) + 0.01, 0,
                                 &CorvaleOnboardingController::syncInfoHost);
  }
}

// --- Building ---

void CorvaleOnboardingController::buildInfoOn(ui::Layer& scene, ui::Point aboutRow) {
  if (!ensureInfoHost()) return;
  const ui::Rect box = infoCheckboxStageFrame();
  if (isNullRect(box)) return;
  const LayerPtr label = infoLabel(infoCalloutText(), box, infoLabelRight_, CRActiveLanguageIsRightToLeft());
  appear(*label, 9.4, motion_);
  scene.addSublayer(label);
  infoLabelLayer_ = label;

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
  infoRing_ = ring;

  auto pointer = pointerLayer();
  keyframes(*pointer, "opacity", {0.0, 0.0, 1.0}, {0, 6.85, 6.9}, motion_);
  const ui::Point rest = infoPointerRest(box, label->frame(), infoTitleZoneFor(box), infoCheckboxMirrored());
  infoPointerStart_ = aboutRow;
  std::vector<double> times{0, 7.4};
  for (int i = 0; i <= 12; ++i) times.push_back(8.1 + 0.1 * i);
  times.push_back(9.6);
  std::vector<bool> linear(15, false);
  for (int i = 2; i <= 13; ++i) linear[static_cast<std::size_t>(i)] = true;
  movePointer(*pointer, infoPointerPoints(aboutRow, rest, box), times, motion_, linear);
  overlay->addSublayer(pointer);
  infoPointer_ = pointer;
  if (auto* view = overlayView(overlayHost_)) view->animationsChanged();
}

LayerPtr CorvaleOnboardingController::installOverlay() {
  if (!stageHost_) return nullptr;
  if (!overlayHost_) {
    const ui::Rect bounds = stageHost_->bounds();
    overlayHost_ = std::make_shared<CorvaleOnboardingPassThroughView>(bounds);
    auto view = std::make_shared<ui::LayerView>(bounds);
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
    stageHost_->addSubview(overlayHost_);
  }
  return overlayScene_;
}

void CorvaleOnboardingController::syncOverlayTiming() {
  if (!scene_ || !overlayScene_) return;
  {
    ui::Transaction t;
    ui::Transaction::setDisableActions(true);
    copyLayerTiming(*scene_, *overlayScene_);
  }
  if (auto* view = overlayView(overlayHost_)) {
    view->animationsChanged();
    view->setNeedsDisplay();
  }
}

// --- User action ---

void CorvaleOnboardingController::noteWindowEvent(const WindowEvent& event) {
  if (infoUserActed_ || ended_ || !infoHost_ || infoHost_->isHidden()) return;
  bool counts = false;
  if (event.kind == WindowEvent::Kind::MouseDown || event.kind == WindowEvent::Kind::RightMouseDown) {
    // Content → card → stage host → info host.
    ui::Point p = event.location;
    for (const ui::View* v : {static_cast<const ui::View*>(card_.get()), static_cast<const ui::View*>(stageHost_.get()),
                              static_cast<const ui::View*>(infoHost_.get())}) {
      if (!v) return;
      p.x -= v->frame().x;
      p.y -= v->frame().y;
    }
    counts = infoHost_->bounds().contains(p);
  } else if (event.kind == WindowEvent::Kind::KeyDown) {
    counts = infoHasKeyboardFocus();
  }
  if (counts) infoUserActed();
}

void CorvaleOnboardingController::infoUserActed() {
  if (infoUserActed_) return;
  infoUserActed_ = true;
  finishSceneNow();
}

void CorvaleOnboardingController::finishSceneNow() {
  stopLayerTree(scene_.get());
  stopLayerTree(overlayScene_.get());
  {
    ui::Transaction t;
    ui::Transaction::setDisableActions(true);
    if (infoPointer_) infoPointer_->setOpacity(0);
  }
  if (tipsCardItem_) tipsCardEnded();
  syncInfoHost();
  if (stageHost_) {
    stageHost_->animationsChanged();
    stageHost_->setNeedsDisplay();
  }
  if (auto* view = overlayView(overlayHost_)) {
    view->animationsChanged();
    view->setNeedsDisplay();
  }
}

}  // namespace ostrel::onboarding
