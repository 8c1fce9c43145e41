// The model's I/O: I/O procedures, their start and stop, and the I/O thread that
// runs their cycles and the driver engine's.
#include "platform/simaudio/internal/World.h"

namespace ostrel::simaudio {

// Tells a session that the world ended one of its I/O procedures.
void Model::World::ioEnded(const IoProcRec& io) {
  // Owner 0 is what ownCaller() hands out for the model's own process, which has no session to
  // tell.
  if (io.owner == 0) return;
  auto s = sessions.find(io.owner);
  if (s != sessions.end() && s->second.ioEnded) s->second.ioEnded(io.id);
}

// Length of one I/O cycle: 480 frames at 48000 Hz give 0.01 s. A rate of zero or less would make
// the division meaningless, so it falls back to 10 ms.
double Model::World::periodSeconds(const DeviceRec& d) const {
  return d.description.sampleRate > 0
             ? double(d.description.bufferFrameSize) / d.description.sampleRate
             : 0.01;
}

// Lists each device with a started procedure once. The caller holds the lock; an empty result puts
// ioLoop() to sleep.
std::vector<ObjectID> Model::World::activeDevices() {
  std::vector<ObjectID> out;
  for (const auto& [id, io] : ioProcs)
    if (io.started && std::find(out.begin(), out.end(), io.device) == out.end())
      out.push_back(io.device);
  // The driver device can need cycles with no procedure on it, because its engine may be running
  // or have writers. An unplugged device keeps its record with id 0 and is left out.
  if (const DeviceRec* drv = driverDevice(); drv && drv->id != 0 && engine) {
    const bool writers = !writerSources().empty();
    if ((engine->running() || writers) && std::find(out.begin(), out.end(), drv->id) == out.end())
      out.push_back(drv->id);
  }
  return out;
}

// One I/O period of a device; the lock is released while procedures run.
void Model::World::runCycle(ObjectID device, std::unique_lock<std::mutex>& lk, double sampleTime) {
  DeviceRec* d = deviceById(device);
  if (!d) return;
  const std::uint32_t frames = d->description.bufferFrameSize;
  // Streams and procedures are copied while the lock is held, since other threads may change the
  // records once it is released for the calls.
  const std::vector<StreamDescription> outs = d->description.outputStreams,
                                       ins = d->description.inputStreams;
  std::vector<CycleProc> procs;
  for (const auto& [id, io] : ioProcs)
    if (io.started && io.device == device)
      procs.push_back({id, io.proc, io.client, io.remote, io.remoteSilent});
  std::vector<std::pair<IOProcID, bool>> results;
  if (!procs.empty()) {
    // Set before the lock is released, so a thread in waitForCycle() sees which device is busy. It
    // goes back to 0 under the lock, and then the waiters are woken.
    cycling = device;
    lk.unlock();
    results = callProcs(device, procs, frames, outs, ins, sampleTime);
    lk.lock();
    cycling = 0;
    cycleCv.notify_all();
  }
  bool ownSound = false;
  for (const auto& [id, silent] : results) {
    // The procedure may have been destroyed while the lock was released; its result is then
    // dropped.
    auto it = ioProcs.find(id);
    if (it == ioProcs.end()) continue;
    ++it->second.stats.calls;
    if (silent) ++it->second.stats.silentCalls;
    it->second.stats.lastFrames = frames;
    it->second.stats.lastOutputBuffers = std::uint32_t(outs.size());
    it->second.lastSilent = silent;
    if (it->second.owner == 0) ownSound = ownSound || !silent;
  }
  // The earlier pointer may be stale after the unlocked calls, so the device is looked up again by
  // id.
  d = deviceById(device);
  if (d && d->isDriver && engine) {
    ownSignal = ownSound;
    engineCycle();
  }
  commit();
}

// When the engine's cycle returns true, its virtual rate is copied to the driver device. The
// commit at the end of runCycle() then renders it as the nominal rate.
void Model::World::engineCycle() {
  syncEngine();
  if (engine->cycle(hostNow())) {
    if (DeviceRec* drv = driverDevice()) drv->description.sampleRate = engine->virtualRate();
  }
}

// Runs without the world's lock and works on copies, so a procedure can call back into the model.
// The procedures of one cycle share one set of buffers and one host time.
std::vector<std::pair<IOProcID, bool>> Model::World::callProcs(
    ObjectID device, const std::vector<CycleProc>& procs, std::uint32_t frames,
    const std::vector<StreamDescription>& outs, const std::vector<StreamDescription>& ins,
    double sampleTime) {
  auto channels = [](const std::vector<StreamDescription>& streams) {
    std::vector<std::uint32_t> out;
    for (const StreamDescription& s : streams) out.push_back(s.channels);
    return out;
  };
  IoBuffers buffers(channels(ins), channels(outs), frames);
  const std::uint64_t host = hostNow();
  std::vector<std::pair<IOProcID, bool>> results;
  for (const CycleProc& p : procs) {
    if (p.remote) {  // it ran in its own process
      results.emplace_back(p.id, p.remoteSilent);
      continue;
    }
    results.emplace_back(p.id, buffers.call(p.proc, p.client, device, sampleTime, host));
  }
  return results;
}

void Model::World::ioLoop() {
  std::unique_lock lk(mu);
  std::map<ObjectID, Clock::time_point> due;
  // Entries stay when a device goes idle, so its sample time carries on from the old value when
  // I/O starts again.
  std::map<ObjectID, double> sampleTimes;
  while (!stopping) {
    const std::vector<ObjectID> active = activeDevices();
    // An idle device loses its due time, so on restart its first cycle comes a full period later.
    std::erase_if(due, [&](const auto& kv) {
      return std::find(active.begin(), active.end(), kv.first) == active.end();
    });
    if (active.empty()) {
      // The wait has no predicate: the loop tests stopping and the active devices again after each
      // wakeup, and commit() gives the signal when something changed.
      ioCv.wait(lk);
      continue;
    }
    const auto now = Clock::now();
    for (ObjectID id : active)
      if (!due.count(id)) {
        const DeviceRec* d = deviceById(id);
        due[id] = now + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(d ? periodSeconds(*d) : 0.01));
      }
    auto next = std::min_element(due.begin(), due.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (now < next->second) {
      ioCv.wait_until(lk, next->second);
      continue;
    }
    const ObjectID id = next->first;
    const DeviceRec* d = deviceById(id);
    // The next due time is the old one plus a period, or now if that has passed. Due at 100 ms
    // with a 10 ms period and reached at 135 ms, the device is next due at 135, not 110.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(d ? periodSeconds(*d) : 0.01));
    // Read before the cycle, because runCycle() releases the lock and d may not outlive that.
    const std::uint32_t frames = d ? d->description.bufferFrameSize : 0;
    // A late period is not made up in a burst.
    next->second = std::max(next->second + period, now);
    double& st = sampleTimes[id];
    runCycle(id, lk, st);
    st += frames;
  }
}

// Waits until no I/O cycle runs on the device (not when called from a procedure).
void Model::World::waitForCycle(std::unique_lock<std::mutex>& lk, ObjectID device) {
  // A procedure that stops or destroys I/O from inside its own cycle would otherwise wait for
  // itself forever.
  if (std::this_thread::get_id() == io.get_id()) return;
  cycleCv.wait(lk, [&] { return cycling == 0 || (device != 0 && cycling != device); });
}

// Whether `it` is an I/O procedure of `caller` on `device`.
bool Model::World::ownsIoProc(std::map<IOProcID, IoProcRec>::const_iterator it, ObjectID device,
                              Caller caller) const {
  // The end test comes first, so an unknown id is not dereferenced. Another caller's procedure
  // fails in the same way as an unknown one.
  return it != ioProcs.end() && it->second.device == device && it->second.owner == caller.owner;
}

// A remote procedure may come with a null proc, because callProcs() does not call it here. The id
// is written only on success.
OSStatus Model::World::createIoProc(Caller caller, ObjectID device, IOProc proc, void* client,
                                    bool remote, IOProcID& id) {
  std::lock_guard lk(mu);
  OSStatus st = status::kNoError;
  if (!deviceById(device))
    st = status::kBadDevice;
  else if (!proc && !remote)
    st = status::kIllegalOperation;
  else {
    IoProcRec r;
    r.id = nextIoProc++;
    r.device = device;
    r.proc = proc;
    r.client = client;
    r.owner = caller.owner;
    r.remote = remote;
    ioProcs[r.id] = r;
    id = r.id;
  }
  logCall(Call::Op::CreateIOProc, device, st, st == status::kNoError ? id : 0);
  return st;
}

// Starting a procedure that is already started succeeds and changes nothing. A hogPid of -1 lets
// any process start; otherwise only the holder may.
OSStatus Model::World::startIo(Caller caller, ObjectID device, IOProcID id) {
  std::lock_guard lk(mu);
  OSStatus st = status::kNoError;
  const DeviceRec* d = deviceById(device);
  auto it = ioProcs.find(id);
  if (!d)
    st = status::kBadDevice;
  else if (!ownsIoProc(it, device, caller))
    st = status::kIllegalOperation;
  else if (!d->description.alive)
    st = status::kBadDevice;
  else if (d->description.hogPid != -1 && d->description.hogPid != caller.pid)
    st = status::kPermissions;
  else if (!it->second.started) {
    it->second.started = true;
    // The commit also wakes the I/O thread, which may be asleep with no active device.
    commit();
  }
  logCall(Call::Op::StartDevice, device, st, id);
  return st;
}

OSStatus Model::World::stopIo(Caller caller, ObjectID device, IOProcID id) {
  std::unique_lock lk(mu);
  OSStatus st = status::kNoError;
  auto it = ioProcs.find(id);
  if (!deviceById(device))
    st = status::kBadDevice;
  else if (!ownsIoProc(it, device, caller))
    st = status::kIllegalOperation;
  else if (!it->second.started)
    st = status::kNotRunning;
  else {
    // Cleared before the wait, so no later cycle picks the procedure up while the current one
    // finishes.
    it->second.started = false;
    commit();
    waitForCycle(lk, device);
  }
  logCall(Call::Op::StopDevice, device, st, id);
  return st;
}

OSStatus Model::World::destroyIoProc(Caller caller, ObjectID device, IOProcID id) {
  std::unique_lock lk(mu);
  OSStatus st = status::kNoError;
  auto it = ioProcs.find(id);
  if (!deviceById(device))
    st = status::kBadDevice;
  else if (!ownsIoProc(it, device, caller))
    st = status::kIllegalOperation;
  else {
    // Read before the erase, which invalidates the iterator.
    const bool wasStarted = it->second.started;
    ioProcs.erase(it);
    if (wasStarted) {
      commit();
      waitForCycle(lk, device);
    }
  }
  logCall(Call::Op::DestroyIOProc, device, st, id);
  return st;
}

}  // namespace ostrel::simaudio
