// Saving single settings: refusals, what is stored, the read-back, the getters,
// volume control with its journal, and the installer's one-shot keys.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/Paths.h"
#include "settings/Settings.h"
#include "settings/tests/TestSupport.h"

namespace ostrel::settings::testing {
namespace {

using cf::Value;
using foundation::UserDefaults;

// The tests reach storage in two ways: defaults() is the instance being saved to, reopened() shows
// what has already been written out. Tests that script file calls also see the writes of the
// defaults' own file.
class SettingsSave : public SettingsFixture {};

TEST_F(SettingsSave, RefusedArgumentsWriteNothing) {
  struct Case {
    const char* label;
    std::function<bool(UserDefaults*)> save;
  };
  // An empty Corvale UID is refused, while an empty target UID is a valid way to remove that key.
  // Levels have to be finite and within 0 to 1. A check record needs a finite time above 0 and a
  // failure count from 0 to 1000. The cast makes a BassMode one past night, which is stored as 2.
  const Case cases[] = {
      {"empty Corvale UID", [](UserDefaults* d) { return saveCorvaleTargetUID(d, ""); }},
      {"target UID not UTF-8", [](UserDefaults* d) { return saveTargetUID(d, "\xFF\xFE"); }},
      {"bass mode 3", [](UserDefaults* d) { return saveBassMode(d, static_cast<BassMode>(3)); }},
      {"native level 1.5",
       [](UserDefaults* d) { return saveBuiltInNativeListeningScalar(d, 1.5f); }},
      {"native level NaN",
       [](UserDefaults* d) { return saveBuiltInNativeListeningScalar(d, NAN); }},
      {"muted level -0.25", [](UserDefaults* d) { return saveBuiltInMutedScalar(d, -0.25f); }},
      {"muted level infinity", [](UserDefaults* d) { return saveBuiltInMutedScalar(d, INFINITY); }},
      {"empty bounce builds", [](UserDefaults* d) { return saveUpdateBounceBuilds(d, ""); }},
      {"record at 0",
       [](UserDefaults* d) {
         return saveUpdateCheckRecord(d, {0, 1});
       }},
      {"record at -5",
       [](UserDefaults* d) {
         return saveUpdateCheckRecord(d, {-5, 1});
       }},
      {"record at NaN",
       [](UserDefaults* d) {
         return saveUpdateCheckRecord(d, {NAN, 1});
       }},
      {"record at infinity",
       [](UserDefaults* d) {
         return saveUpdateCheckRecord(d, {INFINITY, 1});
       }},
      {"record 1001 failures",
       [](UserDefaults* d) {
         return saveUpdateCheckRecord(d, {1.7e9, 1001});
       }},
      {"record -1 failures",
       [](UserDefaults* d) {
         return saveUpdateCheckRecord(d, {1.7e9, -1});
       }},
  };
  // Puts values under keys that the refused saves would touch, so that an overwrite or a removal
  // changes the domain.
  defaults()->setString("corvaleTargetDeviceUID", "KEPT");
  defaults()->setString("targetDeviceUID", "KEPT");
  defaults()->setInteger("bassMode", 1);
  // A successful saveBassMode removes this key. It has to survive the refused one, which means the
  // mode is checked before anything is cleaned up.
  defaults()->setBool("bassEnabled", true);
  defaults()->setFloat("builtInMutedListeningScalar", 0.5f);
  defaults()->setInteger("settingsSchemaVersion", 9);
  const cf::Dictionary before = defaults()->persistentDomain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(c.save(defaults()));
    EXPECT_EQ(Value::dictionary(defaults()->persistentDomain()), Value::dictionary(before));
  }
}

TEST_F(SettingsSave, NullDefaultsGiveFalseOrNothing) {
  EXPECT_FALSE(saveTargetUID(nullptr, "A"));
  EXPECT_FALSE(saveVolumeEnabled(nullptr, true));
  EXPECT_FALSE(saveShowTooltips(nullptr, true));
  // Without defaults, the getters and the consume calls give the same answers as with empty
  // defaults, so callers need no separate check for null.
  EXPECT_EQ(consumeInstallerEnableImpulse(nullptr), 0);
  EXPECT_FALSE(consumeInstallerFreshInstall(nullptr));
  EXPECT_FALSE(builtInUnityPinActive(nullptr));
  EXPECT_FALSE(builtInMutedScalar(nullptr));
  EXPECT_EQ(updateBounceBuilds(nullptr), "");
  EXPECT_FALSE(updateCheckRecord(nullptr));
}

TEST_F(SettingsSave, SavesStoreTheirValueStampAndSynchronize) {
  struct Case {
    const char* label;
    std::function<bool(UserDefaults*)> save;
    const char* key;
    Value stored;  // null: the key is removed
  };
  // Some saves store "off" by removing the key: the unity pin set to false and a muted level of
  // nullopt. Others, such as the tooltips, store false, so there a chosen false stays distinct
  // from a missing key. Levels are kept as 32-bit reals, the time of a check record as a 64-bit
  // one.
  const Case cases[] = {
      {"target UID", [](UserDefaults* d) { return saveTargetUID(d, "UID-1"); }, "targetDeviceUID",
       Value::string("UID-1")},
      {"empty target UID removes", [](UserDefaults* d) { return saveTargetUID(d, ""); },
       "targetDeviceUID", Value()},
      {"Corvale UID", [](UserDefaults* d) { return saveCorvaleTargetUID(d, "UID-2"); },
       "corvaleTargetDeviceUID", Value::string("UID-2")},
      {"mono", [](UserDefaults* d) { return saveMonoEnabled(d, true); }, "monoEnabled",
       Value::boolean(true)},
      {"tooltips", [](UserDefaults* d) { return saveShowTooltips(d, false); }, "showTooltips",
       Value::boolean(false)},
      {"update consent", [](UserDefaults* d) { return saveAutomaticUpdateCheck(d, true); },
       "automaticUpdateCheckConsent", Value::boolean(true)},
      {"bass night", [](UserDefaults* d) { return saveBassMode(d, BassMode::night); }, "bassMode",
       Value::integer(2)},
      {"onboarding shown", [](UserDefaults* d) { return saveDeviceOnboardingShown(d); },
       "deviceOnboardingShown", Value::boolean(true)},
      {"pin on", [](UserDefaults* d) { return saveBuiltInUnityPinActive(d, true); },
       "builtInUnityPinActive", Value::boolean(true)},
      {"pin off removes", [](UserDefaults* d) { return saveBuiltInUnityPinActive(d, false); },
       "builtInUnityPinActive", Value()},
      {"native level", [](UserDefaults* d) { return saveBuiltInNativeListeningScalar(d, 0.5f); },
       "builtInNativeListeningScalar", Value::real32(0.5f)},
      {"native level -0",
       [](UserDefaults* d) { return saveBuiltInNativeListeningScalar(d, -0.0f); },
       "builtInNativeListeningScalar", Value::real32(0.0f)},
      {"muted level", [](UserDefaults* d) { return saveBuiltInMutedScalar(d, 0.25f); },
       "builtInMutedListeningScalar", Value::real32(0.25f)},
      {"no muted level removes",
       [](UserDefaults* d) { return saveBuiltInMutedScalar(d, std::nullopt); },
       "builtInMutedListeningScalar", Value()},
      {"bounce builds", [](UserDefaults* d) { return saveUpdateBounceBuilds(d, "101>102"); },
       "updateBounceBuilds", Value::string("101>102")},
      {"check record",
       [](UserDefaults* d) {
         return saveUpdateCheckRecord(d, {1.7e9, 3});
       },
       "updateCheckRecord",
       Value::dictionary({{"at", Value::real(1.7e9)}, {"failures", Value::integer(3)}})},
      {"clear check record", [](UserDefaults* d) { return clearUpdateCheckRecord(d); },
       "updateCheckRecord", Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A leftover string makes the removing cases meaningful, since there is something to remove,
    // and shows that the other saves replace a value of the wrong type.
    defaults()->setString(c.key, "previous");
    defaults()->setBool("bassEnabled", true);
    // Set again for each case because the previous save has already raised it to 10. Saves that
    // only remove a key must raise it too.
    defaults()->setInteger("settingsSchemaVersion", 9);

    EXPECT_TRUE(c.save(defaults()));
    auto stored = reopened();
    EXPECT_EQ(stored->objectFor(c.key), c.stored);
    EXPECT_EQ(stored->objectFor("settingsSchemaVersion"), Value::integer(10));
    // Wrapped in std::string because comparing two const char* would compare addresses. Only the
    // bass case makes a claim about bassEnabled, which must not remain beside the new mode.
    if (std::string(c.key) == "bassMode") {
      EXPECT_TRUE(stored->objectFor("bassEnabled").isNull());
    }
  }
}

TEST_F(SettingsSave, GettersJudgeWhatIsStored) {
  struct Case {
    Value stored;
    std::optional<float> native;
    std::optional<float> muted;
  };
  // The two getters judge the same number differently. The native level is dropped when out of
  // range, while the muted level is clamped: 1.7 gives 1 and -3 gives 0. 1e300 is beyond the
  // largest float, about 3.4e38, and gives 0 like NaN, not 1.
  const Case cases[] = {
      {Value(), std::nullopt, std::nullopt},  {Value::real(0.5), 0.5f, 0.5f},
      {Value::real(1.7), std::nullopt, 1.0f}, {Value::real(-3), std::nullopt, 0.0f},
      {Value::real(NAN), std::nullopt, 0.0f}, {Value::real(1e300), std::nullopt, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.numberText());
    defaults()->setObject("builtInNativeListeningScalar", c.stored);
    defaults()->setObject("builtInMutedListeningScalar", c.stored);
    EXPECT_EQ(builtInNativeListeningScalar(defaults()), c.native);
    EXPECT_EQ(builtInMutedScalar(defaults()), c.muted);
  }

  // Neither key has been stored yet in this test, so these are the answers for missing keys; the
  // same getters are asked again after the saves.
  EXPECT_FALSE(builtInUnityPinActive(defaults()));
  EXPECT_EQ(updateBounceBuilds(defaults()), "");
  ASSERT_TRUE(saveBuiltInUnityPinActive(defaults(), true));
  ASSERT_TRUE(saveUpdateBounceBuilds(defaults(), "7"));
  EXPECT_TRUE(builtInUnityPinActive(defaults()));
  EXPECT_EQ(updateBounceBuilds(defaults()), "7");
}

TEST_F(SettingsSave, UpdateCheckRecordIsReadOnlyWhenValid) {
  // A null argument leaves its field out, which is how the case without failures gets a dictionary
  // that lacks the key.
  auto record = [](Value at, Value failures) {
    cf::Dictionary d;
    if (!at.isNull()) d.emplace("at", at);
    if (!failures.isNull()) d.emplace("failures", failures);
    return Value::dictionary(std::move(d));
  };
  struct Case {
    const char* label;
    Value stored;
    std::optional<CheckRecord> read;
  };
  // Failures must be a whole number from 0 to 1000. A real 7 passes, but 2.5 is refused and not
  // cut to 2, unlike a gain ceiling. A boolean is no count, even though false could pass for 0.
  // One bad field discards the whole record.
  const Case cases[] = {
      {"valid", record(Value::real(1.7e9), Value::integer(3)), CheckRecord{1.7e9, 3}},
      {"1000 failures", record(Value::real(5), Value::integer(1000)), CheckRecord{5, 1000}},
      {"whole real failures", record(Value::integer(5), Value::real(7)), CheckRecord{5, 7}},
      {"2.5 failures", record(Value::real(5), Value::real(2.5)), std::nullopt},
      {"-1 failures", record(Value::real(5), Value::integer(-1)), std::nullopt},
      {"1001 failures", record(Value::real(5), Value::integer(1001)), std::nullopt},
      {"huge failures", record(Value::real(5), Value::unsignedInteger(UINT64_MAX)), std::nullopt},
      {"boolean failures", record(Value::real(5), Value::boolean(false)), std::nullopt},
      {"at 0", record(Value::real(0), Value::integer(1)), std::nullopt},
      {"at -5", record(Value::real(-5), Value::integer(1)), std::nullopt},
      {"at infinity", record(Value::real(INFINITY), Value::integer(1)), std::nullopt},
      {"at as text", record(Value::string("5"), Value::integer(1)), std::nullopt},
      {"no failures", record(Value::real(5), Value()), std::nullopt},
      {"not a dictionary", Value::array({Value::real(5), Value::integer(1)}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    defaults()->setObject("updateCheckRecord", c.stored);
    EXPECT_EQ(updateCheckRecord(defaults()), c.read);
  }
}

// Volume control and its journal.

TEST_F(SettingsSave, VolumeOnWritesOffFirstAndOnOnlyAfterTheKey) {
  defaults()->setBool("volumeEnabled", false);
  putJournal(kJournalOn);  // stale ON: must be taken to OFF before the key turns on
  std::vector<std::string> journalWrites;
  std::vector<Value> keyAtWrite;
  ScriptedFileOps& files = scriptedFiles();
  // Sees all writes made through the file operations and passes them on, so the files really
  // change while the order is being recorded.
  files.onWrite = [&](int fd, const void* buffer, size_t size) {
    // The defaults' own file goes through the same calls, under the defaults' lock.
    const std::string_view text(static_cast<const char*>(buffer), size);
    // Keeps only journal writes. Reading defaults() is left to this branch, because during a write
    // of the defaults' own file their lock is already held.
    if (text.starts_with("CORVALE_INTENT_V1")) {
      journalWrites.emplace_back(text);
      // Notes the key's value at the moment of the write, which ties the order of the journal
      // writes to the change of the key.
      keyAtWrite.push_back(defaults()->objectFor("volumeEnabled"));
    }
    return files.systemWrite(fd, buffer, size);
  };

  EXPECT_TRUE(saveVolumeEnabled(defaults(), true));
  // Stops the test unless there were exactly two writes, since the checks below index both. The
  // steps are: journal OFF, key on, journal ON. An interruption between them can leave the key on
  // with the journal at OFF, but not the stale ON beside a key that has just been turned on.
  ASSERT_EQ(journalWrites, (std::vector<std::string>{kJournalOff, kJournalOn}));
  EXPECT_EQ(keyAtWrite[0], Value::boolean(false));
  EXPECT_EQ(keyAtWrite[1], Value::boolean(true));
  EXPECT_EQ(journalContents(), kJournalOn);
  EXPECT_EQ(reopened()->objectFor("volumeEnabled"), Value::boolean(true));

  // A journal that already reads OFF is not written OFF again.
  ASSERT_TRUE(saveVolumeEnabled(defaults(), false));
  // Drops the writes recorded so far, so that the next save is judged alone: one write, ON.
  journalWrites.clear();
  EXPECT_TRUE(saveVolumeEnabled(defaults(), true));
  EXPECT_EQ(journalWrites, (std::vector<std::string>{kJournalOn}));
}

TEST_F(SettingsSave, VolumeOnFailingAtOnEndsOff) {
  defaults()->setBool("volumeEnabled", false);
  ScriptedFileOps& files = scriptedFiles();
  // The return type is spelled out because -1 is an int and systemWrite gives ssize_t; deduction
  // would fail on the two different types.
  files.onWrite = [&](int fd, const void* buffer, size_t size) -> ssize_t {
    // Fails only the write of the complete ON text. The OFF write and the defaults' own file go
    // through, so the save gets as far as its last step.
    if (std::string_view(static_cast<const char*>(buffer), size) == kJournalOn) {
      errno = ENOSPC;
      return -1;
    }
    return files.systemWrite(fd, buffer, size);
  };

  EXPECT_FALSE(saveVolumeEnabled(defaults(), true));
  // By the time ON fails, the key has already been turned on. The save has to set it back to
  // false, and that has to reach storage, so that key and journal agree on off.
  EXPECT_EQ(journalContents(), kJournalOff);
  EXPECT_EQ(reopened()->objectFor("volumeEnabled"), Value::boolean(false));
}

TEST_F(SettingsSave, VolumeSavesWithoutAJournalFolderStoreOffAndFail) {
  std::string support = fs::applicationSupportFolder();
  ASSERT_TRUE(fs::makeFolders(support, 0700));
  // A plain file now has the name the journal's folder needs, so the folder cannot be created. The
  // parent is made first because the file has to go inside it.
  writeFile(support + "/Quarrytone", "blocks the folder");
  defaults()->setBool("volumeEnabled", true);

  // Turning off stores the key even though the journal cannot follow; the false result reports the
  // journal, not the key.
  EXPECT_FALSE(saveVolumeEnabled(defaults(), false));
  EXPECT_EQ(reopened()->objectFor("volumeEnabled"), Value::boolean(false));

  // Turning on without a journal must leave the key off: on is kept only when both places can
  // record it.
  EXPECT_FALSE(saveVolumeEnabled(defaults(), true));
  EXPECT_EQ(reopened()->objectFor("volumeEnabled"), Value::boolean(false));
}

// The installer's one-shot keys.

TEST_F(SettingsSave, EnableImpulseTurnsVolumeControlOnOnce) {
  // Without the installer's key nothing at all is written, not even the schema stamp.
  EXPECT_EQ(consumeInstallerEnableImpulse(defaults()), 0);
  EXPECT_TRUE(defaults()->persistentDomain().empty());

  // The text "anything" shows that the presence of the key is what counts, not its value.
  defaults()->setString("installerEnableImpulse", "anything");
  // 1 means that volume control was turned on. 0 stands for no impulse, 2 for an impulse whose
  // save failed.
  EXPECT_EQ(consumeInstallerEnableImpulse(defaults()), 1);
  auto stored = reopened();
  EXPECT_EQ(stored->objectFor("deviceOnboardingShown"), Value::boolean(false));
  EXPECT_TRUE(stored->objectFor("installerEnableImpulse").isNull());
  EXPECT_EQ(stored->objectFor("volumeEnabled"), Value::boolean(true));
  EXPECT_EQ(readVolumeIntentJournal(), JournalState::on);
  // The first call removed the key, so a repeat finds nothing to do.
  EXPECT_EQ(consumeInstallerEnableImpulse(defaults()), 0);
}

TEST_F(SettingsSave, EnableImpulseIsConsumedEvenWhenTheSaveFails) {
  // Makes every openat call fail, so the journal cannot be opened. The defaults' own file uses the
  // same file operations, which is why the checks below ask the live defaults() instead of
  // reopened().
  scriptedFiles().onOpenAt = [](int, const char*, int, mode_t) {
    errno = EACCES;
    return -1;
  };
  defaults()->setBool("installerEnableImpulse", true);
  EXPECT_EQ(consumeInstallerEnableImpulse(defaults()), 2);
  // The key is gone although the save failed, so a failing impulse is not tried again on the next
  // call.
  EXPECT_TRUE(defaults()->objectFor("installerEnableImpulse").isNull());
  EXPECT_EQ(defaults()->objectFor("volumeEnabled"), Value::boolean(false));
}

TEST_F(SettingsSave, FreshInstallAlwaysMarksOnboardingAsNotShown) {
  // Without the flag the call returns false and does not create the onboarding key.
  EXPECT_FALSE(consumeInstallerFreshInstall(defaults()));
  EXPECT_TRUE(defaults()->objectFor("deviceOnboardingShown").isNull());

  struct Case {
    const char* label;
    std::function<void(UserDefaults*)> prepare;
  };
  const Case cases[] = {
      {"only the flag", [](UserDefaults*) {}},
      {"earlier settings", [](UserDefaults* d) { d->setBool("monoEnabled", true); }},
      {"already shown", [](UserDefaults* d) { d->setBool("deviceOnboardingShown", true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case left, the schema stamp included, so the 10 checked below comes
    // from this round.
    for (const auto& [key, value] : defaults()->persistentDomain()) defaults()->remove(key);
    c.prepare(defaults());
    defaults()->setInteger("installerFreshInstall", 1);

    EXPECT_TRUE(consumeInstallerFreshInstall(defaults()));
    auto stored = reopened();
    // An explicit false is stored even where true was stored before, so a fresh install shows the
    // onboarding again. Other settings, such as monoEnabled, do not change that.
    EXPECT_EQ(stored->objectFor("deviceOnboardingShown"), Value::boolean(false));
    EXPECT_TRUE(stored->objectFor("installerFreshInstall").isNull());
    EXPECT_EQ(stored->objectFor("settingsSchemaVersion"), Value::integer(10));
    EXPECT_FALSE(load(defaults()).deviceOnboardingShown);
  }
}

}  // namespace
}  // namespace ostrel::settings::testing
