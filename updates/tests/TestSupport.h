// Helpers shared by the update tests: a temporary folder, a main bundle and a
// system root of their own, and draining the main queue.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/cf/PropertyList.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/Paths.h"
#include "updates/BuildSettings.h"
#include "updates/Http.h"

extern char** environ;

namespace ostrel::updates::testing {

inline std::filesystem::path makeTempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "updates-test.XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

inline void writeText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A main bundle with these version texts, a system root whose os-release names
// the major version, and $HOME in the temporary folder.
class UpdateEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempFolder();
    ASSERT_FALSE(root_.empty());
    oldHome_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", (root_ / "home").c_str(), 1);
    std::filesystem::create_directories(root_ / "home");
    fs::setSystemRoot((root_ / "system").string());
    setSystemVersion("\"12\"");
    setBundle("1.4.2", "142");
  }
  void TearDown() override {
    foundation::Bundle::setMainForTesting(nullptr);
    fs::setSystemRoot("/");
    setenv("HOME", oldHome_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void setSystemVersion(std::string_view versionId) {
    writeText(root_ / "system/etc/os-release",
              "NAME=\"Debian\"\nVERSION_ID=" + std::string(versionId) + "\n");
  }

  void setBundle(const std::string& shortVersion, const std::string& build) {
    cf::Dictionary info;
    info.emplace("CFBundleIdentifier", cf::Value::string("com.quarrytone.corvale"));
    info.emplace("CFBundleShortVersionString", cf::Value::string(shortVersion));
    info.emplace("CFBundleVersion", cf::Value::string(build));
    const auto app = root_ / ("Corvale-" + std::to_string(++bundles_) + ".app");
    writeText(app / "Contents/Info.plist", *cf::plist::writeXml(cf::Value::dictionary(info)));
    foundation::Bundle::setMainForTesting(foundation::Bundle::atPath(app.string()));
  }

  std::filesystem::path root_;
  std::string oldHome_;
  int bundles_ = 0;
};

// Runs the main queue until `done` holds (at most `limit` of real time).
inline bool runMainUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return dispatch::RunLoop::main().runUntil(done, limit);
}

// Runs every block posted to the main queue so far.
inline void drainMain() {
  bool reached = false;
  dispatch::Queue::main()->async([&reached] { reached = true; });
  runMainUntil([&reached] { return reached; });
}

// Runs a shell command line; true when it exits 0.
inline bool shell(const std::string& command) {
  return std::system(("(set -e; " + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// The local HTTPS server of the tests (https_test_server.py) with a throwaway
// CA and a certificate for the build-setting hosts, both made by openssl.
class TestServer {
 public:
  bool start(const std::filesystem::path& folder) {
    folder_ = folder;
    std::filesystem::create_directories(folder_);
    const std::string f = folder_.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    writeText(folder_ / "san.cnf", std::string("subjectAltName=DNS:") + kUpdateServiceHost +
                                       ",DNS:" + kWebsiteHost + ",DNS:" + kDownloadHost + "\n");
    if (!shell("cd " + f + "; for ca in ca other-ca; do openssl req -x509" + ec +
               "-keyout $ca.key -out $ca.pem -days 2 -subj /CN=$ca; done; openssl req" + ec +
               "-keyout server.key -out server.csr -subj /CN=" + kUpdateServiceHost +
               "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
               "-days 2 -extfile san.cnf -out server.pem"))
      return false;
    setScript("{}");
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string cert = f + "/server.pem", key = f + "/server.key",
                      script = f + "/script.json", log = f + "/log.jsonl";
    std::vector<std::string> args = {"python3", UPDATES_TEST_SERVER, "--cert", cert, "--key", key,
                                     "--script", script, "--log", log};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      close(out[0]);
      return false;
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = std::atoi(line.c_str());
    return port_ > 0;
  }

  ~TestServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  void setScript(const std::string& json) { writeText(folder_ / "script.json", json); }

  // The requests received so far, one JSON text each.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_ / "log.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Production options that trust the test CA and reach the hosts on this server.
  HttpOptions options(double seconds, std::uint64_t cap, const char* ca = "ca.pem") const {
    HttpOptions o = privateConfiguration(seconds, cap);
    o.caFile = (folder_ / ca).string();
    for (const char* host : {kUpdateServiceHost, kWebsiteHost, kDownloadHost, "other.test"})
      o.connectTo.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(port_));
    return o;
  }

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace ostrel::updates::testing
