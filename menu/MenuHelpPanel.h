// The help card: a small dark panel with a row's explanation that floats
// beside the status menu. It never takes the keyboard or the mouse. Frames
// given here are y-up screen rectangles. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "menu/MenuGeometry.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace ostrel::menu {

inline constexpr double kHelpCardDefaultWidth = 320;
inline constexpr double kHelpCardMinimumWidth = 160;
inline constexpr double kHelpCardTextSize = 14;
inline constexpr double kHelpCardLineSpacing = 1.5;

// The wrapping text of the card: white, 14 pt, 1.5 pt between lines, wrapped
// at its width minus 4; right aligned in a right-to-left language.
class CorvaleMenuHelpLabel : public ui::View {
 public:
  CorvaleMenuHelpLabel();
  void setText(std::string text, bool rightToLeft);
  const std::string& text() const { return text_; }
  bool rightToLeft() const { return rightToLeft_; }
  static ui::Font font() { return ui::Font::system(kHelpCardTextSize); }

 protected:
  void draw(ui::Graphics& g) override;

 private:
  std::string text_;
  bool rightToLeft_ = false;
};

// The card's dark rounded background (radius 10) with a faint black veil.
class CorvaleMenuHelpCardView : public ui::View {
 public:
  explicit CorvaleMenuHelpCardView(const ui::Rect& frame);

 protected:
  void draw(ui::Graphics& g) override;
};

class CorvaleMenuHelpPanel {
 public:
  CorvaleMenuHelpPanel();
  // Lays `text` out for a card `preferredWidth` wide (at least 160) and sizes
  // the panel; returns the content size, 28 taller than the text.
  ui::Size updateHelpText(const std::string& text, double preferredWidth = kHelpCardDefaultWidth);
  // Puts the card at the y-up `frame`; `primaryHeight` is the primary screen's height.
  void setFrame(const ScreenRect& frame, double primaryHeight);
  ScreenRect frame() const { return frame_; }
  void orderFrontRegardless();
  void orderOut();
  bool isVisible() const;
  ui::Image render(double scale = 1) const;
  CorvaleMenuHelpLabel& helpLabel() const { return *helpLabel_; }
  CorvaleMenuHelpCardView& cardView() const { return *cardView_; }

 private:
  std::unique_ptr<ui::Panel> panel_;
  std::shared_ptr<CorvaleMenuHelpCardView> cardView_;
  std::shared_ptr<CorvaleMenuHelpLabel> helpLabel_;
  ScreenRect frame_;
};

}  // namespace ostrel::menu
