// The support report text, each behaviour on a small fixture.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/internal/Report.h"
#include "platform/cf/Json.h"
#include "platform/cf/PropertyList.h"
#include "platform/desktop/CodeSignature.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/Paths.h"
#include "platform/fs/testing/ScriptedFiles.h"
#include "platform/simaudio/Hal.h"

namespace ostrel::diagnostics {
namespace {

using support::Snapshot;

// Every expected timestamp in these tests is an offset from this instant, which prints as
// 05:46:40.000Z. An entry dated kNow - 60, for example, must read 05:45:40.000Z.
constexpr double kNow = 1765000000.0;  // seconds since 1970
// The host clock reading that stands for the same moment as kNow. The gap list test counts it in
// nanoseconds: an event at kHostNow - 1500000000 is 1.5 s old and prints as 05:46:38.500Z.
constexpr std::uint64_t kHostNow = 5000000000000ull;

// The transport parameter takes exactly four characters plus the terminator, so a shorter code has
// to be padded, as in "usb ", or it does not compile. The two output channels are what later
// appears as "2 out" and "outputs 1-2".
audio::Device device(std::string name, std::string uid, const char (&transport)[5]) {
  audio::Device d;
  d.name = std::move(name);
  d.uid = std::move(uid);
  d.transportType = simaudio::fourCC(transport);
  d.outputChannels = 2;
  return d;
}

// The search resumes one character after the last hit, not after its end, so overlapping matches
// would count separately. The parts searched for here cannot overlap themselves.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Lines from the one beginning with `first` up to (not including) the next empty line.
std::string block(const std::string& text, const std::string& first) {
  // The search is for the text anywhere, so `first` has to be a heading that does not occur
  // earlier in the report.
  const auto begin = text.find(first);
  if (begin == std::string::npos) return {};
  const auto end = text.find("\n\n", begin);
  // The extra 1 keeps the newline that ends the last line, so a caller can still match a final
  // entry together with its "\n". Without an empty line the block runs to the end of the text.
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin + 1);
}

// Parses the single line of JSON that follows the begin marker. The result is empty both when the
// marker is absent and when the line does not parse, so callers print the report text to tell the
// two apart.
std::optional<cf::Value> machineData(const std::string& report) {
  const std::string begin = "\nBEGIN CORVALE MACHINE DATA\n";
  const auto at = report.find(begin);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + begin.size();
  const auto end = report.find('\n', start);
  auto data = cf::json::read(report.substr(start, end - start));
  if (!data) return std::nullopt;
  return std::move(*data);
}

// Holds the inputs of render() as members that a test changes before calling it. Anything the
// report would ask of the machine is replaced: files come from a temporary root, while signatures,
// system facts, clocks and process names come from the fakes set here.
class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/corvale-render-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // From here on the HAL folder is looked up below the temporary directory, so drivers installed
    // on the test machine cannot appear in the report. The setting outlives the fixture object,
    // which is why TearDown puts "/" back.
    fs::setSystemRoot(root_);
    foundation::Bundle::setMainForTesting(nullptr);
    signatures_ = std::make_shared<desktop::FakeCodeSignature>();
    // Both pointers share one fake, so a test can still set onStatic through signatures_ after the
    // environment has been filled in.
    environment_.signatures = signatures_;
    environment_.systemInfo = [] {
      system::SystemInfo info;
      info.osVersion = "Test OS 1, kernel 6.1";
      info.hardwareModel = "unknown";
      info.processor = "Test CPU";
      // The odd 123 bytes make the size not a whole number of gigabytes; the report must still say
      // "16 GB".
      info.physicalMemoryBytes = (16ull << 30) + 123;
      return info;
    };
    environment_.now = [] { return kNow; };
    environment_.hostTime = [] { return kHostNow; };
    // operator[] gives an empty string for a pid that no test has named, which plays the part of a
    // process whose name cannot be read. The lambda looks at names_ when it is called, so names
    // added after SetUp count.
    environment_.processName = [this](std::int32_t pid) { return names_[pid]; };
  }
  void TearDown() override {
    fs::setSystemRoot("/");
    std::filesystem::remove_all(root_);
  }

  // Builds the report afresh from the members as they are now, so a test can change a field and
  // call it again to compare. The time passed in and the environment's clock are both kNow, which
  // keeps ages and timestamps consistent.
  std::string render() const {
    return diagnostics::render(view_, snapshot_, kNow, "canonical-installed", load_, environment_);
  }

  // `name` is the complete folder name, including ".driver". Parent folders are created as needed,
  // so the first call also creates the HAL folder. If the dictionary could not be written as XML
  // the file would be left empty.
  void writeDriver(const std::string& name, const cf::Dictionary& info) {
    const std::string path = root_ + "/Library/Audio/Plug-Ins/HAL/" + name + "/Contents/Info.plist";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << cf::plist::writeXml(cf::Value::dictionary(info)).valueOr("");
  }
  void writeDriverWithId(const std::string& name, const std::string& identifier) {
    writeDriver(name, {{"CFBundleIdentifier", cf::Value::string(identifier)},
                       {"CFBundleShortVersionString", cf::Value::string("1.2")},
                       {"CFBundleVersion", cf::Value::string("34")}});
  }

  std::string root_;
  controller::View view_;
  Snapshot snapshot_;
  // In order: measured, interval in seconds, CPU percentages, process names, and the reason shown
  // when nothing was measured. The default gives "Not measured (not taken for this report)." and
  // keeps CPU remarks off the driver lines.
  AudioLoad load_{false, 0, {}, {}, kLoadNotTaken};
  RenderEnvironment environment_;
  std::shared_ptr<desktop::FakeCodeSignature> signatures_;
  std::map<std::int32_t, std::string> names_;
};

// With nothing read, a section must still appear and say that its data is missing, so that a
// reader can tell "not read" from "nothing there". No HAL folder exists in this fixture, hence
// "not readable" and not "none found".
TEST_F(RenderTest, EmptyInputsKeepEverySectionInOrder) {
  const std::string text = render();
  const char* sections[] = {"Corvale Support Report\nCreated: 2025-12-06T05:46:40.000Z\n\n",
                            "SYSTEM AND BUILD\nmacOS: Test OS 1, kernel 6.1\nHardware model: unknown\n"
                            "Processor: Test CPU\nMemory: 16 GB\nThermal state: 0, Low Power Mode: off\n",
                            "Running bundle class: canonical-installed\nExpected driver contract: none\n"
                            "Driver: not installed (-), signature not found\n\n",
                            "CURRENT STATE\nStatus: off\nDetail: \n",
                            "User volume scalar: unknown (not read in this session)\nUser muted: unknown\n\n",
                            "DRIVER OUTPUT ENGINE\nNo engine statistics read in this session.\n",
                            "\nDETECTED OUTPUT DEVICES\nDevice list incomplete at the last read.\n",
                            "\nTHIRD-PARTY AUDIO DRIVERS (HAL plug-ins)\n- HAL folder not readable\n",
                            "\nAUDIO SYSTEM LOAD\nNot measured (not taken for this report).\n",
                            "\nHISTORY STORAGE (24 h)\nHistory UNAVAILABLE: no stored events could be read; "
                            "gaps are not known.\nAudio episodes:",
                            "\nRECORDED EVENTS (0)\n",
                            "\nSYSTEM LOAD HISTORY (0 intervals)\n",
                            "\nCORVALE CRASH METADATA (0 reports, 0 scans)\n",
                            "\nPRIVACY BOUNDARY\n",
                            "\nBEGIN CORVALE MACHINE DATA\n"};
  std::size_t at = 0;
  for (const char* section : sections) {
    const auto found = text.find(section, at);
    ASSERT_NE(found, std::string::npos) << section << "\n---\n" << text;
    // Continuing just past the start of the last hit enforces the order, yet still lets the next
    // expected text begin with the newline that closes the previous one.
    at = found + 1;
  }
  // 26 is the length of the end marker with both newlines, so nothing may follow it.
  EXPECT_EQ(text.substr(text.size() - 26), "\nEND CORVALE MACHINE DATA\n");

  // An empty, invalid snapshot: exactly the seven keys, all empty.
  const auto data = machineData(text);
  ASSERT_TRUE(data) << text;
  EXPECT_EQ(data->asDictionary().size(), 7u);
  for (const char* key : {"routes", "system", "crashes", "audio"}) {
    ASSERT_NE(data->find(key), nullptr) << key;
    EXPECT_TRUE(data->find(key)->is(cf::Type::Array) && data->find(key)->asArray().empty()) << key;
  }
  EXPECT_TRUE(data->find("retention")->is(cf::Type::Dictionary));
  EXPECT_TRUE(data->find("retention")->asDictionary().empty());
  EXPECT_EQ(data->find("audioEpisodesRecorded")->asBool(), false);
  EXPECT_EQ(data->find("available")->asBool(), false);
}

// The status sentence can contain device names and UIDs, and the report must put the kind of
// device in their place, such as "USB interface" for "Studio Desk". The devices are spread over
// the targets and the other devices to show that both lists are used.
TEST_F(RenderTest, StatusTextNamesAndUidsBecomeClasses) {
  const audio::Device usb = device("Studio Desk", "USB-UID-1", "usb ");
  const audio::Device bluetooth = device("Pods", "BT-UID-2", "blue");
  // A UID that contains its own device's name.
  const audio::Device tricky = device("Amp", "Amp-Serial-9", "thun");
  view_.targets = {{usb, false, false}, {tricky, true, false}};
  view_.devices = {bluetooth};
  view_.activeTargetUID = "USB-UID-1";
  struct Case {
    std::string status;
    std::string detail;
  };
  const Case cases[] = {
      {"Volume control off \u00b7 Studio Desk \u00b7 Pods",
       "Volume control off \u00b7 USB interface \u00b7 Bluetooth output"},
      {"uid USB-UID-1 and BT-UID-2", "uid USB interface and Bluetooth output"},
      {"on Amp-Serial-9 now", "on Thunderbolt interface now"},
      {std::string("bad \xff utf-8 Studio Desk"), ""},
  };
  // The last case holds a byte that is not valid UTF-8. The expected detail is then empty, not a
  // partly replaced sentence.
  for (const Case& c : cases) {
    view_.statusText = c.status;
    const std::string text = render();
    EXPECT_NE(text.find("Detail: " + c.detail + "\n"), std::string::npos) << c.status << "\n" << text;
    // Fragments are searched for, not complete names, so a replacement that leaves half a UID
    // behind fails as well. The search covers the whole report, including the machine data.
    for (const char* secret : {"Studio Desk", "Pods", "USB-UID", "BT-UID", "Amp", "Serial"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
}

// Every name and UID here starts with "Hidden", so one search over the complete report finds a
// leak from any of them. The checks after it confirm that the devices are still described by their
// kind.
TEST_F(RenderTest, NoDeviceNameOrUidAnywhere) {
  view_.statsAgeMs = 10;
  view_.activeTargetUID = "Hidden-Target-UID";
  // The saved target is the phone, which is in the device list but not among the targets. Its UID
  // is what earns its line the "(saved target)" mark.
  view_.savedTargetUID = "Hidden-Phone-UID";
  view_.targets = {{device("Hidden Desk", "Hidden-Target-UID", "usb "), false, false},
                   {device("Hidden Monitor", "Hidden-Monitor-UID", "hdmi"), true, false},
                   {device("Hidden Speaker", "Hidden-Speaker-UID", "blue"), true, true}};
  view_.devices = {device("Hidden Phone", "Hidden-Phone-UID", "blue")};
  // The driver's statistics carry the target UID in a fixed array, one more place from which it
  // could reach the report. The bound keeps the copy out of the last byte.
  std::strncpy(view_.stats.targetUID, "Hidden-Target-UID", sizeof view_.stats.targetUID - 1);
  view_.statusText = "Playing on Hidden Desk (Hidden-Target-UID), Hidden Phone waits";
  const std::string text = render();
  EXPECT_EQ(text.find("Hidden"), std::string::npos) << text;
  EXPECT_NE(text.find("- USB interface (target): 2 out"), std::string::npos) << text;
  EXPECT_NE(text.find("- display output: 2 out"), std::string::npos);
  EXPECT_NE(text.find("- Bluetooth output (saved target): 2 out / 0 in, 0 Hz, call profile"),
            std::string::npos);
  EXPECT_NE(text.find("Target: USB interface, outputs 1-2"), std::string::npos);
}

TEST_F(RenderTest, StatisticsAgeAndFieldSuffixes) {
  struct Case {
    std::int64_t age;
    const char* line;
  };
  // The limit itself still counts as fresh: 2000 ms has no mark, 2001 ms is STALE.
  for (const Case& c : {Case{2000, "Read 2000 ms ago\n"}, Case{2001, "Read 2001 ms ago (STALE)\n"}}) {
    view_.statsAgeMs = c.age;
    EXPECT_NE(render().find(std::string("DRIVER OUTPUT ENGINE\n") + c.line), std::string::npos) << c.age;
  }
  struct Peak {
    float value;
    std::string suffix;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // A peak is shown in dBFS as 20 * log10(value): 0.5 gives -6.02, printed as -6.0. Zero of either
  // sign has no logarithm to print and reads as digital silence, while the tiny 1e-40 is not zero
  // and must give -800.0. Negative, infinite and NaN values get no remark at all.
  const Peak peaks[] = {{0.5f, " (-6.0 dBFS)\n"},
                        {1.0f, " (0.0 dBFS)\n"},
                        {0.0f, " (digital silence)\n"},
                        {-0.0f, " (digital silence)\n"},
                        {1e-40f, " (-800.0 dBFS)\n"},
                        {-0.5f, "\n"},
                        {inf, "\n"},
                        {std::nanf(""), "\n"}};
  for (const Peak& p : peaks) {
    // Both peak fields get the same value, so the loop below can expect the same suffix on both of
    // their lines.
    view_.stats.lastOutputPeak = p.value;
    view_.stats.lastInputPeak = p.value;
    const std::string text = render();
    for (const char* name : {"lastOutputPeak", "lastInputPeak"}) {
      const auto at = text.find(std::string("  ") + name + ": ");
      ASSERT_NE(at, std::string::npos);
      const std::string line = text.substr(at, text.find('\n', at) - at + 1);
      EXPECT_EQ(line.size() >= p.suffix.size() &&
                    line.compare(line.size() - p.suffix.size(), p.suffix.size(), p.suffix) == 0,
                true)
          << line << " for " << p.value;
      // Any line ends with "\n", so the suffix comparison alone proves nothing for the values
      // without a remark. This check makes sure that no bracket was added.
      if (p.suffix == "\n") {
        EXPECT_EQ(line.find(" ("), std::string::npos) << line;
      }
    }
  }
  // The largest 32-bit value is a marker for "no non-zero sample since the driver loaded" and gets
  // that explanation. One less is an ordinary duration and must be printed bare.
  view_.stats.inputSilenceMs = 0xFFFFFFFFu;
  view_.stats.outputSilenceMs = 0xFFFFFFFEu;
  const std::string text = render();
  EXPECT_NE(text.find("  inputSilenceMs: 4294967295 (no non-zero sample since the driver loaded)\n"),
            std::string::npos);
  EXPECT_NE(text.find("  outputSilenceMs: 4294967294\n"), std::string::npos);
  EXPECT_NE(text.find("These names also appear in evidence lines.\n"), std::string::npos);
}

TEST_F(RenderTest, WriterGapList) {
  view_.statsAgeMs = 5;
  view_.stats.gapEventCount = 0;
  EXPECT_NE(render().find("evidence lines.\nNo writer gaps since the driver loaded.\n\nDETECTED"),
            std::string::npos);

  // The counter runs on past the size of the array: 40 gaps have happened but 32 entries are kept,
  // hence "32 of 40". The entries are identical, so this part checks how many are listed and not
  // their order.
  view_.stats.gapEventCount = 40;
  for (std::size_t i = 0; i < audio::kEngineGapEvents; ++i) {
    // The fields are host time, client, skipped frames, buffer frames and entry state. Client 9
    // has no writer slot, so its lines carry no process in brackets.
    view_.stats.gapEvents[i] = {kHostNow - 1500000000ull, 9, 11, 256, 1};
  }
  std::string text = render();
  EXPECT_NE(text.find("Last writer gaps: 32 of 40 since the driver loaded, oldest first:\n"),
            std::string::npos);
  EXPECT_EQ(count(text, "  2025-12-06T05:46:38.500Z client 9 256 Fr: 11 frames skipped\n"), 32u) << text;

  // Attribution by the first slot of the client with a real pid.
  view_.stats.gapEventCount = 5;
  view_.stats.gapEvents[0] = {kHostNow - 2000000000ull, 7, 37, 512, 1};
  // Subtracting this later time from the current one as unsigned numbers would wrap to an enormous
  // age. It must count as age 0 and print as 05:46:40.000Z.
  view_.stats.gapEvents[1] = {kHostNow + 5, 7, 37, 512, 1};  // in the future: age 0
  view_.stats.gapEvents[2] = {kHostNow, 8, 1, 64, 2};         // being overwritten
  view_.stats.gapEvents[3] = {kHostNow, 3, 1, 64, 1};         // slot pid 0
  view_.stats.gapEvents[4] = {kHostNow, 4, 1, 64, 1};         // unreadable name
  // Client 7 has three slots. The first has pid 0 and is passed over, the second gives pid 345,
  // and the third, with pid 346, must not be used although it also matches.
  view_.stats.writers[0] = {7, 1, 512, 0, 0, 0, 0};
  view_.stats.writers[1] = {7, 1, 512, 345, 0, 0, 0};
  view_.stats.writers[2] = {7, 1, 512, 346, 0, 0, 0};
  view_.stats.writers[3] = {3, 1, 64, 0, 0, 0, 0};
  view_.stats.writers[4] = {4, 1, 64, 99, 0, 0, 0};
  names_[345] = "Music";
  names_[346] = "Other";
  text = render();
  EXPECT_NE(text.find("Last writer gaps: 5 of 5 since the driver loaded, oldest first:\n"
                      "  2025-12-06T05:46:38.000Z client 7 (Music, pid 345) 512 Fr: 37 frames skipped\n"
                      "  2025-12-06T05:46:40.000Z client 7 (Music, pid 345) 512 Fr: 37 frames skipped\n"
                      "  (entry overwritten while read)\n"
                      "  2025-12-06T05:46:40.000Z client 3 64 Fr: 1 frames skipped\n"
                      "  2025-12-06T05:46:40.000Z client 4 (pid 99) 64 Fr: 1 frames skipped\n\n"),
            std::string::npos)
      << text;
}

// Covers which folders are listed, the limit of 24 entries, and how signature and CPU data are
// worded. The fixture has 30 foreign drivers plus three entries that must be neither listed nor
// counted: a hidden folder, the product's own driver and a text file.
TEST_F(RenderTest, DriverListing) {
  const auto key = [](int i) {
    char name[32];
    // Two digits make the order by name equal to the order by number; without them "Vendor10"
    // would sort before "Vendor2". The test relies on this when it expects Vendor00 to Vendor23 to
    // be listed and Vendor24 to be left out.
    std::snprintf(name, sizeof name, "Vendor%02d.driver", i);
    return std::string(name);
  };
  writeDriverWithId(".Hidden.driver", "com.hidden.driver");
  writeDriverWithId("Corvale.driver", "com.quarrytone.corvale.driver");
  std::filesystem::create_directories(root_ + "/Library/Audio/Plug-Ins/HAL");
  std::ofstream(root_ + "/Library/Audio/Plug-Ins/HAL/readme.txt") << "hello";
  for (int i = 0; i < 30; ++i) writeDriverWithId(key(i), "com.vendor" + std::to_string(i) + ".driver");
  // A team ID is shown when it has ten characters, as for Vendor00; nine characters or a
  // lower-case letter give "team none" without changing the verdict on the signature. A signature
  // that was not found reads INVALID, whereas one found with the default status reads "unsigned".
  signatures_->onStatic = [](const std::string& path) {
    desktop::StaticSignature s;
    s.found = true;
    if (path.find("Vendor00") != std::string::npos) {
      s.teamId = "ABCDE12345";
      s.status = desktop::kSignatureValid;
    } else if (path.find("Vendor01") != std::string::npos) {
      s.teamId = "ABCDE1234";  // 9 characters
      s.status = desktop::kSignatureValid;
    } else if (path.find("Vendor02") != std::string::npos) {
      s.teamId = "ABCDe12345";  // lower case
      s.status = desktop::kSignatureInvalid;
    } else if (path.find("Vendor03") != std::string::npos) {
      s.found = false;
    }
    return s;
  };
  load_.measured = true;
  load_.intervalSeconds = 1.0;
  // Vendor00 has a CPU value; 2.25 lies exactly between two steps and prints as 2.2. Vendor01 is
  // known as a process but has no value, so it must have started or ended during the interval.
  // Drivers in neither list have "no own process".
  load_.cpuPercent = {{"Vendor00.driver", 2.25}, {"coreaudiod", 3}};
  load_.processes = {"Vendor00.driver", "Vendor01.driver", "coreaudiod"};

  const std::string text = render();
  const std::string listing = block(text, "THIRD-PARTY AUDIO DRIVERS");
  EXPECT_EQ(count(listing, "\n- com.vendor"), 24u) << listing;
  EXPECT_NE(listing.find("- com.vendor0.driver 1.2 (34), team ABCDE12345, valid, CPU 2.2 %\n"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("- com.vendor1.driver 1.2 (34), team none, valid, CPU not measured "
                         "(process started or ended)\n"),
            std::string::npos);
  EXPECT_NE(listing.find("- com.vendor2.driver 1.2 (34), team none, INVALID, no own process\n"),
            std::string::npos);
  EXPECT_NE(listing.find("- com.vendor3.driver 1.2 (34), team none, INVALID, no own process\n"),
            std::string::npos);
  EXPECT_NE(listing.find("- com.vendor4.driver 1.2 (34), team none, unsigned, no own process\n"),
            std::string::npos);
  EXPECT_EQ(listing.find("vendor24"), std::string::npos);
  EXPECT_EQ(listing.find("hidden"), std::string::npos);
  EXPECT_EQ(listing.find("corvale"), std::string::npos);
  // The entries that were skipped on purpose must not turn up as unreadable either.
  EXPECT_EQ(listing.find("unreadable"), std::string::npos);
  // 30 drivers less the 24 listed. A higher number would mean that the hidden folder, the own
  // driver or the text file had been counted.
  EXPECT_NE(listing.find("- 6 more not listed\n"), std::string::npos);
}

// An identifier is printed only if it is a usable string; otherwise the driver is counted in a
// closing line. The seven are Break, Control, Short, Number, Empty, File and Garbage. A newline in
// an identifier could otherwise start a forged line in the report.
TEST_F(RenderTest, DriverListingCountsUnreadableIdentifiers) {
  writeDriverWithId("Ok.driver", "com.ok.driver");
  writeDriverWithId("Break.driver", "com.bad\n.driver");
  writeDriverWithId("Control.driver", std::string("com.\x01.driver"));
  writeDriverWithId("Short.driver", "ab");
  writeDriver("Number.driver", {{"CFBundleIdentifier", cf::Value::integer(5)}});
  std::filesystem::create_directories(root_ + "/Library/Audio/Plug-Ins/HAL/Empty.driver");
  std::ofstream(root_ + "/Library/Audio/Plug-Ins/HAL/File.driver") << "not a bundle";
  const std::string garbage = root_ + "/Library/Audio/Plug-Ins/HAL/Garbage.driver/Contents/Info.plist";
  std::filesystem::create_directories(std::filesystem::path(garbage).parent_path());
  std::ofstream(garbage) << "<<<not a plist";
  // A link to a driver folder is followed, so the same identifier and version are expected twice.
  std::filesystem::create_directory_symlink(root_ + "/Library/Audio/Plug-Ins/HAL/Ok.driver",
                                            root_ + "/Library/Audio/Plug-Ins/HAL/Link.driver");
  const std::string listing = block(render(), "THIRD-PARTY AUDIO DRIVERS");
  EXPECT_EQ(count(listing, "- com.ok.driver ? (?)"), 0u);
  EXPECT_EQ(count(listing, "- com.ok.driver 1.2 (34), team none, INVALID\n"), 2u) << listing;
  EXPECT_NE(listing.find("- 7 with an unreadable bundle ID\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("more not listed"), std::string::npos);

  // An existing folder that holds nothing but the product's own driver must read "none found",
  // which differs from the "not readable" of a folder that cannot be listed.
  std::filesystem::remove_all(root_ + "/Library/Audio/Plug-Ins/HAL");
  std::filesystem::create_directories(root_ + "/Library/Audio/Plug-Ins/HAL");
  writeDriverWithId("Corvale.driver", "com.quarrytone.corvale.driver");
  EXPECT_NE(render().find("(HAL plug-ins)\n- none found\n"), std::string::npos);
}

// A failed file call reads as what it hides: a HAL folder listed only in part
// is not readable, a driver whose Info.plist cannot be looked at has no ID.
TEST_F(RenderTest, DriverListingAfterAFailedFileCall) {
  writeDriverWithId("Ok.driver", "com.ok.driver");
  writeDriverWithId("Other.driver", "com.other.driver");
  struct Case {
    const char* name;
    std::function<void(fs::testing::ScriptedFiles&)> fail;
    const char* expected;
  } cases[] = {
      {"listing fails part-way",
       [](fs::testing::ScriptedFiles& calls) {
         // One name is delivered before the failure. The expected text does not mention that
         // driver, because a partial list would look like a complete one.
         calls.onListAt = [](int, const std::function<bool(const char*)>& visit) {
           visit("Ok.driver");
           errno = EIO;
           return -1;
         };
       },
       "(HAL plug-ins)\n- HAL folder not readable\n"},
      {"Info.plist not looked at",
       [](fs::testing::ScriptedFiles& calls) {
         // Just the paths inside Other.driver fail; the rest go on to the real call, so Ok.driver
         // is still read normally. `calls` is a reference to the object in the loop below, which
         // is still alive when the lambda runs.
         calls.onStat = [&calls](const char* path, struct stat* st) {
           if (std::string_view(path).find("/Other.driver/") != std::string_view::npos) {
             errno = EACCES;
             return -1;
           }
           return calls.systemStat(path, st);
         };
       },
       "(HAL plug-ins)\n- com.ok.driver 1.2 (34), team none, INVALID\n- 1 with an unreadable bundle ID\n"},
  };
  for (const Case& c : cases) {
    fs::testing::ScriptedFiles calls;
    c.fail(calls);
    // Declared after `calls` and therefore destroyed before it. The order matters because this
    // object refers to the scripted calls.
    fs::testing::InstalledFiles installed(calls);
    const std::string listing = block(render(), "THIRD-PARTY AUDIO DRIVERS");
    EXPECT_NE(listing.find(c.expected), std::string::npos) << c.name << "\n" << listing;
  }
}

TEST_F(RenderTest, AudioLoadSection) {
  // Values are rounded to one decimal: 1.04 s becomes 1.0 and 12.34 % becomes 12.3. A.driver and
  // B.driver are added up to 3.0. The product's own driver has no entry here and must read "not
  // measured", not zero.
  load_ = {true, 1.04, {{"coreaudiod", 12.34}, {"A.driver", 1.0}, {"B.driver", 2.0}}, {}, ""};
  EXPECT_NE(render().find("\nAUDIO SYSTEM LOAD (CPU over 1.0 s at export, 100 % = one core)\n"
                          "coreaudiod: 12.3 %\nCorvale driver host: not measured\n"
                          "Other driver hosts together: 3.0 %\n"),
            std::string::npos);
  // The own driver's 0.5 % must not be added to the other hosts, which therefore read "none".
  load_.cpuPercent = {{"Corvale.driver", 0.5}};
  EXPECT_NE(render().find("coreaudiod: not measured\nCorvale driver host: 0.5 %\n"
                          "Other driver hosts together: none\n"),
            std::string::npos);
}

// A session without an end marker is reported as ended unexpectedly once a later session follows
// it. Session A has its marker, B has none and gets the remark, and C is the last one, so it may
// still be running and gets none.
TEST_F(RenderTest, SessionMarkers) {
  // `sequence` numbers the session and `number` the event within it; together they print as
  // "s2#1". The date is kNow - 100 s plus `number`, so event 1 reads 05:45:01.000Z in every
  // session.
  const auto event = [](const char* session, int sequence, int number, const char* kind) {
    return cf::Value::dictionary({{"date", cf::Value::dateFrom1970(kNow - 100 + number)},
                                  {"sessionId", cf::Value::string(session)},
                                  {"sessionSequence", cf::Value::integer(sequence)},
                                  {"eventSequence", cf::Value::integer(number)},
                                  {"kind", cf::Value::string(kind)},
                                  {"message", cf::Value::string("m" + std::to_string(number))}});
  };
  snapshot_.valid = true;
  snapshot_.events = cf::Value::array({event("A", 1, 1, "session-start"), event("A", 1, 2, "session-end"),
                                       event("B", 2, 1, "session-start"), event("B", 2, 2, "route"),
                                       event("C", 3, 1, "session-start")});
  const std::string text = render();
  EXPECT_NE(text.find("\nRECORDED EVENTS (5)\n"
                      "2025-12-06T05:45:01.000Z s1#1 m1\n"
                      "2025-12-06T05:45:02.000Z s1#2 m2\n"
                      "2025-12-06T05:45:01.000Z s2#1 m1\n"
                      "2025-12-06T05:45:02.000Z s2#2 m2\n"
                      "s2 ended without end marker: unexpected or unexplained end, not proof of a crash\n"
                      "2025-12-06T05:45:01.000Z s3#1 m1\n\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("History UNAVAILABLE"), std::string::npos);
}

TEST_F(RenderTest, SystemRecordsAndCrashes) {
  std::vector<cf::Value> words;
  // Word i holds i * 1000 + 500, so a printed value reveals which word it came from: "app 5.5%" is
  // word 5 in thousandths, its peak of 7.5% is word 7, and "thermal 11500" is word 11.
  for (int i = 0; i < 17; ++i) words.push_back(cf::Value::string(std::to_string(i * 1000 + 500)));
  // Two entries are well formed: 12345 thousandths print as 12.3 % and 500 as 0.5 %. The malformed
  // ones between them must be dropped without losing the entry that follows.
  const cf::Value top = cf::Value::array(
      {cf::Value::array({cf::Value::string("Music"), cf::Value::string("12345")}),
       cf::Value::array({cf::Value::string("bad")}),                                    // malformed
       cf::Value::array({cf::Value::integer(3), cf::Value::string("1")}),               // malformed
       cf::Value::array({cf::Value::string("x"), cf::Value::string("1.5")}),            // not decimal
       cf::Value::string("garbage"),
       cf::Value::array({cf::Value::string("Mail"), cf::Value::string("500")})});
  const cf::Value points = cf::Value::array({cf::Value::string("p")});
  const auto record = [&](double age, std::vector<cf::Value> w) {
    return cf::Value::dictionary({{"date", cf::Value::dateFrom1970(kNow - age)},
                                  {"words", cf::Value::array(std::move(w))},
                                  {"top", top},
                                  {"points", points}});
  };
  std::vector<cf::Value> sixteen(words.begin(), words.begin() + 16);
  std::vector<cf::Value> odd = words;
  // The words are text and can hold anything. A negative number and a text with a newline each
  // print as "?", while the neighbouring peaks keep their values.
  odd[5] = cf::Value::string("-3");
  odd[11] = cf::Value::string("x\ny");
  snapshot_.system = cf::Value::array(
      {record(60, words), record(1000, sixteen), record(899, sixteen), record(30, odd),
       cf::Value::dictionary({{"date", cf::Value::string("not a date")}, {"points", points}})});
  // The second entry records a scan and not a crash. It is counted separately and has no line in
  // the text, but it stays in the machine data.
  snapshot_.crashes = cf::Value::array(
      {cf::Value::dictionary(
           {{"date", cf::Value::dateFrom1970(kNow - 5)},
            {"details", cf::Value::dictionary({{"format", cf::Value::string("ips")},
                                               {"state", cf::Value::string("new")},
                                               {"signal", cf::Value::string("SIGSEGV")}})}}),
       cf::Value::dictionary({{"date", cf::Value::dateFrom1970(kNow - 6)},
                              {"details", cf::Value::dictionary({{"format", cf::Value::string("scan")}})}})});
  const std::string text = render();
  EXPECT_NE(text.find("\nSYSTEM LOAD HISTORY (5 intervals)\n"), std::string::npos);
  // Finding "missing." directly before the first record, and the second right after it, shows that
  // the two records of 16 words printed nothing in between.
  EXPECT_NE(text.find("missing.\n2025-12-06T05:45:40.000Z app 5.5% (peak 7.5%), system 6.5% "
                      "(peak 8.5%), thermal 11500 (peak 12500), low power 14500, largest gap 3500 "
                      "ms, top: Music 12.3%, Mail 0.5%\n"
                      "2025-12-06T05:46:10.000Z app ?% (peak 7.5%), system 6.5% (peak 8.5%), "
                      "thermal ? (peak 12500)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nCORVALE CRASH METADATA (1 reports, 1 scans)\n"), std::string::npos);
  // Details that are absent print as "-" so that the remaining fields keep their places.
  EXPECT_NE(text.find("folder are read.\n2025-12-06T05:46:35.000Z ips new - signal SIGSEGV build -\n\n"),
            std::string::npos)
      << text;

  const auto data = machineData(text);
  ASSERT_TRUE(data) << text;
  const cf::Array& system = data->find("system")->asArray();
  ASSERT_EQ(system.size(), 5u);
  EXPECT_NE(system[0].find("points"), nullptr);
  EXPECT_EQ(system[1].find("points"), nullptr);  // 16 words, older than 900 s
  // Shortening an old record removes its `points` and nothing else.
  EXPECT_EQ(system[1].find("words")->asArray().size(), 16u);
  EXPECT_NE(system[2].find("points"), nullptr);
  EXPECT_EQ(system[4].find("points"), nullptr);  // no date
  // JSON has no date type, so dates have to be turned into text before writing.
  EXPECT_TRUE(system[0].find("date")->is(cf::Type::String));
  EXPECT_EQ(data->find("crashes")->asArray().size(), 2u);
}

TEST_F(RenderTest, RetentionAndMachineDataWriting) {
  snapshot_.valid = true;
  // The keys are given out of order on purpose; the report must list them sorted, as a, b, read.
  snapshot_.retention = cf::Value::dictionary({{"read", cf::Value::string("a/b")},
                                               {"b", cf::Value::integer(7)},
                                               {"a", cf::Value::dateFrom1970(kNow)}});
  // Entries that are not dictionaries still get a line, with "(null)" for each field that cannot
  // be found.
  snapshot_.events = cf::Value::array({cf::Value::string("odd"), cf::Value::integer(1)});
  std::string text = render();
  EXPECT_NE(text.find("(24 h)\n  a: 2025-12-06T05:46:40.000Z\n  b: 7\n  read: a/b\nAudio episodes"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n(null) s(null)#(null) (null)\n"), std::string::npos);
  EXPECT_NE(text.find("\"read\":\"a/b\""), std::string::npos);  // "/" unescaped
  auto data = machineData(text);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->find("available")->asBool(), true);

  // A value JSON cannot carry: "null" between the markers.
  snapshot_.audio = cf::Value::array({cf::Value::data("x", 1)});
  text = render();
  EXPECT_NE(text.find("\nBEGIN CORVALE MACHINE DATA\nnull\nEND CORVALE MACHINE DATA\n"),
            std::string::npos);
}

TEST_F(RenderTest, SelfTestFixturePassesAndCatchesLeaks) {
  SelfTestFixture fixture = selfTestFixture(kNow);
  std::string text =
      diagnostics::render(fixture.view, fixture.snapshot, kNow, "canonical-installed", fixture.load, environment_);
  EXPECT_TRUE(selfTestPasses(text)) << text;
  for (const char* expected :
       {"Device list incomplete at the last read.", "Read 100 ms ago\n",
        "No writer gaps since the driver loaded.", "s1#2 start: Engine started for USB interface",
        "  pendingRecords: 0\n", "Not measured (not taken for this report).",
        "(0 reports, 0 scans)"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  // The check must also be able to fail, so three altered copies follow: one with a leaked word,
  // one that has lost its target mark and one cut off before the machine data.
  EXPECT_FALSE(selfTestPasses(text + "Secret"));
  std::string noTarget = text;
  // 22 is the length of "USB interface (target)". The replacement removes the mark and leaves the
  // device kind in place.
  noTarget.replace(noTarget.find("USB interface (target)"), 22, "USB interface");
  EXPECT_FALSE(selfTestPasses(noTarget));
  EXPECT_FALSE(selfTestPasses(text.substr(0, text.find("BEGIN CORVALE"))));
}

// Stored history may hold values of the wrong type or far out of range. The report must still be
// completed to its end marker, whether or not the snapshot calls itself valid.
TEST_F(RenderTest, SnapshotsOfAnyShape) {
  const cf::Value junk[] = {cf::Value::string("x"), cf::Value::integer(-5), cf::Value::real(1e300),
                            cf::Value::array({cf::Value::null(), cf::Value::string("e"),
                                              cf::Value::array({}), cf::Value::integer(3)}),
                            cf::Value::dictionary({{"date", cf::Value::string("not a date")}}),
                            cf::Value::dateFrom1970(-1e18)};
  const cf::Value oddRecord = cf::Value::dictionary(
      {{"date", cf::Value::integer(4)},
       {"words", cf::Value::array(std::vector<cf::Value>(20, cf::Value::string("-99999999999999999999999")))},
       {"top", cf::Value::string("none")},
       {"details", cf::Value::string("none")},
       {"sessionSequence", cf::Value::array({})},
       {"kind", cf::Value::integer(1)}});
  for (const cf::Value& value : junk) {
    for (int valid = 0; valid < 2; ++valid) {
      snapshot_.valid = valid == 1;
      // First the value takes the place of the lists themselves, so even the outer type may be
      // wrong.
      snapshot_.events = snapshot_.system = snapshot_.crashes = snapshot_.audio = value;
      snapshot_.retention = value;
      std::string text = render();
      EXPECT_NE(text.find("\nEND CORVALE MACHINE DATA\n"), std::string::npos);
      const auto data = machineData(text);
      // Either outcome is accepted: data that parses, or the "null" written when a value cannot be
      // expressed in JSON.
      EXPECT_TRUE(data || text.find("DATA\nnull\nEND") != std::string::npos) << text;

      // Now the lists are real arrays with unusable entries around a record of wrong types. All
      // three entries count, and a crash entry not marked as a scan counts as a report.
      snapshot_.events = snapshot_.system = snapshot_.crashes =
          cf::Value::array({value, oddRecord, value});
      text = render();
      EXPECT_NE(text.find("\nRECORDED EVENTS (3)\n"), std::string::npos) << text;
      EXPECT_NE(text.find("thermal ? (peak ?), low power ?, largest gap ? ms\n"), std::string::npos)
          << text;
      EXPECT_NE(text.find("\nCORVALE CRASH METADATA (3 reports, 0 scans)\n"), std::string::npos);
    }
  }
}

TEST_F(RenderTest, AppAndDriverLines) {
  const std::string app = root_ + "/Corvale.app";
  std::filesystem::create_directories(app + "/Contents");
  std::ofstream(app + "/Contents/Info.plist")
      << cf::plist::writeXml(cf::Value::dictionary(
                                 {{"CFBundleShortVersionString", cf::Value::string("2.1")},
                                  {"CFBundleVersion", cf::Value::string("210")},
                                  {"CorvaleExpectedDriverContractID", cf::Value::string("contract-7")}}))
             .valueOr("");
  // This replaces the main bundle for the whole process. It is cleared again right after
  // rendering, before the expectation, so later tests do not see this app.
  foundation::Bundle::setMainForTesting(foundation::Bundle::atPath(app));
  // CFBundleVersion is left out, so the driver line must show "-" in the brackets.
  writeDriver("Corvale.driver", {{"CFBundleIdentifier", cf::Value::string("com.quarrytone.corvale.driver")},
                                 {"CFBundleShortVersionString", cf::Value::string("2.0")}});
  // The path is ignored, so the app and the driver get the same signature and their lines end
  // alike.
  signatures_->onStatic = [](const std::string&) {
    desktop::StaticSignature s;
    s.found = true;
    s.identifier = "com.quarrytone.corvale";
    s.teamId = "ABCDE12345";
    s.status = desktop::kSignatureValid;
    return s;
  };
  const std::string text = render();
  foundation::Bundle::setMainForTesting(nullptr);
  EXPECT_NE(text.find("App: 2.1 (210), signature com.quarrytone.corvale, team ABCDE12345, valid\n"
                      "Running bundle class: canonical-installed\n"
                      "Expected driver contract: contract-7\n"
                      "Driver: 2.0 (-), signature com.quarrytone.corvale, team ABCDE12345, valid\n\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace ostrel::diagnostics
