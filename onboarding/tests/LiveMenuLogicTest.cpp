/*
 * Checks the rules behind the live menu as plain functions, with time and pointer handed in, so no
 * controller or running clock is needed. The scene clock gives the seconds a script has really
 * played; the region test weighs them against the moment a picture goes away, and the hover rule
 * turns the row under the pointer into opening, waiting or keeping. The last tests turn to layers
 * and geometry: freezing layer time, and scaling frames and points.
 */
#include "onboarding/LiveMenuLogic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <variant>

namespace ostrel::onboarding {
namespace {

// Stands for a scene whose script counts as finished: it lies past any finite goneAfter, so a
// picture that a script takes away counts as gone.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(LiveMenuLogicTest, SceneSecondsCountOnlyUnpausedTime) {
  SceneClock c;
  c.hasScene = true;
  c.builtAt = 100;
  EXPECT_DOUBLE_EQ(sceneSeconds(c, 101), 1.0);
  // Paused from 1.0 to 3.0 s: it stays at 1.0, then goes on from there.
  c.paused = true;
  c.pausedAt = 101;
  EXPECT_DOUBLE_EQ(sceneSeconds(c, 103), 1.0);
  c.paused = false;
  // The pause is kept apart from builtAt: 103 - 100 - 2 gives 1.0 again, and half a second later
  // 1.5.
  c.pausedTotal = 2;
  EXPECT_DOUBLE_EQ(sceneSeconds(c, 103), 1.0);
  EXPECT_DOUBLE_EQ(sceneSeconds(c, 103.5), 1.5);
  // A rebuilt scene goes on at the time it had shown.
  c.elapsedAtBuild = 4;
  EXPECT_DOUBLE_EQ(sceneSeconds(c, 103.5), 5.5);
  SceneClock none;
  EXPECT_EQ(sceneSeconds(none, 50), 0);
  // Either flag alone turns the 5.5 s of this clock into infinity; each round works on a copy, so
  // the flags are not combined.
  for (auto flag : {&SceneClock::reducedMotion, &SceneClock::userActed}) {
    SceneClock f = c;
    f.*flag = true;
    EXPECT_EQ(sceneSeconds(f, 103.5), kInf);
  }
}

TEST(LiveMenuLogicTest, MenuRegionTable) {
  auto submenuLayer = ui::Layer::make();
  std::vector<ScriptedSubmenu> scripted{{submenuLayer, {300, 60, 200, 100}, nullptr}};
  bool visible = true;
  auto vis = [&](std::size_t) { return visible; };
  MenuRegion r;
  r.mainFrame = {516, 32, 300, 400};
  r.statusItem = {516, 3, 30, 20};
  const ui::Point inMain{600, 100}, inItem{520, 10}, inSub{350, 100}, outside{100, 400};
  struct Case {
    const char* name;
    std::function<void(MenuRegion&)> change;
    ui::Point p;
    bool expected;
  };
  // Each row changes a copy of r and asks about one point. The limit is exclusive: at exactly 6.85
  // s the picture is gone, at 6.8 s it still counts.
  const Case cases[] = {
      {"main", [](MenuRegion&) {}, inMain, true},
      {"status item", [](MenuRegion&) {}, inItem, true},
      {"outside", [](MenuRegion&) {}, outside, false},
      {"scripted submenu shown", [](MenuRegion&) {}, inSub, true},
      {"no picture", [](MenuRegion& m) { m.mainFrame = kNullRect; }, inMain, false},
      {"gone at 6.85", [](MenuRegion& m) { m.goneAfter = 6.85; m.sceneSeconds = 6.85; }, inMain, false},
      {"before 6.85", [](MenuRegion& m) { m.goneAfter = 6.85; m.sceneSeconds = 6.8; }, inMain, true},
      {"reduced motion", [](MenuRegion& m) { m.goneAfter = 6.85; m.sceneSeconds = kInf; }, inMain, false},
      {"live: scripted no more", [](MenuRegion& m) { m.live = true; }, inSub, false},
      {"live: open submenu", [](MenuRegion& m) { m.live = true; m.openSubmenu = {300, 60, 200, 100}; }, inSub, true},
  };
  for (const Case& c : cases) {
    MenuRegion m = r;
    c.change(m);
    EXPECT_EQ(menuRegionContains(m, scripted, c.p, vis), c.expected) << c.name;
  }
  visible = false;
  EXPECT_FALSE(menuRegionContains(r, scripted, inSub, vis));
}

TEST(LiveMenuLogicTest, ScriptedSubmenuCountsWhileMoreThanHalfShows) {
  ScriptedSubmenu s{ui::Layer::make(), {}, nullptr};
  EXPECT_TRUE(scriptedSubmenuVisible(s, 0));
  ui::LayerAnimation fade = ui::LayerAnimation::basic("opacity", 1.0, 0.0, 1.0);
  fade.beginTime = 10;
  {
    ui::Transaction t;
    ui::Transaction::setDisableActions(true);
    // The layer's own opacity is already 0 while the fade still shows about 0.6 at 10.4 s, so the
    // answer has to come from the presented value.
    s.layer->setOpacity(0);
  }
  s.layer->addAnimation(fade, "fade");
  EXPECT_TRUE(scriptedSubmenuVisible(s, 10.4));
  EXPECT_FALSE(scriptedSubmenuVisible(s, 10.6));
  EXPECT_FALSE(scriptedSubmenuVisible(ScriptedSubmenu{}, 0));
}

TEST(LiveMenuLogicTest, HoverTable) {
  ui::MenuItem target("Target Device"), pair("Output Pair");
  struct Case {
    const char* name;
    HoverInput in;
    HoverAction expected;
  };
  // The first pointer is the root being hovered, the second the open one. OpenNow without a root
  // closes at once. A timer already running for the same row is left alone, since restarting it
  // with each move would keep putting off the switch.
  const Case cases[] = {
      {"no submenu open: open now", {&target, nullptr, nullptr, false, false}, HoverAction::OpenNow},
      {"click on another root: at once", {&pair, &target, nullptr, true, false}, HoverAction::OpenNow},
      {"click on a disabled root closes", {nullptr, &target, nullptr, true, false}, HoverAction::OpenNow},
      {"root to root: after the delay", {&pair, &target, nullptr, false, false}, HoverAction::StartTimer},
      {"within the same row: left alone", {&pair, &target, &pair, false, true}, HoverAction::LeaveTimer},
      {"back to the open root: cancel", {&target, &target, &pair, false, true}, HoverAction::KeepOpen},
      {"an ordinary row: close after the delay", {nullptr, &target, &pair, false, true}, HoverAction::StartTimer},
      {"nothing open, nothing hovered", {nullptr, nullptr, nullptr, false, false}, HoverAction::KeepOpen},
  };
  for (const Case& c : cases) EXPECT_EQ(menuHoverAction(c.in), c.expected) << c.name;
}

TEST(LiveMenuLogicTest, PauseFreezesTheSceneAndResumeGoesOnFromTheSameFrame) {
  auto root = ui::Layer::make();
  auto scene = ui::Layer::make();
  root->addSublayer(scene);
  auto dot = ui::Layer::make();
  scene->addSublayer(dot);
  ui::LayerAnimation move = ui::LayerAnimation::basic("opacity", 0.0, 1.0, 4.0);
  move.beginTime = 100;
  dot->addAnimation(move, "move");
  auto opacityAt = [&](double media) { return std::get<double>(*dot->presentationValue("opacity", media)); };
  EXPECT_NEAR(opacityAt(101), 0.25, 1e-6);
  // The pause is set on the parent, yet the animation on dot stands still too. One second of four
  // has played, hence 0.25; one more after resuming at 103 makes 0.5.
  pauseLayerTime(*scene, 101);
  EXPECT_NEAR(opacityAt(103), 0.25, 1e-6);
  resumeLayerTime(*scene, 103);
  EXPECT_NEAR(opacityAt(103), 0.25, 1e-6);
  EXPECT_NEAR(opacityAt(104), 0.5, 1e-6);
  auto overlay = ui::Layer::make();
  copyLayerTiming(*scene, *overlay);
  EXPECT_EQ(overlay->beginTime, scene->beginTime);
  EXPECT_EQ(overlay->speed, 1);
}

TEST(LiveMenuLogicTest, ShellsAndPanelPointsFollowTheScale) {
  EXPECT_EQ(liveShellFrame({516, 32}, {300, 400}, 0.5), (ui::Rect{516, 32, 150, 200}));
  // Stage to panel: the offset from the shell's corner divided by the scale, so (50, 20) at 0.5
  // becomes (100, 40).
  EXPECT_EQ(panelPoint({566, 52}, {516, 32, 150, 200}, 0.5), (ui::Point{100, 40}));
  EXPECT_EQ(delayUntil(1.75, 1.0), 0.75);
  // A moment already past gives 0, not -1.4.
  EXPECT_EQ(delayUntil(3.6, 5.0), 0);
}

}  // namespace
}  // namespace ostrel::onboarding
