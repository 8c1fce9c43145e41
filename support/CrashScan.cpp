/*
 * Turns a folder of crash reports into a bounded list of entries and a summary. readRecent lets
 * candidates list and rank the files, passes each one to readReport, and keeps the results that
 * are recent enough and pass canonicalDetails. A file that cannot be read or parsed still yields
 * an entry, built by unreadableReceipt, so the failure is recorded. The Scan collects the state of
 * the pass on the way: candidates sets listed and limited, and both it and readRecent add to
 * skipped, which scanDetails then reports.
 */
#include "support/CrashScan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "platform/cf/Text.h"
#include "platform/fs/Files.h"
#include "support/CrashDetails.h"
#include "support/CrashReading.h"

namespace ostrel::support {
namespace {

constexpr int kMaxInterruptedReads = 3;

struct Candidate {
  std::string path;
  std::string name;
  double date = 0;  // modification time, seconds since 2001
};

double since2001(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9 -
         cf::kAbsoluteTimeIntervalSince1970;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The comparison is case-sensitive: "Corvale-2.ips" fits, "Corvale-2.IPS" does not. A name shorter
// than seven bytes gives a shorter substr and simply fails to match.
bool fittingName(std::string_view name) {
  return cf::text::isValidUtf8(name) && name.substr(0, 7) == "Corvale" &&
         (endsWith(name, ".ips") || endsWith(name, ".crash"));
}

// The text after the last dot, without the dot: "Corvale.a.ips" gives "ips". A name with no dot
// gives "".
std::string extensionOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

std::string lastComponent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The same file with the same modification time gives the same fingerprint in
// every pass; the name itself is not kept.
Entry unreadableReceipt(const std::string& path, double date, std::string_view state) {
  const std::string name = lastComponent(path);
  char seconds[64];
  // Six fixed decimals make the key text repeatable for the same date, for example
  // "Corvale-1.ips|1700000000.250000".
  std::snprintf(seconds, sizeof seconds, "%.6f", date + cf::kAbsoluteTimeIntervalSince1970);
  const std::string key = name + "|" + seconds;
  const cf::Dictionary details = {
      {"version", cf::Value::unsignedInteger(1)},
      {"state", cf::Value::string(state)},
      {"format", cf::Value::string(extensionOf(name))},
      {"fingerprint", cf::Value::string(fingerprint(
                          {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}))},
  };
  return {cf::Value::date(date), cf::Value::dictionary(details)};
}

std::vector<Candidate> candidates(const std::string& folder, double now, Scan& scan) {
  std::vector<Candidate> found;
  fs::Files& calls = fs::files();
  const fs::Descriptor dir(calls.open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    // A missing folder is an empty one.
    scan.listed = errno == ENOENT;
    return found;
  }
  const double oldest = now - kRecentSeconds;
  std::size_t examined = 0;
  scan.listed = calls.listAt(dir.get(), [&](const char* entry) {
    // Counts each entry the folder yields, fitting or not, so a huge folder cannot hold up the
    // pass: entry 4096 is still looked at, entry 4097 sets limited and stops.
    if (++examined > kMaxListedEntries) {
      scan.limited = true;
      return false;
    }
    const std::string name = entry;
    if (!fittingName(name)) return true;
    struct stat st {};
    if (calls.statAt(dir.get(), name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ++scan.skipped;
      return true;
    }
    const double date = since2001(st.st_mtim);
    // A file that is too old is left out without counting as skipped.
    if (date >= oldest) found.push_back({folder + "/" + name, name, date});
    return true;
  }) == 0;

  // Names break ties between equal dates, so the cut below picks the same files whatever order the
  // folder was listed in.
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return a.date != b.date ? a.date > b.date : a.name < b.name;
  });
  // With 40 recent files the 32 newest stay and skipped grows by 8.
  if (found.size() > kMaxReportFiles) {
    scan.skipped += found.size() - kMaxReportFiles;
    scan.limited = true;
    found.resize(kMaxReportFiles);
  }
  return found;
}

}  // namespace

Entry readReport(const std::string& path, double candidateDate,
                 const std::function<void()>& afterRead) {
  const std::string extension = extensionOf(lastComponent(path));
  fs::Files& calls = fs::files();
  // O_NONBLOCK keeps the open from hanging on a FIFO put under a fitting name; the regular-file
  // check that follows then rejects it.
  const fs::Descriptor file(calls.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat before {};
  // These checks use the open descriptor, so they describe the very file that is read below, even
  // if the path was replaced after the listing.
  if (!file.valid() || calls.fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode) ||
      before.st_uid != geteuid() || before.st_nlink != 1 || before.st_size < 1) {
    return unreadableReceipt(path, candidateDate, "unreadable");
  }
  const double fileDate = since2001(before.st_mtim);
  if (static_cast<std::uint64_t>(before.st_size) > kMaxReportBytes) {
    return unreadableReceipt(path, fileDate, "too-large");
  }

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(before.st_size));
  std::size_t used = 0;
  int interrupted = 0;
  // Reads until the size seen by fstat is filled. The interruption count covers the whole file, so
  // the fourth EINTR gives up, and an early end of file (n is 0) counts as unreadable.
  while (used < bytes.size()) {
    const ssize_t n = calls.read(file.get(), bytes.data() + used, bytes.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR && ++interrupted <= kMaxInterruptedReads) {
      continue;
    } else {
      // Cut short, or a read error.
      return unreadableReceipt(path, fileDate, "unreadable");
    }
  }
  if (afterRead) afterRead();
  struct stat after {};
  // The raw seconds and nanoseconds are compared because the double in fileDate can round small
  // differences away.
  if (calls.fstat(file.get(), &after) != 0 || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return unreadableReceipt(path, fileDate, "unreadable");
  }

  if (auto parsed = parse(bytes, extension, fileDate)) return std::move(*parsed);
  // Not parsable, not the program's own, or not a crash report.
  return unreadableReceipt(path, fileDate, "invalid");
}

Scan readRecent(const std::string& folder, std::optional<double> now) {
  Scan scan;
  // This early return leaves listed false, so scanDetails reports such a pass as "unreadable", not
  // as an empty folder.
  if (folder.empty() || !now || !std::isfinite(*now)) return scan;
  for (const Candidate& candidate : candidates(folder, *now, scan)) {
    Entry result;
    try {
      result = readReport(candidate.path, candidate.date);
    } catch (const std::exception&) {
      result = unreadableReceipt(candidate.path, candidate.date, "unreadable");
    }
    // A report may carry a capture time older than its file.
    const auto date = result.date.asDate();
    // The date may now come from the report itself, so the 24-hour limit is applied again; an
    // entry dropped here is not counted as skipped.
    if (!date || *date < *now - kRecentSeconds) continue;
    auto details = canonicalDetails(result.details);
    if (!details) {
      ++scan.skipped;
      continue;
    }
    scan.records.push_back({result.date, std::move(*details)});
  }
  return scan;
}

std::optional<cf::Value> scanDetails(const Scan& scan, double now, std::uint64_t durationMs) {
  char key[128];
  std::snprintf(key, sizeof key, "scan|%.6f|%llu|%llu", now + cf::kAbsoluteTimeIntervalSince1970,
                static_cast<unsigned long long>(scan.skipped),
                static_cast<unsigned long long>(durationMs));
  const std::string text = key;
  // A failed listing outranks a limit: listed false gives "unreadable" even when limited is set.
  const char* state = !scan.listed ? "unreadable" : scan.limited ? "limited" : "complete";
  const cf::Dictionary details = {
      {"version", cf::Value::unsignedInteger(1)},
      {"format", cf::Value::string("scan")},
      {"fingerprint", cf::Value::string(fingerprint(
                          {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}))},
      {"state", cf::Value::string(state)},
      {"skipped", cf::Value::unsignedInteger(scan.skipped)},
      {"reports", cf::Value::unsignedInteger(scan.records.size())},
      {"durationMs", cf::Value::unsignedInteger(durationMs)},
  };
  return canonicalDetails(cf::Value::dictionary(details));
}

}  // namespace ostrel::support
