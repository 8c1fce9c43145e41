/*
 * Turns the JSON text of a simulated machine into a Scenario and refuses input that breaks the
 * ranges or cross-references checked here. parseScenario() parses the text and scenario() walks
 * it, calling device() and streams() for the nested objects. The take helpers copy a key into a
 * field that already holds its default, so a key that is absent or null leaves the default alone.
 * An error is thrown through fail() with the name of the field, and parseScenario() turns it into
 * a failed Result, so no exception derived from std::exception leaves it. The driver's own device
 * is built separately, by driverDeviceDescription().
 */
#include "platform/simaudio/Scenario.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <tuple>

#include "platform/fs/AtomicFile.h"
#include "platform/simaudio/Hal.h"

namespace ostrel::simaudio {

namespace {

using nlohmann::json;

// Leaves the whole parse at once: parseScenario() catches the exception and hands `what` to its
// caller as the reason, so the text should name the field at fault.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

// Frames per I/O cycle a client takes; rates a device may run at.
constexpr std::int64_t kMaxFrames = 1 << 16;
constexpr double kMaxRate = 1e6;

// A whole number from low to high: an integer, or a real without a fraction.
// Never wrapped, truncated or clamped.
std::int64_t whole(const json& v, const std::string& field, std::int64_t low, std::int64_t high) {
  const std::string expected = field + ": expected a whole number from " + std::to_string(low) +
                               " to " + std::to_string(high) + ", not " + v.dump();
  // The unsigned test must come first, because the library's is_number_integer() is true for
  // unsigned values too, and reading a value above the signed maximum as int64 would wrap. The
  // parser stores whole numbers without a minus sign as unsigned, so 512 comes here and -1 goes to
  // the next branch.
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    // The order of the tests matters: a negative `high` would become huge as an unsigned number,
    // and `u` may be cast to signed only once it is known not to exceed `high`.
    if (high < 0 || u > std::uint64_t(high) || std::int64_t(u) < low) fail(expected);
    return std::int64_t(u);
  }
  if (v.is_number_integer()) {
    const std::int64_t i = v.get<std::int64_t>();
    if (i < low || i > high) fail(expected);
    return i;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Accepts 512.0 as 512 and refuses 512.5. An integer literal too large for 64 bits is parsed
    // as a real, so it arrives here and fails the range test. The range is tested before the cast,
    // since casting an out-of-range double to an integer is undefined.
    if (!std::isfinite(d) || d != std::trunc(d) || d < double(low) || d > double(high))
      fail(expected);
    return std::int64_t(d);
  }
  fail(expected);
}

// A finite real in [low, high] (above low when lowExcluded).
double real(const json& v, const std::string& field, double low, double high,
            bool lowExcluded = false) {
  // Anything that is not a number becomes NaN, so the finiteness test below refuses wrong types
  // and infinite values with one message. With low 0, high 1e6 and lowExcluded, the value 0 is
  // reported as "expected a number above 0 to 1e+06, not 0".
  const double d = v.is_number() ? v.get<double>() : std::nan("");
  if (!std::isfinite(d) || d < low || (lowExcluded && d == low) || d > high) {
    char range[96];
    std::snprintf(range, sizeof range, "%s%g to %g", lowExcluded ? "above " : "", low, high);
    fail(field + ": expected a number " + range + ", not " + v.dump());
  }
  return d;
}

// The value under `key`, or null when the key is absent or holds a JSON null; callers treat the
// two alike. The pointer leads into `obj`, so it must not outlive it. `obj` must be a JSON object,
// which callers check first.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Leaves `out` as it is when the key is absent. The cast to T loses nothing as long as the
// caller's range fits T, so a new call has to pick low and high to suit the field's type.
template <class T>
void takeWhole(const json& obj, const char* key, const std::string& where, T& out, std::int64_t low,
               std::int64_t high) {
  if (const json* v = member(obj, key)) out = T(whole(*v, where + key, low, high));
}

// T may be float, as for a volume level; the range is checked on the double before it is narrowed.
template <class T>
void takeReal(const json& obj, const char* key, const std::string& where, T& out, double low,
              double high, bool lowExcluded = false) {
  if (const json* v = member(obj, key)) out = T(real(*v, where + key, low, high, lowExcluded));
}

// A four-character code: a 4-byte string or a number.
std::uint32_t code(const json& j, const std::string& field) {
  if (j.is_number()) return std::uint32_t(whole(j, field, 0, 0xFFFFFFFFll));
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    // The size counts bytes, not characters, so a non-ASCII letter takes up two or more of the
    // four.
    if (s.size() != 4) fail(field + ": a code must have 4 characters");
    // The first character lands in the highest byte: "line" gives 0x6C696E65. Each char goes
    // through uint8_t first, because a signed char above 0x7F would otherwise extend its sign over
    // the higher bytes.
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
  }
  fail(field + ": expected a code");
}

// Strings, booleans and lists of strings.
template <class T>
void take(const json& obj, const char* key, const std::string& where, T& out) {
  const json* v = member(obj, key);
  if (!v) return;
  // The library's type error does not tell which scenario key was read, so it is replaced by one
  // that does.
  try {
    out = v->get<T>();
  } catch (const json::exception&) {
    fail(where + key + ": wrong type");
  }
}

// As takeWhole(), for a code: the field keeps its default when the key is missing.
void takeCode(const json& obj, const char* key, const std::string& where, std::uint32_t& out) {
  if (const json* v = member(obj, key)) out = code(*v, where + key);
}

// A pair of whole numbers from low to high.
std::pair<std::uint32_t, std::uint32_t> pairOf(const json& v, const std::string& field,
                                               std::int64_t low, std::int64_t high) {
  if (!v.is_array() || v.size() != 2) fail(field + ": expected two numbers");
  return {std::uint32_t(whole(v[0], field + "[0]", low, high)),
          std::uint32_t(whole(v[1], field + "[1]", low, high))};
}

// An absent list yields no streams, so the device has no channels in that direction. A stream
// object may be empty: it then keeps the two channels and zero terminal of StreamDescription.
std::vector<StreamDescription> streams(const json& obj, const char* key, const std::string& where) {
  std::vector<StreamDescription> out;
  const json* list = member(obj, key);
  if (!list) return out;
  if (!list->is_array()) fail(where + key + ": expected an array");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& s = (*list)[i];
    const std::string at = where + key + "[" + std::to_string(i) + "].";
    if (!s.is_object()) fail(where + key + ": expected objects");
    StreamDescription description;
    takeWhole(s, "channels", at, description.channels, 1, 64);
    takeCode(s, "terminal", at, description.terminal);
    out.push_back(description);
  }
  return out;
}

// The order of reading counts here. The uid comes first because later messages name the device by
// it, the sample rate precedes the offset it limits, and the output streams precede the check of
// the volume elements.
DeviceDescription device(const json& d, std::size_t index) {
  if (!d.is_object()) fail("devices: expected objects");
  DeviceDescription description;
  take(d, "uid", "", description.uid);
  // Without a uid only the index can tell the user which entry is meant. An explicit empty string
  // is refused in the same way.
  if (description.uid.empty()) fail("devices[" + std::to_string(index) + "]: uid missing");
  const std::string at = "device \"" + description.uid + "\": ";
  take(d, "name", at, description.name);
  take(d, "model", at, description.model);
  take(d, "manufacturer", at, description.manufacturer);
  takeCode(d, "transport", at, description.transport);
  takeReal(d, "sampleRate", at, description.sampleRate, 0, kMaxRate, true);
  if (const json* rates = member(d, "sampleRates")) {
    if (!rates->is_array()) fail(at + "sampleRates: expected an array");
    for (std::size_t i = 0; i < rates->size(); ++i)
      description.sampleRates.push_back(
          real((*rates)[i], at + "sampleRates[" + std::to_string(i) + "]", 0, kMaxRate, true));
  }
  // Half the nominal rate either way keeps the actual rate positive: at 48000 the offset may run
  // from -24000 to 24000, so the actual rate stays between 24000 and 72000.
  takeReal(d, "actualRateOffset", at, description.actualRateOffset, -description.sampleRate / 2,
           description.sampleRate / 2);
  takeWhole(d, "bufferFrameSize", at, description.bufferFrameSize, 1, kMaxFrames);
  if (const json* range = member(d, "bufferFrameSizeRange")) {
    std::tie(description.bufferFrameSizeMin, description.bufferFrameSizeMax) =
        pairOf(*range, at + "bufferFrameSizeRange", 1, kMaxFrames);
    if (description.bufferFrameSizeMin > description.bufferFrameSizeMax)
      fail(at + "bufferFrameSizeRange: the least is above the most");
  }
  take(d, "alive", at, description.alive);
  take(d, "canBeDefault", at, description.canBeDefault);
  take(d, "canBeSystemDefault", at, description.canBeSystemDefault);
  description.outputStreams = streams(d, "outputStreams", at);
  description.inputStreams = streams(d, "inputStreams", at);
  if (const json* stereo = member(d, "preferredStereo"))
    std::tie(description.preferredLeft, description.preferredRight) =
        pairOf(*stereo, at + "preferredStereo", 1, 64 * 64);
  takeWhole(d, "hogPid", at, description.hogPid, -1, 0x7FFFFFFF);
  // The range above has to include -1, which lets 0 through as well, so 0 is refused on its own.
  if (description.hogPid == 0) fail(at + "hogPid: expected -1 (none) or a process id, not 0");
  if (const json* volume = member(d, "volume")) {
    if (!volume->is_object()) fail(at + "volume: expected an object");
    if (const json* elements = member(*volume, "elements")) {
      if (!elements->is_array()) fail(at + "volume.elements: expected an array");
      for (std::size_t i = 0; i < elements->size(); ++i)
        description.volume.elements.push_back(std::uint32_t(
            whole((*elements)[i], at + "volume.elements[" + std::to_string(i) + "]", 0, 64 * 64)));
    }
    takeReal(*volume, "level", at + "volume.", description.volume.level, 0, 1);
    take(*volume, "deviceProperty", at + "volume.", description.volume.deviceProperty);
    take(*volume, "controls", at + "volume.", description.volume.controls);
  }
  take(d, "mute", at, description.hasMute);
  take(d, "muted", at, description.muted);
  take(d, "plugged", at, description.plugged);
  // Runs after the streams are read, since outputChannels() sums them. With two output streams of
  // two channels each, elements 0 to 4 pass and 5 fails; element 0 passes even without outputs.
  for (std::uint32_t e : description.volume.elements)
    if (e > description.outputChannels()) fail(at + "volume: element beyond the output channels");
  return description;
}

// Devices and driver are read before the default outputs, which must name one of them.
Scenario scenario(const json& j) {
  if (!j.is_object()) fail("scenario: expected an object");
  Scenario s;
  take(j, "name", "", s.name);
  take(j, "ownBundleId", "", s.ownBundleId);
  if (const json* list = member(j, "devices")) {
    if (!list->is_array()) fail("devices: expected an array");
    for (std::size_t i = 0; i < list->size(); ++i) {
      DeviceDescription description = device((*list)[i], i);
      // Refused whether or not the driver is installed, so this uid has one source:
      // driverDeviceDescription().
      if (description.uid == kDriverDeviceUid)
        fail("devices: the driver's device is declared by \"driver\"");
      for (const DeviceDescription& other : s.devices)
        if (other.uid == description.uid) fail("devices: duplicate uid " + description.uid);
      s.devices.push_back(std::move(description));
    }
  }
  if (const json* driver = member(j, "driver")) {
    if (!driver->is_object()) fail("driver: expected an object");
    const std::string at = "driver.";
    take(*driver, "installed", at, s.driver.installed);
    take(*driver, "contractId", at, s.driver.contractId);
    take(*driver, "version", at, s.driver.version);
    take(*driver, "name", at, s.driver.name);
    take(*driver, "manufacturer", at, s.driver.manufacturer);
    takeReal(*driver, "sampleRate", at, s.driver.sampleRate, 0, kMaxRate, true);
    takeWhole(*driver, "bufferFrameSize", at, s.driver.bufferFrameSize, 1, kMaxFrames);
    takeWhole(*driver, "channels", at, s.driver.channels, 1, 64);
    takeReal(*driver, "level", at, s.driver.level, 0, 1);
    take(*driver, "muted", at, s.driver.muted);
  } else {
    // DriverDescription starts out installed, so absence has to be recorded here. An empty
    // "driver" object therefore means an installed driver with default values, while a missing or
    // null one means none.
    s.driver.installed = false;
  }
  take(j, "defaultOutput", "", s.defaultOutput);
  take(j, "defaultSystemOutput", "", s.defaultSystemOutput);
  // A default must name a declared device (the model moves it on from one that
  // cannot serve); a name of nothing is a mistake in the file.
  const auto declared = [&](const std::string& uid) {
    // An empty uid passes: it stands for a default the file does not name. The driver's uid counts
    // only when the driver is installed, as it is never in the device list.
    if (uid.empty() || (s.driver.installed && uid == kDriverDeviceUid)) return true;
    for (const DeviceDescription& d : s.devices)
      if (d.uid == uid) return true;
    return false;
  };
  if (!declared(s.defaultOutput))
    fail("defaultOutput: no device has the uid \"" + s.defaultOutput + "\"");
  if (!declared(s.defaultSystemOutput))
    fail("defaultSystemOutput: no device has the uid \"" + s.defaultSystemOutput + "\"");
  if (const json* list = member(j, "processes")) {
    if (!list->is_array()) fail("processes: expected an array");
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json& p = (*list)[i];
      const std::string at = "processes[" + std::to_string(i) + "].";
      if (!p.is_object()) fail("processes: expected objects");
      ProcessDescription description;
      // takeWhole() would silently keep the default pid 0 for a missing key, so presence is
      // checked separately.
      if (!member(p, "pid")) fail(at + "pid missing");
      takeWhole(p, "pid", at, description.pid, 1, 0x7FFFFFFF);
      take(p, "bundleId", at, description.bundleId);
      take(p, "output", at, description.outputDevices);
      take(p, "input", at, description.inputDevices);
      take(p, "signal", at, description.signal);
      // The field is an optional, so it is set only when the key is there: a reported 0 must stay
      // distinct from no report at all.
      if (const json* running = member(p, "reportedRunning"))
        description.reportedRunning =
            std::uint32_t(whole(*running, at + "reportedRunning", 0, 0xFFFFFFFFll));
      s.processes.push_back(std::move(description));
    }
  }
  return s;
}

}  // namespace

std::uint32_t DeviceDescription::outputChannels() const {
  std::uint32_t n = 0;
  for (const StreamDescription& s : outputStreams) n += s.channels;
  return n;
}

std::uint32_t DeviceDescription::inputChannels() const {
  std::uint32_t n = 0;
  for (const StreamDescription& s : inputStreams) n += s.channels;
  return n;
}

// Catches the library's syntax errors and the errors of fail() alike; the message of either
// becomes the reason in the Result.
foundation::Result<Scenario> parseScenario(std::string_view text) {
  try {
    return scenario(json::parse(text.begin(), text.end()));
  } catch (const std::exception& e) {
    return foundation::Result<Scenario>::failure(e.what());
  }
}

foundation::Result<Scenario> loadScenarioFile(const std::string& path) {
  // A scenario is a few kilobytes; a device or FIFO is refused without reading.
  constexpr std::size_t kMaxScenarioBytes = 4u << 20;
  const auto text = fs::readFile(path, kMaxScenarioBytes);
  if (!text) return foundation::Result<Scenario>::failure(text.error());
  return parseScenario(*text);
}

// Parsed once, on the first call; C++ makes concurrent first calls wait for it. If the built-in
// text does not parse, the reason goes to stderr and callers get a Scenario of defaults with an
// empty device list.
const Scenario& defaultScenario() {
  static const Scenario s = [] {
    foundation::Result<Scenario> parsed = parseScenario(defaultScenarioJson());
    if (!parsed) {
      std::fprintf(stderr, "simaudio: built-in scenario unreadable: %s\n", parsed.error().c_str());
      return Scenario{};
    }
    return *parsed;
  }();
  return s;
}

// Fields not set here keep the defaults of DeviceDescription, such as alive, plugged and no input
// streams.
DeviceDescription driverDeviceDescription(const DriverDescription& driver) {
  DeviceDescription d;
  d.uid = kDriverDeviceUid;
  d.name = driver.name;
  d.model = driver.name;
  d.manufacturer = driver.manufacturer;
  d.transport = transport::kVirtual;
  d.sampleRate = driver.sampleRate;
  d.sampleRates = {44100, 48000, 88200, 96000};
  bool listed = false;
  // The nominal rate must be among the available ones. A driver rate of 48000 is found in the
  // list, while 50000 is appended as a fifth entry.
  for (double r : d.sampleRates) listed = listed || r == driver.sampleRate;
  if (!listed) d.sampleRates.push_back(driver.sampleRate);
  d.bufferFrameSize = driver.bufferFrameSize;
  // Widens the usual range of 14 to 4096 just enough to hold the driver's size: 8 gives 8 to 4096,
  // and 8192 gives 14 to 8192.
  d.bufferFrameSizeMin = std::min<std::uint32_t>(14, driver.bufferFrameSize);
  d.bufferFrameSizeMax = std::max<std::uint32_t>(4096, driver.bufferFrameSize);
  d.outputStreams = {StreamDescription{driver.channels, terminal::kLine}};
  d.preferredLeft = 1;
  // A mono driver has no second channel, so both sides of the stereo pair are channel 1.
  d.preferredRight = driver.channels >= 2 ? 2 : 1;
  d.volume.elements = {0};
  d.volume.level = driver.level;
  d.hasMute = true;
  d.muted = driver.muted;
  return d;
}

}  // namespace ostrel::simaudio
