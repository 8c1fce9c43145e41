/*
 * Runs the fs file functions against real files: opening private folders, opening without links,
 * replacing, reading, listing and removing. Each test works in its own fresh folder under /tmp,
 * and expectations compare both the returned result and what is left on disk. Failures that are
 * hard to cause with real files come from a ScriptedFiles double, which InstalledFiles puts in
 * place for one scope. Where errno is part of the answer it is read straight after the call, often
 * after being zeroed so that a stale value cannot pass.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs/Files.h"
#include "platform/fs/testing/ScriptedFiles.h"

namespace {

namespace stdfs = std::filesystem;
using namespace ostrel;

class FilesTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into the array, so the pattern must be writable. When it fails,
  // the fatal assertion keeps the test body from running.
  void SetUp() override {
    char pattern[] = "/tmp/corvale-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  // The error_code overload keeps a failed cleanup from throwing out of the fixture.
  void TearDown() override {
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  // A file that cannot be opened reads as "", the same as an empty one, so callers compare with
  // text that is not empty.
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

  // None of a, a/b and a/b/private exists yet, so Claim has to make all three levels.
  fs::Descriptor made = fs::openPrivateFolder(folder, fs::FolderUse::Claim);
  ASSERT_TRUE(made.valid());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Reading never repairs the mode: a folder others may write is refused.
  ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
  EXPECT_FALSE(fs::openPrivateFolder(folder, fs::FolderUse::Read).valid());
  EXPECT_EQ(errno, EPERM);
  // Writing sets it back to 0700 first.
  EXPECT_TRUE(fs::openPrivateFolder(folder, fs::FolderUse::Claim).valid());
}

TEST_F(FilesTest, PrivateFolderIsNeverReachedThroughALink) {
  // The target is a folder that opens by its own name, so the refusals below can only come from
  // the link.
  ASSERT_TRUE(fs::openPrivateFolder(path("real"), fs::FolderUse::Claim).valid());
  ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
  EXPECT_FALSE(fs::openPrivateFolder(path("link"), fs::FolderUse::Read).valid());
  EXPECT_FALSE(fs::openPrivateFolder(path("link"), fs::FolderUse::Claim).valid());
}

// lstat reports a link's own mode, not its target's. An entry that cannot be examined gives 0,
// which the policy table uses for "absent".
std::uint32_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// One policy for every private folder: each use against each state of the
// folder, with what it answers and the mode the folder is left with.
TEST_F(FilesTest, PrivateFolderPolicyByUseAndState) {
  using fs::FolderUse;
  // Negative values cannot collide with a permission mode, so one int field can hold either a mode
  // or a special state.
  constexpr int kMissing = -1, kFile = -2;
  struct Case {
    const char* what;
    int before;  // the folder root_/p/folder: its mode, kMissing or kFile
    FolderUse use;
    int error;           // 0: opens
    std::uint32_t mode;  // of the folder afterwards; 0: absent
  };
  // What refuses Read and Create is a write bit for group or others: 0755 passes, while 0775 (020)
  // and 0703 (002) give EPERM. Claim instead brings an existing folder to 0700, even from 0755. A
  // refused folder keeps the mode it had.
  const Case cases[] = {
      {"missing, read", kMissing, FolderUse::Read, ENOENT, 0},
      {"missing, created", kMissing, FolderUse::Create, 0, 0700},
      {"missing, claimed", kMissing, FolderUse::Claim, 0, 0700},
      {"0755, read", 0755, FolderUse::Read, 0, 0755},
      {"0755, created", 0755, FolderUse::Create, 0, 0755},
      {"0755, claimed", 0755, FolderUse::Claim, 0, 0700},
      {"0775, read", 0775, FolderUse::Read, EPERM, 0775},
      {"0775, created", 0775, FolderUse::Create, EPERM, 0775},
      {"0775, claimed", 0775, FolderUse::Claim, 0, 0700},
      {"0703, read", 0703, FolderUse::Read, EPERM, 0703},
      {"a file, created", kFile, FolderUse::Create, ENOTDIR, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // Each case starts without the parent too, so the "missing" cases also cover making p.
    stdfs::remove_all(path("p"), ignored);
    const std::string folder = path("p/folder");
    if (c.before == kFile) {
      stdfs::create_directories(path("p"));
      std::ofstream(folder) << "x";
      ASSERT_EQ(::chmod(folder.c_str(), 0644), 0);
    } else if (c.before != kMissing) {
      stdfs::create_directories(folder);
      // create_directories is subject to the umask, which could turn a wanted 0775 into 0755, so
      // the mode is set explicitly.
      ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(c.before)), 0);
    }
    errno = 0;
    const fs::Descriptor opened = fs::openPrivateFolder(folder, c.use);
    EXPECT_EQ(opened.valid(), c.error == 0);
    // A successful call need not leave errno at 0, so it is compared only for the cases that must
    // fail.
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
    // Checked for refused cases as well: a refusal that changed the mode or made the folder would
    // show here.
    EXPECT_EQ(modeOf(folder), c.mode);
  }
}

// Nothing is opened or made behind a link anywhere on the way, nor through a
// component that names no folder of its own.
TEST_F(FilesTest, PrivateFolderRefusesLinksAndOddComponentsOnTheWay) {
  stdfs::create_directories(path("real/inner"));
  ::chmod(path("real").c_str(), 0700);
  ::chmod(path("real/inner").c_str(), 0700);
  stdfs::create_directory_symlink(path("real"), path("link"));
  // The links point at folders that would open by their real names. The odd spellings also lead to
  // existing folders, so it is the doubled slash, "." or ".." that gets them refused.
  const struct {
    std::string path;
    bool refusedAsLink;  // otherwise refused with EPERM
  } cases[] = {
      {path("link"), true},
      {path("link/inner"), true},
      {path("link/new"), true},
      {path("real//inner"), false},
      {path("real/./inner"), false},
      {path("real/inner/.."), false},
  };
  for (const auto& c : cases) {
    for (const fs::FolderUse use : {fs::FolderUse::Read, fs::FolderUse::Create, fs::FolderUse::Claim}) {
      SCOPED_TRACE(c.path + " use " + std::to_string(static_cast<int>(use)));
      errno = 0;
      EXPECT_FALSE(fs::openPrivateFolder(c.path, use).valid());
      // Systems differ in what they report when a link is met where a folder is required, so both
      // errors count.
      if (c.refusedAsLink)
        EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << std::strerror(errno);
      else
        EXPECT_EQ(errno, EPERM) << std::strerror(errno);
    }
  }
  // The Create and Claim rounds of link/new would have left real/new behind had the link been
  // followed.
  EXPECT_FALSE(stdfs::exists(path("real/new")));
  EXPECT_EQ(modeOf(path("real")), 0700u);
  // Where links above are followed, only the folder itself must not be one.
  EXPECT_TRUE(fs::openPrivateFolder(path("link/inner"), fs::FolderUse::Read, fs::LinksAbove::Followed).valid());
  // The same path that was refused above now works, and the new folder appears in the link's
  // target.
  EXPECT_TRUE(fs::openPrivateFolder(path("link/new"), fs::FolderUse::Create, fs::LinksAbove::Followed).valid());
  EXPECT_TRUE(stdfs::is_directory(path("real/new")));
  errno = 0;
  // Following links above does not extend to the last component: the link itself is still refused.
  EXPECT_FALSE(fs::openPrivateFolder(path("link"), fs::FolderUse::Read, fs::LinksAbove::Followed).valid());
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << std::strerror(errno);
  errno = 0;
  EXPECT_FALSE(fs::openPrivateFolder("relative/folder", fs::FolderUse::Create).valid());
  EXPECT_EQ(errno, EINVAL);
  // A relative path would have been made under the working directory, outside root_, where
  // TearDown does not clean up.
  EXPECT_FALSE(stdfs::exists("relative"));
}

// The folder must belong to the owner asked for, and a call that fails on the
// way is reported, never passed over.
TEST_F(FilesTest, PrivateFolderReportsAForeignOwnerAndFailedCalls) {
  const std::string folder = path("mine");
  ASSERT_TRUE(fs::openPrivateFolder(folder, fs::FolderUse::Create).valid());
  errno = 0;
  // The folder belongs to the current user, so asking for the next user id makes the owner the
  // only thing that differs from a successful open.
  EXPECT_FALSE(fs::openPrivateFolder(folder, fs::FolderUse::Read, fs::LinksAbove::Refused, ::geteuid() + 1).valid());
  EXPECT_EQ(errno, EPERM);

  struct Case {
    const char* what;
    void (*script)(fs::testing::ScriptedFiles&);
    fs::FolderUse use;
    int error;
    bool made;  // the new folder is there afterwards
  };
  // The first two cases hand back the error of the failing call. In the last one fchmod fails with
  // EROFS but the caller sees EPERM, and the folder stays because it was made before its mode was
  // set. The template arguments of failing must match the parameters of the hook it is assigned
  // to.
  const Case cases[] = {
      {"a folder cannot be made",
       [](fs::testing::ScriptedFiles& f) { f.onMkdirAt = fs::testing::failing<int, const char*, mode_t>(EACCES); },
       fs::FolderUse::Create, EACCES, false},
      {"a folder cannot be opened",
       [](fs::testing::ScriptedFiles& f) { f.onOpenAt = fs::testing::failing<int, const char*, int, mode_t>(EACCES); },
       fs::FolderUse::Read, EACCES, false},
      {"the mode cannot be set",
       [](fs::testing::ScriptedFiles& f) { f.onFchmod = fs::testing::failing<int, mode_t>(EROFS); },
       fs::FolderUse::Claim, EPERM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // Only the new folder is removed between cases; its parent "mine" stays, so the scripted
    // failure meets the last component.
    stdfs::remove_all(path("mine/new"), ignored);
    fs::testing::ScriptedFiles scripted;
    c.script(scripted);
    {
      // Declared after scripted and in an inner scope, so the previous file calls are back before
      // the double is destroyed.
      fs::testing::InstalledFiles installed(scripted);
      errno = 0;
      EXPECT_FALSE(fs::openPrivateFolder(path("mine/new"), c.use).valid());
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
    EXPECT_EQ(stdfs::exists(path("mine/new")), c.made);
  }
}

// A link anywhere on the way fails the open, from a folder or from "/".
TEST_F(FilesTest, OpeningWithoutLinksRefusesALinkInAnyComponent) {
  stdfs::create_directories(path("a/b"));
  std::ofstream(path("a/b/file")) << "x";
  // Link targets are relative to the folder holding the link: la leads to a, and a/lb leads to
  // a/b. Followed, la/b/file and a/lb/file would both reach the real file.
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
    // Each path runs twice: relative to the open folder, and as an absolute path with -1 in place
    // of a folder.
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
      // Reading the byte back shows that the descriptor is the expected file and is readable.
      EXPECT_EQ(::read(file.get(), &byte, 1), 1);
      EXPECT_EQ(byte, 'x');
    }
  }
}

TEST_F(FilesTest, ReplaceLeavesTheOldFileAndNoTemporaryWhenAStepFails) {
  fs::Descriptor folder = fs::openPrivateFolder(root_, fs::FolderUse::Claim);
  ASSERT_TRUE(folder.valid());
  // The arguments are the folder, the final name, the temporary name and the new contents. This
  // first file is what each failed replacement below must leave alone.
  ASSERT_TRUE(fs::replaceAt(folder.get(), "file", ".file.tmp", "old"));
  EXPECT_EQ(contents(path("file")), "old");

  struct Case {
    const char* name;
    void (*script)(fs::testing::ScriptedFiles&);
  };
  // The cases fail the write, the sync and the rename in turn, so the temporary file has to be
  // cleaned up from different stages.
  const Case cases[] = {
      {"write", [](fs::testing::ScriptedFiles& f) { f.onWrite = fs::testing::failingWrites(); }},
      {"empty write",
       [](fs::testing::ScriptedFiles& f) {
         // A write that takes 0 bytes reports no error and makes no progress. It has to count as a
         // failure, since retrying it would loop forever.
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
  // The temporary name is already taken by a link to a file outside the folder. Opening it for
  // writing would follow the link, so the replacement must fail with EEXIST instead.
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
  // The limit is inclusive: 5 bytes fit a limit of 5, and the same file with a limit of 4 fails
  // with EFBIG rather than being cut short.
  ASSERT_TRUE(fs::readAt(folder.get(), "small", text, 5, st));
  EXPECT_EQ(text, "12345");
  EXPECT_EQ(st.st_size, 5);
  EXPECT_FALSE(fs::readAt(folder.get(), "small", text, 4, st));
  EXPECT_EQ(errno, EFBIG);

  // An ordinary blocking open of a fifo for reading waits until a writer appears, and none does
  // here, so a regression would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(fs::readAt(folder.get(), "fifo", text, 16, st));  // returns at once, empty
  EXPECT_TRUE(text.empty());
  // The stat result is how a caller can tell a fifo from an empty regular file, as both read as
  // empty text.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FilesTest, ListNamesEveryEntryButDots) {
  ASSERT_TRUE(fs::openPrivateFolder(path("d"), fs::FolderUse::Claim).valid());
  std::ofstream(path("d/one")) << "1";
  std::ofstream(path("d/two")) << "2";
  std::vector<std::string> names = fs::list(path("d"));
  // A folder's entries come in no set order, so they are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(fs::list(path("missing")).empty());
}

// An empty folder lists as empty; one that cannot be read to its end, or at
// all, as nothing.
TEST_F(FilesTest, ListingTellsAnUnreadableFolderFromAnEmptyOne) {
  ASSERT_TRUE(fs::openPrivateFolder(path("d"), fs::FolderUse::Claim).valid());
  // The result itself tests true while the vector inside it is empty; a missing folder or a plain
  // file, below, tests false.
  ASSERT_TRUE(fs::listing(path("d")));
  EXPECT_TRUE(fs::listing(path("d"))->empty());
  std::ofstream(path("d/one")) << "1";
  EXPECT_EQ(fs::listing(path("d")), (std::vector<std::string>{"one"}));
  EXPECT_FALSE(fs::listing(path("missing")));
  EXPECT_FALSE(fs::listing(path("d/one")));

  fs::testing::ScriptedFiles calls;
  fs::testing::InstalledFiles installed(calls);
  // Hands over one name and then fails, like a folder whose reading breaks off midway. listing
  // drops the partial result, while list returns it.
  calls.onListAt = [](int, const std::function<bool(const char*)>& visit) {
    visit("one");
    errno = EIO;
    return -1;
  };
  EXPECT_FALSE(fs::listing(path("d")));
  EXPECT_EQ(fs::list(path("d")), (std::vector<std::string>{"one"})) << "list keeps what it read";
}

// A tree goes with its files, folders and links; what a link points to stays.
TEST_F(FilesTest, RemoveAllTakesATreeButNothingBehindALink) {
  ASSERT_EQ(::mkdir(path("outside").c_str(), 0700), 0);
  std::ofstream(path("outside/kept")) << "k";
  ASSERT_EQ(::mkdir(path("tree").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("tree/a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("tree/a/b").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("tree/a/empty").c_str(), 0700), 0);
  std::ofstream(path("tree/a/b/deep")) << "d";
  std::ofstream(path("tree/file")) << "f";
  // Links are placed at three spots: to a folder deep in the tree, to a file beside it, and as the
  // path handed to removeAll. All lead to outside, whose file must survive.
  ASSERT_EQ(::symlink(path("outside").c_str(), path("tree/a/folder-link").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside/kept").c_str(), path("tree/file-link").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), path("top-link").c_str()), 0);

  EXPECT_TRUE(fs::removeAll(path("tree")));
  // symlink_status looks at the entry itself. Plain exists follows links, so a leftover link whose
  // target was gone would pass as removed.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path("tree"))));
  EXPECT_TRUE(fs::removeAll(path("top-link")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path("top-link"))));
  EXPECT_EQ(contents(path("outside/kept")), "k");
  // A path that is already absent counts as removed, so the call can be repeated.
  EXPECT_TRUE(fs::removeAll(path("missing")));
  std::ofstream(path("file")) << "f";
  EXPECT_TRUE(fs::removeAll(path("file")));
  EXPECT_FALSE(stdfs::exists(path("file")));
}

// A step that fails is reported, and the rest is still removed.
TEST_F(FilesTest, RemoveAllReportsAFailedStep) {
  ASSERT_EQ(::mkdir(path("tree").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("tree/sub").c_str(), 0700), 0);
  std::ofstream(path("tree/sub/file")) << "f";
  fs::testing::ScriptedFiles calls;
  fs::testing::InstalledFiles installed(calls);
  // Only the removal of folders fails. The file inside sub still goes, while sub itself stays.
  calls.onRmdirAt = fs::testing::failing<int, const char*>(EBUSY);
  EXPECT_FALSE(fs::removeAll(path("tree")));
  EXPECT_TRUE(stdfs::exists(path("tree/sub")));
  EXPECT_FALSE(stdfs::exists(path("tree/sub/file")));
  // The double stays installed, but with its hooks cleared it passes calls to the system, so a
  // second run finishes what the first one left.
  calls.reset();
  EXPECT_TRUE(fs::removeAll(path("tree")));
  EXPECT_FALSE(stdfs::exists(path("tree")));
}

}  // namespace
