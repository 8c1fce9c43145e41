#include "platform/fs/Descriptor.h"
#include "platform/system/Proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

namespace ostrel::system {
namespace {

constexpr std::size_t kMaxNameBytes = 64;
// Process stat, statm and loadavg are one short line; the machine's "cpu"
// line comes first in its stat file, but "btime" follows the per-core and
// interrupt lines, which can run to many kilobytes.
constexpr std::size_t kSmallFile = 4096;
constexpr std::size_t kLargeFile = 1 << 20;

// Field positions in a process stat file, counted from the state field that
// follows the command name (field 3 of the file).
constexpr std::size_t kUserTimeField = 14 - 3;
constexpr std::size_t kSystemTimeField = 15 - 3;
constexpr std::size_t kStartTimeField = 22 - 3;

using Descriptor = fs::Descriptor;

// Reads up to `limit` bytes of an open file from its start. Returns 0 or an
// errno value. Proc files report no size: read in steps until the end or the
// limit.
int readFromStart(int fd, std::size_t limit, std::string& out) {
  constexpr std::size_t kStep = 4096;
  std::size_t used = 0;
  out.clear();
  while (used < limit) {
    out.resize(std::min(limit, used + kStep));
    const ssize_t n = pread(fd, out.data() + used, out.size() - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(used);
      return errno;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return 0;
}

// Reads up to `limit` bytes of a file opened relative to `dirFd` (or an
// absolute path with AT_FDCWD). Returns 0 or an errno value.
int readFile(int dirFd, const std::string& path, std::size_t limit, std::string& out) {
  Descriptor fd(openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  return readFromStart(fd.get(), limit, out);
}

std::string joined(std::string_view root, std::string_view tail) {
  std::string path(root);
  if (path.empty() || path.back() != '/') path += '/';
  path += tail;
  return path;
}

bool parseUnsigned(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The fields of a line split at runs of spaces and tabs: the first N are
// kept, all are counted. Nothing is allocated.
template <std::size_t N>
struct Fields {
  std::array<std::string_view, N> at{};
  std::size_t count = 0;

  explicit Fields(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i == start) continue;
      if (count < N) at[count] = line.substr(start, i - start);
      ++count;
    }
  }
  std::string_view operator[](std::size_t i) const { return at[i]; }
  std::size_t size() const { return count; }
};

// The line that starts with `key` followed by a space or tab, without the key.
std::optional<std::string_view> lineAfter(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        (line[key.size()] == ' ' || line[key.size()] == '\t')) {
      return line.substr(key.size());
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::uint64_t ticksToNanoseconds(std::uint64_t ticks, long perSecond) {
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(ticks) * 1000000000u / static_cast<unsigned long>(perSecond);
  return ns > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(ns);
}

bool isPid(const char* name, int& pid) {
  const std::size_t length = std::strlen(name);
  if (length == 0 || length > 10) return false;
  const auto [end, ec] = std::from_chars(name, name + length, pid);
  return ec == std::errc() && end == name + length && pid > 0;
}

// "pid (name) state ppid ...": the name may hold spaces and parentheses, so
// it runs to the last closing parenthesis.
std::optional<ProcessSample> parseStat(int pid, std::string_view text, long perSecond) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(close + 1);
  if (const std::size_t nl = rest.find('\n'); nl != std::string_view::npos)
    rest = rest.substr(0, nl);
  const Fields<kStartTimeField + 1> parts(rest);
  std::uint64_t user = 0, system = 0, start = 0;
  if (parts.size() <= kStartTimeField || !parseUnsigned(parts[kUserTimeField], user) ||
      !parseUnsigned(parts[kSystemTimeField], system) ||
      !parseUnsigned(parts[kStartTimeField], start)) {
    return std::nullopt;
  }
  ProcessSample sample;
  sample.pid = pid;
  sample.startTicks = start;
  sample.state = parts[0].size() == 1 ? parts[0][0] : 0;
  {
    std::uint64_t group = 0;
    if (parseUnsigned(parts[2], group) && group <= std::numeric_limits<int>::max())
      sample.processGroup = static_cast<int>(group);
  }
  const std::uint64_t ticks = user > std::numeric_limits<std::uint64_t>::max() - system
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : user + system;
  sample.cpuNanoseconds = ticksToNanoseconds(ticks, perSecond);
  sample.name = std::string(text.substr(open + 1, std::min(close - open - 1, kMaxNameBytes)));
  return sample;
}

// One read of the start of a file opened relative to `dirFd`: the bytes
// read, or -1.
ssize_t readStart(int dirFd, const char* path, char* buffer, std::size_t size) {
  Descriptor fd(openat(dirFd, path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  ssize_t n;
  do {
    n = read(fd.get(), buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::optional<ProcessSample> sampleAt(int dirFd, const char* statPath, int pid, long perSecond) {
  // One read into the stack serves every real stat line; a longer one (only
  // possible with an odd name) is read again whole.
  char buffer[1024];
  const ssize_t n = readStart(dirFd, statPath, buffer, sizeof buffer);
  if (n < 0) return std::nullopt;
  if (static_cast<std::size_t>(n) < sizeof buffer) {
    return parseStat(pid, std::string_view(buffer, static_cast<std::size_t>(n)), perSecond);
  }
  std::string text;
  if (readFile(dirFd, statPath, kSmallFile, text) != 0) return std::nullopt;
  return parseStat(pid, text, perSecond);
}

// The real user id in a status file's text ("Uid:\t<real>\t<effective>...");
// -1 when absent, nullopt when the text may end inside the line.
std::optional<long> realUidIn(std::string_view text, bool whole) {
  const std::size_t at = text.find("\nUid:");
  if (at == std::string_view::npos) return whole ? std::optional<long>(-1) : std::nullopt;
  std::size_t i = at + 5;
  while (i < text.size() && (text[i] == '\t' || text[i] == ' ')) ++i;
  long uid = -1;
  const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), uid);
  if (!whole && end == text.data() + text.size()) return std::nullopt;
  if (ec != std::errc() || end == text.data() + i || uid < 0) return -1;
  return uid;
}

// The real user id from a status file; -1 when absent. The line comes early:
// one read into the stack finds it, the whole file is read only otherwise.
long realUidAt(int dirFd, const char* statusPath) {
  char buffer[1024];
  const ssize_t n = readStart(dirFd, statusPath, buffer, sizeof buffer);
  if (n < 0) return -1;
  const bool whole = static_cast<std::size_t>(n) < sizeof buffer;
  if (const auto uid = realUidIn(std::string_view(buffer, static_cast<std::size_t>(n)), whole))
    return *uid;
  std::string text;
  if (readFile(dirFd, statusPath, kSmallFile, text) != 0) return -1;
  return *realUidIn(text, true);
}

}  // namespace

InspectionRights::InspectionRights()
    : root_(::geteuid() == 0), uid_(static_cast<long>(::getuid())) {}

bool InspectionRights::allow(long realUid) const {
  if (realUid < 0) return false;
  return root_ || uid_ == realUid;
}

bool mayInspect(long realUid) {
  return InspectionRights().allow(realUid);
}

long clockTicksPerSecond() {
  // Fixed for the process's life; asked once.
  static const long ticks = [] {
    const long value = sysconf(_SC_CLK_TCK);
    return value > 0 ? value : 0;
  }();
  return ticks;
}

std::vector<int> processIds(std::string_view root) {
  std::vector<int> ids;
  DIR* dir = opendir(std::string(root).c_str());
  if (dir == nullptr) return ids;
  while (const dirent* entry = readdir(dir)) {
    int pid = 0;
    if (isPid(entry->d_name, pid)) ids.push_back(pid);
  }
  closedir(dir);
  return ids;
}

std::optional<ProcessSample> sampleProcess(int pid, std::string_view root) {
  const long perSecond = clockTicksPerSecond();
  if (pid <= 0 || perSecond == 0) return std::nullopt;
  return sampleAt(AT_FDCWD, joined(root, std::to_string(pid) + "/stat").c_str(), pid, perSecond);
}

std::vector<ProcessSample> sampleProcesses(std::string_view root) {
  std::vector<ProcessSample> samples;
  const long perSecond = clockTicksPerSecond();
  if (perSecond == 0) return samples;
  DIR* dir = opendir(std::string(root).c_str());
  if (dir == nullptr) return samples;
  const int dirFd = dirfd(dir);
  char path[32];
  while (const dirent* entry = readdir(dir)) {
    int pid = 0;
    if (!isPid(entry->d_name, pid)) continue;
    std::snprintf(path, sizeof path, "%.10s/stat", entry->d_name);  // ids have at most 10 digits
    // A process may end between the listing and the read; it is left out.
    auto sample = sampleAt(dirFd, path, pid, perSecond);
    if (!sample) continue;
    std::snprintf(path, sizeof path, "%.10s/status", entry->d_name);
    sample->realUid = realUidAt(dirFd, path);
    samples.push_back(std::move(*sample));
  }
  closedir(dir);
  return samples;
}

std::string processName(int pid, std::string_view root) {
  std::string text;
  if (pid <= 0 || readFile(AT_FDCWD, joined(root, std::to_string(pid) + "/comm"), kMaxNameBytes + 1,
                           text) != 0) {
    return {};
  }
  if (const std::size_t nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  if (text.size() > kMaxNameBytes) text.resize(kMaxNameBytes);
  return text;
}

namespace {

// The page size, fixed for the process's life; asked once.
long pageBytes() {
  static const long bytes = sysconf(_SC_PAGESIZE);
  return bytes;
}

int parseHostCpuTicks(std::string_view text, HostCpuTicks& out) {
  // Only whole lines count: the first one is complete within the small read.
  if (const std::size_t nl = text.find('\n'); nl != std::string_view::npos)
    text = text.substr(0, nl);
  else if (text.size() == kSmallFile)
    return EINVAL;
  const auto line = lineAfter(text, "cpu");
  if (!line) return EINVAL;
  const Fields<8> parts(*line);
  // user nice system idle [iowait irq softirq steal ...]
  std::uint64_t v[8] = {};
  if (parts.size() < 4) return EINVAL;
  for (std::size_t i = 0; i < parts.size() && i < 8; ++i) {
    if (!parseUnsigned(parts[i], v[i])) return EINVAL;
  }
  out.user = v[0];
  out.nice = v[1];
  out.system = v[2] + v[5] + v[6] + v[7];
  out.idle = v[3] + v[4];
  return 0;
}

int parseResidentBytes(std::string_view text, std::uint64_t& out) {
  const Fields<2> parts(text.substr(0, text.find('\n')));
  std::uint64_t pages = 0;
  const long pageSize = pageBytes();
  if (parts.size() < 2 || !parseUnsigned(parts[1], pages) || pageSize <= 0) return EINVAL;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(pages) * pageSize;
  if (bytes > std::numeric_limits<std::uint64_t>::max()) return EINVAL;
  out = static_cast<std::uint64_t>(bytes);
  return 0;
}

}  // namespace

int readHostCpuTicks(HostCpuTicks& out, std::string_view root) {
  std::string text;
  if (const int error = readFile(AT_FDCWD, joined(root, "stat"), kSmallFile, text)) return error;
  return parseHostCpuTicks(text, out);
}

int readResidentBytes(std::uint64_t& out, std::string_view root) {
  std::string text;
  if (const int error = readFile(AT_FDCWD, joined(root, "self/statm"), kSmallFile, text)) {
    return error;
  }
  return parseResidentBytes(text, out);
}

namespace {

// Forks seen by this process's children, counted in the child, so a reader
// knows its files were opened by its parent without asking for its id.
std::atomic<unsigned> forkCount{0};

void countFork() {
  forkCount.fetch_add(1, std::memory_order_relaxed);
}

// Whether forks are counted; when not, a reader compares process ids.
bool forksCounted() {
  static const bool counted = pthread_atfork(nullptr, nullptr, countFork) == 0;
  return counted;
}

// Reads an open file from its start into `buffer` until its first line is
// whole, its end, or the buffer is full. Returns 0 or an errno value.
int readFirstLine(int fd, char* buffer, std::size_t size, std::size_t& used) {
  used = 0;
  while (used < size) {
    const ssize_t n = pread(fd, buffer + used, size - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    const char* fresh = buffer + used;
    used += static_cast<std::size_t>(n);
    if (std::memchr(fresh, '\n', static_cast<std::size_t>(n)) != nullptr) break;
  }
  return 0;
}

}  // namespace

LoadReader::LoadReader(std::string_view root) : root_(root) {
  forksCounted();
}

LoadReader::~LoadReader() {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

int LoadReader::read(std::size_t which, std::string_view& text) {
  // A child after fork would read its parent's own files: open them anew.
  const unsigned forks = forkCount.load(std::memory_order_relaxed);
  const int pid = forksCounted() ? 0 : static_cast<int>(::getpid());
  if (forks != forks_ || pid != pid_) {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    forks_ = forks;
    pid_ = pid;
  }
  int& fd = fds_[which];
  if (fd < 0) {
    fd = ::open(joined(root_, which == 0 ? "stat" : "self/statm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
  }
  // Both readers use only the first line, and no more than a small read.
  static_assert(kBufferBytes == kSmallFile);
  std::size_t used = 0;
  const int error = readFirstLine(fd, buffer_.data(), buffer_.size(), used);
  if (error != 0) {
    // Opened again next time, so a file that went bad is not kept.
    ::close(fd);
    fd = -1;
    return error;
  }
  text = std::string_view(buffer_.data(), used);
  return 0;
}

int LoadReader::hostCpuTicks(HostCpuTicks& out) {
  std::lock_guard lock(mutex_);
  std::string_view text;
  if (const int error = read(0, text)) return error;
  return parseHostCpuTicks(text, out);
}

int LoadReader::residentBytes(std::uint64_t& out) {
  std::lock_guard lock(mutex_);
  std::string_view text;
  if (const int error = read(1, text)) return error;
  return parseResidentBytes(text, out);
}

int readMemoryInfo(MemoryInfo& out, std::string_view root) {
  std::string text;
  if (const int error = readFile(AT_FDCWD, joined(root, "meminfo"), kLargeFile, text)) return error;
  MemoryInfo info;
  for (auto [key, target] : {std::pair{"MemTotal:", &info.totalBytes},
                             std::pair{"MemAvailable:", &info.availableBytes}}) {
    const auto line = lineAfter(text, key);
    if (!line) return EINVAL;
    const Fields<2> parts(*line);
    std::uint64_t kilobytes = 0;
    if (parts.size() != 2 || parts[1] != "kB" || !parseUnsigned(parts[0], kilobytes) ||
        kilobytes > std::numeric_limits<std::uint64_t>::max() / 1024) {
      return EINVAL;
    }
    *target = kilobytes * 1024;
  }
  out = info;
  return 0;
}

int readLoadAverage(LoadAverage& out, std::string_view root) {
  std::string text;
  if (const int error = readFile(AT_FDCWD, joined(root, "loadavg"), kSmallFile, text)) return error;
  const Fields<3> parts(std::string_view(text).substr(0, text.find('\n')));
  if (parts.size() < 3) return EINVAL;
  double values[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto [end, ec] =
        std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), values[i]);
    if (ec != std::errc() || end != parts[i].data() + parts[i].size() || !(values[i] >= 0)) {
      return EINVAL;
    }
  }
  out = {values[0], values[1], values[2]};
  return 0;
}

int readBootTime(std::uint64_t& secondsSince1970, std::string_view root) {
  std::string text;
  if (const int error = readFile(AT_FDCWD, joined(root, "stat"), kLargeFile, text)) return error;
  const auto line = lineAfter(text, "btime");
  if (!line) return EINVAL;
  const Fields<1> parts(*line);
  std::uint64_t value = 0;
  if (parts.size() != 1 || !parseUnsigned(parts[0], value)) return EINVAL;
  secondsSince1970 = value;
  return 0;
}

int processGroupMembers(int group, std::vector<int>& out, std::string_view root) {
  out.clear();
  const long perSecond = clockTicksPerSecond();
  if (group <= 0 || perSecond == 0) return EINVAL;
  DIR* dir = opendir(std::string(root).c_str());
  if (dir == nullptr) return errno != 0 ? errno : EIO;
  const int dirFd = dirfd(dir);
  char path[32];
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      error = errno;  // 0 at the end, else the listing failed part-way
      break;
    }
    int pid = 0;
    if (!isPid(entry->d_name, pid)) continue;
    std::snprintf(path, sizeof path, "%.10s/stat", entry->d_name);
    // A process that ends between the listing and the read is no member.
    const auto sample = sampleAt(dirFd, path, pid, perSecond);
    if (!sample || sample->processGroup != group || sample->state == 'Z') continue;
    if (out.size() == kMaxProcessGroupMembers) {
      error = E2BIG;
      break;
    }
    out.push_back(pid);
  }
  closedir(dir);
  if (error != 0) out.clear();
  return error;
}

int readProcessStartMicroseconds(int pid, std::int64_t& out, std::string_view root) {
  const long perSecond = clockTicksPerSecond();
  if (perSecond == 0) return EINVAL;
  const auto sample = sampleProcess(pid, root);
  if (!sample) return ESRCH;
  std::uint64_t boot = 0;
  if (const int error = readBootTime(boot, root)) return error;
  constexpr std::uint64_t kMicros = 1000000;
  const unsigned __int128 micros =
      static_cast<unsigned __int128>(boot) * kMicros +
      static_cast<unsigned __int128>(sample->startTicks) * kMicros / static_cast<unsigned long>(perSecond);
  if (micros > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) return EINVAL;
  out = static_cast<std::int64_t>(micros);
  return 0;
}

}  // namespace ostrel::system
