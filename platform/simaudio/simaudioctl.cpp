// simaudioctl: changes the simulated audio server's world as the rest of the
// machine would (devices plugged in and out, a device's own volume panel,
// another application moving the defaults or playing, a service restart) and
// prints its state. Exit status: 0 done, 1 refused, 2 no server answered, 64 usage.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/simaudio/Client.h"
#include "platform/simaudio/DriverEngine.h"

namespace {

using nlohmann::json;

// Scripts can tell these three apart: a refusal is 1, a silent socket is 2, and 64 matches
// EX_USAGE from sysexits.h.
constexpr int kRefused = 1;
constexpr int kNoServer = 2;
constexpr int kUsage = 64;

// The usage text: on standard output when asked for (--help), else on standard
// error with the usage exit status.
int usage(bool asked = false) {
  std::fputs(
      "usage: simaudioctl [--root DIR | --socket PATH] [--json] COMMAND [ARGS]\n"
      "  state                                 devices, defaults, clients, the driver's engine\n"
      "  plug UID | unplug UID\n"
      "  volume UID LEVEL [--element N]        as the device's own panel would\n"
      "  mute UID on|off\n"
      "  default UID [--system]                as another application would\n"
      "  play PID UID [--bundle ID] [--silent] [--reported-running N]\n"
      "  record PID UID [--bundle ID] [--reported-running N]\n"
      "  stop PID                              a foreign client stops playing and recording\n"
      "  restart [--absent UID]...             the audio service restarts\n"
      "  hang | release                        every client's audio calls go unanswered until\n"
      "                                        released (a hung audio service)\n",
      asked ? stdout : stderr);
  return asked ? 0 : kUsage;
}

// Parses a whole decimal argument within low..high, both ends included, and writes `out` only on
// success, so a rejected text leaves the caller's number as it was. Empty text needs its own test:
// strtoll would return 0 with `end` already on the terminator, which looks like a clean parse.
bool number(const std::string& text, long long low, long long high, long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale value would reject
  // good input. With 99999999999999999999 it returns the largest long long and ERANGE, and the
  // text is refused.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // `end` stops at the first character not consumed, so "12x" fails on the x and "abc" fails at
  // its start.
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

// Two decimals for levels, so 0.5 prints as 0.50; snprintf cuts off whatever would overrun the
// buffer.
std::string fixed(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", v);
  return buffer;
}

// Joins a JSON array for one line of output, with "-" for an empty list or a value that is not an
// array. Strings go in without their JSON quotes and other items as JSON text, so ["a", 7] becomes
// "a, 7".
std::string listOrDash(const json& list) {
  if (!list.is_array() || list.empty()) return "-";
  std::string out;
  for (const json& item : list) {
    if (!out.empty()) out += ", ";
    out += item.is_string() ? item.get<std::string>() : item.dump();
  }
  return out;
}

// The state as lines of text.
std::string describe(const json& s) {
  std::ostringstream out;
  // value() supplies the fallback only when a key is missing; a key holding an incompatible type
  // throws, here and in the lines below, and main catches that around its call.
  out << "scenario: " << s.value("scenario", "") << " (service restarts: " << s.value("restarts", 0)
      << ")\n";
  out << "devices:\n";
  for (const json& d : s.value("devices", json::array())) {
    out << "  " << d.value("uid", "") << "  \"" << d.value("name", "") << "\"";
    // A device without a "plugged" key counts as unplugged, and then only its UID and name are
    // printed.
    if (!d.value("plugged", false)) {
      out << "  unplugged\n";
      continue;
    }
    out << "  id " << d.value("id", 0) << "  " << d.value("transport", "") << "  "
        << d.value("sampleRate", 0.0) << " Hz  buffer " << d.value("bufferFrameSize", 0) << "  out "
        << d.value("outputChannels", 0) << "  in " << d.value("inputChannels", 0);
    // Binding to a const reference keeps the temporary from value() alive for the loop. The keys
    // are element numbers as strings, in string order, so "10" comes before "2"; element 1 at 0.25
    // prints as 1:0.25.
    if (const json& v = d.value("volumes", json::object()); !v.empty()) {
      out << "  volume";
      for (const auto& [element, level] : v.items()) out << ' ' << element << ':' << fixed(level);
    }
    // Shown only when the key exists, so a device that reports no mute state is not mistaken for
    // an unmuted one.
    if (d.contains("muted")) out << "  muted " << (d["muted"].get<bool>() ? "yes" : "no");
    // -1 stands for no hogging process and is also the fallback. The direct d["hogPid"] is
    // therefore reached only when the key is present, which a const json requires.
    if (d.value("hogPid", -1) != -1) out << "  hogged by " << d["hogPid"].get<int>();
    if (!d.value("alive", true)) out << "  not alive";
    out << '\n';
  }
  out << "default output: " << s.value("defaultOutput", "") << '\n';
  out << "default system output: " << s.value("defaultSystemOutput", "") << '\n';
  out << "clients:\n";
  for (const json& p : s.value("processes", json::array())) {
    const std::string bundle = p.value("bundleId", "");
    // A connected client is labelled so even if it is also marked own; an entry with neither flag
    // is "declared".
    out << "  pid " << p.value("pid", 0) << "  " << (bundle.empty() ? "-" : bundle) << "  "
        << (p.value("client", false) ? "connected"
            : p.value("own", false)  ? "own"
                                     : "declared")
        << "  output: " << listOrDash(p.value("output", json::array()))
        << "  input: " << listOrDash(p.value("input", json::array()));
    if (p.contains("reportedRunning")) out << "  reports running " << p["reportedRunning"];
    out << '\n';
  }
  if (s.contains("driver")) {
    const json& e = s["driver"];
    const unsigned state = e.value("state", ostrel::simaudio::driver::kStateWaiting);
    out << "driver: engine " << ostrel::simaudio::driver::stateName(state) << " (" << state << ")"
        << "  enabled " << (e.value("enabled", false) ? "yes" : "no");
    if (e.contains("targetUid")) out << "  target " << e["targetUid"].get<std::string>();
    // The presence of "mono" decides whether all three settings, mono, bass and balance, are
    // printed.
    if (e.contains("mono")) {
      static const char* const kBass[] = {"off", "focus", "night"};
      const unsigned bass = e.value("bassMode", 0u);
      char balance[32];
      // The plus flag keeps the sign visible on both sides: 0.25 prints as +0.25 and zero as
      // +0.00.
      std::snprintf(balance, sizeof balance, "%+.2f", e.value("balance", 0.0));
      // The bound check keeps an unlisted mode from reading past kBass; mode 3 prints as "? (3)",
      // so the raw number still shows.
      out << "  mono " << (e.value("mono", false) ? "on" : "off") << "  bass "
          << (bass < 3 ? kBass[bass] : "?") << " (" << bass << ")  balance " << balance;
    }
    out << "  level " << fixed(e.value("level", 0.0)) << "  muted "
        << (e.value("muted", false) ? "yes" : "no") << "  generation " << e.value("generation", 0)
        << "  virtual rate " << e.value("virtualSampleRate", 0.0) << "  writers "
        << e.value("writers", json::array()).size() << '\n';
  } else {
    out << "driver: not installed\n";
  }
  return out.str();
}

// The control request for `command` and its arguments; none (after saying
// why, for an unknown command or wrong arguments) when they do not parse.
std::optional<json> buildRequest(const std::string& command, const std::vector<std::string>& rest) {
  json request;
  long long n = 0;
  // Takes a named option and its value from `rest`, leaving `k` on the value so that the caller's
  // ++k moves to the next option. A name in last place has no value and returns false, which makes
  // the callers reject the command line.
  auto option = [&](std::size_t& k, const char* name, std::string& value) {
    if (rest[k] != name || k + 1 >= rest.size()) return false;
    value = rest[++k];
    return true;
  };
  if (command == "state" && rest.empty()) {
    request = {{"op", "state"}};
  } else if ((command == "plug" || command == "unplug") && rest.size() == 1) {
    request = {{"op", command}, {"uid", rest[0]}};
  } else if (command == "volume" && (rest.size() == 2 || rest.size() == 4)) {
    char* end = nullptr;
    const double level = std::strtod(rest[1].c_str(), &end);
    // The range test is written as a negation so that "nan", which strtod accepts, fails too: both
    // comparisons are false for it. Trailing text such as "0.5x" is caught by `end`.
    if (*end != '\0' || !(level >= 0.0 && level <= 1.0)) return std::nullopt;
    request = {{"op", "volume"}, {"uid", rest[0]}, {"level", level}};
    if (rest.size() == 4) {
      if (rest[2] != "--element" || !number(rest[3], 0, 64, n)) return std::nullopt;
      request["element"] = n;
    }
  } else if (command == "mute" && rest.size() == 2 && (rest[1] == "on" || rest[1] == "off")) {
    request = {{"op", "mute"}, {"uid", rest[0]}, {"muted", rest[1] == "on"}};
  } else if (command == "default" && (rest.size() == 1 || rest.size() == 2)) {
    if (rest.size() == 2 && rest[1] != "--system") return std::nullopt;
    request = {{"op", "default"}, {"uid", rest[0]}, {"system", rest.size() == 2}};
  } else if ((command == "play" || command == "record") && rest.size() >= 2) {
    if (!number(rest[0], 1, 0x7FFFFFFF, n)) return std::nullopt;
    // The pid is copied into the request here, which lets --reported-running reuse `n` below. A
    // repeated option overwrites its earlier value.
    request = {{"op", command}, {"pid", n}, {"uid", rest[1]}};
    for (std::size_t k = 2; k < rest.size(); ++k) {
      std::string value;
      if (option(k, "--bundle", value)) {
        request["bundleId"] = value;
      } else if (option(k, "--reported-running", value)) {
        if (!number(value, 0, 0xFFFFFFFFll, n)) return std::nullopt;
        request["reportedRunning"] = n;
      } else if (command == "play" && rest[k] == "--silent") {
        // Sent only to say false; without --silent the key is left out. For "record" the same
        // option falls through to the rejection below.
        request["signal"] = false;
      } else {
        return std::nullopt;
      }
    }
  } else if (command == "stop" && rest.size() == 1) {
    if (!number(rest[0], 1, 0x7FFFFFFF, n)) return std::nullopt;
    request = {{"op", "stop"}, {"pid", n}};
  } else if ((command == "hang" || command == "release") && rest.empty()) {
    request = {{"op", command}};
  } else if (command == "restart") {
    // Starts as an explicit array so that a plain "restart" sends [] rather than null.
    json absent = json::array();
    for (std::size_t k = 0; k < rest.size(); ++k) {
      std::string value;
      if (!option(k, "--absent", value)) return std::nullopt;
      absent.push_back(value);
    }
    request = {{"op", "restart"}, {"absent", absent}};
  } else {
    // Used only to choose the message: "plug" without a UID has wrong arguments, while "plugin" is
    // an unknown command. A command added to the branches above belongs here too.
    static const char* const kCommands[] = {"state", "plug",    "unplug", "volume",
                                            "mute",  "default", "play",   "record",
                                            "stop",  "restart", "hang",   "release"};
    const bool known =
        std::find(std::begin(kCommands), std::end(kCommands), command) != std::end(kCommands);
    std::fprintf(stderr,
                 known ? "simaudioctl: wrong arguments for %s\n"
                       : "simaudioctl: unknown command or option: %s\n",
                 command.c_str());
    return std::nullopt;
  }
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::simaudio;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string socketPath;
  bool asJson = false;
  std::size_t i = 0;
  // Global options count only before the command, since the first other word ends the loop: in
  // "state --json" the option lands in `rest` and is refused. A trailing --root or --socket
  // without a value also ends it and is then reported as an unknown command or option.
  for (; i < args.size(); ++i) {
    if (args[i] == "--root" && i + 1 < args.size()) {
      std::string root = args[++i];
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      // Trailing slashes are already gone, so "/srv/" gives "/srv" plus the socket path; a bare
      // "/" adds no prefix at all.
      socketPath = (root == "/" ? std::string() : root) + kServerSocket;
    } else if (args[i] == "--socket" && i + 1 < args.size()) {
      socketPath = args[++i];
    } else if (args[i] == "--json") {
      asJson = true;
    } else if (args[i] == "--help" || args[i] == "-h") {
      return usage(true);
    } else {
      break;
    }
  }
  if (i >= args.size()) return usage();
  // The default path is asked for only when neither --root nor --socket set one; of those two, the
  // later on the command line wins.
  if (socketPath.empty()) socketPath = clientSocketPath();
  const std::string command = args[i++];
  std::vector<std::string> rest(args.begin() + std::ptrdiff_t(i), args.end());

  const std::optional<json> built = buildRequest(command, rest);
  if (!built) return usage();
  const json& request = *built;

  // Arguments may hold bytes that are not valid UTF-8, on which dump() throws by default; the
  // replace handler substitutes them instead.
  const ControlReply reply =
      sendControl(socketPath, request.dump(-1, ' ', false, json::error_handler_t::replace));
  // Tested before `reached`, so an oversized request ends with its own text and status 1, not as a
  // missing server.
  if (reply.tooLarge) {
    std::fprintf(stderr, "simaudioctl: %s\n", reply.text.c_str());
    return kRefused;
  }
  if (!reply.reached) {
    std::fprintf(stderr, "simaudioctl: no audio server answers on %s\n", socketPath.c_str());
    return kNoServer;
  }
  if (!reply.done) {
    std::fprintf(stderr, "simaudioctl: %s\n", reply.text.c_str());
    return kRefused;
  }
  if (command == "state") {
    // Covers describe() as well as the parse, since a field of the wrong type throws there. The
    // whole text is built before it is written, so such a failure prints no partial state.
    try {
      const json state = json::parse(reply.text);
      std::cout << (asJson ? state.dump(2, ' ', false, json::error_handler_t::replace) + "\n"
                           : describe(state));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "simaudioctl: unreadable state: %s\n", e.what());
      return kRefused;
    }
  }
  return 0;
}
