// Version values, JSON-safe records and device redaction.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/internal/ReportFields.h"
#include "platform/cf/Json.h"

namespace ostrel::diagnostics {
namespace {

// Feeds literal inputs to the helpers that prepare report fields and compares the whole result, so
// a changed space or digit fails. The version and date tests turn one value into text, the Plain
// test walks nested containers until the JSON writer accepts them, and the redaction tests edit a
// string in place from a device's UID, name and transport. Most tests loop over a table of cases
// whose name or input is printed on failure. S wraps literal text as a cf::Value for both inputs
// and expectations.
cf::Value S(std::string_view s) {
  return cf::Value::string(s);
}

TEST(VersionField, MakesDisplaySafeText) {
  // Each control or format character becomes one space, without merging runs, and the ends are
  // then trimmed; nothing left, or a value that is no string, gives "?". The limit is 24 UTF-16
  // units: 23 digits plus a surrogate pair make 25, so the pair goes entirely and 23 digits
  // remain. Literals are split after some hex escapes because a following digit or letter could
  // otherwise join the escape.
  const struct {
    const char* name;
    cf::Value value;
    std::string expected;
  } cases[] = {
      {"plain", S("2.4.1"), "2.4.1"},
      {"line feed and tab", S("a\n\tb"), "a  b"},
      {"format character",
       S("1\xE2\x80\x8B"
         "2"),
       "1 2"},  // zero-width space (Cf)
      {"trimmed", S(" \t 3.0 \r\n"), "3.0"},
      {"no-break space trimmed",
       S("\xC2\xA0"
         "4.0"
         "\xE2\x80\x83"),
       "4.0"},
      {"30 characters", S("abcdefghijklmnopqrstuvwxyz0123"), "abcdefghijklmnopqrstuvwx"},
      {"cut keeps a composed character whole", S("12345678901234567890123e\xCC\x81xyz"),
       "12345678901234567890123"},
      {"cut keeps a surrogate pair whole", S("12345678901234567890123\xF0\x9F\x8E\xB5"),
       "12345678901234567890123"},
      {"number", cf::Value::integer(5), "?"},
      {"real", cf::Value::real(1.5), "?"},
      {"empty", S(""), "?"},
      {"spaces only", S("   "), "?"},
      {"controls only", S("\n\r\t"), "?"},
      {"null", cf::Value::null(), "?"},
      {"dictionary", cf::Value::dictionary({{"a", S("1")}}), "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(versionField(c.value), c.expected) << c.name;
}

TEST(IsoFormatter, UtcWithMilliseconds) {
  const IsoFormatter& formatter = isoFormatter();
  // Comparing addresses, not contents, shows that repeated calls return the same object.
  EXPECT_EQ(&formatter, &isoFormatter());
  // Years 1 to 9999 are accepted: 253402300799.999 is the last millisecond that formats, and one
  // millisecond later the result is nullopt, as for NaN and infinity. Half a millisecond before
  // 1970 must give 23:59:59.999 of the previous day, not a negative fraction or the epoch itself.
  const struct {
    double seconds;
    std::optional<std::string> expected;
  } cases[] = {
      {1741944413.589, "2025-03-14T09:26:53.589Z"},
      {0.0, "1970-01-01T00:00:00.000Z"},
      {-0.0005, "1969-12-31T23:59:59.999Z"},
      {951782400.25, "2000-02-29T00:00:00.250Z"},
      {253402300799.999, "9999-12-31T23:59:59.999Z"},
      {-62135596800.0, "0001-01-01T00:00:00.000Z"},
      {253402300800.0, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(formatter.text(c.seconds), c.expected) << c.seconds;
}

TEST(IsoFormatter, SharedAcrossThreads) {
  // Sized before any thread starts and never resized, so every thread can write its own slot
  // without a lock.
  std::vector<const IsoFormatter*> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&seen, i] { seen[i] = &isoFormatter(); });
  }
  // Joining first makes the writes to the slots visible to the comparison below.
  for (auto& t : threads) t.join();
  for (const IsoFormatter* f : seen) EXPECT_EQ(f, &isoFormatter());
}

TEST(Plain, DatesBecomeTextAllTheWayDown) {
  const cf::Value date = cf::Value::dateFrom1970(1741944413.589);
  // Dates sit at the top level, in an array within an array and in a dictionary within an array,
  // so a conversion that stops at one level fails. The infinite date has no text form and must
  // become null with its key kept.
  const cf::Value input = cf::Value::dictionary({
      {"5", date},
      {"nested", cf::Value::array({cf::Value::array({date, cf::Value::integer(3)}),
                                   cf::Value::dictionary({{"when", date}})})},
      {"none", cf::Value::null()},
      {"flag", cf::Value::boolean(true)},
      {"bad", cf::Value::dateFrom1970(std::numeric_limits<double>::infinity())},
  });
  const cf::Value out = plain(input);
  const cf::Value iso = S("2025-03-14T09:26:53.589Z");
  const cf::Value expected = cf::Value::dictionary({
      {"5", iso},
      {"nested", cf::Value::array({cf::Value::array({iso, cf::Value::integer(3)}),
                                   cf::Value::dictionary({{"when", iso}})})},
      {"none", cf::Value::null()},
      {"flag", cf::Value::boolean(true)},
      {"bad", cf::Value::null()},
  });
  EXPECT_EQ(out, expected);
  // The result is ready for the JSON writer, which refuses dates.
  ASSERT_TRUE(cf::json::write(out));
  // The untouched input is refused, which shows that the conversion is what made the write above
  // succeed.
  EXPECT_FALSE(cf::json::write(input));
  EXPECT_TRUE(plain(cf::Value::null()).isNull());
  EXPECT_EQ(plain(S("x")), S("x"));
}

// Sets just the three fields the redaction cases vary; the rest keep their defaults.
audio::Device device(std::string name, std::string uid, std::uint32_t transport) {
  audio::Device d;
  d.name = std::move(name);
  d.uid = std::move(uid);
  d.transportType = transport;
  return d;
}

// Four ASCII characters packed with the first in the highest byte. The cases below expect this one
// to give the label "USB interface" and the next "Bluetooth output".
constexpr std::uint32_t kUsb = 0x75736220;        // 'usb '
constexpr std::uint32_t kBluetooth = 0x626C7565;  // 'blue'

TEST(RedactDevice, ReplacesTheUidThenTheName) {
  // The UID has to go first: replacing "Desk 8" inside "AppleUSB:Desk 8:1A2B3C:1" would break the
  // match and leave 1A2B3C in the text. Matching is by plain substring, so "Desktop" is hit too.
  // Empty names and UIDs are skipped, and inserted labels are not searched again, or "USB" would
  // keep growing.
  const struct {
    const char* name;
    audio::Device device;
    std::string text;
    std::string expected;
  } cases[] = {
      {"name inside a longer word", device("Desk", "UID-1", kUsb), "Desktop on Desk",
       "USB interfacetop on USB interface"},
      {"name inside its own UID", device("Desk 8", "AppleUSB:Desk 8:1A2B3C:1", kUsb),
       "route to AppleUSB:Desk 8:1A2B3C:1 (Desk 8)", "route to USB interface (USB interface)"},
      {"every occurrence, case-sensitive", device("Amp", "AMP-9", kBluetooth), "Amp amp AMP-9 Amp",
       "Bluetooth output amp Bluetooth output Bluetooth output"},
      {"empty name", device("", "U-2", kUsb), "U-2 and  spaces", "USB interface and  spaces"},
      {"empty name and UID", device("", "", kUsb), "nothing to do", "nothing to do"},
      {"invalid UTF-8 name", device("\xFF", "", kUsb),
       "a\xFF"
       "b",
       "a\xFF"
       "b"},
      {"label holds the name", device("USB", "X", kUsb), "USB", "USB interface"},
  };
  for (const auto& c : cases) {
    // A copy, since redactDevice edits its argument and the table is const.
    std::string text = c.text;
    redactDevice(text, c.device);
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

TEST(RedactDevice, EveryUidBeforeAnyName) {
  // The second device's UID holds the first device's name.
  const std::vector<audio::Device> devices = {device("Desk 8", "D8", kUsb),
                                              device("Studio", "USB:Desk 8:SN123", kBluetooth)};
  std::string text = "A: USB:Desk 8:SN123, B: Desk 8, C: Studio";
  // Handling one device completely before the next would turn the second UID into "USB:USB
  // interface:SN123", which no longer matches and keeps the serial part.
  redactDevices(text, devices);
  EXPECT_EQ(text, "A: Bluetooth output, B: USB interface, C: Bluetooth output");
  EXPECT_EQ(text.find("SN123"), std::string::npos);
}

// One device's name inside another's, and one UID inside another: nothing of
// the longer is left behind, whichever device is listed first.
TEST(RedactDevice, NestedNamesAndUidsInEitherOrder) {
  // Replacing "Studio 8" first would leave " SN-7Q2K9" behind, and "usb-8" first would leave "-2",
  // so longer strings must be replaced before shorter ones.
  const audio::Device shorter = device("Studio 8", "usb-8", kUsb);
  const audio::Device longer = device("Studio 8 SN-7Q2K9", "usb-8-2", kBluetooth);
  for (const bool shorterFirst : {true, false}) {
    SCOPED_TRACE(shorterFirst ? "shorter first" : "longer first");
    std::string text = "Engine started for Studio 8 SN-7Q2K9 (usb-8-2), not Studio 8 (usb-8)";
    redactDevices(text, shorterFirst ? std::vector{shorter, longer} : std::vector{longer, shorter});
    EXPECT_EQ(text,
              "Engine started for Bluetooth output (Bluetooth output), not USB interface (USB "
              "interface)");
  }
}

}  // namespace
}  // namespace ostrel::diagnostics
