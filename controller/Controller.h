// The volume controller: decides the target device, starts and supervises the
// driver's output engine on it, hands the Mac's output back safely, and
// publishes its state. Created, used and destroyed on the application's serial
// control queue.
#pragma once

#include <memory>

#include "controller/Types.h"
#include "controller/VolumeStep.h"

namespace ostrel {
enum class BassMode : std::uint8_t;
}

namespace ostrel::controller {

namespace testing {
struct ControllerProbe;
}

class Controller {
 public:
  // Everything the controller knows and owns.
  struct State;

  // Builds the state and registers the audio system's change listeners.
  explicit Controller(Dependencies dependencies);
  // Waits up to 3 s for an audio job in flight, then destroys the state; what
  // a job still running touches stays alive with the job.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The current published state.
  View view() const;

  // ---- lifecycle ----
  // Loads the settings and takes the first look at the outputs; once, right after creation.
  void launch();
  // The 250 ms heartbeat: stall watch, changes, retries, supervision, publishing.
  void tick();
  // Before system sleep: engine off, keep-alive stopped; the driver stays the output.
  void willSleep();
  // After wake: revalidates the route from scratch.
  void didWake();
  // From the main thread when quitting begins: every later write is refused.
  void revokeWritesForQuit();
  // The last thing the controller does: engine off and outputs handed back,
  // unless an audio call still hangs after 1.5 s.
  void quit();

  // ---- user requests ----
  // Reads the driver's volume now; true when it differs from the known one.
  bool refreshVolume();
  // One volume key step for the onboarding; false when not playing or not written.
  bool stepVolume(controller::VolumeStep step);
  // Writes an absolute level (0 to 1) for the onboarding.
  bool setVolume(float level);
  // Switches volume control on or off; always true.
  bool setEnabled(bool on);
  // Restarts the route; false when off, stalled or the restart failed.
  bool reconnect();
  // Picks the target device (switching volume control on).
  bool selectTarget(std::string_view uid);
  // Picks the target device at a safe level (onboarding); volume control must be on.
  bool selectTargetAtSafeLevel(std::string_view uid);
  // Chooses the output pair of a device, lowering the level around a live switch.
  bool selectPair(std::string_view uid, std::uint32_t left, std::uint32_t right);
  // Mono and bass mode; refused unless the route plays and is functional.
  bool setMono(bool on);
  bool setBass(BassMode mode);
  // Saves a pair's maximum output level (percent 0..100) and applies it when it plays.
  bool setCeiling(std::string_view uid, std::uint32_t left, std::uint32_t right,
                  std::uint8_t percent);
  // Saves a pair's balance (-1..1) and applies it when it plays.
  bool setBalance(std::string_view uid, std::uint32_t left, std::uint32_t right, float balance);

 private:
  friend struct testing::ControllerProbe;
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::controller
