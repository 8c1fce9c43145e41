// The volume intent journal: what a read accepts, how a write replaces the file,
// and the in-place fallback for OFF. File-system refusals that root would not
// meet are made through the file-operation seam.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs/Paths.h"
#include "settings/tests/TestSupport.h"

namespace ostrel::settings::testing {
namespace {

class SettingsJournal : public SettingsFixture {
 public:
  // Public, because the case tables call these helpers through a SettingsJournal reference, which
  // protected access would refuse inside the derived test classes.
  std::string folder() const { return journalFolder(); }
  // Moves the support folder aside and leaves a link to it in its place.
  void linkApplicationSupport() {
    const std::string support = home_ + "/Library/Application Support";
    const std::string real = home_ + "/Library/Support-real";
    std::error_code ignored;
    // rename cannot replace a folder that has contents, so whatever an earlier call left at the
    // real path goes first. The support folder may not exist yet either, as SetUp makes only the
    // preferences folder.
    std::filesystem::remove_all(real, ignored);
    std::filesystem::create_directories(support);
    ASSERT_EQ(rename(support.c_str(), real.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), support.c_str()), 0);
  }

  // Lists hidden names too, because the journal's temporary names begin with a dot. A folder that
  // cannot be opened gives an empty list.
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder().c_str())) {
      while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
    }
    return names;
  }

  // Makes new files impossible in the folder while leaving the journal writable.
  void blockNewFiles() {
    ScriptedFileOps& files = scriptedFiles();
    files.onOpenAt = [&files](int dirFd, const char* name, int flags, mode_t mode) {
      // O_EXCL tells the two write paths apart: replaceAtomically passes it for its temporary
      // file, rewriteOffInPlace does not. EACCES, unlike EEXIST, ends the search for a free name
      // at the first attempt.
      if (flags & O_EXCL) {
        errno = EACCES;
        return -1;
      }
      return files.systemOpenAt(dirFd, name, flags, mode);
    };
  }
};

TEST_F(SettingsJournal, ReadAcceptsOnlyAPrivateFileWithExactContents) {
  struct Case {
    const char* label;
    std::function<void(SettingsJournal&)> prepare;
    JournalState read;
  };
  // The text is captured by value, since the returned function runs later, when the argument is
  // gone.
  auto contents = [](std::string text) {
    return [text](SettingsJournal& t) { t.putJournal(text); };
  };
  // The 100-byte text is the 21 bytes of ON and 79 newlines: one read takes 64 bytes, the file
  // size is 100, and that mismatch refuses it. The empty file passes the size check with 0 and 0
  // but matches neither text.
  const Case cases[] = {
      {"no folder", [](SettingsJournal&) {}, JournalState::missing},
      {"folder without file",
       [](SettingsJournal& t) { ASSERT_TRUE(fs::makeFolders(t.folder(), 0700)); },
       JournalState::missing},
      {"ON", contents(kJournalOn), JournalState::on},
      {"OFF", contents(kJournalOff), JournalState::off},
      {"ON without newline", contents("CORVALE_INTENT_V1 ON"), JournalState::invalid},
      {"ON with a second newline", contents("CORVALE_INTENT_V1 ON\n\n"), JournalState::invalid},
      {"lower case", contents("corvale_intent_v1 on\n"), JournalState::invalid},
      {"two spaces", contents("CORVALE_INTENT_V1  ON\n"), JournalState::invalid},
      {"empty", contents(""), JournalState::invalid},
      {"100 bytes", contents(kJournalOn + std::string(100 - 21, '\n')), JournalState::invalid},
      {"group-writable folder",
       [](SettingsJournal& t) {
         t.putJournal(kJournalOn);
         // The file stays private and holds ON, so the folder's group write bit alone makes the
         // read invalid.
         chmod(t.folder().c_str(), 0775);
       },
       JournalState::invalid},
      {"other-writable folder",
       [](SettingsJournal& t) {
         t.putJournal(kJournalOn);
         // 0703 gives the group nothing, so this case depends on the write bit for others.
         chmod(t.folder().c_str(), 0703);
       },
       JournalState::invalid},
      {"group-readable folder",
       [](SettingsJournal& t) {
         t.putJournal(kJournalOn);
         // 0750 lets the group read and search but not write, which a reader tolerates.
         chmod(t.folder().c_str(), 0750);
       },
       JournalState::on},
      {"symbolic link to an ON file",
       [](SettingsJournal& t) {
         t.putJournal(kJournalOn);
         rename(t.journalPath().c_str(), (t.folder() + "/real").c_str());
         // The target is a private ON file that would be accepted under its own name. O_NOFOLLOW
         // makes the open fail with an error other than ENOENT, hence invalid and not missing.
         ASSERT_EQ(symlink("real", t.journalPath().c_str()), 0);
       },
       JournalState::invalid},
      {"second hard link",
       [](SettingsJournal& t) {
         t.putJournal(kJournalOn);
         // Both names share one inode, whose link count is now 2 where isOwnSingleFile wants 1.
         ASSERT_EQ(link(t.journalPath().c_str(), (t.folder() + "/copy").c_str()), 0);
       },
       JournalState::invalid},
      {"folder is a symbolic link",
       [](SettingsJournal& t) {
         t.putJournal(kJournalOn);
         rename(t.folder().c_str(), (t.folder() + "-real").c_str());
         // The folder behind the link still passes every check; being reached through a link as
         // the last path component is what refuses it.
         ASSERT_EQ(symlink((t.folder() + "-real").c_str(), t.folder().c_str()), 0);
       },
       JournalState::invalid},
      {"a folder above it reached through a link (a linked home)",
       [](SettingsJournal& t) {
         t.putJournal(kJournalOn);
         // Here the link lies above the journal folder, which LinksAbove::Followed allows.
         t.linkApplicationSupport();
       },
       JournalState::on},
      {"file is a folder",
       [](SettingsJournal& t) { ASSERT_TRUE(fs::makeFolders(t.journalPath(), 0700)); },
       JournalState::invalid},
      {"file is a FIFO",
       [](SettingsJournal& t) {
         ASSERT_TRUE(fs::makeFolders(t.folder(), 0700));
         // No process opens the writing end, so a blocking open would hang the test here instead
         // of failing it.
         ASSERT_EQ(mkfifo(t.journalPath().c_str(), 0600), 0);
       },
       JournalState::invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ignored;
    // Otherwise a case would inherit the folder mode, links and extra names of the one before.
    std::filesystem::remove_all(home_ + "/Library/Application Support", ignored);
    c.prepare(*this);
    EXPECT_EQ(readVolumeIntentJournal(), c.read);
  }
  // Reading never creates anything.
  std::error_code ignored;
  std::filesystem::remove_all(home_ + "/Library/Application Support", ignored);
  readVolumeIntentJournal();
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(SettingsJournal, ReadRefusesFilesOfAnotherOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  putJournal(kJournalOn);
  // The file is still regular, has one name and holds the exact text, so only its owner can refuse
  // it.
  ASSERT_EQ(chown(journalPath().c_str(), 1, 1), 0);
  EXPECT_EQ(readVolumeIntentJournal(), JournalState::invalid);
  // The file is given back first, so the second refusal can come only from the folder's owner.
  ASSERT_EQ(chown(journalPath().c_str(), 0, 0), 0);
  ASSERT_EQ(chown(folder().c_str(), 1, 1), 0);
  EXPECT_EQ(readVolumeIntentJournal(), JournalState::invalid);
}

TEST_F(SettingsJournal, WriteCreatesAPrivateFolderAndFile) {
  ASSERT_TRUE(writeVolumeIntentJournal(false));
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(journalPath()), 0600u);
  EXPECT_EQ(journalContents(), kJournalOff);
  EXPECT_EQ(readVolumeIntentJournal(), JournalState::off);
  ASSERT_TRUE(writeVolumeIntentJournal(true));
  EXPECT_EQ(readVolumeIntentJournal(), JournalState::on);
  // The rename turns each temporary name into the journal's, so two writes leave one entry.
  EXPECT_EQ(folderEntries(), std::vector<std::string>{kJournalFilename});
}

// Only the journal's own folder must not be a link; a home or support folder
// reached through one is common and keeps the journal working.
TEST_F(SettingsJournal, WriteAndReadThroughALinkedSupportFolder) {
  // The journal folder does not exist yet, so the first write also has to create it beyond the
  // link.
  linkApplicationSupport();
  ASSERT_TRUE(writeVolumeIntentJournal(true));
  EXPECT_EQ(readVolumeIntentJournal(), JournalState::on);
  ASSERT_TRUE(writeVolumeIntentJournal(false));
  EXPECT_EQ(readVolumeIntentJournal(), JournalState::off);
}

TEST_F(SettingsJournal, WriteRepairsAGroupWritableFolder) {
  putJournal(kJournalOff);
  chmod(folder().c_str(), 0775);
  ASSERT_EQ(readVolumeIntentJournal(), JournalState::invalid);
  // Opening for writing claims the folder and sets it back to 0700 where a reader would refuse it.
  ASSERT_TRUE(writeVolumeIntentJournal(true));
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(readVolumeIntentJournal(), JournalState::on);
}

TEST_F(SettingsJournal, WriteReplacesALinkByARegularFile) {
  putJournal(kJournalOn);
  std::string target = folder() + "/elsewhere";
  rename(journalPath().c_str(), target.c_str());
  ASSERT_EQ(symlink(target.c_str(), journalPath().c_str()), 0);

  // The rename replaces the link itself and does not follow it, so the new file takes the
  // journal's name.
  ASSERT_TRUE(writeVolumeIntentJournal(false));
  struct stat st {};
  ASSERT_EQ(lstat(journalPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(target), kJournalOn);  // the link's target is untouched
  EXPECT_EQ(readVolumeIntentJournal(), JournalState::off);
}

TEST_F(SettingsJournal, OffFallsBackToRewritingInPlace) {
  putJournal(kJournalOn);
  blockNewFiles();
  // The temporary name was formed before its open was refused, so the writer also unlinks a name
  // that was never created; that failure is ignored and the in-place rewrite goes on.
  EXPECT_TRUE(writeVolumeIntentJournal(false));
  EXPECT_EQ(journalContents(), kJournalOff);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{kJournalFilename});
}

TEST_F(SettingsJournal, OnDoesNotFallBack) {
  putJournal(kJournalOff);
  blockNewFiles();
  // A failed ON leaves the earlier OFF, which errs towards volume control staying off. A lost OFF
  // would err the other way, so only OFF has the fallback.
  EXPECT_FALSE(writeVolumeIntentJournal(true));
  EXPECT_EQ(journalContents(), kJournalOff);
}

TEST_F(SettingsJournal, FallbackRefusesAJournalWithASecondLink) {
  putJournal(kJournalOn);
  ASSERT_EQ(link(journalPath().c_str(), (folder() + "/copy").c_str()), 0);
  blockNewFiles();
  EXPECT_FALSE(writeVolumeIntentJournal(false));
  // Truncating the journal would empty the copy too, as they are one file. The link count is
  // checked before ftruncate, so the refusal comes while the contents are whole.
  EXPECT_EQ(readFile(folder() + "/copy"), kJournalOn);
}

TEST_F(SettingsJournal, FailedAtomicStepsLeaveNoTemporaryFile) {
  struct Case {
    const char* label;
    std::function<void(ScriptedFileOps&)> fault;
  };
  // The faults follow the steps of replaceAtomically. In each case the temporary file already
  // exists, so the writer has to unlink it.
  const Case cases[] = {
      {"write fails",
       [](ScriptedFileOps& f) {
         f.onWrite = [](int, const void*, size_t) -> ssize_t {
           errno = ENOSPC;
           return -1;
         };
       }},
      {"write makes no progress",
       [](ScriptedFileOps& f) {
         // Zero bytes taken without an error must count as failure, or writeAll would loop
         // forever.
         f.onWrite = [](int, const void*, size_t) -> ssize_t { return 0; };
       }},
      {"file sync fails",
       [](ScriptedFileOps& f) {
         // This fails each sync, but the file's own comes before the rename, so the old journal
         // stays in place.
         f.onFsync = [](int) {
           errno = EIO;
           return -1;
         };
       }},
      {"rename fails",
       [](ScriptedFileOps& f) {
         f.onRenameAt = [](int, const char*, const char*) {
           errno = EXDEV;
           return -1;
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    putJournal(kJournalOff);
    ScriptedFileOps& files = scriptedFiles();
    c.fault(files);
    // ON is used because OFF could still succeed in place when only the rename fails.
    EXPECT_FALSE(writeVolumeIntentJournal(true));
    files.reset();
    EXPECT_EQ(journalContents(), kJournalOff);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{kJournalFilename});
  }
}

TEST_F(SettingsJournal, InterruptedAndShortWritesAreCompleted) {
  ScriptedFileOps& files = scriptedFiles();
  int calls = 0;
  files.onWrite = [&](int fd, const void* buffer, size_t size) -> ssize_t {
    // Even-numbered calls are interrupted and odd ones take at most 3 bytes, so the 21 bytes of ON
    // need seven successful writes, each after a retry.
    if (calls++ % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    return files.systemWrite(fd, buffer, size > 3 ? 3 : size);
  };
  EXPECT_TRUE(writeVolumeIntentJournal(true));
  EXPECT_EQ(journalContents(), kJournalOn);
}

TEST_F(SettingsJournal, TemporaryNamesCarryThePidAndRetryOnLeftovers) {
  std::vector<std::string> names;
  int refusals = 0;
  ScriptedFileOps& files = scriptedFiles();
  files.onOpenAt = [&](int dirFd, const char* name, int flags, mode_t mode) {
    if (flags & O_EXCL) {
      names.push_back(name);
      // EEXIST is the one error after which another name is tried. With refusals at 3, three names
      // fail and the fourth reaches the system.
      if (refusals-- > 0) {
        errno = EEXIST;
        return -1;
      }
    }
    return files.systemOpenAt(dirFd, name, flags, mode);
  };
  const std::string prefix = ".volume-intent-v1." + std::to_string(getpid()) + ".";

  refusals = 3;  // the fourth name succeeds
  EXPECT_TRUE(writeVolumeIntentJournal(true));
  ASSERT_EQ(names.size(), 4u);
  for (const std::string& name : names) EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 4u);

  names.clear();
  refusals = 4;  // four names at most
  EXPECT_FALSE(writeVolumeIntentJournal(true));
  EXPECT_EQ(names.size(), 4u);
  // The ON comes from the first write: with no temporary file opened, nothing was renamed over it.
  EXPECT_EQ(readVolumeIntentJournal(), JournalState::on);
}

}  // namespace
}  // namespace ostrel::settings::testing
