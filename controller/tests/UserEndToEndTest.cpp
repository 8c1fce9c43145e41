// The controller driven as the application drives it: every operation on its
// own serial queue, a 250 ms tick from a timer on that queue, and the
// simulated audio system changing underneath. The timer and the controller
// share a manual clock that the test moves a heartbeat at a time while it
// waits for a condition, with generous limits; no fixed sleep decides a result.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/DriverAccess.h"
#include "audio/DriverRecords.h"
#include "controller/Controller.h"
#include "controller/internal/State.h"
#include "controller/tests/ControllerRig.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"
#include "platform/simaudio/Model.h"
#include "settings/OutputPairs.h"
#include "settings/Settings.h"

namespace ostrel::controller {
namespace {

using namespace std::chrono_literals;
using test::kSpeakersUID;
using test::kStudioUID;

constexpr const char* kHeadphonesUID = "BT-Headphones-00-11-22";
constexpr auto kLimit = 30s;  // generous: the machine may be loaded

// Records the events from the control queue; read from the test thread.
class LockedHost : public Host {
 public:
  void changed(const View&) override {}
  void cue(const controller::ConnectionCueNotice&) override {}
  void record(const Event& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  bool hasEvent(const std::string& category, const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const Event& event : events_) {
      if (event.category == category && event.text == text) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

simaudio::Scenario machine() {
  simaudio::Scenario scenario = simaudio::defaultScenario();
  simaudio::DeviceDescription phones;
  phones.uid = kHeadphonesUID;
  phones.name = "Travel Headphones";
  phones.manufacturer = "Quarrytone Audio";
  phones.transport = simaudio::fourCC("blue");
  phones.outputStreams = {simaudio::StreamDescription{2, simaudio::terminal::kHeadphones}};
  phones.volume.elements = {0};
  phones.volume.level = 0.5f;
  scenario.devices.push_back(phones);
  return scenario;
}

// The application's side: the control queue, the controller living on it, and
// the tick timer.
class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    model = std::make_shared<simaudio::Model>(machine());
    defaults = std::make_shared<foundation::UserDefaults>("");
    ASSERT_TRUE(settings::saveVolumeEnabled(defaults.get(), false));
    queue = dispatch::Queue::create("com.quarrytone.corvale.control-test");
    ASSERT_TRUE(queue);
    ASSERT_TRUE(queue->sync([this] {
      Dependencies deps;
      deps.port = audio::makeCoreAudioPort(model);
      // Only a hung call should reach a time limit: on a loaded machine one audio
      // call may outlast the 250 ms read budget, and the call behind it finds the
      // queue busy. The clock moves only between ticks, so the waits follow the calls.
      deps.clock = clock;
      deps.defaults = defaults;
      deps.expectedContractID = std::string(simaudio::kDefaultDriverContractId);
      deps.processName = [](std::int32_t) { return std::string(); };
      deps.host = &host;
      controller = std::make_unique<Controller>(std::move(deps));
      s = &testing::ControllerProbe::state(*controller);
      controller->launch();
    }));
    timer = dispatch::Timer::create(
        queue,
        [this] {
          if (controller) controller->tick();
        },
        clock);
    ASSERT_TRUE(timer);
    timer->schedule(250ms, 250ms, 10ms);
    timer->resume();
  }

  void TearDown() override {
    model->release();
    stopTicks();
    if (queue) {
      (void)queue->sync([this] { controller.reset(); });
    }
  }

  void stopTicks() {
    ticking = false;
    if (timer) timer->cancel();
    if (queue) (void)queue->sync([] {});
  }

  // Runs `op` on the control queue and hands back its result.
  template <typename Op>
  auto run(Op op) {
    decltype(op(*controller)) result{};
    EXPECT_TRUE(queue->sync([&] { result = op(*controller); }));
    return result;
  }

  // Polls `condition` on the control queue until it holds or `limit` passed,
  // moving the clock a heartbeat on (one tick) between looks.
  bool waitFor(const std::function<bool(const Controller::State&)>& condition,
               std::chrono::milliseconds limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool met = false;
      if (!queue->sync([&] { met = condition(*s); })) return false;
      if (met) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (ticking) clock->advance(250ms);
      std::this_thread::sleep_for(20ms);
    }
  }

  // Waits until the route plays audibly on `uid` with the status "Active".
  bool waitActive(const std::string& uid) {
    return waitFor([uid](const Controller::State& st) {
      return st.parts().route() == Route::engine && st.parts().activeTargetUID() == uid && st.parts().publishing().status() == Status::active;
    });
  }

  // The status text, read on the control queue.
  std::string statusText() {
    return run([](Controller& c) { return c.view().statusText; });
  }

  audio::ObjectID defaultOutput() { return test::defaultOutput(*model); }
  audio::CREngineControl driverControl() const { return test::driverControl(*model); }

  std::optional<float> savedLevel(std::uint32_t left, std::uint32_t right) {
    return settings::outputPairScalar(settings::load(defaults.get()), kStudioUID, left, right);
  }

  // Waits until the level saved for the pair is `level`.
  bool waitSavedLevel(std::uint32_t left, std::uint32_t right, float level) {
    return waitFor([this, left, right, level](const Controller::State&) {
      const std::optional<float> saved = savedLevel(left, right);
      return saved && std::fabs(*saved - level) < 0.001f;
    });
  }

  // The driver's level as its own volume state says.
  float driverLevel() {
    return run([](Controller& c) {
      const Controller::State& st = testing::ControllerProbe::state(c);
      return st.parts().services().engine()->readVolume(st.parts().outputs().snapshot().virtualDevice, 250ms).level;
    });
  }

  // Picks the interface and waits until it plays.
  void pickStudio() {
    ASSERT_TRUE(run([](Controller& c) { return c.selectTarget(kStudioUID); }));
    ASSERT_TRUE(waitActive(kStudioUID)) << statusText();
  }

  test::PrivateHome home;  // first: it outlives everything that writes into it
  std::shared_ptr<simaudio::Model> model;
  std::shared_ptr<foundation::UserDefaults> defaults;
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(1000000);
  bool ticking = true;  // waitFor moves the clock only while the timer runs
  std::shared_ptr<dispatch::Queue> queue;
  std::unique_ptr<dispatch::Timer> timer;
  LockedHost host;
  std::unique_ptr<Controller> controller;
  const Controller::State* s = nullptr;
};

TEST_F(Live, PickingTheInterfaceMakesItPlayAndRemembersIt) {
  ASSERT_TRUE(waitFor([](const Controller::State& st) { return st.parts().publishing().status() == Status::off; }));
  ASSERT_NO_FATAL_FAILURE(pickStudio());
  EXPECT_EQ(defaultOutput(), model->deviceId(simaudio::kDriverDeviceUid));
  EXPECT_EQ(driverControl().enabled, 1u);
  // The audible confirmation saves the target for the next launch.
  ASSERT_TRUE(waitFor([this](const Controller::State&) {
    return settings::load(defaults.get()).targetDeviceUID == kStudioUID;
  }));
  EXPECT_TRUE(settings::load(defaults.get()).volumeEnabled);
  EXPECT_TRUE(host.hasEvent("user", "Target Device: USB interface"));
}

TEST_F(Live, PairSwitchesKeepALevelPerPair) {
  ASSERT_NO_FATAL_FAILURE(pickStudio());
  // The volume keys move the driver level; the tick notices and saves it for 1-2.
  ASSERT_TRUE(model->setDriverVolumeByOther(0.6f));
  ASSERT_TRUE(waitSavedLevel(1, 2, 0.6f));

  // A pair never played starts at the safe level, also when the audio system is slow
  // (the next read of the driver's level takes longer than its budget, as on a busy machine).
  model->afterRead(model->deviceId(simaudio::kDriverDeviceUid),
                   audio::customAddress(audio::selector::kVolumeState), 1,
                   [] { std::this_thread::sleep_for(400ms); });
  ASSERT_TRUE(run([](Controller& c) { return c.selectPair(kStudioUID, 3, 4); }));
  EXPECT_NEAR(driverLevel(), 0.1f, 0.001f);
  EXPECT_EQ(driverControl().outputLeft, 3u);
  ASSERT_TRUE(model->setDriverVolumeByOther(0.25f));
  ASSERT_TRUE(waitSavedLevel(3, 4, 0.25f));

  // Back on 1-2 the level returns to 1-2's, and 3-4's is kept.
  ASSERT_TRUE(run([](Controller& c) { return c.selectPair(kStudioUID, 1, 2); }));
  EXPECT_NEAR(driverLevel(), 0.6f, 0.001f);
  EXPECT_EQ(driverControl().outputLeft, 1u);
  ASSERT_TRUE(run([](Controller& c) { return c.selectPair(kStudioUID, 3, 4); }));
  EXPECT_NEAR(driverLevel(), 0.25f, 0.001f);
  EXPECT_TRUE(waitActive(kStudioUID));
  EXPECT_NEAR(*savedLevel(1, 2), 0.6f, 0.001f);
}

TEST_F(Live, UnpluggedInterfaceComesBackOnItsOwn) {
  ASSERT_NO_FATAL_FAILURE(pickStudio());
  ASSERT_TRUE(model->unplug(kStudioUID));
  ASSERT_TRUE(waitFor([](const Controller::State& st) {
    return st.parts().route() == Route::waiting && st.parts().publishing().status() == Status::interfaceDisconnected;
  })) << statusText();
  EXPECT_TRUE(waitFor([this](const Controller::State&) {
    return defaultOutput() == model->deviceId(kSpeakersUID);
  }));

  ASSERT_NE(model->plug(kStudioUID), 0u);
  ASSERT_TRUE(waitActive(kStudioUID)) << statusText();
  EXPECT_EQ(defaultOutput(), model->deviceId(simaudio::kDriverDeviceUid));
}

TEST_F(Live, AnotherApplicationChoosingHeadphonesSwitchesVolumeControlOff) {
  ASSERT_NO_FATAL_FAILURE(pickStudio());
  const audio::ObjectID phones = model->deviceId(kHeadphonesUID);
  ASSERT_NE(phones, 0u);
  ASSERT_EQ(
      model->setAsOther(simaudio::kSystemObject, test::global(simaudio::selector::kDefaultOutput),
                        sizeof phones, &phones),
      0);

  ASSERT_TRUE(waitFor([](const Controller::State& st) {
    return !st.parts().enabled() && st.parts().route() == Route::none && st.parts().publishing().status() == Status::off;
  })) << statusText();
  EXPECT_TRUE(
      run([](Controller& c) { return c.view().statusText; }).starts_with("Volume control off · "));
  EXPECT_FALSE(settings::load(defaults.get()).volumeEnabled);
  EXPECT_EQ(driverControl().enabled, 0u);
  EXPECT_EQ(defaultOutput(), phones);
}

TEST_F(Live, SleepPausesAndWakeResumes) {
  ASSERT_NO_FATAL_FAILURE(pickStudio());
  run([](Controller& c) {
    c.willSleep();
    return true;
  });
  EXPECT_EQ(run([](Controller& c) { return c.view().status; }), Status::sleeping);
  EXPECT_EQ(driverControl().enabled, 0u);
  // The driver stays the system's output across sleep.
  EXPECT_EQ(defaultOutput(), model->deviceId(simaudio::kDriverDeviceUid));

  run([](Controller& c) {
    c.didWake();
    return true;
  });
  ASSERT_TRUE(waitActive(kStudioUID)) << statusText();
  EXPECT_EQ(driverControl().enabled, 1u);
}

TEST_F(Live, AudioServiceRestartRebuildsTheRoute) {
  ASSERT_NO_FATAL_FAILURE(pickStudio());
  model->restartService();
  ASSERT_TRUE(waitFor([](const Controller::State& st) { return st.parts().route() != Route::engine; }));
  ASSERT_TRUE(waitActive(kStudioUID)) << statusText();
  EXPECT_EQ(defaultOutput(), model->deviceId(simaudio::kDriverDeviceUid));
  EXPECT_EQ(driverControl().enabled, 1u);
}

TEST_F(Live, QuitHandsTheOutputBackToTheSpeakers) {
  ASSERT_NO_FATAL_FAILURE(pickStudio());
  controller->revokeWritesForQuit();  // the main thread's part
  stopTicks();
  run([](Controller& c) {
    c.quit();
    return true;
  });
  EXPECT_EQ(driverControl().enabled, 0u);
  EXPECT_EQ(defaultOutput(), model->deviceId(kSpeakersUID));
  EXPECT_TRUE(host.hasEvent("app", "Quit"));
}

TEST_F(Live, QuitWithAHungAudioCallLeavesTheEngineAsItIs) {
  ASSERT_NO_FATAL_FAILURE(pickStudio());
  stopTicks();
  model->hang();
  // The tick's next audio call blocks; its wait runs out and the call stays in flight.
  ASSERT_TRUE(queue->async([this] { controller->tick(); }));
  ASSERT_TRUE(model->waitForBlockedCalls(1, kLimit));
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (clock->pendingAlarms() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(clock->pendingAlarms(), 1u);
  clock->advance(1min);
  controller->revokeWritesForQuit();
  // Quit polls the hung call on the controller's clock: move it on by each pause
  // as the pause begins, until quit gives up on the call.
  std::atomic<bool> quitting{true};
  std::thread pauses([&] {
    while (quitting.load()) {
      if (clock->pendingAlarms() > 0)
        clock->advance(10ms);
      else
        std::this_thread::yield();
    }
  });
  run([](Controller& c) {
    c.quit();
    return true;
  });
  quitting.store(false);
  pauses.join();
  EXPECT_TRUE(host.hasEvent("app", "Quit with a hung audio system call; engine left as is"));
  model->release();
  ASSERT_TRUE(waitFor([](const Controller::State& st) { return !st.parts().services().queue()->inFlight(); }));
  EXPECT_EQ(driverControl().enabled, 1u);
  EXPECT_EQ(defaultOutput(), model->deviceId(simaudio::kDriverDeviceUid));
}

}  // namespace
}  // namespace ostrel::controller
