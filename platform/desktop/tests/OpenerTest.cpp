/*
 * Starts real programs through the opener and inspects the result from outside, through /proc and
 * through files the programs write. The helpers read a process's state, parent, session, signal
 * masks and descriptors, so the tests can tell whether a new instance is detached from the test
 * process. Failing inputs must give an error and pid 0, and leave no zombie behind. For URLs, a
 * recording script takes the place of xdg-open, so its output shows exactly which arguments
 * arrived. Processes that keep running are killed by the tests themselves.
 */
#include "platform/desktop/Opener.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/desktop/tests/Fixtures.h"

namespace ostrel::desktop {
namespace {

using testing::TempDir;

// Field `index` (1-based, after the command name) of /proc/<pid>/stat.
std::string statField(int pid, int index) {
  // Fields used here: 3 state, 4 parent pid, 6 session. A process that no longer exists reads as
  // an empty file and gives an empty field.
  std::string stat = testing::readText("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself contain spaces and parentheses, so the search is for the last one.
  // In "12 (a) b) S 1", the text from close + 2 is "S 1", and index 4 gives "1".
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= index && rest >> field;) ++i;
  return field;
}

// Returns the text after the colon, with its leading tab; callers have to skip that.
std::string statusLine(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

std::vector<std::string> openDescriptors(int pid) {
  std::vector<std::string> fds;
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') fds.push_back(e->d_name);
    closedir(dir);
  }
  // Sorted as text, so the result does not depend on the order in which readdir returns the
  // entries.
  std::sort(fds.begin(), fds.end());
  return fds;
}

bool hasZombieChildren() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    // A process may end between the listing and this read; its fields are then empty and match
    // nothing.
    if (statField(pid, 4) == std::to_string(getpid()) && statField(pid, 3) == "Z") return true;
  }
  return false;
}

// A detached process is not our child, so waitpid cannot be used on it. Z counts as gone because
// reaping is up to its new parent.
bool gone(int pid) {
  std::string state = statField(pid, 3);
  return state.empty() || state == "Z" || state == "X";
}

TEST(Opener, AnOpenedBundleRunsDetachedWithDefaultSignals) {
  TempDir dir;
  std::string bundle = testing::makeBundle(dir.path(), "Sleeper", "com.example.sleeper", "Sleeper", CORVALE_TEST_PROBE);

  // What the opener has must not leak into the new instance.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  // Ignored signals and the blocked mask survive exec, as does a descriptor without close-on-exec.
  // The opener therefore has to reset all three on the way to the new program.
  sigaction(SIGTERM, &ignore, &saved);
  sigset_t block, savedMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &savedMask);
  int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec

  OpenResult r = makeOpener()->openApplicationAndWait(bundle, std::chrono::seconds(20));

  // Undone before the first assertion, since a failing ASSERT returns at once and would leave this
  // state to later tests.
  close(leaked);
  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  sigaction(SIGTERM, &saved, nullptr);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_GT(r.pid, 0);

  // A session id equal to the pid means the process leads its own session.
  EXPECT_EQ(statField(r.pid, 6), std::to_string(r.pid)) << "its own session";
  EXPECT_NE(statField(r.pid, 4), std::to_string(getpid())) << "not our child";
  // The masks are hexadecimal. If nothing but tabs, spaces and zeros is found, no signal is in the
  // set.
  EXPECT_EQ(statusLine(r.pid, "SigIgn").find_first_not_of("\t 0"), std::string::npos) << statusLine(r.pid, "SigIgn");
  EXPECT_EQ(statusLine(r.pid, "SigBlk").find_first_not_of("\t 0"), std::string::npos) << statusLine(r.pid, "SigBlk");
  // A program may open a file for a moment while it starts (a sanitized build
  // reads its own memory map); a leaked descriptor stays for good.
  const std::vector<std::string> standard{"0", "1", "2"};
  EXPECT_TRUE(testing::eventually([&] { return openDescriptors(r.pid) == standard; }))
      << "descriptors: " << ::testing::PrintToString(openDescriptors(r.pid));
  char target[256] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back provide it.
  EXPECT_GT(readlink(("/proc/" + std::to_string(r.pid) + "/fd/1").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");
  EXPECT_FALSE(hasZombieChildren());

  // SIGTERM ends it: the default handling.
  ASSERT_EQ(kill(r.pid, SIGTERM), 0);
  bool ended = testing::eventually([&] { return gone(r.pid); });
  EXPECT_TRUE(ended);
  // Keeps a program that ignored SIGTERM from sleeping on after the test.
  if (!ended) kill(r.pid, SIGKILL);
  EXPECT_FALSE(hasZombieChildren());
}

TEST(Opener, CompletionReportsThePidOnAnotherThread) {
  TempDir dir;
  std::string bundle = testing::makeBundle(dir.path(), "Sleeper", "com.example.sleeper", "Sleeper", CORVALE_TEST_PROBE);
  std::promise<std::pair<OpenResult, std::thread::id>> done;
  makeOpener()->openApplication(bundle, [&](OpenResult r) { done.set_value({r, std::this_thread::get_id()}); });
  auto future = done.get_future();
  // The completion may run before get_future() is called; the promise keeps the value for it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [result, thread] = future.get();
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_NE(thread, std::this_thread::get_id());
  kill(result.pid, SIGKILL);
}

TEST(Opener, MissingExecutablesStartNothing) {
  TempDir dir;
  // Info.plist names an executable that is not there, because no program is passed. The next
  // bundle has the folders but no Info.plist.
  std::string noProgram = testing::makeBundle(dir.path(), "Empty", "com.example.empty", "Missing");
  std::string noInfo = dir / "Bare.app";
  std::filesystem::create_directories(noInfo + "/Contents/MacOS");
  auto opener = makeOpener();
  for (const std::string& bundle : {noProgram, noInfo, dir / "Nothing.app"}) {
    OpenResult r = opener->openApplicationAndWait(bundle, std::chrono::seconds(20));
    EXPECT_EQ(r.status, OpenResult::Failed) << bundle;
    EXPECT_EQ(r.pid, 0);
    EXPECT_FALSE(r.error.empty());
  }
  testing::writeText(dir / "not-executable", "#!/bin/sh\n", 0644);
  for (const std::string& path : {dir / "missing", dir / "not-executable", std::string()}) {
    OpenResult r = opener->spawnDetached(path, {});
    EXPECT_EQ(r.status, OpenResult::Failed) << path;
    EXPECT_EQ(r.pid, 0);
  }
  // The explicit length keeps the NUL inside the argument. exec takes C strings and would pass on
  // just "a", so the call has to fail instead.
  EXPECT_FALSE(opener->spawnDetached("/bin/true", {std::string("a\0b", 3)}).ok());
  EXPECT_FALSE(hasZombieChildren());
}

TEST(Opener, SpawnDetachedPassesArgumentsAsGiven) {
  TempDir dir;
  std::string out = dir / "args";
  // Writes the argument count and then the arguments, each followed by a bar. The expected "4|a
  // b|$HOME||*|" shows that nothing was split or expanded and that the empty argument survived.
  testing::writeText(dir / "record", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"$0.out\"\n", 0755);
  OpenResult r = makeOpener()->spawnDetached(dir / "record", {"a b", "$HOME", "", "*"});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(testing::eventually([&] { return testing::readText(dir / "record.out") == "4|a b|$HOME||*|"; }))
      << testing::readText(dir / "record.out");
}

TEST(Opener, OpenURLPassesOneSafeURL) {
  TempDir dir;
  std::string fake = dir / "xdg-open";
  // Appends rather than overwrites, so a launch caused by one of the refused URLs would spoil the
  // exact match further down.
  testing::writeText(fake, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> \"$0.out\"\n", 0755);
  auto opener = makeOpener(fake);
  for (const char* url : {"http://example.com", "javascript:alert(1)", "-h", "ftp://example.com/x", "https:",
                          "file:///tmp/a\nb", "smb://host/share", ""}) {
    EXPECT_FALSE(opener->openURL(url).ok()) << url;
  }
  OpenResult r = opener->openURL("file:///tmp/a b;c&d");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(testing::eventually([&] { return testing::readText(fake + ".out") == "1|file:///tmp/a b;c&d|"; }))
      << testing::readText(fake + ".out");
  // The scheme is matched without regard to case.
  EXPECT_TRUE(opener->openURL("HTTPS://example.com/?q=1;2").ok());
  EXPECT_TRUE(opener->openURL("mailto:someone@example.com").ok());
  EXPECT_FALSE(makeOpener(dir / "no-such-program")->openURL("https://example.com").ok());
}

TEST(Opener, TheRealXdgOpenIsFound) {
  if (access("/usr/bin/xdg-open", X_OK) != 0) GTEST_SKIP() << "xdg-utils is not installed";
  EXPECT_TRUE(isOpenableURL("https://example.com"));
}

}  // namespace
}  // namespace ostrel::desktop
