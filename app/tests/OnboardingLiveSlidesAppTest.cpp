// The level, switch-speakers and mix slides over the real delegate, status
// menu and simulated audio system: what the user does there reaches the
// real output, and leaving the mix slide puts the modes back.
#include "app/tests/AppTestRig.h"
#include "menu/OutputPairRow.h"
#include "menu/StatusMenu.h"
#include "onboarding/DelegateOnboarding.h"
#include "onboarding/LevelBalanceSlide.h"
#include "onboarding/OnboardingController.h"
#include "onboarding/ScriptedSlides.h"
#include "platform/dispatch/Clock.h"
#include "platform/ui/Application.h"
#include "settings/Settings.h"

namespace ostrel::app::test {
namespace {

constexpr const char* kStudioUID = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";

class OnboardingLiveSlidesAppTest : public AppRig {
 protected:
  void TearDown() override {
    if (window) window->closeForQuit();
    window.reset();
    AppRig::TearDown();
  }
  // Volume control on with the Studio 8 the target, the menus built, and
  // the introduction window told the menu's state.
  void launchOnStudio() {
    ui::Application::shared();
    ports.desktop.userInterface = true;
    ASSERT_TRUE(settings::saveVolumeEnabled(ports.defaults.get(), true));
    ASSERT_TRUE(settings::saveTargetUID(ports.defaults.get(), kStudioUID));
    launched();
    ASSERT_TRUE(until([&] {
      const auto s = delegate->statusMenu()->lastSnapshot();
      return s && s->activeTargetUID == kStudioUID;
    }));
    intro = delegate->onboarding();
    ASSERT_NE(intro, nullptr);
    window = onboarding::CorvaleOnboardingController::create(std::nullopt, onboarding::Motion::Full);
    window->setActions(intro->weak_from_this());
    tell();
  }
  // What the delegate does after every snapshot.
  void tell() {
    if (const auto s = delegate->statusMenu()->lastSnapshot()) window->noteMenuState(intro->onboardingStateForSnapshot(*s));
  }
  bool until(const std::function<bool()>& done) {
    for (int i = 0; i < 40 && !done(); ++i) {
      settle();
      if (!done()) advance(250ms);
      if (window) tell();
    }
    return done();
  }
  std::uint32_t outputLeft() const {
    const auto s = delegate->statusMenu()->lastSnapshot();
    return s ? s->outputLeft : 0;
  }
  BassMode savedBass() const { return settings::load(ports.defaults.get()).bassMode; }

  // The level slide's pair panel while it shows; null on any other slide.
  const onboarding::PairPanel* pairs() const {
    const auto* slide = dynamic_cast<const onboarding::LevelBalanceSlide*>(window->slide());
    return slide ? &slide->pairs() : nullptr;
  }
  std::shared_ptr<onboarding::CorvaleOnboardingMenuPanel> pairPanel() const {
    return pairs() ? pairs()->panel() : nullptr;
  }

  onboarding::DelegateOnboarding* intro = nullptr;
  std::shared_ptr<onboarding::CorvaleOnboardingController> window;
};

TEST_F(OnboardingLiveSlidesAppTest, PairPanelPicksThePairAndTheSwitchSlideShowsIt) {
  ASSERT_NO_FATAL_FAILURE(launchOnStudio());
  ASSERT_EQ(outputLeft(), 1u);
  window->showSlideAtIndex(4, false);
  ASSERT_TRUE(pairPanel());
  std::vector<menu::CorvaleOutputPairMenuRow*> rows;
  for (const auto& v : pairPanel()->subviews()) {
    if (auto* r = dynamic_cast<menu::CorvaleOutputPairMenuRow*>(v.get())) rows.push_back(r);
  }
  ASSERT_GE(rows.size(), 3u);
  // The demo drives the selected pair's row and writes nothing.
  const auto before = settings::load(ports.defaults.get());
  const auto panel = pairPanel();
  for (int i = 0; i < 10; ++i) {
    advance(260ms);
    settle();
    tell();
  }
  // Nothing changed in the menu: the same panel.
  EXPECT_EQ(pairPanel(), panel);
  EXPECT_EQ(pairs()->demoRow().get(), rows[0]);
  // The user picks pair 3-4 in the panel.
  rows[1]->commitSingleClick();
  ASSERT_TRUE(until([&] { return outputLeft() == 3; }));
  EXPECT_EQ(settings::load(ports.defaults.get()).outputPairGainCeilings, before.outputPairGainCeilings);

  // On the switch slide the shortcut's action for pair 1-2 lights node "1-2".
  window->showSlideAtIndex(5, false);
  auto switchSlide = [&] { return dynamic_cast<const onboarding::SwitchPairsSlide*>(window->slide()); };
  ASSERT_NE(switchSlide(), nullptr);
  EXPECT_FALSE(switchSlide()->live());
  ui::Menu* pairs = intro->onboardingMenu(onboarding::kOnboardingOutputPairMenu);
  ASSERT_NE(pairs, nullptr);
  ASSERT_TRUE(pairs->items()[0]->performAction());
  ASSERT_TRUE(until([&] { return outputLeft() == 1 && switchSlide()->live(); }));
  EXPECT_EQ(switchSlide()->layers().nodes[0]->opacity(), 1);
  EXPECT_EQ(switchSlide()->layers().nodes[1]->opacity(), 0.48);
}

TEST_F(OnboardingLiveSlidesAppTest, MixKeyTurnsBassFocusOnAndContinuePutsItBack) {
  ASSERT_NO_FATAL_FAILURE(launchOnStudio());
  ASSERT_EQ(savedBass(), BassMode::off);
  // The modes apply once the engine carries the sound.
  ASSERT_TRUE(until([&] {
    const auto s = delegate->statusMenu()->lastSnapshot();
    return s && s->engineActive && s->functional;
  }));
  window->showSlideAtIndex(6, false);
  // B's cap on the stage: scene (227, 143, 36, 26) moved by (70, 80).
  window->stageClickedAt({297 + 18, 223 + 13});
  // Saved, and back in the state the window is told.
  ASSERT_TRUE(until([&] { return savedBass() == BassMode::focus && window->state()->bassMode == BassMode::focus; }));
  const auto* mix = dynamic_cast<const onboarding::CheckMixSlide*>(window->slide());
  ASSERT_NE(mix, nullptr);
  EXPECT_EQ(mix->layers().keyBlues[0]->opacity(), 1);
  EXPECT_EQ(mix->layers().liveLabel->text(), "Bass Focus  \xC2\xB7  On");
  window->continuePressed();
  EXPECT_EQ(window->slideIndex(), 7u);
  ASSERT_TRUE(until([&] { return savedBass() == BassMode::off; }));
}

// The enable slide's own click, through the delegate's real window: from the
// click until the controller has the route engaged, the window is told volume
// control is on and the "Corvale is off" overlay never shows, even when a view
// read before the switch arrives after the click.
TEST_F(OnboardingLiveSlidesAppTest, TheEnableClickNeverShowsTheOffOverlay) {
  // The window's timers and fades run on the rig's clock.
  const auto previousClock = dispatch::setDefaultClock(clock);
  struct RestoreClock {
    std::shared_ptr<dispatch::Clock> clock;
    ~RestoreClock() { dispatch::setDefaultClock(clock); }
  } restore{previousClock};
  ui::Application::shared();
  ports.desktop.userInterface = true;
  ASSERT_TRUE(settings::saveVolumeEnabled(ports.defaults.get(), false));
  ASSERT_TRUE(settings::saveTargetUID(ports.defaults.get(), kStudioUID));
  ports.desktop.onboardingWindow = [this](const std::optional<std::string>& name, onboarding::Motion motion) {
    window = onboarding::CorvaleOnboardingController::create(name, motion);
    return std::static_pointer_cast<onboarding::OnboardingWindow>(window);
  };
  launched();
  const auto view = [&] { return delegate->latestView(); };
  ASSERT_TRUE(until([&] { return view() && !view()->enabled && delegate->statusMenu()->lastSnapshot(); }));
  delegate->onboarding()->openOnboardingWindow();
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->state());
  window->showNext();
  ASSERT_EQ(window->slideIndex(), 1u);
  auto* enable = dynamic_cast<onboarding::EnableSlide*>(window->slide());
  ASSERT_NE(enable, nullptr);
  ASSERT_TRUE(enable->clickArmed());

  // Any overlay on the card, a fading one included.
  const auto overlayShown = [&] {
    for (const auto& v : window->card()->subviews())
      if (dynamic_cast<onboarding::CorvaleOnboardingDisabledView*>(v.get())) return true;
    return false;
  };
  // The click while the control queue is still busy, and a view read before
  // the switch arriving after it: the menu's guess stands.
  const controller::View before = *view();
  auto held = holdControlQueue();
  enable->enableClickReached();
  ASSERT_FALSE(enable->clickArmed());
  EXPECT_TRUE(window->state()->volumeEnabled);
  EXPECT_FALSE(overlayShown());
  delegate->applyControllerView(before);
  EXPECT_TRUE(window->state()->volumeEnabled);
  EXPECT_FALSE(overlayShown());
  held->open();

  // An overlay stays on the card until the clock passes its fade out: one
  // shown and taken back within a step is seen too.
  const auto engaged = [&] { return view() && view()->enabled && view()->route == controller::kRouteEngine; };
  for (int i = 0; i < 100 && !engaged(); ++i) {
    settle();
    advance(100ms);
    ASSERT_FALSE(overlayShown()) << "step " << i << " route " << int(view()->route) << " " << view()->statusText;
  }
  ASSERT_TRUE(engaged()) << view()->statusText;
  EXPECT_TRUE(window->state()->volumeEnabled);
  for (int i = 0; i < 5; ++i) {
    advance(100ms);
    EXPECT_FALSE(overlayShown()) << "step " << i << " after the route engaged";
  }
}

// Volume control switched off from the menu on the level slide: the pair
// panel the new state rebuilds stays under the "Corvale is off" overlay.
TEST_F(OnboardingLiveSlidesAppTest, TheOffOverlayStaysAboveARebuiltPairPanel) {
  ASSERT_NO_FATAL_FAILURE(launchOnStudio());
  window->showSlideAtIndex(4, false);
  ASSERT_TRUE(pairPanel());
  const auto panel = pairPanel();
  delegate->statusMenu()->toggleVolumeControl();
  tell();
  ASSERT_TRUE(until([&] { return delegate->latestView() && !delegate->latestView()->enabled; }));
  ASSERT_NE(window->disabledOverlay(), nullptr);
  ASSERT_TRUE(pairPanel());
  EXPECT_NE(pairPanel(), panel) << "the panel was not rebuilt";
  EXPECT_EQ(window->card()->subviews().back().get(), window->disabledOverlay());
}

}  // namespace
}  // namespace ostrel::app::test
