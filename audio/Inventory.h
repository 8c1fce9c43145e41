// One pass over every audio device into plain records, and the questions the
// rest of the system asks about them: which device is ours, which is the Mac's
// speaker output, which may become the target and in which order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/Port.h"

namespace ostrel::audio {

// One device as read in one pass. Failed reads leave these defaults.
struct Device {
  std::uint32_t objectID = 0;
  std::string name;
  std::string model;
  std::string manufacturer;
  std::string uid;
  double nominalSampleRate = 0;
  double actualSampleRate = 0;
  std::uint32_t bufferFrameSize = 0;
  std::uint32_t transportType = 0;
  std::uint32_t inputChannels = 0;
  std::uint32_t outputChannels = 0;
  // The output stream list and every stream's terminal type were read.
  bool outputStreamsRead = false;
  // Some output stream is a speaker.
  bool speakerTerminal = false;
  bool alive = false;
  bool canBeDefault = false;
  bool canBeSystemDefault = false;
  // The pair the native level functions act on (1-based channels).
  std::uint32_t selectedLeft = 1;
  std::uint32_t selectedRight = 2;
  // The hardware's preferred stereo pair (1-based channels).
  std::uint32_t preferredLeft = 1;
  std::uint32_t preferredRight = 2;
  // The pid holding the device exclusively; -1 for none.
  std::int32_t hogPid = -1;
  bool nominalSampleRateRead = false;
  bool actualSampleRateRead = false;
  bool bufferFrameSizeRead = false;
  bool aliveRead = false;
};

// The devices of one pass, in the hardware's list order.
struct Inventory {
  std::vector<Device> devices;
  bool listRead = false;  // the device list itself was read
  bool complete = false;  // ...and every device gave a non-empty name and UID
};

// The companion driver's device, and the prefix of our own aggregate devices.
inline constexpr std::string_view kVirtualDeviceUID = "com.quarrytone.corvale.device";
inline constexpr std::string_view kOwnAggregateUIDPrefix = "com.quarrytone.corvale.aggregate.";
inline constexpr std::string_view kBuiltInSpeakerUID = "BuiltInSpeakerDevice";

// Reads every device once; never throws.
Inventory inventory(CoreAudioPort& port);
// The same through the production port.
Inventory inventory();
// The devices of an inventory through the production port.
std::vector<Device> devices();

// The first device whose UID equals `uid` byte for byte.
std::optional<Device> findByUID(const std::vector<Device>& devices, std::string_view uid);
// The first device with both this UID and this id; nothing for an empty UID or id 0.
std::optional<Device> findByUIDAndObjectID(const std::vector<Device>& devices, std::string_view uid,
                                           std::uint32_t objectID);
// The companion driver's device.
std::optional<Device> findVirtualDevice(const std::vector<Device>& devices);

// Built-in transport, and either the speaker UID or a read speaker terminal.
bool isBuiltInSpeakerOutput(const Device& device);
// The one suitable built-in speaker output; nothing when none or several.
std::optional<Device> findUniqueBuiltInSpeakerOutput(const std::vector<Device>& devices);

// Alive, default-capable, stereo, not ours and not a network/aggregate/virtual
// transport: a device volume control may target.
bool isSuitablePhysicalOutput(const Device& device);
// The suitable outputs by case-folded name; equal names by UID, then object id,
// so the order is the same on every read.
std::vector<Device> suitablePhysicalOutputs(const std::vector<Device>& devices);

// FireWire, PCI, Thunderbolt or USB: an interface the controller may pick itself.
bool hasAutomaticInterfaceTransport(const Device& device);
// Alive, a positive nominal rate, a buffer size and at least two outputs, all read.
bool hasReadableRoutingConfiguration(const Device& device);
// The actual rate is within max(0.05 % of nominal, 1 Hz); an unread actual rate counts as stable.
bool hasStablePublishedClock(const Device& device);

}  // namespace ostrel::audio
