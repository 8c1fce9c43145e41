// Where the lent About content, its callout, the ring and the scripted pointer
// go on the launch-at-login slide. Stage space (836 × 460, y down); canvas
// space is the lent content's own. Plain functions except the callout layer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "onboarding/Types.h"

namespace ostrel::onboarding {

// "Want automatic updates? Tick this box." in the interface language.
std::string infoCalloutText();

// The band the host is centred in: y 40 to 448, at most 562 wide.
inline constexpr double kInfoBandTop = 40;
inline constexpr double kInfoBandHeight = 408;
inline constexpr double kInfoMaxWidth = 562;

// The host's place for a canvas of `canvas` points.
struct InfoHostLayout {
  double scale = 1;   // s
  ui::Rect frame;     // the host in stage space: (x, y, floor(sW), floor(sH))
  double labelRight = 0;  // stage x of the callout's right edge
};

// `rightInsetAt(s)` is the callout's right edge from the host's left edge at
// scale s; the host and its callout are centred together on the stage.
InfoHostLayout infoHostLayout(ui::Size canvas, double labelWidth, const std::function<double(double)>& rightInsetAt);

// The callout's right edge from the host's left edge, at scale s, for a
// callout `labelWidth` wide; `box` is the checkbox square and `line` the row it
// sits in, both in canvas space. Left of the line, or right of it when mirrored.
double infoLabelRightInset(double scale, double labelWidth, const ui::Rect& box, const ui::Rect& line,
                           bool mirrored);

// The checkbox's title and 30 points below it, beside the box square `box`
// (stage space), within the checkbox button's stage frame `button`.
ui::Rect infoTitleZone(const ui::Rect& box, const ui::Rect& button, bool mirrored);

// The callout's frame for text of `textSize` whose right edge is at `right`,
// level with the box where the band allows.
ui::Rect infoLabelFrame(ui::Size textSize, const ui::Rect& box, double right);
// The blue callout itself (white 12 pt semibold text, right to left when asked).
LayerPtr infoLabel(const std::string& text, const ui::Rect& box, double right, bool rightToLeft);

// Where the pointer's tip rests beside the box: the first free of three
// places (free: its 19 × 26 area meets neither the callout, the grown box nor
// the title zone), else the first.
ui::Point infoPointerRest(const ui::Rect& box, const ui::Rect& callout, const ui::Rect& zone, bool mirrored);
// The pointer's path: start twice, a clockwise circle of radius 20 round the
// box's centre from its top back to it (13 points), then the rest: 16 points.
std::vector<ui::Point> infoPointerPoints(ui::Point start, ui::Point rest, const ui::Rect& box);

// A rectangle grown by `d` on every side.
inline ui::Rect grown(const ui::Rect& r, double d) { return {r.x - d, r.y - d, r.width + 2 * d, r.height + 2 * d}; }

}  // namespace ostrel::onboarding
