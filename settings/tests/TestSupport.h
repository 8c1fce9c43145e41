// Shared fixture: a private HOME (journal folder and preferences), a fresh
// defaults domain, and a file-operation seam for the journal.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/cf/Value.h"
#include "platform/foundation/UserDefaults.h"
#include "settings/VolumeIntentJournal.h"

namespace ostrel::settings::testing {

inline constexpr const char* kDomain = "com.quarrytone.corvale";

// Journal file operations whose single calls a test can replace; the rest reach
// the system.
class ScriptedFileOps : public JournalFileOps {
 public:
  std::function<int(int dirFd, const char* name, int flags, mode_t mode)> onOpenAt;
  std::function<ssize_t(int fd, const void* buffer, size_t size)> onWrite;
  std::function<int(int fd)> onFsync;
  std::function<int(int dirFd, const char* from, const char* to)> onRenameAt;

  int openAt(int dirFd, const char* name, int flags, mode_t mode) override {
    return onOpenAt ? onOpenAt(dirFd, name, flags, mode)
                    : JournalFileOps::openAt(dirFd, name, flags, mode);
  }
  ssize_t write(int fd, const void* buffer, size_t size) override {
    return onWrite ? onWrite(fd, buffer, size) : JournalFileOps::write(fd, buffer, size);
  }
  int fsync(int fd) override { return onFsync ? onFsync(fd) : JournalFileOps::fsync(fd); }
  int renameAt(int dirFd, const char* from, const char* to) override {
    return onRenameAt ? onRenameAt(dirFd, from, to) : JournalFileOps::renameAt(dirFd, from, to);
  }
  void reset() {
    onOpenAt = nullptr;
    onWrite = nullptr;
    onFsync = nullptr;
    onRenameAt = nullptr;
  }
  // The system's call, for hooks that fail only some calls.
  int systemOpenAt(int dirFd, const char* name, int flags, mode_t mode) {
    return JournalFileOps::openAt(dirFd, name, flags, mode);
  }
  ssize_t systemWrite(int fd, const void* buffer, size_t size) {
    return JournalFileOps::write(fd, buffer, size);
  }
};

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  foundation::UserDefaults* defaults() { return defaults_.get(); }
  // A second defaults object on the same file: what reached storage.
  std::unique_ptr<foundation::UserDefaults> reopened() const;
  // Installs the seam for the rest of the test.
  ScriptedFileOps& scriptedFiles();

  std::string journalPath() const;
  // Creates the journal folder (0700) and the journal file (0600) holding contents.
  void putJournal(std::string_view contents) const;
  std::optional<std::string> journalContents() const;

  std::string home_;
  std::string preferences_;

 private:
  std::unique_ptr<foundation::UserDefaults> defaults_;
  std::unique_ptr<ScriptedFileOps> files_;
  std::optional<std::string> savedHome_;
};

// Whole-file helpers.
void writeFile(const std::string& path, std::string_view contents, mode_t mode = 0600);
std::optional<std::string> readFile(const std::string& path);
mode_t modeOf(const std::string& path);  // permission bits, not following links

}  // namespace ostrel::settings::testing
