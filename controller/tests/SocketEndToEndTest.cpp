// The controller with the production port over the socket against a real
// simaudiod on a temporary root: launch, the route becomes active, off and on,
// unplug and replug, sleep and wake, and quit hands both defaults back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "audio/Port.h"
#include "controller/Controller.h"
#include "controller/tests/ControllerRig.h"
#include "controller/tests/TestHost.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/simaudio/Client.h"
#include "platform/simaudio/testing/ServerFixture.h"
#include "settings/Settings.h"

namespace ostrel::controller {
namespace {

using namespace std::chrono_literals;
using simaudio::testing::Daemon;
using simaudio::testing::TempRoot;

class SocketEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    ASSERT_TRUE(daemon_.start(CORVALE_SIMAUDIOD, root_)) << daemon_.errorOutput();
    defaults_ = std::make_shared<foundation::UserDefaults>("");
    ASSERT_TRUE(settings::saveVolumeEnabled(defaults_.get(), true));
    ASSERT_TRUE(settings::saveTargetUID(defaults_.get(), test::kStudioUID));

    // Only a hung call should reach a time limit: on a loaded machine a real
    // call may take longer than the production limits allow, so the client's
    // limit is generous and the controller's clock moves only between ticks.
    simaudio::ClientOptions options;
    options.socketPath = daemon_.socket();
    options.timeout = 30s;
    Dependencies deps;
    deps.port = audio::makeCoreAudioPort(simaudio::connectToServer(options));
    deps.clock = clock_;
    ASSERT_NE(deps.port, nullptr);
    deps.defaults = defaults_;
    deps.expectedContractID = std::string(simaudio::kDefaultDriverContractId);
    deps.processName = [](std::int32_t) { return std::string(); };
    deps.host = &host_;
    controller_ = std::make_unique<Controller>(std::move(deps));
  }

  void TearDown() override { controller_.reset(); }

  // Ticks every 50 ms (the heartbeat, faster; the controller's clock moves by
  // a heartbeat each time) until `done` holds, at most 20 s.
  bool tickUntil(const std::function<bool(const View&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      clock_->advance(250ms);
      controller_->tick();
      if (done(controller_->view())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  static bool playing(const View& v) {
    return v.route == Route::engine && v.functional && v.status == Status::active;
  }

  nlohmann::json server() {
    const simaudio::ControlReply reply =
        simaudio::sendControl(daemon_.socket(), R"({"op":"state"})", 5s);
    EXPECT_TRUE(reply.reached);
    return nlohmann::json::parse(reply.text, nullptr, false);
  }
  bool control(const std::string& op, const std::string& uid) {
    const std::string request = nlohmann::json{{"op", op}, {"uid", uid}}.dump();
    return simaudio::sendControl(daemon_.socket(), request, 5s).done;
  }

  test::PrivateHome home_;
  TempRoot root_;
  Daemon daemon_;
  test::RecordingHost host_;
  std::shared_ptr<foundation::UserDefaults> defaults_;
  std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>(1000000);
  std::unique_ptr<Controller> controller_;
};

TEST_F(SocketEndToEnd, TheRouteLivesThroughOffOnUnplugSleepAndQuit) {
  controller_->launch();
  ASSERT_TRUE(tickUntil(playing)) << controller_->view().statusText;
  EXPECT_EQ(controller_->view().status, Status::active);
  EXPECT_EQ(server()["defaultOutput"], test::kDriverUID);

  // Off hands the outputs back; on takes them again.
  ASSERT_TRUE(controller_->setEnabled(false));
  ASSERT_TRUE(tickUntil([](const View& v) { return v.status == Status::off; }))
      << controller_->view().statusText;
  EXPECT_NE(server()["defaultOutput"], test::kDriverUID);
  ASSERT_TRUE(controller_->setEnabled(true));
  ASSERT_TRUE(tickUntil(playing)) << controller_->view().statusText;

  // The interface goes away and comes back.
  ASSERT_TRUE(control("unplug", test::kStudioUID));
  ASSERT_TRUE(tickUntil([](const View& v) {
    return v.route == Route::waiting && v.status == Status::interfaceDisconnected;
  })) << controller_->view().statusText;
  ASSERT_TRUE(control("plug", test::kStudioUID));
  ASSERT_TRUE(tickUntil(playing)) << controller_->view().statusText;

  // Sleep and wake.
  controller_->willSleep();
  EXPECT_EQ(controller_->view().status, Status::sleeping);
  controller_->didWake();
  ASSERT_TRUE(tickUntil(playing)) << controller_->view().statusText;

  // Quit hands both defaults back.
  controller_->revokeWritesForQuit();
  controller_->quit();
  const nlohmann::json state = server();
  EXPECT_NE(state["defaultOutput"], test::kDriverUID);
  EXPECT_NE(state["defaultSystemOutput"], test::kDriverUID);
  EXPECT_FALSE(host_.eventsOf("status").empty());
}

}  // namespace
}  // namespace ostrel::controller
