/*
 * Loads, looks up and saves the settings kept for each output device and channel pair: the chosen
 * pair, its level, gain ceiling, balance and name. Loading runs stored dictionaries through accept
 * functions that drop unusable entries and fills a Snapshot; the lookup functions read only that
 * Snapshot and check the values again. A save checks its arguments, takes
 * gSettingsTransactionLock, reads the whole dictionary, changes one entry, writes it back and
 * stamps the schema. The lock must cover that whole sequence, or two saves could each write back a
 * copy without the other's change. Saves return false for a refusal, an entry already present or a
 * failed read-back.
 */
#include "settings/OutputPairs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/cf/Text.h"
#include "settings/internal/Store.h"

namespace ostrel::settings {

namespace {

using detail::noThrow;
using foundation::UserDefaults;

// This key maps a device UID to a [left, right] array. The four below map a device UID to a
// dictionary whose keys look like "3-4". The strings are the stored format, so changing one would
// leave existing settings unread.
constexpr std::string_view kOutputPairsKey = "outputPairs";
constexpr std::string_view kScalarsKey = "outputPairVolumeScalars";
constexpr std::string_view kCeilingsKey = "outputPairGainCeilings";
constexpr std::string_view kBalancesKey = "outputPairBalances";
constexpr std::string_view kNamesKey = "outputPairNames";

// Counted in UTF-16 units after trimming, so a character outside the Basic Multilingual Plane uses
// up two of them.
constexpr std::size_t kMaxNameUnits = 64;

// Default titles that earlier versions stored as names, followed by "<left>–<right>".
constexpr std::array<std::string_view, 10> kLegacyNamePrefixes = {
    "Outputs ",   // English
    "Ausgänge ",  // German
    "出力",       // Japanese, no space
    "Sorties ",   // French
    "Salidas ",   // Spanish
    "Saídas ",    // Portuguese
    "输出 ",      // Simplified Chinese
    "출력 ",      // Korean
    "Uscite ",    // Italian
    "المخرجان ",  // Arabic
};
// The UTF-8 bytes of the dash in default titles, spelled out because it differs from the ASCII
// hyphen that pairKey writes.
constexpr std::string_view kEnDash = "\xE2\x80\x93";

// One run of ASCII digits as a value up to 4294967295; leading zeros do not count.
bool parseChannel(std::string_view digits, std::uint32_t& value) {
  if (digits.empty()) return false;
  std::uint64_t result = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit sum from overflowing: it is at most 4294967295
    // before the next multiplication by ten. "4294967296" fails at its last digit, and value is
    // left untouched.
    if (result > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  value = static_cast<std::uint32_t>(result);
  return true;
}

bool validDeviceUID(std::string_view uid) {
  return !uid.empty() && cf::text::isValidUtf8(uid);
}

// The null test comes first, so callers may pass null defaults and get a refusal.
bool refusedCommon(const UserDefaults* defaults, std::string_view uid, std::uint32_t left,
                   std::uint32_t right) {
  return !defaults || !validDeviceUID(uid) || !OutputPair{left, right}.valid();
}

// A whole number from a number value (reals truncated toward zero); none when it
// does not fit in 64 bits.
std::optional<std::int64_t> integerValue(const cf::Value& value) {
  if (value.is(cf::Type::Integer)) return value.asInt64();
  if (!value.is(cf::Type::Real)) return std::nullopt;
  // A failed conversion becomes NaN, which the next line refuses.
  double d = value.asDouble().value_or(NAN);
  if (!std::isfinite(d)) return std::nullopt;
  d = std::trunc(d);
  // The upper bound is exclusive because 2^63 is a double but does not fit in int64, while -2^63
  // does. Casting a value outside the range would be undefined. Within it, 2.9 gives 2 and -2.9
  // gives -2.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// One channel of a stored [left, right] array; values outside 32 bits are refused,
// not wrapped.
std::optional<std::uint32_t> channelValue(const cf::Value& value) {
  // A stored boolean counts as channel 1 or 0, so [true, 2] reads as left 1, right 2.
  if (value.is(cf::Type::Boolean)) return value.asBool().value_or(false) ? 1u : 0u;
  std::optional<std::int64_t> whole = integerValue(value);
  if (!whole || *whole < 0 || *whole > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return static_cast<std::uint32_t>(*whole);
}

std::optional<OutputPair> storedPair(const cf::Value& value) {
  // The array needs exactly two elements; a shorter or longer one is refused as a whole, not read
  // in part.
  if (!value.is(cf::Type::Array) || value.asArray().size() != 2) return std::nullopt;
  std::optional<std::uint32_t> left = channelValue(value.asArray()[0]);
  std::optional<std::uint32_t> right = channelValue(value.asArray()[1]);
  if (!left || !right) return std::nullopt;
  OutputPair pair{*left, *right};
  if (!pair.valid()) return std::nullopt;
  return pair;
}

// The accept functions share one signature so that loadNested can call any of them; only
// acceptName needs the pair.
std::optional<float> acceptScalar(const cf::Value& value, OutputPair) {
  if (!value.isNumber()) return std::nullopt;
  double level = value.asDouble().value_or(NAN);
  // The level is tested as a double, before narrowing to float could round it.
  if (!detail::isLevel(level)) return std::nullopt;
  return static_cast<float>(level);
}

std::optional<std::uint8_t> acceptCeiling(const cf::Value& value, OutputPair) {
  if (!value.isNumber()) return std::nullopt;
  std::optional<std::int64_t> percent = integerValue(value);
  // The fraction is already gone at this point, so 100.9 is accepted as 100 and 101 is refused.
  // The range check also keeps the cast to eight bits from wrapping, as 256 would to 0.
  if (!percent || *percent < 0 || *percent > 100) return std::nullopt;
  return static_cast<std::uint8_t>(*percent);
}

// Unlike a level, a numeric balance is not dropped for its value: sanitizedBalance turns it into
// the one to use.
std::optional<float> acceptBalance(const cf::Value& value, OutputPair) {
  if (!value.isNumber()) return std::nullopt;
  return detail::sanitizedBalance(value.asDouble().value_or(NAN));
}

std::optional<std::string> acceptName(const cf::Value& value, OutputPair pair) {
  if (!value.is(cf::Type::String)) return std::nullopt;
  std::optional<std::string> name = normalizedOutputPairName(value.asString());
  // A default title stored as a name counts as no name. Under pair 3-4 the text "Outputs 3–4" is
  // dropped, while under 5-6 the same text stays, because there it can only be a chosen name.
  if (!name || isLegacyDefaultOutputPairName(*name, pair.left, pair.right)) return std::nullopt;
  return name;
}

// Reads one per-device dictionary of per-pair values. When two keys name one pair
// (3-4 and 03-4), the canonical key wins, so an older twin never shadows a save.
template <typename T, typename Accept>
void loadNested(const UserDefaults& defaults, std::string_view key, DeviceMap<PairMap<T>>& out,
                Accept accept) {
  std::optional<cf::Dictionary> top = defaults.dictionaryFor(key);
  // With no dictionary under the key, out stays as the caller passed it.
  if (!top) return;
  for (const auto& [uid, inner] : *top) {
    // A malformed device entry is skipped on its own; the other devices still load.
    if (!validDeviceUID(uid) || !inner.is(cf::Type::Dictionary)) continue;
    PairMap<T> pairs;
    for (const auto& [entryKey, value] : inner.asDictionary()) {
      const foundation::Result<OutputPair> parsed = parsePairKey(entryKey);
      if (!parsed) continue;
      const OutputPair pair = *parsed;
      std::optional<T> accepted = accept(value, pair);
      if (!accepted) continue;
      // emplace keeps the value that is already there, and accepted is copied because the lines
      // below may still need it. If "03-4" came first, "3-4" replaces it; if "3-4" came first,
      // "03-4" is ignored. A canonical entry with an unusable value never gets this far, so its
      // twin then stands.
      auto [it, inserted] = pairs.emplace(pair, *accepted);
      if (!inserted && entryKey == pairKey(pair.left, pair.right))
        it->second = std::move(*accepted);
    }
    // A device without a single usable entry gets no map at all.
    if (!pairs.empty()) out[uid] = std::move(pairs);
  }
}

// The result points into the given map and is valid only while that entry exists; null means that
// the device or the pair is unknown.
template <typename T>
const T* lookup(const DeviceMap<PairMap<T>>& map, std::string_view uid, std::uint32_t left,
                std::uint32_t right) {
  auto device = map.find(std::string(uid));
  if (device == map.end()) return nullptr;
  auto entry = device->second.find(OutputPair{left, right});
  return entry == device->second.end() ? nullptr : &entry->second;
}

// Compares parsed channels, not text, so "03-4" names the pair 3-4. A key that does not parse
// names no pair.
bool namesPair(const std::string& key, OutputPair pair) {
  const foundation::Result<OutputPair> parsed = parsePairKey(key);
  return parsed && *parsed == pair;
}

// Looks at keys only: an entry whose value could not be loaded still counts as present and blocks
// an if-absent save.
bool hasEntryFor(const cf::Dictionary& inner, OutputPair pair) {
  for (const auto& [key, value] : inner)
    if (namesPair(key, pair)) return true;
  return false;
}

// Removes every key that names the pair, the canonical one and its twins.
void removeEntriesFor(cf::Dictionary& inner, OutputPair pair) {
  std::erase_if(inner, [&](const auto& entry) { return namesPair(entry.first, pair); });
}

cf::Dictionary topDictionary(const UserDefaults& defaults, std::string_view key) {
  return defaults.dictionaryFor(key).value_or(cf::Dictionary());
}

cf::Dictionary innerDictionary(const cf::Dictionary& top, std::string_view uid) {
  auto it = top.find(std::string(uid));
  // Anything but a dictionary is treated as empty, so the next save for this device replaces it.
  if (it == top.end() || !it->second.is(cf::Type::Dictionary)) return {};
  return it->second.asDictionary();
}

// The number stored under the pair's key, as a fresh read of the dictionary finds it.
const cf::Value* storedNumber(const std::optional<cf::Dictionary>& top, std::string_view uid,
                              OutputPair pair) {
  if (!top) return nullptr;
  auto device = top->find(std::string(uid));
  if (device == top->end() || !device->second.is(cf::Type::Dictionary)) return nullptr;
  // Looks up the canonical key alone, since that is the one saveNested has just written.
  const cf::Value* value = device->second.find(pairKey(pair.left, pair.right));
  return value && value->isNumber() ? value : nullptr;
}

// Writes one per-pair value; the caller holds the lock. Verify runs on the stored
// number after the schema stamp has read back.
template <typename Verify>
bool saveNested(UserDefaults& defaults, std::string_view topKey, std::string_view uid,
                OutputPair pair, const cf::Value& value, bool ifAbsent, Verify verify) {
  // Both levels are read in full and written back in full, which keeps the other devices and
  // pairs.
  cf::Dictionary top = topDictionary(defaults, topKey);
  cf::Dictionary inner = innerDictionary(top, uid);
  if (ifAbsent && hasEntryFor(inner, pair)) return false;
  // Drops the twins as well, so one key per pair is left: {"03-4": 0.5} becomes {"3-4": 0.7} when
  // 0.7 is saved for 3-4.
  removeEntriesFor(inner, pair);
  inner.insert_or_assign(pairKey(pair.left, pair.right), value);
  top.insert_or_assign(std::string(uid), cf::Value::dictionary(std::move(inner)));
  defaults.setObject(topKey, cf::Value::dictionary(std::move(top)));
  detail::stampSchema(defaults);
  // Levels change often: the defaults' own schedule flushes them.
  if (!detail::schemaReadsBack(defaults)) return false;
  // Kept in a local because storedNumber returns a pointer that is used on the lines after it.
  const std::optional<cf::Dictionary> readBack = defaults.dictionaryFor(topKey);
  const cf::Value* stored = storedNumber(readBack, uid, pair);
  return stored && verify(*stored);
}

bool saveOutputPairImpl(UserDefaults* defaults, std::string_view uid, std::uint32_t left,
                        std::uint32_t right, bool ifAbsent) {
  if (refusedCommon(defaults, uid, left, right)) return false;
  cf::Dictionary top = topDictionary(*defaults, kOutputPairsKey);
  // Any value under the UID counts as present, even one that storedPair would refuse.
  if (ifAbsent && top.count(std::string(uid)) != 0) return false;
  top.insert_or_assign(std::string(uid), cf::Value::array({cf::Value::unsignedInteger(left),
                                                           cf::Value::unsignedInteger(right)}));
  defaults->setObject(kOutputPairsKey, cf::Value::dictionary(std::move(top)));
  detail::stampSchema(*defaults);
  // Written out at once, unlike the per-pair numbers in saveNested, which wait for the defaults'
  // own schedule.
  defaults->synchronize();
  return detail::schemaReadsBack(*defaults);
}

bool saveOutputPairScalarImpl(UserDefaults* defaults, std::string_view uid, std::uint32_t left,
                              std::uint32_t right, float level, bool ifAbsent) {
  if (refusedCommon(defaults, uid, left, right) || !detail::isLevel(level)) return false;
  if (level == 0) level = 0;  // negative zero is stored as 0
  return saveNested(*defaults, kScalarsKey, uid, OutputPair{left, right}, cf::Value::real32(level),
                    ifAbsent, [&](const cf::Value& stored) {
                      // The tolerance allows for rounding on the way through storage. An
                      // unreadable number becomes NaN, for which the comparison is false, so the
                      // save reports failure.
                      return std::fabs(stored.asDouble().value_or(NAN) - level) <= 1e-6;
                    });
}

bool saveOutputPairBalanceImpl(UserDefaults* defaults, std::string_view uid, std::uint32_t left,
                               std::uint32_t right, float balance, bool ifAbsent) {
  if (refusedCommon(defaults, uid, left, right)) return false;
  // The sanitized value is both what gets stored and what the read-back is compared with;
  // comparing with the raw argument would fail whenever the two differ.
  float stored = detail::sanitizedBalance(balance);
  return saveNested(*defaults, kBalancesKey, uid, OutputPair{left, right},
                    cf::Value::real32(stored), ifAbsent, [&](const cf::Value& value) {
                      float readBack = detail::toFloat(value.asDouble().value_or(NAN));
                      return std::fabs(readBack - stored) <= 1e-6f;
                    });
}

bool saveOutputPairNameImpl(UserDefaults* defaults, std::string_view uid, std::uint32_t left,
                            std::uint32_t right, std::string_view name, bool ifAbsent) {
  if (refusedCommon(defaults, uid, left, right) || !cf::text::isValidUtf8(name)) return false;
  OutputPair pair{left, right};
  // Trimmed separately, because normalizedOutputPairName gives none both for a blank name and for
  // an unacceptable one, and the two are handled differently below.
  std::string trimmed = cf::text::trimWhitespaceAndNewlines(name);
  std::optional<std::string> normalized = normalizedOutputPairName(trimmed);
  // A blank name, or the pair's own default title, asks for the stored name to go.
  bool removal = false;
  if (!normalized) {
    // Text that is too long or holds control characters is refused and the stored name stays,
    // while a blank one removes it. For 65 letters the result is false; for two spaces the name
    // goes. An if-absent save never removes anything.
    if (!trimmed.empty() || ifAbsent) return false;
    removal = true;
  } else if (isLegacyDefaultOutputPairName(*normalized, left, right)) {
    if (ifAbsent) return false;
    removal = true;
  }

  cf::Dictionary top = topDictionary(*defaults, kNamesKey);
  cf::Dictionary inner = innerDictionary(top, uid);
  if (ifAbsent && hasEntryFor(inner, pair)) return false;
  // Needed for a removal too: a twin such as "03-4" left behind would bring the old name back at
  // the next load.
  removeEntriesFor(inner, pair);
  if (!removal) inner.insert_or_assign(pairKey(left, right), cf::Value::string(*normalized));
  // A device whose last name is gone loses its entry, so no empty dictionaries pile up.
  if (inner.empty())
    top.erase(std::string(uid));
  else
    top.insert_or_assign(std::string(uid), cf::Value::dictionary(std::move(inner)));
  defaults->setObject(kNamesKey, cf::Value::dictionary(std::move(top)));
  detail::stampSchema(*defaults);
  defaults->synchronize();
  return detail::schemaReadsBack(*defaults);
}

// Runs one implementation under the store's lock.
template <typename Body>
bool locked(Body&& body) {
  // The guard is created inside the wrapped body, so the lock is released before an exception gets
  // out to noThrow, whose fallback here is false.
  return noThrow(
      [&] {
        std::lock_guard lock(gSettingsTransactionLock);
        return body();
      },
      false);
}

}  // namespace

std::string pairKey(std::uint32_t left, std::uint32_t right) {
  // The longest text is "4294967295-4294967295", 21 characters and the terminator, so 32 bytes are
  // enough.
  char text[32];
  // %u writes no leading zeros, which makes this the one canonical spelling of a pair.
  std::snprintf(text, sizeof text, "%u-%u", left, right);
  return text;
}

foundation::Result<OutputPair> parsePairKey(std::string_view key) {
  using Parsed = foundation::Result<OutputPair>;
  const std::size_t dash = key.find('-');
  // An empty key has no hyphen and stops at the first test, so key.size() - 1 is not reached with
  // size zero. "-4" stops at the second test and "3-" at the third.
  if (dash == std::string_view::npos || dash == 0 || dash == key.size() - 1)
    return Parsed::failure("not two channels joined by one hyphen");
  const std::string_view rest = key.substr(dash + 1);
  // A second hyphen is refused here, as in "1-2-3".
  if (rest.find('-') != std::string_view::npos)
    return Parsed::failure("not two channels joined by one hyphen");
  OutputPair parsed;
  // Leading zeros are accepted, so "03-4" gives 3 and 4; that is how two keys can name one pair.
  if (!parseChannel(key.substr(0, dash), parsed.left) || !parseChannel(rest, parsed.right))
    return Parsed::failure("a channel is not a number from 1 to 4294967295");
  if (!parsed.valid()) return Parsed::failure("the two channels are the same");
  return parsed;
}

std::optional<std::string> normalizedOutputPairName(std::string_view name) {
  return noThrow(
      [&]() -> std::optional<std::string> {
        std::string trimmed = cf::text::trimWhitespaceAndNewlines(name);
        // The length is taken after trimming, so surrounding blanks do not count towards the
        // limit; spaces inside the name stay.
        if (trimmed.empty() || cf::text::utf16Length(trimmed) > kMaxNameUnits ||
            cf::text::hasControlOrFormatCharacter(trimmed))
          return std::nullopt;
        return trimmed;
      },
      std::optional<std::string>());
}

bool isLegacyDefaultOutputPairName(std::string_view name, std::uint32_t left, std::uint32_t right) {
  std::string suffix = std::to_string(left);
  suffix += kEnDash;
  suffix += std::to_string(right);
  // The size test comes first because the subtraction would wrap for a name shorter than the
  // suffix.
  if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
    return false;
  std::string_view prefix = name.substr(0, name.size() - suffix.size());
  // The rest must equal a prefix in full. "Outputs 11–2" also ends in "1–2", but for the pair 1-2
  // it leaves "Outputs 1", which is no prefix, so it is not taken for that pair's default title.
  for (std::string_view legacy : kLegacyNamePrefixes)
    if (prefix == legacy) return true;
  return false;
}

std::optional<float> outputPairScalar(const Snapshot& snapshot, std::string_view uid,
                                      std::uint32_t left, std::uint32_t right) {
  const float* level = lookup(snapshot.outputPairVolumeScalars, uid, left, right);
  // Checked again on reading, so a snapshot filled by other means than loadOutputPairs gives none
  // instead of a value out of range.
  if (!level || !detail::isLevel(*level)) return std::nullopt;
  return *level;
}

std::optional<std::uint8_t> outputPairGainCeilingPercent(const Snapshot& snapshot,
                                                         std::string_view uid, std::uint32_t left,
                                                         std::uint32_t right) {
  const std::uint8_t* percent = lookup(snapshot.outputPairGainCeilings, uid, left, right);
  if (!percent || *percent > 100) return std::nullopt;
  return *percent;
}

std::optional<float> outputPairBalance(const Snapshot& snapshot, std::string_view uid,
                                       std::uint32_t left, std::uint32_t right) {
  const float* balance = lookup(snapshot.outputPairBalances, uid, left, right);
  // A balance that is not finite gives none, but a finite one out of range is pulled in: 1.5
  // becomes 1.
  if (!balance || !std::isfinite(*balance)) return std::nullopt;
  return std::clamp(*balance, -1.0f, 1.0f);
}

float resolvedOutputPairBalance(const Snapshot& snapshot, std::string_view uid, std::uint32_t left,
                                std::uint32_t right) {
  // Tests for presence, not for a nonzero value, so a pair's own balance of 0 wins over the
  // general one.
  if (std::optional<float> own = outputPairBalance(snapshot, uid, left, right)) return *own;
  return detail::sanitizedBalance(snapshot.balance);
}

std::optional<std::string> outputPairName(const Snapshot& snapshot, std::string_view uid,
                                          std::uint32_t left, std::uint32_t right) {
  const std::string* name = lookup(snapshot.outputPairNames, uid, left, right);
  if (!name || name->empty()) return std::nullopt;
  return *name;
}

bool saveOutputPair(UserDefaults* defaults, std::string_view uid, std::uint32_t left,
                    std::uint32_t right) {
  // Refusing bad arguments here avoids waiting for the lock; the implementation repeats the check
  // for itself. The other public saves follow the same pattern.
  if (refusedCommon(defaults, uid, left, right)) return false;
  return locked([&] { return saveOutputPairImpl(defaults, uid, left, right, false); });
}

bool saveOutputPairIfAbsent(UserDefaults* defaults, std::string_view uid, std::uint32_t left,
                            std::uint32_t right) {
  if (refusedCommon(defaults, uid, left, right)) return false;
  // The presence test runs under the same lock as the write, so no other save that takes the lock
  // can slip in between.
  return locked([&] { return saveOutputPairImpl(defaults, uid, left, right, true); });
}

bool saveOutputPairScalar(UserDefaults* defaults, std::string_view uid, std::uint32_t left,
                          std::uint32_t right, float level) {
  if (refusedCommon(defaults, uid, left, right) || !detail::isLevel(level)) return false;
  return locked([&] { return saveOutputPairScalarImpl(defaults, uid, left, right, level, false); });
}

bool saveOutputPairScalarIfAbsent(UserDefaults* defaults, std::string_view uid, std::uint32_t left,
                                  std::uint32_t right, float level) {
  if (refusedCommon(defaults, uid, left, right) || !detail::isLevel(level)) return false;
  return locked([&] { return saveOutputPairScalarImpl(defaults, uid, left, right, level, true); });
}

// Does not take the lock: the caller must hold it, as saveOutputPairGainCeiling does through
// locked. It has its own noThrow, so a direct caller gets the same false fallback.
bool saveOutputPairGainCeilingImpl(UserDefaults* defaults, std::string_view uid, std::uint32_t left,
                                   std::uint32_t right, std::uint8_t percent, bool ifAbsent) {
  if (refusedCommon(defaults, uid, left, right) || percent > 100) return false;
  return noThrow(
      [&] {
        return saveNested(*defaults, kCeilingsKey, uid, OutputPair{left, right},
                          cf::Value::integer(percent), ifAbsent, [&](const cf::Value& stored) {
                            std::optional<std::int64_t> readBack = integerValue(stored);
                            // Whole percentages are compared exactly, with no tolerance as for
                            // levels and balances.
                            return readBack && *readBack == percent;
                          });
      },
      false);
}

bool saveOutputPairGainCeiling(UserDefaults* defaults, std::string_view uid, std::uint32_t left,
                               std::uint32_t right, std::uint8_t percent) {
  if (refusedCommon(defaults, uid, left, right) || percent > 100) return false;
  return locked(
      [&] { return saveOutputPairGainCeilingImpl(defaults, uid, left, right, percent, false); });
}

bool saveOutputPairBalance(UserDefaults* defaults, std::string_view uid, std::uint32_t left,
                           std::uint32_t right, float balance) {
  // The balance itself is no ground for refusal, since the implementation sanitizes it before
  // storing.
  if (refusedCommon(defaults, uid, left, right)) return false;
  return locked(
      [&] { return saveOutputPairBalanceImpl(defaults, uid, left, right, balance, false); });
}

bool saveOutputPairBalanceIfAbsent(UserDefaults* defaults, std::string_view uid, std::uint32_t left,
                                   std::uint32_t right, float balance) {
  if (refusedCommon(defaults, uid, left, right)) return false;
  return locked(
      [&] { return saveOutputPairBalanceImpl(defaults, uid, left, right, balance, true); });
}

bool saveOutputPairName(UserDefaults* defaults, std::string_view uid, std::uint32_t left,
                        std::uint32_t right, std::string_view name) {
  // Only the defaults, the UID and the channels are checked here; the text is judged under the
  // lock, because it decides between storing, removing and refusing.
  if (refusedCommon(defaults, uid, left, right)) return false;
  return locked([&] { return saveOutputPairNameImpl(defaults, uid, left, right, name, false); });
}

bool saveOutputPairNameIfAbsent(UserDefaults* defaults, std::string_view uid, std::uint32_t left,
                                std::uint32_t right, std::string_view name) {
  if (refusedCommon(defaults, uid, left, right)) return false;
  return locked([&] { return saveOutputPairNameImpl(defaults, uid, left, right, name, true); });
}

namespace detail {

// Takes no lock and does not clear the snapshot: entries already in it stay unless a stored one
// for the same device replaces them.
void loadOutputPairs(const UserDefaults& defaults, Snapshot& snapshot) {
  if (std::optional<cf::Dictionary> pairs = defaults.dictionaryFor(kOutputPairsKey)) {
    for (const auto& [uid, value] : *pairs) {
      if (!validDeviceUID(uid)) continue;
      if (std::optional<OutputPair> pair = storedPair(value)) snapshot.outputPairs[uid] = *pair;
    }
  }
  // Each key is loaded independently, so a missing or damaged dictionary costs only its own
  // setting.
  loadNested(defaults, kScalarsKey, snapshot.outputPairVolumeScalars, acceptScalar);
  loadNested(defaults, kCeilingsKey, snapshot.outputPairGainCeilings, acceptCeiling);
  loadNested(defaults, kBalancesKey, snapshot.outputPairBalances, acceptBalance);
  loadNested(defaults, kNamesKey, snapshot.outputPairNames, acceptName);
}

}  // namespace detail

}  // namespace ostrel::settings
