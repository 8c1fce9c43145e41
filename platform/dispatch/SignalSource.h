// Signal sources: a POSIX signal turned into a block on a queue, with the
// signal's default action suppressed.
#pragma once

#include <memory>

#include "platform/dispatch/Queue.h"

namespace ostrel::dispatch {

namespace detail {
struct SignalCore;
}

// Catches one signal for as long as the process lives and posts `handler` to a
// queue when it arrives. Arrivals close together may be merged into one call.
class SignalSource {
 public:
  // Starts catching `signo` at once: from here on its default action no longer
  // happens, and arrivals are kept until resume() delivers them (an early
  // signal is never lost). Empty when `signo` cannot be caught (SIGKILL,
  // SIGSTOP, out of range), `queue` or `handler` is empty, or creation fails
  // (including the creation-failure test seam); the signal's disposition is
  // then untouched.
  static std::unique_ptr<SignalSource> create(int signo, std::shared_ptr<Queue> queue,
                                              Block handler);
  ~SignalSource();
  SignalSource(const SignalSource&) = delete;
  SignalSource& operator=(const SignalSource&) = delete;

  // Starts delivering, first any arrival kept since create(). Second call: nothing.
  void resume();

  // Stops delivering and releases the handler; the signal stays ignored.
  // Idempotent, any thread; the same guarantee as Timer::cancel().
  void cancel();

 private:
  explicit SignalSource(std::shared_ptr<detail::SignalCore> core);
  std::shared_ptr<detail::SignalCore> core_;
};

// Makes `signo` ignored. When a source catches it already, its default action
// is suppressed and this leaves the catching in place (setting the plain
// ignore disposition would cut the source off). False when it cannot be set.
bool ignoreSignal(int signo);

}  // namespace ostrel::dispatch
