// The two device submenus together: their rebuild (held back by the menu's
// tracking while the user is in one) and the widths the tracking gives them.
#include "common/Localization.h"
#include "menu/MenuWidths.h"
#include "menu/OutputPairRow.h"
#include "menu/StatusMenu.h"
#include "platform/dispatch/Queue.h"

namespace ostrel::menu {

namespace {

constexpr double kTargetMenuFloorWidth = 280;

}  // namespace

void retireMenuItems(ui::Menu& menu) {
  // A rebuild can run from inside a row's own handler (a level edit's
  // completion, a stale pick): the old rows live until the main queue turns.
  auto retired = std::make_shared<std::vector<std::shared_ptr<ui::MenuItem>>>(menu.items());
  menu.removeAllItems();
  if (!retired->empty()) dispatch::Queue::main()->async([retired] {});
}

bool DeviceMenuModel::operator==(const DeviceMenuModel& o) const {
  if (devices.size() != o.devices.size()) return false;
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (!sameMenuDevice(devices[i], o.devices[i])) return false;
  return routeReasons == o.routeReasons && activeTargetUID == o.activeTargetUID && outputLeft == o.outputLeft &&
         outputRight == o.outputRight && volumeEnabled == o.volumeEnabled && engineActive == o.engineActive &&
         status == o.status && inventoryComplete == o.inventoryComplete && armed == o.armed &&
         language == o.language && rightToLeft == o.rightToLeft && names == o.names && ceilings == o.ceilings &&
         balances == o.balances && balance == o.balance;
}

DeviceMenuModel StatusMenu::deviceMenuModel(const MenuSnapshot& s) const {
  DeviceMenuModel m;
  m.devices = s.devices;
  m.routeReasons = s.routeReasons;
  m.activeTargetUID = s.activeTargetUID;
  m.outputLeft = s.outputLeft;
  m.outputRight = s.outputRight;
  m.volumeEnabled = s.volumeEnabled;
  m.engineActive = s.engineActive;
  m.status = s.view.status;
  m.inventoryComplete = s.view.inventoryComplete;
  m.armed = mainMenuIsTracking_;
  m.language = CRActiveLanguageCode();
  m.rightToLeft = CRActiveLanguageIsRightToLeft();
  const settings::Snapshot& saved = savedSettings();
  if (auto it = saved.outputPairNames.find(s.activeTargetUID); it != saved.outputPairNames.end()) m.names = it->second;
  if (auto it = saved.outputPairGainCeilings.find(s.activeTargetUID); it != saved.outputPairGainCeilings.end())
    m.ceilings = it->second;
  if (auto it = saved.outputPairBalances.find(s.activeTargetUID); it != saved.outputPairBalances.end())
    m.balances = it->second;
  m.balance = saved.balance;
  return m;
}

void StatusMenu::refreshDeviceMenus(const MenuSnapshot& snapshot) {
  devices_.noteBuilt(deviceMenuModel(snapshot));
  const std::size_t activeIndex = refreshTargetMenu(snapshot);
  refreshOutputPairMenu(snapshot, activeIndex);
}

void StatusMenu::refreshDeviceMenusOrDefer(const MenuSnapshot& snapshot) {
  if (devices_.refresher()) {
    devices_.refresher()(snapshot);
    return;
  }
  // Never pull a row from under the pointer: the drag's commit rebuilds.
  if (devices_.pairRowInteractionActive()) {
    devices_.deferRefresh();
    return;
  }
  // Views arrive often: an open submenu is rebuilt (and closed by the
  // toolkit) only when what it shows changed.
  if (devices_.shows(deviceMenuModel(snapshot))) return;
  devices_.clearDeferred();
  // The tracking holds the rebuild back while the user is in a device submenu.
  if (tracking_)
    tracking_->refreshDeviceMenusOrDefer(snapshot);
  else
    refreshDeviceMenus(snapshot);
}

void StatusMenu::refreshDeferredMenuModels() {
  if (!devices_.deferred() || !lastSnapshot_) return;
  const std::shared_ptr<const MenuSnapshot> snapshot = lastSnapshot_;
  refreshDeviceMenusOrDefer(*snapshot);
}

void StatusMenu::redrawVisibleMenu() {
  if (mainMenu_ && mainMenu_->isOpen()) {
    for (auto* menu : {mainMenu_.get(), dsp_.bassMenu.get(), devices_.targetMenu().get(), devices_.outputPairMenu().get()}) {
      if (!menu) continue;
      for (const auto& item : menu->items())
        if (item->view()) item->view()->setNeedsDisplay();
    }
  }
  showStatusImage();
}

void StatusMenu::syncCustomRowWidthsInMenu(ui::Menu& menu) {
  if (tracking_) tracking_->syncCustomRowWidthsInMenu(&menu);
}

double StatusMenu::contentFloorWidthForMenu(ui::Menu& menu) const {
  if (tracking_) return tracking_->contentFloorWidthForMenu(&menu);
  if (&menu == devices_.outputPairMenu().get()) return kOutputPairContentFloor;
  if (&menu == devices_.targetMenu().get()) return kTargetMenuFloorWidth;
  return 0;
}

double StatusMenu::maximumTargetMenuWidth() const { return tracking_ ? tracking_->maximumTargetMenuWidth() : 0; }


}  // namespace ostrel::menu
