// The start rules of the real program as a user meets them, on a temporary
// system root (taken through realpath: a link anywhere in it makes no location
// trusted) served by simaudiod, with a fresh $HOME and a private X display:
// restart-required mode after an installation, and a copy run from elsewhere
// handing over to the installed copy.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "app/tests/MenuBarHarness.h"
#include "platform/desktop/CodeSignature.h"
#include "platform/desktop/LoginItem.h"
#include "platform/cf/PropertyList.h"
#include "settings/Settings.h"

namespace ostrel::app::harness {
namespace {

namespace fsys = std::filesystem;

constexpr const char* kRestartMarker = "/private/var/run/com.quarrytone.corvale.restart-required";
constexpr const char* kRestartLine =
    "Corvale driver activation pending; restart the Mac once. Audio startup remains disabled.";

class StartRules : public MenuBarProgram {
 protected:
  void SetUp() override {
    MenuBarProgram::SetUp();
    root = fsys::canonical(root_.path()).string();
    home = fsys::canonical(home_.path()).string();
  }

  std::vector<std::string> env() const {
    return {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
            std::string(simaudio::kSystemRootVariable) + "=" + root,
            "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", kNoSessionBus, "LANG=C"};
  }
  std::string preferences() const { return home + "/Library/Preferences"; }
  // The started copy's exit status once it ended by itself; -1000 when it did not
  // end in time (it is stopped then). Generous: a hand-off starts two more
  // sanitised programs, slow on a loaded machine.
  int exitStatus() {
    if (!waitUntil([&] { return !app_.running(); }, 60s)) {
      app_.signal(SIGKILL);
      app_.wait();
      return -1000;
    }
    return app_.wait();
  }
  std::string lockHolder() const { return readAll(lockFile()); }

  // The built-in speakers' level (the smallest of their scalars); -1 when unknown.
  double speakerLevel() const {
    const auto s = state();
    for (const auto& d : s.value("devices", nlohmann::json::array())) {
      if (d.value("uid", "") != kSpeakers) continue;
      double level = 2;
      const nlohmann::json volumes = d.value("volumes", nlohmann::json::object());
      for (const auto& [element, value] : volumes.items())
        level = std::min(level, value.get<double>());
      return level <= 1 ? level : -1;
    }
    return -1;
  }
  bool driverEnabled() const {
    const auto s = state();
    return s.contains("driver") && s["driver"].value("enabled", false);
  }

  std::string root, home;
};

// ---- restart-required mode ----

class RestartRequiredStart : public StartRules {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "the restart marker counts only when root owns it: run the tests as root";
    StartRules::SetUp();
  }
  // The installer's marker: root's, mode 0644, one line of seven fields.
  void writeMarker() const {
    const std::string path = root + kRestartMarker;
    fsys::create_directories(fsys::path(path).parent_path());
    std::ofstream(path) << "CORVALE_REBOOT_ACTIVATION\t1\t1b4e28ba-2fa1-11d2-883f-0016d3cca427\t"
                           "reboot-only\tnone\tnone\tnone\n";
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }
  // The Mac speakers pinned by an earlier run, with their level before.
  void savePin(float native) const {
    foundation::UserDefaults defaults(kDomain, preferences());
    ASSERT_TRUE(settings::saveBuiltInUnityPinActive(&defaults, true));
    ASSERT_TRUE(settings::saveBuiltInNativeListeningScalar(&defaults, native));
    ASSERT_TRUE(defaults.synchronize());
  }
  // Waits for the prompt to show with its buttons drawn, keeps a picture of it
  // and reads it. Generous: the audio system may hang for good, and a
  // sanitised start on a busy machine takes long without it.
  ScreenText readPrompt(const std::string& name) {
    ScreenText text;
    (void)waitUntil(
        [&] {
          const auto shown = windows();
          if (shown.empty()) return false;
          const std::string picture = screenshot(name);
          shell("import -window root '" + picture + "'");
          text = readScreen(picture, geometry(shown.front()));
          return text.contains("Restart Later");
        },
        60s);
    return text;
  }
  // Why no prompt was read: what the screen showed, and the program's state.
  std::string promptMissing(const ScreenText& text) {
    std::string why = "read: " + text.text() + "\nwindows: " + std::to_string(windows().size());
    if (!app_.running()) return why + "\nthe program ended:\n" + app_.errorOutput();
    return why + "\n" + app_.errorOutput() + "\n" + threadStacks(app_.pid());
  }
};

TEST_F(RestartRequiredStart, PromptsLowersThePinnedSpeakersAndQuitsOnRestartLater) {
  ASSERT_NO_FATAL_FAILURE(writeMarker());
  ASSERT_NO_FATAL_FAILURE(savePin(0.35f));
  ASSERT_TRUE(simaudio::sendControl(daemon_.socket(),
                                    std::string(R"({"op":"volume","uid":")") + kSpeakers +
                                        R"(","level":1.0})")
                  .done);
  ASSERT_DOUBLE_EQ(speakerLevel(), 1.0);
  const auto before = state();

  ASSERT_TRUE(app_.start(kProgram, {}, env()));
  std::string err;
  EXPECT_TRUE(waitUntil([&] { return (err = app_.errorOutput()).find(kRestartLine) != std::string::npos; }, 20s))
      << err;
  // The pinned speakers come down to the saved level, and the pin goes.
  bool everEnabled = false;
  EXPECT_TRUE(waitUntil(
      [&] {
        everEnabled = everEnabled || driverEnabled();
        return std::abs(speakerLevel() - 0.35) < 0.01;
      },
      20s))
      << state().dump();
  EXPECT_TRUE(waitUntil([&] { return storedValue("builtInUnityPinActive").isNull(); }, 10s));

  // The prompt, 0.8 s after the start.
  const ScreenText text = readPrompt("restart-required-prompt.png");
  EXPECT_TRUE(text.contains("Restart Required")) << text.text();
  EXPECT_TRUE(text.contains("Restart Now")) << text.text();
  std::optional<Box> later = text.find("Restart Later");
  ASSERT_TRUE(later) << promptMissing(text);

  // A second start meanwhile only brings the prompt forward.
  const auto second = simaudio::testing::run(kProgram, {}, env(), 20s);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(app_.running());
  EXPECT_FALSE(windows().empty());

  everEnabled = everEnabled || driverEnabled();
  click(*later);
  EXPECT_EQ(exitStatus(), 0);

  // The audio route was never touched.
  const auto after = state();
  EXPECT_FALSE(everEnabled || driverEnabled());
  EXPECT_EQ(field(after, "defaultOutput"), field(before, "defaultOutput"));
  EXPECT_EQ(field(after, "defaultSystemOutput"), field(before, "defaultSystemOutput"));
  EXPECT_FALSE(fsys::exists(history()));
}

TEST_F(RestartRequiredStart, ALoweringHungInTheAudioSystemHoldsUpNothing) {
  ASSERT_NO_FATAL_FAILURE(writeMarker());
  ASSERT_NO_FATAL_FAILURE(savePin(0.35f));
  ASSERT_TRUE(simaudio::sendControl(daemon_.socket(), R"({"op":"hang"})").done);
  ASSERT_TRUE(app_.start(kProgram, {}, env()));
  const ScreenText text = readPrompt("restart-required-hung.png");
  const std::optional<Box> later = text.find("Restart Later");
  ASSERT_TRUE(later) << promptMissing(text);
  click(*later);
  EXPECT_EQ(exitStatus(), 0);
  ASSERT_TRUE(simaudio::sendControl(daemon_.socket(), R"({"op":"release"})").done);
  // Not lowered: the pin stays for the next start.
  EXPECT_EQ(storedValue("builtInUnityPinActive").asBool(), true);
}

// ---- the hand-off to the installed copy ----

// A copy of the built bundle outside Applications, the installed copy at
// <root>/Applications/Corvale.app and the driver bundle simaudiod made, signed
// with the build's development key.
class HandOff : public StartRules {
 protected:
  void SetUp() override {
    StartRules::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const fsys::path built = fsys::path(kProgram).parent_path().parent_path().parent_path();
    downloaded = home + "/Downloads/Corvale.app";
    installed = root + "/Applications/Corvale.app";
    for (const std::string& copy : {downloaded, installed}) {
      fsys::create_directories(fsys::path(copy).parent_path());
      fsys::copy(built, copy, fsys::copy_options::recursive | fsys::copy_options::create_hard_links);
      // The contracts are read only from a file with one link.
      fsys::remove(copy + "/Contents/Info.plist");
      fsys::copy_file(built / "Contents" / "Info.plist", copy + "/Contents/Info.plist");
    }
    const auto key = desktop::readSigningKey(CORVALE_TEST_SIGNING_KEY);
    ASSERT_TRUE(key);
    key_ = *key;
    const std::string driver = root + "/Library/Audio/Plug-Ins/HAL/Corvale.driver";
    ASSERT_TRUE(fsys::exists(driver + "/Contents/Info.plist"));
    const auto done = desktop::signBundle(driver, "com.quarrytone.corvale.driver", desktop::buildTeamId(), &key_);
    ASSERT_TRUE(done) << done.error();
  }
  void TearDown() override {
    // The copy the hand-off started is no child of ours.
    if (const int pid = installedPid(); pid > 0) {
      ::kill(pid, SIGTERM);
      (void)waitUntil([&] { return !fsys::exists("/proc/" + std::to_string(pid)); }, 15s);
    }
    MenuBarProgram::TearDown();
  }

  std::string executable(const std::string& bundle) const { return bundle + "/Contents/MacOS/Corvale"; }


  // The process holding the lock when it runs the installed copy; 0 otherwise.
  int installedPid() const {
    const std::string text = lockHolder();
    if (text.empty()) return 0;
    const int pid = std::atoi(text.c_str());
    std::error_code ec;
    const auto exe = fsys::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe == executable(installed) ? pid : 0;
  }

  // The installed copy now expects `contract`; signed again.
  void installedExpects(const std::string& contract) {
    const std::string plist = installed + "/Contents/Info.plist";
    std::string bytes = readAll(plist);
    auto info = cf::plist::read(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(info && info->is(cf::Type::Dictionary));
    cf::Dictionary dict = info->asDictionary();
    dict["CorvaleExpectedDriverContractID"] = cf::Value::string(contract);
    const auto xml = cf::plist::writeXml(cf::Value::dictionary(dict));
    ASSERT_TRUE(xml);
    fsys::remove(plist);  // a hard link to the build's: write a file of its own
    std::ofstream(plist, std::ios::binary) << *xml;
    const auto done = desktop::signBundle(installed, "com.quarrytone.corvale", desktop::buildTeamId(), &key_);
    ASSERT_TRUE(done) << done.error();
  }

  std::string downloaded, installed;
  desktop::SigningKey key_;
};

TEST_F(HandOff, ACopyRunFromDownloadsHandsOverToTheInstalledCopy) {
  ASSERT_TRUE(app_.start(executable(downloaded), {}, env()));
  EXPECT_EQ(exitStatus(), 0) << app_.errorOutput();
  EXPECT_TRUE(waitUntil([&] { return installedPid() > 0; }, 60s)) << "lock: " << lockHolder();
}

TEST_F(HandOff, TheLoginItemMovesToTheInstalledCopy) {
  const std::string autostart = home + "/.config/autostart";
  ASSERT_EQ(desktop::makeAutostartLoginItem({autostart, executable(downloaded)})->registerItem(),
            std::nullopt);
  ASSERT_TRUE(app_.start(executable(downloaded), {}, env()));
  EXPECT_EQ(exitStatus(), 0) << app_.errorOutput();
  EXPECT_TRUE(waitUntil([&] { return installedPid() > 0; }, 60s)) << "lock: " << lockHolder();
  const std::string entry = readAll(autostart + "/" + std::string(desktop::kAutostartEntryName));
  EXPECT_NE(entry.find(executable(installed)), std::string::npos) << entry;
  EXPECT_EQ(entry.find(executable(downloaded)), std::string::npos) << entry;
}

TEST_F(HandOff, AnInstalledCopyForAnotherDriverIsLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(installedExpects(std::string(64, 'b')));
  ASSERT_TRUE(app_.start(executable(downloaded), {}, env()));
  EXPECT_TRUE(waitUntil([&] { return lockHolder() == std::to_string(app_.pid()) + "\n"; }, 20s))
      << "lock: " << lockHolder();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(app_.running());
  EXPECT_EQ(installedPid(), 0);
}

TEST_F(HandOff, AnExplicitNoncanonicalRunDoesNotLookAtTheInstalledCopy) {
  ASSERT_TRUE(app_.start(executable(downloaded), {"--allow-noncanonical-run"}, env()));
  EXPECT_TRUE(waitUntil([&] { return lockHolder() == std::to_string(app_.pid()) + "\n"; }, 20s))
      << "lock: " << lockHolder();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(app_.running());
  EXPECT_EQ(installedPid(), 0);
}

}  // namespace
}  // namespace ostrel::app::harness
