/*
 * Drives the onboarding views directly, calling their pointer methods with coordinates instead of
 * sending window events. It covers label widths, the mirrored menu panel, the stage's targets and
 * cursor, the progress dots and the overlay shown while Corvale is off. Positions in the tests
 * follow from the layouts built here, so changing a row height or an offset moves the points that
 * have to be hit.
 */
#include "onboarding/OnboardingViews.h"

#include <gtest/gtest.h>

#include <cmath>

#include "menu/Rows.h"
#include "onboarding/OnboardingController.h"
#include "onboarding/tests/OnboardingTestSupport.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/WindowInput.h"

namespace ostrel::onboarding {
namespace {

class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)testing::kOffscreen;
    ui::Application::shared();
  }
};

// The balanced width is the smallest whole number that keeps the label's height. One point less
// must add a line, which shows as a greater height.
TEST_F(ViewsTest, BalancedWidthOfOneLineIsItsOwnWidth) {
  CorvaleOnboardingTextLabel label("Corvale lives in your menu bar.");
  label.setFont(ui::Font::system(14.5));
  const double w = balancedLabelWidth(label, 740);
  EXPECT_LT(w, 740);
  EXPECT_EQ(w, std::floor(w));
  EXPECT_EQ(label.heightForWidth(w), label.heightForWidth(740));
  EXPECT_GT(label.heightForWidth(w - 1), label.heightForWidth(740));
}

// For two lines the result is narrower than the limit: words move from the first line to the
// second until a further step would need a third line.
TEST_F(ViewsTest, BalancedWidthOfTwoLinesEvensThem) {
  CorvaleOnboardingTextLabel label("Your keys control the Mac again. Switch Corvale back on to continue here.");
  label.setFont(ui::Font::system(13));
  const double w = balancedLabelWidth(label, 312);
  EXPECT_EQ(label.heightForWidth(w), label.heightForWidth(312));
  EXPECT_LT(w, 312);
  EXPECT_GT(label.heightForWidth(w - 1), label.heightForWidth(312));
}

// A panel with four rows of 26 points, which puts Alpha at y 0, Beta at 26, the disabled item at
// 52 and the submenu root at 78. The tests hit them at y 5, 30, 60 and 85.
struct PanelFixture {
  PanelFixture() {
    a = std::make_shared<ui::MenuItem>("Alpha");
    // The actions hold this fixture's address, so the fixture must stay where it was constructed
    // and not be copied or moved.
    a->setAction([this](ui::MenuItem&) { ++aRuns; });
    b = std::make_shared<ui::MenuItem>("Beta");
    b->setAction([this](ui::MenuItem&) { ++bRuns; });
    off = std::make_shared<ui::MenuItem>("Off");
    off->setEnabled(false);
    root = std::make_shared<ui::MenuItem>("Target Device");
    panel = std::make_shared<CorvaleOnboardingMenuPanel>(ui::Rect{0, 0, 280, 104});
    double y = 0;
    for (const auto& item : {a, b, off}) {
      auto row = std::make_shared<menu::CorvaleMenuActionRow>(item);
      row->setFrame({0, y, 280, 26});
      panel->setRowItem(row.get(), item);
      panel->addRow(row);
      y += 26;
    }
    auto rootRow = std::make_shared<menu::CorvaleSubmenuRootRow>("Target Device", false);
    rootRow->setFrame({0, y, 280, 26});
    panel->setRowItem(rootRow.get(), root);
    // The row is built from a title alone. The panel needs both calls to link it to its item and
    // to treat it as a root.
    panel->setRootItem(rootRow.get(), root);
    panel->addRow(rootRow);
  }
  // Relies on the subviews keeping the order in which the rows were added.
  ui::View* row(int i) const { return panel->subviews()[i].get(); }
  std::shared_ptr<ui::MenuItem> a, b, off, root;
  std::shared_ptr<CorvaleOnboardingMenuPanel> panel;
  int aRuns = 0, bRuns = 0;
};

TEST_F(ViewsTest, PanelRunsARowOnlyWhenPressedAndReleasedOnIt) {
  PanelFixture f;
  int presses = 0;
  std::vector<ui::View*> pressed;
  f.panel->setRowPressHandler([&] { ++presses; });
  f.panel->setRowPressedHandler([&](ui::View* row) { pressed.push_back(row); });
  f.panel->pressAt({10, 5});
  EXPECT_EQ(f.panel->pressed(), f.row(0));
  // y 30 is on Beta while the press began on Alpha, so neither action may run and the press is
  // forgotten.
  f.panel->releaseAt({10, 30});
  EXPECT_EQ(f.aRuns + f.bRuns, 0);
  EXPECT_TRUE(pressed.empty());
  EXPECT_EQ(f.panel->pressed(), nullptr);
  f.panel->pressAt({10, 30});
  f.panel->releaseAt({10, 31});
  EXPECT_EQ(f.bRuns, 1);
  EXPECT_EQ(pressed, std::vector<ui::View*>{f.row(1)});
  // The press handler counts both presses, including the one released elsewhere; the pressed
  // handler above reported just the completed click.
  EXPECT_EQ(presses, 2);
  // Clicks on a row never reach the row's own subviews.
  EXPECT_EQ(f.panel->hitTest({10, 5}), f.panel.get());
}

TEST_F(ViewsTest, PanelDisabledRowsAndRoots) {
  PanelFixture f;
  EXPECT_FALSE(f.panel->highlightsRow(f.row(2)));
  // A disabled row yields no item and no highlight, yet further down it still counts as hovered.
  EXPECT_EQ(f.panel->itemAt({10, 60}), nullptr);
  EXPECT_EQ(f.panel->itemAt({10, 5}), f.a);
  EXPECT_EQ(f.panel->itemAt({10, 500}), nullptr);
  EXPECT_TRUE(f.panel->highlightsRow(f.row(0)));
  EXPECT_TRUE(f.panel->highlightsRow(f.row(3)));
  // Disabled after the panel was built: the panel has to look at the item's current state and not
  // at a copy from setup.
  f.root->setEnabled(false);
  EXPECT_FALSE(f.panel->highlightsRow(f.row(3)));
  EXPECT_EQ(f.panel->rowAt({10, 85}), f.row(3));
  EXPECT_EQ(f.panel->actionRowAt({10, 85}), nullptr);
  EXPECT_EQ(f.panel->rowForItem(f.b.get()), f.row(1));
  f.panel->pointerMoved({10, 60});
  EXPECT_EQ(f.panel->hovered(), f.row(2));
  f.panel->pointerExited();
  EXPECT_EQ(f.panel->hovered(), nullptr);
  ui::View* clicked = nullptr;
  f.panel->setRootClickHandler([&](ui::View* row) { clicked = row; });
  // The root's item is still disabled here, and the click is reported all the same.
  f.panel->pressAt({10, 85});
  f.panel->releaseAt({10, 85});
  EXPECT_EQ(clicked, f.row(3));
}

TEST_F(ViewsTest, StageHandOverTargetsButNotUnderTheOverlay) {
  auto c = CorvaleOnboardingController::create(std::nullopt, Motion::Full);
  for (unsigned i = 0; i < 3; ++i) c->showNext();
  c->addTarget({100, 100, 50, 50}, TargetKind::F11, 0);  // moved by (70, 80)
  auto* stage = c->stageHost();
  // The offset moves the target to (170, 180), so (180, 190) lies 10 points inside it.
  stage->pointerMoved({180, 190});
  EXPECT_EQ(ui::cursorShown(*stage), ui::CursorShape::PointingHand);
  stage->pointerMoved({10, 10});
  EXPECT_EQ(ui::cursorShown(*stage), ui::CursorShape::Arrow);
  // A click outside targets and menus goes to a window drag.
  EXPECT_FALSE(stage->pressAt({10, 10}));
  EXPECT_TRUE(stage->pressAt({180, 190}));
  stage->released();

  // Turning the volume off blocks the stage. The same point that gave the hand before must now
  // give the arrow.
  auto off = std::make_shared<CorvaleOnboardingState>();
  off->volumeEnabled = false;
  c->noteMenuState(off);
  ASSERT_TRUE(c->stageBlocked());
  stage->pointerMoved({180, 190});
  EXPECT_EQ(ui::cursorShown(*stage), ui::CursorShape::Arrow);
  c->closeForQuit();
}

// Without a controller the two queries answer false. The remaining calls have no result to compare
// and just have to return.
TEST_F(ViewsTest, StageWithoutControllerIgnoresTheMouse) {
  CorvaleOnboardingStageView stage({0, 0, 836, 460});
  EXPECT_FALSE(stage.hitsTarget({1, 1}));
  EXPECT_FALSE(stage.pressAt({1, 1}));
  stage.draggedTo({2, 2});
  stage.released();
  stage.pointerMoved({3, 3});
  stage.pointerExited();
}

TEST_F(ViewsTest, DotsDrawTheCurrentOneBlue) {
  CorvaleOnboardingDotsView dots({0, 0, 200, 20});
  dots.setCount(9);
  dots.setCurrent(2);
  const ui::Image image = dots.render(1);
  // Nine dots of 8 points at a distance of 16 take 136 of the 200 points, leaving 32 on both
  // sides. Dot 2 starts at 32 + 32, and 4 more is its middle.
  const ui::Color current = image.pixel(32 + 32 + 4, 10);
  EXPECT_NEAR(current.red, 10.0 / 255, 0.02);
  EXPECT_NEAR(current.green, 132.0 / 255, 0.02);
  EXPECT_NEAR(current.blue, 1.0, 0.02);
  const ui::Color other = image.pixel(32 + 4, 10);
  EXPECT_NEAR(other.alpha, 0.18, 0.03);
  // Red keeps its full value next to an alpha of 0.18, so pixels are read with unmultiplied
  // colours.
  EXPECT_NEAR(other.red, 29.0 / 255, 0.03);
  // Between dots nothing is drawn.
  EXPECT_NEAR(image.pixel(32 + 12, 10).alpha, 0, 0.01);
}

TEST_F(ViewsTest, OverlayTextsAndButton) {
  int runs = 0;
  CorvaleOnboardingDisabledView overlay({0, 0, 836, 460}, "Corvale is off", "Body text here.", "Enable Corvale again",
                                        [&] { ++runs; });
  // The panel is centred on the stage: (836 - 360) / 2 = 238 and (460 - 150) / 2 = 155.
  EXPECT_EQ(overlay.panel()->frame(), (ui::Rect{238, 155, 360, 150}));
  EXPECT_EQ(overlay.titleLabel()->frame(), (ui::Rect{16, 20, 328, 22}));
  EXPECT_EQ(overlay.bodyLabel()->frame().y, 48);
  EXPECT_EQ(overlay.button()->frame().maxY(), 132);
  // 180 is half the panel's width; the tolerance allows the button to sit on whole points.
  EXPECT_NEAR(overlay.button()->frame().x + overlay.button()->frame().width / 2, 180, 0.5);
  overlay.button()->performClick();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace ostrel::onboarding
