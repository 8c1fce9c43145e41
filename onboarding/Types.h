// The stage's terms and primitives, spoken in the introduction's own
// namespace: every slide is drawn with them.
#pragma once

#include <cstdint>

#include "platform/ui/Stage.h"
#include "platform/ui/StageTerms.h"

namespace ostrel::onboarding {

using namespace ui::stage;

// The nine slides, in the order the window shows them.
enum class SlideKind : std::uint8_t {
  Welcome,
  Enable,
  DevicePair,
  TryKeys,
  LevelBalance,
  SwitchPairs,
  CheckMix,
  LaunchAtLogin,
  Finish,
};

// What a click on a stage target does: one volume key step (F10 to F12, as
// the step they stand for), grab the volume knob, or toggle a mix mode.
enum class TargetKind : std::uint8_t { F10, F11, F12, VolumeKnob, MixKey };

}  // namespace ostrel::onboarding
