/*
 * Runs the introduction window: it shows one slide at a time, moves between them and reports how
 * the user left. Buttons, arrow keys, layout and language changes lead to showSlideAtIndex, which
 * swaps the slide, builds its scene and refreshes texts and buttons. Done, skipping, closing and
 * quitting all lead to endWithExit, which sets ended_ and calls the exit handler once; navigation
 * does nothing afterwards. Timers and notifications hold the controller weakly.
 */
#include "onboarding/OnboardingController.h"

#include <cmath>

#include "common/Localization.h"
#include "onboarding/DevicePairSlide.h"
#include "onboarding/LaunchAtLoginSlide.h"
#include "onboarding/LevelBalanceSlide.h"
#include "onboarding/internal/Arithmetic.h"
#include "onboarding/ScriptedSlides.h"
#include "onboarding/TryKeysSlide.h"
#include "onboarding/internal/SlidePictures.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Window.h"

namespace ostrel::onboarding {

namespace {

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
  // These steps need weak pointers to the controller, which exist only once a shared_ptr owns it,
  // so they cannot move into the constructor. The window comes first, since a slide is placed on
  // its stage.
  c->buildWindow();
  c->showSlideAtIndex(0, false);
  c->observeLanguage();
  return c;
}

// The slide factory may hold a bare this, being part of the controller, but makeSlide takes a weak
// pointer, so it must not run before create has its shared_ptr.
CorvaleOnboardingController::CorvaleOnboardingController(const std::optional<std::string>& interfaceName,
                                                         Motion motion)
    : motion_(motion), slides_([this](SlideKind kind) { return makeSlide(kind); }), offOverlay_(motion) {
  interfaceName_ = interfaceName && !interfaceName->empty()
                       ? *interfaceName
                       : text("OnboardingExampleInterface", "Your audio interface");
}

CorvaleOnboardingController::~CorvaleOnboardingController() {
  // endWithExit sets the handle to 0, so an observer already removed there is not removed twice.
  if (languageObserver_) foundation::NotificationCenter::defaultCenter().removeObserver(languageObserver_);
  views_.reset();
}

void CorvaleOnboardingController::observeLanguage() {
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  languageObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
      std::string(common::kLanguageDidChangeNotification), [weak](const foundation::Notification&) {
        // Queued, so the rebuild happens on the main queue whichever thread posts the
        // notification, and not at all if the controller is gone by then.
        dispatch::Queue::main()->async([weak] {
          if (auto c = weak.lock()) c->languageDidChange();
        });
      });
}

Timer CorvaleOnboardingController::makeTimer(dispatch::RunLoopMode mode, double seconds, double interval,
                                             void (CorvaleOnboardingController::*member)()) {
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  // Rounds to whole milliseconds and lifts negative times to 0: 0.0166 s becomes 17 ms, -1 s
  // becomes 0.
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
  // The live menu holds the controller weakly, through the roles it plays.
  const auto self = shared_from_this();
  // These pointers share the controller's own count while pointing at one of its bases, so weak
  // copies expire with the controller. Separate shared_ptrs made from this would each try to
  // delete it.
  liveMenu_.setRoles({std::shared_ptr<LiveMenuContent>(self, static_cast<LiveMenuContent*>(this)),
                      std::shared_ptr<LiveMenuPlace>(self, static_cast<LiveMenuPlace*>(this)),
                      std::shared_ptr<LiveMenuListener>(self, static_cast<LiveMenuListener*>(this))});
  views_ = std::make_unique<WindowViews>(weakSelf());
}

void CorvaleOnboardingController::layoutButtons() {
  if (views_) views_->layoutButtons();
}

void CorvaleOnboardingController::fitWindowToScreen() {
  if (!views_) return;
  std::optional<ui::Size> area;
  if (visibleAreaSource_) {
    area = visibleAreaSource_();
  } else if (auto screen = views_->window()->screen()) {
    area = screen->visibleFrame.size();
  }
  views_->fitTo(area);
}

void CorvaleOnboardingController::present() {
  if (ended_) return;
  presented_ = true;
  // Fitted before it is centred, as the centre depends on the final size.
  fitWindowToScreen();
  window()->center();
  window()->makeKeyAndOrderFront();
}

void CorvaleOnboardingController::bringForward() {
  if (ended_) return;
  window()->makeKeyAndOrderFront();
}

bool CorvaleOnboardingController::visible() const { return window() && window()->isVisible(); }

void CorvaleOnboardingController::setExitHandler(std::function<void(int)> handler) {
  exitHandler_ = std::move(handler);
}

void CorvaleOnboardingController::setActions(std::weak_ptr<CorvaleOnboardingActions> actions) {
  actions_ = std::move(actions);
}

void CorvaleOnboardingController::closeForQuit() { endWithExit(OnboardingExit::Quitting); }

void CorvaleOnboardingController::keyboardLayoutDidChange() {
  if (ended_) return;
  // Only this slide is rebuilt for a new layout; with the same index its scene goes on from the
  // time it had reached.
  if (currentKind() == SlideKind::SwitchPairs) showSlideAtIndex(slideIndex_, false);
}

void CorvaleOnboardingController::windowDidChangeScreen() {
  if (ended_) return;
  fitWindowToScreen();
  // Help is placed in screen points, which no longer fit after the move.
  cancelMenuHelp();
  showTipsCard();
}

// --- Navigation ---

void CorvaleOnboardingController::continuePressed() {
  if (ended_) return;
  if (slideIndex_ == kLastSlide) endWithExit(OnboardingExit::Done);
  else showNext();
}

void CorvaleOnboardingController::showNext() {
  // On the last slide the Right key does nothing, while continuePressed ends the introduction with
  // Done.
  if (ended_ || slideIndex_ >= kLastSlide) return;
  showSlideAtIndex(slideIndex_ + 1, true);
}

void CorvaleOnboardingController::showPrevious() {
  if (ended_ || slideIndex_ == 0) return;
  showSlideAtIndex(slideIndex_ - 1, true);
}

void CorvaleOnboardingController::skip() { endWithExit(OnboardingExit::Skipped); }

bool CorvaleOnboardingController::windowShouldClose() {
  skip();
  // Refused, because endWithExit has already ordered the window out itself.
  return false;
}

void CorvaleOnboardingController::windowKeyDown(ui::Window::Key key, const ui::KeyEvent&) {
  // While the lent About content has the focus, the keys belong to it.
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
  // The live slides reach the window weakly: their timers and the
  // application's answers may outlast it.
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  // Gives null once the controller is gone, so a slide has to test the answer at each use.
  auto actions = [weak] {
    auto c = weak.lock();
    return c ? c->actions() : nullptr;
  };
  auto animationsChanged = [weak] {
    if (auto c = weak.lock(); c && c->stageHost()) c->stageHost()->animationsChanged();
  };
  switch (kind) {
    case SlideKind::Welcome:
      return std::make_unique<PictureSlide>(kind, [](const SlideStage& s) { return welcomeScene(s.motion); });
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
    case SlideKind::LevelBalance: return std::make_unique<LevelBalanceSlide>(pairPanelWindow(), motion_);
    case SlideKind::SwitchPairs: return std::make_unique<SwitchPairsSlide>();
    case SlideKind::CheckMix: return std::make_unique<CheckMixSlide>();
    case SlideKind::LaunchAtLogin: return std::make_unique<LaunchAtLoginSlide>(launchWindow(), motion_);
    case SlideKind::Finish:
      return std::make_unique<PictureSlide>(kind, [](const SlideStage& s) { return finishScene(s.motion); });
  }
  return nullptr;
}

LayerPtr CorvaleOnboardingController::buildScene(SlideKind kind) {
  Slide* slide = slides_.current();
  if (!slide || slide->kind() != kind) return lightStage();
  SlideStage stage;
  stage.motion = motion_;
  // state, menus and targets are borrowed for this call, so a slide must not keep them; the last
  // two are null when the application's actions are gone.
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
  // Has to run while the old slide is still current and ended_ is still false, or the mix is not
  // put back.
  if (ended_ || !slide) return;
  const auto actions = actions_.lock();
  slide->restoreMixIfLeaving(state_.get(), actions.get());
}

void CorvaleOnboardingController::addTarget(const ui::Rect& rect, TargetKind kind, std::uint32_t argument) {
  // Moved by the same offset as the scene's sublayers, so clicks match the picture: with an offset
  // of 10, x 225 is stored as 235.
  stageTargets_.push_back(
      {{rect.x + sceneOffset_.x, rect.y + sceneOffset_.y, rect.width, rect.height}, kind, argument});
}

void CorvaleOnboardingController::stopLayerTree(ui::Layer* layer) {
  if (!layer) return;
  layer->removeAllAnimations();
  for (const auto& sub : layer->sublayers()) stopLayerTree(sub.get());
}

// Also rebuilds the current slide when index is unchanged: nothing is left, and the scene time
// goes on. The order matters: the old slide is left before enter replaces it, the offset is set
// before the scene is built, and the old scene goes after the new one is in place, so the stage is
// not empty in between.
void CorvaleOnboardingController::showSlideAtIndex(unsigned index, bool animated) {
  sequence_.check("CorvaleOnboardingController::showSlideAtIndex");
  if (ended_ || index >= kSlides.size()) return;
  const unsigned old = slideIndex_;
  const bool moved = index != old || !scene_;
  if (index != old) leaveSlide();
  slides_.enter(index, kSlides[index]);

  const SlideKind kind = kSlides[index];
  slideIndex_ = index;

  double elapsed = 0;
  // A slide rebuilt 4 s after it began starts its new scene at 4 s, through timeOffset; a real
  // change, or the first scene, starts at 0.
  if (!moved) elapsed = std::max(0.0, sceneTime_.elapsed(ui::currentMediaTime()));
  sceneTime_.begin(elapsed);

  // Per-scene handles.
  stageTargets_.clear();
  stopSlideServices();
  menuPictures_.clear();
  sceneOffset_ = sceneOffsetFor(kind);

  LayerPtr oldScene = scene_;
  {
    ui::Transaction t;
    // Without this, placing the new layers could itself animate.
    ui::Transaction::setDisableActions(true);
    LayerPtr scene = buildScene(kind);
    if (!scene) scene = lightStage();
    scene->setAnchorPoint({0, 0});
    scene->setFrame(views_->stageLayer().bounds());
    scene->setSublayerTransform(ui::LayerTransform::translation(sceneOffset_.x, sceneOffset_.y));
    scene->timeOffset = elapsed;
    views_->stageLayer().addSublayer(scene);
    scene_ = scene;
    sceneTime_.builtAt(ui::currentMediaTime());
  }

  stageHost()->invalidateCursorRects();
  startClock();

  if (Slide* slide = slides_.current()) slide->started(elapsed);
  if (LentAboutContent* l = lending()) l->sceneShown(elapsed);
  refreshDisabledOverlay();
  recheckMenuPointer();

  if (oldScene && oldScene != scene_) {
    stopLayerTree(oldScene.get());
    oldScene->removeFromSuperlayer();
  }
  if (animated) {
    // Only steps between slides fade; the first scene and rebuilds pass false and appear at once.
    scene_->addAnimation(ui::LayerAnimation::basic("opacity", 0.0, 1.0, motion_ == Motion::Reduced ? 0.15 : 0.28,
                                                   kStageEasing),
                         "slide.fade");
  }
  stageHost()->animationsChanged();
  stageHost()->setNeedsDisplay();

  titleLabel()->setRightToLeft(CRActiveLanguageIsRightToLeft());
  titleLabel()->setText(titleFor(kind));
  showBodyFor(kind);
  dots()->setCurrent(index);
  dots()->redraw();
  backButton()->setHidden(index == 0);
  continueButton()->setTitle(index == kLastSlide ? text("OnboardingDone", "Done")
                                                : text("OnboardingContinue", "Continue"));
  skipButton()->setHidden(index == kLastSlide);
  // Last, because the titles and hidden buttons changed above affect the layout.
  layoutButtons();
}

void CorvaleOnboardingController::stopSlideServices() {
  menuPictures_.stopClock();
  liveMenu_.tearDownMenuLive();
  cancelMenuHelp();
}

void CorvaleOnboardingController::endWithExit(OnboardingExit code) {
  sequence_.check("CorvaleOnboardingController::endWithExit");
  if (ended_) return;
  // Done before ended_ is set, since leaveSlide does nothing afterwards. Quitting skips this step.
  if (code != OnboardingExit::Quitting) leaveSlide();
  ended_ = true;
  if (languageObserver_) {
    foundation::NotificationCenter::defaultCenter().removeObserver(languageObserver_);
    languageObserver_ = 0;
  }
  stopSlideServices();
  stopLayerTree(scene_.get());
  slides_.clear();
  if (window()) window()->orderOut();
  // Moved out so it can run only once, and called last, as it may drop the controller; nothing
  // after the call touches a member.
  auto handler = std::move(exitHandler_);
  exitHandler_ = nullptr;
  if (handler) handler(static_cast<int>(code));
}

void CorvaleOnboardingController::languageDidChange() {
  if (ended_) return;
  views_->retitle();
  // The cover keeps the texts it was made with, so it is dropped here, and refreshDisabledOverlay
  // runs again during the rebuild below.
  offOverlay_.drop();
  showSlideAtIndex(slideIndex_, false);
}

}  // namespace ostrel::onboarding
