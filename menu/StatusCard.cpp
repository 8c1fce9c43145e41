/*
 * Turns a status and a few flags into one card that holds the title, tone, alert, toggle, details
 * and Reconnect decisions. present works out its shared conditions once, then runs a separate
 * if-chain for each decision, where the first match wins and the branch order is the priority. The
 * priorities differ between chains: opening from Applications beats a restart in the title, but a
 * restart comes first in the alert and the details. Nothing is stored, so equal inputs give equal
 * cards.
 */
#include "menu/StatusCard.h"

namespace ostrel::menu {

using controller::Status;

std::string_view statusTitle(Status s) {
  switch (s) {
    case Status::off: return "Volume control off";
    case Status::stopping: return "Stopping …";
    case Status::starting: return "Starting …";
    case Status::reconnecting: return "Reconnecting …";
    case Status::active: return "Active";
    case Status::matchingSampleRate: return "Matching sample rate …";
    case Status::sampleRateNotMatched: return "Sample rate not matched";
    case Status::mutedForSafety: return "Output muted for safety";
    case Status::selectInterface: return "Select an audio interface";
    case Status::macOSPlaysDirectly: return "Native / Bypass";
    case Status::macSpeakersActive: return "Mac speakers active";
    case Status::interfaceDisconnected: return "Interface disconnected";
    case Status::driverUpdateNeeded: return "Driver update needed";
    case Status::driverNotResponding: return "Audio driver not responding";
    case Status::sleeping: return "Reconnecting …";
    // reconnectNeeded and restartCorvale land here along with unknown codes; present replaces the
    // title for restartCorvale.
    default: return "Reconnect needed";
  }
}

namespace {

Tone toneFor(Status s, bool audible) {
  switch (s) {
    case Status::stopping: case Status::starting: case Status::reconnecting:
    case Status::matchingSampleRate: case Status::sleeping:
      return Tone::pending;
    case Status::macOSPlaysDirectly: case Status::macSpeakersActive: return Tone::good;
    // Active without audible output is still on its way, so it gets the pending tone.
    case Status::active: return audible ? Tone::good : Tone::pending;
    default: return Tone::offOrFault;
  }
}

}  // namespace

Card present(const Input& in) {
  const Status s = in.status;
  // Input starts with controlsAvailable false, so a caller that leaves it unset gets a restart
  // card.
  const bool restartNeeded = !in.controlsAvailable || s == Status::restartCorvale;
  // With the volume control off, the request to open from Applications has no effect on the card.
  const bool openApps = in.volumeEnabled && in.openFromApplications;
  const bool routeHeld =
      s == Status::sampleRateNotMatched || s == Status::mutedForSafety || s == Status::reconnectNeeded;
  const bool driverUpdate = s == Status::driverUpdateNeeded;

  Card card;
  if (restartNeeded && !openApps) {
    card.title = "Restart Corvale";
    card.tone = Tone::offOrFault;
  } else if (openApps) {
    card.title = "Open Corvale from Applications";
    // Both special titles need audible output; without it the plain "Active" appears in the
    // pending tone. Mute is tested first, so it hides a missing signal.
    card.tone = Tone::offOrFault;
  } else if (s == Status::active && in.audible && in.muted) {
    card.title = "Active · Muted";
    card.tone = Tone::good;
    card.muted = true;
  } else if (s == Status::active && in.audible && in.noSignal) {
    card.title = "Active · No signal";
    card.tone = Tone::good;
  } else {
    card.title = std::string(statusTitle(s));
    card.tone = toneFor(s, in.audible);
  }

  // Faults such as mutedForSafety still count as active here; only the listed resting states dim
  // the logo.
  card.active = in.volumeEnabled && s != Status::off && s != Status::stopping && s != Status::selectInterface &&
                s != Status::macOSPlaysDirectly && s != Status::macSpeakersActive &&
                s != Status::interfaceDisconnected;
  card.controlsEnabled = !restartNeeded;

  if (restartNeeded) card.alert = Alert::restart;
  else if (openApps) card.alert = Alert::openFromApplications;
  else if (driverUpdate) card.alert = Alert::driverUpdate;
  else if (routeHeld) card.alert = Alert::routeHeld;

  // The restart test comes first, so Reconnect is allowed then even while stopping.
  if (restartNeeded) card.reconnectAllowed = true;
  else if (openApps || driverUpdate) card.reconnectAllowed = false;
  else card.reconnectAllowed = s != Status::stopping;

  // Off outranks every fault: with the volume control off, a needed restart shows off, not mixed.
  if (!in.volumeEnabled || s == Status::stopping)
    card.toggleState = Toggle::off;
  else if (driverUpdate || routeHeld || s == Status::driverNotResponding || openApps || restartNeeded)
    card.toggleState = Toggle::mixed;
  else
    card.toggleState = Toggle::on;

  // For example, sampleRateNotMatched with volume on and controls available gives
  // reconnectRequired here, a routeHeld alert and a mixed toggle.
  if (restartNeeded) card.details = Details::quitAndReopen;
  else if (openApps) card.details = Details::reopenFromApplications;
  else if (driverUpdate) card.details = Details::driverUpdate;
  else if (s == Status::driverNotResponding) card.details = Details::restartMac;
  else if (routeHeld) card.details = Details::reconnectRequired;
  else if (s == Status::interfaceDisconnected && in.macSpeakersFallback)
    card.details = Details::savedInterfaceDisconnected;
  else if (s == Status::macSpeakersActive && in.needsTargetChoice) card.details = Details::chooseTargetDevice;
  else card.details = Details::technicalOrShortcut;
  return card;
}

}  // namespace ostrel::menu

namespace ostrel::menu {

// Both tests compare the exact English wording, the first only at the start and the second
// anywhere. A reworded status text gives none.
CustomerDetail customerDetailKind(std::string_view text) {
  if (text.starts_with("Target sample rate is outside the virtual driver's safe contract"))
    return CustomerDetail::rateOutsideContract;
  if (text.find("Output is held silent. Please choose another rate or Reconnect.") !=
      std::string_view::npos)
    return CustomerDetail::rateRefused;
  return CustomerDetail::none;
}

}  // namespace ostrel::menu
