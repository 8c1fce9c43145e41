// The audio job queue: every hardware call of the controller runs as a job
// with at most one job in flight, so a hung audio server stalls a caller only
// for its time-out and never piles calls up behind it. A job runs on the
// queue's own thread, or, when it only reads and the port bounds each call by
// the budget (see CoreAudioPort::boundsCalls), on its caller's thread: that
// saves two thread hand-offs per visit, and a read still unanswered at the
// budget is left behind with the port and keeps the queue busy until it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace ostrel::dispatch {
class Clock;
class Queue;
}

namespace ostrel::audio {

class CoreAudioPort;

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
  // Every wait runs on `clock` (the system clock when null). Reads run on their
  // caller's thread while `port` bounds its calls and the clock is the system's.
  explicit AudioJobQueue(const char* label, std::shared_ptr<dispatch::Clock> clock = nullptr,
                         std::shared_ptr<CoreAudioPort> port = nullptr);
  // Safe with a job still running: the job keeps what it touches.
  ~AudioJobQueue();
  AudioJobQueue(const AudioJobQueue&) = delete;
  AudioJobQueue& operator=(const AudioJobQueue&) = delete;

  // What a job does through the port: only reads may run on the caller's thread.
  enum class Calls : std::uint8_t { any, readsOnly };
  // Runs `job` and waits for it at most `timeout`.
  Outcome run(std::function<void()> job, std::chrono::milliseconds timeout,
              Calls calls = Calls::any);
  // run, but skips `job` (revoked) unless `authority` still carries `generation`
  // and is not revoked when the job starts.
  Outcome runWrite(const WriteAuthority& authority, std::uint64_t generation,
                   std::function<void()> job, std::chrono::milliseconds timeout);

  // One job of a visit, with the budget a run of its own would have had. With
  // `authority` set it is a write, skipped (revoked) as runWrite skips it.
  struct Step {
    std::function<void()> job;
    std::chrono::milliseconds timeout{0};
    const WriteAuthority* authority = nullptr;
    std::uint64_t generation = 0;
    Calls calls = Calls::any;
    // What the job reaches through a plain pointer, kept alive while the job
    // runs on the queue's thread (it may outlive its caller there).
    std::shared_ptr<const void> keep = nullptr;
  };
  // Runs `steps` in order in one visit, with one outcome each, as the same
  // runs one after another would have had them: each step's budget counts from
  // its start, a step that overruns it is timedOut (and runs on, or leaves its
  // unanswered read with the port), and the steps after it are busy and never
  // run. On the queue's thread the caller wakes once, when the last step
  // returns, unless a step overruns.
  std::vector<Outcome> runAll(std::vector<Step> steps);
  // The same over the caller's steps (their jobs may be moved from), one
  // outcome each written to `outcomes`, as long as `steps`: a caller that
  // keeps both from visit to visit allocates nothing for a visit on its own thread.
  void runAll(std::span<Step> steps, std::span<Outcome> outcomes);

  // True from acceptance until the job returns, also after its caller gave up.
  bool inFlight() const noexcept;
  // Abandoned jobs that have since returned.
  std::uint64_t lateCompletions() const noexcept;
  // Visits so far, on the queue's thread or a caller's: one per run and one
  // per runAll. A caller that finds it unchanged knows that no job ran since
  // it last looked.
  std::uint64_t visits() const noexcept;
  // Waits at most `timeout` until no job is in flight; true when none is.
  bool waitIdle(std::chrono::milliseconds timeout);

 private:
  friend struct testing::QueueProbe;
  struct Shared;
  struct JobState;
  struct Planned;
  static void runVisit(Shared& shared, JobState& visit, dispatch::Clock& clock,
                       const std::vector<Planned>& planned);
  static Outcome finishedOutcome(const JobState& visit, std::size_t step);
  bool runsHere(std::span<const Step> steps) const;
  void runHere(std::span<Step> steps, std::span<Outcome> outcomes);
  std::shared_ptr<dispatch::Queue> queue_;
  std::shared_ptr<dispatch::Clock> clock_;
  std::shared_ptr<CoreAudioPort> port_;
  std::shared_ptr<Shared> shared_;
  // Ends the job in flight late, once a read it left with the port has ended.
  std::shared_ptr<const std::function<void()>> settleLate_;
  std::function<void()> afterWaitExpired_;  // test seam
};

}  // namespace ostrel::audio
