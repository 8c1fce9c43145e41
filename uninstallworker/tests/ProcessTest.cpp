// The built worker as processes: the role table as root and as user 65534,
// the privileged chain on a temporary system root with a recording
// uninstall.sh, and the whole uninstall from the authorizer through a setuid
// pkexec stand-in to the shipped uninstall.sh.
#include <sys/statvfs.h>

#include <chrono>
#include <thread>

#include "uninstallworker/tests/Fixtures.h"

namespace ostrel::uninstallworker {
namespace {

using namespace testing;

// Runs the worker as a separate process against a temporary system root and judges it by exit
// status, standard error and the files left behind. ProcessTest installs and signs a bundle, which
// its cases then spoil or replace before runProcess starts the worker with environment(), whose
// variable points it at that root. A case that rewrites bundled files and still expects the worker
// to accept them must sign again first. EndToEndTest has its own setup, in which the test helper
// plays both the application and pkexec, so authorize() can drive the chain from an unprivileged
// caller. The policy test stands apart and only queries an XML file.
const std::string kRefusal = "Corvale uninstall: administrator authorization is required\n";
// Both texts are compared whole, newline included, so any further output on standard error fails a
// case too.
const std::string kUnverified = "Corvale uninstall: the installed Corvale app could not be verified\n";

// Whether `pid` is a live process (a zombie has ended).
bool running(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or ')', so the search
  // runs from the end. In "12 (a) b) S 1" the last ')' is the one after b, and two characters on
  // stands the state letter S.
  const auto close = stat.rfind(')');
  // Text without a ')' or cut off before the state letter counts as not running, and the size
  // check keeps the index inside the string.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    root_.installBundle();
    // A fatal failure in SetUp keeps googletest from running the test body, so no case starts with
    // an unsigned bundle.
    ASSERT_TRUE(root_.sign());
  }
  // The extra entries are appended, not merged: a name that is already in the list then stands
  // there twice.
  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = baseEnvironment();
    env.push_back("CORVALE_SYSTEM_ROOT=" + root_.path());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  SystemRoot root_;
};

// Each row ends with 77, so the standard error tells the outcomes apart: a single "--authorize"
// fails silently, other arguments get the refusal, and root without arguments gets as far as
// verification, which the copy outside the bundle fails.
TEST_F(ProcessTest, RoleTable) {
  const std::string outside = root_ / "build/CorvaleUninstallWorker";
  // The same program under a path outside the bundle. Mode 0755 on the file and its folder lets
  // user 65534 start it.
  copyFile(root_.worker(), outside, 0755);
  ::chmod((root_ / "build").c_str(), 0755);
  const struct {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    // No value leaves the process with the uid of the test, which is root.
    std::optional<uid_t> uid;
    std::string error;
  } cases[] = {
      {"authorize from the build folder, user", outside, {"--authorize"}, kNobody, ""},
      {"authorize from the build folder, root", outside, {"--authorize"}, std::nullopt, ""},
      {"authorize as root", root_.worker(), {"--authorize"}, std::nullopt, ""},
      {"no arguments, user", root_.worker(), {}, kNobody, kRefusal},
      {"unknown argument, user", root_.worker(), {"--uninstall"}, kNobody, kRefusal},
      {"unknown argument, root", root_.worker(), {"--uninstall"}, std::nullopt, kRefusal},
      {"two arguments, user", root_.worker(), {"--authorize", "--authorize"}, kNobody, kRefusal},
      {"no arguments, root, outside", outside, {}, std::nullopt, kUnverified},
  };
  for (const auto& c : cases) {
    const ProcessResult result = runProcess(c.program, c.args, environment(), c.uid);
    EXPECT_EQ(result.status, 77) << c.name;
    EXPECT_EQ(result.standardError, c.error) << c.name;
  }
  // One check after the loop covers every row, because nothing in the loop puts back a removed app
  // or clears a stage.
  EXPECT_TRUE(root_.stages().empty());
  EXPECT_TRUE(exists(root_.app()));
}

TEST_F(ProcessTest, AStageThatIsNotPrivateIsRefusedAndLeft) {
  // Each case builds a stage by hand and then breaks one property, so the refusal can be put down
  // to that property.
  for (const auto& [name, spoil] : std::vector<std::pair<std::string, std::function<void(const std::string&)>>>{
           {"mode 0755", [](const std::string& s) { ::chmod(s.c_str(), 0755); }},
           {"owned by 65534", [](const std::string& s) { ::chown(s.c_str(), kNobody, kNobody); }}}) {
    // The length of the name tells the folders apart: 9 for "mode 0755" and 14 for "owned by
    // 65534". A further case needs a name of another length.
    const std::string stage = root_ / ("private/var/tmp/CorvaleUninstall." + std::to_string(name.size()));
    ::mkdir(stage.c_str(), 0711);
    copyFile(root_.worker(), stage + "/CorvaleUninstallWorker", 0700);
    // The script's only effect is the file "ran", so the absence of that file shows that the
    // script was not started.
    writeText(stage + "/scripts/uninstall.sh", "touch \"" + (root_ / "ran") + "\"\n", 0700);
    spoil(stage);
    const ProcessResult result = runProcess(stage + "/CorvaleUninstallWorker", {}, environment());
    EXPECT_EQ(result.status, 77) << name;
    EXPECT_EQ(result.standardError, kUnverified) << name;
    // A refused folder is left as it was found: the worker must not clean up a stage it does not
    // accept as its own.
    EXPECT_TRUE(exists(stage + "/scripts/uninstall.sh")) << name;
    EXPECT_FALSE(exists(root_ / "ran")) << name;
  }
}

// The installed worker, run as pkexec would run it, stages and runs a
// uninstall.sh that records its environment and exits as told.
TEST_F(ProcessTest, PrivilegedChainRunsTheScriptInAFixedEnvironment) {
  // Lies outside the stage, so it can still be read once the stage has been removed.
  const std::string report = root_ / "report";
  const struct {
    const char* name;
    const char* ending;
    // A small exit status such as 3 is passed on as it is, while 200 and death by a signal both
    // become 125.
    int expected;
  } cases[] = {
      {"success", "exit 0", 0},
      {"failure 3", "exit 3", 3},
      {"failure 200", "exit 200", 125},
      {"killed", "kill -KILL $$", 125},
  };
  for (const auto& c : cases) {
    // /proc/$$/environ holds the environment the shell was started with, separated by NUL bytes,
    // so the report shows what the worker passed and not what the shell added. The first command
    // truncates the report and the others append to it.
    writeText(root_.resources() + "/scripts/uninstall.sh",
              "tr '\\0' '\\n' < /proc/$$/environ > \"" + report + "\"\n"
              "printf 'args=%s\\n' \"$0 $*\" >> \"" + report + "\"\n"
              "[ -e \"$(dirname \"$0\")/../CorvaleUninstallWorker\" ] && echo staged >> \"" + report + "\"\n" +
                  c.ending + "\n",
              0755);
    // The script differs in each round, so the signature of the round before no longer fits.
    ASSERT_TRUE(root_.sign());
    writeText(root_ / "bashenv", "touch \"" + (root_ / "bashenv-ran") + "\"\n");
    // These variables would steer the loader or a shell: bash, for one, sources the file named by
    // BASH_ENV before it runs a script. The file planted here would betray itself by creating
    // "bashenv-ran".
    const ProcessResult result = runProcess(
        root_.worker(), {},
        environment({"PKEXEC_UID=65534", "PATH=/nonexistent/evil:/usr/bin:/bin",
                     "LD_PRELOAD=/nonexistent/libevil.so", "BASH_ENV=" + (root_ / "bashenv"),
                     "ENV=" + (root_ / "bashenv"), "BASH_FUNC_f%%=() { touch /tmp/evil; }", "TMPDIR=/nonexistent"}));
    EXPECT_EQ(result.status, c.expected) << c.name << ": " << result.standardError;
    const std::string seen = readText(report);
    // Everything before "args=" is the environment. It is compared as a whole, so an additional
    // variable or another order fails as well.
    EXPECT_EQ(seen.substr(0, seen.find("args=")),
              "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nHOME=/root\nLANG=C.UTF-8\nCORVALE_SYSTEM_ROOT=" + root_.path() +
                  "\nCORVALE_UNINSTALL_UID=65534\n")
        << c.name;
    // The space before the newline comes from "$0 $*" with no arguments, so this also proves that
    // the script received none. The "staged" line shows that a copy of the worker lies one folder
    // above the script.
    EXPECT_NE(seen.find("/scripts/uninstall.sh \nstaged\n"), std::string::npos) << c.name << ": " << seen;
    EXPECT_FALSE(exists(root_ / "bashenv-ran")) << c.name;
    EXPECT_TRUE(root_.stages().empty()) << c.name << ": stage left";
    ::unlink(report.c_str());
  }
}

TEST_F(ProcessTest, AResourceOfAnotherOwnerStopsTheChainWith74) {
  ::chown((root_.resources() + "/scripts/common.sh").c_str(), kNobody, kNobody);
  const ProcessResult result = runProcess(root_.worker(), {}, environment());
  // The change of owner leaves the content as signed, so the run gets past verification and fails
  // only in staging: 74 here, not 77.
  EXPECT_EQ(result.status, 74);
  EXPECT_EQ(result.standardError, "Corvale uninstall: verified uninstall resources could not be staged\n");
  EXPECT_TRUE(root_.stages().empty());
}

TEST_F(ProcessTest, AnUnsignedChangeStopsTheInstalledWorker) {
  // No sign() follows, so the signature still describes the script that was installed before.
  writeText(root_.resources() + "/scripts/uninstall.sh", "touch \"" + (root_ / "ran") + "\"\n", 0755);
  const ProcessResult result = runProcess(root_.worker(), {}, environment());
  EXPECT_EQ(result.status, 77);
  EXPECT_EQ(result.standardError, kUnverified);
  EXPECT_FALSE(exists(root_ / "ran"));
}

// Resources signed as a link to a folder outside the bundle: nothing of that
// folder runs.
TEST_F(ProcessTest, ASignedLinkOutOfTheBundleStopsTheInstalledWorker) {
  const std::string outside = root_ / "outside";
  // Moving the folder away frees its path for the link made below.
  stdfs::rename(root_.resources(), outside);
  writeText(outside + "/scripts/uninstall.sh", "touch \"" + (root_ / "ran") + "\"\n", 0755);
  stdfs::create_directory_symlink(outside, root_.resources());
  // Signing comes after the link is in place and must succeed, so the refusal below is due to the
  // link and not to a stale signature.
  ASSERT_TRUE(root_.sign());
  const ProcessResult result = runProcess(root_.worker(), {}, environment());
  EXPECT_EQ(result.status, 77);
  EXPECT_EQ(result.standardError, kUnverified);
  EXPECT_FALSE(exists(root_ / "ran"));
  EXPECT_TRUE(root_.stages().empty());
}

// The shipped uninstall.sh makes its lock fresh: a link or another name of a
// file planted at the lock path never leads root to write into that file.
TEST_F(ProcessTest, TheInstallLockNeverWritesThroughWhatIsAtItsPath) {
  const std::string lock = root_ / "private/var/db/com.quarrytone.corvale.install-lock";
  const std::string victim = root_ / "victim";
  const struct {
    const char* name;
    // Returns 0 on success, as link and symlink do. The hard link needs an existing victim, so the
    // file is written before plant() is called.
    std::function<int()> plant;
  } cases[] = {
      {"symbolic link", [&] { return ::symlink(victim.c_str(), lock.c_str()); }},
      {"hard link", [&] { return ::link(victim.c_str(), lock.c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The uninstall of the round before has removed the app, so each round starts from a newly
    // installed and signed bundle.
    stdfs::remove_all(root_ / "Applications");
    root_.installBundle();
    ASSERT_TRUE(root_.sign());
    writeText(victim, "must survive\n", 0644);
    ASSERT_EQ(c.plant(), 0);
    const ProcessResult result = runProcess(root_.worker(), {}, environment());
    // Success is required as well: whatever was planted must be replaced, not turned into a reason
    // to stop.
    EXPECT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(readText(victim), "must survive\n");
    EXPECT_FALSE(exists(lock));
    EXPECT_FALSE(exists(root_.app())) << "the uninstall stopped";
    // An iterator equal to the end iterator means an empty folder, so a temporary file left beside
    // the lock would be noticed too.
    EXPECT_EQ(stdfs::directory_iterator(root_ / "private/var/db"), stdfs::directory_iterator()) << "a file left";
    EXPECT_TRUE(root_.stages().empty());
  }
}

TEST_F(ProcessTest, PreflightPassesOnlyForACompleteBundle) {
  const std::string preflight = root_.resources() + "/scripts/uninstall_preflight.sh";
  const struct {
    const char* name;
    std::function<void()> spoil;
    int expected;
  } cases[] = {
      {"complete", [] {}, 0},
      {"no sonidepth", [this] { ::unlink((root_.resources() + "/build/tools/sonidepth").c_str()); }, 1},
      {"linked common.sh",
       [this] {
         // The relative link leads to the very same content, so only the kind of file can make the
         // preflight fail.
         const std::string common = root_.resources() + "/scripts/common.sh";
         ::rename(common.c_str(), (common + ".real").c_str());
         ::symlink("common.sh.real", common.c_str());
       },
       1},
      {"worker not executable", [this] { ::chmod(root_.worker().c_str(), 0644); }, 1},
  };
  // The preflight is started directly with bash and not through the worker, so the spoiled bundle
  // needs no new signature.
  for (const auto& c : cases) {
    stdfs::remove_all(root_ / "Applications");
    root_.installBundle();
    c.spoil();
    EXPECT_EQ(runProcess("/bin/bash", {preflight}, baseEnvironment()).status, c.expected) << c.name;
  }
}

// ---- the whole uninstall ----

class EndToEndTest : public ProcessTest {
 protected:
  void SetUp() override {
    // This SetUp replaces the one of ProcessTest without calling it, so the check for root has to
    // be repeated.
    SKIP_UNLESS_ROOT();
    struct statvfs vfs {};
    // A nosuid mount ignores the setuid bit, so the pkexec helper could not become root there. If
    // statvfs itself fails, the tests go on.
    if (::statvfs("/tmp", &vfs) == 0 && (vfs.f_flag & ST_NOSUID)) GTEST_SKIP() << "/tmp is mounted nosuid";
    // The helper is installed as the application and again as pkexec; it picks its role by the
    // name of its own file.
    root_.installBundle({}, CORVALE_TEST_HELPER);
    ASSERT_TRUE(root_.sign());
    copyFile(CORVALE_TEST_HELPER, pkexec(), 04755);
    ASSERT_EQ(::chown(pkexec().c_str(), 0, 0), 0);
    // Changing the owner of an executable can clear its setuid bit, so the mode is set again after
    // the chown.
    ASSERT_EQ(::chmod(pkexec().c_str(), 04755), 0);
    writeText(root_ / "Library/Audio/Plug-Ins/HAL/Corvale.driver/Contents/Info.plist", "<plist/>");
    // The entry for uid 65534 names home(), the folder that is filled below.
    writeText(root_ / "etc/passwd", "root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:" + home() +
                                        ":/usr/sbin/nologin\n");
    // The first three belong to Corvale and must go; the last belongs to another application and
    // must survive.
    for (const char* file : {".config/autostart/com.quarrytone.corvale.desktop",
                             "Library/Application Support/Corvale/Diagnostics/history.sqlite3",
                             "Library/Caches/com.quarrytone.corvale/cache", "Library/Application Support/Other/keep"}) {
      // Written as root, then handed to 65534 by the recursive chown at the end. Files added to
      // this home must be written before that chown.
      writeText(home() + "/" + file, "x");
    }
    stdfs::create_directories(root_ / "shared");
    ::chmod((root_ / "shared").c_str(), 0777);
    ::system(("chown -R 65534:65534 '" + home() + "'").c_str());
  }
  // The application that runs as root outlives a successful uninstall and has to be killed here.
  // One that has already ended stays a zombie until waitpid, so its pid cannot have been reused.
  void TearDown() override {
    for (pid_t pid : apps_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string pkexec() const { return root_ / "usr/bin/pkexec"; }
  std::string home() const { return root_ / "home/nobody"; }
  // The application reports whether this file existed when SIGTERM reached it.
  std::string marker() const { return root_ / "private/var/db/com.quarrytone.corvale.install-lock"; }

  // Starts the application stand-in as uid and waits until it is ready.
  void startApplication(const std::string& report, uid_t uid) {
    const std::string program = root_.app() + "/Contents/MacOS/Corvale";
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Groups and gid go first, because after the change of uid the process may no longer change
      // them.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(250);
      }
      ::execl(program.c_str(), program.c_str(), report.c_str(), marker().c_str(), nullptr);
      ::_exit(251);
    }
    // Recorded before the wait, so TearDown also ends an application that never becomes ready.
    apps_.push_back(pid);
    // Waits at most 500 times 10 ms, about 5 s. The helper sets its handler and blocks SIGTERM
    // before it writes "ready", so a later signal cannot end it without a report.
    for (int i = 0; i < 500 && readText(report) != "ready\n"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(readText(report), "ready\n");
  }

  // The worker starts as 65534. The setuid bit raises only the effective uid of the pkexec helper,
  // whose getuid() still gives 65534, and that is what it passes on as PKEXEC_UID.
  ProcessResult authorize(const std::string& control) {
    writeText(pkexec() + ".control", control + "\n");
    return runProcess(root_.worker(), {"--authorize"}, environment({"HOME=" + home()}), kNobody);
  }

  std::vector<pid_t> apps_;
};

TEST_F(EndToEndTest, GrantedUninstallRemovesEverything) {
  startApplication(root_ / "shared/user-app", kNobody);
  startApplication(root_ / "shared/root-app", 0);
  const ProcessResult result = authorize("grant");
  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(result.standardError, "");
  EXPECT_FALSE(exists(root_.app()));
  EXPECT_FALSE(exists(root_ / "Library/Audio/Plug-Ins/HAL/Corvale.driver"));
  // "with marker" proves the order: the lock was already there when the user's application was
  // told to stop. The lock itself must be gone at the end.
  EXPECT_EQ(readText(root_ / "shared/user-app"), "terminated with marker\n");
  EXPECT_EQ(readText(root_ / "shared/root-app"), "ready\n") << "another user's process was stopped";
  EXPECT_FALSE(exists(marker()));
  EXPECT_FALSE(exists(home() + "/.config/autostart/com.quarrytone.corvale.desktop"));
  EXPECT_FALSE(exists(home() + "/Library/Application Support/Corvale"));
  EXPECT_FALSE(exists(home() + "/Library/Caches/com.quarrytone.corvale"));
  EXPECT_TRUE(exists(home() + "/Library/Application Support/Other/keep"));
  EXPECT_TRUE(root_.stages().empty());
}

TEST_F(EndToEndTest, DismissedAndRefusedPromptsChangeNothing) {
  const struct {
    const char* control;
    // The helper's exit status 126 for a dismissed prompt comes back as 200, and 127 for a refused
    // one as 125.
    int expected;
  } cases[] = {{"dismiss", 200}, {"refuse", 125}};
  for (const auto& c : cases) {
    const ProcessResult result = authorize(c.control);
    EXPECT_EQ(result.status, c.expected) << c.control;
    EXPECT_EQ(result.standardError, "") << c.control;
    EXPECT_TRUE(exists(root_.worker())) << c.control;
  }
}

TEST_F(EndToEndTest, NoPkexecGives125) {
  ::unlink(pkexec().c_str());
  EXPECT_EQ(authorize("grant").status, 125);
  EXPECT_TRUE(exists(root_.worker()));
}

// Waits out the real 150 s prompt limit.
TEST_F(EndToEndTest, APromptAnsweredTooLateIsStopped) {
  // The helper would sleep for 170 s and then grant. The limit ends 20 s earlier, so a prompt that
  // was not stopped would still be alive at the check below.
  const ProcessResult result = authorize("late");
  EXPECT_EQ(result.status, 124);
  // The prompt is stopped, not waited out: it neither runs on nor ran the worker.
  const std::string prompt = readText(pkexec() + ".pid");
  // Has to stop the test here, because std::stol throws on an empty string.
  ASSERT_FALSE(prompt.empty()) << "the prompt never started";
  EXPECT_FALSE(running(static_cast<pid_t>(std::stol(prompt)))) << "pkexec was not stopped";
  EXPECT_TRUE(exists(root_.worker()));
  EXPECT_FALSE(exists(marker()));
}

TEST(PolicyFile, NamesTheActionAdministratorsAndTheInstalledWorker) {
  const std::string policy =
      std::string(CORVALE_TEST_BUNDLE_RESOURCES) + "/packaging/polkit/com.quarrytone.corvale.uninstall.policy";
  // The pid in the name keeps test runs at the same time from sharing the file.
  const std::string out = stdfs::temp_directory_path() / ("corvale-policy-" + std::to_string(::getpid()));
  // The two counts belong together: as many defaults with auth_admin as defaults in total means
  // that no other rule is among them.
  const char* queries[] = {
      "string(/policyconfig/action/@id)",
      "count(/policyconfig/action/defaults/*[text()='auth_admin'])",
      "count(/policyconfig/action/defaults/*)",
      "string(/policyconfig/action/annotate[@key='org.freedesktop.policykit.exec.path'])",
  };
  std::string answers;
  for (const char* query : queries) {
    // The XPath literals use single quotes and so fit inside the shell's double quotes. --nonet
    // keeps xmllint from fetching a DTD over the network.
    const std::string command = "xmllint --nonet --xpath \"" + std::string(query) + "\" '" + policy + "' > '" + out + "'";
    ASSERT_EQ(::system(command.c_str()), 0) << query;
    // xmllint ends each answer with a newline, which is why "\n|" closes every part of the
    // expected text.
    answers += readText(out) + "|";
  }
  ::unlink(out.c_str());
  EXPECT_EQ(answers, "com.quarrytone.corvale.uninstall\n|3\n|3\n|"
                     "/Applications/Corvale.app/Contents/Helpers/CorvaleUninstallWorker\n|");
}

}  // namespace
}  // namespace ostrel::uninstallworker
