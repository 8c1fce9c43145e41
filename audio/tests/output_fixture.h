// Shared by the default-output, keep-alive and output controller tests: a small
// simulated machine (built-in speakers, a USB interface, the companion driver),
// the writes it saw, and a port that lets a test replace single hardware calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioJobQueue.h"
#include "audio/Port.h"
#include "audio/Properties.h"
#include "platform/simaudio/Model.h"

namespace ostrel::audio::testing {

namespace sel = simaudio::selector;
namespace scope = simaudio::scope;
namespace st = simaudio::status;
using simaudio::fourCC;

// The descriptions below use the first two UIDs, and tests look devices up by them. kDriver has no
// description here: the scenario's driver settings provide that device.
inline constexpr const char* kSpeakers = "BuiltInSpeakerDevice";
inline constexpr const char* kStudio = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";
inline constexpr const char* kDriver = simaudio::kDriverDeviceUid;

inline PropertyAddress global(std::uint32_t selector) {
  return propertyAddress(selector, scope::kGlobal, 0);
}
// Element 0, the default, is the whole device and higher numbers are single channels. The USB
// interface below has no element 0, so its tests must name a channel.
inline PropertyAddress volume(std::uint32_t element = 0) {
  return propertyAddress(sel::kVolumeScalar, scope::kOutput, element);
}
inline const PropertyAddress kDefaultOutput = global(sel::kDefaultOutput);
inline const PropertyAddress kSystemOutput = global(sel::kDefaultSystemOutput);

// Faults planted on one property.
inline simaudio::PropertyFault readFails(OSStatus status) {
  simaudio::PropertyFault f;
  f.readStatus = status;
  return f;
}
// The property still looks settable, so the code under test makes its attempt and gets this status
// back. Use writesRefused to have it find out beforehand.
inline simaudio::PropertyFault writeFails(OSStatus status) {
  simaudio::PropertyFault f;
  f.writeStatus = status;
  return f;
}
inline simaudio::PropertyFault writesRefused() {
  simaudio::PropertyFault f;
  f.refuseWrites = true;
  return f;
}
inline simaudio::PropertyFault returnsBytes(cf::Bytes bytes) {
  simaudio::PropertyFault f;
  f.bytes = std::move(bytes);
  return f;
}
inline simaudio::PropertyFault returnsValue(cf::Value value) {
  simaudio::PropertyFault f;
  f.value = std::move(value);
  return f;
}
// The read succeeds but reports this many bytes, which tests whether the caller checks the size it
// got back.
inline simaudio::PropertyFault returnsSize(std::uint32_t size) {
  simaudio::PropertyFault f;
  f.returnedSize = size;
  return f;
}

inline simaudio::DeviceDescription speakersDescription(float level = 0.6f) {
  simaudio::DeviceDescription d;
  d.uid = kSpeakers;
  d.name = "MacBook Pro Speakers";
  d.model = "Built-in Output";
  d.manufacturer = "Apple Inc.";
  d.transport = simaudio::transport::kBuiltIn;
  d.outputStreams = {simaudio::StreamDescription{2, simaudio::terminal::kSpeaker}};
  // The whole device and both channels, so a main volume and a left and right fallback are both
  // available.
  d.volume.elements = {0, 1, 2};
  d.volume.level = level;
  d.hasMute = true;
  return d;
}

inline simaudio::DeviceDescription studioDescription() {
  simaudio::DeviceDescription d;
  d.uid = kStudio;
  d.name = "Studio 8";
  d.model = "Studio 8 USB";
  d.manufacturer = "Quarrytone Audio";
  d.transport = simaudio::transport::kUsb;
  d.outputStreams = {simaudio::StreamDescription{8, simaudio::terminal::kLine}};
  // Channels only, without element 0, so code has to go through the individual channels to set
  // this device's level.
  d.volume.elements = {1, 2, 3, 4, 5, 6, 7, 8};
  d.volume.level = 0.7f;
  d.hasMute = true;
  return d;
}

// Speakers, the USB interface and the driver; both defaults on `defaults`.
inline simaudio::Scenario outputMachine(std::vector<simaudio::DeviceDescription> devices,
                                  const std::string& defaultOutput = kDriver,
                                  const std::string& systemOutput = kDriver) {
  simaudio::Scenario s;
  s.name = "output";
  s.devices = std::move(devices);
  // The driver is switched on here and not listed among the devices. The default arguments name it
  // as both outputs, so they depend on this.
  s.driver.installed = true;
  s.driver.contractId = simaudio::kDefaultDriverContractId;
  s.defaultOutput = defaultOutput;
  s.defaultSystemOutput = systemOutput;
  return s;
}

// Both defaults start on the driver. Pass other UIDs to begin with a physical output selected.
inline simaudio::Scenario standardMachine(const std::string& defaultOutput = kDriver,
                                          const std::string& systemOutput = kDriver) {
  return outputMachine({speakersDescription(), studioDescription()}, defaultOutput, systemOutput);
}

// A port that forwards to another; a hook that returns a status replaces the call.
class ScriptPort : public CoreAudioPort {
 public:
  explicit ScriptPort(std::shared_ptr<CoreAudioPort> inner) : inner_(std::move(inner)) {}

  // A hook that returns nullopt lets the real call go ahead, so it can also just observe or act
  // first. When it returns a status, the inner port is not called and the model does not see the
  // call.
  std::function<std::optional<OSStatus>(ObjectID, IOProcID)> onStopDevice;
  std::function<std::optional<OSStatus>(ObjectID, IOProcID)> onDestroyIOProc;
  std::function<std::optional<OSStatus>(const PropertyAddress&)> onAddListener;

  bool hasProperty(ObjectID o, const PropertyAddress& a) override {
    return inner_->hasProperty(o, a);
  }
  OSStatus isPropertySettable(ObjectID o, const PropertyAddress& a, bool& s) override {
    return inner_->isPropertySettable(o, a, s);
  }
  OSStatus getPropertyDataSize(ObjectID o, const PropertyAddress& a, std::uint32_t& s) override {
    return inner_->getPropertyDataSize(o, a, s);
  }
  OSStatus getPropertyData(ObjectID o, const PropertyAddress& a, std::uint32_t& s,
                           void* d) override {
    return inner_->getPropertyData(o, a, s, d);
  }
  OSStatus setPropertyData(ObjectID o, const PropertyAddress& a, std::uint32_t s,
                           const void* d) override {
    return inner_->setPropertyData(o, a, s, d);
  }
  OSStatus addPropertyListener(ObjectID o, const PropertyAddress& a, PropertyListenerProc p,
                               void* c) override {
    // An unset std::function throws when called, so each hook is tested first.
    if (onAddListener) {
      if (const auto status = onAddListener(a)) return *status;
    }
    return inner_->addPropertyListener(o, a, p, c);
  }
  OSStatus removePropertyListener(ObjectID o, const PropertyAddress& a, PropertyListenerProc p,
                                  void* c) override {
    return inner_->removePropertyListener(o, a, p, c);
  }
  OSStatus createPrivateProcessTap(const std::string& d, const std::string& n, ObjectID& t,
                                   ProcessTapMuteMode m) override {
    return inner_->createPrivateProcessTap(d, n, t, m);
  }
  OSStatus destroyProcessTap(ObjectID t) override { return inner_->destroyProcessTap(t); }
  OSStatus createPrivateAggregate(const std::string& d, const std::string& t, const std::string& n,
                                  ObjectID& a, bool s, std::uint32_t c) override {
    return inner_->createPrivateAggregate(d, t, n, a, s, c);
  }
  OSStatus destroyAggregate(ObjectID a) override { return inner_->destroyAggregate(a); }
  OSStatus createIOProc(ObjectID d, IOProc p, void* c, IOProcID& id) override {
    return inner_->createIOProc(d, p, c, id);
  }
  OSStatus startDevice(ObjectID d, IOProcID id) override { return inner_->startDevice(d, id); }
  OSStatus stopDevice(ObjectID d, IOProcID id) override {
    if (onStopDevice) {
      if (const auto status = onStopDevice(d, id)) return *status;
    }
    return inner_->stopDevice(d, id);
  }
  OSStatus destroyIOProc(ObjectID d, IOProcID id) override {
    if (onDestroyIOProc) {
      if (const auto status = onDestroyIOProc(d, id)) return *status;
    }
    return inner_->destroyIOProc(d, id);
  }

 private:
  std::shared_ptr<CoreAudioPort> inner_;
};

// Holds the job queue busy with a job that waits until the holder goes.
class Occupied {
 public:
  // The thread keeps a reference to the queue, so the queue must outlive this object. The
  // constructor returns only once the queue reports a job in flight; otherwise a test could slip
  // its own job in first.
  explicit Occupied(AudioJobQueue& queue) {
    // A shared_future can be copied, so the thread and the job inside it each hold their own.
    std::shared_future<void> go = release_.get_future().share();
    thread_ =
        std::thread([&queue, go] { queue.run([go] { go.wait(); }, std::chrono::seconds(30)); });
    while (!queue.inFlight()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Occupied() {
    // The release must come before the join: the thread is waiting for a job that ends only when
    // the promise is set.
    release_.set_value();
    thread_.join();
  }
  Occupied(const Occupied&) = delete;
  Occupied& operator=(const Occupied&) = delete;

 private:
  std::promise<void> release_;
  std::thread thread_;
};

// One write the model saw: its object, selector and element, and its value as
// a float and as a 32-bit word.
struct OutputWrite {
  ObjectID object = 0;
  std::uint32_t selector = 0;
  std::uint32_t element = 0;
  // Stays at -1, and word at 0, when the written value is not 4 bytes long.
  float level = -1;
  std::uint32_t word = 0;
};

class MachineTest : public ::testing::Test {
 protected:
  // Model and port are replaced together, so hooks set on the port before a load are lost and must
  // be set afterwards.
  void load(const simaudio::Scenario& scenario) {
    model_ = std::make_shared<simaudio::Model>(scenario);
    port_ = std::make_shared<ScriptPort>(makeCoreAudioPort(model_));
  }

  ObjectID id(const char* uid) const { return model_->deviceId(uid); }

  std::vector<OutputWrite> writes() const {
    std::vector<OutputWrite> out;
    for (const simaudio::Call& c : model_->calls()) {
      if (c.op != simaudio::Call::Op::Set) continue;
      OutputWrite w{c.object, c.address.selector, c.address.element};
      if (c.data.size() == 4) {
        // The same four bytes are read both ways, and the selector tells which reading counts. A
        // mute of 1 has word 1 and a meaningless tiny level.
        std::memcpy(&w.level, c.data.data(), 4);
        std::memcpy(&w.word, c.data.data(), 4);
      }
      out.push_back(w);
    }
    return out;
  }

  // Zero for the object or the selector means no filter, so calls on object 0 cannot be counted
  // separately.
  std::size_t count(simaudio::Call::Op op, ObjectID object = 0, std::uint32_t selector = 0) const {
    std::size_t n = 0;
    for (const simaudio::Call& c : model_->calls()) {
      if (c.op == op && (object == 0 || c.object == object) &&
          (selector == 0 || c.address.selector == selector)) {
        ++n;
      }
    }
    return n;
  }

  // Reads a 4-byte value straight from the model (also logged).
  template <typename T>
  T value(ObjectID object, const PropertyAddress& address) const {
    T v{};
    std::uint32_t size = sizeof(v);
    // Goes to the model directly, past the port's hooks. If the read fails, the test is marked as
    // failed and the zero-initialised value is returned.
    EXPECT_EQ(model_->getPropertyData(object, address, 0, nullptr, size, &v), 0);
    return v;
  }

  float level(const char* uid, std::uint32_t element = 0) const {
    return value<float>(id(uid), volume(element));
  }
  ObjectID defaultOutput() const {
    return value<ObjectID>(simaudio::kSystemObject, kDefaultOutput);
  }
  ObjectID systemOutput() const { return value<ObjectID>(simaudio::kSystemObject, kSystemOutput); }

  // Another application moves a default.
  void moveAsOther(const PropertyAddress& which, ObjectID device) {
    // A failed assertion leaves only this helper, and the test itself carries on.
    ASSERT_EQ(model_->setAsOther(simaudio::kSystemObject, which, sizeof(device), &device), 0);
  }
  void setLevelAsOther(const char* uid, float v, std::uint32_t element = 0) {
    ASSERT_EQ(model_->setAsOther(id(uid), volume(element), sizeof(v), &v), 0);
  }

  std::shared_ptr<simaudio::Model> model_;
  std::shared_ptr<ScriptPort> port_;
};

}  // namespace ostrel::audio::testing
