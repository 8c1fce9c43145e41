// Reading a property whose value is an array of 32-bit object ids, within bounds.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/Port.h"

namespace ostrel::audio {

// Lists above this many bytes are refused (4096 ids fit).
inline constexpr std::uint32_t kMaxListBytes = 16387;

// Fills `ids` from the property; true when filled. Without `allowEmpty` an empty
// list is a failure; with `requireExactSize` a list that shrank between the size
// query and the read is refused. A failed size query leaves `ids` untouched.
template <typename Id>
bool readBoundedList(CoreAudioPort& port, ObjectID object,
                     const PropertyAddress& address, std::vector<Id>& ids, bool allowEmpty,
                     bool requireExactSize);

extern template bool readBoundedList<std::uint32_t>(CoreAudioPort&, ObjectID,
                                                    const PropertyAddress&,
                                                    std::vector<std::uint32_t>&, bool, bool);

// One kind of list read: where the list lives and the rules it is read under.
struct ListRead {
  PropertyAddress address;
  bool allowEmpty = false;
  bool requireExactSize = false;
};

namespace lists {
using simaudio::kMainElement;
namespace sel = simaudio::selector;
namespace scope = simaudio::scope;
// On the system object: every device, read whole.
inline constexpr ListRead kSystemDevices{{sel::kDevices, scope::kGlobal, kMainElement}, true, true};
// On a device: its output streams; its controls.
inline constexpr ListRead kDeviceOutputStreams{
    {sel::kStreams, scope::kOutput, kMainElement}, false, false};
inline constexpr ListRead kDeviceControls{
    {sel::kControls, scope::kGlobal, kMainElement}, false, false};
// On the system object: the audio processes.
inline constexpr ListRead kSystemProcesses{
    {sel::kProcesses, scope::kGlobal, kMainElement}, true, false};
// On a process object: the devices it plays on.
inline constexpr ListRead kProcessOutputDevices{
    {sel::kProcessDevices, scope::kOutput, kMainElement}, true, false};
}  // namespace lists

// readBoundedList with the rules of one list kind.
inline bool readBoundedList(CoreAudioPort& port, ObjectID object, const ListRead& list,
                            std::vector<std::uint32_t>& ids) {
  return readBoundedList(port, object, list.address, ids, list.allowEmpty, list.requireExactSize);
}

}  // namespace ostrel::audio
