/*
 * Runs a DisplayPresenter against one scripted set of roles and checks when it lets a display
 * through. A table row gives four switches and the two expected answers; a fresh presenter is
 * built for it and asked first for a user display, then for a background one. An allowed request
 * leaves a diagnostic record and a refused one leaves none, so the records confirm the answers.
 */
#include <gtest/gtest.h>

#include "menu/DisplayPresenter.h"

namespace ostrel::menu {
namespace {

// The three roles the presenter asks for, with the switches its gates read.
struct Roles : ControlRole, TerminationRole, OnboardingRole {
  void performControl(std::function<bool(controller::Controller&)>, std::function<void(bool)> done) override {
    // Answers at once with false; an empty done is tolerated.
    if (done) done(false);
  }
  void recordDiagnostic(const controller::Event& event) override { records.push_back(event.category + ": " + event.text); }
  bool terminationStarted() const override { return started; }
  bool terminationReplied() const override { return false; }
  bool shuttingDown() const override { return shutting; }
  bool relaunchScheduled() const override { return relaunch; }
  void terminate() override {}
  bool onboardingWindowVisible() const override { return introduction; }

  bool started = false, shutting = false, relaunch = false, introduction = false;
  std::vector<std::string> records;
};

// Leaving in any of its three forms closes both gates; the introduction's
// window closes only the gate of displays nobody asked for.
TEST(DisplayPresenter, GatesFollowLeavingAndTheIntroduction) {
  struct Case {
    const char* name;
    bool started, shutting, relaunch, introduction;
    bool user, background;
  };
  const Case cases[] = {
      {"nothing in the way", false, false, false, false, true, true},
      {"termination started", true, false, false, false, false, false},
      {"shutting down", false, true, false, false, false, false},
      {"relaunch scheduled", false, false, true, false, false, false},
      {"introduction on screen", false, false, false, true, true, false},
  };
  for (const Case& c : cases) {
    Roles roles;
    roles.started = c.started;
    roles.shutting = c.shutting;
    roles.relaunch = c.relaunch;
    roles.introduction = c.introduction;
    DisplayPresenter presenter(roles, roles, roles, [] { return nullptr; });
    EXPECT_EQ(presenter.appIsLeaving(), c.started || c.shutting || c.relaunch) << c.name;
    EXPECT_EQ(presenter.mayPresent("Bass mode", "user"), c.user) << c.name;
    EXPECT_EQ(presenter.mayPresentBackground("Corvale on", "startup"), c.background) << c.name;
    // Built in the order of the two questions above. With the introduction on screen c.user is
    // true and c.background false, which leaves just "osd: Bass mode (user)".
    std::vector<std::string> expected;
    if (c.user) expected.push_back("osd: Bass mode (user)");
    if (c.background) expected.push_back("osd: Corvale on (startup)");
    EXPECT_EQ(roles.records, expected) << c.name;
    // Asking permission presents nothing, so the presenter stays idle even after a yes.
    EXPECT_FALSE(presenter.busy()) << c.name;
    EXPECT_EQ(presenter.existingDisplay(), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::menu
