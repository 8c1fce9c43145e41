#include "panels/tests/PanelsTestSupport.h"

#include <stdlib.h>

#include <system_error>

#include "common/Localization.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Testing.h"

namespace ostrel::panels::testing {

namespace {
// Widget tests draw offscreen, whatever display the machine has.
const bool kOffscreen = [] {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return true;
}();
}  // namespace

namespace fsys = std::filesystem;

LocalizedBundle::LocalizedBundle(std::vector<std::string> systemLanguages) {
  (void)kOffscreen;
  std::string pattern = (fsys::temp_directory_path() / "corvale-panels-XXXXXX").string();
  if (::mkdtemp(pattern.data())) root_ = pattern;
  const fsys::path resources = root_ / "Corvale.app" / "Contents" / "Resources";
  fsys::create_directories(resources);
  fsys::create_directories(root_ / "Preferences");
  fsys::create_directories(root_ / "home" / "Downloads");
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator(CORVALE_STRING_TABLES, ec))
    fsys::create_directory_symlink(entry.path(), resources / entry.path().filename(), ec);
  foundation::UserDefaults::setStandardDomain("com.quarrytone.corvale.panelstest",
                                              (root_ / "Preferences").string());
  language::setSystemLanguagesSourceForTesting([systemLanguages] { return systemLanguages; });
  foundation::Bundle::setMainForTesting(foundation::Bundle::atPath((root_ / "Corvale.app").string()));
  const char* home = ::getenv("HOME");
  oldHome_ = home ? home : "";
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  CRSetLanguageChoice(std::nullopt);
}

LocalizedBundle::~LocalizedBundle() {
  CRSetLanguageChoice(std::nullopt);
  language::setSystemLanguagesSourceForTesting({});
  foundation::UserDefaults::setStandardDomain({});
  foundation::Bundle::setMainForTesting(nullptr);
  ::setenv("HOME", oldHome_.c_str(), 1);
  std::error_code ec;
  fsys::remove_all(root_, ec);
}

AboutSettings testSettings() {
  AboutSettings s = AboutSettings::production();
  s.shortVersion = "2.4.1";
  s.copyright = "© 2026 Quarrytone";
  return s;
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ui::testing::processEvents(std::chrono::milliseconds(5));
  }
  return true;
}

std::string picturePath(const std::string& name) {
  std::error_code ec;
  fsys::create_directories(PANELS_TEST_PICTURES, ec);
  return std::string(PANELS_TEST_PICTURES) + "/" + name;
}

}  // namespace ostrel::panels::testing
