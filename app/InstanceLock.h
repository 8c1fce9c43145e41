// The per-user single-instance lock: an exclusive, non-blocking flock on a
// file holding the owner's pid and "\n". The menu-bar application holds it for
// its lifetime; the command-line restore modes for their hardware work. Call
// on the main thread before other threads start. None of these throws.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::app {

// Descriptor of the held lock file; -1 when this process holds none.
extern std::int32_t gInstanceLockFD;

// Takes the lock at this user's lock path. Returns true when the lock was NOT
// obtained (another instance holds it, or it could not be taken), false when
// this process now holds it.
bool acquireMenuAppInstanceLock() noexcept;

// Takes the lock at `path`: true when it is now held (gInstanceLockFD set).
// A busy lock always has a live holder (the kernel drops the lock of a process
// that ends), so it is never taken over and the file is never removed;
// `allowStaleRetry` therefore changes nothing.
bool tryAcquireMenuAppInstanceLockAtPath(const std::string& path, bool allowStaleRetry) noexcept;

// Whether the main bundle's Info.plist marks a development test build
// (CorvaleDevelopmentTestBuild true).
bool menuAppInstanceLockUsesTestBuild() noexcept;

// The lock path: "<applicationSupport>/Quarrytone/Corvale/instance.lock" (or
// "test-instance.lock"), or, when applicationSupport is empty,
// "<temporaryFolder>/com.quarrytone.corvale[.test].instance.lock"; empty when
// both are empty.
std::string menuAppInstanceLockPath(const std::string& applicationSupport,
                                    const std::string& temporaryFolder, bool testBuild);

// Releases a held lock: closes gInstanceLockFD and sets it to -1. The file stays.
void releaseMenuAppInstanceLock() noexcept;

}  // namespace ostrel::app
