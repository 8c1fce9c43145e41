/*
 * Maps status and route codes to fixed English names by switch. The returned views refer to string
 * literals, so they stay valid for the whole run and callers need not copy them.
 */
#include "controller/Types.h"

namespace ostrel::controller {

// The switch has no default label, which lets the compiler warn when a new enumerator has no name
// here.
std::string_view statusName(Status status) {
  switch (status) {
    case Status::off:
      return "off";
    case Status::stopping:
      return "stopping (engine off not confirmed)";
    case Status::starting:
      return "starting";
    case Status::reconnecting:
      return "reconnecting";
    case Status::active:
      return "active";
    case Status::matchingSampleRate:
      return "matching sample rate";
    case Status::sampleRateNotMatched:
      return "sample rate not matched";
    case Status::mutedForSafety:
      return "output muted for safety";
    case Status::selectInterface:
      return "select an audio interface";
    case Status::macOSPlaysDirectly:
      return "macOS plays directly";
    case Status::macSpeakersActive:
      return "Mac speakers active";
    case Status::interfaceDisconnected:
      return "interface disconnected";
    case Status::driverUpdateNeeded:
      return "driver update needed";
    case Status::driverNotResponding:
      return "audio driver not responding";
    case Status::reconnectNeeded:
      return "reconnect needed";
    case Status::restartCorvale:
      return "restart Corvale";
    case Status::sleeping:
      return "sleeping";
  }
  // Reached by a number cast to Status that matches no enumerator, such as 16.
  return "unknown";
}

std::string_view routeName(Route route) {
  switch (route) {
    case Route::none:
      return "none";
    case Route::engine:
      return "engine";
    case Route::waiting:
      return "waiting";
  }
  // Keeps the result defined for a value outside the enumerators, such as 3.
  return "unknown";
}

}  // namespace ostrel::controller
