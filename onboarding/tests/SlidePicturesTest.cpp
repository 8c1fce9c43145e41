/*
 * Checks the onboarding slide pictures at two levels. Table-driven tests call the plain functions
 * that turn row rectangles, menu items and a volume reading into points, indexes and demonstration
 * plans. The fixture tests then build whole scenes, render them at chosen seconds after a fixed
 * start time and compare single pixels, frames and key times with expected numbers. The plan tests
 * explain the scene tests: the levels and seconds they pin down are the ones at which the rendered
 * slider and keys are probed.
 */
#include "onboarding/internal/SlidePictures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>

#include "common/Localization.h"
#include "onboarding/MenuMirror.h"
#include "onboarding/tests/OnboardingTestSupport.h"
#include "panels/tests/PanelsTestSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"

namespace ostrel::onboarding {
namespace {

using Rows = std::vector<ui::Rect>;
// Marks an item that has no rectangle. It keeps its place in the list, so the indexes of later
// rows do not shift.
constexpr ui::Rect kNoRow = kNullRect;
using Items = std::vector<std::shared_ptr<ui::MenuItem>>;
constexpr auto kNone = std::nullopt;

TEST(SlideRowsTest, RowPointAimsIntoTheRowElseAtThePanelsTopCentre) {
  const Rows rows{ui::Rect{20, 40, 200, 22}, kNoRow, ui::Rect{20, 80, 200, 30}};
  const ui::Rect frame{10, 32, 220, 300};
  struct Case {
    std::optional<std::size_t> row;
    double scale;
    ui::Point expected;
  } cases[] = {
      {0, 1, {110, 51}},     {2, 0.5, {65, 95}}, {1, 1, {120, 32}},  // no rectangle
      {3, 1, {120, 32}},                                             // beyond the rows
      {kNone, 1, {120, 32}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rowPoint(rows, frame, c.scale, c.row), c.expected)
        << (c.row ? static_cast<long>(*c.row) : -1);
  }
  // With no rows and an empty frame the same fallback gives the origin.
  EXPECT_EQ(rowPoint({}, {}, 1, 0), (ui::Point{0, 0}));
}

// Builds one item for each state. They share one title, so a lookup that compared titles would
// pick the wrong item and fail the tests below.
Items items(std::initializer_list<ui::ItemState> states) {
  Items out;
  for (auto s : states) {
    out.push_back(std::make_shared<ui::MenuItem>("row"));
    out.back()->setState(s);
  }
  return out;
}

// The index counts items, including those without a rectangle: the third item is 2 although the
// second has no row. The lookup goes by object address, so an equal title is not enough.
TEST(SlideRowsTest, ItemLookupKeepsOnlyItemsWithARow) {
  const Items list = items({ui::ItemState::Off, ui::ItemState::Off, ui::ItemState::Off});
  const Rows rows{ui::Rect{0, 5, 10, 10}, kNoRow, ui::Rect{0, 15, 10, 10}};
  const auto stranger = std::make_shared<ui::MenuItem>("row");
  struct Case {
    const ui::MenuItem* item;
    Rows rows;
    std::optional<std::size_t> expected;
  } cases[] = {
      {list[0].get(), rows, 0},
      {list[2].get(), rows, 2},
      {list[1].get(), rows, kNone},           // a null rectangle
      {list[2].get(), Rows{rows[0]}, kNone},  // fewer rectangles than items
      {stranger.get(), rows, kNone},          // same title, another object
      {nullptr, rows, kNone},                 // the delegate returned nothing
  };
  for (const auto& c : cases) EXPECT_EQ(mirrorItemIndex(list, c.rows, c.item), c.expected);
  EXPECT_EQ(mirrorItemIndex({}, {}, list[0].get()), kNone);
}

// An item counts as selected when its state is On and its rectangle exists. Mixed does not count,
// and a checked item without a row is passed over in favour of the next checked one.
TEST(SlideRowsTest, SelectedIndexIsTheFirstCheckedItemWithARow) {
  using S = ui::ItemState;
  const Rows all{ui::Rect{0, 5, 10, 10}, ui::Rect{0, 15, 10, 10}, ui::Rect{0, 25, 10, 10}};
  struct Case {
    Items items;
    Rows rows;
    std::optional<std::size_t> expected;
  } cases[] = {
      {items({S::Off, S::On, S::On}), all, 1},
      {items({S::On, S::On}), Rows{kNoRow, all[1]}, 1},               // the first has no row
      {items({S::Off, S::Mixed, S::Off}), all, kNone},                // none selected
      {items({S::Off, S::Off, S::On}), Rows{all[0], all[1]}, kNone},  // beyond the rectangles
      {Items{}, all, kNone},                                          // no items
  };
  for (const auto& c : cases) EXPECT_EQ(mirrorSelectedIndex(c.items, c.rows), c.expected);
}

TEST(VolumeDemoPlanTest, StartLevelAndDirection) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::optional<VolumeReading> reading;
    double level, shown, top;  // top: the far end of the demonstration
    bool upward;
  } cases[] = {
      {"no state", std::nullopt, 0.47, 0.47, 0.83, true},
      {"unknown", VolumeReading{false, false, 0.9}, 0.47, 0.47, 0.83, true},
      {"not a number", VolumeReading{true, false, nan}, 0.47, 0.47, 0.83, true},
      {"muted", VolumeReading{true, true, 0.8}, 0, 0.02, 0.38, true},
      {"0.64", VolumeReading{true, false, 0.64}, 0.64, 0.64, 1.0, true},
      {"0.65", VolumeReading{true, false, 0.65}, 0.65, 0.65, 0.29, false},
      {"above one", VolumeReading{true, false, 1.7}, 1, 1, 0.64, false},
      {"below zero", VolumeReading{true, false, -0.3}, 0, 0.02, 0.38, true},
  };
  for (const auto& c : cases) {
    const VolumeDemoPlan p = volumeDemoPlan(c.reading);
    EXPECT_DOUBLE_EQ(p.level, c.level) << c.name;
    EXPECT_DOUBLE_EQ(p.shown, c.shown) << c.name;
    EXPECT_EQ(p.upwardFirst, c.upward) << c.name;
    // Index 6 is the first key time at which three presses have counted. The tolerance absorbs the
    // rounding of sums such as 0.65 - 0.36.
    EXPECT_NEAR(p.levelAt(6), c.top, 1e-9) << c.name;
    // The ends alone would not show an overshoot on the way, so the levels at the other key times
    // are held to the range 0.02 to 1 as well.
    for (std::size_t i = 0; i < p.counts.size(); ++i) {
      EXPECT_GE(p.levelAt(i), 0.02 - 1e-9) << c.name;
      EXPECT_LE(p.levelAt(i), 1 + 1e-9) << c.name;
    }
  }
}

TEST(VolumeDemoPlanTest, ReadingOfAState) {
  EXPECT_FALSE(volumeReadingOf(nullptr));
  CorvaleOnboardingState state;
  state.volumeKnown = true;
  state.muted = true;
  // 0.25 is exact in binary, so it survives the step from float to double and can be compared
  // without a tolerance.
  state.volumeScalar = 0.25f;
  const auto r = volumeReadingOf(&state);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->known && r->muted);
  EXPECT_DOUBLE_EQ(r->scalar, 0.25);
}

// A count stands twice in a row, once when the level arrives and once when the hold ends. The
// level therefore rests from 0.7 to 1.02 s and moves from 1.02 to 1.3 s; a move takes 0.28 s
// throughout. After three presses one way the counts run back to 0, so the demonstration ends
// where it began.
TEST(VolumeDemoPlanTest, FourteenKeyTimesAroundThePresses) {
  const VolumeDemoPlan p = volumeDemoPlan(std::nullopt);
  const std::vector<int> counts{0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 1, 1, 0, 0};
  const std::vector<double> seconds{0,    0.42, 0.7,  1.02, 1.3,  1.62, 1.9,
                                    2.62, 2.9,  3.22, 3.5,  3.82, 4.1,  4.8};
  EXPECT_EQ(p.counts, counts);
  // The loop below indexes keyTimes, so a wrong size has to stop the test here.
  ASSERT_EQ(p.keyTimes.size(), 14u);
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    // Key times are fractions of the cycle. Multiplying by the cycle length turns them back into
    // seconds.
    EXPECT_NEAR(p.keyTimes[i] * kVolumeDemoCycle, seconds[i], 1e-9) << i;
    if (i > 0) {
      EXPECT_GT(p.keyTimes[i], p.keyTimes[i - 1]) << i;
    }
  }
}

// The limit itself is excluded: 5.39 s is armed and 5.4 s is not. A NaN time must count as not
// armed, which a plain "elapsed < limit" gives because comparisons with NaN are false.
TEST(TipsCardTest, ArmedOnlyForARowWithFullMotionBeforeItGoesDark) {
  struct Case {
    bool row;
    Motion motion;
    double elapsed;
    bool armed;
  } cases[] = {
      {true, Motion::Full, 0, true},
      {true, Motion::Full, 5.39, true},
      {true, Motion::Full, 5.4, false},
      {true, Motion::Reduced, 0, false},
      {false, Motion::Full, 0, false},
      {true, Motion::Full, std::numeric_limits<double>::quiet_NaN(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tipsCardArmed(c.row, c.motion, c.elapsed), c.armed) << c.elapsed;
}

// --- Pictures ---

class SlidePictureTest : public ::testing::Test {
 protected:
  // The manual clock goes in before start_ is read and before a test builds its scene. No test
  // here advances it; a frame is chosen by handing start_ + t to the renderer, so the results do
  // not depend on how fast the test runs.
  void SetUp() override {
    ui::Application::shared();
    previous_ = dispatch::setDefaultClock(clock_);
    start_ = ui::currentMediaTime();
  }
  // The default clock is shared by the whole process, so the one that was replaced has to be put
  // back for later tests.
  void TearDown() override { dispatch::setDefaultClock(previous_); }

  // The scene as the controller shows it: shifted by its offset.
  static void place(const LayerPtr& scene, ui::Point offset) {
    // A sublayer transform moves the children and leaves the layer's own drawing in place. With
    // the offset (70, 80) used below, a point of the scene is found in the image 70 further right
    // and 80 further down.
    scene->setSublayerTransform(ui::LayerTransform::translation(offset.x, offset.y));
  }
  // Renders the stage t seconds after start_ at one pixel per point, so stage points serve
  // directly as pixel coordinates. The picture is also written out for viewing, for example as
  // slide3-0.30.png for slide 3 at 0.3 s. A failed write marks the test as failed but still
  // returns the image, so the pixel checks go on.
  ui::Image shoot(const LayerPtr& scene, int slide, double t) {
    const ui::Image img = ui::renderLayer(*scene, {kStageWidth, kStageHeight}, 1, start_ + t);
    std::filesystem::create_directories(STAGE_PICTURES);
    char name[64];
    std::snprintf(name, sizeof name, "/slide%d-%.2f.png", slide, t);
    EXPECT_TRUE(img.writePNG(std::string(STAGE_PICTURES) + name));
    return img;
  }
  // Compares red, green and blue one by one and ignores alpha. The difference must be strictly
  // below the tolerance.
  static bool near(ui::Color a, ui::Color b, double tolerance = 0.03) {
    return std::abs(a.red - b.red) < tolerance && std::abs(a.green - b.green) < tolerance &&
           std::abs(a.blue - b.blue) < tolerance;
  }
  static std::string show(ui::Color c) {
    return std::to_string(c.red) + " " + std::to_string(c.green) + " " + std::to_string(c.blue);
  }
  // A plain sum of three channels, so a difference of 0.2 is about 0.07 for one channel.
  static double lightness(ui::Color c) { return c.red + c.green + c.blue; }
  // Walks the whole tree, because an animation may sit on a deeply nested layer while the scene
  // itself has none.
  static void expectStill(const ui::Layer& l) {
    EXPECT_TRUE(l.animationKeys().empty());
    for (const auto& c : l.sublayers()) expectStill(*c);
  }
  // The path must name a value that is set and holds a double; std::get throws for another type.
  static double num(const ui::Layer& l, const std::string& path) {
    return std::get<double>(*l.value(path));
  }

  std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>(200000);
  std::shared_ptr<dispatch::Clock> previous_;
  double start_ = 0;
};

TEST_F(SlidePictureTest, WelcomeIconAndPillarsComeIn) {
  auto scene = welcomeScene(Motion::Full);
  ASSERT_EQ(scene->sublayers().size(), 3u);
  place(scene, {70, 80});
  // The bare stage supplies the colour to expect wherever a part of the picture has not appeared
  // yet, so no backdrop colours are written into the test.
  auto bare = blueStage();
  const ui::Image stage = ui::renderLayer(*bare, {kStageWidth, kStageHeight}, 1, start_);
  const ui::Image early = shoot(scene, 0, 0.1);
  // The icon's middle (stage 418, 200) is still the stage at 0.1 s ...
  EXPECT_TRUE(near(early.pixel(418, 200), stage.pixel(418, 200))) << show(early.pixel(418, 200));
  // ... and its middle bar by 0.6 s.
  const ui::Color bar = shoot(scene, 0, 0.6).pixel(418, 200);
  EXPECT_GT(bar.blue, 0.9) << show(bar);
  EXPECT_LT(bar.red, 0.45) << show(bar);
  const ui::Image full = shoot(scene, 0, 1.2);
  // Sublayers 1 and 2 are the pillars. The probe lies 8 points inside the left edge at half
  // height, moved by the scene's offset. It must match the bare stage at 0.1 s and be clearly
  // lighter at 1.2 s.
  for (std::size_t i : {1u, 2u}) {
    const ui::Rect f = scene->sublayers()[i]->frame();
    const int x = static_cast<int>(f.x + 70 + 8), y = static_cast<int>(f.y + f.height / 2 + 80);
    EXPECT_GT(lightness(full.pixel(x, y)), lightness(stage.pixel(x, y)) + 0.2) << i;
    EXPECT_TRUE(near(early.pixel(x, y), stage.pixel(x, y))) << i;
  }
}

TEST_F(SlidePictureTest, TryKeysTableTargetsAndMembers) {
  const TryKeysPicture p = tryKeysScene(std::nullopt, Motion::Full);
  ASSERT_EQ(p.targets.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    // Caps are 78 wide and start 92 apart, which leaves gaps of 14: x is 56, 148 and 240.
    EXPECT_EQ(p.targets[i].rect, (ui::Rect{56 + 92.0 * i, 112, 78, 66}));
    EXPECT_EQ(p.targets[i].kind, i);
    EXPECT_EQ(p.caps[i]->frame(), p.targets[i].rect);
    EXPECT_EQ(p.blues[i]->superlayer(), p.caps[i].get());
    EXPECT_EQ(p.caps[i]->sublayers().back(), p.blues[i]);  // above the glyph and label
    EXPECT_EQ(p.blues[i]->opacity(), 0);
  }
  // The slider's target reaches 14 points past both ends of the track and 14 above and below its
  // middle. The track begins at 354 + 36 = 390, so the target begins at 376 and is 210 + 28 = 238
  // wide; its middle is 104 + 53 = 157.
  EXPECT_EQ(p.targets[3].rect, (ui::Rect{376, 143, 238, 28}));
  EXPECT_EQ(p.targets[3].kind, 3);
  EXPECT_EQ(p.trackX, 36);
  EXPECT_EQ(p.trackWidth, 210);
  EXPECT_DOUBLE_EQ(p.demoLevel, 0.47);
  // Fill and knob show one level in two ways: the fill is scaled to 0.47 of its width, and the
  // knob sits at 36 + 98.7 = 134.7.
  EXPECT_DOUBLE_EQ(num(*p.fill, "transform.scale.x"), 0.47);
  EXPECT_EQ(p.knob->position(), (ui::Point{36 + 210 * 0.47, 53}));
  // F12 is pressed first when going up, F11 first going down.
  const auto* up = p.blues[2]->animation("cycle.opacity");
  ASSERT_TRUE(up && p.blues[1]->animation("cycle.opacity") &&
              p.knob->animation("cycle.position.x"));
  // The cap starts to light up at 0.4 s, just before the level begins to move at 0.42 s.
  EXPECT_NEAR(up->keyTimes[1] * kVolumeDemoCycle, 0.4, 1e-9);
  EXPECT_FALSE(p.blues[0]->animation("cycle.opacity"));
  const TryKeysPicture down = tryKeysScene(VolumeReading{true, false, 0.9}, Motion::Full);
  EXPECT_NEAR(down.blues[1]->animation("cycle.opacity")->keyTimes[1] * kVolumeDemoCycle, 0.4, 1e-9);
  const auto* fill = down.fill->animation("cycle.transform.scale.x");
  ASSERT_TRUE(fill);
  // Index 7 is the end of the hold after three presses, so from 0.9 the level is 0.9 - 0.36 =
  // 0.54.
  EXPECT_NEAR(std::get<double>(fill->values[7]), 0.54, 1e-9);
  EXPECT_EQ(fill->duration, kVolumeDemoCycle);
}

TEST_F(SlidePictureTest, TryKeysDemonstrationFrames) {
  const TryKeysPicture p = tryKeysScene(std::nullopt, Motion::Full);
  place(p.scene, {70, 80});
  // Turns a level into an image column: scene offset 70, slider card 354, track start 36, then the
  // level's share of the 210 wide track. 0.47 gives column 559 and 0.59 gives column 584.
  auto at = [](double level) { return static_cast<int>(std::lround(70 + 354 + 36 + 210 * level)); };
  const int y = 80 + 104 + 53;
  // At 0.3 s nothing has been pressed, so the knob rests at 0.47 and the track beyond it is still
  // empty. 0.59 is the level after one press.
  const ui::Image a = shoot(p.scene, 3, 0.3);
  const ui::Color knob = a.pixel(at(0.47), y), track = a.pixel(at(0.59) + 1, y);
  EXPECT_GT(knob.red, 0.97) << show(knob);
  EXPECT_GT(knob.blue, 0.97) << show(knob);
  EXPECT_LT(track.red, 0.95) << show(track);
  EXPECT_NEAR(track.red, track.blue, 0.04) << show(track);  // grey, not yet blue
  // The probe is 65 right and 55 down from the corner of the F12 cap, near its lower right corner.
  const ui::Color f12 = shoot(p.scene, 3, 0.6).pixel(70 + 240 + 65, 80 + 112 + 55);
  EXPECT_GT(f12.blue, 0.9) << show(f12);
  EXPECT_LT(f12.red, 0.45) << show(f12);
  // 0.8 s lies in the hold between 0.7 and 1.02 s, so the knob stands still at 0.59 and the place
  // it left must show the blue fill.
  const ui::Image b = shoot(p.scene, 3, 0.8);
  const ui::Color fill = b.pixel(at(0.47) - 3, y), moved = b.pixel(at(0.59), y);
  EXPECT_TRUE(near(fill, kAccentBlue, 0.05)) << show(fill);
  EXPECT_GT(moved.red, 0.97) << show(moved);
  // This frame lies past the last key time of 4.8 s. It is rendered and written out, with no pixel
  // checked.
  shoot(p.scene, 3, 4.9);
}

TEST_F(SlidePictureTest, FinishBadgePopsIn) {
  auto scene = finishScene(Motion::Full);
  ASSERT_EQ(scene->sublayers().size(), 2u);
  place(scene, {70, 80});
  auto bare = blueStage();
  const ui::Image stage = ui::renderLayer(*bare, {kStageWidth, kStageHeight}, 1, start_);
  // (495, 143): inside the badge, right of the icon.
  const ui::Image early = shoot(scene, 8, 0.1);
  EXPECT_TRUE(near(early.pixel(495, 143), stage.pixel(495, 143))) << show(early.pixel(495, 143));
  const ui::Image shown = shoot(scene, 8, 0.6);
  EXPECT_TRUE(near(shown.pixel(495, 143), {1, 1, 1, 1})) << show(shown.pixel(495, 143));
  int blue = 0;
  // Counts strongly blue pixels in a window of 24 by 22 inside the white badge. Asking for more
  // than 15 of the 528 leaves room for soft edges and small changes in the mark's shape.
  for (int x = 70 + 386 + 11; x < 70 + 386 + 35; ++x) {
    for (int y = 80 + 40 + 12; y < 80 + 40 + 34; ++y) {
      const ui::Color c = shown.pixel(x, y);
      if (c.blue > 0.9 && c.red < 0.3) ++blue;
    }
  }
  EXPECT_GT(blue, 15);  // the check mark
}

TEST_F(SlidePictureTest, ReducedMotionShowsEachFinalState) {
  auto welcome = welcomeScene(Motion::Reduced);
  expectStill(*welcome);
  for (const auto& l : welcome->sublayers()) EXPECT_EQ(l->opacity(), 1);
  // Full opacity alone would not reveal a layer left at its starting size, hence the check of the
  // transform as well.
  EXPECT_EQ(welcome->sublayers()[0]->transform(), ui::LayerTransform::identity());

  const TryKeysPicture keys = tryKeysScene(VolumeReading{true, false, 0.3}, Motion::Reduced);
  expectStill(*keys.scene);
  EXPECT_DOUBLE_EQ(num(*keys.fill, "transform.scale.x"), 0.3);
  EXPECT_DOUBLE_EQ(keys.knob->position().x, 36 + 210 * 0.3);
  for (const auto& b : keys.blues) EXPECT_EQ(b->opacity(), 0);

  auto finish = finishScene(Motion::Reduced);
  expectStill(*finish);
  const auto& badge = finish->sublayers()[1];
  EXPECT_EQ(badge->opacity(), 1);
  EXPECT_EQ(badge->transform(), ui::LayerTransform::identity());
  place(finish, {70, 80});
  // Rendered at 0.0 s: with reduced motion the badge has to be there from the first frame.
  const ui::Image img = shoot(finish, 8, 0.0);
  EXPECT_TRUE(near(img.pixel(495, 143), {1, 1, 1, 1}));
}

TEST_F(SlidePictureTest, TextsFollowTheInterfaceLanguage) {
  panels::testing::LocalizedBundle bundle;
  const std::pair<const char*, const char*> texts[] = {
      {"OnboardingPillarKeys", "Volume keys"},
      {"OnboardingPillarMonitor", "Monitor controller"},
      {"OnboardingSoundTitle", "Sound"},
      {"OnboardingCalloutEnable", "Turn Corvale on"},
      {"OnboardingCalloutDevice", "Pick your interface"},
      {"OnboardingCalloutPair", "Pick the outputs your speakers use"},
      {"OnboardingCalloutLogin", "Starts with your Mac"}};
  for (const auto& code : CRSupportedLanguageCodes()) {
    // English texts equal the defaults, so the comparison below would fail for them.
    if (code == "en") continue;
    CRSetLanguageChoice(code);
    for (const auto& [key, english] : texts)
      EXPECT_NE(stdString(CRLKey(key, english)), english) << code << " " << key;
  }
  CRSetLanguageChoice("de");
  const TryKeysPicture keys = tryKeysScene(std::nullopt, Motion::Full);
  // Sublayer 3 comes after the three caps and is the slider card; its first child is the title.
  EXPECT_EQ(keys.scene->sublayers()[3]->sublayers()[0]->text(), "Ton");
  // The language choice outlives this test, so it is cleared here. The check after it also shows
  // that a scene built later picks up the change.
  CRSetLanguageChoice(std::nullopt);
  EXPECT_EQ(
      tryKeysScene(std::nullopt, Motion::Full).scene->sublayers()[3]->sublayers()[0]->text(),
      "Sound");
}

}  // namespace
}  // namespace ostrel::onboarding
