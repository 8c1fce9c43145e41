// Where the real program's status menu, its submenus and its help card go on
// screen (see MenuBarHarness.h): under the status item, flush beside the menu,
// and the diagnostics lines that say so.
#include "app/tests/MenuBarHarness.h"

namespace ostrel::app {
namespace {

using namespace harness;

using StatusMenuPlacementTest = MenuBarProgram;

std::vector<std::string> linesWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

TEST_F(StatusMenuPlacementTest, MenuUnderTheItemSubmenuFlushBesideAndAHelpCard) {
  extraEnvironment_ = {"CORVALE_MENU_PLACEMENT_DIAG="};
  ASSERT_NO_FATAL_FAILURE(startApplication());
  const std::string item = statusWindow();
  const Box itemBox = geometry(item);
  ASSERT_TRUE(openMenu(screenshot("placement-menu.png")));

  // 5 below the item, right edge on the screen.
  EXPECT_EQ(menuBox_.y, itemBox.y + itemBox.height + 5);
  EXPECT_LE(menuBox_.x + menuBox_.width, 1920);
  EXPECT_GE(menuBox_.x, 0);

  // One pop-up line; its planned point (y up) is the menu window's top-left corner.
  const auto popUps = linesWith(app_.errorOutput(), "[placement] button=(");
  ASSERT_EQ(popUps.size(), 1u) << app_.errorOutput();
  double bx = 0, by = 0, bw = 0, bh = 0, px = 0, py = 0;
  ASSERT_EQ(std::sscanf(popUps[0].c_str(), "[placement] button=(%lf,%lf %lfx%lf) planned=(%lf,%lf)", &bx, &by,
                        &bw, &bh, &px, &py),
            6)
      << popUps[0];
  EXPECT_NEAR(px, menuBox_.x, 1) << popUps[0];
  EXPECT_NEAR(1080 - py, menuBox_.y, 1) << popUps[0];
  EXPECT_NEAR(bx, itemBox.x, 1);
  EXPECT_NEAR(1080 - by - bh, itemBox.y, 1);

  // Resting on "Mono": a dark card left of the menu with the row's help.
  const auto mono = menuText_.find("Mono");
  ASSERT_TRUE(mono) << menuText_.text();
  shell("xdotool mousemove " + std::to_string(mono->centreX()) + " " + std::to_string(mono->centreY()));
  std::this_thread::sleep_for(1500ms);
  const std::string cardPicture = screenshot("placement-help-card.png");
  shell("import -window root '" + cardPicture + "'");
  const Box left{0, std::max(0, mono->centreY() - 120), menuBox_.x, 240};
  const ScreenText card = readScreen(cardPicture, left);
  EXPECT_TRUE(card.contains("Fold stereo to a peak-safe mono signal")) << card.text();
  const auto ink = card.find("Fold");
  if (ink) {
    EXPECT_LT(ink->x + ink->width, menuBox_.x);
    // Dark grey: the card, not the black screen behind it nor a light tooltip.
    const auto rgb = pixel(cardPicture, ink->x - 6, ink->centreY());
    EXPECT_LT(rgb[0] + rgb[1] + rgb[2], 3 * 90) << rgb[0] << "," << rgb[1] << "," << rgb[2];
    EXPECT_GT(rgb[0] + rgb[1] + rgb[2], 3 * 15) << rgb[0] << "," << rgb[1] << "," << rgb[2];
  }

  // "Output Pair": its submenu, wider than the menu, opens 3 px left of it.
  const auto pair = menuText_.find("Output Pair");
  ASSERT_TRUE(pair) << menuText_.text();
  shell("xdotool mousemove " + std::to_string(pair->centreX()) + " " + std::to_string(pair->centreY()));
  Box submenu;
  const bool found = waitUntil(
      [&] {
        const Box& main = menuBox_;
        for (const auto& w : windows()) {
          const Box b = geometry(w);
          if (w == item || b.width < 100 || b.height < 20) continue;
          if (b.x + b.width == main.x - 3) {
            submenu = b;
            return true;
          }
        }
        return false;
      },
      5s);
  shell("import -window root '" + screenshot("placement-submenu.png") + "'");
  EXPECT_TRUE(found) << "no submenu window 3 px left of the menu at " << menuBox_.x;
  if (found) {
    EXPECT_LT(submenu.x, menuBox_.x);
    EXPECT_GE(submenu.width, 490);
    EXPECT_GE(submenu.x, 0);
  }

  shell("xdotool key Escape");
  shell("xdotool key Escape");
  EXPECT_TRUE(waitUntil([&] { return menuWindow().empty(); }, 5s));
  // A second opening prints a second line.
  ASSERT_TRUE(openMenu(screenshot("placement-menu-again.png")));
  EXPECT_EQ(linesWith(app_.errorOutput(), "[placement] button=(").size(), 2u);
  shell("xdotool key Escape");
}

// Resting on a parent row until its submenu opens, then on a plain row: the
// submenu closes after the plain row's card was scheduled or shown, and the
// card stays while the row is highlighted.
TEST_F(StatusMenuPlacementTest, AMainRowCardStaysAfterTheSubmenuItLeftCloses) {
  struct Case {
    const char* parent;
    const char* row;
    const char* help;
  };
  const Case cases[] = {{"Bass", "Mono", "Fold stereo"}, {"Output Pair", "Reconnect", "Rebuild the"}};
  ASSERT_NO_FATAL_FAILURE(startApplication());
  const std::string item = statusWindow();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const std::string name = std::string("leave-") + c.parent + "-for-" + c.row;
    ASSERT_TRUE(openMenu(screenshot(name + "-menu.png")));
    const std::string menu = menuWindow();
    const auto parent = menuText_.find(c.parent);
    const auto row = menuText_.find(c.row);
    ASSERT_TRUE(parent && row) << menuText_.text();
    // Other windows of the program than the status item, the menu and the
    // on-screen display (420 pt wide; the start-up announcement may still show).
    const auto others = [&] {
      std::vector<std::string> out;
      for (const auto& w : windows())
        if (w != item && w != menu && geometry(w).width != 420) out.push_back(w);
      return out;
    };

    shell("xdotool mousemove " + std::to_string(parent->centreX()) + " " + std::to_string(parent->centreY()));
    std::string submenu;
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto now = others();
          submenu = now.empty() ? std::string() : now.front();
          return !submenu.empty();
        },
        10s))
        << "no submenu under " << c.parent;
    shell("xdotool mousemove " + std::to_string(row->centreX()) + " " + std::to_string(row->centreY()));
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto now = others();
          return std::find(now.begin(), now.end(), submenu) == now.end();
        },
        10s))
        << "the submenu of " << c.parent << " stayed open";

    // The submenu has gone: the row's card is on screen beside the menu.
    std::string card;
    const bool shown = waitUntil(
        [&] {
          for (const auto& w : others()) {
            const Box b = geometry(w);
            if (b.y < row->centreY() && b.y + b.height > row->centreY()) card = w;
          }
          return !card.empty();
        },
        10s);
    const std::string picture = screenshot(name + "-card.png");
    shell("import -window root '" + picture + "'");
    ASSERT_TRUE(shown) << "no card beside " << c.row << " once the submenu of " << c.parent << " closed";
    const Box cardBox = geometry(card);
    EXPECT_LE(cardBox.x + cardBox.width, menuBox_.x);
    const ScreenText text = readScreen(picture, cardBox);
    EXPECT_TRUE(text.contains(c.help)) << text.text();

    shell("xdotool key Escape");
    ASSERT_TRUE(waitUntil([&] { return menuWindow().empty(); }, 10s));
  }
}

}  // namespace
}  // namespace ostrel::app
