/*
 * Draws three bars laid out in an 18 pt square, scaled to the requested size, each bar's alpha
 * multiplied by the image's strength.
 */
#include "menu/StatusImage.h"

#include <algorithm>

namespace ostrel::menu {

namespace {

struct Bar {
  double x, y, width, height, alpha;  // bottom-left, in the 18 pt square
};
constexpr Bar kBars[] = {
    {1.0, 6.0, 4.2, 6.0, 0.48},
    {6.9, 4.0, 4.2, 10.0, 0.72},
    {12.8, 2.0, 4.2, 14.0, 1.0},
};
constexpr double kSide = 18;

}  // namespace

void StatusImage::draw(ui::Graphics& g, ui::Size size) const {
  const double sx = size.width / kSide, sy = size.height / kSide;
  for (const Bar& bar : kBars) {
    // The table measures y from the bottom, so it is flipped: the middle bar's top is at 18 - 4 -
    // 10 = 4.
    const ui::Rect r{bar.x * sx, (kSide - bar.y - bar.height) * sy, bar.width * sx, bar.height * sy};
    g.fillRoundedRect(r, 2.1 * std::min(sx, sy), ui::Color{0, 0, 0, strength * bar.alpha});
  }
}

StatusImage corvaleStatusImage(const std::string& symbolName, const std::string& description) {
  return {symbolName == "checkmark" ? 1.0 : 0.48, description};
}

}  // namespace ostrel::menu
