/*
 * Exercises path lookup, bounded reads and atomic replacement on real files below a scratch home
 * that the fixture makes for each test. Failures that a real disk does not give on demand are
 * scripted: a test sets hooks on a ScriptedFiles, and an InstalledFiles puts them in force for one
 * scope. The checks after that scope read through the real calls again. HOME, XDG_RUNTIME_DIR and
 * the system root belong to the whole process, so these tests must not run side by side in one
 * process. Work that needs lesser rights or a process exit happens in a child, judged by how it
 * ended.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/AtomicFile.h"
#include "platform/fs/Paths.h"
#include "platform/fs/testing/ExitingChild.h"
#include "platform/fs/testing/ScriptedFiles.h"

namespace {

namespace stdfs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so dir_ is a different folder every time
// and no test sees files another one left.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X's, so the template has to be a writable array.
    // The folder it makes has mode 0700, which later tests rely on.
    char tmpl[] = "/tmp/corvale-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("HOME");
    // Copied before HOME is changed, because setenv may invalidate the pointer getenv returned.
    oldHome_ = old ? old : "";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    oldRuntime_ = runtime ? runtime : "";
    // An unset variable and an empty one both leave oldRuntime_ empty. This flag tells them apart,
    // so TearDown does not create a variable that was never there.
    hadRuntime_ = runtime != nullptr;
    setenv("HOME", dir_.c_str(), 1);
    // Without a runtime folder, userTemporaryFolder has to settle somewhere below HOME, which
    // UserTemporaryFolderIsPrivate checks.
    unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    setenv("HOME", oldHome_.c_str(), 1);
    if (hadRuntime_) setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
    // The root is process-wide: left below dir_, it would send the next test's system paths into a
    // deleted folder.
    ostrel::fs::setSystemRoot("/");
    // remove_all deletes a symbolic link itself and does not follow it, so a link back to dir_
    // cannot lead it in circles.
    stdfs::remove_all(dir_);
  }
  std::string dir_, oldHome_, oldRuntime_;
  bool hadRuntime_ = false;
};

TEST_F(TempHome, SystemPathsResolveThroughTheRoot) {
  using ostrel::fs::systemPath;
  EXPECT_EQ(systemPath("/Applications/Corvale.app"), "/Applications/Corvale.app");
  // The trailing slash is deliberate: the root is stored without it, so the joined path below has
  // no double slash.
  ostrel::fs::setSystemRoot(dir_ + "/root/");
  EXPECT_EQ(ostrel::fs::systemRoot(), dir_ + "/root");
  EXPECT_EQ(systemPath("/private/var/run/x"), dir_ + "/root/private/var/run/x");
  // A relative path has no place below the root, so the answer is empty instead of depending on
  // the working directory.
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
  // rfind with position 0 can only match at the start, so 0 means the path begins with dir_, and
  // npos that it lies elsewhere.
  EXPECT_EQ(tmp.rfind(dir_, 0), 0u) << tmp;
  struct stat st {};
  ASSERT_EQ(lstat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The second call meets the folder the first one made and has to accept it as its own.
  EXPECT_EQ(ostrel::fs::userTemporaryFolder(), tmp);
}

TEST_F(TempHome, UserTemporaryFolderPreparedByOthersIsRefused) {
  std::string runtime = dir_ + "/run";
  ASSERT_TRUE(ostrel::fs::makeFolders(runtime + "/corvale", 0777));
  // The umask cuts the mode of a new folder (0777 becomes 0755 under 022) but not that of chmod,
  // so this is what surely opens the folder to others.
  chmod((runtime + "/corvale").c_str(), 0777);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(ostrel::fs::userTemporaryFolder(), "");
  // A link planted in its place is refused too.
  stdfs::remove(runtime + "/corvale");
  // The link leads to dir_, which is the user's own and has mode 0700. A check that followed the
  // link would be satisfied, so only a look at the link itself can refuse it.
  stdfs::create_directory_symlink(dir_, runtime + "/corvale");
  EXPECT_EQ(ostrel::fs::userTemporaryFolder(), "");
}

TEST_F(TempHome, AtomicReplacementWritesContentsAndMode) {
  std::string path = dir_ + "/file";
  const auto first = ostrel::fs::replaceFileAtomically(path, "first", 0600);
  ASSERT_TRUE(first) << first.error();
  // A different mode from the first write shows that the mode comes from this call and is not
  // taken over from the file being replaced.
  const auto second = ostrel::fs::replaceFileAtomically(path, "second", 0640);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(ostrel::fs::readFile(path), std::string("second"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No temporary file is left beside the target.
  int entries = 0;
  // Adds 1 for each name other than the target, so 0 means that "file" stands alone.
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
  const auto overFolder = ostrel::fs::replaceFileAtomically(folderTarget, "x", 0600);
  EXPECT_FALSE(overFolder);
  EXPECT_FALSE(overFolder.error().empty());
  // Here the parent folder is absent, so there is nowhere to put even the temporary file.
  EXPECT_FALSE(ostrel::fs::replaceFileAtomically(dir_ + "/missing/target", "x"));
  EXPECT_EQ(ostrel::fs::readFile(path), std::string("kept"));
}

TEST_F(TempHome, ReadFileRespectsItsLimitAndKind) {
  std::string path = dir_ + "/big";
  ASSERT_TRUE(ostrel::fs::replaceFileAtomically(path, std::string(100, 'x')));
  // The limit is inclusive: 100 bytes are refused at 99 and accepted at 100.
  const auto over = ostrel::fs::readFile(path, 99);
  EXPECT_FALSE(over);
  EXPECT_NE(over.error().find("larger than 99 bytes"), std::string::npos) << over.error();
  const auto within = ostrel::fs::readFile(path, 100);
  ASSERT_TRUE(within);
  EXPECT_EQ(within->size(), 100u);
  EXPECT_FALSE(ostrel::fs::readFile(dir_));
  EXPECT_FALSE(ostrel::fs::readFile(dir_ + "/absent"));
}

// Special files never block a reader and never pass for a regular file.
TEST_F(TempHome, ReadFileRefusesSpecialFilesAtOnce) {
  // A plain blocking open of a FIFO for reading waits for a writer. None ever comes here, so a
  // reader that waited would hang the test.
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

  // `error` is a fragment the message must contain, next to the path itself. Rows with `readable`
  // set ignore it and expect the text "text".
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
    const auto read = ostrel::fs::readFile(c.path, 1024);
    const std::string& error = read.error();
    EXPECT_EQ(read.ok(), c.readable) << c.what;
    if (c.readable) {
      EXPECT_EQ(*read, "text") << c.what;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
      EXPECT_NE(error.find(c.path), std::string::npos) << c.what << ": " << error;
    }
  }
  // A file of mode 0000 refuses everyone but root with the reason; the calls
  // answer root as the file answers everyone else.
  ostrel::fs::testing::ScriptedFiles files;
  // Fails the one path and passes other opens to the system. errno is set before returning -1, as
  // open(2) does, because the reader takes its reason from there.
  files.onOpen = [&files, &unreadable](const char* path, int flags, mode_t mode) {
    if (path == unreadable) {
      errno = EACCES;
      return -1;
    }
    return files.systemOpen(path, flags, mode);
  };
  // Declared after `files`, so it is destroyed first and the hooks are out of use before the
  // object that holds them goes.
  ostrel::fs::testing::InstalledFiles installed(files);
  const auto refused = ostrel::fs::readFile(unreadable, 1024);
  const std::string& error = refused.error();
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.errorNumber(), EACCES);
  EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
  EXPECT_NE(error.find(unreadable), std::string::npos) << error;
}

namespace {
// The hook is a plain function that can capture nothing, so its count lives here, and a test that
// uses it sets it to 0 first.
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
  std::string error;
  bool written = false;
  {
    ostrel::fs::testing::ScriptedFiles files;
    files.onWrite = &writeNothing;
    ostrel::fs::testing::InstalledFiles installed(files);
    const auto result = ostrel::fs::replaceFileAtomically(path, "new contents", 0600);
    // The outcome is copied out of the scope, since `result` and the scripted write both end with
    // it.
    written = result.ok();
    error = result.error();
  }
  EXPECT_FALSE(written);
  // One call proves that the writer gave up at the first 0. One that kept trying would reach 101,
  // where the hook turns to EIO.
  EXPECT_EQ(zeroWrites, 1);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ostrel::fs::readFile(path), std::string("kept"));
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir_)) names.push_back(entry.path().filename());
  // Comparing the whole listing catches a leftover under whatever name.
  EXPECT_EQ(names, std::vector<std::string>{"target"});
}

namespace {
ssize_t writeNoSpace(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}
// Takes a few bytes at a time and is interrupted now and then, as a slow device would.
int partialCalls = 0;
// Calls 1 and 2 take up to 5 bytes, call 3 fails with EINTR, and so on. A 12-byte buffer thus goes
// out as 5, 5, an interruption, then 2, and a writer that loses its place yields the wrong text.
ssize_t writeInPieces(int fd, const void* data, std::size_t size) {
  if (++partialCalls % 3 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, data, std::min<std::size_t>(size, 5));
}

// Searches within the name, not at its end, because the random characters follow the infix.
bool hasTemporaryFile(const std::string& folder) {
  for (const auto& entry : stdfs::directory_iterator(folder))
    if (entry.path().filename().string().find(".Corvale.tmp.") != std::string::npos) return true;
  return false;
}
// A file that cannot be read gives "" just like an empty one, so compare the result with text that
// is not empty.
std::string contentsOf(const std::string& path) {
  return ostrel::fs::readFile(path).valueOr("");
}
}  // namespace

// The support report's write: a temporary "<target>.Corvale.tmp.XXXXXX" of the
// user's own, synced and moved over the target; on every failure the target
// stays as it was and the temporary file is gone.
TEST_F(TempHome, AtomicReplacementTableInRealFolders) {
  ostrel::fs::ReplaceOptions options;
  options.temporaryInfix = ".Corvale.tmp.";
  options.requireOwnRegularFile = true;
  const std::string report = "Corvale Support Report\n\u00e9\u2026 end\n";
  // `prepare` sets the scene in a fresh folder and returns the target's path. `write` stands in
  // for the write call, or is null to keep the real one. `errorNumber` is compared only in rows
  // that expect a failure.
  struct Case {
    const char* what;
    std::function<std::string(const std::string& folder)> prepare;  // the target
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    bool written;
    int errorNumber;
  };
  const std::vector<Case> cases = {
      {"new file", [](const std::string& f) { return f + "/new.txt"; }, nullptr, true, 0},
      {"existing file", [](const std::string& f) {
         std::ofstream(f + "/old.txt") << "old text that is longer than the new one, by far";
         return f + "/old.txt";
       }, nullptr, true, 0},
      {"partial and interrupted writes", [](const std::string& f) { return f + "/pieces.txt"; },
       &writeInPieces, true, 0},
      {"link", [](const std::string& f) {
         std::ofstream(f + "/pointee.txt") << "pointee";
         // The link itself gives way to a regular file, and the file it pointed to keeps its text.
         stdfs::create_symlink(f + "/pointee.txt", f + "/link.txt");
         return f + "/link.txt";
       }, nullptr, true, 0},
      {"directory", [](const std::string& f) {
         stdfs::create_directory(f + "/dir.txt");
         std::ofstream(f + "/dir.txt/inside") << "inside";
         return f + "/dir.txt";
       }, nullptr, false, EISDIR},
      {"full folder", [](const std::string& f) {
         std::ofstream(f + "/full.txt") << "kept";
         return f + "/full.txt";
       }, &writeNoSpace, false, ENOSPC},
      {"device takes nothing", [](const std::string& f) {
         // The hook leaves errno alone for its first 100 calls, so a writer that stops at once has
         // to supply EIO itself.
         std::ofstream(f + "/zero.txt") << "kept";
         return f + "/zero.txt";
       }, &writeNothing, false, EIO},
      {"missing folder", [](const std::string& f) { return f + "/nowhere/x.txt"; }, nullptr, false,
       ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The row's index names its folder. This needs `c` to be a reference into `cases`: the address
    // of a copy would give a meaningless difference.
    const std::string folder = dir_ + "/" + std::to_string(&c - cases.data());
    stdfs::create_directory(folder);
    const std::string target = c.prepare(folder);
    // symlink_status does not follow links, so it is the target's own name that is looked up.
    const bool existed = stdfs::exists(stdfs::symlink_status(target));
    const std::string before = existed && stdfs::is_regular_file(target) ? contentsOf(target) : "";
    // Both counters carry over between rows. partialCalls also decides which write is interrupted,
    // so a row must start from 0.
    zeroWrites = 0;
    partialCalls = 0;
    std::string error;
    int number = -1;
    bool written = false;
    {
      ostrel::fs::testing::ScriptedFiles files;
      if (c.write) files.onWrite = c.write;
      ostrel::fs::testing::InstalledFiles installed(files);
      const auto result = ostrel::fs::replaceFileAtomically(target, report, options);
      written = result.ok();
      error = result.error();
      number = result.errorNumber();
    }
    EXPECT_EQ(written, c.written) << error;
    EXPECT_FALSE(hasTemporaryFile(folder));
    if (c.written) {
      struct stat st {};
      // lstat, not stat: in the link row stat would also report a regular file if the link were
      // still there.
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // The options set no mode, so 0600 is their default. The wider mask also shows that no
      // set-id or sticky bit is on.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(contentsOf(target), report);
      if (std::string(c.what) == "link") {
        EXPECT_EQ(contentsOf(folder + "/pointee.txt"), "pointee");
      }
    } else {
      EXPECT_EQ(number, c.errorNumber) << error;
      EXPECT_FALSE(error.empty());
      // Leaves out the missing target and the folder, for which `before` holds no contents.
      if (existed && stdfs::is_regular_file(target)) {
        EXPECT_EQ(contentsOf(target), before);
      }
      if (std::string(c.what) == "directory") {
        EXPECT_EQ(contentsOf(target + "/inside"), "inside");
      }
    }
  }
}

// Any legal name can be replaced, up to the longest one the folder takes,
// with either kind of temporary name.
TEST_F(TempHome, AtomicReplacementOfTheLongestNames) {
  ostrel::fs::ReplaceOptions report;
  report.temporaryInfix = ".Corvale.tmp.";
  report.requireOwnRegularFile = true;
  const std::vector<std::pair<const char*, ostrel::fs::ReplaceOptions>> options = {
      {"default", ostrel::fs::ReplaceOptions{}}, {"support report", report}};
  for (const auto& [kind, option] : options) {
    // Appending the 13-byte infix and 6 random characters to the name costs 19 bytes. 236 + 19 =
    // 255 just fits the usual limit for one name, while 250 and 255 would overrun it, so the
    // temporary name cannot simply be the target's plus a suffix.
    for (const std::size_t length : {std::size_t(236), std::size_t(250), std::size_t(255)}) {
      SCOPED_TRACE(std::string(kind) + ", " + std::to_string(length) + " bytes");
      const std::string folder = dir_ + "/" + kind + std::to_string(length);
      stdfs::create_directory(folder);
      const std::string target = folder + "/" + std::string(length, 'n');
      const auto first = ostrel::fs::replaceFileAtomically(target, "first", option);
      ASSERT_TRUE(first) << first.error();
      // The first write creates the name and this one replaces it, so both paths meet the length
      // limit.
      const auto second = ostrel::fs::replaceFileAtomically(target, "second", option);
      ASSERT_TRUE(second) << second.error();
      EXPECT_EQ(contentsOf(target), "second");
      std::vector<std::string> names;
      for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename());
      EXPECT_EQ(names, std::vector<std::string>{std::string(length, 'n')});
    }
  }
}

// Background queues make file calls and resolve paths while the process
// exits: the file seam and the system root outlive every static destructor.
// Each round is a child that exits while a thread keeps calling both, as a
// package still being hashed does.
TEST_F(TempHome, FileCallsGoOnWhileTheProcessExits) {
  const std::string file = dir_ + "/package";
  std::ofstream(file) << "payload";
  // Long enough to live on the heap, where a freed root is seen.
  const std::string root = dir_ + "/a-system-root-whose-path-is-longer-than-any-short-string";
  // A clash between the thread and the exit depends on timing, so one round could pass by luck.
  for (int round = 0; round < 20; ++round) {
    const auto exit = ostrel::fs::testing::exitWhileProbing([&] {
      ostrel::fs::setSystemRoot(root);
      const int fd = ostrel::fs::files().open(file.c_str(), O_RDONLY | O_CLOEXEC);
      // The descriptor is captured by value because the enclosing lambda has returned by the time
      // the probe runs.
      return [fd] {
        struct stat st {};
        char byte = 0;
        // True only if all three calls work. pread names its offset, so repeated probes keep
        // reading the first byte and do not run off the end.
        return ostrel::fs::files().fstat(fd, &st) == 0 && ostrel::fs::files().pread(fd, &byte, 1, 0) == 1 &&
               !ostrel::fs::systemPath("/Library").empty();
      };
    });
    ASSERT_TRUE(exit.clean()) << "round " << round << ": status " << exit.status << "\n"
                              << exit.errors;
  }
}

// A folder the user may not write to: the write is refused before anything
// lands. Root writes everywhere, so the case runs in a child that gave root up.
TEST_F(TempHome, AtomicReplacementRefusedInReadOnlyFolder) {
  const std::string folder = dir_ + "/readonly";
  stdfs::create_directory(folder);
  const std::string target = folder + "/report.txt";
  std::ofstream(target) << "kept";
  // mkdtemp left dir_ at 0700. A child that gave up root could not pass through it and would get
  // EACCES there, which would look like the expected refusal.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // Names can still be looked up, but none can be added or removed, so a temporary file cannot be
  // created here.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs neither TearDown, which would delete the parent's
  // folder, nor the remaining tests.
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    ostrel::fs::ReplaceOptions options;
    options.temporaryInfix = ".Corvale.tmp.";
    options.requireOwnRegularFile = true;
    const auto written = ostrel::fs::replaceFileAtomically(target, "new", options);
    ::_exit(written ? 1 : (written.errorNumber() == EACCES ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  // 0 is a refusal with EACCES. 1 means the file was written, 2 that another error came back, and
  // 3 that root could not be given up.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(contentsOf(target), "kept");
  EXPECT_FALSE(hasTemporaryFile(folder));
}

}  // namespace
