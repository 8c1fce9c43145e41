#include "controller/ConnectionCue.h"

namespace ostrel::controller {

namespace {

constexpr CueKind kConnected = CueKind::connected;
constexpr CueKind kNotConnected = CueKind::notConnected;
constexpr CueKind kDisconnected = CueKind::disconnected;

// The snapshot's name, else the cached one for this key, else a generic word.
std::string displayName(const ConnectionCueMemory& memory, const ConnectionCueFacts& facts) {
  if (!facts.name.empty()) return facts.name;
  if (memory.cachedKey == facts.key && !memory.cachedName.empty()) return memory.cachedName;
  return "Audio interface";
}

}  // namespace

ConnectionCueNotice connectedCue(ConnectionCueMemory& memory, const ConnectionCueFacts& facts) {
  ConnectionCueNotice notice;
  if (!facts.name.empty() && (memory.cachedKey != facts.key || memory.cachedName != facts.name)) {
    memory.cachedKey = facts.key;
    memory.cachedName = facts.name;
    notice.cacheChanged = true;
  }
  memory.connectedKey = facts.key;
  if (memory.state == kConnected && memory.announcedKey == facts.key) return notice;

  memory.state = kConnected;
  memory.announcedKey = facts.key;
  notice.kind = kConnected;
  notice.name = displayName(memory, facts);
  notice.detail = "Connected.";
  return notice;
}

ConnectionCueNotice absentCue(ConnectionCueMemory& memory, const ConnectionCueFacts& facts) {
  if ((memory.state == kNotConnected || memory.state == kDisconnected) &&
      memory.announcedKey == facts.key) {
    return {};
  }
  const bool wasConnected = memory.connectedKey == facts.key ||
                            (memory.state == kConnected && memory.announcedKey == facts.key);
  ConnectionCueNotice notice;
  notice.kind = wasConnected ? kDisconnected : kNotConnected;
  memory.state = notice.kind;
  memory.announcedKey = facts.key;
  if (notice.kind == kDisconnected) memory.connectedKey.clear();

  notice.name = displayName(memory, facts);
  if (!facts.speakersOn) {
    notice.detail = "Connect your audio device or choose another Target Device.";
  } else if (notice.kind == kDisconnected) {
    notice.detail = "Disconnected. Mac speakers are on.";
  } else {
    notice.detail = "Not connected. Mac speakers are on.";
  }
  return notice;
}

}  // namespace ostrel::controller
