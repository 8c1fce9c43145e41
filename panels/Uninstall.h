// "Uninstall Corvale" from the About panel: refused unless the application
// runs from its installed place, confirmed in a warning alert, then the
// installed uninstaller is checked for tampering, its preflight runs, the
// worker is started with "--authorize", and the user follows three steps in
// the uninstall progress panel. Owned by the application delegate, reached
// through UninstallHost. Main thread only; the trust check and the runs on a
// background queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/BoundedProcess.h"
#include "controller/Types.h"
#include "panels/UninstallProgressPanel.h"
#include "platform/dispatch/Clock.h"

namespace ostrel::desktop {
class CodeSignature;
struct Requirement;
}
namespace ostrel::ui {
class RunLoopTimer;
}

namespace ostrel::panels {

class AboutPanel;

// Fixed paths; they resolve through the file layer's system root.
inline constexpr const char* kInstalledApplicationPath = "/Applications/Corvale.app";
inline constexpr const char* kUninstallPreflightRelativePath =
    "Contents/Resources/Uninstaller/scripts/uninstall_preflight.sh";
inline constexpr const char* kUninstallWorkerPath = "/Applications/Corvale.app/Contents/Helpers/CorvaleUninstallWorker";
inline constexpr const char* kInstallLockPath = "/private/var/db/com.quarrytone.corvale.install-lock";

// What the uninstall needs of the application delegate; tests fake it.
class UninstallHost {
 public:
  virtual ~UninstallHost() = default;
  virtual bool shuttingDown() const = 0;
  // The running bundle's path with links resolved; empty when unknown.
  virtual std::string runningBundlePath() const = 0;
  // The introduction window: whether it exists; closing it for good.
  virtual bool introductionWindowExists() const = 0;
  virtual void closeIntroductionForQuit() = 0;
  virtual void clearOnboardingUserContext() = 0;
  // Hands an event to the run's diagnostics (nothing when there are none).
  virtual void recordSupportEvent(const controller::Event& event) = 0;
  // Runs the confirmation alert (warning; first button `cancel` with Return,
  // second `action`, destructive); its answer (1000, 1001).
  virtual int runDestructiveConfirmation(const std::string& title, const std::string& message,
                                         const std::string& action, const std::string& cancel) = 0;
};

// The two runs; tests shorten the limits.
struct UninstallRuns {
  common::Limits preflightLimits{10000, 250, 1000, 10};
  common::Limits workerLimits{300000, 250, 1000, 10};
  std::shared_ptr<dispatch::Clock> clock;  // the lock watch; null: the default clock
};

// Whether the installed uninstaller (under the system root) may be run: the
// six folders and the two programs owned by root, not writable by group or
// others, no links, the right kinds, and the bundle signed as the canonical
// application.
bool installedUninstallerTrusted(desktop::CodeSignature& signatures, const desktop::Requirement& requirement);

// A confirmation alert with the window layer: warning style, `cancel` first
// (Return), `action` second; its answer.
int destructiveConfirmationWithTitle(const std::string& title, const std::string& message,
                                     const std::string& action, const std::string& cancel);

class Uninstall {
 public:
  Uninstall(UninstallHost& host, AboutPanel& about, std::shared_ptr<desktop::CodeSignature> signatures,
            UninstallRuns runs = {});
  ~Uninstall();
  Uninstall(const Uninstall&) = delete;
  Uninstall& operator=(const Uninstall&) = delete;

  void uninstallCorvale();
  void beginVerifiedUninstall();
  void askForUninstallPassword();
  void runUninstallAuthorization();
  void finishUninstallAuthorization(const common::Result& result);
  void finishUninstallWithStatus(int code);
  void showUninstallStep(long step, const std::string& text, const std::optional<std::string>& note);
  void showUninstallFailure(const std::string& message);
  void endUninstallProgress();
  void startUninstallLockWatch();
  void uninstallLockTick();
  void stopUninstallLockWatch();
  void uninstallStopped();
  CRUninstallProgressPanel& uninstallProgress();
  void recordSupportRouteEvent(const std::string& text);

  // The application holds other windows back while this is true.
  bool uninstallWindowActive() const;
  bool inProgress() const { return uninstallInProgress_; }
  bool lockWatchRunning() const { return uninstallLockTimer_ != nullptr; }
  CRUninstallProgressPanel* progressPanel() const { return uninstallProgress_.get(); }

 private:
  bool runsFromInstalledPlace() const;

  UninstallHost& host_;
  AboutPanel& about_;
  std::shared_ptr<desktop::CodeSignature> signatures_;
  UninstallRuns runs_;
  bool uninstallInProgress_ = false;
  std::unique_ptr<CRUninstallProgressPanel> uninstallProgress_;
  std::unique_ptr<ui::RunLoopTimer> uninstallLockTimer_;
  bool uninstallLockSeenAtWatchStart_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // posted blocks hold it weakly
};

}  // namespace ostrel::panels
