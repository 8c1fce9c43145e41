// The inventory tool as the uninstall scripts run it, against a simulated
// audio server of the test's own (found through CORVALE_SYSTEM_ROOT).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/simaudio/tests/ServerFixture.h"

namespace {

using namespace ostrel::simaudio::testing;
using ostrel::simaudio::kSystemRootVariable;

// The programs under test are launched as real processes; the build has to define these macros.
const std::string kDaemon = CORVALE_SIMAUDIOD;
const std::string kCtl = CORVALE_SIMAUDIOCTL;
const std::string kProbe = CORVALE_SIMAUDIO_PROBE;
const std::string kTool = CORVALE_SONICOUNT;
constexpr const char* kUsb = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";

// Every test gets a fresh server under its own root. A server that does not stop with status 0
// fails the test even when the test's own checks passed.
class SonicountIntegration : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.start(kDaemon, root)) << daemon.errorOutput(); }
  void TearDown() override { EXPECT_EQ(daemon.stop(), 0) << daemon.errorOutput(); }

  // The tool finds its server through the environment, so the root given here decides which server
  // it meets.
  Result tool(const std::vector<std::string>& args, const TempRoot& at) {
    return run(kTool, args, {std::string(kSystemRootVariable) + "=" + at.path()});
  }
  Result tool(const std::vector<std::string>& args = {}) { return tool(args, root); }
  // A failed ASSERT leaves only this helper; the calling test carries on with its next statement.
  void ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root.path()});
    const Result r = run(kCtl, args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The application's own process: a client whose bundle says it is Corvale.
  void startApplication() {
    // Builds a minimal application bundle around a copy of the probe. The identifier in Info.plist
    // has to equal kApplicationBundleId, and the copied file's name has to match
    // CFBundleExecutable.
    const std::filesystem::path contents =
        std::filesystem::path(place.path()) / "Corvale.app" / "Contents";
    std::filesystem::create_directories(contents / "MacOS");
    std::ofstream(contents / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.quarrytone.corvale</string>"
           "<key>CFBundleExecutable</key><string>Corvale</string></dict></plist>\n";
    const std::filesystem::path exe = contents / "MacOS" / "Corvale";
    std::filesystem::copy_file(kProbe, exe, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(application.start(exe.string(), {"play", kUsb},
                                  {std::string(kSystemRootVariable) + "=" + root.path()}));
    // The scan must not run before the application has become a client; this line is taken as the
    // sign that it is playing.
    ASSERT_EQ(application.readLine(), "playing 0");
  }

  // Members are destroyed in reverse order, so the directories outlive the process objects that
  // use them.
  TempRoot root, place;
  Daemon daemon;
  Child application;
};

// Playing sets only the output column and recording only the input column; a client without a
// bundle gets "-".
TEST_F(SonicountIntegration, ListsForeignClientsWithTheirBundleAndState) {
  ctl({"play", "4242", kUsb, "--bundle", "com.example.player"});
  ctl({"record", "4243", kUsb});
  const Result r = tool();
  EXPECT_EQ(r.status, 0) << r.err;
  // The tool, a client itself, never lists itself.
  EXPECT_EQ(r.out, "4242\tcom.example.player\t1\t0\t1\n4243\t-\t1\t1\t0\n");
  EXPECT_EQ(r.err, "");
}

// One server goes through three states: application alone, a second client added, that client
// gone. The scan never looks at running state, so the last "empty" needs the client to leave the
// list, not merely fall idle.
TEST_F(SonicountIntegration, ReloadScanTellsTheApplicationFromOthers) {
  startApplication();
  Result r = tool({"--uninstall-reload-scan"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "empty\n");
  ctl({"play", "4242", kUsb, "--bundle", "com.example.player"});
  r = tool({"--uninstall-reload-scan"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "external\n");
  ctl({"stop", "4242"});
  EXPECT_EQ(tool({"--uninstall-reload-scan"}).out, "empty\n");
}

// The first client plays, so its output is 1, while the server is told to report running 0. The
// second client shows that the listing continues after the contradiction and that the status still
// ends at 3.
TEST_F(SonicountIntegration, InconsistentStateIsUnknownAndEndsWithThree) {
  ctl({"play", "4244", kUsb, "--bundle", "com.example.odd", "--reported-running", "0"});
  ctl({"play", "4245", kUsb, "--bundle", "com.example.fine"});
  const Result r = tool();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out,
            "4244\tcom.example.odd\tunknown\tunknown\tunknown\n"
            "4245\tcom.example.fine\t1\t0\t1\n");
  EXPECT_EQ(r.err, "Corvale audio inventory: overall IO state is unavailable for PID 4244\n");
}

// Tab, newline and carriage return each become one space, so the row keeps exactly five fields.
TEST_F(SonicountIntegration, BundleWithTabsAndLineBreaksStaysOnOneLine) {
  ctl({"play", "4246", kUsb, "--bundle", "com.example\tplayer\nnext\rline"});
  const Result r = tool();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "4246\tcom.example player next line\t1\t0\t1\n");
}

// Near misses: an unknown option, wrong case, a surplus argument, a repeated one and a trailing
// letter. Modes are matched exactly, and a refusal shows only in the status.
TEST_F(SonicountIntegration, UsageErrorsPrintNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"--list"},
      {"--Uninstall-Reload-Scan"},
      {"--uninstall-reload-scan", "extra"},
      {"--self-test", "--self-test"},
      {"--uninstall-reload-scanx"},
  };
  for (const auto& args : cases) {
    const Result r = tool(args);
    EXPECT_EQ(r.status, 64) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out + r.err, "") << ::testing::PrintToString(args);
  }
}

// Uses no fixture, so no server is started for this root. Both reading modes must report that
// through status 2 alone, without a message.
TEST(SonicountWithoutServer, AbsentServerGivesTwo) {
  TempRoot empty;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--uninstall-reload-scan"}}) {
    const Result r = run(kTool, args, {std::string(kSystemRootVariable) + "=" + empty.path()});
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out + r.err, "");
  }
}

}  // namespace
