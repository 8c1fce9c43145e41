/*
 * Shows the status card: a backdrop with an outline, an indicator symbol and three texts, sized to
 * fit the details. New content enters through updateWithStatus, which skips unchanged input,
 * stores the flags, sets the texts and the indicator, then lays everything out and returns the
 * height. The flags have to be stored first, because muted_ decides both the symbol and its size,
 * and the outline reads them when it draws. The card answers hit tests itself, so clicks on its
 * texts arrive at its own mouseDown.
 */
#include "menu/StatusCardView.h"

#include <algorithm>
#include <cmath>

#include "common/Localization.h"

namespace ostrel::menu {

namespace {

constexpr double kLabelX = 52;
constexpr double kLabelWidth = 292;
constexpr double kIndicatorX = 18;
constexpr double kIndicatorSize = 24;
constexpr double kMutedIndicatorSize = 28;

ui::Font detailsFont() {
  ui::Font font = ui::Font::system(11.5);
  // Digits of equal width keep the line from shifting as its figures change.
  font.monospacedDigits = true;
  return font;
}

std::shared_ptr<ui::Label> makeLabel(const ui::Font& font) {
  auto label = std::make_shared<ui::Label>();
  label->setFont(font);
  label->setIgnoresMouse(true);
  return label;
}

// The card's outline, drawn above the backdrop in the card's stroke colour.
class CardStroke : public ui::View {
 public:
  // The card is held by plain reference, so the stroke must not be drawn once the card is gone.
  // Its colour is asked for at each draw and so follows the card's latest flags.
  explicit CardStroke(const CorvaleStatusCardView& card) : card_(card) { setIgnoresMouse(true); }

 protected:
  void draw(ui::Graphics& g) override {
    g.strokeRoundedRect(bounds(), 10, card_.statusCardStrokeColor(g.appearance()), 0.5);
  }

 private:
  const CorvaleStatusCardView& card_;
};

}  // namespace

CorvaleStatusCardView::CorvaleStatusCardView(const ui::Rect& frame)
    : ui::View(frame),
      backdrop_(std::make_shared<ui::CardView>(10)),
      indicator_(std::make_shared<ui::ImageView>()),
      status_(makeLabel(ui::Font::system(13.5, ui::FontWeight::Semibold))),
      interface_(makeLabel(ui::Font::system(12.5, ui::FontWeight::Medium))),
      details_(makeLabel(detailsFont())) {
  backdrop_->setIgnoresMouse(true);
  indicator_->setIgnoresMouse(true);
  addSubview(backdrop_);
  stroke_ = std::make_shared<CardStroke>(*this);
  addSubview(stroke_);
  addSubview(indicator_);
  addSubview(status_);
  addSubview(interface_);
  addSubview(details_);
  status_->setLineBreak(ui::LineBreak::TruncateTail);
  interface_->setLineBreak(ui::LineBreak::TruncateTail);
  details_->setLineBreak(ui::LineBreak::WordWrap);
  details_->setMaximumLines(0);
  // shown_ is still empty here, so this runs in full and gives the card a proper height before any
  // real status arrives.
  updateWithStatus(CRL("Starting …"), "-", CRL("Reading sample rate and buffer …"), false, true);
  setAccessibilityRole(ui::AccessibilityRole::Group);
}

double CorvaleStatusCardView::updateWithStatus(const std::string& status, const std::string& interface,
                                               const std::string& details, bool active, bool pending,
                                               bool muted) {
  // The language and the frame are part of the comparison, so a language switch or a resize from
  // outside forces a new layout even when the texts are the same.
  Shown now{status, interface, details, CRActiveLanguageCode(), active, pending, muted, frame()};
  if (shown_ && *shown_ == now) return shownHeight_;
  active_ = active;
  pending_ = pending;
  // Mute counts only for an active card that is not pending; the colour and layout code relies on
  // this.
  muted_ = !pending && active && muted;
  status_->setText(CRLFormat("Status: %@", status));
  interface_->setText(CRLFormat("Interface: %@", interface.empty() ? std::string("-") : interface));
  details_->setText(details);
  status_->setTextColor(ui::SemanticColor::Label);
  interface_->setTextColor(ui::SemanticColor::Label);
  details_->setTextColor(ui::SemanticColor::SecondaryLabel);
  updateIndicatorActive(active, pending);
  setAccessibilityLabel(CRLFormat("Status %@, Interface %@, %@", status, interface, details));
  shownHeight_ = layoutStatusCardForDetails(details);
  // Layout may have changed the height since the record was made. With the old frame stored, the
  // next identical call would not match and would repeat all the work.
  now.frame = frame();
  shown_ = std::move(now);
  return shownHeight_;
}

void CorvaleStatusCardView::setCommandClickHandler(std::function<void()> handler) {
  commandClickHandler_ = std::move(handler);
}

ui::Color CorvaleStatusCardView::statusCardStrokeColor(ui::Appearance a) const {
  if (pending_) return ui::semanticColor(ui::SemanticColor::Orange, a).withAlpha(0.55);
  if (active_ && !muted_) return ui::semanticColor(ui::SemanticColor::Green, a).withAlpha(0.55);
  return ui::semanticColor(ui::SemanticColor::Separator, a).withAlpha(0.75);
}

// The same choice is made in updateIndicatorActive and, with added transparency, in
// statusCardStrokeColor. Change all three together, or symbol and outline will disagree.
ui::Color CorvaleStatusCardView::indicatorTint(ui::Appearance a) const {
  if (pending_) return ui::semanticColor(ui::SemanticColor::Orange, a);
  if (active_ && !muted_) return ui::semanticColor(ui::SemanticColor::Green, a);
  return ui::semanticColor(ui::SemanticColor::SecondaryLabel, a);
}

void CorvaleStatusCardView::updateIndicatorActive(bool active, bool pending) {
  // Without an image the old name counts as empty, so a symbol is set even if the stored name
  // already matches.
  const std::string shown = indicator_->image().isNull() ? std::string() : indicatorSymbolName_;
  if (!pending && muted_) indicatorSymbolName_ = "speaker.slash.fill";
  else if (pending) indicatorSymbolName_ = "clock.fill";
  else if (active) indicatorSymbolName_ = "checkmark.circle.fill";
  else indicatorSymbolName_ = "xmark.circle.fill";
  // Drawing a symbol costs far more than the rest of an update: only on a change.
  if (indicatorSymbolName_ != shown)
    indicator_->setImage(ui::symbolImage(indicatorSymbolName_, 18, ui::FontWeight::Semibold));
  if (pending) indicator_->setTint(ui::SemanticColor::Orange);
  else if (active && !muted_) indicator_->setTint(ui::SemanticColor::Green);
  else indicator_->setTint(ui::SemanticColor::SecondaryLabel);
}

double CorvaleStatusCardView::layoutStatusCardForDetails(const std::string& details) {
  const double h = details.empty() ? 0 : ui::wrappedTextHeight(details, details_->font(), kLabelWidth);
  // The height is rounded up so that a fraction of a point does not cut the last line, and an
  // unusable measurement counts as 0. A height of 29.3 gives d = 30 and a card 98 high; empty
  // details give 18 and 86.
  const double d = std::max(18.0, std::ceil(std::isfinite(h) ? h : 0));
  const double H = d + 68;
  setFrame({frame().x, frame().y, kStatusCardWidth, H});
  // Bottom-left frames as designed, converted once below.
  const double statusY = H - 32;
  const double interfaceY = statusY - 21;
  const double detailsY = interfaceY - (3 + d);
  ui::Rect statusFrame{kLabelX, statusY, kLabelWidth, 20};
  ui::Rect interfaceFrame{kLabelX, interfaceY, kLabelWidth, 18};
  ui::Rect detailsFrame{kLabelX, detailsY, kLabelWidth, d};
  // For d = 30 this gives y = 37, so the centre is at 49, half of the 98.
  ui::Rect indicator{kIndicatorX, std::max(12.0, (d + 44 - 24) / 2 + 12), kIndicatorSize, kIndicatorSize};
  if (muted_) {
    // The larger muted symbol grows by 2 on each side and so keeps its centre: x goes from 18 to
    // 16.
    const double grow = (kMutedIndicatorSize - kIndicatorSize) / 2;
    indicator = {indicator.x - grow, indicator.y - grow, kMutedIndicatorSize, kMutedIndicatorSize};
  }
  const bool rtl = CRActiveLanguageIsRightToLeft();
  auto place = [&](ui::View& view, ui::Rect r) {
    // Right-to-left languages mirror each frame across the card's width; this must come before the
    // flip below uses r.x.
    if (rtl) r.x = kStatusCardWidth - (r.x + r.width);
    // Views count from the top, so the status at 66 with height 20 in a card of 98 is placed at
    // 12.
    view.setFrame({r.x, H - r.y - r.height, r.width, r.height});
  };
  place(*status_, statusFrame);
  place(*interface_, interfaceFrame);
  place(*details_, detailsFrame);
  place(*indicator_, indicator);
  const auto alignment = rtl ? ui::TextAlignment::Right : ui::TextAlignment::Left;
  status_->setAlignment(alignment);
  interface_->setAlignment(alignment);
  details_->setAlignment(alignment);
  backdrop_->setFrame(statusCardBackdropRect());
  stroke_->setFrame(statusCardBackdropRect());
  // The outline's colour can change while its frame stays the same, so the redraw is requested
  // explicitly.
  stroke_->setNeedsDisplay();
  setNeedsDisplay();
  return H;
}

ui::View* CorvaleStatusCardView::hitTest(ui::Point point) {
  return bounds().contains(point) ? this : nullptr;
}

void CorvaleStatusCardView::mouseDown(const ui::MouseEvent& event) {
  // Clicks without Command do nothing, and the handler is tested because calling an empty
  // std::function throws.
  if ((event.modifiers & ui::kModifierCommand) && commandClickHandler_) commandClickHandler_();
}


}  // namespace ostrel::menu
