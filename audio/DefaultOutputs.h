// The system's default output and default system output: reading and setting
// them, telling whether one is the companion driver's device, and handing both
// back from the driver's device to the Mac's built-in speakers when we stop
// controlling them.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/Inventory.h"
#include "audio/Port.h"

namespace ostrel::audio {

// Whose device a default output is.
enum class Ownership : std::uint8_t {
  unknown = 0,  // cannot be told
  foreign = 1,  // a device other than the driver's
  ours = 2,     // the companion driver's device
};

// The hand-back's result.
struct ReleaseResult {
  bool released = false;       // both defaults are off the driver's device
  bool levelRestored = false;  // this call lowered the speakers, moved to them and ramped them back
};

// Read a default device id; `id` changes only when the read succeeds.
OSStatus getDefaultOutputDevice(CoreAudioPort& port, ObjectID& id);
OSStatus getDefaultOutputDevice(ObjectID& id);
OSStatus getDefaultSystemOutputDevice(CoreAudioPort& port, ObjectID& id);
OSStatus getDefaultSystemOutputDevice(ObjectID& id);

// Make a device the default; the status of the write.
OSStatus setDefaultOutputDevice(CoreAudioPort& port, ObjectID id);
OSStatus setDefaultOutputDevice(ObjectID id);
OSStatus setDefaultSystemOutputDevice(CoreAudioPort& port, ObjectID id);
OSStatus setDefaultSystemOutputDevice(ObjectID id);

// Whose device `id` is among `devices`: unknown unless exactly one live device
// with a UID of its own has that id.
Ownership defaultOwnership(const std::vector<Device>& devices, ObjectID id);

// Moves every default the driver's device holds to the built-in speakers, which
// are lowered first and ramped to `savedLevel` last. Re-checks the defaults and
// devices before each move; at most ten passes.
ReleaseResult releaseCorvaleDefaultsAfterExit(CoreAudioPort& port, float savedLevel);

}  // namespace ostrel::audio
