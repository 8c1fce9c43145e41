// The five record families of the support history and their constants, and
// the one entry that validates a record of any family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/cf/Value.h"

namespace ostrel::support {

// Held in 32 bits; any other value names no family.
enum class Family : std::uint32_t {
  events = 1,         // session and controller events
  compatibility = 2,  // compatibility records
  audio = 3,          // audio episodes
  system = 4,         // system-load records
  crashes = 5,        // crash-report metadata
};

// A write-once record may only be offered again unchanged; a revisable one
// carries `revision` and `open` and may be replaced by a later revision.
enum class FamilyKind : std::uint8_t { writeOnce, revisable };

using Canonicaliser = std::optional<cf::Value> (*)(const cf::Value& value);

struct FamilyInfo {
  Family family;
  std::string_view sequenceKey;  // the per-family part of a record's identity
  std::size_t payloadCap;        // largest binary property list of one record, in bytes
  FamilyKind kind;
  std::string_view metadataColumn;  // time of the family's last committed record
  Canonicaliser canonicalise;
};

// The constants of a family; nullptr for a value that names no family.
const FamilyInfo* familyInfo(Family family);

// The record in its family's canonical form, or nullopt when it is not valid
// (or the family is unknown). Canonicalising a canonical record gives an equal
// one. Never throws.
std::optional<cf::Value> canonical(Family family, const cf::Value& value);

}  // namespace ostrel::support
