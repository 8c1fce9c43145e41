/*
 * Merges level edits per output pair while they wait, hands them out oldest first, applies one
 * through the controller's calls and words the notice when a call fails.
 */
#include "menu/LevelEdits.h"

#include <algorithm>

namespace ostrel::menu {

void LevelEditQueue::submit(LevelEdit edit) {
  if (edit.uid.empty()) return;
  auto waiting = std::find_if(edits_.begin(), edits_.end(), [&](const LevelEdit& e) {
    return e.uid == edit.uid && e.left == edit.left && e.right == edit.right;
  });
  if (waiting == edits_.end()) {
    edits_.push_back(std::move(edit));
    return;
  }
  // The merged edit keeps its place in the queue: ceiling 80, then balance 0.2 for the same pair,
  // leave as one edit carrying both.
  if (edit.ceiling) waiting->ceiling = edit.ceiling;
  if (edit.balance) waiting->balance = edit.balance;
  // The flag sticks, so a later interim edit cannot undo a final one.
  waiting->commit = waiting->commit || edit.commit;
}

std::optional<LevelEdit> LevelEditQueue::takeOldest() {
  if (edits_.empty()) return std::nullopt;
  LevelEdit edit = std::move(edits_.front());
  edits_.pop_front();
  return edit;
}

LevelEditOutcome applyLevelEdit(LevelEditCalls& calls, const LevelEdit& edit) {
  LevelEditOutcome outcome;
  if (edit.ceiling) outcome.ceilingFailed = !calls.setCeiling(edit.uid, edit.left, edit.right, *edit.ceiling);
  if (edit.balance) outcome.balanceFailed = !calls.setBalance(edit.uid, edit.left, edit.right, *edit.balance);
  return outcome;
}

std::string levelEditFailureNotice(const LevelEditOutcome& outcome) {
  // When both calls failed, only the ceiling is named.
  if (outcome.ceilingFailed) return "Maximum Output Level was not saved";
  if (outcome.balanceFailed) return "Balance was not saved";
  return {};
}

}  // namespace ostrel::menu
