#include "common/tests/StringTablesBundle.h"

#include <stdlib.h>

#include <optional>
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
}  // namespace

namespace fsys = std::filesystem;

StringTablesBundle::StringTablesBundle(const std::string& tag, std::vector<std::string> systemLanguages) {
  (void)kOffscreen;
  std::string pattern = (fsys::temp_directory_path() / ("corvale-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data())) root_ = pattern;
  const fsys::path resources = root_ / "Corvale.app" / "Contents" / "Resources";
  fsys::create_directories(resources);
  fsys::create_directories(root_ / "Preferences");
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator(CORVALE_STRING_TABLES, ec))
    fsys::create_directory_symlink(entry.path(), resources / entry.path().filename(), ec);
  foundation::UserDefaults::setStandardDomain("com.quarrytone.corvale." + tag + "test",
                                              (root_ / "Preferences").string());
  common::setSystemLanguagesSourceForTesting([systemLanguages] { return systemLanguages; });
  foundation::Bundle::setMainForTesting(foundation::Bundle::atPath((root_ / "Corvale.app").string()));
  CRSetLanguageChoice(std::nullopt);
}

StringTablesBundle::~StringTablesBundle() {
  CRSetLanguageChoice(std::nullopt);
  common::setSystemLanguagesSourceForTesting({});
  foundation::UserDefaults::setStandardDomain({});
  foundation::Bundle::setMainForTesting(nullptr);
  std::error_code ec;
  fsys::remove_all(root_, ec);
}

}  // namespace ostrel::common::testing
