/*
 * Builds the introduction window's view tree, connects its events to the controller and takes it
 * down again. The stage sits in the card, the card in the content view, and the content in a
 * scaled host that fills the window. Frames are therefore written once in the 900 by 720 content
 * space, and fitTo resizes only the window and the host. Button frames depend on their titles, so
 * layoutButtons has to follow a change of title.
 */
#include "onboarding/WindowViews.h"

#include "common/Localization.h"
#include "onboarding/OnboardingController.h"
#include "onboarding/internal/Arithmetic.h"
#include "platform/dispatch/Queue.h"

namespace ostrel::onboarding {

namespace {

constexpr ui::Color kCaptionGrey = rgb255(110, 110, 115);

std::string text(const char* key, const char* english) { return stdString(CRLKey(key, english)); }

}  // namespace

WindowViews::WindowViews(const std::weak_ptr<CorvaleOnboardingController>& controller) {
  // Handlers kept by the window and buttons capture this weak reference; a strong one would keep
  // the controller alive for as long as they exist. Each locks it first and does nothing once the
  // controller is gone.
  const std::weak_ptr<CorvaleOnboardingController> weak = controller;
  window_ = std::make_unique<CorvaleOnboardingWindow>(text("OnboardingWindowTitle", "Welcome to Corvale"),
                                                      ui::Size{kContentWidth, kContentHeight});
  window_->setControllerRef(weak);

  content_ = std::make_shared<CorvaleOnboardingContentView>(ui::Rect{0, 0, kContentWidth, kContentHeight});
  const ui::Rect cardFrame{32, 44, kStageWidth, kStageHeight};
  // The content view and the card get the same rectangle, so they agree on where the card lies.
  content_->setCardFrame(cardFrame);
  card_ = std::make_shared<CorvaleOnboardingCardView>(cardFrame);
  stageHost_ = std::make_shared<CorvaleOnboardingStageView>(ui::Rect{0, 0, kStageWidth, kStageHeight});
  stageHost_->setControllerRef(weak);
  stageLayer_ = ui::Layer::make();
  // With the anchor at the corner, the layer's position names that corner instead of its centre.
  stageLayer_->setAnchorPoint({0, 0});
  stageLayer_->setFrame({0, 0, kStageWidth, kStageHeight});
  stageLayer_->setCornerRadius(24);
  // Clips the scene's layers to the rounded corners.
  stageLayer_->setMasksToBounds(true);
  stageHost_->setRootLayer(stageLayer_);
  card_->addSubview(stageHost_);
  content_->addSubview(card_);

  title_ = std::make_shared<CorvaleOnboardingTextLabel>();
  title_->setFont(ui::Font::system(26, ui::FontWeight::Semibold));
  title_->setTextColor(kInk);
  title_->setAlignment(ui::TextAlignment::Center);
  title_->setWraps(false);
  // The title, body and dots all centre on x 450, half the content width: 40 + 820 / 2, 80 + 740 /
  // 2 and 350 + 200 / 2.
  title_->setFrame({40, 526, 820, 34});

  body_ = std::make_shared<CorvaleOnboardingTextLabel>();
  body_->setFont(ui::Font::system(14.5));
  body_->setTextColor(kCaptionGrey);
  body_->setAlignment(ui::TextAlignment::Center);
  body_->setFrame({80, 566, 740, 64});

  dots_ = std::make_shared<CorvaleOnboardingDotsView>(ui::Rect{350, 666, 200, 20});
  dots_->setCount(static_cast<unsigned>(kSlides.size()));

  back_ = std::make_shared<ui::PushButton>(text("OnboardingBack", "Back"));
  back_->setAction([weak](ui::Button&) {
    // The locked pointer also keeps the controller alive until the call returns, even if the
    // action drops its other owners.
    if (auto c = weak.lock()) c->showPrevious();
  });
  next_ = std::make_shared<ui::PushButton>(text("OnboardingContinue", "Continue"));
  next_->setAction([weak](ui::Button&) {
    if (auto c = weak.lock()) c->continuePressed();
  });
  skip_ = std::make_shared<ui::LinkButton>(text("OnboardingSkip", "Skip"), ui::Font::system(13, ui::FontWeight::Medium));
  skip_->setTextColor(kCaptionGrey);
  skip_->setAction([weak](ui::LinkButton&) {
    if (auto c = weak.lock()) c->skip();
  });

  for (const std::shared_ptr<ui::View>& v :
       std::initializer_list<std::shared_ptr<ui::View>>{title_, body_, dots_, back_, next_, skip_}) {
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
    // The window has one move event, so both halves of the controller's move handling run from it,
    // in this order.
    c->windowWillMove();
    c->windowDidMove();
  });
  window_->setOnScreenChange([weak] {
    if (auto c = weak.lock()) c->windowDidChangeScreen();
  });
  // Comes last because the buttons have no frames until their titles are measured.
  layoutButtons();
}

WindowViews::~WindowViews() {
  if (!window_) return;
  // These handlers come off before orderOut, so that hiding the window does not call the
  // controller through them.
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
  // The closure's body is empty because its captures do the work: they hold the window and host
  // until the queue discards it. If the queue does not take it, the window is released here and
  // the host at the end of the scope.
  if (!dispatch::Queue::main()->async([window, host] {})) window.reset();
}

void WindowViews::layoutButtons() {
  back_->sizeToFit();
  next_->sizeToFit();
  ButtonFits fits;
  // Read after sizeToFit, which gives the two push buttons their new sizes; the skip link is
  // measured without being resized.
  fits.back = back_->frame().size();
  fits.next = next_->frame().size();
  fits.skip = skip_->fittingSize();
  const ButtonFrames f = layoutButtonFrames(fits, CRActiveLanguageIsRightToLeft());
  back_->setFrame(f.back);
  next_->setFrame(f.next);
  skip_->setFrame(f.skip);
}

bool WindowViews::fitTo(const std::optional<ui::Size>& area) {
  const WindowScale s = windowScaleFor(area);
  // The host's present size stands for the last scale applied, so an unchanged result leaves the
  // window alone.
  if (host_->frame().size() == s.contentSize) return false;
  window_->setContentSize(s.contentSize);
  host_->setFrame({0, 0, s.contentSize.width, s.contentSize.height});
  // Runs after the host has its new frame; the content view's own frame is not changed here.
  host_->updateScale();
  return true;
}

void WindowViews::retitle() {
  // Changes titles only: the next button and all button frames stay as they are until set
  // elsewhere or laid out again by layoutButtons.
  window_->setTitle(text("OnboardingWindowTitle", "Welcome to Corvale"));
  back_->setTitle(text("OnboardingBack", "Back"));
  skip_->setTitle(text("OnboardingSkip", "Skip"));
}

}  // namespace ostrel::onboarding
