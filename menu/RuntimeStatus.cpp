#include "menu/RuntimeStatus.h"

namespace ostrel::menu {

void RuntimeStatusPublisher::publish(foundation::UserDefaults* defaults, const std::string& title,
                                     const std::string& activeTargetName,
                                     const std::string& detail, std::int64_t pid) {
  if (!defaults) return;
  const std::string status =
      title + " · " + (activeTargetName.empty() ? std::string("none") : activeTargetName);
  if (status != status_) {
    status_ = status;
    defaults->setString(kRuntimeStatusKey, status);
    defaults->setInteger(kRuntimePIDKey, pid);
  }
  // An empty first detail is still written once, so a stale one from an earlier run goes.
  if (detail != detail_ || !detailWritten_) {
    detail_ = detail;
    detailWritten_ = true;
    defaults->setString(kRuntimeDetailKey, detail);
  }
}

}  // namespace ostrel::menu
