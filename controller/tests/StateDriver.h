// Runs, one at a time, the stages of a controller state that its tick and
// entry points run, so a test can take a step the controller would take. It
// sets nothing: what changes, changes the way the controller changes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "controller/internal/State.h"

namespace ostrel::controller::testing {

class StateDriver {
 public:
  explicit StateDriver(Controller::State& state) : s_(state) {}

  // What the state holds, read-only.
  const Controller::State& state() const { return s_; }
  StateParts::PartsView parts() const { return s_.parts(); }

  // ---- launch and the tick ----
  void loadStored() { s_.loadStored(); }
  bool refresh() { return s_.refresh(); }
  void resolve(bool userAction) { s_.resolve(userAction); }
  bool resolveOnce(bool userAction) { return s_.resolveOnce(userAction); }
  std::optional<audio::Volume> health(bool volumeNext = false) { return s_.health(volumeNext); }
  void observeVolume(const audio::Volume& read) { s_.observeVolume(read); }
  void bounceTick() { s_.bounceTick(); }
  // As a tick that began now.
  void keepAliveTick() { s_.keepAliveTick(s_.now()); }
  void cueTick() { s_.cueTick(); }
  void retryOwedDisable() { s_.retryOwedDisable(); }
  void flushDue() { s_.flushDue(); }
  void flushAll() { s_.flushAll(); }

  // ---- engine start ----
  bool startEngine(const audio::Target& target, bool safeStart, bool restoreSavedLevel) {
    return s_.startEngine(target, safeStart, restoreSavedLevel);
  }
  bool checkDriver() { return s_.checkDriver(); }

  // ---- audio system changes ----
  void onRestart() { s_.onRestart(); }
  void restartProbe() { s_.restartProbe(); }
  void onDevices() { s_.onDevices(); }
  void onDefaults() { s_.onDefaults(); }
  void unplug() { s_.unplug(); }
  void noteFaults() { s_.noteFaults(); }

  // ---- engine off, hand-back and the Mac speakers ----
  void disableNow(std::chrono::milliseconds budget) { s_.disableNow(budget); }
  void releaseOwned(std::chrono::milliseconds budget) { s_.releaseOwned(budget); }
  void handToMac(bool withLevel) { s_.handToMac(withLevel); }
  void pinMacSpeakers(const audio::Target& target) { s_.pinMacSpeakers(target); }
  void unpinMac() { s_.unpinMac(); }

  // ---- user requests ----
  void beginExplicit(std::string_view text) { s_.beginExplicit(text); }
  void carryCeilingsOnPick(std::string_view uid) { s_.carryCeilingsOnPick(uid); }
  void announceCue(const controller::ConnectionCueFacts& facts) { s_.announceCue(facts); }

  // ---- the log ----
  void record(std::string_view category, std::string_view text, bool withStats = false) {
    s_.record(category, text, withStats);
  }
  void compact(EventLog::Slot slot, std::string key, std::string text) {
    s_.compact(slot, std::move(key), std::move(text));
  }

 private:
  Controller::State& s_;
};

}  // namespace ostrel::controller::testing
