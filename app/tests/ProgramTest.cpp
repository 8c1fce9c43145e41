// The built Corvale program run as a new user would run it: a fresh $HOME, a
// temporary system root, and simaudiod serving that root where audio is needed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <cerrno>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cf/Value.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/simaudio/Client.h"
#include "platform/simaudio/tests/ServerFixture.h"

namespace ostrel::app {
namespace {

using simaudio::testing::Daemon;
using simaudio::testing::Result;
using simaudio::testing::TempRoot;

// The build passes this path in as a macro. The relaunch test also derives the process name it
// expects from the path's last part.
constexpr const char* kProgram = CORVALE_PROGRAM;
// Compared with the whole output, trailing newline included, so a new option in the usage text has
// to be added here too. The self-test, parent id and noncanonical-run options used below are
// accepted by the program but not listed.
constexpr const char* kUsage =
    "Usage: Corvale [--restore-target | --restore-ostr | --register-login-item | "
    "--unregister-login-item | --login-item-status | --diagnose] "
    "[--confirmed-installer-direct-handoff=UUID]\n";

// GoogleTest builds a new fixture object per test, so files written under home or root by one test
// are not seen by the next. Tests that need audio use the derived fixtures, which add a server on
// the same root.
class ProgramTest : public ::testing::Test {
 protected:
  // An empty path has to stop the test here: root-relative names such as "/private/var/db" would
  // then point at the real system. A fatal failure in SetUp keeps the test body from running.
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    ASSERT_FALSE(root_.path().empty());
  }
  // Runs the program to its end and returns status and both streams. XDG_CONFIG_HOME is set along
  // with HOME so that an inherited value cannot lead outside the temporary home. An empty locale
  // variable counts as unset, which leaves LANG=C to decide and keeps the messages in the wording
  // the tests compare.
  Result corvale(const std::vector<std::string>& args) {
    return simaudio::testing::run(kProgram, args,
                                  {"HOME=" + home_.path(), "XDG_CONFIG_HOME=" + home_.path() + "/.config",
                                   std::string(simaudio::kSystemRootVariable) + "=" + root_.path(),
                                   "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LANG=C"});
  }
  TempRoot home_;
  // Members of derived fixtures are destroyed before those of the base, so this folder outlives
  // the daemon that serves it.
  TempRoot root_;
};

TEST_F(ProgramTest, HelpPrintsExactlyTheUsageLine) {
  const Result r = corvale({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");
}

TEST_F(ProgramTest, EveryStartDropsTheLegacyForcedEnglishOnly) {
  EXPECT_EQ(corvale({"--help"}).status, 0);
  EXPECT_TRUE(std::filesystem::is_empty(home_.path())) << "nothing to clean, nothing written";

  const std::string prefs = home_.path() + "/Library/Preferences";
  {
    // The block ends this object before the program starts, and synchronize() has put the values
    // on disk by then, where another process can read them.
    foundation::UserDefaults defaults("com.quarrytone.corvale", prefs);
    defaults.setArray("AppleLanguages", {cf::Value::string("en")});
    defaults.setBool("CorvaleAppleLanguagesForceRemoved", true);
    defaults.setBool("volumeEnabled", true);
    ASSERT_TRUE(defaults.synchronize());
  }
  EXPECT_EQ(corvale({"--help"}).status, 0);
  // Reads the domain again from the folder, because the change was made by another process. The
  // surviving volumeEnabled shows that single keys were removed and not the whole domain.
  const auto domain = foundation::UserDefaults::persistentDomainFor("com.quarrytone.corvale", prefs);
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->count("AppleLanguages"), 0u);
  EXPECT_EQ(domain->count("CorvaleAppleLanguagesForceRemoved"), 0u);
  EXPECT_EQ(domain->count("volumeEnabled"), 1u);
}

TEST_F(ProgramTest, ABadConsentTokenExits64OnStandardError) {
  // The cases are 32 hex digits without hyphens, a last group of 11 digits instead of 12, and an
  // empty value. Since --help is given as well and prints nothing, the token is checked before the
  // help is answered.
  for (const std::string token :
       {"0E6A1C2B3D4F4A5B8C7D9E0F1A2B3C4D", "0E6A1C2B-3D4F-4A5B-8C7D-9E0F1A2B3C4", ""}) {
    const Result r = corvale({"--help", "--confirmed-installer-direct-handoff=" + token});
    EXPECT_EQ(r.status, 64) << token;
    EXPECT_EQ(r.out, "") << token;
    EXPECT_EQ(r.err, "Invalid installer consent transaction token.\n") << token;
  }
}

TEST_F(ProgramTest, LoginItemStatusInAFreshHome) {
  const Result r = corvale({"--login-item-status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Login item status: not registered.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ProgramTest, RelaunchEnvironmentFromTheBuiltBundle) {
  const Result r = corvale({"--self-test-relaunch-environment"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Relaunch environment self-test passed.\n");
}

TEST_F(ProgramTest, SupportReportSelfTestPassesSilently) {
  Result r = corvale({"--self-test-support-report"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");

  // A driver that would leak the marker word into the report fails it, silently.
  const std::string info = root_.path() + "/Library/Audio/Plug-Ins/HAL/Leak.driver/Contents/Info.plist";
  std::filesystem::create_directories(std::filesystem::path(info).parent_path());
  // The temporary stream closes at the end of the statement, so the plist is complete before the
  // next run reads it.
  std::ofstream(info) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                         "<key>CFBundleIdentifier</key><string>com.Secret.driver</string></dict></plist>\n";
  r = corvale({"--self-test-support-report"});
  // With both streams empty, the exit status is the only sign of the failed self-test.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(ProgramTest, BadParentIdsExit64AtOnce) {
  // An empty id, digits followed by a letter, the id of init, and 2147483648, which is 2^31 and so
  // one more than a signed 32-bit pid can hold.
  for (const std::string arg : {"--restore-built-in-after-parent=", "--relaunch-after-parent=12a",
                                "--restore-built-in-after-parent=1",
                                "--restore-built-in-after-parent=2147483648"}) {
    const Result r = corvale({arg});
    EXPECT_EQ(r.status, 64) << arg;
    EXPECT_EQ(r.out + r.err, "") << arg;
  }
}

// The pid of a process that has exited and been reaped.
pid_t reapedPid() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stream flushing of the copied test process, which would
  // otherwise print buffered test output twice.
  if (pid == 0) ::_exit(0);
  int status = 0;
  // Without the wait the child would stay a zombie and its pid would still exist. When fork fails,
  // -1 is returned, which is why callers assert a positive pid.
  if (pid > 0) ::waitpid(pid, &status, 0);
  return pid;
}

TEST_F(ProgramTest, AnInstallationInProgressRefusesTheStartAndTheRestore) {
  const std::string db = root_.path() + "/private/var/db";
  std::filesystem::create_directories(db);
  { std::ofstream(db + "/com.quarrytone.corvale.install-lock") << ""; }
  // No audio server runs in this fixture, so the refusal does not depend on one. An empty lock
  // file is enough to cause it.
  const Result start = corvale({"--allow-noncanonical-run"});
  EXPECT_EQ(start.status, 75);
  EXPECT_EQ(start.out, "");
  EXPECT_EQ(start.err,
            "Corvale installation transaction is active, malformed or incomplete; audio startup "
            "refused.\n");
  const pid_t parent = reapedPid();
  ASSERT_GT(parent, 0);
  // The parent id is a valid one, so status 75 comes from the lock and not from the argument
  // check, which would give 64. Unlike the start, the restore refuses without a message.
  const Result restore = corvale({"--restore-built-in-after-parent=" + std::to_string(parent)});
  EXPECT_EQ(restore.status, 75);
  EXPECT_EQ(restore.out + restore.err, "");
}

// The uid of each default output, from the server's state.
std::map<std::string, std::string> defaults(const Daemon& daemon) {
  // On an unreachable server or unreadable reply the map stays empty, and a default that is not a
  // string is left out. Callers read it with at(), which throws on a missing key and so fails the
  // test.
  const auto reply = simaudio::sendControl(daemon.socket(), R"({"op":"state"})");
  std::map<std::string, std::string> out;
  if (!reply.reached) return out;
  // The last argument turns parse exceptions off; bad JSON comes back as a discarded value
  // instead.
  const auto state = nlohmann::json::parse(reply.text, nullptr, false);
  if (state.is_discarded()) return out;
  for (const char* key : {"defaultOutput", "defaultSystemOutput"}) {
    if (state.contains(key) && state[key].is_string()) out[key] = state[key].get<std::string>();
  }
  return out;
}

// simaudiod on the test's root with the driver's device as both defaults.
class ProgramAudioTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    ASSERT_TRUE(daemon_.start(CORVALE_SIMAUDIOD, root_)) << daemon_.errorOutput();
    // The two words go into the request unquoted, as JSON booleans: the first round ends in
    // "system":false and sets the default output, the second in "system":true and sets the system
    // output.
    for (const char* system : {"false", "true"}) {
      const auto reply = simaudio::sendControl(
          daemon_.socket(), std::string(R"({"op":"default","uid":")") +
                                simaudio::kDriverDeviceUid + R"(","system":)" + system + "}");
      ASSERT_TRUE(reply.done) << reply.text;
    }
    // Confirms the starting point, so that finding the speakers in a later check proves a move.
    const auto before = defaults(daemon_);
    ASSERT_EQ(before.at("defaultOutput"), simaudio::kDriverDeviceUid);
    ASSERT_EQ(before.at("defaultSystemOutput"), simaudio::kDriverDeviceUid);
  }
  // Stopping the server is a check as well: a test fails if simaudiod does not end with status 0.
  void TearDown() override { EXPECT_EQ(daemon_.stop(), 0) << daemon_.errorOutput(); }
  Daemon daemon_;
};

TEST_F(ProgramAudioTest, RestoreAfterAReapedParentMovesBothDefaultsToTheSpeakers) {
  const pid_t parent = reapedPid();
  ASSERT_GT(parent, 0);
  const Result r = corvale({"--restore-built-in-after-parent=" + std::to_string(parent)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  const auto after = defaults(daemon_);
  EXPECT_EQ(after.at("defaultOutput"), "BuiltInSpeakerDevice");
  EXPECT_EQ(after.at("defaultSystemOutput"), "BuiltInSpeakerDevice");
}

// An installation in progress or a restart marker that is not the installer's
// (whoever owns it): the start is refused and the audio system stays as it was.
TEST_F(ProgramAudioTest, AnInstallLockOrAMalformedRestartMarkerRefusesTheStartTouchingNothing) {
  struct Case {
    const char* name;
    const char* path;
    const char* contents;
  };
  const Case cases[] = {
      {"install lock", "/private/var/db/com.quarrytone.corvale.install-lock", ""},
      {"malformed restart marker", "/private/var/run/com.quarrytone.corvale.restart-required",
       "CORVALE_REBOOT_ACTIVATION\t1\tnot-a-uuid\treboot-only\tnone\tnone\tnone\n"},
  };
  for (const Case& c : cases) {
    const std::string path = root_.path() + c.path;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    { std::ofstream(path) << c.contents; }
    // The raw reply is kept and compared as text after the refused start, so a change to anything
    // the state reports is noticed, not just to the defaults.
    const auto reply = simaudio::sendControl(daemon_.socket(), R"({"op":"state"})");
    ASSERT_TRUE(reply.done);
    const Result start = corvale({});
    EXPECT_EQ(start.status, 75) << c.name;
    EXPECT_EQ(start.out, "") << c.name;
    EXPECT_EQ(start.err,
              "Corvale installation transaction is active, malformed or incomplete; audio startup "
              "refused.\n")
        << c.name;
    EXPECT_EQ(simaudio::sendControl(daemon_.socket(), R"({"op":"state"})").text, reply.text) << c.name;
    EXPECT_FALSE(std::filesystem::exists(home_.path() + "/Library/Application Support")) << c.name;
    // Removed so that the next case is refused because of its own file alone.
    std::filesystem::remove(path);
  }
}

struct Process {
  pid_t pid = 0;
  std::string name;  // the kernel's command name: the program's file name
};

// This process's children, running or not yet reaped, but `except`.
std::vector<Process> children(pid_t except) {
  std::vector<Process> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Process folders in /proc have purely numeric names; entries such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The line reads "pid (name) state ppid ...", and the name may itself hold spaces or
    // parentheses, hence the first '(' and the last ')'. From "412 (a) b) S 77" come the name "a)
    // b", state S and parent 77. A process that vanished before the read leaves an empty line and
    // is skipped.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = std::stoi(name);
    if (ppid == ::getpid() && pid != except)
      out.push_back({pid, stat.substr(open + 1, close - open - 1)});
  }
  return out;
}

// Sends `signal` (none when 0), waits for the child to end, SIGKILL after a
// minute, and reaps it.
void stopChild(pid_t pid, int signal) {
  if (signal != 0) ::kill(pid, signal);
  // A pidfd becomes readable when its process ends, which allows a wait with a time limit; waitpid
  // has none. If no pidfd can be had, the limit is dropped and only the wait below remains.
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle >= 0) {
    pollfd ended{handle, POLLIN, 0};
    if (::poll(&ended, 1, 60000) != 1) ::kill(pid, SIGKILL);
    ::close(handle);
  }
  // Reaps the child and repeats only when a signal interrupted the call. Until this point the pid
  // cannot be reused, so the kill above cannot hit another process.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// While it lives, the programs that this process's children start detached
// become this process's children; at its end it waits for every child but
// `keep` and reaps it.
class Subreaper {
 public:
  // `keep` is the audio server, which the Daemon object stops and reaps itself. It is still
  // running when this object ends, so waiting for it here would last a minute and then kill it.
  explicit Subreaper(pid_t keep)
      : keep_(keep), ok_(::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) == 0) {}
  ~Subreaper() {
    // The list is read again after each round, because a child that ends can hand its own children
    // over to this process. No signal is sent: each child gets its minute to finish alone.
    for (auto left = children(keep_); !left.empty(); left = children(keep_))
      for (const Process& p : left) stopChild(p.pid, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0L, 0L, 0L, 0L);
  }
  bool ok() const { return ok_; }

 private:
  pid_t keep_;
  bool ok_;
};

TEST_F(ProgramAudioTest, RelaunchHandsBackAndOpensTheBundleAgain) {
  // Has to exist before the program runs, or the detached copy would go to another parent and
  // children() would not find it. As a local it ends before TearDown stops the server.
  Subreaper subreaper(daemon_.pid());
  ASSERT_TRUE(subreaper.ok());
  const pid_t parent = reapedPid();
  ASSERT_GT(parent, 0);
  const Result r = corvale({"--relaunch-after-parent=" + std::to_string(parent)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  const auto after = defaults(daemon_);
  EXPECT_EQ(after.at("defaultOutput"), "BuiltInSpeakerDevice");
  EXPECT_EQ(after.at("defaultSystemOutput"), "BuiltInSpeakerDevice");

  // The copy it opened is the one program left besides the server. It is ended
  // here; what it starts on its way out ends by itself and is reaped with it.
  const auto opened = children(daemon_.pid());
  ASSERT_EQ(opened.size(), 1u);
  // The kernel keeps at most 15 characters of a command name, so the expected name is cut to the
  // same length.
  EXPECT_EQ(opened[0].name, std::filesystem::path(kProgram).filename().string().substr(0, 15));
  stopChild(opened[0].pid, SIGTERM);
}

TEST_F(ProgramAudioTest, DiagnosePrintsTheAudioSystemAsANewUserSeesIt) {
  const Result r = corvale({"--diagnose"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // rfind with position 0 matches only at the very start, so this tests a prefix: 0 when the
  // report begins with these lines, npos otherwise.
  EXPECT_EQ(r.out.rfind("Corvale diagnostics\nDevices: 4\nVirtual device: found\n"
                        "Resolved target: Built-in Speakers\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\nSaved target UID: none\n"), std::string::npos);
  EXPECT_EQ(r.out.find("App runtime"), std::string::npos) << "no application ever ran";
  // One block per device; the driver's device carries both defaults and its own tag.
  std::size_t blocks = 0;
  // A device block starts with an empty line followed by "[". The search resumes one character
  // after each hit, so each block start is counted once.
  for (std::size_t at = r.out.find("\n\n["); at != std::string::npos;
       at = r.out.find("\n\n[", at + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 4u);
  EXPECT_NE(r.out.find("] Corvale [DefaultOutput] [DefaultSystemOutput] [Virtual]\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("] Built-in Speakers [Target]\n"), std::string::npos);

  // With the driver's device gone the report is still printed and the target still resolves, but
  // the exit status becomes 1.
  const auto reply = simaudio::sendControl(
      daemon_.socket(), std::string(R"({"op":"unplug","uid":")") + simaudio::kDriverDeviceUid + R"("})");
  ASSERT_TRUE(reply.done) << reply.text;
  const Result missing = corvale({"--diagnose"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("\nVirtual device: missing\nResolved target: Built-in Speakers\n"),
            std::string::npos)
      << missing.out;
  EXPECT_EQ(missing.out.find("[Virtual]"), std::string::npos);
}

// The installer's consent file: root-owned, mode 0644, the token and a newline.
class ProgramRestoreTest : public ProgramAudioTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the consent file must belong to root";
    ProgramAudioTest::SetUp();
  }
  // GoogleTest calls TearDown even after a skip in SetUp. Without root the server was not started,
  // so there is nothing to stop.
  void TearDown() override {
    if (::geteuid() == 0) ProgramAudioTest::TearDown();
  }
  // The stream is closed before owner and mode are set. The explicit chmod makes the mode
  // independent of the umask.
  void writeConsent(const std::string& token) {
    const std::string run = root_.path() + "/private/var/run";
    std::filesystem::create_directories(run);
    const std::string file = run + "/com.quarrytone.corvale.direct-restore-authorized";
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << token << "\n"; }
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  }
};

TEST_F(ProgramRestoreTest, RestoreTargetWithTheInstallersConsentMovesBothDefaults) {
  const std::string token = "6f1d2c3b-4a59-4e68-8b7a-0c9d8e7f6a5b";
  writeConsent(token);
  const Result r = corvale({"--restore-target", "--confirmed-installer-direct-handoff=" + token});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "DefaultOutput and DefaultSystemOutput restored to Built-in Speakers.\n");
  EXPECT_EQ(r.err, "");
  const auto after = defaults(daemon_);
  EXPECT_EQ(after.at("defaultOutput"), "BuiltInSpeakerDevice");
  EXPECT_EQ(after.at("defaultSystemOutput"), "BuiltInSpeakerDevice");
}

TEST_F(ProgramRestoreTest, RestoreTargetWithoutAConsentFileMovesNothing) {
  const std::string token = "6f1d2c3b-4a59-4e68-8b7a-0c9d8e7f6a5b";
  for (const char* option : {"--restore-target", "--restore-ostr"}) {
    // The token is well formed, so it passes the syntax check that exits 64; the missing file is
    // what blocks the restore.
    const Result r = corvale({option, "--confirmed-installer-direct-handoff=" + token});
    EXPECT_EQ(r.status, 8) << option;
    EXPECT_EQ(r.out, "") << option;
    EXPECT_EQ(r.err,
              "Physical output restore blocked. No matching root installer handoff is active.\n")
        << option;
  }
  // Read once after both options, so a move made by either of them would show.
  const auto after = defaults(daemon_);
  EXPECT_EQ(after.at("defaultOutput"), simaudio::kDriverDeviceUid);
  EXPECT_EQ(after.at("defaultSystemOutput"), simaudio::kDriverDeviceUid);
}

}  // namespace
}  // namespace ostrel::app
