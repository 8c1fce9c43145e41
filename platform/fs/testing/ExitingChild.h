// Runs a test's piece in a forked child that exits while its own threads are
// still at work, and reads what the sanitizers say about that exit.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace ostrel::fs::testing {

struct ChildExit {
  int status = 0;
  std::string errors;  // the child's standard error
  bool clean() const {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           errors.find("runtime error") == std::string::npos &&
           errors.find("Sanitizer") == std::string::npos;
  }
};

// `child` runs in the forked child with standard error captured and should
// end by exiting. A report from a thread can lose the race with the exit
// code, so its text is looked for too; and one that meets the leak check at
// exit can deadlock the runtime, so the child is killed once a report begins.
inline ChildExit runExitingChild(const std::function<void()>& child) {
  ChildExit result;
  int errors[2];
  if (::pipe(errors) != 0) {
    result.errors = "pipe failed";
    result.status = -1;
    return result;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(errors[0]);
    ::dup2(errors[1], STDERR_FILENO);
    child();
    ::_exit(120);  // the piece did not exit
  }
  ::close(errors[1]);
  char chunk[4096];
  bool killed = false;
  for (ssize_t n; pid > 0 && (n = ::read(errors[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.errors.append(chunk, static_cast<std::size_t>(n));
    if (!killed && (result.errors.find("runtime error") != std::string::npos ||
                    result.errors.find("Sanitizer") != std::string::npos)) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  ::close(errors[0]);
  if (pid < 0 || ::waitpid(pid, &result.status, 0) != pid) result.status = -1;
  return result;
}

// A child that exits while a thread of its own keeps calling a probe: `setUp`
// runs first in the child and gives the probe; the child exits once the probe
// has passed, and ends with status 4 as soon as it fails.
inline ChildExit exitWhileProbing(const std::function<std::function<bool()>()>& setUp) {
  return runExitingChild([&] {
    int started[2];
    if (::pipe(started) != 0) ::_exit(3);
    std::thread([probe = setUp(), signal = started[1]] {
      for (bool first = true;; first = false) {
        if (!probe()) ::_exit(4);
        if (first && ::write(signal, "s", 1) != 1) ::_exit(5);
      }
    }).detach();
    char byte = 0;
    if (::read(started[0], &byte, 1) != 1) ::_exit(6);
    std::exit(0);
  });
}

}  // namespace ostrel::fs::testing
