/*
 * Checks the uninstall progress panel from its arithmetic up to its rendered pixels. Plain
 * functions come first: the share of completed steps, the track and fill rectangles, and the
 * spacing before an ellipsis. The panel tests then present steps or failures and pump the event
 * queue before reading frames, labels and focus. One panel object carries on through a test,
 * because its position and its claim on the keyboard depend on what was shown before. Saved
 * pictures are checked only for having been written, not for their content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panels/UninstallProgressPanel.h"
#include "panels/tests/PanelsTestSupport.h"
#include "platform/ui/Application.h"
#include "platform/ui/Testing.h"
#include "platform/ui/Window.h"

namespace ostrel::panels {
namespace {

TEST(UninstallProgressValueTest, ShareOfCompletedSteps) {
  // The value counts finished steps, not the current one: step 2 of 3 has one step behind it and
  // gives 1/3. Steps outside the range clamp, so 4 of 3 gives 1 and -2 of 3 gives 0, and a total
  // of 0 must not divide: 5 of 0 gives 1.
  struct Case {
    long step, total;
    double value;
  };
  for (const Case& c : std::vector<Case>{{1, 3, 0}, {2, 3, 1.0 / 3}, {3, 3, 2.0 / 3}, {4, 3, 1}, {0, 3, 0},
                                         {1, 1, 0}, {5, 0, 1}, {-2, 3, 0}}) {
    EXPECT_DOUBLE_EQ(uninstallProgressValue(c.step, c.total), c.value) << c.step << " of " << c.total;
  }
}

TEST(UninstallProgressValueTest, FillAnchorsAtTheLeadingEdge) {
  // The track is 6 high and centred in the 20 high bounds, so its y is (20 - 6) / 2 = 7. A third
  // of 300 is 100 wide; from the right that starts at 10 + 300 - 100 = 210.
  const ui::Rect b{10, 0, 300, 20};
  EXPECT_EQ(uninstallProgressTrack(b), (ui::Rect{10, 7, 300, 6}));
  EXPECT_EQ(uninstallProgressFill(b, 1.0 / 3, 0, 1, false), (ui::Rect{10, 7, 100, 6}));
  EXPECT_EQ(uninstallProgressFill(b, 1.0 / 3, 0, 1, true), (ui::Rect{210, 7, 100, 6}));
  EXPECT_EQ(uninstallProgressFill(b, 2, 0, 1, false).width, 300);   // clamped
  EXPECT_EQ(uninstallProgressFill(b, -1, 0, 1, false).width, 0);
  EXPECT_EQ(uninstallProgressFill(b, 0.5, 1, 1, false).width, 0);   // empty range
}

TEST(UninstallProgressValueTest, EllipsisStaysWithItsSpace) {
  using P = CRUninstallProgressPanel;
  // The plain space before an ellipsis becomes a no-break space, so a line wrap cannot leave the
  // ellipsis alone on the next line. Each occurrence is replaced, and text without that space
  // stays as it is.
  EXPECT_EQ(P::keepEllipsisAttached("Preparing uninstall \u2026"), "Preparing uninstall\u00a0\u2026");
  EXPECT_EQ(P::keepEllipsisAttached("a \u2026 b \u2026"), "a\u00a0\u2026 b\u00a0\u2026");
  EXPECT_EQ(P::keepEllipsisAttached("being removed\u2026"), "being removed\u2026");
  EXPECT_EQ(P::keepEllipsisAttached(""), "");
}

class UninstallProgressPanelTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::Application::shared(); }
  void showStep(long step, const std::optional<std::string>& note = std::nullopt, bool rtl = false) {
    panel.showStep(step, 3, "Corvale is being uninstalled", "Preparing uninstall \u2026",
                   "Step " + std::to_string(step) + " of 3", note, rtl);
    ui::testing::processEvents();
  }
  // Declared before the panel, so it is set up first and outlives it.
  testing::LocalizedBundle bundle;
  CRUninstallProgressPanel panel;
};

TEST_F(UninstallProgressPanelTest, StepsCentreOnceThenKeepTheTopEdge) {
  EXPECT_FALSE(panel.isPresenting());
  showStep(1);
  ASSERT_TRUE(panel.isPresenting());
  // A copy of the frame, kept to compare with the later steps.
  const ui::Rect first = panel.panel()->frame();
  EXPECT_EQ(first.width, 440);
  const ui::Rect v = ui::screens().front().visibleFrame;
  EXPECT_NEAR(first.x + first.width / 2, v.x + v.width / 2, 1);
  EXPECT_NEAR(first.y + first.height / 2, v.y + v.height / 2, 1);
  EXPECT_EQ(panel.labels().size(), 3u);  // no note line
  EXPECT_DOUBLE_EQ(panel.bar()->value(), 0);
  EXPECT_EQ(panel.labels()[1]->text(), "Preparing uninstall\u00a0\u2026");
  EXPECT_EQ(panel.panel()->accessibilityLabel(), "Corvale is being uninstalled");

  // The note adds a fourth label and makes the panel taller. The y must not move, so the growth
  // goes downwards from a fixed top edge.
  showStep(3, "Corvale closes by itself during this step. The driver is gone completely after the next "
              "restart of this Mac.");
  EXPECT_EQ(panel.labels().size(), 4u);
  EXPECT_DOUBLE_EQ(panel.bar()->value(), 2.0 / 3);
  const ui::Rect third = panel.panel()->frame();
  EXPECT_EQ(third.y, first.y);
  EXPECT_GT(third.height, first.height);
  EXPECT_TRUE(panel.panel()->render(2).savePng(testing::picturePath("uninstall-step3.png")));
  // An empty note counts as no note: the fourth label goes away again.
  showStep(2, std::string());
  EXPECT_EQ(panel.labels().size(), 3u);

  panel.dismiss();
  EXPECT_FALSE(panel.isPresenting());
  // Dismissing forgets the kept top edge, so the next step is centred afresh for its own height.
  showStep(2);
  EXPECT_NEAR(panel.panel()->frame().y + panel.panel()->frame().height / 2, v.y + v.height / 2, 1);
}

// The failure view takes the keyboard so Return presses Close; a step after it gives it up.
TEST_F(UninstallProgressPanelTest, FailureIsKeyAndReturnCloses) {
  showStep(2);
  EXPECT_FALSE(panel.panel()->allowsKey());
  panel.showFailureTitle("Uninstall did not complete", "Corvale remains installed.\n\nCode: 3", "Close", false);
  ui::testing::processEvents(std::chrono::milliseconds(20));
  EXPECT_TRUE(panel.panel()->allowsKey());
  EXPECT_TRUE(panel.panel()->isKey());
  EXPECT_TRUE(panel.panel()->render(2).savePng(testing::picturePath("uninstall-failure.png")));
  showStep(3);
  EXPECT_FALSE(panel.panel()->allowsKey());
  EXPECT_FALSE(panel.panel()->isKey());

  // A second failure after a step shows that the panel can take the keyboard again after giving it
  // up.
  panel.showFailureTitle("Uninstall did not complete", "Code: 3", "Close", false);
  ui::testing::processEvents(std::chrono::milliseconds(20));
  EXPECT_TRUE(panel.panel()->isKey());
  EXPECT_TRUE(panel.closeButton()->hasFocus());
  ASSERT_TRUE(ui::testing::pressKey({}, ui::testing::NamedKey::Return));
  // The key equivalent clicks as a user sees it: down, then up a moment later.
  EXPECT_TRUE(testing::runUntil([&] { return !panel.isPresenting(); }, std::chrono::seconds(2)));
}

// Japanese falls back to a CJK face taller than the interface font: every
// label must stand as tall as its text lays out, inside the panel.
TEST_F(UninstallProgressPanelTest, JapaneseLabelsHoldTheirLaidOutText) {
  // Measures each text again in the label's own font, wrapped at the width the label really got,
  // so a label sized for a shorter face fails here. Only the lower edge is held against the panel
  // height.
  auto expectLabelsHoldTheirText = [&](const char* what) {
    const double panelHeight = panel.panel()->frame().height;
    for (const auto& label : panel.labels()) {
      const ui::Rect frame = label->frame();
      EXPECT_GE(frame.height, ui::wrappedTextSize(label->text(), label->font(), frame.width).height)
          << what << ": " << label->text();
      EXPECT_LE(frame.y + frame.height, panelHeight) << what << ": " << label->text();
    }
  };
  panel.showStep(3, 3, "Corvale をアンインストールしています", "ドライバを削除しています\u2026", "手順 3/3",
                 "この手順の途中で Corvale は自動的に終了します。ドライバは、次にこの Mac を再起動したあとで完全に削除されます。",
                 false);
  ui::testing::processEvents();
  expectLabelsHoldTheirText("step");
  EXPECT_TRUE(panel.panel()->render(2).savePng(testing::picturePath("uninstall-step3-ja.png")));
  panel.showFailureTitle("アンインストールを完了できませんでした", "コード: 3", "閉じる", false);
  ui::testing::processEvents();
  expectLabelsHoldTheirText("failure");
  EXPECT_TRUE(panel.panel()->render(2).savePng(testing::picturePath("uninstall-failure-ja.png")));
}

// Right to left: the icon at the right edge, texts right-aligned, the bar filling from the right.
TEST_F(UninstallProgressPanelTest, RightToLeftMirrors) {
  panel.showStep(2, 3, "جارٍ إزالة Corvale", "تأكيد بكلمة مرور المسؤول", "الخطوة 2 من 3", std::nullopt, true);
  ui::testing::processEvents();
  const ui::Rect icon = panel.icon()->frame();
  EXPECT_GT(icon.x, 440 / 2);
  EXPECT_EQ(panel.labels()[0]->alignment(), ui::TextAlignment::Right);
  EXPECT_TRUE(panel.bar()->isRightToLeft());
  // Step 2 of 3 fills a third of the bar, from the right. Five pixels in from the right is
  // therefore fill and five from the left is bare track; the middle row is sampled because the
  // track is thinner than the bar.
  const ui::Image bar = panel.bar()->render(1);
  const int y = bar.pixelHeight() / 2;
  const ui::Color right = bar.pixel(bar.pixelWidth() - 5, y), left = bar.pixel(5, y);
  EXPECT_GT(right.blue, 0.8);  // accent
  EXPECT_LT(right.red, 0.3);
  // Grey has nearly equal channels, so a small blue minus red tells the track from the accent
  // whatever its brightness.
  EXPECT_LT(left.blue - left.red, 0.2);  // the grey track
  EXPECT_TRUE(panel.panel()->render(2).savePng(testing::picturePath("uninstall-step2-ar.png")));
}

}  // namespace
}  // namespace ostrel::panels
