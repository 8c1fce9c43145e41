// The uninstall worker's three roles in one program: the authorizer (the
// user, "--authorize") asks for administrator rights and runs the installed
// worker as root; the installed worker (root) checks the installation and
// stages itself and the uninstall resources in a private root-owned folder;
// the staged worker (root) runs the uninstall script under a time limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/BoundedProcess.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/CodeSignature.h"
#include "platform/desktop/Elevation.h"
#include "platform/desktop/Languages.h"

namespace ostrel::uninstallworker {

// Exit statuses besides 0 and the script's.
inline constexpr int kNotAuthorized = 77;
inline constexpr int kTransactionFailed = 73;
inline constexpr int kStagingFailed = 74;
inline constexpr int kExecFailed = 71;
inline constexpr int kFailed = 125;
inline constexpr int kCancelled = 200;

// The error number that stands for a dismissed password dialog.
inline constexpr std::int64_t kCancelledErrorNumber = -128;

// Everything the roles reach outside themselves; tests replace each part.
struct Services {
  std::function<uid_t()> effectiveUid;
  std::function<std::string()> executablePath;
  std::function<pid_t()> parentPid;
  std::shared_ptr<desktop::CodeSignature> signature;
  std::shared_ptr<desktop::Elevation> elevation;
  std::shared_ptr<desktop::AlertPresenter> alert;
  std::function<void(const std::string&)> log;           // a system log line
  std::function<void(const std::string&)> refusal;       // a reason for standard error
  std::function<bool(std::int64_t)> persistFailure;      // may throw
  desktop::Environment environment;                      // PKEXEC_UID
  // Replaces the process with the staged worker; returns only when that failed.
  std::function<void(const std::string&)> execStaged;
  common::Limits scriptLimits{90000, 15000, 5000, 10};
  std::string preferencesFolder;  // of the application's defaults; empty: the user's
};

// The real ones: syslog, standard error, pkexec, notifications, execv.
Services productionServices();

// Chooses the role from the arguments (without the program name), the
// effective user and the resolved path, runs it and returns the exit status.
int runWorker(const std::vector<std::string>& arguments, const Services& services);

// The only environment the uninstall script gets: a fixed PATH, HOME and
// LANG, CORVALE_SYSTEM_ROOT when the system root is not "/", and
// CORVALE_UNINSTALL_UID from PKEXEC_UID when that is a user id.
std::vector<std::string> scriptEnvironment(const desktop::Environment& environment,
                                           const std::string& systemRoot);

// The error number of a privileged run that did not succeed (0 when it did).
std::int64_t errorNumber(const desktop::ElevatedRun& run);
// The authorizer's exit status for an error number.
int authorizerStatus(std::int64_t errorNumber);

}  // namespace ostrel::uninstallworker
