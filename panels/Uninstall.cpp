/*
 * Takes the user from a warning alert to a separate worker process, and reports the outcome if the
 * application is still open afterwards. Control runs from uninstallCorvale through
 * beginVerifiedUninstall, which runs the preflight script, to askForUninstallPassword and
 * runUninstallAuthorization, whose result comes back to finishUninstallWithStatus.
 * uninstallInProgress_ is set on confirmation, blocks a second start, and is cleared when the
 * attempt ends with the application staying open. Background blocks work on copies and post back
 * to the main queue, where the members are used. Meanwhile a timer looks for the install lock
 * file, whose appearance moves the display to step 3.
 */
#include "panels/Uninstall.h"

#include <sys/stat.h>

#include "common/Localization.h"
#include "controller/Types.h"
#include "panels/AboutPanel.h"
#include "platform/desktop/CodeSignature.h"
#include "platform/dispatch/Queue.h"
#include "platform/fs/Files.h"
#include "platform/fs/Paths.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace ostrel::panels {

namespace {

// An absent text becomes an empty one, since the alert and the panels take plain strings.
std::string keyed(const std::optional<std::string>& text) { return text.value_or(std::string()); }

// lstat, so a link at the path fails; root's, the right kind, not writable by
// group or others, executable by the owner.
bool trustedEntry(const std::string& path, bool directory) {
  struct stat st {};
  if (fs::files().lstat(path.c_str(), &st) != 0) return false;
  if (st.st_uid != 0) return false;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  // One bit serves both kinds: on a folder it permits search, on a program it permits running. For
  // root's entries, mode 0755 passes, 0775 has already failed on the group's write bit, and 0644
  // fails here.
  return (st.st_mode & S_IXUSR) != 0;
}

// Any failing lstat counts as "no lock", not just a missing file. A dangling link at the path
// counts as a lock, because the link itself is examined.
bool lockFileExists() {
  struct stat st {};
  return fs::files().lstat(fs::systemPath(kInstallLockPath).c_str(), &st) == 0;
}

// What a refused run answers: nothing started, supervision failed.
common::Result untrustedResult() {
  common::Result result;
  result.status = 125;
  result.pid = -1;
  result.supervisorError = true;
  return result;
}

}  // namespace

bool installedUninstallerTrusted(desktop::CodeSignature& signatures, const desktop::Requirement& requirement) {
  const std::string app = fs::systemPath(kInstalledApplicationPath);
  if (app.empty()) return false;
  // The empty string stands for the bundle folder itself. Every folder from there down to the
  // worker and the script is checked, because whoever can write to a folder can replace what lies
  // in it, however strict the file's own mode is.
  for (const char* folder : {"", "/Contents", "/Contents/Helpers", "/Contents/Resources",
                             "/Contents/Resources/Uninstaller", "/Contents/Resources/Uninstaller/scripts"}) {
    if (!trustedEntry(app + folder, true)) return false;
  }
  if (!trustedEntry(fs::systemPath(kUninstallWorkerPath), false)) return false;
  if (!trustedEntry(app + "/" + kUninstallPreflightRelativePath, false)) return false;
  // Signed by the maker as the canonical application, not merely signed.
  return signatures.satisfies(app, requirement);
}

int destructiveConfirmationWithTitle(const std::string& title, const std::string& message,
                                     const std::string& action, const std::string& cancel) {
  ui::Alert alert;
  alert.setStyle(ui::AlertStyle::Warning);
  alert.setMessageText(title);
  alert.setInformativeText(message);
  // Answers go by position: `cancel` gives 1000 and `action` 1001. Swapping these two calls would
  // make Cancel read as consent to a caller that compares with the second button.
  alert.addButton(cancel);  // the first button answers Return
  alert.addButton(action);
  // Escape cancels too; only the destructive button goes on.
  alert.setCancelButton(ui::kAlertFirstButton);
  return alert.runModal();
}

Uninstall::Uninstall(UninstallHost& host, AboutPanel& about, std::shared_ptr<desktop::CodeSignature> signatures,
                     UninstallRuns runs)
    : host_(host), about_(about), signatures_(std::move(signatures)), runs_(std::move(runs)) {}

// Results still on their way lock alive_ before they use this object. Once it is destroyed the
// lock fails and the result is dropped; the process run itself is not stopped from here.
Uninstall::~Uninstall() {
  *alive_ = false;
  uninstallLockTimer_.reset();
}

// Compares whole strings, so a copy started from a disk image or a Downloads folder does not
// match.
bool Uninstall::runsFromInstalledPlace() const {
  return host_.runningBundlePath() == fs::systemPath(kInstalledApplicationPath);
}

void Uninstall::recordSupportRouteEvent(const std::string& text) {
  if (text.empty()) return;
  controller::Event event;
  event.category = "support";
  event.text = text;
  // No statistics travel with these events, hence the age of -1.
  event.withStats = false;
  event.statsAgeMs = -1;
  host_.recordSupportEvent(event);
}

void Uninstall::uninstallCorvale() {
  if (uninstallInProgress_) return;
  if (!runsFromInstalledPlace()) {
    about_.setUninstallStatus(CRL("Uninstall is available after Corvale is installed in Applications."));
    return;
  }
  const int answer = host_.runDestructiveConfirmation(
      keyed(CRLKey("UninstallConfirmTitle", "Uninstall Corvale?")),
      keyed(CRLKey("UninstallConfirmMessage",
                   "Corvale, its audio driver, its login item and its support files will be removed. You "
                   "will be asked for an administrator password.")),
      keyed(CRLKey("UninstallConfirmButton", "Uninstall")), keyed(CRLKey("UninstallCancelButton", "Cancel")));
  // Only the second button goes on; every other answer leaves all state as it was.
  if (answer != ui::kAlertSecondButton) return;
  // Must be set before beginVerifiedUninstall, which returns at once while it is false.
  uninstallInProgress_ = true;
  if (host_.introductionWindowExists()) host_.closeIntroductionForQuit();
  about_.setUninstallButtonEnabled(false);
  beginVerifiedUninstall();
}

void Uninstall::beginVerifiedUninstall() {
  if (!uninstallInProgress_) return;
  recordSupportRouteEvent("Uninstall confirmed; preflight requested");
  // Asked again because this method can also be called directly, and the alert may have stood open
  // for a while. Nothing has been shown in the progress panel yet, so the About panel's status
  // line is enough.
  if (!runsFromInstalledPlace()) {
    uninstallInProgress_ = false;
    uninstallStopped();
    about_.setUninstallButtonEnabled(true);
    about_.setUninstallStatus(CRL("Uninstall stopped safely. Corvale remains installed."));
    return;
  }
  const std::string preparing = CRL("Preparing uninstall …");
  about_.setUninstallStatus(preparing);
  showUninstallStep(1, preparing, std::nullopt);

  std::weak_ptr<bool> alive = alive_;
  // Copies for the background block: the shared pointer keeps the signature checker alive even if
  // this object goes away during the run. The block captures `this` only to hand it on to the main
  // queue.
  auto signatures = signatures_;
  const auto limits = runs_.preflightLimits;
  dispatch::Queue::global(dispatch::Priority::UserInitiated)->async([this, alive, signatures, limits] {
    const std::string script = fs::systemPath(kInstalledApplicationPath) + "/" + kUninstallPreflightRelativePath;
    // Stays the answer when there is no signature checker or the trust check refuses, so a refusal
    // and a failed script share one path below.
    common::Result result = untrustedResult();
    if (signatures && installedUninstallerTrusted(*signatures, desktop::canonicalApplicationRequirement())) {
      const char* argv[] = {"bash", script.c_str(), nullptr};
      result = common::runExecutable("/bin/bash", argv, limits, common::Stdio::NullDevice);
    }
    const int code = common::exitCode(result);
    dispatch::Queue::main()->async([this, alive, code] {
      // Destruction and this block both belong to the main thread, so the object cannot vanish
      // between the check and the uses that follow.
      if (!alive.lock()) return;
      if (code != 0) {
        uninstallInProgress_ = false;
        uninstallStopped();
        about_.setUninstallButtonEnabled(true);
        const std::string text = CRL("The verified uninstaller is unavailable. Nothing was changed.");
        about_.setUninstallStatus(text);
        showUninstallFailure(text);
        recordSupportRouteEvent("Uninstall preflight failed: exit=" + std::to_string(code));
        return;
      }
      // The order matters: this call starts the lock watch, which notes whether a lock file
      // already exists. Were the worker started first, its own lock could be taken for an old one
      // and step 3 would never show.
      askForUninstallPassword();
      runUninstallAuthorization();
    });
  });
}

void Uninstall::askForUninstallPassword() {
  const std::string text = CRL("Confirm in the macOS window with your administrator password.");
  about_.setUninstallStatus(text);
  showUninstallStep(2, text, std::nullopt);
  startUninstallLockWatch();
}

void Uninstall::runUninstallAuthorization() {
  recordSupportRouteEvent("Uninstall administrator authorization requested");
  std::weak_ptr<bool> alive = alive_;
  auto signatures = signatures_;
  const auto limits = runs_.workerLimits;
  dispatch::Queue::global(dispatch::Priority::UserInitiated)->async([this, alive, signatures, limits] {
    common::Result result = untrustedResult();
    // The trust check is repeated right before the worker starts; the preflight took time, and its
    // earlier answer says nothing about the files as they are now.
    if (signatures && installedUninstallerTrusted(*signatures, desktop::canonicalApplicationRequirement())) {
      const std::string worker = fs::systemPath(kUninstallWorkerPath);
      const char* argv[] = {"CorvaleUninstallWorker", "--authorize", nullptr};
      result = common::runExecutable(worker.c_str(), argv, limits, common::Stdio::Inherit);
    }
    dispatch::Queue::main()->async([this, alive, result] {
      if (alive.lock()) finishUninstallAuthorization(result);
    });
  });
}

void Uninstall::finishUninstallAuthorization(const common::Result& result) {
  // When the application is already quitting, only the timer is stopped; no event is recorded and
  // no panel is touched.
  if (host_.shuttingDown()) {
    stopUninstallLockWatch();
    return;
  }
  const int code = common::exitCode(result);
  recordSupportRouteEvent("Uninstall helper returned while app remains running: exit=" + std::to_string(code) +
                          " timedOut=" + std::to_string(result.timedOut ? 1 : 0) +
                          " supervisorError=" + std::to_string(result.supervisorError ? 1 : 0));
  finishUninstallWithStatus(code);
}

// Reached only while the application still runs, so even code 0 is no proof of removal: it takes
// the same "incomplete" path as an error. Only 200 is treated as the user's cancellation, which
// closes the progress panel and leaves a line in the About panel.
void Uninstall::finishUninstallWithStatus(int code) {
  stopUninstallLockWatch();
  if (host_.shuttingDown()) return;
  uninstallInProgress_ = false;
  uninstallStopped();
  about_.setUninstallButtonEnabled(true);
  if (code == 200) {
    about_.setUninstallStatus(keyed(CRLKey("UninstallCancelled", "Uninstall canceled. Corvale remains installed.")));
    endUninstallProgress();
    return;
  }
  const std::string text = keyed(CRLKey("UninstallIncomplete",
                                        "Corvale remains installed. Save a Support Report before retrying. No "
                                        "successful uninstall has been confirmed."));
  about_.setUninstallStatus(text);
  showUninstallFailure(CRLFormat("%@\n\nCode: %d", text, code));
}

void Uninstall::showUninstallStep(long step, const std::string& text, const std::optional<std::string>& note) {
  // The total is fixed at 3 and written 3L in the format call to match %ld. Step 2 gives "Step 2
  // of 3" and a bar one third full.
  uninstallProgress().showStep(step, 3, CRL("Corvale is being uninstalled"), text,
                               CRLFormat("Step %ld of %ld", step, 3L), note, CRActiveLanguageIsRightToLeft());
}

void Uninstall::showUninstallFailure(const std::string& message) {
  // Otherwise a later tick could replace the failure message with step 3.
  stopUninstallLockWatch();
  uninstallProgress().showFailureTitle(keyed(CRLKey("UninstallIncompleteTitle", "Uninstall did not complete")),
                                       message, CRL("Close"), CRActiveLanguageIsRightToLeft());
}

void Uninstall::endUninstallProgress() {
  stopUninstallLockWatch();
  uninstallProgress().dismiss();
}

void Uninstall::startUninstallLockWatch() {
  stopUninstallLockWatch();
  // Remembers a lock that was there before the worker started. Such a lock says nothing about this
  // uninstall, so uninstallLockTick ignores the file for the whole watch and the display stays at
  // step 2.
  uninstallLockSeenAtWatchStart_ = lockFileExists();
  std::weak_ptr<bool> alive = alive_;
  uninstallLockTimer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, std::chrono::milliseconds(250), std::chrono::milliseconds(250),
      [this, alive] {
        if (alive.lock()) uninstallLockTick();
      },
      runs_.clock);
}

void Uninstall::uninstallLockTick() {
  if (!uninstallInProgress_ || uninstallLockSeenAtWatchStart_ || !lockFileExists()) return;
  // Step 3 is shown once per watch; without this, each tick would rebuild the panel for as long as
  // the lock exists.
  stopUninstallLockWatch();
  showUninstallStep(3, CRL("Corvale and the audio driver are being removed…"),
                    CRL("Corvale closes by itself during this step. The driver is gone completely after the next "
                        "restart of this Mac."));
}

void Uninstall::stopUninstallLockWatch() { uninstallLockTimer_.reset(); }

// Callers clear uninstallInProgress_ first, so inProgress() is already false here. The About panel
// is brought back only if it was created, is hidden, and has not lent its content elsewhere.
void Uninstall::uninstallStopped() {
  host_.clearOnboardingUserContext();
  if (about_.panel() && !about_.panel()->isVisible() && !about_.contentLent()) about_.showAboutAndSupport();
}

// Created on first use and kept for later attempts. uninstallWindowActive and progressPanel read
// the pointer directly, so asking them never creates a panel.
CRUninstallProgressPanel& Uninstall::uninstallProgress() {
  if (!uninstallProgress_) uninstallProgress_ = std::make_unique<CRUninstallProgressPanel>();
  return *uninstallProgress_;
}

bool Uninstall::uninstallWindowActive() const {
  // After a failure the flag is already false, but this stays true until the user closes the
  // message.
  return uninstallInProgress_ || (uninstallProgress_ && uninstallProgress_->isPresenting());
}

}  // namespace ostrel::panels
