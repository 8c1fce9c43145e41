#include "onboarding/OnboardingController.h"
#include "onboarding/DevicePairSlide.h"
#include "onboarding/ScriptedSlides.h"
#include "onboarding/TryKeysSlide.h"
#include "onboarding/tests/OnboardingTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "common/Localization.h"
#include "menu/Rows.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Testing.h"
#include "platform/ui/WindowInput.h"

namespace ostrel::onboarding {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// Records what the window asks of the application.
class FakeActions : public testing::QuietActions {
 public:
  void onboardingRefreshVolume() override { ++refreshes; }
  void onboardingEnableCorvale() override { ++enables; }
  void onboardingAutoEnableCorvale() override { ++autoEnables; }
  void onboardingSetVolumeScalar(float scalar) override { written.push_back(scalar); }
  // This query and the next one answer with the same item, so a test controls both by setting or
  // clearing autoTarget, even while a click is already waiting.
  std::shared_ptr<ui::MenuItem> onboardingSuggestedTargetItem() override { return autoTarget; }
  std::shared_ptr<ui::MenuItem> onboardingAutoTargetItem() override { return autoTarget; }
  void onboardingSwitchToTargetItem(const std::shared_ptr<ui::MenuItem>& item) override { switched.push_back(item); }
  void onboardingStepVolume(VolumeStep step) override { steps.push_back(step); }
  void onboardingToggleMix(int mix) override { mixes.push_back(mix); }
  // A slot past the end of keys gives an empty string. With the list left empty that holds for
  // every slot, and the Texts test shows the controller then answering with its own letters, such
  // as Q for slot 1.
  std::string onboardingTargetDeviceKey(std::uint32_t slot) override {
    return slot < keys.size() ? keys[slot] : std::string();
  }

  // Plain counters and lists in call order, so a test can check that something happened exactly
  // once or not at all.
  int refreshes = 0, enables = 0, autoEnables = 0;
  std::vector<float> written;
  std::vector<VolumeStep> steps;
  std::vector<int> mixes;
  std::vector<std::shared_ptr<ui::MenuItem>> switched;
  std::shared_ptr<ui::MenuItem> autoTarget;
  std::vector<std::string> keys;
};

// Builds a fresh state for each report, so changing one report cannot alter an earlier one. The
// defaults describe a known, unmuted, half-way volume that did not start quietly; known set to
// false marks the reading as one the bar must ignore.
StateRef makeState(bool volumeEnabled, float volume = 0.5f, bool muted = false, bool known = true,
                   bool quiet = false) {
  auto s = std::make_shared<CorvaleOnboardingState>();
  s->volumeEnabled = volumeEnabled;
  s->volumeScalar = volume;
  s->muted = muted;
  s->volumeKnown = known;
  s->startedQuietly = quiet;
  s->outputLeft = 1;
  return s;
}

// Shared ground for the tests. The controller is kept here as well as in the test's own variable,
// because helpers such as keys() and goTo() work on this member; they need make() to have run.
class ControllerTest : public ::testing::Test {
 protected:
  // The order matters: the manual clock has to be the default before a controller starts its
  // timers, and the temporary directory has to exist before the preferences are pointed into it.
  void SetUp() override {
    (void)testing::kOffscreen;
    ui::Application::shared();
    previous_ = dispatch::setDefaultClock(clock);
    // mkdtemp writes the unique suffix over the X characters in place, so it needs a mutable
    // string; root_ is taken from the same buffer afterwards.
    std::string pattern = (fsys::temp_directory_path() / "corvale-onboarding-XXXXXX").string();
    if (::mkdtemp(pattern.data())) root_ = pattern;
    fsys::create_directories(root_ / "Preferences");
    foundation::UserDefaults::setStandardDomain("com.quarrytone.corvale.onboardingtest",
                                                (root_ / "Preferences").string());
    // Pins the system language to English, so the literal texts expected below do not depend on
    // the machine that runs the tests.
    common::setSystemLanguagesSourceForTesting([] { return std::vector<std::string>{"en"}; });
    CRSetLanguageChoice(std::nullopt);
    settle();
  }
  // Undoes SetUp with the controller going first, while the manual clock and the test's
  // preferences are still in place. The removal at the end uses an error code, so a failed
  // clean-up does not throw out of TearDown.
  void TearDown() override {
    controller.reset();
    CRSetLanguageChoice(std::nullopt);
    settle();
    common::setSystemLanguagesSourceForTesting({});
    foundation::UserDefaults::setStandardDomain({});
    dispatch::setDefaultClock(previous_);
    std::error_code ec;
    fsys::remove_all(root_, ec);
  }

  // Runs the main loop's pending work (timers that fell due, queued blocks).
  void settle() { ui::testing::processEvents(); }
  // Moves the clock in one jump and then lets due timers run. The seconds are rounded to whole
  // milliseconds rather than cut, so a product that lands just below a whole number does not lose
  // one: 0.28 gives 280.
  void advance(double seconds) {
    clock->advance(std::chrono::milliseconds(std::lround(seconds * 1000)));
    settle();
  }

  // Replaces the fixture's controller and wires it to the current actions object. A test that
  // wants another FakeActions must therefore assign it before calling this.
  std::shared_ptr<CorvaleOnboardingController> make(Motion motion = Motion::Full) {
    controller = CorvaleOnboardingController::create(std::nullopt, motion);
    controller->setActions(actions);
    controller->setExitHandler([this](int code) { exits.push_back(code); });
    return controller;
  }

  // The slides shown, when they are of that kind.
  TryKeysSlide* keys() const { return dynamic_cast<TryKeysSlide*>(controller->slide()); }
  // The pointer belongs to the slide now shown. It is null on another kind of slide and after the
  // controller has ended, and must be fetched again after a slide change or rebuild.
  EnableSlide* enable() const { return dynamic_cast<EnableSlide*>(controller->slide()); }
  DevicePairSlide* device() const { return dynamic_cast<DevicePairSlide*>(controller->slide()); }
  // The try-the-keys slide's bar; fails the test off that slide.
  const VolumeBar& bar() const {
    // Covers both a different slide and a keys slide without a bar. Throwing makes the test fail
    // with a message instead of following a null pointer.
    const VolumeBar* b = keys() ? keys()->bar() : nullptr;
    if (!b) throw std::logic_error("not on the try-the-keys slide");
    return *b;
  }
  bool volumeLive() const { return bar().live(); }

  // Reads the value the layer is set to, not what is on screen in the middle of an animation:
  // right after a change it already gives the target level while the glide still runs.
  double fillScale() const { return std::get<double>(*bar().fill()->value("transform.scale.x")); }

  // Walks one slide at a time, so the slides in between are really entered and left. The index
  // must lie in 0 to 8 and the controller must not have ended: showNext stays put in both cases,
  // and the loop would not finish.
  void goTo(unsigned index) {
    while (controller->slideIndex() < index) controller->showNext();
    while (controller->slideIndex() > index) controller->showPrevious();
  }

  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(100000);
  std::shared_ptr<dispatch::Clock> previous_;
  fsys::path root_;
  std::shared_ptr<FakeActions> actions = std::make_shared<FakeActions>();
  std::shared_ptr<CorvaleOnboardingController> controller;
  // One entry for each call of the exit handler, so a second end would show up as a second entry.
  std::vector<int> exits;
};

// A new controller already has its window and slide 0 built, but nothing is visible until present
// is called. Without a device name a general phrase stands in for it.
TEST_F(ControllerTest, BuildsSlideZeroHidden) {
  auto c = make();
  EXPECT_EQ(c->slideIndex(), 0u);
  EXPECT_FALSE(c->visible());
  EXPECT_EQ(c->window()->title(), "Welcome to Corvale");
  EXPECT_EQ(c->interfaceName(), "Your audio interface");
  EXPECT_TRUE(c->backButton()->isHidden());
  EXPECT_FALSE(c->skipButton()->isHidden());
  EXPECT_EQ(c->titleLabel()->text(), "Your Mac volume keys work again.");
  EXPECT_EQ(c->dots()->count(), 9u);
  EXPECT_EQ(c->contentView()->frame(), (ui::Rect{0, 0, 900, 720}));
  auto named = CorvaleOnboardingController::create(std::string("Scarlett 2i2"), Motion::Reduced);
  EXPECT_EQ(named->interfaceName(), "Scarlett 2i2");
  EXPECT_EQ(named->motion(), Motion::Reduced);
}

struct ScreenCase {
  const char* name;
  // No value stands for a screen whose visible area is not known.
  std::optional<ui::Size> area;
  ui::Size content;
};
class ControllerScaleTest : public ControllerTest, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(ControllerScaleTest, PresentScalesTheContent) {
  auto c = make();
  const auto area = GetParam().area;
  // The source is set before present, since the test checks the size that present has chosen.
  c->setVisibleAreaSourceForTesting([area] { return area; });
  c->present();
  settle();
  EXPECT_TRUE(c->presented());
  EXPECT_EQ(c->scaledHost()->frame().size(), GetParam().content);
  // Everything inside keeps its own 900 × 720 space.
  EXPECT_EQ(c->contentView()->frame().size(), (ui::Size{900, 720}));
  c->closeForQuit();
}

// Small shrinks to 632/720, which equals 790/900, about 0.878. Tiny comes out at 0.6, and its
// height of 432 is then slightly more than the 430 available. Wide stays at full size rather than
// growing, and a missing or zero area also gives the full 900 by 720.
INSTANTIATE_TEST_SUITE_P(Screens, ControllerScaleTest,
                         ::testing::Values(ScreenCase{"Wide", ui::Size{1280, 775}, {900, 720}},
                                           ScreenCase{"Small", ui::Size{1024, 640}, {790, 632}},
                                           ScreenCase{"Tiny", ui::Size{540, 430}, {540, 432}},
                                           ScreenCase{"None", std::nullopt, {900, 720}},
                                           ScreenCase{"Zero", ui::Size{0, 0}, {900, 720}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the layout in English and then mirrored in Arabic. The content is 900 wide: 868 is the
// right edge less a margin of 32, and 876 is the right edge less the skip button's margin of 24.
TEST_F(ControllerTest, ButtonsFollowTheLanguage) {
  auto c = make();
  goTo(4);
  const double backWidth = c->backButton()->frame().width;
  const double nextWidth = c->continueButton()->frame().width;
  EXPECT_EQ(c->backButton()->frame().x, 32);
  EXPECT_EQ(c->continueButton()->frame().x, 868 - nextWidth);
  EXPECT_EQ(c->skipButton()->frame().x, 876 - c->skipButton()->frame().width);
  EXPECT_GE(backWidth, 90);
  EXPECT_GE(nextWidth, 110);
  EXPECT_FALSE(c->titleLabel()->isRightToLeft());

  // Lets the scene run before the language changes, so that a scene carried on at 1.25 s can be
  // told from one that began again at 0.
  advance(1.25);
  CRSetLanguageChoice("ar");
  // Gives the main loop a turn before the frames are read, so the controller has taken in the new
  // language.
  settle();
  // The same margins as before with the sides exchanged: back now ends at 868, while continue
  // starts at 32 and skip at 24.
  EXPECT_EQ(c->backButton()->frame().x, 868 - c->backButton()->frame().width);
  EXPECT_EQ(c->continueButton()->frame().x, 32);
  EXPECT_EQ(c->skipButton()->frame().x, 24);
  EXPECT_TRUE(c->titleLabel()->isRightToLeft());
  EXPECT_TRUE(c->bodyLabel()->isRightToLeft());
  // The rebuilt scene goes on from the time already shown.
  EXPECT_EQ(c->slideIndex(), 4u);
  EXPECT_NEAR(c->sceneElapsedAtBuild(), 1.25, 1e-9);
  EXPECT_NEAR(c->scene()->timeOffset, 1.25, 1e-9);
}

// On slide 8 moving on and finishing are separate: showNext leaves the window where it is, and it
// takes the continue button to end with the done code.
TEST_F(ControllerTest, DoneOnTheLastSlide) {
  auto c = make();
  goTo(8);
  EXPECT_EQ(c->continueButton()->title(), "Done");
  EXPECT_TRUE(c->skipButton()->isHidden());
  EXPECT_FALSE(c->backButton()->isHidden());
  EXPECT_EQ(c->dots()->current(), 8u);
  c->showNext();  // the right arrow on 8
  EXPECT_EQ(c->slideIndex(), 8u);
  c->continuePressed();
  EXPECT_EQ(exits, std::vector<int>{kOnboardingExitDone});
  EXPECT_TRUE(c->ended());
}

TEST_F(ControllerTest, LeftArrowOnTheFirstSlideDoesNothing) {
  auto c = make();
  c->windowKeyDown(ui::Window::Key::Left, {});
  EXPECT_EQ(c->slideIndex(), 0u);
  c->windowKeyDown(ui::Window::Key::Right, {});
  EXPECT_EQ(c->slideIndex(), 1u);
  c->windowKeyDown(ui::Window::Key::Up, {});
  EXPECT_EQ(c->slideIndex(), 1u);
  // Return moves on as the right arrow does, while Up just before is ignored.
  c->windowKeyDown(ui::Window::Key::Return, {});
  EXPECT_EQ(c->slideIndex(), 2u);
  EXPECT_TRUE(exits.empty());
}

// One way of ending the window together with the exit code it must report. The codes are plain
// numbers, so changing a constant's value fails here.
struct EndCase {
  const char* name;
  std::function<void(CorvaleOnboardingController&)> end;
  int code;
};
class ControllerEndTest : public ControllerTest, public ::testing::WithParamInterface<EndCase> {};

// Ends from slide 3 because that slide has a running volume poll, which makes leftover work
// visible. Afterwards the public entry points are called once more to prove that an ended
// controller ignores them.
TEST_P(ControllerEndTest, EndsOnceWithItsCode) {
  auto c = make();
  c->present();
  goTo(3);
  GetParam().end(*c);
  EXPECT_EQ(exits, std::vector<int>{GetParam().code});
  EXPECT_TRUE(c->ended());
  EXPECT_FALSE(c->visible());
  EXPECT_EQ(c->slide(), nullptr);
  // The volume poll of slide 3 stopped with it.
  const int polls = actions->refreshes;
  // In the poll test a refresh arrives within 0.03 s, so 0.1 s would be enough to show a poll that
  // is still running.
  advance(0.1);
  EXPECT_EQ(actions->refreshes, polls);
  // A second end, and everything after it, does nothing.
  c->closeForQuit();
  // Had one of these calls ended the window again, the handler would have added a second code; the
  // size check below depends on that.
  c->skip();
  c->continuePressed();
  c->showNext();
  c->showPrevious();
  c->windowKeyDown(ui::Window::Key::Right, {});
  c->window()->cancelOperation();
  c->noteMenuState(makeState(false));
  c->keyboardLayoutDidChange();
  c->languageDidChange();
  c->bringForward();
  c->stageClickedAt({150, 100});
  EXPECT_EQ(exits.size(), 1u);
  // The index stays at the slide the window ended on, although the slide object itself is gone.
  EXPECT_EQ(c->slideIndex(), 3u);
  EXPECT_FALSE(c->visible());
  EXPECT_EQ(c->disabledOverlay(), nullptr);
  EXPECT_TRUE(actions->steps.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ControllerEndTest,
    ::testing::Values(EndCase{"Skip", [](CorvaleOnboardingController& c) { c.skipButton()->performClick(); }, 1},
                      EndCase{"CloseButton", [](CorvaleOnboardingController& c) { c.window()->close(); }, 1},
                      EndCase{"Escape", [](CorvaleOnboardingController& c) { c.window()->cancelOperation(); }, 1},
                      EndCase{"Quit", [](CorvaleOnboardingController& c) { c.closeForQuit(); }, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends keys through the user interface's own input path instead of calling windowKeyDown, so it
// also proves that the window passes them on. The window must be presented and settled first in
// order to receive them.
TEST_F(ControllerTest, EscapeAndArrowsReachTheControllerAsKeys) {
  auto c = make();
  c->present();
  settle();
  ASSERT_TRUE(ui::testing::pressKey({}, ui::testing::NamedKey::Right));
  EXPECT_EQ(c->slideIndex(), 1u);
  ASSERT_TRUE(ui::testing::pressKey({}, ui::testing::NamedKey::Left));
  EXPECT_EQ(c->slideIndex(), 0u);
  ASSERT_TRUE(ui::testing::pressKey({}, ui::testing::NamedKey::Escape));
  EXPECT_EQ(exits, std::vector<int>{kOnboardingExitSkipped});
}

// Covers the fade that a slide change adds and the shift a slide gives its scene: slide 1 has
// none, slide 3 moves its layers by 70 and 80.
TEST_F(ControllerTest, SlideFadeAndOffsets) {
  auto c = make();
  c->showNext();
  const ui::LayerAnimation* fade = c->scene()->animation("slide.fade");
  ASSERT_NE(fade, nullptr);
  EXPECT_DOUBLE_EQ(fade->duration, 0.28);
  EXPECT_EQ(fade->timing->x1, 0.22);
  EXPECT_EQ(c->sceneOffset(), (ui::Point{0, 0}));
  c->showNext();
  c->showNext();
  EXPECT_EQ(c->sceneOffset(), (ui::Point{70, 80}));
  // The shift is applied to the scene's sublayers, so what is inside the scene keeps its own
  // coordinates.
  EXPECT_EQ(c->scene()->sublayerTransform(), ui::LayerTransform::translation(70, 80));
  // Only the new scene is on the stage.
  EXPECT_EQ(c->stageHost()->rootLayer()->sublayers().size(), 1u);

  auto reduced = CorvaleOnboardingController::create(std::nullopt, Motion::Reduced);
  reduced->showNext();
  // Reduced motion still fades but for a shorter time, 0.15 s in place of 0.28 s.
  EXPECT_DOUBLE_EQ(reduced->scene()->animation("slide.fade")->duration, 0.15);
  // A rebuild in place does not fade.
  reduced->showSlideAtIndex(1, false);
  EXPECT_EQ(reduced->scene()->animation("slide.fade"), nullptr);
}

// The scripted click is due 1.75 s into the scene. After 1.0 s and a rebuild, 0.74 s more makes
// 1.74 and nothing happens; 0.02 s later it is 1.76 and the click fires. A timer restarted by the
// rebuild would not be due before 2.75 s.
TEST_F(ControllerTest, EnableClickAfterARebuildKeepsTheSceneTime) {
  auto c = make();
  c->noteMenuState(makeState(false));
  c->showNext();
  EXPECT_TRUE(enable()->clickArmed());
  EXPECT_EQ(c->disabledOverlay(), nullptr);  // the scripted click comes first
  advance(1.0);
  c->showSlideAtIndex(1, false);
  EXPECT_TRUE(enable()->clickArmed());
  advance(0.74);
  EXPECT_EQ(actions->autoEnables, 0);
  EXPECT_EQ(c->disabledOverlay(), nullptr);
  advance(0.02);
  EXPECT_EQ(actions->autoEnables, 1);
  EXPECT_FALSE(enable()->clickArmed());
  // Volume control stays off: the overlay comes.
  ASSERT_NE(c->disabledOverlay(), nullptr);
  EXPECT_TRUE(c->stageBlocked());
  // Its button switches volume control on; the overlay leaves with the new state.
  c->disabledOverlay()->button()->performClick();
  // The fake merely counts the request, so the test itself must report volume control as on before
  // the overlay can leave.
  EXPECT_EQ(actions->enables, 1);
  c->noteMenuState(makeState(true));
  EXPECT_EQ(c->disabledOverlay(), nullptr);
}

TEST_F(ControllerTest, UserSwitchingOnFirstDisarmsTheEnableClick) {
  auto c = make();
  c->noteMenuState(makeState(false));
  c->showNext();
  c->noteMenuState(makeState(true));
  EXPECT_FALSE(enable()->clickArmed());
  // Longer than the 1.75 s at which the click would have been due.
  advance(2);
  EXPECT_EQ(actions->autoEnables, 0);
}

// The overlay belongs to slides that need volume control, so the same switched-off state shows it
// on slide 4 but not on 0 or 8. Its frame has the card's width of 836, which is 900 less 32 on
// either side.
TEST_F(ControllerTest, OverlayOnSlideFourAndNotOnZeroOrEight) {
  auto c = make();
  c->noteMenuState(makeState(false));
  EXPECT_EQ(c->disabledOverlay(), nullptr);  // slide 0
  c->showSlideAtIndex(4, true);
  ASSERT_NE(c->disabledOverlay(), nullptr);
  EXPECT_EQ(c->disabledOverlay()->frame(), (ui::Rect{0, 0, 836, 460}));
  EXPECT_EQ(c->disabledOverlay()->superview(), c->card());
  c->showSlideAtIndex(8, true);
  settle();
  EXPECT_EQ(c->disabledOverlay(), nullptr);
  // A language change makes it again with the new texts.
  c->showSlideAtIndex(4, false);
  auto* first = c->disabledOverlay();
  ASSERT_NE(first, nullptr);
  c->languageDidChange();
  ASSERT_NE(c->disabledOverlay(), nullptr);
  EXPECT_NE(c->disabledOverlay(), first);
  EXPECT_EQ(c->disabledOverlay()->titleLabel()->text(), "Corvale is off");
}

// The overlay's button comes and goes with the rest of the overlay: at the
// start of the fade in nothing of it shows, and it is never more opaque.
TEST_F(ControllerTest, OverlayButtonFadesWithTheOverlay) {
  auto c = make(Motion::Full);
  c->noteMenuState(makeState(true));
  c->showSlideAtIndex(4, false);
  settle();
  // The reference picture of the same slide without the overlay, taken before volume control is
  // reported off.
  const ui::Image clear = c->contentView()->render(1);
  c->noteMenuState(makeState(false));
  ASSERT_NE(c->disabledOverlay(), nullptr);
  // Holds the view itself. disabledOverlay() turns null as soon as volume control is back, while
  // the view is still fading out, and its alpha and its button are read until then.
  std::shared_ptr<ui::View> overlay;
  for (const auto& v : c->card()->subviews())
    if (v.get() == c->disabledOverlay()) overlay = v;
  ASSERT_TRUE(overlay);
  ui::View* button = c->disabledOverlay()->button();
  const ui::Rect panel = c->disabledOverlay()->panel()->frame();
  const ui::Rect face = button->frame();
  // The card sits at (32, 44) in the content.
  const int x0 = static_cast<int>(32 + panel.x + face.x), y0 = static_cast<int>(44 + panel.y + face.y);
  // Taken before the clock moves, so it shows the very first moment of the fade in.
  const ui::Image start = c->contentView()->render(1);
  int differing = 0;
  for (int y = y0; y < y0 + static_cast<int>(face.height); ++y)
    for (int x = x0; x < x0 + static_cast<int>(face.width); ++x) {
      const ui::Color a = clear.pixel(x, y), b = start.pixel(x, y);
      // A pixel counts as different when its three channel differences add up to more than 6/255,
      // which leaves room for rounding in the drawing.
      if (std::fabs(a.red - b.red) + std::fabs(a.green - b.green) + std::fabs(a.blue - b.blue) > 6.0 / 255)
        ++differing;
    }
  EXPECT_EQ(differing, 0) << "the button shows before the overlay";

  // Steps through a fade 20 ms at a time, comparing button and overlay after each step. It gives
  // up after 40 steps, 0.8 s, so a fade that never arrives fails the last check instead of looping
  // on.
  const auto followsUntil = [&](double end) {
    for (int i = 0; i < 40 && overlay->alpha() != end; ++i) {
      advance(0.02);
      EXPECT_DOUBLE_EQ(button->alpha(), overlay->alpha()) << "step " << i;
    }
    EXPECT_EQ(overlay->alpha(), end);
  };
  followsUntil(1);
  c->noteMenuState(makeState(true));
  EXPECT_EQ(c->disabledOverlay(), nullptr);
  // The controller no longer reports an overlay here, yet the two alphas must still go down
  // together.
  followsUntil(0);
}

// The click on the target is due 1.65 s after entering the slide: nothing at 1.64 s, one switch at
// 1.66 s. The item is asked for when arming and again when the click falls due, so an item that
// has vanished meanwhile is not switched to.
TEST_F(ControllerTest, TargetClickArmedOnlyWithAnAutomaticItem) {
  auto c = make();
  actions->autoTarget = std::make_shared<ui::MenuItem>("USB Interface");
  c->noteMenuState(makeState(true));
  goTo(2);
  EXPECT_TRUE(device()->clickArmed());
  EXPECT_NE(c->bodyLabel()->text().find("starts quietly at 10%"), std::string::npos);
  advance(1.64);
  EXPECT_TRUE(actions->switched.empty());
  advance(0.02);
  ASSERT_EQ(actions->switched.size(), 1u);
  EXPECT_EQ(actions->switched[0], actions->autoTarget);
  // The hint stays for the visit, also through a rebuild.
  c->showSlideAtIndex(2, false);
  EXPECT_NE(c->bodyLabel()->text().find("starts quietly at 10%"), std::string::npos);

  // No automatic item any more when it falls due: nothing.
  goTo(1);
  goTo(2);
  EXPECT_TRUE(device()->clickArmed());
  // Clears the fake's answer while the click is already armed.
  actions->autoTarget.reset();
  advance(2);
  EXPECT_EQ(actions->switched.size(), 1u);

  // Volume control off or no item: not armed.
  goTo(1);
  c->noteMenuState(makeState(false));
  // With an item available again, volume control being off is the sole reason left for not arming.
  actions->autoTarget = std::make_shared<ui::MenuItem>("USB");
  goTo(2);
  EXPECT_FALSE(device()->clickArmed());
  EXPECT_EQ(c->bodyLabel()->text().find("starts quietly"), std::string::npos);
}

// Polling needs both slide 3 and an exposed window. The clock moves in 0.03 s steps, each long
// enough for exactly one refresh.
TEST_F(ControllerTest, VolumePollFollowsExposure) {
  auto c = make();
  c->present();
  settle();
  goTo(3);
  EXPECT_TRUE(keys()->polling());
  advance(0.03);
  EXPECT_EQ(actions->refreshes, 1);
  advance(0.03);
  EXPECT_EQ(actions->refreshes, 2);
  c->windowDidChangeOcclusionState(false);
  EXPECT_FALSE(keys()->polling());
  // Ten times the usual step, so a poll that merely slowed down while covered would still be
  // noticed.
  advance(0.3);
  EXPECT_EQ(actions->refreshes, 2);
  c->windowDidChangeOcclusionState(true);
  EXPECT_TRUE(keys()->polling());
  advance(0.03);
  EXPECT_EQ(actions->refreshes, 3);
  // Another slide stops it; exposure there does not start it.
  c->showNext();
  EXPECT_EQ(keys(), nullptr);
  c->windowDidChangeOcclusionState(true);
  advance(0.1);
  EXPECT_EQ(actions->refreshes, 3);
}

// The rebuild happens at 5.0 s, after the end of the demonstration. It must not play again, so no
// cycle animation may be left on the new knob or caps.
TEST_F(ControllerTest, RebuildingTheKeysSlideLateEndsTheDemonstrationAtOnce) {
  auto c = make();
  goTo(3);
  ASSERT_FLOAT_EQ(bar().demoLevel(), 0.47f);  // where the demonstration starts without a reading
  advance(5.0);
  EXPECT_TRUE(volumeLive());  // the demonstration ended at 4.8 s
  c->showSlideAtIndex(3, false);
  EXPECT_NEAR(c->sceneElapsedAtBuild(), 5.0, 1e-9);
  // Rebuilt past 4.8 s: the new scene's demonstration ends at once.
  EXPECT_TRUE(volumeLive());
  EXPECT_EQ(bar().knob()->animation("cycle.position.x"), nullptr);
  EXPECT_EQ(bar().blues()[2]->animation("cycle.opacity"), nullptr);
  EXPECT_FALSE(bar().demoRunning());
}

TEST_F(ControllerTest, RebuildingTheKeysSlideEarlyKeepsTheRestOfTheDemonstration) {
  auto c = make();
  goTo(3);
  EXPECT_TRUE(bar().demoRunning());
  advance(2.0);
  c->showSlideAtIndex(3, false);
  ASSERT_FLOAT_EQ(bar().demoLevel(), 0.47f);  // where the demonstration starts without a reading
  // The rebuild came at 2.0 s, so 2.8 s remain of the 4.8. After 2.75 s more the bar is not live
  // yet, and after another 0.1 s it is. Starting over would have put the end at 6.8 s.
  advance(2.75);
  EXPECT_FALSE(volumeLive());
  advance(0.1);
  EXPECT_TRUE(volumeLive());
}

// A rebuild in the middle of a fade keeps the scene time but does not fade again. Two key presses
// straight after it must each count and leave no old scene on the stage.
TEST_F(ControllerTest, LanguageChangeMidFadeAndKeysDuringIt) {
  auto c = make();
  c->showNext();
  advance(0.1);  // inside the 0.28 s fade
  CRSetLanguageChoice("ar");
  settle();
  EXPECT_EQ(c->slideIndex(), 1u);
  EXPECT_NEAR(c->sceneElapsedAtBuild(), 0.1, 1e-9);
  EXPECT_EQ(c->scene()->animation("slide.fade"), nullptr);
  c->windowKeyDown(ui::Window::Key::Right, {});
  c->windowKeyDown(ui::Window::Key::Right, {});
  EXPECT_EQ(c->slideIndex(), 3u);
  EXPECT_EQ(c->stageHost()->rootLayer()->sublayers().size(), 1u);
}

// Follows one bar through its ways of moving: baseline, glide, glide out of a glide, short step
// and mute. The order matters, because each step starts from the state the one before has left.
TEST_F(ControllerTest, VolumeBarFollowsTheRealVolume) {
  auto c = make();
  c->noteMenuState(makeState(true, 0.5f));  // the demonstration starts at the volume read before
  goTo(3);
  ASSERT_FLOAT_EQ(bar().demoLevel(), 0.5f);
  c->noteMenuState(makeState(true, 0.5f));
  EXPECT_TRUE(bar().baselineKnown());
  EXPECT_FALSE(volumeLive());  // a first value is only a baseline
  // A difference of 0.0005 is too small to count as a change and leaves the demonstration running;
  // the step to 0.52 further down is large enough.
  c->noteMenuState(makeState(true, 0.5005f));
  EXPECT_FALSE(volumeLive());
  // A change during the demonstration: live, a glide from where the knob is.
  c->noteMenuState(makeState(true, 0.52f));
  EXPECT_TRUE(volumeLive());
  const ui::LayerAnimation* glide = bar().fill()->animation("volume.glide");
  ASSERT_NE(glide, nullptr);
  EXPECT_NEAR(glide->duration, 0.12, 1e-6);
  EXPECT_NE(bar().blues()[2]->animation("live.flash"), nullptr);
  // The fill is set to its target at once, while the glide only animates what is seen on the way
  // there.
  EXPECT_NEAR(fillScale(), 0.52, 1e-6);
  // A change during the glide glides on from where the knob is.
  advance(0.06);
  c->noteMenuState(makeState(true, 0.6f));
  ASSERT_NE(bar().knob()->animation("volume.glide"), nullptr);
  const auto* second = bar().knob()->animation("volume.glide");
  // A level maps to the knob's x as 36 + 210 × level, so 0.5 is 141 and 0.52 is 145.2. Half way
  // through the 0.12 s glide the knob is between the two, and the second glide must begin there
  // and not at either end.
  EXPECT_GT(std::get<double>(second->values.front()), 36 + 210 * 0.5);
  EXPECT_LT(std::get<double>(second->values.front()), 36 + 210 * 0.52);
  advance(0.5);
  // After the glide a change moves the bar in a short implicit step.
  c->noteMenuState(makeState(true, 0.52f));
  // Being the one key on the layer, it shows both that the old glide is gone and that no new one
  // was added.
  EXPECT_EQ(bar().knob()->animationKeys(), std::vector<std::string>{"position.x"});
  EXPECT_NEAR(bar().knob()->animation("position.x")->duration, 0.06, 1e-9);
  EXPECT_NEAR(fillScale(), 0.52, 1e-6);
  advance(0.5);
  // Mute shows 0.02 and flashes F10.
  c->noteMenuState(makeState(true, 0.52f, true));
  EXPECT_NEAR(fillScale(), 0.02, 1e-6);
  EXPECT_NE(bar().blues()[0]->animation("live.flash"), nullptr);
  // The level in the report stayed 0.52 throughout the mute, so unmuting brings the bar back to
  // it.
  c->noteMenuState(makeState(true, 0.52f, false));
  EXPECT_NEAR(fillScale(), 0.52, 1e-6);
}

// The volume poll reports only a change, so the first report after the
// demonstration is already a key press: it moves the bar and flashes its key,
// from the level the slide was entered with.
TEST_F(ControllerTest, TheFirstKeyPressAfterTheDemonstrationMovesTheBar) {
  struct Case {
    const char* name;
    float entered, pressed;
    bool mutedOnEntry, mutedAfter;
    int key;  // the cap that flashes: 0 F10, 1 F11, 2 F12
  };
  // The mute and unmute cases keep the level at 0.1 and change just the flag, so they prove that a
  // changed flag alone counts as a key press.
  for (const Case& k : {Case{"up", 0.1f, 0.1875f, false, false, 2}, Case{"down", 0.1875f, 0.125f, false, false, 1},
                        Case{"mute", 0.1f, 0.1f, false, true, 0}, Case{"unmute", 0.1f, 0.1f, true, false, 0}}) {
    for (const Motion motion : {Motion::Full, Motion::Reduced}) {
      SCOPED_TRACE(std::string(k.name) + (motion == Motion::Full ? " full motion" : " reduced motion"));
      auto c = make(motion);
      c->noteMenuState(makeState(true, k.entered, k.mutedOnEntry));
      goTo(3);
      advance(6);  // the demonstration is over
      // Kept so that the test also proves movement; a bar already standing at the expected level
      // would otherwise pass.
      const double before = fillScale();
      c->noteMenuState(makeState(true, k.pressed, k.mutedAfter));
      EXPECT_TRUE(volumeLive());
      EXPECT_NEAR(fillScale(), k.mutedAfter ? 0.02 : k.pressed, 1e-6);
      EXPECT_NE(fillScale(), before);
      if (motion == Motion::Full) {
        EXPECT_NE(bar().blues()[k.key]->animation("live.flash"), nullptr);
      }
    }
  }
}

TEST_F(ControllerTest, TheFirstChangeGlidesFromWhereTheDemonstrationLeftTheKnob) {
  auto c = make();
  goTo(3);
  advance(1.0);  // the demonstration moved the knob off its start
  // Asks for the position seen on screen during the animation, which differs from the position the
  // layer is set to.
  const auto x = bar().knob()->presentationValue("position.x");
  ASSERT_TRUE(x && std::holds_alternative<double>(*x));
  // Turns the knob's x back into a level: 141 would give (141 - 36) / 210 = 0.5.
  const double shown = (std::get<double>(*x) - 36) / 210;
  // If the demonstration had not moved the knob, a glide from its starting level would look the
  // same and the test would prove nothing.
  ASSERT_GT(std::fabs(shown - bar().demoLevel()), 0.01);
  // No volume was read before the slide was entered, so this report just sets the baseline; the
  // one after it is the change that starts the glide.
  c->noteMenuState(makeState(true, 0.3f));
  c->noteMenuState(makeState(true, 0.9f));
  ASSERT_TRUE(volumeLive());
  const ui::LayerAnimation* glide = bar().knob()->animation("volume.glide");
  ASSERT_NE(glide, nullptr);
  EXPECT_NEAR(std::get<double>(glide->values.front()), 36 + 210 * shown, 1e-6);
}

// The duration grows with the distance from 0.5: 0.25 s to 0.6 and 0.35 s to 1.0, against 0.12 s
// for the step to 0.52 tested above. The end positions are 162 and 246.
TEST_F(ControllerTest, GlideDurationsFromWhereTheKnobIs) {
  for (const auto& [to, duration] : std::vector<std::pair<float, double>>{{0.6f, 0.25}, {1.0f, 0.35}}) {
    auto c = make();
    c->noteMenuState(makeState(true, 0.5f));  // the demonstration starts at the volume read before
    goTo(3);
    ASSERT_FLOAT_EQ(bar().demoLevel(), 0.5f);
    c->noteMenuState(makeState(true, 0.5f));
    c->noteMenuState(makeState(true, to));
    ASSERT_NE(bar().knob()->animation("volume.glide"), nullptr);
    EXPECT_NEAR(bar().knob()->animation("volume.glide")->duration, duration, 1e-6);
    EXPECT_NEAR(bar().knob()->position().x, 36 + 210 * to, 1e-4);
  }
}

// Follows one drag through press, move, release and settling. Reports that arrive meanwhile are
// remembered but not shown, so the bar does not pull away from the pointer.
TEST_F(ControllerTest, KnobDragWritesLevelsAndSnapsBack) {
  auto c = make();
  goTo(3);
  ASSERT_FLOAT_EQ(bar().demoLevel(), 0.47f);  // where the demonstration starts without a reading
  c->noteMenuState(makeState(true, 0.4f));
  // The knob's band is the last of the stage targets; the three key caps come first, in the order
  // F10, F11, F12.
  const ui::Rect band = c->stageTargets().back().rect;
  EXPECT_EQ(band, (ui::Rect{446, 223, 238, 28}));
  c->stageClickedAt({band.x + 10, band.y + 10});
  EXPECT_TRUE(bar().dragging());
  EXPECT_TRUE(bar().knobTouched());
  EXPECT_TRUE(volumeLive());
  // Both drags end far outside the band and must still give levels within range: 0 on the left and
  // 1 on the right.
  c->stageDraggedTo({-4000, 9000});
  c->stageDraggedTo({4000, -9000});
  // The press and the two drags make at least three writes; the last two are the clamped ends.
  ASSERT_GE(actions->written.size(), 3u);
  EXPECT_FLOAT_EQ(actions->written[actions->written.size() - 2], 0.0f);
  EXPECT_FLOAT_EQ(actions->written.back(), 1.0f);
  EXPECT_NEAR(fillScale(), 1.0, 1e-6);
  EXPECT_EQ(bar().knob()->animation("volume.glide"), nullptr);  // no glide while dragging
  // Reports while dragging move only the baseline.
  c->noteMenuState(makeState(true, 0.7f));
  EXPECT_NEAR(fillScale(), 1.0, 1e-6);
  c->stageReleased();
  EXPECT_FALSE(bar().dragging());
  EXPECT_TRUE(bar().settling());
  EXPECT_FALSE(bar().knobTouched());
  // Arrives while the bar is settling after the release, so it is not drawn until that wait of
  // about 0.3 s is over: still waiting at 0.29 s, finished at 0.31 s.
  c->noteMenuState(makeState(true, 0.9f));
  EXPECT_NEAR(fillScale(), 1.0, 1e-6);
  advance(0.29);
  EXPECT_TRUE(bar().settling());
  advance(0.02);
  EXPECT_FALSE(bar().settling());
  // The bar takes the latest report, 0.9, and not the 0.7 that came during the drag.
  EXPECT_NEAR(fillScale(), 0.9, 1e-6);
}

TEST_F(ControllerTest, CapClicksFlashAndStep) {
  auto c = make();
  goTo(3);
  ASSERT_FLOAT_EQ(bar().demoLevel(), 0.47f);  // where the demonstration starts without a reading
  const auto targets = c->stageTargets();
  c->stageClickedAt({targets[2].rect.x + 5, targets[2].rect.y + 5});
  c->stageClickedAt({targets[0].rect.x + 5, targets[0].rect.y + 5});
  // The steps appear in the order of the clicks, F12 before F10.
  EXPECT_EQ(actions->steps, (std::vector<VolumeStep>{VolumeStep::up, VolumeStep::toggleMute}));
  EXPECT_NE(bar().blues()[2]->animation("live.flash"), nullptr);
  // The clicks alone end the demonstration; no volume report has come in.
  EXPECT_TRUE(volumeLive());
  // The maximum edges are outside a target.
  c->stageClickedAt({targets[1].rect.maxX(), targets[1].rect.maxY()});
  EXPECT_EQ(actions->steps.size(), 2u);
  EXPECT_FALSE(c->stageHost()->hitsTarget({targets[1].rect.maxX(), targets[1].rect.y + 1}));
  // The minimum edges belong to the target and the maximum edges do not, so two targets that touch
  // cannot both claim a point.
  EXPECT_TRUE(c->stageHost()->hitsTarget({targets[1].rect.x, targets[1].rect.y}));
}

TEST_F(ControllerTest, ReducedMotionHasNoGlideFlashOrDemonstration) {
  auto c = make(Motion::Reduced);
  goTo(3);
  ASSERT_FLOAT_EQ(bar().demoLevel(), 0.47f);  // where the demonstration starts without a reading
  c->noteMenuState(makeState(true, 0.5f));
  advance(6);
  // The report of 0.5 was the baseline, and no timer turns the bar live afterwards, even beyond
  // the 4.8 s of full motion.
  EXPECT_FALSE(volumeLive());  // no demonstration timer
  c->noteMenuState(makeState(true, 0.8f));
  EXPECT_TRUE(volumeLive());
  EXPECT_EQ(bar().knob()->animation("volume.glide"), nullptr);
  EXPECT_EQ(bar().blues()[2]->animation("live.flash"), nullptr);
  EXPECT_NEAR(fillScale(), 0.8, 1e-6);
}

// A slide left takes what it waits for with it: its scripted click, the
// bar's demonstration end and snap back, and the volume poll never act on the
// slide that follows, either way; coming back starts the slide afresh.
TEST_F(ControllerTest, LeavingASlideEndsWhatItWaitsFor) {
  struct Case {
    const char* name;
    unsigned slide;
    bool volumeEnabled;
    bool forward;
  };
  for (const Case& k : {Case{"enable click", 1, false, true}, Case{"enable click", 1, false, false},
                        Case{"target click", 2, true, true}, Case{"target click", 2, true, false},
                        Case{"keys", 3, true, true}, Case{"keys", 3, true, false}}) {
    SCOPED_TRACE(std::string(k.name) + (k.forward ? " forward" : " back"));
    // A new recorder for each case, so the counts start at zero; it has to be in place before make
    // hands it to the controller.
    actions = std::make_shared<FakeActions>();
    if (k.slide == 2) actions->autoTarget = std::make_shared<ui::MenuItem>("USB Interface");
    auto c = make();
    c->present();
    c->noteMenuState(makeState(k.volumeEnabled, 0.4f));
    goTo(k.slide);
    if (k.slide == 3) {
      // The knob held and let go: the snap back waits.
      c->stageClickedAt({c->stageTargets().back().rect.x + 10, c->stageTargets().back().rect.y + 10});
      c->stageReleased();
      ASSERT_TRUE(bar().settling());
    }
    // Short enough that the clicks, the snap back and the end of the demonstration are all still
    // waiting when the slide is left.
    advance(0.05);
    const int refreshes = actions->refreshes;
    const auto written = actions->written;
    if (k.forward) c->showNext();
    else c->showPrevious();
    // Longer than the longest wait, the 4.8 s demonstration, so whatever was left behind would
    // have acted by now.
    advance(6);
    EXPECT_EQ(actions->autoEnables, 0);
    EXPECT_TRUE(actions->switched.empty());
    // The neighbours of slide 3 do not poll.
    if (k.slide == 3) {
      EXPECT_EQ(actions->refreshes, refreshes);
    }
    EXPECT_EQ(actions->written, written);

    goTo(k.slide);
    if (k.slide == 1) {
      EXPECT_TRUE(enable()->clickArmed());
    } else if (k.slide == 2) {
      EXPECT_TRUE(device()->clickArmed());
    }
    if (k.slide == 3) {
      // The bar was live when the slide was left, because its knob had been pressed; the new visit
      // starts with the demonstration again.
      EXPECT_FALSE(bar().live());
      EXPECT_FALSE(bar().settling());
      EXPECT_TRUE(bar().demoRunning());
      EXPECT_TRUE(keys()->polling());
    }
  }
}

// A null state, a level that is not a number and a reading marked unknown are passed over. A level
// out of range is still used, but brought into 0 to 1, so 7.0 becomes a baseline of 1.0.
TEST_F(ControllerTest, BadVolumeReportsDoNoHarm) {
  auto c = make();
  c->noteMenuState(nullptr);
  c->noteMenuState(makeState(true, 0.5f));  // no bar yet
  goTo(3);
  ASSERT_FLOAT_EQ(bar().demoLevel(), 0.5f);  // the demonstration starts at the volume read before
  // The level read before is where the bar starts from; bad reports leave it.
  c->noteMenuState(makeState(true, NAN, false, true));
  EXPECT_FLOAT_EQ(bar().baseline(), 0.5f);
  c->noteMenuState(makeState(true, 0.9f, false, false));
  EXPECT_FLOAT_EQ(bar().baseline(), 0.5f);
  EXPECT_FALSE(volumeLive());
  c->noteMenuState(makeState(true, 7.0f));
  EXPECT_FLOAT_EQ(bar().baseline(), 1.0f);
}

// With the test's actions object let go, clicks, polling and the overlay must still work without a
// crash, and the switch text uses the letters Q, W and P.
TEST_F(ControllerTest, WithoutActionsTheSlidesArePictures) {
  auto c = make();
  actions.reset();
  goTo(3);
  ASSERT_FLOAT_EQ(bar().demoLevel(), 0.47f);  // where the demonstration starts without a reading
  c->stageClickedAt({c->stageTargets()[1].rect.x + 1, c->stageTargets()[1].rect.y + 1});
  advance(0.1);
  c->noteMenuState(makeState(false));
  goTo(4);
  ASSERT_NE(c->disabledOverlay(), nullptr);
  c->enableAgain();
  EXPECT_NE(c->bodyFor(SlideKind::SwitchPairs).find("\u2303\u2325\u2318\u00A0+\u00A0Q is the Mac speakers, W to P"), std::string::npos);
}

TEST_F(ControllerTest, KeyboardLayoutRebuildsOnlyTheSwitchSlide) {
  auto c = make();
  // The list is indexed by slot: slot 1 is A, slot 2 is Z and slot 10 is P. The text names exactly
  // these three.
  actions->keys = {"", "A", "Z", "", "", "", "", "", "", "", "P"};
  goTo(3);
  auto before = c->scene();
  c->keyboardLayoutDidChange();
  // The switch slide is the one whose text names these letters, so on slide 3 a new keyboard
  // layout leaves the running scene alone.
  EXPECT_EQ(c->scene(), before);
  goTo(5);
  EXPECT_NE(c->bodyLabel()->text().find("+\u00A0A is the Mac speakers, Z to P"), std::string::npos);
  before = c->scene();
  c->keyboardLayoutDidChange();
  EXPECT_NE(c->scene(), before);
}

TEST_F(ControllerTest, Texts) {
  auto c = make();
  EXPECT_EQ(c->titleFor(SlideKind::Finish), "You\u2019re all set");
  // Kind 9 lies just past the last slide and gives empty text rather than a failure.
  EXPECT_EQ(c->titleFor(static_cast<SlideKind>(9)), "");
  EXPECT_EQ(c->bodyFor(static_cast<SlideKind>(9)), "");
  for (SlideKind kind : kSlides) {
    EXPECT_FALSE(c->titleFor(kind).empty()) << int(kind);
    EXPECT_FALSE(c->bodyFor(kind).empty()) << int(kind);
  }
  // 41 is the length of the expected beginning, including its final space.
  EXPECT_EQ(c->bodyFor(SlideKind::CheckMix).substr(0, 41), "Bass Focus isolates everything below 150 ");
  EXPECT_NE(c->bodyFor(SlideKind::CheckMix).find("150 Hz, Bass Night"), std::string::npos);
  EXPECT_NE(c->bodyFor(SlideKind::CheckMix).find("\u2303\u2325\u2318\u00A0+\u00A0B, N or M."), std::string::npos);
  EXPECT_EQ(c->bodyFor(SlideKind::LevelBalance),
            "Every output pair keeps its own level and balance. Speakers so loud that one press jumps from "
            "comfortable to almost silent? Lower that pair\u2019s level once, and F11 and F12 take finer steps "
            "where you actually listen.");
  // The slots count from 1: 1 to 10 give the letters Q to P, and slot 11 has none.
  EXPECT_EQ(c->targetDeviceKey(1), "Q");
  EXPECT_EQ(c->targetDeviceKey(2), "W");
  EXPECT_EQ(c->targetDeviceKey(10), "P");
  EXPECT_EQ(c->targetDeviceKey(11), "");
}

TEST_F(ControllerTest, QuietHintOfTheKeysSlideArrivesWithoutARebuild) {
  auto c = make();
  c->noteMenuState(makeState(true));
  goTo(3);
  EXPECT_EQ(c->bodyLabel()->text().find("quiet on purpose"), std::string::npos);
  const auto scene = c->scene();
  // The same volume as before with just the quiet-start flag added, so the flag alone must change
  // the text.
  c->noteMenuState(makeState(true, 0.5f, false, true, true));
  EXPECT_NE(c->bodyLabel()->text().find("It started quiet on purpose"), std::string::npos);
  // The body text is exchanged in place; a rebuild here would disturb the scene that is running.
  EXPECT_EQ(c->scene(), scene);
  // On the device slide the flag alone shows its hint.
  goTo(2);
  EXPECT_NE(c->bodyLabel()->text().find("starts quietly at 10%"), std::string::npos);
}

// The body label is made as narrow as it can be without needing more height than at the full 740,
// which keeps its lines of similar length. One unit less would push the text onto another line.
TEST_F(ControllerTest, BodyIsBalancedAndCentred) {
  auto c = make();
  goTo(8);
  const ui::Rect f = c->bodyLabel()->frame();
  EXPECT_LT(f.width, 740);
  // An odd remainder is rounded down: a width of 501 leaves 399, so x is 199.
  EXPECT_EQ(f.x, std::floor((900 - f.width) / 2));
  EXPECT_EQ(f.y, 566);
  EXPECT_LE(c->bodyLabel()->heightForWidth(f.width), c->bodyLabel()->heightForWidth(740));
  EXPECT_GT(c->bodyLabel()->heightForWidth(f.width - 1), c->bodyLabel()->heightForWidth(740));
}

}  // namespace
}  // namespace ostrel::onboarding

namespace ostrel::onboarding {
namespace {

// Takes the expected channels as 0 to 255 and compares them with the colour's 0 to 1. Each channel
// must be within the tolerance; alpha is not looked at.
bool near(ui::Color c, double r, double g, double b, double tolerance = 3.0 / 255) {
  return std::fabs(c.red - r / 255) <= tolerance && std::fabs(c.green - g / 255) <= tolerance &&
         std::fabs(c.blue - b / 255) <= tolerance;
}

class ControllerPictureTest : public ControllerTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The slides read the real string tables, from a bundle of their own.
  void SetUp() override {
    // Must come first, since it creates the temporary root under which the bundle is laid out.
    ControllerTest::SetUp();
    const fsys::path resources = root_ / "Corvale.app" / "Contents" / "Resources";
    std::error_code ec;
    fsys::create_directories(resources, ec);
    // Links the entries of the string tables into the bundle instead of copying them, so the tests
    // read the current files.
    for (const auto& entry : fsys::directory_iterator(CORVALE_STRING_TABLES, ec))
      fsys::create_directory_symlink(entry.path(), resources / entry.path().filename(), ec);
    foundation::Bundle::setMainForTesting(foundation::Bundle::atPath((root_ / "Corvale.app").string()));
    // Repeated now that the bundle has changed, because the base SetUp made its choice while
    // another bundle was the main one.
    CRSetLanguageChoice(std::nullopt);
  }
  void TearDown() override {
    // The controller goes away in here, before the bundle its texts come from is taken back.
    ControllerTest::TearDown();
    foundation::Bundle::setMainForTesting(nullptr);
  }
  // The window's content as shown, saved for a person to look at.
  // The window shown in the test's language, on a 1280 x 775 visible area.
  std::shared_ptr<CorvaleOnboardingController> presentInTheLanguage() {
    // English needs no choice of its own, as it is already the fixture's system language.
    if (std::string(GetParam()) != "en") CRSetLanguageChoice(std::string(GetParam()));
    settle();
    // Reduced motion has no glide, flash or demonstration that a picture could catch half way.
    auto c = make(Motion::Reduced);
    c->setVisibleAreaSourceForTesting([] { return ui::Size{1280, 775}; });
    c->present();
    return c;
  }
  // Renders at scale 1, so a pixel's coordinates are those of the 900 by 720 content. The language
  // is part of the file name, which keeps the pictures of different runs apart.
  ui::Image grab(const std::string& name) {
    settle();
    ui::Image image = controller->contentView()->render(1);
    std::error_code ec;
    fsys::create_directories(WINDOW_PICTURES, ec);
    image.savePng(std::string(WINDOW_PICTURES) + "/window-" + name + "-" + GetParam() + ".png");
    return image;
  }
};

TEST_P(ControllerPictureTest, SlidesZeroAndFourWithTheOverlay) {
  const std::string language = GetParam();
  auto c = presentInTheLanguage();
  c->noteMenuState(makeState(false));
  ui::Image zero = grab("slide0");
  ASSERT_EQ(zero.pixelWidth(), 900);
  EXPECT_TRUE(near(zero.pixel(10, 700), 245, 245, 247));    // outside the card
  const ui::Color top = zero.pixel(450, 48);                 // the card's top, inside: the blue stage
  EXPECT_GT(top.blue, 0.85);
  EXPECT_LT(top.red, 0.2);
  // The dots stand 16 apart and are centred: the first is at 386, and the fifth of nine at 386 + 4
  // × 16 = 450, the middle of the content. This holds in Arabic too.
  EXPECT_TRUE(near(zero.pixel(386, 676), 10, 132, 255));    // the current dot
  // Ink of 29 laid at 0.18 over a background of 245 gives 245 - 0.18 × 216, about 206.
  EXPECT_TRUE(near(zero.pixel(402, 676), 245 - 0.18 * (245 - 29), 245 - 0.18 * (245 - 29),
                   247 - 0.18 * (247 - 31), 6.0 / 255));  // another dot: ink at 0.18
  EXPECT_EQ(c->disabledOverlay(), nullptr);

  goTo(4);
  ASSERT_NE(c->disabledOverlay(), nullptr);
  ui::Image four = grab("slide4-overlay");
  EXPECT_TRUE(near(four.pixel(10, 700), 245, 245, 247));
  const ui::Rect button = c->disabledOverlay()->button()->frame();
  const ui::Rect panel = c->disabledOverlay()->panel()->frame();
  // Adds up the nested origins: the card at 32, then the panel in the overlay, then the button in
  // the panel.
  const int bx = static_cast<int>(32 + panel.x + button.x + button.width / 2);
  const int by = static_cast<int>(44 + panel.y + button.y + button.height / 2 + 4);
  const ui::Color b = four.pixel(bx, by);
  EXPECT_GT(b.blue, 0.8) << bx << "," << by;
  EXPECT_LT(b.red, 0.4);
  // The panel is white, the cover over the stage is not.
  EXPECT_TRUE(near(four.pixel(static_cast<int>(32 + panel.x + 8), static_cast<int>(44 + panel.y + 8)), 255, 255,
                   255));
  // This point lies inside the card, near its corner, and outside the panel.
  EXPECT_FALSE(near(four.pixel(60, 60), 255, 255, 255));
  const ui::Rect next = c->continueButton()->frame();
  if (language == "ar") {
    EXPECT_EQ(next.x, 32);
    EXPECT_GT(c->backButton()->frame().x, 450);
  } else {
    EXPECT_EQ(next.maxX(), 868);
  }
  // The button face differs from the window background.
  EXPECT_FALSE(near(four.pixel(static_cast<int>(next.x + 6), static_cast<int>(next.y + next.height / 2)), 245,
                    245, 247, 1.0 / 255));
  c->closeForQuit();
}

// The last slide: its title, body and Done button.
TEST_P(ControllerPictureTest, TheLastSlide) {
  auto c = presentInTheLanguage();
  c->noteMenuState(makeState(true));
  goTo(8);
  grab("slide8");
  // The expected text is looked up in the same language, so the check follows the string tables
  // without repeating their translations here.
  EXPECT_EQ(c->bodyLabel()->text(),
            stdString(CRLKey("OnboardingFinishBody", "Corvale lives in your menu bar. Enjoy your music.")));
  c->closeForQuit();
}

INSTANTIATE_TEST_SUITE_P(Languages, ControllerPictureTest, ::testing::Values("en", "de", "ja", "ar"),
                         [](const auto& info) { return std::string(info.param); });

// Every slide's words in every language: the title on its one line, the body
// (with its hint) in its three lines.
class SlideWordsTest : public ControllerPictureTest {};

TEST_P(SlideWordsTest, EveryTitleAndBodyFitsItsFrame) {
  auto c = presentInTheLanguage();
  // The hints make the body texts longer, so this is the harder case for the frame.
  c->noteMenuState(makeState(true, 0.5f, false, true, true));  // started quietly: each hint shown
  for (unsigned kind = 0; kind <= 8; ++kind) {
    goTo(kind);
    grab("words-slide" + std::to_string(kind));
    const ui::Rect title = c->titleLabel()->frame();
    // The width is measured with the font written here, which has to match the title label's for
    // the check to mean anything.
    EXPECT_LE(ui::textWidth(c->titleLabel()->text(), ui::Font::system(26, ui::FontWeight::Semibold)), title.width)
        << GetParam() << " slide " << kind << ": " << c->titleLabel()->text();
    const ui::Rect body = c->bodyLabel()->frame();
    EXPECT_LE(c->bodyLabel()->heightForWidth(body.width), body.height)
        << GetParam() << " slide " << kind << ": " << c->bodyLabel()->text();
  }
  c->closeForQuit();
}

INSTANTIATE_TEST_SUITE_P(EveryLanguage, SlideWordsTest,
                         ::testing::Values("en", "de", "ja", "fr", "es", "pt-BR", "zh-Hans", "ko", "it", "ar"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // hyphen is dropped: pt-BR becomes ptBR.
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace ostrel::onboarding

namespace ostrel::onboarding {
namespace {

// Ending runs the exit handler, and here that handler destroys the controller while the click is
// still on the call stack. The code that runs after the handler must cope with that.
TEST_F(ControllerTest, TheLastOwnerMayLetGoInsideTheExitHandler) {
  auto c = make();
  c->present();
  settle();
  // Takes the place of the handler that make installed, so it has to record the code itself.
  c->setExitHandler([this](int code) {
    exits.push_back(code);
    controller.reset();  // the application drops the window at once
  });
  std::weak_ptr<CorvaleOnboardingController> weak = c;
  // Leaves the fixture's member as the last owner, so the reset in the handler really destroys the
  // controller.
  c.reset();
  // The locked pointer lasts only for this statement; keeping it would hold the controller alive
  // and defeat the test.
  ui::LinkButton* skip = weak.lock()->skipButton();
  skip->performClick();  // the controller ends inside the button's own click
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(exits, std::vector<int>{kOnboardingExitSkipped});
  // Runs whatever is still queued, now that the controller is gone, to show that nothing reaches
  // back into it.
  settle();
}

}  // namespace
}  // namespace ostrel::onboarding
