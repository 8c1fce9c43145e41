// The live part of the window: the state from the application, the stage's
// clicks and drags handed to the slide shown, and the "Corvale is off" cover.
#include <algorithm>

#include "onboarding/OnboardingController.h"
#include "onboarding/internal/Arithmetic.h"

namespace ostrel::onboarding {

// --- State ---

void CorvaleOnboardingController::noteMenuState(std::shared_ptr<const CorvaleOnboardingState> s) {
  sequence_.check("CorvaleOnboardingController::noteMenuState");
  if (!s || ended_) return;
  // The old state is kept only to tell a change of startedQuietly from a repeat of it.
  const StateRef previous = state_;
  state_ = s;
  const SlideKind kind = currentKind();
  // The text is rewritten when the flag first appears: no state or false before, true now. A
  // following update that is still true leaves the text alone.
  if (s->startedQuietly && (!previous || !previous->startedQuietly) && (kind == SlideKind::DevicePair || kind == SlideKind::TryKeys)) {
    showBodyFor(kind);
  }

  // This runs after state_ is set because a rebuild pictures the menu from state_. It comes first
  // because it may replace the slide, and the later steps look up the current one.
  refreshMirrors();
  refreshPairPanel();
  refreshDisabledOverlay();
  refreshMenuLive();
  // The refreshes call into the slide and the application, so the flag is read again before the
  // slide is used.
  if (ended_) return;

  if (Slide* slide = slides_.current(); slide && slide->noteState(*s) && stageHost()) stageHost()->animationsChanged();
}

// --- Stage input ---

void CorvaleOnboardingController::stageClickedAt(ui::Point p) {
  sequence_.check("CorvaleOnboardingController::stageClickedAt");
  if (ended_) return;
  // Where areas overlap, the first one in the list wins; a click outside them is dropped.
  const auto it = std::find_if(stageTargets_.begin(), stageTargets_.end(),
                               [p](const StageTarget& t) { return t.rect.contains(p); });
  if (it == stageTargets_.end()) return;
  // A copy stays valid even if handling the click changes stageTargets_.
  const StageTarget target = *it;
  Slide* slide = slides_.current();
  if (!slide) return;
  switch (target.kind) {
    case TargetKind::F10:
    case TargetKind::F11:
    case TargetKind::F12:
    case TargetKind::VolumeKnob: slide->volumeTargetPressed(target.kind, p); break;
    case TargetKind::MixKey: {
      // The slide gets a bare pointer, so this reference keeps the application's object alive
      // during the call; it is null when the application has let go.
      auto actions = actions_.lock();
      if (slide->mixKeyClicked(target.argument, state_.get(), actions.get()) && stageHost()) {
        stageHost()->animationsChanged();
      }
      break;
    }
  }
}

void CorvaleOnboardingController::stageDraggedTo(ui::Point p) {
  if (ended_) return;
  if (Slide* slide = slides_.current()) slide->pointerDragged(p);
}

void CorvaleOnboardingController::stageReleased() {
  if (ended_) return;
  if (Slide* slide = slides_.current()) slide->pointerReleased();
}

bool CorvaleOnboardingController::stageBlocked() const { return offOverlay_.shown(); }

void CorvaleOnboardingController::windowDidChangeOcclusionState(bool visible) {
  if (!presented_ || ended_) return;
  if (Slide* slide = slides_.current()) slide->exposureChanged(visible);
}

// --- The off cover ---

void CorvaleOnboardingController::refreshDisabledOverlay() {
  // The cover goes first because the lent content asks whether the stage is blocked, which is read
  // from the cover.
  updateDisabledOverlay();
  refreshInfoForBlock();
}

void CorvaleOnboardingController::updateDisabledOverlay() {
  const Slide* slide = slides_.current();
  OverlayFacts facts;
  facts.ended = ended_;
  facts.enableClickArmed = slide && slide->holdsOffOverlay();
  facts.hasState = state_ != nullptr;
  facts.kind = currentKind();
  // With no state yet, volume control counts as on, and hasState carries the difference.
  facts.volumeEnabled = state_ ? state_->volumeEnabled : true;
  const bool wanted = disabledOverlayWanted(facts);
  // Each noted state comes through here, so an unchanged answer must not disturb the cover or the
  // live menu.
  if (wanted == offOverlay_.shown()) return;
  if (wanted) {
    // Live mode ends before the help is cancelled, since liveMenuLeft may show the tips card again
    // and that card must go too.
    exitMenuLive();
    cancelMenuHelp();
    std::weak_ptr<CorvaleOnboardingController> weak = weakSelf();
    if (card()) {
      offOverlay_.show(*card(), [weak] {
        if (auto c = weak.lock()) c->enableAgain();
      });
    }
  } else {
    offOverlay_.hide();
  }
  if (stageHost()) stageHost()->invalidateCursorRects();
}

void CorvaleOnboardingController::enableAgain() {
  if (ended_) return;
  // This only asks the application. The cover is not hidden here; it is judged again when the next
  // state is noted.
  if (auto a = actions_.lock()) a->onboardingEnableCorvale();
}

}  // namespace ostrel::onboarding
