#include "platform/ui/ScaledHost.h"

#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>

#include "platform/ui/Internal.h"

namespace ostrel::ui {

namespace {

// The host's widget: a frameless, transparent graphics view without scroll
// bars whose scene holds the content's widget.
class HostWidget : public QGraphicsView {
 public:
  QWidget* content = nullptr;

 protected:
  // Tab and Backtab go on to a host nested in the content when it has the
  // keyboard: this host's scene would walk only its own content's chain.
  bool event(QEvent* e) override {
    if (e->type() == QEvent::KeyPress && content) {
      auto* key = static_cast<QKeyEvent*>(e);
      if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
        if (HostWidget* nested = focusedNestedHost()) {
          QKeyEvent copy(key->type(), key->key(), key->modifiers(), key->text());
          QCoreApplication::sendEvent(nested, &copy);
          if (copy.isAccepted()) return true;
        }
      }
    }
    return QGraphicsView::event(e);
  }

  // The host inside the content whose own content has the keyboard.
  HostWidget* focusedNestedHost() const {
    for (QGraphicsView* view : content->findChildren<QGraphicsView*>()) {
      auto* host = dynamic_cast<HostWidget*>(view);
      if (!host || !host->content) continue;
      if (host->content->hasFocus()) return host;
      for (const QWidget* w : host->content->findChildren<QWidget*>())
        if (w->hasFocus()) return host;
    }
    return nullptr;
  }

 public:
  HostWidget() {
    setScene(new QGraphicsScene(this));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setStyleSheet("background: transparent");
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    setFocusPolicy(Qt::StrongFocus);
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QGraphicsView::resizeEvent(e);
    if (onResize) onResize();
  }
  // Keys the content leaves go on to the window (the view never scrolls, so
  // arrows and page keys are not its own).
  void keyPressEvent(QKeyEvent* e) override {
    if (scene()) QCoreApplication::sendEvent(scene(), e);
    else e->ignore();
  }
  // Shows the cursor of the content's widget under the pointer (a nested
  // host has set its own by then).
  void mouseMoveEvent(QMouseEvent* e) override {
    QGraphicsView::mouseMoveEvent(e);
    QWidget* shown = nullptr;
    for (QGraphicsItem* item : items(e->position().toPoint())) {
      auto* proxy = dynamic_cast<QGraphicsProxyWidget*>(item);
      if (!proxy || !proxy->widget()) continue;
      const QPointF local = proxy->mapFromScene(mapToScene(e->position().toPoint()));
      QWidget* w = proxy->widget()->childAt(local.toPoint());
      if (!w) w = proxy->widget();
      while (w && !w->testAttribute(Qt::WA_SetCursor) && w != proxy->widget()) w = w->parentWidget();
      shown = w && w->testAttribute(Qt::WA_SetCursor) ? w : nullptr;
      break;
    }
    if (shown) viewport()->setCursor(shown->cursor());
    else viewport()->unsetCursor();
  }

 public:
  std::function<void()> onResize;
};

}  // namespace

ScaledHost::ScaledHost(const Rect& frame, std::shared_ptr<View> content)
    : View((ensureApplication(), ViewAccess::makeImpl(new HostWidget()))),
      content_(std::move(content)) {
  auto* view = static_cast<HostWidget*>(impl().widget.data());
  view->onResize = [this] { updateScale(); };
  if (content_ && content_->impl().widget) {
    content_->removeFromSuperview();
    QWidget* w = content_->impl().widget;
    w->setParent(nullptr);
    w->setAttribute(Qt::WA_TranslucentBackground);
    w->setGeometry(0, 0, static_cast<int>(std::lround(content_->frame().width)),
                   static_cast<int>(std::lround(content_->frame().height)));
    QGraphicsProxyWidget* proxy = view->scene()->addWidget(w);
    view->content = w;
    proxy->setPos(0, 0);
    view->scene()->setSceneRect(0, 0, content_->frame().width, content_->frame().height);
  }
  setFrame(frame);
  updateScale();
}

ScaledHost::~ScaledHost() {
  if (auto* view = static_cast<HostWidget*>(impl().widget.data())) view->onResize = nullptr;
  // The scene deletes the proxy and with it the content's widget: hand the
  // widget back first, so the content view still owns it.
  if (content_ && content_->impl().widget) {
    QWidget* w = content_->impl().widget;
    if (auto* proxy = w->graphicsProxyWidget()) proxy->setWidget(nullptr);
    w->setParent(nullptr);
  }
}

Size ScaledHost::scale() const {
  if (!content_) return {1, 1};
  const Rect c = content_->frame(), f = frame();
  return {c.width > 0 ? f.width / c.width : 1, c.height > 0 ? f.height / c.height : 1};
}

void ScaledHost::updateScale() {
  auto* view = static_cast<QGraphicsView*>(impl().widget.data());
  if (!view) return;
  const Size s = scale();
  view->setTransform(QTransform::fromScale(s.width, s.height));
  // The content may have changed its size since (a lent content refitted).
  if (content_) view->scene()->setSceneRect(0, 0, content_->frame().width, content_->frame().height);
}

}  // namespace ostrel::ui
