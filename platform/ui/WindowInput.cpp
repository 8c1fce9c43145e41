/*
 * Answers pointer and button queries, drags windows, and reads or sets cursors and a checkbox's
 * box on top of Qt. The two queries return a process-wide double when one is set and otherwise
 * make sure the application exists before asking Qt. A drag is offered to the window system first;
 * if that declines, an event filter on the application moves the window until the drag ends. The
 * calls that need a view's widget check it first and fall back to false, an empty rectangle, an
 * arrow or no action.
 */
#include "platform/ui/WindowInput.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWindow>

#include "platform/ui/Internal.h"

namespace ostrel::ui {

namespace {

std::optional<Point>& pointerDouble() {
  static std::optional<Point> location;
  return location;
}
std::optional<std::uint32_t>& buttonsDouble() {
  static std::optional<std::uint32_t> buttons;
  return buttons;
}

// Moves a top-level widget with the pointer until the left button is up.
class WindowDrag : public QObject {
 public:
  // Each move is computed from the press point and the window's first position, so rounding never
  // adds up. With the window at (40, 30) and the press at (100, 100), a pointer at (112.6, 95)
  // gives (53, 25).
  WindowDrag(QWidget* window, QPointF pointer) : window_(window), start_(pointer), origin_(window->pos()) {
    // A filter on the application sees the events of all widgets, so the drag goes on when the
    // pointer leaves the pressed view.
    qApp->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    const auto type = event->type();
    if (type != QEvent::MouseMove && type != QEvent::MouseButtonRelease) return false;
    auto* e = static_cast<QMouseEvent*>(event);
    // A move without the left button also ends the drag, so a release that went unseen cannot
    // leave the window following the pointer.
    if (window_ && type == QEvent::MouseMove && (e->buttons() & Qt::LeftButton)) {
      const QPointF d = e->globalPosition() - start_;
      window_->move(origin_ + QPoint(qRound(d.x()), qRound(d.y())));
      return true;
    }
    // Released (or the window went away): the drag ends here.
    qApp->removeEventFilter(this);
    // Deferred, because this object's own filter is still running.
    deleteLater();
    return type == QEvent::MouseButtonRelease;
  }

 private:
  QPointer<QWidget> window_;
  QPointF start_;
  QPoint origin_;
};

}  // namespace

Point pointerLocation() {
  if (pointerDouble()) return *pointerDouble();
  ensureApplication();
  const QPoint p = QCursor::pos();
  return {static_cast<double>(p.x()), static_cast<double>(p.y())};
}

std::uint32_t pressedMouseButtons() {
  if (buttonsDouble()) return *buttonsDouble();
  ensureApplication();
  const Qt::MouseButtons b = QGuiApplication::mouseButtons();
  // Left and middle held together give 1 | 4 = 5.
  std::uint32_t bits = 0;
  if (b & Qt::LeftButton) bits |= kMouseButtonLeft;
  if (b & Qt::RightButton) bits |= kMouseButtonRight;
  if (b & Qt::MiddleButton) bits |= kMouseButtonMiddle;
  return bits;
}

bool dragWindow(View& view, const MouseEvent& down) {
  QWidget* w = view.impl().widget;
  if (!w) return false;
  QWidget* top = w->window();
  // Content shown by a scaled host: the window is the one of the host's view.
  while (top && top->graphicsProxyWidget()) {
    const auto views = top->graphicsProxyWidget()->scene()->views();
    top = views.isEmpty() ? nullptr : views.first()->window();
  }
  // A widget that is itself the top level counts as being in no window, as does scaled content
  // whose scene has no view.
  if (!top || top == w) return false;
  // A window manager moves it best; without one the window follows the events.
  if (QWindow* handle = top->windowHandle(); handle && handle->startSystemMove()) return true;
  const QPointF press = w->mapToGlobal(QPointF(down.location.x, down.location.y));
  // Nobody keeps this pointer: the object deletes itself when the drag ends.
  new WindowDrag(top, press);
  return true;
}

void setOnFrameChange(View& view, std::function<void(const Rect&)> changed) {
  view.impl().onFrameChange = std::move(changed);
}

Rect Checkbox::boxRect() const {
  auto* b = static_cast<QCheckBox*>(impl().widget.data());
  if (!b) return {};
  // The style places the box, so it gets the same text, icon and state as the real checkbox.
  QStyleOptionButton option;
  option.initFrom(b);
  option.text = b->text();
  option.icon = b->icon();
  option.iconSize = b->iconSize();
  return fromQRect(b->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, b));
}

CursorShape cursorShown(const View& view) {
  QWidget* w = view.impl().widget;
  if (!w) return CursorShape::Arrow;
  // A scroll area shows its content in the viewport, a child widget that can have its own cursor.
  if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) w = area->viewport();
  switch (w->cursor().shape()) {
    case Qt::ArrowCursor: return CursorShape::Arrow;
    case Qt::PointingHandCursor: return CursorShape::PointingHand;
    case Qt::IBeamCursor: return CursorShape::IBeam;
    default: return CursorShape::Other;
  }
}

void setCursorShape(View& view, CursorShape shape) {
  QWidget* w = view.impl().widget;
  if (!w) return;
  switch (shape) {
    case CursorShape::PointingHand: w->setCursor(Qt::PointingHandCursor); break;
    case CursorShape::IBeam: w->setCursor(Qt::IBeamCursor); break;
    case CursorShape::Arrow: w->setCursor(Qt::ArrowCursor); break;
    // Drops the view's own cursor, so the parent's shows again.
    case CursorShape::Other: w->unsetCursor(); break;
  }
}

namespace testing {
void setPointerLocation(std::optional<Point> location) { pointerDouble() = location; }
void setPressedMouseButtons(std::optional<std::uint32_t> buttons) { buttonsDouble() = buttons; }
}  // namespace testing

}  // namespace ostrel::ui
