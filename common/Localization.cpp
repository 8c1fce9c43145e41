/*
 * Finds the text for an English key in the active language and fills printf-style formats with
 * typed arguments. The first lookup settles the language, from the stored choice or else the
 * system's list, and keeps its code and bundles in globals that later lookups share. A key is
 * tried in the active bundle, then in the English one, and then falls back to the caller's default
 * or the key itself. Formats are parsed into specifier records, which serve both to fill a format
 * and to check that a translation reads the same arguments. Changing the choice empties the
 * globals before it notifies observers, so the next lookup resolves the language afresh.
 */
#include "common/Localization.h"

#include <unicode/dcfmtsym.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>

#include "platform/cf/Text.h"
#include "platform/cf/Value.h"
#include "platform/desktop/Languages.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

namespace ostrel::common {
namespace {

using foundation::Bundle;

// The active language and its bundles; filled on first use, emptied by CRSetLanguageChoice.
std::string gActiveCode;
// Null when the language has no bundle; lookup then reports each key as missing and the English
// bundle is tried.
std::shared_ptr<const Bundle> gActiveBundle;
std::shared_ptr<const Bundle> gEnglishBundle;

// Holds the replacement source in a function-local static, so the setter and the reader share one
// object. While it is empty, the desktop's list is used.
std::function<std::vector<std::string>()>& systemLanguagesSource() {
  static std::function<std::vector<std::string>()> source;
  return source;
}

// A source that throws counts as an empty list, which systemCode turns into "en".
std::vector<std::string> systemLanguages() {
  try {
    if (const auto& source = systemLanguagesSource()) return source();
    return desktop::preferredLanguages();
  } catch (const std::exception&) {
    return {};
  }
}

std::shared_ptr<const Bundle> languageBundle(std::string_view code) {
  const auto main = Bundle::main();
  if (!main) return nullptr;
  const auto path = main->pathForResource(code, "lproj");
  return path ? Bundle::atPath(*path) : nullptr;
}

// The first tag with a match wins, in the order of the list: "sv", "fr-CA", "de" gives "fr", since
// "sv" has no row.
std::string systemCode() {
  for (const std::string& tag : systemLanguages()) {
    if (const char* code = matchSystemTag(tag)) return code;
  }
  return "en";
}

void resolveActiveLanguage() {
  // A non-empty code marks all three globals as filled. Both sources below yield a code from the
  // table or "en", so the mark cannot stay empty after a resolve.
  if (!gActiveCode.empty()) return;
  const auto choice = CRLanguageChoice();
  gActiveCode = choice ? *choice : systemCode();
  gActiveBundle = languageBundle(gActiveCode);
  gEnglishBundle = languageBundle("en");
}

// The bundle's default table's text for key; nothing when missing there.
std::optional<std::string> lookup(const std::shared_ptr<const Bundle>& bundle,
                                  const std::string& key) {
  if (!bundle || key.empty()) return std::nullopt;
  // The sentinel is passed as the default, so getting it back means the key is missing; any other
  // text, even an empty one, counts as found.
  std::string text = bundle->localizedString(key, kMissingLocalizationSentinel);
  if (text == kMissingLocalizationSentinel) return std::nullopt;
  return text;
}

std::optional<std::string> localized(const std::string& key) {
  resolveActiveLanguage();
  // The fallback works key by key, so a partly translated language shows English for the gaps.
  if (auto text = lookup(gActiveBundle, key)) return text;
  return lookup(gEnglishBundle, key);
}

// ---- formats ----

struct Spec {
  std::size_t begin = 0, end = 0;  // the specifier's bytes in the format
  bool literalPercent = false;
  bool known = false;
  // Set for known specifiers that read a value; two specifiers may share an index through "%1$".
  std::size_t argument = 0;  // zero-based
  std::string flags;
  std::string width;
  // Present but empty for "%.f", which printf reads as precision 0, unlike no precision at all.
  std::optional<std::string> precision;
  std::string length;  // "", "l", "ll", "z", "h", "hh", "j", "t", "q", "L"
  char conversion = 0;
};

// Compares ASCII directly; the library's isdigit is undefined for negative char values such as
// UTF-8 bytes.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The specifiers of a format in order; unknown ones are marked and kept as text.
std::vector<Spec> parseFormat(std::string_view format) {
  std::vector<Spec> specs;
  // Counts the specifiers without a position, so in "%@ %1$@ %d" they read arguments 0, 0 and 1.
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    Spec spec;
    spec.begin = i;
    std::size_t j = i + 1;
    if (j < format.size() && format[j] == '%') {
      // "%%" reads no argument and leaves next alone; users of the list must test literalPercent
      // before they look at argument.
      spec.literalPercent = spec.known = true;
      spec.end = j + 1;
      specs.push_back(spec);
      i = j + 1;
      continue;
    }
    // Positional "%n$".
    std::optional<std::size_t> position;
    {
      // The digits are read through k, so j stays put unless a '$' follows: "%2$d" is position 1,
      // while "%12d" is read again below as width 12. The limit on n keeps a long run of digits
      // from overflowing.
      std::size_t k = j;
      std::size_t n = 0;
      while (k < format.size() && isDigit(format[k]) && n < 100000) n = n * 10 + (format[k++] - '0');
      // Positions start at 1; "%0$" is refused because n - 1 would wrap around.
      if (k > j && k < format.size() && format[k] == '$' && n >= 1) {
        position = n - 1;
        j = k + 1;
      }
    }
    while (j < format.size() && std::string_view("-+ #0'").find(format[j]) != std::string_view::npos)
      spec.flags += format[j++];
    while (j < format.size() && isDigit(format[j]) && spec.width.size() < 4) spec.width += format[j++];
    if (j < format.size() && format[j] == '.') {
      ++j;
      std::string digits;
      while (j < format.size() && isDigit(format[j]) && digits.size() < 3) digits += format[j++];
      spec.precision = digits;
    }
    // Two-letter lengths come first; otherwise "%lld" would match "l" and take the second l as its
    // conversion.
    for (std::string_view len : {"ll", "hh", "l", "h", "z", "j", "t", "q", "L"}) {
      if (format.substr(j, len.size()) == len) {
        spec.length = std::string(len);
        j += len.size();
        break;
      }
    }
    // A format that ends inside a specifier leaves it unknown, and its bytes are copied out as
    // text.
    if (j < format.size()) {
      spec.conversion = format[j];
      // Conversions outside this list, such as %c, %p or %n, stay text and use up no argument.
      spec.known = std::string_view("@diusfFgGeExX").find(spec.conversion) != std::string_view::npos;
      ++j;
    }
    spec.end = j;
    if (spec.known) spec.argument = position ? *position : next++;
    specs.push_back(spec);
    i = j;
  }
  return specs;
}

// What a specifier reads, as far as the caller's argument type goes.
std::string kindOf(const Spec& spec) {
  switch (spec.conversion) {
    case '@':
      return "@";
    case 's':
      return "s";
    case 'd':
    case 'i':
      // The length is part of the kind: "%d" is "d", "%ld" is "dl", and "%lld" and "%qd" are both
      // "dll".
      return "d" + (spec.length == "q" ? std::string("ll") : spec.length);
    case 'u':
    case 'x':
    case 'X':
      return "u" + (spec.length == "q" ? std::string("ll") : spec.length);
    default:
      return "f";  // every floating conversion reads a double
  }
}

// Argument index -> kind; nothing when one argument is read as two kinds.
std::optional<std::map<std::size_t, std::string>> argumentKinds(std::string_view format) {
  std::map<std::size_t, std::string> kinds;
  for (const Spec& spec : parseFormat(format)) {
    if (!spec.known || spec.literalPercent) continue;
    const std::string kind = kindOf(spec);
    // emplace keeps the first kind seen, so "%1$d %1$@" finds "d" where it expects "@" and the
    // whole format is rejected.
    auto [it, inserted] = kinds.emplace(spec.argument, kind);
    if (!inserted && it->second != kind) return std::nullopt;
  }
  return kinds;
}

std::string shortestNumber(double value) {
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, with
  // '.' in every locale: 0.1 gives "0.1".
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return r.ec == std::errc() ? std::string(buffer, r.ptr) : std::string();
}

std::string textOf(const FormatArg::Storage& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return std::to_string(*u);
  return shortestNumber(std::get<double>(value));
}

std::int64_t signedOf(const FormatArg::Storage& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return static_cast<std::int64_t>(*u);
  if (const auto* d = std::get_if<double>(&value)) {
    // Casting NaN or a value outside the 64-bit range is undefined, so these become 0; the bound
    // lies just below 2^63. Other values lose their fraction: 3.9 gives 3.
    if (!(*d == *d) || *d >= 9.2e18 || *d <= -9.2e18) return 0;
    return static_cast<std::int64_t>(*d);
  }
  return 0;
}

double doubleOf(const FormatArg::Storage& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&value)) return static_cast<double>(*u);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  return 0.0;
}

// The decimal separator of a language's locale, from ICU; "." when unknown.
std::string decimalSeparator(std::string_view code) {
  // std::less<> allows the search by string_view without building a string. A code ICU does not
  // know is stored too, as ".", so ICU is asked once per code.
  static std::map<std::string, std::string, std::less<>> cache;
  if (auto it = cache.find(code); it != cache.end()) return it->second;
  std::string separator = ".";
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale = icu::Locale::forLanguageTag(std::string(code), status);
  if (U_SUCCESS(status)) {
    icu::DecimalFormatSymbols symbols(locale, status);
    if (U_SUCCESS(status)) {
      std::string utf8;
      symbols.getConstSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol).toUTF8String(utf8);
      if (!utf8.empty()) separator = utf8;
    }
  }
  cache.emplace(std::string(code), separator);
  return separator;
}

// Rebuilds the specifier for a call with one argument: the position is dropped, and the caller's
// length replaces the format's, because it must match the type actually passed. "%2$'05ld" with
// length "ll" becomes "%05lld".
std::string printfSpec(const Spec& spec, std::string_view length, char conversion) {
  std::string out = "%";
  for (char c : spec.flags)
    if (c != '\'') out += c;
  out += spec.width;
  if (spec.precision) out += "." + *spec.precision;
  out += length;
  out += conversion;
  return out;
}

// The stored type decides over the conversion: text given to a numeric conversion is returned
// unchanged, and numbers are converted to what snprintf will read. "%@" ignores flags, width and
// precision.
std::string formatOne(const Spec& spec, const FormatArg::Storage& value, std::string_view code) {
  char buffer[512];
  int n = 0;
  switch (spec.conversion) {
    case '@':
      return textOf(value);
    case 's': {
      const std::string text = textOf(value);
      // A plain "%s" skips the buffer, so its text may be of any length.
      if (spec.width.empty() && !spec.precision) return text;
      n = std::snprintf(buffer, sizeof buffer, printfSpec(spec, "", 's').c_str(), text.c_str());
      break;
    }
    case 'd':
    case 'i':
      if (std::holds_alternative<std::string>(value)) return std::get<std::string>(value);
      n = std::snprintf(buffer, sizeof buffer, printfSpec(spec, "ll", 'd').c_str(),
                        static_cast<long long>(signedOf(value)));
      break;
    case 'u':
    case 'x':
    case 'X': {
      if (std::holds_alternative<std::string>(value)) return std::get<std::string>(value);
      const auto* u = std::get_if<std::uint64_t>(&value);
      // Negative signed values wrap to 64 bits, whatever length the format named: -1 under "%x"
      // prints sixteen f.
      const unsigned long long number =
          u ? *u : static_cast<unsigned long long>(signedOf(value));
      n = std::snprintf(buffer, sizeof buffer, printfSpec(spec, "ll", spec.conversion).c_str(),
                        number);
      break;
    }
    default: {
      if (std::holds_alternative<std::string>(value)) return std::get<std::string>(value);
      n = std::snprintf(buffer, sizeof buffer, printfSpec(spec, "", spec.conversion).c_str(),
                        doubleOf(value));
      if (n < 0) return {};
      std::string text(buffer, std::size_t(std::min<int>(n, sizeof buffer - 1)));
      const std::string separator = decimalSeparator(code);
      if (separator != ".") {
        // Replaces the one decimal point, so "3.5" becomes "3,5" where the separator is a comma;
        // "%.0f" leaves none to replace.
        if (const auto dot = text.find('.'); dot != std::string::npos)
          text.replace(dot, 1, separator);
      }
      return text;
    }
  }
  if (n < 0) return {};
  // snprintf returns the length it wanted to write: "%600d" gives 600 though the buffer holds 511
  // bytes and the terminator, so the length is capped.
  return std::string(buffer, std::size_t(std::min<int>(n, sizeof buffer - 1)));
}

}  // namespace

// Widening 0.1f gives 0.10000000149011612, which "%@" would show in full. Writing the float's
// shortest text and reading it back as a double stores 0.1 instead; if either step fails, the
// widened value stays.
FormatArg::FormatArg(float number) : value_(static_cast<double>(number)) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, number);
  double shortest = 0.0;
  if (written.ec == std::errc() &&
      std::from_chars(buffer, written.ptr, shortest).ec == std::errc())
    value_ = shortest;
}

// The match is exact, so "pt" finds nothing while "pt-BR" does. The pointer refers to the constant
// table and stays valid.
const Language* find(std::string_view code) {
  for (const Language& language : kLanguages) {
    if (language.code == code) return &language;
  }
  return nullptr;
}

namespace detail {
// Splits at '-' and '_' and lowers ASCII letters: "zh_Hant-TW" gives "zh", "hant", "tw". Empty
// pieces are dropped.
std::vector<std::string> subtags(std::string_view tag) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : tag) {
    if (c == '-' || c == '_') {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      // A moved-from string has unspecified content, so it is cleared before the next piece.
      piece.clear();
      continue;
    }
    piece += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}
}  // namespace detail

const char* matchSystemTag(std::string_view tag) {
  const auto pieces = detail::subtags(tag);
  if (pieces.empty()) return nullptr;
  // Needed because the table has no plain "pt" row for find to match.
  if (pieces[0] == "pt") return "pt-BR";
  if (pieces[0] == "zh") {
    // The first deciding subtag wins: "zh-Hans-HK" is matched at "hans" before "hk" is seen, while
    // "zh-HK" gives null and the caller moves on to its next tag. "zh-CN" has no deciding subtag
    // and gets "zh-Hans".
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      const std::string& p = pieces[i];
      if (p == "hant" || p == "tw" || p == "hk" || p == "mo") return nullptr;
      if (p == "hans") return "zh-Hans";
    }
    return "zh-Hans";
  }
  const Language* language = find(pieces[0]);
  // data() can serve as a C string here because the codes are views of whole string literals.
  return language ? language->code.data() : nullptr;
}

// A language already resolved stays active until CRSetLanguageChoice clears it; an empty function
// brings back the desktop's list.
void setSystemLanguagesSourceForTesting(std::function<std::vector<std::string>()> source) {
  systemLanguagesSource() = std::move(source);
}

std::string formatWithArgs(std::string_view format, const std::vector<FormatArg>& args,
                           std::string_view code) {
  std::string out;
  std::size_t copied = 0;
  // Text between specifiers is copied as it stands. A specifier without an argument adds nothing:
  // "%@ of %@" with just "3" gives "3 of ".
  for (const Spec& spec : parseFormat(format)) {
    out.append(format.substr(copied, spec.begin - copied));
    copied = spec.end;
    if (spec.literalPercent) {
      out += '%';
    } else if (!spec.known) {
      out.append(format.substr(spec.begin, spec.end - spec.begin));
    } else if (spec.argument < args.size()) {
      out += formatOne(spec, args[spec.argument].value(), code);
    }
  }
  out.append(format.substr(copied));
  return out;
}

// Order may differ but the arguments read may not: "%1$@: %2$d" matches "%2$d %1$@", while a
// translation that drops one of them does not. A format that contradicts itself matches nothing.
bool sameSpecifiers(std::string_view englishFormat, std::string_view translatedFormat) {
  const auto english = argumentKinds(englishFormat);
  const auto translated = argumentKinds(translatedFormat);
  return english && translated && *english == *translated;
}

}  // namespace ostrel::common

namespace common = ostrel::common;

std::optional<std::string> nsString(const std::string& bytes) {
  if (!ostrel::cf::text::isValidUtf8(bytes)) return std::nullopt;
  return bytes;
}

// An absent text and an empty one look the same to the caller.
std::string stdString(const std::optional<std::string>& text) { return text ? *text : std::string(); }

std::string CRL(std::string_view englishText) {
  const std::string key(englishText);
  // The dereference holds because the default passed here is set, so CRLKey has a text to return.
  return *CRLKey(key, key);
}

std::optional<std::string> CRLKey(const std::optional<std::string>& key,
                                  const std::optional<std::string>& englishDefault) {
  if (!key) return englishDefault;
  if (auto text = common::localized(*key)) return text;
  return englishDefault ? englishDefault : key;
}

std::string CRLFormatArgs(std::string_view englishFormat,
                          const std::vector<ostrel::common::FormatArg>& args) {
  const std::string key(englishFormat);
  std::string format = key;
  if (auto translated = common::localized(key)) {
    // A translation that reads other argument kinds would be filled with the wrong values.
    if (common::sameSpecifiers(key, *translated)) format = std::move(*translated);
  }
  // The localized call above has already resolved the language, so gActiveCode is set; it picks
  // the decimal separator even when the English format is used.
  return common::formatWithArgs(format, args, common::gActiveCode);
}

std::string CRLStd(const std::string& englishText) {
  if (!ostrel::cf::text::isValidUtf8(englishText)) return {};
  return CRL(englishText);
}

std::string CRActiveLanguageCode() {
  common::resolveActiveLanguage();
  return common::gActiveCode;
}

bool CRActiveLanguageIsRightToLeft() {
  common::resolveActiveLanguage();
  const auto* entry = common::find(common::gActiveCode);
  return entry && entry->rightToLeft;
}

// A stored value that is not a string or names no table row counts as no choice, so the system's
// list decides.
std::optional<std::string> CRLanguageChoice() {
  const auto defaults = ostrel::foundation::UserDefaults::standard();
  if (!defaults) return std::nullopt;
  const ostrel::cf::Value value = defaults->objectFor(common::kLanguageChoiceKey);
  if (!value.is(ostrel::cf::Type::String) || !common::find(value.asString())) return std::nullopt;
  return value.asString();
}

void CRSetLanguageChoice(const std::optional<std::string>& code) {
  if (const auto defaults = ostrel::foundation::UserDefaults::standard()) {
    // No code, or one outside the table, removes the stored choice and returns to the system's
    // language.
    if (code && common::find(*code))
      defaults->setString(common::kLanguageChoiceKey, *code);
    else
      defaults->remove(common::kLanguageChoiceKey);
    defaults->synchronize();
  }
  // The globals are cleared after the choice is stored and before the notification is posted, so
  // an observer that looks up text at once gets the new language.
  common::gActiveCode.clear();
  common::gActiveBundle.reset();
  common::gEnglishBundle.reset();
  ostrel::foundation::NotificationCenter::defaultCenter().post(
      common::kLanguageDidChangeNotification);
}

// Ignores the stored choice and leaves the active language as it is.
std::string CRSystemLanguageCode() { return common::systemCode(); }

std::vector<std::string> CRSupportedLanguageCodes() {
  std::vector<std::string> codes;
  for (const auto& entry : common::kLanguages) codes.emplace_back(entry.code);
  return codes;
}

std::string CRLanguageEndonym(const std::string& code) {
  const auto* entry = common::find(code);
  return entry ? std::string(entry->endonym) : code;
}

void CRRemoveLegacyEnglishLanguageForce(ostrel::foundation::UserDefaults* defaults,
                                        const std::string& domainName) {
  if (!defaults || domainName.empty()) return;
  std::optional<ostrel::cf::Dictionary> domain;
  // The object's own domain is read through it; another domain is read from the folder that holds
  // this object's file.
  if (domainName == defaults->domain()) {
    domain = defaults->persistentDomain();
  } else {
    const std::string& file = defaults->filePath();
    const auto slash = file.rfind('/');
    domain = ostrel::foundation::UserDefaults::persistentDomainFor(
        domainName, slash == std::string::npos ? std::string() : file.substr(0, slash));
  }
  // Removing a key that is not there changes nothing, so nothing is written then.
  bool changed = false;
  if (domain) {
    const auto it = domain->find("AppleLanguages");
    const ostrel::cf::Value loneEnglish =
        ostrel::cf::Value::array({ostrel::cf::Value::string("en")});
    // The list must be exactly one "en"; a list such as "en", "de" is kept.
    if (it != domain->end() && it->second == loneEnglish) {
      defaults->remove("AppleLanguages");
      changed = true;
    }
  }
  if (defaults->has("CorvaleAppleLanguagesForceRemoved")) {
    defaults->remove("CorvaleAppleLanguagesForceRemoved");
    changed = true;
  }
  if (changed) defaults->synchronize();
}
