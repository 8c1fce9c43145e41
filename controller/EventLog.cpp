/*
 * Passes log events to the host with redacted text, and folds repeated changes of one key into a
 * single counted line per slot. Before a direct record goes out, the waiting lines are flushed, so
 * the host receives them first. No timer runs here: a waiting line leaves only through flushDue, a
 * direct record, flushAll or a change of key.
 */
#include "controller/internal/EventLog.h"

#include <cstring>
#include <utility>

namespace ostrel::controller {

EventLog::EventLog(Host* host, std::function<std::int64_t()> now, const Context& context)
    : host_(host), now_(std::move(now)), context_(context) {}

void EventLog::record(std::string_view category, std::string_view text, bool withStats) {
  flushAll();
  write(category, text, withStats);
}

void EventLog::write(std::string_view category, std::string_view text, bool withStats) {
  if (host_ == nullptr) return;
  const std::int64_t statsAt = context_.latestStatsAt();
  Event event;
  event.category = std::string(category);
  event.text = context_.redact(text);
  event.withStats = withStats && statsAt != 0;
  event.stats = context_.latestStats();
  // Statistics are copied into the event even when withStats is false, so the UID is wiped in
  // either case.
  std::memset(event.stats.targetUID, 0, sizeof event.stats.targetUID);
  event.statsAgeMs = event.withStats ? now_() - statsAt : -1;
  host_->record(event);
}

void EventLog::compact(Slot slot, std::string key, std::string text) {
  Compacted& line = slots_[static_cast<std::size_t>(slot)];
  if (line.count > 0 && line.key == key) {
    // The start time stays that of the first change, so a steady stream cannot hold the line back
    // forever; only the latest text survives.
    ++line.count;
    line.text = std::move(text);
    return;
  }
  // A line of another key goes out first, so lines keep their order.
  if (line.count > 0) flush(line, true);
  line.key = std::move(key);
  line.text = std::move(text);
  line.count = 1;
  line.since = now_();
}

void EventLog::flushDue() {
  for (Compacted& line : slots_) flush(line, false);
}

void EventLog::flushAll() {
  for (Compacted& line : slots_) flush(line, true);
}

void EventLog::flush(Compacted& line, bool force) {
  if (line.count == 0) return;
  if (!force && now_() - line.since < kWindowMs) return;
  const std::int32_t count = line.count;
  line.count = 0;
  write("user", line.text + " (" + std::to_string(count) + (count == 1 ? " change" : " changes") +
                    ", compacted to one line per 10 s)");
}

}  // namespace ostrel::controller
