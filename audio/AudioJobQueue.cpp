#include "audio/AudioJobQueue.h"

#include <atomic>
#include <cstdio>
#include <exception>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/SequenceChecker.h"
#include "platform/foundation/Result.h"

namespace ostrel::haljobs {

// Shared with every job so that a job outliving its AudioJobQueue still has them.
struct AudioJobQueue::Shared {
  std::atomic<std::uint32_t> inFlight{0};
  std::atomic<std::uint64_t> lateCompletions{0};
  dispatch::Semaphore finished{0};  // one count per job that returned
  dispatch::SequenceChecker jobs;   // every job runs on the one serial queue
};

struct WriteAuthority::Fence {
  std::atomic<std::uint64_t> generation{1};
  std::atomic<bool> revoked{false};
};

namespace {

constexpr std::uint32_t kPending = 0;
constexpr std::uint32_t kFinished = 1;
constexpr std::uint32_t kAbandoned = 2;

// One accepted call, shared by the waiting caller and the job.
struct JobState {
  std::atomic<std::uint32_t> state{kPending};
  dispatch::Semaphore returned{0};
};

}  // namespace

WriteAuthority::WriteAuthority() : fence_(std::make_shared<Fence>()) {}

std::uint64_t WriteAuthority::generation() const noexcept {
  return fence_->generation.load();
}

std::uint64_t WriteAuthority::advanceGeneration() noexcept {
  return fence_->generation.fetch_add(1) + 1;
}

bool WriteAuthority::revoked() const noexcept {
  return fence_->revoked.load();
}

void WriteAuthority::setRevoked(bool revoked) noexcept {
  fence_->revoked.store(revoked);
}

AudioJobQueue::AudioJobQueue(const char* label, std::shared_ptr<dispatch::Clock> clock)
    : clock_(clock ? std::move(clock) : dispatch::systemClock()) {
  try {
    shared_ = std::make_shared<Shared>();
    queue_ = dispatch::Queue::create(label ? label : "");
  } catch (const std::exception&) {
    queue_.reset();
  }
}

// Dropping our handle never waits; a job still running keeps the serial queue
// and the shared counters alive until it returns.
AudioJobQueue::~AudioJobQueue() = default;

Outcome AudioJobQueue::run(std::function<void()> job, std::chrono::milliseconds timeout) {
  if (!queue_ || !shared_ || queue_->isCurrent()) return Outcome::busy;
  std::uint32_t idle = 0;
  if (!shared_->inFlight.compare_exchange_strong(idle, 1)) return Outcome::busy;

  std::shared_ptr<JobState> call;
  bool posted = false;
  try {
    call = std::make_shared<JobState>();
    posted = queue_->async([shared = shared_, call, job = std::move(job)] {
      shared->jobs.check("audio job");
      try {
        if (job) job();
      } catch (...) {
        // A throwing job has still returned; the queue must not stay busy.
        std::fprintf(stderr, "audio job threw: %s\n", foundation::describeCurrentException());
      }
      std::uint32_t pending = kPending;
      if (!call->state.compare_exchange_strong(pending, kFinished)) {
        shared->lateCompletions.fetch_add(1);
      }
      shared->inFlight.store(0);
      shared->finished.signal();
      call->returned.signal();
    });
  } catch (const std::exception&) {
    posted = false;
  }
  if (!posted) {
    shared_->inFlight.store(0);
    return Outcome::busy;
  }

  if (call->returned.waitFor(timeout, *clock_)) return Outcome::completed;
  if (afterWaitExpired_) afterWaitExpired_();
  std::uint32_t pending = kPending;
  if (call->state.compare_exchange_strong(pending, kAbandoned)) return Outcome::timedOut;
  // The job finished as the wait expired; its signal is at hand.
  call->returned.wait();
  return Outcome::completed;
}

Outcome AudioJobQueue::runWrite(const WriteAuthority& authority, std::uint64_t generation,
                        std::function<void()> job, std::chrono::milliseconds timeout) {
  std::shared_ptr<std::atomic<bool>> skipped;
  try {
    skipped = std::make_shared<std::atomic<bool>>(false);
  } catch (const std::exception&) {
    return Outcome::busy;
  }
  const Outcome outcome = run(
      [fence = authority.fence_, generation, skipped, job = std::move(job)] {
        if (!fence->revoked.load() && fence->generation.load() == generation) {
          if (job) job();
        } else {
          skipped->store(true);
        }
      },
      timeout);
  if (outcome != Outcome::completed) return outcome;
  return skipped->load() ? Outcome::revoked : Outcome::completed;
}

bool AudioJobQueue::inFlight() const noexcept {
  return shared_ && shared_->inFlight.load() != 0;
}

std::uint64_t AudioJobQueue::lateCompletions() const noexcept {
  return shared_ ? shared_->lateCompletions.load() : 0;
}

bool AudioJobQueue::waitIdle(std::chrono::milliseconds timeout) {
  if (!shared_) return true;
  const std::uint64_t add = timeout.count() > 0 ? static_cast<std::uint64_t>(timeout.count()) : 0;
  const std::uint64_t now = clock_->nowMs();
  const std::uint64_t deadline = now + add < now ? UINT64_MAX : now + add;
  // Counts left by earlier jobs only make the loop look again.
  while (inFlight()) {
    if (!shared_->finished.waitUntil(deadline, *clock_)) return !inFlight();
  }
  return true;
}

}  // namespace ostrel::haljobs
