#include "platform/ui/TextBlock.h"

#include <QTextLayout>
#include <algorithm>

#include "platform/ui/Internal.h"

namespace ostrel::ui {

void drawTextBlock(Graphics& g, const std::string& text, const Rect& r, const Font& font, Color color,
                   TextAlignment alignment, double lineSpacing, bool rightToLeft) {
  QPainter& p = g.impl().painter;
  const QFont qfont = toQFont(font);
  // As in wrappedTextHeight: "\n" breaks a line.
  QString qtext = toQString(text);
  qtext.replace(QChar('\n'), QChar::LineSeparator);
  QTextLayout layout(qtext, qfont);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setTextDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
  Qt::Alignment align = Qt::AlignLeft;
  switch (alignment) {
    case TextAlignment::Left: align = Qt::AlignLeft; break;
    case TextAlignment::Right: align = Qt::AlignRight; break;
    case TextAlignment::Center: align = Qt::AlignHCenter; break;
    case TextAlignment::Natural:
      align = (rightToLeft || qtext.isRightToLeft()) ? Qt::AlignRight : Qt::AlignLeft;
      break;
  }
  option.setAlignment(align | Qt::AlignAbsolute);
  layout.setTextOption(option);
  const double line = lineHeight(font);
  double y = 0;
  layout.beginLayout();
  for (;;) {
    QTextLine l = layout.createLine();
    if (!l.isValid()) break;
    l.setLineWidth(std::max(1.0, r.width));
    l.setPosition(QPointF(0, y + (line - l.height()) / 2));
    y += line + lineSpacing;
  }
  layout.endLayout();
  p.save();
  p.setPen(toQColor(color));
  p.setClipRect(toQRect(r), Qt::IntersectClip);
  layout.draw(&p, QPointF(r.x, r.y));
  p.restore();
}

}  // namespace ostrel::ui
