/*
 * Measures and paints wrapped text for Label and adapts Qt widgets into a scroll area, a push
 * button and a hover-reporting view. The paragraph methods build a fresh QTextLayout from the same
 * text, font and options, so a height measured at some width matches what is later drawn at that
 * width. The widget classes reach their Qt object through impl().widget and cast it to the type
 * their constructor set up. Hover events travel from the widget through an event filter to
 * noteHover and on to the stored callback.
 */
#include "platform/ui/Layout.h"

#include <QApplication>
#include <QEvent>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <cmath>

#include "platform/ui/Internal.h"

namespace ostrel::ui {

namespace {

// The text as Qt lays it out: every break is a line separator, so drawing and
// measuring agree.
QString layoutText(const std::string& text) {
  QString s = toQString(text);
  s.replace(QChar('\n'), QChar::LineSeparator);
  s.replace(QChar('\r'), QChar::LineSeparator);
  return s;
}

// AlignAbsolute makes left and right mean the physical sides; without it Qt would mirror
// AlignRight in right-to-left text and put the paragraph on the left.
QTextOption textOption(bool rightToLeft) {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setTextDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
  option.setAlignment(rightToLeft ? (Qt::AlignRight | Qt::AlignAbsolute) : (Qt::AlignLeft | Qt::AlignAbsolute));
  return option;
}

// Lays `layout` out at `width`; the total height.
double runLayout(QTextLayout& layout, double width) {
  // The font's line height is the least a line may take, and also the result for text that fills
  // none. With a height of 16, three lines reporting 15 give 48, not 45.
  const double line = QFontMetricsF(layout.font()).height();
  double y = 0;
  layout.beginLayout();
  for (;;) {
    QTextLine l = layout.createLine();
    if (!l.isValid()) break;
    // A zero or negative width, as before the first layout, still gives Qt a usable line width.
    l.setLineWidth(std::max(1.0, width));
    l.setPosition(QPointF(0, y));
    y += std::max(line, l.height());
  }
  layout.endLayout();
  return std::max(y, line);
}

// Parented to the watched widget, so it is deleted with it. Returning false lets the widget handle
// the event as usual.
class HoverFilter : public QObject {
 public:
  explicit HoverFilter(HoverView* view, QObject* parent) : QObject(parent), view_(view) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Enter) view_->noteHover(true);
    if (e->type() == QEvent::Leave) view_->noteHover(false);
    return false;
  }

 private:
  HoverView* view_;
};

// Valid for views built by ScrollArea's constructor; the result is null once the widget is gone,
// which the destructor checks for.
QScrollArea* scrollAreaOf(const View& v) { return static_cast<QScrollArea*>(v.impl().widget.data()); }

}  // namespace

// Label, as a paragraph

void Label::setRightToLeft(bool rightToLeft) {
  if (rightToLeft == rightToLeft_) return;
  rightToLeft_ = rightToLeft;
  setNeedsDisplay();
}

// Rounded up so a frame of this height doesn't cut the last line: 31.2 becomes 32.
double Label::heightForWidth(double width) const {
  QTextLayout layout(layoutText(text_), toQFont(font_));
  layout.setTextOption(textOption(rightToLeft_));
  return std::ceil(runLayout(layout, width));
}

// Width without wrapping: the widest of the lines split at explicit breaks. Empty text gives 0.
double Label::naturalWidth() const {
  double widest = 0;
  const QFontMetricsF metrics(toQFont(font_));
  for (const QString& line : layoutText(text_).split(QChar::LineSeparator)) {
    widest = std::max(widest, metrics.horizontalAdvance(line));
  }
  return std::ceil(widest);
}

double Label::firstBaseline() const { return QFontMetricsF(toQFont(font_)).ascent(); }

// Counts wrapped lines at the current bounds, so the result changes with the frame's width.
int Label::lineCount() const {
  QTextLayout layout(layoutText(text_), toQFont(font_));
  layout.setTextOption(textOption(rightToLeft_));
  runLayout(layout, bounds().width);
  return std::max(1, layout.lineCount());
}

void Label::drawParagraph(Graphics& g) {
  QPainter& p = g.impl().painter;
  QTextLayout layout(layoutText(text_), toQFont(font_));
  layout.setTextOption(textOption(rightToLeft_));
  runLayout(layout, bounds().width);
  p.save();
  // Intersecting keeps a clip the caller already set; save and restore keep this clip and the pen
  // from leaking into later drawing.
  p.setClipRect(toQRect(bounds()), Qt::IntersectClip);
  p.setPen(toQColor(textColor()));
  layout.draw(&p, QPointF(0, 0));
  p.restore();
}

// ScrollArea

ScrollArea::ScrollArea()
    : View((ensureApplication(), ViewAccess::makeImpl(new QScrollArea))) {
  // The comma expression in the base initializer runs ensureApplication first, because Qt can't
  // create a widget without an application object.
  QScrollArea* area = scrollAreaOf(*this);
  area->setFrameShape(QFrame::NoFrame);
  // The document keeps the size setDocumentView gives it instead of being stretched to the
  // viewport.
  area->setWidgetResizable(false);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // No background: the card below shows through.
  area->setAutoFillBackground(false);
  // The viewport is a widget of its own and would paint a background even with the area's turned
  // off.
  area->viewport()->setAutoFillBackground(false);
  area->setAttribute(Qt::WA_TranslucentBackground);
  area->viewport()->setAttribute(Qt::WA_TranslucentBackground);
  // A thin scroller over the content's edge, as overlay scrollers look.
  area->verticalScrollBar()->setStyleSheet(
      "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
      "QScrollBar::handle:vertical { background: rgba(0, 0, 0, 0.35); border-radius: 3px; "
      "min-height: 24px; margin: 0 1px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");
}

ScrollArea::~ScrollArea() {
  // The document's view owns its widget; take it back from Qt.
  if (QScrollArea* area = scrollAreaOf(*this)) {
    if (QWidget* w = area->takeWidget()) w->setParent(nullptr);
  }
}

void ScrollArea::setDocumentView(std::shared_ptr<View> document) {
  QScrollArea* area = scrollAreaOf(*this);
  // Must come before setWidget, which deletes the widget it replaces, and before document_
  // changes, which may destroy the old view.
  if (QWidget* old = area->takeWidget()) old->setParent(nullptr);
  document_ = std::move(document);
  if (!document_ || !document_->impl().widget) return;
  QWidget* w = document_->impl().widget;
  area->setWidget(w);
  // Fractional sizes round up so no content is lost: a height of 500.2 becomes 501.
  w->setGeometry(0, 0, static_cast<int>(std::ceil(document_->frame().width)),
                 static_cast<int>(std::ceil(document_->frame().height)));
  // Qt leaves a widget hidden when it is added to an already visible scroll area.
  w->show();
}

double ScrollArea::scrollOffset() const { return scrollAreaOf(*this)->verticalScrollBar()->value(); }
// The scroll bar clamps to its own range, so -5 scrolls to 0.
void ScrollArea::scrollTo(double offset) {
  scrollAreaOf(*this)->verticalScrollBar()->setValue(static_cast<int>(std::lround(offset)));
}
double ScrollArea::maximumScrollOffset() const {
  if (!document_) return 0;
  return std::max(0.0, std::ceil(document_->frame().height) - frame().height);
}
bool ScrollArea::showsVerticalScroller() const { return maximumScrollOffset() > 0; }

// PushButton

PushButton::PushButton(std::string title) : Button(std::move(title)) {
  auto* b = static_cast<QPushButton*>(impl().widget.data());
  b->setAutoDefault(false);
  b->setFocusPolicy(Qt::NoFocus);
  sizeToFit();
}

void PushButton::setAccentBezel(bool accent) {
  accent_ = accent;
  auto* b = static_cast<QPushButton*>(impl().widget.data());
  if (!accent) {
    b->setStyleSheet({});
    return;
  }
  const Color c = semanticColor(SemanticColor::Accent, Appearance::Light);
  const QColor q = toQColor(c);
  // Both %2 marks take the darker shade, used for the border and the pressed state.
  b->setStyleSheet(QString("QPushButton { background-color: %1; color: white; border: 1px solid %2; "
                           "border-radius: 5px; padding: 3px 12px; }"
                           "QPushButton:pressed { background-color: %2; }")
                       .arg(q.name(), q.darker(120).name()));
  // The style's padding and border change the size hint, so the frame is measured again.
  sizeToFit();
}

void PushButton::sizeToFit() {
  auto* b = static_cast<QPushButton*>(impl().widget.data());
  // Applies a pending style sheet first; otherwise the hint could describe the old look. A hint of
  // 50 by 24 gives a frame of 72 by 24.
  b->ensurePolished();
  const QSize hint = b->sizeHint();
  setFrameSize({static_cast<double>(std::max(hint.width(), 72)), static_cast<double>(hint.height())});
}

// HoverView

HoverView::HoverView() {
  QWidget* w = impl().widget;
  w->setAttribute(Qt::WA_Hover);
  w->installEventFilter(new HoverFilter(this, w));
}

void HoverView::setHoverChanged(std::function<void(bool)> changed) { hoverChanged_ = std::move(changed); }

void HoverView::noteHover(bool inside) {
  if (hoverChanged_) {
    // Runs a copy, so the callback may call setHoverChanged without destroying itself midway.
    auto run = hoverChanged_;
    run(inside);
  }
}

namespace testing {
// sendEvent delivers synchronously, so the hover callback has run by the time this returns. A view
// without a widget is ignored.
void sendHover(View& view, bool inside) {
  QWidget* w = view.impl().widget;
  if (!w) return;
  if (inside) {
    QEnterEvent e(QPointF(1, 1), QPointF(1, 1), w->mapToGlobal(QPointF(1, 1)));
    QApplication::sendEvent(w, &e);
  } else {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
  }
}
}  // namespace testing

}  // namespace ostrel::ui
