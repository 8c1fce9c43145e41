// The introduction window's own views: the window, its scaled content, the
// card with the stage, the title and body, the dots and the three buttons.
// Built once for the controller, whose methods the buttons and the window's
// events call through a weak reference. Main thread only.
#pragma once

#include <memory>
#include <optional>

#include "onboarding/OnboardingViews.h"
#include "onboarding/Types.h"
#include "platform/ui/FormControls.h"
#include "platform/ui/ScaledHost.h"

namespace ostrel::onboarding {

class CorvaleOnboardingController;

class WindowViews {
 public:
  // Builds the window (not shown) and its views for `controller`.
  explicit WindowViews(const std::weak_ptr<CorvaleOnboardingController>& controller);
  // Detaches the window's handlers and orders it out; the window and its
  // views go on the main queue's next turn.
  ~WindowViews();
  WindowViews(const WindowViews&) = delete;
  WindowViews& operator=(const WindowViews&) = delete;

  CorvaleOnboardingWindow* window() const { return window_.get(); }
  // The window's content, scaled to the window's size.
  ui::ScaledHost* host() const { return host_.get(); }
  CorvaleOnboardingContentView* content() const { return content_.get(); }
  CorvaleOnboardingCardView* card() const { return card_.get(); }
  // The stage (stage space) and its root layer, which holds the scene.
  CorvaleOnboardingStageView* stageHost() const { return stageHost_.get(); }
  ui::Layer& stageLayer() const { return *stageLayer_; }
  CorvaleOnboardingTextLabel* title() const { return title_.get(); }
  CorvaleOnboardingTextLabel* body() const { return body_.get(); }
  ui::PushButton* back() const { return back_.get(); }
  ui::PushButton* next() const { return next_.get(); }
  ui::LinkButton* skip() const { return skip_.get(); }
  CorvaleOnboardingDotsView* dots() const { return dots_.get(); }

  // Sizes the buttons to their titles and places them for the language's direction.
  void layoutButtons();
  // Scales the window to `area` (none: no screen); false when its size stays.
  bool fitTo(const std::optional<ui::Size>& area);
  // The window's titles in the interface language.
  void retitle();

 private:
  std::unique_ptr<CorvaleOnboardingWindow> window_;
  std::shared_ptr<ui::ScaledHost> host_;
  std::shared_ptr<CorvaleOnboardingContentView> content_;
  std::shared_ptr<CorvaleOnboardingCardView> card_;
  std::shared_ptr<CorvaleOnboardingStageView> stageHost_;
  LayerPtr stageLayer_;
  std::shared_ptr<CorvaleOnboardingTextLabel> title_, body_;
  std::shared_ptr<ui::PushButton> back_, next_;
  std::shared_ptr<ui::LinkButton> skip_;
  std::shared_ptr<CorvaleOnboardingDotsView> dots_;
};

}  // namespace ostrel::onboarding
