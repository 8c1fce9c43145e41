// The scenario format and the default machine.
#include "platform/simaudio/Scenario.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/simaudio/tests/Helpers.h"

namespace ostrel::simaudio::testing {
namespace {

TEST(SimAudioScenario, BuiltInDefaultIsTheShippedFile) {
  std::ifstream in(std::string(CORVALE_SIMAUDIO_SCENARIO_DIR) + "/default.json");
  ASSERT_TRUE(in);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), defaultScenarioJson());
  std::string error;
  EXPECT_TRUE(
      loadScenarioFile(std::string(CORVALE_SIMAUDIO_SCENARIO_DIR) + "/default.json", &error))
      << error;
}

TEST(SimAudioScenario, DefaultMachineHasSpeakersUsbDisplayAndDriver) {
  const Scenario& s = defaultScenario();
  ASSERT_EQ(s.devices.size(), 3u);
  const DeviceSpec& spk = s.devices[0];
  EXPECT_EQ(spk.uid, kSpeakers);
  EXPECT_EQ(spk.transport, transport::kBuiltIn);
  EXPECT_EQ(spk.outputChannels(), 2u);
  ASSERT_EQ(spk.outputStreams.size(), 1u);
  EXPECT_EQ(spk.outputStreams[0].terminal, terminal::kSpeaker);
  const DeviceSpec& usb = s.devices[1];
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
    std::string error;
    EXPECT_FALSE(parseScenario(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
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
  std::string error;
  std::optional<Scenario> s = parseScenario(text, &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->devices[0].transport, fourCC("blue"));
  EXPECT_FALSE(s->processes[0].signal);

  const std::int64_t live = cf::Value::liveObjects();
  {
    Model m(*s);
    const ObjectID hp = m.deviceId("hp");
    EXPECT_EQ(m.deviceId("spare"), 0u);
    EXPECT_EQ(readList(m, kSystemObject, addr(selector::kDevices)).size(), 2u);
    EXPECT_EQ(read<ObjectID>(m, kSystemObject, addr(selector::kDefaultOutput)),
              m.deviceId(kDriverDeviceUid));
    EXPECT_EQ(read<ObjectID>(m, kSystemObject, addr(selector::kDefaultSystemOutput)), hp);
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
