/*
 * Turns a menu snapshot, the pending notice and a few flags into the wording of the status card
 * and the Reconnect row. Both entry points, statusCardDetails and reconnectMenuPresentation, work
 * as ladders of early returns, so the order of the tests decides which message wins when several
 * conditions hold. Smaller helpers supply the technical line, the notice and the reconnect reason.
 * The functions keep no state, so a text built before a language change has to be built again to
 * follow it.
 */
#include "menu/StatusTexts.h"

#include <cmath>
#include <cstdio>

#include "common/Localization.h"

namespace ostrel::menu {

namespace {

constexpr std::string_view kLaunchAtLoginPrefix = "Launch at Login: ";

}  // namespace

std::string restartPromptString(const std::string& key, const std::string& englishDefault) {
  return stdString(CRLKey(key, englishDefault));
}

std::string statusCardTitle(const std::string& title) { return CRLStd(title); }

std::string sampleRateText(double hz) {
  // Written as !(hz > 0) so that NaN lands here too, along with zero and negative rates; infinity
  // needs the second test.
  if (!(hz > 0) || !std::isfinite(hz)) return "- kHz";
  const double khz = hz / 1000.0;
  char text[64];
  // A rate within 10 Hz of a whole kilohertz prints without decimals: 48000 gives 48, while 44100
  // is 0.1 away from 44 and prints as 44.1.
  const bool whole = std::fabs(khz - std::round(khz)) <= 0.01;
  std::snprintf(text, sizeof text, whole ? "%.0f kHz" : "%.1f kHz", khz);
  return text;
}

std::string technicalOrShortcutLine(const MenuSnapshot& s, bool shortcutsUnavailable) {
  if (shortcutsUnavailable)
    return CRL("Some keyboard shortcuts are used by another app. They work while this menu is open.");
  double rate = s.targetSampleRate;
  // The rate in the statistics replaces the snapshot's only when the route is the engine, the
  // statistics have the expected version and the rate is positive; otherwise the snapshot's own
  // value stays.
  if (s.routeIsEngine && s.stats.version == 17 && s.stats.targetSampleRate > 0)
    rate = s.stats.targetSampleRate;
  std::string line = CRLFormat("Target %@", sampleRateText(rate));
  line += "\n";
  line += CRLFormat("Outputs %u-%u", s.outputLeft, s.outputRight);
  if (s.engineActive) {
    if (s.mono) line += " · Mono";
    if (s.bassMode == BassMode::focus) line += " · Bass Focus";
    if (s.bassMode == BassMode::night) line += " · Bass Night";
  }
  return line;
}

std::string localizedNotice(const std::string& notice) {
  if (notice.starts_with(kLaunchAtLoginPrefix)) {
    std::string rest = notice.substr(kLaunchAtLoginPrefix.size());
    // Only the exact reason "unknown error" is translated; another reason goes in as it came.
    if (rest == "unknown error") rest = CRL("Unknown error");
    // The reason is an argument, never part of the format.
    return CRLFormat("Launch at Login: %@", rest);
  }
  return CRLStd(notice);
}

std::string reconnectRequiredDetails(const std::string& statusText) {
  std::string text;
  switch (menu::customerDetailKind(statusText)) {
    case menu::CustomerDetail::rateOutsideContract:
      text = restartPromptString("CustomerUnsupportedSampleRateStatus",
                                 "The selected sample rate is not supported. Choose another rate.");
      break;
    case menu::CustomerDetail::rateRefused:
      text = restartPromptString("SampleRateRequestRejectedStatus",
                                 "Your Target Device doesn’t accept this sample rate, so output is "
                                 "muted. Choose another rate or Reconnect.");
      break;
    default:
      text = restartPromptString("CustomerAudioPausedStatus",
                                 "Audio is paused while Corvale checks the connection");
      break;
  }
  // Should the lookup give an empty text, the reason is left out so the line does not start with a
  // stray full stop.
  if (!text.empty()) return CRLFormat("%@. Choose Reconnect Required below.", text);
  return CRL("Audio is held safely. Choose Reconnect Required below.");
}

std::string statusCardDetails(const MenuSnapshot& s, const std::string& notice,
                              menu::Details details, bool shortcutsUnavailable) {
  using menu::Details;
  // These five cases return before the notice is looked at, so a notice cannot hide an instruction
  // the user has to follow. Other values fall through to the notice and the lines below it.
  switch (details) {
    case Details::quitAndReopen:
      return CRL("Audio is held safely. Quit and reopen Corvale.");
    case Details::reopenFromApplications:
      return restartPromptString("StaleLoginDetails",
                                 "Corvale needs to reopen from Applications to finish startup.");
    case Details::driverUpdate:
      return restartPromptString(
          "DriverUpdateDetails",
          "Corvale needs an audio component update. Install the latest version.");
    case Details::restartMac:
      return CRL("Audio is held safely. Restart the Mac to restore audio.");
    case Details::reconnectRequired:
      return reconnectRequiredDetails(s.statusText);
    default:
      break;
  }
  if (!notice.empty()) return localizedNotice(notice);
  if (details == Details::chooseTargetDevice)
    return restartPromptString(
        "ChooseTargetDeviceDetails",
        "Several audio interfaces are connected. Choose one under Target Device.");
  if (details == Details::savedInterfaceDisconnected)
    return restartPromptString("SavedInterfaceDisconnectedDetails",
                               "Mac speakers are active. Corvale reconnects automatically when "
                               "the saved interface returns.");
  return technicalOrShortcutLine(s, shortcutsUnavailable);
}

// The tests run in the order restart, reopen, driver update, reconnect. A restart row ignores
// reconnectAllowed and reconnectInFlight and depends only on whether the app is already quitting
// or relaunching, while the reopen and driver rows are there to read and stay disabled.
ReconnectMenuPresentation reconnectMenuPresentation(const ReconnectMenuContext& c) {
  if (c.restartNeeded)
    return {restartPromptString("AudioTimeoutRestartRequired", "Corvale Restart Required"),
            restartPromptString("AudioRestartActionHelp",
                                "Safely quit and reopen Corvale, then rebuild the audio route."),
            !c.shuttingDown && !c.relaunchScheduled};
  if (c.openFromApplications)
    return {restartPromptString("StaleLoginActionTitle", "Open Corvale"),
            restartPromptString("StaleLoginActionHelp",
                                "Open Corvale from Applications. Your audio settings stay unchanged."),
            false};
  if (c.driverUpdate)
    return {CRL("Driver Update Needed"),
            restartPromptString("DriverUpdateActionHelp",
                                "Install the latest Corvale version. Reconnect cannot repair an "
                                "incomplete installation."),
            false};
  return {c.routeHeld ? CRL("Reconnect Required") : CRL("Reconnect"),
          c.routeHeld ? restartPromptString("ReconnectRequiredActionHelp",
                                            "Restart and verify audio before sound resumes.")
                      : CRL("Rebuild the Corvale audio route."),
          c.reconnectAllowed && !c.reconnectInFlight};
}

}  // namespace ostrel::menu
