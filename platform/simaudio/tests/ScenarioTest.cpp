// The scenario format and the default machine.
#include "platform/simaudio/Scenario.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/simaudio/tests/Helpers.h"

namespace ostrel::simaudio::testing {
namespace {

// A fresh folder under the temporary folder, removed with everything in it.
class TempDir {
 public:
  // The constructor leaves path_ empty when no folder could be made, and the destructor takes an
  // empty path to mean there is nothing to delete.
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvale-scenario-XXXXXX").string();
    // mkdtemp writes the unique name over the trailing X characters of its argument, so it gets
    // the string's own writable buffer and the result is read back from the same string.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    // The overload with an error code is used because an exception leaving a destructor would end
    // the whole test program.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(SimAudioScenario, BuiltInDefaultIsTheShippedFile) {
  std::ifstream in(std::string(CORVALE_SIMAUDIO_SCENARIO_DIR) + "/default.json");
  ASSERT_TRUE(in);
  std::ostringstream text;
  text << in.rdbuf();
  // The raw text is compared, not the parsed result, so a change of even one space in only one of
  // the two copies fails here.
  EXPECT_EQ(text.str(), defaultScenarioJson());
  const auto loaded = loadScenarioFile(std::string(CORVALE_SIMAUDIO_SCENARIO_DIR) + "/default.json");
  EXPECT_TRUE(loaded) << loaded.error();
}

TEST(SimAudioScenario, DefaultMachineHasSpeakersUsbDisplayAndDriver) {
  const Scenario& s = defaultScenario();
  // The count and the order both matter: the checks below index devices 0, 1 and 2 directly, so a
  // wrong count must end the test first.
  ASSERT_EQ(s.devices.size(), 3u);
  const DeviceDescription& spk = s.devices[0];
  EXPECT_EQ(spk.uid, kSpeakers);
  EXPECT_EQ(spk.transport, transport::kBuiltIn);
  EXPECT_EQ(spk.outputChannels(), 2u);
  ASSERT_EQ(spk.outputStreams.size(), 1u);
  EXPECT_EQ(spk.outputStreams[0].terminal, terminal::kSpeaker);
  const DeviceDescription& usb = s.devices[1];
  EXPECT_EQ(usb.transport, transport::kUsb);
  EXPECT_EQ(usb.outputChannels(), 8u);
  EXPECT_EQ(usb.inputChannels(), 2u);
  EXPECT_EQ(s.devices[2].transport, transport::kDisplayPort);
  EXPECT_TRUE(s.driver.installed);
  EXPECT_EQ(s.driver.contractId, kDefaultDriverContractId);
  EXPECT_FALSE(s.driver.version.empty());
  EXPECT_EQ(s.defaultOutput, kSpeakers);
}

TEST(SimAudioScenario, MalformedScenariosAreRefusedWithAReason) {
  // The first two fail as a whole: one is not JSON, the other is JSON but not an object. The rest
  // are well-formed objects with one mistake each, such as a uid used twice, a device taking the
  // driver's own uid, volume element 3 on a two-channel stream, or a rate given as text.
  const char* cases[] = {
      "not json",
      "[]",
      R"({"devices": [{"name": "no uid"}]})",
      R"({"devices": [{"uid": "a", "transport": "usb"}]})",
      R"({"devices": [{"uid": "a"}, {"uid": "a"}]})",
      R"({"devices": [{"uid": "com.quarrytone.corvale.device"}]})",
      R"({"devices": [{"uid": "a", "outputStreams": [{"channels": 0}]}]})",
      R"({"devices": [{"uid": "a", "outputStreams": [{"channels": 2}], "volume": {"elements": [3]}}]})",
      R"({"devices": [{"uid": "a", "sampleRate": "fast"}]})",
      R"({"processes": [{"pid": 0}]})",
      R"({"driver": {"level": 2}})",
  };
  for (const char* text : cases) {
    const auto parsed = parseScenario(text);
    EXPECT_FALSE(parsed) << text;
    EXPECT_FALSE(parsed.error().empty()) << text;
  }
}

// Numbers are never wrapped, truncated or replaced, and a default output must
// name a device: each mistake is refused with the field it is in.
TEST(SimAudioScenario, NumbersOutOfRangeAndUnknownDefaultsNameTheirField) {
  // Some values are chosen to look right after a careless conversion. Cut to 32 bits, 4294967808
  // is 2^32 + 512 and would become a buffer of 512, 4294967298 would become 2 channels, and
  // 4294967297 would become pid 1.
  const struct {
    const char* text;
    const char* field;
  } cases[] = {
      {R"({"devices": [{"uid": "a", "bufferFrameSize": -1}]})", "bufferFrameSize"},
      {R"({"devices": [{"uid": "a", "bufferFrameSize": 0}]})", "bufferFrameSize"},
      {R"({"devices": [{"uid": "a", "bufferFrameSize": 256.5}]})", "bufferFrameSize"},
      {R"({"devices": [{"uid": "a", "bufferFrameSize": 4294967808}]})", "bufferFrameSize"},
      {R"({"devices": [{"uid": "a", "bufferFrameSizeRange": [64, -2]}]})", "bufferFrameSizeRange"},
      {R"({"devices": [{"uid": "a", "bufferFrameSizeRange": [512, 64]}]})", "bufferFrameSizeRange"},
      {R"({"devices": [{"uid": "a", "sampleRate": 0}]})", "sampleRate"},
      {R"({"devices": [{"uid": "a", "sampleRate": -48000}]})", "sampleRate"},
      {R"({"devices": [{"uid": "a", "sampleRates": [48000, 0]}]})", "sampleRates[1]"},
      {R"({"devices": [{"uid": "a", "outputStreams": [{"channels": -2}]}]})", "channels"},
      {R"({"devices": [{"uid": "a", "outputStreams": [{"channels": 2.5}]}]})", "channels"},
      {R"({"devices": [{"uid": "a", "transport": -1}]})", "transport"},
      {R"({"devices": [{"uid": "a", "hogPid": 3.7}]})", "hogPid"},
      {R"({"devices": [{"uid": "a", "volume": {"level": 1.5}}]})", "volume.level"},
      {R"({"devices": [{"uid": "a", "volume": {"elements": [-1]}}]})", "volume.elements[0]"},
      {R"({"devices": [{"uid": "a", "preferredStereo": [0, 2]}]})", "preferredStereo"},
      {R"({"driver": {"bufferFrameSize": -1}})", "driver.bufferFrameSize"},
      {R"({"driver": {"sampleRate": 0}})", "driver.sampleRate"},
      {R"({"driver": {"channels": 4294967298}})", "driver.channels"},
      {R"({"processes": [{"pid": 3.7}]})", "processes[0].pid"},
      {R"({"processes": [{"pid": -5}]})", "processes[0].pid"},
      {R"({"processes": [{"pid": 4294967297}]})", "processes[0].pid"},
      {R"({"processes": [{"bundleId": "no pid"}]})", "processes[0].pid"},
      {R"({"processes": [{"pid": 9, "reportedRunning": -1}]})", "reportedRunning"},
      {R"({"devices": [{"uid": "a"}], "defaultOutput": "b"})", "defaultOutput"},
      {R"({"devices": [{"uid": "a"}], "defaultSystemOutput": "b"})", "defaultSystemOutput"},
      {R"({"defaultOutput": "com.quarrytone.corvale.device"})", "defaultOutput"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseScenario(c.text);
    EXPECT_FALSE(parsed) << c.text;
    // The field is searched for inside the message, so the wording may change freely, but an entry
    // of a list must be named with its index counted from 0: sampleRates[1] is the second rate.
    EXPECT_NE(parsed.error().find(c.field), std::string::npos) << c.text << ": " << parsed.error();
  }
  // Whole numbers written as reals are whole numbers; a declared default is kept.
  const auto s = parseScenario(
      R"({"devices": [{"uid": "a", "bufferFrameSize": 256.0, "outputStreams": [{"channels": 2}]}],
          "defaultOutput": "a", "processes": [{"pid": 42.0}]})");
  ASSERT_TRUE(s) << s.error();
  // The fraction decides, not the notation: 256.0 gives 256 here, while 256.5 is refused above.
  EXPECT_EQ(s->devices[0].bufferFrameSize, 256u);
  EXPECT_EQ(s->processes[0].pid, 42);
  EXPECT_EQ(s->defaultOutput, "a");
}

// A scenario file is read only when it is a regular file of sensible size.
TEST(SimAudioScenario, ScenarioFilesThatAreNoRegularFileFailAtOnce) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each path would hang a loader that opened or read before checking the type: /dev/zero never
  // ends, and opening a fifo for reading blocks until someone opens it for writing.
  for (const std::string& path : {std::string("/dev/zero"), fifo, dir.path()}) {
    const auto loaded = loadScenarioFile(path);
    EXPECT_FALSE(loaded) << path;
    EXPECT_NE(loaded.error().find("not a regular file"), std::string::npos) << path << ": " << loaded.error();
  }
  const std::string truncated = dir.path() + "/truncated.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is loaded.
  std::ofstream(truncated) << std::string(defaultScenarioJson()).substr(0, 200);
  const auto loaded = loadScenarioFile(truncated);
  // This one is a regular file, so it gets past the type check and has to fail on its cut-off
  // content.
  EXPECT_FALSE(loaded);
  EXPECT_FALSE(loaded.error().empty());
}

TEST(SimAudioScenario, ScenarioDescribesTheMachine) {
  const char* text = R"({
    "name": "desk",
    "devices": [
      {"uid": "hp", "name": "Headphones", "transport": "blue",
       "outputStreams": [{"channels": 2, "terminal": "hdph"}], "alive": true,
       "volume": {"elements": [0], "level": 0.25}, "mute": true, "muted": true},
      {"uid": "spare", "outputStreams": [{"channels": 2}], "plugged": false}
    ],
    "driver": {"installed": true, "contractId": "abc", "version": "2.0"},
    "defaultOutput": "com.quarrytone.corvale.device",
    "defaultSystemOutput": "hp",
    "processes": [{"pid": 900, "bundleId": "com.example.tv", "output": ["hp"], "signal": false}]
  })";
  const auto s = parseScenario(text);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->devices[0].transport, fourCC("blue"));
  EXPECT_FALSE(s->processes[0].signal);

  // The count is taken before the model exists and compared after its block has destroyed it, so a
  // value object left behind by the model or by one of the reads shows up as a difference.
  const std::int64_t live = cf::Value::liveObjects();
  {
    Model m(*s);
    const ObjectID hp = m.deviceId("hp");
    // An id of 0 means no such object. A device described with "plugged": false is known to the
    // model but has no id until plug() is called.
    EXPECT_EQ(m.deviceId("spare"), 0u);
    // The two are the headphones and the driver's own device, which comes from the driver section
    // and not from the devices list; the unplugged one is not counted.
    EXPECT_EQ(readList(m, kSystemObject, addr(selector::kDevices)).size(), 2u);
    // The driver's uid is a valid default here because the driver is installed. The same name
    // without a driver section is refused in the test of unknown defaults.
    EXPECT_EQ(read<ObjectID>(m, kSystemObject, addr(selector::kDefaultOutput)),
              m.deviceId(kDriverDeviceUid));
    EXPECT_EQ(read<ObjectID>(m, kSystemObject, addr(selector::kDefaultSystemOutput)), hp);
    // 0.25 has an exact binary form, so comparing floats for equality is sound.
    EXPECT_EQ(read<float>(m, hp, addr(selector::kVolumeScalar, scope::kOutput)), 0.25f);
    EXPECT_EQ(read<std::uint32_t>(m, hp, addr(selector::kMute, scope::kOutput)), 1u);
    EXPECT_EQ(readString(m, hp, addr(selector::kName)), "Headphones");
    EXPECT_NE(m.processObject(900), 0u);
    EXPECT_NE(m.plug("spare"), 0u);
  }
  EXPECT_EQ(cf::Value::liveObjects(), live);
}

TEST(SimAudioScenario, DefaultsNamingNoUsableDeviceFallBackToOneThatCan) {
  Scenario s = defaultScenario();
  // parseScenario refuses a default that names no device, so the structure is changed directly;
  // the model has to cope with such a name by itself. The other default covers the empty name.
  s.defaultOutput = "missing";
  s.defaultSystemOutput.clear();
  Model m(s);
  EXPECT_EQ(read<ObjectID>(m, kSystemObject, addr(selector::kDefaultOutput)),
            m.deviceId(kSpeakers));
  EXPECT_EQ(read<ObjectID>(m, kSystemObject, addr(selector::kDefaultSystemOutput)),
            m.deviceId(kSpeakers));
}

}  // namespace
}  // namespace ostrel::simaudio::testing
