// The simulated audio system: construction, the calling process's hardware calls
// and the world's own changes (devices, processes, a service restart).
#include "platform/simaudio/Model.h"

#include <unistd.h>

#include "platform/simaudio/internal/World.h"

namespace ostrel::simaudio {

// Builds a World from a scenario, passes the calling process's hardware calls on to it, and
// applies changes that come from outside that process. Device and process records live apart from
// the numbered objects: a record with id 0 is known but has no object, and plugging gives it one.
// Hardware calls enter through CORVALE_GATE, which the destructor relies on to wait them out,
// while the lookups and world changes lock mu themselves. A change edits the records, repairs the
// defaults where devices come or go, and ends in commit. The constructor needs no lock because it
// starts the two threads last.
Model::Model(const Scenario& scenario, OwnProcess ownProcess) : w_(std::make_unique<World>()) {
  World& w = *w_;
  w.scenario = scenario;
  w.objects[kSystemObject] = Object{kSystemObject, Kind::System, {}, {}, 0};
  for (const DeviceDescription& d : scenario.devices) w.addDevice(d, false);
  if (scenario.driver.installed) {
    const DeviceDescription description = driverDeviceDescription(scenario.driver);
    w.addDevice(description, true);
    // The level is clamped first, so a scenario level of 1.4 starts the engine at 1.0.
    w.engine = std::make_unique<driver::Engine>(std::clamp(scenario.driver.level, 0.0f, 1.0f),
                                                scenario.driver.muted, description.sampleRate,
                                                description.bufferFrameSize);
  }
  // Plugging waits until the list is complete, with the driver's device and its engine in place.
  for (DeviceRec& d : w.devices)
    if (d.description.plugged) w.plugDevice(d);
  if (ownProcess == OwnProcess::Listed) {
    ProcRec own;
    own.own = true;
    own.description.pid = std::int32_t(::getpid());
    own.description.bundleId = scenario.ownBundleId;
    w.processes.push_back(own);
  }
  for (const ProcessDescription& p : scenario.processes) {
    // The first record with a pid wins. The own process was added before this loop, so a scenario
    // entry with the same pid is skipped.
    if (w.processByPid(p.pid)) continue;
    ProcRec r;
    r.description = p;
    w.processes.push_back(r);
  }
  for (ProcRec& p : w.processes) w.plugProcess(p);
  w.defaultOutput = scenario.defaultOutput;
  w.defaultSystemOutput = scenario.defaultSystemOutput;
  w.repairDefaults();
  w.render();
  // Changes gathered while building are dropped instead of committed, so the first commit reports
  // only what happened after construction.
  w.changes.clear();
  w.notifier = std::thread([&w] { w.notificationLoop(); });
  w.io = std::thread([&w] { w.ioLoop(); });
}

Model::~Model() {
  World& w = *w_;
  {
    std::unique_lock lk(w.gateMu);
    // The gate opens before the wait below. A call held by hang() could not finish otherwise, and
    // the wait for active to reach 0 would not end.
    w.hung = false;
    w.gateCv.notify_all();
    w.gateCv.wait(lk, [&] { return w.active == 0; });
  }
  {
    std::lock_guard lk(w.mu);
    // Set under mu, so that a thread which tests the flag under the same mutex cannot miss the
    // wake-up between its test and its sleep.
    w.stopping = true;
    w.notifyCv.notify_all();
    w.ioCv.notify_all();
  }
  // The lock is released before the joins, since a thread that needs mu to finish would block
  // them.
  if (w.notifier.joinable()) w.notifier.join();
  if (w.io.joinable()) w.io.join();
}

// Model: the hardware layer for the calling process.

bool Model::hasProperty(ObjectID object, const PropertyAddress& address) {
  CORVALE_GATE();
  return w_->hasProperty(object, address);
}

OSStatus Model::isPropertySettable(ObjectID object, const PropertyAddress& address,
                                   bool& settable) {
  CORVALE_GATE();
  return w_->isSettable(object, address, settable);
}

// The qualifier is not passed on, so it cannot affect the size; getPropertyData does pass it.
OSStatus Model::getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                    std::uint32_t /*qualifierSize*/, const void* /*qualifier*/,
                                    std::uint32_t& size) {
  CORVALE_GATE();
  return w_->dataSize(object, address, size);
}

OSStatus Model::getPropertyData(ObjectID object, const PropertyAddress& address,
                                std::uint32_t qualifierSize, const void* qualifier,
                                std::uint32_t& size, void* data) {
  CORVALE_GATE();
  std::function<void()> hook;
  const TypedRead r =
      w_->read(object, address, qualifierSize, qualifier, size, data != nullptr, hook);
  handOver(r, size, data);
  // Runs after handOver, so the hook finds the caller's buffer filled, and what it changes in the
  // world shows only in later reads.
  if (hook) hook();
  return r.status;
}

OSStatus Model::setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t size,
                                const void* data) {
  CORVALE_GATE();
  WriteIn in;
  in.size = size;
  in.data = data;
  // Null data is passed on as a flag, which leaves the status for it to World::set.
  in.haveData = data != nullptr;
  return w_->set(object, address, in);
}

OSStatus Model::addPropertyListener(ObjectID object, const PropertyAddress& address,
                                    PropertyListenerProc proc, void* client) {
  CORVALE_GATE();
  return w_->addListener(w_->ownCaller(), object, address, proc, client);
}

OSStatus Model::removePropertyListener(ObjectID object, const PropertyAddress& address,
                                       PropertyListenerProc proc, void* client) {
  CORVALE_GATE();
  return w_->removeListener(w_->ownCaller(), object, address, proc, client);
}

OSStatus Model::createProcessTap(const cf::Value& description, ObjectID& tap) {
  CORVALE_GATE();
  return w_->createTap(w_->ownCaller(), description, tap);
}

OSStatus Model::destroyProcessTap(ObjectID tap) {
  CORVALE_GATE();
  // No caller is passed, unlike on creation: the tap is named by its id alone.
  return w_->destroyTap(tap);
}

OSStatus Model::createAggregateDevice(const cf::Value& description, ObjectID& device) {
  CORVALE_GATE();
  return w_->createAggregate(w_->ownCaller(), description, device);
}

OSStatus Model::destroyAggregateDevice(ObjectID device) {
  CORVALE_GATE();
  return w_->destroyAggregate(device);
}

OSStatus Model::createIOProc(ObjectID device, IOProc proc, void* client, IOProcID& id) {
  CORVALE_GATE();
  return w_->createIoProc(w_->ownCaller(), device, proc, client, false, id);
}

OSStatus Model::startDevice(ObjectID device, IOProcID id) {
  CORVALE_GATE();
  return w_->startIo(w_->ownCaller(), device, id);
}

OSStatus Model::stopDevice(ObjectID device, IOProcID id) {
  CORVALE_GATE();
  return w_->stopIo(w_->ownCaller(), device, id);
}

OSStatus Model::destroyIOProc(ObjectID device, IOProcID id) {
  CORVALE_GATE();
  return w_->destroyIoProc(w_->ownCaller(), device, id);
}

ObjectID Model::deviceId(std::string_view uid) const {
  std::lock_guard lk(w_->mu);
  return w_->idOfUid(uid);
}

ObjectID Model::processObject(std::int32_t pid) const {
  std::lock_guard lk(w_->mu);
  const ProcRec* p = w_->processByPid(pid);
  return p ? p->id : 0;
}

ObjectID Model::ownProcess() const {
  std::lock_guard lk(w_->mu);
  const ProcRec* own = w_->ownRec();
  return own ? own->id : 0;
}

std::int32_t Model::ownPid() const {
  std::lock_guard lk(w_->mu);
  const ProcRec* own = w_->ownRec();
  return own ? own->description.pid : 0;
}

std::vector<ObjectID> Model::controlsOf(ObjectID device) const {
  std::lock_guard lk(w_->mu);
  const DeviceRec* d = w_->deviceById(device);
  // A copy made under the lock, so the caller's list is not affected when the device is unplugged
  // later.
  return d ? d->controls : std::vector<ObjectID>{};
}

std::vector<ObjectID> Model::streamsOf(ObjectID device, std::uint32_t scope) const {
  std::lock_guard lk(w_->mu);
  const DeviceRec* d = w_->deviceById(device);
  if (!d) return {};
  // Any scope other than input, the global one included, answers the output streams.
  return scope == scope::kInput ? d->inStreams : d->outStreams;
}

bool Model::declareDevice(const DeviceDescription& description) {
  std::lock_guard lk(w_->mu);
  World& w = *w_;
  // The driver's UID is refused even when no driver is installed. An unplugged device still has
  // its record, so its UID counts as taken; plug() brings it back.
  if (description.uid.empty() || description.uid == kDriverDeviceUid ||
      w.deviceByUid(description.uid))
    return false;
  DeviceRec& d = w.addDevice(description, false);
  if (description.plugged) w.plugDevice(d);
  w.repairDefaults();
  w.commit();
  return true;
}

bool Model::unplug(std::string_view uid) {
  std::unique_lock lk(w_->mu);
  World& w = *w_;
  DeviceRec* d = w.deviceByUid(uid);
  if (!d || d->id == 0) return false;
  const ObjectID id = d->id;
  // Its I/O procedures end with it; a cycle in flight finishes first.
  for (auto& [pid, io] : w.ioProcs)
    if (io.device == id) io.started = false;
  // The wait is given the lock and may let go of it, so the record is looked up again afterwards.
  // If the device had id 40 and another thread has meanwhile replugged it as 57, the ids differ
  // and this call returns false.
  w.waitForCycle(lk, id);
  d = w.deviceByUid(uid);
  if (!d || d->id != id) return false;
  w.unplugDevice(*d);
  w.repairDefaults();
  w.commit();
  return true;
}

ObjectID Model::plug(std::string_view uid, ObjectID reuseId) {
  std::lock_guard lk(w_->mu);
  World& w = *w_;
  DeviceRec* d = w.deviceByUid(uid);
  if (!d) return 0;
  // A device that is already plugged in keeps its id, even when reuseId names another.
  if (d->id == 0) {
    w.plugDevice(*d, reuseId);
    w.repairDefaults();
    w.commit();
  }
  return d->id;
}

// The checks run in a fixed order that decides which status wins: a write of the wrong size to a
// read-only property fails with kBadPropertySize, not kIllegalOperation.
OSStatus Model::setAsOther(ObjectID object, const PropertyAddress& address, std::uint32_t size,
                           const void* data) {
  std::lock_guard lk(w_->mu);
  World& w = *w_;
  Object* o = w.object(object);
  if (!o) return status::kBadObject;
  auto p = o->props.find(keyOf(address));
  if (p == o->props.end()) return status::kUnknownProperty;
  if (!data) return status::kIllegalOperation;
  cf::Bytes raw;
  cf::Value ref;
  if (p->second.isRef) {
    // For a reference property the data holds a pointer to the value, not the value itself.
    if (size != sizeof(void*)) return status::kBadPropertySize;
    ref = cf::Value::borrow(readAs<const void*>(data));
  } else {
    // The size must equal that of the stored value, so a 4-byte property refuses both 2 and 8
    // bytes.
    if (size != p->second.raw.size()) return status::kBadPropertySize;
    raw.assign(static_cast<const std::uint8_t*>(data),
               static_cast<const std::uint8_t*>(data) + size);
  }
  if (!p->second.settable) return status::kIllegalOperation;
  const OSStatus st = w.write(*o, keyOf(address), raw, ref, 0.0f);
  w.commit();
  return st;
}

bool Model::setHogMode(std::string_view uid, std::int32_t pid) {
  std::lock_guard lk(w_->mu);
  DeviceRec* d = w_->deviceByUid(uid);
  if (!d) return false;
  // Every negative pid is stored as -1, because targetFor compares with exactly -1: a stored -7
  // would count as a holder.
  d->description.hogPid = pid < 0 ? -1 : pid;
  w_->commit();
  return true;
}

ObjectID Model::declareProcess(const ProcessDescription& description) {
  std::lock_guard lk(w_->mu);
  World& w = *w_;
  if (description.pid <= 0) return 0;
  for (const ProcRec& p : w.processes)
    if (p.description.pid == description.pid && (p.own || !p.sessions.empty())) return 0;
  if (ProcRec* p = w.processByPid(description.pid)) {
    // Overwritten in place, so the process keeps its object id.
    p->description = description;
    w.commit();
    return p->id;
  }
  ProcRec r;
  r.description = description;
  w.processes.push_back(r);
  // Plugs the stored copy rather than r, since the id is written into the record and the list must
  // hold it.
  w.plugProcess(w.processes.back());
  w.commit();
  return w.processes.back().id;
}

bool Model::removeProcess(std::int32_t pid) {
  std::lock_guard lk(w_->mu);
  World& w = *w_;
  auto it = std::find_if(w.processes.begin(), w.processes.end(), [&](const ProcRec& p) {
    return p.description.pid == pid && !p.own && p.sessions.empty();
  });
  if (it == w.processes.end()) return false;
  // The object goes first, while the iterator still gives its id; the erase invalidates it.
  w.removeObject(it->id);
  w.processes.erase(it);
  w.commit();
  return true;
}

// The order matters: I/O stops and its owners are told while the procedures still exist, then
// objects and ids go, and only then are devices, processes and defaults set up again as in the
// constructor. The lock may be released during the wait for a running cycle, so started is cleared
// beforehand.
void Model::restartService(const std::vector<std::string>& absentAfter) {
  std::unique_lock lk(w_->mu);
  World& w = *w_;
  for (auto& [id, io] : w.ioProcs) io.started = false;
  w.waitForCycle(lk, 0);
  for (const auto& [id, io] : w.ioProcs) w.ioEnded(io);
  w.ioProcs.clear();
  for (auto& [id, session] : w.sessions) {
    // The objects behind these ids are removed below, so a session must not go on listing them.
    session.taps.clear();
    session.aggregates.clear();
  }
  // Everything but the system object goes; ids are handed out afresh.
  std::vector<ObjectID> ids;
  // Ids are collected first because removing objects while walking the map would invalidate the
  // iterator.
  for (const auto& [id, o] : w.objects)
    if (id != kSystemObject) ids.push_back(id);
  for (ObjectID id : ids) w.removeObject(id);
  // Aggregate devices are not rebuilt after a restart; their records go for good.
  std::erase_if(w.devices, [](const DeviceRec& d) { return d.aggregate; });
  for (DeviceRec& d : w.devices) {
    // With id 0 a device that stays away reads as unplugged, and plug() can bring it back later.
    d.id = 0;
    d.outStreams.clear();
    d.inStreams.clear();
    d.controls.clear();
  }
  for (ProcRec& p : w.processes) p.id = 0;
  if (w.engine) {
    w.engine->reset();
    w.lastControl.clear();
  }
  w.ownSignal = false;
  for (DeviceRec& d : w.devices) {
    const bool absent =
        std::find(absentAfter.begin(), absentAfter.end(), d.description.uid) != absentAfter.end();
    // Only absentAfter is consulted here, so a device that was unplugged before the restart comes
    // back too.
    if (!absent) w.plugDevice(d);
  }
  for (ProcRec& p : w.processes) w.plugProcess(p);
  ++w.restarts;
  w.repairDefaults();
  w.commit();
}

}  // namespace ostrel::simaudio
