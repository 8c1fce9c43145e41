// The windows behind open menus and the application's other top-level
// windows, as the status menu's placement needs them: frames, moves and
// transparency, item frames on screen, a notice after each pass of the event
// loop, and a pop-up that returns once the menu has closed. Coordinates are
// the layer's (top left, y down). Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/ui/Menu.h"

namespace ostrel::ui {

// Names a top-level window; 0 is none. An id of a window that has gone is
// answered like 0.
using WindowId = std::uintptr_t;

struct WindowState {
  WindowId id = 0;
  Rect frame;         // on screen
  Rect contentFrame;  // the content area on screen
  double alpha = 1;
};

// The window an open menu is shown in; 0 while it is closed.
WindowId menuWindow(const Menu& menu);
// The window the item's row view is shown in; 0 when it has none or is not shown.
WindowId itemViewWindow(const MenuItem& item);
// The item's frame on screen while its menu is open; the zero rectangle otherwise.
Rect itemScreenFrame(const MenuItem& item);
// The application's visible top-level windows, in the toolkit's order.
std::vector<WindowState> visibleWindows();
std::optional<WindowState> windowState(WindowId id);
// Moves the window's top-left corner to `origin`; false when it has gone.
bool moveWindow(WindowId id, Point origin);
bool setWindowAlpha(WindowId id, double alpha);

// Calls `notice` on each pass of the event loop (each time it wakes to handle events),
// until removed. Returns a token for removeEventLoopPassObserver (never 0).
std::uint64_t addEventLoopPassObserver(std::function<void()> notice);
void removeEventLoopPassObserver(std::uint64_t token);

// Whether the menu shows its items' help texts as the toolkit's tooltips (on
// by default); off where the application shows them itself.
void setMenuToolTipsShown(Menu& menu, bool shown);

// Opens `menu` with its top left at `screenPoint` and returns once it has
// closed; nothing when it is open already.
void popUpMenuAndWait(Menu& menu, Point screenPoint);

}  // namespace ostrel::ui
