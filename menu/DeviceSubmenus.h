// The status menu's device submenus, Target Device and Output Pair: the two
// menus and their root rows, the model they were built from and the rebuild
// owed, the level edits on their way to the controller, and the delayed
// display after a target switch. Owned by StatusMenu, which fills the rows.
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menu/LevelEdits.h"
#include "menu/Shell.h"
#include "menu/Snapshot.h"
#include "menu/TrackingMenu.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/SequenceChecker.h"
#include "settings/Settings.h"

namespace ostrel::menu {

// What the two device submenus show, to rebuild them only when it changed.
struct DeviceMenuModel {
  std::vector<audio::Device> devices;
  std::vector<TargetRouteReason> routeReasons;
  std::string activeTargetUID;
  std::uint32_t outputLeft = 0, outputRight = 0;
  bool volumeEnabled = false, engineActive = false;
  controller::Status status = controller::Status::off;
  bool inventoryComplete = false;
  bool armed = false;
  std::string language;
  bool rightToLeft = false;
  settings::PairMap<std::string> names;
  settings::PairMap<std::uint8_t> ceilings;
  settings::PairMap<float> balances;
  float balance = 0;
  bool operator==(const DeviceMenuModel& other) const;
};

// A target switch the user asked for with a display owed once it answered.
struct TargetSwitchFeedback {
  std::uint64_t generation = 0;
  bool waiting = false;
};

class DeviceSubmenus {
 public:
  explicit DeviceSubmenus(TerminationRole& termination);
  ~DeviceSubmenus();
  DeviceSubmenus(const DeviceSubmenus&) = delete;
  DeviceSubmenus& operator=(const DeviceSubmenus&) = delete;

  // Makes the two submenus and their root rows; once.
  void build();
  const std::shared_ptr<CorvaleTrackingMenu>& targetMenu() const { return targetMenu_; }
  const std::shared_ptr<CorvaleTrackingMenu>& outputPairMenu() const { return outputPairMenu_; }
  const std::shared_ptr<ui::MenuItem>& targetRoot() const { return targetRoot_; }
  const std::shared_ptr<ui::MenuItem>& outputPairRoot() const { return outputPairRoot_; }

  // ---- rebuilds
  // The rows now show `model`; no rebuild is owed.
  void noteBuilt(DeviceMenuModel model);
  // The rows no longer show the model they were built from.
  void forgetBuilt() { built_.reset(); }
  // The rows were built from `model` and no rebuild is owed.
  bool shows(const DeviceMenuModel& model) const { return !deferred_ && built_ && *built_ == model; }
  void deferRefresh() { deferred_ = true; }
  void clearDeferred() { deferred_ = false; }
  bool deferred() const { return deferred_; }
  // A slider or dial of a pair row is being dragged.
  bool pairRowInteractionActive() const;
  // What a refresh runs instead of the rebuild (the tests' counter); empty: the rebuild.
  void setRefresher(std::function<void(const MenuSnapshot&)> refresher) { refresher_ = std::move(refresher); }
  const std::function<void(const MenuSnapshot&)>& refresher() const { return refresher_; }

  // ---- level edits: one waiting edit per pair, one request in flight
  void submitLevelEdit(LevelEdit edit) { levelEdits_.submit(std::move(edit)); }
  // The next edit to send, now in flight; nothing while one is in flight, none waits or the app leaves.
  std::optional<LevelEdit> takeLevelEdit();
  void levelEditAnswered() { levelEditInFlight_ = false; }
  bool levelEditInFlight() const { return levelEditInFlight_; }
  const std::optional<LevelEdit>& levelEditSent() const { return levelEditSent_; }
  std::size_t levelEditsWaiting() const { return levelEdits_.size(); }

  // ---- the display after a target switch
  // A switch with a display starts: returns its token.
  std::uint64_t beginTargetSwitch();
  // The switch of `token` failed: no display is owed.
  void targetSwitchFailed(std::uint64_t token);
  // A connection cue was shown: no delayed target display is owed any more.
  void noteConnectionCueShown() { feedback_.waiting = false; }
  // Runs `show` 3 s on the submenus' clock when the switch of `token` still owes its display.
  void showTargetAfterDelay(std::uint64_t token, std::function<void()> show);
  const TargetSwitchFeedback& feedback() const { return feedback_; }

  // The clock of the delayed displays and the rows' single click (tests use a manual one).
  void setClock(std::shared_ptr<dispatch::Clock> clock) { clock_ = std::move(clock); }
  const std::shared_ptr<dispatch::Clock>& clock() const { return clock_; }
  // Test seam: the open menu's shortcut action of an armed output pair row.
  void setOutputPairShortcutForTesting(std::function<void(ui::MenuItem&)> action) {
    outputPairShortcutForTesting_ = std::move(action);
  }
  const std::function<void(ui::MenuItem&)>& outputPairShortcutForTesting() const {
    return outputPairShortcutForTesting_;
  }

 private:
  TerminationRole& termination_;
  std::shared_ptr<CorvaleTrackingMenu> targetMenu_, outputPairMenu_;
  std::shared_ptr<ui::MenuItem> targetRoot_, outputPairRoot_;
  std::optional<DeviceMenuModel> built_;
  bool deferred_ = false;
  std::function<void(const MenuSnapshot&)> refresher_;
  LevelEditQueue levelEdits_;
  bool levelEditInFlight_ = false;
  std::optional<LevelEdit> levelEditSent_;
  TargetSwitchFeedback feedback_;
  std::shared_ptr<dispatch::Clock> clock_;
  std::function<void(ui::MenuItem&)> outputPairShortcutForTesting_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // the delayed display holds it weakly
  dispatch::SequenceChecker mainThread_;
};

}  // namespace ostrel::menu
