// The try-the-keys slide's Sound bar and volume key caps as they run: the
// demonstration, then the real volume (glides, short steps, key flashes), and
// the knob the user drags. Made anew with each build of the slide's scene and
// owned by the slide. Main thread only.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "onboarding/Types.h"
#include "onboarding/internal/SlidePictures.h"
#include "platform/ui/Application.h"

namespace ostrel::onboarding {

class VolumeBar {
 public:
  // Runs the bar of `picture`; `animationsChanged` is told whenever the bar
  // changes its layers' animations.
  VolumeBar(const TryKeysPicture& picture, Motion motion, std::function<void()> animationsChanged);
  VolumeBar(const VolumeBar&) = delete;
  VolumeBar& operator=(const VolumeBar&) = delete;

  // Ends the demonstration `seconds` from now (full motion only).
  void startVolumeDemoEndAfter(double seconds);
  // Ends the demonstration now: the scene stops and the bar glides to the
  // real level (or the demonstration's own without one).
  void endVolumeDemo();
  // A known report of the real volume.
  void noteVolume(float volume, bool muted);
  // Flashes cap 0 (F10), 1 (F11) or 2 (F12).
  void flashKey(int key);
  // The user takes the knob, moves it to stage x `stageX` (the scene moved
  // by `sceneOffsetX`) and lets go. dragVolumeTo answers the level to write, if any.
  void grab();
  std::optional<float> dragVolumeTo(double stageX, double sceneOffsetX);
  void release();

  // What the slide's tests and the slide read.
  bool live() const { return live_; }
  bool demoRunning() const { return demoTimer_ != nullptr; }
  bool dragging() const { return dragging_; }
  bool settling() const { return settling_; }
  bool knobTouched() const { return knobTouched_; }
  bool baselineKnown() const { return baselineKnown_; }
  float baseline() const { return baseline_; }
  float demoLevel() const { return demoLevel_; }
  double trackX() const { return trackX_; }
  double trackWidth() const { return trackWidth_; }
  // Read-only: the bar alone moves its layers.
  const ui::Layer* fill() const { return fill_.get(); }
  const ui::Layer* knob() const { return knob_.get(); }
  std::array<const ui::Layer*, 3> caps() const { return {caps_[0].get(), caps_[1].get(), caps_[2].get()}; }
  std::array<const ui::Layer*, 3> blues() const { return {blues_[0].get(), blues_[1].get(), blues_[2].get()}; }

 private:
  double shownVolumeLevel() const;
  void glideVolumeFrom(double from, float toLevel);
  void showVolumeLevel(float level);
  void setKnobTouched(bool touched);
  void volumeSettled();
  void changed() const;

  Motion motion_;
  std::function<void()> animationsChanged_;
  LayerPtr scene_, fill_, knob_;
  std::array<LayerPtr, 3> caps_, blues_;
  double trackX_ = 0, trackWidth_ = 0;
  float demoLevel_ = 0.47f;
  std::unique_ptr<ui::RunLoopTimer> demoTimer_, settleTimer_;
  bool live_ = false;
  bool baselineKnown_ = false;
  float baseline_ = 0;
  bool mutedBaseline_ = false;
  bool dragging_ = false, settling_ = false, knobTouched_ = false;
};

}  // namespace ostrel::onboarding
