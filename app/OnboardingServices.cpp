/*
 * Connects the onboarding to the rest of the application by passing its questions and requests to
 * the delegate and to the objects reached through it. No menu, panel or tracker is stored here;
 * each is fetched anew for the call that needs it, so one that comes or goes between calls is
 * noticed. The checks for a missing object lead to false, null, an empty value or no action. Three
 * parts do more than forward: the index lookups for menus and items, the conversion of help frames
 * to another coordinate space, and the change from raw pointers to shared ownership.
 */
#include "app/OnboardingServices.h"

#include "app/AppDelegate.h"
#include "menu/OutputPairRow.h"
#include "menu/ShortcutKeys.h"
#include "menu/StatusMenu.h"
#include "menu/StatusMenuTracking.h"
#include "onboarding/DelegateOnboarding.h"
#include "onboarding/OnboardingActions.h"
#include "panels/AboutPanel.h"
#include "platform/system/Process.h"
#include "settings/Settings.h"
#include "updates/Checker.h"

namespace ostrel::app {
namespace {

// The item must already belong to a shared_ptr, or shared_from_this() throws. The result keeps the
// item alive even if its menu lets go of it; null stays null.
std::shared_ptr<ui::MenuItem> shared(ui::MenuItem* item) { return item ? item->shared_from_this() : nullptr; }

}  // namespace

bool DelegateOnboardingServices::shuttingDown() const { return delegate_.shuttingDown(); }
bool DelegateOnboardingServices::terminationStarted() const { return delegate_.terminationStarted(); }
// The delegate's uninstall window stands for the whole uninstall here: the answer is true while
// that window counts as active.
bool DelegateOnboardingServices::uninstallInProgress() const { return delegate_.uninstallWindowActive(); }
std::shared_ptr<dispatch::Clock> DelegateOnboardingServices::clock() const { return delegate_.clock(); }

// The caller's facts are filled in place by the delegate; nothing is returned.
void DelegateOnboardingServices::fillPresentationSlotFacts(menu::DeviceOnboardingFacts& facts) {
  delegate_.fillPresentationSlotFacts(facts);
}

bool DelegateOnboardingServices::mayPresentOSD(const std::string& title, const std::string& reason) {
  menu::StatusMenu* status = delegate_.statusMenu();
  // Without a status menu no OSD may be shown. The reason goes on as a plain C string that is
  // borrowed from the caller's text for this call.
  return status && status->mayPresentOSD(title, reason.c_str());
}

std::shared_ptr<const menu::MenuSnapshot> DelegateOnboardingServices::lastSnapshot() const {
  // Null covers the case of no status menu, so callers must test the result before using it.
  return delegate_.statusMenu() ? delegate_.statusMenu()->lastSnapshot() : nullptr;
}

onboarding::StatusCardText DelegateOnboardingServices::onboardingStatus() const {
  // Starts with the default text, which is returned unchanged when there is no status menu.
  onboarding::StatusCardText text;
  if (const menu::StatusMenu* status = delegate_.statusMenu()) {
    text.title = status->onboardingStatusTitle();
    text.interface = status->onboardingStatusInterface();
    text.details = status->onboardingStatusDetails();
    text.active = status->onboardingStatusActive();
    text.pending = status->onboardingStatusPending();
    text.muted = status->onboardingStatusMuted();
  }
  return text;
}

bool DelegateOnboardingServices::managedSubmenuSideResolved() const {
  const menu::StatusMenu* status = delegate_.statusMenu();
  // False can mean three things: no menu, no tracker, or a side that is not settled yet.
  return status && status->tracking() && status->tracking()->managedSubmenuSideResolved();
}

bool DelegateOnboardingServices::managedSubmenusOpenLeft() const {
  const menu::StatusMenu* status = delegate_.statusMenu();
  // False also comes back without a menu or tracker, so by itself it does not prove that the
  // submenus open to the right. managedSubmenuSideResolved() tells whether the side is known.
  return status && status->tracking() && status->tracking()->managedSubmenusOpenLeft();
}

bool DelegateOnboardingServices::statusItemPrefersSubmenuOpenLeft() const {
  const menu::StatusMenu* status = delegate_.statusMenu();
  return status && status->tracking() && status->tracking()->statusItemPrefersSubmenuOpenLeft();
}

bool DelegateOnboardingServices::mainMenuIsTracking() const {
  return delegate_.statusMenu() && delegate_.statusMenu()->mainMenuIsTracking();
}

bool DelegateOnboardingServices::showTooltips() const {
  return delegate_.statusMenu() && delegate_.statusMenu()->showTooltips();
}

bool DelegateOnboardingServices::audioActionsAllowed() const {
  // With no status menu, audio actions count as not allowed.
  return delegate_.statusMenu() && delegate_.statusMenu()->audioActionsAllowed();
}

void DelegateOnboardingServices::refreshDeferredMenuModels() {
  if (menu::StatusMenu* status = delegate_.statusMenu()) status->refreshDeferredMenuModels();
}

ui::Menu* DelegateOnboardingServices::menu(int index) {
  const menu::StatusMenu* status = delegate_.statusMenu();
  if (!status) return nullptr;
  // An index outside the three known menus gives null. The raw pointer carries no ownership, so a
  // caller should use it at once and not keep it.
  switch (index) {
    case onboarding::kOnboardingMainMenu:
      return status->mainMenu();
    case onboarding::kOnboardingTargetMenu:
      return status->targetMenu();
    case onboarding::kOnboardingOutputPairMenu:
      return status->outputPairMenu();
    default:
      return nullptr;
  }
}

std::shared_ptr<ui::MenuItem> DelegateOnboardingServices::menuItem(int index) {
  const menu::StatusMenu* status = delegate_.statusMenu();
  if (!status) return nullptr;
  // Unlike menu(), this returns shared ownership, so the onboarding may hold an item across menu
  // changes. An unknown index and an item the menu does not have both give null.
  switch (index) {
    case onboarding::kOnboardingVolumeToggleItem:
      return shared(status->volumeToggleItem());
    case onboarding::kOnboardingTargetRootItem:
      return shared(status->targetRootItem());
    case onboarding::kOnboardingOutputPairRootItem:
      return shared(status->outputPairRootItem());
    case onboarding::kOnboardingLaunchAtLoginItem:
      return shared(status->launchAtLoginItem());
    case onboarding::kOnboardingShowTooltipsItem:
      return shared(status->showTooltipsItem());
    case onboarding::kOnboardingAboutItem:
      // The about index leads to the menu's support item; the two names mean the same entry here.
      return shared(status->supportItem());
    default:
      return nullptr;
  }
}

bool DelegateOnboardingServices::isManagedSubmenu(const ui::Menu* m) const {
  const menu::StatusMenu* status = delegate_.statusMenu();
  // A submenu counts as managed when the tracker finds a root item for it. Without a tracker no
  // menu is managed.
  return status && status->tracking() && status->tracking()->rootItemForManagedSubmenu(m) != nullptr;
}

void DelegateOnboardingServices::setPrimaryShortcutKeyEquivalentsArmed(bool armed) {
  if (menu::StatusMenu* status = delegate_.statusMenu()) status->setPrimaryShortcutKeyEquivalentsArmed(armed);
}

std::shared_ptr<ui::View> DelegateOnboardingServices::outputPairRowForTarget(const std::string& uid,
                                                                             std::uint32_t left, std::uint32_t right,
                                                                             bool selected,
                                                                             const settings::Snapshot& saved) {
  menu::StatusMenu* status = delegate_.statusMenu();
  // A null row means there is no status menu to build it.
  return status ? status->outputPairRowForTarget(uid, left, right, selected, saved) : nullptr;
}

settings::Snapshot DelegateOnboardingServices::loadSettings() { return delegate_.statusMenu()->savedSettings(); }

std::string DelegateOnboardingServices::targetKeyCharacter(std::uint32_t slot) {
  // The layout is asked for on each call, so a switch of keyboard layout shows in the next answer.
  // The temporary that owns it lives until the full expression ends, which keeps the raw pointer
  // valid during the call.
  return onboarding::targetKeyCharacterForLayout(menu::currentKeyboardLayout().get(), slot);
}

void DelegateOnboardingServices::hideMenuHelp() {
  if (menu::StatusMenu* status = delegate_.statusMenu()) status->hideMenuHelp();
}

void DelegateOnboardingServices::presentHelpText(const std::string& text, const ui::Rect& itemFrame,
                                                 const ui::Rect& submenuFrame, const ui::Rect& parentFrame,
                                                 std::optional<bool> openLeft) {
  menu::StatusMenu* status = delegate_.statusMenu();
  // The tracker is reached through the menu, so either one missing ends the call before a frame is
  // converted.
  menu::StatusMenuTracking* tracking = status ? status->tracking() : nullptr;
  if (!tracking) return;
  // The window gives top-left frames; the help card places in y-up screen space.
  const auto main = tracking->windows().mainScreen();
  // The main screen's lower edge is the reference for the flip. On a screen 900 high, a frame at y
  // 100 with height 20 has its lower edge at 900 - 120 = 780 in y-up space.
  const double height = main ? main->frame.maxY() : 0;
  const auto convert = [height](const ui::Rect& r) {
    // An empty frame stays an empty rectangle. Flipped like the others, it would gain a position
    // on the screen and could pass for a real place.
    return r.isEmpty() ? menu::ScreenRect{} : menu::toScreenRect(r, height);
  };
  tracking->presentHelpText(text, convert(itemFrame), convert(submenuFrame), convert(parentFrame), openLeft);
}

void DelegateOnboardingServices::performControl(std::function<bool(controller::Controller&)> request,
                                                std::function<void(bool)> completion) {
  // Both functions are moved on and must not be used here afterwards. The delegate decides when
  // the request runs and when the completion is called.
  delegate_.performControl(std::move(request), std::move(completion));
}

bool DelegateOnboardingServices::postToControlQueue(std::function<void(controller::Controller*)> block) {
  // The delegate's answer is handed back, so the caller learns whether the block was accepted.
  return delegate_.postToControlQueue(std::move(block));
}

bool DelegateOnboardingServices::hasControlQueue() const { return delegate_.controlQueue() != nullptr; }

void DelegateOnboardingServices::applyControllerView(const controller::View& view) {
  delegate_.applyControllerView(view);
}

void DelegateOnboardingServices::toggleVolumeControl() {
  if (menu::StatusMenu* status = delegate_.statusMenu()) status->toggleVolumeControl();
}

void DelegateOnboardingServices::performVolumeControlToggleShowingOSD(bool showOSD) {
  // The result of the toggle is dropped; the onboarding has to learn the new state by another way,
  // such as onboardingStatus().
  if (menu::StatusMenu* status = delegate_.statusMenu()) (void)status->performVolumeControlToggleShowingOSD(showOSD);
}

void DelegateOnboardingServices::toggleBass() {
  if (menu::StatusMenu* status = delegate_.statusMenu()) status->toggleBass();
}

void DelegateOnboardingServices::toggleBassNight() {
  if (menu::StatusMenu* status = delegate_.statusMenu()) status->toggleBassNight();
}

void DelegateOnboardingServices::toggleMono() {
  if (menu::StatusMenu* status = delegate_.statusMenu()) status->toggleMono();
}

ui::Size DelegateOnboardingServices::lendAboutContentTo(const std::shared_ptr<ui::View>& host, bool force) {
  panels::AboutPanel* about = delegate_.aboutPanel();
  // An empty size tells the caller that no content was lent.
  return about ? about->lendAboutContentTo(host, force) : ui::Size{};
}

void DelegateOnboardingServices::returnAboutContent() {
  // Uses existingAboutPanel() where the loan uses aboutPanel(): if no panel exists, nothing was
  // lent and there is nothing to give back.
  if (panels::AboutPanel* about = delegate_.existingAboutPanel()) about->returnAboutContent();
}

std::shared_ptr<ui::View> DelegateOnboardingServices::lentAboutUpdateCheckBox() {
  panels::AboutPanel* about = delegate_.existingAboutPanel();
  ui::Checkbox* box = about ? about->lentAboutUpdateCheckBox() : nullptr;
  // The box must already have a shared owner, as in shared(). The caller receives it as a plain
  // view and shares its ownership.
  return box ? box->shared_from_this() : nullptr;
}

// The result of the save is discarded, so the caller gets no word on whether the setting was
// written.
void DelegateOnboardingServices::saveDeviceOnboardingShown() {
  (void)settings::saveDeviceOnboardingShown(delegate_.defaults());
}

void DelegateOnboardingServices::checkSoon() {
  updates::UpdateOffer* offer = delegate_.updateOffer();
  // Both the offer and its checker may be missing; the request is then dropped without notice.
  if (offer && offer->updateChecker()) offer->updateChecker()->checkSoon();
}

// The namespace is needed: the bare name would find this method first and call it again without
// end.
void DelegateOnboardingServices::returnFreedMemory() { system::returnFreedMemory(); }

}  // namespace ostrel::app
