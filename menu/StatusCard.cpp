#include "menu/StatusCard.h"

namespace ostrel::statuscard {

std::string_view statusTitle(std::uint8_t s) {
  switch (s) {
    case 0: return "Volume control off";
    case 1: return "Stopping …";
    case 2: return "Starting …";
    case 3: return "Reconnecting …";
    case 4: return "Active";
    case 5: return "Matching sample rate …";
    case 6: return "Sample rate not matched";
    case 7: return "Output muted for safety";
    case 8: return "Select an audio interface";
    case 9: return "Native / Bypass";
    case 10: return "Mac speakers active";
    case 11: return "Interface disconnected";
    case 12: return "Driver update needed";
    case 13: return "Audio driver not responding";
    case 17: return "Reconnecting …";
    default: return "Reconnect needed";
  }
}

namespace {

std::uint8_t toneFor(std::uint8_t s, bool audible) {
  if (s > 17) return 2;
  switch (s) {
    case 1: case 2: case 3: case 5: case 17: return 0;
    case 9: case 10: return 1;
    case 4: return audible ? 1 : 0;
    default: return 2;
  }
}

}  // namespace

Card present(const Input& in) {
  const std::uint8_t s = in.status;
  const bool restartNeeded = !in.controlsAvailable || s == 15;
  const bool openApps = in.volumeEnabled && in.openFromApplications;
  const bool routeHeld = s == 6 || s == 7 || s == 14;

  Card card;
  if (restartNeeded && !openApps) {
    card.title = "Restart Corvale";
    card.tone = 2;
  } else if (openApps) {
    card.title = "Open Corvale from Applications";
    card.tone = 2;
  } else if (s == 4 && in.audible && in.muted) {
    card.title = "Active · Muted";
    card.tone = 1;
    card.muted = true;
  } else if (s == 4 && in.audible && in.noSignal) {
    card.title = "Active · No signal";
    card.tone = 1;
  } else {
    card.title = std::string(statusTitle(s));
    card.tone = toneFor(s, in.audible);
  }

  card.active = in.volumeEnabled && s != 0 && s != 1 && s != 8 && s != 9 && s != 10 && s != 11;
  card.controlsEnabled = !restartNeeded;

  if (restartNeeded) card.alert = 2;
  else if (openApps) card.alert = 4;
  else if (s == 12) card.alert = 3;
  else if (routeHeld) card.alert = 1;

  if (restartNeeded) card.reconnectAllowed = true;
  else if (openApps || s == 12) card.reconnectAllowed = false;
  else card.reconnectAllowed = s != 1;

  if (!in.volumeEnabled || s == 1)
    card.toggleState = 0;
  else if (s == 12 || routeHeld || s == 13 || openApps || restartNeeded)
    card.toggleState = 2;
  else
    card.toggleState = 1;

  if (restartNeeded) card.details = Details::quitAndReopen;
  else if (openApps) card.details = Details::reopenFromApplications;
  else if (s == 12) card.details = Details::driverUpdate;
  else if (s == 13) card.details = Details::restartMac;
  else if (routeHeld) card.details = Details::reconnectRequired;
  else if (s == 11 && in.macSpeakersFallback) card.details = Details::savedInterfaceDisconnected;
  else if (s == 10 && in.needsTargetChoice) card.details = Details::chooseTargetDevice;
  else card.details = Details::technicalOrShortcut;
  return card;
}

}  // namespace ostrel::statuscard

namespace ostrel::statuspresentation {

int customerDetailKind(std::string_view text) {
  if (text.starts_with("Target sample rate is outside the virtual driver's safe contract")) return 1;
  if (text.find("Output is held silent. Please choose another rate or Reconnect.") !=
      std::string_view::npos)
    return 2;
  return 0;
}

}  // namespace ostrel::statuspresentation
