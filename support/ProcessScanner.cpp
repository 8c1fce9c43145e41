#include "support/ProcessScanner.h"

#include <algorithm>
#include <cstring>

#include "platform/cf/Text.h"
#include "platform/system/Proc.h"

namespace ostrel::support {
namespace {

constexpr std::size_t kReadNameBytes = 33;
constexpr std::size_t kCleanNameBytes = 32;
constexpr std::size_t kTopCount = 3;
constexpr double kShareLimit = 4294967295.0;
constexpr std::uint32_t kMaxShare = 100000000;

bool isContinuation(unsigned char b) {
  return b >= 0x80 && b <= 0xBF;
}

// Bytes a sequence needs after its lead byte (0xC0 and above).
std::size_t sequenceLength(unsigned char lead) {
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

// The length of a sequence cut short at the end (a lead byte followed by
// fewer continuation bytes than it needs), 0 when the text does not end so.
std::size_t cutShortTail(const std::string& text) {
  const std::size_t n = text.size();
  for (std::size_t tail = 1; tail <= 3 && tail <= n; ++tail) {
    const auto b = static_cast<unsigned char>(text[n - tail]);
    if (b >= 0xC0) return tail < sequenceLength(b) ? tail : 0;
    if (!isContinuation(b)) return 0;
  }
  return 0;
}

bool ranksBefore(const TopProcess& a, const TopProcess& b) {
  if (a.share != b.share) return a.share > b.share;
  return a.name < b.name;  // byte-wise; a prefix sorts first
}

}  // namespace

std::vector<ProcessUsage> captureProcesses() {
  std::vector<ProcessUsage> usages;
  auto samples = system::sampleProcesses();
  usages.reserve(samples.size());
  const system::InspectionRights rights;
  for (auto& sample : samples) {
    // Every stat file reads here; only processes we may inspect count.
    if (!rights.allow(sample.realUid)) continue;
    ProcessUsage usage;
    usage.pid = sample.pid;
    usage.startTime = sample.startTicks;
    usage.cpuNanoseconds = sample.cpuNanoseconds;
    const std::size_t nul = std::min(sample.name.find('\0'), kReadNameBytes);
    if (nul < sample.name.size()) sample.name.resize(nul);
    usage.name = std::move(sample.name);
    usages.push_back(std::move(usage));
  }
  return usages;
}

std::vector<TopProcess> ProcessScanner::scan(std::uint64_t nowMs,
                                             const std::vector<ProcessUsage>& usages) {
  const std::uint64_t elapsedMs = scanned_ && nowMs >= lastScanMs_ ? nowMs - lastScanMs_ : 0;

  std::unordered_map<std::int32_t, Seen> next;
  next.max_load_factor(1.0f);
  next.reserve(usages.size());
  for (const ProcessUsage& usage : usages) {
    next.insert_or_assign(usage.pid, Seen{usage.startTime, usage.cpuNanoseconds});
  }

  std::vector<TopProcess> top;
  if (elapsedMs != 0 && !seen_.empty()) {
    const double elapsedNs = static_cast<double>(elapsedMs) * 1000000.0;
    for (const ProcessUsage& usage : usages) {
      const auto old = seen_.find(usage.pid);
      if (old == seen_.end() || old->second.startTime != usage.startTime ||
          usage.cpuNanoseconds <= old->second.cpuNanoseconds) {
        continue;
      }
      const double growth = static_cast<double>(usage.cpuNanoseconds - old->second.cpuNanoseconds);
      const double share = std::min(growth * 100000.0 / elapsedNs, kShareLimit);
      const auto clipped = std::min(static_cast<std::uint32_t>(share), kMaxShare);
      if (clipped == 0) continue;
      std::string name = cleanProcessName(usage.name);
      if (name.empty()) continue;
      top.push_back({std::move(name), clipped});
    }
  }

  seen_ = std::move(next);
  lastScanMs_ = nowMs;
  scanned_ = true;

  const std::size_t keep = std::min(top.size(), kTopCount);
  std::partial_sort(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(keep), top.end(),
                    ranksBefore);
  top.resize(keep);
  return top;
}

std::string cleanProcessName(const std::string& name) {
  std::string text = name.substr(0, std::min(std::strlen(name.c_str()), kCleanNameBytes));
  for (char& c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = '?';
  }
  if (cf::text::isValidUtf8(text)) return text;

  // A character cut in two at the end (by the 32-byte cut or as read) is
  // dropped whole; it is never kept in part, not even as "?" marks.
  text.resize(text.size() - cutShortTail(text));
  if (cf::text::isValidUtf8(text)) return text;
  for (char& c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  return text;
}

}  // namespace ostrel::support
