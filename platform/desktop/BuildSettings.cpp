/*
 * Turns the compiled-in signing constants into the key, team and requirements that the signature
 * checks take.
 */
#include "platform/desktop/BuildSettings.h"

#include <sstream>

#include "platform/desktop/CodeSignature.h"

namespace ostrel::desktop {

std::vector<std::uint8_t> buildPublicKey() {
  // Text that is not hex gives an empty key, which meets() refuses for its length.
  return fromHex(buildsettings::kPublicKeyHex).value_or(std::vector<std::uint8_t>{});
}

std::string buildTeamId() { return buildsettings::kTeamId; }

Requirement ownProcessRequirement() {
  Requirement r{{}, buildTeamId()};
  std::stringstream list(buildsettings::kOwnProcessIdentifiers);
  // Empty parts are skipped: "a;;b;" gives a and b.
  for (std::string id; std::getline(list, id, ';');)
    if (!id.empty()) r.identifiers.push_back(id);
  return r;
}

Requirement canonicalApplicationRequirement() {
  return {{buildsettings::kCanonicalApplicationIdentifier}, buildTeamId()};
}

Requirement residentDriverRequirement() {
  return {{buildsettings::kResidentDriverIdentifier}, buildTeamId()};
}

}  // namespace ostrel::desktop
