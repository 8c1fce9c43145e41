// Property-list codecs: XML and binary ("bplist00"). Readers never throw and
// never crash on hostile input; they bound nesting depth and object counts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/cf/Value.h"
#include "platform/foundation/Result.h"

namespace ostrel::cf::plist {

struct Limits {
  std::size_t maxDepth = 512;
  std::size_t maxObjects = 1u << 20;
};

// A failure's error says where and why the text is no property list.
foundation::Result<Value> readXml(std::string_view text, Limits limits = {});
// Null values cannot be written in a property list: the writers fail on them.
// The XML writer also refuses a string or key holding a character XML 1.0
// cannot carry (NUL and other control characters but tab, LF and CR); the
// failure says which. A carriage return is written as "&#13;" so that it reads back.
foundation::Result<std::string> writeXml(const Value& value);

foundation::Result<Value> readBinary(std::span<const std::uint8_t> bytes, Limits limits = {});
// Deterministic: the same value always gives the same bytes.
std::optional<Bytes> writeBinary(const Value& value);

// Either format, told apart by the "bplist00" magic.
foundation::Result<Value> read(std::span<const std::uint8_t> bytes, Limits limits = {});

}  // namespace ostrel::cf::plist
