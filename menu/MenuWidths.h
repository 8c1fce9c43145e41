// The width rules of the status menu and its managed submenus as plain
// functions; the status menu feeds them what its menus and screen show.
#pragma once

#include <optional>
#include <vector>

#include "menu/MenuGeometry.h"

namespace ostrel::menu {

inline constexpr double kOutputPairContentFloor = 490;
inline constexpr double kBassContentFloor = 232;
inline constexpr double kSmallestTargetMenuWidth = 280;
inline constexpr double kSmallestCountedMainMenuWidth = 360;
inline constexpr double kSmallestRowWidth = 2;

// The widest the target submenu may be next to a main menu `mainWidth` wide
// (at least `mainMinimumWidth`) on visible frame V; 0 when that cannot be
// worked out (no screen, unusable V).
double maximumTargetMenuWidth(const std::optional<ScreenRect>& visible, double mainMinimumWidth,
                              double mainWidth);

// The target submenu's content floor: its widest title row (at least 280),
// capped by `ceiling` when that is above 0, then raised to every row's width.
double targetContentFloor(const std::vector<double>& titleRowWidths, double ceiling,
                          const std::vector<double>& rowViewWidths);
// Any other menu's floor (`floor` per kind) raised to every row's width.
double raisedContentFloor(double floor, const std::vector<double>& rowViewWidths);

// The width all target rows get.
double resolvedTargetRowWidth(double floor, double minimumWidth, double ceiling);
// The width all rows of another menu get.
double resolvedRowWidth(double menuWidth, double minimumWidth, double floor);

// The widest of the three managed submenus, each given as its own width
// (non-finite values skipped); at least 0.
double widestManagedSubmenuWidth(double target, double outputPair, double bass);

}  // namespace ostrel::menu
