// Values of every kind shared by the codec tests, and a strict comparison that also
// tells integer from real widths and compares reals and dates bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/cf/Value.h"

namespace ostrel::cf::testing {

// A fixture file from tests/fixtures, written by another implementation.
inline std::string fixture(const std::string& name) {
  // CORVALE_CF_FIXTURES must be defined by the build as the directory. Binary mode keeps the bytes
  // unchanged; a file that cannot be opened yields an empty string, not an error, so callers have
  // to check for it.
  std::ifstream in(std::string(CORVALE_CF_FIXTURES) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Sample {
  // Shown when a test fails and also used as a dictionary key by nestedSample, where a repeated
  // name would lose a sample.
  std::string name;
  Value value;
};

// Several numbers sit at the edges of a width: 200, 40000 and 3000000000 have the top bit set in
// 1, 2 and 4 bytes and would turn negative if read as signed, 2^63 is the first value beyond
// int64, and 5e-324 is the smallest subnormal double.
inline std::vector<Sample> scalarSamples() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"true", Value::boolean(true)},
      {"false", Value::boolean(false)},
      {"zero", Value::integer(0)},
      {"small", Value::integer(200)},
      {"two bytes", Value::integer(40000)},
      {"four bytes", Value::integer(3000000000)},
      {"negative", Value::integer(-1)},
      {"int64 min", Value::integer(INT64_MIN)},
      {"int64 max", Value::integer(INT64_MAX)},
      {"uint64 max", Value::unsignedInteger(UINT64_MAX)},
      {"2^63", Value::unsignedInteger(std::uint64_t{1} << 63)},
      {"real", Value::real(0.1)},
      {"integral real", Value::real(5.0)},
      {"negative zero", Value::real(-0.0)},
      {"tiny", Value::real(5e-324)},
      {"huge", Value::real(1.7976931348623157e308)},
      {"nan", Value::real(nan)},
      {"inf", Value::real(inf)},
      {"-inf", Value::real(-inf)},
      {"float32", Value::real32(0.1f)},
      {"float32 negative zero", Value::real32(-0.0f)},
      {"date epoch", Value::date(0)},
      {"date fraction", Value::date(7.0e8 + 0.123456789)},
      {"date before epoch", Value::date(-1.5e9)},
      {"empty string", Value::string("")},
      {"ascii", Value::string("hello, world & <friends>")},
      {"long ascii", Value::string(std::string(300, 'x'))},
      {"unicode", Value::string("caf\u00e9 \u65e5\u672c \U0001F600 e\u0301")},
      {"line ends and a tab", Value::string("a\tb\nc\rd\r\n")},
      {"empty data", Value::data(Bytes{})},
      {"data", Value::data(Bytes{0, 1, 2, 0xFE, 0xFF})},
      {"long data", Value::data(Bytes(1000, 0xA5))},
  };
}

// Strings the binary form carries and XML 1.0 cannot: NUL and other control characters.
inline std::vector<Sample> binaryOnlySamples() {
  // The length 7 is passed because the text contains a NUL, at which a plain C string would end
  // after "a".
  return {{"control characters", Value::string(std::string("a\0b\x01\t\n\r", 7))},
          {"escape", Value::string("\x1b[0m")}};
}

// A nested record holding every scalar sample, and containers of assorted sizes.
inline Value nestedSample() {
  Dictionary scalars;
  Array list;
  for (const Sample& s : scalarSamples()) {
    scalars.emplace(s.name, s.value);
    list.push_back(s.value);
  }
  Array many;
  // 300 different integers force more than 255 objects even when equal ones are shared, so
  // one-byte references are not enough. Their values, 0 to 299000, also cross from one to two to
  // four bytes.
  for (int i = 0; i < 300; ++i) many.push_back(Value::integer(i * 1000));
  Dictionary record{{"scalars", Value::dictionary(scalars)},
                    {"list", Value::array(list)},
                    {"many", Value::array(many)},
                    {"empty array", Value::array({})},
                    {"empty dictionary", Value::dictionary({})},
                    {"\u00fcnicode key \U0001F600", Value::string("value")},
                    {"nested", Value::array({Value::array({Value::dictionary(
                                   {{"deep", Value::array({Value::string("leaf")})}})})})}};
  return Value::dictionary(record);
}

inline ::testing::AssertionResult identical(const Value& a, const Value& b,
                                            const std::string& at = "") {
  // at collects the path on the way down, so a failure names the place, such as '/list/3' for the
  // fourth item of list.
  auto differ = [&](const std::string& why) {
    return ::testing::AssertionFailure() << "at '" << at << "': " << why;
  };
  // Comes first because the cases below read both values through accessors chosen by a's type.
  if (a.type() != b.type()) return differ("types differ");
  switch (a.type()) {
    case Type::Integer:
      if (a.isUnsignedBeyondInt64() != b.isUnsignedBeyondInt64() || a.asUInt64() != b.asUInt64() ||
          a.asInt64() != b.asInt64())
        return differ(a.numberText() + " vs " + b.numberText());
      break;
    case Type::Real:
    case Type::Date: {
      const double x = a.is(Type::Real) ? *a.asDouble() : *a.asDate();
      const double y = b.is(Type::Real) ? *b.asDouble() : *b.asDate();
      // NaN is matched by any NaN, whatever its bits. Otherwise the bits decide, so 0.0 and -0.0
      // differ although == calls them equal.
      const bool same = std::isnan(x)
                            ? std::isnan(y)
                            : std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
      if (!same || a.isReal32() != b.isReal32())
        return differ("reals differ: " + a.numberText() + " vs " + b.numberText());
      break;
    }
    case Type::Array:
      if (a.asArray().size() != b.asArray().size()) return differ("array sizes differ");
      for (std::size_t i = 0; i < a.asArray().size(); ++i) {
        auto r = identical(a.asArray()[i], b.asArray()[i], at + "/" + std::to_string(i));
        if (!r) return r;
      }
      break;
    case Type::Dictionary:
      if (a.asDictionary().size() != b.asDictionary().size())
        return differ("dictionary sizes differ");
      // With equal sizes and unique keys, finding each key of a in b is enough; no second pass
      // over b is needed.
      for (const auto& [key, item] : a.asDictionary()) {
        const Value* other = b.find(key);
        if (!other) return differ("missing key " + key);
        auto r = identical(item, *other, at + "/" + key);
        if (!r) return r;
      }
      break;
    default:
      if (!(a == b)) return differ("values differ");
  }
  return ::testing::AssertionSuccess();
}

// Checks that no value object outlives a test.
class LeakCheck : public ::testing::Test {
 protected:
  // The count is taken before the test body and compared after its locals are gone. A test class
  // that overrides SetUp or TearDown has to call these, and a value kept in a static created
  // during a test would count as leaked.
  void SetUp() override { before_ = Value::liveObjects(); }
  void TearDown() override { EXPECT_EQ(Value::liveObjects(), before_) << "value objects leaked"; }

 private:
  std::int64_t before_ = 0;
};

}  // namespace ostrel::cf::testing
