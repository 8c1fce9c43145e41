#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/tests/TestDevices.h"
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
  CueTickTest() { stored(true, kUID); }

  void snapshot(bool withStudio, bool complete = true, std::string name = kName) {
    state.outputs.snapshot = {};
    state.outputs.snapshot.complete = complete;
    state.outputs.snapshot.targets.push_back(target(speakers(kSpeakersID)));
    if (withStudio) state.outputs.snapshot.targets.push_back(target(usb(kStudioID, name, kUID)));
    state.outputs.snapshot.targets.push_back(target(test::device(
        kDisplayID, "LG UltraFine", "DisplayPort-7", simaudio::transport::kDisplayPort)));
  }
  // The engine plays audibly on the interface.
  void playing(std::string name = kName) {
    snapshot(true, true, std::move(name));
    state.route = Route::engine;
    state.activeTargetUID = kUID;
    state.routeHealth.verdict = {};
    state.routeHealth.verdict.valid = true;
    state.routeHealth.verdict.functional = true;
    state.routeHealth.verdict.audible = true;
    state.publishing.status = Status::active;
    state.handOver.macSpeakersOn = false;
  }
  // Unplugged: waiting, the Mac speakers carry the sound.
  void unplugged(std::uint32_t defaultOutput = kSpeakersID) {
    snapshot(false);
    state.outputs.snapshot.defaultOutput = defaultOutput;
    state.route = Route::waiting;
    state.activeTargetUID.clear();
    state.routeHealth.verdict = {};
    state.publishing.status = Status::interfaceDisconnected;
  }
  std::optional<std::string> remembered(const char* key) const {
    return state.deps.defaults->stringFor(key);
  }
  void expectCue(modetoggleosd::CueKind kind, const char* name, const char* detail) {
    ASSERT_EQ(host.cues.size(), 1u);
    EXPECT_EQ(host.cues[0].kind, kind);
    EXPECT_EQ(host.cues[0].name, name);
    EXPECT_EQ(host.cues[0].detail, detail);
    host.cues.clear();
  }
};

TEST_F(CueTickTest, ConnectDisconnectReconnect) {
  playing();
  state.cueTick();
  expectCue(modetoggleosd::CueKind::connected, kName, "Connected.");
  EXPECT_EQ(remembered("connectionCueDeviceUID"), kUID);
  EXPECT_EQ(remembered("connectionCueDeviceName"), kName);
  state.cueTick();
  EXPECT_TRUE(host.cues.empty());

  unplugged();
  state.cueTick();
  expectCue(modetoggleosd::CueKind::disconnected, kName, "Disconnected. Mac speakers are on.");
  state.cueTick();
  EXPECT_TRUE(host.cues.empty());

  playing();
  state.cueTick();
  expectCue(modetoggleosd::CueKind::connected, kName, "Connected.");
}

TEST_F(CueTickTest, MacSpeakersOnFlagCountsAsSpeakersOn) {
  playing();
  state.cueTick();
  host.cues.clear();
  unplugged(kDisplayID);  // not the default output, but the controller moved the sound there
  state.handOver.macSpeakersOn = true;
  state.cueTick();
  expectCue(modetoggleosd::CueKind::disconnected, kName, "Disconnected. Mac speakers are on.");
}

TEST_F(CueTickTest, LaunchWithoutTheInterface) {
  // As launch reads them from the user defaults.
  state.deps.defaults->setString(modetoggleosd::kConnectionCueDeviceUIDKey, kUID);
  state.deps.defaults->setString(modetoggleosd::kConnectionCueDeviceNameKey, kName);
  stored(true);
  unplugged();
  state.cueTick();
  expectCue(modetoggleosd::CueKind::notConnected, kName, "Not connected. Mac speakers are on.");
  state.cueTick();
  EXPECT_TRUE(host.cues.empty());
}

TEST_F(CueTickTest, MissingWhileAnotherOutputPlays) {
  unplugged(kDisplayID);
  state.cueTick();
  expectCue(modetoggleosd::CueKind::notConnected, "Audio interface", "Connect your audio device or choose another Target Device.");
}

TEST_F(CueTickTest, VolumeControlOffGivesNoCueAndKeepsTheMemory) {
  playing();
  stored(false);
  state.cueTick();
  EXPECT_TRUE(host.cues.empty());
  EXPECT_EQ(state.cue.state, modetoggleosd::CueKind::none);
  EXPECT_FALSE(remembered("connectionCueDeviceUID").has_value());

  stored(true);
  state.cueTick();
  expectCue(modetoggleosd::CueKind::connected, kName, "Connected.");
}

TEST_F(CueTickTest, MissingNeedsACompleteSnapshotWaitingAndStatusEleven) {
  unplugged();
  state.outputs.snapshot.complete = false;
  state.cueTick();
  EXPECT_TRUE(host.cues.empty());

  state.outputs.snapshot.complete = true;
  state.publishing.status = Status::macSpeakersActive;
  state.cueTick();
  EXPECT_TRUE(host.cues.empty());

  state.publishing.status = Status::interfaceDisconnected;
  state.route = Route::none;
  state.cueTick();
  EXPECT_TRUE(host.cues.empty());

  state.route = Route::waiting;
  snapshot(true);  // present after all
  state.cueTick();
  EXPECT_TRUE(host.cues.empty());

  snapshot(false);
  state.outputs.snapshot.defaultOutput = kSpeakersID;
  state.cueTick();
  expectCue(modetoggleosd::CueKind::notConnected, "Audio interface", "Not connected. Mac speakers are on.");
}

TEST_F(CueTickTest, EngineWithoutAudibleIsNotConnected) {
  playing();
  state.routeHealth.verdict.audible = false;
  state.cueTick();
  EXPECT_TRUE(host.cues.empty());
  EXPECT_EQ(state.cue.state, modetoggleosd::CueKind::none);
}

TEST_F(CueTickTest, NameChangeWhileConnectedStoresTheNameWithoutACue) {
  playing();
  state.cueTick();
  host.cues.clear();
  playing("Studio 2 (Desk)");
  state.cueTick();
  EXPECT_TRUE(host.cues.empty());
  EXPECT_EQ(remembered("connectionCueDeviceName"), "Studio 2 (Desk)");
  EXPECT_EQ(remembered("connectionCueDeviceUID"), kUID);
}

TEST_F(CueTickTest, ConnectedWithoutANameSaysAudioInterface) {
  playing("");
  state.cueTick();
  expectCue(modetoggleosd::CueKind::connected, "Audio interface", "Connected.");
  EXPECT_FALSE(remembered("connectionCueDeviceUID").has_value());
}

TEST_F(CueTickTest, ConnectedKeyIsTheActiveTarget) {
  playing();
  stored(state.enabled, "another-saved-uid");
  state.cueTick();
  expectCue(modetoggleosd::CueKind::connected, kName, "Connected.");
  EXPECT_EQ(state.cue.announcedKey, kUID);
}

TEST_F(CueTickTest, SavedBuiltInSpeakersAbsentGiveNoCue) {
  stored(state.enabled, "BuiltInSpeakerDevice");
  unplugged();
  state.outputs.snapshot.targets.erase(state.outputs.snapshot.targets.begin());  // speakers absent too
  state.cueTick();
  EXPECT_TRUE(host.cues.empty());
}

TEST_F(CueTickTest, EmptySavedTargetGivesNoCue) {
  stored(state.enabled, "");
  unplugged();
  state.cueTick();
  EXPECT_TRUE(host.cues.empty());
}

TEST(CueTickWithoutHost, DoesNothing) {
  test::PrivateHome home;
  test::ManualTime time;
  Controller::State state{test::makeDependencies(nullptr, time)};
  ASSERT_TRUE(settings::saveVolumeEnabled(state.deps.defaults.get(), true));
  state.loadStored();
  state.outputs.snapshot.complete = true;
  state.outputs.snapshot.targets = {target(usb(kStudioID, kName, kUID))};
  state.route = Route::engine;
  state.activeTargetUID = kUID;
  state.routeHealth.verdict.audible = true;
  state.cueTick();
  EXPECT_EQ(state.cue.state, modetoggleosd::CueKind::none);
  EXPECT_EQ(state.cue.cachedKey, "");
  EXPECT_FALSE(state.deps.defaults->has("connectionCueDeviceUID"));
  EXPECT_FALSE(state.deps.defaults->has("connectionCueDeviceName"));
}

}  // namespace
}  // namespace ostrel::controller
