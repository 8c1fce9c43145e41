/*
 * Carries an uninstall through up to three runs of the same program. The user's run starts the
 * installed worker as root; that run verifies the application, copies itself and the resources
 * into a new stage and replaces itself with the copy; the copy recognises its own path, runs the
 * script and removes the stage. Exit statuses travel back to the first run, which turns them into
 * an error number and then its own status. Everything outside the process is reached through
 * Services or the fs layer.
 */
#include "uninstallworker/Worker.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>

#include "platform/foundation/Bundle.h"
#include "platform/fs/Files.h"
#include "platform/fs/Paths.h"
#include "uninstallworker/FailureRecord.h"
#include "uninstallworker/Staging.h"
#include "uninstallworker/Texts.h"

namespace ostrel::uninstallworker {
namespace {

constexpr const char* kApplicationId = "com.quarrytone.corvale";

constexpr const char* kReasonAuthorization = "administrator authorization is required";
constexpr const char* kReasonWorkerPath = "the uninstall worker path could not be verified";
constexpr const char* kReasonInstallation = "the installed Corvale app could not be verified";
constexpr const char* kReasonStage = "the staged uninstall transaction is not trustworthy";
constexpr const char* kReasonCreate = "a private uninstall transaction could not be created";
constexpr const char* kReasonInitialize = "the private uninstall transaction could not be initialized";
constexpr const char* kReasonResources = "verified uninstall resources could not be staged";
constexpr const char* kReasonExec = "the staged uninstall worker could not be executed";

// For exits where there is no stage to clean up. Once a stage exists, failures call
// services.refusal and removeStage themselves.
int refuse(const Services& services, const char* reason, int status) {
  services.refusal(reason);
  return status;
}

bool validateInstalledBundleSignature(const Services& services) {
  return isRootOwnedDirectory(fs::systemPath(kInstalledApplication)) && services.signature &&
         services.signature->satisfies(fs::systemPath(kInstalledApplication),
                                       desktop::canonicalApplicationRequirement());
}

// validateInstalledBundleSignature, keeping the files it checked.
std::optional<desktop::SignedFiles> verifiedInstallation(const Services& services) {
  // A null signature service counts as a failed check. The files returned on success supply the
  // digests that the copies are later compared with.
  if (!isRootOwnedDirectory(fs::systemPath(kInstalledApplication)) || !services.signature) return std::nullopt;
  return services.signature->verifiedFiles(fs::systemPath(kInstalledApplication),
                                           desktop::canonicalApplicationRequirement());
}

// The path of an installed file relative to the application, as its signature names it.
std::string inApplication(std::string_view installedPath) {
  // The extra 1 skips the slash, so kInstalledWorker becomes
  // "Contents/Helpers/CorvaleUninstallWorker". The argument must lie below kInstalledApplication
  // and carry no system root prefix.
  return std::string(installedPath.substr(kInstalledApplication.size() + 1));
}

// The texts of the failure alert, read before anything is removed.
struct AlertTexts {
  // Kept because the message format and the button text are looked up only when a failure is
  // reported.
  std::shared_ptr<const foundation::Bundle> bundle;
  std::string language;
  std::string header;
  std::string stopped;
};

AlertTexts prepareTexts(const Services& services) {
  AlertTexts texts;
  texts.bundle = foundation::Bundle::atPath(fs::systemPath(kInstalledApplication));
  if (!texts.bundle) texts.bundle = foundation::Bundle::main();
  texts.language = CRLanguageCodeForApp(kApplicationId, services.preferencesFolder);
  texts.header = CRLocalizedStringInBundle(texts.bundle, texts.language, "UninstallIncompleteTitle",
                                           std::string("Uninstall did not complete"));
  texts.stopped = CRLocalizedStringInBundle(
      texts.bundle, texts.language, "UninstallStoppedAfterExit",
      std::string("Corvale was closed, but removal did not complete. Contact support before retrying."));
  return texts;
}

void reportDetachedFailure(const Services& services, const AlertTexts& texts, std::int64_t n) {
  bool stored = false;
  try {
    // An unset function counts as not stored. Neither that nor an exception may stop the alert
    // below, which is what tells the user about the failure.
    stored = services.persistFailure && services.persistFailure(n);
  } catch (const std::exception&) {
    stored = false;
  }
  if (!stored) services.log("Corvale uninstall diagnostic persistence unavailable; result recording gap");

  desktop::AlertContent alert;
  alert.header = texts.header;
  alert.message = codeMessage(texts.bundle, texts.language, texts.stopped, n);
  alert.button = CRLocalizedStringInBundle(texts.bundle, texts.language, "OK", std::string("OK"));
  if (services.alert) services.alert->show(alert);
}

int runAuthorizer(const Services& services) {
  const std::string installedWorker = fs::systemPath(kInstalledWorker);
  // The path is compared first because the elevated run starts installedWorker, not whatever file
  // this process came from. The signature is then checked before any password is asked for.
  if (services.executablePath() != installedWorker || !validateInstalledBundleSignature(services)) {
    return kNotAuthorized;
  }
  // Taken before the prompt so that it can be compared after the run. A process whose parent exits
  // gets a new parent, so a changed id means the starting application has gone.
  const pid_t parent = services.parentPid();
  const AlertTexts texts = prepareTexts(services);

  if (!services.elevation) return kFailed;
  const desktop::ElevatedRun run = services.elevation->runAsAdministrator(installedWorker);
  if (run.outcome == desktop::ElevatedRun::Unavailable) {
    services.log("Corvale uninstall authorization unavailable: pkexec could not be started");
    return kFailed;
  }
  const std::int64_t n = errorNumber(run);
  if (n == 0) return 0;
  services.log("Corvale uninstall authorization failed (AppleScript code " + std::to_string(n) + ")");
  // While the original parent lives, the exit status is left to it. Only a detached run stores a
  // record and shows an alert, and a cancelled prompt does neither.
  if (services.parentPid() != parent && n != kCancelledErrorNumber) {
    reportDetachedFailure(services, texts, n);
  }
  return authorizerStatus(n);
}

int runStagedWorker(const Services& services, const std::string& stage) {
  const std::string script = stage + "/" + std::string(kStagedScript);
  struct stat st {};
  // lstat looks at the entry itself, so a link named like the script is refused even when its
  // target would pass.
  if (fs::files().lstat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    services.refusal(kReasonStage);
    removeStage(stage);
    return kNotAuthorized;
  }
  // envp holds pointers into these strings, so the vector must stay unchanged and alive until the
  // script has finished.
  const std::vector<std::string> environment = scriptEnvironment(services.environment, fs::systemRoot());
  std::vector<const char*> envp;
  for (const std::string& entry : environment) envp.push_back(entry.c_str());
  envp.push_back(nullptr);
  // With -p bash ignores BASH_ENV and functions inherited from the environment; "--" ends the
  // options, so the script path cannot be read as one.
  const char* argv[] = {"/bin/bash", "-p", "--", script.c_str(), nullptr};
  const common::Result result = common::runExecutableWithEnvironment(
      "/bin/bash", argv, envp.data(), services.scriptLimits, common::Stdio::Inherit);
  // Values above 125 are folded into 125: a 137 comes back as 125, while a 3 stays 3.
  int status = common::exitCode(result);
  // 126 and 127 are pkexec's own statuses on the way back.
  if (status > kFailed) status = kFailed;
  // The stage goes whatever the script returned. It holds this process's own executable, which can
  // be unlinked while it runs.
  removeStage(stage);
  return status;
}

int runInstalledWorker(const Services& services, const std::string& self) {
  // Verification comes before the stage is created, so a refused installation leaves nothing to
  // remove.
  const std::optional<desktop::SignedFiles> verified = verifiedInstallation(services);
  if (!verified) return refuse(services, kReasonInstallation, kNotAuthorized);
  // New files and folders stay private to root until their explicit chmod. The mask also survives
  // execv into the staged worker.
  umask(077);
  std::string pattern = fs::systemPath(kStagePrefix) + "XXXXXX";
  fs::Files& calls = fs::files();
  // The call replaces the X characters in pattern, so the stage's name is read from it only
  // afterwards.
  if (calls.makeTemporaryFolder(pattern) != 0) return refuse(services, kReasonCreate, kTransactionFailed);
  const std::string stage = pattern;
  // runPrivileged later accepts a stage only with mode 0711. Changing the mode here alone would
  // make the copied worker refuse to run.
  bool ready = calls.chmod(stage.c_str(), 0711) == 0 && calls.chown(stage.c_str(), 0, 0) == 0;
  for (const StageFolder& folder : kStageFolders) {
    // mkdir creates one level at a time, so parents must precede their children in kStageFolders.
    // After a failure the remaining entries are skipped.
    ready = ready && createDirectory(stage + "/" + folder.path, folder.mode);
  }
  if (!ready) {
    services.refusal(kReasonInitialize);
    removeStage(stage);
    return kTransactionFailed;
  }
  // The copies read the files by path again, after the check: each must hold
  // the bytes that were checked, whatever was exchanged on the way meanwhile.
  const auto copyChecked = [&](const std::string& source, const std::string& relative,
                               const std::string& destination, mode_t mode) {
    // The relative path is the key into the verified files. A file the signature does not list has
    // no digest to compare with, so it counts as a failed copy.
    const auto signedFile = verified->find(relative);
    return signedFile != verified->end() && copyVerifiedFile(source, destination, mode, signedFile->second);
  };
  const std::string staged = stage + "/" + std::string(kWorkerName);
  bool copied = copyChecked(self, inApplication(kInstalledWorker), staged, 0700);
  const std::string resources = fs::systemPath(kUninstallResources);
  for (const StagedFile& file : kStagedFiles) {
    copied = copied && copyChecked(resources + "/" + file.source,
                                   inApplication(kUninstallResources) + "/" + file.source,
                                   stage + "/" + file.destination, file.mode);
  }
  if (!copied) {
    services.refusal(kReasonResources);
    removeStage(stage);
    return kStagingFailed;
  }
  // On success this does not return, and the staged worker then owns the cleanup. The lines after
  // it run only when the exec failed.
  services.execStaged(staged);
  services.refusal(kReasonExec);
  removeStage(stage);
  return kExecFailed;
}

int runPrivileged(const Services& services) {
  const std::string self = services.executablePath();
  if (self.empty()) return refuse(services, kReasonWorkerPath, kNotAuthorized);
  const std::string prefix = fs::systemPath(kStagePrefix);
  const std::string suffix = "/" + std::string(kWorkerName);
  // The size test demands at least one character between prefix and suffix. Without a system root,
  // "/private/var/tmp/CorvaleUninstall.Ab12Cd/CorvaleUninstallWorker" gives the stage
  // "/private/var/tmp/CorvaleUninstall.Ab12Cd".
  if (self.size() > prefix.size() + suffix.size() && self.starts_with(prefix) && self.ends_with(suffix)) {
    const std::string stage = self.substr(0, self.size() - suffix.size());
    struct stat st {};
    // isRootOwnedDirectory has already excluded group and other write bits, so the mask compares
    // the rest: 0711 matches, while 0700 and 0755 do not. A mismatch falls through to the refusal
    // at the end.
    if (isRootOwnedDirectory(stage) && fs::files().lstat(stage.c_str(), &st) == 0 &&
        (st.st_mode & 0755) == 0711) {
      return runStagedWorker(services, stage);
    }
  }
  if (self == fs::systemPath(kInstalledWorker)) return runInstalledWorker(services, self);
  return refuse(services, kReasonInstallation, kNotAuthorized);
}

bool allDigits(const std::string& text) {
  // Ten digits is the length of 4294967295, the largest 32-bit value. Signs, blanks and line
  // breaks are refused as well, so the script receives digits only.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> scriptEnvironment(const desktop::Environment& environment,
                                           const std::string& systemRoot) {
  std::vector<std::string> entries{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C.UTF-8"};
  if (!systemRoot.empty() && systemRoot != "/") entries.push_back("CORVALE_SYSTEM_ROOT=" + systemRoot);
  if (environment) {
    const auto uid = environment("PKEXEC_UID");
    if (uid && allDigits(*uid)) entries.push_back("CORVALE_UNINSTALL_UID=" + *uid);
  }
  return entries;
}

// A run that took place passes its status on unchanged, 0 included. The prompt's timeout becomes
// 124, which authorizerStatus keeps, while refused and unavailable runs become -1.
std::int64_t errorNumber(const desktop::ElevatedRun& run) {
  switch (run.outcome) {
    case desktop::ElevatedRun::Ran:
      return run.status;
    case desktop::ElevatedRun::Dismissed:
      return kCancelledErrorNumber;
    case desktop::ElevatedRun::PromptTimedOut:
      return 124;
    case desktop::ElevatedRun::Refused:
    case desktop::ElevatedRun::Unavailable:
      break;
  }
  return -1;
}

// Maps a wide number into the range of an exit status: 77 stays 77, -128 becomes 200, and -1 or
// 300 becomes 125.
int authorizerStatus(std::int64_t n) {
  if (n == 0) return 0;
  if (n == kCancelledErrorNumber) return kCancelled;
  if (n >= 1 && n <= 125) return static_cast<int>(n);
  return kFailed;
}

int runWorker(const std::vector<std::string>& arguments, const Services& services) {
  const uid_t euid = services.effectiveUid();
  if (arguments.size() == 1 && arguments[0] == "--authorize") {
    // Authorizing is for ordinary users only; root gets kNotAuthorized here without a printed
    // reason.
    return euid != 0 ? runAuthorizer(services) : kNotAuthorized;
  }
  if (arguments.empty() && euid == 0) return runPrivileged(services);
  return refuse(services, kReasonAuthorization, kNotAuthorized);
}

Services productionServices() {
  Services services;
  services.effectiveUid = [] { return geteuid(); };
  services.executablePath = [] { return executablePath(); };
  services.parentPid = [] { return getppid(); };
  services.signature = desktop::makeBuildCodeSignature();
  services.elevation = desktop::makePkexecElevation();
  services.alert = desktop::makeNotificationAlertPresenter("Corvale");
  services.log = [](const std::string& line) {
    openlog("CorvaleUninstallWorker", LOG_PID, LOG_USER);
    // The line is passed as an argument, so a percent sign in it is not read as a format.
    syslog(LOG_ERR, "%s", line.c_str());
    closelog();
  };
  services.refusal = [](const std::string& reason) {
    std::fprintf(stderr, "Corvale uninstall: %s\n", reason.c_str());
  };
  services.persistFailure = [](std::int64_t n) { return persistDetachedUninstallFailure(n); };
  services.environment = desktop::processEnvironment();
  services.execStaged = [](const std::string& staged) {
    // Only the program name is passed, because runWorker enters the privileged roles only with
    // empty arguments. execv keeps the environment, so PKEXEC_UID is still there for the staged
    // run.
    char* const argv[] = {const_cast<char*>("CorvaleUninstallWorker"), nullptr};
    execv(staged.c_str(), argv);
  };
  return services;
}

}  // namespace ostrel::uninstallworker
