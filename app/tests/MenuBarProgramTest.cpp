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
  const auto secondStart = std::chrono::steady_clock::now();
  const auto second = simaudio::testing::run(kProgram, {}, environment(), 10s);
  EXPECT_EQ(second.status, 0) << second.err;
  // About a second alone; the sanitised build under a loaded machine needs more.
  EXPECT_LT(std::chrono::steady_clock::now() - secondStart, 10s);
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

TEST_F(MenuBarProgramTest, QuitEndsInTimeWhileAnAudioCallHangs) {
  ASSERT_NO_FATAL_FAILURE(startApplication());
  // Every audio call now hangs: the server no longer runs.
  ASSERT_TRUE(daemon_.suspend());
  app_.signal(SIGTERM);
  int status = -1;
  const auto took = waitForExit(status);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, kQuitBound);
  daemon_.signal(SIGCONT);
  // The restoring copy still moves the defaults once the server answers again.
  expectHandedBack("hung audio call", false);
}

}  // namespace
}  // namespace ostrel::app
