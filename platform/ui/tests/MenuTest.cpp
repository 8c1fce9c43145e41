/*
 * Opens real menus, drives them with synthetic keys and highlights, and checks what is drawn,
 * reported and run. The fixture builds a menu of three items, each showing a Row that counts its
 * draws and paints a telltale colour while highlighted. A Recorder set as the delegate logs the
 * menu's callbacks in order. Opening, closing and redrawing go through the event loop, so tests
 * call processEvents before looking at the outcome. The status item test at the end builds its own
 * menu and does not use the fixture.
 */
#include "platform/ui/Menu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/Testing.h"
#include "platform/ui/Window.h"

namespace ostrel::ui {
namespace {

using namespace std::chrono_literals;

// Row paints this colour only while highlighted, so finding it in a picture is evidence of the
// highlight.
const Color kHighlight{0.9, 0.1, 0.1, 1};

// A row that draws its title and, while its item is highlighted, a rounded fill.
class Row : public View {
 public:
  explicit Row(std::string title) : View(Rect{0, 0, 240, 26}), title_(std::move(title)) {}
  // Counts draw calls, letting a test tell a redraw caused by the menu from a picture it asked for
  // itself.
  int draws = 0;

 protected:
  void draw(Graphics& g) override {
    ++draws;
    // The item is looked up on every draw, not stored, so a row that has been taken out of its
    // item simply draws without a highlight. The fill comes before the text, which would otherwise
    // be covered.
    if (MenuItem* item = enclosingMenuItem(); item && item->isHighlighted()) {
      g.fillRoundedRect(bounds().inset(5, 1), 6, kHighlight);
    }
    g.drawText(title_, Rect{32, 0, bounds().width - 40, bounds().height}, Font::menu(),
               g.color(SemanticColor::Label), TextAlignment::Left, true);
  }

 private:
  std::string title_;
};

// Keeps the callbacks as plain strings in one list, so a single comparison checks both which came
// and in what order. A null item, meaning no highlight, is logged as "none".
class Recorder : public MenuDelegate {
 public:
  std::vector<std::string> calls;
  void menuNeedsUpdate(Menu&) override { calls.push_back("update"); }
  void menuWillOpen(Menu&) override { calls.push_back("open"); }
  void menuDidClose(Menu&) override { calls.push_back("close"); }
  void menuWillHighlightItem(Menu&, MenuItem* item) override {
    calls.push_back("highlight " + (item ? item->title() : std::string("none")));
  }
};

bool hasColor(const Image& image, Color c) {
  for (int y = 0; y < image.pixelHeight(); ++y) {
    for (int x = 0; x < image.pixelWidth(); ++x) {
      const Color p = image.pixel(x, y);
      // A tolerance of 0.05 per channel allows for rounding, and the alpha limit passes over the
      // half transparent pixels at rounded corners.
      if (std::abs(p.red - c.red) < 0.05 && std::abs(p.green - c.green) < 0.05 &&
          std::abs(p.blue - c.blue) < 0.05 && p.alpha > 0.9) {
        return true;
      }
    }
  }
  return false;
}

std::string picture(const std::string& name) {
  std::filesystem::create_directories(UI_TEST_PICTURES);
  return std::string(UI_TEST_PICTURES) + "/" + name;
}

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::shared();
    menu = std::make_shared<Menu>();
    menu->setDelegate(&recorder);
    for (const char* title : {"Volume Keys", "Launch at Login", "Quit"}) {
      auto item = std::make_shared<MenuItem>(title);
      auto row = std::make_shared<Row>(title);
      // Rows are stored in the order of the items, so rows[1] is the view of items()[1].
      rows.push_back(row);
      item->setView(row);
      menu->addItem(item);
    }
  }
  // Closes a menu that a test left open, also after a failed ASSERT, so that tracking does not
  // carry over into the next test. This runs before the members are destroyed, while the delegate
  // still exists.
  void TearDown() override {
    menu->cancelTracking();
    testing::processEvents();
  }
  void open(Point at = {100, 100}) {
    menu->popUp(at);
    testing::processEvents(20ms);
    // An ASSERT in a helper returns from the helper only; the calling test is marked as failed but
    // goes on.
    ASSERT_TRUE(menu->isOpen());
  }

  // Declared before the menu, and so destroyed after it, because the menu is given a bare pointer
  // to it.
  Recorder recorder;
  std::shared_ptr<Menu> menu;
  std::vector<std::shared_ptr<Row>> rows;
};

TEST_F(MenuTest, OpensWithCustomRowsAndReportsOpenAndCloseInOrder) {
  open();
  EXPECT_TRUE(Application::shared().isMenuTracking());
  EXPECT_TRUE(rows[0]->isInWindow());
  EXPECT_GE(menu->width(), 240);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"update", "open"}));
  menu->render().savePng(picture("menu-open.png"));

  menu->cancelTracking();
  testing::processEvents(10ms);
  EXPECT_FALSE(menu->isOpen());
  EXPECT_FALSE(Application::shared().isMenuTracking());
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"update", "open", "close"}));
}

TEST_F(MenuTest, HighlightingAnItemRedrawsItsRowWithTheHighlight) {
  open();
  auto* item = menu->items()[1].get();
  EXPECT_FALSE(hasColor(rows[1]->render(), kHighlight));
  // Taken after render(), which draws the row too. For the same reason the count is compared below
  // before the row is rendered again; the increase then comes from the highlight.
  const int drawsBefore = rows[1]->draws;

  menu->highlightItem(item);
  testing::processEvents(20ms);
  EXPECT_TRUE(item->isHighlighted());
  EXPECT_EQ(menu->highlightedItem(), item);
  EXPECT_GT(rows[1]->draws, drawsBefore);
  EXPECT_EQ(recorder.calls.back(), "highlight Launch at Login");
  const Image row = rows[1]->render(2);
  row.savePng(picture("menu-row-highlighted@2x.png"));
  EXPECT_TRUE(hasColor(row, kHighlight));
  EXPECT_FALSE(hasColor(rows[0]->render(), kHighlight));
  menu->render().savePng(picture("menu-highlighted.png"));

  menu->highlightItem(nullptr);
  EXPECT_FALSE(hasColor(rows[1]->render(), kHighlight));
}

TEST_F(MenuTest, KeysReachTheLocalMonitorAndSwallowedKeysNeverReachTheMenu) {
  std::vector<KeyEvent> seen;
  // Captured by reference, so changing it later alters what the installed monitor answers without
  // setting a new one.
  bool swallow = true;
  menu->setKeyMonitor([&](const KeyEvent& key) {
    seen.push_back(key);
    return swallow ? KeyDisposition::Swallow : KeyDisposition::Pass;
  });
  open();
  ASSERT_TRUE(testing::pressKey({38, "j", kModifierControl}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].keyCode, 38u);
  EXPECT_EQ(seen[0].characters, "j");
  EXPECT_EQ(seen[0].modifiers, kModifierControl);

  // Escape would close the menu; swallowed, it stays open.
  testing::pressKey({9, ""}, testing::NamedKey::Escape);
  testing::processEvents(10ms);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(menu->isOpen());

  swallow = false;
  // The same key as before, now passed on: the monitor sees it a third time and the menu closes,
  // so it was the swallowing that kept it open.
  testing::pressKey({9, ""}, testing::NamedKey::Escape);
  testing::processEvents(10ms);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_FALSE(menu->isOpen());
}

TEST_F(MenuTest, AModifierAloneLeavesTheMenuOpen) {
  open();
  testing::pressKey({64, "", kModifierOption}, testing::NamedKey::Alt);
  testing::processEvents(10ms);
  EXPECT_TRUE(menu->isOpen()) << "a chord can be typed while the menu shows";
  // Escape closing the menu afterwards shows that it was still taking keys, not merely stuck open.
  testing::pressKey({9, ""}, testing::NamedKey::Escape);
  testing::processEvents(10ms);
  EXPECT_FALSE(menu->isOpen());
}

TEST_F(MenuTest, TheCurrentEventIsTheKeyBeingHandled) {
  std::vector<CurrentEvent> seen;
  menu->setKeyMonitor([&](const KeyEvent&) {
    // The monitor and the action both record, and the monitor comes first for a key, so
    // seen.back() is the action's view of the event whenever the action ran.
    seen.push_back(currentEvent());
    return KeyDisposition::Pass;
  });
  auto item = std::make_shared<MenuItem>("Night");
  item->setAction([&](MenuItem&) { seen.push_back(currentEvent()); });
  menu->addItem(item);
  open();
  ASSERT_TRUE(testing::pressKey({57, "N", kModifierControl | kModifierOption | kModifierCommand}));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().kind, CurrentEvent::Kind::KeyDown);
  EXPECT_EQ(seen.back().modifiers, kModifierControl | kModifierOption | kModifierCommand);
  // The key was sent as "N" with Control, Option and Command but no Shift, and is reported as the
  // plain "n".
  EXPECT_EQ(seen.back().charactersIgnoringModifiers, "n");
  // pressKey sends the release as well, so the last event left behind is a KeyUp although the
  // handlers saw a KeyDown.
  EXPECT_EQ(currentEvent().kind, CurrentEvent::Kind::KeyUp) << "kept until the next event";

  menu->highlightItem(item.get());
  testing::pressKey({36, ""}, testing::NamedKey::Return);
  testing::processEvents(10ms);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back().kind, CurrentEvent::Kind::KeyDown) << "the row chosen by Return sees the key";
  EXPECT_EQ(seen.back().modifiers, 0u);

  CurrentEvent forced;
  forced.kind = CurrentEvent::Kind::Mouse;
  setCurrentEventForTesting(forced);
  EXPECT_EQ(currentEvent().kind, CurrentEvent::Kind::Mouse);
  // Clearing the forced event brings back real ones; left in place, it would be reported to later
  // tests too.
  setCurrentEventForTesting(std::nullopt);
  EXPECT_NE(currentEvent().kind, CurrentEvent::Kind::Mouse);
}

TEST_F(MenuTest, ItemsKeepTheirPropertiesAndChosenItemsRunTheirAction) {
  auto item = std::make_shared<MenuItem>("Mute");
  int runs = 0;
  item->setAction([&](MenuItem&) { ++runs; });
  item->setTag(9);
  item->setState(ItemState::Mixed);
  item->setKeyEquivalent("m", kModifierControl | kModifierCommand);
  item->setRepresentedObject(std::string("uid-1"));
  menu->addItem(item);
  // Inserted at index 0, the separator moves the other items down, yet the tag still finds the
  // item.
  menu->insertItem(MenuItem::separator(), 0);
  EXPECT_EQ(menu->itemWithTag(9), item.get());
  EXPECT_EQ(menu->items().front()->isSeparator(), true);
  EXPECT_EQ(std::any_cast<std::string>(item->representedObject()), "uid-1");
  EXPECT_EQ(item->keyEquivalentModifiers(), kModifierControl | kModifierCommand);

  EXPECT_TRUE(item->performAction());
  item->setEnabled(false);
  // A disabled item refuses and does not run its action, so the count stays at 1.
  EXPECT_FALSE(item->performAction());
  EXPECT_EQ(runs, 1);

  item->setEnabled(true);
  open();
  // Return chooses the highlighted item, so the highlight has to be set first. This takes the
  // count to 2 by way of the menu instead of a direct call.
  menu->highlightItem(item.get());
  testing::pressKey({36, ""}, testing::NamedKey::Return);
  testing::processEvents(10ms);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(menu->isOpen());

  menu->removeItem(*item);
  // The test's own shared pointer keeps the item alive after removal, so its link back to the menu
  // can be checked.
  EXPECT_EQ(item->menu(), nullptr);
  EXPECT_EQ(menu->itemWithTag(9), nullptr);
}

// A submenu opens towards the side with room on the screen.
TEST_F(MenuTest, SubmenuOpensOnTheSideThatFits) {
  const auto screen = mainScreen();
  ASSERT_TRUE(screen);
  struct Case {
    const char* name;
    double x;
    bool expectLeft;
  };
  // Read before the menu opens, to place the right-hand case. On a screen 1440 wide with a 240
  // wide menu, x is 1440 - 240 - 10 = 1190, leaving 10 points on the right, too few for a submenu.
  const double width = menu->width();
  for (const Case& c : {Case{"left edge", 10, false},
                        Case{"right edge", screen->frame.maxX() - width - 10, true}}) {
    SCOPED_TRACE(c.name);
    auto sub = std::make_shared<Menu>();
    sub->addItem(std::make_shared<MenuItem>("Night"));
    sub->addItem(std::make_shared<MenuItem>("Focus"));
    auto parent = std::make_shared<MenuItem>("Bass");
    parent->setSubmenu(sub);
    menu->addItem(parent);
    open({c.x, 50});
    menu->highlightItem(parent.get());
    testing::pressKey({114, ""}, testing::NamedKey::Right);
    testing::processEvents(30ms);
    ASSERT_TRUE(sub->isOpen());
    const Rect m = menu->screenFrame(), s = sub->screenFrame();
    EXPECT_EQ(s.x < m.x, c.expectLeft) << "menu x " << m.x << " submenu x " << s.x;
    EXPECT_LE(s.maxX(), screen->frame.maxX());
    menu->cancelTracking();
    testing::processEvents(10ms);
    EXPECT_FALSE(sub->isOpen());
    // Takes the parent out again so that the next case starts from the same three items.
    menu->removeItem(*parent);
  }
}

TEST_F(MenuTest, ReplacingARowViewKeepsTheItemInPlace) {
  auto* item = menu->items()[0].get();
  auto replacement = std::make_shared<Row>("Replaced");
  // Replaced while the menu is closed. The old row stays alive in rows, which is how its lost link
  // to the item can be checked.
  item->setView(replacement);
  EXPECT_EQ(menu->items()[0].get(), item);
  EXPECT_EQ(replacement->enclosingMenuItem(), item);
  EXPECT_EQ(rows[0]->enclosingMenuItem(), nullptr);
  open();
  EXPECT_TRUE(replacement->isInWindow());
  EXPECT_FALSE(rows[0]->isInWindow());
}

TEST(StatusItemTest, DrawsItsIconForTheAppearanceAndOpensItsMenuBelowItself) {
  Application::shared();
  StatusItem item;
  std::vector<Appearance> drawn;
  item.setIconDrawer([&](Graphics& g, Size size) {
    drawn.push_back(g.appearance());
    g.fillEllipse({2, 2, size.width - 4, size.height - 4}, g.color(SemanticColor::Label));
  });
  item.setAccessibilityLabel("Corvale");
  // The icon is drawn from the event loop, so the drawer's record is read after events have run,
  // here and after the change to dark.
  testing::processEvents(20ms);
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.back(), Appearance::Light);
  Application::shared().setAppearance(Appearance::Dark);
  testing::processEvents(20ms);
  EXPECT_EQ(drawn.back(), Appearance::Dark);
  // The appearance belongs to the shared application, so it is set back for the tests that follow.
  Application::shared().setAppearance(Appearance::Light);

  auto menu = std::make_shared<Menu>();
  menu->addItem(std::make_shared<MenuItem>("Quit Corvale"));
  item.setMenu(menu);
  item.click();
  testing::processEvents(20ms);
  ASSERT_TRUE(menu->isOpen());
  const Rect frame = item.screenFrame();
  EXPECT_FALSE(frame.isEmpty());
  // y grows downwards, so the menu's top must be at or below the item's bottom edge, with one
  // point allowed for overlap.
  EXPECT_GE(menu->screenFrame().y, frame.maxY() - 1);
  item.click();  // a second click closes it
  testing::processEvents(10ms);
  EXPECT_FALSE(menu->isOpen());
}

}  // namespace
}  // namespace ostrel::ui
