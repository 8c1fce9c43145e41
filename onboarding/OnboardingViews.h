// The views the introduction window is made of. None holds onboarding state:
// each asks the controller through a weak reference. Frames are top left
// (the window layer's views are all flipped); the disabled overlay's panel is
// designed bottom up and placed by its top-left equivalent. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/ui/Layer.h"
#include "platform/ui/Layout.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace ostrel::ui {
class MenuItem;
}

namespace ostrel::onboarding {

class CorvaleOnboardingController;

// What the window saw of one event, for the controller's before/after look.
struct WindowEvent {
  enum class Kind { MouseDown, RightMouseDown, KeyDown, Other };
  Kind kind = Kind::Other;
  ui::Point location;  // in the window's content, for mouse events
};

// The narrowest whole width at which `label` keeps its height at `maxWidth`.
class CorvaleOnboardingTextLabel;
double balancedLabelWidth(const CorvaleOnboardingTextLabel& label, double maxWidth);

// Wrapped or one-line text in one font and colour, aligned, with extra line
// spacing and a base direction.
class CorvaleOnboardingTextLabel : public ui::View {
 public:
  explicit CorvaleOnboardingTextLabel(std::string text = {});
  void setText(std::string text);
  const std::string& text() const { return text_; }
  void setFont(const ui::Font& font);
  void setTextColor(ui::Color color);
  void setAlignment(ui::TextAlignment alignment);
  void setLineSpacing(double spacing);
  void setRightToLeft(bool rightToLeft);
  bool isRightToLeft() const { return rightToLeft_; }
  void setWraps(bool wraps);
  // Height of the text at `width` (one line when it does not wrap).
  double heightForWidth(double width) const;

 protected:
  void draw(ui::Graphics& g) override;

 private:
  std::string text_;
  ui::Font font_ = ui::Font::system();
  ui::Color color_{0, 0, 0, 1};
  ui::TextAlignment alignment_ = ui::TextAlignment::Center;
  double lineSpacing_ = 0;
  bool rightToLeft_ = false;
  bool wraps_ = true;
};

// A plain container (the window layer's views are all origin top left).
class CorvaleOnboardingFlippedView : public ui::View {
 public:
  using ui::View::View;
};

// The window's content: the light background and the card's shadow.
class CorvaleOnboardingContentView : public ui::View {
 public:
  explicit CorvaleOnboardingContentView(const ui::Rect& frame);
  // Where the white card lies, for its shadow.
  void setCardFrame(const ui::Rect& frame) { card_ = frame; setNeedsDisplay(); }

 protected:
  void draw(ui::Graphics& g) override;

 private:
  ui::Rect card_;
};

// The white rounded card the stage sits in.
class CorvaleOnboardingCardView : public ui::View {
 public:
  explicit CorvaleOnboardingCardView(const ui::Rect& frame);

 protected:
  void draw(ui::Graphics& g) override;
};

// A host that never takes the mouse and is no accessibility element.
class CorvaleOnboardingPassThroughView : public ui::View {
 public:
  explicit CorvaleOnboardingPassThroughView(const ui::Rect& frame);
  ui::View* hitTest(ui::Point) override { return nullptr; }
};

// "Corvale is off" over the card: a dimmed cover with a panel, its title,
// body and one button. Swallows clicks elsewhere and never drags the window.
class CorvaleOnboardingDisabledView : public CorvaleOnboardingFlippedView {
 public:
  CorvaleOnboardingDisabledView(const ui::Rect& frame, const std::string& title, const std::string& body,
                                const std::string& button, std::function<void()> action);
  ui::View* panel() const { return panel_.get(); }
  ui::PushButton* button() const { return button_.get(); }
  CorvaleOnboardingTextLabel* titleLabel() const { return title_.get(); }
  CorvaleOnboardingTextLabel* bodyLabel() const { return body_.get(); }
  // Fades the cover, the panel, its texts and its button together.
  void setOverlayAlpha(double alpha);

 protected:
  void draw(ui::Graphics& g) override;
  void mouseDown(const ui::MouseEvent&) override {}

 private:
  std::shared_ptr<ui::View> panel_;
  std::shared_ptr<CorvaleOnboardingTextLabel> title_, body_;
  std::shared_ptr<ui::PushButton> button_;
};

// An interactive copy of a menu built from the menu's own row views. Its
// subviews are the rows; a click on an action row never reaches the row's
// own subviews. Points are in the panel's bounds.
class CorvaleOnboardingMenuPanel : public CorvaleOnboardingFlippedView {
 public:
  using RowItems = std::map<ui::View*, std::shared_ptr<ui::MenuItem>>;

  explicit CorvaleOnboardingMenuPanel(const ui::Rect& frame = {});
  // Adds a row (it and its subviews stop taking the mouse: the panel does).
  void addRow(std::shared_ptr<ui::View> row);

  ui::View* actionRowAt(ui::Point p) const;
  ui::View* rowAt(ui::Point p) const;
  std::shared_ptr<ui::MenuItem> itemAt(ui::Point p) const;
  ui::View* rowForItem(const ui::MenuItem* item) const;
  bool highlightsRow(const ui::View* row) const;
  void hover(ui::View* row);
  ui::View* hovered() const;
  ui::View* pressed() const;
  void setExpandedRow(ui::View* row);
  ui::View* expandedRow() const;

  // Submenu root row → the item that opens its submenu; row → its item.
  const RowItems& rootItems() const { return rootItems_; }
  const RowItems& rowItems() const { return rowItems_; }
  void setRootItem(ui::View* rootRow, std::shared_ptr<ui::MenuItem> item) { rootItems_[rootRow] = std::move(item); }
  void setRowItem(ui::View* row, std::shared_ptr<ui::MenuItem> item) { rowItems_[row] = std::move(item); }
  void setRootClickHandler(std::function<void(ui::View* rootRow)> handler) { rootClickHandler_ = std::move(handler); }
  void setRowPressHandler(std::function<void()> handler) { rowPressHandler_ = std::move(handler); }
  void setRowPressedHandler(std::function<void(ui::View* row)> handler) { rowPressedHandler_ = std::move(handler); }

  ui::View* hitTest(ui::Point p) override;
  // The pointer moved to `p` or left the panel (also from the window's tracking).
  void pointerMoved(ui::Point p);
  void pointerExited();
  void pressAt(ui::Point p);
  void releaseAt(ui::Point p);

 protected:
  void draw(ui::Graphics& g) override;
  void mouseDown(const ui::MouseEvent& e) override { pressAt(e.location); }
  void mouseUp(const ui::MouseEvent& e) override { releaseAt(e.location); }
  void mouseMoved(const ui::MouseEvent& e) override { pointerMoved(e.location); }
  void mouseExited() override { pointerExited(); }

 private:
  std::weak_ptr<ui::View> weakOf(ui::View* row) const;
  RowItems rootItems_, rowItems_;
  std::function<void(ui::View* rootRow)> rootClickHandler_;
  std::function<void()> rowPressHandler_;
  std::function<void(ui::View* row)> rowPressedHandler_;
  std::weak_ptr<ui::View> hovered_, pressed_, expanded_;
};

// The stage inside the card: shows the stage layer and turns the mouse into
// stage points, target clicks, live-menu pointer events and window drags.
class CorvaleOnboardingStageView : public ui::LayerView {
 public:
  explicit CorvaleOnboardingStageView(const ui::Rect& frame);
  void setControllerRef(std::weak_ptr<CorvaleOnboardingController> controller) { controllerRef_ = std::move(controller); }

  // Stage space is this view's own space.
  ui::Point stagePoint(ui::Point viewPoint) const { return viewPoint; }
  // True when a stage target contains `p` (maximum edges outside).
  bool hitsTarget(ui::Point p) const;
  // Shows the hand over targets unless the stage is blocked.
  void invalidateCursorRects();

  // The input, as the window delivers it (public for tests).
  void pointerMoved(ui::Point p);
  void pointerExited();
  // False when the click went to a window drag (or nowhere).
  bool pressAt(ui::Point p, const ui::MouseEvent* event = nullptr);
  void draggedTo(ui::Point p);
  void released();

 protected:
  void mouseDown(const ui::MouseEvent& e) override { pressAt(e.location, &e); }
  void mouseDragged(const ui::MouseEvent& e) override { draggedTo(e.location); }
  void mouseUp(const ui::MouseEvent&) override { released(); }
  void mouseMoved(const ui::MouseEvent& e) override { pointerMoved(e.location); }
  void mouseExited() override { pointerExited(); }

 private:
  std::weak_ptr<CorvaleOnboardingController> controllerRef_;
  bool pointing_ = false;
};

// The page dots.
class CorvaleOnboardingDotsView : public ui::View {
 public:
  explicit CorvaleOnboardingDotsView(const ui::Rect& frame);
  unsigned count() const { return count_; }
  unsigned current() const { return current_; }
  void setCount(unsigned count) { count_ = count; }
  void setCurrent(unsigned current) { current_ = current; }
  void redraw() { setNeedsDisplay(); }

 protected:
  void draw(ui::Graphics& g) override;

 private:
  unsigned count_ = 0;
  unsigned current_ = 0;
};

// The window: routes keys the views leave and every event to the controller.
class CorvaleOnboardingWindow : public ui::Window {
 public:
  CorvaleOnboardingWindow(const std::string& title, ui::Size contentSize);
  void setControllerRef(std::weak_ptr<CorvaleOnboardingController> controller) { controllerRef_ = std::move(controller); }
  // Esc: skip, unless the lent content has the keyboard.
  void cancelOperation();
  // A key no view took.
  void keyDown(Key key, const ui::KeyEvent& event);
  // Before (after = false) and after the window handles an event.
  void sendEvent(const WindowEvent& event, bool after);

 private:
  std::weak_ptr<CorvaleOnboardingController> controllerRef_;
};

}  // namespace ostrel::onboarding
