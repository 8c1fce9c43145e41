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
constexpr std::int64_t kCompactWindowMs = 10000;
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

Controller::State::State(Dependencies dependencies) : deps(std::move(dependencies)) {
  // A missing port or clock would only crash later, on another thread.
  if (!deps.port) deps.port = hal::makeCoreAudioPort(nullptr);
  if (!deps.nowMs) deps.nowMs = [] { return dispatch::monotonicMilliseconds(); };
  queue = std::make_shared<haljobs::AudioJobQueue>(kAudioControlQueueLabel, deps.clock);
  authority = std::make_shared<haljobs::WriteAuthority>();
  engine = std::make_shared<engine::Engine>(deps.port, queue, authority,
                                            std::string(driverproperty::kDriverDeviceUID),
                                            deps.expectedContractID.value_or(std::string()));
  output = std::make_shared<output::Output>(deps.port, queue, authority);
  keepAlive = std::make_shared<keepalive::KeepAlive>(deps.port, queue);
  changes = std::make_shared<ChangeFlags>();
}

Controller::State::~State() = default;

std::int64_t Controller::State::now() const {
  return static_cast<std::int64_t>(deps.nowMs());
}

void Controller::State::pause(std::int64_t ms) {
  if (sleepMs) {
    sleepMs(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

void Controller::State::recheckOutputs() {
  changes->deviceList.store(true);
  changes->defaultOutputs.store(true);
}

void Controller::State::acceptCurrentDefaults() {
  accepted = defaultroute::Pair{snapshot.defaultOutput, snapshot.systemOutput};
  acceptedRecorded = true;
}

driverproperty::CREngineControl Controller::State::controlFor(const engine::Desired& wanted) const {
  return engine::makeControl(wanted, engine->hazardToken());
}

bool Controller::State::holdsControl(const driverproperty::CREngineControl& control) const {
  return lastControlValid && std::memcmp(&lastControl, &control, sizeof control) == 0;
}

void Controller::State::setStatus(Status code, std::string text, bool needsChoice) {
  if (code != status) {
    publishedAt = 0;
    flushAll();
    write("status", text, statusCarriesStats(code));
  } else if (text != statusText || needsChoice != needsTargetChoice) {
    publishedAt = 0;
  }
  status = code;
  statusText = std::move(text);
  needsTargetChoice = needsChoice;
}

void Controller::State::record(std::string_view category, std::string_view text, bool withStats) {
  flushAll();
  write(category, text, withStats);
}

void Controller::State::write(std::string_view category, std::string_view text, bool withStats) {
  if (deps.host == nullptr) return;
  Event event;
  event.category = std::string(category);
  event.text = redact(text);
  event.withStats = withStats && statsAt != 0;
  event.stats = stats;
  std::memset(event.stats.targetUID, 0, sizeof event.stats.targetUID);
  event.statsAgeMs = event.withStats ? now() - statsAt : -1;
  deps.host->record(event);
}

void Controller::State::flush(Compacted& slot, bool force) {
  if (slot.count == 0) return;
  if (!force && now() - slot.since < kCompactWindowMs) return;
  const std::int32_t count = slot.count;
  slot.count = 0;
  write("user", slot.text + " (" + std::to_string(count) + (count == 1 ? " change" : " changes") +
                    ", compacted to one line per 10 s)");
}

void Controller::State::flushAll() {
  flush(volumeLog, true);
  flush(ceilingLog, true);
  flush(balanceLog, true);
}

std::string Controller::State::redact(std::string_view text) const {
  std::string out(text);
  for (const output::Target& target : snapshot.targets) {
    const std::string label = output::deviceClass(target.device);
    replaceAll(out, target.device.uid, label);
    replaceAll(out, target.device.name, label);
  }
  for (const audio::Device& device : snapshot.monoBluetooth) {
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
  const output::Target* target = snapshot.find(uid);
  return target != nullptr ? output::deviceClass(target->device) : std::string();
}

std::string Controller::State::classOf(std::uint32_t objectID) const {
  for (const output::Target& target : snapshot.targets) {
    if (target.device.objectID == objectID) return output::deviceClass(target.device);
  }
  return kAnotherOutput;
}

std::string Controller::State::nameOf(std::uint32_t objectID) const {
  for (const output::Target& target : snapshot.targets) {
    if (target.device.objectID == objectID) return target.device.name;
  }
  return kAnotherOutput;
}

const output::Target* Controller::State::builtIn() const {
  const std::optional<audio::Device> speakers = audio::findUniqueBuiltInSpeakerOutput(devices());
  if (!speakers || speakers->uid.empty()) return nullptr;
  return snapshot.find(speakers->uid);
}

std::vector<audio::Device> Controller::State::devices() const {
  std::vector<audio::Device> list;
  list.reserve(snapshot.targets.size());
  for (const output::Target& target : snapshot.targets) list.push_back(target.device);
  return list;
}

bool Controller::State::speakerFallback() const {
  if (!enabled) return false;
  switch (route) {
    case Route::engine:
      return verdict.gone;
    case Route::waiting: {
      const output::Target* speakers = builtIn();
      return speakers != nullptr && snapshot.defaultOutput == speakers->device.objectID;
    }
    default:
      return false;
  }
}

View Controller::State::view() const {
  View view;
  view.status = status;
  view.statusText = statusText;
  if (enabled && enabledSaveFailed) view.statusText += " · Corvale could not save its On setting";
  view.route = route;
  view.enabled = enabled;
  view.mono = mono;
  view.bassMode = static_cast<std::uint8_t>(bassMode);
  view.savedTargetUID = savedTargetUID;
  view.startLevelApplied = startLevelApplied;
  view.activeTargetUID =
      route != Route::none && !activeTargetUID.empty() ? activeTargetUID : savedTargetUID;
  if (!view.activeTargetUID.empty()) {
    if (const output::Target* target = snapshot.find(view.activeTargetUID)) {
      view.targetName = target->device.name;
    }
  }
  view.left = left;
  view.right = right;
  view.targets = snapshot.targets;
  view.devices = snapshot.monoBluetooth;
  view.inventoryComplete = snapshot.complete;
  const bool engaged = route == Route::engine;
  view.functional = engaged && verdict.functional;
  view.audible = engaged && verdict.audible;
  view.noSignal = engaged && noSignal;
  view.speakerFallback = speakerFallback();
  view.needsTargetChoice = needsTargetChoice;
  view.controlsAvailable = !stalled;
  view.volumeValid = volumeValid;
  view.volume = volume;
  view.muted = muted;
  view.stats = stats;
  view.statsAgeMs = statsAt != 0 ? now() - statsAt : -1;
  return view;
}

}  // namespace ostrel::controller
