// The Target Device submenu: rows with their shortcut slots, selection and
// the delayed "Target Device" display.
#include <algorithm>
#include <cmath>

#include "common/Localization.h"
#include "menu/Rows.h"
#include "menu/SharedQueries.h"
#include "menu/ShortcutKeys.h"
#include "menu/ShortcutText.h"
#include "menu/StatusMenu.h"
#include "platform/dispatch/Queue.h"

namespace ostrel::menu {

namespace {

constexpr double kTargetMenuBaseWidth = 280;
constexpr double kTargetShortcutExtraWidth = 76;

// Index of the active device, or devices.size() when there is none. A UID that occurs twice also
// gives devices.size(), because it does not tell which of the two is active: with three devices of
// which two carry the active UID the answer is 3 and no row gets a tick.
std::size_t activeIndexOf(const MenuSnapshot& snapshot) {
  std::size_t found = snapshot.devices.size();
  for (std::size_t i = 0; i < snapshot.devices.size(); ++i) {
    if (snapshot.devices[i].uid != snapshot.activeTargetUID) continue;
    if (found != snapshot.devices.size()) return snapshot.devices.size();
    found = i;
  }
  return found;
}

// The UID each target slot stands for in the snapshot; empty for none.
std::array<std::string, 10> targetHotKeyPlan(const MenuSnapshot& snapshot) {
  std::array<std::string, 10> uids;
  const std::vector<std::uint32_t> slots = targetHotKeySlotsByIndex(snapshot);
  // Slots count from 1 and the array from 0, so a device in slot 3 lands in uids[2]; 0 means no
  // slot. The slot list has to run parallel to snapshot.devices, as one index serves both.
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i] >= 1 && slots[i] <= 10) uids[slots[i] - 1] = snapshot.devices[i].uid;
  return uids;
}

}  // namespace

std::string emptyTargetTitle(const MenuSnapshot& s) {
  const bool unavailable = s.volumeEnabled && !s.engineActive &&
                           (!s.view.inventoryComplete || s.view.status == controller::Status::starting ||
                            s.view.status == controller::Status::reconnecting);
  return unavailable ? CRL("Audio devices unavailable. Use Reconnect") : CRL("No physical outputs");
}

// Rebuilds the rows from the snapshot and returns the active index, which is computed even when no
// submenu exists. The width is settled before the rows because each row view is created with it.
std::size_t StatusMenu::refreshTargetMenu(const MenuSnapshot& snapshot) {
  if (!devices_.targetMenu()) return activeIndexOf(snapshot);
  devices_.targetMenu()->setMinimumWidth(0);
  retireMenuItems(*devices_.targetMenu());
  const std::size_t activeIndex = activeIndexOf(snapshot);
  const double width = targetMenuWidthForSnapshot(snapshot, activeIndex);
  appendTargetRowsFromSnapshot(snapshot, activeIndex, width);
  if (snapshot.devices.empty()) appendEmptyTargetRowForSnapshot(snapshot, width);
  if (activeIndex < snapshot.devices.size()) {
    devices_.targetMenu()->setMinimumWidth(std::isfinite(width) && width > 0 ? width : 0);
    syncCustomRowWidthsInMenu(*devices_.targetMenu());
  }
  return activeIndex;
}

// Starts at 280 and takes the widest titled row, adding 76 where the row has a shortcut slot: a
// title needing 250 stays at 280 without a slot and becomes 326 with one. The limit from
// maximumTargetMenuWidth is applied last, so it wins even over the base width.
double StatusMenu::targetMenuWidthForSnapshot(const MenuSnapshot& snapshot, std::size_t) const {
  double width = kTargetMenuBaseWidth;
  const std::vector<std::uint32_t> slots = targetHotKeySlotsByIndex(snapshot);
  for (std::size_t i = 0; i < snapshot.devices.size(); ++i) {
    const std::string& name = snapshot.devices[i].name;
    if (name.empty()) continue;
    const double w = CorvaleMenuActionRowWidthForTitle(name) + (slots[i] ? kTargetShortcutExtraWidth : 0);
    width = std::max(width, w);
  }
  if (snapshot.devices.empty())
    width = std::max(kTargetMenuBaseWidth, CorvaleMenuActionRowWidthForTitle(emptyTargetTitle(snapshot)));
  if (!std::isfinite(width) || width < 0) width = kTargetMenuBaseWidth;
  width = std::max(width, kTargetMenuBaseWidth);
  const double limit = maximumTargetMenuWidth();
  if (std::isfinite(limit) && limit > 0) width = std::min(width, limit);
  return width;
}

void StatusMenu::appendTargetRowsFromSnapshot(const MenuSnapshot& snapshot, std::size_t activeIndex, double width) {
  const std::vector<std::uint32_t> slots = targetHotKeySlotsByIndex(snapshot);
  std::weak_ptr<bool> alive = alive_;
  for (std::size_t i = 0; i < snapshot.devices.size(); ++i) {
    const audio::Device& device = snapshot.devices[i];
    auto item = std::make_shared<ui::MenuItem>(device.name);
    // The row carries its UID and slot itself: selectTarget reads the UID back, and
    // performPendingTargetShortcut finds the row by its tag.
    item->setRepresentedObject(device.uid);
    item->setTag(static_cast<int>(slots[i]));
    item->setAction([this, alive](ui::MenuItem& sender) {
      if (alive.lock()) selectTarget(sender);
    });
    applyTargetRowKeyEquivalent(*item, slots[i], mainMenuIsTracking_);
    std::string help;
    if (i < snapshot.routeReasons.size())
      help = common::formatWithArgs(CRLStd(snapshot.routeReasons[i].helpText), {snapshot.routeReasons[i].deviceName},
                                      CRActiveLanguageCode());
    if (targetSlotShowsShortcut(slots[i])) {
      const std::string sentence = formatWithCharacter("Switch to %@ from any app with ⌃⌥⌘%c.",
                                                       targetHotKeyEquivalent(slots[i]), {device.name});
      help = help.empty() ? sentence : sentence + " " + help;
    }
    item->setToolTip(help);
    item->setState(i == activeIndex ? ui::ItemState::On : ui::ItemState::Off);
    attachMenuActionRowView(item, width);
    devices_.targetMenu()->addItem(item);
  }
}

void StatusMenu::appendEmptyTargetRowForSnapshot(const MenuSnapshot& snapshot, double width) {
  auto item = std::make_shared<ui::MenuItem>(emptyTargetTitle(snapshot));
  item->setEnabled(false);
  attachMenuActionRowView(item, width);
  devices_.targetMenu()->addItem(item);
}

// Moves the tick in place once the controller has accepted a switch, without rebuilding the rows.
void StatusMenu::updateTargetMenuSelectionUID(const std::string& uid) {
  if (!devices_.targetMenu()) return;
  devices_.forgetBuilt();  // the rows no longer show the model they were built from
  for (const auto& item : devices_.targetMenu()->items()) {
    // The pointer form of any_cast gives null for a row without a string, such as the empty-list
    // row, instead of throwing.
    const auto* rowUID = std::any_cast<std::string>(&item->representedObject());
    if (!rowUID) continue;
    item->setState(*rowUID == uid ? ui::ItemState::On : ui::ItemState::Off);
    syncMenuActionRowView(item.get());
  }
}

void StatusMenu::selectTarget(ui::MenuItem& sender) {
  if (handleUtilityKeyEquivalentForSender(sender)) return;
  const auto* uid = std::any_cast<std::string>(&sender.representedObject());
  selectTargetUID(uid ? std::string(*uid) : std::string());
}

void StatusMenu::selectTargetUID(const std::string& uid) { selectTargetUID(uid, false); }

void StatusMenu::selectTargetUID(const std::string& uid, bool showOSD) {
  if (!audioActionsAllowed()) return;
  const MenuSnapshot* s = lastSnapshot_.get();
  const auto matches = s ? std::count_if(s->devices.begin(), s->devices.end(),
                                         [&](const audio::Device& d) { return d.uid == uid; })
                         : 0;
  // The UID must name exactly one device in the latest snapshot. For an empty, vanished or
  // duplicated one a refresh of the menus is requested and no switch is sent.
  if (uid.empty() || !s || s->devices.empty() || matches != 1) {
    devices_.deferRefresh();
    refreshDeferredMenuModels();
    return;
  }
  // Picking the active target again is skipped only while volume control is on and the route
  // functional; otherwise the request still goes to the controller.
  if (uid == s->activeTargetUID && s->volumeEnabled && s->functional) return;
  std::string name;
  std::uint64_t token = 0;
  if (showOSD) {
    for (const auto& d : s->devices)
      if (d.uid == uid) name = d.name;
    token = devices_.beginTargetSwitch();
  }
  std::weak_ptr<bool> alive = alive_;
  // Name and UID are captured by value, so the result callback relies neither on the caller's
  // reference nor on the snapshot. The tick moves only after success.
  roles_.control.performControl([uid](controller::Controller& c) { return c.selectTarget(uid); },
                        [this, alive, uid, name, token, showOSD](bool ok) {
                          if (!alive.lock()) return;
                          if (ok) {
                            updateTargetMenuSelectionUID(uid);
                            if (showOSD) showTargetDeviceOSDForName(name, token);
                          } else if (showOSD) {
                            devices_.targetSwitchFailed(token);
                          }
                        });
}

void StatusMenu::showTargetDeviceOSDForName(const std::string& name, std::uint64_t token) {
  devices_.showTargetAfterDelay(token, [this, name] { showTargetDeviceOSDForName(name); });
}

void StatusMenu::showTargetDeviceOSDForName(const std::string& name) {
  if (name.empty()) return;
  // Asked when the name is about to appear, after any delay, so the answer fits that moment and
  // not the one of the switch.
  if (!mayPresentOSD("Target Device", "user")) return;
  modeToggleOSD().showTargetDeviceName(name);
}

void StatusMenu::selectTargetHotKeySlot(std::uint32_t slot, std::uint32_t registrationGeneration) {
  if (slot < 1 || slot > 10 || !lastSnapshot_) return;
  const TargetHotKeyRegistration& reg = shortcuts_.targetRegistration();
  // A key press counts only for the current registration and a registered slot; slot 3 tests bit
  // 2, value 4. The range test above keeps the shift and the array index valid.
  if (registrationGeneration != reg.generation.value() || !(reg.registeredMask & (1u << (slot - 1)))) return;
  const std::string uid = targetHotKeyPlan(*lastSnapshot_)[slot - 1];
  // The device now in the slot must be the one recorded at registration; otherwise a changed
  // device list could send the key to a different device.
  if (!uid.empty() && uid == reg.uids[slot - 1]) selectTargetUID(uid, true);
}

void StatusMenu::performPendingTargetShortcut(std::uint32_t slot) {
  if (slot < 1 || slot > 10 || !lastSnapshot_) return;
  std::string uid;
  // While the menu is open its rows decide, because their rebuild may be held back and the user
  // goes by the slots on screen, even if a newer snapshot assigns them otherwise.
  if (mainMenuIsTracking_) {
    if (devices_.targetMenu()) {
      for (const auto& item : devices_.targetMenu()->items()) {
        const auto* rowUID = std::any_cast<std::string>(&item->representedObject());
        if (rowUID && item->tag() == static_cast<int>(slot)) {
          uid = *rowUID;
          break;
        }
      }
    }
  } else {
    uid = targetHotKeyPlan(*lastSnapshot_)[slot - 1];
  }
  if (uid.empty()) return;
  if (mainMenuIsTracking_) {
    if (devices_.targetMenu()) devices_.targetMenu()->cancelTracking();
    if (mainMenu_) mainMenu_->cancelTracking();
  }
  selectTargetUID(uid, true);
}

}  // namespace ostrel::menu
