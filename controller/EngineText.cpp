/*
 * Turns engine statistics and job results into the short texts that log lines are built from. One
 * table ties each counter's log name to its field in CREngineStats; engineChanges walks it to list
 * what differs between two records, and faultCounters() lends the same table to callers that
 * compare or clear the counters themselves. writerBreakdown then splits the rise of one counter
 * among the writers behind it. Nothing here keeps state between calls, so a result depends only on
 * the arguments and on what the process name callback returns.
 */
#include "controller/internal/EngineText.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace ostrel::controller {

namespace {

using S = CREngineStats;

// A row sets one of the two member pointers and leaves the other null; engineChanges reads the
// counter's width from that.
constexpr FaultCounter wide(std::string_view name, std::uint64_t S::*field) {
  return {name, field, nullptr};
}
constexpr FaultCounter narrow(std::string_view name, std::uint32_t S::*field) {
  return {name, nullptr, field};
}

// Row order is the order of items in a report. The fault report looks for "writerGaps +" and
// "writerResyncs +" at the start of an item, so renaming either row silently drops its breakdown
// by process. The array size must grow with the rows.
constexpr std::array<FaultCounter, 24> kFaultCounters = {
    wide("missingFrames", &S::missingFrames),
    wide("writerGaps", &S::writerGaps),
    wide("writerResyncs", &S::writerResyncs),
    wide("overloads", &S::overloads),
    wide("targetRestarts", &S::targetRestarts),
    wide("underrunPauses", &S::underrunPauses),
    wide("dspRejects", &S::dspRejects),
    wide("targetDiscontinuities", &S::targetDiscontinuities),
    wide("writerDiscontinuities", &S::writerDiscontinuities),
    wide("fillOutOfRange", &S::fillOutOfRange),
    wide("rateUnanchors", &S::rateUnanchors),
    wide("dataUnanchors", &S::dataUnanchors),
    wide("cushionCapHits", &S::cushionCapHits),
    narrow("targetStartFailures", &S::targetStartFailures),
    wide("limitedCycles", &S::limitedCycles),
    wide("targetBufferChanges", &S::targetBufferChanges),
    wide("dspRejectPrecondition", &S::dspRejectPrecondition),
    wide("dspRejectDspState", &S::dspRejectDspState),
    wide("dspRejectOutputEnergy", &S::dspRejectOutputEnergy),
    wide("dspRejectOutputRange", &S::dspRejectOutputRange),
    wide("dspRejectOther", &S::dspRejectOther),
    wide("limiterImmediateAttacks", &S::limiterImmediateAttacks),
    wide("deficitUnanchors", &S::deficitUnanchors),
    wide("idleStopFailures", &S::idleStopFailures),
};

const char* outcomeName(audio::Outcome outcome) {
  switch (outcome) {
    case audio::Outcome::completed:
      return "completed";
    case audio::Outcome::timedOut:
      return "timedOut";
    case audio::Outcome::busy:
      return "busy";
    case audio::Outcome::revoked:
      return "revoked";
  }
  // Reached only for a value that none of the cases names.
  return "unknown";
}

const char* flag(bool value) {
  return value ? "1" : "0";
}

}  // namespace

// The span refers to a constant that lives as long as the program, so callers may keep it.
std::span<const FaultCounter> faultCounters() {
  return kFaultCounters;
}

bool sameRate(double a, double b) {
  // NaN is unequal even to itself; without this test two unknown rates would count as a change on
  // every comparison.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b;
}

std::string rateText(double rate) {
  if (std::isnan(rate)) return "nan";
  char buffer[64];
  // Six significant digits: 44100 stays "44100" and 44117.647 becomes "44117.6". Rates that differ
  // only further down still count as changed, yet print alike.
  std::snprintf(buffer, sizeof buffer, "%.6g", rate);
  return buffer;
}

std::string jobText(const audio::JobResult& result) {
  std::string text = "outcome=";
  text += outcomeName(result.outcome);
  text += " written=";
  text += flag(result.written);
  text += " writeStatus=";
  text += std::to_string(result.writeStatus);
  // A nonzero status is also shown as four characters when all its bytes are printable ASCII:
  // 2003332927 is 0x77686F3F and adds 'who?', while -50 is 0xFFFFFFCE, fails at its first byte and
  // stays a plain number.
  if (result.writeStatus != 0) {
    const auto bits = static_cast<std::uint32_t>(result.writeStatus);
    std::string chars;
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto c = static_cast<unsigned char>((bits >> shift) & 0xFFu);
      if (c < 32 || c > 126) {
        chars.clear();
        break;
      }
      chars += static_cast<char>(c);
    }
    if (!chars.empty()) text += " '" + chars + "'";
  }
  text += " identityRejected=";
  text += flag(result.identityRejected);
  text += " identityStable=";
  text += flag(result.identityStable);
  text += " statsReadable=";
  text += flag(result.statsReadable);
  return text;
}

std::string percentText(float level) {
  // This must come before the clamp, which lets NaN through to the rounding.
  if (!std::isfinite(level)) return "unknown";
  const double clamped = std::clamp(static_cast<double>(level), 0.0, 1.0);
  return std::to_string(std::lround(clamped * 100.0)) + " %";
}

std::vector<std::string> engineChanges(const CREngineStats& before, const CREngineStats& after) {
  std::vector<std::string> items;
  for (const FaultCounter& counter : kFaultCounters) {
    const std::uint64_t from = counter.value(before);
    const std::uint64_t to = counter.value(after);
    if (from == to) continue;
    // The caller resets counters that went down; keep the field's own width anyway.
    std::uint64_t rise = to - from;
    // The subtraction runs in 64 bits, so a 32-bit counter that wrapped from 4294967295 to 1 would
    // show a huge rise; cut to 32 bits it is 2.
    if (counter.narrow != nullptr) rise = static_cast<std::uint32_t>(rise);
    items.push_back(std::string(counter.name) + " +" + std::to_string(rise));
  }
  if (!sameRate(before.targetSampleRate, after.targetSampleRate)) {
    items.push_back("targetSampleRate " + rateText(before.targetSampleRate) + "->" +
                    rateText(after.targetSampleRate));
  }
  if (!sameRate(before.virtualSampleRate, after.virtualSampleRate)) {
    items.push_back("virtualSampleRate " + rateText(before.virtualSampleRate) + "->" +
                    rateText(after.virtualSampleRate));
  }
  // A format learned or lost (0 on either side) is not a change.
  auto frames = [&items](const char* prefix, std::uint32_t from, std::uint32_t to) {
    if (from != 0 && to != 0 && from != to) {
      items.push_back(prefix + std::to_string(from) + "->" + std::to_string(to));
    }
  };
  frames("writerPeriodFrames ", before.writerPeriodFrames, after.writerPeriodFrames);
  frames("lastTargetFrames ", before.lastTargetFrames, after.lastTargetFrames);
  return items;
}

std::string writerBreakdown(const CREngineStats& before, const CREngineStats& after,
                            std::uint64_t CREngineWriterSlot::*counter,
                            const ProcessNameFunction& processName) {
  struct Rise {
    std::uint64_t increase;
    std::string label;
  };
  std::vector<Rise> rises;
  for (std::size_t k = 0; k < audio::kEngineWriterSlots; ++k) {
    const CREngineWriterSlot& now = after.writers[k];
    const CREngineWriterSlot& then = before.writers[k];
    // A slot without a client now is skipped even if it counted earlier, so the parts can add up
    // to less than the engine's total.
    if (now.client == 0) continue;
    // A new or reused slot, or a counter that restarted, counts in full.
    const bool sameWriter = then.client == now.client && then.generation == now.generation &&
                            then.*counter <= now.*counter;
    // For the same writer, 5 then 8 gives 3; with another generation it gives 8. The test above
    // also keeps this subtraction from going below zero.
    const std::uint64_t increase = now.*counter - (sameWriter ? then.*counter : 0);
    if (increase == 0) continue;

    std::string name;
    if (now.pid > 0 && processName) name = processName(now.pid);
    if (name.empty()) {
      name =
          now.pid > 0 ? "pid " + std::to_string(now.pid) : "client " + std::to_string(now.client);
    }
    rises.push_back({increase, name + " " + std::to_string(now.periodFrames) + " Fr"});
  }
  if (rises.empty()) return {};
  // Equal rises keep their slot order, so the same input gives the same text.
  std::stable_sort(rises.begin(), rises.end(),
                   [](const Rise& a, const Rise& b) { return a.increase > b.increase; });

  std::string text = "(";
  // Three writers are named and the others summed: rises of 9, 5, 4, 2 and 1 end in "2 others:
  // +3".
  const std::size_t named = std::min<std::size_t>(rises.size(), 3);
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) text += ", ";
    text += rises[i].label + ": +" + std::to_string(rises[i].increase);
  }
  if (rises.size() > 3) {
    std::uint64_t rest = 0;
    for (std::size_t i = 3; i < rises.size(); ++i) rest += rises[i].increase;
    text += ", " + std::to_string(rises.size() - 3) + " others: +" + std::to_string(rest);
  }
  return text + ")";
}

}  // namespace ostrel::controller
