// The one decision table from the controller's status to what the status card,
// the volume row and the Reconnect row show. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "controller/Types.h"

namespace ostrel::menu {

// Which details text the card shows.
enum class Details : std::uint8_t {
  technicalOrShortcut = 0,
  quitAndReopen = 1,
  reopenFromApplications = 2,
  driverUpdate = 3,
  restartMac = 4,
  reconnectRequired = 5,
  savedInterfaceDisconnected = 6,
  chooseTargetDevice = 7,
};

// The card's colour and the status item's strength.
enum class Tone : std::uint8_t {
  pending = 0,
  good = 1,
  offOrFault = 2,
};

// Why the volume row's help and the Reconnect row change.
enum class Alert : std::uint8_t {
  none = 0,
  routeHeld = 1,
  restart = 2,
  driverUpdate = 3,
  openFromApplications = 4,
};

// The volume row's check.
enum class Toggle : std::uint8_t {
  off = 0,
  on = 1,
  mixed = 2,
};

struct Input {
  controller::Status status = controller::Status::off;
  bool volumeEnabled = false;
  bool audible = false;
  bool controlsAvailable = false;
  bool openFromApplications = false;
  bool macSpeakersFallback = false;
  bool needsTargetChoice = false;
  bool noSignal = false;
  bool muted = false;  // the user muted a valid user volume
};

struct Card {
  std::string title;       // English; a localisation key
  Tone tone = Tone::offOrFault;
  bool active = false;     // logo at full strength
  Alert alert = Alert::none;
  bool reconnectAllowed = false;
  Toggle toggleState = Toggle::off;
  Details details = Details::technicalOrShortcut;
  bool muted = false;
  bool controlsEnabled = false;
};

// English title of a status; unknown codes give "Reconnect needed".
std::string_view statusTitle(controller::Status status);

Card present(const Input& input);

}  // namespace ostrel::menu

namespace ostrel::menu {

// Which plain-words detail a technical status text gets.
enum class CustomerDetail : std::uint8_t {
  none = 0,
  rateOutsideContract = 1,  // the rate is outside the driver's safe contract
  rateRefused = 2,          // the target refused the rate
};
CustomerDetail customerDetailKind(std::string_view statusText);

}  // namespace ostrel::menu
