/*
 * Turns a ViewLook value into a Qt graphics effect on the view's widget. setViewLook() attaches
 * the effect, updates it in place or takes it off for a default look; viewLook() reads the value
 * back from it, so the effect is the only store of the look. On a repaint the effect paints
 * shadow, background, clipped content and border, in that order, into one image and draws that
 * image with the look's alpha.
 */
#include "platform/ui/ViewLook.h"

#include <QGraphicsEffect>
#include <algorithm>
#include <cmath>

#include "platform/ui/Internal.h"

namespace ostrel::ui {

namespace {

// Draws the look around the widget's own picture (children included).
class LookEffect : public QGraphicsEffect {
 public:
  explicit LookEffect(const ViewLook& look) : look_(look) {}
  const ViewLook& look() const { return look_; }
  void setLook(const ViewLook& look) {
    look_ = look;
    // The shadow settings decide how far the look reaches past the widget, so Qt must ask
    // boundingRectFor() again or a larger shadow would be cut off.
    updateBoundingRect();
    update();
  }

  QRectF boundingRectFor(const QRectF& rect) const override {
    const double pad = shadowPad();
    return rect.adjusted(-pad, -pad, pad, pad);
  }

 protected:
  void draw(QPainter* painter) override {
    QPoint offset;
    const QPixmap content = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    const QRectF bounds = sourceBoundingRect(Qt::LogicalCoordinates);
    const double pad = shadowPad();
    const QRectF area = bounds.adjusted(-pad, -pad, pad, pad);
    const double dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // Composed apart first, so the alpha treats shadow, background and content as one.
    QImage layer((area.size() * dpr).toSize() + QSize(1, 1), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    {
      QPainter p(&layer);
      p.setRenderHint(QPainter::Antialiasing);
      p.translate(-area.topLeft());
      QPainterPath shape;
      shape.addRoundedRect(bounds, look_.cornerRadius, look_.cornerRadius);
      if (look_.shadowColor.alpha > 0) {
        paintShadow(p, shape, toQColor(look_.shadowColor), look_.shadowRadius,
                    QPointF(look_.shadowOffset.x, look_.shadowOffset.y));
      }
      if (look_.background) p.fillPath(shape, toQColor(*look_.background));
      p.save();
      p.setClipPath(shape);
      p.drawPixmap(offset, content);
      p.restore();
      if (look_.borderWidth > 0 && look_.borderColor.alpha > 0) {
        const double w = look_.borderWidth;
        // The stroke straddles its path, so inset and radius give way by half the width: width 2
        // on corner radius 12 means inset 1 and radius 11, with the outer edge on the bounds.
        const double r = std::max(0.0, look_.cornerRadius - w / 2);
        QPainterPath border;
        border.addRoundedRect(bounds.adjusted(w / 2, w / 2, -w / 2, -w / 2), r, r);
        p.setPen(QPen(toQColor(look_.borderColor), w));
        p.setBrush(Qt::NoBrush);
        p.drawPath(border);
      }
    }
    painter->save();
    painter->setOpacity(painter->opacity() * std::clamp(look_.alpha, 0.0, 1.0));
    painter->drawImage(area.topLeft(), layer);
    painter->restore();
  }

 private:
  double shadowPad() const {
    if (look_.shadowColor.alpha <= 0) return 0;
    // Radius 10 with offset (0, 4) gives ceil(15 + 2 + 4) = 21; the larger offset component pads
    // all four sides alike.
    return std::ceil(look_.shadowRadius * 1.5 + 2 +
                     std::max(std::abs(look_.shadowOffset.x), std::abs(look_.shadowOffset.y)));
  }
  ViewLook look_;
};

}  // namespace

void setViewLook(View& view, const ViewLook& look) {
  QWidget* w = view.impl().widget;
  if (!w) return;
  auto* effect = dynamic_cast<LookEffect*>(w->graphicsEffect());
  if (look == ViewLook{}) {
    // Qt deletes the effect here, so the pointer is dead afterwards.
    if (effect) w->setGraphicsEffect(nullptr);
    return;
  }
  if (effect) {
    effect->setLook(look);
  } else {
    w->setGraphicsEffect(new LookEffect(look));  // the widget owns it
  }
}

ViewLook viewLook(const View& view) {
  QWidget* w = view.impl().widget;
  if (auto* effect = w ? dynamic_cast<LookEffect*>(w->graphicsEffect()) : nullptr) return effect->look();
  return {};
}

}  // namespace ostrel::ui
