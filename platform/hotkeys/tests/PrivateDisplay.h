// A private Xvfb for one test or benchmark program, so that its key grabs and
// key presses meet no other program's. Test support only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace ostrel::hotkeys::testing {

class PrivateDisplay {
 public:
  // Starts Xvfb and points DISPLAY at it; with `onlyWithoutDisplay`, keeps a
  // display that is already set.
  explicit PrivateDisplay(bool onlyWithoutDisplay = false) {
    if (const char* d = std::getenv("DISPLAY"); onlyWithoutDisplay && d && *d) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    while (rc == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (rc != 0) pid_ = -1;
    if (!number.empty()) {
      if (const char* d = std::getenv("DISPLAY")) previous_ = d;
      ::setenv("DISPLAY", (":" + number).c_str(), 1);
      started_ = true;
    }
  }
  ~PrivateDisplay() {
    if (started_) {
      if (previous_.empty()) ::unsetenv("DISPLAY");
      else ::setenv("DISPLAY", previous_.c_str(), 1);
    }
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // True when a private server answers on DISPLAY.
  bool started() const { return started_; }
  // The display server's process id; -1 when none was started.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  std::string previous_;
};

}  // namespace ostrel::hotkeys::testing
