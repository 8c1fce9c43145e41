// The status item's logo: three rounded bars, full strength while volume
// control is active and dimmed otherwise.
#pragma once

#include <string>

#include "platform/ui/Graphics.h"

namespace ostrel::menu {

struct StatusImage {
  double strength = 1;  // 1 for the active logo, 0.48 otherwise
  std::string accessibilityDescription;
  // Draws the 18 x 18 pt logo scaled into `size`, in black (a template).
  void draw(ui::Graphics& g, ui::Size size) const;
};

// Full strength for "checkmark", dimmed for any other name.
StatusImage corvaleStatusImage(const std::string& symbolName, const std::string& accessibilityDescription);

}  // namespace ostrel::menu
