// What the status menu's placement, pop-up and help card need of the window
// system, in y-up screen coordinates. The layer implementation converts at
// this boundary only; tests script it. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "menu/MenuGeometry.h"
#include "platform/ui/Menu.h"

namespace ostrel::menu {

using MenuWindowId = std::uintptr_t;  // 0: none

struct ScreenInfo {
  ScreenRect frame;
  ScreenRect visibleFrame;
};

struct MenuWindowInfo {
  MenuWindowId id = 0;
  ScreenRect frame;
  ScreenRect content;  // the content view's bounds on screen
  double alpha = 1;
};

class MenuWindowSystem {
 public:
  virtual ~MenuWindowSystem() = default;
  // In the system's order; the first is the main screen.
  virtual std::vector<ScreenInfo> screens() const = 0;
  virtual std::optional<ScreenInfo> mainScreen() const = 0;
  // The window the item's row view is shown in; 0 when none.
  virtual MenuWindowId itemViewWindow(const ui::MenuItem& item) const = 0;
  // The item's frame on screen; the zero rectangle while it is not shown.
  virtual ScreenRect itemFrame(const ui::MenuItem& item) const = 0;
  // The highlighted row of an open menu; null when none.
  virtual ui::MenuItem* highlightedItem(const ui::Menu& menu) const = 0;
  // The application's visible windows, in its window-list order.
  virtual std::vector<MenuWindowInfo> visibleWindows() const = 0;
  virtual std::optional<MenuWindowInfo> window(MenuWindowId id) const = 0;
  // Sets the window's frame origin (its bottom-left corner).
  virtual void setWindowOrigin(MenuWindowId id, ui::Point origin) = 0;
  virtual void setWindowAlpha(MenuWindowId id, double alpha) = 0;
  // The status button's frame on screen; none without a button in a window.
  virtual std::optional<ScreenRect> statusButtonFrame() const = 0;
  // The screen of the button's window; none when unknown.
  virtual std::optional<ScreenInfo> statusButtonScreen() const = 0;
  // The button image's rectangle on screen; the zero rectangle without an image.
  virtual ScreenRect statusButtonImageRect() const = 0;
  // Opens `menu` with its top-left corner at (x, top) and returns once it has closed.
  virtual void popUp(ui::Menu& menu, double x, double top) = 0;
  // Calls `notice` on each pass of the event loop; the token (never 0) removes it.
  virtual std::uint64_t addUpdateObserver(std::function<void()> notice) = 0;
  virtual void removeUpdateObserver(std::uint64_t token) = 0;
};

// The first screen whose frame holds the rectangle's centre, else the main screen.
std::optional<ScreenInfo> corvaleScreenForRect(const MenuWindowSystem& system, const ScreenRect& rect);
// The window a menu is shown in, or 0 (see the window search rules in the .cpp).
MenuWindowId corvaleWindowForMenu(const MenuWindowSystem& system, const ui::Menu* menu);
// The menu's frame on screen: its window's, else the union of its items'
// frames, else the zero rectangle.
ScreenRect corvaleSingleMenuFrame(const MenuWindowSystem& system, const ui::Menu* menu);

// The window layer's implementation; `statusItem` may be null.
std::unique_ptr<MenuWindowSystem> makeLayerMenuWindowSystem(const ui::StatusItem* statusItem);

}  // namespace ostrel::menu
