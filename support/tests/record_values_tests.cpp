/*
 * Tests the small checks and conversions that records are built from: numbers, decimal counters,
 * bundle and session identifiers, dates, the API action and shortened text. Most tests run a table
 * of inputs through one function, or through a yes-or-no check and the function that returns the
 * value, so that the two cannot drift apart. Cases sit on both sides of each limit. The tests
 * share only constants and fixtures and need no order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/cf/Text.h"
#include "support/EventRecord.h"
#include "support/RecordValues.h"
#include "support/tests/RecordFixtures.h"

namespace ostrel::support {
namespace {

using namespace ostrel::supporttest;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The two expectations differ only for zero, whether integer 0 or real -0.0: exactNumber with
// positive set to false takes it, wholeNumber starts at 1.
struct NumberCase {
  const char* name;
  cf::Value value;
  bool whole;       // 1 ... 2^53 - 1
  bool exactFrom0;  // exactNumber(value, 2^53 - 1, false)
};

TEST(SupportRecordValues, WholeAndExactNumbers) {
  // The limit is tried as integer and as real, since both forms must stop at 2^53 - 1. Booleans
  // are not numbers here: true is refused although it could be read as 1.
  const NumberCase cases[] = {
      {"integer 0", I(0), false, true},
      {"integer 1", I(1), true, true},
      {"real 1.0", R(1.0), true, true},
      {"real 1.5", R(1.5), false, false},
      {"2^53 - 1", I(9007199254740991), true, true},
      {"2^53 - 1 as real", R(9007199254740991.0), true, true},
      {"2^53", I(9007199254740992), false, false},
      {"2^53 as real", R(9007199254740992.0), false, false},
      {"2^64 - 1", U(UINT64_MAX), false, false},
      {"negative", I(-1), false, false},
      {"negative zero", R(-0.0), false, true},
      {"infinity", R(kInf), false, false},
      {"nan", R(std::nan("")), false, false},
      {"boolean true", B(true), false, false},
      {"boolean false", B(false), false, false},
      {"string", S("5"), false, false},
      {"null", cf::Value(), false, false},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(wholeNumber(c.value), c.whole) << c.name;
    EXPECT_EQ(exactNumber(c.value, kMaxWholeNumber, false), c.exactFrom0) << c.name;
  }
}

TEST(SupportRecordValues, ExactNumberHonoursMaximumAndPositive) {
  EXPECT_TRUE(exactNumber(I(255), 255, false));
  EXPECT_FALSE(exactNumber(I(256), 255, false));
  EXPECT_TRUE(exactNumber(R(255.0), 255, false));
  // The last argument demands a value above zero, so 0 fails although it is within the maximum.
  EXPECT_FALSE(exactNumber(I(0), 255, true));
  // The maximum belongs to the caller: an integer far above 2^53 - 1 passes when the caller allows
  // it.
  EXPECT_TRUE(exactNumber(U(UINT64_MAX), UINT64_MAX, true));
  // Reals at and beyond 2^64 never wrap around into range.
  EXPECT_FALSE(exactNumber(R(18446744073709551616.0), UINT64_MAX, false));
}

TEST(SupportRecordValues, CanonicalWholeNumberIsAnUnsignedInteger) {
  const auto canonical = canonicalWholeNumber(R(5.0));
  ASSERT_TRUE(canonical);
  // The real 5.0 comes back as an integer, so equal numbers end up in one stored form.
  EXPECT_TRUE(canonical->is(cf::Type::Integer));
  EXPECT_EQ(canonical->asUInt64(), 5u);
  EXPECT_FALSE(canonicalWholeNumber(B(true)));
}

// Only the shortest ASCII decimal form counts, so each number has exactly one text: "7" passes,
// "007" does not. The limit cannot be checked by length alone, because 2^64 - 1, 2^64 and
// 99999999999999999999 all have 20 digits.
TEST(SupportRecordValues, DecimalCounters) {
  const struct {
    cf::Value value;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {S("0"), 0},
      {S("7"), 7},
      {S("18446744073709551615"), UINT64_MAX},
      {S("18446744073709551616"), std::nullopt},  // 2^64
      {S("99999999999999999999"), std::nullopt},
      {S("100000000000000000000"), std::nullopt},  // 21 digits
      {S("00"), std::nullopt},
      {S("007"), std::nullopt},
      {S(""), std::nullopt},
      {S("-1"), std::nullopt},
      {S("+1"), std::nullopt},
      {S(" 1"), std::nullopt},
      {S("1 "), std::nullopt},
      {S("\u0661"), std::nullopt},  // a non-ASCII digit
      {I(5), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decimalCounterValue(c.value), c.expected) << c.value.asString();
    // The yes-or-no check must accept exactly the texts for which a value is returned.
    EXPECT_EQ(decimalCounter(c.value), c.expected.has_value()) << c.value.asString();
  }
}

TEST(SupportRecordValues, ReverseDNSBundleIdentifiers) {
  // A valid identifier has at least one dot, no empty part, no hyphen at the edge of a part, only
  // ASCII letters, digits and hyphens in between, and at most 255 bytes.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"a.b", true},
      {"com.example.App-2", true},
      {"com.quarrytone.corvale", true},
      {"ab", false},
      {"abc", false},  // no dot
      {"a..b", false},
      {".ab", false},
      {"ab.", false},
      {"com.-example", false},
      {"com.example-", false},
      {"com.exa_mple", false},
      {"com.exämple", false},
      {"com.example app", false},
      {"a." + std::string(253, 'b'), true},   // 255 bytes
      {"a." + std::string(254, 'b'), false},  // 256 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::reverseDNSBundleID(c.text), c.valid) << c.text;
  }
}

TEST(SupportRecordValues, SessionIdentifiers) {
  EXPECT_EQ(canonicalSessionId(S(kSessionLower)), std::string(kSession));
  EXPECT_EQ(canonicalSessionId(S(kSession)), std::string(kSession));
  const std::string id(kSession);
  EXPECT_FALSE(canonicalSessionId(S(id.substr(0, 35))));
  EXPECT_FALSE(canonicalSessionId(S(id + "0")));
  // The braces replace two characters, so the text still has 36 and a check of the length alone
  // would accept it; the next text has 36 as well.
  EXPECT_FALSE(canonicalSessionId(S("{" + id.substr(0, 34) + "}")));
  EXPECT_FALSE(canonicalSessionId(S("not-a-uuid-but-thirty-six-characters")));
  EXPECT_FALSE(canonicalSessionId(cf::Value::data({})));
}

TEST(SupportRecordValues, SessionIdentifierFormAtEveryPlace) {
  // Each character of a canonical identifier changed alone: a lower-case
  // letter is rewritten, anything else is refused, and only the rewritten
  // text is already canonical.
  const std::string id(kSession);
  EXPECT_TRUE(canonicalSessionIdText(S(id)));
  EXPECT_FALSE(canonicalSessionIdText(S(kSessionLower)));
  EXPECT_FALSE(canonicalSessionIdText(cf::Value::data({})));
  for (std::size_t at = 0; at < id.size(); ++at) {
    // The dashes of the 8-4-4-4-12 form; the other 32 places hold hexadecimal digits.
    const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
    // Besides valid digits, the list holds neighbours of the ranges in ASCII: '/' before '0', ':'
    // after '9', '@' before 'A', 'G' after 'F' and 'g' after 'f'. A range check that is off by one
    // fails on them.
    for (char c : {'a', 'f', 'G', 'g', '-', '0', '9', 'F', '/', ':', '@'}) {
      std::string changed = id;
      changed[at] = c;
      const bool hexDigit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
      const bool lowerHex = c == 'a' || c == 'f';
      const bool canonical = dash ? c == '-' : hexDigit;
      EXPECT_EQ(canonicalSessionIdText(S(changed)), canonical) << changed;
      const auto rewritten = canonicalSessionId(S(changed));
      // A lower-case letter is only rewritten at a digit place; at a dash place 'a' is refused
      // like any other wrong character.
      if (canonical || (!dash && lowerHex)) {
        std::string upper = changed;
        if (lowerHex) upper[at] = char(c - 'a' + 'A');
        EXPECT_EQ(rewritten, upper) << changed;
      } else {
        EXPECT_FALSE(rewritten) << changed;
      }
    }
  }
}

TEST(SupportRecordValues, FiniteDates) {
  EXPECT_TRUE(finiteDate(D(0)));
  // Dates count seconds from the start of 2001, so a negative value is an ordinary earlier date,
  // here some 31.7 years before.
  EXPECT_TRUE(finiteDate(D(-1e9)));
  EXPECT_FALSE(finiteDate(D(kInf)));
  EXPECT_FALSE(finiteDate(D(std::nan(""))));
  EXPECT_FALSE(finiteDate(R(5)));
}

// An absent action is a success that copies nothing, while one of the wrong type or length is a
// failure. The limit is 256 UTF-16 units, not characters: 128 emoji fill it and 129 exceed it.
TEST(SupportRecordValues, CopyAPIAction) {
  const std::string emoji = "\U0001F600";  // two UTF-16 units
  const struct {
    const char* name;
    std::optional<cf::Value> action;  // nullopt: key absent
    bool result;
    bool copied;
  } cases[] = {
      {"absent", std::nullopt, true, false},
      {"empty", S(""), true, true},
      {"256 units", S(std::string(256, 'x')), true, true},
      {"257 units", S(std::string(257, 'x')), false, false},
      {"128 surrogate pairs", S(repeat(emoji, 128)), true, true},
      {"129 surrogate pairs", S(repeat(emoji, 129)), false, false},
      {"number", I(3), false, false},
  };
  for (const auto& c : cases) {
    const cf::Value source = c.action ? Dict({{"apiAction", *c.action}}) : Dict({});
    // The unrelated entry makes the size check below meaningful: the result is 2 after a copy and
    // stays 1 otherwise, so a refused action leaves nothing behind.
    cf::Dictionary destination{{"other", I(1)}};
    EXPECT_EQ(copyAPIAction(destination, source), c.result) << c.name;
    EXPECT_EQ(destination.count("apiAction") == 1, c.copied) << c.name;
    if (c.copied) {
      EXPECT_EQ(destination["apiAction"], *c.action) << c.name;
    }
    EXPECT_EQ(destination.size(), c.copied ? 2u : 1u) << c.name;
  }
}

// The limit counts UTF-16 units, but a character that would be split is dropped whole. With 23
// letters and a limit of 24, the "e" would fit and its accent would not, so both go and 23 units
// remain.
TEST(SupportRecordValues, TextLimitedToCutsAtComposedCharacters) {
  const std::string emoji = "\U0001F600";
  const std::string accent = "e\u0301";  // e + combining acute: one composed character
  const struct {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"short text is kept", "route", 256, "route"},
      {"exact length is kept", std::string(256, 'a'), 256, std::string(256, 'a')},
      {"plain cut", std::string(300, 'a'), 256, std::string(256, 'a')},
      {"zero limit", "abc", 0, ""},
      {"pair across the cut", std::string(255, 'a') + emoji + "b", 256, std::string(255, 'a')},
      {"pair before the cut", std::string(254, 'a') + emoji + "b", 256,
       std::string(254, 'a') + emoji},
      {"combining mark across the cut", std::string(23, 'a') + accent + "z", 24,
       std::string(23, 'a')},
      {"empty", "", 10, ""},
  };
  for (const auto& c : cases) {
    const auto viaValue = support::textLimitedTo(S(c.text), c.limit);
    ASSERT_TRUE(viaValue) << c.name;
    EXPECT_EQ(*viaValue, c.expected) << c.name;
    EXPECT_EQ(support::textLimitedTo(std::string_view(c.text), c.limit), c.expected) << c.name;
  }
  // The emoji would take units 256 and 257, so the result ends one unit short of the limit.
  EXPECT_EQ(cf::text::utf16Length(
                *support::textLimitedTo(S(std::string(255, 'a') + emoji + "b"), 256)),
            255u);
  // A value that is not text gives no result, which differs from the empty text that a limit of
  // zero gives.
  EXPECT_FALSE(support::textLimitedTo(I(5), 10));
  EXPECT_FALSE(support::textLimitedTo(cf::Value(), 10));
}

}  // namespace
}  // namespace ostrel::support
