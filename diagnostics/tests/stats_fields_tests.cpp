// The engine statistics vocabulary: names, offsets, order and number forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/internal/StatsFields.h"

namespace ostrel::diagnostics {
namespace {

// Checks how statsFields() turns a CREngineStats record into an ordered list of names and texts,
// and that statsFieldTable(), which describes the plain fields, agrees with the record's layout.
// The expected list is the 91 table fields, then one entry per writer slot in use, then
// gapEventCount. Some tests set members directly, while one writes raw bytes at the table's
// offsets, so layout and formatting are tested separately. The numbers 91, 92 and 108 and the
// fixed byte ranges must move together with the record.
constexpr std::size_t kRecordSize = 2264;

// The three 32-bit types take 4 bytes; the remaining ones, u64, i64 and f64, take 8.
std::size_t widthOf(FieldType type) {
  return type == FieldType::u32 || type == FieldType::i32 || type == FieldType::f32 ? 4 : 8;
}

// Writes the lowest byte first and drops what lies above width: 0x10000101 with width 4 becomes 01
// 01 00 10. The caller keeps offset + width inside the buffer.
void pokeLittleEndian(unsigned char* bytes, std::size_t offset, std::uint64_t value,
                      std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[offset + i] = (value >> (8 * i)) & 0xFF;
}

// The buffer must hold at least sizeof(CREngineStats) bytes, since the copy length comes from the
// struct and not from the vector.
CREngineStats statsFromBytes(const std::vector<unsigned char>& bytes) {
  CREngineStats stats;
  std::memcpy(&stats, bytes.data(), sizeof stats);
  return stats;
}

// Returns the first match. A missing name records a failure and yields an empty text, so the
// calling test carries on with its other checks.
std::string valueOf(const std::vector<StatsField>& fields, const std::string& name) {
  for (const auto& [n, v] : fields) {
    if (name == n) return v;
  }
  ADD_FAILURE() << "no field " << name;
  return {};
}

TEST(StatsFields, AllSlotsEmptyGiveTheScalarsAndTheGapCount) {
  const CREngineStats stats{};
  const auto fields = statsFields(stats);
  // 91 table fields plus gapEventCount; empty writer slots add nothing. The size is asserted
  // because the loop below indexes fields by table position.
  ASSERT_EQ(fields.size(), 92u);
  const auto table = statsFieldTable();
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_STREQ(fields[i].first, table[i].name);
  EXPECT_STREQ(fields.back().first, "gapEventCount");
  EXPECT_EQ(fields.back().second, "0");
  EXPECT_EQ(valueOf(fields, "targetSampleRate"), "0");
}

TEST(StatsFields, WriterSlotsAreNamedByPosition) {
  CREngineStats stats{};
  // Index 4 is the fifth slot, hence "writer5". The text does not follow the member order: the
  // second value, 2, is printed last as gen2, and the third, 512, comes after the pid.
  stats.writers[4] = {7, 2, 512, 4242, 3, 1536, 1};
  stats.gapEventCount = 9;
  auto fields = statsFields(stats);
  ASSERT_EQ(fields.size(), 93u);
  // The four empty slots before it leave no placeholders, so writer5 directly follows the table
  // fields at index 91 and pushes gapEventCount to 92.
  EXPECT_STREQ(fields[91].first, "writer5");
  EXPECT_EQ(fields[91].second, "c7,p4242,512Fr,gaps3,frames1536,resyncs1,gen2");
  EXPECT_STREQ(fields[92].first, "gapEventCount");
  EXPECT_EQ(fields[92].second, "9");

  // Every slot in use, with extreme values: negative pid, full-width counters.
  for (std::uint32_t k = 0; k < 16; ++k) {
    // Each slot gets its own first value and pid, so mixed-up slots would show: k = 15 gives c16
    // and p-16. The maximum values would expose a counter narrowed or printed as signed.
    stats.writers[k] = {k + 1, UINT32_MAX, 0, -1 - static_cast<std::int32_t>(k), UINT64_MAX, 0, 5};
  }
  fields = statsFields(stats);
  // 91 table fields, 16 writers and the gap count.
  ASSERT_EQ(fields.size(), 108u);
  for (std::size_t k = 0; k < 16; ++k) {
    EXPECT_EQ(fields[91 + k].first, "writer" + std::to_string(k + 1));
  }
  // Zero members are still printed, as 0Fr and frames0.
  EXPECT_EQ(fields[91 + 15].second,
            "c16,p-16,0Fr,gaps18446744073709551615,frames0,resyncs5,gen4294967295");
  EXPECT_STREQ(fields.back().first, "gapEventCount");
}

// A distinct value at every offset of a zeroed record comes back under the
// field's name, in table order: catches swapped, shifted or misread fields.
TEST(StatsFields, EveryOffsetIsReadUnderItsName) {
  std::vector<unsigned char> bytes(kRecordSize, 0);
  const auto table = statsFieldTable();
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const StatsFieldSpec& field = table[i];
    // With 91 fields the largest n is 0x0101 * 91 = 0x5B5B, so n stays below the high bits added
    // in the cases and every field keeps a distinct value.
    const std::uint64_t n = 0x0101 * (i + 1);  // every byte of the low half non-zero
    switch (field.type) {
      case FieldType::u32:
        // The added bit sits in the top byte, so a read of fewer than 4 bytes gives a wrong
        // number. The first field, were it u32, would read 0x10000101, or 268435713.
        pokeLittleEndian(bytes.data(), field.offset, n + 0x10000000, 4);
        expected.push_back(std::to_string(n + 0x10000000));
        break;
      case FieldType::u64:
        // The added bit is bit 36, which a 32-bit read would lose.
        pokeLittleEndian(bytes.data(), field.offset, n + 0x1000000000ull, 8);
        expected.push_back(std::to_string(n + 0x1000000000ull));
        break;
      case FieldType::i32:
        // For n = 257 the stored bits are 0xFFFFFEFF: read as signed they give -257, read as
        // unsigned 4294967039.
        pokeLittleEndian(bytes.data(), field.offset,
                         static_cast<std::uint32_t>(-static_cast<std::int32_t>(n)), 4);
        expected.push_back("-" + std::to_string(n));
        break;
      case FieldType::i64:
        // Subtracting 2^32 makes the upper half matter: n = 257 must read -4294967553, while the
        // low 32 bits alone would give -257.
        pokeLittleEndian(bytes.data(), field.offset,
                         static_cast<std::uint64_t>(-static_cast<std::int64_t>(n) - 0x100000000ll),
                         8);
        expected.push_back("-" + std::to_string(n + 0x100000000ull));
        break;
      case FieldType::f32: {
        // Halves are exact in binary and the largest value is 90.5, so the expected text needs no
        // rounding. The memcpy takes the bit pattern, where a cast would convert the number.
        const float value = static_cast<float>(i) + 0.5f;
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        pokeLittleEndian(bytes.data(), field.offset, bits, 4);
        expected.push_back(std::to_string(i) + ".5");
        break;
      }
      case FieldType::f64: {
        // A quarter is exact as well, and the longest text, such as 90.25, has four digits, within
        // the six significant ones the number form keeps.
        const double value = static_cast<double>(i) + 0.25;
        std::uint64_t bits;
        std::memcpy(&bits, &value, 8);
        pokeLittleEndian(bytes.data(), field.offset, bits, 8);
        expected.push_back(std::to_string(i) + ".25");
        break;
      }
    }
  }
  const auto fields = statsFields(statsFromBytes(bytes));
  // The writer slots and the gap count were left zero, so again only gapEventCount follows the
  // table.
  ASSERT_EQ(fields.size(), 92u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_STREQ(fields[i].first, table[i].name);
    EXPECT_EQ(fields[i].second, expected[i]) << table[i].name;
  }
}

// The table and the driver's record definition agree on every name's offset.
TEST(StatsFields, TableMatchesTheDriverRecord) {
// Takes name, offset and width from the struct itself, so a renamed or removed member stops the
// build instead of leaving a stale entry.
#define FIELD(member) \
  { #member, offsetof(CREngineStats, member), sizeof(CREngineStats::member) }
  // Entries are compared by index, so this list must keep the table's order; a new field goes in
  // the same place in both.
  const struct {
    const char* name;
    std::size_t offset;
    std::size_t width;
  } members[] = {
      FIELD(version),
      FIELD(state),
      FIELD(targetDevice),
      FIELD(ratesMatch),
      FIELD(targetSampleRate),
      FIELD(virtualSampleRate),
      FIELD(appliedTrimPpm),
      FIELD(meanPhaseErrorFrames),
      FIELD(targetRateScalar),
      FIELD(ioProcCycles),
      FIELD(renderedCycles),
      FIELD(silentCycles),
      FIELD(missingFrameCycles),
      FIELD(missingFrames),
      FIELD(anchors),
      FIELD(targetDiscontinuities),
      FIELD(writerDiscontinuities),
      FIELD(fillOutOfRange),
      FIELD(dspRejects),
      FIELD(overloads),
      FIELD(targetRestarts),
      FIELD(lastFillFrames),
      FIELD(lastTargetFrames),
      FIELD(lastSafetyOffset),
      FIELD(outputLeft),
      FIELD(outputRight),
      FIELD(mono),
      FIELD(bassMode),
      FIELD(enabled),
      FIELD(outputGain),
      FIELD(underrunPauses),
      FIELD(pausedFrames),
      FIELD(writerResyncs),
      FIELD(writerGaps),
      FIELD(writerGapFrames),
      FIELD(writerGapMax),
      FIELD(concealedHoles),
      FIELD(holeFramesMax),
      FIELD(stallUnanchors),
      FIELD(resetUnanchors),
      FIELD(rateUnanchors),
      FIELD(dataUnanchors),
      FIELD(targetBufferChanges),
      FIELD(cushionCapHits),
      FIELD(cushionSkips),
      FIELD(cushionFrames),
      FIELD(clientRows),
      FIELD(clientCapacity),
      FIELD(clientRegistryFlags),
      FIELD(reapedClientRows),
      FIELD(autonomousFallback),
      FIELD(hazardLatched),
      FIELD(targetStartFailures),
      FIELD(lastStartStatus),
      FIELD(limitedCycles),
      FIELD(dspRejectPrecondition),
      FIELD(dspRejectDspState),
      FIELD(dspRejectOutputEnergy),
      FIELD(dspRejectOutputRange),
      FIELD(dspRejectOther),
      FIELD(limiterImmediateAttacks),
      FIELD(limiterMaxAttackStep),
      FIELD(inputSignalCycles),
      FIELD(outputSignalCycles),
      FIELD(inputSilenceMs),
      FIELD(outputSilenceMs),
      FIELD(lastInputPeak),
      FIELD(lastOutputPeak),
      FIELD(writerContexts),
      FIELD(writerPeriodFrames),
      FIELD(interleavedWrites),
      FIELD(deficitUnanchors),
      FIELD(idleStops),
      FIELD(idleStopFailures),
      FIELD(virtualIOClients),
      FIELD(ownIOClients),
      FIELD(identityChecks),
      FIELD(identityTrusted),
      FIELD(identityGuestFailures),
      FIELD(identityValidityFailures),
      FIELD(identityTimeouts),
      FIELD(identityGenerationFailures),
      FIELD(lastGuestStatus),
      FIELD(lastValidityStatus),
      FIELD(nominalPhaseFrames),
      FIELD(anchorPhaseFrames),
      FIELD(reportedLatencyFrames),
      FIELD(fallbackAnchors),
      FIELD(periodUnanchors),
      FIELD(cushionReturns),
      FIELD(writerLeadMinFrames),
  };
#undef FIELD
  const auto table = statsFieldTable();
  ASSERT_EQ(table.size(), std::size(members));
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_STREQ(table[i].name, members[i].name);
    EXPECT_EQ(table[i].offset, members[i].offset) << members[i].name;
    // Width tells only 4 bytes from 8. A signed field listed as unsigned, or a float as an
    // integer, would pass here.
    EXPECT_EQ(widthOf(table[i].type), members[i].width) << members[i].name;
  }
}

// The fields, the UID, the writer slots, the gap count and the gap records
// cover the record exactly once, except the two pads.
TEST(StatsFields, OffsetsCoverTheRecordButTheTwoPads) {
  // Counts the claims on each byte: a second claim is an overlap, and zero at the end is a gap.
  std::vector<int> owners(kRecordSize, 0);
  auto claim = [&](std::size_t offset, std::size_t width, const std::string& what) {
    // The bounds check must come before the loop, which indexes owners. ASSERT leaves only the
    // lambda, so the remaining ranges are still claimed.
    ASSERT_LE(offset + width, kRecordSize) << what;
    for (std::size_t b = offset; b < offset + width; ++b) {
      EXPECT_EQ(owners[b], 0) << what << " overlaps at byte " << b;
      ++owners[b];
    }
  };
  std::set<std::string> names;
  for (const StatsFieldSpec& field : statsFieldTable()) {
    // insert() reports false in second when the name is already in the set.
    EXPECT_TRUE(names.insert(field.name).second) << field.name << " twice";
    // Each field must start at a multiple of its own width.
    EXPECT_EQ(field.offset % widthOf(field.type), 0u) << field.name << " misaligned";
    claim(field.offset, widthOf(field.type), field.name);
  }
  // Ranges outside the table are given by hand: bytes 360 to 615 here, then 792 to 2207 without a
  // break across the next three. The 640 bytes of writer slots are 16 slots of 40. The last 56
  // bytes of the record must therefore belong to table fields.
  claim(360, 256, "target UID");
  claim(792, 640, "writer slots");
  claim(1432, 8, "gapEventCount");
  claim(1440, 768, "gap records");
  std::vector<std::size_t> uncovered;
  for (std::size_t b = 0; b < kRecordSize; ++b) {
    if (owners[b] == 0) uncovered.push_back(b);
  }
  // Two pads of four bytes, each ending at a multiple of 8 (336 and 680). A field placed in a pad,
  // or a new hole, changes this list.
  EXPECT_EQ(uncovered, (std::vector<std::size_t>{332, 333, 334, 335, 676, 677, 678, 679}));
}

TEST(StatsFields, NumberForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  char nanText[32], infText[32], minusInfText[32];
  // The spelling of NaN and infinity is left to the C library, so the expected texts come from the
  // same "%.6g" form and not from literals.
  std::snprintf(nanText, sizeof nanText, "%.6g", nan);
  std::snprintf(infText, sizeof infText, "%.6g", inf);
  std::snprintf(minusInfText, sizeof minusInfText, "%.6g", -inf);
  // Floating-point values keep six significant digits without trailing zeros: 48000.0 gives
  // "48000", 1.0000123 gives "1.00001", and a value below 0.0001 in size switches to an exponent.
  // Integers appear in full at their limits. The setters capture nothing, which lets them convert
  // to plain function pointers.
  const struct {
    const char* name;
    void (*set)(CREngineStats&);
    std::string expected;
  } cases[] = {
      {"targetSampleRate", [](CREngineStats& s) { s.targetSampleRate = 48000.0; }, "48000"},
      {"targetRateScalar", [](CREngineStats& s) { s.targetRateScalar = 1.0000123; }, "1.00001"},
      {"appliedTrimPpm", [](CREngineStats& s) { s.appliedTrimPpm = -0.000012345678; },
       "-1.23457e-05"},
      {"meanPhaseErrorFrames",
       [](CREngineStats& s) { s.meanPhaseErrorFrames = std::numeric_limits<double>::quiet_NaN(); },
       nanText},
      {"virtualSampleRate",
       [](CREngineStats& s) { s.virtualSampleRate = std::numeric_limits<double>::infinity(); },
       infText},
      {"outputGain",
       [](CREngineStats& s) { s.outputGain = -std::numeric_limits<float>::infinity(); },
       minusInfText},
      {"lastInputPeak", [](CREngineStats& s) { s.lastInputPeak = 0.5f; }, "0.5"},
      {"lastStartStatus", [](CREngineStats& s) { s.lastStartStatus = -2147483647 - 1; },
       "-2147483648"},
      {"lastGuestStatus", [](CREngineStats& s) { s.lastGuestStatus = -50; }, "-50"},
      {"lastFillFrames", [](CREngineStats& s) { s.lastFillFrames = INT64_MIN; },
       "-9223372036854775808"},
      {"writerLeadMinFrames", [](CREngineStats& s) { s.writerLeadMinFrames = -12; }, "-12"},
      {"ioProcCycles", [](CREngineStats& s) { s.ioProcCycles = UINT64_MAX; },
       "18446744073709551615"},
      {"state", [](CREngineStats& s) { s.state = UINT32_MAX; }, "4294967295"},
  };
  for (const auto& c : cases) {
    // A fresh zeroed record for each case, so nothing set by an earlier one remains.
    CREngineStats stats{};
    c.set(stats);
    EXPECT_EQ(valueOf(statsFields(stats), c.name), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::diagnostics
