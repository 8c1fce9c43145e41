// Unicode text helpers over UTF-8 strings, with the platform's UTF-16 view of
// lengths and indexes. Backed by ICU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ostrel::cf::text {

// Every byte below 0x80. Eight bytes at a time (every stored text passes
// here); the last word, below eight bytes two half words, may overlap bytes
// already seen.
inline bool isAscii(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t seen = 0;
  if (n >= 8) {
    std::uint64_t word;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&word, p + i, 8);
      seen |= word;
    }
    std::memcpy(&word, p + n - 8, 8);
    seen |= word;
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    seen = head | tail;
  } else {
    for (std::size_t i = 0; i < n; ++i) seen |= static_cast<unsigned char>(p[i]);
  }
  return (seen & 0x8080808080808080ull) == 0;
}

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
