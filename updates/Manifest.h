// The update manifest: the validated, immutable description of one offered
// build, made only from a JSON answer of the update service or the static feed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cf/Value.h"

namespace ostrel::updates {

// Largest answer body a manifest is made from.
inline constexpr std::size_t kMaxManifestBytes = 65536;

// Exactly 64 bytes, each an ASCII hexadecimal digit in either case.
bool sha256TextValid(std::string_view text);

// Whether an update runs on this machine.
enum class UpdateCompatibility : std::uint8_t {
  runsHere = 0,
  needsNewerSystem = 1,
  needsArm64 = 2,
  doesNotRunHere = 3,
};

class CRUpdateManifest {
 public:
  // A service answer (update_available required) or nothing.
  static std::shared_ptr<const CRUpdateManifest> manifestFromServiceData(
      std::string_view data, const std::optional<std::string>& contentType);
  // A feed document (update_available and compatible ignored) or nothing.
  static std::shared_ptr<const CRUpdateManifest> manifestFromData(
      std::string_view data, const std::optional<std::string>& contentType);
  static std::shared_ptr<const CRUpdateManifest> manifestFromData(
      std::string_view data, const std::optional<std::string>& contentType, bool fromService);

  // Every rule of the document; checked before any manifest is built.
  static bool objectValid(const cf::Dictionary& object);

  std::int64_t build() const { return build_; }
  const std::string& version() const { return version_; }
  const std::string& date() const { return date_; }
  // The package address rebuilt from its parts; none when the document's pkg was empty.
  const std::optional<std::string>& packageURL() const { return packageURL_; }
  // Lower case; none when the document's sha256 was empty.
  const std::optional<std::string>& sha256() const { return sha256_; }
  std::int64_t minimumMacOS() const { return minimumMacOS_; }
  std::optional<bool> updateAvailableFlag() const { return updateAvailableFlag_; }

  UpdateCompatibility compatibilityForMacOSMajor(std::int64_t major, std::string_view architecture) const;
  // The notes of that language when present, else the English notes.
  const std::string& notesForLanguage(const std::optional<std::string>& language) const;

 private:
  // Fills the values from a dictionary that objectValid accepted.
  explicit CRUpdateManifest(const cf::Dictionary& object);

  std::int64_t build_ = 0;
  std::string version_;
  std::string date_;
  std::optional<std::string> packageURL_;
  std::optional<std::string> sha256_;
  std::map<std::string, std::string> notes_;
  std::optional<bool> compatibleFlag_;
  std::int64_t minimumMacOS_ = 0;
  std::optional<std::vector<std::string>> architectures_;
  std::optional<bool> updateAvailableFlag_;
};

}  // namespace ostrel::updates
