// The simulated audio system's inside, shared by the model's files: the stored
// objects and properties, the world they live in, and the gate every hardware
// call passes. Internal to platform/simaudio.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/simaudio/DriverEngine.h"
#include "platform/simaudio/IoBuffers.h"
#include "platform/simaudio/Model.h"

namespace ostrel::simaudio {

using Clock = std::chrono::steady_clock;

// A long-running world keeps only the recent calls (unless limited further).
constexpr std::size_t kCallLogLimit = 1u << 16;

struct Key {
  std::uint32_t selector = 0;
  std::uint32_t scope = 0;
  std::uint32_t element = 0;
  auto operator<=>(const Key&) const = default;
};

inline Key keyOf(const PropertyAddress& a) {
  return Key{a.selector, a.scope, a.element};
}
inline PropertyAddress addressOf(const Key& k) {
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

inline Prop listProp(const std::vector<ObjectID>& ids) {
  Prop p;
  p.raw.resize(ids.size() * 4);
  if (!ids.empty()) std::memcpy(p.raw.data(), ids.data(), p.raw.size());
  p.itemSize = 4;
  return p;
}

inline Prop refProp(cf::Value v, bool settable = false) {
  Prop p;
  p.isRef = true;
  p.ref = std::move(v);
  p.settable = settable;
  return p;
}

inline Prop stringProp(const std::string& s) {
  return refProp(cf::Value::string(s));
}
inline Prop dataProp(cf::Bytes b, bool settable = false) {
  return refProp(cf::Value::data(std::move(b)), settable);
}

template <class T>
T readAs(const void* data) {
  T v;
  std::memcpy(&v, data, sizeof(T));
  return v;
}

// The layout of a stream configuration: count, padding, 16-byte buffers.
inline Prop streamConfiguration(const std::vector<StreamDescription>& streams) {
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

inline bool matches(const PropertyAddress& registered, const PropertyAddress& changed) {
  return (registered.selector == kWildcard || registered.selector == changed.selector) &&
         (registered.scope == kWildcard || registered.scope == changed.scope) &&
         (registered.element == kWildcardElement || registered.element == changed.element);
}

inline std::uint64_t hostNow() {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

inline std::string codeText(std::uint32_t c) {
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
  std::deque<Call> log;  // the most recent logLimit calls
  std::size_t logLimit = kCallLogLimit;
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
  ObjectID allocate(ObjectID wanted = 0);

  Object& makeObject(Kind kind, ObjectID wanted = 0);

  void removeObject(ObjectID id);

  Object* object(ObjectID id);

  DeviceRec* deviceByUid(std::string_view uid);
  DeviceRec* deviceById(ObjectID id);
  DeviceRec* driverDevice();
  ProcRec* processByPid(std::int32_t pid);
  ProcRec* ownRec();
  const ProcRec* ownRec() const;
  Caller ownCaller() const;
  // Tells a session that the world ended one of its I/O procedures.
  void ioEnded(const IoProcRec& io);
  ObjectID idOfUid(std::string_view uid);

  // Records a changed value; listeners hear of it at the next flush.
  void put(Object& o, const Key& k, Prop p);

  // ---------------------------------------------------------------- devices
  void plugDevice(DeviceRec& d, ObjectID wanted = 0);

  void unplugDevice(DeviceRec& d);

  DeviceRec& addDevice(const DeviceDescription& description, bool isDriver);

  bool canBeDefault(const DeviceRec& d, bool system) const;

  // A default whose device went away moves to the first device that can take it.
  void repairDefaults();

  // ------------------------------------------------------------ processes
  void plugProcess(ProcRec& p);

  // Whether an I/O procedure belongs to the process.
  static bool runs(const ProcRec& p, const IoProcRec& io);

  std::vector<ObjectID> processDevices(const ProcRec& p, std::uint32_t scope);

  // --------------------------------------------------------------- driver
  std::optional<driver::Target> targetFor(const std::string& uid);

  std::vector<driver::WriterSource> writerSources();

  void syncEngine();

  // ------------------------------------------------------------ rendering
  void renderDevice(DeviceRec& d);

  void renderDriver(Object& o);

  void renderProcess(ProcRec& p);

  void renderSystem();

  void render();

  // Renders the world and queues the batches of changes for the listeners.
  void commit();

  void flush();

  void enqueue(const std::vector<std::pair<ObjectID, PropertyAddress>>& batch);

  cf::Bytes lastControl;

  // ------------------------------------------------------------- threads
  void notificationLoop();

  double periodSeconds(const DeviceRec& d) const;

  std::vector<ObjectID> activeDevices();

  struct CycleProc {
    IOProcID id;
    IOProc proc;
    void* client;
    bool remote;
    bool remoteSilent;
  };

  // One I/O period of a device; the lock is released while procedures run.
  void runCycle(ObjectID device, std::unique_lock<std::mutex>& lk, double sampleTime);

  void engineCycle();

  static std::vector<std::pair<IOProcID, bool>> callProcs(
      ObjectID device, const std::vector<CycleProc>& procs, std::uint32_t frames,
      const std::vector<StreamDescription>& outs, const std::vector<StreamDescription>& ins,
      double sampleTime);

  void ioLoop();

  // Waits until no I/O cycle runs on the device (not when called from a procedure).
  void waitForCycle(std::unique_lock<std::mutex>& lk, ObjectID device);

  void logCall(Call c);

  // Whether `it` is an I/O procedure of `caller` on `device`.
  bool ownsIoProc(std::map<IOProcID, IoProcRec>::const_iterator it, ObjectID device,
                  Caller caller) const;

  // Logs a call on one property of an object.
  void logCall(Call::Op op, ObjectID object, const PropertyAddress& address, OSStatus st);

  // Logs a call on an object, with the procedure or description it concerned.
  void logCall(Call::Op op, ObjectID object, OSStatus st, IOProcID ioProc = 0,
               const cf::Value& value = cf::Value());

  // Applies a write to the world; the caller holds the lock and commits.
  OSStatus write(Object& o, const Key& k, const cf::Bytes& raw, const cf::Value& ref, float drift);
  // A write to one of a device's own properties; part of write.
  OSStatus writeDevice(DeviceRec& device, const Key& k, const cf::Bytes& raw, const cf::Value& ref,
                       float drift);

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

#define CORVALE_GATE() CallGate gate_(w_->gateMu, w_->gateCv, w_->hung, w_->blocked, w_->active)

#define CORVALE_SESSION_GATE() \
  World& w_ref = *model_.w_;   \
  CallGate gate_(w_ref.gateMu, w_ref.gateCv, w_ref.hung, w_ref.blocked, w_ref.active)

// Finds the property and its fault; a status when there is none.
inline OSStatus lookUp(std::map<ObjectID, Object>& objects,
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

inline bool validScalar(float v) {
  return std::isfinite(v);
}

// Hands a read to an in-process caller: bytes copied, a value as a new reference.
inline void handOver(const TypedRead& r, std::uint32_t& size, void* data) {
  if (r.status != status::kNoError) return;
  if (r.kind == TypedRead::Kind::Bytes && !r.bytes.empty()) {
    std::memcpy(data, r.bytes.data(), r.bytes.size());
  } else if (r.kind == TypedRead::Kind::Value) {
    const void* ref = r.value.retainedRef();
    std::memcpy(data, &ref, sizeof(ref));
  }
  size = r.size;
}

}  // namespace ostrel::simaudio
