/*
 * Reads and writes the two system-wide default outputs, decides whether each belongs to the
 * virtual device, and hands them back to the built-in speakers. The hand-back is a loop of passes
 * that share one HandBack: each pass takes a fresh picture of defaults and devices, then performs
 * at most one step, lowering the speakers, moving one default, or finishing. Lowering comes in an
 * earlier pass than the first move, and the level is ramped up only once neither default is on the
 * virtual device. Whatever changes between passes is therefore noticed before the next step.
 */
#include "audio/DefaultOutputs.h"

#include <exception>
#include <optional>
#include <string>

#include "audio/NativeLevel.h"
#include "audio/Properties.h"
#include "audio/internal/StringRead.h"

namespace ostrel::audio {

namespace {

namespace sel = simaudio::selector;
namespace scope = simaudio::scope;
namespace status = simaudio::status;

// With both defaults ours and nothing changing, pass 1 lowers the speakers, pass 2 moves the
// system default, pass 3 moves the output default and pass 4 finishes. The other six passes absorb
// pictures that changed midway and refused writes.
constexpr int kMaxPasses = 10;

// `id` is written only on success, so a failed read leaves the caller's value as it was.
OSStatus readDefault(CoreAudioPort& port, std::uint32_t selector, ObjectID& id) {
  ObjectID value = 0;
  std::uint32_t size = sizeof(value);
  const OSStatus st = port.getPropertyData(
      simaudio::kSystemObject, propertyAddress(selector, scope::kGlobal, simaudio::kMainElement),
      size, &value);
  if (st != status::kNoError) return st;
  // The call can succeed yet report another size; `value` would then not be a whole object ID.
  if (size != sizeof(value)) return status::kBadPropertySize;
  id = value;
  return status::kNoError;
}

OSStatus writeDefault(CoreAudioPort& port, std::uint32_t selector, ObjectID id) {
  return port.setPropertyData(simaudio::kSystemObject,
                              propertyAddress(selector, scope::kGlobal, simaudio::kMainElement),
                              sizeof(id), &id);
}

// May be null; the overloads without a port turn that into kUnspecified instead of calling through
// it.
CoreAudioPort* production() {
  return productionCoreAudioPort().get();
}

// Both defaults, read as one pair; false when either read fails or gives 0.
struct Defaults {
  ObjectID output = 0;
  ObjectID system = 0;
  friend bool operator==(const Defaults&, const Defaults&) = default;
};

// `out` changes only when both reads succeed. The two are separate calls, so a change can fall
// between them; callers read the pair again and compare.
bool readDefaults(CoreAudioPort& port, Defaults& out) {
  Defaults d;
  if (getDefaultOutputDevice(port, d.output) != status::kNoError || d.output == 0) return false;
  if (getDefaultSystemOutputDevice(port, d.system) != status::kNoError || d.system == 0) {
    return false;
  }
  out = d;
  return true;
}

// The pointer refers into `devices` and is good only while that vector lives unchanged.
const Device* deviceWithID(const std::vector<Device>& devices, ObjectID id) {
  for (const Device& d : devices) {
    if (d.objectID == id) return &d;
  }
  return nullptr;
}

// The device's UID read afresh; false when the read fails.
bool freshUID(CoreAudioPort& port, ObjectID id, std::string& uid) {
  return readStringProperty(port, id, sel::kUid, uid, scope::kGlobal, simaudio::kMainElement);
}

// The device behind `id` still carries the UID the inventory saw.
bool uidUnchanged(CoreAudioPort& port, const std::vector<Device>& devices, ObjectID id) {
  const Device* d = deviceWithID(devices, id);
  std::string uid;
  return d && freshUID(port, id, uid) && uid == d->uid;
}

// Both parts must match, so neither a reused object ID nor a UID that came back under a new ID
// passes for the same device.
bool sameDevice(const Device& a, const Device& b) {
  return a.objectID == b.objectID && a.uid == b.uid;
}

// State of one hand-back across its passes.
struct HandBack {
  CoreAudioPort& port;
  std::optional<Device> remembered;  // the speakers this call works on
  bool attenuated = false;           // this call lowered them
  bool switched = false;             // this call moved a default to them
};

// Moves one default that is still ours to the remembered speakers, unless any
// re-check fails; the next pass looks again either way.
void moveOneDefault(HandBack& h, const Defaults& first, Ownership systemOwnership) {
  // Needs at least one default to be ours. The system default goes first; the output default is
  // replaced only when the system default is not ours, so two owned defaults take two passes.
  const bool replaceSystem = systemOwnership == Ownership::ours;
  const ObjectID replaced = replaceSystem ? first.system : first.output;

  // The pass's own inventory may be outdated by now, so ownership and speakers are judged again
  // from a new one.
  const Inventory fresh = inventory(h.port);
  if (!fresh.listRead || !fresh.complete) return;
  if (defaultOwnership(fresh.devices, replaced) != Ownership::ours) return;
  const std::optional<Device> speakers = findUniqueBuiltInSpeakerOutput(fresh.devices);
  if (!speakers || !sameDevice(*speakers, *h.remembered)) return;
  // Something else may have raised the level since the earlier pass lowered it. Speakers that were
  // playing already were never lowered and skip this test.
  if (h.attenuated && !nativeOutputRemainsSafelyAttenuated(h.port, *speakers)) return;
  std::string uid;
  if (!freshUID(h.port, speakers->objectID, uid) || uid != h.remembered->uid) return;
  if (!freshUID(h.port, replaced, uid) || uid != kVirtualDeviceUID) return;
  Defaults now;
  // Comes last, right before the write, so that a default chosen by someone else in the meantime
  // is not overwritten if it can be seen here.
  if (!readDefaults(h.port, now) || now != first) return;

  const OSStatus st = replaceSystem ? setDefaultSystemOutputDevice(h.port, speakers->objectID)
                                         : setDefaultOutputDevice(h.port, speakers->objectID);
  // A refused write is not fatal: the next pass looks again.
  if (st == status::kNoError) h.switched = true;
}

// Both defaults are off the driver's device.
ReleaseResult finish(HandBack& h, float savedLevel) {
  // Without both a move and a lowering by this call there is no level to bring back, and the
  // hand-back still counts as done.
  if (!(h.switched && h.attenuated)) return ReleaseResult{true, false};
  // Only a device this call lowered is ramped; a failed ramp leaves it lowered.
  if (!restoreNativeOutputListeningLevel(h.port, *h.remembered, savedLevel)) {
    // The failed ramp may have raised the level partway, so it is lowered again; the call reports
    // failure whatever this returns.
    prepareNativeOutputForSafeHandoff(h.port, *h.remembered);
    return {};
  }
  return ReleaseResult{true, true};
}

}  // namespace

OSStatus getDefaultOutputDevice(CoreAudioPort& port, ObjectID& id) {
  return readDefault(port, sel::kDefaultOutput, id);
}

OSStatus getDefaultOutputDevice(ObjectID& id) {
  CoreAudioPort* port = production();
  return port ? getDefaultOutputDevice(*port, id) : status::kUnspecified;
}

OSStatus getDefaultSystemOutputDevice(CoreAudioPort& port, ObjectID& id) {
  return readDefault(port, sel::kDefaultSystemOutput, id);
}

OSStatus getDefaultSystemOutputDevice(ObjectID& id) {
  CoreAudioPort* port = production();
  return port ? getDefaultSystemOutputDevice(*port, id) : status::kUnspecified;
}

OSStatus setDefaultOutputDevice(CoreAudioPort& port, ObjectID id) {
  return writeDefault(port, sel::kDefaultOutput, id);
}

OSStatus setDefaultOutputDevice(ObjectID id) {
  CoreAudioPort* port = production();
  return port ? setDefaultOutputDevice(*port, id) : status::kUnspecified;
}

OSStatus setDefaultSystemOutputDevice(CoreAudioPort& port, ObjectID id) {
  return writeDefault(port, sel::kDefaultSystemOutput, id);
}

OSStatus setDefaultSystemOutputDevice(ObjectID id) {
  CoreAudioPort* port = production();
  return port ? setDefaultSystemOutputDevice(*port, id) : status::kUnspecified;
}

// Answers ours or foreign only when `id` names exactly one living device whose UID no other entry
// shares; every doubt gives unknown. For example, IDs 5 and 9 with the same UID are both unknown,
// even if that UID is the virtual device's.
Ownership defaultOwnership(const std::vector<Device>& devices, ObjectID id) {
  if (devices.empty() || id == 0) return Ownership::unknown;
  const Device* found = nullptr;
  for (const Device& d : devices) {
    if (d.objectID != id) continue;
    if (found) return Ownership::unknown;
    found = &d;
  }
  if (!found || found->uid.empty() || !found->aliveRead || !found->alive) {
    return Ownership::unknown;
  }
  for (const Device& d : devices) {
    if (&d != found && d.uid == found->uid) return Ownership::unknown;
  }
  return found->uid == kVirtualDeviceUID ? Ownership::ours : Ownership::foreign;
}

ReleaseResult releaseCorvaleDefaultsAfterExit(CoreAudioPort& port, float savedLevel) {
  try {
    HandBack h{port, std::nullopt, false, false};
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      Defaults first;
      if (!readDefaults(port, first)) return {};
      const Inventory inv = inventory(port);
      if (!inv.listRead || !inv.complete) return {};
      Defaults again;
      if (!readDefaults(port, again)) return {};
      // The defaults moved while the devices were being listed, so the two don't describe one
      // moment; the pass is used up and the next starts over.
      if (again != first) continue;

      const Ownership output = defaultOwnership(inv.devices, first.output);
      const Ownership system = defaultOwnership(inv.devices, first.system);
      const bool known = output != Ownership::unknown && system != Ownership::unknown;

      // A default the device list does not hold means the list and the
      // defaults disagree; nothing is moved on such a picture.
      if (!deviceWithID(inv.devices, first.output) || !deviceWithID(inv.devices, first.system)) {
        return {};
      }
      // A foreign or owned default is verified when both are known. When the other one is unknown,
      // only an owned default is, since it alone can still be moved.
      if ((known || output == Ownership::ours) && !uidUnchanged(port, inv.devices, first.output)) {
        return {};
      }
      if ((known || system == Ownership::ours) && !uidUnchanged(port, inv.devices, first.system)) {
        return {};
      }
      if (!readDefaults(port, again)) return {};
      if (again != first) continue;

      if (output != Ownership::ours && system != Ownership::ours) {
        // An unknown default can't be counted as released, so finishing requires both to be
        // foreign.
        return known ? finish(h, savedLevel) : ReleaseResult{};
      }

      const std::optional<Device> speakers = findUniqueBuiltInSpeakerOutput(inv.devices);
      if (!speakers) return {};
      // Level and moves must concern one device across all passes; a replaced speaker device ends
      // the hand-back.
      if (h.remembered && !sameDevice(*speakers, *h.remembered)) return {};
      const bool outputOnSpeakers = first.output == speakers->objectID;
      // False on the first pass, so nothing moves before the speakers are remembered. It turns
      // false again if unlowered speakers stop being the default output, which sends them through
      // the lowering below.
      const bool readyToMove =
          h.remembered && (h.attenuated || (output != Ownership::ours && outputOnSpeakers));
      if (!readyToMove) {
        h.remembered = speakers;
        if (output != Ownership::ours && outputOnSpeakers) {
          // The speakers already play the default output: they are not lowered.
          h.attenuated = false;
          continue;
        }
        h.attenuated = true;
        if (!prepareNativeOutputForSafeHandoff(port, *speakers)) return {};
        continue;
      }
      // Success is not taken on trust: the next pass reads the defaults again and either moves the
      // other one or finishes.
      moveOneDefault(h, first, system);
    }
    return {};
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace ostrel::audio
