/*
 * Gives each settings test a home folder of its own under /tmp, with HOME pointing there and a
 * defaults object storing in its preferences folder, and removes it afterwards. The scripted file
 * calls are installed only once a test asks for them. The helpers writeFile, readFile and modeOf
 * call the system directly, so a scripted failure does not touch how a test prepares or inspects
 * the journal.
 */
#include "settings/tests/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs/Paths.h"

namespace ostrel::settings::testing {

void SettingsFixture::SetUp() {
  char pattern[] = "/tmp/corvale-settings-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  home_ = pattern;
  if (const char* home = std::getenv("HOME")) savedHome_ = home;
  setenv("HOME", home_.c_str(), 1);
  preferences_ = home_ + "/Library/Preferences";
  ASSERT_TRUE(fs::makeFolders(preferences_, 0700));
  defaults_ = std::make_unique<foundation::UserDefaults>(kDomain, preferences_);
}

void SettingsFixture::TearDown() {
  // setFiles was given a bare pointer to what files_ owns, so it is detached before that object is
  // freed.
  fs::setFiles(nullptr);
  files_.reset();
  defaults_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(home_, ignored);
  if (savedHome_)
    setenv("HOME", savedHome_->c_str(), 1);
  else
    unsetenv("HOME");
}

std::unique_ptr<foundation::UserDefaults> SettingsFixture::reopened() const {
  return std::make_unique<foundation::UserDefaults>(kDomain, preferences_);
}

ScriptedFileOps& SettingsFixture::scriptedFiles() {
  if (!files_) {
    files_ = std::make_unique<ScriptedFileOps>();
    fs::setFiles(files_.get());
  }
  return *files_;
}

std::string SettingsFixture::journalPath() const {
  return home_ + "/Library/Application Support/Quarrytone/Corvale/volume-intent-v1";
}

void SettingsFixture::putJournal(std::string_view contents) const {
  std::string folder = journalFolder();
  ASSERT_TRUE(fs::makeFolders(folder, 0700));
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  writeFile(journalPath(), contents);
}

std::optional<std::string> SettingsFixture::journalContents() const {
  return readFile(journalPath());
}

void writeFile(const std::string& path, std::string_view contents, mode_t mode) {
  // Unlinking first makes a new file even where the path was a link, whose target keeps its
  // contents.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  // The umask narrows the mode given to open; fchmod sets it exactly.
  ASSERT_EQ(fchmod(fd, mode), 0);
  close(fd);
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

}  // namespace ostrel::settings::testing
