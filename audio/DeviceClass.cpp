#include "audio/DeviceClass.h"

namespace ostrel::audio {

namespace {
using simaudio::fourCC;
}  // namespace

std::string deviceClass(const Device& device) {
  if (isBuiltInSpeakerOutput(device)) return "Mac speakers";
  switch (device.transportType) {
    case fourCC("1394"):
      return "FireWire interface";
    case fourCC("airp"):
      return "AirPlay output";
    case fourCC("blue"):
    case fourCC("blea"):
      return "Bluetooth output";
    case fourCC("bltn"):
      return "built-in output";
    case fourCC("dprt"):
    case fourCC("hdmi"):
      return "display output";
    case fourCC("grup"):
      return "aggregate device";
    case fourCC("pci "):
      return "PCI interface";
    case fourCC("thun"):
      return "Thunderbolt interface";
    case fourCC("usb "):
      return "USB interface";
    case fourCC("virt"):
      return "virtual device";
    default:
      return "audio output";
  }
}

}  // namespace ostrel::audio
