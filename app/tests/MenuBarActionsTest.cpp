// The status menu's actions in the real application (see MenuBarHarness.h):
// each row is clicked where its text shows on screen, the simulated audio
// system says what reached the driver, and the on-screen display in the middle
// of the screen is read back.
#include "app/tests/MenuBarHarness.h"

namespace ostrel::app {
namespace {

using namespace harness;

class MenuBarActionsTest : public MenuBarProgram {
 protected:
  // The middle of the screen, where the display shows, read from a new picture.
  ScreenText readDisplay(const std::string& name) {
    const std::string picture = screenshot(name);
    shell("import -window root '" + picture + "'");
    return readScreen(picture, Box{640, 400, 640, 280});
  }
  // Opens the menu and clicks the row showing `row`; false when it is not on screen.
  bool chooseRow(const std::string& row, const std::string& picture) {
    if (!openMenu(screenshot(picture))) return false;
    const auto box = menuText_.find(row);
    if (!box) {
      ADD_FAILURE() << row << " not in\n" << menuText_.text();
      shell("xdotool key Escape");
      return false;
    }
    click(*box);
    return waitUntil([&] { return menuWindow().empty(); }, 5s);
  }
  // The open submenu's window: not the main menu, the display or a tool tip.
  std::string submenuWindow(const std::string& main) const {
    const std::string item = statusWindow();
    for (const auto& w : windows()) {
      if (w == item || w == main) continue;
      const Box box = geometry(w);
      if (box.width != 420 && box.height > 60) return w;
    }
    return {};
  }
  // Displays are read from the pictures taken while they show.
  void startApplication() {
    MenuBarProgram::startApplication();
    if (!HasFatalFailure()) watchTheDisplay();
  }
};

TEST_F(MenuBarActionsTest, ModesReconnectTooltipsAndQuit) {
  ASSERT_NO_FATAL_FAILURE(startApplication());

  ASSERT_TRUE(chooseRow("Mono", "actions-menu-mono.png"));
  EXPECT_TRUE(waitUntil([&] { return driver().value("mono", false); }, 2s)) << driver().dump();
  EXPECT_TRUE(displayShows("Mono on", "actions-display-mono-on", kDisplayWait));
  waitForTheDisplayToEnd();

  // Bass, then Night in its submenu.
  ASSERT_TRUE(openMenu(screenshot("actions-menu-bass.png")));
  const auto bass = menuText_.find("Bass");
  ASSERT_TRUE(bass.has_value()) << menuText_.text();
  const std::string main = menuWindow();
  // The keyboard walks to Bass (Corvale, Target Device, Output Pair, Bass) and opens it.
  shell("xdotool key --delay 150 Down Down Down Down Right");
  std::string submenu;
  ASSERT_TRUE(waitUntil([&] { return !(submenu = submenuWindow(main)).empty(); }, 5s)) << [&] {
    std::string all;
    for (const auto& w : windows()) {
      const Box b = geometry(w);
      all += w + " " + std::to_string(b.x) + "," + std::to_string(b.y) + " " + std::to_string(b.width) + "x" +
             std::to_string(b.height) + "\n";
    }
    return all;
  }();
  std::this_thread::sleep_for(400ms);
  const std::string picture = screenshot("actions-menu-bass-submenu.png");
  shell("import -window root '" + picture + "'");
  const ScreenText choices = readScreen(picture, geometry(submenu), true);
  const auto night = choices.find("Night");
  ASSERT_TRUE(night.has_value()) << choices.text();
  // Along the row first, so the submenu stays open on the way.
  shell("xdotool mousemove " + std::to_string(night->centreX()) + " " + std::to_string(bass->centreY()));
  click(*night);
  EXPECT_TRUE(waitUntil([&] { return driver().value("bassMode", 0u) == 2u; }, 2s)) << driver().dump();
  EXPECT_TRUE(displayShows("Bass Night on", "actions-display-night-on", kDisplayWait));
  waitForTheDisplayToEnd();

  ASSERT_TRUE(chooseRow("Reconnect", "actions-menu-reconnect.png"));
  EXPECT_TRUE(displayShows("Reconnect", "actions-display-reconnect", kDisplayWait));
  EXPECT_TRUE(waitUntil([&] { return routeActive(); }, 10s)) << state().dump();
  waitForTheDisplayToEnd();

  ASSERT_TRUE(chooseRow("Show Tooltips", "actions-menu-tooltips.png"));
  EXPECT_TRUE(waitUntil([&] { return storedValue("showTooltips").asBool() == std::optional<bool>(false); }, 5s));

  ASSERT_TRUE(chooseRow("Quit", "actions-menu-quit.png"));
  int status = -1;
  waitForExit(status);
  EXPECT_EQ(status, 0);
  expectHandedBack("Quit");
}

TEST_F(MenuBarActionsTest, VolumeControlOffAndOnAgain) {
  ASSERT_NO_FATAL_FAILURE(startApplication());
  ASSERT_TRUE(chooseRow("Corvale", "actions-menu-volume-off.png"));
  EXPECT_TRUE(waitUntil([&] { return handedBack(); }, 8s)) << state().dump();
  EXPECT_TRUE(displayShows("Corvale off", "actions-display-off", kDisplayWait));
  EXPECT_TRUE(waitUntil([&] { return storedValue("volumeEnabled").asBool() == std::optional<bool>(false); }, 5s));
  waitForTheDisplayToEnd();

  ASSERT_TRUE(chooseRow("Corvale", "actions-menu-volume-on.png"));
  EXPECT_TRUE(waitUntil([&] { return routeActive(); }, 10s)) << state().dump();
  EXPECT_TRUE(displayShows("Corvale on", "actions-display-on", kDisplayWait));
}

}  // namespace
}  // namespace ostrel::app
