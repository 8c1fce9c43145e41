// The installer's marker files, trusted only when they are exactly what the
// installer writes: an install lock (installation in progress), a restart-
// required line and a consent token for a command-line restore. Every doubt
// reads as an installation in progress. Nothing is cached; every call reads
// the files afresh. None of these functions throws.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrel::app {

// Paths before fs::systemPath.
inline constexpr std::string_view kInstallLockPath =
    "/private/var/db/com.quarrytone.corvale.install-lock";
inline constexpr std::string_view kRestartRequiredPath =
    "/private/var/run/com.quarrytone.corvale.restart-required";
inline constexpr std::string_view kDirectRestoreConsentPath =
    "/private/var/run/com.quarrytone.corvale.direct-restore-authorized";

// Installer states.
inline constexpr std::int32_t kInstallerClear = 0;            // no install lock, no restart marker
inline constexpr std::int32_t kInstallerRestartRequired = 1;  // a valid restart marker only
inline constexpr std::int32_t kInstallerActive = 2;           // installing, or not trustworthy

// The installer state from the install lock and the restart-required marker.
std::int32_t installerStartupState() noexcept;

// Whether a field is a UUID text: 36 characters, "-" at 9, 14, 19 and 24
// (from 1), a hexadecimal digit of either case everywhere else.
bool markerUUID(std::string_view field) noexcept;

// Whether a field is "none" or exactly 64 lower-case hexadecimal digits.
bool markerHexOrNone(std::string_view field) noexcept;

// True exactly when installerStartupState() is kInstallerClear; a plain
// function for the early hand-off.
bool installerClearForEarlyHandoff() noexcept;

// Whether the consent file holds exactly `token` and "\n" (letter case counts)
// and passes the same trust checks as the restart marker.
bool consentFileMatches(std::string_view token) noexcept;

}  // namespace ostrel::app
