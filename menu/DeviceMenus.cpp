// The two device submenus together: their rebuild, and the stand-ins for the
// menu's open state and placement until those exist.
#include "menu/StatusMenu.h"

namespace ostrel::menu {

namespace {

constexpr double kOutputPairMenuFloorWidth = 490;
constexpr double kTargetMenuFloorWidth = 280;

}  // namespace

void StatusMenu::refreshDeviceMenus(const MenuSnapshot& snapshot) {
  deferredDeviceMenuRefresh_ = false;
  const std::size_t activeIndex = refreshTargetMenu(snapshot);
  refreshOutputPairMenu(snapshot, activeIndex);
}

void StatusMenu::refreshDeviceMenusOrDefer(const MenuSnapshot& snapshot) { refreshDeviceMenus(snapshot); }

void StatusMenu::refreshDeferredMenuModels() {
  if (!deferredDeviceMenuRefresh_) return;
  if (!lastSnapshot_) return;
  const std::shared_ptr<const MenuSnapshot> snapshot = lastSnapshot_;
  refreshDeviceMenus(*snapshot);
}

void StatusMenu::redrawVisibleMenu() {
  for (auto* menu : {mainMenu_.get(), targetMenu_.get(), outputPairMenu_.get()}) {
    if (!menu || !menu->isOpen()) continue;
    for (const auto& item : menu->items())
      if (item->view()) item->view()->setNeedsDisplay();
  }
}

void StatusMenu::syncCustomRowWidthsInMenu(ui::Menu&) {}

double StatusMenu::contentFloorWidthForMenu(ui::Menu& menu) const {
  if (&menu == outputPairMenu_.get()) return kOutputPairMenuFloorWidth;
  if (&menu == targetMenu_.get()) return kTargetMenuFloorWidth;
  return 0;
}

double StatusMenu::maximumTargetMenuWidth() const { return 0; }

bool StatusMenu::handleUtilityKeyEquivalentForSender(ui::MenuItem&) { return false; }

}  // namespace ostrel::menu
