// A whole controller over the simulated audio system for the lifecycle tests
// (tick, power, Mac speakers): a recording host, a manual clock that the
// controller's polling sleep advances, an in-memory settings domain and a
// private home folder for the volume intent journal.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/DriverRecords.h"
#include "audio/Properties.h"
#include "controller/Controller.h"
#include "controller/internal/State.h"
#include "controller/tests/TestHost.h"
#include "platform/simaudio/Model.h"
#include "settings/Settings.h"

namespace ostrel::controller::test {

using namespace std::chrono_literals;

inline constexpr const char* kMacUID = "BuiltInSpeakerDevice";
inline constexpr const char* kCorvaleUID = simaudio::kDriverDeviceUid;
inline constexpr const char* kInterfaceUID = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";
inline constexpr const char* kHeadphonesUID = "HeadphonesDevice";
inline constexpr std::int32_t kPlayerPid = 4242;

// The level is a parameter so that a test can start from a known native volume; the single volume
// element and the mute give the speaker helpers of the fixture something to read and set.
inline simaudio::DeviceSpec macSpeakers(float level) {
  simaudio::DeviceSpec d;
  d.uid = kMacUID;
  d.name = "MacBook Pro Speakers";
  d.model = "Built-in Output";
  d.manufacturer = "Apple Inc.";
  d.transport = simaudio::transport::kBuiltIn;
  d.outputStreams = {simaudio::StreamSpec{2, simaudio::terminal::kSpeaker}};
  d.volume.elements = {0};
  d.volume.level = level;
  d.hasMute = true;
  return d;
}

// One stream of eight channels. Volume and mute are not set here and stay at the DeviceSpec
// defaults.
inline simaudio::DeviceSpec usbInterface() {
  simaudio::DeviceSpec d;
  d.uid = kInterfaceUID;
  d.name = "Studio 8";
  d.model = "Studio 8 USB";
  d.manufacturer = "Quarrytone Audio";
  d.transport = simaudio::transport::kUsb;
  d.outputStreams = {simaudio::StreamSpec{8, simaudio::terminal::kLine}};
  return d;
}

// Starts as a copy of the interface, so the manufacturer and the USB transport are shared with it;
// the UID, names, stream and volume are replaced.
inline simaudio::DeviceSpec headphones() {
  simaudio::DeviceSpec d = usbInterface();
  d.uid = kHeadphonesUID;
  d.name = "Phones";
  d.model = "Phones";
  d.outputStreams = {simaudio::StreamSpec{2, simaudio::terminal::kHeadphones}};
  d.volume.elements = {0};
  d.volume.level = 0.4f;
  return d;
}

// Mac speakers, an interface, headphones and the driver; both defaults on `defaults`.
inline simaudio::Scenario desk(float speakerLevel = 0.5f,
                               const std::string& defaults = kCorvaleUID) {
  simaudio::Scenario s;
  s.name = "lifecycle";
  s.devices = {macSpeakers(speakerLevel), usbInterface(), headphones()};
  s.driver.installed = true;
  // The same contract id that build() hands the controller as the expected one, so driver and
  // controller match.
  s.driver.contractId = simaudio::kDefaultDriverContractId;
  s.defaultOutput = defaults;
  s.defaultSystemOutput = defaults;
  return s;
}

inline hal::PropertyAddress systemProperty(std::uint32_t selector) {
  return hal::PropertyAddress{selector, simaudio::scope::kGlobal, simaudio::kMainElement};
}
inline hal::PropertyAddress driverRecord(std::uint32_t selector) {
  return systemProperty(selector);
}

// Sets the read status alone; the write status keeps its default. writesFail() is the mirror
// image, which lets a test break one direction at a time.
inline simaudio::PropertyFault readsFail() {
  simaudio::PropertyFault f;
  f.readStatus = simaudio::status::kIllegalOperation;
  return f;
}
inline simaudio::PropertyFault writesFail() {
  simaudio::PropertyFault f;
  f.writeStatus = simaudio::status::kIllegalOperation;
  return f;
}

// A private, empty home folder (the volume intent journal lives there) for one test.
class PrivateHome {
 public:
  PrivateHome() {
    // Copied into a string at once, because the pointer from getenv may not survive the setenv
    // below.
    if (const char* old = std::getenv("HOME")) old_ = old;
    // mkdtemp replaces the X characters in place, so this has to be a writable array. If it fails,
    // path_ stays empty and HOME is left as it was.
    char pattern[] = "/tmp/corvale-ctlA-XXXXXX";
    if (const char* made = mkdtemp(pattern)) path_ = made;
    if (!path_.empty()) setenv("HOME", path_.c_str(), 1);
  }
  ~PrivateHome() {
    // A HOME that was not set before is removed again, not left behind as an empty string.
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would restore HOME and delete the same folder a second time.
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

 private:
  std::optional<std::string> old_;
  std::string path_;
};

class LifecycleTest : public ::testing::Test {
 protected:
  // Declared first so that HOME already points to the private folder when the other members are
  // built, and is restored only after they are destroyed.
  PrivateHome home;
  RecordingHost host;
  ManualTime time;
  std::shared_ptr<simaudio::Model> model;
  std::unique_ptr<Controller> controller;
  // Borrowed from the controller: null until build(), and replaced by each further build(), so a
  // test must not keep a reference to the state across one.
  Controller::State* state = nullptr;

  ~LifecycleTest() override {
    // A call left hanging in the model must be able to return before the controller is torn down.
    if (model) model->release();
    controller.reset();
  }

  // A controller over `scenario`; `versions` as the application hands it over.
  void build(const simaudio::Scenario& scenario, std::string versions = {}) {
    // A second build() in one test takes the old controller down in the same order as the
    // destructor, before its model is replaced.
    if (model) model->release();
    controller.reset();
    model = std::make_shared<simaudio::Model>(scenario);
    Dependencies deps = makeDependencies(&host, time);
    deps.port = hal::makeCoreAudioPort(model);
    deps.expectedContractID = std::string(simaudio::kDefaultDriverContractId);
    deps.versions = std::move(versions);
    controller = std::make_unique<Controller>(std::move(deps));
    state = &testing::ControllerProbe::state(*controller);
    // Polling waits pass on the manual clock, without real delay. The lambda owns a copy of
    // `time`, and `mutable` is what lets it call advance() on that copy.
    state->sleepMs = [clock = time](std::int64_t ms) mutable {
      clock.advance(std::chrono::milliseconds(ms));
    };
  }

  Controller::State& s() { return *state; }
  foundation::UserDefaults* defaults() { return state->deps.defaults.get(); }
  std::int64_t now() const { return static_cast<std::int64_t>(time.now()); }
  void advance(std::int64_t ms) { time.advance(std::chrono::milliseconds(ms)); }
  hal::ObjectID id(const std::string& uid) const { return model->deviceId(uid); }

  // The route engaged on the interface as an engine start leaves it: the
  // driver runs an enabled control and holds both defaults.
  void engage() {
    // The refresh comes first because publish() below takes the driver from the snapshot. The
    // system defaults are not set here: the scenario must already put both on the driver, as
    // desk() does unless told otherwise.
    ASSERT_TRUE(state->refresh());
    state->enabled = true;
    state->route = kRouteEngine;
    state->activeTargetUID = kInterfaceUID;
    engine::Desired wanted;
    wanted.enabled = true;
    wanted.targetUID = kInterfaceUID;
    const engine::JobResult result = state->engine->publish(state->snapshot.virtualDevice, wanted,
                                                            state->authority->generation(), 2s);
    // Checked twice: the job reports the write, and the model confirms that the driver received an
    // enabled control.
    ASSERT_TRUE(result.written);
    ASSERT_TRUE(driverEnabled());
    state->accepted = defaultroute::Pair{id(kCorvaleUID), id(kCorvaleUID)};
    state->acceptedRecorded = true;
  }

  // The speakers' native level and mute as the output controller reads them.
  float speakerLevel() {
    // Starts outside the range of a level, so a read that delivers nothing can't pass for silence.
    float level = -1.0f;
    EXPECT_TRUE(state->output->readLevel(speakerDevice(), level, 1s));
    return level;
  }
  bool speakerMuted() {
    bool muted = false;
    EXPECT_TRUE(state->output->readMute(speakerDevice(), muted, 1s));
    return muted;
  }
  void setSpeakerLevel(float level) {
    ASSERT_TRUE(
        state->output->setLevel(speakerDevice(), level, false, state->authority->generation(), 1s));
  }
  audio::Device speakerDevice() {
    // EXPECT and not ASSERT, because ASSERT needs a void function. Without speakers the test
    // fails, yet an empty device is returned and no null pointer is followed.
    EXPECT_TRUE(state->refresh());
    const output::Target* speakers = state->builtIn();
    EXPECT_NE(speakers, nullptr);
    return speakers != nullptr ? speakers->device : audio::Device{};
  }

  hal::ObjectID defaultOutput() {
    // Asks the model directly, so the answer doesn't depend on how fresh the controller's snapshot
    // is; 0 remains if the read delivers nothing.
    hal::ObjectID out = 0;
    std::uint32_t size = sizeof out;
    model->getPropertyData(simaudio::kSystemObject,
                           systemProperty(simaudio::selector::kDefaultOutput), 0, nullptr, size,
                           &out);
    return out;
  }
  hal::ObjectID systemOutput() {
    hal::ObjectID out = 0;
    std::uint32_t size = sizeof out;
    model->getPropertyData(simaudio::kSystemObject,
                           systemProperty(simaudio::selector::kDefaultSystemOutput), 0, nullptr,
                           size, &out);
    return out;
  }
  // Another application (the user in the sound settings) picks the default output.
  void userPicks(const std::string& uid) {
    const hal::ObjectID device = id(uid);
    ASSERT_EQ(model->setAsOther(simaudio::kSystemObject,
                                systemProperty(simaudio::selector::kDefaultOutput), sizeof device,
                                &device),
              simaudio::status::kNoError);
  }

  bool driverEnabled() const {
    // False both for a disabled control and for none at all; driverTookAControl() tells the two
    // apart. The size is checked before the copy, since the bytes are empty until a control
    // arrives.
    const cf::Bytes bytes = model->lastEngineControl();
    if (bytes.size() != sizeof(driverproperty::CREngineControl)) return false;
    driverproperty::CREngineControl control;
    std::memcpy(&control, bytes.data(), sizeof control);
    return control.enabled != 0;
  }
  bool driverTookAControl() const { return !model->lastEngineControl().empty(); }

  // Writes the model saw, of one selector.
  std::size_t writesOf(std::uint32_t selector) const {
    // Counts writes to any object, so a selector shared by several devices gives their sum.
    std::size_t n = 0;
    for (const simaudio::Call& call : model->calls()) {
      n += call.op == simaudio::Call::Op::Set && call.address.selector == selector;
    }
    return n;
  }

  std::vector<std::string> texts(const std::string& category) const {
    std::vector<std::string> out;
    for (const Event& event : host.eventsOf(category)) out.push_back(event.text);
    return out;
  }

  // Leaves one call hanging in the audio server, holding the job queue.
  void hangOneCall() {
    // Looked up before the hang, since speakerDevice() refreshes and would get stuck itself.
    const audio::Device device = speakerDevice();
    model->hang();
    float ignored = 0.0f;
    // The read gives up after 1 ms, but the call beneath stays blocked and keeps the queue in
    // flight, which the two checks below confirm.
    EXPECT_FALSE(state->output->readLevel(device, ignored, 1ms));
    ASSERT_TRUE(model->waitForBlockedCalls(1, 5s));
    ASSERT_TRUE(state->queue->inFlight());
  }
  // Lets the hung call return and waits until the queue is free.
  void releaseHungCall() {
    model->release();
    // Real sleeps, at most 500 × 2 ms = 1 s: the blocked call finishes in real time, which the
    // manual clock can't move.
    for (int i = 0; i < 500 && state->queue->inFlight(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(state->queue->inFlight());
  }
};

}  // namespace ostrel::controller::test
