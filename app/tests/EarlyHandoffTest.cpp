/*
 * Drives the early hand-off decision with a scripted port and checks two things per scenario: the
 * packed outcome word and the exact sequence of port calls. A table row alters a port whose
 * defaults lead all the way to a launch, so the decision stops at the step the row spoils. The
 * recorded calls matter as much as the result, because they show that nothing after the stopping
 * step was asked. Separate tests cover the argument passed to the launch, the accessors that
 * unpack the outcome word, and the form a driver contract must have.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/StartupSource.h"

namespace ostrel::app {
namespace {

// Two valid contracts, 64 lower-case hex digits each, that differ. The port's driver, the port's
// installed app and the expected contract all start as A, so putting B in one place creates a
// mismatch.
const std::string kContractA(64, 'a');
const std::string kContractB(64, 'b');

// Answers what a case sets and records each operation asked, in order.
class FakePort final : public EarlyHandoffPort {
 public:
  // These defaults describe the full path: a development copy, no explicit run, good proofs with
  // equal contracts, a clear installer and a launch that succeeds. Changing a default changes the
  // starting point of the whole table.
  BundleClass bundleClass = BundleClass::noncanonicalDevelopment;
  bool explicitRun = false;
  bool loginItemEnabled = false;
  ResidentDriverProof driver{true, true, kContractA};
  CanonicalAppProof app{true, true, true, kContractA};
  bool installerClear = true;
  bool claim = true;
  LaunchResult launch = kLaunchCanonicalRuns;
  // Compared with the short name each override hands to note, such as "driver", so it must be
  // spelled exactly like that name to have an effect.
  std::string throwAt;  // the operation that throws

  std::vector<std::string> calls;
  // Stays empty until the launch is asked for, which keeps "not launched" apart from "launched
  // with false".
  std::optional<bool> launchRegister;

  BundleClass currentBundleClass() override { return note("class", bundleClass); }
  bool explicitNoncanonicalRunRequested() override { return note("explicit", explicitRun); }
  bool currentLoginItemEnabled() override { return note("login", loginItemEnabled); }
  ResidentDriverProof proveResidentDriver() override { return note("driver", driver); }
  CanonicalAppProof proveCanonicalApp() override { return note("app", app); }
  bool installerStillClear() override { return note("installer", installerClear); }
  bool claimProcessAttempt() override { return note("claim", claim); }
  // The argument is stored before note runs, so it is kept even when the launch is the operation
  // that throws.
  LaunchResult launchOrActivateCanonical(bool registerLoginItem) override {
    launchRegister = registerLoginItem;
    return note("launch", launch);
  }

 private:
  // Records first and throws second, so a failing operation still appears as the last entry in
  // calls. The rows with throwAt depend on that order.
  template <typename T>
  T note(const std::string& name, T answer) {
    calls.push_back(name);
    if (throwAt == name) throw std::runtime_error("port failed");
    return answer;
  }
};

// Builds the expected word by hand: the class in bits 0 to 7, the reason from bit 8, and extra for
// the launch fields and flags. For example, reason 8 contributes 0x0800. The reason is widened
// before the shift so that it lands in the outcome's own type.
EarlyHandoffOutcome word(BundleClass c, std::uint8_t reason, EarlyHandoffOutcome extra = 0) {
  return EarlyHandoffOutcome(static_cast<std::uint8_t>(c)) | (EarlyHandoffOutcome(reason) << 8) |
         extra;
}
// The launch result sits from bit 16, so result 3 contributes 0x30000. Result 0 means success and
// adds no bits of its own; the attempted bit is what separates it from no launch at all.
EarlyHandoffOutcome launched(std::uint8_t result) {
  return kLaunchAttemptedBit | (EarlyHandoffOutcome(result) << 16);
}

constexpr auto kDev = BundleClass::noncanonicalDevelopment;
// The complete order of questions. The shorter lists in the table are prefixes of this one, and
// the single attempt is claimed after the other checks, directly before the launch.
const std::vector<std::string> kUpToLaunch{"class",     "explicit", "driver", "app",
                                           "installer", "login",    "claim",  "launch"};

struct Row {
  const char* name;
  // Changes the three inputs of the decision in place: the port, the contract this copy expects,
  // and the switch that enables the hand-off. The lambdas capture nothing, which is what lets them
  // convert to a plain function pointer.
  void (*arrange)(FakePort&, std::optional<std::string>& expected, bool& enabled);
  EarlyHandoffOutcome outcome;
  std::vector<std::string> calls;
};

// Reasons are written as numbers, so renumbering them in the code under test fails these rows.
// Where a port call throws, the reason is 5, and a throw in the launch leaves the launch fields
// empty although the call was made. If the class itself cannot be read, the word carries
// unresolved.
const Row kRows[] = {
    {"not enabled",
     [](FakePort&, auto&, bool& enabled) { enabled = false; },
     word(kDev, 2),
     {"class"}},
    {"canonical copy",
     [](FakePort& p, auto&, bool&) { p.bundleClass = BundleClass::canonicalInstalled; },
     word(BundleClass::canonicalInstalled, 0),
     {"class"}},
    {"unresolved location",
     [](FakePort& p, auto&, bool&) { p.bundleClass = BundleClass::unresolved; },
     word(BundleClass::unresolved, 1),
     {"class"}},
    {"expected contract with one upper-case letter",
     [](FakePort&, auto& expected, bool&) { expected = std::string(63, 'a') + "A"; },
     word(kDev, 3),
     {"class"}},
    {"expected contract of 63 characters",
     [](FakePort&, auto& expected, bool&) { expected = std::string(63, 'a'); },
     word(kDev, 3),
     {"class"}},
    {"no expected contract",
     [](FakePort&, auto& expected, bool&) { expected.reset(); },
     word(kDev, 3),
     {"class"}},
    {"explicit run",
     [](FakePort& p, auto&, bool&) { p.explicitRun = true; },
     word(kDev, 4),
     {"class", "explicit"}},
    {"driver location not trusted",
     [](FakePort& p, auto&, bool&) { p.driver.trustedLocation = false; },
     word(kDev, 5),
     {"class", "explicit", "driver"}},
    {"driver not signed",
     [](FakePort& p, auto&, bool&) { p.driver.signatureValid = false; },
     word(kDev, 5),
     {"class", "explicit", "driver"}},
    {"driver without contract",
     [](FakePort& p, auto&, bool&) { p.driver.contract.reset(); },
     word(kDev, 5),
     {"class", "explicit", "driver"}},
    {"driver contract upper case",
     [](FakePort& p, auto&, bool&) { p.driver.contract = std::string(64, 'A'); },
     word(kDev, 5),
     {"class", "explicit", "driver"}},
    {"installed app expects another driver than the one installed",
     [](FakePort& p, auto&, bool&) { p.app.expectedContract = kContractB; },
     word(kDev, 8, kHandoffTroubleBit),
     {"class", "explicit", "driver", "app"}},
    {"installed app's contract differs although this copy expects that one",
     [](FakePort& p, auto& expected, bool&) {
       // The app and this copy agree on B here, but the installed driver proves A. The expected
       // reason 8 shows that the app's contract is held against the installed driver, not against
       // what this copy expects.
       p.app.expectedContract = kContractB;
       expected = kContractB;
     },
     word(kDev, 8, kHandoffTroubleBit),
     {"class", "explicit", "driver", "app"}},
    {"installed app without contract",
     [](FakePort& p, auto&, bool&) { p.app.expectedContract.reset(); },
     word(kDev, 8, kHandoffTroubleBit),
     {"class", "explicit", "driver", "app"}},
    {"installed app not separate from the running copy",
     [](FakePort& p, auto&, bool&) { p.app.separateFromRunning = false; },
     word(kDev, 8, kHandoffTroubleBit),
     {"class", "explicit", "driver", "app"}},
    {"installed app not signed",
     [](FakePort& p, auto&, bool&) { p.app.signatureValid = false; },
     word(kDev, 8, kHandoffTroubleBit),
     {"class", "explicit", "driver", "app"}},
    {"installed app location not trusted",
     [](FakePort& p, auto&, bool&) { p.app.trustedLocation = false; },
     word(kDev, 8, kHandoffTroubleBit),
     {"class", "explicit", "driver", "app"}},
    {"installer no longer clear",
     [](FakePort& p, auto&, bool&) { p.installerClear = false; },
     word(kDev, 9),
     {"class", "explicit", "driver", "app", "installer"}},
    {"second attempt in the process",
     [](FakePort& p, auto&, bool&) { p.claim = false; },
     word(kDev, 10, kHandoffTroubleBit),
     {"class", "explicit", "driver", "app", "installer", "login", "claim"}},
    {"second attempt with the login item enabled",
     [](FakePort& p, auto&, bool&) {
       // An enabled login item would give reason 6 after a successful claim. The refused claim
       // wins, so the reason is 10.
       p.claim = false;
       p.loginItemEnabled = true;
     },
     word(kDev, 10, kHandoffTroubleBit),
     {"class", "explicit", "driver", "app", "installer", "login", "claim"}},
    {"login item enabled", [](FakePort& p, auto&, bool&) { p.loginItemEnabled = true; },
     word(kDev, 6, launched(0) | kHandedOffBit), kUpToLaunch},
    {"equal contracts", [](FakePort&, auto&, bool&) {}, word(kDev, 7, launched(0) | kHandedOffBit),
     kUpToLaunch},
    {"different contracts", [](FakePort&, auto& expected, bool&) { expected = kContractB; },
     word(kDev, 11, launched(0) | kHandedOffBit), kUpToLaunch},
    {"open did not answer in time", [](FakePort& p, auto&, bool&) { p.launch = kLaunchTimedOut; },
     word(kDev, 7, launched(1) | kHandoffTroubleBit), kUpToLaunch},
    {"launch failed", [](FakePort& p, auto&, bool&) { p.launch = kLaunchFailed; },
     word(kDev, 7, launched(2) | kHandoffTroubleBit), kUpToLaunch},
    {"opened copy not canonical",
     [](FakePort& p, auto&, bool&) {
       // A launch that goes wrong keeps the reason for attempting it, here 6. The failure shows in
       // the launch field and in the trouble bit, which takes the place of the handed-off bit.
       p.launch = kLaunchNotCanonical;
       p.loginItemEnabled = true;
     },
     word(kDev, 6, launched(3) | kHandoffTroubleBit), kUpToLaunch},
    {"port throws while proving the driver",
     [](FakePort& p, auto&, bool&) { p.throwAt = "driver"; },
     word(kDev, 5),
     {"class", "explicit", "driver"}},
    {"port throws while launching", [](FakePort& p, auto&, bool&) { p.throwAt = "launch"; },
     word(kDev, 5), kUpToLaunch},
    {"port throws on the class",
     [](FakePort& p, auto&, bool&) { p.throwAt = "class"; },
     word(BundleClass::unresolved, 5),
     {"class"}},
    {"port throws on the explicit flag",
     [](FakePort& p, auto&, bool&) { p.throwAt = "explicit"; },
     word(kDev, 5),
     {"class", "explicit"}},
};

class EarlyHandoffDecision : public ::testing::TestWithParam<Row> {};

TEST_P(EarlyHandoffDecision, OutcomeWordAndPortCalls) {
  const Row& row = GetParam();
  FakePort port;
  // Matches the port's default contracts, so a row that arranges nothing ends with reason 7, equal
  // contracts.
  std::optional<std::string> expected = kContractA;
  bool enabled = true;
  row.arrange(port, expected, enabled);

  const EarlyHandoffOutcome result = runEarlyHandoff(port, expected, enabled);
  EXPECT_EQ(result, row.outcome) << std::hex << "got 0x" << result << " wanted 0x" << row.outcome;
  // Compares whole lists, so an extra, missing or reordered call fails the row even when the
  // outcome word is right.
  EXPECT_EQ(port.calls, row.calls);
}

INSTANTIATE_TEST_SUITE_P(Rows, EarlyHandoffDecision, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so
                           // "explicit run" becomes "explicit_run". Row names must still differ
                           // after this replacement. The cast is needed because isalnum is
                           // undefined for negative char values.
                           for (const char* c = info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

TEST(EarlyHandoff, LaunchIsAskedToRegisterOnlyWhenTheLoginItemIsEnabled) {
  for (bool enabled : {false, true}) {
    FakePort port;
    port.loginItemEnabled = enabled;
    runEarlyHandoff(port, kContractA, true);
    // Must stop the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(port.launchRegister.has_value());
    EXPECT_EQ(*port.launchRegister, enabled);
  }
}

// Each of the three ports breaks one condition while the other two hold, which shows that each
// condition stops the decision by itself.
TEST(EarlyHandoff, ExplicitFlagIsNotAskedUnlessItCouldMatter) {
  // Only a development copy with a valid contract and the hand-off enabled asks.
  FakePort unresolved;
  unresolved.bundleClass = BundleClass::unresolved;
  runEarlyHandoff(unresolved, kContractA, true);
  FakePort noContract;
  runEarlyHandoff(noContract, std::nullopt, true);
  FakePort disabled;
  runEarlyHandoff(disabled, kContractA, false);
  for (const FakePort* port : {&unresolved, &noContract, &disabled})
    EXPECT_EQ(port->calls, std::vector<std::string>{"class"});
}

TEST(EarlyHandoff, OutcomeFieldAccessorsAndTexts) {
  // Ties the table's bare numbers to their names: reason 11 and launch result 3. The trouble bit
  // is set as well, to show that it does not leak into the unpacked fields.
  const EarlyHandoffOutcome o = word(kDev, 11, launched(3) | kHandoffTroubleBit);
  EXPECT_EQ(outcomeBundleClass(o), kDev);
  EXPECT_EQ(outcomeReason(o), kReasonDifferentContract);
  EXPECT_EQ(outcomeLaunchResult(o), kLaunchNotCanonical);
  EXPECT_EQ(bundleClassText(BundleClass::canonicalInstalled), "canonical-installed");
  EXPECT_EQ(bundleClassText(kDev), "noncanonical-development");
  EXPECT_EQ(bundleClassText(BundleClass::unresolved), "unresolved");
  EXPECT_EQ(bundleClassText(BundleClass(7)), "unresolved");
}

TEST(EarlyHandoff, ContractValidity) {
  // 16 characters plus 48 make 64, and the text contains each lower-case hex digit at least once.
  EXPECT_TRUE(validDriverContract(std::string("0123456789abcdef").append(48, 'f')));
  EXPECT_FALSE(validDriverContract(std::nullopt));
  EXPECT_FALSE(validDriverContract(std::string(63, 'a')));
  EXPECT_FALSE(validDriverContract(std::string(65, 'a')));
  EXPECT_FALSE(validDriverContract(std::string(63, 'a') + "g"));
  EXPECT_FALSE(validDriverContract(std::string(63, 'a') + "F"));
  // The length is right at 64, so the embedded zero byte has to be refused by the character check.
  EXPECT_FALSE(validDriverContract(std::string(63, 'a') + std::string(1, '\0')));
}

}  // namespace
}  // namespace ostrel::app
