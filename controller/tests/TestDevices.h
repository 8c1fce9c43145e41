// Devices and snapshots for the controller's tests.
#pragma once

#include <cstdint>
#include <string>

#include "audio/Inventory.h"
#include "audio/Output.h"
#include "platform/simaudio/Hal.h"

namespace ostrel::controller::test {

// A suitable stereo output.
inline audio::Device device(std::uint32_t id, std::string name, std::string uid,
                            std::uint32_t transport) {
  audio::Device d;
  d.objectID = id;
  d.name = std::move(name);
  d.uid = std::move(uid);
  d.transportType = transport;
  // Stereo is the starting point for the helpers below; monoHeadset() lowers it to 1 afterwards.
  d.outputChannels = 2;
  d.alive = true;
  d.canBeDefault = true;
  d.canBeSystemDefault = true;
  return d;
}

inline audio::Device usb(std::uint32_t id, std::string name, std::string uid) {
  return device(id, std::move(name), std::move(uid), simaudio::transport::kUsb);
}

// Two calls that leave out uid give devices with the same UID, even if their ids differ; pass one
// to tell them apart.
inline audio::Device speakers(std::uint32_t id, std::string uid = "BuiltInSpeakerDevice") {
  return device(id, "MacBook Pro Speakers", std::move(uid), simaudio::transport::kBuiltIn);
}

// Apart from its single channel it stays as suitable as device() makes it: alive and allowed as
// either default.
inline audio::Device monoHeadset(std::uint32_t id, std::string name, std::string uid) {
  audio::Device d = device(id, std::move(name), std::move(uid), simaudio::fourCC("blue"));
  d.outputChannels = 1;
  return d;
}

// Marks the device natively usable without looking at it, so a target built from monoHeadset()
// says true as well.
inline audio::Target target(audio::Device d) {
  audio::Target t;
  t.device = std::move(d);
  t.nativeUsable = true;
  return t;
}

}  // namespace ostrel::controller::test
