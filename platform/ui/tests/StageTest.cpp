/*
 * Checks the stage drawing helpers in two ways: by reading the animations and layer values they
 * leave behind, and by rendering a whole scene and sampling pixels. Time comes from a manual clock
 * installed for each test, so a value at an exact moment is read by passing a media time or
 * advancing the clock, without waiting. Most helpers take a Motion, and the tests run both sides
 * of it: full motion adds keyed animations, while reduced motion leaves just the model values. The
 * second fixture builds one scene with its animations set against the current time, then renders
 * it at offsets from that time.
 */
#include "platform/ui/Stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "platform/dispatch/Clock.h"
#include "platform/ui/Application.h"

namespace ostrel::ui::stage {
namespace {

using namespace std::chrono_literals;
using Kind = ui::PathElement::Kind;

// Swaps the process-wide default clock for a manual one and puts the old one back afterwards, so
// later tests don't inherit a clock that stands still. Since time moves only on advance, repeated
// calls to now() within a test agree exactly.
class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::Application::shared();
    // The call returns the clock it replaces, which TearDown needs in order to restore it.
    previous_ = dispatch::setDefaultClock(clock);
  }
  void TearDown() override { dispatch::setDefaultClock(previous_); }
  double now() const { return ui::currentMediaTime(); }
  // Reads what a layer shows at a media time, as opposed to its model value. The path must have a
  // value and that value must be a double: std::get throws for a colour or a point.
  static double num(const ui::Layer& l, const std::string& path, double media) {
    return std::get<double>(*l.presentationValue(path, media));
  }
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(100000);
  std::shared_ptr<dispatch::Clock> previous_;
};

// The size check also guards the indexing below. A failed ASSERT leaves only this helper, so the
// calling test carries on after a mismatch.
void expectNear(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << i;
}

TEST_F(StageTest, KeyframesScaleTimesAndChooseSegmentCurves) {
  auto l = ui::Layer::make();
  // The times are seconds and the last one becomes the duration, so 0, 0.5 and 2 turn into the
  // fractions 0, 0.25 and 1. The trailing flags mark linear segments by position; the second
  // segment has no flag and gets the stage easing.
  keyframes(*l, "opacity", {0.0, 1.0, 0.5}, {0, 0.5, 2}, Motion::Full, {true});
  const ui::LayerAnimation* a = l->animation("once.opacity");
  ASSERT_NE(a, nullptr);
  expectNear(a->keyTimes, {0, 0.25, 1});
  EXPECT_EQ(a->duration, 2);
  ASSERT_EQ(a->segmentTimings.size(), 2u);
  EXPECT_EQ(a->segmentTimings[0].x1, ui::TimingCurve::linear().x1);
  EXPECT_EQ(a->segmentTimings[1].x1, kStageEasing.x1);
  EXPECT_EQ(a->segmentTimings[1].y1, kStageEasing.y1);
  // The model value is already the last keyframe, so the layer stays at 0.5 once the animation is
  // over.
  EXPECT_EQ(l->opacity(), 0.5);
  EXPECT_NEAR(num(*l, "opacity", now() + 0.25), 0.5, 1e-6);  // linear first segment
  // A second script on the same key path replaces the first.
  keyframes(*l, "opacity", {1.0, 0.0}, {0, 1}, Motion::Full);
  EXPECT_EQ(l->animationKeys(), std::vector<std::string>{"once.opacity"});
  EXPECT_EQ(l->animation("once.opacity")->duration, 1);
}

// Three reasons not to animate: a single keyframe, more values than times, and reduced motion.
// Each must still land on the last value, 0.7, so that a layer never ends in a half-applied state.
TEST_F(StageTest, KeyframesThatCannotRunOnlySetTheFinalValue) {
  struct Case {
    std::vector<ui::LayerValue> values;
    std::vector<double> times;
    Motion motion;
  } cases[] = {{{0.7}, {0}, Motion::Full},
               {{0.0, 0.3, 0.7}, {0, 1}, Motion::Full},
               {{0.0, 0.7}, {0, 1}, Motion::Reduced}};
  for (const auto& c : cases) {
    auto l = ui::Layer::make();
    keyframes(*l, "opacity", c.values, c.times, c.motion);
    EXPECT_TRUE(l->animationKeys().empty());
    EXPECT_EQ(l->opacity(), 0.7);
  }
}

TEST_F(StageTest, CyclesWrapOrDelayTheirPhase) {
  auto l = ui::Layer::make();
  // A negative delay starts the cycle part way in. The offset is brought into one period: -1.2 +
  // 4.8 = 3.6, and below 6.0 - 4.8 = 1.2.
  cssCycle(*l, "opacity", {0.0, 1.0}, {0, 1}, 4.8, -1.2, 0.5, ui::TimingCurve::linear(), Motion::Full);
  EXPECT_NEAR(l->animation("cycle.opacity")->timeOffset, 3.6, 1e-9);
  cssCycle(*l, "opacity", {0.0, 1.0}, {0, 1}, 4.8, 6.0, 0.5, ui::TimingCurve::linear(), Motion::Full);
  EXPECT_NEAR(l->animation("cycle.opacity")->timeOffset, 1.2, 1e-9);

  // cycle holds its model value for 0.18 s; cssCycle starts 0.92 s in.
  auto a = ui::Layer::make();
  auto b = ui::Layer::make();
  // Both calls get the same phase of -0.18 in a 1.1 s period but treat it differently. The first
  // waits 0.18 s at the model value 50. The second is already 1.1 - 0.18 = 0.92 s along, which on
  // a linear run to 110 is 110 * 0.92 / 1.1 = 92.
  cycle(*a, "position.x", {0.0, 110.0}, {0, 1}, 1.1, -0.18, 50.0, Motion::Full);
  cssCycle(*b, "position.x", {0.0, 110.0}, {0, 1}, 1.1, -0.18, 50.0, ui::TimingCurve::linear(), Motion::Full);
  const double t0 = now();
  EXPECT_EQ(num(*a, "position.x", t0 + 0.1), 50);
  EXPECT_EQ(num(*a, "position.x", t0 + 0.17), 50);
  // One millisecond after the hold the cycle has jumped from 50 to its first keyframe. A linear
  // run would already be at 0.1, so the tolerance also demands a slow start.
  EXPECT_NEAR(num(*a, "position.x", t0 + 0.181), 0, 0.01);
  EXPECT_NEAR(num(*b, "position.x", t0), 92, 1e-6);
  EXPECT_EQ(a->animationKeys(), std::vector<std::string>{"cycle.position.x"});
  // Reduced motion and mismatched counts leave only the model value.
  auto c = ui::Layer::make();
  // The second call has full motion but two values for one time, so it is refused for its counts
  // alone.
  cycle(*c, "opacity", {0.0, 1.0}, {0, 1}, 1, 0, 0.4, Motion::Reduced);
  cycle(*c, "opacity", {0.0, 1.0}, {0}, 1, 0, 0.4, Motion::Full);
  EXPECT_TRUE(c->animationKeys().empty());
  EXPECT_EQ(c->opacity(), 0.4);
}

// Press times are fractions of the 4.8 s cycle. Each press p adds three keys, at p, p + 0.04 and p
// + 0.12, for rest, peak and rest again; 0.2 gives 0.2, 0.24 and 0.32. Keys at 0 and 1 hold the
// rest value at both ends of the cycle.
TEST_F(StageTest, PressKeyFlashesAndDipsOnACycle) {
  LayerPtr highlight;
  auto cap = boardKey("A", std::nullopt, {0, 0, 30, 26}, 11, &highlight);
  pressKey(*cap, *highlight, {0.2, 0.5}, Motion::Full);
  const auto* flash = highlight->animation("cycle.opacity");
  const auto* dip = cap->animation("cycle.transform.translation.y");
  ASSERT_TRUE(flash && dip);
  expectNear(flash->keyTimes, {0, 0.2, 0.24, 0.32, 0.5, 0.54, 0.62, 1});
  // The highlight and the cap move together: where the opacity peaks at 1, the cap sits 3 units
  // down.
  std::vector<double> opacities, dips;
  for (const auto& v : flash->values) opacities.push_back(std::get<double>(v));
  for (const auto& v : dip->values) dips.push_back(std::get<double>(v));
  expectNear(opacities, {0, 0, 1, 0, 0, 1, 0, 0});
  expectNear(dips, {0, 0, 3, 0, 0, 3, 0, 0});
  EXPECT_EQ(flash->duration, 4.8);
  // The first peak in seconds is 0.24 * 4.8 = 1.152.
  EXPECT_NEAR(num(*highlight, "opacity", now() + 0.24 * 4.8), 1, 1e-6);
}

// Setting the root's time offset must have the same effect on its sublayers as asking for a later
// media time, both for an animation that runs once and for one that repeats.
TEST_F(StageTest, ATimeOffsetShowsOneShotsAndCyclesThere) {
  auto root = ui::Layer::make();
  auto ring = clickRing({50, 50}, 1.0, Motion::Full);
  auto pulse = ui::Layer::make();
  cycle(*pulse, "opacity", {0.0, 1.0, 0.0}, {0, 0.5, 1}, 2, 0, 1.0, Motion::Full);
  root->addSublayer(ring);
  root->addSublayer(pulse);
  // The ring starts at 1.0 s and peaks 0.08 s later. The two-second pulse is then 0.54 of the way
  // through its cycle, past its own peak.
  const double e = 1.08;
  // The same tree viewed e seconds on, without moving the clock.
  root->timeOffset = e;
  EXPECT_NEAR(num(*ring, "opacity", now()), 1, 1e-6);  // the ring's peak at t + 0.08
  root->timeOffset = 0;
  EXPECT_NEAR(num(*ring, "opacity", now()), 0, 1e-6);
  // Read while the offset is 0. With the offset still set, e would be counted twice.
  const double later = num(*pulse, "opacity", now() + e);
  root->timeOffset = e;
  EXPECT_NEAR(num(*pulse, "opacity", now()), later, 1e-9);
}

// Pausing freezes the tree's local time by setting speed to 0 and holding the moment in
// timeOffset. Resuming shifts beginTime by the length of the pause. The run covers 10 units a
// second: 1 s before the pause and 0.5 s after it give 15, and the 2 s in between count for
// nothing.
TEST_F(StageTest, PausedTreeResumesWhereItStopped) {
  auto root = ui::Layer::make();
  auto l = ui::Layer::make();
  root->addSublayer(l);
  keyframes(*l, "position.x", {0.0, 100.0}, {0, 10}, Motion::Full, {true});
  clock->advance(1000ms);
  // Must be taken before speed becomes 0, while local time still follows the clock.
  const double pausedAt = root->localTime(now());
  root->speed = 0;
  root->timeOffset = pausedAt;
  clock->advance(2000ms);
  root->speed = 1;
  root->timeOffset = 0;
  // speed, timeOffset and beginTime all go back to their plain values first, because localTime
  // depends on them. The difference is then just the pause, 3 - 1 = 2 s; a leftover beginTime
  // would distort it.
  root->beginTime = 0;
  root->beginTime = root->localTime(now()) - pausedAt;
  clock->advance(500ms);
  EXPECT_NEAR(num(*l, "position.x", now()), 15, 1e-6);
}

TEST_F(StageTest, SvgPathReadsItsSubsetAndNeverLoops) {
  // Relative commands build on the current point. The q control is (200 + 6, 117 - 14) = (206,
  // 103) and its end (212, 117). The t mirrors that control through the end point: (2 * 212 - 206,
  // 2 * 117 - 103) = (218, 131).
  const ui::Path example = svgPath("M200 137 q6 -14 12 0 t12 0", 0, -20);
  ASSERT_EQ(example.elements().size(), 3u);
  EXPECT_EQ(example.elements()[0], (ui::PathElement{Kind::Move, {{200, 117}}}));
  EXPECT_EQ(example.elements()[1], (ui::PathElement{Kind::Quad, {{206, 103}, {212, 117}}}));
  EXPECT_EQ(example.elements()[2], (ui::PathElement{Kind::Quad, {{218, 131}, {224, 117}}}));

  // The table fixes what odd input yields. Extra pairs after M become lines, numbers after Z or an
  // unsupported letter are skipped, and repeated commas separate like one. A coordinate set that
  // is cut short adds nothing, and a sign without digits ends the reading, but elements read
  // before it are kept.
  struct Case {
    std::string text;
    std::vector<ui::PathElement> elements;
  } cases[] = {
      {"M0 0 10 10", {{Kind::Move, {{0, 0}}}, {Kind::Line, {{10, 10}}}}},
      {"M0 0 Z 5 5 L1 1", {{Kind::Move, {{0, 0}}}, {Kind::Close, {}}, {Kind::Line, {{1, 1}}}}},
      {"M0 0 A1 2 L3 4", {{Kind::Move, {{0, 0}}}, {Kind::Line, {{3, 4}}}}},
      {"M1,,2 ,3,4", {{Kind::Move, {{1, 2}}}, {Kind::Line, {{3, 4}}}}},
      {"M1 .", {}},
      {"M1", {}},
      {"M1 2 - 3 4", {{Kind::Move, {{1, 2}}}}},
      {"M1 2 L3", {{Kind::Move, {{1, 2}}}}},
      {"C1 2 3 4 5 6", {{Kind::Curve, {{1, 2}, {3, 4}, {5, 6}}}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(svgPath(c.text, 0, 0).elements(), c.elements) << c.text;
  // Offsets move absolute coordinates only.
  EXPECT_EQ(svgPath("M1 1 L2 2", 10, -20).elements()[1], (ui::PathElement{Kind::Line, {{12, -18}}}));
}

TEST_F(StageTest, CalloutAndLabelGeometry) {
  // A callout stands 14 units from its panel. On the left its x is 400 - 14 - w; in the second
  // case that would be negative, so it moves to 20 + 200 + 14 = 234. Its y is 2 above the row's
  // top, 148 for a row at 150; a row at 40 would give 38, which is raised to 72.
  const std::string label = "Volume";
  const double w = calloutWidth(label);
  EXPECT_EQ(w, std::ceil(ui::textWidth(label, ui::Font::system(12, ui::FontWeight::Semibold))) + 24);
  // Room on the left: left of the panel, level with the row.
  EXPECT_EQ(calloutBeside({400, 100, 200, 200}, {400, 150, 200, 20}, label), (ui::Point{400 - 14 - w, 148}));
  // No room: right of it; never above 72.
  EXPECT_EQ(calloutBeside({20, 40, 200, 200}, {20, 40, 200, 20}, label), (ui::Point{234, 72}));
  auto c = callout(label, {10, 10}, 1, Motion::Full);
  EXPECT_EQ(c->frame().width, w);
  // A pill is centred on the given point: half its width to the left of 100, and half its height
  // of 30 above 50, hence 35.
  const double pw = std::ceil(ui::textWidth("Mute", ui::Font::system(13, ui::FontWeight::Semibold))) + 30;
  auto p = pill("Mute", {100, 50}, kAccentBlue, {1, 1, 1, 1});
  EXPECT_EQ(p->frame(), (ui::Rect{100 - pw / 2, 35, pw, 30}));
  // The long text opens with one word of 400 letters, which has no space to break at and must
  // still stay within 186.
  for (const std::string& text : {std::string("Short"), std::string(400, 'w') + " long words here and there"}) {
    const ui::Size s = infoLabelTextSize(text);
    EXPECT_LE(s.width, 186);
    EXPECT_GT(s.height, 1);
  }
  EXPECT_GT(infoLabelTextSize(std::string(80, 'x') + " y").height,
            infoLabelTextSize("x").height);
}

TEST_F(StageTest, SpeakerGlyphWaves) {
  // A count of -1 chooses the slashed symbol, which takes the full width as the only sublayer.
  // From 0 up there is a narrower speaker body followed by one sublayer per wave, so 3 waves make
  // 4.
  auto slashed = speakerGlyph(-1, 20, kInk, {0, 0, 40, 30});
  ASSERT_EQ(slashed->sublayers().size(), 1u);
  EXPECT_EQ(slashed->sublayers()[0]->frame().width, 40);
  EXPECT_EQ(speakerGlyph(0, 20, kInk, {0, 0, 40, 30})->sublayers()[0]->frame().width, 27);
  auto three = speakerGlyph(3, 20, kInk, {0, 0, 40, 30});
  ASSERT_EQ(three->sublayers().size(), 4u);
  EXPECT_EQ(three->sublayers()[3]->position(), (ui::Point{25, 15}));
  EXPECT_TRUE(ui::hasSymbol("speaker.fill") && ui::hasSymbol("speaker.slash.fill") &&
              ui::hasSymbol("speaker.wave.2.fill") && ui::hasSymbol("checkmark"));
}

// The highlight is the last sublayer, so it covers the plain lettering, and it carries its own
// white copy of each text. Raising its opacity from 0 therefore lights fill and lettering at once.
// A key with no text has the highlight alone, and that is empty.
TEST_F(StageTest, BoardKeyLayout) {
  LayerPtr highlight;
  auto cap = boardKey("⌃", std::string("control"), {0, 0, 60, 26}, 11, &highlight);
  ASSERT_TRUE(highlight);
  EXPECT_EQ(highlight->opacity(), 0);
  ASSERT_EQ(cap->sublayers().size(), 3u);
  EXPECT_EQ(cap->sublayers()[0]->frame(), (ui::Rect{4, 2, 51, 14}));
  EXPECT_EQ(cap->sublayers()[1]->frame(), (ui::Rect{4, 16, 54, 8}));
  EXPECT_EQ(cap->sublayers()[1]->font().pointSize, 5.5);
  EXPECT_EQ(cap->sublayers()[2], highlight);
  ASSERT_EQ(highlight->sublayers().size(), 2u);
  for (const auto& t : highlight->sublayers()) EXPECT_EQ(t->foregroundColor(), (ui::Color{1, 1, 1, 1}));
  LayerPtr blankHighlight;
  auto blank = boardKey("", std::nullopt, {0, 0, 100, 26}, 11, &blankHighlight);
  ASSERT_EQ(blank->sublayers().size(), 1u);
  EXPECT_TRUE(blankHighlight->sublayers().empty());
}

TEST_F(StageTest, ViewImageNeedsAView) {
  // No image comes back for a null view or for one less than a unit wide. Otherwise there are two
  // pixels to a unit, so 20 becomes 40.
  EXPECT_FALSE(viewImage(nullptr));
  auto tiny = std::make_shared<ui::View>(ui::Rect{0, 0, 0.5, 10});
  EXPECT_FALSE(viewImage(tiny.get()));
  auto view = std::make_shared<ui::View>(ui::Rect{0, 0, 20, 10});
  auto img = viewImage(view.get());
  ASSERT_TRUE(img);
  EXPECT_EQ(img->pixelWidth(), 40);
}

// Every primitive on one stage, drawn at chosen times for a person to look at.
class TestStage : public StageTest {
 protected:
  // Keeps handles to the layers of interest; the root holds everything else through its sublayers.
  struct Stage {
    LayerPtr root, callout, ring, keyCap, keyHighlight, logo;
  };
  // Animations take their start from the current time, so a test sets start from the same clock
  // reading before it builds. The sublayer order is also the drawing order: the blue half goes in
  // first so that what follows lies on top of it.
  Stage build(Motion motion) {
    Stage s;
    s.root = lightStage();
    auto blue = blueStage();
    blue->setFrame({418, 0, 418, 460});
    s.root->addSublayer(blue);
    s.root->addSublayer(boxLayer({30, 30, 200, 120}, 10, {1, 1, 1, 1}));
    s.root->addSublayer(textLayer("Corvale", 22, ui::FontWeight::Bold, kInk, ui::TextAlignment::Left, {46, 40, 170, 30}));
    s.root->addSublayer(symbolLayer("checkmark", 18, kAccentBlue, {46, 80, 24, 24}));
    s.root->addSublayer(speakerGlyph(2, 18, kInk, {90, 80, 40, 24}));
    s.root->addSublayer(speakerGlyph(-1, 18, kInk, {150, 80, 30, 24}));
    s.root->addSublayer(pill("Volume up", {130, 200}, kAccentBlue, {1, 1, 1, 1}));
    s.callout = callout("Your interface", {40, 260}, 1.0, motion);
    s.root->addSublayer(s.callout);
    s.ring = clickRing({300, 100}, 0.5, motion);
    s.root->addSublayer(s.ring);
    auto pointer = pointerLayer();
    pointer->setPosition({250, 300});
    movePointer(*pointer, {{250, 300}, {300, 100}}, {0, 0.5}, motion);
    s.root->addSublayer(pointer);
    s.logo = logoLayer({460, 40, 128, 128});
    s.root->addSublayer(s.logo);
    s.root->addSublayer(svgStroke("M200 137 q6 -14 12 0 t12 0 t12 0", 250, 230, {1, 1, 1, 1}, 2));
    s.root->addSublayer(circleShape({620, 300}, 10, std::nullopt, 0, ui::Color{1, 1, 1, 1}));
    s.root->addSublayer(circleShape({660, 300}, 10, ui::Color{1, 1, 1, 1}, 1.56, std::nullopt));
    s.keyCap = boardKey("⌃", std::string("control"), {620, 360, 60, 26}, 11, &s.keyHighlight);
    pressKey(*s.keyCap, *s.keyHighlight, {0.2, 0.5}, motion);
    s.root->addSublayer(s.keyCap);
    s.root->addSublayer(boardKey("F12", std::nullopt, {690, 360, 40, 26}, 11));
    auto panel = boxLayer({600, 40, 200, 150}, 8, {1, 1, 1, 0.95});
    appear(*panel, 0.3, motion);
    s.root->addSublayer(panel);
    return s;
  }
  // Renders at t seconds after start without touching the clock, so times may be asked for in any
  // order. Each picture is also written to disk, and a failed write fails the test.
  ui::Image shoot(const Stage& s, double t, const std::string& name) {
    const ui::Image img = ui::renderLayer(*s.root, {kStageWidth, kStageHeight}, 1, start + t);
    std::filesystem::create_directories(STAGE_PICTURES);
    EXPECT_TRUE(img.writePNG(std::string(STAGE_PICTURES) + "/stage-" + name + ".png"));
    return img;
  }
  // Alpha is not compared.
  static void expectColor(const ui::Image& img, int x, int y, ui::Color c, double tolerance = 0.02) {
    const ui::Color p = img.pixel(x, y);
    EXPECT_NEAR(p.red, c.red, tolerance) << x << "," << y;
    EXPECT_NEAR(p.green, c.green, tolerance) << x << "," << y;
    EXPECT_NEAR(p.blue, c.blue, tolerance) << x << "," << y;
  }
  // Media time that counts as second 0 of the scene.
  double start = 0;
};

TEST_F(TestStage, RendersEveryPrimitiveAtItsTimes) {
  start = now();
  const Stage s = build(Motion::Full);
  const ui::Image first = shoot(s, 0, "0.00");
  expectColor(first, 10, 0, {1, 1, 1, 1});
  expectColor(first, 10, 459, kLightStageBottom);
  expectColor(first, 419, 450, rgb255(10, 111, 224));
  expectColor(first, 835, 450, rgb255(77, 166, 255));
  // The callout is absent before its time.
  expectColor(first, 46, 272, ui::Color{0.96, 0.97, 0.98, 1}, 0.05);
  const ui::Image shown = shoot(s, 1.22, "1.22");
  expectColor(shown, 46, 272, kAccentBlue, 0.03);
  // Click ring at 0.5 s: its border shows at +0.08, gone at +0.45.
  const ui::Image ringOn = shoot(s, 0.58, "0.58");
  const ui::Image ringOff = shoot(s, 0.95, "0.95");
  // Comes to 292.8 and is cut to pixel column 292.
  const double left = 300 - 0.6 * 13 + 0.6;  // the border at scale 0.6
  // The border darkens the light stage here. Once the ring is gone, the pixel must match the bare
  // background taken from the first picture, ten rows lower.
  EXPECT_LT(ringOn.pixel(static_cast<int>(left), 100).red, 0.8);
  expectColor(ringOff, static_cast<int>(left), 100, first.pixel(static_cast<int>(left), 110), 0.05);
  // The icon's right bar.
  expectColor(first, 460 + static_cast<int>(737.0 / 8), 40 + static_cast<int>(600.0 / 8), kAccentBlue, 0.03);
  // A lit key cap: white lettering on blue at the highlight's peak.
  const ui::Image lit = shoot(s, 0.24 * 4.8, "key-lit");
  const ui::Color capColor = lit.pixel(645, 372);
  EXPECT_GT(capColor.blue, 0.9);
  EXPECT_LT(capColor.red, 0.5);
  // The first press begins at 0.2 * 4.8 = 0.96 s, so at 0.1 s the key is at rest.
  const ui::Color unlit = shoot(s, 0.1, "key-unlit").pixel(645, 372);
  EXPECT_GT(unlit.red, capColor.red + 0.2);  // whiter before the press
  shoot(s, 3.0, "3.00");
}

TEST_F(TestStage, ReducedMotionShowsTheFinalStateAlways) {
  start = now();
  const Stage s = build(Motion::Reduced);
  // Held in a std::function because a lambda cannot call itself by name. It walks the whole tree,
  // so an animation on a nested layer is found too.
  std::function<void(const ui::Layer&)> noKeys = [&](const ui::Layer& l) {
    EXPECT_TRUE(l.animationKeys().empty());
    for (const auto& c : l.sublayers()) noKeys(*c);
  };
  noKeys(*s.root);
  const ui::Image a = shoot(s, 0, "reduced-0.00");
  const ui::Image b = shoot(s, 2.5, "reduced-2.50");
  // One point each on the callout, the click ring, the appearing panel and the key cap, all of
  // which would change with full motion. The colours are compared exactly, since nothing may
  // differ between the two times.
  for (auto [x, y] : {std::pair{46, 272}, std::pair{300, 100}, std::pair{700, 100}, std::pair{625, 384}}) {
    const ui::Color pa = a.pixel(x, y), pb = b.pixel(x, y);
    EXPECT_EQ(pa, pb) << x << "," << y;
  }
  expectColor(a, 46, 272, kAccentBlue, 0.03);  // the callout simply shows
}

}  // namespace
}  // namespace ostrel::ui::stage
