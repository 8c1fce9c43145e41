/*
 * Gives the panel tests a temporary home with a Downloads folder, settings with fixed texts, a
 * bounded wait that keeps events running, and a place for pictures.
 */
#include "panels/tests/PanelsTestSupport.h"


#include <system_error>

#include "common/Localization.h"
#include "platform/foundation/Bundle.h"
#include "platform/ui/Testing.h"

namespace ostrel::panels::testing {

namespace fsys = std::filesystem;

LocalizedBundle::LocalizedBundle(std::vector<std::string> systemLanguages)
    : bundle_("panels", std::move(systemLanguages)) {
  fsys::create_directories(root() / "home" / "Downloads");
}

AboutSettings testSettings() {
  AboutSettings s = AboutSettings::production();
  s.shortVersion = "2.4.1";
  s.copyright = "© 2026 Quarrytone";
  return s;
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is asked before the time, so one that already holds succeeds even with a zero
  // limit. The limit is real time, whatever a test's ManualClock says.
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
