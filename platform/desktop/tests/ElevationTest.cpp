// pkexec elevation against stand-in scripts at <root>/usr/bin/pkexec: its
// statuses, the program passed without a shell, and the prompt's time limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>

#include "platform/desktop/Elevation.h"
#include "platform/desktop/tests/Fixtures.h"
#include "platform/dispatch/Clock.h"
#include "platform/fs/Paths.h"

namespace ostrel::desktop {
namespace {

using testing::eventually;
using testing::readText;
using testing::TempDir;
using testing::writeText;

class ElevationTest : public ::testing::Test {
 protected:
  std::string pkexec() const { return dir_ / "root/usr/bin/pkexec"; }
  void standIn(const std::string& body) { writeText(pkexec(), "#!/bin/sh\n" + body, 0755); }
  PkexecOptions options() const {
    PkexecOptions o;
    o.pkexecPath = pkexec();
    o.promptLimit = std::chrono::milliseconds(300);
    o.killGrace = std::chrono::milliseconds(200);
    o.poll = std::chrono::milliseconds(5);
    // The prompt's limit passes only when a test moves this clock.
    o.clock = clock_;
    return o;
  }
  TempDir dir_;
  std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
};

TEST_F(ElevationTest, StatusesOfPkexecAndOfTheProgram) {
  const struct {
    int exit;
    ElevatedRun::Outcome outcome;
  } cases[] = {
      {0, ElevatedRun::Ran},         {3, ElevatedRun::Ran},      {125, ElevatedRun::Ran},
      {126, ElevatedRun::Dismissed}, {127, ElevatedRun::Refused}, {200, ElevatedRun::Ran},
  };
  for (const auto& c : cases) {
    standIn("exit " + std::to_string(c.exit) + "\n");
    const ElevatedRun run = makePkexecElevation(options())->runAsAdministrator("/bin/true");
    EXPECT_EQ(run.outcome, c.outcome) << c.exit;
    if (c.outcome == ElevatedRun::Ran) {
      EXPECT_EQ(run.status, c.exit);
    }
  }
}

TEST_F(ElevationTest, PassesTheProgramAsOneArgumentWithoutAShell) {
  standIn("for a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done > \"" + (dir_ / "args") + "\"\n");
  const std::string program = dir_.path() + "/a b;$(touch x)";
  EXPECT_EQ(makePkexecElevation(options())->runAsAdministrator(program).outcome, ElevatedRun::Ran);
  EXPECT_EQ(readText(dir_ / "args"), "[" + pkexec() + "][" + program + "]");
}

TEST_F(ElevationTest, UnavailableWithoutPkexecOrWithARelativeProgram) {
  EXPECT_EQ(makePkexecElevation(options())->runAsAdministrator("/bin/true").outcome,
            ElevatedRun::Unavailable);
  standIn("exit 0\n");
  EXPECT_EQ(makePkexecElevation(options())->runAsAdministrator("bin/true").outcome,
            ElevatedRun::Unavailable);
}

TEST_F(ElevationTest, DefaultPathLiesUnderTheSystemRoot) {
  standIn("exit 4\n");
  fs::setSystemRoot(dir_ / "root");
  PkexecOptions o = options();
  o.pkexecPath.clear();
  const ElevatedRun run = makePkexecElevation(o)->runAsAdministrator("/bin/true");
  fs::setSystemRoot("/");
  EXPECT_EQ(run.outcome, ElevatedRun::Ran);
  EXPECT_EQ(run.status, 4);
}

// The stand-in keeps our real user id, as pkexec does while its dialog is open.
TEST_F(ElevationTest, AnUnansweredPromptIsStoppedAfterItsLimit) {
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"leaves on SIGTERM", "echo $$ > \"" + (dir_ / "pid") + "\"\nexec sleep 30\n"},
      {"ignores SIGTERM", "trap '' TERM\necho $$ > \"" + (dir_ / "pid") + "\"\nwhile :; do sleep 0.05; done\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "pid");
    standIn(c.body);
    auto running = std::async(std::launch::async, [this] {
      return makePkexecElevation(options())->runAsAdministrator("/bin/true");
    });
    // The prompt is open once the stand-in wrote its pid; then time runs out,
    // for the prompt and then for its grace after SIGTERM.
    EXPECT_TRUE(eventually([&] { return !readText(dir_ / "pid").empty(); })) << c.name;
    while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
      clock_->advance(std::chrono::milliseconds(100));
    const ElevatedRun run = running.get();
    EXPECT_EQ(run.outcome, ElevatedRun::PromptTimedOut) << c.name;
    const int pid = std::atoi(readText(dir_ / "pid").c_str());
    ASSERT_GT(pid, 0);
    EXPECT_NE(kill(pid, 0), 0) << c.name << ": still running";
  }
}

TEST(ProcessRealUid, ReadsTheStatusFile) {
  EXPECT_EQ(processRealUid(getpid()), static_cast<long>(getuid()));
  TempDir proc;
  writeText(proc / "42/status", "Name:\tx\nUid:\t1000\t0\t0\t0\n");
  writeText(proc / "43/status", "Name:\tx\nUid:\tnope\n");
  EXPECT_EQ(processRealUid(42, proc.path()), 1000);
  EXPECT_EQ(processRealUid(43, proc.path()), -1);
  EXPECT_EQ(processRealUid(44, proc.path()), -1);
}

}  // namespace
}  // namespace ostrel::desktop
