#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "audio/Port.h"
#include "controller/Controller.h"
#include "controller/tests/RouteFixture.h"
#include "controller/tests/TestHost.h"
#include "platform/simaudio/Model.h"
#include "settings/Settings.h"

namespace ostrel::controller {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStudioUID = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";

// The default machine: built-in speakers, the Studio 8 USB interface, a display
// and the companion driver, with the speakers as the macOS output.
TEST(RouteEndToEndTest, DefaultMachinePlaysAudiblyOnTheUSBInterface) {
  test::isolateHome();
  auto model = std::make_shared<simaudio::Model>(simaudio::defaultScenario());
  test::RecordingHost host;
  test::ManualTime time;
  Dependencies deps = test::makeDependencies(&host, time);
  deps.port = hal::makeCoreAudioPort(model);
  deps.expectedContractID = std::string(simaudio::kDefaultDriverContractId);
  // The interface has a usable volume of its own, so it is never picked
  // automatically: the user chose it as Target Device.
  ASSERT_TRUE(settings::saveTargetUID(deps.defaults.get(), kStudioUID));
  ASSERT_TRUE(settings::saveVolumeEnabled(deps.defaults.get(), true));

  Controller controller(std::move(deps));
  Controller::State& state = testing::ControllerProbe::state(controller);
  state.sleepMs = [clock = time](std::int64_t ms) mutable {
    clock.advance(std::chrono::milliseconds(ms));
  };

  controller.launch();
  ASSERT_TRUE(state.enabled);
  for (int n = 0; n < 20 && controller.view().status != Status::active; ++n) {
    time.advance(250ms);
    controller.tick();
  }

  const View view = controller.view();
  EXPECT_EQ(view.status, Status::active);
  EXPECT_EQ(view.statusText, "Active");
  EXPECT_EQ(view.route, kRouteEngine);
  EXPECT_EQ(view.activeTargetUID, kStudioUID);
  EXPECT_TRUE(view.functional);
  EXPECT_TRUE(view.audible);
  ASSERT_FALSE(host.views.empty());
  EXPECT_EQ(host.views.back().status, Status::active);

  // The driver renders to the interface and holds the macOS output; the route
  // was confirmed and remembered.
  EXPECT_EQ(std::string(view.stats.targetUID), kStudioUID);
  ASSERT_TRUE(state.refresh());
  EXPECT_EQ(state.snapshot.defaultOutput, model->deviceId(simaudio::kDriverDeviceUid));
  EXPECT_EQ(settings::load(state.deps.defaults.get()).corvaleTargetDeviceUID, kStudioUID);
  EXPECT_EQ(host.eventsOf("audible").size(), 1u);
}

}  // namespace
}  // namespace ostrel::controller
