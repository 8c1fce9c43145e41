#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/fs/AtomicFile.h"
#include "platform/fs/Paths.h"

namespace {

namespace stdfs = std::filesystem;

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvale-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("HOME");
    oldHome_ = old ? old : "";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    oldRuntime_ = runtime ? runtime : "";
    hadRuntime_ = runtime != nullptr;
    setenv("HOME", dir_.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    setenv("HOME", oldHome_.c_str(), 1);
    if (hadRuntime_) setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
    ostrel::fs::setSystemRoot("/");
    stdfs::remove_all(dir_);
  }
  std::string dir_, oldHome_, oldRuntime_;
  bool hadRuntime_ = false;
};

TEST_F(TempHome, SystemPathsResolveThroughTheRoot) {
  using ostrel::fs::systemPath;
  EXPECT_EQ(systemPath("/Applications/Corvale.app"), "/Applications/Corvale.app");
  ostrel::fs::setSystemRoot(dir_ + "/root/");
  EXPECT_EQ(ostrel::fs::systemRoot(), dir_ + "/root");
  EXPECT_EQ(systemPath("/private/var/run/x"), dir_ + "/root/private/var/run/x");
  EXPECT_EQ(systemPath("relative/path"), "");
}

TEST_F(TempHome, UserFoldersFollowTheMacLayout) {
  EXPECT_EQ(ostrel::fs::homeFolder(), dir_);
  EXPECT_EQ(ostrel::fs::applicationSupportFolder(), dir_ + "/Library/Application Support");
  EXPECT_EQ(ostrel::fs::cachesFolder(), dir_ + "/Library/Caches");
  EXPECT_EQ(ostrel::fs::diagnosticReportsFolder(), dir_ + "/Library/Logs/DiagnosticReports");
  EXPECT_EQ(ostrel::fs::preferencesFolder(), dir_ + "/Library/Preferences");
  EXPECT_EQ(ostrel::fs::downloadsFolder(), dir_ + "/Downloads");
}

TEST_F(TempHome, UserTemporaryFolderIsPrivate) {
  std::string tmp = ostrel::fs::userTemporaryFolder();
  ASSERT_FALSE(tmp.empty());
  EXPECT_EQ(tmp.rfind(dir_, 0), 0u) << tmp;
  struct stat st {};
  ASSERT_EQ(lstat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ostrel::fs::userTemporaryFolder(), tmp);
}

TEST_F(TempHome, UserTemporaryFolderPreparedByOthersIsRefused) {
  std::string runtime = dir_ + "/run";
  ASSERT_TRUE(ostrel::fs::makeFolders(runtime + "/corvale", 0777));
  chmod((runtime + "/corvale").c_str(), 0777);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(ostrel::fs::userTemporaryFolder(), "");
  // A link planted in its place is refused too.
  stdfs::remove(runtime + "/corvale");
  stdfs::create_directory_symlink(dir_, runtime + "/corvale");
  EXPECT_EQ(ostrel::fs::userTemporaryFolder(), "");
}

TEST_F(TempHome, AtomicReplacementWritesContentsAndMode) {
  std::string path = dir_ + "/file";
  std::string error;
  ASSERT_TRUE(ostrel::fs::replaceFileAtomically(path, "first", 0600, &error)) << error;
  ASSERT_TRUE(ostrel::fs::replaceFileAtomically(path, "second", 0640, &error)) << error;
  std::string contents;
  ASSERT_TRUE(ostrel::fs::readFile(path, contents));
  EXPECT_EQ(contents, "second");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No temporary file is left beside the target.
  int entries = 0;
  for (auto& e : stdfs::directory_iterator(dir_)) entries += e.path().filename() == "file" ? 0 : 1;
  EXPECT_EQ(entries, 0);
}

TEST_F(TempHome, AtomicReplacementFailureKeepsTheOldFile) {
  std::string path = dir_ + "/target";
  ASSERT_TRUE(ostrel::fs::replaceFileAtomically(path, "kept"));
  // A folder where the target is cannot be renamed over: the write fails cleanly.
  std::string folderTarget = dir_ + "/folder";
  stdfs::create_directory(folderTarget);
  stdfs::create_directory(folderTarget + "/inside");
  std::string error;
  EXPECT_FALSE(ostrel::fs::replaceFileAtomically(folderTarget, "x", 0600, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(ostrel::fs::replaceFileAtomically(dir_ + "/missing/target", "x"));
  std::string contents;
  ASSERT_TRUE(ostrel::fs::readFile(path, contents));
  EXPECT_EQ(contents, "kept");
}

TEST_F(TempHome, ReadFileRespectsItsLimitAndKind) {
  std::string path = dir_ + "/big";
  ASSERT_TRUE(ostrel::fs::replaceFileAtomically(path, std::string(100, 'x')));
  std::string contents = "untouched";
  EXPECT_FALSE(ostrel::fs::readFile(path, contents, 99));
  EXPECT_EQ(contents, "untouched");
  EXPECT_TRUE(ostrel::fs::readFile(path, contents, 100));
  EXPECT_EQ(contents.size(), 100u);
  EXPECT_FALSE(ostrel::fs::readFile(dir_, contents));
  EXPECT_FALSE(ostrel::fs::readFile(dir_ + "/absent", contents));
}

}  // namespace
