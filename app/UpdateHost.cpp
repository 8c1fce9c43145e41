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
  facts[updatecheck::kSlotBusy] = offer && offer->noticePanelsPresenting();
  facts[updatecheck::kSlotDialog] = delegate_.presentationDialogOpen();
}

bool DelegateUpdateHost::mayPresentOSD(const std::string& title, const std::string& reason) {
  if (delegate_.appIsLeaving()) return false;
  delegate_.recordDiagnostic({"osd", title + " (" + reason + ")"});
  return true;
}

bool DelegateUpdateHost::mayPresentBackgroundOSD(const std::string& title, const std::string& reason) {
  if (onboardingWindowVisible()) return false;
  return mayPresentOSD(title, reason);
}

bool DelegateUpdateHost::mainMenuIsTracking() const {
  return delegate_.statusMenu() && delegate_.statusMenu()->mainMenuIsTracking();
}

bool DelegateUpdateHost::deviceOnboardingPending() const { return delegate_.deviceOnboardingPending(); }

// The introduction window is not built yet.
bool DelegateUpdateHost::onboardingWindowVisible() const { return false; }

bool DelegateUpdateHost::appIsLeaving() const { return delegate_.appIsLeaving(); }
bool DelegateUpdateHost::shuttingDown() const { return delegate_.shuttingDown(); }

// The on-screen display joins here once the status menu has it.
void DelegateUpdateHost::showOSDNotice(const std::string&, const std::string&) {}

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
