// The file operations of the transaction: root-owned copies that refuse
// everything else and never leave a partial destination, folders with exact
// modes, and the table of staged files.
#include <sys/resource.h>

#include <cstring>

#include "uninstallworker/Staging.h"
#include "uninstallworker/tests/Fixtures.h"

namespace ostrel::uninstallworker {
namespace {

using namespace testing;

// Calls the worker's file operations directly in a temporary root and checks both their result and
// what is left on disk. The CopyTest cases need root, since they create and expect particular
// owners. Each refusal row gets a root of its own, and the write failures happen in a forked child
// so that its limits end with it. The umask belongs to the whole process, so tests that depend on
// it set it themselves. The last two tests need neither root nor files: they compare the table of
// staged files and the path of the running program.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_UNLESS_ROOT(); }
  std::string source() const { return root_ / "source"; }
  std::string destination() const { return root_ / "destination"; }
  SystemRoot root_;
};

TEST_F(CopyTest, CopiesARootOwnedFileWithTheModeAndOwner) {
  std::string content(200000, 'x');
  // A pattern that repeats every 26 bytes does not line up with blocks of a power of two, so a
  // lost, repeated or swapped block changes the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  writeText(source(), content, 0644);
  ASSERT_EQ(::chown(source().c_str(), 0, 0), 0);
  ::umask(022);
  ASSERT_TRUE(copyRootOwnedFile(source(), destination(), 0700));
  struct stat st {};
  ASSERT_EQ(::lstat(destination().c_str(), &st), 0);
  // The source has 0644, so 0700 can only come from the argument.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(readText(destination()), content);
}

TEST_F(CopyTest, RefusesWhatIsNotARootOwnedProtectedFile) {
  const struct {
    const char* name;
    std::function<void(const std::string& source, const std::string& destination)> prepare;
    bool destinationKept;  // an existing destination stays as it was
  } cases[] = {
      {"symbolic link",
       [](const std::string& s, const std::string&) {
         writeText(s + ".target", "x");
         ::symlink((s + ".target").c_str(), s.c_str());
       },
       false},
      {"FIFO", [](const std::string& s, const std::string&) { ::mkfifo(s.c_str(), 0600); }, false},
      {"group-writable", [](const std::string& s, const std::string&) { writeText(s, "x", 0664); }, false},
      {"other-writable", [](const std::string& s, const std::string&) { writeText(s, "x", 0646); }, false},
      {"foreign owner",
       [](const std::string& s, const std::string&) {
         writeText(s, "x", 0644);
         ASSERT_EQ(::chown(s.c_str(), kNobody, kNobody), 0);
       },
       false},
      {"folder", [](const std::string& s, const std::string&) { ::mkdir(s.c_str(), 0755); }, false},
      {"missing", [](const std::string&, const std::string&) {}, false},
      {"existing destination",
       [](const std::string& s, const std::string& d) {
         writeText(s, "new", 0644);
         writeText(d, "old", 0600);
       },
       true},
      {"destination is a link",
       [](const std::string& s, const std::string& d) {
         writeText(s, "new", 0644);
         ::symlink((d + ".elsewhere").c_str(), d.c_str());
       },
       true},
  };
  for (const auto& c : cases) {
    // A new root for each row, so what one row leaves at the two paths cannot decide the next.
    SystemRoot root;
    const std::string s = root / "source", d = root / "destination";
    c.prepare(s, d);
    // Nobody writes to the FIFO, so an open that waits for a writer would hang here instead of
    // failing.
    EXPECT_FALSE(copyRootOwnedFile(s, d, 0700)) << c.name;
    if (c.destinationKept) {
      EXPECT_TRUE(exists(d)) << c.name;
      EXPECT_NE(readText(d), "new") << c.name;
      // In the link row this shows that nothing was created through the dangling link.
      EXPECT_FALSE(exists(d + ".elsewhere")) << c.name;
    } else {
      EXPECT_FALSE(exists(d)) << c.name;
    }
  }
}

// A file size limit turns the copy's writes short and then failing.
TEST_F(CopyTest, AFailedWriteRemovesTheDestination) {
  // All three limits lie below the 150000 bytes of the source: 0 stops the first byte, while 1000
  // and 65536 let part of the file through before a write fails.
  for (const rlim_t limit : {rlim_t(0), rlim_t(1000), rlim_t(65536)}) {
    writeText(source(), std::string(150000, 'x'), 0644);
    // The child alone carries the limit. It ignores SIGXFSZ, whose default action would kill it
    // before any cleanup, so the write fails with an error instead. _exit keeps the child from
    // running the fixture's destructors.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit r{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &r);
      ::_exit(copyRootOwnedFile(source(), destination(), 0600) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Status 1 means that the copy returned false; a child ended by a signal fails here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << limit;
    EXPECT_FALSE(exists(destination())) << limit;
  }
}

TEST_F(CopyTest, CreateDirectoryGivesTheExactModeWhateverTheUmask) {
  ::umask(0777);
  // Under this umask a plain mkdir would give mode 0, so 0711 has to be set explicitly afterwards.
  EXPECT_TRUE(createDirectory(root_ / "tools", 0711));
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::lstat((root_ / "tools").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(createDirectory(root_ / "tools", 0711)) << "an existing folder";
  // Missing parent folders are not created.
  EXPECT_FALSE(createDirectory(root_ / "missing/tools", 0711));
}

TEST_F(CopyTest, RemoveStageRemovesTheWholeFolder) {
  writeText(root_ / "stage/scripts/uninstall.sh", "x", 0700);
  ::chmod((root_ / "stage/scripts").c_str(), 0);
  // The inner folder with mode 0 must not stop the removal.
  removeStage(root_ / "stage");
  EXPECT_FALSE(exists(root_ / "stage"));
}

TEST(StagedFiles, SameRelativePathsInCopyingOrder) {
  const char* expected[] = {"scripts/uninstall.sh", "scripts/common.sh",
                            "packaging/scripts/CorvaleDriverPolicy.sh", "build/tools/sonicount",
                            "build/tools/sonidepth"};
  const mode_t modes[] = {0700, 0600, 0600, 0755, 0755};
  // Ends the test when the lengths differ, so the loop cannot read past the shorter array.
  ASSERT_EQ(std::size(kStagedFiles), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_STREQ(kStagedFiles[i].source, expected[i]);
    EXPECT_STREQ(kStagedFiles[i].destination, expected[i]);
    EXPECT_EQ(kStagedFiles[i].mode, modes[i]);
  }
}

TEST(ExecutablePath, IsTheResolvedRunningProgram) {
  EXPECT_EQ(executablePath(), stdfs::canonical("/proc/self/exe").string());
}

}  // namespace
}  // namespace ostrel::uninstallworker
