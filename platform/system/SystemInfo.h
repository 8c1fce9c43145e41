// The machine facts the support report prints: operating system text,
// hardware model, processor, physical memory, and the figures this platform
// does not have (thermal state, Low Power Mode). Also the host clock that
// driver statistics stamp their records with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::system {

struct SystemInfo {
  std::string osVersion;      // "PRETTY_NAME, kernel <release>"; parts "unknown" when unreadable
  std::string hardwareModel;  // DMI product name, else "unknown"
  std::string processor;      // first "model name" of cpuinfo, else "unknown"
  std::uint64_t physicalMemoryBytes = 0;  // 0 when unreadable
  int thermalState = 0;                   // no such figure here: always nominal
  bool lowPowerMode = false;              // no such mode here
};

// Reads the facts from files under `root` ("/" in production): etc/os-release,
// sys/class/dmi/id/product_name, proc/cpuinfo and proc/meminfo. The kernel
// release comes from uname. Texts are one line of printable characters of at
// most 128 bytes. Never fails.
SystemInfo readSystemInfo(std::string_view root = "/");

// The host clock in nanoseconds (the steady clock), and its timebase.
std::uint64_t hostTimeNanoseconds();
struct HostTimebase {
  std::uint32_t numerator = 1;
  std::uint32_t denominator = 1;
};
HostTimebase hostTimebase();

}  // namespace ostrel::system
