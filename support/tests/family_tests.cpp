/*
 * Checks the table of record families and the canonical function, which applies the rules of the
 * family it is given. Fixture records are enlarged through nested calls of with, passed through
 * canonical, written as a binary property list and measured against the payload cap from
 * familyInfo. One test does this with ordinary records and also reads the bytes back; another does
 * it with records filled to their limits. Crash records stand apart, because canonical refuses
 * them.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/cf/PropertyList.h"
#include "platform/cf/Text.h"
#include "support/AudioEpisode.h"
#include "support/CompatibilityRecord.h"
#include "support/CrashRecord.h"
#include "support/EventRecord.h"
#include "support/Family.h"
#include "support/RecordValues.h"
#include "support/SystemRecord.h"
#include "support/tests/RecordFixtures.h"

namespace ostrel::support {
namespace {

using namespace ostrel::supporttest;

// The expected values are literals, so a change to what familyInfo returns fails here until this
// table is changed as well.
TEST(SupportFamily, Constants) {
  const struct {
    Family family;
    std::string_view sequenceKey;
    std::size_t cap;
    FamilyKind kind;
    std::string_view column;
  } expected[] = {
      {Family::events, "eventSequence", 1280, FamilyKind::writeOnce, "last_route"},
      {Family::compatibility, "recordSequence", 24576, FamilyKind::writeOnce, "last_compatibility"},
      {Family::audio, "sequence", 32768, FamilyKind::revisable, "last_audio"},
      {Family::system, "recordSequence", 32768, FamilyKind::revisable, "last_system"},
      {Family::crashes, "recordSequence", 131072, FamilyKind::writeOnce, "last_crash"},
  };
  for (const auto& e : expected) {
    const FamilyInfo* info = familyInfo(e.family);
    // Asserted rather than expected, because the lines below read through the pointer.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->family, e.family);
    EXPECT_EQ(info->sequenceKey, e.sequenceKey);
    EXPECT_EQ(info->payloadCap, e.cap);
    EXPECT_EQ(info->kind, e.kind);
    EXPECT_EQ(info->metadataColumn, e.column);
  }
  // A number that names no family gives a null pointer and no record. The event is the same
  // fixture for each number, so it is the number that decides.
  for (std::uint32_t unknown : {0u, 6u, 0xFFFFFFFFu}) {
    EXPECT_EQ(familyInfo(static_cast<Family>(unknown)), nullptr) << unknown;
    EXPECT_FALSE(canonical(static_cast<Family>(unknown), validEvent())) << unknown;
  }
}

cf::Value richEpisode() {
  // The half in 24000000.5 is exact in a double, so the comparison after the round trip needs no
  // tolerance.
  cf::Value context = with(validContext(), "hostTicksPerSecond", R(24000000.5));
  for (const char* key : {"latest", "slowest", "firstInterrupted"}) {
    context = with(context, key, words(41, "1"));
  }
  context = with(context, "formats", A(cf::Array(3, words(15, "44100"))));
  context = with(context, "apiAction", S("start"));
  cf::Value episode = with(validEpisode(), "firstEvidence", context);
  episode = with(episode, "sequence", R(3.0));  // kept as the input's own number
  // Only firstEvidence gets the enlarged context; lastEvidence keeps the plain fixture, so one
  // episode carries both shapes.
  episode = with(episode, "lastEvidence", validContext());
  return with(episode, "missingRevisions", words(4, "1"));
}

cf::Value richSystemRecord() {
  cf::Value record = with(validSystemRecord(), "controlEvidence", validContext());
  // Each row pairs a name with a number written as text, the larger number first: 1500 before 900.
  return with(record, "top", A({A({S("Corvale"), S("1500")}), A({S("kernel_task"), S("900")})}));
}

// One valid record per family (crash records are checked separately).
const struct {
  Family family;
  // A function instead of a stored value: each call builds a fresh record while the test runs. A
  // lambda without captures converts to this pointer type.
  cf::Value (*record)();
} kRecords[] = {
    {Family::events, [] { return with(validEvent(), "faultId", S("stall")); }},
    {Family::compatibility, validCompatibility},
    {Family::audio, richEpisode},
    {Family::system, richSystemRecord},
};

// Four records against four families make 16 pairs: the 4 matching ones must be accepted and the
// 12 crossed ones refused. Rules loose enough to take another family's record fail here.
TEST(SupportFamily, DispatcherRoutesEachFamilyToItsOwnRules) {
  for (const auto& own : kRecords) {
    for (const auto& other : kRecords) {
      const bool accepted = canonical(other.family, own.record()).has_value();
      EXPECT_EQ(accepted, own.family == other.family)
          << "record of family " << static_cast<int>(own.family) << " as family "
          << static_cast<int>(other.family);
    }
  }
}

TEST(SupportFamily, CanonicalRecordsSurviveABinaryPropertyList) {
  for (const auto& r : kRecords) {
    const auto first = canonical(r.family, r.record());
    ASSERT_TRUE(first) << static_cast<int>(r.family);
    const auto bytes = cf::plist::writeBinary(*first);
    ASSERT_TRUE(bytes) << static_cast<int>(r.family);
    EXPECT_LE(bytes->size(), familyInfo(r.family)->payloadCap);
    const auto read = cf::plist::readBinary(*bytes);
    ASSERT_TRUE(read) << static_cast<int>(r.family);
    EXPECT_EQ(*read, *first) << static_cast<int>(r.family);
    // Canonicalising what was read back must change nothing, so a stored record can go through the
    // same rules again and stay equal to its first form.
    EXPECT_EQ(canonical(r.family, *read), first) << static_cast<int>(r.family);
  }
}

// Builders of the largest valid records: every text at its bound in two-byte
// UTF-16 characters, every word 20 digits, and no two texts alike, so the
// writer can share nothing.
class LargestRecords {
 public:
  // Starts with the running number and pads to the given count of UTF-16 units: with next_ at 5,
  // text(48) is "5" and 47 accented letters. The number is never cut, so units must be at least
  // its digit count.
  cf::Value text(std::size_t units) {
    std::string s = std::to_string(next_++);
    while (cf::text::utf16Length(s) < units) s += "\u00E9";
    return S(s);
  }
  cf::Value wordList(std::size_t count) {
    cf::Array list;
    for (std::size_t i = 0; i < count; ++i)
      list.push_back(S(std::to_string(10000000000000000000ull + next_++)));
    return A(std::move(list));
  }
  cf::Value context() {
    cf::Value c = with(validContext(), "hostTicksPerSecond", R(123456789.125));
    // Places 15 and 17 take short words in place of 20-digit ones, and so do places 22 to 24 of
    // the three lists below. withWord replaces a word, so the list lengths stay at 25 and 41.
    c = with(c, "state", withWord(withWord(wordList(25), 15, S("1")), 17, S("0")));
    for (const char* key : {"latest", "slowest", "firstInterrupted"}) {
      c = with(c, key,
               withWord(withWord(withWord(wordList(41), 22, S("11")), 23, S("1")), 24, S("0")));
    }
    const std::pair<const char*, std::size_t> lists[] = {
        {"api", 15},          {"clock", 7},      {"configuration", 31},
        {"engine", 26},       {"engineAge", 1},  {"firstRejectedFormat", 15},
        {"formatSummary", 7}, {"tapFormat", 15}, {"transport", 26}};
    for (const auto& [key, size] : lists) c = with(c, key, wordList(size));
    cf::Array formats;
    // 16 lists of 15 words are 240 words, the largest single part of the context.
    for (int i = 0; i < 16; ++i) formats.push_back(wordList(15));
    c = with(c, "formats", A(std::move(formats)));
    return with(c, "apiAction", text(256));
  }
  // Fills up to exactly 255 bytes, the longest identifier reverseDNSBundleID accepts: "a12." is
  // followed by 251 letters. It stays in ASCII, unlike text, because that check refuses accented
  // letters.
  cf::Value bundleId() {
    std::string id = "a" + std::to_string(next_++) + ".";
    return S(id + std::string(255 - id.size(), 'b'));
  }

 private:
  // Shared by text, wordList and bundleId, so one builder must serve a whole record; a second one
  // would start at 1 again and repeat texts.
  std::uint64_t next_ = 1;
};

// Every record must first be accepted by canonical; only then does its encoded size say anything
// about the cap. Raising a length or count limit in the rules means raising it here too, or the
// test no longer measures the largest record.
TEST(SupportFamily, LargestValidRecordsFitTheirPayloadCaps) {
  LargestRecords big;
  cf::Value event = with(validEvent(), "message", big.text(256));
  event = with(with(event, "faultId", big.text(32)), "faultOutcome", big.text(32));
  event =
      with(with(event, "sessionSequence", U(kMaxWholeNumber)), "eventSequence", U(kMaxWholeNumber));

  cf::Value compatibility = validCompatibility();
  const std::pair<const char*, std::size_t> texts[] = {
      {"osVersion", 128},      {"targetManufacturer", 128},
      {"targetModel", 128},    {"osBuild", 64},
      {"appVersion", 64},      {"appBuild", 64},
      {"driverVersion", 64},   {"driverBuild", 64},
      {"driverContract", 64},  {"appHashState", 48},
      {"driverHashState", 48}, {"targetState", 48},
      {"targetTransport", 48}, {"clientState", 48},
      {"triggerFaultId", 48},  {"triggerFaultOutcome", 48},
      {"halState", 48}};
  for (const auto& [key, units] : texts) compatibility = with(compatibility, key, big.text(units));
  cf::Array clients, drivers;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(Dict(
        {{"bundleId", big.bundleId()}, {"version", big.text(64)}, {"resolution", big.text(48)}}));
  }
  for (int i = 0; i < 24; ++i) {
    // The team identifier is the same short text in all 24 drivers, while the other three texts
    // differ from driver to driver.
    drivers.push_back(Dict({{"bundleId", big.bundleId()},
                            {"version", big.text(64)},
                            {"teamId", S("unknown")},
                            {"signature", big.text(48)}}));
  }
  compatibility = with(with(compatibility, "audioClients", A(clients)), "halDrivers", A(drivers));

  cf::Value episode = with(validEpisode(), "counts", big.wordList(11));
  // The two contexts come from separate calls, so their generated words differ. C++ leaves open
  // which call runs first, which is harmless since only distinct numbers matter.
  episode = with(with(episode, "firstEvidence", big.context()), "lastEvidence", big.context());
  episode = with(episode, "missingRevisions", big.wordList(4));

  cf::Value system = validSystemRecord();
  // Four of the 31 words are replaced by short ones, as are places 4 and 6 of each of the 64
  // points below.
  system = with(
      system, "words",
      withWord(withWord(withWord(withWord(big.wordList(31), 26, S("1")), 13, S("1")), 14, S("1")),
               16, S("4095")));
  cf::Array points;
  for (int i = 0; i < 64; ++i) {
    points.push_back(withWord(withWord(big.wordList(8), 4, S("1")), 6, S("4095")));
  }
  system = with(with(system, "points", A(points)), "controlEvidence", big.context());
  // Three rows with names of 32 bytes and numbers that fall from 100000000 by one, so the rows are
  // in descending order without ties.
  system = with(
      system, "top",
      A({A({S(std::string(32, 'x')), S("100000000")}), A({S(std::string(32, 'y')), S("99999999")}),
         A({S(std::string(32, 'z')), S("99999998")})}));

  const std::pair<Family, cf::Value> records[] = {{Family::events, event},
                                                  {Family::compatibility, compatibility},
                                                  {Family::audio, episode},
                                                  {Family::system, system}};
  for (const auto& [family, record] : records) {
    const auto canonicalRecord = canonical(family, record);
    ASSERT_TRUE(canonicalRecord) << static_cast<int>(family);
    const auto bytes = cf::plist::writeBinary(*canonicalRecord);
    ASSERT_TRUE(bytes) << static_cast<int>(family);
    EXPECT_LE(bytes->size(), familyInfo(family)->payloadCap) << static_cast<int>(family);
  }
}

TEST(SupportFamily, CrashRecordsWaitForTheDetailsRules) {
  // familyInfo knows the crash family and gives it a cap, so the refusal below comes from the
  // record rules and not from an unknown family number.
  const cf::Value record = Dict({{"date", D(kNow)},
                                 {"sessionId", S(kSession)},
                                 {"sessionSequence", U(1)},
                                 {"recordSequence", U(1)},
                                 {"details", Dict({{"version", U(1)}, {"format", S("scan")}})}});
  // Until the details validator exists every crash record is refused.
  EXPECT_FALSE(canonicalCrashRecord(record));
  // The dispatcher must refuse just as the direct call does.
  EXPECT_FALSE(canonical(Family::crashes, record));
  EXPECT_FALSE(canonicalCrashRecord(with(record, "recordSequence", U(0))));
  EXPECT_FALSE(canonicalCrashRecord(S("record")));
}

}  // namespace
}  // namespace ostrel::support
