/*
 * Checks which notice comes out when an audio interface appears or goes missing. The tests feed
 * made-up facts to connectedCue or absentCue and compare the notice that comes back. Both
 * functions work on a ConnectionCueMemory, which carries the last cue, the key seen connected and
 * one cached key and name from call to call, so the order of calls within a test matters.
 * Repeating the same fact gives a notice of kind none, and cacheChanged tells whether the cached
 * pair was altered.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/ConnectionCue.h"

namespace ostrel::controller {
namespace {

constexpr const char* kUID = "usb-uid-1";
constexpr const char* kOtherUID = "usb-uid-2";

ConnectionCueFacts connected(std::string key, std::string name) {
  ConnectionCueFacts facts;
  facts.enabled = true;
  facts.connected = true;
  facts.key = std::move(key);
  facts.name = std::move(name);
  return facts;
}

// These facts carry the key of the missing interface but no name, so the name in the notice has to
// come from the cache or the fallback.
ConnectionCueFacts missing(std::string key, bool speakersOn) {
  ConnectionCueFacts facts;
  facts.enabled = true;
  facts.targetMissing = true;
  facts.speakersOn = speakersOn;
  facts.key = std::move(key);
  return facts;
}

struct Expect {
  CueKind kind;
  const char* name;
  const char* detail;
  bool cacheChanged;
};

void expectNotice(const ConnectionCueNotice& notice, const Expect& e) {
  EXPECT_EQ(notice.kind, e.kind);
  EXPECT_EQ(notice.name, e.name);
  EXPECT_EQ(notice.detail, e.detail);
  EXPECT_EQ(notice.cacheChanged, e.cacheChanged);
}

TEST(ConnectionCue, ConnectDisconnectReconnectAnnouncesEachChangeOnce) {
  ConnectionCueMemory memory;
  expectNotice(connectedCue(memory, connected(kUID, "Studio 2")),
               {CueKind::connected, "Studio 2", "Connected.", true});
  EXPECT_EQ(memory.cachedKey(), kUID);
  EXPECT_EQ(memory.cachedName(), "Studio 2");
  expectNotice(connectedCue(memory, connected(kUID, "Studio 2")), {CueKind::none, "", "", false});

  // Unplugged: the snapshot no longer names it, the cache does.
  expectNotice(absentCue(memory, missing(kUID, true)),
               {CueKind::disconnected, "Studio 2", "Disconnected. Mac speakers are on.", false});
  EXPECT_EQ(memory.state(), CueKind::disconnected);
  // The connected key is dropped once the loss is announced, so the same absence seen again is not
  // a second disconnect.
  EXPECT_EQ(memory.connectedKey(), "");
  expectNotice(absentCue(memory, missing(kUID, true)), {CueKind::none, "", "", false});

  expectNotice(connectedCue(memory, connected(kUID, "Studio 2")),
               {CueKind::connected, "Studio 2", "Connected.", false});
  EXPECT_EQ(memory.state(), CueKind::connected);
}

TEST(ConnectionCue, LaunchWithoutTheInterfaceUsesThePersistedName) {
  ConnectionCueMemory memory;
  // Restoring fills only the cache and does not mark the interface as connected, so its absence
  // reads as not connected instead of disconnected.
  memory.restoreCache(kUID, "Studio 2");
  expectNotice(absentCue(memory, missing(kUID, true)),
               {CueKind::notConnected, "Studio 2", "Not connected. Mac speakers are on.", false});
  EXPECT_EQ(memory.state(), CueKind::notConnected);
  expectNotice(absentCue(memory, missing(kUID, true)), {CueKind::none, "", "", false});
  // Plugged in later: connected, and the cache stays as it was.
  expectNotice(connectedCue(memory, connected(kUID, "Studio 2")),
               {CueKind::connected, "Studio 2", "Connected.", false});
}

TEST(ConnectionCue, DetailWithoutMacSpeakers) {
  ConnectionCueMemory memory;
  expectNotice(
      absentCue(memory, missing(kUID, false)),
      {CueKind::notConnected, "Audio interface", "Connect your audio device or choose another Target Device.", false});
  // Having been connected changes the kind and the name but not the detail: with the speakers off,
  // both cues ask the user to act.
  ConnectionCueMemory wasConnected;
  connectedCue(wasConnected, connected(kUID, "Studio 2"));
  expectNotice(
      absentCue(wasConnected, missing(kUID, false)),
      {CueKind::disconnected, "Studio 2", "Connect your audio device or choose another Target Device.", false});
}

TEST(ConnectionCue, NameFallbacks) {
  ConnectionCueMemory memory;
  expectNotice(connectedCue(memory, connected(kUID, "")),
               {CueKind::connected, "Audio interface", "Connected.", false});
  // The fallback name is shown but not cached, and neither is the key, so the placeholder cannot
  // later pass for the interface's real name.
  EXPECT_EQ(memory.cachedKey(), "");

  // The cached name belongs to another interface: not used.
  ConnectionCueMemory other;
  other.restoreCache(kOtherUID, "Desk DAC");
  expectNotice(absentCue(other, missing(kUID, true)),
               {CueKind::notConnected, "Audio interface", "Not connected. Mac speakers are on.", false});
  expectNotice(connectedCue(other, connected(kUID, "")),
               {CueKind::connected, "Audio interface", "Connected.", false});

  // A cached name for this UID stands in for a missing snapshot name.
  ConnectionCueMemory cached;
  cached.restoreCache(kUID, "Studio 2");
  expectNotice(connectedCue(cached, connected(kUID, "")), {CueKind::connected, "Studio 2", "Connected.", false});
}

TEST(ConnectionCue, NameChangeWhileConnectedUpdatesTheCacheOnly) {
  ConnectionCueMemory memory;
  connectedCue(memory, connected(kUID, "Studio 2"));
  // The interface is already announced, so a new name gives no cue. cacheChanged is true just this
  // once, and the same name again leaves the cache alone.
  expectNotice(connectedCue(memory, connected(kUID, "Studio 2 (Desk)")), {CueKind::none, "", "", true});
  EXPECT_EQ(memory.cachedName(), "Studio 2 (Desk)");
  expectNotice(connectedCue(memory, connected(kUID, "Studio 2 (Desk)")), {CueKind::none, "", "", false});
}

TEST(ConnectionCue, AnotherInterfaceGivesNewCues) {
  ConnectionCueMemory memory;
  connectedCue(memory, connected(kUID, "Studio 2"));
  expectNotice(connectedCue(memory, connected(kOtherUID, "Desk DAC")),
               {CueKind::connected, "Desk DAC", "Connected.", true});
  // The cache holds a single pair, so Desk DAC has pushed out Studio 2. That is why the first
  // interface, missing next, gets the fallback name.
  EXPECT_EQ(memory.connectedKey(), kOtherUID);
  // The first interface was not the last one seen connected, and not the one announced.
  expectNotice(absentCue(memory, missing(kUID, true)),
               {CueKind::notConnected, "Audio interface", "Not connected. Mac speakers are on.", false});
  // The second one was.
  expectNotice(absentCue(memory, missing(kOtherUID, true)),
               {CueKind::disconnected, "Desk DAC", "Disconnected. Mac speakers are on.", false});
}

TEST(ConnectionCue, DisconnectedAfterAnotherAbsenceOfTheSameInterface) {
  // Seen connected, then a not-connected cue for another UID: the connected
  // UID still counts as disconnected when it goes missing.
  ConnectionCueMemory memory;
  connectedCue(memory, connected(kUID, "Studio 2"));
  absentCue(memory, missing(kOtherUID, true));
  // The cue for the other UID leaves the connected key as it was, and that key makes the next
  // absence a disconnect.
  EXPECT_EQ(memory.connectedKey(), kUID);
  EXPECT_EQ(absentCue(memory, missing(kUID, true)).kind, CueKind::disconnected);
}

TEST(ConnectionCue, ComparisonsAreByteExact) {
  ConnectionCueMemory memory;
  connectedCue(memory, connected("Usb-Uid-1", "Studio 2"));
  // The keys differ only in upper and lower case, yet they count as two interfaces, so a second
  // connected cue is due. The next line shows the same for the name: a small s is enough to alter
  // the cache.
  EXPECT_EQ(connectedCue(memory, connected("usb-uid-1", "Studio 2")).kind, CueKind::connected);
  EXPECT_EQ(connectedCue(memory, connected("usb-uid-1", "studio 2")).cacheChanged, true);
}

}  // namespace
}  // namespace ostrel::controller
