/*
 * Turns controller events into numbered, dated records of one session and passes them to the
 * support history. The constructor builds the start event first, because the store is created with
 * it. After that the event counter and the store are used from jobs on one queue: record formats
 * its text on the calling thread and posts a job, and finish runs its job behind the earlier ones.
 * The destructor drains the queue before the state goes. Without a queue or a store, events are
 * dropped and the calls return quietly.
 */
#include "diagnostics/Diagnostics.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <utility>

#include "diagnostics/DiagnosticsTesting.h"
#include "diagnostics/internal/DiagnosticsImpl.h"
#include "platform/cf/Text.h"
#include "platform/cf/Uuid.h"
#include "platform/fs/Paths.h"
#include "support/EventRecord.h"

namespace ostrel::diagnostics {

namespace {

const DiagnosticsEnvironment& defaultEnvironment() {
  static const DiagnosticsEnvironment environment;
  return environment;
}

std::string evidenceMessage(std::size_t index, std::size_t count, const std::string& line) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "evidence %zu/%zu: ", index, count);
  return prefix + line;
}

}  // namespace

// Texts

std::string eventMessage(std::string_view category, std::string_view text) {
  std::string message;
  message.reserve(category.size() + 2 + text.size());
  if (cf::text::isValidUtf8(category)) message += category;
  message += ": ";
  if (cf::text::isValidUtf8(text)) message += text;
  return message;
}

// Packs "name=value " pieces into lines below kEvidenceLineLimit, starting with the age. A piece
// is not split across lines.
std::vector<std::string> evidenceLines(std::int64_t ageMs, const std::vector<StatsField>& fields) {
  std::vector<std::string> lines;
  std::string line = "statsAgeMs=";
  line += ageMs == -1 ? std::string("unknown") : std::to_string(ageMs);
  // The unknown age -1 becomes the largest unsigned value in the cast, so it is marked STALE as
  // well.
  line += static_cast<std::uint64_t>(ageMs) >= kStaleAgeMs ? " (STALE) " : " ";
  std::string piece;
  for (const auto& [name, value] : fields) {
    piece.assign(name);
    piece += '=';
    piece += value;
    piece += ' ';
    // The test for an empty line keeps a single overlong piece from pushing out an empty line
    // before it.
    if (!line.empty() && line.size() + piece.size() >= kEvidenceLineLimit) {
      lines.push_back(std::move(line));
      // A moved-from string has no defined content, so it is cleared before it is filled again.
      line.clear();
    }
    line += piece;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Impl

double Diagnostics::Impl::now() const {
  if (wallClock) return wallClock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

cf::Value Diagnostics::Impl::event(std::string_view kind, std::string_view text) {
  // Counted before the record is offered to the store, so a record the store defers has still used
  // up its number.
  ++eventCounter;
  cf::Dictionary record;
  record["date"] = cf::Value::dateFrom1970(now());
  record["sessionId"] = cf::Value::string(sessionId);
  record["sessionSequence"] = cf::Value::unsignedInteger(sessionSequence);
  record["eventSequence"] = cf::Value::unsignedInteger(eventCounter);
  record["kind"] = cf::Value::string(kind);
  record["message"] =
      cf::Value::string(support::textLimitedTo(text, support::kMessageMaxUnits));
  return cf::Value::dictionary(std::move(record));
}

void Diagnostics::Impl::add(std::string_view text) {
  // Returning before event() means that no number is used up when there is no store.
  if (!store) return;
  const cf::Value record = event(support::kKindRoute, text);
  // A deferred record is reported to the store as a loss of one event, with the event's own date
  // at both ends of the span.
  if (store->enqueue(support::Family::events, record) == support::Store::deferred) {
    const cf::Value* date = record.find("date");
    store->noteSourceLoss(1, *date, *date);
  }
}

// Diagnostics

Diagnostics::Diagnostics(std::string historyFolder, std::string bundleClass)
    : Diagnostics(std::move(historyFolder), std::move(bundleClass), defaultEnvironment()) {}

Diagnostics::Diagnostics(std::string historyFolder, std::string bundleClass,
                         const DiagnosticsEnvironment& environment) {
  // A history that cannot be opened must not end the application: without a
  // queue or a store the run goes on and its events are dropped.
  try {
    // Built aside and moved into impl_ at the end. An exception on the way leaves impl_ null,
    // which the other methods check.
    auto impl = std::make_unique<Impl>();
    impl->bundleClass = std::move(bundleClass);
    impl->queue = dispatch::Queue::create(kQueueLabel);
    impl->sessionId = cf::Uuid::generate().text();
    impl->wallClock = environment.store.wallClock;
    if (environment.processTablePath) {
      impl->processTable.path = *environment.processTablePath;
      impl->processTable.arguments = environment.processTableArguments;
    }
    if (environment.historyWait) impl->historyWait = *environment.historyWait;
    if (environment.clock) impl->clock = environment.clock;
    // The session ID and the wall clock have to be set before this, because event() writes both
    // into the record.
    const cf::Value start = impl->event(support::kKindSessionStart, sessionStartMessage());
    if (impl->queue) {
      try {
        impl->store = std::make_unique<support::Store>(
            std::move(historyFolder), start, cf::Value::array({}), cf::Value::array({}),
            support::BackgroundDiagnostics{true, fs::diagnosticReportsFolder()},
            environment.store);
      } catch (const std::exception&) {
        // A failing store costs only the history; the queue stays, and add() drops what it is
        // given.
        impl->store.reset();
      }
    }
    impl_ = std::move(impl);
  } catch (const std::exception&) {
    impl_.reset();
  }
}

Diagnostics::~Diagnostics() {
  // Posted jobs use the state; let them finish before it goes.
  if (impl_ && impl_->queue) (void)impl_->queue->sync([] {});
}

void Diagnostics::record(const controller::Event& event) {
  if (!impl_ || !impl_->queue) return;
  try {
    std::string message = eventMessage(event.category, event.text);
    std::vector<std::string> lines;
    if (event.withStats) lines = evidenceLines(event.statsAgeMs, statsFields(event.stats));
    // The job holds a plain pointer. It stays valid because the destructor waits for posted jobs
    // before it releases the state.
    Impl* impl = impl_.get();
    // The message and its evidence lines go out in one job, so lines of another event cannot come
    // between them.
    impl->queue->async([impl, message = std::move(message), lines = std::move(lines)] {
      impl->add(message);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        impl->add(evidenceMessage(i + 1, lines.size(), lines[i]));
      }
    });
  } catch (const std::exception& e) {
    // Out of memory: the event is lost, the caller goes on.
    std::fprintf(stderr, "diagnostics: event lost: %s\n", e.what());
  }
}

void Diagnostics::finish() {
  if (!impl_ || !impl_->queue) return;
  Impl* impl = impl_.get();
  (void)impl->queue->sync([impl] {
    if (!impl->store) return;
    const cf::Value end = impl->event(support::kKindSessionEnd, kSessionEndMessage);
    (void)impl->store->flushForExit({end}, {}, {}, kExitWaitMs);
  });
}

// Test access

bool DiagnosticsTestAccess::post(Diagnostics& diagnostics, dispatch::Block block) {
  if (!diagnostics.impl_ || !diagnostics.impl_->queue) return false;
  return diagnostics.impl_->queue->async(std::move(block));
}

bool DiagnosticsTestAccess::drain(Diagnostics& diagnostics) {
  if (!diagnostics.impl_ || !diagnostics.impl_->queue) return false;
  return diagnostics.impl_->queue->sync([] {});
}

support::Store* DiagnosticsTestAccess::store(Diagnostics& diagnostics) {
  return diagnostics.impl_ ? diagnostics.impl_->store.get() : nullptr;
}

std::string DiagnosticsTestAccess::sessionId(Diagnostics& diagnostics) {
  return diagnostics.impl_ ? diagnostics.impl_->sessionId : std::string();
}

}  // namespace ostrel::diagnostics
