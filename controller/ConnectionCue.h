// The connection cue decision: when the user's audio interface comes or goes
// while volume control is on, decide once per change which short on-screen cue
// to show, and remember the interface's last known name so that a missing
// interface can still be called by it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace ostrel::controller {

// What the controller knows at one decision.
struct ConnectionCueFacts {
  bool enabled = false;        // volume control is on
  bool connected = false;      // the engine route plays audibly
  bool targetMissing = false;  // the saved interface is confirmed absent
  bool speakersOn = false;     // the Mac speakers carry the sound
  std::string key;             // the UID the cue is about
  std::string name;            // its name in the output snapshot; empty when unknown
};

// What a cue says; also what was announced last.
enum class CueKind : std::uint8_t { none = 0, connected = 1, notConnected = 2, disconnected = 3 };

struct ConnectionCueNotice;

// What was announced last, and the cached interface name. Changed only by
// the two decisions below and by restoring the stored name.
class ConnectionCueMemory {
 public:
  CueKind state() const { return state_; }
  const std::string& announcedKey() const { return announcedKey_; }
  const std::string& connectedKey() const { return connectedKey_; }
  const std::string& cachedKey() const { return cachedKey_; }
  const std::string& cachedName() const { return cachedName_; }

  // The name stored by an earlier run.
  void restoreCache(std::string key, std::string name) {
    cachedKey_ = std::move(key);
    cachedName_ = std::move(name);
  }

 private:
  friend ConnectionCueNotice connectedCue(ConnectionCueMemory&, const ConnectionCueFacts&);
  friend ConnectionCueNotice absentCue(ConnectionCueMemory&, const ConnectionCueFacts&);

  CueKind state_ = CueKind::none;
  std::string announcedKey_;
  std::string connectedKey_;  // cleared by a disconnected cue
  std::string cachedKey_;     // persisted as "connectionCueDeviceUID"
  std::string cachedName_;    // persisted as "connectionCueDeviceName"
};

// The result of one decision; no cue carries empty texts.
struct ConnectionCueNotice {
  CueKind kind = CueKind::none;
  std::string name;
  std::string detail;
  bool cacheChanged = false;  // the cached name changed and must be stored
};

// The user defaults keys of the cached name.
inline constexpr const char* kConnectionCueDeviceUIDKey = "connectionCueDeviceUID";
inline constexpr const char* kConnectionCueDeviceNameKey = "connectionCueDeviceName";

// The interface plays audibly: a "Connected." cue unless already announced.
ConnectionCueNotice connectedCue(ConnectionCueMemory& memory, const ConnectionCueFacts& facts);
// The saved interface is missing: a not-connected or disconnected cue, once.
ConnectionCueNotice absentCue(ConnectionCueMemory& memory, const ConnectionCueFacts& facts);

}  // namespace ostrel::controller
