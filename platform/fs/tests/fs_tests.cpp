#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// Special files never block a reader and never pass for a regular file.
TEST_F(TempHome, ReadFileRefusesSpecialFilesAtOnce) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string regular = dir_ + "/regular";
  ASSERT_TRUE(ostrel::fs::replaceFileAtomically(regular, "text"));
  const std::string link = dir_ + "/link";
  stdfs::create_symlink(regular, link);
  const std::string unreadable = dir_ + "/unreadable";
  ASSERT_TRUE(ostrel::fs::replaceFileAtomically(unreadable, "secret", 0000));
  const std::string dangling = dir_ + "/dangling";
  stdfs::create_symlink(dir_ + "/nowhere", dangling);

  const struct {
    const char* what;
    std::string path;
    bool readable;
    const char* error;
  } cases[] = {
      {"a FIFO", fifo, false, "not a regular file"},
      {"a folder", dir_, false, "not a regular file"},
      {"a character device", "/dev/null", false, "not a regular file"},
      {"a link to a regular file", link, true, ""},
      {"a dangling link", dangling, false, "cannot open"},
      {"a missing file", dir_ + "/absent", false, "cannot open"},
  };
  for (const auto& c : cases) {
    std::string contents = "untouched", error;
    EXPECT_EQ(ostrel::fs::readFile(c.path, contents, 1024, &error), c.readable) << c.what;
    if (c.readable) {
      EXPECT_EQ(contents, "text") << c.what;
    } else {
      EXPECT_EQ(contents, "untouched") << c.what;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
      EXPECT_NE(error.find(c.path), std::string::npos) << c.what << ": " << error;
    }
  }
  // Root reads a file of mode 0000; everyone else is refused with the reason.
  std::string contents, error;
  if (::geteuid() != 0) {
    EXPECT_FALSE(ostrel::fs::readFile(unreadable, contents, 1024, &error));
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
  }
}

namespace {
int zeroWrites = 0;
ssize_t writeNothing(int, const void*, std::size_t) {
  // Gives up after many calls so that a writer that spins still ends.
  if (++zeroWrites > 100) {
    errno = EIO;
    return -1;
  }
  return 0;
}
}  // namespace

// A write that takes nothing is a failure at once, and the temporary file goes.
TEST_F(TempHome, AtomicReplacementStopsWhenWriteTakesNothing) {
  const std::string path = dir_ + "/target";
  ASSERT_TRUE(ostrel::fs::replaceFileAtomically(path, "kept"));
  zeroWrites = 0;
  const auto previous = ostrel::fs::testing::setWriteFunction(&writeNothing);
  std::string error;
  const bool written = ostrel::fs::replaceFileAtomically(path, "new contents", 0600, &error);
  ostrel::fs::testing::setWriteFunction(previous);
  EXPECT_FALSE(written);
  EXPECT_EQ(zeroWrites, 1);
  EXPECT_FALSE(error.empty());
  std::string contents;
  ASSERT_TRUE(ostrel::fs::readFile(path, contents));
  EXPECT_EQ(contents, "kept");
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir_)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"target"});
}

}  // namespace
