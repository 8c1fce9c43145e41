/*
 * Covers finding running applications by bundle identifier and waking one through its socket. The
 * listing test starts copies of a probe program inside and outside bundles and looks for their
 * pids. The activation tests run an ActivationListener in a private folder; a client sends it a
 * line, the handler runs on queue_, and the handler counts the call and signals a semaphore. Since
 * the reply and the handler are not in step, tests wait on the semaphore or drain the queue before
 * relying on the count.
 */
#include "platform/desktop/RunningApplications.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>

#include "platform/desktop/tests/Fixtures.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"

namespace ostrel::desktop {
namespace {

using testing::TempDir;

// Pid and bundle path have to match in the same entry, and the entry must not be marked as
// terminated.
bool listed(const std::vector<RunningApplication>& apps, int pid, const std::string& bundle) {
  return std::any_of(apps.begin(), apps.end(), [&](const RunningApplication& a) {
    return a.pid == pid && a.bundlePath == bundle && !a.terminated;
  });
}

TEST(RunningApplications, ListsProcessesOfBundlesWithTheIdentifier) {
  TempDir dir;
  std::string listedBundle = testing::makeBundle(dir.path(), "Listed", "com.example.listed", "Probe", CORVALE_TEST_PROBE);
  std::string otherBundle = testing::makeBundle(dir.path(), "Other", "com.example.other", "Probe", CORVALE_TEST_PROBE);
  // The right Info.plist but not the bundle layout.
  std::string flat = dir / "flat";
  // This program sits beside an Info.plist with the wanted identifier, but not under
  // Contents/MacOS, so it must not be listed.
  std::filesystem::create_directories(flat);
  std::filesystem::copy_file(CORVALE_TEST_PROBE, flat + "/Probe");
  chmod((flat + "/Probe").c_str(), 0755);
  testing::writeText(flat + "/Info.plist", testing::infoPlist("com.example.listed", "Probe"));

  pid_t a = testing::startChild(listedBundle + "/Contents/MacOS/Probe", {"sleep"});
  pid_t b = testing::startChild(otherBundle + "/Contents/MacOS/Probe", {"sleep"});
  pid_t c = testing::startChild(flat + "/Probe", {"sleep"});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(c, 0);
  auto apps = makeRunningApplications();
  // Polled because startChild returns after fork: until execv has run, the child still shows the
  // test's own executable.
  EXPECT_TRUE(testing::eventually([&] { return listed(apps->list("com.example.listed"), a, listedBundle); }));
  auto found = apps->list("com.example.listed");
  EXPECT_FALSE(listed(found, b, otherBundle));
  // Compares pids alone, so the flat program is caught whatever bundle path might be reported for
  // it.
  EXPECT_TRUE(std::none_of(found.begin(), found.end(), [&](const auto& app) { return app.pid == b || app.pid == c; }));
  EXPECT_TRUE(listed(apps->list("com.example.other"), b, otherBundle));
  EXPECT_TRUE(apps->list("").empty());
  EXPECT_TRUE(apps->list("com.example.nothing").empty());

  for (pid_t pid : {a, b, c}) {
    kill(pid, SIGKILL);
    // Reaping removes the process from /proc. Without it the killed child would stay there as a
    // zombie during the last check.
    waitpid(pid, nullptr, 0);
  }
  EXPECT_FALSE(listed(apps->list("com.example.listed"), a, listedBundle));
}

class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_ / "activation";
    queue_ = dispatch::Queue::create("activation-test");
  }
  // A handler already queued runs after the listener is gone: let it finish
  // before the semaphore it signals goes with the fixture.
  void TearDown() override { (void)queue_->sync([] {}); }
  // Returns null on failure and stores the reason if the caller asked for it. folder_ is read at
  // the call, so a test may change it beforehand.
  std::unique_ptr<ActivationListener> start(std::string* error = nullptr) {
    auto started = ActivationListener::start([this] {
      ++calls_;
      activated_.signal();
    }, queue_, folder_);
    if (!started) {
      if (error) *error = started.error();
      return nullptr;
    }
    return std::move(*started);
  }
  // Sends raw bytes; what came back before the listener closed.
  static std::string exchange(const std::string& path, const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed address supplies the
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // MSG_NOSIGNAL turns a connection already closed by the listener into an error instead of a
      // SIGPIPE that would end the test run. The result does not matter, because the answer is
      // what tests compare.
      ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      (void)sent;
      // Closes the sending half only: the listener sees the end of input, and its reply can still
      // be read.
      shutdown(fd, SHUT_WR);
      char buffer[64];
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
  }

  TempDir dir_;
  std::string folder_;
  std::shared_ptr<dispatch::Queue> queue_;
  // Atomic because the handler changes it on queue_ while the test reads it from its own thread.
  std::atomic<int> calls_{0};
  dispatch::Semaphore activated_;
};

TEST_F(ActivationTest, ActivateReachesTheHandler) {
  std::string error;
  auto listener = start(&error);
  ASSERT_TRUE(listener) << error;
  // The pid in the file name is what lets activate(pid) find the right socket.
  EXPECT_EQ(listener->socketPath(), folder_ + "/" + std::to_string(getpid()) + ".sock");
  struct stat st {};
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  // Neither the folder nor the socket may be open to other users.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat(listener->socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Has to be given the listener's folder, or activate() would look for the socket elsewhere.
  auto apps = makeRunningApplications("/proc", folder_);
  EXPECT_TRUE(apps->activate(getpid()));
  EXPECT_TRUE(activated_.waitFor(std::chrono::seconds(20)));
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_FALSE(apps->activate(getppid()));  // nobody listens for that pid
  EXPECT_FALSE(apps->activate(0));

  // Copied first, since reset() destroys the listener that supplies it.
  std::string path = listener->socketPath();
  listener.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(apps->activate(getpid()));
}

TEST_F(ActivationTest, GarbageAndLongLinesAreDropped) {
  auto listener = start();
  ASSERT_TRUE(listener);
  // An empty answer means the connection was closed without the "ok" line. Two commands sent at
  // once are refused too, rather than the first being obeyed.
  EXPECT_EQ(exchange(listener->socketPath(), "hello\n"), "");
  EXPECT_EQ(exchange(listener->socketPath(), "activate"), "");  // no line end before the peer stops
  EXPECT_EQ(exchange(listener->socketPath(), std::string(65, 'a') + "\n"), "");
  EXPECT_EQ(exchange(listener->socketPath(), "activate\nactivate\n"), "");
  EXPECT_EQ(exchange(listener->socketPath(), std::string(4096, 'x')), "");
  EXPECT_EQ(calls_.load(), 0);
  // Still listening.
  EXPECT_EQ(exchange(listener->socketPath(), "activate\n"), "ok\n");
  EXPECT_TRUE(activated_.waitFor(std::chrono::seconds(20)));
}

TEST_F(ActivationTest, LeftoverSocketsAreReplacedButNothingElse) {
  ASSERT_TRUE(std::filesystem::create_directories(folder_));
  // Sets the mode whatever the umask is; a folder open to others is refused, and this test would
  // then fail for the wrong reason.
  chmod(folder_.c_str(), 0700);
  std::string path = folder_ + "/" + std::to_string(getpid()) + ".sock";
  {
    // A socket left by an earlier process with our pid.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file and close does not remove it, which leaves the same remains as
    // a process that died.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  auto listener = start();
  ASSERT_TRUE(listener);
  EXPECT_EQ(exchange(path, "activate\n"), "ok\n");
  listener.reset();

  // A regular file now occupies the socket's path. start() must fail and leave its contents as
  // they are.
  testing::writeText(path, "not a socket");
  std::string error;
  EXPECT_FALSE(start(&error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(testing::readText(path), "not a socket");
}

TEST_F(ActivationTest, RefusesSharedFoldersAndOverlongPaths) {
  ASSERT_TRUE(std::filesystem::create_directories(folder_));
  chmod(folder_.c_str(), 0755);
  std::string error;
  EXPECT_FALSE(start(&error));
  EXPECT_NE(error.find("private"), std::string::npos) << error;

  // The 120 characters alone exceed sun_path, which holds 108 bytes on Linux. The listener has to
  // report this rather than bind to a shortened path, and activate() must fail as well.
  folder_ = dir_ / std::string(120, 'd');
  error.clear();
  EXPECT_FALSE(start(&error));
  EXPECT_NE(error.find("too long"), std::string::npos) << error;
  EXPECT_FALSE(makeRunningApplications("/proc", folder_)->activate(getpid()));
}

TEST_F(ActivationTest, PeersOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "switching a peer to another uid needs root";
  auto listener = start();
  ASSERT_TRUE(listener);
  // Let the other user reach the socket, so only the credential check stands in the way.
  chmod(dir_.path().c_str(), 0755);
  chmod(folder_.c_str(), 0755);
  chmod(listener->socketPath().c_str(), 0666);
  std::string path = listener->socketPath();
  pid_t child = fork();
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. Exit status
    // 2 marks a failed switch, so it is not mistaken for the expected refusal, 1.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(exchange(path, "activate\n") == "ok\n" ? 0 : 1);
  }
  int status = 0;
  // Collects the child before its status is examined, so the exchange is over by then.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The peer saw its connection closed, after any handler was queued: the queue
  // has run it once it is drained.
  ASSERT_TRUE(queue_->sync([] {}));
  EXPECT_EQ(calls_.load(), 0);
}

TEST(FakeRunningApplications, AnswersWhatTheTestSet) {
  FakeRunningApplications fake;
  fake.byIdentifier["com.example"] = {{12, "/A.app", false}};
  EXPECT_EQ(fake.list("com.example").size(), 1u);
  EXPECT_TRUE(fake.list("other").empty());
  // Without onActivate the fake answers false but still records the pid, which is why 12 appears
  // twice at the end.
  EXPECT_FALSE(fake.activate(12));
  fake.onActivate = [](int pid) { return pid == 12; };
  EXPECT_TRUE(fake.activate(12));
  EXPECT_EQ(fake.activated, (std::vector<int>{12, 12}));
}

}  // namespace
}  // namespace ostrel::desktop
