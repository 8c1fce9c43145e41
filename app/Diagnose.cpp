/*
 * Builds one text report from the device inventory, the default outputs, the saved settings and
 * the telemetry kept in user defaults, then writes it in a single call. The small helpers turn
 * each raw value into printable text and fall back to words such as "unavailable", "unreadable" or
 * "no", so one bad reading does not cost the rest of the report. The exit code depends on the
 * virtual device and the target, not on those fallbacks.
 */
#include "app/Diagnose.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "app/CommandLine.h"
#include "audio/DefaultOutputs.h"
#include "audio/NativeLevel.h"
#include "audio/Properties.h"
#include "platform/cf/Text.h"
#include "settings/Settings.h"

namespace ostrel::app {

namespace {

namespace sel = simaudio::selector;
using audio::Device;

// The variable buffer frame size maximum; not every device has one.
constexpr std::uint32_t kVariableBufferFrameSize = simaudio::fourCC("vfsz");

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// A user-defaults integer; 0 when absent or of another type.
std::int64_t integerValue(const foundation::UserDefaults* defaults, std::string_view key) {
  // Without a defaults store each counter reads as 0, so the report still prints its line.
  if (!defaults) return 0;
  const cf::Value value = defaults->objectFor(key);
  if (!value.is(cf::Type::Integer)) return 0;
  return value.asInt64().value_or(0);
}

// A user-defaults text as it is printed: "unreadable" without a UTF-8 form;
// nothing when the value is not a text.
std::optional<std::string> stringValue(const foundation::UserDefaults* defaults,
                                       std::string_view key) {
  if (!defaults) return std::nullopt;
  const cf::Value value = defaults->objectFor(key);
  if (!value.is(cf::Type::String)) return std::nullopt;
  // Distinguishes a stored text that cannot be printed from an absent one: the first still gets
  // its line in the report, the second leaves it out.
  if (!cf::text::isValidUtf8(value.asString())) return std::string("unreadable");
  return value.asString();
}

std::string fourCharacters(std::uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<unsigned char>((code >> shift) & 0xff);
    text += byte >= 32 && byte <= 126 ? static_cast<char>(byte) : '?';
  }
  return text;
}

// A floating-point number in the stream's default format (six significant digits).
std::string defaultFormat(double value) {
  std::ostringstream text;
  // Whole rates print without a decimal part: 44100.0 gives "44100". Beyond six digits the stream
  // switches to exponent form, so 1234567 gives "1.23457e+06".
  text << value;
  return text.str();
}

// A range bound truncated to a whole number; nothing when it has none.
std::optional<long long> wholeNumber(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double truncated = std::trunc(value);
  // Converting a double outside the range of long long is undefined, so the limits sit just inside
  // it (about 9.223e18). A bound of 512.9 passes and becomes 512.
  if (truncated < -9.2e18 || truncated > 9.2e18) return std::nullopt;
  return static_cast<long long>(truncated);
}

std::string bufferRange(audio::CoreAudioPort& port, audio::ObjectID id) {
  const auto range = audio::bufferFrameSizeRange(port, id);
  if (!range) return "unavailable";
  const auto minimum = wholeNumber(range->minimum);
  const auto maximum = wholeNumber(range->maximum);
  // Both ends must be usable, as half a range would mislead the reader. Bounds of 15.0 and 4096.0
  // print as "15-4096".
  if (!minimum || !maximum) return "unavailable";
  return std::to_string(*minimum) + "-" + std::to_string(*maximum);
}

std::string variableBufferMaximum(audio::CoreAudioPort& port, audio::ObjectID id) {
  std::uint32_t value = 0;
  std::uint32_t size = sizeof(value);
  const audio::PropertyAddress address =
      audio::propertyAddress(kVariableBufferFrameSize, simaudio::scope::kGlobal, 0);
  // A non-zero status means the read failed. That and a reported maximum of 0 both print "no", as
  // neither gives a usable size.
  if (port.getPropertyData(id, address, size, &value) != 0 || value == 0) return "no";
  return std::to_string(value);
}

std::string deviceBlock(audio::CoreAudioPort& port, const Device& d, audio::ObjectID defaultOutput,
                        audio::ObjectID defaultSystemOutput, const std::optional<Device>& target) {
  // The leading newline leaves a blank line between the device blocks.
  std::string b = "\n[" + std::to_string(d.objectID) + "] " + d.name;
  // diagnose() starts both default IDs at 0, meaning none known, so a device whose own ID is 0
  // must not be tagged as a default.
  if (d.objectID != 0 && d.objectID == defaultOutput) b += " [DefaultOutput]";
  if (d.objectID != 0 && d.objectID == defaultSystemOutput) b += " [DefaultSystemOutput]";
  // The virtual device is recognised by its UID, while the other tags compare object IDs. One
  // device can carry several tags.
  if (d.uid == audio::kVirtualDeviceUID) b += " [Virtual]";
  if (target && target->objectID == d.objectID) b += " [Target]";
  b += "\n";
  // Worked out once and used for both the eligibility and the route mode lines, so the two cannot
  // disagree.
  const bool eligible = audio::isSuitablePhysicalOutput(d);
  b += "  manufacturer: " + d.manufacturer + "\n";
  b += "  uid: " + d.uid + "\n";
  b += "  transport: '" + fourCharacters(d.transportType) + "'\n";
  b += "  sample rate: " + defaultFormat(d.nominalSampleRate) + "\n";
  b += "  buffer frames: " + std::to_string(d.bufferFrameSize) + "\n";
  b += "  channels: " + std::to_string(d.inputChannels) + " in / " +
       std::to_string(d.outputChannels) + " out\n";
  b += std::string("  alive/default/system-default: ") + yesNo(d.alive) + "/" +
       yesNo(d.canBeDefault) + "/" + yesNo(d.canBeSystemDefault) + "\n";
  b += "  selected output pair: " + std::to_string(d.selectedLeft) + "-" +
       std::to_string(d.selectedRight) + "\n";
  b += "  hardware preferred stereo: " + std::to_string(d.preferredLeft) + "-" +
       std::to_string(d.preferredRight) + "\n";
  b += "  hog pid: " + std::to_string(d.hogPid) + "\n";
  b += std::string("  native settable volume: ") +
       yesNo(audio::hasSettableNativeOutputVolume(port, d)) + "\n";
  b += std::string("  buffer settable: ") +
       yesNo(audio::isPropertySettable(port, d.objectID, sel::kBufferFrameSize,
                                       simaudio::scope::kGlobal, 0)) +
       "\n";
  b += "  buffer range: " + bufferRange(port, d.objectID) + "\n";
  b += "  variable buffer maximum: " + variableBufferMaximum(port, d.objectID) + "\n";
  b += std::string("  eligible target: ") + yesNo(eligible) + "\n";
  b += std::string("  route mode: ") +
       (eligible ? "Corvale when picked as Target Device" : "n/a") + "\n";
  return b;
}

std::string dateDescription(double secondsSince1970) {
  // Rounds down rather than towards zero, so half a second before 1970 prints as 23:59:59 on 31
  // December 1969.
  const double whole = std::floor(secondsSince1970);
  // The range is tested before the cast to time_t, which could not represent a NaN or a huge
  // value. The upper limit falls near the year 9892, so the year does not grow past four digits.
  if (!std::isfinite(whole) || whole < -6.7e10 || whole > 2.5e11) return "unreadable";
  const auto seconds = static_cast<std::time_t>(whole);
  std::tm parts{};
  char text[64];
  if (!gmtime_r(&seconds, &parts) ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts) == 0) {
    return "unreadable";
  }
  return text;
}

std::string indent(int depth) { return std::string(std::size_t(depth) * 4, ' '); }

// Walks nested containers recursively. The depth is that of the value itself: its items are
// indented one level deeper, and its closing bracket returns to its own level. The caller places
// the opening text, so scalars ignore the depth.
std::string describe(const cf::Value& value, int depth) {
  switch (value.type()) {
    case cf::Type::Null:
      return "(null)";
    case cf::Type::Boolean:
      return value.asBool().value_or(false) ? "1" : "0";
    case cf::Type::Integer:
    case cf::Type::Real:
      return value.numberText();
    case cf::Type::String:
      return cf::text::isValidUtf8(value.asString()) ? value.asString() : "unreadable";
    case cf::Type::Data: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string text = "{length = " + std::to_string(value.asData().size()) + ", bytes = 0x";
      for (const std::uint8_t byte : value.asData()) {
        // High half first, two digits per byte: the bytes 01 and ff print as "{length = 2, bytes =
        // 0x01ff}", and empty data ends in a bare "0x".
        text += kHex[byte >> 4];
        text += kHex[byte & 0xf];
      }
      return text + "}";
    }
    case cf::Type::Date:
      return dateDescription(value.asDate1970().value_or(0));
    case cf::Type::Array: {
      std::string text = "(\n";
      const cf::Array& items = value.asArray();
      for (std::size_t i = 0; i < items.size(); ++i) {
        text += indent(depth + 1) + describe(items[i], depth + 1);
        // A comma separates items and is left off after the last one. An empty array skips the
        // loop and prints its two brackets on separate lines.
        text += i + 1 < items.size() ? ",\n" : "\n";
      }
      return text + indent(depth) + ")";
    }
    case cf::Type::Dictionary: {
      std::string text = "{\n";
      for (const auto& [key, item] : value.asDictionary()) {
        // Unlike array items, each entry ends with a semicolon, the last one included: the key a
        // with the value 1 gives "a = 1;".
        text += indent(depth + 1) + key + " = " + describe(item, depth + 1) + ";\n";
      }
      return text + indent(depth) + "}";
    }
  }
  // The switch has no default, so this covers a type value outside its cases; without it the
  // function could end without a result.
  return {};
}

}  // namespace

std::string objectDescription(const cf::Value& value) {
  try {
    // An exception while describing a value costs only this value's text, so diagnose() can still
    // print the remaining lines.
    return describe(value, 0);
  } catch (const std::exception&) {
    return "unreadable";
  }
}

int diagnose(const CommandLineAudio& env) {
  try {
    std::shared_ptr<audio::CoreAudioPort> port = env.openPort ? env.openPort() : nullptr;
    if (!port) port = audio::makeCoreAudioPort(nullptr);  // every read fails: an empty picture
    if (!port) return 1;
    // Borrowed from env, which must keep the store alive for the whole call. It may be null, which
    // the reading helpers here accept.
    foundation::UserDefaults* defaults = env.defaults.get();

    const std::vector<Device> devices = audio::inventory(*port).devices;
    const bool virtualFound = audio::findVirtualDevice(devices).has_value();
    const std::optional<Device> target = commandLineTarget(*port, defaults);
    // Zero stands for no default device. The results of the two lookups below are ignored, because
    // a missing default only removes a tag from the device blocks.
    audio::ObjectID defaultOutput = 0;
    audio::ObjectID defaultSystemOutput = 0;
    audio::getDefaultOutputDevice(*port, defaultOutput);
    audio::getDefaultSystemOutputDevice(*port, defaultSystemOutput);
    const settings::Snapshot snapshot = settings::load(defaults);
    const auto runtimeStatus = stringValue(defaults, "runtimeStatus");
    const auto runtimeDetail = stringValue(defaults, "runtimeDetail");
    const std::int64_t runtimePID = integerValue(defaults, "runtimePID");
    const std::int64_t xruns = integerValue(defaults, "telemetryTotalXRuns");
    const std::int64_t ioErrors = integerValue(defaults, "telemetryTotalIOErrors");
    const std::int64_t repairs = integerValue(defaults, "telemetryAutomaticRepairs");
    const std::int64_t invalidSamples = integerValue(defaults, "telemetryTotalInvalidSamples");
    const std::int64_t overRange = integerValue(defaults, "telemetryTotalOverRangeSamples");
    const auto lastIncident = stringValue(defaults, "telemetryLastIncident");
    const auto recommendation = stringValue(defaults, "telemetryRecommendation");
    const cf::Value incidentDate =
        defaults ? defaults->objectFor("telemetryLastIncidentDate") : cf::Value();
    // -1 lies outside the four known statuses, 0 to 3, so a missing port is not reported as one of
    // them.
    const int loginItem = env.loginItemStatus ? env.loginItemStatus() : -1;

    // The whole report is collected in this string before any of it is written, so an exception on
    // the way prints nothing and gives exit code 1 instead of a partial report.
    std::string r = "Corvale diagnostics\n";
    r += "Devices: " + std::to_string(devices.size()) + "\n";
    r += std::string("Virtual device: ") + (virtualFound ? "found" : "missing") + "\n";
    r += "Resolved target: " + (target ? target->name : std::string("none")) + "\n";
    r += "Settings schema: " + std::to_string(snapshot.schemaVersion) + "\n";
    r += std::string("Volume control preference: ") +
         (snapshot.volumeEnabled ? "enabled" : "disabled") + "\n";
    r += "Launch at Login: " + std::string(loginItemStatusText(loginItem)) + "\n";
    r += "Saved target UID: " +
         (snapshot.targetDeviceUID.empty() ? std::string("none") : snapshot.targetDeviceUID) + "\n";
    r += "Buffer preference: Automatic\n";
    r += "Lifetime steady-state XRuns: " + std::to_string(xruns) + "\n";
    r += "Lifetime IO errors: " + std::to_string(ioErrors) + "\n";
    r += "Automatic route repairs: " + std::to_string(repairs) + "\n";
    r += "Lifetime invalid samples safely muted: " + std::to_string(invalidSamples) + "\n";
    r += "Lifetime input samples above 0 dBFS: " + std::to_string(overRange) + "\n";
    // Optional lines appear only when a value is stored, whereas the counters above are printed
    // even at 0.
    if (lastIncident) r += "Last audio incident: " + *lastIncident + "\n";
    if (!incidentDate.isNull()) r += "Last incident date: " + objectDescription(incidentDate) + "\n";
    if (recommendation) r += "Buffer recommendation: " + *recommendation + "\n";
    if (target) {
      std::uint32_t left = target->selectedLeft;
      std::uint32_t right = target->selectedRight;
      // A pair saved under the target's UID replaces the device's selected pair: with 1-2 selected
      // and 3-4 saved, the line reads 3-4. Without a saved entry it shows the selected pair.
      if (const auto saved = snapshot.outputPairs.find(target->uid);
          saved != snapshot.outputPairs.end()) {
        left = saved->second.left;
        right = saved->second.right;
      }
      r += "Saved output pair: " + std::to_string(left) + "-" + std::to_string(right) + "\n";
    }
    if (runtimeStatus) {
      // The PID is 0 here when a status was stored without an integer PID.
      r += "App runtime (PID " + std::to_string(runtimePID) + "): " + *runtimeStatus + "\n";
    }
    if (runtimeDetail) r += "Audio route detail: " + *runtimeDetail + "\n";
    for (const Device& d : devices) {
      // This still queries the port for volume and buffer details, so the port must stay open
      // until the last block is built.
      r += deviceBlock(*port, d, defaultOutput, defaultSystemOutput, target);
    }
    env.writeOut(r);
    // Both must be found for exit code 0. The report has already been written by then, so a result
    // of 1 can still come with a full report.
    return virtualFound && target ? 0 : 1;
  } catch (const std::exception&) {
    return 1;
  }
}

}  // namespace ostrel::app
