// Property-list codecs: XML and binary ("bplist00"). Readers never throw and
// never crash on hostile input; they bound nesting depth and object counts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/cf/Value.h"
#include "platform/base/Result.h"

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

// One scalar of a binary list read in place. Integer: `bits` holds the value
// (two's complement), `wide` an unsigned one above INT64_MAX; Real: the
// double's bits, `wide` when written in single precision; Date: the double's
// bits; Boolean: 0 or 1. String: `bytes` holds ASCII text, or with `utf16`
// big-endian UTF-16 units; Data: the bytes.
struct FlatScalar {
  Type type = Type::Null;
  bool wide = false;
  bool utf16 = false;
  std::uint64_t bits = 0;
  std::string_view bytes;
};

struct FlatEntry {
  std::string_view key;
  FlatScalar value;
};

// The top dictionary of a binary list whose every key is ASCII text and every
// value a scalar, read without a value tree: its entries in `out`, their
// number returned, keys and texts as views into `bytes`. Nothing (nullopt)
// for anything else: another top object, more entries than `out` holds,
// keys not in strictly ascending byte order (as the writer puts them), a
// nested container or null, or any damage; readBinary then gives the answer.
// Whenever this reads a list, readBinary reads it too, into the same entries.
std::optional<std::size_t> readFlatDictionary(std::span<const std::uint8_t> bytes,
                                              std::span<FlatEntry> out);

// The top object of a binary list when it is a scalar other than null, read
// in place as above; nothing for anything else, readBinary then gives the answer.
std::optional<FlatScalar> readFlatScalar(std::span<const std::uint8_t> bytes);

// The value readBinary makes of the same object.
Value flatValue(const FlatScalar& scalar);

// Either format, told apart by the "bplist00" magic.
foundation::Result<Value> read(std::span<const std::uint8_t> bytes, Limits limits = {});

}  // namespace ostrel::cf::plist
