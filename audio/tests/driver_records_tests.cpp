// Driver records: byte layouts against hand-built fixtures, validity rules, the
// strict readers and writers, and the live interface check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "audio/DriverAccess.h"
#include "audio/DriverRecords.h"
#include "audio/tests/driver_fake_port.h"
#include "platform/cf/Value.h"

namespace ostrel::audio {
namespace {

using testing::CallKind;
using testing::DriverFakePort;
using testing::FakeProperty;
using Bytes = std::vector<std::uint8_t>;

// Any ID but 0 would do. The functions under test refuse 0 without asking the port.
constexpr ObjectID kDevice = 40;
// The array of five takes exactly four characters and the terminator, so a code of another length
// does not compile.
constexpr OSStatus st(const char (&c)[5]) {
  return OSStatus(code(c));
}
// Not usable as a generation or sequence, which makes kAllOnes - 1 the highest valid generation.
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const std::string kUID = kDriverDeviceUID;

// Little-endian writers, byte by byte, independent of the struct layouts.
void putU32(Bytes& b, std::size_t offset, std::uint32_t v) {
  // The lowest byte goes first: 0x01020304 is stored as 04 03 02 01. at() throws for an offset
  // past the end, so a mistyped offset fails the test instead of writing elsewhere.
  for (int i = 0; i < 4; ++i) b.at(offset + i) = std::uint8_t(v >> (8 * i));
}
void putU64(Bytes& b, std::size_t offset, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.at(offset + i) = std::uint8_t(v >> (8 * i));
}
void putF32(Bytes& b, std::size_t offset, float f) {
  std::uint32_t u;
  // Takes the bit pattern, not a converted number. 0.75f is 0x3F400000 and ends up as 00 00 40 3F.
  std::memcpy(&u, &f, 4);
  putU32(b, offset, u);
}
// Writes no terminator. The fixtures start out zero-filled, and that supplies it where the field
// is longer than the text.
void putText(Bytes& b, std::size_t offset, const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) b.at(offset + i) = std::uint8_t(text[i]);
}

template <typename R>
Bytes bytesOf(const R& r) {
  // Copies the whole object, padding included, so a comparison also covers the size and the bytes
  // that no field names.
  Bytes b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}
template <typename R>
R recordFrom(const Bytes& b) {
  R r;
  EXPECT_EQ(b.size(), sizeof r);
  std::memcpy(&r, b.data(), sizeof r);
  return r;
}

// Every test proves that no value reference outlives it.
class LiveObjects {
 public:
  // Compares with the count taken at construction. The object must therefore be declared before
  // the ports and values it watches, so that they are destroyed first and have given up their
  // references by now.
  ~LiveObjects() { EXPECT_EQ(cf::Value::liveObjects(), baseline_) << "a value reference leaked"; }

 private:
  std::int64_t baseline_ = cf::Value::liveObjects();
};

// A continuation that allows `budget` questions and then says stop.
struct Budget {
  // Answers yes while this is above zero before the decrement. With 1 the first question gets yes
  // and the second no, and `asked` ends at 2.
  int remaining;
  int asked = 0;
  HALReadContinuation continuation() {
    // The continuation carries a plain pointer to this object, so the Budget must live until the
    // read or write has returned.
    return HALReadContinuation{this, [](void* self) {
                                 auto* b = static_cast<Budget*>(self);
                                 ++b->asked;
                                 return b->remaining-- > 0;
                               }};
  }
};

// ---------------------------------------------------------------------------
// Layouts

TEST(DriverRecordLayout, GuardedScalarMatchesHandBuiltBytes) {
  const Bytes golden = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // generation
                        0x00, 0x00, 0x40, 0x3f,                          // level 0.75
                        0x01, 0x00, 0x00, 0x00};                         // kind
  // The eight generation bytes all differ, so a wrong byte order or a shifted field shows up. The
  // three fields fill 16 bytes without a gap.
  const OstrelGuardedOutputScalar r{0x0102030405060708ull, 0.75f, 1};
  EXPECT_EQ(bytesOf(r), golden);
}

TEST(DriverRecordLayout, VolumeStateMatchesHandBuiltBytes) {
  const Bytes golden = {0x02, 0x00, 0x00, 0x00,                          // version
                        0x01, 0x00, 0x00, 0x00,                          // flag
                        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // sequence
                        0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // generation
                        0x00, 0x00, 0x00, 0x3f,                          // level 0.5
                        0x01, 0x00, 0x00, 0x00};                         // muted
  OstrelOutputVolumeState r{};
  r.version = 2;
  r.flag = 1;
  r.sequence = 0x1122334455667788ull;
  r.generation = 0x10;
  r.level = 0.5f;
  r.muted = 1;
  EXPECT_EQ(bytesOf(r), golden);
}

TEST(DriverRecordLayout, ClientSafetyMatchesHandBuiltBytes) {
  // Eight 32-bit words, with the totals for all clients placed before the numbers of the two
  // sides.
  const Bytes golden = {3, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,
                        1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(bytesOf(testing::goodClientSafety()), golden);
}

TEST(DriverRecordLayout, BuildIdentityMatchesHandBuiltBytes) {
  // 4 bytes of version, 4 reserved and 64 characters make 72. The contract fills its field to the
  // end, so no terminator follows it.
  Bytes golden(72, 0);
  putU32(golden, 0, 1);
  putText(golden, 8, testing::kContract);
  EXPECT_EQ(bytesOf(testing::goodIdentity()), golden);
}

TEST(DriverRecordLayout, SourceActivityFormsMatchHandBuiltBytes) {
  // In this form each counter is followed by a reserved word, at 76 and 84, which must read as
  // zero here. The older forms below are shorter: 80 bytes with one counter and 48 bytes with
  // none.
  Bytes v3(88, 0);
  putU32(v3, 0, 3);
  for (int i = 0; i < 64; ++i) v3[8 + i] = std::uint8_t(i + 1);
  putU32(v3, 72, 7);
  putU32(v3, 80, 9);
  EXPECT_EQ(bytesOf(testing::goodSourceActivity()), v3);

  // Marking only the first and last activity byte is enough to fix where the array begins and
  // ends, at 8 and 71.
  OstrelSourceActivitySnapshotV2 two{};
  two.version = 2;
  two.activity[0] = 0xAA;
  two.activity[63] = 0xBB;
  two.counterA = 0x01020304;
  two.reservedA = 0x0A0B0C0D;
  Bytes v2(80, 0);
  putU32(v2, 0, 2);
  v2[8] = 0xAA;
  v2[71] = 0xBB;
  putU32(v2, 72, 0x01020304);
  putU32(v2, 76, 0x0A0B0C0D);
  EXPECT_EQ(bytesOf(two), v2);

  OstrelSourceActivitySnapshotV1 one{};
  one.version = 1;
  one.activity[0] = 0xCC;
  one.activity[31] = 0xDD;
  // The 48-byte form splits its activity into 32 bytes and one 64-bit tail at offset 40. Eight
  // different tail bytes show the order in which they are stored.
  one.activityTail = 0x1112131415161718ull;
  Bytes v1(48, 0);
  putU32(v1, 0, 1);
  v1[8] = 0xCC;
  v1[39] = 0xDD;
  putU64(v1, 40, 0x1112131415161718ull);
  EXPECT_EQ(bytesOf(one), v1);
}

TEST(DriverRecordLayout, EngineControlMatchesHandBuiltBytes) {
  // Six words take 24 bytes, the target UID 256, and two floats and the token 12, which makes 292.
  // The UID gets only its five characters, because the initialiser left the rest zero.
  Bytes golden(292, 0);
  putU32(golden, 0, 3);
  putU32(golden, 4, 1);
  putU32(golden, 8, 3);
  putU32(golden, 12, 4);
  putU32(golden, 16, 1);
  putU32(golden, 20, 2);
  putText(golden, 24, "usb-7");
  putF32(golden, 280, 0.8f);
  putF32(golden, 284, -0.25f);
  putU32(golden, 288, 0xCAFEF00Du);

  CREngineControl c{};
  c.version = 3;
  c.enabled = 1;
  c.outputLeft = 3;
  c.outputRight = 4;
  c.mono = 1;
  c.bassMode = 2;
  std::memcpy(c.targetUID, "usb-7", 5);
  c.ceiling = 0.8f;
  c.balance = -0.25f;
  c.hazardToken = 0xCAFEF00Du;
  EXPECT_EQ(bytesOf(c), golden);
}

TEST(DriverRecordLayout, WriterSlotAndGapEventMatchHandBuiltBytes) {
  Bytes slotBytes(40, 0);
  putU32(slotBytes, 0, 7);
  putU32(slotBytes, 4, 2);
  putU32(slotBytes, 8, 512);
  // The pid field is signed: -5 is stored as FB FF FF FF.
  putU32(slotBytes, 12, std::uint32_t(-5));
  putU64(slotBytes, 16, 11);
  putU64(slotBytes, 24, 1234);
  putU64(slotBytes, 32, 3);
  // Positional initialisation ties the test to the order of the members as well as to their
  // offsets, so swapping two members fails even when the size stays 40.
  EXPECT_EQ(bytesOf(CREngineWriterSlot{7, 2, 512, -5, 11, 1234, 3}), slotBytes);

  Bytes gapBytes(24, 0);
  putU64(gapBytes, 0, 0xAABBCCDD00112233ull);
  putU32(gapBytes, 8, 7);
  putU32(gapBytes, 12, 256);
  putU32(gapBytes, 16, 512);
  putU32(gapBytes, 20, 1);
  EXPECT_EQ(bytesOf(CREngineGapEvent{0xAABBCCDD00112233ull, 7, 256, 512, 1}), gapBytes);
}

// Each statistics field with its offset typed from the field table.
struct StatsField {
  // Typed by hand and not taken with offsetof, since an offset taken from the struct would agree
  // with any layout the struct happens to have.
  std::size_t offset;
  std::size_t width;
  // Stores the low bytes of the value in the field. A plain function pointer suffices because the
  // lambdas capture nothing.
  void (*set)(CREngineStats&, std::uint64_t);
  const char* name;
};
// Copies raw bytes with the width of the field, so integers, floats and doubles are filled the
// same way and no conversion changes the pattern. The copy takes the low bytes because the value
// is little-endian in memory, which the layout tests assume throughout.
#define STATS_FIELD(off, field)                                                               \
  StatsField {                                                                                \
    off, sizeof(std::declval<CREngineStats&>().field),                                        \
        [](CREngineStats& s, std::uint64_t v) { std::memcpy(&s.field, &v, sizeof s.field); }, \
        #field                                                                                \
  }

// Arrays are sampled at their first and last elements. A writer slot has 40 bytes, so slot 15
// starts at 792 + 15 * 40 = 1392; a gap event has 24, so event 31 starts at 1440 + 31 * 24 = 2184.
// The target UID at 360 is not in the table, because its 256 bytes do not fit the 8-byte pattern;
// the test sets it separately.
const std::vector<StatsField>& statsFields() {
  static const std::vector<StatsField> fields = {
      STATS_FIELD(0, version),
      STATS_FIELD(4, state),
      STATS_FIELD(8, targetDevice),
      STATS_FIELD(12, ratesMatch),
      STATS_FIELD(16, targetSampleRate),
      STATS_FIELD(24, virtualSampleRate),
      STATS_FIELD(32, appliedTrimPpm),
      STATS_FIELD(40, meanPhaseErrorFrames),
      STATS_FIELD(48, targetRateScalar),
      STATS_FIELD(56, ioProcCycles),
      STATS_FIELD(64, renderedCycles),
      STATS_FIELD(72, silentCycles),
      STATS_FIELD(80, missingFrameCycles),
      STATS_FIELD(88, missingFrames),
      STATS_FIELD(96, anchors),
      STATS_FIELD(104, targetDiscontinuities),
      STATS_FIELD(112, writerDiscontinuities),
      STATS_FIELD(120, fillOutOfRange),
      STATS_FIELD(128, dspRejects),
      STATS_FIELD(136, overloads),
      STATS_FIELD(144, targetRestarts),
      STATS_FIELD(152, lastFillFrames),
      STATS_FIELD(160, lastTargetFrames),
      STATS_FIELD(164, lastSafetyOffset),
      STATS_FIELD(168, outputLeft),
      STATS_FIELD(172, outputRight),
      STATS_FIELD(176, mono),
      STATS_FIELD(180, bassMode),
      STATS_FIELD(184, enabled),
      STATS_FIELD(188, outputGain),
      STATS_FIELD(192, underrunPauses),
      STATS_FIELD(200, pausedFrames),
      STATS_FIELD(208, writerResyncs),
      STATS_FIELD(216, writerGaps),
      STATS_FIELD(224, writerGapFrames),
      STATS_FIELD(232, writerGapMax),
      STATS_FIELD(240, concealedHoles),
      STATS_FIELD(248, holeFramesMax),
      STATS_FIELD(256, stallUnanchors),
      STATS_FIELD(264, resetUnanchors),
      STATS_FIELD(272, rateUnanchors),
      STATS_FIELD(280, dataUnanchors),
      STATS_FIELD(288, targetBufferChanges),
      STATS_FIELD(296, cushionCapHits),
      STATS_FIELD(304, cushionSkips),
      STATS_FIELD(312, cushionFrames),
      STATS_FIELD(320, clientRows),
      STATS_FIELD(324, clientCapacity),
      STATS_FIELD(328, clientRegistryFlags),
      STATS_FIELD(336, reapedClientRows),
      STATS_FIELD(344, autonomousFallback),
      STATS_FIELD(348, hazardLatched),
      STATS_FIELD(352, targetStartFailures),
      STATS_FIELD(356, lastStartStatus),
      STATS_FIELD(616, limitedCycles),
      STATS_FIELD(624, dspRejectPrecondition),
      STATS_FIELD(632, dspRejectDspState),
      STATS_FIELD(640, dspRejectOutputEnergy),
      STATS_FIELD(648, dspRejectOutputRange),
      STATS_FIELD(656, dspRejectOther),
      STATS_FIELD(664, limiterImmediateAttacks),
      STATS_FIELD(672, limiterMaxAttackStep),
      STATS_FIELD(680, inputSignalCycles),
      STATS_FIELD(688, outputSignalCycles),
      STATS_FIELD(696, inputSilenceMs),
      STATS_FIELD(700, outputSilenceMs),
      STATS_FIELD(704, lastInputPeak),
      STATS_FIELD(708, lastOutputPeak),
      STATS_FIELD(712, writerContexts),
      STATS_FIELD(716, writerPeriodFrames),
      STATS_FIELD(720, interleavedWrites),
      STATS_FIELD(728, deficitUnanchors),
      STATS_FIELD(736, idleStops),
      STATS_FIELD(744, idleStopFailures),
      STATS_FIELD(752, virtualIOClients),
      STATS_FIELD(756, ownIOClients),
      STATS_FIELD(760, identityChecks),
      STATS_FIELD(764, identityTrusted),
      STATS_FIELD(768, identityGuestFailures),
      STATS_FIELD(772, identityValidityFailures),
      STATS_FIELD(776, identityTimeouts),
      STATS_FIELD(780, identityGenerationFailures),
      STATS_FIELD(784, lastGuestStatus),
      STATS_FIELD(788, lastValidityStatus),
      STATS_FIELD(792, writers[0].client),
      STATS_FIELD(796, writers[0].generation),
      STATS_FIELD(800, writers[0].periodFrames),
      STATS_FIELD(804, writers[0].pid),
      STATS_FIELD(808, writers[0].gaps),
      STATS_FIELD(816, writers[0].gapFrames),
      STATS_FIELD(824, writers[0].resyncs),
      STATS_FIELD(1392, writers[15].client),
      STATS_FIELD(1424, writers[15].resyncs),
      STATS_FIELD(1432, gapEventCount),
      STATS_FIELD(1440, gapEvents[0].hostTime),
      STATS_FIELD(1448, gapEvents[0].client),
      STATS_FIELD(1452, gapEvents[0].frames),
      STATS_FIELD(1456, gapEvents[0].periodFrames),
      STATS_FIELD(1460, gapEvents[0].kind),
      STATS_FIELD(2184, gapEvents[31].hostTime),
      STATS_FIELD(2204, gapEvents[31].kind),
      STATS_FIELD(2208, nominalPhaseFrames),
      STATS_FIELD(2216, anchorPhaseFrames),
      STATS_FIELD(2224, reportedLatencyFrames),
      STATS_FIELD(2232, fallbackAnchors),
      STATS_FIELD(2240, periodUnanchors),
      STATS_FIELD(2248, cushionReturns),
      STATS_FIELD(2256, writerLeadMinFrames),
  };
  return fields;
}
#undef STATS_FIELD

TEST(DriverRecordLayout, EngineStatsMatchesHandBuiltBytes) {
  // The last field begins at 2256 and takes 8 bytes. A struct that grows by even one field no
  // longer compares equal to these 2264 bytes.
  Bytes golden(2264, 0);
  CREngineStats stats{};
  std::uint64_t index = 0;
  for (const StatsField& f : statsFields()) {
    ++index;
    // Distinct in every byte lane, so a field at a wrong offset cannot pass.
    const std::uint64_t value = (index << 40) | (index << 24) | (index << 8) | 0x5A;
    // Field number 3 gets the bytes 5A 03 00 03 00 03 00 00 from low to high, and a four-byte
    // field just the first four. The number fits in one byte because the table has fewer than 256
    // rows.
    f.set(stats, value);
    for (std::size_t i = 0; i < f.width; ++i)
      golden.at(f.offset + i) = std::uint8_t(value >> (8 * i));
  }
  const std::string uid = "BuiltInSpeakerDevice";
  putText(golden, 360, uid);
  std::memcpy(stats.targetUID, uid.data(), uid.size());
  // The padding words at 332 and 676 stay zero on both sides.
  EXPECT_EQ(bytesOf(stats), golden);

  // Checks the other direction as well: the hand-built bytes, read as a record, give back the same
  // fields and a UID that ends at the zero bytes after it.
  const CREngineStats decoded = recordFrom<CREngineStats>(golden);
  EXPECT_EQ(decoded.writers[15].client, stats.writers[15].client);
  EXPECT_STREQ(decoded.targetUID, uid.c_str());
}

// ---------------------------------------------------------------------------
// Validity rules

TEST(DriverRecordRules, BuildIdentity) {
  EXPECT_TRUE(validDriverBuildIdentity(testing::goodIdentity()));
  // Each check starts from a valid record and breaks one thing, so a refusal can only come from
  // the rule in question.
  auto validAfter = [](std::function<void(OstrelDriverBuildIdentity&)> change) {
    OstrelDriverBuildIdentity r = testing::goodIdentity();
    change(r);
    return validDriverBuildIdentity(r);
  };
  EXPECT_FALSE(validAfter([](auto& r) { r.version = 2; }));
  EXPECT_FALSE(validAfter([](auto& r) { r.reserved = 1; }));
  // An upper-case digit is refused although it is hexadecimal, as are a zero in the last place and
  // a letter past 'f'. All 64 characters have to be lower-case hexadecimal digits.
  EXPECT_FALSE(validAfter([](auto& r) { r.contractID[10] = 'A'; }));
  EXPECT_FALSE(validAfter([](auto& r) { r.contractID[63] = '\0'; }));
  EXPECT_FALSE(validAfter([](auto& r) { r.contractID[0] = 'g'; }));
}

TEST(DriverRecordRules, ClientSafety) {
  EXPECT_TRUE(validClientSafetySnapshot(testing::goodClientSafety()));
  auto validAfter = [](std::function<void(OstrelClientSafetySnapshot&)> change) {
    OstrelClientSafetySnapshot r = testing::goodClientSafety();
    change(r);
    return validClientSafetySnapshot(r);
  };
  EXPECT_FALSE(validAfter([](auto& r) { r.version = 2; }));
  // The sides still add up to 5 clients, so a total of 6 contradicts them. The next line does the
  // same for the flagged clients, where the sides give 1.
  EXPECT_FALSE(validAfter([](auto& r) { r.clients = 6; }));
  EXPECT_FALSE(validAfter([](auto& r) { r.clientsFlagged = 2; }));
  EXPECT_FALSE(validAfter([](auto& r) { r.state = 4; }));
  // A wrapped sum must not pass as equal.
  EXPECT_FALSE(validAfter([](auto& r) {
    // In 32 bits, 0xFFFFFFFF + 1 is 0 and would match the total of 0. The sum has to be formed in
    // a wider type, where it is 4294967296. The flags are cleared so that nothing else can cause
    // the refusal.
    r.clientsA = 0xFFFFFFFFu;
    r.clientsB = 1;
    r.clients = 0;
    r.clientsAFlagged = 0;
    r.clientsBFlagged = 0;
    r.clientsFlagged = 0;
  }));
  EXPECT_FALSE(validAfter([](auto& r) {  // more flagged than clients on one side
    // Both totals are right, 0 + 5 = 5 and 1 + 0 = 1. Only a rule that compares flagged and
    // clients on each side can refuse this record.
    r.clientsA = 0;
    r.clientsAFlagged = 1;
    r.clientsB = 5;
    r.clientsBFlagged = 0;
    r.clients = 5;
    r.clientsFlagged = 1;
  }));
}

TEST(DriverRecordRules, OutputVolumeState) {
  struct Case {
    const char* name;
    std::function<void(OstrelOutputVolumeState&)> change;
    bool valid;
  };
  // The rows change a muted version 2 state with generation 5, sequence 15 and level 0.5. A
  // version 1 row therefore has to clear `muted` to be valid. Generation may equal sequence but
  // not pass it: 15 and 15 is accepted, 16 and 15 is not. Minus zero is accepted because it
  // compares equal to zero.
  const std::vector<Case> cases = {
      {"as built", [](auto&) {}, true},
      {"level -0.0", [](auto& r) { r.level = -0.0f; }, true},
      {"level 1.0", [](auto& r) { r.level = 1.0f; }, true},
      {"generation equal to sequence", [](auto& r) { r.generation = r.sequence; }, true},
      {"version 1 unmuted", [](auto& r) { r.version = 1, r.muted = 0; }, true},
      {"generation above sequence", [](auto& r) { r.generation = r.sequence + 1; }, false},
      {"generation 0", [](auto& r) { r.generation = 0; }, false},
      {"generation all ones", [](auto& r) { r.generation = kAllOnes; }, false},
      {"sequence 0", [](auto& r) { r.sequence = 0; }, false},
      {"sequence all ones", [](auto& r) { r.sequence = kAllOnes; }, false},
      {"version 1 muted", [](auto& r) { r.version = 1, r.muted = 1; }, false},
      {"version 2 muted 2", [](auto& r) { r.muted = 2; }, false},
      {"version 3", [](auto& r) { r.version = 3; }, false},
      {"flag 2", [](auto& r) { r.flag = 2; }, false},
      {"level 1.0001", [](auto& r) { r.level = 1.0001f; }, false},
      {"level -0.1", [](auto& r) { r.level = -0.1f; }, false},
      {"level NaN", [](auto& r) { r.level = kNaN; }, false},
      {"level infinite", [](auto& r) { r.level = kInf; }, false},
  };
  for (const Case& c : cases) {
    OstrelOutputVolumeState r = testing::volumeState(5, 0.5f, true);
    c.change(r);
    EXPECT_EQ(validOutputVolumeState(r), c.valid) << c.name;
  }
}

TEST(DriverRecordRules, GuardedScalar) {
  EXPECT_TRUE(validGuardedOutputScalar({1, 0.0f, 1}));
  // The upper ends of both ranges together: the highest generation that is not all ones, and full
  // level.
  EXPECT_TRUE(validGuardedOutputScalar({kAllOnes - 1, 1.0f, 1}));
  EXPECT_TRUE(validGuardedOutputScalar({1, -0.0f, 1}));
  EXPECT_FALSE(validGuardedOutputScalar({0, 0.5f, 1}));
  EXPECT_FALSE(validGuardedOutputScalar({kAllOnes, 0.5f, 1}));
  EXPECT_FALSE(validGuardedOutputScalar({1, kNaN, 1}));
  EXPECT_FALSE(validGuardedOutputScalar({1, kInf, 1}));
  EXPECT_FALSE(validGuardedOutputScalar({1, 1.0001f, 1}));
  EXPECT_FALSE(validGuardedOutputScalar({1, -0.01f, 1}));
  // 1 is the accepted kind; the values on either side of it are refused.
  EXPECT_FALSE(validGuardedOutputScalar({1, 0.5f, 0}));
  EXPECT_FALSE(validGuardedOutputScalar({1, 0.5f, 2}));
}

TEST(DriverRecordRules, EngineStats) {
  EXPECT_TRUE(validEngineStats(testing::goodStats("usb-1")));
  auto validAfter = [](std::function<void(CREngineStats&)> change) {
    CREngineStats r = testing::goodStats("usb-1");
    change(r);
    return validEngineStats(r);
  };
  EXPECT_TRUE(validAfter([](auto& r) {  // NUL only in the last byte is enough
    // Fills all bytes but the last. The terminator may stand in the final place, yet it has to be
    // somewhere inside the field, which the next check shows by overwriting that byte too.
    std::memset(r.targetUID, 'x', sizeof r.targetUID - 1);
  }));
  EXPECT_FALSE(validAfter([](auto& r) { std::memset(r.targetUID, 'x', sizeof r.targetUID); }));
  // One past the highest accepted state; the last check of this test shows that 4 itself still
  // passes.
  EXPECT_FALSE(validAfter([](auto& r) { r.state = 5; }));
  EXPECT_FALSE(validAfter([](auto& r) { r.version = 16; }));
  EXPECT_FALSE(validAfter([](auto& r) { r.enabled = 2; }));
  EXPECT_FALSE(validAfter([](auto& r) { r.autonomousFallback = 2; }));
  EXPECT_FALSE(validAfter([](auto& r) { r.hazardLatched = 2; }));
  EXPECT_TRUE(validAfter([](auto& r) { r.state = 4; }));
}

// ---------------------------------------------------------------------------
// Source activity

struct ActivityCase {
  const char* name;
  Bytes bytes;
  bool accepted;
};

// Builds the 48-byte form with any version and reserved word, so a test can pair this length with
// a version that does not belong to it. The activity counts up from 0x40, unlike the other forms,
// and the tail has eight different bytes.
Bytes activityV1(std::uint32_t version, std::uint32_t reserved) {
  Bytes b(48, 0);
  putU32(b, 0, version);
  putU32(b, 4, reserved);
  for (int i = 0; i < 32; ++i) b[8 + i] = std::uint8_t(0x40 + i);
  putU64(b, 40, 0x8877665544332211ull);
  return b;
}
// `word76` is the reserved word after the counter in the 80-byte form, and a valid record has 0
// there.
Bytes activityV2(std::uint32_t version, std::uint32_t word76) {
  Bytes b(80, 0);
  putU32(b, 0, version);
  for (int i = 0; i < 64; ++i) b[8 + i] = std::uint8_t(0x80 + i);
  putU32(b, 72, 0x01020304);
  putU32(b, 76, word76);
  return b;
}
// Starts from the good record and overwrites only the words that a case may want to spoil. The
// reserved word at offset 4 is not among them, so a test that needs it patches the bytes.
Bytes activityV3(std::uint32_t version, std::uint32_t reservedA, std::uint32_t reservedB) {
  Bytes b = bytesOf(testing::goodSourceActivity());
  putU32(b, 0, version);
  putU32(b, 76, reservedA);
  putU32(b, 84, reservedB);
  return b;
}

TEST(DriverSourceActivity, VersionAndSizeCombinations) {
  LiveObjects live;
  Bytes v3WithReserved = activityV3(3, 0, 0);
  putU32(v3WithReserved, 4, 1);
  // The length picks the form, and the version inside has to agree with it: 88 goes with 3, 80
  // with 2 and 48 with 1. Each reserved word is set in a row of its own, so that dropping one of
  // the checks is noticed.
  const std::vector<ActivityCase> cases = {
      {"88 bytes v3", activityV3(3, 0, 0), true},
      {"88 bytes v2", activityV3(2, 0, 0), false},
      {"88 bytes v3 reserved set", v3WithReserved, false},
      {"88 bytes v3 reservedA set", activityV3(3, 1, 0), false},
      {"88 bytes v3 reservedB set", activityV3(3, 0, 1), false},
      {"80 bytes v2", activityV2(2, 0), true},
      {"80 bytes v3", activityV2(3, 0), false},
      {"80 bytes v2 word at 76 set", activityV2(2, 5), false},
      {"48 bytes v1", activityV1(1, 0), true},
      {"48 bytes v2", activityV1(2, 0), false},
      {"48 bytes v1 reserved set", activityV1(1, 1), false},
      {"47 bytes", Bytes(47, 0), false},
      {"empty", Bytes{}, false},
  };
  for (const ActivityCase& c : cases) {
    const cf::Value data = cf::Value::data(c.bytes);
    const void* ref = data.retainedRef();
    OstrelSourceActivitySnapshotV3 out;
    // Fills the output with a pattern first. Zeros after a refusal then prove that the function
    // cleared it, rather than that it was zero to begin with.
    std::memset(&out, 0xEE, sizeof out);
    EXPECT_EQ(copySourceActivitySnapshot(ref, out), c.accepted) << c.name;
    // The copy does not take over the reference, so the test gives back the one it got from
    // retainedRef(). LiveObjects would report a missing or an extra release.
    cf::Value::release(ref);
    if (!c.accepted) {
      EXPECT_EQ(bytesOf(out), Bytes(88, 0)) << c.name << ": output zeroed";
    }
  }
}

TEST(DriverSourceActivity, OlderVersionsAreHeldInTheNewestForm) {
  LiveObjects live;
  OstrelSourceActivitySnapshotV3 out{};
  {
    const cf::Value data = cf::Value::data(activityV2(2, 0));
    const void* ref = data.retainedRef();
    ASSERT_TRUE(copySourceActivitySnapshot(ref, out));
    cf::Value::release(ref);
  }
  EXPECT_EQ(out.version, 2u);
  EXPECT_EQ(out.activity[0], 0x80);
  EXPECT_EQ(out.activity[63], 0x80 + 63);
  EXPECT_EQ(out.counterA, 0x01020304u);
  // The 80-byte form has no second counter, so that field has to be zero in the newest form.
  EXPECT_EQ(out.counterB, 0u);

  {
    const cf::Value data = cf::Value::data(activityV1(1, 0));
    const void* ref = data.retainedRef();
    ASSERT_TRUE(copySourceActivitySnapshot(ref, out));
    cf::Value::release(ref);
  }
  // The same `out` still held the 80-byte record, with a counter of 0x01020304. Comparing all 88
  // bytes shows that nothing of it is left behind the shorter record.
  Bytes expected(88, 0);
  putU32(expected, 0, 1);
  for (int i = 0; i < 32; ++i) expected[8 + i] = std::uint8_t(0x40 + i);
  putU64(expected, 40, 0x8877665544332211ull);  // activity bytes 32-39
  EXPECT_EQ(bytesOf(out), expected);
}

TEST(DriverSourceActivity, NonDataValuesAreRejected) {
  LiveObjects live;
  OstrelSourceActivitySnapshotV3 out{};
  EXPECT_FALSE(copySourceActivitySnapshot(nullptr, out));
  const cf::Value text = cf::Value::string("activity");
  const void* ref = text.retainedRef();
  // A string is a real reference of the wrong type, so the type has to be checked before any bytes
  // are asked for.
  EXPECT_FALSE(copySourceActivitySnapshot(ref, out));
  cf::Value::release(ref);
}

class DriverAccessTest : public ::testing::Test {
 protected:
  LiveObjects live_;  // checked after the port below is gone
  DriverFakePort port_;
};

TEST_F(DriverAccessTest, SourceActivityInspection) {
  struct Case {
    const char* name;
    std::function<void(FakeProperty&)> setup;
    ExactCFDataReadStatus expected;
  };
  // A failed query or read gives readFailed, while an answer of the wrong form gives invalid. A
  // reported size of 88 is wrong because the property holds a reference of 8 bytes, not the record
  // itself. A short read counts as invalid here.
  const std::vector<Case> cases = {
      {"valid v3", [](FakeProperty&) {}, ExactCFDataReadStatus::valid},
      {"absent", [](FakeProperty& p) { p.present = false; }, ExactCFDataReadStatus::readFailed},
      {"size query fails", [](FakeProperty& p) { p.sizeStatus = st("nope"); },
       ExactCFDataReadStatus::readFailed},
      {"size 88", [](FakeProperty& p) { p.reportedSize = 88; }, ExactCFDataReadStatus::invalid},
      {"read fails", [](FakeProperty& p) { p.readStatus = st("what"); },
       ExactCFDataReadStatus::readFailed},
      {"short read", [](FakeProperty& p) { p.returnedSize = 4; }, ExactCFDataReadStatus::invalid},
      {"bad version", [](FakeProperty& p) { p.value = cf::Value::data(activityV2(3, 0)); },
       ExactCFDataReadStatus::invalid},
      {"null reference", [](FakeProperty& p) { p.value = cf::Value(); },
       ExactCFDataReadStatus::invalid},
  };
  for (const Case& c : cases) {
    FakeProperty& p = port_.at(kDevice, selector::kSourceActivity);
    // The port keeps the entry from one case to the next, so it is put back to its defaults before
    // the case changes it. Otherwise a fault from an earlier row would carry over.
    p = FakeProperty{};
    p.value = testing::dataOf(testing::goodSourceActivity());
    c.setup(p);
    OstrelSourceActivitySnapshotV3 out;
    std::memset(&out, 0xEE, sizeof out);
    EXPECT_EQ(inspectSourceActivitySnapshot(port_, kDevice, out), c.expected) << c.name;
    if (c.expected == ExactCFDataReadStatus::valid) {
      EXPECT_EQ(bytesOf(out), bytesOf(testing::goodSourceActivity())) << c.name;
    } else {
      EXPECT_EQ(bytesOf(out), Bytes(88, 0)) << c.name;
    }
  }
  OstrelSourceActivitySnapshotV3 out{};
  port_.clearLog();
  // Device 0 is turned down before the port is asked, and the caller sees the same status as for a
  // failed read.
  EXPECT_EQ(inspectSourceActivitySnapshot(port_, 0, out), ExactCFDataReadStatus::readFailed);
  EXPECT_EQ(port_.callCount(), 0u);
}

// ---------------------------------------------------------------------------
// Strict string and record reads

TEST_F(DriverAccessTest, StringMatchIsExact) {
  struct Case {
    const char* name;
    std::function<void(FakeProperty&)> setup;
    std::string expected;
    ExactCFDataReadStatus result;
  };
  // Length, letter case and type all count. The row that is not UTF-8 offers U+FFFD, the character
  // a lossy conversion would put in place of the byte FF, so the expected text must not be
  // repaired before it is compared. A short read is readFailed for strings, whereas the record
  // reader calls it invalid.
  const std::vector<Case> cases = {
      {"equal", [](FakeProperty&) {}, kUID, ExactCFDataReadStatus::valid},
      {"letter case differs", [](FakeProperty&) {}, "com.quarrytone.Corvale.device",
       ExactCFDataReadStatus::invalid},
      {"longer expected", [](FakeProperty&) {}, kUID + "2", ExactCFDataReadStatus::invalid},
      {"embedded NUL", [](FakeProperty&) {}, kUID + std::string(1, '\0'),
       ExactCFDataReadStatus::invalid},
      {"expected not UTF-8", [](FakeProperty& p) { p.value = cf::Value::string("\xEF\xBF\xBD"); },
       "\xFF", ExactCFDataReadStatus::invalid},
      {"number", [](FakeProperty& p) { p.value = cf::Value::integer(5); }, kUID,
       ExactCFDataReadStatus::invalid},
      {"data with the same bytes",
       [](FakeProperty& p) { p.value = cf::Value::data(kUID.data(), kUID.size()); }, kUID,
       ExactCFDataReadStatus::invalid},
      {"null reference", [](FakeProperty& p) { p.value = cf::Value(); }, kUID,
       ExactCFDataReadStatus::invalid},
      {"read fails", [](FakeProperty& p) { p.readStatus = st("!dev"); }, kUID,
       ExactCFDataReadStatus::readFailed},
      {"short read", [](FakeProperty& p) { p.returnedSize = 4; }, kUID,
       ExactCFDataReadStatus::readFailed},
  };
  const PropertyAddress address = customAddress(simaudio::selector::kUid);
  for (const Case& c : cases) {
    FakeProperty& p = port_.at(kDevice, simaudio::selector::kUid);
    p = FakeProperty{};
    p.value = cf::Value::string(kUID);
    c.setup(p);
    EXPECT_EQ(readExactCFStringMatch(port_, kDevice, address, c.expected), c.result) << c.name;
  }
}

TEST_F(DriverAccessTest, ContinuationStopsStringAndRecordReads) {
  port_.at(kDevice, simaudio::selector::kUid).value = cf::Value::string(kUID);
  port_.at(kDevice, selector::kVolumeState).value =
      testing::dataOf(testing::volumeState(5, 0.5f, false));
  const PropertyAddress uid = customAddress(simaudio::selector::kUid);
  const PropertyAddress volume = customAddress(selector::kVolumeState);

  // With no budget the first question already says stop, so the port is not touched.
  Budget none{0};
  EXPECT_EQ(readExactCFStringMatch(port_, kDevice, uid, kUID, none.continuation()),
            ExactCFDataReadStatus::readFailed);
  EXPECT_EQ(port_.callCount(), 0u);

  Budget afterRead{1};  // the read happens, the question after it says stop
  // The value was read and is equal, yet the result is readFailed, because an answer that arrives
  // after the stop must not be used. Its reference still has to be released, which the fixture
  // checks at the end.
  EXPECT_EQ(readExactCFStringMatch(port_, kDevice, uid, kUID, afterRead.continuation()),
            ExactCFDataReadStatus::readFailed);
  EXPECT_EQ(afterRead.asked, 2);
  EXPECT_EQ(port_.count(CallKind::get, simaudio::selector::kUid), 1u);

  OstrelOutputVolumeState out{};
  // A marker that no valid record carries. It shows that a stopped read leaves the output alone;
  // the source activity reader, by contrast, clears it.
  out.version = 99;
  Budget recordAfterRead{1};
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument list.
  EXPECT_EQ((readExactCFDataPayload<OstrelOutputVolumeState, validOutputVolumeState>(
                port_, kDevice, volume, out, recordAfterRead.continuation())),
            ExactCFDataReadStatus::readFailed);
  EXPECT_EQ(out.version, 99u) << "output untouched";

  Budget all{10};
  EXPECT_EQ((readExactCFDataPayload<OstrelOutputVolumeState, validOutputVolumeState>(
                port_, kDevice, volume, out, all.continuation())),
            ExactCFDataReadStatus::valid);
  EXPECT_EQ(out.generation, 5u);
  // A successful read asks twice, once before the read and once after it.
  EXPECT_EQ(all.asked, 2);
}

TEST_F(DriverAccessTest, RecordReadDemandsExactForm) {
  struct Case {
    const char* name;
    std::function<void(FakeProperty&)> setup;
    ExactCFDataReadStatus result;
  };
  // Unlike the source activity, this record has one accepted length, so a single byte more or less
  // is refused even though the rest is right. The last row has the right length and breaks a rule
  // of the record, which shows that the validator runs after the copy.
  const std::vector<Case> cases = {
      {"valid", [](FakeProperty&) {}, ExactCFDataReadStatus::valid},
      {"read fails", [](FakeProperty& p) { p.readStatus = st("nope"); },
       ExactCFDataReadStatus::readFailed},
      {"short read", [](FakeProperty& p) { p.returnedSize = 4; }, ExactCFDataReadStatus::invalid},
      {"null reference", [](FakeProperty& p) { p.value = cf::Value(); },
       ExactCFDataReadStatus::invalid},
      {"string", [](FakeProperty& p) { p.value = cf::Value::string("volume"); },
       ExactCFDataReadStatus::invalid},
      {"one byte long",
       [](FakeProperty& p) {
         Bytes b = bytesOf(testing::volumeState(5, 0.5f, false));
         b.push_back(0);
         p.value = cf::Value::data(b);
       },
       ExactCFDataReadStatus::invalid},
      {"one byte short",
       [](FakeProperty& p) {
         Bytes b = bytesOf(testing::volumeState(5, 0.5f, false));
         b.pop_back();
         p.value = cf::Value::data(b);
       },
       ExactCFDataReadStatus::invalid},
      {"rule broken",
       [](FakeProperty& p) { p.value = testing::dataOf(testing::volumeState(5, 1.0001f, false)); },
       ExactCFDataReadStatus::invalid},
  };
  const PropertyAddress address = customAddress(selector::kVolumeState);
  for (const Case& c : cases) {
    FakeProperty& p = port_.at(kDevice, selector::kVolumeState);
    p = FakeProperty{};
    p.value = testing::dataOf(testing::volumeState(5, 0.5f, false));
    c.setup(p);
    // Generation 77 is a valid value too, but differs from the 5 on the port. The check below can
    // therefore tell whether a refused record reached the caller.
    OstrelOutputVolumeState out = testing::volumeState(77, 0.25f, true);
    const ExactCFDataReadStatus status =
        readExactCFDataPayload<OstrelOutputVolumeState, validOutputVolumeState>(port_, kDevice,
                                                                                address, out);
    EXPECT_EQ(status, c.result) << c.name;
    EXPECT_EQ(out.generation, status == ExactCFDataReadStatus::valid ? 5u : 77u) << c.name;
  }
}

TEST_F(DriverAccessTest, EveryRecordReadsThroughTheSameTemplate) {
  testing::installDriver(port_, kDevice);
  OstrelDriverBuildIdentity identity{};
  OstrelClientSafetySnapshot clients{};
  OstrelGuardedOutputScalar scalar{};
  CREngineStats stats{};
  // Each record type goes with its own validator as a template argument, so a new record needs a
  // rule function but no reader of its own.
  EXPECT_EQ((readExactCFDataPayload<OstrelDriverBuildIdentity, validDriverBuildIdentity>(
                port_, kDevice, customAddress(selector::kBuildIdentity), identity)),
            ExactCFDataReadStatus::valid);
  // The 64 characters are followed by no terminator, so the length has to be given here.
  EXPECT_EQ(std::string(identity.contractID, 64), testing::kContract);
  EXPECT_EQ((readExactCFDataPayload<OstrelClientSafetySnapshot, validClientSafetySnapshot>(
                port_, kDevice, customAddress(selector::kClientSafety), clients)),
            ExactCFDataReadStatus::valid);
  EXPECT_EQ(clients.clients, 5u);
  EXPECT_EQ((readExactCFDataPayload<OstrelGuardedOutputScalar, validGuardedOutputScalar>(
                port_, kDevice, customAddress(selector::kGuardedScalar), scalar)),
            ExactCFDataReadStatus::valid);
  EXPECT_EQ(scalar.kind, 1u);
  EXPECT_EQ((readExactCFDataPayload<CREngineStats, validEngineStats>(
                port_, kDevice, customAddress(selector::kEngineStats), stats)),
            ExactCFDataReadStatus::valid);
  EXPECT_STREQ(stats.targetUID, "usb-1");
}

// ---------------------------------------------------------------------------
// Declarations

TEST(DriverDeclarations, OnlyTheNineRequiredOnesInAnyOrder) {
  using Entries = std::array<AudioServerPlugInCustomPropertyInfo, 9>;
  // Reads the first nine selectors, so the list passed in must have at least that many.
  auto entries = [](std::vector<std::uint32_t> selectors) {
    Entries e{};
    for (std::size_t i = 0; i < 9; ++i) e[i] = {selectors[i], kPropertyListType, 0};
    return e;
  };
  std::vector<std::uint32_t> selectors = testing::requiredSelectors();
  EXPECT_TRUE(validRequiredCustomPropertyDeclarations(entries(selectors)));
  // The reversed order is accepted first, so the later refusals that start from this list are not
  // caused by the order.
  std::reverse(selectors.begin(), selectors.end());
  EXPECT_TRUE(validRequiredCustomPropertyDeclarations(entries(selectors)));

  // There are still nine entries, but one selector is now missing because another stands in its
  // place twice. Checking only that each entry is known would accept this.
  std::vector<std::uint32_t> duplicate = selectors;
  duplicate[0] = duplicate[1];
  EXPECT_FALSE(validRequiredCustomPropertyDeclarations(entries(duplicate)));
  std::vector<std::uint32_t> tenthKind = selectors;
  tenthKind[4] = code("CRxx");
  EXPECT_FALSE(validRequiredCustomPropertyDeclarations(entries(tenthKind)));

  Entries otherType = entries(selectors);
  otherType[3].mPropertyDataType = code("cfst");
  EXPECT_FALSE(validRequiredCustomPropertyDeclarations(otherType));
  Entries qualified = entries(selectors);
  qualified[8].mQualifierDataType = kPropertyListType;
  EXPECT_FALSE(validRequiredCustomPropertyDeclarations(qualified));
}

TEST_F(DriverAccessTest, DeclarationInspectionSteps) {
  struct Case {
    const char* name;
    std::function<void(FakeProperty&)> setup;
    LiveABIStatus expected;
  };
  // An entry has 12 bytes, so nine make 108 and eight make 96. When the size query says 96 the
  // declarations have the wrong size; when the query says 108 and the read then returns 96, it is
  // a short read. The two are told apart because each step has its own status.
  const std::vector<Case> cases = {
      {"valid", [](FakeProperty&) {}, LiveABIStatus::compatible},
      {"absent", [](FakeProperty& p) { p.present = false; }, LiveABIStatus::declarationsAbsent},
      {"size query fails", [](FakeProperty& p) { p.sizeStatus = st("what"); },
       LiveABIStatus::declarationsSizeUnreadable},
      {"eight entries", [](FakeProperty& p) { p.bytes.resize(96); },
       LiveABIStatus::declarationsWrongSize},
      {"read fails", [](FakeProperty& p) { p.readStatus = st("what"); },
       LiveABIStatus::declarationsUnreadable},
      {"short read", [](FakeProperty& p) { p.returnedSize = 96; },
       LiveABIStatus::declarationsShortRead},
      {"duplicate",
       [](FakeProperty& p) {
         std::vector<std::uint32_t> s = testing::requiredSelectors();
         s[8] = s[0];
         p.bytes = testing::declarationBytes(s);
       },
       LiveABIStatus::declarationsWrong},
      {"qualifier type",
       [](FakeProperty& p) {
         p.bytes = testing::declarationBytes(testing::requiredSelectors(), kPropertyListType,
                                             code("cfst"));
       },
       LiveABIStatus::declarationsWrong},
  };
  for (const Case& c : cases) {
    FakeProperty& p = port_.at(kDevice, simaudio::selector::kCustomPropertyInfo);
    p = FakeProperty{};
    p.raw = true;
    p.bytes = testing::declarationBytes(testing::requiredSelectors());
    c.setup(p);
    EXPECT_EQ(inspectCustomPropertyDeclarations(port_, kDevice), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The live interface check

struct LiveCase {
  const char* name;
  std::function<void(DriverFakePort&)> setup;
  LiveABIStatus expected;
};

// The good contract begins with '0', so 'f', 'e' or '1' gives a valid identity with another
// contract. It is then refused for not matching, not for its form.
OstrelDriverBuildIdentity identityWith(char first) {
  OstrelDriverBuildIdentity r = testing::goodIdentity();
  r.contractID[0] = first;
  return r;
}

// Makes the n-th read (1-based) of `selector` fail.
void failNthRead(DriverFakePort& port, std::uint32_t sel, int n) {
  // The counter is shared because the hook outlives this function and std::function may copy it;
  // all copies must count together.
  auto reads = std::make_shared<int>(0);
  port.beforeRead = [&port, sel, n, reads](ObjectID device, const PropertyAddress& a) {
    // Acts before the port looks at the status, so the n-th read itself fails already. The status
    // stays set, and the reads after it fail as well. Any hook that was set earlier is replaced.
    if (a.selector == sel && ++*reads == n) port.at(device, sel).readStatus = st("what");
  };
}

std::vector<LiveCase> liveCases() {
  using S = LiveABIStatus;
  // Turns a change to one property into a setup for the whole port. It runs after installDriver,
  // so the row starts from a healthy driver and spoils only that property.
  auto prop = [](std::uint32_t sel, std::function<void(FakeProperty&)> change) {
    return [sel, change](DriverFakePort& port) { change(port.at(kDevice, sel)); };
  };
  const std::uint32_t uid = simaudio::selector::kUid;
  const std::uint32_t cust = simaudio::selector::kCustomPropertyInfo;
  // The rows follow the inspection from the UID through identity, declarations, client safety,
  // source activity, volume state and guarded scalar to the second reading. For most records a
  // failed query or read and a malformed value have separate statuses, so a row has to pick its
  // fault to match the status it expects.
  return {
      {"healthy", [](DriverFakePort&) {}, S::compatible},
      {"uid absent", prop(uid, [](auto& p) { p.present = false; }), S::uidUnreadable},
      {"uid size query fails", prop(uid, [](auto& p) { p.sizeStatus = st("what"); }),
       S::uidUnreadable},
      {"uid size 16", prop(uid, [](auto& p) { p.reportedSize = 16; }), S::uidUnreadable},
      {"uid read fails", prop(uid, [](auto& p) { p.readStatus = st("what"); }), S::uidUnreadable},
      {"uid differs in case",
       prop(uid, [](auto& p) { p.value = cf::Value::string("com.quarrytone.corvale.Device"); }),
       S::uidMismatch},
      {"identity absent", prop(selector::kBuildIdentity, [](auto& p) { p.present = false; }),
       S::buildIdentityUnreadable},
      {"identity size 72", prop(selector::kBuildIdentity, [](auto& p) { p.reportedSize = 72; }),
       S::buildIdentityInvalid},
      {"identity unreadable",
       prop(selector::kBuildIdentity, [](auto& p) { p.readStatus = st("what"); }),
       S::buildIdentityUnreadable},
      {"identity version 2",
       prop(selector::kBuildIdentity,
            [](auto& p) {
              OstrelDriverBuildIdentity r = testing::goodIdentity();
              r.version = 2;
              p.value = testing::dataOf(r);
            }),
       S::buildIdentityInvalid},
      {"other contract",
       prop(selector::kBuildIdentity,
            [](auto& p) { p.value = testing::dataOf(identityWith('f')); }),
       S::contractMismatch},
      {"declarations absent", prop(cust, [](auto& p) { p.present = false; }),
       S::declarationsAbsent},
      {"declarations reordered",
       prop(cust,
            [](auto& p) {
              // Moves the first four selectors to the end. The set stays the same, so the driver
              // is still compatible.
              std::vector<std::uint32_t> s = testing::requiredSelectors();
              std::rotate(s.begin(), s.begin() + 4, s.end());
              p.bytes = testing::declarationBytes(s);
            }),
       S::compatible},
      {"declarations with plain data type",
       prop(cust,
            [](auto& p) { p.bytes = testing::declarationBytes(testing::requiredSelectors(), 0); }),
       S::declarationsWrong},
      {"client safety absent", prop(selector::kClientSafety, [](auto& p) { p.present = false; }),
       S::clientSafetyUnreadable},
      {"client safety invalid",
       prop(selector::kClientSafety,
            [](auto& p) {
              OstrelClientSafetySnapshot r = testing::goodClientSafety();
              r.state = 4;
              p.value = testing::dataOf(r);
            }),
       S::clientSafetyInvalid},
      {"source activity unreadable",
       prop(selector::kSourceActivity, [](auto& p) { p.sizeStatus = st("what"); }),
       S::sourceActivityUnreadable},
      {"source activity 80 bytes v3",
       prop(selector::kSourceActivity,
            [](auto& p) { p.value = cf::Value::data(activityV2(3, 0)); }),
       S::sourceActivityInvalid},
      {"source activity 48 bytes v1",
       prop(selector::kSourceActivity,
            [](auto& p) { p.value = cf::Value::data(activityV1(1, 0)); }),
       S::compatible},
      {"volume state unreadable",
       prop(selector::kVolumeState, [](auto& p) { p.readStatus = st("what"); }),
       S::volumeStateUnreadable},
      {"volume state size 32", prop(selector::kVolumeState, [](auto& p) { p.reportedSize = 32; }),
       S::volumeStateInvalid},
      {"volume state muted in version 1",
       prop(selector::kVolumeState,
            [](auto& p) { p.value = testing::dataOf(testing::volumeState(5, 0.5f, true, 1)); }),
       S::volumeStateInvalid},
      {"guarded scalar absent", prop(selector::kGuardedScalar, [](auto& p) { p.present = false; }),
       S::guardedScalarUnreadable},
      {"guarded scalar kind 2",
       prop(selector::kGuardedScalar,
            [](auto& p) {
              p.value = testing::dataOf(OstrelGuardedOutputScalar{5, 0.5f, 2});
            }),
       S::guardedScalarInvalid},
      {"guarded scalar settable unknown",
       prop(selector::kGuardedScalar, [](auto& p) { p.settableStatus = st("what"); }),
       S::guardedScalarSettableUnknown},
      {"guarded scalar read-only",
       prop(selector::kGuardedScalar, [](auto& p) { p.settable = false; }),
       S::guardedScalarNotSettable},
      {"identity changes between readings",
       prop(selector::kBuildIdentity,
            [](auto& p) {
              // The first reading takes the queued identity, the second gets `value`. Both are
              // well formed and the first one matches, so only comparing the two readings can find
              // the change.
              p.upcoming = {testing::dataOf(testing::goodIdentity())};
              p.value = testing::dataOf(identityWith('1'));
            }),
       S::identityChanged},
      {"second identity reading fails",
       [](DriverFakePort& port) { failNthRead(port, selector::kBuildIdentity, 2); },
       S::identityChanged},
      {"uid changes between readings",
       prop(uid,
            [](auto& p) {
              p.upcoming = {cf::Value::string(kDriverDeviceUID)};
              p.value = cf::Value::string("com.quarrytone.corvale.device2");
            }),
       S::identityChanged},
      {"other contract, then identity changes",
       prop(selector::kBuildIdentity,
            [](auto& p) {
              // The first identity alone would give contractMismatch. Since the second reading
              // differs, the result is identityChanged: the inspection reads again even after it
              // has found a reason to refuse, and the change takes precedence.
              p.upcoming = {testing::dataOf(identityWith('f'))};
              p.value = testing::dataOf(identityWith('e'));
            }),
       S::identityChanged},
      {"other contract, then second reading fails",
       [](DriverFakePort& port) {
         port.at(kDevice, selector::kBuildIdentity).value = testing::dataOf(identityWith('f'));
         failNthRead(port, selector::kBuildIdentity, 2);
       },
       S::identityChanged},
      {"broken declarations, then uid unreadable",
       [](DriverFakePort& port) {
         // 96 bytes alone would give declarationsWrongSize. The failed second UID read replaces
         // that result, because findings from a device that may have changed meanwhile say nothing
         // about the present one.
         port.at(kDevice, simaudio::selector::kCustomPropertyInfo).bytes.resize(96);
         failNthRead(port, simaudio::selector::kUid, 2);
       },
       S::identityChanged},
  };
}

TEST(DriverLiveABI, InspectionTable) {
  for (const LiveCase& c : liveCases()) {
    // Declared before the port, so it is destroyed after it and the values in the port's
    // properties are gone when the count is compared.
    LiveObjects live;
    DriverFakePort port;
    testing::installDriver(port, kDevice);
    c.setup(port);
    EXPECT_EQ(inspectStrictLiveABI(port, kDevice, testing::kContract, kUID), c.expected) << c.name;
    port.beforeRead = nullptr;
  }
}

TEST(DriverLiveABI, ExpectedContractIsCheckedBeforeAnyHardwareCall) {
  LiveObjects live;
  DriverFakePort port;
  testing::installDriver(port, kDevice);
  const std::string good = testing::kContract;
  std::string upper = good;
  upper[5] = 'A';
  // The wrong forms are an upper-case digit, 63 characters, 65 characters and none. They are the
  // caller's mistake and must not look like a fault of the driver.
  for (const std::string& contract : {upper, good.substr(0, 63), good + "0", std::string()}) {
    EXPECT_EQ(inspectStrictLiveABI(port, kDevice, contract, kUID),
              LiveABIStatus::badExpectedContract)
        << contract;
    // Even with nothing to talk to, the contract is judged first.
    EXPECT_EQ(inspectStrictLiveABI(port, 0, contract, ""), LiveABIStatus::badExpectedContract);
  }
  EXPECT_EQ(port.callCount(), 0u);

  // With a good contract, device 0 or an empty UID is the next thing to be refused, and that also
  // happens without a call to the port.
  EXPECT_EQ(inspectStrictLiveABI(port, 0, good, kUID), LiveABIStatus::uidUnreadable);
  EXPECT_EQ(inspectStrictLiveABI(port, kDevice, good, ""), LiveABIStatus::uidUnreadable);
  EXPECT_EQ(port.callCount(), 0u);
}

TEST(DriverLiveABI, HealthyCheckReadsIdentityAndUIDTwice) {
  LiveObjects live;
  DriverFakePort port;
  testing::installDriver(port, kDevice);
  ASSERT_EQ(inspectStrictLiveABI(port, kDevice, testing::kContract, kUID),
            LiveABIStatus::compatible);
  // The two readings enclose the rest of the inspection. A driver that was replaced in between
  // would show another identity or UID the second time.
  EXPECT_EQ(port.count(CallKind::get, selector::kBuildIdentity), 2u);
  EXPECT_EQ(port.count(CallKind::get, simaudio::selector::kUid), 2u);
  EXPECT_EQ(port.count(CallKind::set, selector::kGuardedScalar), 0u) << "the check never writes";
}

TEST(DriverLiveABI, TransientStatuses) {
  // These are the numeric values of the statuses. An enumerator added in the middle shifts the
  // ones after it, so the list and the upper bound of the loop have to be adapted together.
  const std::vector<int> transient = {2, 3, 4, 7, 9, 12, 13, 15, 17, 19, 21, 23};
  for (int s = 1; s <= 24; ++s) {
    const bool expected = std::find(transient.begin(), transient.end(), s) != transient.end();
    EXPECT_EQ(isTransient(LiveABIStatus(s)), expected) << s;
  }
}

// ---------------------------------------------------------------------------
// Writers

CREngineControl goodControl() {
  CREngineControl c{};
  c.version = 3;
  c.enabled = 1;
  c.outputLeft = 1;
  c.outputRight = 2;
  c.bassMode = 1;
  std::memcpy(c.targetUID, "usb-1", 5);
  c.ceiling = 1.0f;
  c.balance = -1.0f;
  c.hazardToken = 99;
  return c;
}

TEST_F(DriverAccessTest, EngineControlRefusedBeforeAnyHardwareCall) {
  testing::installDriver(port_, kDevice);
  struct Case {
    const char* name;
    std::function<void(CREngineControl&)> change;
  };
  // The accepted ranges are 0 or 1 for enabled, 1 to 64 for two different outputs, 0 to 1 for the
  // ceiling and -1 to 1 for the balance. A NaN compares false with both limits, so a test of the
  // form "below or above" would let it through; either sign of it must be refused.
  const std::vector<Case> cases = {
      {"version 2", [](auto& c) { c.version = 2; }},
      {"enabled 2", [](auto& c) { c.enabled = 2; }},
      {"left 0", [](auto& c) { c.outputLeft = 0; }},
      {"left 65", [](auto& c) { c.outputLeft = 65; }},
      {"right 65", [](auto& c) { c.outputRight = 65; }},
      {"left equals right", [](auto& c) { c.outputLeft = c.outputRight = 3; }},
      {"bass mode 3", [](auto& c) { c.bassMode = 3; }},
      {"ceiling NaN", [](auto& c) { c.ceiling = kNaN; }},
      {"ceiling 1.01", [](auto& c) { c.ceiling = 1.01f; }},
      {"ceiling -0.1", [](auto& c) { c.ceiling = -0.1f; }},
      {"balance NaN", [](auto& c) { c.balance = kNaN; }},
      {"balance -NaN", [](auto& c) { c.balance = -kNaN; }},
      {"balance 1.5", [](auto& c) { c.balance = 1.5f; }},
      {"balance -inf", [](auto& c) { c.balance = -kInf; }},
      {"last UID byte set", [](auto& c) { c.targetUID[255] = 'x'; }},
  };
  for (const Case& c : cases) {
    CREngineControl control = goodControl();
    c.change(control);
    EXPECT_EQ(writeEngineControl(port_, kDevice, control), simaudio::status::kIllegalOperation)
        << c.name;
  }
  EXPECT_EQ(writeEngineControl(port_, 0, goodControl()), simaudio::status::kIllegalOperation);
  // None of the refused records may have caused a call, not even a question about presence.
  EXPECT_EQ(port_.callCount(), 0u);

  CREngineControl mono = goodControl();
  mono.mono = 7;  // not the writer's business
  // 255 characters are the most that leave the last byte zero. The record must arrive on the port
  // byte for byte, with the odd mono value in it.
  std::memset(mono.targetUID, 'u', 255);
  EXPECT_EQ(writeEngineControl(port_, kDevice, mono), 0);
  ASSERT_EQ(port_.writes().size(), 1u);
  EXPECT_EQ(port_.writes()[0].selector, selector::kEngineControl);
  EXPECT_EQ(port_.writes()[0].bytes, bytesOf(mono));
}

TEST_F(DriverAccessTest, EngineControlPropertySteps) {
  struct Case {
    const char* name;
    std::function<void(FakeProperty&)> setup;
    OSStatus expected;
    bool set;
  };
  // The record travels as a data value, so the property must report the size of a reference; 292,
  // the record's own length, is refused. Errors from the queries and from the set come back
  // unchanged, and only the first and last rows get as far as a set.
  const std::vector<Case> cases = {
      {"written", [](FakeProperty&) {}, 0, true},
      {"absent", [](FakeProperty& p) { p.present = false; }, simaudio::status::kUnknownProperty,
       false},
      {"size query status passed on", [](FakeProperty& p) { p.sizeStatus = st("!dev"); },
       st("!dev"), false},
      {"size 292", [](FakeProperty& p) { p.reportedSize = 292; },
       simaudio::status::kBadPropertySize, false},
      {"settable query status passed on", [](FakeProperty& p) { p.settableStatus = st("stop"); },
       st("stop"), false},
      {"not settable", [](FakeProperty& p) { p.settable = false; },
       simaudio::status::kIllegalOperation, false},
      {"set status passed on", [](FakeProperty& p) { p.setStatus = st("stop"); }, st("stop"), true},
  };
  for (const Case& c : cases) {
    FakeProperty& p = port_.at(kDevice, selector::kEngineControl);
    p = FakeProperty{};
    // A fresh property cannot be set, so the flag is needed before the case makes its change.
    p.settable = true;
    c.setup(p);
    port_.clearLog();
    EXPECT_EQ(writeEngineControl(port_, kDevice, goodControl()), c.expected) << c.name;
    EXPECT_EQ(port_.count(CallKind::set, selector::kEngineControl), c.set ? 1u : 0u) << c.name;
  }
}

TEST_F(DriverAccessTest, ContinuationStopsWritesAtEachStep) {
  testing::installDriver(port_, kDevice);
  // Four questions: before presence, size, settable and set.
  const std::vector<std::pair<int, OSStatus>> steps = {
      {0, simaudio::status::kUnknownProperty},
      {1, simaudio::status::kIllegalOperation},
      {2, simaudio::status::kIllegalOperation},
      {3, simaudio::status::kIllegalOperation},
      {4, 0},
  };
  for (const auto& [budget, expected] : steps) {
    port_.clearLog();
    // Stopping before the presence question looks like a missing property, and stopping at one of
    // the three later steps gives an illegal operation. Only a budget of 4 reaches the set, so one
    // write is logged then and none otherwise.
    Budget control{budget};
    EXPECT_EQ(writeEngineControl(port_, kDevice, goodControl(), control.continuation()), expected)
        << budget;
    EXPECT_EQ(port_.writes().size(), expected == 0 ? 1u : 0u) << budget;

    Budget guarded{budget};
    // Starts as true, so the writer has to clear it itself when it stops early.
    bool attempted = true;
    EXPECT_EQ(writeGuardedOutputScalar(port_, kDevice, testing::guardedScalar(5, 0.25f),
                                       guarded.continuation(), &attempted),
              expected)
        << budget;
    EXPECT_EQ(attempted, expected == 0) << budget;
  }
}

TEST_F(DriverAccessTest, GuardedScalarWriter) {
  testing::installDriver(port_, kDevice);
  // The limits are the same as for reading a guarded scalar, but here they are applied to what the
  // caller wants to send, before the port is asked.
  const std::vector<std::pair<const char*, OstrelGuardedOutputScalar>> refused = {
      {"generation 0", {0, 0.5f, 1}},  {"generation all ones", {kAllOnes, 0.5f, 1}},
      {"level NaN", {5, kNaN, 1}},     {"level infinite", {5, kInf, 1}},
      {"level above 1", {5, 1.5f, 1}}, {"level below 0", {5, -0.5f, 1}},
      {"kind 0", {5, 0.5f, 0}},
  };
  for (const auto& [name, scalar] : refused) {
    bool attempted = true;
    EXPECT_EQ(writeGuardedOutputScalar(port_, kDevice, scalar, {}, &attempted),
              simaudio::status::kIllegalOperation)
        << name;
    // Tells the caller that the driver cannot have seen the value, which the status alone does not
    // say.
    EXPECT_FALSE(attempted) << name;
  }
  EXPECT_EQ(writeGuardedOutputScalar(port_, 0, testing::guardedScalar(5, 0.5f)),
            simaudio::status::kIllegalOperation);
  EXPECT_EQ(port_.callCount(), 0u);

  // The failure comes from the set itself. The port records the bytes before it returns the
  // status, so the test can see both the attempt and the error, and `attempted` has to be true
  // although the write failed.
  port_.at(kDevice, selector::kGuardedScalar).setStatus = st("stop");
  bool attempted = false;
  EXPECT_EQ(
      writeGuardedOutputScalar(port_, kDevice, testing::guardedScalar(5, 0.25f), {}, &attempted),
      OSStatus(st("stop")));
  EXPECT_TRUE(attempted) << "the set was tried although it failed";
  ASSERT_EQ(port_.writes().size(), 1u);
  EXPECT_EQ(port_.writes()[0].bytes, bytesOf(testing::guardedScalar(5, 0.25f)));
  // Without the pointer the same write must run and return the same status, so the writer may
  // store the flag only when it was given a place for it.
  EXPECT_EQ(writeGuardedOutputScalar(port_, kDevice, testing::guardedScalar(5, 0.25f)),
            OSStatus(st("stop")))
      << "attempted may be left out";
}

}  // namespace
}  // namespace ostrel::audio
