/*
 * Queues a handler at most once when a process exits, using a pidfd and a thread that blocks in
 * poll. An eventfd polled beside it lets the destructor end that thread early. The destructor
 * signals, joins and only then closes, so the thread never polls a closed descriptor.
 */
#include "platform/system/ProcessWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::system {

ProcessExitWatch::ProcessExitWatch(int process, int wake) : process_(process), wake_(wake) {}

std::unique_ptr<ProcessExitWatch> ProcessExitWatch::create(std::int32_t pid,
                                                           std::shared_ptr<dispatch::Queue> queue,
                                                           std::function<void()> handler) {
  if (!queue || !handler || pid <= 0) return nullptr;
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
  if (process < 0) {
    if (errno != ESRCH) return nullptr;
    // Gone already.
    queue->async(std::move(handler));
    // With no thread and both descriptors at -1, the destructor has nothing to stop or close.
    return std::unique_ptr<ProcessExitWatch>(new ProcessExitWatch(-1, -1));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(process);
    return nullptr;
  }
  std::unique_ptr<ProcessExitWatch> watch(new ProcessExitWatch(process, wake));
  try {
    watch->thread_ = std::thread([process, wake, queue = std::move(queue), handler = std::move(handler)]() mutable {
      pollfd fds[2] = {{process, POLLIN, 0}, {wake, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Checked before the exit: when both are ready in one poll, the handler is dropped.
        if (fds[1].revents) return;
        if (fds[0].revents) break;
      }
      queue->async(std::move(handler));
    });
  } catch (const std::exception&) {
    // The watch already owns both descriptors, so its destructor closes them here.
    return nullptr;
  }
  return watch;
}

ProcessExitWatch::~ProcessExitWatch() {
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) ::close(wake_);
  if (process_ >= 0) ::close(process_);
}

}  // namespace ostrel::system
