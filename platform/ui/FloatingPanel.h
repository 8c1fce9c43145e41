// A notice window: frameless, non-activating, above ordinary windows (it
// bypasses the window manager, so it shows on every workspace), and able to
// take the keyboard when clicked or asked, so its default button answers
// Return. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/View.h"

namespace ostrel::ui {

class FloatingPanel {
 public:
  explicit FloatingPanel(const Rect& frame);
  ~FloatingPanel();
  FloatingPanel(const FloatingPanel&) = delete;
  FloatingPanel& operator=(const FloatingPanel&) = delete;

  // The view filling the panel; it takes the panel's size.
  void setContentView(std::shared_ptr<View> view);
  View* contentView() const;
  void setFrame(const Rect& frame);
  Rect frame() const;
  void setAlpha(double alpha);
  double alpha() const;
  void setAccessibilityLabel(const std::string& label);
  std::string accessibilityLabel() const;
  // Shows it in front without taking the keyboard from the active application.
  void orderFrontRegardless();
  void orderOut();
  bool isVisible() const;
  // Takes the keyboard (a click on the panel does the same).
  void makeKey();
  bool isKey() const;
  // Runs when Return (or Enter) reaches the panel and no control took it.
  void setReturnAction(std::function<void()> action);
  Image render(double scale = 1) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::ui
