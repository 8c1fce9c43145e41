// The system-wide shortcuts: ⌃⌥⌘V/M/B/N, ⌃⌥⌘1..0 for the output pairs and
// ⌃⌥⌘ with the top letter row for the target devices, kept in step with the
// device list and the keyboard layout, and torn down at quit.
#include "audio/Status.h"
#include "menu/SharedQueries.h"
#include "menu/ShortcutKeys.h"
#include "menu/StatusMenu.h"
#include "platform/hotkeys/KeyCodes.h"

namespace ostrel::menu {

namespace {

constexpr std::uint32_t kChordModifiers = hotkeys::kControl | hotkeys::kOption | hotkeys::kCommand;

std::string statusText(hotkeys::Status status) { return audio::osStatusString(static_cast<int>(status)); }

void appendEntry(std::string& list, const std::string& entry) {
  if (!list.empty()) list += ", ";
  list += entry;
}

// The X11 key of a virtual key code; 0 (refused as invalid) for none.
std::uint32_t x11Key(std::uint32_t virtualKeyCode) {
  return virtualKeyCode > 0xfffe ? 0 : hotkeys::x11KeyCodeForVirtualKey(static_cast<std::uint16_t>(virtualKeyCode));
}

}  // namespace

void StatusMenu::setHotKeyService(std::shared_ptr<hotkeys::HotKeys> service) { hotKeys_ = std::move(service); }

void StatusMenu::setKeyboardLayoutReader(
    std::function<std::shared_ptr<const hotkeys::KeyboardLayout>()> reader) {
  keyboardLayoutReader_ = std::move(reader);
}

StatusMenu::HotKeyState StatusMenu::hotKeyState() const {
  HotKeyState s;
  s.outputPairMask = outputPairHotKeyRegisteredMask_;
  s.outputPairSlotCount = outputPairHotKeySlotCount_;
  s.outputPairGeneration = outputPairHotKeyRegistrationGeneration_;
  s.outputPairTargetUID = outputPairHotKeyTargetUID_;
  s.targetMask = targetHotKeyRegistration_.registeredMask;
  s.targetGeneration = targetHotKeyRegistration_.generation;
  s.handlerInstalled = hotKeyHandler_;
  s.layoutObserved = keyboardLayoutObserved_;
  s.primaryRegistered = {volumeHotKey_.has_value(), monoHotKey_.has_value(), bassHotKey_.has_value(),
                         bassNightHotKey_.has_value()};
  return s;
}

void StatusMenu::configureHotKeys() {
  if (hotKeyHandler_ || keyboardLayoutObserved_) return;  // once
  std::weak_ptr<bool> alive = alive_;
  const hotkeys::Status installed =
      hotKeys_ ? hotKeys_->installPressHandler([this, alive](hotkeys::HotKeyID id) {
        if (alive.lock()) (void)globalHotKeyHandler(id);
      })
               : hotkeys::Status::HandlerUnavailable;
  if (installed != hotkeys::Status::Success) {
    hotKeyNotice_ = "Global shortcuts unavailable (" + statusText(installed) + ")";
  } else {
    hotKeyHandler_ = true;
    registerPrimaryGlobalHotKeys();
    registerTargetGlobalHotKeys();
  }
  if (hotKeys_) {
    hotKeys_->setLayoutChangedHandler([this, alive] {
      // Arrives on the main queue; hop once more so the layer's own state is settled.
      dispatch::Queue::main()->async([this, alive] {
        if (!alive.lock()) return;
        if (keyboardLayoutReader_) {
          auto layout = keyboardLayoutReader_();
          menu::setKeyboardLayoutSource([layout] { return layout; });
        }
        keyboardLayoutDidChange();
      });
    });
  }
  keyboardLayoutObserved_ = true;
}

hotkeys::Status StatusMenu::registerPrimaryHotKey(const PrimaryHotKeyRegistration& row) {
  const hotkeys::HotKeyID id{kHotKeySignature, row.identifier};
  const hotkeys::Status status = hotKeys_->registerHotKey(id, x11Key(row.keyCode), kChordModifiers);
  if (row.reference) *row.reference = status == hotkeys::Status::Success ? HotKeyReference(id) : std::nullopt;
  return status;
}

void StatusMenu::registerPrimaryGlobalHotKeys() {
  if (!hotKeyHandler_ || !hotKeys_ || roles_.termination.shuttingDown() || mainMenuIsTracking_) return;
  const LetterKeyCodes& letters = shortcutLetterKeys();
  const PrimaryHotKeyRegistration rows[] = {
      {letters[kLetterV], 1, &volumeHotKey_, "⌃⌥⌘V"},
      {letters[kLetterM], 2, &monoHotKey_, "⌃⌥⌘M"},
      {letters[kLetterB], 3, &bassHotKey_, "⌃⌥⌘B"},
      {letters[kLetterN], 4, &bassNightHotKey_, "⌃⌥⌘N"},
  };
  std::string failed;
  for (const PrimaryHotKeyRegistration& row : rows) {
    if (row.reference->has_value()) continue;
    const hotkeys::Status status = registerPrimaryHotKey(row);
    if (status != hotkeys::Status::Success || !row.reference->has_value()) {
      row.reference->reset();
      appendEntry(failed, std::string(row.label) + " (" + statusText(status) + ")");
    }
  }
  hotKeyNotice_ = failed.empty() ? std::string() : "Global shortcuts unavailable: " + failed;
}

void StatusMenu::unregisterHotKeys(std::array<HotKeyReference, 10>& references) {
  for (HotKeyReference& ref : references) {
    if (ref && hotKeys_) hotKeys_->unregisterHotKey(*ref);
    ref.reset();
  }
}

bool StatusMenu::advanceOutputPairHotKeyRegistrationGeneration() {
  if (outputPairHotKeyRegistrationGeneration_ < kMaximumHotKeyGeneration) {
    ++outputPairHotKeyRegistrationGeneration_;
    return true;
  }
  outputPairHotKeyNotice_ = "Output shortcuts disabled · registration ID space exhausted";
  return false;
}

bool StatusMenu::advanceTargetHotKeyRegistrationGeneration() {
  if (targetHotKeyRegistration_.generation < kMaximumHotKeyGeneration) {
    ++targetHotKeyRegistration_.generation;
    return true;
  }
  targetHotKeyNotice_ = "Interface shortcuts disabled · registration ID space exhausted";
  return false;
}

void StatusMenu::registerOutputPairGlobalHotKeys() {
  unregisterHotKeys(outputPairHotKeys_);
  outputPairHotKeyRegisteredMask_ = 0;
  if (!hotKeyHandler_ || !hotKeys_ || outputPairHotKeySlotCount_ == 0 || roles_.termination.shuttingDown()) {
    outputPairHotKeyNotice_.clear();
    return;
  }
  if (mainMenuIsTracking_) return;
  outputPairHotKeyNotice_.clear();
  if (!advanceOutputPairHotKeyRegistrationGeneration()) return;
  std::string failed;
  for (std::uint32_t n = 1; n <= outputPairHotKeySlotCount_ && n <= 10; ++n) {
    const hotkeys::HotKeyID id{kHotKeySignature, outputPairHotKeyRegistrationGeneration_ * 16 + n};
    const hotkeys::Status status =
        hotKeys_->registerHotKey(id, x11Key(kOutputPairDigitKeyCodes[n - 1]), kChordModifiers);
    if (status == hotkeys::Status::Success) {
      outputPairHotKeys_[n - 1] = id;
      outputPairHotKeyRegisteredMask_ |= static_cast<std::uint16_t>(1u << (n - 1));
    } else {
      appendEntry(failed, std::string("⌃⌥⌘") + outputPairSlotCharacter(n));
    }
  }
  if (!failed.empty()) outputPairHotKeyNotice_ = "Output shortcuts unavailable: " + failed;
}

void StatusMenu::registerTargetGlobalHotKeys() {
  unregisterHotKeys(targetHotKeys_);
  targetHotKeyRegistration_.registeredMask = 0;
  if (!hotKeyHandler_ || !hotKeys_ || roles_.termination.shuttingDown()) {
    targetHotKeyNotice_.clear();
    return;
  }
  if (mainMenuIsTracking_) return;
  targetHotKeyNotice_.clear();
  if (!advanceTargetHotKeyRegistrationGeneration()) return;
  const LetterKeyCodes& letters = shortcutLetterKeys();
  std::string failed;
  for (std::uint32_t n = 1; n <= 10; ++n) {
    if (targetHotKeyRegistration_.uids[n - 1].empty()) continue;
    const std::uint16_t key = menu::kPhysicalKeyCodes[n - 1];
    // Where a primary letter lies in the top row, that slot has no global shortcut.
    if (key == menu::kNoKey || key == letters[kLetterV] || key == letters[kLetterM] ||
        key == letters[kLetterB] || key == letters[kLetterN])
      continue;
    const hotkeys::HotKeyID id{kTargetHotKeySignature, targetHotKeyRegistration_.generation * 16 + n};
    const hotkeys::Status status = hotKeys_->registerHotKey(id, x11Key(key), kChordModifiers);
    if (status == hotkeys::Status::Success) {
      targetHotKeys_[n - 1] = id;
      targetHotKeyRegistration_.registeredMask |= static_cast<std::uint16_t>(1u << (n - 1));
    } else {
      char c = targetHotKeyEquivalent(n);
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      appendEntry(failed, std::string("⌃⌥⌘") + std::string(c ? 1 : 0, c));
    }
  }
  if (!failed.empty()) targetHotKeyNotice_ = "Interface shortcuts unavailable: " + failed;
}

void StatusMenu::unregisterPrimaryGlobalHotKeys() {
  for (HotKeyReference* ref : {&volumeHotKey_, &monoHotKey_, &bassHotKey_, &bassNightHotKey_}) {
    if (*ref && hotKeys_) hotKeys_->unregisterHotKey(**ref);
    ref->reset();
  }
}

void StatusMenu::unregisterAllGlobalHotKeys() {
  unregisterPrimaryGlobalHotKeys();
  unregisterHotKeys(outputPairHotKeys_);
  unregisterHotKeys(targetHotKeys_);
  outputPairHotKeyRegisteredMask_ = 0;
  targetHotKeyRegistration_.registeredMask = 0;
}

std::int32_t StatusMenu::globalHotKeyHandler(hotkeys::HotKeyID id) {
  if (id.signature != kHotKeySignature && id.signature != kTargetHotKeySignature) return kEventNotHandledErr;
  if (mainMenuIsTracking_) return kNoErr;  // the open menu serves the keys
  const std::uint32_t low = id.identifier & 15;
  const bool slotted = id.identifier >= 16 && low >= 1 && low <= 10;
  const std::uint32_t generation = id.identifier >> 4;
  if (id.signature == kTargetHotKeySignature) {
    if (!slotted) return kEventNotHandledErr;
    selectTargetHotKeySlot(low, generation);
    return kNoErr;
  }
  if (slotted) {
    selectOutputPairHotKeySlot(low, generation);
    return kNoErr;
  }
  switch (id.identifier) {
    case 1:
      toggleVolumeControl();
      return kNoErr;
    case 2:
      toggleMono();
      return kNoErr;
    case 3:
      toggleBass();
      return kNoErr;
    case 4:
      toggleBassNight();
      return kNoErr;
    default:
      return kEventNotHandledErr;
  }
}

void StatusMenu::refreshOutputPairHotKeys(const MenuSnapshot& s) {
  const audio::Device* target = nullptr;
  std::size_t matches = 0;
  for (const auto& d : s.devices) {
    if (!s.activeTargetUID.empty() && d.uid == s.activeTargetUID) {
      target = &d;
      ++matches;
    }
  }
  if (matches != 1) target = nullptr;
  const std::string uid = target ? target->uid : std::string();
  const std::uint32_t count = target ? std::min<std::uint32_t>(target->outputChannels / 2, 10) : 0;
  if (uid == outputPairHotKeyTargetUID_ && count == outputPairHotKeySlotCount_) return;
  unregisterHotKeys(outputPairHotKeys_);
  outputPairHotKeyRegisteredMask_ = 0;
  outputPairHotKeyNotice_.clear();
  outputPairHotKeyTargetUID_ = uid;
  outputPairHotKeySlotCount_ = count;
  registerOutputPairGlobalHotKeys();
  if (mainMenuIsTracking_) applyOutputPairShortcutKeyEquivalents(true);
}

void StatusMenu::refreshTargetHotKeys(const MenuSnapshot& s) {
  std::array<std::string, 10> plan;
  const std::vector<std::uint32_t> slots = targetHotKeySlotsByIndex(s);
  for (std::size_t i = 0; i < s.devices.size() && i < slots.size(); ++i)
    if (slots[i] >= 1 && slots[i] <= 10) plan[slots[i] - 1] = s.devices[i].uid;
  if (plan == targetHotKeyRegistration_.uids) return;
  unregisterHotKeys(targetHotKeys_);
  targetHotKeyRegistration_.registeredMask = 0;
  targetHotKeyNotice_.clear();
  targetHotKeyRegistration_.uids = plan;
  registerTargetGlobalHotKeys();
  if (mainMenuIsTracking_) applyTargetShortcutKeyEquivalents(true);
}

void StatusMenu::selectOutputPairHotKeySlot(std::uint64_t slot, std::uint32_t generation) {
  if (!lastSnapshot_ || generation != outputPairHotKeyRegistrationGeneration_ || slot < 1 || slot > 10 ||
      !(outputPairHotKeyRegisteredMask_ & (1u << (slot - 1))))
    return;
  const audio::Device* target = exactSelectedTarget(*lastSnapshot_, lastSnapshot_->activeTargetUID);
  if (!target) return;
  const std::uint64_t channels = target->outputChannels;
  if (slot > std::min<std::uint64_t>(channels / 2, 10) || 2 * slot > std::min<std::uint64_t>(channels, 64)) return;
  selectOutputPairForUID(target->uid, static_cast<std::uint32_t>(2 * slot - 1), static_cast<std::uint32_t>(2 * slot));
}

void StatusMenu::keyboardLayoutDidChange() {
  menu::invalidateShortcutLetterKeys();
  menuTrackingHidChordDownMask_ = 0;
  if (roles_.termination.shuttingDown()) return;
  if (lastSnapshot_) refreshDeviceMenusOrDefer(*lastSnapshot_);
  if (mainMenuIsTracking_) applyTargetShortcutKeyEquivalents(true);
  roles_.onboarding.onboardingKeyboardLayoutDidChange();
  if (!hotKeyHandler_ || mainMenuIsTracking_) return;
  const bool before = globalShortcutsUnavailable();
  armCarbonGlobalShortcuts();
  if (before != globalShortcutsUnavailable() && lastSnapshot_) {
    const MenuSnapshot copy = *lastSnapshot_;
    applySnapshot(copy);
  }
}

void StatusMenu::retireMenuEventSources() {
  roles_.onboarding.retireDeviceOnboardingRetryTimer();
  roles_.updates.retireUpdatesForQuit();
  roles_.onboarding.closeOnboardingForQuit();
  cancelPendingSoundDrivenVolumeOSD();
  unregisterAllGlobalHotKeys();
  outputPairHotKeySlotCount_ = 0;
  outputPairHotKeyTargetUID_.clear();
  targetHotKeyRegistration_.uids = {};
  // A press still queued carries an old generation and is dropped.
  if (outputPairHotKeyRegistrationGeneration_ < kMaximumHotKeyGeneration) ++outputPairHotKeyRegistrationGeneration_;
  if (targetHotKeyRegistration_.generation < kMaximumHotKeyGeneration) ++targetHotKeyRegistration_.generation;
  if (hotKeyHandler_ && hotKeys_) hotKeys_->removePressHandler();
  hotKeyHandler_ = false;
  if (keyboardLayoutObserved_) {
    if (hotKeys_) hotKeys_->setLayoutChangedHandler(nullptr);
    keyboardLayoutObserved_ = false;
  }
  removeMenuTrackingKeyMonitor();
}

}  // namespace ostrel::menu
