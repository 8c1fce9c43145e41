/*
 * Lays out wrapped text on an even line grid and paints it, replacing each control sign with a
 * drawn chevron. drawTextBlock makes the signs transparent in the layout, draws the text, then
 * asks characterCell where each sign's glyph landed and has drawControlSign stroke a chevron
 * there. Text and chevrons share one painter, and so one clip.
 */
#include "platform/ui/TextBlock.h"

#include <QGlyphRun>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/ui/Internal.h"

namespace ostrel::ui {

void drawTextBlock(Graphics& g, const std::string& text, const Rect& r, const Font& font, Color color,
                   TextAlignment alignment, double lineSpacing, bool rightToLeft) {
  QPainter& p = g.impl().painter;
  const QFont qfont = toQFont(font);
  // As wrappedTextHeight lays it out.
  const QString qtext = blockLayoutText(text);
  // Signs are found in the original but used as positions in the layout of `qtext`, so
  // blockLayoutText must keep every character at its index.
  const QString original = toQString(text);
  QTextLayout layout(qtext, qfont);
  // The control signs' cells stay empty; the chevrons are drawn over them.
  std::vector<int> controlSigns;
  QList<QTextLayout::FormatRange> hidden;
  for (int i = 0; i < original.size(); ++i) {
    if (original[i] != QChar(0x2303)) continue;
    controlSigns.push_back(i);
    QTextLayout::FormatRange range;
    range.start = i;
    range.length = 1;
    range.format.setForeground(Qt::transparent);
    hidden.push_back(range);
  }
  layout.setFormats(hidden);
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
  // Without AlignAbsolute Qt would swap left and right in right-to-left text.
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
  for (const int at : controlSigns) {
    const QTextLine l = layout.lineForTextPosition(at);
    const std::optional<Rect> cell = l.isValid() ? characterCell(l, at) : std::nullopt;
    if (cell) drawControlSign(g, r.x + cell->x, cell->width, r.y + l.y() + l.ascent(), font, color);
  }
  p.restore();
}

// The cell is in the layout's coordinates, so the caller adds the block's origin. A character that
// yields no glyph box gives nullopt, and no sign is drawn for it.
std::optional<Rect> characterCell(const QTextLine& line, int at) {
  QRectF box;
  for (const QGlyphRun& run : line.glyphRuns(at, 1)) box = box.united(run.boundingRect());
  if (box.isNull()) return std::nullopt;
  return fromQRect(box);
}

void drawControlSign(Graphics& g, double x, double width, double baseline, const Font& font, Color color) {
  const FontMetrics m = fontMetrics(font);
  // As heavy as the font's own strokes.
  static constexpr double kWeight[] = {1.0, 1.15, 1.35, 1.6, 1.8};
  // The weight indexes kWeight, so its values must stay within 0 to 4. At 22 points and weight 1
  // the stroke is 2 * 1.15 = 2.3; up to 11 points the base stays 1.
  const double stroke = std::max(1.0, font.pointSize / 11) * kWeight[static_cast<int>(font.weight)];
  // The path runs along the middle of the stroke, so the peak is lowered by half its thickness.
  const double top = baseline - m.capHeight + stroke / 2;
  const double side = width * 0.08;
  Path chevron;
  chevron.moveTo({x + side, top + m.capHeight * 0.5});
  chevron.lineTo({x + width / 2, top});
  chevron.lineTo({x + width - side, top + m.capHeight * 0.5});
  g.strokePath(chevron, color, stroke, LineCap::Round);
}

}  // namespace ostrel::ui
