// The keyboard in the real application (see MenuBarHarness.h): the system's
// volume keys (simvolumekeys), the global ⌃⌥⌘ shortcuts from any application,
// the same keys while the menu is open, and a shortcut another program holds.
#include "app/tests/MenuBarHarness.h"

namespace ostrel::app {
namespace {

using namespace harness;

class ShortcutsProgramTest : public MenuBarProgram {
 protected:
  // The level stored for Studio 8's pair 1-2; nothing when none.
  std::optional<double> storedPairLevel() const {
    const cf::Value levels = storedValue("outputPairVolumeScalars");
    const cf::Value* studio = levels.find(kStudio);
    const cf::Value* level = studio ? studio->find("1-2") : nullptr;
    return level ? level->asDouble() : std::nullopt;
  }
  double driverLevel() const { return driver().value("level", -1.0); }
  std::vector<unsigned> outputPair() const {
    const auto d = driver();
    if (!d.contains("outputPair")) return {};
    return d["outputPair"].get<std::vector<unsigned>>();
  }
  // Displays are read from the pictures taken while they show.
  void startApplication() {
    MenuBarProgram::startApplication();
    if (!HasFatalFailure()) watchTheDisplay();
  }
  // The start-up announcement holds the display for about 4 s.
  void waitForTheStartupDisplay() {
    (void)waitUntil([&] { return displayWatch_.pictureCount() > 0; }, 10s);
    waitForTheDisplayToEnd();
  }
};

TEST_F(ShortcutsProgramTest, VolumeKeysAndGlobalShortcutsFromAnyApplication) {
  ASSERT_NO_FATAL_FAILURE(startApplication());
  waitForTheStartupDisplay();

  // The system's volume key moves the driver's level; the pair's stored level follows.
  const double before = driverLevel();
  ASSERT_GE(before, 0) << driver().dump();
  shell("xdotool key XF86AudioRaiseVolume");
  const double expected = std::min(1.0, std::round(before * 16) / 16 + 1.0 / 16);
  EXPECT_TRUE(waitUntil([&] { return std::fabs(driverLevel() - expected) < 1e-3; }, 5s))
      << before << " -> " << driverLevel();
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto stored = storedPairLevel();
        return stored && std::fabs(*stored - expected) < 1e-3;
      },
      5s))
      << storedPairLevel().value_or(-1);

  shell("xdotool key ctrl+alt+super+m");
  EXPECT_TRUE(waitUntil([&] { return driver().value("mono", false); }, 5s)) << driver().dump();
  EXPECT_TRUE(displayShows("Mono on", "shortcuts-display-mono-on", kDisplayWait));
  waitForTheDisplayToEnd();

  shell("xdotool key ctrl+alt+super+2");
  EXPECT_TRUE(waitUntil([&] { return outputPair() == std::vector<unsigned>{3, 4}; }, 5s)) << driver().dump();
  EXPECT_TRUE(displayShows("Outputs 3-4", "shortcuts-display-pair", kDisplayWait));
  waitForTheDisplayToEnd();

  // The target rows go by name: the speakers (Q), the display output (W), Studio 8 (E).
  shell("xdotool key ctrl+alt+super+w");
  EXPECT_TRUE(waitUntil([&] { return field(driver(), "targetUid") == "DisplayPort-0610A0B1-External-Display"; },
                        10s))
      << driver().dump();
  // Its name shows (as the target's display or as the connection cue that replaces it).
  EXPECT_TRUE(displayShows("External Display", "shortcuts-display-target", kDisplayWait, true));
  waitForTheDisplayToEnd();

  shell("xdotool key ctrl+alt+super+v");
  EXPECT_TRUE(displayShows("Corvale off", "shortcuts-display-off", kDisplayWait));
  EXPECT_TRUE(waitUntil([&] { return defaultsOnSpeakers(); }, 10s)) << state().dump();
}

// No compositor runs on the test's display: the display's rounded corners
// show the desktop behind it, not black.
TEST_F(ShortcutsProgramTest, TheDisplaysCornersShowTheDesktop) {
  const std::array<int, 3> desktop{32, 128, 224};
  const std::string backdrop = screenshot("desktop.png");
  shell("convert -size 16x16 xc:'rgb(32,128,224)' '" + backdrop + "'");
  shell("display -window root '" + backdrop + "' 2>/dev/null");
  const std::string before = screenshot("desktop-before.png");
  shell("import -window root '" + before + "'");
  ASSERT_EQ(pixel(before, 5, 700), desktop) << "the desktop did not take the colour";

  ASSERT_NO_FATAL_FAILURE(startApplication());
  // The start-up announcement: a 420 pt window whose middle is the light card.
  Box card;
  std::string picture;
  const bool shown = waitUntil(
      [&] {
        for (const auto& w : windows()) {
          const Box b = geometry(w);
          if (b.width != 420) continue;
          picture = screenshot("display.png");
          shell("import -window root '" + picture + "'");
          if (pixel(picture, b.centreX(), b.y + 8)[0] > 200) {
            card = b;
            return true;
          }
        }
        return false;
      },
      20s);
  ASSERT_TRUE(shown) << "no display came up";
  const int right = card.x + card.width - 1, bottom = card.y + card.height - 1;
  for (const auto& [x, y] : {std::pair{card.x, card.y}, std::pair{right, card.y}, std::pair{card.x, bottom},
                             std::pair{right, bottom}})
    EXPECT_EQ(pixel(picture, x, y), desktop) << "corner " << x << "," << y;
  // Inside the rounding the card covers the desktop.
  EXPECT_GT(pixel(picture, card.x + 10, card.y + 10)[0], 200);
}

TEST_F(ShortcutsProgramTest, TheOpenMenuServesTheShortcutsAndHandsThemBack) {
  ASSERT_NO_FATAL_FAILURE(startApplication());
  waitForTheStartupDisplay();

  // A pair shortcut closes the menu and picks the pair on the active target.
  ASSERT_TRUE(openMenu(screenshot("shortcuts-menu-pair.png")));
  shell("xdotool key ctrl+alt+super+3");
  EXPECT_TRUE(waitUntil([&] { return menuWindow().empty(); }, 5s)) << "the menu closed";
  EXPECT_TRUE(waitUntil([&] { return outputPair() == std::vector<unsigned>{5, 6}; }, 5s)) << driver().dump();
  std::this_thread::sleep_for(4500ms);

  ASSERT_TRUE(openMenu(screenshot("shortcuts-menu-open.png")));
  shell("xdotool key ctrl+alt+super+m");
  EXPECT_TRUE(waitUntil([&] { return driver().value("mono", false); }, 5s)) << driver().dump();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(driver().value("mono", false)) << "toggled once, not back again" << [&] {
    std::string all;
    for (const auto& e : historyEvents(history())) all += e + "\n";
    return all;
  }();

  // Escape closes the menu; the global shortcuts are back.
  if (!menuWindow().empty()) shell("xdotool key Escape");
  ASSERT_TRUE(waitUntil([&] { return menuWindow().empty(); }, 5s));
  std::this_thread::sleep_for(500ms);
  shell("xdotool key ctrl+alt+super+m");
  EXPECT_TRUE(waitUntil([&] { return !driver().value("mono", true); }, 5s)) << driver().dump();

  ASSERT_TRUE(openMenu(screenshot("shortcuts-menu-quit.png")));
  shell("xdotool key super+x");
  if (!waitUntil([&] { return !app_.running(); }, 20s)) {
    ADD_FAILURE() << "⌘X did not quit";
    return;  // TearDown ends it
  }
  EXPECT_EQ(app_.wait(), 0);
  expectHandedBack("⌘X");
}

TEST_F(ShortcutsProgramTest, AShortcutHeldByAnotherProgramIsNamed) {
  simaudio::testing::Child holder;
  ASSERT_TRUE(holder.start(CORVALE_HOTKEYS_PROBE, {"b", "ctrl+alt+super", "--hold"}, environment()));
  ASSERT_EQ(holder.readLine(10s).value_or(""), "0") << "the other program holds ⌃⌥⌘B";
  ASSERT_NO_FATAL_FAILURE(startApplication());
  EXPECT_TRUE(waitUntil(
      [&] {
        return storedString("runtimeDetail").find("Global shortcuts unavailable: ⌃⌥⌘B (-9878)") !=
               std::string::npos;
      },
      10s))
      << storedString("runtimeDetail");
  waitForTheStartupDisplay();
  ASSERT_TRUE(openMenu(screenshot("shortcuts-menu-taken.png")));
  const std::string text = menuText_.text();
  EXPECT_NE(text.find("Some keyboard shortcuts are used by another app."), std::string::npos) << text;
  EXPECT_NE(text.find("They work while this menu is open."), std::string::npos) << text;
  shell("xdotool key Escape");
  ::kill(holder.pid(), SIGTERM);
  holder.wait();
}

}  // namespace
}  // namespace ostrel::app
