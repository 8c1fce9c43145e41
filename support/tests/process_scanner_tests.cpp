#include <gtest/gtest.h>

#include <unistd.h>
#include <string>
#include <vector>

#include "support/ProcessScanner.h"

namespace ostrel::systemdiagnostics {
namespace {

constexpr std::uint64_t kSecond = 1000000000ull;  // nanoseconds

ProcessUsage usage(std::int32_t pid, std::string name, std::uint64_t cpuNs,
                   std::uint64_t start = 100) {
  return {pid, start, cpuNs, std::move(name)};
}

TEST(ProcessScanner, SharesSinceThePreviousScan) {
  ProcessScanner scanner;
  EXPECT_TRUE(scanner.scan(1000, {usage(1, "busy", 10 * kSecond)}).empty());  // records only
  EXPECT_TRUE(scanner.hasScanned());
  // 30 s of CPU over 60 s is half a core.
  const auto top = scanner.scan(61000, {usage(1, "busy", 40 * kSecond)});
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].name, "busy");
  EXPECT_EQ(top[0].share, 50000u);
}

TEST(ProcessScanner, SkipsReusedIdsIdleProcessesAndEmptyNames) {
  ProcessScanner scanner;
  scanner.scan(0, {usage(1, "reused", 0, 100), usage(2, "idle", 5 * kSecond),
                   usage(3, "\0hidden", 0), usage(4, "ended", 0)});
  const auto top = scanner.scan(
      10000, {usage(1, "reused", 9 * kSecond, 200),  // same id, another start time
              usage(2, "idle", 5 * kSecond), usage(3, std::string("\0hidden", 7), 9 * kSecond),
              usage(5, "new", 9 * kSecond)});
  EXPECT_TRUE(top.empty());
  // The ended process is forgotten; the re-used id is remembered with its new start.
  const auto next = scanner.scan(20000, {usage(1, "reused", 19 * kSecond, 200)});
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].share, 100000u);
}

TEST(ProcessScanner, LimitsOrdersAndKeepsThree) {
  ProcessScanner scanner;
  std::vector<ProcessUsage> first = {usage(1, "b", 0), usage(2, "ab", 0), usage(3, "a", 0),
                                     usage(4, "c", 0), usage(5, "huge", 0)};
  scanner.scan(1000, first);
  // One millisecond later: 1 ms of CPU is 100 %, 2000 s far beyond the limit.
  const auto top =
      scanner.scan(1001, {usage(1, "b", 1000000), usage(2, "ab", 1000000), usage(3, "a", 1000000),
                          usage(4, "c", 500000), usage(5, "huge", 2000 * kSecond)});
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].name, "huge");
  EXPECT_EQ(top[0].share, 100000000u);
  // Equal shares by name, byte-wise; a prefix comes first.
  EXPECT_EQ(top[1].name, "a");
  EXPECT_EQ(top[2].name, "ab");
  EXPECT_EQ(top[1].share, 100000u);
}

TEST(ProcessScanner, ClockGoingBackMeasuresNothingButReplacesTheMap) {
  ProcessScanner scanner;
  scanner.scan(5000, {usage(1, "p", 0)});
  EXPECT_TRUE(scanner.scan(4000, {usage(1, "p", kSecond)}).empty());
  const auto top = scanner.scan(5000, {usage(1, "p", 2 * kSecond)});
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].share, 100000u);  // measured from the reading at 4000
}

TEST(ProcessScanner, TruncatedShareBelowOneIsSkipped) {
  ProcessScanner scanner;
  scanner.scan(0, {usage(1, "p", 0)});
  // 9 ns over 1000 s is 0.0000009 thousandths of a percent.
  EXPECT_TRUE(scanner.scan(1000000, {usage(1, "p", 9)}).empty());
}

TEST(CleanProcessName, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string e = "\xC3\xA9";  // é
  const Case cases[] = {
      {"tab", "a\tb", "a?b"},
      {"DEL", "a\x7F", "a?"},
      {"40 ASCII bytes", std::string(40, 'x'), std::string(32, 'x')},
      {"cut inside a two-byte character", std::string(31, 'x') + e, std::string(31, 'x')},
      {"cut inside a three-byte character", std::string(30, 'x') + "\xE2\x82\xAC",
       std::string(30, 'x')},
      {"cut inside a four-byte character", std::string(29, 'x') + "\xF0\x9F\x8E\xB5",
       std::string(29, 'x')},
      {"complete two-byte character at the end", std::string(30, 'x') + e,
       std::string(30, 'x') + e},
      {"lone 0xFF in the middle",
       "ab\xFF"
       "cd",
       "ab?cd"},
      {"NUL", std::string("ab\0cd", 5), "ab"},
      {"overlong form",
       "a\xC0\xAF"
       "b",
       "a??b"},
      {"surrogate",
       "a\xED\xA0\x80"
       "b",
       "a???b"},
      {"above U+10FFFF",
       "a\xF4\x90\x80\x80"
       "b",
       "a????b"},
      // A bad byte elsewhere and a character cut at 32 bytes: the cut-short
      // tail goes, the bad byte becomes "?".
      {"bad byte and a cut character", "\xFF" + std::string(30, 'x') + e,
       "?" + std::string(30, 'x')},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanProcessName(c.in), c.out) << c.name;
  }
}

TEST(CaptureProcesses, FindsThisProcess) {
  const auto usages = captureProcesses();
  bool found = false;
  for (const ProcessUsage& u : usages) {
    EXPECT_LE(u.name.size(), 33u);
    if (u.pid == getpid()) found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace ostrel::systemdiagnostics
