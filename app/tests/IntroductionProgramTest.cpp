// The introduction window as a new user meets it after installing: the real
// program, installed and signed at <root>/Applications/Corvale.app, on a
// private X display against simaudiod, with the installer's fresh-install key
// in its user defaults. Texts and click points come from tesseract.
#include <cmath>

#include "app/tests/MenuBarHarness.h"
#include "platform/desktop/CodeSignature.h"

namespace ostrel::app::harness {
namespace {

namespace fsys = std::filesystem;

constexpr const char* kWindowName = "Welcome to Corvale";

class IntroductionProgram : public MenuBarProgram {
 protected:
  void SetUp() override {
    introductionSeen_ = false;
    MenuBarProgram::SetUp();
    if (HasFatalFailure()) return;
    root = fsys::canonical(root_.path()).string();
    home = fsys::canonical(home_.path()).string();
    const fsys::path built = fsys::path(kProgram).parent_path().parent_path().parent_path();
    installed = root + "/Applications/Corvale.app";
    fsys::create_directories(fsys::path(installed).parent_path());
    fsys::copy(built, installed, fsys::copy_options::recursive | fsys::copy_options::create_hard_links);
    // The contracts are read only from a file with one link.
    fsys::remove(installed + "/Contents/Info.plist");
    fsys::copy_file(built / "Contents" / "Info.plist", installed + "/Contents/Info.plist");
    const auto key = desktop::readSigningKey(CORVALE_TEST_SIGNING_KEY);
    ASSERT_TRUE(key);
    std::string error;
    const std::string driver = root + "/Library/Audio/Plug-Ins/HAL/Corvale.driver";
    ASSERT_TRUE(desktop::signBundle(driver, "com.quarrytone.corvale.driver", desktop::buildTeamId(), &*key, &error))
        << error;
    ASSERT_TRUE(desktop::signBundle(installed, "com.quarrytone.corvale", desktop::buildTeamId(), &*key, &error))
        << error;
    // What the installer leaves for a fresh installation.
    foundation::UserDefaults defaults(kDomain, home + "/Library/Preferences");
    defaults.setBool("installerFreshInstall", true);
    defaults.setBool("volumeEnabled", false);
    defaults.setString("targetDeviceUID", kSpeakers);
    ASSERT_TRUE(defaults.synchronize()) << defaults.lastError();
  }

  std::vector<std::string> env() const {
    return {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
            std::string(simaudio::kSystemRootVariable) + "=" + root, "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=",
            "LANG=C"};
  }
  void start() {
    ASSERT_TRUE(app_.start(installed + "/Contents/MacOS/Corvale", {}, env()));
    ASSERT_TRUE(waitUntil([&] { return !statusWindow().empty(); }, 30s)) << app_.errorOutput();
  }
  void stop(int signal) {
    app_.signal(signal);
    int status = 0;
    (void)waitForExit(status);
    // The copy that puts the speakers back ends too.
    EXPECT_TRUE(waitUntil([&] { return processesWith("--restore-built-in-after-parent=") == 0; }, 20s));
  }
  // The introduction window's id; empty while none shows.
  std::string introduction() const {
    std::istringstream in(shell("xdotool search --all --onlyvisible --pid " + std::to_string(app_.pid()) + " --name '^" +
                                kWindowName + "$' 2>/dev/null"));
    std::string id;
    in >> id;
    return id;
  }
  std::string events() {
    std::string out;
    for (const auto& e : historyEvents(history())) out += e + "\n";
    return out + app_.errorOutput();
  }
  // A picture of the screen and what the introduction window shows in it.
  ScreenText readIntroduction(const std::string& name) {
    const std::string picture = screenshot(name);
    shell("import -window root '" + picture + "'");
    const std::string id = introduction();
    return id.empty() ? ScreenText{} : readScreen(picture, geometry(id));
  }
  bool introductionShows(const std::string& phrase, const std::string& name, std::chrono::milliseconds limit,
                         bool quiet = false) {
    int i = 0;
    ScreenText last;
    const bool shown = waitUntil(
        [&] {
          last = readIntroduction(name + "-" + std::to_string(i++) + ".png");
          return last.contains(phrase);
        },
        limit);
    if (!shown && !quiet) ADD_FAILURE() << phrase << " not in\n" << last.text();
    return shown;
  }
  // Return until the slide titled `title` shows (a key may land while the
  // window is busy with a scripted click's new state).
  void continueTo(const std::string& title, const std::string& name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      ASSERT_NO_FATAL_FAILURE(pressReturn());
      if (introductionShows(title, name + "-" + std::to_string(attempt), 4s, true)) return;
    }
    ADD_FAILURE() << title << " did not show";
  }
  std::string windowList() const {
    std::string out;
    for (const auto& w : windows()) {
      const Box b = geometry(w);
      out += w + " " + std::to_string(b.x) + "," + std::to_string(b.y) + " " + std::to_string(b.width) + "x" +
             std::to_string(b.height) + " '" + shell("xdotool getwindowname " + w) + "'; ";
    }
    return out;
  }
  // The status menu's window: not the status item, the display or the introduction.
  std::string statusMenuWindow() const {
    const std::string item = statusWindow(), intro = introduction();
    for (const auto& w : windows())
      if (w != item && w != intro && geometry(w).width != 420) return w;
    return {};
  }
  bool openStatusMenu(const std::string& picture) {
    shell("xdotool mousemove --window " + statusWindow() + " 15 13 click 1");
    std::string menu;
    if (!waitUntil([&] { return !(menu = statusMenuWindow()).empty(); }, 5s)) return false;
    menuBox_ = geometry(menu);
    // Read until the rows are drawn.
    return waitUntil(
        [&] {
          shell("import -window root '" + picture + "'");
          menuText_ = readScreen(picture, menuBox_);
          return !menuText_.lines.empty();
        },
        8s);
  }
  // Return in the introduction window, as the keyboard gives it.
  void pressReturn() {
    const std::string id = introduction();
    ASSERT_FALSE(id.empty());
    shell("xdotool windowfocus --sync " + id + " 2>/dev/null; xdotool key Return");
    std::this_thread::sleep_for(400ms);
  }
  // The driver as `simaudioctl --json state` shows it.
  nlohmann::json driver() const {
    const auto s = nlohmann::json::parse(
        shell(std::string("'") + CORVALE_SIMAUDIOCTL + "' --root '" + root + "' --json state 2>/dev/null"), nullptr,
        false);
    return !s.is_discarded() && s.contains("driver") ? s["driver"] : nlohmann::json::object();
  }

  std::string root, home, installed;
};

TEST_F(IntroductionProgram, ANewUserStepsThroughToDone) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(waitUntil([&] { return !introduction().empty(); }, 15s)) << events();
  EXPECT_TRUE(introductionShows("Your Mac volume keys work again.", "introduction-welcome", 10s));

  // Slide 1: the scripted click switches volume control on.
  ASSERT_NO_FATAL_FAILURE(continueTo("Turn Corvale on", "introduction-enable"));
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(waitUntil([&] { return driver().value("enabled", false) && driver().value("state", 0u) == kEngineRunning; },
                        10s))
      << state().dump();
  // Slide 2: the scripted click moves the sound to the USB interface at a safe level.
  ASSERT_NO_FATAL_FAILURE(continueTo("Choose your interface", "introduction-device"));
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(waitUntil([&] { return field(driver(), "targetUid") == kStudio; }, 10s)) << state().dump();
  EXPECT_LE(driver().value("level", 1.0), 0.1 + 1e-6) << state().dump();

  // Slide 4: volume control switched off in the status menu brings the overlay.
  ASSERT_NO_FATAL_FAILURE(continueTo("Try your keys", "introduction-keys"));
  ASSERT_NO_FATAL_FAILURE(continueTo("A level and a balance", "introduction-level"));
  ASSERT_TRUE(openStatusMenu(screenshot("introduction-menu.png")));
  const auto row = menuText_.find("Corvale");
  ASSERT_TRUE(row) << menuText_.text() << " in " << menuBox_.x << "," << menuBox_.y << " " << menuBox_.width << "x"
                   << menuBox_.height << " of " << windowList();
  click(*row);
  EXPECT_TRUE(waitUntil([&] { return !driver().value("enabled", true); }, 10s)) << state().dump();
  ASSERT_TRUE(introductionShows("Corvale is off", "introduction-off", 10s));
  const auto enable = readIntroduction("introduction-off-button.png").find("Enable Corvale again");
  ASSERT_TRUE(enable);
  click(*enable);
  EXPECT_TRUE(waitUntil([&] { return driver().value("enabled", false); }, 10s)) << state().dump();
  std::this_thread::sleep_for(1s);

  // On to Done.
  ASSERT_NO_FATAL_FAILURE(continueTo("Switch speakers", "introduction-switch"));
  ASSERT_NO_FATAL_FAILURE(continueTo("Check your mix", "introduction-mix"));
  ASSERT_NO_FATAL_FAILURE(continueTo("Ready when your Mac is", "introduction-login"));
  ASSERT_NO_FATAL_FAILURE(continueTo("all set", "introduction-finish"));
  EXPECT_TRUE(introductionShows("Done", "introduction-done", 5s));
  ASSERT_NO_FATAL_FAILURE(pressReturn());
  EXPECT_TRUE(waitUntil([&] { return introduction().empty(); }, 5s));
  EXPECT_TRUE(waitUntil([&] { return storedValue("deviceOnboardingShown").asBool() == std::optional<bool>(true); },
                        5s));
  EXPECT_EQ(storedValue("volumeEnabled").asBool(), std::optional<bool>(true));
  EXPECT_EQ(storedString("targetDeviceUID"), kStudio);

  // The next start shows no window.
  stop(SIGTERM);
  ASSERT_NO_FATAL_FAILURE(start());
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(introduction().empty());
}

TEST_F(IntroductionProgram, QuitWithTheWindowOpenLeavesItDue) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(waitUntil([&] { return !introduction().empty(); }, 15s)) << app_.errorOutput();
  stop(SIGTERM);
  EXPECT_NE(storedValue("deviceOnboardingShown").asBool(), std::optional<bool>(true));
  EXPECT_TRUE(storedValue("installerFreshInstall").isNull()) << storedValue("installerFreshInstall").asBool().value_or(false);

  ASSERT_NO_FATAL_FAILURE(start());
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(introduction().empty());  // no user context yet
  // The status menu opened and closed: the user is at the computer.
  shell("xdotool mousemove --window " + statusWindow() + " 15 13 click 1");
  (void)waitUntil([&] { return !statusMenuWindow().empty() || !introduction().empty(); }, 5s);
  std::this_thread::sleep_for(500ms);
  if (!statusMenuWindow().empty()) shell("xdotool key Escape");
  EXPECT_TRUE(waitUntil([&] { return !introduction().empty(); }, 10s));
  EXPECT_TRUE(introductionShows("Your Mac volume keys work again.", "introduction-due", 10s));
}

}  // namespace
}  // namespace ostrel::app::harness
