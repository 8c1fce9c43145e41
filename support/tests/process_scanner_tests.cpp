#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ProcessScanner.h"

extern char** environ;

namespace ostrel::support {
namespace {

constexpr std::uint64_t kSecond = 1000000000ull;  // nanoseconds

ProcessUsage usage(std::int32_t pid, std::string name, std::uint64_t cpuNs,
                   std::uint64_t start = 100) {
  return {pid, start, cpuNs, std::move(name)};
}

TEST(ProcessScanner, SharesSinceThePreviousScan) {
  ProcessScanner scanner;
  EXPECT_TRUE(scanner.scan(1000, {usage(1, "busy", 10 * kSecond)}).empty());  // records only
  EXPECT_TRUE(scanner.hasScanned());
  // 30 s of CPU over 60 s is half a core.
  const auto top = scanner.scan(61000, {usage(1, "busy", 40 * kSecond)});
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].name, "busy");
  EXPECT_EQ(top[0].share, 50000u);
}

TEST(ProcessScanner, SkipsReusedIdsIdleProcessesAndEmptyNames) {
  ProcessScanner scanner;
  scanner.scan(0, {usage(1, "reused", 0, 100), usage(2, "idle", 5 * kSecond),
                   usage(3, "\0hidden", 0), usage(4, "ended", 0)});
  const auto top = scanner.scan(
      10000, {usage(1, "reused", 9 * kSecond, 200),  // same id, another start time
              usage(2, "idle", 5 * kSecond), usage(3, std::string("\0hidden", 7), 9 * kSecond),
              usage(5, "new", 9 * kSecond)});
  EXPECT_TRUE(top.empty());
  // The ended process is forgotten; the re-used id is remembered with its new start.
  const auto next = scanner.scan(20000, {usage(1, "reused", 19 * kSecond, 200)});
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].share, 100000u);
}

TEST(ProcessScanner, LimitsOrdersAndKeepsThree) {
  ProcessScanner scanner;
  std::vector<ProcessUsage> first = {usage(1, "b", 0), usage(2, "ab", 0), usage(3, "a", 0),
                                     usage(4, "c", 0), usage(5, "huge", 0)};
  scanner.scan(1000, first);
  // One millisecond later: 1 ms of CPU is 100 %, 2000 s far beyond the limit.
  const auto top =
      scanner.scan(1001, {usage(1, "b", 1000000), usage(2, "ab", 1000000), usage(3, "a", 1000000),
                          usage(4, "c", 500000), usage(5, "huge", 2000 * kSecond)});
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].name, "huge");
  EXPECT_EQ(top[0].share, 100000000u);
  // Equal shares by name, byte-wise; a prefix comes first.
  EXPECT_EQ(top[1].name, "a");
  EXPECT_EQ(top[2].name, "ab");
  EXPECT_EQ(top[1].share, 100000u);
}

TEST(ProcessScanner, ClockGoingBackMeasuresNothingButReplacesTheMap) {
  ProcessScanner scanner;
  scanner.scan(5000, {usage(1, "p", 0)});
  EXPECT_TRUE(scanner.scan(4000, {usage(1, "p", kSecond)}).empty());
  const auto top = scanner.scan(5000, {usage(1, "p", 2 * kSecond)});
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].share, 100000u);  // measured from the reading at 4000
}

TEST(ProcessScanner, TruncatedShareBelowOneIsSkipped) {
  ProcessScanner scanner;
  scanner.scan(0, {usage(1, "p", 0)});
  // 9 ns over 1000 s is 0.0000009 thousandths of a percent.
  EXPECT_TRUE(scanner.scan(1000000, {usage(1, "p", 9)}).empty());
}

TEST(CleanProcessName, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string e = "\xC3\xA9";  // é
  const Case cases[] = {
      {"tab", "a\tb", "a?b"},
      {"DEL", "a\x7F", "a?"},
      {"40 ASCII bytes", std::string(40, 'x'), std::string(32, 'x')},
      {"cut inside a two-byte character", std::string(31, 'x') + e, std::string(31, 'x')},
      {"cut inside a three-byte character", std::string(30, 'x') + "\xE2\x82\xAC",
       std::string(30, 'x')},
      {"cut inside a four-byte character", std::string(29, 'x') + "\xF0\x9F\x8E\xB5",
       std::string(29, 'x')},
      {"complete two-byte character at the end", std::string(30, 'x') + e,
       std::string(30, 'x') + e},
      {"lone 0xFF in the middle",
       "ab\xFF"
       "cd",
       "ab?cd"},
      {"NUL", std::string("ab\0cd", 5), "ab"},
      {"overlong form",
       "a\xC0\xAF"
       "b",
       "a??b"},
      {"surrogate",
       "a\xED\xA0\x80"
       "b",
       "a???b"},
      {"above U+10FFFF",
       "a\xF4\x90\x80\x80"
       "b",
       "a????b"},
      // A bad byte elsewhere and a character cut at 32 bytes: the cut-short
      // tail goes, the bad byte becomes "?".
      {"bad byte and a cut character", "\xFF" + std::string(30, 'x') + e,
       "?" + std::string(30, 'x')},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanProcessName(c.in), c.out) << c.name;
  }
}

TEST(CaptureProcesses, FindsThisProcess) {
  const auto usages = captureProcesses();
  bool found = false;
  for (const ProcessUsage& u : usages) {
    EXPECT_LE(u.name.size(), 33u);
    if (u.pid == getpid()) found = true;
  }
  EXPECT_TRUE(found);
}

// A user id no process of the test runs as.
constexpr long kOtherUid = 65534;
constexpr const char* kRootPidVariable = "CORVALE_TEST_ROOT_PID";

bool captured(const std::vector<ProcessUsage>& usages, pid_t pid) {
  return std::any_of(usages.begin(), usages.end(),
                     [&](const ProcessUsage& u) { return u.pid == pid; });
}

// The real user id of a process as its status file states it; -1 when unknown.
long realUidOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Uid:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  return -1;
}

// Runs a program with arguments; its process id, or -1.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {}) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore(extraEnv);
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// As root: a process of another user counts (root may inspect it), and a
// scanner switched to that user sees its own processes but not root's.
TEST(CaptureProcesses, CountsOnlyProcessesItMayInspect) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  const std::vector<std::string> asOther = {"setpriv", "--reuid=" + std::to_string(kOtherUid),
                                            "--regid=" + std::to_string(kOtherUid),
                                            "--clear-groups", "--"};
  std::vector<std::string> sleeper = asOther;
  sleeper.insert(sleeper.end(), {"sleep", "60"});
  const pid_t other = spawn(sleeper);
  ASSERT_GT(other, 0) << "setpriv (util-linux) is missing";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (realUidOf(other) != kOtherUid && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(realUidOf(other), kOtherUid);
  EXPECT_TRUE(captured(captureProcesses(), other));
  ::kill(other, SIGKILL);
  waitFor(other);

  // This test program again, as the other user, runs the plain-user case.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::vector<std::string> scanner = asOther;
  scanner.insert(scanner.end(), {std::string(self, std::size_t(n)),
                                 "--gtest_filter=CaptureProcesses.AsAPlainUserSeesOnlyItsOwn"});
  const pid_t child =
      spawn(scanner, {std::string(kRootPidVariable) + "=" + std::to_string(::getpid())});
  ASSERT_GT(child, 0);
  EXPECT_EQ(waitFor(child), 0) << "the scan as another user counted a process of root";
}

TEST(CaptureProcesses, AsAPlainUserSeesOnlyItsOwn) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may inspect every process; run as a plain user";
  const auto usages = captureProcesses();
  EXPECT_TRUE(captured(usages, ::getpid()));
  // Processes of other users: the one that started us (under setpriv) and,
  // where it belongs to another user, the first process of the machine.
  std::vector<pid_t> foreign;
  if (const char* parent = std::getenv(kRootPidVariable)) foreign.push_back(std::atoi(parent));
  struct stat init {};
  if (::stat("/proc/1", &init) == 0 && init.st_uid != ::getuid()) foreign.push_back(1);
  for (const pid_t pid : foreign) EXPECT_FALSE(captured(usages, pid)) << "process " << pid;
  for (const ProcessUsage& u : usages) {
    const long uid = realUidOf(u.pid);  // -1: it ended meanwhile
    if (uid >= 0) {
      EXPECT_EQ(uid, long(::getuid())) << "process " << u.pid << " " << u.name;
    }
  }
}

}  // namespace
}  // namespace ostrel::support
