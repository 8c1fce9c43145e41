/*
 * Builds the notice window on a frameless QWidget that holds one view and stretches it to the
 * window's size. The constructor starts the application, installs an application-wide event filter
 * and marks the widget with a property; on a mouse press the filter looks for that mark and
 * activates the window. Frame and alpha are kept beside the widget, which takes whole pixels only
 * and is not given an opacity on the offscreen platform. Return presses that reach the widget run
 * the stored action.
 */
#include "platform/ui/FloatingPanel.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <cmath>

#include "platform/ui/Internal.h"

namespace ostrel::ui {

namespace {

constexpr const char* kPanelProperty = "corvaleFloatingPanel";

// A click anywhere in a floating panel gives it the keyboard.
class ClickToKey : public QObject {
 public:
  bool eventFilter(QObject* object, QEvent* e) override {
    if (e->type() != QEvent::MouseButtonPress) return false;
    auto* w = qobject_cast<QWidget*>(object);
    if (!w) return false;
    QWidget* top = w->window();
    if (top && top->property(kPanelProperty).toBool() && !top->isActiveWindow()) top->activateWindow();
    // Returning false lets the press travel on, so one click both activates the panel and works
    // the control under the pointer.
    return false;
  }
};

void installClickToKey() {
  static ClickToKey* filter = nullptr;
  if (filter) return;
  filter = new ClickToKey;
  filter->setParent(qApp);
  qApp->installEventFilter(filter);
}

class PanelWidget : public QWidget {
 public:
  PanelWidget()
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::BypassWindowManagerHint) {}
  std::shared_ptr<View> content;
  std::function<void()> onReturn;

  void setContent(std::shared_ptr<View> view) {
    // The old view's widget is detached before the pointer is replaced, so it does not stay behind
    // as a child of the panel.
    if (content && content->impl().widget) content->impl().widget->setParent(nullptr);
    content = std::move(view);
    if (!content || !content->impl().widget) return;
    content->impl().widget->setParent(this);
    content->setFrame({0, 0, static_cast<double>(width()), static_cast<double>(height())});
    // Changing the parent hides a widget, so its visibility is set again from the view's own flag.
    content->impl().widget->setVisible(!content->isHidden());
  }

  ~PanelWidget() override {
    // Runs before QWidget's destructor, which deletes child widgets; the view may still be held
    // elsewhere and would lose its widget.
    if (content && content->impl().widget) content->impl().widget->setParent(nullptr);
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    if (content) content->setFrame({0, 0, static_cast<double>(width()), static_cast<double>(height())});
  }
  void keyPressEvent(QKeyEvent* e) override {
    const bool isReturn = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter ||
                          e->text() == QStringLiteral("\r");
    if (isReturn && onReturn && e->modifiers() == Qt::NoModifier) {
      // Run from a copy, so that an action which calls setReturnAction does not destroy itself
      // while running.
      auto run = onReturn;
      run();
      return;
    }
    QWidget::keyPressEvent(e);
  }
};

}  // namespace

struct FloatingPanel::Impl {
  std::unique_ptr<PanelWidget> widget;
  Rect frame;
  double alpha = 1;
};

FloatingPanel::FloatingPanel(const Rect& frame) : impl_(std::make_unique<Impl>()) {
  // Has to come first: a QWidget cannot be made without the application, and the click filter is
  // installed on it.
  ensureApplication();
  installClickToKey();
  impl_->widget = std::make_unique<PanelWidget>();
  QWidget* w = impl_->widget.get();
  w->setProperty(kPanelProperty, true);
  w->setAttribute(Qt::WA_ShowWithoutActivating);
  w->setAttribute(Qt::WA_TranslucentBackground);
  w->setAttribute(Qt::WA_NoSystemBackground);
  setFrame(frame);
}

FloatingPanel::~FloatingPanel() = default;

void FloatingPanel::setContentView(std::shared_ptr<View> view) { impl_->widget->setContent(std::move(view)); }
View* FloatingPanel::contentView() const { return impl_->widget->content.get(); }

void FloatingPanel::setFrame(const Rect& frame) {
  // The exact frame is kept for frame(); the widget gets a rounded position and a size rounded up,
  // so content is not cut. A frame at x 10.4 with width 200.2 puts the widget at 10 with width
  // 201.
  impl_->frame = frame;
  impl_->widget->setGeometry(static_cast<int>(std::lround(frame.x)), static_cast<int>(std::lround(frame.y)),
                             static_cast<int>(std::ceil(frame.width)), static_cast<int>(std::ceil(frame.height)));
}

Rect FloatingPanel::frame() const { return impl_->frame; }

void FloatingPanel::setAlpha(double alpha) {
  impl_->alpha = std::clamp(alpha, 0.0, 1.0);
  // The offscreen platform keeps no opacity and says so on every call.
  if (QGuiApplication::platformName() != QStringLiteral("offscreen")) {
    impl_->widget->setWindowOpacity(impl_->alpha);
  }
}
double FloatingPanel::alpha() const { return impl_->alpha; }

void FloatingPanel::setAccessibilityLabel(const std::string& label) {
  impl_->widget->setAccessibleName(toQString(label));
  impl_->widget->setWindowTitle(toQString(label));
}
std::string FloatingPanel::accessibilityLabel() const {
  return impl_->widget->accessibleName().toStdString();
}

void FloatingPanel::orderFrontRegardless() {
  impl_->widget->show();
  if (QGuiApplication::platformName() != QStringLiteral("offscreen")) impl_->widget->raise();
}
void FloatingPanel::orderOut() { impl_->widget->hide(); }
bool FloatingPanel::isVisible() const { return impl_->widget->isVisible(); }
void FloatingPanel::makeKey() {
  impl_->widget->activateWindow();
  // Focus goes to the panel widget itself, so Return arrives at its keyPressEvent.
  impl_->widget->setFocus(Qt::OtherFocusReason);
}
bool FloatingPanel::isKey() const { return impl_->widget->isActiveWindow(); }
void FloatingPanel::setReturnAction(std::function<void()> action) {
  impl_->widget->onReturn = std::move(action);
}
Image FloatingPanel::render(double scale) const { return renderWidget(impl_->widget.get(), scale); }


}  // namespace ostrel::ui
