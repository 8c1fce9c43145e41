/*
 * Checks the status menu by putting a fake shell behind it, feeding it controller views and
 * reading back its rows, status card, logo image and the runtime keys it writes to the user
 * defaults. A case calls build() before it touches menu_, and may build again to see how the menu
 * starts from changed settings. Opening the menu blocks inside click() until it closes, so checks
 * on the open menu are queued on the main queue first. The last cases run in child processes and
 * expect a call from a second thread to end them. Some cases also save pictures to look at.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "common/Localization.h"
#include "menu/Rows.h"
#include "menu/StatusMenu.h"
#include "menu/tests/MenuTestSupport.h"
#include "menu/tests/TestShell.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Application.h"
#include "platform/ui/Testing.h"
#include "settings/Settings.h"

namespace ostrel::menu {
namespace {

using namespace std::chrono_literals;

// Records what the menu asks of the application.
class FakeShell : public ControlRole,
                  public TerminationRole,
                  public NoticeRole,
                  public LoginItemRole,
                  public AboutRole,
                  public OnboardingRole,
                  public UpdatesRole {
 public:
  // The request itself is never run, so no controller is needed here. A completion is answered at
  // once with false, and the count shows whether the menu asked for anything.
  void performControl(std::function<bool(controller::Controller&)>,
                      std::function<void(bool)> completion) override {
    ++controlRequests;
    // Calling an empty std::function throws, so a caller that passes no completion must be caught
    // here.
    if (completion) completion(false);
  }
  bool terminationStarted() const override { return false; }
  // Once this is true the menu keeps what it shows: a view applied afterwards leaves the card's
  // status text as it was.
  bool terminationReplied() const override { return replied; }
  bool shuttingDown() const override { return shutting; }
  bool relaunchScheduled() const override { return relaunch; }
  const std::string& uiNotice() const override { return notice; }
  void setUiNotice(std::string n) override { notice = std::move(n); }
  void recordDiagnostic(const controller::Event&) override {}
  RunningBundle runningBundleClass() const override { return bundleClass; }
  bool staleLoginItemDiagnostic() const override { return stale; }
  void terminate() override { ++terminations; }
  void showAboutAndSupport() override {}
  void exportSupportReport() override { ++exports; }
  // Adds no rows, so the recorded count is the index that the first update row would get. The
  // skeleton must already be in the menu when this is called, and the card must not.
  void configureUpdateMenuItems(ui::Menu& menu) override {
    updateRowsAt = static_cast<int>(menu.items().size());
  }
  void refreshUpdateMenu() override { calls.push_back("refresh"); }
  bool updateMenuVisibilityDeferred() const override { return deferred; }
  void presentUpdateNoticeIfDue() override { calls.push_back("update notice"); }
  void presentCompatibilityNoticeIfDue() override { calls.push_back("compatibility notice"); }

  // updateRowsAt starts at -1, which no row count can equal, so a menu that never asks for the
  // update rows fails the placement check.
  int controlRequests = 0, terminations = 0, exports = 0, updateRowsAt = -1;
  bool deferred = false;
  std::vector<std::string> calls;
  bool replied = false, shutting = false, relaunch = false, stale = false;
  RunningBundle bundleClass = RunningBundle::installed;
  std::string notice;
};

// A healthy baseline that cases copy and then spoil. The active UID, the saved UID and the single
// target all say "studio"; a case that changes the target list has to decide what happens to the
// UIDs and targetName as well.
controller::View activeView() {
  controller::View v;
  v.status = controller::Status::active;
  v.route = controller::kRouteEngine;
  v.enabled = true;
  v.functional = true;
  v.audible = true;
  v.activeTargetUID = "studio";
  v.savedTargetUID = "studio";
  v.targetName = "Studio 8";
  v.targets = {testing::target("studio", "Studio 8", 8, 48000)};
  return v;
}

class StatusMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before any menu is built. The thread cases at the end do not use this fixture and make
    // the same call themselves.
    ui::Application::shared();
    defaults_ = foundation::UserDefaults::standard();
  }
  void build(bool withStatusItem = false) {
    // On a second build the new menu is constructed before the old one is destroyed, so for a
    // moment two menus use the same shell and defaults. The 4242 is the process ID that later
    // shows up under "runtimePID".
    menu_ = std::make_unique<StatusMenu>(shell_, defaults_, 4242);
    menu_->configureApplicationMenus(true, withStatusItem);
  }
  std::vector<std::string> rowTitles() const {
    std::vector<std::string> titles;
    // A separator becomes "-", so a single comparison checks the order of the rows and their
    // grouping together.
    for (const auto& item : menu_->mainMenu()->items()) titles.push_back(item->isSeparator() ? "-" : item->title());
    return titles;
  }

  testing::LocalizedBundle bundle_;
  std::shared_ptr<foundation::UserDefaults> defaults_;
  FakeShell shell_;
  // Declared last so that it is destroyed first, while the shell and the defaults it was built
  // with still exist.
  std::unique_ptr<StatusMenu> menu_;
};

TEST_F(StatusMenuTest, SkeletonRowsInOrderWithTheCardLast) {
  build();
  EXPECT_EQ(rowTitles(), (std::vector<std::string>{"Corvale", "Target Device", "Output Pair", "-", "Bass",
                                                   "Mono", "-", "Launch at Login", "Show Tooltips",
                                                   "Reconnect", "Quit", "-", "About, Help & Language…",
                                                   "Corvale Status"}));
  EXPECT_EQ(menu_->mainMenu()->items().back()->view(), menu_->statusCardView());
  for (int tag : {6, 7, 8, 9}) EXPECT_NE(menu_->mainMenu()->itemWithTag(tag), nullptr) << tag;
  EXPECT_EQ(menu_->mainMenu()->itemWithTag(9), menu_->quitItem());
  // The rows keep the three modifiers although their key is empty. Both are checked because either
  // could change without the other.
  const std::uint32_t mask = ui::kModifierControl | ui::kModifierOption | ui::kModifierCommand;
  for (ui::MenuItem* item : {menu_->volumeToggleItem(), menu_->monoItem(), menu_->bassFocusItem(),
                             menu_->bassNightItem()}) {
    EXPECT_EQ(item->keyEquivalent(), "") << item->title();
    EXPECT_EQ(item->keyEquivalentModifiers(), mask) << item->title();
    EXPECT_NE(dynamic_cast<CorvaleMenuActionRow*>(item->view()), nullptr) << item->title();
  }
  EXPECT_NE(dynamic_cast<CorvaleSubmenuRootRow*>(menu_->bassItem()->view()), nullptr);
  EXPECT_EQ(menu_->bassOffItem()->view()->frame().width, 232);
  EXPECT_EQ(menu_->bassMenu()->items().size(), 3u);
}

// The update rows go between the About row and the card; closing the popped-up
// menu lets the row change its visibility and the notices try again, in that order.
TEST_F(StatusMenuTest, UpdateRowsPlaceAndCloseHandling) {
  build(true);
  // The fake added nothing, so only the card came after the recorded count. With the 14 rows of
  // the skeleton test the count would be 13, which is the card's own index.
  EXPECT_EQ(shell_.updateRowsAt, static_cast<int>(menu_->mainMenu()->items().size()) - 1);
  EXPECT_EQ(shell_.calls, (std::vector<std::string>{"refresh"})) << "the static texts";
  ASSERT_NE(menu_->statusItem(), nullptr);
  for (bool deferred : {false, true}) {
    // Drops the "refresh" left by build() or by the previous round, so that the offsets below
    // start at zero.
    shell_.calls.clear();
    shell_.deferred = deferred;
    std::vector<std::string> whileOpen;
    // Queued before click(), which does not return until the menu has closed. That also keeps the
    // locals captured by reference alive while this runs. Without the cancelTracking() at its end,
    // click() would keep waiting.
    dispatch::Queue::main()->asyncAfter(50ms, [&] {
      whileOpen = shell_.calls;
      menu_->menuDidClose(*menu_->bassMenu());  // a submenu closing is not the menu closing
      // Any call caused by the submenu's close makes the two sizes differ and leaves a marker,
      // which the count after the loop body's comparison turns into a failure.
      if (shell_.calls.size() != whileOpen.size()) whileOpen.push_back("submenu close");
      menu_->mainMenu()->cancelTracking();
    });
    menu_->statusItem()->click();
    // Gives work that the close has queued time to run before the calls are read.
    ui::testing::processEvents(30ms);
    std::vector<std::string> expected{"update notice", "compatibility notice"};
    if (deferred) expected.insert(expected.begin(), "refresh");
    // Skips what was recorded while the menu was open: with one such call the comparison starts at
    // index 1. What remains must be the close handling and nothing else.
    EXPECT_EQ(std::vector<std::string>(shell_.calls.begin() + static_cast<long>(whileOpen.size()), shell_.calls.end()),
              expected) << deferred;
    EXPECT_EQ(std::count(whileOpen.begin(), whileOpen.end(), "submenu close"), 0);
  }
}

TEST_F(StatusMenuTest, BassMenuState) {
  build();
  updateBassMenuState(menu_->bassItem(), menu_->bassOffItem(), menu_->bassFocusItem(), menu_->bassNightItem(),
                      BassMode::focus);
  EXPECT_EQ(menu_->bassItem()->title(), "Bass · Focus");
  EXPECT_EQ(menu_->bassItem()->state(), ui::ItemState::On);
  EXPECT_EQ(menu_->bassFocusItem()->state(), ui::ItemState::On);
  EXPECT_EQ(menu_->bassOffItem()->state(), ui::ItemState::Off);
  // The row view has a title of its own, so it is checked apart from the item's title.
  EXPECT_EQ(dynamic_cast<CorvaleSubmenuRootRow*>(menu_->bassItem()->view())->title(), "Bass · Focus");
  // A mode value of 3 is shown as off: the root row loses its suffix and its tick, and the tick
  // goes to the Off row.
  updateBassMenuState(menu_->bassItem(), menu_->bassOffItem(), menu_->bassFocusItem(), menu_->bassNightItem(),
                      static_cast<BassMode>(3));
  EXPECT_EQ(menu_->bassItem()->title(), "Bass");
  EXPECT_EQ(menu_->bassItem()->state(), ui::ItemState::Off);
  EXPECT_EQ(menu_->bassOffItem()->state(), ui::ItemState::On);
  EXPECT_EQ(menu_->bassFocusItem()->state(), ui::ItemState::Off);
}

TEST_F(StatusMenuTest, SavedOffStartsWithTheDimmedLogo) {
  // Saved before build(), because the image checked here is the one the menu starts with; no view
  // is applied in this case.
  ASSERT_TRUE(settings::saveVolumeEnabled(defaults_.get(), false));
  build();
  EXPECT_EQ(menu_->statusImage().strength, 0.48);
  EXPECT_EQ(menu_->statusImage().accessibilityDescription, "Corvale starting");
  ASSERT_TRUE(settings::saveVolumeEnabled(defaults_.get(), true));
  // The setting is picked up by a new menu, hence the second build.
  build();
  EXPECT_EQ(menu_->statusImage().strength, 1.0);
}

TEST_F(StatusMenuTest, LogoBars) {
  // Draws the image alone in a view of 18 by 18 points, so no menu is needed. Rendering at scale 2
  // doubles the coordinates: pixel (30, 18) is the point x 15, y 9, which lies inside bar 3.
  struct Probe : ui::View {
    explicit Probe(StatusImage image) : ui::View(ui::Rect{0, 0, 18, 18}), image_(std::move(image)) {}
    void draw(ui::Graphics& g) override { image_.draw(g, bounds().size()); }
    StatusImage image_;
  };
  const auto full = std::make_shared<Probe>(corvaleStatusImage("checkmark", "x"))->render(2);
  const auto dim = std::make_shared<Probe>(corvaleStatusImage("xmark", "x"))->render(2);
  full.savePng(testing::picturePath("status-logo-active@2x.png"));
  // Bar 3 (x 12.8..17, y 2..16 from the bottom) at full and dimmed strength; nothing left of bar 1.
  EXPECT_NEAR(full.pixel(30, 18).alpha, 1.0, 0.02);
  EXPECT_NEAR(dim.pixel(30, 18).alpha, 0.48, 0.02);
  // Pixel 5 is x 2.5, inside bar 1. That bar is faint even in the active logo, so 0.48 here does
  // not mean that the whole image is dimmed.
  EXPECT_NEAR(full.pixel(5, 18).alpha, 0.48, 0.02);
  EXPECT_EQ(full.pixel(0, 18).alpha, 0);
  EXPECT_EQ(full.pixel(5, 4).alpha, 0);  // above bar 1
}

// Three views go to the same menu in turn: a healthy one, an unplugged one, and one that arrives
// after termination has been answered. The order matters, since the last check relies on the text
// left by the second view.
TEST_F(StatusMenuTest, ApplyingAViewFillsTheCardAndPublishesTheRuntimeStatus) {
  build();
  menu_->applyControllerView(activeView());
  ASSERT_TRUE(menu_->lastSnapshot());
  auto& card = *menu_->statusCardView();
  EXPECT_EQ(card.statusLabel().text(), "Status: Active");
  EXPECT_EQ(card.interfaceLabel().text(), "Interface: Studio 8");
  EXPECT_EQ(card.detailsLabel().text(), "Target 48 kHz\nOutputs 1-2");
  EXPECT_EQ(card.indicatorSymbolName(), "checkmark.circle.fill");
  EXPECT_EQ(menu_->statusImage().strength, 1.0);
  EXPECT_EQ(menu_->volumeToggleItem()->state(), ui::ItemState::On);
  EXPECT_EQ(defaults_->stringFor("runtimeStatus"), "Active · Studio 8");
  EXPECT_EQ(defaults_->integerFor("runtimePID"), 4242);
  EXPECT_EQ(defaults_->stringFor("runtimeDetail"), "Active · Shortcuts ⌃⌥⌘V/M/B/N");
  EXPECT_TRUE(menu_->reconnectItem()->isEnabled());
  card.render(2).savePng(testing::picturePath("status-menu-card-active@2x.png"));

  // The percent signs are there to show that a notice is treated as plain text. It has to reach
  // both the card and the defaults unchanged, not be expanded as a format.
  shell_.notice = "Launch at Login: %s %@";
  controller::View unplugged = activeView();
  unplugged.status = controller::Status::interfaceDisconnected;
  unplugged.route = controller::kRouteNone;
  unplugged.audible = false;
  // savedTargetUID stays "studio" on purpose: a remembered device that is not present must not put
  // a name on the card or in the runtime status.
  unplugged.targets.clear();
  unplugged.activeTargetUID.clear();
  unplugged.targetName.clear();
  menu_->applyControllerView(unplugged);
  EXPECT_EQ(card.statusLabel().text(), "Status: Interface disconnected");
  EXPECT_EQ(card.interfaceLabel().text(), "Interface: -");
  // While there is a notice it takes the place of the rate and output text. In "runtimeDetail" it
  // is appended after the shortcuts instead.
  EXPECT_EQ(card.detailsLabel().text(), "Launch at Login: %s %@");
  EXPECT_EQ(defaults_->stringFor("runtimeStatus"), "Interface disconnected · none");
  EXPECT_EQ(defaults_->stringFor("runtimeDetail"),
            "Interface disconnected · Shortcuts ⌃⌥⌘V/M/B/N · Launch at Login: %s %@");
  EXPECT_EQ(menu_->statusImage().strength, 0.48);

  shell_.replied = true;
  // The view is healthy, so an unchanged "Interface disconnected" proves that it was ignored.
  menu_->applyControllerView(activeView());
  EXPECT_EQ(card.statusLabel().text(), "Status: Interface disconnected");
}

TEST_F(StatusMenuTest, BadInputIsShownAsTextWithoutACrash) {
  build();
  // Three kinds of awkward name: control characters mixed with format specifiers, a very long one,
  // and an empty one.
  for (const std::string& name : {std::string("\x01\x1b[31m%@%n\n"), std::string(1000, 'x'), std::string()}) {
    controller::View v = activeView();
    v.targetName = name;
    v.statusText = name;
    // The two targets share a UID and sit at the extremes: no outputs with a rate that is not a
    // number, and 4294967295 outputs, the largest 32-bit count.
    auto a = testing::target("studio", name, 0, std::nan(""));
    auto b = testing::target("studio", name, 4294967295u, 48000);
    v.targets = {a, b};  // the active UID twice
    v.stats.version = 17;
    // A rate that is not a number has to come out as "-", giving "Target - kHz".
    v.stats.targetSampleRate = std::nan("");
    v.statsAgeMs = -5;
    // All three numbers, cast to a status, must end in the same text, "Reconnect needed", and not
    // in an empty label.
    for (std::uint8_t status : {std::uint8_t(16), std::uint8_t(99), std::uint8_t(255)}) {
      v.status = static_cast<controller::Status>(status);
      menu_->applyControllerView(v);
      EXPECT_EQ(menu_->statusCardView()->statusLabel().text(), "Status: Reconnect needed");
      // Volume control on, the active UID listed twice: no interface name.
      EXPECT_EQ(menu_->statusCardView()->interfaceLabel().text(), "Interface: -");
      EXPECT_EQ(menu_->statusCardView()->detailsLabel().text(), "Target - kHz\nOutputs 1-2");
    }
    // With the UID listed once the name is found again and is shown exactly as given, line break
    // included. An empty name becomes "-" on the card but "none" in the defaults.
    v.targets = {b};
    v.status = controller::Status::active;
    menu_->applyControllerView(v);
    EXPECT_EQ(menu_->statusCardView()->interfaceLabel().text(),
              "Interface: " + (name.empty() ? std::string("-") : name));
    EXPECT_EQ(defaults_->stringFor("runtimeStatus"), "Active · " + (name.empty() ? std::string("none") : name));
  }
}

TEST_F(StatusMenuTest, ReconnectRowFollowsTheCard) {
  build();
  controller::View restart = activeView();
  restart.status = controller::Status::restartCorvale;
  // Set before the view is applied, because the row's title and enabled state are checked right
  // after that one call.
  shell_.relaunch = true;
  menu_->applyControllerView(restart);
  EXPECT_EQ(menu_->reconnectItem()->title(), "Corvale Restart Required");
  EXPECT_FALSE(menu_->reconnectItem()->isEnabled());
  EXPECT_EQ(menu_->volumeToggleItem()->state(), ui::ItemState::Mixed);
  EXPECT_FALSE(menu_->monoItem()->isEnabled());
  EXPECT_TRUE(menu_->volumeToggleItem()->isEnabled());  // a running volume control can be switched off

  controller::View held = activeView();
  // This row has to stay clickable, unlike the restart row above: here the user can still act from
  // the menu.
  held.status = controller::Status::reconnectNeeded;
  shell_.relaunch = false;
  menu_->applyControllerView(held);
  EXPECT_EQ(menu_->reconnectItem()->title(), "Reconnect Required");
  EXPECT_TRUE(menu_->reconnectItem()->isEnabled());

  // Open from Applications: a development copy with launch at login enabled.
  controller::View update = activeView();
  update.status = controller::Status::driverUpdateNeeded;
  shell_.bundleClass = RunningBundle::development;
  // The cached login state and the bundle class are both in place before the view arrives, since
  // the text depends on the two together.
  menu_->setCachedLaunchAtLoginStatus(desktop::kLoginItemEnabled);
  menu_->applyControllerView(update);
  EXPECT_EQ(menu_->statusCardView()->statusLabel().text(), "Status: Open Corvale from Applications");
  EXPECT_EQ(menu_->reconnectItem()->title(), "Open Corvale");
  EXPECT_FALSE(menu_->reconnectItem()->isEnabled());
}

TEST_F(StatusMenuTest, ArabicMirrorsTheMenusAndReappliesTheSnapshot) {
  build();
  menu_->applyControllerView(activeView());
  EXPECT_FALSE(menu_->mainMenu()->isRightToLeft());
  bundle_.setLanguage("ar");  // posts the change notification
  for (auto* m : {menu_->mainMenu(), menu_->bassMenu(), menu_->targetMenu(), menu_->outputPairMenu()})
    EXPECT_TRUE(m->isRightToLeft());
  // No view is applied after the language change, so the translated text shows that the menu used
  // its stored snapshot again.
  EXPECT_EQ(menu_->statusCardView()->statusLabel().text(), CRLFormat("Status: %@", CRL("Active")));
  // If the translation were absent and the lookup gave back the English key, the check before this
  // one would still pass. This one would not.
  EXPECT_NE(menu_->statusCardView()->statusLabel().text(), "Status: Active");
  EXPECT_EQ(menu_->quitItem()->title(), CRL("Quit"));
  // The expected position belongs to the mirrored layout, where the indicator sits towards the
  // right edge.
  EXPECT_EQ(menu_->statusCardView()->indicatorViewForTesting().frame().x, 318);
  menu_->mainMenu()->render(2).savePng(testing::picturePath("status-menu-arabic@2x.png"));
}

// Pictures for a person to look at: the open menu in German and Japanese
// (Arabic above), every row translated.
TEST_F(StatusMenuTest, RendersInGermanAndJapanese) {
  build();
  menu_->applyControllerView(activeView());
  for (const char* code : {"de", "ja"}) {
    bundle_.setLanguage(code);
    EXPECT_EQ(menu_->quitItem()->title(), CRL("Quit"));
    // Guards against a lookup that falls back to the English key, which the comparison with CRL
    // alone would accept.
    EXPECT_NE(menu_->quitItem()->title(), "Quit") << code;
    menu_->mainMenu()->render(2).savePng(testing::picturePath(std::string("status-menu-") + code + "@2x.png"));
  }
}

TEST_F(StatusMenuTest, OpensUnderTheStatusItemAndQuitsFromTag9) {
  build(true);
  menu_->applyControllerView(activeView());
  ASSERT_NE(menu_->statusItem(), nullptr);
  // The pop-up returns once the menu has closed: look at it and quit from inside.
  bool wasOpen = false, wasTracking = false;
  int requestsWhileOpen = 0;
  dispatch::Queue::main()->asyncAfter(50ms, [&] {
    wasOpen = menu_->mainMenu()->isOpen();
    wasTracking = menu_->mainMenuIsTracking();
    // Sampled while the menu is open, so that requests made by quitting or closing cannot satisfy
    // the check.
    requestsWhileOpen = shell_.controlRequests;
    menu_->mainMenu()->render(2).savePng(testing::picturePath("status-menu-open@2x.png"));
    // If the row view has another type the cast gives null; the menu is then cancelled, so the
    // case fails on its checks instead of hanging in click().
    auto* quit = dynamic_cast<CorvaleMenuActionRow*>(menu_->quitItem()->view());
    if (quit) quit->activateBoundMenuItem();
    else menu_->mainMenu()->cancelTracking();
  });
  menu_->statusItem()->click();  // the status item's mouse-down action
  EXPECT_TRUE(wasOpen);
  EXPECT_TRUE(wasTracking);
  EXPECT_GE(requestsWhileOpen, 1);  // a fresh view on open
  ui::testing::processEvents(30ms);
  EXPECT_EQ(shell_.terminations, 1);
  EXPECT_FALSE(menu_->mainMenu()->isOpen());
  EXPECT_FALSE(menu_->mainMenuIsTracking());

  // Tag 8 is a neighbour of the quit row's tag 9. The count must stay at 1, which shows that the
  // action goes by the tag.
  menu_->performUtilityMenuAction(*menu_->mainMenu()->itemWithTag(8));
  EXPECT_EQ(shell_.terminations, 1);
}

TEST_F(StatusMenuTest, CommandClickOnTheCardExportsTheReport) {
  build();
  // Never instantiated. Deriving gives it access to mouseDown, and the member pointer it names
  // belongs to the class that declares the method, so it can be called on a plain card.
  struct Access : CorvaleStatusCardView {
    static void down(CorvaleStatusCardView& card, const ui::MouseEvent& e) {
      (card.*(&Access::mouseDown))(e);
    }
  };
  ui::MouseEvent e;
  e.modifiers = ui::kModifierCommand;
  Access::down(*menu_->statusCardView(), e);
  EXPECT_EQ(shell_.exports, 1);
}

// Off the engine route every view reads the saved pair; while nothing stored
// changes that is one load, and a change shows at the next view.
TEST_F(StatusMenuTest, ViewsOffTheEngineRouteLoadTheSettingsOnlyAfterAChange) {
  ASSERT_TRUE(settings::saveVolumeEnabled(defaults_.get(), true));  // the journal is there
  // Stores the pair under the UID that activeView() uses: storePair(3) writes 3 and 4 for
  // "studio".
  const auto storePair = [&](std::int64_t left) {
    cf::Dictionary pairs;
    pairs["studio"] = cf::Value::array({cf::Value::integer(left), cf::Value::integer(left + 1)});
    defaults_->setDictionary("outputPairs", pairs);
  };
  storePair(3);
  build();
  controller::View waiting = activeView();
  waiting.route = controller::kRouteWaiting;
  menu_->applyControllerView(waiting);
  menu_->applyControllerView(waiting);
  // The baseline is taken after two views, so loads needed to get started are not counted. The 11
  // views that follow must add none.
  const std::uint64_t settled = menu_->savedSettingsLoads();
  for (int i = 0; i < 11; ++i) menu_->applyControllerView(waiting);
  EXPECT_EQ(menu_->savedSettingsLoads(), settled);
  ASSERT_NE(menu_->lastSnapshot(), nullptr);
  EXPECT_EQ(menu_->lastSnapshot()->outputLeft, 3u);

  storePair(5);
  // One view is enough to pick up the change; the pair is now 5 and 6.
  menu_->applyControllerView(waiting);
  EXPECT_EQ(menu_->lastSnapshot()->outputLeft, 5u);
  EXPECT_EQ(menu_->lastSnapshot()->outputRight, 6u);
  // The defaults come from standard() and are not made for this case, so the pair is removed
  // instead of being left for later ones.
  defaults_->remove("outputPairs");
  EXPECT_TRUE(settings::saveVolumeEnabled(defaults_.get(), false));
}

// The menu belongs to the thread that first drove it: a view applied from any
// other thread stops a test build before it touches a row.
TEST_F(StatusMenuTest, AViewFromAnotherThreadStops) {
  // In this style the child process runs the test binary afresh up to the death test, which suits
  // a statement that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The menu is built and first driven inside the statement, so its owner is the child's own test
  // thread. The call from the second thread is then the one that has to stop.
  EXPECT_DEATH(
      {
        build();
        menu_->applyControllerView(activeView());
        std::thread([&] { menu_->applyControllerView(activeView()); }).join();
      },
      "StatusMenu::applyControllerView called off its owning queue");
}

// Each piece of the menu belongs to the thread that first drove it, as the
// menu does: a call from another thread stops a test build.
TEST(StatusMenuPiecesTest, ACallFromAnotherThreadStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(testing::TestShell&)> drive;  // drives the piece twice: here, then from another thread
  };
  // Each name is also the start of the expected message, so it must match the class and method
  // text exactly.
  const Case cases[] = {
      {"GlobalShortcuts::registerPrimary",
       [](testing::TestShell& shell) {
         GlobalShortcuts piece(shell, {});
         piece.registerPrimary();
         std::thread([&] { piece.registerPrimary(); }).join();
       }},
      {"MenuKeys::installChordPoll",
       [](testing::TestShell& shell) {
         MenuKeys piece(shell, shell, {});
         piece.installChordPoll();
         std::thread([&] { piece.installChordPoll(); }).join();
       }},
      {"DeviceSubmenus::takeLevelEdit",
       [](testing::TestShell& shell) {
         DeviceSubmenus piece(shell);
         (void)piece.takeLevelEdit();
         std::thread([&] { (void)piece.takeLevelEdit(); }).join();
       }},
      {"UtilityRows::buildSupportRow",
       [](testing::TestShell& shell) {
         UtilityRows piece(shell);
         piece.buildSupportRow([] {});
         std::thread([&] { piece.buildSupportRow([] {}); }).join();
       }},
      {"DisplayPresenter::mayPresent",
       [](testing::TestShell& shell) {
         DisplayPresenter piece(shell, shell, shell, [] { return nullptr; });
         (void)piece.mayPresent("On", "user");
         std::thread([&] { (void)piece.mayPresent("On", "user"); }).join();
       }},
  };
  for (const Case& c : cases) {
    // The piece, its shell and its first call all live in the child process, so one case cannot
    // pass its owner on to the next.
    EXPECT_DEATH(
        {
          ui::Application::shared();
          testing::TestShell shell;
          c.drive(shell);
        },
        std::string(c.name) + " called off its owning queue")
        << c.name;
  }
}

}  // namespace
}  // namespace ostrel::menu
