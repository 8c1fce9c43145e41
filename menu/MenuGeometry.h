// The status menu's placement geometry as plain functions: the pop-up plan,
// the side the submenus open on, where the main menu's and a submenu's
// windows belong, and where the help card goes. Everything here is in screen
// coordinates with y growing upward (origin bottom left of the primary
// screen); toScreenRect/toLayerRect convert at the window layer's boundary.
#pragma once

#include <optional>

#include "platform/ui/Geometry.h"

namespace ostrel::menu {

// A screen rectangle, y up: (x, y) is the bottom-left corner.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
};

// Finite origin and size, width and height above 0.
bool isUsable(const Rect& r);
// The smallest rectangle holding both.
Rect unionRect(const Rect& a, const Rect& b);
// The open interiors intersect (touching edges is no overlap).
bool overlaps(const Rect& a, const Rect& b);

// The card beside a menu P for its row I, `openLeft` choosing P's left side;
// centred on the row, clamped into the visible frame V; none when it would
// cover the row or the menu, or there is no room.
std::optional<Rect> placeHelpCard(const Rect& visible, const Rect& item, const Rect& parent,
                                  double cardWidth, double cardHeight, double gap, bool openLeft);
// The card under (else over) a submenu S, as wide as S; P is the menu S opens
// from. `cardWidth` is not used: the card takes S's width.
std::optional<Rect> placeSubmenuHelpCard(const Rect& visible, const Rect& item, const Rect& submenu,
                                         const Rect& parent, double cardWidth, double cardHeight,
                                         double gap);

}  // namespace ostrel::menu

namespace ostrel::menu {

using ScreenRect = menu::Rect;

inline constexpr double kMenuTopInset = 5;
inline constexpr double kSubmenuScreenMargin = 8;
inline constexpr double kSubmenuAllowance = 24;
inline constexpr double kSubmenuGap = 3;
inline constexpr double kPlacementTolerance = 0.5;

// ---- the window layer's boundary: layer rectangles are top-left, y down,
// with the primary screen's top at 0; `primaryHeight` is that screen's height.
ScreenRect toScreenRect(const ui::Rect& layerRect, double primaryHeight);
ui::Rect toLayerRect(const ScreenRect& screenRect, double primaryHeight);
// A y-up point (a top-left corner given by its top edge) as a layer point.
ui::Point toLayerPoint(double x, double y, double primaryHeight);

// The menu's top-left corner for the pop-up: x of its left edge, y of its top edge.
struct StatusMenuPopupPlacement {
  double x = 0;
  double y = 0;
};

// The side preference of a rectangle on its visible frame: left (true) when
// its centre is at or right of the middle, or anything is not finite.
bool prefersOpenLeft(const ScreenRect& rect, const ScreenRect& visible);

// The side decision for menu edges L < R in visible edges VL < VR, needing
// `needed` beside the menu, `preference` deciding ties and bad input.
bool submenuSideOpensLeft(double left, double right, double visibleLeft, double visibleRight,
                             double needed, bool preference);

struct PopupPlan {
  StatusMenuPopupPlacement placement;
  bool opensLeft = false;
};
// The pop-up plan for button B (y up) on a screen whose visible frame is
// `visible` (none without a screen), a main menu `menuWidth` wide, the widest
// managed submenu `widestSubmenu` wide and the side preference.
PopupPlan planStatusMenuPopup(const ScreenRect& button, const std::optional<ScreenRect>& visible,
                              double menuWidth, double widestSubmenu, bool preference);

// Where the main menu's window F belongs in visible frame V; none when it is
// there already (within 0.5) or the input is unusable. `preferredX` counts
// only when given.
std::optional<ui::Point> enforcedRootMenuOrigin(const ScreenRect& window, const ScreenRect& visible,
                                                std::optional<double> preferredX);

// Where a submenu window T belongs beside the main menu M on the given side;
// none when it is there already or the input is unusable.
std::optional<ui::Point> managedSubmenuTargetOrigin(const ScreenRect& mainMenu, const ScreenRect& submenu,
                                                    const ScreenRect& visible, bool openLeft);

}  // namespace ostrel::menu
