// The application's side of the volume controller: the host through which the
// controller reports, its clock, the process-name lookup and the version text
// it carries in its start-up event.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "controller/Types.h"
#include "platform/cf/Value.h"

namespace ostrel::diagnostics {
class Diagnostics;
}

namespace ostrel::app {

class OstrelAppDelegate;

// Where the controller reports. changed and cue hand a shared copy to the main
// queue and return at once (changed only when the menu would show the view
// otherwise than it does); record goes to the diagnostics on the calling queue.
class AppHost final : public controller::Host {
 public:
  AppHost(std::weak_ptr<OstrelAppDelegate> delegate, diagnostics::Diagnostics* diagnostics);
  ~AppHost() override;
  void changed(const controller::View& view) override;
  void cue(const controller::ConnectionCueNotice& notice) override;
  void record(const controller::Event& event) override;
  // Main thread: the view the menu shows now.
  void shown(std::shared_ptr<const controller::View> view);

 private:
  std::mutex shownMutex_;
  std::shared_ptr<const controller::View> shown_;
  std::weak_ptr<OstrelAppDelegate> delegate_;
  diagnostics::Diagnostics* diagnostics_;  // not owned; may be null
};

// The short name of a process, cleaned for logs; "" for pid <= 0 (no system
// call) or when it cannot be read. procRoot is for tests.
std::string processNameForPid(std::int32_t pid, const std::string& procRoot = "/proc");

// "<app build>/<driver build>": the application's CFBundleVersion value and the
// one in the driver's Info.plist at driverInfoPlist; "" unless both are
// non-empty strings (a missing or unreadable file counts as missing).
std::string controllerVersions(const cf::Value& appVersion, const std::string& driverInfoPlist);

// The driver's Info.plist, under the system root.
std::string driverInfoPlistPath();

}  // namespace ostrel::app
