// The introduction window as a new user meets it after installing: the real
// program, installed and signed at <root>/Applications/Corvale.app, on a
// private X display against simaudiod, with the installer's fresh-install key
// in its user defaults. Texts and click points come from tesseract.
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "app/tests/MenuBarHarness.h"
#include "platform/desktop/CodeSignature.h"

namespace ostrel::app::harness {
namespace {

namespace fsys = std::filesystem;

constexpr const char* kWindowName = "Welcome to Corvale";

// Takes pictures of the screen one after the other until stopped (at the
// latest when it goes out of scope).
class FrameRecorder {
 public:
  explicit FrameRecorder(std::string prefix) : prefix_(std::move(prefix)) {
    camera_ = std::thread([this] {
      for (int i = 0;; ++i) {
        const bool last = stopping_.load();
        const std::string frame = prefix_ + "-" + std::to_string(i) + ".png";
        shell("import -window root '" + frame + "'");
        frames_.push_back(frame);
        if (last) return;
        std::this_thread::sleep_for(150ms);
      }
    });
  }
  ~FrameRecorder() { (void)stop(); }
  // The pictures taken, the last one after this call.
  std::vector<std::string> stop() {
    stopping_ = true;
    if (camera_.joinable()) camera_.join();
    return frames_;
  }

 private:
  std::string prefix_;
  std::atomic<bool> stopping_{false};
  std::vector<std::string> frames_;
  std::thread camera_;
};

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
    const std::string driver = root + "/Library/Audio/Plug-Ins/HAL/Corvale.driver";
    const auto done = desktop::signBundle(driver, "com.quarrytone.corvale.driver", desktop::buildTeamId(), &*key);
    ASSERT_TRUE(done) << done.error();
    const auto doneInstalled = desktop::signBundle(installed, "com.quarrytone.corvale", desktop::buildTeamId(), &*key);
    ASSERT_TRUE(doneInstalled) << doneInstalled.error();
    // What the installer leaves for a fresh installation.
    foundation::UserDefaults defaults(kDomain, home + "/Library/Preferences");
    defaults.setBool("installerFreshInstall", true);
    defaults.setBool("volumeEnabled", false);
    defaults.setString("targetDeviceUID", kSpeakers);
    ASSERT_TRUE(defaults.synchronize()) << defaults.lastError();
  }

  std::vector<std::string> env() const {
    return {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
            std::string(simaudio::kSystemRootVariable) + "=" + root, "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", kNoSessionBus,
            "LANG=C"};
  }
  void start() {
    ASSERT_TRUE(app_.start(installed + "/Contents/MacOS/Corvale", {}, env()));
    ASSERT_TRUE(waitUntil([&] { return !statusWindow().empty(); }, 30s))
        << app_.errorOutput() << "\nwindows: " << windowList() << "\n"
        << threadStacks(app_.pid());
  }
  void stop(int signal) {
    app_.signal(signal);
    int status = 0;
    (void)waitForExit(status);
    // The copy that puts the speakers back ends too.
    EXPECT_TRUE(waitUntil([&] { return restoringCopies() == 0; }, 20s));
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
  // Return until the slide titled `title` shows. Return goes again only when
  // the slide before still shows well after the first (a key may land while
  // the window is busy with a scripted click's new state); a slow reading must
  // not make it skip a slide.
  void continueTo(const std::string& title, const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(pressReturn());
    const auto pressed = std::chrono::steady_clock::now();
    bool again = false;
    int i = 0;
    const bool shown = waitUntil(
        [&] {
          // The picture's age counts, not the reading's: reading takes seconds.
          const bool late = std::chrono::steady_clock::now() - pressed > scaled(4s);
          const ScreenText seen = readIntroduction(name + "-" + std::to_string(i++) + ".png");
          if (seen.contains(title)) return true;
          if (!again && late && seen.contains(shownTitle_)) {
            again = true;
            sendReturn();
          }
          return false;
        },
        10s);
    if (!shown) {
      ADD_FAILURE() << title << " did not show";
      return;
    }
    shownTitle_ = title;
  }
  // Volume control is on as the application itself shows it (its published
  // status, written as the status menu and the introduction take the new state),
  // not only in the audio system: a slide entered earlier arms no scripted click.
  bool volumeControlShownOn() const {
    return driver().value("enabled", false) && storedString("runtimeStatus").rfind("Active", 0) == 0;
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
  // Return in the introduction window, as the keyboard gives it; false when no window shows.
  bool sendReturn() {
    const std::string id = introduction();
    if (id.empty()) return false;
    shell("xdotool windowfocus --sync " + id + " 2>/dev/null; xdotool key Return");
    std::this_thread::sleep_for(scaled(400ms));
    return true;
  }
  void pressReturn() { ASSERT_TRUE(sendReturn()) << "no introduction window"; }
  // The driver as `simaudioctl --json state` shows it.
  nlohmann::json driver() const {
    const auto s = nlohmann::json::parse(
        shell(std::string("'") + CORVALE_SIMAUDIOCTL + "' --root '" + root + "' --json state 2>/dev/null"), nullptr,
        false);
    return !s.is_discarded() && s.contains("driver") ? s["driver"] : nlohmann::json::object();
  }
  bool outputPairIs(unsigned left, unsigned right) const {
    const auto d = driver();
    return d.contains("outputPair") && d["outputPair"] == nlohmann::json::array({left, right});
  }
  // Whether route `i` of the switch-speakers picture shows lit (strong blue)
  // near its end, at design (411, 92 / 160 / 228) drawn at 0.78 and moved by
  // the slide's offset (70, 80) into the stage at (32, 44) in the window.
  bool routeLit(const std::string& picture, int i) const {
    const Box w = geometry(introduction());
    const double ys[3] = {92, 160, 228};
    const int x = w.x + 32 + 70 + static_cast<int>(0.78 * 411 - 41);
    const int y = w.y + 44 + 80 + static_cast<int>(std::lround(0.78 * ys[i] - 26));
    std::istringstream rgb(shell("convert '" + picture + "' -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                                 " -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:"));
    int r = 255, g = 255, b = 255;
    rgb >> r >> g >> b;
    return b > 215 && r < 115;
  }

  std::string root, home, installed;
  // The title of the slide last seen, where Return came from.
  std::string shownTitle_ = "Your Mac volume keys work again.";
};

TEST_F(IntroductionProgram, ANewUserStepsThroughToDone) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(waitUntil([&] { return !introduction().empty(); }, 15s)) << events();
  EXPECT_TRUE(introductionShows("Your Mac volume keys work again.", "introduction-welcome", 10s));

  // Slide 1: the scripted click switches volume control on. Pictures are
  // taken all the way from the Return that leads there until the application
  // shows volume control on; none may show the "Corvale is off" overlay.
  FrameRecorder frames(screenshot("introduction-enable-frame"));
  ASSERT_NO_FATAL_FAILURE(continueTo("Turn Corvale on", "introduction-enable"));
  std::this_thread::sleep_for(scaled(2500ms));
  EXPECT_TRUE(waitUntil([&] { return driver().value("enabled", false) && driver().value("state", 0u) == kEngineRunning; },
                        10s))
      << state().dump();
  EXPECT_TRUE(waitUntil([&] { return volumeControlShownOn(); }, 10s)) << storedString("runtimeStatus");
  const std::vector<std::string> taken = frames.stop();
  const Box card = geometry(introduction());
  for (const std::string& frame : taken) {
    const ScreenText seen = readScreen(frame, card);
    EXPECT_FALSE(seen.contains("Corvale is off") || seen.contains("Enable Corvale again")) << frame << "\n"
                                                                                           << seen.text();
  }
  // Slide 2: the scripted click moves the sound to the USB interface at a safe level.
  ASSERT_NO_FATAL_FAILURE(continueTo("Choose your interface", "introduction-device"));
  std::this_thread::sleep_for(scaled(2500ms));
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
  ASSERT_TRUE(introductionShows("Corvale is off", "introduction-off", 10s)) << state().dump() << events();
  // The on-screen display of the switch may cover the button for a moment.
  std::optional<Box> enable;
  int look = 0;
  (void)waitUntil(
      [&] {
        enable = readIntroduction("introduction-off-button-" + std::to_string(look++) + ".png")
                     .find("Enable Corvale again");
        return enable.has_value();
      },
      8s);
  ASSERT_TRUE(enable);
  click(*enable);
  EXPECT_TRUE(waitUntil([&] { return driver().value("enabled", false); }, 10s)) << state().dump();
  std::this_thread::sleep_for(1s);

  // Slide 4: pair 3-4 picked in the live pair panel is where the sound goes.
  ASSERT_TRUE(introductionShows("Outputs 3-4", "introduction-pairs", 10s));
  const auto pair = readIntroduction("introduction-pairs.png").find("Outputs 3-4");
  ASSERT_TRUE(pair);
  click(*pair);
  EXPECT_TRUE(waitUntil([&] { return outputPairIs(3, 4); }, 10s)) << state().dump();

  // Slide 5: the global shortcut ⌃⌥⌘1, pressed as a user would while the
  // introduction has the keyboard, puts the sound back on pair 1-2.
  ASSERT_NO_FATAL_FAILURE(continueTo("Switch speakers", "introduction-switch"));
  shell("xdotool key ctrl+alt+super+1");
  EXPECT_TRUE(waitUntil([&] { return outputPairIs(1, 2); }, 10s)) << state().dump() << events();
  // Node "1-2" lights, and is still the only one lit 3.5 s on, when the
  // demonstration would have moved to the next pair.
  const auto onlyFirstLit = [&](const std::string& name) {
    const std::string picture = screenshot(name);
    shell("import -window root '" + picture + "'");
    return routeLit(picture, 0) && !routeLit(picture, 1) && !routeLit(picture, 2);
  };
  int shot = 0;
  EXPECT_TRUE(waitUntil([&] { return onlyFirstLit("introduction-switch-live-" + std::to_string(shot++) + ".png"); },
                        5s));
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(onlyFirstLit("introduction-switch-live-later.png"));

  // Slide 6: the B key of the preview turns Bass Focus on for real; Continue
  // puts back the mode of entry.
  ASSERT_NO_FATAL_FAILURE(continueTo("Check your mix", "introduction-mix"));
  const unsigned entryBass = driver().value("bassMode", 0u);
  ASSERT_EQ(entryBass, 0u) << state().dump();
  const Box window = geometry(introduction());
  // B's cap on the stage at (297, 223, 36, 26); the stage's card sits at (32, 44).
  click(Box{window.x + 32 + 297, window.y + 44 + 223, 36, 26});
  EXPECT_TRUE(waitUntil([&] { return driver().value("bassMode", 0u) == 1u && storedValue("bassMode").asInt64() == 1; },
                        10s))
      << state().dump();
  // The slide shows the live mode ("Bass Focus · On") before it is left.
  int read = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        for (const auto& line : readIntroduction("introduction-mix-live-" + std::to_string(read++) + ".png").lines) {
          const std::string t = line.text();
          if (t.find("Focus") != std::string::npos && t.find("On") != std::string::npos &&
              t.find("Off") == std::string::npos)
            return true;
        }
        return false;
      },
      10s));
  ASSERT_NO_FATAL_FAILURE(continueTo("Ready when your Mac is", "introduction-login"));
  EXPECT_TRUE(waitUntil([&] { return driver().value("bassMode", 9u) == entryBass && storedValue("bassMode").asInt64() == 0; },
                        10s))
      << state().dump();
  ASSERT_NO_FATAL_FAILURE(continueTo("all set", "introduction-finish"));
  {
    // The button's corner of the window: the finish picture's wide blue
    // field keeps the whole window's reading from finding a short word.
    const std::string picture = screenshot("introduction-done.png");
    shell("import -window root '" + picture + "'");
    const Box w = geometry(introduction());
    const Box corner{w.x + w.width * 3 / 4, w.y + w.height * 17 / 20, w.width / 4, w.height * 3 / 20};
    const ScreenText buttons = readScreen(picture, corner);
    EXPECT_TRUE(buttons.contains("Done")) << buttons.text();
  }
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

// The colour of one pixel of a picture, "r,g,b" in 0..255.
std::array<int, 3> pixelAt(const std::string& picture, int x, int y) {
  std::istringstream in(shell(
      "convert '" + picture + "' -format '%[fx:int(255*p{" + std::to_string(x) + "," +
      std::to_string(y) + "}.r)] %[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) +
      "}.g)] %[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.b)]' info:"));
  std::array<int, 3> rgb{-1, -1, -1};
  in >> rgb[0] >> rgb[1] >> rgb[2];
  return rgb;
}
int lightness(const std::array<int, 3>& c) {
  return c[0] + c[1] + c[2];
}

class IntroductionSlides : public IntroductionProgram {
 protected:
  // A point of the stage (836 × 460, at (32, 44) in the 900 × 720 content) on the screen.
  std::pair<int, int> onScreen(double x, double y) const {
    const Box w = geometry(introduction());
    const double s = w.width / 900.0;
    return {static_cast<int>(std::lround(w.x + (32 + x) * s)),
            static_cast<int>(std::lround(w.y + (44 + y) * s))};
  }
  void moveTo(std::pair<int, int> p) {
    shell("xdotool mousemove " + std::to_string(p.first) + " " + std::to_string(p.second));
  }
  std::string shoot(const std::string& name) {
    const std::string picture = screenshot(name);
    shell("import -window root '" + picture + "'");
    return picture;
  }
  double level() const { return driver().value("level", -1.0); }
};

TEST_F(IntroductionSlides, TheKeysAndTheAboutContentAnswerTheUser) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(waitUntil([&] { return !introduction().empty(); }, 15s)) << events();
  ASSERT_TRUE(introductionShows("Your Mac volume keys work again.", "slides-welcome", 10s));

  // Slide 3: a click on the F12 cap raises the level by a sixteenth; the
  // volume-down key moves the bar down.
  ASSERT_NO_FATAL_FAILURE(continueTo("Turn Corvale on", "slides-enable"));
  ASSERT_TRUE(waitUntil([&] { return volumeControlShownOn(); }, 10s))
      << state().dump() << storedString("runtimeStatus");
  std::this_thread::sleep_for(scaled(1500ms));
  ASSERT_NO_FATAL_FAILURE(continueTo("Choose your interface", "slides-device"));
  std::this_thread::sleep_for(scaled(2500ms));
  ASSERT_NO_FATAL_FAILURE(continueTo("Try your keys", "slides-keys"));
  std::this_thread::sleep_for(5500ms);  // the demonstration is over
  ASSERT_TRUE(waitUntil([&] { return level() >= 0; }, 5s)) << state().dump();
  const double start = level();
  shell("xdotool mousemove " + std::to_string(onScreen(70 + 240 + 39, 80 + 112 + 33).first) + " " +
        std::to_string(onScreen(70 + 240 + 39, 80 + 112 + 33).second) + " click 1");
  ASSERT_TRUE(waitUntil([&] { return level() > start + 1e-4; }, 5s)) << state().dump();
  EXPECT_NEAR(level(), (std::round(start * 16) + 1) / 16, 1e-3);
  moveTo(onScreen(700, 420));
  std::this_thread::sleep_for(1500ms);
  const double raised = level();
  // The bar's band: the track with the knob.
  const auto bandFrom = onScreen(70 + 354 + 36 - 14, 80 + 104 + 53 - 10);
  const auto bandTo = onScreen(70 + 354 + 36 + 210 + 14, 80 + 104 + 53 + 10);
  const std::string crop = std::to_string(bandTo.first - bandFrom.first) + "x" +
                           std::to_string(bandTo.second - bandFrom.second) + "+" +
                           std::to_string(bandFrom.first) + "+" + std::to_string(bandFrom.second);
  const std::string up = shoot("slides-keys-up.png");
  // The system's volume-down key (simvolumekeys holds it): the default output,
  // Corvale's device, one sixteenth down.
  shell("xdotool key XF86AudioLowerVolume");
  ASSERT_TRUE(waitUntil([&] { return level() < raised - 1e-4; }, 5s)) << state().dump();
  EXPECT_NEAR(level(), (std::round(raised * 16) - 1) / 16, 1e-3);
  int differing = 0, attempt = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::string down = shoot("slides-keys-down-" + std::to_string(attempt++) + ".png");
        const std::string out = shell("compare -metric AE -fuzz 8% '" + up + "[" + crop + "]' '" +
                                      down + "[" + crop + "]' null: 2>&1");
        differing = std::atoi(out.c_str());
        return differing > 40;
      },
      5s))
      << "the knob moved down: " << differing << " pixels differ";

  // Slide 7: the About content rises on the stage.
  ASSERT_NO_FATAL_FAILURE(continueTo("A level and a balance", "slides-level"));
  ASSERT_NO_FATAL_FAILURE(continueTo("Switch speakers", "slides-switch"));
  ASSERT_NO_FATAL_FAILURE(continueTo("Check your mix", "slides-mix"));
  ASSERT_NO_FATAL_FAILURE(continueTo("Ready when your Mac is", "slides-login"));
  ASSERT_TRUE(introductionShows("updates automatically", "slides-about", 15s));

  // After the run the About panel opens from the status menu with its content.
  const auto next = readIntroduction("slides-about-continue.png").find("Continue");
  ASSERT_TRUE(next);
  click(*next);
  ASSERT_TRUE(introductionShows("all set", "slides-finish", 5s));
  ASSERT_NO_FATAL_FAILURE(pressReturn());
  ASSERT_TRUE(waitUntil([&] { return introduction().empty(); }, 5s));
  ASSERT_TRUE(openStatusMenu(screenshot("slides-menu.png")));
  const auto about = menuText_.find("About,");
  ASSERT_TRUE(about) << menuText_.text();
  click(*about);
  std::this_thread::sleep_for(1500ms);
  const std::string panel = shoot("slides-about-panel.png");
  EXPECT_TRUE(readScreen(panel).contains("updates automatically")) << readScreen(panel).text();
}

// Slide 3 after its demonstration: the very first press of the system's
// volume-up key moves the bar.
TEST_F(IntroductionSlides, TheFirstVolumeKeyPressMovesTheBar) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(waitUntil([&] { return !introduction().empty(); }, 15s)) << events();
  ASSERT_TRUE(introductionShows("Your Mac volume keys work again.", "first-key-welcome", 10s));
  ASSERT_NO_FATAL_FAILURE(continueTo("Turn Corvale on", "first-key-enable"));
  ASSERT_TRUE(waitUntil([&] { return volumeControlShownOn(); }, 10s))
      << state().dump() << storedString("runtimeStatus");
  std::this_thread::sleep_for(scaled(1500ms));
  ASSERT_NO_FATAL_FAILURE(continueTo("Choose your interface", "first-key-device"));
  EXPECT_TRUE(waitUntil([&] { return field(driver(), "targetUid") == kStudio; }, 10s)) << state().dump();
  ASSERT_NO_FATAL_FAILURE(continueTo("Try your keys", "first-key-keys"));
  std::this_thread::sleep_for(5500ms);  // the demonstration is over
  moveTo(onScreen(700, 420));
  ASSERT_TRUE(waitUntil([&] { return level() >= 0; }, 5s)) << state().dump();
  const double start = level();
  // The bar's band: the track with the knob.
  const auto bandFrom = onScreen(70 + 354 + 36 - 14, 80 + 104 + 53 - 10);
  const auto bandTo = onScreen(70 + 354 + 36 + 210 + 14, 80 + 104 + 53 + 10);
  const std::string crop = std::to_string(bandTo.first - bandFrom.first) + "x" +
                           std::to_string(bandTo.second - bandFrom.second) + "+" +
                           std::to_string(bandFrom.first) + "+" + std::to_string(bandFrom.second);
  // The bar at rest, read twice: the glide that ended the demonstration is over.
  std::string before;
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::string a = shoot("first-key-before-a.png"), b = shoot("first-key-before.png");
        before = b;
        return std::atoi(shell("compare -metric AE -fuzz 8% '" + a + "[" + crop + "]' '" + b + "[" + crop +
                               "]' null: 2>&1")
                             .c_str()) == 0;
      },
      10s));
  shell("xdotool key XF86AudioRaiseVolume");
  ASSERT_TRUE(waitUntil([&] { return level() > start + 1e-4; }, 5s)) << state().dump();
  int differing = 0, attempt = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        const std::string after = shoot("first-key-after-" + std::to_string(attempt++) + ".png");
        const std::string out = shell("compare -metric AE -fuzz 8% '" + before + "[" + crop + "]' '" + after +
                                      "[" + crop + "]' null: 2>&1");
        differing = std::atoi(out.c_str());
        return differing > 40;
      },
      5s))
      << "the knob moved up: " << differing << " pixels differ";
}

TEST_F(IntroductionSlides, TheLiveMenuTakesThePicturesPlaceUnderThePointer) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(waitUntil([&] { return !introduction().empty(); }, 15s)) << events();
  ASSERT_TRUE(introductionShows("Your Mac volume keys work again.", "slides-welcome", 10s));

  // Slide 1, after the scripted click: the pointer over the menu picture puts
  // the live menu in its place, whose row under the pointer lights; leaving
  // brings the picture back.
  ASSERT_NO_FATAL_FAILURE(continueTo("Turn Corvale on", "slides-enable"));
  ASSERT_TRUE(waitUntil([&] { return driver().value("enabled", false); }, 10s)) << state().dump();
  int shot = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        const ScreenText t =
            readIntroduction("slides-enable-on-" + std::to_string(shot++) + ".png");
        return t.contains("Status: Active") && !t.contains("Corvale is off");
      },
      15s))
      << "the overlay leaves once volume control is on";
  std::this_thread::sleep_for(1000ms);
  const ScreenText picture = readIntroduction("slides-enable-picture.png");
  const auto row = picture.find("Launch at Login");
  ASSERT_TRUE(row) << picture.text();
  const int sampleX = row->x + row->width + 30, sampleY = row->centreY();
  const auto before = pixelAt(screenshot("slides-enable-picture.png"), sampleX, sampleY);
  // As a hand moves: from the stage's left onto the row in a few steps.
  const auto from = onScreen(300, 300);
  for (int step = 0; step <= 4; ++step) {
    moveTo({from.first + (row->centreX() - from.first) * step / 4,
            from.second + (row->centreY() - from.second) * step / 4});
    std::this_thread::sleep_for(150ms);
  }
  int liveShot = 0;
  int liveLightness = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        liveLightness = lightness(pixelAt(shoot("slides-enable-live-" + std::to_string(liveShot++) + ".png"),
                                          sampleX, sampleY));
        return liveLightness < lightness(before) - 15;
      },
      20s))
      << "the live row under the pointer lights: " << liveLightness << " against " << lightness(before);
  // Away from the menu across the stage.
  for (int step = 1; step <= 4; ++step) {
    moveTo({row->centreX() + (from.first - row->centreX()) * step / 4,
            row->centreY() + (from.second - row->centreY()) * step / 4});
    std::this_thread::sleep_for(150ms);
  }
  // The picture returns 0.2 s after the pointer left and its script goes on,
  // so a frame or two may still be in passing: look until it settles.
  int backShot = 0;
  int backLightness = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        backLightness = lightness(pixelAt(shoot("slides-enable-back-" + std::to_string(backShot++) + ".png"),
                                          sampleX, sampleY));
        return std::abs(backLightness - lightness(before)) <= 12;
      },
      20s))
      << "the picture is back: " << backLightness << " against " << lightness(before);
}

// The click aims at the box itself, in its ring: the ring is wider than the
// box, and a click in that margin is no click on it.
TEST_F(IntroductionSlides, ATickInTheLentContentStoresTheConsent) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(waitUntil([&] { return !introduction().empty(); }, 15s)) << events();
  ASSERT_TRUE(introductionShows("Your Mac volume keys work again.", "slides-tick-welcome", 10s));
  ASSERT_NO_FATAL_FAILURE(continueTo("Turn Corvale on", "slides-tick"));
  ASSERT_TRUE(waitUntil([&] { return volumeControlShownOn(); }, 10s))
      << state().dump() << storedString("runtimeStatus");
  std::this_thread::sleep_for(scaled(1500ms));
  // Slide 7: ticking the lent update check box (left of "Check for") stores the consent.
  for (const char* title : {"Choose your interface", "Try your keys", "A level and a balance", "Switch speakers",
                            "Check your mix", "Ready when your Mac is"}) {
    ASSERT_NO_FATAL_FAILURE(continueTo(title, "slides-pointer"));
  }
  ASSERT_TRUE(introductionShows("updates automatically", "slides-pointer-about", 15s));
  // The box is found by the blue ring around it, left of its title.
  std::string picture;
  int centreX = -1, centreY = -1, look = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::string name = "slides-pointer-box-" + std::to_string(look++) + ".png";
        picture = screenshot(name);
        const auto title = readIntroduction(name).find("updates automatically");
        if (!title) return false;
        const int from = title->x - 120;
        std::istringstream row(shell("convert '" + picture + "' -crop 120x1+" + std::to_string(from) + "+" +
                                     std::to_string(title->centreY()) + " -depth 8 txt:-"));
        // The ring's two sides are the last blue left of the title (the
        // callout's blue lies further left).
        std::vector<int> blue;
        for (std::string line; std::getline(row, line);) {
          int x = 0, y = 0, r = 0, g = 0, b = 0;
          if (std::sscanf(line.c_str(), "%d,%d: (%d,%d,%d", &x, &y, &r, &g, &b) != 5) continue;
          if (b >= 200 && r <= 120) blue.push_back(x);
        }
        if (blue.empty()) return false;
        const int right = blue.back();
        int left = -1;
        for (const int x : blue)
          if (x < right - 10) left = x;
        if (left < 0 || right - left > 40) return false;
        centreX = from + (left + right) / 2;
        centreY = title->centreY();
        return true;
      },
      10s));
  // Inside the box: light when empty, darker with its tick.
  const std::string inside = "8x8+" + std::to_string(centreX - 4) + "+" + std::to_string(centreY - 4);
  const auto darkness = [&](const std::string& shot) {
    return 1.0 - std::atof(shell("convert '" + shot + "' -crop " + inside + " -colorspace Gray -format '%[fx:mean]' info:").c_str());
  };
  const double empty = darkness(picture);
  moveTo({centreX, centreY});
  std::this_thread::sleep_for(300ms);
  shell("xdotool click 1");
  EXPECT_TRUE(waitUntil([&] { return storedValue("automaticUpdateCheckConsent").asBool().has_value(); }, 5s));
  const auto ticked = storedValue("automaticUpdateCheckConsent").asBool();
  ASSERT_EQ(ticked, std::optional<bool>(true));
  moveTo(onScreen(700, 420));
  int shot = 0;
  double now = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        now = darkness(shoot("slides-pointer-ticked-" + std::to_string(shot++) + ".png"));
        return now > empty + 0.1;
      },
      3s))
      << "the tick shows: " << now << " against " << empty;
  // With the keyboard on the box, Space clears it again.
  shell("xdotool key space");
  EXPECT_TRUE(waitUntil(
      [&] { return storedValue("automaticUpdateCheckConsent").asBool() == std::optional<bool>(false); }, 5s));
  EXPECT_TRUE(waitUntil(
      [&] {
        now = darkness(shoot("slides-pointer-cleared-" + std::to_string(shot++) + ".png"));
        return now < empty + 0.05;
      },
      3s))
      << "the tick is gone: " << now << " against " << empty;
}

}  // namespace
}  // namespace ostrel::app::harness
