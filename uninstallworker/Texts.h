// The worker's texts: the language the application uses (its stored choice,
// else the system's) and lookups in the installed bundle's string tables,
// one <code>.lproj table at a time with English behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/Languages.h"

namespace ostrel::foundation {
class Bundle;
}

namespace ostrel::uninstallworker {

// The default handed to a table lookup, so a missing key can be told from a translation.
inline constexpr std::string_view kMissingLocalizationSentinel =
    "\x01"
    "Corvale missing localization"
    "\x01";

// True for one of the ten interface language codes.
bool isSupportedLanguage(std::string_view code);

// The first supported code that the preferred languages select ("pt" variants
// give "pt-BR", Chinese "zh-Hans" unless traditional), else "en".
std::string systemLanguageCode(
    const desktop::Environment& environment = desktop::processEnvironment());

}  // namespace ostrel::uninstallworker

// The language stored under "CorvaleLanguage" in the application's defaults
// domain when it is a supported code; otherwise the system's language.
// `preferencesFolder` empty: the user's Preferences folder.
std::string CRLanguageCodeForApp(const std::string& applicationId,
                                 const std::string& preferencesFolder = {});

// The text for key from <code>.lproj, else from en.lproj, else the default
// (the key itself when there is none).
std::string CRLocalizedStringInBundle(const std::shared_ptr<const ostrel::foundation::Bundle>& bundle,
                                      const std::string& languageCode, const std::string& key,
                                      const std::optional<std::string>& englishDefault);

namespace ostrel::uninstallworker {

// "%@\n\nCode: %ld" filled with text and code: fills %@ and %ld (also as
// %1$@ and %2$ld) and %%; nullopt when the format reads anything else.
std::optional<std::string> fillCodeFormat(std::string_view format, const std::string& text,
                                          std::int64_t code);

}  // namespace ostrel::uninstallworker
