/*
 * Builds the controller's shared state and answers questions about it. Construction completes the
 * dependencies first, then creates the audio services on top of them. The queries gather the
 * current values into RouteFacts or ViewFacts and pass them to the free functions that do the
 * deriving, so they reflect the state at the moment of the call.
 */
#include "controller/internal/State.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "audio/DeviceClass.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Semaphore.h"

namespace ostrel::controller {

namespace {

constexpr const char* kAudioControlQueueLabel = "com.quarrytone.corvale.audio-control";

// A missing port or clock would only crash later, on another thread.
Dependencies completed(Dependencies deps) {
  if (!deps.port) deps.port = audio::makeCoreAudioPort(nullptr);
  if (!deps.clock) deps.clock = dispatch::systemClock();
  // Must come after the clock default: the lambda copies deps.clock, and would otherwise capture a
  // null pointer when the caller gave no clock.
  if (!deps.pause) {
    deps.pause = [clock = deps.clock](std::int64_t ms) {
      dispatch::sleepFor(std::chrono::milliseconds(ms), *clock);
    };
  }
  return deps;
}

}  // namespace

// Engine, output and keepAlive share one job queue, and engine and output share one write
// authority. Members initialize in declaration order, so sleepMs_, queue_ and authority_ must be
// declared before the services that take them. The engine's lambda holds its own reference to the
// pause function.
StateParts::Services::Services(const Dependencies& deps)
    : sleepMs_(std::make_shared<const std::function<void(std::int64_t)>>(deps.pause)),
      queue_(std::make_shared<audio::AudioJobQueue>(kAudioControlQueueLabel, deps.clock, deps.port)),
      authority_(std::make_shared<audio::WriteAuthority>()),
      engine_(std::make_shared<audio::Engine>(
          deps.port, queue_, authority_, std::string(audio::kDriverDeviceUID),
          deps.expectedContractID.value_or(std::string()), audio::Engine::RandomSource(),
          [sleep = sleepMs_](std::chrono::milliseconds pause) { (*sleep)(pause.count()); })),
      output_(std::make_shared<audio::Output>(deps.port, queue_, authority_)),
      keepAlive_(std::make_shared<audio::KeepAlive>(deps.port, queue_)) {}

// The services take the completed member deps, not the parameter, which has been moved from. That
// requires deps to be declared ahead of services, log and stored.
StateParts::StateParts(Dependencies dependencies, EventLog::Context& context,
                       std::function<std::int64_t()> now)
    : deps(completed(std::move(dependencies))),
      services(deps),
      log(deps.host, std::move(now), context),
      stored(deps.defaults.get()) {}

// The base receives *this and a lambda over it before State's own members exist, so the log's
// constructor must not reach for them. now() itself needs only deps.clock, which the base has set
// by then.
Controller::State::State(Dependencies dependencies)
    : StateParts(std::move(dependencies), *this, [this] { return now(); }) {}

Controller::State::~State() = default;

std::int64_t Controller::State::now() const {
  return static_cast<std::int64_t>(deps.clock->nowMs());
}

void Controller::State::pause(std::int64_t ms) {
  (*services.sleepMs())(ms);
}

// Raises the same flags tick() takes, so the next tick that gets that far runs onDevices and
// onDefaults as if both had changed.
void Controller::State::recheckOutputs() {
  listening.raise(audio::Change::deviceList);
  listening.raise(audio::Change::defaults);
}

// Takes the present default and system outputs as the accepted pair; refresh() does this after
// installing a snapshot when no pair is recorded yet.
void Controller::State::acceptCurrentDefaults() {
  outputs.accept(audio::Pair{outputs.snapshot().defaultOutput, outputs.snapshot().systemOutput});
}

audio::CREngineControl Controller::State::controlFor(const audio::Desired& wanted) const {
  return audio::makeControl(wanted, services.engine()->hazardToken());
}

bool Controller::State::holdsControl(const audio::CREngineControl& record) const {
  return control.holds(record);
}

void Controller::State::setStatus(Status code, std::string text, bool needsChoice) {
  publishing.take(code, std::move(text), needsChoice, log);
}

std::string Controller::State::redact(std::string_view text) const {
  return redactNames(routeFacts(), text);
}

std::string Controller::State::classOf(std::string_view uid) const {
  return classOfUID(outputs.snapshot(), uid);
}

std::string Controller::State::classOf(std::uint32_t objectID) const {
  return classOfID(outputs.snapshot(), objectID);
}

std::string Controller::State::nameOf(std::uint32_t objectID) const {
  return nameOfID(outputs.snapshot(), objectID);
}

const audio::Target* Controller::State::builtIn() const {
  return builtInOf(outputs.snapshot());
}

std::vector<audio::Device> Controller::State::devices() const {
  return devicesOf(outputs.snapshot());
}

// The snapshot is passed by pointer, not copied, so use the facts at once and do not keep them
// across a refresh(), which installs a new snapshot.
RouteFacts Controller::State::routeFacts() const {
  RouteFacts facts;
  facts.enabled = enabled;
  facts.route = route;
  facts.verdict = routeHealth.verdict();
  facts.status = publishing.status();
  facts.macSpeakersOn = handOver.mac_.speakersOn();
  facts.savedTargetUID = savedTargetUID;
  facts.activeTargetUID = activeTargetUID;
  facts.snapshot = &outputs.snapshot();
  return facts;
}

bool Controller::State::speakerFallback() const {
  // The qualification is needed: inside the class the member hides the free function of the same
  // name. The same holds for viewInto below.
  return controller::speakerFallback(routeFacts());
}

View Controller::State::view() const {
  View view;
  viewInto(view);
  return view;
}

// Returns a reference to the one hostView, which the next call overwrites; a host that needs the
// data later must copy it.
const View& Controller::State::viewForHost() {
  viewInto(hostView);
  return hostView;
}

void Controller::State::viewInto(View& view) const {
  ViewFacts facts;
  facts.route = routeFacts();
  facts.statusText = publishing.text();
  facts.needsTargetChoice = publishing.needsTargetChoice();
  facts.enabledSaveFailed = publishing.enabledSaveFailed();
  facts.startLevelApplied = publishing.startLevelApplied();
  facts.stalled = publishing.stall().stalled();
  facts.mono = control.mono();
  facts.bassMode = control.bassMode();
  facts.left = left;
  facts.right = right;
  facts.noSignal = signal.noSignal();
  facts.volumeValid = userVolume.valid();
  facts.volume = userVolume.level();
  facts.muted = userVolume.muted();
  facts.stats = routeHealth.stats();
  // A statsAt of 0 means no stats yet and gives -1. Stats taken at 5000 and viewed at 5250 give an
  // age of 250.
  facts.statsAgeMs = routeHealth.statsAt() != 0 ? now() - routeHealth.statsAt() : -1;
  controller::viewInto(facts, view);
}

}  // namespace ostrel::controller
