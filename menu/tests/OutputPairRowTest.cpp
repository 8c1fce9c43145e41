/*
 * Drives the output pair row of the menu and its two controls, a balance dial and a ceiling
 * slider, with mouse and key events, then reads back values, labels and handler calls. The
 * fixture's handlers write into one shared record, which tests compare or reset between steps.
 * Time comes from a manual clock, so the wait that tells a single click from a double one passes
 * when a test advances it. A rename is counted after the main queue has been drained. Tests that
 * click the row itself put it in a shown window first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "common/Localization.h"
#include "menu/OutputPairRow.h"
#include "menu/tests/MenuTestSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/hotkeys/KeyCodes.h"
#include "platform/ui/Application.h"
#include "platform/ui/Testing.h"
#include "platform/ui/Window.h"

namespace ostrel::menu {
namespace {

using namespace std::chrono_literals;

// Returns a copy as std::string, so that EXPECT_EQ compares characters and not pointers. The
// longest labels here, such as "R25", need 4 of the 16 bytes with their terminator.
std::string pan(float balance) {
  char buffer[16];
  menu::formatPanLabel(balance, buffer, sizeof buffer);
  return buffer;
}

// The number is the distance from the centre times 50: 0.24 gives 12 and 0.5 gives 25. Around the
// centre lies a dead zone: 0.02 would make 1 but still reads "C", while 0.025 reads "R1". Finite
// values past the ends are clamped, so -3 is "L50", but infinities count as centre like NaN.
TEST(PanLabel, Formats) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float balance;
    const char* label;
  } cases[] = {{0, "C"},      {0.02f, "C"},     {-0.02f, "C"},   {nan, "C"},   {inf, "C"},   {-inf, "C"},
               {0.025f, "R1"}, {0.5f, "R25"},   {-0.5f, "L25"},  {1, "R50"},  {-3, "L50"},   {0.24f, "R12"}};
  for (const Case& c : cases) EXPECT_EQ(pan(c.balance), c.label) << c.balance;
}

// "R25" does not fit two bytes, so one character and the terminator remain. With size zero not
// even a terminator may be written, which would turn "abc" into an empty string.
TEST(PanLabel, CutsToTheBufferAndLeavesSizeZeroAlone) {
  // Both bytes start as non-zero, so the terminator that EXPECT_STREQ relies on has to come from
  // the call.
  char two[2] = {'x', 'x'};
  menu::formatPanLabel(0.5f, two, sizeof two);
  EXPECT_STREQ(two, "R");
  char untouched[4] = {'a', 'b', 'c', 0};
  menu::formatPanLabel(0.5f, untouched, 0);
  EXPECT_STREQ(untouched, "abc");
  menu::formatPanLabel(0.5f, nullptr, 8);  // nothing happens
}

// Exposes the mouse events of the controls for presses held across steps.
struct Slider : CorvaleOutputPairCeilingSlider {
  using CorvaleOutputPairCeilingSlider::CorvaleOutputPairCeilingSlider;
  using CorvaleOutputPairCeilingSlider::mouseDown;
  using CorvaleOutputPairCeilingSlider::mouseDragged;
  using CorvaleOutputPairCeilingSlider::mouseUp;
};

// Tests name keys by virtual key code, while the event carries an X11 key code, hence the
// conversion.
ui::KeyEvent key(std::uint16_t virtualKey) { return {hotkeys::x11KeyCodeForVirtualKey(virtualKey), "", 0}; }

// The handlers made here capture the fixture, so the controls and rows they are set on must not
// call them once the test is over.
class RowTest : public ::testing::Test {
 protected:
  // The shared application is asked for before any view is made; the clock is new for each test,
  // so no time carries over.
  void SetUp() override {
    ui::Application::shared();
    clock_ = std::make_shared<dispatch::ManualClock>();
  }
  // A record of what the handlers were called with.
  struct Calls {
    // Previews and commits are kept apart, in call order, because a drag may preview many times
    // but commits once on release.
    std::vector<std::int64_t> previews, commits;
    std::vector<float> balancePreviews, balanceCommits;
    int interactions = 0, selections = 0, renames = 0;
  };
  // The handlers go through the member calls_, so a test can write "calls_ = {}" between steps and
  // the control stays wired.
  void wire(CorvaleOutputPairCeilingSlider& s) {
    s.setPreviewHandler([this](std::int64_t p) { calls_.previews.push_back(p); });
    s.setCommitHandler([this](std::int64_t p) { calls_.commits.push_back(p); });
    s.setInteractionBlock([this] { ++calls_.interactions; });
  }
  void wire(CorvaleOutputPairBalancePivot& p) {
    p.setPreviewHandler([this](float b) { calls_.balancePreviews.push_back(b); });
    p.setCommitHandler([this](float b) { calls_.balanceCommits.push_back(b); });
  }
  // Builds a row with the manual clock and counting handlers for selection and rename. Texts are
  // filled in just where the spec has none. The row's slider and dial are not wired to calls_, so
  // tests read their values from the row.
  std::shared_ptr<CorvaleOutputPairMenuRow> row(CorvaleOutputPairMenuRowSpec spec = {}) {
    if (!spec.title) spec.title = "Monitors";
    if (!spec.channels) spec.channels = "Outputs 1-2";
    auto r = CorvaleOutputPairMenuRow::create(&spec);
    r->setClock(clock_);
    r->setSelectionHandler([this] { ++calls_.selections; });
    r->setRenameHandler([this] { ++calls_.renames; });
    return r;
  }
  // Puts `view` in a shown window.
  void show(const std::shared_ptr<ui::View>& view) {
    // The window takes the view's own size, and the view goes into a separate content view, from
    // which a test can remove it again while the window stays.
    window_ = std::make_unique<ui::Window>("Row", ui::Size{view->frame().width, view->frame().height});
    auto content = std::make_shared<ui::View>();
    window_->setContentView(content);
    content->addSubview(view);
    window_->makeKeyAndOrderFront();
    ui::testing::processEvents(20ms);
  }
  // The row's rename handler runs from the main queue, so a test calls this before it reads the
  // rename count.
  void runMainQueue() { dispatch::RunLoop::main().drain(dispatch::RunLoopMode::Common); }

  testing::LocalizedBundle bundle_;
  std::shared_ptr<dispatch::ManualClock> clock_;
  std::unique_ptr<ui::Window> window_;
  Calls calls_;
};

// A drag is relative to the balance at the press, and 30 points make a change of 1: 15 points to
// the right from 0 give 0.5, and 3 points up from there give 0.6.
TEST_F(RowTest, DialDragsPanAndADoubleClickCentres) {
  CorvaleOutputPairBalancePivot dial({0, 0, 52, 29});
  wire(dial);
  ui::testing::drag(dial, {10, 14}, {25, 14});
  EXPECT_FLOAT_EQ(dial.balance(), 0.5f);
  EXPECT_EQ(dial.valueLabel().text(), "R25");
  // Stops the test if there is no commit, since the next line reads element 0.
  ASSERT_EQ(calls_.balanceCommits.size(), 1u);
  EXPECT_FLOAT_EQ(calls_.balanceCommits[0], 0.5f);
  // Upwards pans right as well.
  ui::testing::drag(dial, {10, 14}, {10, 11});
  EXPECT_FLOAT_EQ(dial.balance(), 0.6f);
  dial.setBalance(0);
  // Half a point is about 0.017, inside the dead zone, so the balance snaps to exactly 0 and does
  // not merely read "C".
  ui::testing::drag(dial, {10, 14}, {10.5, 14});
  EXPECT_EQ(dial.balance(), 0.0f);
  EXPECT_EQ(dial.valueLabel().text(), "C");
  dial.setBalance(0.5f);
  // 45 points to the left are -1.5, which takes 0.5 to the left end at -1.
  ui::testing::drag(dial, {50, 14}, {5, 14});
  EXPECT_EQ(dial.balance(), -1.0f);
  EXPECT_EQ(dial.valueLabel().text(), "L50");

  dial.setBalance(0.5f);
  // Drops the calls of the drags above, so that the lists below hold the double click alone.
  calls_ = {};
  ui::testing::click(dial, {10, 14}, 2);
  // The first click is a drag that did not move; the second centres once.
  EXPECT_EQ(calls_.balanceCommits, (std::vector<float>{0.5f, 0.0f}));
  EXPECT_EQ(calls_.balancePreviews, (std::vector<float>{0.5f, 0.0f}));
  EXPECT_EQ(dial.balance(), 0.0f);
}

// Non-finite input becomes 0 and is not clamped: positive infinity gives 0, not 1. A finite value
// past the end, such as -7, is clamped to -1.
TEST_F(RowTest, DialCleansItsBalance) {
  CorvaleOutputPairBalancePivot dial({0, 0, 52, 29});
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    dial.setBalance(bad);
    EXPECT_EQ(dial.balance(), 0.0f);
  }
  dial.setBalance(-7);
  EXPECT_EQ(dial.balance(), -1.0f);
}

// A key the slider handles returns true and counts as an interaction even at an end, where the
// value cannot change and so nothing is previewed or committed. From 99 a step up stops at 100 and
// sends one preview and one commit.
TEST_F(RowTest, SliderKeysStepAndStopAtTheEnds) {
  Slider slider({0, 0, 64, 15});
  wire(slider);
  slider.setValue(100);
  EXPECT_TRUE(slider.keyDown(key(hotkeys::kVirtualKeyUpArrow)));
  EXPECT_EQ(calls_.interactions, 1);
  EXPECT_TRUE(calls_.previews.empty());
  EXPECT_TRUE(calls_.commits.empty());
  slider.setValue(99);
  EXPECT_TRUE(slider.keyDown(key(hotkeys::kVirtualKeyRightArrow)));
  EXPECT_EQ(calls_.previews, (std::vector<std::int64_t>{100}));
  EXPECT_EQ(calls_.commits, (std::vector<std::int64_t>{100}));
  slider.setValue(0);
  EXPECT_TRUE(slider.keyDown(key(hotkeys::kVirtualKeyDownArrow)));
  EXPECT_EQ(calls_.commits.size(), 1u);
  // Escape without a drag goes on; other keys too.
  EXPECT_FALSE(slider.keyDown(key(hotkeys::kVirtualKeyEscape)));
  EXPECT_FALSE(slider.keyDown(key(9)));
  // Disabled: no steps at all.
  slider.setEnabled(false);
  // Cleared so that the zero below proves that a disabled slider does not note an interaction
  // either.
  calls_ = {};
  EXPECT_FALSE(slider.keyDown(key(hotkeys::kVirtualKeyUpArrow)));
  EXPECT_FALSE(slider.accessibilityPerformIncrement());
  EXPECT_EQ(calls_.interactions, 0);
}

TEST_F(RowTest, AnInteractionBlockMayRemoveItself) {
  auto r = row();
  int calls = 0;
  // Holds state, so a block freed while it runs would be read after free.
  auto captured = std::make_shared<int>(7);
  // The block holds a raw pointer to the row because the row stores the block: a shared pointer
  // would make the two keep each other alive if the block were never removed.
  r->setCeilingInteractionBlock([&calls, captured, raw = r.get()] {
    raw->setCeilingInteractionBlock(nullptr);
    calls += *captured;
  });
  r->ceilingSlider().noteInteraction();
  r->ceilingSlider().noteInteraction();
  // The first call adds 7 and removes the block, so the second adds nothing; 14 would mean that
  // the block was still set.
  EXPECT_EQ(calls, 7);
  EXPECT_FALSE(r->ceilingInteractionBlock());
}

// The slider follows the pointer's position: x = 2 lies at the 0 end and x = 63 at the 100 end.
// The number of previews depends on how many moves the simulated drag makes, so just a lower bound
// is checked.
TEST_F(RowTest, SliderDragCommitsOnceAndEscapeRestores) {
  Slider slider({0, 0, 64, 15});
  wire(slider);
  slider.setValue(40);
  ui::testing::drag(slider, {30, 7}, {2, 7});
  EXPECT_EQ(calls_.commits, (std::vector<std::int64_t>{0}));
  EXPECT_GE(calls_.previews.size(), 2u);
  EXPECT_FALSE(slider.dragActive());

  slider.setValue(40);
  calls_ = {};
  // Press and move are sent one by one, because Escape has to arrive while the button is still
  // down.
  slider.mouseDown({{60, 7}, 1, 0});
  slider.mouseDragged({{63, 7}, 1, 0});
  EXPECT_EQ(slider.roundedValue(), 100);
  EXPECT_TRUE(slider.keyDown(key(hotkeys::kVirtualKeyEscape)));
  EXPECT_EQ(slider.roundedValue(), 40);
  // Cancelling also previews the old value, so whoever followed the previews returns to 40 without
  // a commit.
  EXPECT_EQ(calls_.previews.back(), 40);
  EXPECT_TRUE(calls_.commits.empty());
  slider.mouseUp({{63, 7}, 1, 0});  // the release after a cancel commits nothing
  EXPECT_TRUE(calls_.commits.empty());
}

// The ceiling is clamped to 0 to 100 for both the label and the presented value. While saving, the
// slider is disabled and its accessibility value is "Saving" in place of the percentage; an update
// with false as its second argument brings both back.
TEST_F(RowTest, SpecValuesAreClampedAndSavingDisablesTheSlider) {
  CorvaleOutputPairMenuRowSpec spec;
  spec.ceilingPercent = 150;
  EXPECT_EQ(row(spec)->percentLabel().text(), "100%");
  spec.ceilingPercent = -5;
  auto low = row(spec);
  EXPECT_EQ(low->percentLabel().text(), "0%");
  EXPECT_EQ(low->presentedCeilingPercent(), 0);
  spec.ceilingPercent = 85;
  spec.savingCeiling = true;
  auto saving = row(spec);
  EXPECT_FALSE(saving->ceilingSlider().isEnabled());
  EXPECT_EQ(saving->ceilingSlider().accessibilityValue(), "Saving");
  saving->updateCeilingPresentation(70, false);
  EXPECT_TRUE(saving->ceilingSlider().isEnabled());
  EXPECT_EQ(saving->ceilingSlider().accessibilityValue(), "70%");
  EXPECT_EQ(CorvaleOutputPairMenuRow::create(nullptr), nullptr);
  // Missing texts fall back.
  CorvaleOutputPairMenuRowSpec bare;
  // Calls create directly, since the helper row() would fill in the missing texts.
  auto fallback = CorvaleOutputPairMenuRow::create(&bare);
  EXPECT_EQ(fallback->titleLabel().text(), "Output Pair");
  EXPECT_TRUE(fallback->shortcutLabel().isHidden());
}

TEST_F(RowTest, ADragHoldsTheThumbAgainstNewPresentations) {
  auto r = row();
  auto& slider = static_cast<Slider&>(r->ceilingSlider());
  slider.mouseDown({{5, 7}, 1, 0});
  // During a drag the row takes over the new value 90 but leaves the thumb where it was pressed,
  // near the low end. On release the thumb wins and the presented value and label follow it.
  r->updateCeilingPresentation(90, false);
  EXPECT_EQ(r->presentedCeilingPercent(), 90);
  EXPECT_NE(slider.roundedValue(), 90);
  slider.mouseUp({{5, 7}, 1, 0});
  EXPECT_EQ(r->presentedCeilingPercent(), slider.roundedValue());
  EXPECT_EQ(r->percentLabel().text(), std::to_string(slider.roundedValue()) + "%");
}

// 490 is the least width, also used for NaN. The controls keep their distance from the right edge:
// the slider starts 258 points before it, at 232 for 490 and at 342 for 600, while the title stays
// at 32.
TEST_F(RowTest, WidthAndMirroredLayout) {
  auto r = row();
  r->adoptMenuWidth(300);
  EXPECT_EQ(r->frame().width, 490);
  EXPECT_EQ(r->ceilingSlider().frame().x, 232);
  r->adoptMenuWidth(600);
  EXPECT_EQ(r->frame().width, 600);
  EXPECT_EQ(r->ceilingSlider().frame().x, 342);
  EXPECT_EQ(r->titleLabel().frame().x, 32);
  EXPECT_EQ(r->balancePivot().frame().x, 482);
  r->adoptMenuWidth(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(r->frame().width, 490);

  // Set before the row is made, so that its first layout is already mirrored.
  bundle_.setLanguage("ar");
  CorvaleOutputPairMenuRowSpec spec;
  spec.shortcut = "⌃⌥⌘1";
  spec.selected = true;
  auto rtl = row(spec);
  EXPECT_EQ(rtl->checkmarkLabel().frame().x, 463);
  EXPECT_EQ(rtl->shortcutLabel().frame().x, 8);
  // A mirrored x is the row's width minus the old x and the control's own width, here 194.
  EXPECT_EQ(rtl->ceilingSlider().frame().x, 490 - 232 - 64);
  rtl->render(2).savePng(testing::picturePath("output-pair-row-ar@2x.png"));
}

TEST_F(RowTest, SingleClickSelectsAfterTheIntervalDoubleClickRenames) {
  // A reported interval that is not positive is replaced by 500 ms, as advancing by zero would
  // test nothing.
  const auto interval = ui::doubleClickInterval().count() > 0 ? ui::doubleClickInterval() : 500ms;
  auto r = row();
  show(r);
  ui::testing::click(*r, {80, 14}, 1);
  EXPECT_TRUE(r->singleClickPending());
  // One millisecond short of the interval the click is still waiting, as a second click could yet
  // turn it into a rename.
  clock_->advance(interval - 1ms);
  EXPECT_EQ(calls_.selections, 0);
  clock_->advance(1ms);
  EXPECT_EQ(calls_.selections, 1);

  ui::testing::click(*r, {80, 14}, 2);
  runMainQueue();
  EXPECT_EQ(calls_.renames, 1);
  // Goes well past the interval to show that the double click dropped the waiting selection and
  // did not just delay it.
  clock_->advance(interval * 2);
  EXPECT_EQ(calls_.selections, 1);

  // A row that leaves its window lets the click go.
  ui::testing::click(*r, {80, 14}, 1);
  r->removeFromSuperview();
  clock_->advance(interval * 2);
  EXPECT_EQ(calls_.selections, 1);
}

// The controls lie inside the row, so a click they take must not also start the row's selection
// wait.
TEST_F(RowTest, ClicksOnTheControlsNeverSelect) {
  auto r = row();
  show(r);
  ui::testing::click(r->ceilingSlider(), {30, 7}, 1);
  ui::testing::click(r->balancePivot(), {10, 14}, 1);
  clock_->advance(2s);
  EXPECT_EQ(calls_.selections, 0);
}

// The pictures are written out to be looked at; the check here is the pixel width, 490 points at
// scale 2.
TEST_F(RowTest, RowPictures) {
  CorvaleOutputPairMenuRowSpec spec;
  spec.title = "Monitors";
  spec.channels = "Outputs 3-4";
  spec.shortcut = "⌃⌥⌘2";
  spec.selected = true;
  spec.ceilingPercent = 85;
  spec.balance = -0.3f;
  auto r = row(spec);
  const ui::Image light = r->render(2);
  EXPECT_EQ(light.pixelWidth(), 980);
  light.savePng(testing::picturePath("output-pair-row@2x.png"));
  spec.selected = false;
  spec.shortcut = "";
  spec.balance = 0.8f;
  spec.ceilingPercent = 20;
  r = row(spec);
  r->adoptMenuWidth(560);
  r->render(2).savePng(testing::picturePath("output-pair-row-wide@2x.png"));
  ui::Application::shared().setAppearance(ui::Appearance::Dark);
  r->render(2).savePng(testing::picturePath("output-pair-row-dark@2x.png"));
  // The application is shared between tests, so the appearance has to be put back for those that
  // run later.
  ui::Application::shared().setAppearance(ui::Appearance::Light);
}

// With a single pair there is nothing to switch to and the text starts at the slider. With more
// pairs a switch sentence comes first, naming the keys if there is a shortcut. A result of 0 from
// rfind at position 0 means "starts with".
TEST(OutputPairHelp, TextsByPairsAndShortcut) {
  testing::LocalizedBundle bundle;
  EXPECT_EQ(CorvaleOutputPairHelpText("outputs 1-2", true, '1', 1).rfind("The volume slider", 0), 0u);
  // The name itself contains "%@", which must come out unchanged and not be taken for a
  // placeholder when the key is filled in.
  const std::string withKey = CorvaleOutputPairHelpText("outputs 3-4 (%@ Monitors)", true, '2', 4);
  EXPECT_EQ(withKey.rfind("Switch globally to outputs 3-4 (%@ Monitors) with ⌃⌥⌘2. ", 0), 0u) << withKey;
  const std::string without = CorvaleOutputPairHelpText("outputs 2-3", false, 0, 4);
  EXPECT_EQ(without.rfind("Switch to outputs 2-3. The volume", 0), 0u) << without;
}

}  // namespace
}  // namespace ostrel::menu
