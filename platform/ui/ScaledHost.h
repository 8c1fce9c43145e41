// A view that shows another view (the content, at its own bounds) scaled to
// the host's frame, live: clicks, keys, focus and Tab order reach the content
// at its scaled places. Hosts nest. Main thread only.
#pragma once

#include <memory>

#include "platform/ui/View.h"

namespace ostrel::ui {

class ScaledHost : public View {
 public:
  // `content` keeps its own frame size; the host owns it from now on.
  ScaledHost(const Rect& frame, std::shared_ptr<View> content);
  ~ScaledHost() override;
  const std::shared_ptr<View>& content() const { return content_; }
  // Host size over content size, per axis.
  Size scale() const;
  // Shows the content at the host's (new) frame size; call it also after the
  // content's size changed.
  void updateScale();

 protected:
  void layout() override { updateScale(); }

 private:
  std::shared_ptr<View> content_;
};

}  // namespace ostrel::ui
