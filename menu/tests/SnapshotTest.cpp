/*
 * Checks how a controller::View becomes a MenuSnapshot and how the menu's questions about a
 * snapshot are answered. In the fixture tests a pair is written to the defaults, read through the
 * cached settings and weighed by buildMenuSnapshot against the view and its targets. The other
 * tests call the comparison, shortcut slot and output pair functions with hand-made devices. One
 * rule returns in several of them: a UID listed twice identifies no device, so it gives no rate,
 * no slot and no selected target.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "menu/SharedQueries.h"
#include "menu/Snapshot.h"
#include "menu/tests/MenuTestSupport.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/fs/testing/PrivateHome.h"
#include "settings/OutputPairs.h"

namespace ostrel::menu {
namespace {

using testing::target;

// A private defaults object (in memory) for the saved pairs, and a private home
// for the volume intent journal the cached settings read and write.
class SnapshotTest : public ::testing::Test {
 protected:
  // Stored as the settings store keeps it, also when the store would refuse the pair.
  void savePair(const std::string& uid, std::uint32_t left, std::uint32_t right) {
    // Starts from the stored map, so pairs of other devices are kept and just the entry for uid is
    // replaced.
    cf::Dictionary map;
    if (auto old = defaults_.dictionaryFor("outputPairs")) map = *old;
    map[uid] = cf::Value::array({cf::Value::integer(left), cf::Value::integer(right)});
    defaults_.setDictionary("outputPairs", map);
  }
  MenuSnapshot build(const controller::View& view) { return buildMenuSnapshot(view, &saved_); }

  fs::testing::PrivateHome home_;  // first: outlives the settings that write into it
  foundation::UserDefaults defaults_{""};
  // Keeps a pointer to defaults_, so it must be declared after it and is destroyed before it.
  settings::CachedSettings saved_{&defaults_};
};

// On the engine route with a version and a rate that are not zero, so a test can tell kept
// statistics from cleared ones.
controller::View statsView(std::int64_t age) {
  controller::View v;
  v.route = controller::kRouteEngine;
  v.stats.version = 17;
  v.stats.targetSampleRate = 96000;
  v.statsAgeMs = age;
  return v;
}

// Statistics count as fresh from 0 to 2000 ms, both ends included. Outside that range they are
// reset to version 0 and rate 0, while the age itself is passed on unchanged. The smallest 64-bit
// value is among the ages because negating it or subtracting from it would overflow.
TEST_F(SnapshotTest, StatisticsOnlyWhenFresh) {
  for (std::int64_t age : {std::int64_t(-1), std::int64_t(2001), std::int64_t(-5),
                           std::numeric_limits<std::int64_t>::min()}) {
    const MenuSnapshot s = build(statsView(age));
    EXPECT_EQ(s.stats.version, 0u) << age;
    EXPECT_EQ(s.stats.targetSampleRate, 0.0) << age;
    EXPECT_EQ(s.statsAgeMs, age);
  }
  for (std::int64_t age : {std::int64_t(0), std::int64_t(2000)}) {
    const MenuSnapshot s = build(statsView(age));
    EXPECT_EQ(s.stats.version, 17u) << age;
    EXPECT_EQ(s.stats.targetSampleRate, 96000.0) << age;
  }
}

// The route is left at its default, which is not the engine, so the sample rate comes from the
// active device, 44100 from A. Format marks in the status text must come through as plain
// characters.
TEST_F(SnapshotTest, CopiesTheViewAndDescribesTargets) {
  controller::View v;
  v.status = controller::Status::driverUpdateNeeded;
  v.statusText = "text %@ %n";
  v.enabled = true;
  v.mono = true;
  v.bassMode = BassMode::night;
  v.targetName = "Studio 8";
  v.activeTargetUID = "A";
  v.savedTargetUID = "S";
  auto a = target("A", "Studio 8", 8, 44100);
  // Decides the help text for this target alone: A gets the native text, and B, without the flag,
  // gets the engine text.
  a.nativeUsable = true;
  v.targets = {a, target("B", "Other", 2)};
  const MenuSnapshot s = build(v);
  EXPECT_TRUE(s.driverUpdateNeeded);
  EXPECT_FALSE(s.routeIsEngine);
  EXPECT_FALSE(s.engineActive);
  EXPECT_EQ(s.statusText, "text %@ %n");
  EXPECT_EQ(s.activeTargetName, "Studio 8");
  EXPECT_EQ(s.savedTargetUID, "S");
  EXPECT_EQ(s.bassMode, BassMode::night);
  EXPECT_TRUE(s.mono);
  ASSERT_EQ(s.devices.size(), 2u);
  ASSERT_EQ(s.routeReasons.size(), 2u);
  EXPECT_EQ(s.routeReasons[0], (TargetRouteReason{kNativeTargetHelp, "Studio 8"}));
  EXPECT_EQ(s.routeReasons[1], (TargetRouteReason{kEngineTargetHelp, "Other"}));
  EXPECT_EQ(s.targetSampleRate, 44100.0);
}

TEST_F(SnapshotTest, UnknownBassModeShowsOff) {
  controller::View v;
  v.bassMode = static_cast<BassMode>(7);  // a value no setting can hold
  EXPECT_EQ(build(v).bassMode, BassMode::off);
}

// The saved pair 1-2 would fit the two channels, yet the view's 5-6 is taken unchecked, because on
// this route the view says what the engine is using. The age of -1 shows that the pair does not
// depend on fresh statistics.
TEST_F(SnapshotTest, EngineRouteTakesTheViewsPair) {
  controller::View v = statsView(-1);
  v.left = 5;
  v.right = 6;
  v.activeTargetUID = "A";
  v.targets = {target("A", "A", 2)};
  savePair("A", 1, 2);
  const MenuSnapshot s = build(v);
  EXPECT_EQ(s.outputLeft, 5u);
  EXPECT_EQ(s.outputRight, 6u);
}

// Channel count, the saved pair, the device's own selected pair and the pair expected in the
// snapshot. Channels are numbered from 1.
struct PairCase {
  std::uint32_t channels, savedLeft, savedRight, selectedLeft, selectedRight, wantLeft, wantRight;
};

// The saved pair is tried first, then the device's own, then 1-2. A pair fits if its channels
// differ, are not zero and lie within both the channel count and 64. In the first row 3-4 does not
// fit two channels, so the device's 2-1 is taken, in that order. With 128 channels 63-64 is
// accepted but 65-66 is not. The last row uses the largest 32-bit count to show that the limit of
// 64 still holds.
TEST_F(SnapshotTest, PairOffTheEngineRoute) {
  const PairCase cases[] = {
      {2, 3, 4, 2, 1, 2, 1},        // saved pair too wide: the device's own pair
      {128, 63, 64, 1, 2, 63, 64},  // within 64
      {128, 65, 66, 3, 4, 3, 4},    // beyond 64
      {2, 3, 4, 3, 4, 1, 2},        // neither fits: 1-2
      {8, 5, 5, 1, 2, 1, 2},        // same channel twice
      {8, 0, 2, 7, 8, 7, 8},        // a zero channel
      {0, 1, 2, 1, 2, 1, 2},        // no channels at all
      {4294967295u, 63, 64, 1, 2, 63, 64},
  };
  for (const auto& c : cases) {
    // savePair adds to the stored map, so the map is dropped to give each row a clean start.
    defaults_.remove("outputPairs");
    savePair("A", c.savedLeft, c.savedRight);
    controller::View v;
    v.activeTargetUID = "A";
    auto t = target("A", "A", c.channels);
    t.device.selectedLeft = c.selectedLeft;
    t.device.selectedRight = c.selectedRight;
    v.targets = {t};
    const MenuSnapshot s = build(v);
    EXPECT_EQ(s.outputLeft, c.wantLeft) << c.channels << " " << c.savedLeft;
    EXPECT_EQ(s.outputRight, c.wantRight) << c.channels << " " << c.savedLeft;
  }
}

// The saved pair 3-4 would fit either device with its 8 channels. It is not used because it is
// unclear which of the two is meant, and the rates 48000 and 96000 leave no single answer either.
TEST_F(SnapshotTest, ActiveUIDListedTwiceGivesNoRateAndPairOneTwo) {
  savePair("A", 3, 4);
  controller::View v;
  v.activeTargetUID = "A";
  v.targets = {target("A", "one", 8, 48000), target("A", "two", 8, 96000)};
  const MenuSnapshot s = build(v);
  EXPECT_EQ(s.targetSampleRate, 0.0);
  EXPECT_EQ(s.outputLeft, 1u);
  EXPECT_EQ(s.outputRight, 2u);
  EXPECT_EQ(exactSelectedTarget(s, "A"), nullptr);
}

// An empty active UID is compared like any other here, so it finds the device with the empty UID
// and takes its rate. A UID that is not listed gives rate 0 and the pair starting at 1.
TEST_F(SnapshotTest, EmptyOrMissingActiveTargetLeavesDefaults) {
  controller::View v;
  v.targets = {target("", "", 8), target("B", std::string(1000, 'x'), 2)};
  MenuSnapshot s = build(v);  // the empty UID matches the unnamed device
  EXPECT_EQ(s.targetSampleRate, 48000.0);
  v.activeTargetUID = "missing";
  s = build(v);
  EXPECT_EQ(s.targetSampleRate, 0.0);
  EXPECT_EQ(s.outputLeft, 1u);
}

TEST(SameMenuDevice, ComparesWhatTheMenusShow) {
  audio::Device a = target("A", "A", 2).device;
  audio::Device b = a;
  // These six fields may change without a difference being reported. A new field that the menus
  // show belongs in the second group below.
  b.model = "other";
  b.manufacturer = "other";
  b.actualSampleRate = 1;
  b.transportType = 9;
  b.inputChannels = 3;
  b.hogPid = 4;
  EXPECT_TRUE(sameMenuDevice(a, b));
  // Changes one field of a copy of a, so each line below proves that this field alone is enough.
  auto differs = [&](auto change) {
    audio::Device c = a;
    change(c);
    return !sameMenuDevice(a, c);
  };
  EXPECT_TRUE(differs([](auto& d) { d.objectID = 1; }));
  EXPECT_TRUE(differs([](auto& d) { d.name = "B"; }));
  EXPECT_TRUE(differs([](auto& d) { d.uid = "B"; }));
  EXPECT_TRUE(differs([](auto& d) { d.nominalSampleRate = 44100; }));
  EXPECT_TRUE(differs([](auto& d) { d.bufferFrameSize = 7; }));
  EXPECT_TRUE(differs([](auto& d) { d.outputChannels = 4; }));
  EXPECT_TRUE(differs([](auto& d) { d.alive = !d.alive; }));
  EXPECT_TRUE(differs([](auto& d) { d.outputStreamsRead = !d.outputStreamsRead; }));
  EXPECT_TRUE(differs([](auto& d) { d.speakerTerminal = !d.speakerTerminal; }));
  EXPECT_TRUE(differs([](auto& d) { d.preferredRight = 4; }));
  EXPECT_TRUE(differs([](auto& d) { d.selectedLeft = 3; }));
  // NaN is not equal to itself, so a device with such a rate counts as changed even against
  // itself.
  a.nominalSampleRate = std::nan("");
  EXPECT_FALSE(sameMenuDevice(a, a));
}

// The controller's view is compared before it goes to the main thread: only
// what changes the menu may count.
TEST(ShowsSameView, OnlyWhatTheMenuShowsCounts) {
  // Each row changes a copy of this view. Its age of 500 ms is fresh, so the rows about statistics
  // start from a state in which they are shown.
  const controller::View base = [] {
    controller::View v = statsView(500);
    v.targets.push_back(target("studio", "Studio 8", 8));
    v.volumeValid = true;
    v.volume = 0.5f;
    return v;
  }();
  // An age of 1500 ms is still within the 2000 ms window, so nothing shown changes. At 2500 ms the
  // statistics disappear, which does count. Of the statistics, the target sample rate matters and
  // the rate scalar does not.
  const struct {
    const char* name;
    std::function<void(controller::View&)> change;
    bool same;
  } cases[] = {
      {"statistics age, still fresh", [](controller::View& v) { v.statsAgeMs = 1500; }, true},
      {"statistics counters", [](controller::View& v) { v.stats.targetRateScalar = 1.001; }, true},
      {"statistics become stale", [](controller::View& v) { v.statsAgeMs = 2500; }, false},
      {"rate of fresh statistics", [](controller::View& v) { v.stats.targetSampleRate = 48000; },
       false},
      {"volume", [](controller::View& v) { v.volume = 0.5625f; }, false},
      {"status text", [](controller::View& v) { v.statusText = "Starting"; }, false},
      {"a target's name", [](controller::View& v) { v.targets[0].device.name = "Studio"; }, false},
      {"a target added", [](controller::View& v) { v.targets.push_back(v.targets[0]); }, false},
      {"native use of a target", [](controller::View& v) { v.targets[0].nativeUsable = true; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller::View changed = base;
    c.change(changed);
    EXPECT_EQ(showsSameView(base, changed), c.same);
    // Compared the other way round too, because the answer must not depend on which view is the
    // older one.
    EXPECT_EQ(showsSameView(changed, base), c.same);
  }
  // Both views are stale here, so their rates of 96000 and 44100 are hidden and the difference is
  // ignored.
  controller::View stale = base;
  stale.statsAgeMs = -1;
  controller::View otherRate = stale;
  otherRate.stats.targetSampleRate = 44100;
  EXPECT_TRUE(showsSameView(stale, otherRate)) << "statistics not shown cannot differ";
}

// Slot 1 is kept for the built-in speakers, the others count from 2 in list order, and 0 means no
// shortcut. In the first list A gets 2, the speaker 1 and B 3.
TEST(TargetHotKeySlots, SpeakerFirstThenListOrder) {
  MenuSnapshot s;
  auto speaker = target("BuiltInSpeakerDevice", "Mac speakers", 2).device;
  speaker.transportType = 0x626c746e;  // 'bltn'
  s.devices = {target("A", "A", 2).device, speaker, target("B", "B", 2).device};
  EXPECT_EQ(targetHotKeySlotsByIndex(s), (std::vector<std::uint32_t>{2, 1, 3}));

  // Both entries with UID D get 0 and use up no number, so B follows A directly with 3.
  s.devices = {target("A", "A", 2).device, target("D", "D", 2).device,
               target("D", "D2", 2).device, target("B", "B", 2).device};
  EXPECT_EQ(targetHotKeySlotsByIndex(s), (std::vector<std::uint32_t>{2, 0, 0, 3}));

  s.devices.clear();
  // Without a speaker the numbers still start at 2. They end at 10, so the nine devices at index 0
  // to 8 get a slot and the last three get none.
  for (int i = 0; i < 12; ++i) s.devices.push_back(target("U" + std::to_string(i), "x", 2).device);
  const auto slots = targetHotKeySlotsByIndex(s);
  EXPECT_EQ(slots[0], 2u);
  EXPECT_EQ(slots[8], 10u);
  EXPECT_EQ(slots[9], 0u);
  EXPECT_EQ(slots[11], 0u);

  // A second speaker under another UID. With two of them neither can claim slot 1, and both are
  // numbered from 2 like ordinary devices.
  auto speaker2 = speaker;
  speaker2.uid = "Other";
  speaker2.outputStreamsRead = true;
  speaker2.speakerTerminal = true;
  s.devices = {speaker, speaker2};
  EXPECT_EQ(targetHotKeySlotsByIndex(s), (std::vector<std::uint32_t>{2, 3}));
}

// The UID asked for must be the active one, so B gives null although it is listed once. An empty
// UID gives null even when it is active and a device has it, unlike the rate lookup in
// buildMenuSnapshot.
TEST(ExactSelectedTarget, OnlyTheActiveUIDListedOnce) {
  MenuSnapshot s;
  s.activeTargetUID = "A";
  s.devices = {target("B", "B", 2).device, target("A", "A", 2).device};
  ASSERT_NE(exactSelectedTarget(s, "A"), nullptr);
  EXPECT_EQ(exactSelectedTarget(s, "A")->name, "A");
  EXPECT_EQ(exactSelectedTarget(s, "B"), nullptr);
  EXPECT_EQ(exactSelectedTarget(s, ""), nullptr);
  s.activeTargetUID = "";
  s.devices.push_back(target("", "", 2).device);
  EXPECT_EQ(exactSelectedTarget(s, ""), nullptr);
}

// Five channels give 1-2 and 3-4, and channel 5 has no partner. The preferred pair 2-5 is added in
// sorted order, between the two.
TEST(OutputPairChoices, StereoPairsUpTo64PlusPreferred) {
  auto d = target("A", "A", 5).device;
  d.preferredLeft = 2;
  d.preferredRight = 5;
  EXPECT_EQ(outputPairChoices(d),
            (std::vector<settings::OutputPair>{{1, 2}, {2, 5}, {3, 4}}));
  d.preferredLeft = 3;
  d.preferredRight = 4;  // a duplicate collapses
  EXPECT_EQ(outputPairChoices(d).size(), 2u);
  // The choices stop at channel 64, which makes 32 pairs. The preferred pair 65-66 lies beyond
  // that and is left out.
  d.outputChannels = 200;
  d.preferredLeft = 65;
  d.preferredRight = 66;
  const auto wide = outputPairChoices(d);
  EXPECT_EQ(wide.size(), 32u);
  EXPECT_EQ(wide.back(), (settings::OutputPair{63, 64}));
  // The preferred pair does not help a device without channels: 1-2 is not offered.
  d.outputChannels = 0;
  d.preferredLeft = 1;
  d.preferredRight = 2;
  EXPECT_TRUE(outputPairChoices(d).empty());
  // The largest 32-bit count must be capped before it is used as a loop bound.
  d.outputChannels = 4294967295u;
  EXPECT_EQ(outputPairChoices(d).size(), 32u);
}

// A slot needs an odd left channel and the next one as right, and is then half the right channel:
// 19-20 gives 10. Pairs beyond 20, shifted pairs such as 2-3 and reversed ones give 0.
TEST(OutputPairSlot, OddEvenPairsOneToTen) {
  EXPECT_EQ(outputPairShortcutSlot(1, 2), 1u);
  EXPECT_EQ(outputPairShortcutSlot(19, 20), 10u);
  EXPECT_EQ(outputPairShortcutSlot(21, 22), 0u);
  EXPECT_EQ(outputPairShortcutSlot(2, 3), 0u);
  EXPECT_EQ(outputPairShortcutSlot(2, 1), 0u);
  EXPECT_EQ(outputPairShortcutSlot(0, 1), 0u);
  // The largest 32-bit number is odd and wraps to 0 when one is added, so a bare check for left
  // plus one would accept this pair.
  EXPECT_EQ(outputPairShortcutSlot(4294967295u, 0), 0u);
  EXPECT_EQ(outputPairSlotCharacter(1), '1');
  EXPECT_EQ(outputPairSlotCharacter(9), '9');
  // Slot 10 sits on the key 0, after 1 to 9. Slots outside 1 to 10 return the number 0, which is
  // not the character '0'.
  EXPECT_EQ(outputPairSlotCharacter(10), '0');
  EXPECT_EQ(outputPairSlotCharacter(11), 0);
  EXPECT_EQ(outputPairSlotCharacter(0), 0);
}

}  // namespace
}  // namespace ostrel::menu
