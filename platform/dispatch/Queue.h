// Dispatch queues: serial queues with a label, the main queue, and the global
// concurrent queues. Every object in the system has one owning queue and is
// reached only by work posted to it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ostrel::dispatch {

class Clock;

namespace detail {
class QueueCore;
struct QueueAccess;
}

// One unit of posted work.
using Block = std::function<void()>;

// Scheduling class of a queue. Nominal on Linux: it states intent and does not
// change thread priority.
enum class Priority { UserInitiated, Default, Utility };

// A queue of blocks. A serial queue runs its blocks one at a time, in posting
// order, on its own thread (a timer's fire may ride on another serial queue's
// thread, still one at a time with the queue's own blocks). The main queue's
// blocks run on the main thread inside RunLoop::main() in the common modes. A
// global queue runs blocks concurrently on a small pool. An exception thrown
// by a block ends that block only; it is dropped.
//
// Lifetime: queues are owned through std::shared_ptr. Dropping the last
// reference never waits: blocks already posted still run (the worker owns the
// queue's state, never the Queue object), then the worker thread ends. Timers,
// delayed posts and signal sources keep their queue alive until they are
// cancelled or delivered, so nothing ever runs against a freed queue.
class Queue : public std::enable_shared_from_this<Queue> {
 public:
  // A new serial queue; empty when it cannot be created (no thread or memory,
  // or the creation-failure test seam is active).
  static std::shared_ptr<Queue> create(std::string label, Priority priority = Priority::Default);
  // The main queue. Its blocks run only while the main thread runs RunLoop::main().
  static std::shared_ptr<Queue> main();
  // The process-wide concurrent queue of a priority class.
  static std::shared_ptr<Queue> global(Priority priority);

  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const { return label_; }
  Priority priority() const { return priority_; }

  // Posts `block` to run later; callable from any thread. False (and the block
  // dropped) only when memory ran out.
  bool async(Block block);

  // Posts `block` once `delay` has passed on `clock` (the default clock when
  // null). The queue is kept alive until then. False when it could not be set.
  bool asyncAfter(std::chrono::milliseconds delay, Block block,
                  std::shared_ptr<Clock> clock = nullptr);

  // Runs `block` on this queue and waits until it has run. Refused when the
  // caller is already running on this serial queue (or is the main thread, for
  // the main queue): returns false at once and never runs `block`, since the
  // queue would wait for itself. On a global queue such a call runs `block`
  // inline. True when `block` ran. Waiting on the main queue needs the main
  // run loop to be running; waiting in a cycle of queues deadlocks.
  [[nodiscard]] bool sync(Block block);

  // True when the calling thread is running this queue's work: the serial
  // queue's worker, a pool thread of this global queue, or the main thread for
  // the main queue.
  bool isCurrent() const;

  // True while the calling block is a timer's fire carried on another serial
  // queue's thread (see Timer); work that may block belongs in a block posted
  // to its own queue then.
  static bool carried();

 private:
  friend struct detail::QueueAccess;
  Queue(std::shared_ptr<detail::QueueCore> core, std::string label, Priority priority);

  std::shared_ptr<detail::QueueCore> core_;
  std::string label_;
  Priority priority_;
};

}  // namespace ostrel::dispatch
