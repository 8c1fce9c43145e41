// A click a slide's script makes by itself at one moment of its scene, at
// most once per visit: armed when the visit starts, disarmed by the user
// doing it first. Owned by the slide whose script shows it. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "platform/ui/Application.h"

namespace ostrel::onboarding {

class ScriptedClick {
 public:
  // Calls `reached` when the click falls due at scene time `at` seconds.
  ScriptedClick(double at, std::function<void()> reached) : at_(at), reached_(std::move(reached)) {}
  ScriptedClick(const ScriptedClick&) = delete;
  ScriptedClick& operator=(const ScriptedClick&) = delete;

  void arm(bool armed);
  bool armed() const { return armed_; }
  // Waits for the click from scene time `elapsed`, when armed.
  void runFrom(double elapsed);
  // Stops waiting; stays armed (a paused scene).
  void pause() { timer_.reset(); }
  // Stops waiting and disarms.
  void disarm() { arm(false); }
  // The click falls due: true (and disarmed) when it was armed.
  bool take();

 private:
  double at_;
  std::function<void()> reached_;
  bool armed_ = false;
  std::unique_ptr<ui::RunLoopTimer> timer_;
};

}  // namespace ostrel::onboarding
