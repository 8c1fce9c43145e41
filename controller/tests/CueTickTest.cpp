/*
 * Feeds the cue decision hand-built facts and checks which connection cue reaches the host. A
 * helper sets the snapshot and facts for one situation, cueFacts turns them into a decision, and
 * announceCue passes that through the controller state to the recorded host cues. The state
 * carries over between ticks of one test, so the order of ticks matters: the same facts give a cue
 * the first time and silence the next. The device's UID and name also go to the user defaults,
 * where later ticks and a new launch find them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/tests/TestDevices.h"
#include "controller/internal/RouteFacts.h"
#include "controller/tests/TestHost.h"

namespace ostrel::controller {
namespace {

using test::speakers;
using test::target;
using test::usb;

constexpr const char* kUID = "AppleUSBAudioEngine:Maker:Studio 2:1234:1";
constexpr const char* kName = "Studio 2";
constexpr std::uint32_t kSpeakersID = 40;
constexpr std::uint32_t kStudioID = 52;
constexpr std::uint32_t kDisplayID = 61;

class CueTickTest : public test::OfflineStateTest {
 protected:
  // facts holds a pointer to snap, so the helpers can refill snap in place and the next tick sees
  // the change without setting the pointer again.
  CueTickTest() {
    facts.enabled = true;
    facts.savedTargetUID = kUID;
    facts.snapshot = &snap;
  }

  void snapshot(bool withStudio, bool complete = true, std::string name = kName) {
    // The reset also clears defaultOutput, so a test that cares about it must set it after calling
    // this helper.
    snap = {};
    snap.complete = complete;
    snap.targets.push_back(target(speakers(kSpeakersID)));
    if (withStudio) snap.targets.push_back(target(usb(kStudioID, name, kUID)));
    snap.targets.push_back(target(test::device(kDisplayID, "LG UltraFine", "DisplayPort-7",
                                               simaudio::transport::kDisplayPort)));
  }
  // The engine plays audibly on the interface.
  void playing(std::string name = kName) {
    snapshot(true, true, std::move(name));
    facts.route = Route::engine;
    facts.activeTargetUID = kUID;
    facts.verdict = {};
    facts.verdict.valid = true;
    facts.verdict.functional = true;
    facts.verdict.audible = true;
    facts.status = Status::active;
    facts.macSpeakersOn = false;
  }
  // Unplugged: waiting, the Mac speakers carry the sound.
  void unplugged(std::uint32_t defaultOutput = kSpeakersID) {
    // Without the interface in the list, the saved UID matches no target, which is what makes it
    // count as missing.
    snapshot(false);
    snap.defaultOutput = defaultOutput;
    facts.route = Route::waiting;
    facts.activeTargetUID = {};
    facts.verdict = {};
    facts.status = Status::interfaceDisconnected;
  }
  // One tick's cue: the facts decided, announced through the state.
  void cueTick() { drive.announceCue(cueFacts(facts)); }
  std::optional<std::string> remembered(const char* key) const {
    return state.parts().deps().defaults->stringFor(key);
  }
  void expectCue(controller::CueKind kind, const char* name, const char* detail) {
    // The size check returns from this helper before the index below could go out of range. A
    // match ends with a clear, so a following empty() check speaks of later ticks alone.
    ASSERT_EQ(host.cues.size(), 1u);
    EXPECT_EQ(host.cues[0].kind, kind);
    EXPECT_EQ(host.cues[0].name, name);
    EXPECT_EQ(host.cues[0].detail, detail);
    host.cues.clear();
  }

  audio::Snapshot snap;
  RouteFacts facts;
};

TEST_F(CueTickTest, ConnectDisconnectReconnect) {
  playing();
  cueTick();
  expectCue(controller::CueKind::connected, kName, "Connected.");
  EXPECT_EQ(remembered("connectionCueDeviceUID"), kUID);
  EXPECT_EQ(remembered("connectionCueDeviceName"), kName);
  // Same facts again: the connection is already announced, so nothing is repeated.
  cueTick();
  EXPECT_TRUE(host.cues.empty());

  unplugged();
  cueTick();
  expectCue(controller::CueKind::disconnected, kName, "Disconnected. Mac speakers are on.");
  cueTick();
  EXPECT_TRUE(host.cues.empty());

  playing();
  cueTick();
  expectCue(controller::CueKind::connected, kName, "Connected.");
}

TEST_F(CueTickTest, MacSpeakersOnFlagCountsAsSpeakersOn) {
  playing();
  cueTick();
  host.cues.clear();
  unplugged(kDisplayID);  // not the default output, but the controller moved the sound there
  facts.macSpeakersOn = true;
  cueTick();
  expectCue(controller::CueKind::disconnected, kName, "Disconnected. Mac speakers are on.");
}

TEST_F(CueTickTest, LaunchWithoutTheInterface) {
  // As launch reads them from the user defaults.
  state.parts().deps().defaults->setString(controller::kConnectionCueDeviceUIDKey, kUID);
  state.parts().deps().defaults->setString(controller::kConnectionCueDeviceNameKey, kName);
  // The defaults must be filled before loadStored. The remembered name is why the cue can say
  // "Studio 2" though the device is not in the snapshot, and having seen no connection in this run
  // makes it notConnected, not disconnected.
  drive.loadStored();
  unplugged();
  cueTick();
  expectCue(controller::CueKind::notConnected, kName, "Not connected. Mac speakers are on.");
  cueTick();
  EXPECT_TRUE(host.cues.empty());
}

TEST_F(CueTickTest, MissingWhileAnotherOutputPlays) {
  // Nothing is remembered here, so the cue falls back to "Audio interface". The display is the
  // default output and macSpeakersOn is not set, so the text asks for a device and does not claim
  // the speakers are on.
  unplugged(kDisplayID);
  cueTick();
  expectCue(controller::CueKind::notConnected, "Audio interface", "Connect your audio device or choose another Target Device.");
}

TEST_F(CueTickTest, VolumeControlOffGivesNoCueAndKeepsTheMemory) {
  playing();
  facts.enabled = false;
  cueTick();
  EXPECT_TRUE(host.cues.empty());
  EXPECT_EQ(state.parts().cue().state(), controller::CueKind::none);
  // Being off leaves nothing announced and nothing stored, so switching on below still counts as a
  // first connection.
  EXPECT_FALSE(remembered("connectionCueDeviceUID").has_value());

  facts.enabled = true;
  cueTick();
  expectCue(controller::CueKind::connected, kName, "Connected.");
}

// Each step breaks one condition and restores the one before it, so a silent tick can be put down
// to that condition. The last step meets them all and gives the cue.
TEST_F(CueTickTest, MissingNeedsACompleteSnapshotWaitingAndStatusEleven) {
  unplugged();
  snap.complete = false;
  cueTick();
  EXPECT_TRUE(host.cues.empty());

  snap.complete = true;
  facts.status = Status::macSpeakersActive;
  cueTick();
  EXPECT_TRUE(host.cues.empty());

  facts.status = Status::interfaceDisconnected;
  facts.route = Route::none;
  cueTick();
  EXPECT_TRUE(host.cues.empty());

  facts.route = Route::waiting;
  snapshot(true);  // present after all
  cueTick();
  EXPECT_TRUE(host.cues.empty());

  snapshot(false);
  // snapshot() has cleared the default output set by unplugged(), and the speakers text depends on
  // it.
  snap.defaultOutput = kSpeakersID;
  cueTick();
  expectCue(controller::CueKind::notConnected, "Audio interface", "Not connected. Mac speakers are on.");
}

TEST_F(CueTickTest, EngineWithoutAudibleIsNotConnected) {
  playing();
  facts.verdict.audible = false;
  cueTick();
  EXPECT_TRUE(host.cues.empty());
  EXPECT_EQ(state.parts().cue().state(), controller::CueKind::none);
}

TEST_F(CueTickTest, NameChangeWhileConnectedStoresTheNameWithoutACue) {
  playing();
  cueTick();
  host.cues.clear();
  // The UID stays the same, so this is the same connection under a new name: the stored name
  // follows, the host hears nothing.
  playing("Studio 2 (Desk)");
  cueTick();
  EXPECT_TRUE(host.cues.empty());
  EXPECT_EQ(remembered("connectionCueDeviceName"), "Studio 2 (Desk)");
  EXPECT_EQ(remembered("connectionCueDeviceUID"), kUID);
}

TEST_F(CueTickTest, ConnectedWithoutANameSaysAudioInterface) {
  playing("");
  cueTick();
  expectCue(controller::CueKind::connected, "Audio interface", "Connected.");
  // The fallback name is for display; with no real name the device is not remembered.
  EXPECT_FALSE(remembered("connectionCueDeviceUID").has_value());
}

TEST_F(CueTickTest, ConnectedKeyIsTheActiveTarget) {
  playing();
  // The saved and the active UID differ, which shows that the announced key comes from the active
  // one.
  facts.savedTargetUID = "another-saved-uid";
  cueTick();
  expectCue(controller::CueKind::connected, kName, "Connected.");
  EXPECT_EQ(state.parts().cue().announcedKey(), kUID);
}

TEST_F(CueTickTest, SavedBuiltInSpeakersAbsentGiveNoCue) {
  facts.savedTargetUID = "BuiltInSpeakerDevice";
  unplugged();
  // snapshot() adds the speakers first, so begin() is their entry. The saved target is then truly
  // absent, and the silence is not due to its being found.
  snap.targets.erase(snap.targets.begin());  // speakers absent too
  cueTick();
  EXPECT_TRUE(host.cues.empty());
}

TEST_F(CueTickTest, EmptySavedTargetGivesNoCue) {
  facts.savedTargetUID = "";
  unplugged();
  cueTick();
  EXPECT_TRUE(host.cues.empty());
}

TEST(CueTickWithoutHost, DoesNothing) {
  test::PrivateHome home;
  test::ManualTime time;
  // The null host is the point of this test: the facts describe an audible engine route, yet both
  // ways of announcing must leave the cue state, the cached key and the defaults untouched.
  Controller::State state{test::makeDependencies(nullptr, time)};
  testing::StateDriver drive(state);
  audio::Snapshot snap;
  snap.complete = true;
  snap.targets = {target(usb(kStudioID, kName, kUID))};
  RouteFacts facts;
  facts.enabled = true;
  facts.route = Route::engine;
  facts.activeTargetUID = kUID;
  facts.verdict.audible = true;
  facts.snapshot = &snap;
  drive.announceCue(cueFacts(facts));
  drive.cueTick();
  EXPECT_EQ(state.parts().cue().state(), controller::CueKind::none);
  EXPECT_EQ(state.parts().cue().cachedKey(), "");
  EXPECT_FALSE(state.parts().deps().defaults->has("connectionCueDeviceUID"));
  EXPECT_FALSE(state.parts().deps().defaults->has("connectionCueDeviceName"));
}

}  // namespace
}  // namespace ostrel::controller
