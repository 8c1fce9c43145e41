/*
 * Connects system sampling and crash collection to the history store. Both hand finished records
 * to callbacks that append them under their own family inside history_.perform, and both report
 * rejections through noteRejection. Times arrive as seconds since 1970 and are shifted to the 2001
 * epoch for the two collaborators, then shifted back where stored fingerprints are looked up.
 */
#include "support/DiagnosticsWork.h"

#include <string>
#include <vector>

namespace ostrel::support {
namespace {

constexpr std::size_t kMaxLoadedFingerprints = 512;
constexpr double kRecentSeconds = 86400;

// For example, 978307260 becomes 60, one minute into 2001.
double since2001(double seconds1970) {
  return seconds1970 - cf::kAbsoluteTimeIntervalSince1970;
}

class DiagnosticsWork final : public BackgroundWork {
 public:
  // The clock callbacks capture the caller's history object by reference, so they stay usable
  // after the constructor returns, for as long as that object lives.
  DiagnosticsWork(HistoryAccess& history, const BackgroundDiagnostics& background,
                  SamplingSources sources)
      : history_(history),
        sampling_(
            history.sessionId(), [&history] { return history.monotonicMs(); }, std::move(sources)),
        crashes_(history.sessionId(), background.crashFolder,
                 [&history] { return history.monotonicMs(); }) {}

  void sampleSystem(double now, bool writeNow, bool finish) override {
    sampling_.sampleSystem(
        since2001(now), writeNow, finish,
        {[this](const cf::Value& record) {
           // The result of perform is passed back, so the sampler sees the outcome of the append.
           return history_.perform([&] { history_.append(Family::system, record); });
         },
         [this] { history_.noteRejection(1, 0, 0); }});
  }

  void collectCrashes(double now, bool force) override {
    crashes_.collectCrashes(
        since2001(now), force,
        {[this](double now2001) {
           // Undoes since2001, because the lookup counts from 1970. Unlike the append below, this
           // read is not wrapped in perform, so a DatabaseError it throws goes to the crash
           // collector.
           return storedCrashFingerprints(history_, now2001 + cf::kAbsoluteTimeIntervalSince1970);
         },
         [this](const cf::Value& record) {
           return history_.perform([&] { history_.append(Family::crashes, record); });
         },
         [this] { history_.noteRejection(1, 0, 0); }});
  }

  bool captureAhead() override {
    // Kept ahead of the || so that the capture happens on every call; the scan is asked about only
    // when no write is due.
    const bool writeDue = sampling_.captureAhead();
    return writeDue || crashes_.scanDue();
  }

  std::uint64_t pendingSystemObservations() const override {
    return sampling_.pendingObservations();
  }

 private:
  HistoryAccess& history_;
  SystemSampling sampling_;
  CrashCollection crashes_;
};

}  // namespace

std::vector<std::string> storedCrashFingerprints(HistoryAccess& history, double now1970) {
  std::vector<std::string> fingerprints;
  history.forEachStoredRecord(
      Family::crashes, now1970 - kRecentSeconds, [&](const cf::Value& record) {
        const cf::Value* details = record.find("details");
        const cf::Value* format = details ? details->find("format") : nullptr;
        const cf::Value* fingerprint = details ? details->find("fingerprint") : nullptr;
        // Both keys must be present: a record with a fingerprint but no format is skipped.
        if (format && format->asString() != "scan" && fingerprint &&
            fingerprint->is(cf::Type::String)) {
          fingerprints.push_back(fingerprint->asString());
        }
        // Turns false once the 512th fingerprint is added, which ends the walk; skipped records do
        // not count towards the limit.
        return fingerprints.size() < kMaxLoadedFingerprints;
      });
  return fingerprints;
}

std::unique_ptr<BackgroundWork> makeDiagnosticsWork(HistoryAccess& history,
                                                    const BackgroundDiagnostics& background,
                                                    SamplingSources sources) {
  return std::make_unique<DiagnosticsWork>(history, background, std::move(sources));
}

}  // namespace ostrel::support
