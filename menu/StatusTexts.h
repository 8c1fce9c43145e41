// The texts the status card and the Reconnect row show, built from a snapshot
// and localised when built (English texts are their own keys).
#pragma once

#include <string>

#include "menu/Snapshot.h"
#include "menu/StatusCard.h"

namespace ostrel::menu {

// The localised text of `key`, else the English default.
std::string restartPromptString(const std::string& key, const std::string& englishDefault);

// The card's title localised.
std::string statusCardTitle(const std::string& title);
// The card's details line for `details`; a non-empty notice replaces the
// technical, disconnected and choose-target lines.
std::string statusCardDetails(const MenuSnapshot& snapshot, const std::string& notice,
                              menu::Details details, bool shortcutsUnavailable);
// "Target 48 kHz\nOutputs 1-2 · Mono · Bass Focus", or the shortcut warning.
std::string technicalOrShortcutLine(const MenuSnapshot& snapshot, bool shortcutsUnavailable);
// A rate in Hz as "48 kHz", "44.1 kHz"; "- kHz" for none.
std::string sampleRateText(double hz);
// A user notice localised; the launch-at-login notice keeps its reason as text.
std::string localizedNotice(const std::string& notice);
// The route-held details for the controller's status text.
std::string reconnectRequiredDetails(const std::string& statusText);

struct ReconnectMenuContext {
  bool restartNeeded = false;
  bool openFromApplications = false;
  bool driverUpdate = false;
  bool routeHeld = false;
  bool shuttingDown = false;
  bool relaunchScheduled = false;
  bool reconnectAllowed = false;
  bool reconnectInFlight = false;
};

struct ReconnectMenuPresentation {
  std::string title;  // localised
  std::string help;   // localised accessibility help
  bool enabled = false;
};

ReconnectMenuPresentation reconnectMenuPresentation(const ReconnectMenuContext& context);

}  // namespace ostrel::menu
