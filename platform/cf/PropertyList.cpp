/*
 * Picks the reader from the first six bytes: "bplist" goes to readBinary, and anything else, even
 * empty input, to readXml.
 */
#include "platform/cf/PropertyList.h"

#include <cstring>

namespace ostrel::cf::plist {

foundation::Result<Value> read(std::span<const std::uint8_t> bytes, Limits limits) {
  if (bytes.size() >= 6 && std::memcmp(bytes.data(), "bplist", 6) == 0) return readBinary(bytes, limits);
  return readXml(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), limits);
}

}  // namespace ostrel::cf::plist
