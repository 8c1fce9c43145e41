/*
 * Paces passes over the crash folder and stores the reports that are new. A pass loads the stored
 * fingerprints if that is still to be done, reads the recent reports, hands each unknown one to
 * appendCrash and ends with a summary record. appendCrash remembers a report's fingerprint only
 * after the sink has stored the record, so a failed write doesn't hide the report from later
 * passes.
 */
#include "support/CrashCollection.h"

#include "support/CrashRecord.h"
#include "support/CrashScan.h"

namespace ostrel::support {
namespace {

constexpr std::uint64_t kScanIntervalMs = 300000;
constexpr std::size_t kMaxFingerprints = 512;

}  // namespace

CrashCollection::CrashCollection(std::string sessionId, std::string folder, MonotonicClock clock)
    : sessionId_(std::move(sessionId)), folder_(std::move(folder)), clock_(std::move(clock)) {}

// 0 stands for no pass yet. A clock reading below the last start also counts as due, which keeps
// the unsigned subtraction from wrapping to a huge value.
bool CrashCollection::dueAt(std::uint64_t nowMs) const {
  return lastCrashScanMs_ == 0 || nowMs < lastCrashScanMs_ ||
         nowMs - lastCrashScanMs_ >= kScanIntervalMs;
}

bool CrashCollection::scanDue() const {
  return !folder_.empty() && dueAt(clock_());
}

void CrashCollection::collectCrashes(double now, bool force, const CrashSink& sink) {
  if (folder_.empty()) return;
  const std::uint64_t startMs = clock_();
  if (!force && !dueAt(startMs)) return;
  // Set first, so a pass that fails also waits its turn.
  lastCrashScanMs_ = startMs;

  if (!crashFingerprintsLoaded_) {
    const std::vector<std::string> newestFirst =
        sink.loadCrashFingerprints ? sink.loadCrashFingerprints(now) : std::vector<std::string>();
    // Inserted oldest first, because rememberCrashFingerprint evicts from the front of its queue.
    for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
      rememberCrashFingerprint(*it);
    }
    // Set only after the load returns: if it throws, the next pass loads again.
    crashFingerprintsLoaded_ = true;
  }

  const support::Scan scan = support::readRecent(folder_, now);
  // Oldest report first; each test just before its own append, so identical
  // reports in one pass are stored once.
  for (auto it = scan.records.rbegin(); it != scan.records.rend(); ++it) {
    const cf::Value* fingerprint = it->details.find("fingerprint");
    if (fingerprint && fingerprint->is(cf::Type::String) && !knows(fingerprint->asString())) {
      appendCrash(*it, true, sink);
    }
  }

  const std::uint64_t endMs = clock_();
  const std::uint64_t durationMs = endMs >= startMs ? endMs - startMs : 0;
  auto summary = support::scanDetails(scan, now, durationMs);
  // The summary is stored without being remembered, so it takes no place among the report
  // fingerprints.
  appendCrash({cf::Value::date(now), summary ? *summary : cf::Value()}, false, sink);
}

void CrashCollection::appendCrash(const support::Entry& entry, bool remember,
                                  const CrashSink& sink) {
  ++crashSequence_;  // also when the record is then refused
  const cf::Value record = cf::Value::dictionary({
      {"sessionId", cf::Value::string(sessionId_)},
      {"sessionSequence", cf::Value::unsignedInteger(1)},
      {"recordSequence", cf::Value::unsignedInteger(crashSequence_)},
      {"date", entry.date},
      {"details", entry.details},
  });
  const auto canonical = canonicalCrashRecord(record);
  if (!canonical || !sink.append || !sink.append(*canonical)) {
    // A refused report is not remembered, so the next pass tries it again.
    if (sink.reject) sink.reject();
    return;
  }
  if (remember) {
    const cf::Value* details = canonical->find("details");
    const cf::Value* fingerprint = details ? details->find("fingerprint") : nullptr;
    if (fingerprint) rememberCrashFingerprint(fingerprint->asString());
  }
}

void CrashCollection::rememberCrashFingerprint(const std::string& fingerprint) {
  // A repeat returns early and keeps its old place, so the set and the queue hold the same
  // strings. Adding a 513th drops the one remembered first.
  if (fingerprint.empty() || !crashFingerprints_.insert(fingerprint).second) return;
  crashFingerprintOrder_.push_back(fingerprint);
  if (crashFingerprintOrder_.size() > kMaxFingerprints) {
    crashFingerprints_.erase(crashFingerprintOrder_.front());
    crashFingerprintOrder_.pop_front();
  }
}

}  // namespace ostrel::support
