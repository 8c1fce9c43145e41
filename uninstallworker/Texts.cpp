#include "uninstallworker/Texts.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/cf/Value.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"

namespace ostrel::uninstallworker {
namespace {

constexpr std::string_view kCodes[] = {"en", "de",      "ja", "fr", "es",
                                       "pt-BR", "zh-Hans", "ko", "it", "ar"};

std::vector<std::string> subtags(std::string_view tag) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : tag) {
    if (c == '-' || c == '_') {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

std::optional<std::string> matchTag(std::string_view tag) {
  const auto pieces = subtags(tag);
  if (pieces.empty()) return std::nullopt;
  if (pieces[0] == "pt") return "pt-BR";
  if (pieces[0] == "zh") {
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      const std::string& p = pieces[i];
      if (p == "hant" || p == "tw" || p == "hk" || p == "mo") return std::nullopt;
      if (p == "hans") break;
    }
    return "zh-Hans";
  }
  if (isSupportedLanguage(pieces[0])) return pieces[0];
  return std::nullopt;
}

std::optional<std::string> lookup(const std::shared_ptr<const foundation::Bundle>& bundle,
                                  std::string_view code, const std::string& key) {
  if (!bundle || key.empty()) return std::nullopt;
  const auto folder = bundle->pathForResource(code, "lproj");
  if (!folder) return std::nullopt;
  const auto table = foundation::Bundle::atPath(*folder);
  if (!table) return std::nullopt;
  std::string text = table->localizedString(key, kMissingLocalizationSentinel);
  if (text == kMissingLocalizationSentinel) return std::nullopt;
  return text;
}

}  // namespace

bool isSupportedLanguage(std::string_view code) {
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

std::string systemLanguageCode(const desktop::Environment& environment) {
  for (const std::string& tag : desktop::preferredLanguages(environment)) {
    if (auto code = matchTag(tag)) return *code;
  }
  return "en";
}

std::optional<std::string> fillCodeFormat(std::string_view format, const std::string& text,
                                          std::int64_t code) {
  std::string out;
  int next = 1;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    std::string_view rest = format.substr(i + 1);
    if (rest.starts_with("%")) {
      out += '%';
      i += 1;
      continue;
    }
    int position = 0;
    std::size_t used = 0;
    if (rest.size() >= 2 && (rest[0] == '1' || rest[0] == '2') && rest[1] == '$') {
      position = rest[0] - '0';
      used = 2;
      rest.remove_prefix(2);
    } else {
      position = next++;
    }
    if (rest.starts_with("@") && position == 1) {
      out += text;
      used += 1;
    } else if (rest.starts_with("ld") && position == 2) {
      out += std::to_string(code);
      used += 2;
    } else {
      return std::nullopt;
    }
    i += used;
  }
  return out;
}

}  // namespace ostrel::uninstallworker

std::string CRLanguageCodeForApp(const std::string& applicationId, const std::string& preferencesFolder) {
  using namespace ostrel;
  if (!applicationId.empty()) {
    const auto domain = foundation::UserDefaults::persistentDomainFor(applicationId, preferencesFolder);
    if (domain) {
      const auto it = domain->find("CorvaleLanguage");
      if (it != domain->end() && it->second.is(cf::Type::String) &&
          uninstallworker::isSupportedLanguage(it->second.asString())) {
        return it->second.asString();
      }
    }
  }
  return uninstallworker::systemLanguageCode();
}

std::string CRLocalizedStringInBundle(const std::shared_ptr<const ostrel::foundation::Bundle>& bundle,
                                      const std::string& languageCode, const std::string& key,
                                      const std::optional<std::string>& englishDefault) {
  using ostrel::uninstallworker::lookup;
  if (auto text = lookup(bundle, languageCode, key)) return *text;
  if (auto text = lookup(bundle, "en", key)) return *text;
  return englishDefault ? *englishDefault : key;
}
