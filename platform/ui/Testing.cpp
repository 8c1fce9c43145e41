/*
 * Drives views with synthetic mouse and key events, reads back what the screen shows, and checks
 * whether text can be drawn. Most mouse helpers go through sendMouse, which delivers straight to
 * the view's own widget, so its handlers have finished when the call returns; clickThroughWindow
 * hands the events to the native window instead and lets Qt choose the widget. Helpers that need a
 * native window first look for one and return false or an empty image without it. Work that
 * handlers post for later runs once processEvents is called.
 */
#include "platform/ui/Testing.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGlyphRun>
#include <QGraphicsView>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QTextLayout>
#include <QWindow>
#include <cmath>
#include <optional>

#include "platform/ui/Internal.h"
#include "platform/ui/Window.h"

namespace ostrel::ui::testing {

namespace {

// A named key wins over the text. Otherwise the text's first UTF-16 unit is upper-cased, since Qt
// numbers its letter keys by the capital: "a" gives 0x41, which is Qt::Key_A. Empty text gives 0.
int qtKey(NamedKey named, const QString& text) {
  switch (named) {
    case NamedKey::Left: return Qt::Key_Left;
    case NamedKey::Right: return Qt::Key_Right;
    case NamedKey::Up: return Qt::Key_Up;
    case NamedKey::Down: return Qt::Key_Down;
    case NamedKey::Return: return Qt::Key_Return;
    case NamedKey::Escape: return Qt::Key_Escape;
    case NamedKey::Tab: return Qt::Key_Tab;
    case NamedKey::Alt: return Qt::Key_Alt;
    case NamedKey::None: break;
  }
  return text.isEmpty() ? 0 : text.toUpper().at(0).unicode();
}

void sendMouse(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButtons buttons,
               std::optional<QPointF> global = std::nullopt) {
  // Scroll areas (scaled hosts) take the mouse in their viewport.
  if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) w = area->viewport();
  // With a screen point given, `pos` is worked out here, against the place the widget has at this
  // moment; the `pos` passed in is ignored.
  if (global) pos = w->mapFromGlobal(*global);
  QMouseEvent e(type, pos, global.value_or(w->mapToGlobal(pos)), Qt::LeftButton, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// The shown window a widget is drawn in, out of scaled hosts.
QWidget* shownWindow(QWidget* w) {
  QWidget* top = w ? w->window() : nullptr;
  // Each round steps from an embedded window to the window of the first view showing its scene, so
  // nested hosts unwind to the outermost one. A proxy whose scene has no view ends the walk there.
  while (top && top->graphicsProxyWidget() && top->graphicsProxyWidget()->scene() &&
         !top->graphicsProxyWidget()->scene()->views().isEmpty())
    top = top->graphicsProxyWidget()->scene()->views().front()->window();
  return top;
}

}  // namespace

bool pressKey(const KeyEvent& key, NamedKey named) {
  ensureApplication();
  // An open popup comes before the focus widget, as Qt gives it the keyboard while it is open.
  // Inside it, the child holding the popup's focus is preferred.
  QWidget* target = QApplication::activePopupWidget();
  if (target && target->focusWidget()) target = target->focusWidget();
  if (!target) target = QApplication::focusWidget();
  if (!target) return false;
  const QString text = named == NamedKey::None ? toQString(key.characters) : QString();
  const int code = qtKey(named, text);
  const auto mods = toQtModifiers(key.modifiers);
  // The key code travels as the native scan code, which is where ViewWidget::keyPressEvent reads
  // it back.
  QKeyEvent press(QEvent::KeyPress, code, mods, key.keyCode, 0, 0, text);
  QApplication::sendEvent(target, &press);
  // The press may have closed the target.
  QWidget* now = QApplication::activePopupWidget() ? QApplication::activePopupWidget()
                                                    : QApplication::focusWidget();
  // The release goes to whatever holds the keyboard now, not to `target`, which may be gone. With
  // no receiver left it is dropped, and the key still counts as pressed.
  if (now) {
    QKeyEvent release(QEvent::KeyRelease, code, mods, key.keyCode, 0, 0, text);
    QApplication::sendEvent(now, &release);
  }
  return true;
}

void click(View& view, Point point, int clickCount) {
  QWidget* w = view.impl().widget;
  if (!w) return;
  const QPointF p(point.x, point.y);
  // A count of 2 sends press, release, double-click, release, the order Qt uses for a real double
  // click. A count of 0 sends nothing.
  for (int i = 0; i < clickCount; ++i) {
    sendMouse(w, i == 0 ? QEvent::MouseButtonPress : QEvent::MouseButtonDblClick, p, Qt::LeftButton);
    sendMouse(w, QEvent::MouseButtonRelease, p, Qt::NoButton);
  }
}

bool clickThroughWindow(View& view, Point point) {
  QWidget* w = view.impl().widget;
  QWidget* top = shownWindow(w);
  QWindow* window = top ? top->windowHandle() : nullptr;
  if (!window || !window->isVisible()) return false;
  // The point goes through screen coordinates because the view may sit in a scaled host, where its
  // offset in the shown window is not its plain widget offset.
  const QPointF global = w->mapToGlobal(QPointF(point.x, point.y));
  const QPointF local = window->mapFromGlobal(global);
  for (const bool down : {true, false}) {
    QMouseEvent e(down ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, local, local, global,
                  Qt::LeftButton, down ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(window, &e);
    // Lets the effects of the press settle before the release is sent.
    processEvents();
  }
  return true;
}

Image shownOnScreen(View& view, Rect rect) {
  QWidget* w = view.impl().widget;
  QWidget* top = shownWindow(w);
  QScreen* screen = top && top->windowHandle() ? top->windowHandle()->screen() : nullptr;
  if (!screen) return {};
  const QImage shown = screen->grabWindow(top->winId()).toImage();
  const QPoint origin = top->mapFromGlobal(w->mapToGlobal(QPointF(rect.x, rect.y))).toPoint();
  // The blank image only provides the Impl; its pixels are replaced by the part copied from the
  // window.
  Image img = Image::blank({rect.width, rect.height});
  img.impl().image = shown.copy(QRect(origin, QSize(static_cast<int>(std::lround(rect.width)),
                                                    static_cast<int>(std::lround(rect.height)))));
  return img;
}

void press(View& view, Point point) {
  if (QWidget* w = view.impl().widget)
    sendMouse(w, QEvent::MouseButtonPress, QPointF(point.x, point.y), Qt::LeftButton);
}

void release(View& view, Point point) {
  if (QWidget* w = view.impl().widget)
    sendMouse(w, QEvent::MouseButtonRelease, QPointF(point.x, point.y), Qt::NoButton);
}

void drag(View& view, Point from, Point to, int steps) {
  QWidget* w = view.impl().widget;
  if (!w) return;
  steps = std::max(1, steps);
  sendMouse(w, QEvent::MouseButtonPress, QPointF(from.x, from.y), Qt::LeftButton);
  for (int i = 1; i <= steps; ++i) {
    // Going from 0 to 100 in 4 steps moves to 25, 50, 75 and 100, so the last move already lies on
    // `to` when the button goes up.
    const double f = static_cast<double>(i) / steps;
    sendMouse(w, QEvent::MouseMove, QPointF(from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f),
              Qt::LeftButton);
  }
  sendMouse(w, QEvent::MouseButtonRelease, QPointF(to.x, to.y), Qt::NoButton);
}

void moveMouse(View& view, Point point) {
  if (QWidget* w = view.impl().widget) sendMouse(w, QEvent::MouseMove, QPointF(point.x, point.y), Qt::NoButton);
}

void dragOnScreen(View& view, Point from, Point to, int steps) {
  QWidget* w = view.impl().widget;
  if (!w) return;
  steps = std::max(1, steps);
  // Taken once, before the press. Later points are measured from this fixed spot on the screen
  // even if the window follows the pointer; sendMouse then turns each into the widget's position
  // of that moment.
  const QPointF origin = w->mapToGlobal(QPointF(0, 0));
  const auto at = [&](double f) {
    return origin + QPointF(from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f);
  };
  sendMouse(w, QEvent::MouseButtonPress, {}, Qt::LeftButton, at(0));
  for (int i = 1; i <= steps; ++i) {
    sendMouse(w, QEvent::MouseMove, {}, Qt::LeftButton, at(static_cast<double>(i) / steps));
  }
  sendMouse(w, QEvent::MouseButtonRelease, {}, Qt::NoButton, at(1));
}

bool moveWindow(Window& window, Point origin) {
  View* content = window.contentView();
  QWidget* top = content && content->impl().widget ? content->impl().widget->window() : nullptr;
  QWindow* handle = top && top->isVisible() ? top->windowHandle() : nullptr;
  if (!handle) return false;
  // The window's frame() is its content's rectangle; the native frame may be larger.
  const QPoint decoration = top->geometry().topLeft() - top->pos();
  // setFramePosition places the native frame, so the offset of the content within it is taken off.
  // With content 8 right and 30 down in the frame, origin (100, 100) puts the frame at (92, 70).
  handle->setFramePosition(QPoint(static_cast<int>(std::lround(origin.x)), static_cast<int>(std::lround(origin.y))) -
                           decoration);
  return true;
}

void processEvents(std::chrono::milliseconds duration) {
  ensureApplication();
  QElapsedTimer timer;
  timer.start();
  // Each turn handles pending events for at most 5 ms and then what was posted meanwhile. The test
  // comes last, so a duration of 0 still gives one turn.
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents();
  } while (timer.elapsed() < duration.count());
}

namespace {

// True when shaping `text` in `font` needs the missing glyph (index 0) anywhere.
bool needsMissingGlyph(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  // The layout has no glyph runs until its lines are created. Only the glyphs matter here, so the
  // lines get no width or position.
  while (layout.createLine().isValid()) {
  }
  layout.endLayout();
  for (const QGlyphRun& run : layout.glyphRuns())
    for (const quint32 glyph : run.glyphIndexes())
      if (glyph == 0) return true;
  return false;
}

}  // namespace

std::string charactersWithoutGlyph(const std::string& text, const Font& font) {
  const QFont qfont = toQFont(font);
  QString shown = toQString(text);
  // Line breaks and tabs are layout, not glyphs.
  for (QChar& c : shown)
    if (c == QLatin1Char('\n') || c == QLatin1Char('\t')) c = QLatin1Char(' ');
  // Text that can be drawn in full costs just this one shaping.
  if (!needsMissingGlyph(shown, qfont)) return {};
  // Some character has no glyph: find which, one by one.
  std::string missing;
  QString seen;
  // Walks whole code points, so a character stored as two UTF-16 units is tested as one.
  for (const char32_t c : shown.toUcs4()) {
    const QString one = QString::fromUcs4(&c, 1);
    if (seen.contains(one) || one.trimmed().isEmpty()) continue;
    seen += one;
    if (needsMissingGlyph(one, qfont)) missing += one.toStdString();
  }
  // A sequence can lack a glyph although each of its characters has one alone. The whole text is
  // returned then, so an empty result still means that nothing is missing.
  return missing.empty() ? text : missing;
}

}  // namespace ostrel::ui::testing
