/*
 * Runs a volume bar's fill and knob through two phases: a scene-wide demonstration, then the
 * reported volume. A timer, a volume report or a grab ends the demonstration, and live_ marks that
 * this has happened. Reports go through noteVolumeReport, which decides whether to move the bar or
 * flash a cap; the layers then glide or take a short step. A drag must begin with grab, because
 * dragVolumeTo and release do nothing unless dragging_ is set.
 */
#include "onboarding/VolumeBar.h"

#include <algorithm>
#include <cmath>

#include "onboarding/internal/Arithmetic.h"

namespace ostrel::onboarding {

namespace {

// The demonstration runs on the whole scene; it ends everywhere at once.
void stopTree(ui::Layer* layer) {
  if (!layer) return;
  layer->removeAllAnimations();
  for (const auto& sub : layer->sublayers()) stopTree(sub.get());
}

std::unique_ptr<ui::RunLoopTimer> onceAfter(dispatch::RunLoopMode mode, double seconds, std::function<void()> fire) {
  // Rounds to whole milliseconds, so 0.3 s becomes 300 ms; a negative delay fires as soon as
  // possible.
  const auto ms = std::chrono::milliseconds(std::lround(std::max(0.0, seconds) * 1000));
  return ui::RunLoopTimer::create(mode, ms, std::chrono::milliseconds(0), std::move(fire));
}

}  // namespace

VolumeBar::VolumeBar(const TryKeysPicture& picture, Motion motion, std::function<void()> animationsChanged)
    : motion_(motion),
      animationsChanged_(std::move(animationsChanged)),
      scene_(picture.scene),
      fill_(picture.fill),
      knob_(picture.knob),
      caps_(picture.caps),
      blues_(picture.blues),
      trackX_(picture.trackX),
      trackWidth_(picture.trackWidth),
      demoLevel_(static_cast<float>(picture.demoLevel)) {}

void VolumeBar::changed() const {
  if (animationsChanged_) animationsChanged_();
}

void VolumeBar::startVolumeDemoEndAfter(double seconds) {
  // The timer dies with the bar, so it may call back into it.
  demoTimer_ = onceAfter(dispatch::RunLoopMode::Common, seconds, [this] { endVolumeDemo(); });
}

void VolumeBar::endVolumeDemo() {
  demoTimer_.reset();
  // Once live, a further call only drops the timer, so grab can call this every time.
  if (live_ || !knob_ || !fill_) return;
  live_ = true;
  // Read the knob's on-screen place before stopTree removes the animations; afterwards only the
  // model position would be left to glide from.
  const double from = shownVolumeLevel();
  stopTree(scene_.get());
  const float to = baselineKnown_ ? (mutedBaseline_ ? 0.0f : baseline_) : demoLevel_;
  glideVolumeFrom(from, to);
}

void VolumeBar::noteVolume(float volume, bool muted) {
  if (!fill_ || !knob_) return;
  // The decision works on a copy. Only the three baseline fields are taken back; live_ is set
  // below, after the start of the glide has been read.
  VolumeBarMemory m{baselineKnown_, baseline_, mutedBaseline_, live_, dragging_, settling_};
  const VolumeBarUpdate u = noteVolumeReport(m, volume, muted);
  baselineKnown_ = m.baselineKnown;
  baseline_ = m.baseline;
  mutedBaseline_ = m.mutedBaseline;
  if (u.show) {
    if (u.becomeLive) {
      const double from = shownVolumeLevel();
      live_ = true;
      demoTimer_.reset();
      stopTree(scene_.get());
      glideVolumeFrom(from, u.level);
    } else {
      showVolumeLevel(u.level);
    }
  }
  if (u.flashKey >= 0) flashKey(u.flashKey);
}

// Inverts the placing of the knob, position = trackX_ + trackWidth_ * level, preferring the
// animated position to the model's. With a track at 100 that is 200 wide, a knob at 150 gives
// 0.25. A track without width gives 0 instead of a division by zero.
double VolumeBar::shownVolumeLevel() const {
  if (!knob_ || !(trackWidth_ > 0)) return 0;
  double x = knob_->position().x;
  if (auto v = knob_->presentationValue("position.x")) {
    if (auto* d = std::get_if<double>(&*v)) x = *d;
  }
  return (x - trackX_) / trackWidth_;
}

void VolumeBar::glideVolumeFrom(double from, float toLevel) {
  if (!fill_ || !knob_) return;
  // Level 0 is drawn as 0.02, which puts the knob 4 points into a 200 point track.
  const double to = std::max<double>(kMinimumShownLevel, toLevel);
  ui::Transaction t;
  ui::Transaction::setDisableActions(true);
  fill_->removeAnimation("volume.glide");
  knob_->removeAnimation("volume.glide");
  // The model takes the final values first, so the bar stays there when the glide ends or is
  // skipped for reduced motion, a drag or a tiny change.
  fill_->setValue("transform.scale.x", to);
  knob_->setValue("position.x", trackX_ + trackWidth_ * to);
  if (motion_ == Motion::Full && std::fabs(to - from) > 0.001 && !dragging_) {
    const double duration = volumeGlideDuration(from, to);
    fill_->addAnimation(ui::LayerAnimation::basic("transform.scale.x", from, to, duration, kVolumeDemoCurve),
                        "volume.glide");
    knob_->addAnimation(ui::LayerAnimation::basic("position.x", trackX_ + trackWidth_ * from,
                                                  trackX_ + trackWidth_ * to, duration, kVolumeDemoCurve),
                        "volume.glide");
  }
  changed();
}

void VolumeBar::showVolumeLevel(float level) {
  if (!fill_ || !knob_) return;
  const auto running = knob_->animationKeys();
  if (std::find(running.begin(), running.end(), "volume.glide") != running.end()) {
    // A running glide would cover a new model value, so it is replaced by one that starts where
    // the knob is now.
    glideVolumeFrom(shownVolumeLevel(), level);
    return;
  }
  const double l = std::max<double>(kMinimumShownLevel, level);
  ui::Transaction t;
  // No duration during a drag, so the knob keeps up with the pointer.
  ui::Transaction::setAnimationDuration(motion_ == Motion::Reduced || dragging_ ? 0.0 : 0.06);
  fill_->setValue("transform.scale.x", l);
  knob_->setValue("position.x", trackX_ + trackWidth_ * l);
  changed();
}

void VolumeBar::setKnobTouched(bool touched) {
  if (!knob_ || touched == knobTouched_) return;
  knobTouched_ = touched;
  ui::Transaction t;
  ui::Transaction::setAnimationDuration(motion_ == Motion::Reduced ? 0.0 : 0.12);
  knob_->setBackgroundColor(touched ? ui::Color{1, 1, 1, 0.18} : ui::Color{1, 1, 1, 1});
  knob_->setBorderWidth(touched ? 1.0 : 0.5);
  knob_->setBorderColor(kInk.withAlpha(touched ? 0.28 : 0.14));
  knob_->setShadowOpacity(touched ? 0.12 : 0.25);
  knob_->setTransform(touched ? ui::LayerTransform{1.12, 1.12, 0, 0} : ui::LayerTransform::identity());
  changed();
}

void VolumeBar::flashKey(int key) {
  if (key < 0 || key > 2 || motion_ == Motion::Reduced || !blues_[key]) return;
  // Only the animation touches the opacity; the cap returns to its model value after 0.35 s.
  blues_[key]->addAnimation(ui::LayerAnimation::basic("opacity", 1.0, 0.0, 0.35), "live.flash");
  changed();
}

void VolumeBar::grab() {
  // Set before endVolumeDemo, so that its glide jumps to the level instead of animating under the
  // user's hand.
  dragging_ = true;
  endVolumeDemo();
  settling_ = false;
  settleTimer_.reset();
  setKnobTouched(true);
}

std::optional<float> VolumeBar::dragVolumeTo(double stageX, double sceneOffsetX) {
  if (!dragging_) return std::nullopt;
  const auto level = volumeDragLevel(stageX, sceneOffsetX, trackX_, trackWidth_);
  if (!level) return std::nullopt;
  const auto written = static_cast<float>(*level);
  showVolumeLevel(written);
  // The level to write lacks the drawn minimum: at the left end this answers 0 while the bar shows
  // 0.02.
  return written;
}

void VolumeBar::release() {
  if (!dragging_) return;
  dragging_ = false;
  settling_ = true;
  setKnobTouched(false);
  settleTimer_ = onceAfter(dispatch::RunLoopMode::Default, 0.3, [this] { volumeSettled(); });
}

void VolumeBar::volumeSettled() {
  settleTimer_.reset();
  if (!settling_) return;
  settling_ = false;
  // Reports that came during the drag kept the baseline current, so the bar now takes the latest
  // one. Without a report it stays where it was released.
  if (baselineKnown_) showVolumeLevel(mutedBaseline_ ? 0.0f : baseline_);
}

}  // namespace ostrel::onboarding
