// The controller's hand on the system's default outputs and on the native
// level and mute of physical outputs. Every hardware operation runs as one job
// on the audio job queue, every change through the write fence. It also turns
// the audio server's notifications into changes for the controller and keeps
// the built-in speakers from playing loud the moment they become the default.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/AudioJobQueue.h"
#include "audio/DefaultOutputs.h"
#include "audio/Inventory.h"
#include "audio/Port.h"
#include "platform/dispatch/SequenceChecker.h"
#include "platform/base/Result.h"

namespace ostrel::audio {

// The two defaults as read back after a move; both 0 when the read-back failed.
struct Pair {
  ObjectID defaultOutput = 0;
  ObjectID systemOutput = 0;
};

}  // namespace ostrel::audio

namespace ostrel::audio {

using std::chrono::milliseconds;

// One suitable physical output.
struct Target {
  Device device;
  bool nativeUsable = false;  // its own volume can serve the selected pair (always for Bluetooth)
  bool bluetooth = false;
};

// The output state read in one job.
struct Snapshot {
  bool complete = false;                     // list read, every device named, both defaults read
  std::vector<Target> targets;               // in the suitable outputs' order
  std::vector<Device> monoBluetooth;  // one-channel Bluetooth outputs (call profile)
  ObjectID virtualDevice = 0;           // the driver's device, 0 when absent
  ObjectID defaultOutput = 0;           // 0 when unread
  ObjectID systemOutput = 0;            // 0 when unread
  Ownership defaultOwnership = Ownership::unknown;
  Ownership systemOwnership = Ownership::unknown;

  // The first target with exactly this UID, or null.
  const Target* find(std::string_view uid) const;
  // The first one-channel Bluetooth device with this UID; null for an empty UID.
  const Device* findMonoBluetooth(std::string_view uid) const;
};

// What a notification of the audio server meant.
enum class Change : std::uint8_t {
  deviceList = 0,  // the device list changed
  defaults = 1,    // the default output or default system output changed
  restarted = 2,   // the audio service restarted
};

struct ClaimOptions {
  bool alsoSystem = false;             // make the device the default system output too
  Pair* pair = nullptr;  // receives the read-back; may be null
};

class Output {
 public:
  // Result of handOwnedTo.
  struct OwnedHandoff {
    bool verified = false;
    bool defaultMoved = false;  // this call moved the default output
    Pair pair;
  };
  // Keeps the guarded built-in output at `level` (and muted, when asked) the
  // moment it becomes the default output.
  struct UnityGuard {
    Device device;
    float level = 0;
    bool mute = false;
  };
  // What the guard did when it fired.
  struct GuardShot {
    std::int64_t elapsedMicros = 0;  // from the notification to the end of its work
    bool ok = false;                 // every step succeeded
  };
  // The waits of the output's own jobs.
  struct Timeouts {
    milliseconds listen{8000};
    milliseconds removal{2000};
  };

  Output(std::shared_ptr<CoreAudioPort> port, std::shared_ptr<AudioJobQueue> queue,
         std::shared_ptr<const WriteAuthority> authority);
  Output(std::shared_ptr<CoreAudioPort> port, std::shared_ptr<AudioJobQueue> queue,
         std::shared_ptr<const WriteAuthority> authority, Timeouts timeouts);
  // Removes the listeners; a notification that still arrives afterwards does nothing.
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Replaces `out` only when the job completed.
  Outcome read(Snapshot& out, milliseconds timeout);
  // Makes `device` the default output (and the system output with alsoSystem).
  Outcome claim(ObjectID device, std::uint64_t generation, milliseconds timeout,
                         bool& claimed, ClaimOptions options = {});
  // Hands the defaults the driver holds back to the built-in speakers.
  Outcome releaseOwned(float savedLevel, std::uint64_t generation, milliseconds timeout,
                                bool& released);
  // Makes a physical device both defaults, lowering it first when asked.
  Outcome select(const Device& device, bool attenuate, std::uint64_t generation,
                          milliseconds timeout, bool& selected);
  // Moves only the defaults the driver holds to `device`.
  Outcome handOwnedTo(const Device& device, bool attenuate,
                               std::uint64_t generation, milliseconds timeout,
                               OwnedHandoff& result);

  // Native level and mute; a value only when the job completed and the read succeeded.
  foundation::Result<float> readLevel(const Device& device, milliseconds timeout);
  // With `restore`, ramps to `level`; a failed ramp leaves the device lowered.
  bool setLevel(const Device& device, float level, bool restore, std::uint64_t generation,
                milliseconds timeout);
  foundation::Result<bool> readMute(const Device& device, milliseconds timeout);
  bool setMute(const Device& device, bool muted, std::uint64_t generation,
               milliseconds timeout);

  // The guard fires at most once per arming.
  void armUnityGuard(const Device& device, float level, bool mute);
  void disarmUnityGuard();
  // The last shot, cleared by taking it.
  std::optional<GuardShot> takeGuardShot();

  // Registers for device list, default and restart notifications; `onChange`
  // runs on the notification thread and must only record the change. The first
  // callback stays; a failed registration may be retried.
  bool listen(std::function<void(Change)> onChange);

 private:
  struct Context;
  // The listener procedure; `client` is the context.
  static OSStatus notify(ObjectID object, std::uint32_t count,
                              const PropertyAddress* addresses, void* client);

  std::shared_ptr<CoreAudioPort> port_;
  std::shared_ptr<AudioJobQueue> queue_;
  std::shared_ptr<const WriteAuthority> authority_;
  bool listening_ = false;
  Timeouts timeouts_;
  // What notifications reach, owned apart from this object so that a late one
  // finds it alive; it holds the callback, the guard, its shot and the
  // registered flag.
  std::shared_ptr<Context> context_;
  // The owner's queue: every public call but the destructor comes from there.
  dispatch::SequenceChecker sequence_;
};

}  // namespace ostrel::audio
