// The look of a card or panel view: a rounded background, a border, a drop
// shadow and a group alpha over the view and everything in it. Main thread only.
#pragma once

#include <optional>

#include "platform/ui/View.h"

namespace ostrel::ui {

struct ViewLook {
  std::optional<Color> background;  // nothing: transparent
  double cornerRadius = 0;          // also clips the view's content
  Color borderColor{0, 0, 0, 0};
  double borderWidth = 0;           // drawn inside the bounds
  Color shadowColor{0, 0, 0, 0};
  double shadowRadius = 0;          // blur, in points
  Point shadowOffset;               // y down
  double alpha = 1;                 // over the whole, shadow included
  bool operator==(const ViewLook&) const = default;
};

// Gives `view` `look` (the default look removes it); the shadow may draw
// outside the view's frame.
void setViewLook(View& view, const ViewLook& look);
// The look `view` has (the default one when none was set).
ViewLook viewLook(const View& view);

}  // namespace ostrel::ui
