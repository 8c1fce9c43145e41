/*
 * Checks two operations on compatibility records. canonicalRecord turns a raw dictionary into a
 * fixed form or refuses it, and currentSnapshot reduces a list of records to a sorted, bounded
 * list and reports whether that differs from its input. The record tests start from the valid
 * fixture and change a key or two through with(), so the verdict rests on those keys. The snapshot
 * tests build their input with record(), and several compare the outcome through identities(),
 * which reduces a list to its pairs of session and record sequence.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CompatibilityRecord.h"
#include "support/tests/RecordFixtures.h"

namespace ostrel::support {
namespace {

using namespace ostrel::supporttest;

// These 34 names must match the size that ValidRecordIsCanonicalAndStable expects. A key added to
// the record has to be added here as well, or EveryKeyIsRequired passes without trying the record
// that lacks it.
const char* const kAllKeys[] = {"date",
                                "sessionId",
                                "sessionSequence",
                                "recordSequence",
                                "appExecutableId",
                                "osVersion",
                                "osBuild",
                                "appVersion",
                                "appBuild",
                                "appHashState",
                                "driverExecutableId",
                                "driverVersion",
                                "driverBuild",
                                "driverContract",
                                "driverHashState",
                                "targetState",
                                "targetManufacturer",
                                "targetModel",
                                "targetTransport",
                                "targetInputChannels",
                                "targetOutputChannels",
                                "targetRateMilliHz",
                                "targetBufferFrames",
                                "targetOutputLeft",
                                "targetOutputRight",
                                "audioClients",
                                "clientState",
                                "triggerFaultId",
                                "triggerFaultOutcome",
                                "clientAgeMilliseconds",
                                "clientsTruncated",
                                "halDrivers",
                                "halState",
                                "halTruncated"};

TEST(SupportCompatibility, ValidRecordIsCanonicalAndStable) {
  // An unknown key must be dropped without refusing the record. The valid fixture is already in
  // canonical form, so the outcome has to equal it exactly, with "extra" gone.
  const auto canonical = canonicalRecord(with(validCompatibility(), "extra", S("x")));
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->asDictionary().size(), 34u);
  EXPECT_EQ(*canonical, validCompatibility());
  // Canonical form is a fixed point: passing a result through again may not alter it.
  // currentSnapshot relies on the same property when it reports an already canonical list as
  // unchanged.
  EXPECT_EQ(canonicalRecord(*canonical), canonical);
}

TEST(SupportCompatibility, EveryKeyIsRequired) {
  for (const char* key : kAllKeys) {
    // Passing std::nullopt to with() removes the key. Even the state and truncation keys have no
    // default: leaving out a single one refuses the whole record.
    EXPECT_FALSE(canonicalRecord(with(validCompatibility(), key, std::nullopt))) << key;
  }
}

TEST(SupportCompatibility, NumbersBecomeUnsignedIntegers) {
  // Whole reals are accepted but stored as integers, so 4096.0 and 4096 give the same canonical
  // record. Negative zero is the edge case: it has a sign bit, yet counts as 0 and is not refused
  // as a negative number.
  const auto canonical = canonicalRecord(with(
      with(validCompatibility(), "targetInputChannels", R(4096.0)), "targetOutputLeft", R(-0.0)));
  ASSERT_TRUE(canonical);
  const cf::Value& channels = *canonical->find("targetInputChannels");
  EXPECT_TRUE(channels.is(cf::Type::Integer));
  EXPECT_EQ(channels.asUInt64(), 4096u);
  EXPECT_TRUE(canonical->find("targetOutputLeft")->is(cf::Type::Integer));
  EXPECT_EQ(canonical->find("targetOutputLeft")->asUInt64(), 0u);
}

struct FieldCase {
  const char* key;
  cf::Value value;
  bool valid;
};

TEST(SupportCompatibility, FieldRules) {
  // 24 lowercase hex digits, the accepted length of a fingerprint. substr(1) leaves 23 digits and
  // adding "0" makes 25, so the rows below miss the length by one on either side.
  const std::string hex24 = "0123456789abcdef01234567";
  // Limits are tried at the last accepted value and the first refused one, for example 4096 and
  // 4097 channels. 9007199254740991 is 2^53 - 1, the end of the range in which a double holds each
  // integer exactly. 1e300 * 1e300 overflows to infinity, so that date is not finite. Booleans
  // never pass as numbers, nor 0 as a flag. Texts may hold accented letters, but not be empty or
  // contain a line feed or the invisible soft hyphen.
  const FieldCase cases[] = {
      // Executable fingerprints.
      {"appExecutableId", S("unavailable"), true},
      {"appExecutableId", S("0123456789ABCDEF01234567"), false},
      {"appExecutableId", S(hex24.substr(1)), false},
      {"appExecutableId", S(hex24 + "0"), false},
      {"driverExecutableId", S("0123456789abcdeg01234567"), false},
      {"driverExecutableId", S("Unavailable"), false},
      // Session keys.
      {"sessionId", S(kSessionLower), true},
      {"sessionId", S(std::string(kSession).substr(0, 35)), false},
      {"sessionId", S(std::string(kSession) + "0"), false},
      {"sessionSequence", I(0), false},
      {"sessionSequence", I(9007199254740991), true},
      {"sessionSequence", I(9007199254740992), false},
      {"recordSequence", B(true), false},
      {"date", D(1e300 * 1e300), false},
      {"date", R(kNow), false},
      // Counts.
      {"targetOutputLeft", I(0), true},
      {"targetInputChannels", I(4096), true},
      {"targetInputChannels", I(4097), false},
      {"targetInputChannels", B(true), false},
      {"targetInputChannels", R(1.5), false},
      {"targetInputChannels", I(-1), false},
      {"targetInputChannels", S("8"), false},
      {"targetRateMilliHz", I(1000000000000), true},
      {"targetRateMilliHz", I(1000000000001), false},
      {"targetBufferFrames", I(1048576), true},
      {"targetBufferFrames", I(1048577), false},
      {"clientAgeMilliseconds", I(9007199254740991), true},
      {"clientAgeMilliseconds", B(false), false},
      // Texts.
      {"osVersion", S(std::string(128, 'v')), true},
      {"osVersion", S(std::string(129, 'v')), false},
      {"osBuild", S(std::string(65, 'b')), false},
      {"appHashState", S(std::string(48, 's')), true},
      {"appHashState", S(std::string(49, 's')), false},
      {"targetModel", S(""), false},
      {"targetModel", S("line\nfeed"), false},
      {"targetModel", S("soft\u00ADhyphen"), false},
      {"targetModel", S("Modèle 2"), true},
      {"triggerFaultId", I(1), false},
      // Flags.
      {"clientsTruncated", B(true), true},
      {"clientsTruncated", I(0), false},
      {"halTruncated", S("false"), false},
      // Item arrays.
      {"audioClients", A({}), true},
      {"audioClients", A(cf::Array(12, validClient())), true},
      {"audioClients", A(cf::Array(13, validClient())), false},
      {"audioClients", validClient(), false},
      {"halDrivers", A({}), true},
      {"halDrivers", A(cf::Array(24, validHALDriver())), true},
      {"halDrivers", A(cf::Array(25, validHALDriver())), false},
      {"halDrivers", A({validHALDriver(), S("item")}), false},
  };
  // Only acceptance is compared here. An accepted value may still be rewritten: the lower-case
  // session identifier passes, but the ChangedFlag test shows that it is not the canonical
  // spelling.
  for (const FieldCase& c : cases) {
    EXPECT_EQ(canonicalRecord(with(validCompatibility(), c.key, c.value)).has_value(), c.valid)
        << c.key << " = " << c.value.asString() << c.value.numberText();
  }
}

TEST(SupportCompatibility, ItemRules) {
  // A bundleId needs at least one dot and no empty part between dots. Its limit is 255 characters:
  // "a." plus 253 letters passes, and one letter more fails. A teamId is either the exact word
  // "unknown" or ten characters from A-Z and 0-9. A value of std::nullopt removes the key, which
  // refuses the item.
  const struct {
    bool hal;  // else an audio client
    const char* key;
    std::optional<cf::Value> value;
    bool valid;
  } cases[] = {
      {false, "bundleId", S("a.b"), true},
      {false, "bundleId", S("nodots"), false},
      {false, "bundleId", S("com..example"), false},
      {false, "bundleId", S("a." + std::string(253, 'b')), true},
      {false, "bundleId", S("a." + std::string(254, 'b')), false},
      {false, "version", S(std::string(65, '1')), false},
      {false, "resolution", std::nullopt, false},
      {true, "teamId", S("unknown"), true},
      {true, "teamId", S("ABCDEFGHIJ"), true},
      {true, "teamId", S("0123456789"), true},
      {true, "teamId", S("ABCDEFGHIj"), false},
      {true, "teamId", S("ABCDEFGHI"), false},
      {true, "teamId", S("ABCDEFGHIJK"), false},
      {true, "teamId", S("Unknown"), false},
      {true, "signature", S(""), false},
      {true, "bundleId", I(3), false},
      {true, "version", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const cf::Value item = with(c.hal ? validHALDriver() : validClient(), c.key, c.value);
    // An invalid item refuses the entire record; it is not dropped from its array. For drivers the
    // altered item stands behind a valid one, which shows that checking goes on past the first
    // element.
    const cf::Value record =
        c.hal ? with(validCompatibility(), "halDrivers", A({validHALDriver(), item}))
              : with(validCompatibility(), "audioClients", A({item}));
    EXPECT_EQ(canonicalRecord(record).has_value(), c.valid)
        << (c.hal ? "hal " : "client ") << c.key;
  }
}

TEST(SupportCompatibility, ItemsKeepOrderAndDropExtraKeys) {
  // "pid" is not part of a client item. Unlike an invalid value, an unknown key in an item is
  // removed silently, and the item keeps its place in the array.
  const cf::Value second =
      with(with(validClient(), "bundleId", S("org.example.second")), "pid", I(123));
  const auto canonical =
      canonicalRecord(with(validCompatibility(), "audioClients", A({validClient(), second})));
  ASSERT_TRUE(canonical);
  const cf::Array& clients = canonical->find("audioClients")->asArray();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0], validClient());
  EXPECT_EQ(clients[1].find("bundleId")->asString(), "org.example.second");
  EXPECT_EQ(clients[1].find("pid"), nullptr);
}

// A record of session `sessionSequence`/`session` with the given sequence and age.
cf::Value record(std::uint64_t sessionSequence, std::uint64_t recordSequence, double age = 60,
                 std::string session = kSession) {
  // The age is in seconds before kNow, so 86400 means one day old, and a negative age puts the
  // record in the future.
  return with(with(with(with(validCompatibility(), "sessionSequence", U(sessionSequence)),
                        "recordSequence", U(recordSequence)),
                   "date", D(kNow - age)),
              "sessionId", S(session));
}

// Both sequences are dereferenced unchecked, so the list may hold only records that carry them as
// integers. The session text is left out: two records that differ only in sessionId give equal
// pairs.
std::vector<std::pair<std::uint64_t, std::uint64_t>> identities(const cf::Value& list) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const cf::Value& r : list.asArray()) {
    out.emplace_back(*r.find("sessionSequence")->asUInt64(), *r.find("recordSequence")->asUInt64());
  }
  return out;
}

TEST(SupportCompatibilitySnapshot, OneSessionKeepsTheSixteenNewest) {
  cf::Array records;
  // 32 is the largest input that is still processed. With a single session the sixteen places go
  // to its highest record sequences, 17 to 32.
  for (std::uint64_t i = 1; i <= 32; ++i) records.push_back(record(1, i));
  bool changed = false;
  const cf::Value result = currentSnapshot(A(records), kNow, &changed);
  EXPECT_TRUE(changed);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
  for (std::uint64_t i = 17; i <= 32; ++i) expected.emplace_back(1, i);
  EXPECT_EQ(identities(result), expected);

  // A 33rd record makes the input too long, and the result is then empty instead of cut down to
  // sixteen. The flag is reset first so that the true below must come from this call.
  records.push_back(record(1, 33));
  changed = false;
  EXPECT_TRUE(currentSnapshot(A(records), kNow, &changed).asArray().empty());
  EXPECT_TRUE(changed);
}

TEST(SupportCompatibilitySnapshot, ManySessionsKeepOneEachOfTheLastSixteen) {
  cf::Array records;
  // The records go in by descending session while the result must ascend. Of 20 sessions with one
  // record each, the lowest four lose their place, which leaves 5 to 20.
  for (std::uint64_t s = 20; s >= 1; --s) records.push_back(record(s, 1));
  const cf::Value result = currentSnapshot(A(records), kNow);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
  for (std::uint64_t s = 5; s <= 20; ++s) expected.emplace_back(s, 1);
  EXPECT_EQ(identities(result), expected);
}

TEST(SupportCompatibilitySnapshot, PrefersTheNewestRecordOfEachSession) {
  // Sessions 1..10 have two records each; one per session is taken first,
  // then the remaining six slots go to the last-sorting leftovers.
  cf::Array records;
  for (std::uint64_t s = 1; s <= 10; ++s) {
    records.push_back(record(s, 1));
    records.push_back(record(s, 2));
  }
  const cf::Value result = currentSnapshot(A(records), kNow);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
  // The ten newest records take ten places. The leftovers are (1,1) to (10,1), and the last six in
  // sort order are those of sessions 5 to 10. So sessions 1 to 4 appear once and the others twice:
  // 4 + 12 = 16.
  for (std::uint64_t s = 1; s <= 10; ++s) {
    if (s >= 5) expected.emplace_back(s, 1);
    expected.emplace_back(s, 2);
  }
  EXPECT_EQ(identities(result), expected);
}

TEST(SupportCompatibilitySnapshot, ChangedFlag) {
  // The age limit includes its end: 86400 seconds is kept and 86400.5 is not. Future dates stay as
  // well. A canonical rewrite, a merged duplicate or a new order sets the flag even when the
  // number of records is the same.
  const struct {
    const char* name;
    cf::Array input;
    std::size_t kept;
    bool changed;
  } cases[] = {
      {"canonical, sorted, recent", {record(1, 1), record(1, 2), record(2, 1)}, 3, false},
      {"exactly 24 hours old", {record(1, 1, 86400.0)}, 1, false},
      {"from the future", {record(1, 1, -3600.0)}, 1, false},
      {"empty", {}, 0, false},
      {"older than 24 hours", {record(1, 1, 86400.5), record(1, 2)}, 1, true},
      {"identical twins", {record(1, 1), record(1, 1)}, 1, true},
      {"out of order", {record(1, 2), record(1, 1)}, 2, true},
      {"invalid element", {record(1, 1), S("junk")}, 1, true},
      {"not canonical", {with(record(1, 1), "sessionId", S(kSessionLower))}, 1, true},
      {"extra key", {with(record(1, 1), "extra", I(1))}, 1, true},
  };
  for (const auto& c : cases) {
    // Starting from the opposite value makes the test fail if the call leaves the flag untouched.
    bool changed = !c.changed;
    const cf::Value result = currentSnapshot(A(c.input), kNow, &changed);
    EXPECT_EQ(result.asArray().size(), c.kept) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
    if (!c.changed) {
      EXPECT_EQ(result, A(c.input)) << c.name;
    }
  }
  // An input that is not a list gives an empty snapshot but does not count as changed, in contrast
  // to a list that is too long. The last check covers a null flag pointer, which must not affect
  // the result.
  bool changed = true;
  EXPECT_TRUE(currentSnapshot(validCompatibility(), kNow, &changed).asArray().empty());
  EXPECT_FALSE(changed);
  EXPECT_EQ(currentSnapshot(A({record(1, 1)}), kNow, nullptr).asArray().size(), 1u);
}

TEST(SupportCompatibilitySnapshot, SortsBySessionTextBetweenSequences) {
  const std::string early = "00000000-0000-4000-8000-000000000001";
  // The sort order is session sequence, session text, record sequence. Record 7 of the early
  // session therefore precedes record 1 of kSession, although 7 is greater than 1. The third
  // record has the early text too but sorts last, because its session sequence is 2.
  const cf::Value result =
      currentSnapshot(A({record(1, 1), record(1, 7, 60, early), record(2, 1, 60, early)}), kNow);
  ASSERT_EQ(result.asArray().size(), 3u);
  EXPECT_EQ(result.asArray()[0].find("sessionId")->asString(), early);
  EXPECT_EQ(result.asArray()[1].find("sessionId")->asString(), kSession);
  EXPECT_EQ(*result.asArray()[2].find("sessionSequence")->asUInt64(), 2u);
}

}  // namespace
}  // namespace ostrel::support
