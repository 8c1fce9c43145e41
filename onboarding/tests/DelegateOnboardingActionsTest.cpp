// What the introduction window may do to the application.
#include <any>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "controller/tests/ControllerRig.h"
#include "menu/OutputPairRow.h"
#include "menu/Rows.h"
#include "menu/ShortcutKeys.h"
#include "menu/StatusCardView.h"
#include "platform/hotkeys/KeyboardLayout.h"
#include "onboarding/tests/DelegateTestSupport.h"

namespace ostrel::onboarding::testing {
namespace {

using namespace std::chrono_literals;

// Packs four characters with the first in the top byte, so "bltn" becomes 0x626C746E. The
// parameter type takes only literals of exactly four characters plus the terminator, which is why
// the USB code carries a trailing space.
constexpr std::uint32_t fourCC(const char (&s)[5]) {
  // Each character is widened before its shift, since a shift by 24 in a signed int could reach
  // the sign bit. It relies on ASCII: a negative char would sign-extend into the higher bytes.
  return (static_cast<std::uint32_t>(s[0]) << 24) | (static_cast<std::uint32_t>(s[1]) << 16) |
         (static_cast<std::uint32_t>(s[2]) << 8) | static_cast<std::uint32_t>(s[3]);
}

// The UID doubles as the name, so a row that show() titles with the name reads the same as its
// UID. Every other field keeps its default.
audio::Device device(const std::string& uid, std::uint32_t transport) {
  audio::Device d;
  d.uid = uid;
  d.name = uid;
  d.transportType = transport;
  return d;
}

// Core Audio's four-character transport codes. Apart from the UID they are the only thing that
// tells an interface from speakers or headphones in these tests.
const std::uint32_t kBuiltIn = fourCC("bltn");
const std::uint32_t kUSB = fourCC("usb ");
const std::uint32_t kThunderbolt = fourCC("thun");
const std::uint32_t kBluetooth = fourCC("blue");

// For a person to look at.
void savePicture(const ui::View& view, const std::string& name) {
  // The folder comes from a macro fixed at build time. An existing folder is fine, so several
  // tests can save into it one after another.
  const std::string folder = STAGE_PICTURES;
  std::filesystem::create_directories(folder);
  // The scale of 2 matches the "@2x" in the file names. A picture that can't be saved fails the
  // test but does not stop it.
  EXPECT_TRUE(view.render(2).savePng(folder + "/" + name));
}

// Starts each test with a delegate but no snapshot. A test sets fields of `services`, calls an
// action on `onboarding` and then reads what `services` recorded. Tests that need devices, a
// selection or an on/off state call show() first, and again whenever that state has to change.
class ActionsTest : public DelegateFixture {
 protected:
  void SetUp() override {
    DelegateFixture::SetUp();
    make();
  }
  // A snapshot of `devices` with `selected` the target, volume control on,
  // and a Target Device row per device (none for the UIDs in `missingRows`).
  void show(std::vector<audio::Device> devices, const std::string& selected, bool on = true,
            const std::vector<std::string>& missingRows = {}) {
    // The menu's flag and the controller's flag are set together here, so these tests never see
    // the moment after a switch when the two disagree.
    auto s = std::make_shared<menu::MenuSnapshot>();
    s->view.enabled = s->volumeEnabled = on;
    s->view.route = on ? controller::kRouteEngine : controller::kRouteNone;
    s->activeTargetUID = selected;
    s->devices = devices;
    services.snapshot = s;
    // Menu and map are emptied together, so show() can run once per case and `rows` never offers
    // an item that has left the menu.
    targetMenu().removeAllItems();
    rows.clear();
    for (const auto& d : devices) {
      // A device skipped here is still in the snapshot's device list; it lacks only its row. That
      // is how a test gets a known device that can't be chosen.
      if (std::find(missingRows.begin(), missingRows.end(), d.uid) != missingRows.end()) continue;
      auto item = std::make_shared<ui::MenuItem>(d.name);
      item->setRepresentedObject(d.uid);
      // The action does nothing but has to be there: a row without one does not count as a target
      // row.
      item->setAction([](ui::MenuItem&) {});
      targetMenu().addItem(item);
      rows[d.uid] = item;
    }
  }
  ui::Menu& targetMenu() { return *services.menus[1]; }
  std::map<std::string, std::shared_ptr<ui::MenuItem>> rows;
};

// ---- menus and items

TEST_F(ActionsTest, MenuAndItemIndexes) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(onboarding->onboardingMenu(i), services.menus[static_cast<std::size_t>(i)].get());
  EXPECT_EQ(onboarding->onboardingMenu(3), nullptr);
  EXPECT_EQ(onboarding->onboardingMenu(-1), nullptr);
  // Three valid indexes plus 3 and -1 make five, so even a request that ends in null does the
  // rebuild first.
  EXPECT_EQ(services.deferredRefreshes, 5) << "every menu request first rebuilds what waits";

  for (int i = 0; i < 6; ++i) services.items[i] = std::make_shared<ui::MenuItem>(std::to_string(i));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(onboarding->onboardingMenuItem(i), services.items[i]);
  EXPECT_EQ(onboarding->onboardingMenuItem(6), nullptr);
  EXPECT_EQ(onboarding->onboardingMenuItem(-1), nullptr);
  // Leaves a hole inside the valid range, unlike 6 and -1 above, which lie outside it. Both end in
  // null.
  services.items.erase(3);
  EXPECT_EQ(onboarding->onboardingMenuItem(3), nullptr) << "an item not built yet";
}

// ---- targets

TEST_F(ActionsTest, SuggestedAndAutomaticTargets) {
  const audio::Device speakers = device(kBuiltInSpeakerUID, kBuiltIn);
  const audio::Device usb = device("usb-1", kUSB);
  const audio::Device bolt = device("bolt-1", kThunderbolt);
  const audio::Device phones = device("blue-1", kBluetooth);
  // `suggested` is the row the window may offer, `automatic` the row it may switch to unasked. In
  // each case below the automatic one is either the suggested row or null.
  struct Case {
    const char* name;
    std::vector<audio::Device> devices;
    std::string selected;
    bool on;
    std::vector<std::string> missingRows;
    const char* suggested;  // UID, or null
    const char* automatic;
  };
  // Swapping usb and bolt in the list swaps the answer, so neither transport is preferred over the
  // other. An automatic target also needs volume control on and either the built-in speakers or
  // nothing selected; with Bluetooth selected usb-1 is still suggested but not switched to.
  const Case cases[] = {
      {"speakers selected: the first interface in device order", {speakers, usb, bolt}, kBuiltInSpeakerUID, true,
       {}, "usb-1", "usb-1"},
      {"order decides", {speakers, bolt, usb}, kBuiltInSpeakerUID, true, {}, "bolt-1", "bolt-1"},
      {"an interface already selected: suggested, not switched to", {speakers, usb, bolt}, "bolt-1", true, {},
       "bolt-1", nullptr},
      {"Bluetooth selected: no automatic switch", {speakers, phones, usb}, "blue-1", true, {}, "usb-1", nullptr},
      {"no interface", {speakers, phones}, kBuiltInSpeakerUID, true, {}, nullptr, nullptr},
      {"nothing selected", {speakers, usb}, "", true, {}, "usb-1", "usb-1"},
      {"volume control off", {speakers, usb}, kBuiltInSpeakerUID, false, {}, "usb-1", nullptr},
      {"the interface's row is gone", {speakers, usb}, kBuiltInSpeakerUID, true, {"usb-1"}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    show(c.devices, c.selected, c.on, c.missingRows);
    const auto suggested = onboarding->onboardingSuggestedTargetItem();
    const auto automatic = onboarding->onboardingAutoTargetItem();
    // Looking up an unknown UID with [] would add a null entry and compare against null, so an
    // expected UID must be one that show() gave a row in the same case.
    EXPECT_EQ(suggested, c.suggested ? rows[c.suggested] : nullptr);
    EXPECT_EQ(automatic, c.automatic ? rows[c.automatic] : nullptr);
  }
}

TEST_F(ActionsTest, NoTargetsWithoutASnapshotOrWhileShuttingDown) {
  EXPECT_EQ(onboarding->onboardingSuggestedTargetItem(), nullptr);
  EXPECT_EQ(onboarding->onboardingAutoTargetItem(), nullptr);
  show({device(kBuiltInSpeakerUID, kBuiltIn), device("usb-1", kUSB)}, kBuiltInSpeakerUID);
  // Shutting down withholds the automatic target only. The suggestion changes nothing by itself
  // and is still answered.
  services.shutting = true;
  EXPECT_EQ(onboarding->onboardingAutoTargetItem(), nullptr);
  EXPECT_EQ(onboarding->onboardingSuggestedTargetItem(), rows["usb-1"]);
}

// A row without a UID, or one that selects nothing, is not a target row.
TEST_F(ActionsTest, TargetRowsCarryTheirUIDAndSelect) {
  // The snapshot still lists usb-1, but its proper row is left out and two lookalikes take its
  // place: one has an action but no UID, the other the UID but no action. Null shows that both are
  // required and that the title counts for nothing.
  show({device(kBuiltInSpeakerUID, kBuiltIn), device("usb-1", kUSB)}, kBuiltInSpeakerUID, true, {"usb-1"});
  auto noUID = std::make_shared<ui::MenuItem>("usb-1");
  noUID->setAction([](ui::MenuItem&) {});
  targetMenu().addItem(noUID);
  auto noAction = std::make_shared<ui::MenuItem>("usb-1");
  noAction->setRepresentedObject(std::string("usb-1"));
  targetMenu().addItem(noAction);
  EXPECT_EQ(onboarding->onboardingAutoTargetItem(), nullptr);
}

TEST_F(ActionsTest, SwitchingOnlyToTheAutomaticTarget) {
  show({device(kBuiltInSpeakerUID, kBuiltIn), device("usb-1", kUSB), device("bolt-1", kThunderbolt)},
       kBuiltInSpeakerUID);
  // With usb-1 first in device order, bolt-1 is a real target row but not the automatic one. Null
  // and a fresh item that merely shares the right title are refused too, so only the very item the
  // automatic choice returns gets through.
  onboarding->onboardingSwitchToTargetItem(rows["bolt-1"]);
  onboarding->onboardingSwitchToTargetItem(nullptr);
  onboarding->onboardingSwitchToTargetItem(std::make_shared<ui::MenuItem>("usb-1"));
  EXPECT_TRUE(services.requests.empty());
  onboarding->onboardingSwitchToTargetItem(rows["usb-1"]);
  ASSERT_EQ(services.requests.size(), 1u);
  // The switch is queued without a completion, so nothing is reported back to the window when it
  // ends.
  EXPECT_FALSE(services.requests[0].completion);
}

// ---- enabling

TEST_F(ActionsTest, EnablingOnlyWhileOff) {
  // The actions behind these calls are toggles, so running one while volume control is on would
  // switch it off. Hence nothing is sent unless a snapshot exists and shows it off.
  onboarding->onboardingEnableCorvale();
  onboarding->onboardingAutoEnableCorvale();
  EXPECT_TRUE(services.actions.empty()) << "no snapshot";
  show({}, "", true);
  onboarding->onboardingEnableCorvale();
  onboarding->onboardingAutoEnableCorvale();
  EXPECT_TRUE(services.actions.empty()) << "already on";
  // Both calls get through because the fake only records the action and the snapshot goes on
  // showing off. The explicit call uses the ordinary toggle, the automatic one the toggle without
  // OSD.
  show({}, "", false);
  onboarding->onboardingEnableCorvale();
  onboarding->onboardingAutoEnableCorvale();
  EXPECT_EQ(services.actions, (std::vector<std::string>{"toggleVolumeControl", "toggleWithoutOSD"}));
  services.shutting = true;
  onboarding->onboardingAutoEnableCorvale();
  EXPECT_EQ(services.actions.size(), 2u);
}

// ---- volume

TEST_F(ActionsTest, StepAndSetWaitForAudioActions) {
  // A refused level must not mark a write as in flight, or the next level would wait for a write
  // that never ends.
  services.actionsAllowed = false;
  onboarding->onboardingStepVolume(VolumeStep::up);
  onboarding->onboardingSetVolumeScalar(0.5f);
  EXPECT_TRUE(services.requests.empty());
  EXPECT_FALSE(onboarding->volumeWriteInFlight());
  services.actionsAllowed = true;
  // NaN and infinity are dropped before anything is queued, even though audio actions are allowed
  // again by now.
  onboarding->onboardingSetVolumeScalar(std::nanf(""));
  onboarding->onboardingSetVolumeScalar(std::numeric_limits<float>::infinity());
  EXPECT_TRUE(services.requests.empty()) << "no number, no write";
  onboarding->onboardingStepVolume(VolumeStep::up);
  ASSERT_EQ(services.requests.size(), 1u);
  EXPECT_FALSE(services.requests[0].completion);
}

TEST_F(ActionsTest, RefreshesAreCoalescedAndCaught) {
  // With no queue to run the read, the in-flight flag has to stay clear; once set, nothing would
  // clear it and later refreshes would be swallowed.
  services.controlQueue = false;
  onboarding->onboardingRefreshVolume();
  EXPECT_FALSE(onboarding->volumeReadInFlight()) << "no control queue";
  services.controlQueue = true;
  services.terminating = true;
  onboarding->onboardingRefreshVolume();
  EXPECT_TRUE(services.controlBlocks.empty()) << "termination started";
  services.terminating = false;

  // The second call finds the first read still under way and adds nothing, so there is one block
  // for two calls.
  onboarding->onboardingRefreshVolume();
  onboarding->onboardingRefreshVolume();
  ASSERT_EQ(services.controlBlocks.size(), 1u);
  EXPECT_TRUE(onboarding->volumeReadInFlight());
  // The controller is gone: nothing read, the flag still clears.
  services.runControlBlock(nullptr);
  EXPECT_TRUE(onboarding->volumeReadInFlight()) << "cleared on the main queue";
  // The flag is cleared by work posted to the main queue, so it drops only once that queue has
  // run, even though the read itself is over.
  drain();
  EXPECT_FALSE(onboarding->volumeReadInFlight());
  EXPECT_TRUE(services.appliedViews.empty());
  // The count is one again, not two: the first block was taken out when it ran, and the cleared
  // flag lets a new one in.
  onboarding->onboardingRefreshVolume();
  EXPECT_EQ(services.controlBlocks.size(), 1u);
}

// The first callable reads and says whether the volume changed; the second fetches the view and
// matters only after a true. The result is null for no change and for a throw from either
// callable.
TEST(ChangedVolumeView, ViewOnlyOnAChangeAndNothingThrows) {
  controller::View v;
  v.volume = 0.25f;
  auto view = [&] { return v; };
  EXPECT_EQ(changedVolumeView([] { return false; }, view), nullptr);
  const auto changed = changedVolumeView([] { return true; }, view);
  ASSERT_NE(changed, nullptr);
  EXPECT_FLOAT_EQ(changed->volume, 0.25f);
  // These lambdas need their written return types, since a body that only throws would deduce
  // void. The int thrown by the second is no std::exception, so only a catch-all handler turns it
  // into null.
  EXPECT_EQ(changedVolumeView([]() -> bool { throw std::runtime_error("gone"); }, view), nullptr);
  EXPECT_EQ(changedVolumeView([] { return true; }, []() -> controller::View { throw 7; }), nullptr);
}

// Against the real controller over the simulated system, the Studio interface playing.
class ControllerActionsTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    // If the rig can't start playing, set-up ends here and the test body is skipped, so no test
    // runs against a controller that is not playing.
    ASSERT_NO_FATAL_FAILURE(rig.play(controller::test::kStudioUID));
    services.controller = &rig.c();
  }
  controller::test::ControllerRig rig{simaudio::defaultScenario()};
};

// While a write is in flight only the newest level waits: 0.2, then 0.4.
TEST_F(ControllerActionsTest, VolumeWritesAreCoalesced) {
  // Starting playback may already have written levels, so the test counts from here instead of
  // from zero.
  const std::size_t before = rig.guardedWrites().size();
  // The first level goes out as a request at once. 0.3 then waits, and 0.4 takes its place, so 0.3
  // never reaches the driver.
  onboarding->onboardingSetVolumeScalar(0.2f);
  onboarding->onboardingSetVolumeScalar(0.3f);
  onboarding->onboardingSetVolumeScalar(0.4f);
  ASSERT_EQ(services.requests.size(), 1u);
  EXPECT_TRUE(onboarding->volumeWriteInFlight());
  ASSERT_TRUE(services.runNextRequest());
  ASSERT_EQ(services.requests.size(), 1u) << "the newest waiting level goes next";
  ASSERT_TRUE(services.runNextRequest());
  EXPECT_TRUE(services.requests.empty());
  EXPECT_FALSE(onboarding->volumeWriteInFlight());
  const std::vector<float> writes = rig.guardedWrites();
  ASSERT_EQ(writes.size(), before + 2);
  EXPECT_NEAR(writes[before], 0.2f, 1e-4);
  EXPECT_NEAR(writes[before + 1], 0.4f, 1e-4);
}

// A read applies the controller's view only when the volume changed.
TEST_F(ControllerActionsTest, RefreshAppliesTheViewOnlyWhenItChanged) {
  // The first read takes in whatever playback left unreported. Only after it is the number of
  // applied views a fair starting point.
  onboarding->onboardingRefreshVolume();
  services.runControlBlock(&rig.c());
  drain();
  const std::size_t applied = services.appliedViews.size();
  // Moves the level at the driver, not through the delegate, so a read is the only way the change
  // can be noticed.
  rig.setDriverLevel(0.125f);
  onboarding->onboardingRefreshVolume();
  services.runControlBlock(&rig.c());
  drain();
  ASSERT_EQ(services.appliedViews.size(), applied + 1);
  EXPECT_NEAR(services.appliedViews.back().volume, 0.125f, 1e-4);
  onboarding->onboardingRefreshVolume();
  services.runControlBlock(&rig.c());
  drain();
  EXPECT_EQ(services.appliedViews.size(), applied + 1) << "no change, no view";
}

TEST_F(ControllerActionsTest, RestoreSetsWhatItIsAskedFor) {
  // `request` says whether anything is queued at all, `result` what the queued request returns
  // once it runs against the controller.
  struct Case {
    const char* name;
    BassMode bassMode;
    bool restoreBass;
    bool restoreMono;
    bool shutting;
    bool request;
    bool result;  // the AND of the calls made
  };
  // In the refused case the value 3 lies past BassMode::night, so setting the bass fails, yet mono
  // is still set: false AND true gives false, with mono on. A request that stopped at the first
  // failure would leave mono off.
  const Case cases[] = {
      {"neither", BassMode::night, false, false, false, false, false},
      {"bass only", BassMode::night, true, false, false, true, true},
      {"mono only", BassMode::night, false, true, false, true, true},
      {"both", BassMode::night, true, true, false, true, true},
      {"both, the bass mode refused: mono still set", static_cast<BassMode>(3), true, true, false, true, false},
      {"shutting down", BassMode::night, true, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from bass off and mono off, so a setting made by the case before can't pass
    // for one made by this case.
    ASSERT_TRUE(rig.c().setBass(BassMode::off));
    ASSERT_TRUE(rig.c().setMono(false));
    services.shutting = c.shutting;
    // The third argument is the mono value to restore and the fourth says whether to restore it,
    // so with the fourth false the true before it has no effect.
    onboarding->onboardingRestoreBassMode(c.bassMode, c.restoreBass, true, c.restoreMono);
    ASSERT_EQ(services.requests.size(), c.request ? 1u : 0u);
    if (!c.request) continue;
    EXPECT_FALSE(services.requests[0].completion);
    // The request is moved out and run by hand because its return value is what the case checks.
    // Clearing the list lets the next case expect a count of one.
    auto request = std::move(services.requests[0].request);
    services.requests.clear();
    EXPECT_EQ(request(rig.c()), c.result);
    EXPECT_EQ(static_cast<BassMode>(rig.c().view().bassMode),
              c.restoreBass && c.bassMode <= BassMode::night ? c.bassMode : BassMode::off);
    EXPECT_EQ(rig.c().view().mono, c.restoreMono);
  }
}

// ---- mix

TEST_F(ActionsTest, MixIndexesAreTheMenuActions) {
  // 3 and -1 leave no entry in the list, so an index outside 0 to 2 is ignored, not mapped to a
  // neighbour.
  for (int mix : {0, 1, 2, 3, -1}) onboarding->onboardingToggleMix(mix);
  EXPECT_EQ(services.actions, (std::vector<std::string>{"toggleBass", "toggleBassNight", "toggleMono"}));
}

// ---- About content

TEST_F(ActionsTest, AboutContentIsLentThroughTheApplication) {
  auto host = std::make_shared<ui::View>();
  EXPECT_EQ(onboarding->onboardingLendInfoContentTo(host, true), (ui::Size{420, 300}));
  EXPECT_EQ(services.lentTo, host);
  EXPECT_TRUE(services.lentForced);
  services.checkBox = std::make_shared<ui::View>();
  EXPECT_EQ(onboarding->onboardingInfoUpdateCheckBox(), services.checkBox);
  onboarding->onboardingReturnInfoContent();
  EXPECT_EQ(services.aboutReturns, 1);
}

// ---- mirror views

TEST_F(ActionsTest, MirrorOfNothingSeparatorOrHiddenIsNone) {
  EXPECT_EQ(onboarding->onboardingMirrorViewForMenuItem(nullptr), nullptr);
  EXPECT_EQ(onboarding->onboardingMirrorViewForMenuItem(ui::MenuItem::separator()), nullptr);
  auto hidden = std::make_shared<ui::MenuItem>("Hidden");
  hidden->setHidden(true);
  EXPECT_EQ(onboarding->onboardingMirrorViewForMenuItem(hidden), nullptr);
}

TEST_F(ActionsTest, MirrorOfTheStatusCardTakesItsHeightFromItsUpdate) {
  auto item = std::make_shared<ui::MenuItem>();
  // The live card starts 86 high while the status text needs more, so a mirror that copied the
  // live frame would be too short.
  auto live = std::make_shared<menu::CorvaleStatusCardView>(ui::Rect{0, 0, menu::kStatusCardWidth, 86});
  item->setView(live);
  services.status = {"Active", "Studio 8", "A longer detail line that needs more room than one line gives it "
                                                   "so the card grows",
                     true, false, false};
  auto mirror = std::dynamic_pointer_cast<menu::CorvaleStatusCardView>(onboarding->onboardingMirrorViewForMenuItem(item));
  ASSERT_NE(mirror, nullptr);
  EXPECT_NE(mirror.get(), live.get());
  // A second card with the same starting frame and text works out the expected height, so the test
  // holds no number that depends on font metrics.
  menu::CorvaleStatusCardView probe(ui::Rect{0, 0, menu::kStatusCardWidth, 86});
  const double want = probe.updateWithStatus(services.status.title, services.status.interface, services.status.details,
                                             true, false, false);
  ASSERT_GT(want, 0);
  EXPECT_EQ(mirror->frame().width, menu::kStatusCardWidth);
  EXPECT_EQ(mirror->frame().height, want);
  EXPECT_EQ(mirror->statusLabel().text(), "Status: Active");
  savePicture(*mirror, "mirror-status-card@2x.png");
}

TEST_F(ActionsTest, MirrorOfASubmenuRootKeepsItsSideAndState) {
  auto item = std::make_shared<ui::MenuItem>("Target Device");
  // The mirror draws on two sources: the side it opens to comes from the live row, the disabled
  // look from the menu item.
  item->setView(std::make_shared<menu::CorvaleSubmenuRootRow>("Target Device", true));
  item->setEnabled(false);
  auto mirror = std::dynamic_pointer_cast<menu::CorvaleSubmenuRootRow>(onboarding->onboardingMirrorViewForMenuItem(item));
  ASSERT_NE(mirror, nullptr);
  EXPECT_NE(mirror.get(), item->view());
  EXPECT_EQ(mirror->title(), "Target Device");
  EXPECT_TRUE(mirror->opensLeft());
  EXPECT_FALSE(mirror->enabledAppearance());
}

TEST_F(ActionsTest, MirrorOfAPairRowNeedsAValidIntent) {
  menu::CorvaleOutputPairMenuRowSpec spec;
  auto live = menu::CorvaleOutputPairMenuRow::create(&spec);
  ASSERT_NE(live, nullptr);
  auto item = std::make_shared<ui::MenuItem>("Output 3-4");
  item->setView(live);
  // An object of the wrong type must give no mirror and must not even reach the services, as the
  // empty pairRows shows.
  item->setRepresentedObject(std::string("not an intent"));
  EXPECT_EQ(onboarding->onboardingMirrorViewForMenuItem(item), nullptr);
  EXPECT_TRUE(services.pairRows.empty());
  item->setRepresentedObject(menu::makeOutputPairIntent("studio", 3, 4));
  item->setState(ui::ItemState::On);
  EXPECT_NE(onboarding->onboardingMirrorViewForMenuItem(item), nullptr);
  EXPECT_EQ(services.pairRows, (std::vector<std::string>{"studio 3-4 on"}));
  // One load for two calls: the settings are read only once the intent has proved valid.
  EXPECT_EQ(services.settingsLoads, 1);
}

// Built while the menu is closed the row shows the shortcut the open menu
// shows; the real items keep none afterwards.
TEST_F(ActionsTest, MirrorOfAnActionRowShowsTheOpenMenusShortcuts) {
  auto tooltips = std::make_shared<ui::MenuItem>("Show Tooltips");
  services.menus[0]->addItem(tooltips);
  services.primaryKeys = {{tooltips, "t"}};
  auto row = std::dynamic_pointer_cast<menu::CorvaleMenuActionRow>(onboarding->onboardingMirrorViewForMenuItem(tooltips));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->shortcutLabel().text(), "⌃⌥⌘T");
  EXPECT_EQ(tooltips->keyEquivalent(), "");
  // Arming gives the items their keys so the row can be built with them; disarming straight after
  // is what leaves the closed menu's items without any.
  EXPECT_EQ(services.armCalls, (std::vector<bool>{true, false}));

  // A Target Device row gets its slot's letter for the picture only.
  show({device(kBuiltInSpeakerUID, kBuiltIn), device("usb-1", kUSB)}, kBuiltInSpeakerUID);
  const auto usb = rows["usb-1"];
  // The tag is the row's slot, and slot 2 is the W key on the US layout, hence the W in the label.
  usb->setTag(2);
  auto target = std::dynamic_pointer_cast<menu::CorvaleMenuActionRow>(onboarding->onboardingMirrorViewForMenuItem(usb));
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->shortcutLabel().text(), "⌃⌥⌘W");
  savePicture(*row, "mirror-show-tooltips-row@2x.png");
  savePicture(*target, "mirror-target-row@2x.png");
  EXPECT_EQ(usb->keyEquivalent(), "");

  // While the menu is open the items keep what they have.
  services.tracking = true;
  // The earlier true and false are cleared so that the check below sees only this call. Arming and
  // then disarming an open menu would strip the keys it is showing.
  services.armCalls.clear();
  tooltips->setKeyEquivalent("t", FakeServices::kMask);
  auto open = std::dynamic_pointer_cast<menu::CorvaleMenuActionRow>(onboarding->onboardingMirrorViewForMenuItem(tooltips));
  EXPECT_EQ(open->shortcutLabel().text(), "⌃⌥⌘T");
  EXPECT_EQ(tooltips->keyEquivalent(), "t");
  EXPECT_TRUE(services.armCalls.empty());
}

TEST_F(ActionsTest, MirrorOfTheVolumeRowCarriesItsOnOffValue) {
  auto volume = std::make_shared<ui::MenuItem>("Volume Control");
  menu::markVolumeToggleItem(volume);
  volume->setState(ui::ItemState::On);
  auto row = onboarding->onboardingMirrorViewForMenuItem(volume);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->accessibilityValue(), "On");
}

// ---- help card

TEST_F(ActionsTest, HelpShowsAfterItsDelayWithTheFramesGiven) {
  auto item = std::make_shared<ui::MenuItem>("Show Tooltips");
  item->setToolTip("Shows brief help.");
  services.menus[0]->addItem(item);
  // The resolved side has to travel with the help request, so that the card can be placed on the
  // side away from or beside the submenus as the application decides.
  services.sideResolved = true;
  services.openLeft = true;
  int asked = 0;
  // The frames are asked for when the timer fires, not when help is scheduled, so they describe
  // the rows as they stand then. The block gets empty rectangles to fill.
  onboarding->onboardingScheduleHelpForItem(item, [&](ui::Rect& a, ui::Rect& b, ui::Rect& c) {
    ++asked;
    EXPECT_EQ(a, ui::Rect{});
    a = {1, 2, 3, 4};
    b = {5, 6, 7, 8};
    c = {9, 10, 11, 12};
    return true;
  });
  EXPECT_EQ(services.helpHides, 1);
  EXPECT_TRUE(onboarding->helpTimerArmed());
  // For an item of the first menu the delay is 10 ms: nothing at 9, the card at 10.
  advance(9ms);
  EXPECT_EQ(asked, 0);
  advance(1ms);
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(services.helps.size(), 1u);
  EXPECT_EQ(services.helps[0].text, "Shows brief help.");
  EXPECT_EQ(services.helps[0].item, (ui::Rect{1, 2, 3, 4}));
  EXPECT_EQ(services.helps[0].parent, (ui::Rect{5, 6, 7, 8}));
  EXPECT_EQ(services.helps[0].submenu, (ui::Rect{9, 10, 11, 12}));
  EXPECT_EQ(services.helps[0].openLeft, std::optional<bool>(true));
  EXPECT_FALSE(onboarding->helpTimerArmed());
}

TEST_F(ActionsTest, HelpInAManagedSubmenuWaitsLonger) {
  auto item = std::make_shared<ui::MenuItem>("Studio 8");
  item->setToolTip("An interface.");
  services.menus[1]->addItem(item);
  bool asked = false;
  // The assignment also serves as the return value, so the block records the call and accepts in
  // one step.
  onboarding->onboardingScheduleHelpForItem(item, [&](ui::Rect&, ui::Rect&, ui::Rect&) { return asked = true; });
  advance(399ms);
  EXPECT_FALSE(asked);
  advance(1ms);
  EXPECT_TRUE(asked);
}

TEST_F(ActionsTest, NoHelpWhileTheMenuIsOpenWithoutTooltipsOrText) {
  auto item = std::make_shared<ui::MenuItem>("Show Tooltips");
  item->setToolTip("Shows brief help.");
  services.menus[0]->addItem(item);
  bool asked = false;
  const HelpFrames frames = [&](ui::Rect&, ui::Rect&, ui::Rect&) { return asked = true; };
  // Neither scheduling nor hiding touches the card while the menu is tracking, so the hide count
  // stays at zero.
  services.tracking = true;
  onboarding->onboardingScheduleHelpForItem(item, frames);
  onboarding->onboardingHideHelp();
  EXPECT_EQ(services.helpHides, 0) << "the open menu owns the card";
  services.tracking = false;
  services.tooltips = false;
  onboarding->onboardingScheduleHelpForItem(item, frames);
  services.tooltips = true;
  auto silent = std::make_shared<ui::MenuItem>("Quit");
  services.menus[0]->addItem(silent);
  onboarding->onboardingScheduleHelpForItem(silent, frames);
  EXPECT_FALSE(onboarding->helpTimerArmed());
  // Tooltips switched off before it fires; a refusing frames block.
  onboarding->onboardingScheduleHelpForItem(item, frames);
  // The setting is checked again when the timer fires, and before the frames are asked for, since
  // `asked` stays false.
  services.tooltips = false;
  advance(10ms);
  EXPECT_FALSE(asked);
  services.tooltips = true;
  onboarding->onboardingScheduleHelpForItem(item, [&](ui::Rect&, ui::Rect&, ui::Rect&) { return false; });
  advance(10ms);
  // Hidden before it fires.
  onboarding->onboardingScheduleHelpForItem(item, frames);
  // Hiding also cancels the pending timer; otherwise the card would appear 10 ms after it was
  // dismissed.
  onboarding->onboardingHideHelp();
  advance(10ms);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(services.helps.empty());
}

// ---- target keys

TEST_F(ActionsTest, TargetKeysAreWholeUpperCaseCharacters) {
  // The dotless i and the accented e take two bytes each in UTF-8, so upper-casing byte by byte
  // would leave them unchanged. Slots 10 and 0 have no key here and give an empty string.
  services.keys = {{1, "q"}, {2, "w"}, {8, "\u0131"}, {9, "\u00e9"}};
  EXPECT_EQ(onboarding->onboardingTargetDeviceKey(1), "Q");
  EXPECT_EQ(onboarding->onboardingTargetDeviceKey(2), "W");
  EXPECT_EQ(onboarding->onboardingTargetDeviceKey(8), "I");
  EXPECT_EQ(onboarding->onboardingTargetDeviceKey(9), "\u00c9");
  EXPECT_EQ(onboarding->onboardingTargetDeviceKey(10), "");
  EXPECT_EQ(onboarding->onboardingTargetDeviceKey(0), "");
}

// The layout's whole character, upper-cased by Unicode rules.
TEST(TargetKeyCharacter, LayoutsGiveTheirKeys) {
  const auto us = hotkeys::KeyboardLayout::fromNames("us");
  const auto fr = hotkeys::KeyboardLayout::fromNames("fr");
  const auto tr = hotkeys::KeyboardLayout::fromNames("tr");
  ASSERT_TRUE(us && fr && tr);
  const auto key = [](const std::shared_ptr<const hotkeys::KeyboardLayout>& layout, std::uint32_t slot) {
    return upperCasedKey(targetKeyCharacterForLayout(layout.get(), slot));
  };
  EXPECT_EQ(key(us, 1), "Q");
  EXPECT_EQ(key(us, 2), "W");
  EXPECT_EQ(key(us, 10), "P");
  EXPECT_EQ(key(fr, 1), "A");
  EXPECT_EQ(targetKeyCharacterForLayout(tr.get(), 8), "\u0131");
  EXPECT_EQ(key(tr, 8), "I");
  EXPECT_EQ(key(nullptr, 3), "E") << "no layout: the US letter";
  // Slots run from 1 to 10, Q to P on the US layout, so 0 and 11 sit just outside either end.
  EXPECT_EQ(targetKeyCharacterForLayout(us.get(), 0), "");
  EXPECT_EQ(targetKeyCharacterForLayout(us.get(), 11), "");
}

// ---- after the delegate side is gone

TEST_F(ActionsTest, LateCompletionsAfterTheDelegateIsGoneDoNothing) {
  onboarding->onboardingSetVolumeScalar(0.5f);
  onboarding->onboardingRefreshVolume();
  // Both the write and the read are still queued when the delegate goes, so their blocks must cope
  // with its absence: no further write is sent and no view applied.
  onboarding.reset();
  EXPECT_TRUE(services.runNextRequest());
  services.runControlBlock(nullptr);
  drain();
  EXPECT_TRUE(services.requests.empty());
  EXPECT_TRUE(services.appliedViews.empty());
}

}  // namespace
}  // namespace ostrel::onboarding::testing
