/*
 * Checks the numbers behind the live onboarding slides: where the fader and panel sit, how a drag
 * becomes a percentage, how a key press is animated, and which mix settings are put back on
 * leaving. Most tests feed a table of inputs to one function and compare exact results, so the
 * tables serve as worked examples of the rules. The tests share no fixture, but the last one
 * changes the process-wide defaults domain and language choice, and its order of calls matters.
 */
#include "onboarding/internal/LiveSlides.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "common/Localization.h"
#include "onboarding/tests/OnboardingTestSupport.h"
#include "platform/foundation/UserDefaults.h"
#include "menu/OutputPairRow.h"
#include "onboarding/Types.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"

namespace ostrel::onboarding {
namespace {

TEST(PairPanelLayoutTest, CentresFaderAndPanelTogether) {
  // The first three fields are the inputs: label width, then panel width and height. The rest is
  // expected. All rows fit a width of 836: in the first, 96 + 90 + 300 = 486, so left is (836 -
  // 486) / 2 = 175, trackX is 175 + 66 = 241 and the panel starts at 175 + 96 + 90 = 361. The gap
  // is what remains after the picture, the panel and 48 of margin, held between 40 and 90; the
  // last row gives 836 - 48 - 96 - 640 = 52. The panel is centred on y 212 unless that puts its
  // top above 40.
  struct Case {
    double lw, w, h;
    double a, b, d, gap, left, trackX;
    ui::Rect frame;
  } cases[] = {
      {60, 300, 200, 66, 30, 96, 90, 175, 241, {361, 112, 300, 200}},
      // A wide label counts as 120: a 66, b 60.
      {300, 300, 200, 66, 60, 126, 90, 160, 226, {376, 112, 300, 200}},
      // A wide panel: the gap shrinks to 40 and the picture keeps 8 from the edge.
      {60, 700, 200, 66, 30, 96, 40, 8, 74, {144, 112, 700, 200}},
      // A tall panel starts at y 40.
      {60, 300, 400, 66, 30, 96, 90, 175, 241, {361, 40, 300, 400}},
      // Some room left: the gap is that room.
      {60, 640, 100, 66, 30, 96, 52, 24, 90, {172, 162, 640, 100}},
  };
  for (const auto& c : cases) {
    const PairPanelLayout l = pairPanelLayout(c.lw, c.w, c.h);
    EXPECT_DOUBLE_EQ(l.a, c.a) << c.lw << " " << c.w;
    EXPECT_DOUBLE_EQ(l.b, c.b);
    EXPECT_DOUBLE_EQ(l.width, c.d);
    EXPECT_DOUBLE_EQ(l.gap, c.gap);
    EXPECT_DOUBLE_EQ(l.left, c.left);
    EXPECT_DOUBLE_EQ(l.trackX, c.trackX);
    EXPECT_EQ(l.panelFrame, c.frame);
  }
}

// The cap travels from y 300 (0 percent) up to y 124 (100 percent), so a smaller y is a higher
// level: 238.4 gives (300 - 238.4) / 176 = 0.35.
TEST(PairDemoArithmeticTest, CapPositionToPercent) {
  EXPECT_EQ(pairDemoPercent(pairFaderLevel(124)), 100);
  EXPECT_EQ(pairDemoPercent(pairFaderLevel(238.4)), 35);
  EXPECT_EQ(pairDemoPercent(pairFaderLevel(300)), 0);
  // Levels outside 0 to 1 are clamped and the rest is rounded to the nearest percent, with 50.5
  // going up to 51. NaN has to be caught before the conversion, because turning it into an integer
  // is undefined in C++.
  struct {
    double level;
    std::int64_t percent;
  } cases[] = {{1.2, 100}, {0.004, 0}, {0.006, 1}, {-1, 0}, {0.505, 51}, {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(pairDemoPercent(c.level), c.percent) << c.level;
}

// The signature is one line per item, made of its address, title, enabled flag and state, so
// comparing two strings tells whether a menu has changed. A null menu gives the empty string.
TEST(PairDemoArithmeticTest, MenuSignatureNamesEachItem) {
  ui::Application::shared();
  EXPECT_EQ(pairMenuSignature(nullptr), "");
  ui::Menu menu;
  auto a = std::make_shared<ui::MenuItem>("Outputs 1-2");
  a->setState(ui::ItemState::On);
  auto b = std::make_shared<ui::MenuItem>("Outputs 3-4");
  b->setEnabled(false);
  menu.addItem(a);
  menu.addItem(b);
  const std::string before = pairMenuSignature(&menu);
  char expected[256];
  // How %p prints an address depends on the platform, so the expected text is built with the same
  // format instead of being written out.
  std::snprintf(expected, sizeof expected, "%p|Outputs 1-2|1|1\n%p|Outputs 3-4|0|0\n",
                static_cast<void*>(a.get()), static_cast<void*>(b.get()));
  EXPECT_EQ(before, expected);
  // Only the state changes here; the address, title and enabled flag stay as they were, and the
  // signature must still differ.
  b->setState(ui::ItemState::On);
  EXPECT_NE(pairMenuSignature(&menu), before);
}

TEST(PairDemoArithmeticTest, CalloutCentresUnderTheFirstRow) {
  ui::Application::shared();
  // The panel's frame on the stage. The fallbacks follow from it: 361 + 150 = 511 for the level
  // and 361 + 300 - 90 = 571 for the balance.
  const ui::Rect p{361, 100, 300, 120};
  // No panel, no row: the panel's middle and 90 from its right edge.
  for (bool withPanel : {false, true}) {
    auto panel = std::make_shared<ui::View>(ui::Rect{0, 0, 300, 120});
    const LevelCalloutCentres c = levelCalloutCentres(withPanel ? panel.get() : nullptr, p);
    EXPECT_EQ(c.level, 511);
    EXPECT_EQ(c.balance, 571);
  }
  // A row of plain views: the last slider and the last pivot count.
  auto panel = std::make_shared<ui::View>(ui::Rect{0, 0, 300, 120});
  // A plain view comes first, so the row has to be found by its class and not by its place among
  // the subviews.
  panel->addSubview(std::make_shared<ui::View>(ui::Rect{0, 0, 300, 10}));
  menu::CorvaleOutputPairMenuRowSpec spec;
  spec.title = "Outputs 1-2";
  auto row = menu::CorvaleOutputPairMenuRow::create(&spec);
  // The loop runs over a copy of the list, since removing a view changes the row's own list.
  // Emptying the row leaves the sliders and pivot added below as the only ones to be found.
  for (auto& v : std::vector<std::shared_ptr<ui::View>>(row->subviews())) v->removeFromSuperview();
  row->setFrame({4, 10, 490, 29});
  auto slider1 = std::make_shared<menu::CorvaleOutputPairCeilingSlider>(ui::Rect{100, 0, 40, 20});
  auto slider2 = std::make_shared<menu::CorvaleOutputPairCeilingSlider>(ui::Rect{240, 0, 60, 20});
  row->addSubview(slider1);
  row->addSubview(slider2);
  panel->addSubview(row);
  LevelCalloutCentres c = levelCalloutCentres(panel.get(), p);
  EXPECT_EQ(c.level, 635);  // 361 + 4 + 240 + 30
  // With no pivot in the row the balance keeps its fallback while the level already follows the
  // slider: the two are worked out separately.
  EXPECT_EQ(c.balance, 571);
  auto pivot = std::make_shared<menu::CorvaleOutputPairBalancePivot>(ui::Rect{320, 0, 50, 20});
  row->addSubview(pivot);
  // A second row is never looked at.
  auto other = menu::CorvaleOutputPairMenuRow::create(&spec);
  other->setFrame({4, 40, 490, 29});
  panel->addSubview(other);
  c = levelCalloutCentres(panel.get(), p);
  EXPECT_EQ(c.balance, 361 + 4 + 320 + 25);
  EXPECT_EQ(c.level, 635);
}

// The level stays at 1 up to q 0.12, falls to 0 by 0.44 and is back at 1 by 0.88. The table
// mirrors around 0.5: 0.28 and 0.72 both give one half.
TEST(SwitchGeometryTest, CurveLevel) {
  struct {
    double q, r;
  } cases[] = {{0, 1},   {0.05, 1}, {0.12, 1},   {0.28, 0.5}, {0.44, 0},
               {0.5, 0}, {0.72, 0.5}, {0.88, 1}, {1, 1}};
  for (const auto& c : cases) EXPECT_NEAR(switchCurveLevel(c.q), c.r, 1e-12) << c.q;
}

TEST(SwitchGeometryTest, KnobKeyframes) {
  const KnobKeyframes k = switchKnobKeyframes();
  // There are 101 samples, q from 0 to 1 in steps of 0.01, plus one resting keyframe at each end.
  // Sample n is at index n + 1 and at time 0.03 + 0.76 * n / 100.
  ASSERT_EQ(k.values.size(), 103u);
  ASSERT_EQ(k.keyTimes.size(), 103u);
  // Strictly increasing times mean that no two keyframes fall on the same moment, not even where
  // the resting ends meet the samples.
  for (std::size_t i = 1; i < k.keyTimes.size(); ++i) EXPECT_LT(k.keyTimes[i - 1], k.keyTimes[i]) << i;
  EXPECT_EQ(k.keyTimes.front(), 0);
  EXPECT_EQ(k.keyTimes.back(), 1);
  EXPECT_DOUBLE_EQ(k.keyTimes[1], 0.03);
  EXPECT_DOUBLE_EQ(k.keyTimes[101], 0.79);
  // The index, not a running sum: sample 29 sits exactly at q 0.28.
  EXPECT_DOUBLE_EQ(k.keyTimes[29], 0.03 + 0.76 * 0.28);
  EXPECT_EQ(k.values.front(), 14);
  EXPECT_EQ(k.values.back(), 14);
  EXPECT_EQ(*std::max_element(k.values.begin(), k.values.end()), 44);
  EXPECT_NEAR(k.values[29], 29, 1e-9);  // halfway down
}

TEST(SwitchGeometryTest, DesignGridAndBottomRow) {
  // Design units are scaled by 0.78 and shifted by (-41, -26): 414 * 0.78 - 41 = 281.92 and 58 *
  // 0.78 - 26 = 19.24. Sizes are scaled only.
  const ui::Rect node0 = switchDesignRect(414, 58, 112, 68);
  EXPECT_NEAR(node0.x, 281.92, 1e-9);
  EXPECT_NEAR(node0.y, 19.24, 1e-9);
  EXPECT_NEAR(node0.width, 87.36, 1e-9);
  EXPECT_NEAR(node0.height, 53.04, 1e-9);
  const std::vector<KeyRowSlot> row = switchBottomRow();
  ASSERT_EQ(row.size(), 5u);
  // Neighbouring keys are 3 apart: 12 + 22.7015 + 3 = 37.7015. The last key ends at 258, so the
  // widths and the four gaps together fill 246.
  const double xs[5] = {12, 37.7015, 80.8657, 124.0299, 167.1940};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(row[i].x, xs[i], 1e-4) << i;
  EXPECT_NEAR(row[0].width, 22.7015, 1e-4);
  EXPECT_NEAR(row[1].width, 40.1642, 1e-4);
  EXPECT_NEAR(row[4].width, 90.8060, 1e-4);
  EXPECT_NEAR(row[4].x + row[4].width, 258, 1e-9);
}

// Only the odd left channels 1, 3 and 5 have a picture, at index (left - 1) / 2. An even number,
// zero or a pair past the third gives no index.
TEST(SwitchGeometryTest, LivePairIndex) {
  struct {
    std::uint32_t left;
    std::optional<int> index;
  } cases[] = {{1, 0}, {3, 1}, {5, 2}, {7, std::nullopt}, {0, std::nullopt}, {2, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(livePairIndex(c.left), c.index) << c.left;
}

TEST(MixStateTest, RestoreOnLeaving) {
  struct Case {
    MixState entry, now;
    // The result holds the bass mode at entry, whether to set it, the Mono value at entry, and
    // whether to set that. A setting is marked only if it differs now, and nothing is returned if
    // neither is marked.
    std::optional<MixRestore> restore;
  } cases[] = {
      // Night on at entry; then Mono on and Night off: both go back.
      {{BassMode::night, false}, {BassMode::off, true}, MixRestore{BassMode::night, true, false, true}},
      {{BassMode::night, false}, {BassMode::night, false}, std::nullopt},
      {{BassMode::off, false}, {BassMode::focus, false}, MixRestore{BassMode::off, true, false, false}},
      {{BassMode::focus, true}, {BassMode::focus, false}, MixRestore{BassMode::focus, false, true, true}},
      // A bass mode above 2 at entry is never put back.
      {{static_cast<BassMode>(3), false}, {BassMode::focus, false}, std::nullopt},
      {{static_cast<BassMode>(3), false}, {BassMode::focus, true}, MixRestore{static_cast<BassMode>(3), false, false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(mixRestoreFor(c.entry, c.now), c.restore);
}

// Modes are numbered 0 for Focus, 1 for Night and 2 for Mono, and -1 means that nothing was
// clicked. Without a click, the setting that came on since the earlier state decides; if none did,
// as when Night merely goes off, the answer is 0.
TEST(MixStateTest, InferredModeAndModesOn) {
  EXPECT_EQ(inferredMixMode(1, {BassMode::off, false}, {BassMode::off, true}), 1);  // a click wins
  EXPECT_EQ(inferredMixMode(-1, {BassMode::off, false}, {BassMode::off, true}), 2);
  EXPECT_EQ(inferredMixMode(-1, {BassMode::off, true}, {BassMode::night, true}), 1);
  EXPECT_EQ(inferredMixMode(-1, {BassMode::night, false}, {BassMode::off, false}), 0);
  const MixModesOn none = mixModesOn(std::nullopt);
  EXPECT_FALSE(none.on[0] || none.on[1] || none.on[2]);
  const MixModesOn night = mixModesOn(MixState{BassMode::night, true});
  EXPECT_FALSE(night.on[0]);
  EXPECT_TRUE(night.on[1] && night.on[2]);
  EXPECT_TRUE(mixModesOn(MixState{BassMode::focus, false}).on[0]);
}

TEST(ShortcutLabelTest, ThreeRunsCentredAndRightToLeftInArabic) {
  const auto runs = shortcutLabel("Bass Focus", "On / Off");
  ASSERT_EQ(runs.size(), 3u);
  std::string all;
  for (const auto& r : runs) all += r.text;
  // Two spaces stand on each side of the middle dot, which is written as its UTF-8 bytes.
  EXPECT_EQ(all, "Bass Focus  \xC2\xB7  On / Off");
  EXPECT_EQ(runs[0].weight, ui::FontWeight::Bold);
  EXPECT_EQ(runs[0].color, kInk);
  EXPECT_EQ(runs[1].weight, ui::FontWeight::Semibold);
  EXPECT_EQ(runs[1].color, rgb255(110, 110, 115));
  EXPECT_EQ(runs[2].weight, ui::FontWeight::Semibold);
  EXPECT_EQ(runs[2].color, kAccentBlue);
  for (const auto& r : runs) EXPECT_EQ(r.size, 18);

  auto layer = ui::Layer::make(ui::LayerKind::Text);
  // The choice is stored: keep it in a folder of this test's own.
  const std::string folder = ::testing::TempDir() + "onboarding-live-defaults";
  std::filesystem::create_directories(folder);
  foundation::UserDefaults::setStandardDomain("org.ostrel.tests.onboarding-live", folder);
  // An explicit choice keeps the first direction check independent of the machine's language.
  CRSetLanguageChoice(std::string("en"));
  applyShortcutLabel(*layer, "Bass Focus", "On / Off");
  EXPECT_EQ(layer->alignment(), ui::TextAlignment::Center);
  EXPECT_EQ(layer->baseWritingDirection(), ui::WritingDirection::LeftToRight);
  // The same layer is used again, so the direction has to be written each time and not only when a
  // layer is new.
  CRSetLanguageChoice(std::string("ar"));
  applyShortcutLabel(*layer, "Bass Focus", "On / Off");
  EXPECT_EQ(layer->baseWritingDirection(), ui::WritingDirection::RightToLeft);
  // Clears the stored choice; otherwise later tests in this process would run in Arabic.
  CRSetLanguageChoice(std::nullopt);
}

}  // namespace
}  // namespace ostrel::onboarding
