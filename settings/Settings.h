// The settings store: every user setting in the application's user defaults
// (schema version 10), read all at once into a Snapshot, and verified saving of
// single settings. Functions take the user defaults object first; a null object
// gives false, the default or no value and touches nothing.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/UserDefaults.h"
#include "settings/CheckRecord.h"

namespace ostrel {

enum class BassMode : std::uint8_t { off = 0, focus = 1, night = 2 };

}  // namespace ostrel

namespace ostrel::settings {

inline constexpr std::int64_t kSchemaVersion = 10;

// A pair of 1-based output channels of a device; valid when both are non-zero and
// different. Pairs order by left, then right.
struct OutputPair {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  bool valid() const { return left != 0 && right != 0 && left != right; }
  friend auto operator<=>(const OutputPair&, const OutputPair&) = default;
};

template <typename T>
using PairMap = std::map<OutputPair, T>;
// Keyed by device UID, ordered byte-wise.
template <typename T>
using DeviceMap = std::map<std::string, T>;

// All settings as one load found them. The default value is what a null
// defaults object loads as.
struct Snapshot {
  std::int64_t schemaVersion = kSchemaVersion;
  std::string targetDeviceUID;
  std::string corvaleTargetDeviceUID;
  bool volumeEnabled = true;
  bool monoEnabled = false;
  bool showTooltips = true;
  bool automaticUpdateCheckConsent = false;
  BassMode bassMode = BassMode::off;
  float balance = 0;  // the older global balance, -1..1
  DeviceMap<OutputPair> outputPairs;
  DeviceMap<PairMap<float>> outputPairVolumeScalars;        // 0..1
  DeviceMap<PairMap<std::uint8_t>> outputPairGainCeilings;  // percent 0..100
  DeviceMap<PairMap<float>> outputPairBalances;             // -1..1
  DeviceMap<PairMap<std::string>> outputPairNames;
  bool deviceOnboardingShown = true;
};

// The store's one process-wide lock (not recursive): every load, save and
// migration runs under it as one transaction.
extern std::mutex gSettingsTransactionLock;

// Reads every setting, running the one-way migrations, the onboarding baseline
// and the journal's verdict on volume control. Never fails.
Snapshot load(foundation::UserDefaults* defaults);

// The settings as one object for a reader that asks often (the controller):
// keeps the last snapshot and loads again only when the stored values may have
// changed: the user defaults' change count, or the journal file or its folder.
// A load that wrote (a migration) or found no journal is never kept. One owner;
// not for several threads.
class CachedSettings {
 public:
  explicit CachedSettings(foundation::UserDefaults* defaults) : defaults_(defaults) {}

  // The current settings: the kept snapshot, or a fresh load when the stamp moved.
  const Snapshot& snapshot();
  // Full loads so far.
  std::uint64_t loads() const { return loads_; }

 private:
  // The stamp now; nullopt when a snapshot must not be kept at all.
  std::optional<std::string> stamp() const;

  foundation::UserDefaults* defaults_;
  Snapshot snapshot_;
  std::optional<std::string> kept_;  // the stamp the snapshot was loaded under
  std::uint64_t loads_ = 0;
};

// Saves. Each writes, stamps the schema version, synchronizes and reports whether
// the stamp (and, for some, the value) reads back.
bool saveTargetUID(foundation::UserDefaults* defaults, std::string_view uid);  // empty removes
bool saveCorvaleTargetUID(foundation::UserDefaults* defaults, std::string_view uid);
// Keeps the journal and "volumeEnabled" in an order that never lets the journal
// read ON before the key is true; every failure ends with both off.
bool saveVolumeEnabled(foundation::UserDefaults* defaults, bool enabled);
bool saveMonoEnabled(foundation::UserDefaults* defaults, bool enabled);
bool saveShowTooltips(foundation::UserDefaults* defaults, bool enabled);
bool saveAutomaticUpdateCheck(foundation::UserDefaults* defaults, bool enabled);
bool saveBassMode(foundation::UserDefaults* defaults, BassMode mode);
bool saveDeviceOnboardingShown(foundation::UserDefaults* defaults);

// The installer's one-shot keys. Enable impulse: 0 key absent, 1 volume control
// saved on, 2 saving failed (the key is consumed either way).
int consumeInstallerEnableImpulse(foundation::UserDefaults* defaults);
// True when "installerFreshInstall" was present; marks the onboarding as not shown.
bool consumeInstallerFreshInstall(foundation::UserDefaults* defaults);

// The Mac speaker pin (true stored, false removed) and its remembered levels.
bool saveBuiltInUnityPinActive(foundation::UserDefaults* defaults, bool active);
bool builtInUnityPinActive(foundation::UserDefaults* defaults);
bool saveBuiltInNativeListeningScalar(foundation::UserDefaults* defaults, float level);
std::optional<float> builtInNativeListeningScalar(foundation::UserDefaults* defaults);
// No value removes the key.
bool saveBuiltInMutedScalar(foundation::UserDefaults* defaults, std::optional<float> level);
std::optional<float> builtInMutedScalar(foundation::UserDefaults* defaults);

// The build pair of an update bounce; empty when none.
bool saveUpdateBounceBuilds(foundation::UserDefaults* defaults, std::string_view builds);
std::string updateBounceBuilds(foundation::UserDefaults* defaults);

// The automatic update check record; no value unless a valid record is stored.
bool saveUpdateCheckRecord(foundation::UserDefaults* defaults,
                           const CheckRecord& record);
std::optional<CheckRecord> updateCheckRecord(foundation::UserDefaults* defaults);
bool clearUpdateCheckRecord(foundation::UserDefaults* defaults);

}  // namespace ostrel::settings
