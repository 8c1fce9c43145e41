// Every text the user sees, in the active one of the interface languages
// (common/Languages.h): the choice stored in user defaults, the system's preferred
// languages, string-table lookup in the application bundle's <code>.lproj
// folders with English as the fallback, and the UTF-8 conversions at the
// boundary between the core and the interface.
//
// The CR functions keep their short global names because the interface code
// calls them everywhere. Not locked: every caller is on the main thread (the
// uninstall worker has its own copy in its own process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/Languages.h"

namespace ostrel::foundation {
class UserDefaults;
}

namespace ostrel::common {

// User defaults key of the user's choice.
inline constexpr std::string_view kLanguageChoiceKey = "CorvaleLanguage";
// Posted on the default notification centre after every CRSetLanguageChoice.
inline constexpr std::string_view kLanguageDidChangeNotification =
    "CRLanguageDidChangeNotification";
// The default handed to a table lookup, so a missing key can be told from a translation.
inline constexpr std::string_view kMissingLocalizationSentinel =
    "\x01"
    "Corvale missing localization"
    "\x01";

// The entry whose code is byte-equal to `code`; nullptr otherwise.
const Language* find(std::string_view code);

// The supported code a system language tag selects ("pt-PT" -> "pt-BR",
// "zh-SG" -> "zh-Hans", traditional Chinese -> none); nullptr when none.
const char* matchSystemTag(std::string_view tag);

namespace detail {
// The tag split at "-" and "_", empty pieces dropped, ASCII lower-cased.
std::vector<std::string> subtags(std::string_view tag);
}  // namespace detail

// The system's preferred languages, most preferred first. The default asks the
// desktop; tests install their own list (an empty function restores the default).
void setSystemLanguagesSourceForTesting(std::function<std::vector<std::string>()> source);

// One argument of CRLFormat: a text, a signed or unsigned integer, or a floating-point number.
class FormatArg {
 public:
  using Storage = std::variant<std::string, std::int64_t, std::uint64_t, double>;
  FormatArg(std::string text) : value_(std::move(text)) {}
  FormatArg(std::string_view text) : value_(std::string(text)) {}
  FormatArg(const char* text) : value_(std::string(text ? text : "")) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FormatArg(T number) {
    if constexpr (std::is_signed_v<T>)
      value_ = static_cast<std::int64_t>(number);
    else
      value_ = static_cast<std::uint64_t>(number);
  }
  FormatArg(bool flag) : value_(std::int64_t(flag ? 1 : 0)) {}
  FormatArg(double number) : value_(number) {}
  // A float keeps its own shortest decimal form (0.1f prints as 0.1).
  FormatArg(float number);
  const Storage& value() const { return value_; }

 private:
  Storage value_;
};

// Fills `format` with `args` (%@ %d %i %ld %lld %u %lu %llu %zu %zd %s %f %.Nf
// %g %e %%, flags, width, precision, positional %n$) in the language `code`'s
// locale for the decimal separator. A specifier without an argument gives no text;
// an unknown specifier is kept as written.
std::string formatWithArgs(std::string_view format, const std::vector<FormatArg>& args,
                           std::string_view code);

// True when both formats read the same argument kinds at the same positions,
// so the translation can be filled with the arguments meant for the English format.
bool sameSpecifiers(std::string_view englishFormat, std::string_view translatedFormat);

}  // namespace ostrel::common

// The string's bytes as UTF-8 text; nothing when they are not valid UTF-8.
std::optional<std::string> nsString(const std::string& bytes);
// The UTF-8 text; nothing gives an empty string.
std::string stdString(const std::optional<std::string>& text);

// The localised text whose key is the English text itself.
std::string CRL(std::string_view englishText);
// The localised text for `key`, else `englishDefault`, else the key; a missing key gives the default.
std::optional<std::string> CRLKey(const std::optional<std::string>& key,
                                  const std::optional<std::string>& englishDefault);
// The localised format (keyed by the English format) filled with `args`. The
// translation is used only when it reads the same argument kinds as the English format.
std::string CRLFormatArgs(std::string_view englishFormat,
                          const std::vector<ostrel::common::FormatArg>& args);
template <typename... Args>
std::string CRLFormat(std::string_view englishFormat, Args&&... args) {
  return CRLFormatArgs(englishFormat,
                       std::vector<ostrel::common::FormatArg>{
                           ostrel::common::FormatArg(std::forward<Args>(args))...});
}
// CRL of UTF-8 bytes; an empty string when they are not valid UTF-8.
std::string CRLStd(const std::string& englishText);

// The active language code (the stored choice, else the system's, else "en").
std::string CRActiveLanguageCode();
bool CRActiveLanguageIsRightToLeft();
// The stored choice when it is one of the ten codes.
std::optional<std::string> CRLanguageChoice();
// Stores a supported code, otherwise removes the choice; forgets the active
// language and posts the change notification, even when nothing changed.
void CRSetLanguageChoice(const std::optional<std::string>& code);
// The language the system's preferences select, ignoring the stored choice.
std::string CRSystemLanguageCode();
// The ten codes in table order.
std::vector<std::string> CRSupportedLanguageCodes();
// The endonym of a supported code, otherwise the argument itself.
std::string CRLanguageEndonym(const std::string& code);
// Removes a lone forced "en" "AppleLanguages" from `domainName` and the legacy marker key.
void CRRemoveLegacyEnglishLanguageForce(ostrel::foundation::UserDefaults* defaults,
                                        const std::string& domainName);
