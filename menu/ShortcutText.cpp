/*
 * Spells shortcut keys for display, upper-casing only ASCII a to z, and puts the key into
 * localised text before the other arguments are filled in.
 */
#include "menu/ShortcutText.h"

namespace ostrel::menu {

namespace {

char shownKey(char key) { return key >= 'a' && key <= 'z' ? static_cast<char>(key - 'a' + 'A') : key; }

}  // namespace

std::string chordText(char key) {
  std::string text = "⌃⌥⌘";
  if (key != 0) text += shownKey(key);
  return text;
}

std::string formatWithCharacter(std::string_view englishFormat, char key, const std::vector<common::FormatArg>& args) {
  std::string format = CRL(englishFormat);
  const char c = shownKey(key);
  // The result is read again as a format, so a '%' key has to be doubled.
  const std::string replacement = c == '%' ? std::string("%%") : std::string(1, c);
  for (std::size_t at = format.find("%c"); at != std::string::npos; at = format.find("%c", at + replacement.size()))
    format.replace(at, 2, replacement);
  return common::formatWithArgs(format, args, CRActiveLanguageCode());
}

}  // namespace ostrel::menu
