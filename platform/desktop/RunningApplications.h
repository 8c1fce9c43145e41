// The user's running applications: a /proc scan for processes whose executable
// lies at <X>.app/Contents/MacOS/<exe> with a given identifier in
// <X>.app/Contents/Info.plist, and activation of a running instance over its
// activation socket (<per-user temporary folder>/activation/<pid>.sock).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/Result.h"

namespace ostrel::dispatch {
class Queue;
}

namespace ostrel::desktop {

struct RunningApplication {
  int pid = 0;
  std::string bundlePath;   // the <X>.app folder
  bool terminated = false;  // a zombie
};

class RunningApplications {
 public:
  virtual ~RunningApplications() = default;
  // This user's processes of bundles with the identifier, in /proc order.
  // Vanishing processes and unreadable executables or Info.plists are skipped.
  virtual std::vector<RunningApplication> list(const std::string& bundleId) = 0;
  // Asks the instance to come forward; true when it answered.
  virtual bool activate(int pid) = 0;
};

// <per-user temporary folder>/activation; empty when there is none.
std::string defaultActivationFolder();

// The production scan. procRoot and activationFolder are for tests.
std::shared_ptr<RunningApplications> makeRunningApplications(std::string procRoot = "/proc",
                                                             std::string activationFolder = {});

// Listens on <folder>/<pid>.sock (folder 0700, socket 0600) for one
// "activate" line per connection from a peer of our uid; answers "ok" and
// posts the handler to its queue. Stops and removes the socket when destroyed.
class ActivationListener {
 public:
  // The reason when the socket cannot be set up. Empty folder: the default
  // one; null queue: the main queue.
  static foundation::Result<std::unique_ptr<ActivationListener>> start(
      std::function<void()> handler, std::shared_ptr<dispatch::Queue> queue = nullptr,
      std::string folder = {});
  ~ActivationListener();
  ActivationListener(const ActivationListener&) = delete;
  ActivationListener& operator=(const ActivationListener&) = delete;

  const std::string& socketPath() const;

 private:
  struct Impl;
  explicit ActivationListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Running applications set by tests.
class FakeRunningApplications final : public RunningApplications {
 public:
  std::map<std::string, std::vector<RunningApplication>> byIdentifier;
  std::function<bool(int)> onActivate;  // unset: activation fails
  std::vector<int> activated;

  std::vector<RunningApplication> list(const std::string& bundleId) override {
    auto it = byIdentifier.find(bundleId);
    return it == byIdentifier.end() ? std::vector<RunningApplication>{} : it->second;
  }
  bool activate(int pid) override {
    activated.push_back(pid);
    return onActivate && onActivate(pid);
  }
};

}  // namespace ostrel::desktop
