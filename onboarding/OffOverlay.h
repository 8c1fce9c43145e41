// The "Corvale is off" cover over the card of every slide between the first
// and the last while volume control is off, with its button to switch it on
// again. The controller owns the one cover, since it outlives the slides; it
// says when the cover is wanted. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "onboarding/OnboardingViews.h"
#include "onboarding/Types.h"

namespace ostrel::onboarding {

class OffOverlay {
 public:
  explicit OffOverlay(Motion motion) : motion_(motion) {}
  OffOverlay(const OffOverlay&) = delete;
  OffOverlay& operator=(const OffOverlay&) = delete;

  // Covers `card` (fading in with full motion), its button calling
  // `enableAgain`; nothing when already shown.
  void show(ui::View& card, std::function<void()> enableAgain);
  // Takes the cover away (fading out with full motion).
  void hide();
  // Takes the cover away at once, to be made again with new texts.
  void drop();
  // Puts the cover back on top of the card's other views.
  void raise(ui::View& card) const;

  bool shown() const { return view_ != nullptr; }
  CorvaleOnboardingDisabledView* view() const { return view_.get(); }

 private:
  Motion motion_;
  std::shared_ptr<CorvaleOnboardingDisabledView> view_;
};

}  // namespace ostrel::onboarding
