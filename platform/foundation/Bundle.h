// Bundles: a folder of code and resources with an Info.plist, either in the
// application layout (<name>.app/Contents/{Info.plist,MacOS,Resources}) or flat
// (a language folder such as de.lproj opened as a bundle). Immutable once opened.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cf/Value.h"

namespace ostrel::foundation {

class Bundle {
 public:
  // Opens the bundle at a folder; nullptr when the path is not a folder. A missing
  // or unreadable Info.plist gives an empty info dictionary.
  static std::shared_ptr<const Bundle> atPath(const std::string& path);

  // The bundle the running executable lives in (<bundle>/Contents/MacOS/<exe>);
  // nullptr when the process does not run from a bundle.
  static std::shared_ptr<const Bundle> main();
  // Replaces what main() answers (nullptr: no main bundle); for tests and tools.
  static void setMainForTesting(std::shared_ptr<const Bundle> bundle);

  ~Bundle();
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  const std::string& path() const;
  // The CFBundleIdentifier string; empty when absent.
  std::string identifier() const;
  const cf::Dictionary& infoDictionary() const;
  // One Info.plist value; null when absent.
  cf::Value infoValue(std::string_view key) const;
  // Contents/MacOS/<CFBundleExecutable>; empty when the Info.plist names none.
  std::string executablePath() const;
  // Contents/Resources, or the bundle folder itself for a flat bundle.
  std::string resourcePath() const;
  // <resources>/<name>.<type> (the type may be empty) when it exists.
  std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const;

  // The text for key from the string table (default "Localizable") of each of
  // languages in turn, then of CFBundleDevelopmentRegion (else "en"), each in
  // <resources>/<code>.lproj, then of <resources> itself. Missing everywhere:
  // defaultValue, or the key when defaultValue is empty.
  std::string localizedString(std::string_view key, std::string_view defaultValue = {},
                              std::string_view table = {},
                              const std::vector<std::string>& languages = {}) const;

 private:
  struct Impl;
  explicit Bundle(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses a string table file: the text form ("key" = "value"; with comments and
// escapes, UTF-8 or UTF-16 with a byte-order mark) or a property-list dictionary of
// strings (XML or binary). nullopt when the bytes are neither.
std::optional<cf::Dictionary> parseStringTable(std::string_view bytes);

}  // namespace ostrel::foundation
