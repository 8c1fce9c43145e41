/*
 * Runs the command line entry point with made-up arguments and checks the exit code, the printed
 * text and the order of side effects. The fixture swaps the process-wide ports for lambdas that
 * answer from plain fields and, for most of them, add a word to a shared call list. A test sets
 * the fields, runs main() and compares; the login item and installer answers are scripts consumed
 * one entry per query. Table tests reuse one fixture for all their rows, so they clear or refill
 * what a row checks before running it. The consent parser is also tested on its own, without the
 * fixture.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/UserDefaults.h"

namespace ostrel::app {
namespace {

// The same UUID in both cases of letters: 32 hex digits and four hyphens, 36 characters. Comparing
// the two spellings shows whether the parser keeps the text as written.
constexpr const char* kToken = "0E6A1C2B-3D4F-4A5B-8C7D-9E0F1A2B3C4D";
constexpr const char* kLowerToken = "0e6a1c2b-3d4f-4a5b-8c7d-9e0f1a2b3c4d";

std::string consent(const std::string& token) { return std::string(kConsentPrefix) + token; }

// Scripted modes, login item, installer and lock that record what was called.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvale-commandline-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    prefs_ = pattern;
    // Points the standard preferences at the temporary folder, so a run does not touch the user's
    // own settings.
    foundation::UserDefaults::setStandardDomain("com.quarrytone.corvale.commandline", prefs_);
    // The copy must be taken before the first assignment below, since p refers to the live ports.
    saved_ = commandLinePorts();
    CommandLinePorts& p = commandLinePorts();
    p.writeOut = [this](std::string_view t) { out += t; };
    p.writeErr = [this](std::string_view t) { err += t; };
    // rfind with position 0 tests for a prefix. A value ends the run with that exit code; nullopt
    // means the argument is not an after-parent option and parsing goes on.
    p.afterParent = [this](std::string_view arg) -> std::optional<int> {
      if (arg.rfind("--restore-built-in-after-parent=", 0) == 0 ||
          arg.rfind("--relaunch-after-parent=", 0) == 0) {
        calls.push_back("after-parent");
        return 0;
      }
      return std::nullopt;
    };
    // This port returns 3 and diagnose returns 1, so a test can see that runMain passes on the
    // mode's own code. A missing token is recorded as "-".
    p.restoreTarget = [this](const std::optional<std::string>& token) {
      calls.push_back("restore-target " + token.value_or("-"));
      return 3;
    };
    p.diagnose = [this] {
      calls.push_back("diagnose");
      return 1;
    };
    p.supportReportSelfTest = [this] {
      calls.push_back("self-test");
      return selfTestPasses;
    };
    // Answers without adding to calls, so the relaunch self-test expects an empty list.
    p.relaunchEnvironmentIsValid = [this] { return relaunchValid; };
    p.loginItemStatus = [this] {
      calls.push_back("status");
      // Takes the first entry and drops it unless it is the last, which then repeats: {0, 1, 9}
      // answers 0, 1, 9, 9. An empty script answers 0.
      const long s = statuses.empty() ? 0 : statuses.front();
      if (statuses.size() > 1) statuses.erase(statuses.begin());
      return s;
    };
    // nullopt means success. Any string means failure, even an empty one, which the register test
    // expects to be reported as "unknown error".
    p.registerLoginItem = [this] {
      calls.push_back("register");
      return registerError;
    };
    p.unregisterLoginItem = [this] {
      calls.push_back("unregister");
      return unregisterError;
    };
    // The bundle class and the authorization are not recorded, which lets a test demand an empty
    // call list when registration is refused.
    p.classifyRunningBundle = [this] { return bundleClass; };
    p.runningAppAuthorized = [this] { return authorized; };
    p.earlyHandoff = [this](bool allow) {
      calls.push_back(allow ? "handoff allow" : "handoff");
      return handoff;
    };
    p.activateExistingMatchingBundle = [this] {
      calls.push_back("activate");
      return true;
    };
    p.installerStartupState = [this] {
      // Consumed in the same way as statuses, and the value is recorded with the call, so the
      // expected lists show what each check saw.
      const int s = states.empty() ? 0 : states.front();
      if (states.size() > 1) states.erase(states.begin());
      calls.push_back("state " + std::to_string(s));
      return s;
    };
    p.acquireInstanceLock = [this] {
      calls.push_back("lock");
      // A busy lock is recorded as an attempt but leaves locked false, so locked is true only
      // between a successful acquire and a release.
      if (lockBusy) return false;
      locked = true;
      return true;
    };
    p.releaseInstanceLock = [this] {
      calls.push_back("unlock");
      locked = false;
    };
    p.runRestartRequiredStart = [this] {
      calls.push_back("restart-required");
      return 0;
    };
    p.runApplication = [this] {
      calls.push_back("application");
      return 0;
    };
    // runMain writes these two globals, so each test starts them from known values.
    gRunningBundleClass = BundleClass::unresolved;
    gStaleLoginItemDiagnostic = false;
  }
  void TearDown() override {
    // Put back first: the replaced lambdas capture this and would dangle once the fixture is gone.
    commandLinePorts() = saved_;
    foundation::UserDefaults::setStandardDomain({});
    std::error_code ec;
    std::filesystem::remove_all(prefs_, ec);
  }

  // Takes the arguments without the program name, so main({}) is a start with argc 1. The pointers
  // refer to strings in args, which must not change after the loop; the closing null is not
  // counted in argc.
  int main(std::vector<std::string> args) {
    args.insert(args.begin(), "Corvale");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return runMain(int(args.size()), argv.data());
  }

  std::string prefs_;
  CommandLinePorts saved_;
  std::string out, err;
  std::vector<std::string> calls;
  bool selfTestPasses = true, relaunchValid = true, authorized = true, lockBusy = false,
       locked = false;
  std::vector<long> statuses{0};
  std::optional<std::string> registerError, unregisterError;
  BundleClass bundleClass = BundleClass::canonicalInstalled;
  // Zero has no bit set, so by default the start is not handed off and continues in this process.
  EarlyHandoffOutcome handoff = 0;
  std::vector<int> states{0};
};

TEST(ConsentArguments, ExactTokensOnlyAndTheLastValidWins) {
  const auto parse = [](std::vector<std::string> args) {
    args.insert(args.begin(), "Corvale");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return installerConsentArguments(int(args.size()), argv.data());
  };
  const std::string t = kToken;
  // One malformed token makes the whole result invalid, even after a good one. The row with G and
  // the row with braces both have 36 characters, so a length check alone would let them through.
  // An argument that lacks the full prefix is not a consent argument, so it leaves the result
  // valid and without a token.
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool valid;
    std::optional<std::string> token;
  } cases[] = {
      {"none", {}, true, std::nullopt},
      {"upper case", {consent(t)}, true, t},
      {"lower case kept as written", {consent(kLowerToken)}, true, kLowerToken},
      {"last valid wins", {consent(kLowerToken), "--help", consent(t)}, true, t},
      {"35 characters", {consent(t.substr(0, 35))}, false, std::nullopt},
      {"37 characters", {consent(t + "0")}, false, std::nullopt},
      {"32 hex digits", {consent("0E6A1C2B3D4F4A5B8C7D9E0F1A2B3C4D")}, false, std::nullopt},
      {"36 characters, not a UUID", {consent("0E6A1C2B-3D4F-4A5B-8C7D-9E0F1A2B3C4G")}, false,
       std::nullopt},
      {"braces", {consent("{E6A1C2B-3D4F-4A5B-8C7D-9E0F1A2B3C4}")}, false, std::nullopt},
      {"the prefix alone", {std::string(kConsentPrefix)}, false, std::nullopt},
      {"a valid one then a bad one", {consent(t), consent("x")}, false, std::nullopt},
      {"prefix without the =", {"--confirmed-installer-direct-handoff"}, true, std::nullopt},
      {"empty, long, non-UTF-8", {"", std::string(100000, 'a'), "\xff\xfe"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const ConsentArguments result = parse(c.args);
    EXPECT_EQ(result.valid, c.valid) << c.what;
    // The token is compared only for valid results; what it holds otherwise is left open.
    if (c.valid) {
      EXPECT_EQ(result.token, c.token) << c.what;
    }
  }
  // With only the program name counted, a null argv has to be accepted.
  EXPECT_TRUE(installerConsentArguments(1, nullptr).valid);
}

TEST_F(CommandLineTest, TheFirstRecognisedOptionDecides) {
  // The consent token is collected before a mode runs, so it may stand after the mode's name.
  // Options must match as a whole: --diagnosex, and --help behind two stray bytes, are skipped.
  // When nothing is recognised the menu application starts, which gives the long call list.
  const struct {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> calls;
    std::string out;
  } cases[] = {
      {"help", {"--help"}, 0, {}, std::string(kUsageLine) + "\n"},
      {"-h", {"-h"}, 0, {}, std::string(kUsageLine) + "\n"},
      {"help before diagnose", {"--help", "--diagnose"}, 0, {}, std::string(kUsageLine) + "\n"},
      {"unknown skipped", {"--what", "--diagnose"}, 1, {"diagnose"}, ""},
      {"a longer name is not the option", {"--diagnosex"}, 0, {"state 0", "handoff", "lock", "state 0",
                                                               "state 0", "application", "unlock"},
       ""},
      {"empty, very long and non-UTF-8 arguments are skipped",
       {"", std::string(100000, '-'), "\xff\xfe--help", "--diagnose"}, 1, {"diagnose"}, ""},
      {"--allow-noncanonical-run has no effect beside an option",
       {"--allow-noncanonical-run", "--diagnose"}, 1, {"diagnose"}, ""},
      {"token named after the mode", {"--restore-target", consent(kToken)}, 3,
       {std::string("restore-target ") + kToken}, ""},
      {"the other restore name", {"--restore-ostr"}, 3, {"restore-target -"}, ""},
      {"after-parent first", {"--restore-built-in-after-parent=4242", "--help"}, 0,
       {"after-parent"}, ""},
      {"self-test passes, prints nothing", {"--self-test-support-report"}, 0, {"self-test"}, ""},
      {"relaunch environment", {"--self-test-relaunch-environment"}, 0, {},
       "Relaunch environment self-test passed.\n"},
  };
  for (const auto& c : cases) {
    // All rows share one fixture, so the output of the previous row has to go first.
    out.clear();
    err.clear();
    calls.clear();
    EXPECT_EQ(main(c.args), c.code) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(err, "") << c.what;
  }
}

// A failed self-test is reported through the exit code alone; both streams must stay empty.
TEST_F(CommandLineTest, SelfTestsThatFailExit1Silently) {
  selfTestPasses = false;
  relaunchValid = false;
  EXPECT_EQ(main({"--self-test-support-report"}), 1);
  EXPECT_EQ(main({"--self-test-relaunch-environment"}), 1);
  EXPECT_EQ(out + err, "");
}

TEST_F(CommandLineTest, ABadTokenExits64BeforeAnyMode) {
  // In the first row --help comes first and would normally decide, yet the bad token wins. The
  // second drops one character from a valid token, leaving 35, and the third has nothing after the
  // prefix.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help", consent("0E6A1C2B3D4F4A5B8C7D9E0F1A2B3C4D")},
           {consent(std::string(kToken).substr(1)), "--restore-target"},
           {std::string(kConsentPrefix)},
       }) {
    out.clear();
    err.clear();
    calls.clear();
    EXPECT_EQ(main(args), 64);
    EXPECT_EQ(err, kInvalidConsentMessage);
    EXPECT_EQ(out, "");
    // Not one recording port may run, so the refusal also comes before the installer check and the
    // lock.
    EXPECT_TRUE(calls.empty());
  }
}

TEST_F(CommandLineTest, LoginItemStatusTexts) {
  // Status 3 has its own text but shares the policy value of the unknown ones. The low 32 bits of
  // 0x100000001 are 1, so cutting the status down to an int would wrongly print "enabled".
  const struct {
    long status;
    const char* text;
    menu::LaunchAtLoginPolicyStatus policy;
  } cases[] = {
      {0, "not registered", menu::LaunchAtLoginPolicyStatus::notRegistered},
      {1, "enabled", menu::LaunchAtLoginPolicyStatus::enabled},
      {2, "requires approval", menu::LaunchAtLoginPolicyStatus::requiresApproval},
      {3, "not found", menu::LaunchAtLoginPolicyStatus::other},
      {7, "unknown", menu::LaunchAtLoginPolicyStatus::other},
      {-1, "unknown", menu::LaunchAtLoginPolicyStatus::other},
      {0x100000001L, "unknown", menu::LaunchAtLoginPolicyStatus::other},
  };
  for (const auto& c : cases) {
    out.clear();
    statuses = {c.status};
    EXPECT_EQ(main({"--login-item-status"}), 0);
    EXPECT_EQ(out, std::string("Login item status: ") + c.text + ".\n");
    EXPECT_EQ(launchAtLoginPolicyStatus(c.status), c.policy);
  }
}

TEST_F(CommandLineTest, RegisterOutcomes) {
  // Code 6 refuses the copy, 5 means approval is needed, 4 means an error or not enabled
  // afterwards. After a successful registration the status is read twice more: the second read
  // gives the text and the third the code. With {0, 1, 9} the 0 leads to registering, the 1 prints
  // "enabled" and the 9 gives code 4.
  const struct {
    const char* what;
    BundleClass bundle;
    bool authorized;
    std::vector<long> statuses;
    std::optional<std::string> error;
    int code;
    std::string out, err;
    bool registered;
  } cases[] = {
      {"development copy", BundleClass::noncanonicalDevelopment, true, {0}, {}, 6, "",
       "Launch at Login can only be enabled from /Applications/Corvale.app.\n", false},
      {"unresolved copy", BundleClass::unresolved, true, {0}, {}, 6, "",
       "Launch at Login can only be enabled from /Applications/Corvale.app.\n", false},
      {"changed code", BundleClass::canonicalInstalled, false, {0}, {}, 6, "",
       "Launch at Login can only be enabled from /Applications/Corvale.app.\n", false},
      {"already enabled", BundleClass::canonicalInstalled, true, {1}, {}, 0,
       "Login item is enabled.\n", "", false},
      {"registered", BundleClass::canonicalInstalled, true, {0, 1, 1}, {}, 0,
       "Login item status: enabled.\n", "", true},
      {"needs approval", BundleClass::canonicalInstalled, true, {3, 2, 2}, {}, 5,
       "Login item status: requires approval.\n", "", true},
      {"still not registered", BundleClass::canonicalInstalled, true, {0, 0, 0}, {}, 4,
       "Login item status: not registered.\n", "", true},
      {"status changes between the reads", BundleClass::canonicalInstalled, true, {0, 1, 9}, {}, 4,
       "Login item status: enabled.\n", "", true},
      {"framework error", BundleClass::canonicalInstalled, true, {0}, "Permission denied", 4, "",
       "Could not register login item: Permission denied\n", true},
      {"error without description", BundleClass::canonicalInstalled, true, {0}, "", 4, "",
       "Could not register login item: unknown error\n", true},
  };
  for (const auto& c : cases) {
    out.clear();
    err.clear();
    calls.clear();
    bundleClass = c.bundle;
    authorized = c.authorized;
    statuses = c.statuses;
    registerError = c.error;
    EXPECT_EQ(main({"--register-login-item"}), c.code) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    // Looks for the call anywhere in the list, because the status reads around it are recorded
    // too.
    bool registered = false;
    for (const auto& call : calls) registered |= call == "register";
    EXPECT_EQ(registered, c.registered) << c.what;
    // A refused copy must not even ask for the login item status.
    if (c.code == 6) {
      EXPECT_TRUE(calls.empty()) << c.what;
    }
  }
}

TEST_F(CommandLineTest, UnregisterOutcomes) {
  // Statuses 0 and 3 count as not registered and succeed without a call. Any other value tried
  // here, including the unknown 7, leads to an attempt to unregister.
  const struct {
    long status;
    std::optional<std::string> error;
    int code;
    std::string out, err;
    bool unregistered;
  } cases[] = {
      {0, {}, 0, "Login item is not registered.\n", "", false},
      {3, {}, 0, "Login item is not registered.\n", "", false},
      {1, {}, 0, "Login item unregistered.\n", "", true},
      {2, {}, 0, "Login item unregistered.\n", "", true},
      {7, {}, 0, "Login item unregistered.\n", "", true},
      {1, "Read-only file system", 4, "", "Could not unregister login item: Read-only file system\n",
       true},
      {1, "", 4, "", "Could not unregister login item: unknown error\n", true},
  };
  for (const auto& c : cases) {
    out.clear();
    err.clear();
    calls.clear();
    statuses = {c.status};
    unregisterError = c.error;
    EXPECT_EQ(main({"--unregister-login-item"}), c.code) << c.status;
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
    // One status read plus the unregister call makes two entries; without the attempt there is
    // only the read. An additional recorded call would break this check.
    EXPECT_EQ(calls.size() == 2, c.unregistered);
  }
}

TEST_F(CommandLineTest, MenuApplicationStartUnderTheInstallerRules) {
  const std::string refused(kInstallerRefusedMessage);
  const std::string changed(kInstallerChangedMessage);
  // State 0 is clear, 1 needs a restart and 2 is an active installation. A clear start checks
  // three times: before the hand-off, after taking the lock and just before the application runs.
  // A 2 at either of the first two checks gives the refused message, at the third the changed one.
  // A 1 at the first check skips the hand-off and leads to the restart start even if the state is
  // clear once the lock is held.
  const struct {
    const char* what;
    std::vector<int> states;
    bool lockBusy;
    EarlyHandoffOutcome handoff;
    int code;
    std::vector<std::string> calls;
    std::string err;
  } cases[] = {
      {"installation active", {2}, false, 0, 75, {"state 2"}, refused},
      {"clear", {0}, false, 0, 0,
       {"state 0", "handoff", "lock", "state 0", "state 0", "application", "unlock"}, ""},
      {"changed during startup", {0, 0, 2}, false, 0, 75,
       {"state 0", "handoff", "lock", "state 0", "state 2", "unlock"}, changed},
      {"restart required appears", {0, 1}, false, 0, 0,
       {"state 0", "handoff", "lock", "state 1", "restart-required"}, ""},
      {"restart required then clear", {1, 0}, false, 0, 0,
       {"state 1", "lock", "state 0", "restart-required"}, ""},
      {"restart required then active", {1, 2}, false, 0, 75,
       {"state 1", "lock", "state 2", "unlock"}, refused},
      {"clear then active", {0, 2}, false, 0, 75, {"state 0", "handoff", "lock", "state 2", "unlock"},
       refused},
      {"another copy holds the lock", {0}, true, 0, 0,
       {"state 0", "handoff", "lock", "activate"}, ""},
      {"handed off", {0}, false, app::kHandedOffBit, 0, {"state 0", "handoff"}, ""},
  };
  for (const auto& c : cases) {
    err.clear();
    calls.clear();
    states = c.states;
    lockBusy = c.lockBusy;
    handoff = c.handoff;
    EXPECT_EQ(main({}), c.code) << c.what;
    EXPECT_EQ(calls, c.calls) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    // Exit 75 must leave the lock free; the other exits are not checked here, since the
    // restart-required rows end without a recorded unlock.
    EXPECT_FALSE(locked && c.code == 75) << c.what << ": the lock is released before 75";
    // Those rows leave the flag set, and it would fail a later 75 row that never takes the lock.
    locked = false;
  }
}

TEST_F(CommandLineTest, EarlyHandoffOutcomeSetsTheGlobals) {
  calls.clear();
  // The outcome packs several values into one number: the bundle class in the low bits, another
  // value shifted up by 8, and flag bits. The handed-off bit is not set, so the start goes on and
  // returns the application's 0.
  handoff = EarlyHandoffOutcome(BundleClass::noncanonicalDevelopment) | (EarlyHandoffOutcome(8) << 8) |
            app::kHandoffTroubleBit;
  // Differs from the class packed above, so the check below shows that the hand-off's class is
  // used and not the classifier's.
  bundleClass = BundleClass::unresolved;
  EXPECT_EQ(main({"--allow-noncanonical-run"}), 0);
  // Entry 0 is the installer check. at() throws on a short list, which fails the test instead of
  // reading past the end.
  EXPECT_EQ(calls.at(1), "handoff allow");
  EXPECT_EQ(gRunningBundleClass, BundleClass::noncanonicalDevelopment);
  EXPECT_TRUE(gStaleLoginItemDiagnostic);

  // Without a clear installer no hand-off runs; the class is the classifier's.
  calls.clear();
  // Cleared by hand because the first run set it; otherwise the last check could not tell the two
  // runs apart.
  gStaleLoginItemDiagnostic = false;
  // State 1 at both checks takes the restart path, so the lock follows the first check directly
  // and the class changes from the hand-off's value to the classifier's.
  states = {1, 1};
  EXPECT_EQ(main({"--allow-noncanonical-runx"}), 0);
  EXPECT_EQ(calls.at(1), "lock");
  EXPECT_EQ(gRunningBundleClass, BundleClass::unresolved);
  EXPECT_FALSE(gStaleLoginItemDiagnostic);
}

}  // namespace
}  // namespace ostrel::app
