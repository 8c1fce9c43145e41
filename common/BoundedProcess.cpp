#include "common/BoundedProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/fs/Files.h"
#include "platform/system/Proc.h"

extern char** environ;

namespace ostrel::common {
namespace {

// Reads as an exit with status 125 when decoded.
constexpr int kWaitFailureStatus = 32000;
constexpr std::int64_t kMicrosPerSecond = 1000000;

Result preSpawnFailure() {
  Result result;
  result.status = 125;
  result.pid = -1;
  result.supervisorError = true;
  return result;
}

bool validLimits(const Limits& limits) {
  return limits.timeoutMs > 0 && limits.termGraceMs >= 0 && limits.killGraceMs > 0 &&
         limits.pollMs > 0;
}

// Children would be reaped behind the runner's back unless SIGCHLD is at its
// default with no-child-wait clear.
bool childSignalAtDefault() {
  struct sigaction current {};
  if (sigaction(SIGCHLD, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0) return false;
  return current.sa_handler == SIG_DFL && (current.sa_flags & SA_NOCLDWAIT) == 0;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t later(std::int64_t from, std::int64_t ms) {
  return ms > std::numeric_limits<std::int64_t>::max() - from
             ? std::numeric_limits<std::int64_t>::max()
             : from + ms;
}

// The child runs in real time, so its polls wait on the system clock.
void sleepMs(std::int64_t ms) {
  dispatch::sleepFor(std::chrono::milliseconds(ms), *dispatch::systemClock());
}

int decode(int raw) {
  const int low = raw & 0x7f;
  if (low == 0x7f) return 125;  // stopped
  if (low != 0) return 128 + low;
  return (raw >> 8) & 0xff;
}

// Frees what a spawn set up, on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attrReady = false;
  bool actionsReady = false;
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attrReady) posix_spawnattr_destroy(&attr);
  }
};

// Starts the child as the leader of a new group; -1 on any failure.
pid_t spawnChild(const char* path, const char* const* argv, const char* const* envp, Stdio stdio,
                 int outputFd) {
  if (path == nullptr || path[0] != '/' || argv == nullptr || argv[0] == nullptr ||
      envp == nullptr) {
    return -1;
  }
  if (stdio != Stdio::NullDevice && stdio != Stdio::Inherit) return -1;
  SpawnSetup setup;
  if (posix_spawnattr_init(&setup.attr) != 0) return -1;
  setup.attrReady = true;
  // sigfillset leaves out the C library's own signals, which its spawn then
  // hands to the child as ignored; every bit set resets those as well.
  sigset_t all;
  sigset_t none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  if (posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                 POSIX_SPAWN_SETSIGMASK) != 0 ||
      posix_spawnattr_setpgroup(&setup.attr, 0) != 0 ||
      posix_spawnattr_setsigdefault(&setup.attr, &all) != 0 ||
      posix_spawnattr_setsigmask(&setup.attr, &none) != 0) {
    return -1;
  }
  if (posix_spawn_file_actions_init(&setup.actions) != 0) return -1;
  setup.actionsReady = true;
  posix_spawn_file_actions_t* actions = &setup.actions;
  int failed = 0;
  if (stdio == Stdio::Inherit) {
    if (outputFd >= 0) failed |= posix_spawn_file_actions_adddup2(actions, outputFd, 1);
  } else {
    failed |= posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0)
      failed |= posix_spawn_file_actions_adddup2(actions, outputFd, 1);
    else
      failed |= posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
    failed |= posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Everything the actions above did not name is closed in the child.
  failed |= posix_spawn_file_actions_addclosefrom_np(actions, 3);
  if (failed != 0) return -1;
  pid_t pid = -1;
  if (posix_spawn(&pid, path, actions, &setup.attr, const_cast<char* const*>(argv),
                  const_cast<char* const*>(envp)) != 0) {
    return -1;
  }
  return pid;
}

// Watches one group leader; the wait state of one run.
class Supervisor {
 public:
  Supervisor(pid_t pid, Limits limits) : pid_(pid), limits_(limits) {}

  Result run() {
    Result result;
    result.status = 125;
    result.pid = pid_;
    // The child set its group itself; this closes the window before it did.
    bool terminateNow = false;
    if (setpgid(pid_, pid_) != 0 && errno != EACCES && errno != ESRCH) {
      result.supervisorError = true;
      terminateNow = true;
    }
    if (!terminateNow && waitUntil(later(nowMs(), limits_.timeoutMs))) {
      result.status = decode(rawStatus_);
      result.unreaped = waitFailed_;
      result.supervisorError = waitFailed_ || result.status == 125;
      return result;
    }
    result.timedOut = true;
    if (pid_ >= 2) result.termSent = signalGroup(SIGTERM);
    if (!waitUntil(later(nowMs(), limits_.termGraceMs))) {
      if (pid_ >= 2) result.killSent = signalGroup(SIGKILL);
      waitUntil(later(nowMs(), limits_.killGraceMs));
    }
    reapAttempt();
    result.unreaped = !reaped_ || waitFailed_;
    result.supervisorError = result.supervisorError || result.unreaped;
    result.status = reaped_ ? decode(rawStatus_) : 125;
    return result;
  }

 private:
  bool signalGroup(int signal) { return kill(-pid_, signal) == 0 || errno == ESRCH; }

  bool waitUntil(std::int64_t deadline) {
    reapAttempt();
    if (reaped_) return true;
    for (;;) {
      const std::int64_t now = nowMs();
      if (now >= deadline) {
        reapAttempt();
        return reaped_;
      }
      sleepMs(std::min(later(now, limits_.pollMs), deadline) - now);
      reapAttempt();
      if (reaped_) return true;
    }
  }

  void failWait() {
    rawStatus_ = kWaitFailureStatus;
    reaped_ = true;
    waitFailed_ = true;
  }

  // Reaps the child once it has exited and no process of this run is left in
  // its group: until then its pid keeps the group id taken, so the group can
  // still be signalled.
  void reapAttempt() {
    if (reaped_) return;
    siginfo_t info{};
    int rc;
    do {
      info.si_pid = 0;
      rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return failWait();
    if (info.si_pid == 0) return;  // still running
    if (!leaderStartRead_) {
      leaderStartRead_ = true;
      leaderStartKnown_ = readStart(pid_, leaderStartMicros_);
    }
    if (!groupHasNoOtherMember()) return;
    int raw = 0;
    pid_t got;
    do {
      got = waitpid(pid_, &raw, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
      rawStatus_ = raw;
      reaped_ = true;
    } else if (got != 0) {
      failWait();
    }
  }

  static bool readStart(pid_t pid, std::int64_t& micros) {
    try {
      return system::readProcessStartMicroseconds(pid, micros) == 0;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Whether no process of this run other than the exited child is left in
  // its group. A failed listing or start-time read counts as a member left.
  bool groupHasNoOtherMember() {
    try {
      if (system::processGroupMembers(pid_, members_) != 0) return false;
    } catch (const std::exception&) {
      return false;
    }
    for (const int member : members_) {
      if (member == 0 || member == 1 || member == pid_) continue;
      std::int64_t memberStart = 0;
      if (!leaderStartKnown_ || !readStart(member, memberStart)) return false;
      // Processes that started well before the child are not of this run.
      if (memberStart + kMicrosPerSecond >= leaderStartMicros_) return false;
    }
    return true;
  }

  const pid_t pid_;
  const Limits limits_;
  int rawStatus_ = 0;
  bool reaped_ = false;
  bool waitFailed_ = false;
  bool leaderStartRead_ = false;
  bool leaderStartKnown_ = false;
  std::int64_t leaderStartMicros_ = 0;
  std::vector<int> members_;  // reused between attempts
};

Result run(const char* path, const char* const* argv, const char* const* envp, Stdio stdio,
           int outputFd, Limits limits) {
  if (!validLimits(limits) || !childSignalAtDefault()) return preSpawnFailure();
  const pid_t pid = spawnChild(path, argv, envp, stdio, outputFd);
  if (pid < 2) return preSpawnFailure();
  return Supervisor(pid, limits).run();
}

}  // namespace

Result runExecutable(const char* path, const char* const* argv, Limits limits,
                     Stdio stdio) noexcept {
  return run(path, argv, environ, stdio, -1, limits);
}

Result runExecutableWithEnvironment(const char* path, const char* const* argv,
                                    const char* const* envp, Limits limits, Stdio stdio) noexcept {
  return run(path, argv, envp, stdio, -1, limits);
}

Result runExecutableToFile(const char* path, const char* const* argv, int outputFd,
                           Limits limits) noexcept {
  struct stat info {};
  if (outputFd <= 2 || fs::files().fstat(outputFd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return preSpawnFailure();
  }
  return run(path, argv, environ, Stdio::NullDevice, outputFd, limits);
}

int exitCode(const Result& result) noexcept {
  if (result.unreaped || result.supervisorError) return 125;
  if (result.timedOut) return 124;
  return result.status;
}

}  // namespace ostrel::common
