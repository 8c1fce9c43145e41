// The real Corvale menu-bar application as a new user runs it: a fresh $HOME, a
// temporary system root served by simaudiod, the X display the tests run on.
// It quits on SIGTERM and from its status menu (clicked with xdotool) and
// hands the output back to the built-in speakers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cf/PropertyList.h"
#include "platform/simaudio/Client.h"
#include "platform/simaudio/tests/ServerFixture.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using simaudio::testing::Child;
using simaudio::testing::Daemon;
using simaudio::testing::TempRoot;

constexpr const char* kProgram = CORVALE_PROGRAM;
constexpr const char* kSpeakers = "BuiltInSpeakerDevice";
constexpr const char* kStudio = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";
constexpr unsigned kEngineRunning = 3;
// The quit's bound: 3 s for the quit work to begin, 5 s for it to end, and slack.
constexpr auto kQuitBound = 8500ms;

// The output of a shell command (stdout only).
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The history's events in order: "kind: message".
std::vector<std::string> historyEvents(const std::string& database) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT payload FROM history WHERE family=1 "
                         "ORDER BY session_order, sequence",
                         -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 0));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, 0));
      const auto record = cf::plist::read(std::span(bytes, size));
      if (!record) continue;
      const cf::Value* kind = record->find("kind");
      const cf::Value* message = record->find("message");
      out.push_back((kind ? kind->asString() : "") + ": " + (message ? message->asString() : ""));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return out;
}

// Live processes (not zombies) whose command line holds `needle`.
int processesWith(const std::string& needle) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string cmdline = readAll(entry.path().string() + "/cmdline");
    if (cmdline.find(needle) == std::string::npos) continue;
    const std::string stat = readAll(entry.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    ++count;
  }
  return count;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class MenuBarProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* display = std::getenv("DISPLAY"); display == nullptr || *display == '\0') {
      GTEST_SKIP() << "no X display";
    }
    ASSERT_TRUE(daemon_.start(CORVALE_SIMAUDIOD, root_)) << daemon_.errorOutput();
    std::filesystem::create_directories(kPictures);
  }
  void TearDown() override {
    if (app_.pid() > 0) {
      app_.signal(SIGKILL);
      app_.wait();
    }
    (void)waitUntil([&] { return processesWith("--restore-built-in-after-parent=") == 0; }, 10s);
    daemon_.stop();
  }

  std::vector<std::string> environment() const {
    return {"HOME=" + home_.path(), "XDG_CONFIG_HOME=" + home_.path() + "/.config",
            std::string(simaudio::kSystemRootVariable) + "=" + root_.path(),
            "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LANG=C"};
  }
  std::string lockFile() const {
    return home_.path() + "/Library/Application Support/Quarrytone/Corvale/instance.lock";
  }
  std::string history() const {
    return home_.path() + "/Library/Application Support/Corvale/Diagnostics/history.sqlite3";
  }
  nlohmann::json state() const {
    const auto reply = simaudio::sendControl(daemon_.socket(), R"({"op":"state"})");
    if (!reply.reached) return {};
    auto parsed = nlohmann::json::parse(reply.text, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json{} : parsed;
  }
  static std::string field(const nlohmann::json& j, const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
  }
  bool routeActive() const {
    const auto s = state();
    if (s.is_null() || !s.contains("driver")) return false;
    const auto& driver = s["driver"];
    return field(s, "defaultOutput") == simaudio::kDriverDeviceUid &&
           field(s, "defaultSystemOutput") == simaudio::kDriverDeviceUid &&
           driver.value("state", 0u) == kEngineRunning && field(driver, "targetUid") == kStudio;
  }
  bool handedBack() const {
    const auto s = state();
    if (s.is_null() || !s.contains("driver")) return false;
    return field(s, "defaultOutput") == kSpeakers && field(s, "defaultSystemOutput") == kSpeakers &&
           s["driver"].value("state", 0u) != kEngineRunning && !s["driver"].value("enabled", true);
  }

  bool defaultsOnSpeakers() const {
    const auto s = state();
    return field(s, "defaultOutput") == kSpeakers && field(s, "defaultSystemOutput") == kSpeakers;
  }

  // Starts the application and waits for the route and the status item.
  void startApplication() {
    ASSERT_TRUE(app_.start(kProgram, {}, environment()));
    const pid_t pid = app_.pid();
    ASSERT_TRUE(waitUntil([&] { return routeActive(); }, 10s)) << state().dump();
    EXPECT_EQ(readAll(lockFile()), std::to_string(pid) + "\n");
    const auto events = historyEvents(history());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().rfind("session-start: Corvale session started; ", 0), 0u)
        << events.front();
    ASSERT_TRUE(waitUntil([&] { return !statusWindow().empty(); }, 5s));
  }

  // The status item's window id; empty until it shows.
  std::string statusWindow() const {
    std::string ids = shell("xdotool search --onlyvisible --pid " + std::to_string(app_.pid()) +
                            " --name '^Corvale$' 2>/dev/null");
    std::istringstream in(ids);
    std::string id;
    while (in >> id) {
      const std::string geometry = shell("xdotool getwindowgeometry " + id);
      if (geometry.find("Geometry: 30x26") != std::string::npos) return id;
    }
    return {};
  }

  // Clicks the status item; the screenshot shows the menu. The Quit item's centre.
  std::pair<int, int> openMenu(const std::string& picture) {
    const std::string id = statusWindow();
    shell("xdotool mousemove --window " + id + " 15 13 click 1");
    std::string menu;
    waitUntil(
        [&] {
          std::istringstream in(shell("xdotool search --onlyvisible --pid " +
                                      std::to_string(app_.pid()) + " 2>/dev/null"));
          std::string w;
          while (in >> w)
            if (w != id) menu = w;
          return !menu.empty();
        },
        5s);
    std::this_thread::sleep_for(300ms);
    shell("import -window root '" + picture + "'");
    int x = 0, y = 0, width = 0, height = 0;
    std::istringstream geometry(shell("xdotool getwindowgeometry --shell " + menu));
    std::string line;
    while (std::getline(geometry, line)) {
      if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
      if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
      if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
      if (line.rfind("HEIGHT=", 0) == 0) height = std::stoi(line.substr(7));
    }
    // The menu's text, read back from the picture.
    const std::string crop = picture + ".menu.png";
    shell("convert '" + picture + "' -crop " + std::to_string(width) + "x" +
          std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y) +
          " -scale 400% '" + crop + "'");
    menuText_ = shell("tesseract '" + crop + "' - 2>/dev/null");
    return {x + width / 2, y + height / 2};
  }

  // Waits for the exit, reaping at once; the time it took.
  std::chrono::milliseconds waitForExit(int& status) {
    const auto start = std::chrono::steady_clock::now();
    while (app_.running() && std::chrono::steady_clock::now() - start < 20s)
      std::this_thread::sleep_for(10ms);
    status = app_.wait();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  // Both defaults back on the speakers (and, when the quit work finished, the engine off).
  void expectHandedBack(const std::string& how, bool engineOff = true) {
    EXPECT_TRUE(waitUntil([&] { return engineOff ? handedBack() : defaultsOnSpeakers(); }, 10s))
        << how << ": " << state().dump();
    EXPECT_TRUE(waitUntil([&] { return processesWith("--restore-built-in-after-parent=") == 0; }, 10s))
        << how << ": the restoring copy ended";
    const auto events = historyEvents(history());
    ASSERT_FALSE(events.empty()) << how;
    EXPECT_EQ(events.back(), "session-end: Corvale session ended") << how;
  }

  static constexpr const char* kPictures = CORVALE_TEST_PICTURES;
  TempRoot home_;
  TempRoot root_;
  Daemon daemon_;
  Child app_;
  std::string menuText_;
};

TEST_F(MenuBarProgramTest, RunsThenQuitsOnSigterm) {
  ASSERT_NO_FATAL_FAILURE(startApplication());
  const pid_t pid = app_.pid();
  const std::string picture = std::string(kPictures) + "/menubar-status-item.png";
  shell("import -window root '" + picture + "'");
  EXPECT_TRUE(std::filesystem::exists(picture));

  // A second start hands over to the running one and ends.
  const std::string lock = readAll(lockFile());
  const auto secondStart = std::chrono::steady_clock::now();
  const auto second = simaudio::testing::run(kProgram, {}, environment(), 10s);
  EXPECT_EQ(second.status, 0) << second.err;
  // About a second alone; the sanitised build under a loaded machine needs more.
  EXPECT_LT(std::chrono::steady_clock::now() - secondStart, 10s);
  EXPECT_TRUE(app_.running());
  EXPECT_EQ(readAll(lockFile()), lock);

  // Twice: one quit sequence.
  app_.signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  app_.signal(SIGTERM);
  int status = -1;
  const auto took = waitForExit(status);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, kQuitBound);
  expectHandedBack("SIGTERM");
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST_F(MenuBarProgramTest, QuitFromTheStatusMenu) {
  ASSERT_NO_FATAL_FAILURE(startApplication());
  const auto [x, y] = openMenu(std::string(kPictures) + "/menubar-status-menu.png");
  EXPECT_NE(menuText_.find("Quit Corvale"), std::string::npos) << menuText_;
  shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  int status = -1;
  const auto took = waitForExit(status);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, kQuitBound);
  expectHandedBack("Quit");
}

TEST_F(MenuBarProgramTest, QuitEndsInTimeWhileAnAudioCallHangs) {
  ASSERT_NO_FATAL_FAILURE(startApplication());
  // Every audio call now hangs: the server no longer runs.
  ASSERT_TRUE(daemon_.suspend());
  app_.signal(SIGTERM);
  int status = -1;
  const auto took = waitForExit(status);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, kQuitBound);
  daemon_.signal(SIGCONT);
  // The restoring copy still moves the defaults once the server answers again.
  expectHandedBack("hung audio call", false);
}

}  // namespace
}  // namespace ostrel::app
