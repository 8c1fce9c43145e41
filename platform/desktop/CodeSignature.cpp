#include "platform/desktop/CodeSignature.h"

#include "platform/desktop/BuildSettings.h"

namespace ostrel::desktop {

std::shared_ptr<CodeSignature> makeCodeSignature(std::vector<std::uint8_t>) { return nullptr; }
std::shared_ptr<CodeSignature> makeBuildCodeSignature() { return makeCodeSignature(buildPublicKey()); }
std::optional<SigningKey> generateSigningKey() { return std::nullopt; }
bool writeSigningKey(const std::string&, const SigningKey&, std::string*) { return false; }
std::optional<SigningKey> readSigningKey(const std::string&, std::string*) { return std::nullopt; }
std::string toHex(const std::vector<std::uint8_t>&) { return {}; }
std::optional<std::vector<std::uint8_t>> fromHex(const std::string&) { return std::nullopt; }
bool isValidTeamId(const std::string&) { return false; }
bool signBundle(const std::string&, const std::string&, const std::optional<std::string>&,
                const SigningKey*, std::string*) {
  return false;
}

}  // namespace ostrel::desktop
