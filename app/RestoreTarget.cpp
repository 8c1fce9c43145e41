/*
 * Moves both default outputs to a physical device and reports the outcome as an exit code. The
 * entry point passes the installer state, token, consent and instance lock checks in that order,
 * and only then opens the audio port. The work under the lock picks a target, lowers its level,
 * notes the current defaults, switches the two one after the other and reads them back. Since
 * devices can vanish or be renumbered between steps, the target is looked up again by UID and
 * object id around each write. A failure after the first write triggers an attempt to put the
 * earlier pair back.
 */
#include "app/RestoreTarget.h"

#include <exception>
#include <utility>
#include <vector>

#include "audio/DefaultOutputs.h"
#include "audio/NativeLevel.h"
#include "audio/Properties.h"
#include "audio/Status.h"
#include "settings/Settings.h"

namespace ostrel::app {

namespace {

namespace sel = simaudio::selector;
namespace st = simaudio::status;
using audio::Device;

// The object's UID read again now equals `uid` byte for byte (never for an empty UID).
bool uidReadsAgain(audio::CoreAudioPort& port, audio::ObjectID object, std::string_view uid) {
  // Without the empty check, an empty string read back would match an empty UID and confirm
  // nothing.
  return !uid.empty() && audio::stringProperty(port, object, sel::kUid) == uid;
}

// A fresh inventory, only when its list and every device were read.
std::optional<std::vector<Device>> completeInventory(audio::CoreAudioPort& port) {
  audio::Inventory inventory = audio::inventory(port);
  // A partial list could hide a second device with the same UID, and the callers' match count of
  // one would then prove nothing.
  if (!inventory.listRead || !inventory.complete) return std::nullopt;
  return std::move(inventory.devices);
}

// The hardware work, under the instance lock.
int restoreHoldingLock(const CommandLineAudio& env, audio::CoreAudioPort& port) {
  const std::optional<Device> target = commandLineTarget(port, env.defaults.get());
  if (!target) {
    env.writeErr(kNoPhysicalOutputMessage);
    return 2;
  }
  // Lowered before any default is written, because sound can reach the device as soon as it
  // becomes the default.
  if (!audio::prepareNativeOutputForSafeHandoff(port, *target)) {
    env.writeErr(kLevelNotLoweredMessage);
    return 5;
  }

  std::optional<CommandLineDefaultIdentity> previousOutput;
  std::optional<CommandLineDefaultIdentity> previousSystemOutput;
  // The failure line; from the first default write on, the previous pair is put back.
  auto fail = [&](audio::OSStatus status, bool rollBack) {
    env.writeErr(std::string(kCouldNotRestorePrefix) + audio::osStatusString(status) + "\n");
    // Only calls made after the first write pass true for rollBack. Both identities have been
    // checked by then, so the dereferences hold a value. Exit code 3 means the pair was restored
    // or never touched, 4 that the rollback could not be confirmed.
    if (rollBack && !restoreCommandLineDefaultPair(port, *previousOutput, *previousSystemOutput)) {
      env.writeErr(kRollbackUnverifiedMessage);
      return 4;
    }
    return 3;
  };

  audio::ObjectID outputID = 0;
  audio::ObjectID systemOutputID = 0;
  if (audio::getDefaultOutputDevice(port, outputID) != 0 ||
      audio::getDefaultSystemOutputDevice(port, systemOutputID) != 0) {
    return fail(st::kBadDevice, false);
  }
  // Id and UID are kept together so that a rollback can tell the same device from another one that
  // has since taken over its id.
  previousOutput = commandLineDefaultIdentity(port, outputID);
  previousSystemOutput = commandLineDefaultIdentity(port, systemOutputID);
  if (!previousOutput || !previousSystemOutput) return fail(st::kBadDevice, false);

  // Choosing and lowering took time, so the device is looked up again and lowered again just
  // before the write.
  std::optional<Device> current = currentCommandLineTarget(port, *target);
  if (!prepareCurrentCommandLineTarget(port, current, target->uid)) {
    return fail(st::kBadDevice, false);
  }

  const audio::ObjectID id = current->objectID;
  const audio::OSStatus written = audio::setDefaultOutputDevice(port, id);
  current = currentCommandLineTarget(port, *target);
  // An error status doesn't prove that the default stayed as it was, so this case rolls back too.
  if (written != 0) return fail(written, true);
  // The level is checked again after the first switch, before the system output follows.
  if (!prepareCurrentCommandLineTarget(port, current, target->uid)) {
    return fail(st::kBadDevice, true);
  }
  if (audio::setDefaultSystemOutputDevice(port, id) != 0) return fail(st::kUnspecified, true);

  current = currentCommandLineTarget(port, *target);
  audio::ObjectID outputNow = 0;
  audio::ObjectID systemOutputNow = 0;
  // Write statuses alone are not enough: both defaults are read back and must equal the target's
  // id. The lowering comes last, so it runs only once both ids match.
  const bool verified = current && audio::getDefaultOutputDevice(port, outputNow) == 0 &&
                        audio::getDefaultSystemOutputDevice(port, systemOutputNow) == 0 &&
                        outputNow == target->objectID && systemOutputNow == target->objectID &&
                        prepareCurrentCommandLineTarget(port, current, target->uid);
  if (!verified) return fail(st::kUnspecified, true);

  env.writeOut(std::string(kRestoredPrefix) + target->name + ".\n");
  // A record only an earlier version wrote: its device must come back before uninstalling.
  if (env.defaults && env.defaults->objectFor("pendingBufferRestore").is(cf::Type::Dictionary)) {
    // The switch stands and its success line is already out; code 6 only adds that the recovery
    // record remains.
    env.writeErr(kBufferRecoveryPendingMessage);
    return 6;
  }
  return 0;
}

}  // namespace

// Each refusal before the lock returns directly, since there is nothing to give back. From the
// lock on, every path, including a caught standard exception, runs through the single release at
// the end.
int restoreTargetWithInstallerConsent(const CommandLineAudio& env,
                                      const std::optional<std::string>& token) {
  bool held = false;
  int code = 4;
  try {
    // Any nonzero state blocks the restore, so both 1 and 2 end in 75.
    if (env.installerStartupState() != 0) {
      env.writeErr(kTransactionPendingMessage);
      return 75;
    }
    if (!token) {
      env.writeErr(kNoTokenMessage);
      return 8;
    }
    if (!env.consentFileMatches(*token)) {
      env.writeErr(kNoHandoffMessage);
      return 8;
    }
    if (!env.acquireInstanceLock()) {
      env.writeErr(kRunningMessage);
      return 7;
    }
    // Set only after the lock was obtained, so an exception thrown earlier does not release a lock
    // this process doesn't hold.
    held = true;
    // The port is opened only now: no hardware is touched before the lock is held.
    const std::shared_ptr<audio::CoreAudioPort> port = env.openPort ? env.openPort() : nullptr;
    if (port) {
      code = restoreHoldingLock(env, *port);
    } else {
      env.writeErr(kNoPhysicalOutputMessage);
      code = 2;
    }
  } catch (const std::exception&) {
    // Nothing is known about the defaults any more: the installer must not assume them.
    code = 4;
  }
  if (held) env.releaseInstanceLock();
  return code;
}

std::optional<Device> commandLineTarget(audio::CoreAudioPort& port,
                                        foundation::UserDefaults* defaults) {
  // Completeness is not demanded for this first choice; the restore checks it later through
  // currentCommandLineTarget().
  const std::vector<Device> suitable = audio::suitablePhysicalOutputs(audio::inventory(port).devices);
  const settings::Snapshot snapshot = settings::load(defaults);
  auto accepted = [&](const Device& d) { return audio::canUseNativeOutputForSelectedPair(port, d); };

  if (!snapshot.targetDeviceUID.empty()) {
    const Device* saved = nullptr;
    int matches = 0;
    for (const Device& d : suitable) {
      if (d.uid == snapshot.targetDeviceUID) {
        saved = &d;
        ++matches;
      }
    }
    // Two devices sharing the saved UID give matches == 2, and the choice falls through to the
    // default output rather than guessing. A count of one also means that saved is set.
    if (matches == 1 && accepted(*saved)) return *saved;
  }
  audio::ObjectID defaultID = 0;
  if (audio::getDefaultOutputDevice(port, defaultID) == 0 && defaultID != 0) {
    for (const Device& d : suitable) {
      if (d.objectID == defaultID) {
        if (accepted(d)) return d;
        // The default was found but not accepted, so the search moves on to the built-in pass.
        break;
      }
    }
  }
  // Within this pass and the next, the inventory order decides between several accepted devices.
  for (const Device& d : suitable) {
    if (d.transportType == simaudio::transport::kBuiltIn && accepted(d)) return d;
  }
  for (const Device& d : suitable) {
    if (accepted(d)) return d;
  }
  return std::nullopt;
}

std::optional<Device> currentCommandLineTarget(audio::CoreAudioPort& port, const Device& target) {
  const auto devices = completeInventory(port);
  if (!devices) return std::nullopt;
  std::optional<Device> match;
  int matches = 0;
  for (const Device& d : audio::suitablePhysicalOutputs(*devices)) {
    if (d.uid == target.uid) {
      match = d;
      ++matches;
    }
  }
  // The count is tested first, so match holds a value when it is read. A device that came back
  // with the same UID but a new id is refused, as the caller's id would be stale. The UID read
  // comes last to catch a change since the inventory.
  if (matches != 1 || match->objectID != target.objectID ||
      !audio::canUseNativeOutputForSelectedPair(port, *match) ||
      !uidReadsAgain(port, match->objectID, target.uid)) {
    return std::nullopt;
  }
  return match;
}

bool prepareCurrentCommandLineTarget(audio::CoreAudioPort& port, const std::optional<Device>& current,
                                     std::string_view uid) {
  // Not a mere test: it lowers the device's level. The UID is read after the lowering, so the
  // answer is as fresh as possible when the caller writes the default.
  return current && audio::prepareNativeOutputForSafeHandoff(port, *current) &&
         uidReadsAgain(port, current->objectID, uid);
}

std::optional<CommandLineDefaultIdentity> commandLineDefaultIdentity(audio::CoreAudioPort& port,
                                                                     audio::ObjectID id) {
  if (id == 0) return std::nullopt;
  std::string uid = audio::stringProperty(port, id, sel::kUid);
  if (uid.empty()) return std::nullopt;
  return CommandLineDefaultIdentity{id, std::move(uid)};
}

std::optional<Device> currentCommandLineDefault(audio::CoreAudioPort& port,
                                                const CommandLineDefaultIdentity& identity) {
  const auto devices = completeInventory(port);
  if (!devices) return std::nullopt;
  const std::optional<Device> device =
      audio::findByUIDAndObjectID(*devices, identity.uid, identity.objectID);
  // An alive flag that could not be read counts as not alive. Being a physical output is not
  // required here, so the driver's own device can pass and be put back as a previous default.
  if (!device || !device->aliveRead || !device->alive || !device->canBeDefault ||
      !device->canBeSystemDefault || device->outputChannels < 2 ||
      !uidReadsAgain(port, device->objectID, identity.uid)) {
    return std::nullopt;
  }
  return device;
}

bool commandLineDefaultSafeToSelect(audio::CoreAudioPort& port, const Device& device) {
  // The driver's device plays through Corvale's own level: it is never lowered here.
  if (device.uid == audio::kVirtualDeviceUID) {
    return uidReadsAgain(port, device.objectID, device.uid);
  }
  return audio::isSuitablePhysicalOutput(device) &&
         audio::prepareNativeOutputForSafeHandoff(port, device) &&
         uidReadsAgain(port, device.objectID, device.uid);
}

bool restoreCommandLineDefaultPair(audio::CoreAudioPort& port,
                                   const CommandLineDefaultIdentity& output,
                                   const CommandLineDefaultIdentity& systemOutput) {
  const std::optional<Device> out = currentCommandLineDefault(port, output);
  if (!out || !commandLineDefaultSafeToSelect(port, *out) ||
      audio::setDefaultOutputDevice(port, out->objectID) != 0) {
    return false;
  }
  // Looked up only after the first write, so the check reflects the devices as they are now and
  // not before that switch.
  const std::optional<Device> system = currentCommandLineDefault(port, systemOutput);
  if (!system || !commandLineDefaultSafeToSelect(port, *system) ||
      audio::setDefaultSystemOutputDevice(port, system->objectID) != 0) {
    return false;
  }
  audio::ObjectID outputNow = 0;
  audio::ObjectID systemOutputNow = 0;
  // Each default is compared with its own earlier id, as the two may have been different devices:
  // with 41 and 57 before, both reading 41 counts as a failure.
  return audio::getDefaultOutputDevice(port, outputNow) == 0 &&
         audio::getDefaultSystemOutputDevice(port, systemOutputNow) == 0 &&
         outputNow == output.objectID && systemOutputNow == systemOutput.objectID;
}

}  // namespace ostrel::app
