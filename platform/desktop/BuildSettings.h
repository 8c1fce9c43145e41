// The signing build settings, compiled in from the CMake cache.
#pragma once

namespace ostrel::desktop::buildsettings {

extern const char* const kPublicKeyHex;           // 64 hex digits
extern const char* const kTeamId;                 // 10 of A-Z0-9
extern const char* const kOwnProcessIdentifiers;  // ';'-separated
extern const char* const kCanonicalApplicationIdentifier;
extern const char* const kResidentDriverIdentifier;

}  // namespace ostrel::desktop::buildsettings
