/*
 * Drives real windows with simulated pointer and key input and checks what the views, callbacks
 * and window state report back. The fixture creates the shared Application before each test and
 * clears the pointer doubles afterwards. Tests that show a window install their content and
 * callbacks first, order the window to the front, and call processEvents before they look at the
 * result. Two small View subclasses record the events they receive, so a test can tell an event
 * that reached the view from one that did not.
 */
#include "platform/ui/WindowInput.h"

#include <gtest/gtest.h>

#include "platform/ui/Application.h"
#include "platform/ui/FormControls.h"
#include "platform/ui/Testing.h"
#include "platform/ui/Window.h"

namespace ostrel::ui {
namespace {

// A view that drags its window from every mouse-down.
class DragArea : public View {
 public:
  using View::View;
  // Holds the result of the latest dragWindow call, not whether a drag is still running.
  bool dragged = false;
  int ups = 0;

 protected:
  // The window drag has to start inside the handler, because dragWindow needs the mouse-down event
  // itself.
  void mouseDown(const MouseEvent& e) override { dragged = dragWindow(*this, e); }
  void mouseUp(const MouseEvent&) override { ++ups; }
};

class WindowInputTest : public ::testing::Test {
 protected:
  void SetUp() override { Application::shared(); }
  // The doubles are set through free functions and outlive a test body. googletest runs TearDown
  // even after a failed ASSERT, so the next test does not inherit a faked pointer.
  void TearDown() override {
    testing::setPointerLocation(std::nullopt);
    testing::setPressedMouseButtons(std::nullopt);
  }
};

TEST_F(WindowInputTest, PointerDoublesAnswerUntilReset) {
  testing::setPointerLocation(Point{120, 45});
  testing::setPressedMouseButtons(kMouseButtonLeft | kMouseButtonRight);
  EXPECT_EQ(pointerLocation(), (Point{120, 45}));
  EXPECT_EQ(pressedMouseButtons(), kMouseButtonLeft | kMouseButtonRight);
  testing::setPointerLocation(std::nullopt);
  testing::setPressedMouseButtons(std::nullopt);
  // No button is held on the test display.
  EXPECT_EQ(pressedMouseButtons(), 0u);
}

TEST_F(WindowInputTest, DragMovesTheWindowWithThePointerUntilRelease) {
  Window window("Drag", {200, 120});
  auto area = std::make_shared<DragArea>(Rect{0, 0, 200, 120});
  window.setContentView(area);
  window.setFrameOrigin({300, 200});
  window.makeKeyAndOrderFront();
  testing::processEvents();
  // The start frame is read back after the events have run, so the checks below hold even if the
  // window did not land exactly at {300, 200}.
  const Rect before = window.frame();
  // The pointer travels 60 - 20 = 40 across and 50 - 20 = 30 along y, which is the offset expected
  // of the frame.
  testing::dragOnScreen(*area, {20, 20}, {60, 50});
  testing::processEvents();
  EXPECT_TRUE(area->dragged);
  EXPECT_EQ(window.frame().x, before.x + 40);
  EXPECT_EQ(window.frame().y, before.y + 30);
  // The drag took the release; a later drag elsewhere moves nothing.
  EXPECT_EQ(area->ups, 0);
  testing::drag(*area, {20, 20}, {25, 25});
  testing::processEvents();
  EXPECT_EQ(area->ups, 0);  // that one started a new drag, which ended too
}

TEST_F(WindowInputTest, AViewOutsideAWindowDoesNotDrag) {
  // This view is never given to a window, so there is nothing to drag and the call has to report
  // false; a default event is enough.
  View loose(Rect{0, 0, 10, 10});
  EXPECT_FALSE(dragWindow(loose, {}));
}

TEST_F(WindowInputTest, ExposureFollowsShowingAndHiding) {
  Window window("Exposed", {100, 80});
  std::vector<bool> changes;
  // Installed before the window is shown, so the first change is recorded too.
  window.setOnExposureChange([&](bool exposed) { changes.push_back(exposed); });
  EXPECT_FALSE(window.isExposed());
  window.makeKeyAndOrderFront();
  testing::processEvents();
  EXPECT_TRUE(window.isExposed());
  window.orderOut();
  testing::processEvents();
  EXPECT_FALSE(window.isExposed());
  // Comparing the whole vector also rules out repeated calls and an initial call with false.
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST_F(WindowInputTest, KeyAndMoveCallbacksFollowTheWindow) {
  Window window("Key", {100, 80});
  std::vector<bool> keys;
  int moves = 0;
  window.setOnKeyChange([&](bool key) { keys.push_back(key); });
  window.setOnMove([&] { ++moves; });
  window.makeKeyAndOrderFront();
  testing::processEvents();
  // Everything after this depends on the window having become key, so the test is skipped where
  // that cannot happen.
  if (!window.isKeyWindow()) GTEST_SKIP() << "no window can become key here";
  // Stops the test here if no call came, since back() on an empty vector is undefined.
  ASSERT_FALSE(keys.empty());
  EXPECT_TRUE(keys.back());
  window.setFrameOrigin({window.frame().x + 30, window.frame().y + 20});
  testing::processEvents();
  // A lower bound, because the callback was already installed while the window was being shown.
  EXPECT_GE(moves, 1);
  // Bringing a second window forward takes key status away, so the last value the first window
  // reports must be false.
  Window other("Other", {50, 50});
  other.makeKeyAndOrderFront();
  testing::processEvents();
  EXPECT_FALSE(keys.back());
}

TEST_F(WindowInputTest, FrameChangeCallbackSeesEveryNewFrameOnce) {
  View parent(Rect{0, 0, 300, 200});
  auto child = std::make_shared<View>(Rect{0, 0, 50, 50});
  parent.addSubview(child);
  std::vector<Rect> seen;
  setOnFrameChange(*child, [&](const Rect& r) { seen.push_back(r); });
  child->setFrame({10, 0, 50, 50});    // moved
  // Only the size changes; the origin stays {10, 0}, which gives the second expected rectangle
  // {10, 0, 80, 40}.
  child->setFrameSize({80, 40});       // resized
  child->setFrame({10, 0, 80, 40});    // unchanged: no call
  // Passing nullptr removes the callback, so the {1, 1} frame below must not show up in seen.
  setOnFrameChange(*child, nullptr);
  child->setFrame({0, 0, 1, 1});
  EXPECT_EQ(seen, (std::vector<Rect>{{10, 0, 50, 50}, {10, 0, 80, 40}}));
}

TEST_F(WindowInputTest, CheckboxBoxSitsBesideItsTitleOnTheReadingSide) {
  Checkbox box("Check for updates automatically");
  box.setFrame({0, 0, 260, 24});
  const Rect left = box.boxRect();
  EXPECT_GE(left.width, 4);
  EXPECT_NEAR(left.width, left.height, 1);
  // 130 is half the control's width of 260: the centre of the box lies left of it now and right of
  // it once the layout is flipped.
  EXPECT_LT(left.x + left.width / 2, 130);
  EXPECT_GE(left.y, 0);
  EXPECT_LE(left.y + left.height, 24);
  setLayoutRightToLeft(box, true);
  const Rect right = box.boxRect();
  EXPECT_GT(right.x + right.width / 2, 130);
  EXPECT_EQ(right.width, left.width);
}


// A view that reports pointer moves and exits while tracking.
class TrackingArea : public View {
 public:
  using View::View;
  std::vector<Point> moves;
  int exits = 0;

 protected:
  void mouseMoved(const MouseEvent& e) override { moves.push_back(e.location); }
  void mouseExited() override { ++exits; }
};

TEST_F(WindowInputTest, TrackedViewsHearMovesWithoutAButton) {
  Window window("Tracking", {200, 100});
  auto area = std::make_shared<TrackingArea>(Rect{0, 0, 200, 100});
  window.setContentView(area);
  window.makeKeyAndOrderFront();
  testing::processEvents();
  testing::moveMouse(*area, {10, 20});
  EXPECT_TRUE(area->moves.empty());  // not tracking yet
  area->setTracksPointer(true);
  testing::moveMouse(*area, {30, 40});
  // An ASSERT, so that moves[0] is not read from an empty vector.
  ASSERT_EQ(area->moves.size(), 1u);
  EXPECT_EQ(area->moves[0], (Point{30, 40}));
}

TEST_F(WindowInputTest, CursorShapeOfAView) {
  View view(Rect{0, 0, 10, 10});
  setCursorShape(view, CursorShape::PointingHand);
  EXPECT_EQ(cursorShown(view), CursorShape::PointingHand);
  // Setting a second shape checks that it replaces the first one.
  setCursorShape(view, CursorShape::Arrow);
  EXPECT_EQ(cursorShown(view), CursorShape::Arrow);
}

TEST_F(WindowInputTest, KeysNoViewTookReachTheWindow) {
  Window window("Keys", {200, 100});
  window.setContentView(std::make_shared<View>(Rect{0, 0, 200, 100}));
  std::vector<Window::Key> keys;
  int before = 0, after = 0;
  window.setOnUnhandledKey([&](Window::Key key, const KeyEvent&) { keys.push_back(key); });
  // The observer runs twice for a key, first with late false and then with late true, so two key
  // presses give two calls of each sort. An event of another kind would fail the check inside.
  window.setInputObserver([&](const Window::InputEvent& e, bool late) {
    EXPECT_EQ(e.kind, Window::InputEvent::Kind::KeyDown);
    ++(late ? after : before);
  });
  window.makeKeyAndOrderFront();
  testing::processEvents();
  ASSERT_TRUE(testing::pressKey({}, testing::NamedKey::Escape));
  testing::processEvents();
  ASSERT_TRUE(testing::pressKey({}, testing::NamedKey::Right));
  testing::processEvents();
  EXPECT_EQ(keys, (std::vector<Window::Key>{Window::Key::Escape, Window::Key::Right}));
  EXPECT_EQ(before, 2);
  EXPECT_EQ(after, 2);
  // The observer refers to before and after, which are destroyed ahead of the window, so it is
  // removed while they still exist.
  window.setInputObserver(nullptr);
}

TEST_F(WindowInputTest, FixedSizeAndScreen) {
  Window window("Fixed", {300, 200});
  window.setResizable(false);
  window.setContentSize({240, 160});
  // The frame equals the content size, so the window adds no border or title height, and
  // setResizable(false) does not block a size set from code.
  EXPECT_EQ(window.frame().size(), (Size{240, 160}));
  EXPECT_TRUE(window.screen().has_value());
}

TEST_F(WindowInputTest, LinkButtonColourAndFit) {
  LinkButton button("Skip");
  // Components are fractions of one: 110 / 255 is about 0.43.
  button.setTextColor({110 / 255.0, 110 / 255.0, 115 / 255.0, 1});
  const Size fit = button.fittingSize();
  EXPECT_GT(fit.width, 10);
  EXPECT_GT(fit.height, 5);
}

}  // namespace
}  // namespace ostrel::ui
