/*
 * Works out menu widths by plain arithmetic on doubles, with no state of its own. A content floor
 * is built first from title and row widths, and the resolving functions then turn that floor into
 * the width rows get.
 */
#include "menu/MenuWidths.h"

#include <algorithm>
#include <cmath>

namespace ostrel::menu {

namespace {
bool positive(double v) { return std::isfinite(v) && v > 0; }
}  // namespace

double maximumTargetMenuWidth(const std::optional<ScreenRect>& visible, double mainMinimumWidth,
                              double mainWidth) {
  if (!visible || !menu::isUsable(*visible)) return 0;
  const double A = std::max(mainMinimumWidth, std::max(mainWidth, kSmallestCountedMainMenuWidth));
  if (!positive(visible->width) || !positive(A)) return 0;
  // A 1440-wide frame beside a 400-wide main menu leaves 1440 - 400 - 16 - 24 = 1000; a negative
  // remainder becomes 0.
  return std::max(visible->width - A - 16 - 24, 0.0);
}

double raisedContentFloor(double floor, const std::vector<double>& rowViewWidths) {
  for (double w : rowViewWidths)
    if (std::isfinite(w)) floor = std::max(floor, w);
  return floor;
}

double targetContentFloor(const std::vector<double>& titleRowWidths, double ceiling,
                          const std::vector<double>& rowViewWidths) {
  double T = kSmallestTargetMenuWidth;
  for (double w : titleRowWidths)
    if (std::isfinite(w)) T = std::max(T, w);
  if (!positive(T)) T = kSmallestTargetMenuWidth;
  // The ceiling caps title rows only: with titles of 600, a ceiling of 500 and a row view of 550,
  // the floor drops to 500 and then rises to 550.
  const double floor = positive(ceiling) ? std::min(ceiling, T) : T;
  return raisedContentFloor(floor, rowViewWidths);
}

double resolvedTargetRowWidth(double floor, double minimumWidth, double ceiling) {
  double D = std::max(floor, minimumWidth);
  if (!positive(D)) D = kSmallestTargetMenuWidth;
  const double E = std::max(D, kSmallestTargetMenuWidth);
  // The ceiling has the last word, so 250 yields 250 despite the 280 minimum.
  return positive(ceiling) ? std::min(ceiling, E) : E;
}

double resolvedRowWidth(double menuWidth, double minimumWidth, double floor) {
  double w = positive(menuWidth) ? menuWidth : 0;
  if (std::isfinite(minimumWidth)) w = std::max(w, minimumWidth);
  if (std::isfinite(floor)) w = std::max(w, floor);
  return w;
}

double widestManagedSubmenuWidth(double target, double outputPair, double bass) {
  double widest = positive(target) ? target : 0;
  for (double w : {outputPair, bass})
    if (std::isfinite(w)) widest = std::max(widest, w);
  return widest;
}

}  // namespace ostrel::menu
