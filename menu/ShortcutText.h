// How text shows a ⌃⌥⌘ shortcut: its key upper-cased after the three signs.
// The help sentences, the rows' shortcut columns and the notices of
// shortcuts that could not be registered all spell it this way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/Localization.h"

namespace ostrel::menu {

// "⌃⌥⌘" and `key` (a letter upper-cased); the signs alone for no key (0).
std::string chordText(char key);

// Fills a localised format holding one %c (not a format specifier the
// localisation layer knows) with the shortcut's key as chordText shows it,
// and %@ arguments.
std::string formatWithCharacter(std::string_view englishFormat, char key, const std::vector<common::FormatArg>& args);

}  // namespace ostrel::menu
