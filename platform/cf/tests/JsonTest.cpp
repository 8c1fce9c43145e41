/*
 * Tests the JSON writer and reader as a pair: a value is written compactly and pretty, read back
 * and compared with identical, and fixed texts pin what either side does alone. Malformed text,
 * excessive nesting and kinds that JSON cannot express must be refused. LeakCheck watches that
 * each test releases its values.
 */
#include "platform/cf/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/cf/tests/Samples.h"

namespace ostrel::cf {
namespace {

using testing::identical;

class CfJsonTest : public testing::LeakCheck {};

TEST_F(CfJsonTest, ValuesRoundTripWithExactIntegersAndDistinctBooleans) {
  const Value v = Value::dictionary({
      {"max", Value::unsignedInteger(UINT64_MAX)},
      {"min", Value::integer(INT64_MIN)},
      {"flag", Value::boolean(true)},
      {"one", Value::integer(1)},
      {"tenth", Value::real(0.1)},
      {"five", Value::real(5.0)},
      {"negative zero", Value::real(-0.0)},
      {"big", Value::real(1e300)},
      {"text", Value::string("quote \" slash \\ control \x01 \u00e9 \U0001F600")},
      {"nothing", Value()},
      {"list", Value::array({Value::array({}), Value::dictionary({})})},
  });
  for (bool pretty : {false, true}) {
    auto text = json::write(v, pretty);
    ASSERT_TRUE(text);
    auto back = json::read(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(identical(v, *back)) << *text;
  }
  // The text alone decides the type: a decimal point makes 1.0 a real, and whole numbers stay
  // integers up to 2^64 - 1.
  EXPECT_EQ(json::read("true")->type(), Type::Boolean);
  EXPECT_EQ(json::read("1")->type(), Type::Integer);
  EXPECT_EQ(json::read("1.0")->type(), Type::Real);
  EXPECT_EQ(json::read("18446744073709551615")->asUInt64(), UINT64_MAX);
  EXPECT_EQ(json::read("18446744073709551616")->type(), Type::Real) << "beyond 64 bits: a real";
  EXPECT_TRUE(json::read("null")->isNull());
}

TEST_F(CfJsonTest, WritesCompactShortestText) {
  const Value v = Value::array({Value::real(0.1), Value::real(5.0), Value::real(1e20),
                                Value::integer(5), Value::boolean(false), Value::real32(0.5f)});
  // 5.0 keeps its point so that it reads back as a real and not as the integer 5 further on.
  EXPECT_EQ(json::write(v), "[0.1,5.0,1e+20,5,false,0.5]");
  EXPECT_EQ(json::write(Value::dictionary({{"b", Value::integer(1)}, {"a", Value()}})),
            "{\"a\":null,\"b\":1}");
}

TEST_F(CfJsonTest, KindsWithoutAJsonFormAreRefused) {
  // The last two hide the unsupported value inside a container, which must fail the whole write.
  for (const Value& v :
       {Value::data(Bytes{1}), Value::date(0), Value::real(NAN), Value::real(INFINITY),
        Value::array({Value::date(0)}), Value::dictionary({{"x", Value::real(-INFINITY)}})})
    EXPECT_FALSE(json::write(v));
}

TEST_F(CfJsonTest, MalformedOrHostileTextIsRefused) {
  const std::vector<std::string> bad = {
      "",    "{",          "[1,",   "{\"a\" 1}", "[1 2]", "tru",
      "'x'", "{\"a\":1,}", "[1] x", "\"\xff\"",  "1e400",
  };
  for (const auto& text : bad) {
    const auto read = json::read(text);
    EXPECT_FALSE(read) << text;
    EXPECT_FALSE(read.error().empty()) << text;
  }
  EXPECT_TRUE(json::read(std::string(512, '[') + std::string(512, ']')));
  const auto deep = json::read(std::string(513, '[') + std::string(513, ']'));
  EXPECT_FALSE(deep);
  EXPECT_NE(deep.error().find("nesting too deep"), std::string::npos) << deep.error();
  // A million open brackets must be stopped by the depth limit rather than by running out of
  // stack.
  EXPECT_FALSE(json::read(std::string(1000000, '[')));
  // Three dictionaries are nested here, one more than the limit of 2.
  EXPECT_FALSE(json::read("{\"a\":{\"b\":{}}}", 2));
}

}  // namespace
}  // namespace ostrel::cf
