// Where the running bundle lies, the driver contracts that tie an application
// build to a driver build, and the early hand-off: a copy running from
// anywhere but the installed location hands over to the proven installed copy
// (moving an enabled login item with it) before it becomes the menu-bar
// application. Also finds and activates a copy that already runs, and keeps
// the login-item repair notice. Runs on the main thread before the run loop.
// No function here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::app {

// Fixed locations, before fs::systemPath.
inline constexpr std::string_view kCanonicalAppPath = "/Applications/Corvale.app";
inline constexpr std::string_view kCanonicalAppBinaryPath =
    "/Applications/Corvale.app/Contents/MacOS/Corvale";
inline constexpr std::string_view kResidentDriverPath =
    "/Library/Audio/Plug-Ins/HAL/Corvale.driver";

inline constexpr std::string_view kApplicationBundleIdentifier = "com.quarrytone.corvale";
inline constexpr std::string_view kExpectedDriverContractKey = "CorvaleExpectedDriverContractID";
inline constexpr std::string_view kDriverBuildContractKey = "CorvaleDriverBuildContractID";
inline constexpr std::string_view kRepairNoticeKey = "launchAtLoginRepairNoticePending";

// Where the running bundle lies.
enum class BundleClass : std::uint8_t {
  canonicalInstalled = 0,       // the installed location, reached without links, trusted
  noncanonicalDevelopment = 1,  // an application bundle anywhere else
  unresolved = 2,               // unknown, not an app bundle, or canonical path untrusted
};

// "canonical-installed", "noncanonical-development" or "unresolved" (also for
// any other value).
std::string_view bundleClassText(BundleClass bundleClass);

// Exactly 64 bytes, each one of 0-9 and a-f.
bool validDriverContract(const std::optional<std::string>& contract);

// The early hand-off's result word. Bits 0-7 the bundle class, 8-15 the
// reason, 16-23 the launch result (when attempted), 24 a launch was
// attempted, 32 hand-off trouble, 40 handed off (the caller exits 0).
using EarlyHandoffOutcome = std::uint64_t;
inline constexpr EarlyHandoffOutcome kLaunchAttemptedBit = EarlyHandoffOutcome(1) << 24;
inline constexpr EarlyHandoffOutcome kHandoffTroubleBit = EarlyHandoffOutcome(1) << 32;
inline constexpr EarlyHandoffOutcome kHandedOffBit = EarlyHandoffOutcome(1) << 40;

inline BundleClass outcomeBundleClass(EarlyHandoffOutcome o) {
  return BundleClass(o & 0xff);
}

// Reasons (bits 8-15).
enum HandoffReason : std::uint8_t {
  kReasonCanonical = 0,           // already the installed copy
  kReasonUnresolved = 1,          // location unresolved
  kReasonNotEnabled = 2,          // the caller did not enable the hand-off
  kReasonNoExpectedContract = 3,  // this copy expects no valid driver contract
  kReasonExplicitRun = 4,         // a non-canonical run was asked for
  kReasonDriverNotProven = 5,     // driver not proven, or the decision failed
  kReasonMoveLoginItem = 6,       // hand over, moving the enabled login item
  kReasonSameContract = 7,        // hand over; same expected contract as the driver's
  kReasonCanonicalNotProven = 8,  // installed app not proven or not matching the driver
  kReasonInstallerBusy = 9,       // the installer state stopped being clear
  kReasonAlreadyAttempted = 10,   // a hand-off was already attempted in this process
  kReasonDifferentContract = 11,  // hand over; a different expected contract
};

// Results of launchOrActivateCanonical.
enum LaunchResult : std::uint8_t {
  kLaunchCanonicalRuns = 0,  // already running, or opened and proven canonical
  kLaunchTimedOut = 1,       // the open did not answer in time and no canonical copy runs
  kLaunchFailed = 2,         // preconditions, open error or no application
  kLaunchNotCanonical = 3,   // the opened application is not the installed copy
};

inline HandoffReason outcomeReason(EarlyHandoffOutcome o) {
  return HandoffReason((o >> 8) & 0xff);
}
inline LaunchResult outcomeLaunchResult(EarlyHandoffOutcome o) {
  return LaunchResult((o >> 16) & 0xff);
}

struct ResidentDriverProof {
  bool trustedLocation = false;
  bool signatureValid = false;
  std::optional<std::string> contract;  // CorvaleDriverBuildContractID
};

struct CanonicalAppProof {
  bool trustedLocation = false;
  bool signatureValid = false;
  bool separateFromRunning = false;             // the running bundle is not that directory
  std::optional<std::string> expectedContract;  // its CorvaleExpectedDriverContractID
};

// How the hand-off decision reaches the system. Any operation may throw; the
// decision then ends with reason 5.
class EarlyHandoffPort {
 public:
  virtual ~EarlyHandoffPort() = default;
  virtual BundleClass currentBundleClass() = 0;
  virtual bool explicitNoncanonicalRunRequested() = 0;
  virtual bool currentLoginItemEnabled() = 0;
  virtual ResidentDriverProof proveResidentDriver() = 0;
  virtual CanonicalAppProof proveCanonicalApp() = 0;
  virtual bool installerStillClear() = 0;
  // True only for the first attempt in the process.
  virtual bool claimProcessAttempt() = 0;
  virtual LaunchResult launchOrActivateCanonical(bool registerLoginItem) = 0;
};

// The decision over a port: asks the port only what the rules reached need.
EarlyHandoffOutcome runEarlyHandoff(EarlyHandoffPort& port,
                                    const std::optional<std::string>& expectedContract,
                                    bool handoffEnabled) noexcept;

// The class of the main bundle; 2 when it cannot be told.
BundleClass classifyRunningBundle() noexcept;

// The main bundle's CorvaleExpectedDriverContractID when it is a valid contract.
std::optional<std::string> bundledExpectedDriverContractID() noexcept;

// runEarlyHandoff over the production port (MacEarlyHandoffPort.h).
// installerClear may be null (never clear). Any failure: the running class
// with reason 5.
EarlyHandoffOutcome runProductionEarlyHandoff(const std::optional<std::string>& expectedContract,
                                              bool handoffEnabled, bool explicitNoncanonicalRun,
                                              bool (*installerClear)()) noexcept;

// Another instance holds the single-instance lock: activates the running copy
// that matches this one (same physical bundle for a development copy, the
// installed copy for the installed one). True when it answered.
bool activateExistingMatchingBundle() noexcept;

// Whether the running process's code meets the own-process requirement.
bool runningAppAuthorizedForGuardedDriverWrites() noexcept;

// The login-item repair notice in the standard user defaults: consume reads
// it and removes it when set; publish(true) sets it, publish(false) removes it.
bool consumeLoginRegistrationRepairNotice() noexcept;
void publishLoginRegistrationRepairNotice(bool pending) noexcept;

}  // namespace ostrel::app
