// The live part of the slides: the state from the application, the
// try-the-keys volume bar, the stage's clicks and drags, the volume poll, the
// "Corvale is off" overlay and the two scripted clicks.
#include <algorithm>
#include <cmath>

#include "common/Localization.h"
#include "onboarding/OnboardingController.h"
#include "onboarding/internal/Arithmetic.h"
#include "platform/ui/Animation.h"

namespace ostrel::onboarding {

namespace {

std::string text(const char* key, const char* english) { return stdString(CRLKey(key, english)); }

constexpr double kOverlayFade = 0.22;

}  // namespace

// --- State ---

void CorvaleOnboardingController::noteMenuState(std::shared_ptr<const CorvaleOnboardingState> s) {
  sequence_.check("CorvaleOnboardingController::noteMenuState");
  if (!s || ended_) return;
  const StateRef previous = state_;
  state_ = s;
  const SlideKind kind = currentKind();
  if (s->startedQuietly && (!previous || !previous->startedQuietly) && (kind == SlideKind::DevicePair || kind == SlideKind::TryKeys)) {
    showBodyFor(kind);
  }
  if (enableClickArmed_ && s->volumeEnabled) {
    enableClickArmed_ = false;
    enableClickTimer_.reset();
  }

  refreshMirrors();
  refreshPairPanel();
  refreshDisabledOverlay();
  refreshMenuLive();
  if (ended_) return;

  if (Slide* slide = slides_.current(); slide && slide->noteState(*s) && stageHost()) stageHost()->animationsChanged();
  if (currentKind() == SlideKind::TryKeys) noteVolume(s->volumeScalar, s->muted, s->volumeKnown);
}

// --- Volume bar ---

void CorvaleOnboardingController::noteVolume(float volume, bool muted, bool known) {
  if (!known || ended_ || !volumeFill_ || !volumeKnob_ || currentKind() != SlideKind::TryKeys) return;
  VolumeBarMemory m{volumeBaselineKnown_, volumeBaseline_, mutedBaseline_, volumeLive_, volumeDragging_,
                    volumeSettling_};
  const VolumeBarUpdate u = noteVolumeReport(m, volume, muted);
  volumeBaselineKnown_ = m.baselineKnown;
  volumeBaseline_ = m.baseline;
  mutedBaseline_ = m.mutedBaseline;
  if (u.show) {
    if (u.becomeLive) {
      const double from = shownVolumeLevel();
      volumeLive_ = true;
      volumeDemoTimer_.reset();
      stopLayerTree(scene_.get());
      glideVolumeFrom(from, u.level);
    } else {
      showVolumeLevel(u.level);
    }
  }
  if (u.flashKey >= 0) flashKey(u.flashKey);
}

void CorvaleOnboardingController::startVolumeDemoEndAfter(double seconds) {
  volumeDemoTimer_ = makeTimer(dispatch::RunLoopMode::Common, seconds, 0, &CorvaleOnboardingController::endVolumeDemo);
}

void CorvaleOnboardingController::endVolumeDemo() {
  volumeDemoTimer_.reset();
  if (volumeLive_ || !volumeKnob_ || !volumeFill_) return;
  volumeLive_ = true;
  const double from = shownVolumeLevel();
  stopLayerTree(scene_.get());
  const float to = volumeBaselineKnown_ ? (mutedBaseline_ ? 0.0f : volumeBaseline_) : volumeDemoLevel_;
  glideVolumeFrom(from, to);
}

double CorvaleOnboardingController::shownVolumeLevel() const {
  if (!volumeKnob_ || !(volumeTrackWidth_ > 0)) return 0;
  double x = volumeKnob_->position().x;
  if (auto v = volumeKnob_->presentationValue("position.x")) {
    if (auto* d = std::get_if<double>(&*v)) x = *d;
  }
  return (x - volumeTrackX_) / volumeTrackWidth_;
}

void CorvaleOnboardingController::glideVolumeFrom(double from, float toLevel) {
  if (!volumeFill_ || !volumeKnob_) return;
  const double to = std::max<double>(kMinimumShownLevel, toLevel);
  ui::Transaction t;
  ui::Transaction::setDisableActions(true);
  volumeFill_->removeAnimation("volume.glide");
  volumeKnob_->removeAnimation("volume.glide");
  volumeFill_->setValue("transform.scale.x", to);
  volumeKnob_->setValue("position.x", volumeTrackX_ + volumeTrackWidth_ * to);
  if (motion_ == Motion::Full && std::fabs(to - from) > 0.001 && !volumeDragging_) {
    const double duration = volumeGlideDuration(from, to);
    volumeFill_->addAnimation(
        ui::LayerAnimation::basic("transform.scale.x", from, to, duration, kVolumeDemoCurve), "volume.glide");
    volumeKnob_->addAnimation(ui::LayerAnimation::basic("position.x", volumeTrackX_ + volumeTrackWidth_ * from,
                                                        volumeTrackX_ + volumeTrackWidth_ * to, duration,
                                                        kVolumeDemoCurve),
                              "volume.glide");
  }
  if (stageHost()) stageHost()->animationsChanged();
}

void CorvaleOnboardingController::showVolumeLevel(float level) {
  if (!volumeFill_ || !volumeKnob_) return;
  const auto running = volumeKnob_->animationKeys();
  if (std::find(running.begin(), running.end(), "volume.glide") != running.end()) {
    glideVolumeFrom(shownVolumeLevel(), level);
    return;
  }
  const double l = std::max<double>(kMinimumShownLevel, level);
  ui::Transaction t;
  ui::Transaction::setAnimationDuration(motion_ == Motion::Reduced || volumeDragging_ ? 0.0 : 0.06);
  volumeFill_->setValue("transform.scale.x", l);
  volumeKnob_->setValue("position.x", volumeTrackX_ + volumeTrackWidth_ * l);
  if (stageHost()) stageHost()->animationsChanged();
}

void CorvaleOnboardingController::setKnobTouched(bool touched) {
  if (!volumeKnob_ || touched == knobTouched_) return;
  knobTouched_ = touched;
  ui::Transaction t;
  ui::Transaction::setAnimationDuration(motion_ == Motion::Reduced ? 0.0 : 0.12);
  volumeKnob_->setBackgroundColor(touched ? ui::Color{1, 1, 1, 0.18} : ui::Color{1, 1, 1, 1});
  volumeKnob_->setBorderWidth(touched ? 1.0 : 0.5);
  volumeKnob_->setBorderColor(kInk.withAlpha(touched ? 0.28 : 0.14));
  volumeKnob_->setShadowOpacity(touched ? 0.12 : 0.25);
  volumeKnob_->setTransform(touched ? ui::LayerTransform{1.12, 1.12, 0, 0} : ui::LayerTransform::identity());
  if (stageHost()) stageHost()->animationsChanged();
}

void CorvaleOnboardingController::flashKey(int key) {
  if (key < 0 || key > 2 || motion_ == Motion::Reduced || !keyBlues_[key]) return;
  keyBlues_[key]->addAnimation(ui::LayerAnimation::basic("opacity", 1.0, 0.0, 0.35), "live.flash");
  if (stageHost()) stageHost()->animationsChanged();
}

void CorvaleOnboardingController::dragVolumeTo(ui::Point p) {
  const auto level = volumeDragLevel(p.x, sceneOffset_.x, volumeTrackX_, volumeTrackWidth_);
  if (!level) return;
  volumeDragLevel_ = static_cast<float>(*level);
  showVolumeLevel(volumeDragLevel_);
  if (auto a = actions_.lock()) a->onboardingSetVolumeScalar(volumeDragLevel_);
}

void CorvaleOnboardingController::volumeSettled() {
  volumeSettleTimer_.reset();
  if (!volumeSettling_) return;
  volumeSettling_ = false;
  if (volumeBaselineKnown_) showVolumeLevel(mutedBaseline_ ? 0.0f : volumeBaseline_);
}

// --- Stage input ---

void CorvaleOnboardingController::stageClickedAt(ui::Point p) {
  sequence_.check("CorvaleOnboardingController::stageClickedAt");
  if (ended_) return;
  const auto it = std::find_if(stageTargets_.begin(), stageTargets_.end(),
                               [p](const StageTarget& t) { return t.rect.contains(p); });
  if (it == stageTargets_.end()) return;
  const StageTarget target = *it;
  auto actions = actions_.lock();
  switch (target.kind) {
    case TargetKind::F10:
    case TargetKind::F11:
    case TargetKind::F12:
      endVolumeDemo();
      flashKey(static_cast<int>(target.kind));
      if (actions) actions->onboardingStepVolume(static_cast<VolumeStep>(target.kind));
      break;
    case TargetKind::VolumeKnob:
      volumeDragging_ = true;
      endVolumeDemo();
      volumeSettling_ = false;
      volumeSettleTimer_.reset();
      setKnobTouched(true);
      dragVolumeTo(p);
      break;
    case TargetKind::MixKey:
      if (Slide* slide = slides_.current();
          slide && slide->mixKeyClicked(target.argument, state_.get(), actions.get()) && stageHost()) {
        stageHost()->animationsChanged();
      }
      break;
    default:
      break;
  }
}

void CorvaleOnboardingController::stageDraggedTo(ui::Point p) {
  if (ended_ || !volumeDragging_) return;
  dragVolumeTo(p);
}

void CorvaleOnboardingController::stageReleased() {
  if (!volumeDragging_) return;
  volumeDragging_ = false;
  volumeSettling_ = true;
  setKnobTouched(false);
  if (ended_) return;
  volumeSettleTimer_ =
      makeTimer(dispatch::RunLoopMode::Default, 0.3, 0, &CorvaleOnboardingController::volumeSettled);
}

bool CorvaleOnboardingController::stageBlocked() const { return disabledOverlay_ != nullptr; }

// --- Volume poll ---

void CorvaleOnboardingController::startVolumeRefresh() {
  stopVolumeRefresh();
  if (ended_) return;
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  volumeRefreshTimer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, std::chrono::milliseconds(30), std::chrono::milliseconds(30), [weak] {
        auto c = weak.lock();
        if (!c || c->ended_ || c->currentKind() != SlideKind::TryKeys) return;
        if (auto a = c->actions_.lock()) a->onboardingRefreshVolume();
      },
      nullptr, std::chrono::milliseconds(5));
}

void CorvaleOnboardingController::stopVolumeRefresh() { volumeRefreshTimer_.reset(); }

void CorvaleOnboardingController::windowDidChangeOcclusionState(bool visible) {
  if (!presented_) return;
  if (visible) {
    if (!ended_ && currentKind() == SlideKind::TryKeys && !volumeRefreshTimer_) startVolumeRefresh();
  } else {
    stopVolumeRefresh();
  }
}

// --- Disabled overlay ---

void CorvaleOnboardingController::refreshDisabledOverlay() {
  updateDisabledOverlay();
  refreshInfoForBlock();
}

void CorvaleOnboardingController::updateDisabledOverlay() {
  OverlayFacts facts;
  facts.ended = ended_;
  facts.enableClickArmed = enableClickArmed_;
  facts.hasState = state_ != nullptr;
  facts.kind = currentKind();
  facts.volumeEnabled = state_ ? state_->volumeEnabled : true;
  const bool wanted = disabledOverlayWanted(facts);
  if (wanted && !disabledOverlay_) showDisabledOverlay();
  else if (!wanted && disabledOverlay_) hideDisabledOverlay();
}

void CorvaleOnboardingController::showDisabledOverlay() {
  exitMenuLive();
  cancelMenuHelp();
  const ui::Rect bounds = stageHost() && stageHost()->superview() ? stageHost()->superview()->bounds() : ui::Rect{};
  std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
  auto overlay = std::make_shared<CorvaleOnboardingDisabledView>(
      bounds, text("OnboardingDisabledTitle", "Corvale is off"),
      text("OnboardingDisabledBody", "Your keys control the Mac again. Switch Corvale back on to continue here."),
      text("OnboardingDisabledEnable", "Enable Corvale again"), [weak] {
        if (auto c = weak.lock()) c->enableAgain();
      });
  if (card()) card()->addSubview(overlay);
  disabledOverlay_ = overlay;
  if (motion_ == Motion::Full) {
    overlay->setOverlayAlpha(0);
    std::weak_ptr<CorvaleOnboardingDisabledView> weakOverlay = overlay;
    ui::Animation::run(std::chrono::milliseconds(std::lround(kOverlayFade * 1000)), ui::TimingCurve::easeInOut(),
                       [weakOverlay](double progress) {
                         if (auto o = weakOverlay.lock()) o->setOverlayAlpha(progress);
                       });
  }
  if (stageHost()) stageHost()->invalidateCursorRects();
}

void CorvaleOnboardingController::hideDisabledOverlay() {
  auto overlay = std::move(disabledOverlay_);
  disabledOverlay_.reset();
  if (!overlay) return;
  if (motion_ == Motion::Full) {
    ui::Animation::run(
        std::chrono::milliseconds(std::lround(kOverlayFade * 1000)), ui::TimingCurve::easeInOut(),
        [overlay](double progress) { overlay->setOverlayAlpha(1 - progress); },
        [overlay] { overlay->removeFromSuperview(); });
  } else {
    overlay->removeFromSuperview();
  }
  if (stageHost()) stageHost()->invalidateCursorRects();
}

void CorvaleOnboardingController::enableAgain() {
  if (ended_) return;
  if (auto a = actions_.lock()) a->onboardingEnableCorvale();
}

// --- Scripted clicks ---

void CorvaleOnboardingController::startEnableClickAfter(double seconds) {
  enableClickTimer_.reset();
  enableClickTimer_ =
      makeTimer(dispatch::RunLoopMode::Default, seconds, 0, &CorvaleOnboardingController::enableClickReached);
}

void CorvaleOnboardingController::startTargetClickAfter(double seconds) {
  targetClickTimer_.reset();
  targetClickTimer_ =
      makeTimer(dispatch::RunLoopMode::Default, seconds, 0, &CorvaleOnboardingController::targetClickReached);
}

void CorvaleOnboardingController::enableClickReached() {
  enableClickTimer_.reset();
  if (!enableClickArmed_) return;
  enableClickArmed_ = false;
  if (!ended_ && state_ && !state_->volumeEnabled) {
    if (auto a = actions_.lock()) a->onboardingAutoEnableCorvale();
  }
  refreshDisabledOverlay();
}

void CorvaleOnboardingController::targetClickReached() {
  targetClickTimer_.reset();
  if (!targetClickArmed_) return;
  targetClickArmed_ = false;
  if (ended_) return;
  auto a = actions_.lock();
  if (!a) return;
  if (auto item = a->onboardingAutoTargetItem()) a->onboardingSwitchToTargetItem(item);
}

}  // namespace ostrel::onboarding
