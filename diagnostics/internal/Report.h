// The support report's parts: the audio load measured from two process-table
// samples, and the renderer that turns a view, a history snapshot and the
// load into the report text. Internal to the diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "controller/Types.h"
#include "platform/system/SystemInfo.h"
#include "support/Store.h"

namespace ostrel::desktop {
class CodeSignature;
}

namespace ostrel::diagnostics {

// The load notes.
inline constexpr const char* kLoadNotTaken = "not taken for this report";
inline constexpr const char* kLoadNoAnswer = "ps did not start or answer within 3 s";
inline constexpr const char* kLoadUnreadable = "ps gave no readable answer";

// The most bytes of one process table that are read.
inline constexpr std::size_t kMaxProcessTableBytes = 262144;

// The audio server's and its drivers' CPU use over the report's interval.
struct AudioLoad {
  bool measured = false;
  double intervalSeconds = 0;                // between the two samples' midpoints
  std::map<std::string, double> cpuPercent;  // key to percent of one core
  std::set<std::string> processes;           // every key seen in either sample
  std::string note;                          // why nothing was measured
};

// Where a sample of the audio server's processes comes from. The audio server
// here is simaudiod, an ordinary process: without a path, a sample is the CPU
// time of the process serving `serverSocket` (empty: the socket clients use).
// With a path, the program's output ("time=,comm=" lines).
struct ProcessTableCommand {
  std::string path;
  std::vector<std::string> arguments;
  std::string serverSocket;
};

// One sample: the program run into a private temporary file, its output at
// most kMaxProcessTableBytes; or the server process's "seconds name" line.
// Nothing when the program did not start, failed, timed out or could not be
// read, or when no server answered or its process could not be read.
std::optional<std::string> audioProcessTable(const ProcessTableCommand& command);

// Cumulative CPU seconds by process key ("coreaudiod", which simaudiod counts
// as, or "<name>.driver"),
// summed over lines with the same key; unusable lines are skipped.
std::map<std::string, double> audioProcessTimes(const std::string& output);

// The load from two samples' times; t0/tA bracket sample A and tB0/tB1 sample
// B, in steady nanoseconds.
AudioLoad audioLoadFrom(const std::map<std::string, double>& timesA,
                        const std::map<std::string, double>& timesB, std::uint64_t t0,
                        std::uint64_t tA, std::uint64_t tB0, std::uint64_t tB1);

// "12.3 %" for a key with a percentage, else "not measured".
std::string audioSystemLoad(const AudioLoad& load, const std::string& key);

// What the renderer reads besides its inputs; unset members use the machine.
struct RenderEnvironment {
  std::function<system::SystemInfo()> systemInfo;
  // Signature checks of bundles; null: the build's.
  std::shared_ptr<desktop::CodeSignature> signatures;
  // A process's raw name by pid; empty when unreadable.
  std::function<std::string(std::int32_t)> processName;
  // The current date (seconds since 1970) and host time, read together.
  std::function<double()> now;
  std::function<std::uint64_t()> hostTime;
};

// The report text (valid UTF-8). `created` is in seconds since 1970. Never fails.
std::string render(const controller::View& view, const support::Snapshot& snapshot,
                   double created, const std::string& bundleClass, const AudioLoad& load);
std::string render(const controller::View& view, const support::Snapshot& snapshot,
                   double created, const std::string& bundleClass, const AudioLoad& load,
                   const RenderEnvironment& environment);

// The self-test's fixture and check, apart from each other for tests.
struct SelfTestFixture {
  controller::View view;
  support::Snapshot snapshot;
  AudioLoad load;
};
SelfTestFixture selfTestFixture(double now);
bool selfTestPasses(const std::string& report);

}  // namespace ostrel::diagnostics
