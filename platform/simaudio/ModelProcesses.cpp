// The model's processes, their process taps and the aggregate devices made of them.
#include "platform/cf/Uuid.h"
#include "platform/simaudio/internal/World.h"

namespace ostrel::simaudio {

// Gives simulated processes their objects, works out which devices a process uses, and creates and
// destroys process taps and aggregate devices. The create and destroy methods do their work under
// mu and log the outcome whether or not they succeed. A session remembers its taps by object id
// and its aggregates by uid, which is how closing the session finds them again. plugProcess writes
// the new object's id into the record it is given, so it needs the record that stays in the list,
// not a copy.
void Model::World::plugProcess(ProcRec& p) {
  Object& o = makeObject(Kind::Process);
  p.id = o.id;
}

// Whether an I/O procedure belongs to the process.
bool Model::World::runs(const ProcRec& p, const IoProcRec& io) {
  // Owner 0 marks I/O of the model's own process. Any other process is matched through its session
  // ids, of which it may have several.
  if (p.own) return io.owner == 0;
  return std::find(p.sessions.begin(), p.sessions.end(), io.owner) != p.sessions.end();
}

// For the own process, or one with sessions, the answer comes from I/O procedures that are started
// now. A process without sessions has no I/O here, so its description's device lists are used
// instead.
std::vector<ObjectID> Model::World::processDevices(const ProcRec& p, std::uint32_t scope) {
  std::vector<ObjectID> out;
  auto add = [&](ObjectID id) {
    // Drops id 0 and repeats: two started procedures on device 7 give one entry.
    if (id != 0 && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  if (p.own || !p.sessions.empty()) {
    for (const auto& [id, io] : ioProcs) {
      if (!io.started || !runs(p, io)) continue;
      const DeviceRec* d = deviceById(io.device);
      if (!d) continue;
      const bool out = !d->description.outputStreams.empty(),
                 in = !d->description.inputStreams.empty();
      // A device with both kinds of stream counts for both scopes. The global scope takes it even
      // if it has no streams.
      if ((scope == scope::kOutput && out) || (scope == scope::kInput && in) ||
          scope == scope::kGlobal)
        add(io.device);
    }
    return out;
  }
  // The global scope passes both this test and the next, so output devices come first and a device
  // named in both lists appears once.
  if (scope != scope::kInput)
    for (const std::string& uid : p.description.outputDevices) add(idOfUid(uid));
  if (scope != scope::kOutput)
    for (const std::string& uid : p.description.inputDevices) add(idOfUid(uid));
  return out;
}

OSStatus Model::World::createTap(Caller caller, const cf::Value& description, ObjectID& tap) {
  std::lock_guard lk(mu);
  OSStatus st = status::kNoError;
  if (!description.is(cf::Type::Dictionary)) {
    st = status::kIllegalOperation;
  } else {
    Object& o = makeObject(Kind::Tap);
    // A missing, non-string or empty uuid is replaced by a generated one, so the tap's uid is not
    // empty.
    const cf::Value* uuid = description.find("uuid");
    const std::string uid = uuid && uuid->is(cf::Type::String) && !uuid->asString().empty()
                                ? uuid->asString()
                                : cf::Uuid::generate().text();
    put(o, {selector::kClass, scope::kGlobal, 0}, rawProp(classid::kTap));
    put(o, {selector::kUid, scope::kGlobal, 0}, stringProp(uid));
    put(o, {selector::kTapDescription, scope::kGlobal, 0}, refProp(description, true));
    flush();
    tap = o.id;
    // A caller with no matching session still gets its tap, but no session will remove it on
    // closing.
    if (auto s = sessions.find(caller.owner); s != sessions.end()) s->second.taps.push_back(tap);
  }
  logCall(Call::Op::CreateTap, st == status::kNoError ? tap : 0, st, 0, description);
  return st;
}

OSStatus Model::World::destroyTap(ObjectID tap) {
  std::lock_guard lk(mu);
  const Object* o = object(tap);
  const OSStatus st = o && o->kind == Kind::Tap ? status::kNoError : status::kBadObject;
  if (st == status::kNoError) {
    removeObject(tap);
    // The session must forget the tap too, or closing it would try to destroy the same id again.
    for (auto& [id, s] : sessions) std::erase(s.taps, tap);
  }
  logCall(Call::Op::DestroyTap, tap, st);
  return st;
}

OSStatus Model::World::createAggregate(Caller caller, const cf::Value& description,
                                       ObjectID& device) {
  std::lock_guard lk(mu);
  OSStatus st = status::kNoError;
  const cf::Value* uid = description.find("uid");
  // The uid must be a non-empty string that no present device has, so a second aggregate with the
  // same uid is refused.
  if (!description.is(cf::Type::Dictionary) || !uid || !uid->is(cf::Type::String) ||
      uid->asString().empty() || deviceByUid(uid->asString())) {
    st = status::kIllegalOperation;
  } else {
    DeviceDescription aggregate;
    aggregate.uid = uid->asString();
    if (const cf::Value* name = description.find("name")) aggregate.name = name->asString();
    aggregate.model = "Aggregate Device";
    aggregate.transport = transport::kAggregate;
    std::uint32_t channels = 0;
    const cf::Value* subs = description.find("subdevices");
    if (subs && !subs->asArray().empty()) {
      const cf::Value& first = subs->asArray().front();
      if (const cf::Value* out = first.find("channels-out"))
        channels = std::uint32_t(out->asUInt64().value_or(0));
      // An explicit channel count wins. Only when it is absent or 0 are the channels, sample rate
      // and buffer size taken from the first subdevice, if that device exists.
      if (channels == 0)
        if (const cf::Value* sub = first.find("uid"))
          if (const DeviceRec* d = deviceByUid(sub->asString())) {
            channels = d->description.outputChannels();
            aggregate.sampleRate = d->description.sampleRate;
            aggregate.bufferFrameSize = d->description.bufferFrameSize;
          }
    }
    // The output is one stream of at most 64 channels: 128 becomes 64, and 0 leaves the aggregate
    // without an output stream.
    if (channels > 0)
      aggregate.outputStreams = {StreamDescription{std::min<std::uint32_t>(channels, 64), 0}};
    aggregate.canBeSystemDefault = false;
    DeviceRec& d = addDevice(aggregate, false);
    d.aggregate = true;
    d.composition = description;
    plugDevice(d);
    device = d.id;
    if (auto s = sessions.find(caller.owner); s != sessions.end())
      s->second.aggregates.push_back(aggregate.uid);
    commit();
  }
  logCall(Call::Op::CreateAggregate, st == status::kNoError ? device : 0, st, 0, description);
  return st;
}

OSStatus Model::World::destroyAggregate(ObjectID device) {
  std::unique_lock lk(mu);
  DeviceRec* d = deviceById(device);
  const OSStatus st = d && d->aggregate ? status::kNoError : status::kBadDevice;
  if (st == status::kNoError) {
    // The wait is handed the lock, so the device is looked up again afterwards rather than
    // trusting the old pointer. If it has gone by then, there is nothing left to remove.
    waitForCycle(lk, device);
    d = deviceById(device);
    if (d) {
      // The uid is copied because d refers to an element of devices, which the erase below
      // destroys, and the sessions are searched for it after that.
      const std::string uid = d->description.uid;
      unplugDevice(*d);
      std::erase_if(devices, [&](const DeviceRec& r) { return r.description.uid == uid; });
      for (auto& [id, s] : sessions) std::erase(s.aggregates, uid);
      repairDefaults();
      commit();
    }
  }
  logCall(Call::Op::DestroyAggregate, device, st);
  return st;
}

}  // namespace ostrel::simaudio
