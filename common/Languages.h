// The interface languages, one row each: the only place a language is named.
// The build reads the rows too (app/CMakeLists.txt) and lays
// app/Resources/<code>.lproj/Localizable.strings into the bundle for each, so
// a row must stay on one line, its code first. The order is the language
// menu's.
#pragma once

#include <string_view>

namespace ostrel::common {

// One supported interface language.
struct Language {
  std::string_view code;      // e.g. "pt-BR"; compared exactly
  std::string_view endonym;   // the language's own name, for the language menu
  std::string_view sitePath;  // its pages' folder on the website ("pt-br/"); empty for English
  bool rightToLeft;
};

inline constexpr Language kLanguages[] = {
    {"en", "English", "", false},
    {"de", "Deutsch", "de/", false},
    {"ja", "日本語", "ja/", false},
    {"fr", "Français", "fr/", false},
    {"es", "Español", "es/", false},
    {"pt-BR", "Português (Brasil)", "pt-br/", false},
    {"zh-Hans", "简体中文", "zh-cn/", false},
    {"ko", "한국어", "ko/", false},
    {"it", "Italiano", "it/", false},
    {"ar", "العربية", "ar/", true},
};

}  // namespace ostrel::common
