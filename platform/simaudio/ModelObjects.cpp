// The model's objects and properties: allocation, devices plugged and unplugged,
// the rendered property values, and property reads and writes.
#include "platform/simaudio/internal/World.h"

namespace ostrel::simaudio {

// Grants the wanted id if it is above the system object's and free, and otherwise takes the next
// free one. With nextId at 40, wanting 60 gives 60 and moves nextId to 61; wanting 60 again then
// gives 61.
ObjectID Model::World::allocate(ObjectID wanted) {
  if (wanted > kSystemObject && !objects.count(wanted)) {
    nextId = std::max(nextId, wanted + 1);
    return wanted;
  }
  while (objects.count(nextId)) ++nextId;
  return nextId++;
}

Object& Model::World::makeObject(Kind kind, ObjectID wanted) {
  const ObjectID id = allocate(wanted);
  Object& o = objects[id];
  o.id = id;
  o.kind = kind;
  return o;
}

// Listeners, faults and hooks go with the object. A later object can ask for the same id and would
// otherwise inherit them.
void Model::World::removeObject(ObjectID id) {
  objects.erase(id);
  std::erase_if(listeners, [&](const Listener& l) { return l.object == id; });
  for (auto it = faults.begin(); it != faults.end();)
    it = it->first.first == id ? faults.erase(it) : std::next(it);
  std::erase_if(hooks, [&](const Hook& h) { return h.object == id; });
}

Object* Model::World::object(ObjectID id) {
  auto it = objects.find(id);
  return it == objects.end() ? nullptr : &it->second;
}

// Also finds unplugged devices, whose records stay in the list.
DeviceRec* Model::World::deviceByUid(std::string_view uid) {
  for (DeviceRec& d : devices)
    if (d.description.uid == uid) return &d;
  return nullptr;
}

DeviceRec* Model::World::deviceById(ObjectID id) {
  // Unplugged devices have id 0, so without this test a lookup of 0 would return one of them.
  if (id == 0) return nullptr;
  for (DeviceRec& d : devices)
    if (d.id == id) return &d;
  return nullptr;
}

DeviceRec* Model::World::driverDevice() {
  for (DeviceRec& d : devices)
    if (d.isDriver) return &d;
  return nullptr;
}

ProcRec* Model::World::processByPid(std::int32_t pid) {
  for (ProcRec& p : processes)
    if (p.description.pid == pid) return &p;
  return nullptr;
}

// The model's own process, if there is one, is expected at the front of the list; no other entry
// is tested.
ProcRec* Model::World::ownRec() {
  return !processes.empty() && processes.front().own ? &processes.front() : nullptr;
}

const ProcRec* Model::World::ownRec() const {
  return !processes.empty() && processes.front().own ? &processes.front() : nullptr;
}

// Owner 0 marks the model itself, as opposed to a session. The pid is -1 when there is no record
// of its own process.
Caller Model::World::ownCaller() const {
  const ProcRec* own = ownRec();
  return Caller{0, own ? own->description.pid : -1};
}

// Gives 0 both for an unknown uid and for a device that is unplugged.
ObjectID Model::World::idOfUid(std::string_view uid) {
  const DeviceRec* d = deviceByUid(uid);
  return d ? d->id : 0;
}

// Records a changed value; listeners hear of it at the next flush.
void Model::World::put(Object& o, const Key& k, Prop p) {
  // An identical property is left alone, so render() can put everything on each commit and only
  // real differences reach the listeners. A property that differs only in settable or itemSize is
  // stored without a notification.
  auto it = o.props.find(k);
  if (it != o.props.end() && it->second.sameValue(p) && it->second.settable == p.settable &&
      it->second.itemSize == p.itemSize)
    return;
  // Worked out before the assignment below replaces the old value and may invalidate the
  // comparison.
  const bool changed = it == o.props.end() || !it->second.sameValue(p);
  o.props[k] = std::move(p);
  if (changed) changes.emplace_back(o.id, addressOf(k));
}

// Creates the device object, then its output streams, input streams and volume controls. With
// nextId at 50, ids above it free, no wanted id, one output stream and two controls, they get 50,
// 51, 52 and 53. The device's own properties are left to renderDevice().
void Model::World::plugDevice(DeviceRec& d, ObjectID wanted) {
  Object& dev = makeObject(Kind::Device, wanted);
  dev.deviceUid = d.description.uid;
  d.id = dev.id;
  d.outStreams.clear();
  d.inStreams.clear();
  d.controls.clear();
  for (std::size_t i = 0; i < d.description.outputStreams.size(); ++i) {
    Object& s = makeObject(Kind::Stream);
    s.deviceUid = d.description.uid;
    // Stream properties are put once here, because rendering does not touch stream objects.
    put(s, {selector::kClass, scope::kGlobal, 0}, rawProp(classid::kStream));
    put(s, {selector::kTerminalType, scope::kGlobal, 0},
        rawProp(d.description.outputStreams[i].terminal));
    // Direction 0 is output; the input streams below get 1.
    put(s, {selector::kStreamDirection, scope::kGlobal, 0}, rawProp(std::uint32_t(0)));
    d.outStreams.push_back(s.id);
  }
  for (std::size_t i = 0; i < d.description.inputStreams.size(); ++i) {
    Object& s = makeObject(Kind::Stream);
    s.deviceUid = d.description.uid;
    put(s, {selector::kClass, scope::kGlobal, 0}, rawProp(classid::kStream));
    put(s, {selector::kTerminalType, scope::kGlobal, 0},
        rawProp(d.description.inputStreams[i].terminal));
    put(s, {selector::kStreamDirection, scope::kGlobal, 0}, rawProp(std::uint32_t(1)));
    d.inStreams.push_back(s.id);
  }
  if (d.description.volume.controls) {
    for (std::uint32_t e : d.description.volume.elements) {
      Object& c = makeObject(Kind::Control);
      c.deviceUid = d.description.uid;
      // The element ties the control to its entry in the device's volumes, which renderDevice()
      // reads and write() changes.
      c.element = e;
      put(c, {selector::kClass, scope::kGlobal, 0}, rawProp(classid::kVolumeControl));
      put(c, {selector::kControlScope, scope::kGlobal, 0}, rawProp(scope::kOutput));
      put(c, {selector::kControlElement, scope::kGlobal, 0}, rawProp(e));
      d.controls.push_back(c.id);
    }
  }
}

void Model::World::unplugDevice(DeviceRec& d) {
  // Already unplugged, so a second call does nothing.
  if (d.id == 0) return;
  for (ObjectID s : d.outStreams) removeObject(s);
  for (ObjectID s : d.inStreams) removeObject(s);
  for (ObjectID c : d.controls) removeObject(c);
  removeObject(d.id);
  // Procedures on a vanished device end with it. Each owner is told before the erase, while the
  // record still exists.
  for (auto it = ioProcs.begin(); it != ioProcs.end();) {
    if (it->second.device != d.id) {
      ++it;
      continue;
    }
    ioEnded(it->second);
    it = ioProcs.erase(it);
  }
  // Cleared only after the loop above, which compares against it. The record itself stays in the
  // list, so the device can be plugged in again.
  d.id = 0;
  d.outStreams.clear();
  d.inStreams.clear();
  d.controls.clear();
}

// Adds the record only; the device has no objects until plugDevice() makes them.
DeviceRec& Model::World::addDevice(const DeviceDescription& description, bool isDriver) {
  DeviceRec d;
  d.description = description;
  d.isDriver = isDriver;
  // Each volume element starts at the same level, limited to 0 to 1, so a described level of 1.5
  // becomes 1.
  for (std::uint32_t e : description.volume.elements)
    d.volumes[e] = std::clamp(description.volume.level, 0.0f, 1.0f);
  // writeDevice() accepts only listed rates, so a device described without a list supports just
  // its current rate.
  if (d.description.sampleRates.empty()) d.description.sampleRates = {d.description.sampleRate};
  devices.push_back(std::move(d));
  return devices.back();
}

// A default must be plugged in, alive, allowed in that role and have at least one output channel.
bool Model::World::canBeDefault(const DeviceRec& d, bool system) const {
  return d.id != 0 && d.description.alive &&
         (system ? d.description.canBeSystemDefault : d.description.canBeDefault) &&
         d.description.outputChannels() > 0;
}

// A default whose device went away moves to the first device that can take it.
void Model::World::repairDefaults() {
  auto repair = [&](std::string& uid, bool system) {
    // A default that still qualifies is kept, even an aggregate. Aggregates are skipped only when
    // a replacement is sought. If no device fits, the uid stays cleared.
    const DeviceRec* d = deviceByUid(uid);
    if (d && canBeDefault(*d, system)) return;
    uid.clear();
    for (const DeviceRec& c : devices)
      if (canBeDefault(c, system) && !c.aggregate) {
        uid = c.description.uid;
        return;
      }
  };
  repair(defaultOutput, false);
  repair(defaultSystemOutput, true);
}

void Model::World::renderDevice(DeviceRec& d) {
  Object* o = object(d.id);
  // An unplugged device has no object, so there is nothing to render.
  if (!o) return;
  const DeviceDescription& s = d.description;
  const std::uint32_t g = scope::kGlobal, out = scope::kOutput, in = scope::kInput;
  put(*o, {selector::kClass, g, 0},
      rawProp(d.aggregate ? classid::kAggregateDevice : classid::kDevice));
  put(*o, {selector::kName, g, 0}, stringProp(s.name));
  put(*o, {selector::kModel, g, 0}, stringProp(s.model));
  put(*o, {selector::kManufacturer, g, 0}, stringProp(s.manufacturer));
  put(*o, {selector::kUid, g, 0}, stringProp(s.uid));
  put(*o, {selector::kNominalSampleRate, g, 0}, rawProp(s.sampleRate, true));
  // The offset lets the actual rate differ from the nominal one: 48000 with an offset of 0.5 reads
  // as 48000.5.
  put(*o, {selector::kActualSampleRate, g, 0}, rawProp(s.sampleRate + s.actualRateOffset));
  {
    Prop rates;
    // Each rate is written as a range of two doubles, minimum and maximum, both set to the rate.
    // The item size of 16 lets read() cut a short read at a whole range.
    rates.itemSize = 16;
    for (double r : s.sampleRates) {
      const std::size_t at = rates.raw.size();
      rates.raw.resize(at + 16);
      std::memcpy(rates.raw.data() + at, &r, 8);
      std::memcpy(rates.raw.data() + at + 8, &r, 8);
    }
    put(*o, {selector::kAvailableNominalSampleRates, g, 0}, std::move(rates));
  }
  put(*o, {selector::kBufferFrameSize, g, 0}, rawProp(s.bufferFrameSize, true));
  {
    // The same limits that writeDevice() checks a new buffer size against.
    const double range[2] = {double(s.bufferFrameSizeMin), double(s.bufferFrameSizeMax)};
    Prop p;
    p.raw.resize(16);
    std::memcpy(p.raw.data(), range, 16);
    put(*o, {selector::kBufferFrameSizeRange, g, 0}, std::move(p));
  }
  put(*o, {selector::kTransportType, g, 0}, rawProp(s.transport));
  put(*o, {selector::kStreamConfiguration, out, 0}, streamConfiguration(s.outputStreams));
  put(*o, {selector::kStreamConfiguration, in, 0}, streamConfiguration(s.inputStreams));
  put(*o, {selector::kStreams, out, 0}, listProp(d.outStreams));
  put(*o, {selector::kStreams, in, 0}, listProp(d.inStreams));
  // The global scope lists the output streams first and then the input streams.
  std::vector<ObjectID> all = d.outStreams;
  all.insert(all.end(), d.inStreams.begin(), d.inStreams.end());
  put(*o, {selector::kStreams, g, 0}, listProp(all));
  put(*o, {selector::kAlive, g, 0}, rawProp(std::uint32_t(s.alive ? 1 : 0)));
  put(*o, {selector::kCanBeDefault, out, 0}, rawProp(std::uint32_t(s.canBeDefault ? 1 : 0)));
  put(*o, {selector::kCanBeDefault, in, 0},
      rawProp(std::uint32_t(s.canBeDefault && !s.inputStreams.empty() ? 1 : 0)));
  put(*o, {selector::kCanBeSystemDefault, out, 0},
      rawProp(std::uint32_t(s.canBeSystemDefault ? 1 : 0)));
  {
    // Two 32-bit channel numbers, left then right. writeDevice() reads them back at offsets 0 and
    // 4.
    const std::uint32_t pair[2] = {s.preferredLeft, s.preferredRight};
    Prop p;
    p.raw.resize(8);
    std::memcpy(p.raw.data(), pair, 8);
    p.settable = true;
    put(*o, {selector::kPreferredStereoChannels, out, 0}, std::move(p));
  }
  put(*o, {selector::kHogMode, g, 0}, rawProp(s.hogPid));
  // On the driver device each element shows the engine's level instead of the stored volume, so
  // changes made inside the engine become visible at the next render.
  if (s.volume.deviceProperty)
    for (const auto& [e, v] : d.volumes)
      put(*o, {selector::kVolumeScalar, out, e},
          rawProp(d.isDriver && engine ? engine->level() : v, true));
  if (s.hasMute)
    put(*o, {selector::kMute, out, 0},
        rawProp(std::uint32_t((d.isDriver && engine ? engine->muted() : s.muted) ? 1 : 0), true));
  put(*o, {selector::kControls, g, 0}, listProp(d.controls));
  std::vector<ObjectID> owned = all;
  owned.insert(owned.end(), d.controls.begin(), d.controls.end());
  put(*o, {selector::kOwnedObjects, g, 0}, listProp(owned));
  if (d.aggregate) put(*o, {selector::kAggregateComposition, g, 0}, refProp(d.composition));
  for (ObjectID c : d.controls) {
    Object* co = object(c);
    if (!co) continue;
    // A control whose element has no stored volume reads as 0.
    auto it = d.volumes.find(co->element);
    put(*co, {selector::kScalarValue, g, 0},
        rawProp(it == d.volumes.end() ? 0.0f : it->second, true));
  }
  // renderDriver() uses the engine without testing it, so it must not be called when there is
  // none.
  if (d.isDriver && engine) renderDriver(*o);
}

void Model::World::renderDriver(Object& o) {
  const std::uint32_t g = scope::kGlobal;
  Prop cust;
  cust.raw = driver::Engine::customPropertyInfo();
  put(o, {selector::kCustomPropertyInfo, g, 0}, std::move(cust));
  put(o, {selector::kDriverBuildIdentity, g, 0},
      dataProp(engine->buildIdentity(scenario.driver.contractId)));
  put(o, {selector::kDriverClientSafety, g, 0}, dataProp(engine->clientSafety()));
  put(o, {selector::kDriverSourceActivity, g, 0}, dataProp(engine->sourceActivity()));
  put(o, {selector::kDriverVolumeState, g, 0}, dataProp(engine->volumeState()));
  // The guarded scalar and the engine control are the two driver properties that can be written;
  // writeDevice() has a case for each.
  put(o, {selector::kDriverGuardedScalar, g, 0}, dataProp(engine->guardedScalar(), true));
  // Until a control has been accepted, the property holds a zeroed block of the full size;
  // afterwards it holds the bytes of the last accepted one.
  cf::Bytes control(driver::kEngineControlSize, 0);
  if (!lastControl.empty()) control = lastControl;
  put(o, {selector::kDriverEngineControl, g, 0}, dataProp(std::move(control), true));
  put(o, {selector::kDriverEngineStats, g, 0}, dataProp(engine->stats()));
  put(o, {selector::kDriverReservedCt, g, 0}, dataProp({}));
  put(o, {selector::kDriverReservedPcm, g, 0}, dataProp({}));
}

void Model::World::renderProcess(ProcRec& p) {
  Object* o = object(p.id);
  if (!o) return;
  const std::uint32_t g = scope::kGlobal;
  const std::vector<ObjectID> outs = processDevices(p, scope::kOutput);
  const std::vector<ObjectID> ins = processDevices(p, scope::kInput);
  const std::vector<ObjectID> all = processDevices(p, scope::kGlobal);
  put(*o, {selector::kClass, g, 0}, rawProp(classid::kProcess));
  put(*o, {selector::kProcessPid, g, 0}, rawProp(p.description.pid));
  put(*o, {selector::kProcessBundleId, g, 0}, stringProp(p.description.bundleId));
  // A reported value, if set, replaces the derived one, so a process can claim to run with no
  // devices or to be idle with some. Otherwise it runs when it has at least one device.
  put(*o, {selector::kProcessRunning, g, 0},
      rawProp(p.description.reportedRunning.value_or(all.empty() ? 0 : 1)));
  put(*o, {selector::kProcessRunningInput, g, 0}, rawProp(std::uint32_t(ins.empty() ? 0 : 1)));
  put(*o, {selector::kProcessRunningOutput, g, 0}, rawProp(std::uint32_t(outs.empty() ? 0 : 1)));
  put(*o, {selector::kProcessDevices, scope::kOutput, 0}, listProp(outs));
  put(*o, {selector::kProcessDevices, scope::kInput, 0}, listProp(ins));
  put(*o, {selector::kProcessDevices, g, 0}, listProp(all));
}

void Model::World::renderSystem() {
  Object& sys = objects[kSystemObject];
  const std::uint32_t g = scope::kGlobal;
  // Devices and processes with id 0 have no object at the moment and are left out of the lists.
  std::vector<ObjectID> devs, procs;
  for (const DeviceRec& d : devices)
    if (d.id != 0) devs.push_back(d.id);
  for (const ProcRec& p : processes)
    if (p.id != 0) procs.push_back(p.id);
  put(sys, {selector::kClass, g, 0}, rawProp(classid::kSystem));
  put(sys, {selector::kDevices, g, 0}, listProp(devs));
  // Defaults are kept as uids and turned into ids here, so the property follows a device that is
  // given a new id.
  put(sys, {selector::kDefaultOutput, g, 0}, rawProp(idOfUid(defaultOutput), true));
  put(sys, {selector::kDefaultSystemOutput, g, 0}, rawProp(idOfUid(defaultSystemOutput), true));
  put(sys, {selector::kProcesses, g, 0}, listProp(procs));
  // A stored 0 only makes the property exist and gives it a size. The answer depends on the
  // qualifier, and read() works it out for each call.
  put(sys, {selector::kTranslatePidToProcess, g, 0}, rawProp(ObjectID(0)));
  put(sys, {selector::kServiceRestarted, g, 0}, rawProp(restarts));
}

// The engine is synced first because the device properties are taken from it. The caller holds the
// lock; the changes wait for flush().
void Model::World::render() {
  syncEngine();
  renderSystem();
  for (DeviceRec& d : devices) renderDevice(d);
  for (ProcRec& p : processes) renderProcess(p);
}

bool Model::World::hasProperty(ObjectID object, const PropertyAddress& address) {
  std::lock_guard lk(mu);
  bool present = false;
  if (Object* o = this->object(object)) {
    const Key k = keyOf(address);
    auto f = faults.find({object, k});
    // A fault can hide a property that exists, so that the object appears not to have it.
    present = o->props.count(k) && !(f != faults.end() && f->second.absent);
  }
  logCall(Call::Op::HasProperty, object, address,
          present ? status::kNoError : status::kUnknownProperty);
  return present;
}

// The output is written only on success. A fault can make the query fail or report a writable
// property as read-only.
OSStatus Model::World::isSettable(ObjectID object, const PropertyAddress& address, bool& settable) {
  std::lock_guard lk(mu);
  Prop* prop;
  PropertyFault* fault;
  OSStatus st = lookUp(objects, faults, object, address, prop, fault);
  if (st == status::kNoError && fault && fault->settableStatus) st = *fault->settableStatus;
  if (st == status::kNoError) settable = prop->settable && !(fault && fault->refuseWrites);
  logCall(Call::Op::IsSettable, object, address, st);
  return st;
}

OSStatus Model::World::dataSize(ObjectID object, const PropertyAddress& address,
                                std::uint32_t& size) {
  std::lock_guard lk(mu);
  Prop* prop;
  PropertyFault* fault;
  OSStatus st = lookUp(objects, faults, object, address, prop, fault);
  if (st == status::kNoError && fault && fault->sizeStatus) st = *fault->sizeStatus;
  if (st == status::kNoError) {
    // A faked size wins over everything else, so the size told here can differ from what read()
    // returns. References come next and count as one pointer, whatever they refer to.
    if (fault && fault->reportedSize)
      size = *fault->reportedSize;
    else if (prop->isRef)
      size = sizeof(void*);
    else if (fault && fault->bytes)
      size = std::uint32_t(fault->bytes->size());
    else
      size = std::uint32_t(prop->raw.size());
  }
  logCall(Call::Op::GetSize, object, address, st);
  return st;
}

// Finds the property, applies its fault, and then takes one of three paths: pid translation, a
// reference, or plain bytes. A hook that falls due is handed back through the parameter, not
// called here, because the lock is held.
TypedRead Model::World::read(ObjectID object, const PropertyAddress& address,
                             std::uint32_t qualifierSize, const void* qualifier, std::uint32_t size,
                             bool haveData, std::function<void()>& hook) {
  std::lock_guard lk(mu);
  TypedRead r;
  Prop* prop;
  PropertyFault* fault;
  OSStatus st = lookUp(objects, faults, object, address, prop, fault);
  if (st == status::kNoError && fault && fault->readStatus) st = *fault->readStatus;
  // A missing buffer is accepted only with size 0.
  if (st == status::kNoError && !haveData && size > 0) st = status::kIllegalOperation;
  if (st == status::kNoError && object == kSystemObject &&
      address.selector == selector::kTranslatePidToProcess && !(fault && fault->bytes)) {
    // Translation: the pid comes as the qualifier.
    if (qualifierSize < 4 || !qualifier) {
      st = status::kIllegalOperation;
    } else if (size < 4) {
      st = status::kBadPropertySize;
    } else {
      // An unknown pid is not an error: the read succeeds and returns the unknown object's id.
      const ProcRec* p = processByPid(readAs<std::int32_t>(qualifier));
      const ObjectID id = p ? p->id : kUnknownObject;
      r.kind = TypedRead::Kind::Bytes;
      r.bytes.resize(4);
      std::memcpy(r.bytes.data(), &id, 4);
      r.size = 4;
    }
  } else if (st == status::kNoError && prop->isRef) {
    if (size < sizeof(void*)) {
      st = status::kBadPropertySize;
    } else if (fault && fault->returnedSize && *fault->returnedSize != sizeof(void*)) {
      r.size = std::min<std::uint32_t>(size, *fault->returnedSize);  // no reference handed out
    } else {
      r.kind = TypedRead::Kind::Value;
      // A fault's value takes precedence over its bytes, which are wrapped as data so that the
      // caller still gets a reference.
      r.value = prop->ref;
      if (fault && fault->value)
        r.value = *fault->value;
      else if (fault && fault->bytes)
        r.value = cf::Value::data(*fault->bytes);
      r.size = sizeof(void*);
    }
  } else if (st == status::kNoError) {
    const cf::Bytes& bytes = fault && fault->bytes ? *fault->bytes : prop->raw;
    std::size_t n = bytes.size();
    // A short buffer gets whole items only: three 16-byte rates make 48 bytes, and a 40-byte
    // buffer receives 32. A property without an item size fails instead.
    if (size < n) {
      if (prop->itemSize != 0)
        n = (size / prop->itemSize) * prop->itemSize;
      else
        st = status::kBadPropertySize;
    }
    if (st == status::kNoError) {
      // The fault can only shorten the result; it cannot go past the bytes there are.
      if (fault && fault->returnedSize) n = std::min<std::size_t>(n, *fault->returnedSize);
      r.kind = TypedRead::Kind::Bytes;
      r.bytes.assign(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
      r.size = std::uint32_t(n);
    }
  }
  // Hooks count every read that reached an existing object.
  if (objects.count(object)) {
    const Key k = keyOf(address);
    for (auto it = hooks.begin(); it != hooks.end(); ++it) {
      if (it->object != object || !(it->key == k)) continue;
      // A hook with 3 remaining fires on the third read, failed reads included, and is then
      // removed. Only the first hook for a key counts a read, so a second one starts once the
      // first is gone. The loop must end here, as the erase invalidates the iterator.
      if (--it->remaining == 0) {
        hook = std::move(it->fn);
        hooks.erase(it);
      }
      break;
    }
  }
  r.status = st;
  // A failed read carries no data, whatever was filled in before the failure.
  if (st != status::kNoError) {
    r.kind = TypedRead::Kind::Nothing;
    r.bytes.clear();
    r.value = cf::Value();
  }
  logCall(Call::Op::Get, object, address, st);
  return r;
}

// Checks the form of the input, then the faults, then whether the property is settable, and only
// then calls write(). Refused writes are logged too, with their payload if its form could be read.
OSStatus Model::World::set(ObjectID object, const PropertyAddress& address, const WriteIn& in) {
  std::lock_guard lk(mu);
  Prop* prop;
  PropertyFault* fault;
  OSStatus st = lookUp(objects, faults, object, address, prop, fault);
  Call c;
  c.op = Call::Op::Set;
  c.object = object;
  c.address = address;
  cf::Bytes raw;
  cf::Value ref;
  if (st == status::kNoError && !in.haveData) st = status::kIllegalOperation;
  if (st == status::kNoError) {
    if (prop->isRef) {
      if (in.typed && !in.isValue) {
        // Bytes for a value property: never read as a reference.
        st = in.size != sizeof(void*) ? status::kBadPropertySize : status::kUnspecified;
      } else if (!in.typed && in.size != sizeof(void*)) {
        st = status::kBadPropertySize;
      } else {
        ref = in.typed ? *in.value : cf::Value::borrow(readAs<const void*>(in.data));
        c.value = ref;
      }
    } else if (in.typed && in.isValue) {
      // A value offered to a plain byte property is refused, not converted.
      st = status::kUnspecified;
    } else {
      if (in.size > 0)
        raw.assign(static_cast<const std::uint8_t*>(in.data),
                   static_cast<const std::uint8_t*>(in.data) + in.size);
      c.data = raw;
      // The size must match the current value exactly. The readers in write() and writeDevice()
      // rely on this, since they take 4 or 8 bytes from the buffer without checking.
      if (in.size != prop->raw.size()) st = status::kBadPropertySize;
    }
  }
  // A fault's status comes before the settable test, so it shows even on a read-only property.
  if (st == status::kNoError && fault && fault->writeStatus) st = *fault->writeStatus;
  if (st == status::kNoError && (!prop->settable || (fault && fault->refuseWrites)))
    st = status::kIllegalOperation;
  if (st == status::kNoError) {
    st = write(objects.at(object), keyOf(address), raw, ref, fault ? fault->drift : 0.0f);
    // Works once: after a successful write the property turns absent, and hasProperty() no longer
    // reports it.
    if (st == status::kNoError && fault && fault->vanishAfterWrite) {
      fault->vanishAfterWrite = false;
      fault->absent = true;
    }
    // Also runs when write() failed; put() records only values that differ.
    commit();
  }
  c.status = st;
  logCall(std::move(c));
  return st;
}

// Dispatches on the kind of object. Device properties go on to writeDevice(); the other kinds have
// at most a few writable keys, handled here.
OSStatus Model::World::write(Object& o, const Key& k, const cf::Bytes& raw, const cf::Value& ref,
                             float drift) {
  World& w = *this;
  auto f32 = [&] { return readAs<float>(raw.data()); };
  auto u32 = [&] { return readAs<std::uint32_t>(raw.data()); };
  switch (o.kind) {
    case Kind::System: {
      if (k.selector != selector::kDefaultOutput && k.selector != selector::kDefaultSystemOutput)
        return status::kIllegalOperation;
      // The caller sends an object id, but the device's uid is what gets stored.
      const bool system = k.selector == selector::kDefaultSystemOutput;
      DeviceRec* d = w.deviceById(u32());
      if (!d) return status::kBadDevice;
      if (!w.canBeDefault(*d, system)) return status::kIllegalOperation;
      (system ? w.defaultSystemOutput : w.defaultOutput) = d->description.uid;
      return status::kNoError;
    }
    case Kind::Control: {
      DeviceRec* d = w.deviceByUid(o.deviceUid);
      if (!d || k.selector != selector::kScalarValue) return status::kIllegalOperation;
      const float v = f32();
      if (!validScalar(v)) return status::kIllegalOperation;
      // The drift makes the stored volume differ from the requested one: writing 0.5 with a drift
      // of 0.1 reads back as about 0.6.
      d->volumes[o.element] = std::clamp(v, 0.0f, 1.0f) + drift;
      return status::kNoError;
    }
    case Kind::Tap: {
      if (k.selector != selector::kTapDescription) return status::kIllegalOperation;
      if (!ref.is(cf::Type::Dictionary)) return status::kUnsupportedFormat;
      // The description lives only in the property, as render() does not produce it. put() records
      // the change, and the commit in set() sends it out.
      w.put(o, k, refProp(ref, true));
      return status::kNoError;
    }
    case Kind::Stream:
    case Kind::Process:
      return status::kIllegalOperation;
    case Kind::Device:
      break;
  }
  DeviceRec* d = w.deviceByUid(o.deviceUid);
  if (!d) return status::kBadDevice;
  return writeDevice(*d, k, raw, ref, drift);
}

// Changes the device record, and for the driver device its engine as well. Each value is checked
// before anything is changed, so a refused write leaves the state as it was.
OSStatus Model::World::writeDevice(DeviceRec& device, const Key& k, const cf::Bytes& raw,
                                   const cf::Value& ref, float drift) {
  World& w = *this;
  DeviceRec* d = &device;
  auto f32 = [&] { return readAs<float>(raw.data()); };
  auto u32 = [&] { return readAs<std::uint32_t>(raw.data()); };
  // Stays null for other devices, which sends them down the plain path in the cases below.
  driver::Engine* engine = d->isDriver ? w.engine.get() : nullptr;
  switch (k.selector) {
    case selector::kNominalSampleRate: {
      const double rate = readAs<double>(raw.data());
      // The rate must equal a listed one exactly; there is no rounding to the nearest.
      if (std::find(d->description.sampleRates.begin(), d->description.sampleRates.end(), rate) ==
          d->description.sampleRates.end())
        return status::kUnsupportedFormat;
      d->description.sampleRate = rate;
      // The engine must learn the rate too, because engineCycle() copies the engine's rate back
      // over the description.
      if (engine) engine->setVirtualRate(rate);
      return status::kNoError;
    }
    case selector::kBufferFrameSize: {
      const std::uint32_t frames = u32();
      // Both limits are themselves allowed.
      if (frames < d->description.bufferFrameSizeMin || frames > d->description.bufferFrameSizeMax)
        return status::kIllegalOperation;
      d->description.bufferFrameSize = frames;
      if (engine) engine->setPeriodFrames(frames);
      return status::kNoError;
    }
    case selector::kVolumeScalar: {
      const float v = f32();
      if (!validScalar(v)) return status::kIllegalOperation;
      if (engine) {
        // The sum is limited again after the drift: 0.95 with a drift of 0.1 reaches the engine as
        // 1. The stored volume then takes the level the engine reports, not the one requested.
        engine->setLevelByOther(std::clamp(std::clamp(v, 0.0f, 1.0f) + drift, 0.0f, 1.0f));
        d->volumes[k.element] = engine->level();
      } else {
        d->volumes[k.element] = std::clamp(v, 0.0f, 1.0f) + drift;
      }
      return status::kNoError;
    }
    // Any nonzero number mutes. The state is kept where renderDevice() looks for it: in the engine
    // for the driver device, otherwise in the description.
    case selector::kMute:
      if (engine)
        engine->setMuted(u32() != 0);
      else
        d->description.muted = u32() != 0;
      return status::kNoError;
    case selector::kPreferredStereoChannels: {
      // Channels count from 1: with two output channels, 1 and 2 are accepted while 0 and 3 are
      // refused. Left and right may be the same.
      const std::uint32_t l = u32(), r = readAs<std::uint32_t>(raw.data() + 4);
      const std::uint32_t n = d->description.outputChannels();
      if (l == 0 || r == 0 || l > n || r > n) return status::kIllegalOperation;
      d->description.preferredLeft = l;
      d->description.preferredRight = r;
      return status::kNoError;
    }
    case selector::kDriverEngineControl: {
      if (!engine) return status::kIllegalOperation;
      // The type and exact size are checked before decoding, and decoding can still refuse the
      // content.
      if (!ref.is(cf::Type::Data) || ref.asData().size() != driver::kEngineControlSize)
        return status::kUnsupportedFormat;
      const std::optional<driver::Control> control = driver::Control::decode(ref.asData());
      if (!control) return status::kUnsupportedFormat;
      const OSStatus st = engine->applyControl(*control, w.targetFor(control->targetUid));
      // Remembered only when the engine accepts it, so the rendered property keeps showing the
      // last control that took effect.
      if (st == status::kNoError) w.lastControl = ref.asData();
      return st;
    }
    case selector::kDriverGuardedScalar: {
      if (!engine) return status::kIllegalOperation;
      if (!ref.is(cf::Type::Data) || ref.asData().size() != driver::kGuardedScalarSize)
        return status::kUnsupportedFormat;
      const std::optional<driver::GuardedScalar> write =
          driver::GuardedScalar::decode(ref.asData());
      if (!write) return status::kUnsupportedFormat;
      // The drift is passed on to the engine, and the volume of element 0 follows the resulting
      // level only if the write succeeds.
      const OSStatus st = engine->writeGuarded(*write, drift);
      if (st == status::kNoError) d->volumes[0] = engine->level();
      return st;
    }
    default:
      // A key with no case here is refused, even if its property is marked settable.
      return status::kIllegalOperation;
  }
}

}  // namespace ostrel::simaudio
