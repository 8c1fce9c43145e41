// The worker's texts: the language the application uses (its stored choice,
// else the system's) and lookups in the installed bundle's string tables,
// one <code>.lproj table at a time with English behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::foundation {
class Bundle;
}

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

// The alert message: the format found for "%@\n\nCode: %ld" (the English one
// when the translation reads other arguments) filled with text and code.
std::string codeMessage(const std::shared_ptr<const foundation::Bundle>& bundle,
                        const std::string& languageCode, const std::string& text, std::int64_t code);

}  // namespace ostrel::uninstallworker
