/*
 * Checks the controller's bookkeeping from the published status up to a whole controller's
 * destruction. The status and log tests pass codes through `Publishing` into an `EventLog` and
 * read what a recording host received. The name and view tests fill `RouteFacts` over a hand-built
 * snapshot and hand it to free functions, so they judge the rules without a route running. The
 * lifecycle tests build real controllers and look inside through `ControllerProbe`, some of them
 * over the simulated audio model. Time in the log and the job limits moves by hand, so a test must
 * advance the clock before an age or deadline can change.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/internal/EventLog.h"
#include "controller/internal/Publishing.h"
#include "controller/internal/RouteFacts.h"
#include "controller/tests/TestDevices.h"
#include "controller/tests/TestHost.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/simaudio/Model.h"

namespace ostrel::controller {
namespace {

using namespace std::chrono_literals;
using test::speakers;
using test::target;
using test::usb;

// The UID contains the device's name, `Studio 2`, followed by a unit number. The redaction tests
// depend on this nesting: replacing the name first would break up the UID and leave `1234` in the
// text.
constexpr const char* kStudioUID = "AppleUSBAudioEngine:Maker:Studio 2:1234:1";
constexpr const char* kStudioName = "Studio 2";

using StateTest = test::OfflineStateTest;

// ---- status and the event log ----

// The status and the log as the state holds them: the published status, and a
// log whose context hands out the latest statistics and redacts nothing.
class StatusLogTest : public ::testing::Test {
 protected:
  // A stats read `age` ago with a recognisable target UID.
  void readStats(std::chrono::milliseconds age) {
    // The version and the frame count are marker values that the tests look for in the event's
    // copy.
    context.stats.version = 17;
    context.stats.missingFrames = 42;
    std::strcpy(context.stats.targetUID, kStudioUID);
    // The read is stamped before the clock moves, so the age comes out exactly as asked. With
    // `now` at 1000000 and an age of 1500 ms, the stamp stays 1000000, `now` becomes 1001500, and
    // an event reports 1500.
    context.statsAt = now;
    now += age.count();
  }
  void setStatus(Status code, std::string text, bool needsChoice) {
    publishing.take(code, std::move(text), needsChoice, log);
  }

  test::RecordingHost host;
  std::int64_t now = 1000000;
  // The log sees later changes to this context: `readStats` fills it after `log` is built. Host,
  // clock value and context are declared before the log, so they are also destroyed after it.
  test::PlainLogContext context;
  EventLog log{&host, [this] { return now; }, context};
  Publishing publishing;
};


// An event follows a change of code alone. New text or a new choice flag under the same code still
// replaces the published values, which is why the last three checks run for each step, with or
// without an event. In the third step the text becomes `Reconnecting …` while the code stays
// `starting`: the text is published and the host hears nothing.
TEST_F(StatusLogTest, StatusEventOncePerChangeOfCode) {
  struct Step {
    Status code;
    const char* text;
    bool needsChoice;
    bool event;  // a "status" event is written
  };
  const Step steps[] = {
      {Status::starting, "Starting Corvale audio engine …", false, true},
      {Status::starting, "Starting Corvale audio engine …", false, false},
      {Status::starting, "Reconnecting …", false, false},
      {Status::starting, "Reconnecting …", true, false},
      {Status::starting, "Reconnecting …", true, false},
      {Status::active, "Active", false, true},
      {Status::off, "Volume control off", false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    host.clear();
    setStatus(step.code, step.text, step.needsChoice);
    ASSERT_EQ(host.events.size(), step.event ? 1u : 0u);
    if (step.event) {
      EXPECT_EQ(host.events[0].category, "status");
      EXPECT_EQ(host.events[0].text, step.text);
    }
    EXPECT_EQ(publishing.status(), step.code);
    EXPECT_EQ(publishing.text(), step.text);
    EXPECT_EQ(publishing.needsTargetChoice(), step.needsChoice);
  }
}

// The first check uses `reconnectNeeded`, a code that does carry statistics once they exist, so
// the missing read is the only reason for their absence. An age of -1 marks an event without
// statistics.
TEST_F(StatusLogTest, StatisticsRideOnlyWithTheSafetyCodes) {
  // Before any statistics read no code carries them.
  setStatus(Status::reconnectNeeded, "Audio route paused safely · Reconnect required", false);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_FALSE(host.events[0].withStats);
  EXPECT_EQ(host.events[0].statsAgeMs, -1);

  readStats(1500ms);
  const Status codes[] = {Status::off,
                          Status::stopping,
                          Status::starting,
                          Status::reconnecting,
                          Status::active,
                          Status::matchingSampleRate,
                          Status::sampleRateNotMatched,
                          Status::mutedForSafety,
                          Status::selectInterface,
                          Status::macOSPlaysDirectly,
                          Status::macSpeakersActive,
                          Status::interfaceDisconnected,
                          Status::driverUpdateNeeded,
                          Status::driverNotResponding,
                          Status::reconnectNeeded,
                          Status::restartCorvale,
                          Status::sleeping};
  for (Status code : codes) {
    host.clear();
    setStatus(Status::starting, "between", false);  // so every code is a change
    host.clear();
    // `starting` was set just above, so setting it again would be no change, no event would be
    // written and the size check below would fail.
    if (code == Status::starting) continue;
    setStatus(code, "text", false);
    ASSERT_EQ(host.events.size(), 1u);
    const Event& event = host.events[0];
    // These four codes are the whole list that brings statistics along. A code added to the status
    // table must be placed on one side or the other here.
    const bool expected = code == Status::sampleRateNotMatched || code == Status::mutedForSafety ||
                          code == Status::selectInterface || code == Status::reconnectNeeded;
    EXPECT_EQ(event.withStats, expected) << int(code);
    EXPECT_EQ(event.statsAgeMs, expected ? 1500 : -1) << int(code);
  }
}

TEST_F(StatusLogTest, EventStatisticsAreACopyWithoutTheTargetUID) {
  readStats(250ms);
  log.record("engine", "line", true);
  ASSERT_EQ(host.events.size(), 1u);
  const Event& event = host.events[0];
  EXPECT_TRUE(event.withStats);
  EXPECT_EQ(event.statsAgeMs, 250);
  EXPECT_EQ(event.stats.missingFrames, 42u);
  EXPECT_EQ(event.stats.version, 17u);
  // The whole field is compared, not only its first character. Ending the string early would leave
  // the rest of the UID in the event's bytes, and this check would catch that.
  const char zeros[sizeof event.stats.targetUID] = {};
  EXPECT_EQ(std::memcmp(event.stats.targetUID, zeros, sizeof zeros), 0);
  // The state's own copy keeps it.
  EXPECT_STREQ(context.stats.targetUID, kStudioUID);

  log.record("engine", "no stats asked", false);
  EXPECT_FALSE(host.events[1].withStats);
  EXPECT_EQ(host.events[1].statsAgeMs, -1);
}

// Compacted lines wait in a slot until something flushes them. Only the latest text of a slot
// survives, with the number of lines it stands for: 30, 35 and 40 % become one `Volume 40 %` line
// marked `3 changes`. Waiting lines are written ahead of the event that forces them out, so the
// log does not show a status before the user's earlier actions.
TEST_F(StatusLogTest, StatusChangeAndRecordForceOutCoalescedLinesFirst) {
  for (const char* line : {"Volume 30 %", "Volume 35 %", "Volume 40 %"})
    log.compact(EventLog::Slot::volume, "pair 1-2", line);
  log.compact(EventLog::Slot::balance, "pair 1-2", "Balance L 10");
  setStatus(Status::starting, "Starting Corvale audio engine …", false);
  ASSERT_EQ(host.events.size(), 3u);
  EXPECT_EQ(host.events[0].category, "user");
  EXPECT_EQ(host.events[0].text, "Volume 40 % (3 changes, compacted to one line per 10 s)");
  EXPECT_EQ(host.events[1].text, "Balance L 10 (1 change, compacted to one line per 10 s)");
  EXPECT_EQ(host.events[2].category, "status");

  host.clear();
  log.compact(EventLog::Slot::ceiling, "pair 3-4", "Ceiling 70 %");
  log.compact(EventLog::Slot::ceiling, "pair 3-4", "Ceiling 80 %");
  log.record("app", "later line");
  EXPECT_EQ(host.texts(),
            (std::vector<std::string>{"Ceiling 80 % (2 changes, compacted to one line per 10 s)",
                                      "later line"}));
  // Flushed slots stay quiet.
  host.clear();
  // The flush above emptied the ceiling slot. If it kept its text or count, this second record
  // would write the ceiling line again.
  log.record("app", "again");
  EXPECT_EQ(host.texts(), (std::vector<std::string>{"again"}));
}

// The limit is inclusive: at 9999 ms the slot is still held, at exactly 10000 ms it is written.
// `flushDue` is the unforced way out, for times when no other event comes along to push the lines
// out.
TEST_F(StatusLogTest, UnforcedFlushWaitsTenSeconds) {
  log.compact(EventLog::Slot::volume, "pair 1-2", "Volume 35 %");
  log.compact(EventLog::Slot::volume, "pair 1-2", "Volume 40 %");
  now += 9999;
  log.flushDue();
  EXPECT_TRUE(host.events.empty());
  now += 1;
  log.flushDue();
  EXPECT_EQ(host.texts(),
            (std::vector<std::string>{"Volume 40 % (2 changes, compacted to one line per 10 s)"}));
}

// A null host is a valid setup. Publishing must update its status and text whether or not the log
// has anywhere to write.
TEST_F(StatusLogTest, WithoutHostWritesNothingAndKeepsWorking) {
  EventLog silent(nullptr, [this] { return now; }, context);
  readStats(250ms);  // so the status event would carry statistics
  publishing.take(Status::reconnectNeeded, "x", false, silent);
  silent.record("app", "y", true);
  EXPECT_EQ(publishing.status(), Status::reconnectNeeded);
  EXPECT_EQ(publishing.text(), "x");
  EXPECT_TRUE(host.events.empty());
}

// ---- names ----

// A snapshot of the outputs, judged without a controller.
class NamesTest : public StateTest {
 protected:
  void SetUp() override {
    snapshot.complete = true;
    snapshot.targets = {target(speakers(40)), target(usb(52, kStudioName, kStudioUID)),
                        target(test::device(61, "LG UltraFine", "DisplayPort-7",
                                            simaudio::transport::kDisplayPort))};
    // The mono headset sits in its own list and not among the targets. Redaction covers it, but
    // lookups by target ID do not find it.
    snapshot.monoBluetooth = {test::monoHeadset(70, "Pods", "aa-bb-cc:output")};
    // The facts point at the fixture's snapshot and do not copy it, so a test may change
    // `snapshot` afterwards and the next call sees the change.
    facts.snapshot = &snapshot;
  }

  audio::Snapshot snapshot;
  RouteFacts facts;
};

// Device names and UIDs are replaced by the class of the device, while the saved and active UIDs,
// absent from this snapshot, get the fixed words `saved target` and `target`. The match is exact
// in case and needs no word boundary, so two names run together give two replacements.
TEST_F(NamesTest, RedactTable) {
  facts.savedTargetUID = "saved-uid-absent";
  facts.activeTargetUID = "active-uid-absent";
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      // A name twice and its UID once; the name inside the UID goes with the UID.
      {"Studio 2 to Studio 2 (AppleUSBAudioEngine:Maker:Studio 2:1234:1)",
       "USB interface to USB interface (USB interface)"},
      {"BuiltInSpeakerDevice / MacBook Pro Speakers", "Mac speakers / Mac speakers"},
      {"LG UltraFine on DisplayPort-7", "display output on display output"},
      {"Pods aa-bb-cc:output", "Bluetooth output Bluetooth output"},
      {"saved-uid-absent then active-uid-absent", "saved target then target"},
      // Case-sensitive.
      {"studio 2", "studio 2"},
      {"Studio 2Studio 2", "USB interfaceUSB interface"},
      {"nothing to hide", "nothing to hide"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactNames(facts, c.text), c.expected) << c.text;
}

// Two units of one model share a name that is part of each other's UID.
TEST_F(NamesTest, TwinUnitsLeaveNoSerialBehind) {
  // The twin shares the name `Studio 2` but has another unit number. Working device by device,
  // with the first unit's name replaced before the second unit's UID, would turn the UID into
  // `AppleUSBAudioEngine:Maker:USB interface:5678:1` and leave the number readable. UIDs therefore
  // have to be matched across all devices before shorter names inside them.
  snapshot.targets.push_back(target(usb(53, kStudioName, "AppleUSBAudioEngine:Maker:Studio 2:5678:1")));
  // Here the name is the start of the UID, and another headset has the same name. Replacing `Pods`
  // too early would leave `:dd-ee:output` behind.
  snapshot.monoBluetooth.push_back(test::monoHeadset(71, "Pods", "Pods:dd-ee:output"));
  facts.savedTargetUID = "AppleUSBAudioEngine:Maker:Studio 2:9999:1";   // unplugged twin
  facts.activeTargetUID = "AppleUSBAudioEngine:Maker:Studio 2:4444:1";  // unplugged too
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"Target disconnected: AppleUSBAudioEngine:Maker:Studio 2:5678:1",
       "Target disconnected: USB interface"},
      {"AppleUSBAudioEngine:Maker:Studio 2:1234:1 and Studio 2", "USB interface and USB interface"},
      {"Saved AppleUSBAudioEngine:Maker:Studio 2:9999:1", "Saved saved target"},
      {"Now AppleUSBAudioEngine:Maker:Studio 2:4444:1", "Now target"},
      {"Pods on Pods:dd-ee:output", "Bluetooth output on Bluetooth output"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactNames(facts, c.text), c.expected) << c.text;
}

// One unit's name inside another's, and one UID inside another: nothing of the
// longer is left behind, whichever comes first in the snapshot.
TEST_F(NamesTest, NestedNamesAndUIDsInEitherOrder) {
  const audio::Target shorter = target(usb(90, "Studio 8", "usb-8"));
  const audio::Target longer = target(usb(91, "Studio 8 SN-7Q2K9", "usb-8-2"));
  for (const bool shorterFirst : {true, false}) {
    SCOPED_TRACE(shorterFirst ? "shorter first" : "longer first");
    snapshot.targets = shorterFirst ? std::vector{shorter, longer} : std::vector{longer, shorter};
    EXPECT_EQ(redactNames(facts, "Engine started for Studio 8 SN-7Q2K9"),
              "Engine started for USB interface");
    // `usb-8` is the beginning of `usb-8-2`. If the shorter one were replaced first, the text
    // would keep a stray `-2`; in the same way `Studio 8` would leave ` SN-7Q2K9` in the line
    // above. The result must not depend on snapshot order, hence the run in both directions.
    EXPECT_EQ(redactNames(facts, "Studio 8, usb-8-2, usb-8"),
              "USB interface, USB interface, USB interface");
  }
}

TEST_F(NamesTest, RedactSkipsEmptyNamesAndIds) {
  // An empty search text matches at every position of a string, so a device with no name or UID
  // has to be passed over, or its class would be inserted where nothing was hidden.
  snapshot.targets.push_back(target(usb(80, "", "")));
  EXPECT_EQ(redactNames(facts, "Studio 2 x"), "USB interface x");
}

// When one UID is both saved and active, the more specific wording wins, so the two replacements
// have a fixed order.
TEST_F(NamesTest, SavedTargetBeforeActiveTarget) {
  facts.savedTargetUID = "uid-9";
  facts.activeTargetUID = "uid-9";
  EXPECT_EQ(redactNames(facts, "uid-9"), "saved target");
}

TEST_F(StateTest, WriteRedactsTheText) {
  // The state's own names: the saved target (its snapshot is empty offline).
  stored(true, "uid-9");
  // Unlike the plain context of the log tests, the state's own context redacts, so this goes
  // through the path a real log line takes.
  drive.record("device", "Target uid-9 selected");
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].text, "Target saved target selected");
}

// The two kinds of lookup fail differently. An unknown or empty UID gives an empty class, which a
// caller can test for, while an unknown object ID gives the printable words `another output`. ID
// 70 belongs to the mono headset, which is no target, so it counts as unknown too.
TEST_F(NamesTest, ClassAndNameLookups) {
  EXPECT_EQ(classOfUID(snapshot, kStudioUID), "USB interface");
  EXPECT_EQ(classOfUID(snapshot, "BuiltInSpeakerDevice"), "Mac speakers");
  EXPECT_EQ(classOfUID(snapshot, "unknown-uid"), "");
  EXPECT_EQ(classOfUID(snapshot, ""), "");
  EXPECT_EQ(classOfID(snapshot, 52), "USB interface");
  EXPECT_EQ(classOfID(snapshot, 999), "another output");
  EXPECT_EQ(classOfID(snapshot, 70), "another output");  // not a target
  EXPECT_EQ(nameOfID(snapshot, 61), "LG UltraFine");
  EXPECT_EQ(nameOfID(snapshot, 999), "another output");
  // The state's lookups answer from its own snapshot (empty offline).
  EXPECT_EQ(state.classOf(std::string_view(kStudioUID)), "");
  // The cast picks the overload that takes an object ID; the `string_view` cast above picks the
  // one for UIDs.
  EXPECT_EQ(state.classOf(std::uint32_t{52}), "another output");
  EXPECT_EQ(state.nameOf(61), "another output");
}

TEST_F(NamesTest, DevicesInSnapshotOrder) {
  // Only targets are listed, so the headset with ID 70 is left out and three devices remain.
  const std::vector<audio::Device> list = devicesOf(snapshot);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].objectID, 40u);
  EXPECT_EQ(list[1].objectID, 52u);
  EXPECT_EQ(list[2].objectID, 61u);
  EXPECT_TRUE(state.devices().empty());
}

// Null means either that no built-in output exists or that there are several, and callers cannot
// tell the two apart. The pointer refers to an element inside the snapshot, so it must not be used
// after the target list changes, as it does in the next step.
TEST_F(NamesTest, BuiltInOnlyWhenUnique) {
  const audio::Target* found = builtInOf(snapshot);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, &snapshot.targets[0]);

  // A second built-in speaker output makes the choice ambiguous.
  audio::Device second = speakers(41, "BuiltInSpeakerDevice-2");
  second.outputStreamsRead = true;
  second.speakerTerminal = true;
  snapshot.targets.push_back(target(second));
  EXPECT_EQ(builtInOf(snapshot), nullptr);

  snapshot.targets = {target(usb(52, kStudioName, kStudioUID))};
  EXPECT_EQ(builtInOf(snapshot), nullptr);
  EXPECT_EQ(state.builtIn(), nullptr);
}

// ---- view ----

TEST_F(StateTest, FreshViewDefaults) {
  const View view = state.view();
  EXPECT_EQ(view.status, Status::off);
  EXPECT_EQ(view.statusText, "Initializing");
  EXPECT_EQ(view.route, Route::none);
  EXPECT_FALSE(view.enabled);
  EXPECT_FALSE(view.startLevelApplied);
  EXPECT_EQ(view.left, 1u);
  EXPECT_EQ(view.right, 2u);
  EXPECT_TRUE(view.controlsAvailable);
  EXPECT_FALSE(view.volumeValid);
  EXPECT_EQ(view.volume, 1.0f);
  EXPECT_EQ(view.statsAgeMs, -1);
  EXPECT_FALSE(view.inventoryComplete);
  EXPECT_TRUE(view.targets.empty());

  const View blank;
  EXPECT_EQ(blank.status, Status::off);
  EXPECT_EQ(blank.left, 1u);
  EXPECT_EQ(blank.right, 2u);
  EXPECT_TRUE(blank.controlsAvailable);
  EXPECT_EQ(blank.statsAgeMs, -1);
  EXPECT_EQ(blank.volume, 0.0f);
}

// The volume and the statistics in the view are read from the driver (UserVolumeTest).
TEST_F(StateTest, ViewCarriesTheStoredSettings) {
  ASSERT_TRUE(settings::saveMonoEnabled(state.parts().deps().defaults.get(), true));
  ASSERT_TRUE(settings::saveBassMode(state.parts().deps().defaults.get(), BassMode::night));
  stored(true, "saved-uid");
  const View view = state.view();
  EXPECT_TRUE(view.enabled);
  EXPECT_TRUE(view.mono);
  EXPECT_EQ(view.bassMode, BassMode::night);
  EXPECT_EQ(view.savedTargetUID, "saved-uid");
  EXPECT_EQ(view.activeTargetUID, "saved-uid");  // no route yet
}

TEST_F(NamesTest, ViewCopiesAndDerivedFields) {
  // The saved and active UIDs are deliberately different, so the checks show which of the two the
  // view picked. Only the active one is in the snapshot, which is where the target's name comes
  // from.
  ViewFacts in;
  in.route = facts;
  in.route.enabled = true;
  in.route.route = Route::engine;
  in.route.status = Status::active;
  in.route.savedTargetUID = "saved-uid";
  in.route.activeTargetUID = kStudioUID;
  in.route.verdict.functional = true;
  in.route.verdict.audible = true;
  in.statusText = "Active";
  in.enabledSaveFailed = true;
  in.startLevelApplied = true;
  in.stalled = true;
  in.mono = true;
  in.bassMode = BassMode::night;
  in.left = 3;
  in.right = 4;
  in.noSignal = true;
  in.volumeValid = true;
  in.volume = 0.25f;
  in.muted = true;
  in.stats.missingFrames = 42;
  in.statsAgeMs = 3000;

  View view = viewOf(in);
  EXPECT_EQ(view.status, Status::active);
  EXPECT_EQ(view.statusText, "Active · Corvale could not save its On setting");
  EXPECT_TRUE(view.mono);
  EXPECT_EQ(view.bassMode, BassMode::night);
  EXPECT_EQ(view.activeTargetUID, kStudioUID);
  EXPECT_EQ(view.targetName, kStudioName);
  EXPECT_EQ(view.savedTargetUID, "saved-uid");
  EXPECT_TRUE(view.startLevelApplied);
  EXPECT_EQ(view.left, 3u);
  EXPECT_EQ(view.right, 4u);
  EXPECT_EQ(view.targets.size(), 3u);
  // The view's `devices` come from the mono Bluetooth list, separately from the three targets.
  ASSERT_EQ(view.devices.size(), 1u);
  EXPECT_EQ(view.devices[0].uid, "aa-bb-cc:output");
  EXPECT_TRUE(view.inventoryComplete);
  EXPECT_TRUE(view.functional);
  EXPECT_TRUE(view.audible);
  EXPECT_TRUE(view.noSignal);
  EXPECT_FALSE(view.controlsAvailable);
  EXPECT_TRUE(view.volumeValid);
  EXPECT_EQ(view.volume, 0.25f);
  EXPECT_TRUE(view.muted);
  EXPECT_EQ(view.stats.missingFrames, 42u);
  EXPECT_EQ(view.statsAgeMs, 3000);

  // Off the engine route: the judgement flags are false, the saved UID stands in.
  in.route.route = Route::waiting;
  view = viewOf(in);
  EXPECT_FALSE(view.functional);
  EXPECT_FALSE(view.audible);
  EXPECT_FALSE(view.noSignal);
  // A waiting route still names the interface it waits for. The saved UID takes over only when
  // there is no route, or when the active UID is empty, as the steps below show.
  EXPECT_EQ(view.activeTargetUID, kStudioUID);
  in.route.route = Route::none;
  view = viewOf(in);
  EXPECT_EQ(view.activeTargetUID, "saved-uid");
  // `saved-uid` is not in the snapshot, so there is no name to show for it.
  EXPECT_EQ(view.targetName, "");
  in.route.route = Route::engine;
  in.route.activeTargetUID = {};
  EXPECT_EQ(viewOf(in).activeTargetUID, "saved-uid");

  // The save-failure suffix shows only while volume control is on.
  in.route.enabled = false;
  EXPECT_EQ(viewOf(in).statusText, "Active");
}

// The rule depends on the route. On the engine route only `gone` decides, so the row with default
// output 52 is still true. On the waiting route only the default output decides: 40, the built-in
// speakers, gives true even with `gone` false, while 52 and 0 give false. With volume control off,
// no route or an unknown route value, the answer is false.
TEST_F(NamesTest, SpeakerFallbackTable) {
  struct Case {
    bool enabled;
    Route route;
    bool gone;
    std::uint32_t defaultOutput;
    bool expected;
  };
  const Case cases[] = {
      {false, Route::waiting, false, 40, false},  // off: never, even on the Mac speakers
      {false, Route::engine, true, 40, false},
      {true, Route::none, true, 40, false},
      {true, Route::engine, true, 52, true},  // the driver fell back on its own
      {true, Route::engine, false, 40, false},
      {true, Route::waiting, false, 40, true},  // Mac speakers are the default output
      {true, Route::waiting, true, 52, false},  // another output is
      {true, Route::waiting, false, 0, false},
      {true, static_cast<Route>(7), true, 40, false},
  };
  for (const Case& c : cases) {
    snapshot.defaultOutput = c.defaultOutput;
    // A fresh object hides the fixture's `facts`, so no value carries over from the row before.
    RouteFacts facts;
    facts.enabled = c.enabled;
    facts.route = c.route;
    facts.verdict.gone = c.gone;
    facts.snapshot = &snapshot;
    EXPECT_EQ(speakerFallback(facts), c.expected)
        << c.enabled << " " << int(c.route) << " " << c.gone << " " << c.defaultOutput;
  }
}

// With two built-in outputs the state cannot say which are the Mac speakers, so even a default
// output of 40 does not count. Removing the second brings the answer back.
TEST_F(NamesTest, SpeakerFallbackNeedsAUniqueBuiltIn) {
  snapshot.defaultOutput = 40;
  audio::Device second = speakers(41, "BuiltInSpeakerDevice-2");
  second.outputStreamsRead = true;
  second.speakerTerminal = true;
  snapshot.targets.push_back(target(second));
  RouteFacts facts;
  facts.enabled = true;
  facts.route = Route::waiting;
  facts.snapshot = &snapshot;
  EXPECT_FALSE(speakerFallback(facts));
  snapshot.targets.pop_back();
  EXPECT_TRUE(speakerFallback(facts));
}

TEST(StatusNames, Table) {
  EXPECT_EQ(statusName(Status::off), "off");
  EXPECT_EQ(statusName(Status::stopping), "stopping (engine off not confirmed)");
  EXPECT_EQ(statusName(Status::starting), "starting");
  EXPECT_EQ(statusName(Status::reconnecting), "reconnecting");
  EXPECT_EQ(statusName(Status::active), "active");
  EXPECT_EQ(statusName(Status::matchingSampleRate), "matching sample rate");
  EXPECT_EQ(statusName(Status::sampleRateNotMatched), "sample rate not matched");
  EXPECT_EQ(statusName(Status::mutedForSafety), "output muted for safety");
  EXPECT_EQ(statusName(Status::selectInterface), "select an audio interface");
  EXPECT_EQ(statusName(Status::macOSPlaysDirectly), "macOS plays directly");
  EXPECT_EQ(statusName(Status::macSpeakersActive), "Mac speakers active");
  EXPECT_EQ(statusName(Status::interfaceDisconnected), "interface disconnected");
  EXPECT_EQ(statusName(Status::driverUpdateNeeded), "driver update needed");
  EXPECT_EQ(statusName(Status::driverNotResponding), "audio driver not responding");
  EXPECT_EQ(statusName(Status::reconnectNeeded), "reconnect needed");
  EXPECT_EQ(statusName(Status::restartCorvale), "restart Corvale");
  EXPECT_EQ(statusName(Status::sleeping), "sleeping");
  // Seventeen codes have names, yet the value 16 has none, so the codes are not numbered 0 to 16
  // without a gap. The value cannot serve as an index into a plain list of names.
  EXPECT_EQ(statusName(static_cast<Status>(16)), "unknown");
  EXPECT_EQ(statusName(static_cast<Status>(18)), "unknown");
  EXPECT_EQ(statusName(static_cast<Status>(255)), "unknown");
  EXPECT_EQ(routeName(Route::none), "none");
  EXPECT_EQ(routeName(Route::engine), "engine");
  EXPECT_EQ(routeName(Route::waiting), "waiting");
  EXPECT_EQ(routeName(static_cast<Route>(3)), "unknown");
}

// ---- the controller ----

TEST(ControllerLifecycle, CreatedQuietWithChangeFlagsSet) {
  test::RecordingHost host;
  test::ManualTime time;
  Controller controller(test::makeDependencies(&host, time));
  EXPECT_TRUE(host.events.empty());
  EXPECT_TRUE(host.views.empty());
  EXPECT_EQ(controller.view().statusText, "Initializing");

  const Controller::State& state = testing::ControllerProbe::state(controller);
  // These two flags start raised so that the first tick reads devices and defaults without waiting
  // for a notification. A restart is something that has to happen, so its flag starts clear.
  EXPECT_TRUE(state.parts().listening().changes()->raised(audio::Change::deviceList));
  EXPECT_TRUE(state.parts().listening().changes()->raised(audio::Change::defaults));
  EXPECT_FALSE(state.parts().listening().changes()->raised(audio::Change::restarted));
  EXPECT_EQ(state.parts().services().authority()->generation(), 1u);
  EXPECT_FALSE(state.parts().services().authority()->revoked());
}

TEST(ControllerLifecycle, ListenerSetsOneFlagPerChange) {
  struct Case {
    audio::Change change;
    bool deviceList;
    bool defaultOutputs;
    bool serviceRestarted;
  };
  const Case cases[] = {
      {audio::Change::restarted, false, false, true},
      {audio::Change::deviceList, true, false, false},
      {audio::Change::defaults, false, true, false},
      {static_cast<audio::Change>(9), false, false, false},  // not a change it knows
  };
  test::ManualTime time;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.change));
    auto model = std::make_shared<simaudio::Model>();
    Dependencies deps = test::makeDependencies(nullptr, time);
    deps.port = audio::makeCoreAudioPort(model);
    Controller controller(std::move(deps));
    controller.tick();  // takes the changes flagged at creation
    const Controller::State& state = testing::ControllerProbe::state(controller);
    const ChangeFlags& flags = *state.parts().listening().changes();
    // Flags left over from creation would make the checks below pass or fail for the wrong reason,
    // so the case stops here unless the tick has taken all three.
    ASSERT_FALSE(flags.raised(audio::Change::deviceList) ||
                 flags.raised(audio::Change::defaults) || flags.raised(audio::Change::restarted));

    state.parts().listening().listener()(c.change);
    EXPECT_EQ(flags.raised(audio::Change::deviceList), c.deviceList);
    EXPECT_EQ(flags.raised(audio::Change::defaults), c.defaultOutputs);
    EXPECT_EQ(flags.raised(audio::Change::restarted), c.serviceRestarted);
  }

  Controller controller(test::makeDependencies(nullptr, time));
  const Controller::State& state = testing::ControllerProbe::state(controller);
  // A listener copy outliving the controller still lands in live flags.
  auto copy = state.parts().listening().listener();
  auto shared = state.parts().listening().changes();
  {
    Controller gone(test::makeDependencies(nullptr, time));
    // The controller `gone` ends with this block, but its listener copy and its flags are kept. A
    // notification may arrive late on another thread, so the listener must write to flags that it
    // shares and not to memory owned by the controller.
    copy = testing::ControllerProbe::state(gone).parts().listening().listener();
    shared = testing::ControllerProbe::state(gone).parts().listening().changes();
  }
  ASSERT_FALSE(shared->raised(audio::Change::restarted));
  copy(audio::Change::restarted);
  EXPECT_TRUE(shared->raised(audio::Change::restarted));
}

TEST(ControllerLifecycle, RegistersWithTheAudioSystemAndHearsItsChanges) {
  auto model = std::make_shared<simaudio::Model>();
  test::ManualTime time;
  Dependencies deps = test::makeDependencies(nullptr, time);
  deps.port = audio::makeCoreAudioPort(model);
  const std::size_t before = model->listenerCount();
  {
    Controller controller(std::move(deps));
    const Controller::State& state = testing::ControllerProbe::state(controller);
    ASSERT_TRUE(state.parts().listening().registered());
    EXPECT_GT(model->listenerCount(), before);
    ASSERT_FALSE(state.parts().listening().changes()->raised(audio::Change::restarted));

    model->restartService();
    // Notifications are delivered asynchronously, so the flag may be read only after they have
    // gone out.
    ASSERT_TRUE(model->waitForNotifications(5s));
    EXPECT_TRUE(state.parts().listening().changes()->raised(audio::Change::restarted));
  }
  // Destruction takes the listeners away again.
  EXPECT_EQ(model->listenerCount(), before);
}

TEST(ControllerLifecycle, FailedRegistrationIsLeftForTheTick) {
  test::ManualTime time;
  Controller controller(test::makeDependencies(nullptr, time));
  const Controller::State& state = testing::ControllerProbe::state(controller);
  EXPECT_FALSE(state.parts().listening().registered());
  // The manual clock has not moved, so this time shows that an attempt was made during
  // construction and noted, although it did not succeed.
  EXPECT_EQ(state.parts().listening().attemptedAt(), static_cast<std::int64_t>(time.now()));
}

// Advances `clock` by `step` once something waits on it (armed a deadline).
void advanceWhenWaiting(dispatch::ManualClock& clock, std::chrono::milliseconds step) {
  while (clock.pendingAlarms() == 0) std::this_thread::yield();
  clock.advance(step);
}

TEST(ControllerLifecycle, DestructionWaitsForAJobThatEnds) {
  test::ManualTime time;
  const std::shared_ptr<dispatch::ManualClock>& clock = time.clock();
  auto release = std::make_shared<dispatch::Semaphore>(0);
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::thread ends;
    // Locals are destroyed in reverse order: first the controller, then this guard, then the
    // thread. Destroying a thread that is still joinable ends the program, and joining before the
    // controller is gone would block, since `ends` waits for the deadline that destruction arms.
    struct Join {
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } join{ends};  // after the controller is gone
    Controller controller(test::makeDependencies(nullptr, time));
    const Controller::State& state = testing::ControllerProbe::state(controller);
    std::thread timeOut([&] { advanceWhenWaiting(*clock, 1ms); });
    // The job blocks on `release`, so the 1 ms limit passes and `run` returns `timedOut` while the
    // job is still in flight. It holds its shared pointers by value because it outlives this call.
    const audio::Outcome outcome = state.parts().services().queue()->run(
        [release, done] {
          release->wait();
          done->store(true);
        },
        1ms);
    timeOut.join();
    ASSERT_EQ(outcome, audio::Outcome::timedOut);
    // The job ends once destruction waits for it, well within the 3 s.
    ends = std::thread([&] {
      while (clock->pendingAlarms() == 0) std::this_thread::yield();
      release->signal();
    });
  }
  // Destruction returned only after the job had run to its end. Had it armed no deadline, `ends`
  // would not have signalled and the guard's join would hang.
  EXPECT_TRUE(done->load());
}

TEST(ControllerLifecycle, DestructionGivesUpOnAHungJobAfterThreeSeconds) {
  test::ManualTime time;
  const std::shared_ptr<dispatch::ManualClock>& clock = time.clock();
  auto release = std::make_shared<dispatch::Semaphore>(0);
  auto finished = std::make_shared<dispatch::Semaphore>(0);
  Dependencies deps = test::makeDependencies(nullptr, time);
  auto controller = std::make_unique<Controller>(std::move(deps));
  {
    // The block drops the local copies of queue, authority and engine before the controller is
    // reset. After that, the job's own captures are what keep them alive.
    const Controller::State& state = testing::ControllerProbe::state(*controller);
    // The job keeps what it touches, as the controller's jobs do.
    auto queue = state.parts().services().queue();
    auto authority = state.parts().services().authority();
    auto engine = state.parts().services().engine();
    std::thread timeOut([&] { advanceWhenWaiting(*clock, 1ms); });
    const audio::Outcome outcome = state.parts().services().queue()->run(
        [release, finished, queue, authority, engine] {
          release->wait();
          // Everything the job holds is still alive after the controller is gone.
          (void)authority->generation();
          (void)queue->inFlight();
          finished->signal();
        },
        1ms);
    timeOut.join();
    ASSERT_EQ(outcome, audio::Outcome::timedOut);
  }
  std::atomic<bool> destroyed{false};
  std::atomic<bool> stillWaiting{false};
  std::thread clockMover([&] {
    // Destruction blocks the main thread, so another thread has to move the clock. It stops 1 ms
    // short of the limit, notes whether destruction is still waiting, then adds the last
    // millisecond to reach 3000 ms.
    advanceWhenWaiting(*clock, 2999ms);
    stillWaiting = !destroyed;  // 2999 ms on the wait clock: still waiting for the job
    clock->advance(1ms);
  });
  controller.reset();  // on its own queue, as the application does
  destroyed = true;
  clockMover.join();
  EXPECT_TRUE(stillWaiting);
  // The job is let go only now, with the controller already destroyed, so it uses the queue and
  // the authority after their first owner is gone. Waiting for `finished` keeps the test from
  // ending while the job still runs.
  release->signal();
  EXPECT_TRUE(finished->waitFor(10s));
}

}  // namespace
}  // namespace ostrel::controller
