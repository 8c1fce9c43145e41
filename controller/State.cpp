#include "controller/internal/State.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "audio/DeviceClass.h"
#include "platform/dispatch/Clock.h"

namespace ostrel::controller {

namespace {

constexpr const char* kAudioControlQueueLabel = "com.quarrytone.corvale.audio-control";
constexpr const char* kAnotherOutput = "another output";

// Replaces every occurrence of `what`, searching on after each inserted label.
void replaceAll(std::string& text, std::string_view what, std::string_view label) {
  if (what.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), label);
    at += label.size();
  }
}

bool statusCarriesStats(Status code) {
  return code == Status::sampleRateNotMatched || code == Status::mutedForSafety ||
         code == Status::selectInterface || code == Status::reconnectNeeded;
}

}  // namespace

Controller::State::State(Dependencies dependencies)
    : deps(std::move(dependencies)),
      log(deps.host, [this] { return now(); }, *this),
      stored(deps.defaults.get()) {
  // A missing port or clock would only crash later, on another thread.
  if (!deps.port) deps.port = hal::makeCoreAudioPort(nullptr);
  if (!deps.nowMs) deps.nowMs = [] { return dispatch::monotonicMilliseconds(); };
  Services& s = services;
  s.queue = std::make_shared<haljobs::AudioJobQueue>(kAudioControlQueueLabel, deps.clock);
  s.authority = std::make_shared<haljobs::WriteAuthority>();
  s.engine = std::make_shared<engine::Engine>(deps.port, s.queue, s.authority,
                                              std::string(driverproperty::kDriverDeviceUID),
                                              deps.expectedContractID.value_or(std::string()));
  s.output = std::make_shared<output::Output>(deps.port, s.queue, s.authority);
  s.keepAlive = std::make_shared<keepalive::KeepAlive>(deps.port, s.queue);
}

Controller::State::~State() = default;

std::int64_t Controller::State::now() const {
  return static_cast<std::int64_t>(deps.nowMs());
}

void Controller::State::pause(std::int64_t ms) {
  if (services.sleepMs) {
    services.sleepMs(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

void Controller::State::recheckOutputs() {
  listening.changes->deviceList.store(true);
  listening.changes->defaultOutputs.store(true);
}

void Controller::State::acceptCurrentDefaults() {
  outputs.accepted = defaultroute::Pair{outputs.snapshot.defaultOutput, outputs.snapshot.systemOutput};
  outputs.acceptedRecorded = true;
}

driverproperty::CREngineControl Controller::State::controlFor(const engine::Desired& wanted) const {
  return engine::makeControl(wanted, services.engine->hazardToken());
}

bool Controller::State::holdsControl(const driverproperty::CREngineControl& record) const {
  return control.lastControlValid &&
         std::memcmp(&control.lastControl, &record, sizeof record) == 0;
}

void Controller::State::setStatus(Status code, std::string text, bool needsChoice) {
  if (code != publishing.status) {
    publishing.publishedAt = 0;
    log.record("status", text, statusCarriesStats(code));
  } else if (text != publishing.statusText || needsChoice != publishing.needsTargetChoice) {
    publishing.publishedAt = 0;
  }
  publishing.status = code;
  publishing.statusText = std::move(text);
  publishing.needsTargetChoice = needsChoice;
}

std::string Controller::State::redact(std::string_view text) const {
  std::string out(text);
  for (const output::Target& target : outputs.snapshot.targets) {
    const std::string label = output::deviceClass(target.device);
    replaceAll(out, target.device.uid, label);
    replaceAll(out, target.device.name, label);
  }
  for (const audio::Device& device : outputs.snapshot.monoBluetooth) {
    const std::string label = output::deviceClass(device);
    replaceAll(out, device.uid, label);
    replaceAll(out, device.name, label);
  }
  replaceAll(out, savedTargetUID, "saved target");
  replaceAll(out, activeTargetUID, "target");
  return out;
}

std::string Controller::State::classOf(std::string_view uid) const {
  if (uid.empty()) return {};
  const output::Target* target = outputs.snapshot.find(uid);
  return target != nullptr ? output::deviceClass(target->device) : std::string();
}

std::string Controller::State::classOf(std::uint32_t objectID) const {
  for (const output::Target& target : outputs.snapshot.targets) {
    if (target.device.objectID == objectID) return output::deviceClass(target.device);
  }
  return kAnotherOutput;
}

std::string Controller::State::nameOf(std::uint32_t objectID) const {
  for (const output::Target& target : outputs.snapshot.targets) {
    if (target.device.objectID == objectID) return target.device.name;
  }
  return kAnotherOutput;
}

const output::Target* Controller::State::builtIn() const {
  return builtInOf(outputs.snapshot);
}

std::vector<audio::Device> Controller::State::devices() const {
  std::vector<audio::Device> list;
  list.reserve(outputs.snapshot.targets.size());
  for (const output::Target& target : outputs.snapshot.targets) list.push_back(target.device);
  return list;
}

RouteFacts Controller::State::routeFacts() const {
  RouteFacts facts;
  facts.enabled = enabled;
  facts.route = route;
  facts.verdict = routeHealth.verdict;
  facts.status = publishing.status;
  facts.macSpeakersOn = handOver.macSpeakersOn;
  facts.savedTargetUID = savedTargetUID;
  facts.activeTargetUID = activeTargetUID;
  facts.snapshot = &outputs.snapshot;
  return facts;
}

bool Controller::State::speakerFallback() const {
  return controller::speakerFallback(routeFacts());
}

View Controller::State::view() const {
  View view;
  view.status = publishing.status;
  view.statusText = publishing.statusText;
  if (enabled && publishing.enabledSaveFailed) view.statusText += " · Corvale could not save its On setting";
  view.route = route;
  view.enabled = enabled;
  view.mono = control.mono;
  view.bassMode = static_cast<std::uint8_t>(control.bassMode);
  view.savedTargetUID = savedTargetUID;
  view.startLevelApplied = publishing.startLevelApplied;
  view.activeTargetUID =
      route != Route::none && !activeTargetUID.empty() ? activeTargetUID : savedTargetUID;
  if (!view.activeTargetUID.empty()) {
    if (const output::Target* target = outputs.snapshot.find(view.activeTargetUID)) {
      view.targetName = target->device.name;
    }
  }
  view.left = left;
  view.right = right;
  view.targets = outputs.snapshot.targets;
  view.devices = outputs.snapshot.monoBluetooth;
  view.inventoryComplete = outputs.snapshot.complete;
  const bool engaged = route == Route::engine;
  view.functional = engaged && routeHealth.verdict.functional;
  view.audible = engaged && routeHealth.verdict.audible;
  view.noSignal = engaged && signal.noSignal();
  view.speakerFallback = speakerFallback();
  view.needsTargetChoice = publishing.needsTargetChoice;
  view.controlsAvailable = !publishing.stalled;
  view.volumeValid = userVolume.valid();
  view.volume = userVolume.level();
  view.muted = userVolume.muted();
  view.stats = routeHealth.stats;
  view.statsAgeMs = routeHealth.statsAt != 0 ? now() - routeHealth.statsAt : -1;
  return view;
}

}  // namespace ostrel::controller
