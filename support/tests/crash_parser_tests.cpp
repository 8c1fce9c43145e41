/*
 * Checks parse, which turns the bytes of a crash report into an Entry with a date and a details
 * summary, or into nothing if the report is malformed, too large or belongs to another program.
 * The extension selects the reader: "ips" for a JSON header line followed by a JSON body, "crash"
 * for plain text. JSON input comes from ips(), body() and header() of the fixtures, and text input
 * from textReport(), kImage and frames() below. Small accessors reduce an Entry to strings, so a
 * whole thread or image list is compared at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "support/CrashDetails.h"
#include "support/CrashParser.h"
#include "support/tests/CrashFixtures.h"

namespace ostrel::support {
namespace {

using namespace ostrel::crashtest;

// A fixed date that differs from the fixtures' capture time. An Entry that carries it shows that
// the time came from the file and not from the report.
constexpr double kFileDate = 820000000.0;

std::optional<Entry> parseText(const std::string& text, std::string_view extension) {
  const auto b = bytes(text);
  return parse(b, extension, kFileDate);
}

// A missing key gives a shared empty value, so a comparison fails in the usual way instead of
// following a null pointer. Otherwise the reference points into the Entry and is valid only while
// that Entry is unchanged.
const cf::Value& key(const Entry& e, const char* k) {
  static const cf::Value missing;
  const cf::Value* v = e.details.find(k);
  return v ? *v : missing;
}

std::string text(const Entry& e, const char* k) {
  return key(e, k).asString();
}

// The reference belongs to this Entry's details. Tests that assign a new result to the same
// variable must call this again instead of keeping the old reference.
const cf::Array& threadsOf(const Entry& e) {
  return key(e, "threads").asArray();
}

// A frame summary as "image+offset", or "-" when unavailable.
std::string frameText(const cf::Value& frame) {
  // An unavailable frame need not carry an image or an offset, so the function has to return
  // before it reads them.
  if (!*frame.find("available")->asBool()) return "-";
  return std::to_string(*frame.find("image")->asUInt64()) + "+" + frame.find("offset")->asString();
}

// A space follows each frame, including the last one. Expected strings therefore end in a space,
// as in "0+4096 1+500 ".
std::string framesOf(const cf::Value& thread) {
  std::string out;
  for (const cf::Value& f : thread.find("frames")->asArray()) out += frameText(f) + " ";
  return out;
}

std::vector<std::string> labelsOf(const Entry& e) {
  std::vector<std::string> out;
  for (const cf::Value& image : key(e, "images").asArray()) {
    out.push_back(image.find("label")->asString());
  }
  return out;
}

TEST(CrashParser, JsonFixture) {
  const auto entry = parseText(readFixture(kFixtureIps), "ips");
  ASSERT_TRUE(entry);
  EXPECT_DOUBLE_EQ(*entry->date.asDate(), utc(2026, 12, 15, 10, 10, 9.812));
  const std::vector<std::pair<const char*, const char*>> texts = {
      {"format", "ips"},
      {"state", "parsed"},
      {"component", "Corvale"},
      {"appVersion", "1.2.0"},
      {"appBuild", "120"},
      {"osBuild", "23E224"},
      {"model", "MacBookPro18,3"},
      {"exceptionType", "EXC_BAD_ACCESS"},
      {"signal", "SIGSEGV"},
      {"exceptionSubtype", "KERN_INVALID_ADDRESS"},
      {"terminationNamespace", "SIGNAL"},
      {"timeSource", "capture-time"},
  };
  for (const auto& [k, v] : texts) EXPECT_EQ(text(*entry, k), v) << k;
  EXPECT_EQ(key(*entry, "terminationCode").asUInt64(), 11u);
  EXPECT_EQ(key(*entry, "nonFatal").asBool(), false);
  EXPECT_EQ(key(*entry, "fatalityKnown").asBool(), true);
  EXPECT_EQ(key(*entry, "reportedThreads").asUInt64(), 2u);
  EXPECT_EQ(key(*entry, "reportedImages").asUInt64(), 3u);
  EXPECT_EQ(text(*entry, "fingerprint").size(), 24u);

  // The faulting thread first; images in the order frames met them.
  const auto& threads = threadsOf(*entry);
  ASSERT_EQ(threads.size(), 2u);
  // "index" keeps the thread's position in the report, while the array order is by importance.
  // Thread 1 faulted, so it stands at position 0 with index 1.
  EXPECT_EQ(threads[0].find("index")->asUInt64(), 1u);
  EXPECT_EQ(threads[0].find("triggered")->asBool(), true);
  // Image numbers follow first use, not the report's own list. The faulting thread meets Corvale
  // as 0 and the external image as 1. The next thread then adds the system image as 2 and reuses 0
  // for Corvale.
  EXPECT_EQ(framesOf(threads[0]), "0+4096 1+500 ");
  EXPECT_EQ(threads[1].find("triggered")->asBool(), false);
  EXPECT_EQ(framesOf(threads[1]), "2+1000 0+2048 ");
  EXPECT_EQ(labelsOf(*entry),
            (std::vector<std::string>{"Corvale", "external-image", "Apple-system-image"}));
  const cf::Value& other = key(*entry, "images").asArray()[1];
  EXPECT_EQ(other.find("buildUUIDBytes")->asArray().size(), 16u);  // from 32 hex digits
  EXPECT_EQ(other.find("buildUUIDBytes")->asArray()[0].asUInt64(), 0x5Au);
  EXPECT_EQ(other.find("arch")->asString(), "arm64e");
  EXPECT_EQ(other.find("size")->asString(), "8192");

  // Parsed details pass the validator unchanged; nothing of a path survives.
  EXPECT_EQ(canonicalDetails(entry->details), entry->details);
  // The whole summary is written out as one string, so a leftover piece of a path is found
  // whichever key it might hide in.
  const std::string all = *cf::json::write(entry->details);
  EXPECT_EQ(all.find("Applications"), std::string::npos);
  EXPECT_EQ(all.find("Other"), std::string::npos);
}

TEST(CrashParser, TextFixture) {
  const auto entry = parseText(readFixture(kFixtureCrash), "crash");
  ASSERT_TRUE(entry);
  EXPECT_DOUBLE_EQ(*entry->date.asDate(), utc(2026, 12, 15, 10, 10, 9.812));
  EXPECT_EQ(text(*entry, "format"), "crash");
  EXPECT_EQ(text(*entry, "state"), "parsed");
  EXPECT_EQ(text(*entry, "component"), "Corvale");
  EXPECT_EQ(text(*entry, "appVersion"), "1.2.0");
  EXPECT_EQ(text(*entry, "appBuild"), "120");
  EXPECT_EQ(text(*entry, "osBuild"), "23E224");
  EXPECT_EQ(text(*entry, "exceptionType"), "EXC_BAD_ACCESS");
  EXPECT_EQ(text(*entry, "signal"), "SIGSEGV");
  // Neither field is found in this text report. Both read "unavailable", and the state above is
  // still "parsed", because missing texts are not gaps in the trace.
  EXPECT_EQ(text(*entry, "exceptionSubtype"), "unavailable");
  EXPECT_EQ(text(*entry, "model"), "unavailable");
  EXPECT_EQ(key(*entry, "terminationCode").asUInt64(), 11u);
  EXPECT_EQ(key(*entry, "nonFatal").asBool(), false);
  EXPECT_EQ(key(*entry, "reportedThreads").asUInt64(), 4u);

  // Thread 3 crashed: it comes first, marked; the others follow in order.
  const auto& threads = threadsOf(*entry);
  ASSERT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads[0].find("index")->asUInt64(), 3u);
  EXPECT_EQ(threads[0].find("triggered")->asBool(), true);
  // Numbering works as in the JSON reader: the crashed thread is scanned first and gives Corvale
  // number 0 and the external image number 1. The system image gets 2 from thread 0, which comes
  // next in the array.
  EXPECT_EQ(framesOf(threads[0]), "0+32768 1+256 0+36864 ");
  EXPECT_EQ(threads[1].find("index")->asUInt64(), 0u);
  EXPECT_EQ(framesOf(threads[1]), "2+4112 0+16384 ");
  EXPECT_EQ(framesOf(threads[2]), "2+8192 ");
  EXPECT_EQ(labelsOf(*entry),
            (std::vector<std::string>{"Corvale", "external-image", "Apple-system-image"}));
  EXPECT_EQ(key(*entry, "images").asArray()[0].find("size")->asString(), "65536");
  EXPECT_EQ(canonicalDetails(entry->details), entry->details);
}

TEST(CrashParser, EntryChecks) {
  const std::string report = ips(body());
  EXPECT_TRUE(parseText(report, "ips"));
  // The extension alone chooses the reader, by exact comparison without a leading dot. The same
  // bytes are refused under "json" and under upper-case "IPS".
  EXPECT_FALSE(parseText(report, "json"));
  EXPECT_FALSE(parseText(report, "IPS"));
  EXPECT_FALSE(parseText("", "ips"));
  const auto b = bytes(report);
  // The file date has to be finite even though this report has a usable capture time and would not
  // need it as a fallback.
  EXPECT_FALSE(parse(b, "ips", NAN));
  EXPECT_FALSE(parse(b, "ips", INFINITY));
  // Above 4 MiB: refused before anything is read.
  EXPECT_FALSE(parseText(report + std::string(kMaxReportBytes, ' '), "ips"));
  // Spaces fill the report to exactly kMaxReportBytes, which is still accepted. It also shows that
  // blanks after the closing brace do not spoil the JSON body.
  EXPECT_TRUE(parseText(report + std::string(kMaxReportBytes - report.size(), ' '), "ips"));
}

TEST(CrashParser, JsonHeaderLimit) {
  // A header line of exactly 16,384 bytes is read; one byte more is not.
  const std::string head = header();
  // Removing the closing brace takes 1 character, the text that opens the pad adds 8, and the
  // closing quote and brace add 2. That is 9 more than the original header, hence the "- 9" in the
  // number of x's, and the total is 16,384.
  const std::string padded = head.substr(0, head.size() - 1) + ",\"pad\":\"" +
                             std::string(16384 - head.size() - 9, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 16384u);
  EXPECT_TRUE(parseText(ips(body(), padded), "ips"));
  // Doubling the first x makes the line one byte longer and changes nothing else, so only the
  // length can cause the refusal.
  const std::string longer = replaced(padded, "\"pad\":\"x", "\"pad\":\"xx");
  ASSERT_EQ(longer.size(), 16385u);
  EXPECT_FALSE(parseText(ips(body(), longer), "ips"));
  // No line feed at all.
  EXPECT_FALSE(parseText(header(), "ips"));
}

TEST(CrashParser, JsonNesting) {
  // Gives levels - 1 nested arrays. Placed inside the body, nested(64) reaches depth 64, the
  // deepest accepted, and nested(65) is one level too deep.
  const auto nested = [](int levels) {
    // The body's own braces are one level.
    return std::string(levels - 1, '[') + std::string(levels - 1, ']');
  };
  const std::string report = ips(body());
  const auto withDeep = [&](const std::string& deep) {
    // The report's last character is its closing brace. It is cut off and put back after the extra
    // key, so the body stays one JSON object.
    return report.substr(0, report.size() - 1) + ",\"deep\":" + deep + "}";
  };
  EXPECT_TRUE(parseText(withDeep(nested(64)), "ips"));
  EXPECT_FALSE(parseText(withDeep(nested(65)), "ips"));
  // Brackets inside strings do not count; an escaped quote does not end a string.
  EXPECT_TRUE(parseText(withDeep("\"]]]]}} \\\" {{{[[[\""), "ips"));
  // The open string swallows the closing brace that withDeep adds, so the nesting never returns to
  // zero.
  EXPECT_FALSE(parseText(withDeep("\"unclosed"), "ips"));
  EXPECT_FALSE(parseText(report + "}", "ips"));  // a close at depth 0
  EXPECT_FALSE(parseText(report + "[", "ips"));  // left open
}

TEST(CrashParser, BugTypeAndOwnership) {
  const cf::Value b = body();
  const cf::Value noBundle = with(b, "bundleInfo", std::nullopt);
  const auto bundle = [&](const std::string& id) {
    return with(b, "bundleInfo", Dict({{"CFBundleIdentifier", S(id)}}));
  };
  struct Case {
    const char* name;
    std::string report;
    bool parsed;
  };
  // Ownership is decided by the first source present: the report's bundle, then the header's, then
  // the process name. A foreign bundle is therefore not rescued by a matching process name. A
  // longer bundle counts as the program's own only if a dot follows the known identifier:
  // ".helper" passes and a bare extra "x" does not. The bug type may be a number or a text, but
  // must be 309.
  const Case cases[] = {
      {"bug_type 309 as a number", ips(b, header("309")), true},
      {"bug_type 288", ips(b, header("\"288\"")), false},
      {"bug_type missing", ips(b, "{\"bundleID\":\"com.quarrytone.corvale\"}"), false},
      {"header not JSON", ips(b, "not json"), false},
      {"helper bundle", ips(bundle("com.quarrytone.corvale.helper")), true},
      {"look-alike bundle, own process name", ips(bundle("com.quarrytone.corvalex")), false},
      {"another program's bundle", ips(bundle("com.example.player")), false},
      {"header bundle when the report has none", ips(noBundle), true},
      {"no bundle, own process name",
       ips(with(noBundle, "procName", S("CorvaleUninstallWorker")), header("\"309\"", "")), true},
      {"no bundle, other process name",
       ips(with(noBundle, "procName", S("Finder")), header("\"309\"", "")), false},
      {"body not JSON", header() + "\n{broken", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseText(c.report, "ips").has_value(), c.parsed) << c.name;
  }
}

TEST(CrashParser, MissingCaptureTimeUsesTheFileDate) {
  // A missing time and an unreadable one are treated alike: the report is kept, dated by the file
  // and lowered to "partial", because its date is no longer the moment of the crash.
  for (const auto& report : {ips(with(body(), "captureTime", std::nullopt)),
                             ips(with(body(), "captureTime", S("yesterday")))}) {
    const auto entry = parseText(report, "ips");
    ASSERT_TRUE(entry);
    EXPECT_EQ(text(*entry, "timeSource"), "file-metadata");
    EXPECT_EQ(text(*entry, "state"), "partial");
    EXPECT_DOUBLE_EQ(*entry->date.asDate(), kFileDate);
  }
  // The unaltered body is the counterpart: it gives "parsed", so the lower state above comes from
  // the capture time alone.
  const auto entry = parseText(ips(body()), "ips");
  EXPECT_EQ(text(*entry, "state"), "parsed");
  EXPECT_EQ(text(*entry, "timeSource"), "capture-time");
}

TEST(CrashParser, ReportDates) {
  struct Case {
    const char* text;
    std::optional<double> date;
  };
  // The offset is subtracted to reach UTC: 10:10 at +0100 is 09:10, and 10:10 at -0800 is 18:10.
  // The form with a space needs a fraction of a second, while the form with "T" may omit it. A day
  // that does not exist, such as 30 February, is refused and not moved into March, and text after
  // the offset refuses the date.
  const Case cases[] = {
      {"2026-12-15 10:10:09.812300 +0100", utc(2026, 12, 15, 9, 10, 9.812)},
      {"2026-12-15 10:10:09.81 -0800", utc(2026, 12, 15, 18, 10, 9.81)},
      {"2026-12-15T10:10:09.500Z", utc(2026, 12, 15, 10, 10, 9.5)},
      {"2026-12-15T10:10:09+02:00", utc(2026, 12, 15, 8, 10, 9)},
      {"2026-12-15 10:10:09 +0000", std::nullopt},
      {"2026-12-15", std::nullopt},
      {"2026-02-30 10:10:09.000000 +0000", std::nullopt},
      {"2026-12-15 10:10:09.000000 +0000 and more", std::nullopt},
  };
  for (const Case& c : cases) {
    const cf::Value v = S(c.text);
    const auto date = reportDate(&v);
    // Stops at a mismatch of presence, so that both values can be dereferenced below whenever the
    // parsed date exists.
    ASSERT_EQ(date.has_value(), c.date.has_value()) << c.text;
    if (date) {
      // The tolerance is half a millisecond. The first row needs it: its text says 9.8123 seconds
      // and is compared with 9.812, a difference of 0.0003.
      EXPECT_NEAR(*date, *c.date, 0.0005) << c.text;
    }
  }
  // The date is 32 characters long and the padding makes it 72. Trailing blanks are not trimmed
  // away to rescue it.
  const cf::Value longText = S("2026-12-15 10:10:09.000000 +0000" + std::string(40, ' '));
  EXPECT_FALSE(reportDate(&longText));
  const cf::Value number = U(5);
  EXPECT_FALSE(reportDate(&number));
}

TEST(CrashParser, JsonThreadsAndImages) {
  const cf::Value b = body();
  // No faulting thread given: the first thread whose triggered flag reads true.
  cf::Value report = with(b, "threads",
                          A({Dict({{"frames", A({jsonFrame(0, 1)})}}),
                             Dict({{"triggered", S("yes")}, {"frames", A({jsonFrame(0, 2)})}}),
                             Dict({{"triggered", B(true)}, {"frames", A({jsonFrame(0, 3)})}})}));
  auto entry = parseText(ips(report), "ips");
  ASSERT_TRUE(entry);
  // The text "yes" reads as true, so the thread with index 1 is the first triggered one and moves
  // to the front. The thread with index 2 stays last but keeps its own flag, so two threads may be
  // marked as triggered.
  EXPECT_EQ(threadsOf(*entry)[0].find("index")->asUInt64(), 1u);
  EXPECT_EQ(threadsOf(*entry)[2].find("triggered")->asBool(), true);  // by its own flag
  EXPECT_EQ(text(*entry, "state"), "parsed");

  // 70 frames: 64 summaries, all 70 reported.
  cf::Array frames(70, jsonFrame(0, 8));
  entry = parseText(ips(with(b, "threads", A({Dict({{"frames", A(frames)}})}))), "ips");
  EXPECT_EQ(threadsOf(*entry)[0].find("frames")->asArray().size(), 64u);
  EXPECT_EQ(threadsOf(*entry)[0].find("reportedFrames")->asUInt64(), 70u);
  EXPECT_EQ(text(*entry, "state"), "partial");

  // A thread without frames, and an offset equal to the image size.
  for (const cf::Value& thread :
       {Dict({{"frames", A({})}}), Dict({{"frames", A({jsonFrame(0, 4096)})}})}) {
    entry = parseText(ips(with(b, "threads", A({thread}))), "ips");
    EXPECT_EQ(text(*entry, "state"), "partial");
  }
  // entry still holds the result of the loop's second pass. Offset 4096 in an image of 4096 bytes
  // is one past the end, so the frame stays in the list but is marked unavailable.
  EXPECT_EQ(framesOf(threadsOf(*entry)[0]), "- ");

  // 300 images: 256 summaries.
  cf::Array images;
  for (std::uint64_t i = 0; i < 300; ++i) {
    // Bases rise in steps of 0x1000, equal to the size, so the 300 ranges touch but do not
    // overlap.
    images.push_back(usedImage(0x1000 * (i + 1), 0x1000, "1b2c3d4e-5f60-7182-93a4-b5c6d7e8f901",
                               "lib", "/opt/lib"));
  }
  entry = parseText(ips(with(b, "usedImages", A(images))), "ips");
  EXPECT_EQ(key(*entry, "images").asArray().size(), 256u);
  EXPECT_EQ(key(*entry, "reportedImages").asUInt64(), 300u);
  EXPECT_EQ(text(*entry, "state"), "partial");

  // Two threads on one image share its summary; a 35-character UUID reads as none.
  const cf::Value shared =
      with(with(b, "threads",
                A({Dict({{"triggered", B(true)}, {"frames", A({jsonFrame(1, 5)})}}),
                   Dict({{"frames", A({jsonFrame(1, 6)})}})})),
           "usedImages",
           A({usedImage(0x1000, 0x1000, "1b2c3d4e-5f60-7182-93a4-b5c6d7e8f901", "Corvale", "/x"),
              usedImage(0x9000, 0x1000, "1b2c3d4e-5f60-7182-93a4-b5c6d7e8f90", "Corvale", "/y")}));
  entry = parseText(ips(shared), "ips");
  EXPECT_EQ(framesOf(threadsOf(*entry)[0]), "0+5 ");
  EXPECT_EQ(framesOf(threadsOf(*entry)[1]), "0+6 ");
  EXPECT_EQ(key(*entry, "images").asArray()[0].find("buildUUIDBytes")->asArray().size(), 0u);
  EXPECT_EQ(text(*entry, "state"), "partial");

  // Image labels: a system path wins over the name.
  const cf::Value labelled = with(
      b, "usedImages",
      A({usedImage(0x1000, 0x1000, "1b2c3d4e-5f60-7182-93a4-b5c6d7e8f901", "Corvale", "/usr/lib/x"),
         usedImage(0x9000, 0x1000, "1b2c3d4e-5f60-7182-93a4-b5c6d7e8f901", "Corvale", "/opt/y"),
         usedImage(0xA000, 0x1000, "1b2c3d4e-5f60-7182-93a4-b5c6d7e8f901", "corvale", "/opt/z")}));
  entry = parseText(ips(labelled), "ips");
  EXPECT_EQ(labelsOf(*entry),
            (std::vector<std::string>{"Apple-system-image", "Corvale", "external-image"}));
}

// A text report of the program with `threads` and `images` sections.
std::string textReport(const std::string& extraHeader, const std::string& threads,
                       const std::string& images) {
  // The extra header lines come after the standard ones, and a later line replaces an earlier one
  // with the same key. TextHeaderFields uses this to override the version and the exception type
  // without building a new report.
  return "Process:               Corvale [4242]\n"
         "Identifier:            com.quarrytone.corvale\n"
         "Version:               1.2.0 (120)\n"
         "Date/Time:             " +
         kFixtureCaptureTime +
         "\n"
         "Exception Type:        EXC_CRASH (SIGABRT)\n" +
         extraHeader + "\n" + threads + "\nBinary Images:\n" + images;
}

// Covers 0x1000 to 0x8fff, which contains the default frame address 0x1010. A report made of
// kImage and frames(1) resolves fully and is "parsed", the base for the tests below.
const std::string kImage =
    "0x1000 - 0x8fff Corvale (1.0) <1b2c3d4e-5f60-7182-93a4-b5c6d7e8f901> /Applications/C\n";

// Writes numbered frame lines that all share one address, so the count can grow without adding
// images or unresolved frames.
std::string frames(int count, const std::string& address = "0x1010") {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::to_string(i) + "   Corvale   " + address + " f + 1\n";
  return out;
}

TEST(CrashParser, TextOverlappingRanges) {
  // The inner range, 0x2000 to 0x2fff, lies wholly inside that of kImage. An address there matches
  // both, and the choice shows in the offset: 0x2500 - 0x2000 = 0x500 = 1280.
  const std::string images =
      kImage + "0x2000 - 0x2fff Inner (1.0) <2a2b2c2d-3e3f-4041-4243-444546474849> /opt/inner\n";
  auto entry =
      parseText(textReport("", "Thread 0 Crashed:\n" + frames(1, "0x2500"), images), "crash");
  ASSERT_TRUE(entry);
  // Resolved against the range with the greater base.
  EXPECT_EQ(framesOf(threadsOf(*entry)[0]), "0+1280 ");
  EXPECT_EQ(labelsOf(*entry).front(), "external-image");
  EXPECT_EQ(text(*entry, "state"), "parsed");
  // Beyond the inner range's end: the outer range is not consulted.
  entry = parseText(textReport("", "Thread 0 Crashed:\n" + frames(1, "0x3500"), images), "crash");
  EXPECT_EQ(framesOf(threadsOf(*entry)[0]), "- ");
  EXPECT_EQ(text(*entry, "state"), "partial");
  // Outside every range.
  entry = parseText(textReport("", "Thread 0:\n" + frames(1, "0x9000"), kImage), "crash");
  EXPECT_EQ(framesOf(threadsOf(*entry)[0]), "- ");
  EXPECT_EQ(text(*entry, "state"), "partial");
}

TEST(CrashParser, TextLimits) {
  // 64 frames are kept; a 65th is dropped and marks the report.
  auto entry = parseText(textReport("", "Thread 0:\n" + frames(64), kImage), "crash");
  // Reaching the limit exactly is not a loss. Only a frame that had to be dropped lowers the
  // state.
  EXPECT_EQ(text(*entry, "state"), "parsed");
  entry = parseText(textReport("", "Thread 0:\n" + frames(65), kImage), "crash");
  EXPECT_EQ(threadsOf(*entry)[0].find("frames")->asArray().size(), 64u);
  EXPECT_EQ(text(*entry, "state"), "partial");

  // 20,000 lines are read; the 20,001st is not.
  const std::string small = textReport("", "Thread 0:\n" + frames(1), kImage);
  const auto lineCount = [](const std::string& s) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
  };
  const std::string filled = small + std::string(20000 - lineCount(small), '\n');
  ASSERT_EQ(lineCount(filled), 20000u);
  EXPECT_EQ(text(*parseText(filled, "crash"), "state"), "parsed");
  // The extra line is blank, and the report is still marked: the reader reports that it stopped
  // early, not that it lost something it knew of.
  EXPECT_EQ(text(*parseText(filled + "\n", "crash"), "state"), "partial");
  // Images listed after the 20,000th line are not read.
  entry = parseText(textReport("", "Thread 0:\n" + frames(1), std::string(20000, '\n') + kImage),
                    "crash");
  EXPECT_EQ(key(*entry, "reportedImages").asUInt64(), 0u);

  // A line above 2,048 UTF-16 units is passed over and marks the report.
  const std::string longLine = "Note: " + std::string(2043, 'x') + "\n";
  ASSERT_EQ(longLine.size(), 2050u);
  EXPECT_EQ(
      text(*parseText(textReport(longLine, "Thread 0:\n" + frames(1), kImage), "crash"), "state"),
      "partial");
  const std::string fitting = "Note: " + std::string(2042, 'x') + "\n";
  EXPECT_EQ(
      text(*parseText(textReport(fitting, "Thread 0:\n" + frames(1), kImage), "crash"), "state"),
      "parsed");

  // An image line whose range is reversed is refused and marks the report.
  entry = parseText(textReport("", "Thread 0:\n" + frames(1),
                               kImage + "0x9000 - 0x8000 Bad (1) "
                                        "<2a2b2c2d-3e3f-4041-4243-444546474849> /opt/bad\n"),
                    "crash");
  EXPECT_EQ(key(*entry, "reportedImages").asUInt64(), 1u);
  EXPECT_EQ(text(*entry, "state"), "partial");
}

TEST(CrashParser, TextHeaderFields) {
  const std::string threads = "Thread 0:\n" + frames(1);
  // A row uses either text or number. With a null text the number is compared, and an empty number
  // then means that the key must be absent from the details.
  struct Case {
    const char* name;
    std::string header;
    const char* key;
    std::optional<std::uint64_t> number;  // for terminationCode
    const char* text;                     // for the others
  };
  // 0x100000000 and 4294967296 are both 2^32, yet the outcomes differ. The hexadecimal form loses
  // only the code and keeps the namespace, while the decimal form loses the namespace too.
  // 0x8badf00d still fits 32 bits. A version without a build in parentheses is not taken, and it
  // also replaces the valid one before it. "Version :" is not the key "Version", so there the
  // earlier 1.2.0 stays.
  const Case cases[] = {
      {"decimal code", "Termination Reason: Namespace SIGNAL, Code 6 Abort trap: 6\n",
       "terminationCode", 6, nullptr},
      {"hexadecimal code", "Termination Reason: Namespace WATCHDOG, Code 0x8badf00d\n",
       "terminationCode", 0x8badf00du, nullptr},
      {"code above 32 bits", "Termination Reason: Namespace SIGNAL, Code 0x100000000\n",
       "terminationCode", std::nullopt, nullptr},
      {"namespace of a code above 32 bits",
       "Termination Reason: Namespace SIGNAL, Code 0x100000000\n", "terminationNamespace",
       std::nullopt, "SIGNAL"},
      {"decimal code above 32 bits", "Termination Reason: Namespace SIGNAL, Code 4294967296\n",
       "terminationNamespace", std::nullopt, "unavailable"},
      {"type without signal", "Exception Type: EXC_BREAKPOINT\n", "signal", std::nullopt,
       "unavailable"},
      {"type without signal keeps the type", "Exception Type: EXC_BREAKPOINT\n", "exceptionType",
       std::nullopt, "EXC_BREAKPOINT"},
      {"OS build", "OS Version: macOS 15.1 (24B83)\n", "osBuild", std::nullopt, "24B83"},
      {"version without build", "Version: 1.2.0\n", "appVersion", std::nullopt, "unavailable"},
      {"key with a space before the colon", "Version : 9.9 (99)\n", "appVersion", std::nullopt,
       "1.2.0"},
  };
  for (const Case& c : cases) {
    const auto entry = parseText(textReport(c.header, threads, kImage), "crash");
    ASSERT_TRUE(entry) << c.name;
    const cf::Value* v = entry->details.find(c.key);
    // A missing key is compared as an empty text or an empty number, so a field that was dropped
    // gives an ordinary test failure and no null access.
    if (c.text) {
      EXPECT_EQ(v ? v->asString() : "", c.text) << c.name;
    } else {
      EXPECT_EQ(v ? v->asUInt64() : std::nullopt, c.number) << c.name;
    }
  }

  auto entry = parseText(
      textReport("Exception Note: NON-FATAL CONDITION (this is NOT a crash)\n", threads, kImage),
      "crash");
  // The two flags are read separately: a non-fatal note must not mark the report as simulated as
  // well.
  EXPECT_EQ(key(*entry, "nonFatal").asBool(), true);
  EXPECT_EQ(key(*entry, "simulated").asBool(), false);
  // The register-state heading ends the thread: frame-like lines after it are not frames.
  entry = parseText(textReport("",
                               "Thread 0:\n" + frames(1) +
                                   "Thread 0 crashed with ARM Thread State (64-bit):\n" + frames(2),
                               kImage),
                    "crash");
  // The two lines under the heading have the same form as frames. If the heading did not close the
  // thread, three frames would be counted.
  EXPECT_EQ(threadsOf(*entry)[0].find("frames")->asArray().size(), 1u);
}

TEST(CrashParser, TextOwnershipAndEncoding) {
  const std::string report = textReport("", "Thread 0:\n" + frames(1), kImage);
  EXPECT_TRUE(parseText(report, "crash"));
  // The process line still names Corvale, but the identifier is stronger, as in the JSON reader,
  // and refuses the report.
  EXPECT_FALSE(parseText(replaced(report, "com.quarrytone.corvale", "com.example.app"), "crash"));
  // Without an identifier the process name decides.
  const std::string anonymous =
      replaced(report, "Identifier:            com.quarrytone.corvale\n", "");
  EXPECT_TRUE(parseText(anonymous, "crash"));
  EXPECT_FALSE(parseText(replaced(anonymous, "Corvale [4242]", "Finder [4242]"), "crash"));
  // The byte 0xFF never occurs in valid UTF-8. One such byte refuses the whole report, even on a
  // line of its own after all the useful content.
  EXPECT_FALSE(parseText(report + "\xFF\n", "crash"));
  // Carriage returns split lines too.
  EXPECT_EQ(text(*parseText(replaced(report, "\n", "\r\n"), "crash"), "state"), "parsed");
}

}  // namespace
}  // namespace ostrel::support
