// A block of wrapped text with extra space between its lines, drawn the way
// wrappedTextHeight measures it (the help card's text). Main thread only.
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

}  // namespace ostrel::ui
