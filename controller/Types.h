// The vocabulary between the volume controller and the application: what the
// application hands the controller, the callbacks through which it reports,
// the published state, the log record and the status code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/DriverRecords.h"
#include "audio/Inventory.h"
#include "audio/Output.h"
#include "audio/Port.h"
#include "controller/ConnectionCue.h"
#include "platform/foundation/UserDefaults.h"

namespace ostrel {
enum class BassMode : std::uint8_t;  // settings/Settings.h
}

namespace ostrel::dispatch {
class Clock;
}

namespace ostrel::controller {

using audio::CREngineStats;

// The controller's status code. There is no 16.
enum class Status : std::uint8_t {
  off = 0,
  stopping = 1,  // engine off not confirmed
  starting = 2,
  reconnecting = 3,
  active = 4,
  matchingSampleRate = 5,
  sampleRateNotMatched = 6,
  mutedForSafety = 7,
  selectInterface = 8,
  macOSPlaysDirectly = 9,
  macSpeakersActive = 10,
  interfaceDisconnected = 11,
  driverUpdateNeeded = 12,
  driverNotResponding = 13,
  reconnectNeeded = 14,
  restartCorvale = 15,
  sleeping = 17,
};

// The name the support report prints for a status; "unknown" for 16 and beyond 17.
std::string_view statusName(Status status);
// How the sound reaches the target.
enum class Route : std::uint8_t {
  none = 0,
  engine = 1,   // the driver's engine renders to the target
  waiting = 2,  // no target; another output carries the sound
};

// The earlier names of the routes, kept for callers written against them.
inline constexpr Route kRouteNone = Route::none;
inline constexpr Route kRouteEngine = Route::engine;
inline constexpr Route kRouteWaiting = Route::waiting;

// The name the support report prints for a route: "none", "engine", "waiting".
std::string_view routeName(Route route);

struct View;
struct Event;

// How the controller reports. `changed` and `cue` must copy their argument.
class Host {
 public:
  virtual ~Host() = default;
  virtual void changed(const View& view) = 0;
  virtual void cue(const controller::ConnectionCueNotice& notice) = 0;
  virtual void record(const Event& event) = 0;
};

// What the application hands the controller at creation.
struct Dependencies {
  std::shared_ptr<audio::CoreAudioPort> port;
  std::shared_ptr<foundation::UserDefaults> defaults;
  // The driver contract the application expects; empty when unknown.
  std::optional<std::string> expectedContractID;
  // Application build, "/", driver build; empty when either is missing.
  std::string versions;
  // The controller's clock: every time stamp, every pause, the audio job
  // queue's time limits and the wait for a job in flight at destruction. The
  // system clock when null.
  std::shared_ptr<dispatch::Clock> clock;
  // Every pause of the controller and of its engine's jobs; a wait on `clock`
  // when empty. A test on a manual clock moves that clock instead.
  std::function<void(std::int64_t ms)> pause;
  // Pid to a printable process name.
  std::function<std::string(std::int32_t)> processName;
  // Not owned; null publishes and logs nothing.
  Host* host = nullptr;
};

// The published state.
struct View {
  Status status = Status::off;
  std::string statusText;
  Route route = Route::none;
  bool enabled = false;
  bool mono = false;
  BassMode bassMode{};  // off until the settings say otherwise
  std::string savedTargetUID;
  bool startLevelApplied = false;
  std::string activeTargetUID;
  std::string targetName;
  std::uint32_t left = 1;
  std::uint32_t right = 2;
  std::vector<audio::Target> targets;
  std::vector<audio::Device> devices;  // one-channel Bluetooth devices
  bool inventoryComplete = false;
  bool functional = false;
  bool audible = false;
  bool noSignal = false;
  bool speakerFallback = false;
  bool needsTargetChoice = false;
  bool controlsAvailable = true;
  bool volumeValid = false;
  float volume = 0.0f;
  bool muted = false;
  CREngineStats stats{};
  std::int64_t statsAgeMs = -1;
};

// One log record; device names and UIDs in `text` are already class labels.
struct Event {
  std::string category;
  std::string text;
  bool withStats = false;
  CREngineStats stats{};  // targetUID cleared
  std::int64_t statsAgeMs = -1;
};

}  // namespace ostrel::controller
