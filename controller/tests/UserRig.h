// A controller over the simulated audio system for the user-request tests: a
// recording host, a manual clock, an in-memory settings domain and a private
// home folder for the volume intent journal.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/DriverRecords.h"
#include "audio/Engine.h"
#include "audio/Properties.h"
#include "controller/Controller.h"
#include "controller/internal/State.h"
#include "controller/tests/TestHost.h"
#include "platform/simaudio/Model.h"
#include "settings/OutputPairs.h"
#include "settings/Settings.h"

namespace ostrel::controller::test {

using namespace std::chrono_literals;

inline constexpr const char* kSpeakersUID = "BuiltInSpeakerDevice";
inline constexpr const char* kStudioUID = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";
inline constexpr const char* kDisplayUID = "DisplayPort-0610A0B1-Studio-Display";

// The journal of the On setting lives under HOME: every test program that
// saves it gets a private, empty home folder, removed at exit.
inline void isolateHome() {
  static const std::string home = [] {
    char pattern[] = "/tmp/corvale-ctlC-XXXXXX";
    const char* made = mkdtemp(pattern);
    std::string path = made != nullptr ? made : "/tmp";
    setenv("HOME", path.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      const char* h = std::getenv("HOME");
      if (h != nullptr && std::string_view(h).starts_with("/tmp/corvale-ctlC-")) {
        std::filesystem::remove_all(h, ignored);
      }
    });
    return path;
  }();
  (void)home;
}

// The address of one of the driver's own records.
inline hal::PropertyAddress driverRecord(std::uint32_t selector) {
  return hal::PropertyAddress{selector, simaudio::scope::kGlobal, simaudio::kMainElement};
}

inline simaudio::PropertyFault failingWrites() {
  simaudio::PropertyFault fault;
  fault.writeStatus = simaudio::status::kIllegalOperation;
  return fault;
}

inline simaudio::PropertyFault failingReads() {
  simaudio::PropertyFault fault;
  fault.readStatus = simaudio::status::kIllegalOperation;
  return fault;
}

struct Rig {
  std::shared_ptr<simaudio::Model> model;
  ManualTime time;
  RecordingHost host;
  std::unique_ptr<Controller> controller;
  Controller::State* s = nullptr;

  explicit Rig(const simaudio::Scenario& scenario = simaudio::defaultScenario()) {
    isolateHome();
    model = std::make_shared<simaudio::Model>(scenario);
    Dependencies deps = makeDependencies(&host, time);
    deps.port = hal::makeCoreAudioPort(model);
    deps.expectedContractID = std::string(simaudio::kDefaultDriverContractId);
    controller = std::make_unique<Controller>(std::move(deps));
    s = &testing::ControllerProbe::state(*controller);
    // Polls that wait move the manual clock instead.
    s->sleepMs = [t = time](std::int64_t ms) mutable { t.advance(std::chrono::milliseconds(ms)); };
  }

  Controller& c() { return *controller; }
  foundation::UserDefaults* defaults() { return s->deps.defaults.get(); }
  hal::ObjectID driver() const { return model->deviceId(simaudio::kDriverDeviceUid); }

  // Volume control on and the engine playing on `uid`, judged functional.
  void play(std::string_view uid) {
    s->enabled = true;
    ASSERT_TRUE(s->refresh());
    const output::Target* target = s->snapshot.find(uid);
    ASSERT_NE(target, nullptr);
    const output::Target copy = *target;
    ASSERT_TRUE(s->startEngine(copy, false, false));
    s->health();
    ASSERT_EQ(s->route, kRouteEngine);
    ASSERT_TRUE(s->verdict.functional);
  }

  // The driver's volume as the engine reads it.
  engine::Volume driverVolume() { return s->engine->readVolume(driver(), 250ms); }

  // Sets the driver's level and mute as another application would.
  void setDriver(float level, bool muted) {
    ASSERT_TRUE(model->setDriverVolumeByOther(level));
    ASSERT_TRUE(model->setDriverMuteByOther(muted));
  }

  // Levels written to the driver through the guarded write, in order.
  std::vector<float> guardedWrites() const {
    std::vector<float> levels;
    for (const simaudio::Call& call : model->calls()) {
      if (call.op != simaudio::Call::Op::Set ||
          call.address.selector != driverproperty::selector::kGuardedScalar) {
        continue;
      }
      // Written as one data reference, or as raw bytes.
      const cf::Bytes& bytes = call.data.empty() ? call.value.asData() : call.data;
      driverproperty::OstrelGuardedOutputScalar record{};
      if (bytes.size() != sizeof record) continue;
      std::memcpy(&record, bytes.data(), sizeof record);
      levels.push_back(record.level);
    }
    return levels;
  }

  // The driver writes, in order: "level 0.10" for a guarded level write and
  // "control 3-4" for an engine control write (its output pair).
  std::vector<std::string> driverWrites() const {
    std::vector<std::string> writes;
    for (const simaudio::Call& call : model->calls()) {
      if (call.op != simaudio::Call::Op::Set) continue;
      const cf::Bytes& bytes = call.data.empty() ? call.value.asData() : call.data;
      if (call.address.selector == driverproperty::selector::kGuardedScalar) {
        driverproperty::OstrelGuardedOutputScalar record{};
        if (bytes.size() != sizeof record) continue;
        std::memcpy(&record, bytes.data(), sizeof record);
        char text[32];
        std::snprintf(text, sizeof text, "level %.2f", static_cast<double>(record.level));
        writes.push_back(text);
      } else if (call.address.selector == driverproperty::selector::kEngineControl) {
        driverproperty::CREngineControl record{};
        if (bytes.size() != sizeof record) continue;
        std::memcpy(&record, bytes.data(), sizeof record);
        writes.push_back("control " + std::to_string(record.outputLeft) + "-" +
                         std::to_string(record.outputRight));
      }
    }
    return writes;
  }

  // The last engine control the driver accepted.
  driverproperty::CREngineControl driverControl() const {
    driverproperty::CREngineControl record{};
    const cf::Bytes bytes = model->lastEngineControl();
    if (bytes.size() == sizeof record) std::memcpy(&record, bytes.data(), sizeof record);
    return record;
  }

  // Waits (at most 10 s) until no audio job is in flight.
  void waitIdle() {
    for (int i = 0; i < 1000 && s->queue->inFlight(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(s->queue->inFlight());
  }
  // The next read of one of the driver's records takes `delay`, so a caller
  // with a shorter budget stops waiting for it.
  void slowNextRead(std::uint32_t selector, std::chrono::milliseconds delay) {
    model->afterRead(driver(), driverRecord(selector), 1,
                     [delay] { std::this_thread::sleep_for(delay); });
  }

  // The user events' texts.
  std::vector<std::string> userLines() const {
    std::vector<std::string> lines;
    for (const Event& event : host.eventsOf("user")) lines.push_back(event.text);
    return lines;
  }
};

}  // namespace ostrel::controller::test
