// The controller's event log: hands events to the host with device names
// redacted, and coalesces the user's rapid level changes into one line per 10 s.
// Lives on the control queue with the controller.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "controller/Types.h"

namespace ostrel::controller {

class EventLog {
 public:
  // The lines that coalesce, one slot each.
  enum class Slot : std::uint8_t { volume = 0, ceiling = 1, balance = 2 };

  // One coalesced line still to be written.
  struct Compacted {
    std::string key;         // what is being changed, such as a target's output pair
    std::string text;        // the latest line
    std::int32_t count = 0;  // lines coalesced since the last flush
    std::int64_t since = 0;  // clock time when the window opened
  };

  // What the log asks of the rest of the controller when it writes an event.
  class Context {
   public:
    virtual ~Context() = default;
    // The text with device names and UIDs replaced by class labels.
    virtual std::string redact(std::string_view text) const = 0;
    // The latest engine statistics, and the clock time they were read (0 = never).
    virtual const CREngineStats& latestStats() const = 0;
    virtual std::int64_t latestStatsAt() const = 0;
  };

  // A window a coalesced line stays open before the tick writes it.
  static constexpr std::int64_t kWindowMs = 10000;

  // `host` may be null (nothing is written); `now` is the controller's clock.
  EventLog(Host* host, std::function<std::int64_t()> now, const Context& context);

  // Forces out the coalesced lines, then writes one event.
  void record(std::string_view category, std::string_view text, bool withStats = false);
  // Writes one event at once, leaving the coalesced lines pending.
  void write(std::string_view category, std::string_view text, bool withStats = false);
  // Adds a line to a slot; a line of another key writes the slot's line first.
  void compact(Slot slot, std::string key, std::string text);
  // Writes each line open for the whole window.
  void flushDue();
  // Writes every coalesced line now.
  void flushAll();
  // The line a slot holds; count 0 when none.
  const Compacted& pending(Slot slot) const { return slots_[static_cast<std::size_t>(slot)]; }

 private:
  void flush(Compacted& line, bool force);

  Host* host_;
  std::function<std::int64_t()> now_;
  const Context& context_;
  std::array<Compacted, 3> slots_;
};

}  // namespace ostrel::controller
