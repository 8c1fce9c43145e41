/*
 * Sizes and paints the dark help card and moves its panel beside the menu. updateHelpText measures
 * the text, passes it to the label, and sets the frames of label, card and panel from that one
 * measurement; setFrame then places the finished card on the screen. The label's draw repeats the
 * wrap width used in measuring, so the two have to change together. Label, card view and panel all
 * ignore the mouse.
 */
#include "menu/MenuHelpPanel.h"

#include <algorithm>
#include <cmath>

#include "common/Localization.h"
#include "platform/ui/TextBlock.h"

namespace ostrel::menu {

namespace {

constexpr double kCardHeight = 68;
constexpr double kCornerRadius = 10;
constexpr double kTextInsetX = 16;
constexpr double kTextInsetY = 14;
// The label wraps a little inside its own width.
constexpr double kWrapSlack = 4;

const ui::Color kCardFill{0.17, 0.17, 0.18, 0.96};  // the dark HUD material
const ui::Color kCardVeil{0, 0, 0, 0.12};
const ui::Color kWhite{1, 1, 1, 1};

}  // namespace

CorvaleMenuHelpLabel::CorvaleMenuHelpLabel() { setIgnoresMouse(true); }

void CorvaleMenuHelpLabel::setText(std::string text, bool rightToLeft) {
  text_ = std::move(text);
  rightToLeft_ = rightToLeft;
  setNeedsDisplay();
}

void CorvaleMenuHelpLabel::draw(ui::Graphics& g) {
  ui::Rect r = bounds();
  // Must equal the wrap width in updateHelpText, or the text may break into more lines than the
  // height allows for.
  r.width = std::max(r.width - kWrapSlack, 1.0);
  // Keeps the slack on the left in right-to-left text: for a width of 288 the text box is 284 wide
  // and starts at x 4.
  if (rightToLeft_) r.x = bounds().width - r.width;
  ui::drawTextBlock(g, text_, r, font(), kWhite,
                    rightToLeft_ ? ui::TextAlignment::Right : ui::TextAlignment::Left,
                    kHelpCardLineSpacing, rightToLeft_);
}

CorvaleMenuHelpCardView::CorvaleMenuHelpCardView(const ui::Rect& frame) : ui::View(frame) {
  setIgnoresMouse(true);
}

void CorvaleMenuHelpCardView::draw(ui::Graphics& g) {
  g.fillRoundedRect(bounds(), kCornerRadius, kCardFill);
  g.fillRoundedRect(bounds(), kCornerRadius, kCardVeil);
}

CorvaleMenuHelpPanel::CorvaleMenuHelpPanel()
    : panel_(std::make_unique<ui::Panel>(ui::Rect{0, 0, kHelpCardDefaultWidth, kCardHeight})),
      cardView_(std::make_shared<CorvaleMenuHelpCardView>(ui::Rect{0, 0, kHelpCardDefaultWidth, kCardHeight})),
      helpLabel_(std::make_shared<CorvaleMenuHelpLabel>()) {
  cardView_->addSubview(helpLabel_);
  panel_->setContentView(cardView_);
  panel_->setLevel(ui::PanelLevel::StatusBar);
  panel_->setIgnoresMouse(true);
  panel_->setCornerRadius(kCornerRadius);
  helpLabel_->setAccessibilityRole(ui::AccessibilityRole::None);
}

// A NaN or infinite width counts as 0 and so becomes the minimum, 160. At the default 320 the
// label is 320 - 32 = 288 wide and the text wraps at 284.
ui::Size CorvaleMenuHelpPanel::updateHelpText(const std::string& text, double preferredWidth) {
  const bool rtl = CRActiveLanguageIsRightToLeft();
  const double W = std::max(std::isfinite(preferredWidth) ? preferredWidth : 0.0, kHelpCardMinimumWidth);
  const double T = std::max(W - 2 * kTextInsetX, 1.0);
  const double wrap = std::max(T - kWrapSlack, 1.0);
  const ui::Font font = CorvaleMenuHelpLabel::font();
  const double textHeight = std::ceil(ui::wrappedTextHeight(text, font, wrap, kHelpCardLineSpacing));
  const double oneLine = std::ceil(ui::lineHeight(font) + kHelpCardLineSpacing);
  // Empty text still gets a card one line high.
  const double H = std::max(textHeight, oneLine);
  const ui::Size size{W, H + 2 * kTextInsetY};
  helpLabel_->setText(text, rtl);
  // Top-left frames: the label sits 14 from the top as from the bottom.
  helpLabel_->setFrame({kTextInsetX, kTextInsetY, T, H});
  cardView_->setFrame({0, 0, size.width, size.height});
  // Changes the size alone; the panel's origin stays until setFrame moves it, and frame_ is not
  // touched here.
  ui::Rect f = panel_->frame();
  f.width = size.width;
  f.height = size.height;
  panel_->setFrame(f);
  return size;
}

// Does not lay the label out again, so call updateHelpText first and pass a frame of the size it
// returned.
void CorvaleMenuHelpPanel::setFrame(const ScreenRect& frame, double primaryHeight) {
  frame_ = frame;
  panel_->setFrame(toLayerRect(frame, primaryHeight));
  cardView_->setFrame({0, 0, frame.width, frame.height});
}

void CorvaleMenuHelpPanel::orderFrontRegardless() {
  panel_->setLevel(ui::PanelLevel::StatusBar);
  panel_->orderFront();
}

void CorvaleMenuHelpPanel::orderOut() { panel_->orderOut(); }
bool CorvaleMenuHelpPanel::isVisible() const { return panel_->isVisible(); }
ui::Image CorvaleMenuHelpPanel::render(double scale) const { return panel_->render(scale); }

}  // namespace ostrel::menu
