// Windows, panels, alerts, the save dialog and the screens. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/View.h"

namespace ostrel::ui {

// A titled window with a close button (the introduction window, the About panel).
class Window {
 public:
  Window(std::string title, Size contentSize);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void setTitle(const std::string& title);
  std::string title() const;
  // The view filling the window; it takes the window's content size.
  void setContentView(std::shared_ptr<View> view);
  View* contentView() const;
  void setContentSize(Size size);
  Rect frame() const;
  // Centres the window on the main screen.
  void center();
  // Moves the window's top left corner to `origin` (screen points).
  void setFrameOrigin(Point origin);
  // Shows it in front (restored when minimised) and gives it (its content
  // view) the keyboard.
  void makeKeyAndOrderFront();
  void orderOut();
  bool isVisible() const;
  bool isKeyWindow() const;
  // Runs when the user closes the window (or close() is called).
  void setOnClose(std::function<void()> onClose);
  void close();
  Image render(double scale = 1) const;
  // Shown on screen and not minimised.
  bool isExposed() const;
  // Calls `changed` with isExposed() whenever that changes.
  void setOnExposureChange(std::function<void(bool exposed)> changed);
  // Calls `changed` with isKeyWindow() when the window gains or loses the keyboard.
  void setOnKeyChange(std::function<void(bool key)> changed);
  // Calls `moved` after the window moved on the screen.
  void setOnMove(std::function<void()> moved);
  // The screen the window is on (the main screen before it was shown);
  // nothing without a screen.
  std::optional<struct Screen> screen() const;
  // Calls `changed` when the window moved to another screen.
  void setOnScreenChange(std::function<void()> changed);
  // False keeps the content size fixed.
  void setResizable(bool resizable);
  // Keys that no view of the window took (Escape and the arrows included).
  enum class Key { Other, Escape, Left, Right, Up, Down, Return };
  void setOnUnhandledKey(std::function<void(Key key, const KeyEvent& event)> handler);
  // Sees each mouse-down and key-down for the window before the window
  // handles it (after = false), then once more after (after = true).
  struct InputEvent {
    enum class Kind { MouseDown, RightMouseDown, KeyDown };
    Kind kind = Kind::MouseDown;
    Point location;  // in the content view, for mouse-downs
  };
  void setInputObserver(std::function<void(const InputEvent& event, bool after)> observer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

enum class PanelLevel { Floating, StatusBar };

// A borderless floating panel that never takes the keyboard (the on-screen
// display, help card, notices). Transparent where its view draws nothing.
class Panel {
 public:
  explicit Panel(const Rect& frame);
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  void setContentView(std::shared_ptr<View> view);
  View* contentView() const;
  void setFrame(const Rect& frame);
  Rect frame() const;
  void setLevel(PanelLevel level);
  void setIgnoresMouse(bool ignores);
  void setAlpha(double alpha);
  double alpha() const;
  // The panel's outline: its bounds with corners of this radius (0: square).
  // Where no compositor runs the window is cut to it, so the corners show
  // what is behind instead of black.
  void setCornerRadius(double radius);
  void orderFront();
  void orderOut();
  bool isVisible() const;
  Image render(double scale = 1) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Answers of an alert: its first, second and third button.
inline constexpr int kAlertFirstButton = 1000;
inline constexpr int kAlertSecondButton = 1001;
inline constexpr int kAlertThirdButton = 1002;

enum class AlertStyle { Informational, Warning, Critical };

// A modal alert.
class Alert {
 public:
  Alert();
  ~Alert();
  Alert(const Alert&) = delete;
  Alert& operator=(const Alert&) = delete;

  void setMessageText(const std::string& text);
  void setInformativeText(const std::string& text);
  void setStyle(AlertStyle style);
  // Up to three; more are ignored (false).
  bool addButton(const std::string& title);
  // The button Escape and closing answer with (kAlertFirstButton..); by
  // default the last one.
  void setCancelButton(int response);
  // Adds a one-line text field under the message.
  void setTextField(const std::string& initialText, const std::string& placeholder = {});
  std::string textFieldValue() const;
  // Gives the text field the keyboard and selects its whole text; true when
  // the selection covers it (false without a field).
  bool focusTextField();
  // Shows the alert and runs the main loop (modal) until a button ends it;
  // returns kAlertFirstButton.. (Escape or closing: the last button's answer).
  int runModal();
  // Ends a running runModal() with `response`.
  void stopModal(int response);
  // The alert whose runModal() runs now (innermost); null when none.
  static Alert* running();
  // Brings a showing alert in front of other windows and gives it the keyboard.
  void orderFront();
  // What the alert shows, as set.
  std::string messageText() const;
  std::string informativeText() const;
  AlertStyle style() const;
  std::vector<std::string> buttonTitles() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct SaveRequest {
  std::string title;
  std::string suggestedName;
  std::string directory;
};
// Asks where to save; the chosen path, or nothing when cancelled.
std::optional<std::string> runSaveDialog(const SaveRequest& request);
// Test seam: answers every save dialog instead of showing it (empty restores).
void setSaveDialogAnswerer(std::function<std::optional<std::string>(const SaveRequest&)> answerer);

struct Screen {
  Rect frame;
  Rect visibleFrame;  // without panels and docks
  double scale = 1;
  std::string name;
};
std::vector<Screen> screens();
// The screen with the status area (the primary one); nothing without a screen.
std::optional<Screen> mainScreen();

}  // namespace ostrel::ui
