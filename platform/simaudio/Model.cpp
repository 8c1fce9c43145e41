#include "platform/simaudio/Model.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/cf/PropertyList.h"
#include "platform/cf/Uuid.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/Paths.h"
#include "platform/simaudio/DriverEngine.h"
#include "platform/simaudio/IoBuffers.h"

namespace ostrel::simaudio {

namespace {

using Clock = std::chrono::steady_clock;

// A long-running world keeps only the recent calls.
constexpr std::size_t kCallLogLimit = 1u << 16;

struct Key {
  std::uint32_t selector = 0;
  std::uint32_t scope = 0;
  std::uint32_t element = 0;
  auto operator<=>(const Key&) const = default;
};

Key keyOf(const PropertyAddress& a) {
  return Key{a.selector, a.scope, a.element};
}
PropertyAddress addressOf(const Key& k) {
  return PropertyAddress{k.selector, k.scope, k.element};
}

// A stored property value: raw bytes, or one reference-counted value.
struct Prop {
  bool isRef = false;
  cf::Bytes raw;
  cf::Value ref;
  bool settable = false;
  std::uint32_t itemSize = 0;  // lists: a short read returns whole items

  bool sameValue(const Prop& o) const {
    return isRef == o.isRef && raw == o.raw && (!isRef || ref == o.ref);
  }
};

template <class T>
Prop rawProp(T value, bool settable = false) {
  Prop p;
  p.raw.resize(sizeof(T));
  std::memcpy(p.raw.data(), &value, sizeof(T));
  p.settable = settable;
  return p;
}

Prop listProp(const std::vector<ObjectID>& ids) {
  Prop p;
  p.raw.resize(ids.size() * 4);
  if (!ids.empty()) std::memcpy(p.raw.data(), ids.data(), p.raw.size());
  p.itemSize = 4;
  return p;
}

Prop refProp(cf::Value v, bool settable = false) {
  Prop p;
  p.isRef = true;
  p.ref = std::move(v);
  p.settable = settable;
  return p;
}

Prop stringProp(const std::string& s) {
  return refProp(cf::Value::string(s));
}
Prop dataProp(cf::Bytes b, bool settable = false) {
  return refProp(cf::Value::data(std::move(b)), settable);
}

template <class T>
T readAs(const void* data) {
  T v;
  std::memcpy(&v, data, sizeof(T));
  return v;
}

// The layout of a stream configuration: count, padding, 16-byte buffers.
Prop streamConfiguration(const std::vector<StreamDescription>& streams) {
  Prop p;
  p.raw.assign(8 + 16 * streams.size(), 0);
  const auto count = std::uint32_t(streams.size());
  std::memcpy(p.raw.data(), &count, 4);
  for (std::size_t i = 0; i < streams.size(); ++i)
    std::memcpy(p.raw.data() + 8 + 16 * i, &streams[i].channels, 4);
  return p;
}

enum class Kind : std::uint8_t { System, Device, Stream, Control, Process, Tap };

struct Object {
  ObjectID id = 0;
  Kind kind = Kind::System;
  std::map<Key, Prop> props;
  std::string deviceUid;      // devices, streams and controls: the device
  std::uint32_t element = 0;  // controls: the channel
};

struct DeviceRec {
  DeviceDescription description;
  ObjectID id = 0;  // 0 while unplugged
  std::vector<ObjectID> outStreams, inStreams, controls;
  std::map<std::uint32_t, float> volumes;  // element -> scalar
  bool aggregate = false;
  cf::Value composition;
  bool isDriver = false;
};

// Who makes a hardware call: the model's own caller (owner 0) or a session.
struct Caller {
  std::uint64_t owner = 0;
  std::int32_t pid = -1;
};

struct ProcRec {
  ProcessDescription description;
  ObjectID id = 0;
  bool own = false;
  std::vector<std::uint64_t> sessions;  // a connected client: its sessions
};

struct IoProcRec {
  IOProcID id = 0;
  ObjectID device = 0;
  IOProc proc = nullptr;
  void* client = nullptr;
  bool started = false;
  bool lastSilent = true;
  IoProcStats stats;
  std::uint64_t owner = 0;
  bool remote = false;  // run by the client itself, which reports its silence
  bool remoteSilent = true;
};

struct Listener {
  ObjectID object = 0;
  PropertyAddress address;
  PropertyListenerProc proc = nullptr;
  void* client = nullptr;
  std::uint64_t owner = 0;
};

struct Delivery {
  ObjectID object = 0;
  PropertyListenerProc proc = nullptr;
  void* client = nullptr;
  std::uint64_t owner = 0;
  std::vector<PropertyAddress> addresses;
};

struct SessionRec {
  std::int32_t pid = 0;
  std::function<void(IOProcID)> ioEnded;
  std::vector<ObjectID> taps;
  std::vector<std::string> aggregates;  // UIDs
};

struct Hook {
  ObjectID object = 0;
  Key key;
  unsigned remaining = 0;
  std::function<void()> fn;
};

bool matches(const PropertyAddress& registered, const PropertyAddress& changed) {
  return (registered.selector == kWildcard || registered.selector == changed.selector) &&
         (registered.scope == kWildcard || registered.scope == changed.scope) &&
         (registered.element == kWildcardElement || registered.element == changed.element);
}

std::uint64_t hostNow() {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

std::string codeText(std::uint32_t c) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const char ch = char((c >> (24 - 8 * i)) & 0xFF);
    s[i] = (ch >= 0x20 && ch < 0x7F) ? ch : '?';
  }
  return s;
}

// A write as it arrives: from an in-process caller (the bytes at `data`, or for
// a value property a reference there), or typed from another process.
struct WriteIn {
  std::uint32_t size = 0;
  const void* data = nullptr;
  bool haveData = false;
  bool typed = false;
  bool isValue = false;  // typed: one value rather than bytes
  const cf::Value* value = nullptr;
};

}  // namespace

struct Model::World {
  // --- guarded by mu ---
  mutable std::mutex mu;
  Scenario scenario;
  std::map<ObjectID, Object> objects;
  std::vector<DeviceRec> devices;  // list order
  std::vector<ProcRec> processes;  // own first
  std::map<IOProcID, IoProcRec> ioProcs;
  IOProcID nextIoProc = 1;
  ObjectID nextId = 2;
  std::string defaultOutput, defaultSystemOutput;  // UIDs
  std::uint32_t restarts = 0;
  std::unique_ptr<driver::Engine> engine;
  bool ownSignal = false;  // the caller's procedures on the driver wrote sound
  std::vector<Listener> listeners;
  std::vector<std::pair<ObjectID, PropertyAddress>> changes;
  std::map<std::pair<ObjectID, Key>, PropertyFault> faults;
  std::vector<Hook> hooks;
  std::deque<Call> log;  // the most recent kCallLogLimit calls
  std::map<std::uint64_t, SessionRec> sessions;
  std::uint64_t nextSession = 1;

  // notification thread
  std::deque<Delivery> queue;
  bool delivering = false;
  PropertyListenerProc deliveringProc = nullptr;
  void* deliveringClient = nullptr;
  std::uint64_t deliveringOwner = 0;
  std::condition_variable notifyCv;  // queue and delivery state
  // I/O thread
  ObjectID cycling = 0;
  std::condition_variable ioCv;     // wake the I/O thread
  std::condition_variable cycleCv;  // a cycle ended
  bool stopping = false;
  std::thread notifier, io;

  // --- hang switch, its own lock ---
  mutable std::mutex gateMu;
  mutable std::condition_variable gateCv;
  bool hung = false;
  std::size_t blocked = 0;
  std::size_t active = 0;

  // ---------------------------------------------------------------- objects
  ObjectID allocate(ObjectID wanted = 0) {
    if (wanted > kSystemObject && !objects.count(wanted)) {
      nextId = std::max(nextId, wanted + 1);
      return wanted;
    }
    while (objects.count(nextId)) ++nextId;
    return nextId++;
  }

  Object& makeObject(Kind kind, ObjectID wanted = 0) {
    const ObjectID id = allocate(wanted);
    Object& o = objects[id];
    o.id = id;
    o.kind = kind;
    return o;
  }

  void removeObject(ObjectID id) {
    objects.erase(id);
    std::erase_if(listeners, [&](const Listener& l) { return l.object == id; });
    for (auto it = faults.begin(); it != faults.end();)
      it = it->first.first == id ? faults.erase(it) : std::next(it);
    std::erase_if(hooks, [&](const Hook& h) { return h.object == id; });
  }

  Object* object(ObjectID id) {
    auto it = objects.find(id);
    return it == objects.end() ? nullptr : &it->second;
  }

  DeviceRec* deviceByUid(std::string_view uid) {
    for (DeviceRec& d : devices)
      if (d.description.uid == uid) return &d;
    return nullptr;
  }
  DeviceRec* deviceById(ObjectID id) {
    if (id == 0) return nullptr;
    for (DeviceRec& d : devices)
      if (d.id == id) return &d;
    return nullptr;
  }
  DeviceRec* driverDevice() {
    for (DeviceRec& d : devices)
      if (d.isDriver) return &d;
    return nullptr;
  }
  ProcRec* processByPid(std::int32_t pid) {
    for (ProcRec& p : processes)
      if (p.description.pid == pid) return &p;
    return nullptr;
  }
  ProcRec* ownRec() {
    return !processes.empty() && processes.front().own ? &processes.front() : nullptr;
  }
  const ProcRec* ownRec() const {
    return !processes.empty() && processes.front().own ? &processes.front() : nullptr;
  }
  Caller ownCaller() const {
    const ProcRec* own = ownRec();
    return Caller{0, own ? own->description.pid : -1};
  }
  // Tells a session that the world ended one of its I/O procedures.
  void ioEnded(const IoProcRec& io) {
    if (io.owner == 0) return;
    auto s = sessions.find(io.owner);
    if (s != sessions.end() && s->second.ioEnded) s->second.ioEnded(io.id);
  }
  ObjectID idOfUid(std::string_view uid) {
    const DeviceRec* d = deviceByUid(uid);
    return d ? d->id : 0;
  }

  // Records a changed value; listeners hear of it at the next flush.
  void put(Object& o, const Key& k, Prop p) {
    auto it = o.props.find(k);
    if (it != o.props.end() && it->second.sameValue(p) && it->second.settable == p.settable &&
        it->second.itemSize == p.itemSize)
      return;
    const bool changed = it == o.props.end() || !it->second.sameValue(p);
    o.props[k] = std::move(p);
    if (changed) changes.emplace_back(o.id, addressOf(k));
  }

  // ---------------------------------------------------------------- devices
  void plugDevice(DeviceRec& d, ObjectID wanted = 0) {
    Object& dev = makeObject(Kind::Device, wanted);
    dev.deviceUid = d.description.uid;
    d.id = dev.id;
    d.outStreams.clear();
    d.inStreams.clear();
    d.controls.clear();
    for (std::size_t i = 0; i < d.description.outputStreams.size(); ++i) {
      Object& s = makeObject(Kind::Stream);
      s.deviceUid = d.description.uid;
      put(s, {selector::kClass, scope::kGlobal, 0}, rawProp(classid::kStream));
      put(s, {selector::kTerminalType, scope::kGlobal, 0},
          rawProp(d.description.outputStreams[i].terminal));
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
        c.element = e;
        put(c, {selector::kClass, scope::kGlobal, 0}, rawProp(classid::kVolumeControl));
        put(c, {selector::kControlScope, scope::kGlobal, 0}, rawProp(scope::kOutput));
        put(c, {selector::kControlElement, scope::kGlobal, 0}, rawProp(e));
        d.controls.push_back(c.id);
      }
    }
  }

  void unplugDevice(DeviceRec& d) {
    if (d.id == 0) return;
    for (ObjectID s : d.outStreams) removeObject(s);
    for (ObjectID s : d.inStreams) removeObject(s);
    for (ObjectID c : d.controls) removeObject(c);
    removeObject(d.id);
    for (auto it = ioProcs.begin(); it != ioProcs.end();) {
      if (it->second.device != d.id) {
        ++it;
        continue;
      }
      ioEnded(it->second);
      it = ioProcs.erase(it);
    }
    d.id = 0;
    d.outStreams.clear();
    d.inStreams.clear();
    d.controls.clear();
  }

  DeviceRec& addDevice(const DeviceDescription& description, bool isDriver) {
    DeviceRec d;
    d.description = description;
    d.isDriver = isDriver;
    for (std::uint32_t e : description.volume.elements)
      d.volumes[e] = std::clamp(description.volume.level, 0.0f, 1.0f);
    if (d.description.sampleRates.empty()) d.description.sampleRates = {d.description.sampleRate};
    devices.push_back(std::move(d));
    return devices.back();
  }

  bool canBeDefault(const DeviceRec& d, bool system) const {
    return d.id != 0 && d.description.alive &&
           (system ? d.description.canBeSystemDefault : d.description.canBeDefault) &&
           d.description.outputChannels() > 0;
  }

  // A default whose device went away moves to the first device that can take it.
  void repairDefaults() {
    auto repair = [&](std::string& uid, bool system) {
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

  // ------------------------------------------------------------ processes
  void plugProcess(ProcRec& p) {
    Object& o = makeObject(Kind::Process);
    p.id = o.id;
  }

  // Whether an I/O procedure belongs to the process.
  static bool runs(const ProcRec& p, const IoProcRec& io) {
    if (p.own) return io.owner == 0;
    return std::find(p.sessions.begin(), p.sessions.end(), io.owner) != p.sessions.end();
  }

  std::vector<ObjectID> processDevices(const ProcRec& p, std::uint32_t scope) {
    std::vector<ObjectID> out;
    auto add = [&](ObjectID id) {
      if (id != 0 && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    };
    if (p.own || !p.sessions.empty()) {
      for (const auto& [id, io] : ioProcs) {
        if (!io.started || !runs(p, io)) continue;
        const DeviceRec* d = deviceById(io.device);
        if (!d) continue;
        const bool out = !d->description.outputStreams.empty(),
                   in = !d->description.inputStreams.empty();
        if ((scope == scope::kOutput && out) || (scope == scope::kInput && in) ||
            scope == scope::kGlobal)
          add(io.device);
      }
      return out;
    }
    if (scope != scope::kInput)
      for (const std::string& uid : p.description.outputDevices) add(idOfUid(uid));
    if (scope != scope::kOutput)
      for (const std::string& uid : p.description.inputDevices) add(idOfUid(uid));
    return out;
  }

  // --------------------------------------------------------------- driver
  std::optional<driver::Target> targetFor(const std::string& uid) {
    const DeviceRec* d = deviceByUid(uid);
    if (!d || d->id == 0 || d->isDriver) return std::nullopt;
    driver::Target t;
    t.id = d->id;
    t.sampleRate = d->description.sampleRate;
    t.bufferFrames = d->description.bufferFrameSize;
    if (!d->description.alive)
      t.startStatus = status::kBadDevice;
    else if (d->description.hogPid != -1)
      t.startStatus = status::kPermissions;
    return t;
  }

  std::vector<driver::WriterSource> writerSources() {
    std::vector<driver::WriterSource> out;
    const DeviceRec* drv = driverDevice();
    if (!drv || drv->id == 0) return out;
    for (ProcRec& p : processes) {
      const std::vector<ObjectID> devs = processDevices(p, scope::kOutput);
      if (std::find(devs.begin(), devs.end(), drv->id) == devs.end()) continue;
      bool signal = p.description.signal;
      if (p.own) {
        signal = ownSignal;
      } else if (!p.sessions.empty()) {
        signal = false;
        for (const auto& [id, io] : ioProcs)
          signal = signal || (io.started && io.device == drv->id && runs(p, io) && !io.lastSilent);
      }
      out.push_back({p.description.pid, signal});
    }
    return out;
  }

  void syncEngine() {
    if (!engine) return;
    if (const auto& c = engine->control()) engine->retarget(targetFor(c->targetUid));
    engine->setWriters(writerSources());
  }

  // ------------------------------------------------------------ rendering
  void renderDevice(DeviceRec& d) {
    Object* o = object(d.id);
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
    put(*o, {selector::kActualSampleRate, g, 0}, rawProp(s.sampleRate + s.actualRateOffset));
    {
      Prop rates;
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
      const std::uint32_t pair[2] = {s.preferredLeft, s.preferredRight};
      Prop p;
      p.raw.resize(8);
      std::memcpy(p.raw.data(), pair, 8);
      p.settable = true;
      put(*o, {selector::kPreferredStereoChannels, out, 0}, std::move(p));
    }
    put(*o, {selector::kHogMode, g, 0}, rawProp(s.hogPid));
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
      auto it = d.volumes.find(co->element);
      put(*co, {selector::kScalarValue, g, 0},
          rawProp(it == d.volumes.end() ? 0.0f : it->second, true));
    }
    if (d.isDriver && engine) renderDriver(*o);
  }

  void renderDriver(Object& o) {
    const std::uint32_t g = scope::kGlobal;
    Prop cust;
    cust.raw = driver::Engine::customPropertyInfo();
    put(o, {selector::kCustomPropertyInfo, g, 0}, std::move(cust));
    put(o, {selector::kDriverBuildIdentity, g, 0},
        dataProp(engine->buildIdentity(scenario.driver.contractId)));
    put(o, {selector::kDriverClientSafety, g, 0}, dataProp(engine->clientSafety()));
    put(o, {selector::kDriverSourceActivity, g, 0}, dataProp(engine->sourceActivity()));
    put(o, {selector::kDriverVolumeState, g, 0}, dataProp(engine->volumeState()));
    put(o, {selector::kDriverGuardedScalar, g, 0}, dataProp(engine->guardedScalar(), true));
    cf::Bytes control(driver::kEngineControlSize, 0);
    if (!lastControl.empty()) control = lastControl;
    put(o, {selector::kDriverEngineControl, g, 0}, dataProp(std::move(control), true));
    put(o, {selector::kDriverEngineStats, g, 0}, dataProp(engine->stats()));
    put(o, {selector::kDriverReservedCt, g, 0}, dataProp({}));
    put(o, {selector::kDriverReservedPcm, g, 0}, dataProp({}));
  }

  void renderProcess(ProcRec& p) {
    Object* o = object(p.id);
    if (!o) return;
    const std::uint32_t g = scope::kGlobal;
    const std::vector<ObjectID> outs = processDevices(p, scope::kOutput);
    const std::vector<ObjectID> ins = processDevices(p, scope::kInput);
    const std::vector<ObjectID> all = processDevices(p, scope::kGlobal);
    put(*o, {selector::kClass, g, 0}, rawProp(classid::kProcess));
    put(*o, {selector::kProcessPid, g, 0}, rawProp(p.description.pid));
    put(*o, {selector::kProcessBundleId, g, 0}, stringProp(p.description.bundleId));
    put(*o, {selector::kProcessRunning, g, 0},
        rawProp(p.description.reportedRunning.value_or(all.empty() ? 0 : 1)));
    put(*o, {selector::kProcessRunningInput, g, 0}, rawProp(std::uint32_t(ins.empty() ? 0 : 1)));
    put(*o, {selector::kProcessRunningOutput, g, 0}, rawProp(std::uint32_t(outs.empty() ? 0 : 1)));
    put(*o, {selector::kProcessDevices, scope::kOutput, 0}, listProp(outs));
    put(*o, {selector::kProcessDevices, scope::kInput, 0}, listProp(ins));
    put(*o, {selector::kProcessDevices, g, 0}, listProp(all));
  }

  void renderSystem() {
    Object& sys = objects[kSystemObject];
    const std::uint32_t g = scope::kGlobal;
    std::vector<ObjectID> devs, procs;
    for (const DeviceRec& d : devices)
      if (d.id != 0) devs.push_back(d.id);
    for (const ProcRec& p : processes)
      if (p.id != 0) procs.push_back(p.id);
    put(sys, {selector::kClass, g, 0}, rawProp(classid::kSystem));
    put(sys, {selector::kDevices, g, 0}, listProp(devs));
    put(sys, {selector::kDefaultOutput, g, 0}, rawProp(idOfUid(defaultOutput), true));
    put(sys, {selector::kDefaultSystemOutput, g, 0}, rawProp(idOfUid(defaultSystemOutput), true));
    put(sys, {selector::kProcesses, g, 0}, listProp(procs));
    put(sys, {selector::kTranslatePidToProcess, g, 0}, rawProp(ObjectID(0)));
    put(sys, {selector::kServiceRestarted, g, 0}, rawProp(restarts));
  }

  void render() {
    syncEngine();
    renderSystem();
    for (DeviceRec& d : devices) renderDevice(d);
    for (ProcRec& p : processes) renderProcess(p);
  }

  // Renders the world and queues the batches of changes for the listeners.
  void commit() {
    render();
    flush();
    ioCv.notify_all();
  }

  void flush() {
    if (changes.empty()) return;
    std::vector<std::pair<ObjectID, PropertyAddress>> batch;
    batch.swap(changes);
    enqueue(batch);
  }

  void enqueue(const std::vector<std::pair<ObjectID, PropertyAddress>>& batch) {
    // One call per (object, listener procedure, client), with every matching address.
    std::vector<Delivery> out;
    for (const Listener& l : listeners) {
      for (const auto& [obj, addr] : batch) {
        if (obj != l.object || !matches(l.address, addr)) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const Delivery& d) {
          return d.object == obj && d.proc == l.proc && d.client == l.client && d.owner == l.owner;
        });
        if (it == out.end()) {
          out.push_back(Delivery{obj, l.proc, l.client, l.owner, {}});
          it = std::prev(out.end());
        }
        if (std::find(it->addresses.begin(), it->addresses.end(), addr) == it->addresses.end())
          it->addresses.push_back(addr);
      }
    }
    if (out.empty()) return;
    for (Delivery& d : out) queue.push_back(std::move(d));
    notifyCv.notify_all();
  }

  cf::Bytes lastControl;

  // ------------------------------------------------------------- threads
  void notificationLoop() {
    std::unique_lock lk(mu);
    while (true) {
      notifyCv.wait(lk, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      Delivery d = std::move(queue.front());
      queue.pop_front();
      // A listener removed after the batch was queued hears nothing more.
      std::vector<PropertyAddress> addrs;
      for (const PropertyAddress& a : d.addresses)
        for (const Listener& l : listeners)
          if (l.object == d.object && l.proc == d.proc && l.client == d.client &&
              l.owner == d.owner && matches(l.address, a)) {
            addrs.push_back(a);
            break;
          }
      if (addrs.empty()) {
        notifyCv.notify_all();
        continue;
      }
      delivering = true;
      deliveringProc = d.proc;
      deliveringClient = d.client;
      deliveringOwner = d.owner;
      lk.unlock();
      d.proc(d.object, std::uint32_t(addrs.size()), addrs.data(), d.client);
      lk.lock();
      delivering = false;
      deliveringProc = nullptr;
      deliveringClient = nullptr;
      deliveringOwner = 0;
      notifyCv.notify_all();
    }
  }

  double periodSeconds(const DeviceRec& d) const {
    return d.description.sampleRate > 0
               ? double(d.description.bufferFrameSize) / d.description.sampleRate
               : 0.01;
  }

  std::vector<ObjectID> activeDevices() {
    std::vector<ObjectID> out;
    for (const auto& [id, io] : ioProcs)
      if (io.started && std::find(out.begin(), out.end(), io.device) == out.end())
        out.push_back(io.device);
    if (const DeviceRec* drv = driverDevice(); drv && drv->id != 0 && engine) {
      const bool writers = !writerSources().empty();
      if ((engine->running() || writers) && std::find(out.begin(), out.end(), drv->id) == out.end())
        out.push_back(drv->id);
    }
    return out;
  }

  struct CycleProc {
    IOProcID id;
    IOProc proc;
    void* client;
    bool remote;
    bool remoteSilent;
  };

  // One I/O period of a device; the lock is released while procedures run.
  void runCycle(ObjectID device, std::unique_lock<std::mutex>& lk, double sampleTime) {
    DeviceRec* d = deviceById(device);
    if (!d) return;
    const std::uint32_t frames = d->description.bufferFrameSize;
    const std::vector<StreamDescription> outs = d->description.outputStreams,
                                         ins = d->description.inputStreams;
    std::vector<CycleProc> procs;
    for (const auto& [id, io] : ioProcs)
      if (io.started && io.device == device)
        procs.push_back({id, io.proc, io.client, io.remote, io.remoteSilent});
    std::vector<std::pair<IOProcID, bool>> results;
    if (!procs.empty()) {
      cycling = device;
      lk.unlock();
      results = callProcs(device, procs, frames, outs, ins, sampleTime);
      lk.lock();
      cycling = 0;
      cycleCv.notify_all();
    }
    bool ownSound = false;
    for (const auto& [id, silent] : results) {
      auto it = ioProcs.find(id);
      if (it == ioProcs.end()) continue;
      ++it->second.stats.calls;
      if (silent) ++it->second.stats.silentCalls;
      it->second.stats.lastFrames = frames;
      it->second.stats.lastOutputBuffers = std::uint32_t(outs.size());
      it->second.lastSilent = silent;
      if (it->second.owner == 0) ownSound = ownSound || !silent;
    }
    d = deviceById(device);
    if (d && d->isDriver && engine) {
      ownSignal = ownSound;
      engineCycle();
    }
    commit();
  }

  void engineCycle() {
    syncEngine();
    if (engine->cycle(hostNow())) {
      if (DeviceRec* drv = driverDevice()) drv->description.sampleRate = engine->virtualRate();
    }
  }

  static std::vector<std::pair<IOProcID, bool>> callProcs(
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

  void ioLoop() {
    std::unique_lock lk(mu);
    std::map<ObjectID, Clock::time_point> due;
    std::map<ObjectID, double> sampleTimes;
    while (!stopping) {
      const std::vector<ObjectID> active = activeDevices();
      std::erase_if(due, [&](const auto& kv) {
        return std::find(active.begin(), active.end(), kv.first) == active.end();
      });
      if (active.empty()) {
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
      auto next = std::min_element(
          due.begin(), due.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
      if (now < next->second) {
        ioCv.wait_until(lk, next->second);
        continue;
      }
      const ObjectID id = next->first;
      const DeviceRec* d = deviceById(id);
      const auto period = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(d ? periodSeconds(*d) : 0.01));
      const std::uint32_t frames = d ? d->description.bufferFrameSize : 0;
      // A late period is not made up in a burst.
      next->second = std::max(next->second + period, now);
      double& st = sampleTimes[id];
      runCycle(id, lk, st);
      st += frames;
    }
  }

  // Waits until no I/O cycle runs on the device (not when called from a procedure).
  void waitForCycle(std::unique_lock<std::mutex>& lk, ObjectID device) {
    if (std::this_thread::get_id() == io.get_id()) return;
    cycleCv.wait(lk, [&] { return cycling == 0 || (device != 0 && cycling != device); });
  }

  void logCall(Call c) {
    c.thread = std::this_thread::get_id();
    log.push_back(std::move(c));
    if (log.size() > kCallLogLimit) log.pop_front();
  }

  // Whether `it` is an I/O procedure of `caller` on `device`.
  bool ownsIoProc(std::map<IOProcID, IoProcRec>::const_iterator it, ObjectID device,
                  Caller caller) const {
    return it != ioProcs.end() && it->second.device == device && it->second.owner == caller.owner;
  }

  // Logs a call on one property of an object.
  void logCall(Call::Op op, ObjectID object, const PropertyAddress& address, OSStatus st) {
    Call c;
    c.op = op;
    c.object = object;
    c.address = address;
    c.status = st;
    logCall(std::move(c));
  }

  // Logs a call on an object, with the procedure or description it concerned.
  void logCall(Call::Op op, ObjectID object, OSStatus st, IOProcID ioProc = 0,
               const cf::Value& value = cf::Value()) {
    Call c;
    c.op = op;
    c.object = object;
    c.status = st;
    c.ioProc = ioProc;
    c.value = value;
    logCall(std::move(c));
  }

  // Applies a write to the world; the caller holds the lock and commits.
  OSStatus write(Object& o, const Key& k, const cf::Bytes& raw, const cf::Value& ref, float drift);

  // --- Hardware calls for a caller; each takes the lock (the gate is the caller's) ---
  bool hasProperty(ObjectID object, const PropertyAddress& address);
  OSStatus isSettable(ObjectID object, const PropertyAddress& address, bool& settable);
  OSStatus dataSize(ObjectID object, const PropertyAddress& address, std::uint32_t& size);
  // `hook` receives an after-read hook due now; run it once the read is handed over.
  TypedRead read(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                 const void* qualifier, std::uint32_t size, bool haveData,
                 std::function<void()>& hook);
  OSStatus set(ObjectID object, const PropertyAddress& address, const WriteIn& in);
  OSStatus addListener(Caller caller, ObjectID object, const PropertyAddress& address,
                       PropertyListenerProc proc, void* client);
  OSStatus removeListener(Caller caller, ObjectID object, const PropertyAddress& address,
                          PropertyListenerProc proc, void* client);
  OSStatus createTap(Caller caller, const cf::Value& description, ObjectID& tap);
  OSStatus destroyTap(ObjectID tap);
  OSStatus createAggregate(Caller caller, const cf::Value& description, ObjectID& device);
  OSStatus destroyAggregate(ObjectID device);
  OSStatus createIoProc(Caller caller, ObjectID device, IOProc proc, void* client, bool remote,
                        IOProcID& id);
  OSStatus startIo(Caller caller, ObjectID device, IOProcID id);
  OSStatus stopIo(Caller caller, ObjectID device, IOProcID id);
  OSStatus destroyIoProc(Caller caller, ObjectID device, IOProcID id);
  // Removes a session with everything it registered or created.
  void closeSession(std::uint64_t id);
};

// ------------------------------------------------------------------ hang gate

namespace {

class CallGate {
 public:
  CallGate(std::mutex& mu, std::condition_variable& cv, bool& hung, std::size_t& blocked,
           std::size_t& active)
      : mu_(mu), cv_(cv), active_(active) {
    std::unique_lock lk(mu_);
    ++active_;
    if (hung) {
      ++blocked;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !hung; });
      --blocked;
    }
  }
  ~CallGate() {
    std::lock_guard lk(mu_);
    --active_;
    cv_.notify_all();
  }
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  std::size_t& active_;
};

}  // namespace

#define CORVALE_GATE() CallGate gate_(w_->gateMu, w_->gateCv, w_->hung, w_->blocked, w_->active)
#define CORVALE_SESSION_GATE() \
  World& w_ref = *model_.w_;   \
  CallGate gate_(w_ref.gateMu, w_ref.gateCv, w_ref.hung, w_ref.blocked, w_ref.active)

// ------------------------------------------------------------ construction

Model::Model(const Scenario& scenario, OwnProcess ownProcess) : w_(std::make_unique<World>()) {
  World& w = *w_;
  w.scenario = scenario;
  w.objects[kSystemObject] = Object{kSystemObject, Kind::System, {}, {}, 0};
  for (const DeviceDescription& d : scenario.devices) w.addDevice(d, false);
  if (scenario.driver.installed) {
    const DeviceDescription description = driverDeviceDescription(scenario.driver);
    w.addDevice(description, true);
    w.engine = std::make_unique<driver::Engine>(std::clamp(scenario.driver.level, 0.0f, 1.0f),
                                                scenario.driver.muted, description.sampleRate,
                                                description.bufferFrameSize);
  }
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
  w.changes.clear();
  w.notifier = std::thread([&w] { w.notificationLoop(); });
  w.io = std::thread([&w] { w.ioLoop(); });
}

Model::~Model() {
  World& w = *w_;
  {
    std::unique_lock lk(w.gateMu);
    w.hung = false;
    w.gateCv.notify_all();
    w.gateCv.wait(lk, [&] { return w.active == 0; });
  }
  {
    std::lock_guard lk(w.mu);
    w.stopping = true;
    w.notifyCv.notify_all();
    w.ioCv.notify_all();
  }
  if (w.notifier.joinable()) w.notifier.join();
  if (w.io.joinable()) w.io.join();
}

// -------------------------------------------------------------------- Hal

namespace {

// Finds the property and its fault; a status when there is none.
OSStatus lookUp(std::map<ObjectID, Object>& objects,
                std::map<std::pair<ObjectID, Key>, PropertyFault>& faults, ObjectID object,
                const PropertyAddress& address, Prop*& prop, PropertyFault*& fault) {
  prop = nullptr;
  fault = nullptr;
  auto o = objects.find(object);
  if (o == objects.end()) return status::kBadObject;
  const Key k = keyOf(address);
  auto f = faults.find({object, k});
  if (f != faults.end()) fault = &f->second;
  auto p = o->second.props.find(k);
  if (p == o->second.props.end() || (fault && fault->absent)) return status::kUnknownProperty;
  prop = &p->second;
  return status::kNoError;
}

bool validScalar(float v) {
  return std::isfinite(v);
}

// Hands a read to an in-process caller: bytes copied, a value as a new reference.
void handOver(const TypedRead& r, std::uint32_t& size, void* data) {
  if (r.status != status::kNoError) return;
  if (r.kind == TypedRead::Kind::Bytes && !r.bytes.empty()) {
    std::memcpy(data, r.bytes.data(), r.bytes.size());
  } else if (r.kind == TypedRead::Kind::Value) {
    const void* ref = r.value.retainedRef();
    std::memcpy(data, &ref, sizeof(ref));
  }
  size = r.size;
}

}  // namespace

bool Model::World::hasProperty(ObjectID object, const PropertyAddress& address) {
  std::lock_guard lk(mu);
  bool present = false;
  if (Object* o = this->object(object)) {
    const Key k = keyOf(address);
    auto f = faults.find({object, k});
    present = o->props.count(k) && !(f != faults.end() && f->second.absent);
  }
  logCall(Call::Op::HasProperty, object, address,
          present ? status::kNoError : status::kUnknownProperty);
  return present;
}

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

TypedRead Model::World::read(ObjectID object, const PropertyAddress& address,
                             std::uint32_t qualifierSize, const void* qualifier, std::uint32_t size,
                             bool haveData, std::function<void()>& hook) {
  std::lock_guard lk(mu);
  TypedRead r;
  Prop* prop;
  PropertyFault* fault;
  OSStatus st = lookUp(objects, faults, object, address, prop, fault);
  if (st == status::kNoError && fault && fault->readStatus) st = *fault->readStatus;
  if (st == status::kNoError && !haveData && size > 0) st = status::kIllegalOperation;
  if (st == status::kNoError && object == kSystemObject &&
      address.selector == selector::kTranslatePidToProcess && !(fault && fault->bytes)) {
    // Translation: the pid comes as the qualifier.
    if (qualifierSize < 4 || !qualifier) {
      st = status::kIllegalOperation;
    } else if (size < 4) {
      st = status::kBadPropertySize;
    } else {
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
    if (size < n) {
      if (prop->itemSize != 0)
        n = (size / prop->itemSize) * prop->itemSize;
      else
        st = status::kBadPropertySize;
    }
    if (st == status::kNoError) {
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
      if (--it->remaining == 0) {
        hook = std::move(it->fn);
        hooks.erase(it);
      }
      break;
    }
  }
  r.status = st;
  if (st != status::kNoError) {
    r.kind = TypedRead::Kind::Nothing;
    r.bytes.clear();
    r.value = cf::Value();
  }
  logCall(Call::Op::Get, object, address, st);
  return r;
}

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
      st = status::kUnspecified;
    } else {
      if (in.size > 0)
        raw.assign(static_cast<const std::uint8_t*>(in.data),
                   static_cast<const std::uint8_t*>(in.data) + in.size);
      c.data = raw;
      if (in.size != prop->raw.size()) st = status::kBadPropertySize;
    }
  }
  if (st == status::kNoError && fault && fault->writeStatus) st = *fault->writeStatus;
  if (st == status::kNoError && (!prop->settable || (fault && fault->refuseWrites)))
    st = status::kIllegalOperation;
  if (st == status::kNoError) {
    st = write(objects.at(object), keyOf(address), raw, ref, fault ? fault->drift : 0.0f);
    if (st == status::kNoError && fault && fault->vanishAfterWrite) {
      fault->vanishAfterWrite = false;
      fault->absent = true;
    }
    commit();
  }
  c.status = st;
  logCall(std::move(c));
  return st;
}

OSStatus Model::World::write(Object& o, const Key& k, const cf::Bytes& raw, const cf::Value& ref,
                             float drift) {
  World& w = *this;
  auto f32 = [&] { return readAs<float>(raw.data()); };
  auto u32 = [&] { return readAs<std::uint32_t>(raw.data()); };
  switch (o.kind) {
    case Kind::System: {
      if (k.selector != selector::kDefaultOutput && k.selector != selector::kDefaultSystemOutput)
        return status::kIllegalOperation;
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
      d->volumes[o.element] = std::clamp(v, 0.0f, 1.0f) + drift;
      return status::kNoError;
    }
    case Kind::Tap: {
      if (k.selector != selector::kTapDescription) return status::kIllegalOperation;
      if (!ref.is(cf::Type::Dictionary)) return status::kUnsupportedFormat;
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
  driver::Engine* engine = d->isDriver ? w.engine.get() : nullptr;
  switch (k.selector) {
    case selector::kNominalSampleRate: {
      const double rate = readAs<double>(raw.data());
      if (std::find(d->description.sampleRates.begin(), d->description.sampleRates.end(), rate) ==
          d->description.sampleRates.end())
        return status::kUnsupportedFormat;
      d->description.sampleRate = rate;
      if (engine) engine->setVirtualRate(rate);
      return status::kNoError;
    }
    case selector::kBufferFrameSize: {
      const std::uint32_t frames = u32();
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
        engine->setLevelByOther(std::clamp(std::clamp(v, 0.0f, 1.0f) + drift, 0.0f, 1.0f));
        d->volumes[k.element] = engine->level();
      } else {
        d->volumes[k.element] = std::clamp(v, 0.0f, 1.0f) + drift;
      }
      return status::kNoError;
    }
    case selector::kMute:
      if (engine)
        engine->setMuted(u32() != 0);
      else
        d->description.muted = u32() != 0;
      return status::kNoError;
    case selector::kPreferredStereoChannels: {
      const std::uint32_t l = u32(), r = readAs<std::uint32_t>(raw.data() + 4);
      const std::uint32_t n = d->description.outputChannels();
      if (l == 0 || r == 0 || l > n || r > n) return status::kIllegalOperation;
      d->description.preferredLeft = l;
      d->description.preferredRight = r;
      return status::kNoError;
    }
    case selector::kDriverEngineControl: {
      if (!engine) return status::kIllegalOperation;
      if (!ref.is(cf::Type::Data) || ref.asData().size() != driver::kEngineControlSize)
        return status::kUnsupportedFormat;
      const std::optional<driver::Control> control = driver::Control::decode(ref.asData());
      if (!control) return status::kUnsupportedFormat;
      const OSStatus st = engine->applyControl(*control, w.targetFor(control->targetUid));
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
      const OSStatus st = engine->writeGuarded(*write, drift);
      if (st == status::kNoError) d->volumes[0] = engine->level();
      return st;
    }
    default:
      return status::kIllegalOperation;
  }
}

OSStatus Model::World::addListener(Caller caller, ObjectID object, const PropertyAddress& address,
                                   PropertyListenerProc proc, void* client) {
  std::lock_guard lk(mu);
  OSStatus st = status::kNoError;
  if (!proc)
    st = status::kIllegalOperation;
  else if (!this->object(object))
    st = status::kBadObject;
  else {
    const bool known = std::any_of(listeners.begin(), listeners.end(), [&](const Listener& l) {
      return l.object == object && l.address == address && l.proc == proc && l.client == client &&
             l.owner == caller.owner;
    });
    if (!known) listeners.push_back(Listener{object, address, proc, client, caller.owner});
  }
  logCall(Call::Op::AddListener, object, address, st);
  return st;
}

OSStatus Model::World::removeListener(Caller caller, ObjectID object,
                                      const PropertyAddress& address, PropertyListenerProc proc,
                                      void* client) {
  std::unique_lock lk(mu);
  OSStatus st = status::kNoError;
  if (!this->object(object)) {
    st = status::kBadObject;
  } else {
    auto it = std::find_if(listeners.begin(), listeners.end(), [&](const Listener& l) {
      return l.object == object && l.address == address && l.proc == proc && l.client == client &&
             l.owner == caller.owner;
    });
    if (it == listeners.end()) {
      st = status::kUnknownProperty;
    } else {
      listeners.erase(it);
      // Once removal returns, the listener is not running and will not be called again.
      if (std::this_thread::get_id() != notifier.get_id())
        notifyCv.wait(lk, [&] {
          return !(delivering && deliveringProc == proc && deliveringClient == client &&
                   deliveringOwner == caller.owner);
        });
    }
  }
  logCall(Call::Op::RemoveListener, object, address, st);
  return st;
}

OSStatus Model::World::createTap(Caller caller, const cf::Value& description, ObjectID& tap) {
  std::lock_guard lk(mu);
  OSStatus st = status::kNoError;
  if (!description.is(cf::Type::Dictionary)) {
    st = status::kIllegalOperation;
  } else {
    Object& o = makeObject(Kind::Tap);
    const cf::Value* uuid = description.find("uuid");
    const std::string uid = uuid && uuid->is(cf::Type::String) && !uuid->asString().empty()
                                ? uuid->asString()
                                : cf::Uuid::generate().text();
    put(o, {selector::kClass, scope::kGlobal, 0}, rawProp(classid::kTap));
    put(o, {selector::kUid, scope::kGlobal, 0}, stringProp(uid));
    put(o, {selector::kTapDescription, scope::kGlobal, 0}, refProp(description, true));
    flush();
    tap = o.id;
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
      if (channels == 0)
        if (const cf::Value* sub = first.find("uid"))
          if (const DeviceRec* d = deviceByUid(sub->asString())) {
            channels = d->description.outputChannels();
            aggregate.sampleRate = d->description.sampleRate;
            aggregate.bufferFrameSize = d->description.bufferFrameSize;
          }
    }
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
    waitForCycle(lk, device);
    d = deviceById(device);
    if (d) {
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
    if (std::this_thread::get_id() != notifier.get_id())
      notifyCv.wait(lk, [&] { return !(delivering && deliveringOwner == id); });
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
      if (it->sessions.empty()) {
        removeObject(it->id);
        processes.erase(it);
      }
      break;
    }
    commit();
  }
  for (ObjectID tap : taps) destroyTap(tap);
  for (const std::string& uid : aggregates) {
    ObjectID device = 0;
    {
      std::lock_guard lk(mu);
      device = idOfUid(uid);
    }
    if (device != 0) destroyAggregate(device);
  }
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
  if (hook) hook();
  return r.status;
}

OSStatus Model::setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t size,
                                const void* data) {
  CORVALE_GATE();
  WriteIn in;
  in.size = size;
  in.data = data;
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

// --------------------------------------------------------------- sessions

std::unique_ptr<Model::Session> Model::openSession(std::int32_t pid, std::string bundleId) {
  std::lock_guard lk(w_->mu);
  World& w = *w_;
  if (pid <= 0) return nullptr;
  if (const ProcRec* own = w.ownRec(); own && own->description.pid == pid) return nullptr;
  const std::uint64_t id = w.nextSession++;
  w.sessions[id].pid = pid;
  auto joined = std::find_if(w.processes.begin(), w.processes.end(), [&](const ProcRec& p) {
    return !p.sessions.empty() && p.description.pid == pid;
  });
  if (joined != w.processes.end()) {
    joined->sessions.push_back(id);  // another connection of the same process
  } else {
    ProcRec r;
    r.description.pid = pid;
    r.description.bundleId = std::move(bundleId);
    r.sessions = {id};
    w.processes.push_back(std::move(r));
    w.plugProcess(w.processes.back());
    w.commit();
  }
  return std::unique_ptr<Session>(new Session(*this, id, pid));
}

Model::Session::~Session() {
  model_.w_->closeSession(id_);
}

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

TypedRead Model::Session::readTyped(ObjectID object, const PropertyAddress& address,
                                    std::uint32_t qualifierSize, const void* qualifier,
                                    std::uint32_t size, bool haveData) {
  CORVALE_SESSION_GATE();
  std::function<void()> hook;
  TypedRead r = w_ref.read(object, address, qualifierSize, qualifier, size, haveData, hook);
  if (hook) hook();
  return r;
}

OSStatus Model::Session::valueKind(ObjectID object, const PropertyAddress& address, bool& isValue) {
  CORVALE_SESSION_GATE();
  std::lock_guard lk(w_ref.mu);
  Prop* prop;
  PropertyFault* fault;
  const OSStatus st = lookUp(w_ref.objects, w_ref.faults, object, address, prop, fault);
  if (st == status::kNoError) isValue = prop->isRef;
  return st;
}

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

OSStatus Model::Session::createRemoteIOProc(ObjectID device, IOProcID& id) {
  CORVALE_SESSION_GATE();
  return w_ref.createIoProc(Caller{id_, pid_}, device, nullptr, nullptr, true, id);
}

void Model::Session::reportSilence(IOProcID id, bool silent) {
  std::lock_guard lk(model_.w_->mu);
  auto it = model_.w_->ioProcs.find(id);
  if (it != model_.w_->ioProcs.end() && it->second.owner == id_ && it->second.remote)
    it->second.remoteSilent = silent;
}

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

void Model::Session::onIoProcEnded(std::function<void(IOProcID)> handler) {
  std::lock_guard lk(model_.w_->mu);
  auto s = model_.w_->sessions.find(id_);
  if (s != model_.w_->sessions.end()) s->second.ioEnded = std::move(handler);
}

// ------------------------------------------------------------------ world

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
  return d ? d->controls : std::vector<ObjectID>{};
}

std::vector<ObjectID> Model::streamsOf(ObjectID device, std::uint32_t scope) const {
  std::lock_guard lk(w_->mu);
  const DeviceRec* d = w_->deviceById(device);
  if (!d) return {};
  return scope == scope::kInput ? d->inStreams : d->outStreams;
}

bool Model::declareDevice(const DeviceDescription& description) {
  std::lock_guard lk(w_->mu);
  World& w = *w_;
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
  if (d->id == 0) {
    w.plugDevice(*d, reuseId);
    w.repairDefaults();
    w.commit();
  }
  return d->id;
}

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
    if (size != sizeof(void*)) return status::kBadPropertySize;
    ref = cf::Value::borrow(readAs<const void*>(data));
  } else {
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
    p->description = description;
    w.commit();
    return p->id;
  }
  ProcRec r;
  r.description = description;
  w.processes.push_back(r);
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
  w.removeObject(it->id);
  w.processes.erase(it);
  w.commit();
  return true;
}

void Model::restartService(const std::vector<std::string>& absentAfter) {
  std::unique_lock lk(w_->mu);
  World& w = *w_;
  for (auto& [id, io] : w.ioProcs) io.started = false;
  w.waitForCycle(lk, 0);
  for (const auto& [id, io] : w.ioProcs) w.ioEnded(io);
  w.ioProcs.clear();
  for (auto& [id, session] : w.sessions) {
    session.taps.clear();
    session.aggregates.clear();
  }
  // Everything but the system object goes; ids are handed out afresh.
  std::vector<ObjectID> ids;
  for (const auto& [id, o] : w.objects)
    if (id != kSystemObject) ids.push_back(id);
  for (ObjectID id : ids) w.removeObject(id);
  std::erase_if(w.devices, [](const DeviceRec& d) { return d.aggregate; });
  for (DeviceRec& d : w.devices) {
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
    if (!absent) w.plugDevice(d);
  }
  for (ProcRec& p : w.processes) w.plugProcess(p);
  ++w.restarts;
  w.repairDefaults();
  w.commit();
}

// ----------------------------------------------------------------- driver

bool Model::setDriverVolumeByOther(float level) {
  std::lock_guard lk(w_->mu);
  World& w = *w_;
  DeviceRec* d = w.driverDevice();
  if (!w.engine || !d || !std::isfinite(level)) return false;
  w.engine->setLevelByOther(level);
  d->volumes[0] = w.engine->level();
  w.commit();
  return true;
}

bool Model::setDriverMuteByOther(bool muted) {
  std::lock_guard lk(w_->mu);
  if (!w_->engine) return false;
  w_->engine->setMuted(muted);
  w_->commit();
  return true;
}

bool Model::latchDriverHazard() {
  std::lock_guard lk(w_->mu);
  if (!w_->engine) return false;
  w_->engine->latchHazard();
  w_->commit();
  return true;
}

void Model::holdDriverRateMatching(bool hold) {
  std::lock_guard lk(w_->mu);
  if (!w_->engine) return;
  w_->engine->holdRateMatching(hold);
  w_->commit();
}

bool Model::injectWriterGap(std::int32_t pid, std::uint32_t frames) {
  std::lock_guard lk(w_->mu);
  World& w = *w_;
  if (!w.engine) return false;
  w.syncEngine();
  const bool ok = w.engine->writerGap(pid, frames, hostNow());
  w.commit();
  return ok;
}

void Model::advanceDriverEngine(std::uint32_t cycles) {
  std::lock_guard lk(w_->mu);
  World& w = *w_;
  if (!w.engine) return;
  for (std::uint32_t i = 0; i < cycles; ++i) w.engineCycle();
  w.commit();
}

cf::Bytes Model::lastEngineControl() const {
  std::lock_guard lk(w_->mu);
  return w_->lastControl;
}

std::string Model::driverInfoPlistPath() {
  return fs::systemPath("/Library/Audio/Plug-Ins/HAL/Corvale.driver/Contents/Info.plist");
}

bool Model::installDriverBundle() const {
  DriverDescription description;
  {
    std::lock_guard lk(w_->mu);
    description = w_->scenario.driver;
  }
  if (!description.installed) return false;
  cf::Dictionary info;
  info["CFBundleIdentifier"] = cf::Value::string("com.quarrytone.corvale.driver");
  info["CFBundleName"] = cf::Value::string(description.name);
  info["CFBundlePackageType"] = cf::Value::string("BNDL");
  info["CFBundleShortVersionString"] = cf::Value::string(description.version);
  info["CFBundleVersion"] = cf::Value::string(description.version);
  info["CorvaleDriverBuildContractID"] = cf::Value::string(description.contractId);
  const std::optional<std::string> xml =
      cf::plist::writeXml(cf::Value::dictionary(std::move(info)));
  if (!xml) return false;
  const std::string path = driverInfoPlistPath();
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!fs::makeFolders(folder, 0755)) return false;
  return fs::replaceFileAtomically(path, *xml, 0644);
}

// ---------------------------------------------------------- test controls

void Model::setFault(ObjectID object, const PropertyAddress& address, PropertyFault fault) {
  std::lock_guard lk(w_->mu);
  w_->faults[{object, keyOf(address)}] = std::move(fault);
}

void Model::clearFault(ObjectID object, const PropertyAddress& address) {
  std::lock_guard lk(w_->mu);
  w_->faults.erase({object, keyOf(address)});
}

void Model::clearFaults() {
  std::lock_guard lk(w_->mu);
  w_->faults.clear();
}

void Model::afterRead(ObjectID object, const PropertyAddress& address, unsigned n,
                      std::function<void()> hook) {
  if (n == 0 || !hook) return;
  std::lock_guard lk(w_->mu);
  w_->hooks.push_back(Hook{object, keyOf(address), n, std::move(hook)});
}

std::vector<Call> Model::calls() const {
  std::lock_guard lk(w_->mu);
  return std::vector<Call>(w_->log.begin(), w_->log.end());
}

void Model::clearCalls() {
  std::lock_guard lk(w_->mu);
  w_->log.clear();
}

void Model::hang() {
  std::lock_guard lk(w_->gateMu);
  w_->hung = true;
}

void Model::release() {
  std::lock_guard lk(w_->gateMu);
  w_->hung = false;
  w_->gateCv.notify_all();
}

std::size_t Model::blockedCalls() const {
  std::lock_guard lk(w_->gateMu);
  return w_->blocked;
}

bool Model::waitForBlockedCalls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(w_->gateMu);
  return w_->gateCv.wait_for(lk, timeout, [&] { return w_->blocked >= n; });
}

void Model::fire(ObjectID object, const std::vector<PropertyAddress>& addresses) {
  std::lock_guard lk(w_->mu);
  std::vector<std::pair<ObjectID, PropertyAddress>> batch;
  for (const PropertyAddress& a : addresses) batch.emplace_back(object, a);
  w_->enqueue(batch);
}

bool Model::waitForNotifications(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(w_->mu);
  return w_->notifyCv.wait_for(lk, timeout, [&] { return w_->queue.empty() && !w_->delivering; });
}

std::thread::id Model::notificationThread() const {
  return w_->notifier.get_id();
}
std::thread::id Model::ioThread() const {
  return w_->io.get_id();
}

std::optional<IoProcStats> Model::ioProcStats(IOProcID id) const {
  std::lock_guard lk(w_->mu);
  auto it = w_->ioProcs.find(id);
  if (it == w_->ioProcs.end()) return std::nullopt;
  return it->second.stats;
}

std::size_t Model::listenerCount() const {
  std::lock_guard lk(w_->mu);
  return w_->listeners.size();
}

std::string Model::dump() const {
  std::lock_guard lk(w_->mu);
  World& w = *w_;  // read only; the helpers are not const
  using nlohmann::json;
  json j;
  j["scenario"] = w.scenario.name;
  j["restarts"] = w.restarts;
  j["defaultOutput"] = w.defaultOutput;
  j["defaultSystemOutput"] = w.defaultSystemOutput;
  json devs = json::array();
  for (const DeviceRec& d : w.devices) {
    json e;
    e["uid"] = d.description.uid;
    e["id"] = d.id;
    e["name"] = d.description.name;
    e["plugged"] = d.id != 0;
    e["transport"] = codeText(d.description.transport);
    e["sampleRate"] = d.description.sampleRate;
    e["bufferFrameSize"] = d.description.bufferFrameSize;
    e["outputChannels"] = d.description.outputChannels();
    e["inputChannels"] = d.description.inputChannels();
    e["alive"] = d.description.alive;
    e["hogPid"] = d.description.hogPid;
    json vols = json::object();
    for (const auto& [el, v] : d.volumes) vols[std::to_string(el)] = v;
    e["volumes"] = vols;
    if (d.description.hasMute)
      e["muted"] = d.isDriver && w.engine ? w.engine->muted() : d.description.muted;
    if (d.aggregate) e["aggregate"] = true;
    devs.push_back(e);
  }
  j["devices"] = devs;
  json procs = json::array();
  for (const ProcRec& p : w.processes) {
    json e;
    e["pid"] = p.description.pid;
    e["id"] = p.id;
    e["bundleId"] = p.description.bundleId;
    e["own"] = p.own;
    e["client"] = !p.sessions.empty();  // connected to the server
    if (p.description.reportedRunning) e["reportedRunning"] = *p.description.reportedRunning;
    if (p.own || !p.sessions.empty()) {
      json out = json::array(), in = json::array();
      for (ObjectID id : w.processDevices(p, scope::kOutput))
        if (const DeviceRec* d = w.deviceById(id)) out.push_back(d->description.uid);
      for (ObjectID id : w.processDevices(p, scope::kInput))
        if (const DeviceRec* d = w.deviceById(id)) in.push_back(d->description.uid);
      e["output"] = out;
      e["input"] = in;
    } else {
      e["output"] = p.description.outputDevices;
      e["input"] = p.description.inputDevices;
    }
    procs.push_back(e);
  }
  j["processes"] = procs;
  json ios = json::array();
  for (const auto& [id, io] : w.ioProcs)
    ios.push_back({{"id", id},
                   {"device", io.device},
                   {"started", io.started},
                   {"calls", io.stats.calls},
                   {"remote", io.remote}});
  j["ioProcs"] = ios;
  if (w.engine) {
    json e;
    e["contractId"] = w.scenario.driver.contractId;
    e["version"] = w.scenario.driver.version;
    e["level"] = w.engine->level();
    e["muted"] = w.engine->muted();
    e["generation"] = w.engine->generation();
    e["state"] = w.engine->state();
    e["fallback"] = w.engine->fallback();
    e["hazardLatched"] = w.engine->hazardLatched();
    e["virtualSampleRate"] = w.engine->virtualRate();
    if (const auto& c = w.engine->control()) {
      e["enabled"] = c->enabled != 0;
      e["targetUid"] = c->targetUid;
      e["outputPair"] = {c->outputLeft, c->outputRight};
      e["ceiling"] = c->ceiling;
      e["mono"] = c->mono != 0;
      e["bassMode"] = c->bassMode;
      e["balance"] = c->balance;
    }
    json writers = json::array();
    for (const driver::Writer& wr : w.engine->writers())
      if (wr.client != 0)
        writers.push_back({{"client", wr.client}, {"pid", wr.pid}, {"gaps", wr.gaps}});
    e["writers"] = writers;
    j["driver"] = e;
  }
  j["listeners"] = w.listeners.size();
  // A client's bundle identifier may be any bytes.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ostrel::simaudio
