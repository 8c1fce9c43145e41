// The companion driver's device: custom-property declarations, the record
// layouts at their fixed offsets, and the contract: engine control in,
// statistics out; guarded level and mute in, volume state out.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/cf/PropertyList.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/Paths.h"
#include "platform/simaudio/DriverEngine.h"
#include "platform/simaudio/tests/Helpers.h"

namespace ostrel::simaudio::testing {
namespace {

// The tests write byte records to the driver device through property calls, then read its own
// records back and check fields at literal offsets. control() and guarded() build the records,
// sendControl() and sendGuarded() write them, and stats() and volumeState() each fetch a new
// snapshot, so a test reads again after every step it wants to see. The fixture looks the device
// up once, before the test body. Refusals are told apart by status: wrong contents, wrong length
// and wrong value size each have their own. Tests that need another scenario build their own model
// at the end.
constexpr const char* kContract =
    "5d0c3e8f1a9b47c2b6e4f0a7d3c91e8b2f6a4d07c5e93b1a8f2d6c4e0b7a9f31";

// An engine control record laid out byte by byte.
cf::Bytes control(std::uint32_t enabled, std::uint32_t left, std::uint32_t right,
                  const std::string& target, float ceiling = 1.0f, std::uint32_t token = 7,
                  std::uint32_t bass = 0) {
  // The zero fill matters: the word at 16 is never set and goes out as 0, and the bytes after a
  // short target stay 0, which ends the string.
  cf::Bytes b(292, 0);
  setAt<std::uint32_t>(b, 0, 3);
  setAt<std::uint32_t>(b, 4, enabled);
  setAt<std::uint32_t>(b, 8, left);
  setAt<std::uint32_t>(b, 12, right);
  setAt<std::uint32_t>(b, 20, bass);
  // The target field covers bytes 24 to 279. At most 255 bytes are copied, so byte 279 stays 0
  // even for a target that is too long; a record without that terminator has to be made by hand,
  // as the invalid control test does.
  std::memcpy(b.data() + 24, target.data(), std::min<std::size_t>(target.size(), 255));
  setAt<float>(b, 280, ceiling);
  setAt<float>(b, 284, 0.0f);
  // The token is the last word, bytes 288 to 291, which fills the record to its 292 bytes. Sending
  // the same settings with another token still counts as a new request where a hazard is latched.
  setAt<std::uint32_t>(b, 288, token);
  return b;
}

// Builds the 16-byte guarded write: the generation the writer believes is current, the level and
// the kind. Kind 1 is the one accepted here; 2 is used to provoke a refusal.
cf::Bytes guarded(std::uint64_t generation, float level, std::uint32_t kind = 1) {
  cf::Bytes b(16, 0);
  setAt<std::uint64_t>(b, 0, generation);
  setAt<float>(b, 8, level);
  setAt<std::uint32_t>(b, 12, kind);
  return b;
}

// The target UID in the statistics takes bytes 360 to 615. The length search stops at 256 bytes,
// so a field without a terminator gives a long string instead of a read past the field.
std::string uidIn(const cf::Bytes& stats) {
  const char* p = reinterpret_cast<const char*>(stats.data() + 360);
  return std::string(p, strnlen(p, 256));
}

// Holds the driver's object ID and the record helpers the tests share. The helpers use `drv` as it
// stands at the call, so a test that restarts the service must look the ID up again before it
// calls them.
class SimAudioDriver : public ModelTest {
 protected:
  void SetUp() override {
    // The base class goes first, because dev() looks the UID up in the model.
    ModelTest::SetUp();
    drv = dev(kDriverDeviceUid);
    // A fatal failure in SetUp keeps the test body from running, so no test works on object 0.
    ASSERT_NE(drv, 0u);
  }
  cf::Bytes stats() { return readData(*model, drv, addr(selector::kDriverEngineStats)); }
  cf::Bytes volumeState() { return readData(*model, drv, addr(selector::kDriverVolumeState)); }
  // The record travels as a data value behind a reference, not as raw bytes. The status comes back
  // unchecked, because many tests expect a refusal.
  OSStatus sendControl(const cf::Bytes& b) {
    return writeRef(*model, drv, addr(selector::kDriverEngineControl), cf::Value::data(b));
  }
  OSStatus sendGuarded(const cf::Bytes& b) {
    return writeRef(*model, drv, addr(selector::kDriverGuardedScalar), cf::Value::data(b));
  }
  ObjectID drv = 0;
};

TEST_F(SimAudioDriver, DeclaresExactlyTheNineCustomProperties) {
  std::uint32_t size = 0;
  ASSERT_EQ(model->getPropertyDataSize(drv, addr(selector::kCustomPropertyInfo), 0, nullptr, size),
            0);
  // Nine entries of 12 bytes each make 108.
  ASSERT_EQ(size, 108u);
  const cf::Bytes cust = readRaw(*model, drv, addr(selector::kCustomPropertyInfo));
  ASSERT_EQ(cust.size(), 108u);
  // A set makes the order of the entries irrelevant, while a selector listed twice would leave
  // fewer than nine members and fail the comparison below.
  std::set<std::uint32_t> seen;
  for (std::size_t i = 0; i < 9; ++i) {
    // Each entry is three 32-bit words: the selector, the type at +4 and a word at +8 that must be
    // 0. Entry 2, for example, starts at byte 24 and has its type at 28.
    seen.insert(at<std::uint32_t>(cust, i * 12));
    EXPECT_EQ(at<std::uint32_t>(cust, i * 12 + 4), fourCC("plst"));
    EXPECT_EQ(at<std::uint32_t>(cust, i * 12 + 8), 0u);
  }
  const std::set<std::uint32_t> expected = {fourCC("CRen"), fourCC("CRes"), fourCC("CRcl"),
                                            fourCC("CRvs"), fourCC("CRgs"), fourCC("CRbi"),
                                            fourCC("CRsa"), fourCC("CRct"), fourCC("vpcm")};
  EXPECT_EQ(seen, expected);
  for (std::uint32_t sel : expected) EXPECT_TRUE(model->hasProperty(drv, addr(sel))) << sel;
  // Only the two properties the tests write to are checked for being settable; nothing is claimed
  // here about the other seven.
  for (std::uint32_t sel : {fourCC("CRen"), fourCC("CRgs")}) {
    bool settable = false;
    ASSERT_EQ(model->isPropertySettable(drv, addr(sel), settable), 0);
    EXPECT_TRUE(settable);
  }
  EXPECT_EQ(readString(*model, drv, addr(selector::kUid)), kDriverDeviceUid);
}

TEST_F(SimAudioDriver, RecordsAreDataOfTheirExactSizesAndValid) {
  const cf::Bytes id = readData(*model, drv, addr(selector::kDriverBuildIdentity));
  ASSERT_EQ(id.size(), 72u);
  EXPECT_EQ(at<std::uint32_t>(id, 0), 1u);
  EXPECT_EQ(at<std::uint32_t>(id, 4), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data() + 8), 64), kContract);

  const cf::Bytes cl = readData(*model, drv, addr(selector::kDriverClientSafety));
  ASSERT_EQ(cl.size(), 32u);
  EXPECT_EQ(at<std::uint32_t>(cl, 0), 3u);
  // The word at 4 is a total of the words at 12 and 20, so the check holds whatever the counts
  // are.
  EXPECT_EQ(at<std::uint32_t>(cl, 4), at<std::uint32_t>(cl, 12) + at<std::uint32_t>(cl, 20));
  EXPECT_LT(at<std::uint32_t>(cl, 28), 4u);

  const cf::Bytes sa = readData(*model, drv, addr(selector::kDriverSourceActivity));
  ASSERT_EQ(sa.size(), 88u);
  EXPECT_EQ(at<std::uint32_t>(sa, 0), 3u);
  EXPECT_EQ(at<std::uint32_t>(sa, 4), 0u);
  EXPECT_EQ(at<std::uint32_t>(sa, 76), 0u);
  EXPECT_EQ(at<std::uint32_t>(sa, 84), 0u);

  const cf::Bytes vs = volumeState();
  ASSERT_EQ(vs.size(), 32u);
  EXPECT_EQ(at<std::uint32_t>(vs, 0), 2u);
  EXPECT_LE(at<std::uint32_t>(vs, 4), 1u);
  const auto seq = at<std::uint64_t>(vs, 8), gen = at<std::uint64_t>(vs, 16);
  EXPECT_NE(gen, 0u);
  // The sequence at 8 moves on changes that leave the generation at 16 alone, such as a mute, so
  // the generation may lag behind it but not pass it.
  EXPECT_LE(gen, seq);
  EXPECT_EQ(at<float>(vs, 24), 1.0f);
  EXPECT_EQ(at<std::uint32_t>(vs, 28), 0u);

  const cf::Bytes gs = readData(*model, drv, addr(selector::kDriverGuardedScalar));
  ASSERT_EQ(gs.size(), 16u);
  // Reading the guarded property gives the current generation, the same one the volume state
  // shows, in the layout used for writing.
  EXPECT_EQ(at<std::uint64_t>(gs, 0), gen);
  EXPECT_EQ(at<std::uint32_t>(gs, 12), 1u);

  const cf::Bytes st = stats();
  ASSERT_EQ(st.size(), 2264u);
  EXPECT_EQ(at<std::uint32_t>(st, 0), 17u);
  EXPECT_EQ(at<std::uint32_t>(st, 4), 1u);  // waiting: nothing to render to yet
  EXPECT_EQ(at<std::uint32_t>(st, 184), 0u);
  EXPECT_EQ(st[615], 0);  // the target UID is terminated
}

TEST_F(SimAudioDriver, GuardedWriteWithTheCurrentGenerationSetsTheLevel) {
  const std::uint64_t gen = at<std::uint64_t>(volumeState(), 16);
  ASSERT_EQ(sendGuarded(guarded(gen, 0.3f)), 0);
  const cf::Bytes vs = volumeState();
  // A guarded write does not move the generation, so `gen` stays current for the rest of this
  // test.
  EXPECT_EQ(at<std::uint64_t>(vs, 16), gen);
  EXPECT_NEAR(at<float>(vs, 24), 0.3f, 0.0005f);
  EXPECT_LE(at<std::uint64_t>(vs, 16), at<std::uint64_t>(vs, 8));
  EXPECT_EQ(read<float>(*model, drv, addr(selector::kVolumeScalar, scope::kOutput)), 0.3f);

  // A stale generation is refused and changes nothing.
  EXPECT_EQ(sendGuarded(guarded(gen + 1, 0.9f)), status::kIllegalOperation);
  EXPECT_EQ(at<float>(volumeState(), 24), 0.3f);
  // Invalid records and lengths are refused.
  EXPECT_EQ(sendGuarded(guarded(gen, 0.5f, 2)), status::kIllegalOperation);
  // Since `gen` is still current, this write and the one before it are refused for their contents,
  // a level above 1 and an unknown kind, and not for being stale.
  EXPECT_EQ(sendGuarded(guarded(gen, 1.5f)), status::kIllegalOperation);
  // A record of the wrong length, or a value that is not data, is a format error, unlike a record
  // of the right length with bad contents.
  EXPECT_EQ(sendGuarded(cf::Bytes(12, 0)), status::kUnsupportedFormat);
  EXPECT_EQ(writeRef(*model, drv, addr(selector::kDriverGuardedScalar), cf::Value::string("x")),
            status::kUnsupportedFormat);
  const std::uint32_t notARef = 1;
  // Here the size itself is wrong: four bytes of plain integer where the property takes a value
  // reference.
  EXPECT_EQ(model->setPropertyData(drv, addr(selector::kDriverGuardedScalar), 4, &notARef),
            status::kBadPropertySize);
}

TEST_F(SimAudioDriver, MuteIsReflectedWithoutMovingTheGeneration) {
  const cf::Bytes before = volumeState();
  ASSERT_EQ(write<std::uint32_t>(*model, drv, addr(selector::kMute, scope::kOutput), 1), 0);
  const cf::Bytes after = volumeState();
  EXPECT_EQ(at<std::uint32_t>(after, 28), 1u);
  // A generation read before the mute still matches after it; only the sequence shows that
  // something changed.
  EXPECT_EQ(at<std::uint64_t>(after, 16), at<std::uint64_t>(before, 16));
  EXPECT_GT(at<std::uint64_t>(after, 8), at<std::uint64_t>(before, 8));
  EXPECT_EQ(read<std::uint32_t>(*model, drv, addr(selector::kMute, scope::kOutput)), 1u);
}

TEST_F(SimAudioDriver, ALevelChangeBySomeoneElseMovesTheGeneration) {
  const std::uint64_t gen = at<std::uint64_t>(volumeState(), 16);
  // The system volume slider writes the device's own volume.
  ASSERT_EQ(write<float>(*model, drv, addr(selector::kVolumeScalar, scope::kOutput), 0.4f), 0);
  // Writing the volume directly moves the generation, where a guarded write leaves it. That is how
  // a holder of the old generation finds out that someone else set the level.
  const std::uint64_t moved = at<std::uint64_t>(volumeState(), 16);
  EXPECT_GT(moved, gen);
  EXPECT_EQ(at<float>(volumeState(), 24), 0.4f);
  // A second way for the level to change from outside, which must move the generation once more.
  ASSERT_TRUE(model->setDriverVolumeByOther(0.2f));
  EXPECT_GT(at<std::uint64_t>(volumeState(), 16), moved);
  // The old generation no longer lands.
  EXPECT_EQ(sendGuarded(guarded(gen, 0.9f)), status::kIllegalOperation);
  EXPECT_EQ(at<float>(volumeState(), 24), 0.2f);
}

TEST_F(SimAudioDriver, EngineControlIsReflectedInTheStatistics) {
  ASSERT_EQ(sendControl(control(1, 3, 4, kUsb, 0.8f, 7, 1)), 0);
  const cf::Bytes st = stats();
  EXPECT_EQ(at<std::uint32_t>(st, 4), 3u);  // running
  EXPECT_EQ(at<std::uint32_t>(st, 8), dev(kUsb));
  EXPECT_EQ(at<std::uint32_t>(st, 12), 1u);
  EXPECT_EQ(at<double>(st, 16), 48000.0);
  EXPECT_EQ(at<double>(st, 24), 48000.0);
  EXPECT_EQ(at<std::uint32_t>(st, 168), 3u);
  EXPECT_EQ(at<std::uint32_t>(st, 172), 4u);
  EXPECT_EQ(at<std::uint32_t>(st, 180), 1u);
  EXPECT_EQ(at<std::uint32_t>(st, 184), 1u);
  EXPECT_FLOAT_EQ(at<float>(st, 188), 0.8f);  // level 1.0 times the ceiling
  EXPECT_EQ(at<std::uint32_t>(st, 344), 0u);
  EXPECT_EQ(at<std::uint32_t>(st, 348), 0u);
  EXPECT_EQ(uidIn(st), kUsb);
  // The model keeps the last accepted record byte for byte, including the fields the statistics do
  // not show.
  EXPECT_EQ(model->lastEngineControl(), control(1, 3, 4, kUsb, 0.8f, 7, 1));

  // Muting the driver silences the engine's output gain.
  ASSERT_EQ(write<std::uint32_t>(*model, drv, addr(selector::kMute, scope::kOutput), 1), 0);
  EXPECT_EQ(at<float>(stats(), 188), 0.0f);

  // With the engine off, the target's object ID is cleared and the state returns to 1, even though
  // the record still names a device that is present.
  ASSERT_EQ(sendControl(control(0, 1, 2, kUsb)), 0);
  const cf::Bytes off = stats();
  EXPECT_EQ(at<std::uint32_t>(off, 184), 0u);
  EXPECT_EQ(at<std::uint32_t>(off, 8), 0u);
  EXPECT_EQ(at<std::uint32_t>(off, 4), 1u);
}

TEST(SimAudioDriverEngine, EveryStateHasItsName) {
  // 0 and 5 lie just outside the states 1 to 4 that the other tests read from the statistics, so
  // both ends of the range are covered.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {driver::kStateWaiting, "waiting"}, {driver::kStateMatchingRate, "matching rate"},
      {driver::kStateRunning, "running"}, {driver::kStateFailed, "failed"},
      {0, "unknown"},                     {5, "unknown"}};
  for (const auto& [state, name] : cases) EXPECT_EQ(driver::stateName(state), name) << state;
}

TEST_F(SimAudioDriver, InvalidControlIsRefusedAndChangesNothing) {
  ASSERT_EQ(sendControl(control(1, 1, 2, kUsb)), 0);
  const cf::Bytes before = stats();
  cf::Bytes badUid = control(1, 1, 2, kUsb);
  // Overwrites the last byte of the target field, the one control() leaves at 0, so the UID has no
  // terminator.
  badUid[279] = 'x';
  // Each record breaks one rule: equal channels, channel 0, channel 65, an enabled word other than
  // 0 or 1, a ceiling above 1, a bass value of 3, and a target without its terminator.
  const cf::Bytes cases[] = {control(1, 2, 2, kUsb),
                             control(1, 0, 2, kUsb),
                             control(1, 1, 65, kUsb),
                             control(2, 1, 2, kUsb),
                             control(1, 1, 2, kUsb, 1.5f),
                             control(1, 1, 2, kUsb, 1.0f, 7, 3),
                             badUid};
  for (const cf::Bytes& c : cases) EXPECT_EQ(sendControl(c), status::kIllegalOperation);
  // One byte short of the 292, so it fails on its length and not on its contents.
  EXPECT_EQ(sendControl(cf::Bytes(291, 0)), status::kUnsupportedFormat);
  const cf::Bytes after = stats();
  EXPECT_EQ(at<std::uint32_t>(after, 8), at<std::uint32_t>(before, 8));
  // Left channel 1 comes from the accepted record sent first.
  EXPECT_EQ(at<std::uint32_t>(after, 168), 1u);
  EXPECT_EQ(uidIn(after), kUsb);
}

TEST_F(SimAudioDriver, EngineWaitsForAMissingTargetAndAttachesWhenItArrives) {
  ASSERT_TRUE(model->unplug(kUsb));
  // A target that is absent is no error: the write succeeds, and the statistics show the engine
  // enabled, waiting and with no device.
  ASSERT_EQ(sendControl(control(1, 1, 2, kUsb)), 0);
  EXPECT_EQ(at<std::uint32_t>(stats(), 4), 1u);
  EXPECT_EQ(at<std::uint32_t>(stats(), 8), 0u);
  EXPECT_EQ(at<std::uint32_t>(stats(), 184), 1u);
  const ObjectID usb = model->plug(kUsb);
  // Plugging the device in is enough: the engine attaches without a second control, because the
  // accepted request was kept.
  EXPECT_EQ(at<std::uint32_t>(stats(), 8), usb);
  EXPECT_EQ(at<std::uint32_t>(stats(), 4), 3u);
}

TEST_F(SimAudioDriver, OverriddenCountersReplaceTheEnginesOwnInTheStatistics) {
  ASSERT_EQ(sendControl(control(1, 1, 2, kUsb)), 0);
  model->advanceDriverEngine(3);
  // The baseline is taken after three periods and before the override, so the engine's own
  // progress can be measured once the override is gone.
  const std::uint64_t rendered = at<std::uint64_t>(stats(), 64);
  // Only the three named counters are replaced; members left unset stay with the engine.
  model->overrideDriverCounters({.renderedCycles = 1000, .inputSilenceMs = 5000, .virtualIOClients = 2});
  model->advanceDriverEngine(3);
  cf::Bytes st = stats();
  EXPECT_EQ(at<std::uint64_t>(st, 64), 1000u);
  EXPECT_EQ(at<std::uint32_t>(st, 696), 5000u);
  EXPECT_EQ(at<std::uint32_t>(st, 752), 2u);
  // Unset again: the engine's own counters, which ran on meanwhile.
  model->overrideDriverCounters({});
  st = stats();
  // The three periods run under the override must be in the engine's own count: a baseline of 3,
  // say, needs at least 6 here.
  EXPECT_GE(at<std::uint64_t>(st, 64), rendered + 3);
  EXPECT_EQ(at<std::uint32_t>(st, 752), 0u);
}

TEST_F(SimAudioDriver, RateMismatchIsMatchedOnTheNextPeriod) {
  // Matching is held before the control is sent, because otherwise the state in between, 2, could
  // be over before the statistics are read.
  model->holdDriverRateMatching(true);
  ASSERT_EQ(write<double>(*model, dev(kUsb), addr(selector::kNominalSampleRate), 96000.0), 0);
  ASSERT_EQ(sendControl(control(1, 1, 2, kUsb)), 0);
  const cf::Bytes st = stats();
  EXPECT_EQ(at<std::uint32_t>(st, 4), 2u);
  EXPECT_EQ(at<std::uint32_t>(st, 12), 0u);
  // The target's rate is at 16 and the driver's own at 24. They differ while matching is held, and
  // the word at 12 stays 0 until the engine runs.
  EXPECT_EQ(at<double>(st, 16), 96000.0);
  EXPECT_EQ(at<double>(st, 24), 48000.0);
  model->holdDriverRateMatching(false);
  model->advanceDriverEngine(1);
  const cf::Bytes matched = stats();
  EXPECT_EQ(at<std::uint32_t>(matched, 4), 3u);
  EXPECT_EQ(at<double>(matched, 24), 96000.0);
  // The match changes the driver device's nominal rate itself, not just the figure in the
  // statistics; the target keeps its 96000.
  EXPECT_EQ(read<double>(*model, drv, addr(selector::kNominalSampleRate)), 96000.0);
}

TEST_F(SimAudioDriver, HoggedTargetFailsToStart) {
  // The target is held by another process, so the control is accepted but the engine cannot start.
  ASSERT_TRUE(model->setHogMode(kUsb, 4711));
  ASSERT_EQ(sendControl(control(1, 1, 2, kUsb)), 0);
  const cf::Bytes st = stats();
  EXPECT_EQ(at<std::uint32_t>(st, 4), 4u);
  EXPECT_EQ(at<std::uint32_t>(st, 352), 1u);
  // Read as signed, since it carries a status code: the reason for the failure counted at 352.
  EXPECT_EQ(at<std::int32_t>(st, 356), status::kPermissions);
  ASSERT_TRUE(model->setHogMode(kUsb, -1));
  // Giving up the hold, with owner -1, lets the engine start without a new control.
  EXPECT_EQ(at<std::uint32_t>(stats(), 4), 3u);
}

TEST_F(SimAudioDriver, LosingTheTargetLatchesAutonomousFallback) {
  ASSERT_EQ(sendControl(control(1, 1, 2, kUsb)), 0);
  ASSERT_TRUE(model->unplug(kUsb));
  const cf::Bytes st = stats();
  // The word at 344 is the fallback latch. Unlike a target that was missing from the start, one
  // lost while running sets it and silences the output gain at 188.
  EXPECT_EQ(at<std::uint32_t>(st, 344), 1u);
  EXPECT_EQ(at<std::uint32_t>(st, 8), 0u);
  EXPECT_EQ(at<float>(st, 188), 0.0f);
  // Repeating the control while the target is gone keeps the fallback.
  ASSERT_EQ(sendControl(control(1, 1, 2, kUsb)), 0);
  EXPECT_EQ(at<std::uint32_t>(stats(), 344), 1u);
  // The device coming back does not end the fallback; a new control does.
  model->plug(kUsb);
  EXPECT_EQ(at<std::uint32_t>(stats(), 344), 1u);
  // Differs from the earlier records only in its target, and the engine attaches to that device at
  // once.
  ASSERT_EQ(sendControl(control(1, 1, 2, kSpeakers)), 0);
  EXPECT_EQ(at<std::uint32_t>(stats(), 344), 0u);
  EXPECT_EQ(at<std::uint32_t>(stats(), 8), dev(kSpeakers));
}

TEST_F(SimAudioDriver, HazardLatchHoldsUntilANewToken) {
  ASSERT_EQ(sendControl(control(1, 1, 2, kUsb, 1.0f, 7)), 0);
  ASSERT_TRUE(model->latchDriverHazard());
  EXPECT_EQ(at<std::uint32_t>(stats(), 348), 1u);
  EXPECT_EQ(at<float>(stats(), 188), 0.0f);
  // The same token again is accepted but does not clear the latch; of the next record only the
  // token changes, 7 to 8, and that alone clears it and brings the gain back to 1.
  ASSERT_EQ(sendControl(control(1, 1, 2, kUsb, 1.0f, 7)), 0);
  EXPECT_EQ(at<std::uint32_t>(stats(), 348), 1u);
  ASSERT_EQ(sendControl(control(1, 1, 2, kUsb, 1.0f, 8)), 0);
  EXPECT_EQ(at<std::uint32_t>(stats(), 348), 0u);
  EXPECT_EQ(at<float>(stats(), 188), 1.0f);
}

TEST_F(SimAudioDriver, WritersAndGapEventsOfClientsPlayingToTheDriver) {
  ProcessDescription player;
  player.pid = 4321;
  player.bundleId = "com.example.player";
  player.outputDevices = {kDriverDeviceUid};
  ASSERT_NE(model->declareProcess(player), 0u);
  cf::Bytes st = stats();
  EXPECT_EQ(at<std::uint32_t>(st, 320), 1u);  // client rows
  EXPECT_EQ(at<std::uint32_t>(st, 752), 1u);  // virtual I/O clients
  // Client rows start at 792 and take 40 bytes, so the second one starts at 832. Within a row the
  // client's ID is at +0, the process ID at +12, its gaps at +16 and its gap frames at +24.
  const std::uint32_t client = at<std::uint32_t>(st, 792);
  EXPECT_NE(client, 0u);
  EXPECT_EQ(at<std::uint32_t>(st, 792 + 8), 512u);
  EXPECT_EQ(at<std::int32_t>(st, 792 + 12), 4321);
  EXPECT_EQ(at<std::uint32_t>(st, 832), 0u);  // second slot unused

  ASSERT_TRUE(model->injectWriterGap(4321, 128));
  ASSERT_TRUE(model->injectWriterGap(4321, 64));
  // No process 999 was declared, so nothing is recorded; the count of 2 below depends on that.
  EXPECT_FALSE(model->injectWriterGap(999, 64));
  st = stats();
  EXPECT_EQ(at<std::uint64_t>(st, 216), 2u);    // writerGaps
  // 128 + 64 = 192 frames in total, while the largest gap stays 128 because the second one is
  // smaller.
  EXPECT_EQ(at<std::uint64_t>(st, 224), 192u);  // writerGapFrames
  EXPECT_EQ(at<std::uint64_t>(st, 232), 128u);  // writerGapMax
  EXPECT_EQ(at<std::uint64_t>(st, 792 + 16), 2u);
  EXPECT_EQ(at<std::uint64_t>(st, 792 + 24), 192u);
  EXPECT_EQ(at<std::uint64_t>(st, 1432), 2u);  // gapEventCount
  EXPECT_NE(at<std::uint64_t>(st, 1440), 0u);  // host time
  // Gap events start at 1440 and take 24 bytes, oldest first: the gap of 128 frames is here and
  // the gap of 64 in the next one, at 1464. The client's ID ties an event to its row.
  EXPECT_EQ(at<std::uint32_t>(st, 1440 + 8), client);
  EXPECT_EQ(at<std::uint32_t>(st, 1440 + 12), 128u);
  EXPECT_EQ(at<std::uint32_t>(st, 1440 + 16), 512u);
  EXPECT_EQ(at<std::uint32_t>(st, 1440 + 20), 1u);
  EXPECT_EQ(at<std::uint32_t>(st, 1464 + 12), 64u);

  const cf::Bytes cl = readData(*model, drv, addr(selector::kDriverClientSafety));
  EXPECT_EQ(at<std::uint32_t>(cl, 4), 1u);

  ASSERT_TRUE(model->removeProcess(4321));
  st = stats();
  EXPECT_EQ(at<std::uint32_t>(st, 320), 0u);
  // Removing the process empties its row as well as lowering the row count.
  EXPECT_EQ(at<std::uint32_t>(st, 792), 0u);
}

TEST_F(SimAudioDriver, SignalOfWritersShowsInSilenceCounters) {
  model->holdDriverRateMatching(true);
  ProcessDescription quiet;
  quiet.pid = 5000;
  quiet.outputDevices = {kDriverDeviceUid};
  quiet.signal = false;
  ASSERT_NE(model->declareProcess(quiet), 0u);
  model->advanceDriverEngine(100);  // 100 periods of 512 frames at 48 kHz: about 1067 ms
  cf::Bytes st = stats();
  EXPECT_GE(at<std::uint32_t>(st, 696), 1000u);
  // Periods are counted here although no engine control has been sent in this test.
  EXPECT_GE(at<std::uint64_t>(st, 56), 100u);
  quiet.signal = true;
  // Declaring the same process ID again updates the process, which now plays a signal.
  ASSERT_NE(model->declareProcess(quiet), 0u);
  ASSERT_EQ(sendControl(control(1, 1, 2, kUsb)), 0);
  const std::uint64_t rendered = at<std::uint64_t>(stats(), 64);
  model->advanceDriverEngine(3);
  st = stats();
  // One stretch with signal is enough to bring the silence time from over 1000 ms back to 0.
  EXPECT_EQ(at<std::uint32_t>(st, 696), 0u);
  EXPECT_GE(at<std::uint64_t>(st, 64), rendered + 3);
  EXPECT_GT(at<std::uint64_t>(st, 680), 0u);
}

TEST_F(SimAudioDriver, RestartReloadsTheDriver) {
  ASSERT_EQ(sendControl(control(1, 1, 2, kUsb)), 0);
  const std::uint64_t gen = at<std::uint64_t>(volumeState(), 16);
  model->restartService();
  // The helpers read through `drv`, so the ID is looked up again before the first of them is
  // called after the restart.
  drv = dev(kDriverDeviceUid);
  const cf::Bytes st = stats();
  EXPECT_EQ(at<std::uint32_t>(st, 184), 0u);
  EXPECT_EQ(at<std::uint32_t>(st, 8), 0u);
  // The generation does not start over with the reload, so a guarded write prepared before the
  // restart cannot match by chance.
  EXPECT_GT(at<std::uint64_t>(volumeState(), 16), gen);
  EXPECT_TRUE(model->lastEngineControl().empty());
}

TEST(SimAudioDriverScenario, ContractAndVersionComeFromTheScenario) {
  // Taken before any value is made here. The inner block ends the life of the model, the records
  // and the parsed property list, so the count at the end must be back at this number; a value
  // still referenced would raise it.
  const std::int64_t live = cf::Value::liveObjects();
  {
    Scenario s = defaultScenario();
    s.driver.contractId = std::string(64, 'a');
    s.driver.version = "9.9.1";
    Model model(s);
    const cf::Bytes id =
        readData(model, model.deviceId(kDriverDeviceUid), addr(selector::kDriverBuildIdentity));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data() + 8), 64), std::string(64, 'a'));

    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/simaudio-root-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    // The root must be set before the bundle is installed and its path asked for, so that both
    // land in the temporary folder.
    fs::setSystemRoot(dir);
    ASSERT_TRUE(model.installDriverBundle());
    const std::string path = Model::driverInfoPlistPath();
    EXPECT_EQ(path,
              std::string(dir) + "/Library/Audio/Plug-Ins/HAL/Corvale.driver/Contents/Info.plist");
    const auto text = fs::readFile(path);
    ASSERT_TRUE(text);
    // Reads the installed file back through the parser, so the scenario's contract and version are
    // checked as they reach the disk.
    const auto info = cf::plist::readXml(*text);
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->find("CorvaleDriverBuildContractID"));
    EXPECT_EQ(info->find("CorvaleDriverBuildContractID")->asString(), std::string(64, 'a'));
    ASSERT_TRUE(info->find("CFBundleVersion"));
    EXPECT_EQ(info->find("CFBundleVersion")->asString(), "9.9.1");
    // The root is shared by the whole process; it is put back so that later tests do not look for
    // files in a folder that is about to be removed.
    fs::setSystemRoot("/");
    std::filesystem::remove_all(dir);
  }
  EXPECT_EQ(cf::Value::liveObjects(), live);
}

TEST(SimAudioDriverScenario, UninstalledDriverHasNoDevice) {
  Scenario s = defaultScenario();
  s.driver.installed = false;
  Model model(s);
  EXPECT_EQ(model.deviceId(kDriverDeviceUid), 0u);
  // With no driver in the scenario there is nothing to install, and the call reports that by
  // returning false.
  EXPECT_FALSE(model.installDriverBundle());
  // The scenario's three other devices are still listed, so only the driver's device is left out.
  EXPECT_EQ(readList(model, kSystemObject, addr(selector::kDevices)).size(), 3u);
}

}  // namespace
}  // namespace ostrel::simaudio::testing
