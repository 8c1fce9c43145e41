#include "onboarding/OnboardingController.h"

#include <gtest/gtest.h>

#include "platform/dispatch/Clock.h"
#include "platform/ui/Application.h"

namespace ostrel::onboarding {
namespace {

const bool kOffscreen = [] {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return true;
}();

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::Application::shared();
    previous_ = dispatch::setDefaultClock(clock);
  }
  void TearDown() override { dispatch::setDefaultClock(previous_); }
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(100000);
  std::shared_ptr<dispatch::Clock> previous_;
};

TEST_F(ControllerTest, BuildsSlideZero) {
  auto c = CorvaleOnboardingController::create(std::nullopt, Motion::Full);
  EXPECT_EQ(c->slideIndex(), 0u);
  EXPECT_EQ(c->window()->title(), "Welcome to Corvale");
  EXPECT_TRUE(c->backButton()->isHidden());
}

}  // namespace
}  // namespace ostrel::onboarding
