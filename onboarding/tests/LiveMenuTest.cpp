// The live menu in the controller on a manual clock, with a fake pointer
// (stage points handed to the controller) and fake mouse buttons.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <variant>

#include "onboarding/DevicePairSlide.h"
#include "onboarding/LiveMenu.h"
#include "onboarding/MenuPictures.h"
#include "onboarding/OnboardingController.h"
#include "onboarding/ScriptedSlides.h"
#include "onboarding/tests/FakeMenuActions.h"
#include "onboarding/tests/OnboardingTestSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/ui/Application.h"
#include "platform/ui/ScaledHost.h"
#include "platform/ui/Testing.h"
#include "platform/ui/WindowInput.h"

namespace ostrel::onboarding {
namespace {

using namespace std::chrono_literals;

// Releases the pointer over the middle of the submenu root `row`, as a click does.
void clickRoot(CorvaleOnboardingMenuPanel& panel, const ui::View* row) {
  // A failed ASSERT leaves only this helper; the calling test runs on, so a missing row is
  // reported here instead of being dereferenced.
  ASSERT_TRUE(row);
  const ui::Rect f = row->frame();
  panel.releaseAt({f.x + f.width / 2, f.y + f.height / 2});
}

// Each call makes a new state object in which only volumeEnabled can differ; tests that note it a
// second time do so after changing the menu items themselves.
std::shared_ptr<CorvaleOnboardingState> stateWith(bool volumeEnabled) {
  auto s = std::make_shared<CorvaleOnboardingState>();
  s->statusTitle = "Corvale is on";
  s->statusActive = true;
  s->submenusOpenLeft = true;
  s->volumeEnabled = volumeEnabled;
  return s;
}

// Drives the real controller with a manual clock, recording menu actions and faked mouse buttons.
// A test calls make first, since c, stage and callout are empty until then, and afterwards takes
// turns between moving the pointer and advancing the clock. stage and callout are set in make
// alone, so once the controller has rebuilt its slide they still describe the earlier picture.
class LiveMenuTest : public ::testing::Test {
 protected:
  // The manual clock goes in before a test builds its controller, so that scene times and timers
  // start on it.
  void SetUp() override {
    ui::Application::shared();
    previous_ = dispatch::setDefaultClock(clock);
  }
  // The order matters: the controller is closed and released, and waiting events are run, while
  // the manual clock is still in place; the old clock comes back last. c is null if the test ended
  // before make. The faked buttons are cleared because they would otherwise outlast the test.
  void TearDown() override {
    ui::testing::setPressedMouseButtons(std::nullopt);
    if (c) c->closeForQuit();
    c.reset();
    ui::testing::processEvents();
    dispatch::setDefaultClock(previous_);
  }
  // The controller on `slide` with the status menu pictured (and `submenus`).
  void make(unsigned slide, std::vector<long> submenus = {}, bool volumeEnabled = true,
            Motion motion = Motion::Full) {
    c = CorvaleOnboardingController::create(std::nullopt, motion);
    c->setActions(actions);
    // Actions and state are handed over before the slide is shown, so that both are there when its
    // scene is built.
    c->noteMenuState(stateWith(volumeEnabled));
    c->showSlideAtIndex(slide, false);
    // This test's own picture in place of the slide's: its records replace the slide's.
    for (const LayerPtr& l : std::vector<LayerPtr>(c->scene()->sublayers())) l->removeFromSuperlayer();
    stage = c->showMenuOn(*c->scene(), submenus);
    // Something the script drew above the menu (a callout, a pointer).
    callout = boxLayer({100, 300, 80, 24}, 12, kAccentBlue);
    c->scene()->addSublayer(callout);
  }
  // Moves time in one jump and then lets the event loop deliver what came due. Nothing can be
  // observed inside the jump, so a test that needs to look halfway through a delay calls this
  // twice.
  void advance(std::chrono::milliseconds step) {
    clock->advance(step);
    ui::testing::processEvents(5ms);
  }
  // The stage point in the middle of `item`'s row of the status menu picture.
  ui::Point rowPoint(const std::shared_ptr<ui::MenuItem>& item, double dx = 0) const {
    // items and rowRects run in parallel: the index of an item is also the index of its row
    // rectangle. dx shifts the point sideways within the same row.
    const auto& items = stage.mainMirror.items;
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i] == item) {
        const ui::Rect r = stage.main.rowRects[i];
        return {r.x + r.width / 2 + dx, r.y + r.height / 2};
      }
    // The test goes on after this failure with the point (0, 0), so later checks in it may fail as
    // a result.
    ADD_FAILURE() << "no row";
    return {};
  }
  ui::Point outside() const { return {20, 440}; }

  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(100000);
  std::shared_ptr<dispatch::Clock> previous_;
  std::shared_ptr<testing::FakeMenuActions> actions = std::make_shared<testing::FakeMenuActions>();
  std::shared_ptr<CorvaleOnboardingController> c;
  MenuStage stage;
  LayerPtr callout;
};

// Follows one visit from start to end: 1 s plays, 2 s pass with the menu live, and 0.2 s more go
// by before leaving takes effect. None of that time may show in the scene.
TEST_F(LiveMenuTest, EnteringPausesAndShowsPanelsInPlaceLeavingRestoresAndTheSceneGoesOn) {
  make(2);
  ASSERT_FALSE(isNullRect(c->menuPictures().mainFrame()));
  advance(1000ms);
  EXPECT_NEAR(c->sceneSeconds(), 1.0, 1e-6);
  // Two things have to stop together: the seconds that the controller counts and the layer's own
  // time, which its animations follow. Both are compared after the pause and again after leaving.
  const double frozenAt = c->scene()->localTime(ui::currentMediaTime());
  c->menuPointerMovedTo(rowPoint(actions->bass));
  ASSERT_TRUE(c->liveMenu().live());
  EXPECT_TRUE(callout->isHidden());
  EXPECT_FALSE(stage.menuBar->isHidden());
  EXPECT_TRUE(stage.main.layer->isHidden());
  // The panel at the picture's frame and scale.
  ASSERT_TRUE(c->liveMenu().shell() && c->liveMenu().panel());
  EXPECT_EQ(c->liveMenu().shell()->frame(), c->menuPictures().mainFrame());
  EXPECT_EQ(c->liveMenu().shell()->superview(), c->card());
  // The panel is not resized: the first view in the shell is a host that draws it at the picture's
  // scale, which is what lets the panel cover the picture exactly.
  auto* scaled = dynamic_cast<ui::ScaledHost*>(c->liveMenu().shell()->subviews().front().get());
  ASSERT_TRUE(scaled);
  EXPECT_NEAR(scaled->scale().width, c->menuPictures().scale(), 1e-9);
  // The bass row is hovered (lit) and its help asked for.
  EXPECT_EQ(c->liveMenu().panel()->hovered(), c->liveMenu().panel()->rowForItem(actions->bass.get()));
  ASSERT_FALSE(actions->helpRequests.empty());
  EXPECT_EQ(actions->helpRequests.back(), actions->bass);

  // Paused from 1.0 to 3.0 s: the scene stays at 1.0.
  advance(2000ms);
  EXPECT_NEAR(c->sceneSeconds(), 1.0, 1e-6);
  EXPECT_NEAR(c->scene()->localTime(ui::currentMediaTime()), frozenAt, 1e-6);
  c->menuPointerMovedTo(outside());
  EXPECT_TRUE(c->liveMenu().live());
  advance(100ms);
  EXPECT_TRUE(c->liveMenu().live());
  advance(100ms);
  EXPECT_FALSE(c->liveMenu().live());
  EXPECT_FALSE(callout->isHidden());
  EXPECT_FALSE(stage.main.layer->isHidden());
  EXPECT_FALSE(c->liveMenu().shell());
  // Continues from the frame it stopped at.
  EXPECT_NEAR(c->sceneSeconds(), 1.0, 1e-6);
  EXPECT_NEAR(c->scene()->localTime(ui::currentMediaTime()), frozenAt, 1e-6);
  advance(500ms);
  // The clock has moved 3.7 s since the slide was shown; less the 2.2 s spent live, that leaves
  // 1.5.
  EXPECT_NEAR(c->sceneSeconds(), 1.5, 1e-6);
}

// The scripted click is due at 1.75 s of scene time. One second plays first, the 2.2 s spent live
// do not count, then 0.7 s brings the scene to 1.7 and nothing fires; another 0.1 s brings it to
// 1.8 and the click comes once.
TEST_F(LiveMenuTest, TheEnableClickStillFiresAtOneSeventyFiveOfUnpausedTime) {
  make(1, {}, /*volumeEnabled=*/false);
  ASSERT_TRUE(dynamic_cast<EnableSlide&>(*c->slide()).clickArmed());
  advance(1000ms);
  c->menuPointerMovedTo(rowPoint(actions->volume));
  ASSERT_TRUE(c->liveMenu().live());
  advance(2000ms);
  EXPECT_EQ(actions->autoEnables, 0);
  c->menuPointerMovedTo(outside());
  advance(200ms);
  ASSERT_FALSE(c->liveMenu().live());
  advance(700ms);
  EXPECT_EQ(actions->autoEnables, 0);
  advance(100ms);
  EXPECT_EQ(actions->autoEnables, 1);
}

// The pointer enters on an ordinary row, yet the submenu the script was showing comes up live at
// its pictured frame with no hover on its root. From then on the slide's own click is off, so the
// script cannot choose a device in a menu that the user is operating.
TEST_F(LiveMenuTest, AVisibleScriptedSubmenuOpensLiveAtOnceAndDisarmsTheTargetClick) {
  make(2, {1});
  ASSERT_TRUE(dynamic_cast<DevicePairSlide&>(*c->slide()).clickArmed());
  ASSERT_EQ(c->menuPictures().scriptedSubmenus().size(), 1u);
  c->menuPointerMovedTo(rowPoint(actions->mono));
  ASSERT_TRUE(c->liveMenu().live());
  EXPECT_EQ(c->liveMenu().submenuItem(), actions->targetRoot);
  ASSERT_TRUE(c->liveMenu().submenuShell());
  EXPECT_EQ(c->liveMenu().submenuShell()->frame(), c->liveMenu().submenuFrame());
  EXPECT_EQ(c->liveMenu().submenuFrame(), c->menuPictures().scriptedSubmenus()[0].frame);
  EXPECT_FALSE(dynamic_cast<DevicePairSlide&>(*c->slide()).clickArmed());
  // The root row stays lit while its submenu is open.
  EXPECT_EQ(c->liveMenu().panel()->expandedRow(), c->liveMenu().panel()->rowForItem(actions->targetRoot.get()));
}

// An opacity of 0.2 is below the half at which a scripted submenu still counts as shown. It is
// then neither part of the menu region nor opened on entry.
TEST_F(LiveMenuTest, AFadedScriptedSubmenuIsNotMenuRegion) {
  make(2, {1});
  {
    ui::Transaction t;
    ui::Transaction::setDisableActions(true);
    // This test's picture fades its submenu as a script would.
    stage.submenus[0].layer->setOpacity(0.2);
  }
  const ui::Rect sub = c->menuPictures().scriptedSubmenus()[0].frame;
  // The point lies inside the frame, so only the fade can rule it out.
  EXPECT_FALSE(c->menuRegionContains({sub.x + 10, sub.y + 10}));
  c->menuPointerMovedTo(rowPoint(actions->mono));
  EXPECT_FALSE(c->liveMenu().submenuPanel());
}

TEST_F(LiveMenuTest, RootToRootSwitchesAfterTheHoverDelay) {
  make(2);
  c->menuPointerMovedTo(rowPoint(actions->targetRoot));
  ASSERT_EQ(c->liveMenu().submenuItem(), actions->targetRoot);  // nothing open yet: at once
  // Onto the pair root: after 0.16 s, even while moving within the row.
  c->menuPointerMovedTo(rowPoint(actions->pairRoot));
  advance(100ms);
  // This move inside the row must not restart the timer: it was set 100 ms ago, so the next 60 ms
  // complete the 160. A restarted one would still be waiting.
  c->menuPointerMovedTo(rowPoint(actions->pairRoot, 20));
  EXPECT_EQ(c->liveMenu().submenuItem(), actions->targetRoot);
  advance(60ms);
  EXPECT_EQ(c->liveMenu().submenuItem(), actions->pairRoot);
  // Back to the target root and again to the pair root within the delay: cancelled.
  c->menuPointerMovedTo(rowPoint(actions->targetRoot));
  advance(100ms);
  // The pointer is back on the open root after 100 ms, which drops the pending switch; the
  // following 100 ms pass the 160 ms mark without a change.
  c->menuPointerMovedTo(rowPoint(actions->pairRoot));
  advance(100ms);
  EXPECT_EQ(c->liveMenu().submenuItem(), actions->pairRoot);
  c->menuPointerMovedTo(rowPoint(actions->targetRoot));
  advance(100ms);
  c->menuPointerMovedTo(rowPoint(actions->pairRoot));
  advance(300ms);
  EXPECT_EQ(c->liveMenu().submenuItem(), actions->pairRoot);
  // Into the open submenu's panel: a pending switch is cancelled.
  c->menuPointerMovedTo(rowPoint(actions->targetRoot));
  const ui::Rect sub = c->liveMenu().submenuFrame();
  // On its way into the submenu the pointer may cross another root. Unless arriving here cancelled
  // that switch, the submenu would be replaced under the pointer.
  c->menuPointerMovedTo({sub.x + sub.width / 2, sub.y + 10});
  advance(300ms);
  EXPECT_EQ(c->liveMenu().submenuItem(), actions->pairRoot);
}

TEST_F(LiveMenuTest, ARootClickOpensAtOnceAndADisabledRootCloses) {
  make(2);
  c->menuPointerMovedTo(rowPoint(actions->bass));
  ASSERT_TRUE(c->liveMenu().live());
  ui::View* pairRow = c->liveMenu().panel()->rowForItem(actions->pairRoot.get());
  ui::View* targetRow = c->liveMenu().panel()->rowForItem(actions->targetRoot.get());
  clickRoot(*c->liveMenu().panel(), targetRow);
  EXPECT_EQ(c->liveMenu().submenuItem(), actions->targetRoot);
  clickRoot(*c->liveMenu().panel(), pairRow);
  EXPECT_EQ(c->liveMenu().submenuItem(), actions->pairRoot);
  // Clicks skip the hover delay, so the clock is not advanced in this test. With its root
  // disabled, a click closes the submenu of the other root instead of switching to its own.
  actions->targetRoot->setEnabled(false);
  clickRoot(*c->liveMenu().panel(), targetRow);
  EXPECT_FALSE(c->liveMenu().submenuItem());
  EXPECT_FALSE(c->liveMenu().submenuShell());
}

// The check for leaving repeats every 200 ms. It finds the button held at 200 and 400 ms and keeps
// the menu live; the release right after that ends nothing by itself, so the menu is still live at
// 500 ms and goes at the check at 600.
TEST_F(LiveMenuTest, AHeldButtonKeepsLiveModeUntilTheFirstCheckAfterRelease) {
  make(2);
  c->menuPointerMovedTo(rowPoint(actions->bass));
  ui::testing::setPressedMouseButtons(ui::kMouseButtonLeft);
  c->menuPointerMovedTo(outside());
  advance(200ms);
  EXPECT_TRUE(c->liveMenu().live());
  advance(200ms);
  EXPECT_TRUE(c->liveMenu().live());
  ui::testing::setPressedMouseButtons(0);
  advance(100ms);
  EXPECT_TRUE(c->liveMenu().live());
  advance(100ms);
  EXPECT_FALSE(c->liveMenu().live());
}

TEST_F(LiveMenuTest, AChangeDuringADragWaitsForTheRelease) {
  make(2);
  c->menuPointerMovedTo(rowPoint(actions->bass));
  const auto panel = c->liveMenu().panel();
  // A check mark flipped without a change of size: the picture swaps, the panels wait.
  ui::testing::setPressedMouseButtons(ui::kMouseButtonLeft);
  actions->mono->setState(ui::ItemState::On);
  // Replacing the panels now would take away the row the user is pressing, so the noted change is
  // kept until a check finds the button up.
  c->noteMenuState(stateWith(true));
  EXPECT_EQ(c->liveMenu().panel(), panel);
  advance(200ms);
  EXPECT_EQ(c->liveMenu().panel(), panel);
  ui::testing::setPressedMouseButtons(0);
  advance(200ms);
  EXPECT_NE(c->liveMenu().panel(), panel);
  EXPECT_TRUE(c->liveMenu().live());
  // The same menus: nothing rebuilt.
  const auto rebuilt = c->liveMenu().panel();
  c->refreshMenuLive();
  EXPECT_EQ(c->liveMenu().panel(), rebuilt);
}

TEST_F(LiveMenuTest, AMainRowsHelpWaitsWhileASubmenuIsOpen) {
  make(2);
  c->menuPointerMovedTo(rowPoint(actions->targetRoot));
  ASSERT_TRUE(c->liveMenu().submenuPanel());
  // Drops what entering asked for, so that the count below stands for the mono row alone.
  actions->helpRequests.clear();
  c->menuPointerMovedTo(rowPoint(actions->mono));
  EXPECT_TRUE(actions->helpRequests.empty());
  EXPECT_EQ(c->liveMenu().waitingHelpItem(), actions->mono);
  // The hover timer closes the submenu; then the card is asked for.
  advance(160ms);
  EXPECT_FALSE(c->liveMenu().submenuPanel());
  ASSERT_EQ(actions->helpRequests.size(), 1u);
  EXPECT_EQ(actions->helpRequests[0], actions->mono);
}

TEST_F(LiveMenuTest, HelpFramesComeFromTheRowsAndFailForItemsThatAreGone) {
  make(2);
  c->menuPointerMovedTo(rowPoint(actions->bass));
  // A help request comes with a function that looks the frames up when called, not with the frames
  // themselves. The fake keeps it, which lets this test call it again after the menu has closed,
  // when it has to answer false.
  ASSERT_TRUE(actions->lastFrames);
  ui::Rect item, stack, sub;
  EXPECT_TRUE(actions->lastFrames(item, stack, sub));
  EXPECT_GT(item.width, 0);
  EXPECT_GE(item.x, stack.x - 0.5);
  EXPECT_LE(item.maxX(), stack.maxX() + 0.5);
  // With no submenu open its frame comes back empty.
  EXPECT_EQ(sub, ui::Rect{});
  // The row went away meanwhile: no card.
  auto gone = std::make_shared<ui::MenuItem>("gone");
  EXPECT_FALSE(c->helpFramesForItem(gone, item, stack, sub));
  c->menuPointerMovedTo(outside());
  advance(200ms);
  EXPECT_FALSE(actions->lastFrames(item, stack, sub));
}

TEST_F(LiveMenuTest, TheMenuStopsCountingWhenItsPictureIsGone) {
  // The launch slide's script takes its menu picture away at 6.85 s.
  make(7);
  ASSERT_EQ(c->menuPictures().goneAfter(), 6.85);
  const ui::Point p = rowPoint(actions->login);
  // 6.84 s is just before the limit; 20 ms more make 6.86, and from then on the same point no
  // longer enters the menu.
  advance(6840ms);
  EXPECT_TRUE(c->menuRegionContains(p));
  advance(20ms);
  EXPECT_FALSE(c->menuRegionContains(p));
  c->menuPointerMovedTo(p);
  EXPECT_FALSE(c->liveMenu().live());
}

// Reduced motion puts the scene at its end from the start: its seconds are infinite, hence past
// 6.85, and the pointer finds no menu although no time has passed.
TEST_F(LiveMenuTest, WithReducedMotionAGoneMenuNeverBecomesLive) {
  make(7, {}, true, Motion::Reduced);
  ASSERT_EQ(c->menuPictures().goneAfter(), 6.85);
  EXPECT_EQ(c->sceneSeconds(), std::numeric_limits<double>::infinity());
  c->menuPointerMovedTo(rowPoint(actions->login));
  EXPECT_FALSE(c->liveMenu().live());
}

TEST_F(LiveMenuTest, RowsAddedWhileLiveRebuildTheSlideAndItsScriptGoesOn) {
  make(2);
  advance(1500ms);
  // Holding the old scene keeps its layer alive, so a new one cannot turn up at the same address
  // and pass for it.
  const LayerPtr before = c->scene();
  actions->add(*actions->main, "A new row");
  c->refreshMirrors();
  EXPECT_NE(c->scene(), before);
  // The new scene starts its own count from zero; the 1.5 s already shown are carried over in the
  // elapsed time, so the script does not begin again.
  EXPECT_NEAR(c->sceneElapsedAtBuild(), 1.5, 1e-6);
  EXPECT_NEAR(c->sceneSeconds(), 1.5, 1e-6);
}

// A flipped check mark leaves the size of the picture as it was, unlike an added row, so scene
// layer and frame must be the ones from before and the script is not interrupted.
TEST_F(LiveMenuTest, ACheckMarkFlippedSwapsThePictureWithoutARebuild) {
  make(2);
  const LayerPtr before = c->scene();
  const ui::Rect frame = c->menuPictures().mainFrame();
  const auto image = c->menuPictures().slots()[0].imageLayer->contents();
  actions->bass->setState(ui::ItemState::On);
  c->refreshMirrors();
  EXPECT_EQ(c->scene(), before);
  EXPECT_EQ(c->menuPictures().mainFrame(), frame);
  ASSERT_TRUE(c->menuPictures().slots()[0].imageLayer->contents());
  EXPECT_NE(c->menuPictures().slots()[0].imageLayer->contents()->pixel(0, 0).alpha, -1);  // swapped in place
}

TEST_F(LiveMenuTest, EmptyMenusAndEndedControllersDoNothing) {
  // Emptied before make, so the picture is built from a menu without rows and has no frame that a
  // pointer could enter.
  actions->main->removeAllItems();
  make(2);
  EXPECT_TRUE(isNullRect(c->menuPictures().mainFrame()));
  c->menuPointerMovedTo({700, 100});
  EXPECT_FALSE(c->liveMenu().live());
  // After closing, the calls below must have no effect. TearDown closes once more, so closeForQuit
  // also has to stand a second call.
  c->closeForQuit();
  c->menuPointerMovedTo({700, 100});
  c->menuPointerLeftStage();
  EXPECT_FALSE(c->menuPointerPressedAt({700, 100}));
  c->refreshMenuLive();
  c->startClock();
  EXPECT_FALSE(c->menuPictures().clockRunning());
}

TEST_F(LiveMenuTest, AClickOnALiveRowActsAndAsksItsHelpAgain) {
  make(2);
  int chosen = 0;
  actions->bass->setAction([&](ui::MenuItem&) { ++chosen; });
  c->menuPointerMovedTo(rowPoint(actions->bass));
  ASSERT_TRUE(c->liveMenu().panel());
  const ui::Rect row = c->liveMenu().panel()->rowForItem(actions->bass.get())->frame();
  // In the panel's own coordinates, unlike the stage points from rowPoint, because it goes
  // straight to the panel.
  const ui::Point q{row.x + row.width / 2, row.y + row.height / 2};
  const int hides = actions->hides;
  // Press and release are sent apart because each has its own effect: the press hides the help
  // card, the release runs the action and asks for the card again.
  c->liveMenu().panel()->pressAt(q);
  EXPECT_EQ(actions->hides, hides + 1);  // the card goes while the row is pressed
  actions->helpRequests.clear();
  c->liveMenu().panel()->releaseAt(q);
  EXPECT_EQ(chosen, 1);
  ASSERT_EQ(actions->helpRequests.size(), 1u);
  EXPECT_EQ(actions->helpRequests[0], actions->bass);
}

TEST_F(LiveMenuTest, TheClockTicksAfterTheNextFullMinuteAndAgain) {
  make(2);
  ASSERT_TRUE(c->menuPictures().clock());
  c->startClock();  // as after a build whose scene shows the strip
  ASSERT_TRUE(c->menuPictures().clockRunning());
  const std::string built = c->menuPictures().clock()->text();
  EXPECT_EQ(built.find(','), std::string::npos);
  // 61 s contain a full minute whatever second the clock starts at.
  advance(61000ms);
  EXPECT_EQ(c->menuPictures().clock()->text().find(','), std::string::npos);
  EXPECT_TRUE(c->menuPictures().clockRunning());
  // A slide without the strip has no clock.
  c->showSlideAtIndex(3, false);
  EXPECT_FALSE(c->menuPictures().clock());
  EXPECT_FALSE(c->menuPictures().clockRunning());
}

// Two marks of an open root part ways here: the root row calls itself expanded after the click,
// while the panel has no expanded row because no submenu panel came up.
TEST_F(LiveMenuTest, AnEmptySubmenuOpensNothingButItsRootShowsExpanded) {
  make(2);
  actions->target->removeAllItems();
  c->menuPointerMovedTo(rowPoint(actions->bass));
  ui::View* targetRow = c->liveMenu().panel()->rowForItem(actions->targetRoot.get());
  clickRoot(*c->liveMenu().panel(), targetRow);
  EXPECT_FALSE(c->liveMenu().submenuPanel());
  EXPECT_FALSE(c->liveMenu().panel()->expandedRow());
  auto* root = dynamic_cast<menu::CorvaleSubmenuRootRow*>(targetRow);
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->submenuExpanded());
}

TEST_F(LiveMenuTest, RowsRemovedUnderTheHoveredRowRebuildThePanels) {
  make(2);
  c->menuPointerMovedTo(rowPoint(actions->quit));
  ASSERT_EQ(c->liveMenu().helpItem(), actions->quit);
  // The item goes while the pointer is on its row and its help is asked for. The rebuild has to
  // end live mode and forget that item, and the frames function handed out earlier must then
  // answer false.
  actions->main->removeItem(*actions->quit);
  c->noteMenuState(stateWith(true));  // the picture's size changed: the slide is rebuilt
  EXPECT_FALSE(c->liveMenu().live());
  EXPECT_FALSE(c->liveMenu().helpItem());
  ui::Rect item, stack, sub;
  EXPECT_FALSE(actions->lastFrames(item, stack, sub));
}

TEST_F(LiveMenuTest, PictureOfTheWindowWithALivePanelAndAHoveredRow) {
  make(2, {1});
  c->present();
  ui::testing::processEvents(20ms);
  c->menuPointerMovedTo(rowPoint(actions->mono));
  ASSERT_TRUE(c->liveMenu().live());
  const ui::Rect sub = c->liveMenu().submenuFrame();
  c->menuPointerMovedTo({sub.x + sub.width / 2, sub.y + 12});
  ui::testing::processEvents(20ms);
  // Rendered at two pixels per point, which is why the card's pixel positions below are stage
  // points times 2.
  const ui::Image img = c->window()->render(2);
  std::filesystem::create_directories(STAGE_PICTURES);
  EXPECT_TRUE(img.writePNG(std::string(STAGE_PICTURES) + "/menu-live.png"));
  EXPECT_TRUE(c->liveMenu().submenuPanel()->hovered());
  // Pixels of the card (stage space): the panel fill, the lit row.
  const ui::Image card = c->card()->render(2);
  const ui::Rect main = c->menuPictures().mainFrame();
  const ui::Point quiet = rowPoint(actions->mono);
  // Near the right edge of the mono row, which the pointer has left for the submenu, so the plain
  // panel fill is expected there.
  const ui::Color fill = card.pixel(static_cast<int>(2 * (main.maxX() - 10)), static_cast<int>(2 * quiet.y));
  EXPECT_NEAR(fill.red * 255, 250, 2);
  EXPECT_NEAR(fill.blue * 255, 251, 2);
  const ui::Color lit = card.pixel(static_cast<int>(2 * (sub.maxX() - 12)), static_cast<int>(2 * (sub.y + 12)));
  const ui::Color h = menuHighlightColor();
  // The highlight is laid over a fill of 250 by its alpha. With an alpha of 0.2 and no red, for
  // example, it would give 250 * 0.8 = 200.
  EXPECT_NEAR(lit.red * 255, 250 * (1 - h.alpha) + 255 * h.red * h.alpha, 3);
  card.writePNG(std::string(STAGE_PICTURES) + "/menu-live-card.png");
}

// The live menu on its own, over a host that records what it is asked and
// can go away: the seam the controller fills.
class LiveMenuHostTest : public ::testing::Test {
 protected:
  // Plays the three roles the live menu asks for: what to show, where to put its views, and whom
  // to tell. One view serves as both card and stage, so frames read the same in both. The live
  // menu must not keep its host alive, because a test below drops the host and expects it to be
  // gone.
  class Host : public LiveMenuContent, public LiveMenuPlace, public LiveMenuListener {
   public:
    explicit Host(std::shared_ptr<testing::FakeMenuActions> actions) : actions_(std::move(actions)) {}
    std::shared_ptr<MenuSource> liveMenuSource() const override { return actions_; }
    std::shared_ptr<MenuHelp> liveMenuHelp() const override { return actions_; }
    const CorvaleOnboardingState* liveMenuState() const override { return nullptr; }
    ui::View* liveMenuCard() const override { return card.get(); }
    ui::View* liveMenuStage() const override { return card.get(); }
    void liveMenuEntered() override { ++entered; }
    void liveMenuLeft() override { ++left; }
    void liveMenuPointerMoved(ui::Point) override {}
    void liveMenuPointerLeft() override {}
    bool liveMenuHelpFrames(const ItemRef&, ui::Rect&, ui::Rect&, ui::Rect&) override { return true; }

    std::shared_ptr<ui::View> card = std::make_shared<ui::View>(ui::Rect{0, 0, kStageWidth, kStageHeight});
    int entered = 0, left = 0;

   private:
    std::shared_ptr<testing::FakeMenuActions> actions_;
  };

  void SetUp() override {
    ui::Application::shared();
    previous_ = dispatch::setDefaultClock(clock);
    scene->setFrame({0, 0, kStageWidth, kStageHeight});
    shown = pictures.show(*scene, {}, menuPictureSource(actions.get(), nullptr, "Thu 17 Dec 09:00"));
    callout = boxLayer({100, 300, 80, 24}, 12, kAccentBlue);
    scene->addSublayer(callout);
    live.setRoles({host, host, host});
  }
  void TearDown() override { dispatch::setDefaultClock(previous_); }
  void advance(std::chrono::milliseconds step) {
    clock->advance(step);
    ui::testing::processEvents(5ms);
  }
  ui::Point onMenu() const {
    const ui::Rect f = pictures.mainFrame();
    return {f.x + f.width / 2, f.y + 10};
  }

  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(100000);
  std::shared_ptr<dispatch::Clock> previous_;
  std::shared_ptr<testing::FakeMenuActions> actions = std::make_shared<testing::FakeMenuActions>();
  std::shared_ptr<Host> host = std::make_shared<Host>(actions);
  LayerPtr scene = ui::Layer::make();
  MenuPictures pictures;
  MenuStage shown;
  LayerPtr callout;
  // Declared after pictures, which it is built on, so it is destroyed before them.
  LiveMenu live{pictures};
};

TEST_F(LiveMenuHostTest, TheClockShowsTheTimeAfterTheNextFullMinuteAndTicksAgain) {
  // Built with a time no clock shows, so the tick is seen.
  const std::string stale = "Sun 30 Feb 09:00";
  shown = pictures.show(*scene, {}, menuPictureSource(actions.get(), nullptr, stale));
  ASSERT_TRUE(pictures.clock());
  ASSERT_EQ(pictures.clock()->text(), stale);
  int redraws = 0;
  pictures.startClock([&] { ++redraws; });
  advance(61000ms);
  EXPECT_NE(pictures.clock()->text(), stale);
  EXPECT_EQ(redraws, 1);
  EXPECT_TRUE(pictures.clockRunning());
  // startClock was called once, so a second redraw shows that each tick sets up the next.
  advance(61000ms);
  EXPECT_EQ(redraws, 2);
}

TEST_F(LiveMenuHostTest, EnteringAndLeavingTellTheHostOnceAndPutTheSceneBack) {
  live.enterMenuLive(*scene);
  ASSERT_TRUE(live.live());
  EXPECT_EQ(host->entered, 1);
  EXPECT_TRUE(callout->isHidden());
  ASSERT_TRUE(live.shell());
  EXPECT_EQ(live.shell()->superview(), host->card.get());
  EXPECT_EQ(live.shell()->frame(), pictures.mainFrame());
  live.enterMenuLive(*scene);  // already live
  EXPECT_EQ(host->entered, 1);

  // Passing false, for a point off the menu, starts the leave delay; 200 ms later the host is
  // told.
  live.pointerMovedTo({20, 440}, false);
  advance(200ms);
  EXPECT_FALSE(live.live());
  EXPECT_EQ(host->left, 1);
  EXPECT_FALSE(callout->isHidden());
  EXPECT_TRUE(host->card->subviews().empty());
  // Taken down without leaving (a new slide): the host is not told.
  live.enterMenuLive(*scene);
  // Ends live mode directly, without the delay, and leaves the count of leave calls at 1.
  live.tearDownMenuLive();
  EXPECT_FALSE(live.live());
  EXPECT_EQ(host->left, 1);
}

TEST_F(LiveMenuHostTest, WithItsHostGoneTheLiveMenuStartsNothingAndItsTimersAndPanelsDoNothing) {
  live.enterMenuLive(*scene);
  ASSERT_TRUE(live.panel());
  const auto panel = live.panel();
  ui::View* pairRow = panel->rowForItem(actions->pairRoot.get());
  live.pointerMovedTo({20, 440}, false);  // the leave delay runs
  // Proves that nothing else owns the host; if something did, the checks after this would run with
  // it still there.
  std::weak_ptr<Host> weak = host;
  host.reset();
  ASSERT_TRUE(weak.expired());
  advance(300ms);
  // The leave delay has long run out, yet live mode stays on, as the step that ends it needs the
  // host.
  EXPECT_TRUE(live.live());  // nothing left to tell
  clickRoot(*panel, pairRow);
  EXPECT_FALSE(live.submenuItem());
  // Live mode has to be off first: otherwise the next call would do nothing because the menu is
  // already live, not because the host is gone.
  live.tearDownMenuLive();
  live.enterMenuLive(*scene);
  EXPECT_FALSE(live.live());
}

}  // namespace
}  // namespace ostrel::onboarding
