/*
 * Implements the hardware port as a thin adapter over one shared Hal, which the port keeps alive.
 * Property, listener and IO calls pass their arguments through and hand back the Hal's status,
 * while a port without a Hal answers with failure. Creating a tap or an aggregate takes more:
 * texts become platform strings, a dictionary describing the object is built, and standard
 * exceptions on the way become a status. The tap also needs this process's own audio object, which
 * is looked up first.
 */
#include "audio/Port.h"

#include <unistd.h>

#include <exception>
#include <utility>

#include "audio/ProcessTap.h"
#include "platform/cf/Text.h"
#include "platform/cf/Uuid.h"
#include "platform/cf/Value.h"
#include "platform/system/Process.h"

namespace ostrel::audio {

namespace {

namespace sel = simaudio::selector;
namespace st = simaudio::status;

// A fresh UUID follows this prefix, so two aggregates made for the same device do not share a UID.
constexpr const char* kAggregateUidPrefix = "com.quarrytone.corvale.control.aggregate.";

// A text as the hardware layer takes it; null when it is not valid UTF-8.
cf::Value platformString(const std::string& utf8) {
  // Bad bytes come back as a null value, which the callers test with isNull before anything
  // reaches the hardware layer.
  if (!cf::text::isValidUtf8(utf8)) return {};
  return cf::Value::string(utf8);
}

// Forwards every operation unchanged to one hardware layer.
class ProductionCoreAudioPort final : public CoreAudioPort {
 public:
  // A null `hal` is accepted here, which is why the operations test `hal_` before using it.
  explicit ProductionCoreAudioPort(std::shared_ptr<simaudio::Hal> hal) : hal_(std::move(hal)) {}

  bool hasProperty(ObjectID object, const PropertyAddress& address) override {
    // There is no status to return, so a missing layer reads as a property that does not exist.
    return hal_ && hal_->hasProperty(object, address);
  }
  OSStatus isPropertySettable(ObjectID object, const PropertyAddress& address,
                              bool& settable) override {
    if (!hal_) return st::kUnspecified;
    return hal_->isPropertySettable(object, address, settable);
  }
  OSStatus getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                               std::uint32_t& size) override {
    if (!hal_) return st::kUnspecified;
    // The 0 and nullptr mean that no qualifier is passed. The port's interface has no way to give
    // one, so the PID translation further down calls `hal_` directly.
    return hal_->getPropertyDataSize(object, address, 0, nullptr, size);
  }
  OSStatus getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t& size,
                           void* data) override {
    if (!hal_) return st::kUnspecified;
    return hal_->getPropertyData(object, address, 0, nullptr, size, data);
  }
  OSStatus setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t size,
                           const void* data) override {
    if (!hal_) return st::kUnspecified;
    return hal_->setPropertyData(object, address, size, data);
  }
  void willReadEach(std::span<const PropertyRead> reads) override {
    if (hal_) hal_->willReadEach(reads);
  }
  bool boundsCalls() const override { return hal_ && hal_->boundsCalls(); }
  OSStatus addPropertyListener(ObjectID object, const PropertyAddress& address,
                               PropertyListenerProc proc, void* client) override {
    if (!hal_) return st::kUnspecified;
    return hal_->addPropertyListener(object, address, proc, client);
  }
  OSStatus removePropertyListener(ObjectID object, const PropertyAddress& address,
                                  PropertyListenerProc proc, void* client) override {
    if (!hal_) return st::kUnspecified;
    return hal_->removePropertyListener(object, address, proc, client);
  }

  OSStatus createPrivateProcessTap(const std::string& deviceUid, const std::string& tapName,
                                   ObjectID& tap, ProcessTapMuteMode mode) override;
  OSStatus destroyProcessTap(ObjectID tap) override {
    if (!hal_) return st::kUnspecified;
    return hal_->destroyProcessTap(tap);
  }
  OSStatus createPrivateAggregate(const std::string& deviceUid, const std::string& tapUid,
                                  const std::string& name, ObjectID& aggregate, bool stacked,
                                  std::uint32_t outputChannels) override;
  OSStatus destroyAggregate(ObjectID aggregate) override {
    if (!hal_) return st::kUnspecified;
    return hal_->destroyAggregateDevice(aggregate);
  }

  OSStatus createIOProc(ObjectID device, IOProc proc, void* client, IOProcID& id) override {
    if (!hal_) return st::kUnspecified;
    return hal_->createIOProc(device, proc, client, id);
  }
  OSStatus startDevice(ObjectID device, IOProcID id) override {
    if (!hal_) return st::kUnspecified;
    return hal_->startDevice(device, id);
  }
  OSStatus stopDevice(ObjectID device, IOProcID id) override {
    if (!hal_) return st::kUnspecified;
    return hal_->stopDevice(device, id);
  }
  OSStatus destroyIOProc(ObjectID device, IOProcID id) override {
    if (!hal_) return st::kUnspecified;
    return hal_->destroyIOProc(device, id);
  }

 private:
  std::shared_ptr<simaudio::Hal> hal_;
};

// Finds this process's audio object from its PID, reads the PID back from that object, then
// describes the tap and creates it. The first failure ends the call, and `tap` is handed to the
// layer only in the last step, so an earlier failure leaves the caller's value as it was.
OSStatus ProductionCoreAudioPort::createPrivateProcessTap(const std::string& deviceUid,
                                                          const std::string& tapName, ObjectID& tap,
                                                          ProcessTapMuteMode mode) {
  if (!hal_) return st::kUnspecified;
  try {
    const cf::Value uid = platformString(deviceUid);
    const cf::Value name = platformString(tapName);
    if (uid.isNull() || name.isNull()) return st::kUnspecified;

    // Our own process object: the tap excludes it so we never hear ourselves.
    const std::int32_t ownPid = system::processId();
    ObjectID process = simaudio::kUnknownObject;
    // Goes in as the room available and comes back as the bytes written, so it is set again before
    // the second read.
    std::uint32_t size = sizeof(process);
    // The PID travels as the qualifier and the object ID comes back as the data.
    OSStatus status =
        hal_->getPropertyData(simaudio::kSystemObject,
                              PropertyAddress{sel::kTranslatePidToProcess, simaudio::scope::kGlobal,
                                              simaudio::kMainElement},
                              sizeof(ownPid), &ownPid, size, &process);
    if (status != st::kNoError) return status;
    // Status 0 alone does not prove that a whole ID was written; a short answer could leave
    // `process` partly filled.
    if (size != sizeof(process)) return st::kBadPropertySize;
    // The lookup can succeed and still find no audio object for the PID.
    if (process == simaudio::kUnknownObject) return st::kUnspecified;

    // The translation must really name this process.
    std::int32_t pid = 0;
    size = sizeof(pid);
    status = hal_->getPropertyData(
        process,
        PropertyAddress{sel::kProcessPid, simaudio::scope::kGlobal, simaudio::kMainElement}, 0,
        nullptr, size, &pid);
    if (status != st::kNoError) return status;
    if (size != sizeof(pid)) return st::kBadPropertySize;
    // With a wrong object excluded, the tap would pick up this process's own sound and miss
    // another's.
    if (ownPid <= 0 || pid != ownPid) return st::kBadObject;

    // The two enums number their values differently, so the mode is mapped and not cast:
    // ProcessTapMuteMode::unmuted is 1, but 1 in MuteBehavior is `muted`. Here it becomes
    // MuteBehavior::unmuted, which is 0.
    const auto behavior = mode == ProcessTapMuteMode::unmuted
                              ? MuteBehavior::unmuted
                              : MuteBehavior::mutedWhenTapped;
    const cf::Value description =
        makePrivateDeviceTapDescription(uid, name, process, behavior);
    if (description.isNull()) return st::kUnspecified;
    return hal_->createProcessTap(description, tap);
  } catch (const std::exception&) {
    return st::kUnspecified;
  }
}

// Describes the aggregate as a dictionary and lets the layer create it. `aggregate` stays
// untouched when a text is invalid or building the description throws.
OSStatus ProductionCoreAudioPort::createPrivateAggregate(const std::string& deviceUid,
                                                         const std::string& tapUid, const std::string& name,
                                                         ObjectID& aggregate, bool stacked,
                                                         std::uint32_t outputChannels) {
  if (!hal_) return st::kUnspecified;
  try {
    const cf::Value device = platformString(deviceUid);
    const cf::Value tapId = platformString(tapUid);
    const cf::Value aggregateName = platformString(name);
    if (device.isNull() || tapId.isNull() || aggregateName.isNull()) return st::kUnspecified;

    // With 0 input channels the device's own inputs stay out of the aggregate, which leaves the
    // tap as its input.
    cf::Dictionary subDevice{{"uid", device}, {"channels-in", cf::Value::integer(0)}};
    // The key is left out for 0, because a written 0 would ask for no output channels, as it does
    // for the inputs above.
    if (outputChannels != 0) subDevice["channels-out"] = cf::Value::integer(outputChannels);
    // Drift compensation is on for the tap because the device is the master clock, and the tap has
    // to keep in step with it.
    cf::Dictionary tapEntry{{"uid", tapId},
                            {"drift", cf::Value::integer(1)},
                            {"drift quality", cf::Value::integer(127)}};
    // The device appears twice: as the only sub-device and as the master.
    cf::Dictionary description{
        {"uid", cf::Value::string(kAggregateUidPrefix + cf::Uuid::generate().text())},
        {"name", aggregateName},
        {"subdevices", cf::Value::array({cf::Value::dictionary(std::move(subDevice))})},
        {"master", device},
        {"private", cf::Value::integer(1)},
        {"stacked", cf::Value::integer(stacked ? 1 : 0)},
        {"taps", cf::Value::array({cf::Value::dictionary(std::move(tapEntry))})},
    };
    return hal_->createAggregateDevice(cf::Value::dictionary(std::move(description)), aggregate);
  } catch (const std::exception&) {
    return st::kUnspecified;
  }
}

}  // namespace

// The static is set up once, even when several threads make the first call, and its result is
// kept. That holds for null too: if creation failed, later calls get null again, so callers must
// test the port before using it.
const std::shared_ptr<CoreAudioPort>& productionCoreAudioPort() {
  static const std::shared_ptr<CoreAudioPort> port = makeCoreAudioPort(simaudio::systemHal());
  return port;
}

// Null means that the port object itself could not be created. A null `hal` still gives a port,
// whose status calls return kUnspecified and whose hasProperty and boundsCalls answer false.
std::shared_ptr<CoreAudioPort> makeCoreAudioPort(std::shared_ptr<simaudio::Hal> hal) {
  try {
    return std::make_shared<ProductionCoreAudioPort>(std::move(hal));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace ostrel::audio
