// A block of wrapped text with extra space between its lines, drawn the way
// wrappedTextHeight measures it (the help card's text), and the control sign
// as shortcuts show it. Main thread only.
#pragma once

#include <string>

#include "platform/ui/Graphics.h"

namespace ostrel::ui {

// Draws `text` wrapped at `r`'s width from its top, `lineSpacing` extra
// points between lines, each line aligned in `r` (Natural follows the text's
// direction); `rightToLeft` lays the text out right to left. Lines below
// `r`'s bottom are not drawn.
void drawTextBlock(Graphics& g, const std::string& text, const Rect& r, const Font& font, Color color,
                   TextAlignment alignment, double lineSpacing, bool rightToLeft = false);

// The control sign "⌃": the fonts draw it as a small caret that reads as "^".
// Text that shows a shortcut draws it as a chevron as wide as the option sign
// (`width`, from x `x`) whose top is at the capitals' height over `baseline`.
// Text blocks draw their control signs this way.
void drawControlSign(Graphics& g, double x, double width, double baseline, const Font& font, Color color);

}  // namespace ostrel::ui
