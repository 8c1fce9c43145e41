// Runs one child program and hands control back within a known time: the
// child leads a process group of its own, is polled for, is sent SIGTERM and
// then SIGKILL as a group when its time is up, and is reaped only once no
// other member of its group lives. Free functions, no threads, no exceptions;
// the process must keep SIGCHLD at its default disposition.
#pragma once

#include <cstdint>

namespace ostrel::common {

// Millisecond limits of one run.
struct Limits {
  std::int64_t timeoutMs = 0;    // run time before the group is terminated; > 0
  std::int64_t termGraceMs = 0;  // time after SIGTERM before SIGKILL; >= 0
  std::int64_t killGraceMs = 0;  // time after SIGKILL; > 0
  std::int64_t pollMs = 0;       // interval between reap attempts; > 0
};

// The child's standard input, output and error.
enum class Stdio : int {
  NullDevice = 0,  // all three on /dev/null
  Inherit = 1,     // the caller's three descriptors
};

// How a run ended. A run that fails before supervision (nothing started) has
// status 125, pid -1, supervisorError set and every other flag clear.
struct Result {
  std::int32_t status = 125;     // exit status, 128 + signal, or 125 (stopped, unreaped, failed)
  std::int32_t pid = -1;         // the child's pid; -1 when nothing was started
  bool timedOut = false;         // the time-out ran out or supervision terminated at once
  bool termSent = false;         // SIGTERM reached the group (or the group was gone)
  bool killSent = false;         // SIGKILL reached the group (or the group was gone)
  bool unreaped = false;         // the child was not reaped, or waiting for it failed
  bool supervisorError = false;  // supervision failed, or the status is 125
};

// Runs `path` (absolute) with `argv` (null-terminated, argv[0] set) in the
// caller's environment and blocks until the child is reaped or every limit ran out.
Result runExecutable(const char* path, const char* const* argv, Limits limits, Stdio stdio) noexcept;

// As runExecutable, but the child gets exactly `envp` (null-terminated; may be
// empty, not null) as its environment.
Result runExecutableWithEnvironment(const char* path, const char* const* argv,
                                    const char* const* envp, Limits limits, Stdio stdio) noexcept;

// As runExecutable with input and error on /dev/null and output written to
// `outputFd`, which must be above 2 and refer to a regular file.
Result runExecutableToFile(const char* path, const char* const* argv, int outputFd,
                           Limits limits) noexcept;

// 125 when unreaped or supervisorError, else 124 when timed out, else the status.
int exitCode(const Result& result) noexcept;

}  // namespace ostrel::common
