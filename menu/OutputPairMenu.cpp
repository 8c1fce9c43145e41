// The Output Pair submenu: its rows, pair selection, level edits through the
// queue, and renaming.
#include <algorithm>
#include <cmath>

#include "common/Localization.h"
#include "menu/OutputPairMenu.h"
#include "menu/OutputPairRow.h"
#include "menu/Rows.h"
#include "menu/SharedQueries.h"
#include "menu/ShortcutKeys.h"
#include "menu/ShortcutText.h"
#include "menu/StatusMenu.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Window.h"
#include "settings/OutputPairs.h"

namespace ostrel::menu {

namespace {

constexpr const char* kRenameNotSaved =
    "Output Pair name was not saved. Use 1 to 64 characters without line breaks.";

// The represented object of the rename item.
struct RenameContext {
  // Held by value because the item keeps this object after the snapshot and settings it was built
  // from have gone out of scope. An empty storedName means the pair has no name of its own.
  std::string uid;
  std::uint32_t left = 0, right = 0;
  std::string storedName;
  std::string defaultTitle;
};

// The localised title, used for unnamed rows, the channel text of the display and the default in
// the rename alert. renameOutputPairForUID builds the English form separately, so both can be
// recognised as the default.
std::string defaultPairTitle(std::uint32_t left, std::uint32_t right) {
  return CRLFormat("Outputs %u-%u", left, right);
}

// Channel 0 counts as no channel, and a pair needs two different ones: 1 and 2 pass, 0 and 2 or 3
// and 3 do not. Whether the device has these channels is not checked here.
bool validChannels(std::uint32_t left, std::uint32_t right) { return left != right && left != 0 && right != 0; }

// Removes the invisible Unicode direction marks U+2066 and U+2069, so that text copied from a
// localised title compares equal to the same text typed by hand.
std::string withoutIsolates(const std::string& text) {
  static const std::string kIsolates[] = {"\u2066", "\u2069"};
  std::string out = text;
  // The search resumes at the index just erased, not after it, so two marks in a row are both
  // removed.
  for (const std::string& isolate : kIsolates)
    for (std::size_t at = out.find(isolate); at != std::string::npos; at = out.find(isolate, at)) out.erase(at, isolate.size());
  return out;
}

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Trims ASCII whitespace and line breaks and the Unicode spaces and line
// separators the settings store trims too.
std::string trimmed(const std::string& text) {
  static const std::string kWide[] = {"\u00a0", "\u2028", "\u2029", "\u0085", "\u3000", "\u2000", "\u2001",
                                      "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                      "\u2009", "\u200a", "\u202f", "\u205f", "\u1680"};
  std::string s = text;
  bool changed = true;
  // Each pass strips one character from one end and starts over, so mixed runs of ASCII and wide
  // spaces come off in any order. A space, U+00A0, "Main" and a tab lose the space, then the tab,
  // then U+00A0, and the fourth pass changes nothing and ends the loop. Spaces inside the text
  // stay.
  while (changed && !s.empty()) {
    changed = false;
    if (isBlank(static_cast<unsigned char>(s.front()))) { s.erase(0, 1); changed = true; continue; }
    if (isBlank(static_cast<unsigned char>(s.back()))) { s.pop_back(); changed = true; continue; }
    // These are several bytes long in UTF-8, so the whole sequence is compared and erased at once;
    // taking single bytes would leave a broken character. The break restarts the outer loop, which
    // checks for an empty string before front() and back() are used again.
    for (const std::string& w : kWide) {
      if (s.size() >= w.size() && s.compare(0, w.size(), w) == 0) { s.erase(0, w.size()); changed = true; break; }
      if (s.size() >= w.size() && s.compare(s.size() - w.size(), w.size(), w) == 0) {
        s.erase(s.size() - w.size());
        changed = true;
        break;
      }
    }
  }
  return s;
}

// Unicode line breaks the store's control-character rule lets through; a
// title holding one would break the menu row.
bool holdsLineBreak(const std::string& text) {
  for (const char* separator : {"\u2028", "\u2029", "\u0085"})
    if (text.find(separator) != std::string::npos) return true;
  return false;
}

}  // namespace

// Maps the alert's buttons in the order they were added: Save gives the typed text, Use Default an
// empty string, and Cancel or any other response no value. Callers must keep the last two apart,
// since an empty string is still saved and no value means leave everything alone.
std::optional<std::string> CorvaleRequestedOutputPairName(int response, const std::string& fieldText) {
  if (response == ui::kAlertFirstButton) return fieldText;
  if (response == ui::kAlertSecondButton) return std::string();
  return std::nullopt;
}

// Turns a typed default title into an empty name, so the pair keeps following the localised
// default instead of freezing one language's text. "Outputs 1-2 " with a trailing space becomes
// empty for pair 1-2. Trimming serves the comparison only: "Studio " comes back with its space.
std::string CorvaleStoredOutputPairName(const std::string& requested, const std::string& localizedDefault,
                                        const std::string& englishDefault) {
  const std::string cleaned = withoutIsolates(requested);
  const std::string trimmedText = trimmed(cleaned);
  if (trimmedText == withoutIsolates(localizedDefault) || trimmedText == withoutIsolates(englishDefault)) return {};
  return cleaned;
}

// Returns false, without touching the alert, for a null pointer or when called off the main run
// loop.
bool CorvaleFocusAndSelectRenameField(ui::Alert* alert) {
  if (!alert || !dispatch::RunLoop::main().isCurrent()) return false;
  return alert->focusTextField();
}

// Posts the focus step so it runs when the loop turns, which lets the caller queue it before
// runModal blocks. The block holds the alert as a raw pointer and the flag weakly: once the caller
// drops its flag, a late block does nothing instead of reaching a destroyed alert.
void CorvaleScheduleRenameFieldFocus(ui::Alert* alert, std::shared_ptr<bool> alertAlive) {
  dispatch::RunLoop::main().perform(
      [alert, weak = std::weak_ptr<bool>(alertAlive)] {
        if (weak.lock()) CorvaleFocusAndSelectRenameField(alert);
      },
      dispatch::RunLoopMode::Common);
}

// ---- building the submenu

void StatusMenu::refreshOutputPairMenu(const MenuSnapshot& snapshot, std::size_t activeIndex) {
  // Rebuilds the submenu from scratch. The old items are retired before anything else, so both the
  // placeholder and the full list start from an empty state.
  if (!devices_.outputPairMenu()) return;
  retireMenuItems(*devices_.outputPairMenu());
  // An index past the end stands for no active device, which also covers an empty device list. The
  // placeholder is disabled, and no rename item follows it.
  if (activeIndex >= snapshot.devices.size()) {
    auto none = std::make_shared<ui::MenuItem>(CRL("No active interface"));
    none->setEnabled(false);
    attachMenuActionRowView(none, kDefaultActionRowWidth);
    devices_.outputPairMenu()->addItem(none);
    return;
  }
  // Read once, so the titles, tooltips, rows and rename item of this build agree with each other.
  const settings::Snapshot saved = savedSettings();
  const audio::Device& device = snapshot.devices[activeIndex];
  const std::vector<settings::OutputPair> choices = outputPairChoices(device);
  // The actions outlive this call and capture this, so each one checks the weak flag first and
  // does nothing once the menu object is gone.
  std::weak_ptr<bool> alive = alive_;
  for (const settings::OutputPair& pair : choices) {
    const std::optional<std::string> name = settings::outputPairName(saved, device.uid, pair.left, pair.right);
    auto item = std::make_shared<ui::MenuItem>(name ? *name : defaultPairTitle(pair.left, pair.right));
    item->setRepresentedObject(makeOutputPairIntent(device.uid, pair.left, pair.right));
    // Slot 0 means the pair has no shortcut. A key is attached only while the main menu is
    // tracking; at other times even a pair with a slot gets an empty key and the plain selection
    // action.
    const std::uint32_t slot = outputPairShortcutSlot(pair.left, pair.right);
    if (slot && mainMenuIsTracking_) {
      item->setAction([this, alive](ui::MenuItem& sender) {
        if (alive.lock()) runOutputPairMenuShortcut(sender);
      });
      item->setKeyEquivalent(std::string(1, outputPairSlotCharacter(slot)), kShortcutModifierMask);
    } else {
      item->setAction([this, alive](ui::MenuItem& sender) {
        if (alive.lock()) selectOutputPair(sender);
      });
      item->setKeyEquivalent("", kShortcutModifierMask);
    }
    const std::string base = name ? CRLFormat("outputs %u-%u (%@)", pair.left, pair.right, *name)
                                  : CRLFormat("outputs %u-%u", pair.left, pair.right);
    item->setToolTip(CorvaleOutputPairHelpText(base, slot != 0, outputPairSlotCharacter(slot), choices.size()));
    // Both channels must match in order, so a snapshot on 1-2 does not mark a pair 2-1.
    const bool selected = pair.left == snapshot.outputLeft && pair.right == snapshot.outputRight;
    item->setState(selected ? ui::ItemState::On : ui::ItemState::Off);
    item->setView(outputPairRowForTarget(device.uid, pair.left, pair.right, selected, saved));
    devices_.outputPairMenu()->addItem(item);
  }

  // The rename item for the selected pair.
  RenameContext context;
  // The pair is taken from the snapshot unchecked. If its channels are 0 or equal, the item still
  // appears, and renameOutputPairForUID refuses it when chosen.
  context.uid = device.uid;
  context.left = snapshot.outputLeft;
  context.right = snapshot.outputRight;
  context.storedName = settings::outputPairName(saved, device.uid, context.left, context.right).value_or("");
  context.defaultTitle = defaultPairTitle(context.left, context.right);
  devices_.outputPairMenu()->addItem(ui::MenuItem::separator());
  auto rename = std::make_shared<ui::MenuItem>(CRL("Rename Selected Output Pair…"));
  rename->setRepresentedObject(context);
  rename->setToolTip(CRL("Rename the selected output pair for this interface."));
  rename->setAction([this, alive](ui::MenuItem& sender) {
    if (alive.lock()) renameSelectedOutputPair(sender);
  });
  attachMenuActionRowView(rename, kDefaultActionRowWidth);
  devices_.outputPairMenu()->addItem(rename);

  // Runs after the last item is added, because the widths depend on all the rows.
  syncCustomRowWidthsInMenu(*devices_.outputPairMenu());
  double floor = contentFloorWidthForMenu(*devices_.outputPairMenu());
  // An unusable floor counts as 0, and the minimum never falls below the present width, so a
  // rebuild does not narrow the menu. A floor of 240 at a width of 300 gives 300; a NaN floor at
  // that width also gives 300.
  if (!std::isfinite(floor) || floor < 0) floor = 0;
  const double current = devices_.outputPairMenu()->width();
  devices_.outputPairMenu()->setMinimumWidth(std::isfinite(current) ? std::max(floor, current) : floor);
}

std::shared_ptr<CorvaleOutputPairMenuRow> StatusMenu::outputPairRowForTarget(const std::string& uid,
                                                                             std::uint32_t left,
                                                                             std::uint32_t right, bool selected,
                                                                             const settings::Snapshot& saved) {
  const std::optional<std::string> name = settings::outputPairName(saved, uid, left, right);
  const std::string defaultTitle = defaultPairTitle(left, right);
  const std::uint32_t slot = outputPairShortcutSlot(left, right);
  CorvaleOutputPairMenuRowSpec spec;
  spec.title = name ? *name : defaultTitle;
  spec.channels = defaultTitle;
  spec.shortcut = slot ? chordText(outputPairSlotCharacter(slot)) : std::string();
  spec.selected = selected;
  const auto ceiling = settings::outputPairGainCeilingPercent(saved, uid, left, right);
  // The row shows at most 100 percent: a stored 130 becomes 100, and so does a pair with no stored
  // ceiling.
  spec.ceilingPercent = ceiling ? std::min<std::int64_t>(*ceiling, 100) : 100;
  spec.savingCeiling = false;
  spec.balance = settings::resolvedOutputPairBalance(saved, uid, left, right);
  auto row = CorvaleOutputPairMenuRow::create(&spec);
  row->setClock(devices_.clock());

  // The six handlers.
  std::weak_ptr<bool> alive = alive_;
  // The handlers copy the uid, channels and names, since the references passed in end with this
  // call. The name is the one at build time, so a saved rename needs the rebuild that
  // renameOutputPairForUID does.
  const std::string currentName = name.value_or("");
  row->setSelectionHandler([this, alive, uid, left, right] {
    if (alive.lock()) selectOutputPairForUID(uid, left, right);
  });
  row->setRenameHandler([this, alive, uid, left, right, currentName, defaultTitle] {
    if (alive.lock()) renameOutputPairForUID(uid, left, right, currentName, defaultTitle);
  });
  row->setCeilingPreviewHandler([this, alive, uid, left, right](std::int64_t percent) {
    if (alive.lock()) previewOutputGainCeilingForUID(uid, left, right, percent);
  });
  row->setCeilingCommitHandler([this, alive, uid, left, right](std::int64_t percent) {
    if (alive.lock()) commitOutputGainCeilingForUID(uid, left, right, percent);
  });
  row->setBalancePreviewHandler([this, alive, uid, left, right](float balance) {
    if (alive.lock()) previewOutputPairBalanceForUID(uid, left, right, balance);
  });
  row->setBalanceCommitHandler([this, alive, uid, left, right](float balance) {
    if (alive.lock()) commitOutputPairBalanceForUID(uid, left, right, balance);
  });
  return row;
}

// ---- selecting a pair

void StatusMenu::selectOutputPair(ui::MenuItem& sender) {
  if (auto intent = outputPairIntentValues(sender.representedObject()))
    selectOutputPairForUID(intent->uid, intent->left, intent->right);
}

// Selects a pair from a row or item that may be older than the current snapshot, so the device and
// the channels are checked again against lastSnapshot_ before the controller is asked.
void StatusMenu::selectOutputPairForUID(const std::string& uid, std::uint32_t left, std::uint32_t right) {
  if (!audioActionsAllowed()) return;
  const audio::Device* device = lastSnapshot_ && !uid.empty() ? exactSelectedTarget(*lastSnapshot_, uid) : nullptr;
  if (!device || !pairFitsDevice(*device, left, right)) {
    // The target is no longer valid, so the stale menu is refreshed instead of sending a request.
    devices_.deferRefresh();
    refreshDeferredMenuModels();
    return;
  }
  // The pair is already active, so no request is sent, but the display still appears to answer the
  // click.
  if (left == lastSnapshot_->outputLeft && right == lastSnapshot_->outputRight) {
    showOutputPairOSDForUID(uid, left, right);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  // The display waits for the controller's answer; a failed selection shows nothing here.
  roles_.control.performControl([uid, left, right](controller::Controller& c) { return c.selectPair(uid, left, right); },
                        [this, alive, uid, left, right](bool ok) {
                          if (ok && alive.lock()) showOutputPairOSDForUID(uid, left, right);
                        });
}

// The name is read from the settings at this moment, not taken from the row, so a recent rename
// shows.
void StatusMenu::showOutputPairOSDForUID(const std::string& uid, std::uint32_t left, std::uint32_t right) {
  const std::string channels = defaultPairTitle(left, right);
  const settings::Snapshot saved = savedSettings();
  const std::string name = settings::outputPairName(saved, uid, left, right).value_or("");
  if (!mayPresentOSD("Output Pair " + channels, "user")) return;
  modeToggleOSD().showOutputPairChannels(channels, name);
}

// ---- level edits

namespace {

// Shared entry check of the four level methods. It does not ask whether the device is present.
bool levelTargetUsable(const std::string& uid, std::uint32_t left, std::uint32_t right) {
  return validChannels(left, right) && !uid.empty() && nsString(uid).has_value();
}

// A value that is not finite becomes 0, because clamp would let NaN through; 1.4 becomes 1 and -3
// becomes -1.
float cleanedBalance(float balance) { return std::isfinite(balance) ? std::clamp(balance, -1.0f, 1.0f) : 0.0f; }

// The controller's level calls.
class ControllerLevelCalls final : public LevelEditCalls {
 public:
  // Lets applyLevelEdit work through the LevelEditCalls interface. It borrows the controller, so
  // it must not outlive the control block that creates it.
  explicit ControllerLevelCalls(controller::Controller& c) : c_(c) {}
  bool setCeiling(std::string_view uid, std::uint32_t left, std::uint32_t right, std::uint8_t percent) override {
    return c_.setCeiling(uid, left, right, percent);
  }
  bool setBalance(std::string_view uid, std::uint32_t left, std::uint32_t right, float balance) override {
    return c_.setBalance(uid, left, right, balance);
  }

 private:
  controller::Controller& c_;
};

}  // namespace

void StatusMenu::previewOutputGainCeilingForUID(const std::string& uid, std::uint32_t left, std::uint32_t right,
                                                std::int64_t percent) {
  // The range is checked before the cast to eight bits, which would otherwise turn 256 into 0.
  // Values out of range are dropped, not clamped.
  if (roles_.termination.shuttingDown() || !levelTargetUsable(uid, left, right) || percent < 0 || percent > 100) return;
  submitLevelEditForUID(uid, left, right, static_cast<std::uint8_t>(percent), std::nullopt, false);
}

void StatusMenu::commitOutputGainCeilingForUID(const std::string& uid, std::uint32_t left, std::uint32_t right,
                                               std::int64_t percent) {
  if (roles_.termination.shuttingDown() || !levelTargetUsable(uid, left, right) || percent < 0 || percent > 100) return;
  submitLevelEditForUID(uid, left, right, static_cast<std::uint8_t>(percent), std::nullopt, true);
}

void StatusMenu::previewOutputPairBalanceForUID(const std::string& uid, std::uint32_t left, std::uint32_t right,
                                                float balance) {
  if (roles_.termination.shuttingDown() || !levelTargetUsable(uid, left, right)) return;
  submitLevelEditForUID(uid, left, right, std::nullopt, cleanedBalance(balance), false);
}

void StatusMenu::commitOutputPairBalanceForUID(const std::string& uid, std::uint32_t left, std::uint32_t right,
                                               float balance) {
  if (roles_.termination.shuttingDown() || !levelTargetUsable(uid, left, right)) return;
  submitLevelEditForUID(uid, left, right, std::nullopt, cleanedBalance(balance), true);
}

// Each of the four callers fills either the ceiling or the balance and leaves the other empty. The
// edit goes to the queue first, and drainLevelEdit then sends whatever the queue hands out.
void StatusMenu::submitLevelEditForUID(const std::string& uid, std::uint32_t left, std::uint32_t right,
                                       std::optional<std::uint8_t> ceiling, std::optional<float> balance,
                                       bool commit) {
  if (uid.empty()) return;
  devices_.submitLevelEdit(LevelEdit{uid, left, right, ceiling, balance, commit});
  drainLevelEdit();
}

void StatusMenu::drainLevelEdit() {
  std::optional<LevelEdit> edit = devices_.takeLevelEdit();
  if (!edit) return;
  // Shared by both blocks: the control block writes the detailed outcome and the completion reads
  // it for the failure notice, since performControl itself passes on only a bool.
  auto outcome = std::make_shared<LevelEditOutcome>();
  std::weak_ptr<bool> alive = alive_;
  const bool commit = edit->commit;
  roles_.control.performControl(
      [edit = *edit, outcome](controller::Controller& c) {
        ControllerLevelCalls calls(c);
        *outcome = applyLevelEdit(calls, edit);
        return outcome->ok();
      },
      [this, alive, outcome, commit](bool ok) {
        if (!alive.lock()) return;
        devices_.levelEditAnswered();
        // Previews end here silently, even when they fail. Only a commit sets a notice and
        // rebuilds the rows.
        if (commit) {
          if (!ok) {
            std::string notice = levelEditFailureNotice(*outcome);
            // The request never ran (no controller): the edit was not saved either way.
            if (notice.empty()) notice = devices_.levelEditSent() && devices_.levelEditSent()->ceiling ? "Maximum Output Level was not saved"
                                                                                   : "Balance was not saved";
            roles_.notice.setUiNotice(std::move(notice));
          }
          if (lastSnapshot_) {
            // The rows show the stored values again, whatever the settings now hold.
            devices_.deferRefresh();
            // A second reference keeps this snapshot alive if lastSnapshot_ is replaced during the
            // refresh.
            const std::shared_ptr<const MenuSnapshot> snapshot = lastSnapshot_;
            refreshDeviceMenusOrDefer(*snapshot);
            redrawVisibleMenu();
            roles_.onboarding.noteOnboardingMenuState();
          }
        }
        // Sends the next queued edit, if there is one. The chain ends when takeLevelEdit has
        // nothing to give, and the next submit starts it again.
        drainLevelEdit();
      });
}

// ---- renaming

void StatusMenu::renameSelectedOutputPair(ui::MenuItem& sender) {
  // The pointer form of any_cast gives null for an object of another type instead of throwing.
  const auto* context = std::any_cast<RenameContext>(&sender.representedObject());
  if (!context) return;
  renameOutputPairForUID(context->uid, context->left, context->right, context->storedName, context->defaultTitle);
}

void StatusMenu::renameOutputPairForUID(const std::string& uidArgument, std::uint32_t left, std::uint32_t right,
                                        const std::string& currentNameArgument,
                                        const std::string& defaultNameArgument) {
  // The alert runs the main loop: the row or item these came from may be
  // rebuilt away meanwhile, so keep copies.
  const std::string uid = uidArgument, currentName = currentNameArgument, defaultName = defaultNameArgument;
  if (roles_.termination.shuttingDown() || !validChannels(left, right) || uid.empty()) return;
  // Tracking is cancelled before the alert opens, so no menu stays open under the modal loop.
  if (devices_.outputPairMenu()) devices_.outputPairMenu()->cancelTracking();
  if (mainMenu_) mainMenu_->cancelTracking();

  ui::Alert alert;
  alert.setMessageText(CRL("Rename Output Pair"));
  alert.setInformativeText(CRLFormat("Choose a name for %@. The name is saved for this interface.", defaultName));
  alert.addButton(CRL("Save"));
  alert.addButton(CRL("Use Default"));
  alert.addButton(CRL("Cancel"));
  // An unnamed pair starts with its default title in the field. Saving it unchanged stores an
  // empty name, not that title.
  alert.setTextField(currentName.empty() ? defaultName : currentName, defaultName);
  auto alertAlive = std::make_shared<bool>(true);
  CorvaleScheduleRenameFieldFocus(&alert, alertAlive);
  std::weak_ptr<bool> alive = alive_;
  const int response = alert.runModal();
  const std::string typed = alert.textFieldValue();
  // Dropped as soon as the modal loop ends, so a focus block still waiting finds no flag. The next
  // check covers this object, which may have been destroyed while the loop ran.
  alertAlive.reset();
  if (!alive.lock()) return;

  const std::optional<std::string> requested = CorvaleRequestedOutputPairName(response, typed);
  if (!requested) return;
  const std::string englishDefault = "Outputs " + std::to_string(left) + "-" + std::to_string(right);
  const std::string stored = CorvaleStoredOutputPairName(*requested, defaultName, englishDefault);
  // The checks stop at the first failure, so the store is called only for text that passes them
  // all. Trimming first means a line separator at the end is accepted, while one between two words
  // is refused.
  const bool saved = nsString(stored).has_value() && nsString(uid).has_value() && !holdsLineBreak(trimmed(stored)) &&
                     settings::saveOutputPairName(defaults_.get(), uid, left, right, stored);
  // Success sets an empty notice, which replaces the text of an earlier failed rename.
  roles_.notice.setUiNotice(saved ? std::string() : std::string(kRenameNotSaved));
  // Runs after a failure too, so the rows show what the settings really hold.
  if (lastSnapshot_) {
    const std::shared_ptr<const MenuSnapshot> snapshot = lastSnapshot_;
    refreshDeviceMenus(*snapshot);
    redrawVisibleMenu();
    roles_.onboarding.noteOnboardingMenuState();
  }
}

}  // namespace ostrel::menu
