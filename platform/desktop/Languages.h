// The user's preferred languages from the locale environment: LANGUAGE (a
// colon list), then the first set of LC_ALL, LC_MESSAGES and LANG.
// "de_DE.UTF-8@euro" gives "de-DE"; "C", "POSIX" and empty entries are skipped.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::desktop {

// Looks up one environment variable; nullopt when unset.
using Environment = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
Environment processEnvironment();

// Language tags in order of preference, without duplicates.
std::vector<std::string> preferredLanguages(const Environment& environment = processEnvironment());

// The locale dates and times are shown in (the first set of LC_ALL, LC_TIME
// and LANG) as a tag; empty when none is set or it is "C".
std::string timeLocaleTag(const Environment& environment = processEnvironment());

// "de_DE.UTF-8@euro" -> "de-DE"; empty for "C", "POSIX" and empty text.
std::string languageTagFromLocale(const std::string& locale);

}  // namespace ostrel::desktop
