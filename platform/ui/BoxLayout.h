// Rows and columns laid out from their views' natural sizes: spacing (with a
// custom gap after one view), insets on four sides, alignment across the axis,
// views that fill the width, spacers that take the free room, and a right to
// left direction that mirrors everything. Hidden views take no room. Main
// thread only.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/View.h"

namespace ostrel::ui {

struct EdgeInsets {
  double top = 0, left = 0, bottom = 0, right = 0;
  bool operator==(const EdgeInsets&) const = default;
};

// How one arranged view is sized.
struct Arrangement {
  std::optional<double> width;   // exact width
  std::optional<double> height;  // exact height
  double minimumWidth = 0;
  // Takes the free room along a row (a spacer).
  bool flexible = false;
  // In a column: as wide as the column inside its insets.
  bool fill = false;
  // In a row: the view's natural width plus this many points at least.
  double extraWidth = 0;

  static Arrangement spacer() { Arrangement a; a.flexible = true; return a; }
  static Arrangement filling() { Arrangement a; a.fill = true; return a; }
  static Arrangement fixed(double width, double height) {
    Arrangement a;
    a.width = width;
    a.height = height;
    return a;
  }
};

// The size a view wants: a wrapping label wrapped at `wrapWidth` (its own
// preferred width when 0), a stack its fitting size, a control its own size.
Size naturalSize(const View& view, double wrapWidth = 0);

class BoxStack : public View {
 public:
  enum class Axis { Horizontal, Vertical };
  // Across the axis: at the leading (left, or right when right to left) or top
  // edge, or centred.
  enum class Alignment { Leading, Center };

  explicit BoxStack(Axis axis = Axis::Vertical, double spacing = 8);

  void addArranged(std::shared_ptr<View> view, Arrangement arrangement = {});
  const std::vector<std::shared_ptr<View>>& arranged() const { return views_; }
  Arrangement& arrangement(const View& view);
  void setAlignment(Alignment alignment) { alignment_ = alignment; }
  void setInsets(EdgeInsets insets) { insets_ = insets; }
  EdgeInsets insets() const { return insets_; }
  void setSpacing(double spacing) { spacing_ = spacing; }
  // The gap after `view` instead of the spacing.
  void setCustomSpacing(double spacing, const View& after);
  // The fitting width is never below this.
  void setMinimumWidth(double width) { minimumWidth_ = width; }
  // A wrapping label arranged here wraps at this width when the stack is
  // measured without a width (its preferred layout width).
  void setPreferredWrapWidth(const View& label, double width);
  // Mirrors this stack and every stack inside it (and the controls' own
  // drawing); applies to what is arranged by then.
  void setRightToLeft(bool rightToLeft);
  bool isRightToLeft() const { return rightToLeft_; }

  // The smallest size that shows every arranged view at its natural size.
  Size fittingSize() const;
  // The height needed at `width` (wrapping labels and columns re-measured).
  double heightForWidth(double width) const;
  // Places the arranged views now.
  void layoutNow() { layout(); }

 protected:
  void layout() override;

 private:
  Size measured(std::size_t index, double acrossWidth) const;
  double gapAfter(std::size_t index) const;

  Axis axis_;
  double spacing_;
  Alignment alignment_ = Alignment::Leading;
  EdgeInsets insets_;
  double minimumWidth_ = 0;
  bool rightToLeft_ = false;
  std::vector<std::shared_ptr<View>> views_;
  std::vector<Arrangement> arrangements_;
  std::vector<std::optional<double>> customSpacing_;
  std::vector<double> wrapWidths_;
};

// A stack drawn as a rounded box: a content background fill, a hairline border
// in the separator colour at `borderAlpha`.
class RoundedBox : public BoxStack {
 public:
  RoundedBox(double cornerRadius, double borderWidth, double borderAlpha);

 protected:
  void draw(Graphics& g) override;

 private:
  double radius_, borderWidth_, borderAlpha_;
};

}  // namespace ostrel::ui
