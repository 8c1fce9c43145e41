// The volume intent journal: a private file that records whether volume control
// may start on. Used by the store under gSettingsTransactionLock (and by its tests);
// other code goes through load and saveVolumeEnabled.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <string>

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
// to 0700 when writing); -1 with errno set on failure.
int openJournalDirectory(bool forWriting);

// The file operations the journal makes. Each default calls the system; a test
// overrides single ones to make them fail.
class JournalFileOps {
 public:
  virtual ~JournalFileOps() = default;
  virtual bool makeFolders(const std::string& path);
  virtual int open(const char* path, int flags);
  virtual int openAt(int dirFd, const char* name, int flags, mode_t mode);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fstat(int fd, struct stat* st);
  virtual ssize_t read(int fd, void* buffer, size_t size);
  virtual ssize_t write(int fd, const void* buffer, size_t size);
  virtual int ftruncate(int fd, off_t length);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int renameAt(int dirFd, const char* from, const char* to);
  virtual int unlinkAt(int dirFd, const char* name);
};

// Replaces the journal's file operations; null restores the system's. Set it while
// no other thread uses the store.
void setJournalFileOps(JournalFileOps* ops);

}  // namespace ostrel::settings
