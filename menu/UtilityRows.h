// The status menu's utility rows: Launch at Login, Show Tooltips, Reconnect,
// Quit and the About, help and language row, with what they show between
// clicks (the login item's status as last read, the tooltip setting, a
// reconnect in flight). Owned by StatusMenu, which runs their actions.
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "menu/GlobalShortcut.h"
#include "menu/Shell.h"
#include "menu/StatusCard.h"
#include "platform/desktop/LoginItem.h"
#include "platform/dispatch/SequenceChecker.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Menu.h"

namespace ostrel::menu {

// Utility row tags: the row's shortcut action as the window layer stores it.
inline constexpr int kLaunchAtLoginAction = static_cast<int>(menu::Action::LaunchAtLogin);
inline constexpr int kShowTooltipsAction = static_cast<int>(menu::Action::ShowTooltips);
inline constexpr int kReconnectAction = static_cast<int>(menu::Action::Reconnect);
inline constexpr int kQuitAction = static_cast<int>(menu::Action::Quit);

// The Launch at Login row's title and accessibility help, localised.
struct LaunchAtLoginPresentation {
  std::string title;
  std::string help;
};
LaunchAtLoginPresentation launchAtLoginPresentation(RunningBundle bundle, int loginItemStatus);
LaunchAtLoginPresentation developmentLaunchAtLoginPresentation(int loginItemStatus);
// The start-up notice after a failed repair of the login item.
std::string launchAtLoginUnavailableText();

class UtilityRows {
 public:
  explicit UtilityRows(LoginItemRole& loginItem);
  UtilityRows(const UtilityRows&) = delete;
  UtilityRows& operator=(const UtilityRows&) = delete;

  // Makes the About, help and language row; `about` is its action.
  void buildSupportRow(std::function<void()> about);
  // Appends Launch at Login, Show Tooltips, Reconnect and Quit to `menu`, each
  // running `perform` with its row; then reads the login item.
  void appendActionRows(ui::Menu& menu, std::function<void(ui::MenuItem&)> perform);
  // Appends the About, help and language row.
  void appendSupportRow(ui::Menu& menu);
  // The rows' localised titles and help.
  void applyStaticTexts();
  // The rows' state for the card of the latest snapshot.
  void presentCard(const menu::Card& card, bool shuttingDown, bool relaunchScheduled);
  // Redraws the rows' views after their items changed.
  void syncRowViews();

  // ---- launch at login
  // The login item's status as read last; known once read.
  void setStatus(desktop::LoginItemStatus status);
  bool statusKnown() const { return statusKnown_; }
  desktop::LoginItemStatus status() const { return status_; }
  // Reads the login item again (nothing to read: the row stays as built) and shows it.
  void refreshStatus();
  // Shows the status as read last: check, title and help.
  void applyCachedStatus();
  void applyPresentation(desktop::LoginItemStatus status);

  // ---- show tooltips
  bool showTooltips() const { return showTooltips_; }
  void setShowTooltips(bool show) { showTooltips_ = show; }
  // Saves `wanted`; true when it was stored, and then the row shows it.
  bool saveShowTooltips(foundation::UserDefaults* defaults, bool wanted);
  // Test seam: how the tooltip setting is saved.
  void setShowTooltipsSaverForTesting(std::function<bool(bool)> saver) { saveShowTooltips_ = std::move(saver); }

  // ---- reconnect
  // A reconnect starts: the row says so and waits; false when one is outstanding.
  bool beginReconnect();
  void reconnectAnswered() { reconnectOutstanding_ = false; }
  bool reconnectOutstanding() const { return reconnectOutstanding_; }
  // A restart was scheduled: the row waits for it.
  void disableReconnect();

  ui::MenuItem* launchAtLogin() const { return launchAtLogin_.get(); }
  ui::MenuItem* showTooltipsRow() const { return showTooltipsRow_.get(); }
  ui::MenuItem* reconnect() const { return reconnect_.get(); }
  ui::MenuItem* quit() const { return quit_.get(); }
  ui::MenuItem* support() const { return support_.get(); }

 private:
  LoginItemRole& loginItem_;
  std::shared_ptr<ui::MenuItem> launchAtLogin_, showTooltipsRow_, reconnect_, quit_, support_;
  bool showTooltips_ = false;
  bool statusKnown_ = false;
  desktop::LoginItemStatus status_ = desktop::kLoginItemNotRegistered;
  bool reconnectOutstanding_ = false;
  std::function<bool(bool)> saveShowTooltips_;
  dispatch::SequenceChecker mainThread_;
};

}  // namespace ostrel::menu
