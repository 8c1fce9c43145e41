/*
 * Checks the scripted menu scenes of the onboarding slides in two ways. The first tests build fake
 * panels with known geometry, pass them to enableScript, devicePairScene or launchAtLoginScene,
 * and compare the returned marks, the layer order and the opacities with computed values. The
 * later ones, on MenuSceneFrames, let showMenuOnStage build the pictures from labelled menus, run
 * the same scene functions, render the stage at chosen times and compare pixels. Both depend on a
 * row index meaning the same item in the mirror, the row rectangles and the highlights. The frame
 * tests also need their manual clock installed before a scene is built.
 */
#include "onboarding/internal/MenuScenes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "onboarding/MenuMirror.h"
#include "onboarding/tests/OnboardingTestSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"

namespace ostrel::onboarding {
namespace {

// --- Fake menu pictures: rows 26 high from y 5, no images ---

struct FakePanel {
  // The stage side of a panel: its layer, with rectangles in stage points and one highlight per
  // item.
  ShownMirror shown;
  // The menu side of the same panel: the items, with row frames in the menu's own unscaled points.
  MenuMirror mirror;
};

// Builds both halves of a panel in step. Indices in rowless get an item but no row. They take no
// height either: with row 1 rowless, row 2 starts at y 31, where row 1 would have been.
FakePanel fakePanel(ui::Point origin, double width, double scale,
                    const std::vector<ui::ItemState>& states,
                    const std::set<std::size_t>& rowless = {}) {
  FakePanel p;
  p.shown.layer = ui::Layer::make();
  p.shown.scale = scale;
  double y = 5;
  for (std::size_t i = 0; i < states.size(); ++i) {
    auto item = std::make_shared<ui::MenuItem>("row");
    item->setState(states[i]);
    p.mirror.items.push_back(item);
    if (rowless.count(i)) {
      // An item without a row still gets an entry in each list. Skipping it would shift the
      // indices of the rows after it, and lookups by item index would hit the wrong row.
      p.mirror.rowFrames.push_back(kNullRect);
      p.shown.rowRects.push_back(kNullRect);
      p.shown.rowHighlights.push_back(nullptr);
      continue;
    }
    const ui::Rect local{0, y, width, 26};
    p.mirror.rowFrames.push_back(local);
    // Stage position is the origin plus the local position times the scale. With origin y 32 and
    // scale 0.5, row 0 starts at 32 + 2.5 and is 13 high.
    p.shown.rowRects.push_back(
        {origin.x + local.x * scale, origin.y + local.y * scale, width * scale, 26 * scale});
    auto highlight = ui::Layer::make();
    // Highlights start hidden, so an opacity of 1 or an animation found later was put there by the
    // scene function under test.
    highlight->setOpacity(0);
    p.shown.layer->addSublayer(highlight);
    p.shown.rowHighlights.push_back(highlight);
    y += 26;
  }
  // Five points of padding below the last row match the five above the first: 12 rows give 5 + 312
  // + 5 = 322, the height the callout test counts on.
  p.mirror.size = {width, y + 5};
  p.shown.frame = {origin.x, origin.y, width * scale, (y + 5) * scale};
  return p;
}

std::vector<ui::ItemState> offs(std::size_t n) {
  return std::vector<ui::ItemState>(n, ui::ItemState::Off);
}

// A scene with the fake pictures on it, as showMenuOn leaves them.
struct FakeScene {
  LayerPtr scene = lightStage();
  MenuStage menu;
  // Stacks the menu bar, then the main panel, then the submenus. A panel without a layer is left
  // out of the scene but keeps its entry in the menu, so submenu indices stay fixed.
  FakeScene(const FakePanel& main, const std::vector<FakePanel>& submenus = {}) {
    menu.menuBar = ui::Layer::make();
    // The status item starts at the panel's left edge, which puts its centre at panel x + 15, y 3
    // + 10 = 13. The enable test expects the first click there.
    menu.statusItemFrame = {main.shown.frame.x, 3, 30, 20};
    menu.main = main.shown;
    menu.mainMirror = main.mirror;
    scene->addSublayer(menu.menuBar);
    if (main.shown.layer) scene->addSublayer(main.shown.layer);
    for (const auto& s : submenus) {
      menu.submenus.push_back(s.shown);
      menu.submenuMirrors.push_back(s.mirror);
      if (s.shown.layer) scene->addSublayer(s.shown.layer);
    }
  }
  // The pointer is owned by this scene's mirror and is good only while the FakeScene lives. Scene
  // functions find the row by this address, so it has to come from the same mirror.
  const ui::MenuItem* mainItem(std::size_t i) const { return menu.mainMirror.items[i].get(); }
  const ui::MenuItem* subItem(std::size_t s, std::size_t i) const {
    return menu.submenuMirrors[s].items[i].get();
  }
};

// The point the tests expect when a row can't be found: the middle of the panel's top edge, not of
// its area. A frame at x 400, y 32 and 140 wide gives (470, 32).
ui::Point topCentre(const ui::Rect& r) {
  return {r.x + r.width / 2, r.y};
}
// Rowless items have a null highlight, which counts as not animated.
bool animated(const LayerPtr& l) {
  return l && !l->animationKeys().empty();
}
// Walks the whole layer tree, because an animation left on a nested highlight would break reduced
// motion just as one on the scene would.
void expectStill(const ui::Layer& l) {
  EXPECT_TRUE(l.animationKeys().empty());
  for (const auto& c : l.sublayers()) expectStill(*c);
}

class MenuScenesTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::Application::shared(); }
};

TEST_F(MenuScenesTest, PictureLookupsUseTheMirrorAndThePanel) {
  const FakePanel p = fakePanel({400, 32}, 280, 0.5,
                                {ui::ItemState::Off, ui::ItemState::On, ui::ItemState::On}, {1});
  // Items 1 and 2 are both On, but 1 has no row, so the selection found is 2. Looking up item 1
  // itself gives nothing for the same reason.
  EXPECT_EQ(mirrorSelectedIndex(p.mirror), 2u);
  EXPECT_EQ(mirrorItemIndex(p.mirror, p.mirror.items[1].get()), std::nullopt);
  // A row point lies 90 local points in from the row's left edge, at mid height. At scale 0.5 that
  // is 400 + 45 across and 32 + 2.5 + 6.5 down.
  EXPECT_EQ(rowPoint(p.shown, 0), (ui::Point{445, 32 + 2.5 + 6.5}));
  // A rowless index falls back to the top centre of the panel, and an empty panel to the origin,
  // so callers get a point in either case.
  EXPECT_EQ(rowPoint(p.shown, 1), topCentre(p.shown.frame));
  EXPECT_EQ(rowPoint(ShownMirror{}, 0), (ui::Point{0, 0}));
}

TEST_F(MenuScenesTest, EnableSceneWithoutAMainPanelIsTheBarePicture) {
  // A default panel has no layer, which is how a missing main picture looks to the scene
  // functions. They must then return empty marks and leave the scene as it was.
  FakePanel none;
  FakeScene s(none);
  const std::size_t before = s.scene->sublayers().size();
  const SceneMarks marks = enableScript(*s.scene, s.menu, nullptr, Motion::Full);
  EXPECT_FALSE(marks.pointer);
  EXPECT_TRUE(marks.rings.empty() && marks.callouts.empty());
  EXPECT_EQ(s.scene->sublayers().size(), before);
}

// The callout sits 14 points from the panel, and its top is 12 above the point it is level with,
// but no higher than 72. Row 0 is centred at 50, so 50 - 12 = 38 becomes 72. Without the volume
// item the level is the panel's middle, 32 + 161, giving 181.
TEST_F(MenuScenesTest, EnableSceneAimsAtTheVolumeRowAndPlacesItsCallout) {
  const std::string label = "Turn Corvale on";
  // The expected positions are worked out from the measured label width, so they hold whatever the
  // font makes of it. In the "just fits" case the width cancels out: 22 + w - 14 - w = 8.
  const double w = calloutWidth(label);
  struct Case {
    const char* name;
    double panelX;
    bool found;
    ui::Point callout;
  } cases[] = {
      // Room on the left: left of the panel, level with the row but not above 72.
      {"left", 400, true, {400 - 14 - w, 72}},
      // 8 points of room exactly still fits on the left.
      {"just fits", 22 + w, true, {8, 72}},
      // Less room: right of the panel.
      {"right", 20, true, {20 + 280 + 14, 72}},
      // Volume item missing: level with the middle of the panel's frame.
      {"missing", 400, false, {400 - 14 - w, 32 + 322 / 2.0 - 12}},
  };
  for (const auto& c : cases) {
    FakeScene s(fakePanel({c.panelX, 32}, 280, 1, offs(12)));
    const auto* volume = c.found ? s.mainItem(0) : nullptr;
    const SceneMarks m = enableScript(*s.scene, s.menu, volume, Motion::Full);
    ASSERT_TRUE(m.pointer) << c.name;
    ASSERT_EQ(m.rings.size(), 2u);
    ASSERT_EQ(m.callouts.size(), 1u);
    EXPECT_NEAR(m.callouts[0]->frame().x, c.callout.x, 1e-9) << c.name;
    EXPECT_NEAR(m.callouts[0]->frame().y, c.callout.y, 1e-9) << c.name;
    const ui::Point a{c.panelX + 15, 13};
    // Row 0 is centred at y 32 + 5 + 13 = 50. Without the item the second click goes to the top
    // centre of the panel.
    const ui::Point b = c.found ? ui::Point{c.panelX + 90, 50} : topCentre(s.menu.main.frame);
    EXPECT_EQ(m.rings[0]->position(), a) << c.name;
    EXPECT_EQ(m.rings[1]->position(), b) << c.name;
    // Equal neighbours in the path are stretches where the pointer stays put: at its start, and on
    // the status item before it moves to the row.
    EXPECT_EQ(m.pointerPath, (std::vector<ui::Point>{{230, 330}, {230, 330}, a, a, b})) << c.name;
    EXPECT_EQ(animated(s.menu.main.rowHighlights[0]), c.found) << c.name;
    // Rings, callout and pointer over the picture, in that order.
    const auto& layers = s.scene->sublayers();
    // Two rings, one callout and the pointer make the last four layers, so the first ring is
    // fourth from the end.
    ASSERT_GE(layers.size(), 4u);
    EXPECT_EQ(layers[layers.size() - 4], m.rings[0]);
    EXPECT_EQ(layers.back(), m.pointer);
  }
}

// Reduced motion shows the finished state at once: panel, lit row and callout visible, with no
// animation anywhere. Pointer and rings are still returned, but at opacity 0.
TEST_F(MenuScenesTest, EnableSceneWithReducedMotion) {
  FakeScene s(fakePanel({400, 32}, 280, 1, offs(6)));
  const SceneMarks m = enableScript(*s.scene, s.menu, s.mainItem(0), Motion::Reduced);
  expectStill(*s.scene);
  EXPECT_EQ(s.menu.main.rowHighlights[0]->opacity(), 1);
  EXPECT_EQ(m.callouts[0]->opacity(), 1);
  EXPECT_EQ(m.pointer->opacity(), 0);
  for (const auto& r : m.rings) EXPECT_EQ(r->opacity(), 0);
  EXPECT_EQ(s.menu.main.layer->opacity(), 1);
}

// Main menu: 0 volume, 1 target root, 2 pair root, 3..5 others. Targets:
// three rows; pairs: two rows.
struct DeviceCase {
  const char* name;
  int selected;   // in the targets, −1 none
  int suggested;  // −1 none, 3 a row not in the picture
  // Makes a difference when the suggestion is another row than the selected one: the row is lit
  // either way, but the click ring comes only when this is true.
  bool armed;
  // Whether a ring on the targets panel is expected. The pair ring is there in each case, so the
  // count is 2 or 1.
  bool ring;
  int lit;  // the target row lit, −1 none
};

// A suggestion found in the picture decides the lit row; a null or unknown one falls back to the
// selected row. With neither, no row is lit and the ring goes to the top centre of the panel.
TEST_F(MenuScenesTest, DeviceSceneRingsOnlyAClickThatHappens) {
  const DeviceCase cases[] = {
      {"suggested not found", 1, 3, false, true, 1},
      {"none suggested", 1, -1, false, true, 1},
      {"suggested is current", 1, 1, false, true, 1},
      {"other, not armed", 1, 2, false, false, 2},
      {"other, armed", 1, 2, true, true, 2},
      {"nothing selected or suggested", -1, -1, false, true, -1},
  };
  for (const auto& c : cases) {
    std::vector<ui::ItemState> targetStates = offs(3);
    if (c.selected >= 0) targetStates[c.selected] = ui::ItemState::On;
    const FakePanel main = fakePanel({500, 32}, 280, 1, offs(6));
    const FakePanel targets = fakePanel({180, 60}, 300, 1, targetStates);
    const FakePanel pairs = fakePanel({0, 90}, 490, 1, {ui::ItemState::Off, ui::ItemState::On});
    FakeScene s(main, {targets, pairs});
    const auto stranger = std::make_shared<ui::MenuItem>("elsewhere");
    // Index 3 has to be caught before subItem is called, as the targets mirror holds only items 0
    // to 2. The stranger is a real item that the mirror doesn't contain, which is a different case
    // from null.
    const ui::MenuItem* suggested = c.suggested < 0    ? nullptr
                                    : c.suggested == 3 ? stranger.get()
                                                       : s.subItem(0, c.suggested);
    const SceneMarks m = devicePairScene(
        *s.scene, s.menu, {s.mainItem(1), s.mainItem(2), suggested, c.armed}, Motion::Full);
    ASSERT_TRUE(m.pointer) << c.name;
    ASSERT_EQ(m.rings.size(), c.ring ? 2u : 1u) << c.name;
    const ShownMirror& s0 = s.menu.submenus[0];
    // Lit row 1 gives (180 + 90, 60 + 5 + 26 + 13) = (270, 104); with nothing lit the point is
    // (330, 60).
    const ui::Point onTarget =
        c.lit < 0 ? topCentre(s0.frame) : rowPoint(s0, static_cast<std::size_t>(c.lit));
    if (c.ring) {
      EXPECT_EQ(m.rings[0]->position(), onTarget) << c.name;
    }
    // The pair ring is the last one whether or not a target ring comes before it. It lands on row
    // 1, the pair that is On.
    EXPECT_EQ(m.rings.back()->position(), rowPoint(s.menu.submenus[1], 1)) << c.name;
    // With lit at -1 no index matches, so the loop then demands that none of the three rows is
    // animated.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(animated(s0.rowHighlights[i]), i == c.lit) << c.name << " " << i;
    // The pointer passes the target root, rests on the target row and goes on to the pair root. It
    // makes this trip even when the target click has no ring.
    ASSERT_EQ(m.pointerPath.size(), 6u);
    EXPECT_EQ(m.pointerPath[2], onTarget) << c.name;
    EXPECT_EQ(m.pointerPath[3], onTarget) << c.name;
    EXPECT_EQ(m.pointerPath[1], rowPoint(s.menu.main, 1));
    EXPECT_EQ(m.pointerPath[4], rowPoint(s.menu.main, 2));
    EXPECT_EQ(m.callouts.size(), 2u);
  }
}

TEST_F(MenuScenesTest, DeviceSceneNeedsBothSubmenus) {
  const FakePanel main = fakePanel({500, 32}, 280, 1, offs(6));
  FakeScene one(main, {fakePanel({180, 60}, 300, 1, offs(3))});
  const std::size_t before = one.scene->sublayers().size();
  // One submenu entry is too few, even though the main panel is there: no marks come back and no
  // layers are added.
  EXPECT_FALSE(devicePairScene(*one.scene, one.menu, {}, Motion::Full).pointer);
  EXPECT_EQ(one.scene->sublayers().size(), before);
  FakePanel noMain;
  FakeScene bare(noMain,
                 {fakePanel({180, 60}, 300, 1, offs(3)), fakePanel({0, 90}, 490, 1, offs(2))});
  EXPECT_FALSE(devicePairScene(*bare.scene, bare.menu, {}, Motion::Full).pointer);
  // A submenu without picture keeps its place: no layer, no script of its own.
  FakePanel noTargets;
  // Here the list has two entries and only the first lacks a layer. The scene goes ahead with the
  // pair alone, hence one callout and one ring.
  FakeScene half(main,
                 {noTargets, fakePanel({0, 90}, 490, 1, {ui::ItemState::On, ui::ItemState::Off})});
  const SceneMarks m =
      devicePairScene(*half.scene, half.menu, {half.mainItem(1), half.mainItem(2)}, Motion::Full);
  ASSERT_TRUE(m.pointer);
  EXPECT_EQ(m.callouts.size(), 1u);
  EXPECT_EQ(m.rings.size(), 1u);
}

// The still picture is the end of the script: main menu with the pair root lit, the pair panel and
// its callout. What belongs to the targets step is hidden.
TEST_F(MenuScenesTest, DeviceSceneWithReducedMotionShowsOnlyThePair) {
  const FakePanel main = fakePanel({500, 32}, 280, 1, offs(6));
  FakeScene s(main, {fakePanel({180, 60}, 300, 1, {ui::ItemState::On, ui::ItemState::Off}),
                     fakePanel({0, 90}, 490, 1, {ui::ItemState::Off, ui::ItemState::On})});
  const SceneMarks m = devicePairScene(
      *s.scene, s.menu, {s.mainItem(1), s.mainItem(2), nullptr, false}, Motion::Reduced);
  expectStill(*s.scene);
  const ShownMirror& s0 = s.menu.submenus[0];
  const ShownMirror& s1 = s.menu.submenus[1];
  EXPECT_EQ(s0.layer->opacity(), 0);
  EXPECT_EQ(s0.rowHighlights[0]->opacity(), 1);  // lit, but inside the hidden panel
  EXPECT_EQ(s.menu.main.rowHighlights[1]->opacity(), 0);
  EXPECT_EQ(m.callouts[0]->opacity(), 0);
  EXPECT_EQ(s.menu.main.rowHighlights[2]->opacity(), 1);
  EXPECT_EQ(s1.layer->opacity(), 1);
  EXPECT_EQ(s1.rowHighlights[1]->opacity(), 1);
  EXPECT_EQ(m.callouts[1]->opacity(), 1);
  EXPECT_EQ(m.pointer->opacity(), 0);
  for (const auto& r : m.rings) EXPECT_EQ(r->opacity(), 0);
}

// Main menu for slide 7: 0 login, 1 tips, 2 about, 3 other.
TEST_F(MenuScenesTest, LaunchSceneArmsTheTipsCardAndClicksAbout) {
  struct Case {
    const char* name;
    double elapsed;
    // Reduced motion leaves the tips row unarmed even at elapsed 0.
    Motion motion;
    bool tipsRow, about;
    // Whether tipsItem is set. Elapsed 5.39 still arms it and 5.4 no longer does, so the limit
    // itself counts as too late. A missing about item has no influence on it.
    bool armed;
  } cases[] = {
      {"first build", 0, Motion::Full, true, true, true},
      {"rebuilt early", 5.39, Motion::Full, true, true, true},
      {"rebuilt late", 5.4, Motion::Full, true, true, false},
      {"reduced", 0, Motion::Reduced, true, true, false},
      {"no tips row", 0, Motion::Full, false, true, false},
      {"no about", 0, Motion::Full, true, false, true},
  };
  for (const auto& c : cases) {
    std::set<std::size_t> rowless;
    // Without its row the tips item can't be armed. The about row moves up by 26, and the expected
    // points follow because they are read from the panel's rectangles.
    if (!c.tipsRow) rowless.insert(1);
    FakeScene s(fakePanel({400, 32}, 280, 1, offs(4), rowless));
    // Records each call of the info builder, to prove that it runs exactly once, with this scene
    // and the about point.
    std::vector<std::pair<ui::Layer*, ui::Point>> infos;
    LayerPtr info;
    const LaunchMarks m = launchAtLoginScene(
        *s.scene, s.menu,
        {s.mainItem(0), s.mainItem(1), c.about ? s.mainItem(2) : nullptr, c.elapsed}, c.motion,
        [&](ui::Layer& scene, ui::Point at) {
          infos.emplace_back(&scene, at);
          info = ui::Layer::make();
          scene.addSublayer(info);
        });
    EXPECT_EQ(m.tipsItem.has_value(), c.armed) << c.name;
    if (c.armed) {
      EXPECT_EQ(*m.tipsItem, 1u);
      EXPECT_EQ(m.tipsRowFrame, s.menu.main.rowRects[1]);
    }
    // The about click, the end of the pointer path and the info card share this one point,
    // including the fallback when the about item is missing.
    const ui::Point pa = c.about ? rowPoint(s.menu.main, 2) : topCentre(s.menu.main.frame);
    EXPECT_EQ(m.aboutPoint, pa) << c.name;
    ASSERT_EQ(m.rings.size(), 1u);
    EXPECT_EQ(m.rings[0]->position(), pa) << c.name;
    EXPECT_EQ(m.pointerPath.back(), pa) << c.name;
    ASSERT_EQ(infos.size(), 1u) << c.name;
    EXPECT_EQ(infos[0].first, s.scene.get());
    EXPECT_EQ(infos[0].second, pa);
    // The cover goes on top of everything, the info card included.
    const auto& layers = s.scene->sublayers();
    EXPECT_EQ(layers.back(), m.cover);
    EXPECT_EQ(layers[layers.size() - 2], info);
    EXPECT_EQ(m.cover->frame(), (ui::Rect{0, 0, kStageWidth, kStageHeight}));
    // The time stays 6.85 in each of these cases: elapsed, reduced motion and missing rows don't
    // change it. Only the scene without a panel, tested below, has no value.
    EXPECT_EQ(m.menuGoneAfter, std::optional<double>(6.85));
  }
}

TEST_F(MenuScenesTest, LaunchSceneWithReducedMotionAndWithoutAPanel) {
  FakeScene s(fakePanel({400, 32}, 280, 1, offs(4)));
  bool built = false;
  const LaunchMarks m =
      launchAtLoginScene(*s.scene, s.menu, {s.mainItem(0), s.mainItem(1), s.mainItem(2), 0},
                         Motion::Reduced, [&](ui::Layer&, ui::Point) { built = true; });
  expectStill(*s.scene);
  EXPECT_TRUE(built);
  // The still picture here is the info card alone, so the menu panel is hidden along with the
  // cover, pointer, ring and callout. The about row keeps its highlight inside the hidden panel.
  for (const auto& l : {m.cover, m.pointer, m.rings[0], m.callouts[0], s.menu.main.layer}) {
    EXPECT_EQ(l->opacity(), 0);
  }
  EXPECT_EQ(s.menu.main.rowHighlights[2]->opacity(), 1);
  EXPECT_EQ(s.menu.main.rowHighlights[0]->opacity(), 0);
  EXPECT_EQ(s.menu.main.rowHighlights[1]->opacity(), 0);

  FakePanel none;
  FakeScene bare(none);
  // Without a panel this scene still makes its pointer and cover, unlike the enable and device
  // scenes, which return empty marks. A null info builder is accepted.
  const LaunchMarks b = launchAtLoginScene(*bare.scene, bare.menu, {}, Motion::Full, nullptr);
  EXPECT_FALSE(b.menuGoneAfter);
  EXPECT_TRUE(b.pointer && b.cover);
  EXPECT_EQ(bare.scene->sublayers().back(), b.cover);
}

// --- Frames of the real pictures ---

// A status menu like the real one: labelled rows.
struct LabelledMenus {
  std::shared_ptr<ui::Menu> main = std::make_shared<ui::Menu>(),
                            targets = std::make_shared<ui::Menu>(),
                            pairs = std::make_shared<ui::Menu>();
  // Title and size by item address; rowView uses it to build a row. An item that didn't come
  // through add has no entry and gets no view.
  std::map<const ui::MenuItem*, std::pair<std::string, ui::Size>> rows;
  std::vector<std::shared_ptr<ui::MenuItem>> mainItems;

  std::shared_ptr<ui::MenuItem> add(ui::Menu& menu, const std::string& title, double w, double h,
                                    ui::ItemState state = ui::ItemState::Off) {
    auto item = std::make_shared<ui::MenuItem>(title);
    item->setState(state);
    menu.addItem(item);
    rows[item.get()] = {title, {w, h}};
    return item;
  }
  LabelledMenus() {
    for (const char* t : {"Volume Control", "Target Device", "Output Pair", "Launch at Login",
                          "Show Tooltips", "About & Support", "Quit Corvale"}) {
      mainItems.push_back(add(*main, t, 260, 24));
    }
    add(*targets, "Built-in Speakers", 280, 24);
    add(*targets, "Studio Interface", 280, 24, ui::ItemState::On);
    add(*targets, "USB Audio", 280, 24);
    add(*pairs, "Outputs 1-2", 420, 30, ui::ItemState::On);
    add(*pairs, "Outputs 3-4", 420, 30);
  }
  // The callbacks capture this object by address, so it has to outlive the returned source and
  // stay where it is. The fixture keeps it as a member for that reason.
  MenuPictureSource source() const {
    MenuPictureSource s;
    // Index 0 is the main menu, 1 the targets and 2 the pairs, the numbers DeviceSlide passes to
    // showMenuOnStage. The item callback gives the main row each submenu hangs from, and nothing
    // for 0.
    s.menu = [this](long i) -> const ui::Menu* {
      return i == 0 ? main.get() : i == 1 ? targets.get() : i == 2 ? pairs.get() : nullptr;
    };
    s.item = [this](long i) { return i == 1 ? mainItems[1] : i == 2 ? mainItems[2] : nullptr; };
    s.rowView = [this](const MenuItemPtr& item) -> ViewPtr {
      const auto it = rows.find(item.get());
      if (it == rows.end()) return nullptr;
      auto row = std::make_shared<ui::View>(
          ui::Rect{0, 0, it->second.second.width, it->second.second.height});
      auto label = std::make_shared<ui::Label>((item->state() == ui::ItemState::On ? "✓ " : "   ") +
                                               it->second.first);
      label->setTextColor(kInk);
      // The label keeps 14 points free on each side, so a row 260 wide has text up to 246. rowEnd
      // samples in the free strip at the right.
      label->setFrame({14, 4, it->second.second.width - 28, it->second.second.height - 8});
      row->addSubview(label);
      return row;
    };
    s.openLeft = true;
    s.clockText = "Mon 3 Jun 14:05";
    return s;
  }
};

class MenuSceneFrames : public MenuScenesTest {
 protected:
  void SetUp() override {
    MenuScenesTest::SetUp();
    // The manual clock goes in before the media time is read and before a test builds its scene.
    // Nothing here advances it, so the times given to shoot count from the moment the scene was
    // built.
    previous_ = dispatch::setDefaultClock(clock_);
    start_ = ui::currentMediaTime();
  }
  // The default clock is shared beyond this fixture, so the previous one has to go back or later
  // tests would run on a clock that stands still.
  void TearDown() override { dispatch::setDefaultClock(previous_); }
  // Renders the scene t seconds after start_ and saves the frame too, for example as
  // /slide1-0.50.png under STAGE_PICTURES. The scale is 1, so a stage point and a pixel have the
  // same coordinates, which at() relies on.
  ui::Image shoot(const LayerPtr& scene, int slide, double t) {
    const ui::Image img = ui::renderLayer(*scene, {kStageWidth, kStageHeight}, 1, start_ + t);
    std::filesystem::create_directories(STAGE_PICTURES);
    char name[64];
    std::snprintf(name, sizeof name, "/slide%d-%.2f.png", slide, t);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(img.writePNG(std::string(STAGE_PICTURES) + name));
    return img;
  }
  static ui::Color at(const ui::Image& img, ui::Point p) {
    return img.pixel(static_cast<int>(p.x), static_cast<int>(p.y));
  }
  // Runs from 0 to 3. The 2.85 used below means an average of 0.95 per channel, nearly white, and
  // a lit row has to be at least 0.1 darker than a plain one.
  static double lightness(ui::Color c) { return c.red + c.green + c.blue; }
  static bool near(ui::Color a, ui::Color b, double tolerance = 0.04) {
    return std::abs(a.red - b.red) < tolerance && std::abs(a.green - b.green) < tolerance &&
           std::abs(a.blue - b.blue) < tolerance;
  }
  // Right end of a row, clear of its text.
  static ui::Point rowEnd(const ShownMirror& panel, std::size_t row) {
    const ui::Rect r = panel.rowRects[row];
    return {r.maxX() - 12, r.y + r.height / 2};
  }
  static ui::Point calloutEdge(const LayerPtr& c) {
    const ui::Rect f = c->frame();
    return {f.x + 7, f.y + f.height / 2};
  }

  LabelledMenus menus;
  MenuPictureRecords records;
  std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>(300000);
  std::shared_ptr<dispatch::Clock> previous_;
  double start_ = 0;
};

TEST_F(MenuSceneFrames, EnableSlide) {
  auto scene = lightStage();
  const MenuStage menu = showMenuOnStage(*scene, {}, menus.source(), records);
  ASSERT_TRUE(menu.main.layer);
  const SceneMarks m = enableScript(*scene, menu, menus.mainItems[0].get(), Motion::Full);
  const ui::Image early = shoot(scene, 1, 0.5);
  const ui::Image lit = shoot(scene, 1, 1.8);
  // The volume row is lit (darker than the row under it) once the panel is in.
  EXPECT_LT(lightness(at(lit, rowEnd(menu.main, 0))),
            lightness(at(lit, rowEnd(menu.main, 3))) - 0.1);
  // Pins the row used for comparison to nearly white, so the check above can't pass on two dark
  // rows.
  EXPECT_GT(lightness(at(lit, rowEnd(menu.main, 3))), 2.85);
  const ui::Image callout = shoot(scene, 1, 2.3);
  EXPECT_TRUE(near(at(callout, calloutEdge(m.callouts[0])), kAccentBlue))
      << lightness(at(callout, calloutEdge(m.callouts[0])));
  // The same spot isn't blue at 0.5, which shows that the callout arrives later and that the blue
  // isn't part of the background.
  EXPECT_FALSE(near(at(early, calloutEdge(m.callouts[0])), kAccentBlue));
}

TEST_F(MenuSceneFrames, DeviceSlide) {
  auto scene = lightStage();
  const MenuStage menu = showMenuOnStage(*scene, {1, 2}, menus.source(), records);
  ASSERT_EQ(menu.submenus.size(), 2u);
  ASSERT_TRUE(menu.submenus[0].layer && menu.submenus[1].layer);
  const SceneMarks m = devicePairScene(
      *scene, menu, {menus.mainItems[1].get(), menus.mainItems[2].get(), nullptr, false},
      Motion::Full);
  const ShownMirror& s0 = menu.submenus[0];
  const ShownMirror& s1 = menu.submenus[1];
  const ui::Image a = shoot(scene, 2, 1.7);
  // S0 is in with its selected row (1) lit, darker than row 2.
  EXPECT_GT(lightness(at(a, rowEnd(s0, 2))), 2.85);
  EXPECT_LT(lightness(at(a, rowEnd(s0, 1))), lightness(at(a, rowEnd(s0, 2))) - 0.1);
  // The target root in the main menu is lit at the same time as the row in its submenu.
  EXPECT_LT(lightness(at(a, rowEnd(menu.main, 1))), lightness(at(a, rowEnd(menu.main, 3))) - 0.1);
  const ui::Image b = shoot(scene, 2, 4.0);
  EXPECT_GT(lightness(at(b, rowEnd(s1, 1))), 2.85);  // S1 shown
  const ui::Image c = shoot(scene, 2, 5.0);
  // Row 0 is the pair that is On, so by 5.0 the highlight is on it, while row 1 stays plain.
  EXPECT_LT(lightness(at(c, rowEnd(s1, 0))), lightness(at(c, rowEnd(s1, 1))) - 0.1);
  EXPECT_TRUE(near(at(c, calloutEdge(m.callouts[1])), kAccentBlue));
  // The interface callout left with S0 (the pair callout lies where it was).
  for (const auto& gone : {s0.layer, m.callouts[0]}) {
    // Asks the layers for their animated opacity at 5.0, since a pixel there could belong to the
    // other callout. The value has to be exactly 0, not just faint.
    EXPECT_EQ(std::get<double>(*gone->presentationValue("opacity", start_ + 5.0)), 0);
  }
}

TEST_F(MenuSceneFrames, LaunchAtLoginSlide) {
  auto scene = lightStage();
  const MenuStage menu = showMenuOnStage(*scene, {}, menus.source(), records);
  const LaunchMarks m = launchAtLoginScene(
      *scene, menu,
      {menus.mainItems[3].get(), menus.mainItems[4].get(), menus.mainItems[5].get(), 0},
      Motion::Full,
      [](ui::Layer& on, ui::Point p) { on.addSublayer(clickRing(p, 0, Motion::Reduced)); });
  ASSERT_TRUE(m.tipsItem);
  // Right after the start the cover still hides the stage, so a point in the middle shows plain
  // ink.
  EXPECT_TRUE(near(shoot(scene, 7, 0.05).pixel(400, 300), kInk));
  const ui::Image login = shoot(scene, 7, 1.9);
  EXPECT_LT(lightness(at(login, rowEnd(menu.main, 3))),
            lightness(at(login, rowEnd(menu.main, 5))) - 0.1);
  // Row 4 is compared with row 3, which was lit at 1.9, so this also shows that the earlier
  // highlight has gone. The next check does the same with rows 5 and 4.
  const ui::Image tips = shoot(scene, 7, 4.0);
  EXPECT_LT(lightness(at(tips, rowEnd(menu.main, 4))),
            lightness(at(tips, rowEnd(menu.main, 3))) - 0.1);
  // Taken before 6.85, the time after which the scene reports the menu gone; later there would be
  // no rows to compare.
  const ui::Image about = shoot(scene, 7, 6.4);
  EXPECT_LT(lightness(at(about, rowEnd(menu.main, 5))),
            lightness(at(about, rowEnd(menu.main, 4))) - 0.1);
}

}  // namespace
}  // namespace ostrel::onboarding
