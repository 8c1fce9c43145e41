/*
 * Runs the two command-line modes that wait for a parent process to exit, hand the sound output
 * back to the built-in speakers and, for a relaunch, open the app bundle. The fixture swaps the
 * process-wide ports for lambdas that read its fields and count their calls, so a test sets
 * fields, calls an entry point, then checks the exit code and the counters. No lambda really
 * sleeps, so long retry loops finish at once. Set-up saves the real ports and tear-down puts them
 * back, because the lambdas point into the fixture.
 */
#include "app/AfterParent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/tests/output_fixture.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "settings/Settings.h"

namespace ostrel::app {
namespace {

namespace fsys = std::filesystem;
using audio::testing::kDriver;
using audio::testing::kSpeakers;
using audio::testing::kStudio;
using audio::testing::standardMachine;
using Op = simaudio::Call::Op;

std::string restoreArg(const std::string& pid) {
  return std::string(kRestoreBuiltInAfterParentPrefix) + pid;
}
std::string relaunchArg(const std::string& pid) {
  return std::string(kRelaunchAfterParentPrefix) + pid;
}

// The in-process audio model, temporary settings, and scripted process, lock and
// opener ports that count their calls.
class AfterParentTest : public audio::testing::MachineTest {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable string, which
    // afterwards holds the path of the new folder.
    std::string pattern = (fsys::temp_directory_path() / "corvale-afterparent-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    defaults_ = std::make_shared<foundation::UserDefaults>("com.quarrytone.corvale.afterparent",
                                                          root_.string());
    load(standardMachine());
    // The copy must be taken before the first port is replaced. Lambdas left installed after the
    // test would hold a dangling pointer to this fixture.
    saved_ = afterParentPorts();
    AfterParentPorts& p = afterParentPorts();
    p.probe = [this](pid_t pid) {
      ++probes;
      probed = pid;
      // The first aliveProbes calls return aliveErrno and later ones return ESRCH, no such
      // process. With aliveProbes at 2, the third probe is the first to find the parent gone.
      return probes > aliveProbes ? ESRCH : aliveErrno;
    };
    p.sleep = [this](std::chrono::milliseconds pause) {
      ++sleeps;
      EXPECT_EQ(pause.count(), 100);
    };
    p.installLockPresent = [this] { return installLock; };
    p.installerStartupState = [this] { return installerState; };
    p.acquireInstanceLock = [this] {
      ++lockTries;
      // An attempt that gave up without releasing the lock would fail here on the next try, so the
      // retry tests also check the release between attempts.
      EXPECT_FALSE(locked);
      if (lockBusy) return false;
      locked = true;
      return true;
    };
    p.releaseInstanceLock = [this] { locked = false; };
    p.audioPort = [this]() -> std::shared_ptr<audio::CoreAudioPort> {
      ++portCalls;
      return noPort ? nullptr : port_;
    };
    p.defaults = [this] { return defaults_; };
    p.bundlePath = [this] { return bundlePath; };
    p.openBundle = [this](const std::string& path) {
      // The path is recorded before the result is known, so a failed open also counts in opened.
      opened.push_back(path);
      EXPECT_FALSE(locked) << "the lock is released before the bundle opens";
      return openSucceeds;
    };
  }
  void TearDown() override {
    afterParentPorts() = saved_;
    foundation::Bundle::setMainForTesting(nullptr);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of tear-down.
    fsys::remove_all(root_, ec);
  }

  // The position of the first write of `selector`, or -1.
  int firstWrite(std::uint32_t selector) const {
    const auto all = writes();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].selector == selector) return int(i);
    // As -1 is below every real index, a less-than check on two positions means something only
    // after the left one is known to be at least 0.
    return -1;
  }

  fsys::path root_;
  std::shared_ptr<foundation::UserDefaults> defaults_;
  AfterParentPorts saved_;
  int aliveProbes = 0, aliveErrno = 0, probes = 0, sleeps = 0, lockTries = 0, portCalls = 0;
  pid_t probed = 0;
  // The defaults describe a run that succeeds: no installation, a free lock, a working port and an
  // opener that works. Each test changes just what it needs.
  bool installLock = false, lockBusy = false, locked = false, noPort = false, openSucceeds = true;
  int installerState = 0;
  std::optional<std::string> bundlePath = std::string("/Applications/Corvale.app");
  std::vector<std::string> opened;
};

TEST(ParentPid, OnlyAWholeNumberInRangeThatIsNotOurs) {
  const std::string own = std::to_string(::getpid());
  // Leading space and a plus sign are accepted, but nothing may follow the digits. 2147483647 is
  // the largest 32-bit signed value, so one more is refused. The case with an embedded null passes
  // its length of 4; without it the string would end at 42 and be valid. Its literal is split
  // because "\01" would be read as one octal escape.
  const struct {
    std::string rest;
    std::optional<pid_t> pid;
  } cases[] = {
      {"", std::nullopt},           {"12a", std::nullopt},       {"1", std::nullopt},
      {"0", std::nullopt},          {"-5", std::nullopt},        {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},                    {own, std::nullopt},
      {"2", 2},                     {"2147483647", 2147483647},  {" +42", 42},
      {"42 ", std::nullopt},        {"0x2a", std::nullopt},      {std::string("42\0" "1", 4), std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parentPID(restoreArg(c.rest), kRestoreBuiltInAfterParentPrefix), c.pid)
        << "'" << c.rest << "'";
  }
  EXPECT_EQ(parentPID(std::nullopt, kRestoreBuiltInAfterParentPrefix), std::nullopt);
  EXPECT_EQ(parentPID(restoreArg("42"), std::nullopt), std::nullopt);
  EXPECT_EQ(parentPID(relaunchArg("42"), kRestoreBuiltInAfterParentPrefix), std::nullopt);
  // This argument lacks the prefix, so it covers a very long argument that does not match.
  // Overflow after a matching prefix is covered by the twenty-digit case in the table.
  EXPECT_EQ(parentPID(std::string(100000, '7'), kRelaunchAfterParentPrefix), std::nullopt);
}

TEST_F(AfterParentTest, BadParentIdsExit64WithoutAProbe) {
  const std::vector<std::string> bad = {"", "12a", "1", "2147483648", std::to_string(::getpid())};
  for (const std::string& rest : bad) {
    EXPECT_EQ(afterParentCommandLineResult(restoreArg(rest)), 64) << rest;
    EXPECT_EQ(afterParentCommandLineResult(relaunchArg(rest)), 64) << rest;
  }
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(lockTries, 0);
  EXPECT_TRUE(opened.empty());
}

// No value is different from 64. A name without its equals sign, or with text in front of it, does
// not select a mode, while a matching prefix with a bad number is an error.
TEST_F(AfterParentTest, OtherArgumentsAreNoMode) {
  for (const char* arg : {"--restore-built-in-after-parent", "--relaunch-after-parent", "",
                          "--help", "x--relaunch-after-parent=42"}) {
    EXPECT_EQ(afterParentCommandLineResult(arg), std::nullopt) << arg;
  }
  EXPECT_EQ(probes, 0);
}

TEST_F(AfterParentTest, AParentThatNeverGoesIsProbedExactly200Times) {
  // Far above 200, so the wait ends through its own limit and not because the parent goes away.
  aliveProbes = 1000;
  aliveErrno = EPERM;  // another user's process counts as alive
  EXPECT_EQ(afterParentCommandLineResult(restoreArg(" +42")), 75);
  EXPECT_EQ(probed, 42);
  EXPECT_EQ(probes, 200);
  // A sleep comes between two probes and not after the last one, so 200 probes take 199 sleeps, or
  // 19.9 seconds of waiting.
  EXPECT_EQ(sleeps, 199);
  EXPECT_EQ(lockTries, 0);
  EXPECT_EQ(portCalls, 0);
}

TEST_F(AfterParentTest, TheHandBackStartsWithinOneSleepOfTheParentsExit) {
  aliveProbes = 50;  // alive for about five seconds
  EXPECT_EQ(afterParentCommandLineResult(restoreArg("4242")), 0);
  // Fifty probes find the parent alive and each is followed by a sleep. Probe 51 gets ESRCH and
  // the hand-back begins without another pause.
  EXPECT_EQ(probes, 51);
  EXPECT_EQ(sleeps, 50);
  EXPECT_EQ(lockTries, 1);
  EXPECT_FALSE(locked);
  EXPECT_EQ(defaultOutput(), id(kSpeakers));
  EXPECT_EQ(systemOutput(), id(kSpeakers));
}

// Unlike a busy lock or an installer state that is not clear, this condition is not retried, as
// the sleep count of 0 shows.
TEST_F(AfterParentTest, AnInstallationInProgressEndsAtOnceWithTheLockAndAudioUntouched) {
  installLock = true;
  model_->clearCalls();
  EXPECT_EQ(restoreBuiltInWithInstanceLock(), 75);
  EXPECT_EQ(lockTries, 0);
  EXPECT_EQ(portCalls, 0);
  EXPECT_TRUE(model_->calls().empty());
  EXPECT_EQ(sleeps, 0);
}

TEST_F(AfterParentTest, InstallerNeverClearGives75WithoutTheLock) {
  installerState = 1;
  EXPECT_EQ(restoreBuiltInWithInstanceLock(), 75);
  EXPECT_EQ(lockTries, 0);
  // Nineteen pauses fit twenty checks with none after the last. The state is checked before the
  // lock, which is why lockTries stays at 0.
  EXPECT_EQ(sleeps, 19);
}

TEST_F(AfterParentTest, ALockHeldForAllAttemptsGives7WithoutAnAudioCall) {
  lockBusy = true;
  model_->clearCalls();
  EXPECT_EQ(restoreBuiltInWithInstanceLock(), 7);
  EXPECT_EQ(lockTries, 20);
  EXPECT_EQ(sleeps, 19);
  EXPECT_EQ(portCalls, 0);
  EXPECT_TRUE(model_->calls().empty());
}

TEST_F(AfterParentTest, NoAudioPortGives2AfterEveryAttempt) {
  noPort = true;
  EXPECT_EQ(restoreBuiltInWithInstanceLock(), 2);
  // The lock is taken before the port is asked for, so all twenty attempts acquire it and have to
  // give it back.
  EXPECT_EQ(lockTries, 20);
  EXPECT_FALSE(locked);
}

TEST_F(AfterParentTest, HandBackLevels) {
  // The expected level is the lower of the two saved values: native 0.6 with muted 0.2 gives 0.2,
  // and native 0.3 with muted 0.5 gives 0.3. A native value that is missing or above 1, such as
  // 1.5, falls back to 0.1.
  const struct {
    const char* what;
    std::optional<float> native, muted;
    float level;
    bool mutedFirst;
  } cases[] = {
      {"nothing saved", std::nullopt, std::nullopt, 0.1f, false},
      {"native out of range", 1.5f, std::nullopt, 0.1f, false},
      {"native saved", 0.6f, std::nullopt, 0.6f, false},
      {"muted below native", 0.6f, 0.2f, 0.2f, true},
      {"muted above native", 0.3f, 0.5f, 0.3f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case has already moved the output and left its own settings, so the machine and
    // the keys are set again for each case.
    load(standardMachine());
    defaults_->remove("builtInNativeListeningScalar");
    if (c.native) defaults_->setFloat("builtInNativeListeningScalar", *c.native);
    settings::saveBuiltInMutedScalar(defaults_.get(), c.muted);
    settings::saveBuiltInUnityPinActive(defaults_.get(), true);
    model_->clearCalls();
    EXPECT_EQ(restoreBuiltInWithInstanceLock(), 0);
    EXPECT_NEAR(level(kSpeakers), c.level, 1e-5);
    EXPECT_EQ(defaultOutput(), id(kSpeakers));
    const int mute = firstWrite(simaudio::selector::kMute);
    const int move = firstWrite(simaudio::selector::kDefaultSystemOutput);
    if (c.mutedFirst) {
      ASSERT_GE(mute, 0);
      // This also proves that the system output was moved: without such a write, move would be -1
      // and the comparison would fail.
      EXPECT_LT(mute, move);
    } else {
      EXPECT_EQ(mute, -1);
    }
    // Handed back and ramped: the pin and the muted level are gone.
    EXPECT_FALSE(settings::builtInUnityPinActive(defaults_.get()));
    EXPECT_EQ(settings::builtInMutedScalar(defaults_.get()), std::nullopt);
  }
}

TEST_F(AfterParentTest, ReleasedWithoutARampKeepsTheKeys) {
  load(standardMachine(kStudio, kSpeakers));  // nothing of ours to move
  settings::saveBuiltInMutedScalar(defaults_.get(), 0.4f);
  settings::saveBuiltInUnityPinActive(defaults_.get(), true);
  // The result is 0 as in the table above, yet the keys stay. Success alone does not clear them;
  // that takes a hand-back that ramped the level.
  EXPECT_EQ(restoreBuiltInWithInstanceLock(), 0);
  EXPECT_TRUE(settings::builtInUnityPinActive(defaults_.get()));
  EXPECT_EQ(settings::builtInMutedScalar(defaults_.get()), 0.4f);
}

TEST_F(AfterParentTest, AFailedHandBackGives3AndKeepsTheKeys) {
  // Both output selectors refuse writes, so no attempt can move the sound. All twenty tries are
  // used, and the pin stays stored for a later run.
  model_->setFault(simaudio::kSystemObject, audio::testing::kDefaultOutput,
                   audio::testing::writeFails(simaudio::status::kIllegalOperation));
  model_->setFault(simaudio::kSystemObject, audio::testing::kSystemOutput,
                   audio::testing::writeFails(simaudio::status::kIllegalOperation));
  settings::saveBuiltInUnityPinActive(defaults_.get(), true);
  EXPECT_EQ(restoreBuiltInWithInstanceLock(), 3);
  EXPECT_EQ(lockTries, 20);
  EXPECT_FALSE(locked);
  EXPECT_TRUE(settings::builtInUnityPinActive(defaults_.get()));
  EXPECT_EQ(defaultOutput(), id(kDriver));
}

TEST_F(AfterParentTest, RelaunchHandsBackThenOpensTheBundle) {
  aliveProbes = 0;
  EXPECT_EQ(afterParentCommandLineResult(relaunchArg("4242")), 0);
  EXPECT_EQ(defaultOutput(), id(kSpeakers));
  EXPECT_EQ(opened, (std::vector<std::string>{"/Applications/Corvale.app"}));
}

// The blocks share one fixture and run in order: opened grows from 0 to 1 to 2, and the later
// counts depend on the earlier blocks.
TEST_F(AfterParentTest, RelaunchOutcomes) {
  {
    SCOPED_TRACE("no bundle path: the hand-back still runs");
    bundlePath.reset();
    EXPECT_EQ(restoreBuiltInAndOpenRelaunchBundle(), 66);
    EXPECT_EQ(defaultOutput(), id(kSpeakers));
    EXPECT_TRUE(opened.empty());
  }
  {
    SCOPED_TRACE("the opener fails");
    bundlePath = "/Applications/Corvale.app";
    openSucceeds = false;
    EXPECT_EQ(restoreBuiltInAndOpenRelaunchBundle(), 69);
    EXPECT_EQ(opened.size(), 1u);
  }
  {
    SCOPED_TRACE("the hand-back fails: the bundle opens anyway");
    openSucceeds = true;
    lockBusy = true;
    // The opener succeeds here, so the result is the hand-back's own code, 7 for the busy lock.
    EXPECT_EQ(restoreBuiltInAndOpenRelaunchBundle(), 7);
    EXPECT_EQ(opened.size(), 2u);
  }
}

TEST_F(AfterParentTest, OwnBundlePathNeedsTheAppExtension) {
  // The extension matches in either case, but a folder named just .app has nothing before the dot
  // and is refused.
  const struct {
    const char* folder;
    bool valid;
  } cases[] = {
      {"Corvale.app", true}, {"Corvale.APP", true}, {"Corvale.bundle", false},
      {"Corvale", false},    {".app", false},
  };
  for (const auto& c : cases) {
    const fsys::path bundle = root_ / c.folder;
    fsys::create_directories(bundle / "Contents" / "MacOS");
    foundation::Bundle::setMainForTesting(foundation::Bundle::atPath(bundle.string()));
    const auto path = ownRelaunchBundlePath();
    EXPECT_EQ(path.has_value(), c.valid) << c.folder;
    if (path) {
      EXPECT_EQ(*path, bundle.string());
    }
  }
  foundation::Bundle::setMainForTesting(nullptr);
  EXPECT_EQ(ownRelaunchBundlePath(), std::nullopt);
  EXPECT_FALSE(relaunchEnvironmentIsValid());
}

}  // namespace
}  // namespace ostrel::app
