// The engine statistics record as support evidence reads it: the fixed list
// of (name, value text) pairs that evidence lines and the support report print.
// Internal to the diagnostics.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/DriverRecords.h"

namespace ostrel::diagnostics {

using audio::CREngineStats;

// How a scalar field is stored and printed.
enum class FieldType : std::uint8_t { u32, i32, u64, i64, f32, f64 };

// One scalar field of the record: its printed name, byte offset and type.
struct StatsFieldSpec {
  const char* name;
  std::uint16_t offset;
  FieldType type;
};

// One printed pair; the name has static storage.
using StatsField = std::pair<const char*, std::string>;

// The 91 scalar fields in printing order (the fields after the gap records
// come before the writer slots).
std::span<const StatsFieldSpec> statsFieldTable();

// The scalar fields, then "writer1".."writer16" for the slots in use, then
// gapEventCount. Reads the bytes little-endian and never validates them.
std::vector<StatsField> statsFields(const CREngineStats& stats);

}  // namespace ostrel::diagnostics
