/*
 * Checks the readers of Proc.h against hand-written proc trees and then against the real machine.
 * FakeProc gives each test its own temporary folder, write() fills it, and the readers take that
 * folder as their root argument. Several tests run the one-shot readers and LoadReader, which
 * keeps its files open, on the same content and expect the same result from both. The tests
 * outside the fixture use the live system: the user ids, a forked child and the test's own process
 * group.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/system/Proc.h"

namespace ostrel::system {
namespace {

namespace stdfs = std::filesystem;

// A proc tree of our own in a temporary folder.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp puts the final name into the array itself, so this must be a writable copy and not a
    // pointer to the literal.
    char tmpl[] = "/tmp/corvale-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // Makes missing parent folders and replaces the whole content in place, so a reader that holds
  // the file open sees the new text. The temporary stream is closed at the end of its statement,
  // before a reader can be called.
  void write(const std::string& relative, const std::string& text) {
    const stdfs::path path = stdfs::path(root_) / relative;
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A stat line with the given name, user, system and start ticks.
  static std::string stat(int pid, const std::string& name, unsigned long user, unsigned long sys,
                          unsigned long start) {
    // The name is field 2, user and system ticks are fields 14 and 15, and the start is field 22.
    // The other figures are only there to keep these positions.
    return std::to_string(pid) + " (" + name + ") S 1 1 1 0 -1 4194304 10 0 0 0 " +
           std::to_string(user) + " " + std::to_string(sys) + " 0 0 20 0 1 0 " +
           std::to_string(start) + " 3133440 388 18446744073709551615 0 0 0\n";
  }

  std::string root_;
};

TEST_F(FakeProc, ProcessesAreReadFromTheirStatFiles) {
  const long hz = clockTicksPerSecond();
  ASSERT_GT(hz, 0);
  write("12/stat", stat(12, "worker", 150, 50, 777));
  // A name with spaces and parentheses runs to the last closing parenthesis.
  write("34/stat", stat(34, "odd ) (name", 1, 2, 9));
  // This process has a numbered folder but cannot be sampled, so it separates listing ids from
  // sampling.
  write("56/stat", "56 (cut) S 1 2 3\n");  // too few fields
  write("78/comm", "no stat here\n");
  // Folders whose names are not numbers must be passed over, even with a complete stat file
  // inside, as here and for "notapid".
  write("self/stat", stat(1, "self", 0, 0, 0));
  // A stat line longer than one small read: the name is kept to 64 bytes.
  write("90/stat", stat(90, std::string(1100, 'n'), 3, 4, 5));
  write("notapid/stat", stat(99, "x", 0, 0, 0));

  auto samples = sampleProcesses(root_);
  // The order of folder entries is not fixed, so the samples are sorted before they are compared
  // by position: 12, 34, 90.
  std::sort(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[2].name, std::string(64, 'n'));
  EXPECT_EQ(samples[2].startTicks, 5u);
  EXPECT_EQ(samples[0].pid, 12);
  EXPECT_EQ(samples[0].name, "worker");
  EXPECT_EQ(samples[0].startTicks, 777u);
  // 150 user and 50 system ticks make 200. At 100 ticks a second that is 2 seconds, or
  // 2,000,000,000 ns.
  EXPECT_EQ(samples[0].cpuNanoseconds, 200ull * 1000000000ull / static_cast<unsigned long>(hz));
  EXPECT_EQ(samples[1].name, "odd ) (name");
  EXPECT_EQ(samples[1].startTicks, 9u);

  auto ids = processIds(root_);
  std::sort(ids.begin(), ids.end());
  // Ids come from the folder names alone, so 56 and 78 are listed although neither gives a sample.
  EXPECT_EQ(ids, (std::vector<int>{12, 34, 56, 78, 90}));
  EXPECT_FALSE(sampleProcess(56, root_));
  EXPECT_FALSE(sampleProcess(78, root_));
  EXPECT_EQ(sampleProcess(12, root_)->name, "worker");
  // The name comes from the comm file, without its line feed. Process 78 has only that file, and
  // 12 has only a stat file and so gets an empty name.
  EXPECT_EQ(processName(78, root_), "no stat here");
  EXPECT_EQ(processName(12, root_), "");
  EXPECT_TRUE(sampleProcesses(root_ + "/missing").empty());
}

TEST_F(FakeProc, MachineFigures) {
  write("stat", "cpu  100 5 30 1000 7 2 3 4 0 0\ncpu0 1 2 3 4\nintr " + std::string(20000, '1') +
                    "\nbtime 1797397643\n");
  write("self/statm", "765 435 407 5 0 123 0\n");
  write("meminfo", "MemTotal:       24682084 kB\nMemFree:  1 kB\nMemAvailable:   23231972 kB\n");
  write("loadavg", "16.53 11.68 6.55 5/219 18944\n");

  HostCpuTicks ticks;
  ASSERT_EQ(readHostCpuTicks(ticks, root_), 0);
  EXPECT_EQ(ticks.user, 100u);
  EXPECT_EQ(ticks.nice, 5u);
  // Time in interrupts, soft interrupts and stolen time (2, 3 and 4) counts as system time, 39 in
  // all. Waiting for I/O (7) counts as idle, which makes 1007.
  EXPECT_EQ(ticks.system, 30u + 2 + 3 + 4);
  EXPECT_EQ(ticks.idle, 1000u + 7);

  std::uint64_t boot = 0;
  ASSERT_EQ(readBootTime(boot, root_), 0);  // found past a long interrupt line
  EXPECT_EQ(boot, 1797397643u);

  std::uint64_t resident = 0;
  ASSERT_EQ(readResidentBytes(resident, root_), 0);
  // The second field of statm is the resident size in pages: 435 pages of 4096 bytes are 1,781,760
  // bytes.
  EXPECT_EQ(resident, 435u * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));

  MemoryInfo memory;
  ASSERT_EQ(readMemoryInfo(memory, root_), 0);
  EXPECT_EQ(memory.totalBytes, 24682084ull * 1024);
  EXPECT_EQ(memory.availableBytes, 23231972ull * 1024);

  LoadAverage load;
  ASSERT_EQ(readLoadAverage(load, root_), 0);
  EXPECT_DOUBLE_EQ(load.one, 16.53);
  EXPECT_DOUBLE_EQ(load.fifteen, 6.55);
}

TEST_F(FakeProc, MalformedFilesAreErrors) {
  HostCpuTicks ticks;
  std::uint64_t value = 0;
  MemoryInfo memory;
  LoadAverage load;
  // A file that is not there gives the error of opening it. The texts written below exist but do
  // not parse, which must give EINVAL instead.
  EXPECT_EQ(readHostCpuTicks(ticks, root_), ENOENT);
  EXPECT_EQ(readBootTime(value, root_), ENOENT);
  EXPECT_EQ(readResidentBytes(value, root_), ENOENT);

  // Each file breaks its format in another way: a letter among the ticks, a boot time without a
  // number, one statm field where two are needed, no MemAvailable line, and a word in place of a
  // load figure.
  write("stat", "cpu  1 2 x 4\nbtime\n");
  write("self/statm", "12\n");
  write("meminfo", "MemTotal: 5 kB\n");
  write("loadavg", "1.0 nan-ish 3\n");
  EXPECT_EQ(readHostCpuTicks(ticks, root_), EINVAL);
  EXPECT_EQ(readBootTime(value, root_), EINVAL);
  EXPECT_EQ(readResidentBytes(value, root_), EINVAL);
  EXPECT_EQ(readMemoryInfo(memory, root_), EINVAL);
  EXPECT_EQ(readLoadAverage(load, root_), EINVAL);

  write("stat", "cpu0 1 2 3 4\n");  // no machine-wide line
  EXPECT_EQ(readHostCpuTicks(ticks, root_), EINVAL);
}

// Lines split at runs of spaces and tabs; a line with more fields than a
// reader looks at still counts them all where the count matters.
TEST_F(FakeProc, FieldsOfOneLine) {
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* file;
    std::string text;
    int error;
    // Rows that expect an error hold 0 here, and it is not compared.
    std::uint64_t value;  // user ticks, resident pages, available kB or boot seconds
  } cases[] = {
      {"stat", "cpu\t 11 \t2  3\t\t4\n", 0, 11},
      {"stat", "cpu  12 2 3 4 5 6 7 8 99 x\n", 0, 12},  // fields past steal are not read
      {"stat", "cpu  12 2 3\n", EINVAL, 0},
      {"stat", "cpu  12 2 3 4 5 6 7 x\n", EINVAL, 0},
      {"self/statm", "1\t\t 22 3\n", 0, 22},
      {"self/statm", "1 22", 0, 22},  // no line feed at the end
      {"self/statm", "   1\n22\n", EINVAL, 0},
      {"meminfo", "MemTotal: 8 kB\nMemAvailable:\t 5 \tkB\n", 0, 5},
      {"meminfo", "MemTotal: 8 kB\nMemAvailable: 5 kB 1\n", EINVAL, 0},
      {"meminfo", "MemTotal: 8 kB\nMemAvailable: 5\n", EINVAL, 0},
      {"stat", "cpu  1 2 3 4\nbtime \t 77 \n", 0, 77},
      {"stat", "cpu  1 2 3 4\nbtime 77 78\n", EINVAL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    write(c.file, c.text);
    const std::string_view file = c.file;
    // The row names no reader, so its text decides: a stat row that mentions btime goes to the
    // boot time reader, the other stat rows to the tick readers.
    if (file == "stat" && c.text.find("btime") != std::string::npos) {
      std::uint64_t boot = 0;
      EXPECT_EQ(readBootTime(boot, root_), c.error);
      if (c.error == 0) {
        EXPECT_EQ(boot, c.value);
      }
    } else if (file == "stat") {
      HostCpuTicks once, kept;
      EXPECT_EQ(readHostCpuTicks(once, root_), c.error);
      // A temporary LoadReader is made for each row, so no file kept open from an earlier row
      // plays a part.
      EXPECT_EQ(LoadReader(root_).hostCpuTicks(kept), c.error);
      if (c.error == 0) {
        EXPECT_EQ(once.user, c.value);
        EXPECT_EQ(kept.user, c.value);
        // Both stat rows that reach this point have 2 as their second number.
        EXPECT_EQ(kept.nice, 2u);
        EXPECT_EQ(kept.idle, once.idle);
      }
    } else if (file == "self/statm") {
      std::uint64_t once = 0, kept = 0;
      EXPECT_EQ(readResidentBytes(once, root_), c.error);
      EXPECT_EQ(LoadReader(root_).residentBytes(kept), c.error);
      if (c.error == 0) {
        EXPECT_EQ(once, c.value * page);
        EXPECT_EQ(kept, c.value * page);
      }
    } else {
      MemoryInfo memory;
      EXPECT_EQ(readMemoryInfo(memory, root_), c.error);
      if (c.error == 0) {
        EXPECT_EQ(memory.availableBytes, c.value * 1024);
      }
    }
  }
}

// The kept-open reader looks at the first line only, and only within one
// small read: a longer first line is malformed, whatever follows it.
TEST_F(FakeProc, LoadReaderReadsTheFirstLine) {
  // These are 12 bytes. The second row adds 4083 blanks, so its line feed is byte 4096 and the
  // line is still accepted. The third row has one blank more, which puts the line feed at byte
  // 4097 and makes the line malformed. The last row has no line feed in 9012 bytes.
  const std::string numbers = "cpu  5 2 3 4";
  struct Case {
    std::string stat;
    int error;
  } cases[] = {
      {numbers + "\n" + "cpu0 x\n" + std::string(9000, 'y') + "\n", 0},
      {numbers + std::string(4095 - numbers.size(), ' ') + "\n", 0},
      {numbers + std::string(4096 - numbers.size(), ' ') + "\nbtime 1\n", EINVAL},
      {numbers + std::string(9000, ' '), EINVAL},
  };
  LoadReader reader(root_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat.size());
    write("stat", c.stat);
    HostCpuTicks once, kept;
    // The one-shot reader is held to the same limit as the kept-open one.
    EXPECT_EQ(readHostCpuTicks(once, root_), c.error);
    EXPECT_EQ(reader.hostCpuTicks(kept), c.error);
    if (c.error == 0) {
      EXPECT_EQ(kept.user, 5u);
    }
  }
}

// The real user id comes from the status file's "Uid:" line, wherever it
// lies within the file's first 4 KiB.
TEST_F(FakeProc, RealUserIdsFromStatusFiles) {
  const std::string head = "Name:\tworker\nUmask:\t0022\nState:\tS (sleeping)\n";
  const std::string tail = "Gid:\t100\t100\t100\t100\nFDSize:\t64\n";
  // Pads the text before the Uid line so its number starts at `at`.
  auto uidAt = [&](std::size_t at, const std::string& number) {
    const std::string line = "\nUid:\t";
    const std::string pad(at - head.size() - line.size(), 'p');
    return head + pad + line + number + "\t" + number + "\t0\t0\n" + tail;
  };
  struct Case {
    std::string status;
    long uid;
  } cases[] = {
      {head + "Uid:\t1000\t1000\t1000\t1000\n" + tail, 1000},
      {uidAt(1020, "123456"), 123456},  // the number runs past a first small read
      {uidAt(1023, "4321"), 4321},
      {uidAt(1024, "4321"), 4321},
      {uidAt(1026, "42"), 42},  // the line's key cut by the first read
      {uidAt(1018, "1"), 1},
      {uidAt(3000, "65534"), 65534},
      {uidAt(4200, "65534"), -1},  // past the first 4 KiB
      {head + tail, -1},
      {head + "Uid:\tnobody\n", -1},
      {head + "Uid:\t-5\n", -1},
      {head + "Uid:\t77", 77},  // no line feed at the end
      {head + std::string(1100, 'p') + "\nUid:\t\t", -1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The pid is 100 plus the row number, so that a sample, which may come in any order, leads
    // back to its row.
    const int pid = 100 + static_cast<int>(i);
    write(std::to_string(pid) + "/stat", stat(pid, "worker", 1, 2, 3));
    write(std::to_string(pid) + "/status", cases[i].status);
  }
  // Pid 300 lies past the rows of the table and has no status file; its user id must be -1.
  write("300/stat", stat(300, "no status", 1, 2, 3));
  const auto samples = sampleProcesses(root_);
  // A process whose user id cannot be read is still sampled, so the rows expecting -1 count as
  // well.
  ASSERT_EQ(samples.size(), std::size(cases) + 1);
  for (const ProcessSample& sample : samples) {
    const std::size_t i = static_cast<std::size_t>(sample.pid - 100);
    SCOPED_TRACE(sample.pid);
    EXPECT_EQ(sample.realUid, i < std::size(cases) ? cases[i].uid : -1);
  }
}

// A process of the same user may be inspected and one of another user only by root. An unknown
// owner, -1, is refused even to root. The rights object and the free function must agree on each
// case.
TEST(Proc, InspectionRights) {
  const InspectionRights rights;
  const long self = static_cast<long>(getuid());
  const bool root = geteuid() == 0;
  const struct {
    long uid;
    bool allowed;
  } cases[] = {{self, true}, {-1, false}, {self + 1, root}, {0, root || self == 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(rights.allow(c.uid), c.allowed);
    EXPECT_EQ(mayInspect(c.uid), c.allowed);
  }
}

// The kept-open reader gives what the one-shot readers give, reads each file
// from its start every time (a value that changed is seen), and opens a file
// again after a read failed.
TEST_F(FakeProc, LoadReaderReadsItsKeptFilesAgainFromTheStart) {
  LoadReader reader(root_);
  HostCpuTicks ticks;
  std::uint64_t resident = 0;
  // Neither file exists yet. The steps below use this same reader, so it must try to open the
  // files again and not hold on to the failure.
  EXPECT_EQ(reader.hostCpuTicks(ticks), ENOENT);
  EXPECT_EQ(reader.residentBytes(resident), ENOENT);

  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  struct Step {
    std::string stat, statm;
    int error;
    // Idle includes the time spent waiting for I/O, hence 1007 for 1000 and 7 in the first step.
    // The second step has no such field and gives 8.
    std::uint64_t user, idle, pages;
  } steps[] = {
      {"cpu  100 5 30 1000 7 2 3 4 0 0\ncpu0 1 2 3 4\n", "765 435 407 5 0 123 0\n", 0, 100, 1007, 435},
      // Shorter than before: nothing of the earlier text is left over.
      {"cpu  9 5 30 8\n", "7 6\n", 0, 9, 8, 6},
      {"cpu  1 2 x 4\n", "12\n", EINVAL, 0, 0, 0},
      {"cpu  200 5 30 2000 0 0 0 0\n", "765 500\n", 0, 200, 2000, 500},
  };
  for (const Step& step : steps) {
    write("stat", step.stat);  // rewritten in place, as the kernel regenerates it
    write("self/statm", step.statm);
    HostCpuTicks once;
    std::uint64_t onceResident = 0;
    EXPECT_EQ(reader.hostCpuTicks(ticks), step.error) << step.stat;
    EXPECT_EQ(readHostCpuTicks(once, root_), step.error);
    EXPECT_EQ(reader.residentBytes(resident), step.error) << step.statm;
    EXPECT_EQ(readResidentBytes(onceResident, root_), step.error);
    // What the output holds after a failed read is not checked. The step after the malformed one
    // must succeed again with the same reader.
    if (step.error != 0) continue;
    EXPECT_EQ(ticks.user, step.user);
    EXPECT_EQ(ticks.idle, step.idle);
    EXPECT_EQ(ticks.user, once.user);
    EXPECT_EQ(ticks.system, once.system);
    EXPECT_EQ(resident, step.pages * page);
  }
}

// A child after fork reads its own memory, not its parent's through the
// files the parent opened.
TEST(Proc, LoadReaderAfterForkReadsTheChild) {
  LoadReader reader;
  std::uint64_t parent = 0;
  // Both reads come before the fork so that the reader already has its files open when the child
  // inherits it. An open file under /proc/self stays tied to the process that opened it.
  ASSERT_EQ(reader.residentBytes(parent), 0);
  HostCpuTicks ticks;
  ASSERT_EQ(reader.hostCpuTicks(ticks), 0);
  EXPECT_GT(ticks.user + ticks.system + ticks.idle, 0u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr std::size_t kGrowth = 128u << 20;
    std::uint64_t before = 0, after = 0;
    // The child leaves by _exit, which skips the exit handlers and buffered output it inherited
    // from the test program. Codes 2 and 3 tell a failed read and a failed allocation apart from a
    // wrong figure.
    if (reader.residentBytes(before) != 0) ::_exit(2);
    auto* block = static_cast<volatile char*>(std::malloc(kGrowth));
    if (block == nullptr) ::_exit(3);
    // Memory from malloc becomes resident only when it is touched, so one byte is written in each
    // 4096. volatile keeps the compiler from dropping these writes.
    for (std::size_t i = 0; i < kGrowth; i += 4096) block[i] = 1;
    // A rise of half the block, 64 MiB, is enough to pass, which leaves room for pages that are
    // not resident. The parent allocates no such block, so its figure would not show the rise.
    if (reader.residentBytes(after) != 0) ::_exit(2);
    ::_exit(after >= before + kGrowth / 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the child read its parent's memory";
}

TEST_F(FakeProc, ProcessGroupsAndStartTimes) {
  // "pid (name) state ppid pgrp ..." with the start ticks in field 22.
  auto line = [](int pid, char state, int group, unsigned long start) {
    // Unlike stat(), this line lets a test choose the state and the process group, which are
    // fields 3 and 5.
    return std::to_string(pid) + " (p) " + state + " 1 " + std::to_string(group) +
           " 1 0 -1 4194304 10 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(start) + " 0 0\n";
  };
  write("stat", "cpu  1 2 3 4\nbtime 1000\n");
  write("50/stat", line(50, 'Z', 50, 100));  // an exited leader
  write("51/stat", line(51, 'S', 50, 250));
  write("52/stat", line(52, 'R', 50, 300));
  write("53/stat", line(53, 'Z', 50, 300));  // ended, not yet reaped
  write("60/stat", line(60, 'S', 60, 300));
  write("61/stat", "61 (cut) S 1\n");
  // Pids 1000 to 1255 give group 70 exactly 256 members, the most that a listing holds. Pid 1256
  // goes to group 71, which pid 2000 joins below.
  for (int i = 0; i < 257; ++i) {
    const int pid = 1000 + i;
    write(std::to_string(pid) + "/stat", line(pid, 'S', i < 256 ? 70 : 71, 1));
  }
  write("2000/stat", line(2000, 'S', 71, 1));

  struct Case {
    int group;
    int error;
    std::size_t count;
  };
  // Group 50 counts two of its four processes, as those in state Z have ended. A group without
  // members is an empty result and no error, while group 0 is refused.
  const Case cases[] = {{50, 0, 2}, {60, 0, 1}, {70, 0, 256}, {71, 0, 2}, {99, 0, 0}, {0, EINVAL, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    // The list starts with a foreign entry: a listing that appended to it, or left it there on an
    // error, would give a wrong count.
    std::vector<int> members{42};
    EXPECT_EQ(processGroupMembers(c.group, members, root_), c.error);
    EXPECT_EQ(members.size(), c.count);
  }
  std::vector<int> members;
  ASSERT_EQ(processGroupMembers(50, members, root_), 0);
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<int>{51, 52}));
  // One more member than a listing holds fails it.
  write("1256/stat", line(1256, 'S', 70, 1));
  EXPECT_EQ(processGroupMembers(70, members, root_), E2BIG);
  // A group that is too large leaves an empty list, not its first 256 members.
  EXPECT_TRUE(members.empty());
  EXPECT_NE(processGroupMembers(50, members, root_ + "/missing"), 0);

  const long hz = clockTicksPerSecond();
  std::int64_t micros = 0;
  ASSERT_EQ(readProcessStartMicroseconds(51, micros, root_), 0);
  // The boot time of 1000 s plus 250 ticks: at 100 ticks a second this is 1,002,500,000
  // microseconds.
  EXPECT_EQ(micros, 1000 * 1000000ll + 250 * 1000000ll / hz);
  // A stat line that is cut short and a process that is not there give the same error.
  EXPECT_EQ(readProcessStartMicroseconds(61, micros, root_), ESRCH);
  EXPECT_EQ(readProcessStartMicroseconds(77, micros, root_), ESRCH);
  // The start is counted from boot, so without a btime line it cannot be worked out, although the
  // process itself is readable.
  write("stat", "cpu  1 2 3 4\n");
  EXPECT_EQ(readProcessStartMicroseconds(51, micros, root_), EINVAL);
}

// The real figures of this machine.
TEST(Proc, ThisMachine) {
  const auto self = sampleProcess(getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->name, processName(getpid()));
  EXPECT_FALSE(self->name.empty());

  const auto all = sampleProcesses();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const ProcessSample& s) {
    // The start ticks stay the same for the life of a process, unlike its CPU time, so two samples
    // taken at different moments can be compared by them.
    return s.pid == getpid() && s.startTicks == self->startTicks;
  }));

  HostCpuTicks ticks;
  ASSERT_EQ(readHostCpuTicks(ticks), 0);
  EXPECT_GT(ticks.user + ticks.system + ticks.idle, 0u);
  std::uint64_t resident = 0;
  ASSERT_EQ(readResidentBytes(resident), 0);
  EXPECT_GT(resident, 0u);
  std::uint64_t boot = 0;
  ASSERT_EQ(readBootTime(boot), 0);
  EXPECT_LT(boot, static_cast<std::uint64_t>(std::time(nullptr)));
  MemoryInfo memory;
  ASSERT_EQ(readMemoryInfo(memory), 0);
  EXPECT_GE(memory.totalBytes, memory.availableBytes);
}

TEST(Proc, ThisProcessGroupAndStart) {
  std::vector<int> members;
  ASSERT_EQ(processGroupMembers(getpgrp(), members), 0);
  // Only this process is sure to be in the group; a shell or build tool may have put others there.
  EXPECT_NE(std::find(members.begin(), members.end(), getpid()), members.end());
  std::int64_t started = 0;
  ASSERT_EQ(readProcessStartMicroseconds(getpid(), started), 0);
  std::uint64_t boot = 0;
  ASSERT_EQ(readBootTime(boot), 0);
  EXPECT_GE(started, static_cast<std::int64_t>(boot) * 1000000);
  // std::time drops the fraction of a second, so one second is added: at 10.9 s it gives 10, and a
  // start at 10.5 s must still pass.
  EXPECT_LE(started, static_cast<std::int64_t>(std::time(nullptr) + 1) * 1000000);
}

}  // namespace
}  // namespace ostrel::system
