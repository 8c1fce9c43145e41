// User defaults: one application domain persisted as a property-list file in
// $HOME/Library/Preferences/<domain>.plist, with a registration domain and the
// platform's coercing getters. Safe to use from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cf/Value.h"

namespace ostrel::foundation {

class UserDefaults {
 public:
  // The domain's file is <preferences folder>/<domain>.plist; the folder defaults
  // to fs::preferencesFolder() at the time of the call. A domain that cannot name a
  // file there (empty, "." or "..", or holding "/" or NUL) lives in memory only.
  explicit UserDefaults(std::string domain, std::string preferencesFolder = {});
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The process's application domain, shared: the domain given to setStandardDomain,
  // else the main bundle's identifier, else kFallbackDomain (not run from a bundle).
  static std::shared_ptr<UserDefaults> standard();
  // Replaces the domain (and folder) standard() answers with from its next call on;
  // an empty domain goes back to the main bundle's identifier. Holders keep their object.
  static void setStandardDomain(std::string domain, std::string preferencesFolder = {});
  static constexpr std::string_view kFallbackDomain = "com.quarrytone.corvale";

  const std::string& domain() const;

  // Values that answer when the domain holds none; never persisted.
  void registerDefaults(const cf::Dictionary& defaults);

  // Typed setters; setObject with a null value removes the key, and a container
  // holding a null (not storable in a property list) is refused without a change.
  void setObject(std::string_view key, const cf::Value& value);
  void setBool(std::string_view key, bool value);
  void setInteger(std::string_view key, std::int64_t value);
  void setFloat(std::string_view key, float value);
  void setDouble(std::string_view key, double value);
  void setString(std::string_view key, std::string_view value);
  void setData(std::string_view key, const cf::Bytes& value);
  void setDate(std::string_view key, double secondsSince2001);
  void setArray(std::string_view key, const cf::Array& value);
  void setDictionary(std::string_view key, const cf::Dictionary& value);
  void remove(std::string_view key);

  // The stored value (domain first, then registration); null when absent.
  cf::Value objectFor(std::string_view key) const;
  bool has(std::string_view key) const;  // in the domain or registration
  // Coercing getters, as the platform coerces: numbers and "YES"/"true"/numeric strings.
  bool boolFor(std::string_view key) const;
  std::int64_t integerFor(std::string_view key) const;
  float floatFor(std::string_view key) const;
  double doubleFor(std::string_view key) const;
  std::optional<std::string> stringFor(std::string_view key) const;  // a string or a number's text
  std::optional<cf::Dictionary> dictionaryFor(std::string_view key) const;
  std::optional<cf::Array> arrayFor(std::string_view key) const;
  std::optional<cf::Bytes> dataFor(std::string_view key) const;

  // The whole persistent domain as stored (no registration values).
  cf::Dictionary persistentDomain() const;
  // Another application's persistent domain by name (read from its file).
  static std::optional<cf::Dictionary> persistentDomainFor(std::string_view domain,
                                                           std::string preferencesFolder = {});

  // Writes changes atomically and merges what another process of the user wrote
  // since the last synchronize (keys changed here win). False when the write failed.
  // Changes not yet synchronized are written when the object is destroyed. A domain
  // file that exists but cannot be read is never written over (nor moved aside).
  bool synchronize();
  // Why the last synchronize failed; empty after one that succeeded.
  std::string lastError() const;
  // Moves whenever an answer may have changed (a set or removal, new registration
  // values, a synchronize); a reader that caches what it read compares it.
  std::uint64_t changeCount() const;

  // The domain's file (empty when the domain lives in memory only); writers in
  // several processes take turns through an flock on "<file>.lock" beside it.
  const std::string& filePath() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::foundation
