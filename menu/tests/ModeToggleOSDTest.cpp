/*
 * Drives the toast display through a whole presentation on a manual clock and checks what can be
 * seen of it: alpha, title, mark, panel frame and notice callbacks. A test calls one of the show
 * methods, moves time with advanceTo and reads the state back from the display. Later calls
 * replace the running display, so several tests depend on the order of their calls. Separate tests
 * cover the pure helpers for titles, hairline widths and the logo image, and many cases also save
 * pictures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "menu/ModeToggleOSD.h"
#include "menu/tests/MenuTestSupport.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Testing.h"

namespace ostrel::menu {
namespace {

// A display on a manual clock; time moves a millisecond at a time so every
// timer and frame runs at its own moment.
class ModeToggleOSDTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::Application::shared(); }
  // Withholding animation ends is a switch outside the fixture, so it is turned off here or it
  // would carry over into the next test. The display goes next, while its clock and the string
  // tables still exist.
  void TearDown() override {
    ui::testing::withholdAnimationEnds(false);
    osd_.reset();
  }

  // The argument is a moment counted from the start of the test, not a duration, and a moment
  // already passed does nothing. The run loop is drained after every step, so a timer armed by one
  // callback can still fire at its own millisecond later in the same call.
  void advanceTo(std::int64_t ms) {
    while (now_ < ms) {
      clock_->advance(std::chrono::milliseconds(1));
      ++now_;
      dispatch::RunLoop::main().drain(dispatch::RunLoopMode::Common);
    }
  }

  testing::LocalizedBundle bundle_;
  std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>(500000);
  // Counts from zero whatever the clock's start value is, and stays right only while advanceTo is
  // the one place that moves the clock.
  std::int64_t now_ = 0;
  // Must stay below clock_, because members are initialized in order and this initializer reads
  // it.
  std::unique_ptr<CorvaleModeToggleOSD> osd_ = std::make_unique<CorvaleModeToggleOSD>(clock_);
};

TEST_F(ModeToggleOSDTest, FadesInHoldsAndHidesAfterItsFadeOut) {
  EXPECT_FALSE(osd_->isPresenting());
  osd_->showMonoEnabled(true);
  EXPECT_TRUE(osd_->isPresenting());
  // Presenting is already true while alpha is still 0, so alpha alone can't tell whether a display
  // is up.
  EXPECT_EQ(osd_->alpha(), 0);
  EXPECT_EQ(osd_->title(), "Mono on");
  EXPECT_EQ(osd_->markAccessibilityDescription(), "Corvale Mono on");
  EXPECT_EQ(osd_->markStyle().kind, 1);
  advanceTo(100);
  EXPECT_GT(osd_->alpha(), 0.5) << "the fade-in curve rises early";
  EXPECT_LT(osd_->alpha(), 1);
  advanceTo(menu::kFadeInMs);
  EXPECT_EQ(osd_->alpha(), 1);
  advanceTo(menu::kHoldMs - 1);
  EXPECT_EQ(osd_->alpha(), 1);
  advanceTo(menu::kHoldMs + 20);
  EXPECT_LT(osd_->alpha(), 1) << "the fade-out starts at the end of the hold";
  // Still up at 3860 and gone at 3861 pins the end to one millisecond, which works only because
  // advanceTo steps by one.
  advanceTo(3860);
  EXPECT_TRUE(osd_->isPresenting());
  advanceTo(3861);
  EXPECT_FALSE(osd_->isPresenting());
  EXPECT_EQ(osd_->alpha(), 0);
}

TEST_F(ModeToggleOSDTest, ASecondDisplayTakesOverAtFullAlphaAndKeepsItsOwnTime) {
  osd_->showMonoEnabled(true);
  advanceTo(1000);
  osd_->showBassNightEnabled(true);
  EXPECT_EQ(osd_->alpha(), 1) << "a display above 0.5 is replaced without a new fade-in";
  EXPECT_EQ(osd_->title(), "Bass Night on");
  // All times from here on count from the second show at 1000. A leftover hold timer of the first
  // display would start a fade 1000 ms too early, and its end at 3861 would hide the second
  // display before 4861.
  advanceTo(1000 + menu::kHoldMs - 1);
  EXPECT_TRUE(osd_->isPresenting()) << "the first display's timers never touch the second";
  EXPECT_EQ(osd_->alpha(), 1);
  advanceTo(1000 + 3860);
  EXPECT_TRUE(osd_->isPresenting());
  advanceTo(1000 + 3861);
  EXPECT_FALSE(osd_->isPresenting());
}

TEST_F(ModeToggleOSDTest, WatchdogHidesWhenTheFadeOutNeverEnds) {
  // The fade-out still runs to alpha 0, but its end is not reported, so only the watchdog timer is
  // left to take the display down.
  ui::testing::withholdAnimationEnds(true);
  osd_->showReconnect();
  // The moment at which a display normally hides: here it is invisible but still counts as
  // presenting.
  advanceTo(3861);
  EXPECT_TRUE(osd_->isPresenting());
  EXPECT_EQ(osd_->alpha(), 0);
  advanceTo(menu::kWatchdogMs - 1);
  EXPECT_TRUE(osd_->isPresenting());
  advanceTo(menu::kWatchdogMs);
  EXPECT_FALSE(osd_->isPresenting());
}

TEST_F(ModeToggleOSDTest, NoticeCompletionRunsOnceWithWhetherItWasShown) {
  std::vector<bool> first, second;
  osd_->showNotice("Update", "Could not be verified", [&](bool shown) { first.push_back(shown); });
  EXPECT_EQ(osd_->title(), "Update");
  EXPECT_EQ(osd_->markAccessibilityDescription(), "Update Could not be verified");
  advanceTo(500);
  // At 500 ms the first notice is still in its hold, so being replaced gives it false.
  osd_->showNotice("Second", "", [&](bool shown) { second.push_back(shown); });
  EXPECT_EQ(first, std::vector<bool>{false}) << "a second notice resolves the first before storing its own";
  // A display that is not a notice resolves a waiting completion too.
  osd_->showMonoEnabled(false);
  EXPECT_EQ(second, std::vector<bool>{false});
  // Long enough for the timers of all three displays to pass; a stale one would add a second
  // entry.
  advanceTo(10000);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 1u);

  std::vector<bool> alone;
  // The clock already stands at 10000 here, and advanceTo takes absolute moments, so the times of
  // this notice are offset by the current one.
  const std::int64_t start = now_;
  osd_->showNotice("Alone", "left to its end", [&](bool shown) { alone.push_back(shown); });
  advanceTo(start + menu::kHoldMs - 1);
  EXPECT_TRUE(alone.empty());
  advanceTo(start + menu::kHoldMs);
  EXPECT_EQ(alone, std::vector<bool>{true}) << "YES when its fade-out starts";
  advanceTo(start + 10000);
  EXPECT_EQ(alone.size(), 1u);
}

// The two parts are joined only if both are present and differ. A name equal to the channels is
// not repeated, and empty channels become "Output Pair" with or without a name.
TEST(OutputPairToastTitle, Table) {
  struct Case {
    const char* channels;
    const char* name;
    const char* title;
  };
  const Case cases[] = {
      {"Outputs 3-4", "Studio", "Outputs 3-4   \u25CF   Studio"},
      {"Outputs 3-4", "Outputs 3-4", "Outputs 3-4"},
      {"", "Studio", "Output Pair   \u25CF   Studio"},
      {"", "", "Output Pair"},
      {"Outputs 1-2", "", "Outputs 1-2"},
  };
  for (const Case& c : cases) EXPECT_EQ(outputPairToastTitle(c.channels, c.name), c.title) << c.channels << "|" << c.name;
}

// The width is half a point divided by the scale: 0.5 / 2 = 0.25 and 0.5 / 1 = 0.5. A screen scale
// of 0.5 is passed over for the panel's 2, not raised to 1, which would give 0.5. When neither
// value is usable (zero, infinite, NaN) the result is that of scale 2.
TEST(ToastCardHairlineWidth, FollowsTheScreenThenThePanel) {
  const double nan = std::nan("");
  EXPECT_EQ(toastCardHairlineWidth(2, nan), 0.25);
  EXPECT_EQ(toastCardHairlineWidth(1, nan), 0.5);
  EXPECT_EQ(toastCardHairlineWidth(nan, nan), 0.25);
  EXPECT_EQ(toastCardHairlineWidth(0.5, 2), 0.25);
  EXPECT_EQ(toastCardHairlineWidth(nan, 1), 0.5);
  EXPECT_EQ(toastCardHairlineWidth(0, 0), 0.25);
  EXPECT_EQ(toastCardHairlineWidth(std::numeric_limits<double>::infinity(), nan), 0.25);
}

TEST_F(ModeToggleOSDTest, OutputPairTitles) {
  osd_->showOutputPairChannels("", "");
  EXPECT_EQ(osd_->title(), "Output Pair");
  osd_->showOutputPairChannels("Outputs 3-4", "Studio");
  EXPECT_EQ(osd_->title(), "Outputs 3-4   \u25CF   Studio");
  osd_->panel().render(2).savePng(testing::picturePath("osd-output-pair@2x.png"));
  // The title set by the call before must survive, so this check depends on the order of the
  // calls.
  osd_->showTargetDeviceName("");
  EXPECT_EQ(osd_->title(), "Outputs 3-4   \u25CF   Studio") << "an empty device name shows nothing";
}

TEST_F(ModeToggleOSDTest, ConnectionDisplays) {
  const auto screen = ui::mainScreen();
  ASSERT_TRUE(screen);
  const ui::Rect v = screen->visibleFrame;

  osd_->showConnectionName("", "", true);
  EXPECT_EQ(osd_->title(), "Audio interface");
  EXPECT_EQ(osd_->panel().frame().height, 130) << "an empty detail keeps one line and 130 pt";
  EXPECT_EQ(osd_->markStyle().outlineMask, 0);

  // Two lines of title and detail fit the 130 pt (27 + 3 x 17 + 32 with the
  // interface font); a detail of more lines raises the panel.
  const std::string detail =
      "Corvale could not reach the interface. Check the cable and the power, then choose it again "
      "in Target Device so the audio can come back to it. If it still does not answer, turn the "
      "interface off and on again and wait a few seconds.";
  osd_->showConnectionName("Studio 8", detail, false);
  EXPECT_EQ(osd_->markStyle().outlineMask, 7);
  EXPECT_EQ(osd_->markAccessibilityDescription(), "Studio 8 " + detail);
  // The expected height is measured with the same fonts and the 290 pt text width instead of being
  // written as a number, because the wrapping depends on the font in use.
  const ui::Font detailFont = ui::Font::system(14);
  const double detailHeight = ui::wrappedTextHeight(detail, detailFont, 290);
  ASSERT_GT(detailHeight, 2.5 * ui::lineHeight(detailFont)) << "the detail must wrap to several lines";
  const double titleHeight =
      ui::wrappedTextHeight("Studio 8", ui::Font::system(22, ui::FontWeight::Semibold), 290);
  const ui::Rect f = osd_->panel().frame();
  // The 32 is added to the rounded-up text height, and 130 is the floor. With a 27 pt title and 17
  // pt detail lines, four lines give 27 + 68 + 32 = 127 and stay at 130, while five give 144 and
  // raise the panel.
  EXPECT_EQ(f.height, std::max(130.0, std::ceil(titleHeight + detailHeight) + 32));
  EXPECT_GT(f.height, 130);
  EXPECT_EQ(f.width, 420);
  // The raised panel must still be centred on the visible frame, so its origin has to move when
  // its height changes; one point is left for rounding.
  EXPECT_NEAR(f.x + f.width / 2, v.x + v.width / 2, 1);
  EXPECT_NEAR(f.y + f.height / 2, v.y + v.height / 2, 1);
  osd_->panel().render(2).savePng(testing::picturePath("osd-connection-three-lines@2x.png"));

  osd_->showMonoEnabled(true);
  EXPECT_EQ(osd_->panel().frame().height, 130) << "a one-line display brings the height back";
}

TEST_F(ModeToggleOSDTest, TitlesAndMarks) {
  struct Case {
    std::function<void(CorvaleModeToggleOSD&)> show;
    const char* title;
    const char* description;
    std::int32_t kind;
    std::uint8_t mask;
    const char* picture;
  };
  // The muted flag counts only while volume control is on: off with muted true is plain "Corvale
  // off". The mono and bass titles get "Corvale" in front for the description, the other titles
  // are used unchanged.
  const Case cases[] = {
      {[](auto& o) { o.showVolumeControlEnabled(true, false); }, "Corvale on", "Corvale on", 0, 0, "osd-on"},
      {[](auto& o) { o.showVolumeControlEnabled(true, true); }, "Corvale on · muted", "Corvale on · muted", 0, 0, "osd-on-muted"},
      {[](auto& o) { o.showVolumeControlEnabled(false, true); }, "Corvale off", "Corvale off", 0, 7, "osd-off"},
      {[](auto& o) { o.showMonoEnabled(false); }, "Mono off", "Corvale Mono off", 0, 0, "osd-mono-off"},
      {[](auto& o) { o.showBassFocusEnabled(true); }, "Bass Focus on", "Corvale Bass Focus on", 0, 6, "osd-focus-on"},
      {[](auto& o) { o.showBassFocusEnabled(false); }, "Bass Focus off", "Corvale Bass Focus off", 0, 0, "osd-focus-off"},
      {[](auto& o) { o.showBassNightEnabled(true); }, "Bass Night on", "Corvale Bass Night on", 2, 0, "osd-night-on"},
      {[](auto& o) { o.showLaunchAtLoginEnabled(false); }, "Launch at Login Off", "Launch at Login Off", 0, 0, "osd-login-off"},
      {[](auto& o) { o.showReconnect(); }, "Reconnect", "Reconnect", 0, 0, "osd-reconnect"},
      {[](auto& o) { o.showTargetDeviceName("Studio 8"); }, "Studio 8", "Studio 8", 0, 0, "osd-target"},
  };
  // One display object runs through all cases without a reset, so each show must overwrite the
  // kind and mask left by the one before, such as mask 7 of "Corvale off" ahead of "Mono off" with
  // 0.
  for (const Case& c : cases) {
    c.show(*osd_);
    EXPECT_EQ(osd_->title(), c.title);
    EXPECT_EQ(osd_->markAccessibilityDescription(), c.description) << c.title;
    EXPECT_EQ(osd_->markStyle().kind, c.kind) << c.title;
    EXPECT_EQ(osd_->markStyle().outlineMask, c.mask) << c.title;
    osd_->panel().render(2).savePng(testing::picturePath(std::string(c.picture) + "@2x.png"));
  }
}

// Pictures for a person to look at: the displays in German, Japanese and Arabic.
TEST_F(ModeToggleOSDTest, RendersInThreeLanguages) {
  struct Case {
    std::function<void(CorvaleModeToggleOSD&)> show;
    const char* english;
    const char* picture;
  };
  const Case cases[] = {
      {[](auto& o) { o.showVolumeControlEnabled(true, true); }, "Corvale on · muted", "osd-on-muted"},
      {[](auto& o) { o.showLaunchAtLoginEnabled(true); }, "Launch at Login On", "osd-login-on"},
      {[](auto& o) { o.showOutputPairChannels("", ""); }, "Output Pair", "osd-output-pair"},
      {[](auto& o) { o.showConnectionName("", "Not connected. Mac speakers are on.", false); }, "Audio interface",
       "osd-connection"},
  };
  for (const char* code : {"de", "ja", "ar"}) {
    bundle_.setLanguage(code);
    for (const Case& c : cases) {
      c.show(*osd_);
      // A title equal to the English text would mean that the chosen language's table was not
      // used.
      EXPECT_NE(osd_->title(), c.english) << code;
      osd_->panel().render(2).savePng(testing::picturePath(std::string(c.picture) + "-" + code + "@2x.png"));
    }
  }
}

// Bar centres and left edges of the 50 pt mark at 2x, kind 0.
TEST(CorvaleLogoImage, OutlinedBarsLeaveTheirCentresClear) {
  // There is no fixture here to create the application, so the test does it before drawing.
  ui::Application::shared();
  // Points per unit of an 18-unit grid, about 2.78; the bar positions below are in these units,
  // with bottoms measured upwards.
  const double u = 50.0 / 18;
  const double x[3] = {1.0, 6.9, 12.8};
  const double bottom[3] = {6, 4, 2}, height[3] = {6, 10, 14};
  const ui::Image filled = corvaleLogoImage(50, {});
  const ui::Image outlined = corvaleLogoImage(50, LogoStyle{0, false, 7});
  filled.savePng(testing::picturePath("osd-mark-filled@2x.png"));
  outlined.savePng(testing::picturePath("osd-mark-outlined@2x.png"));
  ASSERT_EQ(filled.pixelWidth(), 100);
  for (int i = 0; i < 3; ++i) {
    // The 2.1 is half a bar's width and the last factor 2 turns points into pixels. Bar 0 has its
    // centre at (1.0 + 2.1) x 2.78 x 2, about pixel 17. Rows count from the top, hence 50 minus
    // the height; all three bars are centred 9 units up, the middle of the image.
    const int cx = static_cast<int>((x[i] + 2.1) * u * 2);
    const int cy = static_cast<int>((50 - (bottom[i] + height[i] / 2) * u) * 2);
    // Just inside the left edge, where an outline has ink: for bar 0 it is 1.21 units, pixel 6.
    // Without this check, a bar that was not drawn at all would pass as outlined.
    const int edge = static_cast<int>((x[i] + 0.21) * u * 2);
    EXPECT_GT(filled.pixel(cx, cy).alpha, 0.4) << i;
    EXPECT_LT(outlined.pixel(cx, cy).alpha, 0.05) << i;
    EXPECT_GT(outlined.pixel(edge, cy).alpha, 0.3) << i;
  }
  // Bass Focus: only bars 1 and 2 outlined.
  const ui::Image focus = corvaleLogoImage(50, LogoStyle{0, false, 6});
  // Bit i of the mask outlines bar i, so 6 leaves bar 0 filled. The sample points are the centres
  // of bars 0 and 1: 1.0 + 2.1 = 3.1 and 6.9 + 2.1 = 9.0 units across, 9 up.
  EXPECT_GT(focus.pixel(static_cast<int>(3.1 * u * 2), static_cast<int>((50 - 9 * u) * 2)).alpha, 0.4);
  EXPECT_LT(focus.pixel(static_cast<int>(9.0 * u * 2), static_cast<int>((50 - 9 * u) * 2)).alpha, 0.05);
}

TEST_F(ModeToggleOSDTest, OffTheMainThreadNothingIsShown) {
  std::vector<std::string> reported;
  CorvaleModeToggleOSD::setProgrammingErrorHandlerForTesting(
      [&](const std::string& message) { reported.push_back(message); });
  // The thread is joined before `reported` is read, so the two threads never touch the vector at
  // the same time.
  std::thread([&] {
    osd_->showMonoEnabled(true);
    osd_->showNotice("a", "b", nullptr);
  }).join();
  // The handler refers to a local vector and is set on the class, not on this display, so it must
  // be removed before the test returns.
  CorvaleModeToggleOSD::setProgrammingErrorHandlerForTesting(nullptr);
  EXPECT_EQ(reported, (std::vector<std::string>{"Mode toggle OSD requires the main thread",
                                                "Mode toggle OSD requires the main thread"}));
  EXPECT_FALSE(osd_->isPresenting());
  // The refused calls did not even begin a presentation: the generation is still at its first
  // value.
  EXPECT_EQ(osd_->presentationGeneration(), 0u);
}

}  // namespace
}  // namespace ostrel::menu
