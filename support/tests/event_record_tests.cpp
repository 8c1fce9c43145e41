/*
 * Holds event records to their rules at three levels: the canonical form of one event, the
 * snapshot made from a list of events, and the quick reading of a stored event straight from its
 * bytes. The quick reading is measured against the general one, which parses the property list and
 * then applies the event rule. It may decline a record, but where it gives an answer, record and
 * identity must match the general result. One set of shared values is carried from record to
 * record, so the order of the cases is part of what is tested.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "platform/cf/PropertyList.h"
#include "support/EventRecord.h"
#include "support/Family.h"
#include "support/RecordValues.h"
#include "support/tests/RecordFixtures.h"

namespace ostrel::support {
namespace {

using namespace ostrel::supporttest;

// Three departures from the canonical form at once: session spelling, a real number as sequence,
// and an unknown key. The result has the six keys of a plain event: date, sessionId,
// sessionSequence, eventSequence, kind and message.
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

// With one departure at a time, a rewrite cannot depend on another part being wrong as well, which
// the combined input above would not reveal.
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

// The largest sequence is 2^53 - 1, the end of the range in which a double holds each whole number
// without sharing it with a neighbour. Reals may pass, but only with a whole value, and a boolean
// does not count as 1.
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
    // Taking the key out must refuse the event: a missing sequence gets no default.
    EXPECT_FALSE(canonicalEvent(with(validEvent(), key, std::nullopt))) << key;
  }
}

TEST(SupportEvent, MessageRule) {
  // Outside the basic plane, so one character is two UTF-16 units. 128 of them reach the limit of
  // 256 units while taking 512 bytes in UTF-8.
  const std::string emoji = "\U0001F600";
  // Besides control characters, invisible format characters such as the zero-width space are
  // refused, while letters of other scripts pass. The delete case joins two literals because a b
  // right after \x7F would be read as another hex digit.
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
    // A string with its own length, because the NUL case would turn into an empty text if it were
    // given as a plain literal.
    std::string inserted;
    bool valid;
  } cases[] = {
      {"unit separator", "\x1F", false}, {"NUL", std::string(1, '\0'), false},
      {"line feed", "\n", false},         {"delete", "\x7F", false},
      {"space", " ", true},              {"tilde", "~", true},
      {"e acute", "\u00e9", true},       {"zero-width space", "\u200B", false},
  };
  for (const auto& c : cases) {
    // The inserted character moves from the first place to the last among 20 others, so it meets
    // each offset within a group of bytes as well as the remainder at the end.
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string message = std::string(at, 'm') + c.inserted + std::string(20 - at, 'n');
      EXPECT_EQ(canonicalEvent(with(validEvent(), "message", S(message))).has_value(), c.valid)
          << c.name << " at " << at;
    }
  }
}

// Unlike the message, a fault text may be empty or missing, and its limit is 32 units instead of
// 256. A bad one refuses the whole event; it is not just left out.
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
      // Must stop on a mismatch, since the next lines look inside the result.
      ASSERT_EQ(canonical.has_value(), c.valid) << key << " " << c.name;
      if (canonical) {
        EXPECT_EQ(*canonical->find(key), c.value) << key << " " << c.name;
      }
    }
  }
  // A missing fault field stays missing and is not filled in with an empty text.
  EXPECT_EQ(canonicalEvent(validEvent())->find("faultId"), nullptr);
}

TEST(SupportEvent, KindsDatesAndSessions) {
  for (std::string_view kind : {kKindRoute, kKindSessionStart, kKindSessionEnd}) {
    EXPECT_TRUE(canonicalEvent(with(validEvent(), "kind", S(kind)))) << kind;
  }
  // Kinds are compared exactly, so Route with a capital is refused. A plain number is no date even
  // if its value would fit, and a session text one character too short or too long is no
  // identifier.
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
  // A list is refused even though the event inside it is valid, and so is a null value.
  EXPECT_FALSE(canonicalEvent(A({validEvent()})));
  EXPECT_FALSE(canonicalEvent(cf::Value()));
}

// An event of the fixture session with the given sequences and age.
cf::Value event(std::uint64_t sessionSequence, std::uint64_t eventSequence, double age,
                std::string_view session = kSession, std::string_view message = "m") {
  // The age counts back from kNow, so a negative age gives a date in the future.
  return Dict({{"date", D(kNow - age)},
               {"sessionId", S(session)},
               {"sessionSequence", U(sessionSequence)},
               {"eventSequence", U(eventSequence)},
               {"kind", S("route")},
               {"message", S(message)}});
}

// Keeps the order of the list, so one comparison checks both which events are left and how they
// are sorted. Each element must have a whole eventSequence.
std::vector<std::uint64_t> eventSequences(const cf::Value& list) {
  std::vector<std::uint64_t> out;
  for (const cf::Value& e : list.asArray()) out.push_back(*e.find("eventSequence")->asUInt64());
  return out;
}

// Two limits work together: up to 256 events are taken in and at most 128 come out. With 257 the
// answer is an empty list, not a shortened one. Input that is no list also gives an empty list, so
// callers get an array in these cases too.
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
  // Of 200 events the last 128 in sort order stay, so the first 72 go and the result begins at 73.
  for (std::uint64_t i = 73; i <= 200; ++i) expected.push_back(i);
  EXPECT_EQ(eventSequences(result), expected);
}

TEST(SupportEventSnapshot, FiltersAgeValidityAndDuplicates) {
  const std::string otherSession = "00000000-0000-4000-8000-000000000001";
  // Nine events go in and six come out: number 6 is too old, number 4 has a bad kind, and the
  // second number 3 is a duplicate.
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
  // Sorted by session, then session sequence, then event sequence, not by date: number 5 is the
  // oldest kept event and still follows 2 and 3. Number 2 stands among the kSession events because
  // its session text was made canonical.
  EXPECT_EQ(eventSequences(result), (std::vector<std::uint64_t>{9, 2, 3, 5, 7, 1}));
  EXPECT_EQ(result.asArray()[0].find("sessionId")->asString(), otherSession);
  EXPECT_EQ(result.asArray()[1].find("sessionId")->asString(), kSession);
  EXPECT_EQ(result.asArray()[2].find("message")->asString(), "first");
}

// The newer event is given first, so keeping whichever came first would give the wrong one.
// Position in the input decides only between equal dates, as in the test above.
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


// A stored event read in place against the general way: the binary reader
// and the family's rule.

std::optional<cf::Value> generalEvent(const cf::Bytes& bytes) {
  // Bytes that cannot be parsed and values the event rule refuses both give an empty result, so
  // the two count alike as refused.
  const auto value = cf::plist::read(bytes);
  if (!value) return std::nullopt;
  return canonical(Family::events, *value);
}

std::optional<StoredEvent> inPlaceEvent(const cf::Bytes& bytes, SharedEventValues& shared) {
  // Room for the largest canonical event: six required keys and the two fault fields. Only the
  // entries that were filled are passed on.
  std::array<cf::plist::FlatEntry, 8> entries;
  const auto count = cf::plist::readFlatDictionary(bytes, entries);
  if (!count) return std::nullopt;
  return storedCanonicalEvent(std::span(entries).first(*count), shared);
}

// Identical values write identical bytes: a comparison that also tells
// integers from reals and a date from a number.
cf::Bytes written(const cf::Value& value) {
  return cf::plist::writeBinary(value).value_or(cf::Bytes{});
}

// Read in place, the event is the general reading's record and its identity.
testing::AssertionResult sameAsGeneral(const cf::Bytes& bytes, SharedEventValues& shared,
                                       bool& inPlace) {
  const auto event = inPlaceEvent(bytes, shared);
  inPlace = event.has_value();
  // Declining is allowed and counts as agreement, so this function alone cannot show that a record
  // was read in place. The caller has to look at inPlace as well.
  if (!event) return testing::AssertionSuccess();
  const auto general = generalEvent(bytes);
  if (!general) return testing::AssertionFailure() << "read in place, refused in general";
  // Compared as bytes, because value equality would let an integer and a real of the same value
  // pass as the same record.
  if (written(event->record) != written(*general))
    return testing::AssertionFailure() << "records differ";
  // The identity is handed back beside the record, so it could be wrong while the record is right.
  // It is checked field by field.
  if (event->sessionId != general->find("sessionId")->asString() ||
      event->sessionSequence != general->find("sessionSequence")->asUInt64() ||
      event->eventSequence != general->find("eventSequence")->asUInt64() ||
      event->date != general->find("date")->asDate())
    return testing::AssertionFailure() << "identity differs from the record";
  return testing::AssertionSuccess();
}

// A UTF-16 message whose first unit is replaced by `unit`.
cf::Bytes withFirstMessageUnit(const cf::Value& record, std::uint16_t unit) {
  // The bytes are changed after writing because a lone surrogate has no valid UTF-8 form to start
  // from. Swapping one unit for another keeps the length, so the offsets in the list stay correct.
  cf::Bytes bytes = written(record);
  const std::u16string_view marker = u"\u00e9";
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    // The binary format stores such text as big-endian UTF-16, so U+00E9 appears as 00 E9. Only
    // the first match is replaced, and the message has to contain that letter; otherwise the bytes
    // come back unchanged.
    if (bytes[i] == 0x00 && bytes[i + 1] == marker[0]) {
      bytes[i] = static_cast<std::uint8_t>(unit >> 8);
      bytes[i + 1] = static_cast<std::uint8_t>(unit & 0xFF);
      break;
    }
  }
  return bytes;
}

TEST(SupportStoredEvent, ReadInPlaceOrLeftToTheGeneralReadingWithTheSameAnswer) {
  const cf::Value base = validEvent();
  const auto withMessage = [&](std::string_view message) {
    return with(base, "message", S(message));
  };
  // inPlace means that both readings accept the record, generalOnly that the quick one leaves it
  // to the general one, and refused that neither accepts it.
  enum Outcome { inPlace, generalOnly, refused };
  const struct {
    const char* name;
    cf::Bytes bytes;
    Outcome outcome;
  } cases[] = {
      // Canonical records, read in place.
      {"route", written(base), inPlace},
      {"session start", written(with(base, "kind", S("session-start"))), inPlace},
      {"session end", written(with(base, "kind", S("session-end"))), inPlace},
      {"other session", written(with(base, "sessionId", S("7D1E2F30-4A5B-4C6D-8E9F-A0B1C2D3E4F5"))),
       inPlace},
      {"back to the first session", written(base), inPlace},
      {"fault texts",
       written(with(with(base, "faultId", S("engine-stall")), "faultOutcome", S("recovered"))),
       inPlace},
      {"empty fault outcome", written(with(base, "faultOutcome", S(""))), inPlace},
      {"fault text of 32 units", written(with(base, "faultId", S(repeat("f", 32)))), inPlace},
      {"message of 256 units", written(withMessage(repeat("m", 256))), inPlace},
      {"message in UTF-16", written(withMessage("output: Caf\u00e9 Stra\u00dfe \u2014 \U0001F3B5")),
       inPlace},
      {"UTF-16 message of 256 units", written(withMessage(repeat("\u00e9", 256))), inPlace},
      {"unpaired surrogate", withFirstMessageUnit(withMessage("\u00e9 left"), 0xD800), inPlace},
      {"largest whole numbers",
       written(with(with(base, "sessionSequence", U(kMaxWholeNumber)), "eventSequence",
                    I(static_cast<std::int64_t>(kMaxWholeNumber)))),
       inPlace},
      {"16-byte sequence", written(with(base, "eventSequence", U(1ull << 63))), refused},
      // Valid records the general rule rewrites.
      {"lower-case session", written(with(base, "sessionId", S(kSessionLower))), generalOnly},
      {"real sequence", written(with(base, "eventSequence", R(2.0))), generalOnly},
      {"extra key", written(with(base, "extra", S("dropped"))), generalOnly},
      {"XML list",
       [&] {
         // The general reader takes XML as well as binary, while the quick one is expected to
         // decline it.
         const std::string xml = *cf::plist::writeXml(base);
         return cf::Bytes(xml.begin(), xml.end());
       }(),
       generalOnly},
      // Refused records: the general reading refuses them too.
      {"no message", written(with(base, "message", std::nullopt)), refused},
      {"no date", written(with(base, "date", std::nullopt)), refused},
      {"empty message", written(withMessage("")), refused},
      {"message of 257 units", written(withMessage(repeat("m", 257))), refused},
      {"UTF-16 message of 257 units", written(withMessage(repeat("\u00e9", 257))), refused},
      {"tab in the message", written(withMessage("a\tb")), refused},
      {"delete in the message", written(withMessage("a\x7F")), refused},
      // Long texts are checked eight bytes at a time, the last word overlapping.
      {"control character first of 9", written(withMessage("\x01" + repeat("m", 8))), refused},
      {"delete last of 16", written(withMessage(repeat("m", 15) + "\x7F")), refused},
      {"control character last of 17", written(withMessage(repeat("m", 16) + "\x1F")), refused},
      {"printable message of 17", written(withMessage(repeat("~", 16) + " ")), inPlace},
      {"format character", written(withMessage("a\u200Bb")), refused},
      {"control character in UTF-16", withFirstMessageUnit(withMessage("\u00e9 left"), 0x0085),
       refused},
      {"fault text of 33 units", written(with(base, "faultId", S(repeat("f", 33)))), refused},
      {"fault text not a string", written(with(base, "faultOutcome", U(1))), refused},
      {"unknown kind", written(with(base, "kind", S("routes"))), refused},
      {"kind not a string", written(with(base, "kind", U(1))), refused},
      {"session not an identifier", written(with(base, "sessionId", S(repeat("A", 36)))), refused},
      {"session as data", written(with(base, "sessionId", cf::Value::data(cf::Bytes(36, 'A')))),
       refused},
      {"date as a number", written(with(base, "date", R(kNow))), refused},
      {"infinite date", written(with(base, "date", D(INFINITY))), refused},
      {"not-a-number date", written(with(base, "date", D(NAN))), refused},
      {"sequence 0", written(with(base, "eventSequence", U(0))), refused},
      {"sequence 2^53", written(with(base, "eventSequence", U(kMaxWholeNumber + 1))), refused},
      {"negative sequence", written(with(base, "sessionSequence", I(-1))), refused},
      {"boolean sequence", written(with(base, "sessionSequence", B(true))), refused},
      {"message as data", written(with(base, "message", cf::Value::data(cf::Bytes{'m'}))), refused},
      {"a list", written(A({base})), refused},
      {"truncated",
       [&] {
         // Losing one byte damages the trailer at the end of the binary format, through which a
         // reader finds everything else.
         cf::Bytes b = written(base);
         b.resize(b.size() - 1);
         return b;
       }(),
       refused},
      {"empty", cf::Bytes{}, refused},
  };
  SharedEventValues shared;  // across the cases, as across the rows of one read
  for (const auto& c : cases) {
    bool readInPlace = false;
    // Three checks are needed: that the answers agree, that the expected way was taken, and that
    // the general reading accepts or refuses as listed. The first alone would pass if nothing were
    // read in place.
    EXPECT_TRUE(sameAsGeneral(c.bytes, shared, readInPlace)) << c.name;
    EXPECT_EQ(readInPlace, c.outcome == inPlace) << c.name;
    EXPECT_EQ(generalEvent(c.bytes).has_value(), c.outcome != refused) << c.name;
  }
}

TEST(SupportStoredEvent, DamagedBytesAreNeverReadInPlaceOtherwiseThanInGeneral) {
  // The accented letter makes the message UTF-16 while the other texts stay ASCII, so damage
  // reaches both kinds of stored text and an optional field.
  const cf::Bytes valid = written(
      with(with(validEvent(), "faultId", S("engine-stall")), "message", S("caf\u00e9 moved")));
  SharedEventValues shared;
  bool readInPlace = false;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // Single bits and one full inversion. The bit 0x20 turns an ASCII letter into its other case,
    // 0x41 into 0x61 for instance, which can make a session text valid but no longer canonical.
    for (std::uint8_t flip : {0x01, 0x02, 0x04, 0x20, 0x80, 0xFF}) {
      cf::Bytes bytes = valid;
      bytes[i] ^= flip;
      // Some changes leave a valid record, such as another letter in a text, so only agreement is
      // asked for, not refusal. The shared values live on through all the damaged records, so one
      // of them must not spoil the answer for the next.
      ASSERT_TRUE(sameAsGeneral(bytes, shared, readInPlace)) << "byte " << i << " ^ " << int(flip);
    }
  }
}

// The shared values spare building the same session, kind and sequence anew for each record. What
// must hold is that a value asked for is the value returned, whatever was asked before.
TEST(SupportStoredEvent, SharedValuesFollowTheRecordsTheyAreTakenFor) {
  SharedEventValues shared;
  const cf::Value first = shared.sessionId(kSession);
  EXPECT_EQ(first.asString(), kSession);
  // Equal addresses show that the copy in first and the later answer share one string, not two
  // equal ones.
  EXPECT_EQ(&shared.sessionId(kSession).asString(), &first.asString());  // one value
  // A text that is not a canonical identifier gives null, even the lower-case spelling of the
  // session just used. The right spelling must still work after such refusals.
  EXPECT_TRUE(shared.sessionId(kSessionLower).isNull());
  EXPECT_TRUE(shared.sessionId(repeat("A", 36)).isNull());
  EXPECT_EQ(shared.sessionId(kSession).asString(), kSession);
  for (std::string_view kind : {kKindRoute, kKindSessionStart, kKindSessionEnd, kKindRoute})
    EXPECT_EQ(shared.kind(kind).asString(), kind);
  // The same number twice, then others, then the first again: a remembered value has to give way
  // when the number changes.
  for (const std::uint64_t order : {std::uint64_t{1}, std::uint64_t{1}, std::uint64_t{2}, kMaxWholeNumber, std::uint64_t{1}})
    EXPECT_EQ(shared.sessionSequence(order).asUInt64(), order);
}

}  // namespace
}  // namespace ostrel::support
