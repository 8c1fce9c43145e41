// The menus of the status item. While open they offer every key press to
// their delegate's shortcut entry first.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/Menu.h"

namespace ostrel::menu {

class CorvaleTrackingMenu : public ui::Menu {
 public:
  explicit CorvaleTrackingMenu(std::string title = {});
  // The delegate's entry; empty: nothing is offered.
  void setTrackingKeyEquivalentHandler(std::function<bool(const ui::KeyEvent&)> handler) {
    trackingKeyEquivalent_ = std::move(handler);
  }
  // True when the delegate took the key; otherwise the menu handles it itself.
  bool performKeyEquivalent(const ui::KeyEvent& event);

 private:
  std::function<bool(const ui::KeyEvent&)> trackingKeyEquivalent_;
};

}  // namespace ostrel::menu
