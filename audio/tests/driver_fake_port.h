// A port that plays the companion driver's device property by property: each
// property answers presence, size, read, settable and set as the test scripts,
// every call is logged, and writes are kept as bytes. Hooks let a test act as
// the driver (or as someone else) between calls.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "audio/DriverRecords.h"
#include "audio/Port.h"
#include "platform/cf/Value.h"

namespace ostrel::audio::testing {

// As constructed, this is a present, readable property that cannot be set and reads as a null
// reference. A test changes only the step that it wants to go wrong, because each step has its own
// status.
struct FakeProperty {
  // False has the same effect as having no entry in the map: the presence question says no and the
  // other calls return the unknown-property status.
  bool present = true;
  OSStatus sizeStatus = 0;
  std::optional<std::uint32_t> reportedSize;  // default: 8 for a reference, else the bytes' size
  OSStatus readStatus = 0;
  std::optional<std::uint32_t> returnedSize;  // the read's out size; default what was written
  bool raw = false;                           // raw bytes instead of one reference
  std::vector<std::uint8_t> bytes;            // raw value
  cf::Value value;                            // reference value; null reads as a null reference
  // Only reference reads use this queue; raw reads take `bytes` each time. One queued value plus a
  // different `value` makes the first and second reads disagree.
  std::deque<cf::Value> upcoming;             // values for the next reads, one each, then `value`
  bool settable = false;
  OSStatus settableStatus = 0;
  OSStatus setStatus = 0;
};

enum class CallKind { has, settable, size, get, set };

// Scope and element are not kept, so the log cannot tell calls for the same selector in different
// scopes apart.
struct Call {
  CallKind kind;
  ObjectID object;
  std::uint32_t selector;
};

// Recorded for refused sets too, as long as the property exists and the size was right.
struct DriverWrite {
  std::uint32_t selector;
  std::vector<std::uint8_t> bytes;  // the data value's bytes, or the raw bytes
};

// One mutex guards the properties and the three logs. Both hooks run without it, so a hook may
// call at() and change what the port answers next. Setting a property logs the bytes but does not
// change what later reads return; a test that wants that must update the property in onSet.
class DriverFakePort : public CoreAudioPort {
 public:
  // Creates the property when there is none, so merely asking for it makes it present. The
  // reference stays valid when other properties are added and ends with remove(). It is used after
  // the lock is released, so change it while no other thread is calling the port.
  FakeProperty& at(ObjectID object, std::uint32_t selector,
                   std::uint32_t scope = simaudio::scope::kGlobal) {
    std::lock_guard lock(mutex_);
    return properties_[{object, selector, scope}];
  }
  void remove(ObjectID object, std::uint32_t selector,
              std::uint32_t scope = simaudio::scope::kGlobal) {
    std::lock_guard lock(mutex_);
    properties_.erase({object, selector, scope});
  }

  // Called after a property was set (outside the port's lock).
  std::function<void(ObjectID, const PropertyAddress&, const std::vector<std::uint8_t>&)> onSet;
  // Called before every read of a property (outside the port's lock).
  std::function<void(ObjectID, const PropertyAddress&)> beforeRead;

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<DriverWrite> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // Counts over all objects and scopes, and includes calls that the port answered with an error.
  std::size_t count(CallKind kind, std::uint32_t selector) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Call& c : calls_) n += (c.kind == kind && c.selector == selector) ? 1 : 0;
    return n;
  }
  // The selectors each willRead or willReadEach named, in order.
  std::vector<std::vector<std::uint32_t>> named() const {
    std::lock_guard lock(mutex_);
    return named_;
  }
  std::size_t callCount() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  void clearLog() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    writes_.clear();
    named_.clear();
  }

  void willReadEach(std::span<const PropertyRead> reads) override {
    std::lock_guard lock(mutex_);
    // One list is added per call, even for an empty announcement. Announcements are not hardware
    // calls, so they go to named_ and leave callCount() unchanged.
    std::vector<std::uint32_t>& selectors = named_.emplace_back();
    for (const PropertyRead& r : reads) selectors.push_back(r.address.selector);
  }
  bool hasProperty(ObjectID object, const PropertyAddress& address) override {
    std::lock_guard lock(mutex_);
    log(CallKind::has, object, address);
    const FakeProperty* p = find(object, address);
    return p != nullptr && p->present;
  }
  OSStatus isPropertySettable(ObjectID object, const PropertyAddress& address,
                              bool& settable) override {
    std::lock_guard lock(mutex_);
    log(CallKind::settable, object, address);
    const FakeProperty* p = find(object, address);
    if (p == nullptr || !p->present) return simaudio::status::kUnknownProperty;
    // On an error `settable` keeps the caller's value, so a caller that ignores the status works
    // with its own initial value.
    if (p->settableStatus != 0) return p->settableStatus;
    settable = p->settable;
    return 0;
  }
  OSStatus getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                               std::uint32_t& size) override {
    std::lock_guard lock(mutex_);
    log(CallKind::size, object, address);
    const FakeProperty* p = find(object, address);
    if (p == nullptr || !p->present) return simaudio::status::kUnknownProperty;
    if (p->sizeStatus != 0) return p->sizeStatus;
    // A property that holds a reference reports the size of a pointer, not that of the record
    // behind it. That is why a reported size of 72 or 88 counts as wrong for such a record.
    size = p->reportedSize.value_or(p->raw ? std::uint32_t(p->bytes.size())
                                           : std::uint32_t(sizeof(void*)));
    return 0;
  }
  OSStatus getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t& size,
                           void* data) override {
    // Runs before the lock is taken, since a hook that calls at() would lock the same mutex again.
    // What the hook changes already applies to this read, which is how a test makes the n-th read
    // fail.
    if (beforeRead) beforeRead(object, address);
    std::lock_guard lock(mutex_);
    log(CallKind::get, object, address);
    FakeProperty* p = find(object, address);
    if (p == nullptr || !p->present) return simaudio::status::kUnknownProperty;
    if (p->readStatus != 0) return p->readStatus;
    if (p->raw) {
      // Copies no more than the caller has room for. 96 bytes read into a buffer of 108 give 96.
      const std::uint32_t copied = std::min<std::uint32_t>(size, std::uint32_t(p->bytes.size()));
      if (copied > 0) std::memcpy(data, p->bytes.data(), copied);
      // Changes only the length that is reported. A test can thus claim 96 bytes although all 108
      // were copied.
      size = p->returnedSize.value_or(copied);
      return 0;
    }
    cf::Value current = p->value;
    if (!p->upcoming.empty()) {
      current = p->upcoming.front();
      p->upcoming.pop_front();
    }
    size = p->returnedSize.value_or(std::uint32_t(sizeof(void*)));
    // A short answer carries no whole reference, so none is handed out.
    const void* ref = size == sizeof(void*) ? current.retainedRef() : nullptr;
    // Writes a whole pointer whatever size came in, so the caller's buffer must have room for one.
    // A non-null reference belongs to the reader, who has to release it.
    std::memcpy(data, &ref, sizeof ref);
    return 0;
  }
  // The settable flag is not enforced here. A writer that forgets to ask is therefore not stopped
  // but shows up in the log.
  OSStatus setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t size,
                           const void* data) override {
    std::vector<std::uint8_t> bytes;
    {
      // The lock covers only this inner block. It is free again when onSet runs, so that hook can
      // use at() as well.
      std::lock_guard lock(mutex_);
      log(CallKind::set, object, address);
      FakeProperty* p = find(object, address);
      if (p == nullptr || !p->present) return simaudio::status::kUnknownProperty;
      if (p->raw) {
        bytes.assign(static_cast<const std::uint8_t*>(data),
                     static_cast<const std::uint8_t*>(data) + size);
      } else {
        // The call is logged by now, but no write is recorded, since there is no whole reference
        // to take bytes from.
        if (size != sizeof(void*)) return simaudio::status::kBadPropertySize;
        const void* ref = nullptr;
        std::memcpy(&ref, data, sizeof ref);
        const cf::Value value = cf::Value::borrow(ref);  // the caller keeps its reference
        bytes = value.asData();
      }
      writes_.push_back({address.selector, bytes});
      // Comes after the write is recorded, so a refused set still shows that the attempt was made.
      // onSet is skipped in that case.
      if (p->setStatus != 0) return p->setStatus;
    }
    if (onSet) onSet(object, address, bytes);
    return 0;
  }

  // From here on the interface belongs to listeners, taps, aggregates and IO procs. Those calls
  // fail with one status and are not logged, so they do not disturb a test's call counts.
  OSStatus addPropertyListener(ObjectID, const PropertyAddress&, PropertyListenerProc,
                               void*) override {
    return simaudio::status::kUnspecified;
  }
  OSStatus removePropertyListener(ObjectID, const PropertyAddress&, PropertyListenerProc,
                                  void*) override {
    return simaudio::status::kUnspecified;
  }
  OSStatus createPrivateProcessTap(const std::string&, const std::string&, ObjectID&,
                                   ProcessTapMuteMode) override {
    return simaudio::status::kUnspecified;
  }
  OSStatus destroyProcessTap(ObjectID) override { return simaudio::status::kUnspecified; }
  OSStatus createPrivateAggregate(const std::string&, const std::string&, const std::string&,
                                  ObjectID&, bool, std::uint32_t) override {
    return simaudio::status::kUnspecified;
  }
  OSStatus destroyAggregate(ObjectID) override { return simaudio::status::kUnspecified; }
  OSStatus createIOProc(ObjectID, IOProc, void*, IOProcID&) override {
    return simaudio::status::kUnspecified;
  }
  OSStatus startDevice(ObjectID, IOProcID) override { return simaudio::status::kUnspecified; }
  OSStatus stopDevice(ObjectID, IOProcID) override { return simaudio::status::kUnspecified; }
  OSStatus destroyIOProc(ObjectID, IOProcID) override {
    return simaudio::status::kUnspecified;
  }

 private:
  using Key = std::tuple<ObjectID, std::uint32_t, std::uint32_t>;
  // The caller must hold the lock. An element other than the main one counts as absent, because
  // the key has no place for it.
  FakeProperty* find(ObjectID object, const PropertyAddress& address) {
    if (address.element != simaudio::kMainElement) return nullptr;
    auto it = properties_.find({object, address.selector, address.scope});
    return it == properties_.end() ? nullptr : &it->second;
  }
  void log(CallKind kind, ObjectID object, const PropertyAddress& address) {
    calls_.push_back({kind, object, address.selector});
  }

  mutable std::mutex mutex_;
  // A map keeps its entries in place when others are added, which the references handed out by
  // at() depend on.
  std::map<Key, FakeProperty> properties_;
  std::vector<Call> calls_;
  std::vector<std::vector<std::uint32_t>> named_;
  std::vector<DriverWrite> writes_;
};

// A data value holding the record's bytes.
template <typename Record>
cf::Value dataOf(const Record& record) {
  return cf::Value::data(&record, sizeof record);
}

// Record bytes back from a logged write.
template <typename Record>
std::optional<Record> recordOf(const std::vector<std::uint8_t>& bytes) {
  // Bytes of another length give no record at all. The copy is needed because a byte vector
  // promises nothing about the type of what it holds.
  if (bytes.size() != sizeof(Record)) return std::nullopt;
  Record record;
  std::memcpy(&record, bytes.data(), sizeof record);
  return record;
}

// 64 lower-case hexadecimal digits, the form that a valid identity needs.
inline constexpr char kContract[] =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline OstrelDriverBuildIdentity goodIdentity(const char* contract = kContract) {
  OstrelDriverBuildIdentity r{};
  r.version = 1;
  // Copies 64 characters without a terminator, so `contract` must be at least that long and
  // readers of contractID must give the length themselves.
  std::memcpy(r.contractID, contract, sizeof r.contractID);
  return r;
}

// The totals have to agree with the two sides: 2 + 3 = 5 clients and 1 + 0 = 1 flagged. Changing
// one side means changing the total as well.
inline OstrelClientSafetySnapshot goodClientSafety() {
  OstrelClientSafetySnapshot r{};
  r.version = 3;
  r.clientsA = 2;
  r.clientsAFlagged = 1;
  r.clientsB = 3;
  r.clientsBFlagged = 0;
  r.clients = 5;
  r.clientsFlagged = 1;
  r.state = 2;
  return r;
}

inline OstrelSourceActivitySnapshotV3 goodSourceActivity() {
  OstrelSourceActivitySnapshotV3 r{};
  r.version = 3;
  // Gives the bytes the values 1 to 64, so a byte that lands in the wrong place is noticed.
  for (std::size_t i = 0; i < sizeof r.activity; ++i) r.activity[i] = std::uint8_t(i + 1);
  r.counterA = 7;
  r.counterB = 9;
  return r;
}

inline OstrelOutputVolumeState volumeState(std::uint64_t generation, float level, bool muted,
                                           std::uint32_t version = 2) {
  OstrelOutputVolumeState r{};
  r.version = version;
  r.flag = 1;
  // Keeps the sequence above the generation, as a valid state needs: generation 5 gives sequence
  // 15. Version 1 is valid only with `muted` false.
  r.sequence = generation + 10;
  r.generation = generation;
  r.level = level;
  r.muted = muted ? 1 : 0;
  return r;
}

inline OstrelGuardedOutputScalar guardedScalar(std::uint64_t generation, float level) {
  return OstrelGuardedOutputScalar{generation, level, 1};
}

inline std::vector<std::uint8_t> declarationBytes(const std::vector<std::uint32_t>& selectors,
                                                  std::uint32_t type = kPropertyListType,
                                                  std::uint32_t qualifier = 0) {
  std::vector<AudioServerPlugInCustomPropertyInfo> entries;
  for (std::uint32_t s : selectors) entries.push_back({s, type, qualifier});
  // Nine entries of 12 bytes make 108. An empty list gives no bytes, and the copy is skipped
  // because there may be no storage to point at.
  std::vector<std::uint8_t> bytes(entries.size() * sizeof(AudioServerPlugInCustomPropertyInfo));
  if (!bytes.empty()) std::memcpy(bytes.data(), entries.data(), bytes.size());
  return bytes;
}

inline const std::vector<std::uint32_t>& requiredSelectors() {
  static const std::vector<std::uint32_t> selectors = {
      selector::kEngineControl,  selector::kEngineStats,   selector::kClientSafety,
      selector::kVolumeState,    selector::kGuardedScalar, selector::kBuildIdentity,
      selector::kSourceActivity, selector::kDriverControl, selector::kVirtualPcm};
  return selectors;
}

inline CREngineStats goodStats(const std::string& target) {
  CREngineStats s{};
  s.version = 17;
  s.state = 3;
  s.targetDevice = 42;
  s.enabled = 1;
  // Cuts a long target so that the last byte stays zero from the initialiser, because a record
  // without a terminator is refused.
  std::memcpy(s.targetUID, target.data(), std::min(target.size(), sizeof s.targetUID - 1));
  return s;
}

// A healthy companion driver on `device`: every property of the interface answers.
inline void installDriver(DriverFakePort& port, ObjectID device,
                          const std::string& uid = kDriverDeviceUID,
                          const char* contract = kContract) {
  port.at(device, simaudio::selector::kUid).value = cf::Value::string(uid);
  FakeProperty& cust = port.at(device, simaudio::selector::kCustomPropertyInfo);
  cust.raw = true;
  cust.bytes = declarationBytes(requiredSelectors());
  port.at(device, selector::kBuildIdentity).value = dataOf(goodIdentity(contract));
  port.at(device, selector::kClientSafety).value = dataOf(goodClientSafety());
  port.at(device, selector::kSourceActivity).value = dataOf(goodSourceActivity());
  // The volume state and the guarded scalar below carry the same generation 5 and level 0.5, so
  // the two agree with each other.
  port.at(device, selector::kVolumeState).value = dataOf(volumeState(5, 0.5f, false));
  FakeProperty& guarded = port.at(device, selector::kGuardedScalar);
  guarded.value = dataOf(guardedScalar(5, 0.5f));
  guarded.settable = true;
  FakeProperty& control = port.at(device, selector::kEngineControl);
  // Has no value because the tests here only write it; settable is what a writer needs.
  control.settable = true;
  port.at(device, selector::kEngineStats).value = dataOf(goodStats("usb-1"));
  // The one property in the output scope. It is a raw 32-bit word, so it must be fetched with that
  // scope and is not wrapped in a data value.
  FakeProperty& mute = port.at(device, simaudio::selector::kMute, simaudio::scope::kOutput);
  mute.raw = true;
  mute.bytes = {0, 0, 0, 0};
  mute.settable = true;
}

}  // namespace ostrel::audio::testing
