// The scenes of the level, switch-speakers and mix slides, and the live look
// the controller gives the last two when the real output changes. Each
// builder takes what it needs and hands back the layers the controller keeps.
// Main thread only.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "onboarding/internal/LiveSlides.h"
#include "onboarding/Types.h"

namespace ostrel::onboarding {

using LayerTriple = std::array<LayerPtr, 3>;

// --- Level slide ---

// Adds the "Pair level" fader picture with its track at x `trackX` and its top
// at `top`; answers the cap, whose animated y the pair demo reads.
LayerPtr addPairFaderTo(ui::Layer& parent, double trackX, double top, Motion motion);

struct LevelScene {
  LayerPtr scene;
  LayerPtr cap;
  LayerPtr levelCallout, balanceCallout;  // null without a panel
};
// The fader at `trackX`; with a panel (at `panelStageFrame`), the callouts
// under its first row's level slider and balance pivot.
LevelScene levelBalanceScene(double trackX, const ui::View* panel, const std::optional<ui::Rect>& panelStageFrame,
                             Motion motion);

// --- Switch-speakers slide ---

struct SwitchScene {
  LayerPtr scene;
  double scale = kSwitchScale;
  LayerPtr input;
  LayerPtr inputDashes;  // the running dashes masking the input's gradient
  LayerTriple paths;
  LayerPtr source, sourceSymbol;
  LayerPtr logo;
  LayerTriple logoBars;
  LayerTriple nodes;
  LayerPtr card;
  LayerTriple keys, keyBlues;
  ui::Rect curveLineFrame;
  LayerPtr curveBase, curveSpeaker;
  LayerPtr curveRun, curveReveal, curveKnob;
  LayerTriple curveWordText, curveWordOn, curveUnderline;
};
SwitchScene switchPairsScene(Motion motion);
// The level curve with its knob and words, centred on `cx`, into `parent`;
// stores its layers in `out`.
void addSwitchCurveTo(ui::Layer& parent, double cx, Motion motion, SwitchScene& out);
// The pair in use: node `liveIndex` lit (none when empty), the demonstration's
// cycles removed. Nothing for a scene without nodes.
void showLivePairOn(const SwitchScene& s, std::optional<int> liveIndex, Motion motion);

// --- Mix slide ---

struct MixTarget {
  ui::Rect rect;  // scene space
  int argument = 0;
};
struct MixScene {
  LayerPtr scene;
  LayerTriple labels, keys, keyBlues, graphics;
  LayerPtr liveLabel;
  std::vector<MixTarget> targets;  // kind 4: B, N and M grown by 2
};
MixScene checkMixScene(Motion motion);
// The real modes: the key highlights of those on, the graphic of `last` and
// its caption; the rotation's cycles removed (the waves keep pulsing).
// Nothing for a scene without keys.
void showLiveMixOn(const MixScene& s, const MixModesOn& modes, int last, Motion motion);

// Removes the animations whose key begins with "cycle." (this layer only).
void removeCycles(ui::Layer* layer);

}  // namespace ostrel::onboarding
