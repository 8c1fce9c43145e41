/*
 * Passes the update offer's questions and requests on to the application delegate and, where there
 * is one, its status menu. The menu pointer is fetched again in each call and may be null: display
 * requests are then refused or dropped, and the slot facts come from the delegate. The delegate is
 * held by reference, so it must outlive this object.
 */
#include "app/UpdateHost.h"

#include "app/AppDelegate.h"
#include "menu/Rows.h"
#include "menu/StatusMenu.h"
#include "platform/desktop/Opener.h"
#include "platform/ui/Application.h"

namespace ostrel::app {

void DelegateUpdateHost::fillPresentationSlotFacts(menu::DeviceOnboardingFacts& facts) {
  // One answer for every pop-up: the status menu's.
  if (menu::StatusMenu* menu = delegate_.statusMenu()) {
    menu->fillPresentationSlotFacts(facts);
  } else {
    // Only these two facts are written here; the other fields keep what the caller put in them.
    facts.leaving = delegate_.terminationStarted() || delegate_.shuttingDown();
    facts.dialogOpen = delegate_.presentationDialogOpen();
  }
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
  // Without a status menu the answer is false, and the && keeps the null pointer from being used.
  return delegate_.statusMenu() && delegate_.statusMenu()->mainMenuIsTracking();
}

bool DelegateUpdateHost::deviceOnboardingPending() const { return delegate_.deviceOnboardingPending(); }

bool DelegateUpdateHost::onboardingWindowVisible() const { return delegate_.onboardingWindowVisible(); }

bool DelegateUpdateHost::appIsLeaving() const { return delegate_.appIsLeaving(); }
bool DelegateUpdateHost::shuttingDown() const { return delegate_.shuttingDown(); }

void DelegateUpdateHost::showOSDNotice(const std::string& title, const std::string& detail) {
  // With no status menu the notice is dropped, and the caller is not told.
  if (menu::StatusMenu* menu = delegate_.statusMenu()) menu->modeToggleOSD().showNotice(title, detail, {});
}

void DelegateUpdateHost::openURL(const std::string& url) { delegate_.openURL(url); }

void DelegateUpdateHost::automaticUpdateCheckChanged(bool enabled) {
  delegate_.automaticUpdateCheckChanged(enabled);
}

void DelegateUpdateHost::attachMenuActionRowView(const std::shared_ptr<ui::MenuItem>& item,
                                                 double width) {
  // Goes to a free function in menu, so it works without a status menu.
  menu::attachMenuActionRowView(item, width);
}

void DelegateUpdateHost::syncMenuActionRowView(ui::MenuItem* item) { menu::syncMenuActionRowView(item); }

}  // namespace ostrel::app
