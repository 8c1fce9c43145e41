// Per-device output-pair settings: the selected pair of each device and, per
// pair, its volume level, gain ceiling, balance and name. A pair is written
// "<left>-<right>" inside the per-device dictionaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Result.h"
#include "platform/foundation/UserDefaults.h"
#include "settings/Settings.h"

namespace ostrel::settings {

// The key that names a pair, e.g. "3-4".
std::string pairKey(std::uint32_t left, std::uint32_t right);
// Accepts two runs of ASCII digits joined by one hyphen-minus, values 1..4294967295
// and different (leading zeros allowed); a refused key gives the reason.
foundation::Result<OutputPair> parsePairKey(std::string_view key);

// The trimmed name; none when empty, longer than 64 UTF-16 units or holding a
// control or format character.
std::optional<std::string> normalizedOutputPairName(std::string_view name);
// True for a default title an earlier version stored ("Outputs 3–4" in ten languages).
bool isLegacyDefaultOutputPairName(std::string_view name, std::uint32_t left, std::uint32_t right);

// Lookups on a snapshot; no lock, no user defaults.
std::optional<float> outputPairScalar(const Snapshot& snapshot, std::string_view uid,
                                      std::uint32_t left, std::uint32_t right);
std::optional<std::uint8_t> outputPairGainCeilingPercent(const Snapshot& snapshot,
                                                         std::string_view uid, std::uint32_t left,
                                                         std::uint32_t right);
std::optional<float> outputPairBalance(const Snapshot& snapshot, std::string_view uid,
                                       std::uint32_t left, std::uint32_t right);
// The pair's balance, else the older global balance (0 when not finite).
float resolvedOutputPairBalance(const Snapshot& snapshot, std::string_view uid, std::uint32_t left,
                                std::uint32_t right);
std::optional<std::string> outputPairName(const Snapshot& snapshot, std::string_view uid,
                                          std::uint32_t left, std::uint32_t right);

// Saves. Each refuses an empty or invalid UID and an invalid pair. The IfAbsent
// forms never overwrite an existing entry for the device (selected pair) or the
// pair (values) and return false when one exists.
bool saveOutputPair(foundation::UserDefaults* defaults, std::string_view uid, std::uint32_t left,
                    std::uint32_t right);
bool saveOutputPairIfAbsent(foundation::UserDefaults* defaults, std::string_view uid,
                            std::uint32_t left, std::uint32_t right);
// Level 0..1; not flushed to storage at once.
bool saveOutputPairScalar(foundation::UserDefaults* defaults, std::string_view uid,
                          std::uint32_t left, std::uint32_t right, float level);
bool saveOutputPairScalarIfAbsent(foundation::UserDefaults* defaults, std::string_view uid,
                                  std::uint32_t left, std::uint32_t right, float level);
// Percent 0..100; not flushed to storage at once.
bool saveOutputPairGainCeiling(foundation::UserDefaults* defaults, std::string_view uid,
                               std::uint32_t left, std::uint32_t right, std::uint8_t percent);
// The ceiling save without taking the lock: the caller holds gSettingsTransactionLock.
bool saveOutputPairGainCeilingImpl(foundation::UserDefaults* defaults, std::string_view uid,
                                   std::uint32_t left, std::uint32_t right, std::uint8_t percent,
                                   bool ifAbsent);
// Balance: not finite becomes 0, otherwise clamped to -1..1; not flushed at once.
bool saveOutputPairBalance(foundation::UserDefaults* defaults, std::string_view uid,
                           std::uint32_t left, std::uint32_t right, float balance);
bool saveOutputPairBalanceIfAbsent(foundation::UserDefaults* defaults, std::string_view uid,
                                   std::uint32_t left, std::uint32_t right, float balance);
// A blank name or the pair's legacy default title removes the stored name.
bool saveOutputPairName(foundation::UserDefaults* defaults, std::string_view uid,
                        std::uint32_t left, std::uint32_t right, std::string_view name);
bool saveOutputPairNameIfAbsent(foundation::UserDefaults* defaults, std::string_view uid,
                                std::uint32_t left, std::uint32_t right, std::string_view name);

}  // namespace ostrel::settings
