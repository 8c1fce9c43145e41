// Unicode text helpers over UTF-8 strings, with the platform's UTF-16 view of
// lengths and indexes. Backed by ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::cf::text {

bool isValidUtf8(std::string_view utf8);
// Invalid sequences replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

std::u16string toUtf16(std::string_view utf8);
std::string fromUtf16(std::u16string_view utf16);  // unpaired surrogates become U+FFFD

// One Unicode scalar value as UTF-8 (the caller checks it is one).
std::string fromCodePoint(char32_t cp);

// Length in UTF-16 code units.
std::size_t utf16Length(std::string_view utf8);

// The longest prefix of at most maxUnits UTF-16 units that ends on a composed-character
// boundary (never inside a surrogate pair or a base-plus-combining sequence).
std::string prefixUtf16(std::string_view utf8, std::size_t maxUnits);

// Trims the whole Unicode whitespace-and-newline set from both ends.
std::string trimWhitespaceAndNewlines(std::string_view utf8);

// True when any code point is a control (Cc) or format (Cf) character.
bool hasControlOrFormatCharacter(std::string_view utf8);

// Upper case by the root locale's full Unicode mapping ("ı" gives "I", "ß" "SS");
// invalid sequences become U+FFFD first.
std::string upperCase(std::string_view utf8);

}  // namespace ostrel::cf::text
