// The level, switch-speakers and mix slides inside the controller: the pair
// panel and its demo on a manual clock, the live pair and the live mix.
#include <gtest/gtest.h>

#include <filesystem>

#include "menu/OutputPairRow.h"
#include "onboarding/LevelBalanceSlide.h"
#include "onboarding/OnboardingController.h"
#include "onboarding/tests/OnboardingTestSupport.h"
#include "onboarding/internal/LiveScenes.h"
#include "platform/dispatch/Clock.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Testing.h"
#include "platform/ui/ViewLook.h"
#include "platform/ui/WindowInput.h"

namespace ostrel::onboarding {
namespace {

using namespace std::chrono_literals;

// The application as the slides see it: an output-pair menu whose items get
// real pair rows, and a record of the changes asked for.
class FakeActions : public testing::QuietActions {
 public:
  FakeActions() {
    for (const char* title : {"Desk speakers", "Headphones"}) {
      auto item = std::make_shared<ui::MenuItem>(title);
      pairMenu.addItem(item);
    }
    pairMenu.items()[1]->setState(ui::ItemState::On);
  }
  ui::Menu* onboardingMenu(int index) override {
    return index == kOnboardingOutputPairMenu && hasMenu ? &pairMenu : nullptr;
  }
  std::shared_ptr<ui::View> onboardingMirrorViewForMenuItem(const std::shared_ptr<ui::MenuItem>& item) override {
    if (!item) return nullptr;
    if (item->title() == "wide") return std::make_shared<ui::View>(ui::Rect{0, 0, wideWidth, 22});
    menu::CorvaleOutputPairMenuRowSpec spec;
    spec.title = item->title();
    spec.selected = item->state() == ui::ItemState::On;
    spec.ceilingPercent = item->title() == "Headphones" ? 80 : 100;
    auto row = menu::CorvaleOutputPairMenuRow::create(&spec);
    // What would write the settings.
    row->setCeilingPreviewHandler([this](std::int64_t) { ++settingWrites; });
    row->setCeilingCommitHandler([this](std::int64_t) { ++settingWrites; });
    row->setSelectionHandler([this, title = item->title()] { selected.push_back(title); });
    ++rowsMade;
    return row;
  }
  void onboardingToggleMix(int mix) override { toggles.push_back(mix); }
  void onboardingRestoreBassMode(BassMode bassMode, bool restoreBass, bool mono, bool restoreMono) override {
    restores.push_back({bassMode, restoreBass, mono, restoreMono});
  }

  ui::Menu pairMenu;
  bool hasMenu = true;
  double wideWidth = 600;
  int rowsMade = 0, settingWrites = 0;
  std::vector<int> toggles;
  std::vector<MixRestore> restores;
  std::vector<std::string> selected;
};

class PairMixControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::Application::shared();
    previous_ = dispatch::setDefaultClock(clock);
  }
  void TearDown() override {
    ui::testing::setPointerLocation(std::nullopt);
    ui::testing::setPressedMouseButtons(std::nullopt);
    ui::testing::setScreenReaderActive(std::nullopt);
    if (c) c->closeForQuit();
    c.reset();
    dispatch::setDefaultClock(previous_);
  }
  // The slide shown, when it is that slide.
  const SwitchPairsSlide* switchSlide() const { return dynamic_cast<const SwitchPairsSlide*>(c->slide()); }
  const CheckMixSlide* mixSlide() const { return dynamic_cast<const CheckMixSlide*>(c->slide()); }
  // The level slide's pair panel while it shows; null on any other slide.
  const PairPanel* pairs() const {
    const auto* slide = dynamic_cast<const LevelBalanceSlide*>(c->slide());
    return slide ? &slide->pairs() : nullptr;
  }

  void make(Motion motion = Motion::Full, CorvaleOnboardingState s = {}) {
    c = CorvaleOnboardingController::create(std::nullopt, motion);
    c->setActions(actions);
    if (s.outputLeft == 0) s.outputLeft = 1;
    state(s);
  }
  void state(const CorvaleOnboardingState& s) { c->noteMenuState(std::make_shared<CorvaleOnboardingState>(s)); }
  // Lets the timers due by then fire.
  void advance(std::chrono::milliseconds ms) {
    clock->advance(ms);
    ui::testing::processEvents(5ms);
  }
  menu::CorvaleOutputPairMenuRow* row(std::size_t i) const {
    std::vector<menu::CorvaleOutputPairMenuRow*> rows;
    for (const auto& v : pairs()->panel()->subviews()) {
      if (auto* r = dynamic_cast<menu::CorvaleOutputPairMenuRow*>(v.get())) rows.push_back(r);
    }
    return i < rows.size() ? rows[i] : nullptr;
  }
  std::shared_ptr<menu::CorvaleOutputPairMenuRow> heldRow(std::size_t i) const {
    auto* r = row(i);
    return r ? std::static_pointer_cast<menu::CorvaleOutputPairMenuRow>(r->shared_from_this()) : nullptr;
  }

  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(300000);
  std::shared_ptr<dispatch::Clock> previous_;
  std::shared_ptr<FakeActions> actions = std::make_shared<FakeActions>();
  std::shared_ptr<CorvaleOnboardingController> c;
};

// --- Pair panel and demo ---

TEST_F(PairMixControllerTest, PanelSitsBesideTheFaderInTheCard) {
  make();
  c->showSlideAtIndex(4, false);
  ASSERT_TRUE(pairs()->panel());
  EXPECT_EQ(pairs()->panel()->superview(), c->card());
  const ui::Size size = pairs()->panel()->frame().size();
  const double lw = ui::textWidth("Pair level", ui::Font::system(11, ui::FontWeight::Semibold));
  const PairPanelLayout layout = pairPanelLayout(lw, size.width, size.height);
  EXPECT_EQ(pairs()->stageFrame(), layout.panelFrame);
  EXPECT_EQ(pairs()->panel()->frame(), layout.panelFrame);
  EXPECT_EQ(pairs()->faderTrackX(), layout.trackX);
  EXPECT_EQ(pairs()->faderCap()->position().x, layout.trackX);
  const ui::ViewLook look = ui::viewLook(*pairs()->panel());
  EXPECT_EQ(look.cornerRadius, 12);
  EXPECT_EQ(look.shadowRadius, 19);
  EXPECT_EQ(pairs()->panel()->rowItems().size(), 2u);
  EXPECT_EQ(pairs()->signature(), pairMenuSignature(&actions->pairMenu));
  // Both callouts under the first row.
  int callouts = 0;
  for (const auto& l : c->scene()->sublayers()) {
    if (l->frame().y == layout.panelFrame.maxY() + 14) ++callouts;
  }
  EXPECT_EQ(callouts, 2);
  // The card as the window shows it: the stage with the live panel over it.
  advance(2600ms);
  const ui::Image shot = c->card()->render(1);
  std::filesystem::create_directories(WINDOW_PICTURES);
  EXPECT_TRUE(shot.writePNG(std::string(WINDOW_PICTURES) + "/slide4-live.png"));
  const ui::Rect p = layout.panelFrame;
  const ui::Color inside = shot.pixel(static_cast<int>(p.x + 30), static_cast<int>(p.maxY() - 3));
  EXPECT_NEAR(inside.red, 250 / 255.0, 0.03);  // the panel's own background
  // Leaving the slide removes the panel; its demo goes with the slide.
  const auto panel = pairs()->panel();
  c->showSlideAtIndex(5, false);
  EXPECT_EQ(pairs(), nullptr);
  EXPECT_EQ(panel->superview(), nullptr);
}

TEST_F(PairMixControllerTest, DemoShowsTheFaderLevelAndNeverWrites) {
  make();
  c->showSlideAtIndex(4, false);
  ASSERT_TRUE(pairs()->demoRunning());
  // The selected row (the second) is the one driven.
  auto driven = heldRow(1);
  ASSERT_TRUE(driven);
  EXPECT_EQ(pairs()->demoRow(), driven);
  EXPECT_EQ(pairs()->demoRealPercent(), 80);
  advance(34ms);
  EXPECT_EQ(driven->presentedCeilingPercent(), 100);  // the fader full at y 124
  advance(2566ms);  // 2.6 s: resting low at 238.4
  EXPECT_EQ(driven->presentedCeilingPercent(), 35);
  EXPECT_EQ(driven->percentLabel().text(), "35%");
  EXPECT_EQ(row(0)->presentedCeilingPercent(), 100);  // the other row is left alone
  c->showSlideAtIndex(5, false);
  EXPECT_EQ(driven->presentedCeilingPercent(), 80);
  EXPECT_FALSE(driven->ceilingInteractionBlock());
  EXPECT_EQ(actions->settingWrites, 0);
}

TEST_F(PairMixControllerTest, HoverOrSliderTouchStopsTheDemoForTheSlide) {
  for (bool hover : {true, false}) {
    SCOPED_TRACE(hover ? "hover" : "slider touch");
    make();
    c->present();
    ui::testing::setPointerLocation(ui::Point{-5000, -5000});
    c->showSlideAtIndex(4, false);
    auto driven = heldRow(1);
    advance(2600ms);
    ASSERT_EQ(driven->presentedCeilingPercent(), 35);
    if (hover) {
      const ui::Rect f = pairs()->panel()->bounds();
      ui::testing::setPointerLocation(pairs()->panel()->toScreen({f.width / 2, f.height / 2}));
      advance(34ms);
    } else {
      driven->ceilingSlider().noteInteraction();
    }
    EXPECT_TRUE(pairs()->demoStopped());
    EXPECT_FALSE(pairs()->demoRunning());
    EXPECT_EQ(driven->presentedCeilingPercent(), 80);
    // A rebuild of the slide does not start it again.
    ui::testing::setPointerLocation(ui::Point{-5000, -5000});
    c->showSlideAtIndex(4, false);
    EXPECT_TRUE(pairs()->panel());
    EXPECT_FALSE(pairs()->demoRunning());
    // Another slide and back: it runs again.
    c->showSlideAtIndex(5, false);
    c->showSlideAtIndex(4, false);
    EXPECT_TRUE(pairs()->demoRunning());
    c->closeForQuit();
  }
}

TEST_F(PairMixControllerTest, ScreenReaderOrReducedMotionNeverStartTheDemo) {
  ui::testing::setScreenReaderActive(true);
  make();
  c->showSlideAtIndex(4, false);
  EXPECT_TRUE(pairs()->panel());
  EXPECT_FALSE(pairs()->demoRunning());
  ui::testing::setScreenReaderActive(false);
  c->closeForQuit();
  make(Motion::Reduced);
  c->showSlideAtIndex(4, false);
  EXPECT_TRUE(pairs()->panel());
  EXPECT_FALSE(pairs()->demoRunning());
  EXPECT_EQ(pairs()->faderCap()->position().y, 238.4);
  // A screen reader coming on while it runs stops it.
  c->closeForQuit();
  make();
  c->showSlideAtIndex(4, false);
  ASSERT_TRUE(pairs()->demoRunning());
  ui::testing::setScreenReaderActive(true);
  advance(34ms);
  EXPECT_FALSE(pairs()->demoRunning());
  EXPECT_TRUE(pairs()->demoStopped());
}

TEST_F(PairMixControllerTest, AMenuChangeWaitsForTheButtonAndIsAppliedOnce) {
  make();
  c->showSlideAtIndex(4, false);
  const auto panel = pairs()->panel();
  const LayerPtr scene = c->scene();
  const int made = actions->rowsMade;
  ui::testing::setPressedMouseButtons(ui::kMouseButtonLeft);
  actions->pairMenu.items()[0]->setState(ui::ItemState::On);
  state({});
  EXPECT_EQ(pairs()->panel(), panel);
  EXPECT_TRUE(pairs()->retryPending());
  for (int i = 0; i < 3; ++i) {
    advance(210ms);  // retried every 0.2 s while the button is down
    EXPECT_EQ(pairs()->panel(), panel);
    EXPECT_TRUE(pairs()->retryPending());
  }
  ui::testing::setPressedMouseButtons(0);
  advance(210ms);
  EXPECT_NE(pairs()->panel(), panel);
  EXPECT_FALSE(pairs()->retryPending());
  EXPECT_EQ(actions->rowsMade, made + 2);  // built once more
  EXPECT_EQ(c->scene(), scene);  // same width: the slide stays
  advance(1000ms);
  EXPECT_EQ(actions->rowsMade, made + 2);
}

TEST_F(PairMixControllerTest, AWiderPanelRebuildsTheSlideWithoutFade) {
  make();
  c->showSlideAtIndex(4, false);
  const LayerPtr scene = c->scene();
  const double x = pairs()->faderTrackX();
  actions->pairMenu.addItem(std::make_shared<ui::MenuItem>("wide"));
  actions->wideWidth = 700;
  state({});
  EXPECT_NE(c->scene(), scene);
  EXPECT_EQ(c->scene()->animation("slide.fade"), nullptr);
  EXPECT_NE(pairs()->faderTrackX(), x);
  EXPECT_EQ(pairs()->faderCap()->position().x, pairs()->faderTrackX());
}

TEST_F(PairMixControllerTest, NoMenuNoPanelNoRowNoDemo) {
  actions->hasMenu = false;
  make();
  c->showSlideAtIndex(4, false);
  EXPECT_FALSE(pairs()->panel());
  EXPECT_EQ(pairs()->faderTrackX(), 96);
  EXPECT_EQ(pairs()->faderCap()->position().x, 96);
  // An empty menu gives a panel without width: none.
  actions->hasMenu = true;
  actions->pairMenu.removeAllItems();
  c->showSlideAtIndex(4, false);
  EXPECT_FALSE(pairs()->panel());
  // A menu without pair rows: a panel, no demo, callouts at the fallbacks.
  actions->pairMenu.addItem(std::make_shared<ui::MenuItem>("wide"));
  c->showSlideAtIndex(4, false);
  ASSERT_TRUE(pairs()->panel());
  EXPECT_FALSE(pairs()->demoRunning());
}

// Rows go when the menu changed and the panel is built again: the
// demonstration lets go of the old row and runs on in the new panel.
TEST_F(PairMixControllerTest, ARowThatGoesAwayEndsTheDemoSilently) {
  make();
  c->showSlideAtIndex(4, false);
  const std::weak_ptr<menu::CorvaleOutputPairMenuRow> driven = pairs()->demoRow();
  ASSERT_FALSE(driven.expired());
  const std::weak_ptr<ui::View> panel = pairs()->panel();
  advance(100ms);
  actions->pairMenu.addItem(std::make_shared<ui::MenuItem>("Studio monitors"));
  state({});
  ASSERT_NE(pairs()->panel(), panel.lock()) << "built again";
  EXPECT_TRUE(driven.expired()) << "nothing holds the old row";
  ASSERT_TRUE(pairs()->demoRow());
  EXPECT_EQ(pairs()->demoRow().get(), row(1)) << "the selected row of the new panel";
  advance(100ms);
  EXPECT_TRUE(pairs()->demoRunning());
  EXPECT_EQ(actions->settingWrites, 0);
  c->showSlideAtIndex(5, false);
  EXPECT_EQ(pairs(), nullptr);
}

TEST_F(PairMixControllerTest, AClickOnAPanelRowPicksItsPair) {
  make();
  c->present();
  c->showSlideAtIndex(4, false);
  ui::testing::processEvents(20ms);
  auto* first = row(0);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->isInWindow());
  // The row itself takes the press, from the window's content down.
  const ui::Rect f = first->frame(), p = pairs()->panel()->frame(), card = c->card()->frame();
  const ui::Point at{card.x + p.x + f.x + 60, card.y + p.y + f.y + 14};
  EXPECT_EQ(c->contentView()->hitTest(at), first);
  EXPECT_FALSE(first->ignoresMouse());
  ui::testing::click(*first, {60, 14});
  advance(1000ms);  // past the double-click interval
  ui::testing::processEvents(20ms);
  EXPECT_EQ(actions->selected, std::vector<std::string>{"Desk speakers"});
}

TEST_F(PairMixControllerTest, HoverCountsInAWindowScaledToItsScreen) {
  make();
  c->setVisibleAreaSourceForTesting([] { return std::optional<ui::Size>(ui::Size{1016, 632}); });
  c->present();
  ui::testing::processEvents(20ms);
  c->showSlideAtIndex(4, false);
  ui::testing::processEvents(20ms);
  const ui::Rect panel = pairs()->panel()->rectToScreen(pairs()->panel()->bounds());
  ASSERT_LT(panel.width, pairs()->panel()->bounds().width);  // drawn smaller than its points
  // Just right of the panel: the demo goes on.
  ui::testing::setPointerLocation(ui::Point{panel.maxX() + 3, panel.y + panel.height / 2});
  advance(34ms);
  EXPECT_TRUE(pairs()->demoRunning());
  ui::testing::setPointerLocation(ui::Point{panel.maxX() - 3, panel.y + panel.height / 2});
  advance(34ms);
  EXPECT_FALSE(pairs()->demoRunning());
  EXPECT_TRUE(pairs()->demoStopped());
}

// --- Live pair ---

TEST_F(PairMixControllerTest, LivePairFollowsTheLeftChannel) {
  const struct {
    std::uint32_t left;
    int node;
  } cases[] = {{3, 1}, {5, 2}, {7, -1}, {1, 0}};
  make();
  c->showSlideAtIndex(5, false);
  ASSERT_NE(switchSlide(), nullptr);
  EXPECT_FALSE(switchSlide()->live());
  CorvaleOnboardingState s;
  s.outputLeft = 1;
  state(s);  // the entry pair: still the demonstration
  EXPECT_FALSE(switchSlide()->live());
  const SwitchScene& layers = switchSlide()->layers();
  for (const auto& k : cases) {
    s.outputLeft = k.left;
    state(s);
    EXPECT_TRUE(switchSlide()->live());
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(layers.nodes[i]->opacity(), static_cast<int>(i) == k.node ? 1 : 0.48) << k.left << " " << i;
      EXPECT_EQ(layers.nodes[i]->animation("live.spring") != nullptr, static_cast<int>(i) == k.node);
    }
    for (const auto& l : {layers.curveRun, layers.curveKnob, layers.curveReveal}) {
      for (const auto& key : l->animationKeys()) EXPECT_NE(key.rfind("cycle.", 0), 0u);
    }
  }
  // A rebuild starts the demonstration again.
  c->showSlideAtIndex(5, false);
  EXPECT_FALSE(switchSlide()->live());
  EXPECT_NE(switchSlide()->layers().nodes[0]->animation("cycle.opacity"), nullptr);
}

// Each showing of a slide is its own: a rebuild keeps the pair the slide was
// entered with, leaving and coming back takes the pair in use then.
TEST_F(PairMixControllerTest, EnteringTheSwitchSlideAgainStartsFromThePairInUse) {
  make();
  CorvaleOnboardingState s;
  s.outputLeft = 1;
  state(s);
  c->showSlideAtIndex(5, false);
  const Slide* entered = c->slide();
  s.outputLeft = 3;
  state(s);
  ASSERT_TRUE(switchSlide()->live());
  c->keyboardLayoutDidChange();  // rebuilds the same slide
  EXPECT_EQ(c->slide(), entered);
  EXPECT_FALSE(switchSlide()->live());
  state(s);  // 3-4 is still not the entry pair
  EXPECT_TRUE(switchSlide()->live());

  c->showNext();
  EXPECT_EQ(switchSlide(), nullptr);
  c->showPrevious();
  ASSERT_NE(switchSlide(), nullptr);
  state(s);  // 3-4 is now the entry pair: the demonstration stays
  EXPECT_FALSE(switchSlide()->live());
  c->skip();
  EXPECT_EQ(c->slide(), nullptr);
}

// --- Live mix ---

TEST_F(PairMixControllerTest, MixKeysToggleTheRealModes) {
  make();
  c->showSlideAtIndex(6, false);
  // B's cap: scene (227, 143, 36, 26), moved by the offset (70, 80).
  c->stageClickedAt({297 - 1.5, 223 + 10});
  EXPECT_EQ(actions->toggles, std::vector<int>{0});
  ASSERT_NE(mixSlide(), nullptr);
  EXPECT_TRUE(mixSlide()->live());
  EXPECT_EQ(mixSlide()->lastClicked(), 0);
  // V, a modifier and a digit do nothing.
  c->stageClickedAt({297 - 41 + 18, 223 + 13});
  c->stageClickedAt({70 + 37 + 47 + 30, 80 + 102 + 72 + 13});
  c->stageClickedAt({70 + 37 + 11 + 14, 80 + 102 + 10 + 13});
  EXPECT_EQ(actions->toggles, std::vector<int>{0});
  CorvaleOnboardingState s;
  s.outputLeft = 1;
  s.bassMode = BassMode::focus;
  state(s);
  EXPECT_EQ(mixSlide()->layers().keyBlues[0]->opacity(), 1);
  EXPECT_EQ(mixSlide()->layers().liveLabel->text(), "Bass Focus  \xC2\xB7  On");
}

TEST_F(PairMixControllerTest, AChangeFromOutsideShowsTheModeThatMoved) {
  make();
  c->showSlideAtIndex(6, false);
  CorvaleOnboardingState s;
  s.outputLeft = 1;
  s.mono = true;
  state(s);
  ASSERT_NE(mixSlide(), nullptr);
  const MixScene& layers = mixSlide()->layers();
  EXPECT_TRUE(mixSlide()->live());
  EXPECT_EQ(mixSlide()->lastClicked(), -1);  // inferred for the call only
  EXPECT_EQ(layers.liveLabel->text(), "Mono  \xC2\xB7  On");
  EXPECT_EQ(layers.graphics[2]->opacity(), 1);
  EXPECT_EQ(layers.graphics[0]->opacity(), 0);
  // The waves keep pulsing.
  EXPECT_NE(layers.labels[0]->opacity(), 1);
  advance(600ms);  // past the 0.26 s change
  const auto shot = ui::renderLayer(*c->scene(), {kStageWidth, kStageHeight}, 1);
  std::filesystem::create_directories(WINDOW_PICTURES);
  EXPECT_TRUE(shot.writePNG(std::string(WINDOW_PICTURES) + "/slide6-live-controller.png"));
  const ui::Color bar = shot.pixel(698, 226), m = shot.pixel(382, 245), b = shot.pixel(300, 245);
  EXPECT_TRUE(bar.blue > 0.85 && bar.red < 0.45);  // Mono's merged output
  EXPECT_TRUE(m.blue > 0.85 && m.red < 0.45);      // M lit
  EXPECT_GT(b.red, 0.8);                           // B not
}

TEST_F(PairMixControllerTest, LeavingTheMixSlidePutsTheModesBack) {
  CorvaleOnboardingState entry;
  entry.outputLeft = 1;
  entry.bassMode = BassMode::night;
  make(Motion::Full, entry);
  c->showSlideAtIndex(6, false);
  CorvaleOnboardingState now = entry;
  now.mono = true;
  now.bassMode = BassMode::off;
  state(now);
  c->continuePressed();
  EXPECT_EQ(c->slideIndex(), 7u);
  ASSERT_EQ(actions->restores.size(), 1u);
  EXPECT_EQ(actions->restores[0], (MixRestore{BassMode::night, true, false, true}));

  // Quitting from the slide restores nothing; nor does leaving unchanged.
  actions->restores.clear();
  c->showSlideAtIndex(6, false);
  state(now);
  c->closeForQuit();
  EXPECT_TRUE(actions->restores.empty());
  make(Motion::Full, entry);
  c->showSlideAtIndex(6, false);
  c->showPrevious();
  EXPECT_TRUE(actions->restores.empty());
  // A bass mode above 2 at entry is never put back; mono still is.
  CorvaleOnboardingState odd = entry;
  odd.bassMode = static_cast<BassMode>(3);
  make(Motion::Full, odd);
  c->showSlideAtIndex(6, false);
  odd.bassMode = BassMode::focus;
  odd.mono = true;
  state(odd);
  c->skip();
  ASSERT_EQ(actions->restores.size(), 1u);
  EXPECT_EQ(actions->restores[0], (MixRestore{static_cast<BassMode>(3), false, false, true}));
}

}  // namespace
}  // namespace ostrel::onboarding
