/*
 * Ties a tree of views to a matching tree of Qt widgets. Each view's Impl keeps its frame, flags
 * and subviews beside the widget; setters update that state first or the widget directly, while
 * ViewWidget turns Qt's paint, resize, mouse, key and palette events into calls on its view
 * through ViewAccess. Labels, images and cards draw themselves that way, whereas sliders, buttons
 * and fields wrap a Qt control and forward to it. A QApplication must exist before any widget, so
 * the constructors here that create one call ensureApplication first. Setters that can tell a
 * repeated value skip the redraw, as owners set values again on every refresh.
 */
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <cmath>

#include "platform/ui/Internal.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Testing.h"

namespace ostrel::ui {

namespace {

// Position and size are rounded separately, so x 0.5 with width 10.4 becomes x 1, width 10.
// setFrame compares and sets geometry through this same rounding, which lets a fractional frame
// count as unchanged.
QRect pixelRect(const Rect& r) {
  return QRect(static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
               static_cast<int>(std::lround(r.width)), static_cast<int>(std::lround(r.height)));
}

MouseEvent mouseEvent(QMouseEvent* e, int clicks) {
  return {{e->position().x(), e->position().y()}, clicks, fromQtModifiers(e->modifiers())};
}

// Slider values are kept as integers by Qt; this many steps span the range.
constexpr int kSliderSteps = 10000;

}  // namespace

// Maps the four modifiers bit by bit and drops Qt's other ones, such as the keypad flag.
// toQtModifiers is the reverse and must be kept in step with it.
std::uint32_t fromQtModifiers(Qt::KeyboardModifiers m) {
  std::uint32_t out = 0;
  if (m & Qt::ShiftModifier) out |= kModifierShift;
  if (m & Qt::ControlModifier) out |= kModifierControl;
  if (m & Qt::AltModifier) out |= kModifierOption;
  if (m & Qt::MetaModifier) out |= kModifierCommand;
  return out;
}

Qt::KeyboardModifiers toQtModifiers(std::uint32_t m) {
  Qt::KeyboardModifiers out;
  if (m & kModifierShift) out |= Qt::ShiftModifier;
  if (m & kModifierControl) out |= Qt::ControlModifier;
  if (m & kModifierOption) out |= Qt::AltModifier;
  if (m & kModifierCommand) out |= Qt::MetaModifier;
  return out;
}

Image renderWidget(QWidget* widget, double scale) {
  if (!widget) return {};
  // A widget that was never shown has not been given its style yet, and would otherwise be drawn
  // without it.
  widget->ensurePolished();
  const QSize size = widget->size();
  Image img = Image::blank({static_cast<double>(size.width()), static_cast<double>(size.height())}, scale);
  // Only a window paints its window background; any other widget keeps the blank image behind what
  // it does not paint.
  widget->render(&img.impl().image, QPoint(), QRegion(),
                 QWidget::DrawChildren | (widget->isWindow() ? QWidget::DrawWindowBackground
                                                             : QWidget::RenderFlags()));
  return img;
}

namespace testing {
std::uint64_t timesDrawn(const View& view) {
  return ViewAccess::draws(view);
}
}  // namespace testing

void ViewWidget::paintEvent(QPaintEvent*) {
  if (!view_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  // This fades the view's own drawing only: child widgets paint with painters of their own.
  painter.setOpacity(view_->alpha());
  Graphics::Impl impl{painter, view_->appearance()};
  Graphics g(impl);
  ViewAccess::draw(*view_, g);
}

QSize ViewWidget::sizeHint() const {
  if (!view_) return QWidget::sizeHint();
  const Rect f = view_->frame();
  // Rounded up, so a frame 20.2 wide asks for 21 and a layout does not cut it.
  return QSize(static_cast<int>(std::ceil(f.width)), static_cast<int>(std::ceil(f.height)));
}

void ViewWidget::resizeEvent(QResizeEvent*) {
  if (!view_) return;
  // A menu or layout may give the view another size than its frame asked.
  Rect& f = view_->impl().frame;
  // A fractional size that rounds to the widget's size is kept: 100.4 stays for a widget 100 wide,
  // but becomes 120 once the widget is 120. The frame is written directly, so neither setGeometry
  // nor onFrameChange runs from here.
  if (std::lround(f.width) != width()) f.width = width();
  if (std::lround(f.height) != height()) f.height = height();
  ViewAccess::layout(*view_);
}

void ViewWidget::mousePressEvent(QMouseEvent* e) {
  if (!view_) return QWidget::mousePressEvent(e);
  ViewAccess::mouseDown(*view_, mouseEvent(e, clicks_));
}

void ViewWidget::mouseDoubleClickEvent(QMouseEvent* e) {
  // Qt sends a double-click event in place of the second press, so it is passed on as a press with
  // count 2. The count holds for drags too, until the release has been reported and sets it back
  // to 1.
  clicks_ = 2;
  mousePressEvent(e);
}

void ViewWidget::mouseMoveEvent(QMouseEvent* e) {
  // Without a held button a move is reported only when tracking is on; with one it is a drag,
  // whether tracking is on or not.
  if (view_ && e->buttons() == Qt::NoButton && hasMouseTracking()) {
    return ViewAccess::mouseMoved(*view_, mouseEvent(e, clicks_));
  }
  if (!view_ || e->buttons() == Qt::NoButton) return QWidget::mouseMoveEvent(e);
  ViewAccess::mouseDragged(*view_, mouseEvent(e, clicks_));
}

void ViewWidget::mouseReleaseEvent(QMouseEvent* e) {
  if (!view_) return QWidget::mouseReleaseEvent(e);
  ViewAccess::mouseUp(*view_, mouseEvent(e, clicks_));
  clicks_ = 1;
}

void ViewWidget::keyPressEvent(QKeyEvent* e) {
  const KeyEvent key{e->nativeScanCode(), e->text().toStdString(), fromQtModifiers(e->modifiers()),
                     e->isAutoRepeat()};
  // A key the view does not take goes to QWidget, which leaves it unaccepted so that Qt can offer
  // it to the parent.
  if (!view_ || !ViewAccess::keyDown(*view_, key)) QWidget::keyPressEvent(e);
}

bool ViewWidget::event(QEvent* e) {
  if (view_) {
    if (e->type() == QEvent::Show && !view_->impl().attached) {
      // Set before the call, so a further Show event, even one caused by windowAttached itself,
      // does not report the attachment again.
      view_->impl().attached = true;
      ViewAccess::windowAttached(*view_);
    } else if (e->type() == QEvent::Leave && hasMouseTracking()) {
      ViewAccess::mouseExited(*view_);
    } else if (e->type() == QEvent::PaletteChange || e->type() == QEvent::ApplicationPaletteChange) {
      ViewAccess::appearanceChanged(*view_);
      update();
    }
  }
  return QWidget::event(e);
}

View::View() : View(Rect{}) {}

View::View(const Rect& frame) : impl_(nullptr) {
  // Must come before the widget is created, which is why impl_ starts out null and is filled in
  // the body.
  ensureApplication();
  impl_ = std::make_unique<Impl>(new ViewWidget(this));
  impl_->owner = this;
  impl_->widget->setAttribute(Qt::WA_TranslucentBackground);
  impl_->widget->setAutoFillBackground(false);
  // A clicked view takes the keyboard, so its keyDown sees the keys.
  impl_->widget->setFocusPolicy(Qt::ClickFocus);
  // A frame with a size leads to layout() here. The derived part is not built yet, so no derived
  // layout runs from this call.
  setFrame(frame);
}

View::View(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->owner = this;
}

View::~View() {
  // A subview held elsewhere outlives this view, so its pointer back must be cleared. Subviews
  // held only here are destroyed by the clear(), with their widgets, before the parent widget
  // goes. Qt deletes remaining child widgets with their parent, so a surviving subview may be left
  // without one.
  for (auto& sub : impl_->subviews) sub->impl_->superview = nullptr;
  impl_->subviews.clear();
  // The widget lets go of the view first, as Qt can still send it events while it is being
  // deleted.
  if (auto* w = dynamic_cast<ViewWidget*>(impl_->widget.data())) w->detach();
  delete impl_->widget.data();
}

Rect View::frame() const { return impl_->frame; }

void View::setFrame(const Rect& frame) {
  const bool resized = frame.size() != impl_->frame.size();
  const bool changed = resized || frame.x != impl_->frame.x || frame.y != impl_->frame.y;
  // Owners lay out again on every refresh: the same frame, already on the
  // widget, costs nothing.
  if (!changed && (!impl_->widget || impl_->widget->geometry() == pixelRect(frame))) return;
  // Stored before setGeometry, which can call resizeEvent at once on a visible widget; that
  // compares the widget's new size with this frame.
  impl_->frame = frame;
  if (impl_->widget) impl_->widget->setGeometry(pixelRect(frame));
  // Its size hint follows the frame: tell the layout holding it (a menu row's).
  if (resized && impl_->widget) impl_->widget->updateGeometry();
  // A hidden widget gets no resize event; lay out anyway.
  if (resized && impl_->widget && !impl_->widget->isVisible()) layout();
  if (changed && impl_->onFrameChange) {
    // A copy is called, since the callback may replace or clear onFrameChange while it runs.
    auto notify = impl_->onFrameChange;
    notify(frame);
  }
}

void View::setFrameSize(Size size) { setFrame({impl_->frame.x, impl_->frame.y, size.width, size.height}); }

void View::takeFocus() {
  if (impl_->widget) impl_->widget->setFocus(Qt::OtherFocusReason);
}
bool View::hasFocus() const { return impl_->widget && impl_->widget->hasFocus(); }

bool View::containsFocus() const {
  if (!impl_->widget) return false;
  if (impl_->widget->hasFocus()) return true;
  // hasFocus() follows scaled hosts' proxies, where the application's focus
  // widget is the outer host.
  for (const QWidget* child : impl_->widget->findChildren<QWidget*>())
    if (child->hasFocus()) return true;
  return false;
}

void View::clearFocusWithin() {
  if (!impl_->widget) return;
  if (impl_->widget->hasFocus()) impl_->widget->clearFocus();
  // Looks through the same widgets as containsFocus, so that it reports false afterwards unless
  // clearing moved the focus to another of them.
  for (QWidget* child : impl_->widget->findChildren<QWidget*>())
    if (child->hasFocus()) child->clearFocus();
}

Rect View::bounds() const { return {0, 0, impl_->frame.width, impl_->frame.height}; }

void View::addSubview(std::shared_ptr<View> view) {
  if (!view || view.get() == this) return;
  // A view has one superview at a time. Adding it again to the same one moves it to the end of the
  // list, where hitTest looks first. The shared pointer passed in keeps it alive in between.
  view->removeFromSuperview();
  view->impl_->superview = this;
  impl_->subviews.push_back(view);
  if (impl_->widget && view->impl_->widget) {
    view->impl_->widget->setParent(impl_->widget);
    view->impl_->widget->setGeometry(pixelRect(view->impl_->frame));
    // setParent hides a widget, so its visibility has to be set again from the view's own flag.
    view->impl_->widget->setVisible(!view->impl_->hidden);
  }
}

void View::removeFromSuperview() {
  View* parent = impl_->superview;
  if (!parent) return;
  // The superview's list may hold the last reference. Without this one, erase_if would destroy the
  // view while its own method is still running. The view must therefore be owned by a shared_ptr.
  auto keep = shared_from_this();
  impl_->superview = nullptr;
  if (impl_->widget) impl_->widget->setParent(nullptr);
  auto& subs = parent->impl_->subviews;
  std::erase_if(subs, [this](const auto& v) { return v.get() == this; });
}

View* View::superview() const { return impl_->superview; }
const std::vector<std::shared_ptr<View>>& View::subviews() const { return impl_->subviews; }

void View::setNeedsDisplay() {
  if (impl_->widget) impl_->widget->update();
}

bool View::isHidden() const { return impl_->hidden; }

void View::setHidden(bool hidden) {
  impl_->hidden = hidden;
  // Showing a widget without a parent would open it as a window of its own. Until there is a
  // parent only the flag changes, and addSubview applies it later.
  if (impl_->widget && impl_->widget->parentWidget()) impl_->widget->setVisible(!hidden);
}

double View::alpha() const { return impl_->alpha; }
void View::setAlpha(double alpha) {
  const double clamped = std::clamp(alpha, 0.0, 1.0);
  if (clamped == impl_->alpha) return;
  impl_->alpha = clamped;
  // A Qt control paints itself and never reads the alpha: it gets an opacity
  // effect. Scroll areas and hosts only frame views that have their own.
  QWidget* w = impl_->widget;
  if (w && !dynamic_cast<ViewWidget*>(w) && !qobject_cast<QAbstractScrollArea*>(w)) {
    if (clamped >= 1) {
      // Qt deletes the effect when it is taken off, so a fully opaque control paints directly
      // again.
      w->setGraphicsEffect(nullptr);
    } else {
      // An effect set earlier is reused and only its opacity changes; Qt would delete it if
      // another took its place.
      auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
      if (!effect) {
        effect = new QGraphicsOpacityEffect(w);
        w->setGraphicsEffect(effect);
      }
      effect->setOpacity(clamped);
    }
  }
  setNeedsDisplay();
}

// False as well when the widget is gone or when a widget above it is disabled.
bool View::isEnabled() const { return impl_->widget && impl_->widget->isEnabled(); }
void View::setEnabled(bool enabled) {
  if (impl_->widget) impl_->widget->setEnabled(enabled);
}

void View::setIgnoresMouse(bool ignores) {
  impl_->ignoresMouse = ignores;
  if (impl_->widget) impl_->widget->setAttribute(Qt::WA_TransparentForMouseEvents, ignores);
}
bool View::ignoresMouse() const { return impl_->ignoresMouse; }
void View::setTracksPointer(bool tracks) {
  if (impl_->widget) impl_->widget->setMouseTracking(tracks);
}

View* View::hitTest(Point point) {
  if (impl_->hidden || !bounds().contains(point)) return nullptr;
  // Goes from the last subview to the first, as later ones lie on top. The point is shifted into
  // each one's coordinates: (30, 30) in a subview at (10, 20) becomes (20, 10). A subview's part
  // outside these bounds is not hit, because the test above has already failed.
  for (auto it = impl_->subviews.rbegin(); it != impl_->subviews.rend(); ++it) {
    const Rect f = (*it)->frame();
    if (View* hit = (*it)->hitTest({point.x - f.x, point.y - f.y})) return hit;
  }
  // A view that ignores the mouse is passed over itself, though one of its subviews can still be
  // the answer.
  return impl_->ignoresMouse ? nullptr : this;
}

void View::setAccessibilityLabel(const std::string& label) {
  if (!impl_->widget) return;
  // The same name again would still tell assistive technology it changed;
  // only this sets the name, so the last one given tells without Qt.
  if (impl_->accessibilityLabelSet && impl_->accessibilityLabel == label) return;
  const QString name = toQString(label);
  if (impl_->widget->accessibleName() != name) impl_->widget->setAccessibleName(name);
  impl_->accessibilityLabel = label;
  // Tells a label set to the empty string from one never set, so that a first empty label is not
  // skipped.
  impl_->accessibilityLabelSet = true;
}
std::string View::accessibilityLabel() const {
  return impl_->widget ? impl_->widget->accessibleName().toStdString() : std::string();
}
void View::setAccessibilityValue(const std::string& value) {
  // Kept in the view too, so the value can still be read when there is no widget.
  impl_->accessibilityValue = value;
  if (!impl_->widget) return;
  const QString description = toQString(value);
  if (impl_->widget->accessibleDescription() != description)
    impl_->widget->setAccessibleDescription(description);
}
std::string View::accessibilityValue() const { return impl_->accessibilityValue; }
void View::setAccessibilityRole(AccessibilityRole role) {
  // Qt derives the role from the widget class; keep the intent as a property
  // for assistive tools that read it.
  if (impl_->widget) impl_->widget->setProperty("accessibilityRole", static_cast<int>(role));
}

MenuItem* View::enclosingMenuItem() const {
  // The search starts at the view itself, and the nearest menu item wins.
  for (const View* v = this; v; v = v->impl_->superview) {
    if (v->impl_->menuItem) return v->impl_->menuItem;
  }
  return nullptr;
}

bool View::isInWindow() const { return impl_->widget && impl_->widget->isVisible(); }
Appearance View::appearance() const {
  // The nearest appearance set on the view or above it counts; with none set, the application's
  // current one does.
  for (const View* v = this; v; v = v->impl_->superview)
    if (v->impl_->appearance) return *v->impl_->appearance;
  return currentAppearance();
}

namespace {
void noteAppearanceChanged(View& view) {
  // Every view below is told, including those with an appearance of their own, whose result does
  // not change.
  ViewAccess::appearanceChanged(view);
  view.setNeedsDisplay();
  for (const auto& sub : view.subviews())
    if (sub) noteAppearanceChanged(*sub);
}
}  // namespace

void View::setAppearance(std::optional<Appearance> appearance) {
  // Stored before anyone is told, as the views ask appearance() again when they react.
  impl_->appearance = appearance;
  noteAppearanceChanged(*this);
}

Point View::toScreen(Point point) const {
  if (!impl_->widget) return point;
  const QPoint g = impl_->widget->mapToGlobal(QPoint(0, 0));
  return {g.x() + point.x, g.y() + point.y};
}

Rect View::rectToScreen(const Rect& rect) const {
  if (!impl_->widget) return rect;
  // Through Qt's mapping, which follows graphics proxies (scaled hosts) too.
  const QPointF a = impl_->widget->mapToGlobal(QPointF(rect.x, rect.y));
  const QPointF b = impl_->widget->mapToGlobal(QPointF(rect.maxX(), rect.maxY()));
  // Both corners are mapped, so the size follows a host's scale: a rectangle 10 wide in a host
  // scaled by 2 is 20 wide on the screen. The minimum and absolute values keep the size from going
  // negative if the mapping turns the corners round.
  return {std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(b.x() - a.x()), std::abs(b.y() - a.y())};
}

Image View::render(double scale) const { return renderWidget(impl_->widget, scale); }

// Label

Label::Label(std::string text) : text_(std::move(text)) {}

void Label::setText(std::string text) {
  if (text == text_) return;
  text_ = std::move(text);
  // The visible text doubles as the accessible name, so the two have to change together.
  setAccessibilityLabel(text_);
  setNeedsDisplay();
}
// Owners set a label's look again on every refresh: only a change is drawn.
void Label::setFont(const Font& font) {
  if (font.pointSize == font_.pointSize && font.weight == font_.weight &&
      font.monospacedDigits == font_.monospacedDigits)
    return;
  font_ = font;
  setNeedsDisplay();
}
void Label::setTextColor(SemanticColor color) {
  // semantic_ says which of the two colours counts. A semantic one is looked up when drawing, so
  // it follows the appearance, while a plain Color stays as given. Going from one kind to the
  // other redraws even when the stored colour is the same.
  if (semantic_ && semanticColor_ == color) return;
  semantic_ = true;
  semanticColor_ = color;
  setNeedsDisplay();
}
void Label::setTextColor(Color color) {
  if (!semantic_ && color_ == color) return;
  semantic_ = false;
  color_ = color;
  setNeedsDisplay();
}
Color Label::textColor() const { return semantic_ ? semanticColor(semanticColor_, appearance()) : color_; }
void Label::setAlignment(TextAlignment alignment) {
  if (alignment == alignment_) return;
  alignment_ = alignment;
  setNeedsDisplay();
}
void Label::setLineBreak(LineBreak mode) {
  if (mode == lineBreak_) return;
  lineBreak_ = mode;
  if (mode == LineBreak::Paragraph) {
    // The constructor only stores the text, so a label that becomes a paragraph without a setText
    // call gets its accessible name here.
    setAccessibilityLabel(text_);
    setAccessibilityRole(AccessibilityRole::StaticText);
  }
  setNeedsDisplay();
}
void Label::setMaximumLines(int lines) {
  // Compared after clamping, so -3 on a label already at 0 changes nothing.
  if (std::max(0, lines) == maxLines_) return;
  maxLines_ = std::max(0, lines);
  setNeedsDisplay();
}

Size Label::fittingSize(double maxWidth) const {
  if (lineBreak_ == LineBreak::Paragraph) {
    // A paragraph is never made wider than its text needs, and its height is worked out for that
    // width, not for maxWidth.
    const double width = std::min(naturalWidth(), maxWidth);
    return {width, heightForWidth(width)};
  }
  // Rounded up, and measured below with one more point, so that a fraction lost in rounding cannot
  // wrap a single line. Only a wrapping label is held to maxWidth: text 250 wide with a limit of
  // 100 gives 100 and the wrapped height there, but 250 in a single-line mode.
  const double width = std::ceil(textWidth(text_, font_));
  // A wrapping label also breaks at its own line breaks.
  const bool breaks = lineBreak_ == LineBreak::WordWrap && text_.find('\n') != std::string::npos;
  // One laid-out line: a fallback font (CJK) may stand taller than the label's own.
  if (lineBreak_ != LineBreak::WordWrap || (width <= maxWidth && !breaks))
    return {width, wrappedTextHeight(text_, font_, width + 1, 0, 1)};
  // Reached by narrow text with line breaks of its own: it keeps its natural width but is as high
  // as all its lines, up to maxLines_.
  if (width <= maxWidth) return {width, wrappedTextHeight(text_, font_, maxWidth, 0, maxLines_)};
  return {maxWidth, wrappedTextHeight(text_, font_, maxWidth, 0, maxLines_)};
}

void Label::draw(Graphics& g) {
  if (lineBreak_ == LineBreak::Paragraph) return drawParagraph(g);
  const bool single = lineBreak_ != LineBreak::WordWrap;
  g.drawText(text_, bounds(), font_, textColor(), alignment_, single, maxLines_);
}

std::shared_ptr<Label> paragraphLabel(std::string text) {
  auto label = std::make_shared<Label>(std::move(text));
  label->setLineBreak(LineBreak::Paragraph);
  return label;
}

// ImageView

ImageView::ImageView(Image image) : image_(std::move(image)) {}
void ImageView::setImage(Image image) { image_ = std::move(image); setNeedsDisplay(); }
// Owners set the tint and alignment again on every refresh: only a change is drawn.
void ImageView::setTint(SemanticColor tint) {
  if (semantic_ && semanticTint_ == tint) return;
  semantic_ = true;
  semanticTint_ = tint;
  setNeedsDisplay();
}
void ImageView::setTint(Color tint) {
  if (!semantic_ && tint_ == tint) return;
  semantic_ = false;
  tint_ = tint;
  setNeedsDisplay();
}
void ImageView::setImageAlignmentLeft(bool left) {
  if (left == alignLeft_) return;
  alignLeft_ = left;
  setNeedsDisplay();
}

void ImageView::draw(Graphics& g) {
  if (image_.isNull()) return;
  const Rect b = bounds();
  const Size s = image_.size();
  // Shrinks to fit and never enlarges, keeping the proportions: 40 by 20 in a 20 by 20 view gives
  // 0.5, so 20 by 10, placed 5 down. The tiny minimum avoids a division by zero for an image
  // without width or height.
  const double k = std::min({1.0, b.width / std::max(s.width, 1e-9), b.height / std::max(s.height, 1e-9)});
  const double w = s.width * k, h = s.height * k;
  const Rect r{alignLeft_ ? 0 : (b.width - w) / 2, (b.height - h) / 2, w, h};
  g.drawImage(image_, r, semantic_ ? g.color(semanticTint_) : tint_);
}

// CardView

CardView::CardView(double cornerRadius) : radius_(cornerRadius) {}
void CardView::setCornerRadius(double radius) { radius_ = radius; setNeedsDisplay(); }
void CardView::setFillAlpha(double alpha) { fillAlpha_ = alpha; setNeedsDisplay(); }

void CardView::draw(Graphics& g) {
  // The border is 1 wide and centred on its path; half a point of inset keeps its outer half
  // within the bounds.
  const Rect b = bounds().inset(0.5, 0.5);
  g.fillRoundedRect(b, radius_, g.color(SemanticColor::WindowBackground).withAlpha(fillAlpha_));
  g.strokeRoundedRect(b, radius_, g.color(SemanticColor::Separator), 1);
}

// Slider

struct Slider::State {
  // setRange keeps max at or above min. These starting values are what value() reads on the
  // constructor's first setRange call.
  double min = 0, max = 1;
  std::function<void(Slider&)> action;
};

namespace {
// The cast is unchecked. It holds because the Slider constructor gives its Impl a QSlider.
QSlider* qslider(const View& v) { return static_cast<QSlider*>(v.impl().widget.data()); }
}  // namespace

Slider::Slider(double minValue, double maxValue, double value)
    : View((ensureApplication(), ViewAccess::makeImpl(new QSlider(Qt::Horizontal)))),
      state_(std::make_shared<State>()) {
  QSlider* s = qslider(*this);
  s->setRange(0, kSliderSteps);
  // The range comes before the value, which setValue would otherwise clamp to the starting range
  // of 0 to 1.
  setRange(minValue, maxValue);
  setValue(value);
  // Programmatic changes are made with signals blocked, so every change seen
  // here is the user's; without tracking Qt reports it once, on release.
  QObject::connect(s, &QSlider::valueChanged, s, [this] {
    if (state_->action) state_->action(*this);
  });
}

Slider::~Slider() = default;

void Slider::setRange(double minValue, double maxValue) {
  // Read under the old range and set again under the new one, so the value is kept and not the
  // knob's place: 0.5 in 0 to 1 moves to step 500 in 0 to 10. A value outside the new range ends
  // at its nearest limit.
  const double v = value();
  state_->min = minValue;
  state_->max = std::max(maxValue, minValue);
  setValue(v);
}
double Slider::minValue() const { return state_->min; }
double Slider::maxValue() const { return state_->max; }

void Slider::setValue(double value) {
  const double span = state_->max - state_->min;
  // An empty range has no place to compute, so the knob rests at the start and value() gives min.
  const double f = span > 0 ? std::clamp((value - state_->min) / span, 0.0, 1.0) : 0;
  QSlider* s = qslider(*this);
  const QSignalBlocker block(s);
  s->setValue(static_cast<int>(std::lround(f * kSliderSteps)));
}

double Slider::value() const {
  // The value comes back from the stored step, so it can differ slightly from what was set: a
  // third in 0 to 1 is kept as step 3333 and read as 0.3333.
  return state_->min + (state_->max - state_->min) * qslider(*this)->value() / kSliderSteps;
}

void Slider::setContinuous(bool continuous) { qslider(*this)->setTracking(continuous); }
void Slider::setSmall(bool small) {
  qslider(*this)->setFixedHeight(small ? 15 : 21);
}
void Slider::setAction(std::function<void(Slider&)> action) { state_->action = std::move(action); }

// Controls over Qt's own widgets

namespace {
template <typename W>
W* widgetOf(const View& v) {
  // Unchecked as well: W must be the widget class that the calling control's constructor created.
  return static_cast<W*>(v.impl().widget.data());
}
QKeySequence keySequence(const std::string& key, std::uint32_t modifiers) {
  // An empty key gives an empty sequence, which removes the shortcut. Return and Escape are
  // matched without modifiers. Other keys use the first character's capital, which is Qt's code
  // for a letter: "s" gives Qt::Key_S.
  if (key.empty()) return {};
  if (key == "\r") return QKeySequence(Qt::Key_Return);
  if (key == "\x1b") return QKeySequence(Qt::Key_Escape);
  const QString k = toQString(key).toUpper();
  return QKeySequence(QKeyCombination(toQtModifiers(modifiers), static_cast<Qt::Key>(k.at(0).unicode())));
}
}  // namespace

Button::Button(std::string title)
    : View((ensureApplication(), ViewAccess::makeImpl(new QPushButton(toQString(title))))) {
  auto* b = widgetOf<QPushButton>(*this);
  b->adjustSize();
  // The widget has already sized itself to its title, so the frame is copied from it directly
  // instead of going through setFrame.
  impl().frame = fromQRect(b->geometry());
}
void Button::setTitle(const std::string& title) { widgetOf<QPushButton>(*this)->setText(toQString(title)); }
std::string Button::title() const { return widgetOf<QPushButton>(*this)->text().toStdString(); }
void Button::setKeyEquivalent(const std::string& key, std::uint32_t modifiers) {
  widgetOf<QPushButton>(*this)->setShortcut(keySequence(key, modifiers));
}
void Button::setDefault(bool isDefault) {
  auto* b = widgetOf<QPushButton>(*this);
  b->setDefault(isDefault);
  // In a dialog an auto-default button becomes the default when it gets the focus, so this is
  // switched off together with the default.
  b->setAutoDefault(isDefault);
}
void Button::setAction(std::function<void(Button&)> action) {
  auto* b = widgetOf<QPushButton>(*this);
  // Drops every earlier connection to the signal, so a new action replaces the old one instead of
  // running beside it. An empty action leaves the button without any.
  QObject::disconnect(b, &QAbstractButton::clicked, nullptr, nullptr);
  if (action) QObject::connect(b, &QAbstractButton::clicked, b, [this, action] { action(*this); });
}
// Goes through Qt's click, so the action runs as for a user's click, and not at all while the
// button is disabled.
void Button::performClick() { widgetOf<QPushButton>(*this)->click(); }

Checkbox::Checkbox(std::string title)
    : View((ensureApplication(), ViewAccess::makeImpl(new QCheckBox(toQString(title))))) {
  auto* b = widgetOf<QCheckBox>(*this);
  b->adjustSize();
  impl().frame = fromQRect(b->geometry());
}
void Checkbox::setTitle(const std::string& title) { widgetOf<QCheckBox>(*this)->setText(toQString(title)); }
void Checkbox::setChecked(bool checked) {
  auto* b = widgetOf<QCheckBox>(*this);
  // Keeps a change made by code from being signalled. The action hangs on clicked, which a user's
  // click or performClick emits.
  const QSignalBlocker block(b);
  b->setChecked(checked);
}
bool Checkbox::isChecked() const { return widgetOf<QCheckBox>(*this)->isChecked(); }
void Checkbox::setAction(std::function<void(Checkbox&)> action) {
  auto* b = widgetOf<QCheckBox>(*this);
  QObject::disconnect(b, &QAbstractButton::clicked, nullptr, nullptr);
  if (action) QObject::connect(b, &QAbstractButton::clicked, b, [this, action] { action(*this); });
}
void Checkbox::performClick() { widgetOf<QCheckBox>(*this)->click(); }

PopUpButton::PopUpButton() : View((ensureApplication(), ViewAccess::makeImpl(new QComboBox))) {}
void PopUpButton::setItems(const std::vector<std::string>& titles) {
  auto* c = widgetOf<QComboBox>(*this);
  // Clearing and refilling both move the current index, which must not look like a choice. The
  // earlier selection is lost: Qt selects the first item added, or nothing for an empty list.
  const QSignalBlocker block(c);
  c->clear();
  for (const auto& t : titles) c->addItem(toQString(t));
}
std::vector<std::string> PopUpButton::items() const {
  std::vector<std::string> out;
  auto* c = widgetOf<QComboBox>(*this);
  for (int i = 0; i < c->count(); ++i) out.push_back(c->itemText(i).toStdString());
  return out;
}
void PopUpButton::selectItem(int index) {
  auto* c = widgetOf<QComboBox>(*this);
  const QSignalBlocker block(c);
  // An index outside the list clears the selection: with 3 items, 5 becomes -1, which
  // selectedIndex then returns.
  c->setCurrentIndex(index >= 0 && index < c->count() ? index : -1);
}
int PopUpButton::selectedIndex() const { return widgetOf<QComboBox>(*this)->currentIndex(); }
void PopUpButton::setAction(std::function<void(PopUpButton&)> action) {
  auto* c = widgetOf<QComboBox>(*this);
  QObject::disconnect(c, &QComboBox::activated, nullptr, nullptr);
  // activated is sent for the user's choice, even of the item already selected, and not for
  // selectItem or setItems.
  if (action) QObject::connect(c, &QComboBox::activated, c, [this, action](int) { action(*this); });
}

TextField::TextField(std::string text)
    : View((ensureApplication(), ViewAccess::makeImpl(new QLineEdit(toQString(text))))) {}
void TextField::setText(const std::string& text) { widgetOf<QLineEdit>(*this)->setText(toQString(text)); }
std::string TextField::text() const { return widgetOf<QLineEdit>(*this)->text().toStdString(); }
void TextField::setEditable(bool editable) { widgetOf<QLineEdit>(*this)->setReadOnly(!editable); }
void TextField::setPlaceholder(const std::string& placeholder) {
  widgetOf<QLineEdit>(*this)->setPlaceholderText(toQString(placeholder));
}

}  // namespace ostrel::ui
