// The actions behind the volume control row, Mono, the Bass rows, Launch at
// Login, Show Tooltips, Reconnect and Quit, and the restart of the
// application. Each audio action sends one request through the control
// channel and confirms the result with the on-screen display or a notice.
#include <any>

#include "common/Localization.h"
#include "menu/Rows.h"
#include "menu/StatusMenu.h"
#include "menu/StatusTexts.h"
#include "platform/ui/Application.h"
#include "settings/Settings.h"

namespace ostrel::menu {

namespace {

// Compared with the active and saved target UIDs while volume control is switched on, and shown as
// the active target while it is switched off.
constexpr const char* kBuiltInSpeakerUID = "BuiltInSpeakerDevice";
constexpr const char* kRelaunchAfterParentOption = "--relaunch-after-parent=";
constexpr const char* kRestartEventText = "Explicit process restart scheduled after terminal audio state";
constexpr const char* kLaunchAtLoginPrefix = "Launch at Login: ";

// Gives On or Off, never Mixed, which is the row state retryVolumeEnableIfRequired looks for.
ui::ItemState stateFor(bool on) { return on ? ui::ItemState::On : ui::ItemState::Off; }

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

// ---- free functions

LaunchAtLoginPolicyStatus launchAtLoginPolicyStatus(int status) {
  switch (status) {
    case desktop::kLoginItemEnabled:
      return LaunchAtLoginPolicyStatus::enabled;
    case desktop::kLoginItemRequiresApproval:
      return LaunchAtLoginPolicyStatus::requiresApproval;
    case desktop::kLoginItemNotRegistered:
      return LaunchAtLoginPolicyStatus::notRegistered;
    default:
      return LaunchAtLoginPolicyStatus::other;
  }
}

// Texts for a copy that is not the installed one. They point to the copy in Applications whatever
// the status is; notRegistered and other share the last pair.
LaunchAtLoginPresentation developmentLaunchAtLoginPresentation(int status) {
  switch (launchAtLoginPolicyStatus(status)) {
    case LaunchAtLoginPolicyStatus::requiresApproval:
      return {restartPromptString("LaunchAtLoginDevelopmentApprovalTitle", "Launch at Login (Open Corvale)…"),
              restartPromptString("LaunchAtLoginDevelopmentApprovalHelp",
                                  "Open Corvale from Applications to manage Launch at Login.")};
    case LaunchAtLoginPolicyStatus::enabled:
      return {CRL("Launch at Login"),
              restartPromptString("LaunchAtLoginDevelopmentEnabledHelp",
                                  "Open Corvale from Applications to finish setting up Launch at Login.")};
    default:
      return {restartPromptString("LaunchAtLoginInstalledOnlyTitle", "Launch at Login (Open Corvale)"),
              restartPromptString("LaunchAtLoginInstalledOnlyHelp",
                                  "Open Corvale from Applications to manage Launch at Login.")};
  }
}

// The bundle class is tested before the status, so a copy that is not installed never shows the
// approval text that leads to the system settings.
LaunchAtLoginPresentation launchAtLoginPresentation(RunningBundle bundle, int status) {
  if (bundle != RunningBundle::installed) return developmentLaunchAtLoginPresentation(status);
  if (launchAtLoginPolicyStatus(status) == LaunchAtLoginPolicyStatus::requiresApproval)
    return {CRL("Launch at Login (Approval Required)…"),
            CRL("Open macOS Login Items settings to approve Corvale.")};
  return {CRL("Launch at Login"), CRL("Start Corvale automatically when you start your Mac.")};
}

std::string launchAtLoginUnavailableText() { return "Launch at Login is off. Turn it on again in Corvale"; }

// ---- volume control

void StatusMenu::toggleVolumeControl() { performVolumeControlToggleShowingOSD(true); }

// The menu shows the wanted state first, then one request goes out, and its answer either confirms
// the guess or takes it back. Without a snapshot the wanted state is off. True means that a
// request or a retry was started, not that the switch has worked.
bool StatusMenu::performVolumeControlToggleShowingOSD(bool showOSD) {
  const bool wanted = lastSnapshot_ && !lastSnapshot_->volumeEnabled;
  // Only switching on is gated; switching off must stay possible while audio actions are not
  // allowed.
  if (wanted && !audioActionsAllowed()) return false;
  // A retry is considered only when the click would switch off. If volume control is enabled but
  // its row is Mixed, the click reconnects instead of switching off.
  if (retryVolumeEnableIfRequired(!wanted, showOSD)) return true;

  // What the menu showed before the guess, for a request that never runs.
  const std::shared_ptr<const MenuSnapshot> before = lastSnapshot_;
  const ui::ItemState rowBefore = volumeToggleItem_ ? volumeToggleItem_->state() : ui::ItemState::Off;
  const StatusImage imageBefore = statusButton_.image;
  // The row state, image and snapshot above must be taken before this call, because it overwrites
  // them with the guess.
  presentVolumeControlEnabled(wanted);
  const std::shared_ptr<const MenuSnapshot> optimistic = lastSnapshot_;
  volumeSwitch_.wanted = wanted;
  // Numbers the requests so that a late answer can tell it was overtaken. With requests 1 and 2
  // both running, answer 1 finds the counter at 2 and leaves the wanted state alone; answer 2
  // clears it.
  const std::uint64_t request = ++volumeSwitch_.request;

  std::weak_ptr<bool> alive = alive_;
  roles_.control.performControl([wanted](controller::Controller& c) { return c.setEnabled(wanted); },
                        [this, alive, wanted, showOSD, before, rowBefore, imageBefore, optimistic,
                         request](bool ok) {
                          // The block holds a bare this pointer, so the weak flag has to be
                          // checked before any member is touched.
                          if (!alive.lock()) return;
                          const bool latest = request == volumeSwitch_.request;
                          if (latest) volumeSwitch_.wanted.reset();
                          if (ok) {
                            // The display confirms each successful request, even an overtaken one,
                            // but only the latest may put the reported flag back in the menu.
                            if (showOSD) showVolumeControlOSDEnabled(wanted);
                            if (latest) showVolumeEnabledAsReported();
                            return;
                          }
                          // No view comes for a request that never ran: take the guess back
                          // unless something newer replaced it.
                          if (lastSnapshot_ != optimistic) {
                            if (latest) showVolumeEnabledAsReported();
                            return;
                          }
                          if (before) {
                            const MenuSnapshot copy = *before;
                            applySnapshot(copy);
                            return;
                          }
                          // There was no snapshot before the click, so the guess was drawn
                          // straight into the row and the image. Both are put back by hand.
                          if (volumeToggleItem_) {
                            volumeToggleItem_->setState(rowBefore);
                            syncMenuActionRowView(volumeToggleItem_.get());
                          }
                          statusButton_.image = imageBefore;
                          redrawVisibleMenu();
                        });
  return true;
}

// Applies only to a Mixed row with no driver update needed; without a snapshot or a row it returns
// false and the normal switch goes on. True means the click is used up, even if reconnect then
// stops at one of its own checks.
bool StatusMenu::retryVolumeEnableIfRequired(bool retry, bool showOSD) {
  if (!retry || !lastSnapshot_ || !volumeToggleItem_ ||
      volumeToggleItem_->state() != ui::ItemState::Mixed || lastSnapshot_->driverUpdateNeeded)
    return false;
  if (showOSD) showVolumeControlOSDEnabled(true);
  reconnect();
  return true;
}

// Draws the state a switch is expected to reach, before the controller has answered. With a
// snapshot it edits a copy and applies that; without one it can only set the row and, for off, the
// image.
void StatusMenu::presentVolumeControlEnabled(bool on) {
  if (!lastSnapshot_) {
    if (volumeToggleItem_) {
      volumeToggleItem_->setState(stateFor(on));
      syncMenuActionRowView(volumeToggleItem_.get());
    }
    redrawVisibleMenu();
  } else {
    MenuSnapshot copy = *lastSnapshot_;
    copy.volumeEnabled = on;
    // Cleared in both directions, since the guess must not claim a running or audible engine
    // before the controller reports one.
    copy.engineActive = false;
    copy.functional = false;
    copy.audible = false;
    if (on) {
      copy.statusText = "Enabling volume control …";
      const bool activeBuiltIn = copy.activeTargetUID == kBuiltInSpeakerUID;
      const bool savedBuiltIn = copy.savedTargetUID == kBuiltInSpeakerUID;
      const bool speakerName = contains(copy.activeTargetName, "MacBook") ||
                               contains(copy.activeTargetName, "Mac speakers") ||
                               contains(copy.activeTargetName, "Lautsprecher");
      // Drops a target that is only the Mac's own speakers while another output is to take over.
      // Active built-in with a different saved UID is cleared; active and saved both built-in is
      // kept, whatever the name. With another active UID, a name such as "MacBook Pro Speakers" is
      // enough to clear it.
      if ((activeBuiltIn && !savedBuiltIn) || (!activeBuiltIn && speakerName)) {
        copy.activeTargetName.clear();
        copy.activeTargetUID.clear();
      }
    } else {
      // Name and UID change together. If volume control is switched on again from this guess, the
      // check above recognises the UID and clears both, unless the speakers are the saved target.
      copy.activeTargetName = "Mac speakers";
      copy.activeTargetUID = kBuiltInSpeakerUID;
      copy.statusText = "Volume control off · Mac speakers";
    }
    applyOptimisticMenuSnapshot(copy, false, false);
  }
  // Runs after the snapshot was applied, so this image replaces whatever that drew. It also covers
  // the case without a snapshot. The status item may be missing and is therefore created first.
  if (!on) {
    ensureStatusItem();
    statusButton_.image = corvaleStatusImage("xmark", CRL("Corvale volume control inactive"));
    showStatusImage();
  }
}

// ---- mono and bass

void StatusMenu::toggleMono() {
  if (!dspActionsAllowed()) return;
  // A missing snapshot counts as mono off, so the toggle then asks for on. Unlike the volume
  // switch, nothing is guessed in the menu while the request runs.
  const bool wanted = !(lastSnapshot_ && lastSnapshot_->mono);
  std::weak_ptr<bool> alive = alive_;
  roles_.control.performControl([wanted](controller::Controller& c) { return c.setMono(wanted); },
                        [this, alive, wanted](bool ok) {
                          if (!alive.lock()) return;
                          if (ok) {
                            // mayPresentOSD records an event when it agrees, so it is asked only
                            // once the request has succeeded and right before the display is
                            // shown.
                            if (mayPresentOSD(wanted ? "Mono on" : "Mono off", "user"))
                              modeToggleOSD().showMonoEnabled(wanted);
                            return;
                          }
                          roles_.notice.setUiNotice("Mono could not be applied to the live audio path");
                          if (lastSnapshot_) {
                            // applySnapshot takes a reference. The local copy keeps it valid even
                            // if lastSnapshot_ is replaced during the call.
                            const MenuSnapshot copy = *lastSnapshot_;
                            applySnapshot(copy);
                          }
                        });
}

void StatusMenu::toggleBass() {
  if (!dspActionsAllowed()) return;
  const BassMode current = lastSnapshot_ ? lastSnapshot_->bassMode : BassMode::off;
  // The modes exclude each other, so Focus replaces Night instead of adding to it: off gives
  // focus, night gives focus, focus gives off.
  const BassMode mode = current == BassMode::focus ? BassMode::off : BassMode::focus;
  const bool on = mode == BassMode::focus;
  std::weak_ptr<bool> alive = alive_;
  applyBassMode(mode, current, "Bass Focus could not be applied to the live audio path", [this, alive, on] {
    if (alive.lock() && mayPresentOSD(on ? "Bass Focus on" : "Bass Focus off", "user"))
      modeToggleOSD().showBassFocusEnabled(on);
  });
}

void StatusMenu::toggleBassNight() {
  if (!dspActionsAllowed()) return;
  const BassMode current = lastSnapshot_ ? lastSnapshot_->bassMode : BassMode::off;
  // The mirror of toggleBass: off and focus both lead to night, and only night leads to off.
  const BassMode mode = current == BassMode::night ? BassMode::off : BassMode::night;
  const bool on = mode == BassMode::night;
  std::weak_ptr<bool> alive = alive_;
  applyBassMode(mode, current, "Bass Night could not be applied to the live audio path", [this, alive, on] {
    if (alive.lock() && mayPresentOSD(on ? "Bass Night on" : "Bass Night off", "user"))
      modeToggleOSD().showBassNightEnabled(on);
  });
}

void StatusMenu::selectBassMode(ui::MenuItem& item) {
  // The Focus and Night rows hold ⌃⌥⌘B and ⌃⌥⌘N while the menu is open; the
  // key must toggle as the global shortcut does, not select again.
  const ui::CurrentEvent event = ui::currentEvent();
  constexpr std::uint32_t kChord = ui::kModifierControl | ui::kModifierOption | ui::kModifierCommand;
  // All three modifiers must be down, and further ones do not prevent a match. With Focus already
  // on, the key has to reach toggleBass, because the selection below would return at the equal
  // mode and never switch it off. The toggles check dspActionsAllowed themselves.
  if (event.kind == ui::CurrentEvent::Kind::KeyDown && (event.modifiers & kChord) == kChord) {
    if (event.charactersIgnoringModifiers == "b") {
      toggleBass();
      return;
    }
    if (event.charactersIgnoringModifiers == "n") {
      toggleBassNight();
      return;
    }
  }
  if (!dspActionsAllowed()) return;
  int number = -1;
  // The pointer form of any_cast gives null instead of throwing, so a row without an int keeps -1
  // and is ignored. The range check must come before the cast to BassMode.
  if (const auto* n = std::any_cast<int>(&item.representedObject())) number = *n;
  if (number < 0 || number > 2) return;
  const auto mode = static_cast<BassMode>(number);
  const BassMode current = lastSnapshot_ ? lastSnapshot_->bassMode : BassMode::off;
  // Choosing the current mode sends nothing. Without a snapshot the current mode counts as off, so
  // the Off row does nothing then.
  if (mode == current) return;
  std::weak_ptr<bool> alive = alive_;
  applyBassMode(mode, current, "Bass mode could not be applied to the live audio path",
                [this, alive, mode, current] {
                  if (alive.lock()) showBassModeOSD(mode, current);
                });
}

// The common path of both toggles and the Bass rows. The handler runs only after success; a
// failure sets the caller's notice and draws the last snapshot again.
void StatusMenu::applyBassMode(BassMode mode, BassMode, const std::string& failureNotice,
                               std::function<void()> osdHandler) {
  std::weak_ptr<bool> alive = alive_;
  // The notice is captured by value because callers pass a literal, and the temporary string made
  // from it is gone before a later answer could use it.
  roles_.control.performControl([mode](controller::Controller& c) { return c.setBass(mode); },
                        [this, alive, failureNotice, osdHandler = std::move(osdHandler)](bool ok) {
                          if (!alive.lock()) return;
                          if (ok) {
                            if (osdHandler) osdHandler();
                            return;
                          }
                          roles_.notice.setUiNotice(failureNotice);
                          if (lastSnapshot_) {
                            const MenuSnapshot copy = *lastSnapshot_;
                            applySnapshot(copy);
                          }
                        });
}

// ---- reconnect and restart

bool StatusMenu::audioProcessRestartRequired() const {
  // Without a snapshot the answer is no, so reconnect tries the ordinary request.
  return lastSnapshot_ && (lastSnapshot_->view.status == controller::Status::restartCorvale ||
                           !lastSnapshot_->view.controlsAvailable);
}

void StatusMenu::reconnect() {
  // Tested before the other checks, so a needed restart is not held back by audioActionsAllowed or
  // by a reconnect still running.
  if (audioProcessRestartRequired()) {
    restartCorvale();
    return;
  }
  if (utility_.reconnectOutstanding() || roles_.termination.shuttingDown() || !audioActionsAllowed()) return;
  (void)utility_.beginReconnect();
  redrawVisibleMenu();
  std::weak_ptr<bool> alive = alive_;
  roles_.control.performControl([](controller::Controller& c) { return c.reconnect(); },
                        [this, alive](bool ok) {
                          if (!alive.lock()) return;
                          // Must run on failure too, or the operation would stay outstanding and
                          // the check above would refuse every later reconnect.
                          utility_.reconnectAnswered();
                          if (ok && mayPresentOSD("Reconnect", "reconnect")) modeToggleOSD().showReconnect();
                          if (lastSnapshot_) {
                            const MenuSnapshot copy = *lastSnapshot_;
                            applySnapshot(copy);
                          }
                        });
}

// Arranges the successor first and only then ends this process. If that fails, the application
// keeps running with a notice, and since the scheduled flag is not yet set, the user can try
// again.
void StatusMenu::restartCorvale() {
  if (roles_.termination.relaunchScheduled() || roles_.termination.shuttingDown()) return;
  if (!roles_.termination.launchCurrentExecutableAfterParent(kRelaunchAfterParentOption)) {
    roles_.notice.setUiNotice("Corvale could not schedule its restart. Quit and reopen it.");
    if (lastSnapshot_) {
      const MenuSnapshot copy = *lastSnapshot_;
      applySnapshot(copy);
    }
    return;
  }
  roles_.termination.setRelaunchScheduled();
  utility_.disableReconnect();
  controller::Event event;
  event.category = "user";
  event.text = kRestartEventText;
  event.withStats = false;
  event.statsAgeMs = -1;
  // Recorded before terminate, while the control channel is still in use.
  roles_.control.recordDiagnostic(event);
  if (mainMenu_) mainMenu_->cancelTracking();
  roles_.termination.terminate();
}

void StatusMenu::quit() {
  // From the keyboard the menu is still open: it closes first, as a click closes it.
  if (mainMenu_ && mainMenuIsTracking_) mainMenu_->cancelTracking();
  roles_.termination.terminate();
}

// ---- show tooltips

void StatusMenu::toggleTooltips() {
  const bool wanted = !utility_.showTooltips();
  // Saving comes first: if it fails, nothing else follows the new setting and only the notice
  // appears.
  if (!utility_.saveShowTooltips(defaults_.get(), wanted)) {
    roles_.notice.setUiNotice("The tooltip preference could not be saved.");
    if (lastSnapshot_) {
      const MenuSnapshot copy = *lastSnapshot_;
      applySnapshot(copy);
    }
    return;
  }
  // Done for both directions, so a help card that is pending or showing does not outlast the
  // change.
  hideMenuHelp();
  roles_.about.applyAboutTooltips();
  if (mayPresentOSD(wanted ? "Tooltips on" : "Tooltips off", "user")) modeToggleOSD().showTooltipsEnabled(wanted);
  roles_.onboarding.noteOnboardingMenuState();
}

// ---- launch at login

void StatusMenu::refreshLaunchAtLoginStatus() { utility_.refreshStatus(); }

void StatusMenu::applyCachedLaunchAtLoginStatus() { utility_.applyCachedStatus(); }

void StatusMenu::applyLaunchAtLoginPresentation(desktop::LoginItemStatus status) {
  utility_.applyPresentation(status);
}

// Handles the two actions that leave the registration as it is. False hands registerItem and
// unregister back to toggleLaunchAtLogin.
bool StatusMenu::handleNonMutatingLaunchAtLoginAction(LaunchAtLoginAction action) {
  if (action == LaunchAtLoginAction::openSettings) {
    roles_.loginItem.openLoginItemsSettings();
    roles_.notice.setUiNotice("Approve Corvale in macOS Login Items");
  } else if (action == LaunchAtLoginAction::noticeOnly) {
    roles_.notice.setUiNotice(roles_.loginItem.runningBundleClass() != RunningBundle::installed
                           ? "Open Corvale from Applications to manage Launch at Login"
                           : launchAtLoginUnavailableText());
  } else {
    return false;
  }
  applyCachedLaunchAtLoginStatus();
  return true;
}

// A call without an error is not enough; the status read afterwards must agree. If registering
// succeeds but the system still wants approval, the policy is requiresApproval and no display
// appears.
void StatusMenu::showConfirmedLaunchAtLogin(LaunchAtLoginAction action, bool succeeded) {
  if (!succeeded || !utility_.statusKnown()) return;
  const LaunchAtLoginPolicyStatus policy = launchAtLoginPolicyStatus(utility_.status());
  bool on;
  if (action == LaunchAtLoginAction::registerItem && policy == LaunchAtLoginPolicyStatus::enabled) {
    on = true;
  } else if (action == LaunchAtLoginAction::unregister && policy == LaunchAtLoginPolicyStatus::notRegistered) {
    on = false;
  } else {
    return;
  }
  if (mayPresentOSD(on ? "Launch at Login on" : "Launch at Login off", "user"))
    modeToggleOSD().showLaunchAtLoginEnabled(on);
}

void StatusMenu::toggleLaunchAtLogin() {
  desktop::LoginItem* item = roles_.loginItem.loginItem();
  // Reads the system's status anew, so the action does not depend on a cached value the user may
  // have changed in the settings. A missing item is stored as not found.
  utility_.setStatus(static_cast<desktop::LoginItemStatus>(item ? item->status() : desktop::kLoginItemNotFound));
  const bool installed = roles_.loginItem.runningBundleClass() == RunningBundle::installed;
  LaunchAtLoginAction action;
  switch (launchAtLoginPolicyStatus(utility_.status())) {
    case LaunchAtLoginPolicyStatus::enabled:
      action = LaunchAtLoginAction::unregister;
      break;
    case LaunchAtLoginPolicyStatus::requiresApproval:
      action = LaunchAtLoginAction::openSettings;
      break;
    default:
      // The bundle class matters only here: an enabled item can be unregistered, and a waiting one
      // opens the settings, from any copy.
      action = installed ? LaunchAtLoginAction::registerItem : LaunchAtLoginAction::noticeOnly;
      break;
  }
  if (!handleNonMutatingLaunchAtLoginAction(action)) {
    std::optional<std::string> error;
    if (!item) {
      // An engaged optional means failure, even without text. With no login item in an installed
      // copy, registerItem is chosen, this error is set and the notice ends in "unknown error".
      error = std::string();
    } else {
      error = action == LaunchAtLoginAction::unregister ? item->unregisterItem() : item->registerItem();
    }
    const bool succeeded = !error.has_value();
    if (succeeded) {
      roles_.notice.setUiNotice("");
    } else {
      // The system's text is only ever the argument of the notice.
      roles_.notice.setUiNotice(kLaunchAtLoginPrefix + (error->empty() ? std::string("unknown error") : *error));
    }
    // Has to precede the confirmation, which judges the cached status. After an unregister, the
    // value stored at the top still says enabled and would confirm nothing.
    refreshLaunchAtLoginStatus();
    showConfirmedLaunchAtLogin(action, succeeded);
  }
  // Runs after every outcome, including the ones that only set a notice. With no snapshot to draw
  // again, a view is requested instead.
  if (lastSnapshot_) {
    const MenuSnapshot copy = *lastSnapshot_;
    applySnapshot(copy);
  } else {
    requestFreshView();
  }
}

}  // namespace ostrel::menu
