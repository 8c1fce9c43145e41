// The menu's copy of the controller's published state: one MenuSnapshot per
// View, enriched with what the menu shows (devices, their help texts, the
// active output's rate and the pair to present). Every menu part reads the
// latest snapshot, never the View. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/DriverRecords.h"
#include "audio/Inventory.h"
#include "controller/Types.h"
#include "platform/foundation/UserDefaults.h"
#include "settings/Settings.h"

namespace ostrel::menu {

// Why a target is offered: an English help text (its own localisation key)
// and the device's name, shown unchanged.
struct TargetRouteReason {
  std::string helpText;
  std::string deviceName;
  bool operator==(const TargetRouteReason&) const = default;
};

// Help texts by whether the device's own volume serves it.
inline constexpr const char* kNativeTargetHelp =
    "Also works with the Mac volume on its own. With Corvale you also get balance, finer "
    "steps with the level fader, Bass Focus, Bass Night and Mono.";
inline constexpr const char* kEngineTargetHelp =
    "Corvale brings your Mac volume keys back for this device, plus balance, finer steps "
    "with the level fader, Bass Focus, Bass Night and Mono.";

// Statistics older than this (or absent) are not shown.
inline constexpr std::int64_t kFreshStatsMs = 2000;

struct MenuSnapshot {
  controller::View view;
  bool routeIsEngine = false;
  audio::CREngineStats stats{};  // all zero unless fresh
  std::int64_t statsAgeMs = -1;
  std::string statusText;
  std::string activeTargetName;
  std::string activeTargetUID;
  std::string savedTargetUID;
  bool volumeEnabled = false;
  bool mono = false;
  BassMode bassMode = BassMode::off;
  bool engineActive = false;  // an optimistic snapshot clears it
  bool functional = false;
  bool audible = false;
  bool driverUpdateNeeded = false;
  double targetSampleRate = 0;  // of the one device with the active UID, else 0
  std::uint32_t outputLeft = 1;
  std::uint32_t outputRight = 2;
  std::vector<audio::Device> devices;
  std::vector<TargetRouteReason> routeReasons;  // parallel to devices
};

// Builds the snapshot of `view`. Off the engine route the pair comes from the
// saved pair in `saved` (null reads nothing), else the device's selected
// pair, else 1-2.
MenuSnapshot buildMenuSnapshot(const controller::View& view, settings::CachedSettings* saved);

// A pair fits a device when its channels differ, neither is 0 and the larger
// is at most min(output channels, 64).
bool pairFitsDevice(const audio::Device& device, std::uint32_t left, std::uint32_t right);

// The fields the device menus show are equal (two NaN rates differ).
bool sameMenuDevice(const audio::Device& a, const audio::Device& b);

// True when the menu shows `a` as it shows `b`: every field of the view alike
// but the engine statistics and their age, of which only what the menu shows
// counts (whether they are fresh, and then their version and rate).
bool showsSameView(const controller::View& a, const controller::View& b);

}  // namespace ostrel::menu
