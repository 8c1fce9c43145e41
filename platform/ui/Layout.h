// Building blocks for small laid-out panels (arranged by BoxStack): a scroll area, a push button with an accent bezel, and a
// view that reports the pointer entering and leaving. Sizes come from real
// font metrics. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/BoxLayout.h"
#include "platform/ui/View.h"

namespace ostrel::ui {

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
