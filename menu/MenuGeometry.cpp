/*
 * Works out where the status menu, its submenus and the help card go, as pure functions over
 * rectangles with no shared state. The pop-up plan fixes the menu's corner and the side its
 * submenus open on; the two origin functions then give corrections for windows that are already
 * placed. The help card functions return a frame only if it fits the visible area and leaves the
 * row and its menus uncovered. Unusable input yields nothing, an unchanged plan or the given side
 * preference.
 */
#include "menu/MenuGeometry.h"

#include <algorithm>
#include <cmath>

namespace ostrel::menu {

namespace {

bool finite(double v) { return std::isfinite(v); }
bool positive(double v) { return std::isfinite(v) && v > 0; }

// Shared edges count as inside, so a card clamped flush to the visible frame still passes.
bool inside(const Rect& inner, const Rect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.maxX() <= outer.maxX() &&
         inner.maxY() <= outer.maxY();
}

}  // namespace

bool isUsable(const Rect& r) {
  return finite(r.x) && finite(r.y) && finite(r.width) && finite(r.height) && r.width > 0 &&
         r.height > 0;
}

Rect unionRect(const Rect& a, const Rect& b) {
  const double left = std::min(a.x, b.x), bottom = std::min(a.y, b.y);
  const double right = std::max(a.maxX(), b.maxX()), top = std::max(a.maxY(), b.maxY());
  return {left, bottom, right - left, top - bottom};
}

bool overlaps(const Rect& a, const Rect& b) {
  return a.x < b.maxX() && b.x < a.maxX() && a.y < b.maxY() && b.y < a.maxY();
}

std::optional<Rect> placeHelpCard(const Rect& V, const Rect& I, const Rect& P, double w, double h,
                                  double g, bool openLeft) {
  if (!isUsable(V) || !isUsable(I) || !isUsable(P) || !inside(I, P)) return std::nullopt;
  if (!positive(w) || !positive(h) || !finite(g) || g < 0) return std::nullopt;
  if (w > V.width || h > V.height) return std::nullopt;
  double y = I.y + (I.height - h) / 2;
  double x = openLeft ? P.x - g - w : P.maxX() + g;
  // Clamping can push the card back over the menu, which the check below then rejects. With V from
  // 0 to 1000, P from 700 to 950, g 12 and w 200, x is 962, clamped to 800, and the result is
  // none.
  x = x < V.x ? V.x : std::min(x, V.maxX() - w);
  y = y < V.y ? V.y : std::min(y, V.maxY() - h);
  const Rect card{x, y, w, h};
  if (!inside(card, V) || overlaps(card, I) || overlaps(card, P)) return std::nullopt;
  return card;
}

std::optional<Rect> placeSubmenuHelpCard(const Rect& V, const Rect& I, const Rect& S, const Rect& P,
                                         double /*cardWidth*/, double h, double g) {
  if (!isUsable(V) || !isUsable(I) || !isUsable(S) || !isUsable(P)) return std::nullopt;
  if (!inside(I, S) && !inside(I, P)) return std::nullopt;
  if (!positive(h) || !finite(g) || g < 0) return std::nullopt;
  if (S.width > V.width || h > V.height) return std::nullopt;
  // Only the part of the parent beside the submenu can collide with the card.
  Rect beside = P;
  // With S at or right of P's centre, what counts is the strip of P left of S: P from 100 to 400
  // and S at 390 leave 100 to 390. Otherwise it is the strip right of S if P reaches past it, else
  // all of P.
  if (!(S.midX() < P.midX())) {
    beside.width = std::max(S.x - P.x, 0.0);
  } else if (P.x < S.maxX() && S.maxX() < P.maxX()) {
    beside.x = S.maxX();
    beside.width = std::max(P.maxX() - S.maxX(), 0.0);
  }
  if (S.x < V.x) return std::nullopt;
  const auto fits = [&](const Rect& c) {
    if (c.y < V.y || c.maxY() > V.maxY() || S.maxX() > V.maxX()) return false;
    if (overlaps(c, I) || overlaps(c, S)) return false;
    return !(beside.width > 0 && overlaps(c, beside));
  };
  // y grows upward, so the card below starts at S.y less the gap and its own height. Below is
  // tried first, above second.
  const Rect below{S.x, S.y - g - h, S.width, h};
  if (fits(below)) return below;
  const Rect above{S.x, S.maxY() + g, S.width, h};
  if (fits(above)) return above;
  return std::nullopt;
}

ScreenRect toScreenRect(const ui::Rect& r, double primaryHeight) {
  // Flips y and moves the reference from the top to the bottom edge: on a 900 high screen, layer y
  // 100 with height 50 gives 750. The same formula converts back in toLayerRect.
  return {r.x, primaryHeight - r.y - r.height, r.width, r.height};
}

ui::Rect toLayerRect(const ScreenRect& r, double primaryHeight) {
  return {r.x, primaryHeight - r.y - r.height, r.width, r.height};
}

ui::Point toLayerPoint(double x, double y, double primaryHeight) { return {x, primaryHeight - y}; }

bool prefersOpenLeft(const ScreenRect& rect, const ScreenRect& visible) {
  const double centre = rect.midX();
  if (!finite(centre) || !finite(visible.x) || !finite(visible.maxX()) || !(visible.width != 0))
    return true;
  return centre >= visible.midX();
}

bool submenuSideOpensLeft(double L, double R, double VL, double VR, double N, bool P) {
  if (!finite(L) || !finite(R) || !finite(VL) || !finite(VR) || L >= R || VL >= VR) return P;
  if (!finite(N) || N <= 0) return P;
  // The right side wins whenever it has room. With a menu from 700 to 950 on a screen from 0 to
  // 1000 and N 300, the right has 42 and the left 692, so submenus open left.
  const double right = VR - R - kSubmenuScreenMargin;
  if (right >= N) return false;
  const double left = L - VL - kSubmenuScreenMargin;
  if (left >= N) return true;
  // Neither side has room: the wider one wins, and a difference under 0.5 falls to the preference.
  if (std::fabs(left - right) >= kPlacementTolerance) return left > right;
  return P;
}

PopupPlan planStatusMenuPopup(const ScreenRect& B, const std::optional<ScreenRect>& visible,
                              double menuWidth, double widestSubmenu, bool P) {
  // Without a usable screen the plan stays at the button's corner with the preferred side.
  PopupPlan plan{{B.x, B.y}, P};
  if (!visible || !menu::isUsable(*visible)) return plan;
  const ScreenRect& V = *visible;
  const double top = V.maxY();
  // Placement y is the menu's top edge, so it ends at least 5 below the top of the visible frame.
  if (finite(top) && finite(B.y)) plan.placement.y = std::min(B.y, top) - kMenuTopInset;
  const double W = std::max(menuWidth, 1.0);  // NaN stays NaN and fails below
  const double N = widestSubmenu + kSubmenuAllowance;
  const double VR = V.maxX();
  // W must fit the visible width, as std::clamp needs a lower bound no greater than the upper one.
  if (finite(B.x) && finite(V.x) && finite(VR) && finite(W) && V.x < VR && W <= VR - V.x) {
    const double x = std::clamp(B.x, V.x, VR - W);
    plan.placement.x = x;
    plan.opensLeft = submenuSideOpensLeft(x, x + W, V.x, VR, N, P);
  } else {
    plan.opensLeft = false;
    // A menu wider than the screen is pinned to the left edge, and its submenus open right
    // whatever the preference.
    if (finite(W) && finite(V.x) && finite(VR) && V.x < VR && W > VR - V.x) plan.placement.x = V.x;
  }
  return plan;
}

std::optional<ui::Point> enforcedRootMenuOrigin(const ScreenRect& F, const ScreenRect& V,
                                                std::optional<double> preferredX) {
  if (!menu::isUsable(F) || !menu::isUsable(V)) return std::nullopt;
  const double limit = V.maxY() - kMenuTopInset;
  double y = F.y;
  // The window is only ever moved down. With V's top at 900 the limit is 895, so a 300 high window
  // whose top is at 900 goes to y 595.
  if (F.maxY() > limit + kPlacementTolerance) y = limit - F.height;
  double x = F.x;
  if (preferredX) {
    // A preferred x that is not finite skips the clamp and is rejected by the check below.
    x = *preferredX;
    if (finite(F.width) && finite(x) && finite(V.x) && finite(V.maxX()) && F.width > 0 &&
        V.x < V.maxX())
      x = F.width > V.width ? V.x : std::clamp(x, V.x, V.maxX() - F.width);
  }
  if (!finite(x) || !finite(y)) return std::nullopt;
  // A window within 0.5 on both axes yields none, so a second call after the move, with the same
  // input otherwise, asks for nothing.
  if (std::fabs(x - F.x) <= kPlacementTolerance && std::fabs(y - F.y) <= kPlacementTolerance)
    return std::nullopt;
  return ui::Point{x, y};
}

std::optional<ui::Point> managedSubmenuTargetOrigin(const ScreenRect& M, const ScreenRect& T,
                                                    const ScreenRect& V, bool openLeft) {
  if (!finite(M.x) || !finite(M.maxX()) || !(M.x < M.maxX())) return std::nullopt;
  if (!finite(V.x) || !finite(V.maxX()) || !(V.x < V.maxX())) return std::nullopt;
  if (!finite(T.width) || T.width <= 0 || !finite(T.x) || !finite(T.y)) return std::nullopt;
  // x comes from the main menu's edges alone; the visible frame is just validated above. For a
  // menu from 100 to 400, a submenu opening right goes to 403, and a 200 wide one opening left to
  // -103. Its y is kept.
  const double x = openLeft ? M.x - T.width - kSubmenuGap : M.maxX() + kSubmenuGap;
  const bool onSide = openLeft ? T.maxX() <= M.x - kSubmenuGap + kPlacementTolerance
                               : T.x >= M.maxX() + kSubmenuGap - kPlacementTolerance;
  if (onSide && std::fabs(T.x - x) <= kPlacementTolerance) return std::nullopt;
  return ui::Point{x, T.y};
}

}  // namespace ostrel::menu
