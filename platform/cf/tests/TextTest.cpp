/*
 * Holds the text helpers to tables of input and expected output: UTF-8 checking and repair, the
 * ASCII test, UTF-16 conversion and length, cutting, trimming, the search for control characters
 * and upper-casing. The tests call free functions on strings they build themselves, so no state
 * passes between them and their order is free. Malformed input is spelled as escaped bytes or
 * numeric units, and its expected repair is built from one shared replacement string.
 */
#include "platform/cf/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::cf::text {
namespace {

// U+FFFD as its three UTF-8 bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(CfTextTest, Utf8ValidationAndRepair) {
  struct Case {
    std::string input, repaired;
  };
  // How many replacements appear matters. C0 and AF can neither begin nor continue anything valid,
  // so they give one each, and ED A0 80 gives three because A0 may not follow ED. The cut-off E2
  // 82 is a good start of a sequence, so both bytes together give one.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xC0\xAF", kReplacement + kReplacement},                     // overlong '/'
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // encoded surrogate
      {"\xF4\x90\x80\x80",
       kReplacement + kReplacement + kReplacement + kReplacement},  // > U+10FFFF
      {"x\xE2\x82", "x" + kReplacement},                            // truncated sequence
      {"\xE2\x82x", kReplacement + "x"},
      {"\xFF", kReplacement},
  };
  for (const auto& c : cases) {
    // Text is valid exactly when repair leaves it unchanged, so one table serves both functions.
    EXPECT_EQ(isValidUtf8(c.input), c.input == c.repaired) << c.repaired;
    EXPECT_EQ(sanitizeUtf8(c.input), c.repaired);
  }
}

TEST(CfTextTest, Utf8ValidationAtEveryPlaceInALongAsciiText) {
  // Long ASCII runs are checked several bytes at a time: a bad or a good
  // sequence is found wherever it falls.
  const struct {
    const char* name;
    std::string inserted;
    bool valid;
  } cases[] = {
      {"stray continuation byte", "\x80", false},
      {"lone lead byte", "\xC3", false},
      {"byte 0xFF", "\xFF", false},
      {"truncated three-byte sequence", "\xE2\x82", false},
      {"two-byte letter", "\xC3\xA9", true},
      {"four-byte emoji", "\xF0\x9F\x98\x80", true},
      {"NUL", std::string(1, '\0'), true},
      {"DEL", "\x7F", true},
  };
  // ASCII itself is told in words that may overlap: every length around a word.
  for (const auto& c : cases) {
    // The first byte decides, because each inserted sequence is either one ASCII byte or begins
    // with a byte from 0x80 up. Without the cast a signed char would make "\x80" negative and pass
    // it as ASCII.
    const bool ascii = static_cast<unsigned char>(c.inserted[0]) < 0x80;
    // The length counts the filler only, so the text is longer by the inserted bytes. With 0 the
    // sequence stands alone, and the inner loop also puts it at both ends.
    for (const std::size_t length : {0, 1, 2, 3, 4, 6, 7, 8, 9, 15, 16, 24}) {
      for (std::size_t at = 0; at <= length; ++at) {
        const std::string text = std::string(at, 'a') + c.inserted + std::string(length - at, 'b');
        EXPECT_EQ(isValidUtf8(text), c.valid) << c.name << " at " << at << " of " << length;
        EXPECT_EQ(isAscii(text), ascii) << c.name << " at " << at << " of " << length;
      }
    }
  }
}

TEST(CfTextTest, Utf16ConversionAndLength) {
  EXPECT_EQ(toUtf16("a\u00e9\U0001F600"), u"a\u00e9\U0001F600");
  EXPECT_EQ(fromUtf16(u"a\u00e9\U0001F600"), "a\u00e9\U0001F600");
  EXPECT_EQ(fromUtf16(std::u16string{u'a', 0xD83D}), "a" + kReplacement) << "lone high surrogate";
  EXPECT_EQ(fromUtf16(std::u16string{0xDE00, u'b'}), kReplacement + "b") << "lone low surrogate";

  // Lengths are UTF-16 units, neither bytes nor visible characters: an emoji beyond U+FFFF is 2,
  // "e" with a combining accent is 2, and a bad byte counts as the single unit of its replacement.
  const std::vector<std::pair<std::string, std::size_t>> lengths = {
      {"", 0}, {"abc", 3}, {"\u00e9", 1}, {"\U0001F600", 2}, {"e\u0301", 2}, {"\xFF", 1}};
  for (const auto& [s, n] : lengths) EXPECT_EQ(utf16Length(s), n) << s;
}

TEST(CfTextTest, EncodesOneCodePointAtEachUtf8Length) {
  EXPECT_EQ(fromCodePoint(U'a'), "a");
  EXPECT_EQ(fromCodePoint(U'\u00e9'), "\u00e9");
  EXPECT_EQ(fromCodePoint(U'\u20ac'), "\u20ac");
  EXPECT_EQ(fromCodePoint(U'\U0001F600'), "\U0001F600");
}

TEST(CfTextTest, PrefixCutsOnlyAtComposedCharacterBoundaries) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t units;
    std::string expected;
  };
  // A cluster that does not fit whole is dropped whole. In "several combining marks", x takes 1
  // unit and the a with its three marks 4, so a budget of 4 leaves only x. Each flag takes 4
  // units, so 6 keeps one flag.
  const std::vector<Case> cases = {
      {"fits", "abc", 3, "abc"},
      {"plain cut", "abcdef", 4, "abcd"},
      {"zero", "abc", 0, ""},
      {"inside a surrogate pair", "a\U0001F600b", 2, "a"},
      {"after a surrogate pair", "a\U0001F600b", 3, "a\U0001F600"},
      {"inside base plus combining mark", "ae\u0301b", 2, "a"},
      {"after base plus combining mark", "ae\u0301b", 3, "ae\u0301"},
      {"several combining marks", "xa\u0301\u0308\u0323", 4, "x"},
      {"inside a flag", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 6, "\U0001F1EB\U0001F1F7"},
      {"inside an emoji sequence", "\U0001F469\u200D\U0001F4BB!", 3, ""},
      {"CR LF stays together", "a\r\nb", 2, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(prefixUtf16(c.input, c.units), c.expected) << c.name;
}

TEST(CfTextTest, TrimsTheWholeWhitespaceAndNewlineSet) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  abc  ", "abc"},
      {"\t\n\r\v\f abc", "abc"},
      {"\u00A0\u2028\u2029\u3000\u0085abc\u200A\u202F\u205F\u1680", "abc"},
      {"a b\n c", "a b\n c"},
      {" \n\u3000 ", ""},
      {"", ""},
      {"\u200Babc\u200B", "\u200Babc\u200B"},  // zero-width space is a format character, kept
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(trimWhitespaceAndNewlines(input), expected);
}

TEST(CfTextTest, FindsControlAndFormatCharacters) {
  // The NUL case passes its length, or the literal would end before the NUL. The no-break space is
  // a space, not a format character, and is not reported.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"plain text", false},
      {"caf\u00e9 \U0001F600 \u00A0", false},
      {"tab\t", true},
      {std::string("nul\0", 4), true},
      {"del\x7F", true},
      {"next line\u0085", true},
      {"zero width\u200B", true},
      {"soft\u00ADhyphen", true},
      {"mark\u200E", true},
      {"bom\uFEFF", true},
      {"tag\U000E0041", true},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(hasControlOrFormatCharacter(input), expected) << input;
}

// Upper case by Unicode rules, not byte by byte.
TEST(CfTextTest, UpperCasesWholeCharacters) {
  // The result may be longer than the input, as "ß" shows, and a broken byte comes out as the
  // replacement character.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"q", "Q"}, {"ı", "I"}, {"i", "I"}, {"é", "É"}, {"ß", "SS"}, {"Q", "Q"}, {"1", "1"}, {"", ""},
               {"\xC3", "\xEF\xBF\xBD"}};
  for (const auto& c : cases) EXPECT_EQ(upperCase(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ostrel::cf::text
