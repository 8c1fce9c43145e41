/*
 * Sizes and places the children of a row or column, and draws a rounded, bordered box that is
 * itself a column. Measuring starts in naturalSize(), which picks a rule by the kind of view;
 * measured() then applies the child's arrangement, and fittingSize(), heightForWidth() and
 * layout() all build on measured(), so asked sizes and placed frames follow the same rules. Nested
 * stacks make this recursive, both when measuring and when placing. The setters for spacing and
 * wrap width only store values, so a layout has to follow before they show.
 */
#include "platform/ui/BoxLayout.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/Internal.h"
#include "platform/ui/Layout.h"

namespace ostrel::ui {

namespace {

bool isQtControl(const View& view) {
  return view.impl().widget && !dynamic_cast<ViewWidget*>(view.impl().widget.data());
}

const Label* paragraph(const View& view) {
  auto* label = dynamic_cast<const Label*>(&view);
  return label && label->lineBreak() == LineBreak::Paragraph ? label : nullptr;
}

// Paragraph labels are tested before plain labels because they are labels too and would match the
// later cast. Views that are neither stacks nor labels ignore the width and keep their natural
// height.
double heightAt(const View& view, double width, double wrapWidth) {
  if (auto* stack = dynamic_cast<const BoxStack*>(&view)) return stack->heightForWidth(width);
  if (auto* text = paragraph(view)) return text->heightForWidth(width);
  if (auto* label = dynamic_cast<const Label*>(&view)) return label->fittingSize(std::max(width, 1.0)).height;
  return naturalSize(view, wrapWidth).height;
}

// Distance from the top to the first baseline: a text label's own, else the bottom.
double firstBaselineOf(const View& view, double height) {
  if (auto* text = paragraph(view)) return text->firstBaseline();
  return height;
}

}  // namespace

// A wrap width of 0 or less means no wrapping. A paragraph 300 wide with a wrap width of 200
// answers 200 and its height at 200; one 120 wide stays 120.
Size naturalSize(const View& view, double wrapWidth) {
  if (auto* stack = dynamic_cast<const BoxStack*>(&view)) return stack->fittingSize();
  if (auto* text = paragraph(view)) {
    const double width = wrapWidth > 0 ? std::min(text->naturalWidth(), wrapWidth) : text->naturalWidth();
    return {width, text->heightForWidth(width)};
  }
  if (auto* label = dynamic_cast<const Label*>(&view)) return label->fittingSize(wrapWidth > 0 ? wrapWidth : 1e6);
  if (isQtControl(view)) {
    QWidget* w = view.impl().widget;
    // The size hint depends on the font and style, which a widget never shown may not have
    // received yet.
    w->ensurePolished();
    const QSize hint = w->sizeHint();
    return {static_cast<double>(hint.width()), static_cast<double>(hint.height())};
  }
  // A plain view has no content to measure, so the frame it has now counts as its natural size.
  return view.frame().size();
}

BoxStack::BoxStack(Axis axis, double spacing) : axis_(axis), spacing_(spacing) {}

// The four vectors run in parallel: index i means the same child in each, so they must grow
// together. A null view adds nothing.
void BoxStack::addArranged(std::shared_ptr<View> view, Arrangement arrangement) {
  if (!view) return;
  addSubview(view);
  views_.push_back(std::move(view));
  arrangements_.push_back(arrangement);
  customSpacing_.emplace_back();
  wrapWidths_.push_back(0);
}

// For a view not arranged here this hands out a shared dummy, reset on each call, so writes to it
// have no effect. The reference points into a vector; don't keep it across addArranged().
Arrangement& BoxStack::arrangement(const View& view) {
  for (std::size_t i = 0; i < views_.size(); ++i)
    if (views_[i].get() == &view) return arrangements_[i];
  static Arrangement none;
  none = {};
  return none;
}

void BoxStack::setCustomSpacing(double spacing, const View& after) {
  for (std::size_t i = 0; i < views_.size(); ++i)
    if (views_[i].get() == &after) customSpacing_[i] = spacing;
}

void BoxStack::setPreferredWrapWidth(const View& label, double width) {
  for (std::size_t i = 0; i < views_.size(); ++i)
    if (views_[i].get() == &label) wrapWidths_[i] = width;
}

void BoxStack::setRightToLeft(bool rightToLeft) {
  rightToLeft_ = rightToLeft;
  if (impl().widget) impl().widget->setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
  // Stacks nested in plain views too.
  std::vector<View*> pending;
  for (const auto& sub : subviews()) pending.push_back(sub.get());
  while (!pending.empty()) {
    View* v = pending.back();
    pending.pop_back();
    if (auto* stack = dynamic_cast<BoxStack*>(v)) {
      // The nested stack walks its own subviews, so this walk must not descend into it as well.
      stack->setRightToLeft(rightToLeft);
      continue;
    }
    for (const auto& sub : v->subviews()) pending.push_back(sub.get());
  }
  layout();
}

double BoxStack::gapAfter(std::size_t index) const {
  return customSpacing_[index].value_or(spacing_);
}

// The size of item `index` when the column is `acrossWidth` wide inside its
// insets (rows ignore it).
Size BoxStack::measured(std::size_t index, double acrossWidth) const {
  const View& v = *views_[index];
  const Arrangement& a = arrangements_[index];
  const Size natural = naturalSize(v, wrapWidths_[index]);
  double width = a.width ? *a.width : (a.flexible ? 0 : natural.width + a.extraWidth);
  // The minimum also beats an explicit width, but a column of known width still caps the result: a
  // minimum of 300 in a column of 200 gives 200 unless the child fills.
  width = std::max(width, a.minimumWidth);
  // Measured without a width (fitting), a filling view asks for its own.
  if (axis_ == Axis::Vertical && acrossWidth > 0) width = a.fill ? acrossWidth : std::min(width, acrossWidth);
  // The natural height holds only at the natural width: a label 300 wide squeezed to 150 must be
  // asked again, as its text may need more lines.
  const bool wraps = width != natural.width || dynamic_cast<const BoxStack*>(&v);
  const double height = a.height ? *a.height : (wraps ? heightAt(v, width, wrapWidths_[index]) : natural.height);
  return {width, height};
}

Size BoxStack::fittingSize() const {
  const double horizontal = insets_.left + insets_.right;
  if (axis_ == Axis::Vertical) {
    double across = 0;
    for (std::size_t i = 0; i < views_.size(); ++i) {
      if (views_[i]->isHidden()) continue;
      across = std::max(across, measured(i, 0).width);
    }
    const double width = std::max(across + horizontal, minimumWidth_);
    return {width, heightForWidth(width)};
  }
  double along = 0;
  std::vector<std::pair<std::size_t, double>> heights;
  // Gaps follow the last visible child, so a hidden one takes neither width nor spacing.
  std::optional<std::size_t> previous;
  for (std::size_t i = 0; i < views_.size(); ++i) {
    if (views_[i]->isHidden()) continue;
    const Size s = measured(i, 0);
    if (previous) along += gapAfter(*previous);
    along += s.width;
    heights.emplace_back(i, s.height);
    previous = i;
  }
  return {std::max(along + horizontal, minimumWidth_), rowHeight(heights) + insets_.top + insets_.bottom};
}

double BoxStack::heightForWidth(double width) const {
  const double inner = std::max(0.0, width - insets_.left - insets_.right);
  double height = 0;
  int shown = 0;
  std::size_t previous = 0;
  std::vector<std::pair<std::size_t, double>> heights;
  for (std::size_t i = 0; i < views_.size(); ++i) {
    if (views_[i]->isHidden()) continue;
    const Size s = measured(i, inner);
    if (axis_ == Axis::Vertical) {
      if (shown > 0) height += gapAfter(previous);
      height += s.height;
    } else {
      heights.emplace_back(i, s.height);
    }
    previous = i;
    ++shown;
  }
  if (axis_ == Axis::Horizontal) height = rowHeight(heights);
  return height + insets_.top + insets_.bottom;
}

// Baseline alignment can need more than the tallest child. Text 20 high with its baseline at 15
// beside a control 30 high, whose baseline is its bottom, needs 30 above and 5 below: 35.
double BoxStack::rowHeight(const std::vector<std::pair<std::size_t, double>>& heights) const {
  double tallest = 0, above = 0, below = 0;
  for (const auto& [i, h] : heights) {
    tallest = std::max(tallest, h);
    const double base = firstBaselineOf(*views_[i], h);
    above = std::max(above, base);
    below = std::max(below, h - base);
  }
  return alignment_ == Alignment::FirstBaseline ? std::max(tallest, above + below) : tallest;
}

void BoxStack::sizeToFitWidth(double width) {
  setFrameSize({width, heightForWidth(width)});
  layout();
}

void BoxStack::layout() {
  const Rect b = bounds();
  const double innerW = std::max(0.0, b.width - insets_.left - insets_.right);
  const double innerH = std::max(0.0, b.height - insets_.top - insets_.bottom);
  std::vector<std::size_t> shown;
  for (std::size_t i = 0; i < views_.size(); ++i)
    if (!views_[i]->isHidden()) shown.push_back(i);
  const auto place = [&](std::size_t i, Rect r) {
    // Positions are worked out left to right and mirrored here over the full width, insets
    // included: in 200, x 10 and width 50 become x 140.
    if (rightToLeft_) r.x = b.width - r.x - r.width;
    views_[i]->setFrame(r);
    // A nested stack of the same size may still hold new content.
    if (auto* stack = dynamic_cast<BoxStack*>(views_[i].get())) stack->layout();
  };
  if (axis_ == Axis::Vertical) {
    double y = insets_.top;
    for (std::size_t k = 0; k < shown.size(); ++k) {
      const std::size_t i = shown[k];
      const Size s = measured(i, innerW);
      const double x = insets_.left + (alignment_ == Alignment::Center ? (innerW - s.width) / 2 : 0);
      place(i, {x, y, s.width, s.height});
      y += s.height + gapAfter(i);
    }
    return;
  }
  std::vector<Size> sizes;
  double used = 0;
  int flexible = 0;
  for (std::size_t k = 0; k < shown.size(); ++k) {
    sizes.push_back(measured(shown[k], 0));
    used += sizes.back().width;
    if (k + 1 < shown.size()) used += gapAfter(shown[k]);
    if (arrangements_[shown[k]].flexible) ++flexible;
  }
  // Spare width is shared equally by the flexible children: 300 inside with 180 used gives two of
  // them 60 each. An overfull row has none to share and runs past its end, since nothing shrinks.
  const double free = std::max(0.0, innerW - used);
  double above = 0;
  for (std::size_t k = 0; k < shown.size(); ++k)
    above = std::max(above, firstBaselineOf(*views_[shown[k]], sizes[k].height));
  double x = insets_.left;
  for (std::size_t k = 0; k < shown.size(); ++k) {
    const std::size_t i = shown[k];
    Size s = sizes[k];
    if (arrangements_[i].flexible && flexible > 0) s.width += free / flexible;
    double y = insets_.top + (alignment_ == Alignment::Center ? (innerH - s.height) / 2 : 0);
    // Each child moves down until its baseline meets the lowest one: with that at 30, text whose
    // baseline is at 15 starts 15 below the top inset.
    if (alignment_ == Alignment::FirstBaseline) y = insets_.top + above - firstBaselineOf(*views_[i], s.height);
    place(i, {x, y, s.width, s.height});
    x += s.width + gapAfter(i);
  }
}

RoundedBox::RoundedBox(double cornerRadius, double borderWidth, double borderAlpha)
    : BoxStack(Axis::Vertical), radius_(cornerRadius), borderWidth_(borderWidth), borderAlpha_(borderAlpha) {}

void RoundedBox::draw(Graphics& g) {
  // Insetting by half the border keeps a stroke centred on the edge within the bounds; a border of
  // 2 insets by 1.
  const Rect r = bounds().inset(borderWidth_ / 2, borderWidth_ / 2);
  // The content background: white in light, near black in dark.
  const Color fill = g.appearance() == Appearance::Dark ? Color{0.118, 0.118, 0.118, 1} : Color{1, 1, 1, 1};
  g.fillRoundedRect(r, radius_, fill);
  g.strokeRoundedRect(r, radius_, g.color(SemanticColor::Separator).withAlpha(borderAlpha_), borderWidth_);
}

}  // namespace ostrel::ui
