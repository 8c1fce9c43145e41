// The built Corvale program run as a new user would run it: a fresh $HOME, a
// temporary system root, and simaudiod serving that root where audio is needed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/cf/Value.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/simaudio/Client.h"
#include "platform/simaudio/tests/ServerFixture.h"

namespace ostrel::app {
namespace {

using simaudio::testing::Daemon;
using simaudio::testing::Result;
using simaudio::testing::TempRoot;

constexpr const char* kProgram = CORVALE_PROGRAM;
constexpr const char* kUsage =
    "Usage: Corvale [--restore-target | --restore-ostr | --register-login-item | "
    "--unregister-login-item | --login-item-status | --diagnose] "
    "[--confirmed-installer-direct-handoff=UUID]\n";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    ASSERT_FALSE(root_.path().empty());
  }
  Result corvale(const std::vector<std::string>& args) {
    return simaudio::testing::run(kProgram, args,
                                  {"HOME=" + home_.path(), "XDG_CONFIG_HOME=" + home_.path() + "/.config",
                                   std::string(simaudio::kSystemRootVariable) + "=" + root_.path(),
                                   "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LANG=C"});
  }
  TempRoot home_;
  TempRoot root_;
};

TEST_F(ProgramTest, HelpPrintsExactlyTheUsageLine) {
  const Result r = corvale({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");
}

TEST_F(ProgramTest, EveryStartDropsTheLegacyForcedEnglishOnly) {
  EXPECT_EQ(corvale({"--help"}).status, 0);
  EXPECT_TRUE(std::filesystem::is_empty(home_.path())) << "nothing to clean, nothing written";

  const std::string prefs = home_.path() + "/Library/Preferences";
  {
    foundation::UserDefaults defaults("com.quarrytone.corvale", prefs);
    defaults.setArray("AppleLanguages", {cf::Value::string("en")});
    defaults.setBool("CorvaleAppleLanguagesForceRemoved", true);
    defaults.setBool("volumeEnabled", true);
    ASSERT_TRUE(defaults.synchronize());
  }
  EXPECT_EQ(corvale({"--help"}).status, 0);
  const auto domain = foundation::UserDefaults::persistentDomainFor("com.quarrytone.corvale", prefs);
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->count("AppleLanguages"), 0u);
  EXPECT_EQ(domain->count("CorvaleAppleLanguagesForceRemoved"), 0u);
  EXPECT_EQ(domain->count("volumeEnabled"), 1u);
}

TEST_F(ProgramTest, ABadConsentTokenExits64OnStandardError) {
  for (const std::string token :
       {"0E6A1C2B3D4F4A5B8C7D9E0F1A2B3C4D", "0E6A1C2B-3D4F-4A5B-8C7D-9E0F1A2B3C4", ""}) {
    const Result r = corvale({"--help", "--confirmed-installer-direct-handoff=" + token});
    EXPECT_EQ(r.status, 64) << token;
    EXPECT_EQ(r.out, "") << token;
    EXPECT_EQ(r.err, "Invalid installer consent transaction token.\n") << token;
  }
}

TEST_F(ProgramTest, LoginItemStatusInAFreshHome) {
  const Result r = corvale({"--login-item-status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Login item status: not registered.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ProgramTest, RelaunchEnvironmentFromTheBuiltBundle) {
  const Result r = corvale({"--self-test-relaunch-environment"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Relaunch environment self-test passed.\n");
}

TEST_F(ProgramTest, BadParentIdsExit64AtOnce) {
  for (const std::string arg : {"--restore-built-in-after-parent=", "--relaunch-after-parent=12a",
                                "--restore-built-in-after-parent=1",
                                "--restore-built-in-after-parent=2147483648"}) {
    const Result r = corvale({arg});
    EXPECT_EQ(r.status, 64) << arg;
    EXPECT_EQ(r.out + r.err, "") << arg;
  }
}

// The pid of a process that has exited and been reaped.
pid_t reapedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return pid;
}

TEST_F(ProgramTest, AnInstallationInProgressRefusesTheStartAndTheRestore) {
  const std::string db = root_.path() + "/private/var/db";
  std::filesystem::create_directories(db);
  { std::ofstream(db + "/com.quarrytone.corvale.install-lock") << ""; }
  const Result start = corvale({"--allow-noncanonical-run"});
  EXPECT_EQ(start.status, 75);
  EXPECT_EQ(start.out, "");
  EXPECT_EQ(start.err,
            "Corvale installation transaction is active, malformed or incomplete; audio startup "
            "refused.\n");
  const pid_t parent = reapedPid();
  ASSERT_GT(parent, 0);
  const Result restore = corvale({"--restore-built-in-after-parent=" + std::to_string(parent)});
  EXPECT_EQ(restore.status, 75);
  EXPECT_EQ(restore.out + restore.err, "");
}

// The uid of each default output, from the server's state.
std::map<std::string, std::string> defaults(const Daemon& daemon) {
  const auto reply = simaudio::sendControl(daemon.socket(), R"({"op":"state"})");
  std::map<std::string, std::string> out;
  if (!reply.reached) return out;
  const auto state = nlohmann::json::parse(reply.text, nullptr, false);
  if (state.is_discarded()) return out;
  for (const char* key : {"defaultOutput", "defaultSystemOutput"}) {
    if (state.contains(key) && state[key].is_string()) out[key] = state[key].get<std::string>();
  }
  return out;
}

// simaudiod on the test's root with the driver's device as both defaults.
class ProgramAudioTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    ASSERT_TRUE(daemon_.start(CORVALE_SIMAUDIOD, root_)) << daemon_.errorOutput();
    for (const char* system : {"false", "true"}) {
      const auto reply = simaudio::sendControl(
          daemon_.socket(), std::string(R"({"op":"default","uid":")") +
                                simaudio::kDriverDeviceUid + R"(","system":)" + system + "}");
      ASSERT_TRUE(reply.done) << reply.text;
    }
    const auto before = defaults(daemon_);
    ASSERT_EQ(before.at("defaultOutput"), simaudio::kDriverDeviceUid);
    ASSERT_EQ(before.at("defaultSystemOutput"), simaudio::kDriverDeviceUid);
  }
  void TearDown() override { EXPECT_EQ(daemon_.stop(), 0) << daemon_.errorOutput(); }
  Daemon daemon_;
};

TEST_F(ProgramAudioTest, RestoreAfterAReapedParentMovesBothDefaultsToTheSpeakers) {
  const pid_t parent = reapedPid();
  ASSERT_GT(parent, 0);
  const Result r = corvale({"--restore-built-in-after-parent=" + std::to_string(parent)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  const auto after = defaults(daemon_);
  EXPECT_EQ(after.at("defaultOutput"), "BuiltInSpeakerDevice");
  EXPECT_EQ(after.at("defaultSystemOutput"), "BuiltInSpeakerDevice");
}

TEST_F(ProgramAudioTest, RelaunchHandsBackAndOpensTheBundleAgain) {
  const pid_t parent = reapedPid();
  ASSERT_GT(parent, 0);
  const Result r = corvale({"--relaunch-after-parent=" + std::to_string(parent)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  const auto after = defaults(daemon_);
  EXPECT_EQ(after.at("defaultOutput"), "BuiltInSpeakerDevice");
  EXPECT_EQ(after.at("defaultSystemOutput"), "BuiltInSpeakerDevice");
}

}  // namespace
}  // namespace ostrel::app
