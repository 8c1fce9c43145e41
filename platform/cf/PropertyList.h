// Property-list codecs: XML and binary ("bplist00"). Readers never throw and
// never crash on hostile input; they bound nesting depth and object counts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/cf/Value.h"

namespace ostrel::cf::plist {

struct Limits {
  std::size_t maxDepth = 512;
  std::size_t maxObjects = 1u << 20;
};

std::optional<Value> readXml(std::string_view text, std::string* error = nullptr,
                             Limits limits = {});
// Null values cannot be written in a property list: the writers fail on them.
// The XML writer also refuses a string or key holding a character XML 1.0
// cannot carry (NUL and other control characters but tab, LF and CR); error
// says which. A carriage return is written as "&#13;" so that it reads back.
std::optional<std::string> writeXml(const Value& value, std::string* error = nullptr);

std::optional<Value> readBinary(std::span<const std::uint8_t> bytes, std::string* error = nullptr,
                                Limits limits = {});
// Deterministic: the same value always gives the same bytes.
std::optional<Bytes> writeBinary(const Value& value);

// Either format, told apart by the "bplist00" magic.
std::optional<Value> read(std::span<const std::uint8_t> bytes, std::string* error = nullptr,
                          Limits limits = {});

}  // namespace ostrel::cf::plist
