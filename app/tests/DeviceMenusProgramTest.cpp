// End to end: the Output Pair and Target Device submenus of the real program,
// driven with the pointer and the keyboard, checked against the simulated
// audio system and the stored settings.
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
    std::this_thread::sleep_for(400ms);  // drawn
    shell("import -window root '" + picture + "'");
    submenuBox_ = geometry(submenu);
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
  std::string alert;
  ASSERT_TRUE(waitUntil(
      [&] {
        alert.clear();
        for (const auto& w : windows())
          if (w != statusWindow() && geometry(w).width > 200) alert = w;
        return !alert.empty();
      },
      5s));
  std::this_thread::sleep_for(500ms);
  shell("import -window root '" + screenshot("output-pair-rename.png") + "'");
  shell("xdotool type --delay 30 Monitors");
  shell("xdotool key Return");
  EXPECT_TRUE(waitUntil(
      [&] {
        const cf::Value names = storedValue("outputPairNames");
        const cf::Value* studio = names.find(kStudio);
        const cf::Value* name = studio ? studio->find("3-4") : nullptr;
        return name && name->asString() == "Monitors";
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
  // The selected row's percent reads 100%; its slider ends 42 pt left of the percent's right edge.
  const auto title = submenuText_.find("Outputs 1-2");
  ASSERT_TRUE(title) << submenuText_.text();
  std::optional<Box> percent;
  for (const auto& line : submenuText_.lines)
    for (std::size_t i = 0; i < line.words.size(); ++i)
      if (line.words[i] == "100%" && std::abs(line.boxes[i].centreY() - title->centreY()) < 8) percent = line.boxes[i];
  ASSERT_TRUE(percent) << submenuText_.text();
  const int right = percent->x + percent->width;
  const int y = percent->centreY();
  const int knob = right - 42 - 7;
  shell("xdotool mousemove " + std::to_string(knob) + " " + std::to_string(y) + " mousedown 1");
  for (int x = knob - 10; x >= right - 140; x -= 10) {
    shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
    std::this_thread::sleep_for(30ms);
  }
  shell("xdotool mouseup 1");
  EXPECT_TRUE(waitUntil([&] { return driver().value("ceiling", 1.0) == 0.0; }, 5s)) << driver().dump();
  std::this_thread::sleep_for(500ms);
  shell("import -window root '" + screenshot("output-pair-slider-after.png") + "'");
  const ScreenText after = readScreen(screenshot("output-pair-slider-after.png"), submenuBox_);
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
