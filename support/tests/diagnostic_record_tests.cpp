/*
 * Pins down which diagnostic values are accepted and what accepted ones are turned into. The
 * checks build on one another: lists of decimal words come first, then contexts holding such
 * lists, then episodes that carry whole contexts as evidence. The table tests change one key of a
 * valid fixture record at a time, so a wrong answer points to that key's rule. A refusal is an
 * empty result, and separate tests check the rewritten form and that a second pass leaves it as it
 * is.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/AudioEpisode.h"
#include "support/DiagnosticRecord.h"
#include "support/tests/RecordFixtures.h"

namespace ostrel::support {
namespace {

using namespace ostrel::supporttest;

// The second argument names the key that holds the record's own counter, and the identity carries
// that counter as eventSequence: recordSequence 9 comes back as eventSequence 9. The session text
// and the real 1.0 are put in canonical form on the way, so records that differ only in spelling
// get one identity.
TEST(SupportDiagnosticIdentity, ChecksTheRecordAsAnEvent) {
  const cf::Value record = Dict({{"date", D(kNow)},
                                 {"sessionId", S(kSessionLower)},
                                 {"sessionSequence", R(1.0)},
                                 {"recordSequence", I(9)}});
  const auto identity = diagnosticIdentity(record, "recordSequence");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->find("sessionId")->asString(), kSession);
  EXPECT_EQ(identity->find("eventSequence")->asUInt64(), 9u);
  EXPECT_TRUE(identity->find("sessionSequence")->is(cf::Type::Integer));

  EXPECT_FALSE(diagnosticIdentity(record, "sequence"));  // no such key
  // From here one part of the identity is spoiled at a time. An empty optional given to with takes
  // the key out, and a value that is no dictionary is refused too.
  EXPECT_FALSE(diagnosticIdentity(with(record, "sessionSequence", I(0)), "recordSequence"));
  EXPECT_FALSE(diagnosticIdentity(with(record, "sessionId", S("x")), "recordSequence"));
  EXPECT_FALSE(diagnosticIdentity(with(record, "date", std::nullopt), "recordSequence"));
  EXPECT_FALSE(diagnosticIdentity(S("record"), "recordSequence"));
}

// A list passes only with exactly the asked number of words, each a decimal string. The text
// 18446744073709551615 is 2^64 - 1, so the full unsigned 64-bit range fits. Leading zeros, signs
// and number objects are refused, which leaves one spelling for each count.
TEST(SupportDiagnosticWords, ExactSizeOfDecimalCounters) {
  EXPECT_EQ(canonicalDiagnosticWords(words(4, "18446744073709551615"), 4),
            words(4, "18446744073709551615"));
  EXPECT_TRUE(canonicalDiagnosticWords(A({}), 0));
  EXPECT_FALSE(canonicalDiagnosticWords(words(3), 4));
  EXPECT_FALSE(canonicalDiagnosticWords(words(5), 4));
  EXPECT_FALSE(canonicalDiagnosticWords(withWord(words(4), 2, S("007")), 4));
  EXPECT_FALSE(canonicalDiagnosticWords(withWord(words(4), 2, S("-1")), 4));
  EXPECT_FALSE(canonicalDiagnosticWords(withWord(words(4), 2, I(1)), 4));
  EXPECT_FALSE(canonicalDiagnosticWords(S("0"), 1));
  EXPECT_TRUE(flagWord(S("1")));
  EXPECT_FALSE(flagWord(S("2")));
  // The last argument is an inclusive maximum: 11 passes and 12 does not.
  EXPECT_TRUE(boundedWord(S("11"), 2, 11));
  EXPECT_FALSE(boundedWord(S("12"), 2, 11));
}

// One change to a valid context: value replaces what is under key, or removes the key when it is
// empty. The valid field tells whether the changed context must still be accepted.
struct ContextCase {
  const char* name;
  const char* key;
  std::optional<cf::Value> value;
  bool valid;
};

TEST(SupportForensicContext, Rules) {
  // The filler 9 is within the limit of 11 for word 22 but is no flag, so this list is refused
  // until words 23 and 24 are both set to 0 or 1. The two cases for latest rest on that.
  const cf::Value moment = words(41, "9");
  // One such character takes two UTF-16 units and four UTF-8 bytes. 128 of them make 256 units but
  // 512 bytes, so the accepted apiAction shows that its limit of 256 is not counted in bytes.
  const std::string emoji = "\U0001F600";
  // Limits are tried on both sides where they matter, for example 1e12 and 1e12 + 1 ticks, or 16
  // and 17 formats. Word positions count from 0. The transport list has two accepted sizes, 24 and
  // 26, with 25 between them refused. Booleans are tried because they must not pass as the numbers
  // 0 and 1.
  const ContextCase cases[] = {
      {"version 1.0", "version", R(1.0), true},
      {"version 2", "version", I(2), false},
      {"version 0", "version", I(0), false},
      {"version true", "version", B(true), false},
      {"no version", "version", std::nullopt, false},
      {"state 24 words", "state", words(24), false},
      {"state word 15 is 2", "state", withWord(words(25), 15, S("2")), false},
      {"state word 17 is 2", "state", withWord(words(25), 17, S("2")), false},
      {"state word 16 is 2", "state", withWord(words(25), 16, S("2")), true},
      {"no state", "state", std::nullopt, false},
      {"ticks fraction", "hostTicksPerSecond", R(24000000.5), true},
      {"ticks zero", "hostTicksPerSecond", I(0), true},
      {"ticks maximum", "hostTicksPerSecond", R(1e12), true},
      {"ticks above maximum", "hostTicksPerSecond", R(1e12 + 1), false},
      {"ticks negative", "hostTicksPerSecond", I(-1), false},
      {"ticks boolean", "hostTicksPerSecond", B(true), false},
      {"ticks infinite", "hostTicksPerSecond", R(std::numeric_limits<double>::infinity()), false},
      {"no ticks", "hostTicksPerSecond", std::nullopt, false},
      {"latest", "latest", withWord(withWord(moment, 23, S("1")), 24, S("0")), true},
      {"latest with flag words of 9", "latest", moment, false},
      {"slowest 40 words", "slowest", words(40), false},
      {"slowest word 22 is 11", "slowest", withWord(words(41), 22, S("11")), true},
      {"slowest word 22 is 12", "slowest", withWord(words(41), 22, S("12")), false},
      {"firstInterrupted word 23 is 2", "firstInterrupted", withWord(words(41), 23, S("2")), false},
      {"firstInterrupted word 24 is 2", "firstInterrupted", withWord(words(41), 24, S("2")), false},
      {"api", "api", words(15), true},
      {"api 16", "api", words(16), false},
      {"clock", "clock", words(7), true},
      {"clock 8", "clock", words(8), false},
      {"configuration", "configuration", words(31), true},
      {"engine", "engine", words(26), true},
      {"engine 24", "engine", words(24), false},
      {"engineAge", "engineAge", words(1), true},
      {"engineAge empty", "engineAge", words(0), false},
      {"firstRejectedFormat", "firstRejectedFormat", words(15), true},
      {"formatSummary", "formatSummary", words(7), true},
      {"tapFormat", "tapFormat", words(14), false},
      {"transport 26", "transport", words(26), true},
      {"transport 24", "transport", words(24), true},
      {"transport 25", "transport", words(25), false},
      {"transport 24 with a bad word", "transport", withWord(words(24), 0, S("01")), false},
      {"formats empty", "formats", A({}), true},
      {"formats 16", "formats", A(cf::Array(16, words(15))), true},
      {"formats 17", "formats", A(cf::Array(17, words(15))), false},
      {"formats with a short list", "formats", A({words(15), words(14)}), false},
      {"apiAction empty", "apiAction", S(""), true},
      {"apiAction 256", "apiAction", S(repeat(emoji, 128)), true},
      {"apiAction 257", "apiAction", S(std::string(257, 'a')), false},
      {"apiAction number", "apiAction", I(1), false},
  };
  for (const ContextCase& c : cases) {
    const auto canonical = canonicalForensicContext(with(validContext(), c.key, c.value));
    // A mismatch ends the whole test here, so the cases after it are not run.
    ASSERT_EQ(canonical.has_value(), c.valid) << c.name;
    if (canonical && c.value) {
      // Equality goes by numeric value: version is given as the real 1.0 and comes back as an
      // integer, yet the two compare equal. The type is therefore checked separately in the next
      // test.
      EXPECT_EQ(*canonical->find(c.key), *c.value) << c.name;
    }
  }
}

TEST(SupportForensicContext, CanonicalFormKeepsKnownKeysOnly) {
  const cf::Value input =
      with(with(with(validContext(), "version", R(1.0)), "bogus", I(1)), "transport", words(24));
  const auto canonical = canonicalForensicContext(input);
  ASSERT_TRUE(canonical);
  // Four keys are left: version, state and hostTicksPerSecond, which a context cannot do without,
  // and the added transport. The key bogus is gone.
  EXPECT_EQ(canonical->asDictionary().size(), 4u);
  EXPECT_TRUE(canonical->find("version")->is(cf::Type::Integer));
  // Canonical input must pass through unchanged, or a record handled twice would differ from one
  // handled once.
  EXPECT_EQ(canonicalForensicContext(*canonical), canonical);
}

// Works like ContextCase, applied to a valid episode: an empty value removes the key.
struct EpisodeCase {
  const char* name;
  const char* key;
  std::optional<cf::Value> value;
  bool valid;
};

TEST(SupportAudioEpisode, Rules) {
  // Some rules tie two fields together: revision may not be below sequence, which is 3 here, and
  // endMs may not be below startMs, which is 1000. The limit for kinds, 8388607, is 2^23 - 1.
  // Evidence is held to the full context rule, so a bad state word inside it refuses the whole
  // episode.
  const EpisodeCase cases[] = {
      {"revision equals sequence", "revision", U(3), true},
      {"revision below sequence", "revision", U(2), false},
      {"endMs equals startMs", "endMs", U(1000), true},
      {"endMs below startMs", "endMs", U(999), false},
      {"sequence 3.0", "sequence", R(3.0), true},
      {"sequence 3.5", "sequence", R(3.5), false},
      {"sequence 0", "sequence", U(0), false},
      {"sequence missing", "sequence", std::nullopt, false},
      {"startMs 0", "startMs", U(0), true},
      {"frames at 2^32 - 1", "frames", U(4294967295ull), true},
      {"frames at 2^32", "frames", U(4294967296ull), false},
      {"rateHz boolean", "rateHz", B(true), false},
      {"site 255", "site", U(255), true},
      {"site 256", "site", U(256), false},
      {"object 256", "object", U(256), false},
      {"kinds 0", "kinds", U(0), false},
      {"kinds at maximum", "kinds", U(8388607), true},
      {"kinds above maximum", "kinds", U(8388608), false},
      {"open false", "open", B(false), true},
      {"open as 1", "open", I(1), false},
      {"open missing", "open", std::nullopt, false},
      {"counts 8", "counts", words(8), false},
      {"counts 9", "counts", words(9), true},
      {"counts 10", "counts", words(10), true},
      {"counts 12", "counts", words(12), false},
      {"counts with 007", "counts", withWord(words(11), 4, S("007")), false},
      {"counts with -1", "counts", withWord(words(11), 4, S("-1")), false},
      {"counts missing", "counts", std::nullopt, false},
      {"missingRevisions", "missingRevisions", words(4, "2"), true},
      {"missingRevisions 3", "missingRevisions", words(3), false},
      {"firstEvidence", "firstEvidence", validContext(), true},
      {"firstEvidence version 2", "firstEvidence", with(validContext(), "version", I(2)), false},
      {"lastEvidence state word 15 is 2", "lastEvidence",
       with(validContext(), "state", withWord(words(25), 15, S("2"))), false},
      {"startDate missing", "startDate", std::nullopt, false},
      {"startDate infinite", "startDate", D(std::numeric_limits<double>::infinity()), false},
      {"startDate not a date", "startDate", R(kNow), false},
      {"sessionSequence 0", "sessionSequence", U(0), false},
      {"sessionId unparsable", "sessionId", S("ZZZZZZZZ-1B3D-4E5F-8A9B-0C1D2E3F4A5B"), false},
      {"date missing", "date", std::nullopt, false},
  };
  for (const EpisodeCase& c : cases) {
    // Only acceptance is checked here, and a failing case does not stop the others. The rewritten
    // form has its own test below.
    EXPECT_EQ(canonicalAudioEpisode(with(validEpisode(), c.key, c.value)).has_value(), c.valid)
        << c.name;
  }
}

TEST(SupportAudioEpisode, CanonicalForm) {
  // Nine counts are the shortest accepted list, so this input needs the most filling up.
  cf::Value input = with(validEpisode(), "counts", words(9, "5"));
  input = with(input, "sequence", R(3.0));
  input = with(input, "sessionId", S(kSessionLower));
  input = with(input, "extra", S("dropped"));
  // The unknown key sits inside the nested context, to show that the dropping of unknown keys
  // reaches that level too.
  input = with(input, "firstEvidence", with(validContext(), "extra", I(1)));
  const auto canonical = canonicalAudioEpisode(input);
  ASSERT_TRUE(canonical);

  // Shorter lists are filled with "0" at the end up to 11 words: nine times 5 becomes nine times 5
  // and two zeros.
  cf::Array counts(9, S("5"));
  counts.push_back(S("0"));
  counts.push_back(S("0"));
  EXPECT_EQ(*canonical->find("counts"), A(counts));
  // The sequence keeps its own number object; the identity is canonical.
  EXPECT_TRUE(canonical->find("sequence")->is(cf::Type::Real));
  EXPECT_EQ(canonical->find("sessionId")->asString(), kSession);
  EXPECT_EQ(canonical->find("extra"), nullptr);
  EXPECT_EQ(*canonical->find("firstEvidence"), validContext());
  // The input added two keys to the fixture, extra and firstEvidence. Only firstEvidence survives,
  // hence one more than the fixture has.
  EXPECT_EQ(canonical->asDictionary().size(), validEpisode().asDictionary().size() + 1);
  EXPECT_EQ(canonicalAudioEpisode(*canonical), canonical);
}

}  // namespace
}  // namespace ostrel::support
