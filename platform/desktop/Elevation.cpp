/*
 * Runs one program as root through pkexec and turns the way the child ends into an ElevatedRun.
 * runAsAdministrator checks the paths and spawns pkexec, then supervise polls two things in turn:
 * whether the child has ended, and whether its real user id is still the caller's. While it is,
 * the prompt limit counts; once it differs, the wait blocks without a limit. Statuses collected
 * before the limit or after the change to root go through fromStatus, while a timeout is reported
 * by supervise directly.
 */
#include "platform/desktop/Elevation.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/fs/Paths.h"

extern char** environ;

namespace ostrel::desktop {
namespace {

// The helper runs in real time, so its polls wait on the system clock.
void sleepFor(std::chrono::milliseconds step) { dispatch::sleepFor(step, *dispatch::systemClock()); }

// waitpid without blocking; true once the child is reaped (status set).
bool reaped(pid_t pid, int& status) {
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    // Without a status to collect, this one decodes as exit code 127, so fromStatus answers
    // Refused and the polling ends instead of repeating a failing call.
    status = W_EXITCODE(127, 0);  // lost the child: count it as pkexec's failure
    return true;
  }
}

int waitBlocking(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return W_EXITCODE(127, 0);
  }
  return status;
}

ElevatedRun fromStatus(int status) {
  // The exit code is meaningful only for a normal exit, so signals come first: SIGKILL (9) gives
  // Ran with 128 + 9 = 137.
  if (WIFSIGNALED(status)) return {ElevatedRun::Ran, 128 + WTERMSIG(status)};
  const int code = WEXITSTATUS(status);
  if (code == 126) return {ElevatedRun::Dismissed, code};
  if (code == 127) return {ElevatedRun::Refused, code};
  return {ElevatedRun::Ran, code};
}

class PkexecElevation final : public Elevation {
 public:
  explicit PkexecElevation(PkexecOptions options) : options_(std::move(options)) {}

  ElevatedRun runAsAdministrator(const std::string& program) override {
    const std::string pkexec =
        options_.pkexecPath.empty() ? fs::systemPath("/usr/bin/pkexec") : options_.pkexecPath;
    // A default ElevatedRun has the outcome Unavailable, so each empty return here means that
    // nothing was started.
    if (program.empty() || program.front() != '/' || pkexec.empty()) return {};
    struct stat st {};
    if (stat(pkexec.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};

    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return {};
    // Blocked and ignored signals survive exec. With an empty mask and default actions the child
    // does not inherit a blocked or ignored SIGTERM from the caller, which supervise relies on to
    // stop the prompt.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const char* argv[] = {"pkexec", program.c_str(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, pkexec.c_str(), nullptr, &attr,
                                    const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return {};
    return supervise(pid);
  }

 private:
  ElevatedRun supervise(pid_t pid) {
    const auto clock = options_.clock ? options_.clock : dispatch::systemClock();
    // Deadlines read this clock while the sleeps use the system clock, so a test clock has to
    // advance by itself for the limit to be reached.
    const std::uint64_t deadline = clock->nowMs() + static_cast<std::uint64_t>(options_.promptLimit.count());
    const long ownUid = static_cast<long>(getuid());
    int status = 0;
    for (;;) {
      if (reaped(pid, status)) return fromStatus(status);
      // Once pkexec has taken root as its real user, the program runs: the
      // root side bounds itself, so wait for it without a limit.
      const long uid = processRealUid(pid, options_.procRoot);
      // An unreadable user id (-1) counts as still waiting at the prompt, so the limit keeps
      // running.
      if (uid >= 0 && uid != ownUid) return fromStatus(waitBlocking(pid));
      if (clock->nowMs() >= deadline) break;
      sleepFor(options_.poll);
    }
    // The prompt is still open: stop it. A refused signal means it became root meanwhile.
    if (kill(pid, SIGTERM) != 0 && errno == EPERM) return fromStatus(waitBlocking(pid));
    const std::uint64_t killAt = clock->nowMs() + static_cast<std::uint64_t>(options_.killGrace.count());
    while (clock->nowMs() < killAt) {
      if (reaped(pid, status)) return {ElevatedRun::PromptTimedOut, 0};
      sleepFor(options_.poll);
    }
    if (kill(pid, SIGKILL) != 0 && errno == EPERM) return fromStatus(waitBlocking(pid));
    // Collects the killed child so that no zombie stays behind.
    waitBlocking(pid);
    return {ElevatedRun::PromptTimedOut, 0};
  }

  PkexecOptions options_;
};

}  // namespace

long processRealUid(int pid, const std::string& procRoot) {
  std::ifstream in(procRoot + "/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    try {
      std::size_t used = 0;
      // The line lists the real id first: for "Uid: 1000 0 0 0" stol skips the blank, stops after
      // 1000 and ignores the rest. Text without a number and a number out of range both throw a
      // logic_error.
      const long uid = std::stol(line.substr(4), &used);
      return uid >= 0 ? uid : -1;
    } catch (const std::logic_error&) {
      return -1;
    }
  }
  return -1;
}

std::shared_ptr<Elevation> makePkexecElevation(PkexecOptions options) {
  return std::make_shared<PkexecElevation>(std::move(options));
}

}  // namespace ostrel::desktop
