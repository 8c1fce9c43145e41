/*
 * Checks how a resolve pass picks an output device, and when it starts a route, defers, backs off
 * or parks. Each test builds a simulated machine with start(), stores settings or changes devices,
 * runs passes by hand through drive and reads the outcome from state, the driver and the saved
 * settings. The tests move the clock themselves with advance() and time.set(), so limits are
 * probed to the millisecond. An argument of true makes the pass a user action, which starts a
 * usable target at once; an automatic pass first has to see the same target settle for 300 ms.
 */
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/tests/ControllerRig.h"

namespace ostrel::controller {
namespace {

using namespace test;

// Expected when the automatic starts of the last minute are used up. Parking after a long deferral
// shares Status::reconnectNeeded but has another text, so only the text tells the two apart.
constexpr const char* kUnstable = "Interface unstable · use Reconnect after checking the cable";

// An interface in all but its transport. That alone keeps it out of the candidates: beside the
// built-in output it leaves nothing to pick.
simaudio::DeviceDescription displayDescription() {
  simaudio::DeviceDescription d =
      interfaceDescription(kDisplayUID, "Studio Display", 2, "Apple Inc.");
  d.transport = simaudio::transport::kDisplayPort;
  return d;
}

using ResolveTest = ControllerTest;

// ---- automatic choice ----

TEST_F(ResolveTest, AutomaticChoiceOfTheCandidateTable) {
  // Which fields count depends on picked: with a UID the loop checks safe and ignores status and
  // needsChoice; with null it checks those two and ignores safe. The unused fields only fill the
  // row.
  struct Case {
    const char* name;
    std::vector<simaudio::DeviceDescription> devices;
    std::string defaultOutput;
    std::string lastEngaged;  // the corvaleTargetDeviceUID setting
    const char* picked;       // null: none
    bool safe;                // the start level was set to 0.1
    Status status;            // when none is picked
    bool needsChoice;         // when none is picked
  };
  // Beta stands before Alpha in the device lists, yet Alpha is picked when neither is default nor
  // last engaged, so the choice does not follow list order. The last engaged interface comes
  // before that, and so does an interface that is the default. With the display as default and two
  // interfaces present, nothing is picked and the user has to choose.
  const Case cases[] = {
      {"one interface beside the built-in output",
       {speakersDescription(), betaDescription()},
       kSpeakersUID,
       "",
       kBetaUID,
       true,
       Status::off,
       false},
      {"two interfaces, the driver is default",
       {speakersDescription(), betaDescription(), alphaDescription()},
       kDriverUID,
       "",
       kAlphaUID,
       true,
       Status::off,
       false},
      {"two interfaces, the built-in output is default",
       {speakersDescription(), betaDescription(), alphaDescription()},
       kSpeakersUID,
       "",
       kAlphaUID,
       true,
       Status::off,
       false},
      {"two interfaces, the last engaged one wins",
       {speakersDescription(), betaDescription(), alphaDescription()},
       kDriverUID,
       kBetaUID,
       kBetaUID,
       false,
       Status::off,
       false},
      {"two interfaces, one is default",
       {speakersDescription(), betaDescription(), alphaDescription()},
       kBetaUID,
       "",
       kBetaUID,
       true,
       Status::off,
       false},
      {"two interfaces, a third device is default",
       {speakersDescription(), betaDescription(), alphaDescription(), displayDescription()},
       kDisplayUID,
       "",
       nullptr,
       false,
       Status::macOSPlaysDirectly,
       true},
      {"no candidate",
       {speakersDescription(), displayDescription()},
       kSpeakersUID,
       "",
       nullptr,
       false,
       Status::macSpeakersActive,
       false},
      {"bluetooth is never chosen",
       {speakersDescription(), bluetoothDescription("bt-1", "Pods", 2)},
       kSpeakersUID,
       "",
       nullptr,
       false,
       Status::macSpeakersActive,
       false},
      {"native volume is never chosen",
       {speakersDescription(), phonesDescription()},
       kSpeakersUID,
       "",
       nullptr,
       false,
       Status::macSpeakersActive,
       false},
      {"bluetooth as default beside one interface",
       {speakersDescription(), betaDescription(), bluetoothDescription("bt-1", "Pods", 2)},
       "bt-1",
       "",
       kBetaUID,
       true,
       Status::off,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear();
    // Each row needs a fresh start. If Beta stayed the last engaged device after the fourth row,
    // the row with the display as default would pick it instead of asking for a choice.
    start(machine(c.devices, c.defaultOutput));
    if (!c.lastEngaged.empty()) saveLastEngaged(c.lastEngaged);
    // A level well away from the 0.1 start level, so that the level read after the pass shows
    // whether the pass lowered it or left it alone.
    setDriverLevel(0.8f);
    const bool started = drive->resolveOnce(true);
    if (c.picked == nullptr) {
      EXPECT_FALSE(started);
      EXPECT_EQ(state->parts().route(), Route::waiting);
      EXPECT_EQ(state->parts().publishing().status(), c.status);
      EXPECT_EQ(state->parts().publishing().needsTargetChoice(), c.needsChoice);
      // With no device picked the next pass is due after 5000 ms straight away, unlike the wait
      // for a missing saved target, which begins at 250 ms.
      EXPECT_EQ(state->parts().resolution().nextPassAt(), now() + 5000);
      EXPECT_EQ(driverTarget(), "");
      if (c.status == Status::macOSPlaysDirectly) {
        EXPECT_EQ(state->parts().publishing().text(),
                  "macOS plays " + classOf(c.defaultOutput) + " directly · Corvale not active");
      }
      continue;
    }
    ASSERT_TRUE(started);
    EXPECT_EQ(state->parts().route(), Route::engine);
    EXPECT_EQ(state->parts().activeTargetUID(), c.picked);
    EXPECT_EQ(driverTarget(), c.picked);
    EXPECT_EQ(state->parts().publishing().startLevelApplied(), c.safe);
    // Among the rows with a pick, only the last engaged interface keeps 0.8; the others drop to
    // 0.1 before they play.
    EXPECT_FLOAT_EQ(driverVolume().level, c.safe ? 0.1f : 0.8f);
  }
}

TEST_F(ResolveTest, StatusTextsWithoutAUsableCandidate) {
  start(machine({speakersDescription(), displayDescription()}, kSpeakersUID));
  drive->resolveOnce(true);
  EXPECT_EQ(state->parts().publishing().text(), "Mac speakers active · waiting for an external audio interface");

  // Two candidates while a device outside the suitable outputs is the default.
  start(machine({speakersDescription(), betaDescription(), alphaDescription(),
                 bluetoothDescription("bt-1", "Pods", 1)},
                "bt-1"));
  EXPECT_FALSE(drive->resolveOnce(true));
  // The kind of default device decides the status. The table above expects macOSPlaysDirectly for
  // a display as default with the same two interfaces; a one-channel Bluetooth device gives
  // macSpeakersActive. Both ask for a choice.
  EXPECT_EQ(state->parts().publishing().status(), Status::macSpeakersActive);
  EXPECT_EQ(state->parts().publishing().text(),
            "Mac speakers active · multiple interfaces available · choose Target Device");
  EXPECT_TRUE(state->parts().publishing().needsTargetChoice());
}

// ---- back-off and settling ----

TEST_F(ResolveTest, BackOffSlowsWithTheAgeOfTheResolveWindow) {
  start(machine({speakersDescription()}, kSpeakersUID));
  ASSERT_NO_FATAL_FAILURE(
      stored(state->parts().enabled(), kAlphaUID));  // absent: the pass ends in waiting without deferral
  // Age of the resolve window and the expected delay to the next pass, both in ms. The values sit
  // on either side of each limit: at 2999 the delay is still 250, at exactly 3000 it is 1000, and
  // at 30000 it becomes 5000 and stays there.
  const std::pair<std::int64_t, std::int64_t> steps[] = {
      {0, 250}, {2999, 250}, {3000, 1000}, {29999, 1000}, {30000, 5000}, {90000, 5000}};
  for (const auto& [elapsed, next] : steps) {
    SCOPED_TRACE(elapsed);
    const std::int64_t opened = now();
    drive->loadStored();  // the resolve window starts now, as at launch
    // Set from the time read before the window opened, so its age is exactly elapsed. The next
    // round opens a new window at this later time, and the clock never runs backwards.
    time.set(static_cast<std::uint64_t>(opened + elapsed));
    drive->resolve(false);
    EXPECT_EQ(state->parts().publishing().status(), Status::interfaceDisconnected);
    EXPECT_EQ(state->parts().publishing().text(), "Interface disconnected · waiting for reconnect");
    EXPECT_EQ(state->parts().resolution().nextPassAt() - now(), next);
  }
}

TEST_F(ResolveTest, AutomaticStartWaitsForTheSecondSightingAfter300Ms) {
  start(machine({speakersDescription(), betaDescription()}, kSpeakersUID));
  drive->resolve(false);  // first sighting
  EXPECT_EQ(state->parts().route(), Route::none);
  EXPECT_TRUE(state->parts().resolution().deferral().deferring());
  // A deferred pass comes back after 250 ms, which is sooner than the 300 ms a target needs to
  // settle, so the next scheduled pass may still be too early.
  EXPECT_EQ(state->parts().resolution().nextPassAt(), now() + 250);
  advance(299);
  drive->resolve(false);  // second sighting, too early
  EXPECT_EQ(state->parts().route(), Route::none);
  advance(1);
  // Exactly 300 ms after the first sighting, so the limit itself counts as settled.
  drive->resolve(false);
  EXPECT_EQ(state->parts().route(), Route::engine);
  EXPECT_EQ(state->parts().activeTargetUID(), kBetaUID);
  // Zero means that no deferral is running; the start has closed the window that the first
  // sighting opened.
  EXPECT_EQ(state->parts().resolution().deferral().since(), 0);
  // A user action needs no sighting at all.
  start(machine({speakersDescription(), betaDescription()}, kSpeakersUID));
  EXPECT_TRUE(drive->resolveOnce(true));
}

// A sighting counts only for the same UID and the same object id. The 400 ms gaps are longer than
// the 300 ms needed, so the false results come from the changed identity and not from too little
// time.
TEST_F(ResolveTest, SettleRecordRestartsForAnotherIdOrUID) {
  Settle record;
  EXPECT_FALSE(record.settled("a", 5, now()));
  advance(400);
  EXPECT_FALSE(record.settled("a", 6, now()));  // another id: a new first sighting
  advance(400);
  EXPECT_FALSE(record.settled("b", 6, now()));
  advance(299);
  EXPECT_FALSE(record.settled("b", 6, now()));
  advance(1);
  EXPECT_TRUE(record.settled("b", 6, now()));
  // Of the five calls only the last three saw "b" with id 6. The count begins again with each new
  // identity and includes the first sighting.
  EXPECT_EQ(record.count(), 3);
}

// The starts fall at 0, 10300, 20600 and 30900 ms: each round waits 10000 ms and then settles for
// 300. The fifth attempt, at 41200 ms, is still within the minute of the first and parks instead
// of starting.
TEST_F(ResolveTest, FifthAutomaticStartWithinAMinuteParks) {
  start(machine({speakersDescription(), betaDescription()}, kSpeakersUID));
  drive->resolve(false);
  advance(300);
  // Beta goes away and comes back under its old id; the route waits for it.
  const auto awayAndBack = [this] {
    // Read before unplugging, because the device must return under the same id. The route has to
    // leave the engine through onDevices(), or the next start would not be a new one.
    const audio::ObjectID beta = id(kBetaUID);
    ASSERT_TRUE(model->unplug(kBetaUID));
    drive->onDevices();
    ASSERT_EQ(state->parts().route(), Route::waiting);
    ASSERT_EQ(model->plug(kBetaUID, beta), beta);
  };
  // Two passes 300 ms apart: the returned target has to settle again.
  const auto settleAndResolve = [this] {
    drive->resolve(false);
    advance(300);
    drive->resolve(false);
  };
  const std::int64_t firstStart = now();
  drive->resolve(false);
  ASSERT_EQ(state->parts().route(), Route::engine);
  for (int n = 2; n <= 4; ++n) {
    SCOPED_TRACE(n);
    // An ASSERT inside the lambda only leaves the lambda. This wrapper ends the test as well, so
    // later steps do not run on a half-changed machine.
    ASSERT_NO_FATAL_FAILURE(awayAndBack());
    advance(10000);
    settleAndResolve();
    ASSERT_EQ(state->parts().route(), Route::engine);
  }
  ASSERT_NO_FATAL_FAILURE(awayAndBack());
  advance(10000);
  settleAndResolve();
  EXPECT_EQ(state->parts().route(), Route::waiting);
  EXPECT_EQ(state->parts().publishing().status(), Status::reconnectNeeded);
  EXPECT_EQ(state->parts().publishing().text(), kUnstable);
  EXPECT_TRUE(state->parts().resolution().retries().parked());
  // The refused fifth attempt is not added, so the count stays at four.
  EXPECT_EQ(state->parts().resolution().retries().recentStarts(), 4u);

  // A user action is not counted; its route's first audible judgement lets
  // resolving run on its own again, the window's starts still counted.
  EXPECT_TRUE(drive->resolveOnce(true));
  drive->health();
  ASSERT_FALSE(state->parts().resolution().retries().parked());
  ASSERT_NO_FATAL_FAILURE(awayAndBack());

  // Once the first start is more than 60 s old, another automatic start may run.
  time.set(static_cast<std::uint64_t>(firstStart + 60001));
  // The two passes run at 60001 and 60301 ms after the first start. That start has left the
  // window, so three remain and this one makes four again. Had the user's start been counted, the
  // window would still be full.
  settleAndResolve();
  EXPECT_EQ(state->parts().route(), Route::engine);
  EXPECT_EQ(state->parts().resolution().retries().recentStarts(), 4u);
}

// ---- deferral ----

TEST_F(ResolveTest, TenSecondsOfDeferralPark) {
  start(machine({speakersDescription(), betaDescription()}, kSpeakersUID));
  ASSERT_TRUE(model->unplug(kDriverUID));
  const std::int64_t begin = now();
  // Without the driver every pass defers. The passes run from 0 to 9750 ms, each leaving the route
  // at none and asking for another in 250 ms; the pass after the loop comes at exactly 10000 ms
  // and parks.
  while (now() - begin < 10000) {
    drive->resolve(false);
    ASSERT_EQ(state->parts().route(), Route::none);
    ASSERT_FALSE(state->parts().resolution().retries().parked());
    EXPECT_EQ(state->parts().resolution().nextPassAt(), now() + 250);
    advance(250);
  }
  drive->resolve(false);
  EXPECT_EQ(state->parts().route(), Route::waiting);
  EXPECT_TRUE(state->parts().resolution().retries().parked());
  EXPECT_EQ(state->parts().publishing().status(), Status::reconnectNeeded);
  EXPECT_EQ(state->parts().publishing().text(), "Corvale audio device not available · Reconnect required");
}

TEST_F(ResolveTest, APassWithoutDeferralRestartsTheDeferralWindow) {
  start(machine({speakersDescription()}, kSpeakersUID));
  // The saved target is absent on purpose: with the driver present, a pass then ends in plain
  // waiting. A usable target would start its settling, which is a deferral too.
  ASSERT_NO_FATAL_FAILURE(stored(state->parts().enabled(), kAlphaUID));
  ASSERT_TRUE(model->unplug(kDriverUID));
  drive->resolve(false);
  advance(9750);
  drive->resolve(false);
  EXPECT_FALSE(state->parts().resolution().retries().parked());
  // The driver is back for one pass: the saved target is missing, nothing deferred.
  model->plug(kDriverUID);
  advance(250);
  drive->resolve(false);
  EXPECT_EQ(state->parts().resolution().deferral().since(), 0);
  ASSERT_TRUE(model->unplug(kDriverUID));
  advance(250);
  // Opens a new deferral window 10250 ms after the first pass. Counted from the old window, this
  // pass would already park.
  drive->resolve(false);
  // The new window is now 9500 ms old, still under the limit, and the 500 ms below bring it to
  // exactly 10000, where it parks.
  advance(9500);
  drive->resolve(false);
  EXPECT_FALSE(state->parts().resolution().retries().parked());
  advance(500);
  drive->resolve(false);
  EXPECT_TRUE(state->parts().resolution().retries().parked());
}

// ---- saved target ----

TEST_F(ResolveTest, SavedTargetReturningUnderANewUIDCarriesItsSettings) {
  // The two UIDs differ in a single field, 11 against 99. Together with the same name and maker,
  // that lets the pass take the new device for the saved one.
  constexpr const char* kOld = "AppleUSBAudioEngine:Acme:Alpha 4:11:1";
  constexpr const char* kNew = "AppleUSBAudioEngine:Acme:Alpha 4:99:1";
  start(machine({speakersDescription(), interfaceDescription(kNew, "Alpha 4", 4, "Acme")},
                kSpeakersUID));
  foundation::UserDefaults* d = defaults();
  ASSERT_TRUE(settings::saveTargetUID(d, kOld));
  ASSERT_TRUE(settings::saveOutputPair(d, kOld, 3, 4));
  ASSERT_TRUE(settings::saveOutputPairScalar(d, kOld, 3, 4, 0.4f));
  ASSERT_TRUE(settings::saveOutputPairName(d, kOld, 3, 4, "Mains"));
  ASSERT_TRUE(settings::saveOutputPairGainCeiling(d, kOld, 3, 4, 80));
  ASSERT_TRUE(settings::saveOutputPairGainCeiling(d, kOld, 1, 2, 70));
  ASSERT_TRUE(settings::saveOutputPairBalance(d, kOld, 3, 4, -0.25f));
  // What the new UID already holds: a higher ceiling on 3-4, a lower one on 1-2.
  ASSERT_TRUE(settings::saveOutputPairGainCeiling(d, kNew, 3, 4, 90));
  ASSERT_TRUE(settings::saveOutputPairGainCeiling(d, kNew, 1, 2, 50));
  ASSERT_NO_FATAL_FAILURE(stored(state->parts().enabled(), kOld));

  ASSERT_TRUE(drive->resolveOnce(true));
  // The state moves to the new UID at once, while the stored target below is still the old one.
  // Code that reads the target between these two moments gets different answers from the two
  // places.
  EXPECT_EQ(state->parts().savedTargetUID(), kNew);
  EXPECT_EQ(state->parts().activeTargetUID(), kNew);
  EXPECT_EQ(state->parts().left(), 3u);
  EXPECT_EQ(state->parts().right(), 4u);
  // The 80 percent carried over from the old UID, not the 90 that the new one held.
  EXPECT_FLOAT_EQ(state->parts().control().ceiling(), 0.8f);
  EXPECT_FLOAT_EQ(state->parts().control().balance(), -0.25f);
  EXPECT_EQ(texts("device"),
            std::vector<std::string>{
                "Saved interface returned with a new identity; settings carried over"});

  const settings::Snapshot s = saved();
  EXPECT_EQ(s.targetDeviceUID, kOld);  // persisted only once audible
  EXPECT_EQ(s.outputPairs.at(kNew), (settings::OutputPair{3, 4}));
  EXPECT_EQ(settings::outputPairScalar(s, kNew, 3, 4), 0.4f);
  EXPECT_EQ(settings::outputPairName(s, kNew, 3, 4), "Mains");
  // Where both UIDs hold a ceiling the lower one wins, whichever side it comes from: 80 against 90
  // gives 80 on pair 3-4, and 70 against 50 gives 50 on pair 1-2. Carrying settings over must not
  // make a pair louder than either ceiling allowed.
  EXPECT_EQ(settings::outputPairGainCeilingPercent(s, kNew, 3, 4), 80);
  EXPECT_EQ(settings::outputPairGainCeilingPercent(s, kNew, 1, 2), 50);
  EXPECT_EQ(settings::outputPairBalance(s, kNew, 3, 4), -0.25f);
}

// Both devices match the saved one equally well and neither has its exact UID, so even a user
// action does not pick one. Compare the test above, where a single match is taken.
TEST_F(ResolveTest, SavedTargetMatchingTwoDevicesAsksForAChoice) {
  start(
      machine({speakersDescription(),
               interfaceDescription("AppleUSBAudioEngine:Acme:Alpha 4:11:1", "Alpha 4", 4, "Acme"),
               interfaceDescription("AppleUSBAudioEngine:Acme:Alpha 4:22:1", "Alpha 4", 4, "Acme")},
              kDriverUID));
  ASSERT_NO_FATAL_FAILURE(stored(state->parts().enabled(), "AppleUSBAudioEngine:Acme:Alpha 4:33:1"));
  EXPECT_FALSE(drive->resolveOnce(true));
  EXPECT_EQ(state->parts().route(), Route::waiting);
  EXPECT_EQ(state->parts().publishing().status(), Status::macSpeakersActive);
  EXPECT_EQ(state->parts().publishing().text(), "Multiple Corvale interfaces available · choose Target Device");
  EXPECT_TRUE(state->parts().publishing().needsTargetChoice());
  EXPECT_EQ(driverTarget(), "");
  // The sound went to the Mac speakers.
  ASSERT_TRUE(drive->refresh());
  // The driver was the default at the start, so the speakers' id shows that the pass itself moved
  // the output. The snapshot is refreshed first to include that change.
  EXPECT_EQ(state->parts().outputs().snapshot().defaultOutput, id(kSpeakersUID));
}

TEST_F(ResolveTest, SavedMonoBluetoothTargetPlaysDirectly) {
  simaudio::DeviceDescription pods = bluetoothDescription("bt-1", "Pods", 1);
  // Known to the model but not connected, so that the first pass finds the target missing and
  // plug() can bring it in later.
  pods.plugged = false;
  start(machine({speakersDescription(), pods}, kDriverUID));
  ASSERT_NO_FATAL_FAILURE(stored(state->parts().enabled(), "bt-1"));
  // While the headset is away the sound goes to the Mac speakers.
  EXPECT_FALSE(drive->resolveOnce(false));
  ASSERT_TRUE(state->parts().handOver().mac().speakersOn());
  ASSERT_NE(model->plug("bt-1"), 0u);
  EXPECT_FALSE(drive->resolveOnce(false));
  EXPECT_EQ(state->parts().route(), Route::waiting);
  EXPECT_EQ(state->parts().publishing().status(), Status::macOSPlaysDirectly);
  // Only the beginning and the end of the text are checked; rfind() with position 0 tests for a
  // prefix. The words in between are left open.
  EXPECT_EQ(state->parts().publishing().text().rfind("Bluetooth call profile · macOS plays ", 0), 0u);
  EXPECT_NE(state->parts().publishing().text().find(" directly · Corvale returns afterwards"), std::string::npos);
  EXPECT_FALSE(state->parts().handOver().mac().speakersOn());
  ASSERT_TRUE(drive->refresh());
  EXPECT_EQ(state->parts().outputs().snapshot().defaultOutput, id("bt-1"));
  EXPECT_EQ(state->parts().outputs().snapshot().systemOutput, id("bt-1"));
  EXPECT_EQ(state->parts().outputs().accepted().defaultOutput, id("bt-1"));
}

// ---- output pair ----

TEST_F(ResolveTest, PairForFallsBackToThePreferredPairThenOneTwo) {
  start(machine({speakersDescription()}, kSpeakersUID));
  struct Case {
    const char* name;
    std::uint32_t channels;
    std::optional<settings::OutputPair> saved;
    settings::OutputPair preferred;
    settings::OutputPair expected;
  };
  // A pair is refused if a channel lies beyond the device or beyond 64, or if both sides are the
  // same channel. With 4 channels, saved 5-6 falls back to preferred 3-4; if the preferred pair
  // does not fit either, 1-2 is used. On the 72-channel device 65-66 exists but is still refused,
  // while 63-64 passes.
  const Case cases[] = {
      {"saved pair fits", 8, settings::OutputPair{5, 6}, {3, 4}, {5, 6}},
      {"saved pair beyond the channels", 4, settings::OutputPair{5, 6}, {3, 4}, {3, 4}},
      {"nothing saved", 4, std::nullopt, {3, 4}, {3, 4}},
      {"preferred beyond the channels", 4, settings::OutputPair{7, 8}, {5, 6}, {1, 2}},
      {"beyond 64 channels", 72, settings::OutputPair{65, 66}, {63, 64}, {63, 64}},
      {"preferred of one channel twice", 2, std::nullopt, {2, 2}, {1, 2}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A UID for each row, because all rows share one set of defaults and a pair saved for one must
    // not be found by the next.
    const std::string uid = "dev-" + std::to_string(++n);
    audio::Target t;
    t.device.uid = uid;
    t.device.outputChannels = c.channels;
    t.device.preferredLeft = c.preferred.left;
    t.device.preferredRight = c.preferred.right;
    if (c.saved) {
      ASSERT_TRUE(settings::saveOutputPair(defaults(), uid, c.saved->left, c.saved->right));
    }
    EXPECT_EQ(state->pairFor(t), c.expected);
  }
}

// Either trace is enough to make the answer false: a saved level for the pair, here 1-2, or being
// the last engaged device. The second start() separates the two, so that the last check rests on
// the last engaged UID alone.
TEST_F(ResolveTest, NeverPlayedOnlyWithoutLevelAndNotLastEngaged) {
  start(machine({speakersDescription(), betaDescription()}, kSpeakersUID));
  const audio::Target beta = targetOf(kBetaUID);
  EXPECT_TRUE(state->neverPlayed(beta));
  ASSERT_TRUE(settings::saveOutputPairScalar(defaults(), kBetaUID, 1, 2, 0.3f));
  EXPECT_FALSE(state->neverPlayed(beta));
  start(machine({speakersDescription(), betaDescription()}, kSpeakersUID));
  saveLastEngaged(kBetaUID);
  EXPECT_FALSE(state->neverPlayed(targetOf(kBetaUID)));
}

}  // namespace
}  // namespace ostrel::controller
