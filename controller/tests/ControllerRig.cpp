/*
 * Builds a simulated machine from device descriptions, sets a controller or a bare state running
 * over it, and gives tests the steps to reach a known route, disturb it and read back the result.
 * The helpers share one model, one manual clock and one gate; build comes first, because the steps
 * go through model, state and drive, which are null or empty until then. Steps act through drive
 * or tick, and checks read the state, the model's records or its call log. Time limits inside the
 * controller run on the manual clock, while waits for other threads use real time. Steps that
 * return nothing stop at their first failed check, so callers wrap them when later lines depend on
 * them.
 */
#include "controller/tests/ControllerRig.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "audio/DeviceClass.h"
#include "audio/Engine.h"
#include "platform/simaudio/Hal.h"

namespace ostrel::controller::test {

using namespace std::chrono_literals;

namespace {

// The status of the read is dropped. The result starts at 0, so a read that writes nothing gives 0
// and not a stale ID.
audio::ObjectID outputOf(simaudio::Model& model, std::uint32_t selector) {
  audio::ObjectID out = 0;
  std::uint32_t size = sizeof out;
  model.getPropertyData(simaudio::kSystemObject, global(selector), 0, nullptr, size, &out);
  return out;
}

// The bytes of a write: one data reference, or raw bytes.
const cf::Bytes& written(const simaudio::Call& call) {
  return call.data.empty() ? call.value.asData() : call.data;
}

// Only an exact size match counts as this record. On false the record keeps what the caller put
// there, so callers must check the result before using it.
template <typename Record>
bool decode(const simaudio::Call& call, Record& record) {
  const cf::Bytes& bytes = written(call);
  if (bytes.size() != sizeof record) return false;
  std::memcpy(&record, bytes.data(), sizeof record);
  return true;
}

}  // namespace

// ---- the machine ----

simaudio::DeviceDescription speakersDescription(float level) {
  simaudio::DeviceDescription d;
  d.uid = kSpeakersUID;
  d.name = "MacBook Pro Speakers";
  d.model = "Built-in Output";
  d.manufacturer = "Apple Inc.";
  d.transport = simaudio::transport::kBuiltIn;
  d.outputStreams = {simaudio::StreamDescription{2, simaudio::terminal::kSpeaker}};
  d.volume.elements = {0};
  d.volume.level = level;
  d.hasMute = true;
  return d;
}

simaudio::DeviceDescription interfaceDescription(std::string uid, std::string name,
                                                 std::uint32_t channels, std::string manufacturer) {
  simaudio::DeviceDescription d;
  d.uid = std::move(uid);
  d.name = std::move(name);
  // Copies from d.name, not from the parameter, which the line above has already moved from.
  // Swapping the two assignments and keeping this source would leave the model empty.
  d.model = d.name;
  d.manufacturer = std::move(manufacturer);
  d.transport = simaudio::transport::kUsb;
  d.outputStreams = {simaudio::StreamDescription{channels, simaudio::terminal::kLine}};
  return d;
}

simaudio::DeviceDescription studioDescription() {
  return interfaceDescription(kStudioUID, "Studio 8", 8, "Quarrytone Audio");
}

simaudio::DeviceDescription alphaDescription() {
  return interfaceDescription(kAlphaUID, "Alpha 4", 4, "Acme");
}

simaudio::DeviceDescription betaDescription() {
  return interfaceDescription(kBetaUID, "Beta 2", 2, "Bolt");
}

simaudio::DeviceDescription phonesDescription() {
  simaudio::DeviceDescription d = interfaceDescription(kPhonesUID, "Phones", 2, "Acme");
  // Replaces the line terminal that interfaceDescription set, so the device counts as headphones
  // although it stays on USB.
  d.outputStreams = {simaudio::StreamDescription{2, simaudio::terminal::kHeadphones}};
  d.volume.elements = {0};
  d.volume.level = 0.4f;
  return d;
}

simaudio::DeviceDescription bluetoothDescription(std::string uid, std::string name,
                                                 std::uint32_t channels) {
  simaudio::DeviceDescription d =
      interfaceDescription(std::move(uid), std::move(name), channels, "Pods");
  // Overrides the USB transport of the shared base; the volume is left as the base leaves it,
  // unlike phonesDescription.
  d.transport = simaudio::fourCC("blue");
  d.outputStreams = {simaudio::StreamDescription{channels, simaudio::terminal::kHeadphones}};
  return d;
}

simaudio::Scenario machine(std::vector<simaudio::DeviceDescription> devices,
                           const std::string& defaultOutput, const std::string& systemOutput) {
  simaudio::Scenario s;
  s.name = "controller";
  s.devices = std::move(devices);
  s.driver.installed = true;
  s.driver.contractId = simaudio::kDefaultDriverContractId;
  s.defaultOutput = defaultOutput;
  // An empty system output means the same device as the default output: machine(devices,
  // kStudioUID) puts both on the Studio interface.
  s.defaultSystemOutput = systemOutput.empty() ? defaultOutput : systemOutput;
  return s;
}

simaudio::Scenario desk(float speakerLevel, const std::string& defaults) {
  return machine({speakersDescription(speakerLevel), studioDescription(), phonesDescription()},
                 defaults);
}

audio::PropertyAddress global(std::uint32_t selector) {
  return audio::PropertyAddress{selector, simaudio::scope::kGlobal, simaudio::kMainElement};
}

simaudio::PropertyFault readsFail() {
  simaudio::PropertyFault f;
  f.readStatus = simaudio::status::kIllegalOperation;
  return f;
}

simaudio::PropertyFault writesFail() {
  simaudio::PropertyFault f;
  f.writeStatus = simaudio::status::kIllegalOperation;
  return f;
}

audio::CREngineControl driverControl(const simaudio::Model& model) {
  audio::CREngineControl record{};
  const cf::Bytes bytes = model.lastEngineControl();
  // Bytes of another size, as before the first accepted control, leave the record zeroed, so
  // enabled reads as 0 and the target UID as empty.
  if (bytes.size() == sizeof record) std::memcpy(&record, bytes.data(), sizeof record);
  return record;
}

audio::ObjectID defaultOutput(simaudio::Model& model) {
  return outputOf(model, simaudio::selector::kDefaultOutput);
}

audio::ObjectID systemOutput(simaudio::Model& model) {
  return outputOf(model, simaudio::selector::kDefaultSystemOutput);
}

// ---- the rig ----

ControllerRig::ControllerRig(const simaudio::Scenario& scenario, RigOptions options) {
  build(scenario, std::move(options));
}

ControllerRig::~ControllerRig() {
  // The gate opens first, because a slow read held there would keep its audio job from ending
  // while the controller is torn down.
  slowRead->release();
  // A hung call returns, so the controller need not wait out its 3 s.
  if (model) model->release();
  // The driver works on the state, so it goes before whichever object owns that state; the plain
  // pointer is cleared for the same reason.
  drive.reset();
  state = nullptr;
  controller.reset();
  bareState.reset();
}

// Tears down in the same order as the destructor, then builds anew. Both paths end with state and
// drive set, so helpers that use only those two work for a bare state as well; helpers that go
// through c() need a whole controller.
void ControllerRig::build(const simaudio::Scenario& scenario, RigOptions options) {
  slowRead->release();
  // A gate never closes again once open, so each build needs a fresh one. A read still inside the
  // old gate keeps it alive through its own shared pointer.
  slowRead = std::make_shared<Gate>();
  if (model) model->release();
  drive.reset();
  state = nullptr;
  controller.reset();
  bareState.reset();
  model = std::make_shared<simaudio::Model>(scenario);
  Dependencies deps = makeDependencies(&host, time);
  deps.port = audio::makeCoreAudioPort(model);
  deps.expectedContractID = std::move(options.contract);
  deps.versions = std::move(options.versions);
  // Pauses move the manual clock instead of waiting on it.
  deps.pause = [clock = time, then = afterPause_](std::int64_t ms) mutable {
    clock.advance(std::chrono::milliseconds(ms));
    // The step is looked up at each pause through the shared pointer, so afterEachPause also takes
    // effect on a controller that is already built. An empty function is skipped, since calling
    // one would throw.
    if (*then) (*then)();
  };
  if (options.bare) {
    bareState = std::make_unique<Controller::State>(std::move(deps));
    // The bare state is owned by the rig itself; here controller stays null.
    state = bareState.get();
    drive.emplace(*bareState);
  } else {
    controller = std::make_unique<Controller>(std::move(deps));
    state = &testing::ControllerProbe::state(*controller);
    drive.emplace(testing::ControllerProbe::driver(*controller));
  }
}

void ControllerRig::start(const simaudio::Scenario& scenario, std::optional<std::string> contract) {
  RigOptions options;
  options.contract = std::move(contract);
  options.bare = true;
  build(scenario, std::move(options));
  // Loading comes after the build because the settings are read through the new state, and it
  // opens the resolve window.
  stored(true);
}

void ControllerRig::parkAfterFailedStarts() {
  ASSERT_TRUE(drive->refresh());
  std::optional<audio::Target> target;
  // Takes the first of the three interfaces present, in this order, so the helper works on
  // machines with different devices. The target is copied out, so it does not depend on the
  // snapshot during the starts.
  for (const char* uid : {kStudioUID, kAlphaUID, kBetaUID}) {
    if (const audio::Target* found = state->parts().outputs().snapshot().find(uid)) {
      target = *found;
      break;
    }
  }
  ASSERT_TRUE(target.has_value());
  // The driver refuses the engine control twice.
  const audio::PropertyAddress control = global(audio::selector::kEngineControl);
  model->setFault(driver(), control, writesFail());
  EXPECT_FALSE(drive->startEngine(*target, true, false));
  EXPECT_FALSE(drive->startEngine(*target, true, false));
  // The fault covers only the two starts above. With it cleared, a later start is no longer
  // refused for this reason, while the retries stay parked.
  model->clearFault(driver(), control);
  ASSERT_TRUE(state->parts().resolution().retries().parked());
}

// Without a target the saved one stays as it was, whereas an empty string is passed on and removes
// it. Both saves must come before loadStored, or the state would load the old values.
void ControllerRig::stored(bool on, const std::optional<std::string>& target) {
  ASSERT_TRUE(settings::saveVolumeEnabled(defaults(), on));
  if (target) {
    ASSERT_TRUE(settings::saveTargetUID(defaults(), *target));
  }
  drive->loadStored();
}

// ---- routes ----

audio::Target ControllerRig::targetOf(const std::string& uid) {
  // EXPECT is used here because a gtest ASSERT returns without a value and so cannot stand in a
  // function that returns one. A missing device therefore fails the test but still gives an empty
  // target.
  EXPECT_TRUE(drive->refresh());
  const audio::Target* found = state->parts().outputs().snapshot().find(uid);
  EXPECT_NE(found, nullptr) << uid;
  return found != nullptr ? *found : audio::Target{};
}

// Reads the snapshot as it stands, without the refresh that targetOf does, so a device plugged in
// since the last refresh gives "?".
std::string ControllerRig::classOf(const std::string& uid) const {
  const audio::Target* target = state->parts().outputs().snapshot().find(uid);
  return target != nullptr ? audio::deviceClass(target->device) : std::string("?");
}

void ControllerRig::play(const std::string& uid) {
  ASSERT_NO_FATAL_FAILURE(stored(true));
  ASSERT_TRUE(drive->refresh());
  const audio::Target* target = state->parts().outputs().snapshot().find(uid);
  ASSERT_NE(target, nullptr);
  // A copy, because the pointer leads into the snapshot, which the start may replace while it
  // still needs the target.
  const audio::Target copy = *target;
  ASSERT_TRUE(drive->startEngine(copy, false, false));
  // The start alone does not settle the verdict checked below; this health pass has to run first.
  drive->health();
  ASSERT_EQ(state->parts().route(), Route::engine);
  ASSERT_TRUE(state->parts().routeHealth().verdict().functional);
}

// Unlike play, this runs no health pass. It checks instead that the driver is enabled and that the
// state has accepted it as both default outputs, so use play when a test needs a functional
// verdict.
void ControllerRig::engage() {
  ASSERT_TRUE(drive->refresh());
  ASSERT_NO_FATAL_FAILURE(stored(true));
  const audio::Target* target = state->parts().outputs().snapshot().find(kStudioUID);
  ASSERT_NE(target, nullptr);
  const audio::Target copy = *target;
  ASSERT_TRUE(drive->startEngine(copy, false, false));
  ASSERT_EQ(state->parts().route(), Route::engine);
  ASSERT_TRUE(driverEnabled());
  ASSERT_EQ(state->parts().outputs().accepted().defaultOutput, driver());
  ASSERT_EQ(state->parts().outputs().accepted().systemOutput, driver());
}

void ControllerRig::saveLastEngaged(const std::string& uid) {
  ASSERT_TRUE(settings::saveCorvaleTargetUID(defaults(), uid));
}

void ControllerRig::unplugPlaying(const std::string& uid) {
  ASSERT_TRUE(model->unplug(uid));
  // The change flags must be up before the tick, which is where the controller acts on the missing
  // device.
  ASSERT_NO_FATAL_FAILURE(notifyChanges());
  c().tick();
  ASSERT_EQ(c().view().route, Route::waiting);
}

// Needs a whole controller, since the check goes through c(). The two health passes are 250 ms
// apart on the manual clock, and the read fault stays in place afterwards until statsReadable
// clears it.
void ControllerRig::voidVerdict() {
  statsUnreadable();
  drive->health();
  advance(250);
  drive->health();
  ASSERT_FALSE(c().view().functional);
}

// ---- the driver ----

audio::Volume ControllerRig::driverVolume() {
  return state->parts().services().engine()->readVolume(driver(), 250ms);
}

void ControllerRig::setDriverLevel(float level) {
  ASSERT_TRUE(model->setDriverVolumeByOther(level));
  // The controller's listener has heard it before the test goes on.
  ASSERT_TRUE(model->waitForNotifications(5s));
}

void ControllerRig::setDriver(float level, bool muted) {
  ASSERT_NO_FATAL_FAILURE(setDriverLevel(level));
  ASSERT_TRUE(model->setDriverMuteByOther(muted));
}

std::string ControllerRig::driverTarget() const {
  const audio::CREngineControl control = driverControl();
  // The length is bounded by the array, so a UID that fills it without a closing zero is not read
  // past its end.
  return std::string(control.targetUID, strnlen(control.targetUID, sizeof control.targetUID));
}

void ControllerRig::statsUnreadable() {
  model->setFault(driver(), global(audio::selector::kEngineStats), readsFail());
}

void ControllerRig::statsReadable() {
  model->clearFault(driver(), global(audio::selector::kEngineStats));
}

void ControllerRig::playerStarts() {
  simaudio::ProcessDescription player;
  player.pid = kPlayerPid;
  player.bundleId = "com.example.player";
  player.outputDevices = {kDriverUID};
  // An ID of 0 means the model did not take the process.
  ASSERT_NE(model->declareProcess(player), 0u);
}

void ControllerRig::keepAliveForPlayer() {
  ASSERT_NO_FATAL_FAILURE(playerStarts());
  controller->tick();
  ASSERT_TRUE(state->parts().services().keepAlive()->running());
}

// ---- the call log ----

std::size_t ControllerRig::writesOf(std::uint32_t selector) const {
  std::size_t n = 0;
  for (const simaudio::Call& call : model->calls()) {
    // The comparison adds 1 or 0. The count runs over the whole log the model returns, so to
    // measure one step, compare the counts before and after it.
    n += call.op == simaudio::Call::Op::Set && call.address.selector == selector;
  }
  return n;
}

std::size_t ControllerRig::readsOf(std::uint32_t selector) const {
  std::size_t n = 0;
  for (const simaudio::Call& call : model->calls()) {
    n += call.op == simaudio::Call::Op::Get && call.address.selector == selector;
  }
  return n;
}

// Gives the exact floats, in log order. A write whose size does not fit the record is left out, so
// the list can be shorter than writesOf for the same selector.
std::vector<float> ControllerRig::guardedWrites() const {
  std::vector<float> levels;
  for (const simaudio::Call& call : model->calls()) {
    audio::OstrelGuardedOutputScalar record{};
    if (call.op == simaudio::Call::Op::Set &&
        call.address.selector == audio::selector::kGuardedScalar && decode(call, record)) {
      levels.push_back(record.level);
    }
  }
  return levels;
}

std::vector<std::string> ControllerRig::driverWrites() const {
  std::vector<std::string> writes;
  for (const simaudio::Call& call : model->calls()) {
    if (call.op != simaudio::Call::Op::Set) continue;
    if (call.address.selector == audio::selector::kGuardedScalar) {
      audio::OstrelGuardedOutputScalar record{};
      if (!decode(call, record)) continue;
      char text[32];
      // Rounded to two decimals: 0.254 becomes "level 0.25". Levels closer than that can look
      // alike here; guardedWrites tells them apart.
      std::snprintf(text, sizeof text, "level %.2f", static_cast<double>(record.level));
      writes.push_back(text);
    } else if (call.address.selector == audio::selector::kEngineControl) {
      audio::CREngineControl record{};
      if (!decode(call, record)) continue;
      writes.push_back("control " + std::to_string(record.outputLeft) + "-" +
                       std::to_string(record.outputRight));
    }
  }
  return writes;
}

std::vector<std::string> ControllerRig::texts(const std::string& category) const {
  std::vector<std::string> out;
  for (const Event& event : host.eventsOf(category)) out.push_back(event.text);
  return out;
}

// ---- the Mac speakers and the default outputs ----

audio::Device ControllerRig::speakerDevice() {
  // The refresh makes the speakers' entry current before it is read; speakerLevel and speakerMuted
  // rely on this.
  EXPECT_TRUE(drive->refresh());
  const audio::Target* speakers = state->builtIn();
  EXPECT_NE(speakers, nullptr);
  return speakers != nullptr ? speakers->device : audio::Device{};
}

float ControllerRig::speakerLevel() {
  const foundation::Result<float> level = state->parts().services().output()->readLevel(speakerDevice(), 1s);
  EXPECT_TRUE(level) << level.error();
  // A failed read has already failed the test; -1 lies outside the range of levels, so it cannot
  // pass for a real one in later checks.
  return level.valueOr(-1.0f);
}

bool ControllerRig::speakerMuted() {
  const foundation::Result<bool> muted = state->parts().services().output()->readMute(speakerDevice(), 1s);
  EXPECT_TRUE(muted) << muted.error();
  return muted.valueOr(false);
}

// Writes as another process, so the controller sees a choice it did not make. It does not wait for
// listeners; notifyChanges does.
void ControllerRig::pickDefault(const std::string& uid) {
  const audio::ObjectID device = id(uid);
  ASSERT_EQ(model->setAsOther(simaudio::kSystemObject, global(simaudio::selector::kDefaultOutput),
                              sizeof device, &device),
            simaudio::status::kNoError);
}

void ControllerRig::pickSystem(const std::string& uid) {
  const audio::ObjectID device = id(uid);
  ASSERT_EQ(
      model->setAsOther(simaudio::kSystemObject, global(simaudio::selector::kDefaultSystemOutput),
                        sizeof device, &device),
      simaudio::status::kNoError);
}

// Needs a whole controller: over a bare state no listener raises the two flags, and the last
// checks fail.
void ControllerRig::notifyChanges() {
  model->fire(simaudio::kSystemObject,
              {global(simaudio::selector::kDevices), global(simaudio::selector::kDefaultOutput)});
  ASSERT_TRUE(model->waitForNotifications(5s));
  ASSERT_TRUE(state->parts().listening().changes()->raised(audio::Change::deviceList));
  ASSERT_TRUE(state->parts().listening().changes()->raised(audio::Change::defaults));
}

// ---- the job queue ----

void ControllerRig::hangOneCall() {
  // The device must be found before the model hangs, because the refresh inside would otherwise be
  // caught by the hang itself.
  const audio::Device device = speakerDevice();
  model->hang();
  // The read gives up once the helper thread has moved the manual clock 1 ms, but its job stays
  // blocked in the model and keeps the queue busy, as the two checks below confirm.
  EXPECT_FALSE(timeOut(1ms, [&] { return state->parts().services().output()->readLevel(device, 1ms).ok(); }));
  ASSERT_TRUE(model->waitForBlockedCalls(1, 5s));
  ASSERT_TRUE(state->parts().services().queue()->inFlight());
}

void ControllerRig::releaseHungCall() {
  model->release();
  // Polls in real time, about a second at most (500 times 2 ms), because the job ends on another
  // thread that the manual clock does not drive.
  for (int i = 0; i < 500 && state->parts().services().queue()->inFlight(); ++i)
    std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(state->parts().services().queue()->inFlight());
}

void ControllerRig::Gate::release() {
  {
    // The flag changes under the lock, so a waiter cannot test it, miss the notification and then
    // sleep for good.
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
}

void ControllerRig::Gate::pass() {
  std::unique_lock lock(mutex);
  // The condition is tested before sleeping and after each wake-up, so a gate opened earlier lets
  // the read straight through and a spurious wake-up does not.
  opened.wait(lock, [this] { return open; });
}

void ControllerRig::waitIdle() {
  // Opens the gate for good: a slow read set up after this is not held until build makes a new
  // gate.
  slowRead->release();
  for (int i = 0; i < 1000 && state->parts().services().queue()->inFlight(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(state->parts().services().queue()->inFlight());
}

// Moving the clock before the deadline is armed would be lost. With a 1 ms budget at time 100, an
// early step goes to 101, the deadline is then set to 102, and nobody moves the clock there. The
// loop has no limit of its own, so something must wait on the clock.
void advanceWhenWaiting(dispatch::ManualClock& clock, std::chrono::milliseconds step) {
  while (clock.pendingAlarms() == 0) std::this_thread::yield();
  clock.advance(step);
}

void ControllerRig::slowNextRead(std::uint32_t selector, std::chrono::milliseconds delay) {
  // The read moves the clock on once its caller waits, a millisecond at a time
  // and no further than the caller's time limit, so the caller goes on at a
  // known time. Held until the caller is done waiting: a job that returned
  // meanwhile would count as answered in time.
  model->afterRead(driver(), global(selector), 1, [clock = time.clock(), gate = slowRead, delay] {
    while (clock->pendingAlarms() == 0) std::this_thread::yield();
    // With a delay of 300 ms and a caller that waits 250 ms, the loop stops after 250 steps, when
    // the caller's alarm has gone off and none is pending. With a delay of 100 ms it stops at 100
    // and the caller is still waiting.
    for (auto moved = 0ms; moved < delay && clock->pendingAlarms() > 0; moved += 1ms)
      clock->advance(1ms);
    gate->pass();
  });
}

}  // namespace ostrel::controller::test
