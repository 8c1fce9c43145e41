#include "onboarding/OnboardingController.h"

#include <cmath>

#include "common/Localization.h"
#include "onboarding/DevicePairSlide.h"
#include "onboarding/internal/Arithmetic.h"
#include "onboarding/ScriptedSlides.h"
#include "onboarding/TryKeysSlide.h"
#include "onboarding/internal/SlidePictures.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Window.h"

namespace ostrel::onboarding {

namespace {

constexpr ui::Color kCaptionGrey = rgb255(110, 110, 115);

std::string text(const char* key, const char* english) { return stdString(CRLKey(key, english)); }

}  // namespace

// --- Creation and teardown ---

OnboardingWindowFactory corvaleOnboardingWindowFactory() {
  return [](const std::optional<std::string>& interfaceName, Motion motion) -> std::shared_ptr<OnboardingWindow> {
    return CorvaleOnboardingController::create(interfaceName, motion);
  };
}

std::shared_ptr<CorvaleOnboardingController> CorvaleOnboardingController::create(
    const std::optional<std::string>& interfaceName, Motion motion) {
  std::shared_ptr<CorvaleOnboardingController> c(new CorvaleOnboardingController(interfaceName, motion));
  c->buildWindow();
  c->showSlideAtIndex(0, false);
  c->observeLanguage();
  return c;
}

CorvaleOnboardingController::CorvaleOnboardingController(const std::optional<std::string>& interfaceName,
                                                         Motion motion)
    : motion_(motion), slides_([this](SlideKind kind) { return makeSlide(kind); }), offOverlay_(motion) {
  interfaceName_ = interfaceName && !interfaceName->empty()
                       ? *interfaceName
                       : text("OnboardingExampleInterface", "Your audio interface");
}

CorvaleOnboardingController::~CorvaleOnboardingController() {
  if (languageObserver_) foundation::NotificationCenter::defaultCenter().removeObserver(languageObserver_);
  for (Timer* t : {&pairPanelRetryTimer_, &tipsCardTimer_, &tipsCardEndTimer_, &infoRevealTimer_, &pairDemoTimer_}) {
    t->reset();
  }
  stopObservingInfoContent();
  if (window_) {
    window_->setOnClose(nullptr);
    window_->setOnExposureChange(nullptr);
    window_->setInputObserver(nullptr);
    window_->setOnScreenChange(nullptr);
    window_->orderOut();
    // The last owner may let go from inside one of the window's own events
    // (a button's action, a key): the window and its views go on the main
    // queue's next turn, not under that event's feet.
    std::shared_ptr<CorvaleOnboardingWindow> window(std::move(window_));
    std::shared_ptr<ui::ScaledHost> host = std::move(host_);
    if (!dispatch::Queue::main()->async([window, host] {})) window.reset();
  }
}

void CorvaleOnboardingController::observeLanguage() {
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  languageObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
      std::string(common::kLanguageDidChangeNotification), [weak](const foundation::Notification&) {
        dispatch::Queue::main()->async([weak] {
          if (auto c = weak.lock()) c->languageDidChange();
        });
      });
}

Timer CorvaleOnboardingController::makeTimer(dispatch::RunLoopMode mode, double seconds, double interval,
                                             void (CorvaleOnboardingController::*member)()) {
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  const auto ms = [](double s) { return std::chrono::milliseconds(std::lround(std::max(0.0, s) * 1000)); };
  return ui::RunLoopTimer::create(mode, ms(seconds), ms(interval), [weak, member] {
    if (auto c = weak.lock()) ((*c).*member)();
  });
}

void CorvaleOnboardingController::setVisibleAreaSourceForTesting(std::function<std::optional<ui::Size>()> source) {
  visibleAreaSource_ = std::move(source);
}

// --- Window ---

void CorvaleOnboardingController::buildWindow() {
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  window_ = std::make_unique<CorvaleOnboardingWindow>(text("OnboardingWindowTitle", "Welcome to Corvale"),
                                                      ui::Size{kContentWidth, kContentHeight});
  window_->controllerRef = weak;
  // The live menu holds the controller weakly, through its host role.
  liveMenu_.setHost(std::shared_ptr<LiveMenuHost>(shared_from_this(), static_cast<LiveMenuHost*>(this)));

  content_ = std::make_shared<CorvaleOnboardingContentView>(ui::Rect{0, 0, kContentWidth, kContentHeight});
  const ui::Rect cardFrame{32, 44, kStageWidth, kStageHeight};
  content_->setCardFrame(cardFrame);
  card_ = std::make_shared<CorvaleOnboardingCardView>(cardFrame);
  stageHost_ = std::make_shared<CorvaleOnboardingStageView>(ui::Rect{0, 0, kStageWidth, kStageHeight});
  stageHost_->controllerRef = weak;
  stageLayer_ = ui::Layer::make();
  stageLayer_->setAnchorPoint({0, 0});
  stageLayer_->setFrame({0, 0, kStageWidth, kStageHeight});
  stageLayer_->setCornerRadius(24);
  stageLayer_->setMasksToBounds(true);
  stageHost_->setRootLayer(stageLayer_);
  card_->addSubview(stageHost_);
  content_->addSubview(card_);

  titleLabel_ = std::make_shared<CorvaleOnboardingTextLabel>();
  titleLabel_->setFont(ui::Font::system(26, ui::FontWeight::Semibold));
  titleLabel_->setTextColor(kInk);
  titleLabel_->setAlignment(ui::TextAlignment::Center);
  titleLabel_->setWraps(false);
  titleLabel_->setFrame({40, 526, 820, 34});

  bodyLabel_ = std::make_shared<CorvaleOnboardingTextLabel>();
  bodyLabel_->setFont(ui::Font::system(14.5));
  bodyLabel_->setTextColor(kCaptionGrey);
  bodyLabel_->setAlignment(ui::TextAlignment::Center);
  bodyLabel_->setFrame({80, 566, 740, 64});

  dots_ = std::make_shared<CorvaleOnboardingDotsView>(ui::Rect{350, 666, 200, 20});
  dots_->count = static_cast<unsigned>(kSlides.size());

  backButton_ = std::make_shared<ui::PushButton>(text("OnboardingBack", "Back"));
  backButton_->setAction([weak](ui::Button&) {
    if (auto c = weak.lock()) c->showPrevious();
  });
  continueButton_ = std::make_shared<ui::PushButton>(text("OnboardingContinue", "Continue"));
  continueButton_->setAction([weak](ui::Button&) {
    if (auto c = weak.lock()) c->continuePressed();
  });
  skipButton_ = std::make_shared<ui::LinkButton>(text("OnboardingSkip", "Skip"),
                                                 ui::Font::system(13, ui::FontWeight::Medium));
  skipButton_->setTextColor(kCaptionGrey);
  skipButton_->setAction([weak](ui::LinkButton&) {
    if (auto c = weak.lock()) c->skip();
  });

  for (const std::shared_ptr<ui::View>& v : std::initializer_list<std::shared_ptr<ui::View>>{
           titleLabel_, bodyLabel_, dots_, backButton_, continueButton_, skipButton_}) {
    content_->addSubview(v);
  }
  host_ = std::make_shared<ui::ScaledHost>(ui::Rect{0, 0, kContentWidth, kContentHeight}, content_);
  window_->setContentView(host_);
  window_->setOnClose([weak] {
    if (auto c = weak.lock()) c->windowShouldClose();
  });
  window_->setOnExposureChange([weak](bool exposed) {
    if (auto c = weak.lock()) c->windowDidChangeOcclusionState(exposed);
  });
  // The menu help follows the window's keyboard and place.
  window_->setOnKeyChange([weak](bool key) {
    auto c = weak.lock();
    if (!c) return;
    if (key) c->windowDidBecomeKey();
    else c->windowDidResignKey();
  });
  window_->setOnMove([weak] {
    auto c = weak.lock();
    if (!c) return;
    c->windowWillMove();
    c->windowDidMove();
  });
  window_->setOnScreenChange([weak] {
    if (auto c = weak.lock()) c->windowDidChangeScreen();
  });
  layoutButtons();
}

void CorvaleOnboardingController::layoutButtons() {
  if (!backButton_) return;
  backButton_->sizeToFit();
  continueButton_->sizeToFit();
  ButtonFits fits;
  fits.back = backButton_->frame().size();
  fits.next = continueButton_->frame().size();
  fits.skip = skipButton_->fittingSize();
  const ButtonFrames f = layoutButtonFrames(fits, CRActiveLanguageIsRightToLeft());
  backButton_->setFrame(f.back);
  continueButton_->setFrame(f.next);
  skipButton_->setFrame(f.skip);
}

void CorvaleOnboardingController::fitWindowToScreen() {
  if (!window_) return;
  std::optional<ui::Size> area;
  if (visibleAreaSource_) {
    area = visibleAreaSource_();
  } else if (auto screen = window_->screen()) {
    area = screen->visibleFrame.size();
  }
  const WindowScale s = windowScaleFor(area);
  if (host_->frame().size() == s.contentSize) return;
  window_->setContentSize(s.contentSize);
  host_->setFrame({0, 0, s.contentSize.width, s.contentSize.height});
  host_->updateScale();
}

void CorvaleOnboardingController::present() {
  if (ended_) return;
  presented_ = true;
  fitWindowToScreen();
  window_->center();
  window_->makeKeyAndOrderFront();
}

void CorvaleOnboardingController::bringForward() {
  if (ended_) return;
  window_->makeKeyAndOrderFront();
}

bool CorvaleOnboardingController::visible() const { return window_ && window_->isVisible(); }

void CorvaleOnboardingController::setExitHandler(std::function<void(int)> handler) {
  exitHandler_ = std::move(handler);
}

void CorvaleOnboardingController::setActions(std::weak_ptr<CorvaleOnboardingActions> actions) {
  actions_ = std::move(actions);
}

void CorvaleOnboardingController::closeForQuit() { endWithExit(kOnboardingExitQuitting); }

void CorvaleOnboardingController::keyboardLayoutDidChange() {
  if (ended_) return;
  if (currentKind() == SlideKind::SwitchPairs) showSlideAtIndex(slideIndex_, false);
}

void CorvaleOnboardingController::windowDidChangeScreen() {
  if (ended_) return;
  fitWindowToScreen();
  cancelMenuHelp();
  showTipsCard();
}

// --- Navigation ---

void CorvaleOnboardingController::continuePressed() {
  if (ended_) return;
  if (slideIndex_ == kLastSlide) endWithExit(kOnboardingExitDone);
  else showNext();
}

void CorvaleOnboardingController::showNext() {
  if (ended_ || slideIndex_ >= kLastSlide) return;
  showSlideAtIndex(slideIndex_ + 1, true);
}

void CorvaleOnboardingController::showPrevious() {
  if (ended_ || slideIndex_ == 0) return;
  showSlideAtIndex(slideIndex_ - 1, true);
}

void CorvaleOnboardingController::skip() { endWithExit(kOnboardingExitSkipped); }

bool CorvaleOnboardingController::windowShouldClose() {
  skip();
  return false;
}

void CorvaleOnboardingController::windowKeyDown(ui::Window::Key key, const ui::KeyEvent&) {
  if (ended_ || infoHasKeyboardFocus()) return;
  switch (key) {
    case ui::Window::Key::Right: showNext(); break;
    case ui::Window::Key::Left: showPrevious(); break;
    // Continue's key equivalent.
    case ui::Window::Key::Return: continuePressed(); break;
    default: break;
  }
}

// --- Slides ---

ui::Point CorvaleOnboardingController::sceneOffsetFor(SlideKind kind) const { return sceneOffsetForKind(kind); }

std::unique_ptr<Slide> CorvaleOnboardingController::makeSlide(SlideKind kind) {
  using Builder = LayerPtr (CorvaleOnboardingController::*)();
  auto picture = [this, kind](Builder build) {
    return std::make_unique<PictureSlide>(kind, [this, build](const SlideStage&) { return (this->*build)(); });
  };
  // The live slides reach the window weakly: their timers and the
  // application's answers may outlast it.
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  auto actions = [weak] {
    auto c = weak.lock();
    return c ? c->actions() : nullptr;
  };
  auto animationsChanged = [weak] {
    if (auto c = weak.lock(); c && c->stageHost_) c->stageHost_->animationsChanged();
  };
  switch (kind) {
    case SlideKind::Welcome:
      return std::make_unique<PictureSlide>(kind, [](const SlideStage& s) { return welcomePicture(s.motion); });
    case SlideKind::Enable:
      return std::make_unique<EnableSlide>(
          [this](const SlideStage&) { return enableScene(); }, actions,
          [weak]() -> const CorvaleOnboardingState* {
            auto c = weak.lock();
            return c ? c->state_.get() : nullptr;
          },
          [weak] {
            if (auto c = weak.lock()) c->refreshDisabledOverlay();
          });
    case SlideKind::DevicePair:
      return std::make_unique<DevicePairSlide>(actions);
    case SlideKind::TryKeys: return std::make_unique<TryKeysSlide>(actions, animationsChanged);
    case SlideKind::LevelBalance: return picture(&CorvaleOnboardingController::levelBalanceScene);
    case SlideKind::SwitchPairs: return std::make_unique<SwitchPairsSlide>();
    case SlideKind::CheckMix: return std::make_unique<CheckMixSlide>();
    case SlideKind::LaunchAtLogin: return picture(&CorvaleOnboardingController::launchAtLoginScene);
    case SlideKind::Finish:
      return std::make_unique<PictureSlide>(kind, [](const SlideStage& s) { return finishPicture(s.motion); });
  }
  return nullptr;
}

LayerPtr CorvaleOnboardingController::buildScene(SlideKind kind) {
  Slide* slide = slides_.current();
  if (!slide || slide->kind() != kind) return lightStage();
  SlideStage stage;
  stage.motion = motion_;
  stage.state = state_.get();
  stage.addTarget = [this](const ui::Rect& rect, TargetKind target, std::uint32_t argument) {
    addTarget(rect, target, argument);
  };
  stage.showMenu = [this](ui::Layer& scene, const std::vector<long>& submenus) {
    return showMenuOn(scene, submenus);
  };
  // Held while the scene is built.
  const auto actions = actions_.lock();
  stage.menus = actions.get();
  stage.targets = actions.get();
  return slide->buildScene(stage);
}

void CorvaleOnboardingController::leaveSlide() {
  Slide* slide = slides_.current();
  if (ended_ || !slide) return;
  const auto actions = actions_.lock();
  slide->leaving(state_.get(), actions.get());
}

void CorvaleOnboardingController::addTarget(const ui::Rect& rect, TargetKind kind, std::uint32_t argument) {
  stageTargets_.push_back(
      {{rect.x + sceneOffset_.x, rect.y + sceneOffset_.y, rect.width, rect.height}, kind, argument});
}

void CorvaleOnboardingController::stopLayerTree(ui::Layer* layer) {
  if (!layer) return;
  layer->removeAllAnimations();
  for (const auto& sub : layer->sublayers()) stopLayerTree(sub.get());
}

void CorvaleOnboardingController::showSlideAtIndex(unsigned index, bool animated) {
  sequence_.check("CorvaleOnboardingController::showSlideAtIndex");
  if (ended_ || index >= kSlides.size()) return;
  const unsigned old = slideIndex_;
  const bool moved = index != old || !scene_;
  if (index != old) leaveSlide();
  slides_.enter(index, kSlides[index]);

  const SlideKind kind = kSlides[index];
  slideIndex_ = index;
  keepInfoContent_ = kind == SlideKind::LaunchAtLogin && index == old;
  infoLendForce_ = index != old;

  double elapsed = 0;
  if (moved) {
    infoUserActed_ = false;
    infoRelendTried_ = false;
    pairDemoStopped_ = false;
  } else if (scene_) {
    const double now = scenePaused_ ? scenePausedAt_ : ui::currentMediaTime();
    elapsed = std::max(0.0, now - sceneBuiltAt_ - scenePausedTotal_ + sceneElapsedAtBuild_);
  }
  sceneElapsedAtBuild_ = elapsed;

  // Per-scene handles.
  stageTargets_.clear();
  stopSlideServices();
  menuPictures_.clear();
  infoLabelLayer_.reset();
  infoRing_.reset();
  infoPointer_.reset();
  infoLabelFits_ = true;
  scenePaused_ = false;
  scenePausedTotal_ = 0;
  sceneOffset_ = sceneOffsetFor(kind);

  LayerPtr oldScene = scene_;
  {
    ui::Transaction t;
    ui::Transaction::setDisableActions(true);
    LayerPtr scene = buildScene(kind);
    if (!scene) scene = lightStage();
    scene->setAnchorPoint({0, 0});
    scene->setFrame(stageLayer_->bounds());
    scene->setSublayerTransform(ui::LayerTransform::translation(sceneOffset_.x, sceneOffset_.y));
    scene->timeOffset = elapsed;
    stageLayer_->addSublayer(scene);
    scene_ = scene;
    sceneBuiltAt_ = ui::currentMediaTime();
  }

  stageHost_->invalidateCursorRects();
  startClock();

  if (Slide* slide = slides_.current()) slide->started(elapsed);
  if (tipsCardItem_) {
    startTipsCardAtElapsed(elapsed);
    startTipsCardEndAtElapsed(elapsed);
  }
  syncOverlayTiming();
  if (infoUserActed_) finishSceneNow();
  refreshDisabledOverlay();
  recheckMenuPointer();

  if (oldScene && oldScene != scene_) {
    stopLayerTree(oldScene.get());
    oldScene->removeFromSuperlayer();
  }
  if (animated) {
    scene_->addAnimation(ui::LayerAnimation::basic("opacity", 0.0, 1.0, motion_ == Motion::Reduced ? 0.15 : 0.28,
                                                   kStageEasing),
                         "slide.fade");
  }
  stageHost_->animationsChanged();
  stageHost_->setNeedsDisplay();

  titleLabel_->setRightToLeft(CRActiveLanguageIsRightToLeft());
  titleLabel_->setText(titleFor(kind));
  showBodyFor(kind);
  dots_->current = index;
  dots_->redraw();
  backButton_->setHidden(index == 0);
  continueButton_->setTitle(index == kLastSlide ? text("OnboardingDone", "Done")
                                                : text("OnboardingContinue", "Continue"));
  skipButton_->setHidden(index == kLastSlide);
  layoutButtons();
}

void CorvaleOnboardingController::stopSlideServices() {
  menuPictures_.stopClock();
  removePairPanel();
  liveMenu_.tearDown();
  cancelMenuHelp();
  tipsCardTimer_.reset();
  tipsCardEndTimer_.reset();
  tipsCardItem_.reset();
  tipsCardReached_ = false;
  tearDownInfoReturning(!keepInfoContent_);
  keepInfoContent_ = false;
  pairFaderCap_.reset();
}

void CorvaleOnboardingController::endWithExit(std::uint8_t code) {
  sequence_.check("CorvaleOnboardingController::endWithExit");
  if (ended_) return;
  if (code != kOnboardingExitQuitting) leaveSlide();
  ended_ = true;
  if (languageObserver_) {
    foundation::NotificationCenter::defaultCenter().removeObserver(languageObserver_);
    languageObserver_ = 0;
  }
  stopSlideServices();
  stopLayerTree(scene_.get());
  slides_.clear();
  if (window_) window_->orderOut();
  auto handler = std::move(exitHandler_);
  exitHandler_ = nullptr;
  if (handler) handler(code);
}

void CorvaleOnboardingController::languageDidChange() {
  if (ended_) return;
  window_->setTitle(text("OnboardingWindowTitle", "Welcome to Corvale"));
  backButton_->setTitle(text("OnboardingBack", "Back"));
  skipButton_->setTitle(text("OnboardingSkip", "Skip"));
  offOverlay_.drop();
  showSlideAtIndex(slideIndex_, false);
}

}  // namespace ostrel::onboarding
