// The utility rows: what they show and the state behind it.
#include "menu/UtilityRows.h"

#include "common/Localization.h"
#include "menu/LaunchAtLoginPolicy.h"
#include "menu/Rows.h"
#include "menu/StatusTexts.h"
#include "settings/Settings.h"

namespace ostrel::menu {

namespace {

constexpr const char* kSupportTitle = "About, Help & Language…";
constexpr const char* kSupportHelp = "Help, contact, diagnostic support and the interface language.";

ui::ItemState stateFor(bool on) { return on ? ui::ItemState::On : ui::ItemState::Off; }

}  // namespace

UtilityRows::UtilityRows(LoginItemRole& loginItem) : loginItem_(loginItem) {}

// Comes before appendSupportRow and applyStaticTexts, which use support_ without a null check. The
// handler is called untested, so about must hold a function.
void UtilityRows::buildSupportRow(std::function<void()> about) {
  mainThread_.check("UtilityRows::buildSupportRow");
  support_ = std::make_shared<ui::MenuItem>(CRL(kSupportTitle));
  support_->setAction([about = std::move(about)](ui::MenuItem&) { about(); });
}

void UtilityRows::appendActionRows(ui::Menu& menu, std::function<void(ui::MenuItem&)> perform) {
  mainThread_.check("UtilityRows::appendActionRows");
  launchAtLogin_ = std::make_shared<ui::MenuItem>("Launch at Login");
  launchAtLogin_->setKeyEquivalent("l", ui::kModifierCommand);
  appendUtilityMenuAction(menu, launchAtLogin_, kLaunchAtLoginAction, perform);
  // The known flag is dropped first: without a login item refreshStatus returns early, and a
  // status cached earlier must not count for the new row.
  statusKnown_ = false;
  refreshStatus();
  showTooltipsRow_ = std::make_shared<ui::MenuItem>("Show Tooltips");
  showTooltipsRow_->setKeyEquivalent("t", ui::kModifierCommand);
  appendUtilityMenuAction(menu, showTooltipsRow_, kShowTooltipsAction, perform);
  showTooltipsRow_->setState(stateFor(showTooltips_));
  reconnect_ = std::make_shared<ui::MenuItem>("Reconnect");
  reconnect_->setKeyEquivalent("r", ui::kModifierCommand);
  appendUtilityMenuAction(menu, reconnect_, kReconnectAction, perform);
  quit_ = std::make_shared<ui::MenuItem>("Quit");
  quit_->setKeyEquivalent("x", ui::kModifierCommand);
  appendUtilityMenuAction(menu, quit_, kQuitAction, perform);
}

void UtilityRows::appendSupportRow(ui::Menu& menu) {
  attachMenuActionRowView(support_, kDefaultActionRowWidth);
  menu.addItem(support_);
}

// Needs both buildSupportRow and appendActionRows to have run, as the rows are used without null
// checks. The launch and Reconnect rows get their titles elsewhere, from the login status and the
// card, but their views are synced here as well.
void UtilityRows::applyStaticTexts() {
  showTooltipsRow_->setTitle(CRL("Show Tooltips"));
  showTooltipsRow_->setToolTip(
      restartPromptString("OnboardingTooltipExample", "Shows brief help for every menu item."));
  quit_->setTitle(CRL("Quit"));
  support_->setTitle(CRL(kSupportTitle));
  support_->setToolTip(CRL(kSupportHelp));
  for (auto* item : {showTooltipsRow_.get(), quit_.get(), launchAtLogin_.get(), reconnect_.get(), support_.get()})
    syncMenuActionRowView(item);
}

// Updates titles, help and enabled states on the items only; syncRowViews brings the row views
// into line afterwards.
void UtilityRows::presentCard(const menu::Card& card, bool shuttingDown, bool relaunchScheduled) {
  if (reconnect_) {
    ReconnectMenuContext context;
    context.restartNeeded = card.alert == menu::Alert::restart;
    context.openFromApplications = card.alert == menu::Alert::openFromApplications;
    context.driverUpdate = card.alert == menu::Alert::driverUpdate;
    context.routeHeld = card.alert == menu::Alert::routeHeld;
    context.shuttingDown = shuttingDown;
    context.relaunchScheduled = relaunchScheduled;
    context.reconnectAllowed = card.reconnectAllowed;
    context.reconnectInFlight = reconnectOutstanding_;
    const ReconnectMenuPresentation p = reconnectMenuPresentation(context);
    // Repeats the wording set by beginReconnect, so a card update during a reconnect does not
    // bring back the ordinary title.
    reconnect_->setTitle(reconnectOutstanding_ ? CRL("Reconnecting …") : p.title);
    reconnect_->setToolTip(p.help);
    reconnect_->setEnabled(p.enabled);
  }
  if (launchAtLogin_) {
    const LaunchAtLoginPolicyStatus policy = launchAtLoginPolicyStatus(status_);
    // An installed bundle gets an enabled row whatever the status. Another bundle class gets one
    // only when the status has been read and is enabled or waiting for approval; status_ alone
    // does not tell whether it was ever read.
    launchAtLogin_->setEnabled(loginItem_.runningBundleClass() == RunningBundle::installed ||
                               (statusKnown_ && (policy == LaunchAtLoginPolicyStatus::enabled ||
                                                 policy == LaunchAtLoginPolicyStatus::requiresApproval)));
  }
}

void UtilityRows::syncRowViews() {
  for (auto* item : {launchAtLogin_.get(), reconnect_.get(), support_.get()}) syncMenuActionRowView(item);
}

void UtilityRows::setStatus(desktop::LoginItemStatus status) {
  status_ = status;
  statusKnown_ = true;
}

void UtilityRows::refreshStatus() {
  desktop::LoginItem* item = loginItem_.loginItem();
  if (!item) return;  // nothing to read: the row stays as built
  setStatus(static_cast<desktop::LoginItemStatus>(item->status()));
  applyCachedStatus();
}

// Tick for enabled, mixed mark for awaiting approval, off for the rest. The state is set before
// applyPresentation because that call ends with the sync of the row view.
void UtilityRows::applyCachedStatus() {
  if (!statusKnown_ || !launchAtLogin_) return;
  const LaunchAtLoginPolicyStatus policy = launchAtLoginPolicyStatus(status_);
  launchAtLogin_->setState(policy == LaunchAtLoginPolicyStatus::enabled            ? ui::ItemState::On
                           : policy == LaunchAtLoginPolicyStatus::requiresApproval ? ui::ItemState::Mixed
                                                                                   : ui::ItemState::Off);
  applyPresentation(status_);
}

// Sets title and help from the status passed in, not from status_, and leaves the tick alone.
void UtilityRows::applyPresentation(desktop::LoginItemStatus status) {
  if (!launchAtLogin_) return;
  const LaunchAtLoginPresentation p = launchAtLoginPresentation(loginItem_.runningBundleClass(), status);
  launchAtLogin_->setTitle(p.title);
  launchAtLogin_->setToolTip(p.help);
  syncMenuActionRowView(launchAtLogin_.get());
}

// Saves first and changes the flag and the tick only on success, so a failed write leaves the row
// at the old choice. When the saveShowTooltips_ function is set it replaces the settings write and
// defaults is not used.
bool UtilityRows::saveShowTooltips(foundation::UserDefaults* defaults, bool wanted) {
  const bool saved = saveShowTooltips_ ? saveShowTooltips_(wanted) : settings::saveShowTooltips(defaults, wanted);
  if (!saved) return false;
  showTooltips_ = wanted;
  if (showTooltipsRow_) {
    showTooltipsRow_->setState(stateFor(wanted));
    syncMenuActionRowView(showTooltipsRow_.get());
  }
  return true;
}

// Lets one reconnect run at a time: a second call while one is outstanding gets false and changes
// nothing. The flag is set even when the row is not built, and presentCard reads it later.
bool UtilityRows::beginReconnect() {
  if (reconnectOutstanding_) return false;
  reconnectOutstanding_ = true;
  if (reconnect_) {
    reconnect_->setTitle(CRL("Reconnecting …"));
    reconnect_->setEnabled(false);
    syncMenuActionRowView(reconnect_.get());
  }
  return true;
}

// Leaves the title and the outstanding flag alone; the next presentCard works out the enabled
// state afresh.
void UtilityRows::disableReconnect() {
  if (!reconnect_) return;
  reconnect_->setEnabled(false);
  syncMenuActionRowView(reconnect_.get());
}

}  // namespace ostrel::menu
