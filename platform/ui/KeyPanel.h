// A borderless floating panel that takes the keyboard only while allowed (the
// uninstall progress: steps never take it, the failure view does, so Return
// presses its button). On top of other windows and shown without activating
// the application. Main thread only.
#pragma once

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
  // Takes the keyboard (when allowed).
  void makeKey();
  bool isKey() const;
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
