/*
 * Turns compatibility records into one canonical form, driven by tables that pair each key with a
 * rule and a bound. canonicalRecord walks the main table through copyFields, which has
 * canonicalField check each value; the two array fields come back into copyFields with a table of
 * their own. Keys outside the tables are dropped, and one missing or bad field refuses the record.
 * currentSnapshot applies this to a list, then sorts, removes duplicates and caps, in that order,
 * because the last two steps rely on the sorted order.
 */
#include "support/CompatibilityRecord.h"

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/cf/Text.h"
#include "support/RecordValues.h"

namespace ostrel::support {

namespace {

using support::kMaxWholeNumber;

enum class Kind {
  date,
  sessionId,
  count,
  positiveCount,
  text,
  flag,
  executableHash,
  bundleId,
  teamId,
  audioClients,
  halDrivers,
};

// One table row: the key to look up, the rule for its value and the limit that rule takes. Some
// rules ignore `bound`: executableHash and teamID have 24 and 10 written into their own functions,
// so changing the row alone has no effect.
struct Field {
  const char* key;
  Kind kind;
  std::uint64_t bound;  // units for texts, value for counts, items for arrays
};

// Each row is required, since copyFields fails on an absent key. Adding a row therefore makes
// canonicalRecord refuse records written without that key.
constexpr Field kRecordFields[] = {
    {"date", Kind::date, 0},
    {"sessionId", Kind::sessionId, 0},
    {"sessionSequence", Kind::positiveCount, kMaxWholeNumber},
    {"recordSequence", Kind::positiveCount, kMaxWholeNumber},
    {"appExecutableId", Kind::executableHash, 24},
    {"osVersion", Kind::text, 128},
    {"osBuild", Kind::text, 64},
    {"appVersion", Kind::text, 64},
    {"appBuild", Kind::text, 64},
    {"appHashState", Kind::text, 48},
    {"driverExecutableId", Kind::executableHash, 24},
    {"driverVersion", Kind::text, 64},
    {"driverBuild", Kind::text, 64},
    {"driverContract", Kind::text, 64},
    {"driverHashState", Kind::text, 48},
    {"targetState", Kind::text, 48},
    {"targetManufacturer", Kind::text, 128},
    {"targetModel", Kind::text, 128},
    {"targetTransport", Kind::text, 48},
    {"targetInputChannels", Kind::count, 4096},
    {"targetOutputChannels", Kind::count, 4096},
    {"targetRateMilliHz", Kind::count, 1000000000000ull},
    {"targetBufferFrames", Kind::count, 1048576},
    {"targetOutputLeft", Kind::count, 4096},
    {"targetOutputRight", Kind::count, 4096},
    {"audioClients", Kind::audioClients, 12},
    {"clientState", Kind::text, 48},
    {"triggerFaultId", Kind::text, 48},
    {"triggerFaultOutcome", Kind::text, 48},
    {"clientAgeMilliseconds", Kind::count, kMaxWholeNumber},
    {"clientsTruncated", Kind::flag, 0},
    {"halDrivers", Kind::halDrivers, 24},
    {"halState", Kind::text, 48},
    {"halTruncated", Kind::flag, 0},
};

constexpr Field kClientFields[] = {
    {"bundleId", Kind::bundleId, 255},
    {"version", Kind::text, 64},
    {"resolution", Kind::text, 48},
};

constexpr Field kHALFields[] = {
    {"bundleId", Kind::bundleId, 255},
    {"version", Kind::text, 64},
    {"teamId", Kind::teamId, 10},
    {"signature", Kind::text, 48},
};

constexpr std::size_t kMaxInput = 32;
constexpr std::size_t kMaxKept = 16;
constexpr double kMaxAgeSeconds = 86400.0;

// Refuses the empty string as well. Length counts UTF-16 units, not bytes: an emoji outside the
// basic plane takes two units but four UTF-8 bytes.
bool boundedString(const cf::Value& value, std::uint64_t maxUnits) {
  if (!value.is(cf::Type::String)) return false;
  const std::string& s = value.asString();
  return !s.empty() && cf::text::utf16Length(s) <= maxUnits &&
         !cf::text::hasControlOrFormatCharacter(s);
}

bool allOf(std::string_view s, bool (*test)(char)) {
  return std::all_of(s.begin(), s.end(), test);
}

bool executableHash(const cf::Value& value) {
  if (!boundedString(value, 24)) return false;
  const std::string& s = value.asString();
  return s == "unavailable" || (s.size() == 24 && allOf(s, [](char c) {
                                  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                                }));
}

bool bundleID(const cf::Value& value, std::uint64_t maxUnits) {
  return boundedString(value, maxUnits) && support::reverseDNSBundleID(value.asString());
}

bool teamID(const cf::Value& value) {
  if (!boundedString(value, 10)) return false;
  const std::string& s = value.asString();
  return s == "unknown" || (s.size() == 10 && allOf(s, [](char c) {
                              return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                            }));
}

// Declared ahead because the calls form a loop: copyFields, canonicalField, canonicalItems,
// copyFields. It ends after one level, as neither item table has a row of an array kind.
bool copyFields(cf::Dictionary& out, const cf::Value& in, std::span<const Field> fields);

// One element that isn't a dictionary or breaks an item rule refuses the entire array, and with it
// the record. An empty array is valid.
std::optional<cf::Value> canonicalItems(const cf::Value& value, std::uint64_t maxItems,
                                        std::span<const Field> itemFields) {
  if (!value.is(cf::Type::Array) || value.asArray().size() > maxItems) return std::nullopt;
  cf::Array items;
  items.reserve(value.asArray().size());
  for (const cf::Value& element : value.asArray()) {
    if (!element.is(cf::Type::Dictionary)) return std::nullopt;
    cf::Dictionary item;
    if (!copyFields(item, element, itemFields)) return std::nullopt;
    items.push_back(cf::Value::dictionary(std::move(item)));
  }
  return cf::Value::array(std::move(items));
}

// The canonical form of one field's value; nullopt when it breaks its rule.
std::optional<cf::Value> canonicalField(const cf::Value& value, const Field& field) {
  switch (field.kind) {
    case Kind::date:
      if (support::finiteDate(value)) return value;
      return std::nullopt;
    case Kind::sessionId: {
      auto id = support::canonicalSessionId(value);
      if (id) return cf::Value::string(*id);
      return std::nullopt;
    }
    case Kind::count:
    case Kind::positiveCount:
      // The number is rebuilt as an unsigned integer instead of being passed on, so counts come
      // out in one representation.
      if (support::exactNumber(value, field.bound, field.kind == Kind::positiveCount)) {
        return cf::Value::unsignedInteger(*support::integralValue(value));
      }
      return std::nullopt;
    case Kind::text:
      if (boundedString(value, field.bound)) return value;
      return std::nullopt;
    case Kind::flag:
      if (value.is(cf::Type::Boolean)) return cf::Value::boolean(*value.asBool());
      return std::nullopt;
    case Kind::executableHash:
      if (executableHash(value)) return value;
      return std::nullopt;
    case Kind::bundleId:
      if (bundleID(value, field.bound)) return value;
      return std::nullopt;
    case Kind::teamId:
      if (teamID(value)) return value;
      return std::nullopt;
    case Kind::audioClients:
      return canonicalItems(value, field.bound, kClientFields);
    case Kind::halDrivers:
      return canonicalItems(value, field.bound, kHALFields);
  }
  return std::nullopt;
}

// On failure `out` may already hold the fields copied so far, so a caller must discard it, as both
// callers here do.
bool copyFields(cf::Dictionary& out, const cf::Value& in, std::span<const Field> fields) {
  for (const Field& field : fields) {
    const cf::Value* value = in.find(field.key);
    if (value == nullptr) return false;
    auto canonical = canonicalField(*value, field);
    if (!canonical) return false;
    out[field.key] = std::move(*canonical);
  }
  return true;
}

// A canonical record with its identity copied out for sorting. sortKey returns references into the
// entry, so its result must not outlive the entry or be used once the entry is moved from.
struct Entry {
  std::uint64_t sessionSequence;
  std::string sessionId;
  std::uint64_t recordSequence;
  cf::Value record;

  auto sortKey() const { return std::tie(sessionSequence, sessionId, recordSequence); }
};

// Keeps kMaxKept entries: the last-sorting record of each of the
// last-sorting sessions first, then the last-sorting records of the rest.
std::vector<Entry> cappedCompatibilityRecords(std::vector<Entry> entries) {
  // `entries` must already be sorted by sortKey, since both passes walk back from the end. With 20
  // entries from 3 sessions, the first pass takes 3 and the second 13 more. With 16 or more
  // sessions the first pass fills all the places.
  std::vector<bool> taken(entries.size(), false);
  std::size_t count = 0;
  std::set<std::pair<std::uint64_t, std::string>> sessions;
  for (std::size_t i = entries.size(); i-- > 0 && count < kMaxKept;) {
    if (sessions.emplace(entries[i].sessionSequence, entries[i].sessionId).second) {
      taken[i] = true;
      ++count;
    }
  }
  for (std::size_t i = entries.size(); i-- > 0 && count < kMaxKept;) {
    if (!taken[i]) {
      taken[i] = true;
      ++count;
    }
  }
  std::vector<Entry> kept;
  kept.reserve(count);
  // Walks forward so the kept records stay in sorted order, whichever pass took them.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (taken[i]) kept.push_back(std::move(entries[i]));
  }
  return kept;
}

std::vector<Entry> filteredRecords(const cf::Array& input, double now, bool& changed) {
  std::vector<Entry> entries;
  entries.reserve(input.size());
  for (const cf::Value& element : input) {
    auto canonical = canonicalRecord(element);
    // A record exactly 86,400 seconds old stays. One dated after `now` has a negative age and
    // stays too.
    if (!canonical || now - *canonical->find("date")->asDate() > kMaxAgeSeconds) {
      changed = true;
      continue;
    }
    if (!(*canonical == element)) changed = true;
    // Braced initialisers are evaluated left to right, so the three lookups finish before the
    // record is moved out of `canonical`. Putting the record first would make them read a
    // moved-from value.
    entries.push_back({*canonical->find("sessionSequence")->asUInt64(),
                       canonical->find("sessionId")->asString(),
                       *canonical->find("recordSequence")->asUInt64(), std::move(*canonical)});
  }

  std::vector<Entry> sorted = entries;
  // Stable, so that among records with the same key the first in the input stays first and is the
  // one kept below.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Entry& a, const Entry& b) { return a.sortKey() < b.sortKey(); });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!(sorted[i].record == entries[i].record)) {
      changed = true;
      break;
    }
  }

  std::vector<Entry> unique;
  unique.reserve(sorted.size());
  for (Entry& entry : sorted) {
    // Equal keys are neighbours after the sort, so comparing with the last kept entry is enough.
    // The later record is dropped even when its other fields differ.
    if (!unique.empty() && unique.back().sortKey() == entry.sortKey()) {
      changed = true;
      continue;
    }
    unique.push_back(std::move(entry));
  }
  return unique;
}

}  // namespace

std::optional<cf::Value> canonicalRecord(const cf::Value& value) {
  if (!value.is(cf::Type::Dictionary)) return std::nullopt;
  cf::Dictionary out;
  if (!copyFields(out, value, kRecordFields)) return std::nullopt;
  return cf::Value::dictionary(std::move(out));
}

cf::Value currentSnapshot(const cf::Value& records, std::optional<double> now, bool* changed) {
  bool differs = false;
  cf::Array result;
  if (records.is(cf::Type::Array)) {
    // A list of 33 or more isn't cut to size: the result is empty and marked as changed, with no
    // element looked at.
    if (records.asArray().size() > kMaxInput) {
      differs = true;
    } else {
      auto entries = filteredRecords(records.asArray(),
                                     now ? *now : support::currentTimeSince2001(), differs);
      if (entries.size() > kMaxKept) {
        entries = cappedCompatibilityRecords(std::move(entries));
        differs = true;
      }
      result.reserve(entries.size());
      for (Entry& entry : entries) result.push_back(std::move(entry.record));
    }
  }
  if (changed != nullptr) *changed = differs;
  return cf::Value::array(std::move(result));
}

}  // namespace ostrel::support
