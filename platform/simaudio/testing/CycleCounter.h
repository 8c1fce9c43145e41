// An I/O procedure that only counts its cycles, for tests that assert that
// something did not happen on an I/O thread: once the counter has seen a few
// more cycles, any cycle that was due meanwhile has run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/simaudio/Hal.h"

namespace ostrel::simaudio::testing {

// Started on `device` over `port` (the model, a session, a client or the
// audio layer's port) when made, destroyed with it. It leaves silence, so a
// driver device hears no signal from it.
template <class Port>
class CycleCounter {
 public:
  CycleCounter(Port& port, ObjectID device) : port_(port), device_(device) {
    started_ = port_.createIOProc(device_, &CycleCounter::proc, this, id_) == status::kNoError &&
               port_.startDevice(device_, id_) == status::kNoError;
  }
  ~CycleCounter() {
    if (id_ != 0) (void)port_.destroyIOProc(device_, id_);
  }
  CycleCounter(const CycleCounter&) = delete;
  CycleCounter& operator=(const CycleCounter&) = delete;

  bool started() const { return started_; }

  std::uint64_t cycles() const {
    std::lock_guard lock(mutex_);
    return cycles_;
  }

  // Waits until `n` more cycles have run than when called; false after the
  // limit, which only a stalled I/O thread reaches.
  bool waitForMore(std::uint64_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    const std::uint64_t until = cycles_ + n;
    return ran_.wait_for(lock, limit, [&] { return cycles_ >= until; });
  }

 private:
  static OSStatus proc(ObjectID, const TimeStamp*, const BufferList*, const TimeStamp*,
                       BufferList* output, const TimeStamp*, void* client) {
    auto* self = static_cast<CycleCounter*>(client);
    for (std::uint32_t i = 0; i < output->count; ++i)
      if (output->buffers[i].data)
        std::memset(output->buffers[i].data, 0, output->buffers[i].byteSize);
    {
      std::lock_guard lock(self->mutex_);
      ++self->cycles_;
    }
    self->ran_.notify_all();
    return 0;
  }

  Port& port_;
  const ObjectID device_;
  IOProcID id_ = 0;
  bool started_ = false;
  mutable std::mutex mutex_;
  std::condition_variable ran_;
  std::uint64_t cycles_ = 0;
};

}  // namespace ostrel::simaudio::testing
