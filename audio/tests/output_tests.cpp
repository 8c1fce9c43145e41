/*
 * Runs an Output against a simulated audio machine and checks both what it reports and which
 * writes reach the hardware. A typical test loads a machine, sets a default, level or fault,
 * clears the call log, makes one call through the output and compares the log with an expected
 * list. Notification tests go the other way: they register a recorder, change the machine from
 * outside, wait for delivery and then read what was recorded. Queue and write authority are shared
 * with the output, so a test can occupy the one to get a busy result, or advance the other to make
 * an earlier decision stale.
 */
#include "audio/Output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "audio/tests/output_fixture.h"
#include "platform/dispatch/SequenceChecker.h"

namespace ostrel::audio::testing {
namespace {

using namespace std::chrono_literals;
using Op = simaudio::Call::Op;

// The changes a callback saw; shared so that it outlives the output.
struct Changes {
  // Notifications are delivered on a thread of the model's own while the test body reads, so each
  // access to `seen` takes this lock.
  std::mutex mutex;
  std::vector<Change> seen;

  void record(Change c) {
    std::lock_guard lock(mutex);
    seen.push_back(c);
  }
  // Returns a copy made under the lock, so the caller can compare it while further changes are
  // still being recorded.
  std::vector<Change> get() {
    std::lock_guard lock(mutex);
    return seen;
  }
  void clear() {
    std::lock_guard lock(mutex);
    seen.clear();
  }
};

// Has a single headphone stream, whose channel count decides where a snapshot lists the device:
// with 2 channels it is a target, with 1 it goes to the mono Bluetooth list.
simaudio::DeviceDescription bluetoothDescription(std::string uid, std::string name,
                                                 std::uint32_t channels) {
  simaudio::DeviceDescription d;
  d.uid = std::move(uid);
  d.name = std::move(name);
  d.manufacturer = "Example";
  d.transport = fourCC("blue");
  d.outputStreams = {simaudio::StreamDescription{channels, simaudio::terminal::kHeadphones}};
  return d;
}

// A device with one digital stream; the snapshot test expects it among the targets but not as
// natively usable.
simaudio::DeviceDescription displayDescription() {
  simaudio::DeviceDescription d;
  d.uid = "DisplayPort-0610A0B1-Studio-Display";
  d.name = "Studio Display";
  d.manufacturer = "Apple Inc.";
  d.transport = simaudio::transport::kDisplayPort;
  d.outputStreams = {simaudio::StreamDescription{2, simaudio::terminal::kDigital}};
  return d;
}

// Gives each test a running output plus helpers that turn the model's call log into short lists.
// The queue and the authority stay the same when start() replaces the machine and the output
// within one test.
class OutputTest : public MachineTest {
 protected:
  void SetUp() override { start(standardMachine()); }

  void start(const simaudio::Scenario& scenario, Output::Timeouts timeouts = {}) {
    // The old output goes first, while the machine it was built on is still loaded; the new one is
    // then built on the port as load() leaves it.
    output_.reset();
    load(scenario);
    output_ = std::make_unique<Output>(port_, queue_, authority_, timeouts);
  }

  // Looks the device up in a fresh inventory. A missing uid fails the test but still returns an
  // empty Device, so the test goes on without dereferencing an empty optional.
  Device device(const char* uid) {
    const std::optional<Device> d = findByUID(inventory(*port_).devices, uid);
    EXPECT_TRUE(d.has_value()) << uid;
    return d.value_or(Device{});
  }

  // Passed straight into a call, this makes the call current. Stored first and followed by
  // advanceGeneration(), it makes the call stale.
  std::uint64_t now() const { return authority_->generation(); }

  // Default writes as text, in order.
  std::vector<std::string> defaultWrites() const {
    // Writes to other selectors are dropped, so level and mute writes do not show here. A claim of
    // both defaults reads as {"dOut driver", "sOut driver"}.
    std::vector<std::string> out;
    for (const OutputWrite& w : writes()) {
      if (w.selector == sel::kDefaultOutput) out.push_back("dOut " + name(w.word));
      if (w.selector == sel::kDefaultSystemOutput) out.push_back("sOut " + name(w.word));
    }
    return out;
  }
  std::vector<float> levelWrites(const char* uid) const {
    // Keeps order and repeats, so a ramp shows each of its steps. The element written to is not
    // part of the result.
    std::vector<float> out;
    for (const OutputWrite& w : writes()) {
      if (w.object == id(uid) && w.selector == sel::kVolumeScalar) out.push_back(w.level);
    }
    return out;
  }
  // A device outside the three known ones comes out as its number, so an unexpected target is
  // still visible in a failed comparison.
  std::string name(ObjectID device) const {
    if (device == id(kSpeakers)) return "speakers";
    if (device == id(kStudio)) return "studio";
    if (device == id(kDriver)) return "driver";
    return std::to_string(device);
  }

  // Needed between changing the machine and checking a callback or the guard, since both run from
  // notifications. It has to return void because ASSERT_TRUE contains a plain return.
  void settle() { ASSERT_TRUE(model_->waitForNotifications(10s)); }

  // A callback that records into `changes`, which outlives the call.
  static std::function<void(Change)> recorder(std::shared_ptr<Changes> changes) {
    // Captures the shared pointer by value: a copy of the callback that survives the output still
    // has a valid record to write to.
    return [changes](Change c) { changes->record(c); };
  }

  // Held by the fixture as well as the output, so that a test can occupy it and can watch it drain
  // after the output is gone.
  std::shared_ptr<AudioJobQueue> queue_ =
      std::make_shared<AudioJobQueue>("com.quarrytone.corvale.test.output");
  std::shared_ptr<WriteAuthority> authority_ = std::make_shared<WriteAuthority>();
  std::shared_ptr<Changes> changes_ = std::make_shared<Changes>();
  // Declared last and therefore destroyed first, before the queue, the authority and the record it
  // was given.
  std::unique_ptr<Output> output_;
};

// ------------------------------------------------------------------ snapshot

// The output belongs to its owner's queue: once used there, a call from
// another thread stops the test build at once.
TEST_F(OutputTest, CallsOffTheOwnersQueueAbort) {
  if (!dispatch::kSequenceChecks) GTEST_SKIP() << "checks compiled away";
  // In this style the child process runs the test binary again from the start instead of
  // continuing from a fork, which matters here because other threads are already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Device speakers = device(kSpeakers);
  Snapshot snapshot;
  // This first call ties the output to the test's own thread. The calls below are only off the
  // queue relative to it.
  ASSERT_EQ(output_->read(snapshot, 2000ms), Outcome::completed);
  bool done = false;
  const struct {
    const char* call;
    std::function<void(Output&)> run;
  } cases[] = {
      {"Output::read", [&](Output& o) { (void)o.read(snapshot, 2000ms); }},
      {"Output::claim", [&](Output& o) { (void)o.claim(id(kDriver), now(), 2000ms, done); }},
      {"Output::select", [&](Output& o) { (void)o.select(speakers, false, now(), 2000ms, done); }},
      {"Output::readLevel", [&](Output& o) { (void)o.readLevel(speakers, 2000ms); }},
      {"Output::setMute", [&](Output& o) { (void)o.setMute(speakers, true, now(), 2000ms); }},
      {"Output::armUnityGuard", [&](Output& o) { o.armUnityGuard(speakers, 0.5f, false); }},
      {"Output::takeGuardShot", [](Output& o) { (void)o.takeGuardShot(); }},
      {"Output::listen", [](Output& o) { (void)o.listen([](Change) {}); }},
  };
  for (const auto& c : cases) {
    // The statement runs in a child process, so its abort leaves this process's output intact for
    // the next case. The pattern is matched against the child's error output, and " called off"
    // right after the name keeps "Output::read" from matching a message about "Output::readLevel".
    EXPECT_DEATH(std::thread([&] { c.run(*output_); }).join(),
                 std::string(c.call) + " called off its owning queue");
  }
  EXPECT_TRUE(output_->readLevel(speakers, 2000ms)) << "the owner's own calls still pass";
}

TEST_F(OutputTest, SnapshotHoldsTargetsDefaultsAndOwnership) {
  // The two Bluetooth devices differ in channel count, and the order given here is not the order
  // expected of the targets.
  start(outputMachine({studioDescription(), displayDescription(), speakersDescription(),
                 bluetoothDescription("bt-2", "AirPods", 2),
                 bluetoothDescription("bt-1", "Headset", 1)}));
  Snapshot s;
  ASSERT_EQ(output_->read(s, 2000ms), Outcome::completed);
  EXPECT_TRUE(s.complete);
  std::vector<std::string> names;
  for (const Target& t : s.targets) {
    names.push_back(t.device.name + (t.nativeUsable ? " native" : "") +
                    (t.bluetooth ? " bluetooth" : ""));
  }
  // The targets come out sorted by name: "AirPods" is first although it is passed fourth. The
  // driver and the one-channel headset must not appear.
  EXPECT_EQ(names,
            (std::vector<std::string>{"AirPods native bluetooth", "MacBook Pro Speakers native",
                                      "Studio 8 native", "Studio Display"}));
  ASSERT_EQ(s.monoBluetooth.size(), 1u);
  EXPECT_EQ(s.monoBluetooth[0].uid, "bt-1");
  EXPECT_EQ(s.virtualDevice, id(kDriver));
  EXPECT_EQ(s.defaultOutput, id(kDriver));
  EXPECT_EQ(s.systemOutput, id(kDriver));
  EXPECT_EQ(s.defaultOwnership, Ownership::ours);
  EXPECT_EQ(s.systemOwnership, Ownership::ours);

  ASSERT_NE(s.find(kStudio), nullptr);
  EXPECT_EQ(s.find(kStudio)->device.name, "Studio 8");
  // The two lookups do not overlap: find() searches only the targets and findMonoBluetooth() only
  // the mono list, so each uid is found by exactly one of them.
  EXPECT_EQ(s.find("bt-1"), nullptr);
  EXPECT_NE(s.findMonoBluetooth("bt-1"), nullptr);
  EXPECT_EQ(s.findMonoBluetooth(""), nullptr);
  EXPECT_EQ(s.findMonoBluetooth("bt-2"), nullptr);
}

TEST_F(OutputTest, SnapshotWithUnreadableDefaultsIsIncomplete) {
  for (const bool outputUnreadable : {true, false}) {
    SCOPED_TRACE(outputUnreadable ? "default output unreadable" : "system output unreadable");
    // The driver holds the system output, so a successful read would give `ours`. That makes the
    // `unknown` expected below proof that the value was not taken over.
    start(standardMachine(kStudio, kDriver));
    model_->setFault(simaudio::kSystemObject, outputUnreadable ? kDefaultOutput : kSystemOutput,
                     readFails(st::kUnspecified));
    model_->clearCalls();
    Snapshot s;
    // An unreadable default does not fail the read as a whole: the outcome is still completed, and
    // only `complete` tells that something is missing.
    ASSERT_EQ(output_->read(s, 2000ms), Outcome::completed);
    EXPECT_FALSE(s.complete);
    EXPECT_EQ(s.defaultOutput, outputUnreadable ? 0u : id(kStudio));
    EXPECT_EQ(s.systemOutput, 0u);
    EXPECT_EQ(s.defaultOwnership, outputUnreadable ? Ownership::unknown : Ownership::foreign);
    EXPECT_EQ(s.systemOwnership, Ownership::unknown);
    // The system output is not even read after the default output failed.
    EXPECT_EQ(count(Op::Get, simaudio::kSystemObject, sel::kDefaultSystemOutput),
              outputUnreadable ? 0u : 1u);
    // The device list is still delivered when a default could not be read.
    EXPECT_FALSE(s.targets.empty());
  }
}

TEST_F(OutputTest, ASnapshotThatDidNotCompleteLeavesTheCallersCopy) {
  Snapshot s;
  // Marker values: if the refused read reset or partly filled the caller's snapshot, 77 and true
  // would be gone.
  s.virtualDevice = 77;
  s.complete = true;
  // Keeps the queue taken until the end of the scope, so the read is refused as busy instead of
  // waiting its turn.
  Occupied busy(*queue_);
  EXPECT_EQ(output_->read(s, 2000ms), Outcome::busy);
  EXPECT_EQ(s.virtualDevice, 77u);
  EXPECT_TRUE(s.complete);
}

// ------------------------------------------------------------ claim and moves

TEST_F(OutputTest, ClaimMakesTheDriverTheDefault) {
  struct Case {
    const char* what;
    const char* output;
    const char* system;
    bool alsoSystem;
    std::vector<std::string> writes;
    // Tells whether the driver holds what was asked for, not whether anything was written: it is
    // true in the "nothing to do" row as well.
    bool claimed;
    // The defaults expected in the pair after the claim; in the first row the system output was
    // not asked for and stays on the speakers.
    const char* pairOutput;
    const char* pairSystem;
  };
  const Case cases[] = {
      {"default output only",
       kSpeakers,
       kSpeakers,
       false,
       {"dOut driver"},
       true,
       kDriver,
       kSpeakers},
      {"both", kSpeakers, kStudio, true, {"dOut driver", "sOut driver"}, true, kDriver, kDriver},
      {"already the default output, system still set",
       kDriver,
       kSpeakers,
       true,
       {"sOut driver"},
       true,
       kDriver,
       kDriver},
      {"nothing to do", kDriver, kDriver, true, {}, true, kDriver, kDriver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(standardMachine(c.output, c.system));
    model_->clearCalls();
    bool claimed = false;
    // Starts from values that match no expected device, so the checks below show that the claim
    // filled in both halves.
    Pair pair{5, 5};
    EXPECT_EQ(output_->claim(id(kDriver), now(), 2000ms, claimed, {c.alsoSystem, &pair}),
              Outcome::completed);
    EXPECT_EQ(claimed, c.claimed);
    EXPECT_EQ(defaultWrites(), c.writes);
    EXPECT_EQ(pair.defaultOutput, id(c.pairOutput));
    EXPECT_EQ(pair.systemOutput, id(c.pairSystem));
  }
}

TEST_F(OutputTest, ClaimWithADefaultOfZeroWritesNothing) {
  start(standardMachine(kSpeakers, kSpeakers));
  // Unlike a failing read, this one succeeds and delivers four zero bytes, which make an object ID
  // of 0.
  model_->setFault(simaudio::kSystemObject, kDefaultOutput, returnsBytes(cf::Bytes(4, 0)));
  model_->clearCalls();
  bool claimed = true;
  Pair pair{5, 5};
  EXPECT_EQ(output_->claim(id(kDriver), now(), 2000ms, claimed, {true, &pair}), Outcome::completed);
  EXPECT_FALSE(claimed);
  EXPECT_TRUE(writes().empty());
  // Both halves are cleared, even though the system output itself is set to the speakers and has
  // no fault.
  EXPECT_EQ(pair.defaultOutput, 0u);
  EXPECT_EQ(pair.systemOutput, 0u);
}

TEST_F(OutputTest, ARefusedOrStaleClaimIsNotClaimed) {
  start(standardMachine(kSpeakers, kSpeakers));
  // Only the write is refused; reading the default output still works, so the claim can find out
  // where it really points.
  model_->setFault(simaudio::kSystemObject, kDefaultOutput, writeFails(st::kIllegalOperation));
  bool claimed = true;
  Pair pair;
  EXPECT_EQ(output_->claim(id(kDriver), now(), 2000ms, claimed, {true, &pair}), Outcome::completed);
  EXPECT_FALSE(claimed);
  EXPECT_EQ(pair.defaultOutput, id(kSpeakers));  // read back after the refusal
  // After a refusal on the default output the system output is not tried, so the two defaults are
  // not split by a half-done claim.
  EXPECT_EQ(count(Op::Set, simaudio::kSystemObject, sel::kDefaultSystemOutput), 0u);

  model_->clearFaults();
  model_->clearCalls();
  // Taken before the generation advances, so the claim below presents a decision that is already
  // out of date.
  const std::uint64_t decided = now();
  authority_->advanceGeneration();
  claimed = true;
  pair = {5, 5};
  EXPECT_EQ(output_->claim(id(kDriver), decided, 2000ms, claimed, {true, &pair}), Outcome::revoked);
  EXPECT_FALSE(claimed);
  // A revoked claim still resets the caller's results: the 5s are replaced by 0.
  EXPECT_EQ(pair.defaultOutput, 0u);
  EXPECT_EQ(pair.systemOutput, 0u);
  // The stale generation is noticed before any hardware access; not even a read was made.
  EXPECT_TRUE(model_->calls().empty());
}

TEST_F(OutputTest, SelectLowersAndMovesBothDefaults) {
  const Device speakers = device(kSpeakers);
  model_->clearCalls();
  bool selected = false;
  // The `true` asks for lowering, which shows as the single level write of 0.1 below.
  EXPECT_EQ(output_->select(speakers, true, now(), 2000ms, selected), Outcome::completed);
  EXPECT_TRUE(selected);
  EXPECT_EQ(levelWrites(kSpeakers), std::vector<float>{0.1f});
  EXPECT_EQ(defaultWrites(), (std::vector<std::string>{"dOut speakers", "sOut speakers"}));
}

TEST_F(OutputTest, SelectOfADeviceThatWentAwayFails) {
  // Fetched while the device is still plugged in, so select() is handed a description that no
  // longer matches the machine.
  const Device studio = device(kStudio);
  ASSERT_TRUE(model_->unplug(kStudio));
  bool selected = true;
  // The job itself runs to its end, hence completed; the failure is told only through `selected`,
  // and the driver stays the default output.
  EXPECT_EQ(output_->select(studio, false, now(), 2000ms, selected), Outcome::completed);
  EXPECT_FALSE(selected);
  EXPECT_EQ(defaultOutput(), id(kDriver));
}

TEST_F(OutputTest, HandOwnedToMovesOnlyWhatTheDriverHolds) {
  struct Case {
    const char* what;
    const char* output;
    const char* system;
    std::vector<std::string> writes;
    // Lowering belongs to moving the default output. When only the system output is handed over,
    // the speakers' level is not written.
    std::vector<float> lowered;
    // False when the driver held neither default, since there was nothing to hand over.
    bool verified;
    bool defaultMoved;
  };
  const Case cases[] = {
      {"both owned", kDriver, kDriver, {"dOut speakers", "sOut speakers"}, {0.1f}, true, true},
      {"system output only", kStudio, kDriver, {"sOut speakers"}, {}, true, false},
      {"nothing owned", kStudio, kStudio, {}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(standardMachine(c.output, c.system));
    const Device speakers = device(kSpeakers);
    model_->clearCalls();
    Output::OwnedHandoff result;
    // Starts as the opposite of the expected value, so a call that leaves the field alone fails in
    // each row.
    result.verified = !c.verified;
    EXPECT_EQ(output_->handOwnedTo(speakers, true, now(), 2000ms, result), Outcome::completed);
    EXPECT_EQ(result.verified, c.verified);
    EXPECT_EQ(result.defaultMoved, c.defaultMoved);
    EXPECT_EQ(defaultWrites(), c.writes);
    EXPECT_EQ(levelWrites(kSpeakers), c.lowered);
    if (c.verified) {
      EXPECT_EQ(result.pair.systemOutput, id(kSpeakers));
      // A default output that the driver did not hold stays with the studio device, and the pair
      // must report it there.
      EXPECT_EQ(result.pair.defaultOutput, c.defaultMoved ? id(kSpeakers) : id(kStudio));
    }
  }
}

TEST_F(OutputTest, ReleaseOwnedHandsBackThroughTheQueue) {
  bool released = false;
  // The 0.5 is the level the speakers are expected to have, within 0.0005, once they are the
  // default again.
  EXPECT_EQ(output_->releaseOwned(0.5f, now(), 5000ms, released), Outcome::completed);
  EXPECT_TRUE(released);
  EXPECT_EQ(defaultOutput(), id(kSpeakers));
  EXPECT_NEAR(level(kSpeakers), 0.5f, 0.0005f);

  // The first release gave the defaults away; a fresh machine puts the driver back in possession,
  // so that only the busy queue stands in the way of the second.
  start(standardMachine());
  Occupied busy(*queue_);
  released = true;
  EXPECT_EQ(output_->releaseOwned(0.5f, now(), 5000ms, released), Outcome::busy);
  EXPECT_FALSE(released);
}

// ---------------------------------------------------------- level and mute

TEST_F(OutputTest, NativeLevelAndMute) {
  const Device speakers = device(kSpeakers);
  const foundation::Result<float> v = output_->readLevel(speakers, 250ms);
  ASSERT_TRUE(v) << v.error();
  // The level the standard machine gives the speakers.
  EXPECT_FLOAT_EQ(*v, 0.6f);

  EXPECT_TRUE(output_->setLevel(speakers, 0.3f, false, now(), 2000ms));
  EXPECT_FLOAT_EQ(level(kSpeakers), 0.3f);
  model_->clearCalls();
  // With `true` the level climbs in steps of 0.1 instead of being written once: from the 0.3 set
  // above it goes through 0.4, 0.5 and 0.6 to 0.7.
  EXPECT_TRUE(output_->setLevel(speakers, 0.7f, true, now(), 2000ms));
  EXPECT_EQ(levelWrites(kSpeakers), (std::vector<float>{0.4f, 0.5f, 0.6f, 0.7f}));

  foundation::Result<bool> muted = output_->readMute(speakers, 250ms);
  ASSERT_TRUE(muted) << muted.error();
  EXPECT_FALSE(*muted);
  EXPECT_TRUE(output_->setMute(speakers, true, now(), 2000ms));
  muted = output_->readMute(speakers, 250ms);
  ASSERT_TRUE(muted) << muted.error();
  EXPECT_TRUE(*muted);
}

TEST_F(OutputTest, AFailedRestoreLeavesTheDeviceLowered) {
  const Device speakers = device(kSpeakers);
  // 1.5 lies outside the scalar range of 0 to 1, so the restore cannot succeed. The speakers, at
  // 0.6 before, must end at about 0.1 or below and not return to their old level.
  EXPECT_FALSE(output_->setLevel(speakers, 1.5f, true, now(), 2000ms));
  EXPECT_LE(level(kSpeakers), 0.1005f);
}

TEST_F(OutputTest, LevelAndMuteCallsThatDidNotRunChangeNothing) {
  const Device speakers = device(kSpeakers);
  const std::uint64_t decided = now();
  authority_->advanceGeneration();
  model_->clearCalls();
  EXPECT_FALSE(output_->setLevel(speakers, 0.2f, false, decided, 2000ms));
  EXPECT_FALSE(output_->setMute(speakers, true, decided, 2000ms));
  // Stale calls are turned away before they reach the hardware, so the log stays empty.
  EXPECT_TRUE(model_->calls().empty());

  // Taken only after the stale calls, so that their failure cannot come from a busy queue.
  Occupied busy(*queue_);
  const foundation::Result<float> v = output_->readLevel(speakers, 250ms);
  const foundation::Result<bool> muted = output_->readMute(speakers, 250ms);
  EXPECT_FALSE(v);
  EXPECT_FALSE(muted);
  EXPECT_EQ(v.error(), "busy");
  EXPECT_EQ(muted.error(), "busy");
}

// ------------------------------------------------------------------ unity guard

TEST_F(OutputTest, UnityGuardTable) {
  struct Case {
    const char* what;
    float level;  // the speakers' level when they become the default
    bool readable;
    float guardLevel;
    bool mute;
    // Stays empty when the guard finds nothing to lower: a level below the guard's is never raised
    // to it.
    std::vector<float> levelWrites;
    bool muteWritten;
    // Whether the guard could do its work. Finding the level low enough counts as success, being
    // unable to read it does not.
    bool ok;
  };
  // The first two rows bracket the tolerance around a guard level of 0.5: 0.0004 above it is left
  // alone, 0.0006 above it is written back to 0.5.
  const Case cases[] = {
      {"within the tolerance", 0.5004f, true, 0.5f, false, {}, false, true},
      {"just above it", 0.5006f, true, 0.5f, false, {0.5f}, false, true},
      {"below the guard", 0.3f, true, 0.5f, false, {}, false, true},
      {"loud and muted as well", 0.9f, true, 0.25f, true, {0.25f}, true, true},
      {"level unreadable", 0.9f, false, 0.25f, false, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(standardMachine());
    setLevelAsOther(kSpeakers, c.level);
    if (!c.readable) {
      // All three elements fail, so that a level cannot be obtained from one of the others when
      // the first is unreadable.
      for (std::uint32_t element : {0u, 1u, 2u}) {
        model_->setFault(id(kSpeakers), volume(element), readFails(st::kUnspecified));
      }
    }
    // The record is shared by all rows, while start() gives each row a new output that has to
    // listen and be armed again.
    changes_->clear();
    ASSERT_TRUE(output_->listen(recorder(changes_)));
    output_->armUnityGuard(device(kSpeakers), c.guardLevel, c.mute);
    model_->clearCalls();

    // The move comes from outside the output, so the guard can only learn of it through the
    // notification.
    moveAsOther(kDefaultOutput, id(kSpeakers));
    settle();
    const std::optional<Output::GuardShot> shot = output_->takeGuardShot();
    // A shot is recorded for each row, including those in which the guard wrote nothing.
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(shot->ok, c.ok);
    EXPECT_GE(shot->elapsedMicros, 0);
    // Taking the shot removes it, so a second call finds none.
    EXPECT_FALSE(output_->takeGuardShot().has_value());
    EXPECT_EQ(levelWrites(kSpeakers), c.levelWrites);
    EXPECT_EQ(count(Op::Set, id(kSpeakers), sel::kMute), c.muteWritten ? 1u : 0u);
    // The move is reported once, and the guard's own level and mute writes add no change of their
    // own.
    EXPECT_EQ(changes_->get(), std::vector<Change>{Change::defaults});
  }
}

TEST_F(OutputTest, UnityGuardFiresOncePerArmingAndOnlyForItsDevice) {
  setLevelAsOther(kSpeakers, 0.8f);
  ASSERT_TRUE(output_->listen(recorder(changes_)));
  output_->armUnityGuard(device(kSpeakers), 0.5f, false);

  // Another device becomes the default: the guard stays armed.
  moveAsOther(kDefaultOutput, id(kStudio));
  settle();
  EXPECT_FALSE(output_->takeGuardShot().has_value());
  EXPECT_FLOAT_EQ(level(kSpeakers), 0.8f);

  moveAsOther(kDefaultOutput, id(kSpeakers));
  settle();
  EXPECT_TRUE(output_->takeGuardShot().has_value());
  EXPECT_FLOAT_EQ(level(kSpeakers), 0.5f);

  // Fired once: the next time the speakers become the default nothing happens.
  setLevelAsOther(kSpeakers, 0.8f);
  // Moved away and back, because the guard reacts to the speakers becoming the default, and they
  // already are.
  moveAsOther(kDefaultOutput, id(kStudio));
  moveAsOther(kDefaultOutput, id(kSpeakers));
  settle();
  EXPECT_FALSE(output_->takeGuardShot().has_value());
  EXPECT_FLOAT_EQ(level(kSpeakers), 0.8f);

  // Armed again, it fires again; disarmed, it does not.
  output_->armUnityGuard(device(kSpeakers), 0.5f, false);
  moveAsOther(kDefaultOutput, id(kStudio));
  moveAsOther(kDefaultOutput, id(kSpeakers));
  settle();
  // Also takes the shot out, so that the last check below cannot find this one.
  EXPECT_TRUE(output_->takeGuardShot().has_value());
  // Were it still armed, this guard would bring the speakers from 0.5 down to 0.1; the unchanged
  // 0.5 at the end shows that the disarming took effect.
  output_->armUnityGuard(device(kSpeakers), 0.1f, false);
  output_->disarmUnityGuard();
  moveAsOther(kDefaultOutput, id(kStudio));
  moveAsOther(kDefaultOutput, id(kSpeakers));
  settle();
  EXPECT_FALSE(output_->takeGuardShot().has_value());
  EXPECT_FLOAT_EQ(level(kSpeakers), 0.5f);
}

// ------------------------------------------------------------------ listeners

TEST_F(OutputTest, ABatchIsMappedToChangesInOrderAndRunsTheGuardOnce) {
  start(standardMachine(kSpeakers, kSpeakers));
  ASSERT_TRUE(output_->listen(recorder(changes_)));
  // Guarding a device that does not become the default: the guard looks at the
  // default output each time it runs and stays armed.
  output_->armUnityGuard(device(kStudio), 0.1f, true);
  model_->clearCalls();

  // One notification carrying three addresses: each becomes a change, in the order given, while
  // the guard runs once for the whole batch.
  model_->fire(simaudio::kSystemObject,
               {global(sel::kDevices), kDefaultOutput, global(sel::kServiceRestarted)});
  settle();
  EXPECT_EQ(changes_->get(),
            (std::vector<Change>{Change::deviceList, Change::defaults, Change::restarted}));
  // Counts only reads made on the notification thread, so reads of the default output from other
  // threads do not blur the figure.
  std::size_t guardReads = 0;
  for (const simaudio::Call& c : model_->calls()) {
    if (c.op == Op::Get && c.address.selector == sel::kDefaultOutput &&
        c.thread == model_->notificationThread()) {
      ++guardReads;
    }
  }
  EXPECT_EQ(guardReads, 1u);
  EXPECT_FALSE(output_->takeGuardShot().has_value());
  EXPECT_TRUE(writes().empty());
}

TEST_F(OutputTest, RealChangesArriveAsChanges) {
  ASSERT_TRUE(output_->listen(recorder(changes_)));
  ASSERT_TRUE(model_->unplug(kStudio));
  settle();
  // Exactly one change: the studio device was not a default here, so its removal leaves the
  // defaults alone.
  EXPECT_EQ(changes_->get(), std::vector<Change>{Change::deviceList});
  changes_->clear();
  model_->restartService();
  settle();
  const std::vector<Change> seen = changes_->get();
  // Only the presence of `restarted` is required, since other changes may arrive with a restart.
  EXPECT_NE(std::find(seen.begin(), seen.end(), Change::restarted), seen.end());
}

TEST_F(OutputTest, ListeningTwiceKeepsTheFirstCallbackWithoutAJob) {
  auto second = std::make_shared<Changes>();
  ASSERT_TRUE(output_->listen(recorder(changes_)));
  model_->clearCalls();
  // Returns true because the output is listening already, but no listener is added and the second
  // callback is dropped.
  EXPECT_TRUE(output_->listen(recorder(second)));
  EXPECT_EQ(count(Op::AddListener), 0u);
  model_->fire(simaudio::kSystemObject, {global(sel::kDevices)});
  settle();
  EXPECT_EQ(changes_->get(), std::vector<Change>{Change::deviceList});
  EXPECT_TRUE(second->get().empty());
}

TEST_F(OutputTest, AFailedRegistrationIsRolledBackAndCanBeRetried) {
  int refusals = 1;
  // Refuses the first attempt on the system output; returning nullopt lets a registration go
  // through as usual.
  port_->onAddListener = [&](const PropertyAddress& a) -> std::optional<OSStatus> {
    if (a.selector == sel::kDefaultSystemOutput && refusals > 0) {
      --refusals;
      return st::kIllegalOperation;
    }
    return std::nullopt;
  };
  const std::size_t before = model_->listenerCount();
  EXPECT_FALSE(output_->listen(recorder(changes_)));
  std::vector<std::pair<Op, std::uint32_t>> seen;
  for (const simaudio::Call& c : model_->calls()) {
    if (c.op == Op::AddListener || c.op == Op::RemoveListener) {
      seen.emplace_back(c.op, c.address.selector);
    }
  }
  // The refused registration never reached the model. The two made before it are removed in the
  // order they were added, and the one that would have followed is not attempted.
  EXPECT_EQ(seen,
            (std::vector<std::pair<Op, std::uint32_t>>{{Op::AddListener, sel::kDevices},
                                                       {Op::AddListener, sel::kDefaultOutput},
                                                       {Op::RemoveListener, sel::kDevices},
                                                       {Op::RemoveListener, sel::kDefaultOutput}}));
  EXPECT_EQ(model_->listenerCount(), before);

  EXPECT_TRUE(output_->listen(recorder(changes_)));
  // One listener each for the device list, the default output, the system output and the service
  // restart.
  EXPECT_EQ(model_->listenerCount(), before + 4);
  model_->fire(simaudio::kSystemObject, {global(sel::kServiceRestarted)});
  settle();
  EXPECT_EQ(changes_->get(), std::vector<Change>{Change::restarted});

  output_.reset();
  EXPECT_EQ(model_->listenerCount(), before);
  // The hook refers to the local `refusals` and must not stay on the port after the test returns.
  port_->onAddListener = nullptr;
}

TEST_F(OutputTest, ANotificationAfterDestructionDoesNothing) {
  start(standardMachine(kSpeakers, kSpeakers), Output::Timeouts{8000ms, 50ms});
  ASSERT_TRUE(output_->listen(recorder(changes_)));
  // 0.9 is well above the guard's 0.2, so a guard that still ran after the destruction would have
  // something to write.
  setLevelAsOther(kSpeakers, 0.9f);
  output_->armUnityGuard(device(kSpeakers), 0.2f, true);

  // The audio server hangs: the removal job cannot finish and the output goes
  // with its listeners still attached.
  model_->hang();
  output_.reset();
  // A blocked call shows that the removal job has started and is stuck in the hung server, so the
  // notification below arrives while the listeners are still attached.
  ASSERT_TRUE(model_->waitForBlockedCalls(1, 10s));
  model_->fire(simaudio::kSystemObject, {global(sel::kDevices), kDefaultOutput});
  // Had the late call reached the callback or the (hung) hardware, it would show
  // here or never finish.
  EXPECT_TRUE(model_->waitForNotifications(10s));
  EXPECT_TRUE(changes_->get().empty());

  model_->release();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The removal job outlives the output and finishes once the server answers again. The wait is
  // bounded so that a stuck job fails the checks below instead of hanging the run.
  while (queue_->inFlight() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(model_->listenerCount(), 0u);
  EXPECT_TRUE(writes().empty());
}

TEST_F(OutputTest, AnOutputDestroyedWhileTheQueueIsBusyStaysSafe) {
  ASSERT_TRUE(output_->listen(recorder(changes_)));
  {
    Occupied busy(*queue_);
    output_.reset();  // the removal job is refused; the listeners stay attached
  }
  // The removal was refused and not postponed: even with the queue free again, all four listeners
  // are still there, so the next notification does reach them.
  EXPECT_EQ(model_->listenerCount(), 4u);
  model_->fire(simaudio::kSystemObject, {global(sel::kDevices), kDefaultOutput});
  EXPECT_TRUE(model_->waitForNotifications(10s));
  EXPECT_TRUE(changes_->get().empty());
}

}  // namespace
}  // namespace ostrel::audio::testing
