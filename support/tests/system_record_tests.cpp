/*
 * Checks which system records canonicalSystemRecord accepts and what it turns an accepted one
 * into. The rule test starts from one valid record, changes or removes a single key per table row
 * and looks only at whether a result comes back, so a failure points to one rule. The second test
 * feeds in a record with optional and unknown keys and inspects the result itself. The cases share
 * no changing state, so they can be reordered or extended freely.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/SystemRecord.h"
#include "support/tests/RecordFixtures.h"

namespace ostrel::support {
namespace {

using namespace ostrel::supporttest;

// One edit to the valid record: key is replaced by value, or removed when value is nullopt. The
// name serves only as the label of a failure.
struct SystemCase {
  const char* name;
  const char* key;
  std::optional<cf::Value> value;
  bool valid;
};

cf::Value top(cf::Array entries) {
  return A(std::move(entries));
}
// Both parts are strings, the share as decimal text; the table has a case showing that a numeric
// share is refused.
cf::Value entry(std::string_view name, std::string_view share) {
  return A({S(name), S(share)});
}

TEST(SupportSystemRecord, Rules) {
  const cf::Value w = validSystemWords();
  const cf::Value p = validPoint();
  // Many rows come in pairs around a limit: 64 points pass and 65 fail, and a share may run from 1
  // to 100000000. Numbers in words must be spelled without leading zeros, so 04 fails where 0
  // passes. Name length counts bytes, not characters: 16 two-byte letters make 32 and pass, 17
  // make 34 and fail. The fractional revision is 4.5, above the recordSequence of 4, so only the
  // fraction can be the reason for refusal.
  const SystemCase cases[] = {
      {"word 26 is 2", "words", withWord(w, 26, S("2")), false},
      {"word 26 is 01", "words", withWord(w, 26, S("01")), false},
      {"word 16 is 4096", "words", withWord(w, 16, S("4096")), false},
      {"word 16 is 04", "words", withWord(w, 16, S("04")), false},
      {"word 16 is 0", "words", withWord(w, 16, S("0")), true},
      {"word 13 is 1", "words", withWord(w, 13, S("1")), true},
      {"word 13 is 2", "words", withWord(w, 13, S("2")), false},
      {"word 14 is 2", "words", withWord(w, 14, S("2")), false},
      {"word 12 is 2", "words", withWord(w, 12, S("2")), true},
      {"30 words", "words", A(cf::Array(w.asArray().begin(), w.asArray().end() - 1)), false},
      {"words missing", "words", std::nullopt, false},
      {"no points", "points", A({}), true},
      {"64 points", "points", A(cf::Array(64, p)), true},
      {"65 points", "points", A(cf::Array(65, p)), false},
      {"points missing", "points", std::nullopt, false},
      {"point word 4 is 2", "points", A({withWord(p, 4, S("2"))}), false},
      {"point word 6 is 4096", "points", A({withWord(p, 6, S("4096"))}), false},
      {"point word 6 is 04", "points", A({withWord(p, 6, S("04"))}), false},
      {"point of 7 words", "points", A({words(7)}), false},
      {"revision equals recordSequence", "revision", U(4), true},
      {"revision below recordSequence", "revision", U(3), false},
      {"revision 1.5", "revision", R(4.5), false},
      {"endMs equals startMs", "endMs", U(1000), true},
      {"endMs below startMs", "endMs", U(999), false},
      {"startMs above 2^53 - 1", "startMs", U(9007199254740992ull), false},
      {"open as 0", "open", I(0), false},
      {"open missing", "open", std::nullopt, false},
      {"open false", "open", B(false), true},
      {"startDate missing", "startDate", std::nullopt, false},
      {"recordSequence 0", "recordSequence", U(0), false},
      {"sessionId lower case", "sessionId", S(kSessionLower), true},
      {"controlEvidence", "controlEvidence", validContext(), true},
      {"controlEvidence without state", "controlEvidence",
       with(validContext(), "state", std::nullopt), false},
      {"top of one", "top", top({entry("Corvale", "12000")}), true},
      {"top of three", "top", top({entry("a", "1"), entry("b", "2"), entry("c", "100000000")}),
       true},
      {"top of four", "top",
       top({entry("a", "1"), entry("b", "2"), entry("c", "3"), entry("d", "4")}), false},
      {"empty top", "top", top({}), false},
      {"name of 32 bytes", "top", top({entry(std::string(32, 'n'), "5")}), true},
      {"name of 33 bytes", "top", top({entry(std::string(33, 'n'), "5")}), false},
      {"name of 16 two-byte characters", "top", top({entry(repeat("é", 16), "5")}), true},
      {"name of 17 two-byte characters", "top", top({entry(repeat("é", 17), "5")}), false},
      {"empty name", "top", top({entry("", "5")}), false},
      {"name with a tab", "top", top({entry("a\tb", "5")}), false},
      {"name with DEL", "top", top({entry("a\x7F", "5")}), false},
      {"share 0", "top", top({entry("a", "0")}), false},
      {"share 100000001", "top", top({entry("a", "100000001")}), false},
      {"share as a number", "top", top({A({S("a"), I(5)})}), false},
      {"entry of three", "top", top({A({S("a"), S("5"), S("6")})}), false},
      {"entry not an array", "top", top({S("a")}), false},
  };
  // EXPECT lets the loop run on after a mismatch, so one run lists every rule that broke.
  for (const SystemCase& c : cases) {
    EXPECT_EQ(canonicalSystemRecord(with(validSystemRecord(), c.key, c.value)).has_value(), c.valid)
        << c.name;
  }
}

TEST(SupportSystemRecord, CanonicalForm) {
  // A real number with a whole value is accepted and must come out as an integer, unlike the 4.5
  // in the rule table.
  cf::Value input = with(validSystemRecord(), "recordSequence", R(4.0));
  input = with(input, "top", top({entry("Corvale", "12000"), entry("coreaudiod", "3000")}));
  input = with(input, "controlEvidence", with(validContext(), "extra", I(1)));
  input = with(input, "extra", S("dropped"));
  const auto canonical = canonicalSystemRecord(input);
  ASSERT_TRUE(canonical);
  EXPECT_TRUE(canonical->find("recordSequence")->is(cf::Type::Integer));
  EXPECT_EQ(canonical->find("extra"), nullptr);
  // The nested context is brought into canonical form too, so the extra key inside it is gone as
  // well.
  EXPECT_EQ(*canonical->find("controlEvidence"), validContext());
  EXPECT_EQ(*canonical->find("top"), *input.find("top"));
  EXPECT_EQ(*canonical->find("words"), validSystemWords());
  // The two added keys are top and controlEvidence; the unknown one must not count.
  EXPECT_EQ(canonical->asDictionary().size(), validSystemRecord().asDictionary().size() + 2);
  // Canonical form is stable: a second pass over the result changes nothing.
  EXPECT_EQ(canonicalSystemRecord(*canonical), canonical);
  // Without optional keys nothing is added.
  EXPECT_EQ(canonicalSystemRecord(validSystemRecord()), validSystemRecord());
}

}  // namespace
}  // namespace ostrel::support
