/*
 * Assembles a log text from a switch lookup that gives null for codes it doesn't list, the decimal
 * value and the status's four bytes, and turns a standard exception on the way, such as a failed
 * allocation, into an empty string so that it doesn't reach the caller.
 */
#include "audio/Status.h"

#include <cstdint>
#include <exception>

namespace ostrel::audio {

namespace {

namespace st = simaudio::status;

const char* knownName(OSStatus status) {
  switch (status) {
    case st::kNoError:
      return "noErr";
    case st::kUnsupportedFormat:
      return "kAudioDeviceUnsupportedFormatError";
    case st::kBadDevice:
      return "kAudioHardwareBadDeviceError";
    case st::kBadObject:
      return "kAudioHardwareBadObjectError";
    case st::kBadPropertySize:
      return "kAudioHardwareBadPropertySizeError";
    case st::kIllegalOperation:
      return "kAudioHardwareIllegalOperationError";
    case st::kUnspecified:
      return "kAudioHardwareUnspecifiedError";
    case st::kUnknownProperty:
      return "kAudioHardwareUnknownPropertyError";
    default:
      return nullptr;
  }
}

}  // namespace

std::string osStatusString(OSStatus status) {
  try {
    std::string text;
    if (const char* name = knownName(status)) {
      text = name;
      text += ": ";
    }
    text += std::to_string(status);

    // Goes from the highest byte down: 0x61626364 yields a, b, c, d, so the text ends in
    // "1633837924 ('abcd')". One unprintable byte, as in status 0, drops the whole suffix.
    const auto code = static_cast<std::uint32_t>(status);
    char chars[4];
    bool printable = true;
    for (int i = 0; i < 4; ++i) {
      chars[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
      printable = printable && chars[i] >= 0x20 && chars[i] <= 0x7E;
    }
    if (printable) {
      text += " ('";
      text.append(chars, 4);
      text += "')";
    }
    return text;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace ostrel::audio
