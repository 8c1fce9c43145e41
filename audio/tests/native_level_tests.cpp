// A physical output's own volume and mute over the simulated machine: safe
// attenuation and its paths, listening levels, the ramp, mute and the built-in
// speaker helpers. What reached the hardware is read from the model's call log.
#include <cmath>
#include <limits>

#include "audio/NativeLevel.h"
#include "audio/tests/inventory_fixture.h"

namespace ostrel::audio {
namespace {

using namespace testing;
namespace st = simaudio::status;

// A stereo output whose only native volume is the whole-device scalar.
simaudio::DeviceDescription mainVolumeDescription(float level) {
  // Element 0 stands for the whole device. With no per-channel element listed, a helper that fails
  // on it finds no left and right device volume to fall back on.
  simaudio::DeviceDescription d = outputDescription("Main", "Main Out");
  d.volume.elements = {0};
  d.volume.level = level;
  return d;
}

// Four outputs, stereo pair 3+4, per-channel volume on the device and as controls.
simaudio::DeviceDescription channelDescription(bool deviceProperty = true, bool controls = true) {
  // The preferred pair is 3 and 4 rather than 1 and 2, so code that assumes the first two channels
  // is caught. Element 0 is left out, which forces the helpers onto the pair. The two flags let a
  // test leave only the device properties or only the control objects.
  simaudio::DeviceDescription d = outputDescription("Chan", "Channel Out", fourCC("usb "), 4);
  d.preferredLeft = 3;
  d.preferredRight = 4;
  d.volume.elements = {1, 2, 3, 4};
  d.volume.level = 0.6f;
  d.volume.deviceProperty = deviceProperty;
  d.volume.controls = controls;
  return d;
}

// Members are public because the case tables' lambdas reach them through a NativeLevelTest
// reference, which protected access would not allow from the derived test classes, and because
// expectLevels names Level from outside the class.
class NativeLevelTest : public ModelTest {
 public:
  // The control object of one element of a device.
  ObjectID control(ObjectID device, std::uint32_t element) {
    // The match is on the element number each control reports about itself, read through the port.
    // Tests call this after clearCalls only where they go on to compare writes, which these reads
    // do not disturb.
    for (ObjectID c : model_->controlsOf(device)) {
      std::uint32_t e = 0;
      std::uint32_t size = 4;
      if (port_->getPropertyData(c, propertyAddress(sel::kControlElement, scope::kGlobal, 0), size,
                                 &e) == 0 &&
          e == element) {
        return c;
      }
    }
    // This failure is not fatal: the test goes on with object 0 as the control.
    ADD_FAILURE() << "no control for element " << element;
    return 0;
  }

  // The setter is a plain function pointer, so only lambdas without captures fit. A test that
  // needs a value from its case, such as a drift, fills a PropertyFault itself and calls setFault.
  void fault(ObjectID object, const PropertyAddress& address,
             void (*set)(simaudio::PropertyFault&)) {
    simaudio::PropertyFault f;
    set(f);
    model_->setFault(object, address, f);
  }

  // Writes as (object, element or 0 for control scalars, level).
  struct Level {
    ObjectID object;
    std::uint32_t element;
    float level;
  };
  // Log order is kept, because the order shows which path was tried first. A write that the model
  // answered with an error is listed too, so a failed attempt and its fallback both appear.
  std::vector<Level> levelWrites() const {
    std::vector<Level> out;
    for (const Write& w : writes()) out.push_back({w.object, w.address.element, w.level});
    return out;
  }
};

void expectLevels(const std::vector<NativeLevelTest::Level>& got,
                  const std::vector<NativeLevelTest::Level>& want) {
  // ASSERT_EQ leaves only this helper, not the calling test. It also keeps the loop from indexing
  // past the end of the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].object, want[i].object);
    EXPECT_EQ(got[i].element, want[i].element);
    EXPECT_FLOAT_EQ(got[i].level, want[i].level);
  }
}

// ---------------------------------------------------------------- attenuation

TEST_F(NativeLevelTest, AttenuationNeverRaisesAndHonoursItsBound) {
  struct Case {
    const char* name;
    float start;
    float drift;  // the hardware's error on write
    bool ok;
    // The level sent to the hardware before any drift: the lower of the start level and 0.1.
    float written;
  };
  // Success needs a read-back within a small tolerance of the level written. From 0.5 the write is
  // 0.1: a drift of 0.0004 reads back 0.1004 and passes, 0.0006 reads back 0.1006 and fails. The
  // last row reads back 0.0506, far below 0.1, and still fails because it is above the 0.05 that
  // was written.
  const Case cases[] = {
      {"quiet stays", 0.05f, 0, true, 0.05f},
      {"loud is lowered", 0.5f, 0, true, 0.1f},
      {"just within the bound", 0.5f, 0.0004f, true, 0.1f},
      {"above the bound", 0.5f, 0.0006f, false, 0.1f},
      {"quiet within tolerance", 0.05f, 0.0004f, true, 0.05f},
      {"quiet above what was written", 0.05f, 0.0006f, false, 0.05f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(machine({mainVolumeDescription(c.start)}));
    const Device d = device("Main");
    if (c.drift != 0) {
      simaudio::PropertyFault f;
      f.drift = c.drift;
      model_->setFault(d.objectID, volumeAddress(0), f);
    }
    model_->clearCalls();
    EXPECT_EQ(prepareNativeOutputForSafeHandoff(*port_, d), c.ok);
    // A quiet output is written as well, with its own level, so each case expects exactly one
    // write.
    expectLevels(levelWrites(), {{d.objectID, 0, c.written}});
    // The later check uses one fixed bound, not the level written. In the last row 0.0506 is under
    // 0.1005, so this is true although the preparation returned false.
    EXPECT_EQ(nativeOutputRemainsSafelyAttenuated(*port_, d), c.written + c.drift <= 0.1005f);
  }
}

TEST_F(NativeLevelTest, UnsettableMainIsNotWritten) {
  load(machine({mainVolumeDescription(0.5f)}));
  const Device d = device("Main");
  // With refuseWrites the property reports itself as not settable, and the helper asks before
  // writing. That is why the log stays empty here, unlike with writeStatus, where the attempt is
  // logged and then fails.
  fault(d.objectID, volumeAddress(0), [](simaudio::PropertyFault& f) { f.refuseWrites = true; });
  model_->clearCalls();
  EXPECT_FALSE(prepareNativeOutputForSafeHandoff(*port_, d));
  EXPECT_TRUE(writes().empty());
  EXPECT_FALSE(nativeOutputRemainsSafelyAttenuated(*port_, d));
}

TEST_F(NativeLevelTest, SelectedChannelsAreAttenuatedWhenMainHasNoVolume) {
  load(machine({channelDescription()}));
  const Device d = device("Chan");
  // The selected pair comes from the device's preferred channels. The expected writes below rest
  // on it, so the test stops if it is not 3.
  ASSERT_EQ(d.selectedLeft, 3u);
  model_->clearCalls();
  EXPECT_TRUE(prepareNativeOutputForSafeHandoff(*port_, d));
  // Left is written before right, and the unusable element 0 gets no write at all.
  expectLevels(levelWrites(), {{d.objectID, 3, 0.1f}, {d.objectID, 4, 0.1f}});
  EXPECT_FLOAT_EQ(volume(d.objectID, volumeAddress(1)), 0.6f);  // other channels untouched
  EXPECT_TRUE(nativeOutputRemainsSafelyAttenuated(*port_, d));
}

TEST_F(NativeLevelTest, HalfWrittenChannelPairFallsBackToControlObjects) {
  load(machine({channelDescription()}));
  const Device d = device("Chan");
  // Channel 4 still looks settable and fails only when written, so the failure comes after channel
  // 3 has already been lowered.
  fault(d.objectID, volumeAddress(4),
        [](simaudio::PropertyFault& f) { f.writeStatus = st::kUnspecified; });
  model_->clearCalls();
  EXPECT_TRUE(prepareNativeOutputForSafeHandoff(*port_, d));
  const ObjectID c3 = control(d.objectID, 3);
  const ObjectID c4 = control(d.objectID, 4);
  // The fallback does not keep the half that worked: after the failed write to channel 4, both
  // channels are written again through their control objects.
  expectLevels(levelWrites(),
               {{d.objectID, 3, 0.1f}, {d.objectID, 4, 0.1f}, {c3, 0, 0.1f}, {c4, 0, 0.1f}});
  EXPECT_TRUE(nativeOutputRemainsSafelyAttenuated(*port_, d));
}

TEST_F(NativeLevelTest, PairIsCheckedUsableBeforeAnyWrite) {
  // Channel 4 has no volume anywhere: nothing may be written to channel 3.
  load(machine({channelDescription()}));
  const Device d = device("Chan");
  // The right channel is taken away on both paths: the device property is absent and the control
  // scalar is not settable. Each path keeps a usable left channel, which is what could tempt a
  // helper into a one-sided write.
  fault(d.objectID, volumeAddress(4), [](simaudio::PropertyFault& f) { f.absent = true; });
  fault(control(d.objectID, 4), kControlScalar,
        [](simaudio::PropertyFault& f) { f.refuseWrites = true; });
  model_->clearCalls();
  EXPECT_FALSE(prepareNativeOutputForSafeHandoff(*port_, d));
  EXPECT_TRUE(writes().empty());
}

TEST_F(NativeLevelTest, InvalidSelectedPairTouchesNothing) {
  struct Case {
    const char* name;
    void (*change)(Device&);
  };
  // A pair needs two different channels from 1 up to the output count, which is 4 here, so 5 is
  // too high. Object 0 is rejected even with a valid pair.
  const Case cases[] = {
      {"1 and 1", [](Device& d) { d.selectedLeft = d.selectedRight = 1; }},
      {"above the output count",
       [](Device& d) {
         d.selectedLeft = 3;
         d.selectedRight = 5;
       }},
      {"channel 0", [](Device& d) { d.selectedLeft = 0; }},
      {"object 0", [](Device& d) { d.objectID = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(machine({channelDescription()}));
    Device d = device("Chan");
    // Only the local copy of the device is changed. The simulated machine stays sound, so a
    // refusal can come only from the values passed in.
    c.change(d);
    model_->clearCalls();
    float level = -1;
    EXPECT_FALSE(prepareNativeOutputForSafeHandoff(*port_, d));
    EXPECT_FALSE(nativeOutputRemainsSafelyAttenuated(*port_, d));
    EXPECT_FALSE(applyNativeOutputListeningLevel(*port_, d, 0.3f));
    EXPECT_FALSE(readNativeOutputListeningLevel(*port_, d, level));
    EXPECT_FALSE(restoreNativeOutputListeningLevel(*port_, d, 0.3f));
    // The whole log must be empty, not just the writes: the arguments are rejected before the
    // hardware is even read. The clearCalls above removes what loading and looking up the device
    // left behind.
    EXPECT_TRUE(model_->calls().empty());
  }
}

// ---------------------------------------------------------------- capability

TEST_F(NativeLevelTest, SettableNativeVolume) {
  struct Case {
    const char* name;
    simaudio::DeviceDescription description;
    void (*breakIt)(NativeLevelTest&, ObjectID);
    bool settable;
  };
  // Turns the device property off, so a volume can be found only through the control objects.
  // deviceOnly is the mirror image.
  auto controlsOnly = [](std::vector<std::uint32_t> elements) {
    simaudio::DeviceDescription d = channelDescription(false, true);
    d.volume.elements = std::move(elements);
    return d;
  };
  auto deviceOnly = [](std::vector<std::uint32_t> elements) {
    simaudio::DeviceDescription d = channelDescription(true, false);
    d.volume.elements = std::move(elements);
    return d;
  };
  // A do-nothing step lets the loop call breakIt for each row without a null check.
  auto none = [](NativeLevelTest&, ObjectID) {};
  // One settable main element is enough; otherwise both preferred channels are needed. Elements 0,
  // 3 and 4 with main refused still pass through the pair, while 3 alone, 4 alone, or 1 and 2 do
  // not.
  const Case cases[] = {
      {"device main", deviceOnly({0}), none, true},
      {"device main refused, pair settable", deviceOnly({0, 3, 4}),
       [](NativeLevelTest& t, ObjectID d) {
         t.fault(d, volumeAddress(0), [](simaudio::PropertyFault& f) { f.refuseWrites = true; });
       },
       true},
      {"one preferred channel", deviceOnly({3}), none, false},
      {"channels other than the preferred", deviceOnly({1, 2}), none, false},
      {"control main", controlsOnly({0}), none, true},
      {"control pair", controlsOnly({3, 4}), none, true},
      {"one control", controlsOnly({4}), none, false},
      {"control of the input scope", controlsOnly({0}),
       [](NativeLevelTest& t, ObjectID d) {
         const ObjectID c = t.control(d, 0);
         const std::uint32_t input = scope::kInput;
         // The control itself stays intact, but reading its scope now yields the input scope. A
         // volume on the input side must not count as an output volume, even for element 0.
         simaudio::PropertyFault f;
         f.bytes = cf::Bytes(reinterpret_cast<const std::uint8_t*>(&input),
                             reinterpret_cast<const std::uint8_t*>(&input) + 4);
         t.model_->setFault(c, propertyAddress(sel::kControlScope, scope::kGlobal, 0), f);
       },
       false},
      {"control scalar refused", controlsOnly({0}),
       [](NativeLevelTest& t, ObjectID d) {
         t.fault(t.control(d, 0), kControlScalar,
                 [](simaudio::PropertyFault& f) { f.refuseWrites = true; });
       },
       false},
      {"control list unreadable", controlsOnly({0}),
       [](NativeLevelTest& t, ObjectID d) {
         // Without the control list no control object can be found, so an unreadable list counts
         // as having no volume.
         t.fault(d, propertyAddress(sel::kControls, scope::kGlobal, 0),
                 [](simaudio::PropertyFault& f) { f.readStatus = st::kUnspecified; });
       },
       false},
      {"no volume", deviceOnly({}), none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(machine({c.description}));
    Device d = device("Chan");
    // The fault is planted after the device was looked up, so it affects the capability questions
    // and not the discovery of the device.
    c.breakIt(*this, d.objectID);
    EXPECT_EQ(hasSettableNativeOutputVolume(*port_, d), c.settable);
    EXPECT_EQ(canUseNativeOutputForSelectedPair(*port_, d), c.settable);
    // The pair 1 and 2 is not the preferred pair 3 and 4, so the answer is false in each row, even
    // where element 0 or channels 1 and 2 themselves have a volume.
    d.selectedLeft = 1;
    d.selectedRight = 2;
    EXPECT_FALSE(canUseNativeOutputForSelectedPair(*port_, d));
  }
}

// ---------------------------------------------------------------- listening level

TEST_F(NativeLevelTest, ListeningLevelIsWrittenAndVerified) {
  load(machine({mainVolumeDescription(0.5f)}));
  const Device d = device("Main");
  model_->clearCalls();
  EXPECT_TRUE(applyNativeOutputListeningLevel(*port_, d, 0.4f));
  float level = -1;
  EXPECT_TRUE(readNativeOutputListeningLevel(*port_, d, level));
  EXPECT_FLOAT_EQ(level, 0.4f);

  // NaN makes every ordered comparison false, so a test for being below 0 or above 1 alone would
  // let it through. It has its own place in the list for that reason.
  for (const float bad : {-0.01f, 1.01f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_FALSE(applyNativeOutputListeningLevel(*port_, d, bad));
  }
  // Only the first, valid call wrote anything; the three bad levels were refused before reaching
  // the hardware.
  expectLevels(levelWrites(), {{d.objectID, 0, 0.4f}});

  // The hardware now lands 0.001 too high, so 0.3 reads back as 0.301. The write itself succeeds,
  // and the result is false because of the read-back.
  fault(d.objectID, volumeAddress(0), [](simaudio::PropertyFault& f) { f.drift = 0.001f; });
  EXPECT_FALSE(applyNativeOutputListeningLevel(*port_, d, 0.3f));
}

TEST_F(NativeLevelTest, ListeningLevelFallsBackFromChannelsToControls) {
  load(machine({channelDescription()}));
  const Device d = device("Chan");
  model_->clearCalls();
  EXPECT_TRUE(applyNativeOutputListeningLevel(*port_, d, 0.3f));
  expectLevels(levelWrites(), {{d.objectID, 3, 0.3f}, {d.objectID, 4, 0.3f}});

  // The quieter of the pair, on either side.
  setVolume(d.objectID, 3, 0.4f);
  // An impossible level shows that the helper really filled the variable in. It is set again
  // before later reads so that an old 0.3 cannot pass for a new one.
  float level = -1;
  EXPECT_TRUE(readNativeOutputListeningLevel(*port_, d, level));
  EXPECT_FLOAT_EQ(level, 0.3f);
  // Swaps the quieter side. A helper that returned just the left or just the right channel would
  // pass one of the two checks and fail the other.
  setVolume(d.objectID, 3, 0.3f);
  setVolume(d.objectID, 4, 0.4f);
  level = -1;
  EXPECT_TRUE(readNativeOutputListeningLevel(*port_, d, level));
  EXPECT_FLOAT_EQ(level, 0.3f);

  // Device channel 3 unreadable and unwritable: the control objects answer.
  fault(d.objectID, volumeAddress(3), [](simaudio::PropertyFault& f) {
    f.readStatus = st::kUnspecified;
    f.writeStatus = st::kUnspecified;
  });
  level = -1;
  EXPECT_TRUE(readNativeOutputListeningLevel(*port_, d, level));
  EXPECT_FLOAT_EQ(level, 0.3f);
  model_->clearCalls();
  EXPECT_TRUE(applyNativeOutputListeningLevel(*port_, d, 0.2f));
  // The first failure ends the device path, so channel 4 gets no device write. Both control
  // objects are then written, not just the one for the failed channel.
  expectLevels(levelWrites(), {{d.objectID, 3, 0.2f},
                               {control(d.objectID, 3), 0, 0.2f},
                               {control(d.objectID, 4), 0, 0.2f}});
}

TEST_F(NativeLevelTest, EndpointsPreferMainAndNeedBothChannels) {
  load(machine({channelDescription()}));
  const Device d = device("Chan");
  // Three endpoints for three situations: one that works, one whose object exists but has no
  // element 0, and one with no object at all.
  const NativeScalarEndpoint left{d.objectID, volumeAddress(3)};
  const NativeScalarEndpoint missing{d.objectID, volumeAddress(0)};
  const NativeScalarEndpoint zero{0, volumeAddress(4)};
  model_->clearCalls();
  EXPECT_FALSE(applyNativeListeningEndpoints(*port_, {std::nullopt, left, std::nullopt}, 0.2f));
  // The unusable main endpoint leads to the pair, where the right side has object 0. The left side
  // is usable and still must not be written.
  EXPECT_FALSE(applyNativeListeningEndpoints(*port_, {missing, left, zero}, 0.2f));
  EXPECT_TRUE(writes().empty());
  float level = -1;
  EXPECT_FALSE(readNativeListeningEndpoints(*port_, {std::nullopt, left, zero}, level));
  // A main endpoint is enough alone. The helper takes it by its place in the structure, so one
  // that addresses channel 3 serves as well.
  EXPECT_TRUE(readNativeListeningEndpoints(*port_, {left, std::nullopt, std::nullopt}, level));
  EXPECT_FLOAT_EQ(level, 0.6f);

  const NativeScalarEndpoints found = controlScalarEndpoints(*port_, d);
  EXPECT_FALSE(found.main);
  // Stops the test before the two optionals are dereferenced.
  ASSERT_TRUE(found.left && found.right);
  EXPECT_EQ(found.left->object, control(d.objectID, 3));
  EXPECT_EQ(found.right->object, control(d.objectID, 4));
}

// ---------------------------------------------------------------- ramp

TEST_F(NativeLevelTest, RestoreRampsLargeRaisesInQuarters) {
  struct Case {
    const char* name;
    float current;
    float saved;
    std::vector<float> steps;
  };
  // A point on the straight line between two levels. From 0.1 to 0.5 the fractions 0.25, 0.5 and
  // 0.75 give 0.2, 0.3 and 0.4.
  auto quarter = [](float from, float to, float f) { return from + f * (to - from); };
  // Only raises are spread out: 0.1 to 0.11 is one write, 0.1 to 0.15 is four. Lowering from 0.8
  // to 0.05 goes in one write, and an unchanged level is still written once. The last step is the
  // saved level itself, not a computed one.
  const Case cases[] = {
      {"0.1 to 0.5",
       0.1f,
       0.5f,
       {quarter(0.1f, 0.5f, 0.25f), quarter(0.1f, 0.5f, 0.5f), quarter(0.1f, 0.5f, 0.75f), 0.5f}},
      {"small raise at once", 0.1f, 0.11f, {0.11f}},
      {"raise just above the threshold",
       0.1f,
       0.15f,
       {quarter(0.1f, 0.15f, 0.25f), quarter(0.1f, 0.15f, 0.5f), quarter(0.1f, 0.15f, 0.75f),
        0.15f}},
      {"lowering at once", 0.8f, 0.05f, {0.05f}},
      {"same level", 0.5f, 0.5f, {0.5f}},
      {"to full", 0.0f, 1.0f, {0.25f, 0.5f, 0.75f, 1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(machine({mainVolumeDescription(c.current)}));
    const Device d = device("Main");
    model_->clearCalls();
    EXPECT_TRUE(restoreNativeOutputListeningLevel(*port_, d, c.saved));
    std::vector<Level> want;
    for (float s : c.steps) want.push_back({d.objectID, 0, s});
    expectLevels(levelWrites(), want);
  }
}

TEST_F(NativeLevelTest, RestoreFromUnreadableLevelStartsAtTheSafeLevel) {
  load(machine({mainVolumeDescription(0.7f)}));
  const Device d = device("Main");
  // Only the first read (the current level) fails.
  fault(d.objectID, volumeAddress(0),
        [](simaudio::PropertyFault& f) { f.readStatus = st::kUnspecified; });
  // The fault is lifted once the first read has been answered. It has to go, because each step is
  // verified by reading back, and a lasting fault would fail the first step.
  model_->afterRead(d.objectID, volumeAddress(0), 1,
                    [this, d] { model_->clearFault(d.objectID, volumeAddress(0)); });
  model_->clearCalls();
  EXPECT_TRUE(restoreNativeOutputListeningLevel(*port_, d, 0.5f));
  // The ramp starts from 0.1, not from the real 0.7, which the helper could not read. With 0.4 to
  // cover, the steps are 0.2, 0.3, 0.4 and 0.5, so the output first drops.
  expectLevels(levelWrites(), {{d.objectID, 0, 0.2f},
                               {d.objectID, 0, 0.1f + 0.5f * 0.4f},
                               {d.objectID, 0, 0.1f + 0.75f * 0.4f},
                               {d.objectID, 0, 0.5f}});
}

TEST_F(NativeLevelTest, RestoreStopsAtTheFirstFailedStep) {
  load(machine({mainVolumeDescription(0.1f)}));
  const Device d = device("Main");
  // The second read is the first step's read-back; after it every write fails.
  model_->afterRead(d.objectID, volumeAddress(0), 2, [this, d] {
    fault(d.objectID, volumeAddress(0),
          [](simaudio::PropertyFault& f) { f.writeStatus = st::kUnspecified; });
  });
  model_->clearCalls();
  EXPECT_FALSE(restoreNativeOutputListeningLevel(*port_, d, 0.5f));
  // The failed write of 0.3 is logged, and 0.4 and 0.5 are not attempted. The output stays at 0.2,
  // the last step that held.
  expectLevels(levelWrites(), {{d.objectID, 0, 0.2f}, {d.objectID, 0, 0.3f}});
  EXPECT_FLOAT_EQ(volume(d.objectID, volumeAddress(0)), 0.2f);

  // Clears the write fault, so the refusals below can come only from the levels passed in.
  model_->clearFaults();
  model_->clearCalls();
  EXPECT_FALSE(restoreNativeOutputListeningLevel(*port_, d, 1.5f));
  EXPECT_FALSE(
      restoreNativeOutputListeningLevel(*port_, d, std::numeric_limits<float>::quiet_NaN()));
  EXPECT_TRUE(writes().empty());
}

// ---------------------------------------------------------------- mute

TEST_F(NativeLevelTest, Mute) {
  struct Case {
    const char* name;
    bool hasMute;
    void (*set)(simaudio::PropertyFault&);  // on the mute property; null for none
    bool request;
    bool applied;
    std::size_t writes;
  };
  // A result of true means the requested state was confirmed by reading it back. A property that
  // vanishes after the write fails a mute but satisfies an unmute, since a device without mute
  // reads as not muted. A missing or unsettable property gets no write; the other failures come
  // after one.
  const Case cases[] = {
      {"mute", true, nullptr, true, true, 1},
      {"unmute", true, nullptr, false, true, 1},
      {"no mute property", false, nullptr, true, false, 0},
      {"no mute property, unmute", false, nullptr, false, false, 0},
      {"not settable", true, [](simaudio::PropertyFault& f) { f.refuseWrites = true; }, true, false,
       0},
      {"write fails", true, [](simaudio::PropertyFault& f) { f.writeStatus = st::kUnspecified; },
       true, false, 1},
      {"vanishes on mute", true, [](simaudio::PropertyFault& f) { f.vanishAfterWrite = true; },
       true, false, 1},
      {"vanishes on unmute", true, [](simaudio::PropertyFault& f) { f.vanishAfterWrite = true; },
       false, true, 1},
      {"read-back disagrees", true,
       [](simaudio::PropertyFault& f) {
         f.bytes = cf::Bytes{0, 0, 0, 0};
       },
       true, false, 1},
      {"read-back short", true, [](simaudio::PropertyFault& f) { f.returnedSize = 2; }, true, false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simaudio::DeviceDescription description = mainVolumeDescription(0.5f);
    description.hasMute = c.hasMute;
    // Starts in the opposite state, so a successful case has to change something.
    description.muted = !c.request;
    load(machine({description}));
    const Device d = device("Main");
    if (c.set) fault(d.objectID, kMuteAddress, c.set);
    model_->clearCalls();
    EXPECT_EQ(applyNativeOutputMute(*port_, d, c.request), c.applied);
    const std::vector<Write> w = writes();
    // Guards the access to the first write below.
    ASSERT_EQ(w.size(), c.writes);
    if (!w.empty()) {
      EXPECT_EQ(w[0].word, c.request ? 1u : 0u);
    }
  }
}

TEST_F(NativeLevelTest, ReadMute) {
  simaudio::DeviceDescription muted = mainVolumeDescription(0.5f);
  muted.hasMute = true;
  muted.muted = true;
  // Nothing here asks for a mute property, and its absence must read as success with the value
  // false, not as an error.
  simaudio::DeviceDescription without = outputDescription("NoMute", "No Mute");
  load(machine({muted, without}));
  bool value = false;
  EXPECT_TRUE(readNativeOutputMute(*port_, device("Main"), value));
  EXPECT_TRUE(value);
  // Preset to the opposite of the expected answer, to prove that the helper assigns it.
  value = true;
  EXPECT_TRUE(readNativeOutputMute(*port_, device("NoMute"), value));
  EXPECT_FALSE(value);

  const Device d = device("Main");
  fault(d.objectID, kMuteAddress, [](simaudio::PropertyFault& f) { f.returnedSize = 2; });
  value = true;
  EXPECT_FALSE(readNativeOutputMute(*port_, d, value));
  // A failed read also resets the value, so a caller that ignores the result sees not muted
  // instead of a stale true.
  EXPECT_FALSE(value);
  Device none = d;
  none.objectID = 0;
  EXPECT_FALSE(readNativeOutputMute(*port_, none, value));
  EXPECT_FALSE(applyNativeOutputMute(*port_, none, true));
}

// ---------------------------------------------------------------- built-in speakers

TEST_F(NativeLevelTest, MuteBuiltInOutputNeedsOneSpeakerInACompleteInventory) {
  load(simaudio::defaultScenario());
  EXPECT_TRUE(muteBuiltInOutput(*port_));
  bool muted = false;
  EXPECT_TRUE(readNativeOutputMute(*port_, device("BuiltInSpeakerDevice"), muted));
  EXPECT_TRUE(muted);

  load(machine({speakerDescription(), outputDescription("Other", "Interface")}));
  // One device cannot be identified, so the inventory is incomplete. Muting is refused even though
  // a single speaker device is plainly visible.
  fault(model_->deviceId("Other"), propertyAddress(sel::kUid, scope::kGlobal, 0),
        [](simaudio::PropertyFault& f) { f.readStatus = st::kBadObject; });
  EXPECT_FALSE(muteBuiltInOutput(*port_));
  EXPECT_TRUE(writes().empty());

  // With two built-in speakers there is no single target, and neither one is muted.
  load(machine({speakerDescription(), speakerDescription("Second")}));
  EXPECT_FALSE(muteBuiltInOutput(*port_));
  EXPECT_TRUE(writes().empty());
}

TEST_F(NativeLevelTest, LowerPinnedBuiltInOutput) {
  struct Case {
    const char* name;
    float speakers;
    float level;
    bool alsoMute;
    void (*setUp)(NativeLevelTest&);
    // Tells only about the level. A mute that was written does not turn unchanged into lowered.
    PinnedLowering result;
    std::vector<float> levelWrites;
    bool muteWritten;
  };
  auto none = [](NativeLevelTest&) {};
  // Writes happen only above the pinned level plus a tolerance: 0.2503 against 0.25 is left alone,
  // 0.26 is lowered, and 0.1 is not raised. With the mute missing, the level is not written
  // either, although 0.5 is above 0.25.
  const Case cases[] = {
      {"within tolerance", 0.2503f, 0.25f, false, none, PinnedLowering::unchanged, {}, false},
      {"above", 0.26f, 0.25f, false, none, PinnedLowering::lowered, {0.25f}, false},
      {"below, never raised", 0.1f, 0.25f, false, none, PinnedLowering::unchanged, {}, false},
      {"muted too", 0.1f, 0.25f, true, none, PinnedLowering::unchanged, {}, true},
      {"muted and lowered", 0.9f, 0.25f, true, none, PinnedLowering::lowered, {0.25f}, true},
      {"level out of range", 0.5f, 1.5f, false, none, PinnedLowering::failed, {}, false},
      {"negative level", 0.5f, -0.5f, false, none, PinnedLowering::failed, {}, false},
      {"incomplete inventory",
       0.5f,
       0.25f,
       false,
       [](NativeLevelTest& t) {
         t.fault(t.model_->deviceId("Other"), propertyAddress(sel::kUid, scope::kGlobal, 0),
                 [](simaudio::PropertyFault& f) { f.readStatus = st::kBadObject; });
       },
       PinnedLowering::failed,
       {},
       false},
      {"level unreadable",
       0.5f,
       0.25f,
       false,
       [](NativeLevelTest& t) {
         const ObjectID s = t.model_->deviceId("BuiltInSpeakerDevice");
         // Main and both channels fail together, so no fallback from one to another can supply a
         // level.
         for (std::uint32_t e : {0u, 1u, 2u}) {
           t.fault(s, volumeAddress(e),
                   [](simaudio::PropertyFault& f) { f.readStatus = st::kUnspecified; });
         }
       },
       PinnedLowering::failed,
       {},
       false},
      {"mute missing",
       0.5f,
       0.25f,
       true,
       [](NativeLevelTest& t) {
         t.fault(t.model_->deviceId("BuiltInSpeakerDevice"), kMuteAddress,
                 [](simaudio::PropertyFault& f) { f.absent = true; });
       },
       PinnedLowering::failed,
       {},
       false},
      {"lowering not verified",
       0.5f,
       0.25f,
       false,
       [](NativeLevelTest& t) {
         const ObjectID s = t.model_->deviceId("BuiltInSpeakerDevice");
         for (std::uint32_t e : {0u, 1u, 2u}) {
           // A write of 0.25 reads back as 0.26. Two attempts are logged, neither is confirmed,
           // and the result is failed.
           t.fault(s, volumeAddress(e), [](simaudio::PropertyFault& f) { f.drift = 0.01f; });
         }
       },
       PinnedLowering::failed,
       {0.25f, 0.25f},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simaudio::DeviceDescription speakers = speakerDescription();
    speakers.volume.level = c.speakers;
    load(machine({speakers, outputDescription("Other", "Interface")}));
    // Runs after loading, because the setup needs the device ids, and before clearCalls, so that
    // its own reads do not count.
    c.setUp(*this);
    model_->clearCalls();
    EXPECT_EQ(lowerPinnedBuiltInOutput(*port_, c.level, c.alsoMute), c.result);
    std::vector<float> levels;
    bool muteWritten = false;
    for (const Write& w : writes()) {
      if (w.address.selector == sel::kMute) {
        // Only a write of 1 counts as muting. Any write with another selector is taken to be a
        // level.
        muteWritten = w.word == 1;
      } else {
        levels.push_back(w.level);
      }
    }
    // Compares the floats exactly: the pinned level has to reach the hardware unaltered.
    EXPECT_EQ(levels, c.levelWrites);
    EXPECT_EQ(muteWritten, c.muteWritten);
  }

  // Without built-in speakers there is nothing to lower, which is reported as failed and not as
  // unchanged.
  load(machine({outputDescription("Other", "Interface")}));
  EXPECT_EQ(lowerPinnedBuiltInOutput(*port_, 0.25f, false), PinnedLowering::failed);
}

}  // namespace
}  // namespace ostrel::audio
