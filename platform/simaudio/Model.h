// The simulated audio server: one world of numbered objects (system object,
// devices, streams, volume controls, processes, taps) with properties, a
// notification thread for listeners, an I/O thread for I/O procedures, and the
// companion driver's device. It answers the hardware layer (Hal) for the
// calling process, and through a Session for each further client process (the
// server keeps one per connection), and offers the controls that tests and the
// control tool use. Thread-safe: one mutex guards the world; listeners and I/O
// procedures are never called while it is held, nor on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/cf/Value.h"
#include "platform/simaudio/Hal.h"
#include "platform/simaudio/Scenario.h"

namespace ostrel::simaudio {

// A fault planted on one property of one object. Unset fields change nothing.
struct PropertyFault {
  std::optional<OSStatus> sizeStatus;         // the size query fails with it
  std::optional<OSStatus> readStatus;         // reads fail with it
  std::optional<OSStatus> writeStatus;        // writes fail with it; nothing changes
  std::optional<OSStatus> settableStatus;     // the settable query fails with it
  std::optional<std::uint32_t> reportedSize;  // the size query answers this
  std::optional<std::uint32_t> returnedSize;  // a read returns at most this many bytes
  float drift = 0;                            // added to a written number before it is stored
  bool vanishAfterWrite = false;              // the next successful write removes the property
  bool refuseWrites = false;                  // reported not settable; writes fail with 'nope'
  bool absent = false;                        // the property does not exist
  std::optional<cf::Bytes> bytes;             // reads answer these bytes instead of the value
  std::optional<cf::Value> value;             // reads answer this reference instead of the value
};

// One hardware call as the model saw it.
struct Call {
  enum class Op : std::uint8_t {
    HasProperty,
    IsSettable,
    GetSize,
    Get,
    Set,
    AddListener,
    RemoveListener,
    CreateTap,
    DestroyTap,
    CreateAggregate,
    DestroyAggregate,
    CreateIOProc,
    StartDevice,
    StopDevice,
    DestroyIOProc,
  };
  Op op = Op::HasProperty;
  ObjectID object = 0;
  PropertyAddress address;
  OSStatus status = status::kNoError;  // for HasProperty: 0 present, 'who?' absent
  cf::Bytes data;                      // bytes written by Set (raw properties)
  cf::Value value;                     // value written by Set (reference properties)
  IOProcID ioProc = 0;
  std::thread::id thread;
};

// Counters of one I/O procedure.
struct IoProcStats {
  std::uint64_t calls = 0;
  std::uint64_t silentCalls = 0;  // the procedure left every output sample at 0
  std::uint32_t lastFrames = 0;
  std::uint32_t lastOutputBuffers = 0;
};

// A property read as it travels between processes: the bytes, or the one value
// of which the in-process call hands out a reference.
struct TypedRead {
  enum class Kind : std::uint8_t { Nothing, Bytes, Value };
  OSStatus status = status::kNoError;
  std::uint32_t size = 0;  // the size the call reports
  Kind kind = Kind::Nothing;
  cf::Bytes bytes;
  cf::Value value;
};

// The buffers of one I/O cycle of a device.
struct IoLayout {
  double sampleRate = 0;
  std::uint32_t frames = 0;
  std::vector<std::uint32_t> outputChannels;  // per stream
  std::vector<std::uint32_t> inputChannels;
};

// Whether the model's own Hal speaks for a listed process (the calling one).
enum class OwnProcess : std::uint8_t { Listed, None };

class Model final : public Hal {
 public:
  class Session;

  explicit Model(const Scenario& scenario = defaultScenario(), OwnProcess own = OwnProcess::Listed);
  ~Model() override;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // --- Hal, for the calling process ---
  bool hasProperty(ObjectID object, const PropertyAddress& address) override;
  OSStatus isPropertySettable(ObjectID object, const PropertyAddress& address,
                              bool& settable) override;
  OSStatus getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                               std::uint32_t qualifierSize, const void* qualifier,
                               std::uint32_t& size) override;
  OSStatus getPropertyData(ObjectID object, const PropertyAddress& address,
                           std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& size,
                           void* data) override;
  OSStatus setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t size,
                           const void* data) override;
  OSStatus addPropertyListener(ObjectID object, const PropertyAddress& address,
                               PropertyListenerProc proc, void* client) override;
  OSStatus removePropertyListener(ObjectID object, const PropertyAddress& address,
                                  PropertyListenerProc proc, void* client) override;
  OSStatus createProcessTap(const cf::Value& description, ObjectID& tap) override;
  OSStatus destroyProcessTap(ObjectID tap) override;
  OSStatus createAggregateDevice(const cf::Value& description, ObjectID& device) override;
  OSStatus destroyAggregateDevice(ObjectID device) override;
  // The hint changes nothing here; the latest is kept for tests (lastNamed).
  void willReadEach(std::span<const PropertyRead> reads) override;
  // The reads the latest hint of the calling process named, in order.
  std::vector<PropertyRead> lastNamed() const;
  OSStatus createIOProc(ObjectID device, IOProc proc, void* client, IOProcID& id) override;
  OSStatus startDevice(ObjectID device, IOProcID id) override;
  OSStatus stopDevice(ObjectID device, IOProcID id) override;
  OSStatus destroyIOProc(ObjectID device, IOProcID id) override;

  // --- Further client processes ---
  // A client's own view of the world under its pid and bundle identifier;
  // nullptr for a pid below 1 or the calling process's own.
  std::unique_ptr<Session> openSession(std::int32_t pid, std::string bundleId);

  // --- The world ---
  ObjectID deviceId(std::string_view uid) const;   // 0 when not plugged in
  ObjectID processObject(std::int32_t pid) const;  // 0 when unknown
  ObjectID ownProcess() const;                     // 0 without a listed own process
  std::int32_t ownPid() const;                     // 0 without a listed own process
  std::vector<ObjectID> controlsOf(ObjectID device) const;
  std::vector<ObjectID> streamsOf(ObjectID device, std::uint32_t scope) const;

  // Adds a device (plugged in unless its description says otherwise); false for a duplicate UID.
  bool declareDevice(const DeviceDescription& description);
  // Removes a device from the world (its listeners and I/O procedures go with it).
  bool unplug(std::string_view uid);
  // Brings an unplugged device back, under a new id or under `reuseId` when that id is free.
  ObjectID plug(std::string_view uid, ObjectID reuseId = 0);
  // Writes a property as another application would: no faults, not in the call log.
  OSStatus setAsOther(ObjectID object, const PropertyAddress& address, std::uint32_t size,
                      const void* data);
  // Holds a device exclusively for a process (-1 frees it).
  bool setHogMode(std::string_view uid, std::int32_t pid);

  // An audio client besides the caller; replaces one with the same pid. A pid
  // of the caller or of a session is refused (0).
  ObjectID declareProcess(const ProcessDescription& description);
  bool removeProcess(std::int32_t pid);

  // The audio service restarts: every object is renumbered, I/O procedures and
  // listeners on objects other than the system object are dropped, the driver
  // reloads, and 'srst' changes. Devices named in `absentAfter` stay away.
  void restartService(const std::vector<std::string>& absentAfter = {});

  // --- The companion driver ---
  // Someone other than Corvale changes the driver's level (the generation moves) or mute.
  bool setDriverVolumeByOther(float level);
  bool setDriverMuteByOther(bool muted);
  // The driver mutes its output for safety until a control with a new hazard token arrives.
  bool latchDriverHazard();
  // Keeps the engine in the rate-matching state instead of settling on the next period.
  void holdDriverRateMatching(bool hold);
  // A writing client's I/O cycle skipped `frames` frames.
  bool injectWriterGap(std::int32_t pid, std::uint32_t frames);
  // Runs engine periods at once (the I/O thread runs them in real time too).
  void advanceDriverEngine(std::uint32_t cycles);
  // The last engine control record the driver accepted (empty before the first).
  cf::Bytes lastEngineControl() const;
  // Writes the driver bundle's Info.plist under the system root; false on failure.
  bool installDriverBundle() const;
  static std::string driverInfoPlistPath();

  // --- Test controls ---
  // Counters the driver's statistics report instead of its engine's own, so a
  // test decides what the controller reads (unset: the engine's own). They last
  // until changed or the driver reloads.
  struct DriverCounters {
    std::optional<std::uint64_t> renderedCycles;
    std::optional<std::uint32_t> inputSilenceMs;
    std::optional<std::uint32_t> virtualIOClients;
  };
  void overrideDriverCounters(const DriverCounters& counters);
  void setFault(ObjectID object, const PropertyAddress& address, PropertyFault fault);
  void clearFault(ObjectID object, const PropertyAddress& address);
  void clearFaults();
  // Runs `hook` on the reader's thread right after the n-th read (1 = the next
  // one) of the property, before that read returns; once.
  void afterRead(ObjectID object, const PropertyAddress& address, unsigned n,
                 std::function<void()> hook);
  std::vector<Call> calls() const;  // the most recent ones, oldest first
  void clearCalls();
  // How many calls the log keeps: 65536 unless set lower; 0 keeps none.
  void setCallLogLimit(std::size_t limit);
  // While hung, every hardware call blocks on entry until released (a hung audio server).
  void hang();
  void release();
  std::size_t blockedCalls() const;
  // Waits until `n` calls are blocked; false after the timeout.
  bool waitForBlockedCalls(std::size_t n, std::chrono::milliseconds timeout) const;
  // Delivers a batch of addresses to the object's listeners as if they changed.
  void fire(ObjectID object, const std::vector<PropertyAddress>& addresses);
  // Waits until every queued notification was delivered; false after the timeout.
  bool waitForNotifications(std::chrono::milliseconds timeout) const;
  std::thread::id notificationThread() const;
  std::thread::id ioThread() const;
  std::optional<IoProcStats> ioProcStats(IOProcID id) const;
  std::size_t listenerCount() const;

  // The whole world as JSON text (for the control tool and for debugging).
  std::string dump() const;

 private:
  struct World;
  std::unique_ptr<World> w_;
  mutable std::mutex namedMu_;
  std::vector<PropertyRead> named_;
};

// One client process's view of the shared world: a process object with its pid
// and bundle identifier that reports the I/O it runs, its own listeners and I/O
// procedures. Closing it (destruction) removes all of them, waiting for a
// listener or I/O cycle in flight, and destroys its taps and aggregate devices.
// The model must outlive its sessions.
class Model::Session final : public Hal {
 public:
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::int32_t pid() const { return pid_; }
  ObjectID processObject() const;

  bool hasProperty(ObjectID object, const PropertyAddress& address) override;
  OSStatus isPropertySettable(ObjectID object, const PropertyAddress& address,
                              bool& settable) override;
  OSStatus getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                               std::uint32_t qualifierSize, const void* qualifier,
                               std::uint32_t& size) override;
  OSStatus getPropertyData(ObjectID object, const PropertyAddress& address,
                           std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& size,
                           void* data) override;
  OSStatus setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t size,
                           const void* data) override;
  OSStatus addPropertyListener(ObjectID object, const PropertyAddress& address,
                               PropertyListenerProc proc, void* client) override;
  OSStatus removePropertyListener(ObjectID object, const PropertyAddress& address,
                                  PropertyListenerProc proc, void* client) override;
  OSStatus createProcessTap(const cf::Value& description, ObjectID& tap) override;
  OSStatus destroyProcessTap(ObjectID tap) override;
  OSStatus createAggregateDevice(const cf::Value& description, ObjectID& device) override;
  OSStatus destroyAggregateDevice(ObjectID device) override;
  OSStatus createIOProc(ObjectID device, IOProc proc, void* client, IOProcID& id) override;
  OSStatus startDevice(ObjectID device, IOProcID id) override;
  OSStatus stopDevice(ObjectID device, IOProcID id) override;
  OSStatus destroyIOProc(ObjectID device, IOProcID id) override;

  // --- For a client in another process ---
  // A read whose value comes back typed rather than as a reference; `haveData`
  // says whether the caller passed a buffer of `size` bytes.
  TypedRead readTyped(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                      const void* qualifier, std::uint32_t size, bool haveData);
  // Whether a property's value is one reference (written by value) or bytes.
  OSStatus valueKind(ObjectID object, const PropertyAddress& address, bool& isValue);
  // A write of bytes, or of one value; a kind that does not match the property fails.
  OSStatus writeBytes(ObjectID object, const PropertyAddress& address, const cf::Bytes& bytes,
                      bool haveData);
  OSStatus writeValue(ObjectID object, const PropertyAddress& address, const cf::Value& value);
  // An I/O procedure the client runs itself: the model counts its cycles and
  // lists the client as running; the client reports whether a cycle was silent.
  OSStatus createRemoteIOProc(ObjectID device, IOProcID& id);
  void reportSilence(IOProcID id, bool silent);
  std::optional<IoLayout> ioLayout(ObjectID device) const;
  // Called with the world locked when the world ends one of this session's I/O
  // procedures (its device went away, the service restarted): only queue work.
  void onIoProcEnded(std::function<void(IOProcID)> handler);

 private:
  friend class Model;
  Session(Model& model, std::uint64_t id, std::int32_t pid) : model_(model), id_(id), pid_(pid) {}
  Model& model_;
  std::uint64_t id_;
  std::int32_t pid_;
};

}  // namespace ostrel::simaudio
