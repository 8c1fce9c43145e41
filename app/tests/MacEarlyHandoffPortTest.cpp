/*
 * Drives the handoff from a development copy of Corvale to the installed copy, with real files
 * under a temporary system root and doubles for signatures, running applications, the opener and
 * the login item. The fixture builds one proven installation and hands the doubles to a port
 * through services_, and each test bends flags, files or doubles before it asks. Tests of the free
 * functions must install services_ with setDesktopServicesForTesting first, because those
 * functions take no services argument. The one-attempt claim, the main bundle, the defaults domain
 * and the system root belong to the whole process, so the fixture sets them up and puts them back
 * around each test. The last test leaves the doubles aside and runs a signed probe as a separate
 * process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/MacEarlyHandoffPort.h"
#include "app/StartupSource.h"
#include "platform/desktop/CodeSignature.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/Opener.h"
#include "platform/desktop/RunningApplications.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/fs/Paths.h"

namespace ostrel::app {
namespace {

namespace stdfs = std::filesystem;
using desktop::OpenResult;
using desktop::RunningApplication;

// Both the driver's and the applications' property lists carry this value, so a caller passing it
// has a matching contract, and one passing 64 times 'd' has a different one.
const std::string kContract(64, 'c');

// Creates missing parent folders and replaces earlier content, so a test can call it again on the
// same path to change a file.
void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  // The stream is a temporary that closes at the end of this statement, so the bytes are on file
  // before the mode is set and before a script written here is run.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  // The mode is set explicitly because the one given at creation depends on the process's umask.
  chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// rather than throws.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The key's name is the parameter because the two kinds of bundle keep the contract under
// different keys: applications name the driver contract they expect, the driver names the one it
// was built with.
std::string infoPlist(const std::string& contractKey) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleIdentifier</key><string>com.quarrytone.corvale</string>\n"
         "<key>CFBundleExecutable</key><string>Corvale</string>\n"
         "<key>" +
         contractKey + "</key><string>" + kContract + "</string>\n</dict>\n</plist>\n";
}

// Compares both parts, so the signature double also refuses a caller that checks the right path
// against the wrong requirement.
bool sameRequirement(const desktop::Requirement& a, const desktop::Requirement& b) {
  return a.identifiers == b.identifiers && a.teamId == b.teamId;
}

// An opener that answers as set, or never (its completions are kept).
class ScriptedOpener final : public desktop::Opener {
 public:
  std::vector<std::string> opened;
  // Pid 4242 is the one the fixture's onOpen adds to the running list; the two must agree for the
  // opened copy to be found by the pid in the answer. An empty optional means that no answer
  // comes.
  std::optional<OpenResult> answer = OpenResult{OpenResult::Opened, 4242, {}};
  std::function<void()> onOpen;
  // Completions are held without being called, so a caller that waits for one has to reach its own
  // time limit.
  std::vector<std::function<void(OpenResult)>> unanswered;

  void openApplication(const std::string& bundlePath,
                       std::function<void(OpenResult)> completion) override {
    opened.push_back(bundlePath);
    // Runs before the completion, so the running list already shows the new copy when the answer
    // is handled. It also runs when no answer is given, which lets a copy start without the opener
    // reporting it.
    if (onOpen) onOpen();
    if (answer) {
      completion(*answer);
    } else {
      unanswered.push_back(std::move(completion));
    }
  }
  OpenResult spawnDetached(const std::string&, const std::vector<std::string>&) override {
    return {};
  }
  OpenResult openURL(const std::string&) override { return {}; }
};

// How many calls of the installer-clear function answer true.
std::atomic<int> gClearCalls{0};
// A limit on the number of true answers, not a flag: 0 makes the installer busy from the first
// question, and 1 makes it clear once and busy from the second call on. The default of 1000 is far
// more than a test uses.
std::atomic<int> gClearAnswersTrue{1000};
bool installerClear() {
  // The count goes up before the comparison. With a limit of 1, the first call compares 1 <= 1 and
  // answers true, the second compares 2 <= 1 and answers false.
  return ++gClearCalls <= gClearAnswersTrue;
}

// A temporary system root with the installed copy (its binary a script), the
// driver, a development copy as the running bundle, and desktop doubles.
class ProductionPort : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/corvale-handoff-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Links in the temporary folder's own path are resolved here, since a location reached through
    // a link fails the proof; only links that a test creates should count.
    root_ = stdfs::canonical(tmpl).string();
    // Must come before the systemPath calls below, which place the installed application and the
    // driver under this root.
    fs::setSystemRoot(root_);
    // Keeps the repair notice in a preferences folder inside the root, away from the user's own
    // defaults.
    foundation::UserDefaults::setStandardDomain("com.quarrytone.corvale.handoff-test",
                                                root_ + "/Preferences");

    canonical_ = fs::systemPath(kCanonicalAppPath);
    writeFile(canonical_ + "/Contents/Info.plist", infoPlist("CorvaleExpectedDriverContractID"));
    setBinary("exit 0");
    driver_ = fs::systemPath(kResidentDriverPath);
    writeFile(driver_ + "/Contents/Info.plist", infoPlist("CorvaleDriverBuildContractID"));
    dev_ = root_ + "/Users/dev/Build/Corvale.app";
    writeFile(dev_ + "/Contents/Info.plist", infoPlist("CorvaleExpectedDriverContractID"));
    setMain(dev_);

    signatures_ = std::make_shared<desktop::FakeCodeSignature>();
    // Notes each path asked about, in order, so tests can assert both the sequence of checks and
    // that none took place. The signed flags are read at the time of the call, so a test may
    // change them after SetUp.
    signatures_->onSatisfies = [this](const std::string& path, const desktop::Requirement& r) {
      signatureChecks_.push_back(path);
      if (path == canonical_)
        return canonicalSigned_ && sameRequirement(r, desktop::canonicalApplicationRequirement());
      if (path == driver_)
        return driverSigned_ && sameRequirement(r, desktop::residentDriverRequirement());
      // Other paths, the development copy among them, do not satisfy a requirement.
      return false;
    };
    running_ = std::make_shared<desktop::FakeRunningApplications>();
    opener_ = std::make_shared<ScriptedOpener>();
    // The opened copy shows up as a running canonical copy with the opener's pid.
    opener_->onOpen = [this] {
      if (openedShowsUp_)
        running_->byIdentifier["com.quarrytone.corvale"].push_back({4242, openedAt_, false});
    };
    loginItem_ = std::make_shared<desktop::FakeLoginItem>();
    // The services share the doubles the fixture keeps, so later changes to a double are seen by
    // ports already made. The 200 ms limit on the open keeps the tests without an answer short.
    services_ = {signatures_, running_, opener_, loginItem_, std::chrono::milliseconds(200)};
    openedAt_ = canonical_;
    // These counters are globals and outlive the fixture, so calls made by an earlier test must
    // not use up this one's true answers.
    gClearCalls = 0;
    gClearAnswersTrue = 1000;
    // The claim holds for the whole process; without this reset, a test that follows a claiming
    // one in the same run would be told that the attempt was already made.
    resetProcessAttemptForTesting();
  }
  void TearDown() override {
    // The doubles' callbacks capture this fixture, so they are taken out of the process-wide slot
    // before the fixture is destroyed.
    setDesktopServicesForTesting(std::nullopt);
    resetProcessAttemptForTesting();
    foundation::Bundle::setMainForTesting(nullptr);
    foundation::UserDefaults::setStandardDomain({});
    fs::setSystemRoot("/");
    // root_ stays empty when the temporary folder could not be made, and then there is nothing to
    // remove.
    if (!root_.empty()) stdfs::remove_all(root_);
  }

  void setMain(const std::string& path) {
    foundation::Bundle::setMainForTesting(foundation::Bundle::atPath(path));
  }
  // The installed binary: a script that notes its arguments, then runs body.
  void setBinary(const std::string& body) {
    // The script writes its arguments before the body runs, so even a body that fails or hangs
    // leaves the note behind. Calling this again replaces the script, and the body's exit status
    // becomes the registration's result.
    writeFile(canonical_ + "/Contents/MacOS/Corvale",
              "#!/bin/sh\necho \"$@\" > '" + root_ + "/binary-ran'\n" + body + "\n", 0755);
  }
  bool binaryRan() const { return stdfs::exists(root_ + "/binary-ran"); }
  bool notice() const {
    return foundation::UserDefaults::standard()->boolFor("launchAtLoginRepairNoticePending");
  }
  void setNotice(bool pending) { publishLoginRegistrationRepairNotice(pending); }
  // Builds a new port from services_ as it is now, so a replaced service takes effect on the next
  // call. The false means that no explicit noncanonical run was requested.
  MacEarlyHandoffPort port() { return MacEarlyHandoffPort(&installerClear, false, services_); }

  std::string root_, canonical_, driver_, dev_, openedAt_;
  bool canonicalSigned_ = true;
  bool driverSigned_ = true;
  bool openedShowsUp_ = true;
  std::vector<std::string> signatureChecks_;
  std::shared_ptr<desktop::FakeCodeSignature> signatures_;
  std::shared_ptr<desktop::FakeRunningApplications> running_;
  std::shared_ptr<ScriptedOpener> opener_;
  std::shared_ptr<desktop::FakeLoginItem> loginItem_;
  DesktopServices services_;
};

TEST_F(ProductionPort, ProofsOfAProvenInstallation) {
  MacEarlyHandoffPort p = port();
  const ResidentDriverProof driver = p.proveResidentDriver();
  EXPECT_TRUE(driver.trustedLocation);
  EXPECT_TRUE(driver.signatureValid);
  EXPECT_EQ(driver.contract, kContract);
  const CanonicalAppProof app = p.proveCanonicalApp();
  EXPECT_TRUE(app.trustedLocation);
  EXPECT_TRUE(app.signatureValid);
  EXPECT_TRUE(app.separateFromRunning);
  EXPECT_EQ(app.expectedContract, kContract);
  // One check per proof, in the order the proofs were asked for; reading the contract adds no
  // further check.
  EXPECT_EQ(signatureChecks_, (std::vector<std::string>{driver_, canonical_}));
}

TEST_F(ProductionPort, UnprovenFilesStopTheLaterChecks) {
  // With the signature refused the contract must stay empty, although the property list on disk
  // still holds one. Separation from the running copy depends on directories alone and still comes
  // out true.
  driverSigned_ = false;
  canonicalSigned_ = false;
  MacEarlyHandoffPort p = port();
  const ResidentDriverProof driver = p.proveResidentDriver();
  EXPECT_FALSE(driver.signatureValid);
  EXPECT_EQ(driver.contract, std::nullopt);
  const CanonicalAppProof app = p.proveCanonicalApp();
  EXPECT_FALSE(app.signatureValid);
  EXPECT_TRUE(app.separateFromRunning);
  EXPECT_EQ(app.expectedContract, std::nullopt);

  // Locations reached through links: no signature is even looked at.
  signatureChecks_.clear();
  // The real directory is moved and a link put in its place, so the files are unchanged and only
  // the way to them differs.
  stdfs::rename(driver_, root_ + "/driver-real");
  stdfs::create_directory_symlink(root_ + "/driver-real", driver_);
  stdfs::rename(canonical_, root_ + "/app-real");
  stdfs::create_directory_symlink(root_ + "/app-real", canonical_);
  EXPECT_FALSE(p.proveResidentDriver().trustedLocation);
  const CanonicalAppProof linked = p.proveCanonicalApp();
  EXPECT_FALSE(linked.trustedLocation);
  EXPECT_FALSE(linked.signatureValid);
  EXPECT_FALSE(linked.separateFromRunning);
  EXPECT_EQ(linked.expectedContract, std::nullopt);
  // Both signed flags are still false here, so the invalid signature above would come out either
  // way; the empty list is what shows that the link stopped the proof before the signature.
  EXPECT_TRUE(signatureChecks_.empty());
}

TEST_F(ProductionPort, RunningFromTheInstalledDirectoryUnderAnotherPathIsNotSeparate) {
  stdfs::create_directories(root_ + "/Links");
  stdfs::create_directory_symlink(canonical_, root_ + "/Links/Corvale.app");
  // The running bundle's path differs from the installed one but leads to the same directory, so
  // comparing the path strings would wrongly call the copies separate.
  setMain(root_ + "/Links/Corvale.app");
  EXPECT_FALSE(port().proveCanonicalApp().separateFromRunning);
  // With no known main bundle, separation cannot be shown, and the answer is false rather than
  // true.
  foundation::Bundle::setMainForTesting(nullptr);
  EXPECT_FALSE(port().proveCanonicalApp().separateFromRunning);
}

TEST_F(ProductionPort, SimpleAnswers) {
  MacEarlyHandoffPort p = port();
  EXPECT_EQ(p.currentBundleClass(), BundleClass::noncanonicalDevelopment);
  EXPECT_FALSE(p.explicitNoncanonicalRunRequested());
  EXPECT_TRUE(MacEarlyHandoffPort(nullptr, true, services_).explicitNoncanonicalRunRequested());
  // Without a function to ask, the installer counts as busy.
  EXPECT_FALSE(MacEarlyHandoffPort(nullptr, false, services_).installerStillClear());
  EXPECT_TRUE(p.installerStillClear());
  EXPECT_FALSE(p.currentLoginItemEnabled());
  loginItem_->statusValue = desktop::kLoginItemEnabled;
  EXPECT_TRUE(p.currentLoginItemEnabled());
  EXPECT_TRUE(p.claimProcessAttempt());
  EXPECT_FALSE(p.claimProcessAttempt());
  EXPECT_FALSE(port().claimProcessAttempt());  // once per process, not per port
  EXPECT_EQ(DesktopServices{}.openTimeout, std::chrono::milliseconds(10000));
}

// The login-item move before the open.
struct MoveRow {
  const char* name;
  // Takes the fixture because the rows are built before a test object exists; a lambda without
  // captures converts to this pointer.
  void (*arrange)(ProductionPort&);
  LaunchResult result;
  bool noticeAfter;
  bool binaryRuns;
  int unregisterCalls;
  bool opened;
};

class LoginItemMove : public ProductionPort, public ::testing::WithParamInterface<MoveRow> {};

// The rows follow the order of the move. Failing the installer question or the proof of the
// installed copy ends it before unregistration and open. Once those pass, a refused unregistration
// or a failing binary leaves the notice set but does not stop the open. The installer is asked
// again after unregistration: with one true answer, the item is unregistered once, then the launch
// fails with neither the binary run nor the copy opened. Exit 0 and exit 5 both count as
// registered and clear the notice, while exit 1 leaves it pending.
const MoveRow kMoveRows[] = {
    {"installer busy", [](ProductionPort&) { gClearAnswersTrue = 0; }, kLaunchFailed, true, false,
     0, false},
    {"installed copy unsigned", [](ProductionPort& t) { t.canonicalSigned_ = false; },
     kLaunchFailed, true, false, 0, false},
    {"installed copy reached through a link",
     [](ProductionPort& t) {
       stdfs::rename(t.canonical_, t.root_ + "/app-real");
       stdfs::create_directory_symlink(t.root_ + "/app-real", t.canonical_);
     },
     kLaunchFailed, true, false, 0, false},
    {"login item not enabled",
     [](ProductionPort& t) { t.loginItem_->statusValue = desktop::kLoginItemNotRegistered; },
     kLaunchCanonicalRuns, false, false, 0, true},
    {"unregistration fails", [](ProductionPort& t) { t.loginItem_->unregisterError = "refused"; },
     kLaunchCanonicalRuns, true, false, 1, true},
    {"installer busy after unregistration", [](ProductionPort&) { gClearAnswersTrue = 1; },
     kLaunchFailed, true, false, 1, false},
    {"binary registers", [](ProductionPort& t) { t.setBinary("exit 0"); }, kLaunchCanonicalRuns,
     false, true, 1, true},
    {"binary registers, approval required", [](ProductionPort& t) { t.setBinary("exit 5"); },
     kLaunchCanonicalRuns, false, true, 1, true},
    {"binary fails", [](ProductionPort& t) { t.setBinary("exit 1"); }, kLaunchCanonicalRuns, true,
     true, 1, true},
};

TEST_P(LoginItemMove, NoticeBinaryAndOpen) {
  const MoveRow& row = GetParam();
  // The common starting point is an enabled item; arrange runs afterwards, so a row can replace
  // it.
  loginItem_->statusValue = desktop::kLoginItemEnabled;
  setNotice(!row.noticeAfter);  // so that every row shows a change
  row.arrange(*this);

  // The true asks for the login item to be moved before the open; tests of the open alone pass
  // false.
  EXPECT_EQ(port().launchOrActivateCanonical(true), row.result);
  EXPECT_EQ(notice(), row.noticeAfter);
  EXPECT_EQ(binaryRan(), row.binaryRuns);
  if (row.binaryRuns) {
    // The newline comes from the script's echo; an exact match also shows that no other argument
    // was passed.
    EXPECT_EQ(readFile(root_ + "/binary-ran"), "--register-login-item\n");
  }
  EXPECT_EQ(loginItem_->unregisterCalls, row.unregisterCalls);
  EXPECT_EQ(opener_->opened.size(), row.opened ? 1u : 0u);
}

// Test names may not hold spaces or punctuation, so each such character becomes an underscore:
// "binary fails" turns into "binary_fails". Two rows must not end up with the same name.
INSTANTIATE_TEST_SUITE_P(Rows, LoginItemMove, ::testing::ValuesIn(kMoveRows),
                         [](const ::testing::TestParamInfo<MoveRow>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

TEST_F(ProductionPort, HangingRegistrationIsEndedByTheLimits) {
  loginItem_->statusValue = desktop::kLoginItemEnabled;
  // exec puts sleep in the shell's own process, so ending that process ends the sleep too and
  // leaves no child running for 30 seconds.
  setBinary("exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port().launchOrActivateCanonical(true), kLaunchCanonicalRuns);
  // Well below the 30 seconds of sleep, so passing means the registration was cut short rather
  // than waited out. It then counts as failed: the notice is set, and the installed copy is still
  // opened.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(binaryRan());
  EXPECT_TRUE(notice());
  EXPECT_EQ(opener_->opened.size(), 1u);
}

TEST_F(ProductionPort, CanonicalCopyAlreadyRunningIsNotOpened) {
  // The development copy comes first under the same identifier, so the search has to compare
  // locations and go on to pid 78. Finding it is enough for success, with neither an open nor an
  // activation.
  running_->byIdentifier["com.quarrytone.corvale"] = {{77, dev_, false}, {78, canonical_, false}};
  EXPECT_EQ(port().launchOrActivateCanonical(false), kLaunchCanonicalRuns);
  EXPECT_TRUE(opener_->opened.empty());
  EXPECT_TRUE(running_->activated.empty());
}

TEST_F(ProductionPort, EndedCanonicalCopyDoesNotCountAsRunning) {
  // The last field marks the process as ended, so the copy is at the right place but must still be
  // opened.
  running_->byIdentifier["com.quarrytone.corvale"] = {{78, canonical_, true}};
  EXPECT_EQ(port().launchOrActivateCanonical(false), kLaunchCanonicalRuns);
  EXPECT_EQ(opener_->opened, std::vector<std::string>{canonical_});
}

TEST_F(ProductionPort, WhatTheOpenAnswers) {
  struct Row {
    const char* name;
    std::optional<OpenResult> answer;
    bool showsUp;
    // Text other than the empty string stands for the development copy; it is not used as a path.
    std::string shownAt;  // empty: the installed copy
    LaunchResult result;
  };
  // The same stray copy gives different results depending on the answer: with a reported pid
  // running elsewhere the launch is not canonical, without an answer it is a time-out. A missing
  // answer still succeeds when the installed copy is found running.
  const Row rows[] = {
      {"opened and canonical", OpenResult{OpenResult::Opened, 4242, {}}, true, "",
       kLaunchCanonicalRuns},
      {"opened elsewhere", OpenResult{OpenResult::Opened, 4242, {}}, true, "dev",
       kLaunchNotCanonical},
      {"opened, nothing came back", OpenResult{OpenResult::Opened, 4242, {}}, false, "",
       kLaunchFailed},
      {"open error", OpenResult{OpenResult::Failed, 0, "no"}, false, "", kLaunchFailed},
      {"no answer, nothing runs", std::nullopt, false, "", kLaunchTimedOut},
      {"no answer, but the installed copy runs by now", std::nullopt, true, "",
       kLaunchCanonicalRuns},
      {"no answer, a copy elsewhere runs", std::nullopt, true, "dev", kLaunchTimedOut},
  };
  for (const Row& row : rows) {
    // A copy left over from the row before would count as already running, and the opener would
    // not be asked.
    running_->byIdentifier.clear();
    opener_->opened.clear();
    opener_->answer = row.answer;
    openedShowsUp_ = row.showsUp;
    openedAt_ = row.shownAt.empty() ? canonical_ : dev_;
    EXPECT_EQ(port().launchOrActivateCanonical(false), row.result) << row.name;
    EXPECT_EQ(opener_->opened, std::vector<std::string>{canonical_}) << row.name;
  }
}

TEST_F(ProductionPort, WholeHandoffThroughTheProductionEntry) {
  setDesktopServicesForTesting(services_);
  // The contracts are equal in this test, so the enabled login item is what gives the handoff its
  // reason.
  loginItem_->statusValue = desktop::kLoginItemEnabled;
  setBinary("exit 5");
  setNotice(true);
  const EarlyHandoffOutcome first =
      runProductionEarlyHandoff(kContract, true, false, &installerClear);
  EXPECT_EQ(outcomeBundleClass(first), BundleClass::noncanonicalDevelopment);
  EXPECT_EQ(outcomeReason(first), kReasonMoveLoginItem);
  EXPECT_EQ(outcomeLaunchResult(first), kLaunchCanonicalRuns);
  // The mask picks three bits and expects two of them, so the comparison also proves that the
  // trouble bit is clear.
  EXPECT_EQ(first & (kLaunchAttemptedBit | kHandedOffBit | kHandoffTroubleBit),
            kLaunchAttemptedBit | kHandedOffBit);
  EXPECT_FALSE(notice());
  EXPECT_EQ(opener_->opened, std::vector<std::string>{canonical_});

  // The first call used up the process's one attempt. The second reports trouble and must not open
  // the copy again, which the unchanged count of 1 shows.
  const EarlyHandoffOutcome second =
      runProductionEarlyHandoff(kContract, true, false, &installerClear);
  EXPECT_EQ(outcomeReason(second), kReasonAlreadyAttempted);
  EXPECT_TRUE(second & kHandoffTroubleBit);
  EXPECT_EQ(opener_->opened.size(), 1u);
}

TEST_F(ProductionPort, OpenThatNeverAnswersKeepsThisCopyRunning) {
  setDesktopServicesForTesting(services_);
  opener_->answer.reset();
  // The opened copy must stay off the running list as well, or it would be found after the
  // time-out and count as a success.
  openedShowsUp_ = false;
  // The 'd' contract differs from the installed 'c' one, which is reason enough to hand off
  // without a login item to move. The launch then times out, so the outcome shows trouble and no
  // handoff, and this copy has to carry on.
  const EarlyHandoffOutcome outcome =
      runProductionEarlyHandoff(std::string(64, 'd'), true, false, &installerClear);
  EXPECT_EQ(outcomeReason(outcome), kReasonDifferentContract);
  EXPECT_EQ(outcomeLaunchResult(outcome), kLaunchTimedOut);
  EXPECT_TRUE(outcome & kHandoffTroubleBit);
  EXPECT_FALSE(outcome & kHandedOffBit);
}

TEST_F(ProductionPort, ExplicitRunAndMissingInstallerFunctionAskNothingOfTheSystem) {
  setDesktopServicesForTesting(services_);
  EXPECT_EQ(outcomeReason(runProductionEarlyHandoff(kContract, true, true, &installerClear)),
            kReasonExplicitRun);
  // Asserted before the second call, so it speaks for the explicit run alone.
  EXPECT_TRUE(signatureChecks_.empty());
  EXPECT_EQ(outcomeReason(runProductionEarlyHandoff(kContract, true, false, nullptr)),
            kReasonInstallerBusy);
  EXPECT_TRUE(opener_->opened.empty());
}

// A running-application scan that fails outright.
class ThrowingRunningApplications final : public desktop::RunningApplications {
 public:
  std::vector<RunningApplication> list(const std::string&) override {
    throw std::runtime_error("scan failed");
  }
  bool activate(int) override { throw std::runtime_error("activation failed"); }
};

TEST_F(ProductionPort, FailingServiceGivesTheClassAndReasonFiveOnly) {
  // Replaces the member before services_ is installed below, so the production entry meets the
  // failing scan.
  services_.runningApplications = std::make_shared<ThrowingRunningApplications>();
  setDesktopServicesForTesting(services_);
  const EarlyHandoffOutcome outcome =
      runProductionEarlyHandoff(kContract, true, false, &installerClear);
  // Compares the whole value instead of single fields: beyond the low 1 and the reason from bit 8
  // up, nothing may be set, so no launch attempt or trouble bit. It also shows that the exception
  // does not escape the entry.
  EXPECT_EQ(outcome, EarlyHandoffOutcome(1) | (EarlyHandoffOutcome(kReasonDriverNotProven) << 8));
  EXPECT_FALSE(activateExistingMatchingBundle());
}

// activateExistingMatchingBundle.
TEST_F(ProductionPort, ActivatesTheCopyInTheSamePhysicalDirectory) {
  setDesktopServicesForTesting(services_);
  stdfs::create_directory_symlink(dev_, root_ + "/DevLink.app");
  const std::string other = root_ + "/Other/Corvale.app";
  writeFile(other + "/Contents/Info.plist", infoPlist("CorvaleExpectedDriverContractID"));
  // Each of the first four entries fails for a different reason, so 24 is the first match even
  // though its path is spelled differently. 25 would match too, but comes later.
  running_->byIdentifier["com.quarrytone.corvale"] = {
      {static_cast<int>(getpid()), dev_, false},  // this process
      {21, dev_, true},                           // ended
      {22, other, false},                         // another directory
      {23, canonical_, false},                    // the installed copy
      {24, root_ + "/DevLink.app", false},        // this bundle under another path
      {25, dev_, false},
  };
  // A refused activation is returned as it is; the search does not go on to pid 25.
  for (bool answer : {true, false}) {
    running_->activated.clear();
    running_->onActivate = [answer](int) { return answer; };
    EXPECT_EQ(activateExistingMatchingBundle(), answer);
    EXPECT_EQ(running_->activated, std::vector<int>{24});
  }
}

TEST_F(ProductionPort, InstalledCopyActivatesOnlyAnInstalledCopy) {
  setDesktopServicesForTesting(services_);
  setMain(canonical_);
  running_->onActivate = [](int) { return true; };
  // The development copy is listed first and shares the identifier, so picking 32 shows that the
  // location decides.
  running_->byIdentifier["com.quarrytone.corvale"] = {{31, dev_, false}, {32, canonical_, false}};
  EXPECT_TRUE(activateExistingMatchingBundle());
  EXPECT_EQ(running_->activated, std::vector<int>{32});

  running_->activated.clear();
  running_->byIdentifier["com.quarrytone.corvale"] = {{31, dev_, false}};
  EXPECT_FALSE(activateExistingMatchingBundle());
  EXPECT_TRUE(running_->activated.empty());
}

TEST_F(ProductionPort, NothingToActivate) {
  setDesktopServicesForTesting(services_);
  // Activation would succeed if it were tried, so the false results below can only come from
  // finding no match.
  running_->onActivate = [](int) { return true; };
  EXPECT_FALSE(activateExistingMatchingBundle());
  // An unresolved location matches nobody.
  foundation::Bundle::setMainForTesting(nullptr);
  running_->byIdentifier["com.quarrytone.corvale"] = {{41, dev_, false}, {42, canonical_, false}};
  EXPECT_FALSE(activateExistingMatchingBundle());
  EXPECT_TRUE(running_->activated.empty());
}

TEST_F(ProductionPort, RepairNoticeIsConsumedOnce) {
  EXPECT_FALSE(consumeLoginRegistrationRepairNotice());
  publishLoginRegistrationRepairNotice(true);
  // Checks for the key itself, not its value: consuming the notice, or publishing false, removes
  // the key instead of storing false.
  EXPECT_TRUE(foundation::UserDefaults::standard()->has("launchAtLoginRepairNoticePending"));
  EXPECT_TRUE(consumeLoginRegistrationRepairNotice());
  EXPECT_FALSE(foundation::UserDefaults::standard()->has("launchAtLoginRepairNoticePending"));
  EXPECT_FALSE(consumeLoginRegistrationRepairNotice());
  publishLoginRegistrationRepairNotice(true);
  publishLoginRegistrationRepairNotice(false);
  EXPECT_FALSE(foundation::UserDefaults::standard()->has("launchAtLoginRepairNoticePending"));
}

// The real signature check of the running process: the probe in a bundle
// signed with the build's key.
int runProbe(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit leaves without running the test program's exit handlers
    // in the child, and 127 differs from the 0 and 1 the test expects from the probe.
    _exit(127);
  }
  int status = 0;
  // A failed fork, a failed wait or a death by signal all become -1, which no expectation accepts
  // as a verdict.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(ProductionPort, RunningAppAuthorizedOnlyWhileItsSignatureHolds) {
  const auto key = desktop::readSigningKey(CORVALE_TEST_SIGNING_KEY);
  ASSERT_TRUE(key);
  const std::string bundle = root_ + "/Signed/Corvale.app";
  writeFile(bundle + "/Contents/Info.plist", infoPlist("CorvaleExpectedDriverContractID"));
  writeFile(bundle + "/Contents/Resources/note.txt", "signed\n");
  stdfs::create_directories(bundle + "/Contents/MacOS");
  // The executable and the note must be in place before signing, because the signature is made
  // over the bundle as it stands then.
  stdfs::copy_file(CORVALE_TEST_STARTUP_PROBE, bundle + "/Contents/MacOS/Corvale");
  chmod((bundle + "/Contents/MacOS/Corvale").c_str(), 0755);
  const auto done = desktop::signBundle(bundle, "com.quarrytone.corvale", desktop::buildTeamId(), &*key);
  ASSERT_TRUE(done) << done.error();

  EXPECT_EQ(runProbe(bundle + "/Contents/MacOS/Corvale"), 0);
  // Only a resource changes and the executable stays the same, so the refusal shows that the check
  // covers the bundle's other files too.
  writeFile(bundle + "/Contents/Resources/note.txt", "changed\n");
  EXPECT_EQ(runProbe(bundle + "/Contents/MacOS/Corvale"), 1);
  // Outside a bundle there is nothing to trust.
  EXPECT_EQ(runProbe(CORVALE_TEST_STARTUP_PROBE), 1);
}

}  // namespace
}  // namespace ostrel::app
