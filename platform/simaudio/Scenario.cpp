#include "platform/simaudio/Scenario.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "platform/simaudio/Hal.h"

namespace ostrel::simaudio {

namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

// A four-character code: a 4-byte string or a number.
std::uint32_t code(const json& j, const char* field) {
  if (j.is_number_unsigned()) return j.get<std::uint32_t>();
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    if (s.size() != 4) fail(std::string(field) + ": a code must have 4 characters");
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
  }
  fail(std::string(field) + ": expected a code");
}

template <class T>
void take(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const json::exception&) {
    fail(std::string(key) + ": wrong type");
  }
}

void takeCode(const json& obj, const char* key, std::uint32_t& out) {
  auto it = obj.find(key);
  if (it != obj.end() && !it->is_null()) out = code(*it, key);
}

std::vector<StreamSpec> streams(const json& obj, const char* key) {
  std::vector<StreamSpec> out;
  auto it = obj.find(key);
  if (it == obj.end()) return out;
  if (!it->is_array()) fail(std::string(key) + ": expected an array");
  for (const json& s : *it) {
    if (!s.is_object()) fail(std::string(key) + ": expected objects");
    StreamSpec spec;
    take(s, "channels", spec.channels);
    takeCode(s, "terminal", spec.terminal);
    if (spec.channels == 0 || spec.channels > 64) fail(std::string(key) + ": channels 1 to 64");
    out.push_back(spec);
  }
  return out;
}

DeviceSpec device(const json& d) {
  if (!d.is_object()) fail("devices: expected objects");
  DeviceSpec spec;
  take(d, "uid", spec.uid);
  if (spec.uid.empty()) fail("device: uid missing");
  take(d, "name", spec.name);
  take(d, "model", spec.model);
  take(d, "manufacturer", spec.manufacturer);
  takeCode(d, "transport", spec.transport);
  take(d, "sampleRate", spec.sampleRate);
  take(d, "sampleRates", spec.sampleRates);
  take(d, "actualRateOffset", spec.actualRateOffset);
  take(d, "bufferFrameSize", spec.bufferFrameSize);
  if (auto it = d.find("bufferFrameSizeRange"); it != d.end()) {
    if (!it->is_array() || it->size() != 2) fail("bufferFrameSizeRange: two numbers");
    spec.bufferFrameSizeMin = (*it)[0].get<std::uint32_t>();
    spec.bufferFrameSizeMax = (*it)[1].get<std::uint32_t>();
  }
  take(d, "alive", spec.alive);
  take(d, "canBeDefault", spec.canBeDefault);
  take(d, "canBeSystemDefault", spec.canBeSystemDefault);
  spec.outputStreams = streams(d, "outputStreams");
  spec.inputStreams = streams(d, "inputStreams");
  if (auto it = d.find("preferredStereo"); it != d.end()) {
    if (!it->is_array() || it->size() != 2) fail("preferredStereo: two channels");
    spec.preferredLeft = (*it)[0].get<std::uint32_t>();
    spec.preferredRight = (*it)[1].get<std::uint32_t>();
  }
  take(d, "hogPid", spec.hogPid);
  if (auto it = d.find("volume"); it != d.end()) {
    if (!it->is_object()) fail("volume: expected an object");
    take(*it, "elements", spec.volume.elements);
    take(*it, "level", spec.volume.level);
    take(*it, "deviceProperty", spec.volume.deviceProperty);
    take(*it, "controls", spec.volume.controls);
  }
  take(d, "mute", spec.hasMute);
  take(d, "muted", spec.muted);
  take(d, "plugged", spec.plugged);
  if (!(spec.sampleRate > 0)) fail("sampleRate must be positive");
  if (spec.bufferFrameSize == 0) fail("bufferFrameSize must be positive");
  for (std::uint32_t e : spec.volume.elements)
    if (e > spec.outputChannels()) fail("volume: element beyond the output channels");
  return spec;
}

Scenario scenario(const json& j) {
  if (!j.is_object()) fail("scenario: expected an object");
  Scenario s;
  take(j, "name", s.name);
  take(j, "ownBundleId", s.ownBundleId);
  if (auto it = j.find("devices"); it != j.end()) {
    if (!it->is_array()) fail("devices: expected an array");
    for (const json& d : *it) {
      DeviceSpec spec = device(d);
      if (spec.uid == kDriverDeviceUid)
        fail("devices: the driver's device is declared by \"driver\"");
      for (const DeviceSpec& other : s.devices)
        if (other.uid == spec.uid) fail("devices: duplicate uid " + spec.uid);
      s.devices.push_back(std::move(spec));
    }
  }
  if (auto it = j.find("driver"); it != j.end()) {
    if (!it->is_object()) fail("driver: expected an object");
    take(*it, "installed", s.driver.installed);
    take(*it, "contractId", s.driver.contractId);
    take(*it, "version", s.driver.version);
    take(*it, "name", s.driver.name);
    take(*it, "manufacturer", s.driver.manufacturer);
    take(*it, "sampleRate", s.driver.sampleRate);
    take(*it, "bufferFrameSize", s.driver.bufferFrameSize);
    take(*it, "channels", s.driver.channels);
    take(*it, "level", s.driver.level);
    take(*it, "muted", s.driver.muted);
    if (s.driver.channels < 1 || s.driver.channels > 64) fail("driver: channels 1 to 64");
    if (!(s.driver.level >= 0.0f && s.driver.level <= 1.0f)) fail("driver: level 0 to 1");
  } else {
    s.driver.installed = false;
  }
  take(j, "defaultOutput", s.defaultOutput);
  take(j, "defaultSystemOutput", s.defaultSystemOutput);
  if (auto it = j.find("processes"); it != j.end()) {
    if (!it->is_array()) fail("processes: expected an array");
    for (const json& p : *it) {
      if (!p.is_object()) fail("processes: expected objects");
      ProcessSpec spec;
      take(p, "pid", spec.pid);
      take(p, "bundleId", spec.bundleId);
      take(p, "output", spec.outputDevices);
      take(p, "input", spec.inputDevices);
      take(p, "signal", spec.signal);
      if (auto r = p.find("reportedRunning"); r != p.end() && !r->is_null()) {
        if (!r->is_number_unsigned() || r->get<std::uint64_t>() > 0xFFFFFFFFu)
          fail("reportedRunning: expected a 32-bit number");
        spec.reportedRunning = r->get<std::uint32_t>();
      }
      if (spec.pid <= 0) fail("process: pid must be positive");
      s.processes.push_back(std::move(spec));
    }
  }
  return s;
}

}  // namespace

std::uint32_t DeviceSpec::outputChannels() const {
  std::uint32_t n = 0;
  for (const StreamSpec& s : outputStreams) n += s.channels;
  return n;
}

std::uint32_t DeviceSpec::inputChannels() const {
  std::uint32_t n = 0;
  for (const StreamSpec& s : inputStreams) n += s.channels;
  return n;
}

std::optional<Scenario> parseScenario(std::string_view text, std::string* error) {
  try {
    return scenario(json::parse(text.begin(), text.end()));
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  } catch (...) {
    if (error) *error = "unreadable scenario";
  }
  return std::nullopt;
}

std::optional<Scenario> loadScenarioFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parseScenario(text.str(), error);
}

const Scenario& defaultScenario() {
  static const Scenario s = [] {
    std::string error;
    std::optional<Scenario> parsed = parseScenario(defaultScenarioJson(), &error);
    if (!parsed) {
      std::fprintf(stderr, "simaudio: built-in scenario unreadable: %s\n", error.c_str());
      return Scenario{};
    }
    return *parsed;
  }();
  return s;
}

DeviceSpec driverDeviceSpec(const DriverSpec& driver) {
  DeviceSpec d;
  d.uid = kDriverDeviceUid;
  d.name = driver.name;
  d.model = driver.name;
  d.manufacturer = driver.manufacturer;
  d.transport = transport::kVirtual;
  d.sampleRate = driver.sampleRate;
  d.sampleRates = {44100, 48000, 88200, 96000};
  bool listed = false;
  for (double r : d.sampleRates) listed = listed || r == driver.sampleRate;
  if (!listed) d.sampleRates.push_back(driver.sampleRate);
  d.bufferFrameSize = driver.bufferFrameSize;
  d.bufferFrameSizeMin = std::min<std::uint32_t>(14, driver.bufferFrameSize);
  d.bufferFrameSizeMax = std::max<std::uint32_t>(4096, driver.bufferFrameSize);
  d.outputStreams = {StreamSpec{driver.channels, terminal::kLine}};
  d.preferredLeft = 1;
  d.preferredRight = driver.channels >= 2 ? 2 : 1;
  d.volume.elements = {0};
  d.volume.level = driver.level;
  d.hasMute = true;
  d.muted = driver.muted;
  return d;
}

}  // namespace ostrel::simaudio
