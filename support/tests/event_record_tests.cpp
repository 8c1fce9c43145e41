#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/EventRecord.h"
#include "support/RecordValues.h"
#include "support/tests/RecordFixtures.h"

namespace ostrel::support {
namespace {

using namespace ostrel::supporttest;

TEST(SupportEvent, CanonicalFormRewritesSessionAndNumbersAndDropsExtraKeys) {
  const cf::Value input =
      with(with(with(validEvent(), "sessionId", S(kSessionLower)), "eventSequence", R(2.0)),
           "extra", S("dropped"));
  const auto canonical = canonicalEvent(input);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->find("sessionId")->asString(), kSession);
  EXPECT_TRUE(canonical->find("eventSequence")->is(cf::Type::Integer));
  EXPECT_EQ(canonical->find("extra"), nullptr);
  EXPECT_EQ(canonical->asDictionary().size(), 6u);
  EXPECT_NE(*canonical, input);
  // Canonical input comes back equal.
  EXPECT_EQ(canonicalEvent(*canonical), canonical);
  EXPECT_EQ(canonicalEvent(validEvent()), validEvent());
}

TEST(SupportEvent, EachNonCanonicalPartAloneIsRewritten) {
  const struct {
    const char* name;
    const char* key;
    cf::Value value;
  } cases[] = {
      {"lower-case session", "sessionId", S(kSessionLower)},
      {"real session sequence", "sessionSequence", R(1.0)},
      {"real event sequence", "eventSequence", R(2.0)},
      {"extra key", "extra", S("dropped")},
  };
  for (const auto& c : cases) {
    const auto canonical = canonicalEvent(with(validEvent(), c.key, c.value));
    ASSERT_TRUE(canonical) << c.name;
    EXPECT_EQ(canonical->find("sessionId")->asString(), kSession) << c.name;
    EXPECT_TRUE(canonical->find("sessionSequence")->is(cf::Type::Integer)) << c.name;
    EXPECT_TRUE(canonical->find("eventSequence")->is(cf::Type::Integer)) << c.name;
    EXPECT_EQ(canonical->find("extra"), nullptr) << c.name;
  }
}

TEST(SupportEvent, SequenceNumbersMustBeWholeNumbers) {
  const struct {
    const char* name;
    cf::Value value;
    bool valid;
  } cases[] = {
      {"true", B(true), false},
      {"0", I(0), false},
      {"1.5", R(1.5), false},
      {"2^53", I(9007199254740992), false},
      {"infinity", R(std::numeric_limits<double>::infinity()), false},
      {"string", S("1"), false},
      {"2^53 - 1", I(9007199254740991), true},
      {"1", I(1), true},
  };
  for (const char* key : {"sessionSequence", "eventSequence"}) {
    for (const auto& c : cases) {
      EXPECT_EQ(canonicalEvent(with(validEvent(), key, c.value)).has_value(), c.valid)
          << key << " " << c.name;
    }
    EXPECT_FALSE(canonicalEvent(with(validEvent(), key, std::nullopt))) << key;
  }
}

TEST(SupportEvent, MessageRule) {
  const std::string emoji = "\U0001F600";
  const struct {
    const char* name;
    std::optional<cf::Value> message;
    bool valid;
  } cases[] = {
      {"256 units", S(std::string(256, 'm')), true},
      {"256 units of pairs", S(repeat(emoji, 128)), true},
      {"257 units", S(std::string(257, 'm')), false},
      {"empty", S(""), false},
      {"line feed", S("two\nlines"), false},
      {"tab", S("a\tb"), false},
      {"delete", S(std::string("a\x7F") + "b"), false},
      {"zero-width space", S("a\u200Bb"), false},
      {"byte order mark", S("\uFEFFtext"), false},
      {"missing", std::nullopt, false},
      {"number", I(1), false},
      {"non-ASCII letters", S("Lautstärke · 音量"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalEvent(with(validEvent(), "message", c.message)).has_value(), c.valid)
        << c.name;
  }
}

TEST(SupportEvent, MessageRuleAtEveryPlaceOfALongText) {
  // Printable ASCII is checked several bytes at a time: a character outside
  // it is found wherever it falls, and the two ends of the range pass.
  const struct {
    const char* name;
    std::string inserted;
    bool valid;
  } cases[] = {
      {"unit separator", "\x1F", false}, {"NUL", std::string(1, '\0'), false},
      {"line feed", "\n", false},         {"delete", "\x7F", false},
      {"space", " ", true},              {"tilde", "~", true},
      {"e acute", "\u00e9", true},       {"zero-width space", "\u200B", false},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string message = std::string(at, 'm') + c.inserted + std::string(20 - at, 'n');
      EXPECT_EQ(canonicalEvent(with(validEvent(), "message", S(message))).has_value(), c.valid)
          << c.name << " at " << at;
    }
  }
}

TEST(SupportEvent, FaultFieldsAreOptionalShortTexts) {
  const struct {
    const char* name;
    cf::Value value;
    bool valid;
  } cases[] = {
      {"empty", S(""), true},
      {"32 units", S(std::string(32, 'f')), true},
      {"33 units", S(std::string(33, 'f')), false},
      {"number", I(7), false},
      {"control character", S("a\x01"), false},
  };
  for (const char* key : {"faultId", "faultOutcome"}) {
    for (const auto& c : cases) {
      const auto canonical = canonicalEvent(with(validEvent(), key, c.value));
      ASSERT_EQ(canonical.has_value(), c.valid) << key << " " << c.name;
      if (canonical) {
        EXPECT_EQ(*canonical->find(key), c.value) << key << " " << c.name;
      }
    }
  }
  EXPECT_EQ(canonicalEvent(validEvent())->find("faultId"), nullptr);
}

TEST(SupportEvent, KindsDatesAndSessions) {
  for (std::string_view kind : {kKindRoute, kKindSessionStart, kKindSessionEnd}) {
    EXPECT_TRUE(canonicalEvent(with(validEvent(), "kind", S(kind)))) << kind;
  }
  const struct {
    const char* key;
    std::optional<cf::Value> value;
  } invalid[] = {
      {"kind", S("Route")},
      {"kind", S("osd")},
      {"kind", std::nullopt},
      {"date", R(kNow)},
      {"date", D(std::numeric_limits<double>::infinity())},
      {"date", std::nullopt},
      {"sessionId", S(std::string(kSession).substr(1))},
      {"sessionId", S(std::string(kSession) + "A")},
      {"sessionId", std::nullopt},
  };
  for (const auto& c : invalid) {
    EXPECT_FALSE(canonicalEvent(with(validEvent(), c.key, c.value))) << c.key;
  }
  EXPECT_FALSE(canonicalEvent(A({validEvent()})));
  EXPECT_FALSE(canonicalEvent(cf::Value()));
}

// An event of the fixture session with the given sequences and age.
cf::Value event(std::uint64_t sessionSequence, std::uint64_t eventSequence, double age,
                std::string_view session = kSession, std::string_view message = "m") {
  return Dict({{"date", D(kNow - age)},
               {"sessionId", S(session)},
               {"sessionSequence", U(sessionSequence)},
               {"eventSequence", U(eventSequence)},
               {"kind", S("route")},
               {"message", S(message)}});
}

std::vector<std::uint64_t> eventSequences(const cf::Value& list) {
  std::vector<std::uint64_t> out;
  for (const cf::Value& e : list.asArray()) out.push_back(*e.find("eventSequence")->asUInt64());
  return out;
}

TEST(SupportEventSnapshot, RefusesOversizedAndNonArrayInput) {
  cf::Array events;
  for (std::uint64_t i = 1; i <= 257; ++i) events.push_back(event(1, i, 10));
  EXPECT_TRUE(currentEventSnapshot(A(events), kNow).asArray().empty());
  events.pop_back();
  EXPECT_EQ(currentEventSnapshot(A(events), kNow).asArray().size(), 128u);
  const cf::Value notArray = currentEventSnapshot(validEvent(), kNow);
  EXPECT_TRUE(notArray.is(cf::Type::Array));
  EXPECT_TRUE(notArray.asArray().empty());
}

TEST(SupportEventSnapshot, KeepsTheLast128InSortOrder) {
  cf::Array events;
  // Given in descending order so that sorting matters.
  for (std::uint64_t i = 200; i >= 1; --i) events.push_back(event(1, i, 3600.0 - i));
  const cf::Value result = currentEventSnapshot(A(events), kNow);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 73; i <= 200; ++i) expected.push_back(i);
  EXPECT_EQ(eventSequences(result), expected);
}

TEST(SupportEventSnapshot, FiltersAgeValidityAndDuplicates) {
  const std::string otherSession = "00000000-0000-4000-8000-000000000001";
  const cf::Value result = currentEventSnapshot(
      A({
          event(2, 1, 10),                     // later session sequence sorts last
          event(1, 5, 86400.0),                // exactly 24 hours: kept
          event(1, 6, 86400.5),                // older: dropped
          event(1, 7, -500),                   // from the future: kept
          event(1, 3, 10, kSession, "first"),  // duplicate identity: the first stays
          event(1, 3, 10, kSession, "second"),
          event(1, 9, 10, otherSession),            // sorts before kSession in string order
          with(event(1, 4, 10), "kind", S("bad")),  // invalid: dropped
          with(event(1, 2, 10), "sessionId", S(kSessionLower)),  // canonicalised
      }),
      kNow);
  ASSERT_EQ(result.asArray().size(), 6u);
  EXPECT_EQ(eventSequences(result), (std::vector<std::uint64_t>{9, 2, 3, 5, 7, 1}));
  EXPECT_EQ(result.asArray()[0].find("sessionId")->asString(), otherSession);
  EXPECT_EQ(result.asArray()[1].find("sessionId")->asString(), kSession);
  EXPECT_EQ(result.asArray()[2].find("message")->asString(), "first");
}

TEST(SupportEventSnapshot, DuplicatesKeepTheEarliestDate) {
  const cf::Value result = currentEventSnapshot(
      A({event(1, 3, 5, kSession, "newer"), event(1, 3, 50, kSession, "older")}), kNow);
  ASSERT_EQ(result.asArray().size(), 1u);
  EXPECT_EQ(result.asArray()[0].find("message")->asString(), "older");
}

TEST(SupportEventSnapshot, DefaultsToTheCurrentTime) {
  // Recent by the wall clock, but far in the past of the fixed kNow and vice versa.
  const double wallNow = support::currentTimeSince2001();
  const cf::Value recent = with(event(1, 1, 0), "date", D(wallNow - 60));
  const cf::Value old = with(event(1, 2, 0), "date", D(wallNow - 2 * 86400));
  EXPECT_EQ(eventSequences(currentEventSnapshot(A({recent, old}))), std::vector<std::uint64_t>{1});
}

}  // namespace
}  // namespace ostrel::support
