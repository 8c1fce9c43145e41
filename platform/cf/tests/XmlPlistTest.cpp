/*
 * Checks the XML property list writer and reader against each other, against fixed text and
 * against fixture files. Round trips compare with the value XML can actually keep, so
 * single-precision reals and fractional dates are first adjusted by a helper. Refused input goes
 * through another helper that returns the error text, and the tests then look for a fragment of
 * the reason and, for malformed text, the line. The last tests bound nesting and object count and
 * refuse null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/cf/PropertyList.h"
#include "platform/cf/tests/Samples.h"

namespace ostrel::cf {
namespace {

using testing::identical;

class CfXmlPlistTest : public testing::LeakCheck {};

// Ends right after the opening plist tag, so whoever uses it adds the value and the closing tag,
// or leaves the latter out on purpose.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

foundation::Result<Value> readText(const std::string& text, plist::Limits limits = {}) {
  return plist::readXml(text, limits);
}

// Returns the reason a text was refused. Accepted text gives "<accepted>", which contains none of
// the fragments the tests look for, so their search fails and shows why.
std::string refusal(const std::string& text, plist::Limits limits = {}) {
  const auto read = readText(text, limits);
  if (read) return "<accepted>";
  EXPECT_FALSE(read.error().empty());
  return read.error();
}

TEST_F(CfXmlPlistTest, WritesTheStandardDocument) {
  const Value v =
      Value::dictionary({{"name", Value::string("a < b & c")},
                         {"list", Value::array({Value::integer(-3), Value::boolean(true),
                                                Value::real(0.5), Value::array({})})},
                         {"when", Value::date(0)},
                         {"blob", Value::data(Bytes{'h', 'i', '!', 0xFF})},
                         {"empty", Value::dictionary({})}});
  // Members come out in key order, not in the order given above. The top value is not indented,
  // each level below adds one tab, and empty containers close themselves. In the data, the first
  // three bytes make "aGkh" and the single FF left over makes "/w" with two pads.
  EXPECT_EQ(plist::writeXml(v), kHead +
                                    "<dict>\n"
                                    "\t<key>blob</key>\n"
                                    "\t<data>aGkh/w==</data>\n"
                                    "\t<key>empty</key>\n"
                                    "\t<dict/>\n"
                                    "\t<key>list</key>\n"
                                    "\t<array>\n"
                                    "\t\t<integer>-3</integer>\n"
                                    "\t\t<true/>\n"
                                    "\t\t<real>0.5</real>\n"
                                    "\t\t<array/>\n"
                                    "\t</array>\n"
                                    "\t<key>name</key>\n"
                                    "\t<string>a &lt; b &amp; c</string>\n"
                                    "\t<key>when</key>\n"
                                    "\t<date>2001-01-01T00:00:00Z</date>\n"
                                    "</dict>\n"
                                    "</plist>\n");
}

// What the XML form keeps: single precision is widened to its exact double value, and
// dates keep whole seconds.
Value expectedAfterXml(const Value& v) {
  if (v.isReal32()) return Value::real(*v.asDouble());
  // Rounds down, not toward zero: -0.5 becomes -1, the last second of 2000.
  if (v.is(Type::Date)) return Value::date(std::floor(*v.asDate()));
  if (v.is(Type::Array)) {
    Array items;
    // Members are adjusted too, since a date or a single-precision real may sit at any depth.
    for (const Value& item : v.asArray()) items.push_back(expectedAfterXml(item));
    return Value::array(items);
  }
  if (v.is(Type::Dictionary)) {
    Dictionary members;
    for (const auto& [key, item] : v.asDictionary()) members.emplace(key, expectedAfterXml(item));
    return Value::dictionary(members);
  }
  return v;
}

TEST_F(CfXmlPlistTest, EveryKindRoundTrips) {
  for (const auto& sample : testing::scalarSamples()) {
    auto text = plist::writeXml(sample.value);
    ASSERT_TRUE(text) << sample.name;
    auto back = readText(*text);
    ASSERT_TRUE(back) << sample.name << ": " << back.error();
    EXPECT_TRUE(identical(expectedAfterXml(sample.value), *back)) << sample.name << "\n" << *text;
  }
  const Value nested = testing::nestedSample();
  const std::string text = *plist::writeXml(nested);
  auto back = readText(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(identical(expectedAfterXml(nested), *back));
  // The general reader takes bytes, so the text is viewed as such without copying and must outlive
  // the span.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  EXPECT_EQ(plist::read(std::span(bytes, text.size())), *back) << "format detected by content";
}

TEST_F(CfXmlPlistTest, DatesAreUtcCalendarText) {
  // Seconds count from the start of 2001, so earlier dates are negative. For the leap day, 8459
  // days have passed, which is 730857600 seconds, and 12:34:56 adds 45296 to give 730902896. Each
  // pair is checked in both directions.
  const std::vector<std::pair<std::string, double>> cases = {
      {"2001-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00Z", -978307200},
      {"2024-02-29T12:34:56Z", 730902896},
      {"2000-12-31T23:59:59Z", -1},
      {"1600-03-01T00:00:00Z", -12649219200},
      {"9999-12-31T23:59:59Z", 252423993599},
  };
  for (const auto& [text, seconds] : cases) {
    auto v = readText("<date>" + text + "</date>");
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->asDate(), seconds) << text;
    EXPECT_NE(plist::writeXml(Value::date(seconds))->find("<date>" + text + "</date>"),
              std::string::npos);
  }
  // Dropping the half second toward zero would give the first second of 2001 instead.
  EXPECT_NE(plist::writeXml(Value::date(-0.5))->find("2000-12-31T23:59:59Z"), std::string::npos)
      << "fractions are dropped toward the past";
  // The form is strict: 2023 has no 29 February, there is no month 13 or hour 24, the T and the
  // final Z are required, and a month has two digits.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2001-13-01T00:00:00Z", "2001-01-01 00:00:00Z",
                          "2001-01-01T24:00:00Z", "2001-01-01T00:00:00", "2001-1-01T00:00:00Z"})
    EXPECT_NE(refusal(std::string("<date>") + bad + "</date>").find("bad date"), std::string::npos)
        << bad;
  // NaN and times far outside the calendar have no date text, so writing fails instead of
  // producing something unreadable.
  EXPECT_FALSE(plist::writeXml(Value::date(NAN)));
  EXPECT_FALSE(plist::writeXml(Value::date(1e300)));
}

TEST_F(CfXmlPlistTest, ReadsTheFormsOtherWritersUse) {
  // One document gathers what a reader must put up with: comments before and between entries, a
  // document type with its own declarations, single-quoted attributes, spaces around a number,
  // line breaks inside base64, an empty element written as a pair of tags, and an empty key.
  const std::string text =
      "<?xml version=\"1.0\"?>\n<!-- note -->\n"
      "<!DOCTYPE plist [ <!ENTITY x \"y\"> ]>\n"
      "<plist version='1.0'><dict>\n"
      "  <key>s</key><string>&#x1F600;&#233;&quot;&apos;<![CDATA[<raw & text>]]></string>\n"
      "  <!-- between entries -->\n"
      "  <key>n</key><integer> +42 </integer>\n"
      "  <key>r</key><real>-1.5E3</real>\n"
      "  <key>i</key><real>-infinity</real>\n"
      "  <key>e</key><string/>\n"
      "  <key>d</key><data>\n    aGVs\n    bG8=\n  </data>\n"
      "  <key>f</key><false></false>\n"
      "  <key></key><array><string>x</string></array>\n"
      "</dict></plist>\n";
  auto v = readText(text);
  ASSERT_TRUE(v) << v.error();
  // References, hexadecimal and decimal, and the CDATA section join into one string. Inside CDATA,
  // "<" and "&" are plain characters.
  EXPECT_EQ(v->find("s")->asString(), "\U0001F600\u00e9\"'<raw & text>");
  EXPECT_EQ(v->find("n")->asInt64(), 42);
  EXPECT_EQ(v->find("r")->asDouble(), -1500.0);
  EXPECT_EQ(v->find("i")->asDouble(), -INFINITY);
  EXPECT_EQ(v->find("e")->asString(), "");
  EXPECT_EQ(v->find("d")->asData(), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  // Compared with the optional itself, so a value that is no boolean fails here instead of passing
  // as false.
  EXPECT_EQ(v->find("f")->asBool(), false);
  EXPECT_EQ(v->find("")->asArray().size(), 1u);

  // The two ends of the accepted range: the largest unsigned and the smallest signed value.
  EXPECT_EQ(readText("<integer>18446744073709551615</integer>")->asUInt64(), UINT64_MAX);
  EXPECT_EQ(readText("<integer>-9223372036854775808</integer>")->asInt64(), INT64_MIN);
  EXPECT_EQ(readText("  <string>bare</string>  ")->asString(), "bare") << "no plist element";
}

// Integers in decimal or "0x" hexadecimal, signed or not, inside the 64-bit
// range that either a signed or an unsigned value covers.
TEST_F(CfXmlPlistTest, IntegersAreDecimalOrHexadecimalWithinRange) {
  struct Case {
    const char* text;
    std::optional<Value> expected;  // nullopt: refused as a bad integer
  };
  // One sign may come first, then the prefix, then digits. Leading zeros do not count toward the
  // size and "010" is decimal ten, not octal. The limits differ by sign: a magnitude of 2^63 is
  // fine when negative, one more is refused, and positive values run to 2^64 - 1.
  const std::vector<Case> cases = {
      {"0x1F", Value::integer(31)},
      {"0X1f", Value::integer(31)},
      {" +0x1F ", Value::integer(31)},
      {"-0x1F", Value::integer(-31)},
      {"0x0", Value::integer(0)},
      {"0x00000000000000000000FF", Value::integer(255)},
      {"0xFFFFFFFFFFFFFFFF", Value::unsignedInteger(UINT64_MAX)},
      {"-0x8000000000000000", Value::integer(INT64_MIN)},
      {"-0x7FFFFFFFFFFFFFFF", Value::integer(-INT64_MAX)},
      {"-9223372036854775808", Value::integer(INT64_MIN)},
      {"-17", Value::integer(-17)},
      {"010", Value::integer(10)},
      {"0x10000000000000000", std::nullopt},
      {"-0x8000000000000001", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0x", std::nullopt},
      {"-0x", std::nullopt},
      {"0x1G", std::nullopt},
      {"0x-1", std::nullopt},
      {"0x+1", std::nullopt},
      {"-0x-1", std::nullopt},
      {"--1", std::nullopt},
      {"-+1", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"+-0x1F", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"0x 1", std::nullopt},
      {"x1F", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = std::string("<integer>") + c.text + "</integer>";
    const auto v = readText(text);
    if (!c.expected) {
      EXPECT_FALSE(v);
      EXPECT_NE(v.error().find("bad integer"), std::string::npos) << v.error();
      // The checks below would dereference a value that is not there.
      continue;
    }
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->type(), Type::Integer);
    // Both forms are compared, empty answers included: -31 must have no unsigned form and the
    // largest unsigned value no signed one.
    EXPECT_EQ(v->asInt64(), c.expected->asInt64());
    EXPECT_EQ(v->asUInt64(), c.expected->asUInt64());
  }
}

// What other readers take: a byte-order mark, CR LF line ends (read as LF
// inside strings, as XML says) and reals beyond the double range.
TEST_F(CfXmlPlistTest, ReadsFixturesOtherReadersTake) {
  // What both files must read as. The line break in the greeting is a single LF even where the
  // file itself ends lines with CR LF.
  const Value small = Value::dictionary({{"count", Value::integer(3)},
                                         {"greeting", Value::string("line one\nline two")},
                                         {"real", Value::real(1.5)}});
  for (const char* name : {"utf8-bom.plist", "crlf-line-ends.plist"}) {
    const std::string text = testing::fixture(name);
    ASSERT_FALSE(text.empty()) << name;
    const auto v = readText(text);
    ASSERT_TRUE(v) << name << ": " << v.error();
    EXPECT_EQ(*v, small) << name;
  }
  const auto reals = readText(testing::fixture("reals-beyond-double.plist"));
  ASSERT_TRUE(reals) << reals.error();
  // A real too large for a double becomes infinity with its sign, and one too small becomes zero;
  // neither is refused.
  EXPECT_EQ(reals->find("huge")->asDouble(), INFINITY);
  EXPECT_EQ(reals->find("negativeHuge")->asDouble(), -INFINITY);
  EXPECT_EQ(reals->find("tiny")->asDouble(), 0.0);
  EXPECT_EQ(reals->find("plain")->asDouble(), 2.5);
  EXPECT_EQ(readText("<real>-1e-400</real>")->asDouble(), 0.0);
  // Needed beside the check above, because -0.0 compares equal to 0.0 and only the sign bit tells
  // them apart.
  EXPECT_TRUE(std::signbit(*readText("<real>-1e-400</real>")->asDouble()));
  // Being out of range does not excuse trailing characters.
  EXPECT_NE(refusal("<real>1e400x</real>").find("bad real"), std::string::npos);

  // A lone CR is a line end too; a CR written as a reference stays a CR.
  EXPECT_EQ(readText("<string>a\rb\r\nc</string>")->asString(), "a\nb\nc");
  // Line ends are turned into LF inside CDATA as well.
  EXPECT_EQ(readText("<string><![CDATA[a\r\nb]]></string>")->asString(), "a\nb");
  const auto cr = readText(testing::fixture("carriage-return.plist"));
  ASSERT_TRUE(cr) << cr.error();
  EXPECT_EQ(cr->find("text")->asString(), "a\rb");
}

// A carriage return is written so that it reads back; characters XML 1.0
// cannot carry are refused with the reason, and the binary form carries them.
TEST_F(CfXmlPlistTest, WriterEscapesCarriageReturnsAndRefusesWhatXmlCannotCarry) {
  const Value withCr = Value::dictionary({{"text", Value::string("a\rb")}});
  const auto text = plist::writeXml(withCr);
  ASSERT_TRUE(text);
  // The writer must match this file byte for byte. The reader test uses the same file, so changing
  // it affects both.
  EXPECT_EQ(*text, testing::fixture("carriage-return.plist"));
  EXPECT_TRUE(identical(*readText(*text), withCr));

  // U+FFFE and U+FFFF are valid UTF-8, so the values hold them unchanged and it is the XML writer
  // that refuses. Keys are checked like strings, and one bad character deep inside refuses the
  // whole document.
  const struct {
    const char* what;
    Value value;
  } refused[] = {
      {"NUL", Value::string(std::string("a\0b", 3))},
      {"a bell", Value::string("a\x07")},
      {"an escape", Value::string("\x1b[0m")},
      {"U+FFFE", Value::string("x\xEF\xBF\xBE")},
      {"U+FFFF", Value::string("\xEF\xBF\xBF")},
      {"a key with a vertical tab", Value::dictionary({{"k\x0b", Value::integer(1)}})},
      {"nested", Value::array({Value::dictionary({{"k", Value::string("\x01")}})})},
  };
  for (const auto& c : refused) {
    const auto written = plist::writeXml(c.value);
    EXPECT_FALSE(written) << c.what;
    EXPECT_NE(written.error().find("cannot be written"), std::string::npos) << c.what << ": " << written.error();
    const auto binary = plist::writeBinary(c.value);
    ASSERT_TRUE(binary) << c.what;
    // The same value survives the binary form, so the refusal belongs to XML and not to the value.
    EXPECT_TRUE(identical(*plist::readBinary(*binary), c.value)) << c.what;
  }
  // Tab, line feed and characters beyond ASCII are fine.
  const Value fine = Value::string("tab\tline\n\u00e9\U0001F600\xEF\xBF\xBD");
  EXPECT_TRUE(identical(*readText(*plist::writeXml(fine)), fine));
}

TEST_F(CfXmlPlistTest, MalformedTextIsRefusedWithALine) {
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  // Each reason is a fragment of the expected message, so the wording around it may change but not
  // these words. Some cases differ by little: 18446744073709551616 is one past the largest
  // unsigned value, and "&amp" fails only for its missing semicolon.
  const std::vector<Case> cases = {
      {"empty", "", "end of text"},
      {"only prolog", "<?xml version=\"1.0\"?>", "end of text"},
      {"empty plist", "<plist/>", "empty"},
      {"unterminated", kHead + "<dict>\n<key>a</key>\n<string>x", "end of text"},
      {"mismatched", kHead + "<array><string>x</array></plist>", "expected </string>"},
      {"unknown element", kHead + "<set/></plist>", "unexpected element <set>"},
      {"unknown element with content", "<set><string>x</string></set>", "unexpected element <set>"},
      {"key outside dict", kHead + "<key>a</key></plist>", "unexpected element <key>"},
      {"value without key", "<dict><string>x</string></dict>", "expected <key>"},
      {"key without value", "<dict><key>a</key></dict>", "missing value"},
      {"nested element in text", "<string>a<b/></string>", "expected </string>"},
      {"bad integer", "<integer>12a</integer>", "bad integer"},
      {"integer overflow", "<integer>18446744073709551616</integer>", "bad integer"},
      {"negative overflow", "<integer>-9223372036854775809</integer>", "bad integer"},
      {"empty integer", "<integer/>", "bad integer"},
      {"bad real", "<real>1.2.3</real>", "bad real"},
      {"bad base64", "<data>aGk*</data>", "base64"},
      {"unknown entity", "<string>&nbsp;</string>", "entity"},
      {"NUL reference", "<string>&#0;</string>", "entity"},
      {"surrogate reference", "<string>&#xD800;</string>", "entity"},
      {"unterminated entity", "<string>&amp</string>", "entity"},
      {"unterminated comment", "<!-- x", "comment"},
      {"unterminated CDATA", "<string><![CDATA[x</string>", "CDATA"},
      {"trailing content", kHead + "<true/></plist><true/>", "after the property list"},
      {"two values", kHead + "<true/><false/></plist>", "expected </plist>"},
      {"stray closing tag", "</dict>", "unexpected </dict>"},
      {"true with content", "<true>yes</true>", "expected </true>"},
  };
  for (const auto& c : cases) {
    const std::string error = refusal(c.text);
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find("line "), std::string::npos) << c.name;
  }
  // Two line feeds come before the bad element, and lines count from 1.
  EXPECT_NE(refusal("<array>\n\n<bogus/></array>").find("line 3"), std::string::npos);
}

TEST_F(CfXmlPlistTest, DepthAndObjectCountAreBounded) {
  // Wraps one boolean in the given number of arrays. Only containers count toward the depth: 512
  // arrays with the boolean inside are accepted under the default limit, and 513 are not.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<array>";
    s += "<true/>";
    for (int i = 0; i < depth; ++i) s += "</array>";
    return s;
  };
  EXPECT_TRUE(readText(nested(512)));
  EXPECT_NE(refusal(nested(513)).find("nesting too deep"), std::string::npos);
  // Depth this far past the limit must end in the same refusal and not exhaust the stack.
  EXPECT_NE(refusal(nested(100000)).find("nesting too deep"), std::string::npos);
  // With a limit of 1 the outer dictionary uses it up, and even an empty one inside is too deep.
  EXPECT_NE(refusal("<dict><key>a</key><dict/></dict>", {.maxDepth = 1}).find("too deep"),
            std::string::npos);

  std::string many = "<array>";
  for (int i = 0; i < 100; ++i) many += "<true/>";
  many += "</array>";
  // The array counts as an object too, so its 100 members make 101, and a limit of 100 is one too
  // few.
  EXPECT_TRUE(readText(many, {.maxObjects = 101}));
  EXPECT_NE(refusal(many, {.maxObjects = 100}).find("too many objects"), std::string::npos);
}

TEST_F(CfXmlPlistTest, NullCannotBeWritten) {
  // XML lists have no form for null, so writing fails whether it is the whole value or sits deep
  // inside one.
  EXPECT_FALSE(plist::writeXml(Value()));
  EXPECT_FALSE(plist::writeXml(Value::dictionary({{"a", Value::array({Value()})}})));
}

}  // namespace
}  // namespace ostrel::cf
