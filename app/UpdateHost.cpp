#include "app/UpdateHost.h"

#include "app/AppDelegate.h"
#include "menu/Rows.h"
#include "menu/StatusMenu.h"
#include "platform/desktop/Opener.h"
#include "platform/ui/Application.h"

namespace ostrel::app {

void DelegateUpdateHost::fillPresentationSlotFacts(std::uint8_t facts[8]) {
  menu::StatusMenu* menu = delegate_.statusMenu();
  const auto& snapshot = menu ? menu->lastSnapshot() : nullptr;
  bool healthy = false;
  if (snapshot) {
    const statuscard::Card card = menu->statusCardForSnapshot(*snapshot);
    healthy = card.tone == 1 && card.alert == 0;  // settled and good
  }
  const updatecheck::UpdateOffer* offer = delegate_.updateOffer();
  facts[updatecheck::kSlotLeaving] = delegate_.appIsLeaving();
  facts[updatecheck::kSlotStatusButton] = delegate_.statusItem() != nullptr;
  facts[updatecheck::kSlotCardHealthy] = healthy;
  facts[updatecheck::kSlotBusy] =
      (menu && menu->onScreenDisplayBusy()) || (offer && offer->noticePanelsPresenting());
  facts[updatecheck::kSlotDialog] = delegate_.presentationDialogOpen();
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
