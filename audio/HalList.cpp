/*
 * Fetches an id list in two steps, a size query and then the data, and checks both byte counts
 * before the caller's vector is filled.
 */
#include "audio/HalList.h"

namespace ostrel::audio {

template <typename Id>
bool readBoundedList(CoreAudioPort& port, ObjectID object,
                     const PropertyAddress& address, std::vector<Id>& ids, bool allowEmpty,
                     bool requireExactSize) {
  static_assert(sizeof(Id) == 4, "lists hold 32-bit ids");
  std::uint32_t reported = 0;
  if (port.getPropertyDataSize(object, address, reported) != 0) return false;
  if (reported > kMaxListBytes || reported % sizeof(Id) != 0) return false;
  // No data call is made for an empty list: where allowed, it succeeds with `ids` cleared.
  if (reported == 0) {
    if (!allowEmpty) return false;
    ids.clear();
    return true;
  }

  try {
    // The thread keeps the room for its next list; `ids` keeps its own.
    thread_local std::vector<Id> read;
    read.assign(reported / sizeof(Id), Id{});
    // The size goes in as the buffer's room and comes back as the bytes filled: 12 reported and 8
    // returned give two ids, while 6 is refused as a broken id.
    std::uint32_t size = reported;
    if (port.getPropertyData(object, address, size, read.data()) != 0) return false;
    if (size == 0 && !allowEmpty) return false;
    if (size > reported || size % sizeof(Id) != 0) return false;
    if (requireExactSize && size != reported) return false;
    ids.assign(read.begin(), read.begin() + std::ptrdiff_t(size / sizeof(Id)));
    return allowEmpty || !ids.empty();
  } catch (const std::exception&) {
    return false;
  }
}

// The header declares this instantiation extern, so its users link to this one.
template bool readBoundedList<std::uint32_t>(CoreAudioPort&, ObjectID,
                                             const PropertyAddress&,
                                             std::vector<std::uint32_t>&, bool, bool);

}  // namespace ostrel::audio
