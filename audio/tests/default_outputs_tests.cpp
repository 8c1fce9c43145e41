/*
 * Runs the default-output getters, setters, ownership rule and release sequence against a
 * simulated machine. A test loads a machine first, then plants faults or hooks in the model, and
 * calls release(), which clears the call log before it runs the code under test. The results are
 * judged from the writes in order, the final defaults and the number of device list reads, which
 * stands for the number of passes. Hooks act as another application between two reads, so the
 * tests can change the machine while a release is under way.
 */
#include "audio/DefaultOutputs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "audio/tests/output_fixture.h"

namespace ostrel::audio::testing {
namespace {

using Op = simaudio::Call::Op;

class DefaultOutputsTest : public MachineTest {
 protected:
  // The level and default writes, in order, as (selector, device, value) text
  // that reads well in a failure message.
  std::vector<std::string> moves() const {
    std::vector<std::string> out;
    for (const OutputWrite& w : writes()) {
      // Four decimals hide float rounding in the ramp steps, so levels can be compared as text.
      // The entry does not name the device, so a test that cares which one was written must look
      // at its level too.
      if (w.selector == sel::kVolumeScalar) {
        char text[32];
        std::snprintf(text, sizeof(text), "level %.4f", double(w.level));
        out.push_back(text);
      } else if (w.selector == sel::kDefaultOutput) {
        out.push_back("dOut " + name(w.word));
      } else if (w.selector == sel::kDefaultSystemOutput) {
        out.push_back("sOut " + name(w.word));
      } else {
        // An unexpected selector still takes a place in the list, so a comparison with the
        // expected moves fails instead of passing over it.
        out.push_back("other");
      }
    }
    return out;
  }

  std::string name(ObjectID device) const {
    if (device == id(kSpeakers)) return "speakers";
    if (device == id(kStudio)) return "studio";
    if (device == id(kDriver)) return "driver";
    // An ID that is none of the three known devices keeps its number, so the failure message still
    // shows where a default went.
    return std::to_string(device);
  }

  ReleaseResult release(float saved) {
    // Without this, calls from before the release would be counted in writes() and count().
    model_->clearCalls();
    return releaseCorvaleDefaultsAfterExit(*port_, saved);
  }

  // Runs `hook` after the next read of 'dOut' and then after every `every`-th read.
  void onEveryDefaultRead(unsigned every, std::function<void()> hook) {
    auto again = std::make_shared<std::function<void()>>();
    // The function reaches itself through a weak pointer. A shared pointer captured in its own
    // target would form a cycle and never be freed.
    std::weak_ptr<std::function<void()>> self = again;
    *again = [this, every, hook, self] {
      hook();
      // Each run registers the next one, and the chain ends once hooks_ has let go of the
      // function.
      if (const auto next = self.lock()) {
        model_->afterRead(simaudio::kSystemObject, kDefaultOutput, every, *next);
      }
    };
    hooks_.push_back(again);
    // The first run comes after one read, later ones after `every` more. With 2 that is after
    // reads 1, 3, 5 and so on, which falls between the two reads of each pass.
    model_->afterRead(simaudio::kSystemObject, kDefaultOutput, 1, *again);
  }

  // Holds the lasting strong references. If they were dropped, lock() would fail after the first
  // run and the hook would not repeat.
  std::vector<std::shared_ptr<std::function<void()>>> hooks_;
};

TEST_F(DefaultOutputsTest, GettersAndSettersGoThroughTheSystemObject) {
  load(standardMachine());
  // Starting from 7 rather than 0 shows that the getter really wrote the ID.
  ObjectID out = 7;
  ObjectID system = 7;
  EXPECT_EQ(getDefaultOutputDevice(*port_, out), 0);
  EXPECT_EQ(getDefaultSystemOutputDevice(*port_, system), 0);
  EXPECT_EQ(out, id(kDriver));
  EXPECT_EQ(system, id(kDriver));

  EXPECT_EQ(setDefaultOutputDevice(*port_, id(kSpeakers)), 0);
  EXPECT_EQ(setDefaultSystemOutputDevice(*port_, id(kStudio)), 0);
  EXPECT_EQ(defaultOutput(), id(kSpeakers));
  EXPECT_EQ(systemOutput(), id(kStudio));
  // 9999 belongs to no device. The refusal has to reach the caller, and the default chosen just
  // before has to stay.
  EXPECT_EQ(setDefaultOutputDevice(*port_, 9999), st::kBadDevice);
  EXPECT_EQ(defaultOutput(), id(kSpeakers));
}

TEST_F(DefaultOutputsTest, AFailedOrShortReadLeavesTheIdAlone) {
  load(standardMachine());
  model_->setFault(simaudio::kSystemObject, kDefaultOutput, readFails(st::kIllegalOperation));
  // Two bytes cannot hold an ObjectID, so the getter must report a bad size itself and must not
  // pass on half an ID.
  model_->setFault(simaudio::kSystemObject, kSystemOutput, returnsSize(2));
  ObjectID out = 7;
  ObjectID system = 7;
  EXPECT_EQ(getDefaultOutputDevice(*port_, out), st::kIllegalOperation);
  EXPECT_EQ(getDefaultSystemOutputDevice(*port_, system), st::kBadPropertySize);
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(system, 7u);
}

// Marks the alive state as read, so that a case which wants it unknown has to clear aliveRead
// itself.
Device device(ObjectID id, std::string uid, bool alive = true) {
  Device d;
  d.objectID = id;
  d.uid = std::move(uid);
  d.alive = alive;
  d.aliveRead = true;
  return d;
}

TEST(DefaultOwnership, TellsOnlyAUniqueLiveDeviceWithAUIDOfItsOwn) {
  const Device driver = device(5, kDriver);
  const Device studio = device(6, kStudio);
  Device unread = device(7, kSpeakers);
  unread.aliveRead = false;
  struct Case {
    const char* what;
    std::vector<Device> devices;
    ObjectID id;
    Ownership expected;
  };
  // Anything that leaves doubt must give unknown, not foreign. ID 0 is refused even when a device
  // with that ID is listed, and a doubled ID or UID is refused even though one of the two entries
  // is the driver.
  const Case cases[] = {
      {"the driver", {studio, driver}, 5, Ownership::ours},
      {"another device", {studio, driver}, 6, Ownership::foreign},
      {"empty list", {}, 5, Ownership::unknown},
      {"id 0", {device(0, kStudio)}, 0, Ownership::unknown},
      {"not listed", {studio, driver}, 9, Ownership::unknown},
      {"id listed twice", {driver, device(5, kStudio)}, 5, Ownership::unknown},
      {"empty UID", {device(6, "")}, 6, Ownership::unknown},
      {"alive unread", {unread}, 7, Ownership::unknown},
      {"not alive", {device(6, kStudio, false)}, 6, Ownership::unknown},
      {"UID shared with another id", {driver, device(8, kDriver)}, 5, Ownership::unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaultOwnership(c.devices, c.id), c.expected) << c.what;
  }
}

// The speakers are lowered before either default moves to them, and raised only when both have
// moved. The way from 0.1 to 0.5 is 0.4, so each quarter adds 0.1.
TEST_F(DefaultOutputsTest, BothDefaultsOnTheDriverTakeFourPasses) {
  load(standardMachine());
  const ReleaseResult result = release(0.5f);
  EXPECT_TRUE(result.released);
  EXPECT_TRUE(result.levelRestored);
  // Lower; move the system output; move the default output; ramp in quarters.
  EXPECT_EQ(moves(), (std::vector<std::string>{"level 0.1000", "sOut speakers", "dOut speakers",
                                               "level 0.2000", "level 0.3000", "level 0.4000",
                                               "level 0.5000"}));
  EXPECT_EQ(count(Op::Get, simaudio::kSystemObject, sel::kDevices), 4u + 2u);  // + two fresh lists
  EXPECT_EQ(defaultOutput(), id(kSpeakers));
  EXPECT_EQ(systemOutput(), id(kSpeakers));
}

// The raise here is only 0.01, and it is written in one go instead of in four steps of 0.0025.
TEST_F(DefaultOutputsTest, ASmallRaiseIsOneStep) {
  load(standardMachine());
  const ReleaseResult result = release(0.11f);
  EXPECT_TRUE(result.released && result.levelRestored);
  EXPECT_EQ(moves(), (std::vector<std::string>{"level 0.1000", "sOut speakers", "dOut speakers",
                                               "level 0.1100"}));
}

// 1.5 lies outside the range 0 to 1. The defaults have already moved by the time the level is
// refused, so the speakers are set to 0.1 once more and the result still counts as not released.
TEST_F(DefaultOutputsTest, AnInvalidSavedLevelLowersTheSpeakersAgainAndFails) {
  load(standardMachine());
  const ReleaseResult result = release(1.5f);
  EXPECT_FALSE(result.released);
  EXPECT_FALSE(result.levelRestored);
  EXPECT_EQ(moves(), (std::vector<std::string>{"level 0.1000", "sOut speakers", "dOut speakers",
                                               "level 0.1000"}));
}

// The speakers already are the default output here, so their level of 0.6 stays as it is. A false
// levelRestored next to a true released therefore means that no restore was due, not that one
// failed.
TEST_F(DefaultOutputsTest, OnlyTheSystemOutputOursMovesItWithoutLowering) {
  load(standardMachine(kSpeakers, kDriver));
  const ReleaseResult result = release(0.5f);
  EXPECT_TRUE(result.released);
  EXPECT_FALSE(result.levelRestored);
  EXPECT_EQ(moves(), (std::vector<std::string>{"sOut speakers"}));
  EXPECT_FLOAT_EQ(level(kSpeakers), 0.6f);
}

// The speakers are not the default output yet, so they are lowered before the system output moves
// to them and ramped afterwards. The default output on the other device must not be touched.
TEST_F(DefaultOutputsTest, OnlyTheSystemOutputOursWhileMusicPlaysElsewhereLowersAndRamps) {
  load(standardMachine(kStudio, kDriver));
  const ReleaseResult result = release(0.5f);
  EXPECT_TRUE(result.released);
  EXPECT_TRUE(result.levelRestored);
  EXPECT_EQ(moves(), (std::vector<std::string>{"level 0.1000", "sOut speakers", "level 0.2000",
                                               "level 0.3000", "level 0.4000", "level 0.5000"}));
  EXPECT_EQ(defaultOutput(), id(kStudio));
}

TEST_F(DefaultOutputsTest, NothingOursIsReleasedAtOnceWithoutAWrite) {
  load(standardMachine(kStudio, kSpeakers));
  const ReleaseResult result = release(0.5f);
  EXPECT_TRUE(result.released);
  EXPECT_FALSE(result.levelRestored);
  EXPECT_TRUE(writes().empty());
  // One device list means one pass: nothing had to be moved, so nothing has to be checked again.
  EXPECT_EQ(count(Op::Get, simaudio::kSystemObject, sel::kDevices), 1u);
}

TEST_F(DefaultOutputsTest, ADefaultMissingFromTheDeviceListFailsAtOnce) {
  for (const bool outputMissing : {true, false}) {
    SCOPED_TRACE(outputMissing ? "default output missing" : "system output missing");
    load(standardMachine());
    const ObjectID stranger = 4242;
    cf::Bytes bytes(sizeof(stranger));
    std::memcpy(bytes.data(), &stranger, sizeof(stranger));
    // The model answers with the raw bytes of an ID that no listed device has. Ownership is then
    // unknown, and the release gives up in the first pass instead of trying again.
    model_->setFault(simaudio::kSystemObject, outputMissing ? kDefaultOutput : kSystemOutput,
                     returnsBytes(bytes));
    const ReleaseResult result = release(0.5f);
    EXPECT_FALSE(result.released);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(count(Op::Get, simaudio::kSystemObject, sel::kDevices), 1u);
  }
}

TEST_F(DefaultOutputsTest, AUIDThatChangesAfterTheInventoryFails) {
  load(standardMachine());
  const ObjectID driver = id(kDriver);
  // The inventory reads the driver's UID once; every later read sees another.
  model_->afterRead(driver, global(sel::kUid), 1, [this, driver] {
    model_->setFault(driver, global(sel::kUid), returnsValue(cf::Value::string("someone.else")));
  });
  const ReleaseResult result = release(0.5f);
  EXPECT_FALSE(result.released);
  EXPECT_TRUE(writes().empty());
}

TEST_F(DefaultOutputsTest, DefaultsChangingOnEveryPassFailAfterTenPasses) {
  struct Case {
    unsigned changes;
    bool released;
  };
  // With 9 changes the tenth pass is the first undisturbed one and succeeds. With 10 all passes
  // are disturbed, and 40 shows that no further passes are tried. The device list is read ten
  // times in each case.
  for (const Case c : {Case{9, true}, Case{10, false}, Case{40, false}}) {
    SCOPED_TRACE(c.changes);
    load(standardMachine(kStudio, kStudio));
    // Between the first and the second read of every pass another application
    // moves the default output back and forth between two foreign devices.
    auto done = std::make_shared<unsigned>(0);
    const ObjectID a = id(kStudio);
    const ObjectID b = id(kSpeakers);
    onEveryDefaultRead(2, [this, done, limit = c.changes, a, b] {
      if (*done == limit) return;
      ++*done;
      // The machine starts on a, so the first change, being odd, goes to b. Each change is thereby
      // a real one.
      moveAsOther(kDefaultOutput, *done % 2 ? b : a);
    });
    const ReleaseResult result = release(0.5f);
    EXPECT_EQ(result.released, c.released);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(count(Op::Get, simaudio::kSystemObject, sel::kDevices), 10u);
  }
}

TEST_F(DefaultOutputsTest, NoUniqueSpeakersFailWithoutAWrite) {
  // Each case leaves no single live speaker output to move to: none at all, one that is not alive,
  // or two that are equally good. The defaults then stay on the driver.
  simaudio::DeviceDescription deadSpeakers = speakersDescription();
  deadSpeakers.alive = false;
  simaudio::DeviceDescription secondSpeakers = speakersDescription();
  secondSpeakers.uid = "BuiltInSpeakerDevice2";
  struct Case {
    const char* what;
    std::vector<simaudio::DeviceDescription> devices;
  };
  const Case cases[] = {
      {"a desktop without speakers", {studioDescription()}},
      {"speakers that are not alive", {deadSpeakers, studioDescription()}},
      {"two speaker outputs", {speakersDescription(), secondSpeakers, studioDescription()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load(outputMachine(c.devices));
    const ReleaseResult result = release(0.5f);
    EXPECT_FALSE(result.released);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(defaultOutput(), id(kDriver));
  }
}

TEST_F(DefaultOutputsTest, SpeakersThatCannotBeLoweredAreNotSwitchedTo) {
  load(standardMachine());
  // Refusing elements 0, 1 and 2 blocks the main volume as well as the per-channel ones, so no
  // other way of lowering is left.
  for (std::uint32_t element : {0u, 1u, 2u}) {
    model_->setFault(id(kSpeakers), volume(element), writesRefused());
  }
  const ReleaseResult result = release(0.5f);
  EXPECT_FALSE(result.released);
  EXPECT_EQ(defaultOutput(), id(kDriver));
  EXPECT_EQ(systemOutput(), id(kDriver));
}

TEST_F(DefaultOutputsTest, SpeakersRaisedBySomeoneElseBeforeTheMoveAreNotSwitchedTo) {
  load(standardMachine());
  // After the speakers were lowered, another application turns them up again
  // whenever they have been lowered: every move re-checks and backs off.
  const ObjectID speakers = id(kSpeakers);
  onEveryDefaultRead(1, [this, speakers] {
    float v = 0;
    std::uint32_t size = sizeof(v);
    // A lowered level of 0.1 is under the 0.2 limit and the new 0.9 is over it, so the hook
    // interferes once per lowering and leaves the level alone otherwise.
    if (model_->getPropertyData(speakers, volume(0), 0, nullptr, size, &v) == 0 && v < 0.2f) {
      setLevelAsOther(kSpeakers, 0.9f);
    }
  });
  const ReleaseResult result = release(0.5f);
  EXPECT_FALSE(result.released);
  EXPECT_EQ(defaultOutput(), id(kDriver));
  EXPECT_EQ(systemOutput(), id(kDriver));
}

}  // namespace
}  // namespace ostrel::audio::testing
