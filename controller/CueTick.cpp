// The controller's side of the connection cue: the facts of this tick, the
// decision, the persisted name and the hand-over to the host.
#include "controller/internal/RouteFacts.h"
#include "controller/internal/State.h"

namespace ostrel::controller {

void Controller::State::cueTick() {
  if (deps.host == nullptr) return;
  cueFactsInto(routeFacts(), tickCueFacts);
  announceCue(tickCueFacts);
}

void Controller::State::announceCue(const controller::ConnectionCueFacts& facts) {
  if (deps.host == nullptr || !facts.enabled) return;
  controller::ConnectionCueNotice notice;
  if (facts.connected && !facts.key.empty()) {
    notice = controller::connectedCue(cue, facts);
  } else if (facts.targetMissing && !facts.key.empty()) {
    notice = controller::absentCue(cue, facts);
  } else {
    return;
  }

  if (notice.cacheChanged && deps.defaults) {
    deps.defaults->setString(controller::kConnectionCueDeviceUIDKey, cue.cachedKey());
    deps.defaults->setString(controller::kConnectionCueDeviceNameKey, cue.cachedName());
  }
  if (notice.kind != controller::CueKind::none) deps.host->cue(notice);
}

}  // namespace ostrel::controller
