// Helpers for tests that run the audio server and its clients as processes: a
// temporary system root, programs run to completion with their output, child
// processes read line by line, and simaudiod started on a temporary root.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/simaudio/Client.h"

extern char** environ;

namespace ostrel::simaudio::testing {

// A fresh folder under the temporary folder, removed with everything in it.
class TempRoot {
 public:
  TempRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvale-simaudio-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempRoot() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }
  std::string socket() const { return path_ + kServerSocket; }

 private:
  std::string path_;
};

// A child process with its standard output and error on pipes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    closePipes();
  }

  // `env` entries ("NAME=value") are added to this process's environment.
  bool start(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    if (::pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const std::string& extra : env) replaced |= extra.substr(0, extra.find('=')) == name;
      if (!replaced) envStore.push_back(entry);
    }
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  pid_t pid() const { return pid_; }

  // The next line of standard output; nothing at the end or after the timeout.
  std::optional<std::string> readLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const std::size_t nl = outText_.find('\n');
      if (nl != std::string::npos) {
        std::string line = outText_.substr(0, nl);
        outText_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(out_, outText_, int(left.count()))) return std::nullopt;
    }
  }

  // Waits for the exit; the exit status, or -signal.
  int wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return status_;
  }

  // True while the process has not ended.
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return true;
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return false;
  }

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Stops the process and returns once it no longer runs (SIGCONT resumes it).
  bool suspend() {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
    int st = 0;
    while (true) {
      const pid_t r = ::waitpid(pid_, &st, WUNTRACED);
      if (r < 0 && errno == EINTR) continue;
      return r == pid_ && WIFSTOPPED(st);
    }
  }

  // Everything left on both streams (after the process ended).
  std::string restOfOutput() {
    while (readSome(out_, outText_, 0)) {
    }
    return std::exchange(outText_, {});
  }
  std::string errorOutput() {
    while (readSome(err_, errText_, 0)) {
    }
    return errText_;
  }

 private:
  static bool readSome(int fd, std::string& into, int timeoutMs) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, std::size_t(n));
    return true;
  }
  void closePipes() {
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    out_ = err_ = -1;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int out_ = -1, err_ = -1;
  std::string outText_, errText_;
};

struct Result {
  int status = -1;
  std::string out, err;
};

// Runs a program to its end (killed after the time limit).
inline Result run(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {},
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
  Child child;
  Result r;
  if (!child.start(program, args, env)) return r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  while (child.running() && std::chrono::steady_clock::now() < deadline) {
    if (auto line = child.readLine(std::chrono::milliseconds(20))) out += *line + "\n";
  }
  if (child.running()) child.signal(SIGKILL);
  r.status = child.wait();
  r.out = out + child.restOfOutput();
  r.err = child.errorOutput();
  return r;
}

// simaudiod serving a temporary system root.
class Daemon {
 public:
  ~Daemon() { stop(); }

  // Starts it and waits until its socket answers.
  bool start(const std::string& program, const TempRoot& root,
             const std::vector<std::string>& extra = {}) {
    socket_ = root.socket();
    std::vector<std::string> args{"--root", root.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!child_.start(program, args)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!child_.running()) return false;
      if (sendControl(socket_, R"({"op":"state"})", std::chrono::milliseconds(500)).reached)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Ends it with SIGTERM; its exit status.
  int stop() {
    if (!child_.running()) return child_.wait();
    child_.signal(SIGCONT);
    child_.signal(SIGTERM);
    return child_.wait();
  }

  bool running() { return child_.running(); }
  pid_t pid() const { return child_.pid(); }
  void signal(int sig) { child_.signal(sig); }
  bool suspend() { return child_.suspend(); }
  const std::string& socket() const { return socket_; }
  std::string errorOutput() { return child_.errorOutput(); }

 private:
  Child child_;
  std::string socket_;
};

}  // namespace ostrel::simaudio::testing
