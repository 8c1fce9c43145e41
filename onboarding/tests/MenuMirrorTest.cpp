/*
 * Checks how a menu is turned into a picture for the onboarding stage. A row source supplies a
 * view for each item, the views are stacked in a container, the container is rendered to an image,
 * and the image is scaled and placed with its submenus beside it. What was placed goes into a
 * records object, which later refreshes rely on. Plain views of fixed sizes make the geometry
 * exact, while a second scene uses the real row classes to write PNG files for looking at.
 */
#include "onboarding/MenuMirror.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "menu/OutputPairRow.h"
#include "menu/Rows.h"
#include "onboarding/tests/OnboardingTestSupport.h"
#include "platform/ui/Application.h"

namespace ostrel::onboarding {
namespace {

// Items whose rows are plain views of fixed sizes (or none), a separator
// and a hidden item; a row source that makes them.
struct FakeMenu {
  std::shared_ptr<ui::Menu> menu = std::make_shared<ui::Menu>();
  // Keyed by the item's address, so an item must stay alive as long as its entry is used. The menu
  // holds it, and a test that takes an item out of the menu keeps its own pointer.
  std::map<const ui::MenuItem*, std::function<ViewPtr()>> rows;

  MenuItemPtr add(const std::string& title, std::function<ViewPtr()> row) {
    auto item = std::make_shared<ui::MenuItem>(title);
    menu->addItem(item);
    // An empty function leaves no entry, and the row source then answers null: that is how an item
    // without a row is made.
    if (row) rows[item.get()] = std::move(row);
    return item;
  }
  MenuItemPtr addFixed(const std::string& title, double w, double h) {
    // A new view is made on every call, so rendering the same menu twice never moves a view from
    // one container to another.
    return add(title, [w, h] { return std::make_shared<ui::View>(ui::Rect{0, 0, w, h}); });
  }
  void addSeparator() { menu->addItem(ui::MenuItem::separator()); }
  MenuItemPtr addHidden(const std::string& title, double w, double h) {
    // The hidden item does have a row, so a test can tell that it is skipped for being hidden and
    // not for lacking a view.
    auto item = addFixed(title, w, h);
    item->setHidden(true);
    return item;
  }
  RowViewSource source() const {
    // The returned function points back at this object, which therefore has to outlive it and stay
    // where it is.
    return [this](const MenuItemPtr& item) -> ViewPtr {
      const auto it = rows.find(item.get());
      return it == rows.end() ? nullptr : it->second();
    };
  }
};

class MenuMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::Application::shared(); }
};

TEST_F(MenuMirrorTest, RowsStackFromFiveWithSeparatorsAndNullRectanglesForRowlessItems) {
  FakeMenu m;
  m.addFixed("a", 200, 26);
  m.addSeparator();
  m.addHidden("hidden", 600, 40);
  m.add("no row", nullptr);
  m.addFixed("c", 250, 30);
  std::vector<ui::Rect> frames;
  std::vector<MenuItemPtr> items;
  std::vector<ViewPtr> views;
  // The three output lists run parallel to the menu's items, with null entries for those that have
  // no row, so one index serves for all of them. Heights add up as 5 + 26 + 11 + 30 + 5 = 77. The
  // width is that of the widest visible row, 250: the hidden item's 600 doesn't count, and the
  // first row is stretched from 200.
  const ViewPtr container = mirrorContainer(m.menu.get(), m.source(), frames, &items, nullptr, &views);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0], (ui::Rect{0, 5, 250, 26}));
  EXPECT_TRUE(isNullRect(frames[1]));
  EXPECT_TRUE(isNullRect(frames[2]));
  EXPECT_TRUE(isNullRect(frames[3]));
  // The rest close up: the separator takes 11, the hidden and row-less items nothing.
  EXPECT_EQ(frames[4], (ui::Rect{0, 42, 250, 30}));
  EXPECT_EQ(container->frame(), (ui::Rect{0, 0, 250, 77}));
  EXPECT_EQ(items, m.menu->items());
  ASSERT_EQ(views.size(), 5u);
  EXPECT_TRUE(views[0] && !views[1] && !views[2] && !views[3] && views[4]);
  // The separator line: 12 in from each side, 5 below the row above.
  bool found = false;
  // The line is searched for by its frame, which leaves its place among the subviews open. Its y
  // is 5 + 26 + 5 = 36 and its width 250 - 2 * 12 = 226.
  for (const auto& sub : container->subviews())
    if (sub->frame() == ui::Rect{12, 36, 226, 1}) found = true;
  EXPECT_TRUE(found);
}

TEST_F(MenuMirrorTest, EmptyOrMissingMenusGiveEmptyMirrors) {
  FakeMenu empty;
  const MenuMirror none = renderMenuMirror(nullptr, empty.source());
  EXPECT_FALSE(none.image);
  EXPECT_EQ(none.size, (ui::Size{0, 0}));
  EXPECT_TRUE(none.items.empty());
  // A missing row source is accepted just like a missing menu and gives no image.
  EXPECT_FALSE(renderMenuMirror(empty.menu.get(), nullptr).image);
  // No rows: a zero-wide container renders nothing.
  const MenuMirror blank = renderMenuMirror(empty.menu.get(), empty.source());
  EXPECT_FALSE(blank.image);
  empty.addSeparator();
  // A separator adds height but no width, so a menu of separators alone is still zero wide and
  // gives no image.
  EXPECT_FALSE(renderMenuMirror(empty.menu.get(), empty.source()).image);
}

// The pair row is 490 wide and sets the width for all: the action row asked for 280 and the plain
// row for 300, yet each frame comes out at 490. The null arguments show that the item and view
// lists are optional.
TEST_F(MenuMirrorTest, AnAdoptingRowWidensTheWholeMenu) {
  FakeMenu m;
  auto actionItem = std::make_shared<ui::MenuItem>("Launch at Login");
  m.menu->addItem(actionItem);
  m.rows[actionItem.get()] = [actionItem] { return std::make_shared<menu::CorvaleMenuActionRow>(actionItem, 280); };
  m.addFixed("fixed", 300, 26);
  m.add("pair", [] {
    menu::CorvaleOutputPairMenuRowSpec spec;
    spec.title = "Outputs 1-2";
    return menu::CorvaleOutputPairMenuRow::create(&spec);
  });
  std::vector<ui::Rect> frames;
  const ViewPtr container = mirrorContainer(m.menu.get(), m.source(), frames, nullptr, nullptr, nullptr);
  EXPECT_EQ(container->frame().width, 490);
  EXPECT_EQ(frames[0].width, 490);
  EXPECT_EQ(frames[1].width, 490);
  EXPECT_EQ(frames[2].width, 490);
}

TEST_F(MenuMirrorTest, ScaleFitsTheMenuAndTheWidestSubmenu) {
  struct Case {
    ui::Size main;
    double submenu;
    double scale;
  };
  // The scale is the smallest of 1, 790 / (menu width + submenu width) and 418 / menu height. The
  // second case is limited by its height, 418 / 500 = 0.836, and the third by its width, 790 /
  // (400 + 490). A height of zero sets no limit and must not be divided by.
  const Case cases[] = {
      {{300, 400}, 490, 1.0},
      {{300, 500}, 490, 0.836},
      {{400, 300}, 490, 790.0 / 890},
      {{300, 0}, 490, 1.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(menuPictureScale(c.main, c.submenu), c.scale, 1e-9);
  // When submenus open to the left, the menu's right edge is held at 816, which leaves room beside
  // it: 816 - 250.8 = 565.2. Otherwise the menu starts at 20.
  EXPECT_EQ(statusItemX(300, 0.836, true), 816 - 300 * 0.836);
  EXPECT_EQ(statusItemX(300, 0.836, false), 20);
}

TEST_F(MenuMirrorTest, SubmenusKeepToTheBandBesideTheMenu) {
  const ui::Rect main{516, 32, 300, 400};
  // A low root pushes the submenu up so that its bottom is at 452.
  const ui::Point low = submenuOrigin(400, {200, 150}, 1, main, true);
  EXPECT_EQ(low, (ui::Point{516 - 6 - 200, 452 - 150}));
  // A root at the top (or missing: 32 + 5s) starts at 32.
  EXPECT_EQ(submenuOrigin(32 + 5, {200, 150}, 1, main, true).y, 32);
  EXPECT_EQ(submenuOrigin(10, {200, 150}, 1, main, true).y, 32);
  // In between the first rows are level.
  EXPECT_EQ(submenuOrigin(100, {200, 150}, 0.5, main, false), (ui::Point{822, 97.5}));
}

TEST_F(MenuMirrorTest, ShownMirrorPlacesHighlightsInsetByTheMenusOwnRule) {
  // Filled in by hand without an image, since placing needs only the size and the row frames.
  MenuMirror mirror;
  mirror.size = {300, 77};
  mirror.rowFrames = {{0, 5, 300, 26}, kNullRect, {0, 42, 300, 30}};
  const ShownMirror shown = showMirror(mirror, {100, 32}, 0.5);
  EXPECT_EQ(shown.frame, (ui::Rect{100, 32, 150, 38.5}));
  ASSERT_EQ(shown.rowHighlights.size(), 3u);
  ASSERT_TRUE(shown.rowHighlights[0]);
  EXPECT_FALSE(shown.rowHighlights[1]);
  // Highlights are in the menu's own unscaled units: the row {0, 5, 300, 26} comes in by 5 at the
  // sides and by 1 at top and bottom. They start at opacity 0 and show only once something raises
  // it.
  EXPECT_EQ(shown.rowHighlights[0]->frame(), (ui::Rect{5, 6, 290, 24}));
  EXPECT_EQ(shown.rowHighlights[0]->cornerRadius(), 6);
  EXPECT_EQ(shown.rowHighlights[0]->opacity(), 0);
  EXPECT_EQ(shown.rowHighlights[0]->backgroundColor(), menuHighlightColor());
  // The row rectangles, unlike the highlights, are in stage coordinates, scale included: y is 32 +
  // 5 * 0.5 = 34.5 and the height 26 * 0.5 = 13.
  EXPECT_EQ(shown.rowRects[0], (ui::Rect{100, 34.5, 150, 13}));
  EXPECT_TRUE(isNullRect(shown.rowRects[1]));
  EXPECT_EQ(shown.rowRects[2], (ui::Rect{100, 53, 150, 15}));
  EXPECT_EQ(shown.scale, 0.5);
  // The panel is drawn at full size and scaled as a whole.
  ASSERT_EQ(shown.layer->sublayers().size(), 1u);
  EXPECT_EQ(shown.layer->sublayers()[0]->transform(), ui::LayerTransform::scale(0.5));
  // The image is the panel's last sublayer, so it is drawn over the ones before it.
  EXPECT_EQ(shown.layer->sublayers()[0]->sublayers().back(), shown.imageLayer);
}

// A status menu with a root row for each submenu, a bit like the real one.
struct Scene {
  FakeMenu main, target, pair;
  MenuItemPtr targetRoot, pairRoot;
  bool openLeft = true;
  bool active = true;

  Scene() {
    // The order fixes the indexes used below: the target root is item 2 and the pair root item 3,
    // because separators count. Eleven rows of 26, two separators of 11 and 5 at each end make the
    // menu 318 high.
    main.addFixed("volume", 280, 26);
    main.addSeparator();
    targetRoot = main.addFixed("target", 280, 26);
    pairRoot = main.addFixed("pair", 280, 26);
    main.addSeparator();
    for (int i = 0; i < 8; ++i) main.addFixed("row", 280, 26);
    for (int i = 0; i < 3; ++i) target.addFixed("device", 300, 26);
    for (int i = 0; i < 2; ++i) pair.addFixed("pair", 490, 44);
  }
  MenuPictureSource source() const {
    MenuPictureSource s;
    // Menus go by number: 0 is the status menu, 1 the target submenu and 2 the pair submenu. The
    // item function uses the same numbers for the root rows and has none for 0.
    s.menu = [this](long i) -> const ui::Menu* {
      return i == 0 ? main.menu.get() : i == 1 ? target.menu.get() : i == 2 ? pair.menu.get() : nullptr;
    };
    s.item = [this](long i) { return i == 1 ? targetRoot : i == 2 ? pairRoot : nullptr; };
    s.rowView = [this](const MenuItemPtr& item) -> ViewPtr {
      // One row function serves all three menus, so each map is tried in turn; an item found in
      // none, such as a separator, has no row.
      for (const FakeMenu* m : {&main, &target, &pair}) {
        const auto it = m->rows.find(item.get());
        if (it != m->rows.end()) return it->second();
      }
      return nullptr;
    };
    // The side and the active flag are copied at this moment, so a test has to set them before it
    // asks for the source. The functions above read the scene itself, which must outlive them.
    s.openLeft = openLeft;
    s.statusActive = active;
    s.clockText = "Mon 3 Jun 14:05";
    return s;
  }
};

TEST_F(MenuMirrorTest, ShowMenuOnPlacesTheStatusItemAndSubmenusByTheSide) {
  for (const bool left : {true, false}) {
    Scene scene;
    scene.openLeft = left;
    auto stage = ui::Layer::make();
    MenuPictureRecords records;
    const MenuStage shown = showMenuOnStage(*stage, {1, 2}, scene.source(), records);
    const double w = shown.mainMirror.size.width;
    const double s = records.menuScale;
    EXPECT_EQ(w, 280);
    // 790 / 770 is above 1, so the scale is capped at 1. Opening left, the menu then starts at 816
    // - 280 = 536.
    EXPECT_NEAR(s, std::min(790 / (490 + 280.0), 1.0), 1e-9);
    const double sx = left ? 816 - w * s : 20;
    EXPECT_NEAR(shown.statusItemFrame.x, sx, 1e-9);
    EXPECT_EQ(records.menuBarItem, shown.statusItemFrame);
    EXPECT_EQ(records.mainMenuMirrorFrame, shown.main.frame);
    EXPECT_NEAR(shown.main.frame.x, sx, 1e-9);
    EXPECT_EQ(shown.main.frame.y, 32);
    ASSERT_EQ(shown.submenus.size(), 2u);
    // The target submenu's first row is level with its root row.
    EXPECT_NEAR(shown.submenus[0].frame.y, shown.main.rowRects[2].y - 5 * s, 1e-9);
    if (left) {
      EXPECT_NEAR(shown.submenus[0].frame.maxX(), shown.main.frame.x - 6, 1e-9);
    } else {
      EXPECT_NEAR(shown.submenus[0].frame.x, shown.main.frame.maxX() + 6, 1e-9);
    }
    // Strip, main picture, submenus, in that order.
    ASSERT_EQ(stage->sublayers().size(), 4u);
    EXPECT_EQ(stage->sublayers()[0], shown.menuBar);
    EXPECT_EQ(stage->sublayers()[1], shown.main.layer);
    // One slot for the main picture and one for each submenu; the scripted list leaves the main
    // one out.
    EXPECT_EQ(records.mirrorSlots.size(), 3u);
    EXPECT_EQ(records.scriptedSubmenus.size(), 2u);
    EXPECT_EQ(records.scriptedSubmenus[1].item, scene.pairRoot);
    EXPECT_EQ(records.clockLayer, shown.clock);

    std::filesystem::create_directories(STAGE_PICTURES);
    auto root = lightStage();
    root->addSublayer(stage);
    // Rendered at scale 1, so the pixel positions read below are stage coordinates.
    const ui::Image img = ui::renderLayer(*root, {kStageWidth, kStageHeight}, 1);
    EXPECT_TRUE(img.writePNG(std::string(STAGE_PICTURES) + (left ? "/menu-left.png" : "/menu-right.png")));
    // The strip over the stage: white at 0.72 over the light stage.
    const ui::Color strip = img.pixel(300, 12);
    EXPECT_GT(strip.red, 0.97);
    // The panel fill, away from the rows' text and the submenus' shadows: (250, 250, 251) at 0.97.
    const ui::Rect main = shown.main.frame;
    // The point 100 below the menu's top lies in the second separator, which runs from 94 to 105.
    // The line itself covers 99 to 100, so this pixel is just under it and shows the bare fill.
    // The tolerance allows for the stage showing through the remaining 0.03.
    const ui::Color fill = img.pixel(static_cast<int>(main.x + main.width / 2), static_cast<int>(main.y + 100));
    EXPECT_NEAR(fill.red * 255, 250, 1.5);
    EXPECT_NEAR(fill.blue * 255, 251, 1.5);
  }
}

// The status menu with the real row classes, for the pictures.
struct RealScene {
  std::shared_ptr<ui::Menu> main = std::make_shared<ui::Menu>(), target = std::make_shared<ui::Menu>(),
                            pair = std::make_shared<ui::Menu>();
  MenuItemPtr targetRoot, pairRoot;
  bool openLeft = true;

  // The state goes on the item and not on a row, since the row views are made from the items
  // later, each time a picture is drawn.
  MenuItemPtr add(ui::Menu& m, const std::string& title, ui::ItemState state = ui::ItemState::Off) {
    auto item = std::make_shared<ui::MenuItem>(title);
    item->setState(state);
    item->setAction([](ui::MenuItem&) {});
    m.addItem(item);
    return item;
  }
  RealScene() {
    add(*main, "Volume Control", ui::ItemState::On);
    main->addItem(ui::MenuItem::separator());
    targetRoot = add(*main, "Target Device");
    // Linking the submenu to its root matters for the drawing: the row function picks the submenu
    // row class for items that have one.
    targetRoot->setSubmenu(target);
    pairRoot = add(*main, "Output Pair");
    pairRoot->setSubmenu(pair);
    main->addItem(ui::MenuItem::separator());
    add(*main, "Bass Focus");
    add(*main, "Mono");
    main->addItem(ui::MenuItem::separator());
    add(*main, "Launch at Login", ui::ItemState::On);
    add(*main, "Show Tooltips", ui::ItemState::On);
    add(*main, "About, Help & Language");
    add(*main, "Quit Corvale");
    add(*target, "Mac Speakers");
    add(*target, "Studio 8", ui::ItemState::On);
    add(*target, "Display Audio");
    add(*pair, "Outputs 1-2", ui::ItemState::On);
    add(*pair, "Outputs 3-4");
  }
  MenuPictureSource source() const {
    MenuPictureSource s;
    s.menu = [this](long i) -> const ui::Menu* {
      return i == 0 ? main.get() : i == 1 ? target.get() : i == 2 ? pair.get() : nullptr;
    };
    s.item = [this](long i) { return i == 1 ? targetRoot : i == 2 ? pairRoot : nullptr; };
    s.rowView = [this](const MenuItemPtr& item) -> ViewPtr {
      // The order of the tests picks the class: an item with a submenu is a root row, an item
      // belonging to the pair menu is a pair row, and whatever is left is an action row.
      if (item->submenu()) return std::make_shared<menu::CorvaleSubmenuRootRow>(item->title(), openLeft);
      if (item->menu() == pair.get()) {
        menu::CorvaleOutputPairMenuRowSpec spec;
        spec.channels = item->title();
        spec.selected = item->state() == ui::ItemState::On;
        spec.ceilingPercent = 80;
        return menu::CorvaleOutputPairMenuRow::create(&spec);
      }
      auto row = std::make_shared<menu::CorvaleMenuActionRow>(item);
      row->syncFromMenuItem();
      return row;
    };
    s.openLeft = openLeft;
    s.clockText = "Mon 3 Jun 14:05";
    return s;
  }
};

TEST_F(MenuMirrorTest, PicturesOfTheRealRowsOpeningLeftAndRight) {
  for (const bool left : {true, false}) {
    RealScene scene;
    scene.openLeft = left;
    auto root = lightStage();
    MenuPictureRecords records;
    const MenuStage shown = showMenuOnStage(*root, {1, 2}, scene.source(), records);
    ASSERT_TRUE(shown.mainMirror.image);
    ASSERT_EQ(shown.submenus.size(), 2u);
    // Both layers are checked before use, because a submenu without a menu still gets an entry,
    // only with an empty layer.
    ASSERT_TRUE(shown.submenus[0].layer && shown.submenus[1].layer);
    // The pair rows are 490 wide: the target submenu is hidden to keep the picture readable.
    shown.submenus[0].layer->setHidden(true);
    // Light the "Mono" row as a script would.
    const std::size_t mono = 6;
    // Separators count in the index: Volume Control 0, separator 1, Target Device 2, Output Pair
    // 3, separator 4, Bass Focus 5, Mono 6.
    ASSERT_TRUE(shown.main.rowHighlights[mono]);
    shown.main.rowHighlights[mono]->setOpacity(1);
    std::filesystem::create_directories(STAGE_PICTURES);
    const ui::Image img = ui::renderLayer(*root, {kStageWidth, kStageHeight}, 2);
    EXPECT_TRUE(img.writePNG(std::string(STAGE_PICTURES) + (left ? "/menu-scene-left.png" : "/menu-scene-right.png")));
    // The lit row: the highlight colour over the panel fill, at its right end (no text there).
    const ui::Rect row = shown.main.rowRects[mono];
    // The picture is rendered at scale 2, so stage coordinates are doubled. Coming in 12 from the
    // right edge clears the highlight's inset of 5 and its rounded corner.
    const ui::Color lit = img.pixel(static_cast<int>(2 * (row.maxX() - 12)), static_cast<int>(2 * (row.y + row.height / 2)));
    const ui::Color h = menuHighlightColor();
    // Ordinary alpha blending over a fill whose red is 250: at an alpha of 0.5, say, and a red of
    // 0 this would be 125.
    const double expected = (250 * (1 - h.alpha) + 255 * h.red * h.alpha);
    EXPECT_NEAR(lit.red * 255, expected, 3) << lit.red * 255;
    // The status item's box sits over the menu's left edge.
    EXPECT_NEAR(shown.statusItemFrame.x, shown.main.frame.x, 1e-9);
  }
  // The target submenu on its own, opening right.
  RealScene scene;
  scene.openLeft = false;
  auto root = lightStage();
  MenuPictureRecords records;
  // Only submenu 1 is asked for, so the wide pair submenu isn't there to cover it and nothing has
  // to be hidden.
  showMenuOnStage(*root, {1}, scene.source(), records);
  const ui::Image img = ui::renderLayer(*root, {kStageWidth, kStageHeight}, 2);
  EXPECT_TRUE(img.writePNG(std::string(STAGE_PICTURES) + "/menu-scene-target-right.png"));
}

TEST_F(MenuMirrorTest, ThePictureIsLightWhateverTheDesktopUses) {
  auto& app = ui::Application::shared();
  // The application object is shared by all tests in the process, so its appearance is noted here
  // and put back.
  const ui::Appearance before = app.appearance();
  app.setAppearance(ui::Appearance::Dark);
  RealScene scene;
  const MenuMirror mirror = renderMenuMirror(scene.main.get(), scene.source().rowView);
  // Put back before the assertion: a failed ASSERT returns at once and would leave the later tests
  // dark.
  app.setAppearance(before);
  ASSERT_TRUE(mirror.image);
  // Text in dark ink, none in white.
  double darkest = 1, lightest = 0;
  const ui::Image& img = *mirror.image;
  for (int y = 0; y < img.pixelHeight(); y += 2)
    for (int x = 0; x < img.pixelWidth(); x += 2) {
      const ui::Color p = img.pixel(x, y);
      // Faint pixels, such as the soft edges of letters, are skipped so that only solid ink
      // counts.
      if (p.alpha < 0.6) continue;
      darkest = std::min(darkest, p.red);
      lightest = std::max(lightest, p.red);
    }
  // This also catches a picture without solid ink: darkest would then still be at its starting
  // value of 1. The check on lightest alone would pass at 0.
  EXPECT_LT(darkest, 0.3);
  EXPECT_LT(lightest, 0.6);
  img.writePNG(std::string(STAGE_PICTURES) + "/menu-dark-desktop.png");
}

TEST_F(MenuMirrorTest, LowRootsAndMissingRootsPlaceSubmenusInTheBand) {
  Scene scene;
  // Move the pair root to the bottom: its tall submenu is pushed up to end at 452.
  scene.main.menu->removeItem(*scene.pairRoot);
  // Removing the item and adding it again puts it last. The scene's own pointer keeps it alive in
  // between.
  scene.main.menu->addItem(scene.pairRoot);
  for (int i = 0; i < 6; ++i) scene.pair.addFixed("pair", 490, 44);
  auto stage = ui::Layer::make();
  MenuPictureRecords records;
  MenuStage shown = showMenuOnStage(*stage, {2}, scene.source(), records);
  // Eight rows of 44 and 10 of padding make the submenu 362 high, so its top ends up at 452 - 362
  // = 90, well above its root row.
  EXPECT_NEAR(shown.submenus[0].frame.maxY(), 452, 1e-9);
  // A root that is not in the menu: the submenu's top at 32.
  Scene missing;
  // The source still hands out this item as the root, but the menu no longer contains it, so there
  // is no row rectangle to line up with.
  missing.main.menu->removeItem(*missing.targetRoot);
  auto stage2 = ui::Layer::make();
  MenuPictureRecords records2;
  shown = showMenuOnStage(*stage2, {1}, missing.source(), records2);
  EXPECT_EQ(shown.submenus[0].frame.y, 32);
}

TEST_F(MenuMirrorTest, WithoutAStatusMenuOnlyTheStripIsDrawn) {
  Scene scene;
  MenuPictureSource source = scene.source();
  // Replaces just the menu lookup; root items and row views are still supplied, so the missing
  // menu alone decides the result.
  source.menu = [](long) -> const ui::Menu* { return nullptr; };
  auto stage = ui::Layer::make();
  MenuPictureRecords records;
  const MenuStage shown = showMenuOnStage(*stage, {1, 2}, source, records);
  EXPECT_EQ(stage->sublayers().size(), 1u);
  EXPECT_TRUE(isNullRect(records.mainMenuMirrorFrame));
  EXPECT_TRUE(records.mirrorSlots.empty());
  // There is still one entry for each submenu asked for, so indexes stay valid; a caller has to
  // test the layer before using it.
  EXPECT_EQ(shown.submenus.size(), 2u);
  EXPECT_FALSE(shown.submenus[0].layer);
  EXPECT_TRUE(records.clockLayer);
}

TEST_F(MenuMirrorTest, TheMarkIsDimmedWhenVolumeControlIsInactive) {
  // Returns the highest alpha found in the mark. The peak is used because the clear area around
  // the shape would pull an average down.
  auto alphaOf = [](bool active) {
    LayerPtr clock;
    const LayerPtr strip = menuBarStrip(20, active, "", &clock);
    // Relies on the order of layers in the strip: the status item is second, and the mark is the
    // first layer inside it.
    const LayerPtr& item = strip->sublayers()[1];
    const LayerPtr& mark = item->sublayers()[0];
    double most = 0;
    const ui::Image& img = *mark->contents();
    for (int y = 0; y < img.pixelHeight(); ++y)
      for (int x = 0; x < img.pixelWidth(); ++x) most = std::max(most, img.pixel(x, y).alpha);
    return most;
  };
  EXPECT_GT(alphaOf(true), 0.95);
  EXPECT_NEAR(alphaOf(false), 0.48, 0.05);
}

TEST_F(MenuMirrorTest, ClockTextIsDarkAndInItsFrame) {
  LayerPtr clock;
  const LayerPtr strip = menuBarStrip(20, true, "Mon 3 Jun 14:05", &clock);
  EXPECT_EQ(clock->frame(), (ui::Rect{616, 5, 206, 16}));
  const ui::Image img = ui::renderLayer(*strip, {kStageWidth, 26}, 2);
  double darkest = 1;
  // The clock's frame runs from x 616 to 822 and y 5 to 21; doubled for the render scale, that is
  // columns 1232 to 1643 and rows 10 to 41.
  for (int y = 10; y < 42; ++y)
    for (int x = 2 * 616; x < 2 * 822; ++x) darkest = std::min(darkest, img.pixel(x, y).red);
  EXPECT_LT(darkest, 0.4);
}

TEST_F(MenuMirrorTest, RefreshSwapsContentsWhileTheSizeHoldsAndAsksForARebuildOtherwise) {
  Scene scene;
  auto stage = ui::Layer::make();
  MenuPictureRecords records;
  // No submenus are asked for, so the main picture's slot is the only one recorded.
  showMenuOnStage(*stage, {}, scene.source(), records);
  ASSERT_EQ(records.mirrorSlots.size(), 1u);
  const MirrorSlot slot = records.mirrorSlots[0];
  const ui::Rect frameBefore = slot.imageLayer->frame();
  const auto before = slot.imageLayer->contents();
  // A check mark flipped: same size, new image, nothing moves.
  const MenuMirror same = renderMenuMirror(scene.main.menu.get(), scene.source().rowView);
  // A new image of the same size goes into the existing layer, so the frames in the records stay
  // true and nothing around it has to be laid out again.
  EXPECT_EQ(refreshMirrorSlot(slot, same), MirrorRefresh::Swapped);
  EXPECT_EQ(slot.imageLayer->frame(), frameBefore);
  EXPECT_EQ(records.mainMenuMirrorFrame.height, same.size.height * records.menuScale);
  // A row added: a rebuild.
  scene.main.addFixed("new", 280, 26);
  // The extra row makes the menu 26 higher. That could change the scale and the submenu positions,
  // so the slot asks for a rebuild instead of a swap.
  EXPECT_EQ(refreshMirrorSlot(slot, renderMenuMirror(scene.main.menu.get(), scene.source().rowView)),
            MirrorRefresh::Rebuild);
  // A mirror without an image is neither swapped in nor taken as a change of size.
  EXPECT_EQ(refreshMirrorSlot(slot, MenuMirror{}), MirrorRefresh::Skipped);
}

TEST_F(MenuMirrorTest, ClockFollowsTheTimeLocaleWithoutCommas) {
  // Monday 3 June 2024, 14:05 UTC.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1717423500));
  // The time zone is passed in, so the result doesn't depend on where the test runs.
  EXPECT_EQ(menuBarClockText(when, "en-GB", "UTC"), "Mon 3 Jun 14:05");
  const std::string us = menuBarClockText(when, "en-US", "UTC");
  // The American form is checked by its parts only, which leaves the order of day and month and
  // the style of the hour to the locale data.
  EXPECT_FALSE(us.empty());
  EXPECT_EQ(us.find(','), std::string::npos) << us;
  EXPECT_NE(us.find("Jun"), std::string::npos) << us;
}

TEST_F(MenuMirrorTest, ClockOfADesktopInTheCLocaleNamesTheMonth) {
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1717423500));
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  // An optional value keeps a variable that was unset apart from one set to an empty string. The
  // text is copied because a later setenv may invalidate the pointer that getenv returned.
  std::vector<Saved> saved;
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  ::setenv("LC_ALL", "C", 1);
  // The empty locale name means that the environment decides. LC_ALL outranks LC_TIME and LANG, so
  // setting it alone is enough.
  const std::string text = menuBarClockText(when, "", "UTC");
  for (const Saved& s : saved) {
    if (s.value) ::setenv(s.name, s.value->c_str(), 1);
    else ::unsetenv(s.name);
  }
  EXPECT_NE(text.find("Jun"), std::string::npos) << text;
  // M06 is the placeholder for June in locale data that has no month names.
  EXPECT_EQ(text.find("M06"), std::string::npos) << text;
}

TEST_F(MenuMirrorTest, ClockTicksFiftyMillisecondsAfterTheMinute) {
  // Converts seconds in floating point to the clock's own whole ticks, which needs an explicit
  // cast because it can lose precision.
  const auto at = [](double s) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(s)));
  };
  // Exactly on the minute, the next tick belongs to the following minute: 60 + 0.05. At 59.5
  // seconds it is 0.5 + 0.05 away. The tolerance is needed because doubles of this size are about
  // 2.4e-7 apart.
  EXPECT_NEAR(secondsToNextClockTick(at(1717423500)), 60.05, 1e-6);
  EXPECT_NEAR(secondsToNextClockTick(at(1717423500 + 59.5)), 0.55, 1e-6);
}

}  // namespace
}  // namespace ostrel::onboarding
