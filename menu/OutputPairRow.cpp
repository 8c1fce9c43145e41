/*
 * Builds one output pair's menu row and turns mouse, key and accessibility input on it into
 * handler calls. The slider and the dial each hold their own value; they report live changes
 * through a preview handler and settled ones through a commit handler, and the row relays both
 * outward. State from outside enters through the row's update methods, which call no value
 * handlers, so showing a state cannot echo back as a change. A press on the row selects only after
 * the double-click interval, because a second press within it renames instead. Both paths end menu
 * tracking before their handler runs.
 */
#include "menu/OutputPairRow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/Localization.h"
#include "menu/Rows.h"
#include "menu/ShortcutText.h"
#include "platform/dispatch/Queue.h"
#include "platform/hotkeys/KeyCodes.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"

namespace ostrel::menu {

namespace {

// The finite test comes first because std::clamp would let a NaN through unchanged.
float cleaned(float balance) {
  if (!std::isfinite(balance)) return 0;
  return std::clamp(balance, -1.0f, 1.0f);
}

}  // namespace

// Balances within 0.02 of the middle read "C"; beyond that the side letter is followed by the
// distance on a scale of 50. So -0.24 gives 0.24 * 50 = 12 and "L12", and a full 1.0 gives "R50".
void formatPanLabel(float balance, char* buffer, std::size_t size) {
  if (!buffer || size == 0) return;
  const float b = cleaned(balance);
  char text[16];
  if (std::fabs(b) <= 0.02f) {
    std::snprintf(text, sizeof text, "C");
  } else {
    const long n = std::clamp(std::lroundf(std::fabs(b) * 50), 1L, 50L);
    std::snprintf(text, sizeof text, "%c%ld", b < 0 ? 'L' : 'R', n);
  }
  // Formatting into a local first lets this one call do the cutting and the termination: a size of
  // 3 turns "L12" into "L1".
  std::snprintf(buffer, size, "%s", text);
}

}  // namespace ostrel::menu

namespace ostrel::menu {

namespace {

// Used when the platform reports a double-click interval of zero or less, which would leave no
// time for a second press.
constexpr std::chrono::milliseconds kFallbackDoubleClickInterval{500};

// A bottom-left frame in a view of height `h` as the layer's top-left frame.
ui::Rect fromBottomLeft(const ui::Rect& r, double h) { return {r.x, h - r.y - r.height, r.width, r.height}; }

// Reflects a frame across a view of width `w`, keeping its size: x 10 with width 17 in 490 moves
// to 490 - 10 - 17 = 463.
ui::Rect mirrored(const ui::Rect& r, double w) { return {w - r.x - r.width, r.y, r.width, r.height}; }

// The labels ignore the mouse so that a press on their text goes to the row or dial they sit in.
std::shared_ptr<ui::Label> makeLabel(const ui::Font& font, ui::TextAlignment alignment, ui::LineBreak lineBreak) {
  auto label = std::make_shared<ui::Label>();
  label->setFont(font);
  label->setAlignment(alignment);
  label->setLineBreak(lineBreak);
  label->setIgnoresMouse(true);
  return label;
}

std::int64_t clampPercent(std::int64_t percent) { return std::clamp<std::int64_t>(percent, 0, 100); }

std::string percentText(std::int64_t percent) { return std::to_string(clampPercent(percent)) + "%"; }

float cleanedBalance(float balance) {
  if (!std::isfinite(balance)) return 0;
  return std::clamp(balance, -1.0f, 1.0f);
}

}  // namespace

double CorvaleOutputPairMenuRowMinWidth() { return kOutputPairRowMinimumWidth; }

// The pair count is tested before the shortcut: with a single pair there is nothing to switch to,
// so the text leaves out switching even when a shortcut is set.
std::string CorvaleOutputPairHelpText(const std::string& name, bool hasShortcut, char shortcut,
                                      std::uint64_t pairCount) {
  if (pairCount <= 1)
    return CRL("The volume slider is a master trim for this pair. Lower it when your speakers are too loud so "
               "quiet levels stay usable. Drag balance left or right, and double-click the dial for center. "
               "Double-click the name to rename.");
  if (hasShortcut)
    return formatWithCharacter(
        "Switch globally to %@ with ⌃⌥⌘%c. The volume slider is a master trim for this pair. Lower it when your "
        "speakers are too loud so quiet levels stay usable. Drag balance left or right, and double-click the "
        "dial for center. Double-click the name to rename.",
        shortcut, {name});
  return CRLFormat(
      "Switch to %@. The volume slider is a master trim for this pair. Lower it when your speakers are too loud "
      "so quiet levels stay usable. Drag balance left or right, and double-click the dial for center. "
      "Double-click the name to rename.",
      name);
}

// ---- CorvaleOutputPairCeilingSlider

CorvaleOutputPairCeilingSlider::CorvaleOutputPairCeilingSlider(const ui::Rect& frame) : ui::View(frame) {
  setAccessibilityRole(ui::AccessibilityRole::Slider);
  refreshAccessibilityValue();
}

// Keeps the fraction, so a drag moves smoothly between whole percents. It calls no handler;
// callers that want a preview or commit make it themselves.
void CorvaleOutputPairCeilingSlider::setValue(double value) {
  value_ = std::isfinite(value) ? std::clamp(value, 0.0, 100.0) : 0.0;
  setNeedsDisplay();
}

// The whole percent that handlers receive; halves round up here, so 49.5 reports 50.
std::int64_t CorvaleOutputPairCeilingSlider::roundedValue() const { return std::llround(value_); }

void CorvaleOutputPairCeilingSlider::refreshAccessibilityValue() {}

void CorvaleOutputPairCeilingSlider::noteInteraction() {
  // A copy: the block may remove itself while it runs.
  if (const auto block = interactionBlock_) block();
}

// Steps from the rounded value, so 62.4 plus one becomes 63, not 63.4. The interaction block runs
// even when the value is already at an end, but then neither handler does.
void CorvaleOutputPairCeilingSlider::adjustCommittedPercentBy(std::int64_t delta) {
  if (delta == 0 || !isEnabled()) return;
  noteInteraction();
  const std::int64_t current = roundedValue();
  const std::int64_t next = clampPercent(current + delta);
  if (next == current) return;
  setValue(static_cast<double>(next));
  if (previewHandler_) previewHandler_(next);
  if (commitHandler_) commitHandler_(next);
}

void CorvaleOutputPairCeilingSlider::finishDragAndCommit() {
  if (!dragActive_) return;
  // The flag must fall before the commit: the row's commit handler calls
  // updateCeilingPresentation, which leaves the knob and percent text alone while a drag is
  // active.
  dragActive_ = false;
  if (commitHandler_) commitHandler_(roundedValue());
}

// The preview of the old value is what takes listeners back from the last dragged one. Without a
// drag it returns false, so keyDown leaves Escape untaken.
bool CorvaleOutputPairCeilingSlider::cancelActiveDrag() {
  if (!dragActive_) return false;
  setValue(static_cast<double>(frozenCommittedPercent_));
  if (previewHandler_) previewHandler_(frozenCommittedPercent_);
  dragActive_ = false;
  return true;
}

// Returns true whenever the slider is enabled, even at 100 where the step changes nothing.
bool CorvaleOutputPairCeilingSlider::accessibilityPerformIncrement() {
  if (!isEnabled()) return false;
  adjustCommittedPercentBy(1);
  return true;
}

bool CorvaleOutputPairCeilingSlider::accessibilityPerformDecrement() {
  if (!isEnabled()) return false;
  adjustCommittedPercentBy(-1);
  return true;
}

bool CorvaleOutputPairCeilingSlider::keyDown(const ui::KeyEvent& key) {
  // Menu shortcuts get the key first, so they work even while the slider is disabled.
  if (corvaleTryTrackingKeyEquivalent(key)) return true;
  if (!isEnabled()) return false;
  // Key events carry X11 key codes, which are mapped to the virtual key codes the cases use.
  switch (hotkeys::virtualKeyForX11KeyCode(key.keyCode)) {
    case hotkeys::kVirtualKeyLeftArrow:
    case hotkeys::kVirtualKeyDownArrow:
      adjustCommittedPercentBy(-1);
      return true;
    case hotkeys::kVirtualKeyRightArrow:
    case hotkeys::kVirtualKeyUpArrow:
      adjustCommittedPercentBy(1);
      return true;
    case hotkeys::kVirtualKeyEscape:
      return cancelActiveDrag();
    default:
      return false;
  }
}

// The knob's centre travels between points half a height in from either end. In a 64 by 15 frame r
// is 7.5 and the span 49, so x = 32 gives 24.5 / 49, or 50. A frame with no span keeps the current
// value instead of dividing by zero.
double CorvaleOutputPairCeilingSlider::valueAt(ui::Point point) const {
  const double r = bounds().height / 2;
  const double span = bounds().width - 2 * r;
  if (span <= 0) return value_;
  return std::clamp((point.x - r) / span, 0.0, 1.0) * 100;
}

void CorvaleOutputPairCeilingSlider::previewChanged() {
  if (interactionBlock_) noteInteraction();
  if (previewHandler_) previewHandler_(roundedValue());
}

void CorvaleOutputPairCeilingSlider::mouseDown(const ui::MouseEvent& event) {
  if (!isEnabled()) return;
  noteInteraction();
  dragActive_ = true;
  // Taken before the value jumps to the pointer, so cancelling restores what was there before the
  // press.
  frozenCommittedPercent_ = roundedValue();
  // With the focus, the slider receives the Escape that cancels this drag and the arrows that step
  // it.
  takeFocus();
  setValue(valueAt(event.location));
  previewChanged();
}

void CorvaleOutputPairCeilingSlider::mouseDragged(const ui::MouseEvent& event) {
  if (!dragActive_) return;
  setValue(valueAt(event.location));
  previewChanged();
}

void CorvaleOutputPairCeilingSlider::mouseUp(const ui::MouseEvent& event) {
  if (!dragActive_) return;
  const double v = valueAt(event.location);
  // Previews the release point only when its whole percent differs from the last one: 40.2 to 40.4
  // stays at 40 and is not previewed again. The commit follows either way.
  if (std::llround(v) != roundedValue()) {
    setValue(v);
    previewChanged();
  }
  finishDragAndCommit();
}

void CorvaleOutputPairCeilingSlider::draw(ui::Graphics& g) {
  const ui::Rect b = bounds();
  const double r = b.height / 2;
  const double knob = b.height - 2;
  // The inverse of valueAt: in a 64 by 15 frame a value of 50 puts the knob's centre at 7.5 + 49 *
  // 0.5 = 32.
  const double x = r + (b.width - 2 * r) * value_ / 100;
  const double trackY = b.height / 2 - 2;
  const bool enabled = isEnabled();
  g.fillRoundedRect({r - 2, trackY, b.width - 2 * r + 4, 4}, 2,
                    g.color(ui::SemanticColor::Separator).withAlpha(enabled ? 1 : 0.5));
  // The filled part ends at the knob's centre. At 0 it is still 2 wide, but the knob drawn over it
  // hides that.
  g.fillRoundedRect({r - 2, trackY, x - r + 2, 4}, 2,
                    g.color(enabled ? ui::SemanticColor::Accent : ui::SemanticColor::DisabledText));
  const ui::Rect knobRect{x - knob / 2, (b.height - knob) / 2, knob, knob};
  g.fillEllipse(knobRect, ui::Color{1, 1, 1, enabled ? 1.0 : 0.6});
  // Saving and restoring confines the 0.35 alpha to the outline.
  g.save();
  g.setAlpha(0.35);
  ui::Path outline;
  outline.addEllipse(knobRect);
  g.strokePath(outline, g.color(ui::SemanticColor::SecondaryLabel), 0.5);
  g.restore();
}

// ---- CorvaleOutputPairBalancePivot

CorvaleOutputPairBalancePivot::CorvaleOutputPairBalancePivot(const ui::Rect& frame)
    : ui::View(frame),
      valueLabel_(makeLabel(ui::Font::menu(), ui::TextAlignment::Left, ui::LineBreak::Clip)) {
  valueLabel_->setText("C");
  addSubview(valueLabel_);
  setAccessibilityRole(ui::AccessibilityRole::Slider);
  setAccessibilityLabel(stdString(CRLKey(std::string("BalanceAccessibilityTitle"), std::string("Balance"))));
  // Places the label at once rather than waiting for a layout pass.
  layout();
  refreshValueLabel();
}

// Keeps the number, the pan label and the spoken value in step. It runs no handler. During a drag
// the next mouse move replaces a value set here, since drags count from the balance at the press.
void CorvaleOutputPairBalancePivot::setBalance(float balance) {
  balance_ = cleanedBalance(balance);
  refreshValueLabel();
  setNeedsDisplay();
}

void CorvaleOutputPairBalancePivot::refreshValueLabel() {
  char buffer[16];
  menu::formatPanLabel(balance_, buffer, sizeof buffer);
  const std::string text = nsString(buffer).value_or("C");
  valueLabel_->setText(text);
  setAccessibilityValue(text);
}

// The row calls this from its own draw, so the early return keeps an unchanged state from
// requesting another redraw on every paint.
void CorvaleOutputPairBalancePivot::setChromeHighlighted(bool highlighted) {
  if (highlighted == chromeHighlighted_) return;
  chromeHighlighted_ = highlighted;
  setNeedsDisplay();
}

void CorvaleOutputPairBalancePivot::setValueLabelTextColor(ui::SemanticColor color) { valueLabel_->setTextColor(color); }

ui::Rect CorvaleOutputPairBalancePivot::knobRect() const {
  const double h = bounds().height;
  return {0, (h - 22) / 2, 22, 22};
}

// The label starts 2 after the 22-wide knob and ends at 24 + 28 = 52, the width the row gives the
// dial.
void CorvaleOutputPairBalancePivot::layout() {
  const double h = bounds().height;
  valueLabel_->setFrame({24, (h - 19) / 2, 28, 19});
}

void CorvaleOutputPairBalancePivot::publishBalance(float balance, bool commit) {
  setBalance(balance);
  // Handlers get the cleaned value, and from a copy: a preview handler that sets the balance again
  // cannot alter what is then committed.
  const float stored = balance_;
  if (previewHandler_) previewHandler_(stored);
  if (commit && commitHandler_) commitHandler_(stored);
}

// Measures from the press, not from the last move, so rounding does not build up. Right and up
// both add: from 0, 9 right and 6 up give 15 / 30 = 0.5. From -0.5 the same drag gives 0.
float CorvaleOutputPairBalancePivot::balanceFromDragPoint(ui::Point point) const {
  const double dx = point.x - dragStartPoint_.x;
  const double dy = dragStartPoint_.y - point.y;  // upwards is positive
  float value = dragStartBalance_ + static_cast<float>((dx + dy) / 30.0);
  if (!std::isfinite(value)) value = 0;
  value = std::clamp(value, -1.0f, 1.0f);
  // Snaps to an exact 0 over the same 0.02 range in which the pan label reads "C", so a drag that
  // shows centre also stores it.
  if (std::fabs(value) <= 0.02f) value = 0;
  return value;
}

void CorvaleOutputPairBalancePivot::mouseDown(const ui::MouseEvent& event) {
  if (event.clickCount >= 2) {
    // Dropping the drag here makes the release of this second press do nothing; otherwise it would
    // commit again.
    dragging_ = false;
    publishBalance(0, true);
    return;
  }
  // A plain press only records its starting point and publishes nothing; the release commits, even
  // if the pointer never moved.
  dragStartBalance_ = balance_;
  dragStartPoint_ = event.location;
  dragging_ = true;
}

void CorvaleOutputPairBalancePivot::mouseDragged(const ui::MouseEvent& event) {
  if (dragging_) publishBalance(balanceFromDragPoint(event.location), false);
}

void CorvaleOutputPairBalancePivot::mouseUp(const ui::MouseEvent& event) {
  if (!dragging_) return;
  dragging_ = false;
  publishBalance(balanceFromDragPoint(event.location), true);
}

void CorvaleOutputPairBalancePivot::draw(ui::Graphics& g) {
  const ui::Rect k = knobRect();
  const ui::Point c{k.x + k.width / 2, k.y + k.height / 2};
  const ui::Color label = g.color(ui::SemanticColor::Label);
  const double b = cleanedBalance(balance_);
  // Angles are drawn y-up as designed: a y-up angle t is the screen angle -t.
  g.strokeArc(c, 8.5, -225, 45, true, label, 1.5);
  // The pointer's y-up angle: 0 points straight up at 90, full right is 90 - 135 = -45 and full
  // left 225, the two ends of the 270-degree scale.
  const double a = 90 - 135 * b;
  // The accent arc runs from the top to the pointer. `a < 90` holds for balances right of centre
  // and picks the direction, so the arc takes the short way on either side.
  if (std::fabs(b) > 0.02) g.strokeArc(c, 8.5, -90, -a, a < 90, g.color(ui::SemanticColor::Accent), 1.5);
  g.line({c.x, c.y - 8.5}, {c.x, c.y - 12.3}, label, 1.5);
  const double rad = a * M_PI / 180;
  // Screen y grows downwards, so the sine is subtracted.
  g.line(c, {c.x + 8.5 * std::cos(rad), c.y - 8.5 * std::sin(rad)}, label, 1.5);
}

// ---- CorvaleOutputPairMenuRow

std::shared_ptr<CorvaleOutputPairMenuRow> CorvaleOutputPairMenuRow::create(const CorvaleOutputPairMenuRowSpec* spec) {
  if (!spec) return nullptr;
  // Shared ownership matters beyond the return type: the delayed click takes weak_from_this, which
  // needs a row held by a shared_ptr.
  return std::make_shared<CorvaleOutputPairMenuRow>(*spec);
}

CorvaleOutputPairMenuRow::CorvaleOutputPairMenuRow(const CorvaleOutputPairMenuRowSpec& spec)
    : ui::View(ui::Rect{0, 0, kOutputPairRowMinimumWidth, kOutputPairRowHeight}) {
  committedPercent_ = clampPercent(spec.ceilingPercent);
  const std::string fallback = CRL("Output Pair");
  // The title falls back to the channel text and then to the localized generic name; an empty but
  // present title is kept as it is.
  const std::string title = spec.title ? *spec.title : spec.channels ? *spec.channels : fallback;
  const std::string channels = spec.channels ? *spec.channels : fallback;

  // Labels.
  checkmark_ = makeLabel(ui::Font::system(13, ui::FontWeight::Semibold), ui::TextAlignment::Center,
                         ui::LineBreak::Clip);
  checkmark_->setText(spec.selected ? "✓" : "");
  title_ = makeLabel(ui::Font::menu(), ui::TextAlignment::Left, ui::LineBreak::TruncateTail);
  title_->setText(title);
  addSubview(checkmark_);
  addSubview(title_);

  // Slider.
  slider_ = std::make_shared<CorvaleOutputPairCeilingSlider>(ui::Rect{232, 7, 64, 15});
  slider_->setValue(static_cast<double>(committedPercent_));
  // The controls can be held by others beyond the row's life, and their handlers capture a raw
  // `this`. This weak token expires with the row and turns late calls into no-ops.
  std::weak_ptr<bool> alive = alive_;
  slider_->setPreviewHandler([this, alive](std::int64_t percent) {
    if (!alive.lock()) return;
    // A preview changes the percent text only; committedPercent_ waits for the commit.
    updatePercentLabel(percent);
    if (ceilingPreviewHandler_) ceilingPreviewHandler_(percent);
  });
  slider_->setCommitHandler([this, alive](std::int64_t percent) {
    if (!alive.lock()) return;
    // Runs before the outer handler, because it enables the slider: a handler that then reports
    // saving has the last word and disables it again.
    updateCeilingPresentation(percent, false);
    if (ceilingCommitHandler_) ceilingCommitHandler_(percent);
  });
  addSubview(slider_);

  // Dial.
  pivot_ = std::make_shared<CorvaleOutputPairBalancePivot>(ui::Rect{372, 0, 52, kOutputPairRowHeight});
  pivot_->setBalance(spec.balance);
  pivot_->setPreviewHandler([this, alive](float b) {
    if (alive.lock() && balancePreviewHandler_) balancePreviewHandler_(b);
  });
  pivot_->setCommitHandler([this, alive](float b) {
    if (alive.lock() && balanceCommitHandler_) balanceCommitHandler_(b);
  });
  addSubview(pivot_);

  // Trailing labels.
  percent_ = makeLabel(ui::Font::menu(), ui::TextAlignment::Right, ui::LineBreak::TruncateTail);
  percent_->setText(percentText(committedPercent_));
  shortcut_ = std::make_shared<KeyEquivalentLabel>();
  shortcut_->setLineBreak(ui::LineBreak::Clip);
  shortcut_->setText(spec.shortcut.value_or(""));
  // Hides the label when the pair has no shortcut or an empty one.
  shortcut_->setHidden(shortcut_->text().empty());
  addSubview(percent_);
  addSubview(shortcut_);

  // Applies the saving state as well, and needs both the slider and the percent label to exist.
  updateCeilingPresentation(committedPercent_, spec.savingCeiling);

  // Accessibility.
  setAccessibilityRole(ui::AccessibilityRole::Button);
  setAccessibilityLabel(spec.selected ? CRLFormat("%@, %@, selected. Double-click to rename.", title, channels)
                                      : CRLFormat("%@, %@. Double-click to rename.", title, channels));
  slider_->setAccessibilityLabel(CRL("Maximum Output Level"));
  pivot_->setAccessibilityValue(pivot_->valueLabel().text());
  // Must come last, as the layout touches all six child views.
  layoutOutputPairChrome();
}

// Sets the cancel flag that the queued click still shares, so it ends without selecting.
CorvaleOutputPairMenuRow::~CorvaleOutputPairMenuRow() { cancelPendingSingleClick(); }

void CorvaleOutputPairMenuRow::adoptMenuWidth(double width) {
  // A non-finite width falls back to the minimum, so it never reaches the frame.
  const double target = std::isfinite(width) ? std::max(kOutputPairRowMinimumWidth, width) : kOutputPairRowMinimumWidth;
  if (std::fabs(frame().width - target) < 0.5) {
    layoutOutputPairChrome();
    return;
  }
  setFrameSize({target, frame().height});
  layoutOutputPairChrome();
  setNeedsDisplay();
}

void CorvaleOutputPairMenuRow::updateCeilingPresentation(std::int64_t percent, bool savingCeiling) {
  committedPercent_ = clampPercent(percent);
  // While the knob is held, it and the percent text show the previewed value; only
  // committedPercent_ takes the new one.
  if (!slider_->dragActive()) {
    slider_->setValue(static_cast<double>(committedPercent_));
    percent_->setText(percentText(committedPercent_));
  }
  slider_->setEnabled(!savingCeiling);
  // While saving, assistive technology hears "Saving" in place of the number.
  slider_->setAccessibilityValue(savingCeiling ? CRL("Saving") : percentText(committedPercent_));
}

void CorvaleOutputPairMenuRow::updateBalancePresentation(float balance) { pivot_->setBalance(balance); }

void CorvaleOutputPairMenuRow::updatePercentLabel(std::int64_t percent) { percent_->setText(percentText(percent)); }

std::function<void()> CorvaleOutputPairMenuRow::ceilingInteractionBlock() const { return slider_->interactionBlock(); }

void CorvaleOutputPairMenuRow::setCeilingInteractionBlock(std::function<void()> block) {
  slider_->setInteractionBlock(std::move(block));
}

void CorvaleOutputPairMenuRow::layoutOutputPairChrome() {
  const double bw = bounds().width, h = bounds().height;
  const double w = std::max(kOutputPairRowMinimumWidth, bw);
  // Check and title are fixed to the leading edge and the rest to the trailing edge, so extra
  // width opens between title and slider. At 490 the slider starts at 232, at 600 at 342, while
  // the title still ends at 162.
  ui::Rect frames[] = {
      {10, (h - 17) / 2, 17, 17},       // check
      {32, (h - 19) / 2, 130, 19},      // title
      {w - 258, (h - 15) / 2, 64, 15},  // slider
      {w - 188, (h - 19) / 2, 36, 19},  // percent
      {w - 118, 0, 52, h},              // dial
      {w - 60, (h - 19) / 2, 52, 19},   // shortcut
  };
  const bool rtl = CRActiveLanguageIsRightToLeft();
  // Only the frames are mirrored for right-to-left languages; the slider and dial keep their own
  // left-to-right direction inside them.
  if (rtl)
    for (auto& f : frames) f = mirrored(f, bw);
  // The order must match `frames`, since the loop pairs the two by index.
  ui::View* views[] = {checkmark_.get(), title_.get(), slider_.get(), percent_.get(), pivot_.get(), shortcut_.get()};
  for (std::size_t i = 0; i < std::size(views); ++i) views[i]->setFrame(fromBottomLeft(frames[i], h));
  // Alignment flips with the frames, so the title keeps to its leading edge and the percent and
  // shortcut to their trailing edge.
  title_->setAlignment(rtl ? ui::TextAlignment::Right : ui::TextAlignment::Left);
  percent_->setAlignment(rtl ? ui::TextAlignment::Left : ui::TextAlignment::Right);
  shortcut_->setAlignment(rtl ? ui::TextAlignment::Left : ui::TextAlignment::Right);
}

void CorvaleOutputPairMenuRow::layout() { layoutOutputPairChrome(); }

void CorvaleOutputPairMenuRow::applyRowChromeHighlighted(bool highlighted, bool enabled) {
  const auto main = enabled ? ui::SemanticColor::Label : ui::SemanticColor::DisabledText;
  checkmark_->setTextColor(main);
  title_->setTextColor(main);
  percent_->setTextColor(main);
  pivot_->setValueLabelTextColor(main);
  shortcut_->setTextColor(enabled ? ui::SemanticColor::TertiaryLabel : ui::SemanticColor::DisabledText);
  pivot_->setChromeHighlighted(highlighted);
}

void CorvaleOutputPairMenuRow::draw(ui::Graphics& g) {
  ui::MenuItem* item = enclosingMenuItem();
  const bool highlighted = item && item->isHighlighted();
  if (highlighted) CorvaleDrawBrandMenuHighlight(g, bounds());
  // Colours are set on each paint from the item's present state. Without an enclosing item the row
  // counts as enabled and not highlighted.
  applyRowChromeHighlighted(highlighted, !item || item->isEnabled());
}

void CorvaleOutputPairMenuRow::endMenuTracking() {
  if (ui::MenuItem* item = enclosingMenuItem())
    if (ui::Menu* menu = item->menu()) menu->cancelTracking();
}

void CorvaleOutputPairMenuRow::cancelPendingSingleClick() {
  // The queued block holds this same flag, so setting it stops the block; dropping the pointer
  // then makes singleClickPending false.
  if (pendingClick_) *pendingClick_ = true;
  pendingClick_.reset();
}

void CorvaleOutputPairMenuRow::commitSingleClick() {
  // Cancelling first keeps an accessibility press made during the wait from being followed by the
  // delayed click, which would select twice.
  cancelPendingSingleClick();
  endMenuTracking();
  if (selectionHandler_) selectionHandler_();
}

bool CorvaleOutputPairMenuRow::accessibilityPerformPress() {
  commitSingleClick();
  return true;
}

void CorvaleOutputPairMenuRow::mouseDown(const ui::MouseEvent& event) {
  // Each press drops the one before it, so at most one click is pending. With a 500 ms interval, a
  // second press at 200 ms cancels the selection due at 500 and renames.
  cancelPendingSingleClick();
  if (event.clickCount < 2) {
    // A fresh flag per press: a block from an earlier press sees its own cancelled flag, not the
    // state of the new click.
    auto cancelled = std::make_shared<bool>(false);
    pendingClick_ = cancelled;
    std::chrono::milliseconds interval = ui::doubleClickInterval();
    if (interval.count() <= 0) interval = kFallbackDoubleClickInterval;
    // The queue holds the row weakly, so a waiting click does not keep a discarded row alive.
    std::weak_ptr<ui::View> weak = weak_from_this();
    dispatch::Queue::main()->asyncAfter(
        interval,
        [weak, cancelled] {
          auto self = std::static_pointer_cast<CorvaleOutputPairMenuRow>(weak.lock());
          if (!self || *cancelled) return;
          // A row that left its window meanwhile was let go.
          if (!self->isInWindow()) {
            self->cancelPendingSingleClick();
            return;
          }
          self->commitSingleClick();
        },
        clock_);
    return;
  }
  endMenuTracking();
  // The handler goes by copy: renaming runs a modal loop that may rebuild this row away.
  if (renameHandler_) dispatch::Queue::main()->async([handler = renameHandler_] { handler(); });
}

// The row itself takes only menu shortcuts; arrows and Escape are handled by the slider.
bool CorvaleOutputPairMenuRow::keyDown(const ui::KeyEvent& key) { return corvaleTryTrackingKeyEquivalent(key); }

}  // namespace ostrel::menu
