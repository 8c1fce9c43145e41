/*
 * Implements top-level windows, floating panels, modal alerts, the save dialog and screen queries
 * on Qt widgets. Window and Panel each own a HostWidget, which keeps one content view at its own
 * size and turns Qt events into the stored callbacks. An optional InputFilter on the application
 * watches a window's key and mouse presses before and after delivery. Alerts wrap a QMessageBox
 * and form a chain while they run nested, with gRunningAlert as the innermost. The save dialog can
 * be answered by an installed function instead of being shown.
 */
#include "platform/ui/Window.h"

#include <QApplication>
#include <QBitmap>
#include <QPainter>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "platform/ui/Internal.h"

namespace ostrel::ui {

namespace {

// Position and size are rounded separately, so the far edge can differ from its own rounding: x
// 10.4 with width 20.4 gives 10 and 20, ending at 30 although 30.8 would round to 31.
QRect pixelRect(const Rect& r) {
  return QRect(static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
               static_cast<int>(std::lround(r.width)), static_cast<int>(std::lround(r.height)));
}

// A top-level widget that hosts one content view filling it.
class HostWidget : public QWidget {
 public:
  HostWidget(Qt::WindowFlags flags) : QWidget(nullptr, flags) {}
  std::shared_ptr<View> content;
  std::function<void()> onClose;
  std::function<void(bool)> onExposure;
  std::function<void(bool)> onKeyChange;
  std::function<void()> onMove;
  std::function<void(Window::Key, const KeyEvent&)> onUnhandledKey;
  // The state last reported through onExposure; event() compares against it so that the callback
  // runs on changes only.
  bool exposed = false;

  bool currentlyExposed() const { return isVisible() && !isMinimized(); }

  void setContent(std::shared_ptr<View> view) {
    // The outgoing view may still be held elsewhere, so its widget is detached rather than left as
    // a child that would be deleted with this host.
    if (content && content->impl().widget) content->impl().widget->setParent(nullptr);
    content = std::move(view);
    if (!content || !content->impl().widget) return;
    content->impl().widget->setParent(this);
    content->setFrame({0, 0, static_cast<double>(width()), static_cast<double>(height())});
    // Qt hides a widget when its parent changes, so the view's own hidden state has to be applied
    // again.
    content->impl().widget->setVisible(!content->isHidden());
  }

  ~HostWidget() override {
    // QWidget's destructor deletes its children. Detaching first leaves the content's widget to
    // its view, which may outlive this host.
    if (content && content->impl().widget) content->impl().widget->setParent(nullptr);
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    if (content) content->setFrame({0, 0, static_cast<double>(width()), static_cast<double>(height())});
  }
  bool event(QEvent* e) override {
    // Qt's own handling goes first, so the callbacks below see the widget in its new state.
    const bool result = QWidget::event(e);
    const auto type = e->type();
    if ((type == QEvent::WindowActivate || type == QEvent::WindowDeactivate) && onKeyChange) {
      // A copy is run, here and for the other callbacks, because the callback may replace the
      // stored function while it is still executing.
      auto run = onKeyChange;
      run(type == QEvent::WindowActivate);
    }
    if (type == QEvent::Move && onMove) {
      auto run = onMove;
      run();
    }
    if (type == QEvent::Show || type == QEvent::Hide || type == QEvent::WindowStateChange) {
      // Minimising changes this from true to false and is reported; maximising a visible window
      // also sends WindowStateChange but leaves it true, so nothing is reported.
      if (const bool now = currentlyExposed(); now != exposed) {
        exposed = now;
        if (onExposure) {
          auto run = onExposure;
          run(now);
        }
      }
    }
    return result;
  }
  // Keys the views left propagate up to here.
  void keyPressEvent(QKeyEvent* e) override {
    // Without a handler the default treatment applies; with one, every key that gets here is
    // accepted, including those mapped to Other.
    if (!onUnhandledKey) return QWidget::keyPressEvent(e);
    Window::Key key = Window::Key::Other;
    switch (e->key()) {
      case Qt::Key_Escape: key = Window::Key::Escape; break;
      case Qt::Key_Left: key = Window::Key::Left; break;
      case Qt::Key_Right: key = Window::Key::Right; break;
      case Qt::Key_Up: key = Window::Key::Up; break;
      case Qt::Key_Down: key = Window::Key::Down; break;
      case Qt::Key_Return: case Qt::Key_Enter: key = Window::Key::Return; break;
      default: break;
    }
    const KeyEvent event{e->nativeScanCode(), e->text().toStdString(), fromQtModifiers(e->modifiers())};
    auto run = onUnhandledKey;
    run(key, event);
    e->accept();
  }
  void closeEvent(QCloseEvent* e) override {
    // Qt hides the window after this handler returns with the event accepted, so onClose runs
    // before the hide.
    e->accept();
    if (onClose) {
      auto run = onClose;
      run();
    }
  }
};

// The one shared slot for the save dialog's answerer, returned by reference so that
// runSaveDialog() can read it and setSaveDialogAnswerer() can assign it.
std::function<std::optional<std::string>(const SaveRequest&)>& saveAnswerer() {
  static std::function<std::optional<std::string>(const SaveRequest&)> answerer;
  return answerer;
}

// Sees the input events of one top-level widget's own widgets before they
// are delivered; the "after" look is queued behind the delivery.
class InputFilter : public QObject {
 public:
  // The window as QObject parent deletes the filter along with itself, so window_ does not dangle
  // while the filter exists.
  InputFilter(QWidget* window, std::function<void(const Window::InputEvent&, bool)> observer)
      : QObject(window), window_(window), observer_(std::move(observer)) {}

  bool eventFilter(QObject* receiver, QEvent* e) override {
    const auto type = e->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::KeyPress) return false;
    // Installed on the application, the filter is offered events for every object; only widgets
    // whose top level is window_ count.
    if (!receiver->isWidgetType() || static_cast<QWidget*>(receiver)->window() != window_) return false;
    // An event the receiver left goes on to its parents: seen once.
    if (e == current_) return false;
    current_ = e;
    Window::InputEvent event;
    if (type == QEvent::KeyPress) {
      event.kind = Window::InputEvent::Kind::KeyDown;
    } else {
      auto* m = static_cast<QMouseEvent*>(e);
      if (m->button() != Qt::LeftButton && m->button() != Qt::RightButton) return false;
      event.kind = m->button() == Qt::RightButton ? Window::InputEvent::Kind::RightMouseDown
                                                  : Window::InputEvent::Kind::MouseDown;
      const QPointF global = m->globalPosition();
      // The receiver may be a nested widget, so the position goes through global coordinates to
      // become relative to the whole window.
      const QPoint local = window_->mapFromGlobal(global.toPoint());
      event.location = {static_cast<double>(local.x()), static_cast<double>(local.y())};
    }
    auto run = observer_;
    run(event, false);
    QPointer<QObject> alive(this);
    // Queued on this object, the second call runs once control is back in the event loop. If the
    // filter is deleted before that, by a new observer or with the window, the call is dropped, so
    // a "before" look need not be followed by an "after" one.
    QMetaObject::invokeMethod(
        this,
        [this, alive, run, event, e] {
          if (!alive) return;
          // The event itself may be gone by now: e is only compared, never dereferenced. A later
          // press may already have taken current_, and that one must stay.
          if (current_ == e) current_ = nullptr;
          run(event, true);
        },
        Qt::QueuedConnection);
    // False lets the event continue to its receiver; the observer cannot swallow input.
    return false;
  }

 private:
  QWidget* window_;
  const QEvent* current_ = nullptr;  // the event seen last, until its "after" look
  std::function<void(const Window::InputEvent&, bool)> observer_;
};

}  // namespace

// Window

struct Window::Impl {
  std::unique_ptr<HostWidget> widget;
  InputFilter* inputFilter = nullptr;  // owned by the widget
  bool fixedSize = false;
  QMetaObject::Connection screenConnection;
  ~Impl() {
    // This body runs before the members are destroyed, so the widget, and the filter it owns,
    // still exist here.
    if (inputFilter) qApp->removeEventFilter(inputFilter);
  }
};

Window::Window(std::string title, Size contentSize) : impl_(std::make_unique<Impl>()) {
  ensureApplication();
  // CustomizeWindowHint drops Qt's default set of decorations, leaving the title bar and close
  // button asked for.
  impl_->widget = std::make_unique<HostWidget>(Qt::Window | Qt::WindowTitleHint |
                                               Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
  impl_->widget->setWindowTitle(toQString(title));
  setContentSize(contentSize);
}

Window::~Window() = default;

void Window::setTitle(const std::string& title) { impl_->widget->setWindowTitle(toQString(title)); }
std::string Window::title() const { return impl_->widget->windowTitle().toStdString(); }
void Window::setContentView(std::shared_ptr<View> view) { impl_->widget->setContent(std::move(view)); }
View* Window::contentView() const { return impl_->widget->content.get(); }
void Window::setContentSize(Size size) {
  // Rounded up so the content is not cut: a width of 300.2 becomes 301.
  const QSize s(static_cast<int>(std::ceil(size.width)), static_cast<int>(std::ceil(size.height)));
  // A fixed-size window has equal minimum and maximum sizes that would hold back resize();
  // setFixedSize() moves both limits along with the size.
  if (impl_->fixedSize) impl_->widget->setFixedSize(s);
  else impl_->widget->resize(s);
}
Rect Window::frame() const { return fromQRect(impl_->widget->geometry()); }

void Window::center() {
  // Centres within the part of the main screen that docks and bars leave free: 1920 points wide
  // from x 0 and a window of 800 give x = 560. Without a screen the window stays where it is.
  if (auto screen = mainScreen()) {
    const Rect v = screen->visibleFrame;
    const QSize s = impl_->widget->size();
    impl_->widget->move(static_cast<int>(v.x + (v.width - s.width()) / 2),
                        static_cast<int>(v.y + (v.height - s.height()) / 2));
  }
}

void Window::setFrameOrigin(Point origin) {
  // frame() is the content's rectangle; move() places the decorated frame.
  QWidget* w = impl_->widget.get();
  // With the outer frame at (100, 100) and the content at (101, 128) the decoration is (1, 28), so
  // an origin of (200, 200) moves the outer frame to (199, 172).
  const QPoint decoration = w->geometry().topLeft() - w->pos();
  w->move(QPoint(static_cast<int>(std::lround(origin.x)), static_cast<int>(std::lround(origin.y))) - decoration);
}

void Window::makeKeyAndOrderFront() {
  // show() alone would leave a minimised window minimised.
  if (impl_->widget->isMinimized()) impl_->widget->showNormal();
  impl_->widget->show();
  impl_->widget->raise();
  impl_->widget->activateWindow();
  if (auto& content = impl_->widget->content; content && content->impl().widget) {
    // Activation gives the window the keyboard, but a widget inside must hold focus for keys to
    // reach the content view first.
    content->impl().widget->setFocus();
  }
}
void Window::orderOut() { impl_->widget->hide(); }
bool Window::isVisible() const { return impl_->widget->isVisible(); }
bool Window::isKeyWindow() const { return impl_->widget->isActiveWindow(); }
void Window::setOnClose(std::function<void()> onClose) { impl_->widget->onClose = std::move(onClose); }
void Window::close() { impl_->widget->close(); }
Image Window::render(double scale) const { return renderWidget(impl_->widget.get(), scale); }
bool Window::isExposed() const { return impl_->widget->currentlyExposed(); }
void Window::setOnKeyChange(std::function<void(bool)> changed) { impl_->widget->onKeyChange = std::move(changed); }

void Window::setOnMove(std::function<void()> moved) { impl_->widget->onMove = std::move(moved); }

void Window::setOnExposureChange(std::function<void(bool)> changed) {
  impl_->widget->onExposure = std::move(changed);
}

std::optional<Screen> Window::screen() const {
  const QScreen* s = impl_->widget->screen();
  if (!s) return mainScreen();
  return Screen{fromQRect(s->geometry()), fromQRect(s->availableGeometry()), s->devicePixelRatio(),
                s->name().toStdString()};
}
void Window::setOnScreenChange(std::function<void()> changed) {
  QWidget* w = impl_->widget.get();
  // Dropped first so that at most one connection exists; an empty function thus just ends the
  // reports.
  QObject::disconnect(impl_->screenConnection);
  if (!changed) return;
  // windowHandle() is null until the native window has been created, and winId() forces that.
  w->winId();  // the native window exists, so its screen can change
  impl_->screenConnection = QObject::connect(w->windowHandle(), &QWindow::screenChanged, w,
                                             [changed](QScreen*) { changed(); });
}
void Window::setResizable(bool resizable) {
  QWidget* w = impl_->widget.get();
  // Remembered for setContentSize(), which has to choose between resize() and setFixedSize().
  impl_->fixedSize = !resizable;
  if (resizable) {
    // Undoes both limits that setFixedSize() put on the widget.
    w->setMinimumSize(0, 0);
    w->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  } else {
    w->setFixedSize(w->size());
  }
}
void Window::setOnUnhandledKey(std::function<void(Key, const KeyEvent&)> handler) {
  impl_->widget->onUnhandledKey = std::move(handler);
}
void Window::setInputObserver(std::function<void(const InputEvent&, bool)> observer) {
  if (impl_->inputFilter) {
    // The old filter is removed and deleted before a new one goes in, so a window has one observer
    // at most.
    qApp->removeEventFilter(impl_->inputFilter);
    delete impl_->inputFilter;
    impl_->inputFilter = nullptr;
  }
  if (!observer) return;
  impl_->inputFilter = new InputFilter(impl_->widget.get(), std::move(observer));
  qApp->installEventFilter(impl_->inputFilter);
}

// Panel

void applyRoundedOutline(QWidget& w, double radius) {
  // Asked again each time: a compositor may start or stop at any time.
  if (radius <= 0 || w.width() <= 0 || w.height() <= 0 || compositorRunning()) {
    // A mask switches whole pixels on or off, giving jagged corners, so it is used only without a
    // compositor. Under one, or with no radius or size, an earlier mask is taken off.
    if (!w.mask().isEmpty()) w.clearMask();
    return;
  }
  QBitmap outline(w.size());
  // Pixels left at color0 fall outside the window's shape; those drawn with color1 belong to it.
  outline.fill(Qt::color0);
  QPainter p(&outline);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::color1);
  p.drawRoundedRect(QRectF(0, 0, w.width(), w.height()), radius, radius);
  // The painter must let go of the bitmap before it is used as the mask.
  p.end();
  w.setMask(outline);
}

struct Panel::Impl {
  std::unique_ptr<HostWidget> widget;
  // The rectangle last asked for, unrounded. frame() gives this while the panel is hidden and the
  // widget's real geometry while it is visible: an x of 10.5 reads back as 10.5, then as 11 once
  // shown there.
  Rect frame;
  double alpha = 1;  // as set; the window system keeps it in 8 bits
  double cornerRadius = 0;
};

Panel::Panel(const Rect& frame) : impl_(std::make_unique<Impl>()) {
  ensureApplication();
  impl_->widget = std::make_unique<HostWidget>(Qt::Tool | Qt::FramelessWindowHint |
                                               Qt::WindowStaysOnTopHint |
                                               Qt::WindowDoesNotAcceptFocus);
  QWidget* w = impl_->widget.get();
  w->setAttribute(Qt::WA_ShowWithoutActivating);
  w->setAttribute(Qt::WA_TranslucentBackground);
  w->setAttribute(Qt::WA_NoSystemBackground);
  setFrame(frame);
  // Qt moves a window whose screen went away to another screen; say so.
  QObject::connect(qApp, &QGuiApplication::screenRemoved, w, [](QScreen* s) {
    logLine("screen " + s->name().toStdString() + " went away; panels move to the remaining screen");
  });
}

Panel::~Panel() = default;

void Panel::setContentView(std::shared_ptr<View> view) { impl_->widget->setContent(std::move(view)); }
View* Panel::contentView() const { return impl_->widget->content.get(); }
void Panel::setFrame(const Rect& frame) {
  impl_->frame = frame;
  impl_->widget->setGeometry(pixelRect(frame));
  // The mask is cut to the widget's size and must follow a resize. A hidden panel can wait, since
  // orderFront() applies it.
  if (impl_->cornerRadius > 0 && impl_->widget->isVisible()) applyRoundedOutline(*impl_->widget, impl_->cornerRadius);
}
Rect Panel::frame() const {
  return impl_->widget->isVisible() ? fromQRect(impl_->widget->geometry()) : impl_->frame;
}
void Panel::setLevel(PanelLevel level) {
  // X11 has one always-on-top layer; a status-bar panel also bypasses the
  // window manager so it sits above docks.
  QWidget* w = impl_->widget.get();
  // Changing window flags makes Qt hide the widget, so a visible panel has to be shown again;
  // setIgnoresMouse() does the same.
  const bool visible = w->isVisible();
  w->setWindowFlag(Qt::BypassWindowManagerHint, level == PanelLevel::StatusBar);
  if (visible) w->show();
}
void Panel::setIgnoresMouse(bool ignores) {
  QWidget* w = impl_->widget.get();
  const bool visible = w->isVisible();
  // The flag lets the window system pass input to the windows below; the attribute covers mouse
  // events delivered inside Qt.
  w->setWindowFlag(Qt::WindowTransparentForInput, ignores);
  w->setAttribute(Qt::WA_TransparentForMouseEvents, ignores);
  if (visible) w->show();
}
void Panel::setAlpha(double alpha) {
  impl_->alpha = std::clamp(alpha, 0.0, 1.0);
  impl_->widget->setWindowOpacity(impl_->alpha);
}
double Panel::alpha() const { return impl_->alpha; }
void Panel::setCornerRadius(double radius) {
  // NaN or an infinite radius counts as square corners, as does a negative one.
  impl_->cornerRadius = std::isfinite(radius) ? std::max(0.0, radius) : 0;
  if (impl_->widget->isVisible()) applyRoundedOutline(*impl_->widget, impl_->cornerRadius);
}
void Panel::orderFront() {
  // Applied before showing, so the panel appears with its shape, and anew each time because the
  // compositor may have changed while it was hidden.
  applyRoundedOutline(*impl_->widget, impl_->cornerRadius);
  impl_->widget->show();
  impl_->widget->raise();
}
void Panel::orderOut() { impl_->widget->hide(); }
bool Panel::isVisible() const { return impl_->widget->isVisible(); }
Image Panel::render(double scale) const { return renderWidget(impl_->widget.get(), scale); }

// Alert

struct Alert::Impl {
  std::unique_ptr<QMessageBox> box;
  // In the order added; a button's index plus kAlertFirstButton is its response.
  std::vector<QPushButton*> buttons;
  QLineEdit* field = nullptr;
  // The alert that was running when this one started, restored when it ends.
  Alert* previous = nullptr;
  int cancelResponse = 0;  // 0: the last button
};

namespace {
Alert* gRunningAlert = nullptr;
}

Alert::Alert() : impl_(std::make_unique<Impl>()) {
  ensureApplication();
  impl_->box = std::make_unique<QMessageBox>();
  impl_->box->setIcon(QMessageBox::Information);
}

Alert::~Alert() {
  // Takes a still-registered alert out of the chain so that running() does not return a destroyed
  // object.
  if (gRunningAlert == this) gRunningAlert = impl_->previous;
}

void Alert::setMessageText(const std::string& text) { impl_->box->setText(toQString(text)); }
void Alert::setInformativeText(const std::string& text) { impl_->box->setInformativeText(toQString(text)); }
void Alert::setStyle(AlertStyle style) {
  impl_->box->setIcon(style == AlertStyle::Critical  ? QMessageBox::Critical
                      : style == AlertStyle::Warning ? QMessageBox::Warning
                                                     : QMessageBox::Information);
}

bool Alert::addButton(const std::string& title) {
  // A fourth button is refused because the responses end at kAlertThirdButton.
  if (impl_->buttons.size() >= 3) return false;
  // Qt orders buttons by role; giving them in reverse keeps the first at the right.
  const auto role = impl_->buttons.empty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
  QPushButton* b = impl_->box->addButton(toQString(title), role);
  if (impl_->buttons.empty()) impl_->box->setDefaultButton(b);
  impl_->buttons.push_back(b);
  return true;
}

namespace {

// Puts the field under the texts and the buttons under the field; the box
// lays itself out again when its texts change, so this runs before it shows.
void placeAlertField(QMessageBox* box, QLineEdit* field) {
  auto* grid = qobject_cast<QGridLayout*>(box->layout());
  auto* buttons = box->findChild<QDialogButtonBox*>();
  if (!grid || !field) return;
  // removeWidget() only takes the widgets out of the layout; they remain children of the box and
  // are placed again below.
  if (buttons) grid->removeWidget(buttons);
  grid->removeWidget(field);
  // Counted after the removal, as the grid keeps its emptied rows: with 4 rows and 3 columns the
  // field goes to row 4 across columns 1 and 2, and the buttons to row 5 across all three.
  const int row = grid->rowCount();
  grid->addWidget(field, row, 1, 1, std::max(1, grid->columnCount() - 1));
  if (buttons) grid->addWidget(buttons, row + 1, 0, 1, grid->columnCount());
}

}  // namespace

void Alert::setCancelButton(int response) { impl_->cancelResponse = response; }

void Alert::setTextField(const std::string& initialText, const std::string& placeholder) {
  // A second call reuses the field and only changes its texts. setText() also clears the modified
  // mark that focusTextField() checks.
  if (!impl_->field) {
    impl_->field = new QLineEdit(impl_->box.get());
    placeAlertField(impl_->box.get(), impl_->field);
  }
  impl_->field->setText(toQString(initialText));
  impl_->field->setPlaceholderText(toQString(placeholder));
}

std::string Alert::textFieldValue() const {
  return impl_->field ? impl_->field->text().toStdString() : std::string();
}

bool Alert::focusTextField() {
  QLineEdit* field = impl_->field;
  if (!field) return false;
  field->setFocus();
  // What the user typed already stays: choosing it all would let the next key replace it.
  if (!field->isModified()) field->selectAll();
  // True means that the whole text is selected, which an empty field also meets; it does not tell
  // whether the field got the keyboard.
  return field->selectedText() == field->text();
}

int Alert::runModal() {
  if (impl_->buttons.empty()) addButton("OK");
  // With two buttons, a cancel response of kAlertFirstButton + 1 gives index 1, the second button.
  // An index outside the list falls back to the last one.
  const int cancel = impl_->cancelResponse - kAlertFirstButton;
  QPushButton* escape = cancel >= 0 && cancel < static_cast<int>(impl_->buttons.size()) ? impl_->buttons[cancel]
                                                                                         : impl_->buttons.back();
  impl_->box->setEscapeButton(escape);
  if (QLineEdit* field = impl_->field) {
    placeAlertField(impl_->box.get(), field);
    // The field takes the first key, its text chosen so that typing replaces it;
    // the box gives its default button the keyboard as it shows, so ask again then.
    field->setFocus();
    field->selectAll();
    QMetaObject::invokeMethod(
        field, [field] { if (!field->hasFocus()) field->setFocus(); }, Qt::QueuedConnection);
  }
  // exec() runs a nested event loop in which another alert may start, so the outer alert is saved
  // before the call and put back after it.
  impl_->previous = gRunningAlert;
  gRunningAlert = this;
  const int code = impl_->box->exec();
  gRunningAlert = impl_->previous;
  // stopModal() ends the box with done(response), so a code within the button range is returned as
  // it is.
  if (code >= kAlertFirstButton && code <= kAlertThirdButton) return code;
  for (std::size_t i = 0; i < impl_->buttons.size(); ++i) {
    // For added buttons exec()'s own result is not a response, so the clicked button is looked up:
    // the third one gives kAlertFirstButton + 2.
    if (impl_->box->clickedButton() == impl_->buttons[i]) return kAlertFirstButton + static_cast<int>(i);
  }
  for (std::size_t i = 0; i < impl_->buttons.size(); ++i) {
    // Nothing was clicked, for example after stopModal() with a code outside the range; that
    // counts as the escape button.
    if (escape == impl_->buttons[i]) return kAlertFirstButton + static_cast<int>(i);
  }
  return kAlertFirstButton + static_cast<int>(impl_->buttons.size()) - 1;
}

void Alert::stopModal(int response) { impl_->box->done(response); }
Alert* Alert::running() { return gRunningAlert; }

void Alert::orderFront() {
  // An alert that is not on screen stays hidden; only runModal() shows it.
  if (!impl_->box->isVisible()) return;
  impl_->box->raise();
  impl_->box->activateWindow();
}

std::string Alert::messageText() const { return impl_->box->text().toStdString(); }
std::string Alert::informativeText() const { return impl_->box->informativeText().toStdString(); }

AlertStyle Alert::style() const {
  // The style has no field of its own: the box's icon holds it, and the constructor's Information
  // icon reads as Informational.
  switch (impl_->box->icon()) {
    case QMessageBox::Critical:
      return AlertStyle::Critical;
    case QMessageBox::Warning:
      return AlertStyle::Warning;
    default:
      return AlertStyle::Informational;
  }
}

std::vector<std::string> Alert::buttonTitles() const {
  std::vector<std::string> titles;
  for (const QPushButton* b : impl_->buttons) titles.push_back(b->text().toStdString());
  return titles;
}

// Save dialog

std::optional<std::string> runSaveDialog(const SaveRequest& request) {
  // An installed answerer replaces the dialog entirely, and its result, nullopt included, is
  // returned unchanged.
  if (auto& answer = saveAnswerer()) return answer(request);
  ensureApplication();
  QFileDialog dialog(nullptr, toQString(request.title), toQString(request.directory));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.selectFile(toQString(request.suggestedName));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().front().toStdString();
}

void setSaveDialogAnswerer(std::function<std::optional<std::string>(const SaveRequest&)> answerer) {
  // An empty function brings the real dialog back, because runSaveDialog() tests the slot before
  // calling it.
  saveAnswerer() = std::move(answerer);
}

// Screens

namespace {
Screen toScreenValue(const QScreen* s) {
  // The second rectangle leaves out docks and bars and becomes the visibleFrame that
  // Window::center() uses.
  return {fromQRect(s->geometry()), fromQRect(s->availableGeometry()), s->devicePixelRatio(),
          s->name().toStdString()};
}
}  // namespace

std::vector<Screen> screens() {
  ensureApplication();
  std::vector<Screen> out;
  for (const QScreen* s : QGuiApplication::screens()) out.push_back(toScreenValue(s));
  return out;
}

std::optional<Screen> mainScreen() {
  ensureApplication();
  if (const QScreen* s = QGuiApplication::primaryScreen()) return toScreenValue(s);
  // With no screen connected, callers get nullopt, which Window::screen() passes on.
  return std::nullopt;
}

}  // namespace ostrel::ui
