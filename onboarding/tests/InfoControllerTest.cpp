// The tips card and the About content lent to the launch-at-login slide, in
// the controller on a manual clock, with the real About panel.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "common/Localization.h"
#include "onboarding/InfoGeometry.h"
#include "onboarding/LaunchAtLoginSlide.h"
#include "onboarding/OnboardingController.h"
#include "onboarding/tests/FakeMenuActions.h"
#include "onboarding/tests/OnboardingTestSupport.h"
#include "panels/AboutPanel.h"
#include "panels/tests/PanelsTestSupport.h"
#include "platform/desktop/Opener.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Testing.h"

namespace ostrel::onboarding {
namespace {

using namespace std::chrono_literals;

// One flag sets both the active status and the enabled volume, so a test switches them together.
std::shared_ptr<CorvaleOnboardingState> stateWith(bool volumeEnabled) {
  auto s = std::make_shared<CorvaleOnboardingState>();
  s->statusActive = volumeEnabled;
  s->submenusOpenLeft = true;
  s->volumeEnabled = volumeEnabled;
  return s;
}

class InfoControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::Application::shared();
    // The manual clock is installed before any controller exists, so that the slide's timers run
    // on it. The old clock is kept and put back at the very end of TearDown.
    previous_ = dispatch::setDefaultClock(clock);
    about = std::make_unique<panels::AboutPanel>(host, std::make_shared<desktop::FakeOpener>(),
                                                 panels::testing::testSettings());
    host.introduction = true;
    // Counts the call and notes the force flag, then lets the real panel decide. Tests read
    // lastForce to see how the slide asked.
    actions->lend = [this](const std::shared_ptr<ui::View>& to, bool force) {
      ++lends;
      lastForce = force;
      return about->lendAboutContentTo(to, force);
    };
    actions->giveBack = [this] { about->returnAboutContent(); };
    // Looks the checkbox up on each call, since a rebuild of the content may replace it. The
    // returned pointer has no owner, so a weak pointer made from it would be expired at once.
    actions->checkbox = [this]() -> std::shared_ptr<ui::View> {
      ui::Checkbox* box = about->lentAboutUpdateCheckBox();
      // Not owned: the panel keeps its controls.
      return box ? std::shared_ptr<ui::View>(std::shared_ptr<void>(), box) : nullptr;
    };
  }
  // The controller is closed and dropped while the panel still exists, because giving the content
  // back goes through the hooks into that panel. Only then do the panel and, last, the clock go.
  void TearDown() override {
    if (c) c->closeForQuit();
    c.reset();
    about.reset();
    ui::testing::processEvents();
    dispatch::setDefaultClock(previous_);
    CRSetLanguageChoice(std::nullopt);
  }
  // Moving the clock makes timers due; draining the events afterwards lets work queued for the
  // next turn finish before the test looks.
  void advance(std::chrono::milliseconds step) {
    clock->advance(step);
    ui::testing::processEvents(5ms);
  }
  // Slide 7 with the content borrowed as its scene does, settled.
  void makeSlide7(Motion motion = Motion::Full) {
    c = CorvaleOnboardingController::create(std::nullopt, motion);
    // Actions and menu state are set before the slide is shown, as the slide needs the lending
    // hook and an enabled volume to borrow the content.
    c->setActions(actions);
    c->noteMenuState(stateWith(true));
    c->showSlideAtIndex(7, false);
    // As the slide's scene does while it is built, before the block check.
    info()->buildInfoOn(*c->scene(), {700, 300});
    info()->refreshForBlock();
    ui::testing::processEvents(10ms);
  }

  // The lending of slide 7 while it shows; null on any other slide.
  LentAboutContent* info() const {
    // The cast also covers the other slides: it gives null there, as a missing controller does.
    // Tests use that to see that slide 7 is gone.
    auto* slide = c ? dynamic_cast<LaunchAtLoginSlide*>(c->slide()) : nullptr;
    return slide ? &slide->lending() : nullptr;
  }

  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(100000);
  std::shared_ptr<dispatch::Clock> previous_;
  panels::testing::LocalizedBundle bundle;
  panels::testing::FakeAboutHost host;
  std::unique_ptr<panels::AboutPanel> about;
  std::shared_ptr<testing::FakeMenuActions> actions = std::make_shared<testing::FakeMenuActions>();
  std::shared_ptr<CorvaleOnboardingController> c;
  int lends = 0;
  bool lastForce = false;
};

TEST_F(InfoControllerTest, TheContentIsLentScaledIntoTheBandWithCalloutRingAndPointer) {
  makeSlide7();
  ASSERT_TRUE(info()->lent());
  EXPECT_TRUE(lastForce);
  EXPECT_TRUE(about->contentLent());
  ASSERT_TRUE(info()->host());
  // The band runs from 40 to 448, so a host inside it can be at most 408 high.
  const ui::Rect frame = info()->host()->frame();
  EXPECT_GE(frame.y, 40);
  EXPECT_LE(frame.maxY(), 448);
  EXPECT_LE(frame.height, 408);
  const ui::Rect box = info()->infoCheckboxStageFrame();
  ASSERT_FALSE(isNullRect(box));
  EXPECT_GE(box.x, frame.x);
  EXPECT_LE(box.maxX(), frame.maxX());
  ASSERT_TRUE(info()->ring() && info()->callout() && info()->pointer());
  // The ring stands 5 outside the square on each side: a square of 14 gets a ring of 24.
  EXPECT_EQ(info()->ring()->frame(), grown(box, 5));
  EXPECT_EQ(info()->ring()->borderColor(), kAccentBlue);
  // In a left-to-right layout the title follows the box, so the callout belongs on the left.
  EXPECT_LE(info()->callout()->frame().maxX(), box.x);
  // Hidden until 6.9 s, then shown.
  EXPECT_TRUE(info()->host()->isHidden());
  advance(6800ms);
  EXPECT_TRUE(info()->host()->isHidden());
  // 6.8 s plus 0.2 s makes 7.0 s, just past the point where the content appears.
  advance(200ms);
  EXPECT_FALSE(info()->host()->isHidden());
}

TEST_F(InfoControllerTest, VolumeOffReturnsTheContentAndOnAgainRebuildsOnceWithoutForce) {
  makeSlide7();
  ASSERT_TRUE(about->contentLent());
  // Switching the volume off must return the content at once; no events are drained before the
  // checks.
  c->noteMenuState(stateWith(false));
  EXPECT_FALSE(about->contentLent());
  EXPECT_FALSE(info()->lent());
  EXPECT_FALSE(info()->host());
  // The About panel opened meanwhile keeps its content: not forced.
  about->showAboutAndSupport();
  // Kept to compare identities: a different layer shows that the slide was rebuilt, the same one
  // that it was left alone.
  const LayerPtr before = c->scene();
  c->noteMenuState(stateWith(true));
  ui::testing::processEvents(10ms);
  const LayerPtr rebuilt = c->scene();
  EXPECT_NE(rebuilt, before);
  // The rebuilt scene asks for the content again, this time without force. The panel is showing it
  // itself and refuses, so nothing is lent and there is no conflict over the views.
  info()->buildInfoOn(*c->scene(), {700, 300});
  EXPECT_FALSE(lastForce);
  EXPECT_FALSE(info()->lent());
  EXPECT_FALSE(about->contentLent());
  // Only once.
  c->noteMenuState(stateWith(true));
  ui::testing::processEvents(10ms);
  EXPECT_EQ(c->scene(), rebuilt);
}

TEST_F(InfoControllerTest, EveryExitAndLeavingTheSliceGiveTheContentBack) {
  for (const OnboardingExit code : {OnboardingExit::Done, OnboardingExit::Skipped, OnboardingExit::Quitting}) {
    makeSlide7();
    ASSERT_TRUE(about->contentLent());
    c->endWithExit(code);
    EXPECT_FALSE(about->contentLent()) << static_cast<int>(code);
    // Each exit needs a fresh controller, as an ended one cannot show that the next code returns
    // the content too.
    c.reset();
  }
  makeSlide7();
  // An in-place rebuild keeps it; leaving the slide gives it back.
  c->showSlideAtIndex(7, false);
  EXPECT_TRUE(about->contentLent());
  EXPECT_TRUE(info()->lent());
  // Slide 6 has no lending, so info() turns null and the content must already be back with the
  // panel.
  c->showSlideAtIndex(6, false);
  EXPECT_FALSE(about->contentLent());
  EXPECT_EQ(info(), nullptr);
  EXPECT_TRUE(c->stageHost()->subviews().empty()) << "the host and overlay went with the slide";
}

TEST_F(InfoControllerTest, ARebuildOfTheContentMovesTheRingOnTheNextTurn) {
  makeSlide7();
  // The language changed: the slide is rebuilt in place keeping the content...
  CRSetLanguageChoice("ar");
  ui::testing::processEvents(10ms);
  ASSERT_TRUE(about->contentLent());
  // Changing the language alone does not touch the lent content, so its checkbox is still on the
  // left-to-right side.
  ASSERT_FALSE(info()->checkboxMirrored());
  const ui::Rect before = info()->ring()->frame();
  ASSERT_EQ(before, grown(info()->infoCheckboxStageFrame(), 5));
  // ...which the application rebuilds in Arabic: the checkbox changes sides.
  about->rebuildAboutPanelContent();
  EXPECT_TRUE(about->contentLent());
  // The checkbox has moved as soon as the panel has rebuilt, but the ring follows one turn later.
  // The checks in between pin down that gap: the frame computed now already differs from the
  // ring's.
  ASSERT_TRUE(info()->checkboxMirrored());
  ASSERT_NE(grown(info()->infoCheckboxStageFrame(), 5), before);
  EXPECT_EQ(info()->ring()->frame(), before) << "not before the next turn";
  ui::testing::processEvents(10ms);
  EXPECT_NE(info()->ring()->frame(), before);
  EXPECT_EQ(info()->ring()->frame(), grown(info()->infoCheckboxStageFrame(), 5));
  // The scene lays it out again.
  info()->buildInfoOn(*c->scene(), {700, 300});
  // Once mirrored, the callout stands to the right of the box, since the title now lies on its
  // left.
  ASSERT_TRUE(info()->callout());
  EXPECT_GE(info()->callout()->frame().x, info()->infoCheckboxStageFrame().maxX());
}

TEST_F(InfoControllerTest, ARebuildNoticeOfAnotherObjectIsIgnored) {
  makeSlide7();
  const ui::Rect ring = info()->ring()->frame();
  // Whatever moves the lent content posts the content's own notice or
  // resizes its root, and either refits; only a ring put off by hand shows
  // whether a notice refitted it.
  {
    // The inner block ends the transaction before any notice is posted, so the ring is already at
    // its false place when the notice arrives.
    ui::Transaction t;
    ui::Transaction::setDisableActions(true);
    info()->ring()->setFrame({0, 0, 5, 5});
  }
  ui::View other;
  // The right name with the wrong sender. The ring staying at 5 by 5 shows that the sender is
  // compared too.
  foundation::NotificationCenter::defaultCenter().post("CorvaleAboutContentDidRebuild", {}, &other);
  ui::testing::processEvents(10ms);
  EXPECT_EQ(info()->ring()->frame(), (ui::Rect{0, 0, 5, 5}));
  // The counterpart: the real content's notice brings the ring back, which proves that the check
  // above did not pass merely because refitting was dead.
  about->rebuildAboutPanelContent();
  ui::testing::processEvents(10ms);
  EXPECT_EQ(info()->ring()->frame(), ring);
}

TEST_F(InfoControllerTest, AContentWithoutTheCheckboxIsShownWithoutCalloutRingOrPointer) {
  // Replaced before the slide is made, because callout, ring and pointer are built from the
  // checkbox in makeSlide7.
  actions->checkbox = [] { return std::shared_ptr<ui::View>(); };
  makeSlide7();
  EXPECT_TRUE(info()->lent());
  EXPECT_FALSE(info()->callout());
  EXPECT_FALSE(info()->ring());
  EXPECT_FALSE(info()->pointer());
  // The missing checkbox costs only the decorations; the content still appears on time.
  advance(7000ms);
  EXPECT_FALSE(info()->host()->isHidden());
}

TEST_F(InfoControllerTest, ARefusedLendingLeavesNoHost) {
  // The zero size is the refusal. The slide must then drop the host it had prepared rather than
  // keep an empty one.
  actions->lend = [](const std::shared_ptr<ui::View>&, bool) { return ui::Size{}; };
  makeSlide7();
  EXPECT_FALSE(info()->lent());
  EXPECT_FALSE(info()->host());
  EXPECT_FALSE(info()->ring());
}

TEST_F(InfoControllerTest, ReducedMotionShowsTheContentAtOnceWithoutFade) {
  makeSlide7(Motion::Reduced);
  ASSERT_TRUE(info()->host());
  // The clock has not moved since the slide was made, so the content is not waiting for its 6.9 s.
  EXPECT_FALSE(info()->host()->isHidden());
  EXPECT_EQ(info()->host()->alpha(), 1);
}

TEST_F(InfoControllerTest, AClickInTheContentEndsTheScript) {
  makeSlide7();
  c->present();
  advance(7000ms);
  ASSERT_FALSE(info()->host()->isHidden());
  const ui::Rect frame = info()->host()->frame();
  const ui::Rect card = c->card()->frame();
  WindowEvent click;
  click.kind = WindowEvent::Kind::MouseDown;
  // Window coordinates: the card's origin is added to the host's frame, and half its size leads to
  // the middle of the content.
  click.location = {card.x + frame.x + frame.width / 2, card.y + frame.y + frame.height / 2};
  c->noteWindowEvent(click);
  EXPECT_TRUE(info()->userActed());
  // Infinity puts the script past every step, so whatever the slide would reveal later counts as
  // shown. The content stays fully visible, while the pointer disappears and the ring stops
  // moving.
  EXPECT_EQ(c->sceneSeconds(), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(info()->pointer()->animationKeys().empty());
  EXPECT_TRUE(info()->ring()->animationKeys().empty());
  EXPECT_EQ(info()->pointer()->opacity(), 0);
  EXPECT_EQ(info()->host()->alpha(), 1);
  EXPECT_FALSE(info()->host()->isHidden());
}

// How dark a picture is on average: 0 white, 1 black.
double darkness(const ui::Image& img) {
  double sum = 0;
  int n = 0;
  for (int y = 0; y < img.pixelHeight(); ++y)
    for (int x = 0; x < img.pixelWidth(); ++x, ++n) {
      const ui::Color c = img.pixel(x, y);
      // A pixel counts by the mean of its three channels: white gives 0, pure blue 1 - 1 / 3 =
      // 0.67.
      sum += 1 - (c.red + c.green + c.blue) / 3;
    }
  // A picture without pixels gives 0 instead of dividing by zero.
  return n ? sum / n : 0;
}

// A click given to the window, as the windowing system gives it, ticks the
// lent update check box whenever in the script it comes (fading in, under the
// circling pointer, at rest), and the screen shows the change at once.
TEST_F(InfoControllerTest, AClickThroughTheWindowTicksTheLentUpdateCheckBox) {
  for (const auto at : {7000ms, 8500ms, 9600ms}) {
    SCOPED_TRACE(at.count());
    makeSlide7();
    c->present();
    advance(at);
    ui::testing::processEvents(20ms);
    ui::Checkbox* box = about->lentAboutUpdateCheckBox();
    ASSERT_TRUE(box);
    const bool before = box->isChecked();
    const ui::Rect square = info()->infoCheckboxStageFrame();
    ASSERT_FALSE(isNullRect(square));
    // Shrunk by 2 on each side, so the comparison looks at the inside of the square and leaves out
    // its outer edge: 14 becomes 10.
    const ui::Rect inside = grown(square, -2);
    // Taken before the click as the reference. The first click must move the darkness by more than
    // 0.05, the second must bring it back to within 0.02.
    const double shown = darkness(ui::testing::shownOnScreen(*c->stageHost(), inside));
    const ui::Point middle{square.x + square.width / 2, square.y + square.height / 2};
    ASSERT_TRUE(ui::testing::clickThroughWindow(*c->stageHost(), middle));
    EXPECT_TRUE(info()->userActed());
    EXPECT_NE(box->isChecked(), before);
    // The click has to reach the application's setting, not just the look of the control.
    EXPECT_EQ(host.automaticUpdateCheckEnabled(), !before);
    ui::testing::processEvents(20ms);
    EXPECT_GT(std::abs(darkness(ui::testing::shownOnScreen(*c->stageHost(), inside)) - shown), 0.05)
        << "the screen shows the change";
    // The second click also restores the setting, so the next time in the loop starts from the
    // same state.
    ASSERT_TRUE(ui::testing::clickThroughWindow(*c->stageHost(), middle));
    EXPECT_EQ(box->isChecked(), before);
    ui::testing::processEvents(20ms);
    EXPECT_NEAR(darkness(ui::testing::shownOnScreen(*c->stageHost(), inside)), shown, 0.02) << "and the change back";
    // TearDown runs only after the last pass, so each earlier controller is closed here before the
    // next is made.
    c->closeForQuit();
    c.reset();
    ui::testing::processEvents();
  }
}

TEST_F(InfoControllerTest, ClicksOutsideTheContentDoNotCount) {
  makeSlide7();
  // At 7.0 s the content is visible, so the click is ignored for its place and not because it came
  // too early.
  advance(7000ms);
  WindowEvent click;
  click.kind = WindowEvent::Kind::MouseDown;
  click.location = {40, 60};
  c->noteWindowEvent(click);
  WindowEvent key;
  key.kind = WindowEvent::Kind::KeyDown;
  // No control inside the content has the focus here, so a key does not count as acting on it
  // either.
  c->noteWindowEvent(key);
  EXPECT_FALSE(info()->userActed());
}

TEST_F(InfoControllerTest, WithTheFocusInsideEscAndArrowsStayWithTheContentAndTabWalksIt) {
  makeSlide7();
  c->present();
  advance(7000ms);
  ui::testing::processEvents(20ms);
  // The focus can only be taken in a presented window with the content showing, hence the steps
  // before this.
  about->languagePopUp()->takeFocus();
  ui::testing::processEvents(20ms);
  ASSERT_TRUE(c->infoHasKeyboardFocus());
  // Escape would otherwise leave the onboarding and the arrow would change the slide. Both must
  // have no such effect while the focus is in the content.
  c->window()->cancelOperation();
  EXPECT_FALSE(c->ended());
  c->windowKeyDown(ui::Window::Key::Right, {});
  EXPECT_EQ(c->slideIndex(), 7u);
  EXPECT_TRUE(ui::testing::pressKey({}, ui::testing::NamedKey::Tab));
  ui::testing::processEvents(20ms);
  // Both checks are needed: Tab has left the pop-up, yet the focus is still somewhere in the
  // content.
  EXPECT_FALSE(about->languagePopUp()->hasFocus());
  EXPECT_TRUE(c->infoHasKeyboardFocus());
  // A key typed with the focus inside counts as acting on the content.
  WindowEvent key;
  key.kind = WindowEvent::Kind::KeyDown;
  c->noteWindowEvent(key);
  EXPECT_TRUE(info()->userActed());
}

TEST_F(InfoControllerTest, PictureOfTheLentContentOnTheSlide) {
  for (const std::string code : {"en", "ar"}) {
    CRSetLanguageChoice(code);
    makeSlide7();
    c->present();
    advance(9600ms);
    ui::testing::processEvents(20ms);
    const ui::Image img = c->card()->render(2);
    std::filesystem::create_directories(STAGE_PICTURES);
    EXPECT_TRUE(img.writePNG(std::string(STAGE_PICTURES) + "/info-slide-" + code + ".png"));
    // The ring's stage frame is used directly as a position in the card's picture, doubled for the
    // two pixels per point.
    const ui::Rect ring = info()->ring()->frame();
    const ui::Color border = img.pixel(static_cast<int>(2 * (ring.x + ring.width / 2)), static_cast<int>(2 * ring.y + 1));
    EXPECT_NEAR(border.blue, kAccentBlue.blue, 0.1);
    EXPECT_LT(border.red, 0.3);
    c->closeForQuit();
    c.reset();
  }
}

TEST_F(InfoControllerTest, TipsCardShowsFromThreeSixToFiveFourAndPausingMovesIt) {
  c = CorvaleOnboardingController::create(std::nullopt, Motion::Full);
  c->setActions(actions);
  c->noteMenuState(stateWith(true));
  c->showSlideAtIndex(7, false);
  c->present();
  ui::testing::processEvents(20ms);
  // The live menu and the card depend on a key window, which not every test machine grants, so the
  // test is skipped there.
  if (!c->window()->isKeyWindow()) GTEST_SKIP() << "the window cannot become key here";
  // The slide's script armed the card on its tooltips row.
  ASSERT_TRUE(info());
  ASSERT_EQ(info()->tipsCardItem(), actions->tooltips);
  const ui::Rect row = info()->tipsRowStageFrame();
  ASSERT_FALSE(isNullRect(row));
  EXPECT_TRUE(info()->tipsCardTimed());
  // Paused at 2.0 s for 3 s: both timers drop, resuming restarts them.
  advance(2000ms);
  // Resting the pointer on a row makes the menu live and pauses the script, so the 3 s that follow
  // do not bring the card closer.
  c->menuPointerMovedTo({row.x + 20, row.y + row.height / 2});
  ASSERT_TRUE(c->liveMenu().live());
  EXPECT_FALSE(info()->tipsCardTimed());
  advance(3000ms);
  c->menuPointerMovedTo({20, 440});
  // Leaving the row does not end the live menu at once; the wait lets it end, and the timers are
  // then set for the time still left.
  advance(200ms);
  ASSERT_FALSE(c->liveMenu().live());
  EXPECT_TRUE(info()->tipsCardTimed());
  actions->helpRequests.clear();
  advance(1400ms);  // 3.4 s shown
  EXPECT_TRUE(actions->helpRequests.empty());
  // Crosses 3.6 s of shown time, so exactly one request for the tooltips row is due.
  advance(200ms);
  ASSERT_EQ(actions->helpRequests.size(), 1u);
  EXPECT_EQ(actions->helpRequests[0], actions->tooltips);
  ui::Rect item, stack, sub;
  // The frames are computed when asked for. The third stays empty, as the tooltips row has no
  // submenu.
  ASSERT_TRUE(actions->lastFrames(item, stack, sub));
  EXPECT_GT(item.width, 0);
  EXPECT_EQ(sub, ui::Rect{});
  // Leaving the stage keeps it.
  const int hides = actions->hides;
  c->menuPointerLeftStage();
  EXPECT_EQ(actions->hides, hides);
  advance(1900ms);  // 5.5 s shown
  EXPECT_FALSE(info()->tipsCardItem());
  EXPECT_FALSE(info()->tipsCardTimed());
  EXPECT_EQ(actions->hides, hides + 1);
}

}  // namespace
}  // namespace ostrel::onboarding
