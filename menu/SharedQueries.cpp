/*
 * Answers questions about a snapshot's devices and about output channel pairs without changing its
 * input. The device queries treat a UID listed more than once as ambiguous; the pair queries list
 * a device's pairs and turn a pair into a slot and a slot into a key.
 */
#include "menu/SharedQueries.h"

#include <algorithm>
#include <set>

namespace ostrel::menu {

namespace {

std::size_t countUID(const std::vector<audio::Device>& devices, const std::string& uid) {
  return static_cast<std::size_t>(
      std::count_if(devices.begin(), devices.end(), [&](const auto& d) { return d.uid == uid; }));
}

}  // namespace

const audio::Device* exactSelectedTarget(const MenuSnapshot& snapshot, const std::string& uid) {
  if (uid.empty() || uid != snapshot.activeTargetUID) return nullptr;
  const audio::Device* found = nullptr;
  for (const auto& device : snapshot.devices) {
    if (device.uid != uid) continue;
    if (found) return nullptr;
    // Points into the snapshot's own list, so it is valid only while that list is unchanged.
    found = &device;
  }
  return found;
}

std::vector<std::uint32_t> targetHotKeySlotsByIndex(const MenuSnapshot& snapshot) {
  const auto& devices = snapshot.devices;
  std::vector<std::uint32_t> slots(devices.size(), 0);
  std::vector<bool> eligible(devices.size());
  std::size_t speakerIndex = devices.size();
  int speakers = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    eligible[i] = countUID(devices, devices[i].uid) == 1;
    if (eligible[i] && audio::isBuiltInSpeakerOutput(devices[i])) {
      ++speakers;
      speakerIndex = i;
    }
  }
  // Two built-in speakers leave slot 1 unused and are numbered with the others. A headset, a lone
  // speaker, two devices sharing a UID and a display get 2, 1, 0, 0, 3.
  if (speakers == 1) slots[speakerIndex] = 1;
  std::uint32_t next = 2;
  for (std::size_t i = 0; i < devices.size() && next <= 10; ++i) {
    if (!eligible[i] || slots[i] == 1) continue;
    slots[i] = next++;
  }
  return slots;
}

std::vector<settings::OutputPair> outputPairChoices(const audio::Device& device) {
  std::set<settings::OutputPair> choices;
  const std::uint32_t limit = std::min<std::uint32_t>(device.outputChannels, 64);
  // Five channels give (1,2) and (3,4).
  for (std::uint32_t right = 2; right <= limit; right += 2) choices.insert({right - 1, right});
  if (pairFitsDevice(device, device.preferredLeft, device.preferredRight))
    choices.insert({device.preferredLeft, device.preferredRight});
  return {choices.begin(), choices.end()};
}

std::uint32_t outputPairShortcutSlot(std::uint32_t left, std::uint32_t right) {
  if (left % 2 != 1 || right != left + 1) return 0;
  // (19,20) gives 10; (21,22) gives 11 and so 0. The lower bound catches the largest left, where
  // left + 1 wraps to 0.
  const std::uint32_t n = right / 2;
  return n >= 1 && n <= 10 ? n : 0;
}

char outputPairSlotCharacter(std::uint32_t slot) {
  if (slot >= 1 && slot <= 9) return static_cast<char>('0' + slot);
  return slot == 10 ? '0' : 0;
}

}  // namespace ostrel::menu
