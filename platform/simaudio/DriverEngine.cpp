/*
 * Models a virtual audio device that plays into a target device, and packs its state into
 * fixed-size property records. A control record passes through decode and valid into applyControl,
 * which hands the target to attach; later changes to the device come in through retarget. Each
 * cycle call advances the state and counters by one I/O period, and the record builders only read
 * what the other calls left behind. The level is protected by a generation number that a guarded
 * write must match. Nothing here locks, so calls on one engine have to be serialized by the
 * caller.
 */
#include "platform/simaudio/DriverEngine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace ostrel::simaudio::driver {

// put and get copy native bytes without swapping, so a big-endian host would produce reversed
// fields.
static_assert(std::endian::native == std::endian::little, "records are little-endian");

namespace {

// memcpy allows offsets that are not aligned for T. There is no bounds check: offset + sizeof(T)
// must fit in b. Callers spell out T because it decides how many bytes are written.
template <class T>
void put(cf::Bytes& b, std::size_t offset, T value) {
  std::memcpy(b.data() + offset, &value, sizeof(T));
}

template <class T>
T get(const cf::Bytes& b, std::size_t offset) {
  T value;
  std::memcpy(&value, b.data() + offset, sizeof(T));
  return value;
}

// Cuts text longer than capacity and writes no terminator; a zero byte after the text comes only
// from the buffer having been zero-filled.
void putText(cf::Bytes& b, std::size_t offset, std::size_t capacity, const std::string& text) {
  std::memcpy(b.data() + offset, text.data(), std::min(capacity, text.size()));
}

bool validLevel(float v) {
  return std::isfinite(v) && v >= 0.0f && v <= 1.0f;
}

}  // namespace

const char* stateName(std::uint32_t state) {
  switch (state) {
    case kStateWaiting: return "waiting";
    case kStateMatchingRate: return "matching rate";
    case kStateRunning: return "running";
    case kStateFailed: return "failed";
    default: return "unknown";
  }
}

// Only the length is checked here. A record of the right size with senseless values still decodes,
// and valid() has to refuse it.
std::optional<Control> Control::decode(const cf::Bytes& b) {
  if (b.size() != kEngineControlSize) return std::nullopt;
  Control c;
  c.version = get<std::uint32_t>(b, 0);
  c.enabled = get<std::uint32_t>(b, 4);
  c.outputLeft = get<std::uint32_t>(b, 8);
  c.outputRight = get<std::uint32_t>(b, 12);
  c.mono = get<std::uint32_t>(b, 16);
  c.bassMode = get<std::uint32_t>(b, 20);
  const char* uid = reinterpret_cast<const char*>(b.data() + 24);
  // The uid field spans bytes 24 to 279. strnlen keeps the read inside it even when no zero byte
  // is present.
  c.targetUid.assign(uid, strnlen(uid, 256));
  // Looks at the field's last byte only, so a short uid followed by a nonzero byte 279 also counts
  // as unterminated.
  c.uidTerminated = b[279] == 0;
  c.ceiling = get<float>(b, 280);
  c.balance = get<float>(b, 284);
  c.hazardToken = get<std::uint32_t>(b, 288);
  return c;
}

// Channels count from 1 and must differ. The comparisons are written so that a NaN ceiling or
// balance fails them. mono and hazardToken are not checked.
bool Control::valid() const {
  return version == 3 && enabled <= 1 && outputLeft >= 1 && outputLeft <= 64 && outputRight >= 1 &&
         outputRight <= 64 && outputLeft != outputRight && bassMode <= 2 && ceiling >= 0.0f &&
         ceiling <= 1.0f && std::fabs(balance) <= 1.0f && uidTerminated;
}

std::optional<GuardedScalar> GuardedScalar::decode(const cf::Bytes& b) {
  if (b.size() != kGuardedScalarSize) return std::nullopt;
  return GuardedScalar{get<std::uint64_t>(b, 0), get<float>(b, 8), get<std::uint32_t>(b, 12)};
}

// Generations 0 and the 64-bit maximum are refused even if the engine's own generation matched
// them.
bool GuardedScalar::valid() const {
  return generation != 0 && generation != std::numeric_limits<std::uint64_t>::max() &&
         validLevel(level) && kind == 1;
}

Engine::Engine(float level, bool muted, double virtualRate, std::uint32_t periodFrames)
    : level_(level), muted_(muted), virtualRate_(virtualRate), periodFrames_(periodFrames) {}

// A compare-and-set: the write must carry the current generation. Success leaves generation_
// alone, so the same writer can go on with the same number.
OSStatus Engine::writeGuarded(const GuardedScalar& write, float drift) {
  if (!write.valid() || write.generation != generation_) return status::kIllegalOperation;
  // drift is added after validation, hence the clamp: level 0.9 with drift 0.2 is stored as 1.0.
  // Storing an unchanged level does not raise sequence_.
  const float stored = std::clamp(write.level + drift, 0.0f, 1.0f);
  if (stored != level_) {
    level_ = stored;
    ++sequence_;
  }
  return status::kNoError;
}

// Raises the generation even when the level stays the same, so guarded writes prepared earlier are
// refused. With sequence 7 and generation 4, both become 8.
void Engine::setLevelByOther(float level) {
  level_ = std::clamp(level, 0.0f, 1.0f);
  ++sequence_;
  generation_ = sequence_;
}

// Raises only sequence_; a guarded level write prepared before a mute change still goes through.
void Engine::setMuted(bool muted) {
  if (muted == muted_) return;
  muted_ = muted;
  ++sequence_;
}

void Engine::newGeneration() {
  ++sequence_;
  generation_ = sequence_;
}

// The old target is cleared first, so every early return leaves running() false. A failed start is
// counted and its status kept for stats().
void Engine::attach(const std::optional<Target>& target) {
  targetDevice_ = 0;
  targetRate_ = 0;
  targetFrames_ = 0;
  if (!control_ || control_->enabled == 0) {
    state_ = kStateWaiting;
    return;
  }
  if (!target) {
    state_ = kStateWaiting;
    return;
  }
  if (target->startStatus != status::kNoError) {
    state_ = kStateFailed;
    ++targetStartFailures_;
    lastStartStatus_ = target->startStatus;
    return;
  }
  lastStartStatus_ = 0;
  targetDevice_ = target->id;
  targetRate_ = target->sampleRate;
  targetFrames_ = target->bufferFrames;
  // An exact comparison: a 44100 target under a 48000 virtual rate starts in rate matching, and
  // cycle() completes the switch.
  state_ = targetRate_ == virtualRate_ ? kStateRunning : kStateMatchingRate;
}

// An invalid control changes nothing, not even the hazard latch.
OSStatus Engine::applyControl(const Control& control, const std::optional<Target>& target) {
  if (!control.valid()) return status::kIllegalOperation;
  // Releasing the hazard takes a nonzero token other than the latched one. Latched with 5, tokens
  // 5 and 0 keep it and 6 clears it.
  if (hazard_ && control.hazardToken != 0 && control.hazardToken != hazardToken_) hazard_ = false;
  // The same target, still gone, does not end a fallback; anything else does.
  const bool stillGone =
      fallback_ && !target && control_ && control_->targetUid == control.targetUid;
  // Has to follow stillGone, which compares against the previous control's uid, and precede
  // attach, which reads control_.
  control_ = control;
  if (stillGone) return status::kNoError;
  fallback_ = false;
  attach(target);
  return status::kNoError;
}

// During a fallback even a returning device is ignored until applyControl ends it. A failed engine
// attaches again only once the start status is good, so repeated calls with a device that still
// fails do not raise the failure count.
void Engine::retarget(const std::optional<Target>& target) {
  if (!control_ || control_->enabled == 0 || fallback_) return;
  if (targetDevice_ != 0 && !target) {
    // The target vanished under a running engine: fall back on our own.
    fallback_ = true;
    targetDevice_ = 0;
    targetRate_ = 0;
    targetFrames_ = 0;
    state_ = kStateWaiting;
    return;
  }
  // For the same device id only a rate change counts as a restart; a new buffer size is just taken
  // over.
  if (targetDevice_ != 0 && target && target->id == targetDevice_) {
    if (target->sampleRate != targetRate_) {
      targetRate_ = target->sampleRate;
      ++targetRestarts_;
      state_ = targetRate_ == virtualRate_ ? kStateRunning : kStateMatchingRate;
    }
    targetFrames_ = target->bufferFrames;
    return;
  }
  // Waiting for the device (or it came back under another id): attach when present.
  if (state_ == kStateWaiting || (targetDevice_ != 0 && target && target->id != targetDevice_) ||
      (state_ == kStateFailed && target && target->startStatus == status::kNoError))
    attach(target);
}

// True during rate matching too, when outputGain() is still 0.
bool Engine::running() const {
  return targetDevice_ != 0;
}

// Returns true when this cycle changed the virtual rate, so the caller can tell that the device's
// rate is now different.
bool Engine::cycle(std::uint64_t /*hostTime*/) {
  bool rateChanged = false;
  ++ioProcCycles_;
  // The virtual rate follows the target's. This runs before rendering is worked out, so the
  // switching cycle already counts as rendered; while holdRateMatching_ is set, cycles count as
  // silent.
  if (state_ == kStateMatchingRate && !holdRateMatching_ && targetDevice_ != 0) {
    virtualRate_ = targetRate_;
    state_ = kStateRunning;
    rateChanged = true;
  }
  const bool rendering =
      targetDevice_ != 0 && state_ == kStateRunning && control_ && control_->enabled != 0;
  if (rendering)
    ++renderedCycles_;
  else
    ++silentCycles_;

  bool signal = false;
  for (const Writer& w : writers_) signal = signal || (w.client != 0 && w.signal);
  // Uses the rate just adopted: 512 frames at 48000 last about 10.67 ms. A zero rate adds no time.
  const double periodMs = virtualRate_ > 0 ? 1000.0 * periodFrames_ / virtualRate_ : 0;
  auto addSilence = [periodMs](std::uint32_t& ms, double& remainder) {
    // Carries the fraction between cycles. Two periods of 10.67 ms add 10 and then 11, where plain
    // truncation would give 20 in total.
    remainder += periodMs;
    const double whole = std::floor(remainder);
    remainder -= whole;
    // Summed as double so that the counter stops at its maximum instead of wrapping.
    const double sum = double(ms) + whole;
    ms = sum >= double(std::numeric_limits<std::uint32_t>::max())
             ? std::numeric_limits<std::uint32_t>::max()
             : std::uint32_t(sum);
  };
  if (signal) {
    ++inputSignalCycles_;
    inputSilenceMs_ = 0;
    inputSilenceRemainder_ = 0;
    lastInputPeak_ = 0.5f;
  } else {
    addSilence(inputSilenceMs_, inputSilenceRemainder_);
    lastInputPeak_ = 0;
  }
  const float gain = outputGain();
  // A muted or hazard-latched engine may render and still add output silence, because its gain is
  // 0. With level 0.8 and ceiling 0.5 the gain is 0.4 and the peak 0.2.
  if (rendering && signal && gain > 0) {
    ++outputSignalCycles_;
    outputSilenceMs_ = 0;
    outputSilenceRemainder_ = 0;
    lastOutputPeak_ = 0.5f * gain;
  } else {
    addSilence(outputSilenceMs_, outputSilenceRemainder_);
    lastOutputPeak_ = 0;
  }
  return rateChanged;
}

// Writers are matched by pid and keep their slot and gap counts while listed. Freeing comes first
// so that new writers can use those slots in the same call.
void Engine::setWriters(const std::vector<WriterSource>& sources) {
  // Slots of clients that stopped writing are freed; new writers take free slots.
  for (Writer& w : writers_) {
    if (w.client == 0) continue;
    auto it = std::find_if(sources.begin(), sources.end(),
                           [&](const WriterSource& s) { return s.pid == w.pid; });
    if (it == sources.end())
      w = Writer{};
    else
      w.signal = it->signal;
  }
  for (const WriterSource& s : sources) {
    bool present = false;
    for (Writer& w : writers_) present = present || (w.client != 0 && w.pid == s.pid);
    // Also covers a pid listed twice: the second entry finds the slot the first one took.
    if (present) continue;
    for (Writer& w : writers_) {
      // Client 0 marks a free slot. When none is left, the source gets no slot and later gaps for
      // its pid return false.
      if (w.client != 0) continue;
      w = Writer{};
      w.client = nextClient_++;
      w.generation = 1;
      w.periodFrames = periodFrames_;
      w.pid = s.pid;
      w.signal = s.signal;
      break;
    }
  }
}

bool Engine::writerGap(std::int32_t pid, std::uint32_t frames, std::uint64_t hostTime) {
  for (Writer& w : writers_) {
    if (w.client == 0 || w.pid != pid) continue;
    ++w.gaps;
    w.gapFrames += frames;
    // Engine totals are kept apart from the slot's counts, so they survive the slot being freed.
    ++writerGaps_;
    writerGapFrames_ += frames;
    writerGapMax_ = std::max<std::uint64_t>(writerGapMax_, frames);
    // A ring that overwrites its oldest entry. The count keeps rising, so the newest event sits at
    // (count - 1) % kGapEvents.
    gapEvents_[gapEventCount_ % kGapEvents] =
        GapEvent{hostTime, w.client, frames, w.periodFrames, 1};
    ++gapEventCount_;
    return true;
  }
  return false;
}

// Remembers the token in force so that applyControl can recognise a different one. Without a
// control it is 0, and any nonzero token then releases the latch.
void Engine::latchHazard() {
  hazard_ = true;
  hazardToken_ = control_ ? control_->hazardToken : 0;
}

// Without a target the state stays as it is, so waiting or failed is not overwritten.
void Engine::setVirtualRate(double rate) {
  virtualRate_ = rate;
  if (targetDevice_ != 0) state_ = targetRate_ == virtualRate_ ? kStateRunning : kStateMatchingRate;
}

void Engine::setPeriodFrames(std::uint32_t frames) {
  periodFrames_ = frames;
  for (Writer& w : writers_)
    if (w.client != 0) w.periodFrames = frames;
}

// Level, mute, rate and period survive. The sequence, generation and client numbers carry on so
// that a reset does not hand out old ones again, and the final newGeneration() refuses guarded
// writes prepared before it.
void Engine::reset() {
  Engine fresh(level_, muted_, virtualRate_, periodFrames_);
  fresh.sequence_ = sequence_;
  fresh.generation_ = generation_;
  fresh.nextClient_ = nextClient_;
  *this = fresh;
  newGeneration();
}

// Every condition for sound is gathered here; cycle() and stats() both rely on it. Balance does
// not enter the result.
float Engine::outputGain() const {
  if (!control_ || control_->enabled == 0 || targetDevice_ == 0 || state_ != kStateRunning ||
      muted_ || hazard_ || fallback_)
    return 0.0f;
  return level_ * control_->ceiling;
}

cf::Bytes Engine::buildIdentity(const std::string& contractId) const {
  cf::Bytes b(kBuildIdentitySize, 0);
  put<std::uint32_t>(b, 0, 1);
  putText(b, 8, 64, contractId);
  return b;
}

cf::Bytes Engine::clientSafety() const {
  std::uint32_t clients = 0;
  for (const Writer& w : writers_) clients += w.client != 0 ? 1 : 0;
  cf::Bytes b(kClientSafetySize, 0);
  put<std::uint32_t>(b, 0, 3);
  put<std::uint32_t>(b, 4, clients);   // clients = A + B
  put<std::uint32_t>(b, 12, clients);  // clients A
  put<std::uint32_t>(b, 28, clients > 0 ? 1 : 0);
  return b;
}

cf::Bytes Engine::sourceActivity() const {
  cf::Bytes b(kSourceActivitySize, 0);
  put<std::uint32_t>(b, 0, 3);
  // One byte per slot: 0 free, 1 a writer without signal, 2 with signal. The bytes must end before
  // offset 72.
  for (std::size_t i = 0; i < kWriterSlots; ++i)
    b[8 + i] = writers_[i].client != 0 ? (writers_[i].signal ? 2 : 1) : 0;
  // Only the low 32 bits go in, so this count wraps, while stats() carries all 64.
  put<std::uint32_t>(b, 72, std::uint32_t(ioProcCycles_));
  put<std::uint32_t>(b, 80, std::uint32_t(inputSignalCycles_));
  return b;
}

cf::Bytes Engine::volumeState() const {
  cf::Bytes b(kVolumeStateSize, 0);
  put<std::uint32_t>(b, 0, 2);
  put<std::uint32_t>(b, 4, 0);
  put<std::uint64_t>(b, 8, sequence_);
  put<std::uint64_t>(b, 16, generation_);
  put<float>(b, 24, level_);
  put<std::uint32_t>(b, 28, muted_ ? 1 : 0);
  return b;
}

// Uses the layout GuardedScalar::decode reads, including the kind of 1 that valid() demands, so a
// client can read this record, change the level and write it back.
cf::Bytes Engine::guardedScalar() const {
  cf::Bytes b(kGuardedScalarSize, 0);
  put<std::uint64_t>(b, 0, generation_);
  put<float>(b, 8, level_);
  put<std::uint32_t>(b, 12, 1);
  return b;
}

// Offsets not written stay zero. The override values replace a number in this record only; the
// real counters go on underneath.
cf::Bytes Engine::stats() const {
  cf::Bytes b(kEngineStatsSize, 0);
  const bool enabled = control_ && control_->enabled != 0;
  put<std::uint32_t>(b, 0, 17);
  put<std::uint32_t>(b, 4, state_);
  put<std::uint32_t>(b, 8, targetDevice_);
  put<std::uint32_t>(b, 12, targetDevice_ != 0 && targetRate_ == virtualRate_ ? 1 : 0);
  put<double>(b, 16, targetRate_);
  put<double>(b, 24, virtualRate_);
  put<double>(b, 48, targetDevice_ != 0 ? 1.0 : 0.0);  // targetRateScalar
  put<std::uint64_t>(b, 56, ioProcCycles_);
  put<std::uint64_t>(b, 64, renderedOverride_.value_or(renderedCycles_));
  put<std::uint64_t>(b, 72, silentCycles_);
  put<std::uint64_t>(b, 144, targetRestarts_);
  put<std::uint32_t>(b, 160, targetFrames_);
  // Without a control these stay zero, which no valid control has for its output channels.
  if (control_) {
    put<std::uint32_t>(b, 168, control_->outputLeft);
    put<std::uint32_t>(b, 172, control_->outputRight);
    put<std::uint32_t>(b, 176, control_->mono);
    put<std::uint32_t>(b, 180, control_->bassMode);
  }
  put<std::uint32_t>(b, 184, enabled ? 1 : 0);
  put<float>(b, 188, outputGain());
  std::uint64_t resyncs = 0;
  std::uint32_t writers = 0;
  for (const Writer& w : writers_) {
    // Summed from the slots, so a freed slot's resyncs drop out of the total, unlike the gap
    // totals.
    resyncs += w.resyncs;
    writers += w.client != 0 ? 1 : 0;
  }
  put<std::uint64_t>(b, 208, resyncs);
  put<std::uint64_t>(b, 216, writerGaps_);
  put<std::uint64_t>(b, 224, writerGapFrames_);
  put<std::uint64_t>(b, 232, writerGapMax_);
  put<std::uint32_t>(b, 320, writers);
  put<std::uint32_t>(b, 324, std::uint32_t(kWriterSlots));
  put<std::uint32_t>(b, 344, fallback_ ? 1 : 0);
  put<std::uint32_t>(b, 348, hazard_ ? 1 : 0);
  put<std::uint32_t>(b, 352, targetStartFailures_);
  put<std::int32_t>(b, 356, lastStartStatus_);
  if (control_) putText(b, 360, 255, control_->targetUid);  // byte 615 stays the terminator
  put<std::uint64_t>(b, 680, inputSignalCycles_);
  put<std::uint64_t>(b, 688, outputSignalCycles_);
  put<std::uint32_t>(b, 696, inputSilenceOverride_.value_or(inputSilenceMs_));
  put<std::uint32_t>(b, 700, outputSilenceMs_);
  put<float>(b, 704, lastInputPeak_);
  put<float>(b, 708, lastOutputPeak_);
  put<std::uint32_t>(b, 712, writers);
  put<std::uint32_t>(b, 716, periodFrames_);
  put<std::uint32_t>(b, 752, clientsOverride_.value_or(writers));  // virtual I/O clients
  for (std::size_t i = 0; i < kWriterSlots; ++i) {
    const Writer& w = writers_[i];
    // Slots take 40 bytes each and must end by 1432, which leaves room for 16: 792 + 16 * 40 =
    // 1432.
    const std::size_t o = 792 + i * 40;
    put<std::uint32_t>(b, o, w.client);
    put<std::uint32_t>(b, o + 4, w.generation);
    put<std::uint32_t>(b, o + 8, w.periodFrames);
    put<std::int32_t>(b, o + 12, w.pid);
    put<std::uint64_t>(b, o + 16, w.gaps);
    put<std::uint64_t>(b, o + 24, w.gapFrames);
    put<std::uint64_t>(b, o + 32, w.resyncs);
  }
  put<std::uint64_t>(b, 1432, gapEventCount_);
  for (std::size_t i = 0; i < kGapEvents; ++i) {
    const GapEvent& e = gapEvents_[i];
    // Entries appear in ring order, not by time; the count at 1432 tells where the newest is. They
    // must end by 2224, so at most 32 fit.
    const std::size_t o = 1440 + i * 24;
    put<std::uint64_t>(b, o, e.hostTime);
    put<std::uint32_t>(b, o + 8, e.client);
    put<std::uint32_t>(b, o + 12, e.frames);
    put<std::uint32_t>(b, o + 16, e.periodFrames);
    put<std::uint32_t>(b, o + 20, e.kind);
  }
  put<std::uint64_t>(b, 2224, targetFrames_);  // reported latency
  return b;
}

cf::Bytes Engine::customPropertyInfo() {
  static constexpr std::uint32_t kSelectors[] = {
      selector::kDriverEngineControl,  selector::kDriverEngineStats,
      selector::kDriverClientSafety,   selector::kDriverVolumeState,
      selector::kDriverGuardedScalar,  selector::kDriverBuildIdentity,
      selector::kDriverSourceActivity, selector::kDriverReservedCt,
      selector::kDriverReservedPcm};
  cf::Bytes b(kCustomPropertyInfoSize, 0);
  // Twelve bytes per property: selector, data type and qualifier type, where 0 means no qualifier.
  // The bound must match kSelectors, and nine entries need 108 bytes.
  for (std::size_t i = 0; i < 9; ++i) {
    put<std::uint32_t>(b, i * 12, kSelectors[i]);
    put<std::uint32_t>(b, i * 12 + 4, fourCC("plst"));
    put<std::uint32_t>(b, i * 12 + 8, 0);
  }
  return b;
}

}  // namespace ostrel::simaudio::driver
