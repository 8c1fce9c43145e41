#include "audio/AudioJobQueue.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>

#include "audio/Port.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "audio/internal/AudioJobQueueTesting.h"
#include "platform/dispatch/SequenceChecker.h"
#include "platform/base/Result.h"
#include "platform/simaudio/CallLimit.h"

namespace ostrel::audio {

// Shared with every job so that a job outliving its AudioJobQueue still has them.
struct AudioJobQueue::Shared {
  std::atomic<std::uint32_t> inFlight{0};
  std::atomic<std::uint64_t> lateCompletions{0};
  dispatch::Semaphore finished{0};  // one count per job that returned
  std::atomic<std::uint64_t> visits{0};
  dispatch::SequenceChecker jobs;  // every job on the queue's thread runs on the one serial queue

  // The job in flight has returned (late: after its caller gave up).
  void finish(bool late) {
    if (late) lateCompletions.fetch_add(1);
    inFlight.store(0);
    finished.signal();
  }
};

struct WriteAuthority::Fence {
  std::atomic<std::uint64_t> generation{1};
  std::atomic<bool> revoked{false};
};

namespace {

constexpr std::uint32_t kPending = 0;
constexpr std::uint32_t kFinished = 1;
constexpr std::uint32_t kAbandoned = 2;

std::uint64_t deadlineAfter(std::uint64_t now, std::chrono::milliseconds timeout) {
  const std::uint64_t add = timeout.count() > 0 ? static_cast<std::uint64_t>(timeout.count()) : 0;
  return now + add < now ? UINT64_MAX : now + add;
}

}  // namespace

// One visit, shared by the waiting caller and the queue's thread.
struct AudioJobQueue::JobState {
  explicit JobState(std::size_t steps) : states(steps), deadlines(steps), skipped(steps) {}
  std::vector<std::atomic<std::uint32_t>> states;     // kPending, kFinished or kAbandoned
  std::vector<std::atomic<std::uint64_t>> deadlines;  // set before the step becomes current
  std::vector<std::atomic<bool>> skipped;             // a write the fence refused
  std::atomic<std::size_t> current{0};
  dispatch::Semaphore returned{0};  // the visit ended (also after its caller gave up)
};

// A step as the queue's thread holds it: the fence instead of the authority,
// which may be gone by then.
struct AudioJobQueue::Planned {
  std::function<void()> job;
  std::chrono::milliseconds timeout;
  std::shared_ptr<WriteAuthority::Fence> fence;
  std::uint64_t generation;
  std::shared_ptr<const void> keep;
};

void AudioJobQueue::runVisit(Shared& shared, JobState& visit, dispatch::Clock& clock,
                             const std::vector<Planned>& planned) {
  shared.jobs.check("audio job");
  bool abandoned = false;
  for (std::size_t step = 0; step < planned.size() && !abandoned; ++step) {
    if (step > 0) {
      // The next budget starts now; it is current before the last step counts
      // as finished, so a caller that finds that step finished waits on this one.
      visit.deadlines[step].store(deadlineAfter(clock.nowMs(), planned[step].timeout));
      visit.current.store(step);
      std::uint32_t pending = kPending;
      if (!visit.states[step - 1].compare_exchange_strong(pending, kFinished)) {
        abandoned = true;  // its caller gave up: the later steps were refused
        break;
      }
    }
    const Planned& job = planned[step];
    try {
      if (job.fence && (job.fence->revoked.load() || job.fence->generation.load() != job.generation)) {
        visit.skipped[step].store(true);
      } else if (job.job) {
        job.job();
      }
    } catch (...) {
      // A throwing job has still returned; the queue must not stay busy.
      std::fprintf(stderr, "audio job threw: %s\n", foundation::describeCurrentException());
    }
  }
  if (!abandoned) {
    std::uint32_t pending = kPending;
    abandoned = !visit.states[planned.size() - 1].compare_exchange_strong(pending, kFinished);
  }
  shared.finish(abandoned);
  visit.returned.signal();
}

Outcome AudioJobQueue::finishedOutcome(const JobState& visit, std::size_t step) {
  return visit.skipped[step].load() ? Outcome::revoked : Outcome::completed;
}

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

AudioJobQueue::AudioJobQueue(const char* label, std::shared_ptr<dispatch::Clock> clock,
                             std::shared_ptr<CoreAudioPort> port)
    : clock_(clock ? std::move(clock) : dispatch::systemClock()), port_(std::move(port)) {
  try {
    shared_ = std::make_shared<Shared>();
    settleLate_ = std::make_shared<const std::function<void()>>(
        [shared = shared_] { shared->finish(true); });
    queue_ = dispatch::Queue::create(label ? label : "");
  } catch (const std::exception&) {
    queue_.reset();
  }
}

// Dropping our handle never waits; a job still running keeps the serial queue
// and the shared counters alive until it returns.
AudioJobQueue::~AudioJobQueue() = default;

Outcome AudioJobQueue::run(std::function<void()> job, std::chrono::milliseconds timeout,
                           Calls calls) {
  try {
    std::vector<Step> steps;
    steps.push_back(Step{std::move(job), timeout, nullptr, 0, calls});
    return runAll(std::move(steps)).front();
  } catch (const std::exception&) {
    return Outcome::busy;
  }
}

Outcome AudioJobQueue::runWrite(const WriteAuthority& authority, std::uint64_t generation,
                                std::function<void()> job, std::chrono::milliseconds timeout) {
  try {
    std::vector<Step> steps;
    steps.push_back(Step{std::move(job), timeout, &authority, generation});
    return runAll(std::move(steps)).front();
  } catch (const std::exception&) {
    return Outcome::busy;
  }
}

std::vector<Outcome> AudioJobQueue::runAll(std::vector<Step> steps) {
  std::vector<Outcome> outcomes(steps.size(), Outcome::busy);
  runAll(std::span<Step>(steps), outcomes);
  return outcomes;
}

void AudioJobQueue::runAll(std::span<Step> steps, std::span<Outcome> outcomes) {
  const std::size_t count = steps.size();
  std::fill(outcomes.begin(), outcomes.end(), Outcome::busy);
  if (count == 0 || outcomes.size() != count || !queue_ || !shared_ || queue_->isCurrent())
    return;
  std::uint32_t idle = 0;
  if (!shared_->inFlight.compare_exchange_strong(idle, 1)) return;
  if (runsHere(steps)) {
    runHere(steps, outcomes);
    return;
  }

  std::shared_ptr<JobState> visit;
  bool posted = false;
  try {
    visit = std::make_shared<JobState>(count);
    visit->deadlines[0].store(deadlineAfter(clock_->nowMs(), steps[0].timeout));
    std::vector<Planned> planned;
    planned.reserve(count);
    for (Step& step : steps) {
      planned.push_back(Planned{std::move(step.job), step.timeout,
                                step.authority != nullptr ? step.authority->fence_ : nullptr,
                                step.generation, std::move(step.keep)});
    }
    shared_->visits.fetch_add(1);
    posted = queue_->async([shared = shared_, visit, clock = clock_,
                            planned = std::move(planned)] { runVisit(*shared, *visit, *clock, planned); });
  } catch (const std::exception&) {
    posted = false;
  }
  if (!posted) {
    shared_->inFlight.store(0);
    return;
  }

  // Sleeps until the step under way overruns its budget or the visit ends.
  for (;;) {
    const std::size_t step = visit->current.load();
    if (visit->returned.waitUntil(visit->deadlines[step].load(), *clock_)) break;
    if (afterWaitExpired_) afterWaitExpired_();
    if (visit->current.load() != step) continue;  // a later step started meanwhile
    std::uint32_t pending = kPending;
    if (visit->states[step].compare_exchange_strong(pending, kAbandoned)) {
      for (std::size_t done = 0; done < step; ++done) outcomes[done] = finishedOutcome(*visit, done);
      outcomes[step] = Outcome::timedOut;
      return;
    }
    // The step finished as the wait expired; the next has started or the
    // visit's end is at hand.
  }
  for (std::size_t done = 0; done < count; ++done) outcomes[done] = finishedOutcome(*visit, done);
}

// The caller's thread waits on the port's calls with steady deadlines, so only a
// queue on the system clock runs there.
bool AudioJobQueue::runsHere(std::span<const Step> steps) const {
  if (!port_ || clock_.get() != dispatch::systemClock().get()) return false;
  for (const Step& step : steps)
    if (step.calls != Calls::readsOnly || step.authority != nullptr) return false;
  return port_->boundsCalls();
}

// A visit on the caller's thread, with the job in flight already taken. Each
// step's reads end at its budget; one left unanswered keeps the queue busy
// until the port ends it, and counts then as a late completion.
void AudioJobQueue::runHere(std::span<Step> steps, std::span<Outcome> outcomes) {
  shared_->visits.fetch_add(1);
  for (std::size_t step = 0; step < steps.size(); ++step) {
    const std::uint64_t deadline = deadlineAfter(clock_->nowMs(), steps[step].timeout);
    bool leftBehind = false;
    try {
      simaudio::CallLimit limit(simaudio::CallLimit::Clock::now() + steps[step].timeout,
                                settleLate_);
      try {
        if (steps[step].job) steps[step].job();
      } catch (...) {
        // A throwing job has still returned; the queue must not stay busy.
        std::fprintf(stderr, "audio job threw: %s\n", foundation::describeCurrentException());
      }
      leftBehind = limit.leftBehind();
    } catch (const std::exception&) {
      // No limit could be set up: the job did not run.
      shared_->finish(false);
      return;
    }
    if (leftBehind) {
      outcomes[step] = Outcome::timedOut;
      return;  // the port's settling ends the job in flight
    }
    if (clock_->nowMs() > deadline) {
      outcomes[step] = Outcome::timedOut;
      shared_->finish(true);
      return;
    }
    outcomes[step] = Outcome::completed;
  }
  shared_->finish(false);
}

bool AudioJobQueue::inFlight() const noexcept {
  return shared_ && shared_->inFlight.load() != 0;
}

std::uint64_t AudioJobQueue::lateCompletions() const noexcept {
  return shared_ ? shared_->lateCompletions.load() : 0;
}

bool AudioJobQueue::waitIdle(std::chrono::milliseconds timeout) {
  if (!shared_) return true;
  const std::uint64_t deadline = deadlineAfter(clock_->nowMs(), timeout);
  // Counts left by earlier jobs only make the loop look again.
  while (inFlight()) {
    if (!shared_->finished.waitUntil(deadline, *clock_)) return !inFlight();
  }
  return true;
}

std::uint64_t AudioJobQueue::visits() const noexcept {
  return shared_ ? shared_->visits.load() : 0;
}

std::uint64_t testing::QueueProbe::visits(const AudioJobQueue& queue) {
  return queue.visits();
}

}  // namespace ostrel::audio
