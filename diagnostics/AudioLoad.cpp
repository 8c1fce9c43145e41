// The audio server's load: two process-table samples and their difference.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <exception>

#include "common/BoundedProcess.h"
#include "diagnostics/internal/Report.h"
#include "platform/fs/Files.h"
#include "platform/fs/Paths.h"
#include "platform/simaudio/Client.h"
#include "platform/system/Proc.h"

namespace ostrel::diagnostics {

namespace {

constexpr common::Limits kProcessTableLimits{3000, 250, 1000, 10};
constexpr std::size_t kMaxNumberChars = 12;
constexpr std::string_view kServerKey = "coreaudiod";
constexpr std::string_view kSimulatedServer = "simaudiod";
// Asking the server for its process ID may take as long as the process-table program may run.
constexpr std::chrono::milliseconds kServerAnswerLimit{kProcessTableLimits.timeoutMs};
constexpr std::string_view kDriverSuffix = ".driver";

// One number of a time field: 1 to 12 digits and dots, at least one digit,
// at most one dot (none when `whole`), not negative.
std::optional<double> timeNumber(std::string_view text, bool whole) {
  if (text.empty() || text.size() > kMaxNumberChars) return std::nullopt;
  std::size_t digits = 0, dots = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++dots;
    } else {
      return std::nullopt;
    }
  }
  // A lone "." passes the character test but holds no digit, so it is refused here.
  if (digits == 0 || dots > 1 || (whole && dots != 0)) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise. The character test above has
  // already ruled out signs, exponents, "inf" and "nan", which strtod would accept.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // strtod follows the locale's decimal point. If it stops before the end, the field is refused
  // and not cut short.
  if (end != copy.c_str() + copy.size() || !(value >= 0)) return std::nullopt;
  return value;
}

// [D-][H:]M:S and its shorter forms, in seconds.
std::optional<double> timeSeconds(std::string_view field) {
  double days = 0;
  std::string_view clock = field;
  if (const auto dash = field.find('-'); dash != std::string_view::npos) {
    const auto count = timeNumber(field.substr(0, dash), true);
    if (!count) return std::nullopt;
    days = *count;
    clock = field.substr(dash + 1);
  }
  double seconds = 0;
  for (;;) {
    const auto colon = clock.find(':');
    const bool last = colon == std::string_view::npos;
    // Only the last part may have a fraction: "03:04.5" is read, "1.5:00" is not.
    const auto part = timeNumber(clock.substr(0, colon), !last);
    if (!part) return std::nullopt;
    seconds = seconds * 60 + *part;
    if (last) break;
    clock = clock.substr(colon + 1);
  }
  return days * 86400 + seconds;
}

// "coreaudiod" (for simaudiod too), "<name>.driver", or empty for any other command.
std::string processKey(std::string_view command) {
  const auto slash = command.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? command : command.substr(slash + 1);
  if (last == kServerKey || last == kSimulatedServer) return std::string(kServerKey);
  if (command.size() < kDriverSuffix.size()) return {};
  const auto at = command.find(kDriverSuffix);
  if (at == std::string_view::npos) return {};
  const auto after = at + kDriverSuffix.size();
  // The suffix has to end the command or be followed by ")" or "/", so "Foo.drivers" is no match.
  if (after != command.size() && command[after] != ')' && command[after] != '/') return {};
  // With the suffix at the very start, at - 1 would wrap around, so that case is kept away from
  // the search.
  const auto before = at == 0 ? std::string_view::npos : command.find_last_of("/(", at - 1);
  const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
  // At least one character has to stand before ".driver"; the bare suffix is no name.
  if (after - start < kDriverSuffix.size() + 1) return {};
  return std::string(command.substr(start, after - start));
}

// The serving process's CPU time as one table line, as exact as its stat file
// (ps would give whole seconds on this system).
std::optional<std::string> serverProcessLine(const std::string& socket) {
  const auto pid = simaudio::serverProcessId(socket.empty() ? simaudio::clientSocketPath() : socket,
                                             kServerAnswerLimit);
  if (!pid) return std::nullopt;
  const auto sample = system::sampleProcess(*pid);
  if (!sample || sample->name.empty()) return std::nullopt;
  char time[32];
  std::snprintf(time, sizeof time, "%llu.%03llu",
                static_cast<unsigned long long>(sample->cpuNanoseconds / 1000000000),
                static_cast<unsigned long long>(sample->cpuNanoseconds % 1000000000 / 1000000));
  return std::string(time) + " " + sample->name + "\n";
}

}  // namespace

std::optional<std::string> audioProcessTable(const ProcessTableCommand& command) {
  try {
    // An empty path selects the server's own process; otherwise the given program is run and its
    // output taken as the table.
    if (command.path.empty()) return serverProcessLine(command.serverSocket);
    const std::string folder = fs::userTemporaryFolder();
    if (folder.empty() || command.arguments.empty()) return std::nullopt;
    std::string pattern = folder + "/CorvaleAudioLoad.XXXXXX";
    fs::Files& calls = fs::files();
    const fs::Descriptor file(calls.makeTemporary(pattern));
    if (!file.valid()) return std::nullopt;
    // The open descriptor keeps the file usable after its name is gone, so nothing stays behind in
    // the folder on any way out.
    calls.unlink(pattern.c_str());

    std::vector<const char*> argv;
    argv.reserve(command.arguments.size() + 1);
    // The pointers refer to the strings in command, which outlives the run. The closing null ends
    // the list, and the first argument is argv[0].
    for (const std::string& argument : command.arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    const auto result = common::runExecutableToFile(command.path.c_str(), argv.data(),
                                                            file.get(), kProcessTableLimits);
    // A failed or timed-out run gives no table at all, so a partial one is not taken for a
    // measurement.
    if (common::exitCode(result) != 0) return std::nullopt;

    std::string output(kMaxProcessTableBytes, '\0');
    std::size_t filled = 0;
    while (filled < output.size()) {
      // pread names its offset, so it does not matter where writing the table left the file
      // position. Output beyond kMaxProcessTableBytes is left unread.
      const ssize_t n = calls.pread(file.get(), output.data() + filled, output.size() - filled,
                                    static_cast<off_t>(filled));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    output.resize(filled);
    return output;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Lines without a readable time, such as a header, and commands that are neither the server nor a
// driver are skipped.
std::map<std::string, double> audioProcessTimes(const std::string& output) {
  std::map<std::string, double> times;
  const std::string_view all(output);
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\n', at);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(at, end - at);
    at = end + 1;

    const auto first = line.find_first_not_of(' ');
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view field = line.substr(0, space);
    const auto commandStart = line.find_first_not_of(' ', space);
    if (commandStart == std::string_view::npos) continue;
    const std::string_view command = line.substr(commandStart);

    const auto seconds = timeSeconds(field);
    if (!seconds || !(*seconds >= 0) || !std::isfinite(*seconds)) continue;
    std::string key = processKey(command);
    if (key.empty()) continue;
    // Several processes can share one key, for instance two hosts of the same driver; their times
    // are added up.
    times[std::move(key)] += *seconds;
  }
  return times;
}

AudioLoad audioLoadFrom(const std::map<std::string, double>& timesA,
                        const std::map<std::string, double>& timesB, std::uint64_t t0,
                        std::uint64_t tA, std::uint64_t tB0, std::uint64_t tB1) {
  AudioLoad load;
  load.note = kLoadNotTaken;
  // Midpoints in whole nanoseconds; the difference may be negative.
  const auto midA = static_cast<std::int64_t>(t0 + (tA - t0) / 2);
  const auto midB = static_cast<std::int64_t>(tB0 + (tB1 - tB0) / 2);
  const double interval = static_cast<double>(midB - midA) / 1e9;
  if (!(interval > 0) || timesA.empty() || timesB.empty()) {
    load.note = kLoadUnreadable;
    return load;
  }
  load.measured = true;
  load.intervalSeconds = interval;
  for (const auto& [key, before] : timesA) {
    load.processes.insert(key);
    const auto after = timesB.find(key);
    // A key missing from the second table, or one whose time went down, gets no percentage. It
    // stays in processes, so the report can tell "not measured" from "no own process".
    if (after == timesB.end() || !(after->second >= before)) continue;
    const double percent = (after->second - before) / interval * 100;
    if (std::isfinite(percent)) load.cpuPercent[key] = percent;
  }
  // Adds the processes that appeared only in the second table.
  for (const auto& entry : timesB) load.processes.insert(entry.first);
  return load;
}

std::string audioSystemLoad(const AudioLoad& load, const std::string& key) {
  const auto found = load.cpuPercent.find(key);
  if (found == load.cpuPercent.end()) return "not measured";
  // Large enough for every finite double: the largest has 309 digits before the point.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.1f %%", found->second);
  return buffer;
}

}  // namespace ostrel::diagnostics
