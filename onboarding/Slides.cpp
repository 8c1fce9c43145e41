/*
 * Runs the speaker and mix slides and the navigator that owns the slide on show. Each of the two
 * slides plays a demonstration until live_ is set; from then on its scene follows the reported
 * state, until a rebuild starts the demonstration again. The first state seen is kept as the entry
 * state: a report equal to it does not end the demonstration, and the mix slide compares with it
 * again on leaving to decide what to put back.
 */
#include "onboarding/Slides.h"

namespace ostrel::onboarding {

// --- Switch speakers ---

LayerPtr SwitchPairsSlide::buildScene(const SlideStage& stage) {
  sequence_.check("SwitchPairsSlide::buildScene");
  motion_ = stage.motion;
  // The pair in use when the slide was entered; a rebuild keeps it.
  if (entryLeft_ == 0 && stage.state) entryLeft_ = stage.state->outputLeft;
  live_ = false;
  scene_ = switchPairsScene(motion_);
  return scene_.scene;
}

bool SwitchPairsSlide::noteState(const CorvaleOnboardingState& state) {
  sequence_.check("SwitchPairsSlide::noteState");
  if (entryLeft_ == 0) entryLeft_ = state.outputLeft;
  // Once live, a return to the entry pair must still be drawn: with entry 1, a report of 3 goes
  // live, and a later 1 has to get past this test to be shown.
  if (!live_ && state.outputLeft == entryLeft_) return false;
  return showLivePair(state.outputLeft);
}

bool SwitchPairsSlide::showLivePair(std::uint32_t outputLeft) {
  // No node means no scene has been built; live_ then stays false.
  if (!scene_.nodes[0]) return false;
  live_ = true;
  showLivePairOn(scene_, livePairIndex(outputLeft), motion_);
  return true;
}

// --- Check your mix ---

LayerPtr CheckMixSlide::buildScene(const SlideStage& stage) {
  sequence_.check("CheckMixSlide::buildScene");
  motion_ = stage.motion;
  // The modes on entry; a rebuild keeps them.
  if (!entryKnown_ && stage.state) {
    entryKnown_ = true;
    entry_ = {stage.state->bassMode, stage.state->mono};
  }
  live_ = false;
  last_ = -1;
  scene_ = checkMixScene(motion_);
  for (const MixTarget& t : scene_.targets) {
    if (stage.addTarget) stage.addTarget(t.rect, TargetKind::MixKey, static_cast<std::uint32_t>(t.argument));
  }
  return scene_.scene;
}

bool CheckMixSlide::noteState(const CorvaleOnboardingState& state) {
  sequence_.check("CheckMixSlide::noteState");
  if (!entryKnown_) {
    entryKnown_ = true;
    entry_ = {state.bassMode, state.mono};
  }
  if (!live_ && MixState{state.bassMode, state.mono} == entry_) return false;
  return showLiveMix(&state);
}

bool CheckMixSlide::mixKeyClicked(std::uint32_t mode, const CorvaleOnboardingState* state, MixActions* actions) {
  sequence_.check("CheckMixSlide::mixKeyClicked");
  live_ = true;
  last_ = static_cast<int>(mode);
  if (actions) actions->onboardingToggleMix(static_cast<int>(mode));
  return showLiveMix(state);
}

void CheckMixSlide::restoreMixIfLeaving(const CorvaleOnboardingState* state, MixActions* actions) {
  sequence_.check("CheckMixSlide::restoreMixIfLeaving");
  // Without entry modes or a current state there is nothing to compare, so nothing is put back.
  if (!entryKnown_ || !state) return;
  const auto restore = mixRestoreFor(entry_, {state->bassMode, state->mono});
  if (restore && actions) {
    actions->onboardingRestoreBassMode(restore->bassMode, restore->restoreBass, restore->mono, restore->restoreMono);
  }
}

bool CheckMixSlide::showLiveMix(const CorvaleOnboardingState* state) {
  if (!scene_.keys[0]) return false;
  live_ = true;
  std::optional<MixState> now;
  if (state) now = MixState{state->bassMode, state->mono};
  // Inferred for this call only: a click and a build set the last mode.
  const int last = inferredMixMode(last_, entry_, now.value_or(MixState{}));
  showLiveMixOn(scene_, mixModesOn(now), last, motion_);
  return true;
}

// --- Navigator ---

bool SlideNavigator::enter(unsigned index, SlideKind kind) {
  sequence_.check("SlideNavigator::enter");
  // current_ is tested too because index_ starts at 0 and clear() leaves it unchanged: by index
  // alone, entering slide 0 first, or the same slide after clear(), would make nothing.
  if (current_ && index == index_) return false;
  // The slide left goes before the next is made: no two hold the stage.
  current_.reset();
  index_ = index;
  if (factory_) current_ = factory_(kind);
  return true;
}

void SlideNavigator::clear() {
  sequence_.check("SlideNavigator::clear");
  current_.reset();
}

}  // namespace ostrel::onboarding
