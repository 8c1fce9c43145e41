// Stand-in bodies until the running-location checks and the early hand-off are
// built; that work replaces this file. Each answers the cautious way: location
// unresolved, not handed off (keep running), nothing activated, not authorised.
#include "app/StartupSource.h"

#include "platform/cf/Value.h"
#include "platform/foundation/Bundle.h"

namespace ostrel::startupsource {

BundleClass classifyRunningBundle() { return BundleClass::unresolved; }

std::optional<std::string> bundledExpectedDriverContractID() {
  const auto bundle = foundation::Bundle::main();
  if (!bundle) return std::nullopt;
  const cf::Value value = bundle->infoValue("CorvaleExpectedDriverContractID");
  if (!value.is(cf::Type::String) || value.asString().size() != 64) return std::nullopt;
  for (const char c : value.asString()) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return value.asString();
}

EarlyHandoffOutcome runProductionEarlyHandoff(const std::optional<std::string>&, bool, bool,
                                              bool (*)()) {
  // Class 2, reason 1 (location unresolved): no hand-off, no trouble.
  return EarlyHandoffOutcome(BundleClass::unresolved) | (EarlyHandoffOutcome(1) << 8);
}

bool activateExistingMatchingBundle() { return false; }

bool runningAppAuthorizedForGuardedDriverWrites() { return false; }

}  // namespace ostrel::startupsource
