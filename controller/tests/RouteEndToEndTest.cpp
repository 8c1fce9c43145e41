#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "controller/tests/ControllerRig.h"
#include "settings/Settings.h"

namespace ostrel::controller {
namespace {

using namespace std::chrono_literals;
using test::kStudioUID;

// The default machine: built-in speakers, the Studio 8 USB interface, a display
// and the companion driver, with the speakers as the macOS output.
TEST(RouteEndToEndTest, DefaultMachinePlaysAudiblyOnTheUSBInterface) {
  // Nothing saved: the interface is found and chosen on its own.
  test::ControllerRig rig(simaudio::defaultScenario());
  Controller& controller = rig.c();
  const Controller::State& state = *rig.state;

  controller.launch();
  ASSERT_TRUE(state.parts().enabled());
  for (int n = 0; n < 20 && controller.view().status != Status::active; ++n) {
    rig.time.advance(250ms);
    controller.tick();
  }

  const View view = controller.view();
  EXPECT_EQ(view.status, Status::active);
  EXPECT_EQ(view.statusText, "Active");
  EXPECT_EQ(view.route, Route::engine);
  EXPECT_EQ(view.activeTargetUID, kStudioUID);
  EXPECT_TRUE(view.functional);
  EXPECT_TRUE(view.audible);
  ASSERT_FALSE(rig.host.views.empty());
  EXPECT_EQ(rig.host.views.back().status, Status::active);

  // The driver renders to the interface and holds the macOS output; the route
  // was confirmed and remembered.
  EXPECT_EQ(std::string(view.stats.targetUID), kStudioUID);
  ASSERT_TRUE(rig.drive->refresh());
  EXPECT_EQ(state.parts().outputs().snapshot().defaultOutput, rig.driver());
  EXPECT_EQ(settings::load(state.parts().deps().defaults.get()).corvaleTargetDeviceUID, kStudioUID);
  EXPECT_EQ(rig.host.eventsOf("audible").size(), 1u);
}

}  // namespace
}  // namespace ostrel::controller
