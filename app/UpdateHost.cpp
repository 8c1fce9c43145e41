#include "app/UpdateHost.h"

#include "app/AppDelegate.h"
#include "menu/Rows.h"
#include "menu/StatusMenu.h"
#include "platform/desktop/Opener.h"
#include "platform/ui/Application.h"

namespace ostrel::app {

void DelegateUpdateHost::fillPresentationSlotFacts(std::uint8_t facts[8]) {
  // One answer for every pop-up: the status menu's.
  menu::PresentationFacts f;
  if (menu::StatusMenu* menu = delegate_.statusMenu()) {
    menu->fillPresentationSlotFacts(f);
  } else {
    f.leaving = delegate_.terminationStarted() || delegate_.shuttingDown();
    f.dialogOpen = delegate_.presentationDialogOpen();
  }
  facts[updatecheck::kSlotLeaving] = f.leaving;
  facts[updatecheck::kSlotStatusButton] = f.statusButtonReady;
  facts[updatecheck::kSlotCardHealthy] = f.cardSettled;
  facts[updatecheck::kSlotBusy] = f.slotBusy;
  facts[updatecheck::kSlotDialog] = f.dialogOpen;
}

// The status menu owns the on-screen display and its gates; without it
// nothing comes up by itself.
bool DelegateUpdateHost::mayPresentOSD(const std::string& title, const std::string& reason) {
  menu::StatusMenu* menu = delegate_.statusMenu();
  return menu && menu->mayPresentOSD(title, reason.c_str());
}

bool DelegateUpdateHost::mayPresentBackgroundOSD(const std::string& title, const std::string& reason) {
  menu::StatusMenu* menu = delegate_.statusMenu();
  return menu && menu->mayPresentBackgroundOSD(title, reason.c_str());
}

bool DelegateUpdateHost::mainMenuIsTracking() const {
  return delegate_.statusMenu() && delegate_.statusMenu()->mainMenuIsTracking();
}

bool DelegateUpdateHost::deviceOnboardingPending() const { return delegate_.deviceOnboardingPending(); }

bool DelegateUpdateHost::onboardingWindowVisible() const { return delegate_.onboardingWindowVisible(); }

bool DelegateUpdateHost::appIsLeaving() const { return delegate_.appIsLeaving(); }
bool DelegateUpdateHost::shuttingDown() const { return delegate_.shuttingDown(); }

void DelegateUpdateHost::showOSDNotice(const std::string& title, const std::string& detail) {
  if (menu::StatusMenu* menu = delegate_.statusMenu()) menu->modeToggleOSD().showNotice(title, detail, {});
}

void DelegateUpdateHost::openURL(const std::string& url) { delegate_.openURL(url); }

void DelegateUpdateHost::automaticUpdateCheckChanged(bool enabled) {
  delegate_.automaticUpdateCheckChanged(enabled);
}

void DelegateUpdateHost::attachMenuActionRowView(const std::shared_ptr<ui::MenuItem>& item,
                                                 double width) {
  menu::attachMenuActionRowView(item, width);
}

void DelegateUpdateHost::syncMenuActionRowView(ui::MenuItem* item) { menu::syncMenuActionRowView(item); }

}  // namespace ostrel::app
