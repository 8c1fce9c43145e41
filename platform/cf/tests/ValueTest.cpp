/*
 * Pins down how a value behaves as a shared handle: what its accessors answer, when two values are
 * equal, how numbers become text, and when the object behind it is freed. Many tests take the
 * count of live objects first and compare with it later, because that count is shared by the
 * process. Raw references from retainedRef must be given back once, by release or by adopt. Later
 * tests put the same demands on values made through a block, from several threads and after
 * refilling, and the last reads scalars straight from a binary list.
 */
#include "platform/cf/Value.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cf/PropertyList.h"
#include "platform/cf/tests/Samples.h"

namespace ostrel::cf {
namespace {

using testing::LeakCheck;

class CfValueTest : public LeakCheck {};

TEST_F(CfValueTest, AccessorsAnswerOnlyForTheirOwnType) {
  const Value s = Value::string("text");
  EXPECT_EQ(s.type(), Type::String);
  EXPECT_EQ(s.asString(), "text");
  // Asking for the wrong type is not an error: the optional accessors answer empty, the container
  // and data accessors give an empty container, and find gives a null pointer.
  EXPECT_FALSE(s.asBool());
  EXPECT_FALSE(s.asInt64());
  EXPECT_FALSE(s.asDouble());
  EXPECT_FALSE(s.asDate());
  EXPECT_TRUE(s.asData().empty());
  EXPECT_TRUE(s.asArray().empty());
  EXPECT_EQ(s.find("x"), nullptr);
  EXPECT_EQ(s.numberText(), "");

  const Value n;
  EXPECT_TRUE(n.isNull());
  EXPECT_EQ(n.asString(), "");
  EXPECT_FALSE(n.asUInt64());

  EXPECT_FALSE(Value::boolean(true).asInt64()) << "a boolean is not a number";
  EXPECT_FALSE(Value::boolean(true).isNumber());
  EXPECT_EQ(Value::real(2.5).asInt64(), std::nullopt) << "reals are not integers";
  // Widening goes one way only: an integer answers as a double, while the real above has no
  // integer form.
  EXPECT_EQ(Value::integer(7).asDouble(), 7.0);
}

TEST_F(CfValueTest, FindAnswersEveryKeyOfSmallAndLargeDictionaries) {
  // Keys that share starts, differ only in length, and the empty key; small
  // dictionaries and one with many more members.
  const std::vector<std::string> keys = {"", "a", "ab", "abc", "b", "sessionId", "sessionSequence",
                                         "sessionSequenceX", "\xC3\xA9t\xC3\xA9"};
  // With the nine fixed keys the dictionary holds 9, 10 or 49 entries. The added keys start with
  // "z", so they cannot replace one of the nine.
  for (std::size_t extra : {0, 1, 40}) {
    Dictionary items;
    for (std::size_t i = 0; i < keys.size(); ++i) items[keys[i]] = Value::integer(std::int64_t(i));
    for (std::size_t i = 0; i < extra; ++i) items["z" + std::to_string(i)] = Value::boolean(true);
    const Value dict = Value::dictionary(std::move(items));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const Value* found = dict.find(keys[i]);
      // This must stop the test, because the next check dereferences the pointer.
      ASSERT_NE(found, nullptr) << extra << " '" << keys[i] << "'";
      EXPECT_EQ(found->asInt64(), std::int64_t(i)) << extra << " '" << keys[i] << "'";
    }
    // Near misses: "abcd" runs past a key, "sessionSequenc" stops one letter short of one, "A"
    // differs only in case, and the last is the beginning of an accented key. "z" begins the added
    // keys but is none of them.
    for (std::string_view missing : {"abcd", "A", "session", "sessionSequenc", "z", "\xC3\xA9"}) {
      EXPECT_EQ(dict.find(missing), nullptr) << extra << " '" << missing << "'";
    }
    if (extra != 0) {
      EXPECT_NE(dict.find("z0"), nullptr) << extra;
    }
  }
}

TEST_F(CfValueTest, IntegersAreExactAcrossTheSignedAndUnsignedRanges) {
  const Value min = Value::integer(INT64_MIN);
  EXPECT_EQ(min.asInt64(), INT64_MIN);
  EXPECT_FALSE(min.asUInt64()) << "negatives have no unsigned form";

  // The largest unsigned value has no signed form, and asInt64 answers empty instead of wrapping
  // to -1.
  const Value max = Value::unsignedInteger(UINT64_MAX);
  EXPECT_TRUE(max.isUnsignedBeyondInt64());
  EXPECT_EQ(max.asUInt64(), UINT64_MAX);
  EXPECT_FALSE(max.asInt64());

  const Value small = Value::unsignedInteger(5);
  EXPECT_FALSE(small.isUnsignedBeyondInt64()) << "kept signed when it fits";
  EXPECT_EQ(small.asInt64(), 5);
  EXPECT_EQ(Value::unsignedInteger(INT64_MAX).asInt64(), INT64_MAX);
  // The sum is 2^63, the first value past the signed range. It is formed in unsigned arithmetic,
  // because adding 1 to INT64_MAX itself would overflow.
  EXPECT_TRUE(Value::unsignedInteger(std::uint64_t{INT64_MAX} + 1).isUnsignedBeyondInt64());
}

TEST_F(CfValueTest, StringsDataDatesAndContainers) {
  // The literal is split because "b" is a hexadecimal digit: in one piece, \xffb would be read as
  // a single escape.
  EXPECT_EQ(Value::string("a\xff"
                          "b")
                .asString(),
            "a\xEF\xBF\xBD"
            "b")
      << "invalid UTF-8 replaced";
  EXPECT_EQ(Value::string(std::string_view("a\0b", 3)).asString().size(), 3u);

  const std::uint8_t raw[] = {1, 2, 3};
  EXPECT_EQ(Value::data(raw, sizeof raw).asData(), (Bytes{1, 2, 3}));
  EXPECT_TRUE(Value::data(nullptr, 0).asData().empty());

  // Dates are stored as seconds from the start of 2001, so 10.5 seconds past that moment come back
  // as 10.5 from asDate and with the whole offset added from asDate1970.
  const Value d = Value::dateFrom1970(kAbsoluteTimeIntervalSince1970 + 10.5);
  EXPECT_EQ(d.asDate(), 10.5);
  EXPECT_EQ(d.asDate1970(), kAbsoluteTimeIntervalSince1970 + 10.5);
  EXPECT_EQ(Value::date(0).asDate1970(), 978307200.0);

  // The keys are given as "b" then "a", so the order read back below comes from the dictionary and
  // not from the call.
  const Value dict = Value::dictionary({{"b", Value::integer(2)}, {"a", Value::array({Value()})}});
  ASSERT_NE(dict.find("a"), nullptr);
  EXPECT_EQ(dict.find("a")->asArray().size(), 1u);
  EXPECT_TRUE(dict.find("a")->asArray()[0].isNull());
  EXPECT_EQ(dict.find("missing"), nullptr);
  EXPECT_EQ(dict.asDictionary().begin()->first, "a") << "keys kept sorted";
}

// Two values and whether they are equal; the test compares them in both directions.
struct EqualityCase {
  const char* name;
  Value a, b;
  bool equal;
};

TEST_F(CfValueTest, EqualityComparesNumbersByValueAndKeepsKindsApart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Integers and reals must be compared without first turning the integer into a double. As
  // doubles, UINT64_MAX rounds to 2^64, INT64_MAX to 2^63 and 2^53+1 to 2^53, and all three pairs
  // would wrongly come out equal. NaN equals NaN here, unlike in plain C++, so a value holding it
  // still equals its copy.
  const std::vector<EqualityCase> cases = {
      {"integer equals integral real", Value::integer(5), Value::real(5.0), true},
      {"integer differs from fractional real", Value::integer(5), Value::real(5.5), false},
      {"true is not 1", Value::boolean(true), Value::integer(1), false},
      {"false is not 0", Value::boolean(false), Value::integer(0), false},
      {"true is not 1.0", Value::boolean(true), Value::real(1.0), false},
      {"booleans", Value::boolean(true), Value::boolean(true), true},
      {"uint64 max equals itself", Value::unsignedInteger(UINT64_MAX),
       Value::unsignedInteger(UINT64_MAX), true},
      {"uint64 max is not -1", Value::unsignedInteger(UINT64_MAX), Value::integer(-1), false},
      {"uint64 max is not 2^64 as real", Value::unsignedInteger(UINT64_MAX), Value::real(0x1p64),
       false},
      {"2^63 unsigned equals 2^63 real", Value::unsignedInteger(std::uint64_t{1} << 63),
       Value::real(0x1p63), true},
      {"int64 min equals -2^63 real", Value::integer(INT64_MIN), Value::real(-0x1p63), true},
      {"no rounding: 2^53+1 vs 2^53", Value::integer((std::int64_t{1} << 53) + 1),
       Value::real(0x1p53), false},
      {"int64 max vs 2^63 real", Value::integer(INT64_MAX), Value::real(0x1p63), false},
      {"float32 0.1 is not double 0.1", Value::real32(0.1f), Value::real(0.1), false},
      {"float32 0.5 equals double 0.5", Value::real32(0.5f), Value::real(0.5), true},
      {"zero signs", Value::real(0.0), Value::real(-0.0), true},
      {"nan equals nan", Value::real(nan), Value::real(nan), true},
      {"nan is not a number's value", Value::real(nan), Value::integer(0), false},
      {"date is not a number", Value::date(5), Value::real(5), false},
      {"dates", Value::date(5), Value::date(5.0), true},
      {"string vs data", Value::string("a"), Value::data(Bytes{'a'}), false},
      {"strings", Value::string("a"), Value::string("a"), true},
      {"null vs zero", Value(), Value::integer(0), false},
      {"nulls", Value(), Value::null(), true},
      {"arrays deep", Value::array({Value::integer(1), Value::string("x")}),
       Value::array({Value::real(1.0), Value::string("x")}), true},
      {"array lengths", Value::array({Value::integer(1)}), Value::array({}), false},
      {"dictionaries deep", Value::dictionary({{"a", Value::integer(1)}}),
       Value::dictionary({{"a", Value::real(1.0)}}), true},
      {"dictionary keys", Value::dictionary({{"a", Value::integer(1)}}),
       Value::dictionary({{"b", Value::integer(1)}}), false},
      {"array vs dictionary", Value::array({}), Value::dictionary({}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    // Mixed pairs such as integer and real could take different paths by side, so symmetry is
    // checked for each case.
    EXPECT_EQ(c.b == c.a, c.equal) << c.name << " (reversed)";
  }
}

TEST_F(CfValueTest, NumberTextIsTheShortestRoundTripForm) {
  const double inf = std::numeric_limits<double>::infinity();
  // The shortest form depends on the stored precision: 0.1f kept as single precision needs only
  // "0.1", but widened to a double it takes seventeen digits to tell it from its neighbours.
  // Negative zero keeps its sign, NaN loses it, and a boolean has no number text.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::integer(5), "5"},
      {Value::real(5.0), "5"},
      {Value::real(1e20), "1e+20"},
      {Value::real(0.1), "0.1"},
      {Value::real(1.5), "1.5"},
      {Value::real(-2.25), "-2.25"},
      {Value::real(123456789.0), "123456789"},
      {Value::real(1e-7), "1e-07"},
      {Value::real(-0.0), "-0"},
      {Value::real32(0.1f), "0.1"},
      {Value::real(static_cast<double>(0.1f)), "0.10000000149011612"},
      {Value::real(std::numeric_limits<double>::quiet_NaN()), "nan"},
      {Value::real(-std::numeric_limits<double>::quiet_NaN()), "nan"},
      {Value::real(inf), "inf"},
      {Value::real(-inf), "-inf"},
      {Value::unsignedInteger(UINT64_MAX), "18446744073709551615"},
      {Value::integer(INT64_MIN), "-9223372036854775808"},
      {Value::boolean(true), ""},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.numberText(), text) << text;
}

// Reals are written plainly for a decimal exponent from -4 to 15, with an
// exponent otherwise, and each text reads back to the very same value.
TEST_F(CfValueTest, RealTextIsPlainInTheMiddleRangeAndReadsBackExactly) {
  // The pairs sit on both sides of each switch: 0.0001 has exponent -4 and is plain, 1e-05 is not;
  // 1e15 is written out in sixteen digits, 1e16 is not. Exponents have at least two digits. The
  // last two are the largest finite double and the smallest one above zero.
  const std::pair<double, const char*> cases[] = {
      {100000.0, "100000"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {1e15, "1000000000000000"},
      {1.5e15, "1500000000000000"},
      {1234567890123456.0, "1234567890123456"},
      {1e16, "1e+16"},
      {1.25e16, "1.25e+16"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {-100000.0, "-100000"},
      {1.0, "1"},
      {10.0, "10"},
      {123.456, "123.456"},
      {-0.000123, "-0.000123"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& [number, text] : cases) {
    const std::string written = Value::real(number).numberText();
    EXPECT_EQ(written, text) << number;
    // Compared exactly, with no tolerance, since a text one digit too short would read back as a
    // neighbouring double.
    EXPECT_EQ(std::strtod(written.c_str(), nullptr), number) << written;
  }
  const std::pair<float, const char*> floats[] = {
      {100000.0f, "100000"}, {0.0001f, "0.0001"}, {1e-05f, "1e-05"},
      {1e16f, "1e+16"},      {0.1f, "0.1"},       {-2.5f, "-2.5"},
  };
  for (const auto& [number, text] : floats) {
    const std::string written = Value::real32(number).numberText();
    EXPECT_EQ(written, text) << number;
    // Single-precision text is only promised to read back as a float. Read as a double, "0.1"
    // would give a number different from 0.1f.
    EXPECT_EQ(std::strtof(written.c_str(), nullptr), number) << written;
  }
}

TEST_F(CfValueTest, CopiesAndMovesShareOneObject) {
  // A starting count, because objects made elsewhere may already be alive. The checks below look
  // at the difference.
  const std::int64_t before = Value::liveObjects();
  Value a = Value::string("shared");
  EXPECT_EQ(Value::liveObjects(), before + 1);
  Value b = a;
  // The move hands over b's reference and leaves b null, so no object is made or freed.
  Value c = std::move(b);
  EXPECT_TRUE(b.isNull());
  // c already holds this very object, so the assignment must not free it while swapping one
  // reference for another.
  c = a;
  a = a;  // self-assignment keeps the object alive
  EXPECT_EQ(a.asString(), "shared");
  a = std::move(a);
  EXPECT_EQ(Value::liveObjects(), before + 1);
  // Only c still holds the string now. Assigning the integer frees it and makes one new object, so
  // the count ends where it was.
  a = Value();
  c = Value::integer(1);
  EXPECT_EQ(Value::liveObjects(), before + 1);
}

TEST_F(CfValueTest, PointerReferencesRetainAndReleaseInBalance) {
  const std::int64_t before = Value::liveObjects();
  // The temporary value dies at the end of this statement, so the raw reference alone keeps the
  // object alive.
  const void* ref = Value::string("device name").retainedRef();
  EXPECT_EQ(Value::liveObjects(), before + 1) << "the +1 reference keeps the object";
  EXPECT_EQ(Value::typeOfRef(ref), Type::String);

  Value::retain(ref);
  Value::release(ref);
  {
    // The borrowed handle takes a reference of its own and drops it at the end of the block; the
    // caller's is still owed.
    Value borrowed = Value::borrow(ref);
    EXPECT_EQ(borrowed.asString(), "device name");
  }
  EXPECT_EQ(Value::liveObjects(), before + 1) << "borrowing does not take the reference";

  // Adopting takes over the reference from retainedRef, so no release may follow. Once the owner
  // is emptied the object is gone and the raw pointer must not be used.
  Value owner = Value::adopt(ref);
  EXPECT_EQ(owner.asString(), "device name");
  owner = Value();
  EXPECT_EQ(Value::liveObjects(), before);

  // Null passes through every reference call: it gives a null pointer, has the type Null, can be
  // retained and released, and is adopted as a null value.
  EXPECT_EQ(Value().retainedRef(), nullptr);
  EXPECT_EQ(Value::typeOfRef(nullptr), Type::Null);
  Value::retain(nullptr);
  Value::release(nullptr);
  EXPECT_TRUE(Value::adopt(nullptr).isNull());
}

TEST_F(CfValueTest, ContainersReleaseTheirMembers) {
  const std::int64_t before = Value::liveObjects();
  {
    Value tree = testing::nestedSample();
    EXPECT_GT(Value::liveObjects(), before + 300);
    // This second reference outlives the tree. Dropping the tree frees what hung only from it, and
    // releasing the list then frees the rest.
    const void* ref = tree.find("list")->retainedRef();
    tree = Value();
    EXPECT_GT(Value::liveObjects(), before) << "the list is still referenced";
    Value::release(ref);
  }
  EXPECT_EQ(Value::liveObjects(), before);
}

TEST_F(CfValueTest, ReferenceCountsHoldUpAcrossThreads) {
  // Made before the count is taken, so the array and its two members are part of the starting
  // number.
  const Value shared = Value::array({Value::string("x"), Value::data(Bytes(64, 1))});
  const std::int64_t before = Value::liveObjects();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20000; ++i) {
        // Each round adds two references to the same object, the copy and the raw one, and drops
        // both. Over four threads that is 80000 rounds on one count, where an update that was not
        // atomic would soon be lost.
        Value copy = shared;
        const void* ref = copy.retainedRef();
        Value::release(ref);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Value::liveObjects(), before);
  EXPECT_EQ(shared.asArray()[0].asString(), "x");
}

TEST_F(CfValueTest, ValuesMadeInOneBlockAreOrdinaryValues) {
  // Eight values are drawn from a block built with 2 and 1, and the later ones must be as good as
  // the first. Each is compared with its counterpart made alone, so where a value lives never
  // shows in equality, repair or lookup.
  ValueBlock block(2, 1);
  const Value date = block.date(5.5);
  const Value wide = block.unsignedInteger(UINT64_MAX);
  const Value text = block.string("caf\xC3\xA9 \xFF");
  const Value beyondRoom[] = {block.date(-1), block.unsignedInteger(7), block.string("x")};
  const Value record = block.dictionary({{"date", date}, {"text", text}});
  const Value second = block.dictionary({{"wide", wide}});
  EXPECT_EQ(date, Value::date(5.5));
  EXPECT_EQ(date.asDate(), 5.5);
  EXPECT_TRUE(wide.isUnsignedBeyondInt64());
  EXPECT_EQ(wide.asUInt64(), UINT64_MAX);
  EXPECT_EQ(text, Value::string("caf\xC3\xA9 \xFF")) << "repaired as alone";
  EXPECT_EQ(beyondRoom[0], Value::date(-1));
  EXPECT_EQ(beyondRoom[1], Value::unsignedInteger(7));
  EXPECT_EQ(beyondRoom[2], Value::string("x"));
  EXPECT_EQ(record, Value::dictionary({{"date", Value::date(5.5)}, {"text", text}}));
  EXPECT_EQ(record.find("text")->asString(), text.asString());
  EXPECT_EQ(second.find("wide")->asUInt64(), UINT64_MAX);
  // Raw references work for a block's values too; adopting gives this one back.
  const void* ref = text.retainedRef();
  EXPECT_EQ(Value::typeOfRef(ref), Type::String);
  EXPECT_EQ(Value::adopt(ref), text);
}

TEST_F(CfValueTest, ValuesOfOneBlockGoInAnyOrder) {
  // The maker, the dictionary and two of its entries, let go of in every
  // order: what is left still reads, and nothing stays behind.
  const std::int64_t before = Value::liveObjects();
  // Must start sorted: next_permutation stops once it has passed the last order, so only from here
  // are all 24 orders of the four steps tried.
  std::array<int, 4> order = {0, 1, 2, 3};
  do {
    // Held in an optional so that reset can end the block at any step while its values are still
    // in use.
    std::optional<ValueBlock> block(std::in_place, 1, 1);
    Value date = block->date(42);
    Value text = block->string("kept for a while");
    Value record = block->dictionary({{"date", date}, {"text", text}});
    // One action for each number in the order: 0 ends the block, 1 drops the dictionary, 2 the
    // date and 3 the string.
    const std::function<void()> letGo[] = {[&] { block.reset(); }, [&] { record = Value(); },
                                           [&] { date = Value(); }, [&] { text = Value(); }};
    for (const int which : order) {
      letGo[which]();
      // A handle already let go of is null and is skipped; each one left must still read correctly
      // after every step. The dictionary must find its text even when the text's own handle has
      // gone.
      if (!record.isNull()) {
        EXPECT_EQ(record.find("text")->asString(), "kept for a while");
      }
      if (!date.isNull()) {
        EXPECT_EQ(date.asDate(), 42);
      }
      if (!text.isNull()) {
        EXPECT_EQ(text.asString(), "kept for a while");
      }
    }
    // Counted within the loop, so each order must free everything by itself.
    EXPECT_EQ(Value::liveObjects(), before);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(CfValueTest, ValuesOfOneBlockGoOnSeveralThreads) {
  const std::int64_t before = Value::liveObjects();
  for (int round = 0; round < 200; ++round) {
    std::vector<Value> values;
    {
      // The block ends with this scope, before a thread starts, so the values must live on without
      // it.
      ValueBlock block(2, 1);
      values = {block.date(1), block.unsignedInteger(2), block.string("three")};
      // The date is now held both by its own handle and by this dictionary. Two threads therefore
      // drop references to the same object.
      values.push_back(block.dictionary({{"one", values[0]}}));
    }
    std::vector<std::thread> threads;
    for (Value& value : values) {
      // Each thread owns its handle by move, so the vector keeps none and the last references are
      // dropped on the threads. The lambda is mutable because it empties that handle.
      threads.emplace_back([held = std::move(value)]() mutable {
        for (int i = 0; i < 50; ++i) Value::release(held.retainedRef());
        held = Value();
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(Value::liveObjects(), before);
}

// A data value is refilled in place only while its one handle holds it alone
// and the new bytes are as many: nobody else ever sees a value change.
TEST_F(CfValueTest, DataIsRefilledInPlaceOnlyByItsOnlyHolder) {
  const Bytes next{9, 8, 7};
  struct Case {
    const char* what;
    // A function rather than a ready value, because a value kept in the table would be a second
    // holder and no case could be refilled.
    Value (*make)();
    bool shared;
    std::size_t size;
    bool refilled;
  };
  const Case cases[] = {
      {"alone, as many", [] { return Value::data(Bytes{1, 2, 3}); }, false, 3, true},
      {"shared", [] { return Value::data(Bytes{1, 2, 3}); }, true, 3, false},
      {"fewer", [] { return Value::data(Bytes{1, 2, 3, 4}); }, false, 3, false},
      {"a string", [] { return Value::string("abc"); }, false, 3, false},
      {"null", [] { return Value(); }, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value held = c.make();
    // A copy of the bytes, so that refilling in place cannot change what the result is compared
    // with.
    const Bytes before = held.asData();
    const Value other = c.shared ? held : Value();
    EXPECT_EQ(held.refillData(std::span(next).first(c.size)), c.refilled);
    // A refused refill must leave the value as it was. For the string and null cases both sides
    // are empty, since neither holds data.
    EXPECT_EQ(held.asData(), c.refilled ? next : before);
    if (c.shared) {
      // The second holder still sees the old bytes.
      EXPECT_EQ(other.asData(), before);
    }
  }
}

// The top object of a binary list read in place: data and other scalars, never a container.
TEST_F(CfValueTest, AFlatScalarIsTheTopObjectReadInPlace) {
  const Bytes bytes{0, 1, 2, 250};
  const std::optional<Bytes> data = plist::writeBinary(Value::data(bytes));
  ASSERT_TRUE(data);
  const std::optional<plist::FlatScalar> flat = plist::readFlatScalar(*data);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->type, Type::Data);
  // Compared as a full value, so the type and the bytes must both survive.
  EXPECT_EQ(plist::flatValue(*flat), Value::data(bytes));
  const std::optional<Bytes> text = plist::writeBinary(Value::string("uid"));
  ASSERT_TRUE(text);
  ASSERT_TRUE(plist::readFlatScalar(*text));
  EXPECT_EQ(plist::flatValue(*plist::readFlatScalar(*text)), Value::string("uid"));
  const std::optional<Bytes> list = plist::writeBinary(Value::array({Value::data(bytes)}));
  ASSERT_TRUE(list);
  // An array is refused even though its only member is a scalar.
  EXPECT_FALSE(plist::readFlatScalar(*list));
  // One byte missing at the end is enough for refusal.
  EXPECT_FALSE(plist::readFlatScalar(std::span(*data).first(data->size() - 1)));
}

}  // namespace
}  // namespace ostrel::cf
