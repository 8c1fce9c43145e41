// The real Corvale menu-bar application as a new user runs it (see
// MenuBarHarness.h): it quits on SIGTERM and from its status menu and hands the
// output back to the built-in speakers; its status menu says what the route does.
#include "app/tests/MenuBarHarness.h"

namespace ostrel::app {
namespace {

using namespace harness;

// The quit's bound: 3 s for the quit work to begin, 5 s for it to end, and slack.
constexpr auto kQuitBound = 8500ms;

using MenuBarProgramTest = MenuBarProgram;

TEST_F(MenuBarProgramTest, RunsThenQuitsOnSigterm) {
  ASSERT_NO_FATAL_FAILURE(startApplication());
  const pid_t pid = app_.pid();
  const std::string picture = screenshot("menubar-status-item.png");
  shell("import -window root '" + picture + "'");
  EXPECT_TRUE(std::filesystem::exists(picture));

  // A second start hands over to the running one and ends.
  const std::string lock = readAll(lockFile());
  // About a second alone; the sanitised build under a loaded machine needs far
  // more, and a start stopped for taking too long is no hand-over.
  const auto second = simaudio::testing::run(kProgram, {}, environment(), 60s * kTimeScale);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(app_.running());
  EXPECT_EQ(readAll(lockFile()), lock);

  // Twice: one quit sequence.
  app_.signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  app_.signal(SIGTERM);
  int status = -1;
  const auto took = waitForExit(status);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, kQuitBound);
  expectHandedBack("SIGTERM");
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST_F(MenuBarProgramTest, QuitFromTheStatusMenu) {
  ASSERT_NO_FATAL_FAILURE(startApplication());
  ASSERT_TRUE(openMenu(screenshot("menubar-status-menu.png")));
  const auto quit = menuText_.find("Quit");
  ASSERT_TRUE(quit.has_value()) << menuText_.text();
  click(*quit);
  int status = -1;
  const auto took = waitForExit(status);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, kQuitBound);
  expectHandedBack("Quit");
}

// A logout's SIGTERM while the user has the status menu open: the menu's own
// event loop ends with the quit, and so does the program.
TEST_F(MenuBarProgramTest, QuitsOnSigtermWithTheStatusMenuOpen) {
  ASSERT_NO_FATAL_FAILURE(startApplication());
  ASSERT_TRUE(openMenu(screenshot("menubar-status-menu-open.png")));
  app_.signal(SIGTERM);
  // Only a program that hangs runs out this bound.
  ASSERT_TRUE(waitUntil([&] { return !app_.running(); }, 60s))
      << "still running with its menu open:\n" << threadStacks(app_.pid());
  EXPECT_EQ(app_.wait(), 0);
  expectHandedBack("SIGTERM with the menu open");
}

// A click on the status item shows the rows and the card; the card and the
// runtime status for the command line say the same, before and after the
// interface goes away.
TEST_F(MenuBarProgramTest, StatusCardSaysWhatTheRouteDoes) {
  ASSERT_NO_FATAL_FAILURE(startApplication());
  ASSERT_TRUE(waitUntil([&] { return storedString("runtimeStatus") == "Active · Studio 8"; }, 5s))
      << storedString("runtimeStatus");
  const std::string picture = screenshot("menubar-status-card-active.png");
  ASSERT_TRUE(openMenu(picture));
  // A copy run from the build folder shows "Launch at Login (Open Corvale)" dimmed, too pale
  // for the OCR; the menu's own tests check that row.
  const ScreenText grey = readScreen(picture, menuBox_, true);
  for (const char* phrase :
       {"Status: Active", "Interface: Studio 8", "Target 48 kHz", "Outputs 1-2", "Corvale",
        "Target Device", "Output Pair", "Bass", "Mono", "Show Tooltips",
        "Reconnect", "Quit", "About, Help & Language..."})
    EXPECT_TRUE(menuText_.contains(phrase) || grey.contains(phrase))
        << phrase << " in\n" << menuText_.text() << "grey:\n" << grey.text();
  EXPECT_EQ(storedString("runtimeStatus"), "Active · Studio 8");
  EXPECT_EQ(storedValue("runtimePID").asInt64(), std::optional<std::int64_t>(app_.pid()));

  shell("xdotool key Escape");
  EXPECT_TRUE(waitUntil([&] { return menuWindow().empty(); }, 5s)) << "Escape closes the menu";

  ASSERT_EQ(simaudioctl({"unplug", kStudio}), 0);
  // The status settles: unchanged for a second and a half.
  std::string settled;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::string now = storedString("runtimeStatus");
        if (now != settled) {
          settled = now;
          since = std::chrono::steady_clock::now();
        }
        return !now.empty() && now != "Active · Studio 8" &&
               std::chrono::steady_clock::now() - since > 1500ms;
      },
      20s))
      << storedString("runtimeStatus");
  ASSERT_TRUE(openMenu(screenshot("menubar-status-card-unplugged.png")));
  const std::string status = storedString("runtimeStatus");
  const auto cut = status.rfind(" · ");
  ASSERT_NE(cut, std::string::npos) << status;
  const std::string title = status.substr(0, cut);
  EXPECT_TRUE(menuText_.contains("Status: " + title)) << status << " in\n" << menuText_.text();
  EXPECT_FALSE(menuText_.contains("Status: Active")) << menuText_.text();
  shell("xdotool key Escape");
}

TEST_F(MenuBarProgramTest, QuitEndsInTimeWhileAnAudioCallHangs) {
  ASSERT_NO_FATAL_FAILURE(startApplication());
  // Every audio call now hangs: the server's hang switch holds the answers.
  ASSERT_TRUE(simaudio::sendControl(daemon_.socket(), R"({"op":"hang"})").done);
  app_.signal(SIGTERM);
  int status = -1;
  const auto took = waitForExit(status);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, kQuitBound);
  ASSERT_TRUE(simaudio::sendControl(daemon_.socket(), R"({"op":"release"})").done);
  // The restoring copy still moves the defaults once the server answers again.
  expectHandedBack("hung audio call", false);
}

}  // namespace
}  // namespace ostrel::app
