// A borderless floating panel that takes the keyboard only while allowed (the
// uninstall progress: steps never take it, the failure view does, so Return
// presses its button; a notice takes it when clicked, so Return answers its
// default button). On top of other windows, on every workspace (the window
// manager leaves it alone), shown without activating the application, with
// an alpha for fades. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/View.h"

namespace ostrel::ui {

class KeyPanel {
 public:
  explicit KeyPanel(const Rect& frame);
  ~KeyPanel();
  KeyPanel(const KeyPanel&) = delete;
  KeyPanel& operator=(const KeyPanel&) = delete;

  // The view filling the panel.
  void setContentView(std::shared_ptr<View> view);
  View* contentView() const;
  void setFrame(const Rect& frame);
  Rect frame() const;
  // Whether it may take the keyboard; false also gives it up.
  void setAllowsKey(bool allows);
  bool allowsKey() const;
  // Takes the keyboard (when allowed; a click on the panel does the same).
  void makeKey();
  bool isKey() const;
  // Runs when Return (or Enter) reaches the panel and no control took it.
  void setReturnAction(std::function<void()> action);
  // The whole panel's opacity, 0 to 1.
  void setAlpha(double alpha);
  double alpha() const;
  // Its outline: the bounds with corners of this radius (0: square); where no
  // compositor runs the window is cut to it, so the corners are not black.
  void setCornerRadius(double radius);
  void setAccessibilityLabel(const std::string& label);
  std::string accessibilityLabel() const;
  // Shows it in front without activating the application.
  void orderFront();
  void orderOut();
  bool isVisible() const;
  Image render(double scale = 1) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::ui
