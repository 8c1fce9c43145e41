/*
 * Decides what one start of the executable does: run a single command-line mode and exit, or start
 * the menu application. runMain checks the consent argument first, then looks for a mode, and goes
 * on to runMenuApplication only when none matches. The work itself is done through the shared
 * CommandLinePorts, whose results are turned here into messages and exit codes. The menu path also
 * leaves the bundle class and the hand-off trouble flag in two globals that the delegate's ports
 * copy later.
 */
#include "app/CommandLine.h"

#include <limits>
#include <cstring>
#include <string>

#include "common/Localization.h"
#include "platform/cf/Uuid.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"

namespace ostrel::app {

app::BundleClass gRunningBundleClass = app::BundleClass::unresolved;
bool gStaleLoginItemDiagnostic = false;

namespace {

enum class Mode {
  help,
  diagnose,
  restoreTarget,
  loginItemStatus,
  registerLoginItem,
  unregisterLoginItem,
  selfTestSupportReport,
  selfTestRelaunchEnvironment,
};

struct Option {
  std::string_view name;
  Mode mode;
};

// Names are compared as whole strings, so --help=x matches no entry. Several spellings may share a
// mode; a new mode also needs a case in runMode.
constexpr Option kOptions[] = {
    {"-h", Mode::help},
    {"--help", Mode::help},
    {"--diagnose", Mode::diagnose},
    {"--restore-target", Mode::restoreTarget},
    {"--restore-ostr", Mode::restoreTarget},
    {"--login-item-status", Mode::loginItemStatus},
    {"--register-login-item", Mode::registerLoginItem},
    {"--unregister-login-item", Mode::unregisterLoginItem},
    {"--self-test-support-report", Mode::selfTestSupportReport},
    {"--self-test-relaunch-environment", Mode::selfTestRelaunchEnvironment},
};

// An argument slot as bytes; a missing slot is empty.
std::string_view argument(char const** argv, int index) {
  const char* arg = argv ? argv[index] : nullptr;
  return arg ? std::string_view(arg) : std::string_view();
}

std::string errorText(const std::string& description) {
  return description.empty() ? std::string("unknown error") : description;
}

int loginItemStatusMode(CommandLinePorts& ports) {
  ports.writeOut("Login item status: " + std::string(loginItemStatusText(ports.loginItemStatus())) +
                 ".\n");
  return 0;
}

int registerLoginItemMode(CommandLinePorts& ports) {
  // Only the installed, unchanged copy may start at login; checked before anything is registered.
  if (ports.classifyRunningBundle() != app::BundleClass::canonicalInstalled ||
      !ports.runningAppAuthorized()) {
    ports.writeErr("Launch at Login can only be enabled from /Applications/Corvale.app.\n");
    return 6;
  }
  if (ports.loginItemStatus() == 1) {
    ports.writeOut("Login item is enabled.\n");
    return 0;
  }
  if (const auto error = ports.registerLoginItem()) {
    ports.writeErr("Could not register login item: " + errorText(*error) + "\n");
    return 4;
  }
  ports.writeOut("Login item status: " + std::string(loginItemStatusText(ports.loginItemStatus())) +
                 ".\n");
  // Registering without an error does not yet mean enabled, so the status decides the exit code: 1
  // gives 0, 2 (requires approval) gives 5, and anything else gives 4.
  const LoginItemStatus after = ports.loginItemStatus();
  if (after == 1) return 0;
  if (after == 2) return 5;
  return 4;
}

int unregisterLoginItemMode(CommandLinePorts& ports) {
  const LoginItemStatus status = ports.loginItemStatus();
  // Not registered and not found both mean there is nothing to remove, so repeating the command
  // still succeeds.
  if (status == 0 || status == 3) {
    ports.writeOut("Login item is not registered.\n");
    return 0;
  }
  if (const auto error = ports.unregisterLoginItem()) {
    ports.writeErr("Could not unregister login item: " + errorText(*error) + "\n");
    return 4;
  }
  ports.writeOut("Login item unregistered.\n");
  return 0;
}

int runMode(Mode mode, const std::optional<std::string>& consentToken) {
  CommandLinePorts& ports = commandLinePorts();
  switch (mode) {
    case Mode::help:
      ports.writeOut(std::string(kUsageLine) + "\n");
      return 0;
    case Mode::diagnose:
      return ports.diagnose();
    case Mode::restoreTarget:
      return ports.restoreTarget(consentToken);
    case Mode::loginItemStatus:
      return loginItemStatusMode(ports);
    case Mode::registerLoginItem:
      return registerLoginItemMode(ports);
    case Mode::unregisterLoginItem:
      return unregisterLoginItemMode(ports);
    case Mode::selfTestSupportReport:
      return ports.supportReportSelfTest() ? 0 : 1;
    case Mode::selfTestRelaunchEnvironment:
      if (!ports.relaunchEnvironmentIsValid()) return 1;
      ports.writeOut("Relaunch environment self-test passed.\n");
      return 0;
  }
  return 1;
}

}  // namespace

// The ports are built on the first call; later callers get a mutable reference to the same object.
CommandLinePorts& commandLinePorts() {
  static CommandLinePorts ports = CommandLinePorts::production();
  return ports;
}

// No consent argument at all is valid and leaves the token empty. Among several well-formed ones
// the last wins, while the first malformed one ends the scan as invalid.
ConsentArguments installerConsentArguments(int argc, char const** argv) {
  ConsentArguments consent;
  if (argc < 2 || !argv) return consent;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argument(argv, i);
    if (arg.size() < kConsentPrefix.size() || arg.substr(0, kConsentPrefix.size()) != kConsentPrefix)
      continue;
    const std::string_view token = arg.substr(kConsentPrefix.size());
    // A bare prefix leaves a token of length 0 and fails here. The length test also turns away a
    // 38-character braced UUID, whatever the parser accepts.
    if (token.size() != 36 || !cf::Uuid::parse(token)) {
      consent.valid = false;
      return consent;
    }
    consent.token = std::string(token);  // as written: compared byte for byte later
  }
  return consent;
}

// An empty result means that no argument chose a mode. Arguments are tried from left to right and
// the first match ends the search: for --help --diagnose only the usage line is written and 0
// returned, provided afterParent claims neither. Unknown arguments are passed over.
std::optional<int> commandLineResult(int argc, char const** argv,
                                     const std::optional<std::string>& consentToken) {
  if (argc < 2 || !argv) return std::nullopt;
  CommandLinePorts& ports = commandLinePorts();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argument(argv, i);
    if (const auto code = ports.afterParent(arg)) return code;
    for (const Option& option : kOptions) {
      if (arg == option.name) return runMode(option.mode, consentToken);
    }
  }
  return std::nullopt;
}

int runMenuApplication(bool allowNoncanonical) {
  CommandLinePorts& ports = commandLinePorts();
  const int first = ports.installerStartupState();
  if (first == 2) {
    ports.writeErr(kInstallerRefusedMessage);
    return 75;
  }
  gRunningBundleClass = ports.classifyRunningBundle();
  if (first == 0) {
    const app::EarlyHandoffOutcome outcome = ports.earlyHandoff(allowNoncanonical);
    // The low byte holds the bundle class after the hand-off and replaces the earlier
    // classification; the trouble and handed-off bits are tested separately.
    gRunningBundleClass = static_cast<app::BundleClass>(outcome & 0xff);
    gStaleLoginItemDiagnostic = (outcome & app::kHandoffTroubleBit) != 0;
    if (outcome & app::kHandedOffBit) return 0;
  }
  if (!ports.acquireInstanceLock()) {
    ports.activateExistingMatchingBundle();
    return 0;
  }
  const int second = ports.installerStartupState();
  // The state is read again under the instance lock, as it may have changed since the first read.
  // First 1 and second 0 still takes this branch, while first 1 and second 2 is refused below.
  if (second == 1 || (second != 2 && first == 1)) {
    ports.runRestartRequiredStart();
    return 0;
  }
  if (second == 2) {
    ports.writeErr(kInstallerRefusedMessage);
    ports.releaseInstanceLock();
    return 75;
  }
  // A last read just before the run: a state that has left 0 since the previous read ends the
  // start with 75, after the lock is given back.
  if (ports.installerStartupState() != 0) {
    ports.writeErr(kInstallerChangedMessage);
    ports.releaseInstanceLock();
    return 75;
  }
  ports.runApplication();
  ports.releaseInstanceLock();
  return 0;
}

menu::LaunchAtLoginPolicyStatus launchAtLoginPolicyStatus(LoginItemStatus status) {
  // A status beyond int is none the login item knows.
  if (status < std::numeric_limits<int>::min() || status > std::numeric_limits<int>::max())
    return menu::LaunchAtLoginPolicyStatus::other;
  return menu::launchAtLoginPolicyStatus(static_cast<int>(status));
}

std::string_view loginItemStatusText(LoginItemStatus status) {
  switch (status) {
    case 0:
      return "not registered";
    case 1:
      return "enabled";
    case 2:
      return "requires approval";
    case 3:
      return "not found";
    default:
      return "unknown";
  }
}

int runMain(int argc, char const** argv) {
  const auto bundle = foundation::Bundle::main();
  CRRemoveLegacyEnglishLanguageForce(foundation::UserDefaults::standard().get(),
                                     bundle ? bundle->identifier() : std::string());
  // Checked before any mode runs, so a malformed consent argument yields 64 even next to --help.
  const ConsentArguments consent = installerConsentArguments(argc, argv);
  if (!consent.valid) {
    commandLinePorts().writeErr(kInvalidConsentMessage);
    return 64;
  }
  if (const auto code = commandLineResult(argc, argv, consent.token)) return *code;
  developmenttest::resolvePendingAudioStartupForTestBuild();
  bool allowNoncanonical = false;
  for (int i = 1; i < argc && argv; ++i) {
    if (argument(argv, i) == kAllowNoncanonicalRun) allowNoncanonical = true;
  }
  return runMenuApplication(allowNoncanonical);
}

}  // namespace ostrel::app

namespace ostrel::developmenttest {
bool resolvePendingAudioStartupForTestBuild() { return false; }
}  // namespace ostrel::developmenttest
