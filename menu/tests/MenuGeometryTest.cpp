#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "menu/MenuGeometry.h"
#include "menu/MenuWidths.h"

namespace ostrel::menu {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using menu::Rect;

// A 1920x1080 screen with a 25 pt bar on top: visible top at 1055.
const Rect kVisible{0, 0, 1920, 1055};

TEST(LayerBoundary, FlipsAboutThePrimaryHeightBothWays) {
  const ui::Rect layer{100, 30, 200, 50};
  const Rect up = toScreenRect(layer, 1080);
  EXPECT_EQ(up, (Rect{100, 1000, 200, 50}));
  EXPECT_EQ(toLayerRect(up, 1080), layer);
  const ui::Point p = toLayerPoint(1500, 1050, 1080);
  EXPECT_EQ(p, (ui::Point{1500, 30}));
}

struct SideCase {
  const char* name;
  double L, R, VL, VR, N;
  bool P;
  bool left;
};

class SideDecision : public ::testing::TestWithParam<SideCase> {};

TEST_P(SideDecision, Decides) {
  const SideCase& c = GetParam();
  EXPECT_EQ(submenuSideOpensLeft(c.L, c.R, c.VL, c.VR, c.N, c.P), c.left) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SideDecision,
    ::testing::Values(
        // Right space = 1000 - 600 - 8 = 392.
        SideCase{"right_fits_exactly", 200, 600, 0, 1000, 392, true, false},
        SideCase{"right_short_left_fits", 500, 900, 0, 1000, 300, false, true},
        // Right 1000-900-8 = 92, left 100-0-8 = 92.4: differ by 0.4 -> preference.
        SideCase{"tie_within_half_keeps_preference_left", 100.4, 900, 0, 1000, 500, true, true},
        SideCase{"tie_within_half_keeps_preference_right", 100.4, 900, 0, 1000, 500, false, false},
        // Left 100.5-8 = 92.5, right 92: differ by 0.5 -> larger (left).
        SideCase{"larger_by_half_wins", 100.5, 900, 0, 1000, 500, false, true},
        SideCase{"larger_right_wins", 50, 850, 0, 1000, 500, true, false},
        SideCase{"nan_edge_keeps_preference", kNaN, 900, 0, 1000, 10, true, true},
        SideCase{"infinite_visible_keeps_preference", 100, 200, 0, kInf, 10, true, true},
        SideCase{"L_not_below_R_keeps_preference", 300, 300, 0, 1000, 10, true, true},
        SideCase{"empty_visible_keeps_preference", 100, 200, 500, 500, 10, true, true},
        SideCase{"zero_need_keeps_preference", 100, 200, 0, 1000, 0, true, true},
        SideCase{"nan_need_keeps_preference", 100, 200, 0, 1000, kNaN, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SidePreference, RightHalfOrBadInputPrefersLeft) {
  EXPECT_TRUE(prefersOpenLeft({1800, 1055, 30, 25}, kVisible));
  EXPECT_TRUE(prefersOpenLeft({945, 1055, 30, 25}, kVisible));  // centre exactly in the middle
  EXPECT_FALSE(prefersOpenLeft({100, 1055, 30, 25}, kVisible));
  EXPECT_TRUE(prefersOpenLeft({kNaN, 0, 30, 25}, kVisible));
  EXPECT_TRUE(prefersOpenLeft({100, 0, 30, 25}, {0, 0, 0, 100}));
}

struct PlanCase {
  const char* name;
  Rect button;
  std::optional<Rect> visible;
  double menuWidth, widest;
  bool preference;
  double x, y;
  bool left;
};

class PopupPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PopupPlanTest, Plans) {
  const PlanCase& c = GetParam();
  const PopupPlan plan = planStatusMenuPopup(c.button, c.visible, c.menuWidth, c.widest, c.preference);
  EXPECT_DOUBLE_EQ(plan.placement.x, c.x) << c.name;
  EXPECT_DOUBLE_EQ(plan.placement.y, c.y) << c.name;
  EXPECT_EQ(plan.opensLeft, c.left) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PopupPlanTest,
    ::testing::Values(
        // Status item in the bar (above the visible top): 5 below the visible top, pushed in.
        PlanCase{"bar_button_top_right", {1880, 1055, 30, 25}, kVisible, 360, 490, true, 1560, 1050, true},
        PlanCase{"button_exactly_at_visible_top", {500, 1055, 30, 25}, kVisible, 360, 490, false, 500, 1050, false},
        PlanCase{"lower_button_5_below_it", {500, 700, 30, 25}, kVisible, 360, 490, false, 500, 695, false},
        PlanCase{"clamped_to_visible_left", {-20, 700, 30, 25}, kVisible, 360, 490, false, 0, 695, false},
        // Right half prefers left, but 1920 - (900+360) - 8 = 652 >= 490 + 24: right.
        PlanCase{"right_half_still_right_when_it_fits", {1000, 1055, 30, 25}, kVisible, 360, 490, true, 1000, 1050, false},
        PlanCase{"wider_than_visible_at_left_edge_opens_right", {300, 1055, 30, 25}, Rect{0, 0, 800, 1055}, 900, 490, true, 0, 1050, false},
        PlanCase{"no_screen_keeps_button_and_preference", {300, 1055, 30, 25}, std::nullopt, 360, 490, true, 300, 1055, true},
        PlanCase{"unusable_visible_keeps_button", {300, 1055, 30, 25}, Rect{0, 0, kNaN, 1055}, 360, 490, true, 300, 1055, true},
        PlanCase{"empty_visible_keeps_button", {300, 1055, 30, 25}, Rect{0, 0, 0, 1055}, 360, 490, false, 300, 1055, false},
        PlanCase{"narrow_menu_counts_as_one", {1919.5, 700, 1, 1}, kVisible, 0, 0, false, 1919, 695, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PopupPlan, NonFiniteButtonYKeepsIt) {
  const PopupPlan plan = planStatusMenuPopup({100, kNaN, 30, 25}, kVisible, 360, 490, false);
  EXPECT_TRUE(std::isnan(plan.placement.y));
  EXPECT_DOUBLE_EQ(plan.placement.x, 100);
}

TEST(RootPlacement, MovesOnlyWhenOffByMoreThanHalf) {
  // A 360x400 menu whose top is at the limit (1050).
  const Rect atPlace{1000, 650, 360, 400};
  EXPECT_FALSE(enforcedRootMenuOrigin(atPlace, kVisible, 1000.4));
  EXPECT_FALSE(enforcedRootMenuOrigin(atPlace, kVisible, std::nullopt));
  EXPECT_EQ(enforcedRootMenuOrigin(atPlace, kVisible, 1010), (ui::Point{1010, 650}));
  // Top 0.5 above the limit stays; more is pulled down to limit - height.
  EXPECT_FALSE(enforcedRootMenuOrigin({1000, 650.5, 360, 400}, kVisible, std::nullopt));
  EXPECT_EQ(enforcedRootMenuOrigin({1000, 651, 360, 400}, kVisible, std::nullopt), (ui::Point{1000, 650}));
  // A lower top is never raised.
  EXPECT_FALSE(enforcedRootMenuOrigin({1000, 300, 360, 400}, kVisible, std::nullopt));
  // The plan is clamped; a window wider than V goes to V.x.
  EXPECT_EQ(enforcedRootMenuOrigin(atPlace, kVisible, 1800), (ui::Point{1560, 650}));
  EXPECT_EQ(enforcedRootMenuOrigin({50, 650, 2000, 400}, kVisible, 500), (ui::Point{0, 650}));
  EXPECT_FALSE(enforcedRootMenuOrigin({1000, 650, kNaN, 400}, kVisible, 10));
  EXPECT_FALSE(enforcedRootMenuOrigin(atPlace, {0, 0, 0, 0}, 10));
}

TEST(SubmenuPlacement, BesideTheMainMenuWithTheGap) {
  const Rect M{1000, 650, 360, 400};
  // Right: M.maxX + 3, y kept.
  EXPECT_EQ(managedSubmenuTargetOrigin(M, {1200, 700, 490, 300}, kVisible, false), (ui::Point{1363, 700}));
  // Left: M.x - T.w - 3.
  EXPECT_EQ(managedSubmenuTargetOrigin(M, {1200, 700, 490, 300}, kVisible, true), (ui::Point{507, 700}));
  // Already there within 0.5: stays.
  EXPECT_FALSE(managedSubmenuTargetOrigin(M, {1363.4, 700, 490, 300}, kVisible, false));
  EXPECT_FALSE(managedSubmenuTargetOrigin(M, {506.6, 700, 490, 300}, kVisible, true));
  EXPECT_EQ(managedSubmenuTargetOrigin(M, {1364, 700, 490, 300}, kVisible, false), (ui::Point{1363, 700}));
  // Unusable input: stays where the menu system put it.
  EXPECT_FALSE(managedSubmenuTargetOrigin(M, {1200, 700, 0, 300}, kVisible, false));
  EXPECT_FALSE(managedSubmenuTargetOrigin(M, {1200, 700, 490, 300}, {0, 0, kNaN, 1}, false));
  EXPECT_FALSE(managedSubmenuTargetOrigin({kNaN, 0, 1, 1}, {1200, 700, 490, 300}, kVisible, false));
}

// ---- help card placement

TEST(HelpCardBeside, CentredOnTheRowOnEitherSide) {
  const Rect P{1000, 600, 360, 400};
  const Rect I{1000, 900, 360, 26};
  const auto right = menu::placeHelpCard(kVisible, I, P, 200, 60, 12, false);
  ASSERT_TRUE(right);
  EXPECT_EQ(*right, (Rect{1372, 883, 200, 60}));
  const auto left = menu::placeHelpCard(kVisible, I, P, 200, 60, 12, true);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (Rect{788, 883, 200, 60}));
}

TEST(HelpCardBeside, ClampedIntoTheScreenAndRefusedWhenItWouldCover) {
  // The menu at the right edge: the card is pushed inward and would cover the menu.
  const Rect P{1560, 600, 360, 400};
  const Rect I{1560, 900, 360, 26};
  EXPECT_FALSE(menu::placeHelpCard(kVisible, I, P, 200, 60, 12, false));
  // With the gap 0 at exactly the edge, touching is allowed.
  const Rect P2{1520, 600, 200, 400}, I2{1520, 900, 200, 26};
  const auto touching = menu::placeHelpCard(kVisible, I2, P2, 200, 60, 0, false);
  ASSERT_TRUE(touching);
  EXPECT_DOUBLE_EQ(touching->x, 1720);
  // A row near the top is clamped down into V.
  const Rect I3{1000, 1020, 360, 26}, P3{1000, 600, 360, 446};
  EXPECT_FALSE(menu::placeHelpCard(kVisible, I3, P3, 200, 60, 12, false).has_value() &&
               menu::placeHelpCard(kVisible, I3, P3, 200, 60, 12, false)->maxY() > kVisible.maxY());
  EXPECT_DOUBLE_EQ(menu::placeHelpCard(kVisible, I3, P3, 200, 60, 12, false)->maxY(), 1055);
}

struct BesideRefusal {
  const char* name;
  Rect V, I, P;
  double w, h, g;
};

class HelpCardBesideRefused : public ::testing::TestWithParam<BesideRefusal> {};

TEST_P(HelpCardBesideRefused, NoCard) {
  const auto& c = GetParam();
  EXPECT_FALSE(menu::placeHelpCard(c.V, c.I, c.P, c.w, c.h, c.g, false)) << c.name;
  EXPECT_FALSE(menu::placeHelpCard(c.V, c.I, c.P, c.w, c.h, c.g, true)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelpCardBesideRefused,
    ::testing::Values(
        BesideRefusal{"item_outside_menu", kVisible, {900, 900, 360, 26}, {1000, 600, 360, 400}, 200, 60, 12},
        BesideRefusal{"card_wider_than_screen", kVisible, {1000, 900, 360, 26}, {1000, 600, 360, 400}, 2000, 60, 12},
        BesideRefusal{"card_taller_than_screen", kVisible, {1000, 900, 360, 26}, {1000, 600, 360, 400}, 200, 2000, 12},
        BesideRefusal{"negative_gap", kVisible, {1000, 900, 360, 26}, {1000, 600, 360, 400}, 200, 60, -1},
        BesideRefusal{"nan_width", kVisible, {1000, 900, 360, 26}, {1000, 600, 360, 400}, kNaN, 60, 12},
        BesideRefusal{"empty_item", kVisible, {1000, 900, 0, 26}, {1000, 600, 360, 400}, 200, 60, 12},
        BesideRefusal{"infinite_visible", {0, 0, kInf, 1055}, {1000, 900, 360, 26}, {1000, 600, 360, 400}, 200, 60, 12},
        BesideRefusal{"menu_fills_screen", {0, 0, 400, 800}, {0, 400, 400, 26}, {0, 0, 400, 800}, 200, 60, 12}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HelpCardUnderSubmenu, BelowElseAboveElseNone) {
  const Rect P{1000, 600, 360, 400};
  const Rect S{1363, 500, 300, 300};  // opened right
  const Rect I{1363, 700, 300, 26};
  const auto below = menu::placeSubmenuHelpCard(kVisible, I, S, P, 999, 60, 12);
  ASSERT_TRUE(below);
  EXPECT_EQ(*below, (Rect{1363, 428, 300, 60}));  // S.y - 12 - 60, S's x and width
  // No room below: above at S.maxY + 12.
  const Rect Slow{1363, 30, 300, 300}, Ilow{1363, 100, 300, 26};
  const auto above = menu::placeSubmenuHelpCard(kVisible, Ilow, Slow, P, 0, 60, 12);
  ASSERT_TRUE(above);
  EXPECT_EQ(*above, (Rect{1363, 342, 300, 60}));
  // Neither: a submenu as tall as the screen.
  EXPECT_FALSE(menu::placeSubmenuHelpCard(kVisible, {1363, 500, 300, 26}, {1363, 20, 300, 1020}, P, 0, 60, 12));
  // Left of the visible frame: none.
  EXPECT_FALSE(menu::placeSubmenuHelpCard(kVisible, {-10, 700, 300, 26}, {-10, 500, 300, 300}, P, 0, 60, 12));
  // A submenu sticking out on the right: none.
  EXPECT_FALSE(menu::placeSubmenuHelpCard(kVisible, {1800, 700, 300, 26}, {1800, 500, 300, 300}, P, 0, 60, 12));
  // The item in neither menu.
  EXPECT_FALSE(menu::placeSubmenuHelpCard(kVisible, {100, 100, 30, 26}, S, P, 0, 60, 12));
}

TEST(HelpCardUnderSubmenu, OnlyTheParentBesideTheSubmenuBlocks) {
  // A submenu opened left over part of its parent; the card below the
  // submenu may lie under the covered part of the parent but not beside it.
  const Rect P{1000, 600, 360, 400};
  const Rect S{800, 700, 300, 300};  // overlaps P from 1000 to 1100
  const Rect I{800, 800, 300, 26};
  const auto card = menu::placeSubmenuHelpCard(kVisible, I, S, P, 0, 60, 12);
  ASSERT_TRUE(card);  // (800, 628) overlaps P only where S covers it
  EXPECT_EQ(*card, (Rect{800, 628, 300, 60}));
  // A submenu left of the parent's centre reaching past its right edge: the
  // whole parent counts, so the card below would cover it (and above is off screen).
  const Rect P2{1000, 600, 200, 400}, S2{700, 700, 500, 300}, I2{700, 800, 500, 26};
  EXPECT_FALSE(menu::placeSubmenuHelpCard(kVisible, I2, S2, P2, 0, 60, 12));
  // The same submenu lower down: below is free of the parent.
  EXPECT_TRUE(menu::placeSubmenuHelpCard(kVisible, {700, 400, 500, 26}, {700, 300, 500, 300}, P2, 0, 60, 12));
}

// ---- widths

TEST(Widths, TargetCeilingCountsTheMainMenuAsAtLeast360) {
  EXPECT_DOUBLE_EQ(maximumTargetMenuWidth(kVisible, 0, 300), 1920 - 360 - 40);
  EXPECT_DOUBLE_EQ(maximumTargetMenuWidth(kVisible, 500, 300), 1920 - 500 - 40);
  EXPECT_DOUBLE_EQ(maximumTargetMenuWidth(kVisible, 0, 400), 1920 - 400 - 40);
  // A narrow screen: 0, which means no ceiling.
  EXPECT_DOUBLE_EQ(maximumTargetMenuWidth(Rect{0, 0, 390, 800}, 0, 200), 0);
  EXPECT_DOUBLE_EQ(maximumTargetMenuWidth(std::nullopt, 0, 300), 0);
  EXPECT_DOUBLE_EQ(maximumTargetMenuWidth(Rect{0, 0, kNaN, 800}, 0, 300), 0);
  EXPECT_DOUBLE_EQ(maximumTargetMenuWidth(kVisible, kNaN, kNaN), 0);
}

TEST(Widths, TargetFloorFromTitlesCappedAndRaisedToRows) {
  EXPECT_DOUBLE_EQ(targetContentFloor({}, 0, {}), 280);          // empty submenu
  EXPECT_DOUBLE_EQ(targetContentFloor({}, 250, {}), 250);        // smaller ceiling
  EXPECT_DOUBLE_EQ(targetContentFloor({300, 420}, 0, {}), 420);
  EXPECT_DOUBLE_EQ(targetContentFloor({300, 420}, 400, {}), 400);
  // A row whose own minimum exceeds the ceiling keeps it; the floor follows.
  EXPECT_DOUBLE_EQ(targetContentFloor({300, 420}, 400, {410, 380}), 410);
  EXPECT_DOUBLE_EQ(targetContentFloor({kNaN}, 0, {}), 280);
}

TEST(Widths, ResolvedRowWidths) {
  EXPECT_DOUBLE_EQ(resolvedTargetRowWidth(300, 0, 0), 300);
  EXPECT_DOUBLE_EQ(resolvedTargetRowWidth(0, 0, 0), 280);
  EXPECT_DOUBLE_EQ(resolvedTargetRowWidth(kNaN, kNaN, 0), 280);
  EXPECT_DOUBLE_EQ(resolvedTargetRowWidth(300, 350, 0), 350);
  // The ceiling can make target rows narrower than 280.
  EXPECT_DOUBLE_EQ(resolvedTargetRowWidth(300, 0, 250), 250);
  // Pair rows never below 490, whatever the menu says.
  EXPECT_DOUBLE_EQ(resolvedRowWidth(300, 0, raisedContentFloor(kOutputPairContentFloor, {})), 490);
  EXPECT_DOUBLE_EQ(resolvedRowWidth(520, 0, 490), 520);
  EXPECT_DOUBLE_EQ(resolvedRowWidth(kNaN, kNaN, kNaN), 0);
  EXPECT_DOUBLE_EQ(resolvedRowWidth(-5, 1, 0), 1);  // below 2: rows are left alone by the caller
}

TEST(Widths, WidestManagedSubmenu) {
  EXPECT_DOUBLE_EQ(widestManagedSubmenuWidth(300, 490, 232), 490);
  EXPECT_DOUBLE_EQ(widestManagedSubmenuWidth(600, 490, 232), 600);
  EXPECT_DOUBLE_EQ(widestManagedSubmenuWidth(kNaN, kInf, 232), 232);
  EXPECT_DOUBLE_EQ(widestManagedSubmenuWidth(-4, -2, -1), 0);
}

}  // namespace
}  // namespace ostrel::menu
