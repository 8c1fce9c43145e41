// The pointer outside the event stream, moving a window by dragging, and a
// view's frame-change callback. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/ui/View.h"

namespace ostrel::ui {

enum MouseButton : std::uint32_t {
  kMouseButtonLeft = 1u << 0,
  kMouseButtonRight = 1u << 1,
  kMouseButtonMiddle = 1u << 2,
};

// Where the pointer is now, in screen points.
Point pointerLocation();
// The mouse buttons held now (kMouseButton.. bits).
std::uint32_t pressedMouseButtons();

// Called from the mouse-down `down` in `view`: its window follows the pointer
// until the button is released. False when the view is in no window.
bool dragWindow(View& view, const MouseEvent& down);

// Calls `changed` with the new frame whenever `view`'s frame changes; an empty
// function stops it.
void setOnFrameChange(View& view, std::function<void(const Rect&)> changed);

enum class CursorShape { Arrow, PointingHand, IBeam, Other };
// The cursor the pointer shows over `view` now; over a scaled host, the one of
// the content under the pointer.
CursorShape cursorShown(const View& view);
// The cursor the pointer shows over `view` (and its subviews that set none).
void setCursorShape(View& view, CursorShape shape);

namespace testing {
// Test doubles: pointerLocation() and pressedMouseButtons() answer these
// until reset with nothing.
void setPointerLocation(std::optional<Point> location);
void setPressedMouseButtons(std::optional<std::uint32_t> buttons);
}  // namespace testing

}  // namespace ostrel::ui
