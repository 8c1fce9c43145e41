/*
 * Tests the lock that keeps a second copy of the menu app from running, with real files, real
 * flock calls and forked processes. Child processes take the lock through a small helper that
 * reports success over a pipe and holds on until told to end. The tests check that a lock held
 * elsewhere is refused whatever the file contains, that a file left by a dead process is reused,
 * and that links, folders and foreign files are left alone. Others cover the choice of path for
 * test and normal builds, and a race among many processes. The lock descriptor is a process-wide
 * global, so the fixture releases it after each test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/InstanceLock.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/testing/ScriptedFiles.h"

namespace ostrel::app {
namespace {

namespace stdfs = std::filesystem;

// A missing file and an empty one both give an empty string, so tests that care about the
// difference check existence separately.
std::string readAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pid of a process that has ended and been reaped.
pid_t deadPid() {
  // Waiting for the child removes its zombie entry; until then its pid would still count as
  // existing.
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// A process holding a lock until it is told to go: it runs `take` and
// reports through a pipe whether that worked.
class Holder {
 public:
  explicit Holder(const std::function<bool()>& take) {
    // The child answers through ready. It learns that it should end when the write end of go is
    // closed.
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // Without this the child would hold a write end of its own pipe, and the read below would
      // never see the end of the stream.
      close(go[1]);
      // Runs in the child, so the lock belongs to that process and the parent's gInstanceLockFD
      // stays as it was.
      const char held = take() ? 'y' : 'n';
      if (write(ready[1], &held, 1) != 1) _exit(2);
      char c;
      // Blocks until the parent closes its end, which makes read return 0. An interrupted read is
      // repeated, because leaving early would drop the lock.
      while (read(go[0], &c, 1) < 0 && errno == EINTR) {
      }
      // Ends without running the test program's exit handlers. The kernel closes the descriptors,
      // and that frees the lock.
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    goFd_ = go[1];
    char held = 'n';
    // If the child dies before answering, read returns 0 and held_ stays false. The wait also
    // ensures that take has finished before the constructor returns.
    held_ = read(ready[0], &held, 1) == 1 && held == 'y';
    close(ready[0]);
  }
  ~Holder() {
    // Must come before waitpid: the child leaves its loop when this end closes, so the reverse
    // order would wait forever.
    if (goFd_ >= 0) close(goFd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int goFd_ = -1;
  bool held_ = false;
};

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvale-lock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    lock_ = dir_ + "/instance.lock";
  }
  void TearDown() override {
    releaseMenuAppInstanceLock();
    foundation::Bundle::setMainForTesting(nullptr);
    // One test makes the folder read-only, and an ordinary user could not delete its contents in
    // that state.
    chmod(dir_.c_str(), 0700);
    stdfs::remove_all(dir_);
  }

  std::string dir_;
  std::string lock_;
};

TEST_F(InstanceLockTest, LeftoverFileOfADeadOwnerIsTakenAndRewritten) {
  // Longer than a pid line on purpose: a rewrite that did not shorten the file would leave a tail,
  // and the exact comparison below would catch it.
  std::ofstream(lock_) << deadPid() << "\nleft over by a crash, longer than a pid\n";
  chmod(lock_.c_str(), 0600);
  ASSERT_TRUE(tryAcquireMenuAppInstanceLockAtPath(lock_, true));
  EXPECT_GE(gInstanceLockFD, 0);
  EXPECT_EQ(readAll(lock_), std::to_string(getpid()) + "\n");
  struct stat info {};
  ASSERT_EQ(stat(lock_.c_str(), &info), 0);
  // The mask includes the set-id and sticky bits, so none of those may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, getuid());

  // Released: the descriptor is closed, the file and its content stay, and
  // another process can take it.
  releaseMenuAppInstanceLock();
  EXPECT_EQ(gInstanceLockFD, -1);
  EXPECT_EQ(readAll(lock_), std::to_string(getpid()) + "\n");
  // Forked after the release, so the child has no inherited copy of the old descriptor and must
  // take the lock anew.
  Holder next([&] { return tryAcquireMenuAppInstanceLockAtPath(lock_, true); });
  EXPECT_TRUE(next.held());
}

TEST_F(InstanceLockTest, BusyLockIsNeverTakenOver) {
  // Holders that locked the file: one that wrote its pid, and two that have
  // not written yet (nothing, or the pid of a dead predecessor).
  struct Case {
    const char* name;
    std::function<std::string()> content;  // what the holder leaves in the file
  };
  // The content functions are called inside the holder's child, so getpid there gives the holder's
  // pid, not that of the test.
  const Case cases[] = {
      {"live holder with its pid", [] { return std::to_string(getpid()) + "\n"; }},
      {"holder not yet written, empty", [] { return std::string(); }},
      {"holder not yet written, dead pid", [] { return std::to_string(deadPid()) + "\n"; }},
      {"holder not yet written, junk", [] { return std::string("-7\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(lock_);
    Holder holder([&] {
      // Locks the file directly instead of through the code under test, which would write its own
      // pid and leave no choice of content.
      const int fd = open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
      const std::string text = c.content();
      return pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    });
    ASSERT_TRUE(holder.held());
    struct stat before {};
    ASSERT_EQ(stat(lock_.c_str(), &before), 0);
    const std::string bytes = readAll(lock_);
    // A dead pid in the file does not make the lock stale while some process holds the flock, even
    // when a stale retry is allowed.
    for (const bool allowStaleRetry : {true, false}) {
      EXPECT_FALSE(tryAcquireMenuAppInstanceLockAtPath(lock_, allowStaleRetry));
      EXPECT_EQ(gInstanceLockFD, -1);
    }
    struct stat after {};
    ASSERT_EQ(stat(lock_.c_str(), &after), 0) << "lock file removed";
    // A file deleted and created again would usually show another inode number. A replaced file
    // would let two processes lock different files under one path.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readAll(lock_), bytes);
  }
}

TEST_F(InstanceLockTest, WhatIsNotAPlainOwnFileIsNotTaken) {
  const std::string target = dir_ + "/target";
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"symbolic link to a file", [&] {
         std::ofstream(target) << "x";
         stdfs::create_symlink(target, lock_);
       }},
      {"dangling symbolic link", [&] { stdfs::create_symlink(target, lock_); }},
      {"directory", [&] { stdfs::create_directory(lock_); }},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(lock_.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    struct stat before {};
    // lstat looks at the link itself, so a dangling link counts as existing here, while exists on
    // the next line follows links.
    const bool existed = lstat(lock_.c_str(), &before) == 0;
    const bool targetExisted = stdfs::exists(target);
    EXPECT_FALSE(tryAcquireMenuAppInstanceLockAtPath(lock_, true));
    EXPECT_EQ(gInstanceLockFD, -1);
    struct stat after {};
    EXPECT_EQ(lstat(lock_.c_str(), &after) == 0, existed) << "something removed or created";
    if (existed) {
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    // A link is never followed, to create or to write its target.
    EXPECT_EQ(stdfs::exists(target), targetExisted);
    if (targetExisted) {
      EXPECT_EQ(readAll(target), "x");
    }
    chmod(dir_.c_str(), 0700);
    stdfs::remove_all(lock_);
    stdfs::remove_all(target);
  }
}

// Root writes into any folder, so the file calls answer as the folder answers
// everyone else: a new file cannot be made in it.
TEST_F(InstanceLockTest, UnwritableFolderIsNotTaken) {
  ASSERT_EQ(chmod(dir_.c_str(), 0500), 0);
  fs::testing::ScriptedFiles files;
  // Refuses just those opens that would create something below the test folder, with -1 and errno
  // as open does. The rest go to the real call, so the test gives the same result for root.
  files.onOpen = [&](const char* path, int flags, mode_t mode) {
    if ((flags & O_CREAT) != 0 && std::string_view(path).starts_with(dir_ + "/")) {
      errno = EACCES;
      return -1;
    }
    return files.systemOpen(path, flags, mode);
  };
  fs::testing::InstalledFiles installed(files);
  EXPECT_FALSE(tryAcquireMenuAppInstanceLockAtPath(lock_, true));
  EXPECT_EQ(gInstanceLockFD, -1);
  EXPECT_FALSE(stdfs::exists(lock_));
}

TEST_F(InstanceLockTest, AnotherUsersFileIsNotTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the lock file to another user";
  std::ofstream(lock_) << "1\n";
  ASSERT_EQ(chown(lock_.c_str(), 4242, 4242), 0);
  EXPECT_FALSE(tryAcquireMenuAppInstanceLockAtPath(lock_, true));
  EXPECT_EQ(gInstanceLockFD, -1);
  // The other user's content has to survive as well; a refusal after truncating the file would
  // fail here.
  EXPECT_EQ(readAll(lock_), "1\n");
}

TEST_F(InstanceLockTest, PathsForBuildsAndFolders) {
  struct Case {
    std::string support, temporary;
    bool testBuild;
    std::string expected;
  };
  // A support folder wins and gets subfolders. Without one, the file goes directly into the
  // temporary folder, under a longer name that carries the identifier. With neither, the path is
  // empty, and the acquire call below has to refuse that.
  const Case cases[] = {
      {"/s", "/t", false, "/s/Quarrytone/Corvale/instance.lock"},
      {"/s", "/t", true, "/s/Quarrytone/Corvale/test-instance.lock"},
      {"", "/t", false, "/t/com.quarrytone.corvale.instance.lock"},
      {"", "/t", true, "/t/com.quarrytone.corvale.test.instance.lock"},
      {"", "", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(menuAppInstanceLockPath(c.support, c.temporary, c.testBuild), c.expected);
  }
  EXPECT_FALSE(tryAcquireMenuAppInstanceLockAtPath("", true));

  // Without Application Support the temporary folder's file is the lock.
  const std::string fallback = menuAppInstanceLockPath("", dir_, false);
  ASSERT_TRUE(tryAcquireMenuAppInstanceLockAtPath(fallback, true));
  EXPECT_EQ(readAll(dir_ + "/com.quarrytone.corvale.instance.lock"), std::to_string(getpid()) + "\n");
}

TEST_F(InstanceLockTest, TestBuildComesFromTheMainBundle) {
  struct Case {
    const char* name;
    const char* value;  // the plist value, or null for no key
    bool expected;
  };
  const Case cases[] = {
      {"absent", nullptr, false},         {"true", "<true/>", true},
      {"false", "<false/>", false},       {"integer 1", "<integer>1</integer>", true},
      {"integer 0", "<integer>0</integer>", false}, {"string YES", "<string>YES</string>", true},
      {"string no", "<string>no</string>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bundle = dir_ + "/" + c.name + ".app";
    stdfs::create_directories(bundle + "/Contents");
    std::string plist = R"(<?xml version="1.0"?><plist><dict><key>CFBundleIdentifier</key>)"
                        R"(<string>com.quarrytone.corvale</string>)";
    // A null value leaves the key out entirely, which differs from a key set to false, though both
    // must mean a normal build.
    if (c.value) plist += std::string("<key>CorvaleDevelopmentTestBuild</key>") + c.value;
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the bundle is read.
    std::ofstream(bundle + "/Contents/Info.plist") << plist << "</dict></plist>";
    foundation::Bundle::setMainForTesting(foundation::Bundle::atPath(bundle));
    EXPECT_EQ(menuAppInstanceLockUsesTestBuild(), c.expected);
  }
  foundation::Bundle::setMainForTesting(nullptr);
  EXPECT_FALSE(menuAppInstanceLockUsesTestBuild());
}

TEST_F(InstanceLockTest, TestAndNormalBuildsDoNotExcludeEachOther) {
  // A normal build holds its lock in this user's Application Support folder.
  const char* oldHome = std::getenv("HOME");
  // Copied because a later setenv may invalidate the pointer that getenv returned.
  const std::string savedHome = oldHome ? oldHome : "";
  // Set before the fork below, so the child and the test both look in the same temporary home.
  setenv("HOME", dir_.c_str(), 1);
  const std::string support = dir_ + "/Library/Application Support";
  // acquireMenuAppInstanceLock returns false when the lock was obtained, the reverse of
  // tryAcquireMenuAppInstanceLockAtPath, hence the negation.
  Holder normal([] { return !acquireMenuAppInstanceLock(); });
  ASSERT_TRUE(normal.held());
  EXPECT_EQ(readAll(support + "/Quarrytone/Corvale/instance.lock"),
            std::to_string(normal.pid()) + "\n");
  EXPECT_TRUE(acquireMenuAppInstanceLock()) << "a second normal build got the lock";

  const std::string bundle = dir_ + "/Test.app";
  stdfs::create_directories(bundle + "/Contents");
  std::ofstream(bundle + "/Contents/Info.plist")
      << R"(<?xml version="1.0"?><plist><dict><key>CorvaleDevelopmentTestBuild</key><true/>)"
      << "</dict></plist>";
  foundation::Bundle::setMainForTesting(foundation::Bundle::atPath(bundle));
  // The normal build's holder is still alive here. Success shows that the switched main bundle
  // leads to a different file.
  EXPECT_FALSE(acquireMenuAppInstanceLock()) << "the test build did not get its own lock";
  EXPECT_EQ(readAll(support + "/Quarrytone/Corvale/test-instance.lock"),
            std::to_string(getpid()) + "\n");
  // An unset HOME is removed again, not set to an empty string, which would be a different
  // environment.
  if (oldHome) {
    setenv("HOME", savedHome.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST_F(InstanceLockTest, RacingProcessesNeverHoldTogether) {
  constexpr int kProcesses = 20;
  constexpr int kRounds = 200;
  struct Shared {
    std::atomic<int> holders;
    std::atomic<int> overlaps;
    std::atomic<int> acquisitions;
  };
  // Shared anonymous memory stays common across fork. Ordinary variables would be copied, and each
  // process would count for itself.
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* shared = new (memory) Shared{};
  std::vector<pid_t> racers;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (int round = 0; round < kRounds; ++round) {
        // A lost attempt uses up its round, so the children finish after 200 rounds whether or not
        // they ever win.
        if (!tryAcquireMenuAppInstanceLockAtPath(lock_, true)) {
          sched_yield();
          continue;
        }
        // fetch_add returns the count before the addition. The first holder sees 0; a second one
        // at the same time would see 1 and record an overlap.
        if (shared->holders.fetch_add(1) != 0) shared->overlaps.fetch_add(1);
        shared->acquisitions.fetch_add(1);
        // Gives up the processor while holding the lock, so the other processes get a chance to
        // try for it.
        sched_yield();
        // Must come before the release. In the other order the next holder could still see 1 and
        // report an overlap that did not happen.
        shared->holders.fetch_sub(1);
        releaseMenuAppInstanceLock();
      }
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    racers.push_back(pid);
  }
  for (const pid_t pid : racers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that crashed would stop counting, and the missing rounds could hide an overlap.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(shared->overlaps.load(), 0);
  // Without a single acquisition the overlap count would be 0 as well and prove nothing.
  EXPECT_GT(shared->acquisitions.load(), 0);
  // Releasing leaves the file in place. If it were unlinked, one process could hold the old file
  // while another locked a new one at the same path.
  EXPECT_TRUE(stdfs::is_regular_file(lock_));
  munmap(memory, sizeof(Shared));
}

}  // namespace
}  // namespace ostrel::app
