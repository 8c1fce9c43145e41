/*
 * Builds and shows the card that follows an uninstall, together with the arithmetic of its
 * progress bar. showStep and showFailureTitle each make a fresh set of views, put them beside the
 * icon with rowWithTexts, wrap the row with rootWithContent and hand it to present, which sizes
 * and places the window. The window is created once and reused; the views are replaced on each
 * call. rootWithContent has to run before present, because present measures the row stored there.
 * The keyboard is allowed for the failure message and refused for steps.
 */
#include "panels/UninstallProgressPanel.h"

#include <algorithm>

#include "platform/ui/Stage.h"
#include "platform/ui/Window.h"

namespace ostrel::panels {

namespace {

constexpr double kWidth = 440;
constexpr double kMargin = 24;
constexpr double kIcon = 64;
constexpr double kGap = 16;
// The texts get what the margins, the icon and the gap leave: 440 - 48 - 64 - 16. The bar's
// initial frame uses the same width.
constexpr double kColumn = kWidth - 2 * kMargin - kIcon - kGap;  // 312
constexpr double kCornerRadius = 12;
constexpr double kBarHeight = 6;
constexpr double kBarRadius = 3;

// The panel's background: a rounded popover card.
class PopoverRoot : public ui::View {
 public:
  explicit PopoverRoot(std::shared_ptr<ui::BoxStack> row) : row_(std::move(row)) { addSubview(row_); }
  double heightForWidth(double width) const { return row_->heightForWidth(width); }

 protected:
  // The row covers the whole card; the margins come from the row's own insets.
  void layout() override { row_->setFrame(bounds()); }
  void draw(ui::Graphics& g) override {
    const ui::Color fill = g.appearance() == ui::Appearance::Dark ? ui::Color{0.16, 0.16, 0.16, 0.97}
                                                                  : ui::Color{0.97, 0.97, 0.97, 0.97};
    g.fillRoundedRect(bounds(), kCornerRadius, fill);
  }

 private:
  std::shared_ptr<ui::BoxStack> row_;
};

// The arrangement that fixes a view's width.
ui::Arrangement fixWidth(double width) {
  ui::Arrangement a;
  a.width = width;
  return a;
}

}  // namespace

double uninstallProgressValue(long step, long total) {
  // At least 1, so the division below is defined for a total of 0 or less.
  const long t = total < 2 ? 1 : total;
  // Counts completed steps, so the current one is not yet filled in. With a total of 3, steps 1, 2
  // and 3 give 0, 1/3 and 2/3; only a step above the total, such as 4, gives 1.
  const long k = step > t ? t : (step < 2 ? 0 : step - 1);
  return static_cast<double>(k) / static_cast<double>(t);
}

ui::Rect uninstallProgressTrack(const ui::Rect& b) {
  return {b.x, b.y + b.height / 2 - kBarHeight / 2, b.width, kBarHeight};
}

ui::Rect uninstallProgressFill(const ui::Rect& b, double value, double minimum, double maximum, bool rightToLeft) {
  const double span = maximum - minimum;
  // An empty or reversed range gives an empty bar instead of a division by zero, and values
  // outside the range stop at its ends.
  const double fraction = span > 0 ? std::clamp((value - minimum) / span, 0.0, 1.0) : 0.0;
  const double width = fraction * b.width;
  const ui::Rect track = uninstallProgressTrack(b);
  // With bounds 312 wide and 20 high at the origin, a value of 1/3 in the range 0 to 1 gives a
  // width of 104 and y = 7. The fill starts at x = 0, or at 312 - 104 = 208 from right to left.
  return {rightToLeft ? b.x + b.width - width : b.x, track.y, width, kBarHeight};
}

// ---- CRUninstallAccentProgressIndicator

CRUninstallAccentProgressIndicator::CRUninstallAccentProgressIndicator() { setFrameSize({kColumn, 20}); }

void CRUninstallAccentProgressIndicator::setRange(double minimum, double maximum) {
  minimum_ = minimum;
  maximum_ = maximum;
  setNeedsDisplay();
}

void CRUninstallAccentProgressIndicator::setValue(double value) {
  value_ = value;
  setNeedsDisplay();
}

void CRUninstallAccentProgressIndicator::setRightToLeft(bool rightToLeft) {
  rightToLeft_ = rightToLeft;
  setNeedsDisplay();
}

void CRUninstallAccentProgressIndicator::draw(ui::Graphics& g) {
  const ui::Rect track = uninstallProgressTrack(bounds());
  // The quaternary label colour: the label colour, faint.
  g.fillRoundedRect(track, kBarRadius, g.color(ui::SemanticColor::Label).withAlpha(0.1));
  const ui::Rect fill = uninstallProgressFill(bounds(), value_, minimum_, maximum_, rightToLeft_);
  // At step 1 the value is 0, so only the faint track is drawn.
  if (fill.width <= 0) return;
  // The track's rounded shape, cut to the filled part.
  ui::Path shape;
  shape.addRoundedRect(track, kBarRadius);
  g.save();
  // The clip is undone by restore, so it limits nothing but this fill.
  g.clip(fill);
  g.fillPath(shape, g.color(ui::SemanticColor::Accent));
  g.restore();
}

// ---- CRUninstallProgressPanel

CRUninstallProgressPanel::CRUninstallProgressPanel() {
  // Drawn once and shared by each new icon view. The scale fits a 1024-unit drawing into 64
  // points, and kIcon being a double keeps the quotient from becoming 0.
  iconImage_ = ui::Image::drawn({kIcon, kIcon}, 2, [](ui::Graphics& g) {
    g.scale(kIcon / 1024, kIcon / 1024);
    ui::stage::CorvaleDrawAppIcon(g);
  });
}

CRUninstallProgressPanel::~CRUninstallProgressPanel() { *alive_ = false; }

// "Preparing uninstall …" keeps its last word and the ellipsis on one line when the label wraps.
// An ellipsis directly after a word has no space to replace and passes through unchanged.
std::string CRUninstallProgressPanel::keepEllipsisAttached(const std::string& text) {
  static const std::string space_ellipsis = " \u2026", attached = "\u00a0\u2026";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(space_ellipsis, from)) != std::string::npos; from = at + space_ellipsis.size()) {
    out.append(text, from, at - from);
    out += attached;
  }
  // Copies what follows the last match, or the whole text when there was none.
  out.append(text, from, std::string::npos);
  return out;
}

void CRUninstallProgressPanel::makePanel() {
  // The height of 160 is provisional; present sets the real one from the content.
  panel_ = std::make_unique<CRUninstallProgressWindow>(ui::Rect{0, 0, kWidth, 160});
  panel_->setCornerRadius(kCornerRadius);
}

std::shared_ptr<ui::Label> CRUninstallProgressPanel::progressLabel(const std::string& text, ui::SemanticColor color,
                                                                   bool rightToLeft, double size,
                                                                   ui::FontWeight weight) {
  auto label = std::make_shared<ui::Label>(text);
  label->setFont(ui::Font::system(size, weight));
  label->setTextColor(color);
  label->setLineBreak(ui::LineBreak::WordWrap);
  label->setAlignment(rightToLeft ? ui::TextAlignment::Right : ui::TextAlignment::Left);
  // Labels are listed in order of creation, so both show methods clear the list before they make
  // their own.
  labels_.push_back(label);
  return label;
}

std::shared_ptr<ui::BoxStack> CRUninstallProgressPanel::rowWithTexts(
    const std::vector<std::shared_ptr<ui::View>>& views, bool rightToLeft) {
  icon_ = std::make_shared<ui::ImageView>(iconImage_);
  auto column = std::make_shared<ui::BoxStack>(ui::BoxStack::Axis::Vertical, 0);
  // The fixed width makes long texts wrap and add height instead of widening the card.
  for (const auto& v : views) column->addArranged(v, fixWidth(kColumn));
  auto row = std::make_shared<ui::BoxStack>(ui::BoxStack::Axis::Horizontal, kGap);
  row->setAlignment(ui::BoxStack::Alignment::Leading);  // top-aligned
  row->setInsets({kMargin, kMargin, kMargin, kMargin});
  row->addArranged(icon_, ui::Arrangement::fixed(kIcon, kIcon));
  // The column must stay the second view: showStep and showFailureTitle fetch it as arranged()[1]
  // and cast it without a check.
  row->addArranged(column);
  row->setRightToLeft(rightToLeft);
  return row;
}

std::shared_ptr<ui::View> CRUninstallProgressPanel::rootWithContent(std::shared_ptr<ui::BoxStack> row) {
  // Kept for present, which asks this row for its height and lays it out.
  row_ = row;
  return std::make_shared<PopoverRoot>(std::move(row));
}

void CRUninstallProgressPanel::present(std::shared_ptr<ui::View> root, const std::string& title) {
  if (!panel_) makePanel();
  root_ = root;
  // The width is fixed and the height follows the wrapped texts, so a longer translation or an
  // added note makes the card taller.
  const double h = row_->heightForWidth(kWidth);
  panel_->setAccessibilityLabel(title);
  ui::Rect frame;
  // While on screen the window keeps its origin, so going from step to step does not move it. When
  // hidden, it is centred anew: on a visible frame of 1440 by 900 at the origin, a height of 160
  // gives x = 500 and y = 370.
  if (panel_->isVisible()) {
    const ui::Rect old = panel_->frame();
    frame = {old.x, old.y, kWidth, h};  // the top edge stays
  } else {
    const auto all = ui::screens();
    std::optional<ui::Screen> screen = all.empty() ? ui::mainScreen() : std::optional<ui::Screen>(all.front());
    const ui::Rect v = screen ? screen->visibleFrame : ui::Rect{};
    frame = {v.x + v.width / 2 - kWidth / 2, v.y + v.height / 2 - h / 2, kWidth, h};
  }
  panel_->setFrame(frame);
  root->setFrame({0, 0, kWidth, h});
  panel_->setContentView(root);
  row_->layoutNow();
  panel_->orderFront();
}

void CRUninstallProgressPanel::showStep(long step, long total, const std::string& title, const std::string& text,
                                        const std::string& counter, const std::optional<std::string>& note,
                                        bool rightToLeft) {
  labels_.clear();
  // Cleared so that closeButton() is null while a step is shown; showFailureTitle does the same
  // with the bar.
  closeButton_.reset();
  auto titleLabel = progressLabel(title, ui::SemanticColor::Label, rightToLeft, 15, ui::FontWeight::Semibold);
  auto textLabel = progressLabel(keepEllipsisAttached(text), ui::SemanticColor::Label, rightToLeft, 13,
                                 ui::FontWeight::Regular);
  bar_ = std::make_shared<CRUninstallAccentProgressIndicator>();
  // Matches uninstallProgressValue, which returns a share between 0 and 1.
  bar_->setRange(0, 1);
  bar_->setRightToLeft(rightToLeft);
  bar_->setValue(uninstallProgressValue(step, total));
  auto counterLabel = progressLabel(counter, ui::SemanticColor::SecondaryLabel, rightToLeft, 11,
                                    ui::FontWeight::Regular);
  std::vector<std::shared_ptr<ui::View>> views = {titleLabel, textLabel, bar_, counterLabel};
  // An empty note counts as no note; an empty label would still take part in the layout.
  if (note && !note->empty())
    views.push_back(progressLabel(*note, ui::SemanticColor::SecondaryLabel, rightToLeft, 11, ui::FontWeight::Regular));
  auto row = rowWithTexts(views, rightToLeft);
  auto* column = static_cast<ui::BoxStack*>(row->arranged()[1].get());
  // The column's own spacing is 0, so these calls alone set the gaps between the views.
  column->setCustomSpacing(6, *titleLabel);
  column->setCustomSpacing(12, *textLabel);
  column->setCustomSpacing(6, *bar_);
  column->setCustomSpacing(8, *counterLabel);
  present(rootWithContent(row), title);
  // Needed on every step, because an earlier failure message may have left the keyboard allowed.
  panel_->setAllowsKey(false);
}

void CRUninstallProgressPanel::showFailureTitle(const std::string& title, const std::string& message,
                                                const std::string& closeTitle, bool rightToLeft) {
  labels_.clear();
  bar_.reset();
  auto titleLabel = progressLabel(title, ui::SemanticColor::Label, rightToLeft, 15, ui::FontWeight::Semibold);
  auto messageLabel = progressLabel(message, ui::SemanticColor::Label, rightToLeft, 13, ui::FontWeight::Regular);
  closeButton_ = std::make_shared<ui::Button>(closeTitle);
  closeButton_->setKeyEquivalent("\r");
  closeButton_->setDefault(true);
  // The view tree also holds the button, so its action checks that this panel object still exists.
  std::weak_ptr<bool> alive = alive_;
  closeButton_->setAction([this, alive](ui::Button&) {
    if (alive.lock()) closePressed();
  });
  auto buttons = std::make_shared<ui::BoxStack>(ui::BoxStack::Axis::Horizontal, 8);
  // The empty view takes up the free width and pushes Close to the end of the line.
  buttons->addArranged(std::make_shared<ui::View>(), ui::Arrangement::spacer());
  buttons->addArranged(closeButton_);
  auto row = rowWithTexts({titleLabel, messageLabel, buttons}, rightToLeft);
  auto* column = static_cast<ui::BoxStack*>(row->arranged()[1].get());
  column->setCustomSpacing(6, *titleLabel);
  column->setCustomSpacing(16, *messageLabel);
  present(rootWithContent(row), title);
  // The order counts: the window becomes key only while that is allowed, and the button takes the
  // focus once the window is key.
  panel_->setAllowsKey(true);
  panel_->makeKey();
  closeButton_->takeFocus();
}

// Hides the window but keeps it and its views, so the Close button is not destroyed inside its own
// action. Harmless to call before anything was shown.
void CRUninstallProgressPanel::dismiss() {
  if (!panel_) return;
  panel_->setAllowsKey(false);
  panel_->orderOut();
}

bool CRUninstallProgressPanel::isPresenting() const { return panel_ && panel_->isVisible(); }

void CRUninstallProgressPanel::closePressed() { dismiss(); }

}  // namespace ostrel::panels
