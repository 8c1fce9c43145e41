// Test seams of the installer markers. Production never calls these; the
// trusted owner is never taken from the environment.
#pragma once

#include <cstdint>
#include <functional>

namespace ostrel::app {

// Replaces the owner the marker files must have (uid 0, gid 0 by default).
void setTrustedMarkerOwnerForTesting(std::uint32_t uid, std::uint32_t gid);
void resetTrustedMarkerOwnerForTesting();

// Points inside installerStartupState() where a test may change the files.
enum class MarkerStep {
  AfterMarkerStat,           // the restart marker is open and its fstat passed
  BeforeSecondInstallLockCheck,
};
// Called at each step; an empty function removes the hook.
void setMarkerHookForTesting(std::function<void(MarkerStep)> hook);

}  // namespace ostrel::app
