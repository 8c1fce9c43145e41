/*
 * Reports the clients of an audio server, either as one tab-separated row per client or as a
 * single word saying whether anyone but this tool and the application is among them. run() chooses
 * the path through modeFor(); both reading paths fetch the process list first and then query each
 * object property by property through the Hal. Failures end up in the exit status: 2 for an
 * unreadable list, 3 for an unsettled running state in the listing or an unusable pid in the scan,
 * 64 for bad arguments.
 */
#include "sonicount/Inventory.h"

#include <cstring>
#include <optional>

namespace ostrel::sonicount {
namespace {

using simaudio::Hal;
using simaudio::ObjectID;
using simaudio::PropertyAddress;

PropertyAddress globalAddress(std::uint32_t selector) {
  return {selector, simaudio::scope::kGlobal, simaudio::kMainElement};
}

// A 4-byte integer property; anything but a clean 4-byte read is a failure.
template <typename T>
std::optional<T> readWord(Hal& hal, ObjectID object, std::uint32_t selector) {
  static_assert(sizeof(T) == 4);
  T value{};
  std::uint32_t size = 4;
  // size goes in as the capacity and is checked again afterwards, so a short read cannot pass off
  // the zeroed rest of value as data.
  if (hal.getPropertyData(object, globalAddress(selector), 0, nullptr, size, &value) != 0 ||
      size != 4)
    return std::nullopt;
  return value;
}

// A string property read through its reference; empty on any failure, and the
// reference is released whenever one was returned.
std::string getString(Hal& hal, ObjectID object, std::uint32_t selector) {
  const void* ref = nullptr;
  std::uint32_t size = sizeof ref;
  simaudio::OSStatus status =
      hal.getPropertyData(object, globalAddress(selector), 0, nullptr, size, &ref);
  // Adopt before checking: a reference that arrives with an error status or a wrong size is then
  // still released on return.
  cf::Value value = cf::Value::adopt(ref);
  if (status != 0 || size != sizeof ref || !value.is(cf::Type::String)) return {};
  // Text of 1024 bytes or more becomes empty, not truncated, so the listing shows "-" and the scan
  // counts the client as external.
  const std::string& text = value.asString();
  // Same bound as a 1024-byte conversion buffer with its terminator.
  if (text.size() >= 1024) return {};
  return text;
}

// Reads the process object list; false when it cannot be read (exit 2).
bool readProcessList(Hal& hal, bool requireWholeEntries, std::vector<ObjectID>& out) {
  PropertyAddress address = globalAddress(simaudio::selector::kProcesses);
  std::uint32_t size = 0;
  if (hal.getPropertyDataSize(simaudio::kSystemObject, address, 0, nullptr, size) != 0)
    return false;
  // With 6 bytes the scan gives up here, while the listing goes on and keeps the one whole entry.
  if (requireWholeEntries && size % 4 != 0) return false;
  out.clear();
  if (size == 0) return true;
  // The extra element leaves room for a partial entry: 6 bytes need 6 / 4 + 1 = 2 elements.
  std::vector<ObjectID> buffer(size / 4 + 1, 0);
  std::uint32_t returned = size;
  if (hal.getPropertyData(simaudio::kSystemObject, address, 0, nullptr, returned, buffer.data()) !=
      0)
    return false;
  // The list may shrink between the two calls, so a smaller count is used as it is. A larger one
  // is capped, or resize() could add object ids that were never read.
  if (returned > size) returned = size;
  buffer.resize(returned / 4);
  out = std::move(buffer);
  return true;
}

// Tabs separate the columns and line breaks the rows, so a bundle id must contain neither.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

// Clients with an unreadable or non-positive pid are skipped without affecting the status. An
// unknown state does not stop the loop; it only turns the final status into 3.
int listing(Hal& hal, int ownPid, std::ostream& out, std::ostream& err) {
  std::vector<ObjectID> processes;
  if (!readProcessList(hal, false, processes)) return kExitListUnreadable;
  bool unknownSeen = false;
  for (ObjectID process : processes) {
    auto pid = readWord<std::int32_t>(hal, process, simaudio::selector::kProcessPid);
    if (!pid || *pid <= 0 || *pid == ownPid) continue;
    auto running = readWord<std::uint32_t>(hal, process, simaudio::selector::kProcessRunning);
    auto input = readWord<std::uint32_t>(hal, process, simaudio::selector::kProcessRunningInput);
    auto output = readWord<std::uint32_t>(hal, process, simaudio::selector::kProcessRunningOutput);
    bool known = running && *running <= 1 && (!input || *input <= 1) && (!output || *output <= 1);
    std::uint32_t in = 0, outp = 0;
    // A direction that could not be read takes the overall value: running 1 with both missing
    // gives 1, 1, 1. Running 0 with an active direction contradicts itself and becomes unknown.
    if (known) {
      in = input.value_or(*running);
      outp = output.value_or(*running);
      if (*running == 0 && (in == 1 || outp == 1)) known = false;
    }
    std::string bundle = oneLine(getString(hal, process, simaudio::selector::kProcessBundleId));
    out << *pid << '\t' << (bundle.empty() ? "-" : bundle) << '\t';
    if (known) {
      out << *running << '\t' << in << '\t' << outp << '\n';
    } else {
      out << "unknown\tunknown\tunknown\n";
      err << "Corvale audio inventory: overall IO state is unavailable for PID " << *pid << '\n';
      unknownSeen = true;
    }
  }
  out.flush();
  return unknownSeen ? kExitStateUnknown : kExitOk;
}

// The first client that decides the answer ends the scan, so list order matters. The pid is
// checked before the exclusions: an unusable one gives 3 even for the application's own bundle,
// and nothing is printed.
int reloadScan(Hal& hal, int ownPid, std::ostream& out) {
  std::vector<ObjectID> processes;
  if (!readProcessList(hal, true, processes)) return kExitListUnreadable;
  for (ObjectID process : processes) {
    auto pid = readWord<std::int32_t>(hal, process, simaudio::selector::kProcessPid);
    std::string bundle = getString(hal, process, simaudio::selector::kProcessBundleId);
    if (!pid || *pid < 1) return kExitStateUnknown;
    // The whole id must match; an unreadable bundle is empty here and therefore counts as
    // external.
    if (*pid == ownPid || bundle == kApplicationBundleId) continue;
    out << "external\n";
    out.flush();
    return kExitOk;
  }
  out << "empty\n";
  out.flush();
  return kExitOk;
}

}  // namespace

Mode modeFor(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return Mode::Listing;
  if (arguments.size() > 1) return Mode::Usage;
  if (arguments[0] == "--uninstall-reload-scan") return Mode::ReloadScan;
  if (arguments[0] == "--self-test") return Mode::SelfTest;
  return Mode::Usage;
}

int run(Hal* hal, const std::vector<std::string>& arguments, int ownPid, std::ostream& out,
        std::ostream& err) {
  switch (modeFor(arguments)) {
    case Mode::Listing:
      return hal ? listing(*hal, ownPid, out, err) : kExitListUnreadable;
    case Mode::ReloadScan:
      return hal ? reloadScan(*hal, ownPid, out) : kExitListUnreadable;
    case Mode::SelfTest:
      // The expected id is spelled out a second time, so changing the constant alone makes the
      // self-test return 1.
      return std::strcmp(kApplicationBundleId, "com.quarrytone.corvale") == 0 ? 0 : 1;
    case Mode::Usage:
      break;
  }
  return kExitUsage;
}

}  // namespace ostrel::sonicount
