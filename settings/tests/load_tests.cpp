// Loading: the baseline, the migrations, the journal's verdict and the defaults.
#include <sys/stat.h>
#include <cmath>

#include "platform/fs/Paths.h"
#include "settings/Settings.h"
#include "settings/tests/TestSupport.h"

namespace ostrel::settings::testing {
namespace {

using cf::Value;

class SettingsLoad : public SettingsFixture {
 protected:
  // Settings of an earlier version: the baseline has nothing left to decide or stamp.
  void decideBaseline() { defaults()->setBool("deviceOnboardingShown", true); }
};

TEST_F(SettingsLoad, EmptyDefaultsAreAFirstInstallation) {
  Snapshot snapshot = load(defaults());

  EXPECT_FALSE(snapshot.deviceOnboardingShown);
  // Written as a number, so a change of kSchemaVersion shows up here as a failure.
  EXPECT_EQ(snapshot.schemaVersion, 10);
  EXPECT_TRUE(snapshot.volumeEnabled);
  EXPECT_FALSE(snapshot.monoEnabled);
  EXPECT_TRUE(snapshot.showTooltips);
  EXPECT_FALSE(snapshot.automaticUpdateCheckConsent);
  EXPECT_EQ(snapshot.bassMode, BassMode::off);
  EXPECT_EQ(snapshot.balance, 0.0f);
  EXPECT_TRUE(snapshot.targetDeviceUID.empty());
  EXPECT_TRUE(snapshot.outputPairs.empty());
  // With neither a journal nor a stored key, the load takes volume control as on and records that
  // in a new journal.
  EXPECT_EQ(journalContents(), kJournalOn);
  EXPECT_EQ(modeOf(journalPath()), 0600u);

  // The baseline reached storage; "volumeEnabled" itself was not written.
  auto stored = reopened();
  EXPECT_EQ(stored->objectFor("deviceOnboardingShown"), Value::boolean(false));
  EXPECT_EQ(stored->objectFor("settingsSchemaVersion"), Value::integer(10));
  EXPECT_TRUE(stored->objectFor("volumeEnabled").isNull());

  // The next load reads the journal it created and decides nothing again.
  Snapshot again = load(defaults());
  EXPECT_TRUE(again.volumeEnabled);
  EXPECT_FALSE(again.deviceOnboardingShown);
}

TEST_F(SettingsLoad, NullDefaultsGiveTheDefaultSnapshotAndTouchNothing) {
  Snapshot snapshot = load(nullptr);
  EXPECT_EQ(snapshot.schemaVersion, 10);
  EXPECT_TRUE(snapshot.volumeEnabled);
  EXPECT_TRUE(snapshot.showTooltips);
  // The opposite of a first installation, where the baseline stores false: without defaults,
  // onboarding counts as shown.
  EXPECT_TRUE(snapshot.deviceOnboardingShown);
  struct stat st {};
  // SetUp makes only the preferences folder, so the journal folder could exist here only if load
  // had made it.
  EXPECT_NE(stat(journalFolder().c_str(), &st), 0);
}

TEST_F(SettingsLoad, SchemaVersionBelowOneLoadsAsTen) {
  struct Case {
    std::int64_t stored;
    std::int64_t loaded;
  };
  // deviceOnboardingShown is absent at the first load, which therefore also settles the baseline.
  // The 9 comes after that, so no baseline stamp can raise it to 10. A version above the current
  // one, 11, is kept as it is.
  for (Case c : {Case{0, 10}, Case{-4, 10}, Case{9, 9}, Case{11, 11}}) {
    defaults()->setInteger("settingsSchemaVersion", c.stored);
    EXPECT_EQ(load(defaults()).schemaVersion, c.loaded) << c.stored;
  }
}

TEST_F(SettingsLoad, BassModeRepairAndMigration) {
  struct Case {
    const char* label;
    Value bassMode;
    Value bassEnabled;
    BassMode loaded;
    bool written;
  };
  // 258 is 256 + 2, so cutting it to eight bits before the range check would turn it into 2, a
  // valid mode. In the first case the out-of-range mode gives off although bassEnabled is true:
  // the old switch counts only when no mode is stored.
  const Case cases[] = {
      {"7 is repaired", Value::integer(7), Value::boolean(true), BassMode::off, true},
      // Judged as stored: 258 is out of range, not night.
      {"258 is repaired", Value::integer(258), Value(), BassMode::off, true},
      {"-1 is repaired", Value::integer(-1), Value(), BassMode::off, true},
      {"2 kept", Value::integer(2), Value::boolean(true), BassMode::night, false},
      {"1 kept", Value::integer(1), Value(), BassMode::focus, false},
      {"enabled migrates", Value(), Value::boolean(true), BassMode::focus, true},
      {"disabled migrates", Value(), Value::boolean(false), BassMode::off, true},
      {"neither", Value(), Value(), BassMode::off, false},
  };
  // An undecided baseline would stamp version 10 at the first load, and the stamp of a bass
  // migration could not be told from it.
  decideBaseline();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A null Value leaves the key absent, so each case also clears what the one before stored.
    defaults()->setObject("bassMode", c.bassMode);
    defaults()->setObject("bassEnabled", c.bassEnabled);
    defaults()->setInteger("settingsSchemaVersion", 9);

    Snapshot snapshot = load(defaults());
    EXPECT_EQ(snapshot.bassMode, c.loaded);
    // A repair or migration raises the version in the snapshot and in storage together; without
    // one, both stay at 9.
    EXPECT_EQ(snapshot.schemaVersion, c.written ? 10 : 9);
    EXPECT_EQ(defaults()->integerFor("settingsSchemaVersion"), c.written ? 10 : 9);
    if (c.written) {
      EXPECT_EQ(defaults()->objectFor("bassMode"),
                Value::integer(static_cast<std::int64_t>(c.loaded)));
      EXPECT_TRUE(defaults()->objectFor("bassEnabled").isNull());
    } else {
      // A valid mode is left alone together with its leftover switch: in the case that keeps 2,
      // bassEnabled remains stored as true.
      EXPECT_EQ(defaults()->objectFor("bassMode"), c.bassMode);
      EXPECT_EQ(defaults()->objectFor("bassEnabled"), c.bassEnabled);
    }
  }
}

TEST_F(SettingsLoad, BalanceIsClampedAndNonFiniteGivesZero) {
  struct Case {
    Value stored;
    float loaded;
  };
  // 2.5 and -7 are clamped to the nearest end. 1e300 and -1e39 are finite as doubles but beyond
  // the range of float, about 3.4e38, so they narrow to infinity and give 0 like NaN, not 1 or -1.
  // The value -0.25 is exact in binary, so comparing for equality holds.
  const Case cases[] = {
      {Value::real(2.5), 1.0f},
      {Value::integer(-7), -1.0f},
      {Value::real(1e300), 0.0f},
      {Value::real(-1e39), 0.0f},
      {Value::real(NAN), 0.0f},
      {Value::real(-0.25), -0.25f},
      {Value(), 0.0f},
  };
  for (const Case& c : cases) {
    defaults()->setObject("balance", c.stored);
    EXPECT_EQ(load(defaults()).balance, c.loaded) << c.stored.numberText();
  }
}

TEST_F(SettingsLoad, BufferKeysAreRetired) {
  decideBaseline();
  defaults()->setBool("lowLatencyEnabled", true);
  defaults()->setInteger("bufferFramesPreference", 0);
  defaults()->setInteger("settingsSchemaVersion", 9);
  Snapshot snapshot = load(defaults());
  EXPECT_EQ(snapshot.schemaVersion, 9);  // this migration leaves the snapshot's version
  // The preference was 0 before the load too, so the removed lowLatencyEnabled and the stored
  // version 10 are what show that the migration ran.
  EXPECT_EQ(defaults()->objectFor("bufferFramesPreference"), Value::integer(0));
  EXPECT_TRUE(defaults()->objectFor("lowLatencyEnabled").isNull());
  EXPECT_EQ(defaults()->integerFor("settingsSchemaVersion"), 10);

  // The version is now 10 and lowLatencyEnabled is gone, so a preference other than 0 is enough by
  // itself to be set back.
  defaults()->setInteger("bufferFramesPreference", 512);
  load(defaults());
  EXPECT_EQ(defaults()->objectFor("bufferFramesPreference"), Value::integer(0));
}

TEST_F(SettingsLoad, NoBufferKeysWriteNothing) {
  decideBaseline();
  defaults()->setInteger("settingsSchemaVersion", 9);
  load(defaults());
  // Storage that never had a buffer key must not gain one, nor a new version stamp.
  EXPECT_TRUE(defaults()->objectFor("bufferFramesPreference").isNull());
  EXPECT_EQ(defaults()->integerFor("settingsSchemaVersion"), 9);
}

TEST_F(SettingsLoad, JournalDecidesWhetherVolumeControlStartsOn) {
  struct Case {
    const char* label;
    Value key;
    std::optional<std::string> journal;  // none: no journal file
    bool loaded;
    std::optional<std::string> journalAfter;
  };
  // Volume control loads as on only if the key is not false and the journal says ON, or is missing
  // and can be created. An invalid journal counts as off and is left as found, not repaired. A
  // missing one is written from the key, so a false key leaves OFF behind.
  const Case cases[] = {
      {"true key, journal OFF", Value::boolean(true), kJournalOff, false, kJournalOff},
      {"true key, journal ON", Value::boolean(true), kJournalOn, true, kJournalOn},
      {"false key, journal ON", Value::boolean(false), kJournalOn, false, kJournalOn},
      {"absent key, journal ON", Value(), kJournalOn, true, kJournalOn},
      {"true key, invalid journal", Value::boolean(true), "CORVALE_INTENT_V1 on\n", false,
       "CORVALE_INTENT_V1 on\n"},
      {"false key, no journal", Value::boolean(false), std::nullopt, false, kJournalOff},
      {"true key, no journal", Value::boolean(true), std::nullopt, true, kJournalOn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The last two cases need the journal of the case before them gone. In the first round there
    // is nothing to unlink, and the failure does not matter.
    unlink(journalPath().c_str());
    if (c.journal) putJournal(*c.journal);
    defaults()->setObject("volumeEnabled", c.key);

    EXPECT_EQ(load(defaults()).volumeEnabled, c.loaded);
    EXPECT_EQ(journalContents(), c.journalAfter);
    EXPECT_EQ(defaults()->objectFor("volumeEnabled"), c.key);  // never changed by a load
  }
}

TEST_F(SettingsLoad, JournalThatCannotBeCreatedKeepsVolumeControlOffUntilItCan) {
  // A file where the vendor folder should be: the folder cannot be made.
  std::string support = fs::applicationSupportFolder();
  // The support folder has to exist before a file can take the vendor folder's place in it.
  ASSERT_TRUE(fs::makeFolders(support, 0700));
  writeFile(support + "/Quarrytone", "not a folder");
  defaults()->setBool("volumeEnabled", true);

  // The key is true, but that intent cannot be recorded in a journal, so the load answers off.
  EXPECT_FALSE(load(defaults()).volumeEnabled);

  // Nothing else changes between the two loads. The key is still true and the journal still
  // missing, so the second load creates it with ON; the earlier refusal was not stored.
  unlink((support + "/Quarrytone").c_str());
  EXPECT_TRUE(load(defaults()).volumeEnabled);
  EXPECT_EQ(journalContents(), kJournalOn);
}

TEST_F(SettingsLoad, UidsLoadOnlyFromNonEmptyText) {
  struct Case {
    Value stored;
    std::string loaded;
  };
  // An array is not text even when its one element is, so it loads as empty and not as "A".
  const Case cases[] = {
      {Value::array({Value::string("A")}), ""},
      {Value::string(""), ""},
      {Value(), ""},
      {Value::string("AppleUSBAudioEngine:1"), "AppleUSBAudioEngine:1"},
  };
  for (const Case& c : cases) {
    // Both keys receive the same value, as one rule covers the two device UIDs.
    defaults()->setObject("targetDeviceUID", c.stored);
    defaults()->setObject("corvaleTargetDeviceUID", c.stored);
    Snapshot snapshot = load(defaults());
    EXPECT_EQ(snapshot.targetDeviceUID, c.loaded);
    EXPECT_EQ(snapshot.corvaleTargetDeviceUID, c.loaded);
  }
}

TEST_F(SettingsLoad, StoredSwitchesOverrideTheirDefaults) {
  // Each switch is set to the opposite of what empty storage loads: mono and update consent to
  // true, tooltips to false.
  defaults()->setBool("monoEnabled", true);
  defaults()->setBool("showTooltips", false);
  defaults()->setBool("automaticUpdateCheckConsent", true);
  Snapshot snapshot = load(defaults());
  EXPECT_TRUE(snapshot.monoEnabled);
  EXPECT_FALSE(snapshot.showTooltips);
  EXPECT_TRUE(snapshot.automaticUpdateCheckConsent);
}

TEST_F(SettingsLoad, BaselineCountsEarlierSettingsAsOnboarded) {
  struct Case {
    const char* key;
    Value value;
  };
  // Any value counts, even one no reader would accept.
  const Case cases[] = {
      {"forceCorvaleDeviceUIDs", Value::boolean(false)},
      {"forceCorvaleDeviceUIDs", Value::array({})},
      {"outputPairNames", Value::string("garbage")},
      {"bassEnabled", Value::boolean(false)},
      {"balance", Value::real(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The load of the previous case stored its decision, and a stored decision is final, so it is
    // removed to make this load decide again.
    defaults()->remove("deviceOnboardingShown");
    defaults()->remove("settingsSchemaVersion");
    defaults()->setObject(c.key, c.value);

    EXPECT_TRUE(load(defaults()).deviceOnboardingShown);
    // A second defaults object is asked, so the decision is checked in storage and not only in the
    // object that load used.
    EXPECT_EQ(reopened()->objectFor("deviceOnboardingShown"), Value::boolean(true));
    defaults()->remove(c.key);
  }
}

TEST_F(SettingsLoad, BaselineIsDecidedOnce) {
  // The stored false already is the decision. Were it taken again, the other key could count as an
  // earlier setting and turn the answer to true.
  defaults()->setBool("deviceOnboardingShown", false);
  defaults()->setBool("monoEnabled", true);
  EXPECT_FALSE(load(defaults()).deviceOnboardingShown);
}

}  // namespace
}  // namespace ostrel::settings::testing
