// On a real X display (Xvfb under scripts/test): the status item window, a
// click on it through the X server, the menu it opens, and what a screen
// capture shows of them.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "platform/ui/Application.h"
#include "platform/ui/KeyPanel.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Testing.h"
#include "platform/ui/Window.h"
#include "platform/ui/tests/FakeSessionBus.h"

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

// A card filling its bounds with round corners.
class RoundCard : public View {
 public:
  explicit RoundCard(const Rect& frame) : View(frame) {}

 protected:
  void draw(Graphics& g) override { g.fillRoundedRect(bounds(), 12, Color{0.95, 0.95, 0.95, 0.9}); }
};

// The screen's colour at one point, as 0-255 components; -1s when unread.
std::array<int, 3> screenPixel(int x, int y) {
  const std::string out = run("import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                              " -depth 8 txt:- 2>/dev/null");
  std::array<int, 3> rgb{-1, -1, -1};
  const auto open = out.find('(', out.find('\n'));
  if (open != std::string::npos) std::sscanf(out.c_str() + open, "(%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]);
  return rgb;
}

constexpr std::array<int, 3> kDesktop{32, 128, 224};

// Gives the desktop (the root window) one colour while it lives, then black again.
class DesktopColour {
 public:
  DesktopColour() { paint("rgb(32,128,224)"); }
  ~DesktopColour() { paint("black"); }
  bool taken() const { return screenPixel(5, 700) == kDesktop; }

 private:
  static void paint(const std::string& colour) {
    const std::string backdrop = picture("desktop.png");
    if (std::system(("convert -size 16x16 xc:'" + colour + "' '" + backdrop + "'").c_str()) != 0) return;
    (void)std::system(("display -window root '" + backdrop + "' 2>/dev/null").c_str());
  }
};

// Waits until the middle of `frame` shows the light card.
bool cardDrawn(const Rect& frame) {
  for (int i = 0; i < 400; ++i) {
    testing::processEvents(50ms);
    if (screenPixel(static_cast<int>(frame.x + frame.width / 2), static_cast<int>(frame.y + frame.height / 2))[0] > 200)
      return true;
  }
  return false;
}

// The screen's colours at the four corner pixels of `frame`.
std::vector<std::array<int, 3>> cornerPixels(const Rect& frame) {
  const int x = static_cast<int>(frame.x), y = static_cast<int>(frame.y);
  const int right = static_cast<int>(frame.maxX()) - 1, bottom = static_cast<int>(frame.maxY()) - 1;
  return {screenPixel(x, y), screenPixel(right, y), screenPixel(x, bottom), screenPixel(right, bottom)};
}

// Xvfb runs no compositor: a see-through panel's clear corners would be
// black there, so the panel is cut to its outline and the desktop shows.
TEST(ScreenTest, RoundedPanelsShowTheDesktopInTheirCornersWithoutACompositor) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
  Application::shared();
  DesktopColour desktop;
  ASSERT_TRUE(desktop.taken()) << "the desktop did not take the colour";

  const Rect frame{200, 300, 240, 120};
  Panel panel(frame);
  panel.setContentView(std::make_shared<RoundCard>(Rect{0, 0, frame.width, frame.height}));
  const Rect keyFrame{frame.x + 300, frame.y, frame.width, frame.height};
  KeyPanel keyPanel(keyFrame);
  keyPanel.setContentView(std::make_shared<RoundCard>(Rect{0, 0, frame.width, frame.height}));
  panel.setCornerRadius(12);
  panel.orderFront();
  keyPanel.setCornerRadius(12);
  keyPanel.orderFront();
  for (const auto& [name, f] : {std::pair{"panel", frame}, std::pair{"key panel", keyFrame}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(cardDrawn(f)) << "the card never showed";
    for (const auto& corner : cornerPixels(f)) EXPECT_EQ(corner, kDesktop);
    // Inside the rounding the card covers the desktop.
    EXPECT_GT(screenPixel(static_cast<int>(f.x) + 12, static_cast<int>(f.y) + 12)[0], 200);
  }
  ASSERT_EQ(std::system(("import -window root '" + picture("rounded-panels-over-the-desktop.png") + "'").c_str()), 0);
}

// Owns the compositing manager's selection of the default screen while it
// lives, as a compositor does.
class CompositorClaim {
 public:
  CompositorClaim() {
    int screen = 0;
    c_ = xcb_connect(nullptr, &screen);
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen && roots.rem; ++i) xcb_screen_next(&roots);
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, roots.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    auto* atom = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    if (atom) xcb_set_selection_owner(c_, window_, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // the server has it
  }
  ~CompositorClaim() {
    xcb_destroy_window(c_, window_);  // gives the selection up
    xcb_disconnect(c_);
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
};

// Where a compositor runs the window stays whole and see-through: the
// compositor draws its clear corners (Xvfb, drawing nothing, shows them dark).
TEST(ScreenTest, RoundedPanelsStayWholeWhereACompositorRuns) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
  Application::shared();
  DesktopColour desktop;
  ASSERT_TRUE(desktop.taken()) << "the desktop did not take the colour";
  CompositorClaim compositor;
  const Rect frame{200, 500, 240, 120};
  Panel panel(frame);
  panel.setContentView(std::make_shared<RoundCard>(Rect{0, 0, frame.width, frame.height}));
  panel.setCornerRadius(12);
  panel.orderFront();
  ASSERT_TRUE(cardDrawn(frame)) << "the card never showed";
  for (const auto& corner : cornerPixels(frame)) EXPECT_NE(corner, kDesktop);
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

// The child half of the next tests: the status item and a window under the
// session bus the parent gives (in CORVALE_UI_BUS_CHILD as well).
TEST(ScreenTest, ChildUnderAGivenSessionBus) {
  const char* given = std::getenv("CORVALE_UI_BUS_CHILD");
  if (!given) GTEST_SKIP() << "only as a child process";
  Application::shared();
  StatusItem item;
  // The first window shown asks the session bus for the accessibility bus.
  Panel panel(Rect{100, 100, 200, 100});
  panel.orderFront();
  testing::processEvents(50ms);
  EXPECT_FALSE(item.usesTray());
  EXPECT_GT(item.screenFrame().width, 0);
  // The programs it starts get the address it was given.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(std::string(address ? address : ""), given);
}

// Runs the child with `address` as its session bus, ended after 20 s; what it printed.
std::string runUnderSessionBus(const std::string& address) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return run("timeout 20 env DBUS_SESSION_BUS_ADDRESS='" + address + "' CORVALE_UI_BUS_CHILD='" + address + "' '" +
             self + "' --gtest_filter=ScreenTest.ChildUnderAGivenSessionBus 2>&1");
}

constexpr const char* kBusSkipped = "does not answer; going on without it";

// A stopped daemon's socket queues the connection, a hung one's takes it;
// neither answers, and Qt's session connection would wait on them without end.
TEST(ScreenTest, TheStatusItemShowsAtOnceWhenTheSessionBusDoesNotAnswer) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
  using Reply = testing::FakeSessionBus::Reply;
  for (const auto reply : {Reply::Never, Reply::Silent}) {
    SCOPED_TRACE(reply == Reply::Never ? "stopped" : "hung");
    testing::FakeSessionBus bus(reply);
    ASSERT_TRUE(bus.listening());
    const std::string out = runUnderSessionBus(bus.address());
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_NE(out.find(kBusSkipped), std::string::npos) << out;
  }
}

TEST(ScreenTest, ASessionBusThatAnswersIsUsedAsBefore) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
  testing::FakeSessionBus bus(testing::FakeSessionBus::Reply::Ok);
  ASSERT_TRUE(bus.listening());
  const std::string out = runUnderSessionBus(bus.address());
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find(kBusSkipped), std::string::npos) << out;
  // Qt took the handshake through to its end on this bus.
  EXPECT_GE(bus.begins(), 1) << out;
}

}  // namespace
}  // namespace ostrel::ui
