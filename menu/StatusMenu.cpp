/*
 * Builds the status menu once and then keeps it in step with the newest snapshot. A controller
 * view is turned into a snapshot; applySnapshot stores it in lastSnapshot_, derives one card from
 * it and feeds that card to the menu bar image, the rows, the status card and the published
 * status, then runs the follow-up work. A shorter optimistic path shows a guessed snapshot on some
 * of the same rows. The action gates read lastSnapshot_ too, and a language change replays it.
 * Setup has a fixed order, since later steps use menus and rows made by earlier ones.
 */
#include "menu/StatusMenu.h"

#include "common/Localization.h"
#include "menu/Rows.h"
#include "menu/StatusTexts.h"
#include "settings/Settings.h"

namespace ostrel::menu {

namespace {

constexpr std::uint32_t kMenuShortcutMask =
    ui::kModifierControl | ui::kModifierOption | ui::kModifierCommand;
constexpr const char* kBuiltInSpeakerUID = "BuiltInSpeakerDevice";

std::shared_ptr<ui::MenuItem> makeItem(const std::string& title) {
  return std::make_shared<ui::MenuItem>(title);
}

ui::ItemState stateFor(bool on) { return on ? ui::ItemState::On : ui::ItemState::Off; }

}  // namespace

void updateBassMenuState(ui::MenuItem* root, ui::MenuItem* off, ui::MenuItem* focus,
                         ui::MenuItem* night, BassMode mode) {
  // A value above 2, such as 7, is treated as off, so an unknown mode still checks the Off choice
  // and leaves the root unchecked with the plain title "Bass".
  const auto m = static_cast<std::uint8_t>(mode) > 2 ? BassMode::off : mode;
  if (root) {
    root->setState(stateFor(m != BassMode::off));
    root->setTitle(m == BassMode::focus   ? "Bass · Focus"
                   : m == BassMode::night ? "Bass · Night"
                                          : "Bass");
  }
  if (off) off->setState(stateFor(m == BassMode::off));
  if (focus) focus->setState(stateFor(m == BassMode::focus));
  if (night) night->setState(stateFor(m == BassMode::night));
  syncSubmenuRootRowView(root);
}

// Changes the enabled flags and nothing else. Callers sync the row views afterwards, as both
// snapshot paths do; null items are skipped.
void updateDSPMenuAvailability(ui::MenuItem* mono, ui::MenuItem* root, ui::MenuItem* off,
                               ui::MenuItem* focus, ui::MenuItem* night, bool enabled) {
  for (ui::MenuItem* item : {mono, root, off, focus, night})
    if (item) item->setEnabled(enabled);
}

// displays_ gets a getter instead of a snapshot, so it sees whichever one is current when it asks.
// The pointer is null before the first snapshot and is only borrowed: it must not be kept past the
// next replacement of lastSnapshot_.
StatusMenu::StatusMenu(const ShellRoles& roles, std::shared_ptr<foundation::UserDefaults> defaults,
                       std::int64_t pid)
    : roles_(roles),
      defaults_(std::move(defaults)),
      savedSettings_(defaults_.get()),
      pid_(pid),
      shortcuts_(roles.termination,
                 {[this] { return mainMenuIsTracking_; },
                  [this](hotkeys::HotKeyID id) { (void)globalHotKeyHandler(id); },
                  [this] { keyboardLayoutDidChange(); }}),
      menuKeys_(roles.control, roles.termination,
                {[this] { return mainMenuIsTracking_; },
                 [this](const LocalKeyEvent& event, bool isRepeat) {
                   return corvalePerformTrackingKeyEquivalent(event, isRepeat);
                 },
                 [this](std::uint16_t keyCode, std::uint32_t modifiers) {
                   return menuTrackingRawKeyHandler(keyCode, modifiers);
                 },
                 [this] { pollMenuTrackingHidChords(); },
                 [this](const Command& command) { (void)performGlobalShortcutCommand(command); }}),
      devices_(roles.termination),
      utility_(roles.loginItem),
      displays_(roles.control, roles.termination, roles.onboarding, [this] { return lastSnapshot_.get(); }) {}

// The menus are shared objects and can outlive this one, so their delegate pointers are cleared
// here. The null checks cover an instance whose menus were never built.
StatusMenu::~StatusMenu() {
  if (languageToken_) foundation::NotificationCenter::defaultCenter().removeObserver(languageToken_);
  for (auto* menu : {mainMenu_.get(), devices_.targetMenu().get(), devices_.outputPairMenu().get(), dsp_.bassMenu.get()})
    if (menu) menu->setDelegate(nullptr);
}

// ---- snapshot and status presentation

void StatusMenu::applyControllerView(const controller::View& view) {
  mainThread_.check("StatusMenu::applyControllerView");
  // Once termination has been replied to, later views are dropped before they can touch the rows
  // or the published status.
  if (roles_.termination.terminationReplied()) return;
  MenuSnapshot snapshot = buildMenuSnapshot(view, &savedSettings_);
  // A view read before the volume switch ran must not take its guess back.
  if (volumeSwitch_.wanted) snapshot.volumeEnabled = *volumeSwitch_.wanted;
  applySnapshot(snapshot);
}

// Gives up a guessed switch state: if the snapshot says on while its view says off, a copy with
// off goes through the full presentation. Clear volumeSwitch_.wanted as well, or the next
// controller view puts the guess back.
void StatusMenu::showVolumeEnabledAsReported() {
  if (!lastSnapshot_ || lastSnapshot_->volumeEnabled == lastSnapshot_->view.enabled) return;
  MenuSnapshot copy = *lastSnapshot_;
  copy.volumeEnabled = copy.view.enabled;
  applySnapshot(copy);
}

void StatusMenu::requestFreshView() {
  roles_.control.performControl([](controller::Controller&) { return true; }, nullptr);
}

menu::Card StatusMenu::statusCardForSnapshot(const MenuSnapshot& s) const {
  // Both cases need driverUpdateNeeded. The second asks statusKnown() before status(), so a login
  // item state that is not known yet counts as no match.
  const bool openFromApplications =
      s.driverUpdateNeeded &&
      (roles_.loginItem.staleLoginItemDiagnostic() ||
       (utility_.statusKnown() && roles_.loginItem.runningBundleClass() == RunningBundle::development &&
        utility_.status() == desktop::kLoginItemEnabled));
  menu::Input in;
  in.status = s.view.status;
  // Taken from the snapshot rather than from view.enabled, so the card follows a switch that the
  // controller has not reported yet.
  in.volumeEnabled = s.volumeEnabled;
  in.audible = s.audible;
  in.controlsAvailable = s.view.controlsAvailable;
  in.openFromApplications = openFromApplications;
  in.macSpeakersFallback = s.view.speakerFallback;
  in.needsTargetChoice = s.view.needsTargetChoice;
  in.noSignal = s.view.noSignal;
  // The mute flag counts only along with a valid volume reading; otherwise the card is shown as
  // not muted.
  in.muted = s.view.volumeValid && s.view.muted;
  return menu::present(in);
}

// Takes the target name from lastSnapshot_, so the new snapshot must be stored before this is
// called. Status and detail are read before and after publishing; the defaults are synchronized
// only when one of them differs, or on the first pass.
void StatusMenu::publishRuntimeStatus(const std::string& title, const std::string& detail) {
  const std::string name = lastSnapshot_ ? lastSnapshot_->activeTargetName : std::string();
  const std::string status = runtime_.publisher.publishedStatus();
  const std::string before = runtime_.publisher.publishedDetail();
  runtime_.publisher.publish(defaults_.get(), title, name, detail, pid_);
  // The command line reads these from another process: store what changed at once.
  if (defaults_ && (status != runtime_.publisher.publishedStatus() || before != runtime_.publisher.publishedDetail() ||
                    !runtime_.publishedOnce)) {
    runtime_.publishedOnce = true;
    (void)defaults_->synchronize();
  }
}

// Later rules override earlier ones. The target's name gives way to "-" when it is empty, or when
// volume control is on and the active UID is not listed exactly once: a UID found twice gives
// matches = 2 and so "-". With volume control off, a target missing from the list keeps its name.
// Built-in speakers that are both the active and the saved target are exempt, and the speaker
// fallback wins over a dash.
std::string StatusMenu::interfaceText(const MenuSnapshot& s, const menu::Card& card) const {
  const bool builtInChosen = s.activeTargetUID == kBuiltInSpeakerUID && s.savedTargetUID == kBuiltInSpeakerUID;
  std::size_t matches = 0;
  for (const auto& d : s.devices) matches += d.uid == s.activeTargetUID ? 1 : 0;
  std::string text = s.activeTargetName;
  if (text.empty() || (s.volumeEnabled && !s.activeTargetUID.empty() && !builtInChosen && matches != 1))
    text = "-";
  if (s.devices.empty() && card.tone == menu::Tone::pending && !builtInChosen && s.volumeEnabled) text = "-";
  if (s.view.speakerFallback && !builtInChosen) text = "Mac speakers";
  // Translated last, by comparing the text, so a target whose own name is exactly "Mac speakers"
  // is translated as well.
  if (text == "Mac speakers") text = CRL("Mac speakers");
  return text;
}

namespace {

// The device submenus show something else.
bool devicesDiffer(const MenuSnapshot& a, const MenuSnapshot& b) {
  if (a.activeTargetUID != b.activeTargetUID || a.targetSampleRate != b.targetSampleRate ||
      a.outputLeft != b.outputLeft || a.outputRight != b.outputRight)
    return true;
  // Sizes are compared first so that one index is valid in both lists. Entries are matched by
  // position, so the same reasons in another order count as a change.
  if (a.routeReasons.size() != b.routeReasons.size()) return true;
  for (std::size_t i = 0; i < a.routeReasons.size(); ++i)
    if (!(a.routeReasons[i] == b.routeReasons[i])) return true;
  if (a.devices.size() != b.devices.size()) return true;
  for (std::size_t i = 0; i < a.devices.size(); ++i)
    if (!sameMenuDevice(a.devices[i], b.devices[i])) return true;
  return false;
}

}  // namespace

void StatusMenu::applySnapshot(const MenuSnapshot& snapshot) {
  mainThread_.check("StatusMenu::applySnapshot");
  // Copied before lastSnapshot_ is replaced, so the caller's reference may even point into the old
  // snapshot; the parameter is not read after this line.
  auto copy = std::make_shared<const MenuSnapshot>(snapshot);
  // With no output listed, the lone target row's text follows the status as well.
  const bool devicesChanged = !lastSnapshot_ || devicesDiffer(*lastSnapshot_, *copy) ||
                              (copy->devices.empty() && emptyTargetTitle(*lastSnapshot_) != emptyTargetTitle(*copy));
  // False for the first snapshot, when there is nothing to compare with, whereas devicesChanged is
  // true then so that the submenus get their first fill.
  const bool volumeEnabledChanged = lastSnapshot_ && lastSnapshot_->volumeEnabled != copy->volumeEnabled;
  lastSnapshot_ = std::move(copy);
  // Held for the whole application: a completion below may replace lastSnapshot_.
  const std::shared_ptr<const MenuSnapshot> held = lastSnapshot_;
  const MenuSnapshot& s = *held;
  // Both refreshes come before the notices are collected below, so a notice they change is already
  // part of this pass's detail.
  refreshOutputPairHotKeys(s);
  refreshTargetHotKeys(s);
  const menu::Card card = statusCardForSnapshot(s);

  if (dsp_.mono) dsp_.mono->setState(stateFor(s.mono));
  updateBassMenuState(dsp_.bass.get(), dsp_.bassOff.get(), dsp_.bassFocus.get(), dsp_.bassNight.get(),
                      s.bassMode);
  const controller::Status status = s.view.status;
  // All five conditions must hold: an enabled, active and functional engine still gives false
  // while the interface is disconnected or has yet to be chosen. The result is only passed on in
  // the completion context.
  const bool routeReady = s.volumeEnabled && s.engineActive && s.functional &&
                          status != controller::Status::selectInterface &&
                          status != controller::Status::interfaceDisconnected;
  applyCorvaleMenuBarImage(card.active);

  std::string detail = card.title + " · Shortcuts ⌃⌥⌘V/M/B/N";
  // Empty notices add no separator: with two of the four set, the detail reads title, shortcuts,
  // first notice, second notice, joined by " · ".
  for (const std::string* notice : std::initializer_list<const std::string*>{&hotKeyNotice(), &outputPairHotKeyNotice(), &targetHotKeyNotice(), &roles_.notice.uiNotice()})
    if (!notice->empty()) detail += " · " + *notice;

  if (volumeToggleItem_) {
    // Any toggle state other than off and on is shown as Mixed.
    volumeToggleItem_->setState(card.toggleState == menu::Toggle::off  ? ui::ItemState::Off
                                : card.toggleState == menu::Toggle::on ? ui::ItemState::On
                                                                             : ui::ItemState::Mixed);
    std::string help;
    switch (card.alert) {
      case menu::Alert::driverUpdate:
        help = restartPromptString("DriverUpdateToggleHelp",
                                   "Corvale needs an audio component update. Install the latest "
                                   "version before enabling it again.");
        break;
      case menu::Alert::restart:
        help = CRL("Corvale is held safely. You can disable it now; quit and reopen the app before "
                   "enabling it again.");
        break;
      case menu::Alert::routeHeld:
        help = CRL("Corvale is enabled, but its audio route is held safely. Activate this item to "
                   "disable it, or choose Reconnect Required to rebuild it.");
        break;
      default:
        help = CRL("Turns Corvale on or off.");
        break;
    }
    volumeToggleItem_->setToolTip(help);
  }

  const std::string details =
      statusCardDetails(s, roles_.notice.uiNotice(), card.details, globalShortcutsUnavailable());
  const std::string interface = interfaceText(s, card);
  const std::string title = statusCardTitle(card.title);
  if (statusRow_.view)
    statusRow_.view->updateWithStatus(title, interface, details, card.tone == menu::Tone::good, card.tone == menu::Tone::pending,
                                      card.muted);
  // Filled even when there is no card view, with the same values the card gets. A tone that is
  // neither good nor pending leaves both flags false.
  onboardingStatus_.title = title;
  onboardingStatus_.interface = interface;
  onboardingStatus_.details = details;
  onboardingStatus_.active = card.tone == menu::Tone::good;
  onboardingStatus_.pending = card.tone == menu::Tone::pending;
  onboardingStatus_.muted = card.muted;

  // Publishes card.title, not the title from statusCardTitle that is shown on the card.
  publishRuntimeStatus(card.title, detail);
  applyCachedLaunchAtLoginStatus();

  // The toggle stays usable while volume control is on, even if the card disables the controls, so
  // it can still be turned off. With controlsEnabled false and volumeEnabled true, this row is
  // enabled and the two device roots are not.
  if (volumeToggleItem_) volumeToggleItem_->setEnabled(card.controlsEnabled || s.volumeEnabled);
  if (devices_.targetRoot()) devices_.targetRoot()->setEnabled(card.controlsEnabled);
  if (devices_.outputPairRoot()) devices_.outputPairRoot()->setEnabled(card.controlsEnabled);

  utility_.presentCard(card, roles_.termination.shuttingDown(), roles_.termination.relaunchScheduled());

  updateDSPMenuAvailability(dsp_.mono.get(), dsp_.bass.get(), dsp_.bassOff.get(), dsp_.bassFocus.get(),
                            dsp_.bassNight.get(), card.controlsEnabled);
  // The row views are synced after the last change to state, title and enabled flag. Bass was
  // synced once in updateBassMenuState, but its enabled flag has been set since, so it needs a
  // second pass.
  for (auto* item : {devices_.targetRoot().get(), devices_.outputPairRoot().get(), dsp_.bass.get()})
    syncSubmenuRootRowView(item);
  for (auto* item : {volumeToggleItem_.get(), dsp_.mono.get(), dsp_.bassOff.get(), dsp_.bassFocus.get(),
                     dsp_.bassNight.get()})
    syncMenuActionRowView(item);
  utility_.syncRowViews();

  SnapshotCompletionContext context;
  // A borrowed pointer that held keeps valid until this method returns, even if a completion step
  // applies another snapshot. The context must not be stored beyond the call.
  context.snapshot = held.get();
  context.pending = card.tone == menu::Tone::pending;
  context.devicesChanged = devicesChanged;
  context.volumeEnabledChanged = volumeEnabledChanged;
  context.routeReady = routeReady;
  completeSnapshotPresentation(context);
}

void StatusMenu::completeSnapshotPresentation(const SnapshotCompletionContext& context) {
  if (!context.snapshot) return;
  // A rebuild held back under a drag is owed even when the devices stayed.
  if (context.devicesChanged || devices_.deferred()) refreshDeviceMenusOrDefer(*context.snapshot);
  updateVolumeOSDForSnapshot(*context.snapshot, context);
  roles_.onboarding.presentDeviceOnboardingIfDue();
  roles_.onboarding.noteOnboardingMenuState();
  roles_.updates.presentUpdateNoticeIfDue();
  roles_.updates.presentCompatibilityNoticeIfDue();
  // Comes last so that the redraw includes what the steps above have changed.
  redrawVisibleMenu();
}

// Shows a guess before the controller confirms it; the status card, tooltips, published status and
// utility rows wait for the next applySnapshot. That call then compares against the guess: a
// guessed switch from off to on, once confirmed, yields volumeEnabledChanged false. For the same
// reason, pass refreshDevices when the guess alters the target, outputs, sample rate, route
// reasons or device list, since the confirming snapshot will show no difference there.
void StatusMenu::applyOptimisticMenuSnapshot(const MenuSnapshot& snapshot, bool refreshDevices, bool) {
  auto copy = std::make_shared<const MenuSnapshot>(snapshot);
  ensureStatusItem();
  lastSnapshot_ = std::move(copy);
  const std::shared_ptr<const MenuSnapshot> held = lastSnapshot_;
  const MenuSnapshot& s = *held;
  refreshOutputPairHotKeys(s);
  refreshTargetHotKeys(s);
  const menu::Card card = statusCardForSnapshot(s);
  applyCorvaleMenuBarImage(card.active);
  // Follows the guessed switch directly, so it is On or Off here and not the Mixed state that the
  // card can ask for.
  if (volumeToggleItem_) volumeToggleItem_->setState(stateFor(s.volumeEnabled));
  if (dsp_.mono) dsp_.mono->setState(stateFor(s.mono));
  updateBassMenuState(dsp_.bass.get(), dsp_.bassOff.get(), dsp_.bassFocus.get(), dsp_.bassNight.get(),
                      s.bassMode);
  updateDSPMenuAvailability(dsp_.mono.get(), dsp_.bass.get(), dsp_.bassOff.get(), dsp_.bassFocus.get(),
                            dsp_.bassNight.get(), card.controlsEnabled);
  for (auto* item : {volumeToggleItem_.get(), dsp_.mono.get(), dsp_.bassOff.get(), dsp_.bassFocus.get(),
                     dsp_.bassNight.get()})
    syncMenuActionRowView(item);
  if (refreshDevices) refreshDeviceMenusOrDefer(s);
  redrawVisibleMenu();
  roles_.onboarding.noteOnboardingMenuState();
}

void StatusMenu::ensureStatusItem() {
  if (statusButton_.item || !statusButton_.wanted) return;
  statusButton_.item = std::make_unique<ui::StatusItem>();
  // No image has a strength of -1 (they are 1 or 0.48), so showStatusImage cannot mistake the new,
  // empty item for one that already shows the current image.
  statusButton_.shownStrength = -1;
  configureStatusButtonMenuAction();
  showStatusImage();
}

void StatusMenu::setDeviceMenusRefresher(std::function<void(const MenuSnapshot&)> refresher) {
  devices_.setRefresher(std::move(refresher));
}



bool StatusMenu::audioActionsAllowed() const {
  if (roles_.termination.shuttingDown()) return false;
  // Before the first snapshot audio actions are allowed, while dspActionsAllowed refuses, because
  // it needs a snapshot that shows a running, enabled and functional engine.
  return lastSnapshot_ ? lastSnapshot_->view.controlsAvailable : true;
}

bool StatusMenu::dspActionsAllowed() const {
  return audioActionsAllowed() && lastSnapshot_ && lastSnapshot_->engineActive &&
         lastSnapshot_->volumeEnabled && lastSnapshot_->functional;
}

void StatusMenu::applyCorvaleMenuBarImage(bool active) {
  // The symbol name only selects the strength: "checkmark" gives 1.0 and "xmark" 0.48. The image
  // is stored even without a status item, so that ensureStatusItem can show it on one created
  // later.
  statusButton_.image = corvaleStatusImage(active ? "checkmark" : "xmark",
                                    CRL(active ? "Corvale volume control active"
                                               : "Corvale volume control inactive"));
  showStatusImage();
}

void StatusMenu::showStatusImage() {
  if (!statusButton_.item) return;
  // The description is compared along with the strength, so a language change reaches the
  // accessibility label even when the bars look the same.
  if (statusButton_.shownStrength == statusButton_.image.strength &&
      statusButton_.shownDescription == statusButton_.image.accessibilityDescription)
    return;
  statusButton_.shownStrength = statusButton_.image.strength;
  statusButton_.shownDescription = statusButton_.image.accessibilityDescription;
  // The drawer gets its own copy, since it can be called after statusButton_.image has been
  // replaced.
  const StatusImage image = statusButton_.image;
  statusButton_.item->setIconDrawer([image](ui::Graphics& g, ui::Size size) { image.draw(g, size); });
  statusButton_.item->setAccessibilityLabel(image.accessibilityDescription);
}

// ---- skeleton

void StatusMenu::configureApplicationMenus(bool showTooltips, bool withStatusItem) {
  mainThread_.check("StatusMenu::configureApplicationMenus");
  // A second call returns here, so its arguments have no effect and no row or observer is added
  // twice.
  if (configured_) return;
  configured_ = true;
  utility_.setShowTooltips(showTooltips);
  // The calls append to mainMenu_ as they go, so their order is the order of the menu: toggle,
  // target device, output pair, then Bass and Mono, then the utility rows, support, updates and
  // the card, with separators between the groups.
  configureMenuSkeleton(withStatusItem);
  configureSupportMenuItem();
  configureDSPMenu();
  configureUtilityMenuItems();
  configureMenuTracking();
  // The callback holds only a weak pointer to alive_. Once that is gone, lock() fails and the
  // captured this is not touched; the row actions below use the same guard.
  std::weak_ptr<bool> alive = alive_;
  languageToken_ = foundation::NotificationCenter::defaultCenter().addObserver(
      std::string(common::kLanguageDidChangeNotification), [this, alive](auto&&...) {
        if (alive.lock()) languageDidChange();
      });
}

void StatusMenu::configureMenuSkeleton(bool withStatusItem) {
  // Remembered so that ensureStatusItem can create the item later, or leave it out for good when
  // the caller asked for none.
  statusButton_.wanted = withStatusItem;
  if (withStatusItem) statusButton_.item = std::make_unique<ui::StatusItem>();
  // No snapshot exists yet, so the saved setting picks the first image: full strength if volume
  // control was left on, dimmed with the "starting" text otherwise.
  statusButton_.image = savedSettings().volumeEnabled ? corvaleStatusImage("checkmark", CRL("Corvale volume control active"))
                                     : corvaleStatusImage("xmark", CRL("Corvale starting"));
  showStatusImage();

  mainMenu_ = std::make_shared<CorvaleTrackingMenu>("Corvale");
  volumeToggleItem_ = makeItem("Corvale");
  volumeToggleItem_->setKeyEquivalent("", kMenuShortcutMask);
  std::weak_ptr<bool> alive = alive_;
  volumeToggleItem_->setAction([this, alive](ui::MenuItem&) {
    if (alive.lock()) toggleVolumeControl();
  });
  markVolumeToggleItem(volumeToggleItem_);
  attachMenuActionRowView(volumeToggleItem_, kDefaultActionRowWidth);
  mainMenu_->addItem(volumeToggleItem_);

  // Must run before the lines below, which use the device roots and submenus.
  devices_.build();
  mainMenu_->addItem(devices_.targetRoot());
  mainMenu_->addItem(devices_.outputPairRoot());

  statusRow_.view = std::make_shared<CorvaleStatusCardView>(
      ui::Rect{0, 0, kStatusCardWidth, kStatusCardMinimumHeight});
  statusRow_.view->setCommandClickHandler([this, alive] {
    if (alive.lock()) roles_.about.exportSupportReport();
  });
  // Made here but added to the menu only in configureUtilityMenuItems, which keeps the card the
  // last row.
  statusRow_.item = makeItem("Corvale Status");
  statusRow_.item->setView(statusRow_.view);

  // The Bass submenu does not exist yet; configureDSPMenu sets its delegate.
  for (auto* menu : {mainMenu_.get(), devices_.targetMenu().get(), devices_.outputPairMenu().get()}) menu->setDelegate(this);
}

void StatusMenu::configureSupportMenuItem() {
  std::weak_ptr<bool> alive = alive_;
  // Only builds the row; configureUtilityMenuItems appends it further down. The separator added
  // here closes the device group.
  utility_.buildSupportRow([this, alive] {
    if (alive.lock()) roles_.about.showAboutAndSupport();
  });
  mainMenu_->addItem(ui::MenuItem::separator());
}

void StatusMenu::configureDSPMenu() {
  dsp_.mono = makeItem("Mono");
  dsp_.mono->setKeyEquivalent("", kMenuShortcutMask);
  std::weak_ptr<bool> alive = alive_;
  dsp_.mono->setAction([this, alive](ui::MenuItem&) {
    if (alive.lock()) toggleMono();
  });

  dsp_.bass = makeItem("Bass");
  dsp_.bassMenu = std::make_shared<CorvaleTrackingMenu>("Bass");
  dsp_.bassMenu->setDelegate(this);
  dsp_.bassOff = makeItem("Off");
  dsp_.bassFocus = makeItem("Focus");
  dsp_.bassNight = makeItem("Night");
  // The list order sets the number stored on each item: Off 0, Focus 1, Night 2. The chosen item
  // is what selectBassMode receives, so a reordered list would attach the numbers to other modes.
  int mode = 0;
  for (const auto& item : {dsp_.bassOff, dsp_.bassFocus, dsp_.bassNight}) {
    item->setRepresentedObject(mode++);
    item->setAction([this, alive](ui::MenuItem& chosen) {
      if (alive.lock()) selectBassMode(chosen);
    });
    dsp_.bassMenu->addItem(item);
  }
  dsp_.bassFocus->setKeyEquivalent("", kMenuShortcutMask);
  dsp_.bassNight->setKeyEquivalent("", kMenuShortcutMask);
  dsp_.bass->setSubmenu(dsp_.bassMenu);
  attachSubmenuRootRowView(dsp_.bass, "Bass");
  for (const auto& item : {dsp_.bassOff, dsp_.bassFocus, dsp_.bassNight})
    attachCompactMenuActionRowView(item, kCompactActionRowWidth);
  // Starts as Off, whatever mode is in use, until the first snapshot brings the real one.
  updateBassMenuState(dsp_.bass.get(), dsp_.bassOff.get(), dsp_.bassFocus.get(), dsp_.bassNight.get(),
                      BassMode::off);
  attachMenuActionRowView(dsp_.mono, kDefaultActionRowWidth);
  mainMenu_->addItem(dsp_.bass);
  mainMenu_->addItem(dsp_.mono);
  mainMenu_->addItem(ui::MenuItem::separator());
}

void StatusMenu::configureUtilityMenuItems() {
  std::weak_ptr<bool> alive = alive_;
  auto perform = [this, alive](ui::MenuItem& item) {
    if (alive.lock()) performUtilityMenuAction(item);
  };
  utility_.appendActionRows(*mainMenu_, perform);

  mainMenu_->addItem(ui::MenuItem::separator());
  utility_.appendSupportRow(*mainMenu_);
  roles_.updates.configureUpdateMenuItems(*mainMenu_);  // the card stays last
  mainMenu_->addItem(statusRow_.item);
  // Attached once the menu has its rows. Does nothing without a status item; ensureStatusItem
  // attaches the action itself when it creates one.
  configureStatusButtonMenuAction();
  // Needs the items of all the previous steps, so it ends the building of rows.
  applyStaticMenuTexts();
}

void StatusMenu::configureStatusButtonMenuAction() {
  if (!statusButton_.item) return;
  std::weak_ptr<bool> alive = alive_;
  statusButton_.item->setAction([this, alive] {
    if (alive.lock()) showStatusMenu();
  });
}

void StatusMenu::applyStaticMenuTexts() {
  // mainMenu_ is the only thing checked, and it is set early in setup. The device, Bass and Mono
  // items are taken as built, so call this only before the skeleton exists or after every row
  // does.
  if (!mainMenu_) return;
  dsp_.mono->setTitle("Mono");
  dsp_.mono->setToolTip(CRL("Fold stereo to a peak-safe mono signal for phase and compatibility checks."));
  dsp_.bass->setToolTip(CRL("Choose Off for the full mix. Bass Focus isolates bass below 150 Hz. Bass "
                            "Night reduces low frequencies for late listening."));
  dsp_.bassOff->setTitle(CRL("Off"));
  dsp_.bassOff->setToolTip(CRL("Plays the full mix. No Bass Focus or Bass Night filtering."));
  dsp_.bassFocus->setToolTip(
      CRL("Hear only the stereo low end below 150 Hz. Choose Off to hear the full mix again."));
  dsp_.bassNight->setToolTip(restartPromptString(
      "BassNightHelp",
      "Bass Night attenuates the sub-bass, so the mix stays intact and less of it travels next door."));
  volumeToggleItem_->setTitle("Corvale");
  devices_.targetRoot()->setTitle(CRL("Target Device"));
  devices_.outputPairRoot()->setTitle(CRL("Output Pair"));
  const bool rtl = CRActiveLanguageIsRightToLeft();
  for (auto* menu : {mainMenu_.get(), dsp_.bassMenu.get(), devices_.targetMenu().get(), devices_.outputPairMenu().get()})
    menu->setRightToLeft(rtl);
  // Syncs the row views after the new titles and the text direction are set, as those views are
  // updated separately from the items.
  for (auto* item : {devices_.targetRoot().get(), devices_.outputPairRoot().get(), dsp_.bass.get()})
    syncSubmenuRootRowView(item);
  for (auto* item : {volumeToggleItem_.get(), dsp_.mono.get(), dsp_.bassOff.get(), dsp_.bassFocus.get(),
                     dsp_.bassNight.get()})
    syncMenuActionRowView(item);
  utility_.applyStaticTexts();
  roles_.updates.refreshUpdateMenu();
}

// Static texts come first, then the last snapshot is replayed, because applySnapshot produces the
// toggle's help, the card texts and the image description. Before the first snapshot there is
// nothing to replay.
void StatusMenu::languageDidChange() {
  applyStaticMenuTexts();
  if (lastSnapshot_) {
    const MenuSnapshot copy = *lastSnapshot_;
    applySnapshot(copy);
  }
}

// ---- open and actions

void StatusMenu::setCachedLaunchAtLoginStatus(desktop::LoginItemStatus status) { utility_.setStatus(status); }

}  // namespace ostrel::menu
