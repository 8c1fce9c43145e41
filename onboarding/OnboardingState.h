// What the application tells the introduction window about the status menu,
// and the per-device facts its automatic interface choice is made from.
#pragma once

#include <cstdint>
#include <string>

#include "settings/Settings.h"

namespace ostrel::onboarding {

// One picture of the status menu for the window. A fresh one is built for
// every update and handed over as std::shared_ptr<const CorvaleOnboardingState>;
// it never refers back to the application.
struct CorvaleOnboardingState {
  std::string statusTitle;        // status card title
  std::string interfaceName;      // status card interface line
  std::string statusDetails;      // status card detail line
  bool statusActive = false;      // status card active indicator
  BassMode bassMode = BassMode::off;
  bool mono = false;
  std::uint32_t outputLeft = 0;   // left channel (1-based) of the selected output pair
  bool volumeKnown = false;       // the user volume below is valid
  float volumeScalar = 0.0f;      // user volume, 0 to 1
  bool muted = false;
  bool submenusOpenLeft = false;  // the managed submenus open to the left
  bool volumeEnabled = true;      // volume control is on
  bool startedQuietly = false;    // the route started at the quiet start level

  bool operator==(const CorvaleOnboardingState&) const = default;
};

// One device of the current menu snapshot, in the snapshot's device order.
struct TargetCandidate {
  bool automatic = false;       // FireWire, PCI, Thunderbolt or USB transport
  bool selected = false;        // the snapshot's selected target
  bool builtInSpeaker = false;  // the built-in speakers

  bool operator==(const TargetCandidate&) const = default;
};

}  // namespace ostrel::onboarding
