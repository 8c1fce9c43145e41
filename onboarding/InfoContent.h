// The lent About content's views as the launch-at-login slide measures them:
// the update checkbox, its row and the canvas the content is lent into.
// Canvas space is the lent content's own, origin top left. Main thread only.
#pragma once

#include <functional>
#include <optional>

#include "onboarding/InfoGeometry.h"
#include "platform/ui/View.h"

namespace ostrel::onboarding {

// The checkbox's square in its own bounds: its box when at least 4 × 4, else its bounds.
ui::Rect infoCheckboxSquare(const ui::View& checkbox);
// The box lies right of the checkbox's middle (a right-to-left layout).
bool infoCheckboxMirrored(const ui::View* checkbox);
// `rect` of `view`'s bounds in `ancestor`'s; nothing when it is not an ancestor.
std::optional<ui::Rect> rectInAncestor(const ui::View& view, const ui::Rect& rect, const ui::View& ancestor);
// The checkbox's ancestor that is a direct subview of `root` (itself when it is one); null when none.
const ui::View* infoCheckboxLine(const ui::View& checkbox, const ui::View& root);
// What the content root needs: its fitting size or its frame, whichever is larger, in whole points.
ui::Size infoRootNeed(ui::View& root);

// Fits `canvas` to its first subview (the lent root) and works out the host's
// place: at most three passes of at most three size changes, so a content
// whose fitting size keeps changing cannot loop.
// `measure` tells what the root needs (infoRootNeed unless given).
InfoHostLayout fitInfoCanvas(ui::View& canvas, double labelWidth, const std::function<double(double)>& rightInsetAt,
                             const std::function<ui::Size(ui::View&)>& measure = nullptr);

// The callout's right edge from the host's left edge for the lent checkbox at
// scale s (0 when the checkbox is not inside the content under `canvas`).
double infoLabelRightInsetAtScale(const ui::View* checkbox, const ui::View& canvas, double scale, double labelWidth);

// A canvas rectangle on the stage, the canvas shown at `host` scaled by `scale`.
inline ui::Rect canvasToStage(const ui::Rect& r, const ui::Rect& host, double scale) {
  return {host.x + r.x * scale, host.y + r.y * scale, r.width * scale, r.height * scale};
}

}  // namespace ostrel::onboarding
