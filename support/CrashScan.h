// One pass over the user's crash-report folder: the program's own report
// files of the last 24 hours, newest first, read safely and parsed into crash
// details, with a receipt for each file that cannot be used, and the summary
// that says how complete the pass was.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/cf/Value.h"
#include "support/CrashParser.h"

namespace ostrel::support {

// Bounds of one pass.
inline constexpr std::size_t kMaxListedEntries = 4096;
inline constexpr std::size_t kMaxReportFiles = 32;
inline constexpr double kRecentSeconds = 86400;

struct Scan {
  std::vector<Entry> records;  // canonical details kept, newest file first
  std::uint64_t skipped = 0;   // counted entries and results not kept
  bool listed = false;         // listed to its end, or the folder is missing
  bool limited = false;        // a count limit cut the pass short
};

// Lists `folder` (none when empty) and reads up to 32 fitting report files
// modified since `now` (seconds since 2001) minus 24 hours.
Scan readRecent(const std::string& folder, std::optional<double> now);

// Reads and parses one report file found with modification time
// `candidateDate` (seconds since 2001); a receipt ("unreadable", "too-large",
// "invalid") when the file cannot be used. `afterRead` runs between the read
// and the check that the file did not change meanwhile.
Entry readReport(const std::string& path, double candidateDate,
                 const std::function<void()>& afterRead = {});

// The canonical details of the summary of `scan`, run at `now` (seconds since
// 2001) for `durationMs`; nullopt when they break a rule.
std::optional<cf::Value> scanDetails(const Scan& scan, double now, std::uint64_t durationMs);

}  // namespace ostrel::support
