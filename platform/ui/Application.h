// The application object: one per process, on the main thread. It owns the
// window system connection and makes the Qt event loop carry the dispatch
// layer's main run loop, so the main queue, its timers and delayed posts run
// from it, also while a menu is open or an alert is modal.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Graphics.h"
#include "platform/ui/View.h"

namespace ostrel::ui {

enum class TerminateReply { Now, Cancel, Later };

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual TerminateReply applicationShouldTerminate() { return TerminateReply::Now; }
  virtual void applicationWillTerminate() {}
  // Asked to show itself again (a second launch); true when handled.
  virtual bool applicationShouldHandleReopen() { return true; }
  virtual void appearanceDidChange(Appearance) {}
};

class Application {
 public:
  // Creates the application (once; later calls return the same one). Main
  // thread only. With no usable display (none set, or one that does not
  // answer) the offscreen platform is taken and that is logged once. A session
  // bus that takes connections but does not answer within a second is kept
  // from Qt for the process's life (logged), so no window or status item
  // waits on it; the programs it starts still get the address.
  static Application& shared(const std::string& name = "Corvale");
  // Null until shared() ran.
  static Application* existing();

  void setDelegate(ApplicationDelegate* delegate);  // not owned
  // Runs the event loop until terminated (or stopped).
  void run();
  // Asks the delegate; Now ends the loop after applicationWillTerminate, Later
  // waits for replyToTerminate().
  void terminate();
  // Answers a Later: true terminates, false carries on.
  void replyToTerminate(bool shouldTerminate);
  // True between a Later answer and its reply.
  bool isTerminationPending() const;
  // Passes a reopen request (a second launch) to the delegate.
  bool reopen();
  // True while a modal alert or window is up.
  bool isModalWindowUp() const;
  // True while a menu is open.
  bool isMenuTracking() const;
  // The mode the main loop runs in right now.
  dispatch::RunLoopMode currentMode() const;
  Appearance appearance() const;
  // Test seam: forces an appearance (and tells every view).
  void setAppearance(Appearance appearance);
  // Handles pending window events once, without waiting.
  void processEvents();

 private:
  Application(const std::string& name);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The longest time between the clicks of a double click (the desktop's setting).
std::chrono::milliseconds doubleClickInterval();

// A timer of the main run loop that fires only in its mode: Default waits
// while a menu tracks or an alert is modal, Common fires throughout,
// EventTracking only while a menu is open. Fires missed while waiting are
// merged into one. Destroying it stops it.
class RunLoopTimer {
 public:
  // First fire after `delay`, then every `interval` (zero: once), each fire
  // at most `leeway` late.
  static std::unique_ptr<RunLoopTimer> create(
      dispatch::RunLoopMode mode, std::chrono::milliseconds delay,
      std::chrono::milliseconds interval, std::function<void()> handler,
      std::shared_ptr<dispatch::Clock> clock = nullptr,
      std::chrono::milliseconds leeway = std::chrono::milliseconds(0));
  ~RunLoopTimer();
  void invalidate();
  bool isValid() const;

 private:
  struct State;
  explicit RunLoopTimer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The input event the application handles now: the last key or mouse event
// taken from the window system (kept until the next one), as a menu row's
// action sees it when a key equivalent or a click chose the row.
struct CurrentEvent {
  enum class Kind { None, KeyDown, KeyUp, Mouse };
  Kind kind = Kind::None;
  std::uint32_t modifiers = 0;
  std::string characters;                   // what the key types, UTF-8
  std::string charactersIgnoringModifiers;  // the key's own character, lower case
  std::uint32_t keyCode = 0;                // the hardware key code (X11 key code) of a key event
  bool isRepeat = false;                    // an auto-repeated key-down
};
CurrentEvent currentEvent();
// Key presses of the application's windows as the window system hands them
// over, before any widget or menu sees them: the hardware key code (X11 key
// code) and the modifier mask (kModifier*). A handler answering true takes the
// press (no widget gets it). Returns a token for removal; 0 when the window
// system gives no raw key events (no X11 connection).
std::uint64_t addRawKeyDownHandler(std::function<bool(std::uint32_t keyCode, std::uint32_t modifiers)> handler);
void removeRawKeyDownHandler(std::uint64_t token);

// Test seam: currentEvent() answers `event` until cleared with nothing.
void setCurrentEventForTesting(std::optional<CurrentEvent> event);

}  // namespace ostrel::ui
