// The support report: two process-table samples around a history read on the
// diagnostics queue, then one rendering. And the report's self-test.
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>

#include "diagnostics/internal/DiagnosticsImpl.h"
#include "diagnostics/internal/Report.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/simaudio/Hal.h"

namespace ostrel::diagnostics {

namespace {

using support::Snapshot;

// Builds the support report as one string and checks its rendering against made-up data. A report
// takes a first process-table sample, asks the store for its history on the diagnostics queue,
// waits for the answer, and takes a second sample to work out audio load. A failed history read or
// sample becomes a note in the report, so rendering still goes ahead. The self-test feeds a
// fixture through the same render call and searches the text for required sections and for a
// marker that must not appear.
constexpr const char* kReadKey = "read";
constexpr const char* kStoreBusy = "a previous history read is still running";
constexpr const char* kStoreMissing = "history store is not open";
constexpr const char* kStoreTimedOut = "timed out after 60 s";
constexpr std::uint64_t kSampleSpacingMs = 1000;

// Shared by the report and the store's completion, which may come after the
// report stopped waiting.
struct SnapshotHolder {
  std::mutex mutex;
  Snapshot snapshot;
};

// Puts the reason under the "read" key of the retention dictionary and leaves the other fields at
// their defaults, so a failed read reaches render in the same type as a good one.
Snapshot unreadHistory(const char* why) {
  Snapshot snapshot;
  snapshot.retention = cf::Value::dictionary({{kReadKey, cf::Value::string(why)}});
  return snapshot;
}

// Seconds since 1970 with the fraction kept, the form dateFrom1970 is given in this file.
double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Works without an Impl too, using wall time, the system clock and a default command. A
// std::exception on the way gives an empty string, not a partial report.
std::string Diagnostics::report(const controller::View& view) {
  try {
    Impl* impl = impl_.get();
    const double created = impl ? impl->now() : wallNow();
    const ProcessTableCommand command = impl ? impl->processTable : ProcessTableCommand{};
    const std::shared_ptr<dispatch::Clock> clock = impl ? impl->clock : dispatch::systemClock();

    const std::uint64_t c0 = clock->nowMs();
    const std::uint64_t t0 = system::hostTimeNanoseconds();
    // Sampled before the history read so that time spent waiting for the store counts towards the
    // spacing between the samples.
    const auto sampleA = audioProcessTable(command);
    const std::uint64_t tA = system::hostTimeNanoseconds();
    const std::uint64_t cA = clock->nowMs();

    // On the diagnostics queue, so the read follows every event recorded before it.
    auto holder = std::make_shared<SnapshotHolder>();
    // Starts at zero, so the wait below blocks until the completion signals.
    auto answered = std::make_shared<dispatch::Semaphore>(0);
    bool hasStore = false;
    bool accepted = false;
    if (impl && impl->queue) {
      (void)impl->queue->sync([&] {
        hasStore = impl->store != nullptr;
        if (!hasStore) return;
        try {
          accepted = impl->store->requestSnapshot(
              cf::Value::dateFrom1970(created),
              [holder, answered](Snapshot snapshot) {
                {
                  // The lock ends before the signal, so the woken report does not find the mutex
                  // still held here.
                  std::lock_guard<std::mutex> lock(holder->mutex);
                  holder->snapshot = std::move(snapshot);
                }
                answered->signal();
              },
              true);
        } catch (const std::exception&) {
          accepted = false;
        }
      });
    }
    Snapshot snapshot;
    if (!accepted) {
      // hasStore also stays false when there is no Impl or no queue, so those cases read as a
      // store that is not open.
      snapshot = unreadHistory(hasStore ? kStoreBusy : kStoreMissing);
    } else if (!answered->waitFor(impl->historyWait, *clock)) {
      snapshot = unreadHistory(kStoreTimedOut);
    } else {
      std::lock_guard<std::mutex> lock(holder->mutex);
      snapshot = std::move(holder->snapshot);
    }

    AudioLoad load;
    // This note stands unless both samples succeed.
    load.note = kLoadNoAnswer;
    if (sampleA) {
      // Sample B starts a second after the middle of sample A, so the two
      // midpoints are at least a second apart. The clock reads whole
      // milliseconds, so the middle is rounded up and one more is added.
      const std::uint64_t due = (c0 + cA + 1) / 2 + kSampleSpacingMs + 1;
      const std::uint64_t now = clock->nowMs();
      // The comparison also keeps the unsigned subtraction from wrapping.
      if (now < due) dispatch::sleepFor(std::chrono::milliseconds(due - now), *clock);
      const std::uint64_t tB0 = system::hostTimeNanoseconds();
      const auto sampleB = audioProcessTable(command);
      if (sampleB) {
        const std::uint64_t tB1 = system::hostTimeNanoseconds();
        load = audioLoadFrom(audioProcessTimes(*sampleA), audioProcessTimes(*sampleB), t0, tA, tB0,
                             tB1);
      }
    }
    return render(view, snapshot, created, impl ? impl->bundleClass : "unresolved", load);
  } catch (const std::exception&) {
    return {};
  }
}

// Self-test

SelfTestFixture selfTestFixture(double now) {
  SelfTestFixture fixture;
  // "Secret" is the marker selfTestPasses looks for. It is planted in both device names and both
  // UIDs, and through the names in the status text.
  const std::string targetUID = "AppleUSBAudioEngine:Secret:1234";

  audio::Device interface;
  interface.name = "Desk Secret Interface";
  interface.uid = targetUID;
  interface.transportType = simaudio::fourCC("usb ");
  interface.outputChannels = 4;
  audio::Device headset;
  headset.name = "Desk Secret Headset";
  headset.uid = "Secret-Headset-UID";
  headset.transportType = simaudio::fourCC("blue");
  headset.outputChannels = 1;

  controller::View& view = fixture.view;
  view.status = controller::Status::active;
  view.statusText = "Volume control off \u00b7 " + interface.name + " \u00b7 " + headset.name;
  view.route = controller::Route::engine;
  view.enabled = true;
  view.activeTargetUID = targetUID;
  view.left = 1;
  view.right = 2;
  view.targets.push_back(audio::Target{interface, false, false});
  view.devices.push_back(headset);
  view.inventoryComplete = false;
  view.functional = false;
  view.audible = false;
  view.controlsAvailable = true;
  view.volumeValid = true;
  // One half is exact in binary, which suits the literal "0.5" the check expects.
  view.volume = 0.5f;
  view.muted = true;
  view.stats = {};
  view.stats.version = 17;
  view.stats.state = 3;
  // Copies at most one byte less than the array holds. The stats were zeroed above, so the last
  // byte stays a terminator even for a long UID.
  std::strncpy(view.stats.targetUID, targetUID.c_str(), sizeof view.stats.targetUID - 1);
  view.statsAgeMs = 100;

  cf::Dictionary event;
  event["date"] = cf::Value::dateFrom1970(now);
  event["sessionSequence"] = cf::Value::integer(1);
  event["eventSequence"] = cf::Value::integer(2);
  event["message"] = cf::Value::string("start: Engine started for USB interface");
  fixture.snapshot.events = cf::Value::array({cf::Value::dictionary(std::move(event))});
  fixture.snapshot.retention = cf::Value::dictionary({{"pendingRecords", cf::Value::integer(0)}});
  fixture.snapshot.valid = true;

  fixture.load.note = kLoadNotTaken;
  return fixture;
}

bool selfTestPasses(const std::string& report) {
  static constexpr const char* kRequired[] = {
      "SYSTEM AND BUILD",          "Running bundle class: canonical-installed",
      "User volume scalar: 0.5",   "User muted: yes",
      "CURRENT STATE",             "DRIVER OUTPUT ENGINE",
      "DETECTED OUTPUT DEVICES",   "THIRD-PARTY AUDIO DRIVERS",
      "AUDIO SYSTEM LOAD",         "HISTORY STORAGE",
      "RECORDED EVENTS",           "SYSTEM LOAD HISTORY",
      "CORVALE CRASH METADATA",    "PRIVACY BOUNDARY",
      "BEGIN CORVALE MACHINE DATA", "limitedCycles",
  };
  for (const char* required : kRequired) {
    if (report.find(required) == std::string::npos) return false;
  }
  if (report.find("Secret") != std::string::npos) return false;
  // The fixture's event message contains "USB interface" but not "(target)", so that message alone
  // cannot satisfy this check.
  return report.find("USB interface (target)") != std::string::npos;
}

bool Diagnostics::selfTest() {
  try {
    const double now = wallNow();
    const SelfTestFixture fixture = selfTestFixture(now);
    // The bundle class passed here must match the "Running bundle class" line in kRequired.
    return selfTestPasses(
        render(fixture.view, fixture.snapshot, now, "canonical-installed", fixture.load));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ostrel::diagnostics
