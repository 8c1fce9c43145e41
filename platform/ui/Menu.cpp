/*
 * Builds menus on QMenu and QWidgetAction, and a status item on the system tray or, without one, a
 * small window. While a menu is open, its Impl filters the whole application's events: keys go to
 * the nearest key monitor, pointer and key activity leads to highlight reports, and hiding removes
 * the filter and tells the delegate. Menus share ownership of their items and items of their
 * submenus, while the links back up are plain pointers kept in step by insertItem, removeItem and
 * setSubmenu. A status item's click runs its action if set, otherwise it toggles its menu.
 */
#include "platform/ui/Menu.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <cmath>

#include "platform/ui/Application.h"
#include "platform/ui/Internal.h"

namespace ostrel::ui {

namespace {

// Qt's codes for letter keys equal the upper-case letters, so "s" becomes 'S', which is Qt::Key_S.
// The first character alone counts, and an empty key gives an empty sequence, meaning no shortcut.
QKeySequence menuKeySequence(const std::string& key, std::uint32_t modifiers) {
  if (key.empty()) return {};
  const QString k = toQString(key).toUpper();
  const int code = key == " " ? static_cast<int>(Qt::Key_Space) : static_cast<int>(k.at(0).unicode());
  return QKeySequence(QKeyCombination(toQtModifiers(modifiers), static_cast<Qt::Key>(code)));
}

bool isModifierKey(int key) {
  switch (key) {
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_Control:
    case Qt::Key_Shift:
      return true;
    default:
      return false;
  }
}

// A dash for the mixed state, which Qt's actions do not have.
QIcon mixedIcon() {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  // The colour is fixed when the icon is drawn, so an icon made under another appearance keeps its
  // old colour until setState draws a new one.
  p.setPen(QPen(toQColor(semanticColor(SemanticColor::Label, currentAppearance())), 1.5));
  p.drawLine(QPointF(4, 8), QPointF(12, 8));
  return QIcon(pixmap);
}

}  // namespace

// The action is created without a parent, so the item must delete it. The menu pointer is a link
// back that doesn't own: insertItem sets it, and removeItem and ~Menu clear it.
struct MenuItem::Impl {
  MenuItem* owner = nullptr;
  QWidgetAction* action = nullptr;  // owned
  QWidget* container = nullptr;     // holds the view's widget; owned by the action
  std::string title;
  ItemState state = ItemState::Off;
  bool separator = false;
  int tag = 0;
  std::any represented;
  std::string key;
  std::uint32_t keyModifiers = 0;
  std::string help;
  std::function<void(MenuItem&)> run;
  std::shared_ptr<Menu> submenu;
  std::shared_ptr<View> view;
  Menu* menu = nullptr;

  // Takes the view's widget out of the container before Qt deletes it.
  void releaseView() {
    if (view && view->impl().widget) {
      view->impl().widget->setParent(nullptr);
      // The view mustn't keep pointing at an item that is giving it up or being destroyed.
      view->impl().menuItem = nullptr;
    }
  }
};

// A QObject so it can serve as event filter and as context for signals and queued calls; Qt drops
// those still pending when it is destroyed.
struct Menu::Impl : QObject {
  Menu* owner = nullptr;
  std::unique_ptr<QMenu> qmenu;
  std::vector<std::shared_ptr<MenuItem>> items;
  MenuDelegate* delegate = nullptr;
  double minimumWidth = 0;
  std::function<KeyDisposition(const KeyEvent&)> monitor;
  // The action last reported to the delegate; it is compared, not dereferenced.
  QAction* lastHighlight = nullptr;
  Menu* parent = nullptr;  // the menu whose item opens this one
  // The key and modifiers whose override the monitor took: their press is dropped.
  std::optional<std::pair<int, unsigned>> swallowedOverride;

  // The menu with the key monitor: this one or the nearest parent that has one.
  Impl* monitorOwner() {
    // Lets a submenu without a monitor pass its keys up: if only the top menu has one, it also
    // hears keys typed two levels down.
    for (Impl* m = this; m; m = m->parent ? &m->parent->impl() : nullptr) {
      if (m->monitor) return m;
    }
    return nullptr;
  }

  // Reports a highlight once per change, so it may be called as often as needed. The delegate gets
  // null when no item is highlighted. Row views are all redrawn, which covers both the row that
  // lost the highlight and the one that gained it.
  void checkHighlight() {
    QAction* now = qmenu->isVisible() ? qmenu->activeAction() : nullptr;
    if (now == lastHighlight) return;
    lastHighlight = now;
    MenuItem* item = nullptr;
    for (auto& i : items) {
      if (i->impl().action == now) item = i.get();
    }
    if (delegate) delegate->menuWillHighlightItem(*owner, item);
    for (auto& i : items) {
      if (i->view()) i->view()->setNeedsDisplay();
    }
  }

  // Installed on the application, so it sees events for unrelated objects too; that is why the
  // branches test watched. Returning true stops the event from reaching its target.
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::ShortcutOverride) {
      // A key goes to the menu's focus widget first, then up its parents;
      // only that first delivery counts. The monitor hears it before the
      // items' own key equivalents (which answer the override) can act.
      QWidget* first = qmenu->focusWidget() ? qmenu->focusWidget() : qmenu.get();
      auto* k = static_cast<QKeyEvent*>(e);
      // Qt sends a ShortcutOverride before the KeyPress of the same key. If the monitor swallowed
      // Ctrl+K at the override, the pair (K, Ctrl) is stored, the matching press is dropped here,
      // and the cleared record lets the next Ctrl+K be heard again.
      if (e->type() == QEvent::KeyPress && swallowedOverride &&
          *swallowedOverride == std::make_pair(k->key(), k->modifiers().toInt())) {
        swallowedOverride.reset();
        return true;  // the monitor took this press at its override already
      }
      // An override made up for a sent press carries no key code; the press itself follows.
      const bool heard = e->type() == QEvent::KeyPress || k->nativeScanCode() != 0;
      // Testing for the first receiver keeps the monitor from hearing one key several times as Qt
      // passes it from the focus widget to its parents.
      if (heard && watched == first && qmenu->isVisible()) {
        if (Impl* m = monitorOwner()) {
          const KeyEvent key{k->nativeScanCode(), k->text().toStdString(),
                             fromQtModifiers(k->modifiers()), k->isAutoRepeat()};
          if (m->monitor(key) == KeyDisposition::Swallow) {
            if (e->type() == QEvent::ShortcutOverride) {
              // Claimed: no key equivalent fires, and the press that follows is dropped.
              e->accept();
              swallowedOverride = std::make_pair(k->key(), k->modifiers().toInt());
            }
            return true;
          }
        }
      }
      // A modifier pressed alone leaves the menu open (the style would close it
      // on Alt), so a chord can be typed while it shows.
      if (e->type() == QEvent::KeyPress && watched == first && qmenu->isVisible() && isModifierKey(k->key()))
        return true;
    }
    if (e->type() == QEvent::MouseMove && qmenu->isVisible()) {
      // A custom row's widget may take the move the menu needs for its
      // highlight: the row under the pointer becomes the highlighted one.
      auto* w = qobject_cast<QWidget*>(watched);
      // Moves over the menu itself are left to QMenu and the switch below; this branch handles
      // those delivered to widgets inside it.
      if (w && w != qmenu.get() && qmenu->isAncestorOf(w)) {
        const auto* m = static_cast<QMouseEvent*>(e);
        // The event's local position is relative to the row's widget, so the global one is mapped
        // into the menu.
        QAction* under = qmenu->actionAt(qmenu->mapFromGlobal(m->globalPosition().toPoint()));
        if (under && under != qmenu->activeAction() && !under->isSeparator() && under->isEnabled())
          qmenu->setActiveAction(under);
        // A filter runs before the target handles the event. Queuing the check lets that handling
        // finish, so it reads the settled highlight.
        QMetaObject::invokeMethod(this, [this] { checkHighlight(); }, Qt::QueuedConnection);
      }
    }
    if (watched == qmenu.get()) {
      switch (e->type()) {
        case QEvent::Hide:
          // Clearing lastHighlight also silences a check still queued: with the menu hidden it
          // finds null equal to null and reports nothing.
          QApplication::instance()->removeEventFilter(this);
          lastHighlight = nullptr;
          for (auto& i : items) {
            if (i->view()) i->view()->setNeedsDisplay();
          }
          if (delegate) delegate->menuDidClose(*owner);
          break;
        case QEvent::MouseMove:
        case QEvent::Leave:
        case QEvent::KeyPress:
          // Queued because QMenu hasn't yet moved its highlight for this event.
          QMetaObject::invokeMethod(this, [this] { checkHighlight(); }, Qt::QueuedConnection);
          break;
        default:
          break;
      }
    }
    return false;
  }
};

// MenuItem

MenuItem::MenuItem(std::string title) : impl_(std::make_unique<Impl>()) {
  // Needed before the action is made. The action is both sender and context of the connection, so
  // deleting it in the destructor ends the calls that capture this.
  ensureApplication();
  impl_->owner = this;
  impl_->title = std::move(title);
  impl_->action = new QWidgetAction(nullptr);
  impl_->action->setText(toQString(impl_->title));
  // Limits the key equivalent to the focus of the widget holding the action; Qt's default would
  // let it fire anywhere in the window.
  impl_->action->setShortcutContext(Qt::WidgetShortcut);
  QObject::connect(impl_->action, &QAction::triggered, impl_->action, [this] { performAction(); });
}

MenuItem::~MenuItem() {
  // Must precede deleting the action, which takes the container and the widgets still inside it
  // along. The submenu may have other owners, so its parent link is cleared as well.
  impl_->releaseView();
  if (impl_->submenu) impl_->submenu->impl().parent = nullptr;
  delete impl_->action;
}

// A separator is an ordinary item with its own action, so it takes up an index in the menu's list.
std::shared_ptr<MenuItem> MenuItem::separator() {
  auto item = std::make_shared<MenuItem>();
  item->impl_->separator = true;
  item->impl_->action->setSeparator(true);
  return item;
}

bool MenuItem::isSeparator() const { return impl_->separator; }

void MenuItem::setTitle(const std::string& title) {
  // Owners set every title again on each refresh; Qt compares only after a conversion.
  if (title == impl_->title) return;
  impl_->title = title;
  impl_->action->setText(toQString(title));
}
const std::string& MenuItem::title() const { return impl_->title; }

// On shows Qt's check mark, Mixed a dash icon with the check mark off, and Off neither.
void MenuItem::setState(ItemState state) {
  impl_->state = state;
  impl_->action->setCheckable(state == ItemState::On);
  impl_->action->setChecked(state == ItemState::On);
  // Setting an icon tells every view of the item it changed, even no icon
  // again; the mixed mark is drawn anew each time (it follows the appearance).
  if (state == ItemState::Mixed)
    impl_->action->setIcon(mixedIcon());
  else if (!impl_->action->icon().isNull())
    impl_->action->setIcon(QIcon());
}
ItemState MenuItem::state() const { return impl_->state; }
void MenuItem::setEnabled(bool enabled) { impl_->action->setEnabled(enabled); }
bool MenuItem::isEnabled() const { return impl_->action->isEnabled(); }
void MenuItem::setHidden(bool hidden) { impl_->action->setVisible(!hidden); }
// Reads the action's own flag, so an item in a closed menu doesn't count as hidden.
bool MenuItem::isHidden() const { return !impl_->action->isVisible(); }
void MenuItem::setTag(int tag) { impl_->tag = tag; }
int MenuItem::tag() const { return impl_->tag; }
void MenuItem::setRepresentedObject(std::any value) { impl_->represented = std::move(value); }
const std::any& MenuItem::representedObject() const { return impl_->represented; }

// The key is kept as given for keyEquivalent, while Qt gets the derived sequence. An empty key
// removes the shortcut.
void MenuItem::setKeyEquivalent(const std::string& key, std::uint32_t modifiers) {
  impl_->key = key;
  impl_->keyModifiers = modifiers;
  impl_->action->setShortcut(menuKeySequence(key, modifiers));
}
const std::string& MenuItem::keyEquivalent() const { return impl_->key; }
std::uint32_t MenuItem::keyEquivalentModifiers() const { return impl_->keyModifiers; }

void MenuItem::setToolTip(const std::string& help) {
  if (help == impl_->help) return;
  impl_->help = help;
  impl_->action->setToolTip(toQString(help));
}
const std::string& MenuItem::toolTip() const { return impl_->help; }

void MenuItem::setAction(std::function<void(MenuItem&)> action) { impl_->run = std::move(action); }
bool MenuItem::hasAction() const { return static_cast<bool>(impl_->run); }

// Clicks and key equivalents arrive here through the triggered signal. The item must be owned by a
// shared_ptr, or shared_from_this throws. Holding keep lets the action remove the item from its
// menu, and running a copy lets it call setAction.
bool MenuItem::performAction() {
  if (!impl_->run || !isEnabled()) return false;
  auto keep = shared_from_this();
  auto run = impl_->run;
  run(*this);
  return true;
}

void MenuItem::setSubmenu(std::shared_ptr<Menu> submenu) {
  if (impl_->submenu) impl_->submenu->impl().parent = nullptr;
  impl_->submenu = std::move(submenu);
  // QAction doesn't take ownership of the QMenu; it stays with the submenu's Impl.
  impl_->action->setMenu(impl_->submenu ? impl_->submenu->impl().qmenu.get() : nullptr);
  // Null while this item isn't in a menu; insertItem fills the link in later.
  if (impl_->submenu) impl_->submenu->impl().parent = impl_->menu;
}
Menu* MenuItem::submenu() const { return impl_->submenu.get(); }

void MenuItem::setView(std::shared_ptr<View> view) {
  // Qt reads a widget action's widget when the action is added to a menu, so
  // take the action out and put it back around the change.
  QMenu* qmenu = impl_->menu ? impl_->menu->impl().qmenu.get() : nullptr;
  QAction* before = nullptr;
  if (qmenu) {
    const auto actions = qmenu->actions();
    const auto at = actions.indexOf(impl_->action);
    // Remembers the following action so the item returns to its place: taking B out of A, B, C
    // stores C. For the last item it stays null, which makes insertAction append.
    if (at >= 0 && at + 1 < actions.size()) before = actions[at + 1];
    qmenu->removeAction(impl_->action);
  }
  // setDefaultWidget below deletes the previous container, so the old view's widget must have left
  // it by then.
  impl_->releaseView();
  impl_->view = std::move(view);
  impl_->container = nullptr;
  if (impl_->view) {
    // Without margins or spacing the row is as large as its view asks for. The action takes
    // ownership of the container in setDefaultWidget.
    auto* container = new QWidget;
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(impl_->view->impl().widget);
    // Taking a widget out of a parent hides it, so a view used before must be shown again.
    impl_->view->impl().widget->show();
    impl_->view->impl().menuItem = this;
    impl_->container = container;
    impl_->action->setDefaultWidget(container);
  } else {
    impl_->action->setDefaultWidget(nullptr);
  }
  if (qmenu) qmenu->insertAction(before, impl_->action);
}
View* MenuItem::view() const { return impl_->view.get(); }
Menu* MenuItem::menu() const { return impl_->menu; }

// A closed menu highlights nothing, even if Qt still remembers an active action.
bool MenuItem::isHighlighted() const {
  if (!impl_->menu) return false;
  QMenu* qmenu = impl_->menu->impl().qmenu.get();
  return qmenu->isVisible() && qmenu->activeAction() == impl_->action;
}

// Menu

Menu::Menu(std::string title) : impl_(std::make_unique<Impl>()) {
  ensureApplication();
  impl_->owner = this;
  impl_->qmenu = std::make_unique<QMenu>(toQString(title));
  impl_->qmenu->setToolTipsVisible(true);
  QMenu* q = impl_->qmenu.get();
  Impl* impl = impl_.get();
  // aboutToShow comes before the menu appears, so the delegate can change items in menuNeedsUpdate
  // and is told of the opening afterwards, with the final contents.
  QObject::connect(q, &QMenu::aboutToShow, impl, [impl] {
    impl->lastHighlight = nullptr;
    // Watches keys, highlight moves and the close while the menu is open.
    QApplication::instance()->installEventFilter(impl);
    if (impl->delegate) impl->delegate->menuNeedsUpdate(*impl->owner);
    if (impl->delegate) impl->delegate->menuWillOpen(*impl->owner);
  });
  QObject::connect(q, &QMenu::hovered, impl, [impl](QAction*) { impl->checkHighlight(); });
}

Menu::~Menu() {
  // Closes an open menu while its Impl is still whole, so the delegate may get menuDidClose during
  // destruction and must still exist or have been unset.
  cancelTracking();
  QApplication::instance()->removeEventFilter(impl_.get());
  // Items may have other owners and outlive the menu, so their links to it are cleared.
  for (auto& item : impl_->items) item->impl().menu = nullptr;
  impl_->items.clear();
}

Menu* Menu::supermenu() const { return impl_->parent; }

void Menu::addItem(std::shared_ptr<MenuItem> item) { insertItem(std::move(item), impl_->items.size()); }

void Menu::insertItem(std::shared_ptr<MenuItem> item, std::size_t index) {
  if (!item) return;
  // An item belongs to one menu at a time. The index is clamped after this removal because a move
  // within the same menu shortens the list: with three items, moving the first to index 3 leaves
  // two, so it lands at 2, the end.
  if (item->menu()) item->menu()->removeItem(*item);
  index = std::min(index, impl_->items.size());
  // A null action makes Qt append, keeping the QMenu in the same order as the items vector.
  QAction* before = index < impl_->items.size() ? impl_->items[index]->impl().action : nullptr;
  impl_->qmenu->insertAction(before, item->impl().action);
  item->impl().menu = this;
  if (item->submenu()) item->submenu()->impl().parent = this;
  impl_->items.insert(impl_->items.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
}

void Menu::removeItem(MenuItem& item) {
  auto it = std::find_if(impl_->items.begin(), impl_->items.end(),
                         [&](const auto& i) { return i.get() == &item; });
  if (it == impl_->items.end()) return;
  // Keeps the item alive until return, since the list may hold the last reference. An item from
  // another menu was already turned away above.
  auto keep = *it;
  impl_->qmenu->removeAction(item.impl().action);
  item.impl().menu = nullptr;
  if (item.submenu()) item.submenu()->impl().parent = nullptr;
  impl_->items.erase(it);
}

// Goes through removeItem so that Qt's actions and the back links are cleared too; working from
// the end spares shifting the remaining items.
void Menu::removeAllItems() {
  while (!impl_->items.empty()) removeItem(*impl_->items.back());
}

const std::vector<std::shared_ptr<MenuItem>>& Menu::items() const { return impl_->items; }

// The first match wins when tags repeat. Items start with tag 0, separators included, so searching
// for 0 may find one of those.
MenuItem* Menu::itemWithTag(int tag) const {
  for (const auto& i : impl_->items) {
    if (i->tag() == tag) return i.get();
  }
  return nullptr;
}

// Not owned: the delegate must outlive the menu or be reset to null before it goes.
void Menu::setDelegate(MenuDelegate* delegate) { impl_->delegate = delegate; }

void Menu::setMinimumWidth(double width) {
  // Negative widths count as 0. Qt gets whole pixels rounded up, so 120.3 sets 121 there while
  // minimumWidth still returns 120.3.
  impl_->minimumWidth = std::max(0.0, width);
  impl_->qmenu->setMinimumWidth(static_cast<int>(std::ceil(impl_->minimumWidth)));
}
double Menu::minimumWidth() const { return impl_->minimumWidth; }

void Menu::setRightToLeft(bool rightToLeft) {
  impl_->qmenu->setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
}
bool Menu::isRightToLeft() const { return impl_->qmenu->layoutDirection() == Qt::RightToLeft; }

double Menu::width() const {
  if (impl_->qmenu->isVisible()) return impl_->qmenu->width();
  // A closed menu keeps its rows' old sizes until told its layout is stale
  // (a row view may have grown since).
  QEvent stale(QEvent::StyleChange);
  QCoreApplication::sendEvent(impl_->qmenu.get(), &stale);
  // Shown, it is never narrower than its minimum width.
  return std::max<double>(impl_->qmenu->sizeHint().width(), impl_->minimumWidth);
}

// Returns at once while the menu stays open. An open menu isn't moved.
void Menu::popUp(Point screenPoint) {
  if (isOpen()) return;
  impl_->qmenu->popup(QPoint(static_cast<int>(std::lround(screenPoint.x)),
                             static_cast<int>(std::lround(screenPoint.y))));
}

// Closes submenus before their parent, so the delegates of inner menus hear menuDidClose first.
void Menu::cancelTracking() {
  for (auto& item : impl_->items) {
    if (item->submenu()) item->submenu()->cancelTracking();
  }
  if (impl_->qmenu->isVisible()) impl_->qmenu->hide();
}

bool Menu::isOpen() const { return impl_->qmenu->isVisible(); }
Rect Menu::screenFrame() const { return fromQRect(impl_->qmenu->geometry()); }

MenuItem* Menu::highlightedItem() const {
  for (const auto& i : impl_->items) {
    if (i->isHighlighted()) return i.get();
  }
  return nullptr;
}

Image Menu::render(double scale) const {
  // A closed menu may never have been laid out, so it is sized to its contents first; an open one
  // keeps its size on screen.
  if (!impl_->qmenu->isVisible()) impl_->qmenu->adjustSize();
  return renderWidget(impl_->qmenu.get(), scale);
}

// Null or an item of another menu clears the highlight. The check runs directly, so the delegate
// hears of the change before this returns; for a closed menu nothing is reported.
void Menu::highlightItem(MenuItem* item) {
  impl_->qmenu->setActiveAction(item && item->menu() == this ? item->impl().action : nullptr);
  impl_->checkHighlight();
}

// An empty function removes the monitor, after which keys go to the nearest parent menu that has
// one.
void Menu::setKeyMonitor(std::function<KeyDisposition(const KeyEvent&)> monitor) {
  impl_->monitor = std::move(monitor);
}

// StatusItem

namespace {
constexpr int kStatusSide = 22;
}

// The fallback item: a small frameless button window that stays on top.
class StatusWindow : public QWidget {
 public:
  explicit StatusWindow(StatusItem::Impl* item)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::WindowDoesNotAcceptFocus),
        item_(item) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    // The icon's 22 plus 8 and 4 gives 30 by 26, which leaves the margins of 4 at the sides and 2
    // above and below that paintEvent draws with.
    setFixedSize(kStatusSide + 8, kStatusSide + 4);
  }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  StatusItem::Impl* item_;
};

// The constructor creates either tray or window, not both, and the methods act on whichever
// exists.
struct StatusItem::Impl {
  std::function<void(Graphics&, Size)> draw;
  std::shared_ptr<Menu> menu;
  std::function<void()> action;
  std::unique_ptr<QSystemTrayIcon> tray;
  std::unique_ptr<StatusWindow> window;
  std::string label;
  std::string toolTip;

  QImage icon(double scale) const {
    QImage image(static_cast<int>(kStatusSide * scale), static_cast<int>(kStatusSide * scale),
                 QImage::Format_ARGB32_Premultiplied);
    // Lets the drawer work in 22 by 22 units at any scale: at scale 2 the image has 44 by 44
    // pixels. Without a drawer it stays transparent.
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    if (draw) {
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      Graphics::Impl g{painter, currentAppearance()};
      Graphics graphics(g);
      draw(graphics, {kStatusSide, kStatusSide});
    }
    return image;
  }

  void refresh() {
    // The tray gets a finished image at scale 2, while the window draws again at its own screen's
    // pixel ratio.
    if (tray) tray->setIcon(QIcon(QPixmap::fromImage(icon(2))));
    if (window) window->update();
  }

  Rect frame() const {
    if (tray) return fromQRect(tray->geometry());
    if (window) return fromQRect(window->frameGeometry());
    return {};
  }

  // An action takes precedence, and the menu then doesn't open. Otherwise a click closes an open
  // menu or opens it at the lower left of the icon.
  void click() {
    if (action) {
      auto run = action;  // the action may replace itself
      run();
      return;
    }
    if (!menu) return;
    if (menu->isOpen()) {
      menu->cancelTracking();
      return;
    }
    const Rect f = frame();
    menu->popUp({f.x, f.maxY()});
  }
};

void StatusWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawImage(QRectF(4, 2, kStatusSide, kStatusSide), item_->icon(devicePixelRatioF()));
}

void StatusWindow::mousePressEvent(QMouseEvent*) { item_->click(); }

StatusItem::StatusItem() : impl_(std::make_unique<Impl>()) {
  ensureApplication();
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    impl_->tray = std::make_unique<QSystemTrayIcon>();
    Impl* impl = impl_.get();
    // Any activation reason counts as a click, whichever button caused it.
    QObject::connect(impl_->tray.get(), &QSystemTrayIcon::activated, impl_->tray.get(),
                     [impl](QSystemTrayIcon::ActivationReason) { impl->click(); });
    impl_->tray->show();
    // A template icon is drawn again for the new appearance.
    observeAppearance(impl_->tray.get(), [impl] { impl->refresh(); });
    return;
  }
  logLine("no system tray; showing the status item as a small window");
  impl_->window = std::make_unique<StatusWindow>(impl_.get());
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect avail = screen->availableGeometry();
    // Puts the window at the top right of the usable area. With a right edge of 1919 and a width
    // of 30, x is 1919 - 30 - 8 = 1881.
    impl_->window->move(avail.right() - impl_->window->width() - 8, avail.top() + 2);
  } else {
    logLine("no screen for the status item");
  }
  impl_->window->show();
}

StatusItem::~StatusItem() {
  // The menu is shared and may live on, so it is closed here instead of staying open without its
  // icon.
  if (impl_->menu) impl_->menu->cancelTracking();
}

void StatusItem::setIconDrawer(std::function<void(Graphics&, Size)> draw) {
  impl_->draw = std::move(draw);
  impl_->refresh();
}

void StatusItem::setAccessibilityLabel(const std::string& label) {
  impl_->label = label;
  // The tray icon has no accessible name, so the label goes into its tooltip. setToolTip writes
  // the same place, so the later call wins there; toolTip() still returns just what setToolTip was
  // given.
  if (impl_->tray) impl_->tray->setToolTip(toQString(label));
  if (impl_->window) impl_->window->setAccessibleName(toQString(label));
}

void StatusItem::setToolTip(const std::string& toolTip) {
  impl_->toolTip = toolTip;
  if (impl_->tray) impl_->tray->setToolTip(toQString(toolTip));
  if (impl_->window) impl_->window->setToolTip(toQString(toolTip));
}

const std::string& StatusItem::toolTip() const { return impl_->toolTip; }

// The menu isn't handed to QSystemTrayIcon; click() opens it. Replacing it doesn't close the old
// one.
void StatusItem::setMenu(std::shared_ptr<Menu> menu) { impl_->menu = std::move(menu); }
Menu* StatusItem::menu() const { return impl_->menu.get(); }
bool StatusItem::usesTray() const { return impl_->tray != nullptr; }
Rect StatusItem::screenFrame() const { return impl_->frame(); }

void StatusItem::setVisible(bool visible) {
  if (impl_->tray) impl_->tray->setVisible(visible);
  if (impl_->window) impl_->window->setVisible(visible);
}

void StatusItem::click() { impl_->click(); }
void StatusItem::setAction(std::function<void()> action) { impl_->action = std::move(action); }

// These hand out Qt's own objects, which stay owned by the menu and the item and must not be
// deleted or kept beyond them.
QMenu* qmenuOf(const Menu& menu) { return menu.impl().qmenu.get(); }
QAction* qactionOf(const MenuItem& item) { return item.impl().action; }

}  // namespace ostrel::ui
