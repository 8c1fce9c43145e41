/*
 * Turns the hardware's device list into Device records in one pass and answers questions from
 * them. readDevice asks the port for one property after another, and a field whose read fails
 * keeps its default. The find, filter and check functions work on finished records alone, so their
 * answers describe the moment of the pass. The speaker lookup and the sorted target list both
 * filter through isSuitablePhysicalOutput, so a change there moves both.
 */
#include "audio/Inventory.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <tuple>

#include "audio/HalList.h"
#include "audio/Properties.h"
#include "audio/internal/StringRead.h"

namespace ostrel::audio {

namespace {

namespace sel = simaudio::selector;
namespace scope = simaudio::scope;
namespace transport = simaudio::transport;
using simaudio::fourCC;
using simaudio::kMainElement;

// Reads a fixed-size value; the status of the read. `value` changes only on success.
template <typename T>
OSStatus readValue(CoreAudioPort& port, ObjectID object, std::uint32_t selector,
                        std::uint32_t scope, T& value, std::uint32_t* returned = nullptr) {
  // Starts as a copy of the caller's value, so bytes that a short but successful read leaves
  // untouched keep that value instead of garbage.
  T read = value;
  std::uint32_t size = sizeof(T);
  const OSStatus status =
      port.getPropertyData(object, propertyAddress(selector, scope, kMainElement), size, &read);
  // Handed back even on failure. The status alone does not show a short read, so a caller that
  // needs the full width compares this with sizeof(T).
  if (returned) *returned = size;
  if (status == 0) value = read;
  return status;
}

// Reads the output streams' terminal types; false when the list or any terminal is unreadable.
bool readOutputTerminals(CoreAudioPort& port, ObjectID device, bool& speaker) {
  speaker = false;
  std::vector<std::uint32_t> streams;
  if (!readBoundedList(port, device, lists::kDeviceOutputStreams, streams)) {
    return false;
  }
  // Kept apart from `speaker` until every stream has been read: a speaker on the first stream
  // followed by an unreadable second one still reports false in both.
  bool found = false;
  for (const std::uint32_t stream : streams) {
    std::uint32_t terminal = 0;
    std::uint32_t size = 0;
    if (readValue(port, stream, sel::kTerminalType, scope::kGlobal, terminal, &size) != 0 ||
        size != sizeof(terminal)) {
      return false;
    }
    if (terminal == simaudio::terminal::kSpeaker) found = true;
  }
  speaker = found;
  return true;
}

// A failed read does not stop the later ones. `complete` is only cleared here and not set, so one
// device without a name or UID marks the whole pass, while an unreadable model or manufacturer
// does not.
Device readDevice(CoreAudioPort& port, ObjectID id, bool& complete) {
  Device d;
  d.objectID = id;
  const bool nameRead = readStringProperty(port, id, sel::kName, d.name, scope::kGlobal, 0);
  readStringProperty(port, id, sel::kModel, d.model, scope::kGlobal, 0);
  readStringProperty(port, id, sel::kManufacturer, d.manufacturer, scope::kGlobal, 0);
  const bool uidRead = readStringProperty(port, id, sel::kUid, d.uid, scope::kGlobal, 0);
  if (!nameRead || !uidRead || d.name.empty() || d.uid.empty()) complete = false;

  d.nominalSampleRateRead =
      readValue(port, id, sel::kNominalSampleRate, scope::kGlobal, d.nominalSampleRate) == 0;
  d.actualSampleRateRead =
      readValue(port, id, sel::kActualSampleRate, scope::kGlobal, d.actualSampleRate) == 0;
  d.bufferFrameSizeRead =
      readValue(port, id, sel::kBufferFrameSize, scope::kGlobal, d.bufferFrameSize) == 0;
  readValue(port, id, sel::kTransportType, scope::kGlobal, d.transportType);
  d.inputChannels = channelCount(port, id, scope::kInput);
  d.outputChannels = channelCount(port, id, scope::kOutput);

  bool speaker = false;
  d.outputStreamsRead = readOutputTerminals(port, id, speaker);
  d.speakerTerminal = d.outputStreamsRead && speaker;

  // These properties are 32-bit words, hence the detour before the bools. They start at 0, so a
  // failed read counts as no and isSuitablePhysicalOutput refuses the device.
  std::uint32_t alive = 0;
  std::uint32_t canBeDefault = 0;
  std::uint32_t canBeSystemDefault = 0;
  d.aliveRead = readValue(port, id, sel::kAlive, scope::kGlobal, alive) == 0;
  readValue(port, id, sel::kCanBeDefault, scope::kOutput, canBeDefault);
  readValue(port, id, sel::kCanBeSystemDefault, scope::kOutput, canBeSystemDefault);
  d.alive = alive != 0;
  d.canBeDefault = canBeDefault != 0;
  d.canBeSystemDefault = canBeSystemDefault != 0;

  // A preferred pair is believed only when it names two distinct existing channels.
  std::uint32_t pair[2] = {1, 2};
  std::uint32_t size = sizeof(pair);
  // The bounds test needs outputChannels, so the channel counts must be read before this. With 2
  // outputs a pair of 1 and 3 is refused and the defaults 1 and 2 stay. They stay on a device with
  // fewer outputs too, so users of the pair must check it against outputChannels.
  if (port.getPropertyData(id, propertyAddress(sel::kPreferredStereoChannels, scope::kOutput, 0),
                           size, pair) == 0 &&
      size == sizeof(pair) && pair[0] != 0 && pair[1] != 0 && pair[0] <= d.outputChannels &&
      pair[1] <= d.outputChannels && pair[0] != pair[1]) {
    d.preferredLeft = d.selectedLeft = pair[0];
    d.preferredRight = d.selectedRight = pair[1];
  }

  // Hog mode is advisory: whatever the read left there.
  std::uint32_t hogSize = sizeof(d.hogPid);
  port.getPropertyData(id, propertyAddress(sel::kHogMode, scope::kGlobal, 0), hogSize, &d.hogPid);
  return d;
}

// Goes through unsigned char so that bytes above 127 sort after ASCII even where char is signed.
// Only A to Z change, whatever the locale.
unsigned char foldByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b - 'A' + 'a') : b;
}

// Byte-wise order of the names with A to Z lowered; a prefix sorts first.
int compareFoldedNames(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = foldByte(a[i]);
    const unsigned char y = foldByte(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // Equal up to the shorter length: "DAC" and "dac" give 0, "DAC" against "dac 2" gives -1.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The finiteness test keeps infinity out; `value > 0` alone would refuse NaN but let infinity
// through.
bool isPositiveFinite(double value) {
  return std::isfinite(value) && value > 0;
}

}  // namespace

// A list that cannot be read gives listRead false. A readable but empty list gives listRead and
// complete both true with no devices.
Inventory inventory(CoreAudioPort& port) {
  try {
    std::vector<std::uint32_t> ids;
    if (!readBoundedList(port, simaudio::kSystemObject, lists::kSystemDevices,
                                  ids)) {
      return {};
    }
    Inventory result;
    result.listRead = true;
    result.complete = true;
    result.devices.reserve(ids.size());
    for (const std::uint32_t id : ids) {
      result.devices.push_back(readDevice(port, id, result.complete));
    }
    return result;
  } catch (const std::exception&) {
    // Records gathered before the exception are dropped, so a half-filled list is not taken for a
    // full one.
    return {};
  }
}

Inventory inventory() {
  const auto& port = productionCoreAudioPort();
  if (!port) return {};
  return inventory(*port);
}

// Loses listRead and complete, so an empty result can mean no devices or a failed read. A caller
// that must tell these apart needs inventory().
std::vector<Device> devices() {
  return inventory().devices;
}

std::optional<Device> findByUID(const std::vector<Device>& devices, std::string_view uid) {
  for (const Device& d : devices) {
    if (d.uid == uid) return d;
  }
  return std::nullopt;
}

std::optional<Device> findByUIDAndObjectID(const std::vector<Device>& devices, std::string_view uid,
                                           std::uint32_t objectID) {
  // A device whose UID could not be read holds an empty one, which an empty `uid` would match
  // without this check.
  if (uid.empty() || objectID == 0) return std::nullopt;
  for (const Device& d : devices) {
    if (d.uid == uid && d.objectID == objectID) return d;
  }
  return std::nullopt;
}

std::optional<Device> findVirtualDevice(const std::vector<Device>& devices) {
  return findByUID(devices, kVirtualDeviceUID);
}

// The UID is enough when the stream terminals could not be read, and the terminal covers a
// built-in device under another UID. A USB device with a speaker terminal still fails on its
// transport.
bool isBuiltInSpeakerOutput(const Device& device) {
  return device.transportType == transport::kBuiltIn &&
         (device.uid == kBuiltInSpeakerUID || (device.outputStreamsRead && device.speakerTerminal));
}

std::optional<Device> findUniqueBuiltInSpeakerOutput(const std::vector<Device>& devices) {
  const Device* found = nullptr;
  for (const Device& d : devices) {
    if (!isSuitablePhysicalOutput(d) || !isBuiltInSpeakerOutput(d)) continue;
    // Ends the search at the second match, so list order does not decide between two speakers.
    if (found) return std::nullopt;
    found = &d;
  }
  if (!found) return std::nullopt;
  return *found;
}

bool isSuitablePhysicalOutput(const Device& device) {
  if (!device.alive || !device.canBeDefault || !device.canBeSystemDefault) return false;
  if (device.outputChannels < 2) return false;
  const std::string_view uid = device.uid;
  if (uid.empty() || uid == kVirtualDeviceUID || uid.starts_with(kOwnAggregateUIDPrefix)) {
    return false;
  }
  // A list of refusals: a transport not named here passes, and so does the 0 left by a failed
  // read.
  switch (device.transportType) {
    case fourCC("airp"):
    case fourCC("eavb"):
    case fourCC("fgrp"):
    case fourCC("grup"):
    case fourCC("virt"):
      return false;
    default:
      return true;
  }
}

std::vector<Device> suitablePhysicalOutputs(const std::vector<Device>& devices) {
  std::vector<Device> result;
  for (const Device& d : devices) {
    if (isSuitablePhysicalOutput(d)) result.push_back(d);
  }
  std::sort(result.begin(), result.end(), [](const Device& a, const Device& b) {
    const int byName = compareFoldedNames(a.name, b.name);
    if (byName != 0) return byName < 0;
    // std::sort is not stable, so ties are settled here: "Dac" with UID "b" comes after "DAC" with
    // UID "a".
    return std::tie(a.uid, a.objectID) < std::tie(b.uid, b.objectID);
  });
  return result;
}

// A list of admissions, the reverse of isSuitablePhysicalOutput: an unread transport of 0 gives
// false.
bool hasAutomaticInterfaceTransport(const Device& device) {
  switch (device.transportType) {
    case fourCC("1394"):
    case fourCC("pci "):
    case fourCC("thun"):
    case fourCC("usb "):
      return true;
    default:
      return false;
  }
}

bool hasReadableRoutingConfiguration(const Device& device) {
  return device.aliveRead && device.alive && device.nominalSampleRateRead &&
         isPositiveFinite(device.nominalSampleRate) && device.bufferFrameSizeRead &&
         device.bufferFrameSize != 0 && device.outputChannels >= 2;
}

bool hasStablePublishedClock(const Device& device) {
  if (!device.actualSampleRateRead) return true;
  if (!isPositiveFinite(device.nominalSampleRate) || !isPositiveFinite(device.actualSampleRate)) {
    return false;
  }
  // The 1 Hz floor only matters below 2000 Hz nominal. At 48000 Hz the tolerance is 24 Hz, so
  // 48020 passes and 48030 does not.
  const double tolerance = std::max(device.nominalSampleRate * 0.0005, 1.0);
  return std::fabs(device.actualSampleRate - device.nominalSampleRate) <= tolerance;
}

}  // namespace ostrel::audio
