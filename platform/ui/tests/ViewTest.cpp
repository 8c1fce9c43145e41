/*
 * Drives views, controls, windows, panels and dialogs through the test event helpers and checks
 * what reaches them. Two small views do the observing: one logs the callbacks it gets, the other
 * counts its draws. Tests that need a window follow one order: set the content view, show the
 * window, process events so the first layout and drawing are over, and only then clear the
 * counters and act. Modal alerts block their caller, so their steps are queued on the main queue
 * before the alert runs. Application appearance and the save dialog's answerer outlive a single
 * test, so tests that change them set them again before they end.
 */
#include "platform/ui/View.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/Testing.h"
#include "platform/ui/Window.h"

namespace ostrel::ui {
namespace {

using namespace std::chrono_literals;

// Creating the directory each time is harmless when it exists, and lets any test that saves a
// picture run alone.
std::string picture(const std::string& name) {
  std::filesystem::create_directories(UI_TEST_PICTURES);
  return std::string(UI_TEST_PICTURES) + "/" + name;
}

// Records what reaches it.
class Probe : public View {
 public:
  // Entries are plain strings in order of arrival, so a test can compare a whole sequence at once.
  // Drags keep only the x position and layouts only the width, both cut to whole numbers.
  explicit Probe(Rect frame) : View(frame) {}
  std::vector<std::string> log;

 protected:
  void mouseDown(const MouseEvent& e) override { log.push_back("down " + std::to_string(e.clickCount)); }
  void mouseDragged(const MouseEvent& e) override {
    log.push_back("drag " + std::to_string(static_cast<int>(e.location.x)));
  }
  void mouseUp(const MouseEvent&) override { log.push_back("up"); }
  // Returning true reports the key as handled.
  bool keyDown(const KeyEvent& e) override {
    log.push_back("key " + e.characters);
    return true;
  }
  void layout() override { log.push_back("layout " + std::to_string(static_cast<int>(bounds().width))); }
  void windowAttached() override { log.push_back("attached"); }
  void appearanceChanged() override { log.push_back("appearance"); }
};

// The shared application is brought up before any view or window is made.
class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override { Application::shared(); }
};

TEST_F(ViewTest, AnAppearanceSetOnAViewHoldsForEverythingInIt) {
  auto& app = Application::shared();
  // The application is shared by all tests in the process, so its appearance is saved here and
  // restored at the end.
  const Appearance before = app.appearance();
  // Dark on the application and Light on the root make the two sources distinguishable: whichever
  // the child reports shows where it got its appearance.
  app.setAppearance(Appearance::Dark);
  auto root = std::make_shared<Probe>(Rect{0, 0, 200, 100});
  auto child = std::make_shared<Probe>(Rect{10, 10, 50, 50});
  root->addSubview(child);
  EXPECT_EQ(child->appearance(), Appearance::Dark);
  root->setAppearance(Appearance::Light);
  EXPECT_EQ(root->appearance(), Appearance::Light);
  EXPECT_EQ(child->appearance(), Appearance::Light);
  // The child was not touched itself; the change on its superview has to be passed down to it.
  EXPECT_EQ(child->log.back(), "appearance");
  // A label in it draws in the light label colour (dark ink).
  auto label = std::make_shared<Label>("Ink");
  label->setFrame({0, 0, 60, 20});
  root->addSubview(label);
  EXPECT_EQ(label->textColor(), semanticColor(SemanticColor::Label, Appearance::Light));
  // Clearing the root's own setting makes the tree follow the application again, so the child goes
  // back to Dark.
  root->setAppearance(std::nullopt);
  EXPECT_EQ(child->appearance(), Appearance::Dark);
  app.setAppearance(before);
}

// Points are in the root's coordinates. (25, 15) falls in the child, which spans 20 to 70 across
// and 10 to 40 down. A view that ignores the mouse or is hidden gives way to the one beneath, and
// a point outside the root finds nothing.
TEST_F(ViewTest, FramesBoundsAndHitTesting) {
  auto root = std::make_shared<Probe>(Rect{0, 0, 200, 100});
  auto child = std::make_shared<Probe>(Rect{20, 10, 50, 30});
  auto passThrough = std::make_shared<Probe>(Rect{100, 10, 50, 30});
  root->addSubview(child);
  root->addSubview(passThrough);
  passThrough->setIgnoresMouse(true);
  EXPECT_EQ(child->bounds(), (Rect{0, 0, 50, 30}));
  EXPECT_EQ(child->superview(), root.get());
  EXPECT_EQ(root->hitTest({25, 15}), child.get());
  EXPECT_EQ(root->hitTest({110, 15}), root.get());  // ignored: the view below takes it
  EXPECT_EQ(root->hitTest({5, 5}), root.get());
  EXPECT_EQ(root->hitTest({500, 5}), nullptr);
  child->setHidden(true);
  EXPECT_EQ(root->hitTest({25, 15}), root.get());

  // Layout runs within the call, with no window and no event processing.
  child->setFrameSize({80, 30});
  EXPECT_EQ(child->log.back(), "layout 80");
  child->removeFromSuperview();
  EXPECT_EQ(child->superview(), nullptr);
  EXPECT_EQ(root->subviews().size(), 1u);
}

// Counts what it draws; a label on it is drawn over it.
class Canvas : public View {
 public:
  using View::View;
  // The label lies on the canvas, so redrawing the label means drawing the canvas beneath it
  // again. That makes this count a measure of the label's redraws.
  int draws = 0;

 protected:
  void draw(Graphics&) override { ++draws; }
};

// Owners set a label's text and look again on every refresh; what did not
// change is not drawn again, what did is.
TEST_F(ViewTest, ALabelGivenWhatItHasIsNotDrawnAgain) {
  auto canvas = std::make_shared<Canvas>(Rect{0, 0, 160, 40});
  auto label = std::make_shared<Label>("Studio Monitors");
  label->setFrame({4, 4, 150, 20});
  label->setFont(Font::system(13, FontWeight::Medium));
  label->setTextColor(SemanticColor::SecondaryLabel);
  canvas->addSubview(label);
  Window window("Label", {160, 40});
  window.setContentView(canvas);
  window.makeKeyAndOrderFront();
  // Lets the first drawing finish. The check after it proves that draws are counted at all;
  // without it, a count of 0 further down would mean nothing.
  testing::processEvents(50ms);
  ASSERT_GT(canvas->draws, 0);

  // Text, font and colour repeat what was set above. Line break and maximum lines were never set,
  // so those entries hold only while they match what a new label starts with.
  const std::function<void()> same[] = {
      [&] { label->setText("Studio Monitors"); },
      [&] { label->setFont(Font::system(13, FontWeight::Medium)); },
      [&] { label->setTextColor(SemanticColor::SecondaryLabel); },
      [&] { label->setAlignment(label->alignment()); },
      [&] { label->setLineBreak(LineBreak::TruncateTail); },
      [&] { label->setMaximumLines(0); },
      [&] { label->setAccessibilityLabel("Studio Monitors"); },
  };
  // All the repeats go into one pass, since a single redraw from any of them is enough to fail.
  canvas->draws = 0;
  for (const auto& set : same) set();
  testing::processEvents(50ms);
  EXPECT_EQ(canvas->draws, 0);

  // These run one at a time, each with its own count, so a failure names its step. Every step
  // starts from what the one before left, so the order matters: the colour goes from secondary
  // label to label to plain red.
  const std::function<void()> changes[] = {
      [&] { label->setText("Studio Monitors (USB)"); },
      [&] { label->setFont(Font::system(14, FontWeight::Medium)); },
      [&] { label->setTextColor(SemanticColor::Label); },
      [&] {
        // A fixed colour replacing a semantic one is a change too.
        label->setTextColor(Color{1, 0, 0, 1});
      },
      [&] { label->setAlignment(TextAlignment::Right); },
      [&] { label->setLineBreak(LineBreak::WordWrap); },
      [&] { label->setMaximumLines(2); },
  };
  int step = 0;
  for (const auto& change : changes) {
    canvas->draws = 0;
    change();
    testing::processEvents(50ms);
    EXPECT_GT(canvas->draws, 0) << "change " << step;
    ++step;
  }
  window.close();
}

// Owners lay out and tint again on every refresh: the same frame, tint,
// alignment, alpha or accessibility label is not drawn again; a change is, and
// a moved view is where the pointer finds it.
TEST_F(ViewTest, AFrameOrImageLookGivenWhatItHasIsNotDrawnAgain) {
  auto canvas = std::make_shared<Canvas>(Rect{0, 0, 160, 40});
  auto image = std::make_shared<ImageView>();
  image->setFrame({4, 4, 24, 24});
  image->setImage(symbolImage("checkmark", 18, FontWeight::Semibold));
  image->setTint(SemanticColor::Green);
  // The probe's log shows a repeated layout, which the canvas's draw count alone would not reveal.
  auto probe = std::make_shared<Probe>(Rect{40, 4, 30, 30});
  probe->setAccessibilityLabel("Probe");
  canvas->addSubview(image);
  canvas->addSubview(probe);
  Window window("Frames", {160, 40});
  window.setContentView(canvas);
  window.makeKeyAndOrderFront();
  testing::processEvents(50ms);
  ASSERT_GT(canvas->draws, 0);

  const std::function<void()> same[] = {
      [&] { image->setFrame({4, 4, 24, 24}); },
      [&] { image->setTint(SemanticColor::Green); },
      [&] { image->setImageAlignmentLeft(false); },
      [&] { image->setAlpha(1); },
      [&] { probe->setFrame({40, 4, 30, 30}); },
      [&] { probe->setAccessibilityLabel("Probe"); },
  };
  canvas->draws = 0;
  // Drops the entries from attaching and the first layout, so whatever is logged afterwards comes
  // from the repeated calls.
  probe->log.clear();
  for (const auto& set : same) set();
  testing::processEvents(50ms);
  EXPECT_EQ(canvas->draws, 0);
  EXPECT_TRUE(probe->log.empty()) << "laid out again";

  // The frame changes come last, which leaves the probe at x = 100 for the click below.
  const std::function<void()> changes[] = {
      [&] { image->setTint(SemanticColor::Orange); },
      [&] { image->setTint(Color{1, 0, 0, 1}); },
      [&] { image->setImageAlignmentLeft(true); },
      [&] { image->setAlpha(0.5); },
      [&] { image->setFrame({6, 4, 24, 24}); },
      [&] { probe->setFrame({100, 4, 30, 30}); },
  };
  int step = 0;
  for (const auto& change : changes) {
    canvas->draws = 0;
    change();
    testing::processEvents(50ms);
    EXPECT_GT(canvas->draws, 0) << "change " << step;
    ++step;
  }
  probe->log.clear();
  // x = 110 is inside the probe's new span of 100 to 130 and outside the old one of 40 to 70. The
  // click goes through the window, so it also tests that the pointer is matched against the new
  // frame.
  ASSERT_TRUE(testing::clickThroughWindow(*canvas, {110, 15}));
  EXPECT_NE(std::find(probe->log.begin(), probe->log.end(), "down 1"), probe->log.end());
  probe->setAccessibilityLabel("Moved probe");
  EXPECT_EQ(probe->accessibilityLabel(), "Moved probe");
  window.close();
}

TEST_F(ViewTest, MouseKeysAttachmentAndAppearanceReachTheView) {
  auto view = std::make_shared<Probe>(Rect{0, 0, 120, 60});
  Window window("Probe", {120, 60});
  window.setContentView(view);
  window.makeKeyAndOrderFront();
  testing::processEvents(10ms);
  EXPECT_EQ(view->frame(), (Rect{0, 0, 120, 60}));
  testing::click(*view, {10, 10});
  // Two steps across 40 units give drags at 30 and 50; the press at 10 is logged as a down.
  testing::drag(*view, {10, 10}, {50, 10}, 2);
  // A click count of 2 sends both clicks in full, so the view sees down 1, up, down 2, up.
  testing::click(*view, {10, 10}, 2);
  testing::pressKey({38, "a"});
  Application::shared().setAppearance(Appearance::Dark);
  EXPECT_EQ(view->appearance(), Appearance::Dark);
  Application::shared().setAppearance(Appearance::Light);
  // One unbroken sequence, so a lost, repeated or reordered event fails. The last two entries are
  // the switches to Dark and to Light.
  const std::vector<std::string> expected{"attached", "down 1", "up", "down 1", "drag 30", "drag 50",
                                          "up", "down 1", "up", "down 2", "up", "key a", "appearance", "appearance"};
  // Layout entries are left out because how many there are, and when they come, is not part of
  // this test.
  std::vector<std::string> got;
  for (const auto& entry : view->log) {
    if (entry.rfind("layout", 0) != 0) got.push_back(entry);
  }
  EXPECT_EQ(got, expected);
  window.close();
}

TEST_F(ViewTest, TitledWindowCentresAndCallsBackWhenClosed) {
  Window window("About Corvale", {320, 200});
  int closed = 0;
  window.setOnClose([&] { ++closed; });
  window.setContentView(std::make_shared<CardView>());
  // Centring is measured against the visible part of the screen, and only across; 2 units of slack
  // allow for rounding.
  window.center();
  window.makeKeyAndOrderFront();
  testing::processEvents(10ms);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.title(), "About Corvale");
  const auto screen = mainScreen();
  ASSERT_TRUE(screen);
  const Rect f = window.frame();
  EXPECT_NEAR(f.x + f.width / 2, screen->visibleFrame.x + screen->visibleFrame.width / 2, 2);
  // The size given to the window is that of its content, whatever the title bar adds to the frame.
  EXPECT_EQ(window.contentView()->frame().size(), (Size{320, 200}));
  window.render(1).savePng(picture("window.png"));
  window.close();
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(window.isVisible());
}

TEST_F(ViewTest, LabelMeasuresAndDrawsItsText) {
  Label label("Output pair: Studio Monitors");
  // With no width given, the text is measured on one line, and that height is the yardstick for
  // the wrapped sizes below.
  const Size one = label.fittingSize();
  EXPECT_GT(one.width, 100);
  label.setLineBreak(LineBreak::WordWrap);
  // The result takes on the whole width offered, even where the wrapped lines are shorter.
  const Size wrapped = label.fittingSize(90);
  EXPECT_EQ(wrapped.width, 90);
  EXPECT_GT(wrapped.height, one.height);
  label.setMaximumLines(2);
  EXPECT_LE(label.fittingSize(40).height, 2 * one.height);
  // The height was measured before the two-line limit was set, so the frame has room for all the
  // text while at most two lines are drawn.
  label.setFrame({0, 0, 90, wrapped.height});
  label.render(2).savePng(picture("label-wrapped@2x.png"));
}

// A continuous slider reports repeatedly during a drag, the other kind once. In both cases the
// last value reported must be the one the slider keeps.
TEST_F(ViewTest, SliderDraggingFiresItsAction) {
  struct Case {
    bool continuous;
    bool moreThanOnce;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    auto slider = std::make_shared<Slider>(0, 100, 20);
    slider->setFrame({0, 0, 200, 22});
    slider->setContinuous(c.continuous);
    Window window("Slider", {200, 22});
    window.setContentView(slider);
    window.makeKeyAndOrderFront();
    testing::processEvents(10ms);
    std::vector<double> values;
    // Set before setValue, so that an action fired by code rather than by the user would be
    // caught.
    slider->setAction([&](Slider& s) { values.push_back(s.value()); });
    slider->setValue(30);  // programmatic: no action
    EXPECT_TRUE(values.empty());
    EXPECT_DOUBLE_EQ(slider->value(), 30);
    // The value 30 on a scale of 0 to 100 puts the knob at 60 of 200, so the drag starts on the
    // knob. It ends at 190, near 95; the looser bound of 80 leaves room for the knob's width.
    const double knobX = 200 * 0.3;
    testing::drag(*slider, {knobX, 11}, {190, 11}, 5);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.size() > 1, c.moreThanOnce);
    EXPECT_GT(values.back(), 80);
    EXPECT_DOUBLE_EQ(values.back(), slider->value());
    window.close();
  }
}

TEST_F(ViewTest, ControlsKeepTheirValuesAndAnswerClicks) {
  auto button = std::make_shared<Button>("Install");
  int clicks = 0;
  button->setAction([&](Button&) { ++clicks; });
  button->performClick();
  // A disabled button ignores performClick, so the count stays at 1.
  button->setEnabled(false);
  button->performClick();
  EXPECT_EQ(clicks, 1);

  Checkbox box("Show Tooltips");
  bool seen = false;
  // The box has already changed when its action runs, so the action reads the new state.
  box.setAction([&](Checkbox& b) { seen = b.isChecked(); });
  box.performClick();
  EXPECT_TRUE(seen);

  PopUpButton popup;
  popup.setItems({"Left", "Right"});
  popup.selectItem(1);
  EXPECT_EQ(popup.selectedIndex(), 1);
  // An index past the end clears the selection instead of keeping the old one.
  popup.selectItem(7);
  EXPECT_EQ(popup.selectedIndex(), -1);

  TextField field;
  field.setPlaceholder("Name");
  field.setText("Studio");
  // Being read-only applies to typing; the text set before is kept.
  field.setEditable(false);
  EXPECT_EQ(field.text(), "Studio");
}

// The card is made without a frame and takes the panel's full size at the origin. The panel's own
// frame stays exactly as given, with nothing added around the content. Rendering at scale 2 turns
// 200 units into 400 pixels.
TEST_F(ViewTest, PanelShowsItsViewWithoutTakingTheKeyboard) {
  auto card = std::make_shared<CardView>(14);
  auto label = std::make_shared<Label>("Volume 50%");
  label->setFont(Font::system(17, FontWeight::Semibold));
  label->setFrame({20, 20, 160, 24});
  card->addSubview(label);
  Panel panel({100, 100, 200, 64});
  panel.setContentView(card);
  panel.setIgnoresMouse(true);
  panel.setAlpha(0.5);
  EXPECT_DOUBLE_EQ(panel.alpha(), 0.5);
  panel.orderFront();
  testing::processEvents(10ms);
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(card->frame(), (Rect{0, 0, 200, 64}));
  EXPECT_EQ(panel.frame(), (Rect{100, 100, 200, 64}));
  const Image image = panel.render(2);
  EXPECT_EQ(image.pixelWidth(), 400);
  image.savePng(picture("panel@2x.png"));
  panel.orderOut();
  EXPECT_FALSE(panel.isVisible());
}

TEST_F(ViewTest, AlertAnswersWithItsButtonsAndTextField) {
  Alert alert;
  alert.setMessageText("Uninstall Corvale?");
  alert.setInformativeText("The audio device is removed too.");
  EXPECT_TRUE(alert.addButton("Uninstall"));
  EXPECT_TRUE(alert.addButton("Cancel"));
  EXPECT_TRUE(alert.addButton("Help"));
  // Three buttons are the limit, and a fourth is refused through the return value.
  EXPECT_FALSE(alert.addButton("Fourth"));
  alert.setTextField("", "Reason");
  // runModal does not return until the alert is stopped, so the script has to be queued
  // beforehand. The first block runs inside the modal loop, where the alert is already the running
  // one; the keys wait for a further turn of the queue.
  dispatch::Queue::main()->async([&] {
    EXPECT_EQ(Alert::running(), &alert);
    dispatch::Queue::main()->async([&] {
      testing::pressKey({0, "o"});
      testing::pressKey({0, "k"});
      // The code given here is what runModal returns.
      alert.stopModal(kAlertThirdButton);
    });
  });
  EXPECT_EQ(alert.runModal(), kAlertThirdButton);
  EXPECT_EQ(alert.textFieldValue(), "ok");
  EXPECT_EQ(Alert::running(), nullptr);
}

// A name typed the moment the alert shows replaces the one it holds, and a
// select that comes after the typing leaves what was typed alone.
TEST_F(ViewTest, AlertFieldTakesTheFirstKeysAndALateSelectKeepsThem) {
  Alert alert;
  alert.addButton("Save");
  alert.addButton("Cancel");
  alert.setTextField("Outputs 3-4", "Outputs 3-4");
  int passes = 0;
  // Queues itself again until a key is accepted, which is why it is a named std::function captured
  // by reference. It outlives those calls because runModal returns only after one of the branches
  // has stopped the alert.
  std::function<void()> type = [&] {
    // The first pass in which the alert holds the keyboard.
    if (!testing::pressKey({0, "M"})) {
      // After 1000 passes the alert is closed with the other button, so the test fails instead of
      // hanging.
      if (++passes < 1000) dispatch::Queue::main()->async(type);
      else alert.stopModal(kAlertSecondButton);
      return;
    }
    EXPECT_TRUE(testing::pressKey({0, "o"}));
    // Once typing has begun the request to select is turned down. Had it selected the text, the
    // next key would have replaced "Mo" and left just "n".
    EXPECT_FALSE(alert.focusTextField());
    EXPECT_TRUE(testing::pressKey({0, "n"}));
    alert.stopModal(kAlertFirstButton);
  };
  dispatch::Queue::main()->async(type);
  EXPECT_EQ(alert.runModal(), kAlertFirstButton);
  EXPECT_EQ(alert.textFieldValue(), "Mon");
}

// An installed answerer stands in for the dialog, so no window opens and nobody has to choose. It
// receives the request as passed, and its answer comes back unchanged, including the empty one
// that means no file was chosen.
TEST_F(ViewTest, SaveDialogDoubleAnswersAndScreensAreKnown) {
  SaveRequest seen;
  setSaveDialogAnswerer([&](const SaveRequest& r) -> std::optional<std::string> {
    seen = r;
    return r.directory + "/" + r.suggestedName;
  });
  EXPECT_EQ(runSaveDialog({"Save Report", "report.zip", "/tmp"}), "/tmp/report.zip");
  EXPECT_EQ(seen.title, "Save Report");
  setSaveDialogAnswerer([](const SaveRequest&) { return std::nullopt; });
  EXPECT_EQ(runSaveDialog({"Save", "a", "/tmp"}), std::nullopt);
  // The answerer stays installed beyond this test unless it is taken out.
  setSaveDialogAnswerer(nullptr);

  const auto all = screens();
  // Needs at least one screen on the machine that runs the tests.
  ASSERT_FALSE(all.empty());
  const auto main = mainScreen();
  ASSERT_TRUE(main);
  EXPECT_GT(main->frame.width, 0);
  EXPECT_GE(main->scale, 1);
  EXPECT_LE(main->visibleFrame.height, main->frame.height);
}

}  // namespace
}  // namespace ostrel::ui
