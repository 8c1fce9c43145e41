// Building blocks for small laid-out panels: plain wrapping text, stacks with
// spacing, insets, alignment and right-to-left order, a scroll area, a push
// button with an accent bezel, and a view that reports the pointer entering
// and leaving. Sizes come from real font metrics. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/BoxLayout.h"
#include "platform/ui/View.h"

namespace ostrel::ui {

// Text shown exactly as given (never read as markup), wrapped at word
// boundaries or, for a word longer than the line, anywhere.
class TextLabel : public View {
 public:
  explicit TextLabel(std::string text = {});
  void setText(std::string text);
  const std::string& text() const { return text_; }
  void setFont(const Font& font);
  const Font& font() const { return font_; }
  void setTextColor(SemanticColor color);
  void setTextColor(Color color);
  Color textColor() const;
  // Right-aligned and written right to left, else left-aligned left to right.
  void setRightToLeft(bool rightToLeft);
  bool isRightToLeft() const { return rightToLeft_; }
  // Height of the text wrapped at `width`; one line for empty text.
  double heightForWidth(double width) const;
  // Width of the longest unwrapped line.
  double naturalWidth() const;
  // Distance from the top to the first line's baseline.
  double firstBaseline() const;
  // Number of lines at the current width.
  int lineCount() const;

 protected:
  void draw(Graphics& g) override;

 private:
  std::string text_;
  Font font_ = Font::system();
  bool semantic_ = true;
  SemanticColor semanticColor_ = SemanticColor::Label;
  Color color_;
  bool rightToLeft_ = false;
};

// Lays out its arranged views in a row or a column. A column gives each view
// its fixed width or its own inner width; a row gives each view its fixed or
// natural width and shares what is left among flexible views. Right to left,
// a row runs from the right and a column aligns its views to the right.
class Box : public View {
 public:
  enum class Axis { Horizontal, Vertical };
  // Across the axis: the leading (top or, in a column, the start) edge, the
  // middle, or (rows) the first baselines of text.
  enum class Alignment { Leading, Center, FirstBaseline };

  explicit Box(Axis axis, double spacing = 0);
  // fixedWidth < 0: the view's own width. A flexible view takes the row's free width.
  void addArrangedSubview(std::shared_ptr<View> view, double fixedWidth = -1, bool flexible = false);
  std::vector<std::shared_ptr<View>> arrangedSubviews() const;
  void setInsets(EdgeInsets insets);
  void setAlignment(Alignment alignment);
  void setRightToLeft(bool rightToLeft);
  bool isRightToLeft() const { return rightToLeft_; }
  Axis axis() const { return axis_; }
  // The size the box needs when it is `width` wide (a row without flexible
  // views answers its natural width).
  Size fittingSize(double width) const;
  // The width it needs without wrapping.
  double naturalWidth() const;
  // Takes the fitting size at `width` and lays out.
  void sizeToFit(double width);
  double firstBaseline() const;

 protected:
  void layout() override;

 private:
  struct Item {
    std::shared_ptr<View> view;
    double fixedWidth;
    bool flexible;
  };
  std::vector<double> widthsFor(double width) const;

  Axis axis_;
  double spacing_;
  EdgeInsets insets_;
  Alignment alignment_ = Alignment::Leading;
  bool rightToLeft_ = false;
  std::vector<Item> items_;
};

// The size a view asks for at `width`: a label's wrapped height, a box's
// fitting size, otherwise its frame size.
Size measuredSize(const View& view, double width);
double naturalWidthOf(const View& view);

// A clipped area showing part of a taller document view, with a vertical
// scroller and no background of its own.
class ScrollArea : public View {
 public:
  ScrollArea();
  ~ScrollArea() override;
  void setDocumentView(std::shared_ptr<View> document);
  View* documentView() const { return document_.get(); }
  // The top of the visible part, in the document's coordinates.
  double scrollOffset() const;
  void scrollTo(double offset);
  // The largest offset (0 when everything shows).
  double maximumScrollOffset() const;
  bool showsVerticalScroller() const;

 private:
  std::shared_ptr<View> document_;
};

// A push button: a title, an action, optionally Return as its key equivalent
// and the bezel in the accent colour.
class PushButton : public Button {
 public:
  explicit PushButton(std::string title = {});
  void setAccentBezel(bool accent);
  bool hasAccentBezel() const { return accent_; }
  // Sizes the frame to what the title needs.
  void sizeToFit();

 private:
  bool accent_ = false;
};

// A view that reports the pointer entering (true) and leaving (false) it.
class HoverView : public View {
 public:
  HoverView();
  void setHoverChanged(std::function<void(bool inside)> changed);
  // The view's widget received an enter or leave event.
  void noteHover(bool inside);

 private:
  std::function<void(bool)> hoverChanged_;
};

namespace testing {
// Delivers an enter (true) or leave event to `view`, as the window system would.
void sendHover(View& view, bool inside);
}  // namespace testing

}  // namespace ostrel::ui
