// The real Corvale menu-bar application as a new user meets it: a fresh $HOME,
// a temporary system root served by simaudiod, a private 1920 x 1080 X display.
// The screen is read back with tesseract (pictures enlarged 3x) and its word
// boxes give the points xdotool clicks. Screenshots stay under the build
// folder's screenshots/.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cf/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/simaudio/Client.h"
#include "platform/simaudio/tests/ServerFixture.h"

extern char** environ;

namespace ostrel::app::harness {

using namespace std::chrono_literals;

inline constexpr const char* kProgram = CORVALE_PROGRAM;
inline constexpr const char* kScreenshots = CORVALE_TEST_SCREENSHOTS;
inline constexpr const char* kSpeakers = "BuiltInSpeakerDevice";
inline constexpr const char* kStudio = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";
inline constexpr const char* kDomain = "com.quarrytone.corvale";
inline constexpr unsigned kEngineRunning = 3;
// The program's session bus: none. A tray host on the test machine's bus
// would take the status item off the test's display; what bus the machine
// has must not decide a test.
inline constexpr const char* kNoSessionBus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/corvale-bus";

// The output of a shell command (stdout only); a slow one is named on standard error.
inline std::string shell(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  if (took > 3s)
    std::fprintf(stderr, "slow (%lld ms): %s\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                 command.c_str());
  return out;
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The history's events in order: "kind: message".
inline std::vector<std::string> historyEvents(const std::string& database) {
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

// Every thread's stack of a running program, for a failure's message: what
// it was doing when the test gave up on it.
inline std::string threadStacks(pid_t pid) {
  if (pid <= 0) return "no process";
  return shell("gdb -p " + std::to_string(pid) +
               " -batch -nx -ex 'set debuginfod enabled off' -ex 'set pagination off' "
               "-ex 'thread apply all bt 25' 2>&1 | grep -E '^(Thread|#)'");
}

// Live processes (not zombies) whose command line holds `needle`; with `home`,
// only those run with that home folder (tests side by side run their own).
inline int processesWith(const std::string& needle, const std::string& home = {}) {
  int count = 0;
  std::error_code ec;
  const std::string wantedHome = home.empty() ? std::string() : std::filesystem::weakly_canonical(home, ec).string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string cmdline = readAll(entry.path().string() + "/cmdline");
    if (cmdline.find(needle) == std::string::npos) continue;
    if (!wantedHome.empty()) {
      const std::string environment = std::string(1, '\0') + readAll(entry.path().string() + "/environ");
      const auto at = environment.find(std::string("\0HOME=", 6));
      const std::string value =
          at == std::string::npos ? std::string() : std::string(environment.c_str() + at + 6);
      std::error_code e;
      if (value.empty() || std::filesystem::weakly_canonical(value, e).string() != wantedHome) continue;
    }
    const std::string stat = readAll(entry.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    ++count;
  }
  return count;
}

#if defined(__SANITIZE_THREAD__)
#define CORVALE_HARNESS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVALE_HARNESS_TSAN 1
#endif
#endif

// What every wait for the program is multiplied by. The ThreadSanitizer build
// runs the program several times slower, and among a full parallel suite the
// screen reading beside it crawls too. Bounds the program itself must keep
// (a quit's deadline) are not waits and do not scale.
#ifdef CORVALE_HARNESS_TSAN
inline constexpr int kTimeScale = 4;
#else
inline constexpr int kTimeScale = 1;
#endif

inline constexpr std::chrono::milliseconds scaled(std::chrono::milliseconds wait) { return wait * kTimeScale; }

// How long a display may take to come after what brings it (scaled).
inline constexpr std::chrono::milliseconds kDisplayWait = 20s;

// Polls `done` until it holds or the scaled `limit` has passed.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
};

// One line of text read from a picture and the box of each of its words.
struct TextLine {
  std::vector<std::string> words;
  std::vector<Box> boxes;
  std::string text() const {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
  }
};

// What tesseract reads in a picture, in the picture's own coordinates.
struct ScreenText {
  std::vector<TextLine> lines;

  std::string text() const {
    std::string out;
    for (const auto& line : lines) out += line.text() + "\n";
    return out;
  }
  // The box around the first run of words that spells `phrase` (words split at
  // spaces) on one line.
  std::optional<Box> find(const std::string& phrase) const {
    std::vector<std::string> wanted;
    std::istringstream in(phrase);
    for (std::string w; in >> w;) wanted.push_back(w);
    if (wanted.empty()) return std::nullopt;
    for (const auto& line : lines) {
      for (std::size_t i = 0; i + wanted.size() <= line.words.size(); ++i) {
        if (!std::equal(wanted.begin(), wanted.end(), line.words.begin() + std::ptrdiff_t(i)))
          continue;
        const Box& first = line.boxes[i];
        const Box& last = line.boxes[i + wanted.size() - 1];
        Box box{first.x, std::min(first.y, last.y), last.x + last.width - first.x,
                std::max(first.y + first.height, last.y + last.height) - std::min(first.y, last.y)};
        return box;
      }
    }
    return std::nullopt;
  }
  bool contains(const std::string& phrase) const { return find(phrase).has_value(); }
};

// Reads the text of `crop` (the whole picture when empty) of `picture`; the
// crop is enlarged 3x for tesseract and kept next to the picture. Small
// pictures (a submenu) read better in grey as one block (`gray`).
inline ScreenText readScreen(const std::string& picture, Box crop = {}, bool gray = false) {
  const std::string enlarged = picture + ".ocr.png";
  std::string geometry;
  if (crop.width > 0 && crop.height > 0)
    geometry = " -crop " + std::to_string(crop.width) + "x" + std::to_string(crop.height) + "+" +
               std::to_string(crop.x) + "+" + std::to_string(crop.y) + " +repage";
  shell("convert '" + picture + "'" + geometry + (gray ? " -colorspace Gray" : "") + " -scale 300% '" +
        enlarged + "'");
  std::istringstream tsv(shell("tesseract '" + enlarged + "' - --psm " + (gray ? "6" : "4") +
                               " tsv 2>/dev/null"));
  ScreenText out;
  std::string row;
  std::getline(tsv, row);  // the header
  std::tuple<int, int, int> current{-1, -1, -1};
  while (std::getline(tsv, row)) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (std::size_t tab; (tab = row.find('\t', start)) != std::string::npos; start = tab + 1)
      cells.push_back(row.substr(start, tab - start));
    cells.push_back(row.substr(start));
    if (cells.size() < 12 || cells[0] != "5") continue;
    std::string word = cells[11];
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
    if (word.empty()) continue;
    const std::tuple<int, int, int> key{std::stoi(cells[2]), std::stoi(cells[3]), std::stoi(cells[4])};
    if (key != current || out.lines.empty()) {
      out.lines.emplace_back();
      current = key;
    }
    Box box{std::stoi(cells[6]) / 3 + crop.x, std::stoi(cells[7]) / 3 + crop.y,
            std::stoi(cells[8]) / 3, std::stoi(cells[9]) / 3};
    out.lines.back().words.push_back(word);
    out.lines.back().boxes.push_back(box);
  }
  return out;
}

// The colour of one pixel of a picture as 0-255 components.
inline std::array<int, 3> pixel(const std::string& picture, int x, int y) {
  const std::string out = shell("convert '" + picture + "' -crop 1x1+" + std::to_string(x) + "+" +
                                std::to_string(y) + " -depth 8 txt:- 2>/dev/null");
  std::array<int, 3> rgb{-1, -1, -1};
  const auto open = out.find('(', out.find('\n'));
  if (open != std::string::npos)
    std::sscanf(out.c_str() + open, "(%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]);
  return rgb;
}

// A private X server with a 1920 x 1080 screen; DISPLAY points at it while it runs.
class PrivateDisplay {
 public:
  PrivateDisplay() = default;
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  ~PrivateDisplay() { stop(); }

  bool start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24",
                                  "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return false;
    }
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return false;
    if (const char* old = std::getenv("DISPLAY")) oldDisplay_ = old;
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (oldDisplay_) {
      ::setenv("DISPLAY", oldDisplay_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::optional<std::string> oldDisplay_;
};

// Keeps pictures of the on-screen display (the program's 420 x 130 window)
// from the moment it is mapped until it goes: the display lasts about 4 s, and
// on a busy machine reading one picture takes longer than that, so pictures
// are taken while it shows and read afterwards. Only pictures that differ
// from the one before are kept.
class DisplayWatch {
 public:
  DisplayWatch() = default;
  DisplayWatch(const DisplayWatch&) = delete;
  DisplayWatch& operator=(const DisplayWatch&) = delete;
  ~DisplayWatch() { stop(); }

  // Watches `pid`'s windows; pictures go to `folder` (ending in '/').
  void start(pid_t pid, const std::string& folder) {
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this, pid, folder] { watch(pid, folder); });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The display's window is mapped (as last seen).
  bool showing() const { return showing_; }
  // The pictures taken since `from` (an index into all taken so far).
  std::vector<std::string> picturesFrom(std::size_t from) const {
    std::lock_guard lock(mutex_);
    return from < pictures_.size() ? std::vector<std::string>(pictures_.begin() + std::ptrdiff_t(from), pictures_.end())
                                   : std::vector<std::string>{};
  }
  std::size_t pictureCount() const {
    std::lock_guard lock(mutex_);
    return pictures_.size();
  }

 private:
  // The display's card inside its window; nothing while it is not mapped.
  static std::optional<std::string> cardCrop(pid_t pid) {
    std::istringstream lines(shell("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                   " '' getwindowgeometry --shell %@ 2>/dev/null"));
    int x = 0, y = 0, width = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
      if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
      if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
      if (line.rfind("HEIGHT=", 0) != 0 || width != 420) continue;
      const int height = std::stoi(line.substr(7));
      if (height >= 130)
        return "400x" + std::to_string(height - 20) + "+" + std::to_string(x + 10) + "+" + std::to_string(y + 10);
    }
    return std::nullopt;
  }
  void watch(pid_t pid, const std::string& folder) {
    std::string last;
    for (int i = 0; !stopping_; ++i) {
      const auto crop = cardCrop(pid);
      showing_ = crop.has_value();
      if (!crop) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      const std::string picture = folder + "display-" + std::to_string(i) + ".png";
      shell("import -window root -crop " + *crop + " +repage -strip '" + picture + "'");
      const std::string bytes = readAll(picture);
      if (bytes.empty() || bytes == last) {
        std::filesystem::remove(picture);
        continue;
      }
      last = bytes;
      std::lock_guard lock(mutex_);
      pictures_.push_back(picture);
    }
  }

  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> showing_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> pictures_;
};

class MenuBarProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "import", "convert", "tesseract"})
      ASSERT_FALSE(shell(std::string("command -v ") + tool).empty()) << tool << " is missing (scripts/deps)";
    // The image and OCR tools spin worker threads that crawl on a loaded machine.
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    ::setenv("MAGICK_THREAD_LIMIT", "1", 1);
    ASSERT_TRUE(display_.start()) << "Xvfb did not start";
    ASSERT_TRUE(daemon_.start(CORVALE_SIMAUDIOD, root_)) << daemon_.errorOutput();
#ifdef CORVALE_SIMVOLUMEKEYS
    // The system's volume keys beside the audio server.
    ASSERT_TRUE(volumeKeys_.start(CORVALE_SIMVOLUMEKEYS, {}, environment()));
    ASSERT_EQ(volumeKeys_.readLine(10s).value_or(""), "ready") << "simvolumekeys did not hold its keys";
#endif
    std::filesystem::create_directories(screenshot(""));
    if (introductionSeen_) {
      // A user who has been through the introduction: no introduction window
      // opens over the menu the test works with.
      foundation::UserDefaults defaults(kDomain, home_.path() + "/Library/Preferences");
      defaults.setBool("deviceOnboardingShown", true);
      ASSERT_TRUE(defaults.synchronize()) << defaults.lastError();
    }
  }
  void TearDown() override {
    displayWatch_.stop();
    if (app_.pid() > 0) {
      app_.signal(SIGKILL);
      app_.wait();
    }
    (void)waitUntil([&] { return restoringCopies() == 0; }, 10s);
    // A race the sanitiser saw in the program (or its restoring copy, which
    // writes to the same stream) fails the test that ran it.
    const std::string errors = app_.errorOutput();
    EXPECT_EQ(errors.find("WARNING: ThreadSanitizer"), std::string::npos) << errors;
    if (volumeKeys_.pid() > 0) {
      ::kill(volumeKeys_.pid(), SIGTERM);
      volumeKeys_.wait();
    }
    daemon_.stop();
    display_.stop();
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env{"HOME=" + home_.path(), "XDG_CONFIG_HOME=" + home_.path() + "/.config",
                                 std::string(simaudio::kSystemRootVariable) + "=" + root_.path(),
                                 "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", kNoSessionBus, "LANG=C"};
    env.insert(env.end(), extraEnvironment_.begin(), extraEnvironment_.end());
    return env;
  }
  // A picture's path in this test's own folder: tests running side by side
  // may take pictures of the same name.
  static std::string screenshot(const std::string& name) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string folder =
        test ? std::string(test->test_suite_name()) + "." + test->name() : std::string("outside-a-test");
    // Copies of one test run side by side (to catch a rare failure) keep their pictures apart.
    if (const char* tag = std::getenv("CORVALE_TEST_PICTURES_TAG"); tag && *tag) folder += std::string(".") + tag;
    return std::string(kScreenshots) + "/" + folder + "/" + name;
  }
  // This test's program's restoring copies still running.
  int restoringCopies() const { return processesWith("--restore-built-in-after-parent=", home_.path()); }
  std::string lockFile() const {
    return home_.path() + "/Library/Application Support/Quarrytone/Corvale/instance.lock";
  }
  std::string history() const {
    return home_.path() + "/Library/Application Support/Corvale/Diagnostics/history.sqlite3";
  }
  // A value the application stored in its user defaults; empty when none.
  cf::Value storedValue(const std::string& key) const {
    const auto domain =
        foundation::UserDefaults::persistentDomainFor(kDomain, home_.path() + "/Library/Preferences");
    if (!domain) return cf::Value();
    const auto found = domain->find(key);
    return found == domain->end() ? cf::Value() : found->second;
  }
  std::string storedString(const std::string& key) const {
    const cf::Value value = storedValue(key);
    return value.type() == cf::Type::String ? value.asString() : std::string();
  }
  // Runs simaudioctl against this test's system root; its exit status.
  int simaudioctl(const std::vector<std::string>& args) const {
    return simaudio::testing::run(CORVALE_SIMAUDIOCTL, args, environment(), 10s).status;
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
    // Start-up ends in the route or in the program's own verdict: a start that does not take
    // is tried again, up to four automatic starts within 60 s, then parked. The wait gives the
    // program that window and its launch (scaled for the sanitised build) and ends as soon as
    // the route plays or the program has exited; start-up speed is the benchmark's business.
    ASSERT_TRUE(waitUntil([&] { return routeActive() || !app_.running(); }, 90s))
        << state().dump() << "\nstatus: " << storedString("runtimeStatus") << "\n" << threadStacks(app_.pid());
    ASSERT_TRUE(app_.running()) << app_.errorOutput();
    EXPECT_EQ(readAll(lockFile()), std::to_string(pid) + "\n");
    const auto events = historyEvents(history());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().rfind("session-start: Corvale session started; ", 0), 0u)
        << events.front();
    ASSERT_TRUE(waitUntil([&] { return !statusWindow().empty(); }, 5s)) << threadStacks(app_.pid());
  }

  // The application's visible windows.
  std::vector<std::string> windows() const {
    std::istringstream in(shell("xdotool search --onlyvisible --pid " + std::to_string(app_.pid()) +
                                " 2>/dev/null"));
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }
  static Box geometry(const std::string& window) {
    Box box;
    std::istringstream lines(shell("xdotool getwindowgeometry --shell " + window));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("X=", 0) == 0) box.x = std::stoi(line.substr(2));
      if (line.rfind("Y=", 0) == 0) box.y = std::stoi(line.substr(2));
      if (line.rfind("WIDTH=", 0) == 0) box.width = std::stoi(line.substr(6));
      if (line.rfind("HEIGHT=", 0) == 0) box.height = std::stoi(line.substr(7));
    }
    return box;
  }

  // The status item's window id (the fallback window, no tray on Xvfb); empty until it shows.
  std::string statusWindow() const {
    std::istringstream in(shell("xdotool search --onlyvisible --pid " + std::to_string(app_.pid()) +
                                " --name '^Corvale$' 2>/dev/null"));
    for (std::string id; in >> id;) {
      const Box box = geometry(id);
      if (box.width == 30 && box.height == 26) return id;
    }
    return {};
  }
  // The open menu's window; empty when none is open. The on-screen display
  // (420 pt wide) is not a menu.
  std::string menuWindow() const {
    const std::string item = statusWindow();
    for (const auto& w : windows())
      if (w != item && geometry(w).width != 420) return w;
    return {};
  }

  // Clicks the status item, waits for the menu, takes `picture` of the screen and reads the
  // menu's text; false when no menu opened.
  bool openMenu(const std::string& picture) {
    const std::string id = statusWindow();
    shell("xdotool mousemove --window " + id + " 15 13 click 1");
    std::string menu;
    if (!waitUntil([&] { return !(menu = menuWindow()).empty(); }, 5s)) return false;
    std::this_thread::sleep_for(scaled(400ms));  // drawn
    shell("import -window root '" + picture + "'");
    menuBox_ = geometry(menu);
    menuText_ = readScreen(picture, menuBox_);
    return true;
  }
  void click(const Box& box) {
    shell("xdotool mousemove " + std::to_string(box.centreX()) + " " +
          std::to_string(box.centreY()) + " click 1");
  }

  // Starts keeping pictures of the on-screen display (see DisplayWatch).
  void watchTheDisplay() { displayWatch_.start(app_.pid(), screenshot("")); }
  // True when the display, since the last one read or ended, showed `phrase`
  // (on one line, or anywhere on a two-line card) in a picture taken while it
  // was mapped. Pictures taken are all read; new ones are awaited until the
  // scaled `limit`. The picture that shows it is kept as `name`.png.
  bool displayShows(const std::string& phrase, const std::string& name, std::chrono::milliseconds limit,
                    bool twoLines = false) {
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    for (;;) {
      const auto pictures = displayWatch_.picturesFrom(displayRead_);
      if (pictures.empty()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
        continue;
      }
      for (std::size_t i = 0; i < pictures.size(); ++i) {
        const std::string& picture = pictures[i];
        const std::string mean = shell("convert '" + picture + "' -format '%[fx:mean]' info:");
        if (std::atof(mean.c_str()) < 0.3) continue;  // no card drawn yet
        bool read = false;
        if (twoLines) {
          read = readScreen(picture, {}, true).contains(phrase);
        } else {
          const std::string enlarged = picture + ".card.png";
          shell("convert '" + picture + "' -colorspace Gray -scale 400% '" + enlarged + "'");
          read = shell("tesseract '" + enlarged + "' - --psm 7 2>/dev/null").find(phrase) != std::string::npos;
        }
        if (read) {
          std::filesystem::copy_file(picture, screenshot(name + ".png"),
                                     std::filesystem::copy_options::overwrite_existing);
          displayRead_ += i + 1;
          return true;
        }
      }
      displayRead_ += pictures.size();
    }
  }
  // The display went away (it holds for about 4 s); what it showed is not read later.
  void waitForTheDisplayToEnd() {
    EXPECT_TRUE(waitUntil([&] { return !displayWatch_.showing(); }, 30s)) << "the display stayed";
    displayRead_ = displayWatch_.pictureCount();
  }
  nlohmann::json driver() const {
    const auto s = state();
    return s.contains("driver") ? s["driver"] : nlohmann::json::object();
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
    EXPECT_TRUE(waitUntil([&] { return engineOff ? handedBack() : defaultsOnSpeakers(); }, 20s))
        << how << ": " << state().dump();
    EXPECT_TRUE(waitUntil([&] { return restoringCopies() == 0; }, 20s))
        << how << ": the restoring copy ended";
    const auto events = historyEvents(history());
    ASSERT_FALSE(events.empty()) << how;
    EXPECT_EQ(events.back(), "session-end: Corvale session ended") << how;
  }

  PrivateDisplay display_;
  simaudio::testing::TempRoot home_;
  simaudio::testing::TempRoot root_;
  simaudio::testing::Daemon daemon_;
  simaudio::testing::Child app_;
  simaudio::testing::Child volumeKeys_;
  Box menuBox_;
  ScreenText menuText_;
  // Added to the program's environment ("NAME=value").
  std::vector<std::string> extraEnvironment_;
  // The user has seen the introduction (set before SetUp to meet it).
  bool introductionSeen_ = true;
  DisplayWatch displayWatch_;
  std::size_t displayRead_ = 0;  // pictures of the display already read
};

}  // namespace ostrel::app::harness
