// The two device submenus together: their rebuild, and the stand-ins for the
// menu's open state and placement until those exist.
#include "menu/OutputPairRow.h"
#include "menu/StatusMenu.h"
#include "platform/dispatch/Queue.h"

namespace ostrel::menu {

namespace {

constexpr double kOutputPairMenuFloorWidth = 490;
constexpr double kTargetMenuFloorWidth = 280;

}  // namespace

void retireMenuItems(ui::Menu& menu) {
  // A rebuild can run from inside a row's own handler (a level edit's
  // completion, a stale pick): the old rows live until the main queue turns.
  auto retired = std::make_shared<std::vector<std::shared_ptr<ui::MenuItem>>>(menu.items());
  menu.removeAllItems();
  if (!retired->empty()) dispatch::Queue::main()->async([retired] {});
}

bool StatusMenu::pairRowInteractionActive() const {
  if (!outputPairMenu_) return false;
  for (const auto& item : outputPairMenu_->items()) {
    const auto* row = dynamic_cast<const CorvaleOutputPairMenuRow*>(item->view());
    if (row && (row->ceilingSlider().dragActive || row->balancePivot().dragging())) return true;
  }
  return false;
}

void StatusMenu::refreshDeviceMenus(const MenuSnapshot& snapshot) {
  deferredDeviceMenuRefresh_ = false;
  const std::size_t activeIndex = refreshTargetMenu(snapshot);
  refreshOutputPairMenu(snapshot, activeIndex);
}

void StatusMenu::refreshDeviceMenusOrDefer(const MenuSnapshot& snapshot) {
  // Never pull a row from under the pointer: the drag's commit rebuilds.
  if (pairRowInteractionActive()) {
    deferredDeviceMenuRefresh_ = true;
    return;
  }
  refreshDeviceMenus(snapshot);
}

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
