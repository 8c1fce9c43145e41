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
#include "platform/fs/testing/ScriptedFiles.h"
#include "settings/VolumeIntentJournal.h"

namespace ostrel::settings::testing {

inline constexpr const char* kDomain = "com.quarrytone.corvale";

// The journal's file calls, single ones replaceable by a test.
using ScriptedFileOps = fs::testing::ScriptedFiles;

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
