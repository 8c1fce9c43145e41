// Binary property lists ("bplist00"): a header, the objects, an offset table and a
// 32-byte trailer. Object markers: high nibble is the kind, low nibble a size or count
// (0xF: the count follows as an integer object).
//
// Writer policy, fixed so that output length is a stable measure: objects are numbered
// depth-first from the top object, dictionary keys in sorted order before their values;
// every equal scalar (a string, key or value; a number by type and value; a date,
// data or boolean) is written once and shared; containers are written at each place
// they occur. Integers use the smallest of 1, 2, 4 bytes when non-negative,
// else 8 bytes, and 16 bytes above INT64_MAX. Reference and offset sizes are the
// smallest of 1, 2, 4, 8 bytes that fit.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_map>

#include "platform/cf/PropertyList.h"
#include "platform/cf/Text.h"

namespace ostrel::cf::plist {
namespace {

// Also the lowest offset an object can have, which is why the readers compare object and table
// offsets with it.
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;

// kNull, kFalse, kTrue and kDate are whole marker bytes. The others are high nibbles, to be
// combined with a size exponent or a count: kInt | 2 is 0x12, a 4-byte integer.
enum Marker : std::uint8_t {
  kNull = 0x00,
  kFalse = 0x08,
  kTrue = 0x09,
  kInt = 0x10,
  kReal = 0x20,
  kDate = 0x33,
  kData = 0x40,
  kAscii = 0x50,
  kUtf16 = 0x60,
  kArray = 0xA0,
  kDict = 0xD0,
};

// ---- Writing ----

std::size_t sizeFor(std::uint64_t max) {
  // The argument is the greatest value to be stored, not how many there are: 255 still fits one
  // byte, 256 takes two.
  if (max <= 0xFF) return 1;
  if (max <= 0xFFFF) return 2;
  if (max <= 0xFFFFFFFF) return 4;
  return 8;
}

void appendBigEndian(Bytes& out, std::uint64_t v, std::size_t size) {
  // Highest byte first; bits above `size` bytes are dropped, so the caller picks a size that holds
  // the value. 300 in two bytes gives 0x01 0x2C.
  for (std::size_t k = size; k-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

void appendInt(Bytes& out, std::int64_t v) {
  // A negative number takes the full 8 bytes because the readers take shorter integers as
  // unsigned: -1 in one byte would come back as 255.
  const std::size_t size = v < 0 ? 8 : sizeFor(static_cast<std::uint64_t>(v));
  // The low nibble is the base-2 logarithm of the size, so sizes 1, 2, 4 and 8 give 0x10 to 0x13.
  out.push_back(static_cast<std::uint8_t>(kInt | std::countr_zero(size)));
  appendBigEndian(out, static_cast<std::uint64_t>(v), size);
}

void appendMarker(Bytes& out, std::uint8_t kind, std::size_t count) {
  // 15 itself cannot go in the nibble, since 0xF announces a count that follows. A string of 14
  // characters starts with 0x5E, one of 20 with 0x5F 0x10 0x14.
  if (count < 15) {
    out.push_back(static_cast<std::uint8_t>(kind | count));
  } else {
    out.push_back(static_cast<std::uint8_t>(kind | 0x0F));
    appendInt(out, static_cast<std::int64_t>(count));
  }
}

// Big-endian unsigned of `size` bytes (1 to 8).
std::uint64_t loadBigEndian(const std::uint8_t* p, std::size_t size) {
  if (size == 1) return p[0];  // most references and offsets of a small list
  switch (size) {
    case 1:
      return p[0];
    case 2:
      return std::uint64_t{p[0]} << 8 | p[1];
    case 4: {
      std::uint32_t v;
      // Copied rather than read through a cast pointer, because references and offsets can lie at
      // odd addresses.
      std::memcpy(&v, p, 4);
      return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
    }
    case 8: {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
    }
    default: {
      std::uint64_t v = 0;
      // Takes sizes 3, 5, 6 and 7, which the writer does not choose but a trailer may name: 01 02
      // 03 gives 0x010203.
      for (std::size_t k = 0; k < size; ++k) v = v << 8 | p[k];
      return v;
    }
  }
}

// Works in two passes. add() walks the tree, numbers the objects and collects their references;
// run() then writes them in number order. The split is needed because the width of a reference
// depends on the final number of objects. One writer serves one list, as nothing resets its
// tables.
class BinaryWriter {
 public:
  std::optional<Bytes> run(const Value& top) {
    if (!add(top)) return std::nullopt;
    // The greatest reference is the last object number, so 256 objects still get by with one byte.
    // add() has succeeded, so there is at least one object and the subtraction cannot wrap.
    const std::size_t refSize = sizeFor(objects_.size() - 1);
    Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    // Room for the payload, the references, the offsets and the longer markers. This sets capacity
    // alone; a low estimate costs a reallocation and leaves the output the same.
    out.reserve(estimate_ + objects_.size() * (refSize + 9) + kTrailerSize);
    for (Flat& flat : objects_) {
      // Taken before the object is written, so that it points at the marker.
      flat.offset = out.size();
      if (flat.scalar) {
        out.insert(out.end(), flat.scalar->begin(), flat.scalar->end());
      } else {
        encodeContainer(out, *flat.value, flat.firstRef, refSize);
      }
    }
    const std::uint64_t tableOffset = out.size();
    // Objects are written in number order, so the last one has the greatest offset and its width
    // suits the whole table.
    const std::size_t offsetSize = sizeFor(objects_.back().offset);
    for (const Flat& flat : objects_) appendBigEndian(out, flat.offset, offsetSize);
    // With these six bytes in front, the two sizes land at bytes 6 and 7 of the trailer, where
    // readTrailer() and trailer() look for them.
    out.insert(out.end(), 6, 0);  // unused, sort version
    out.push_back(static_cast<std::uint8_t>(offsetSize));
    out.push_back(static_cast<std::uint8_t>(refSize));
    appendBigEndian(out, objects_.size(), 8);
    // The top value is the first one add() numbers, whether it is a container or a lone scalar.
    appendBigEndian(out, 0, 8);  // top object
    appendBigEndian(out, tableOffset, 8);
    return out;
  }

 private:
  // One numbered object: a scalar by its encoded bytes (a key of scalars_), or a
  // container. The caller's value tree outlives the writer, so pointers into it stay valid.
  struct Flat {
    const Value* value = nullptr;
    // Null marks a container. Points at a key of an unordered_map, whose elements stay in place
    // through a rehash, so later insertions do not disturb it.
    const Bytes* scalar = nullptr;
    // An index and not a pointer, since refs_ reallocates while nested containers are being added.
    std::size_t firstRef = 0;  // into refs_
    std::uint64_t offset = 0;
  };

  struct BytesHash {
    std::size_t operator()(const Bytes& b) const noexcept {
      // Borrows the string hash by viewing the bytes as characters; the standard library has no
      // hash for a byte vector.
      return std::hash<std::string_view>()(
          std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
  };

  // The object number of an encoded scalar, numbering it when it is new.
  std::uint64_t addScalar(Bytes&& encoded) {
    // The candidate number is the next free one and is stored only when the bytes are new. The
    // encoding includes the marker, so integer 1 and real 1.0 stay apart, while a key and a value
    // with the same text meet in one object.
    auto [it, inserted] = scalars_.try_emplace(std::move(encoded), objects_.size());
    if (inserted) {
      objects_.push_back({nullptr, &it->first, 0, 0});
      estimate_ += it->first.size();
    }
    return it->second;
  }

  // Numbers the value and its descendants; nothing when one cannot be written (null).
  std::optional<std::uint64_t> add(const Value& v) {
    // A null anywhere below makes the whole write fail, as the empty result is passed up through
    // each level.
    if (v.isNull()) return std::nullopt;
    if (!v.is(Type::Array) && !v.is(Type::Dictionary)) {
      Bytes encoded;
      encodeScalar(encoded, v);
      return addScalar(std::move(encoded));
    }
    const std::uint64_t index = objects_.size();
    const std::size_t first = refs_.size();
    // Numbered before its children, so that a container comes ahead of the objects it introduces
    // and the top gets number 0.
    objects_.push_back({&v, nullptr, first, 0});
    if (v.is(Type::Array)) {
      // Claims a contiguous block before recursing, so nested containers put theirs behind it. For
      // [[1], 2] the outer array holds slots 0 and 1 and the inner one slot 2; the finished slots
      // read 1, 3, 2.
      refs_.resize(first + v.asArray().size());
      std::size_t k = first;
      for (const Value& item : v.asArray()) {
        auto ref = add(item);
        if (!ref) return std::nullopt;
        refs_[k++] = *ref;
      }
    } else {
      const Dictionary& dict = v.asDictionary();
      // The first half is for keys, the second for values. {"a": 1, "b": 1} becomes objects 0
      // (dictionary), 1 ("a"), 2 ("b") and 3 (the shared 1), with references 1, 2, 3, 3.
      refs_.resize(first + 2 * dict.size());
      std::size_t k = first;
      for (const auto& entry : dict) {
        Bytes encoded;
        encodeString(encoded, entry.first);
        refs_[k++] = addScalar(std::move(encoded));
      }
      // A second pass, because keys must have their numbers before the first value gets one.
      for (const auto& entry : dict) {
        auto ref = add(entry.second);
        if (!ref) return std::nullopt;
        refs_[k++] = *ref;
      }
    }
    return index;
  }

  static void encodeString(Bytes& out, std::string_view s) {
    if (text::isAscii(s)) {
      appendMarker(out, kAscii, s.size());
      out.insert(out.end(), s.begin(), s.end());
      return;
    }
    // The count is in 16-bit units, not in characters or UTF-8 bytes: "é" is written as 0x61 0x00
    // 0xE9, and a character that needs a surrogate pair counts as two.
    const std::u16string units = text::toUtf16(s);
    appendMarker(out, kUtf16, units.size());
    for (char16_t u : units) appendBigEndian(out, u, 2);
  }

  static void encodeScalar(Bytes& out, const Value& v) {
    switch (v.type()) {
      case Type::Null:
      case Type::Array:
      case Type::Dictionary:
        break;  // refused or numbered by add()
      case Type::Boolean:
        out.push_back(*v.asBool() ? kTrue : kFalse);
        break;
      case Type::Integer:
        if (v.isUnsignedBeyondInt64()) {
          // 0x14 is a 16-byte integer. Its upper half is zero, which keeps 2^63 and above from
          // being read as a negative 8-byte number.
          out.push_back(kInt | 4);
          appendBigEndian(out, 0, 8);
          appendBigEndian(out, *v.asUInt64(), 8);
        } else {
          appendInt(out, *v.asInt64());
        }
        break;
      case Type::Real:
        if (v.isReal32()) {
          out.push_back(kReal | 2);
          // The bits are copied, not converted, so the stored number is exactly the float. The
          // separate marker also keeps a 32-bit real from being shared with a 64-bit one of the
          // same value.
          appendBigEndian(out, std::bit_cast<std::uint32_t>(static_cast<float>(*v.asDouble())), 4);
        } else {
          out.push_back(kReal | 3);
          appendBigEndian(out, std::bit_cast<std::uint64_t>(*v.asDouble()), 8);
        }
        break;
      case Type::Date:
        out.push_back(kDate);
        appendBigEndian(out, std::bit_cast<std::uint64_t>(*v.asDate()), 8);
        break;
      case Type::String:
        encodeString(out, v.asString());
        break;
      case Type::Data:
        appendMarker(out, kData, v.asData().size());
        out.insert(out.end(), v.asData().begin(), v.asData().end());
        break;
    }
  }

  void encodeContainer(Bytes& out, const Value& v, std::size_t firstRef,
                       std::size_t refSize) const {
    const bool isArray = v.is(Type::Array);
    const std::size_t count = isArray ? v.asArray().size() : v.asDictionary().size();
    appendMarker(out, isArray ? kArray : kDict, count);
    // A dictionary's count is in pairs, so it has twice as many references as its marker says.
    const std::size_t refCount = isArray ? count : 2 * count;
    for (std::size_t k = 0; k < refCount; ++k) appendBigEndian(out, refs_[firstRef + k], refSize);
  }

  // The position in this vector is the object number.
  std::vector<Flat> objects_;
  std::vector<std::uint64_t> refs_;
  // Encoded bytes to object number. Its keys are the very bytes run() writes, so no entry may be
  // erased before then.
  std::unordered_map<Bytes, std::uint64_t, BytesHash> scalars_;
  std::size_t estimate_ = kHeaderSize;  // payload bytes, to size the output once
};

// ---- Reading ----

class BinaryReader {
 public:
  BinaryReader(std::span<const std::uint8_t> bytes, Limits limits)
      : bytes_(bytes), limits_(limits) {}

  std::optional<Value> run(std::string& error) {
    std::optional<Value> result;
    if (readTrailer()) {
      Value top;
      std::size_t weight = 0, height = 0;
      if (object(topObject_, 0, top, weight, height)) result = std::move(top);
    }
    // Empty on success, as each failure that sets a message also ends the read.
    error = error_;
    return result;
  }

 private:
  // Reading marks the objects on the current path from the top, so meeting one again means a
  // cycle. Done objects may be referenced any number of times.
  enum class State : std::uint8_t { Unseen, Reading, Done };

  bool fail(std::string message) {
    // The first message wins, so the precise cause survives a more general complaint made on the
    // way back up.
    if (error_.empty()) error_ = "binary property list: " + std::move(message);
    return false;
  }

  // Big-endian unsigned of 1..8 bytes at pos, which must lie before end.
  bool readUInt(std::uint64_t pos, std::size_t size, std::uint64_t end, std::uint64_t& out) {
    // Compares with the space left instead of adding pos and size, a sum that could wrap for a
    // huge pos. The first test keeps end - pos from wrapping in its turn.
    if (pos > end || size > end - pos) [[unlikely]]
      return truncated(pos);
    out = loadBigEndian(bytes_.data() + pos, size);
    return true;
  }

  // Kept out of line so that building the message does not weigh on readUInt, which runs for each
  // reference and offset.
  [[gnu::noinline]] bool truncated(std::uint64_t pos) {
    return fail("truncated at byte " + std::to_string(pos));
  }

  bool readTrailer() {
    const std::size_t size = bytes_.size();
    // The two extra bytes are the least a list can hold: a one-byte object and a one-byte offset
    // for it, 42 bytes in all.
    if (size < kHeaderSize + kTrailerSize + 2) return fail("too short");
    if (std::memcmp(bytes_.data(), "bplist", 6) != 0) return fail("missing bplist header");
    if (std::memcmp(bytes_.data() + 6, "00", 2) != 0) return fail("unsupported version");
    const std::size_t t = size - kTrailerSize;
    offsetSize_ = bytes_[t + 6];
    refSize_ = bytes_[t + 7];
    std::uint64_t tableOffset = 0;
    // These three cannot fail, as the trailer is known to be there in full; their results need no
    // check.
    readUInt(t + 8, 8, size, objectCount_);
    readUInt(t + 16, 8, size, topObject_);
    readUInt(t + 24, 8, size, tableOffset);
    if (offsetSize_ < 1 || offsetSize_ > 8) return fail("bad offset size in trailer");
    if (refSize_ < 1 || refSize_ > 8) return fail("bad reference size in trailer");
    if (objectCount_ == 0) return fail("no objects");
    if (objectCount_ > limits_.maxObjects) return fail("too many objects");
    if (topObject_ >= objectCount_) return fail("top object out of range");
    // The table must start after at least one object byte and no later than the trailer. That also
    // keeps the subtraction in the next check from wrapping.
    if (tableOffset <= kHeaderSize || tableOffset > t) return fail("offset table out of range");
    // Divides rather than multiplies, so a huge count cannot overflow. From here on, index *
    // offsetSize_ stays inside the table for each index below objectCount_.
    if (objectCount_ > (t - tableOffset) / offsetSize_) return fail("offset table truncated");
    tableOffset_ = tableOffset;
    // Sized once, here. The references parse() holds into objects_ rely on it not changing
    // afterwards.
    if (objectCount_ <= inline_.size()) {
      objects_ = std::span(inline_).first(objectCount_);
    } else {
      spilled_.resize(objectCount_);
      objects_ = spilled_;
    }
    return true;
  }

  // A count in the marker's low nibble, or after it as an integer object.
  bool count(std::uint8_t low, std::uint64_t& pos, std::uint64_t& out) {
    if (low != 0x0F) {
      out = low;
      return true;
    }
    std::uint64_t marker = 0;
    if (!readUInt(pos, 1, tableOffset_, marker)) return false;
    // Accepts 0x10 to 0x13, integers of 1 to 8 bytes. An 8-byte count is taken as unsigned, so a
    // negative one turns huge and fits() refuses it.
    if ((marker & 0xF0) != kInt || (marker & 0x0F) > 3)
      return fail("bad count at byte " + std::to_string(pos));
    const std::size_t size = std::size_t{1} << (marker & 0x0F);
    if (!readUInt(pos + 1, size, tableOffset_, out)) return false;
    // Leaves pos at the first byte of the contents: after 0x5F 0x10 0x14 the count is 20 and pos
    // has moved two bytes on.
    pos += 1 + size;
    return true;
  }

  // Checks that count items of unit bytes each fit between pos and the offset table.
  bool fits(std::uint64_t pos, std::uint64_t count, std::uint64_t unit, std::uint64_t index) {
    // Dividing the space left avoids an overflow in count * unit. It also bounds what the callers
    // allocate, as count can be no larger than the bytes that are really there.
    if (pos > tableOffset_ || count > (tableOffset_ - pos) / unit)
      return fail("object " + std::to_string(index) + " runs past the object area");
    return true;
  }

  // Reads object `index` at nesting `depth`. weight: objects in the expanded tree; height:
  // container levels below and including it. Shared objects are read once and reused.
  bool object(std::uint64_t index, std::size_t depth, Value& out, std::size_t& weight,
              std::size_t& height) {
    if (index >= objectCount_) return fail("object reference out of range");
    Parsed& parsed = objects_[index];
    if (parsed.state == State::Reading)
      return fail("cyclic reference to object " + std::to_string(index));
    if (parsed.state == State::Unseen) {
      parsed.state = State::Reading;
      if (!parse(index, depth)) return false;
      objects_[index].state = State::Done;
    }
    const Parsed& done = objects_[index];
    // Checked for reused objects too, since one read near the top may be referenced again further
    // down. With a limit of 3, an array of arrays (height 2) passes at depth 1 but not at depth 2.
    if (depth + done.height > limits_.maxDepth) return fail("nesting too deep");
    out = done.value;
    weight = done.weight;
    height = done.height;
    return true;
  }

  bool parse(std::uint64_t index, std::size_t depth) {
    std::uint64_t pos = 0;
    if (!readUInt(tableOffset_ + index * offsetSize_, offsetSize_, bytes_.size(), pos))
      return false;
    // An object must start in the object area, so an offset into the header, the table or the
    // trailer is refused.
    if (pos < kHeaderSize || pos >= tableOffset_)
      return fail("offset of object " + std::to_string(index) + " out of range");
    const std::uint8_t marker = bytes_[pos++];
    const std::uint8_t low = marker & 0x0F;
    Value& out = objects_[index].value;
    // Right for a scalar, whose height stays 0; container() replaces both numbers.
    objects_[index].weight = 1;
    std::uint64_t n = 0, raw = 0;
    switch (marker & 0xF0) {
      case 0x00:
        // The value is left as it was constructed.
        if (marker == kNull) return true;
        if (marker != kFalse && marker != kTrue) break;
        out = Value::boolean(marker == kTrue);
        return true;
      case kInt:
        if (low <= 3) {
          if (!readUInt(pos, std::size_t{1} << low, tableOffset_, raw)) return false;
          // 1, 2 and 4-byte integers are unsigned, 8-byte ones signed.
          out = low == 3 ? Value::integer(static_cast<std::int64_t>(raw))
                         : Value::unsignedInteger(raw);
          return true;
        }
        if (low == 4) {
          std::uint64_t high = 0;
          if (!readUInt(pos, 8, tableOffset_, high) || !readUInt(pos + 8, 8, tableOffset_, raw))
            return false;
          // Two ranges fit in 64 bits: an upper half of zero, for an unsigned number, and one of
          // all ones with the top bit of the lower half set, for a sign-extended negative such as
          // -1. All ones above a clear top bit lies below INT64_MIN and is refused.
          if (high == 0) {
            out = Value::unsignedInteger(raw);
          } else if (high == UINT64_MAX && raw >> 63) {
            out = Value::integer(static_cast<std::int64_t>(raw));
          } else {
            return fail("integer beyond 64 bits");
          }
          return true;
        }
        break;
      case kReal:
        if (low == 2) {
          if (!readUInt(pos, 4, tableOffset_, raw)) return false;
          out = Value::real32(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
          return true;
        }
        if (low == 3) {
          if (!readUInt(pos, 8, tableOffset_, raw)) return false;
          out = Value::real(std::bit_cast<double>(raw));
          return true;
        }
        break;
      case 0x30:
        // A wrong low nibble and a date cut short both leave the switch here; the error check
        // after it tells them apart.
        if (marker != kDate || !readUInt(pos, 8, tableOffset_, raw)) break;
        out = Value::date(std::bit_cast<double>(raw));
        return true;
      case kData:
        if (!count(low, pos, n) || !fits(pos, n, 1, index)) return false;
        out = Value::data(bytes_.data() + pos, n);
        return true;
      case kAscii: {
        std::string_view s;
        if (!asciiText(low, pos, index, s)) return false;
        out = Value::string(s);
        return true;
      }
      case kUtf16: {
        if (!count(low, pos, n) || !fits(pos, n, 2, index)) return false;
        std::u16string units(n, u'\0');
        for (std::uint64_t k = 0; k < n; ++k)
          units[k] = static_cast<char16_t>(bytes_[pos + 2 * k] << 8 | bytes_[pos + 2 * k + 1]);
        out = Value::string(text::fromUtf16(units));
        return true;
      }
      case kArray:
      case kDict:
        if (!count(low, pos, n)) return false;
        return container(index, depth, marker & 0xF0, pos, n);
      default:
        break;
    }
    // A truncated date has set its own message already; the other ways out of the switch have not,
    // and get the marker message.
    if (!error_.empty()) return false;
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", marker);
    return fail("unsupported object marker " + std::string(hex) + " at object " +
                std::to_string(index));
  }

  // The text of an ASCII string object whose count starts at pos.
  bool asciiText(std::uint8_t low, std::uint64_t pos, std::uint64_t index, std::string_view& out) {
    std::uint64_t n = 0;
    if (!count(low, pos, n) || !fits(pos, n, 1, index)) return false;
    // A view into the input, with no copy made.
    out = std::string_view(reinterpret_cast<const char*>(bytes_.data() + pos), n);
    if (!text::isAscii(out)) return fail("non-ASCII byte in ASCII string " + std::to_string(index));
    return true;
  }

  // A dictionary key not read before that is an ASCII string, the usual
  // key, read in place without making a value of it: false with no error
  // for any other object.
  bool asciiKey(std::uint64_t index, std::string& out) {
    // An object read before has a value to reuse, so it goes the ordinary way. A bad reference is
    // left to object(), which reports it.
    if (index >= objectCount_ || objects_[index].state != State::Unseen) return false;
    std::uint64_t pos = 0;
    if (!readUInt(tableOffset_ + index * offsetSize_, offsetSize_, bytes_.size(), pos))
      return false;
    if (pos < kHeaderSize || pos >= tableOffset_ || (bytes_[pos] & 0xF0) != kAscii) return false;
    std::string_view text;
    if (!asciiText(bytes_[pos] & 0x0F, pos + 1, index, text)) return false;
    // The object stays Unseen, so a key shared by many dictionaries takes this short path each
    // time, and a string value with the same number is still parsed normally.
    out.assign(text);
    return true;
  }

  bool container(std::uint64_t index, std::size_t depth, std::uint8_t kind, std::uint64_t pos,
                 std::uint64_t n) {
    // Comes before any child is read, so recursion stops at the limit: with a limit of 2, a
    // container at depth 2 is refused.
    if (depth + 1 > limits_.maxDepth) return fail("nesting too deep");
    const bool isDict = kind == kDict;
    if (!fits(pos, n, isDict ? 2 * refSize_ : refSize_, index)) return false;
    // The container counts itself.
    std::size_t weight = 1, height = 0;
    auto child = [&](std::uint64_t k, Value& v) {
      std::uint64_t ref = 0;
      std::size_t w = 0, h = 0;
      if (!readUInt(pos + k * refSize_, refSize_, tableOffset_, ref) ||
          !object(ref, depth + 1, v, w, h))
        return false;
      // A shared child counts at each place it occurs. An array of ten references to one array of
      // ten strings weighs 1 + 10 * 11 = 111, however few objects are stored. This keeps a small
      // input from standing for an enormous tree.
      weight += w;
      height = std::max(height, h);
      if (weight > limits_.maxObjects) return fail("too many objects");
      return true;
    };
    // A key is read like any other object, or in place (one object, no levels).
    auto key = [&](std::uint64_t k, std::string& text) {
      std::uint64_t ref = 0;
      if (!readUInt(pos + k * refSize_, refSize_, tableOffset_, ref)) return false;
      if (asciiKey(ref, text)) {
        // Adds what child() would have added, so the limit does not depend on which path read the
        // key.
        if (++weight > limits_.maxObjects) return fail("too many objects");
        return true;
      }
      // Tells a key that was malformed from one that merely is not an unread ASCII string; the
      // latter gets a second try as an ordinary object.
      if (!error_.empty()) return false;
      Value value;
      if (!child(k, value)) return false;
      if (!value.is(Type::String))
        return fail("dictionary key is not a string in object " + std::to_string(index));
      text = value.asString();
      return true;
    };
    if (isDict) {
      Dictionary dict;
      for (std::uint64_t k = 0; k < n; ++k) {
        std::string text;
        Value item;
        // The n key references come first, so the value for key k is at n + k. If a key repeats,
        // the later value replaces the earlier one.
        if (!key(k, text) || !child(n + k, item)) return false;
        // Written in key order: each key goes at the end.
        dict.insert_or_assign(dict.end(), std::move(text), std::move(item));
      }
      objects_[index].value = Value::dictionary(std::move(dict));
    } else {
      Array items;
      // fits() has bounded n by the input, so this cannot ask for more items than there are
      // references.
      items.reserve(n);
      for (std::uint64_t k = 0; k < n; ++k) {
        if (!child(k, items.emplace_back())) return false;
      }
      objects_[index].value = Value::array(std::move(items));
    }
    objects_[index].weight = weight;
    // One level above the tallest child: 1 for an array of scalars or an empty one, 2 for an array
    // holding such an array.
    objects_[index].height = height + 1;
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  Limits limits_;
  std::string error_;
  std::size_t offsetSize_ = 0, refSize_ = 0;
  std::uint64_t objectCount_ = 0, topObject_ = 0, tableOffset_ = 0;
  // Per object: a small list (a stored record has a dozen or so) within the
  // reader itself, a larger one in one allocation.
  struct Parsed {
    State state = State::Unseen;
    Value value;
    std::size_t weight = 0, height = 0;
  };
  std::array<Parsed, 24> inline_{};
  std::vector<Parsed> spilled_;
  // Views inline_ or spilled_ of this same reader, so a copied reader would still point into the
  // original.
  std::span<Parsed> objects_;
};

// ---- Reading a flat dictionary in place ----

// Byte order of two keys, as the writer sorts them; the first byte mostly decides.
bool keyBefore(std::string_view a, std::string_view b) {
  // Compared as unsigned bytes, the way std::string_view orders them; a plain char may be signed
  // and would put bytes above 0x7F first. An empty string goes to the full comparison, which puts
  // it ahead of any other.
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

std::u16string utf16Units(std::string_view bigEndian) {
  // An odd last byte would be dropped, but scalar() hands over two bytes for each unit.
  std::u16string units(bigEndian.size() / 2, u'\0');
  for (std::size_t k = 0; k < units.size(); ++k)
    units[k] = static_cast<char16_t>(static_cast<unsigned char>(bigEndian[2 * k]) << 8 |
                                     static_cast<unsigned char>(bigEndian[2 * k + 1]));
  return units;
}

// The same checks as BinaryReader on every object it touches; it gives up
// (false) where that reader would fail, and also on every shape it does not
// take (nested containers, null, keys that are not ASCII text).
class FlatReader {
 public:
  explicit FlatReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::size_t> run(std::span<FlatEntry> out) {
    std::uint64_t pos = 0;
    // pos is read only after offsetOf() has placed it in the object area, so the order of these
    // tests matters.
    if (!trailer() || !offsetOf(topObject_, pos) || (bytes_[pos] & 0xF0) != kDict) return {};
    std::uint64_t n = 0;
    ++pos;
    // More pairs than `out` has room for means giving up, not a partial result. count() leaves pos
    // no further than the table, so the subtraction cannot wrap.
    if (!count(bytes_[pos - 1] & 0x0F, pos, n) || n > out.size() ||
        n > (tableOffset_ - pos) / (2 * refSize_))
      return {};
    // Every reference of the dictionary lies before the offset table (the
    // count's check above).
    const std::uint8_t* keyRefs = bytes_.data() + pos;
    const std::uint8_t* valueRefs = keyRefs + n * refSize_;
    for (std::uint64_t k = 0; k < n; ++k) {
      FlatEntry& entry = out[k];
      const std::uint64_t keyRef = loadBigEndian(keyRefs + k * refSize_, refSize_);
      const std::uint64_t valueRef = loadBigEndian(valueRefs + k * refSize_, refSize_);
      // Keys must ascend strictly, so a repeated or unsorted key also ends the attempt, though
      // BinaryReader would take it. Entries filled before that point stay in `out`; the empty
      // result tells the caller to ignore them.
      if (!asciiKey(keyRef, entry.key) || (k > 0 && !keyBefore(out[k - 1].key, entry.key)) ||
          !scalar(valueRef, entry.value))
        return {};
    }
    return static_cast<std::size_t>(n);
  }

  std::optional<FlatScalar> top() {
    FlatScalar out;
    if (!trailer() || !scalar(topObject_, out)) return {};
    return out;
  }

 private:
  bool trailer() {
    const std::size_t size = bytes_.size();
    if (size < kHeaderSize + kTrailerSize + 2 || std::memcmp(bytes_.data(), "bplist00", 8) != 0)
      return false;
    const std::size_t t = size - kTrailerSize;
    offsetSize_ = bytes_[t + 6];
    refSize_ = bytes_[t + 7];
    objectCount_ = loadBigEndian(bytes_.data() + t + 8, 8);
    topObject_ = loadBigEndian(bytes_.data() + t + 16, 8);
    tableOffset_ = loadBigEndian(bytes_.data() + t + 24, 8);
    // The order protects the later tests: the sizes are known to be nonzero before the division,
    // and the table to lie before the trailer before the subtraction. The object limit is the
    // default one, as this reader is given none.
    return offsetSize_ >= 1 && offsetSize_ <= 8 && refSize_ >= 1 && refSize_ <= 8 &&
           objectCount_ != 0 && objectCount_ <= Limits{}.maxObjects &&
           topObject_ < objectCount_ && tableOffset_ > kHeaderSize && tableOffset_ <= t &&
           objectCount_ <= (t - tableOffset_) / offsetSize_;
  }

  // Where object `index` starts: its marker, inside the object area.
  bool offsetOf(std::uint64_t index, std::uint64_t& pos) const {
    if (index >= objectCount_) return false;
    pos = loadBigEndian(bytes_.data() + tableOffset_ + index * offsetSize_, offsetSize_);
    return pos >= kHeaderSize && pos < tableOffset_;
  }

  // `size` bytes at pos lie before the offset table.
  bool within(std::uint64_t pos, std::uint64_t size) const {
    return pos <= tableOffset_ && size <= tableOffset_ - pos;
  }

  // Follows the rules of BinaryReader::count, but without a message.
  bool count(std::uint8_t low, std::uint64_t& pos, std::uint64_t& out) const {
    if (low != 0x0F) {
      out = low;
      return true;
    }
    if (!within(pos, 1)) return false;
    const std::uint8_t marker = bytes_[pos];
    if ((marker & 0xF0) != kInt || (marker & 0x0F) > 3) return false;
    const std::size_t size = std::size_t{1} << (marker & 0x0F);
    if (!within(pos + 1, size)) return false;
    out = loadBigEndian(bytes_.data() + pos + 1, size);
    pos += 1 + size;
    return true;
  }

  // Object `index`, which must be an ASCII string.
  bool asciiKey(std::uint64_t index, std::string_view& out) const {
    std::uint64_t pos = 0, n = 0;
    if (!offsetOf(index, pos) || (bytes_[pos] & 0xF0) != kAscii) return false;
    const std::uint8_t low = bytes_[pos++] & 0x0F;
    if (!count(low, pos, n) || !within(pos, n)) return false;
    out = std::string_view(reinterpret_cast<const char*>(bytes_.data() + pos), n);
    return text::isAscii(out);
  }

  // Object `index`, which must be a scalar other than null.
  bool scalar(std::uint64_t index, FlatScalar& out) const {
    std::uint64_t pos = 0;
    if (!offsetOf(index, pos)) return false;
    const std::uint8_t marker = bytes_[pos++];
    const std::uint8_t low = marker & 0x0F;
    // Clears what an earlier use of the caller's entry left behind; the cases below set only the
    // fields they need.
    out = FlatScalar{};
    std::uint64_t n = 0;
    switch (marker & 0xF0) {
      case 0x00:
        if (marker != kFalse && marker != kTrue) return false;
        out.type = Type::Boolean;
        out.bits = marker == kTrue;
        return true;
      case kInt:
        out.type = Type::Integer;
        if (low <= 3) {
          if (!within(pos, std::size_t{1} << low)) return false;
          // Shorter integers are zero-extended. Eight bytes keep their two's complement pattern,
          // which flatValue() turns back into a signed number.
          out.bits = loadBigEndian(bytes_.data() + pos, std::size_t{1} << low);
          return true;
        }
        if (low == 4 && within(pos, 16)) {
          const std::uint64_t high = loadBigEndian(bytes_.data() + pos, 8);
          out.bits = loadBigEndian(bytes_.data() + pos + 8, 8);
          // For an integer, wide means above INT64_MAX: 2^63 sets it, while 5 stored in 16 bytes
          // does not and is treated like any small number.
          out.wide = high == 0 && out.bits >> 63;
          return high == 0 || (high == UINT64_MAX && out.bits >> 63);
        }
        return false;
      case kReal:
        if ((low != 2 && low != 3) || !within(pos, std::size_t{1} << low)) return false;
        out.type = Type::Real;
        // For a real, wide means it was stored in 32 bits. The bits are still widened below, so
        // they hold a double in either case.
        out.wide = low == 2;
        out.bits = loadBigEndian(bytes_.data() + pos, std::size_t{1} << low);
        if (out.wide)
          out.bits = std::bit_cast<std::uint64_t>(
              double(std::bit_cast<float>(static_cast<std::uint32_t>(out.bits))));
        return true;
      case 0x30:
        if (marker != kDate || !within(pos, 8)) return false;
        out.type = Type::Date;
        out.bits = loadBigEndian(bytes_.data() + pos, 8);
        return true;
      case kData:
      case kAscii:
      case kUtf16: {
        if (!count(low, pos, n)) return false;
        const std::uint64_t unit = (marker & 0xF0) == kUtf16 ? 2 : 1;
        // Passing this also means n * unit cannot overflow in the view's length.
        if (pos > tableOffset_ || n > (tableOffset_ - pos) / unit) return false;
        out.type = (marker & 0xF0) == kData ? Type::Data : Type::String;
        out.utf16 = unit == 2;
        out.bytes = std::string_view(reinterpret_cast<const char*>(bytes_.data() + pos), n * unit);
        // Data may hold any bytes and UTF-16 text stays in its stored big-endian form, so the
        // ASCII check applies to ASCII strings alone.
        return (marker & 0xF0) != kAscii || text::isAscii(out.bytes);
      }
      default:
        return false;
    }
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t offsetSize_ = 0, refSize_ = 0;
  std::uint64_t objectCount_ = 0, topObject_ = 0, tableOffset_ = 0;
};

}  // namespace

std::optional<std::size_t> readFlatDictionary(std::span<const std::uint8_t> bytes,
                                              std::span<FlatEntry> out) {
  // The keys and byte views in the entries point into `bytes`, so they last only as long as that
  // buffer.
  return FlatReader(bytes).run(out);
}

std::optional<FlatScalar> readFlatScalar(std::span<const std::uint8_t> bytes) {
  return FlatReader(bytes).top();
}

// Builds an owning-tree value from what FlatReader::scalar filled in, reading `wide` by type:
// unsigned for an integer, 32-bit for a real.
Value flatValue(const FlatScalar& scalar) {
  switch (scalar.type) {
    case Type::Boolean:
      return Value::boolean(scalar.bits != 0);
    case Type::Integer:
      return scalar.wide ? Value::unsignedInteger(scalar.bits)
                         : Value::integer(static_cast<std::int64_t>(scalar.bits));
    case Type::Real:
      // The double came from a float, so narrowing it gives back the same number.
      return scalar.wide ? Value::real32(static_cast<float>(std::bit_cast<double>(scalar.bits)))
                         : Value::real(std::bit_cast<double>(scalar.bits));
    case Type::Date:
      return Value::date(std::bit_cast<double>(scalar.bits));
    case Type::Data:
      return Value::data(scalar.bytes.data(), scalar.bytes.size());
    case Type::String:
      return scalar.utf16 ? Value::string(text::fromUtf16(utf16Units(scalar.bytes)))
                          : Value::string(scalar.bytes);
    default:
      return Value();
  }
}

std::optional<Bytes> writeBinary(const Value& value) {
  // A standard exception, such as one from a failed allocation, ends like a null in the tree: with
  // no bytes and no partial output.
  try {
    return BinaryWriter().run(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

foundation::Result<Value> readBinary(std::span<const std::uint8_t> bytes, Limits limits) {
  std::string message;
  try {
    if (std::optional<Value> result = BinaryReader(bytes, limits).run(message)) return std::move(*result);
  } catch (const std::exception& e) {
    // Uses the same prefix as BinaryReader::fail, so both kinds of failure read alike in a log.
    message = std::string("binary property list: ") + e.what();
  }
  return foundation::Result<Value>::failure(std::move(message));
}

}  // namespace ostrel::cf::plist
