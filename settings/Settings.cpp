/*
 * Reads the user settings out of the user defaults into a Snapshot and writes single settings
 * back, with a separate journal that has a say in whether volume control is on. A load holds
 * gSettingsTransactionLock while it settles the onboarding baseline, reads the plain values,
 * weighs the journal, migrates older keys and finally reads the output pairs. Most saves pass
 * through saveTransaction, but volume control has its own sequence because two stores must stay in
 * step. Helpers that write through a UserDefaults reference expect the caller to hold the lock.
 * CachedSettings wraps load and compares stamps taken before and after it to decide whether the
 * result may be reused.
 */
#include "settings/Settings.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <exception>

#include "platform/cf/Text.h"
#include "platform/fs/Files.h"
#include "settings/VolumeIntentJournal.h"
#include "settings/internal/Store.h"

namespace ostrel::settings {

std::mutex gSettingsTransactionLock;

namespace detail {

// Converting a double beyond float's range is undefined in C++, so those cases are settled before
// the cast: 1e39 becomes infinity and -1e39 minus infinity.
float toFloat(double value) {
  if (std::isnan(value)) return NAN;
  if (value > FLT_MAX) return INFINITY;
  if (value < -FLT_MAX) return -INFINITY;
  return static_cast<float>(value);
}

// Finiteness is tested after narrowing, so 1e39 turns into infinity and gives 0, while 3.0 is
// merely out of range and clamps to 1.
float sanitizedBalance(double value) {
  float narrowed = toFloat(value);
  if (!std::isfinite(narrowed)) return 0;
  return std::clamp(narrowed, -1.0f, 1.0f);
}

}  // namespace detail

namespace {

using detail::kSchemaKey;
using detail::noThrow;
using detail::schemaReadsBack;
using detail::stampSchema;
using foundation::UserDefaults;

constexpr std::string_view kTargetUIDKey = "targetDeviceUID";
constexpr std::string_view kCorvaleTargetUIDKey = "corvaleTargetDeviceUID";
constexpr std::string_view kVolumeEnabledKey = "volumeEnabled";
constexpr std::string_view kMonoEnabledKey = "monoEnabled";
constexpr std::string_view kShowTooltipsKey = "showTooltips";
constexpr std::string_view kUpdateConsentKey = "automaticUpdateCheckConsent";
constexpr std::string_view kBassModeKey = "bassMode";
constexpr std::string_view kBassEnabledKey = "bassEnabled";
constexpr std::string_view kBalanceKey = "balance";
constexpr std::string_view kBufferFramesKey = "bufferFramesPreference";
constexpr std::string_view kLowLatencyKey = "lowLatencyEnabled";
constexpr std::string_view kOnboardingShownKey = "deviceOnboardingShown";
constexpr std::string_view kForceDeviceUIDsKey = "forceCorvaleDeviceUIDs";
constexpr std::string_view kEnableImpulseKey = "installerEnableImpulse";
constexpr std::string_view kFreshInstallKey = "installerFreshInstall";
constexpr std::string_view kUnityPinKey = "builtInUnityPinActive";
constexpr std::string_view kNativeScalarKey = "builtInNativeListeningScalar";
constexpr std::string_view kMutedScalarKey = "builtInMutedListeningScalar";
constexpr std::string_view kBounceBuildsKey = "updateBounceBuilds";
constexpr std::string_view kCheckRecordKey = "updateCheckRecord";

// Any of these means settings of an earlier version exist.
constexpr std::array<std::string_view, 15> kEarlierSettingsKeys = {
    kSchemaKey,
    kTargetUIDKey,
    kCorvaleTargetUIDKey,
    kVolumeEnabledKey,
    kMonoEnabledKey,
    kShowTooltipsKey,
    kBassModeKey,
    kBassEnabledKey,
    kBalanceKey,
    "outputPairs",
    "outputPairVolumeScalars",
    "outputPairGainCeilings",
    "outputPairBalances",
    "outputPairNames",
    kForceDeviceUIDsKey,
};

// Separates an absent key from a stored false or 0, so that a fallback such as true applies only
// when nothing was ever saved.
bool exists(const UserDefaults& defaults, std::string_view key) {
  return !defaults.objectFor(key).isNull();
}

std::optional<std::string> storedUID(const cf::Value& object) {
  if (!object.is(cf::Type::String)) return std::nullopt;
  const std::string& text = object.asString();
  if (text.empty() || !cf::text::isValidUtf8(text)) return std::nullopt;
  return text;
}

// An absent, empty or badly encoded text comes back as the same empty string, so a damaged UID
// loads as no UID.
std::string loadString(const UserDefaults& defaults, std::string_view key) {
  std::optional<std::string> text = defaults.stringFor(key);
  if (!text) return {};
  return storedUID(cf::Value::string(*text)).value_or(std::string());
}

bool loadBool(const UserDefaults& defaults, std::string_view key, bool fallback) {
  return exists(defaults, key) ? defaults.boolFor(key) : fallback;
}

// Decides "deviceOnboardingShown" once: true when earlier settings exist. The caller
// holds the lock.
void establishDeviceOnboardingBaseline(UserDefaults& defaults) {
  // Once the key exists, even as false, the decision is final. kSchemaKey is itself one of the
  // keys searched below, so this must run before anything stamps the schema, or a new installation
  // would pass for an earlier one.
  if (exists(defaults, kOnboardingShownKey)) return;
  bool earlier = false;
  for (std::string_view key : kEarlierSettingsKeys) {
    if (exists(defaults, key)) {
      earlier = true;
      break;
    }
  }
  defaults.setBool(kOnboardingShownKey, earlier);
  stampSchema(defaults);
  defaults.synchronize();
}

// The new integer is written before the old boolean goes. If both are ever present, loadLocked
// looks at the integer first, so the old value cannot win.
void writeBassMode(UserDefaults& defaults, BassMode mode) {
  defaults.setInteger(kBassModeKey, static_cast<std::int64_t>(mode));
  defaults.remove(kBassEnabledKey);
  stampSchema(defaults);
  defaults.synchronize();
}

Snapshot loadLocked(UserDefaults& defaults) {
  Snapshot snapshot;
  // Comes first because the migrations further down stamp the schema, which would spoil the search
  // for earlier settings. It also guarantees that the key read on the next line has been decided.
  establishDeviceOnboardingBaseline(defaults);
  snapshot.deviceOnboardingShown = defaults.boolFor(kOnboardingShownKey);

  std::int64_t schema = defaults.integerFor(kSchemaKey);
  // Zero or a negative number counts as no version and is reported as the current one; any
  // positive number is passed on as stored.
  snapshot.schemaVersion = schema > 0 ? schema : kSchemaVersion;
  snapshot.targetDeviceUID = loadString(defaults, kTargetUIDKey);
  snapshot.corvaleTargetDeviceUID = loadString(defaults, kCorvaleTargetUIDKey);

  // The key alone never turns volume control on: the journal must agree.
  bool volumeKey = loadBool(defaults, kVolumeEnabledKey, true);
  // Volume control comes out on only if the key and the journal both allow it. With no journal,
  // one is created from the key: on a first run the absent key defaults to true, ON is written and
  // the result is on, but a failed write gives off for this load. An OFF or invalid journal wins
  // over a true key, and the key is left as it is.
  switch (readVolumeIntentJournal()) {
    case JournalState::on:
      snapshot.volumeEnabled = volumeKey;
      break;
    case JournalState::missing:
      snapshot.volumeEnabled = writeVolumeIntentJournal(volumeKey) && volumeKey;
      break;
    case JournalState::off:
    case JournalState::invalid:
      snapshot.volumeEnabled = false;
      break;
  }

  snapshot.monoEnabled = loadBool(defaults, kMonoEnabledKey, false);
  snapshot.showTooltips = loadBool(defaults, kShowTooltipsKey, true);
  snapshot.automaticUpdateCheckConsent = loadBool(defaults, kUpdateConsentKey, false);

  // Judge the stored integer itself: narrowing first would take 258 for night.
  if (exists(defaults, kBassModeKey)) {
    std::int64_t stored = defaults.integerFor(kBassModeKey);
    if (stored >= 0 && stored <= 2) {
      snapshot.bassMode = static_cast<BassMode>(stored);
    } else {
      // A number outside 0..2 is replaced in storage too, so the next load finds a valid mode and
      // does not write again.
      writeBassMode(defaults, BassMode::off);
      // The version was read before this migration stamped the store, so the snapshot is brought
      // up to date by hand.
      snapshot.schemaVersion = kSchemaVersion;
    }
  } else if (exists(defaults, kBassEnabledKey)) {
    // The older setting knew only on and off: on becomes focus, and night can come only from the
    // integer key.
    snapshot.bassMode = defaults.boolFor(kBassEnabledKey) ? BassMode::focus : BassMode::off;
    writeBassMode(defaults, snapshot.bassMode);
    snapshot.schemaVersion = kSchemaVersion;
  }

  if (exists(defaults, kBalanceKey))
    snapshot.balance = detail::sanitizedBalance(defaults.doubleFor(kBalanceKey));

  // Retires both settings by forcing the frame count to 0 and dropping the older flag. Afterwards
  // the condition is false, so later loads skip the write.
  if (defaults.integerFor(kBufferFramesKey) != 0 || defaults.boolFor(kLowLatencyKey)) {
    defaults.setInteger(kBufferFramesKey, 0);
    defaults.remove(kLowLatencyKey);
    stampSchema(defaults);
    defaults.synchronize();
  }

  detail::loadOutputPairs(defaults, snapshot);
  return snapshot;
}

// One save: write, stamp, synchronize, then the stamp and the member's own test
// must read back. The caller has already refused bad arguments.
template <typename Write, typename Verify>
bool saveTransaction(UserDefaults* defaults, Write&& write, Verify&& verify) {
  // The write and verify callbacks run with the lock held and must not call anything that takes
  // it, since a std::mutex locked twice by one thread deadlocks. A false result does not mean that
  // nothing changed: a write whose check fails is not rolled back.
  return noThrow(
      [&] {
        std::lock_guard lock(gSettingsTransactionLock);
        write(*defaults);
        stampSchema(*defaults);
        defaults->synchronize();
        return schemaReadsBack(*defaults) && verify(*defaults);
      },
      false);
}

// For saves that are content with the schema stamp reading back and do not compare the value
// itself.
bool noCheck(const UserDefaults&) {
  return true;
}

bool saveBool(UserDefaults* defaults, std::string_view key, bool value, bool verifyValue) {
  if (!defaults) return false;
  return saveTransaction(
      defaults, [&](UserDefaults& d) { d.setBool(key, value); },
      [&](const UserDefaults& d) {
        // The existence test matters when saving false: an absent key could otherwise read as
        // false and pass for a successful save.
        return !verifyValue || (exists(d, key) && d.boolFor(key) == value);
      });
}

void persistVolumeEnabledPreference(UserDefaults& defaults, bool enabled) {
  defaults.setBool(kVolumeEnabledKey, enabled);
  stampSchema(defaults);
  defaults.synchronize();
}

// Switching off writes the key even when the journal write fails, because a false key alone makes
// a load come out off; the result still reports the journal write. Switching on passes through
// journal OFF with key true, a state that loads as off, before the final ON.
bool saveVolumeEnabledLocked(UserDefaults& defaults, bool enabled) {
  if (!enabled) {
    bool written = writeVolumeIntentJournal(false);
    persistVolumeEnabledPreference(defaults, false);
    return written;
  }
  // OFF first, the key next, ON last: an interruption anywhere leaves volume control off.
  if (readVolumeIntentJournal() != JournalState::off && !writeVolumeIntentJournal(false)) {
    persistVolumeEnabledPreference(defaults, false);
    return false;
  }
  persistVolumeEnabledPreference(defaults, true);
  if (writeVolumeIntentJournal(true)) return true;
  // The failed write may have left the journal in any state, so OFF is tried again. Its result can
  // be ignored because the false key that follows is enough to keep a load off.
  writeVolumeIntentJournal(false);
  persistVolumeEnabledPreference(defaults, false);
  return false;
}

bool isIntegral(double value) {
  // The finite test is needed because infinity equals its own truncation and would otherwise count
  // as a whole number.
  return std::isfinite(value) && std::trunc(value) == value;
}

}  // namespace

Snapshot load(UserDefaults* defaults) {
  // The defaults have volume control on, unlike the fallback after a failed load below.
  if (!defaults) return Snapshot{};
  try {
    std::lock_guard lock(gSettingsTransactionLock);
    return loadLocked(*defaults);
  } catch (const std::exception&) {
    // Nothing trustworthy was read: keep volume control off.
    Snapshot fallback;
    fallback.volumeEnabled = false;
    return fallback;
  }
}

bool saveTargetUID(UserDefaults* defaults, std::string_view uid) {
  if (!defaults || !cf::text::isValidUtf8(uid)) return false;
  return saveTransaction(
      defaults,
      [&](UserDefaults& d) {
        if (uid.empty())
          d.remove(kTargetUIDKey);
        else
          d.setString(kTargetUIDKey, uid);
      },
      noCheck);
}

bool saveCorvaleTargetUID(UserDefaults* defaults, std::string_view uid) {
  // An empty UID is refused here, whereas saveTargetUID takes it as a request to remove the key.
  if (!defaults || uid.empty() || !cf::text::isValidUtf8(uid)) return false;
  return saveTransaction(
      defaults, [&](UserDefaults& d) { d.setString(kCorvaleTargetUIDKey, uid); }, noCheck);
}

// Bypasses saveTransaction because the key has to be stamped and synchronized between two journal
// writes, not once at the end.
bool saveVolumeEnabled(UserDefaults* defaults, bool enabled) {
  if (!defaults) return false;
  return noThrow(
      [&] {
        std::lock_guard lock(gSettingsTransactionLock);
        return saveVolumeEnabledLocked(*defaults, enabled);
      },
      false);
}

bool saveMonoEnabled(UserDefaults* defaults, bool enabled) {
  return saveBool(defaults, kMonoEnabledKey, enabled, false);
}

bool saveShowTooltips(UserDefaults* defaults, bool enabled) {
  return saveBool(defaults, kShowTooltipsKey, enabled, true);
}

bool saveAutomaticUpdateCheck(UserDefaults* defaults, bool enabled) {
  return saveBool(defaults, kUpdateConsentKey, enabled, true);
}

bool saveBassMode(UserDefaults* defaults, BassMode mode) {
  // A cast can put any byte into the enum, and a stored value above 2 would be reset to off by the
  // next load.
  if (!defaults || static_cast<std::uint8_t>(mode) > 2) return false;
  return saveTransaction(
      defaults,
      [&](UserDefaults& d) {
        // The same two changes as writeBassMode, without its stamp and synchronize, which
        // saveTransaction adds.
        d.setInteger(kBassModeKey, static_cast<std::int64_t>(mode));
        d.remove(kBassEnabledKey);
      },
      noCheck);
}

bool saveDeviceOnboardingShown(UserDefaults* defaults) {
  return saveBool(defaults, kOnboardingShownKey, true, true);
}

int consumeInstallerEnableImpulse(UserDefaults* defaults) {
  if (!defaults) return 0;
  return noThrow(
      [&] {
        if (!exists(*defaults, kEnableImpulseKey)) return 0;
        {
          // Before anything is written, so a first installation is still seen as one.
          std::lock_guard lock(gSettingsTransactionLock);
          establishDeviceOnboardingBaseline(*defaults);
        }
        // Consumed even when the save fails: the impulse is used once.
        defaults->remove(kEnableImpulseKey);
        // saveVolumeEnabled takes the lock itself, so the scope above has to end first; holding
        // the lock across this call would deadlock.
        return saveVolumeEnabled(defaults, true) ? 1 : 2;
      },
      2);
}

bool consumeInstallerFreshInstall(UserDefaults* defaults) {
  if (!defaults) return false;
  return noThrow(
      [&] {
        if (!exists(*defaults, kFreshInstallKey)) return false;
        std::lock_guard lock(gSettingsTransactionLock);
        establishDeviceOnboardingBaseline(*defaults);
        // Overrides whatever the baseline decided, so onboarding is due again even where earlier
        // settings exist. The request key is removed only afterwards, so an exception in this
        // write leaves the request in place for another try.
        defaults->setBool(kOnboardingShownKey, false);
        defaults->remove(kFreshInstallKey);
        stampSchema(*defaults);
        defaults->synchronize();
        return true;
      },
      false);
}

bool saveBuiltInUnityPinActive(UserDefaults* defaults, bool active) {
  if (!defaults) return false;
  return saveTransaction(
      defaults,
      [&](UserDefaults& d) {
        if (active)
          d.setBool(kUnityPinKey, true);
        else
          d.remove(kUnityPinKey);
      },
      noCheck);
}

bool builtInUnityPinActive(UserDefaults* defaults) {
  if (!defaults) return false;
  return noThrow([&] { return defaults->boolFor(kUnityPinKey); }, false);
}

bool saveBuiltInNativeListeningScalar(UserDefaults* defaults, float level) {
  if (!defaults || !detail::isLevel(level)) return false;
  return saveTransaction(
      defaults, [&](UserDefaults& d) { d.setFloat(kNativeScalarKey, level); }, noCheck);
}

std::optional<float> builtInNativeListeningScalar(UserDefaults* defaults) {
  if (!defaults) return std::nullopt;
  return noThrow(
      [&]() -> std::optional<float> {
        if (!exists(*defaults, kNativeScalarKey)) return std::nullopt;
        float level = defaults->floatFor(kNativeScalarKey);
        // A stored level that fails the check counts as no value and is not clamped, unlike the
        // muted level below.
        if (!detail::isLevel(level)) return std::nullopt;
        return level;
      },
      std::optional<float>());
}

bool saveBuiltInMutedScalar(UserDefaults* defaults, std::optional<float> level) {
  // No value is a valid argument that removes the key; only a level that is present gets checked.
  if (!defaults || (level && !detail::isLevel(*level))) return false;
  return saveTransaction(
      defaults,
      [&](UserDefaults& d) {
        if (level)
          d.setFloat(kMutedScalarKey, *level);
        else
          d.remove(kMutedScalarKey);
      },
      noCheck);
}

std::optional<float> builtInMutedScalar(UserDefaults* defaults) {
  if (!defaults) return std::nullopt;
  return noThrow(
      [&]() -> std::optional<float> {
        if (!exists(*defaults, kMutedScalarKey)) return std::nullopt;
        float level = defaults->floatFor(kMutedScalarKey);
        // A damaged level is repaired instead of dropped, so a stored key always yields a level
        // here: NaN gives 0 and 1.4 gives 1.
        if (!std::isfinite(level)) return 0.0f;
        return std::clamp(level, 0.0f, 1.0f);
      },
      std::optional<float>());
}

bool saveUpdateBounceBuilds(UserDefaults* defaults, std::string_view builds) {
  if (!defaults || builds.empty() || !cf::text::isValidUtf8(builds)) return false;
  return saveTransaction(
      defaults, [&](UserDefaults& d) { d.setString(kBounceBuildsKey, builds); }, noCheck);
}

std::string updateBounceBuilds(UserDefaults* defaults) {
  if (!defaults) return {};
  return noThrow([&] { return defaults->stringFor(kBounceBuildsKey).value_or(std::string()); },
                 std::string());
}

// Takes no lock, and must stay that way: saveUpdateCheckRecord calls it as its check while already
// holding the lock.
std::optional<CheckRecord> updateCheckRecord(UserDefaults* defaults) {
  if (!defaults) return std::nullopt;
  return noThrow(
      [&]() -> std::optional<CheckRecord> {
        cf::Value stored = defaults->objectFor(kCheckRecordKey);
        if (!stored.is(cf::Type::Dictionary)) return std::nullopt;
        const cf::Value* at = stored.find("at");
        const cf::Value* failures = stored.find("failures");
        if (!at || !failures || !at->isNumber() || !failures->isNumber()) return std::nullopt;
        // A number that cannot be read as a double becomes NaN and is turned away by the same test
        // as a stored infinity.
        double when = at->asDouble().value_or(NAN);
        if (!std::isfinite(when) || when <= 0) return std::nullopt;
        // Whole numbers only: 2.5 failures is no count.
        double count = failures->asDouble().value_or(NAN);
        // The range is checked before the cast below, so the count always fits 32 bits. A count of
        // 1000 is accepted; 1001 makes the whole record invalid.
        if (!isIntegral(count) || count < 0 || count > 1000) return std::nullopt;
        return CheckRecord{when, static_cast<std::int32_t>(count)};
      },
      std::optional<CheckRecord>());
}

bool saveUpdateCheckRecord(UserDefaults* defaults, const CheckRecord& record) {
  // These limits match those in updateCheckRecord, so an accepted record is also one the reader
  // will return. A refused record leaves the stored one untouched.
  if (!defaults || !std::isfinite(record.attemptedAt) || record.attemptedAt <= 0 ||
      record.failures < 0 || record.failures > 1000)
    return false;
  return saveTransaction(
      defaults,
      [&](UserDefaults& d) {
        cf::Dictionary stored;
        stored.emplace("at", cf::Value::real(record.attemptedAt));
        stored.emplace("failures", cf::Value::integer(record.failures));
        d.setObject(kCheckRecordKey, cf::Value::dictionary(std::move(stored)));
      },
      [&](const UserDefaults&) { return updateCheckRecord(defaults) == record; });
}

// Also succeeds when no record was stored, since only the key's absence afterwards is tested.
bool clearUpdateCheckRecord(UserDefaults* defaults) {
  if (!defaults) return false;
  return saveTransaction(
      defaults, [&](UserDefaults& d) { d.remove(kCheckRecordKey); },
      [&](const UserDefaults& d) { return !exists(d, kCheckRecordKey); });
}

}  // namespace ostrel::settings

namespace ostrel::settings {

namespace {

// The separators keep neighbouring fields apart: without them, 12 followed by 3 would read the
// same as 1 followed by 23. Inode and device reveal a replaced file, size and times one changed in
// place.
void appendStamp(std::string& out, const fs::FileStamp& s) {
  out += std::to_string(s.device) + ':' + std::to_string(s.inode) + ':' + std::to_string(s.size) +
         ':' + std::to_string(s.modifiedNs) + ':' + std::to_string(s.changedNs) + ':' +
         std::to_string(s.mode) + ':' + std::to_string(s.owner) + ':' + std::to_string(s.links) +
         ';';
}

}  // namespace

std::optional<std::string> CachedSettings::stamp() const {
  // With no user defaults nothing can change, so a constant stamp lets the default snapshot be
  // kept after the first load.
  if (defaults_ == nullptr) return std::string();
  const std::string folder = journalFolder();
  if (folder.empty()) return std::nullopt;
  const fs::FileStamp file = fs::stampOf(folder + "/" + kJournalFilename);
  // Without a journal a load writes one: such a load is never kept.
  if (!file.exists) return std::nullopt;
  // The change count covers the user defaults, and the rest covers the journal. The folder's path
  // is part of the text, so a journal folder that moves also forces a new load.
  std::string out = std::to_string(defaults_->changeCount()) + '|' + folder + '|';
  appendStamp(out, fs::stampOf(folder));
  appendStamp(out, file);
  return out;
}

// The reference points at the member that a later call may overwrite, so a caller that needs to
// compare old and new settings must copy first.
const Snapshot& CachedSettings::snapshot() {
  const std::optional<std::string> before = stamp();
  if (before && kept_ && *before == *kept_) return snapshot_;
  snapshot_ = load(defaults_);
  ++loads_;
  // A load that changed what it read (a migration, the journal written) is read again next time.
  const std::optional<std::string> after = stamp();
  // If a load migrates the bass mode, the change count might go from 7 to 8; the stamps differ and
  // nothing is kept. The next call loads again, finds 8 both before and after, and keeps that
  // snapshot.
  kept_ = before && after && *before == *after ? after : std::nullopt;
  return snapshot_;
}

}  // namespace ostrel::settings
