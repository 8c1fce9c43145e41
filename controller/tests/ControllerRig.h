// A controller over the simulated audio system, shared by the controller's
// tests: a simulated machine and its port, a recording host, a manual clock
// that the controller's polling sleep advances, an in-memory settings domain
// and a private home folder for the volume intent journal. It builds a whole
// controller (listeners registered), or a bare state that no listener touches,
// so a test alone decides what the change flags say.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/DriverRecords.h"
#include "controller/Controller.h"
#include "controller/internal/State.h"
#include "controller/tests/TestHost.h"
#include "platform/dispatch/Clock.h"
#include "platform/simaudio/Model.h"
#include "settings/OutputPairs.h"
#include "settings/Settings.h"

namespace ostrel::controller::test {

// ---- the machine ----

inline constexpr const char* kSpeakersUID = "BuiltInSpeakerDevice";
inline constexpr const char* kDriverUID = simaudio::kDriverDeviceUid;
inline constexpr const char* kStudioUID = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";
inline constexpr const char* kAlphaUID = "AppleUSBAudioEngine:Acme:Alpha 4:11:1";
inline constexpr const char* kBetaUID = "AppleUSBAudioEngine:Bolt:Beta 2:22:1";
inline constexpr const char* kPhonesUID = "PhonesDevice";
// The display of the default machine.
inline constexpr const char* kDisplayUID = "DisplayPort-0610A0B1-External-Display";
// A process that plays into the driver.
inline constexpr std::int32_t kPlayerPid = 4242;
inline constexpr const char* kStarting = "Starting Corvale audio engine …";

// The Mac speakers, at `level`.
simaudio::DeviceDescription speakersDescription(float level = 0.5f);
// An interface without a native volume of its own (what the engine is for).
simaudio::DeviceDescription interfaceDescription(std::string uid, std::string name,
                                                 std::uint32_t channels = 2,
                                                 std::string manufacturer = "Maker");
simaudio::DeviceDescription studioDescription();  // eight channels
simaudio::DeviceDescription alphaDescription();   // four channels
simaudio::DeviceDescription betaDescription();    // two channels
// USB headphones with a volume of their own.
simaudio::DeviceDescription phonesDescription();
simaudio::DeviceDescription bluetoothDescription(std::string uid, std::string name,
                                                 std::uint32_t channels);

// `devices` and the driver; the system output follows the default output unless given.
simaudio::Scenario machine(std::vector<simaudio::DeviceDescription> devices,
                           const std::string& defaultOutput = kSpeakersUID,
                           const std::string& systemOutput = "");
// Mac speakers at `speakerLevel`, the Studio interface, headphones and the
// driver; both defaults on `defaults`.
simaudio::Scenario desk(float speakerLevel = 0.5f, const std::string& defaults = kDriverUID);

// A global property on the main element: the system's and the driver's own records.
audio::PropertyAddress global(std::uint32_t selector);
simaudio::PropertyFault readsFail();
simaudio::PropertyFault writesFail();

// The last engine control the driver accepted; all zero before one.
audio::CREngineControl driverControl(const simaudio::Model& model);
// The system's default output (or system output) as the model holds it.
audio::ObjectID defaultOutput(simaudio::Model& model);
audio::ObjectID systemOutput(simaudio::Model& model);

// How the rig builds the controller.
struct RigOptions {
  // The driver contract the application expects.
  std::optional<std::string> contract = std::string(simaudio::kDefaultDriverContractId);
  // Application build, "/", driver build.
  std::string versions;
  // A bare state: no controller, so no listener sets the change flags.
  bool bare = false;
};

class ControllerRig {
 public:
  ControllerRig() = default;
  explicit ControllerRig(const simaudio::Scenario& scenario, RigOptions options = {});
  ~ControllerRig();
  ControllerRig(const ControllerRig&) = delete;
  ControllerRig& operator=(const ControllerRig&) = delete;

  // Declared first: the home outlives everything that may write into it.
  PrivateHome home;
  RecordingHost host;
  // The controller's one clock: time stamps, pauses and the audio job queue's
  // time limits, so no wait times out unless the test moves it.
  ManualTime time;
  // Holds a slow read until waitIdle (or the rig's end) lets it go.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void release();
    void pass();
  };
  std::shared_ptr<Gate> slowRead = std::make_shared<Gate>();
  std::shared_ptr<simaudio::Model> model;
  std::unique_ptr<Controller> controller;  // null for a bare state
  std::unique_ptr<Controller::State> bareState;
  // The state, read-only, and its stages; both over the controller's or the bare state.
  const Controller::State* state = nullptr;
  std::optional<testing::StateDriver> drive;

  // A new machine and controller, replacing any earlier ones; the clock runs on.
  void build(const simaudio::Scenario& scenario, RigOptions options = {});
  // Stores the On setting (and the target, when given; empty removes it) as a
  // user left them and lets the state load them, as launch does; the resolve
  // window starts now.
  void stored(bool on, const std::optional<std::string>& target = std::nullopt);
  // A bare state over `scenario`, volume control on, the resolve window starting now.
  void start(const simaudio::Scenario& scenario,
             std::optional<std::string> contract = std::string(simaudio::kDefaultDriverContractId));

  // Runs after each of the controller's pauses has moved the clock; e.g. a
  // hung call returns once enough time passed.
  void afterEachPause(std::function<void()> step) { *afterPause_ = std::move(step); }

  Controller& c() { return *controller; }
  foundation::UserDefaults* defaults() const { return state->parts().deps().defaults.get(); }
  settings::Snapshot saved() const { return settings::load(defaults()); }
  std::int64_t now() const { return static_cast<std::int64_t>(time.now()); }
  void advance(std::int64_t ms) { time.advance(std::chrono::milliseconds(ms)); }
  audio::ObjectID id(const std::string& uid) const { return model->deviceId(uid); }
  audio::ObjectID driver() const { return id(kDriverUID); }

  // Two engine starts fail: the controller parks automatic resolving.
  void parkAfterFailedStarts();

  // ---- routes ----

  // The snapshot target with this UID (after a refresh).
  audio::Target targetOf(const std::string& uid);
  // The class label the logs and status texts use for a snapshot device; "?" when absent.
  std::string classOf(const std::string& uid) const;
  // Volume control on and a real engine start on `uid`, judged functional.
  void play(const std::string& uid);
  // Volume control on and an engine start on the Studio interface, which then
  // holds both default outputs.
  void engage();
  // Saves `uid` as the last engaged target.
  void saveLastEngaged(const std::string& uid);
  // The playing interface `uid` is unplugged and the tick sees it: the route waits.
  void unplugPlaying(const std::string& uid);
  // Two statistics reads in a row fail: the route's verdict is void.
  void voidVerdict();

  // ---- the driver ----

  // The driver's volume as the engine reads it.
  audio::Volume driverVolume();
  // The driver's level (and mute) as another application would set them.
  void setDriverLevel(float level);
  void setDriver(float level, bool muted);
  audio::CREngineControl driverControl() const { return test::driverControl(*model); }
  // The target UID of the last accepted control; empty before one.
  std::string driverTarget() const;
  bool driverEnabled() const { return driverControl().enabled != 0; }
  bool driverTookAControl() const { return !model->lastEngineControl().empty(); }
  // The driver's statistics reads fail (so no disable is confirmed), or work again.
  void statsUnreadable();
  void statsReadable();

  // ---- the call log ----

  // Writes (or reads) the model saw, of one selector.
  std::size_t writesOf(std::uint32_t selector) const;
  std::size_t readsOf(std::uint32_t selector) const;
  // Levels written to the driver through the guarded write, in order.
  std::vector<float> guardedWrites() const;
  // The driver writes, in order: "level 0.10" for a guarded level write and
  // "control 3-4" for an engine control write (its output pair).
  std::vector<std::string> driverWrites() const;
  // The texts of the events of one category.
  std::vector<std::string> texts(const std::string& category) const;

  // Another process plays into the driver.
  void playerStarts();
  // Another process plays into the driver and the tick starts the keep-alive for it.
  void keepAliveForPlayer();

  // ---- the Mac speakers and the default outputs ----

  audio::Device speakerDevice();
  // The speakers' native level and mute as the output controller reads them.
  float speakerLevel();
  bool speakerMuted();
  audio::ObjectID defaultOutput() { return test::defaultOutput(*model); }
  audio::ObjectID systemOutput() { return test::systemOutput(*model); }
  // The user picks the default output (or the alert output) in the sound settings.
  void pickDefault(const std::string& uid);
  void pickSystem(const std::string& uid);

  // The audio system reports that the device list and the default outputs
  // changed, and the controller's listeners have heard it.
  void notifyChanges();

  // ---- the job queue ----

  // Leaves one call hanging in the audio server, holding the job queue.
  void hangOneCall();
  // Runs `call`, which waits for a call that does not return; the clock
  // moves `budget` on once it waits, so the call times out.
  template <typename Call>
  auto timeOut(std::chrono::milliseconds budget, Call call);
  // Lets the hung call return and waits until the queue is free.
  void releaseHungCall();
  // Lets a slow read go on, then waits (at most 10 s) until no audio job is in flight.
  void waitIdle();
  // The next read of one of the driver's records takes `delay`, so a caller
  // with a shorter budget stops waiting for it. The read moves the clock on
  // once its caller waits and returns only at waitIdle.
  void slowNextRead(std::uint32_t selector, std::chrono::milliseconds delay);

 private:
  // Shared with the controller's pause, which may run on the audio queue.
  std::shared_ptr<std::function<void()>> afterPause_ = std::make_shared<std::function<void()>>();
};

// Advances `clock` by `step` once something waits on it (armed a deadline).
void advanceWhenWaiting(dispatch::ManualClock& clock, std::chrono::milliseconds step);

template <typename Call>
auto ControllerRig::timeOut(std::chrono::milliseconds budget, Call call) {
  std::thread mover([clock = time.clock(), budget] { advanceWhenWaiting(*clock, budget); });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{mover};
  return call();
}

// A test fixture that is a rig.
class ControllerTest : public ::testing::Test, public ControllerRig {};

// A test fixture: the default machine, the engine playing on the Studio interface.
class PlayingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(rig.play(kStudioUID)); }

  ControllerRig rig{simaudio::defaultScenario()};
};

}  // namespace ostrel::controller::test
