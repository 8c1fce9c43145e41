/*
 * Tests the binary property list writer and its two readers from three sides: values written and
 * read back, files assembled byte by byte, and damaged copies of well-formed files. Layout turns
 * hand-written objects into a file, setTrailer overwrites a field in a finished one, and refusal
 * reduces a read to its error text, which the tests search for the expected reason. The in-place
 * reader of flat dictionaries is held against the full reader by flatAgrees.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/cf/PropertyList.h"
#include "platform/cf/tests/Samples.h"

namespace ostrel::cf {
namespace {

using testing::identical;

class CfBinaryPlistTest : public testing::LeakCheck {};

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Emits the highest byte first: v = 0x0102 with size 2 gives 01, then 02. Bytes above size are
// dropped without notice, and size must not exceed 8, since a 64-bit value cannot be shifted by 64
// or more.
void appendBE(Bytes& out, std::uint64_t v, std::size_t size) {
  for (std::size_t k = size; k-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// Lays out hand-made objects (marker bytes and payloads, references of refSize bytes)
// as a binary property list, so tests can build files no writer would produce.
struct Layout {
  std::vector<Bytes> objects;
  // This only fills the trailer field; references inside the objects are spelled out by hand and
  // must already have this width.
  std::size_t refSize = 1;
  std::size_t offsetSize = 1;
  std::uint64_t top = 0;

  // Notes each object's start while appending it. The objects {D1 01 02}, {51 61} and {10 01}
  // start at 8, 11 and 13, the table at 15, and the file ends at 15 + 3 + 32 = 50 bytes. The
  // objects are not checked, so a test can describe broken ones.
  Bytes build() const {
    Bytes out = bytesOf("bplist00");
    std::vector<std::uint64_t> offsets;
    for (const Bytes& o : objects) {
      offsets.push_back(out.size());
      out.insert(out.end(), o.begin(), o.end());
    }
    const std::uint64_t table = out.size();
    for (auto off : offsets) appendBE(out, off, offsetSize);
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<std::uint8_t>(offsetSize));
    out.push_back(static_cast<std::uint8_t>(refSize));
    appendBE(out, objects.size(), 8);
    appendBE(out, top, 8);
    appendBE(out, table, 8);
    return out;
  }
};

// Trailer fields, counted from the end of the file.
constexpr std::size_t kOffsetSizeAt = 26, kRefSizeAt = 25, kCountAt = 24, kTopAt = 16, kTableAt = 8;

// Writes v big-endian over an existing field, so the file keeps its length. The two size fields
// are one byte wide and need size 1; the default of 8 would run on into the object count.
void setTrailer(Bytes& file, std::size_t fromEnd, std::uint64_t v, std::size_t size = 8) {
  for (std::size_t k = 0; k < size; ++k)
    file[file.size() - fromEnd + k] = static_cast<std::uint8_t>(v >> (8 * (size - 1 - k)));
}

// Turns acceptance into the text "<accepted>", which contains none of the reasons the tests look
// for, so a wrongly accepted file fails with a readable message.
std::string refusal(const Bytes& file, plist::Limits limits = {}) {
  auto v = plist::readBinary(file, limits);
  if (v) return "<accepted>";
  EXPECT_FALSE(v.error().empty());
  return v.error();
}

TEST_F(CfBinaryPlistTest, EveryKindRoundTripsBitExactly) {
  std::vector<testing::Sample> samples = testing::scalarSamples();
  for (auto& sample : testing::binaryOnlySamples()) samples.push_back(std::move(sample));
  for (const auto& sample : samples) {
    auto bytes = plist::writeBinary(sample.value);
    ASSERT_TRUE(bytes) << sample.name;
    auto back = plist::readBinary(*bytes);
    ASSERT_TRUE(back) << sample.name << ": " << back.error();
    EXPECT_TRUE(identical(sample.value, *back)) << sample.name;
  }
  const Value nested = testing::nestedSample();
  auto bytes = plist::writeBinary(nested);
  ASSERT_TRUE(bytes);
  auto back = plist::readBinary(*bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(identical(nested, *back));
  EXPECT_EQ(plist::read(*bytes), nested) << "format detected by its magic";
}

TEST_F(CfBinaryPlistTest, LayoutMatchesTheFormat) {
  // {"a": 1}: dict, key, value, then a one-byte offset table and the trailer.
  Layout expected{{{0xD1, 0x01, 0x02}, {0x51, 'a'}, {0x10, 0x01}}};
  EXPECT_EQ(plist::writeBinary(Value::dictionary({{"a", Value::integer(1)}})), expected.build());

  // Markers of the wide kinds: 16-byte integer, float32, UTF-16 string, long count.
  auto marker = [](const Value& v) { return (*plist::writeBinary(v))[8]; };
  // Byte 8 follows the 8-byte header and is the marker of the top object. The low half of an
  // integer's marker is a power of two: 0x14 means 2^4 = 16 bytes. UINT64_MAX needs them because
  // the 8-byte form is signed.
  EXPECT_EQ(marker(Value::unsignedInteger(UINT64_MAX)), 0x14);
  // Small as it is, -1 takes 8 bytes: the shorter forms are read as unsigned, which is also why
  // 255 still fits the single byte of 0x10.
  EXPECT_EQ(marker(Value::integer(-1)), 0x13);
  EXPECT_EQ(marker(Value::integer(255)), 0x10);
  EXPECT_EQ(marker(Value::integer(256)), 0x11);
  EXPECT_EQ(marker(Value::real32(1.5f)), 0x22);
  EXPECT_EQ(marker(Value::real(1.5)), 0x23);
  EXPECT_EQ(marker(Value::date(0)), 0x33);
  EXPECT_EQ(marker(Value::string("\u00e9")), 0x61);
  EXPECT_EQ(marker(Value::string("\U0001F600")), 0x62) << "counted in UTF-16 units";
  // Low half F says that the count follows as an integer object, so 14 is the longest count the
  // marker itself can carry.
  EXPECT_EQ(marker(Value::string(std::string(15, 'x'))), 0x5F);
}

TEST_F(CfBinaryPlistTest, OutputIsDeterministicAndUniquesEqualStrings) {
  Dictionary forward, backward;
  for (int i = 0; i < 50; ++i) forward.emplace("k" + std::to_string(i), Value::integer(i));
  for (int i = 49; i >= 0; --i) backward.emplace("k" + std::to_string(i), Value::integer(i));
  const auto a = plist::writeBinary(Value::dictionary(forward));
  const auto b = plist::writeBinary(Value::dictionary(backward));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *plist::writeBinary(Value::dictionary(forward)));

  // Two dictionaries sharing keys and a value string: one object per distinct string.
  const Value record = Value::dictionary({{"name", Value::string("name")}});
  const auto bytes = plist::writeBinary(Value::array({record, record, Value::string("name")}));
  ASSERT_TRUE(bytes);
  // array, dict, "name", dict: the string is written once; dictionaries are not uniqued.
  EXPECT_EQ((*bytes)[bytes->size() - kCountAt + 7], 4);
}

// Every equal scalar is written once; numbers by type and value.
TEST_F(CfBinaryPlistTest, EqualScalarsAreWrittenOnce) {
  const auto objects = [](const Value& v) {
    const auto bytes = plist::writeBinary(v);
    EXPECT_TRUE(bytes);
    EXPECT_TRUE(identical(*plist::readBinary(*bytes), v));
    return bytes ? int((*bytes)[bytes->size() - kCountAt + 7]) : -1;
  };
  const Bytes blob{1, 2, 3};
  // The expected count includes the container: 2 means it and one shared scalar, 3 means it and
  // two scalars kept apart. The zeros matter because 0.0 == -0.0 holds in C++, so a writer
  // matching reals with == would merge them and lose the sign.
  const struct {
    const char* what;
    Value value;
    int objects;  // with the array
  } cases[] = {
      {"integers", Value::array({Value::integer(7), Value::integer(7)}), 2},
      {"reals", Value::array({Value::real(0.5), Value::real(0.5)}), 2},
      {"single reals", Value::array({Value::real32(0.5f), Value::real32(0.5f)}), 2},
      {"dates", Value::array({Value::date(3.0), Value::date(3.0)}), 2},
      {"data", Value::array({Value::data(blob), Value::data(blob)}), 2},
      {"booleans", Value::array({Value::boolean(true), Value::boolean(true)}), 2},
      {"an integer and a real", Value::array({Value::integer(7), Value::real(7.0)}), 3},
      {"single and double reals", Value::array({Value::real32(0.5f), Value::real(0.5)}), 3},
      {"a date and a real", Value::array({Value::date(3.0), Value::real(3.0)}), 3},
      {"zero and minus zero", Value::array({Value::real(0.0), Value::real(-0.0)}), 3},
      {"data and a string", Value::array({Value::data(Bytes{'a'}), Value::string("a")}), 3},
      {"a key and its value", Value::dictionary({{"a", Value::string("a")}}), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(objects(c.value), c.objects) << c.what;
}

// The history's byte caps are measured on this size: it is no larger than what
// another writer that shares equal scalars makes of the same record.
TEST_F(CfBinaryPlistTest, RecordIsNoLargerThanFromAnotherWriter) {
  const std::string other = testing::fixture("record-repeated-numbers.bplist");
  // fixture returns an empty string for a file it cannot open; stopping here tells a missing
  // fixture from a reader error.
  ASSERT_FALSE(other.empty());
  const auto record = plist::readBinary(bytesOf(other));
  ASSERT_TRUE(record) << record.error();
  const auto ours = plist::writeBinary(*record);
  ASSERT_TRUE(ours);
  EXPECT_LE(ours->size(), other.size());
  EXPECT_TRUE(identical(*plist::readBinary(*ours), *record));
  EXPECT_EQ(*ours, *plist::writeBinary(*record)) << "deterministic";
}

TEST_F(CfBinaryPlistTest, LargeFilesUseWiderReferencesAndOffsets) {
  Array items;
  // The texts are distinct, since equal ones would be stored once. With the data and the array
  // they make 70002 objects, more than the 65536 a two-byte reference can tell apart.
  for (int i = 0; i < 70000; ++i) items.push_back(Value::string("s" + std::to_string(i)));
  items.push_back(Value::data(Bytes(70000, 7)));
  const Value big = Value::array(items);
  auto bytes = plist::writeBinary(big);
  ASSERT_TRUE(bytes);
  // Three bytes would be enough for 70002 objects and for the offsets of a file this size, so 4
  // also pins the rounding up to a power of two.
  EXPECT_EQ((*bytes)[bytes->size() - kRefSizeAt], 4);
  EXPECT_EQ((*bytes)[bytes->size() - kOffsetSizeAt], 4);
  auto back = plist::readBinary(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, big);
}

// A null at the top, in an array or in a dictionary makes the whole write fail rather than being
// skipped. The reader, in contrast, accepts null objects.
TEST_F(CfBinaryPlistTest, NullCannotBeWritten) {
  EXPECT_FALSE(plist::writeBinary(Value()));
  EXPECT_FALSE(plist::writeBinary(Value::array({Value::integer(1), Value()})));
  EXPECT_FALSE(plist::writeBinary(Value::dictionary({{"a", Value()}})));
}

TEST_F(CfBinaryPlistTest, MalformedFilesAreRefusedWithAReason) {
  // The file is 52 bytes: 8 of header, 3 + 4 + 2 of objects, three one-byte offsets and 32 of
  // trailer. The cases that edit offsets count back from its end and rely on these widths.
  const Bytes valid = *plist::writeBinary(Value::array({Value::string("abc"), Value::integer(1)}));
  auto withTrailer = [&](std::size_t at, std::uint64_t v, std::size_t size = 8) {
    Bytes f = valid;
    setTrailer(f, at, v, size);
    return f;
  };
  // Objects end where the offset table begins, not at the end of the file. In the truncated
  // integer {13 00 00} the marker promises 8 bytes; 2 are there, and the 33 bytes of table and
  // trailer behind them must not be taken for the rest.
  auto layout = [](std::vector<Bytes> objects) { return Layout{std::move(objects)}.build(); };
  struct Case {
    const char* name;
    Bytes file;
    // Part of the expected error text. It shows that the file was refused by the check the case is
    // aimed at and not by an earlier one.
    const char* reason;
  };
  // Huge counts aim at the arithmetic of the bounds checks. The UTF-16 case claims 2^63 - 1 units;
  // doubled to bytes that is 2^64 - 2, and adding a start position of 2 or more would wrap a
  // 64-bit sum to a small number that looks in range. In the indirect cycle, object 0 holds object
  // 1, whose value is object 0 again.
  const std::vector<Case> cases = {
      {"empty", {}, "too short"},
      {"no magic", bytesOf(std::string(60, 'x')), "header"},
      {"other version",
       [&] {
         Bytes f = valid;
         f[7] = '1';
         return f;
       }(),
       "version"},
      {"offset size 0", withTrailer(kOffsetSizeAt, 0, 1), "offset size"},
      {"offset size 9", withTrailer(kOffsetSizeAt, 9, 1), "offset size"},
      {"reference size 0", withTrailer(kRefSizeAt, 0, 1), "reference size"},
      {"reference size 9", withTrailer(kRefSizeAt, 9, 1), "reference size"},
      {"no objects", withTrailer(kCountAt, 0), "no objects"},
      {"object count beyond the file", withTrailer(kCountAt, 1000), "offset table"},
      {"object count overflowing", withTrailer(kCountAt, UINT64_MAX), "too many objects"},
      {"top object out of range", withTrailer(kTopAt, 3), "top object"},
      {"table offset past the end", withTrailer(kTableAt, UINT64_MAX), "offset table"},
      {"table offset in the header", withTrailer(kTableAt, 3), "offset table"},
      {"object offset in the trailer",
       [&] {
         Bytes f = valid;
         // The byte before the 32-byte trailer is the last one-byte offset, so the last object now
         // claims to start at 240, far past the 52-byte file.
         f[f.size() - 33] = 0xF0;
         return f;
       }(),
       "out of range"},
      {"object offset in the header",
       [&] {
         Bytes f = valid;
         // 35 = 32 + 3 reaches the first offset, that of the top object; 2 points into the magic.
         f[f.size() - 35] = 2;
         return f;
       }(),
       "out of range"},
      {"reference out of range", layout({{0xA1, 0x05}}), "reference out of range"},
      {"array containing itself", layout({{0xA1, 0x00}}), "cyclic"},
      {"indirect cycle", layout({{0xA1, 0x01}, {0xD1, 0x02, 0x00}, {0x51, 'k'}}), "cyclic"},
      {"dictionary key not a string", layout({{0xD1, 0x01, 0x01}, {0x10, 0x01}}), "key"},
      {"dictionary as its own key", layout({{0xD1, 0x00, 0x01}, {0x10, 0x01}}), "cyclic"},
      {"non-ASCII in an ASCII key", layout({{0xD1, 0x01, 0x02}, {0x51, 0xE9}, {0x10, 0x01}}),
       "non-ASCII"},
      {"key count past the end",
       layout({{0xD1, 0x01, 0x02}, {0x5F, 0x13, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
               {0x10, 0x01}}),
       "runs past"},
      {"key offset out of range",
       [&] {
         Bytes f = layout({{0xD1, 0x01, 0x02}, {0x51, 'k'}, {0x10, 0x01}});
         f[f.size() - 32 - 2] = 0xF0;  // the key's offset, into the table
         return f;
       }(),
       "out of range"},
      {"data count past the end",
       layout({{0x4F, 0x13, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}), "runs past"},
      {"UTF-16 count overflowing",
       layout({{0x6F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}), "runs past"},
      {"array count past the end", layout({{0xAF, 0x12, 0x7F, 0xFF, 0xFF, 0xFF}}), "runs past"},
      {"count not an integer", layout({{0x5F, 0x23, 0x00}}), "bad count"},
      {"truncated integer", layout({{0x13, 0x00, 0x00}}), "truncated"},
      {"integer beyond 64 bits", layout({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}),
       "beyond 64 bits"},
      {"non-ASCII in ASCII string", layout({{0x51, 0xE9}}), "non-ASCII"},
      {"set", layout({{0xC1, 0x00}}), "unsupported"},
      {"uid", layout({{0x80, 0x01}}), "unsupported"},
      {"odd real size", layout({{0x21, 0, 0}}), "unsupported"},
  };
  for (const auto& c : cases) {
    const std::string error = refusal(c.file);
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

TEST_F(CfBinaryPlistTest, ANonAsciiByteIsFoundAnywhereInALongAsciiStringOrKey) {
  // ASCII texts are checked several bytes at a time, the last ones in words
  // that overlap: every length around a word's size.
  std::array<plist::FlatEntry, 2> entries;
  for (const std::uint8_t length : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 20}) {
    for (std::size_t at = 0; at < length; ++at) {
      // 0x80 has just the top bit set, 0xFF has all bits, and 0xE9 lies between; a check on whole
      // words must notice each of them at each position.
      for (std::uint8_t bad : {std::uint8_t{0x80}, std::uint8_t{0xE9}, std::uint8_t{0xFF}}) {
        Bytes text(length, 'k');
        text[at] = bad;
        // The count is written as an integer object even where the marker could hold it, so the
        // text starts 3 bytes into the object for each length and one form serves 1 to 20.
        Bytes string{0x5F, 0x10, length};
        string.insert(string.end(), text.begin(), text.end());
        const std::string asValue = refusal(Layout{{string}}.build());
        EXPECT_NE(asValue.find("non-ASCII"), std::string::npos) << at << ": " << asValue;
        const Bytes keyed = Layout{{{0xD1, 0x01, 0x02}, string, {0x10, 0x01}}}.build();
        const std::string asKey = refusal(keyed);
        EXPECT_NE(asKey.find("non-ASCII"), std::string::npos) << at << ": " << asKey;
        EXPECT_FALSE(plist::readFlatDictionary(keyed, entries)) << int(length) << " " << at;
        const Bytes valued = Layout{{{0xD1, 0x01, 0x02}, {0x51, 'k'}, string}}.build();
        EXPECT_FALSE(plist::readFlatDictionary(valued, entries)) << int(length) << " " << at;
      }
    }
    Bytes plain{0x5F, 0x10, length};
    plain.insert(plain.end(), length, '~');
    const Bytes both = Layout{{{0xD1, 0x01, 0x02}, plain, plain}}.build();
    const auto read = plist::readBinary(both);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->find(std::string(length, '~'))->asString(), std::string(length, '~'));
    EXPECT_EQ(plist::readFlatDictionary(both, entries), std::optional<std::size_t>(1));
  }
}

TEST_F(CfBinaryPlistTest, EveryTruncationAndByteFlipIsRefusedOrReadSafely) {
  const Value sample = Value::dictionary(
      {{"list",
        Value::array({Value::integer(-1), Value::unsignedInteger(UINT64_MAX), Value::real(0.5),
                      Value::real32(2.5f), Value::date(1), Value::boolean(true),
                      Value::data(Bytes{1, 2, 3}), Value::string("caf\u00e9"),
                      Value::string("a string longer than fifteen")})},
       {"map", Value::dictionary({{"key", Value::string("list")}})}});
  const Bytes valid = *plist::writeBinary(sample);
  for (std::size_t n = 0; n < valid.size(); ++n) {
    const Bytes cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(refusal(cut).find("<accepted>"), std::string::npos) << "cut at " << n;
  }
  // Corrupting any byte must never crash or hang; the sanitizers watch the reads.
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // Lowest bit, highest bit and all bits. The outcome is ignored because some changes, such as
    // another letter in a text, leave a well-formed file.
    for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      Bytes f = valid;
      f[i] ^= flip;
      (void)plist::readBinary(f);
    }
  }
}

// The in-place reading of `file` agrees with readBinary: either it reads
// nothing, or readBinary reads the same entries. `flat` tells which.
::testing::AssertionResult flatAgrees(const Bytes& file, bool& flat) {
  // Room for the 11 entries of the largest flat sample, and one short of the 13-entry dictionary
  // that is expected to be left to readBinary.
  std::array<plist::FlatEntry, 12> entries;
  const auto count = plist::readFlatDictionary(file, entries);
  flat = count.has_value();
  // Declining is accepted for any file, even one readBinary can read. Callers that need a file to
  // be read in place must check flat themselves.
  if (!count) return ::testing::AssertionSuccess();
  const auto full = plist::readBinary(file);
  if (!full) return ::testing::AssertionFailure() << "read in place, refused: " << full.error();
  Dictionary read;
  for (std::size_t k = 0; k < *count; ++k)
    read.emplace(std::string(entries[k].key), plist::flatValue(entries[k].value));
  return identical(Value::dictionary(std::move(read)), *full);
}

TEST_F(CfBinaryPlistTest, AFlatDictionaryReadInPlaceHoldsWhatTheReaderReads) {
  const Value everyScalar = Value::dictionary({
      {"bool", Value::boolean(false)},
      {"data", Value::data(Bytes{0, 1, 0xFF})},
      {"date", Value::date(-1.5)},
      {"int", Value::integer(-7)},
      {"real", Value::real(0.1)},
      {"real32", Value::real32(2.5f)},
      {"small", Value::unsignedInteger(200)},
      {"text", Value::string("plain ASCII text longer than fifteen bytes")},
      {"utf16", Value::string("caf\u00e9 \U0001F3B5")},
      {"wide", Value::unsignedInteger(UINT64_MAX)},
      {"yes", Value::boolean(true)},
  });
  auto layout = [](std::vector<Bytes> objects) { return Layout{std::move(objects)}.build(); };
  struct Case {
    const char* name;
    Bytes file;
    bool flat;
  };
  // flat is true where the in-place reader has to succeed. The 16-byte negative integer is FF
  // eight times, then 80 and zeros, which is -2^63, the lowest value that fits 64 bits. In the key
  // count case DF 10 01 stands for D1, and the references 01 02 follow.
  const std::vector<Case> cases = {
      {"every scalar kind", *plist::writeBinary(everyScalar), true},
      {"empty dictionary", *plist::writeBinary(Value::dictionary({})), true},
      {"shared value", *plist::writeBinary(Value::dictionary({{"a", Value::string("a")},
                                                              {"b", Value::string("a")}})),
       true},
      {"16-byte negative integer",
       layout({{0xD1, 0x01, 0x02}, {0x51, 'k'},
               {0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}}),
       true},
      {"key count written as an integer object",
       layout({{0xDF, 0x10, 0x01, 0x01, 0x02}, {0x51, 'k'}, {0x09}}), true},
      // Shapes left to readBinary, which reads them.
      {"array at the top", *plist::writeBinary(Value::array({Value::integer(1)})), false},
      {"nested dictionary",
       *plist::writeBinary(Value::dictionary({{"inner", Value::dictionary({})}})), false},
      {"null value", layout({{0xD1, 0x01, 0x02}, {0x51, 'k'}, {0x00}}), false},
      {"UTF-16 key", layout({{0xD1, 0x01, 0x02}, {0x61, 0x00, 'k'}, {0x09}}), false},
      {"keys out of order",
       layout({{0xD2, 0x01, 0x02, 0x03, 0x03}, {0x51, 'b'}, {0x51, 'a'}, {0x09}}), false},
      {"repeated key", layout({{0xD2, 0x01, 0x01, 0x02, 0x03}, {0x51, 'k'}, {0x08}, {0x09}}),
       false},
      {"more entries than room",
       *plist::writeBinary(Value::dictionary([] {
         Dictionary d;
         // Adding 10 gives the names k10 to k22, all of one length, so numeric and text order
         // agree and the lack of room is what sets this file apart.
         for (int k = 0; k < 13; ++k) d.emplace("k" + std::to_string(k + 10), Value::integer(k));
         return d;
       }())),
       false},
      // Damage readBinary refuses.
      {"dictionary as its own value", layout({{0xD1, 0x01, 0x00}, {0x51, 'k'}}), false},
      {"dictionary as its own key", layout({{0xD1, 0x00, 0x01}, {0x10, 0x01}}), false},
      {"key not a string", layout({{0xD1, 0x01, 0x01}, {0x10, 0x01}}), false},
      {"non-ASCII in an ASCII key", layout({{0xD1, 0x01, 0x02}, {0x51, 0xE9}, {0x10, 0x01}}),
       false},
      {"non-ASCII in an ASCII value", layout({{0xD1, 0x01, 0x02}, {0x51, 'k'}, {0x51, 0xE9}}),
       false},
      {"huge key count",
       layout({{0xDF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}), false},
      {"key count past the end", layout({{0xD3, 0x01, 0x02}, {0x51, 'k'}, {0x09}}), false},
      {"string count past the end",
       layout({{0xD1, 0x01, 0x02}, {0x51, 'k'},
               {0x5F, 0x13, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
       false},
      {"UTF-16 count overflowing",
       layout({{0xD1, 0x01, 0x02}, {0x51, 'k'},
               {0x6F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
       false},
      {"count not an integer", layout({{0xD1, 0x01, 0x02}, {0x51, 'k'}, {0x5F, 0x23, 0x00}}),
       false},
      {"reference out of range", layout({{0xD1, 0x01, 0x07}, {0x51, 'k'}}), false},
      {"truncated integer", layout({{0xD1, 0x01, 0x02}, {0x51, 'k'}, {0x13, 0x00}}), false},
      {"integer beyond 64 bits",
       layout({{0xD1, 0x01, 0x02}, {0x51, 'k'}, {0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}),
       false},
      {"odd real size", layout({{0xD1, 0x01, 0x02}, {0x51, 'k'}, {0x21, 0, 0}}), false},
      {"uid value", layout({{0xD1, 0x01, 0x02}, {0x51, 'k'}, {0x80, 0x01}}), false},
      {"object count beyond the file",
       [] {
         Bytes f = *plist::writeBinary(Value::dictionary({{"k", Value::integer(1)}}));
         setTrailer(f, kCountAt, 1000);
         return f;
       }(),
       false},
      {"table offset past the end",
       [] {
         Bytes f = *plist::writeBinary(Value::dictionary({{"k", Value::integer(1)}}));
         setTrailer(f, kTableAt, UINT64_MAX);
         return f;
       }(),
       false},
  };
  for (const auto& c : cases) {
    bool flat = false;
    // Agreement alone would also hold if nothing were read in place, so the next check fixes which
    // reader took the file.
    EXPECT_TRUE(flatAgrees(c.file, flat)) << c.name;
    EXPECT_EQ(flat, c.flat) << c.name;
  }
}

TEST_F(CfBinaryPlistTest, ADamagedFlatDictionaryIsNeverReadOtherwiseThanByTheReader) {
  const Bytes valid = *plist::writeBinary(Value::dictionary({
      {"date", Value::date(800000000)},
      {"kind", Value::string("route")},
      {"message", Value::string("caf\u00e9: output moved to the USB interface")},
      {"sequence", Value::unsignedInteger(70000)},
      {"session", Value::string("0F8A4C2E-1B3D-4E5F-8A9B-0C1D2E3F4A5B")},
  }));
  bool flat = false;
  ASSERT_TRUE(flatAgrees(valid, flat));
  // If the undamaged file were not read in place, the loops below could pass without comparing
  // anything.
  ASSERT_TRUE(flat);
  for (std::size_t n = 0; n < valid.size(); ++n) {
    const Bytes cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_TRUE(flatAgrees(cut, flat)) << "cut at " << n;
  }
  std::size_t readInPlace = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // Single bits change one property at a time: the marker 55 of "route" becomes 45 with 0x10,
    // five bytes of data, and 54 with 0x01, a text one letter shorter.
    for (std::uint8_t flip : {0x01, 0x02, 0x10, 0x40, 0x80, 0xFF}) {
      Bytes f = valid;
      f[i] ^= flip;
      ASSERT_TRUE(flatAgrees(f, flat)) << "byte " << i << " ^ " << int(flip);
      readInPlace += flat;
    }
  }
  EXPECT_GT(readInPlace, 0u);  // changed texts and numbers are still read
}

// Counts the arrays, not the integer in the middle: depth 2 gives [[1]].
Value nestedArrays(std::size_t depth) {
  Value v = Value::integer(1);
  for (std::size_t i = 0; i < depth; ++i) v = Value::array({v});
  return v;
}

TEST_F(CfBinaryPlistTest, NestingDepthIsBounded) {
  // 512 is the default limit and is itself allowed; the integer inside the innermost array adds no
  // level.
  EXPECT_TRUE(plist::readBinary(*plist::writeBinary(nestedArrays(512))));
  EXPECT_NE(refusal(*plist::writeBinary(nestedArrays(513))).find("nesting too deep"),
            std::string::npos);
  EXPECT_NE(refusal(*plist::writeBinary(nestedArrays(10)), {.maxDepth = 9}).find("too deep"),
            std::string::npos);
  // A shared object counts at the depth of each place it is used: object 1 sits at
  // depth 2 under the top, and again at depth 4 under objects 2 and 3.
  const Bytes shared =
      Layout{{{0xA2, 0x01, 0x02}, {0xA1, 0x04}, {0xA1, 0x03}, {0xA1, 0x01}, {0x10, 0x01}}}.build();
  // The longest path is 0, 2, 3, 1, which makes four arrays. A reader that reused object 1 from
  // its first use at depth 2 without looking at the depth again would let it pass with a limit of
  // 3.
  EXPECT_TRUE(plist::readBinary(shared, {.maxDepth = 4}));
  EXPECT_NE(refusal(shared, {.maxDepth = 3}).find("too deep"), std::string::npos);
}

TEST_F(CfBinaryPlistTest, SharedObjectsCannotMultiplyIntoAHugeTree) {
  // Object i is an array holding object i+1 twice: 2^60 leaves from a few hundred bytes.
  Layout bomb;
  // Each array takes 3 bytes, so the last object starts at 8 + 60 * 3 = 188 and one-byte offsets
  // suffice.
  for (std::uint8_t i = 0; i < 60; ++i)
    bomb.objects.push_back({0xA2, std::uint8_t(i + 1), std::uint8_t(i + 1)});
  bomb.objects.push_back({0x51, 'x'});
  // The file stores 61 objects, far fewer than the 70002 that the large file test reads under the
  // same default limits, so the limit has to count each use of an object.
  EXPECT_NE(refusal(bomb.build()).find("too many objects"), std::string::npos);

  // Small shared graphs are fine: read once, shared in the result.
  Layout diamond{{{0xA2, 0x01, 0x01}, {0x51, 'x'}}};
  auto v = plist::readBinary(diamond.build());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value::array({Value::string("x"), Value::string("x")}));

  // The writer stores the hundred equal integers once, so the file has 2 objects; it is the
  // references to them that exceed the limit of 50.
  Array hundred(100, Value::integer(1));
  EXPECT_NE(
      refusal(*plist::writeBinary(Value::array(hundred)), {.maxObjects = 50}).find("too many"),
      std::string::npos);
}

TEST_F(CfBinaryPlistTest, ReaderAcceptsWhatOtherWritersProduce) {
  // Null objects, eight-byte references, negative 16-byte integers.
  Layout other{{{0xA3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3},
                {0x00},
                {0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                 0xFF, 0xFF, 0xFE},
                {0x61, 0x00, 0xE9}},
               8};
  // The references 1, 2 and 3 each take a full 8-byte group after the array's marker. The integer
  // is fifteen FF and an FE, which is -2 in two's complement.
  auto v = plist::readBinary(other.build());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, Value::array({Value(), Value::integer(-2), Value::string("\u00e9")}));
}

}  // namespace
}  // namespace ostrel::cf
