// A controller state over the simulated audio system, for the route tests:
// machines built from a few devices, a manual clock that the state's polling
// sleep advances, and short ways to read what the driver holds.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/Port.h"
#include "controller/internal/State.h"
#include "controller/tests/TestHost.h"
#include "platform/simaudio/Model.h"
#include "settings/OutputPairs.h"
#include "settings/Settings.h"

namespace ostrel::controller::test {

inline constexpr const char* kSpeakersUID = "BuiltInSpeakerDevice";
inline constexpr const char* kDriverUID = simaudio::kDriverDeviceUid;
inline constexpr const char* kStudioUID = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";
inline constexpr const char* kAlphaUID = "AppleUSBAudioEngine:Acme:Alpha 4:11:1";
inline constexpr const char* kBetaUID = "AppleUSBAudioEngine:Bolt:Beta 2:22:1";
inline constexpr const char* kPhonesUID = "PhonesDevice";
inline constexpr const char* kStarting = "Starting Corvale audio engine …";

inline simaudio::DeviceSpec speakersSpec(float level = 0.5f) {
  simaudio::DeviceSpec d;
  d.uid = kSpeakersUID;
  d.name = "MacBook Pro Speakers";
  d.model = "Built-in Output";
  d.manufacturer = "Apple Inc.";
  d.transport = simaudio::transport::kBuiltIn;
  d.outputStreams = {simaudio::StreamSpec{2, simaudio::terminal::kSpeaker}};
  d.volume.elements = {0, 1, 2};
  d.volume.level = level;
  d.hasMute = true;
  return d;
}

// An interface without a native volume of its own (what the engine is for).
inline simaudio::DeviceSpec interfaceSpec(std::string uid, std::string name,
                                          std::uint32_t channels = 2,
                                          std::string manufacturer = "Maker") {
  simaudio::DeviceSpec d;
  d.uid = std::move(uid);
  d.name = std::move(name);
  d.model = d.name;
  d.manufacturer = std::move(manufacturer);
  d.transport = simaudio::transport::kUsb;
  d.outputStreams = {simaudio::StreamSpec{channels, simaudio::terminal::kLine}};
  return d;
}

inline simaudio::DeviceSpec studioSpec() {
  return interfaceSpec(kStudioUID, "Studio 8", 8, "Quarrytone Audio");
}
inline simaudio::DeviceSpec alphaSpec() {
  return interfaceSpec(kAlphaUID, "Alpha 4", 4, "Acme");
}
inline simaudio::DeviceSpec betaSpec() {
  return interfaceSpec(kBetaUID, "Beta 2", 2, "Bolt");
}

// USB headphones with a volume of their own.
inline simaudio::DeviceSpec phonesSpec() {
  simaudio::DeviceSpec d = interfaceSpec(kPhonesUID, "Phones", 2, "Acme");
  d.outputStreams = {simaudio::StreamSpec{2, simaudio::terminal::kHeadphones}};
  d.volume.elements = {0};
  d.volume.level = 0.4f;
  return d;
}

inline simaudio::DeviceSpec bluetoothSpec(std::string uid, std::string name,
                                          std::uint32_t channels) {
  simaudio::DeviceSpec d = interfaceSpec(std::move(uid), std::move(name), channels, "Pods");
  d.transport = simaudio::fourCC("blue");
  d.outputStreams = {simaudio::StreamSpec{channels, simaudio::terminal::kHeadphones}};
  return d;
}

inline simaudio::Scenario machine(std::vector<simaudio::DeviceSpec> devices,
                                  const std::string& defaultOutput = kSpeakersUID,
                                  const std::string& systemOutput = "") {
  simaudio::Scenario s;
  s.name = "route";
  s.devices = std::move(devices);
  s.driver.installed = true;
  s.driver.contractId = simaudio::kDefaultDriverContractId;
  s.defaultOutput = defaultOutput;
  s.defaultSystemOutput = systemOutput.empty() ? defaultOutput : systemOutput;
  return s;
}

// The volume intent journal lives under HOME: this test program gets a private,
// empty home folder of its own, removed at exit.
inline void isolateHome() {
  static const bool done = [] {
    char pattern[] = "/tmp/corvale-ctlB-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) return false;
    static std::string home = made;
    setenv("HOME", home.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(home, ignored);
    });
    return true;
  }();
  ASSERT_TRUE(done);
}

class RouteTest : public ::testing::Test {
 protected:
  RecordingHost host;
  ManualTime time;
  std::shared_ptr<simaudio::Model> model;
  std::unique_ptr<Controller::State> state;

  ~RouteTest() override {
    // The state waits for nothing itself; a job in flight holds what it touches.
    state.reset();
  }

  // A state over `scenario`, volume control on, the resolve window starting now.
  void start(const simaudio::Scenario& scenario, std::optional<std::string> contract = std::string(
                                                     simaudio::kDefaultDriverContractId)) {
    isolateHome();
    state.reset();
    model = std::make_shared<simaudio::Model>(scenario);
    Dependencies deps = makeDependencies(&host, time);
    deps.port = hal::makeCoreAudioPort(model);
    deps.expectedContractID = std::move(contract);
    state = std::make_unique<Controller::State>(std::move(deps));
    state->sleepMs = [clock = time](std::int64_t ms) mutable {
      clock.advance(std::chrono::milliseconds(ms));
    };
    state->enabled = true;
    state->resolveWindowAt = now();
  }

  std::int64_t now() const { return static_cast<std::int64_t>(time.now()); }
  void advance(std::int64_t ms) { time.advance(std::chrono::milliseconds(ms)); }
  hal::ObjectID id(const std::string& uid) const { return model->deviceId(uid); }
  foundation::UserDefaults* defaults() const { return state->deps.defaults.get(); }
  settings::Snapshot saved() const { return settings::load(defaults()); }

  // The snapshot target with this UID (after a refresh).
  output::Target targetOf(const std::string& uid) {
    EXPECT_TRUE(state->refresh());
    const output::Target* found = state->snapshot.find(uid);
    EXPECT_NE(found, nullptr) << uid;
    return found != nullptr ? *found : output::Target{};
  }

  engine::Volume driverVolume() {
    return state->engine->readVolume(id(kDriverUID), std::chrono::milliseconds(250));
  }
  // The driver's level as another application would set it.
  void setDriverLevel(float level) { ASSERT_TRUE(model->setDriverVolumeByOther(level)); }

  // The target UID of the control record the driver last accepted; empty before one.
  std::string driverTarget() const {
    const cf::Bytes bytes = model->lastEngineControl();
    if (bytes.size() != sizeof(driverproperty::CREngineControl)) return {};
    driverproperty::CREngineControl control;
    std::memcpy(&control, bytes.data(), sizeof control);
    return std::string(control.targetUID, strnlen(control.targetUID, sizeof control.targetUID));
  }
  bool driverEnabled() const {
    const cf::Bytes bytes = model->lastEngineControl();
    if (bytes.size() != sizeof(driverproperty::CREngineControl)) return false;
    driverproperty::CREngineControl control;
    std::memcpy(&control, bytes.data(), sizeof control);
    return control.enabled != 0;
  }

  // Events of a category as texts.
  std::vector<std::string> texts(const std::string& category) const {
    std::vector<std::string> out;
    for (const Event& e : host.eventsOf(category)) out.push_back(e.text);
    return out;
  }
  void saveSetting(const char* key, const std::string& value) {
    if (std::string_view(key) == "targetDeviceUID") {
      ASSERT_TRUE(settings::saveTargetUID(defaults(), value));
    } else {
      ASSERT_TRUE(settings::saveCorvaleTargetUID(defaults(), value));
    }
  }
};

}  // namespace ostrel::controller::test
