/*
 * Turns repeated reports about an interface into at most one cue per change. Both decisions
 * compare the facts with the shared memory, update it and return a notice, whose kind stays none
 * when there is nothing new to show. The connected side also fills the name cache, from which the
 * absent side can name an interface that is no longer listed.
 */
#include "controller/ConnectionCue.h"

namespace ostrel::controller {

namespace {

constexpr CueKind kConnected = CueKind::connected;
constexpr CueKind kNotConnected = CueKind::notConnected;
constexpr CueKind kDisconnected = CueKind::disconnected;

// The snapshot's name, else the cached one for this key, else a generic word.
std::string displayName(const ConnectionCueMemory& memory, const ConnectionCueFacts& facts) {
  if (!facts.name.empty()) return facts.name;
  if (memory.cachedKey() == facts.key && !memory.cachedName().empty()) return memory.cachedName();
  return "Audio interface";
}

}  // namespace

ConnectionCueNotice connectedCue(ConnectionCueMemory& memory, const ConnectionCueFacts& facts) {
  ConnectionCueNotice notice;
  // An empty name leaves the cache alone, so the last known name outlives a snapshot without one.
  if (!facts.name.empty() && (memory.cachedKey_ != facts.key || memory.cachedName_ != facts.name)) {
    memory.cachedKey_ = facts.key;
    memory.cachedName_ = facts.name;
    notice.cacheChanged = true;
  }
  memory.connectedKey_ = facts.key;
  // Returns the notice rather than an empty one, because a rename must still reach the caller
  // through cacheChanged.
  if (memory.state_ == kConnected && memory.announcedKey_ == facts.key) return notice;

  memory.state_ = kConnected;
  memory.announcedKey_ = facts.key;
  notice.kind = kConnected;
  notice.name = displayName(memory, facts);
  notice.detail = "Connected.";
  return notice;
}

ConnectionCueNotice absentCue(ConnectionCueMemory& memory, const ConnectionCueFacts& facts) {
  if ((memory.state_ == kNotConnected || memory.state_ == kDisconnected) &&
      memory.announcedKey_ == facts.key) {
    return {};
  }
  // The connected key outlives cues for other interfaces. After A connected and B was reported
  // absent, an absent A still counts as disconnected.
  const bool wasConnected = memory.connectedKey_ == facts.key ||
                            (memory.state_ == kConnected && memory.announcedKey_ == facts.key);
  ConnectionCueNotice notice;
  notice.kind = wasConnected ? kDisconnected : kNotConnected;
  memory.state_ = notice.kind;
  memory.announcedKey_ = facts.key;
  if (notice.kind == kDisconnected) memory.connectedKey_.clear();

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
