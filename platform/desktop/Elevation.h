// Running one program as the administrator after the user authorizes it. On
// Linux this is polkit's pkexec: it is started directly (no shell) with the
// program's absolute path, asks for a password through the session's agent,
// and runs the program as root. Its own statuses 126 (the dialog was
// dismissed) and 127 (not authorized, no agent, or pkexec failed) are told
// apart from the program's.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"

namespace ostrel::desktop {

struct ElevatedRun {
  enum Outcome {
    Ran,             // the program ran as root; status is its exit status
    Dismissed,       // the user dismissed the password dialog
    Refused,         // not authorized, no authentication agent, or pkexec failed
    Unavailable,     // pkexec is missing or could not be started
    PromptTimedOut,  // nobody answered in time; pkexec was stopped before anything ran
  };
  Outcome outcome = Unavailable;
  int status = 0;  // Ran: 0-255 (128 + signal when pkexec was killed)
};

class Elevation {
 public:
  virtual ~Elevation() = default;
  // Runs `program` (absolute) as root with standard streams inherited and
  // blocks until it ends. Once authorized, no time limit applies here.
  virtual ElevatedRun runAsAdministrator(const std::string& program) = 0;
};

struct PkexecOptions {
  std::string pkexecPath;  // empty: <system root>/usr/bin/pkexec
  // How long the password dialog may stay open: while pkexec still runs with
  // the caller's real user id it is sent SIGTERM, then SIGKILL after killGrace.
  std::chrono::milliseconds promptLimit{150000};
  std::chrono::milliseconds killGrace{1000};
  std::chrono::milliseconds poll{20};
  std::string procRoot = "/proc";
  std::shared_ptr<dispatch::Clock> clock;  // null: the system clock
};

std::shared_ptr<Elevation> makePkexecElevation(PkexecOptions options = {});

// The real user id in /proc/<pid>/status; -1 when it cannot be read.
long processRealUid(int pid, const std::string& procRoot = "/proc");

// Answers what tests set and records each program it was asked to run.
class FakeElevation final : public Elevation {
 public:
  ElevatedRun answer{ElevatedRun::Ran, 0};
  std::vector<std::string> programs;

  ElevatedRun runAsAdministrator(const std::string& program) override {
    programs.push_back(program);
    return answer;
  }
};

}  // namespace ostrel::desktop
