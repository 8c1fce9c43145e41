/*
 * Runs real shells and small tools under time limits and compares the whole outcome of each run,
 * not just its exit status. A test builds an argument vector and Limits, calls one of the run
 * functions and passes the Result to expectResult. Marker and output files in a temporary folder
 * made for each test show whether a child ran and what it wrote. Cases that change signal
 * dispositions, descriptors or the environment do so in a forked copy, so later tests in the same
 * process still find the old state.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/BoundedProcess.h"
#include "platform/system/Proc.h"

namespace ostrel::common {
namespace {

namespace stdfs = std::filesystem;

// Generous everywhere: these cases are not about time, and the machine may be loaded.
constexpr Limits kGenerous{120000, 10000, 10000, 10};
// Long enough for a shell to set its traps on a loaded machine.
constexpr std::int64_t kTimeoutMs = 2000;

// Filled by position, so the field order is part of every table below. After a time-out the two
// codes differ: status keeps how the leader ended (137 after SIGKILL) while exitCode is 124.
struct Expected {
  std::int32_t status;
  bool started;
  bool timedOut, termSent, killSent, unreaped, supervisorError;
  int exitCode;
};

// Uses EXPECT throughout, so one run reports all its mismatches at once. The pid of a started
// child cannot be predicted; it is only required to be above 1, and exactly -1 when nothing was
// started.
void expectResult(const Result& r, const Expected& e) {
  EXPECT_EQ(r.status, e.status);
  if (e.started) {
    EXPECT_GT(r.pid, 1);
  } else {
    EXPECT_EQ(r.pid, -1);
  }
  EXPECT_EQ(r.timedOut, e.timedOut);
  EXPECT_EQ(r.termSent, e.termSent);
  EXPECT_EQ(r.killSent, e.killSent);
  EXPECT_EQ(r.unreaped, e.unreaped);
  EXPECT_EQ(r.supervisorError, e.supervisorError);
  EXPECT_EQ(exitCode(r), e.exitCode);
}

// A child that itself exits with 125 gives the same status, exit code and supervisorError. Only
// the pid tells the two apart, which is why `started` is false here and true in the "exit 125"
// case.
constexpr Expected kNothingStarted{125, false, false, false, false, false, true, 125};

class BoundedProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and dir_ may
    // be set only after the call.
    char tmpl[] = "/tmp/corvale-runner-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A file that cannot be opened reads as an empty string, so a test that expects empty output has
  // to check separately that the run succeeded.
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // /bin/sh -c script, with `arg` as $0.
  Result sh(const std::string& script, Limits limits, const std::string& arg = "sh") {
    // The vector only borrows the characters of script and arg; both outlive the call, which has
    // finished with the child when it returns.
    const char* argv[] = {"sh", "-c", script.c_str(), arg.c_str(), nullptr};
    return runExecutable("/bin/sh", argv, limits, Stdio::NullDevice);
  }

  // Runs body in a forked copy of this process (for process-wide state such
  // as signal dispositions) and returns its exit status, or -1.
  static int inForkedChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    // _exit skips the exit handlers and does not flush the stdio buffers copied by fork, so
    // pending test output is not printed twice.
    if (pid == 0) _exit(body());
    int status = 0;
    // A child killed by a signal also gives -1. Only the low eight bits of the body's value
    // survive, so bodies must return 0 to 255.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // The yes-or-no form of kNothingStarted for use inside inForkedChild: an EXPECT failing there
  // would be recorded in the copy and lost, so the verdict has to travel back as an exit status.
  static bool nothingStarted(const Result& r) {
    return r.status == 125 && r.pid == -1 && r.supervisorError && !r.timedOut && !r.termSent &&
           !r.killSent && !r.unreaped;
  }

  std::string dir_;
};

// A leader ended by a signal is reported as 128 plus the signal number: SIGSEGV is 11, giving 139,
// and SIGKILL is 9, giving 137.
TEST_F(BoundedProcessTest, OutcomesOfRealChildren) {
  struct Case {
    const char* name;
    const char* path;
    const char* script;
    Limits limits;
    Expected expected;
  };
  // Limits hold the time-out, the grace after SIGTERM, the grace after SIGKILL and the poll
  // interval. With 60000 ms of grace the trap finishes its one-second sleep and the status is 7;
  // with 0 the SIGKILL comes first and it is 137. An ignored SIGTERM stays ignored across exec, so
  // in the `trap ''` case the inner sleep survives it too.
  const Case cases[] = {
      {"invalid limits", "/bin/sh", "exit 0", {0, 0, 1, 1}, kNothingStarted},
      {"relative path", "sh", "exit 0", kGenerous, kNothingStarted},
      {"exit 3", "/bin/sh", "exit 3", kGenerous, {3, true, false, false, false, false, false, 3}},
      {"self SIGSEGV", "/bin/sh", "kill -SEGV $$", kGenerous,
       {139, true, false, false, false, false, false, 139}},
      {"exit 125", "/bin/sh", "exit 125", kGenerous,
       {125, true, false, false, false, false, true, 125}},
      {"ignores SIGTERM past the time-out", "/bin/sh", "trap '' TERM; sleep 60; exit 0",
       {kTimeoutMs, 300, 10000, 10}, {137, true, true, true, true, false, false, 124}},
      // The trap takes a second to exit: ample grace lets it, none kills at once.
      {"slow SIGTERM handler, ample grace", "/bin/sh", "trap 'sleep 1; exit 7' TERM; sleep 60; exit 0",
       {kTimeoutMs, 60000, 10000, 10}, {7, true, true, true, false, false, false, 124}},
      {"slow SIGTERM handler, no grace", "/bin/sh", "trap 'sleep 1; exit 7' TERM; sleep 60; exit 0",
       {kTimeoutMs, 0, 10000, 10}, {137, true, true, true, true, false, false, 124}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* argv[] = {"sh", "-c", c.script, nullptr};
    const auto start = std::chrono::steady_clock::now();
    const Result r = runExecutable(c.path, argv, c.limits, Stdio::NullDevice);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    expectResult(r, c.expected);
    // Only the lower bound is checked. An upper bound would depend on how loaded the machine is.
    if (c.expected.timedOut) {
      EXPECT_GE(elapsed, std::chrono::milliseconds(c.limits.timeoutMs));
    }
  }
}

TEST_F(BoundedProcessTest, ExitedLeaderStaysUnreapedWhileItsGroupLives) {
  const std::string pidFile = path("background.pid");
  const auto start = std::chrono::steady_clock::now();
  // `$!` is the pid of the background sleep, written to the file passed as $0. Status 0 comes from
  // the leader's own exit, yet exitCode is 124 because its group was still alive at the time-out.
  const Result r = sh("sleep 60 & echo $! > \"$0\"; exit 0", {kTimeoutMs, 10000, 10000, 10}, pidFile);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The leader exited at once but is reaped only after the time-out's SIGTERM
  // ended the background sleep.
  expectResult(r, {0, true, true, true, false, false, false, 124});
  EXPECT_GE(elapsed, std::chrono::milliseconds(kTimeoutMs));
  const int background = std::atoi(read(pidFile).c_str());
  // atoi gives 0 for an empty or unreadable file; stopping here keeps the sample below from
  // looking at an unrelated process.
  ASSERT_GT(background, 1);
  const auto sample = system::sampleProcess(background);
  // The sleep lost its parent when the shell exited, so it may stay a zombie until its new parent
  // collects it. State 'Z' therefore counts as ended, just like no sample at all.
  EXPECT_TRUE(!sample || sample->state == 'Z') << "background sleep still runs";
}

TEST_F(BoundedProcessTest, BadInputStartsNothing) {
  const std::string marker = path("ran");
  const std::string script = "touch \"$0\"";
  const char* good[] = {"sh", "-c", script.c_str(), marker.c_str(), nullptr};
  const char* noName[] = {nullptr};
  struct Case {
    const char* name;
    const char* path;
    const char* const* argv;
    Limits limits;
    Stdio stdio;
  };
  // Each row spoils one part of a call that otherwise works, so a refusal can be put down to that
  // part. The script would create the marker if a shell ran after all.
  const Case cases[] = {
      {"null path", nullptr, good, kGenerous, Stdio::NullDevice},
      {"relative path", "bin/sh", good, kGenerous, Stdio::NullDevice},
      {"empty path", "", good, kGenerous, Stdio::NullDevice},
      {"null argv", "/bin/sh", nullptr, kGenerous, Stdio::NullDevice},
      {"null argv[0]", "/bin/sh", noName, kGenerous, Stdio::NullDevice},
      {"no such program", "/nonexistent/corvale-none", good, kGenerous, Stdio::NullDevice},
      {"time-out 0", "/bin/sh", good, {0, 0, 1, 1}, Stdio::NullDevice},
      {"negative term grace", "/bin/sh", good, {1000, -1, 1, 1}, Stdio::NullDevice},
      {"kill grace 0", "/bin/sh", good, {1000, 0, 0, 1}, Stdio::NullDevice},
      {"poll 0", "/bin/sh", good, {1000, 0, 1, 0}, Stdio::NullDevice},
      {"unknown stdio", "/bin/sh", good, kGenerous, static_cast<Stdio>(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectResult(runExecutable(c.path, c.argv, c.limits, c.stdio), kNothingStarted);
  }
  const char* env[] = {nullptr};
  // A null environment is refused and does not mean "inherit". The next call passes an empty but
  // valid environment, leaving the relative path as its only fault.
  expectResult(runExecutableWithEnvironment("/bin/sh", good, nullptr, kGenerous, Stdio::NullDevice),
               kNothingStarted);
  expectResult(runExecutableWithEnvironment("sh", good, env, kGenerous, Stdio::NullDevice),
               kNothingStarted);
  // Must come before the good run below, which creates the marker.
  EXPECT_FALSE(stdfs::exists(marker));
  // The same vector runs when nothing is wrong.
  expectResult(runExecutable("/bin/sh", good, kGenerous, Stdio::NullDevice),
               {0, true, false, false, false, false, false, 0});
  EXPECT_TRUE(stdfs::exists(marker));
}

// When SIGCHLD is ignored or has SA_NOCLDWAIT, the kernel discards the exit status of children and
// waitpid cannot collect it; a caught SIGCHLD may have a handler that reaps the child first. The
// runner is expected to refuse all three before starting anything.
TEST_F(BoundedProcessTest, ChildSignalNotAtDefaultStartsNothing) {
  const std::string marker = path("ran");
  const char* argv[] = {"sh", "-c", "touch \"$0\"", marker.c_str(), nullptr};
  struct Case {
    const char* name;
    std::function<void()> setUp;
  };
  const Case cases[] = {
      {"ignored", [] { signal(SIGCHLD, SIG_IGN); }},
      {"caught", [] { signal(SIGCHLD, [](int) {}); }},
      {"default with no-child-wait", [] {
         // The handler is SIG_DFL here, so a check of the handler alone would miss this case; the
         // flag has to be looked at too.
         struct sigaction action {};
         action.sa_handler = SIG_DFL;
         action.sa_flags = SA_NOCLDWAIT;
         sigaction(SIGCHLD, &action, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inForkedChild([&] {
                c.setUp();
                return nothingStarted(runExecutable("/bin/sh", argv, kGenerous, Stdio::NullDevice))
                           ? 0
                           : 1;
              }),
              0);
  }
  EXPECT_FALSE(stdfs::exists(marker));
}

TEST_F(BoundedProcessTest, OutputGoesOnlyToARegularFile) {
  const std::string marker = path("ran");
  const char* argv[] = {"sh", "-c", "touch \"$0\"; echo captured; echo hidden >&2", marker.c_str(),
                        nullptr};
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int folder = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // Duplicating and closing at once gives a descriptor number that was valid a moment ago. The
  // test opens nothing more before the table runs, so it does not reuse the number itself.
  const int closed = dup(folder);
  close(closed);
  struct Case {
    const char* name;
    int fd;
  };
  // Descriptors 0 to 2 must be refused whatever the test run has them connected to. The others are
  // closed or negative numbers, pipe ends and a folder, none of them a regular file.
  const Case cases[] = {{"stdin", 0},         {"stdout", 1},          {"stderr", 2},
                        {"negative", -1},     {"closed", closed},     {"pipe reader", pipeFds[0]},
                        {"pipe writer", pipeFds[1]}, {"directory", folder}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectResult(runExecutableToFile("/bin/sh", argv, c.fd, kGenerous), kNothingStarted);
  }
  EXPECT_FALSE(stdfs::exists(marker));
  close(pipeFds[0]);
  close(pipeFds[1]);
  close(folder);

  const std::string output = path("output");
  const int file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  expectResult(runExecutableToFile("/bin/sh", argv, file, kGenerous),
               {0, true, false, false, false, false, false, 0});
  close(file);
  // The exact comparison also shows that "hidden", written to stderr, did not reach the file.
  EXPECT_EQ(read(output), "captured\n");
  EXPECT_TRUE(stdfs::exists(marker));
}

TEST_F(BoundedProcessTest, ChildStartsWithCleanDescriptorsAndSignals) {
  const std::string output = path("output");
  // The masks are read by the shell's own process after exec: a shell waiting for
  // a child blocks signals for a moment, which a reader from outside could catch.
  const char* argv[] = {"sh", "-c", "ls /proc/$$/fd; exec grep -E '^Sig(Blk|Ign):' /proc/self/status",
                        nullptr};
  // Blocked and ignored signals survive exec, and so do descriptors without close-on-exec. Unless
  // the runner resets them, the shell starts with all of the state set up here.
  const int code = inForkedChild([&] {
    // The caller ignores SIGTERM, blocks SIGUSR1 and holds inheritable descriptors.
    signal(SIGTERM, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    // Neither call sets close-on-exec, nor does the open of the output file below, so each would
    // show up as an extra number in the shell's descriptor list.
    if (dup(0) < 0 || open("/dev/null", O_RDONLY) < 0) return 2;
    const int file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0) return 3;
    return exitCode(runExecutableToFile("/bin/sh", argv, file, kGenerous));
  });
  EXPECT_EQ(code, 0);
  // Each mask is a hexadecimal number in which signal n is bit n-1. A SIGTERM (15) still ignored
  // would show as 4000 at the end of SigIgn instead of zeros.
  EXPECT_EQ(read(output), "0\n1\n2\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(BoundedProcessTest, EnvironmentIsInheritedOrExactlyTheGivenOne) {
  // env is run directly: a shell in between would add variables of its own, such as PWD, and the
  // exact comparisons would fail.
  const char* argv[] = {"env", nullptr};
  const char* some[] = {"ONLY=1", "SECOND=two words", nullptr};
  const char* none[] = {nullptr};
  struct Case {
    const char* name;
    const char* const* envp;  // null: the inheriting form
    std::function<bool(const std::string&)> check;
  };
  const Case cases[] = {
      {"given", some, [](const std::string& out) { return out == "ONLY=1\nSECOND=two words\n"; }},
      {"empty", none, [](const std::string& out) { return out.empty(); }},
      {"inherited", nullptr,
       [](const std::string& out) {
         // The rest of the inherited environment depends on the machine, so only the probe's
         // presence and the absence of the given variable are checked.
         return out.find("CORVALE_RUNNER_PROBE=inherited\n") != std::string::npos &&
                out.find("ONLY=") == std::string::npos;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = path("env");
    const int code = inForkedChild([&] {
      // Set for every row, so the "given" and "empty" rows also show that the caller's variables
      // do not leak into an explicit environment.
      setenv("CORVALE_RUNNER_PROBE", "inherited", 1);
      const int file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Stdio::Inherit leaves the child on the caller's stdout, so the file is put on descriptor 1
      // first. All rows share one path; O_TRUNC keeps an earlier row's output from being read
      // again.
      if (file < 0 || dup2(file, 1) != 1) return 3;
      const Result r = c.envp == nullptr
                           ? runExecutable("/usr/bin/env", argv, kGenerous, Stdio::Inherit)
                           : runExecutableWithEnvironment("/usr/bin/env", argv, c.envp, kGenerous,
                                                          Stdio::Inherit);
      return exitCode(r);
    });
    EXPECT_EQ(code, 0);
    const std::string out = read(output);
    EXPECT_TRUE(c.check(out)) << out;
  }
}

}  // namespace
}  // namespace ostrel::common
