#include "audio/Engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

#include "audio/DriverAccess.h"
#include "audio/Level.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/base/Result.h"
#include "platform/system/Process.h"

namespace ostrel::audio {

namespace {

using std::chrono::milliseconds;

// Pause between inspections that disagree, so a driver in the middle of a
// reload gets a moment to settle.
constexpr milliseconds kInspectionPause{50};
// Draws of a new hazard token before giving up: a working source needs one or two.
constexpr int kHazardDraws = 64;

enum class Identity : std::uint8_t { matched, different, failed };

// The device still carries the driver's UID: 'uid ' present with one
// reference, and exactly equal.
Identity checkIdentity(CoreAudioPort& port, ObjectID device, const std::string& uid) {
  if (device == simaudio::kUnknownObject || uid.empty()) return Identity::failed;
  const PropertyAddress address = customAddress(simaudio::selector::kUid);
  if (!port.hasProperty(device, address)) return Identity::failed;
  std::uint32_t size = 0;
  if (port.getPropertyDataSize(device, address, size) != 0 || size != sizeof(void*)) {
    return Identity::failed;
  }
  switch (readExactCFStringMatch(port, device, address, uid)) {
    case ExactCFDataReadStatus::valid:
      return Identity::matched;
    case ExactCFDataReadStatus::invalid:
      return Identity::different;
    case ExactCFDataReadStatus::readFailed:
      break;
  }
  return Identity::failed;
}

// A present record property of one reference read strictly.
template <typename Record, bool (*Valid)(const Record&)>
bool readRecord(CoreAudioPort& port, ObjectID device, std::uint32_t selector, Record& out) {
  const PropertyAddress address = customAddress(selector);
  if (!port.hasProperty(device, address)) return false;
  std::uint32_t size = 0;
  if (port.getPropertyDataSize(device, address, size) != 0 || size != sizeof(void*)) return false;
  return readExactCFDataPayload<Record, Valid>(port, device, address, out) ==
         ExactCFDataReadStatus::valid;
}

bool readVolumeState(CoreAudioPort& port, ObjectID device, OstrelOutputVolumeState& out) {
  return readRecord<OstrelOutputVolumeState, validOutputVolumeState>(port, device,
                                                                     selector::kVolumeState, out);
}

// Tells the port which properties the job reads next (see willRead), for a
// device the identity check can accept. A list may run on into the next job
// of the same thread: that job names its own part again and the port answers
// it from the one request. `then` are reads of other objects that a later job
// of the visit makes after these.
void readsNext(CoreAudioPort& port, ObjectID device, const std::string& uid,
               std::initializer_list<std::uint32_t> selectors,
               std::span<const PropertyRead> then = {}) {
  if (device == simaudio::kUnknownObject || uid.empty()) return;
  // The job's thread keeps the list's room for its next job.
  thread_local std::vector<PropertyRead> reads;
  reads.clear();
  for (const std::uint32_t selector : selectors) reads.push_back({device, customAddress(selector)});
  reads.insert(reads.end(), then.begin(), then.end());
  port.willReadEach(reads);
}

bool levelsAgree(float wanted, float read) {
  return validLevel(wanted) && validLevel(read) &&
         std::fabs(double(wanted) - double(read)) <= double(kLevelTolerance);
}

// The body of publish and readStats; `control` null reads only, and with
// `volumeNext` names the volume job's reads after its own, then `then`.
void runControlJob(CoreAudioPort& port, ObjectID device, const std::string& uid,
                   const CREngineControl* control, bool volumeNext, JobResult& result,
                   std::span<const PropertyRead> then = {}) {
  result = JobResult{};
  if (control == nullptr && volumeNext)
    readsNext(port, device, uid,
              {simaudio::selector::kUid, selector::kEngineStats, simaudio::selector::kUid,
               simaudio::selector::kUid, selector::kVolumeState},
              then);
  else if (control == nullptr)
    readsNext(port, device, uid,
              {simaudio::selector::kUid, selector::kEngineStats, simaudio::selector::kUid}, then);
  const Identity before = checkIdentity(port, device, uid);
  if (before != Identity::matched) {
    result.identityRejected = before == Identity::different;
    return;
  }
  if (control != nullptr) {
    result.writeStatus = writeEngineControl(port, device, *control);
    result.written = result.writeStatus == 0;
    readsNext(port, device, uid, {selector::kEngineStats, simaudio::selector::kUid});
  }
  // Read even after a failed write: the caller learns what the engine does now.
  result.statsReadable = readRecord<CREngineStats, validEngineStats>(
      port, device, selector::kEngineStats, result.stats);
  const Identity after = checkIdentity(port, device, uid);
  result.identityStable = after == Identity::matched;
  result.identityRejected = after == Identity::different;
}

// Inspects up to three times; a definitive failure counts only when two
// consecutive inspections agree. Nothing is stored when they keep disagreeing.
void settleInspections(CoreAudioPort& port, ObjectID device, const std::string& contract,
                       const std::string& uid, const Engine::Sleeper& sleep,
                       LiveABIStatus& status) {
  auto settled = [](LiveABIStatus now, LiveABIStatus before) {
    return now == LiveABIStatus::compatible || now == before || isTransient(now);
  };
  LiveABIStatus previous = inspectStrictLiveABI(port, device, contract, uid);
  if (previous == LiveABIStatus::compatible || isTransient(previous)) {
    status = previous;
    return;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    sleep(kInspectionPause);
    const LiveABIStatus now = inspectStrictLiveABI(port, device, contract, uid);
    if (settled(now, previous)) {
      status = now;
      return;
    }
    previous = now;
  }
  sleep(kInspectionPause);
}

// The body of readVolume: fills `reading` when the identity holds.
void readVolumeInto(CoreAudioPort& port, ObjectID device, const std::string& uid,
                    Volume& reading) {
  readsNext(port, device, uid, {simaudio::selector::kUid, selector::kVolumeState});
  if (checkIdentity(port, device, uid) != Identity::matched) return;
  OstrelOutputVolumeState state{};
  if (!readVolumeState(port, device, state)) return;
  reading = Volume{true, state.generation, state.level, state.muted != 0};
}

std::function<void()> volumeJob(std::shared_ptr<CoreAudioPort> port, ObjectID device,
                                std::string uid, std::shared_ptr<Volume> reading) {
  return [port = std::move(port), device, uid = std::move(uid), reading = std::move(reading)] {
    readVolumeInto(*port, device, uid, *reading);
  };
}

}  // namespace

// One health visit's inputs, results and steps. The engine keeps it from
// visit to visit, so that a visit at rest allocates nothing: each step's job
// reaches it through a plain pointer (small enough for the function to hold
// without an allocation) and keeps it alive through the step, in case the job
// outlives its caller; it is filled again only while no job is in flight, so
// no job of an earlier visit still reads or writes it.
struct Engine::HealthVisit {
  std::shared_ptr<CoreAudioPort> port;
  std::string uid;
  ObjectID device = simaudio::kUnknownObject;
  bool withVolume = false;
  std::vector<PropertyRead> then;  // the rider's reads
  JobResult result;
  Volume reading;
  std::atomic<bool> riderRan{false};
  Rider rider;
  std::array<AudioJobQueue::Step, 3> steps;
  std::array<Outcome, 3> outcomes{};
};

CREngineControl makeControl(const Desired& desired, std::uint32_t hazardToken) {
  CREngineControl control{};
  control.version = 3;
  const bool pairValid = desired.left >= 1 && desired.left <= 64 && desired.right >= 1 &&
                         desired.right <= 64 && desired.left != desired.right;
  control.outputLeft = pairValid ? desired.left : 1;
  control.outputRight = pairValid ? desired.right : 2;
  const bool uidFits = desired.targetUID.size() < sizeof control.targetUID;
  control.enabled = pairValid && desired.enabled && uidFits ? 1 : 0;
  control.mono = desired.mono ? 1 : 0;
  control.bassMode = desired.bassMode < 3 ? desired.bassMode : 0;
  if (uidFits) {
    std::memcpy(control.targetUID, desired.targetUID.data(), desired.targetUID.size());
  }
  control.ceiling = std::isfinite(desired.ceiling) ? std::clamp(desired.ceiling, 0.0f, 1.0f) : 1.0f;
  control.balance =
      std::isfinite(desired.balance) ? std::clamp(desired.balance, -1.0f, 1.0f) : 0.0f;
  control.hazardToken = hazardToken;
  return control;
}

Verdict judge(const CREngineStats& stats, const std::string& targetUID) {
  Verdict verdict;
  if (!validEngineStats(stats)) return verdict;
  verdict.valid = true;
  verdict.functional = stats.enabled != 0 && stats.targetDevice != 0 &&
                       (stats.state == 0 || stats.state == 2 || stats.state == 3);
  const std::size_t length = strnlen(stats.targetUID, sizeof stats.targetUID);
  const bool uidMatches =
      targetUID.empty() ||
      (length == targetUID.size() && std::memcmp(stats.targetUID, targetUID.data(), length) == 0);
  verdict.audible = verdict.functional && uidMatches && stats.autonomousFallback == 0 &&
                    stats.hazardLatched == 0 && stats.state != 2;
  verdict.rateMatching = stats.state == 2;
  verdict.mutedForSafety = stats.hazardLatched == 1;
  verdict.gone = stats.autonomousFallback == 1;
  return verdict;
}

Engine::Engine(std::shared_ptr<CoreAudioPort> port, std::shared_ptr<AudioJobQueue> queue,
               std::shared_ptr<const WriteAuthority> authority, std::string driverUID,
               std::string expectedContractID, RandomSource random, Sleeper sleep)
    : port_(std::move(port)),
      queue_(std::move(queue)),
      authority_(std::move(authority)),
      driverUID_(std::move(driverUID)),
      expectedContractID_(std::move(expectedContractID)),
      random_(random ? std::move(random) : RandomSource(system::randomNumber)),
      sleep_(sleep ? std::move(sleep) : Sleeper([](milliseconds pause) {
        dispatch::sleepFor(pause, *dispatch::systemClock());
      })) {}

DriverCheck Engine::checkDriver(ObjectID device, milliseconds timeout) {
  sequence_.check("Engine::checkDriver");
  try {
    if (!port_) return DriverCheck::notReady;
    // Starts as "changed during the check", which is transient: a job that ends
    // without settling reports not ready.
    auto status = std::make_shared<LiveABIStatus>(LiveABIStatus::identityChanged);
    auto job = [port = port_, device, contract = expectedContractID_, uid = driverUID_,
                sleep = sleep_,
                status] { settleInspections(*port, device, contract, uid, sleep, *status); };
    if (queue_->run(std::move(job), timeout) != Outcome::completed) return DriverCheck::notReady;
    if (*status == LiveABIStatus::compatible) return DriverCheck::compatible;
    return isTransient(*status) ? DriverCheck::notReady : DriverCheck::incompatible;
  } catch (const std::exception&) {
    return DriverCheck::notReady;
  }
}

JobResult Engine::controlJob(ObjectID device, const CREngineControl* control, bool volumeNext,
                             std::uint64_t writeGeneration, milliseconds timeout) {
  sequence_.check("Engine::controlJob");
  JobResult cleared;
  try {
    if (!port_) {
      cleared.outcome = Outcome::busy;
      return cleared;
    }
    auto result = std::make_shared<JobResult>();
    std::shared_ptr<const CREngineControl> request;
    if (control != nullptr) request = std::make_shared<const CREngineControl>(*control);
    auto job = [port = port_, device, uid = driverUID_, request, volumeNext, result] {
      runControlJob(*port, device, uid, request.get(), volumeNext, *result);
    };
    const Outcome outcome =
        control != nullptr ? queue_->runWrite(*authority_, writeGeneration, std::move(job), timeout)
                           : queue_->run(std::move(job), timeout, AudioJobQueue::Calls::readsOnly);
    if (outcome != Outcome::completed) {
      cleared.outcome = outcome;
      return cleared;
    }
    JobResult done = *result;
    done.outcome = Outcome::completed;
    return done;
  } catch (const std::exception&) {
    cleared.outcome = Outcome::busy;
    return cleared;
  }
}

JobResult Engine::publish(ObjectID device, const Desired& desired, std::uint64_t writeGeneration,
                          milliseconds timeout) {
  const CREngineControl control = makeControl(desired, hazardToken_);
  return controlJob(device, &control, false, writeGeneration, timeout);
}

JobResult Engine::readStats(ObjectID device, milliseconds timeout, bool volumeNext) {
  return controlJob(device, nullptr, volumeNext, 0, timeout);
}

Volume Engine::readVolume(ObjectID device, milliseconds timeout) {
  sequence_.check("Engine::readVolume");
  try {
    if (!port_) return {};
    auto reading = std::make_shared<Volume>();
    if (queue_->run(volumeJob(port_, device, driverUID_, reading), timeout,
                    AudioJobQueue::Calls::readsOnly) != Outcome::completed)
      return {};
    return *reading;
  } catch (const std::exception&) {
    return {};
  }
}

Engine::StatsAndVolume Engine::readStatsThenVolume(ObjectID device, milliseconds timeout) {
  HealthReads reads = readHealth(device, timeout, true, Rider{});
  return StatsAndVolume{std::move(reads.stats), reads.volume};
}

Engine::HealthReads Engine::readHealth(ObjectID device, milliseconds timeout, bool withVolume,
                                       Rider rider) {
  sequence_.check("Engine::readHealth");
  HealthReads cleared;
  cleared.stats.outcome = Outcome::busy;
  try {
    if (!port_) return cleared;
    // A job in flight (perhaps one of the last visit's) refuses the visit anyway.
    if (queue_->inFlight()) return cleared;
    if (!health_) {
      health_ = std::make_shared<HealthVisit>();
      health_->port = port_;
      health_->uid = driverUID_;
    }
    HealthVisit& visit = *health_;
    constexpr auto reads = AudioJobQueue::Calls::readsOnly;
    const bool riding = rider.when && rider.job;
    visit.device = device;
    visit.withVolume = withVolume;
    visit.result = JobResult{};
    visit.reading = Volume{};
    visit.riderRan.store(false);
    // The rider's reads come along with the statistics' request.
    if (riding)
      visit.then.assign(rider.reads.begin(), rider.reads.end());
    else
      visit.then.clear();
    rider.reads = {};
    visit.rider = std::move(rider);
    std::size_t count = 0;
    visit.steps[count++] = {[v = health_.get()] {
                              runControlJob(*v->port, v->device, v->uid, nullptr, v->withVolume,
                                            v->result, v->then);
                            },
                            timeout, nullptr, 0, reads, health_};
    if (withVolume)
      visit.steps[count++] = {
          [v = health_.get()] { readVolumeInto(*v->port, v->device, v->uid, v->reading); },
          timeout, nullptr, 0, reads, health_};
    if (riding) {
      // Runs after the statistics step on the same thread: `result` is final.
      visit.steps[count++] = {[v = health_.get()] {
                                if (!v->rider.when(v->result)) return;
                                v->riderRan.store(true);
                                v->rider.job();
                              },
                              timeout, nullptr, 0, reads, health_};
    }
    const std::span<Outcome> outcomes(visit.outcomes.data(), count);
    queue_->runAll(std::span<AudioJobQueue::Step>(visit.steps.data(), count), outcomes);
    // The steps hold the visit: let go of them (a job still running holds its own).
    for (AudioJobQueue::Step& step : visit.steps) step = AudioJobQueue::Step{};
    HealthReads done;
    if (outcomes[0] == Outcome::completed) done.stats = visit.result;
    done.stats.outcome = outcomes[0];
    if (withVolume && outcomes[1] == Outcome::completed) done.volume = visit.reading;
    if (riding) {
      const Outcome last = outcomes.back();
      // A rider still running when its budget ran out had begun: it timed out.
      if (last == Outcome::timedOut || (last == Outcome::completed && visit.riderRan.load()))
        done.rider = last;
    }
    return done;
  } catch (const std::exception&) {
    return cleared;
  }
}

VolumeWrite Engine::setVolume(ObjectID device, float level, std::uint64_t volumeGeneration,
                              std::uint64_t writeGeneration, milliseconds timeout) {
  sequence_.check("Engine::setVolume");
  if (!validLevel(level)) return VolumeWrite::notDone;
  try {
    if (!port_) return VolumeWrite::notDone;
    auto result = std::make_shared<VolumeWrite>(VolumeWrite::notDone);
    auto job = [port = port_, device, uid = driverUID_, level, volumeGeneration, result] {
      CoreAudioPort& p = *port;
      if (checkIdentity(p, device, uid) != Identity::matched) return;
      OstrelOutputVolumeState state{};
      if (!readVolumeState(p, device, state)) return;
      if (state.generation != volumeGeneration) {
        *result = VolumeWrite::stale;
        return;
      }
      if (!levelsAgree(level, state.level)) {
        // The driver takes the level only while this generation is current;
        // the fresh read below tells what happened.
        writeGuardedOutputScalar(p, device, OstrelGuardedOutputScalar{state.generation, level, 1});
        if (!readVolumeState(p, device, state)) return;
        if (state.generation != volumeGeneration) {
          *result = VolumeWrite::stale;
          return;
        }
      }
      if (!levelsAgree(level, state.level)) return;
      if (checkIdentity(p, device, uid) != Identity::matched) return;
      *result = VolumeWrite::applied;
    };
    if (queue_->runWrite(*authority_, writeGeneration, std::move(job), timeout) !=
        Outcome::completed) {
      return VolumeWrite::notDone;
    }
    return *result;
  } catch (const std::exception&) {
    return VolumeWrite::notDone;
  }
}

VolumeWrite Engine::setMute(ObjectID device, bool muted, std::uint64_t volumeGeneration,
                            std::uint64_t writeGeneration, milliseconds timeout) {
  sequence_.check("Engine::setMute");
  try {
    if (!port_) return VolumeWrite::notDone;
    auto result = std::make_shared<VolumeWrite>(VolumeWrite::notDone);
    auto job = [port = port_, device, uid = driverUID_, muted, volumeGeneration, result] {
      CoreAudioPort& p = *port;
      if (checkIdentity(p, device, uid) != Identity::matched) return;
      OstrelOutputVolumeState state{};
      if (!readVolumeState(p, device, state)) return;
      if (state.generation != volumeGeneration) {
        *result = VolumeWrite::stale;
        return;
      }
      if ((state.muted != 0) != muted) {
        const std::uint32_t value = muted ? 1 : 0;
        p.setPropertyData(device,
                          PropertyAddress{simaudio::selector::kMute, simaudio::scope::kOutput,
                                          simaudio::kMainElement},
                          sizeof value, &value);
        if (!readVolumeState(p, device, state)) return;
        if (state.generation != volumeGeneration) {
          *result = VolumeWrite::stale;
          return;
        }
        if ((state.muted != 0) != muted) return;
      }
      if (checkIdentity(p, device, uid) != Identity::matched) return;
      *result = VolumeWrite::applied;
    };
    if (queue_->runWrite(*authority_, writeGeneration, std::move(job), timeout) !=
        Outcome::completed) {
      return VolumeWrite::notDone;
    }
    return *result;
  } catch (const std::exception&) {
    return VolumeWrite::notDone;
  }
}

std::uint32_t Engine::hazardToken() const {
  sequence_.check("Engine::hazardToken");
  return hazardToken_;
}

std::uint32_t Engine::rearmHazard() {
  sequence_.check("Engine::rearmHazard");
  // A source stuck on one value (or failing) must not hang the caller.
  bool reported = false;
  for (int draw = 0; draw < kHazardDraws; ++draw) {
    std::uint32_t token = 0;
    try {
      token = random_();
    } catch (...) {
      // An injected callback: what it throws ends here, reported once per rearm.
      if (!reported) {
        std::fprintf(stderr, "random source threw: %s\n", foundation::describeCurrentException());
      }
      reported = true;
      continue;
    }
    if (token != 0 && token != hazardToken_) {
      hazardToken_ = token;
      return token;
    }
  }
  return 0;
}

}  // namespace ostrel::audio
