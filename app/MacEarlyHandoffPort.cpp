/*
 * Hands a start over from the running copy to the installed one, or brings forward a matching copy
 * that already runs. The production entry point builds a port and gives it to runEarlyHandoff(),
 * which works through the port's answers. Proofs are built in order, location, signature, then
 * contract, so a contract is read only from a bundle whose signature passed. A launch first moves
 * the login item if asked, then looks for a running installed copy, and opens one only if none is
 * found. The services come from the platform or from a test's override behind a mutex, while the
 * claim on the hand-off attempt is shared by the whole process.
 */
#include "app/MacEarlyHandoffPort.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "app/StartupSourceTesting.h"
#include "common/BoundedProcess.h"
#include "platform/desktop/CodeSignature.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/Opener.h"
#include "platform/desktop/RunningApplications.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/Files.h"
#include "platform/fs/Paths.h"

namespace ostrel::app {
namespace {

// The installed binary's run with "--register-login-item".
constexpr common::Limits kRegisterLimits{3000, 250, 500, 10};
// Either exit code counts as a finished registration in moveLoginItem(); another code raises the
// repair notice.
constexpr int kRegistered = 0;
constexpr int kRegisteredApprovalRequired = 5;

// Kept outside the port so that a second port in the same process cannot claim another attempt.
std::atomic<bool> gProcessAttemptClaimed{false};

std::mutex& servicesLock() {
  static std::mutex lock;
  return lock;
}

std::optional<DesktopServices>& servicesOverride() {
  static std::optional<DesktopServices> services;
  return services;
}

// A missing service, a missing requirement or an exception during the check all read as an
// unsatisfied signature.
bool staticCodeSatisfies(desktop::CodeSignature* signatures, const std::string& path,
                         const desktop::Requirement* requirement) noexcept {
  if (!signatures || !requirement) return false;
  try {
    return signatures->satisfies(path, *requirement);
  } catch (const std::exception&) {
    return false;
  }
}

// The running bundle's path with links resolved, as the file system takes it.
std::optional<std::string> runningBundleResolvedPath() {
  const auto bundle = foundation::Bundle::main();
  if (!bundle) return std::nullopt;
  // An empty result means the path could not be resolved; it becomes nullopt so that it is never
  // compared as a path.
  const std::string path = fs::files().realPath(bundle->path().c_str());
  if (path.empty()) return std::nullopt;
  return internal::fileSystemString(path);
}

std::optional<std::string> resolvedPathOf(const std::string& path) {
  const std::string result = fs::files().realPath(path.c_str());
  if (result.empty()) return std::nullopt;
  return internal::fileSystemString(result);
}

}  // namespace

DesktopServices desktopServices() {
  {
    // The mutex covers only the look at the override and its copy; the platform services are made
    // after it is released. The copy shares ownership, so a caller's services outlive a later
    // replacement.
    std::lock_guard guard(servicesLock());
    if (servicesOverride()) return *servicesOverride();
  }
  DesktopServices services;
  services.codeSignature = desktop::makeBuildCodeSignature();
  services.runningApplications = desktop::makeRunningApplications();
  services.opener = desktop::makeOpener();
  services.loginItem = desktop::makeAutostartLoginItem();
  return services;
}

void setDesktopServicesForTesting(std::optional<DesktopServices> services) {
  std::lock_guard guard(servicesLock());
  servicesOverride() = std::move(services);
}

void resetProcessAttemptForTesting() {
  gProcessAttemptClaimed.store(false);
}

// The services are fixed when the port is built, so an override set later does not reach an
// existing port.
MacEarlyHandoffPort::MacEarlyHandoffPort(bool (*installerClear)(), bool explicitNoncanonicalRun,
                                         DesktopServices services)
    : installerClear_(installerClear),
      explicitNoncanonicalRun_(explicitNoncanonicalRun),
      services_(std::move(services)) {}

BundleClass MacEarlyHandoffPort::currentBundleClass() {
  return classifyRunningBundle();
}

bool MacEarlyHandoffPort::explicitNoncanonicalRunRequested() {
  return explicitNoncanonicalRun_;
}

bool MacEarlyHandoffPort::currentLoginItemEnabled() {
  // Without a login-item service the item counts as not enabled, and moveLoginItem() then has
  // nothing to move.
  return services_.loginItem && services_.loginItem->status() == desktop::kLoginItemEnabled;
}

ResidentDriverProof MacEarlyHandoffPort::proveResidentDriver() {
  const std::string path = fs::systemPath(kResidentDriverPath);
  const desktop::Requirement requirement = desktop::residentDriverRequirement();
  ResidentDriverProof proof;
  // Each later step depends on the one before. An untrusted location skips the signature check,
  // and a failed signature leaves the contract unread.
  proof.trustedLocation = internal::literalDirectoryTrusted(path);
  if (proof.trustedLocation)
    proof.signatureValid = staticCodeSatisfies(services_.codeSignature.get(), path, &requirement);
  if (proof.signatureValid) proof.contract = internal::readContract(path, kDriverBuildContractKey);
  return proof;
}

CanonicalAppProof MacEarlyHandoffPort::proveCanonicalApp() {
  const std::string path = fs::systemPath(kCanonicalAppPath);
  CanonicalAppProof proof;
  proof.trustedLocation = internal::literalDirectoryTrusted(path);
  if (!proof.trustedLocation) return proof;
  const desktop::Requirement requirement = desktop::canonicalApplicationRequirement();
  proof.signatureValid = staticCodeSatisfies(services_.codeSignature.get(), path, &requirement);
  const std::optional<std::string> running = runningBundleResolvedPath();
  // A running path that cannot be resolved gives false: separateness must be shown, not assumed.
  // It is worked out even when the signature failed.
  proof.separateFromRunning = running && !internal::samePhysicalDirectory(*running, path);
  if (proof.signatureValid)
    proof.expectedContract = internal::readContract(path, kExpectedDriverContractKey);
  return proof;
}

bool MacEarlyHandoffPort::installerStillClear() {
  return installerClear_ && installerClear_();
}

bool MacEarlyHandoffPort::claimProcessAttempt() {
  // exchange returns the old value in one atomic step: the first caller sees false and gets true,
  // later callers get false, even from several threads.
  return !gProcessAttemptClaimed.exchange(true);
}

// Nothing is remembered between calls. moveLoginItem() relies on this when it asks a second time,
// after the system has had time to change.
bool MacEarlyHandoffPort::registrationPreconditionsHold() {
  const std::string path = fs::systemPath(kCanonicalAppPath);
  const desktop::Requirement requirement = desktop::canonicalApplicationRequirement();
  return installerStillClear() && internal::literalDirectoryTrusted(path) &&
         staticCodeSatisfies(services_.codeSignature.get(), path, &requirement);
}

bool MacEarlyHandoffPort::moveLoginItem() {
  if (!registrationPreconditionsHold()) {
    publishLoginRegistrationRepairNotice(true);
    return false;
  }
  // With no enabled item there is nothing to move, so the notice is published as false and the
  // hand-off continues.
  if (!currentLoginItemEnabled()) {
    publishLoginRegistrationRepairNotice(false);
    return true;
  }
  // A true result from unregisterItem() is handled as a failure.
  if (!services_.loginItem || services_.loginItem->unregisterItem()) {
    // The item stays with this copy; the hand-off still goes ahead.
    publishLoginRegistrationRepairNotice(true);
    return true;
  }
  // The installed binary is about to be run, so the installer state, location and signature are
  // checked afresh. This copy's item is already unregistered here, hence the notice when the check
  // fails.
  if (!registrationPreconditionsHold()) {
    publishLoginRegistrationRepairNotice(true);
    return false;
  }
  const std::string binary = fs::systemPath(kCanonicalAppBinaryPath);
  // The array ends in a null pointer and borrows the text of `binary`, which must live until the
  // run is over.
  const char* const argv[] = {binary.c_str(), "--register-login-item", nullptr};
  const common::Result result = common::runExecutable(
      binary.c_str(), argv, kRegisterLimits, common::Stdio::NullDevice);
  const int code = common::exitCode(result);
  // Codes 0 and 5 publish false, a code such as 1 publishes true. The result is true either way: a
  // failed registration does not stop the hand-off.
  publishLoginRegistrationRepairNotice(code != kRegistered && code != kRegisteredApprovalRequired);
  return true;
}

bool MacEarlyHandoffPort::canonicalCopyRunning() {
  if (!services_.runningApplications) return false;
  for (const desktop::RunningApplication& app :
       services_.runningApplications->list(std::string(kApplicationBundleIdentifier))) {
    // A copy that has ended (a zombie) runs no menu-bar application.
    if (app.terminated) continue;
    if (internal::classifyBundleURL(app.bundlePath) == BundleClass::canonicalInstalled) return true;
  }
  return false;
}

LaunchResult MacEarlyHandoffPort::launchOrActivateCanonical(bool registerLoginItem) {
  // The move comes before the search, so the login item is moved even when the installed copy is
  // already running.
  if (registerLoginItem && !moveLoginItem()) return kLaunchFailed;
  if (canonicalCopyRunning()) return kLaunchCanonicalRuns;

  const std::optional<std::string> path =
      internal::fileSystemString(fs::systemPath(kCanonicalAppPath));
  if (!path || path->empty() || !services_.opener) return kLaunchFailed;
  const desktop::OpenResult opened =
      services_.opener->openApplicationAndWait(*path, services_.openTimeout);
  if (opened.status == desktop::OpenResult::TimedOut) {
    // The open may still be under way: only a canonical copy seen running now
    // counts; otherwise this copy keeps starting and the instance lock decides.
    return canonicalCopyRunning() ? kLaunchCanonicalRuns : kLaunchTimedOut;
  }
  if (!opened.ok() || opened.pid <= 0 || !services_.runningApplications) return kLaunchFailed;
  // The list is fetched again after the open and matched by pid, since another copy with the same
  // bundle identifier may be the one that came up. Its path then decides between success and
  // kLaunchNotCanonical.
  for (const desktop::RunningApplication& app :
       services_.runningApplications->list(std::string(kApplicationBundleIdentifier))) {
    if (app.pid != opened.pid) continue;
    return internal::classifyBundleURL(app.bundlePath) == BundleClass::canonicalInstalled
               ? kLaunchCanonicalRuns
               : kLaunchNotCanonical;
  }
  return kLaunchFailed;  // no application came back
}

EarlyHandoffOutcome runProductionEarlyHandoff(const std::optional<std::string>& expectedContract,
                                              bool handoffEnabled, bool explicitNoncanonicalRun,
                                              bool (*installerClear)()) noexcept {
  try {
    MacEarlyHandoffPort port(installerClear, explicitNoncanonicalRun);
    return runEarlyHandoff(port, expectedContract, handoffEnabled);
  } catch (const std::exception&) {
    // The class goes in the low byte and the reason in the bits above it: class 1 with reason 4
    // would give 1 + 4 * 256 = 1025.
    return EarlyHandoffOutcome(static_cast<std::uint8_t>(classifyRunningBundle())) |
           (EarlyHandoffOutcome(kReasonDriverNotProven) << 8);
  }
}

bool activateExistingMatchingBundle() noexcept {
  try {
    const DesktopServices services = desktopServices();
    if (!services.runningApplications) return false;
    const int self = static_cast<int>(::getpid());
    std::optional<BundleClass> ownClass;
    std::optional<std::string> ownPath;
    for (const desktop::RunningApplication& app :
         services.runningApplications->list(std::string(kApplicationBundleIdentifier))) {
      if (app.terminated || app.pid == self) continue;
      // Worked out once, and only after another live copy turns up, so a start with no other copy
      // skips the file-system work.
      if (!ownClass) {
        ownClass = classifyRunningBundle();
        ownPath = runningBundleResolvedPath();
      }
      // A development copy matches only a process from the same physical bundle, an installed copy
      // any process at the installed place. Other classes match nothing. The first match ends the
      // search, whatever activate() answers.
      if (*ownClass == BundleClass::noncanonicalDevelopment) {
        const std::optional<std::string> otherPath = resolvedPathOf(app.bundlePath);
        if (ownPath && otherPath && internal::samePhysicalDirectory(*ownPath, *otherPath))
          return services.runningApplications->activate(app.pid);
      } else if (*ownClass == BundleClass::canonicalInstalled) {
        if (internal::classifyBundleURL(app.bundlePath) == BundleClass::canonicalInstalled)
          return services.runningApplications->activate(app.pid);
      }
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

bool runningAppAuthorizedForGuardedDriverWrites() noexcept {
  try {
    const DesktopServices services = desktopServices();
    // No signature service means no authorization, just as a failed check does.
    return services.codeSignature &&
           services.codeSignature->selfSatisfies(desktop::ownProcessRequirement());
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ostrel::app
