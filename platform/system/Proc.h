// Process and machine figures read from /proc: process ids, names, CPU times
// and start times, the machine's CPU tick counters, this process's resident
// memory, the machine's memory and load, and the boot time. Every reader takes
// the proc root so tests can hand in a tree of their own; all are reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::system {

inline constexpr std::string_view kProcRoot = "/proc";

// One process as its stat file shows it.
struct ProcessSample {
  int pid = 0;
  std::uint64_t startTicks = 0;      // start time, clock ticks after boot
  std::uint64_t cpuNanoseconds = 0;  // user plus system time
  std::string name;                  // command name as read (at most 64 bytes)
  char state = 0;                    // R, S, D, Z, T, ...
  int processGroup = 0;
  long realUid = -1;                 // the owner's real user id; -1 when unknown
};

// The numeric entries of the proc root, in directory order; empty on failure.
std::vector<int> processIds(std::string_view root = kProcRoot);

// One process's sample; nullopt when its stat file is missing or malformed.
std::optional<ProcessSample> sampleProcess(int pid, std::string_view root = kProcRoot);

// A sample of every process whose stat file reads, in directory order, with
// its real user id from its status file.
std::vector<ProcessSample> sampleProcesses(std::string_view root = kProcRoot);

// Whether the calling process may inspect a process of this real user id: the
// same real user, or the caller runs as root. Never for an unknown id (-1).
bool mayInspect(long realUid);

// The same rule with the caller's ids read once, for checking many processes.
class InspectionRights {
 public:
  InspectionRights();
  bool allow(long realUid) const;

 private:
  bool root_;
  long uid_;
};

// The command name (comm) without its line feed; empty when unreadable.
std::string processName(int pid, std::string_view root = kProcRoot);

// The machine's cumulative CPU ticks over all cores. Interrupt and steal time
// count as system time, I/O wait as idle.
struct HostCpuTicks {
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
};

// The readers below return 0 on success, else an errno value (EINVAL for a
// file that does not have the expected form); `out` is set only on success.
int readHostCpuTicks(HostCpuTicks& out, std::string_view root = kProcRoot);

// Resident memory of the calling process in bytes.
int readResidentBytes(std::uint64_t& out, std::string_view root = kProcRoot);

// The two readers above for a caller that reads them again and again: the
// files stay open and each time their first line is read from their start
// into a kept buffer (opening a proc file costs more than reading it). Same
// results and errors; a file whose read failed is opened anew the next time,
// and so are both after a fork. Thread-safe.
class LoadReader {
 public:
  explicit LoadReader(std::string_view root = kProcRoot);
  ~LoadReader();
  LoadReader(const LoadReader&) = delete;
  LoadReader& operator=(const LoadReader&) = delete;

  int hostCpuTicks(HostCpuTicks& out);
  int residentBytes(std::uint64_t& out);

 private:
  // 0: the machine's stat file, 1: this process's statm. `text` is the
  // file's first line as read into the buffer.
  int read(std::size_t which, std::string_view& text);

  std::mutex mutex_;
  std::string root_;
  int fds_[2] = {-1, -1};
  unsigned forks_ = 0;
  int pid_ = 0;
  static constexpr std::size_t kBufferBytes = 4096;
  std::array<char, kBufferBytes> buffer_{};
};

// The machine's physical memory in bytes.
struct MemoryInfo {
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
};
int readMemoryInfo(MemoryInfo& out, std::string_view root = kProcRoot);

// The run-queue load averages over 1, 5 and 15 minutes.
struct LoadAverage {
  double one = 0, five = 0, fifteen = 0;
};
int readLoadAverage(LoadAverage& out, std::string_view root = kProcRoot);

// The boot time in seconds since 1970.
int readBootTime(std::uint64_t& secondsSince1970, std::string_view root = kProcRoot);

// Clock ticks per second of the start and CPU times in stat files; 0 when unknown.
long clockTicksPerSecond();

// The most members a process-group listing reports; a larger group fails it.
inline constexpr std::size_t kMaxProcessGroupMembers = 256;

// The ids of the processes in process group `group` that have not ended
// (zombies are left out: they run nothing and take no signal), in directory
// order. Returns 0, an errno value when the proc root cannot be read, or E2BIG
// when the group has more than kMaxProcessGroupMembers such members.
int processGroupMembers(int group, std::vector<int>& out, std::string_view root = kProcRoot);

// A process's start time in microseconds since 1970 (boot time plus start
// ticks; as exact as the tick). Returns 0 or an errno value (ESRCH when the
// process's stat file is missing or malformed).
int readProcessStartMicroseconds(int pid, std::int64_t& out, std::string_view root = kProcRoot);

}  // namespace ostrel::system
