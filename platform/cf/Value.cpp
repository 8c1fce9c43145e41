/*
 * Implements Value as a handle to a reference-counted Object, with a null pointer standing for the
 * Null type. Copies share the object, and whichever release brings its count to zero destroys it.
 * Scalars sit in the object's union; strings, data and containers sit in a Holder, reached through
 * payload after a check of the type tag. ValueBlock places several objects in one allocation,
 * which has a count of its own and is freed after its last user. The reference functions pass the
 * same pointer around as a const void*, leaving the counting to the caller.
 */
#include "platform/cf/Value.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/cf/Text.h"

namespace ostrel::cf {
namespace detail {

namespace {
// Only a tally: it orders no other memory, so relaxed operations are enough.
std::atomic<std::int64_t> liveCount{0};
}

// The start of a ValueBlock's allocation: one count for the block's maker
// and one for each value made in it that is still alive.
struct alignas(std::max_align_t) BlockHeader {
  std::atomic<std::uint32_t> pieces{1};
};

// Scalars live in the object itself; strings, data and containers in a Holder.
struct Object {
  explicit Object(Type t) noexcept : type(t) { liveCount.fetch_add(1, std::memory_order_relaxed); }
  // Virtual because objects are destroyed through an Object pointer, and a Holder's payload must
  // go with them.
  virtual ~Object() { liveCount.fetch_sub(1, std::memory_order_relaxed); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // Starts at one for the Value that wraps the new object, so the makers do not retain.
  std::atomic<std::size_t> refs{1};
  BlockHeader* block = nullptr;  // the ValueBlock it was made in
  // Fixed for life, because payload relies on it to choose the cast.
  const Type type;
  // Integer: the value is unsigned and above INT64_MAX. Real: written in single precision.
  bool wide = false;
  // i and u share their bits, so a non-negative integer reads the same through either; asUInt64
  // depends on that.
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
  } scalar{};
};

template <class T>
struct Holder final : Object {
  Holder(Type t, T v) : Object(t), payload(std::move(v)) {}
  T payload;
};

}  // namespace detail

namespace {

using detail::Holder;
using detail::Object;

void retainObject(Object* o) noexcept {
  // Relaxed is enough: the caller already holds a reference, so the object cannot vanish
  // meanwhile.
  if (o) o->refs.fetch_add(1, std::memory_order_relaxed);
}

void releaseBlock(detail::BlockHeader* block) noexcept {
  if (block->pieces.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block->~BlockHeader();
    ::operator delete(block);
  }
}

void releaseObject(Object* o) noexcept {
  // The release half publishes what this thread did with the object, and the acquire half lets the
  // last holder see all of it before destroying.
  if (!o || o->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The pointer is read before the destructor ends the object's life. A block's object is only
  // destroyed, not deleted, since its memory belongs to the block; releaseBlock comes last because
  // it may free that memory.
  if (detail::BlockHeader* block = o->block) {
    o->~Object();
    releaseBlock(block);
  } else {
    delete o;
  }
}

std::string validUtf8(std::string_view utf8) {
  // Both string makers come through here, so the text they store is valid UTF-8, with bad
  // sequences already replaced.
  return text::isValidUtf8(utf8) ? std::string(utf8) : text::sanitizeUtf8(utf8);
}

Object* fromRef(const void* ref) noexcept {
  // The pointer must have started as an Object pointer, as those from retainedRef do. The const is
  // dropped because counting changes the object.
  return static_cast<Object*>(const_cast<void*>(ref));
}

template <class T>
const T* payload(const Object* o, Type t) noexcept {
  // T must be the payload type that belongs to t, as the tag is the only check before the cast. A
  // null object or another type gives nullptr.
  return o && o->type == t ? &static_cast<const Holder<T>*>(o)->payload : nullptr;
}

bool sameDouble(double x, double y) noexcept {
  // NaN equals NaN here, so two trees with the same contents compare equal even when they hold
  // one.
  return x == y || (std::isnan(x) && std::isnan(y));
}

// Exact comparison of an integer object with a double: no rounding on either side.
bool integerEqualsDouble(const Object& integer, double d) noexcept {
  // A fraction, an infinity or NaN equals no integer.
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  if (integer.wide)
    return d >= 0x1p63 && d < 0x1p64 && static_cast<std::uint64_t>(d) == integer.scalar.u;
  // The range test must precede the cast, which is undefined for a double that does not fit.
  // Converting the double and not the integer keeps the test exact: 9007199254740993 differs from
  // the real 9007199254740992, though as a double it would round to it.
  return d >= -0x1p63 && d < 0x1p63 && static_cast<std::int64_t>(d) == integer.scalar.i;
}

bool numbersEqual(const Object& a, const Object& b) noexcept {
  // The flags must match as well as the bits: -1 and 18446744073709551615 have the same 64 bits.
  if (a.type == Type::Integer && b.type == Type::Integer)
    return a.wide == b.wide && a.scalar.i == b.scalar.i;
  if (a.type == Type::Real && b.type == Type::Real) return sameDouble(a.scalar.d, b.scalar.d);
  return a.type == Type::Integer ? integerEqualsDouble(a, b.scalar.d)
                                 : integerEqualsDouble(b, a.scalar.d);
}

template <class T>
std::string toText(T v) {
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, v);
  // A 64-bit integer takes at most 20 characters, so the buffer always suffices.
  return std::string(buf, result.ptr);
}

// A finite real as %g writes it, with the shortest digits that read back to the
// same value: plain for a decimal exponent from -4 to 15, else "1e+16", "1e-05".
template <class T>
std::string realText(T v) {
  char buf[64];
  // One byte is held back for the terminator. T decides the digits: 0.1 as a float gives "1e-01",
  // while the same number widened to double would need many more.
  const auto result = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::scientific);
  *result.ptr = '\0';  // for atoi
  const std::string_view text(buf, std::size_t(result.ptr - buf));
  const std::size_t e = text.find('e');
  const int exponent = std::atoi(text.data() + e + 1);
  if (exponent < -4 || exponent > 15) return std::string(text);
  const bool negative = text.front() == '-';
  // The significant digits without sign or point; the branches below place the point again from
  // the exponent.
  std::string digits;
  for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
    if (c != '.') digits += c;
  std::string out = negative ? "-" : "";
  if (exponent < 0) {
    // 0.00125 arrives as "1.25e-03": two zeros go before "125".
    out += "0." + std::string(std::size_t(-exponent - 1), '0') + digits;
  } else if (digits.size() <= std::size_t(exponent) + 1) {
    // 1500 arrives as "1.5e+03": "15" is padded to four digits. Whole reals get no decimal point.
    out += digits + std::string(std::size_t(exponent) + 1 - digits.size(), '0');
  } else {
    // 12.5 arrives as "1.25e+01": two digits go before the point and "5" after it.
    out += digits.substr(0, std::size_t(exponent) + 1) + "." +
           digits.substr(std::size_t(exponent) + 1);
  }
  return out;
}

}  // namespace

Value::Value(const Value& other) noexcept : object_(other.object_) {
  retainObject(object_);
}
Value::Value(Value&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
Value& Value::operator=(const Value& other) noexcept {
  // Retaining comes first, so self-assignment, or assigning an item held inside the old object,
  // cannot destroy what is being taken over.
  retainObject(other.object_);
  releaseObject(std::exchange(object_, other.object_));
  return *this;
}
Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) releaseObject(std::exchange(object_, std::exchange(other.object_, nullptr)));
  return *this;
}
Value::~Value() {
  releaseObject(object_);
}

Value Value::boolean(bool b) {
  auto* o = new Object(Type::Boolean);
  o->scalar.b = b;
  return Value(o);
}

Value Value::integer(std::int64_t v) {
  auto* o = new Object(Type::Integer);
  o->scalar.i = v;
  return Value(o);
}

Value Value::unsignedInteger(std::uint64_t v) {
  auto* o = new Object(Type::Integer);
  o->scalar.u = v;
  // Small values stay plain integers, so unsignedInteger(5) equals integer(5); the flag starts at
  // 9223372036854775808.
  o->wide = v > static_cast<std::uint64_t>(INT64_MAX);
  return Value(o);
}

Value Value::real(double v) {
  auto* o = new Object(Type::Real);
  o->scalar.d = v;
  return Value(o);
}

Value Value::real32(float v) {
  auto* o = new Object(Type::Real);
  // Widening a float to double is exact. The flag makes numberText go back to float, so 0.1f
  // prints as "0.1".
  o->scalar.d = v;
  o->wide = true;
  return Value(o);
}

Value Value::string(std::string_view utf8) {
  return Value(new Holder<std::string>(Type::String, validUtf8(utf8)));
}

Value Value::data(Bytes bytes) {
  return Value(new Holder<Bytes>(Type::Data, std::move(bytes)));
}

Value Value::data(const void* bytes, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  // With size zero the pointer is not used, so it may be null.
  return data(size ? Bytes(p, p + size) : Bytes());
}

Value Value::date(double secondsSince2001) {
  auto* o = new Object(Type::Date);
  o->scalar.d = secondsSince2001;
  return Value(o);
}

Value Value::dateFrom1970(double secondsSince1970) {
  return date(secondsSince1970 - kAbsoluteTimeIntervalSince1970);
}

Value Value::array(Array items) {
  return Value(new Holder<Array>(Type::Array, std::move(items)));
}

Value Value::dictionary(Dictionary items) {
  return Value(new Holder<Dictionary>(Type::Dictionary, std::move(items)));
}

// ValueBlock

namespace {

using DictionaryObject = Holder<Dictionary>;
using StringObject = Holder<std::string>;
// The header's alignment also rounds up its size, so the dictionary slot right after it is aligned
// too.
constexpr std::size_t kHeaderSize = sizeof(detail::BlockHeader);

// An object made in `slot` of `block`, which counts it. Nothing in the
// making throws: the caller has built what it moves in.
template <class T, class... Args>
Object* inBlock(void* block, void* slot, Args&&... args) noexcept {
  auto* object = new (slot) T(std::forward<Args>(args)...);
  object->block = static_cast<detail::BlockHeader*>(block);
  object->block->pieces.fetch_add(1, std::memory_order_relaxed);
  return object;
}

}  // namespace

// One allocation holds the header, one dictionary slot, the scalar slots and the string slots.
// Each pointer is computed from an earlier one, so the class must declare these members in this
// order. The slots stay raw memory until inBlock builds an object in them.
ValueBlock::ValueBlock(std::size_t scalars, std::size_t strings)
    : block_(::operator new(kHeaderSize + sizeof(DictionaryObject) + scalars * sizeof(Object) +
                            strings * sizeof(StringObject))),
      dictionary_(static_cast<std::byte*>(block_) + kHeaderSize),
      scalars_(static_cast<std::byte*>(dictionary_) + sizeof(DictionaryObject)),
      strings_(scalars_ + scalars * sizeof(Object)),
      scalarsLeft_(scalars),
      stringsLeft_(strings) {
  new (block_) detail::BlockHeader;
}

ValueBlock::~ValueBlock() {
  // Gives up the maker's count only. Values made here may outlive the ValueBlock, and the last of
  // them then frees the memory.
  releaseBlock(static_cast<detail::BlockHeader*>(block_));
}

Value ValueBlock::date(double secondsSince2001) {
  // The sizes given to the constructor are a saving and not a limit: once the slots run out,
  // values get allocations of their own.
  if (scalarsLeft_ == 0) return Value::date(secondsSince2001);
  --scalarsLeft_;
  Object* o =
      inBlock<Object>(block_, std::exchange(scalars_, scalars_ + sizeof(Object)), Type::Date);
  o->scalar.d = secondsSince2001;
  return Value(o);
}

Value ValueBlock::unsignedInteger(std::uint64_t v) {
  if (scalarsLeft_ == 0) return Value::unsignedInteger(v);
  --scalarsLeft_;
  Object* o =
      inBlock<Object>(block_, std::exchange(scalars_, scalars_ + sizeof(Object)), Type::Integer);
  o->scalar.u = v;
  o->wide = v > static_cast<std::uint64_t>(INT64_MAX);
  return Value(o);
}

Value ValueBlock::string(std::string_view utf8) {
  if (stringsLeft_ == 0) return Value::string(utf8);
  // Checking and copying can throw, so they happen before a slot is taken and outside the noexcept
  // inBlock.
  std::string text = validUtf8(utf8);
  --stringsLeft_;
  return Value(inBlock<StringObject>(block_,
                                     std::exchange(strings_, strings_ + sizeof(StringObject)),
                                     Type::String, std::move(text)));
}

Value ValueBlock::dictionary(Dictionary items) {
  // The pointer doubles as the flag for the single slot: the first dictionary takes it and leaves
  // null, and later ones are allocated separately.
  if (!dictionary_) return Value::dictionary(std::move(items));
  return Value(inBlock<DictionaryObject>(block_, std::exchange(dictionary_, nullptr),
                                         Type::Dictionary, std::move(items)));
}

Type Value::type() const noexcept {
  return object_ ? object_->type : Type::Null;
}

std::optional<bool> Value::asBool() const noexcept {
  if (!is(Type::Boolean)) return std::nullopt;
  return object_->scalar.b;
}

std::optional<std::int64_t> Value::asInt64() const noexcept {
  // A wide value read as signed would come out negative, so it is refused.
  if (!is(Type::Integer) || object_->wide) return std::nullopt;
  return object_->scalar.i;
}

std::optional<std::uint64_t> Value::asUInt64() const noexcept {
  if (!is(Type::Integer) || (!object_->wide && object_->scalar.i < 0)) return std::nullopt;
  return object_->scalar.u;
}

bool Value::isUnsignedBeyondInt64() const noexcept {
  return is(Type::Integer) && object_->wide;
}

std::optional<double> Value::asDouble() const noexcept {
  if (is(Type::Real)) return object_->scalar.d;
  if (!is(Type::Integer)) return std::nullopt;
  // Magnitudes above 2^53 may round here, which is why number equality does not go through
  // asDouble.
  return object_->wide ? static_cast<double>(object_->scalar.u)
                       : static_cast<double>(object_->scalar.i);
}

bool Value::isReal32() const noexcept {
  return is(Type::Real) && object_->wide;
}

const std::string& Value::asString() const noexcept {
  // Lets the accessor return a reference for any type; callers who must tell an empty string from
  // another type check type().
  static const std::string empty;
  const auto* s = payload<std::string>(object_, Type::String);
  return s ? *s : empty;
}

// Overwrites the bytes in place only while this handle is the sole owner, as copies sharing the
// object would change too. The acquire load pairs with the release made by a thread that has just
// dropped its copy. On false nothing has been touched, so the caller can make a new value instead.
bool Value::refillData(std::span<const std::uint8_t> bytes) noexcept {
  if (!is(Type::Data) || object_->block != nullptr ||
      object_->refs.load(std::memory_order_acquire) != 1)
    return false;
  Bytes& own = static_cast<Holder<Bytes>*>(object_)->payload;
  // Equal sizes mean no reallocation, so nothing here can throw.
  if (own.size() != bytes.size()) return false;
  if (!bytes.empty()) std::memcpy(own.data(), bytes.data(), bytes.size());
  return true;
}

const Bytes& Value::asData() const noexcept {
  static const Bytes empty;
  const auto* d = payload<Bytes>(object_, Type::Data);
  return d ? *d : empty;
}

std::optional<double> Value::asDate() const noexcept {
  if (!is(Type::Date)) return std::nullopt;
  return object_->scalar.d;
}

std::optional<double> Value::asDate1970() const noexcept {
  if (!is(Type::Date)) return std::nullopt;
  return object_->scalar.d + kAbsoluteTimeIntervalSince1970;
}

const Array& Value::asArray() const noexcept {
  static const Array empty;
  const auto* a = payload<Array>(object_, Type::Array);
  return a ? *a : empty;
}

const Dictionary& Value::asDictionary() const noexcept {
  static const Dictionary empty;
  const auto* d = payload<Dictionary>(object_, Type::Dictionary);
  return d ? *d : empty;
}

const Value* Value::find(std::string_view key) const noexcept {
  const auto* d = payload<Dictionary>(object_, Type::Dictionary);
  if (!d) return nullptr;
  // A record's few keys are compared in place: no key text to build.
  if (d->size() <= 16) {
    for (const auto& [name, value] : *d) {
      if (std::string_view(name) == key) return &value;
    }
    return nullptr;
  }
  // Building the key may allocate, and an exception leaving a noexcept function would end the
  // program.
  try {
    auto it = d->find(std::string(key));
    return it == d->end() ? nullptr : &it->second;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool operator==(const Value& a, const Value& b) noexcept {
  const Object* x = a.object_;
  const Object* y = b.object_;
  // Covers a shared object and two nulls, so after the next line both pointers can be followed.
  if (x == y) return true;
  if (!x || !y) return false;
  // Comes before the type check so that integer 1 and real 1.0 compare equal.
  if (a.isNumber() && b.isNumber()) return numbersEqual(*x, *y);
  if (x->type != y->type) return false;
  switch (x->type) {
    case Type::Null:
      return true;
    case Type::Boolean:
      return x->scalar.b == y->scalar.b;
    case Type::Date:
      return sameDouble(x->scalar.d, y->scalar.d);
    case Type::String:
      return a.asString() == b.asString();
    case Type::Data:
      return a.asData() == b.asData();
    case Type::Array:
      return a.asArray() == b.asArray();
    case Type::Dictionary:
      return a.asDictionary() == b.asDictionary();
    case Type::Integer:
    case Type::Real:
      break;
  }
  return false;
}

std::string Value::numberText() const {
  if (is(Type::Integer))
    return object_->wide ? toText(object_->scalar.u) : toText(object_->scalar.i);
  if (!is(Type::Real)) return {};
  double d = object_->scalar.d;
  // realText needs an exponent to find, so NaN and the infinities are answered before it.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return object_->wide ? realText(static_cast<float>(d)) : realText(d);
}

const void* Value::retainedRef() const noexcept {
  // The caller now owns one count and must give it back through release or adopt.
  retainObject(object_);
  return object_;
}

Value Value::adopt(const void* ref) noexcept {
  // Takes over the caller's count without raising it, so the caller must not release the reference
  // as well.
  return Value(fromRef(ref));
}

Value Value::borrow(const void* ref) noexcept {
  // Adds a count for the new Value, so the reference's owner keeps its own.
  retainObject(fromRef(ref));
  return Value(fromRef(ref));
}

void Value::retain(const void* ref) noexcept {
  retainObject(fromRef(ref));
}
void Value::release(const void* ref) noexcept {
  releaseObject(fromRef(ref));
}
Type Value::typeOfRef(const void* ref) noexcept {
  return ref ? fromRef(ref)->type : Type::Null;
}

std::int64_t Value::liveObjects() noexcept {
  return detail::liveCount.load(std::memory_order_relaxed);
}

}  // namespace ostrel::cf
