// simaudiod: the simulated audio server. Holds one world, loaded from a
// scenario file (the built-in default machine when none is named), installs
// the companion driver's Info.plist under its system root and serves the world
// on its socket until SIGTERM, SIGINT or SIGHUP.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/Paths.h"
#include "platform/simaudio/Client.h"
#include "platform/simaudio/Model.h"
#include "platform/simaudio/Server.h"

namespace {

constexpr int kUsage = 64;

// The usage text: on standard output when asked for (--help), else on standard
// error with the usage exit status.
int usage(bool asked = false) {
  std::fputs(
      "usage: simaudiod [--scenario FILE] [--root DIR] [--socket PATH]\n"
      "  --scenario FILE  the machine to simulate (default: the built-in one)\n"
      "  --root DIR       the system root (default: $CORVALE_SYSTEM_ROOT, else /)\n"
      "  --socket PATH    listen here instead of <root>/private/var/run/simaudiod.sock\n",
      asked ? stdout : stderr);
  return asked ? 0 : kUsage;
}

// Folders from `folder` up that do not exist yet, deepest first.
std::vector<std::string> missingFolders(std::string folder) {
  std::vector<std::string> missing;
  struct stat st {};
  while (!folder.empty() && folder != "/" && ::lstat(folder.c_str(), &st) != 0) {
    missing.push_back(folder);
    folder = folder.substr(0, folder.rfind('/'));
  }
  return missing;
}

struct Options {
  std::string scenarioPath;
  std::string root;
  std::string socketPath;
};

// Reads the command line into `out`; an exit status when the program should
// end here (help, or a usage error).
std::optional<int> parseArguments(int argc, char** argv, Options& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage(true);
    if (arg != "--scenario" && arg != "--root" && arg != "--socket") {
      std::fprintf(stderr, "simaudiod: unknown option: %s\n", arg.c_str());
      return usage();
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "simaudiod: %s needs a value\n", arg.c_str());
      return usage();
    }
    if (arg == "--scenario")
      out.scenarioPath = argv[++i];
    else if (arg == "--root")
      out.root = argv[++i];
    else
      out.socketPath = argv[++i];
  }
  return std::nullopt;
}

// The stop signals, blocked in this thread and every thread started after, so
// that sigwait takes them; a closed peer's SIGPIPE is ignored.
sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return signals;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  Options opts;
  if (const std::optional<int> exitCode = parseArguments(argc, argv, opts)) return *exitCode;
  if (opts.root.empty())
    if (const char* env = std::getenv(simaudio::kSystemRootVariable); env && *env) opts.root = env;
  if (!opts.root.empty()) fs::setSystemRoot(opts.root);

  simaudio::Scenario scenario = simaudio::defaultScenario();
  if (!opts.scenarioPath.empty()) {
    foundation::Result<simaudio::Scenario> loaded = simaudio::loadScenarioFile(opts.scenarioPath);
    if (!loaded) {
      std::fprintf(stderr, "simaudiod: %s: %s\n", opts.scenarioPath.c_str(), loaded.error().c_str());
      return 1;
    }
    scenario = std::move(*loaded);
  }
  if (opts.socketPath.empty()) opts.socketPath = fs::systemPath(simaudio::kServerSocket);
  const std::string folder = opts.socketPath.substr(0, opts.socketPath.rfind('/'));
  const std::vector<std::string> created = missingFolders(folder);
  // Start-up that fails leaves nothing behind: the folders made for the socket go again.
  const auto failed = [&created] {
    for (const std::string& f : created) ::rmdir(f.c_str());
    return 1;
  };
  if (!folder.empty() && !fs::makeFolders(folder, 0755)) {
    std::fprintf(stderr, "simaudiod: cannot create %s: %s\n", folder.c_str(), std::strerror(errno));
    return failed();
  }

  const sigset_t signals = blockStopSignals();

  simaudio::Model model(scenario, simaudio::OwnProcess::None);
  // Nothing reads a server's call log, and every client call would add to it.
  model.setCallLogLimit(0);
  simaudio::ServerOptions options;
  options.socketPath = opts.socketPath;
  simaudio::Server server(model, options);
  // The server's lock first: a refused second server writes nothing.
  if (const foundation::Result<void> started = server.start(); !started) {
    std::fprintf(stderr, "simaudiod: %s\n", started.error().c_str());
    return failed();
  }
  if (scenario.driver.installed && !model.installDriverBundle())
    std::fprintf(stderr, "simaudiod: could not install the driver's Info.plist at %s\n",
                 simaudio::Model::driverInfoPlistPath().c_str());
  // The process id lets a user stop this server and no other.
  std::fprintf(stderr, "simaudiod: serving \"%s\" on %s (pid %d)\n", scenario.name.c_str(),
               opts.socketPath.c_str(), static_cast<int>(::getpid()));
  std::thread serving([&server] { server.run(); });
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  server.stop();
  serving.join();
  return 0;
}
