// The model's sessions: the hardware calls of another process, and what a closed
// session leaves behind.
#include "platform/simaudio/internal/World.h"

namespace ostrel::simaudio {

// Opens and closes the sessions through which another process uses the model, and passes a
// session's hardware calls to the shared World, tagged with its id and pid where ownership
// matters. Closing first removes the session, its listeners and its I/O procedures under mu,
// waiting for a delivery or cycle in progress. Only then does it destroy the taps and aggregates
// it copied out, because destroyTap and destroyAggregate lock mu themselves. An unknown id is
// ignored.
void Model::World::closeSession(std::uint64_t id) {
  std::vector<ObjectID> taps;
  std::vector<std::string> aggregates;
  {
    std::unique_lock lk(mu);
    auto s = sessions.find(id);
    if (s == sessions.end()) return;
    taps = s->second.taps;
    aggregates = s->second.aggregates;
    sessions.erase(s);
    // Its listeners are not running once this returns, nor called again.
    std::erase_if(listeners, [&](const Listener& l) { return l.owner == id; });
    // A listener may close its own session from the notifier thread. Waiting there would be
    // waiting for itself, so the wait is skipped.
    if (std::this_thread::get_id() != notifier.get_id())
      notifyCv.wait(lk, [&] { return !(delivering && deliveringOwner == id); });
    // The procedures are marked stopped before the wait and erased after it, so a cycle in
    // progress does not lose a record it is using. With none started there is no need to wait.
    bool wasRunning = false;
    for (auto& [ioId, io] : ioProcs)
      if (io.owner == id) {
        wasRunning = wasRunning || io.started;
        io.started = false;
      }
    if (wasRunning) waitForCycle(lk, 0);
    std::erase_if(ioProcs, [&](const auto& kv) { return kv.second.owner == id; });
    for (auto it = processes.begin(); it != processes.end(); ++it) {
      if (std::find(it->sessions.begin(), it->sessions.end(), id) == it->sessions.end()) continue;
      std::erase(it->sessions, id);
      // A process lasts as long as its last session: with sessions 1 and 2, closing 1 leaves it in
      // place and closing 2 removes its object. The object goes first, since its id is read from
      // the record being erased.
      if (it->sessions.empty()) {
        removeObject(it->id);
        processes.erase(it);
      }
      // A session belongs to one process, and the erase above has made the iterator invalid, so
      // the loop must end here.
      break;
    }
    commit();
  }
  for (ObjectID tap : taps) destroyTap(tap);
  for (const std::string& uid : aggregates) {
    ObjectID device = 0;
    {
      // The uid is resolved only now, as the aggregate may already have been destroyed; it then
      // gives 0 and is skipped.
      std::lock_guard lk(mu);
      device = idOfUid(uid);
    }
    if (device != 0) destroyAggregate(device);
  }
}

// Returns null for a pid that is not positive or that is the model's own process. The caller owns
// the session, and destroying it closes it.
std::unique_ptr<Model::Session> Model::openSession(std::int32_t pid, std::string bundleId) {
  std::lock_guard lk(w_->mu);
  World& w = *w_;
  if (pid <= 0) return nullptr;
  if (const ProcRec* own = w.ownRec(); own && own->description.pid == pid) return nullptr;
  const std::uint64_t id = w.nextSession++;
  w.sessions[id].pid = pid;
  // Only a process that already has sessions can be joined. One that is merely described with the
  // same pid is left alone, and a new record is made beside it.
  auto joined = std::find_if(w.processes.begin(), w.processes.end(), [&](const ProcRec& p) {
    return !p.sessions.empty() && p.description.pid == pid;
  });
  if (joined != w.processes.end()) {
    // The first session's bundle id stays in force; the one given here is not used.
    joined->sessions.push_back(id);  // another connection of the same process
  } else {
    ProcRec r;
    r.description.pid = pid;
    r.description.bundleId = std::move(bundleId);
    r.sessions = {id};
    w.processes.push_back(std::move(r));
    // The record is plugged after it is stored, so that the id lands in the list's copy.
    w.plugProcess(w.processes.back());
    w.commit();
  }
  return std::unique_ptr<Session>(new Session(*this, id, pid));
}

// May block, since closing waits for a listener call or an I/O cycle in progress.
Model::Session::~Session() {
  model_.w_->closeSession(id_);
}

// Searches by session id rather than by pid, and gives 0 if no process holds this session.
ObjectID Model::Session::processObject() const {
  std::lock_guard lk(model_.w_->mu);
  for (const ProcRec& p : model_.w_->processes)
    if (std::find(p.sessions.begin(), p.sessions.end(), id_) != p.sessions.end()) return p.id;
  return 0;
}

bool Model::Session::hasProperty(ObjectID object, const PropertyAddress& address) {
  CORVALE_SESSION_GATE();
  return w_ref.hasProperty(object, address);
}

OSStatus Model::Session::isPropertySettable(ObjectID object, const PropertyAddress& address,
                                            bool& settable) {
  CORVALE_SESSION_GATE();
  return w_ref.isSettable(object, address, settable);
}

OSStatus Model::Session::getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                             std::uint32_t /*qualifierSize*/,
                                             const void* /*qualifier*/, std::uint32_t& size) {
  CORVALE_SESSION_GATE();
  return w_ref.dataSize(object, address, size);
}

// A null data pointer is passed on as a read without a buffer. The hook that read may supply runs
// after handOver, so the caller's size and data are filled in before it has any effect.
OSStatus Model::Session::getPropertyData(ObjectID object, const PropertyAddress& address,
                                         std::uint32_t qualifierSize, const void* qualifier,
                                         std::uint32_t& size, void* data) {
  CORVALE_SESSION_GATE();
  std::function<void()> hook;
  const TypedRead r =
      w_ref.read(object, address, qualifierSize, qualifier, size, data != nullptr, hook);
  handOver(r, size, data);
  if (hook) hook();
  return r.status;
}

OSStatus Model::Session::setPropertyData(ObjectID object, const PropertyAddress& address,
                                         std::uint32_t size, const void* data) {
  CORVALE_SESSION_GATE();
  WriteIn in;
  in.size = size;
  in.data = data;
  in.haveData = data != nullptr;
  return w_ref.set(object, address, in);
}

OSStatus Model::Session::addPropertyListener(ObjectID object, const PropertyAddress& address,
                                             PropertyListenerProc proc, void* client) {
  CORVALE_SESSION_GATE();
  return w_ref.addListener(Caller{id_, pid_}, object, address, proc, client);
}

OSStatus Model::Session::removePropertyListener(ObjectID object, const PropertyAddress& address,
                                                PropertyListenerProc proc, void* client) {
  CORVALE_SESSION_GATE();
  return w_ref.removeListener(Caller{id_, pid_}, object, address, proc, client);
}

OSStatus Model::Session::createProcessTap(const cf::Value& description, ObjectID& tap) {
  CORVALE_SESSION_GATE();
  return w_ref.createTap(Caller{id_, pid_}, description, tap);
}

OSStatus Model::Session::destroyProcessTap(ObjectID tap) {
  CORVALE_SESSION_GATE();
  return w_ref.destroyTap(tap);
}

OSStatus Model::Session::createAggregateDevice(const cf::Value& description, ObjectID& device) {
  CORVALE_SESSION_GATE();
  return w_ref.createAggregate(Caller{id_, pid_}, description, device);
}

OSStatus Model::Session::destroyAggregateDevice(ObjectID device) {
  CORVALE_SESSION_GATE();
  return w_ref.destroyAggregate(device);
}

OSStatus Model::Session::createIOProc(ObjectID device, IOProc proc, void* client, IOProcID& id) {
  CORVALE_SESSION_GATE();
  return w_ref.createIoProc(Caller{id_, pid_}, device, proc, client, false, id);
}

OSStatus Model::Session::startDevice(ObjectID device, IOProcID id) {
  CORVALE_SESSION_GATE();
  return w_ref.startIo(Caller{id_, pid_}, device, id);
}

OSStatus Model::Session::stopDevice(ObjectID device, IOProcID id) {
  CORVALE_SESSION_GATE();
  return w_ref.stopIo(Caller{id_, pid_}, device, id);
}

OSStatus Model::Session::destroyIOProc(ObjectID device, IOProcID id) {
  CORVALE_SESSION_GATE();
  return w_ref.destroyIoProc(Caller{id_, pid_}, device, id);
}

// Works as getPropertyData does, but returns the typed result instead of copying it into a
// caller's buffer. The hook still runs before the caller sees the result.
TypedRead Model::Session::readTyped(ObjectID object, const PropertyAddress& address,
                                    std::uint32_t qualifierSize, const void* qualifier,
                                    std::uint32_t size, bool haveData) {
  CORVALE_SESSION_GATE();
  std::function<void()> hook;
  TypedRead r = w_ref.read(object, address, qualifierSize, qualifier, size, haveData, hook);
  if (hook) hook();
  return r;
}

// Tells whether the property holds a reference rather than plain bytes. isValue is left unchanged
// when the lookup fails.
OSStatus Model::Session::valueKind(ObjectID object, const PropertyAddress& address, bool& isValue) {
  CORVALE_SESSION_GATE();
  std::lock_guard lk(w_ref.mu);
  Prop* prop;
  PropertyFault* fault;
  const OSStatus st = lookUp(w_ref.objects, w_ref.faults, object, address, prop, fault);
  if (st == status::kNoError) isValue = prop->isRef;
  return st;
}

// The bytes are borrowed for the call. haveData is passed separately because an empty vector
// cannot tell an empty write from one with no data.
OSStatus Model::Session::writeBytes(ObjectID object, const PropertyAddress& address,
                                    const cf::Bytes& bytes, bool haveData) {
  CORVALE_SESSION_GATE();
  WriteIn in;
  in.size = std::uint32_t(bytes.size());
  in.data = bytes.data();
  in.haveData = haveData;
  in.typed = true;
  return w_ref.set(object, address, in);
}

// The size given is that of a pointer, 8 bytes on a 64-bit platform, because a reference property
// is written as one. The value itself travels in in.value, which points at the caller's object for
// the length of the call.
OSStatus Model::Session::writeValue(ObjectID object, const PropertyAddress& address,
                                    const cf::Value& value) {
  CORVALE_SESSION_GATE();
  WriteIn in;
  in.size = sizeof(void*);
  in.haveData = true;
  in.typed = true;
  in.isValue = true;
  in.value = &value;
  return w_ref.set(object, address, in);
}

// There is no procedure or client pointer to call in this process, so both are null and the flag
// that createIOProc passes as false is true.
OSStatus Model::Session::createRemoteIOProc(ObjectID device, IOProcID& id) {
  CORVALE_SESSION_GATE();
  return w_ref.createIoProc(Caller{id_, pid_}, device, nullptr, nullptr, true, id);
}

void Model::Session::reportSilence(IOProcID id, bool silent) {
  std::lock_guard lk(model_.w_->mu);
  // The report is dropped unless the procedure still exists, belongs to this session and is
  // remote, so a late report after its destruction does nothing.
  auto it = model_.w_->ioProcs.find(id);
  if (it != model_.w_->ioProcs.end() && it->second.owner == id_ && it->second.remote)
    it->second.remoteSilent = silent;
}

// A snapshot taken under the lock; later changes to the device do not reach it. Channel counts
// keep stream order, so output streams of 2 and 6 channels give {2, 6}. An unknown device gives no
// layout.
std::optional<IoLayout> Model::Session::ioLayout(ObjectID device) const {
  std::lock_guard lk(model_.w_->mu);
  const DeviceRec* d = model_.w_->deviceById(device);
  if (!d) return std::nullopt;
  IoLayout layout;
  layout.sampleRate = d->description.sampleRate;
  layout.frames = d->description.bufferFrameSize;
  for (const StreamDescription& s : d->description.outputStreams)
    layout.outputChannels.push_back(s.channels);
  for (const StreamDescription& s : d->description.inputStreams)
    layout.inputChannels.push_back(s.channels);
  return layout;
}

// Replaces any earlier handler, and does nothing once the session is closed.
void Model::Session::onIoProcEnded(std::function<void(IOProcID)> handler) {
  std::lock_guard lk(model_.w_->mu);
  auto s = model_.w_->sessions.find(id_);
  if (s != model_.w_->sessions.end()) s->second.ioEnded = std::move(handler);
}

}  // namespace ostrel::simaudio
