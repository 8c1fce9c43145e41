// Machine facts from a tree of files of our own.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/system/SystemInfo.h"

namespace ostrel::system {
namespace {

class SystemInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/systeminfo.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Makes the parent folders and closes the file before it returns, so the text is there for the
  // next read.
  void write(const std::string& relative, const std::string& bytes) {
    const std::filesystem::path path = std::filesystem::path(root_) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string root_;
};

TEST_F(SystemInfoTest, ReadsEveryFact) {
  write("etc/os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  write("sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
  // The second processor carries another model name, which shows that the first one is taken.
  write("proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
        "processor\t: 1\nmodel name\t: Other\n");
  write("proc/meminfo", "MemTotal:       16384000 kB\nMemFree: 1 kB\nMemAvailable:    8000000 kB\n");
  const SystemInfo info = readSystemInfo(root_);
  // The kernel release is that of the machine running the test, so only the text before it can be
  // compared. rfind with position 0 looks at the start alone.
  EXPECT_EQ(info.osVersion.rfind("Debian GNU/Linux 12 (bookworm), kernel ", 0), 0u) << info.osVersion;
  // Something must follow the prefix, be it the release or "unknown".
  EXPECT_GT(info.osVersion.size(), std::string("Debian GNU/Linux 12 (bookworm), kernel ").size());
  EXPECT_EQ(info.hardwareModel, "Standard PC (Q35 + ICH9, 2009)");
  EXPECT_EQ(info.processor, "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(info.physicalMemoryBytes, 16384000ull * 1024);
  EXPECT_EQ(info.thermalState, 0);
  EXPECT_FALSE(info.lowPowerMode);
}

TEST_F(SystemInfoTest, UnreadableFactsAreUnknown) {
  // The tree is empty, so each fact read from a file is missing. The kernel release does not come
  // from the tree, so only the first half of the system text is checked.
  const SystemInfo info = readSystemInfo(root_);
  EXPECT_EQ(info.osVersion.rfind("unknown, kernel ", 0), 0u) << info.osVersion;
  EXPECT_EQ(info.hardwareModel, "unknown");
  EXPECT_EQ(info.processor, "unknown");
  EXPECT_EQ(info.physicalMemoryBytes, 0u);
}

TEST_F(SystemInfoTest, TextsAreOnePrintableLineOfBoundedLength) {
  // In the file the value reads Odd, a backslash, a double quote, a tab and OS. The backslash
  // goes, the quote stays and the tab becomes a space.
  write("etc/os-release", "PRETTY_NAME='Odd\\\"\tOS'\n");
  // The inner line feed becomes a space. The control byte and the last line feed also become
  // spaces, which are then trimmed with the other blanks at the ends.
  write("sys/class/dmi/id/product_name", "  Model\nwith a line break\x01  \n");
  write("proc/cpuinfo", "model name : " + std::string(300, 'x') + "\n");
  const SystemInfo info = readSystemInfo(root_);
  EXPECT_EQ(info.osVersion.rfind("Odd\" OS, kernel ", 0), 0u) << info.osVersion;
  EXPECT_EQ(info.hardwareModel, "Model with a line break");
  // 300 characters are cut to the limit of 128; each is one byte, so the cut falls exactly there.
  EXPECT_EQ(info.processor, std::string(128, 'x'));
}

TEST(HostClock, MovesForwardInNanosecondsWithUnitTimebase) {
  const auto a = hostTimeNanoseconds();
  const auto b = hostTimeNanoseconds();
  // Two readings in a row may be equal, so the clock is only required not to go back.
  EXPECT_LE(a, b);
  EXPECT_EQ(hostTimebase().numerator, 1u);
  EXPECT_EQ(hostTimebase().denominator, 1u);
}

}  // namespace
}  // namespace ostrel::system
