// Where the running bundle lies and the early hand-off to the installed copy:
// the interface the entry point and the login-item modes use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::startupsource {

// Where the running bundle lies.
enum class BundleClass : std::uint8_t {
  canonicalInstalled = 0,
  noncanonicalDevelopment = 1,
  unresolved = 2,
};

// Bits 0-7 the bundle class, 8-15 the reason, 16-23 the launch result, 24 a launch
// was attempted, 32 hand-off trouble, 40 handed off (the caller exits 0).
using EarlyHandoffOutcome = std::uint64_t;
inline constexpr EarlyHandoffOutcome kHandoffTroubleBit = EarlyHandoffOutcome(1) << 32;
inline constexpr EarlyHandoffOutcome kHandedOffBit = EarlyHandoffOutcome(1) << 40;

// The class of the running bundle; 2 when it cannot be told.
BundleClass classifyRunningBundle();
// The driver contract this build expects, from its Info.plist.
std::optional<std::string> bundledExpectedDriverContractID();
// Hands over to the installed copy when that is due and proven.
EarlyHandoffOutcome runProductionEarlyHandoff(const std::optional<std::string>& expectedContract,
                                              bool handoffEnabled, bool explicitNoncanonicalRun,
                                              bool (*installerClear)());
// Activates a running copy of this application; true when one answered.
bool activateExistingMatchingBundle();
// True when the running application passes its own code-signature check.
bool runningAppAuthorizedForGuardedDriverWrites();

}  // namespace ostrel::startupsource
