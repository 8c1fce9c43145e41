// Shared by the inventory, identity and native level tests: small simulated
// machines built in code, and the writes they saw.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/Inventory.h"
#include "audio/Port.h"
#include "audio/Properties.h"
#include "platform/simaudio/Model.h"

namespace ostrel::audio::testing {

namespace sel = simaudio::selector;
namespace scope = simaudio::scope;
using simaudio::fourCC;

// A stereo (or wider) output that passes every suitability rule.
inline simaudio::DeviceDescription outputDescription(std::string uid, std::string name,
                                                     std::uint32_t transport = fourCC("usb "),
                                                     std::uint32_t channels = 2) {
  simaudio::DeviceDescription d;
  d.uid = std::move(uid);
  d.name = std::move(name);
  d.model = d.name;
  d.manufacturer = "Quarrytone Audio";
  d.transport = transport;
  d.outputStreams = {simaudio::StreamDescription{channels, simaudio::terminal::kLine}};
  return d;
}

inline simaudio::DeviceDescription speakerDescription(std::string uid = "BuiltInSpeakerDevice") {
  simaudio::DeviceDescription d =
      outputDescription(std::move(uid), "MacBook Pro Speakers", fourCC("bltn"));
  d.manufacturer = "Apple Inc.";
  d.outputStreams = {simaudio::StreamDescription{2, simaudio::terminal::kSpeaker}};
  d.volume.elements = {0, 1, 2};
  d.volume.level = 0.5f;
  d.hasMute = true;
  return d;
}

// A machine of just these devices (no companion driver unless asked).
inline simaudio::Scenario machine(std::vector<simaudio::DeviceDescription> devices,
                                  bool withDriver = false) {
  simaudio::Scenario s;
  s.name = "test";
  s.devices = std::move(devices);
  s.driver.installed = withDriver;
  return s;
}

// One write the model saw, with its value as a float and as a u32.
struct Write {
  ObjectID object = 0;
  PropertyAddress address;
  float level = -1;
  std::uint32_t word = 0;
};

class ModelTest : public ::testing::Test {
 public:
  void load(const simaudio::Scenario& scenario) {
    model_ = std::make_shared<simaudio::Model>(scenario);
    port_ = makeCoreAudioPort(model_);
  }

  // The device as a fresh inventory reads it.
  Device device(const std::string& uid) {
    const std::optional<Device> d = findByUID(inventory(*port_).devices, uid);
    EXPECT_TRUE(d.has_value()) << uid;
    return d.value_or(Device{});
  }

  std::vector<Write> writes() const {
    std::vector<Write> out;
    for (const simaudio::Call& c : model_->calls()) {
      if (c.op != simaudio::Call::Op::Set) continue;
      Write w{c.object, c.address};
      if (c.data.size() == 4) {
        std::memcpy(&w.level, c.data.data(), 4);
        std::memcpy(&w.word, c.data.data(), 4);
      }
      out.push_back(w);
    }
    return out;
  }

  // Sets one volume element of a device as another application would.
  void setVolume(ObjectID device, std::uint32_t element, float level) {
    ASSERT_EQ(
        model_->setAsOther(device, propertyAddress(sel::kVolumeScalar, scope::kOutput, element),
                           sizeof(level), &level),
        0);
  }

  float volume(ObjectID object, const PropertyAddress& address) {
    float level = -1;
    std::uint32_t size = sizeof(level);
    EXPECT_EQ(port_->getPropertyData(object, address, size, &level), 0);
    return level;
  }

  std::shared_ptr<simaudio::Model> model_;
  std::shared_ptr<CoreAudioPort> port_;
};

inline PropertyAddress volumeAddress(std::uint32_t element) {
  return propertyAddress(sel::kVolumeScalar, scope::kOutput, element);
}
inline const PropertyAddress kControlScalar =
    propertyAddress(sel::kScalarValue, scope::kGlobal, 0);
inline const PropertyAddress kMuteAddress = propertyAddress(sel::kMute, scope::kOutput, 0);

}  // namespace ostrel::audio::testing
