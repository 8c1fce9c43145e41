// The audio job queue: every hardware call of the controller runs as a job on
// one serial queue with at most one job in flight, so a hung audio server
// stalls a caller only for its time-out and never piles calls up behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace ostrel::dispatch {
class Clock;
class Queue;
}

namespace ostrel::haljobs {

namespace testing {
struct QueueProbe;
}

// Outcome of one call.
enum class Outcome : std::uint8_t {
  completed = 0,  // the job ran to its end before the caller stopped waiting
  timedOut = 1,   // the caller stopped waiting; the job runs on, its effect is unknown
  busy = 2,       // refused at once: no queue, a call from a job, or a job in flight
  revoked = 3,    // runWrite only: the fence had moved on; the job was skipped
};

// The write fence. A write decided under one generation runs only if the fence
// still carries that generation and has not been revoked when the job starts.
// Its state is shared with queued jobs, so it may go before they start.
class WriteAuthority {
 public:
  WriteAuthority();  // generation 1, not revoked
  WriteAuthority(const WriteAuthority&) = delete;
  WriteAuthority& operator=(const WriteAuthority&) = delete;

  std::uint64_t generation() const noexcept;
  // Opens a new generation (one atomic increment) and returns it; every write
  // decided earlier and not yet started is skipped.
  std::uint64_t advanceGeneration() noexcept;
  bool revoked() const noexcept;
  void setRevoked(bool revoked) noexcept;

 private:
  friend class AudioJobQueue;
  struct Fence;
  std::shared_ptr<Fence> fence_;
};

class AudioJobQueue {
 public:
  // A queue that refuses every call when its serial queue cannot be created.
  // Every wait runs on `clock` (the system clock when null).
  explicit AudioJobQueue(const char* label, std::shared_ptr<dispatch::Clock> clock = nullptr);
  // Safe with a job still running: the job keeps what it touches.
  ~AudioJobQueue();
  AudioJobQueue(const AudioJobQueue&) = delete;
  AudioJobQueue& operator=(const AudioJobQueue&) = delete;

  // Runs `job` and waits for it at most `timeout`.
  Outcome run(std::function<void()> job, std::chrono::milliseconds timeout);
  // run, but skips `job` (revoked) unless `authority` still carries `generation`
  // and is not revoked when the job starts.
  Outcome runWrite(const WriteAuthority& authority, std::uint64_t generation,
                   std::function<void()> job, std::chrono::milliseconds timeout);

  // True from acceptance until the job returns, also after its caller gave up.
  bool inFlight() const noexcept;
  // Abandoned jobs that have since returned.
  std::uint64_t lateCompletions() const noexcept;
  // Waits at most `timeout` until no job is in flight; true when none is.
  bool waitIdle(std::chrono::milliseconds timeout);

 private:
  friend struct testing::QueueProbe;
  struct Shared;
  std::shared_ptr<dispatch::Queue> queue_;
  std::shared_ptr<dispatch::Clock> clock_;
  std::shared_ptr<Shared> shared_;
  std::function<void()> afterWaitExpired_;  // test seam
};

}  // namespace ostrel::haljobs
