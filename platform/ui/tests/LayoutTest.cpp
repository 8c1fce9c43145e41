// Stacks, wrapping labels, the scroll area, push buttons and hover reports.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/ui/Application.h"
#include "platform/ui/KeyPanel.h"
#include "platform/ui/Layout.h"
#include "platform/ui/Testing.h"

namespace ostrel::ui {
namespace {

// A plain view with a fixed size, for places where a test needs known dimensions rather than
// content.
std::shared_ptr<View> block(double w, double h) {
  auto v = std::make_shared<View>();
  v->setFrameSize({w, h});
  return v;
}

// Text labels in stacks: a column wraps them at their width; a row on first
// baselines lines up texts of different sizes, mirrored right to left.
TEST(BoxStackText, WrapsLabelsAndAlignsFirstBaselines) {
  Application::shared();
  auto column = std::make_shared<BoxStack>(BoxStack::Axis::Vertical, 4);
  auto words = paragraphLabel("several words that cannot fit on one short line");
  Arrangement narrow;
  // The label's own width of 100 wins over the 160 offered to the column, so it wraps at 100 and
  // its height must be the one for that width.
  narrow.width = 100;
  column->addArranged(words, narrow);
  column->addArranged(block(30, 10));
  column->sizeToFitWidth(160);
  EXPECT_EQ(words->frame().width, 100);
  EXPECT_EQ(words->frame().height, words->heightForWidth(100));
  // A one-line label gives the height to beat, which proves wrapping without assuming any font
  // metrics.
  EXPECT_GT(words->frame().height, paragraphLabel("x")->heightForWidth(100));
  // Label, one gap of 4 and the block's 10; there is no gap before the first or after the last
  // view.
  EXPECT_EQ(column->frame().height, words->frame().height + 4 + 10);

  for (bool rtl : {false, true}) {
    SCOPED_TRACE(rtl ? "right to left" : "left to right");
    auto row = std::make_shared<BoxStack>(BoxStack::Axis::Horizontal, 6);
    row->setAlignment(BoxStack::Alignment::FirstBaseline);
    auto big = paragraphLabel("Big");
    big->setFont(Font::system(24));
    auto small = paragraphLabel("small");
    small->setFont(Font::system(11));
    row->addArranged(small);
    row->addArranged(big);
    row->setRightToLeft(rtl);
    row->sizeToFitWidth(300);
    // Baselines are measured from each label's own top, so the y offset is added before comparing.
    // The larger font has the deeper baseline and stays at y = 0, while the small label is pushed
    // down to meet it.
    EXPECT_DOUBLE_EQ(small->frame().y + small->firstBaseline(), big->frame().y + big->firstBaseline());
    EXPECT_EQ(big->frame().y, 0);
    // The row must hold the deepest part below the shared baseline, whichever label it belongs to.
    // If the big label were 30 high with its baseline at 23 and the small one 14 with 11, that
    // part would be max(7, 3) = 7 and the row 30 high.
    const double below = std::max(big->frame().height - big->firstBaseline(),
                                  small->frame().height - small->firstBaseline());
    EXPECT_DOUBLE_EQ(row->frame().height, big->firstBaseline() + below);
    // The small label was added first, so it starts the row: at x = 0 from left to right, and
    // against the right edge of the 300 wide row when mirrored.
    EXPECT_EQ(small->frame().x, rtl ? 300 - small->frame().width : 0);
  }
}

TEST(ParagraphLabelLayout, WrapsLongWordsAndKeepsMarkupLiteral) {
  Application::shared();
  // The height of one line, used as the unit for the wrapped and the empty label.
  const double line = paragraphLabel("short")->heightForWidth(300);
  EXPECT_GT(line, 0);
  auto word = paragraphLabel(std::string(400, 'W'));
  EXPECT_GT(word->heightForWidth(300), 5 * line) << "an unbroken word wraps anywhere";
  // The frame is set before lineCount is asked, so that the lines are those of a 300 wide label.
  word->setFrameSize({300, word->heightForWidth(300)});
  EXPECT_GT(word->lineCount(), 5);
  auto markup = paragraphLabel("<b>x</b>");
  // Had the tags been read as markup, the width would be that of a lone x. The natural width is
  // rounded up to a whole number.
  EXPECT_EQ(markup->naturalWidth(), std::ceil(textWidth("<b>x</b>", markup->font())));
  // An empty label still takes up one line, so a layout does not jump when text arrives.
  EXPECT_EQ(paragraphLabel("")->heightForWidth(100), line);
  EXPECT_EQ(markup->accessibilityLabel(), "<b>x</b>");
}

TEST(ScrollAreaLayout, ScrollsATallDocument) {
  Application::shared();
  ScrollArea area;
  area.setFrameSize({200, 100});
  area.setDocumentView(block(200, 350));
  EXPECT_TRUE(area.showsVerticalScroller());
  // The furthest offset is what does not fit: 350 - 100 = 250. The second document, at 60, fits in
  // 100 and needs no scroller.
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
  // Read without processing events in between, so the callback must have run during sendHover.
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
  // Asking for the keyboard is refused until setAllowsKey(true); the request is made again after
  // that.
  panel.makeKey();
  EXPECT_FALSE(panel.isKey()) << "not allowed";
  panel.setAllowsKey(true);
  EXPECT_TRUE(panel.isVisible()) << "still shown after the flags changed";
  panel.makeKey();
  testing::processEvents();
  EXPECT_TRUE(panel.isKey());
  ASSERT_TRUE(testing::pressKey({36, "\r", 0}));
  EXPECT_EQ(returns, 1);
  // A different key must also be delivered, hence the ASSERT, yet leave the count at 1.
  ASSERT_TRUE(testing::pressKey({38, "a", 0}));
  EXPECT_EQ(returns, 1);
  // Alpha is clamped to 0 to 1: 1.5 is stored as 1 and -1 as 0.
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
  // Sampled an eighth of the way in at half height, to read the bezel's face instead of the title.
  const Color middle = picture.pixel(picture.pixelWidth() / 8, picture.pixelHeight() / 2);
  EXPECT_GT(middle.blue, 0.8);
  EXPECT_LT(middle.red, 0.3);
}

// A white backdrop for what sits on it.
class Backdrop : public View {
 public:
  using View::View;

 protected:
  void draw(Graphics& g) override { g.fillRect(bounds(), {1, 1, 1, 1}); }
};

// A control's alpha reaches all it draws, so it fades with the view it sits on.
TEST(PushButtonLook, AlphaFadesTheWholeButton) {
  Application::shared();
  auto backdrop = std::make_shared<Backdrop>(Rect{0, 0, 200, 60});
  auto button = std::make_shared<PushButton>("Update Now");
  button->setAccentBezel(true);
  button->setFrame({10, 10, button->frame().width, button->frame().height});
  backdrop->addSubview(button);
  // The 10 is the button's origin in the backdrop, since the pixel is read from the backdrop's
  // picture and not the button's own.
  const int x = static_cast<int>(10 + button->frame().width / 8);
  const int y = static_cast<int>(10 + button->frame().height / 2);
  struct Case {
    double alpha;
    double minRed, maxRed;  // of the bezel's face over white
  };
  // White has red 1 and the accent face little, so red rises as the button fades: a face of 0.1 at
  // half alpha gives 0.5 × 0.1 + 0.5 = 0.55. Full alpha comes again last to show that fading to 0
  // can be undone.
  const Case cases[] = {{1, 0, 0.3}, {0.5, 0.45, 0.85}, {0, 0.98, 1}, {1, 0, 0.3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alpha);
    button->setAlpha(c.alpha);
    const Color face = backdrop->render().pixel(x, y);
    EXPECT_GE(face.red, c.minRed);
    EXPECT_LE(face.red, c.maxRed);
  }
}

}  // namespace
}  // namespace ostrel::ui
