/*
 * Lays out a throwaway application bundle on disk and points four process-wide settings at it:
 * defaults domain, language source, main bundle and HOME. Open bundles form a stack shared by the
 * whole process, and closing one applies the innermost that is left, or resets the first three
 * settings when none is. HOME is put back separately from the value saved at opening.
 */
#include "common/tests/StringTablesBundle.h"

#include <stdlib.h>

#include <algorithm>
#include <system_error>

#include "common/Localization.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"

namespace ostrel::common::testing {

namespace {
// Widget tests draw offscreen, whatever display the machine has.
const bool kOffscreen = [] {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return true;
}();

// The bundles open now, innermost last.
std::vector<const StringTablesBundle*>& openBundles() {
  static std::vector<const StringTablesBundle*> bundles;
  return bundles;
}
}  // namespace

namespace fsys = std::filesystem;

StringTablesBundle::StringTablesBundle(const std::string& tag, std::vector<std::string> systemLanguages)
    : domain_("com.quarrytone.corvale." + tag + "test"), systemLanguages_(std::move(systemLanguages)) {
  (void)kOffscreen;
  // mkdtemp() replaces the X characters in place, so the string must be writable and is taken as
  // the root after the call.
  std::string pattern = (fsys::temp_directory_path() / ("corvale-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data())) root_ = pattern;
  const fsys::path resources = root_ / "Corvale.app" / "Contents" / "Resources";
  fsys::create_directories(resources);
  fsys::create_directories(root_ / "Preferences");
  fsys::create_directories(root_ / "home");
  std::error_code ec;
  // With an error code, a folder that can't be opened gives an empty loop instead of an exception.
  for (const auto& entry : fsys::directory_iterator(CORVALE_STRING_TABLES, ec))
    fsys::create_directory_symlink(entry.path(), resources / entry.path().filename(), ec);
  // Read before apply() overwrites HOME. For an inner bundle this is the outer bundle's home.
  if (const char* home = ::getenv("HOME")) oldHome_ = home;
  openBundles().push_back(this);
  apply();
  // Must follow apply(), or the choice would be cleared in the domain that was active before.
  CRSetLanguageChoice(std::nullopt);
}

StringTablesBundle::~StringTablesBundle() {
  // Cleared in this bundle's own domain, before any other comes back.
  CRSetLanguageChoice(std::nullopt);
  auto& bundles = openBundles();
  bundles.erase(std::remove(bundles.begin(), bundles.end(), this), bundles.end());
  if (!bundles.empty()) {
    bundles.back()->apply();
  } else {
    common::setSystemLanguagesSourceForTesting({});
    foundation::UserDefaults::setStandardDomain({});
    foundation::Bundle::setMainForTesting(nullptr);
  }
  if (oldHome_)
    ::setenv("HOME", oldHome_->c_str(), 1);
  else
    ::unsetenv("HOME");
  std::error_code ec;
  // Removes the symlinks themselves and doesn't follow them, so the real string tables stay.
  fsys::remove_all(root_, ec);
}

void StringTablesBundle::apply() const {
  foundation::UserDefaults::setStandardDomain(domain_, (root_ / "Preferences").string());
  common::setSystemLanguagesSourceForTesting([languages = systemLanguages_] { return languages; });
  foundation::Bundle::setMainForTesting(foundation::Bundle::atPath((root_ / "Corvale.app").string()));
  ::setenv("HOME", (root_ / "home").c_str(), 1);
}

}  // namespace ostrel::common::testing
