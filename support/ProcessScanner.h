// The busiest processes between two readings of every process's CPU time,
// and the one cleaning of process names for storing and showing.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrel::support {

// One reading of one process.
struct ProcessUsage {
  std::int32_t pid = 0;
  std::uint64_t startTime = 0;       // tells a re-used process id apart
  std::uint64_t cpuNanoseconds = 0;  // user plus system time
  std::string name;                  // up to 33 bytes, as read
};

// A process and its CPU share since the previous scan, in thousandths of a
// percent of one core (100000 is one full core; at most 100000000).
struct TopProcess {
  std::string name;  // cleaned, 1 to 32 bytes
  std::uint32_t share = 0;
};

// The CPU time of every process this one may inspect (same real user, or any
// when run as root); empty when none can be read.
std::vector<ProcessUsage> captureProcesses();

// Remembers the previous reading and turns two readings into shares. Not
// synchronised: one owner, one queue.
class ProcessScanner {
 public:
  // The up to three processes with the highest share since the previous scan
  // (none on the first scan); the readings then replace the remembered ones.
  std::vector<TopProcess> scan(std::uint64_t nowMs, const std::vector<ProcessUsage>& usages);
  bool hasScanned() const { return scanned_; }

 private:
  struct Seen {
    std::uint64_t startTime = 0;
    std::uint64_t cpuNanoseconds = 0;
  };
  std::unordered_map<std::int32_t, Seen> seen_;
  std::uint64_t lastScanMs_ = 0;
  bool scanned_ = false;
};

// The name up to its first NUL, cut to 32 bytes without leaving part of a
// character, control bytes as "?", and valid UTF-8 (possibly empty).
std::string cleanProcessName(const std::string& name);

}  // namespace ostrel::support
