// A description of one simulated machine: its audio devices, the default
// outputs, the audio clients besides the caller, and the companion driver.
// Read from JSON; four-character codes are written as 4-character strings.
//
// {"name", "ownBundleId",
//  "devices": [{"uid", "name", "model", "manufacturer", "transport", "sampleRate",
//               "sampleRates": [..], "actualRateOffset", "bufferFrameSize",
//               "bufferFrameSizeRange": [min, max], "alive", "canBeDefault",
//               "canBeSystemDefault", "outputStreams"/"inputStreams": [{"channels", "terminal"}],
//               "preferredStereo": [l, r], "hogPid",
//               "volume": {"elements": [..], "level", "deviceProperty", "controls"},
//               "mute" (has one), "muted", "plugged"}],
//  "driver": {"installed", "contractId", "version", "name", "manufacturer", "sampleRate",
//             "bufferFrameSize", "channels", "level", "muted"},
//  "defaultOutput", "defaultSystemOutput" (UIDs),
//  "processes": [{"pid", "bundleId", "output": [UIDs], "input": [UIDs], "signal",
//                 "reportedRunning"}]}
// Every key but a device's "uid" may be left out. Without "driver" there is no driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Result.h"

namespace ostrel::simaudio {

struct StreamDescription {
  std::uint32_t channels = 2;
  std::uint32_t terminal = 0;  // 'spkr', 'hdph', 'line', ...
};

// Native volume: which elements have a scalar ('volm' on the device and/or
// volume control objects), and the starting level of each.
struct VolumeDescription {
  std::vector<std::uint32_t> elements;  // empty: no native volume
  float level = 0.5f;
  bool deviceProperty = true;  // 'volm' on the device for these elements
  bool controls = false;       // one 'vlme' control object per element
};

struct DeviceDescription {
  std::string uid;
  std::string name;
  std::string model;
  std::string manufacturer;
  std::uint32_t transport = 0;
  double sampleRate = 48000;
  std::vector<double> sampleRates;  // available nominal rates; empty: the nominal one
  double actualRateOffset = 0;      // actual rate = nominal + offset
  std::uint32_t bufferFrameSize = 512;
  std::uint32_t bufferFrameSizeMin = 14;
  std::uint32_t bufferFrameSizeMax = 4096;
  bool alive = true;
  bool canBeDefault = true;
  bool canBeSystemDefault = true;
  std::vector<StreamDescription> outputStreams;
  std::vector<StreamDescription> inputStreams;
  std::uint32_t preferredLeft = 1;
  std::uint32_t preferredRight = 2;
  std::int32_t hogPid = -1;
  VolumeDescription volume;
  bool hasMute = false;
  bool muted = false;
  bool plugged = true;

  std::uint32_t outputChannels() const;
  std::uint32_t inputChannels() const;
};

// An audio client other than the caller, e.g. a music player.
struct ProcessDescription {
  std::int32_t pid = 0;
  std::string bundleId;
  std::vector<std::string> outputDevices;  // UIDs it plays to
  std::vector<std::string> inputDevices;   // UIDs it records from
  bool signal = true;                      // sends real sound (not digital silence) when it plays
  // What its 'pir?' answers whatever it plays: a client whose state does not add up.
  std::optional<std::uint32_t> reportedRunning;
};

struct DriverDescription {
  bool installed = true;
  std::string contractId;  // 64 lower-case hex characters for a compatible build
  std::string version;     // CFBundleVersion of the driver bundle
  std::string name = "Corvale";
  std::string manufacturer = "Quarrytone";
  double sampleRate = 48000;
  std::uint32_t bufferFrameSize = 512;
  std::uint32_t channels = 2;
  float level = 1.0f;
  bool muted = false;
};

struct Scenario {
  std::string name;
  std::string ownBundleId = "com.quarrytone.corvale";  // the calling process
  std::vector<DeviceDescription> devices;              // in device-list order
  DriverDescription driver;
  std::string defaultOutput;        // UID
  std::string defaultSystemOutput;  // UID
  std::vector<ProcessDescription> processes;
};

// The contract identifier of the driver build in the default scenario.
inline constexpr const char* kDefaultDriverContractId =
    "5d0c3e8f1a9b47c2b6e4f0a7d3c91e8b2f6a4d07c5e93b1a8f2d6c4e0b7a9f31";

// Parses a scenario; the reason on malformed input.
foundation::Result<Scenario> parseScenario(std::string_view json);
foundation::Result<Scenario> loadScenarioFile(const std::string& path);

// The built-in default machine: built-in speakers, a USB interface with eight
// outputs and two inputs, a display output and the companion driver.
const Scenario& defaultScenario();
// The JSON text of the default scenario (the same as scenarios/default.json).
std::string_view defaultScenarioJson();

// The driver's device as the model builds it from the driver section.
DeviceDescription driverDeviceDescription(const DriverDescription& driver);

}  // namespace ostrel::simaudio
