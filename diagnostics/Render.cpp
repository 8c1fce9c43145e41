// The support report text: fixed English sections, then one line of machine
// data. Devices appear only by class; every missing value has a fixed text.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <exception>

#include "audio/DeviceClass.h"
#include "diagnostics/internal/DiagnosticsImpl.h"
#include "diagnostics/internal/ReportFields.h"
#include "diagnostics/internal/Report.h"
#include "platform/cf/Json.h"
#include "platform/cf/PropertyList.h"
#include "platform/cf/Text.h"
#include "platform/desktop/CodeSignature.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/Files.h"
#include "platform/fs/Paths.h"
#include "platform/system/Proc.h"
#include "support/ProcessScanner.h"
#include "support/RecordValues.h"

namespace ostrel::diagnostics {

namespace {

using support::Snapshot;
using audio::CREngineGapEvent;
using audio::CREngineWriterSlot;
using audio::kEngineGapEvents;

constexpr const char* kHalFolder = "/Library/Audio/Plug-Ins/HAL";
constexpr const char* kOwnDriverPath = "/Library/Audio/Plug-Ins/HAL/Corvale.driver";
constexpr const char* kOwnDriverIdentifier = "com.quarrytone.corvale.driver";
constexpr const char* kMissingObject = "(null)";
// Further drivers are only counted, in the line "more not listed".
constexpr std::size_t kMaxListedDrivers = 24;
constexpr std::size_t kMaxGapLines = kEngineGapEvents;
// systemLoad reads words up to index 14, so a record of this length covers every index it uses.
constexpr std::size_t kMinSystemWords = 17;
// System records older than this lose their "points" in the machine data.
constexpr double kRecentSystemSeconds = 900;
constexpr std::size_t kMaxInfoBytes = 1024 * 1024;
// A silence counter with this value is explained in the engine section as no non-zero sample since
// the driver loaded.
constexpr std::uint32_t kNoSampleSinceLoad = 0xFFFFFFFFu;

constexpr const char* kEngineExplanation =
    "Peaks are linear (1 = full scale). Silence counts exact digital zeros only: an app that is "
    "stopped but still sends noise or dither (for example -98 dBFS) keeps inputSilenceMs near 0. "
    "overloads counts overload reports of the output device, not of apps; writerGaps counts mix "
    "cycles the HAL skipped for an app (the app was late), writerResyncs restarts of an "
    "app\u2019s IO cycle count. These names also appear in evidence lines.\n";
constexpr const char* kLoadHistoryIntro =
    "Background OS observations: app and system CPU in percent, thermal state 0-3.\n"
    "top: the three processes with the most CPU in the minute, in percent of one core like "
    "Activity Monitor; macOS system processes such as coreaudiod cannot be read and are "
    "missing.\n";
constexpr const char* kCrashIntro =
    "Driver (HAL plug-in) crash reports are not imported; only Corvale app reports in the "
    "user\u2019s DiagnosticReports folder are read.\n";
constexpr const char* kPrivacyBoundary =
    "\nPRIVACY BOUNDARY\nLocal file only. No audio, device names, device UIDs, user names, paths, "
    "e-mail or network addresses. Devices appear as classes; apps that write audio to Corvale "
    "appear by process ID, and by process name where a gap is attributed to them; a process "
    "holding an output device in exclusive hog mode appears by process ID; third-party HAL "
    "drivers appear by bundle ID, version, signing team and CPU share; the load history shows "
    "the process names (no paths, no arguments) of the three processes with the most CPU per "
    "minute.\n";

// Formats into a small buffer first and turns to the heap only for longer text, such as the
// machine data. The attribute lets the compiler check the arguments against the format.
__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so a possible second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  // Equal is already too long, because the terminator needs a byte: 511 characters fit, 512 go the
  // long way.
  if (static_cast<std::size_t>(length) < sizeof small) {
    out.append(small, static_cast<std::size_t>(length));
  } else {
    // One byte more for the terminator, which the resize then takes off again.
    std::string large(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, again);
    large.resize(static_cast<std::size_t>(length));
    out += large;
  }
  va_end(again);
}

const char* yesNo(bool value) {
  return value ? "yes" : "no";
}
const char* onOff(bool value) {
  return value ? "on" : "off";
}

// The text %@ gives a value: strings as they are, numbers in their shortest
// form, anything else as compact JSON, a missing value as "(null)".
std::string objectText(const cf::Value* value) {
  if (value == nullptr || value->isNull()) return kMissingObject;
  switch (value->type()) {
    case cf::Type::String:
      return value->asString();
    case cf::Type::Integer:
    case cf::Type::Real:
      return value->numberText();
    case cf::Type::Boolean:
      return *value->asBool() ? "1" : "0";
    default:
      return cf::json::write(plain(*value)).value_or(kMissingObject);
  }
}

std::string objectText(const cf::Value& value) {
  return objectText(&value);
}

const cf::Value* member(const cf::Value& dictionary, std::string_view key) {
  return dictionary.find(key);
}

// The ISO text of a date value, or "(null)".
std::string dateText(const cf::Value* value) {
  if (value == nullptr) return kMissingObject;
  return objectText(plain(*value));
}

std::string dateText(double secondsSince1970) {
  return isoFormatter().text(secondsSince1970).value_or(kMissingObject);
}

// Gives the bundle's property list only if it is a regular file that holds a dictionary, so
// callers can look up keys without testing the type.
std::optional<cf::Value> infoPlist(const std::string& bundlePath) {
  const std::string path = bundlePath + "/Contents/Info.plist";
  struct stat st {};
  // Checked before opening, so a folder or a pipe in this place is not read.
  if (fs::files().stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto bytes = fs::readFile(path, kMaxInfoBytes);
  if (!bytes) return std::nullopt;
  auto info = cf::plist::read(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!info || !info->is(cf::Type::Dictionary)) return std::nullopt;
  return std::move(*info);
}

// Builds the report in one pass: run() calls the section methods in the order of the report, and
// each appends to out_. It keeps references to its inputs, so these have to outlive it, and it is
// meant for a single run, because out_ is not emptied.
class Renderer {
 public:
  Renderer(const controller::View& view, const Snapshot& snapshot, double created,
           const std::string& bundleClass, const AudioLoad& load, const RenderEnvironment& env)
      : view_(view),
        snapshot_(snapshot),
        created_(created),
        bundleClass_(bundleClass),
        load_(load),
        env_(env) {
    // May still be null. signatureText and teamText test for that and give a fixed text instead.
    signatures_ = env.signatures ? env.signatures : desktop::makeBuildCodeSignature();
  }

  std::string run() {
    out_.reserve(64 * 1024);
    appendf(out_, "Corvale Support Report\nCreated: %s\n\n", dateText(created_).c_str());
    systemAndBuild();
    currentState();
    engine();
    devices();
    // The heading is written here because driverListing has an early return for an unreadable
    // folder.
    out_ += "\nTHIRD-PARTY AUDIO DRIVERS (HAL plug-ins)\n";
    driverListing();
    audioLoad();
    history();
    events();
    systemLoad();
    crashes();
    out_ += kPrivacyBoundary;
    appendf(out_, "\nBEGIN CORVALE MACHINE DATA\n%s\nEND CORVALE MACHINE DATA\n",
            machineData().c_str());
    // Version texts, process names and stored messages come from outside, so the finished text as
    // a whole is turned into valid UTF-8.
    return cf::text::sanitizeUtf8(out_);
  }

 private:
  std::string signatureText(const std::optional<std::string>& path) {
    if (!signatures_) return "not found";
    return signature(path, *signatures_);
  }

  void systemAndBuild() {
    const system::SystemInfo info = env_.systemInfo ? env_.systemInfo() : system::readSystemInfo();
    out_ += "SYSTEM AND BUILD\n";
    appendf(out_, "macOS: %s\n", info.osVersion.c_str());
    appendf(out_, "Hardware model: %s\n", info.hardwareModel.c_str());
    appendf(out_, "Processor: %s\n", info.processor.c_str());
    // Shifting by 30 bits gives whole units of 2^30 bytes and drops the rest: 17179869184 bytes
    // are 16.
    appendf(out_, "Memory: %llu GB\n",
            static_cast<unsigned long long>(info.physicalMemoryBytes >> 30));
    appendf(out_, "Thermal state: %ld, Low Power Mode: %s\n", static_cast<long>(info.thermalState),
            onOff(info.lowPowerMode));

    // Without a main bundle the values stay null and print as "(null)".
    const auto main = foundation::Bundle::main();
    const cf::Value shortVersion = main ? main->infoValue("CFBundleShortVersionString") : cf::Value();
    const cf::Value build = main ? main->infoValue("CFBundleVersion") : cf::Value();
    const std::optional<std::string> mainPath =
        main ? std::optional<std::string>(main->path()) : std::nullopt;
    appendf(out_, "App: %s (%s), signature %s\n", objectText(shortVersion).c_str(),
            objectText(build).c_str(), signatureText(mainPath).c_str());
    appendf(out_, "Running bundle class: %s\n", bundleClass_.c_str());
    const cf::Value contract = main ? main->infoValue(kContractKey) : cf::Value();
    appendf(out_, "Expected driver contract: %s\n",
            contract.isNull() ? "none" : objectText(contract).c_str());

    const std::string driverPath = fs::systemPath(kOwnDriverPath);
    struct stat st {};
    // Only a folder counts as an installed driver, since a bundle is one.
    const bool driverExists = fs::files().stat(driverPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const auto info2 = driverExists ? infoPlist(driverPath) : std::nullopt;
    // Both pointers lead into info2, which therefore has to live until the line is written.
    const cf::Value* driverShort = info2 ? info2->find("CFBundleShortVersionString") : nullptr;
    const cf::Value* driverBuild = info2 ? info2->find("CFBundleVersion") : nullptr;
    appendf(out_, "Driver: %s (%s), signature %s\n\n",
            driverShort ? objectText(driverShort).c_str() : "not installed",
            driverBuild ? objectText(driverBuild).c_str() : "-",
            signatureText(driverExists ? std::optional<std::string>(driverPath) : std::nullopt)
                .c_str());
  }

  void currentState() {
    // The status text may name devices. It is left empty if it is not valid UTF-8, and otherwise
    // the devices of both lists are passed to the redaction.
    std::string detail = cf::text::isValidUtf8(view_.statusText) ? view_.statusText : std::string();
    std::vector<audio::Device> shown;
    shown.reserve(view_.targets.size() + view_.devices.size());
    for (const audio::Target& target : view_.targets) shown.push_back(target.device);
    for (const audio::Device& device : view_.devices) shown.push_back(device);
    redactDevices(detail, shown);

    out_ += "CURRENT STATE\n";
    appendf(out_, "Status: %s\nDetail: %s\n", std::string(controller::statusName(view_.status)).c_str(),
            detail.c_str());
    appendf(out_, "Corvale: %s, controls available: %s\n", onOff(view_.enabled),
            view_.controlsAvailable ? "yes" : "no (HAL call did not return)");
    appendf(out_, "Route: %s, functional: %s, audible: %s\n",
            std::string(controller::routeName(view_.route)).c_str(), yesNo(view_.functional),
            yesNo(view_.audible));
    // The active target is found by its UID, but only its class is printed. Without a match the
    // text stays "none".
    std::string target = "none";
    for (const audio::Target& candidate : view_.targets) {
      if (candidate.device.uid == view_.activeTargetUID) target = audio::deviceClass(candidate.device);
    }
    appendf(out_, "Target: %s, outputs %u-%u, mono %s, bass %u\n", target.c_str(), view_.left,
            view_.right, onOff(view_.mono), static_cast<unsigned>(view_.bassMode));
    if (view_.volumeValid) {
      appendf(out_, "User volume scalar: %.6g\nUser muted: %s\n\n", static_cast<double>(view_.volume),
              yesNo(view_.muted));
    } else {
      out_ += "User volume scalar: unknown (not read in this session)\nUser muted: unknown\n\n";
    }
  }

  // Adds the level in dBFS to a linear peak: 0.5 gives 20 * log10(0.5), printed as -6.0. Negative,
  // infinite and NaN peaks get no suffix.
  static std::string peakSuffix(float peak) {
    // Zero is handled first because its logarithm is minus infinity.
    if (peak == 0.0f) return " (digital silence)";
    if (!std::isfinite(peak) || !(peak > 0.0f)) return {};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, " (%.1f dBFS)", 20.0 * std::log10(static_cast<double>(peak)));
    return buffer;
  }

  void engine() {
    out_ += "DRIVER OUTPUT ENGINE\n";
    // -1 marks statistics that were not read in this session. It has to be sorted out before the
    // cast below, which would turn it into a huge age.
    if (view_.statsAgeMs == -1) {
      out_ += "No engine statistics read in this session.\n";
      return;
    }
    const auto age = static_cast<std::uint64_t>(view_.statsAgeMs);
    appendf(out_, "Read %llu ms ago%s\n", static_cast<unsigned long long>(age),
            age >= kStaleAgeMs ? " (STALE)" : "");
    const CREngineStats& stats = view_.stats;
    // The fields come from the same statsFields list as the evidence lines, so names and values
    // agree. The suffix only adds a reading aid behind the raw value.
    for (const auto& [name, value] : statsFields(stats)) {
      const std::string_view field(name);
      std::string suffix;
      if (field == "lastInputPeak") {
        suffix = peakSuffix(stats.lastInputPeak);
      } else if (field == "lastOutputPeak") {
        suffix = peakSuffix(stats.lastOutputPeak);
      } else if ((field == "inputSilenceMs" && stats.inputSilenceMs == kNoSampleSinceLoad) ||
                 (field == "outputSilenceMs" && stats.outputSilenceMs == kNoSampleSinceLoad)) {
        suffix = " (no non-zero sample since the driver loaded)";
      }
      out_ += "  ";
      out_ += name;
      out_ += ": ";
      out_ += value;
      out_ += suffix;
      out_ += '\n';
    }
    out_ += kEngineExplanation;
    gapList();
  }

  std::string processName(std::int32_t pid) const {
    if (env_.processName) return env_.processName(pid);
    return system::processName(pid);
  }

  // The driver dates gaps in host time, the report in calendar time. Both clocks are read once
  // here, and each gap's date is the current date minus its age.
  void gapList() {
    const double date = env_.now ? env_.now() : support::currentTimeSince2001() +
                                                     cf::kAbsoluteTimeIntervalSince1970;
    const std::uint64_t host = env_.hostTime ? env_.hostTime() : system::hostTimeNanoseconds();
    const CREngineStats& stats = view_.stats;
    if (stats.gapEventCount == 0) {
      out_ += "No writer gaps since the driver loaded.\n";
      return;
    }
    // The counter runs on while the list has a fixed number of places, so the heading gives both:
    // how many are shown and how many there were.
    const std::uint64_t n = std::min<std::uint64_t>(stats.gapEventCount, kMaxGapLines);
    system::HostTimebase timebase = system::hostTimebase();
    // The denominator is used as a divisor below, so a zero must not get through.
    if (timebase.denominator == 0) timebase = {};
    out_ += "Last writer gaps: " + std::to_string(n) + " of " + std::to_string(stats.gapEventCount) +
            " since the driver loaded, oldest first:\n";
    for (std::size_t i = 0; i < n; ++i) {
      const CREngineGapEvent& gap = stats.gapEvents[i];
      // An entry of another kind keeps its line, with a fixed text, so the number of lines still
      // matches the heading.
      if (gap.kind != 1) {
        out_ += "  (entry overwritten while read)\n";
        continue;
      }
      // A gap dated after the clock reading gets age 0; the unsigned subtraction would otherwise
      // wrap around.
      const double age = gap.hostTime < host
                             ? static_cast<double>(host - gap.hostTime) * timebase.numerator /
                                   timebase.denominator / 1e9
                             : 0.0;
      std::string label = "client " + std::to_string(gap.client);
      // Names the process behind a client number through the writer table, if that client still
      // has a slot with a valid process ID. The label is "client 3 (Player, pid 412)", "client 3
      // (pid 412)" when the name is empty after cleaning, or just "client 3" without a slot.
      for (const CREngineWriterSlot& slot : stats.writers) {
        if (slot.client != gap.client || slot.pid < 1) continue;
        const std::string name = support::cleanProcessName(processName(slot.pid));
        label += " (";
        if (!name.empty()) label += name + ", ";
        label += "pid " + std::to_string(slot.pid) + ")";
        break;
      }
      out_ += "  " + dateText(date - age) + " " + label + " " + std::to_string(gap.periodFrames) +
              " Fr: " + std::to_string(gap.frames) + " frames skipped\n";
    }
  }

  // Lists the usable targets in full and then the call-profile devices in short form. The mark
  // differs: a target is compared with the active UID, a call-profile device with the saved one.
  void devices() {
    out_ += "\nDETECTED OUTPUT DEVICES\n";
    if (!view_.inventoryComplete) out_ += "Device list incomplete at the last read.\n";
    for (const audio::Target& target : view_.targets) {
      const audio::Device& d = target.device;
      appendf(out_,
              "- %s%s: %u out / %u in, %.0f Hz (actual %.0f), buffer %u, preferred %u-%u, own "
              "volume %s, alive %s, hog %d\n",
              audio::deviceClass(d).c_str(), d.uid == view_.activeTargetUID ? " (target)" : "",
              d.outputChannels, d.inputChannels, d.nominalSampleRate, d.actualSampleRate,
              d.bufferFrameSize, d.preferredLeft, d.preferredRight, yesNo(target.nativeUsable),
              yesNo(d.alive), d.hogPid);
    }
    for (const audio::Device& d : view_.devices) {
      appendf(out_, "- %s%s: %u out / %u in, %.0f Hz, call profile (one channel, macOS plays it directly)\n",
              audio::deviceClass(d).c_str(), d.uid == view_.savedTargetUID ? " (saved target)" : "",
              d.outputChannels, d.inputChannels, d.nominalSampleRate);
    }
  }

  // A team ID is printed only if it has the valid form. Every status other than valid and unsigned
  // reads INVALID, and so does a bundle in which no signature could be found.
  std::string teamText(const std::string& path) {
    if (!signatures_) return "team none, INVALID";
    const desktop::StaticSignature found = signatures_->staticSignature(path);
    if (!found.found) return "team none, INVALID";
    const std::string team =
        found.teamId && desktop::isValidTeamId(*found.teamId) ? *found.teamId : "none";
    if (found.status == desktop::kSignatureValid) return "team " + team + ", valid";
    if (found.status == desktop::kSignatureUnsigned) return "team " + team + ", unsigned";
    return "team " + team + ", INVALID";
  }

  // The key is the bundle's folder name, the same text processKey takes from a command. The order
  // of the tests matters: a percentage comes first, then a process that was seen but has no usable
  // pair of times, and last a driver without any matching process.
  std::string cpuText(const std::string& key) const {
    if (!load_.measured) return {};
    if (load_.cpuPercent.count(key) != 0) return ", CPU " + audioSystemLoad(load_, key);
    if (load_.processes.count(key) != 0) return ", CPU not measured (process started or ended)";
    return ", no own process";
  }

  void driverListing() {
    const std::string folder = fs::systemPath(kHalFolder);
    auto found = fs::listing(folder);
    // A folder that cannot be read is kept apart from an empty one, which ends in "none found".
    if (!found) {
      out_ += "- HAL folder not readable\n";
      return;
    }
    std::vector<std::string> names = std::move(*found);
    // Sorting makes the output independent of the order the folder gives, and so too which drivers
    // fall under the limit.
    std::sort(names.begin(), names.end());
    std::size_t unreadable = 0, notListed = 0, listed = 0;
    for (const std::string& name : names) {
      if (name.empty() || name[0] == '.') continue;
      const auto dot = name.rfind('.');
      if (dot == std::string::npos || name.compare(dot, std::string::npos, ".driver") != 0) continue;
      const std::string path = folder + "/" + name;
      const auto info = infoPlist(path);
      const cf::Value* identifier = info ? info->find("CFBundleIdentifier") : nullptr;
      // Without a proper bundle ID the driver is only counted. Its file name is not printed,
      // because it could be any text.
      if (identifier == nullptr || !identifier->is(cf::Type::String) ||
          !support::reverseDNSBundleID(identifier->asString())) {
        ++unreadable;
        continue;
      }
      // The own driver already has its line under SYSTEM AND BUILD. It is skipped before the limit
      // is tested, so it takes up no place.
      if (identifier->asString() == kOwnDriverIdentifier) continue;
      // With 30 readable foreign drivers, 24 are listed and the closing line says "6 more not
      // listed".
      if (listed == kMaxListedDrivers) {
        ++notListed;
        continue;
      }
      ++listed;
      const cf::Value* shortVersion = info->find("CFBundleShortVersionString");
      const cf::Value* build = info->find("CFBundleVersion");
      appendf(out_, "- %s %s (%s), %s%s\n", identifier->asString().c_str(),
              versionField(shortVersion ? *shortVersion : cf::Value()).c_str(),
              versionField(build ? *build : cf::Value()).c_str(), teamText(path).c_str(),
              cpuText(name).c_str());
    }
    if (unreadable != 0) appendf(out_, "- %zu with an unreadable bundle ID\n", unreadable);
    if (notListed != 0) appendf(out_, "- %zu more not listed\n", notListed);
    // Needs all three counts at zero; a folder with nothing but the own driver also ends here.
    if (listed == 0 && unreadable == 0 && notListed == 0) out_ += "- none found\n";
  }

  void audioLoad() {
    if (!load_.measured) {
      out_ += "\nAUDIO SYSTEM LOAD\n";
      appendf(out_, "Not measured (%s).\n", load_.note.c_str());
      return;
    }
    appendf(out_, "\nAUDIO SYSTEM LOAD (CPU over %.1f s at export, 100 %% = one core)\n",
            load_.intervalSeconds);
    double others = 0;
    // Tells hosts that used 0.0 % apart from there being no measured host at all, which prints
    // "none".
    bool anyOther = false;
    for (const auto& [key, percent] : load_.cpuPercent) {
      // These two have lines of their own and must not be counted again in the sum.
      if (key == "coreaudiod" || key == "Corvale.driver") continue;
      others += percent;
      anyOther = true;
    }
    std::string othersText = "none";
    if (anyOther) {
      char buffer[512];
      std::snprintf(buffer, sizeof buffer, "%.1f %%", others);
      othersText = buffer;
    }
    appendf(out_, "coreaudiod: %s\nCorvale driver host: %s\nOther driver hosts together: %s\n",
            audioSystemLoad(load_, "coreaudiod").c_str(),
            audioSystemLoad(load_, "Corvale.driver").c_str(), othersText.c_str());
  }

  void history() {
    out_ += "\nHISTORY STORAGE (24 h)\n";
    if (!snapshot_.valid) {
      out_ += "History UNAVAILABLE: no stored events could be read; gaps are not known.\n";
    }
    const cf::Value retention = plain(snapshot_.retention);
    for (const auto& [key, value] : retention.asDictionary()) {
      out_ += "  " + key + ": " + objectText(value) + "\n";
    }
    out_ += "Audio episodes: not recorded by this app version; audio faults appear as recorded "
            "events with evidence lines.\n";
  }

  // Compares each event with the one before it. When the session changes and the earlier one had
  // no "session-end", a note about the missing marker is put between them. The last session in the
  // list gets no such note, since no later one follows it.
  void events() {
    const cf::Array& list = snapshot_.events.asArray();
    appendf(out_, "\nRECORDED EVENTS (%zu)\n", list.size());
    const cf::Value* previous = nullptr;
    bool ended = false;
    for (const cf::Value& event : list) {
      const cf::Value* kind = member(event, "kind");
      const bool endsSession = kind != nullptr && kind->is(cf::Type::String) &&
                               kind->asString() == "session-end";
      if (previous != nullptr) {
        // A session is the same only if both its ID and its sequence number agree.
        const bool same = sameValue(member(event, "sessionId"), member(*previous, "sessionId")) &&
                          sameValue(member(event, "sessionSequence"),
                                    member(*previous, "sessionSequence"));
        if (!same && !ended) {
          out_ += "s" + objectText(member(*previous, "sessionSequence")) +
                  " ended without end marker: unexpected or unexplained end, not proof of a crash\n";
        }
        // Once seen, the end marker holds for the rest of its session, so an event stored after it
        // does not bring up the note.
        ended = endsSession || (same && ended);
      } else {
        ended = endsSession;
      }
      out_ += dateText(member(event, "date")) + " s" + objectText(member(event, "sessionSequence")) +
              "#" + objectText(member(event, "eventSequence")) + " " +
              objectText(member(event, "message")) + "\n";
      previous = &event;
    }
  }

  // Two missing values count as equal, a missing and a present one do not.
  static bool sameValue(const cf::Value* a, const cf::Value* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return *a == *b;
  }

  // A word as decimal text, or "?" when it is none.
  static std::string wordText(const cf::Value& word) {
    return support::decimalCounter(word) ? word.asString() : std::string("?");
  }
  // The input counts thousandths of a percent: 12345 is printed as "12.3". Anything that is not a
  // decimal counter gives "?".
  static std::string percentText(const cf::Value& thousandths) {
    const auto value = support::decimalCounterValue(thousandths);
    if (!value) return "?";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(*value) / 1000);
    return buffer;
  }

  void systemLoad() {
    const cf::Array& records = snapshot_.system.asArray();
    appendf(out_, "\nSYSTEM LOAD HISTORY (%zu intervals)\n", records.size());
    out_ += kLoadHistoryIntro;
    for (const cf::Value& record : records) {
      const cf::Value* words = member(record, "words");
      // Records that are too short are skipped before the fixed indexes below are used; the number
      // in the heading still includes them.
      if (words == nullptr || words->asArray().size() < kMinSystemWords) continue;
      const cf::Array& w = words->asArray();
      std::string top;
      if (const cf::Value* entries = member(record, "top"); entries != nullptr) {
        for (const cf::Value& entry : entries->asArray()) {
          const cf::Array& pair = entry.asArray();
          // An entry has to be a pair of name and share. A malformed one is left out without
          // losing the rest of the record.
          if (pair.size() != 2 || !pair[0].is(cf::Type::String)) continue;
          const auto share = support::decimalCounterValue(pair[1]);
          if (!share) continue;
          // The first entry brings the label, later ones only a comma: ", top: a 12.3%, b 4.0%".
          top += top.empty() ? ", top: " : ", ";
          top += pair[0].asString();
          char buffer[64];
          std::snprintf(buffer, sizeof buffer, " %.1f%%", static_cast<double>(*share) / 1000);
          top += buffer;
        }
      }
      // The words are told apart by position alone: 5 and 7 are the app's share and its peak, 6
      // and 8 the system's, 11 and 12 the thermal state and its peak, 14 low power and 3 the
      // largest gap. A change in the record's layout has to be followed here.
      out_ += dateText(member(record, "date")) + " app " + percentText(w[5]) + "% (peak " +
              percentText(w[7]) + "%), system " + percentText(w[6]) + "% (peak " +
              percentText(w[8]) + "%), thermal " + wordText(w[11]) + " (peak " + wordText(w[12]) +
              "), low power " + wordText(w[14]) + ", largest gap " + wordText(w[3]) + " ms" + top +
              "\n";
    }
  }

  // Missing details and a missing key both give "-", so the columns of a crash line stay in place.
  static std::string detailText(const cf::Value* details, std::string_view key) {
    const cf::Value* value = details ? details->find(key) : nullptr;
    return value ? objectText(value) : "-";
  }

  // The records mix crash reports with entries of format "scan". The scans are counted in a first
  // pass, because the heading comes before the lines, and are skipped in the second.
  void crashes() {
    const cf::Array& records = snapshot_.crashes.asArray();
    std::size_t scans = 0;
    for (const cf::Value& record : records) {
      const cf::Value* details = member(record, "details");
      const cf::Value* format = details ? details->find("format") : nullptr;
      if (format != nullptr && format->is(cf::Type::String) && format->asString() == "scan") ++scans;
    }
    appendf(out_, "\nCORVALE CRASH METADATA (%zu reports, %zu scans)\n", records.size() - scans, scans);
    out_ += kCrashIntro;
    for (const cf::Value& record : records) {
      const cf::Value* details = member(record, "details");
      const cf::Value* format = details ? details->find("format") : nullptr;
      if (format != nullptr && format->is(cf::Type::String) && format->asString() == "scan") continue;
      out_ += dateText(member(record, "date")) + " " + detailText(details, "format") + " " +
              detailText(details, "state") + " " + detailText(details, "exceptionType") +
              " signal " + detailText(details, "signal") + " build " +
              detailText(details, "appBuild") + "\n";
    }
  }

  // Keeps the member an array in the machine data even when the snapshot has none.
  static cf::Value arrayOrEmpty(const cf::Value& value) {
    return value.isNull() ? cf::Value::array({}) : plain(value);
  }

  // Builds the JSON line from the snapshot. System records keep their "points" only for the last
  // 900 seconds before the report: one 800 s old stays whole, one 1000 s old loses them.
  std::string machineData() const {
    cf::Array system;
    system.reserve(snapshot_.system.asArray().size());
    for (const cf::Value& record : snapshot_.system.asArray()) {
      const auto date = record.is(cf::Type::Dictionary) && record.find("date")
                            ? record.find("date")->asDate1970()
                            : std::nullopt;
      // A record without a readable date counts as old. One without points has nothing to lose and
      // is taken as it is.
      if ((date && created_ - *date <= kRecentSystemSeconds) || record.find("points") == nullptr) {
        system.push_back(record);
        continue;
      }
      // The snapshot is only borrowed and constant, so the points are removed from a copy.
      cf::Dictionary copy = record.asDictionary();
      copy.erase("points");
      system.push_back(cf::Value::dictionary(std::move(copy)));
    }
    cf::Dictionary data;
    data["routes"] = arrayOrEmpty(snapshot_.events);
    // The shortened list is used only if the stored value is an array. A null becomes an empty
    // array, and any other type is passed on as it stands.
    data["system"] = snapshot_.system.isNull() ? cf::Value::array({})
                                               : (snapshot_.system.is(cf::Type::Array)
                                                      ? plain(cf::Value::array(std::move(system)))
                                                      : plain(snapshot_.system));
    data["crashes"] = arrayOrEmpty(snapshot_.crashes);
    data["audio"] = arrayOrEmpty(snapshot_.audio);
    data["audioEpisodesRecorded"] = cf::Value::boolean(false);
    data["retention"] =
        snapshot_.retention.isNull() ? cf::Value::dictionary({}) : plain(snapshot_.retention);
    data["available"] = cf::Value::boolean(snapshot_.valid);
    const auto text = cf::json::write(cf::Value::dictionary(std::move(data)));
    // If the JSON cannot be written, "null" keeps the text between the two markers valid JSON.
    return text && !text->empty() ? *text : std::string("null");
  }

  const controller::View& view_;
  const Snapshot& snapshot_;
  double created_;
  const std::string& bundleClass_;
  const AudioLoad& load_;
  const RenderEnvironment& env_;
  std::shared_ptr<desktop::CodeSignature> signatures_;
  std::string out_;
};

}  // namespace

std::string render(const controller::View& view, const Snapshot& snapshot, double created,
                   const std::string& bundleClass, const AudioLoad& load,
                   const RenderEnvironment& environment) {
  try {
    return Renderer(view, snapshot, created, bundleClass, load, environment).run();
  } catch (const std::exception&) {
    // Out of memory: no report rather than a broken one.
    return {};
  }
}

std::string render(const controller::View& view, const Snapshot& snapshot, double created,
                   const std::string& bundleClass, const AudioLoad& load) {
  // The temporary environment lives until this call has returned, which covers the renderer's
  // reference to it.
  return render(view, snapshot, created, bundleClass, load, RenderEnvironment{});
}

}  // namespace ostrel::diagnostics
