/*
 * Shows one content view in a frameless top-level window that refuses keyboard focus until
 * setAllowsKey(true). The panel reparents the view's widget into its own and keeps it the size of
 * the window. An event filter on the whole application turns clicks into activation, while makeKey
 * does it from code; both do nothing while keys are not allowed. Key presses the content leaves
 * unhandled bubble up to the panel widget, which runs the return action.
 */
#include "platform/ui/KeyPanel.h"

#include <QApplication>
#include <QKeyEvent>
#include <algorithm>
#include <cmath>

#include "platform/ui/Internal.h"

namespace ostrel::ui {

namespace {

QRect pixelRect(const Rect& r) {
  return QRect(static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
               static_cast<int>(std::lround(r.width)), static_cast<int>(std::lround(r.height)));
}

class KeyPanelWidget;

// A click anywhere in a key panel that allows it gives it the keyboard.
class ClickToKey : public QObject {
 public:
  bool eventFilter(QObject* object, QEvent* e) override;
};

// One filter serves every panel: the static pointer stops a second install, and qApp as parent
// owns it.
void installClickToKey() {
  static ClickToKey* filter = nullptr;
  if (filter) return;
  filter = new ClickToKey;
  filter->setParent(qApp);
  qApp->installEventFilter(filter);
}

// The top-level widget: one content view filling it.
class KeyPanelWidget : public QWidget {
 public:
  KeyPanelWidget()
      : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::BypassWindowManagerHint) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
  }
  ~KeyPanelWidget() override {
    // Qt deletes the children of a widget with it, so the content's widget is detached first;
    // others may still share the view.
    if (content && content->impl().widget) content->impl().widget->setParent(nullptr);
  }
  std::shared_ptr<View> content;
  std::function<void()> onReturn;
  bool allowsKey = false;

 protected:
  void resizeEvent(QResizeEvent*) override {
    if (content) content->setFrame({0, 0, static_cast<double>(width()), static_cast<double>(height())});
  }
  void keyPressEvent(QKeyEvent* e) override {
    const bool isReturn =
        e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->text() == QStringLiteral("\r");
    if (isReturn && onReturn && e->modifiers() == Qt::NoModifier) {
      auto run = onReturn;  // the action may replace it
      run();
      return;
    }
    QWidget::keyPressEvent(e);
  }
};

bool ClickToKey::eventFilter(QObject* object, QEvent* e) {
  if (e->type() != QEvent::MouseButtonPress) return false;
  auto* w = qobject_cast<QWidget*>(object);
  // window() climbs to the top level, so a click on a button deep inside the panel counts too.
  auto* panel = w ? dynamic_cast<KeyPanelWidget*>(w->window()) : nullptr;
  if (panel && panel->allowsKey && !panel->isActiveWindow()) panel->activateWindow();
  // The press is not consumed: it still reaches the widget that was clicked.
  return false;
}

}  // namespace

struct KeyPanel::Impl {
  std::unique_ptr<KeyPanelWidget> widget;
  bool allowsKey = false;
  double alpha = 1;
  double cornerRadius = 0;
};

KeyPanel::KeyPanel(const Rect& frame) : impl_(std::make_unique<Impl>()) {
  ensureApplication();
  installClickToKey();
  impl_->widget = std::make_unique<KeyPanelWidget>();
  // Matches allowsKey starting as false; setAllowsKey clears the flag later.
  impl_->widget->setWindowFlag(Qt::WindowDoesNotAcceptFocus, true);
  setFrame(frame);
}

KeyPanel::~KeyPanel() = default;

void KeyPanel::setContentView(std::shared_ptr<View> view) {
  KeyPanelWidget* w = impl_->widget.get();
  if (w->content && w->content->impl().widget) w->content->impl().widget->setParent(nullptr);
  w->content = std::move(view);
  // A null view, or one without a widget, leaves the panel empty after the old one was detached.
  if (!w->content || !w->content->impl().widget) return;
  w->content->impl().widget->setParent(w);
  w->content->setFrame({0, 0, static_cast<double>(w->width()), static_cast<double>(w->height())});
  // Qt hides a widget when its parent changes, so its visibility is set again from the view's own
  // state.
  w->content->impl().widget->setVisible(!w->content->isHidden());
}

View* KeyPanel::contentView() const { return impl_->widget->content.get(); }
void KeyPanel::setFrame(const Rect& frame) {
  impl_->widget->setGeometry(pixelRect(frame));
  // The outline depends on the size, so a visible panel needs it again; a hidden one gets it in
  // orderFront.
  if (impl_->cornerRadius > 0 && impl_->widget->isVisible()) applyRoundedOutline(*impl_->widget, impl_->cornerRadius);
}
void KeyPanel::setCornerRadius(double radius) {
  // Infinity and NaN become 0, and so does a negative radius such as -5.
  impl_->cornerRadius = std::isfinite(radius) ? std::max(0.0, radius) : 0;
  if (impl_->widget->isVisible()) applyRoundedOutline(*impl_->widget, impl_->cornerRadius);
}
Rect KeyPanel::frame() const { return fromQRect(impl_->widget->geometry()); }

void KeyPanel::setAllowsKey(bool allows) {
  impl_->allowsKey = allows;
  impl_->widget->allowsKey = allows;
  QWidget* w = impl_->widget.get();
  const bool visible = w->isVisible();
  if (!allows && w->isActiveWindow()) w->clearFocus();
  // Changing window flags hides the window; show it again where it was.
  const QRect geometry = w->geometry();
  // The flag is the inverse of `allows`. Geometry and visibility were read beforehand, because
  // this call hides the window.
  w->setWindowFlag(Qt::WindowDoesNotAcceptFocus, !allows);
  if (visible) {
    w->setGeometry(geometry);
    w->show();
  }
}

bool KeyPanel::allowsKey() const { return impl_->allowsKey; }

void KeyPanel::makeKey() {
  if (!impl_->allowsKey) return;
  KeyPanelWidget* w = impl_->widget.get();
  w->raise();
  w->activateWindow();
  // Qt leaves the widget side behind when the window system is asked first.
  if (QApplication::activeWindow() != w) QApplication::setActiveWindow(w);
  // Keys go to the content first; what it ignores travels up to keyPressEvent.
  if (w->content && w->content->impl().widget) w->content->impl().widget->setFocus();
}

bool KeyPanel::isKey() const { return impl_->allowsKey && impl_->widget->isActiveWindow(); }

void KeyPanel::setReturnAction(std::function<void()> action) { impl_->widget->onReturn = std::move(action); }

void KeyPanel::setAlpha(double alpha) {
  // The clamped value is kept here, so alpha() answers the same where the window opacity is not
  // set.
  impl_->alpha = std::clamp(alpha, 0.0, 1.0);
  // The offscreen platform keeps no opacity and says so on every call.
  if (QGuiApplication::platformName() != QStringLiteral("offscreen")) impl_->widget->setWindowOpacity(impl_->alpha);
}
double KeyPanel::alpha() const { return impl_->alpha; }

void KeyPanel::setAccessibilityLabel(const std::string& label) {
  impl_->widget->setAccessibleName(toQString(label));
  impl_->widget->setWindowTitle(toQString(label));
}
std::string KeyPanel::accessibilityLabel() const { return impl_->widget->accessibleName().toStdString(); }

void KeyPanel::orderFront() {
  applyRoundedOutline(*impl_->widget, impl_->cornerRadius);
  impl_->widget->show();
  impl_->widget->raise();
}
void KeyPanel::orderOut() { impl_->widget->hide(); }
bool KeyPanel::isVisible() const { return impl_->widget->isVisible(); }
Image KeyPanel::render(double scale) const { return renderWidget(impl_->widget.get(), scale); }

}  // namespace ostrel::ui
