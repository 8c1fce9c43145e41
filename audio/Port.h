// The one door into the audio hardware layer: every hardware call of the
// audio code goes through a CoreAudioPort, one virtual operation per call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/simaudio/Hal.h"

namespace ostrel::audio {

using simaudio::IOProc;
using simaudio::IOProcID;
using simaudio::ObjectID;
using simaudio::OSStatus;
using simaudio::PropertyAddress;
using simaudio::PropertyRead;
using simaudio::PropertyListenerProc;

// How a private process tap treats the tapped audio: 1 leaves it audible,
// every other value mutes it while it is tapped.
enum class ProcessTapMuteMode : std::uint8_t { mutedWhenTapped = 0, unmuted = 1 };

class CoreAudioPort {
 public:
  virtual ~CoreAudioPort() = default;

  virtual bool hasProperty(ObjectID object, const PropertyAddress& address) = 0;
  virtual OSStatus isPropertySettable(ObjectID object, const PropertyAddress& address,
                                      bool& settable) = 0;
  virtual OSStatus getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                       std::uint32_t& size) = 0;
  // `size` is the buffer's size on entry and the bytes written on return.
  virtual OSStatus getPropertyData(ObjectID object, const PropertyAddress& address,
                                   std::uint32_t& size, void* data) = 0;
  virtual OSStatus setPropertyData(ObjectID object, const PropertyAddress& address,
                                   std::uint32_t size, const void* data) = 0;
  // A hint: this thread checks, sizes and reads these properties of `object`
  // next, in this order; a layer may fetch them in one go. Calls answer as
  // without it. Ports that answer locally ignore it.
  void willRead(ObjectID object, std::span<const PropertyAddress> addresses) {
    willReadEach(simaudio::readsOf(object, addresses));
  }
  // The same hint for properties of several objects, in this order.
  virtual void willReadEach(std::span<const PropertyRead> reads) { (void)reads; }
  // True when every call made now honours this thread's simaudio::CallLimit
  // (see Hal::boundsCalls).
  virtual bool boundsCalls() const { return false; }
  virtual OSStatus addPropertyListener(ObjectID object, const PropertyAddress& address,
                                       PropertyListenerProc proc, void* client) = 0;
  virtual OSStatus removePropertyListener(ObjectID object, const PropertyAddress& address,
                                          PropertyListenerProc proc, void* client) = 0;

  // A private tap of everything but this process on one device (UTF-8 texts).
  virtual OSStatus createPrivateProcessTap(const std::string& deviceUid, const std::string& tapName,
                                           ObjectID& tap, ProcessTapMuteMode mode) = 0;
  virtual OSStatus destroyProcessTap(ObjectID tap) = 0;
  // A private aggregate of one device and one tap; outputChannels 0 leaves the
  // output channel count unset.
  virtual OSStatus createPrivateAggregate(const std::string& deviceUid, const std::string& tapUid,
                                          const std::string& name, ObjectID& aggregate,
                                          bool stacked, std::uint32_t outputChannels) = 0;
  virtual OSStatus destroyAggregate(ObjectID aggregate) = 0;

  virtual OSStatus createIOProc(ObjectID device, IOProc proc, void* client, IOProcID& id) = 0;
  virtual OSStatus startDevice(ObjectID device, IOProcID id) = 0;
  virtual OSStatus stopDevice(ObjectID device, IOProcID id) = 0;
  virtual OSStatus destroyIOProc(ObjectID device, IOProcID id) = 0;

  // Hook for ports that simulate devices; the production port does nothing.
  virtual void serviceStartedIO(ObjectID device) { (void)device; }
};

// The process-wide port over the shared audio server; created on first use.
const std::shared_ptr<CoreAudioPort>& productionCoreAudioPort();

// A forwarding port over any hardware layer (tests pass the in-process model).
// A null layer gives a port whose calls all fail with 'what'.
std::shared_ptr<CoreAudioPort> makeCoreAudioPort(std::shared_ptr<simaudio::Hal> hal);

}  // namespace ostrel::audio
