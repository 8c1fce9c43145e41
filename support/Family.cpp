/*
 * Keeps one row of constants per record family and hands a record to the validator named in its
 * row. The lookup compares the family stored in each row, so the rows may stand in any order. The
 * table is constant, so a pointer to a row stays good for the life of the program, and
 * canonicalising goes through the same lookup.
 */
#include "support/Family.h"

#include "support/AudioEpisode.h"
#include "support/CompatibilityRecord.h"
#include "support/CrashRecord.h"
#include "support/EventRecord.h"
#include "support/SystemRecord.h"

namespace ostrel::support {

namespace {

constexpr FamilyInfo kFamilies[] = {
    {Family::events, "eventSequence", 1280, FamilyKind::writeOnce, "last_route",
     &support::canonicalEvent},
    {Family::compatibility, "recordSequence", 24576, FamilyKind::writeOnce, "last_compatibility",
     &support::canonicalRecord},
    {Family::audio, "sequence", 32768, FamilyKind::revisable, "last_audio", &canonicalAudioEpisode},
    {Family::system, "recordSequence", 32768, FamilyKind::revisable, "last_system",
     &canonicalSystemRecord},
    {Family::crashes, "recordSequence", 131072, FamilyKind::writeOnce, "last_crash",
     &canonicalCrashRecord},
};

}  // namespace

const FamilyInfo* familyInfo(Family family) {
  for (const FamilyInfo& info : kFamilies) {
    if (info.family == family) return &info;
  }
  return nullptr;
}

std::optional<cf::Value> canonical(Family family, const cf::Value& value) {
  const FamilyInfo* info = familyInfo(family);
  // The enum's 32 bits can hold a number without a row, such as 9.
  if (info == nullptr) return std::nullopt;
  try {
    return info->canonicalise(value);
  } catch (const std::exception&) {  // only allocation can fail; the record is then refused
    return std::nullopt;
  }
}

}  // namespace ostrel::support
