/*
 * Builds the inputs shared by the menu tests: a localized bundle with a switchable language, plus
 * ready-made targets and snapshots. The builders set plain fields and return by value, so a test
 * can change its copy before applying it. Fields they don't assign keep their types' defaults.
 */
#include "menu/tests/MenuTestSupport.h"

#include <stdlib.h>

#include <cstdlib>
#include <system_error>

#include "common/Localization.h"
#include "platform/foundation/Bundle.h"

namespace ostrel::menu::testing {

namespace fsys = std::filesystem;

LocalizedBundle::LocalizedBundle() : bundle_("menu", {"en"}) {}

void LocalizedBundle::setLanguage(const std::optional<std::string>& code) {
  CRSetLanguageChoice(code);
}

audio::Target target(const std::string& uid, const std::string& name, std::uint32_t channels,
                      double rate) {
  audio::Target t;
  // This ID is the same for every target built here, so devices in one list differ only by UID and
  // the other arguments.
  t.device.objectID = 40;
  t.device.uid = uid;
  t.device.name = name;
  t.device.outputChannels = channels;
  t.device.nominalSampleRate = rate;
  t.device.alive = true;
  return t;
}

// The active and saved UIDs get the same value, and nothing checks that `active` occurs in
// `devices`.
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
  // With an error code the call doesn't throw; the path is returned even if the folder could not
  // be made.
  fsys::create_directories(MENU_TEST_PICTURES, ec);
  return std::string(MENU_TEST_PICTURES) + "/" + name;
}

}  // namespace ostrel::menu::testing
