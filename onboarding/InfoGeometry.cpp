/*
 * Computes the places of the lent content, its callout and the pointer in stage space.
 * infoLabelRightInset gives the callout's edge relative to the host, infoHostLayout centres both
 * together, and infoLabelFrame then uses the resulting right edge. The pointer's rest is chosen
 * last, since it must avoid the callout.
 */
#include "onboarding/InfoGeometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "common/Localization.h"

namespace ostrel::onboarding {

namespace {

// Rounding down that forgives the last bit a product like (408 / H) × H loses.
double floorPoints(double v) { return std::floor(v + 1e-9); }

// Touching edges do not count as meeting, and an empty rectangle meets nothing, so an empty title
// zone rules out no pointer place.
bool meets(const ui::Rect& a, const ui::Rect& b) {
  return a.x < b.maxX() && b.x < a.maxX() && a.y < b.maxY() && b.y < a.maxY() && !a.isEmpty() && !b.isEmpty();
}

}  // namespace

std::string infoCalloutText() {
  return CRLKey("OnboardingUpdateCheckCallout", "Want automatic updates? Tick this box.").value_or("");
}

InfoHostLayout infoHostLayout(ui::Size canvas, double labelWidth, const std::function<double(double)>& rightInsetAt) {
  InfoHostLayout layout;
  const double w = canvas.width, h = canvas.height;
  if (w < 1 || h < 1) return layout;
  const double s = std::min({kInfoMaxWidth / w, kInfoBandHeight / h, 1.0});
  const double r = rightInsetAt ? rightInsetAt(s) : 0;
  const double sw = floorPoints(s * w), sh = floorPoints(s * h);
  // How far the callout reaches left of the host, zero or less. For a 562 × 816 canvas, s is 0.5
  // and the host 281 × 408. With r = -8 and a label 200 wide, t is -208 and x is 381 on the
  // 836-wide stage. The callout spans 173 to 373 and the host ends at 662, leaving margins of 173
  // and 174.
  const double t = std::min(r - labelWidth, 0.0);
  const double x = std::floor((t - std::max(r, sw) + kStageWidth) / 2 - t);
  const double y = std::floor((kInfoBandHeight - sh) / 2) + kInfoBandTop;
  layout.scale = s;
  layout.frame = {x, y, sw, sh};
  layout.labelRight = x + r;
  return layout;
}

double infoLabelRightInset(double s, double lw, const ui::Rect& box, const ui::Rect& line, bool mirrored) {
  // The result is a right edge in both cases, so the mirrored one, which starts from the callout's
  // left edge, adds the label width.
  if (mirrored) return lw + std::max(s * box.maxX() + 22, s * line.maxX() + 8);
  return std::min(s * line.x - 8, s * box.x - 22);
}

ui::Rect infoTitleZone(const ui::Rect& box, const ui::Rect& button, bool mirrored) {
  if (mirrored) return {button.x, button.y, std::max(0.0, box.x - button.x), button.height + 30};
  return {box.maxX(), button.y, std::max(0.0, button.maxX() - box.maxX()), button.height + 30};
}

ui::Rect infoLabelFrame(ui::Size text, const ui::Rect& box, double right) {
  // The 24 and 20 are twice the 12 and 10 at which infoLabel insets its words; change them
  // together.
  const double w = text.width + 24, h = text.height + 20;
  const double m = box.y + box.height / 2 - h / 2;
  // With h 40 and the box centred at 440, m is 420 and the callout moves up to 412.
  const double y = m < kInfoBandTop ? kInfoBandTop : std::min(452 - h, m);
  return {right - w, y, w, h};
}

LayerPtr infoLabel(const std::string& text, const ui::Rect& box, double right, bool rightToLeft) {
  const ui::Size size = infoLabelTextSize(text);
  auto label = boxLayer(infoLabelFrame(size, box, right), 12, kAccentBlue);
  softShadow(*label, 8, 4, 0.18);
  auto words = ui::Layer::make(ui::LayerKind::Text);
  words->setAnchorPoint({0, 0});
  words->setFrame({12, 10, size.width, size.height});
  words->setAttributedText({{text, 12, ui::FontWeight::Semibold, {1, 1, 1, 1}}});
  words->setWrapped(true);
  words->setAlignment(rightToLeft ? ui::TextAlignment::Right : ui::TextAlignment::Left);
  words->setBaseWritingDirection(rightToLeft ? ui::WritingDirection::RightToLeft : ui::WritingDirection::LeftToRight);
  words->setContentsScale(stageContentsScale());
  label->addSublayer(words);
  return label;
}

ui::Point infoPointerRest(const ui::Rect& box, const ui::Rect& callout, const ui::Rect& zone, bool mirrored) {
  const ui::Rect b5 = grown(box, 5);
  const std::array<ui::Point, 3> candidates =
      mirrored ? std::array<ui::Point, 3>{{{b5.maxX() - 13, b5.maxY() + 4}, {b5.maxX() + 3, b5.maxY() + 2},
                                           {b5.maxX() - 13, b5.maxY() + 26}}}
               : std::array<ui::Point, 3>{{{b5.x, b5.maxY() + 4}, {b5.x - 16, b5.maxY() + 2}, {b5.x, b5.maxY() + 26}}};
  for (const ui::Point& p : candidates) {
    const ui::Rect area{p.x - 3, p.y - 3, 19, 26};
    if (!meets(area, callout) && !meets(area, b5) && !meets(area, zone)) return p;
  }
  return candidates[0];
}

std::vector<ui::Point> infoPointerPoints(ui::Point start, ui::Point rest, const ui::Rect& box) {
  std::vector<ui::Point> points{start, start};
  const double mx = box.x + box.width / 2, my = box.y + box.height / 2;
  for (int i = 0; i <= 12; ++i) {
    // Starts at minus a quarter turn, the top; with y pointing down, growing angles run clockwise,
    // so i = 3 is the rightmost point.
    const double a = i * 2 * std::numbers::pi / 12 - std::numbers::pi / 2;
    points.push_back({mx + 20 * std::cos(a), my + 20 * std::sin(a)});
  }
  points.push_back(rest);
  return points;
}

}  // namespace ostrel::onboarding
