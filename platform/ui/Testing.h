// Test support of the window layer: input as a user would give it, and event
// processing for tests that do not run the main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/ui/Graphics.h"
#include "platform/ui/View.h"

namespace ostrel::ui {
class Window;
}

namespace ostrel::ui::testing {

// Keys without characters.
enum class NamedKey { None, Left, Right, Up, Down, Return, Escape, Tab, Alt };

// Presses and releases a key in the open menu (else the window with the
// keyboard). `named` gives a navigation key; otherwise the key event's
// characters are typed. False when nothing could receive it.
bool pressKey(const KeyEvent& key, NamedKey named = NamedKey::None);

// Mouse down and up at `point` in `view`'s bounds.
void click(View& view, Point point, int clickCount = 1);
// As click, but given to the view's window as the windowing system gives it,
// which finds the widget under the point and keeps the release for the
// widget that took the press. False when the view is in no shown window.
bool clickThroughWindow(View& view, Point point);
// What the screen shows now of `rect` of the view (in its window, as last
// drawn there; no fresh drawing). Empty when the view is in no shown window.
Image shownOnScreen(View& view, Rect rect);
// Mouse down at `point` in `view`'s bounds, and the button kept held.
void press(View& view, Point point);
// Mouse up at `point` in `view`'s bounds.
void release(View& view, Point point);
// Mouse down at `from`, moves to `to` in `steps`, then up there.
void drag(View& view, Point from, Point to, int steps = 4);
// Moves the pointer to `point` in `view`'s bounds, no button held.
void moveMouse(View& view, Point point);
// As drag, with the pointer moving on the screen from where it was pressed,
// so the window may move under it.
void dragOnScreen(View& view, Point from, Point to, int steps = 4);

// Moves a shown window's top left corner to `origin` (screen points) as the
// user dragging it would: the windowing system moves it and the window hears
// of it later. False when the window is not shown.
bool moveWindow(Window& window, Point origin);

// While true, an animation that reaches its end does not report it (as a
// compositor that never says a fade finished); a cancelled one still does.
void withholdAnimationEnds(bool withhold);

// Handles window events for about `duration` (at least once).
void processEvents(std::chrono::milliseconds duration = std::chrono::milliseconds(0));

// How many times the view's own drawing ran.
std::uint64_t timesDrawn(const View& view);

// How many times the main loop looked for work it may run.
std::uint64_t mainLoopDrains();

// How many texts were really laid out to measure them (a measurement asked
// for again is answered from what was kept).
std::uint64_t textLayoutsMeasured();
// How many pictures layers kept between frames (shadows, texts, groups)
// were drawn afresh.
std::uint64_t layerPicturesDrawn();
// How many layer shadows were blurred.
std::uint64_t layerShadowsBlurred();
// The family of the face that draws the first character of `text`.
std::string familyDrawing(const std::string& text, const Font& font);
bool fontFamilyInstalled(const std::string& family);

// The characters of `text` (UTF-8, each once, in order) that drawing in
// `font` shows as the missing-glyph box: no font the layer falls back to has
// them. Asks the font engine after shaping, as drawing does; no pixels.
std::string charactersWithoutGlyph(const std::string& text, const Font& font);

}  // namespace ostrel::ui::testing
