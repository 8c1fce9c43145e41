// The binary records exchanged with the companion driver through its custom
// properties, and the rules each must pass. The byte layouts are shared with the
// driver (and with the simulated driver), so this header depends on nothing but
// the standard library.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostrel::audio {

// Defines the fixed-layout records that cross the property boundary as raw bytes, the
// four-character selectors that name the properties, and the predicates that accept or refuse a
// record's contents. On the way in, the engine hands a record type and its predicate to one shared
// reader, so the volume state and the statistics are judged before their fields are used. On the
// way out, a control or guarded-level record is filled in field by field and must satisfy the
// matching predicate. Assertions pin each layout at compile time, and the predicates keep no
// state, so they can be called in any order.
static_assert(std::endian::native == std::endian::little,
              "driver records travel little-endian and are copied as bytes");

// The companion driver's virtual device.
inline constexpr char kDriverDeviceUID[] = "com.quarrytone.corvale.device";

// Packs four characters into one 32-bit value, first character in the highest byte: "vpcm" gives
// 0x7670636D. The parameter is a reference to an array of five, so a literal with fewer or more
// than four characters before its terminator does not compile.
constexpr std::uint32_t code(const char (&c)[5]) {
  // Each character goes through uint8_t first, because a negative char would otherwise sign-extend
  // and set the bits of the characters before it. Widening to uint32_t before the shift keeps a
  // shift by 24 out of the sign bit of int.
  return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
         (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}

// Custom properties of the driver's device (scope 'glob', element 0).
namespace selector {
// Letter case is part of a selector, since code() keeps the raw character values: 'CRbi' is
// 0x43526269, and 'CRBI' would name another property.
inline constexpr std::uint32_t kBuildIdentity = code("CRbi");
inline constexpr std::uint32_t kClientSafety = code("CRcl");
inline constexpr std::uint32_t kSourceActivity = code("CRsa");
// Level and mute changes read this property before they write and again after a write, and compare
// the generation both times. That second read, not the write's own status, decides the outcome.
inline constexpr std::uint32_t kVolumeState = code("CRvs");
// Written by Engine::setVolume only when the level read from 'CRvs' differs from the wanted one by
// more than the tolerance.
inline constexpr std::uint32_t kGuardedScalar = code("CRgs");
inline constexpr std::uint32_t kEngineControl = code("CRen");
// Read between two checks of the device UID, so that statistics can be told apart from those of a
// device that changed during the read. After a control write it is read even if the write failed.
inline constexpr std::uint32_t kEngineStats = code("CRes");
inline constexpr std::uint32_t kDriverControl = code("CRct");  // declared only
inline constexpr std::uint32_t kVirtualPcm = code("vpcm");     // declared only
}  // namespace selector

// Data type of every declared custom property: a property list.
inline constexpr std::uint32_t kPropertyListType = code("plst");

// One entry of the standard custom-property declaration list ('cust').
struct AudioServerPlugInCustomPropertyInfo {
  // Three 32-bit words leave no gaps, so in a packed list entry n starts at byte 12 * n.
  std::uint32_t mSelector;
  std::uint32_t mPropertyDataType;
  std::uint32_t mQualifierDataType;
};
static_assert(sizeof(AudioServerPlugInCustomPropertyInfo) == 12);
static_assert(offsetof(AudioServerPlugInCustomPropertyInfo, mSelector) == 0);
static_assert(offsetof(AudioServerPlugInCustomPropertyInfo, mPropertyDataType) == 4);
static_assert(offsetof(AudioServerPlugInCustomPropertyInfo, mQualifierDataType) == 8);
// Equals the number of selectors above, including the two that are declared only, so adding or
// removing a selector means changing this too. Nine entries of 12 bytes make a list of 108 bytes.
inline constexpr std::size_t kRequiredCustomPropertyCount = 9;

// 'CRbi': which driver build answers.
struct OstrelDriverBuildIdentity {
  std::uint32_t version;
  std::uint32_t reserved;
  // Must be handled with its fixed length of 64: a string function would run past the end of the
  // record looking for a terminator.
  char contractID[64];  // 64 lower-case hex digits, no terminator
};
// 4 + 4 + 64 bytes, with no padding. Because the records are copied as bytes, a changed field type
// or order would silently move later fields; these assertions turn that into a compile error.
static_assert(sizeof(OstrelDriverBuildIdentity) == 72);
static_assert(offsetof(OstrelDriverBuildIdentity, version) == 0);
static_assert(offsetof(OstrelDriverBuildIdentity, reserved) == 4);
static_assert(offsetof(OstrelDriverBuildIdentity, contractID) == 8);

// 'CRcl': client counts; only checked for form.
struct OstrelClientSafetySnapshot {
  std::uint32_t version;
  // Must equal clientsA + clientsB, just as clientsFlagged must equal the sum of the two flagged
  // counts; validClientSafetySnapshot enforces both.
  std::uint32_t clients;
  std::uint32_t clientsFlagged;
  std::uint32_t clientsA;
  std::uint32_t clientsAFlagged;
  std::uint32_t clientsB;
  std::uint32_t clientsBFlagged;
  std::uint32_t state;
};
static_assert(sizeof(OstrelClientSafetySnapshot) == 32);
static_assert(offsetof(OstrelClientSafetySnapshot, version) == 0);
static_assert(offsetof(OstrelClientSafetySnapshot, clients) == 4);
static_assert(offsetof(OstrelClientSafetySnapshot, clientsFlagged) == 8);
static_assert(offsetof(OstrelClientSafetySnapshot, clientsA) == 12);
static_assert(offsetof(OstrelClientSafetySnapshot, clientsAFlagged) == 16);
static_assert(offsetof(OstrelClientSafetySnapshot, clientsB) == 20);
static_assert(offsetof(OstrelClientSafetySnapshot, clientsBFlagged) == 24);
static_assert(offsetof(OstrelClientSafetySnapshot, state) == 28);

// 'CRsa' wire form, version 1 (48 bytes).
struct OstrelSourceActivitySnapshotV1 {
  std::uint32_t version;
  std::uint32_t reserved;
  std::uint8_t activity[32];
  // Starts at offset 40, directly after activity[31], and is 8-aligned there, so no padding
  // separates them. In little-endian order its lowest byte comes first, which makes the eight
  // bytes a plain continuation of the array.
  std::uint64_t activityTail;  // becomes activity bytes 32-39 of the held form
};
static_assert(sizeof(OstrelSourceActivitySnapshotV1) == 48);
static_assert(offsetof(OstrelSourceActivitySnapshotV1, version) == 0);
static_assert(offsetof(OstrelSourceActivitySnapshotV1, reserved) == 4);
static_assert(offsetof(OstrelSourceActivitySnapshotV1, activity) == 8);
static_assert(offsetof(OstrelSourceActivitySnapshotV1, activityTail) == 40);

// 'CRsa' wire form, version 2 (80 bytes).
struct OstrelSourceActivitySnapshotV2 {
  std::uint32_t version;
  std::uint32_t reserved;
  // Starts at offset 8 as in version 1, but is 64 bytes long, so what follows it starts at 72
  // instead of 40.
  std::uint8_t activity[64];
  std::uint32_t counterA;
  std::uint32_t reservedA;
};
static_assert(sizeof(OstrelSourceActivitySnapshotV2) == 80);
static_assert(offsetof(OstrelSourceActivitySnapshotV2, version) == 0);
static_assert(offsetof(OstrelSourceActivitySnapshotV2, reserved) == 4);
static_assert(offsetof(OstrelSourceActivitySnapshotV2, activity) == 8);
static_assert(offsetof(OstrelSourceActivitySnapshotV2, counterA) == 72);
static_assert(offsetof(OstrelSourceActivitySnapshotV2, reservedA) == 76);

// 'CRsa' wire form, version 3 (88 bytes); every accepted version is held in this form.
struct OstrelSourceActivitySnapshotV3 {
  // The first 80 bytes match version 2 field for field; version 3 only appends counterB and
  // reservedB. Keep new fields at the end, or the shared prefix is lost.
  std::uint32_t version;
  std::uint32_t reserved;
  std::uint8_t activity[64];
  std::uint32_t counterA;
  std::uint32_t reservedA;
  std::uint32_t counterB;
  std::uint32_t reservedB;
};
static_assert(sizeof(OstrelSourceActivitySnapshotV3) == 88);
static_assert(offsetof(OstrelSourceActivitySnapshotV3, version) == 0);
static_assert(offsetof(OstrelSourceActivitySnapshotV3, reserved) == 4);
static_assert(offsetof(OstrelSourceActivitySnapshotV3, activity) == 8);
static_assert(offsetof(OstrelSourceActivitySnapshotV3, counterA) == 72);
static_assert(offsetof(OstrelSourceActivitySnapshotV3, reservedA) == 76);
static_assert(offsetof(OstrelSourceActivitySnapshotV3, counterB) == 80);
static_assert(offsetof(OstrelSourceActivitySnapshotV3, reservedB) == 84);

// 'CRvs': the driver's output level, mute and generation.
struct OstrelOutputVolumeState {
  std::uint32_t version;
  // Limited to 0 or 1 by validOutputVolumeState, in both accepted versions.
  std::uint32_t flag;
  // The upper bound for generation: a state whose generation is greater than its sequence is
  // refused.
  std::uint64_t sequence;
  // The token for optimistic changes. The caller passes back the generation it last saw; if the
  // driver's differs before or after the write, Engine::setVolume and Engine::setMute report stale
  // and do not claim the change was applied.
  std::uint64_t generation;
  float level;
  // Version 1 must carry 0 here, version 2 may carry 0 or 1. After validation, a nonzero test is
  // therefore enough to read it.
  std::uint32_t muted;
};
static_assert(sizeof(OstrelOutputVolumeState) == 32);
static_assert(offsetof(OstrelOutputVolumeState, version) == 0);
static_assert(offsetof(OstrelOutputVolumeState, flag) == 4);
static_assert(offsetof(OstrelOutputVolumeState, sequence) == 8);
static_assert(offsetof(OstrelOutputVolumeState, generation) == 16);
static_assert(offsetof(OstrelOutputVolumeState, level) == 24);
static_assert(offsetof(OstrelOutputVolumeState, muted) == 28);

// 'CRgs': a level write that lands only while its generation is current.
struct OstrelGuardedOutputScalar {
  // Engine::setVolume copies this from the state it has just read, after finding it equal to the
  // caller's generation. A change between that read and the write thus leaves the record with an
  // outdated generation.
  std::uint64_t generation;
  float level;
  std::uint32_t kind;  // 1
};
static_assert(sizeof(OstrelGuardedOutputScalar) == 16);
static_assert(offsetof(OstrelGuardedOutputScalar, generation) == 0);
static_assert(offsetof(OstrelGuardedOutputScalar, level) == 8);
static_assert(offsetof(OstrelGuardedOutputScalar, kind) == 12);

// 'CRen': the wanted engine state.
struct CREngineControl {
  // makeControl starts from a zero-filled record, so the unused tail of targetUID never carries
  // stray bytes to the driver.
  std::uint32_t version;  // 3
  // makeControl sets 1 only if the engine is wanted, the channel pair is valid and the UID fits. A
  // request that fails one of these still gives a well-formed record, but a disabled one.
  std::uint32_t enabled;
  // An unusable pair is replaced as a whole: left 3 with right 3 becomes 1 and 2 with enabled 0,
  // so the record still passes the range and inequality checks.
  std::uint32_t outputLeft;   // 1-based channel on the target device
  std::uint32_t outputRight;  // 1-based, differs from outputLeft
  std::uint32_t mono;
  std::uint32_t bassMode;  // 0 off, 1 focus, 2 night
  // Holds at most 255 bytes of UID. A longer one is not truncated, which could name a different
  // device; the field stays all zero and enabled is 0.
  char targetUID[256];     // NUL-padded; the last byte is always 0
  // makeControl clamps to 0..1 and turns NaN or an infinity into 1.0, since std::clamp alone would
  // pass NaN through.
  float ceiling;
  // Clamped to -1..1, with NaN or an infinity becoming 0, the centre.
  float balance;
  // Carried over from the engine's current token. Engine::rearmHazard replaces that token only
  // with a nonzero value that differs from the present one, so a rearm is visible as a change in
  // this field.
  std::uint32_t hazardToken;
};
// The numeric fields are four bytes wide and the UID's length is a multiple of four, so nothing is
// padded: 24 + 256 + 12 = 292.
static_assert(sizeof(CREngineControl) == 292);
static_assert(offsetof(CREngineControl, version) == 0);
static_assert(offsetof(CREngineControl, enabled) == 4);
static_assert(offsetof(CREngineControl, outputLeft) == 8);
static_assert(offsetof(CREngineControl, outputRight) == 12);
static_assert(offsetof(CREngineControl, mono) == 16);
static_assert(offsetof(CREngineControl, bassMode) == 20);
static_assert(offsetof(CREngineControl, targetUID) == 24);
static_assert(offsetof(CREngineControl, ceiling) == 280);
static_assert(offsetof(CREngineControl, balance) == 284);
static_assert(offsetof(CREngineControl, hazardToken) == 288);

// One writing client in the engine statistics; client 0 marks an unused slot.
struct CREngineWriterSlot {
  std::uint32_t client;
  std::uint32_t generation;
  std::uint32_t periodFrames;
  std::int32_t pid;
  std::uint64_t gaps;
  std::uint64_t gapFrames;
  std::uint64_t resyncs;
};
// Four 32-bit fields fill the first 16 bytes, which keeps the 64-bit counters 8-aligned, and a
// total of 40 lets the slots sit back to back in an array.
static_assert(sizeof(CREngineWriterSlot) == 40);
static_assert(offsetof(CREngineWriterSlot, client) == 0);
static_assert(offsetof(CREngineWriterSlot, generation) == 4);
static_assert(offsetof(CREngineWriterSlot, periodFrames) == 8);
static_assert(offsetof(CREngineWriterSlot, pid) == 12);
static_assert(offsetof(CREngineWriterSlot, gaps) == 16);
static_assert(offsetof(CREngineWriterSlot, gapFrames) == 24);
static_assert(offsetof(CREngineWriterSlot, resyncs) == 32);

// One recorded gap; kind 1 is a writer gap.
struct CREngineGapEvent {
  std::uint64_t hostTime;
  std::uint32_t client;
  std::uint32_t frames;
  std::uint32_t periodFrames;
  std::uint32_t kind;
};
static_assert(sizeof(CREngineGapEvent) == 24);
static_assert(offsetof(CREngineGapEvent, hostTime) == 0);
static_assert(offsetof(CREngineGapEvent, client) == 8);
static_assert(offsetof(CREngineGapEvent, frames) == 12);
static_assert(offsetof(CREngineGapEvent, periodFrames) == 16);
static_assert(offsetof(CREngineGapEvent, kind) == 20);

// Part of the wire layout, not a tuning value: one more slot would move the fields after writers
// by 40 bytes and break the size assertion. The same holds for kEngineGapEvents, at 24 bytes per
// event.
inline constexpr std::size_t kEngineWriterSlots = 16;
inline constexpr std::size_t kEngineGapEvents = 32;

// 'CRes': engine statistics. Field names are the labels logs and reports print.
struct CREngineStats {
  std::uint32_t version;  // 17
  // judge counts 0, 2 and 3 as functional and 1 and 4 as not. State 2 is functional but not
  // audible.
  std::uint32_t state;    // at most 4; 2 while matching the sample rate
  // judge treats 0 as no device, and then the engine is not functional whatever its state.
  std::uint32_t targetDevice;
  std::uint32_t ratesMatch;
  double targetSampleRate;
  double virtualSampleRate;
  double appliedTrimPpm;
  double meanPhaseErrorFrames;
  double targetRateScalar;
  std::uint64_t ioProcCycles;
  std::uint64_t renderedCycles;
  std::uint64_t silentCycles;
  std::uint64_t missingFrameCycles;
  std::uint64_t missingFrames;
  std::uint64_t anchors;
  std::uint64_t targetDiscontinuities;
  std::uint64_t writerDiscontinuities;
  std::uint64_t fillOutOfRange;
  std::uint64_t dspRejects;
  std::uint64_t overloads;
  std::uint64_t targetRestarts;
  std::int64_t lastFillFrames;
  std::uint32_t lastTargetFrames;
  std::uint32_t lastSafetyOffset;
  std::uint32_t outputLeft;
  std::uint32_t outputRight;
  std::uint32_t mono;
  std::uint32_t bassMode;
  std::uint32_t enabled;
  float outputGain;
  std::uint64_t underrunPauses;
  std::uint64_t pausedFrames;
  std::uint64_t writerResyncs;
  std::uint64_t writerGaps;
  std::uint64_t writerGapFrames;
  std::uint64_t writerGapMax;
  std::uint64_t concealedHoles;
  std::uint64_t holeFramesMax;
  std::uint64_t stallUnanchors;
  std::uint64_t resetUnanchors;
  std::uint64_t rateUnanchors;
  std::uint64_t dataUnanchors;
  std::uint64_t targetBufferChanges;
  std::uint64_t cushionCapHits;
  std::uint64_t cushionSkips;
  std::uint64_t cushionFrames;
  std::uint32_t clientRows;
  std::uint32_t clientCapacity;
  std::uint32_t clientRegistryFlags;
  // Fills bytes 332 to 335 by name, because the next 64-bit counter needs offset 336. The compiler
  // would leave the same gap, but unnamed.
  std::uint32_t padding0;
  std::uint64_t reapedClientRows;
  // When 1, judge reports the engine as gone and not audible, even if its state is functional.
  std::uint32_t autonomousFallback;
  // When 1, judge reports muted for safety and not audible, independently of autonomousFallback.
  std::uint32_t hazardLatched;
  std::uint32_t targetStartFailures;
  std::int32_t lastStartStatus;
  // judge compares length and bytes with the wanted UID, so a prefix does not match; an empty
  // wanted UID accepts whatever is here.
  char targetUID[256];  // NUL-terminated
  std::uint64_t limitedCycles;
  std::uint64_t dspRejectPrecondition;
  std::uint64_t dspRejectDspState;
  std::uint64_t dspRejectOutputEnergy;
  std::uint64_t dspRejectOutputRange;
  std::uint64_t dspRejectOther;
  std::uint64_t limiterImmediateAttacks;
  float limiterMaxAttackStep;
  // Same purpose as padding0: the float before it ends at 676, and the next 64-bit counter starts
  // at 680.
  std::uint32_t padding1;
  std::uint64_t inputSignalCycles;
  std::uint64_t outputSignalCycles;
  std::uint32_t inputSilenceMs;
  std::uint32_t outputSilenceMs;
  float lastInputPeak;
  float lastOutputPeak;
  std::uint32_t writerContexts;
  std::uint32_t writerPeriodFrames;
  std::uint64_t interleavedWrites;
  std::uint64_t deficitUnanchors;
  std::uint64_t idleStops;
  std::uint64_t idleStopFailures;
  std::uint32_t virtualIOClients;
  std::uint32_t ownIOClients;
  std::uint32_t identityChecks;
  std::uint32_t identityTrusted;
  std::uint32_t identityGuestFailures;
  std::uint32_t identityValidityFailures;
  std::uint32_t identityTimeouts;
  std::uint32_t identityGenerationFailures;
  std::int32_t lastGuestStatus;
  std::int32_t lastValidityStatus;
  // 16 slots of 40 bytes take 640 bytes, from 792 up to gapEventCount at 1432.
  CREngineWriterSlot writers[kEngineWriterSlots];
  std::uint64_t gapEventCount;
  // 32 events of 24 bytes take 768 bytes, from 1440 up to 2208.
  CREngineGapEvent gapEvents[kEngineGapEvents];
  std::uint64_t nominalPhaseFrames;
  std::uint64_t anchorPhaseFrames;
  std::uint64_t reportedLatencyFrames;
  std::uint64_t fallbackAnchors;
  std::uint64_t periodUnanchors;
  std::uint64_t cushionReturns;
  std::int64_t writerLeadMinFrames;
};
// The last field starts at 2256 and takes eight bytes. A new field needs its own offset assertion
// and a new total here, and the driver must use the same layout.
static_assert(sizeof(CREngineStats) == 2264);
static_assert(offsetof(CREngineStats, version) == 0);
static_assert(offsetof(CREngineStats, state) == 4);
static_assert(offsetof(CREngineStats, targetDevice) == 8);
static_assert(offsetof(CREngineStats, ratesMatch) == 12);
static_assert(offsetof(CREngineStats, targetSampleRate) == 16);
static_assert(offsetof(CREngineStats, virtualSampleRate) == 24);
static_assert(offsetof(CREngineStats, appliedTrimPpm) == 32);
static_assert(offsetof(CREngineStats, meanPhaseErrorFrames) == 40);
static_assert(offsetof(CREngineStats, targetRateScalar) == 48);
static_assert(offsetof(CREngineStats, ioProcCycles) == 56);
static_assert(offsetof(CREngineStats, renderedCycles) == 64);
static_assert(offsetof(CREngineStats, silentCycles) == 72);
static_assert(offsetof(CREngineStats, missingFrameCycles) == 80);
static_assert(offsetof(CREngineStats, missingFrames) == 88);
static_assert(offsetof(CREngineStats, anchors) == 96);
static_assert(offsetof(CREngineStats, targetDiscontinuities) == 104);
static_assert(offsetof(CREngineStats, writerDiscontinuities) == 112);
static_assert(offsetof(CREngineStats, fillOutOfRange) == 120);
static_assert(offsetof(CREngineStats, dspRejects) == 128);
static_assert(offsetof(CREngineStats, overloads) == 136);
static_assert(offsetof(CREngineStats, targetRestarts) == 144);
static_assert(offsetof(CREngineStats, lastFillFrames) == 152);
static_assert(offsetof(CREngineStats, lastTargetFrames) == 160);
static_assert(offsetof(CREngineStats, lastSafetyOffset) == 164);
static_assert(offsetof(CREngineStats, outputLeft) == 168);
static_assert(offsetof(CREngineStats, outputRight) == 172);
static_assert(offsetof(CREngineStats, mono) == 176);
static_assert(offsetof(CREngineStats, bassMode) == 180);
static_assert(offsetof(CREngineStats, enabled) == 184);
static_assert(offsetof(CREngineStats, outputGain) == 188);
static_assert(offsetof(CREngineStats, underrunPauses) == 192);
static_assert(offsetof(CREngineStats, pausedFrames) == 200);
static_assert(offsetof(CREngineStats, writerResyncs) == 208);
static_assert(offsetof(CREngineStats, writerGaps) == 216);
static_assert(offsetof(CREngineStats, writerGapFrames) == 224);
static_assert(offsetof(CREngineStats, writerGapMax) == 232);
static_assert(offsetof(CREngineStats, concealedHoles) == 240);
static_assert(offsetof(CREngineStats, holeFramesMax) == 248);
static_assert(offsetof(CREngineStats, stallUnanchors) == 256);
static_assert(offsetof(CREngineStats, resetUnanchors) == 264);
static_assert(offsetof(CREngineStats, rateUnanchors) == 272);
static_assert(offsetof(CREngineStats, dataUnanchors) == 280);
static_assert(offsetof(CREngineStats, targetBufferChanges) == 288);
static_assert(offsetof(CREngineStats, cushionCapHits) == 296);
static_assert(offsetof(CREngineStats, cushionSkips) == 304);
static_assert(offsetof(CREngineStats, cushionFrames) == 312);
static_assert(offsetof(CREngineStats, clientRows) == 320);
static_assert(offsetof(CREngineStats, clientCapacity) == 324);
static_assert(offsetof(CREngineStats, clientRegistryFlags) == 328);
static_assert(offsetof(CREngineStats, padding0) == 332);
static_assert(offsetof(CREngineStats, reapedClientRows) == 336);
static_assert(offsetof(CREngineStats, autonomousFallback) == 344);
static_assert(offsetof(CREngineStats, hazardLatched) == 348);
static_assert(offsetof(CREngineStats, targetStartFailures) == 352);
static_assert(offsetof(CREngineStats, lastStartStatus) == 356);
static_assert(offsetof(CREngineStats, targetUID) == 360);
static_assert(offsetof(CREngineStats, limitedCycles) == 616);
static_assert(offsetof(CREngineStats, dspRejectPrecondition) == 624);
static_assert(offsetof(CREngineStats, dspRejectDspState) == 632);
static_assert(offsetof(CREngineStats, dspRejectOutputEnergy) == 640);
static_assert(offsetof(CREngineStats, dspRejectOutputRange) == 648);
static_assert(offsetof(CREngineStats, dspRejectOther) == 656);
static_assert(offsetof(CREngineStats, limiterImmediateAttacks) == 664);
static_assert(offsetof(CREngineStats, limiterMaxAttackStep) == 672);
static_assert(offsetof(CREngineStats, padding1) == 676);
static_assert(offsetof(CREngineStats, inputSignalCycles) == 680);
static_assert(offsetof(CREngineStats, outputSignalCycles) == 688);
static_assert(offsetof(CREngineStats, inputSilenceMs) == 696);
static_assert(offsetof(CREngineStats, outputSilenceMs) == 700);
static_assert(offsetof(CREngineStats, lastInputPeak) == 704);
static_assert(offsetof(CREngineStats, lastOutputPeak) == 708);
static_assert(offsetof(CREngineStats, writerContexts) == 712);
static_assert(offsetof(CREngineStats, writerPeriodFrames) == 716);
static_assert(offsetof(CREngineStats, interleavedWrites) == 720);
static_assert(offsetof(CREngineStats, deficitUnanchors) == 728);
static_assert(offsetof(CREngineStats, idleStops) == 736);
static_assert(offsetof(CREngineStats, idleStopFailures) == 744);
static_assert(offsetof(CREngineStats, virtualIOClients) == 752);
static_assert(offsetof(CREngineStats, ownIOClients) == 756);
static_assert(offsetof(CREngineStats, identityChecks) == 760);
static_assert(offsetof(CREngineStats, identityTrusted) == 764);
static_assert(offsetof(CREngineStats, identityGuestFailures) == 768);
static_assert(offsetof(CREngineStats, identityValidityFailures) == 772);
static_assert(offsetof(CREngineStats, identityTimeouts) == 776);
static_assert(offsetof(CREngineStats, identityGenerationFailures) == 780);
static_assert(offsetof(CREngineStats, lastGuestStatus) == 784);
static_assert(offsetof(CREngineStats, lastValidityStatus) == 788);
static_assert(offsetof(CREngineStats, writers) == 792);
static_assert(offsetof(CREngineStats, gapEventCount) == 1432);
static_assert(offsetof(CREngineStats, gapEvents) == 1440);
static_assert(offsetof(CREngineStats, nominalPhaseFrames) == 2208);
static_assert(offsetof(CREngineStats, anchorPhaseFrames) == 2216);
static_assert(offsetof(CREngineStats, reportedLatencyFrames) == 2224);
static_assert(offsetof(CREngineStats, fallbackAnchors) == 2232);
static_assert(offsetof(CREngineStats, periodUnanchors) == 2240);
static_assert(offsetof(CREngineStats, cushionReturns) == 2248);
static_assert(offsetof(CREngineStats, writerLeadMinFrames) == 2256);

// Validity rules. Every comparison is written so that NaN fails.

// A lower-case hexadecimal digit ('0'-'9', 'a'-'f').
constexpr bool isLowerHexDigit(char c) {
  // Upper case is refused, so equal identifiers have just one spelling and can be compared byte by
  // byte.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A level the driver may hold: 0 (either sign) up to 1.0, finite.
inline bool validLevel(float level) {
  // NaN makes both comparisons false and infinity fails the upper one. The negated form, !(level <
  // 0 || level > 1), looks equivalent but would accept NaN.
  return level >= 0.0f && level <= 1.0f;
}

inline bool validDriverBuildIdentity(const OstrelDriverBuildIdentity& r) {
  if (r.version != 1 || r.reserved != 0) return false;
  // Visits exactly 64 characters. A NUL is not a hex digit, so a shorter identifier padded with
  // zeros is refused too.
  for (char c : r.contractID) {
    if (!isLowerHexDigit(c)) return false;
  }
  return true;
}

inline bool validClientSafetySnapshot(const OstrelClientSafetySnapshot& r) {
  // Summed in 64 bits so that the total cannot wrap. With clientsA 0xFFFFFFFF and clientsB 1, a
  // 32-bit sum would be 0 and match a clients field of 0; here it is 4294967296, which no 32-bit
  // field equals.
  const std::uint64_t clients = std::uint64_t(r.clientsA) + r.clientsB;
  const std::uint64_t flagged = std::uint64_t(r.clientsAFlagged) + r.clientsBFlagged;
  // The per-group checks catch what the totals hide. With A at 1 client and 2 flagged, and B at 3
  // clients and 0 flagged, the totals 4 and 2 look fine, but A has more flagged than clients.
  return r.version == 3 && r.clients == clients && r.clientsFlagged == flagged &&
         r.clientsFlagged <= r.clients && r.clientsA >= r.clientsAFlagged &&
         r.clientsB >= r.clientsBFlagged && r.state < 4;
}

inline bool validOutputVolumeState(const OstrelOutputVolumeState& r) {
  constexpr std::uint64_t kAllOnes = ~std::uint64_t(0);
  if (r.version != 1 && r.version != 2) return false;
  if (r.flag > 1) return false;
  // Zero and all ones are excluded for both counters, so neither value can appear as a real
  // generation in a state that passed.
  if (r.sequence == 0 || r.sequence == kAllOnes) return false;
  // With sequence 7, a generation of 5 or 7 passes and 8 fails.
  if (r.generation == 0 || r.generation == kAllOnes || r.generation > r.sequence) return false;
  if (!validLevel(r.level)) return false;
  return r.version == 1 ? r.muted == 0 : r.muted <= 1;
}

inline bool validGuardedOutputScalar(const OstrelGuardedOutputScalar& r) {
  // The generation limits match those of validOutputVolumeState, so a generation taken from an
  // accepted state passes here. Engine::setVolume also checks the level before it queues the job,
  // and sets kind to 1.
  return r.generation != 0 && r.generation != ~std::uint64_t(0) && validLevel(r.level) &&
         r.kind == 1;
}

// The rule every control record passes before it is written; `mono` and
// `hazardToken` are not checked.
inline bool validEngineControl(const CREngineControl& r) {
  // Records from makeControl meet these conditions by construction: channels 1..64 and distinct,
  // bassMode reset to 0 if above 2, and ceiling and balance finite and clamped. NaN fails the
  // ceiling comparisons and also the fabs one. Testing only the last UID byte is enough to
  // guarantee that a string read stops inside the field.
  return r.version == 3 && r.enabled <= 1 && r.outputLeft >= 1 && r.outputLeft <= 64 &&
         r.outputRight >= 1 && r.outputRight <= 64 && r.outputLeft != r.outputRight &&
         r.bassMode <= 2 && r.ceiling >= 0.0f && r.ceiling <= 1.0f &&
         std::fabs(r.balance) <= 1.0f && r.targetUID[255] == 0;
}

// Serves as the predicate for the statistics read and is run again by judge, which returns its
// default verdict when it fails. Passing says nothing about the fields not named here, such as
// ratesMatch or the writer slots.
inline bool validEngineStats(const CREngineStats& r) {
  // A terminator may be anywhere in the 256 bytes, unlike in the control record, where the last
  // byte must be zero. The search is bounded by the field's size, so a UID without a terminator is
  // refused and not read into the counters behind it.
  return r.version == 17 && r.state <= 4 && r.enabled <= 1 && r.autonomousFallback <= 1 &&
         r.hazardLatched <= 1 && std::memchr(r.targetUID, 0, sizeof r.targetUID) != nullptr;
}

}  // namespace ostrel::audio
