// On a real X display (Xvfb under scripts/test): the status item window, a
// click on it through the X server, the menu it opens, and what a screen
// capture shows of them.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Testing.h"
#include "platform/ui/Window.h"

namespace ostrel::ui {
namespace {

using namespace std::chrono_literals;

std::string picture(const std::string& name) {
  std::filesystem::create_directories(UI_TEST_PICTURES);
  return std::string(UI_TEST_PICTURES) + "/" + name;
}

std::string run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  std::array<char, 512> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
  ::pclose(pipe);
  return out;
}

class Row : public View {
 public:
  explicit Row(const std::string& title) : View(Rect{0, 0, 280, 26}) {
    label_ = std::make_shared<Label>(title);
    label_->setFont(Font::menu());
    label_->setFrame({32, 3, 230, 20});
    addSubview(label_);
  }

 protected:
  void draw(Graphics& g) override {
    if (MenuItem* item = enclosingMenuItem(); item && item->isHighlighted()) {
      g.fillRoundedRect(bounds().inset(5, 1), 6, g.color(SemanticColor::Label).withAlpha(0.14));
    }
  }

 private:
  std::shared_ptr<Label> label_;
};

TEST(ScreenTest, StatusItemWindowOpensItsMenuAndTheCaptureShowsTheRows) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
  Application::shared();
  StatusItem item;
  item.setAccessibilityLabel("Corvale");
  item.setIconDrawer([](Graphics& g, Size size) {
    g.drawImage(symbolImage("speaker.wave.2.fill", 16), {3, 3, size.width - 6, size.height - 6},
                g.color(SemanticColor::Label));
  });
  auto menu = std::make_shared<Menu>();
  for (const char* title : {"Volume Keys Active", "Output Pair Studio", "Quit Corvale"}) {
    auto entry = std::make_shared<MenuItem>(title);
    entry->setView(std::make_shared<Row>(title));
    menu->addItem(entry);
  }
  item.setMenu(menu);
  testing::processEvents(300ms);

  // Without a tray host the item is a small window at the top right.
  EXPECT_FALSE(item.usesTray());
  const Rect frame = item.screenFrame();
  const auto screen = mainScreen();
  ASSERT_TRUE(screen);
  EXPECT_GT(frame.x, screen->frame.width / 2);
  EXPECT_LT(frame.y, 40);

  // A click through the X server opens the menu below the item.
  const std::string click = "xdotool mousemove " + std::to_string(static_cast<int>(frame.x + frame.width / 2)) +
                            " " + std::to_string(static_cast<int>(frame.y + frame.height / 2)) + " click 1";
  ASSERT_EQ(std::system(click.c_str()), 0);
  dispatch::RunLoop::main().runUntil([&] { return menu->isOpen(); }, 5s);
  ASSERT_TRUE(menu->isOpen());
  testing::processEvents(300ms);
  const Rect m = menu->screenFrame();
  EXPECT_GE(m.y, frame.maxY() - 1);
  EXPECT_LE(m.maxX(), screen->frame.maxX());

  const std::string shot = picture("xvfb-status-menu.png");
  ASSERT_EQ(std::system(("import -window root '" + shot + "'").c_str()), 0);
  // Read the menu's part of the capture, enlarged for the OCR.
  const std::string crop = picture("xvfb-menu-crop.png");
  const std::string geometry = std::to_string(static_cast<int>(m.width)) + "x" +
                               std::to_string(static_cast<int>(m.height)) + "+" +
                               std::to_string(static_cast<int>(m.x)) + "+" + std::to_string(static_cast<int>(m.y));
  ASSERT_EQ(std::system(("convert '" + shot + "' -crop " + geometry + " -resize 300% '" + crop + "'").c_str()), 0);
  const std::string text = run("OMP_THREAD_LIMIT=1 tesseract '" + crop + "' - --psm 6 2>/dev/null");
  EXPECT_NE(text.find("Volume Keys Active"), std::string::npos) << text;
  EXPECT_NE(text.find("Quit Corvale"), std::string::npos) << text;

  // A second click on the item closes the menu, and it stays closed.
  ASSERT_EQ(std::system(click.c_str()), 0);
  dispatch::RunLoop::main().runUntil([&] { return !menu->isOpen(); }, 5s);
  testing::processEvents(300ms);
  EXPECT_FALSE(menu->isOpen());
}

// The child half of the next test: runs with no display at all.
TEST(ScreenTest, ChildWithoutADisplay) {
  if (!std::getenv("CORVALE_UI_NO_DISPLAY_CHILD")) GTEST_SKIP() << "only as a child process";
  Application::shared();
  StatusItem item;
  auto menu = std::make_shared<Menu>();
  menu->addItem(std::make_shared<MenuItem>("Quit Corvale"));
  item.setMenu(menu);
  item.click();
  testing::processEvents(20ms);
  EXPECT_TRUE(menu->isOpen());
  menu->cancelTracking();
}

TEST(ScreenTest, WithoutADisplayTheApplicationRunsOffscreenAndSaysSo) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // No display at all, an empty name, and a display that does not answer.
  for (const std::string display : {"-u DISPLAY", "DISPLAY=", "DISPLAY=:4711"}) {
    SCOPED_TRACE(display);
    const std::string out = run("env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY " + display +
                                " CORVALE_UI_NO_DISPLAY_CHILD=1 '" + self +
                                "' --gtest_filter=ScreenTest.ChildWithoutADisplay 2>&1");
    EXPECT_NE(out.find("no display; windows are drawn offscreen"), std::string::npos) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace ostrel::ui
