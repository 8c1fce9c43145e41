// The one decision table from the controller's status to what the status card,
// the volume row and the Reconnect row show. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::statuscard {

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

struct Input {
  std::uint8_t status = 0;  // the controller's status code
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
  std::uint8_t tone = 2;   // 0 pending, 1 good, 2 off or fault
  bool active = false;     // logo at full strength
  std::uint8_t alert = 0;  // 0 none, 1 route held, 2 restart, 3 driver update, 4 open from Applications
  bool reconnectAllowed = false;
  std::uint8_t toggleState = 0;  // 0 off, 1 on, 2 mixed
  Details details = Details::technicalOrShortcut;
  bool muted = false;
  bool controlsEnabled = false;
};

// English title of a status code; unknown codes give "Reconnect needed".
std::string_view statusTitle(std::uint8_t status);

Card present(const Input& input);

}  // namespace ostrel::statuscard

namespace ostrel::statuspresentation {

// 1: the rate is outside the driver's safe contract; 2: the target refused the
// rate; 0: anything else.
int customerDetailKind(std::string_view statusText);

}  // namespace ostrel::statuspresentation
