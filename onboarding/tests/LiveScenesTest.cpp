/*
 * Builds the level, switch and mix scenes on their own and checks them at chosen instants, both as
 * layer values and as pixels. The manual clock is installed before a scene is built and is not
 * moved afterwards; a test reads or renders at start + t, so times can be taken in any order.
 * Reduced motion must give a resting picture without animations. The functions that show live
 * state work on a scene already built: they replace its cycling animations with fixed values, so
 * each case needs a suitable scene to start from.
 */
#include "onboarding/internal/LiveScenes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "common/Localization.h"
#include "common/tests/StringTablesBundle.h"
#include "menu/OutputPairRow.h"
#include "onboarding/tests/OnboardingTestSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/ui/Application.h"

namespace ostrel::onboarding {
namespace {

using Kind = ui::PathElement::Kind;

// Every layer of a tree, depth first.
void forEach(const ui::Layer& l, const std::function<void(const ui::Layer&)>& f) {
  f(l);
  for (const auto& c : l.sublayers()) forEach(*c, f);
}

// Gathers the animation keys of the whole tree, repeats included. An empty result proves that a
// reduced-motion scene moves nowhere.
std::vector<std::string> allKeys(const ui::Layer& root) {
  std::vector<std::string> keys;
  forEach(root, [&](const ui::Layer& l) {
    for (const auto& k : l.animationKeys()) keys.push_back(k);
  });
  return keys;
}

// Returns the first layer, depth first, whose text matches exactly, or null. The walk cannot stop
// early, so the check on found keeps a later match from replacing it. The pointer is good only
// while the tree lives.
const ui::Layer* findText(const ui::Layer& root, const std::string& text) {
  const ui::Layer* found = nullptr;
  forEach(root, [&](const ui::Layer& l) {
    if (!found && l.kind() == ui::LayerKind::Text && l.text() == text) found = &l;
  });
  return found;
}

void expectRect(const ui::Rect& a, const ui::Rect& b) {
  EXPECT_NEAR(a.x, b.x, 1e-9);
  EXPECT_NEAR(a.y, b.y, 1e-9);
  EXPECT_NEAR(a.width, b.width, 1e-9);
  EXPECT_NEAR(a.height, b.height, 1e-9);
}

// Channels run from 0 to 1. White fails on its red, and a grey cannot pass because its red and
// blue are about equal.
bool isBlue(ui::Color c) { return c.blue > 0.85 && c.red < 0.45; }

class LiveScenesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::Application::shared();
    previous_ = dispatch::setDefaultClock(clock);
    // Taken after the manual clock is in place: scenes built in the test begin at this time, so
    // start + t is t seconds into them.
    start = ui::currentMediaTime();
  }
  void TearDown() override { dispatch::setDefaultClock(previous_); }
  // The path must name a number that the layer has, since the value is unwrapped without a check.
  static double num(const ui::Layer& l, const std::string& path, double media) {
    return std::get<double>(*l.presentationValue(path, media));
  }
  // The scene as the stage shows it, moved by the slide's scene offset.
  ui::Image shoot(const LayerPtr& scene, double t, const std::string& name, ui::Point offset = {70, 80},
                  const ui::View* panel = nullptr, ui::Rect panelFrame = {}) {
    scene->setSublayerTransform(ui::LayerTransform::translation(offset.x, offset.y));
    // At scale 1 a stage point is also a pixel, so tests can sample the image with stage
    // coordinates.
    ui::Image img = ui::renderLayer(*scene, {kStageWidth, kStageHeight}, 1, start + t);
    if (panel) {
      // The live panel is a view above the stage; drawn over the picture here.
      const ui::Image p = panel->render(1);
      img = ui::Image::drawn({kStageWidth, kStageHeight}, 1, [&](ui::Graphics& g) {
        g.drawImage(img, {0, 0, kStageWidth, kStageHeight});
        g.drawImage(p, panelFrame);
      });
    }
    std::filesystem::create_directories(STAGE_PICTURES);
    EXPECT_TRUE(img.writePNG(std::string(STAGE_PICTURES) + "/" + name + ".png"));
    return img;
  }
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(200000);
  std::shared_ptr<dispatch::Clock> previous_;
  double start = 0;
};

// A live-panel stand-in: one real pair row and a second one below it.
std::shared_ptr<ui::View> pairPanel() {
  // The rows lie 32 apart, at y 6 and 38, with a margin of 5 on both sides of the 490 wide row.
  // Only the first is selected, and its ceiling is 80 percent.
  auto panel = std::make_shared<ui::View>(ui::Rect{0, 0, 500, 80});
  for (int i = 0; i < 2; ++i) {
    menu::CorvaleOutputPairMenuRowSpec spec;
    spec.title = i == 0 ? "Desk speakers" : "Headphones";
    spec.channels = i == 0 ? "Outputs 1-2" : "Outputs 3-4";
    spec.shortcut = i == 0 ? "\u2303\u2325\u2318" "1" : "\u2303\u2325\u2318" "2";
    spec.selected = i == 0;
    spec.ceilingPercent = i == 0 ? 80 : 100;
    auto row = menu::CorvaleOutputPairMenuRow::create(&spec);
    row->adoptMenuWidth(490);
    row->setFrame({5, 6 + 32.0 * i, 490, menu::kOutputPairRowHeight});
    panel->addSubview(row);
  }
  return panel;
}

// --- Level ---

TEST_F(LiveScenesTest, LevelReducedMotionRestsLow) {
  auto panel = pairPanel();
  const PairPanelLayout layout = pairPanelLayout(60, 500, 80);
  const LevelScene s = levelBalanceScene(layout.trackX, panel.get(), layout.panelFrame, Motion::Reduced);
  EXPECT_TRUE(allKeys(*s.scene).empty());
  // The cap rests at 35 percent. Its travel starts at 124 and covers the track height of 176, so
  // it stands at 124 + 0.65 * 176 = 238.4. The fill and the ticks below are scaled by the same
  // 0.35.
  EXPECT_EQ(s.cap->position(), (ui::Point{layout.trackX, 238.4}));
  int scaled = 0;
  forEach(*s.scene, [&](const ui::Layer& l) {
    if (l.transform().scaleY != 1) {
      EXPECT_EQ(l.transform().scaleY, 0.35);
      ++scaled;
    }
  });
  EXPECT_EQ(scaled, 3);  // the fill and both tick columns
  ASSERT_TRUE(s.levelCallout && s.balanceCallout);
  EXPECT_EQ(s.levelCallout->opacity(), 1);
  EXPECT_EQ(s.balanceCallout->opacity(), 1);
  EXPECT_EQ(s.levelCallout->frame().y, layout.panelFrame.maxY() + 14);
  shoot(s.scene, 0, "slide4-reduced", {0, 0}, panel.get(), layout.panelFrame);
}

TEST_F(LiveScenesTest, LevelWithoutPanelHasNoCallouts) {
  // Without a panel there is nothing for the callouts to point at, so neither is made; the fader
  // itself is still drawn.
  const LevelScene s = levelBalanceScene(kPairFaderDefaultX, nullptr, std::nullopt, Motion::Full);
  EXPECT_FALSE(s.levelCallout || s.balanceCallout);
  // The track: the third layer after band and symbol.
  ASSERT_GE(s.scene->sublayers().size(), 3u);
  EXPECT_EQ(s.scene->sublayers()[2]->frame().x, 94);
  EXPECT_EQ(s.scene->sublayers()[2]->frame().height, 176);
  EXPECT_NE(findText(*s.scene, "Pair level"), nullptr);
}

TEST_F(LiveScenesTest, LevelCalloutsCentreUnderSliderAndPivot) {
  auto panel = pairPanel();
  // Not the frame the layout would give, so callouts placed at fixed positions would miss their
  // centres here.
  const ui::Rect p{300, 150, 500, 80};
  const LevelScene s = levelBalanceScene(200, panel.get(), p, Motion::Full);
  const LevelCalloutCentres c = levelCalloutCentres(panel.get(), p);
  const auto& row = *panel->subviews()[0];
  const ui::Rect slider = dynamic_cast<menu::CorvaleOutputPairMenuRow&>(*panel->subviews()[0]).ceilingSlider().frame();
  // Adds up the offsets from panel to row to slider, then half the slider's width, which gives a
  // stage x because the panel frame is in stage space.
  EXPECT_EQ(c.level, p.x + row.frame().x + slider.x + slider.width / 2);
  const ui::Rect l = s.levelCallout->frame(), b = s.balanceCallout->frame();
  EXPECT_NEAR(l.x + l.width / 2, c.level, 1e-9);
  EXPECT_NEAR(b.x + b.width / 2, c.balance, 1e-9);
  // The balance callout fades in 1.4 s after the level one.
  EXPECT_EQ(num(*s.levelCallout, "opacity", start + 1.1), 0);
  EXPECT_EQ(num(*s.levelCallout, "opacity", start + 1.5), 1);
  EXPECT_EQ(num(*s.balanceCallout, "opacity", start + 2.5), 0);
  EXPECT_EQ(num(*s.balanceCallout, "opacity", start + 2.9), 1);
}

TEST_F(LiveScenesTest, LevelFramesMoveTheCapAndKeepBlueTicksInTheBand) {
  auto panel = pairPanel();
  const PairPanelLayout layout = pairPanelLayout(60, 500, 80);
  const LevelScene s = levelBalanceScene(layout.trackX, panel.get(), layout.panelFrame, Motion::Full);
  const double x = layout.trackX;
  // The cap's animated y, as the pair demo reads it.
  EXPECT_NEAR(num(*s.cap, "position.y", start + 0.5), 124, 1e-9);
  EXPECT_NEAR(num(*s.cap, "position.y", start + 3.0), 238.4, 1e-9);
  // Reads the animated position back as a level: (300 - 238.4) / 176 is 0.35.
  EXPECT_EQ(pairDemoPercent(pairFaderLevel(num(*s.cap, "position.y", start + 3.0))), 35);
  const int ix = static_cast<int>(x);
  for (double t : {0.0, 1.5, 2.6, 4.5}) {
    char name[32];
    std::snprintf(name, sizeof name, "slide4-%.1f", t);
    const ui::Image img = shoot(s.scene, t, name, {0, 0}, panel.get(), layout.panelFrame);
    const double capY = num(*s.cap, "position.y", start + t);
    // The fill reaches the cap: blue just below it, grey track above.
    EXPECT_TRUE(isBlue(img.pixel(ix, static_cast<int>(capY) + 14))) << t;
    // At its highest the cap is at 124, and 16 above that is 108, outside its travel, so the upper
    // side is sampled only once the cap has come down past 150.
    if (capY > 150) {
      EXPECT_FALSE(isBlue(img.pixel(ix, static_cast<int>(capY) - 16))) << t;
    }
    // Blue ticks show inside the band, grey ones above it.
    bool blueInBand = false;
    // This column runs through the ticks left of the track. They have gaps, so one blue pixel in
    // the band is enough, while above the band not one pixel may be blue.
    for (int y = 256; y <= 287; ++y) blueInBand = blueInBand || isBlue(img.pixel(ix - 16, y));
    EXPECT_TRUE(blueInBand) << t;
    for (int y = 120; y < 254; ++y) EXPECT_FALSE(isBlue(img.pixel(ix - 16, y))) << t << " " << y;
  }
  // High at 0 s, falling at 1.5 s, low at 2.6 s, rising again at 4.5 s.
  EXPECT_EQ(num(*s.cap, "position.y", start), 124);
  EXPECT_GT(num(*s.cap, "position.y", start + 1.5), 150);
  EXPECT_NEAR(num(*s.cap, "position.y", start + 2.6), 238.4, 1e-9);
  EXPECT_LT(num(*s.cap, "position.y", start + 4.5), 150);
}

// --- Switch speakers ---

TEST_F(LiveScenesTest, SwitchLightsRoutesAndKeysInTurn) {
  const SwitchScene s = switchPairsScene(Motion::Full);
  // A lit route has opacity 1 and a dim one 0.25. The two limits leave a gap between them, so a
  // route caught in the middle of a fade counts as neither.
  auto lit = [&](std::size_t i, double t) { return num(*s.paths[i], "opacity", start + t) > 0.99; };
  auto dim = [&](std::size_t i, double t) { return num(*s.paths[i], "opacity", start + t) < 0.26; };
  EXPECT_TRUE(lit(0, 1.5));
  // The loop opens with the last pair still lit; the first route takes over later, which is why
  // route 2 is expected at 0.3 s.
  EXPECT_TRUE(lit(2, 0.3));
  EXPECT_TRUE(dim(1, 0.3));
  EXPECT_TRUE(lit(1, 5.0));
  EXPECT_TRUE(dim(0, 5.0));
  EXPECT_NEAR(num(*s.paths[0], "lineWidth", start + 1.5), 7 * 0.78, 1e-9);
  // The card sits at scene (432.5, 44.8): stage (502.5, 124.8).
  EXPECT_EQ(s.card->frame().x, 432.5);
  EXPECT_EQ(s.card->frame().y, 44.8);
  // The node labels share the x computed from "3-4".
  std::vector<double> labelXs;
  for (const auto& n : s.nodes) {
    for (const auto& c : n->sublayers()) {
      if (c->kind() == ui::LayerKind::Text) labelXs.push_back(c->frame().x);
    }
  }
  ASSERT_EQ(labelXs.size(), 3u);
  EXPECT_EQ(labelXs[0], labelXs[1]);
  EXPECT_EQ(labelXs[1], labelXs[2]);
  // The left edge is worked out once, by centring "3-4" on 0.78 * 21.75 = 16.965, and used for all
  // three labels; labels centred one by one would not line up.
  EXPECT_NEAR(labelXs[0], 0.78 * 21.75 - ui::textWidth("3-4", ui::Font::system(11, ui::FontWeight::Bold)) / 2,
              1e-9);
  expectRect(s.nodes[0]->frame(), switchDesignRect(414, 58, 112, 68));
  // The input's dashes run two whole periods of [14.04, 6.24] per loop.
  const auto* dashes = s.inputDashes->animation("cycle.lineDashPhase");
  ASSERT_NE(dashes, nullptr);
  // One period is 14.04 + 6.24 = 20.28, and two make 40.56. A shift by whole periods ends on the
  // pattern it began with, so the loop repeats without a jump.
  EXPECT_NEAR(std::get<double>(dashes->values[1]), -40.56, 1e-9);
  EXPECT_EQ(dashes->duration, 1.1);

  // Frames: the lit route's middle is blue, the pressed key shows its highlight.
  const struct {
    double t;
    std::size_t route, key;
  } frames[] = {{0.4, 2, 0}, {1.6, 0, 0}, {5.1, 1, 1}, {8.6, 2, 2}};
  // At 0.4 s the first key is already down while the last route is still lit: the key leads and
  // the route follows. In the other frames the two agree.
  for (const auto& f : frames) {
    char name[32];
    std::snprintf(name, sizeof name, "slide5-%.1f", f.t);
    const ui::Image img = shoot(s.scene, f.t, name);
    const double ys[3] = {92, 160, 228};
    for (std::size_t i = 0; i < 3; ++i) {
      // Route i near its end: design (411, y_i); 0 and 2 come in level there.
      const ui::Point p = switchDesignPoint(411, ys[i]);
      // Adds the offset of (70, 80) by which shoot moves the scene onto the stage.
      const ui::Color c = img.pixel(static_cast<int>(p.x + 70), static_cast<int>(std::round(p.y + 80)));
      EXPECT_EQ(isBlue(c), i == f.route) << f.t << " route " << i << " " << c.red;
    }
    for (std::size_t k = 0; k < 3; ++k) {
      // Starts from the card's stage corner, goes 12 in and 24.9 further for each key, then 3 more
      // to land near the key's left edge.
      const ui::Color c = img.pixel(static_cast<int>(502.5 + 12 + 24.9 * k + 3), static_cast<int>(124.8 + 16 + 30));
      EXPECT_EQ(isBlue(c), k == f.key) << f.t << " key " << k;
    }
  }
}

TEST_F(LiveScenesTest, SwitchReducedMotionShowsTheRestState) {
  const SwitchScene s = switchPairsScene(Motion::Reduced);
  // The first pair is shown as the one in use, with fixed values in place of the animations that
  // would otherwise supply them.
  EXPECT_TRUE(allKeys(*s.scene).empty());
  EXPECT_EQ(s.nodes[0]->opacity(), 1);
  EXPECT_EQ(s.nodes[0]->transform(), ui::LayerTransform::scale(1.035).translated(3.12, 0));
  EXPECT_EQ(s.nodes[1]->opacity(), 0.48);
  EXPECT_EQ(s.nodes[2]->transform(), ui::LayerTransform::scale(0.98));
  EXPECT_EQ(s.paths[0]->lineWidth(), 7 * 0.78);
  EXPECT_EQ(s.paths[1]->opacity(), 0.25);
  EXPECT_EQ(s.keyBlues[0]->opacity(), 1);
  EXPECT_EQ(s.keyBlues[1]->opacity(), 0);
  // 103 is 14 + 0.5 * 178, the middle of the curve, and so the second word is the one lit. The
  // reveal is as wide as the whole run, 206, so nothing of the curve is cut off.
  EXPECT_EQ(s.curveKnob->position(), (ui::Point{103, 44}));
  EXPECT_EQ(s.curveReveal->bounds().width, 206);
  EXPECT_EQ(s.curveWordOn[1]->opacity(), 1);
  EXPECT_EQ(s.curveWordOn[0]->opacity(), 0);
  for (const auto& bar : s.logoBars) EXPECT_EQ(bar->transform().scaleY, 1);
  shoot(s.scene, 0, "slide5-reduced");
}

// Each language's three curve words stay inside their slots under the curve;
// the pictures show them.
TEST_F(LiveScenesTest, TheCurveWordsFitTheirSlotsInEveryLanguage) {
  common::testing::StringTablesBundle bundle("curve", {"en"});
  for (const std::string& code : CRSupportedLanguageCodes()) {
    // Text and interface language are both set before the scene is built, because its words are
    // taken over at that point; that is why each language gets a scene of its own.
    CRSetLanguageChoice(code);
    ui::setInterfaceLanguage(code);
    const SwitchScene s = switchPairsScene(Motion::Reduced);
    for (const auto& word : s.curveWordText)
      EXPECT_LE(ui::textWidth(word->text(), word->font()), word->frame().width) << code << ": " << word->text();
    shoot(s.scene, 0, "slide5-curve-" + code);
  }
  // The interface language is not tied to this test's objects, so it is put back for the tests
  // that follow.
  ui::setInterfaceLanguage("en");
}

TEST_F(LiveScenesTest, SwitchCurveAndWords) {
  const SwitchScene s = switchPairsScene(Motion::Full);
  expectRect(s.curveLineFrame, {236.6, 224, 178, 30});
  // The run is the line's frame grown by 14 on each side: 236.6 - 14 = 222.6 across, and 178 + 28
  // = 206 wide.
  expectRect(s.curveRun->frame(), {222.6, 210, 206, 58});
  const auto* y = s.curveKnob->animation("cycle.position.y");
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->values.size(), 103u);
  // The knob sets off 3 percent into the 3.5 s loop and crosses in 76 percent of it, at a steady
  // pace in x. With 38 percent of the way done it is at 14 + 67.64 = 81.64.
  EXPECT_NEAR(num(*s.curveKnob, "position.x", start + 0.03 * 3.5 + 0.38 * 0.76 * 3.5), 14 + 0.38 * 178, 1e-6);
  // "Fade out" lit while the knob falls, "Switch" while it is low.
  EXPECT_NEAR(num(*s.curveWordOn[0], "opacity", start + 0.2 * 3.5), 1, 1e-9);
  EXPECT_NEAR(num(*s.curveWordOn[1], "opacity", start + 0.4 * 3.5), 1, 1e-9);
  EXPECT_NEAR(num(*s.curveWordOn[1], "opacity", start + 0.2 * 3.5), 0, 1e-9);
  for (std::size_t k = 0; k < 3; ++k) {
    const ui::Rect u = s.curveUnderline[k]->frame();
    EXPECT_EQ(u.y, 280);
    // The centres lie 65 apart around the middle of the curve, 236.6 + 89 = 325.6, so at 260.6,
    // 325.6 and 390.6; the two 31s cancel out.
    EXPECT_NEAR(u.x + u.width / 2, 325.6 - 31 + 65 * (static_cast<double>(k) - 1) + 31, 1e-9);
  }
}

TEST_F(LiveScenesTest, LivePairLightsTheNodeInUse) {
  const struct {
    std::uint32_t left;
    int node;  // -1: none
  } cases[] = {{1, 0}, {3, 1}, {5, 2}, {7, -1}};
  for (const auto& c : cases) {
    // A new scene for each case, because showing a live pair takes out the cycle animations for
    // good.
    const SwitchScene s = switchPairsScene(Motion::Full);
    showLivePairOn(s, livePairIndex(c.left), Motion::Full);
    for (std::size_t i = 0; i < 3; ++i) {
      const bool live = static_cast<int>(i) == c.node;
      // Output 7 belongs to none of the three nodes, so in that case each of them has to be dim.
      EXPECT_EQ(s.nodes[i]->opacity(), live ? 1 : 0.48) << c.left << " " << i;
      EXPECT_EQ(s.paths[i]->opacity(), live ? 1 : 0.25);
      EXPECT_EQ(s.keyBlues[i]->opacity(), live ? 1 : 0);
      EXPECT_EQ(s.nodes[i]->animation("live.spring") != nullptr, live);
      for (const auto& l : {s.nodes[i], s.paths[i], s.keys[i], s.keyBlues[i]}) {
        // Searching from position 0 and getting 0 means that the key starts with the prefix. A
        // cycle animation left on the layer would go on covering the values just set.
        for (const auto& k : l->animationKeys()) EXPECT_NE(k.rfind("cycle.", 0), 0u) << k;
      }
    }
    for (const auto& l : {s.curveRun, s.curveReveal, s.curveKnob, s.curveWordOn[0], s.curveWordOn[1], s.curveWordOn[2]}) {
      for (const auto& k : l->animationKeys()) EXPECT_NE(k.rfind("cycle.", 0), 0u) << k;
    }
    // The logo keeps breathing.
    EXPECT_NE(s.logoBars[1]->animation("cycle.transform.scale.y"), nullptr);
    if (c.left == 3) {
      const ui::Image img = shoot(s.scene, 1.0, "slide5-live");
      const ui::Point p = switchDesignPoint(411, 160);
      EXPECT_TRUE(isBlue(img.pixel(static_cast<int>(p.x + 70), static_cast<int>(std::round(p.y + 80)))));
      EXPECT_TRUE(isBlue(img.pixel(static_cast<int>(502.5 + 12 + 24.9 + 3), static_cast<int>(124.8 + 46))));
    }
  }
  // Reduced motion: no spring.
  const SwitchScene r = switchPairsScene(Motion::Reduced);
  showLivePairOn(r, 0, Motion::Reduced);
  EXPECT_TRUE(allKeys(*r.scene).empty());
  // A scene without nodes is left alone.
  showLivePairOn(SwitchScene{}, 0, Motion::Full);
}

// --- Mix ---

TEST_F(LiveScenesTest, MixTargetsAreTheGrownModeKeys) {
  const MixScene s = checkMixScene(Motion::Full);
  ASSERT_EQ(s.targets.size(), 3u);
  // Gives the mode of the first target that contains the point, or -1 when the click would hit
  // none.
  auto hit = [&](ui::Point p) -> int {
    for (const auto& t : s.targets) {
      if (t.rect.contains(p)) return t.argument;
    }
    return -1;
  };
  // B's cap in scene space: card (22, 56) + board (15, 46) + (190, 41).
  const ui::Rect b{227, 143, 36, 26};
  EXPECT_EQ(hit({b.x - 1.5, b.y + 10}), 0);
  EXPECT_EQ(hit({b.maxX() + 1.5, b.maxY() + 1.5}), 0);
  // The caps are 41 apart, and (18, 13) is the centre of a cap of 36 by 26. The targets reach a
  // little past the caps: 1.5 outside still hits, 3 outside does not.
  EXPECT_EQ(hit({b.x + 41 + 18, b.y + 13}), 1);
  EXPECT_EQ(hit({b.x + 82 + 18, b.y + 13}), 2);
  EXPECT_EQ(hit({b.x - 41 + 18, b.y + 13}), -1);                 // V
  EXPECT_EQ(hit({37 + 47 + 30, 102 + 72 + 13}), -1);             // ⌃
  EXPECT_EQ(hit({37 + 11 + 34 * 4 + 14, 102 + 10 + 13}), -1);    // a digit
  EXPECT_EQ(hit({b.x - 3, b.y + 10}), -1);
  EXPECT_EQ(s.keys[0]->frame(), (ui::Rect{190, 41, 36, 26}));

  ASSERT_NE(findText(*s.scene, "150 Hz"), nullptr);
  ASSERT_NE(findText(*s.scene, "60 Hz"), nullptr);
  // The waves: ten humps for Focus, nine for Night.
  std::vector<int> humps;
  forEach(*s.scene, [&](const ui::Layer& l) {
    // Picks the waves out by their stroke colour, as the scene offers no handle for them.
    if (l.kind() != ui::LayerKind::Shape || !l.strokeColor() || *l.strokeColor() != rgb255(141, 188, 244)) return;
    int quads = 0;
    // Each hump is one quadratic curve, so counting those elements counts the humps.
    for (const auto& e : l.path().elements()) quads += e.kind == Kind::Quad;
    humps.push_back(quads);
  });
  EXPECT_EQ(humps, (std::vector<int>{10, 9}));
  // Captions: each one the shortcut label of its mode.
  EXPECT_EQ(s.labels[1]->text(), "Bass Night  \xC2\xB7  On / Off");
  EXPECT_EQ(s.liveLabel->opacity(), 0);
}

TEST_F(LiveScenesTest, MixReducedMotionRestsOnBassFocus) {
  const MixScene s = checkMixScene(Motion::Reduced);
  EXPECT_TRUE(allKeys(*s.scene).empty());
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(s.labels[k]->opacity(), k == 0 ? 1 : 0);
    EXPECT_EQ(s.graphics[k]->opacity(), k == 0 ? 1 : 0);
    EXPECT_EQ(s.keyBlues[k]->opacity(), k == 0 ? 1 : 0);
  }
  int held = 0;
  // A held key is drawn 2 points lower, so counting that exact shift counts the keys held down.
  forEach(*s.scene, [&](const ui::Layer& l) { held += l.transform() == ui::LayerTransform::translation(0, 2); });
  EXPECT_EQ(held, 3);
  shoot(s.scene, 0, "slide6-reduced");
}

TEST_F(LiveScenesTest, MixFramesRotateThroughTheModes) {
  const MixScene s = checkMixScene(Motion::Full);
  // The pulse runs on its own keys.
  int pulses = 0;
  forEach(*s.scene, [&](const ui::Layer& l) { pulses += l.animation("cycle.pulse") && l.animation("cycle.pulse.fade"); });
  EXPECT_EQ(pulses, 2);
  // Stage points: Focus's flat outline, Night's flat top, Mono's merged bar, and B, N, M.
  const ui::Point focus{581, 243}, night{657, 243}, mono{698, 226};
  // Each point is 3 in and 22 down from the corner of its cap: B's cap is at (227, 143) in the
  // scene and at (297, 223) on the stage. The others follow 41 apart.
  const ui::Point keys[3] = {{300, 245}, {341, 245}, {382, 245}};
  const struct {
    double t;
    int mode;
  } frames[] = {{0.3, 0}, {3.5, 1}, {6.7, 2}};
  for (const auto& f : frames) {
    char name[32];
    std::snprintf(name, sizeof name, "slide6-%.1f", f.t);
    const ui::Image img = shoot(s.scene, f.t, name);
    auto blueAt = [&](ui::Point p) {
      const ui::Color c = img.pixel(static_cast<int>(p.x), static_cast<int>(p.y));
      return c.blue > 0.8 && c.red < 0.4;
    };
    // Each point is also expected not to be blue in the other two modes, so drawings of two modes
    // showing at once would fail here.
    EXPECT_EQ(blueAt(focus), f.mode == 0) << f.t;
    EXPECT_EQ(blueAt(night), f.mode == 1) << f.t;
    EXPECT_EQ(blueAt(mono), f.mode == 2) << f.t;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(isBlue(img.pixel(static_cast<int>(keys[k].x), static_cast<int>(keys[k].y))), k == f.mode) << f.t << " " << k;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(num(*s.labels[k], "opacity", start + f.t) > 0.99, k == f.mode) << f.t << " " << k;
  }
}

TEST_F(LiveScenesTest, LiveMixShowsTheRealModes) {
  const MixScene s = checkMixScene(Motion::Full);
  // Mono turned on from outside the window: Mono is the last mode touched.
  const MixState entry{BassMode::off, false}, now{BassMode::off, true};
  // No mode has been touched in the window yet, hence -1. The mode is then inferred from what
  // differs between entry and now, and here that is mono alone.
  showLiveMixOn(s, mixModesOn(now), inferredMixMode(-1, entry, now), Motion::Full);
  EXPECT_EQ(s.liveLabel->text(), "Mono  \xC2\xB7  On");
  EXPECT_EQ(s.liveLabel->opacity(), 1);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(s.keyBlues[k]->opacity(), k == 2 ? 1 : 0);
    EXPECT_EQ(s.graphics[k]->opacity(), k == 2 ? 1 : 0);
    // The three scripted captions give way to the single live label, which also carries the real
    // on or off state.
    EXPECT_EQ(s.labels[k]->opacity(), 0);
    EXPECT_EQ(s.keys[k]->transform(), ui::LayerTransform::identity());
    for (const auto& l : {s.keys[k], s.keyBlues[k], s.labels[k], s.graphics[k]}) {
      for (const auto& key : l->animationKeys()) EXPECT_NE(key.rfind("cycle.", 0), 0u) << key;
    }
  }
  // The waves keep pulsing; Mono's lines keep drawing.
  int pulses = 0;
  forEach(*s.scene, [&](const ui::Layer& l) { pulses += l.animation("cycle.pulse") != nullptr; });
  EXPECT_EQ(pulses, 2);
  const ui::Image img = shoot(s.scene, 1.0, "slide6-live");
  EXPECT_TRUE(isBlue(img.pixel(382, 245)));   // M lit
  EXPECT_FALSE(isBlue(img.pixel(300, 245)));  // B not
  // Bass Night switched off by a click on N.
  showLiveMixOn(s, mixModesOn(MixState{BassMode::off, true}), 1, Motion::Reduced);
  EXPECT_EQ(s.liveLabel->text(), "Bass Night  \xC2\xB7  Off");
  EXPECT_EQ(s.graphics[1]->opacity(), 1);
  // An empty scene has no layers to change, and the call has to return without touching any.
  showLiveMixOn(MixScene{}, MixModesOn{}, 0, Motion::Full);
}

}  // namespace
}  // namespace ostrel::onboarding
