// The production port of the early hand-off: file and signature checks on the
// installed copy and driver, the login-item move, and the start of the
// installed copy through the desktop services.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/StartupSource.h"

namespace ostrel::desktop {
class CodeSignature;
class LoginItem;
class Opener;
class RunningApplications;
}  // namespace ostrel::desktop

namespace ostrel::app {

// The desktop services the production functions reach the system through. A
// null service answers every question negatively.
struct DesktopServices {
  std::shared_ptr<desktop::CodeSignature> codeSignature;
  std::shared_ptr<desktop::RunningApplications> runningApplications;
  std::shared_ptr<desktop::Opener> opener;
  std::shared_ptr<desktop::LoginItem> loginItem;
  std::chrono::milliseconds openTimeout{10000};  // wait for the installed copy's open
};

// The platform's services, unless a test replaced them.
DesktopServices desktopServices();

class MacEarlyHandoffPort final : public EarlyHandoffPort {
 public:
  // installerClear may be null: the installer state then never counts as clear.
  MacEarlyHandoffPort(bool (*installerClear)(), bool explicitNoncanonicalRun,
                      DesktopServices services = desktopServices());

  BundleClass currentBundleClass() override;
  bool explicitNoncanonicalRunRequested() override;
  bool currentLoginItemEnabled() override;
  ResidentDriverProof proveResidentDriver() override;
  CanonicalAppProof proveCanonicalApp() override;
  bool installerStillClear() override;
  bool claimProcessAttempt() override;
  // Moves an enabled login item when asked, then finds or opens the installed
  // copy: 0 it runs, 1 the open did not answer in time and none runs,
  // 2 failed, 3 the opened application is not the installed copy.
  LaunchResult launchOrActivateCanonical(bool registerLoginItem) override;

 private:
  bool registrationPreconditionsHold();
  // False when the preconditions failed (the notice is then set).
  bool moveLoginItem();
  bool canonicalCopyRunning();

  bool (*installerClear_)();
  bool explicitNoncanonicalRun_;
  DesktopServices services_;
};

// Test seams: replace the services (nullopt: back to the platform's), and let
// the process claim its hand-off attempt again.
void setDesktopServicesForTesting(std::optional<DesktopServices> services);
void resetProcessAttemptForTesting();

}  // namespace ostrel::app
