/*
 * Runs the diagnostics report against a simulated audio system and compares its text and exit
 * code. A test loads a scenario, then changes stored settings, injects property faults or hooks
 * reads, and asks for a report line. The helpers produce a fresh report on each call, so a change
 * shows up in the next query without any reset, and the exit code kept is that of the latest run.
 * One test pins the whole text for the default machine, while the others look only at the lines
 * their change affects. The last test checks the value formatter directly, without a scenario.
 */
#include "app/Diagnose.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/CommandLineAudioFixture.h"
#include "settings/OutputPairs.h"
#include "settings/Settings.h"

namespace ostrel::app {
namespace {

using namespace testing;

// A fault applies to one exact address, so selector, scope and element here have to match what the
// report reads.
constexpr audio::PropertyAddress kBufferRange{sel::kBufferFrameSizeRange, scope::kGlobal, 0};

class DiagnoseTest : public CommandLineAudioTest {
 protected:
  // The output buffer outlives a run, so it is emptied first; otherwise the earlier report would
  // still stand in front of the new one. Call this, directly or through a helper, before reading
  // code_.
  std::string report() {
    out_.clear();
    code_ = diagnose(audio());
    return out_;
  }
  // The report's lines, without their newlines.
  std::vector<std::string> lines() {
    // getline keeps the blank lines between blocks as empty strings and adds no extra entry after
    // the final newline.
    std::vector<std::string> out;
    std::istringstream text(report());
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
  }
  bool hasLine(const std::string& line) {
    for (const std::string& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  // The first line that starts with `prefix`; empty when none.
  std::string lineStarting(const std::string& prefix) {
    // The range expression is evaluated once, so one call makes one report however many lines it
    // walks through.
    for (const std::string& l : lines()) {
      // rfind with position 0 can match only at the start of the line, so the same words further
      // along do not count.
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return {};
  }
  // The value of an indented line inside one device's block.
  std::string blockValue(const std::string& uid, const std::string& label) {
    bool inBlock = false;
    for (const std::string& l : lines()) {
      if (l == "  uid: " + uid) inBlock = true;
      // A line starting with a bracket is the next device's header. Stopping there keeps a label
      // missing from this block from being answered by the following device.
      if (inBlock && l.rfind("[", 0) == 0) break;
      // The 4 counts the two leading spaces and the colon with its space: for "transport" the cut
      // is at 9 + 4 = 13, which leaves 'bltn' with its quotes.
      if (inBlock && l.rfind("  " + label + ": ", 0) == 0) return l.substr(label.size() + 4);
    }
    return "(absent)";
  }
  // Starts at a value no test expects, so a check made before any report has run fails.
  int code_ = -1;
};

TEST_F(DiagnoseTest, TheDefaultMachine) {
  load(simaudio::defaultScenario());
  // Object ids are looked up after loading rather than written into the text, so the expectation
  // does not depend on how the model numbers its objects.
  const std::string speakers = std::to_string(id(kSpeakers));
  const std::string studio = std::to_string(id(kStudio));
  const std::string display = std::to_string(id(kDisplay));
  const std::string driver = std::to_string(id(kDriver));
  const std::string expected =
      "Corvale diagnostics\n"
      "Devices: 4\n"
      "Virtual device: found\n"
      "Resolved target: Built-in Speakers\n"
      "Settings schema: 10\n"
      "Volume control preference: enabled\n"
      "Launch at Login: not registered\n"
      "Saved target UID: none\n"
      "Buffer preference: Automatic\n"
      "Lifetime steady-state XRuns: 0\n"
      "Lifetime IO errors: 0\n"
      "Automatic route repairs: 0\n"
      "Lifetime invalid samples safely muted: 0\n"
      "Lifetime input samples above 0 dBFS: 0\n"
      "Saved output pair: 1-2\n"
      "\n[" + speakers + "] Built-in Speakers [DefaultOutput] [DefaultSystemOutput] [Target]\n"
      "  manufacturer: Ostrel Devices\n"
      "  uid: BuiltInSpeakerDevice\n"
      "  transport: 'bltn'\n"
      "  sample rate: 48000\n"
      "  buffer frames: 512\n"
      "  channels: 0 in / 2 out\n"
      "  alive/default/system-default: yes/yes/yes\n"
      "  selected output pair: 1-2\n"
      "  hardware preferred stereo: 1-2\n"
      "  hog pid: -1\n"
      "  native settable volume: yes\n"
      "  buffer settable: yes\n"
      "  buffer range: 14-4096\n"
      "  variable buffer maximum: no\n"
      "  eligible target: yes\n"
      "  route mode: Corvale when picked as Target Device\n"
      "\n[" + studio + "] Studio 8\n"
      "  manufacturer: Quarrytone Audio\n"
      "  uid: AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1\n"
      "  transport: 'usb '\n"
      "  sample rate: 48000\n"
      "  buffer frames: 256\n"
      "  channels: 2 in / 8 out\n"
      "  alive/default/system-default: yes/yes/yes\n"
      "  selected output pair: 1-2\n"
      "  hardware preferred stereo: 1-2\n"
      "  hog pid: -1\n"
      "  native settable volume: no\n"
      "  buffer settable: yes\n"
      "  buffer range: 32-2048\n"
      "  variable buffer maximum: no\n"
      "  eligible target: yes\n"
      "  route mode: Corvale when picked as Target Device\n"
      "\n[" + display + "] External Display\n"
      "  manufacturer: Ostrel Devices\n"
      "  uid: DisplayPort-0610A0B1-External-Display\n"
      "  transport: 'dprt'\n"
      "  sample rate: 48000\n"
      "  buffer frames: 512\n"
      "  channels: 0 in / 2 out\n"
      "  alive/default/system-default: yes/yes/yes\n"
      "  selected output pair: 1-2\n"
      "  hardware preferred stereo: 1-2\n"
      "  hog pid: -1\n"
      "  native settable volume: no\n"
      "  buffer settable: yes\n"
      "  buffer range: 14-4096\n"
      "  variable buffer maximum: no\n"
      "  eligible target: yes\n"
      "  route mode: Corvale when picked as Target Device\n"
      "\n[" + driver + "] Corvale [Virtual]\n"
      "  manufacturer: Quarrytone\n"
      "  uid: com.quarrytone.corvale.device\n"
      "  transport: 'virt'\n"
      "  sample rate: 48000\n"
      "  buffer frames: 512\n"
      "  channels: 0 in / 2 out\n"
      "  alive/default/system-default: yes/yes/yes\n"
      "  selected output pair: 1-2\n"
      "  hardware preferred stereo: 1-2\n"
      "  hog pid: -1\n"
      "  native settable volume: yes\n"
      "  buffer settable: yes\n"
      "  buffer range: 14-4096\n"
      "  variable buffer maximum: no\n"
      "  eligible target: no\n"
      "  route mode: n/a\n";
  // Drops the calls recorded while the scenario was set up, so that the loop below judges the
  // report's own calls alone.
  model_->clearCalls();
  EXPECT_EQ(report(), expected);
  EXPECT_EQ(code_, 0);
  for (const auto& call : model_->calls()) {
    EXPECT_NE(call.op, simaudio::Call::Op::Set) << "the report changes nothing";
  }
}

// The driver is one of the default machine's four devices, so the count falls to 3. A resolved
// target alone is not enough for exit code 0.
TEST_F(DiagnoseTest, AMissingDriverDeviceExits1EvenWithATarget) {
  simaudio::Scenario s = simaudio::defaultScenario();
  s.driver.installed = false;
  load(s);
  EXPECT_EQ(lineStarting("Virtual device: "), "Virtual device: missing");
  EXPECT_EQ(lineStarting("Resolved target: "), "Resolved target: Built-in Speakers");
  EXPECT_EQ(lineStarting("Devices: "), "Devices: 3");
  EXPECT_EQ(code_, 1);
}

TEST_F(DiagnoseTest, NoSuitableOutputHasNoTargetAndNoPairLine) {
  simaudio::Scenario s = simaudio::defaultScenario();
  // The speakers lose their volume control. The other two outputs are still there, and the default
  // report calls them eligible, yet neither is picked as a target in their place.
  s.devices[0].volume.elements.clear();
  load(s);
  const std::string text = report();
  // The driver device is found here, so the 1 comes from the missing target alone.
  EXPECT_EQ(code_, 1);
  EXPECT_NE(text.find("\nResolved target: none\n"), std::string::npos);
  EXPECT_EQ(text.find("Saved output pair: "), std::string::npos);
  EXPECT_EQ(text.find(" [Target]"), std::string::npos);
  EXPECT_NE(text.find("Virtual device: found"), std::string::npos);
}

TEST_F(DiagnoseTest, TheSavedTargetAndItsPair) {
  load(simaudio::defaultScenario());
  EXPECT_EQ(lineStarting("Saved target UID: "), "Saved target UID: none");
  EXPECT_EQ(lineStarting("Saved output pair: "), "Saved output pair: 1-2") << "its selected pair";

  ASSERT_TRUE(settings::saveTargetUID(defaults_.get(), kSpeakers));
  // Saved as right before left, to show that the order is kept and printed as 2-1 rather than
  // sorted.
  ASSERT_TRUE(settings::saveOutputPair(defaults_.get(), kSpeakers, 2, 1));
  // A pair for a device that is not the target: it must not appear, because the line follows the
  // target's uid.
  ASSERT_TRUE(settings::saveOutputPair(defaults_.get(), kStudio, 5, 6));
  EXPECT_EQ(lineStarting("Saved target UID: "), std::string("Saved target UID: ") + kSpeakers);
  EXPECT_EQ(lineStarting("Saved output pair: "), "Saved output pair: 2-1");
}

// The status is read anew for each report, so changing the fixture's value between runs is enough.
// The 7 lies outside the known codes and falls back to "unknown".
TEST_F(DiagnoseTest, TheLoginItemStatusText) {
  load(simaudio::defaultScenario());
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "not registered"}, {1, "enabled"}, {2, "requires approval"},
      {3, "not found"},      {7, "unknown"},
  };
  for (const auto& [status, text] : cases) {
    loginItem_ = status;
    EXPECT_EQ(lineStarting("Launch at Login: "), "Launch at Login: " + text);
  }
}

TEST_F(DiagnoseTest, TransportsAndSampleRates) {
  simaudio::Scenario s = simaudio::defaultScenario();
  // The code is printed byte by byte: 0x75, 0x73 and 0x62 are u, s and b, and the unprintable zero
  // becomes a question mark, giving 'usb?'.
  s.devices[1].transport = 0x75736200;  // "usb" and a zero byte
  // None of the four bytes is printable, so each one is replaced separately and the width stays at
  // four characters.
  s.devices[2].transport = 0x01020304;
  s.devices[2].sampleRate = 44100.5;
  s.devices[2].sampleRates = {};
  load(s);
  EXPECT_EQ(blockValue(kSpeakers, "transport"), "'bltn'");
  EXPECT_EQ(blockValue(kStudio, "transport"), "'usb?'");
  // The question marks are escaped because two of them followed by an apostrophe would form a
  // trigraph in older language modes.
  EXPECT_EQ(blockValue(kDisplay, "transport"), "'\?\?\?\?'");
  // Whole rates are printed without a fraction, while 44100.5 keeps its half.
  EXPECT_EQ(blockValue(kSpeakers, "sample rate"), "48000");
  EXPECT_EQ(blockValue(kDisplay, "sample rate"), "44100.5");
}

TEST_F(DiagnoseTest, DefaultTagsInTheirOrder) {
  simaudio::Scenario s = simaudio::defaultScenario();
  // The two defaults are put on different devices, neither of them the speakers, so each tag is
  // seen on its own and the target is shown not to follow the default output.
  s.defaultOutput = kDriver;
  s.defaultSystemOutput = kDisplay;
  load(s);
  const std::string text = report();
  EXPECT_NE(text.find("] Corvale [DefaultOutput] [Virtual]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] External Display [DefaultSystemOutput]\n"), std::string::npos);
  EXPECT_NE(text.find("] Built-in Speakers [Target]\n"), std::string::npos);

  // Defaults that cannot be read tag nothing.
  simaudio::PropertyFault fault;
  fault.readStatus = simaudio::status::kUnspecified;
  model_->setFault(simaudio::kSystemObject, kDefaultOutputAddress, fault);
  model_->setFault(simaudio::kSystemObject, kDefaultSystemOutputAddress, fault);
  const std::string unread = report();
  // The shared beginning of both default tags, so one search rules out either.
  EXPECT_EQ(unread.find("[Default"), std::string::npos);
  // Losing the defaults does not count as a failure: the driver and the target can still be found.
  EXPECT_EQ(code_, 0);
}

TEST_F(DiagnoseTest, RuntimeLinesOnlyWhenTheAppPublishedThem) {
  load(simaudio::defaultScenario());
  std::string text = report();
  EXPECT_EQ(text.find("App runtime"), std::string::npos);
  EXPECT_EQ(text.find("Audio route detail"), std::string::npos);

  defaults_->setString("runtimeStatus", "Running");
  text = report();
  // The surrounding text pins the position, between the pair line and the blank line before the
  // first device. No PID has been stored yet, so it reads as 0.
  EXPECT_NE(text.find("Saved output pair: 1-2\nApp runtime (PID 0): Running\n\n["),
            std::string::npos)
      << text;

  defaults_->setInteger("runtimePID", 4242);
  defaults_->setString("runtimeDetail", "Routing through Studio 8");
  text = report();
  EXPECT_NE(text.find("Saved output pair: 1-2\nApp runtime (PID 4242): Running\n"
                      "Audio route detail: Routing through Studio 8\n\n["),
            std::string::npos)
      << text;

  // The PID and detail stored above are still there, so the status string alone decides whether
  // the runtime line is printed.
  defaults_->setInteger("runtimeStatus", 3);  // not a string: no line
  EXPECT_EQ(report().find("App runtime"), std::string::npos);
}

TEST_F(DiagnoseTest, TelemetryCountersAndTheLastIncident) {
  load(simaudio::defaultScenario());
  std::string text = report();
  EXPECT_EQ(text.find("Last audio incident"), std::string::npos);
  EXPECT_EQ(text.find("Last incident date"), std::string::npos);
  EXPECT_EQ(text.find("Buffer recommendation"), std::string::npos);

  defaults_->setInteger("telemetryTotalXRuns", 12);
  defaults_->setInteger("telemetryTotalIOErrors", -3);
  defaults_->setString("telemetryAutomaticRepairs", "7");  // the wrong type reads 0
  // A fractional number is not cut to 2 but reads as 0, like the wrong type above. The negative
  // count, in contrast, is printed as stored.
  defaults_->setDouble("telemetryTotalInvalidSamples", 2.5);
  // Larger than 32 bits can hold (4294967295), so a narrower counter anywhere on the way would
  // change the printed number.
  defaults_->setInteger("telemetryTotalOverRangeSamples", 9000000000);
  defaults_->setString("telemetryLastIncident", "IO overload on Studio 8");
  // setDate counts from the Core Foundation epoch, so the Unix time is shifted by the distance
  // between the two. The seconds left after whole days are 34013, which is 9 h 26 min 53 s, as
  // printed in UTC.
  defaults_->setDate("telemetryLastIncidentDate", 1741944413.0 - cf::kAbsoluteTimeIntervalSince1970);
  defaults_->setString("telemetryRecommendation", "Try 512 frames");
  text = report();
  EXPECT_NE(text.find("Lifetime steady-state XRuns: 12\n"
                      "Lifetime IO errors: -3\n"
                      "Automatic route repairs: 0\n"
                      "Lifetime invalid samples safely muted: 0\n"
                      "Lifetime input samples above 0 dBFS: 9000000000\n"
                      "Last audio incident: IO overload on Studio 8\n"
                      "Last incident date: 2025-03-14 09:26:53 +0000\n"
                      "Buffer recommendation: Try 512 frames\n"
                      "Saved output pair: 1-2\n"),
            std::string::npos)
      << text;

  // A stored value that is not a date is printed as it stands instead of being dropped.
  defaults_->setString("telemetryLastIncidentDate", "last Tuesday");
  EXPECT_EQ(lineStarting("Last incident date: "), "Last incident date: last Tuesday");
}

TEST_F(DiagnoseTest, BufferRangeAndVariableBufferMaximum) {
  load(simaudio::defaultScenario());
  simaudio::PropertyFault fault;
  fault.readStatus = simaudio::status::kUnknownProperty;
  model_->setFault(id(kStudio), kBufferRange, fault);
  const audio::ObjectID speakers = id(kSpeakers);
  const audio::ObjectID display = id(kDisplay);
  // Runs ahead of the model's own reads: nullopt lets the read go on to the model, while a status
  // answers it here. Only the 'vfsz' selector is taken over, so the rest of the report still sees
  // the scenario's values.
  port_->beforeGet = [&](audio::ObjectID object, const audio::PropertyAddress& address,
                         std::uint32_t& size, void* data) -> std::optional<audio::OSStatus> {
    if (address.selector != fourCC("vfsz")) return std::nullopt;
    if (size != 4) return simaudio::status::kBadPropertySize;
    // The 1 is never delivered, because the next line turns away objects other than the speakers
    // and the display before the copy.
    const std::uint32_t value = object == speakers ? 8192 : object == display ? 0 : 1;
    if (object != speakers && object != display) return simaudio::status::kUnknownProperty;
    std::memcpy(data, &value, 4);
    return simaudio::status::kNoError;
  };
  EXPECT_EQ(blockValue(kStudio, "buffer range"), "unavailable");
  EXPECT_EQ(blockValue(kSpeakers, "buffer range"), "14-4096");
  // The maximum is reported as the device gives it and is not limited by the buffer range, whose
  // upper end is 4096.
  EXPECT_EQ(blockValue(kSpeakers, "variable buffer maximum"), "8192");
  EXPECT_EQ(blockValue(kDisplay, "variable buffer maximum"), "no") << "a value of 0";
  EXPECT_EQ(blockValue(kStudio, "variable buffer maximum"), "no") << "no such property";

  simaudio::PropertyFault notSettable;
  // The report makes no writes, so its answer comes from asking whether the property is settable,
  // and this fault turns that answer to no.
  notSettable.refuseWrites = true;
  model_->setFault(id(kStudio), {sel::kBufferFrameSize, scope::kGlobal, 0}, notSettable);
  EXPECT_EQ(blockValue(kStudio, "buffer settable"), "no");
}

// Dates drop the fraction instead of rounding: .75 past second 53 still prints 53. Strings appear
// without quotes, booleans as numbers, data as its length and lower-case hex, and containers put
// each entry on its own line, indented by four spaces.
TEST_F(DiagnoseTest, ObjectDescriptions) {
  const std::vector<std::pair<cf::Value, std::string>> cases = {
      {cf::Value::dateFrom1970(1741944413.75), "2025-03-14 09:26:53 +0000"},
      {cf::Value::dateFrom1970(0), "1970-01-01 00:00:00 +0000"},
      {cf::Value::string("text"), "text"},
      {cf::Value::integer(-5), "-5"},
      {cf::Value::real(0.25), "0.25"},
      {cf::Value::boolean(true), "1"},
      {cf::Value::data(cf::Bytes{0x01, 0xab}), "{length = 2, bytes = 0x01ab}"},
      {cf::Value::array({cf::Value::integer(1), cf::Value::string("a")}), "(\n    1,\n    a\n)"},
      {cf::Value::dictionary({{"k", cf::Value::integer(2)}}), "{\n    k = 2;\n}"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(objectDescription(value), text);
}

}  // namespace
}  // namespace ostrel::app
