// End to end: the Output Pair and Target Device submenus of the real program,
// driven with the pointer and the keyboard, checked against the simulated
// audio system and the stored settings.
#include <cctype>

#include "app/tests/MenuBarHarness.h"

namespace ostrel::app {
namespace {

using namespace harness;

class DeviceMenusProgramTest : public MenuBarProgram {
 protected:
  // Opens the menu, then the submenu under `root`; reads the submenu into `submenuText_`.
  bool openSubmenu(const std::string& root, const std::string& picture) {
    if (menuWindow().empty() && !openMenu(picture + ".menu.png")) return false;
    const std::string mainMenu = menuWindow();
    const auto rootBox = menuText_.find(root);
    if (!rootBox) return false;
    click(*rootBox);
    std::string submenu;
    if (!waitUntil(
            [&] {
              for (const auto& w : windows())
                if (w != statusWindow() && w != mainMenu) submenu = w;
              return !submenu.empty();
            },
            5s))
      return false;
    std::this_thread::sleep_for(scaled(400ms));  // drawn
    shell("import -window root '" + picture + "'");
    submenuBox_ = geometry(submenu);
    menuIds_ = {mainMenu, submenu};
    submenuText_ = readScreen(picture, submenuBox_);
    return true;
  }
  void closeMenus() {
    shell("xdotool key Escape Escape");
    (void)waitUntil([&] { return menuWindow().empty(); }, 5s);
  }
  nlohmann::json driver() const {
    const auto s = state();
    return s.contains("driver") ? s["driver"] : nlohmann::json{};
  }
  bool controlPairIs(std::uint32_t left, std::uint32_t right) const {
    const auto d = driver();
    return d.contains("outputPair") && d["outputPair"] == nlohmann::json::array({left, right});
  }

  Box submenuBox_;
  ScreenText submenuText_;
  std::vector<std::string> menuIds_;  // the menu and submenu last opened
};

TEST_F(DeviceMenusProgramTest, PickAndRenameAnOutputPair) {
  ASSERT_NO_FATAL_FAILURE(startApplication());
  ASSERT_TRUE(openSubmenu("Output Pair", screenshot("output-pair-submenu.png")));
  const auto pair = submenuText_.find("Outputs 3-4");
  ASSERT_TRUE(pair) << submenuText_.text();
  click(*pair);
  // A single click selects once the double-click interval has passed.
  EXPECT_TRUE(waitUntil([&] { return controlPairIs(3, 4); }, 2s + 500ms)) << driver().dump();

  ASSERT_TRUE(openSubmenu("Output Pair", screenshot("output-pair-submenu-3-4.png")));
  const auto again = submenuText_.find("Outputs 3-4");
  ASSERT_TRUE(again) << submenuText_.text();
  shell("xdotool mousemove " + std::to_string(again->centreX()) + " " + std::to_string(again->centreY()) +
        " click --repeat 2 --delay 60 1");
  // The rename alert: its field holds the default title, selected.
  // The alert is the one window left besides the status item once the menus
  // have gone (a closing menu still holds the keyboard). On a slow machine the
  // first click may count alone and show the on-screen display (420 pt wide).
  std::string alert;
  ASSERT_TRUE(waitUntil(
      [&] {
        std::vector<std::string> others;
        for (const auto& w : windows())
          if (w != statusWindow() && geometry(w).width != 420) others.push_back(w);
        alert = others.size() == 1 && std::find(menuIds_.begin(), menuIds_.end(), others.front()) == menuIds_.end()
                    ? others.front()
                    : std::string();
        return !alert.empty();
      },
      5s));
  // No window manager here to hand the new alert the keyboard: as its user
  // would, click into the name field (which activates the window), choose
  // the whole name, and type only once the alert holds the focus.
  const Box alertBox = geometry(alert);
  shell("xdotool mousemove " + std::to_string(alertBox.x + alertBox.width * 56 / 100) + " " +
        std::to_string(alertBox.y + alertBox.height * 63 / 100) + " click 1");
  ASSERT_TRUE(waitUntil(
      [&] {
        shell("xdotool windowfocus --sync " + alert + " 2>/dev/null");
        std::string focused = shell("xdotool getwindowfocus 2>/dev/null");
        while (!focused.empty() && std::isspace(static_cast<unsigned char>(focused.back()))) focused.pop_back();
        return focused == alert;
      },
      5s))
      << "focus: " << shell("xdotool getwindowfocus 2>&1");
  shell("xdotool key ctrl+a");
  shell("import -window root '" + screenshot("output-pair-rename.png") + "'");
  shell("xdotool type --delay 30 Monitors");
  shell("import -window root '" + screenshot("output-pair-rename-typed.png") + "'");
  shell("xdotool key Return");
  EXPECT_TRUE(waitUntil(
      [&] {
        const cf::Value names = storedValue("outputPairNames");
        const cf::Value* studio = names.find(kStudio);
        const cf::Value* name = studio ? studio->find("3-4") : nullptr;
        return name && name->asString() == "Monitors";
      },
      5s))
      << threadStacks(app_.pid());
  // The menu opens once the alert has gone (until then it would be taken for the menu).
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto now = windows();
        return std::find(now.begin(), now.end(), alert) == now.end();
      },
      5s));
  ASSERT_TRUE(openSubmenu("Output Pair", screenshot("output-pair-submenu-renamed.png")));
  EXPECT_TRUE(submenuText_.contains("Monitors")) << submenuText_.text();
  EXPECT_FALSE(submenuText_.contains("Outputs 3-4")) << submenuText_.text();
  closeMenus();
}

TEST_F(DeviceMenusProgramTest, DraggingTheSelectedPairsSliderToItsLeftEnd) {
  ASSERT_NO_FATAL_FAILURE(startApplication());
  ASSERT_TRUE(openSubmenu("Output Pair", screenshot("output-pair-slider-before.png")));
  // The selected row: its title starts 32 pt into the row, its slider runs
  // from W - 258 to W - 194 (W the row's width, the submenu's).
  const auto title = submenuText_.find("Outputs 1-2");
  ASSERT_TRUE(title) << submenuText_.text();
  const int rowX = title->x - 32;
  const int width = std::max(490, submenuBox_.x + submenuBox_.width - rowX);
  const int y = title->centreY();
  const int knob = rowX + width - 194 - 6;
  shell("xdotool mousemove " + std::to_string(knob) + " " + std::to_string(y) + " mousedown 1");
  for (int x = knob - 10; x >= rowX + width - 258 - 30; x -= 10) {
    shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
    std::this_thread::sleep_for(30ms);
  }
  shell("xdotool mouseup 1");
  EXPECT_TRUE(waitUntil([&] { return driver().value("ceiling", 1.0) == 0.0; }, 5s)) << driver().dump();
  std::this_thread::sleep_for(500ms);
  shell("import -window root '" + screenshot("output-pair-slider-after.png") + "'");
  // The percent label's column alone: W - 188 to W - 152.
  const ScreenText after = readScreen(screenshot("output-pair-slider-after.png"),
                                      Box{rowX + width - 196, title->y - 6, 52, title->height + 12});
  EXPECT_TRUE(after.contains("0%")) << after.text();
  closeMenus();
}

TEST_F(DeviceMenusProgramTest, PickTheDisplayAsTarget) {
  ASSERT_NO_FATAL_FAILURE(startApplication());
  std::string uid, name;
  const nlohmann::json machine = state();
  for (const auto& d : machine["devices"]) {
    if (field(d, "transport") == "dprt") {
      uid = field(d, "uid");
      name = field(d, "name");
    }
  }
  ASSERT_FALSE(name.empty()) << machine.dump();
  ASSERT_TRUE(openSubmenu("Target Device", screenshot("target-device-submenu.png")));
  const auto row = submenuText_.find(name);
  ASSERT_TRUE(row) << name << " in\n" << submenuText_.text();
  click(*row);
  EXPECT_TRUE(waitUntil([&] { return field(driver(), "targetUid") == uid; }, 5s)) << driver().dump();
}

}  // namespace
}  // namespace ostrel::app
