// Another process's end, as an event: for a helper that must not outlive the
// program it serves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/dispatch/Queue.h"

namespace ostrel::system {

// Posts `handler` once to its queue when process `pid` has ended (exited or
// killed, reaped or not); at once when no such process runs.
class ProcessExitWatch {
 public:
  // Null when the system cannot watch a process (no process handles).
  static std::unique_ptr<ProcessExitWatch> create(std::int32_t pid, std::shared_ptr<dispatch::Queue> queue,
                                                  std::function<void()> handler);
  // Stops watching: after it the handler is not posted any more.
  ~ProcessExitWatch();
  ProcessExitWatch(const ProcessExitWatch&) = delete;
  ProcessExitWatch& operator=(const ProcessExitWatch&) = delete;

 private:
  ProcessExitWatch(int process, int wake);
  int process_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace ostrel::system
