// What the introduction window may do to the application: the real menus and
// rows to picture, help cards, and changes through the control channel or the
// status menu's own actions.
#include <any>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include "audio/Inventory.h"
#include "menu/OutputPairRow.h"
#include "menu/Rows.h"
#include "menu/ShortcutKeys.h"
#include "menu/StatusCardView.h"
#include "menu/StatusMenuTracking.h"
#include "onboarding/DelegateOnboarding.h"
#include "platform/dispatch/Queue.h"
#include "platform/hotkeys/KeyboardLayout.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"

namespace ostrel::onboarding {
namespace {

using namespace std::chrono_literals;

constexpr auto kManagedSubmenuHelpDelay = 400ms;
constexpr auto kHelpDelay = 10ms;
// Only a starting height: updateWithStatus reports the height the text needs, and the card is
// resized to that.
constexpr double kMirrorCardHeight = 86;

// A Target Device row: it selects a target and carries the UID.
const std::string* targetRowUID(const ui::MenuItem& item) {
  // The pointer form of any_cast gives null instead of throwing when the item holds something
  // other than a string. The result points into the item's own object, so copy it before the item
  // can change or go.
  if (!item.hasAction()) return nullptr;
  return std::any_cast<std::string>(&item.representedObject());
}

}  // namespace

// Null stands for nothing to apply: a function is missing, the refresh reported no change, or
// either call threw. The view is read only after a refresh that returned true.
std::shared_ptr<const controller::View> changedVolumeView(const std::function<bool()>& refresh,
                                                          const std::function<controller::View()>& view) {
  try {
    if (refresh && view && refresh()) return std::make_shared<const controller::View>(view());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "volume refresh threw: %s\n", error.what());
  } catch (...) {
    // Controller calls at the edge of the control queue: nothing they throw reaches the main queue's reply.
    std::fprintf(stderr, "volume refresh threw: unknown exception\n");
  }
  return nullptr;
}

ui::Menu* DelegateOnboarding::onboardingMenu(int index) {
  // Comes before the range check, so even a rejected index causes the refresh.
  services_.refreshDeferredMenuModels();
  if (index < kOnboardingMainMenu || index > kOnboardingOutputPairMenu) return nullptr;
  return services_.menu(index);
}

std::shared_ptr<ui::MenuItem> DelegateOnboarding::onboardingMenuItem(int index) {
  if (index < kOnboardingVolumeToggleItem || index > kOnboardingAboutItem) return nullptr;
  return services_.menuItem(index);
}

// The type of the item's live view decides which picture is built. An item without a view falls
// through to the action row at the end, because dynamic_cast of a null pointer gives null.
std::shared_ptr<ui::View> DelegateOnboarding::onboardingMirrorViewForMenuItem(
    const std::shared_ptr<ui::MenuItem>& item) {
  if (!item || item->isSeparator() || item->isHidden()) return nullptr;
  ui::View* live = item->view();

  if (auto* liveCard = dynamic_cast<menu::CorvaleStatusCardView*>(live)) {
    const ui::Rect liveFrame = liveCard->frame();
    auto card = std::make_shared<menu::CorvaleStatusCardView>(ui::Rect{0, 0, liveFrame.width, kMirrorCardHeight});
    const StatusCardText status = services_.onboardingStatus();
    const double height =
        card->updateWithStatus(status.title, status.interface, status.details, status.active, status.pending, status.muted);
    // A measured height of zero or less falls back to the live card's height, so the picture never
    // collapses.
    card->setFrameSize({liveFrame.width, height > 0 ? height : liveFrame.height});
    return card;
  }
  if (auto* liveRoot = dynamic_cast<menu::CorvaleSubmenuRootRow*>(live)) {
    auto root = std::make_shared<menu::CorvaleSubmenuRootRow>(item->title(), liveRoot->opensLeft());
    root->setEnabledAppearance(item->isEnabled());
    return root;
  }
  if (dynamic_cast<menu::CorvaleOutputPairMenuRow*>(live)) {
    // A pair row whose object holds no readable intent is not pictured at all; it does not fall
    // through to the action row.
    const std::optional<menu::OutputPairIntent> intent = menu::outputPairIntentValues(item->representedObject());
    if (!intent) return nullptr;
    return services_.outputPairRowForTarget(intent->uid, intent->left, intent->right,
                                            item->state() == ui::ItemState::On, services_.loadSettings());
  }

  // An action row shows the shortcuts the open menu shows; the real items
  // carry them only while the menu is open.
  const bool tracking = services_.mainMenuIsTracking();
  ui::Menu* targetMenu = services_.menu(kOnboardingTargetMenu);
  // A row counts as a target only if it sits in the target menu itself and carries a UID, so a
  // string held by an item of another menu is not taken for one.
  const bool targetRow = targetMenu && item->menu() == targetMenu && targetRowUID(*item);
  // Negative tags become slot 0. A plain cast would turn -1 into 4294967295.
  const auto slot = static_cast<std::uint32_t>(item->tag() > 0 ? item->tag() : 0);
  // The keys are put on the item just before the row is built and removed right after, so the row
  // must be constructed between the two blocks. While the real menu is tracking both blocks are
  // skipped: its items already carry their keys, and disarming would take them from the open menu.
  if (!tracking) {
    services_.setPrimaryShortcutKeyEquivalentsArmed(true);
    if (targetRow) menu::applyTargetRowKeyEquivalent(*item, slot, true);
  }
  auto row = std::make_shared<menu::CorvaleMenuActionRow>(item);
  if (!tracking) {
    if (targetRow) menu::applyTargetRowKeyEquivalent(*item, slot, false);
    services_.setPrimaryShortcutKeyEquivalentsArmed(false);
  }
  menu::syncVolumeToggleAccessibilityValue(item.get(), row.get());
  return row;
}

// ---- help card

void DelegateOnboarding::onboardingScheduleHelpForItem(const std::shared_ptr<ui::MenuItem>& item, HelpFrames frames) {
  if (services_.mainMenuIsTracking()) return;
  // The old card and timer are cleared before the null check, so passing no item cancels the help
  // and schedules nothing.
  services_.hideMenuHelp();
  if (helpTimer_) helpTimer_->invalidate();
  helpTimer_.reset();
  pendingHelpItem_.reset();
  if (!item) return;
  ui::Menu* menu = item->menu();
  if (!menu::corvaleShouldScheduleMenuHelp(services_.showTooltips(), menu, item.get())) return;
  pendingHelpItem_ = item;
  const auto delay = services_.isManagedSubmenu(menu) ? kManagedSubmenuHelpDelay : kHelpDelay;
  // This object owns the timer, so the callback holds only a weak reference and the two do not
  // keep each other alive. The item is held strongly and lasts until the callback is released.
  std::weak_ptr<DelegateOnboarding> weak = weak_from_this();
  helpTimer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, delay, 0ms,
      [weak, item, frames = std::move(frames)] {
        if (auto self = weak.lock()) self->helpTimerFired(item, frames);
      },
      services_.clock());
}

void DelegateOnboarding::helpTimerFired(const std::shared_ptr<ui::MenuItem>& item, const HelpFrames& frames) {
  helpTimer_.reset();
  // Things may have changed during the delay: another item may be pending, or tooltips may have
  // been switched off.
  if (pendingHelpItem_ != item || !services_.showTooltips() || !frames) return;
  ui::Rect itemFrame, stackFrame, submenuFrame;
  // Frames are asked for when the timer fires, not when it was scheduled, so the card is placed by
  // current positions. A false answer means there is nothing to point at.
  if (!frames(itemFrame, stackFrame, submenuFrame)) return;
  // Mind the order: frames fills item, stack, submenu, while presentHelpText takes item, submenu,
  // stack. All three are rectangles, so the compiler would not catch a swap.
  services_.presentHelpText(item->toolTip(), itemFrame, submenuFrame, stackFrame,
                            std::optional<bool>(onboardingSubmenusOpenLeft()));
}

void DelegateOnboarding::onboardingHideHelp() {
  if (services_.mainMenuIsTracking()) return;
  services_.hideMenuHelp();
  if (helpTimer_) helpTimer_->invalidate();
  helpTimer_.reset();
  pendingHelpItem_.reset();
}

// ---- volume

void DelegateOnboarding::onboardingRefreshVolume() {
  // One read at a time: a request made while another is in flight is dropped, not queued.
  if (volumeReadInFlight_ || !services_.hasControlQueue() || services_.terminationStarted() ||
      services_.shuttingDown())
    return;
  // Stays set until the reply on the main queue, which is posted even when there is no controller
  // or nothing changed. If the control queue refuses the work, no reply will come, so the flag is
  // cleared at the end of this method. A new path that did neither would block every later
  // refresh.
  volumeReadInFlight_ = true;
  std::weak_ptr<DelegateOnboarding> weak = weak_from_this();
  const bool posted = services_.postToControlQueue([weak](controller::Controller* controller) {
    std::shared_ptr<const controller::View> view;
    if (controller)
      view = changedVolumeView([controller] { return controller->refreshVolume(); },
                               [controller] { return controller->view(); });
    (void)dispatch::Queue::main()->async([weak, view] {
      auto self = weak.lock();
      if (!self) return;
      self->volumeReadInFlight_ = false;
      if (view) self->services_.applyControllerView(*view);
    });
  });
  if (!posted) volumeReadInFlight_ = false;
}

void DelegateOnboarding::onboardingEnableCorvale() {
  const auto snapshot = services_.lastSnapshot();
  // The call is a toggle, so it is made only when the snapshot shows volume control off. With no
  // snapshot the state is unknown and a toggle might switch it off, so nothing happens.
  if (snapshot && !volumeControlOn(*snapshot)) services_.toggleVolumeControl();
}

void DelegateOnboarding::onboardingAutoEnableCorvale() {
  if (services_.shuttingDown()) return;
  const auto snapshot = services_.lastSnapshot();
  // Same guard as onboardingEnableCorvale, but the toggle is performed with its on-screen display
  // argument false.
  if (snapshot && !volumeControlOn(*snapshot)) services_.performVolumeControlToggleShowingOSD(false);
}

void DelegateOnboarding::onboardingSetVolumeScalar(float scalar) {
  // A level that is no number is never written to the driver.
  if (!std::isfinite(scalar) || !services_.audioActionsAllowed()) return;
  // Only the latest level is kept; one still waiting is overwritten.
  volumeWanted_ = scalar;
  volumeWantedSet_ = true;
  writeOnboardingVolumeIfIdle();
}

// Sends one level at a time and merges those that arrive meanwhile. If 0.2 is being written when
// 0.3, 0.4 and 0.5 come in, the completion finds only 0.5 and writes that next, so a dragged
// slider cannot build up a backlog.
void DelegateOnboarding::writeOnboardingVolumeIfIdle() {
  if (volumeWriteInFlight_ || !volumeWantedSet_) return;
  volumeWriteInFlight_ = true;
  // Cleared before the write starts, so a level set during the write raises it again and the
  // completion sees it.
  volumeWantedSet_ = false;
  const float level = volumeWanted_;
  std::weak_ptr<DelegateOnboarding> weak = weak_from_this();
  services_.performControl([level](controller::Controller& c) { return c.setVolume(level); },
                           [weak](bool) {
                             auto self = weak.lock();
                             if (!self) return;
                             // The result is ignored: a failed write is not retried, but it still
                             // frees the way for the next level. The call below ends the chain
                             // when no level is waiting.
                             self->volumeWriteInFlight_ = false;
                             self->writeOnboardingVolumeIfIdle();
                           });
}

void DelegateOnboarding::onboardingStepVolume(VolumeStep step) {
  if (!services_.audioActionsAllowed()) return;
  // Steps are not merged as levels are; each call sends its own.
  services_.performControl([step](controller::Controller& c) { return c.stepVolume(step); }, nullptr);
}

// ---- targets

std::vector<TargetCandidate> DelegateOnboarding::onboardingTargetCandidates() const {
  // One entry per device in snapshot order, with none skipped, because callers pass an entry's
  // index to onboardingTargetItemAt, which uses it as a device index.
  std::vector<TargetCandidate> candidates;
  const auto snapshot = services_.lastSnapshot();
  if (!snapshot) return candidates;
  candidates.reserve(snapshot->devices.size());
  for (const audio::Device& device : snapshot->devices) {
    TargetCandidate c;
    c.automatic = audio::hasAutomaticInterfaceTransport(device);
    // Without the empty check, a device that has no UID would count as selected whenever the
    // active target UID is empty too.
    c.selected = !device.uid.empty() && device.uid == snapshot->activeTargetUID;
    c.builtInSpeaker = device.uid == kBuiltInSpeakerUID;
    candidates.push_back(c);
  }
  return candidates;
}

// Goes from index to device UID to menu row, since a row's position in the menu need not match the
// device's. The snapshot is fetched again here, so the index is checked against the current device
// list.
std::shared_ptr<ui::MenuItem> DelegateOnboarding::onboardingTargetItemAt(std::optional<std::size_t> index) const {
  const auto snapshot = services_.lastSnapshot();
  if (!index || !snapshot || *index >= snapshot->devices.size()) return nullptr;
  const std::string& uid = snapshot->devices[*index].uid;
  ui::Menu* menu = services_.menu(kOnboardingTargetMenu);
  if (!menu || uid.empty()) return nullptr;
  for (const auto& item : menu->items()) {
    const std::string* rowUID = item ? targetRowUID(*item) : nullptr;
    if (rowUID && *rowUID == uid) return item;
  }
  return nullptr;
}

std::shared_ptr<ui::MenuItem> DelegateOnboarding::onboardingSuggestedTargetItem() {
  if (!services_.lastSnapshot()) return nullptr;
  // Two passes make the selected interface win over an earlier one. With automatic devices at 1
  // and 3 and 3 selected, the answer is 3; with neither selected it is 1. If the chosen device has
  // no row the result is null, and no other device is tried.
  const std::vector<TargetCandidate> candidates = onboardingTargetCandidates();
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].automatic && candidates[i].selected) return onboardingTargetItemAt(i);
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].automatic) return onboardingTargetItemAt(i);
  return nullptr;
}

std::shared_ptr<ui::MenuItem> DelegateOnboarding::onboardingAutoTargetItem() {
  const auto snapshot = services_.lastSnapshot();
  if (services_.shuttingDown() || !snapshot || !volumeControlOn(*snapshot)) return nullptr;
  const std::vector<TargetCandidate> candidates = onboardingTargetCandidates();
  // The user already plays through something other than the built-in speakers.
  for (const TargetCandidate& c : candidates)
    if (c.selected && !c.builtInSpeaker) return nullptr;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].automatic) return onboardingTargetItemAt(i);
  return nullptr;
}

void DelegateOnboarding::onboardingSwitchToTargetItem(const std::shared_ptr<ui::MenuItem>& item) {
  // The offer is worked out again and must be the same item object. A row kept from before the
  // user chose another device, or before volume control went off, therefore does nothing.
  if (!item || item != onboardingAutoTargetItem()) return;
  const std::string* uid = targetRowUID(*item);
  if (!uid || uid->empty()) return;
  // The UID is copied into the closure, because the pointer leads into the menu item and the
  // control work may run after the item has changed.
  services_.performControl([uid = *uid](controller::Controller& c) { return c.selectTargetAtSafeLevel(uid); },
                           nullptr);
}

// ---- mix

void DelegateOnboarding::onboardingToggleMix(int mix) {
  switch (mix) {
    case kOnboardingMixBassFocus:
      services_.toggleBass();
      break;
    case kOnboardingMixBassNight:
      services_.toggleBassNight();
      break;
    case kOnboardingMixMono:
      services_.toggleMono();
      break;
    default:
      break;
  }
}

void DelegateOnboarding::onboardingRestoreBassMode(BassMode bassMode, bool restoreBass, bool mono,
                                                   bool restoreMono) {
  // The two restore flags say which settings to touch; a mode whose flag is false is ignored.
  if ((!restoreBass && !restoreMono) || services_.shuttingDown()) return;
  services_.performControl(
      [bassMode, restoreBass, mono, restoreMono](controller::Controller& c) {
        bool ok = true;
        // The setter stands left of && so that it runs whatever ok holds. The other way round, a
        // failed bass change would skip the mono change.
        if (restoreBass) ok = c.setBass(bassMode) && ok;
        if (restoreMono) ok = c.setMono(mono) && ok;
        return ok;
      },
      nullptr);
}

// ---- About content

ui::Size DelegateOnboarding::onboardingLendInfoContentTo(const std::shared_ptr<ui::View>& host, bool force) {
  return services_.lendAboutContentTo(host, force);
}

void DelegateOnboarding::onboardingReturnInfoContent() { services_.returnAboutContent(); }

std::shared_ptr<ui::View> DelegateOnboarding::onboardingInfoUpdateCheckBox() {
  return services_.lentAboutUpdateCheckBox();
}

// ---- keys

std::string targetKeyCharacterForLayout(const hotkeys::KeyboardLayout* layout, std::uint32_t slot) {
  if (slot < 1 || slot > 10) return {};
  // Slots count from 1 and the tables from 0, so slot 10 reads entry 9.
  const std::uint16_t key = menu::kPhysicalKeyCodes[slot - 1];
  // A slot without a physical key stays empty and does not get the fallback letter.
  if (key == menu::kNoKey) return {};
  if (layout) {
    std::string character = layout->character(key);
    if (!character.empty()) return character;
  }
  // Reached when there is no layout or the layout gives no character for the key.
  return std::string(1, menu::kUSLetters[slot - 1]);
}

std::string DelegateOnboarding::onboardingTargetDeviceKey(std::uint32_t slot) {
  const std::string character = services_.targetKeyCharacter(slot);
  return character.empty() ? std::string() : upperCasedKey(character);
}

}  // namespace ostrel::onboarding
