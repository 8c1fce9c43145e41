// Questions several menu parts, the shortcuts and the onboarding ask of a
// snapshot: which listed device is the active target, the target shortcut
// slots, a device's output pair choices and a pair's shortcut slot.
#pragma once

#include <cstdint>
#include <vector>

#include "menu/Snapshot.h"
#include "settings/Settings.h"

namespace ostrel::menu {

// The listed device that is the active target: null for an empty UID, a UID
// other than the snapshot's active one, or one listed not exactly once.
const audio::Device* exactSelectedTarget(const MenuSnapshot& snapshot, const std::string& uid);

// One slot per listed device (0 none): 1 for a lone built-in speaker output,
// 2 to 10 for the other devices with a unique UID, in list order.
std::vector<std::uint32_t> targetHotKeySlotsByIndex(const MenuSnapshot& snapshot);

// The pairs (1,2), (3,4) ... that fit the device, plus its preferred pair when
// it fits; ascending by left, then right, without duplicates.
std::vector<settings::OutputPair> outputPairChoices(const audio::Device& device);

// n when left = 2n-1 and right = 2n with n 1 to 10; 0 otherwise.
std::uint32_t outputPairShortcutSlot(std::uint32_t left, std::uint32_t right);
// The slot's key: '1' to '9', '0' for 10; 0 for no slot.
char outputPairSlotCharacter(std::uint32_t slot);

}  // namespace ostrel::menu
