// The runtime status the application publishes in its user defaults for the
// command-line diagnosis: "runtimeStatus", "runtimePID" and "runtimeDetail".
#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/UserDefaults.h"

namespace ostrel::menu {

inline constexpr const char* kRuntimeStatusKey = "runtimeStatus";
inline constexpr const char* kRuntimePIDKey = "runtimePID";
inline constexpr const char* kRuntimeDetailKey = "runtimeDetail";

// Writes only what changed since its last call; starts empty, so the first
// call writes all three keys. Does not synchronise.
class RuntimeStatusPublisher {
 public:
  // status = title + " · " + target name ("none" when empty).
  void publish(foundation::UserDefaults* defaults, const std::string& title,
               const std::string& activeTargetName, const std::string& detail, std::int64_t pid);
  const std::string& publishedStatus() const { return status_; }
  const std::string& publishedDetail() const { return detail_; }

 private:
  std::string status_;
  std::string detail_;
  bool detailWritten_ = false;
};

}  // namespace ostrel::menu
