/*
 * Drives a StatusMenu through its Output Pair and Target Device submenus, the queue of level edits
 * and the rename alert, with the shell, windows and clock under the test's control. A test applies
 * a snapshot, clicks a row or calls the menu, and the completion of the control request that
 * follows lands in the shell's queue. The test then answers yes or no and checks the rows, the
 * recorded displays, the notice or the stored settings. Delays pass when the manual clock is
 * advanced. Applying a snapshot empties that queue, so a request whose result matters has to be
 * answered first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "common/Localization.h"
#include "menu/LevelEdits.h"
#include "menu/ModeToggleOSD.h"
#include "menu/OutputPairMenu.h"
#include "menu/OutputPairRow.h"
#include "menu/ShortcutKeys.h"
#include "menu/StatusMenu.h"
#include "menu/tests/MenuTestSupport.h"
#include "menu/tests/TrackingTestSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/simaudio/Hal.h"
#include "platform/ui/Application.h"
#include "platform/ui/Testing.h"
#include "platform/ui/Window.h"
#include "settings/OutputPairs.h"

namespace ostrel::menu {
namespace {

using namespace std::chrono_literals;

// Holds every control request until the test answers it.
class HeldShell : public ControlRole,
                  public TerminationRole,
                  public NoticeRole,
                  public LoginItemRole,
                  public AboutRole,
                  public OnboardingRole,
                  public UpdatesRole {
 public:
  // The operation itself is not run and no controller is touched: just its completion is kept, and
  // the test's answer stands for the result. With `immediate` the completion runs before this call
  // returns, so the caller is re-entered while it is still sending.
  void performControl(std::function<bool(controller::Controller&)>, std::function<void(bool)> completion) override {
    if (immediate) {
      if (completion) completion(false);
      return;
    }
    pending.push_back(std::move(completion));
  }
  // Answers the oldest request.
  void answer(bool result) {
    // A failed assertion here leaves this helper alone; the calling test goes on. The completion
    // is taken off the queue before it runs because it may send the next waiting edit, which
    // appends to the same queue. The counts a test reads afterwards then show just what is still
    // held.
    ASSERT_FALSE(pending.empty());
    auto completion = std::move(pending.front());
    pending.pop_front();
    if (completion) completion(result);
  }
  bool terminationStarted() const override { return false; }
  bool terminationReplied() const override { return false; }
  bool shuttingDown() const override { return shutting; }
  bool relaunchScheduled() const override { return leaving; }
  const std::string& uiNotice() const override { return notice; }
  void setUiNotice(std::string n) override { notice = std::move(n); }
  void recordDiagnostic(const controller::Event& event) override {
    // Events of other categories are dropped, so `displays` can be compared as a whole list.
    if (event.category == "osd") displays.push_back(event.text);
  }
  std::shared_ptr<dispatch::Clock> clock() const override { return displayClock; }
  RunningBundle runningBundleClass() const override { return RunningBundle::installed; }
  bool staleLoginItemDiagnostic() const override { return false; }
  void terminate() override {}
  void showAboutAndSupport() override {}
  void exportSupportReport() override {}

  std::deque<std::function<void(bool)>> pending;
  bool shutting = false;
  bool leaving = false;  // the display gate refuses
  std::vector<std::string> displays;  // the displays the gate let through
  std::shared_ptr<dispatch::Clock> displayClock;
  bool immediate = false;  // answers "no" at once, as without a control queue
  std::string notice;
};

audio::Device device(const std::string& uid, const std::string& name, std::uint32_t channels) {
  return testing::target(uid, name, channels).device;
}

// The built-in transport type is what matters to the target tests: with this device listed the
// slots start at 1, without it slot 1 stays empty and the first device gets 2.
audio::Device speakers() {
  audio::Device d = device("BuiltInSpeakerDevice", "Mac Speakers", 2);
  d.transportType = simaudio::transport::kBuiltIn;
  return d;
}

class DeviceMenusTest : public ::testing::Test {
 protected:
  // Builds the menu around the scripted parts. The shell has its clock before the menu is
  // constructed, and the menu's own timers get the same one, so a single advance moves them all.
  void SetUp() override {
    ui::Application::shared();
    defaults_ = foundation::UserDefaults::standard();
    clock_ = std::make_shared<dispatch::ManualClock>();
    shell_.displayClock = clock_;
    menu_ = std::make_unique<StatusMenu>(shell_, defaults_, 4242);
    auto windows = std::make_unique<testing::ScriptedWindows>(windowLog_);
    // The menu takes ownership of the window system in the move below, so the plain pointer is
    // fetched first. It is good for as long as `menu_` lives.
    windows_ = windows.get();
    menu_->setTrackingWindowSystemForTesting(std::move(windows), clock_);
    menu_->configureApplicationMenus(true, false);
    menu_->setDeviceMenuClock(clock_);
    // The keyboard layout source and the letters cached from it are global, not part of the menu.
    // One test installs a French layout, so both are reset here to keep it from changing the keys
    // the next test sees.
    menu::setKeyboardLayoutSource({});
    menu::invalidateShortcutLetterKeys();
  }
  void TearDown() override {
    // Requests still held answer "no" so nothing outlives the menu.
    while (!shell_.pending.empty()) shell_.answer(false);
  }

  // An active engine snapshot on `devices`, the active one `active`, pair left-right.
  MenuSnapshot snapshot(std::vector<audio::Device> devices, const std::string& active, std::uint32_t left = 1,
                        std::uint32_t right = 2) {
    return testing::activeSnapshot(std::move(devices), active, left, right);
  }
  // Shows `s` and then drops every held completion without running it, including one the test sent
  // earlier. A level edit in flight would so stay unanswered; answer it before applying.
  void apply(const MenuSnapshot& s) {
    menu_->applySnapshot(s);
    shell_.pending.clear();  // the fresh-view request of an open menu, if any
    // The first route-ready snapshot announces volume control; not looked at here.
    std::erase(shell_.displays, std::string("Corvale on (startup)"));
  }
  // The pair rows' channels, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairRows() const {
    // Items that carry no pair, such as the separator, the rename item and the disabled
    // placeholder, give no intent and are skipped. An empty result so means no pair is offered,
    // not an empty menu.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
    for (const auto& item : menu_->outputPairMenu()->items())
      if (auto intent = outputPairIntentValues(item->representedObject())) rows.emplace_back(intent->left, intent->right);
    return rows;
  }
  // The pointer belongs to the current build of the submenu. After a rebuild the item must be
  // looked up again; several tests compare the old and new pointers to tell whether a rebuild took
  // place.
  ui::MenuItem* pairItem(std::uint32_t left, std::uint32_t right) const {
    for (const auto& item : menu_->outputPairMenu()->items()) {
      auto intent = outputPairIntentValues(item->representedObject());
      if (intent && intent->left == left && intent->right == right) return item.get();
    }
    return nullptr;
  }
  CorvaleOutputPairMenuRow* pairRow(std::uint32_t left, std::uint32_t right) const {
    ui::MenuItem* item = pairItem(left, right);
    return item ? dynamic_cast<CorvaleOutputPairMenuRow*>(item->view()) : nullptr;
  }
  // Pops the status menu up, runs `during` while it is open, then closes it.
  void whileOpen(const std::function<void()>& during) {
    // The script runs inside showStatusMenu(), so `during` has finished when whileOpen returns. It
    // calls the open and close callbacks itself, which puts the menu into the tracking state that
    // key equivalents depend on. The queue is emptied after opening so that `during` counts its
    // own requests alone.
    windows_->script = [this, during](ui::Menu&, double, double) {
      menu_->menuWillOpen(*menu_->mainMenu());
      shell_.pending.clear();  // the fresh-view request
      during();
      menu_->menuDidClose(*menu_->mainMenu());
    };
    menu_->showStatusMenu();
    windows_->script = nullptr;
  }
  // Loads from the defaults on each call, so a test sees what was stored and not what the menu
  // remembers.
  settings::Snapshot saved() const { return settings::load(defaults_.get()); }
  // How many target displays the gate let through; the last one's text.
  std::size_t targetDisplays() const {
    return static_cast<std::size_t>(std::count(shell_.displays.begin(), shell_.displays.end(), "Target Device (user)"));
  }
  // The title stays after a display, so an unchanged title is how a test sees that a later one was
  // refused.
  std::string shown() { return menu_->modeToggleOSD().title(); }

  testing::LocalizedBundle bundle_;
  std::shared_ptr<foundation::UserDefaults> defaults_;
  std::shared_ptr<dispatch::ManualClock> clock_;
  HeldShell shell_;
  std::vector<std::string> windowLog_;
  testing::ScriptedWindows* windows_ = nullptr;
  // Declared last and therefore destroyed first: the menu refers to the shell, and its window
  // system to the log, both of which must still exist while it goes.
  std::unique_ptr<StatusMenu> menu_;
};

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// ---- Output Pair submenu

TEST_F(DeviceMenusTest, PairChoicesFollowTheActiveDevice) {
  apply(snapshot({device("duo", "Duo", 2)}, "duo"));
  EXPECT_EQ(pairRows(), (Pairs{{1, 2}}));
  auto wide = device("wide", "Wide", 70);
  // Rows stop at channel 64: 70 channels would make 35 pairs, but 32 are listed and the last is
  // 63-64.
  apply(snapshot({wide}, "wide"));
  ASSERT_EQ(pairRows().size(), 32u);
  EXPECT_EQ(pairRows().back(), (std::pair<std::uint32_t, std::uint32_t>{63, 64}));
  auto eight = device("studio", "Studio 8", 8);
  // The preferred pair 2-3 overlaps two ordinary pairs. It is added in channel order and replaces
  // neither, giving five rows for eight channels.
  eight.preferredLeft = 2;
  eight.preferredRight = 3;
  apply(snapshot({eight}, "studio", 3, 4));
  EXPECT_EQ(pairRows(), (Pairs{{1, 2}, {2, 3}, {3, 4}, {5, 6}, {7, 8}}));
  // The selected pair is checked; the rename item closes the menu.
  EXPECT_EQ(pairItem(3, 4)->state(), ui::ItemState::On);
  EXPECT_EQ(pairItem(1, 2)->state(), ui::ItemState::Off);
  EXPECT_EQ(pairRow(3, 4)->checkmarkLabel().text(), "✓");
  const auto& items = menu_->outputPairMenu()->items();
  EXPECT_TRUE(items[items.size() - 2]->isSeparator());
  EXPECT_EQ(items.back()->title(), "Rename Selected Output Pair…");
  EXPECT_GE(menu_->outputPairMenu()->minimumWidth(), 490);
}

// No channels or one give no pair, even with 1-2 preferred. 65 channels and the largest 32-bit
// count both stop at 32 rows, and a preferred 65-66 lies past that limit and adds none. On 8
// channels 3-3 and 0-0 are ignored, leaving 4. A reversed 2-1 on 2 channels is a pair of its own,
// so 1-2 and 2-1 make 2 rows.
TEST_F(DeviceMenusTest, BadChannelCountsAndPreferredPairs) {
  struct Case {
    std::uint32_t channels, prefLeft, prefRight;
    std::size_t rows;
  } cases[] = {{0, 1, 2, 0}, {1, 1, 2, 0}, {65, 0, 0, 32}, {4294967295u, 65, 66, 32}, {8, 3, 3, 4}, {8, 0, 0, 4},
               {2, 2, 1, 2}};
  for (const Case& c : cases) {
    auto d = device("x", "X", c.channels);
    d.preferredLeft = c.prefLeft;
    d.preferredRight = c.prefRight;
    apply(snapshot({d}, "x"));
    EXPECT_EQ(pairRows().size(), c.rows) << c.channels << " " << c.prefLeft << "-" << c.prefRight;
  }
}

TEST_F(DeviceMenusTest, NoActiveTargetLeavesOneDisabledRow) {
  // An empty UID and one that no listed device has end the same way: a single placeholder that
  // cannot be clicked.
  for (const std::string& active : {std::string(), std::string("gone")}) {
    apply(snapshot({device("studio", "Studio 8", 8)}, active));
    const auto& items = menu_->outputPairMenu()->items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->title(), "No active interface");
    EXPECT_FALSE(items[0]->isEnabled());
  }
  // Two listed devices sharing the active UID count as none.
  apply(snapshot({device("twin", "A", 2), device("twin", "B", 2)}, "twin"));
  ASSERT_EQ(menu_->outputPairMenu()->items().size(), 1u);
}

// Picking the selected pair shows the display at once; another pair has to succeed first. The
// device name shown later holds "%@" to prove that a stored name is inserted as text and not read
// as a format.
TEST_F(DeviceMenusTest, PickingPairs) {
  apply(snapshot({device("studio", "Studio 8", 8)}, "studio", 1, 2));
  // The selected pair again: the display only.
  pairItem(1, 2)->performAction();
  EXPECT_TRUE(shell_.pending.empty());
  EXPECT_EQ(shell_.displays, (std::vector<std::string>{"Output Pair Outputs 1-2 (user)"}));
  EXPECT_EQ(shown(), "Outputs 1-2");
  // Another pair: one request, the display after success.
  pairItem(3, 4)->performAction();
  ASSERT_EQ(shell_.pending.size(), 1u);
  shell_.answer(true);
  EXPECT_EQ(shell_.displays.back(), "Output Pair Outputs 3-4 (user)");
  EXPECT_EQ(shown(), "Outputs 3-4");
  pairItem(5, 6)->performAction();
  shell_.answer(false);
  // The count is still 2, from the picks of 1-2 and 3-4: the refused request for 5-6 added no
  // display.
  EXPECT_EQ(shell_.displays.size(), 2u);
  // A display the gate refuses is not shown.
  shell_.leaving = true;
  // The yes to 3-4 did not move the selection, since that comes with a snapshot and none was
  // applied. 1-2 is still the selected pair, so picking it here and below goes straight to the
  // display without a request.
  pairItem(1, 2)->performAction();
  EXPECT_EQ(shell_.displays.size(), 2u);
  EXPECT_EQ(shown(), "Outputs 3-4");
  // The stored name shows beside the channels, read when the display shows.
  shell_.leaving = false;
  ASSERT_TRUE(settings::saveOutputPairName(defaults_.get(), "studio", 1, 2, "Desk %@"));
  pairItem(1, 2)->performAction();
  EXPECT_EQ(shown(), menu::outputPairToastTitle("Outputs 1-2", "Desk %@"));
  EXPECT_NE(shown().find("Desk %@"), std::string::npos);
}

// A pick is checked against the current device when it is made. Refused here are another UID,
// channels above 64, channels 9-10 on a device with 8, a pair of equal channels, zeros and an
// empty UID. None sends a request or shows a display, and no rebuild is left waiting.
TEST_F(DeviceMenusTest, StalePicksOnlyRebuild) {
  apply(snapshot({device("studio", "Studio 8", 8)}, "studio"));
  menu_->selectOutputPairForUID("other", 3, 4);
  menu_->selectOutputPairForUID("studio", 65, 66);
  menu_->selectOutputPairForUID("studio", 9, 10);
  menu_->selectOutputPairForUID("studio", 3, 3);
  menu_->selectOutputPairForUID("studio", 0, 0);
  menu_->selectOutputPairForUID("", 1, 2);
  EXPECT_TRUE(shell_.pending.empty());
  EXPECT_TRUE(shell_.displays.empty());
  EXPECT_FALSE(menu_->deferredDeviceMenuRefresh());
  // Represented objects of another shape are ignored.
  ui::MenuItem odd("odd");
  odd.setRepresentedObject(std::string("studio"));
  menu_->selectOutputPair(odd);
  // The channels travel as loosely typed values, so a fractional 3.5 can turn up where a channel
  // number belongs. The intent is refused as a whole, not rounded.
  odd.setRepresentedObject(OutputPairIntentObject{std::string("studio"), 3.5, 4u});
  menu_->selectOutputPair(odd);
  EXPECT_TRUE(shell_.pending.empty());
}

// The settings are saved before the snapshot because the rows read them while being built. The
// balance label scales half of the range to 50: -0.5 gives 25 on the left, "L25". Pair 1-2 has no
// stored level and shows 100%.
TEST_F(DeviceMenusTest, RowsShowStoredNamesLevelsAndBalances) {
  ASSERT_TRUE(settings::saveOutputPairName(defaults_.get(), "studio", 3, 4, "Monitors %@"));
  ASSERT_TRUE(settings::saveOutputPairGainCeiling(defaults_.get(), "studio", 3, 4, 60));
  ASSERT_TRUE(settings::saveOutputPairBalance(defaults_.get(), "studio", 3, 4, -0.5f));
  apply(snapshot({device("studio", "Studio 8", 8)}, "studio", 3, 4));
  CorvaleOutputPairMenuRow* row = pairRow(3, 4);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->titleLabel().text(), "Monitors %@");
  EXPECT_EQ(row->percentLabel().text(), "60%");
  EXPECT_EQ(row->balancePivot().valueLabel().text(), "L25");
  EXPECT_EQ(row->shortcutLabel().text(), "⌃⌥⌘2");
  // Searching backwards from position 0 can match at the start alone, so this tests a prefix and
  // leaves the rest of the tooltip open.
  EXPECT_EQ(pairItem(3, 4)->toolTip().rfind("Switch globally to outputs 3-4 (Monitors %@) with ⌃⌥⌘2.", 0), 0u)
      << pairItem(3, 4)->toolTip();
  EXPECT_EQ(pairRow(1, 2)->percentLabel().text(), "100%");
  menu_->outputPairMenu()->render(2).savePng(testing::picturePath("output-pair-menu@2x.png"));
}

// ---- key equivalents

TEST_F(DeviceMenusTest, ArmedRowsShowTheirKeysWhileTheMenuIsOpen) {
  // 24 channels give twelve ordinary pairs, two more than there are digits, and the preferred 2-3
  // comes in between. The digit follows the channels and not the row: 3-4 is the third row yet has
  // key 2, 19-20 is the tenth ordinary pair and has 0, while 2-3 and 21-22 get none.
  auto d = device("studio", "Studio 8", 24);
  d.preferredLeft = 2;
  d.preferredRight = 3;
  apply(snapshot({d}, "studio"));
  // Closed: nothing armed.
  menu_->applyOutputPairShortcutKeyEquivalents(true);
  EXPECT_EQ(pairItem(3, 4)->keyEquivalent(), "");
  whileOpen([&] {
    menu_->applyOutputPairShortcutKeyEquivalents(true);
    EXPECT_EQ(pairItem(3, 4)->keyEquivalent(), "2");
    EXPECT_EQ(pairItem(3, 4)->keyEquivalentModifiers(), kShortcutModifierMask);
    EXPECT_EQ(pairItem(19, 20)->keyEquivalent(), "0");
    EXPECT_EQ(pairItem(2, 3)->keyEquivalent(), "");
    EXPECT_EQ(pairItem(21, 22)->keyEquivalent(), "");
    // Armed rows run the menu's shortcut action; the others select.
    int shortcuts = 0;
    // The hook replaces the shortcut action, so a click on an armed row raises the counter and
    // sends nothing. An unarmed row such as 21-22 takes the selection path and sends a request,
    // which tells the two paths apart.
    menu_->setOutputPairMenuShortcutForTesting([&](ui::MenuItem&) { ++shortcuts; });
    pairItem(3, 4)->performAction();
    EXPECT_EQ(shortcuts, 1);
    EXPECT_TRUE(shell_.pending.empty());
    pairItem(21, 22)->performAction();
    EXPECT_EQ(shortcuts, 1);
    EXPECT_EQ(shell_.pending.size(), 1u);
    shell_.answer(false);
    // A rebuild while open keeps them armed; disarming restores "" and selection.
    apply(snapshot({d}, "studio", 3, 4));
    // The snapshot selected 3-4 and so made new items. Their keys have to be set again by the
    // rebuild itself, as no arming call comes between.
    EXPECT_EQ(pairItem(5, 6)->keyEquivalent(), "3");
    menu_->applyOutputPairShortcutKeyEquivalents(false);
    EXPECT_EQ(pairItem(3, 4)->keyEquivalent(), "");
    EXPECT_EQ(pairItem(5, 6)->keyEquivalent(), "");
    pairItem(5, 6)->performAction();
    EXPECT_EQ(shortcuts, 1);
    EXPECT_EQ(shell_.pending.size(), 1u);
  });
}

TEST_F(DeviceMenusTest, PrimaryRowsArmOnlyWhileTracking) {
  // Arming is asked for while the menu is closed and must leave the items without keys. The same
  // call takes effect once the menu tracks.
  menu_->applyGlobalShortcutKeyEquivalents(true);
  EXPECT_EQ(menu_->volumeToggleItem()->keyEquivalent(), "");
  whileOpen([&] {
    menu_->applyGlobalShortcutKeyEquivalents(true);
    EXPECT_EQ(menu_->volumeToggleItem()->keyEquivalent(), "v");
    EXPECT_EQ(menu_->monoItem()->keyEquivalent(), "m");
    EXPECT_EQ(menu_->bassFocusItem()->keyEquivalent(), "b");
    EXPECT_EQ(menu_->bassNightItem()->keyEquivalent(), "n");
    EXPECT_EQ(menu_->bassNightItem()->keyEquivalentModifiers(), kShortcutModifierMask);
    menu_->applyGlobalShortcutKeyEquivalents(false);
    for (auto* item : {menu_->volumeToggleItem(), menu_->monoItem(), menu_->bassFocusItem(), menu_->bassNightItem()})
      EXPECT_EQ(item->keyEquivalent(), "");
  });
}

// ---- level queue

TEST_F(DeviceMenusTest, PreviewsDuringARequestCoalesce) {
  // The first preview goes out at once with 10. While it is unanswered, 20 waits and 30 then
  // replaces it, so one edit is waiting and 20 is not sent at all. The answer to the first sends
  // 30, still as a preview.
  apply(snapshot({device("studio", "Studio 8", 8)}, "studio"));
  menu_->previewOutputGainCeilingForUID("studio", 1, 2, 10);
  ASSERT_EQ(shell_.pending.size(), 1u);
  menu_->previewOutputGainCeilingForUID("studio", 1, 2, 20);
  menu_->previewOutputGainCeilingForUID("studio", 1, 2, 30);
  EXPECT_EQ(shell_.pending.size(), 1u);
  EXPECT_EQ(menu_->levelEditsWaiting(), 1u);
  shell_.answer(true);
  ASSERT_EQ(shell_.pending.size(), 1u);
  ASSERT_TRUE(menu_->levelEditSent());
  EXPECT_EQ(menu_->levelEditSent()->ceiling, std::optional<std::uint8_t>(30));
  EXPECT_FALSE(menu_->levelEditSent()->commit);
  shell_.answer(true);
  EXPECT_TRUE(shell_.pending.empty());
  EXPECT_FALSE(menu_->levelEditInFlight());
}

// Values that are not finite become 0, the centre: minus infinity is not taken as far left. Finite
// ones are clamped, so 1.7 becomes 1. Each edit is answered before the next is made, or the next
// would wait and levelEditSent() would still show the earlier one. No snapshot is applied, so
// these calls do not need an active device.
TEST_F(DeviceMenusTest, BadLevelValuesAreCleanedOrIgnored) {
  menu_->previewOutputPairBalanceForUID("studio", 1, 2, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(menu_->levelEditSent()->balance, std::optional<float>(0.0f));
  shell_.answer(true);
  menu_->previewOutputPairBalanceForUID("studio", 1, 2, 1.7f);
  EXPECT_EQ(menu_->levelEditSent()->balance, std::optional<float>(1.0f));
  shell_.answer(true);
  menu_->previewOutputPairBalanceForUID("studio", 1, 2, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(menu_->levelEditSent()->balance, std::optional<float>(0.0f));
  shell_.answer(true);
  // Ignored: percents out of range, equal or zero channels, empty UID, shutting down.
  menu_->previewOutputGainCeilingForUID("studio", 1, 2, -1);
  menu_->commitOutputGainCeilingForUID("studio", 1, 2, 101);
  menu_->commitOutputGainCeilingForUID("studio", 3, 3, 50);
  menu_->commitOutputPairBalanceForUID("studio", 0, 2, 0.5f);
  menu_->commitOutputPairBalanceForUID("", 1, 2, 0.5f);
  shell_.shutting = true;
  menu_->commitOutputGainCeilingForUID("studio", 1, 2, 50);
  EXPECT_TRUE(shell_.pending.empty());
  EXPECT_EQ(menu_->levelEditsWaiting(), 0u);
}

// Waiting edits are held per pair, so the preview for 3-4 cannot overwrite the final 40 for 1-2.
// They leave in arrival order: 1-2 with its final flag, then 3-4 with a balance alone and no level
// carried over from the other pair.
TEST_F(DeviceMenusTest, AWaitingFinalEditSurvivesAnotherPairsPreview) {
  apply(snapshot({device("studio", "Studio 8", 8)}, "studio"));
  menu_->previewOutputGainCeilingForUID("studio", 1, 2, 50);  // in flight
  menu_->commitOutputGainCeilingForUID("studio", 1, 2, 40);   // waits, final
  menu_->previewOutputPairBalanceForUID("studio", 3, 4, 0.25f);
  EXPECT_EQ(menu_->levelEditsWaiting(), 2u);
  shell_.answer(true);
  ASSERT_TRUE(menu_->levelEditSent());
  EXPECT_EQ(menu_->levelEditSent()->left, 1u);
  EXPECT_EQ(menu_->levelEditSent()->ceiling, std::optional<std::uint8_t>(40));
  EXPECT_TRUE(menu_->levelEditSent()->commit);
  shell_.answer(true);
  EXPECT_EQ(menu_->levelEditSent()->left, 3u);
  EXPECT_EQ(menu_->levelEditSent()->balance, std::optional<float>(0.25f));
  EXPECT_FALSE(menu_->levelEditSent()->ceiling);
  EXPECT_FALSE(menu_->levelEditSent()->commit);
  shell_.answer(true);
  EXPECT_TRUE(shell_.pending.empty());
}

// Just a refused final edit reaches the user, and the notice names the setting that was lost. A
// later failure replaces the text of the earlier one.
TEST_F(DeviceMenusTest, FailedFinalEditsSetTheNoticeAndRebuild) {
  apply(snapshot({device("studio", "Studio 8", 8)}, "studio"));
  menu_->previewOutputGainCeilingForUID("studio", 1, 2, 50);
  shell_.answer(false);
  EXPECT_EQ(shell_.notice, "");  // a failed preview is silent
  menu_->commitOutputPairBalanceForUID("studio", 1, 2, 0.5f);
  shell_.answer(false);
  EXPECT_EQ(shell_.notice, "Balance was not saved");
  menu_->commitOutputGainCeilingForUID("studio", 1, 2, 50);
  shell_.answer(false);
  EXPECT_EQ(shell_.notice, "Maximum Output Level was not saved");
}

// Item pointers show whether the submenu was rebuilt. The status text and the functional flag do
// not appear in the pair rows, so changing them keeps the items, while a new selected pair
// replaces them.
TEST_F(DeviceMenusTest, OnlyAChangedViewRebuilds) {
  MenuSnapshot s = snapshot({device("studio", "Studio 8", 8)}, "studio");
  apply(s);
  const ui::MenuItem* before = pairItem(1, 2);
  s.view.statusText = "another text";
  s.functional = false;
  apply(s);
  EXPECT_EQ(pairItem(1, 2), before);
  s.outputLeft = 3;
  s.outputRight = 4;
  apply(s);
  EXPECT_NE(pairItem(1, 2), before);
  before = pairItem(1, 2);
  // A rebuild asked for with the same view still shows a name saved since.
  ASSERT_TRUE(settings::saveOutputPairName(defaults_.get(), "studio", 1, 2, "Desk"));
  // Stored names are not part of the snapshot, so comparing snapshots could not notice the new
  // one. The explicit refresh therefore rebuilds even for an equal view.
  menu_->refreshDeviceMenusOrDefer(s);
  EXPECT_NE(pairItem(1, 2), before);
  EXPECT_EQ(pairItem(1, 2)->title(), "Desk");
}

// A press without a release keeps the slider's drag active. Rebuilding then would take away the
// row that is receiving the mouse, so the changed view is noted as deferred and the same row
// stays. Once the drag is over, applying the view replaces it.
TEST_F(DeviceMenusTest, ARowBeingDraggedIsNotPulledAway) {
  const MenuSnapshot s = snapshot({device("studio", "Studio 8", 8)}, "studio");
  apply(s);
  CorvaleOutputPairMenuRow* row = pairRow(1, 2);
  ui::testing::press(row->ceilingSlider(), {30, 7});
  ASSERT_TRUE(row->ceilingSlider().dragActive());
  MenuSnapshot changed = s;
  changed.outputLeft = 3;
  changed.outputRight = 4;
  apply(changed);
  EXPECT_EQ(pairRow(1, 2), row);
  EXPECT_TRUE(menu_->deferredDeviceMenuRefresh());
  ui::testing::release(row->ceilingSlider(), {30, 7});
  ASSERT_FALSE(row->ceilingSlider().dragActive());
  apply(changed);
  EXPECT_NE(pairRow(1, 2), row);
}

TEST_F(DeviceMenusTest, ACommitAnsweredAtOnceRebuildsSafely) {
  apply(snapshot({device("studio", "Studio 8", 8)}, "studio"));
  // With an immediate answer the commit fails, sets the notice and rebuilds the submenu before the
  // slider's release handler has returned. The old row therefore has to outlive its removal until
  // that handler is done.
  shell_.immediate = true;
  CorvaleOutputPairMenuRow* row = pairRow(1, 2);
  ui::testing::drag(row->ceilingSlider(), {30, 7}, {1, 7});
  EXPECT_EQ(shell_.notice, "Maximum Output Level was not saved");
  EXPECT_NE(pairRow(1, 2), row);  // rebuilt from inside the row's own release
  // The row is looked up again because the drag above has replaced all of them; `row` is good for
  // the pointer comparison and nothing else.
  ui::testing::drag(pairRow(3, 4)->balancePivot(), {10, 14}, {25, 14});
  EXPECT_EQ(shell_.notice, "Balance was not saved");
  // Runs the work that was put off during the two drags while the menu still exists, so a late use
  // of a replaced row would show up in this test.
  ui::testing::processEvents();
  dispatch::RunLoop::main().drain(dispatch::RunLoopMode::Common);
}

// Level calls that fail on demand and record what they were asked.
struct FakeLevelCalls : LevelEditCalls {
  bool ceilingOk = true, balanceOk = true;
  std::vector<std::string> calls;
  // The result is returned after the call is recorded, so a refused call still counts as made.
  bool setCeiling(std::string_view, std::uint32_t l, std::uint32_t r, std::uint8_t p) override {
    calls.push_back("ceiling " + std::to_string(l) + "-" + std::to_string(r) + " " + std::to_string(p));
    return ceilingOk;
  }
  bool setBalance(std::string_view, std::uint32_t l, std::uint32_t r, float b) override {
    calls.push_back("balance " + std::to_string(l) + "-" + std::to_string(r) + " " + std::to_string(b));
    return balanceOk;
  }
};

// A refused level does not stop the balance from being set: two calls are recorded in all four
// cases. When both fail the notice names the level, since one text has to stand for both.
TEST(LevelEdits, BothCallsRunAndTheNoticeNamesTheOneThatFailed) {
  LevelEdit edit{"studio", 1, 2, 40, 0.5f, true};
  struct Case {
    bool ceilingOk, balanceOk;
    const char* notice;
  } cases[] = {{true, true, ""},
               {false, true, "Maximum Output Level was not saved"},
               {true, false, "Balance was not saved"},
               {false, false, "Maximum Output Level was not saved"}};
  for (const Case& c : cases) {
    FakeLevelCalls calls;
    calls.ceilingOk = c.ceilingOk;
    calls.balanceOk = c.balanceOk;
    const LevelEditOutcome outcome = applyLevelEdit(calls, edit);
    EXPECT_EQ(calls.calls.size(), 2u);
    EXPECT_EQ(outcome.ok(), c.ceilingOk && c.balanceOk);
    EXPECT_EQ(levelEditFailureNotice(outcome), c.notice);
  }
  // An edit without a level makes no level call. The expected text has six decimals because that
  // is how std::to_string prints a float.
  FakeLevelCalls onlyBalance;
  applyLevelEdit(onlyBalance, LevelEdit{"studio", 3, 4, std::nullopt, -1.0f, false});
  EXPECT_EQ(onlyBalance.calls, (std::vector<std::string>{"balance 3-4 -1.000000"}));
}

// The three edits for a's pair 1-2 merge into one: level 10, then balance -0.5 with the final
// flag, then level 20. The result keeps the newest value of each field and its place at the front.
// The empty UID is dropped, and the same channels on device b count as another pair, so three
// remain.
TEST(LevelEdits, QueueKeepsOneEditPerPairInArrivalOrder) {
  LevelEditQueue queue;
  queue.submit({"a", 1, 2, 10, std::nullopt, false});
  queue.submit({"a", 3, 4, std::nullopt, 0.5f, false});
  queue.submit({"a", 1, 2, std::nullopt, -0.5f, true});
  queue.submit({"a", 1, 2, 20, std::nullopt, false});
  queue.submit({"", 1, 2, 20, std::nullopt, true});
  queue.submit({"b", 1, 2, 30, std::nullopt, false});
  ASSERT_EQ(queue.size(), 3u);
  auto first = queue.takeOldest();
  EXPECT_EQ(first->ceiling, std::optional<std::uint8_t>(20));
  EXPECT_EQ(first->balance, std::optional<float>(-0.5f));
  EXPECT_TRUE(first->commit);  // a later preview does not take the final flag away
  EXPECT_EQ(queue.takeOldest()->left, 3u);
  EXPECT_EQ(queue.takeOldest()->uid, "b");
  EXPECT_FALSE(queue.takeOldest());
}

// ---- renaming

class RenameTest : public DeviceMenusTest {
 protected:
  // Answers the next rename alert: puts `text` in its field (unless nullopt) and ends it with `response`.
  void script(std::optional<std::string> text, int response) {
    // The block has to be posted before the rename starts: the alert runs its own loop until it is
    // stopped, and that loop is what runs the block. It also notes what the field held before
    // changing it, so a test can check the name offered.
    dispatch::Queue::main()->async([this, text, response] {
      ui::Alert* alert = ui::Alert::running();
      if (!alert) {
        ADD_FAILURE() << "no alert";
        return;
      }
      seenField_ = alert->textFieldValue();
      if (text) alert->setTextField(*text);
      alert->stopModal(response);
    });
  }
  std::optional<std::string> storedName(std::uint32_t l = 1, std::uint32_t r = 2) {
    return settings::outputPairName(saved(), "studio", l, r);
  }
  // Returns after the alert has closed, so the stored name can be checked on the next line. With
  // no stored name an empty one is passed, and the field then offers the default "Outputs 1-2".
  void rename(std::optional<std::string> text, int response = ui::kAlertFirstButton) {
    script(std::move(text), response);
    menu_->renameOutputPairForUID("studio", 1, 2, storedName().value_or(""), CRLFormat("Outputs %u-%u", 1u, 2u));
  }
  std::string seenField_;
};

// Typing the default name removes the stored one instead of storing a copy. The blanks and the
// line break around it are trimmed before comparing. The second button removes the name whatever
// the field holds, and the third leaves it alone.
TEST_F(RenameTest, SavingUsingTheDefaultAndCancelling) {
  apply(snapshot({device("studio", "Studio 8", 8)}, "studio"));
  rename("Monitors");
  EXPECT_EQ(seenField_, "Outputs 1-2");
  EXPECT_EQ(storedName(), "Monitors");
  EXPECT_EQ(pairRow(1, 2)->titleLabel().text(), "Monitors");
  rename(std::nullopt, ui::kAlertThirdButton);  // Cancel
  EXPECT_EQ(seenField_, "Monitors");
  EXPECT_EQ(storedName(), "Monitors");
  rename("  Outputs 1-2 \n");
  EXPECT_FALSE(storedName());
  rename("Monitors");
  rename("Anything", ui::kAlertSecondButton);  // Use Default
  EXPECT_FALSE(storedName());
  EXPECT_EQ(shell_.notice, "");
}

TEST_F(RenameTest, CancelRebuildsNothing) {
  apply(snapshot({device("studio", "Studio 8", 8)}, "studio"));
  const ui::MenuItem* before = pairItem(1, 2);
  rename("Monitors", ui::kAlertThirdButton);
  // The same pointer shows that the rows were not built again, not merely that they look alike.
  EXPECT_EQ(pairItem(1, 2), before);
  EXPECT_FALSE(storedName());
}

TEST_F(RenameTest, ReturnSaves) {
  apply(snapshot({device("studio", "Studio 8", 8)}, "studio"));
  // Two posts in a row: the first runs as the alert's loop starts, and the second waits for a
  // later turn, when the field can receive the key.
  dispatch::Queue::main()->async([] {
    // Once the field has the keyboard.
    dispatch::Queue::main()->async([] {
      ui::Alert* alert = ui::Alert::running();
      ASSERT_TRUE(alert);
      alert->setTextField("Desk");
      ui::testing::processEvents(20ms);
      // If no control takes the key the alert is closed by hand, so the test reports a failure
      // instead of waiting in the alert's loop for good.
      if (!ui::testing::pressKey({0, "\r"}, ui::testing::NamedKey::Return)) {
        ADD_FAILURE() << "nothing took the key";
        alert->stopModal(ui::kAlertThirdButton);
      }
    });
  });
  menu_->renameOutputPairForUID("studio", 1, 2, "", "Outputs 1-2");
  EXPECT_EQ(storedName(), "Desk");
}

// With German texts the default can be typed in either language, and both mean "no name of its
// own". The second form is wrapped in invisible direction marks, which are removed before it is
// compared.
TEST_F(RenameTest, GermanDefaultsAndTheEnglishOneBothRemove) {
  bundle_.setLanguage("de");
  apply(snapshot({device("studio", "Studio 8", 8)}, "studio"));
  rename("Monitors");
  ASSERT_EQ(storedName(), "Monitors");
  rename("Outputs 1-2");
  EXPECT_FALSE(storedName());
  rename("Monitors");
  rename("\u2066Ausgänge 1-2\u2069");
  EXPECT_FALSE(storedName());
}

TEST_F(RenameTest, BadNamesAreRefusedWithTheNotice) {
  apply(snapshot({device("studio", "Studio 8", 8)}, "studio"));
  const std::string refused = "Output Pair name was not saved. Use 1 to 64 characters without line breaks.";
  rename(std::string(64, 'a'));
  EXPECT_EQ(storedName(), std::string(64, 'a'));
  // The limit counts UTF-16 units: each headphone emoji takes two, so 32 of them make 64 and pass
  // while 33 make 66 and fail. U+2028 counts as a line break. The literal with \x07 is split
  // because the following "d" is a hex digit and would be read as part of the escape.
  struct Case {
    std::string text;
    bool saved;
  } cases[] = {{std::string(65, 'b'), false},
               {"Stu\ndio", false},
               {"Stu\x07" "dio", false},
               {"Studio\u2028Two", false},
               {[] { std::string s; for (int i = 0; i < 32; ++i) s += "🎧"; return s; }(), true},
               {[] { std::string s; for (int i = 0; i < 33; ++i) s += "🎧"; return s; }(), false},
               {"\u2066Monitors\u2069", true},
               {"%@ and %d", true}};
  for (const Case& c : cases) {
    // A refused name must leave the earlier one in place, so the name is read before each try. The
    // cases share one menu, and a success after a refusal also has to clear the notice.
    const auto before = storedName();
    rename(c.text);
    if (c.saved) {
      EXPECT_TRUE(storedName()) << c.text;
      EXPECT_EQ(shell_.notice, "") << c.text;
    } else {
      EXPECT_EQ(storedName(), before) << c.text;
      EXPECT_EQ(shell_.notice, refused) << c.text;
    }
  }
  EXPECT_EQ(storedName(), "%@ and %d");
  rename("\u2066Monitors\u2069");
  EXPECT_EQ(storedName(), "Monitors");
  // Only blanks: the stored name goes.
  rename("   \t ");
  EXPECT_FALSE(storedName());
}

// The last item renames the pair the snapshot selected, here 3-4, and offers its stored name in
// the field.
TEST_F(RenameTest, RenameItemCarriesTheSelectedPair) {
  ASSERT_TRUE(settings::saveOutputPairName(defaults_.get(), "studio", 3, 4, "Desk"));
  apply(snapshot({device("studio", "Studio 8", 8)}, "studio", 3, 4));
  script("Monitors", ui::kAlertFirstButton);
  menu_->outputPairMenu()->items().back()->performAction();
  EXPECT_EQ(seenField_, "Desk");
  EXPECT_EQ(storedName(3, 4), "Monitors");
  // An item of another shape is ignored.
  ui::MenuItem odd("odd");
  // A pair intent as the pair rows carry it is not what the rename item holds, so it is ignored.
  // No answer is scripted from here on: if one of these calls opened an alert, the test would hang
  // in it.
  odd.setRepresentedObject(makeOutputPairIntent("studio", 3, 4));
  menu_->renameSelectedOutputPair(odd);
  shell_.shutting = true;
  menu_->renameOutputPairForUID("studio", 3, 4, "", "Outputs 3-4");  // no alert while shutting down
  menu_->renameOutputPairForUID("studio", 3, 3, "", "Outputs 3-3");
}

TEST_F(RenameTest, ARebuildDuringTheAlertLeavesTheRenameWhole) {
  const MenuSnapshot first = snapshot({device("studio", "Studio 8", 8)}, "studio");
  apply(first);
  // A double click on the row posts the rename; views arrive while the alert is up.
  ui::testing::click(*pairRow(3, 4), {80, 14}, 2);
  dispatch::Queue::main()->async([this, first] {
    MenuSnapshot changed = first;
    changed.outputLeft = 5;
    changed.outputRight = 6;
    apply(changed);
    dispatch::RunLoop::main().drain(dispatch::RunLoopMode::Common);  // the old rows go
    ui::Alert* alert = ui::Alert::running();
    ASSERT_TRUE(alert);
    alert->setTextField("Monitors");
    alert->stopModal(ui::kAlertFirstButton);
  });
  dispatch::RunLoop::main().drain(dispatch::RunLoopMode::Common);
  // The selection moved to 5-6 and the clicked row was gone before the answer, yet the name lands
  // on 3-4. The rename must hold its own copy of the UID and channels and not read them from the
  // row or the selection.
  EXPECT_EQ(storedName(3, 4), "Monitors");
}

// The first button's response gives the typed text and the second an empty name, which removes the
// stored one. Anything else gives no value, so nothing changes. Blanks are ignored when comparing
// with a default but are kept in a name that is stored, as " Desk " shows.
TEST(RenameNames, RequestedAndStored) {
  EXPECT_EQ(CorvaleRequestedOutputPairName(1000, "x"), "x");
  EXPECT_EQ(CorvaleRequestedOutputPairName(1001, "x"), "");
  EXPECT_FALSE(CorvaleRequestedOutputPairName(1002, "x"));
  EXPECT_FALSE(CorvaleRequestedOutputPairName(-1, "x"));
  EXPECT_EQ(CorvaleStoredOutputPairName(" Outputs 1-2 ", "Ausgänge 1-2", "Outputs 1-2"), "");
  EXPECT_EQ(CorvaleStoredOutputPairName("\u2066 Desk \u2069", "Outputs 1-2", "Outputs 1-2"), " Desk ");
}

// ---- Target Device submenu

std::vector<int> tags(const ui::Menu& menu) {
  // A tag is the row's shortcut slot, and 0 marks a row without one.
  std::vector<int> out;
  for (const auto& item : menu.items()) out.push_back(item->tag());
  return out;
}

// Slots 1, 2 and 3 take the keys q, w and e, set just while the menu is open. The tooltip names
// the shortcut even when it is closed.
TEST_F(DeviceMenusTest, TargetSlotsAndTheirKeys) {
  apply(snapshot({speakers(), device("a", "Alpha 4", 4), device("b", "Beta 2", 2)}, "a"));
  const ui::Menu& targets = *menu_->targetMenu();
  EXPECT_EQ(tags(targets), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(targets.items()[1]->state(), ui::ItemState::On);
  EXPECT_EQ(targets.items()[1]->keyEquivalent(), "");
  EXPECT_EQ(targets.items()[1]->toolTip(), "Switch to Alpha 4 from any app with ⌃⌥⌘W.");
  whileOpen([&] {
    menu_->applyTargetShortcutKeyEquivalents(true);
    EXPECT_EQ(targets.items()[0]->keyEquivalent(), "q");
    EXPECT_EQ(targets.items()[1]->keyEquivalent(), "w");
    EXPECT_EQ(targets.items()[2]->keyEquivalent(), "e");
    EXPECT_EQ(targets.items()[2]->keyEquivalentModifiers(), kShortcutModifierMask);
    menu_->applyTargetShortcutKeyEquivalents(false);
    EXPECT_EQ(targets.items()[2]->keyEquivalent(), "");
    EXPECT_GE(targets.minimumWidth(), 280);
    // French: the first key shows A.
    menu::setKeyboardLayoutSource([] { return hotkeys::KeyboardLayout::fromNames("fr"); });
    // The letters are cached, so a new layout has no effect until the cache is dropped and the
    // keys are applied again. On a French keyboard the key in the first slot's position types "a".
    menu::invalidateShortcutLetterKeys();
    menu_->applyTargetShortcutKeyEquivalents(true);
    EXPECT_EQ(targets.items()[0]->keyEquivalent(), "a");
    menu_->targetMenu()->render(2).savePng(testing::picturePath("target-menu@2x.png"));
  });
}

// Slot 1 stays reserved for built-in speakers: without them its shortcut does nothing and the
// other devices start at 2. Two devices with one UID cannot be told apart, so neither has a slot
// and picking one sends nothing.
TEST_F(DeviceMenusTest, TargetSlotsWithoutSpeakersSharedUIDsAndOverflow) {
  apply(snapshot({device("a", "Alpha", 2), device("b", "Beta", 2)}, "a"));
  EXPECT_EQ(tags(*menu_->targetMenu()), (std::vector<int>{2, 3}));
  menu_->performPendingTargetShortcut(1);  // ⌃⌥⌘Q stands for no device
  EXPECT_TRUE(shell_.pending.empty());

  apply(snapshot({device("a", "Alpha", 2), device("twin", "T1", 2), device("twin", "T2", 2)}, "a"));
  EXPECT_EQ(tags(*menu_->targetMenu()), (std::vector<int>{2, 0, 0}));
  EXPECT_EQ(menu_->targetMenu()->items()[1]->toolTip(), "");
  menu_->targetMenu()->items()[1]->performAction();
  EXPECT_TRUE(shell_.pending.empty());
  EXPECT_FALSE(menu_->deferredDeviceMenuRefresh());

  std::vector<audio::Device> many{speakers()};
  // Eleven devices for ten slots: the speakers take 1, d0 to d8 take 2 to 10, and d9 is still
  // listed but has tag 0 and no shortcut tooltip.
  for (int i = 0; i < 10; ++i) many.push_back(device("d" + std::to_string(i), "Device " + std::to_string(i), 2));
  apply(snapshot(many, "d0"));
  EXPECT_EQ(menu_->targetMenu()->items().back()->tag(), 0);
  EXPECT_EQ(menu_->targetMenu()->items().back()->toolTip(), "");
}

// The placeholder tells an unusable list from an empty one. It asks for Reconnect while
// reconnecting, or when active with an incomplete inventory. With volume control off the same
// empty list reads "No physical outputs", although the status is still reconnecting.
TEST_F(DeviceMenusTest, EmptyTargetListTells) {
  MenuSnapshot s = snapshot({}, "");
  s.engineActive = false;
  s.view.status = controller::Status::reconnecting;
  apply(s);
  ASSERT_EQ(menu_->targetMenu()->items().size(), 1u);
  EXPECT_EQ(menu_->targetMenu()->items()[0]->title(), "Audio devices unavailable. Use Reconnect");
  EXPECT_FALSE(menu_->targetMenu()->items()[0]->isEnabled());
  s.volumeEnabled = false;
  apply(s);
  EXPECT_EQ(menu_->targetMenu()->items()[0]->title(), "No physical outputs");
  s.volumeEnabled = true;
  s.view.status = controller::Status::active;
  s.view.inventoryComplete = false;
  apply(s);
  EXPECT_EQ(menu_->targetMenu()->items()[0]->title(), "Audio devices unavailable. Use Reconnect");
}

// Picking the active target is skipped just while its route works; when the route is broken, the
// same pick is a way to request it again. An accepted pick moves the check mark before any new
// snapshot arrives, and a refused one leaves it.
TEST_F(DeviceMenusTest, PickingTargets) {
  apply(snapshot({device("a", "Alpha", 2), device("b", "Beta", 2)}, "a"));
  menu_->targetMenu()->items()[0]->performAction();  // the active, functional target
  EXPECT_TRUE(shell_.pending.empty());
  menu_->targetMenu()->items()[1]->performAction();
  ASSERT_EQ(shell_.pending.size(), 1u);
  shell_.answer(true);
  EXPECT_EQ(menu_->targetMenu()->items()[1]->state(), ui::ItemState::On);
  EXPECT_EQ(menu_->targetMenu()->items()[0]->state(), ui::ItemState::Off);
  // Five seconds is well past the three-second delay of the shortcut's display, so one scheduled
  // by mistake would have appeared by now.
  clock_->advance(5s);
  EXPECT_EQ(targetDisplays(), 0u);  // a submenu pick never shows the display
  apply(snapshot({device("a", "Alpha", 2), device("b", "Beta", 2)}, "b"));  // the controller's view of it
  // The active target while its route is not functional: the request goes.
  MenuSnapshot broken = snapshot({device("a", "Alpha", 2), device("b", "Beta", 2)}, "a");
  broken.functional = false;
  apply(broken);
  menu_->selectTargetUID("a");
  EXPECT_EQ(shell_.pending.size(), 1u);
  shell_.answer(false);
  EXPECT_EQ(menu_->targetMenu()->items()[0]->state(), ui::ItemState::On);
  menu_->selectTargetUID("nobody");
  menu_->selectTargetUID("");
  EXPECT_TRUE(shell_.pending.empty());
}

// A shortcut shows its display 3 s after the request is accepted, which the steps of 2999 ms and 1
// ms pin down exactly. No snapshot is applied in between, so Alpha stays the active target and the
// same slot can be used again in each part.
TEST_F(DeviceMenusTest, DelayedTargetDisplay) {
  apply(snapshot({device("a", "Alpha", 2), device("b", "Beta", 2), device("c", "Gamma", 2)}, "a"));
  menu_->performPendingTargetShortcut(3);  // Beta (slot 3: no speakers, so a=2, b=3)
  shell_.answer(true);
  clock_->advance(2999ms);
  EXPECT_EQ(targetDisplays(), 0u);
  clock_->advance(1ms);
  EXPECT_EQ(targetDisplays(), 1u);
  EXPECT_EQ(shown(), "Beta");
  EXPECT_FALSE(menu_->targetSwitchFeedback().waiting);

  // Two within 3 s: only the second.
  shell_.displays.clear();
  menu_->performPendingTargetShortcut(3);
  shell_.answer(true);
  // The first display would be due at 3 s, but the second switch is accepted at 1 s and replaces
  // it with one due at 4 s. Advancing to 6 s passes both times, and Gamma alone has been shown.
  clock_->advance(1s);
  menu_->performPendingTargetShortcut(4);
  shell_.answer(true);
  clock_->advance(5s);
  EXPECT_EQ(targetDisplays(), 1u);
  EXPECT_EQ(shown(), "Gamma");

  // A cue between: none.
  shell_.displays.clear();
  menu_->performPendingTargetShortcut(3);
  shell_.answer(true);
  menu_->noteConnectionCueShown();
  clock_->advance(5s);
  EXPECT_EQ(targetDisplays(), 0u);

  // A failure clears waiting.
  menu_->performPendingTargetShortcut(3);
  // Waiting starts with the request, not with its answer, so a refusal has to clear it.
  EXPECT_TRUE(menu_->targetSwitchFeedback().waiting);
  shell_.answer(false);
  EXPECT_FALSE(menu_->targetSwitchFeedback().waiting);
  clock_->advance(5s);
  EXPECT_EQ(targetDisplays(), 0u);

  // A display the gate refuses is not shown, and none is owed after it.
  shell_.leaving = true;
  menu_->performPendingTargetShortcut(3);
  shell_.answer(true);
  clock_->advance(3s);
  EXPECT_EQ(targetDisplays(), 0u);
  // The refused display is dropped and not tried again later, which the cleared flag shows.
  EXPECT_FALSE(menu_->targetSwitchFeedback().waiting);
  EXPECT_EQ(shown(), "Gamma");
}

// A registration's id is the list's generation times 16 plus the slot; in generation 5, slot 3
// would be 83. A press is honoured if its generation is current and its slot registered, so an old
// generation, the free slot 4 and the out-of-range 0 and 11 are dropped.
TEST_F(DeviceMenusTest, RegisteredTargetShortcuts) {
  auto keys = std::make_shared<hotkeys::FakeHotKeys>();
  menu_->setHotKeyService(keys);
  menu_->configureHotKeys();
  apply(snapshot({device("a", "Alpha", 2), device("b", "Beta", 2)}, "a"));
  const std::uint32_t g = menu_->hotKeyState().targetGeneration;
  ASSERT_TRUE(keys->registration({kTargetHotKeySignature, g * 16 + 3})) << "Beta on slot 3";
  ASSERT_FALSE(keys->registration({kTargetHotKeySignature, g * 16 + 4}));
  menu_->selectTargetHotKeySlot(3, g - 1);  // an old registration
  menu_->selectTargetHotKeySlot(4, g);      // not registered
  menu_->selectTargetHotKeySlot(0, g);
  menu_->selectTargetHotKeySlot(11, g);
  EXPECT_TRUE(shell_.pending.empty());
  menu_->selectTargetHotKeySlot(3, g);
  EXPECT_EQ(shell_.pending.size(), 1u);
  shell_.answer(false);
  // The list changed: slot 3 stands for another device under fresh ids; a press of the old ones is dropped.
  apply(snapshot({device("a", "Alpha", 2), device("c", "Gamma", 2)}, "a"));
  // Slot 3 meant Beta and now means Gamma. The raised generation keeps a late press of the old
  // registration from switching to the wrong device.
  const std::uint32_t next = menu_->hotKeyState().targetGeneration;
  ASSERT_GT(next, g);
  menu_->selectTargetHotKeySlot(3, g);
  EXPECT_TRUE(shell_.pending.empty());
  menu_->selectTargetHotKeySlot(3, next);
  ASSERT_EQ(shell_.pending.size(), 1u);
  shell_.answer(true);
  EXPECT_EQ(menu_->targetMenu()->items()[1]->state(), ui::ItemState::On) << "Gamma chosen";
}

// A shortcut taken while the menu is open still owes the delayed display, unlike a click on the
// same row. Slots 9 and 0 have no row and send nothing.
TEST_F(DeviceMenusTest, PendingShortcutWhileOpenTakesTheRow) {
  apply(snapshot({device("a", "Alpha", 2), device("b", "Beta", 2)}, "a"));
  whileOpen([&] {
    menu_->performPendingTargetShortcut(3);
    EXPECT_EQ(shell_.pending.size(), 1u);
    shell_.answer(true);
    EXPECT_TRUE(menu_->targetSwitchFeedback().waiting);
    menu_->performPendingTargetShortcut(9);  // no row
    menu_->performPendingTargetShortcut(0);
    EXPECT_TRUE(shell_.pending.empty());
  });
}

}  // namespace
}  // namespace ostrel::menu
