/*
 * Reads and changes the system's default outputs and a device's own level and mute as jobs on a
 * shared queue, and reacts to change notifications from the audio system. Each job captures its
 * inputs by value and writes to shared result storage; the caller copies that result only when the
 * job completed, so a late job cannot touch a caller's variable. Notifications bypass the queue
 * and reach a context that can outlive the Output: a change of defaults runs the armed guard
 * first, then the controller's callback. The guard depends on listen, because notifications are
 * ignored until a callback is set.
 */
#include "audio/Output.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "audio/NativeLevel.h"
#include "audio/Properties.h"
#include "audio/internal/StringRead.h"
#include "platform/base/Result.h"

namespace ostrel::audio {

namespace {

namespace sel = simaudio::selector;
namespace scope = simaudio::scope;
namespace status = simaudio::status;
namespace transport = simaudio::transport;
using simaudio::fourCC;

// Why a job's result is missing, for a failure's message.
const char* outcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::completed:
      return "completed";
    case Outcome::timedOut:
      return "timed out";
    case Outcome::busy:
      return "busy";
    case Outcome::revoked:
      return "revoked";
  }
  return "unknown outcome";
}

// The position in this table is also the index into Context::attached, so one entry's address and
// its attached flag belong together.
constexpr std::array<PropertyAddress, 4> kListened{{
    {sel::kDevices, scope::kGlobal, simaudio::kMainElement},
    {sel::kDefaultOutput, scope::kGlobal, simaudio::kMainElement},
    {sel::kDefaultSystemOutput, scope::kGlobal, simaudio::kMainElement},
    {sel::kServiceRestarted, scope::kGlobal, simaudio::kMainElement},
}};

bool isBluetooth(const Device& d) {
  return d.transportType == fourCC("blue") || d.transportType == fourCC("blea");
}

// A headset in its call profile: one output channel, usable as both defaults.
bool isMonoBluetooth(const Device& d) {
  return isBluetooth(d) && d.alive && d.canBeDefault && d.canBeSystemDefault &&
         d.outputChannels == 1 && !d.uid.empty();
}

// Changes `pair` only when both reads succeed, so a failure leaves the caller's earlier values and
// never a half-updated pair.
bool readPair(CoreAudioPort& port, Pair& pair) {
  Pair read;
  if (getDefaultOutputDevice(port, read.defaultOutput) != status::kNoError ||
      getDefaultSystemOutputDevice(port, read.systemOutput) != status::kNoError) {
    return false;
  }
  pair = read;
  return true;
}

// The device behind the id still carries the UID it was chosen by.
bool stillSameDevice(CoreAudioPort& port, const Device& device) {
  std::string uid;
  return readStringProperty(port, device.objectID, sel::kUid, uid, scope::kGlobal,
                                   simaudio::kMainElement) &&
         uid == device.uid;
}

// Gathers what can be read even when a part fails; `complete` is the only sign that the device
// list and both defaults were all read, so check it before concluding that something is absent.
Snapshot readSnapshot(CoreAudioPort& port) {
  Snapshot s;
  const Inventory inv = inventory(port);
  const bool defaultsRead =
      getDefaultOutputDevice(port, s.defaultOutput) == status::kNoError &&
      getDefaultSystemOutputDevice(port, s.systemOutput) == status::kNoError;
  if (const std::optional<Device> driver = findVirtualDevice(inv.devices)) {
    s.virtualDevice = driver->objectID;
  }
  for (Device& d : suitablePhysicalOutputs(inv.devices)) {
    const bool bluetooth = isBluetooth(d);
    // Bluetooth outputs count as usable without a native volume check; other outputs need a
    // settable volume on the preferred pair. This is worked out before the device is moved into
    // its Target, which empties `d`.
    const bool usable = bluetooth || canUseNativeOutputForSelectedPair(port, d);
    s.targets.push_back(Target{std::move(d), usable, bluetooth});
  }
  for (const Device& d : inv.devices) {
    if (isMonoBluetooth(d)) s.monoBluetooth.push_back(d);
  }
  // Ownership is judged against the same device list as the rest of the snapshot, not a second
  // inventory.
  s.defaultOwnership = defaultOwnership(inv.devices, s.defaultOutput);
  s.systemOwnership = defaultOwnership(inv.devices, s.systemOutput);
  s.complete = inv.listRead && inv.complete && defaultsRead;
  return s;
}

struct ClaimResult {
  bool claimed = false;
  Pair pair;
};

// Makes `device` the default output, and the system output too when asked, writing only what
// differs. With defaults 40 and 40, device 77 and alsoSystem false, only the default is written; a
// read back of 77 and 40 is a successful claim, while alsoSystem true would need 77 and 77.
void claimJob(CoreAudioPort& port, ObjectID device, bool alsoSystem,
              ClaimResult& result) {
  Pair before;
  // Without a readable current default nothing is written, and the result stays unclaimed.
  if (!readPair(port, before) || before.defaultOutput == 0) return;
  bool failed = false;
  if (before.defaultOutput != device) {
    failed = setDefaultOutputDevice(port, device) != status::kNoError;
  }
  if (!failed && alsoSystem && before.systemOutput != device) {
    failed = setDefaultSystemOutputDevice(port, device) != status::kNoError;
  }
  // Read again even after a failed write, so that the caller learns where the defaults really
  // stand.
  readPair(port, result.pair);
  // A write that reported success is not enough: the pair read back must name the device. Id 0 can
  // never be claimed.
  result.claimed = !failed && device != 0 && result.pair.defaultOutput == device &&
                   (!alsoSystem || result.pair.systemOutput == device);
}

// Moves both defaults to the device whatever they were before. A false answer does not mean
// nothing changed: the device may have been lowered or the first default moved before a later step
// failed.
bool selectJob(CoreAudioPort& port, const Device& device, bool attenuate) {
  // Lowering comes before the switch, so that audio does not reach the device at its old level; if
  // it cannot be verified, the defaults stay untouched.
  if (attenuate && !prepareNativeOutputForSafeHandoff(port, device)) return false;
  if (setDefaultOutputDevice(port, device.objectID) != status::kNoError) return false;
  if (setDefaultSystemOutputDevice(port, device.objectID) != status::kNoError) return false;
  Pair after;
  return readPair(port, after) && after.defaultOutput == device.objectID &&
         after.systemOutput == device.objectID && stillSameDevice(port, device);
}

// Moves only the defaults that are ours at this moment and leaves one the user has pointed
// elsewhere. If the default output is ours and the system output is not, only the first is
// written, and the second is left out of the verification.
void handOwnedJob(CoreAudioPort& port, const Device& device, bool attenuate,
                  Output::OwnedHandoff& result) {
  Pair before;
  if (!readPair(port, before)) return;
  const Inventory inv = inventory(port);
  // Ownership is looked up in this list, so an incomplete one could misjudge a default; no write
  // is made on that basis.
  if (!inv.listRead || !inv.complete) return;
  const bool outputOwned =
      defaultOwnership(inv.devices, before.defaultOutput) == Ownership::ours;
  const bool systemOwned =
      defaultOwnership(inv.devices, before.systemOutput) == Ownership::ours;
  // Nothing of ours to move: the result stays empty even though the job itself completes.
  if (!outputOwned && !systemOwned) return;
  if (outputOwned) {
    if (attenuate && !prepareNativeOutputForSafeHandoff(port, device)) return;
    if (setDefaultOutputDevice(port, device.objectID) != status::kNoError) return;
    // Recorded before verification, so the caller can tell a moved but unverified default from one
    // that was never moved.
    result.defaultMoved = true;
  }
  // A failure here does not return at once: the default may already have moved, and the pair is
  // still read back for the caller.
  const bool systemFailed =
      systemOwned && setDefaultSystemOutputDevice(port, device.objectID) != status::kNoError;
  if (!readPair(port, result.pair)) return;
  // A default that was not ours passes without a check. The UID is compared last because the id
  // alone does not prove that the same device is still behind it.
  result.verified = !systemFailed &&
                    (!outputOwned || result.pair.defaultOutput == device.objectID) &&
                    (!systemOwned || result.pair.systemOutput == device.objectID) &&
                    stillSameDevice(port, device);
}

// Runs a write job that answers yes or no. The answer belongs to the job, so a
// caller that stopped waiting leaves nothing behind; it counts only once the
// job completed.
Outcome runFlagWrite(AudioJobQueue& queue, const WriteAuthority& authority,
                     std::uint64_t generation, std::chrono::milliseconds timeout,
                     std::function<bool()> job, bool& answer) {
  answer = false;
  auto result = std::make_shared<std::atomic<bool>>(false);
  const Outcome outcome = queue.runWrite(
      authority, generation, [job = std::move(job), result] { *result = job(); }, timeout);
  // On a timeout `answer` stays false although the job may still finish its write, so callers need
  // the outcome to tell a refusal from an unknown result.
  if (outcome == Outcome::completed) answer = result->load();
  return outcome;
}

}  // namespace

// --------------------------------------------------------------- listening

// Everything a notification reaches. Owned apart from the Output: the audio
// server may call after the Output is gone, so the Output only neutralises it,
// and it is kept for good when listeners may still be attached.
struct Output::Context {
  // Guard state; never held across a hardware call.
  std::mutex mutex;
  std::shared_ptr<CoreAudioPort> port;  // for the guard; cleared when the output goes
  std::optional<UnityGuard> guard;
  std::uint64_t arming = 0;  // tells a guard re-armed meanwhile from the one seen
  // Result of the last guard that fired, kept until takeGuardShot collects it; a later shot
  // overwrites it.
  std::optional<GuardShot> shot;

  // The controller's callback; held while it runs, so that once the output has
  // cleared it no call is under way.
  std::mutex callbackMutex;
  // Empty before the first listen and after neutralise; notify treats both as nobody listening.
  // The callback must not destroy the Output, since neutralise would lock callbackMutex again on
  // the same thread.
  std::function<void(Change)> callback;

  // Atomic because addListeners reads it on a queue job without holding the mutex.
  std::atomic<bool> alive{true};
  // Set once all four listeners were added, and not cleared afterwards, even when they are
  // removed.
  std::atomic<bool> registered{false};
  // One flag per kListened entry, cleared only when a removal succeeded; a flag still set means
  // the server may still call with this context's address.
  std::array<std::atomic<bool>, kListened.size()> attached{};

  bool hasCallback() {
    std::lock_guard lock(callbackMutex);
    return static_cast<bool>(callback);
  }

  // False when the output is gone.
  bool deliver(Change change) {
    std::lock_guard lock(callbackMutex);
    if (!callback) return false;
    callback(change);
    return true;
  }

  // Taking callbackMutex first waits for a running callback to finish. The two locks are taken one
  // after the other, never together. A guard already past its checks holds its own reference to
  // the port and can still finish.
  void neutralise() {
    {
      std::lock_guard lock(callbackMutex);
      callback = nullptr;
    }
    std::lock_guard lock(mutex);
    alive = false;
    guard.reset();
    port.reset();
  }

  bool anyAttached() const {
    for (const auto& a : attached) {
      if (a) return true;
    }
    return false;
  }

  // Tries every entry, attached or not, and keeps the flag where removal fails. Address, function
  // and client pointer must be the same as in the registration.
  void removeListeners(CoreAudioPort& p) {
    for (std::size_t i = 0; i < kListened.size(); ++i) {
      if (p.removePropertyListener(simaudio::kSystemObject, kListened[i], &Output::notify, this) ==
          status::kNoError) {
        attached[i] = false;
      }
    }
  }

  // All four listeners, or none of them (as far as removal allows).
  bool addListeners(CoreAudioPort& p, const std::shared_ptr<Context>& self) {
    // Counts the successful additions: if the third one fails, `added` is 2 and entries 0 and 1
    // are removed again.
    std::size_t added = 0;
    for (; added < kListened.size(); ++added) {
      if (p.addPropertyListener(simaudio::kSystemObject, kListened[added], &Output::notify, this) !=
          status::kNoError) {
        break;
      }
      attached[added] = true;
    }
    if (added < kListened.size()) {
      for (std::size_t i = 0; i < added; ++i) {
        if (p.removePropertyListener(simaudio::kSystemObject, kListened[i], &Output::notify,
                                     this) == status::kNoError) {
          attached[i] = false;
        }
      }
      // With the Output gone, no destructor is left to look after a listener that could not be
      // removed. While it is alive, the destructor finds the set flag and keeps the context
      // itself.
      if (!alive && anyAttached()) keepForGood(self);
      return false;
    }
    // Must come before the check of `alive`. The destructor clears `alive` and then reads
    // `registered`, so at least one side sees the other and removes the listeners; in the reverse
    // order both could miss.
    registered = true;
    if (!alive) {
      // The output went while this job waited for the server.
      removeListeners(p);
      if (anyAttached()) keepForGood(self);
    }
    return true;
  }

  void runGuard();

  // A context the server may still call stays valid until the process ends.
  static void keepForGood(std::shared_ptr<Context> context) {
    static std::mutex keptMutex;
    // Allocated and never deleted, because a plain static vector would be destroyed during exit,
    // when a notification could still arrive.
    static auto* kept = new std::vector<std::shared_ptr<Context>>();
    std::lock_guard lock(keptMutex);
    kept->push_back(std::move(context));
  }
};

// Fires the armed guard at most once, when its device has become the default output. The state is
// copied under the lock, the hardware is asked without it, and the lock is taken again to claim
// the guard, so arming and disarming never wait for the server.
void Output::Context::runGuard() {
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<CoreAudioPort> p;
  ObjectID guarded = 0;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mutex);
    if (!guard || !port) return;
    guarded = guard->device.objectID;
    seen = arming;
    p = port;
  }
  // Straight to the server, not through the job queue: this has to act before
  // anything else reacts to the new default.
  ObjectID current = 0;
  // Another device is the default, or it could not be read: the guard stays armed for the next
  // notification.
  if (getDefaultOutputDevice(*p, current) != status::kNoError || current != guarded) return;
  UnityGuard fired;
  {
    std::lock_guard lock(mutex);
    // Disarmed, fired on another thread or re-armed meanwhile. If `seen` was 4 and a new arming
    // made it 5, the new guard is left for its own notification.
    if (!guard || arming != seen) return;
    fired = std::move(*guard);
    // Moving out of an optional leaves it engaged, so the reset is what makes the guard fire only
    // once.
    guard.reset();
  }
  bool ok = true;
  // Muting first silences the device while its level is still being read and lowered.
  if (fired.mute) ok = applyNativeOutputMute(*p, fired.device, true);
  float level = 0;
  // An unreadable or non-finite level is not overwritten; the shot is only marked as failed.
  if (!readNativeOutputListeningLevel(*p, fired.device, level) || !std::isfinite(level)) {
    ok = false;
  } else if (level > fired.level + kLevelTolerance) {
    // Only ever lowers: with a guard level of 0.3, a reading of 1.0 is written down to 0.3 and a
    // reading of 0.2 stays. The write stands left of `&&` so that it runs even when muting failed.
    ok = applyNativeOutputListeningLevel(*p, fired.device, fired.level) && ok;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  std::lock_guard lock(mutex);
  shot = GuardShot{static_cast<std::int64_t>(elapsed.count()), ok};
}

// Called by the audio system with one or more changed addresses, which are handled in order. It
// reports no error whatever happens, and an exception ends the handling of the remaining
// addresses.
OSStatus Output::notify(ObjectID, std::uint32_t count,
                             const PropertyAddress* addresses, void* client) {
  auto* context = static_cast<Context*>(client);
  if (context == nullptr || addresses == nullptr || count == 0 || !context->hasCallback()) {
    return status::kNoError;
  }
  try {
    for (std::uint32_t i = 0; i < count; ++i) {
      Change change = Change::defaults;
      switch (addresses[i].selector) {
        case sel::kServiceRestarted:
          change = Change::restarted;
          break;
        case sel::kDevices:
          change = Change::deviceList;
          break;
        default:
          // Both default selectors land here. The guard acts before the callback is told, so the
          // controller reacts to a device that has already been lowered.
          context->runGuard();
          break;
      }
      // The callback was cleared while this notification was being handled, so the remaining
      // addresses have no receiver.
      if (!context->deliver(change)) break;
    }
  } catch (...) {
    // Called by the audio system: whatever the controller's listener threw ends here.
    std::fprintf(stderr, "audio listener threw: %s\n", foundation::describeCurrentException());
  }
  return status::kNoError;
}

// ------------------------------------------------------------------ Output

const Target* Snapshot::find(std::string_view uid) const {
  // The returned pointer refers into this snapshot and is valid only while the snapshot lives and
  // its targets are unchanged.
  for (const Target& t : targets) {
    if (t.device.uid == uid) return &t;
  }
  return nullptr;
}

const Device* Snapshot::findMonoBluetooth(std::string_view uid) const {
  if (uid.empty()) return nullptr;
  for (const Device& d : monoBluetooth) {
    if (d.uid == uid) return &d;
  }
  return nullptr;
}

Output::Output(std::shared_ptr<CoreAudioPort> port,
               std::shared_ptr<AudioJobQueue> queue,
               std::shared_ptr<const WriteAuthority> authority)
    : Output(std::move(port), std::move(queue), std::move(authority), Timeouts{}) {}

Output::Output(std::shared_ptr<CoreAudioPort> port,
               std::shared_ptr<AudioJobQueue> queue,
               std::shared_ptr<const WriteAuthority> authority, Timeouts timeouts)
    : port_(std::move(port)),
      queue_(std::move(queue)),
      authority_(std::move(authority)),
      timeouts_(timeouts),
      context_(std::make_shared<Context>()) {
  // Uses the member, since the parameter `port` has already been moved from.
  context_->port = port_;
}

// Neutralises the context first, so that no callback runs from here on, then has the listeners
// removed on the queue. If removal cannot be confirmed, the context is kept for good rather than
// freed under a server that may still call it.
Output::~Output() {
  try {
    context_->neutralise();
    if (context_->registered && port_) {
      // The job holds its own references to port and context, so it can finish after the Output is
      // destroyed.
      const Outcome outcome = queue_->run(
          [port = port_, context = context_] {
            context->removeListeners(*port);
            if (context->anyAttached()) Context::keepForGood(context);
          },
          timeouts_.removal);
      // A job that timed out decides for itself when it returns.
      if (outcome == Outcome::busy) Context::keepForGood(context_);
    } else if (context_->anyAttached()) {
      // Reached when an incomplete registration could not be fully undone, or when there is no
      // port to remove listeners with.
      Context::keepForGood(context_);
    }
  } catch (const std::exception&) {
    Context::keepForGood(context_);
  }
}

// `out` changes only on completion. Here and in the other calls that return an Outcome, busy also
// stands for a missing port or an exception.
Outcome Output::read(Snapshot& out, milliseconds timeout) {
  sequence_.check("Output::read");
  try {
    if (!port_) return Outcome::busy;
    auto snapshot = std::make_shared<Snapshot>();
    const Outcome outcome =
        queue_->run([port = port_, snapshot] { *snapshot = readSnapshot(*port); }, timeout);
    if (outcome == Outcome::completed) out = std::move(*snapshot);
    return outcome;
  } catch (const std::exception&) {
    return Outcome::busy;
  }
}

Outcome Output::claim(ObjectID device, std::uint64_t generation, milliseconds timeout,
                      bool& claimed, ClaimOptions options) {
  sequence_.check("Output::claim");
  claimed = false;
  Outcome outcome = Outcome::busy;
  try {
    if (port_) {
      auto result = std::make_shared<ClaimResult>();
      outcome = queue_->runWrite(
          *authority_, generation,
          [port = port_, device, alsoSystem = options.alsoSystem, result] {
            claimJob(*port, device, alsoSystem, *result);
          },
          timeout);
      if (outcome == Outcome::completed) {
        claimed = result->claimed;
        // Filled in even when the claim failed, so the caller can see which devices are the
        // defaults now.
        if (options.pair) *options.pair = result->pair;
        return outcome;
      }
    }
  } catch (const std::exception&) {
    outcome = Outcome::busy;
  }
  // Every path without a completed job ends here, so that the caller's pair never keeps values
  // from an earlier call.
  if (options.pair) *options.pair = Pair{};
  return outcome;
}

Outcome Output::releaseOwned(float savedLevel, std::uint64_t generation, milliseconds timeout,
                             bool& released) {
  sequence_.check("Output::releaseOwned");
  released = false;
  try {
    if (!port_) return Outcome::busy;
    return runFlagWrite(
        *queue_, *authority_, generation, timeout,
        [port = port_, savedLevel] {
          return releaseCorvaleDefaultsAfterExit(*port, savedLevel).released;
        },
        released);
  } catch (const std::exception&) {
    return Outcome::busy;
  }
}

Outcome Output::select(const Device& device, bool attenuate, std::uint64_t generation,
                       milliseconds timeout, bool& selected) {
  sequence_.check("Output::select");
  selected = false;
  try {
    if (!port_) return Outcome::busy;
    // `device` is copied into the job, because the caller's reference may be gone if the job runs
    // on after a timeout.
    return runFlagWrite(
        *queue_, *authority_, generation, timeout,
        [port = port_, device, attenuate] { return selectJob(*port, device, attenuate); },
        selected);
  } catch (const std::exception&) {
    return Outcome::busy;
  }
}

Outcome Output::handOwnedTo(const Device& device, bool attenuate, std::uint64_t generation,
                            milliseconds timeout, OwnedHandoff& result) {
  sequence_.check("Output::handOwnedTo");
  result = OwnedHandoff{};
  try {
    if (!port_) return Outcome::busy;
    auto handoff = std::make_shared<OwnedHandoff>();
    const Outcome outcome = queue_->runWrite(
        *authority_, generation,
        [port = port_, device, attenuate, handoff] {
          handOwnedJob(*port, device, attenuate, *handoff);
        },
        timeout);
    if (outcome == Outcome::completed) result = *handoff;
    return outcome;
  } catch (const std::exception&) {
    return Outcome::busy;
  }
}

foundation::Result<float> Output::readLevel(const Device& device, milliseconds timeout) {
  sequence_.check("Output::readLevel");
  using Read = foundation::Result<float>;
  try {
    if (!port_) return Read::failure("no audio port");
    // Starts at -1, which no valid level uses, so an untouched value means that the device could
    // not be read.
    auto value = std::make_shared<std::atomic<float>>(-1.0f);
    const Outcome outcome = queue_->run(
        [port = port_, device, value] {
          float read = 0;
          if (readNativeOutputListeningLevel(*port, device, read)) *value = read;
        },
        timeout);
    if (outcome != Outcome::completed) return Read::failure(outcomeText(outcome));
    const float read = value->load();
    // Written as a negated comparison so that NaN is refused too: `NaN >= 0` is false. A level of
    // 0.0 passes, the initial -1 does not.
    if (!(read >= 0.0f)) return Read::failure("level not readable");
    return read;
  } catch (const std::exception& e) {
    return Read::failure(e.what());
  }
}

// With `restore`, a large raise is ramped instead of written at once. True means that the
// requested level was verified.
bool Output::setLevel(const Device& device, float level, bool restore, std::uint64_t generation,
                      milliseconds timeout) {
  sequence_.check("Output::setLevel");
  try {
    if (!port_) return false;
    bool written = false;
    const Outcome outcome = runFlagWrite(
        *queue_, *authority_, generation, timeout,
        [port = port_, device, level, restore] {
          if (!restore) return applyNativeOutputListeningLevel(*port, device, level);
          if (restoreNativeOutputListeningLevel(*port, device, level)) return true;
          // A failed restore must not leave the device loud.
          prepareNativeOutputForSafeHandoff(*port, device);
          // Still a failure even if the lowering worked: the device is then at or below the safe
          // level of 0.1, not at the level asked for.
          return false;
        },
        written);
    return outcome == Outcome::completed && written;
  } catch (const std::exception&) {
    return false;
  }
}

foundation::Result<bool> Output::readMute(const Device& device, milliseconds timeout) {
  sequence_.check("Output::readMute");
  using Read = foundation::Result<bool>;
  try {
    if (!port_) return Read::failure("no audio port");
    // Three states in one value: -1 not read, 0 not muted, 1 muted.
    auto value = std::make_shared<std::atomic<int>>(-1);
    const Outcome outcome = queue_->run(
        [port = port_, device, value] {
          bool read = false;
          if (readNativeOutputMute(*port, device, read)) *value = read ? 1 : 0;
        },
        timeout);
    if (outcome != Outcome::completed) return Read::failure(outcomeText(outcome));
    if (value->load() == -1) return Read::failure("mute not readable");
    return value->load() == 1;
  } catch (const std::exception& e) {
    return Read::failure(e.what());
  }
}

bool Output::setMute(const Device& device, bool muted, std::uint64_t generation,
                     milliseconds timeout) {
  sequence_.check("Output::setMute");
  try {
    if (!port_) return false;
    bool written = false;
    const Outcome outcome = runFlagWrite(
        *queue_, *authority_, generation, timeout,
        [port = port_, device, muted] {
          return applyNativeOutputMute(*port, device, muted);
        },
        written);
    return outcome == Outcome::completed && written;
  } catch (const std::exception&) {
    return false;
  }
}

// Replaces any guard already armed. Arming does not look at the current default, so it has to
// happen before the switch whose notification should fire it.
void Output::armUnityGuard(const Device& device, float level, bool mute) {
  sequence_.check("Output::armUnityGuard");
  try {
    std::lock_guard lock(context_->mutex);
    context_->guard = UnityGuard{device, level, mute};
    // Raised under the same lock as the guard, so a runGuard that saw the previous one notices the
    // change and gives up.
    ++context_->arming;
  } catch (const std::exception& error) {
    // The lock or the copy of the device failed: the guard stays unarmed.
    std::fprintf(stderr, "unity guard not armed: %s\n", error.what());
  }
}

// Stops a guard that has not fired yet. One that runGuard has already claimed goes on with its
// writes and can still leave a shot afterwards.
void Output::disarmUnityGuard() {
  sequence_.check("Output::disarmUnityGuard");
  std::lock_guard lock(context_->mutex);
  context_->guard.reset();
}

std::optional<Output::GuardShot> Output::takeGuardShot() {
  sequence_.check("Output::takeGuardShot");
  std::lock_guard lock(context_->mutex);
  // Clears the stored shot, so each one is reported once; the result is empty when no guard has
  // finished since the last call.
  return std::exchange(context_->shot, std::nullopt);
}

bool Output::listen(std::function<void(Change)> onChange) {
  sequence_.check("Output::listen");
  try {
    if (listening_) return true;
    // An earlier call may have timed out while its job went on to attach all the listeners; this
    // call then succeeds without adding them twice.
    if (context_->registered) {
      listening_ = true;
      return true;
    }
    {
      std::lock_guard lock(context_->callbackMutex);
      // Set before the listeners are added, because notify drops whatever arrives without a
      // callback. The first callback stays: a repeated call after a failure does not replace it.
      if (!context_->callback) context_->callback = std::move(onChange);
    }
    if (!port_) return false;
    auto added = std::make_shared<std::atomic<bool>>(false);
    const Outcome outcome = queue_->run([port = port_, context = context_,
                                        added] { *added = context->addListeners(*port, context); },
                                       timeouts_.listen);
    // A timeout counts as not listening for now, even if the job succeeds later; the next call
    // finds that out through `registered`.
    listening_ = outcome == Outcome::completed && added->load();
    return listening_;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ostrel::audio
