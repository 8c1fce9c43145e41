// Views: the base class everything on screen is built from, and the standard
// views and controls. Frames are in points in the superview's coordinates,
// origin top left. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Graphics.h"

namespace ostrel::ui {

class MenuItem;

// Modifier keys, as a mask.
enum Modifier : std::uint32_t {
  kModifierNone = 0,
  kModifierShift = 1u << 0,
  kModifierControl = 1u << 1,
  kModifierOption = 1u << 2,    // Alt
  kModifierCommand = 1u << 3,   // Super
};

struct MouseEvent {
  Point location;  // in the receiving view's bounds
  int clickCount = 1;
  std::uint32_t modifiers = 0;
};

struct KeyEvent {
  std::uint32_t keyCode = 0;  // the hardware key code (X11 key code)
  std::string characters;     // what the key types, UTF-8; empty for none
  std::uint32_t modifiers = 0;
  bool isRepeat = false;      // an auto-repeat of a held key
};

enum class AccessibilityRole { None, Group, MenuItem, Button, StaticText, Image, Slider };

class View : public std::enable_shared_from_this<View> {
 public:
  View();
  explicit View(const Rect& frame);
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  Rect frame() const;
  void setFrame(const Rect& frame);
  void setFrameSize(Size size);
  // {0, 0, width, height}.
  Rect bounds() const;

  // Adds `view` on top of the others (moving it from a former superview).
  void addSubview(std::shared_ptr<View> view);
  void removeFromSuperview();
  View* superview() const;
  const std::vector<std::shared_ptr<View>>& subviews() const;

  // Gives this view the keyboard; true when it has it (in a shown window).
  void takeFocus();
  bool hasFocus() const;
  // True when this view or anything inside it (a control's own parts
  // included) has the keyboard; clearFocusWithin() takes it away from there.
  bool containsFocus() const;
  void clearFocusWithin();

  // Asks for a redraw (draw() runs again soon).
  void setNeedsDisplay();
  bool isHidden() const;
  void setHidden(bool hidden);
  // Applies to what this view draws itself (a Qt control: all of it).
  double alpha() const;
  void setAlpha(double alpha);
  bool isEnabled() const;
  void setEnabled(bool enabled);
  // A view that ignores the mouse is never hit: events go to what lies below.
  void setIgnoresMouse(bool ignores);
  bool ignoresMouse() const;
  // Reports pointer moves without a button and the pointer leaving the view
  // (mouseMoved, mouseExited).
  void setTracksPointer(bool tracks);

  // The deepest visible, mouse-taking view at `point` (in this view's
  // bounds), or null.
  virtual View* hitTest(Point point);

  void setAccessibilityLabel(const std::string& label);
  std::string accessibilityLabel() const;
  void setAccessibilityValue(const std::string& value);
  std::string accessibilityValue() const;
  void setAccessibilityRole(AccessibilityRole role);

  // The menu item this view is the row of (its own or a superview's); null when none.
  MenuItem* enclosingMenuItem() const;
  // True while the view is in a shown window or menu.
  bool isInWindow() const;
  // The view's own appearance (set on it or an ancestor), else the application's.
  Appearance appearance() const;
  // Draws this view and everything in it in `appearance` whatever the
  // application uses; nothing follows the application's again.
  void setAppearance(std::optional<Appearance> appearance);
  // Converts a point in this view's bounds to screen coordinates.
  Point toScreen(Point point) const;
  // Converts a rectangle in this view's bounds to screen coordinates, scaled
  // hosts on the way included; the rectangle itself without a widget.
  Rect rectToScreen(const Rect& rect) const;

  // Draws the view and its subviews into a new image at `scale` (1 or 2).
  Image render(double scale = 1) const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 protected:
  // Controls hand in their own widget.
  explicit View(std::unique_ptr<Impl> impl);

  virtual void draw(Graphics&) {}
  // The size changed; place subviews.
  virtual void layout() {}
  virtual void mouseDown(const MouseEvent&) {}
  virtual void mouseDragged(const MouseEvent&) {}
  virtual void mouseUp(const MouseEvent&) {}
  // With pointer tracking on: the pointer moved over the view with no button
  // held, or left it.
  virtual void mouseMoved(const MouseEvent&) {}
  virtual void mouseExited() {}
  // True when the view took the key.
  virtual bool keyDown(const KeyEvent&) { return false; }
  // The view became part of a shown window or menu.
  virtual void windowAttached() {}
  virtual void appearanceChanged() {}

 private:
  friend struct ViewAccess;
  std::unique_ptr<Impl> impl_;
};

// Paragraph: shown exactly as given (never read as markup), wrapped at word
// boundaries or, for a word longer than the line, anywhere; laid out by
// BoxStack at its own height and first baseline.
enum class LineBreak { TruncateTail, WordWrap, Clip, Paragraph };

// Text in one font and colour.
class Label : public View {
 public:
  explicit Label(std::string text = {});
  void setText(std::string text);
  const std::string& text() const { return text_; }
  void setFont(const Font& font);
  const Font& font() const { return font_; }
  void setTextColor(SemanticColor color);
  void setTextColor(Color color);
  Color textColor() const;
  void setAlignment(TextAlignment alignment);
  TextAlignment alignment() const { return alignment_; }
  // A paragraph also reads as static text, its text as its label.
  void setLineBreak(LineBreak mode);
  LineBreak lineBreak() const { return lineBreak_; }
  // 0: no limit.
  void setMaximumLines(int lines);
  // The size the text needs; wrapped at `maxWidth` when the label wraps.
  Size fittingSize(double maxWidth = 1e6) const;

  // A paragraph's own: right-aligned and written right to left, else
  // left-aligned left to right.
  void setRightToLeft(bool rightToLeft);
  bool isRightToLeft() const { return rightToLeft_; }
  // Height of the paragraph wrapped at `width`; one line for empty text.
  double heightForWidth(double width) const;
  // Width of the longest unwrapped line.
  double naturalWidth() const;
  // Distance from the top to the first line's baseline.
  double firstBaseline() const;
  // Number of the paragraph's lines at the current width.
  int lineCount() const;

 protected:
  void draw(Graphics& g) override;

 private:
  void drawParagraph(Graphics& g);
  std::string text_;
  Font font_ = Font::system();
  bool semantic_ = true;
  SemanticColor semanticColor_ = SemanticColor::Label;
  Color color_;
  TextAlignment alignment_ = TextAlignment::Natural;
  LineBreak lineBreak_ = LineBreak::TruncateTail;
  int maxLines_ = 0;
  bool rightToLeft_ = false;
};

// A label in the paragraph mode.
std::shared_ptr<Label> paragraphLabel(std::string text);

// An image scaled proportionally down into the bounds, centred.
class ImageView : public View {
 public:
  explicit ImageView(Image image = {});
  void setImage(Image image);
  const Image& image() const { return image_; }
  // Colour of a template image (label colour when unset).
  void setTint(SemanticColor tint);
  void setTint(Color tint);
  void setImageAlignmentLeft(bool left);

 protected:
  void draw(Graphics& g) override;

 private:
  Image image_;
  bool semantic_ = true;
  SemanticColor semanticTint_ = SemanticColor::Label;
  Color tint_;
  bool alignLeft_ = false;
};

// A rounded translucent card in the window background colour.
class CardView : public View {
 public:
  explicit CardView(double cornerRadius = 12);
  void setCornerRadius(double radius);
  void setFillAlpha(double alpha);

 protected:
  void draw(Graphics& g) override;

 private:
  double radius_;
  double fillAlpha_ = 0.92;
};

// A horizontal slider. Dragging it fires the action: on every move when
// continuous, else once on release.
class Slider : public View {
 public:
  Slider(double minValue = 0, double maxValue = 1, double value = 0);
  ~Slider() override;
  void setRange(double minValue, double maxValue);
  double minValue() const;
  double maxValue() const;
  void setValue(double value);
  double value() const;
  void setContinuous(bool continuous);
  void setSmall(bool small);
  void setAction(std::function<void(Slider&)> action);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A push button; the default button answers Return.
class Button : public View {
 public:
  explicit Button(std::string title = {});
  void setTitle(const std::string& title);
  std::string title() const;
  // "\r" Return, "\x1b" Escape, or a letter (taken with the modifiers).
  void setKeyEquivalent(const std::string& key, std::uint32_t modifiers = 0);
  void setDefault(bool isDefault);
  void setAction(std::function<void(Button&)> action);
  // Clicks it (as a user would, when enabled).
  void performClick();
};

class Checkbox : public View {
 public:
  explicit Checkbox(std::string title = {});
  void setTitle(const std::string& title);
  void setChecked(bool checked);
  bool isChecked() const;
  void setAction(std::function<void(Checkbox&)> action);
  void performClick();
  // The box's square in the checkbox's bounds (right of the title when right to left).
  Rect boxRect() const;
};

// A pop-up list of titles with one selected.
class PopUpButton : public View {
 public:
  PopUpButton();
  void setItems(const std::vector<std::string>& titles);
  std::vector<std::string> items() const;
  void selectItem(int index);
  // -1 when nothing is selected.
  int selectedIndex() const;
  void setAction(std::function<void(PopUpButton&)> action);
};

class TextField : public View {
 public:
  explicit TextField(std::string text = {});
  void setText(const std::string& text);
  std::string text() const;
  void setEditable(bool editable);
  void setPlaceholder(const std::string& placeholder);
};

}  // namespace ostrel::ui
