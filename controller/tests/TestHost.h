// Test doubles shared by the controller's tests: a host that records what the
// controller reports, a clock that moves only when told, access to a
// controller's state, and a fixture with a state that reaches no hardware.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controller/Controller.h"
#include "controller/internal/EventLog.h"
#include "controller/internal/State.h"
#include "controller/tests/StateDriver.h"
#include "platform/dispatch/Clock.h"
#include "settings/Settings.h"

namespace ostrel::controller {

namespace testing {

// Reads a controller's state, or runs its stages one at a time.
struct ControllerProbe {
  static const Controller::State& state(const Controller& controller) { return *controller.state_; }
  static StateDriver driver(Controller& controller) { return StateDriver(*controller.state_); }
};

}  // namespace testing

namespace test {

// Records every call, in order.
class RecordingHost : public Host {
 public:
  std::vector<View> views;
  std::vector<controller::ConnectionCueNotice> cues;
  std::vector<Event> events;

  void changed(const View& view) override { views.push_back(view); }
  void cue(const controller::ConnectionCueNotice& notice) override { cues.push_back(notice); }
  void record(const Event& event) override { events.push_back(event); }

  // The texts of the recorded events, for compact comparisons.
  std::vector<std::string> texts() const;
  // Events of one category.
  std::vector<Event> eventsOf(const std::string& category) const;
  void clear();
};

// An event log's context that redacts nothing and hands out the statistics
// it is given, as read at `statsAt`.
class PlainLogContext : public EventLog::Context {
 public:
  std::string redact(std::string_view text) const override { return std::string(text); }
  const CREngineStats& latestStats() const override { return stats; }
  std::int64_t latestStatsAt() const override { return statsAt; }
  CREngineStats stats{};
  std::int64_t statsAt = 0;
};

// The controller's clock in a test: it moves only through advance(); copies
// share it. Starts well above 0, since the controller reads a time stamp of 0
// as "not set".
class ManualTime {
 public:
  explicit ManualTime(std::uint64_t startMs = 1000000)
      : clock_(std::make_shared<dispatch::ManualClock>(startMs)) {}

  std::uint64_t now() const { return clock_->nowMs(); }
  void advance(std::chrono::milliseconds step) { clock_->advance(step); }
  // Moves the clock on to `ms`; never back.
  void set(std::uint64_t ms) {
    const std::uint64_t at = now();
    if (ms > at) advance(std::chrono::milliseconds(ms - at));
  }
  const std::shared_ptr<dispatch::ManualClock>& clock() const { return clock_; }

 private:
  std::shared_ptr<dispatch::ManualClock> clock_;
};

// Dependencies over a port whose calls all fail (no hardware is reached), an
// in-memory user defaults domain, the manual clock and the host.
Dependencies makeDependencies(Host* host, const ManualTime& time);

// A test fixture: a bare state over such dependencies, with its host and clock.
// A private, empty home folder (the volume intent journal lives there) for the
// lifetime of the object; the previous HOME comes back afterwards.
class PrivateHome {
 public:
  PrivateHome();
  ~PrivateHome();
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

 private:
  std::optional<std::string> old_;
  std::string path_;
};

class OfflineStateTest : public ::testing::Test {
 protected:
  // Stores the On setting (and the target, when given; empty removes it) and
  // lets the state load them, as launch does.
  void stored(bool on, const std::optional<std::string>& target = std::nullopt) {
    ASSERT_TRUE(settings::saveVolumeEnabled(state.parts().deps().defaults.get(), on));
    if (target) {
      ASSERT_TRUE(settings::saveTargetUID(state.parts().deps().defaults.get(), *target));
    }
    drive.loadStored();
  }

  // Declared first: the home outlives the state that may write into it.
  PrivateHome home;
  RecordingHost host;
  ManualTime time;
  Controller::State state{makeDependencies(&host, time)};
  testing::StateDriver drive{state};
};

}  // namespace test
}  // namespace ostrel::controller
