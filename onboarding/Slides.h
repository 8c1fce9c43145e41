// The introduction's slides as objects: each slide shown owns its scene, its
// live parts and its state, is made when the window enters it and destroyed
// when the window leaves it. A rebuild of the same slide (a language or
// keyboard layout change) keeps the object and builds its scene again. The
// navigator holds the one slide shown. Main thread only; checked in test
// builds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "onboarding/OnboardingActions.h"
#include "onboarding/OnboardingState.h"
#include "onboarding/Types.h"
#include "onboarding/internal/LiveScenes.h"
#include "onboarding/internal/MenuStageTypes.h"
#include "platform/dispatch/SequenceChecker.h"

namespace ostrel::onboarding {

// What a slide's scene may ask of the window while it is built.
struct SlideStage {
  Motion motion = Motion::Full;
  // The status menu's state as the scene is built; null before the first.
  const CorvaleOnboardingState* state = nullptr;
  // Adds a clickable area of the slide, in scene space.
  std::function<void(const ui::Rect& rect, TargetKind kind, std::uint32_t argument)> addTarget;
  // Pictures the status menu and `submenus` on the scene being built; the
  // window keeps the pictures current and makes them live.
  std::function<MenuStage(ui::Layer& scene, const std::vector<long>& submenus)> showMenu;
  // The application's menus and the interface it suggests; null once it let go.
  MenuSource* menus = nullptr;
  TargetActions* targets = nullptr;
};

class Slide {
 public:
  explicit Slide(SlideKind kind) : kind_(kind) {}
  virtual ~Slide() = default;
  Slide(const Slide&) = delete;
  Slide& operator=(const Slide&) = delete;

  SlideKind kind() const { return kind_; }
  // The slide's scene, built anew for each showing; forgets the live look.
  virtual LayerPtr buildScene(const SlideStage& stage) = 0;
  // A new state of the status menu while the slide shows. True when the
  // scene's look changed.
  virtual bool noteState(const CorvaleOnboardingState&) { return false; }
  // A click on a mix key of the slide.
  virtual bool mixKeyClicked(std::uint32_t, const CorvaleOnboardingState*, MixActions*) { return false; }
  // The user leaves the slide (not by quitting) with the state now.
  virtual void restoreMixIfLeaving(const CorvaleOnboardingState*, MixActions*) {}
  // The scene just built is on the stage and runs from scene time `elapsed`.
  virtual void started(double) {}
  // The scene stops (a live menu took over) and runs on from `elapsed`.
  virtual void scenePaused() {}
  virtual void sceneResumed(double) {}
  // The user took over the pictured menu: the script's own choices of this
  // visit no longer happen.
  virtual void menuTakenOver() {}
  // The window shows or is hidden.
  virtual void exposureChanged(bool) {}
  // A press on a volume target (a key cap or the knob) at stage point `p`,
  // then moves of the pressed pointer and its release.
  virtual void volumeTargetPressed(TargetKind, ui::Point) {}
  virtual void pointerDragged(ui::Point) {}
  virtual void pointerReleased() {}
  // The slide keeps the "Corvale is off" cover away for now.
  virtual bool holdsOffOverlay() const { return false; }

 private:
  SlideKind kind_;
};

// A slide that is only its picture: the welcome and finish slides' own, or
// one the window still draws for it.
class PictureSlide final : public Slide {
 public:
  using Builder = std::function<LayerPtr(const SlideStage& stage)>;
  PictureSlide(SlideKind kind, Builder build) : Slide(kind), build_(std::move(build)) {}
  LayerPtr buildScene(const SlideStage& stage) override { return build_ ? build_(stage) : nullptr; }

 private:
  Builder build_;
};

// Switch speakers: routes, the keyboard card and the fade curve; the node of
// the pair in use lights once the real output moves.
class SwitchPairsSlide final : public Slide {
 public:
  SwitchPairsSlide() : Slide(SlideKind::SwitchPairs) {}
  LayerPtr buildScene(const SlideStage& stage) override;
  bool noteState(const CorvaleOnboardingState& state) override;

  // The live look shows the real pair.
  bool live() const { return live_; }
  const SwitchScene& layers() const { return scene_; }

 private:
  bool showLivePair(std::uint32_t outputLeft);

  dispatch::SequenceChecker sequence_;
  SwitchScene scene_;
  Motion motion_ = Motion::Full;
  std::uint32_t entryLeft_ = 0;
  bool live_ = false;
};

// Check your mix: the keyboard preview and the mode graphics; a click or a
// change from outside shows the real modes, and leaving puts back those the
// user had on entry.
class CheckMixSlide final : public Slide {
 public:
  CheckMixSlide() : Slide(SlideKind::CheckMix) {}
  LayerPtr buildScene(const SlideStage& stage) override;
  bool noteState(const CorvaleOnboardingState& state) override;
  bool mixKeyClicked(std::uint32_t mode, const CorvaleOnboardingState* state, MixActions* actions) override;
  void restoreMixIfLeaving(const CorvaleOnboardingState* state, MixActions* actions) override;

  bool live() const { return live_; }
  // The mode last clicked on this showing; -1 none.
  int lastClicked() const { return last_; }
  const MixScene& layers() const { return scene_; }

 private:
  bool showLiveMix(const CorvaleOnboardingState* state);

  dispatch::SequenceChecker sequence_;
  MixScene scene_;
  Motion motion_ = Motion::Full;
  bool entryKnown_ = false;
  MixState entry_;
  int last_ = -1;
  bool live_ = false;
};

// The one slide shown. Entering another index destroys the slide shown and
// makes the new one.
class SlideNavigator {
 public:
  using Factory = std::function<std::unique_ptr<Slide>(SlideKind kind)>;
  explicit SlideNavigator(Factory factory) : factory_(std::move(factory)) {}

  // Makes slide `kind` at `index` unless it is the one shown; true when it
  // made one.
  bool enter(unsigned index, SlideKind kind);
  // Destroys the slide shown.
  void clear();
  Slide* current() const { return current_.get(); }

 private:
  dispatch::SequenceChecker sequence_;
  Factory factory_;
  std::unique_ptr<Slide> current_;
  unsigned index_ = 0;
};

}  // namespace ostrel::onboarding
