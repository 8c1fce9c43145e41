/*
 * Chooses a language and looks texts up in that language's table, with fallbacks. A lookup goes
 * from the chosen language to English to the given default, and the alert's format string takes
 * the same path with itself as the key. The language comes from the application's stored choice
 * or, failing that, from the system.
 */
#include "uninstallworker/Texts.h"

#include <string_view>

#include "common/Localization.h"
#include "platform/cf/Value.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"

namespace ostrel::uninstallworker {
namespace {

// The bundle's table in <code>.lproj; nothing when the folder or the key is missing.
std::optional<std::string> lookup(const std::shared_ptr<const foundation::Bundle>& bundle,
                                  std::string_view code, const std::string& key) {
  if (!bundle || key.empty()) return std::nullopt;
  const auto folder = bundle->pathForResource(code, "lproj");
  if (!folder) return std::nullopt;
  const auto table = foundation::Bundle::atPath(*folder);
  if (!table) return std::nullopt;
  // The sentinel is passed as the default value, so getting it back means the table lacks the key.
  // The caller can then go on to English instead of showing a placeholder.
  std::string text = table->localizedString(key, common::kMissingLocalizationSentinel);
  if (text == common::kMissingLocalizationSentinel) return std::nullopt;
  return text;
}

}  // namespace

std::string codeMessage(const std::shared_ptr<const foundation::Bundle>& bundle,
                        const std::string& languageCode, const std::string& text, std::int64_t code) {
  constexpr std::string_view kFormat = "%@\n\nCode: %ld";
  std::string format = CRLocalizedStringInBundle(bundle, languageCode, std::string(kFormat), std::nullopt);
  // The arguments are fixed as one text and one integer. A translation that reads others, such as
  // two "%@", is dropped for the built-in format.
  if (!common::sameSpecifiers(kFormat, format)) format = kFormat;
  return common::formatWithArgs(format, {common::FormatArg(text), common::FormatArg(code)}, languageCode);
}

}  // namespace ostrel::uninstallworker

std::string CRLanguageCodeForApp(const std::string& applicationId, const std::string& preferencesFolder) {
  using namespace ostrel;
  if (!applicationId.empty()) {
    const auto domain = foundation::UserDefaults::persistentDomainFor(applicationId, preferencesFolder);
    if (domain) {
      const auto it = domain->find(std::string(common::kLanguageChoiceKey));
      // The stored value may have another type, so the type is tested before asString. An
      // unsupported code falls through to the system language.
      if (it != domain->end() && it->second.is(cf::Type::String) && common::find(it->second.asString())) {
        return it->second.asString();
      }
    }
  }
  return CRSystemLanguageCode();
}

std::string CRLocalizedStringInBundle(const std::shared_ptr<const ostrel::foundation::Bundle>& bundle,
                                      const std::string& languageCode, const std::string& key,
                                      const std::optional<std::string>& englishDefault) {
  using ostrel::uninstallworker::lookup;
  if (auto text = lookup(bundle, languageCode, key)) return *text;
  if (auto text = lookup(bundle, "en", key)) return *text;
  return englishDefault ? *englishDefault : key;
}
