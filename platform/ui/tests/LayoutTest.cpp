// Stacks, wrapping labels, the scroll area, push buttons and hover reports.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/ui/Application.h"
#include "platform/ui/KeyPanel.h"
#include "platform/ui/Layout.h"
#include "platform/ui/Testing.h"

namespace ostrel::ui {
namespace {

std::shared_ptr<View> block(double w, double h) {
  auto v = std::make_shared<View>();
  v->setFrameSize({w, h});
  return v;
}

TEST(BoxLayout, RowsColumnsInsetsAndRightToLeft) {
  Application::shared();
  for (bool rtl : {false, true}) {
    SCOPED_TRACE(rtl ? "right to left" : "left to right");
    auto row = std::make_shared<Box>(Box::Axis::Horizontal, 8);
    row->setRightToLeft(rtl);
    row->setAlignment(Box::Alignment::Center);
    row->setInsets({2, 4, 6, 10});
    auto spacer = block(0, 0), a = block(50, 20), b = block(70, 30);
    row->addArrangedSubview(spacer, -1, true);
    row->addArrangedSubview(a);
    row->addArrangedSubview(b);
    EXPECT_EQ(row->fittingSize(300), (Size{300, 38}));
    row->sizeToFit(300);
    // The flexible view takes what is left: 300 - 14 - 50 - 70 - 16.
    EXPECT_EQ(spacer->frame().width, 150);
    if (rtl) {
      EXPECT_EQ(b->frame(), (Rect{10, 2, 70, 30}));
      EXPECT_EQ(a->frame(), (Rect{88, 7, 50, 20}));
    } else {
      EXPECT_EQ(b->frame(), (Rect{220, 2, 70, 30}));
      EXPECT_EQ(a->frame(), (Rect{162, 7, 50, 20}));
    }

    auto column = std::make_shared<Box>(Box::Axis::Vertical, 5);
    column->setRightToLeft(rtl);
    auto hidden = block(10, 100);
    hidden->setHidden(true);
    auto narrow = block(40, 10);
    column->addArrangedSubview(narrow, 40);
    column->addArrangedSubview(hidden);
    column->addArrangedSubview(block(0, 12));
    EXPECT_EQ(column->fittingSize(100), (Size{100, 27}));
    column->sizeToFit(100);
    EXPECT_EQ(narrow->frame(), (Rect{rtl ? 60.0 : 0.0, 0, 40, 10}));
  }
}

TEST(TextLabelLayout, WrapsLongWordsAndKeepsMarkupLiteral) {
  Application::shared();
  TextLabel one("short");
  const double line = one.heightForWidth(300);
  EXPECT_GT(line, 0);
  TextLabel word(std::string(400, 'W'));
  EXPECT_GT(word.heightForWidth(300), 5 * line) << "an unbroken word wraps anywhere";
  word.setFrameSize({300, word.heightForWidth(300)});
  EXPECT_GT(word.lineCount(), 5);
  TextLabel markup("<b>x</b>");
  EXPECT_EQ(markup.naturalWidth(), std::ceil(textWidth("<b>x</b>", markup.font())));
  EXPECT_EQ(TextLabel("").heightForWidth(100), line);
}

TEST(ScrollAreaLayout, ScrollsATallDocument) {
  Application::shared();
  ScrollArea area;
  area.setFrameSize({200, 100});
  area.setDocumentView(block(200, 350));
  EXPECT_TRUE(area.showsVerticalScroller());
  EXPECT_EQ(area.maximumScrollOffset(), 250);
  ScrollArea small;
  small.setFrameSize({200, 100});
  small.setDocumentView(block(200, 60));
  EXPECT_FALSE(small.showsVerticalScroller());
}

TEST(HoverViewEvents, EnterAndLeave) {
  Application::shared();
  HoverView view;
  std::vector<bool> seen;
  view.setHoverChanged([&](bool inside) { seen.push_back(inside); });
  testing::sendHover(view, true);
  testing::sendHover(view, false);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

// Shown without the keyboard; it takes it only while allowed, and then
// Return (not other keys) runs its action.
TEST(KeyPanelKeys, ReturnRunsTheActionOnlyWhileKeyIsAllowed) {
  Application::shared();
  KeyPanel panel({10, 10, 200, 100});
  auto content = std::make_shared<View>();
  panel.setContentView(content);
  int returns = 0;
  panel.setReturnAction([&] { ++returns; });
  panel.orderFront();
  testing::processEvents();
  EXPECT_TRUE(panel.isVisible());
  EXPECT_FALSE(panel.isKey());
  panel.makeKey();
  EXPECT_FALSE(panel.isKey()) << "not allowed";
  panel.setAllowsKey(true);
  EXPECT_TRUE(panel.isVisible()) << "still shown after the flags changed";
  panel.makeKey();
  testing::processEvents();
  EXPECT_TRUE(panel.isKey());
  ASSERT_TRUE(testing::pressKey({36, "\r", 0}));
  EXPECT_EQ(returns, 1);
  ASSERT_TRUE(testing::pressKey({38, "a", 0}));
  EXPECT_EQ(returns, 1);
  panel.setAlpha(1.5);
  EXPECT_EQ(panel.alpha(), 1);
  panel.setAlpha(-1);
  EXPECT_EQ(panel.alpha(), 0);
  panel.orderOut();
  EXPECT_FALSE(panel.isVisible());
}

TEST(PushButtonLook, AccentBezelAndSize) {
  Application::shared();
  PushButton button("Update Now");
  EXPECT_GE(button.frame().width, textWidth("Update Now", Font::system()));
  button.setAccentBezel(true);
  EXPECT_TRUE(button.hasAccentBezel());
  const Image picture = button.render();
  const Color middle = picture.pixel(picture.pixelWidth() / 8, picture.pixelHeight() / 2);
  EXPECT_GT(middle.blue, 0.8);
  EXPECT_LT(middle.red, 0.3);
}

}  // namespace
}  // namespace ostrel::ui
