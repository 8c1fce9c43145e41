// Per-device output-pair settings: pair keys, what load accepts, names, the
// lookups, the saves with their IfAbsent forms, and concurrent saves.
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "settings/OutputPairs.h"
#include "settings/tests/TestSupport.h"

namespace ostrel::settings::testing {
namespace {

using cf::Value;

// Outer key of the per-pair dictionaries. storeEntry and storedEntry are tied to it, so tests that
// need a second device write that device's name by hand.
constexpr const char* kUID = "AppleUSBAudioEngine:Vendor:Interface:1";

Value inner(std::initializer_list<std::pair<const std::string, Value>> entries) {
  return Value::dictionary(cf::Dictionary(entries));
}

// Stores {kUID: {key: value}} under a per-pair dictionary key.
void storeEntry(foundation::UserDefaults* d, const char* dictionary, const std::string& key,
                Value value) {
  // Replaces the whole dictionary, so entries of other pairs and devices from an earlier call are
  // gone afterwards. A test that needs two keys side by side has to build the dictionary itself
  // with inner.
  d->setObject(dictionary, Value::dictionary({{kUID, inner({{key, value}})}}));
}

const Value* storedEntry(foundation::UserDefaults* d, const char* dictionary,
                         const std::string& key) {
  // The returned pointer refers into this copy, so it has to outlive the call. The next call
  // overwrites it: use the result before asking for another entry, and call this from one thread
  // only.
  static Value held;
  held = d->objectFor(dictionary);
  const Value* device = held.find(kUID);
  // A missing device and a missing key both come back as nullptr, so a test that cares which one
  // is missing must look at the dictionary directly.
  return device ? device->find(key) : nullptr;
}

// A key is accepted when it is two runs of digits joined by one ASCII hyphen, both numbers are
// non-zero and fit in 32 bits, and they differ. The left number may be the larger one, as in
// "2-1".
TEST(SettingsPairKey, ParsesOnlyTwoDigitRunsNamingAValidPair) {
  struct Case {
    std::string key;
    std::optional<OutputPair> pair;
  };
  // The limit is on the value, not on the number of digits: 22 zeros before "3-4" still give 3,
  // while 4294967296 is one past the 32-bit maximum. The runs of 23 nines exceed even 64 bits, so
  // a sum that wraps round must not slip through as a small number. "03-3" shows that equality is
  // judged on the parsed numbers, not on the text.
  const Case cases[] = {
      {"3-4", OutputPair{3, 4}},
      {"03-4", OutputPair{3, 4}},
      {"3-004", OutputPair{3, 4}},
      {std::string(22, '0') + "3-4", OutputPair{3, 4}},
      {"4294967295-1", OutputPair{4294967295u, 1}},
      {"2-1", OutputPair{2, 1}},
      {"3-4-5", std::nullopt},
      {"-3-4", std::nullopt},
      {"-34", std::nullopt},
      {"34-", std::nullopt},
      {"34", std::nullopt},
      {"", std::nullopt},
      {"3 -4", std::nullopt},
      {" 3-4", std::nullopt},
      {"3-4 ", std::nullopt},
      {"+3-4", std::nullopt},
      {"3-+4", std::nullopt},
      {"0-4", std::nullopt},
      {"4-0", std::nullopt},
      {"4-4", std::nullopt},
      {"03-3", std::nullopt},
      {"3-4294967296", std::nullopt},
      {std::string(23, '9') + "-4", std::nullopt},
      {"3-" + std::string(23, '9'), std::nullopt},
      {"3\xE2\x80\x93"
       "4",
       std::nullopt},  // en dash
      {"a-4", std::nullopt},
      {"0x3-4", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const foundation::Result<OutputPair> pair = parsePairKey(c.key);
    EXPECT_EQ(pair.ok(), c.pair.has_value());
    // The value is compared only where a pair is expected, because a refused key has none to read.
    if (c.pair) {
      EXPECT_EQ(*pair, *c.pair);
    }
    // The error text is part of the contract: it is empty on success and filled on refusal.
    EXPECT_EQ(pair.error().empty(), pair.ok());
  }
  // pairKey writes the canonical form, without leading zeros, and prints the largest channel as an
  // unsigned number. Both results are keys that parsePairKey accepts above.
  EXPECT_EQ(pairKey(3, 4), "3-4");
  EXPECT_EQ(pairKey(4294967295u, 1), "4294967295-1");
}

TEST(SettingsPairName, NormalizationAndLegacyDefaultNames) {
  struct Case {
    const char* label;
    std::string name;
    std::optional<std::string> normalized;
  };
  // One character outside the basic plane: four bytes in UTF-8, but one surrogate pair in UTF-16,
  // the unit in which the length limit counts.
  const std::string emoji = "\xF0\x9F\x8E\xB9";  // two UTF-16 units
  // The limit is 64 UTF-16 units. 32 of the emoji make 64 units and pass although they take 128
  // bytes; 33 make 66 and fail although they are only 33 code points. Trimming covers Unicode
  // spaces such as U+00A0 and U+2028, while a control or format character inside the name refuses
  // it as a whole.
  const Case cases[] = {
      {"trimmed", "  Studio\t\n", "Studio"},
      {"wide whitespace trimmed", "\xC2\xA0Studio\xE2\x80\xA8", "Studio"},
      {"64 units", std::string(64, 'x'), std::string(64, 'x')},
      {"65 units", std::string(65, 'x'), std::nullopt},
      {"32 surrogate pairs",
       [&] {
         // Built in a loop because the repeating constructor of std::string takes a single char,
         // and the emoji is four bytes long.
         std::string s;
         for (int i = 0; i < 32; ++i) s += emoji;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 32; ++i) s += emoji;
         return s;
       }()},
      {"33 surrogate pairs",
       [&] {
         std::string s;
         for (int i = 0; i < 33; ++i) s += emoji;
         return s;
       }(),
       std::nullopt},
      {"tab inside", "Main\tMix", std::nullopt},
      {"zero-width space inside (Cf)", "Main\xE2\x80\x8BMix", std::nullopt},
      {"blank", " \n ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Blank and invalid names both give nullopt here. saveOutputPairName treats them differently,
    // removing on a blank name and refusing a tab, so it cannot decide from this result alone.
    EXPECT_EQ(normalizedOutputPairName(c.name), c.normalized);
  }

  // The literals are split after \x93 because a hex escape takes in the hex digits that follow it;
  // joined, "\x932" would be read as one escape instead of an en dash followed by "2".
  EXPECT_TRUE(
      isLegacyDefaultOutputPairName("Outputs 1\xE2\x80\x93"
                                    "2",
                                    1, 2));
  EXPECT_TRUE(
      isLegacyDefaultOutputPairName("Ausgänge 3\xE2\x80\x93"
                                    "4",
                                    3, 4));
  // The Japanese title has no space before the number. The same text with a space is rejected
  // further down, so the match is exact for each language.
  EXPECT_TRUE(
      isLegacyDefaultOutputPairName("出力3\xE2\x80\x93"
                                    "4",
                                    3, 4));
  EXPECT_TRUE(
      isLegacyDefaultOutputPairName("المخرجان 7\xE2\x80\x93"
                                    "8",
                                    7, 8));
  // A title counts only for the pair it names: "Outputs 1–2" is an ordinary name when the pair is
  // 3-4.
  EXPECT_FALSE(
      isLegacyDefaultOutputPairName("Outputs 1\xE2\x80\x93"
                                    "2",
                                    3, 4));
  // An ASCII hyphen in place of the en dash makes this a name someone could have typed, so it is
  // not taken for a default title.
  EXPECT_FALSE(isLegacyDefaultOutputPairName("Outputs 1-2", 1, 2));
  EXPECT_FALSE(
      isLegacyDefaultOutputPairName("出力 3\xE2\x80\x93"
                                    "4",
                                    3, 4));
  // This text ends in "1–2", so a check of the ending alone would accept it for pair 1-2. The
  // number has to match as a whole.
  EXPECT_FALSE(
      isLegacyDefaultOutputPairName("Outputs 11\xE2\x80\x93"
                                    "2",
                                    1, 2));
}

// Gives these tests their own suite name on top of the shared fixture. Tables run all their cases
// against the same defaults(), so a case must overwrite or remove what the one before it stored.
class SettingsOutputPairs : public SettingsFixture {};

TEST_F(SettingsOutputPairs, SelectedPairsLoadWhenValid) {
  struct Case {
    Value stored;
    std::optional<OutputPair> loaded;
  };
  // A selection is an array of exactly two whole numbers, stored as integers or reals; digits in
  // strings are not converted. The range has to be checked before narrowing to 32 bits: -1 would
  // otherwise turn into 4294967295 and, with 1 beside it, form a valid pair.
  const Case cases[] = {
      {Value::array({Value::integer(3), Value::integer(4)}), OutputPair{3, 4}},
      {Value::array({Value::integer(4294967295), Value::integer(1)}), OutputPair{4294967295u, 1}},
      {Value::array({Value::real(5), Value::real(6)}), OutputPair{5, 6}},
      {Value::array({Value::integer(2), Value::integer(2)}), std::nullopt},
      {Value::array({Value::integer(0), Value::integer(1)}), std::nullopt},
      {Value::array({Value::integer(3)}), std::nullopt},
      {Value::array({Value::integer(1), Value::integer(2), Value::integer(3)}), std::nullopt},
      {Value::array({Value::integer(4294967296), Value::integer(1)}), std::nullopt},
      {Value::array({Value::integer(-1), Value::integer(1)}), std::nullopt},
      {Value::array({Value::string("1"), Value::string("2")}), std::nullopt},
      {Value::string("1-2"), std::nullopt},
  };
  for (const Case& c : cases) {
    // The same value goes under the empty UID too, so with the valid arrays it can only be the UID
    // that keeps that entry out.
    defaults()->setObject("outputPairs", Value::dictionary({{kUID, c.stored}, {"", c.stored}}));
    Snapshot snapshot = load(defaults());
    auto found = snapshot.outputPairs.find(kUID);
    // Absence is folded into nullopt, so accepted and rejected cases go through the same
    // comparison.
    EXPECT_EQ(found != snapshot.outputPairs.end() ? std::optional(found->second) : std::nullopt,
              c.loaded);
    EXPECT_EQ(snapshot.outputPairs.count(""), 0u);  // an empty UID never loads
  }
}

TEST_F(SettingsOutputPairs, PerPairValuesLoadWhenAccepted) {
  // A predicate instead of an expected value lets levels, ceilings and balances, which have
  // different types, share one table.
  struct Case {
    const char* label;
    const char* dictionary;
    Value stored;
    std::function<bool(const Snapshot&)> expect;
  };
  // These read through the public lookups and are fixed to pair 3-4, the key under which the loop
  // stores each case. The table's lambdas hold them by reference.
  auto scalar = [](const Snapshot& s) { return outputPairScalar(s, kUID, 3, 4); };
  auto ceiling = [](const Snapshot& s) { return outputPairGainCeilingPercent(s, kUID, 3, 4); };
  auto balance = [](const Snapshot& s) { return outputPairBalance(s, kUID, 3, 4); };
  // The three kinds treat bad numbers differently. A level outside 0 to 1 is dropped, and
  // 1.0000001 stays above 1 even as a float. A ceiling loses its fraction, 50.7 giving 50, but is
  // dropped above 100 or below 0; 356 is 256 + 100, so it must be judged before it is cut to a
  // byte. A balance is clamped, 3 giving 1, and NaN gives 0. Booleans are dropped in all three.
  const Case cases[] = {
      {"level 1.0", "outputPairVolumeScalars", Value::real(1.0),
       [&](const Snapshot& s) { return scalar(s) == 1.0f; }},
      {"level -0", "outputPairVolumeScalars", Value::real(-0.0),
       [&](const Snapshot& s) { return scalar(s) == 0.0f; }},
      {"level 1.0000001", "outputPairVolumeScalars", Value::real(1.0000001),
       [&](const Snapshot& s) { return !scalar(s); }},
      {"level true", "outputPairVolumeScalars", Value::boolean(true),
       [&](const Snapshot& s) { return !scalar(s); }},
      {"level NaN", "outputPairVolumeScalars", Value::real(NAN),
       [&](const Snapshot& s) { return !scalar(s); }},
      {"level as text", "outputPairVolumeScalars", Value::string("0.5"),
       [&](const Snapshot& s) { return !scalar(s); }},
      {"ceiling 100", "outputPairGainCeilings", Value::integer(100),
       [&](const Snapshot& s) { return ceiling(s) == 100; }},
      {"ceiling 50.7", "outputPairGainCeilings", Value::real(50.7),
       [&](const Snapshot& s) { return ceiling(s) == 50; }},
      {"ceiling 101", "outputPairGainCeilings", Value::integer(101),
       [&](const Snapshot& s) { return !ceiling(s); }},
      {"ceiling -5", "outputPairGainCeilings", Value::integer(-5),
       [&](const Snapshot& s) { return !ceiling(s); }},
      {"ceiling 356", "outputPairGainCeilings", Value::integer(356),
       [&](const Snapshot& s) { return !ceiling(s); }},
      {"ceiling true", "outputPairGainCeilings", Value::boolean(true),
       [&](const Snapshot& s) { return !ceiling(s); }},
      {"balance 3", "outputPairBalances", Value::integer(3),
       [&](const Snapshot& s) { return balance(s) == 1.0f; }},
      {"balance NaN", "outputPairBalances", Value::real(NAN),
       [&](const Snapshot& s) { return balance(s) == 0.0f; }},
      {"balance -0.5", "outputPairBalances", Value::real(-0.5),
       [&](const Snapshot& s) { return balance(s) == -0.5f; }},
      {"balance false", "outputPairBalances", Value::boolean(false),
       [&](const Snapshot& s) { return !balance(s) && s.outputPairBalances.empty(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // All three are cleared because the "balance false" case expects no balances at all in the
    // snapshot, not merely none for this pair.
    for (const char* key :
         {"outputPairVolumeScalars", "outputPairGainCeilings", "outputPairBalances"})
      defaults()->remove(key);
    storeEntry(defaults(), c.dictionary, "3-4", c.stored);
    // Taken before load runs, so the comparison at the end shows whether loading rewrote or
    // removed the entry.
    const cf::Dictionary before = defaults()->persistentDomain().at(c.dictionary).asDictionary();

    EXPECT_TRUE(c.expect(load(defaults())));
    // Skipped entries stay in storage as they are.
    EXPECT_EQ(defaults()->objectFor(c.dictionary), Value::dictionary(before));
  }
}

TEST_F(SettingsOutputPairs, NamesLoadTrimmedUnlessInvalidOrTheirPairsDefaultTitle) {
  struct Case {
    const char* label;
    std::string key;
    Value stored;
    std::optional<std::string> loaded;
  };
  // A default title is dropped only under its own pair. "Outputs 1–2" stored for 3-4 cannot be
  // that pair's default, so it loads as a chosen name.
  const Case cases[] = {
      {"spaces around", "3-4", Value::string("  Monitors  "), "Monitors"},
      {"65 units", "3-4", Value::string(std::string(65, 'm')), std::nullopt},
      {"tab in the middle", "3-4", Value::string("Main\tMix"), std::nullopt},
      {"English default of 1-2", "1-2",
       Value::string("Outputs 1\xE2\x80\x93"
                     "2"),
       std::nullopt},
      {"German default of 3-4", "3-4",
       Value::string("Ausgänge 3\xE2\x80\x93"
                     "4"),
       std::nullopt},
      {"English default of 1-2 on 3-4", "3-4",
       Value::string("Outputs 1\xE2\x80\x93"
                     "2"),
       "Outputs 1\xE2\x80\x93"
       "2"},
      {"not a string", "3-4", Value::integer(5), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    storeEntry(defaults(), "outputPairNames", c.key, c.stored);
    // The numbers for the lookup are derived from the stored key, so a case needs to state its
    // pair only once.
    const foundation::Result<OutputPair> parsed = parsePairKey(c.key);
    // Stops the test here because the next step reads the parsed value.
    ASSERT_TRUE(parsed) << parsed.error();
    const OutputPair pair = *parsed;
    Snapshot snapshot = load(defaults());
    EXPECT_EQ(outputPairName(snapshot, kUID, pair.left, pair.right), c.loaded);
    // When its only name is skipped, the device gets no entry in the snapshot, not even an empty
    // one.
    EXPECT_EQ(snapshot.outputPairNames.count(kUID), c.loaded ? 1u : 0u);
  }
}

TEST_F(SettingsOutputPairs, CanonicalKeyWinsOverItsTwins) {
  // All three keys parse to pair 3-4, and the snapshot has room for one value per pair. The key
  // that pairKey would write has to win regardless of the order in which the entries are visited.
  defaults()->setObject("outputPairVolumeScalars",
                        Value::dictionary({{kUID, inner({{"03-4", Value::real(0.2)},
                                                         {"3-4", Value::real(0.8)},
                                                         {"003-4", Value::real(0.3)}})}}));
  EXPECT_EQ(outputPairScalar(load(defaults()), kUID, 3, 4), 0.8f);

  // Only twins: one of them loads.
  storeEntry(defaults(), "outputPairVolumeScalars", "03-4", Value::real(0.2));
  EXPECT_EQ(outputPairScalar(load(defaults()), kUID, 3, 4), 0.2f);

  // A save replaces the twin, so the old value cannot come back.
  ASSERT_TRUE(saveOutputPairScalar(defaults(), kUID, 3, 4, 0.6f));
  // Comparing the whole dictionary is what proves the twin is gone. Reading back through load
  // would give 0.6 even with "03-4" still there, because the canonical key wins.
  EXPECT_EQ(defaults()->objectFor("outputPairVolumeScalars"),
            Value::dictionary({{kUID, inner({{"3-4", Value::real32(0.6f)}})}}));
  EXPECT_EQ(outputPairScalar(load(defaults()), kUID, 3, 4), 0.6f);
}

TEST_F(SettingsOutputPairs, TwinCountsAsPresentForIfAbsent) {
  storeEntry(defaults(), "outputPairGainCeilings", "03-4", Value::integer(40));
  // The last argument asks for the IfAbsent behaviour. Presence is judged by the parsed pair, so
  // "03-4" blocks a save to "3-4".
  EXPECT_FALSE(saveOutputPairGainCeilingImpl(defaults(), kUID, 3, 4, 90, true));
  // A refused save also leaves the old spelling of the key alone: it neither renames the entry nor
  // adds a canonical copy.
  EXPECT_EQ(*storedEntry(defaults(), "outputPairGainCeilings", "03-4"), Value::integer(40));
  EXPECT_EQ(storedEntry(defaults(), "outputPairGainCeilings", "3-4"), nullptr);
}

TEST(SettingsLookups, BalanceFallsBackToTheGlobalBalance) {
  // Filled by hand, because load would not let values such as 1.5 or 200 through. This shows that
  // the lookups check values themselves and give nothing for a bad level, ceiling or empty name.
  Snapshot snapshot;
  snapshot.outputPairBalances[kUID][OutputPair{1, 2}] = 0.25f;
  snapshot.outputPairVolumeScalars[kUID][OutputPair{1, 2}] = 1.5f;  // not from load
  snapshot.outputPairGainCeilings[kUID][OutputPair{1, 2}] = 200;
  snapshot.outputPairNames[kUID][OutputPair{1, 2}] = "";

  EXPECT_EQ(resolvedOutputPairBalance(snapshot, kUID, 1, 2), 0.25f);
  // A pair without its own balance takes the global one, which is 0 in a fresh Snapshot.
  EXPECT_EQ(resolvedOutputPairBalance(snapshot, kUID, 3, 4), 0.0f);
  // Finite values are clamped to -1 and 1, but infinity gives 0 like NaN, not the nearest end. The
  // first element spells out std::pair because the type of the list is deduced from it, and bare
  // braces cannot supply one.
  for (auto [global, resolved] :
       {std::pair{0.5f, 0.5f}, {7.0f, 1.0f}, {-2.0f, -1.0f}, {NAN, 0.0f}, {INFINITY, 0.0f}}) {
    snapshot.balance = global;
    EXPECT_EQ(resolvedOutputPairBalance(snapshot, kUID, 3, 4), resolved) << global;
    // An unknown device takes the same path, even for pair 1-2, which has its own balance under
    // kUID.
    EXPECT_EQ(resolvedOutputPairBalance(snapshot, "other", 1, 2), resolved) << global;
  }
  EXPECT_FALSE(outputPairScalar(snapshot, kUID, 1, 2));
  EXPECT_FALSE(outputPairGainCeilingPercent(snapshot, kUID, 1, 2));
  EXPECT_FALSE(outputPairName(snapshot, kUID, 1, 2));
}

TEST_F(SettingsOutputPairs, GlobalBalanceIsUsedWhenAPairHasNone) {
  // 3.0 is out of range and must come out as 1.0. The test checks only the end of the chain, so it
  // does not say whether load or the lookup does the clamping.
  defaults()->setDouble("balance", 3.0);
  EXPECT_EQ(resolvedOutputPairBalance(load(defaults()), kUID, 1, 2), 1.0f);
  defaults()->remove("balance");
  EXPECT_EQ(resolvedOutputPairBalance(load(defaults()), kUID, 1, 2), 0.0f);
}

TEST_F(SettingsOutputPairs, RefusedSavesWriteNothing) {
  struct Case {
    const char* label;
    std::function<bool(foundation::UserDefaults*)> save;
  };
  // A blank name and a default title are refused only in the IfAbsent form; the plain save treats
  // them as a request to remove. Those two cases use pair 5-6, which has no stored name, so the
  // refusal cannot come from an existing entry.
  const Case cases[] = {
      {"null defaults", [](auto*) { return saveOutputPair(nullptr, kUID, 1, 2); }},
      {"empty UID", [](auto* d) { return saveOutputPair(d, "", 1, 2); }},
      {"UID not UTF-8", [](auto* d) { return saveOutputPairScalar(d, "\xC3", 1, 2, 0.5f); }},
      {"left 0", [](auto* d) { return saveOutputPairBalance(d, kUID, 0, 2, 0.5f); }},
      {"right 0", [](auto* d) { return saveOutputPairName(d, kUID, 2, 0, "Main"); }},
      {"equal channels", [](auto* d) { return saveOutputPairGainCeiling(d, kUID, 2, 2, 50); }},
      {"level NaN", [](auto* d) { return saveOutputPairScalar(d, kUID, 1, 2, NAN); }},
      {"level -0.1", [](auto* d) { return saveOutputPairScalar(d, kUID, 1, 2, -0.1f); }},
      {"level 1.1", [](auto* d) { return saveOutputPairScalarIfAbsent(d, kUID, 1, 2, 1.1f); }},
      {"ceiling 101", [](auto* d) { return saveOutputPairGainCeiling(d, kUID, 1, 2, 101); }},
      {"name of 65",
       [](auto* d) { return saveOutputPairName(d, kUID, 1, 2, std::string(65, 'n')); }},
      {"name with a tab", [](auto* d) { return saveOutputPairName(d, kUID, 1, 2, "A\tB"); }},
      {"name not UTF-8", [](auto* d) { return saveOutputPairName(d, kUID, 1, 2, "Mix\xFF"); }},
      {"blank name, IfAbsent",
       [](auto* d) { return saveOutputPairNameIfAbsent(d, kUID, 5, 6, "   "); }},
      {"default title, IfAbsent",
       [](auto* d) {
         return saveOutputPairNameIfAbsent(d, kUID, 5, 6,
                                           "Outputs 5\xE2\x80\x93"
                                           "6");
       }},
  };
  // Gives the refused names for 1-2 something to lose: a refusal that ended in a removal or an
  // overwrite would show.
  defaults()->setObject("outputPairNames",
                        Value::dictionary({{kUID, inner({{"1-2", Value::string("Old")}})}}));
  // A successful save raises this stamp to 10. Starting at 9 exposes a refused save that leaves
  // the values alone but still writes the stamp.
  defaults()->setInteger("settingsSchemaVersion", 9);
  const cf::Dictionary before = defaults()->persistentDomain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(c.save(defaults()));
    EXPECT_EQ(Value::dictionary(defaults()->persistentDomain()), Value::dictionary(before));
  }
}

TEST_F(SettingsOutputPairs, SavesStoreTheirValuesUnderThePairKey) {
  ASSERT_TRUE(saveOutputPair(defaults(), kUID, 3, 4));
  ASSERT_TRUE(saveOutputPairScalar(defaults(), kUID, 3, 4, 0.5f));
  ASSERT_TRUE(saveOutputPairGainCeiling(defaults(), kUID, 3, 4, 80));
  ASSERT_TRUE(saveOutputPairBalance(defaults(), kUID, 3, 4, 1.7f));  // clamped, not refused
  // For a balance NaN is accepted and stored as 0, whereas a level of NaN is refused.
  ASSERT_TRUE(saveOutputPairBalance(defaults(), kUID, 5, 6, NAN));
  ASSERT_TRUE(saveOutputPairName(defaults(), kUID, 3, 4, "  Monitors "));

  // The selection is one array for each device, not a dictionary keyed by pair, so a device holds
  // a single selection.
  EXPECT_EQ(defaults()->objectFor("outputPairs"),
            Value::dictionary({{kUID, Value::array({Value::integer(3), Value::integer(4)})}}));
  // The clamp happens before storing: 1.7 is in storage as 1.0, so whoever reads the key directly
  // sees a valid value.
  EXPECT_EQ(*storedEntry(defaults(), "outputPairBalances", "3-4"), Value::real32(1.0f));
  EXPECT_EQ(*storedEntry(defaults(), "outputPairBalances", "5-6"), Value::real32(0.0f));
  EXPECT_EQ(*storedEntry(defaults(), "outputPairNames", "3-4"), Value::string("Monitors"));
  EXPECT_EQ(defaults()->integerFor("settingsSchemaVersion"), 10);

  Snapshot snapshot = load(defaults());
  EXPECT_EQ(snapshot.outputPairs.at(kUID), (OutputPair{3, 4}));
  EXPECT_EQ(outputPairScalar(snapshot, kUID, 3, 4), 0.5f);
  EXPECT_EQ(outputPairGainCeilingPercent(snapshot, kUID, 3, 4), 80);
  EXPECT_EQ(outputPairBalance(snapshot, kUID, 3, 4), 1.0f);
  EXPECT_EQ(outputPairName(snapshot, kUID, 3, 4), "Monitors");

  // The selection and the name reach storage at once.
  auto stored = reopened();
  EXPECT_FALSE(stored->objectFor("outputPairs").isNull());
  EXPECT_FALSE(stored->objectFor("outputPairNames").isNull());
}

TEST_F(SettingsOutputPairs, ValuesThatAreNotDictionariesAreReplaced) {
  // The wrong type sits at a different depth in each key: here the whole value is a string, in the
  // next one only the device's entry is a number. A save has to replace either with a dictionary.
  defaults()->setString("outputPairVolumeScalars", "garbage");
  defaults()->setObject("outputPairBalances", Value::dictionary({{kUID, Value::integer(3)}}));
  ASSERT_TRUE(saveOutputPairScalar(defaults(), kUID, 1, 2, 0.25f));
  ASSERT_TRUE(saveOutputPairBalance(defaults(), kUID, 1, 2, -0.5f));
  Snapshot snapshot = load(defaults());
  EXPECT_EQ(outputPairScalar(snapshot, kUID, 1, 2), 0.25f);
  EXPECT_EQ(outputPairBalance(snapshot, kUID, 1, 2), -0.5f);
}

TEST_F(SettingsOutputPairs, IfAbsentNeverOverwritesAnEntryOfAnyType) {
  struct Case {
    const char* label;
    const char* dictionary;
    std::function<bool(foundation::UserDefaults*)> save;
  };
  const Case cases[] = {
      {"level", "outputPairVolumeScalars",
       [](auto* d) { return saveOutputPairScalarIfAbsent(d, kUID, 3, 4, 0.5f); }},
      {"balance", "outputPairBalances",
       [](auto* d) { return saveOutputPairBalanceIfAbsent(d, kUID, 3, 4, 0.5f); }},
      {"name", "outputPairNames",
       [](auto* d) { return saveOutputPairNameIfAbsent(d, kUID, 3, 4, "New"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A string is no valid level or balance and load would skip it, yet it still counts as
    // present. IfAbsent asks whether the key exists, not whether its value is usable.
    storeEntry(defaults(), c.dictionary, "3-4", Value::string("a string"));
    EXPECT_FALSE(c.save(defaults()));
    EXPECT_EQ(*storedEntry(defaults(), c.dictionary, "3-4"), Value::string("a string"));

    // With the dictionary gone the same call succeeds once; the repeat is then refused because of
    // the entry the first call made.
    defaults()->remove(c.dictionary);
    EXPECT_TRUE(c.save(defaults()));
    EXPECT_FALSE(c.save(defaults()));
  }

  // Selections have no pair key, so here the device's entry alone decides. The junk blocks kUID
  // but not "Another", and it survives the save made beside it.
  defaults()->setObject("outputPairs", Value::dictionary({{kUID, Value::string("junk")}}));
  EXPECT_FALSE(saveOutputPairIfAbsent(defaults(), kUID, 1, 2));
  EXPECT_TRUE(saveOutputPairIfAbsent(defaults(), "Another", 1, 2));
  EXPECT_EQ(defaults()->objectFor("outputPairs").find(kUID)->asString(), "junk");
}

TEST_F(SettingsOutputPairs, BlankNameOrDefaultTitleRemovesTheStoredName) {
  for (std::string name : {"   ",
                           "Outputs 5\xE2\x80\x93"
                           "6"}) {
    SCOPED_TRACE(name);
    // The twin "05-6" has to go together with "5-6", or the next load would bring the removed name
    // back under that spelling.
    defaults()->setObject(
        "outputPairNames",
        Value::dictionary(
            {{kUID, inner({{"5-6", Value::string("Old")}, {"05-6", Value::string("Twin")}})},
             {"Other", inner({{"1-2", Value::string("Keep")}})}}));
    // Gives the device one more name, so its entry outlives the removal of 5-6: three keys before,
    // one after.
    ASSERT_TRUE(saveOutputPairName(defaults(), kUID, 1, 2, "First"));
    EXPECT_TRUE(saveOutputPairName(defaults(), kUID, 5, 6, name));
    EXPECT_EQ(defaults()->objectFor("outputPairNames").find(kUID)->asDictionary().size(), 1u);

    // Removing the device's last name removes the device's entry.
    EXPECT_TRUE(saveOutputPairName(defaults(), kUID, 1, 2,
                                   name == "   " ? ""
                                                 : "Outputs 1\xE2\x80\x93"
                                                   "2"));
    EXPECT_EQ(defaults()->objectFor("outputPairNames").find(kUID), nullptr);
    EXPECT_NE(defaults()->objectFor("outputPairNames").find("Other"), nullptr);
  }
}

TEST_F(SettingsOutputPairs, ConcurrentSavesIntoOneDictionaryKeepEveryEntry) {
  constexpr std::uint32_t kThreads = 8;
  constexpr std::uint32_t kPairsEach = 100;
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads are already running. The rest may be
    // captured by reference since the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kPairsEach; ++i) {
        // Gives every thread its own range: 1 to 100 for the first, 701 to 800 for the last.
        // Adding 1 avoids channel 0, and the right channel, 1000 higher, never equals the left.
        // The factor 100 has to stay at least kPairsEach, or ranges would overlap and the final
        // count would fall short.
        std::uint32_t left = t * 100 + i + 1;
        // All threads add to the same device's dictionary. If reading it, adding an entry and
        // writing it back were not one step, two saves could start from the same copy and one
        // entry would be lost.
        EXPECT_TRUE(saveOutputPairScalar(defaults(), kUID, left, left + 1000, 0.5f));
        // Loads at i = 0, 25, 50 and 75 mix readers in with the writers; the result itself does
        // not matter.
        if (i % 25 == 0) load(defaults());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Snapshot snapshot = load(defaults());
  // 8 threads with 100 pairs each must leave 800 entries, so a single lost update is enough to
  // fail.
  EXPECT_EQ(snapshot.outputPairVolumeScalars.at(kUID).size(), kThreads * kPairsEach);
}

}  // namespace
}  // namespace ostrel::settings::testing
