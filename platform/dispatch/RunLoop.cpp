#include "platform/dispatch/RunLoop.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/dispatch/Internal.h"

namespace ostrel::dispatch {

namespace {

// While no work is due, a run with a done() condition looks at it this often,
// since what it waits for may change without any work being performed.
constexpr std::chrono::milliseconds kConditionPoll{5};
constexpr std::chrono::milliseconds kHostedIdleWait = std::chrono::hours(24);

bool runsIn(RunLoopMode itemMode, RunLoopMode loopMode) {
  return itemMode == RunLoopMode::Common || loopMode == RunLoopMode::Common || itemMode == loopMode;
}

}  // namespace

struct RunLoop::State {
  struct Item {
    Block block;
    RunLoopMode mode;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Item> items;
  bool stopRequested = false;
  std::atomic<RunLoopHost*> host{nullptr};
  std::vector<RunLoopMode> modes;  // main thread only

  bool takeStop() {
    std::lock_guard lock(mutex);
    return std::exchange(stopRequested, false);
  }

  // The host runs the work; this only waits in it for the end condition.
  bool hostedLoop(RunLoopHost& hosted, const std::function<bool()>* done,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
      if (done && (*done)()) return true;
      if (takeStop()) return done ? (*done)() : false;
      // Work and stop() wake the host, so a plain run waits until then.
      auto wait = kHostedIdleWait;
      if (done) wait = kConditionPoll;
      if (deadline) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= *deadline) return done ? (*done)() : false;
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
      }
      hosted.processEvents(wait);
    }
  }

  // Runs until stopped (false), done() (true) or the deadline (done()).
  bool loop(RunLoopMode mode, const std::function<bool()>* done,
            std::optional<std::chrono::steady_clock::time_point> deadline) {
    modes.push_back(mode);
    struct Pop {
      State& state;
      ~Pop() {
        state.modes.pop_back();
        // The run this one was nested in may take work this one left.
        if (auto* hosted = state.host.load()) {
          bool left;
          {
            std::lock_guard lock(state.mutex);
            left = !state.items.empty();
          }
          if (left) hosted->wake();
        }
      }
    } pop{*this};
    if (auto* hosted = host.load()) return hostedLoop(*hosted, done, deadline);
    for (;;) {
      if (done && (*done)()) return true;
      Block block;
      {
        std::unique_lock lock(mutex);
        for (;;) {
          if (stopRequested) {
            stopRequested = false;
            return done ? (*done)() : false;
          }
          auto it = items.begin();
          while (it != items.end() && !runsIn(it->mode, mode)) ++it;
          if (it != items.end()) {
            block = std::move(it->block);
            items.erase(it);
            break;
          }
          if (!deadline) {
            cv.wait(lock);
            continue;
          }
          const auto now = std::chrono::steady_clock::now();
          if (now >= *deadline) {
            lock.unlock();
            return done ? (*done)() : false;
          }
          if (done) {
            cv.wait_until(lock, std::min(*deadline, now + kConditionPoll));
            break;
          }
          cv.wait_until(lock, *deadline);
        }
      }
      if (block) detail::runGuarded(block);
    }
  }
};

RunLoop::RunLoop() : state_(new State) {}

// The main loop lives for the whole process; nothing destroys it.
RunLoop::~RunLoop() {
  delete state_;
}

RunLoop& RunLoop::main() {
  static auto* loop = new RunLoop();
  return *loop;
}

bool RunLoop::perform(Block block, RunLoopMode mode) {
  if (!block) return false;
  try {
    std::lock_guard lock(state_->mutex);
    state_->items.push_back(State::Item{std::move(block), mode});
  } catch (const std::bad_alloc&) {
    return false;
  }
  state_->cv.notify_all();
  if (auto* hosted = state_->host.load()) hosted->wake();
  return true;
}

bool RunLoop::run(RunLoopMode mode) {
  if (!isCurrent()) return false;
  state_->loop(mode, nullptr, std::nullopt);
  return true;
}

bool RunLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                       RunLoopMode mode) {
  if (!isCurrent() || !done) return false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  return state_->loop(mode, &done, deadline);
}

void RunLoop::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopRequested = true;
  }
  state_->cv.notify_all();
  if (auto* hosted = state_->host.load()) hosted->wake();
}

bool RunLoop::isCurrent() const {
  return detail::isMainThread();
}

void RunLoop::setHost(RunLoopHost* host) {
  if (!isCurrent()) return;
  state_->host.store(host);
  if (host) host->wake();
}

bool RunLoop::drain(RunLoopMode mode) {
  if (!isCurrent()) return false;
  // Only what is queued now: work performed by a block waits for the next
  // drain, so a block that re-posts itself cannot starve the host's events.
  std::size_t budget;
  {
    std::lock_guard lock(state_->mutex);
    budget = state_->items.size();
  }
  for (; budget > 0; --budget) {
    Block block;
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->items.begin();
      while (it != state_->items.end() && !runsIn(it->mode, mode)) ++it;
      if (it == state_->items.end()) break;
      block = std::move(it->block);
      state_->items.erase(it);
    }
    detail::runGuarded(block);
  }
  std::lock_guard lock(state_->mutex);
  for (const auto& item : state_->items) {
    if (!runsIn(item.mode, mode)) return true;
  }
  return false;
}

RunLoopMode RunLoop::runMode() const {
  if (!isCurrent() || state_->modes.empty()) return RunLoopMode::Default;
  return state_->modes.back();
}

}  // namespace ostrel::dispatch
