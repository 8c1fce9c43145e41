// The controller's side of the connection cue: the facts of this tick, the
// decision, the persisted name and the hand-over to the host.
#include "audio/Inventory.h"
#include "controller/internal/State.h"

namespace ostrel::controller {

void Controller::State::cueTick() {
  if (deps.host == nullptr) return;

  modetoggleosd::ConnectionCueFacts facts;
  facts.enabled = enabled;
  facts.connected = route == Route::engine && routeHealth.verdict.audible;
  // Missing only once a complete snapshot confirms it and the status says so.
  facts.targetMissing = route == Route::waiting && !savedTargetUID.empty() &&
                        savedTargetUID != audio::kBuiltInSpeakerUID && outputs.snapshot.complete &&
                        outputs.snapshot.find(savedTargetUID) == nullptr &&
                        publishing.status == Status::interfaceDisconnected;
  facts.speakersOn = handOver.macSpeakersOn || speakerFallback();
  facts.key = facts.connected ? activeTargetUID : savedTargetUID;
  if (!facts.key.empty()) {
    if (const output::Target* target = outputs.snapshot.find(facts.key)) facts.name = target->device.name;
  }

  if (!facts.enabled) return;
  modetoggleosd::ConnectionCueNotice notice;
  if (facts.connected && !facts.key.empty()) {
    notice = modetoggleosd::connectedCue(cue, facts);
  } else if (facts.targetMissing && !facts.key.empty()) {
    notice = modetoggleosd::absentCue(cue, facts);
  } else {
    return;
  }

  if (notice.cacheChanged && deps.defaults) {
    deps.defaults->setString(modetoggleosd::kConnectionCueDeviceUIDKey, cue.cachedKey);
    deps.defaults->setString(modetoggleosd::kConnectionCueDeviceNameKey, cue.cachedName);
  }
  if (notice.kind != modetoggleosd::CueKind::none) deps.host->cue(notice);
}

}  // namespace ostrel::controller
