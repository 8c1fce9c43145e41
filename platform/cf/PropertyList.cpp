#include "platform/cf/PropertyList.h"

#include <cstring>

namespace ostrel::cf::plist {

std::optional<Value> read(std::span<const std::uint8_t> bytes, std::string* error, Limits limits) {
  if (bytes.size() >= 6 && std::memcmp(bytes.data(), "bplist", 6) == 0)
    return readBinary(bytes, error, limits);
  return readXml(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), error,
                 limits);
}

}  // namespace ostrel::cf::plist
