// The pictures of the welcome, try-the-keys and finish slides and the pure
// rules the menu slides aim their pointer by. Each builder takes what it
// reads as parameters and returns a new scene layer (stage coordinates,
// before the controller's scene offset). Main thread only.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "onboarding/OnboardingState.h"
#include "onboarding/Types.h"

namespace ostrel::ui {
class MenuItem;
}

namespace ostrel::onboarding {

// --- Rows of a menu picture ---

// Where the pointer and a click ring aim at `row` of a shown panel: 90 points
// (at the panel's scale) into the row, on its centre line; the panel's top
// centre when there is no such row or it has no rectangle.
ui::Point rowPoint(const std::vector<ui::Rect>& rowRects, const ui::Rect& frame, double scale,
                   std::optional<std::size_t> row);

// The position of `item` (the same object) among a mirror's items, kept only
// when the mirror has a row rectangle there.
std::optional<std::size_t> mirrorItemIndex(const std::vector<std::shared_ptr<ui::MenuItem>>& items,
                                           const std::vector<ui::Rect>& rowFrames,
                                           const ui::MenuItem* item);

// The first item that is switched on and has a row; nothing when none is.
std::optional<std::size_t> mirrorSelectedIndex(
    const std::vector<std::shared_ptr<ui::MenuItem>>& items,
    const std::vector<ui::Rect>& rowFrames);

// --- Try the keys ---

// What the state says about the output's volume (absent: no state yet).
struct VolumeReading {
  bool known = false;
  bool muted = false;
  double scalar = 0;
};

// The demonstration's press times in seconds, and its cycle.
inline constexpr std::array<double, 6> kVolumeDemoPresses{0.4, 1.0, 1.6, 2.6, 3.2, 3.8};
inline constexpr double kVolumeDemoCycle = 4.8;

// The three caps, by index: label, speaker waves (−1 slashed), stage target
// kind (the volume step) and frame.
struct KeyCapRow {
  const char* label;
  int waves;
  int kind;
  ui::Rect frame;
};
inline constexpr std::array<KeyCapRow, 3> kKeyCaps{{
    {"F10", -1, 0, {56, 112, 78, 66}},
    {"F11", 1, 1, {148, 112, 78, 66}},
    {"F12", 3, 2, {240, 112, 78, 66}},
}};
inline constexpr int kKnobTargetKind = 3;
inline constexpr ui::Rect kSoundBarFrame{354, 104, 296, 82};
inline constexpr double kVolumeTrackX = 36;
inline constexpr double kVolumeTrackWidth = 210;

// The demonstration the bar plays from the state's level.
struct VolumeDemoPlan {
  double level = 0.47;           // the level the scene starts from
  double shown = 0.47;           // what the bar shows for it (never below 0.02)
  bool upwardFirst = true;       // F12 first, else F11
  double step = 0.12;            // per press, negative when downward first
  std::vector<double> keyTimes;  // 14 fractions of the cycle, ascending
  std::vector<int> counts;       // steps taken at each key time
  // The bar's level at key time i.
  double levelAt(std::size_t i) const { return shown + counts[i] * step; }
};
// No reading, an unknown volume or one that is not a number start at 0.47;
// muted starts at 0; a level outside 0…1 is clamped.
VolumeDemoPlan volumeDemoPlan(const std::optional<VolumeReading>& reading);
// The reading a state gives; nothing without a state.
std::optional<VolumeReading> volumeReadingOf(const CorvaleOnboardingState* state);

// A rectangle the controller makes clickable (scene coordinates).
struct SceneTarget {
  ui::Rect rect;
  int kind = 0;
  long argument = 0;
};

// The try-the-keys scene and the layers the controller keeps to run the bar.
struct TryKeysPicture {
  LayerPtr scene;
  std::array<LayerPtr, 3> caps, blues;
  LayerPtr fill, knob;
  double trackX = kVolumeTrackX;
  double trackWidth = kVolumeTrackWidth;
  double demoLevel = 0.47;
  std::vector<SceneTarget> targets;  // the three caps, then the knob's band
};
TryKeysPicture tryKeysScene(const std::optional<VolumeReading>& reading, Motion motion);

// --- Welcome and finish ---

LayerPtr welcomeScene(Motion motion);
LayerPtr finishScene(Motion motion);

// --- Launch at login ---

// After this many seconds of slide 7 the tooltips row goes dark.
inline constexpr double kTipsRowDark = 5.4;
// The tooltips help card runs only on a first showing of its row with full
// motion, built before the row goes dark.
bool tipsCardArmed(bool rowPresent, Motion motion, double elapsedAtBuild);

}  // namespace ostrel::onboarding
