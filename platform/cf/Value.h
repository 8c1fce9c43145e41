// Immutable, reference-counted property-list values: the one value model that
// the audio layer, the settings store and the support history share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::cf {

enum class Type : std::uint8_t {
  Null,
  Boolean,
  Integer,
  Real,
  String,
  Data,
  Date,
  Array,
  Dictionary
};

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;  // string keys, kept sorted
using Bytes = std::vector<std::uint8_t>;

// Seconds between 1970-01-01 and 2001-01-01, the epoch of dates.
inline constexpr double kAbsoluteTimeIntervalSince1970 = 978307200.0;

namespace detail {
struct Object;
}
class ValueBlock;

// A handle on one immutable object. Copying shares the object; the default
// handle is null. All accessors are total: the wrong type gives an empty answer.
class Value {
 public:
  Value() noexcept = default;
  Value(const Value& other) noexcept;
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value integer(std::int64_t v);
  static Value unsignedInteger(std::uint64_t v);  // kept signed when it fits
  static Value real(double v);
  static Value real32(float v);                // single precision, kept as written
  static Value string(std::string_view utf8);  // invalid UTF-8 is replaced (U+FFFD)
  static Value data(Bytes bytes);
  static Value data(const void* bytes, std::size_t size);
  static Value date(double secondsSince2001);
  static Value dateFrom1970(double secondsSince1970);
  static Value array(Array items);
  static Value dictionary(Dictionary items);

  Type type() const noexcept;
  bool isNull() const noexcept { return type() == Type::Null; }
  bool is(Type t) const noexcept { return type() == t; }

  // Boolean
  std::optional<bool> asBool() const noexcept;
  // Integer: exact values. asInt64 fails for values above INT64_MAX.
  std::optional<std::int64_t> asInt64() const noexcept;
  std::optional<std::uint64_t> asUInt64() const noexcept;  // fails for negatives
  bool isUnsignedBeyondInt64() const noexcept;
  // Real (and Integer converted); asDouble works for both number kinds.
  std::optional<double> asDouble() const noexcept;
  bool isReal32() const noexcept;
  bool isNumber() const noexcept { return is(Type::Integer) || is(Type::Real); }
  // String (UTF-8), Data, Date
  const std::string& asString() const noexcept;   // empty for other types
  const Bytes& asData() const noexcept;           // empty for other types
  std::optional<double> asDate() const noexcept;  // seconds since 2001
  std::optional<double> asDate1970() const noexcept;
  // Containers
  const Array& asArray() const noexcept;                   // empty for other types
  const Dictionary& asDictionary() const noexcept;         // empty for other types
  const Value* find(std::string_view key) const noexcept;  // dictionary member or nullptr

  // Deep equality: numbers compare by value (5 == 5.0), booleans never equal numbers.
  friend bool operator==(const Value& a, const Value& b) noexcept;

  // A number's decimal text as the platform prints it: a real in %g style with the
  // shortest digits that read back the same ("5", "100000", "0.0001", "1e-05",
  // "1e+16", "0.1"); empty for non-numbers.
  std::string numberText() const;

  // One value through a pointer-sized reference (as an audio property passes it).
  // retainedRef gives a +1 reference (nullptr for null); adopt takes that reference back;
  // borrow retains it without taking ownership.
  const void* retainedRef() const noexcept;
  static Value adopt(const void* ref) noexcept;
  static Value borrow(const void* ref) noexcept;
  static void retain(const void* ref) noexcept;
  static void release(const void* ref) noexcept;
  static Type typeOfRef(const void* ref) noexcept;

  // Puts `bytes` in place of a data value's own, as many, when this handle
  // is its only holder (no other handle or reference sees it change); false,
  // with nothing changed, otherwise. For a cache that holds the value between
  // uses and would otherwise make a new one.
  bool refillData(std::span<const std::uint8_t> bytes) noexcept;

  // Objects alive in the process right now (tests prove nothing leaks).
  static std::int64_t liveObjects() noexcept;

 private:
  friend class ValueBlock;
  explicit Value(detail::Object* adopted) noexcept : object_(adopted) {}
  detail::Object* object_ = nullptr;
};

// Values made together in one allocation, as a record's dictionary and its
// own new entries are: each is an ordinary value, shared and released on its
// own, and the allocation goes with the last of them. Room for one
// dictionary and the dates or integers and the strings counted when made;
// beyond that, values are made alone.
class ValueBlock {
 public:
  ValueBlock(std::size_t scalars, std::size_t strings);
  ~ValueBlock();
  ValueBlock(const ValueBlock&) = delete;
  ValueBlock& operator=(const ValueBlock&) = delete;

  // As Value's makers of the same names.
  Value date(double secondsSince2001);
  Value unsignedInteger(std::uint64_t v);
  Value string(std::string_view utf8);
  Value dictionary(Dictionary items);

 private:
  void* block_;
  void* dictionary_;    // its slot, null once taken
  std::byte* scalars_;  // the next free slots
  std::byte* strings_;
  std::size_t scalarsLeft_;
  std::size_t stringsLeft_;
};

}  // namespace ostrel::cf
