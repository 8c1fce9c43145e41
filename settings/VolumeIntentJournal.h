// The volume intent journal: a private file that records whether volume control
// may start on. Used by the store under gSettingsTransactionLock (and by its tests);
// other code goes through load and saveVolumeEnabled.
#pragma once

#include <string>

#include "platform/fs/Descriptor.h"

namespace ostrel::settings {

inline constexpr const char* kJournalFilename = "volume-intent-v1";
inline constexpr const char* kJournalOn = "CORVALE_INTENT_V1 ON\n";
inline constexpr const char* kJournalOff = "CORVALE_INTENT_V1 OFF\n";

enum class JournalState { missing = 0, on = 1, off = 2, invalid = 3 };

// "<Application Support>/Quarrytone/Corvale"; empty when there is no home folder.
std::string journalFolder();

JournalState readVolumeIntentJournal();
// True when the journal now holds the text durably. OFF falls back to rewriting
// the file in place when the atomic replacement fails.
bool writeVolumeIntentJournal(bool on);
// The journal folder, opened without following a link and verified (created and set
// to 0700 when writing); invalid with errno set on failure. Its file calls go
// through fs::files(), where a test installs a failing double.
fs::Descriptor openJournalDirectory(bool forWriting);

}  // namespace ostrel::settings
