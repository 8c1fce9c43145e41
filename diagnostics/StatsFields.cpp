/*
 * Prints an engine statistics record as name and value pairs by reading its raw bytes. A constant
 * table gives each scalar's name, offset and type, and its order is the printing order. The
 * scalars come first, then one compact text for each writer slot in use, then the gap event count.
 * Integers are assembled byte by byte as little-endian, and floating-point values are made from
 * those integers, so neither alignment nor the host's byte order affects a read. No offset is
 * checked at run time; the table and the slot constants have to match the record's layout.
 */
#include "diagnostics/internal/StatsFields.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace ostrel::diagnostics {

namespace {

using T = FieldType;

// Rows print in this order, and each offset must fit the width its type implies. The size is
// explicit: a surplus row fails to compile, but a missing one leaves a zero-filled entry with a
// null name. The offsets have jumps, such as 788 to 2208, where the writer slots and other data
// lie.
constexpr std::array<StatsFieldSpec, 91> kFields{{
    {"version", 0, T::u32},
    {"state", 4, T::u32},
    {"targetDevice", 8, T::u32},
    {"ratesMatch", 12, T::u32},
    {"targetSampleRate", 16, T::f64},
    {"virtualSampleRate", 24, T::f64},
    {"appliedTrimPpm", 32, T::f64},
    {"meanPhaseErrorFrames", 40, T::f64},
    {"targetRateScalar", 48, T::f64},
    {"ioProcCycles", 56, T::u64},
    {"renderedCycles", 64, T::u64},
    {"silentCycles", 72, T::u64},
    {"missingFrameCycles", 80, T::u64},
    {"missingFrames", 88, T::u64},
    {"anchors", 96, T::u64},
    {"targetDiscontinuities", 104, T::u64},
    {"writerDiscontinuities", 112, T::u64},
    {"fillOutOfRange", 120, T::u64},
    {"dspRejects", 128, T::u64},
    {"overloads", 136, T::u64},
    {"targetRestarts", 144, T::u64},
    {"lastFillFrames", 152, T::i64},
    {"lastTargetFrames", 160, T::u32},
    {"lastSafetyOffset", 164, T::u32},
    {"outputLeft", 168, T::u32},
    {"outputRight", 172, T::u32},
    {"mono", 176, T::u32},
    {"bassMode", 180, T::u32},
    {"enabled", 184, T::u32},
    {"outputGain", 188, T::f32},
    {"underrunPauses", 192, T::u64},
    {"pausedFrames", 200, T::u64},
    {"writerResyncs", 208, T::u64},
    {"writerGaps", 216, T::u64},
    {"writerGapFrames", 224, T::u64},
    {"writerGapMax", 232, T::u64},
    {"concealedHoles", 240, T::u64},
    {"holeFramesMax", 248, T::u64},
    {"stallUnanchors", 256, T::u64},
    {"resetUnanchors", 264, T::u64},
    {"rateUnanchors", 272, T::u64},
    {"dataUnanchors", 280, T::u64},
    {"targetBufferChanges", 288, T::u64},
    {"cushionCapHits", 296, T::u64},
    {"cushionSkips", 304, T::u64},
    {"cushionFrames", 312, T::u64},
    {"clientRows", 320, T::u32},
    {"clientCapacity", 324, T::u32},
    {"clientRegistryFlags", 328, T::u32},
    {"reapedClientRows", 336, T::u64},
    {"autonomousFallback", 344, T::u32},
    {"hazardLatched", 348, T::u32},
    {"targetStartFailures", 352, T::u32},
    {"lastStartStatus", 356, T::i32},
    {"limitedCycles", 616, T::u64},
    {"dspRejectPrecondition", 624, T::u64},
    {"dspRejectDspState", 632, T::u64},
    {"dspRejectOutputEnergy", 640, T::u64},
    {"dspRejectOutputRange", 648, T::u64},
    {"dspRejectOther", 656, T::u64},
    {"limiterImmediateAttacks", 664, T::u64},
    {"limiterMaxAttackStep", 672, T::f32},
    {"inputSignalCycles", 680, T::u64},
    {"outputSignalCycles", 688, T::u64},
    {"inputSilenceMs", 696, T::u32},
    {"outputSilenceMs", 700, T::u32},
    {"lastInputPeak", 704, T::f32},
    {"lastOutputPeak", 708, T::f32},
    {"writerContexts", 712, T::u32},
    {"writerPeriodFrames", 716, T::u32},
    {"interleavedWrites", 720, T::u64},
    {"deficitUnanchors", 728, T::u64},
    {"idleStops", 736, T::u64},
    {"idleStopFailures", 744, T::u64},
    {"virtualIOClients", 752, T::u32},
    {"ownIOClients", 756, T::u32},
    {"identityChecks", 760, T::u32},
    {"identityTrusted", 764, T::u32},
    {"identityGuestFailures", 768, T::u32},
    {"identityValidityFailures", 772, T::u32},
    {"identityTimeouts", 776, T::u32},
    {"identityGenerationFailures", 780, T::u32},
    {"lastGuestStatus", 784, T::i32},
    {"lastValidityStatus", 788, T::i32},
    {"nominalPhaseFrames", 2208, T::u64},
    {"anchorPhaseFrames", 2216, T::u64},
    {"reportedLatencyFrames", 2224, T::u64},
    {"fallbackAnchors", 2232, T::u64},
    {"periodUnanchors", 2240, T::u64},
    {"cushionReturns", 2248, T::u64},
    {"writerLeadMinFrames", 2256, T::i64},
}};

// Slot k starts at 792 + 40 * k, so writer5 (k = 4) is at 952. The sixteen slots end at 792 + 640
// = 1432, exactly where the gap event count starts.
constexpr std::size_t kWriterSlotsOffset = 792;
constexpr std::size_t kWriterSlotSize = 40;
constexpr std::size_t kWriterSlots = 16;
constexpr std::size_t kGapEventCountOffset = 1432;

// The names are literals because StatsField keeps only a pointer; a name built at run time would
// dangle once its string was gone.
constexpr const char* kWriterNames[kWriterSlots] = {
    "writer1", "writer2",  "writer3",  "writer4",  "writer5",  "writer6",  "writer7",  "writer8",
    "writer9", "writer10", "writer11", "writer12", "writer13", "writer14", "writer15", "writer16"};

// The last table row, at 2256, is eight bytes wide and ends at 2264. This guards the total size
// only: two swapped members of equal width would still compile.
static_assert(sizeof(CREngineStats) == 2264);

// Little-endian, whatever the host's byte order.
std::uint64_t load(const unsigned char* bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  // Starts at the highest byte so that each shift makes room for the next lower one: bytes 10 27
  // 00 00 (hex) give 0x2710, which is 10000. The width must not exceed 8.
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[offset + i];
  return value;
}

std::uint32_t u32At(const unsigned char* bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(load(bytes, offset, 4));
}
std::int32_t i32At(const unsigned char* bytes, std::size_t offset) {
  // The same 32 bits read as signed: 0xFFFFFFCE prints as -50.
  return static_cast<std::int32_t>(u32At(bytes, offset));
}
std::uint64_t u64At(const unsigned char* bytes, std::size_t offset) {
  return load(bytes, offset, 8);
}

std::string realText(double value) {
  char buffer[32];
  // Six significant digits, so small deviations are rounded: 1.0000123 prints as "1.00001", and
  // 48000 as "48000".
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}

std::string valueText(const unsigned char* bytes, const StatsFieldSpec& field) {
  switch (field.type) {
    case T::u32:
      return std::to_string(u32At(bytes, field.offset));
    case T::i32:
      return std::to_string(i32At(bytes, field.offset));
    case T::u64:
      return std::to_string(u64At(bytes, field.offset));
    case T::i64:
      return std::to_string(static_cast<std::int64_t>(u64At(bytes, field.offset)));
    case T::f32: {
      const std::uint32_t bits = u32At(bytes, field.offset);
      float value;
      // Copies the bit pattern. A cast would convert the integer's numeric value instead, and
      // reading through a float pointer would break the aliasing rules.
      std::memcpy(&value, &bits, sizeof value);
      return realText(value);
    }
    case T::f64: {
      const std::uint64_t bits = u64At(bytes, field.offset);
      double value;
      std::memcpy(&value, &bits, sizeof value);
      return realText(value);
    }
  }
  // Reached only for a value outside the enumeration. With no default label, the compiler can warn
  // when a new FieldType lacks a case.
  return {};
}

// Here slot is the byte offset of the slot in the record, not its index. The printing order
// differs from the storage order: the generation at +4 comes last, and the word at +12 comes
// before the one at +8. A full text is "c7,p4242,512Fr,gaps3,frames1536,resyncs1,gen2".
std::string writerText(const unsigned char* bytes, std::size_t slot) {
  std::string text = "c";
  text += std::to_string(u32At(bytes, slot));
  text += ",p";
  text += std::to_string(i32At(bytes, slot + 12));
  text += ',';
  text += std::to_string(u32At(bytes, slot + 8));
  text += "Fr,gaps";
  text += std::to_string(u64At(bytes, slot + 16));
  text += ",frames";
  text += std::to_string(u64At(bytes, slot + 24));
  text += ",resyncs";
  text += std::to_string(u64At(bytes, slot + 32));
  text += ",gen";
  text += std::to_string(u32At(bytes, slot + 4));
  return text;
}

}  // namespace

std::span<const StatsFieldSpec> statsFieldTable() {
  return kFields;
}

std::vector<StatsField> statsFields(const CREngineStats& stats) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&stats);
  std::vector<StatsField> fields;
  fields.reserve(kFields.size() + kWriterSlots + 1);
  for (const StatsFieldSpec& field : kFields)
    fields.emplace_back(field.name, valueText(bytes, field));
  for (std::size_t k = 0; k < kWriterSlots; ++k) {
    const std::size_t slot = kWriterSlotsOffset + k * kWriterSlotSize;
    // A zero first word marks a free slot. Names follow the slot's position, so with slots 0 and 4
    // in use the output has writer1 and writer5.
    if (u32At(bytes, slot) == 0) continue;
    fields.emplace_back(kWriterNames[k], writerText(bytes, slot));
  }
  // Kept out of the table because it must follow the writer slots, although it lies before the
  // table's last rows in the record.
  fields.emplace_back("gapEventCount", std::to_string(u64At(bytes, kGapEventCountOffset)));
  return fields;
}

}  // namespace ostrel::diagnostics
