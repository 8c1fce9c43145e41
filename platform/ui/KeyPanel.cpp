#include "platform/ui/KeyPanel.h"

#include <QApplication>
#include <cmath>

#include "platform/ui/Internal.h"

namespace ostrel::ui {

namespace {

QRect pixelRect(const Rect& r) {
  return QRect(static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
               static_cast<int>(std::lround(r.width)), static_cast<int>(std::lround(r.height)));
}

// The top-level widget: one content view filling it.
class KeyPanelWidget : public QWidget {
 public:
  KeyPanelWidget() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
  }
  ~KeyPanelWidget() override {
    if (content && content->impl().widget) content->impl().widget->setParent(nullptr);
  }
  std::shared_ptr<View> content;

 protected:
  void resizeEvent(QResizeEvent*) override {
    if (content) content->setFrame({0, 0, static_cast<double>(width()), static_cast<double>(height())});
  }
};

}  // namespace

struct KeyPanel::Impl {
  std::unique_ptr<KeyPanelWidget> widget;
  bool allowsKey = false;
};

KeyPanel::KeyPanel(const Rect& frame) : impl_(std::make_unique<Impl>()) {
  ensureApplication();
  impl_->widget = std::make_unique<KeyPanelWidget>();
  impl_->widget->setWindowFlag(Qt::WindowDoesNotAcceptFocus, true);
  setFrame(frame);
}

KeyPanel::~KeyPanel() = default;

void KeyPanel::setContentView(std::shared_ptr<View> view) {
  KeyPanelWidget* w = impl_->widget.get();
  if (w->content && w->content->impl().widget) w->content->impl().widget->setParent(nullptr);
  w->content = std::move(view);
  if (!w->content || !w->content->impl().widget) return;
  w->content->impl().widget->setParent(w);
  w->content->setFrame({0, 0, static_cast<double>(w->width()), static_cast<double>(w->height())});
  w->content->impl().widget->setVisible(!w->content->isHidden());
}

View* KeyPanel::contentView() const { return impl_->widget->content.get(); }
void KeyPanel::setFrame(const Rect& frame) { impl_->widget->setGeometry(pixelRect(frame)); }
Rect KeyPanel::frame() const { return fromQRect(impl_->widget->geometry()); }

void KeyPanel::setAllowsKey(bool allows) {
  impl_->allowsKey = allows;
  QWidget* w = impl_->widget.get();
  const bool visible = w->isVisible();
  if (!allows && w->isActiveWindow()) w->clearFocus();
  // Changing window flags hides the window; show it again where it was.
  const QRect geometry = w->geometry();
  w->setWindowFlag(Qt::WindowDoesNotAcceptFocus, !allows);
  w->setAttribute(Qt::WA_ShowWithoutActivating, !allows);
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
  if (w->content && w->content->impl().widget) w->content->impl().widget->setFocus();
}

bool KeyPanel::isKey() const { return impl_->allowsKey && impl_->widget->isActiveWindow(); }

void KeyPanel::setAccessibilityLabel(const std::string& label) {
  impl_->widget->setAccessibleName(toQString(label));
}
std::string KeyPanel::accessibilityLabel() const { return impl_->widget->accessibleName().toStdString(); }

void KeyPanel::orderFront() {
  impl_->widget->show();
  impl_->widget->raise();
}
void KeyPanel::orderOut() { impl_->widget->hide(); }
bool KeyPanel::isVisible() const { return impl_->widget->isVisible(); }
Image KeyPanel::render(double scale) const { return renderWidget(impl_->widget.get(), scale); }

}  // namespace ostrel::ui
