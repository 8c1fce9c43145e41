#include "menu/tests/MenuTestSupport.h"

#include <stdlib.h>

#include <cstdlib>
#include <system_error>

#include "common/Localization.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"

namespace ostrel::menu::testing {

namespace {
// Widget tests draw offscreen, whatever display the machine has.
const bool kOffscreen = [] {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return true;
}();
}  // namespace

namespace fsys = std::filesystem;

LocalizedBundle::LocalizedBundle() {
  (void)kOffscreen;
  std::string pattern = (fsys::temp_directory_path() / "corvale-menu-XXXXXX").string();
  if (::mkdtemp(pattern.data())) root_ = pattern;
  const fsys::path resources = root_ / "Corvale.app" / "Contents" / "Resources";
  fsys::create_directories(resources);
  fsys::create_directories(root_ / "Preferences");
  std::error_code ec;
  for (const auto& entry : fsys::directory_iterator(CORVALE_STRING_TABLES, ec))
    fsys::create_directory_symlink(entry.path(), resources / entry.path().filename(), ec);
  foundation::UserDefaults::setStandardDomain("com.quarrytone.corvale.menutest",
                                              (root_ / "Preferences").string());
  language::setSystemLanguagesSourceForTesting([] { return std::vector<std::string>{"en"}; });
  foundation::Bundle::setMainForTesting(foundation::Bundle::atPath((root_ / "Corvale.app").string()));
  CRSetLanguageChoice(std::nullopt);
}

LocalizedBundle::~LocalizedBundle() {
  CRSetLanguageChoice(std::nullopt);
  language::setSystemLanguagesSourceForTesting({});
  foundation::UserDefaults::setStandardDomain({});
  foundation::Bundle::setMainForTesting(nullptr);
  std::error_code ec;
  fsys::remove_all(root_, ec);
}

void LocalizedBundle::setLanguage(const std::optional<std::string>& code) {
  CRSetLanguageChoice(code);
}

output::Target target(const std::string& uid, const std::string& name, std::uint32_t channels,
                      double rate) {
  output::Target t;
  t.device.objectID = 40;
  t.device.uid = uid;
  t.device.name = name;
  t.device.outputChannels = channels;
  t.device.nominalSampleRate = rate;
  t.device.alive = true;
  return t;
}

MenuSnapshot activeSnapshot(std::vector<audio::Device> devices, const std::string& active,
                            std::uint32_t left, std::uint32_t right) {
  MenuSnapshot s;
  s.view.status = controller::Status::active;
  s.view.controlsAvailable = true;
  s.view.inventoryComplete = true;
  s.devices = std::move(devices);
  s.activeTargetUID = active;
  s.savedTargetUID = active;
  s.volumeEnabled = true;
  s.engineActive = true;
  s.functional = true;
  s.outputLeft = left;
  s.outputRight = right;
  return s;
}

MenuSnapshot engineOn(const std::string& uid, const std::string& name) {
  MenuSnapshot s;
  s.view.status = controller::Status::active;
  s.view.route = controller::kRouteEngine;
  s.view.enabled = true;
  s.view.functional = true;
  s.view.audible = true;
  s.view.controlsAvailable = true;
  s.routeIsEngine = true;
  s.statusText = "Active";
  s.activeTargetName = name;
  s.activeTargetUID = uid;
  s.savedTargetUID = uid;
  s.volumeEnabled = true;
  s.engineActive = true;
  s.functional = true;
  s.audible = true;
  return s;
}

std::string picturePath(const std::string& name) {
  std::error_code ec;
  fsys::create_directories(MENU_TEST_PICTURES, ec);
  return std::string(MENU_TEST_PICTURES) + "/" + name;
}

}  // namespace ostrel::menu::testing
