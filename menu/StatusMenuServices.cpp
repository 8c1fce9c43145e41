// First forms of the services the application delegate calls at start and at
// quit; each is replaced where its piece is built.
#include "menu/StatusMenu.h"

namespace ostrel::menu {

void StatusMenu::configureHotKeys() {}
void StatusMenu::retireMenuEventSources() {}
void StatusMenu::removeMenuTrackingKeyMonitor() {}

}  // namespace ostrel::menu
