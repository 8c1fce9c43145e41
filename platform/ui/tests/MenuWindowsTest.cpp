/*
 * Tests the calls that find, move and fade the window of an open menu, the observers that run
 * after event-loop passes, and the pop-up call that blocks until its menu closes. The fixture
 * builds a menu of two items with row views and one item without; a test that needs the menu open
 * opens it itself. Window ids come from the menu or its items and go into the window calls, with 0
 * standing for no window. Events are processed after a menu opens or closes and before its window
 * id is read.
 */
#include "platform/ui/MenuWindows.h"

#include <gtest/gtest.h>

#include "platform/dispatch/Queue.h"
#include "platform/ui/Application.h"
#include "platform/ui/Testing.h"

namespace ostrel::ui {
namespace {

using namespace std::chrono_literals;

// The height of 26 is what the open-menu test expects back as the height of the item's frame on
// the screen.
class Row : public View {
 public:
  Row() : View(Rect{0, 0, 240, 26}) {}
};

class MenuWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::shared();
    menu = std::make_shared<Menu>();
    for (const char* title : {"One", "Two"}) {
      auto item = std::make_shared<MenuItem>(title);
      item->setView(std::make_shared<Row>());
      menu->addItem(item);
    }
    plain = std::make_shared<MenuItem>("Plain");
    menu->addItem(plain);
  }
  // Also closes a menu left open by a failed ASSERT, and processes the events while the fixture
  // still holds the menu.
  void TearDown() override {
    menu->cancelTracking();
    testing::processEvents();
  }
  std::shared_ptr<Menu> menu;
  std::shared_ptr<MenuItem> plain;
};

TEST_F(MenuWindowsTest, AClosedMenuHasNoWindowAndItsItemsNoFrames) {
  EXPECT_EQ(menuWindow(*menu), 0u);
  EXPECT_EQ(itemViewWindow(*menu->items()[0]), 0u);
  EXPECT_EQ(itemScreenFrame(*menu->items()[0]), Rect{});
  EXPECT_FALSE(windowState(0));
  EXPECT_FALSE(moveWindow(0, {1, 1}));
  EXPECT_FALSE(setWindowAlpha(12345, 0.5));  // never a live window
}

TEST_F(MenuWindowsTest, AnOpenMenuWindowIsFoundMovedAndMadeTransparent) {
  menu->popUp({200, 150});
  testing::processEvents(20ms);
  ASSERT_TRUE(menu->isOpen());
  const WindowId id = menuWindow(*menu);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(itemViewWindow(*menu->items()[0]), id);
  EXPECT_EQ(itemViewWindow(*plain), 0u);  // no row view

  const auto state = windowState(id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->frame.x, 200);
  EXPECT_EQ(state->frame.y, 150);
  bool listed = false;
  for (const WindowState& w : visibleWindows()) listed |= w.id == id;
  EXPECT_TRUE(listed);

  // Items lie inside the window, one under the other.
  const Rect one = itemScreenFrame(*menu->items()[0]);
  const Rect two = itemScreenFrame(*menu->items()[1]);
  EXPECT_GE(one.x, state->frame.x);
  EXPECT_GE(one.y, state->frame.y);
  EXPECT_LE(one.maxX(), state->frame.maxX());
  EXPECT_EQ(one.height, 26);
  EXPECT_GE(two.y, one.maxY());
  EXPECT_FALSE(itemScreenFrame(*plain).isEmpty());

  EXPECT_TRUE(moveWindow(id, {260, 170}));
  EXPECT_TRUE(setWindowAlpha(id, 0));
  EXPECT_EQ(windowState(id)->frame.origin(), (Point{260, 170}));
  EXPECT_DOUBLE_EQ(windowState(id)->alpha, 0);
  // The window went from x 200 to 260, so the item's frame, asked for afresh, has to follow by the
  // same 60.
  EXPECT_EQ(itemScreenFrame(*menu->items()[0]).x, one.x + 60);
  EXPECT_TRUE(setWindowAlpha(id, 1));

  menu->cancelTracking();
  testing::processEvents(10ms);
  EXPECT_EQ(menuWindow(*menu), 0u);
}

TEST_F(MenuWindowsTest, PassObserversRunAfterEachPassUntilRemoved) {
  int passes = 0;
  const auto token = addEventLoopPassObserver([&] { ++passes; });
  EXPECT_NE(token, 0u);
  testing::processEvents(20ms);
  EXPECT_GT(passes, 0);
  // The observer holds a reference to the local counter, so it must be gone before the test
  // returns.
  removeEventLoopPassObserver(token);
  const int before = passes;
  testing::processEvents(20ms);
  EXPECT_EQ(passes, before);
}

TEST_F(MenuWindowsTest, TheWaitingPopUpReturnsOnceTheMenuClosed) {
  bool wasOpen = false;
  // Posted before the blocking call, since nothing after popUpMenuAndWait() runs until the menu
  // has closed. The block runs inside that wait, notes that the menu is open and then ends the
  // wait by closing it.
  dispatch::Queue::main()->asyncAfter(30ms, [&] {
    wasOpen = menu->isOpen();
    menu->cancelTracking();
  });
  popUpMenuAndWait(*menu, {100, 100});
  EXPECT_TRUE(wasOpen);
  EXPECT_FALSE(menu->isOpen());
}

}  // namespace
}  // namespace ostrel::ui
