// The ⌃⌥⌘ key equivalents the rows show and answer to while the menu is open.
#include "menu/Rows.h"
#include "menu/SharedQueries.h"
#include "menu/ShortcutKeys.h"
#include "menu/StatusMenu.h"

namespace ostrel::menu {

// Arms or disarms the key equivalents of the four primary rows. Disarming clears just the key and
// hands back the modifier mask the item already has. A row that does not exist is skipped.
void StatusMenu::setPrimaryShortcutKeyEquivalentsArmed(bool armed) {
  const std::pair<ui::MenuItem*, const char*> rows[] = {
      {volumeToggleItem_.get(), "v"}, {dsp_.mono.get(), "m"}, {dsp_.bassFocus.get(), "b"}, {dsp_.bassNight.get(), "n"}};
  for (const auto& [item, key] : rows) {
    if (!item) continue;
    if (armed) {
      item->setKeyEquivalent(key, kShortcutModifierMask);
    } else {
      item->setKeyEquivalent("", item->keyEquivalentModifiers());
    }
  }
}

void StatusMenu::syncPrimaryShortcutRows() {
  for (auto* item : {volumeToggleItem_.get(), dsp_.mono.get(), dsp_.bassFocus.get(), dsp_.bassNight.get()})
    syncMenuActionRowView(item);
}

void StatusMenu::applyGlobalShortcutKeyEquivalents(bool armed) {
  // Arming takes hold only while the main menu tracks; disarming goes through at any time. The row
  // views are synced after the items have changed.
  setPrimaryShortcutKeyEquivalentsArmed(armed && mainMenuIsTracking_);
  syncPrimaryShortcutRows();
}

void StatusMenu::applyOutputPairShortcutKeyEquivalents(bool armed) {
  if (!devices_.outputPairMenu()) return;
  const bool on = armed && mainMenuIsTracking_;
  // The actions below outlive this call, so they hold the menu's lifetime flag weakly and do
  // nothing once it is gone.
  std::weak_ptr<bool> alive = alive_;
  for (const auto& item : devices_.outputPairMenu()->items()) {
    if (!validatedOutputPairIntent(item->representedObject())) continue;
    const auto intent = outputPairIntentValues(item->representedObject());
    // Slot 0 means no shortcut. A pair without readable values, or with a right channel above 20,
    // takes the disarmed branch even while arming.
    const std::uint32_t slot = intent && intent->right <= 20 ? outputPairShortcutSlot(intent->left, intent->right) : 0;
    if (on && slot) {
      // Key and action change together: an armed row runs the shortcut path, a disarmed one goes
      // back to plain selection.
      item->setAction([this, alive](ui::MenuItem& sender) {
        if (alive.lock()) runOutputPairMenuShortcut(sender);
      });
      item->setKeyEquivalent(std::string(1, outputPairSlotCharacter(slot)), kShortcutModifierMask);
    } else {
      item->setAction([this, alive](ui::MenuItem& sender) {
        if (alive.lock()) selectOutputPair(sender);
      });
      item->setKeyEquivalent("", item->keyEquivalentModifiers());
    }
  }
}

void StatusMenu::runOutputPairMenuShortcut(ui::MenuItem& item) {
  if (devices_.outputPairShortcutForTesting()) {
    devices_.outputPairShortcutForTesting()(item);
  } else {
    performOutputPairMenuShortcut(item);
  }
}

void StatusMenu::applyTargetShortcutKeyEquivalents(bool armed) {
  if (!devices_.targetMenu()) return;
  const bool on = armed && mainMenuIsTracking_;
  for (const auto& item : devices_.targetMenu()->items()) {
    // Target rows carry their device's UID.
    if (!std::any_cast<std::string>(&item->representedObject())) continue;
    // A negative tag becomes 0 before the cast; -1 would otherwise turn into 4294967295.
    applyTargetRowKeyEquivalent(*item, static_cast<std::uint32_t>(std::max(item->tag(), 0)), on);
    syncMenuActionRowView(item.get());
  }
}

}  // namespace ostrel::menu
