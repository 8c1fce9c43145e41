/*
 * Decodes, checks, converts and cuts UTF-8 text. Nearly everything here walks the bytes with
 * nextCodePoint, which reports bad sequences as kInvalid, and each caller decides what that means:
 * a replacement character, a failed check or a skip. ICU supplies the character properties, the
 * case mapping and the grapheme boundaries. The only state kept between calls is one break
 * iterator per thread, which prefixUtf16 must detach from its buffer before returning.
 */
#include "platform/cf/Text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

namespace ostrel::cf::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Lies above U+10FFFF, so no decoded character can equal it, and a genuine U+FFFD in the text is
// not mistaken for an error.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at s[i] and advances i. An ill-formed sequence gives kInvalid
// and skips its longest valid-looking prefix (at least one byte), so each bad run
// becomes one replacement character.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int need = 0;
  char32_t cp = 0;
  // These bounds are narrowed for the first continuation byte only and widened again after it. E0
  // 80 fails at once because 80 is below A0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return kInvalid;
  }
  for (int k = 0; k < need; ++k) {
    if (i >= s.size()) return kInvalid;
    const auto b = static_cast<unsigned char>(s[i]);
    // The offending byte is not consumed, so it is decoded next as a possible start: E2 41 gives
    // kInvalid and then "A".
    if (b < lo || b > hi) return kInvalid;
    lo = 0x80, hi = 0xBF;
    // For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

// Does not check cp. The converters swap kInvalid and lone surrogates for kReplacement before
// calling, and fromCodePoint leaves the check to its own caller.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isWhiteSpace(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

// Grapheme-cluster iterator, one per thread: creating one loads rule data.
icu::BreakIterator* characterIterator() {
  // The iterator remembers its text and position, so threads cannot share it. If creation fails,
  // the null stays for the life of the thread and callers need a fallback.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(it) : nullptr;
  }();
  return iterator.get();
}

}  // namespace

bool isValidUtf8(std::string_view utf8) {
  if (isAscii(utf8)) return true;
  for (std::size_t i = 0; i < utf8.size();) {
    // Mostly ASCII: eight bytes at a time while they are.
    std::uint64_t word;
    // The memcpy allows any alignment of i. The mask tests the top bit of all eight bytes, so a
    // single non-ASCII byte sends the loop to the slower branches.
    if (i + 8 <= utf8.size() && (std::memcpy(&word, utf8.data() + i, 8),
                                 (word & 0x8080808080808080ull) == 0)) {
      i += 8;
    } else if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      ++i;
    } else if (nextCodePoint(utf8, i) == kInvalid) {
      return false;
    }
  }
  return true;
}

std::string sanitizeUtf8(std::string_view bytes) {
  std::string out;
  // Only a starting size: one bad byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const char32_t cp = nextCodePoint(bytes, i);
    appendUtf8(out, cp == kInvalid ? kReplacement : cp);
  }
  return out;
}

std::u16string toUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = nextCodePoint(utf8, i);
    if (cp == kInvalid) cp = kReplacement;
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      // U+1F600 less 0x10000 is 0xF600; its upper ten bits 0x3D give D83D and its lower ten 0x200
      // give DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::string fromCodePoint(char32_t cp) {
  std::string out;
  appendUtf8(out, cp);
  return out;
}

std::string fromUtf16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      // The increment consumes the low surrogate too. A high surrogate without a low one after it
      // falls to the next branch and is replaced.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    appendUtf8(out, cp);
  }
  return out;
}

std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = nextCodePoint(utf8, i);
    // kInvalid is itself above 0x10000, so it is ruled out first; it counts as one unit, matching
    // the single U+FFFD that toUtf16 writes.
    units += cp != kInvalid && cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::string prefixUtf16(std::string_view utf8, std::size_t maxUnits) {
  std::u16string units = toUtf16(utf8);
  // Even text that fits takes the round trip, so malformed input comes back with its replacements
  // made.
  if (units.size() <= maxUnits) return fromUtf16(units);
  if (units.size() > INT32_MAX) units.resize(INT32_MAX);
  // One below INT32_MAX, so that cut + 1 below cannot overflow.
  std::int32_t cut = static_cast<std::int32_t>(std::min<std::size_t>(maxUnits, INT32_MAX - 1));
  if (icu::BreakIterator* it = characterIterator()) {
    static const icu::UnicodeString nothing;
    // Aliases the buffer without copying, so units must not change or go away while the iterator
    // holds it.
    const icu::UnicodeString view(false, units.data(), static_cast<std::int32_t>(units.size()));
    it->setText(view);
    // Finds the last boundary at or before cut. For "e", U+0301, "x" and a limit of 1, the
    // boundaries are 0, 2 and 3, so preceding(2) gives 0 and the result is empty.
    const std::int32_t boundary = it->preceding(cut + 1);
    it->setText(nothing);  // drop the reference to our buffer
    cut = boundary == icu::BreakIterator::DONE ? 0 : boundary;
  } else if (cut > 0 && units[cut - 1] >= 0xD800 && units[cut - 1] <= 0xDBFF) {
    --cut;  // no rule data: at least never split a surrogate pair
  }
  units.resize(static_cast<std::size_t>(cut));
  return fromUtf16(units);
}

std::string trimWhitespaceAndNewlines(std::string_view utf8) {
  const std::string text = sanitizeUtf8(utf8);
  const std::string_view s = text;
  std::size_t begin = 0, end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (!isWhiteSpace(nextCodePoint(s, i))) {
      // begin stays at the first character that is not white space, while end moves past each
      // later one. Text of white space alone leaves both at 0 and gives an empty string.
      if (!seen) begin = start, seen = true;
      end = i;
    }
  }
  return std::string(s.substr(begin, end - begin));
}

bool hasControlOrFormatCharacter(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = nextCodePoint(utf8, i);
    // Malformed bytes count as neither control nor format characters, and kInvalid must not reach
    // ICU as a code point.
    if (cp == kInvalid) continue;
    const auto category = u_charType(static_cast<UChar32>(cp));
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return true;
  }
  return false;
}

}  // namespace ostrel::cf::text

namespace ostrel::cf::text {

std::string upperCase(std::string_view utf8) {
  const std::string clean = sanitizeUtf8(utf8);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())));
  // The root locale keeps the result independent of the user's language: "i" gives "I" even under
  // Turkish settings.
  text.toUpper(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace ostrel::cf::text
