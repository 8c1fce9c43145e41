/*
 * Turns POSIX signals into handler calls on queues in three stages. The catcher, running in signal
 * context, only counts an arrival and writes a byte to a pipe. The collector thread wakes on that
 * pipe, swaps the counts out and hands them to the cores registered for the signal. A core adds
 * them to its pending count and keeps at most one delivery posted to its queue. A core's mutex and
 * the collector's are never held together, and handlers run with neither.
 */
#include "platform/dispatch/SignalSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/Internal.h"
#include "platform/dispatch/Testing.h"

namespace ostrel::dispatch {

namespace detail {

// One source's state, shared by its handle and its pending delivery.
struct SignalCore : std::enable_shared_from_this<SignalCore> {
  SignalCore(int s, std::shared_ptr<Queue> q, Block h)
      : signo(s), queue(std::move(q)), handler(std::make_shared<const Block>(std::move(h))) {}

  // From the collector thread: `count` arrivals of the signal.
  void arrived(std::uint64_t count) {
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      pending += count;
      // Before resume() the count is only kept, and a delivery already posted will take it along:
      // three arrivals before resume() leave pending at 3 and lead to one handler call.
      if (!resumed || deliveryPosted) return;
      deliveryPosted = true;
    }
    postDelivery();
  }

  // Call without the mutex, which the failure path locks. The posted block holds a weak pointer,
  // since a strong one would keep this core, and through it the queue, alive until the block ran.
  void postDelivery() {
    std::weak_ptr<SignalCore> weak = weak_from_this();
    if (!queue->async([weak] {
          if (auto self = weak.lock()) self->deliver();
        })) {
      std::lock_guard lock(mutex);
      // Left set, the flag would stop arrived() and resume() from ever posting again. The pending
      // count stays for the next attempt.
      deliveryPosted = false;
    }
  }

  // On the queue: one handler call for every arrival since the last one.
  void deliver() {
    std::shared_ptr<const Block> run;
    {
      std::lock_guard lock(mutex);
      // Cleared before the handler runs, so an arrival during the call posts a new delivery.
      deliveryPosted = false;
      if (cancelled || pending == 0) return;
      pending = 0;
      // A reference of its own keeps the block alive if cancel() drops the core's while it runs.
      run = handler;
    }
    if (run) runGuarded(*run);
  }

  const int signo;
  const std::shared_ptr<Queue> queue;
  std::mutex mutex;
  std::shared_ptr<const Block> handler;
  std::uint64_t pending = 0;
  bool resumed = false;
  bool cancelled = false;
  bool deliveryPosted = false;
};

}  // namespace detail

namespace {

using detail::SignalCore;

// What the catcher may touch: lock-free atomics and a non-blocking pipe.
std::array<std::atomic<std::uint32_t>, NSIG> gArrivals{};
std::atomic<int> gWakeFd{-1};

// Which signals the catcher is installed for; guards every disposition change.
std::mutex gDispositionMutex;
// Entries are never reset: a signal stays caught after its last source is removed.
std::array<bool, NSIG> gCatching{};

// An atomic built on a lock could deadlock when the signal interrupts the thread holding that
// lock.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void catchSignal(int signo) {
  // write() may change errno, which the interrupted code may be about to read.
  const int savedErrno = errno;
  if (signo > 0 && signo < NSIG) gArrivals[signo].fetch_add(1, std::memory_order_relaxed);
  const int fd = gWakeFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    // A full pipe already holds a wake-up; the count above is what matters.
    [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
  }
  errno = savedErrno;
}

// The process-wide collector: a self-pipe written by the catcher and a thread
// that turns arrival counts into deliveries. Made once, never destroyed.
class Collector {
 public:
  static Collector* instance() {
    // A failed make() is remembered too: the null stays, and every later create() returns empty.
    static Collector* collector = make();
    return collector;
  }

  // Registers `core` and makes sure its signal is caught. False (nothing
  // changed) when the catcher cannot be installed.
  bool add(const std::shared_ptr<SignalCore>& core) {
    std::lock_guard disposition(gDispositionMutex);
    {
      std::lock_guard lock(mutex_);
      // Registered before the catcher is installed, so the collector finds the core for the very
      // first arrival.
      sources_[core->signo].push_back(core);
    }
    if (gCatching[core->signo]) return true;
    struct sigaction action {};
    action.sa_handler = catchSignal;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    if (::sigaction(core->signo, &action, nullptr) == 0) {
      gCatching[core->signo] = true;
      return true;
    }
    std::lock_guard lock(mutex_);
    // The disposition lock has kept other add() calls out, so the last entry is still this core.
    sources_[core->signo].pop_back();
    return false;
  }

  void remove(const SignalCore* core) {
    std::shared_ptr<SignalCore> last;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto& list = sources_[core->signo];
    auto it = std::find_if(list.begin(), list.end(), [&](auto& s) { return s.get() == core; });
    // Reached when add() failed and create() destroys its handle, whose core is not listed.
    if (it == list.end()) return;
    last = std::move(*it);
    list.erase(it);
  }

 private:
  static Collector* make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    auto* collector = new (std::nothrow) Collector(fds[0]);
    if (collector) {
      try {
        std::thread([collector] { collector->serve(); }).detach();
      } catch (const std::exception&) {
        delete collector;
        collector = nullptr;
      }
    }
    if (!collector) {
      ::close(fds[0]);
      ::close(fds[1]);
      return nullptr;
    }
    // Set before instance() returns, hence before add() can install the catcher.
    gWakeFd.store(fds[1]);
    return collector;
  }

  explicit Collector(int readFd) : readFd_(readFd) {}

  void serve() {
    unsigned char buffer[64];
    for (;;) {
      const ssize_t got = ::read(readFd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      for (int signo = 1; signo < NSIG; ++signo) {
        // Reads and clears in one step, so an arrival in between is not lost. The bytes read are
        // ignored; every signal's count is looked at.
        const std::uint32_t count = gArrivals[signo].exchange(0, std::memory_order_relaxed);
        if (count == 0) continue;
        std::vector<std::shared_ptr<SignalCore>> targets;
        {
          std::lock_guard lock(mutex_);
          // Copied so that arrived() runs without mutex_ and the cores outlive a concurrent
          // remove().
          targets = sources_[signo];
        }
        for (auto& core : targets) core->arrived(count);
      }
    }
  }

  const int readFd_;
  std::mutex mutex_;
  std::array<std::vector<std::shared_ptr<SignalCore>>, NSIG> sources_;
};

// Also the bounds check for the arrays indexed by signal number.
bool catchable(int signo) {
  return signo > 0 && signo < NSIG && signo != SIGKILL && signo != SIGSTOP;
}

}  // namespace

SignalSource::SignalSource(std::shared_ptr<detail::SignalCore> core) : core_(std::move(core)) {}

SignalSource::~SignalSource() {
  cancel();
}

std::unique_ptr<SignalSource> SignalSource::create(int signo, std::shared_ptr<Queue> queue,
                                                   Block handler) {
  if (!catchable(signo) || !queue || !handler ||
      testing::creationFails(testing::Creation::SignalSource)) {
    return nullptr;
  }
  try {
    Collector* collector = Collector::instance();
    if (!collector) return nullptr;
    auto core = std::make_shared<SignalCore>(signo, std::move(queue), std::move(handler));
    // The handle is made before add(), so no allocation can fail once the core is registered.
    auto source = std::unique_ptr<SignalSource>(new SignalSource(core));
    if (!collector->add(core)) return nullptr;
    return source;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void SignalSource::resume() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->resumed || core_->cancelled) return;
    core_->resumed = true;
    if (core_->pending == 0 || core_->deliveryPosted) return;
    core_->deliveryPosted = true;
  }
  core_->postDelivery();
}

void SignalSource::cancel() {
  std::shared_ptr<const Block> released;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->cancelled) return;
    core_->cancelled = true;
    released = std::move(core_->handler);
  }
  // A collector pass that copied its targets earlier may still call arrived(), which then sees
  // cancelled and returns.
  if (Collector* collector = Collector::instance()) collector->remove(core_.get());
}

bool ignoreSignal(int signo) {
  if (!catchable(signo)) return false;
  std::lock_guard lock(gDispositionMutex);
  if (gCatching[signo]) return true;
  return ::signal(signo, SIG_IGN) != SIG_ERR;
}

}  // namespace ostrel::dispatch
