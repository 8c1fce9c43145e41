/*
 * Checks the onboarding's free functions for window scale, button and dot frames, label width,
 * volume glides and drags, the disabled overlay, sentence joining and scene offsets against fixed
 * numbers. Most tests pass plain values in and compare the result, so they need no window, clock
 * or controller. The two volume report tests differ: one `VolumeBarMemory` is passed from call to
 * call, and each expectation depends on the reports before it, so their order matters.
 */
#include "onboarding/internal/Arithmetic.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ostrel::onboarding {
namespace {

struct ScaleCase {
  const char* name;
  std::optional<ui::Size> area;
  double scale;
  ui::Size content;
};

// The window is never enlarged: 1280 × 775 would allow 775 / 720 = 1.08 but stays at 1. Tiny
// expects 0.6 although 0.6 × 720 = 432 is taller than the 430 available, so the result may
// overflow a very small area. A missing, empty, negative or NaN area gives full size.
class WindowScaleTest : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(WindowScaleTest, FitsTheVisibleArea) {
  const auto& c = GetParam();
  const WindowScale s = windowScaleFor(c.area);
  // 0.8778 is 632 / 720 rounded to four places, hence the tolerance; the content size is compared
  // exactly.
  EXPECT_NEAR(s.scale, c.scale, 1e-4);
  EXPECT_EQ(s.contentSize, c.content);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, WindowScaleTest,
    ::testing::Values(ScaleCase{"Wide", ui::Size{1280, 775}, 1, {900, 720}},
                      ScaleCase{"Small", ui::Size{1024, 640}, 0.8778, {790, 632}},
                      ScaleCase{"Tiny", ui::Size{540, 430}, 0.6, {540, 432}},
                      ScaleCase{"NoScreen", std::nullopt, 1, {900, 720}},
                      ScaleCase{"ZeroArea", ui::Size{0, 0}, 1, {900, 720}},
                      ScaleCase{"NegativeHeight", ui::Size{1280, -3}, 1, {900, 720}},
                      ScaleCase{"NotANumber", ui::Size{NAN, 700}, 1, {900, 720}}),
    [](const auto& info) { return std::string(info.param.name); });

// Back and next get 18 points more than their title's fit (72 → 90, 100 → 118), while skip keeps
// its own width. Right to left mirrors each frame in the 900-point width: skip's right margin of
// 900 − 846 − 30 = 24 becomes its x.
TEST(ButtonLayoutTest, LeftToRightAndRightToLeft) {
  const ButtonFits fits{{72, 24}, {100, 24}, {30, 16}};
  const ButtonFrames ltr = layoutButtonFrames(fits, false);
  EXPECT_EQ(ltr.back, (ui::Rect{32, 660, 90, 24}));
  EXPECT_EQ(ltr.next, (ui::Rect{868 - 118, 660, 118, 24}));
  EXPECT_EQ(ltr.skip, (ui::Rect{846, 12, 30, 16}));
  const ButtonFrames rtl = layoutButtonFrames(fits, true);
  EXPECT_EQ(rtl.back, (ui::Rect{868 - 90, 660, 90, 24}));
  EXPECT_EQ(rtl.next, (ui::Rect{32, 660, 118, 24}));
  EXPECT_EQ(rtl.skip, (ui::Rect{24, 12, 30, 16}));
  // Narrow titles keep the minimum widths.
  const ButtonFrames narrow = layoutButtonFrames({{40, 24}, {50, 24}, {20, 16}}, false);
  // 40 + 18 = 58 and 50 + 18 = 68 both fall short, so the minimums of 90 and 110 apply.
  EXPECT_EQ(narrow.back.width, 90);
  EXPECT_EQ(narrow.next.width, 110);
}

// Nine dots 7 points wide at a pitch of 16 span 8 × 16 + 7 = 135, centred at (200 − 135) / 2 =
// 32.5 and (20 − 7) / 2 = 6.5.
TEST(DotsTest, NineDotsInTwoHundredPoints) {
  const auto dots = dotRects(9, {200, 20});
  ASSERT_EQ(dots.size(), 9u);
  EXPECT_DOUBLE_EQ(dots.front().x, 32.5);
  EXPECT_DOUBLE_EQ(dots.back().maxX() - dots.front().x, 135);
  EXPECT_DOUBLE_EQ(dots[1].x - dots[0].x, 16);
  EXPECT_DOUBLE_EQ(dots[0].y, 6.5);
  EXPECT_TRUE(dotRects(0, {200, 20}).empty());
}

TEST(BalancedLabelWidthTest, OneLineNarrowsToItsOwnWidth) {
  // A text 213.4 points wide: one 17-point line from there on, two below.
  const auto height = [](double w) { return w >= 213.4 ? 17.0 : 34.0; };
  // The answer is the smallest whole width that keeps the height measured at the maximum: 213
  // would wrap to two lines.
  EXPECT_EQ(balancedLabelWidth(height, 740), 214);
}

TEST(BalancedLabelWidthTest, TallerAtTheWholeWidthKeepsTheMaximum) {
  const auto height = [](double w) { return w >= 311.5 ? 17.0 : 34.0; };
  // The whole width 311 already wraps and 312 would exceed the maximum, so the fractional maximum
  // itself comes back.
  EXPECT_EQ(balancedLabelWidth(height, 311.5), 311.5);
}

TEST(BalancedLabelWidthTest, TwoLinesComeOutEven) {
  // 500 points of text in lines at most w wide: ceil(500 / w) lines.
  const auto height = [](double w) { return 17.0 * std::ceil(500 / w); };
  // At 312 the text takes two lines, and 250 is the narrowest width that still does; 249 would
  // need three. Without a measuring function the maximum is returned.
  EXPECT_EQ(balancedLabelWidth(height, 312), 250);
  EXPECT_EQ(balancedLabelWidth(height, 1), 1);
  EXPECT_EQ(balancedLabelWidth(nullptr, 50), 50);
}

// The values agree with 2.5 seconds per unit of level, held between 0.12 and 0.35: 0.02 would give
// 0.05, 0.1 gives 0.25 and 0.5 would give 1.25.
TEST(VolumeGlideTest, DurationFollowsTheDistance) {
  EXPECT_DOUBLE_EQ(volumeGlideDuration(0.5, 0.52), 0.12);
  EXPECT_NEAR(volumeGlideDuration(0.5, 0.6), 0.25, 1e-12);
  EXPECT_DOUBLE_EQ(volumeGlideDuration(0.9, 0.4), 0.35);
}

TEST(VolumeDragTest, LevelsPinAtTheEnds) {
  // Try-the-keys: bar at 354 + offset 70, track at 36 and 210 wide.
  EXPECT_DOUBLE_EQ(*volumeDragLevel(70 + 354 + 36 + 105, 70, 36, 210), 0.5);
  EXPECT_DOUBLE_EQ(*volumeDragLevel(-5000, 70, 36, 210), 0);
  EXPECT_DOUBLE_EQ(*volumeDragLevel(5000, 70, 36, 210), 1);
  // A track without width has no level to divide out, so the result is empty rather than 0, as it
  // is for a NaN position.
  EXPECT_FALSE(volumeDragLevel(500, 70, 36, 0));
  EXPECT_FALSE(volumeDragLevel(NAN, 70, 36, 210));
}

TEST(VolumeReportTest, FirstValueIsABaselineOnly) {
  VolumeBarMemory m;
  auto u = noteVolumeReport(m, 0.4f, false);
  EXPECT_FALSE(u.show);
  EXPECT_TRUE(m.baselineKnown);
  EXPECT_FLOAT_EQ(m.baseline, 0.4f);
  // Tiny changes are noise.
  u = noteVolumeReport(m, 0.4005f, false);
  EXPECT_FALSE(u.show);
  // A real change ends the demonstration and flashes the key that would have done it.
  u = noteVolumeReport(m, 0.402f, false);
  // `becomeLive` marks only the change from demonstration to live, so the next report, 0.3, no
  // longer sets it. `flashKey` is the cap index: 2 for louder, 1 for quieter, 0 for a mute change,
  // −1 for none.
  EXPECT_TRUE(u.show);
  EXPECT_TRUE(u.becomeLive);
  EXPECT_EQ(u.flashKey, 2);
  u = noteVolumeReport(m, 0.3f, false);
  EXPECT_FALSE(u.becomeLive);
  EXPECT_EQ(u.flashKey, 1);
  // The scalar is the same as before, so the mute flag alone counts as a change, and the level
  // shown is 0 rather than 0.3.
  u = noteVolumeReport(m, 0.3f, true);
  EXPECT_EQ(u.flashKey, 0);
  EXPECT_EQ(u.level, 0);
  // Live and unchanged: shown again, no flash.
  u = noteVolumeReport(m, 0.3f, true);
  EXPECT_TRUE(u.show);
  EXPECT_EQ(u.flashKey, -1);
}

TEST(VolumeReportTest, DraggingMovesOnlyTheBaselineAndInputIsClamped) {
  VolumeBarMemory m;
  m.baselineKnown = true;
  m.dragging = true;
  // While dragging or settling, the bar is not moved by reports, but the baseline still follows
  // them, clamped to 0…1.
  auto u = noteVolumeReport(m, 1.7f, false);
  EXPECT_FALSE(u.show);
  EXPECT_FLOAT_EQ(m.baseline, 1.0f);
  m.dragging = false;
  m.settling = true;
  u = noteVolumeReport(m, -2.0f, false);
  EXPECT_FALSE(u.show);
  EXPECT_FLOAT_EQ(m.baseline, 0.0f);
  m.settling = false;
  // NaN must not reach the baseline, since every later difference from it would be NaN too.
  u = noteVolumeReport(m, NAN, false);
  EXPECT_FALSE(u.show);
  EXPECT_FLOAT_EQ(m.baseline, 0.0f);
}

struct OverlayCase {
  const char* name;
  OverlayFacts facts;
  bool wanted;
};
class OverlayTest : public ::testing::TestWithParam<OverlayCase> {};
TEST_P(OverlayTest, Predicate) { EXPECT_EQ(disabledOverlayWanted(GetParam().facts), GetParam().wanted); }
// The facts are positional: ended, enable click armed, state present, slide kind, volume on. Off
// is the one case that wants the overlay; the others change the fact they are named after, and
// EnableClickArmed also moves to the Enable slide.
INSTANTIATE_TEST_SUITE_P(
    Facts, OverlayTest,
    ::testing::Values(OverlayCase{"Off", {false, false, true, SlideKind::LevelBalance, false}, true},
                      OverlayCase{"Ended", {true, false, true, SlideKind::LevelBalance, false}, false},
                      OverlayCase{"EnableClickArmed", {false, true, true, SlideKind::Enable, false}, false},
                      OverlayCase{"NoState", {false, false, false, SlideKind::LevelBalance, false}, false},
                      OverlayCase{"Welcome", {false, false, true, SlideKind::Welcome, false}, false},
                      OverlayCase{"Finish", {false, false, true, SlideKind::Finish, false}, false},
                      OverlayCase{"VolumeOn", {false, false, true, SlideKind::LevelBalance, true}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SentencesTest, JoinsWithOneSpaceExceptAfterAnIdeographicStop) {
  EXPECT_EQ(joinedSentences("One.", "Two."), "One. Two.");
  EXPECT_EQ(joinedSentences("\xE4\xB8\x80\xE3\x80\x82", "\xE4\xBA\x8C"), "\xE4\xB8\x80\xE3\x80\x82\xE4\xBA\x8C");
  EXPECT_EQ(bodyWithHint("Body.", "Hint.", false), "Body.");
  EXPECT_EQ(bodyWithHint("Body.", "Hint.", true), "Body. Hint.");
}

// The slides that show a menu or panel use stage coordinates directly; the other five are shifted
// by (70, 80), so their hit rectangles must include that shift.
TEST(SceneOffsetTest, ByKind) {
  for (SlideKind kind : {SlideKind::Enable, SlideKind::DevicePair, SlideKind::LevelBalance, SlideKind::LaunchAtLogin}) EXPECT_EQ(sceneOffsetForKind(kind), (ui::Point{0, 0}));
  for (SlideKind kind : {SlideKind::Welcome, SlideKind::TryKeys, SlideKind::SwitchPairs, SlideKind::CheckMix,
                         SlideKind::Finish}) EXPECT_EQ(sceneOffsetForKind(kind), (ui::Point{70, 80}));
}

}  // namespace
}  // namespace ostrel::onboarding
