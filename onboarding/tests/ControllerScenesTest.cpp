// The controller's scene builders for the welcome, enable, device, try-the-keys,
// launch-at-login and finish slides, with a delegate that has a real status menu.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "common/Localization.h"
#include "onboarding/LaunchAtLoginSlide.h"
#include "onboarding/OnboardingController.h"
#include "onboarding/TryKeysSlide.h"
#include "onboarding/tests/OnboardingTestSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Testing.h"

namespace ostrel::onboarding {
namespace {

namespace fsys = std::filesystem;

// The launch-at-login slide shown; fails the test on any other.
const LaunchAtLoginSlide* launchSlideOf(const CorvaleOnboardingController& c) {
  const auto* slide = dynamic_cast<const LaunchAtLoginSlide*>(c.slide());
  // ASSERT macros need a void function, so this records a failure and returns null, which
  // `tipsCardOf` turns into no card.
  EXPECT_NE(slide, nullptr) << "not the launch-at-login slide";
  return slide;
}

// The tips card that slide armed (null once it ended or without one).
std::shared_ptr<ui::MenuItem> tipsCardOf(const CorvaleOnboardingController& c) {
  const LaunchAtLoginSlide* slide = launchSlideOf(c);
  return slide ? slide->lending().tipsCardItem() : nullptr;
}

// A delegate with a status menu of labelled rows and its two submenus; the
// menus can be taken away.
class MenuActions : public testing::QuietActions {
 public:
  MenuActions() {
    // The order matters: `onboardingMenuItem` uses these positions as its indices, so 4 is the
    // tooltips row and 5 the About row. The seventh title is in the menu but has no index of its
    // own.
    const char* titles[] = {"Volume Control", "Target Device",   "Output Pair", "Launch at Login",
                            "Show Tooltips",  "About & Support", "Quit Corvale"};
    for (const char* t : titles) items.push_back(add(*main, t));
    add(*targets, "Built-in Speakers");
    // Each submenu has exactly one switched-on row, which is what `mirrorSelectedIndex` looks for:
    // the second target and the first pair.
    add(*targets, "Studio Interface")->setState(ui::ItemState::On);
    add(*pairs, "Outputs 1-2")->setState(ui::ItemState::On);
    add(*pairs, "Outputs 3-4");
  }
  ui::Menu* onboardingMenu(int index) override {
    // Clearing `menus` hides only the menus; `onboardingMenuItem` still hands out the items, so a
    // scene can have its items and yet no picture to play on.
    if (!menus) return nullptr;
    return index == 0   ? main.get()
           : index == 1 ? targets.get()
           : index == 2 ? pairs.get()
                        : nullptr;
  }
  std::shared_ptr<ui::MenuItem> onboardingMenuItem(int index) override {
    // Indices put in `missing` act as rows the application does not have, while their items stay
    // in the menu.
    if (index < 0 || index > 5 || missing.count(index)) return nullptr;
    return items[static_cast<std::size_t>(index)];
  }
  std::shared_ptr<ui::View> onboardingMirrorViewForMenuItem(
      const std::shared_ptr<ui::MenuItem>& item) override {
    // Separators and hidden items have no row view. Every other call builds a new 260 × 24 view,
    // so the pictures never share a view with each other.
    if (!item || item->isSeparator() || item->isHidden()) return nullptr;
    auto row = std::make_shared<ui::View>(ui::Rect{0, 0, 260, 24});
    auto label = std::make_shared<ui::Label>(item->title());
    label->setFrame({14, 4, 232, 16});
    row->addSubview(label);
    return row;
  }
  // Only records the request, so a test can check exactly which steps a click asked for.
  void onboardingStepVolume(VolumeStep step) override { steps.push_back(step); }

  std::shared_ptr<ui::MenuItem> add(ui::Menu& menu, const std::string& title) {
    auto item = std::make_shared<ui::MenuItem>(title);
    menu.addItem(item);
    return item;
  }

  std::shared_ptr<ui::Menu> main = std::make_shared<ui::Menu>(),
                            targets = std::make_shared<ui::Menu>(),
                            pairs = std::make_shared<ui::Menu>();
  std::vector<std::shared_ptr<ui::MenuItem>> items;
  std::set<int> missing;
  bool menus = true;
  std::vector<VolumeStep> steps;
};

class ControllerScenesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)testing::kOffscreen;
    ui::Application::shared();
    // The manual clock must be the default before a test creates its controller, so that scene
    // time moves only through `advance`. The former default is kept for `TearDown`.
    previous_ = dispatch::setDefaultClock(clock);
    std::string pattern = (fsys::temp_directory_path() / "corvale-scenes-XXXXXX").string();
    // `mkdtemp` replaces the X's in place, so it needs a writable buffer, and `pattern` then holds
    // the real directory name.
    if (::mkdtemp(pattern.data())) root_ = pattern;
    fsys::create_directories(root_ / "Preferences");
    // Standard defaults are pointed into the temporary directory, so a test does not read or
    // change the preferences of the person running it.
    foundation::UserDefaults::setStandardDomain("com.quarrytone.corvale.scenestest",
                                                (root_ / "Preferences").string());
    // English as the system language and no stored choice keep the texts the same on every
    // machine.
    common::setSystemLanguagesSourceForTesting([] { return std::vector<std::string>{"en"}; });
    CRSetLanguageChoice(std::nullopt);
  }
  void TearDown() override {
    // The controller goes first and the pending events run while the test's clock, defaults and
    // language source are still in place; only then are those put back and the directory removed.
    controller.reset();
    ui::testing::processEvents();
    common::setSystemLanguagesSourceForTesting({});
    foundation::UserDefaults::setStandardDomain({});
    dispatch::setDefaultClock(previous_);
    std::error_code ec;
    fsys::remove_all(root_, ec);
  }
  // The fixture keeps the controller alive until `TearDown`. The delegate stays reachable through
  // `actions`, so a test can change its menus or read its steps after the controller was made.
  std::shared_ptr<CorvaleOnboardingController> make(Motion motion = Motion::Full) {
    controller = CorvaleOnboardingController::create(std::nullopt, motion);
    controller->setActions(actions);
    return controller;
  }
  void advance(double seconds) {
    // The clock takes whole milliseconds; rounding keeps a product just under a whole number from
    // losing one. The events are processed afterwards so that work queued by the new time has run
    // before the test looks.
    clock->advance(std::chrono::milliseconds(std::lround(seconds * 1000)));
    ui::testing::processEvents();
  }
  // Walks the whole subtree, since a script's animations may sit on nested layers and not on the
  // scene itself.
  static void collectKeys(const ui::Layer& l, std::vector<std::string>& out) {
    for (const auto& k : l.animationKeys()) out.push_back(k);
    for (const auto& c : l.sublayers()) collectKeys(*c, out);
  }
  static std::size_t count(const ui::Layer& l) {
    std::size_t n = 1;
    for (const auto& c : l.sublayers()) n += count(*c);
    return n;
  }

  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(400000);
  std::shared_ptr<dispatch::Clock> previous_;
  fsys::path root_;
  std::shared_ptr<MenuActions> actions = std::make_shared<MenuActions>();
  std::shared_ptr<CorvaleOnboardingController> controller;
};

// The try-the-keys slide's bar as its last build made it.
const VolumeBar& barOf(const CorvaleOnboardingController& c) {
  // The cast throws on any other slide. Fetch the bar again after showing a slide, since a rebuild
  // makes a new one.
  return *dynamic_cast<const TryKeysSlide&>(*c.slide()).bar();
}

TEST_F(ControllerScenesTest, TryKeysFillsTheBarAndItsTargets) {
  auto c = make();
  c->showSlideAtIndex(3, false);
  const VolumeBar& bar = barOf(*c);
  const auto& targets = c->stageTargets();
  ASSERT_EQ(targets.size(), 4u);
  for (std::uint8_t i = 0; i < 3; ++i) {
    // The caps start at x 56, 148 and 240, 92 apart, and the scene offset of (70, 80) is added:
    // the second is at 148 + 70 = 218.
    EXPECT_EQ(targets[i].rect, (ui::Rect{56 + 92.0 * i + 70, 112 + 80, 78, 66}));
    EXPECT_EQ(targets[i].kind, static_cast<TargetKind>(i));
    EXPECT_EQ(targets[i].argument, 0u);
    EXPECT_TRUE(bar.caps()[i] && bar.blues()[i]);
  }
  // The knob's band is wider than the track by 14 points on each side: 70 + 354 + 36 − 14 = 446
  // and 210 + 28 = 238. Its centre line is y 223 + 14 = 237, which is 53 points down the bar.
  EXPECT_EQ(targets[3].rect, (ui::Rect{446, 223, 238, 28}));
  EXPECT_EQ(targets[3].kind, TargetKind::VolumeKnob);
  EXPECT_EQ(bar.trackX(), 36);
  EXPECT_EQ(bar.trackWidth(), 210);
  // No state has been reported yet, so the demonstration starts from its default level.
  EXPECT_FLOAT_EQ(bar.demoLevel(), 0.47f);
  ASSERT_TRUE(bar.fill() && bar.knob());
  EXPECT_NE(bar.knob()->animation("cycle.position.x"), nullptr);

  // A muted state starts from 0 on the next build.
  auto muted = std::make_shared<CorvaleOnboardingState>();
  muted->volumeKnown = true;
  muted->muted = true;
  // The scalar is deliberately not 0, so a start at 0 can only come from the mute flag.
  muted->volumeScalar = 0.7f;
  c->noteMenuState(muted);
  c->showSlideAtIndex(3, false);
  EXPECT_FLOAT_EQ(barOf(*c).demoLevel(), 0.0f);
  EXPECT_EQ(c->stageTargets().size(), 4u);  // the rebuild replaced them
}

TEST_F(ControllerScenesTest, ClickOnF10EndsTheDemonstrationFlashesAndMutes) {
  auto c = make();
  c->showSlideAtIndex(3, false);
  advance(1.0);
  EXPECT_FALSE(barOf(*c).live());
  const ui::Rect f10 = c->stageTargets()[0].rect;
  // The click is given in stage coordinates, like the targets: the centre of the F10 cap is (126 +
  // 39, 192 + 33) = (165, 225).
  c->stageClickedAt({f10.x + f10.width / 2, f10.y + f10.height / 2});
  EXPECT_TRUE(barOf(*c).live());
  EXPECT_EQ(barOf(*c).knob()->animation("cycle.position.x"), nullptr);  // the demonstration stopped
  EXPECT_NE(barOf(*c).blues()[0]->animation("live.flash"), nullptr);
  EXPECT_EQ(actions->steps, (std::vector<VolumeStep>{VolumeStep::toggleMute}));
}

TEST_F(ControllerScenesTest, LaunchSceneArmsTheTipsCardOnlyBefore5_4Seconds) {
  auto c = make();
  c->showSlideAtIndex(7, false);
  EXPECT_EQ(tipsCardOf(*c), actions->items[4]);
  const ui::Rect tipsRow = launchSlideOf(*c)->lending().tipsRowStageFrame();
  EXPECT_FALSE(isNullRect(tipsRow));
  // One point in from the corner keeps the check independent of whether `contains` counts the
  // edges.
  EXPECT_TRUE(
      c->menuPictures().mainFrame().contains({tipsRow.x + 1, tipsRow.y + 1}));
  EXPECT_EQ(c->menuPictures().goneAfter(), 6.85);
  // 5.5 is just past `kTipsRowDark` (5.4). Showing the same slide again keeps its elapsed time, so
  // the card is no longer armed, while the time the menu goes away is still counted from the
  // scene's start and stays 6.85.
  advance(5.5);
  c->showSlideAtIndex(7, false);  // a rebuild after the tooltips row went dark
  EXPECT_NEAR(c->sceneElapsedAtBuild(), 5.5, 1e-9);
  EXPECT_EQ(tipsCardOf(*c), nullptr);
  EXPECT_EQ(c->menuPictures().goneAfter(), 6.85);
  // Without a tooltips item no card.
  actions->missing = {4};
  // Going through slide 6 makes this a new visit to slide 7 rather than another rebuild.
  c->showSlideAtIndex(6, false);
  c->showSlideAtIndex(7, false);
  EXPECT_EQ(tipsCardOf(*c), nullptr);
}

TEST_F(ControllerScenesTest, MenuSlidesWithoutAStatusMenuAreTheBarePicture) {
  actions->menus = false;
  auto c = make();
  for (unsigned slide : {1u, 2u, 7u}) {
    c->showSlideAtIndex(slide, false);
    ASSERT_TRUE(c->scene()) << slide;
    EXPECT_TRUE(isNullRect(c->menuPictures().mainFrame())) << slide;
  }
  // Slide 7 still plays its cover and pointer; nothing can be hovered.
  EXPECT_EQ(c->menuPictures().goneAfter(), std::numeric_limits<double>::infinity());
  // The tooltips item still exists in the delegate, but the card needs its row in the main menu's
  // picture, and there is none.
  EXPECT_EQ(tipsCardOf(*c), nullptr);
  // Without a delegate at all.
  actions.reset();
  for (unsigned slide : {0u, 1u, 2u, 3u, 7u, 8u}) {
    c->showSlideAtIndex(slide, false);
    EXPECT_TRUE(c->scene()) << slide;
  }
}

TEST_F(ControllerScenesTest, MenuSlidesPlayTheirScriptsOnTheRealPicture) {
  auto c = make();
  for (unsigned slide : {1u, 2u}) {
    c->showSlideAtIndex(slide, false);
    // The enable and device scripts add nothing without a main picture, so stop here rather than
    // fail on the layer counts below.
    ASSERT_FALSE(isNullRect(c->menuPictures().mainFrame())) << slide;
    // The strip, the pictures, and above them the script's rings, callouts and pointer.
    EXPECT_EQ(c->scene()->sublayers().size(), slide == 1 ? 6u : 9u) << slide;
    std::vector<std::string> keys;
    collectKeys(*c->scene(), keys);
    EXPECT_NE(std::find(keys.begin(), keys.end(), "once.position"), keys.end()) << slide;
  }
  // The loop ends on the device slide, whose two pictures are the target and pair submenus.
  EXPECT_EQ(c->menuPictures().scriptedSubmenus().size(), 2u);
}

TEST_F(ControllerScenesTest, ReducedMotionLeavesEverySceneAtRest) {
  auto c = make(Motion::Reduced);
  for (unsigned slide : {0u, 1u, 2u, 3u, 7u, 8u}) {
    c->showSlideAtIndex(slide, false);
    std::vector<std::string> keys;
    collectKeys(*c->scene(), keys);
    EXPECT_TRUE(keys.empty()) << slide << ": " << (keys.empty() ? "" : keys[0]);
    if (slide == 3) {
      // Without motion the highlights must stay invisible and the fill must hold the starting
      // level in the layer's own values, as no animation will set them.
      for (const auto& b : barOf(*c).blues()) EXPECT_EQ(b->opacity(), 0);
      EXPECT_DOUBLE_EQ(std::get<double>(*barOf(*c).fill()->value("transform.scale.x")), 0.47);
    }
    if (slide == 7) {
      // The card runs only with full motion, even on a first showing with its row present.
      EXPECT_EQ(tipsCardOf(*c), nullptr);
    }
  }
}

// The slides in the window, part way through their scripts, for a person to look at.
TEST_F(ControllerScenesTest, SlidesInTheWindow) {
  auto c = make();
  // This area gives a window scale of 1, so with `render(1)` below one pixel is one point and the
  // positions can be added up directly.
  c->setVisibleAreaSourceForTesting([] { return ui::Size{1280, 775}; });
  c->present();
  auto state = std::make_shared<CorvaleOnboardingState>();
  state->volumeKnown = true;
  state->volumeScalar = 0.25f;
  c->noteMenuState(state);
  // Each pair is a slide and the seconds to play before the picture. For slide 3, 0.8 lies between
  // the presses at 0.4 and 1.0, so exactly one step has been taken.
  const std::pair<unsigned, double> shots[] = {{1, 2.3}, {2, 1.7}, {3, 0.8}, {7, 3.5}, {8, 0.6}};
  for (const auto& [slide, t] : shots) {
    c->showSlideAtIndex(slide, false);
    advance(t);
    const ui::Image img = c->contentView()->render(1);
    std::error_code ec;
    // The error code keeps this from throwing; a directory that could not be made shows up as a
    // failed save below.
    fsys::create_directories(WINDOW_PICTURES, ec);
    EXPECT_TRUE(img.savePng(std::string(WINDOW_PICTURES) + "/window-scene" + std::to_string(slide) +
                            ".png"));
    if (slide == 3) {
      // The card's stage starts at (32, 44): the knob shows 0.25 + 0.12 after the first press.
      const ui::Color knob =
          img.pixel(static_cast<int>(32 + 70 + 354 + 36 + 210 * 0.37), 44 + 80 + 104 + 53);
      // The track starts at x 32 + 70 + 354 + 36 = 492, so the knob is sampled at 492 + 77.7, cut
      // to 569, and y 281. A level still at 0.25 would put it at about 544.
      EXPECT_GT(knob.red, 0.95);
      const ui::Color fill =
          img.pixel(static_cast<int>(32 + 70 + 354 + 36 + 210 * 0.2), 44 + 80 + 104 + 53);
      // 0.2 of the track is x 534, left of the knob at 0.37 and so inside the filled part, whose
      // colour has little red.
      EXPECT_LT(fill.red, 0.3);
    }
  }
}

}  // namespace
}  // namespace ostrel::onboarding
