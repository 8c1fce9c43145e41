// Whether a present device is the same physical output as a saved UID. A USB
// interface can come back under another UID (another port), so its engine UID
// is compared by maker and product, never by location.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/Inventory.h"

namespace ostrel::audio {

// What identifies one output across reconnections.
struct PhysicalTargetIdentity {
  std::string name;
  std::string manufacturer;
  std::string uid;
};

enum class PhysicalTargetMatch : std::uint32_t { none = 0, one = 1, several = 2 };

// A saved UID against the present devices.
struct PhysicalTargetClassification {
  PhysicalTargetMatch kind = PhysicalTargetMatch::none;
  std::optional<Device> device;  // the matching device, exactly when kind is one
  std::size_t matches = 0;
};

// The parts of a USB audio engine UID ("<engine>:<maker>:<product>:<location>[:<channels>]").
struct USBAudioEngineUID {
  std::string vendor;
  std::string product;
  std::string location;
  std::string channels;
  bool valid = false;  // vendor and product both present
};

PhysicalTargetIdentity physicalTargetIdentity(const Device& device);

// Matches `savedUID` against every device; an exact UID match has no precedence.
PhysicalTargetClassification classifyMatchingPhysicalTarget(const std::vector<Device>& devices,
                                                            std::string_view savedUID);

// Same UID, or both valid USB engine UIDs of the same maker, product and channels;
// else the name-and-maker rule below.
bool samePhysicalTargetIdentity(const PhysicalTargetIdentity& saved,
                                const PhysicalTargetIdentity& candidate);

// Names (or parsed products) equal and makers (or parsed vendors) agreeing, for
// UIDs that are not both valid USB engine UIDs.
bool samePhysicalTargetByHALIdentity(const PhysicalTargetIdentity& saved,
                                     const PhysicalTargetIdentity& candidate,
                                     const USBAudioEngineUID& parsedSaved,
                                     const USBAudioEngineUID& parsedCandidate);

// The UID begins, ignoring case, with the USB audio engine prefix.
bool isUSBAudioEngineUID(std::string_view uid);
// The parts of a 4- or 5-field engine UID; `valid` false otherwise.
USBAudioEngineUID parseUSBAudioEngineUID(std::string_view uid);

// Equal ignoring case; a bare name agrees with itself plus further words; an acronym agrees.
bool manufacturerAgrees(std::string_view a, std::string_view b);
// `shortText` (two characters or more) equals the initials of `longText`'s space-separated words.
bool isAcronymOf(std::string_view shortText, std::string_view longText);
// Equal after lowering A to Z.
bool textEqualsInsensitive(std::string_view a, std::string_view b);
// A missing channel part agrees with any; else equal ignoring case.
bool usbChannelsAgree(std::string_view a, std::string_view b);

}  // namespace ostrel::audio
