/*
 * Measures the lent About content and fits its canvas. fitInfoCanvas sizes the canvas to the root,
 * asks for the host's place and repeats while the root needs more room. infoLabelRightInsetAtScale
 * finds where the callout ends, taking the checkbox and its row to canvas space through their
 * superviews. Measuring also lays the root out, so it can change the views.
 */
#include "onboarding/InfoContent.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/BoxLayout.h"

namespace ostrel::onboarding {

namespace {

ui::View* rootOf(ui::View& canvas) { return canvas.subviews().empty() ? nullptr : canvas.subviews().front().get(); }

void layOut(ui::View& root) {
  if (auto* stack = dynamic_cast<ui::BoxStack*>(&root)) stack->layoutNow();
}

}  // namespace

ui::Rect infoCheckboxSquare(const ui::View& checkbox) {
  if (const auto* box = dynamic_cast<const ui::Checkbox*>(&checkbox)) {
    const ui::Rect r = box->boxRect();
    if (r.width >= 4 && r.height >= 4) return r;
  }
  return checkbox.bounds();
}

bool infoCheckboxMirrored(const ui::View* checkbox) {
  const auto* box = dynamic_cast<const ui::Checkbox*>(checkbox);
  if (!box) return false;
  const ui::Rect r = box->boxRect(), b = box->bounds();
  // Compares middles: in bounds 200 wide, a box 14 wide at x 180 has its middle at 187, past 100,
  // so it is mirrored.
  return r.width >= 4 && r.x + r.width / 2 > b.x + b.width / 2;
}

std::optional<ui::Rect> rectInAncestor(const ui::View& view, const ui::Rect& rect, const ui::View& ancestor) {
  ui::Rect r = rect;
  for (const ui::View* v = &view; v; v = v->superview()) {
    // Tested before adding the frame's origin, so the ancestor's own position stays out of the
    // result. A rect at x 5 in a view at 10 inside a row at 20 comes out at 35 in the row's
    // parent.
    if (v == &ancestor) return r;
    r.x += v->frame().x;
    r.y += v->frame().y;
  }
  return std::nullopt;
}

const ui::View* infoCheckboxLine(const ui::View& checkbox, const ui::View& root) {
  for (const ui::View* v = &checkbox; v; v = v->superview())
    if (v->superview() == &root) return v;
  return nullptr;
}

ui::Size infoRootNeed(ui::View& root) {
  // Layout comes first so that the sizes read below are current.
  layOut(root);
  ui::Size fit = root.frame().size();
  if (const auto* stack = dynamic_cast<const ui::BoxStack*>(&root)) fit = stack->fittingSize();
  const ui::Rect f = root.frame();
  return {std::ceil(std::max(fit.width, f.width)), std::ceil(std::max(fit.height, f.height))};
}

InfoHostLayout fitInfoCanvas(ui::View& canvas, double labelWidth, const std::function<double(double)>& rightInsetAt,
                             const std::function<ui::Size(ui::View&)>& measure) {
  const auto needOf = [&](ui::View& root) { return measure ? measure(root) : infoRootNeed(root); };
  InfoHostLayout layout;
  for (int pass = 0; pass < 3; ++pass) {
    if (ui::View* root = rootOf(canvas)) {
      // Resizing the canvas can reflow the content and change its need, so it is measured again
      // until the two agree or the tries run out.
      for (int change = 0; change < 3; ++change) {
        ui::Size need = needOf(*root);
        if (pass > 0) {
          // Later passes only grow the canvas.
          need.width = std::max(need.width, canvas.frame().width);
          need.height = std::max(need.height, canvas.frame().height);
        }
        if (need.width < 1 || need.height < 1 || need == canvas.frame().size()) break;
        canvas.setFrameSize(need);
      }
    }
    const ui::Size size = canvas.frame().size();
    // A canvas under one point cannot be scaled, so the caller gets the default layout.
    if (size.width < 1 || size.height < 1) return InfoHostLayout{};
    layout = infoHostLayout(size, labelWidth, rightInsetAt);
    canvas.setFrame({0, 0, size.width, size.height});
    ui::View* root = rootOf(canvas);
    if (!root) break;
    const ui::Size need = needOf(*root);
    if (need.width <= size.width && need.height <= size.height) break;
  }
  return layout;
}

double infoLabelRightInsetAtScale(const ui::View* checkbox, const ui::View& canvas, double scale, double labelWidth) {
  if (!checkbox || canvas.subviews().empty()) return 0;
  const ui::View& root = *canvas.subviews().front();
  const ui::View* line = infoCheckboxLine(*checkbox, root);
  if (!line) return 0;
  const auto box = rectInAncestor(*checkbox, infoCheckboxSquare(*checkbox), canvas);
  const auto row = rectInAncestor(*line, line->bounds(), canvas);
  if (!box || !row) return 0;
  return infoLabelRightInset(scale, labelWidth, *box, *row, infoCheckboxMirrored(checkbox));
}

}  // namespace ostrel::onboarding
