/*
 * Checks the pure geometry of the lent content on the stage: where its host goes, where the
 * callout stands beside it, and how the pointer circles the checkbox and comes to rest. Most cases
 * feed in plain rectangles and compare the results with numbers worked out by hand. Left-to-right
 * and mirrored layouts are tried side by side, because callout, title zone and resting pointer
 * change sides.
 */
#include "onboarding/InfoGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "onboarding/tests/OnboardingTestSupport.h"
#include "platform/ui/Application.h"

namespace ostrel::onboarding {
namespace {

TEST(InfoGeometryTest, ATallContentFillsTheBand) {
  const InfoHostLayout layout = infoHostLayout({480, 560}, 150, [](double) { return 0.0; });
  EXPECT_NEAR(layout.scale, 0.7286, 1e-4);
  EXPECT_EQ(layout.frame.width, 349);
  EXPECT_EQ(layout.frame.height, 408);
  EXPECT_EQ(layout.frame.y, 40);
  // The callout reaches 150 left of the host: both are centred together.
  const double t = -150;
  // Callout and host together span 150 + 349 = 499, which leaves 168.5 on each side of the 836.
  // The host starts 150 further in, at 318.5, cut down to 318.
  EXPECT_EQ(layout.frame.x, std::floor((t - 349 + 836) / 2 - t));
  EXPECT_EQ(layout.labelRight, layout.frame.x);
  // A small content is not enlarged and sits in the middle of the band.
  const InfoHostLayout small = infoHostLayout({300, 200}, 100, [](double) { return 150.0; });
  EXPECT_EQ(small.scale, 1);
  // The callout lies between 50 and 150 inside the host and widens nothing, so the host is centred
  // alone: x is 268, and y is 40 + (408 - 200) / 2 = 144.
  EXPECT_EQ(small.frame, (ui::Rect{std::floor((836 - 300) / 2.0), 144, 300, 200}));
  EXPECT_EQ(infoHostLayout({0, 560}, 100, nullptr).frame, ui::Rect{});
}

TEST(InfoGeometryTest, CalloutRightInsetKeepsClearOfTheBoxAndTheLine) {
  const ui::Rect box{40, 300, 14, 14}, line{30, 296, 400, 22};
  // Left to right: 22 before the box and 8 before the line, whichever is further left.
  EXPECT_DOUBLE_EQ(infoLabelRightInset(0.5, 150, box, line, false), std::min(0.5 * 30 - 8, 0.5 * 40 - 22));
  // Mirrored: right of the line, the callout's width beyond.
  const ui::Rect rbox{416, 300, 14, 14};
  // Box and line both end at 430, so the larger gap of 22 wins: 215 + 22 + 150 = 387.
  EXPECT_DOUBLE_EQ(infoLabelRightInset(0.5, 150, rbox, line, true), 150 + std::max(0.5 * 430 + 22, 0.5 * 430 + 8));
}

TEST(InfoGeometryTest, TitleZoneLiesOnTheTitleSideOfTheBox) {
  const ui::Rect button{100, 200, 220, 18};
  // The zone runs from the box's edge at 114 to the button's end at 320, and reaches 30 below the
  // button.
  EXPECT_EQ(infoTitleZone({100, 202, 14, 14}, button, false), (ui::Rect{114, 200, 206, 48}));
  EXPECT_EQ(infoTitleZone({306, 202, 14, 14}, button, true), (ui::Rect{100, 200, 206, 48}));
}

TEST(InfoGeometryTest, PointerRestTakesTheFirstFreePlace) {
  const ui::Rect box{300, 200, 14, 14};
  const ui::Rect b5 = grown(box, 5);
  const ui::Point p1{b5.x, b5.maxY() + 4}, p2{b5.x - 16, b5.maxY() + 2}, p3{b5.x, b5.maxY() + 26};
  const ui::Rect none{};
  // Starts 10 right of p1 and 2 below it, yet blocks it: the pointer's whole area is tested, not
  // just its tip.
  const ui::Rect overP1{p1.x + 10, p1.y + 2, 4, 4};
  const ui::Rect overP2{p2.x - 2, p2.y, 4, 4};
  const ui::Rect overP3{p3.x, p3.y + 10, 4, 4};
  struct Case {
    ui::Rect callout, zone;
    ui::Point rest;
  };
  const Case cases[] = {
      {none, none, p1},
      {overP1, none, p2},
      {overP1, overP2, p3},
      {{p2.x - 3, p1.y, 40, 60}, none, p1},  // everything blocked
      {none, {b5.maxX(), b5.y, 100, 60}, p1},  // a zone right of the box leaves P1 free
  };
  for (const Case& c : cases) EXPECT_EQ(infoPointerRest(box, c.callout, c.zone, false), c.rest);
  (void)overP3;
  // Right to left: at the box's right side.
  EXPECT_EQ(infoPointerRest(box, none, none, true), (ui::Point{b5.maxX() - 13, b5.maxY() + 4}));
}

TEST(InfoGeometryTest, PointerCirclesTheBoxClockwiseFromTheTop) {
  const ui::Rect box{300, 200, 14, 14};
  const auto points = infoPointerPoints({50, 60}, {290, 230}, box);
  // Two starting points, thirteen round the circle in steps of 30 degrees with the first repeated
  // at the end, and the resting place. The radius is 20 about the box's centre at 307, 207.
  ASSERT_EQ(points.size(), 16u);
  EXPECT_EQ(points[0], (ui::Point{50, 60}));
  EXPECT_EQ(points[1], (ui::Point{50, 60}));
  EXPECT_NEAR(points[2].x, 307, 1e-9);
  EXPECT_NEAR(points[2].y, 187, 1e-9);
  EXPECT_NEAR(points[14].x, 307, 1e-9);
  EXPECT_NEAR(points[14].y, 187, 1e-9);
  // A quarter round (y down): right of the centre.
  EXPECT_NEAR(points[5].x, 327, 1e-9);
  EXPECT_NEAR(points[5].y, 207, 1e-9);
  EXPECT_EQ(points[15], (ui::Point{290, 230}));
}

TEST(InfoGeometryTest, CalloutStaysInTheBand) {
  const ui::Size text{150, 32};
  for (const double boxY : {0.0, 30.0, 200.0, 440.0, 600.0}) {
    const ui::Rect f = infoLabelFrame(text, {100, boxY, 14, 14}, 500);
    EXPECT_GE(f.y, 40);
    EXPECT_LE(f.y, 452 - (32 + 20));
    EXPECT_EQ(f.maxX(), 500);
    EXPECT_EQ(f.width, 174);
  }
  // The callout is 32 + 20 = 52 high and centred on the box at 207. For a box at 0 this would give
  // -19, which is raised to 40.
  EXPECT_EQ(infoLabelFrame(text, {100, 200, 14, 14}, 500).y, 207 - 26);
}

TEST(InfoGeometryTest, CalloutIsBlueWithWhiteText) {
  ui::Application::shared();
  const LayerPtr label = infoLabel("Want automatic updates? Tick this box.", {400, 200, 14, 14}, 380, false);
  EXPECT_EQ(label->backgroundColor(), kAccentBlue);
  EXPECT_EQ(label->cornerRadius(), 12);
  ASSERT_EQ(label->sublayers().size(), 1u);
  EXPECT_EQ(label->sublayers()[0]->alignment(), ui::TextAlignment::Left);
  const LayerPtr rtl = infoLabel("text", {400, 200, 14, 14}, 380, true);
  EXPECT_EQ(rtl->sublayers()[0]->baseWritingDirection(), ui::WritingDirection::RightToLeft);
}

}  // namespace
}  // namespace ostrel::onboarding
