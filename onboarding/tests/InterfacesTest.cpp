/*
 * Pins down the values a default-made onboarding state starts with, so that a changed default
 * shows up here: texts empty, numbers zero and flags off, except volumeEnabled, the one flag that
 * starts true.
 */
#include <gtest/gtest.h>

#include "onboarding/OnboardingActions.h"
#include "onboarding/OnboardingState.h"
#include "onboarding/OnboardingWindow.h"

namespace ostrel::onboarding {
namespace {

TEST(OnboardingStateTest, NewStateHasTheInitialValues) {
  const CorvaleOnboardingState state;
  EXPECT_EQ(state.statusTitle, "");
  EXPECT_EQ(state.interfaceName, "");
  EXPECT_EQ(state.statusDetails, "");
  EXPECT_FALSE(state.statusActive);
  EXPECT_EQ(state.bassMode, BassMode::off);
  EXPECT_FALSE(state.mono);
  EXPECT_EQ(state.outputLeft, 0u);
  EXPECT_FALSE(state.volumeKnown);
  EXPECT_EQ(state.volumeScalar, 0.0f);
  EXPECT_FALSE(state.muted);
  EXPECT_FALSE(state.submenusOpenLeft);
  EXPECT_TRUE(state.volumeEnabled);
  EXPECT_FALSE(state.startedQuietly);
  EXPECT_EQ(TargetCandidate{}, (TargetCandidate{false, false, false}));
}

}  // namespace
}  // namespace ostrel::onboarding
