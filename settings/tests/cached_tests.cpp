// The cached settings object: one load while nothing stored changes, a new
// load after any change of the user defaults or of the journal.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "settings/Settings.h"
#include "settings/VolumeIntentJournal.h"
#include "settings/tests/TestSupport.h"

namespace ostrel::settings::testing {
namespace {

class CachedSettingsTest : public SettingsFixture {};

TEST_F(CachedSettingsTest, LoadsOnceWhileNothingChanges) {
  ASSERT_TRUE(saveVolumeEnabled(defaults(), true));  // the journal is there
  ASSERT_TRUE(saveTargetUID(defaults(), "uid-1"));
  CachedSettings cached(defaults());
  // The first load may migrate (the onboarding baseline), so the second is the one kept.
  EXPECT_EQ(cached.snapshot().targetDeviceUID, "uid-1");
  EXPECT_EQ(cached.snapshot().targetDeviceUID, "uid-1");
  const std::uint64_t first = cached.loads();
  EXPECT_LE(first, 2u);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(cached.snapshot().targetDeviceUID, "uid-1");
  EXPECT_EQ(cached.loads(), first);
}

TEST_F(CachedSettingsTest, EveryStoredChangeIsSeenAtTheNextRead) {
  ASSERT_TRUE(saveVolumeEnabled(defaults(), true));
  CachedSettings cached(defaults());
  ASSERT_TRUE(cached.snapshot().volumeEnabled);

  // A save through this process's defaults.
  ASSERT_TRUE(saveMonoEnabled(defaults(), true));
  EXPECT_TRUE(cached.snapshot().monoEnabled);
  // A plain set, not yet synchronized.
  defaults()->setString("targetDeviceUID", "set-directly");
  EXPECT_EQ(cached.snapshot().targetDeviceUID, "set-directly");
  // Another process turns volume control off through the journal alone.
  putJournal(kJournalOff);
  EXPECT_FALSE(cached.snapshot().volumeEnabled);
  putJournal(kJournalOn);
  EXPECT_TRUE(cached.snapshot().volumeEnabled);
}

TEST_F(CachedSettingsTest, WithoutAJournalEveryReadLoads) {
  // The journal is written by the load itself; a failed write is retried at the next read.
  ASSERT_TRUE(saveVolumeEnabled(defaults(), true));
  ASSERT_EQ(::unlink(journalPath().c_str()), 0);
  CachedSettings cached(defaults());
  ScriptedFileOps& files = scriptedFiles();
  files.onOpenAt = [](int, const char*, int, mode_t) {
    errno = EACCES;
    return -1;
  };
  EXPECT_FALSE(cached.snapshot().volumeEnabled);
  const std::uint64_t loads = cached.loads();
  EXPECT_FALSE(cached.snapshot().volumeEnabled);
  EXPECT_EQ(cached.loads(), loads + 1);
  files.reset();
  EXPECT_TRUE(cached.snapshot().volumeEnabled);
}

TEST(CachedSettingsWithoutDefaults, GivesTheDefaultSnapshot) {
  CachedSettings cached(nullptr);
  EXPECT_EQ(cached.snapshot().schemaVersion, kSchemaVersion);
  EXPECT_TRUE(cached.snapshot().volumeEnabled);
}

}  // namespace
}  // namespace ostrel::settings::testing
