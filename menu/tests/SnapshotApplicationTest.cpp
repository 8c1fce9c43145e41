/*
 * Drives a real StatusMenu with hand-made MenuSnapshot values and reads back what it shows: row
 * states and titles, the status card, the texts written to the user defaults and the number of
 * device submenu rebuilds. Most tests start from playing(), change a few fields, pass the result
 * to applySnapshot and then look at the menu. State that does not travel in a snapshot, such as
 * the notice, the shutdown flag and the login item, is set on the shared TestShell instead. The
 * last two tests need no menu and check plain functions for the login row.
 */
#include <gtest/gtest.h>

#include "common/Localization.h"
#include "menu/StatusMenu.h"
#include "menu/tests/MenuTestSupport.h"
#include "menu/tests/TestShell.h"
#include "platform/hotkeys/KeyCodes.h"
#include "platform/ui/Application.h"
#include "platform/ui/Testing.h"

namespace ostrel::menu {
namespace {

// The 512-frame default matters to the rebuild test, which sets one device to 256 and needs that
// to count as a difference.
audio::Device device(const std::string& uid, const std::string& name, std::uint32_t buffer = 512) {
  audio::Device d = testing::target(uid, name, 8).device;
  d.bufferFrameSize = buffer;
  return d;
}

// Volume control on, the engine playing on Studio 8, Alpha 4 also listed.
MenuSnapshot playing() {
  // The result is a complete state, so a test can call this again to get back to a known start
  // instead of undoing its own changes.
  MenuSnapshot s = testing::engineOn("studio", "Studio 8");
  s.targetSampleRate = 48000;
  s.devices = {device("studio", "Studio 8"), device("alpha", "Alpha 4")};
  // Parallel to devices: the reason at index i belongs to the device at index i. A test that
  // reorders one list has to reorder the other in the same way.
  s.routeReasons = {{kEngineTargetHelp, "Studio 8"}, {kEngineTargetHelp, "Alpha 4"}};
  return s;
}

// The menu works on shell_ itself, not on a copy of its values: tests set fields of shell_ after
// construction and expect the menu to notice. shell_ is therefore declared before menu_, so that
// it is destroyed after it.
class SnapshotApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result is dropped because the call is made for its effect: the application object is
    // there before the first menu is built.
    ui::Application::shared();
    defaults_ = foundation::UserDefaults::standard();
    menu_ = std::make_unique<StatusMenu>(shell_, defaults_, 4242);
    menu_->configureApplicationMenus(true, false);
    // The refresher just counts, so rebuilds_ tells how often the menu asked for new device
    // submenus, not what would be in them.
    menu_->setDeviceMenusRefresher([this](const MenuSnapshot&) { ++rebuilds_; });
  }
  std::string interfaceLine() const { return menu_->onboardingStatusInterface(); }

  testing::LocalizedBundle bundle_;
  // The same store is handed to the menu, which writes its runtime texts there. The tests read
  // them back under kRuntimeDetailKey and kRuntimeStatusKey.
  std::shared_ptr<foundation::UserDefaults> defaults_;
  testing::TestShell shell_;
  // Held by pointer so that a test can throw the menu away and build a new one, which the login
  // row test does for each of its cases.
  std::unique_ptr<StatusMenu> menu_;
  int rebuilds_ = 0;
};

// The snapshot s is changed in place from step to step, so each applySnapshot is compared with the
// state left by the step before. The counter runs 1, 1, 2, 3 and then goes up by one for each of
// the four changes in the loop.
TEST_F(SnapshotApplicationTest, DeviceMenusAreRebuiltOnlyWhenTheirContentChanges) {
  MenuSnapshot s = playing();
  menu_->applySnapshot(s);
  EXPECT_EQ(rebuilds_, 1) << "the first snapshot always rebuilds";
  menu_->applySnapshot(s);
  EXPECT_EQ(rebuilds_, 1) << "an identical one does not";

  // Both lists are swapped so that the reasons stay with their devices. From here on index 0 is
  // Alpha 4 and index 1 is Studio 8.
  std::swap(s.devices[0], s.devices[1]);
  std::swap(s.routeReasons[0], s.routeReasons[1]);
  menu_->applySnapshot(s);
  EXPECT_EQ(rebuilds_, 2) << "a reordered list does";

  // After the swap this is Studio 8, which goes from 512 to 256 frames.
  s.devices[1].bufferFrameSize = 256;
  menu_->applySnapshot(s);
  EXPECT_EQ(rebuilds_, 3) << "a changed buffer size does";

  // The changes pile up in s, so each one has to differ from what is already there. The rate goes
  // from 48000 to 44100, for example, and the reason at index 0, now Alpha 4's, goes from the
  // engine help to the native help. A change to a value already set would not rebuild.
  for (auto change : std::vector<std::function<void(MenuSnapshot&)>>{
           [](MenuSnapshot& m) { m.outputLeft = 3, m.outputRight = 4; },
           [](MenuSnapshot& m) { m.targetSampleRate = 44100; },
           [](MenuSnapshot& m) { m.activeTargetUID = "alpha"; },
           [](MenuSnapshot& m) { m.routeReasons[0].helpText = kNativeTargetHelp; },
       }) {
    const int before = rebuilds_;
    change(s);
    menu_->applySnapshot(s);
    EXPECT_EQ(rebuilds_, before + 1);
  }

  const int before = rebuilds_;
  // The status is not part of what the device submenus show, so the counter stands still. The new
  // text still has to reach the card, with its "Status: " prefix, and the stored detail, where the
  // shortcut list follows it.
  s.view.status = controller::Status::interfaceDisconnected;
  s.statusText = "Interface disconnected";
  menu_->applySnapshot(s);
  EXPECT_EQ(rebuilds_, before) << "a new status alone leaves the submenus";
  EXPECT_EQ(menu_->statusCardView()->statusLabel().text(), "Status: Interface disconnected");
  EXPECT_EQ(defaults_->stringFor(kRuntimeDetailKey), "Interface disconnected · Shortcuts ⌃⌥⌘V/M/B/N");
}

TEST_F(SnapshotApplicationTest, InterfaceLine) {
  struct Case {
    const char* name;
    std::function<void(MenuSnapshot&)> change;
    const char* shown;
  };
  // With volume control on, the active UID must belong to one listed device, otherwise the line is
  // "-". With it off, the active name is shown even if two devices share the UID. The fallback
  // flag replaces the active name with "Mac speakers" unless the built-in speakers are themselves
  // the saved target, because then nothing has been replaced. An empty name gives "-".
  const Case cases[] = {
      {"the active target once", [](MenuSnapshot&) {}, "Studio 8"},
      {"the active UID on two devices while on",
       [](MenuSnapshot& s) { s.devices[1].uid = "studio"; }, "-"},
      {"the active UID on two devices while off",
       [](MenuSnapshot& s) { s.devices[1].uid = "studio", s.volumeEnabled = false; }, "Studio 8"},
      {"built-in speakers saved and active with the fallback flag",
       [](MenuSnapshot& s) {
         s.activeTargetUID = s.savedTargetUID = "BuiltInSpeakerDevice";
         s.activeTargetName = "MacBook Pro Speakers";
         s.view.speakerFallback = true;
       },
       "MacBook Pro Speakers"},
      {"fallback with another saved target",
       [](MenuSnapshot& s) {
         s.activeTargetUID = "BuiltInSpeakerDevice";
         s.activeTargetName = "MacBook Pro Speakers";
         s.view.speakerFallback = true;
       },
       "Mac speakers"},
      {"no name", [](MenuSnapshot& s) { s.activeTargetName.clear(); }, "-"},
  };
  for (const Case& c : cases) {
    // A fresh snapshot per case keeps the changes of one row out of the next.
    MenuSnapshot s = playing();
    c.change(s);
    menu_->applySnapshot(s);
    EXPECT_EQ(interfaceLine(), c.shown) << c.name;
  }
  // Switched after the loop, because the table above expects English texts.
  bundle_.setLanguage("de");
  MenuSnapshot s = playing();
  // activeTargetName is still "Studio 8" here, so a line that merely copied the name would fail
  // the check below. The expected text is looked up with CRL in the same language instead of being
  // written out.
  s.activeTargetUID = "BuiltInSpeakerDevice";
  s.view.speakerFallback = true;
  menu_->applySnapshot(s);
  EXPECT_EQ(interfaceLine(), CRL("Mac speakers")) << "the fallback name goes through the string table";
}

// Three of the four combinations are tried: on without controls leaves the row enabled, off
// without controls disables it, off with controls enables it again. The row is thus usable if
// either the controls are available or there is something to switch off, while the target, output
// pair and mono rows go grey at once.
TEST_F(SnapshotApplicationTest, WithoutControlsTheVolumeRowOnlySwitchesOff) {
  MenuSnapshot s = playing();
  s.view.controlsAvailable = false;
  menu_->applySnapshot(s);
  EXPECT_TRUE(menu_->volumeToggleItem()->isEnabled()) << "a running volume control can be switched off";
  EXPECT_FALSE(menu_->targetRootItem()->isEnabled());
  EXPECT_FALSE(menu_->outputPairRootItem()->isEnabled());
  EXPECT_FALSE(menu_->monoItem()->isEnabled());
  s.volumeEnabled = false;
  menu_->applySnapshot(s);
  EXPECT_FALSE(menu_->volumeToggleItem()->isEnabled());
  s.view.controlsAvailable = true;
  menu_->applySnapshot(s);
  EXPECT_TRUE(menu_->volumeToggleItem()->isEnabled());
}

// The detail is a list joined with " · ": status, shortcut list, refused global keys, refused
// output pair keys, refused interface keys and last the notice of the shell. A group without a
// refusal leaves no gap, as the first check shows.
TEST_F(SnapshotApplicationTest, RuntimeDetailNamesTheNoticesInOrder) {
  menu_->applySnapshot(playing());
  EXPECT_EQ(defaults_->stringFor(kRuntimeDetailKey), "Active · Shortcuts ⌃⌥⌘V/M/B/N");
  // ⌃⌥⌘V and Alpha 4's ⌃⌥⌘E are taken by another application.
  auto keys = std::make_shared<hotkeys::FakeHotKeys>();
  // Refusals are set up before the service is given to the menu, so that they are in force when
  // configureHotKeys registers the keys.
  keys->failRegistrations(hotkeys::x11KeyCodeForVirtualKey(9), hotkeys::Status::AlreadyTaken);
  keys->failRegistrations(hotkeys::x11KeyCodeForVirtualKey(14), hotkeys::Status::AlreadyTaken);
  menu_->setHotKeyService(keys);
  menu_->configureHotKeys();
  // Read from the shell when the next snapshot is applied, so it has to be set before that call.
  shell_.notice = "Mono could not be applied to the live audio path";
  menu_->applySnapshot(playing());
  EXPECT_EQ(defaults_->stringFor(kRuntimeDetailKey),
            "Active · Shortcuts ⌃⌥⌘V/M/B/N · Global shortcuts unavailable: ⌃⌥⌘V (-9878) · Interface shortcuts "
            "unavailable: ⌃⌥⌘E · Mono could not be applied to the live audio path");
  // ⌃⌥⌘1 taken as well: the pair notice stands between the two.
  keys->failRegistrations(hotkeys::x11KeyCodeForVirtualKey(18), hotkeys::Status::AlreadyTaken);
  // Makes the menu register its keys again, so that the refusal added just above takes effect. The
  // two earlier refusals still hold and must show up again.
  menu_->keyboardLayoutDidChange();
  menu_->applySnapshot(playing());
  EXPECT_EQ(defaults_->stringFor(kRuntimeDetailKey),
            "Active · Shortcuts ⌃⌥⌘V/M/B/N · Global shortcuts unavailable: ⌃⌥⌘V (-9878) · Output shortcuts "
            "unavailable: ⌃⌥⌘1 · Interface shortcuts unavailable: ⌃⌥⌘E · Mono could not be applied to the live "
            "audio path");
  // This is the one test that installs a hot key service, and it retires the event sources of the
  // menu before the fixture is torn down.
  menu_->retireMenuEventSources();
}

// An optimistic snapshot shows the expected result of a click before the controller has confirmed
// it. The rows and the logo follow the guess, while the card, the reconnect title and the stored
// status keep what the last full snapshot gave them.
TEST_F(SnapshotApplicationTest, AnOptimisticSnapshotChangesCheckEffectRowsAndLogoOnly) {
  menu_->applySnapshot(playing());
  // Recorded from the full snapshot, so the later comparisons do not depend on the exact texts.
  const std::string card = menu_->statusCardView()->statusLabel().text();
  const std::string reconnect = menu_->reconnectItem()->title();
  const auto runtime = defaults_->stringFor(kRuntimeStatusKey);
  const int rebuilds = rebuilds_;

  MenuSnapshot guess = playing();
  guess.volumeEnabled = false;
  guess.mono = true;
  guess.bassMode = BassMode::night;
  // Text and status differ from playing() on purpose: if the guess leaked into the card or the
  // stored status, the comparisons below would notice.
  guess.statusText = "Volume control off · Mac speakers";
  guess.view.status = controller::Status::off;
  menu_->applyOptimisticMenuSnapshot(guess, false, true);
  EXPECT_EQ(menu_->volumeToggleItem()->state(), ui::ItemState::Off);
  EXPECT_EQ(menu_->monoItem()->state(), ui::ItemState::On);
  EXPECT_EQ(menu_->bassNightItem()->state(), ui::ItemState::On);
  EXPECT_EQ(menu_->statusImage().strength, 0.48);
  EXPECT_EQ(menu_->statusCardView()->statusLabel().text(), card);
  EXPECT_EQ(menu_->reconnectItem()->title(), reconnect);
  EXPECT_EQ(defaults_->stringFor(kRuntimeStatusKey), runtime);
  EXPECT_EQ(rebuilds_, rebuilds);
  // The guess replaces the stored snapshot although the card still shows the old text, so the two
  // can disagree until the next full applySnapshot.
  EXPECT_FALSE(menu_->lastSnapshot()->volumeEnabled) << "the guess is the latest state";

  // The same guess a second time: no device content has changed, so the rebuild comes from the
  // first flag alone.
  menu_->applyOptimisticMenuSnapshot(guess, true, false);
  EXPECT_EQ(rebuilds_, rebuilds + 1) << "the refresh flag rebuilds the submenus";
}

// The two gates differ in what they need. Audio actions are allowed until a snapshot says that the
// controls are unavailable, so they are open before the first one. DSP actions need a snapshot,
// and one that is functional as well as controllable.
TEST_F(SnapshotApplicationTest, Gates) {
  EXPECT_TRUE(menu_->audioActionsAllowed()) << "no snapshot yet";
  EXPECT_FALSE(menu_->dspActionsAllowed());
  menu_->applySnapshot(playing());
  EXPECT_TRUE(menu_->audioActionsAllowed());
  EXPECT_TRUE(menu_->dspActionsAllowed());
  MenuSnapshot s = playing();
  s.functional = false;
  menu_->applySnapshot(s);
  EXPECT_FALSE(menu_->dspActionsAllowed());
  s = playing();
  s.view.controlsAvailable = false;
  menu_->applySnapshot(s);
  EXPECT_FALSE(menu_->audioActionsAllowed());
  EXPECT_FALSE(menu_->dspActionsAllowed());
  menu_->applySnapshot(playing());
  // No snapshot is applied after this, so both gates have to ask the shell at the moment of the
  // call.
  shell_.shutting = true;
  EXPECT_FALSE(menu_->audioActionsAllowed());
  EXPECT_FALSE(menu_->dspActionsAllowed());
}

// An installed copy can use the row in every status listed here. Another copy can use it just for
// statuses enabled and requires-approval, where there is a registration to deal with, and its
// title points to the installed copy unless the item is plainly enabled. If the status is unknown,
// the development copy shows the plain title, greyed out.
TEST_F(SnapshotApplicationTest, LaunchAtLoginRowFollowsTheCopyAndTheStatus) {
  struct Case {
    RunningBundle bundleClass;
    int status;
    // Decides whether the shell has a login item at all. When false, the status column is used in
    // the failure message alone.
    bool known;
    bool enabled;
    ui::ItemState state;
    const char* title;
  };
  const Case cases[] = {
      {RunningBundle::installed, desktop::kLoginItemNotRegistered, false, true, ui::ItemState::Off, "Launch at Login"},
      {RunningBundle::installed, desktop::kLoginItemEnabled, true, true, ui::ItemState::On, "Launch at Login"},
      {RunningBundle::installed, desktop::kLoginItemRequiresApproval, true, true, ui::ItemState::Mixed,
       "Launch at Login (Approval Required)…"},
      {RunningBundle::development, desktop::kLoginItemNotRegistered, false, false, ui::ItemState::Off, "Launch at Login"},
      {RunningBundle::development, desktop::kLoginItemNotRegistered, true, false, ui::ItemState::Off, "Launch at Login (Open Corvale)"},
      {RunningBundle::development, desktop::kLoginItemEnabled, true, true, ui::ItemState::On, "Launch at Login"},
      {RunningBundle::unresolved, desktop::kLoginItemRequiresApproval, true, true, ui::ItemState::Mixed, "Launch at Login (Open Corvale)…"},
      {RunningBundle::development, desktop::kLoginItemNotFound, true, false, ui::ItemState::Off, "Launch at Login (Open Corvale)"},
  };
  for (const Case& c : cases) {
    shell_.bundleClass = c.bundleClass;
    auto login = std::make_shared<desktop::FakeLoginItem>();
    login->statusValue = c.status;
    shell_.login = c.known ? login : nullptr;  // read when the menu is built
    // The old menu goes before the new one is built. Assigning straight away would build the
    // second menu while the first is still alive on the same shell and defaults.
    menu_.reset();
    menu_ = std::make_unique<StatusMenu>(shell_, defaults_, 4242);
    menu_->configureApplicationMenus(true, false);
    EXPECT_EQ(menu_->launchAtLoginStatusKnown(), c.known);
    menu_->applySnapshot(playing());
    // The cases have no names, so bundle class and status are printed to identify the failing row.
    EXPECT_EQ(menu_->launchAtLoginItem()->isEnabled(), c.enabled) << static_cast<int>(c.bundleClass) << " " << c.status;
    EXPECT_EQ(menu_->launchAtLoginItem()->state(), c.state) << static_cast<int>(c.bundleClass) << " " << c.status;
    EXPECT_EQ(menu_->launchAtLoginItem()->title(), c.title) << static_cast<int>(c.bundleClass) << " " << c.status;
  }
}

TEST_F(SnapshotApplicationTest, ChoosingASubmenuRowClosesTheWholeMenu) {
  menu_->mainMenu()->popUp({1500, 30});
  ui::testing::processEvents(std::chrono::milliseconds(30));
  // Highlighting the row and pressing Right opens the submenu as a keyboard user would. Events are
  // processed after each input because the menu reacts to them asynchronously.
  menu_->mainMenu()->highlightItem(menu_->bassItem());
  ui::testing::pressKey({114, ""}, ui::testing::NamedKey::Right);
  ui::testing::processEvents(std::chrono::milliseconds(100));
  // Fatal if it fails, since the click below needs an open submenu.
  ASSERT_TRUE(menu_->bassMenu()->isOpen());
  EXPECT_EQ(menu_->bassMenu()->supermenu(), menu_->mainMenu());
  ui::View* night = menu_->bassNightItem()->view();
  ASSERT_NE(night, nullptr);
  // The click goes to the row's own view, at half its height so that it lands inside whatever the
  // row height is.
  ui::testing::click(*night, {20, night->bounds().height / 2});
  ui::testing::processEvents(std::chrono::milliseconds(50));
  EXPECT_FALSE(menu_->bassMenu()->isOpen());
  EXPECT_FALSE(menu_->mainMenu()->isOpen());
}

// Here the function is called directly, so the help text can be checked too. A development copy
// with the item enabled keeps the plain title, and just the help differs from the installed copy.
// For an installed copy, not-found reads the same as enabled.
TEST(LaunchAtLoginPresentation, Table) {
  // Has to live as long as the lookups below, which expect its English texts.
  testing::LocalizedBundle bundle;
  struct Case {
    RunningBundle bundleClass;
    int status;
    const char* title;
    const char* help;
  };
  const Case cases[] = {
      {RunningBundle::installed, desktop::kLoginItemRequiresApproval, "Launch at Login (Approval Required)…",
       "Open macOS Login Items settings to approve Corvale."},
      {RunningBundle::installed, desktop::kLoginItemEnabled, "Launch at Login", "Start Corvale automatically when you start your Mac."},
      {RunningBundle::installed, desktop::kLoginItemNotFound, "Launch at Login", "Start Corvale automatically when you start your Mac."},
      {RunningBundle::development, desktop::kLoginItemRequiresApproval, "Launch at Login (Open Corvale)…",
       "Open Corvale from Applications to manage Launch at Login."},
      {RunningBundle::development, desktop::kLoginItemEnabled, "Launch at Login",
       "Open Corvale from Applications to finish setting up Launch at Login."},
      {RunningBundle::unresolved, desktop::kLoginItemNotRegistered, "Launch at Login (Open Corvale)",
       "Open Corvale from Applications to manage Launch at Login."},
  };
  for (const Case& c : cases) {
    const auto p = launchAtLoginPresentation(c.bundleClass, c.status);
    EXPECT_EQ(p.title, c.title) << static_cast<int>(c.bundleClass) << " " << c.status;
    EXPECT_EQ(p.help, c.help) << static_cast<int>(c.bundleClass) << " " << c.status;
  }
  EXPECT_EQ(launchAtLoginUnavailableText(), "Launch at Login is off. Turn it on again in Corvale");
}

// Not-found and a number outside the known statuses, here -7, both become other, so code that sees
// the policy status cannot tell them apart.
TEST(LaunchAtLoginPolicyStatus, MapsTheLoginItemStatus) {
  EXPECT_EQ(launchAtLoginPolicyStatus(desktop::kLoginItemEnabled), LaunchAtLoginPolicyStatus::enabled);
  EXPECT_EQ(launchAtLoginPolicyStatus(desktop::kLoginItemRequiresApproval),
            LaunchAtLoginPolicyStatus::requiresApproval);
  EXPECT_EQ(launchAtLoginPolicyStatus(desktop::kLoginItemNotRegistered), LaunchAtLoginPolicyStatus::notRegistered);
  EXPECT_EQ(launchAtLoginPolicyStatus(desktop::kLoginItemNotFound), LaunchAtLoginPolicyStatus::other);
  EXPECT_EQ(launchAtLoginPolicyStatus(-7), LaunchAtLoginPolicyStatus::other);
}

}  // namespace
}  // namespace ostrel::menu
