/*
 * Draws the parts of the introduction window and turns mouse and key input into calls on the
 * controller or on stored handlers. The stage and the window lock their weak controller reference
 * for each event, so input that arrives after the controller is gone reaches nobody. The menu
 * panel works from its own subviews instead: it finds a row by its frame, remembers the hovered,
 * pressed and expanded rows weakly, and reports through callbacks. Label setters only store a
 * value and ask for a redraw, so whoever lays out a label measures it after setting its text and
 * font.
 */
#include "onboarding/OnboardingViews.h"

#include <algorithm>
#include <cmath>

#include "common/Localization.h"
#include "menu/OutputPairRow.h"
#include "menu/Rows.h"
#include "onboarding/OnboardingController.h"
#include "onboarding/internal/Arithmetic.h"
#include "platform/ui/TextBlock.h"
#include "platform/ui/WindowInput.h"

namespace ostrel::onboarding {

namespace {

constexpr ui::Color kBackground = rgb255(245, 245, 247);
constexpr ui::Color kWhite{1, 1, 1, 1};

// Replaces the colour's own alpha rather than multiplying it.
ui::Color withAlpha(ui::Color c, double alpha) { return {c.red, c.green, c.blue, alpha}; }

// Every subview of `view`, deep, stops taking the mouse.
void ignoreMouseDeep(ui::View& view) {
  // Covers the tree as it stands at the call; a subview added to the row later is not reached.
  view.setIgnoresMouse(true);
  for (const auto& sub : view.subviews()) ignoreMouseDeep(*sub);
}

}  // namespace

// Measures with the label's present text, font and spacing, and leaves its frame alone. Useful
// only for a wrapping label, since a one-line label reports the same height at every width.
double balancedLabelWidth(const CorvaleOnboardingTextLabel& label, double maxWidth) {
  return balancedLabelWidth([&label](double w) { return label.heightForWidth(w); }, maxWidth);
}

// CorvaleOnboardingTextLabel

CorvaleOnboardingTextLabel::CorvaleOnboardingTextLabel(std::string text) : text_(std::move(text)) {
  setAccessibilityRole(ui::AccessibilityRole::StaticText);
  // Reads the member, because the parameter has already been moved from.
  setAccessibilityLabel(text_);
  setIgnoresMouse(true);
}
void CorvaleOnboardingTextLabel::setText(std::string text) {
  text_ = std::move(text);
  setAccessibilityLabel(text_);
  setNeedsDisplay();
}
void CorvaleOnboardingTextLabel::setFont(const ui::Font& font) { font_ = font; setNeedsDisplay(); }
void CorvaleOnboardingTextLabel::setTextColor(ui::Color color) { color_ = color; setNeedsDisplay(); }
void CorvaleOnboardingTextLabel::setAlignment(ui::TextAlignment a) { alignment_ = a; setNeedsDisplay(); }
void CorvaleOnboardingTextLabel::setLineSpacing(double s) { lineSpacing_ = s; setNeedsDisplay(); }
void CorvaleOnboardingTextLabel::setRightToLeft(bool rtl) { rightToLeft_ = rtl; setNeedsDisplay(); }
void CorvaleOnboardingTextLabel::setWraps(bool wraps) { wraps_ = wraps; setNeedsDisplay(); }

// Widths below 1 are measured as 1, so a zero or negative width from a layout still gives a
// height. Line spacing counts only when the text wraps.
double CorvaleOnboardingTextLabel::heightForWidth(double width) const {
  if (!wraps_) return ui::lineHeight(font_);
  return ui::wrappedTextHeight(text_, font_, std::max(1.0, width), lineSpacing_);
}

void CorvaleOnboardingTextLabel::draw(ui::Graphics& g) {
  // One line that fits is laid out in its direction; a longer one is cut at its end.
  if (wraps_ || ui::textWidth(text_, font_) <= bounds().width) {
    ui::drawTextBlock(g, text_, bounds(), font_, color_, alignment_, lineSpacing_, rightToLeft_);
  } else {
    // The base direction is not passed on this path, so it applies only to text that wraps or
    // fits.
    g.drawText(text_, bounds(), font_, color_, alignment_, true);
  }
}

// Content and card

CorvaleOnboardingContentView::CorvaleOnboardingContentView(const ui::Rect& frame) : ui::View(frame) {}

void CorvaleOnboardingContentView::draw(ui::Graphics& g) {
  g.fillRect(bounds(), kBackground);
  // Until setCardFrame has been called there is no card, and only the background is painted.
  if (card_.isEmpty()) return;
  ui::Path shape;
  shape.addRoundedRect(card_, 24);
  // The radius of 24 matches the one the card view and the disabled cover draw with; change them
  // together or the corners will show.
  g.fillPathShadowed(shape, kWhite, withAlpha(kInk, 0.12), 30, {0, 14});
}

CorvaleOnboardingCardView::CorvaleOnboardingCardView(const ui::Rect& frame) : ui::View(frame) {}

void CorvaleOnboardingCardView::draw(ui::Graphics& g) { g.fillRoundedRect(bounds(), 24, kWhite); }

CorvaleOnboardingPassThroughView::CorvaleOnboardingPassThroughView(const ui::Rect& frame) : ui::View(frame) {
  setIgnoresMouse(true);
  setAccessibilityRole(ui::AccessibilityRole::None);
}

// Disabled overlay

CorvaleOnboardingDisabledView::CorvaleOnboardingDisabledView(const ui::Rect& frame, const std::string& title,
                                                             const std::string& body, const std::string& button,
                                                             std::function<void()> action)
    : CorvaleOnboardingFlippedView(frame) {
  const bool rtl = CRActiveLanguageIsRightToLeft();
  const double W = frame.width, H = frame.height;
  // The panel is designed bottom up; each frame below is its top-left equivalent.
  panel_ = std::make_shared<ui::View>(ui::Rect{(W - 360) / 2, (H - 150) / 2, 360, 150});
  addSubview(panel_);

  title_ = std::make_shared<CorvaleOnboardingTextLabel>(title);
  title_->setFont(ui::Font::system(17, ui::FontWeight::Semibold));
  title_->setTextColor(kInk);
  title_->setWraps(false);
  title_->setRightToLeft(rtl);
  // The top is panel height minus bottom offset minus own height: 150 - 108 - 22 = 20. The body
  // below works out the same way to 150 - 62 - 40 = 48, which leaves 6 points under the title.
  title_->setFrame({16, 150 - 108 - 22, 328, 22});
  panel_->addSubview(title_);

  body_ = std::make_shared<CorvaleOnboardingTextLabel>(body);
  body_->setFont(ui::Font::system(13));
  body_->setTextColor({0.43, 0.43, 0.45, 1});
  body_->setRightToLeft(rtl);
  // Needs the font set above, as the width is measured with it. A width of 281 puts the left edge
  // at 39, rounded down from 39.5.
  const double w = balancedLabelWidth(*body_, 312);
  body_->setFrame({std::floor((360 - w) / 2), 150 - 62 - 40, w, 40});
  panel_->addSubview(body_);

  button_ = std::make_shared<ui::PushButton>(button);
  button_->setAccentBezel(true);
  // The natural size must be known before the frame is built from it. A fit of 96 by 28 becomes
  // 120 wide at x 120, y 104, so the bottom edge stays 18 above the panel's.
  button_->sizeToFit();
  const ui::Size fit = button_->frame().size();
  const double bw = fit.width + 24;
  button_->setFrame({(360 - bw) / 2, 150 - 18 - fit.height, bw, fit.height});
  // The handler keeps its own copy of the action. An empty one is skipped, since calling an empty
  // std::function throws.
  button_->setAction([action](ui::Button&) {
    if (action) action();
  });
  panel_->addSubview(button_);
  ui::setCursorShape(*this, ui::CursorShape::Arrow);
}

// The panel's white shape needs no line here: draw() paints it as part of the cover, so it follows
// the cover's alpha.
void CorvaleOnboardingDisabledView::setOverlayAlpha(double alpha) {
  setAlpha(alpha);
  title_->setAlpha(alpha);
  body_->setAlpha(alpha);
  button_->setAlpha(alpha);
}

void CorvaleOnboardingDisabledView::draw(ui::Graphics& g) {
  g.fillRoundedRect(bounds(), 24, {0.96, 0.96, 0.97, 0.78});
  // The panel is a direct subview, so its frame is already in this view's coordinates.
  const ui::Rect p = panel_->frame();
  ui::Path shape;
  shape.addRoundedRect(p, 18);
  g.fillPathShadowed(shape, kWhite, {0, 0, 0, 0.14}, 22, {0, 8});
  // The inset is half the line width, which keeps a stroke centred on the path inside the panel's
  // edge.
  g.strokeRoundedRect(p.inset(0.25, 0.25), 18, {0, 0, 0, 0.1}, 0.5);
}

// Menu panel

CorvaleOnboardingMenuPanel::CorvaleOnboardingMenuPanel(const ui::Rect& frame) : CorvaleOnboardingFlippedView(frame) {
  setTracksPointer(true);
}

// Adding a row binds no menu item; setRowItem or setRootItem does that separately. A null row is
// ignored.
void CorvaleOnboardingMenuPanel::addRow(std::shared_ptr<ui::View> row) {
  if (!row) return;
  // A pair row keeps the mouse: its click picks the pair, its slider and dial
  // are the user's to drag. The panel takes the other rows' clicks.
  if (!dynamic_cast<menu::CorvaleOutputPairMenuRow*>(row.get())) ignoreMouseDeep(*row);
  addSubview(std::move(row));
}

// Finds the shared owner of a raw row pointer among the direct subviews. Null or a foreign view
// gives an empty reference, which is how hover(nullptr) clears the highlight.
std::weak_ptr<ui::View> CorvaleOnboardingMenuPanel::weakOf(ui::View* row) const {
  for (const auto& sub : subviews()) {
    if (sub.get() == row) return sub;
  }
  return {};
}

ui::View* CorvaleOnboardingMenuPanel::actionRowAt(ui::Point p) const {
  for (const auto& sub : subviews()) {
    if (dynamic_cast<menu::CorvaleMenuActionRow*>(sub.get()) && sub->frame().contains(p)) return sub.get();
  }
  return nullptr;
}

// Action rows win over submenu roots where frames overlap. A pair row is neither, so moving onto
// one clears the hover.
ui::View* CorvaleOnboardingMenuPanel::rowAt(ui::Point p) const {
  if (ui::View* row = actionRowAt(p)) return row;
  for (const auto& sub : subviews()) {
    if (dynamic_cast<menu::CorvaleSubmenuRootRow*>(sub.get()) && sub->frame().contains(p)) return sub.get();
  }
  return nullptr;
}

// The first row containing the point decides: if it has no item or a disabled one, the answer is
// null and no further row is tried.
std::shared_ptr<ui::MenuItem> CorvaleOnboardingMenuPanel::itemAt(ui::Point p) const {
  for (const auto& sub : subviews()) {
    if (!sub->frame().contains(p)) continue;
    auto it = rowItems_.find(sub.get());
    if (it != rowItems_.end() && it->second && it->second->isEnabled()) return it->second;
    return nullptr;
  }
  return nullptr;
}

ui::View* CorvaleOnboardingMenuPanel::rowForItem(const ui::MenuItem* item) const {
  for (const auto& [row, rowItem] : rowItems_) {
    if (rowItem.get() == item) return row;
  }
  return nullptr;
}

// An action row without a bound item still lights up, but a submenu root needs an enabled item in
// rootItems_. The const_cast only satisfies the map's key type; the row is not changed.
bool CorvaleOnboardingMenuPanel::highlightsRow(const ui::View* row) const {
  if (!row) return false;
  if (auto* action = dynamic_cast<const menu::CorvaleMenuActionRow*>(row)) {
    const ui::MenuItem* bound = action->boundItem();
    return !bound || bound->isEnabled();
  }
  auto it = rootItems_.find(const_cast<ui::View*>(row));
  return it != rootItems_.end() && it->second && it->second->isEnabled();
}

void CorvaleOnboardingMenuPanel::hover(ui::View* row) {
  // Pointer moves within one row end here and cause no redraw.
  if (row == hovered_.lock().get()) return;
  hovered_ = weakOf(row);
  setNeedsDisplay();
}
ui::View* CorvaleOnboardingMenuPanel::hovered() const { return hovered_.lock().get(); }
ui::View* CorvaleOnboardingMenuPanel::pressed() const { return pressed_.lock().get(); }
void CorvaleOnboardingMenuPanel::setExpandedRow(ui::View* row) {
  expanded_ = weakOf(row);
  setNeedsDisplay();
}
ui::View* CorvaleOnboardingMenuPanel::expandedRow() const { return expanded_.lock().get(); }

// The base test runs first, so a point it rejects stays rejected. Only action rows are redirected
// to the panel; a pair row's slider and dial are still hit directly.
ui::View* CorvaleOnboardingMenuPanel::hitTest(ui::Point p) {
  ui::View* hit = ui::View::hitTest(p);
  if (hit && actionRowAt(p)) return this;
  return hit;
}

void CorvaleOnboardingMenuPanel::pointerMoved(ui::Point p) { hover(rowAt(p)); }
void CorvaleOnboardingMenuPanel::pointerExited() { hover(nullptr); }

void CorvaleOnboardingMenuPanel::pressAt(ui::Point p) {
  ui::View* row = actionRowAt(p);
  // Stored before the handler runs, so the handler can already read pressed(). A press outside the
  // action rows clears it.
  pressed_ = weakOf(row);
  if (row && rowPressHandler_) {
    // Runs a copy, so a handler that replaces itself does not destroy the function being executed.
    auto run = rowPressHandler_;
    run();
  }
}

// An action row fires only if the press began on it: pressing one row and releasing on another
// does nothing. A submenu root needs no matching press.
void CorvaleOnboardingMenuPanel::releaseAt(ui::Point p) {
  ui::View* row = actionRowAt(p);
  ui::View* wasPressed = pressed_.lock().get();
  // Cleared before anything runs, so every way out leaves no row pressed.
  pressed_.reset();
  if (row) {
    if (row != wasPressed) return;
    // Activating the item may rebuild the menu and drop this row; the strong reference keeps the
    // pointer given to the handler valid.
    auto keep = weakOf(row).lock();
    static_cast<menu::CorvaleMenuActionRow*>(row)->activateBoundMenuItem();
    if (rowPressedHandler_) {
      auto run = rowPressedHandler_;
      run(keep.get());
    }
    return;
  }
  for (const auto& sub : subviews()) {
    if (dynamic_cast<menu::CorvaleSubmenuRootRow*>(sub.get()) && sub->frame().contains(p)) {
      if (rootClickHandler_) {
        auto run = rootClickHandler_;
        run(sub.get());
      }
      // Leaves at once, so the loop does not go on over rows the handler may have changed.
      return;
    }
  }
}

void CorvaleOnboardingMenuPanel::draw(ui::Graphics& g) {
  ui::View* row = hovered_.lock().get();
  // The expanded row stays lit only while nothing is hovered. A hovered row that cannot highlight
  // does not fall back to it.
  if (!row) row = expanded_.lock().get();
  if (!row || !highlightsRow(row)) return;
  g.save();
  const ui::Rect f = row->frame();
  // The highlight is drawn in the row's own bounds, so the origin moves to the row and restore()
  // undoes it.
  g.translate(f.x, f.y);
  menu::CorvaleDrawBrandMenuHighlight(g, row->bounds());
  g.restore();
}

// Stage

CorvaleOnboardingStageView::CorvaleOnboardingStageView(const ui::Rect& frame) : ui::LayerView(frame) {
  setTracksPointer(true);
}

bool CorvaleOnboardingStageView::hitsTarget(ui::Point p) const {
  auto controller = controllerRef_.lock();
  if (!controller) return false;
  for (const auto& t : controller->stageTargets()) {
    if (t.rect.contains(p)) return true;
  }
  return false;
}

// Uses the remembered pointing_ instead of a point, so it can be called again when the stage
// becomes blocked or free without a mouse move.
void CorvaleOnboardingStageView::invalidateCursorRects() {
  auto controller = controllerRef_.lock();
  const bool hand = controller && !controller->stageBlocked() && pointing_;
  ui::setCursorShape(*this, hand ? ui::CursorShape::PointingHand : ui::CursorShape::Arrow);
}

void CorvaleOnboardingStageView::pointerMoved(ui::Point p) {
  auto controller = controllerRef_.lock();
  if (!controller) return;
  pointing_ = hitsTarget(p);
  invalidateCursorRects();
  controller->menuPointerMovedTo(stagePoint(p));
}

void CorvaleOnboardingStageView::pointerExited() {
  pointing_ = false;
  invalidateCursorRects();
  if (auto controller = controllerRef_.lock()) controller->menuPointerLeftStage();
}

// The live menu gets the press first, then the stage targets, and only a press neither takes can
// drag the window. A caller that passes no event gets no drag.
bool CorvaleOnboardingStageView::pressAt(ui::Point p, const ui::MouseEvent* event) {
  auto controller = controllerRef_.lock();
  if (!controller) return false;
  const ui::Point s = stagePoint(p);
  if (controller->menuPointerPressedAt(s)) return true;
  if (hitsTarget(s)) {
    controller->stageClickedAt(s);
    return true;
  }
  if (event) ui::dragWindow(*this, *event);
  return false;
}

// Forwarded whatever the press hit, since the view keeps no record of it; the same goes for
// released().
void CorvaleOnboardingStageView::draggedTo(ui::Point p) {
  if (auto controller = controllerRef_.lock()) controller->stageDraggedTo(stagePoint(p));
}

void CorvaleOnboardingStageView::released() {
  if (auto controller = controllerRef_.lock()) controller->stageReleased();
}

// Dots

CorvaleOnboardingDotsView::CorvaleOnboardingDotsView(const ui::Rect& frame) : ui::View(frame) {
  setIgnoresMouse(true);
}

// Setting the count or the current index does not repaint; redraw() must follow. A current index
// past the last dot leaves all of them grey.
void CorvaleOnboardingDotsView::draw(ui::Graphics& g) {
  const auto dots = dotRects(count_, bounds().size());
  for (unsigned i = 0; i < dots.size(); ++i) {
    g.fillEllipse(dots[i], i == current_ ? kAccentBlue : withAlpha(kInk, 0.18));
  }
}

// Window

CorvaleOnboardingWindow::CorvaleOnboardingWindow(const std::string& title, ui::Size contentSize)
    : ui::Window(title, contentSize) {
  setResizable(false);
  setInputObserver([this](const InputEvent& e, bool after) {
    WindowEvent event;
    // Anything other than a key or right mouse press is passed on as MouseDown.
    event.kind = e.kind == InputEvent::Kind::KeyDown        ? WindowEvent::Kind::KeyDown
                 : e.kind == InputEvent::Kind::RightMouseDown ? WindowEvent::Kind::RightMouseDown
                                                              : WindowEvent::Kind::MouseDown;
    event.location = e.location;
    sendEvent(event, after);
  });
  setOnUnhandledKey([this](Key key, const ui::KeyEvent& event) {
    // Escape ends here and does not reach the controller's windowKeyDown.
    if (key == Key::Escape) cancelOperation();
    else keyDown(key, event);
  });
}

void CorvaleOnboardingWindow::cancelOperation() {
  auto controller = controllerRef_.lock();
  // While the info content has the keyboard, Escape must not end the whole introduction.
  if (!controller || controller->infoHasKeyboardFocus()) return;
  controller->skip();
}

void CorvaleOnboardingWindow::keyDown(Key key, const ui::KeyEvent& event) {
  if (auto controller = controllerRef_.lock()) controller->windowKeyDown(key, event);
}

void CorvaleOnboardingWindow::sendEvent(const WindowEvent& event, bool) {
  if (auto controller = controllerRef_.lock()) controller->noteWindowEvent(event);
}

}  // namespace ostrel::onboarding
