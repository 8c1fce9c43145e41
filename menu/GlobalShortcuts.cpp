// The system-wide shortcuts: ⌃⌥⌘V/M/B/N, ⌃⌥⌘1..0 for the output pairs and
// ⌃⌥⌘ with the top letter row for the target devices, kept in step with the
// device list and the keyboard layout, and torn down at quit.
#include "menu/GlobalShortcuts.h"

#include <algorithm>

#include "audio/Status.h"
#include "common/Localization.h"
#include "menu/SharedQueries.h"
#include "menu/ShortcutKeys.h"
#include "menu/ShortcutText.h"
#include "platform/dispatch/Queue.h"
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
  // The range test comes before the cast, which would cut a larger code to 16 bits and could turn
  // it into another key.
  return virtualKeyCode > 0xfffe ? 0 : hotkeys::x11KeyCodeForVirtualKey(static_cast<std::uint16_t>(virtualKeyCode));
}

}  // namespace

// Both generations end at lastGeneration. Identifiers are generation * 16 + slot in 32 bits, so it
// must not exceed 268435455 (2^28 - 1), or the product would wrap and repeat old identifiers.
GlobalShortcuts::GlobalShortcuts(TerminationRole& termination, Hooks hooks, std::uint32_t lastGeneration)
    : termination_(termination),
      hooks_(std::move(hooks)),
      outputPairGeneration_(lastGeneration),
      target_(lastGeneration) {}

GlobalShortcuts::~GlobalShortcuts() = default;

HotKeyState GlobalShortcuts::state() const {
  HotKeyState s;
  s.outputPairMask = outputPairMask_;
  s.outputPairSlotCount = outputPairSlotCount_;
  s.outputPairGeneration = outputPairGeneration_.value();
  s.outputPairTargetUID = outputPairTargetUID_;
  s.targetMask = target_.registeredMask;
  s.targetGeneration = target_.generation.value();
  s.handlerInstalled = handlerInstalled_;
  s.layoutObserved = layoutObserved_;
  for (std::size_t i = 0; i < primary_.size(); ++i) s.primaryRegistered[i] = primary_[i].has_value();
  return s;
}

// The notices double as the state: each group writes its own text on failure and clears it when it
// registers again.
bool GlobalShortcuts::unavailable() const {
  return !primaryNotice_.empty() || !outputPairNotice_.empty() || !targetNotice_.empty();
}

// Installs the press handler, then registers the primary and target shortcuts. Output pairs wait
// for refreshOutputPairs, which supplies their number. The service has to be set before: without
// one this leaves a notice, and a second call returns at once because layoutObserved_ is set all
// the same.
void GlobalShortcuts::configure() {
  mainThread_.check("GlobalShortcuts::configure");
  if (handlerInstalled_ || layoutObserved_) return;  // once
  std::weak_ptr<bool> alive = alive_;
  const hotkeys::Status installed =
      service_ ? service_->installPressHandler([this, alive](hotkeys::HotKeyID id) {
        if (alive.lock() && hooks_.pressed) hooks_.pressed(id);
      })
               : hotkeys::Status::HandlerUnavailable;
  if (installed != hotkeys::Status::Success) {
    primaryNotice_ = CRLFormat("Global shortcuts unavailable (%@)", statusText(installed));
  } else {
    // Set before the two calls below, which return early without it.
    handlerInstalled_ = true;
    registerPrimary();
    registerTargets();
  }
  // The layout is observed even when the press handler failed to install.
  if (service_) {
    service_->setLayoutChangedHandler([this, alive] {
      // Arrives on the main queue; hop once more so the layer's own state is settled.
      dispatch::Queue::main()->async([this, alive] {
        if (!alive.lock()) return;
        // The new layout must be in place before the hook runs, because the hook leads to the
        // letter keys being worked out again.
        if (layoutReader_) {
          auto layout = layoutReader_();
          menu::setKeyboardLayoutSource([layout] { return layout; });
        }
        if (hooks_.keyboardLayoutChanged) hooks_.keyboardLayoutChanged();
      });
    });
  }
  layoutObserved_ = true;
}

// Needs a service; the overload without arguments checks for one before it calls this. On failure
// the reference is emptied, so it holds a value only for a live registration.
hotkeys::Status GlobalShortcuts::registerPrimary(const PrimaryHotKeyRegistration& row) {
  const hotkeys::HotKeyID id{kHotKeySignature, row.identifier};
  const hotkeys::Status status = service_->registerHotKey(id, x11Key(row.keyCode), kChordModifiers);
  if (row.reference) *row.reference = status == hotkeys::Status::Success ? HotKeyReference(id) : std::nullopt;
  return status;
}

void GlobalShortcuts::registerPrimary() {
  mainThread_.check("GlobalShortcuts::registerPrimary");
  // While the menu is open, the registrations and the notice stay as they are.
  if (!handlerInstalled_ || !service_ || termination_.shuttingDown() || menuOpen()) return;
  const LetterKeyCodes& letters = shortcutLetterKeys();
  const PrimaryHotKeyRegistration rows[] = {
      {letters[kLetterV], 1, &primary_[0], "⌃⌥⌘V"},
      {letters[kLetterM], 2, &primary_[1], "⌃⌥⌘M"},
      {letters[kLetterB], 3, &primary_[2], "⌃⌥⌘B"},
      {letters[kLetterN], 4, &primary_[3], "⌃⌥⌘N"},
  };
  std::string failed;
  for (const PrimaryHotKeyRegistration& row : rows) {
    // A letter already registered is left alone, so a repeated call tries only the missing ones.
    // It also keeps its old key code: after a layout change, unregisterPrimary has to run first.
    if (row.reference->has_value()) continue;
    const hotkeys::Status status = registerPrimary(row);
    if (status != hotkeys::Status::Success || !row.reference->has_value()) {
      row.reference->reset();
      appendEntry(failed, std::string(row.label) + " (" + statusText(status) + ")");
    }
  }
  primaryNotice_ = failed.empty() ? std::string() : CRLFormat("Global shortcuts unavailable: %@", failed);
}

void GlobalShortcuts::unregisterHotKeys(std::array<HotKeyReference, 10>& references) {
  for (HotKeyReference& ref : references) {
    if (ref && service_) service_->unregisterHotKey(*ref);
    ref.reset();
  }
}

// On false the caller must not register, since a reused number could make a stale press look
// current. The notice tells why the group is off.
bool GlobalShortcuts::advanceOutputPairGeneration() {
  if (outputPairGeneration_.advance()) return true;
  outputPairNotice_ = CRL("Output shortcuts disabled · registration ID space exhausted");
  return false;
}

bool GlobalShortcuts::advanceTargetGeneration() {
  if (target_.generation.advance()) return true;
  targetNotice_ = CRL("Interface shortcuts disabled · registration ID space exhausted");
  return false;
}

// The old registrations go first, then a new generation begins, and only then are identifiers
// built from it. A press queued under the old number no longer matches in outputPairSlotLive.
void GlobalShortcuts::registerOutputPairs() {
  mainThread_.check("GlobalShortcuts::registerOutputPairs");
  unregisterHotKeys(outputPairs_);
  outputPairMask_ = 0;
  if (!handlerInstalled_ || !service_ || outputPairSlotCount_ == 0 || termination_.shuttingDown()) {
    outputPairNotice_.clear();
    return;
  }
  // With the menu open the pairs stay unregistered and the earlier notice is kept; another call is
  // needed once it has closed.
  if (menuOpen()) return;
  outputPairNotice_.clear();
  if (!advanceOutputPairGeneration()) return;
  std::string failed;
  for (std::uint32_t n = 1; n <= outputPairSlotCount_ && n <= 10; ++n) {
    // Generation 5 and slot 3 give 5 * 16 + 3 = 83, which globalHotKeyHandler takes apart again.
    // Slots end at 10, so they fit the low four bits.
    const hotkeys::HotKeyID id{kHotKeySignature, outputPairGeneration_.value() * 16 + n};
    const hotkeys::Status status =
        service_->registerHotKey(id, x11Key(kOutputPairDigitKeyCodes[n - 1]), kChordModifiers);
    // One refused key does not stop the others: it is listed in the notice and its mask bit stays
    // 0.
    if (status == hotkeys::Status::Success) {
      outputPairs_[n - 1] = id;
      outputPairMask_ |= static_cast<std::uint16_t>(1u << (n - 1));
    } else {
      appendEntry(failed, chordText(outputPairSlotCharacter(n)));
    }
  }
  if (!failed.empty()) outputPairNotice_ = CRLFormat("Output shortcuts unavailable: %@", failed);
}

// Runs in the same order as registerOutputPairs, but takes its slots from target_.uids, so
// refreshTargets has to store the plan before calling it.
void GlobalShortcuts::registerTargets() {
  mainThread_.check("GlobalShortcuts::registerTargets");
  unregisterHotKeys(targets_);
  target_.registeredMask = 0;
  if (!handlerInstalled_ || !service_ || termination_.shuttingDown()) {
    targetNotice_.clear();
    return;
  }
  if (menuOpen()) return;
  targetNotice_.clear();
  if (!advanceTargetGeneration()) return;
  const LetterKeyCodes& letters = shortcutLetterKeys();
  std::string failed;
  for (std::uint32_t n = 1; n <= 10; ++n) {
    // An empty entry is a gap; the later devices keep their slot and key.
    if (target_.uids[n - 1].empty()) continue;
    const std::uint16_t key = menu::kPhysicalKeyCodes[n - 1];
    // Where a primary letter lies in the top row, that slot has no global shortcut.
    if (key == menu::kNoKey || key == letters[kLetterV] || key == letters[kLetterM] ||
        key == letters[kLetterB] || key == letters[kLetterN])
      continue;
    // The separate signature keeps these identifiers apart from output pairs with the same
    // generation and slot.
    const hotkeys::HotKeyID id{kTargetHotKeySignature, target_.generation.value() * 16 + n};
    const hotkeys::Status status = service_->registerHotKey(id, x11Key(key), kChordModifiers);
    if (status == hotkeys::Status::Success) {
      targets_[n - 1] = id;
      target_.registeredMask |= static_cast<std::uint16_t>(1u << (n - 1));
    } else {
      appendEntry(failed, chordText(targetHotKeyEquivalent(n)));
    }
  }
  if (!failed.empty()) targetNotice_ = CRLFormat("Interface shortcuts unavailable: %@", failed);
}

void GlobalShortcuts::unregisterPrimary() {
  for (HotKeyReference& ref : primary_) {
    if (ref && service_) service_->unregisterHotKey(*ref);
    ref.reset();
  }
}

// Keeps the planned device identifiers and the pair count, so the register methods can bring the
// same shortcuts back. retire clears those too.
void GlobalShortcuts::unregisterAll() {
  unregisterPrimary();
  unregisterHotKeys(outputPairs_);
  unregisterHotKeys(targets_);
  outputPairMask_ = 0;
  target_.registeredMask = 0;
}

bool GlobalShortcuts::refreshOutputPairs(const MenuSnapshot& s) {
  const audio::Device* target = nullptr;
  std::size_t matches = 0;
  for (const auto& d : s.devices) {
    if (!s.activeTargetUID.empty() && d.uid == s.activeTargetUID) {
      target = &d;
      ++matches;
    }
  }
  // The identifier must match exactly one device. With none or several, the pairs are switched off
  // rather than tied to a guess.
  if (matches != 1) target = nullptr;
  const std::string uid = target ? target->uid : std::string();
  // An odd last channel forms no pair: 7 outputs give 3 slots, and 32 give 10 because of the
  // limit.
  const std::uint32_t count = target ? std::min<std::uint32_t>(target->outputChannels / 2, 10) : 0;
  // An unchanged plan leaves the registrations alone, so a key that was refused earlier is not
  // tried again here.
  if (uid == outputPairTargetUID_ && count == outputPairSlotCount_) return false;
  unregisterHotKeys(outputPairs_);
  outputPairMask_ = 0;
  outputPairNotice_.clear();
  // Stored before registerOutputPairs, which reads the count. If the menu is open, the new plan is
  // kept and its registration waits for a later call.
  outputPairTargetUID_ = uid;
  outputPairSlotCount_ = count;
  registerOutputPairs();
  return true;
}

// The plan is ordered by slot, not by device position: a device with slot 3 goes to plan[2]. A new
// device order with the same slots therefore changes nothing.
bool GlobalShortcuts::refreshTargets(const MenuSnapshot& s) {
  std::array<std::string, 10> plan;
  const std::vector<std::uint32_t> slots = targetHotKeySlotsByIndex(s);
  for (std::size_t i = 0; i < s.devices.size() && i < slots.size(); ++i)
    if (slots[i] >= 1 && slots[i] <= 10) plan[slots[i] - 1] = s.devices[i].uid;
  if (plan == target_.uids) return false;
  unregisterHotKeys(targets_);
  target_.registeredMask = 0;
  targetNotice_.clear();
  target_.uids = plan;
  registerTargets();
  return true;
}

// The mask is needed besides the generation, because a slot of the current round may have been
// refused by the service.
bool GlobalShortcuts::outputPairSlotLive(std::uint64_t slot, std::uint32_t generation) const {
  return generation == outputPairGeneration_.value() && slot >= 1 && slot <= 10 && (outputPairMask_ & (1u << (slot - 1)));
}

// Unregisters first, then forgets the plans, so a later register call finds no slots to fill. A
// generation that has run out cannot advance, which is why the results are ignored; the cleared
// mask still refuses an output-pair press.
void GlobalShortcuts::retire() {
  unregisterAll();
  outputPairSlotCount_ = 0;
  outputPairTargetUID_.clear();
  target_.uids = {};
  // A press still queued carries an old generation and is dropped.
  (void)outputPairGeneration_.advance();
  (void)target_.generation.advance();
  if (handlerInstalled_ && service_) service_->removePressHandler();
  handlerInstalled_ = false;
  if (layoutObserved_) {
    // Both handlers capture this object, so they are taken back from the service here. Clearing
    // the two flags lets configure run again.
    if (service_) service_->setLayoutChangedHandler(nullptr);
    layoutObserved_ = false;
  }
}

}  // namespace ostrel::menu
