#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs/Files.h"
#include "platform/fs/testing/ScriptedFiles.h"

namespace {

namespace stdfs = std::filesystem;
using namespace ostrel;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvale-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  static std::string contents(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
};

TEST_F(FilesTest, PrivateFolderIsMadeWithItsParentsAndRefusedWhenOthersMayWrite) {
  const std::string folder = path("a/b/private");
  EXPECT_FALSE(fs::openPrivateFolder(folder, fs::FolderUse::Read).valid());
  EXPECT_EQ(errno, ENOENT);

  fs::Descriptor made = fs::openPrivateFolder(folder, fs::FolderUse::Claim);
  ASSERT_TRUE(made.valid());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Reading never repairs the mode: a folder others may write is refused.
  ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
  EXPECT_FALSE(fs::openPrivateFolder(folder, fs::FolderUse::Read).valid());
  EXPECT_EQ(errno, EPERM);
  // Writing sets it back to 0700 first.
  EXPECT_TRUE(fs::openPrivateFolder(folder, fs::FolderUse::Claim).valid());
}

TEST_F(FilesTest, PrivateFolderIsNeverReachedThroughALink) {
  ASSERT_TRUE(fs::openPrivateFolder(path("real"), fs::FolderUse::Claim).valid());
  ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
  EXPECT_FALSE(fs::openPrivateFolder(path("link"), fs::FolderUse::Read).valid());
  EXPECT_FALSE(fs::openPrivateFolder(path("link"), fs::FolderUse::Claim).valid());
}

// A link anywhere on the way fails the open, from a folder or from "/".
TEST_F(FilesTest, OpeningWithoutLinksRefusesALinkInAnyComponent) {
  stdfs::create_directories(path("a/b"));
  std::ofstream(path("a/b/file")) << "x";
  stdfs::create_directory_symlink("a", path("la"));
  stdfs::create_directory_symlink("b", path("a/lb"));
  stdfs::create_symlink("file", path("a/b/lfile"));
  const struct {
    const char* path;
    int error;  // 0: opens the file
  } cases[] = {
      {"a/b/file", 0},      {"a//b/file", 0},     {"la/b/file", ELOOP},
      {"a/lb/file", ELOOP}, {"a/b/lfile", ELOOP}, {"a/b/missing", ENOENT},
  };
  const fs::Descriptor folder(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  for (const auto& c : cases) {
    for (const bool absolute : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + (absolute ? " from /" : " from the folder"));
      errno = 0;
      const fs::Descriptor file = absolute ? fs::openWithoutLinks(-1, path(c.path), O_RDONLY | O_CLOEXEC)
                                           : fs::openWithoutLinks(folder.get(), c.path, O_RDONLY | O_CLOEXEC);
      EXPECT_EQ(file.valid(), c.error == 0);
      if (!file.valid()) {
        // A link met as a folder may also be reported as not a folder.
        EXPECT_TRUE(errno == c.error || (c.error == ELOOP && errno == ENOTDIR)) << std::strerror(errno);
        continue;
      }
      char byte = 0;
      EXPECT_EQ(::read(file.get(), &byte, 1), 1);
      EXPECT_EQ(byte, 'x');
    }
  }
}

TEST_F(FilesTest, ReplaceLeavesTheOldFileAndNoTemporaryWhenAStepFails) {
  fs::Descriptor folder = fs::openPrivateFolder(root_, fs::FolderUse::Claim);
  ASSERT_TRUE(folder.valid());
  ASSERT_TRUE(fs::replaceAt(folder.get(), "file", ".file.tmp", "old"));
  EXPECT_EQ(contents(path("file")), "old");

  struct Case {
    const char* name;
    void (*script)(fs::testing::ScriptedFiles&);
  };
  const Case cases[] = {
      {"write", [](fs::testing::ScriptedFiles& f) { f.onWrite = fs::testing::failingWrites(); }},
      {"empty write",
       [](fs::testing::ScriptedFiles& f) {
         f.onWrite = [](int, const void*, std::size_t) -> ssize_t { return 0; };
       }},
      {"sync",
       [](fs::testing::ScriptedFiles& f) {
         f.onFsync = [](int) {
           errno = EIO;
           return -1;
         };
       }},
      {"rename",
       [](fs::testing::ScriptedFiles& f) {
         f.onRenameAt = [](int, const char*, const char*) {
           errno = EXDEV;
           return -1;
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::testing::ScriptedFiles scripted;
    c.script(scripted);
    {
      fs::testing::InstalledFiles installed(scripted);
      EXPECT_FALSE(fs::replaceAt(folder.get(), "file", ".file.tmp", "new"));
    }
    EXPECT_EQ(contents(path("file")), "old");
    EXPECT_FALSE(stdfs::exists(path(".file.tmp")));
  }
}

TEST_F(FilesTest, ReplaceNeverWritesIntoAnExistingTemporaryName) {
  fs::Descriptor folder = fs::openPrivateFolder(root_, fs::FolderUse::Claim);
  ASSERT_TRUE(folder.valid());
  ASSERT_EQ(::symlink("/etc/passwd", path(".file.tmp").c_str()), 0);
  EXPECT_FALSE(fs::replaceAt(folder.get(), "file", ".file.tmp", "x"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(stdfs::exists(path("file")));
}

TEST_F(FilesTest, ReadIsBoundedAndNeverWaitsOnAFifo) {
  fs::Descriptor folder = fs::openPrivateFolder(root_, fs::FolderUse::Claim);
  ASSERT_TRUE(folder.valid());
  ASSERT_TRUE(fs::replaceAt(folder.get(), "small", ".t", "12345"));
  std::string text;
  struct stat st {};
  ASSERT_TRUE(fs::readAt(folder.get(), "small", text, 5, st));
  EXPECT_EQ(text, "12345");
  EXPECT_EQ(st.st_size, 5);
  EXPECT_FALSE(fs::readAt(folder.get(), "small", text, 4, st));
  EXPECT_EQ(errno, EFBIG);

  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(fs::readAt(folder.get(), "fifo", text, 16, st));  // returns at once, empty
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FilesTest, ListNamesEveryEntryButDots) {
  ASSERT_TRUE(fs::openPrivateFolder(path("d"), fs::FolderUse::Claim).valid());
  std::ofstream(path("d/one")) << "1";
  std::ofstream(path("d/two")) << "2";
  std::vector<std::string> names = fs::list(path("d"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(fs::list(path("missing")).empty());
}

}  // namespace
