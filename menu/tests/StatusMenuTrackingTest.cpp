/*
 * Checks what happens around an open status menu: where it pops up, who has the keyboard, which
 * rebuilds and notices wait, where submenus go and when help cards show. Nothing here needs real
 * windows or real time: ScriptedWindows holds the frames, and timers move when pump() advances a
 * manual clock. The hooks write to one shared log, so a case can compare order across separate
 * concerns. session() starts showStatusMenu(), whose pop-up calls back into the script; the body
 * of a case therefore runs while that call is still in progress, and the close follows it.
 */
#include "menu/StatusMenuTracking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "menu/MenuHelpPanel.h"
#include "menu/tests/TrackingTestSupport.h"
#include "platform/ui/Testing.h"

namespace ostrel::menu {
namespace {

using namespace std::chrono_literals;
using testing::pump;
using testing::ScriptedWindows;
using testing::SmallStatusMenu;

// The numbers show up in log entries such as "move 1" and "alpha 3 0". None may be 0, which the
// window search returns when it finds nothing.
constexpr MenuWindowId kMainWindow = 1;
constexpr MenuWindowId kTargetWindow = 2;
constexpr MenuWindowId kOutputPairWindow = 3;
constexpr MenuWindowId kBassWindow = 4;

class StatusMenuTrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before and after each case, because merely having the variable set, even to an empty
    // value, makes the diagnostics print.
    unsetenv("CORVALE_MENU_PLACEMENT_DIAG");
    // Time stands still until a case pumps this clock, which is how a delay of 10 ms can be
    // checked at 9 ms and again at 10 ms.
    clock = std::make_shared<dispatch::ManualClock>(1000);
    auto w = std::make_unique<ScriptedWindows>(log);
    // Ownership moves to the tracking object below, so this plain pointer is kept for scripting
    // the windows and is valid as long as that object lives.
    windows = w.get();
    StatusMenuTrackingHooks h;
    // Builds a hook that logs its name. Only the pointer is captured, so the argument must outlive
    // the hook, as a string literal does.
    const auto note = [this](const char* what) { return [this, what] { log.push_back(what); }; };
    h.shortcuts.clearMenuShortcutDebounce = note("debounce");
    h.shortcuts.armMenuLocalGlobalShortcuts = note("armLocal");
    h.shortcuts.installMenuTrackingKeyMonitor = note("installMonitor");
    h.shortcuts.removeMenuTrackingKeyMonitor = note("removeMonitor");
    h.shortcuts.armCarbonGlobalShortcuts = note("armGlobal");
    h.content.refreshLaunchAtLoginStatus = note("launchAtLogin");
    h.content.requestFreshView = note("freshView");
    // This hook and those for the notice and the flags read the fixture's fields when they are
    // called, so a case can change them while the menu is open.
    h.content.lastSnapshot = [this] { return snapshot; };
    // The snapshot's name goes into the entry, so the log tells not just that a rebuild ran but
    // from which snapshot.
    h.content.refreshDeviceMenus = [this](const MenuSnapshot& s) { log.push_back("rebuild " + s.activeTargetName); };
    h.content.applySnapshot = [this](const MenuSnapshot& s) { log.push_back("apply " + s.activeTargetName); };
    h.content.uiNotice = [this] { return notice; };
    h.content.setUiNotice = [this](std::string n) { notice = std::move(n); };
    h.afterClose.deviceOnboardingPending = [this] { return onboardingPending; };
    h.afterClose.presentDeviceOnboardingIfDue = note("onboarding");
    h.afterClose.updateMenuVisibilityDeferred = [this] { return updateDeferred; };
    h.afterClose.refreshUpdateMenu = note("updateRow");
    h.afterClose.presentUpdateNoticeIfDue = note("updateNotice");
    h.afterClose.presentCompatibilityNoticeIfDue = note("compatibilityNotice");
    h.app.showTooltips = [this] { return tooltips; };
    h.app.shuttingDown = [] { return false; };
    h.app.onboardingWindowVisible = [] { return false; };
    tracking = std::make_unique<StatusMenuTracking>(menus.tracked(), std::move(h), std::move(w), clock);
    for (ui::Menu* m : {menus.main.get(), menus.target.get(), menus.outputPair.get(), menus.bass.get()})
      m->setDelegate(&forward);
    forward.tracking = tracking.get();
  }
  void TearDown() override {
    // The tracking object is destroyed before the menus, as it is declared after them. Detaching
    // the delegates first keeps a menu from reporting to it once it is gone.
    for (ui::Menu* m : {menus.main.get(), menus.target.get(), menus.outputPair.get(), menus.bass.get()})
      m->setDelegate(nullptr);
    unsetenv("CORVALE_MENU_PLACEMENT_DIAG");
  }

  void setSnapshot(const std::string& name) {
    // Makes a new object each time instead of changing the old one, so a snapshot that was already
    // handed out keeps its name.
    auto s = std::make_shared<MenuSnapshot>();
    s->activeTargetName = name;
    snapshot = s;
  }

  // The menu system shows `menu` in window `id` at `frame`, its rows stacked from the top.
  void materialize(ui::Menu& menu, MenuWindowId id, const ScreenRect& frame) {
    windows->addWindow(id, frame);
    windows->shownIn[&menu] = id;
    // Screen y grows upwards, so the rows count down from maxY. For the frame {1100, 600, 300,
    // 200} the top is 800 less 4, or 796; the first row covers 770 to 796 and the second 744 to
    // 770.
    double top = frame.maxY() - 4;
    for (const auto& item : menu.items()) {
      windows->itemFrames[item.get()] = {frame.x, top - 26, frame.width, 26};
      top -= 26;
    }
  }
  // At least 1, so that a menu without a width yet still gets a real window.
  double mainWidth() const { return std::max(menus.main->width(), 1.0); }
  // The main menu opens where it was planned (5 under the visible top).
  void openMain() {
    // Uses the planned x if there is one. The window is 350 high with its top at 1050, so its y is
    // 700.
    const double x = tracking->rootMenuPreferredMinX().value_or(1500);
    materialize(*menus.main, kMainWindow, {x, 1050 - 350, mainWidth(), 350});
    tracking->menuWillOpen(*menus.main);
  }
  void openSubmenu(ui::Menu& submenu, MenuWindowId id, const ScreenRect& frame) {
    // The order copies a user's path: the parent row is highlighted, the window appears, then the
    // opening is reported. The window thus exists by the time tracking looks for it.
    ui::MenuItem* root = tracking->rootItemForManagedSubmenu(&submenu);
    highlight(*menus.main, root);
    materialize(submenu, id, frame);
    tracking->menuWillOpen(submenu);
  }
  void highlight(ui::Menu& menu, ui::MenuItem* item) {
    // Recorded before the report, so that code which asks the windows for the current highlight
    // gets the same row.
    windows->highlighted[&menu] = item;
    tracking->menuWillHighlightItem(menu, item);
  }
  void close(ui::Menu& menu) {
    // Forgets the highlight but leaves the window in place. A case that opens the same menus again
    // under the same ids has to remove the windows itself.
    windows->highlighted.erase(&menu);
    tracking->menuDidClose(menu);
  }
  // Pops the menu up and runs `during` while it is open, then closes it as the menu system would.
  void session(const std::function<void()>& during, bool reportClose = true) {
    // The body and the flag are copied because the script stays stored in the windows after this
    // function has returned.
    windows->script = [&, during, reportClose](ui::Menu&, double, double) {
      openMain();
      during();
      if (reportClose) close(*menus.main);
    };
    tracking->showStatusMenu();
  }
  std::vector<std::string> since(const std::string& marker) const {
    // Returns what follows the first match. An absent marker gives an empty list, which fails a
    // comparison with expected entries, but back() must not be called on it.
    auto it = std::find(log.begin(), log.end(), marker);
    return it == log.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, log.end());
  }

  // Passes on openings and closings that come from the menus themselves. Highlights are not passed
  // on; cases report those through highlight().
  struct Forward : ui::MenuDelegate {
    StatusMenuTracking* tracking = nullptr;
    void menuWillOpen(ui::Menu& m) override { tracking->menuWillOpen(m); }
    void menuDidClose(ui::Menu& m) override { tracking->menuDidClose(m); }
  } forward;

  SmallStatusMenu menus;
  std::vector<std::string> log;
  ScriptedWindows* windows = nullptr;
  std::shared_ptr<dispatch::ManualClock> clock;
  std::unique_ptr<StatusMenuTracking> tracking;
  std::shared_ptr<const MenuSnapshot> snapshot;
  std::string notice;
  bool onboardingPending = false, updateDeferred = false, tooltips = true;
};

// ---- pop-up and shortcuts

TEST_F(StatusMenuTrackingTest, PopsUpAtThePlanAndHandsTheKeyboardOverAndBack) {
  double plannedX = 0, plannedTop = 0;
  // Written out instead of using session(), so that the planned position handed to the pop-up can
  // be captured.
  windows->script = [&](ui::Menu& menu, double x, double top) {
    EXPECT_EQ(&menu, menus.main.get());
    plannedX = x;
    plannedTop = top;
    EXPECT_TRUE(tracking->mainMenuIsTracking());
    openMain();
    close(*menus.main);
  };
  tracking->showStatusMenu();
  // Top right status item: 5 below the visible top, pushed in so the menu fits.
  EXPECT_DOUBLE_EQ(plannedTop, 1050);
  // The button's left edge is 1880 on a screen that ends at 1920. A menu 360 wide would reach 2240
  // from there, so it starts at 1560 instead.
  EXPECT_DOUBLE_EQ(plannedX, std::min(1880.0, 1920 - std::max(menus.main->width(), 1.0)));
  EXPECT_FALSE(tracking->mainMenuIsTracking());
  // The handover order matters: local shortcuts are armed before the key monitor goes in, and at
  // the close the monitor is removed before the global ones return. Neither "onboarding" nor
  // "updateRow" appears, because their flags are off here.
  EXPECT_EQ(since("popUp"),
            (std::vector<std::string>{"debounce", "armLocal", "installMonitor", "launchAtLogin", "freshView",
                                      "removeMonitor", "armGlobal", "updateNotice", "compatibilityNotice"}));
  // The side and the planned x are forgotten at the close, so the next opening works them out
  // afresh.
  EXPECT_FALSE(tracking->managedSubmenuSideResolved());
  EXPECT_FALSE(tracking->rootMenuPreferredMinX());
}

TEST_F(StatusMenuTrackingTest, ACloseWithoutItsDidCloseStillGivesTheGlobalShortcutsBack) {
  // The pop-up returns without any report of the close. Tracking must notice this by itself, or
  // the global shortcuts would stay off. In this path only the keyboard is handed back; no notices
  // are logged.
  session([] {}, /*reportClose=*/false);
  EXPECT_FALSE(tracking->mainMenuIsTracking());
  EXPECT_EQ(since("freshView"), (std::vector<std::string>{"removeMonitor", "armGlobal"}));
  // A late did-close of the main menu is ignored.
  log.clear();
  // The close has already been dealt with when the pop-up returned, so handling it again would arm
  // the global shortcuts twice.
  tracking->menuDidClose(*menus.main);
  EXPECT_TRUE(log.empty());
}

TEST_F(StatusMenuTrackingTest, ASecondPopUpWhileOpenDoesNothing) {
  // The inner call comes while the outer one is still waiting in its pop-up. It must neither open
  // a second menu nor run the handover again.
  session([&] { tracking->showStatusMenu(); });
  EXPECT_EQ(windows->popUps, 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "armGlobal"), 1);
}

TEST_F(StatusMenuTrackingTest, NoButtonNoPopUpAndOpenCallsOfAnUnpoppedMenuAreIgnored) {
  windows->button.reset();
  tracking->showStatusMenu();
  EXPECT_EQ(windows->popUps, 0);
  // No pop-up is in progress, so these reports do not belong to a session and must not take over
  // the keyboard.
  tracking->menuWillOpen(*menus.main);
  tracking->menuWillOpen(*menus.target);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(tracking->targetMenuShown());
}

TEST_F(StatusMenuTrackingTest, NoScreenAtAllPlansAtTheButton) {
  windows->screenList.clear();
  double x = 0, top = 0;
  windows->script = [&](ui::Menu&, double px, double ptop) {
    x = px;
    top = ptop;
  };
  tracking->showStatusMenu();
  // The script neither opens nor closes the menu. The plan is simply the button's lower left
  // corner, (1880, 1055), since without a screen there is nothing to push the menu away from.
  EXPECT_DOUBLE_EQ(x, 1880);
  EXPECT_DOUBLE_EQ(top, 1055);
  EXPECT_EQ(since("popUp").back(), "armGlobal");  // the close was caught on return
}

TEST_F(StatusMenuTrackingTest, PlacementDiagnosticsPrintWithTheVariableSetEmpty) {
  setenv("CORVALE_MENU_PLACEMENT_DIAG", "", 1);
  ::testing::internal::CaptureStderr();
  session([&] {
    // The menu system put the window 40 pt off the plan: the next highlight moves it back.
    windows->windowsById[kMainWindow].frame.x -= 40;
    // The content rectangle moves with the frame, so the window stays consistent and only its
    // position is off.
    windows->windowsById[kMainWindow].content.x -= 40;
    highlight(*menus.main, menus.mono.get());
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The image is 22 wide in a button of 30, so it starts (30 - 22) / 2 = 4 further in, at 1884.
  // That is the inset expected below.
  const std::string button = "[placement] button=(1880.0,1055.0 30.0x25.0) planned=(";
  ASSERT_NE(err.find(button), std::string::npos) << err;
  // The first and the last match are the same, so the plan was printed once for the session, even
  // though the highlight prints more.
  EXPECT_EQ(err.find(button), err.rfind(button));
  EXPECT_NE(err.find("opensLeft=1 image=(1884.0 22.0w) imageInsetFromButton=4.0\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[placement] root window=("), std::string::npos) << err;
  EXPECT_NE(err.find("x350.0) -> enforced=("), std::string::npos) << err;
  EXPECT_NE(err.find("preferredValid=1 preferred="), std::string::npos) << err;
  EXPECT_NE(err.find("leftInset=0.0\n"), std::string::npos) << err;

  // Any value switches it on; it is read at each use.
  setenv("CORVALE_MENU_PLACEMENT_DIAG", "0", 1);
  ::testing::internal::CaptureStderr();
  session([] {});
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(button), std::string::npos);

  unsetenv("CORVALE_MENU_PLACEMENT_DIAG");
  ::testing::internal::CaptureStderr();
  session([] {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[placement]"), std::string::npos);
}

TEST_F(StatusMenuTrackingTest, TheMenusReportNoKeyEquivalent) {
  for (ui::Menu* m : {menus.main.get(), menus.target.get(), menus.bass.get()})
    EXPECT_FALSE(tracking->menuHasKeyEquivalent(*m, ui::KeyEvent{58, "m", ui::kModifierControl}));
}

// ---- held-back rebuilds and notices

TEST_F(StatusMenuTrackingTest, RebuildsWaitWhileTheUserIsInTheDeviceSubmenus) {
  // A snapshot exists before the menu opens, so there is something to rebuild from at any time.
  setSnapshot("A");
  session([&] {
    openSubmenu(*menus.target, kTargetWindow, {1100, 600, 300, 200});
    setSnapshot("B");
    // Two requests while the submenu is open leave a single debt. It is paid once, from C, and B
    // is never built.
    tracking->refreshDeviceMenusOrDefer(*snapshot);
    setSnapshot("C");
    tracking->refreshDeviceMenusOrDefer(*snapshot);
    // Moving inside the submenu and over the main menu while it is open holds it.
    highlight(*menus.target, menus.studio.get());
    highlight(*menus.main, menus.mono.get());
    EXPECT_TRUE(tracking->deferredDeviceMenuRefresh());
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& l) { return l.rfind("rebuild", 0) == 0; }), 0);
    // Closing the submenu pays the debt from the latest snapshot.
    close(*menus.target);
    EXPECT_FALSE(tracking->deferredDeviceMenuRefresh());
    EXPECT_EQ(std::count(log.begin(), log.end(), "rebuild C"), 1);
  });
  // Counted again after the session: the main menu's close must not rebuild a second time for a
  // debt already paid.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& l) { return l.rfind("rebuild", 0) == 0; }), 1);
}

TEST_F(StatusMenuTrackingTest, AHighlightedDeviceParentRowHoldsTheRebuildUntilTheNextRow) {
  setSnapshot("A");
  session([&] {
    // The submenu is not opened here. Resting on its parent row is enough to hold the rebuild, as
    // the submenu may open at any moment.
    highlight(*menus.main, menus.outputPairRoot.get());
    EXPECT_TRUE(tracking->deviceRootHighlighted());
    setSnapshot("B");
    tracking->refreshDeviceMenusOrDefer(*snapshot);
    EXPECT_TRUE(tracking->deferredDeviceMenuRefresh());
    highlight(*menus.main, menus.mono.get());
    EXPECT_EQ(log.back(), "rebuild B");
  });
}

TEST_F(StatusMenuTrackingTest, TheMainMenuClosePaysTheDebtThenTheWaitingNoticesInOrder) {
  setSnapshot("A");
  onboardingPending = true;
  updateDeferred = true;
  session([&] {
    openSubmenu(*menus.outputPair, kOutputPairWindow, {1100, 600, 490, 100});
    // Finishes the placement before the marker is logged; otherwise its window entries would land
    // among those compared below.
    pump(*clock, 0ms, dispatch::RunLoopMode::Common);  // placed and revealed
    setSnapshot("B");
    tracking->refreshDeviceMenusOrDefer(*snapshot);
    // The submenu is left open, so it is the main menu's close that has to pay the debt.
    log.push_back("closing");
  });
  // The keyboard goes back first, then the rows are rebuilt, and the notices come last. The
  // onboarding and update row entries are there because their flags were set above.
  EXPECT_EQ(since("closing"),
            (std::vector<std::string>{"removeMonitor", "armGlobal", "rebuild B", "onboarding", "updateRow",
                                      "updateNotice", "compatibilityNotice"}));
  // Outside the menu, a snapshot rebuilds at once.
  setSnapshot("C");
  tracking->refreshDeviceMenusOrDefer(*snapshot);
  EXPECT_EQ(log.back(), "rebuild C");
}

TEST_F(StatusMenuTrackingTest, ANoticeUnchangedSinceOpeningGoesAtCloseAChangedOneStays) {
  setSnapshot("A");
  notice = "Shortcut taken";
  session([] {});
  // The user has had the menu open with this notice, so it is cleared, and the snapshot is applied
  // again so that the card loses it too.
  EXPECT_EQ(notice, "");
  EXPECT_NE(std::find(log.begin(), log.end(), "apply A"), log.end());

  log.clear();
  // The text differs from the one at opening, so the user may not have read it yet; it stays and
  // nothing is applied again.
  session([&] { notice = "New notice"; });
  EXPECT_EQ(notice, "New notice");
  EXPECT_EQ(std::find(log.begin(), log.end(), "apply A"), log.end());
}

// ---- submenus: side, widths, placement

TEST_F(StatusMenuTrackingTest, SubmenuMinimumWidthsAreSetAtEachOpening) {
  // A leftover value far too large. The opening must replace it with 0, not keep the larger of the
  // two.
  menus.bass->setMinimumWidth(500);
  session([&] {
    openSubmenu(*menus.bass, kBassWindow, {1100, 600, 232, 80});
    EXPECT_DOUBLE_EQ(menus.bass->minimumWidth(), 0);
    close(*menus.bass);
    menus.target->setMinimumWidth(900);
    openSubmenu(*menus.target, kTargetWindow, {1100, 600, 300, 80});
    // The old 900 must give way to the width the rows need, which is at least 280.
    EXPECT_DOUBLE_EQ(menus.target->minimumWidth(), tracking->contentFloorWidthForMenu(menus.target.get()));
    EXPECT_GE(menus.target->minimumWidth(), 280);
    EXPECT_LT(menus.target->minimumWidth(), 900);
    close(*menus.target);
    openSubmenu(*menus.outputPair, kOutputPairWindow, {1100, 600, 490, 80});
    EXPECT_GE(menus.outputPair->minimumWidth(), 490);
  });
  // The rows of each opened submenu share one width.
  EXPECT_EQ(menus.studio->view()->frame().width, menus.desk->view()->frame().width);
  EXPECT_GE(menus.pair->view()->frame().width, 490);
}

TEST_F(StatusMenuTrackingTest, AMainMenuThatGrewWidensEveryRowAtTheNextSync) {
  // The first sync gives the rows their width from the short titles; without it there would be
  // nothing to compare the growth with.
  tracking->syncSubmenuRootChrome();
  const double before = menus.main->width();
  menus.mono->setTitle("Mono, folded to a peak-safe signal for phase and compatibility checks");
  syncMenuActionRowView(menus.mono.get());
  ui::testing::processEvents();  // the menu lays its rows out again
  tracking->syncSubmenuRootChrome();
  const double W = menus.main->width();
  EXPECT_GT(W, before);
  // Rows of other kinds are checked along with the changed one, because one that kept the old
  // width would leave a gap at the menu's edge.
  for (auto* item : {menus.volume.get(), menus.mono.get(), menus.targetRoot.get(), menus.bassRoot.get()})
    EXPECT_DOUBLE_EQ(item->view()->frame().width, W) << item->title();
}

TEST_F(StatusMenuTrackingTest, TheTargetCeilingFollowsTheScreenAndIsZeroWithoutOne) {
  // The screen is 1920 wide. The main menu counts as at least 360, and 40 are kept free, so a
  // narrow main menu leaves 1520.
  EXPECT_DOUBLE_EQ(tracking->maximumTargetMenuWidth(),
                   1920 - std::max(360.0, menus.main->width()) - 40);
  windows->screenList.clear();
  // With neither a screen nor a button there is nothing to measure against, and the ceiling is 0.
  // The floor of 280 checked below has to hold even then.
  windows->button.reset();
  EXPECT_DOUBLE_EQ(tracking->maximumTargetMenuWidth(), 0);
  // An empty target submenu still gets 280.
  menus.target->removeAllItems();
  EXPECT_DOUBLE_EQ(tracking->contentFloorWidthForMenu(menus.target.get()), 280);
}

TEST_F(StatusMenuTrackingTest, TheMainMenuWindowGoesToItsPlanAfterItAppears) {
  session([&] {
    // The menu system put it elsewhere; 0.01 s later it is moved to the plan.
    windows->windowsById[kMainWindow].frame = {1400, 760, mainWidth(), 350};
    pump(*clock, 9ms, dispatch::RunLoopMode::Common);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& l) { return l.rfind("move 1", 0) == 0; }), 0);
    pump(*clock, 1ms, dispatch::RunLoopMode::Common);
    const ScreenRect f = windows->windowsById[kMainWindow].frame;
    EXPECT_DOUBLE_EQ(f.x, *tracking->rootMenuPreferredMinX());
    EXPECT_DOUBLE_EQ(f.maxY(), 1050);  // pulled down to 5 under the visible top
    // In place: a highlight does not move it again.
    const auto moves = log.size();
    highlight(*menus.main, menus.mono.get());
    EXPECT_EQ(log.size(), moves);
  });
}

TEST_F(StatusMenuTrackingTest, SeamlessPlacementRevealsTheSubmenuOnlyBesideTheMenu) {
  session([&] {
    // A copy, so later changes to the window do not shift the value the submenu is compared with.
    const ScreenRect main = windows->windowsById[kMainWindow].frame;
    // Opened at a place that does not touch the menu, so it has to be moved before it may be seen.
    openSubmenu(*menus.outputPair, kOutputPairWindow, {1300, 600, 490, 100});
    const auto at = std::find(log.begin(), log.end(), "alpha 3 0");
    ASSERT_NE(at, log.end());  // shielded as soon as it exists
    EXPECT_FALSE(tracking->seamlessPlacementRevealed());
    pump(*clock, 0ms, dispatch::RunLoopMode::Common);  // the pin
    EXPECT_TRUE(tracking->seamlessPlacementRevealed());
    const ScreenRect f = windows->windowsById[kOutputPairWindow].frame;
    // The right half prefers left, and 490 + 24 does not fit right of the menu: left, 3 from it.
    EXPECT_TRUE(tracking->managedSubmenusOpenLeft());
    // The right edge ends 3 before the menu's left edge. With the menu at x 1500 the submenu spans
    // 1007 to 1497, and the log entry would read "move 3 1007,600".
    EXPECT_DOUBLE_EQ(f.maxX(), main.x - 3);
    EXPECT_DOUBLE_EQ(f.y, 600);
    EXPECT_DOUBLE_EQ(windows->windowsById[kOutputPairWindow].alpha, 1);
    const auto after = since("alpha 3 0");
    EXPECT_EQ(after.back(), "alpha 3 1");
    EXPECT_NE(std::find(after.begin(), after.end(),
                        "move 3 " + std::to_string(static_cast<int>(main.x - 3 - 490)) + ",600"),
              after.end());
    // A pass of the event loop keeps it there without moving it again.
    log.clear();
    windows->pass();
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](auto& l) { return l.rfind("move", 0) == 0; }));
  });
  // The observer must go with the session, or later passes would keep working on menus that are
  // closed.
  EXPECT_EQ(windows->observerCount(), 0u);
}

TEST_F(StatusMenuTrackingTest, ASecondSubmenuCancelsTheFirstAndLeavesItOpaque) {
  session([&] {
    openSubmenu(*menus.target, kTargetWindow, {1100, 600, 300, 100});
    // Still hidden, as no pass has placed it yet. This is the state in which the second submenu
    // takes over.
    EXPECT_DOUBLE_EQ(windows->windowsById[kTargetWindow].alpha, 0);
    EXPECT_EQ(tracking->seamlessPlacementMenu(), menus.target.get());
    openSubmenu(*menus.bass, kBassWindow, {1100, 500, 232, 80});
    EXPECT_EQ(tracking->seamlessPlacementMenu(), menus.bass.get());
    // Cancelling has to make the first window visible again; otherwise it would stay on the screen
    // but unseen.
    EXPECT_DOUBLE_EQ(windows->windowsById[kTargetWindow].alpha, 1);
    EXPECT_DOUBLE_EQ(windows->windowsById[kBassWindow].alpha, 0);
    // One observer, not two: the first submenu's was replaced.
    EXPECT_EQ(windows->observerCount(), 1u);
  });
}

TEST_F(StatusMenuTrackingTest, AMissingSubmenuWindowIsLookedFor48PassesThenByTheObserverAlone) {
  session([&] {
    highlight(*menus.main, menus.targetRoot.get());
    tracking->menuWillOpen(*menus.target);  // its window does not exist yet
    // Sixty passes go beyond the limit, and the counters stop at 49 and 48, so the repeated search
    // has ended by itself.
    for (int i = 0; i < 60; ++i) pump(*clock, 0ms, dispatch::RunLoopMode::Common);
    EXPECT_EQ(tracking->seamlessPlacementAttempts(), 49u);
    EXPECT_EQ(tracking->seamlessPlacementShieldAttempts(), 48u);
    EXPECT_FALSE(tracking->seamlessPlacementRevealed());
    // It appears; the next pass of the event loop places and reveals it.
    materialize(*menus.target, kTargetWindow, {1100, 600, 300, 100});
    // With the search over, the observer is what finds the window now; no clock time passes here.
    windows->pass();
    EXPECT_TRUE(tracking->seamlessPlacementRevealed());
    EXPECT_DOUBLE_EQ(windows->windowsById[kTargetWindow].alpha, 1);
    close(*menus.target);
    EXPECT_EQ(tracking->seamlessPlacementMenu(), nullptr);
    EXPECT_EQ(windows->observerCount(), 0u);
  });
}

TEST_F(StatusMenuTrackingTest, TheWindowSearchRefusesAWindowMuchLargerThanTheRows) {
  // Rows without views: found through the visible windows.
  auto plainMenu = std::make_shared<ui::Menu>();
  auto a = std::make_shared<ui::MenuItem>("A");
  auto b = std::make_shared<ui::MenuItem>("B");
  plainMenu->addItem(a);
  plainMenu->addItem(b);
  // The rows together cover {100, 500, 200, 52}. Window 7 is 233 wide, 33 more than that, and is
  // refused; window 8 is 32 wider and 8 higher and is accepted.
  windows->itemFrames[a.get()] = {100, 526, 200, 26};
  windows->itemFrames[b.get()] = {100, 500, 200, 26};
  windows->addWindow(7, {99, 499, 233, 54});  // 33 wider than the rows: too large
  windows->addWindow(8, {96, 496, 232, 60});
  EXPECT_EQ(corvaleWindowForMenu(*windows, plainMenu.get()), 8u);
  EXPECT_EQ(corvaleSingleMenuFrame(*windows, plainMenu.get()), (ScreenRect{96, 496, 232, 60}));
  windows->removeWindow(8);
  EXPECT_EQ(corvaleWindowForMenu(*windows, plainMenu.get()), 0u);
  // Then the rows' union is the frame.
  EXPECT_EQ(corvaleSingleMenuFrame(*windows, plainMenu.get()), (ScreenRect{100, 500, 200, 52}));
  // A null menu has no rows to join, so the frame is empty.
  EXPECT_EQ(corvaleSingleMenuFrame(*windows, nullptr), ScreenRect{});
}

TEST_F(StatusMenuTrackingTest, AScreenRemovedWhileOpenKeepsWindowsWhereTheyAre) {
  session([&] {
    openSubmenu(*menus.target, kTargetWindow, {1100, 600, 300, 100});
    // Taken away while the submenu is still hidden and waiting for its placement. It cannot be
    // placed any more, but it must be shown all the same.
    windows->screenList.clear();
    log.clear();
    pump(*clock, 0ms, dispatch::RunLoopMode::Common);
    highlight(*menus.main, menus.mono.get());
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](auto& l) { return l.rfind("move", 0) == 0; }));
    EXPECT_DOUBLE_EQ(windows->windowsById[kTargetWindow].alpha, 1);  // revealed where it is
  });
  EXPECT_FALSE(tracking->mainMenuIsTracking());
}

// ---- help card

TEST_F(StatusMenuTrackingTest, AMainRowCardShowsAfterTenMillisecondsBesideTheMenu) {
  session([&] {
    const ScreenRect main = windows->windowsById[kMainWindow].frame;
    highlight(*menus.main, menus.mono.get());
    pump(*clock, 9ms);
    // The panel may not exist yet or may exist without being visible; both count as no card.
    EXPECT_TRUE(!tracking->menuHelpPanel() || !tracking->menuHelpPanel()->isVisible());
    pump(*clock, 1ms);
    ASSERT_NE(tracking->menuHelpPanel(), nullptr);
    ASSERT_TRUE(tracking->menuHelpPanel()->isVisible());
    const ScreenRect card = tracking->menuHelpPanel()->frame();
    const ScreenRect row = windows->itemFrames[menus.mono.get()];
    // The card ends 12 before the menu's left edge, takes the menu's width and is centred on the
    // row's height.
    EXPECT_DOUBLE_EQ(card.maxX(), main.x - 12);  // the submenus' side: left
    EXPECT_DOUBLE_EQ(card.width, main.width);
    EXPECT_NEAR(card.midY(), row.midY(), 0.5);
    EXPECT_EQ(tracking->menuHelpPanel()->helpLabel().text(), menus.mono->toolTip());
  });
  EXPECT_FALSE(tracking->menuHelpPanel()->isVisible());  // hidden at close
}

TEST_F(StatusMenuTrackingTest, NoCardWhenTheHighlightMovesOnOrTheRowHasNone) {
  session([&] {
    highlight(*menus.main, menus.mono.get());
    pump(*clock, 5ms);
    highlight(*menus.main, menus.volume.get());
    // Set without a report. A timer left over from the mono row would find its row highlighted and
    // wrongly show a card; the volume row's own timer finds another row there and shows nothing.
    windows->highlighted[menus.main.get()] = menus.mono.get();  // a stale timer would see this
    pump(*clock, 20ms);
    EXPECT_TRUE(!tracking->menuHelpPanel() || !tracking->menuHelpPanel()->isVisible());
    // A row with a submenu, the quit row and no row at all must not even start the timer.
    for (ui::MenuItem* row : {menus.targetRoot.get(), menus.quit.get(), static_cast<ui::MenuItem*>(nullptr)}) {
      highlight(*menus.main, row);
      EXPECT_FALSE(tracking->helpTimerArmed());
    }
  });
}

TEST_F(StatusMenuTrackingTest, TooltipsOffShowNoneAndTurningThemOffHidesTheCard) {
  tooltips = false;
  session([&] {
    highlight(*menus.main, menus.mono.get());
    EXPECT_FALSE(tracking->helpTimerArmed());
    tooltips = true;
    // The setting is looked at when a row is highlighted, so the same row has to be highlighted
    // again after the switch.
    highlight(*menus.main, menus.mono.get());
    pump(*clock, 10ms);
    ASSERT_TRUE(tracking->menuHelpPanel() && tracking->menuHelpPanel()->isVisible());
    tooltips = false;
    tracking->hideMenuHelp();  // what the tooltips switch does
    EXPECT_FALSE(tracking->menuHelpPanel()->isVisible());
  });
}

TEST_F(StatusMenuTrackingTest, ASubmenuRowCardWaitsForItsWindowThenGoesUnderIt) {
  session([&] {
    openSubmenu(*menus.target, kTargetWindow, {1100, 600, 300, 100});
    pump(*clock, 0ms, dispatch::RunLoopMode::Common);
    // The submenu window is still narrow: the card waits in steps of 0.05 s.
    windows->windowsById[kTargetWindow].frame.width = 60;
    highlight(*menus.target, menus.studio.get());
    // The first try for a submenu row comes after 400 ms and finds the window too narrow. It tries
    // again at 450 ms, in vain, and at 500 ms, after the window has grown, the card appears.
    pump(*clock, 400ms);
    EXPECT_TRUE(tracking->helpTimerArmed());
    EXPECT_TRUE(!tracking->menuHelpPanel() || !tracking->menuHelpPanel()->isVisible());
    pump(*clock, 50ms);
    EXPECT_TRUE(tracking->helpTimerArmed());
    windows->windowsById[kTargetWindow].frame.width = 300;
    pump(*clock, 50ms);
    ASSERT_TRUE(tracking->menuHelpPanel() && tracking->menuHelpPanel()->isVisible());
    const ScreenRect S = windows->windowsById[kTargetWindow].frame;
    const ScreenRect card = tracking->menuHelpPanel()->frame();
    EXPECT_DOUBLE_EQ(card.x, S.x);
    EXPECT_DOUBLE_EQ(card.width, S.width);
    // Screen y grows upwards, so the card's top edge lies 12 below the submenu's bottom edge.
    EXPECT_DOUBLE_EQ(card.maxY(), S.y - 12);
  });
}

// Leaving a submenu's parent row for a plain row: the toolkit reports the
// submenu's close before the new highlight, before its card shows or after.
TEST_F(StatusMenuTrackingTest, AMainRowCardStaysWhateverOrderTheLeftSubmenuClosesIn) {
  enum class Close { BeforeHighlight, WhileCardPending, AfterCardShown };
  struct Case {
    const char* name;
    ui::Menu* submenu;
    MenuWindowId window;
    ui::MenuItem* next;
    Close close;
  };
  const Case cases[] = {
      {"Bass -> Mono, close first", menus.bass.get(), kBassWindow, menus.mono.get(), Close::BeforeHighlight},
      {"Bass -> Mono, close while pending", menus.bass.get(), kBassWindow, menus.mono.get(),
       Close::WhileCardPending},
      {"Bass -> Mono, close after the card", menus.bass.get(), kBassWindow, menus.mono.get(),
       Close::AfterCardShown},
      {"Output Pair -> Corvale, close after the card", menus.outputPair.get(), kOutputPairWindow,
       menus.volume.get(), Close::AfterCardShown},
      {"Target -> Mono, close while pending", menus.target.get(), kTargetWindow, menus.mono.get(),
       Close::WhileCardPending},
  };
  // Compares the text as well, so a visible card that belongs to another row does not count.
  const auto cardShows = [&](const ui::MenuItem* row) {
    return tracking->menuHelpPanel() && tracking->menuHelpPanel()->isVisible() &&
           tracking->menuHelpPanel()->helpLabel().text() == row->toolTip();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Closing a menu leaves its scripted window behind, so each round starts by removing those of
    // the round before.
    for (MenuWindowId id : {kMainWindow, kTargetWindow, kOutputPairWindow, kBassWindow}) windows->removeWindow(id);
    session([&] {
      openSubmenu(*c.submenu, c.window, {1100, 600, 300, 100});
      // Long enough for the submenu to be placed and for its side to be settled before it is left.
      pump(*clock, 500ms);
      if (c.close == Close::BeforeHighlight) close(*c.submenu);
      highlight(*menus.main, c.next);
      if (c.close == Close::WhileCardPending) close(*c.submenu);
      pump(*clock, 10ms);
      if (c.close == Close::AfterCardShown) close(*c.submenu);
      // Waits well past the card's delay, so a hide that comes late because of the submenu's close
      // would be noticed.
      pump(*clock, 500ms);
      EXPECT_TRUE(cardShows(c.next));
    });
    EXPECT_FALSE(tracking->menuHelpPanel() && tracking->menuHelpPanel()->isVisible()) << "hidden at close";
  }
}

TEST_F(StatusMenuTrackingTest, ASubmenuRowCardGoesWithItsSubmenu) {
  session([&] {
    openSubmenu(*menus.target, kTargetWindow, {1100, 600, 300, 100});
    highlight(*menus.target, menus.studio.get());
    pump(*clock, 400ms);
    ASSERT_TRUE(tracking->menuHelpPanel() && tracking->menuHelpPanel()->isVisible());
    close(*menus.target);
    // Checked without pumping: the card has to go during the close itself, not at a later tick.
    EXPECT_FALSE(tracking->menuHelpPanel()->isVisible());
    EXPECT_FALSE(tracking->helpTimerArmed());
  });
}

TEST_F(StatusMenuTrackingTest, AfterTheMenusCloseTheHelpTimerNeverFires) {
  // The session ends with the 10 ms timer still pending, as no time passes in it.
  session([&] { highlight(*menus.main, menus.mono.get()); });
  EXPECT_FALSE(tracking->helpTimerArmed());
  // Time is run in both ways, since a timer that was merely waiting for the right run loop mode
  // would still fire in the second call.
  pump(*clock, 500ms, dispatch::RunLoopMode::Default);
  pump(*clock, 500ms);
  EXPECT_TRUE(!tracking->menuHelpPanel() || !tracking->menuHelpPanel()->isVisible());
}

TEST_F(StatusMenuTrackingTest, TheHelpTimerRunsInTheEventTrackingModeOnly) {
  // Armed directly, with no menu open, so that the run loop mode is the one thing that decides
  // whether it fires.
  tracking->armMenuHelpTimerForMenu(menus.main.get(), menus.mono.get(), false, 10ms);
  pump(*clock, 20ms, dispatch::RunLoopMode::Default);
  EXPECT_TRUE(tracking->helpTimerArmed());  // waits for a tracking menu
  // The clock does not move again: the timer has been due since 10 ms and fires as soon as the
  // tracking mode is drained.
  dispatch::RunLoop::main().drain(dispatch::RunLoopMode::EventTracking);
  EXPECT_FALSE(tracking->helpTimerArmed());
}

}  // namespace
}  // namespace ostrel::menu
