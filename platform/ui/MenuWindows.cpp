/*
 * Gets from menus, items and window ids to the Qt widgets behind them, to read frames and to move
 * or fade windows. A window's id is its widget's address, looked up among the live top-level
 * widgets on each call that takes one; without a match the call gives nothing or false. Event loop
 * observers share one process-wide table, run through a single dispatcher connection.
 */
#include "platform/ui/MenuWindows.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QMenu>
#include <QWidgetAction>
#include <cmath>
#include <map>

#include "platform/ui/Internal.h"

namespace ostrel::ui {

namespace {

WindowId idOf(const QWidget* w) { return reinterpret_cast<WindowId>(w); }

// The live top-level widget with `id`; never dereferences a stale id.
QWidget* widgetOf(WindowId id) {
  if (id == 0 || !QApplication::instance()) return nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (idOf(w) == id) return w;
  return nullptr;
}

// The frame includes the window's decoration, the content frame does not: with a 30 pixel title
// bar and the frame at y 0, the content starts at y 30.
WindowState stateOf(QWidget* w) {
  WindowState s;
  s.id = idOf(w);
  s.frame = fromQRect(w->frameGeometry());
  s.contentFrame = fromQRect(QRectF(w->mapToGlobal(QPoint(0, 0)), w->size()));
  s.alpha = w->windowOpacity();
  return s;
}

struct PassObservers : QObject {
  std::map<std::uint64_t, std::function<void()>> notices;
  std::uint64_t next = 1;
  QMetaObject::Connection connection;

  void fire() {
    // A notice may add or remove observers: run a copy of the current ones.
    std::vector<std::pair<std::uint64_t, std::function<void()>>> now(notices.begin(), notices.end());
    // Looking the token up again skips a notice that an earlier one in this pass removed; one
    // added meanwhile waits for the next pass.
    for (auto& [token, notice] : now)
      if (notices.count(token)) notice();
  }
};

PassObservers& passObservers() {
  static PassObservers* observers = new PassObservers;  // lives for the process
  return *observers;
}

}  // namespace

WindowId menuWindow(const Menu& menu) {
  QMenu* q = qmenuOf(menu);
  return q && q->isVisible() ? idOf(q->window()) : 0;
}

WindowId itemViewWindow(const MenuItem& item) {
  View* view = item.view();
  if (!view || !view->impl().widget) return 0;
  QWidget* w = view->impl().widget->window();
  // A widget without a parent is its own window, so a row view not placed in a menu gives 0.
  return w && w->isVisible() && w != view->impl().widget ? idOf(w) : 0;
}

Rect itemScreenFrame(const MenuItem& item) {
  Menu* menu = item.menu();
  QMenu* q = menu ? qmenuOf(*menu) : nullptr;
  QAction* action = qactionOf(item);
  if (!q || !action || !q->isVisible()) return {};
  const QRect r = q->actionGeometry(action);
  if (r.isEmpty()) return {};
  // The action's rectangle is in menu coordinates: a row at (0, 24) in a menu at (100, 50) is at
  // (100, 74) on screen.
  return fromQRect(QRectF(q->mapToGlobal(r.topLeft()), r.size()));
}

std::vector<WindowState> visibleWindows() {
  std::vector<WindowState> out;
  if (!QApplication::instance()) return out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) out.push_back(stateOf(w));
  return out;
}

std::optional<WindowState> windowState(WindowId id) {
  if (QWidget* w = widgetOf(id)) return stateOf(w);
  return std::nullopt;
}

bool moveWindow(WindowId id, Point origin) {
  QWidget* w = widgetOf(id);
  if (!w || !std::isfinite(origin.x) || !std::isfinite(origin.y)) return false;
  w->move(static_cast<int>(std::lround(origin.x)), static_cast<int>(std::lround(origin.y)));
  return true;
}

bool setWindowAlpha(WindowId id, double alpha) {
  QWidget* w = widgetOf(id);
  if (!w || !std::isfinite(alpha)) return false;
  // NaN has to be refused before this, as clamp would pass it on; 1.4 becomes 1.
  w->setWindowOpacity(std::clamp(alpha, 0.0, 1.0));
  return true;
}

std::uint64_t addEventLoopPassObserver(std::function<void()> notice) {
  ensureApplication();
  PassObservers& o = passObservers();
  // One connection serves all observers; a second would run every notice twice per pass.
  if (!o.connection) {
    if (auto* dispatcher = QAbstractEventDispatcher::instance(QApplication::instance()->thread()))
      o.connection = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, &o,
                                      [&o] { o.fire(); });
  }
  const std::uint64_t token = o.next++;
  o.notices.emplace(token, std::move(notice));
  return token;
}

void removeEventLoopPassObserver(std::uint64_t token) { passObservers().notices.erase(token); }

void setMenuToolTipsShown(Menu& menu, bool shown) {
  if (QMenu* q = qmenuOf(menu)) q->setToolTipsVisible(shown);
}

void popUpMenuAndWait(Menu& menu, Point screenPoint) {
  QMenu* q = qmenuOf(menu);
  if (!q || q->isVisible() || !std::isfinite(screenPoint.x) || !std::isfinite(screenPoint.y)) return;
  // exec runs a nested event loop, so timers and pass notices still fire before this returns.
  q->exec(QPoint(static_cast<int>(std::lround(screenPoint.x)), static_cast<int>(std::lround(screenPoint.y))));
}

}  // namespace ostrel::ui
