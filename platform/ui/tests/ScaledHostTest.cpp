/*
 * Tests a view that shows another view's content scaled to its own size: clicks, cursor shapes,
 * screen rectangles, keyboard focus and the rendered picture all have to work through the scaling.
 * The fixture puts a 200 × 100 content into a 100 × 50 host. The nesting tests build their own
 * views, with one host inside the content of another, so that the two scales multiply. Mouse
 * points are given in the outermost host's coordinates, while a view's frame is in those of the
 * content that holds it.
 */
#include "platform/ui/ScaledHost.h"

#include <gtest/gtest.h>

#include "platform/ui/Application.h"
#include "platform/ui/FormControls.h"
#include "platform/ui/WindowInput.h"
#include "platform/ui/Testing.h"
#include "platform/ui/Window.h"

namespace ostrel::ui {
namespace {

// A 200 × 100 content with a button and two fields, shown at half size.
class ScaledHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::shared();
    content = std::make_shared<View>(Rect{0, 0, 200, 100});
    button = std::make_shared<Button>("Go");
    // At half size this covers x 50 to 90 and y 25 to 40 of the host, the numbers the click and
    // screen tests rely on.
    button->setFrame({100, 50, 80, 30});
    button->setAction([this](Button&) { ++clicks; });
    first = std::make_shared<TextField>("one");
    first->setFrame({10, 10, 80, 24});
    second = std::make_shared<TextField>("two");
    second->setFrame({10, 50, 80, 24});
    content->addSubview(first);
    content->addSubview(second);
    content->addSubview(button);
    host = std::make_shared<ScaledHost>(Rect{0, 0, 100, 50}, content);
    window = std::make_unique<Window>("Host", Size{100, 50});
    window->setContentView(host);
    window->makeKeyAndOrderFront();
    testing::processEvents();
  }
  std::shared_ptr<View> content;
  std::shared_ptr<Button> button;
  std::shared_ptr<TextField> first, second;
  std::shared_ptr<ScaledHost> host;
  // Declared after the views, so it is destroyed before the fixture lets go of them.
  std::unique_ptr<Window> window;
  int clicks = 0;
};

TEST_F(ScaledHostTest, ClickLandsAtTheScaledPlace) {
  EXPECT_EQ(host->scale(), (Size{0.5, 0.5}));
  // Scaled back this is (60, 20) in the content, which lies in the first field and outside the
  // button, so no click may be counted.
  testing::click(*host, {30, 10});  // the unscaled place of nothing
  testing::processEvents();
  EXPECT_EQ(clicks, 0);
  testing::click(*host, {70, 32});  // the button's middle at half size
  testing::processEvents();
  EXPECT_EQ(clicks, 1);
}

TEST_F(ScaledHostTest, RectanglesReachTheScreenAtTheScaledPlace) {
  const Rect hostOnScreen = host->rectToScreen(host->bounds());
  const Rect buttonOnScreen = button->rectToScreen(button->bounds());
  // Measured from the host's own corner, so the window may stand anywhere on the screen. The
  // button's origin (100, 50) is halved to (50, 25) and its size 80 × 30 to 40 × 15, with half a
  // unit allowed for rounding.
  EXPECT_NEAR(buttonOnScreen.x, hostOnScreen.x + 50, 0.5);
  EXPECT_NEAR(buttonOnScreen.y, hostOnScreen.y + 25, 0.5);
  EXPECT_NEAR(buttonOnScreen.width, 40, 0.5);
  EXPECT_NEAR(buttonOnScreen.height, 15, 0.5);
}

TEST_F(ScaledHostTest, TabMovesBetweenFields) {
  first->takeFocus();
  testing::processEvents();
  // Tab is to move on from the focused field, so there is no point in pressing it unless the first
  // field really has the focus.
  ASSERT_TRUE(first->hasFocus());
  EXPECT_TRUE(testing::pressKey({}, testing::NamedKey::Tab));
  testing::processEvents();
  EXPECT_TRUE(second->hasFocus());
  EXPECT_FALSE(first->hasFocus());
  // The content holds the keyboard through its field; taken away, nothing inside has it.
  EXPECT_TRUE(content->containsFocus());
  EXPECT_FALSE(button->containsFocus());
  // Called on the content although its field `second` is what holds the focus: a view gives up the
  // focus of its descendants as well.
  content->clearFocusWithin();
  testing::processEvents();
  EXPECT_FALSE(content->containsFocus());
}

TEST_F(ScaledHostTest, GrabIsHalfSize) {
  // At a factor of 1 the picture has one pixel per unit of the host, so it is 100 × 50 and not the
  // content's 200 × 100.
  const Image img = host->render(1);
  EXPECT_EQ(img.pixelWidth(), 100);
  EXPECT_EQ(img.pixelHeight(), 50);
#ifdef UI_TEST_PICTURES
  img.writePNG(std::string(UI_TEST_PICTURES) + "/scaled-host.png");
#endif
  // Something of the content shows (the fields' frames).
  bool drawn = false;
  // One pixel that is more than half opaque is enough, and both loops stop at the first one found.
  for (int x = 0; x < 100 && !drawn; ++x) {
    for (int y = 0; y < 50 && !drawn; ++y) drawn = img.pixel(x, y).alpha > 0.5;
  }
  EXPECT_TRUE(drawn);
}

}  // namespace
}  // namespace ostrel::ui

namespace ostrel::ui {
namespace {

// Hosts in hosts: a 400 × 200 content shown at half size in a 200 × 100
// content, itself shown at half size: a quarter in all.
TEST(ScaledHostNestingTest, ClicksAndCursorsReachTheInnerContent) {
  Application::shared();
  auto inner = std::make_shared<View>(Rect{0, 0, 400, 200});
  auto button = std::make_shared<Button>("Deep");
  // At a quarter this covers x 50 to 90 and y 25 to 40 of the outer host. Its middle (280, 130)
  // comes to (70, 32.5), which the second click aims at.
  button->setFrame({200, 100, 160, 60});
  int clicks = 0;
  button->setAction([&](Button&) { ++clicks; });
  auto link = std::make_shared<LinkButton>("Learn More");
  link->setFrame({20, 20, 120, 30});
  auto field = std::make_shared<TextField>("text");
  field->setFrame({20, 120, 120, 30});
  inner->addSubview(button);
  inner->addSubview(link);
  inner->addSubview(field);
  auto middle = std::make_shared<View>(Rect{0, 0, 200, 100});
  middle->addSubview(std::make_shared<ScaledHost>(Rect{0, 0, 200, 100}, inner));
  auto outer = std::make_shared<ScaledHost>(Rect{0, 0, 100, 50}, middle);
  Window window("Nested", {100, 50});
  window.setContentView(outer);
  window.makeKeyAndOrderFront();
  testing::processEvents();

  // This is (80, 80) in the inner content: below the link, which ends at y 50, above the field,
  // which starts at 120, and left of the button.
  testing::click(*outer, {20, 20});  // nothing there
  testing::processEvents();
  EXPECT_EQ(clicks, 0);
  testing::click(*outer, {70, 32});  // the button's middle at a quarter
  testing::processEvents();
  EXPECT_EQ(clicks, 1);

  const auto cursorAt = [&](Point p) {
    testing::moveMouse(*outer, p);
    testing::moveMouse(*outer, p);
    testing::processEvents();
    // The shape is read from the outer host, although the view that decides it lies two hosts
    // further down.
    return cursorShown(*outer);
  };
  // Multiplied by four, the three points are (80, 36) in the link, (80, 136) in the field and
  // (380, 20), where no view lies.
  EXPECT_EQ(cursorAt({20, 9}), CursorShape::PointingHand);  // the link
  EXPECT_EQ(cursorAt({20, 34}), CursorShape::IBeam);        // the field
  EXPECT_EQ(cursorAt({95, 5}), CursorShape::Arrow);         // nothing
}

}  // namespace
}  // namespace ostrel::ui

namespace ostrel::ui {
namespace {

// Tab walks the fields of a content two hosts deep.
TEST(ScaledHostNestingTest, TabWalksTheInnerContent) {
  Application::shared();
  auto inner = std::make_shared<View>(Rect{0, 0, 400, 200});
  auto first = std::make_shared<TextField>("one");
  first->setFrame({20, 20, 120, 30});
  auto second = std::make_shared<TextField>("two");
  second->setFrame({20, 120, 120, 30});
  inner->addSubview(first);
  inner->addSubview(second);
  auto middle = std::make_shared<View>(Rect{0, 0, 200, 100});
  middle->addSubview(std::make_shared<ScaledHost>(Rect{0, 0, 200, 100}, inner));
  auto outer = std::make_shared<ScaledHost>(Rect{0, 0, 100, 50}, middle);
  Window window("Nested", {100, 50});
  window.setContentView(outer);
  window.makeKeyAndOrderFront();
  testing::processEvents();
  first->takeFocus();
  testing::processEvents();
  // Asked of the inner content, which has to know of its field's focus even though two hosts stand
  // between it and the window.
  ASSERT_TRUE(inner->containsFocus());
  EXPECT_TRUE(testing::pressKey({}, testing::NamedKey::Tab));
  testing::processEvents();
  // Both fields are checked, so the focus must have moved on and not just been gained by the
  // second one.
  EXPECT_TRUE(second->hasFocus());
  EXPECT_FALSE(first->hasFocus());
}

}  // namespace
}  // namespace ostrel::ui
