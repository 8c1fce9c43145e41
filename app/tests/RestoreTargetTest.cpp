/*
 * Runs the command-line restore against a simulated audio machine and checks the exit code, the
 * messages and the devices that the two defaults name afterwards. The restore tests start with
 * both defaults on the driver's device and a valid consent file, then disturb one step by a file,
 * a fault in the model or a hook on the port. Exit codes tell the steps apart: 75 pending
 * installation, 8 consent, 7 lock, 2 no target, 5 lowering, 3 failed switch, 4 unverified
 * rollback, 6 switched with a recovery open. The later tests call the target choice and the
 * identity checks directly.
 */
#include "app/RestoreTarget.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

#include "app/tests/CommandLineAudioFixture.h"
#include "settings/Settings.h"

namespace ostrel::app {
namespace {

using namespace testing;

const std::string kToken = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
// The number is the four characters read as big-endian bytes: '!dev' is 0x21646576, which is
// 560227702.
const std::string kBadDevice = "Could not restore target: kAudioHardwareBadDeviceError: 560227702 ('!dev')\n";
const std::string kUnspecified =
    "Could not restore target: kAudioHardwareUnspecifiedError: 2003329396 ('what')\n";
const std::string kRestored = "DefaultOutput and DefaultSystemOutput restored to Built-in Speakers.\n";

class RestoreTargetTest : public CommandLineAudioTest {
 protected:
  void SetUp() override {
    CommandLineAudioTest::SetUp();
    load(driverDefaultsMachine());
    writeConsent(kToken + "\n");
  }
  void TearDown() override {
    // Whatever happened, the lock was given back and can be taken again.
    EXPECT_EQ(gInstanceLockFD, -1);
    EXPECT_TRUE(tryAcquireMenuAppInstanceLockAtPath(lockPath_, false));
    releaseMenuAppInstanceLock();
    CommandLineAudioTest::TearDown();
  }

  std::string consentPath() const { return fs::systemPath(kDirectRestoreConsentPath); }
  // The old entry is removed first, so a link or a file with another mode is replaced and not
  // written through. chmod then sets the mode exactly, whatever the umask took from the new file.
  void writeConsent(const std::string& text, mode_t mode = 0644) {
    std::filesystem::remove(consentPath());
    std::ofstream(consentPath(), std::ios::binary) << text;
    ::chmod(consentPath().c_str(), mode);
  }

  // Forgets earlier calls, so sets(), lowered() and wroteDefaults() speak of this restore alone.
  // out_ and err_ are not cleared here; a test that restores in a loop does that itself where it
  // compares them.
  int restore(const std::optional<std::string>& token = kToken) {
    model_->clearCalls();
    return restoreTargetWithInstallerConsent(audio(), token);
  }

  // The writes the model saw (since the restore began).
  std::vector<simaudio::Call> sets() const {
    std::vector<simaudio::Call> out;
    for (const auto& call : model_->calls()) {
      if (call.op == simaudio::Call::Op::Set) out.push_back(call);
    }
    return out;
  }
  bool lowered(audio::ObjectID device) const {
    for (const auto& call : sets()) {
      if (call.object == device && call.address.selector == sel::kVolumeScalar) return true;
    }
    return false;
  }
  bool wroteDefaults() const {
    for (const auto& call : sets()) {
      if (call.object == simaudio::kSystemObject) return true;
    }
    return false;
  }
  std::pair<audio::ObjectID, audio::ObjectID> both(const char* uid) { return {id(uid), id(uid)}; }
};

TEST_F(RestoreTargetTest, SuccessMovesBothDefaultsToTheLoweredSpeakers) {
  EXPECT_EQ(restore(), 0);
  EXPECT_EQ(out_, kRestored);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(defaultIDs(), both(kSpeakers));
  EXPECT_TRUE(lowered(id(kSpeakers)));
  float level = 1;
  std::uint32_t size = sizeof(level);
  ASSERT_EQ(model_->getPropertyData(id(kSpeakers), {sel::kVolumeScalar, scope::kOutput, 0}, 0,
                                    nullptr, size, &level),
            0);
  EXPECT_LE(level, 0.1005f);
}

TEST_F(RestoreTargetTest, APendingBufferRecoveryRecordStillSwitchesButExits6) {
  // The record is judged apart from the switch: the defaults still move and the success line is
  // still printed, while the exit code and err_ tell of the open recovery.
  defaults_->setDictionary("pendingBufferRestore", {{"uid", cf::Value::string(kStudio)}});
  EXPECT_EQ(restore(), 6);
  EXPECT_EQ(out_, kRestored);
  EXPECT_EQ(err_,
            "Hardware buffer recovery is still pending; reconnect the journaled device and retry "
            "before uninstalling.\n");
  EXPECT_EQ(defaultIDs(), both(kSpeakers));
}

TEST_F(RestoreTargetTest, APendingBufferRecoveryThatIsNoDictionaryIsIgnored) {
  defaults_->setString("pendingBufferRestore", "yes");
  EXPECT_EQ(restore(), 0);
  EXPECT_EQ(err_, "");
}

TEST_F(RestoreTargetTest, AnInstallationInProgressHoldsSilentBeforeTheTokenIsLookedAt) {
  std::ofstream(fs::systemPath(kInstallLockPath)) << "";
  // With no installation pending, no token gives 8 and the valid one gives 0. Both giving 75 here
  // shows that the installation lock is checked first.
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional(kToken)}) {
    out_.clear();
    err_.clear();
    EXPECT_EQ(restore(token), 75);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, "Corvale installation transaction pending. Physical output restore held silent.\n");
  }
  EXPECT_EQ(portOpens_, 0);
}

TEST_F(RestoreTargetTest, NoTokenIsRefusedWithTheTokenMessage) {
  EXPECT_EQ(restore(std::nullopt), 8);
  EXPECT_EQ(err_,
            "Physical output restore blocked. The installer must provide a current confirmed "
            "handoff token.\n");
  EXPECT_EQ(portOpens_, 0);
  EXPECT_EQ(defaultIDs(), both(kDriver));
}

TEST_F(RestoreTargetTest, AConsentFileThatDoesNotMatchTouchesNothing) {
  std::string upper = kToken;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  // Each row spoils one thing. The text must match to the letter and end in exactly one newline,
  // so a missing newline is refused just as a second one is; mode 0600 is refused although 0644
  // passes.
  const std::vector<Case> cases = {
      {"missing", [&] { std::filesystem::remove(consentPath()); }},
      {"other letter case", [&] { writeConsent(upper + "\n"); }},
      {"second newline", [&] { writeConsent(kToken + "\n\n"); }},
      {"no newline", [&] { writeConsent(kToken); }},
      {"another token",
       [&] { writeConsent("2b4e28ba-2fa1-11d2-883f-0016d3cca427\n"); }},
      {"mode 0600", [&] { writeConsent(kToken + "\n", 0600); }},
      {"owned by someone else",
       [&] { setTrustedMarkerOwnerForTesting(getuid() + 1, getgid()); }},
      {"a link",
       [&] {
         writeConsent("");
         std::filesystem::remove(consentPath());
         const std::string real = dir_ + "/consent";
         std::ofstream(real, std::ios::binary) << kToken << "\n";
         ::chmod(real.c_str(), 0644);
         std::filesystem::create_symlink(real, consentPath());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConsent(kToken + "\n");
    // Puts back a valid consent before the row spoils it. The owner row changes the expected owner
    // and not the file's, since giving a file to another user needs privileges.
    setTrustedMarkerOwnerForTesting(getuid(), getgid());
    c.prepare();
    err_.clear();
    EXPECT_EQ(restore(), 8);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, "Physical output restore blocked. No matching root installer handoff is active.\n");
    EXPECT_EQ(portOpens_, 0);
    EXPECT_TRUE(model_->calls().empty());
  }
  setTrustedMarkerOwnerForTesting(getuid(), getgid());
  EXPECT_EQ(defaultIDs(), both(kDriver));
}

TEST_F(RestoreTargetTest, ARunningMenuAppHoldsTheLock) {
  // Another open file description holds the flock, as another process would.
  const int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes a lock held elsewhere fail the test and not block it. The descriptor is closed
  // at the end because TearDown takes the same lock.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(restore(), 7);
  EXPECT_EQ(err_, "Corvale is running. Quit it before restoring the hardware target.\n");
  EXPECT_EQ(portOpens_, 0);
  EXPECT_TRUE(model_->calls().empty()) << "no hardware call without the lock";
  ::close(fd);
}

TEST_F(RestoreTargetTest, NoUsableOutputExits2WithoutSwitching) {
  simaudio::Scenario s = driverDefaultsMachine();
  s.devices[0].volume.elements.clear();  // the speakers lose their own volume
  load(s);
  EXPECT_EQ(restore(), 2);
  EXPECT_EQ(err_, "No physical output with verifiable native attenuation found.\n");
  EXPECT_FALSE(wroteDefaults());
  EXPECT_EQ(defaultIDs(), both(kDriver));
}

TEST_F(RestoreTargetTest, ALoweringThatDoesNotVerifyExits5) {
  // Covers elements 0, 1 and 2, so the lowering fails to verify whichever of them it writes. The
  // defaults stay put because the level is verified before the switch.
  for (std::uint32_t element : {0u, 1u, 2u}) {
    simaudio::PropertyFault fault;
    fault.drift = 0.5f;  // every write reads back far above the safe level
    model_->setFault(id(kSpeakers), {sel::kVolumeScalar, scope::kOutput, element}, fault);
  }
  EXPECT_EQ(restore(), 5);
  EXPECT_EQ(err_, "Physical output level could not be lowered and verified.\n");
  EXPECT_FALSE(wroteDefaults());
  EXPECT_EQ(defaultIDs(), both(kDriver));
}

TEST_F(RestoreTargetTest, AFailingDefaultReadExits3WithNothingToRollBack) {
  for (const auto& address : {kDefaultOutputAddress, kDefaultSystemOutputAddress}) {
    SCOPED_TRACE(address.selector);
    // One address fails at a time. Both defaults must be readable before the first write, since
    // they are what a rollback would go back to.
    model_->clearFaults();
    simaudio::PropertyFault fault;
    fault.readStatus = simaudio::status::kUnspecified;
    model_->setFault(simaudio::kSystemObject, address, fault);
    err_.clear();
    EXPECT_EQ(restore(), 3);
    // The read failed with kUnspecified, yet the message names a bad device: a default that cannot
    // be read is reported as a missing device, not by the status of the read.
    EXPECT_EQ(err_, kBadDevice);
    EXPECT_FALSE(wroteDefaults());
  }
  model_->clearFaults();
  EXPECT_EQ(defaultIDs(), both(kDriver));
}

TEST_F(RestoreTargetTest, ADefaultWithoutAUidExits3WithNothingToRollBack) {
  // The default's id can be read here but its UID cannot. The id alone does not identify the
  // device well enough to return to it, so the restore ends before its first write.
  simaudio::PropertyFault fault;
  fault.readStatus = simaudio::status::kBadObject;
  model_->setFault(id(kDriver), {sel::kUid, scope::kGlobal, 0}, fault);
  EXPECT_EQ(restore(), 3);
  EXPECT_EQ(err_, kBadDevice);
  EXPECT_FALSE(wroteDefaults());
}

// Something happens to the target right after the default output moved to it;
// the previous pair (the driver's device twice) comes back.
TEST_F(RestoreTargetTest, ATargetThatChangesAfterTheFirstSwitchIsRolledBack) {
  const audio::ObjectID speakers = id(kSpeakers);
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"unplugged", [&] { model_->unplug(kSpeakers); }},
      {"renamed",
       [&] {
         simaudio::PropertyFault fault;
         fault.value = cf::Value::string("BuiltInSpeakerDevice-2");
         model_->setFault(speakers, {sel::kUid, scope::kGlobal, 0}, fault);
       }},
      {"another id",
       [&] {
         // The speakers come back with the same UID but a new object id; a check of the UID alone
         // would let them pass.
         model_->unplug(kSpeakers);
         model_->plug(kSpeakers);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(driverDefaultsMachine());
    // The rollback writes the default output too. Without the flag the change would run a second
    // time, in the middle of the rollback.
    bool once = false;
    port_->afterSet = [&](audio::ObjectID object, const audio::PropertyAddress& address) {
      if (object == simaudio::kSystemObject && address.selector == sel::kDefaultOutput && !once) {
        once = true;
        c.change();
      }
    };
    err_.clear();
    out_.clear();
    EXPECT_EQ(restore(), 3);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, kBadDevice);
    EXPECT_EQ(defaultIDs(), both(kDriver));
  }
}

TEST_F(RestoreTargetTest, AFailedSystemOutputWriteRollsBackAndTheDriverIsNotLowered) {
  int failures = 0;
  port_->beforeSet = [&](audio::ObjectID object,
                         const audio::PropertyAddress& address) -> std::optional<audio::OSStatus> {
    // The address is compared first, so failures counts system-output writes alone: at 0 the
    // switch is refused, at 1 the rollback's write goes through. Returning nullopt lets a write
    // proceed.
    if (object == simaudio::kSystemObject && address.selector == sel::kDefaultSystemOutput &&
        failures++ == 0) {
      return simaudio::status::kIllegalOperation;
    }
    return std::nullopt;
  };
  EXPECT_EQ(restore(), 3);
  EXPECT_EQ(err_, kUnspecified);
  EXPECT_EQ(defaultIDs(), both(kDriver));
  EXPECT_FALSE(lowered(id(kDriver))) << "the driver's device is selected again as it is";
}

TEST_F(RestoreTargetTest, ARollbackThatCannotBeVerifiedExits4) {
  simaudio::PropertyFault fault;
  fault.writeStatus = simaudio::status::kIllegalOperation;
  // The fault stays set, so it stops the switch and the rollback's write as well. That makes the
  // code 4 and not 3, even though both defaults read as before.
  model_->setFault(simaudio::kSystemObject, kDefaultSystemOutputAddress, fault);
  EXPECT_EQ(restore(), 4);
  EXPECT_EQ(err_, kUnspecified + "Default-output rollback could not be verified.\n");
  // The default output went back; the system output never moved.
  EXPECT_EQ(defaultIDs(), both(kDriver));
}

TEST_F(RestoreTargetTest, AFailedDefaultOutputWriteReportsItsStatus) {
  simaudio::PropertyFault fault;
  fault.writeStatus = simaudio::status::kPermissions;
  model_->setFault(simaudio::kSystemObject, kDefaultOutputAddress, fault);
  EXPECT_EQ(restore(), 4) << "the rollback's own write fails the same way";
  EXPECT_EQ(err_, "Could not restore target: 560492391 ('!hog')\n"
                  "Default-output rollback could not be verified.\n");
  EXPECT_EQ(defaultIDs(), both(kDriver));
}

TEST_F(RestoreTargetTest, DefaultsThatReadBackAnotherDeviceAreNotASuccess) {
  const audio::ObjectID display = id(kDisplay);
  // Limits the interference to the switch; repeated after the rollback's own write, it would move
  // the system output away again.
  bool once = false;
  port_->afterSet = [&](audio::ObjectID object, const audio::PropertyAddress& address) {
    if (object == simaudio::kSystemObject && address.selector == sel::kDefaultSystemOutput &&
        !once) {
      once = true;  // another application moves the system output at once
      model_->setAsOther(simaudio::kSystemObject, kDefaultSystemOutputAddress, sizeof(display),
                         &display);
    }
  };
  // Both writes succeeded, so the failure is found by reading the defaults back. No call returned
  // an error to report, hence the unspecified one.
  EXPECT_EQ(restore(), 3);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, kUnspecified);
  EXPECT_EQ(defaultIDs(), both(kDriver));
}

TEST_F(RestoreTargetTest, ARollbackToAPhysicalOutputLowersItFirst) {
  simaudio::Scenario s = driverDefaultsMachine();
  s.devices[1].volume.elements = {0};  // Studio 8 gets a volume of its own
  s.devices[1].volume.level = 0.8f;
  s.defaultOutput = kDriver;
  s.defaultSystemOutput = kStudio;
  // Keeps the target on the speakers now that Studio 8 is usable too, so a volume write to Studio
  // 8 can come from the rollback alone.
  defaults_->setString("targetDeviceUID", kSpeakers);
  load(s);
  int failures = 0;
  port_->beforeSet = [&](audio::ObjectID object,
                         const audio::PropertyAddress& address) -> std::optional<audio::OSStatus> {
    if (object == simaudio::kSystemObject && address.selector == sel::kDefaultSystemOutput &&
        failures++ == 0) {
      return simaudio::status::kIllegalOperation;
    }
    return std::nullopt;
  };
  EXPECT_EQ(restore(), 3);
  // The pair goes back as two different devices. Studio 8 stood at 0.8 and is a physical output,
  // so its volume is written; the driver's device is selected as it was.
  EXPECT_EQ(defaultIDs(), std::make_pair(id(kDriver), id(kStudio)));
  EXPECT_TRUE(lowered(id(kStudio)));
  EXPECT_FALSE(lowered(id(kDriver)));
}

// --- The target choice ---

struct Machine {
  std::string defaultOutput = kDriver;
  std::string savedUID;
  bool speakersUsable = true;
  bool studioUsable = true;
  bool deskUsable = true;
  bool displayReadsStudioUID = false;  // a second device with the saved UID
};

class CommandLineTargetTest : public CommandLineAudioTest {
 protected:
  std::optional<std::string> targetOf(const Machine& m) {
    simaudio::Scenario s = simaudio::defaultScenario();
    // Copied before Studio 8 is given a volume below, so the usable flags act independently. The
    // copy needs a UID and a name of its own to count as a separate device.
    simaudio::DeviceDescription desk = s.devices[1];
    desk.uid = "AppleUSBAudioEngine:Quarrytone:Desk DAC:4D5E6F:1";
    desk.name = "Desk DAC";
    desk.outputStreams = {simaudio::StreamDescription{2, simaudio::terminal::kLine}};
    s.devices.push_back(desk);
    if (!m.speakersUsable) s.devices[0].volume.elements.clear();
    if (m.studioUsable) s.devices[1].volume.elements = {0};
    if (m.deskUsable) s.devices[3].volume.elements = {0};
    s.defaultOutput = m.defaultOutput;
    s.defaultSystemOutput = kDriver;
    load(s);
    if (m.displayReadsStudioUID) {
      simaudio::PropertyFault fault;
      fault.value = cf::Value::string(kStudio);
      model_->setFault(id(kDisplay), {sel::kUid, scope::kGlobal, 0}, fault);
    }
    defaults_->remove("targetDeviceUID");
    if (!m.savedUID.empty()) defaults_->setString("targetDeviceUID", m.savedUID);
    const auto target = commandLineTarget(*port_, defaults_.get());
    if (!target) return std::nullopt;
    // The name is returned because in the duplicate row two devices read the same UID.
    return target->name;
  }
};

// The order tried is the saved UID, the current default output, the first accepted built-in
// device, then the first accepted device by name. A candidate that is not accepted passes the
// choice on, and nullopt comes out when none is left.
TEST_F(CommandLineTargetTest, SavedThenDefaultThenBuiltInThenFirstAccepted) {
  const std::string desk = "AppleUSBAudioEngine:Quarrytone:Desk DAC:4D5E6F:1";
  struct Case {
    const char* name;
    Machine machine;
    std::optional<std::string> target;
  };
  // default output, saved UID, speakers / Studio 8 / Desk DAC usable, display reads Studio 8's UID
  auto m = [](std::string defaultOutput, std::string saved, bool speakers = true,
              bool studio = true, bool desk = true, bool duplicate = false) {
    return Machine{std::move(defaultOutput), std::move(saved), speakers, studio, desk, duplicate};
  };
  // A saved UID read by two devices picks neither, so the Desk DAC wins as the default output. In
  // the by-name row the display is the default but not accepted, and the speakers have no volume;
  // Desk DAC and Studio 8 remain, and D sorts before S although the desk was added last to the
  // device list.
  const std::vector<Case> cases = {
      {"saved and accepted", m(kDriver, kStudio), "Studio 8"},
      {"saved wins over the default", m(desk, kStudio), "Studio 8"},
      {"saved present twice: the default output", m(desk, kStudio, true, true, true, true),
       "Desk DAC"},
      {"saved not accepted: the default output", m(desk, kDisplay), "Desk DAC"},
      {"saved gone: the default output", m(desk, "gone"), "Desk DAC"},
      {"default not suitable: first built-in", m(kDriver, ""), "Built-in Speakers"},
      {"default not accepted: first built-in", m(kDisplay, ""), "Built-in Speakers"},
      {"default accepted but not built in", m(kStudio, ""), "Studio 8"},
      {"no built-in accepted: first accepted by name", m(kDisplay, "", false), "Desk DAC"},
      {"none accepted", m(kDriver, "", false, false, false), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(targetOf(c.machine), c.target);
  }
}

TEST_F(CommandLineTargetTest, TheCurrentTargetMustBeTheSameDeviceAsBefore) {
  load(driverDefaultsMachine());
  const auto target = commandLineTarget(*port_, defaults_.get());
  ASSERT_TRUE(target);
  EXPECT_TRUE(currentCommandLineTarget(*port_, *target));

  // Same UID, different object id: the target must match in both.
  audio::Device moved = *target;
  moved.objectID += 100;
  EXPECT_FALSE(currentCommandLineTarget(*port_, moved)) << "another object id";

  simaudio::PropertyFault fault;
  fault.readStatus = simaudio::status::kUnspecified;
  fault.value = cf::Value::string(kSpeakers);
  // The fault is on the display, which is not the target. One name that cannot be read is enough
  // for a refusal.
  model_->setFault(id(kDisplay), {sel::kName, scope::kGlobal, 0}, fault);
  EXPECT_FALSE(currentCommandLineTarget(*port_, *target)) << "an incomplete inventory";
  // With the fault still set, the two refusals below would say nothing about their own arguments.
  model_->clearFaults();

  EXPECT_FALSE(prepareCurrentCommandLineTarget(*port_, std::nullopt, kSpeakers));
  EXPECT_FALSE(prepareCurrentCommandLineTarget(*port_, target, "other")) << "UID read again";
  EXPECT_TRUE(prepareCurrentCommandLineTarget(*port_, target, kSpeakers));
}

TEST_F(CommandLineTargetTest, DefaultIdentitiesAndWhatMaySelectThemAgain) {
  load(driverDefaultsMachine());
  EXPECT_FALSE(commandLineDefaultIdentity(*port_, 0));
  EXPECT_FALSE(commandLineDefaultIdentity(*port_, 9999)) << "no UID to read";
  const auto driver = commandLineDefaultIdentity(*port_, id(kDriver));
  ASSERT_TRUE(driver);
  EXPECT_EQ(*driver, (CommandLineDefaultIdentity{id(kDriver), kDriver}));

  const auto current = currentCommandLineDefault(*port_, *driver);
  ASSERT_TRUE(current);
  // The driver's device may be selected again as it is, unlike the display below; this is what
  // lets a rollback return to it without a lowering.
  EXPECT_TRUE(commandLineDefaultSafeToSelect(*port_, *current));
  EXPECT_FALSE(currentCommandLineDefault(*port_, {id(kDriver), kSpeakers})) << "UID and id differ";

  // The display output has no volume of its own: it may not be selected again.
  const auto display = currentCommandLineDefault(*port_, {id(kDisplay), kDisplay});
  ASSERT_TRUE(display);
  EXPECT_FALSE(commandLineDefaultSafeToSelect(*port_, *display));
}

}  // namespace
}  // namespace ostrel::app
