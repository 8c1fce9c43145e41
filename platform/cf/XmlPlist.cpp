// XML property lists, version 1.0. The reader is a small hand-written parser for the
// plist vocabulary only: it skips the prolog, DOCTYPE and comments, accepts CDATA and
// character references in text, and ignores attributes. Dates are whole seconds in
// UTC ("2001-01-01T00:00:00Z"); data is base64.
#include <locale.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>

#include "platform/cf/PropertyList.h"
#include "platform/cf/Text.h"

namespace ostrel::cf::plist {
namespace {

// Converts between property-list values and their XML text in both directions. Reading runs one
// XmlReader over the text: a single cursor moves forward while value() and container() call each
// other for nested elements, and the first failure is kept with its position so that run() can
// turn it into a line number. Leaf text goes through the integer, real, date and base64 parsers,
// which report bad input by returning nothing. Writing walks the value tree recursively and
// appends to one string, stopping at the first value XML cannot hold. The two public functions at
// the end turn these outcomes, and standard exceptions, into a Result.
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// ---- Calendar (proleptic Gregorian, UTC) ----

constexpr std::int64_t kDaysFrom1970To2001 = 11323;

// Counts days from 1970-01-01 (day 0), with years starting in March so that the leap day falls at
// the end of a year. For 2001-01-01, y becomes 2000, era 5, yoe 0 and doy 306, giving 5 * 146097 +
// 306 - 719468 = 11323. The month must be 1 to 12; parseDate checks that first.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
  // era -1 and yoe 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Five months from March span 153 days, so this integer formula gives the days before each month
  // without a table: January is month 10, and (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil. Day 11323 becomes 730791 after the shift, so era is 5, doe 306,
// yoe 0 and mp 10, which yields 2001-01-01.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of a
  // 400-year era: for doe 146096 the sum is 145999 and the year 399, where without it the result
  // would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them, so the calendar
  // year is one higher.
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool isLeap(std::int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// Indexes the table with m - 1, so the caller must have checked that m is 1 to 12.
unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Gives the UTC text of a date, or nothing when it is not finite or its year needs more than four
// digits. Fractions of a second are dropped toward the past: -0.5 is written as
// 2000-12-31T23:59:59Z.
std::optional<std::string> formatDate(double secondsSince2001) {
  // Bounds the value before the cast below, since converting a double that does not fit an int64
  // is undefined behavior.
  if (!std::isfinite(secondsSince2001) || std::fabs(secondsSince2001) > 1e15) return std::nullopt;
  const auto total = static_cast<std::int64_t>(std::floor(secondsSince2001));
  std::int64_t days = total / 86400, secs = total % 86400;
  // The remainder takes the sign of the dividend, so a time before 2001 borrows a day: total -1
  // gives days 0 and secs -1, which become days -1 and secs 86399.
  if (secs < 0) secs += 86400, --days;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days + kDaysFrom1970To2001, y, m, d);
  if (y < -9999 || y > 9999) return std::nullopt;  // the text form has four year digits
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", y < 0 ? "-" : "",
                static_cast<long long>(y < 0 ? -y : y), m, d, static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf;
}

// Reads exactly n decimal digits and advances s past them. On failure s stays where it was, though
// out may already have been changed.
bool readDigits(std::string_view& s, std::size_t n, std::int64_t& out) {
  if (s.size() < n) return false;
  out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    out = out * 10 + (s[k] - '0');
  }
  s.remove_prefix(n);
  return true;
}

bool readSeparator(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// Accepts exactly the form formatDate writes, with an optional minus before the year, and nothing
// after the Z. "2001-01-02T01:00:00Z" gives 86400 + 3600 = 90000.
std::optional<double> parseDate(std::string_view s) {
  const bool negative = readSeparator(s, '-');
  std::int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!readDigits(s, 4, y) || !readSeparator(s, '-') || !readDigits(s, 2, mo) ||
      !readSeparator(s, '-') || !readDigits(s, 2, d) || !readSeparator(s, 'T') ||
      !readDigits(s, 2, h) || !readSeparator(s, ':') || !readDigits(s, 2, mi) ||
      !readSeparator(s, ':') || !readDigits(s, 2, sec) || !readSeparator(s, 'Z') || !s.empty())
    return std::nullopt;
  if (negative) y = -y;
  // The order matters: the month range is tested before daysInMonth uses the month as an index.
  // The sign is already applied to the year, so the leap-year test sees the real one.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, static_cast<unsigned>(mo)) || h > 23 ||
      mi > 59 || sec > 59)
    return std::nullopt;
  const std::int64_t days =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) - kDaysFrom1970To2001;
  return static_cast<double>(days * 86400 + h * 3600 + mi * 60 + sec);
}

// ---- Base64 ----

std::string encodeBase64(const Bytes& bytes) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t chunk = bytes[i] << 16;
    if (n > 1) chunk |= bytes[i + 1] << 8;
    if (n > 2) chunk |= bytes[i + 2];
    // A group of n bytes yields n + 1 digits, and the rest is filled with '='. The single byte
    // 0x41 makes the chunk 0x410000, whose first two digits are both 16, so the text is "QQ==".
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= n ? kBase64[(chunk >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

// Collects six bits per digit and emits a byte as soon as eight are there. Whitespace is skipped,
// so data wrapped and indented over several lines is read as well.
std::optional<Bytes> decodeBase64(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t chunk = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const auto digit = kBase64.find(c);
    // Once a '=' has been seen, another digit is an error, as is a character outside the alphabet.
    if (digit == std::string_view::npos || padding) return std::nullopt;
    // Older bits simply fall off the top of the unsigned chunk; at most the low 12 are still
    // needed. Over four digits, bits goes 6, 12 to 4, 10 to 2, 8 to 0, giving three bytes.
    chunk = chunk << 6 | static_cast<std::uint32_t>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(chunk >> bits));
    }
  }
  return out;
}

// ---- Numbers ----

std::string realText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
}

// Decimal or "0x" hexadecimal, either with one sign; the same range for both.
std::optional<Value> parseInteger(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative || (!s.empty() && s.front() == '+')) s.remove_prefix(1);
  int base = 10;
  // Needs at least one character after the prefix. A bare "0x" stays decimal and is refused below,
  // because the parse stops at the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  // The digits alone: a second sign is not a number.
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  std::uint64_t magnitude = 0;
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, magnitude, base);
  // Refuses both a magnitude above 64 bits and trailing characters, such as "12a".
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  if (!negative) return Value::unsignedInteger(magnitude);
  // The magnitude of the lowest int64 is one more than the highest int64, so it gets its own case:
  // casting it to int64 and negating would overflow. A larger negative number is refused, while a
  // positive one may use all 64 bits.
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (magnitude > kMinMagnitude) return std::nullopt;
  if (magnitude == kMinMagnitude) return Value::integer(std::numeric_limits<std::int64_t>::min());
  return Value::integer(-static_cast<std::int64_t>(magnitude));
}

// Tries the words for NaN and infinity in any letter case, then a locale-independent decimal
// parse. Expects text that is already trimmed.
std::optional<double> parseReal(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "nan") return std::nan("");
  if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity")
    return HUGE_VAL;
  if (lower == "-inf" || lower == "-infinity") return -HUGE_VAL;
  // std::from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, v);
  // Tested before the error code because an out-of-range number is still consumed to its end, so
  // trailing characters are refused here and the fallback below sees a complete number.
  if (r.ptr != end) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the double range, as other readers take it: overflow is an infinity,
    // underflow zero (or the nearest subnormal), with the sign kept.
    static const locale_t cLocale = ::newlocale(LC_NUMERIC_MASK, "C", locale_t(0));
    const std::string text(s);
    char* stop = nullptr;
    // strtod follows the locale's decimal point, hence the "C" locale, which is created once and
    // kept. The process locale serves only if creating it failed.
    v = cLocale ? ::strtod_l(text.c_str(), &stop, cLocale) : std::strtod(text.c_str(), &stop);
    if (stop != text.c_str() + text.size()) return std::nullopt;
    return v;
  }
  // Catches empty text, where the parse stops at the end without having read a number and so
  // passes the test above.
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

std::string_view trimSpace(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // Text of nothing but whitespace has to leave here, as the substr below relies on a valid first
  // position.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Element text for an error message, shortened.
std::string quoted(std::string_view s) {
  constexpr std::size_t kMax = 40;
  std::string out = "\"";
  out.append(s.substr(0, kMax));
  out.append(s.size() > kMax ? "...\"" : "\"");
  return out;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isNameChar(char c) {
  // The cast keeps bytes above 0x7F from reaching isalnum as negative numbers, which is undefined.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '.' ||
         c == '-';
}

// ---- Reading ----

class XmlReader {
 public:
  XmlReader(std::string_view text, Limits limits) : text_(text), limits_(limits) {}

  // Reads the whole document. On failure, error receives the first message with the line of the
  // position recorded by fail().
  std::optional<Value> run(std::string& error) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;  // a UTF-8 byte-order mark
    std::optional<Value> result = document();
    if (!result)
      error = "XML property list, line " + std::to_string(lineAt(errorPos_)) + ": " + error_;
    return result;
  }

 private:
  // One opening or closing tag. The name is a view into the reader's text, not a copy.
  struct Tag {
    std::string_view name;
    bool closing = false;
    bool empty = false;  // <name/>
  };

  // Keeps the first message together with the current cursor, so callers that want the error to
  // point at an element's start move pos_ back before calling. The nullopt it returns fits each
  // optional return type; bool methods return false themselves.
  std::nullopt_t fail(std::string message) {
    if (error_.empty()) error_ = std::move(message), errorPos_ = pos_;
    return std::nullopt;
  }

  // Lines count from 1. Counting line feeds only when an error is reported spares the reader from
  // tracking lines as it goes.
  std::size_t lineAt(std::size_t pos) const {
    const auto upTo = text_.substr(0, std::min(pos, text_.size()));
    return 1 + static_cast<std::size_t>(std::count(upTo.begin(), upTo.end(), '\n'));
  }

  bool startsWith(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  // Skips past `terminator`; false when the text ends first.
  bool skipPast(std::string_view terminator) {
    const auto at = text_.find(terminator, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + terminator.size();
    return true;
  }

  // Whitespace, comments, processing instructions and the DOCTYPE between elements.
  bool skipMisc() {
    for (;;) {
      while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
      if (startsWith("<!--")) {
        if (!skipPast("-->")) {
          fail("unterminated comment");
          return false;
        }
      } else if (startsWith("<?")) {
        if (!skipPast("?>")) {
          fail("unterminated processing instruction");
          return false;
        }
      } else if (startsWith("<!DOCTYPE")) {
        // An internal subset in square brackets contains '>' characters of its own, so only one
        // outside the brackets ends the DOCTYPE.
        int brackets = 0;
        for (; pos_ < text_.size(); ++pos_) {
          const char c = text_[pos_];
          if (c == '[') ++brackets;
          if (c == ']') --brackets;
          if (c == '>' && brackets <= 0) break;
        }
        if (pos_ >= text_.size()) {
          fail("unterminated DOCTYPE");
          return false;
        }
        ++pos_;
      } else {
        return true;
      }
    }
  }

  // Reads one tag from '<' through '>'. Whether the name is known, and whether a closing tag is
  // welcome here, is left to the callers.
  std::optional<Tag> tag() {
    if (!startsWith("<"))
      return fail(pos_ >= text_.size() ? "unexpected end of text" : "expected an element");
    ++pos_;
    Tag t;
    if (startsWith("/")) t.closing = true, ++pos_;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isNameChar(text_[pos_])) ++pos_;
    t.name = text_.substr(start, pos_ - start);
    if (t.name.empty()) return fail("bad element name");
    char quote = 0;
    for (; pos_ < text_.size(); ++pos_) {  // attributes are ignored
      const char c = text_[pos_];
      // Inside a quoted attribute value, '>' and the other kind of quote are plain characters, so
      // a="x>y" does not end the tag.
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        // The slash must stand directly before the '>'. The name loop stops at a slash, so <true/>
        // gives the name "true" with empty set.
        t.empty = pos_ > start && text_[pos_ - 1] == '/';
        ++pos_;
        return t;
      }
    }
    return fail("unterminated element <" + std::string(t.name) + ">");
  }

  // Consumes the closing tag of the given name. On a mismatch the cursor goes back, so the error
  // names the line where the closing tag was expected; a malformed tag keeps the message from
  // tag().
  bool closingTag(std::string_view name) {
    const std::size_t at = pos_;
    if (startsWith("</")) {
      auto t = tag();
      if (!t) return false;
      if (t->name == name) return true;
    }
    pos_ = at;
    fail("expected </" + std::string(name) + ">");
    return false;
  }

  // Expects pos_ at the '&' and appends the character the reference stands for. Handles the five
  // predefined names and numeric references, decimal or hexadecimal.
  bool entity(std::string& out) {
    const auto end = text_.find(';', pos_);
    // The length cap keeps a stray '&' from pairing with a semicolon far away. The longest code
    // point still fits: in &#x10FFFF; the semicolon is 9 characters after the '&'.
    if (end == std::string_view::npos || end - pos_ > 12) {
      fail("bad entity reference");
      return false;
    }
    const std::string_view name = text_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entityName, c] : kNamed) {
      if (name == entityName) {
        out += c;
        return true;
      }
    }
    if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // The whole text must be digits, and the code point must be nonzero, within Unicode and not
      // a surrogate, since a surrogate alone is not a character.
      if (!digits.empty() && r.ec == std::errc() && r.ptr == digits.data() + digits.size() &&
          cp != 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
        std::u16string units;
        if (cp < 0x10000) {
          units += static_cast<char16_t>(cp);
        } else {
          // Splits a code point above 0xFFFF into a surrogate pair. For 0x1F600 the offset is
          // 0xF600, giving 0xD83D and 0xDE00.
          units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
          units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        out += text::fromUtf16(units);
        return true;
      }
    }
    fail("bad entity reference &" + std::string(name) + ";");
    return false;
  }

  // Text with its line ends as XML reads them: CR LF and a lone CR are a line feed.
  static void appendLines(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\r') {
        out += text[i];
      } else {
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      }
    }
  }

  // Character data up to the closing tag of `name`.
  std::optional<std::string> content(std::string_view name) {
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '&') {
        // References bypass appendLines, so a carriage return written as &#13; stays a carriage
        // return. The writer relies on this.
        if (!entity(out)) return std::nullopt;
      } else if (c != '<') {
        const auto next = text_.find_first_of("&<", pos_);
        const auto end = next == std::string_view::npos ? text_.size() : next;
        appendLines(out, text_.substr(pos_, end - pos_));
        pos_ = end;
      } else if (startsWith("<![CDATA[")) {
        const auto begin = pos_ + 9;
        if (!skipPast("]]>")) return fail("unterminated CDATA section");
        // The cursor is already past the "]]>", so its three characters are taken off. References
        // inside the section are not decoded.
        appendLines(out, text_.substr(begin, pos_ - 3 - begin));
      } else if (startsWith("<!--")) {
        if (!skipPast("-->")) return fail("unterminated comment");
      } else {
        if (!closingTag(name)) return std::nullopt;
        return out;
      }
    }
    return fail("unexpected end of text in <" + std::string(name) + ">");
  }

  // Accepts a plist element holding exactly one value, or a bare value. Either way, only
  // whitespace, comments, processing instructions and a DOCTYPE may follow.
  std::optional<Value> document() {
    if (!skipMisc()) return std::nullopt;
    const std::size_t at = pos_;
    auto t = tag();
    if (!t) return std::nullopt;
    std::optional<Value> result;
    if (t->name == "plist" && !t->closing) {
      if (t->empty) return fail("empty property list");
      if (!skipMisc()) return std::nullopt;
      result = value(0);
      if (!result || !skipMisc() || !closingTag("plist")) return std::nullopt;
    } else {
      pos_ = at;  // a bare value without the plist element
      result = value(0);
      if (!result) return std::nullopt;
    }
    if (!skipMisc()) return std::nullopt;
    if (pos_ != text_.size()) return fail("unexpected content after the property list");
    return result;
  }

  // Reads one element and its content as a value. depth is the number of containers around it, 0
  // at the top.
  std::optional<Value> value(std::size_t depth) {
    // Counts each value of the whole document, containers included, before it is parsed, so an
    // oversized document stops early. Dictionary keys are not counted.
    if (++objects_ > limits_.maxObjects) return fail("too many objects");
    const std::size_t at = pos_;
    auto t = tag();
    if (!t) return std::nullopt;
    const std::string name(t->name);
    if (t->closing) {
      pos_ = at;
      return fail("unexpected </" + name + ">");
    }
    if (name == "dict" || name == "array") {
      // Tested before descending, which also bounds the recursion between value() and container().
      // Empty containers count as a level too: with maxDepth 1, an array inside an array is
      // refused.
      if (depth + 1 > limits_.maxDepth) return fail("nesting too deep");
      return t->empty ? (name == "dict" ? Value::dictionary({}) : Value::array({}))
                      : container(name, depth + 1);
    }
    if (name == "true" || name == "false") {
      // The closing tag must follow at once: <true></true> is read, while whitespace between the
      // two tags is an error.
      if (!t->empty && !closingTag(name)) return std::nullopt;
      return Value::boolean(name == "true");
    }
    if (name != "string" && name != "data" && name != "integer" && name != "real" &&
        name != "date") {
      pos_ = at;
      return fail("unexpected element <" + name + ">");
    }
    std::string text;
    // An empty element leaves the text empty: that makes an empty string or empty data, but an
    // error for integer, real and date.
    if (!t->empty) {
      auto c = content(name);
      if (!c) return std::nullopt;
      text = std::move(*c);
    }
    if (name == "string") return Value::string(text);
    if (name == "data") {
      auto bytes = decodeBase64(text);
      if (!bytes) return fail("bad base64 in <data>");
      return Value::data(std::move(*bytes));
    }
    // Whitespace around numbers and dates is ignored, whereas a string keeps all of its own.
    const std::string_view trimmed = trimSpace(text);
    if (name == "integer") {
      auto v = parseInteger(trimmed);
      if (!v) return fail("bad integer " + quoted(trimmed));
      return v;
    }
    if (name == "real") {
      auto v = parseReal(trimmed);
      if (!v) return fail("bad real " + quoted(trimmed));
      return Value::real(*v);
    }
    auto v = parseDate(trimmed);
    if (!v) return fail("bad date " + quoted(trimmed));
    return Value::date(*v);
  }

  // Reads members up to the closing tag; the opening tag is already consumed. depth counts this
  // container itself and is passed on to its members. Only one of the two collections is filled.
  std::optional<Value> container(const std::string& name, std::size_t depth) {
    const bool isDict = name == "dict";
    Array items;
    Dictionary dict;
    for (;;) {
      if (!skipMisc()) return std::nullopt;
      if (startsWith("</")) {
        if (!closingTag(name)) return std::nullopt;
        return isDict ? Value::dictionary(std::move(dict)) : Value::array(std::move(items));
      }
      if (!isDict) {
        auto item = value(depth);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
        continue;
      }
      const std::size_t at = pos_;
      auto t = tag();
      if (!t) return std::nullopt;
      if (t->name != "key" || t->closing) {
        pos_ = at;
        return fail("expected <key> in <dict>");
      }
      std::string key;
      if (!t->empty) {
        auto c = content("key");
        if (!c) return std::nullopt;
        key = std::move(*c);
      }
      if (!skipMisc()) return std::nullopt;
      // Gives a clearer message than value() would, which would merely call the closing tag
      // unexpected.
      if (startsWith("</")) return fail("missing value for key " + quoted(key));
      auto item = value(depth);
      if (!item) return std::nullopt;
      // Keys go into the map directly and do not pass through Value::string, which replaces
      // invalid UTF-8 for string values, so they are checked here.
      if (!text::isValidUtf8(key)) key = text::sanitizeUtf8(key);
      // When a key occurs twice, the later value replaces the earlier one.
      dict.insert_or_assign(std::move(key), std::move(*item));
    }
  }

  std::string_view text_;
  Limits limits_;
  std::size_t pos_ = 0;
  std::size_t objects_ = 0;
  std::string error_;
  std::size_t errorPos_ = 0;
};

// ---- Writing ----

// The character at `s[i]` that XML 1.0 cannot carry (a control character
// other than tab, line feed and carriage return, U+FFFE, U+FFFF), if any: its
// code point, else -1.
long forbiddenAt(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return c;
  // U+FFFE and U+FFFF are EF BF BE and EF BF BF in UTF-8, so one mask matches both and the lowest
  // bit tells them apart.
  if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE)
    return 0xFFFE | (static_cast<unsigned char>(s[i + 2]) & 1);
  return -1;
}

// Escapes markup and carriage returns (which a reader would turn into line
// feeds); false, with the reason, for a character XML cannot carry at all.
bool escape(std::string& out, std::string_view s, std::string& error) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Zero is a real answer here, for a NUL character, so the test is against negative and not for
    // nonzero.
    if (const long cp = forbiddenAt(s, i); cp >= 0) {
      char code[24];
      std::snprintf(code, sizeof code, "U+%04lX", cp);
      error = std::string("the character ") + code + " at byte " + std::to_string(i) +
              " cannot be written in an XML property list (the binary form carries it)";
      return false;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return true;
}

// Appends v on lines of its own, indented by level tabs and ended with a line feed. On false,
// error holds the reason and out is left half-written, so the caller must discard it.
bool writeValue(std::string& out, const Value& v, std::size_t level, std::string& error) {
  out.append(level, '\t');
  switch (v.type()) {
    case Type::Null:
      error = "a null value cannot be written in a property list";
      return false;
    case Type::Boolean:
      out += *v.asBool() ? "<true/>" : "<false/>";
      break;
    case Type::Integer:
      out += "<integer>" + v.numberText() + "</integer>";
      break;
    case Type::Real:
      // Single precision is widened: the text keeps the exact value.
      out += "<real>" + realText(*v.asDouble()) + "</real>";
      break;
    case Type::Date: {
      // The date is also refused when it is infinite or not a number.
      auto text = formatDate(*v.asDate());
      if (!text) {
        error = "a date beyond the years -9999 to 9999 cannot be written as XML";
        return false;
      }
      out += "<date>" + *text + "</date>";
      break;
    }
    case Type::String:
      out += "<string>";
      if (!escape(out, v.asString(), error)) return false;
      out += "</string>";
      break;
    case Type::Data:
      out += "<data>" + encodeBase64(v.asData()) + "</data>";
      break;
    case Type::Array:
      if (v.asArray().empty()) {
        out += "<array/>";
        break;
      }
      out += "<array>\n";
      for (const Value& item : v.asArray())
        if (!writeValue(out, item, level + 1, error)) return false;
      // The members ended with a line feed, so the closing tag needs its own indentation.
      out.append(level, '\t');
      out += "</array>";
      break;
    case Type::Dictionary:
      if (v.asDictionary().empty()) {
        out += "<dict/>";
        break;
      }
      out += "<dict>\n";
      // The map is sorted by key, so equal dictionaries list their members in the same order
      // however they were built.
      for (const auto& [key, item] : v.asDictionary()) {
        out.append(level + 1, '\t');
        out += "<key>";
        if (!escape(out, key, error)) {
          // The prefix shows that the byte position in the message counts within a key, not within
          // a string value.
          error = "key: " + error;
          return false;
        }
        out += "</key>\n";
        if (!writeValue(out, item, level + 1, error)) return false;
      }
      out.append(level, '\t');
      out += "</dict>";
      break;
  }
  out += '\n';
  return true;
}

}  // namespace

// Exceptions, such as a failed allocation, become a failure Result as well; their message carries
// no line number.
foundation::Result<Value> readXml(std::string_view text, Limits limits) {
  std::string message;
  try {
    if (std::optional<Value> result = XmlReader(text, limits).run(message)) return std::move(*result);
  } catch (const std::exception& e) {
    message = std::string("XML property list: ") + e.what();
  }
  return foundation::Result<Value>::failure(std::move(message));
}

foundation::Result<std::string> writeXml(const Value& value) {
  std::string why;
  try {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    // The top value is written at level 0, so it is not indented under the plist element. The text
    // is returned only when the entire tree could be written.
    if (writeValue(out, value, 0, why)) {
      out += "</plist>\n";
      return out;
    }
  } catch (const std::exception&) {
    why = "out of memory";
  }
  return foundation::Result<std::string>::failure("XML property list: " + why);
}

}  // namespace ostrel::cf::plist
