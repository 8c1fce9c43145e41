// The device submenus' own state: the menus, the rebuild bookkeeping, the
// level-edit queue and the target switch's delayed display.
#include "menu/DeviceSubmenus.h"

#include "menu/OutputPairRow.h"
#include "menu/Rows.h"
#include "platform/dispatch/Queue.h"

namespace ostrel::menu {

namespace {

// Holds the state that outlives a single rebuild of the device submenus. Level edits pass through
// submitLevelEdit, takeLevelEdit and levelEditAnswered, and the next one leaves only after the
// answer. A target switch gets a token from beginTargetSwitch, which later decides whether its
// delayed display still runs.
constexpr std::chrono::milliseconds kTargetDisplayDelay{3000};

}  // namespace

DeviceSubmenus::DeviceSubmenus(TerminationRole& termination) : termination_(termination) {}

DeviceSubmenus::~DeviceSubmenus() = default;

void DeviceSubmenus::build() {
  mainThread_.check("DeviceSubmenus::build");
  // A repeated call keeps the existing menus and the pointers others hold to them.
  if (targetMenu_) return;
  targetMenu_ = std::make_shared<CorvaleTrackingMenu>("Target Device");
  targetRoot_ = std::make_shared<ui::MenuItem>("Target Device");
  targetRoot_->setSubmenu(targetMenu_);
  attachSubmenuRootRowView(targetRoot_, "Target Device");

  outputPairMenu_ = std::make_shared<CorvaleTrackingMenu>("Output Pair");
  outputPairRoot_ = std::make_shared<ui::MenuItem>("Output Pair");
  outputPairRoot_->setSubmenu(outputPairMenu_);
  attachSubmenuRootRowView(outputPairRoot_, "Output Pair");
}

void DeviceSubmenus::noteBuilt(DeviceMenuModel model) {
  deferred_ = false;
  built_ = std::move(model);
}

bool DeviceSubmenus::pairRowInteractionActive() const {
  if (!outputPairMenu_) return false;
  for (const auto& item : outputPairMenu_->items()) {
    // Items without a view, or with another kind of view, cast to null and are skipped.
    const auto* row = dynamic_cast<const CorvaleOutputPairMenuRow*>(item->view());
    if (row && (row->ceilingSlider().dragActive() || row->balancePivot().dragging())) return true;
  }
  return false;
}

std::optional<LevelEdit> DeviceSubmenus::takeLevelEdit() {
  mainThread_.check("DeviceSubmenus::takeLevelEdit");
  if (levelEditInFlight_ || levelEdits_.empty() || termination_.shuttingDown()) return std::nullopt;
  // The copy stays readable after the answer, which clears only the in-flight flag.
  levelEditSent_ = levelEdits_.takeOldest();
  levelEditInFlight_ = true;
  return levelEditSent_;
}

std::uint64_t DeviceSubmenus::beginTargetSwitch() {
  feedback_.waiting = true;
  // A new switch outdates older tokens: once token 2 exists, a failure of 1 changes nothing.
  return ++feedback_.generation;
}

void DeviceSubmenus::targetSwitchFailed(std::uint64_t token) {
  if (token == feedback_.generation) feedback_.waiting = false;
}

void DeviceSubmenus::showTargetAfterDelay(std::uint64_t token, std::function<void()> show) {
  std::weak_ptr<bool> alive = alive_;
  dispatch::Queue::main()->asyncAfter(
      kTargetDisplayDelay,
      [this, alive, token, show = std::move(show)] {
        // Must come first: once alive has expired, this is gone and no member may be read.
        if (!alive.lock() || termination_.shuttingDown()) return;
        if (!feedback_.waiting || token != feedback_.generation) return;
        // Cleared before show(), so a switch begun inside it stays waiting.
        feedback_.waiting = false;
        show();
      },
      clock_);
}

}  // namespace ostrel::menu
