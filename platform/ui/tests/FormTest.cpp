#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/ui/BoxLayout.h"
#include "platform/ui/FormControls.h"
#include "platform/ui/SavePanel.h"
#include "platform/ui/Testing.h"

namespace {

using namespace ostrel::ui;

std::shared_ptr<View> fixedView(double w, double h) { return std::make_shared<View>(Rect{0, 0, w, h}); }

// A row: spacers share the free width, a custom gap replaces the spacing after
// one view, a hidden view and its gap take no room, and right to left mirrors
// every frame inside the stack.
TEST(BoxStackTest, RowSharesFreeWidthAndMirrorsRightToLeft) {
  auto row = std::make_shared<BoxStack>(BoxStack::Axis::Horizontal, 8);
  row->setAlignment(BoxStack::Alignment::Center);
  row->setInsets({4, 10, 4, 10});
  auto a = fixedView(40, 20), hidden = fixedView(30, 30), spacer = fixedView(0, 0), b = fixedView(60, 10);
  row->addArranged(a);
  row->addArranged(hidden);
  row->addArranged(spacer, Arrangement::spacer());
  row->addArranged(b);
  row->setCustomSpacing(3, *a);
  hidden->setHidden(true);
  EXPECT_EQ(row->fittingSize(), (Size{10 + 40 + 3 + 0 + 8 + 60 + 10, 28}));
  row->setFrame({0, 0, 300, 28});
  row->layoutNow();
  EXPECT_EQ(a->frame(), (Rect{10, 4, 40, 20}));
  EXPECT_EQ(spacer->frame().x, 53);
  EXPECT_EQ(b->frame(), (Rect{230, 9, 60, 10}));
  row->setRightToLeft(true);
  EXPECT_EQ(a->frame(), (Rect{250, 4, 40, 20}));
  EXPECT_EQ(b->frame(), (Rect{10, 9, 60, 10}));
}

// A column: leading views keep their width at the leading edge, filling views
// take the inner width, a wrapping label is measured at its width, and the
// fitting width honours the minimum.
TEST(BoxStackTest, ColumnFillsWrapsAndKeepsMinimumWidth) {
  auto column = std::make_shared<BoxStack>(BoxStack::Axis::Vertical, 8);
  column->setInsets({36, 24, 18, 24});
  column->setMinimumWidth(480);
  auto leading = fixedView(100, 20), filled = fixedView(10, 30);
  auto label = std::make_shared<Label>(std::string(60, 'w') + " " + std::string(60, 'w'));
  label->setLineBreak(LineBreak::WordWrap);
  column->addArranged(leading);
  column->addArranged(filled, Arrangement::filling());
  column->addArranged(label, Arrangement::filling());
  column->setCustomSpacing(18, *leading);
  column->setPreferredWrapWidth(*label, 300);
  const Size fit = column->fittingSize();
  EXPECT_GE(fit.width, 480);
  column->setFrame({0, 0, 480, fit.height});
  column->layoutNow();
  EXPECT_EQ(leading->frame(), (Rect{24, 36, 100, 20}));
  EXPECT_EQ(filled->frame(), (Rect{24, 74, 432, 30}));
  EXPECT_EQ(label->frame().width, 432);
  EXPECT_GT(label->frame().height, lineHeight(label->font()) * 1.5);  // wrapped
  EXPECT_DOUBLE_EQ(fit.height, label->frame().maxY() + 18);
  column->setRightToLeft(true);
  EXPECT_EQ(leading->frame().x, 480 - 24 - 100);

  // A filling view wider than the minimum widens the column.
  column->addArranged(fixedView(700, 10), Arrangement::filling());
  EXPECT_EQ(column->fittingSize().width, 24 + 700 + 24);
}

TEST(FormControlsTest, PopUpItemsCarryCodesAndSeparatorsCannotBeChosen) {
  ItemPopUpButton popUp;
  popUp.addItem("System Language (English)");
  popUp.addSeparator();
  popUp.addItem("Deutsch", "de");
  EXPECT_EQ(popUp.itemCount(), 3);
  EXPECT_FALSE(popUp.itemCode(0));
  EXPECT_TRUE(popUp.isSeparator(1));
  EXPECT_FALSE(popUp.itemCode(1));
  EXPECT_EQ(popUp.itemCode(2), "de");
  EXPECT_FALSE(popUp.itemCode(7));
  int actions = 0;
  popUp.setAction([&](PopUpButton& p) {
    ++actions;
    EXPECT_EQ(p.selectedIndex(), 2);
  });
  popUp.selectItem(0);
  EXPECT_EQ(actions, 0);  // only the user's choice acts
  popUp.chooseItem(1);
  EXPECT_EQ(actions, 0);
  popUp.chooseItem(2);
  EXPECT_EQ(actions, 1);
}

TEST(FormControlsTest, ToolTipsLinksAndDirection) {
  LinkButton link("support@example.com");
  int clicks = 0;
  link.setAction([&](LinkButton&) { ++clicks; });
  link.performClick();
  EXPECT_EQ(clicks, 1);
  EXPECT_GT(naturalSize(link).width, textWidth("support@example.com", Font::system(13)) * 0.8);
  setToolTip(link, "Open a new email");
  EXPECT_EQ(toolTip(link), "Open a new email");
  setToolTip(link, "");
  EXPECT_EQ(toolTip(link), "");
  setLayoutRightToLeft(link, true);
  EXPECT_TRUE(isLayoutRightToLeft(link));
}

// The save panel does not block: begin returns at once; saving or cancelling
// runs the completion once, from the event loop, with the path or nothing.
TEST(SavePanelTest, CompletionRunsOnceWithThePathOrNothing) {
  for (const bool saving : {true, false}) {
    SavePanel panel({"Save Report", "Made locally.", "Save Report", "/tmp", "name.txt", "Plain text (*.txt)",
                     "txt"});
    EXPECT_GT(panel.size().width, 0);
    int calls = 0;
    std::optional<std::string> chosen;
    panel.begin([&](std::optional<std::string> path) {
      ++calls;
      chosen = path;
    });
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(SavePanel::current(), &panel);
    panel.setFrameOrigin({40, 60});
    if (saving) panel.save("/tmp/corvale-save-panel-test.txt");
    else panel.cancel();
    EXPECT_EQ(calls, 0);
    ostrel::ui::testing::processEvents(std::chrono::milliseconds(20));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(panel.isVisible());
    EXPECT_EQ(SavePanel::current(), nullptr);
    EXPECT_EQ(chosen, saving ? std::optional<std::string>("/tmp/corvale-save-panel-test.txt") : std::nullopt);
  }
}

}  // namespace
