// The arithmetic of the three live slides (level, switch speakers, mix): the
// pair panel's layout, the pair demo's level, the switch scene's design grid
// and curve, and the mix modes kept and put back. Plain functions, no layers.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "onboarding/internal/MenuStageTypes.h"
#include "settings/Settings.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Layer.h"

namespace ostrel::ui {
class Menu;
}

namespace ostrel::menu {
class CorvaleOutputPairMenuRow;
}

namespace ostrel::onboarding {

// --- Level slide: the fader picture beside the pair panel ---

// The fader's track runs from y 124 (level 1) to y 300 (level 0).
inline constexpr double kPairFaderTop = 124;
inline constexpr double kPairFaderTrackLength = 176;
// The fader's x when there is no panel.
inline constexpr double kPairFaderDefaultX = 96;

struct PairPanelLayout {
  double a = 0, b = 0;  // the fader picture's extent left and right of its track
  double width = 0;     // a + b
  double gap = 0;       // between the picture and the panel
  double left = 0;      // the picture's left edge
  double trackX = 0;    // the fader track's x
  ui::Rect panelFrame;  // stage space, y down
};
// Fader and a panel of `panelWidth` × `panelHeight` centred together on the
// stage; `labelWidth` is the width of the fader's "Pair level" label.
PairPanelLayout pairPanelLayout(double labelWidth, double panelWidth, double panelHeight);

// The fader level shown by a cap at `capY` (stage space).
double pairFaderLevel(double capY);
// The percent a level shows: rounded, 0 below 1, at most 100.
std::int64_t pairDemoPercent(double level);

// The row the pair demo drives: the last whose item is on, else the first;
// null for none.
std::shared_ptr<menu::CorvaleOutputPairMenuRow> pairDemoRow(
    const std::vector<std::pair<std::shared_ptr<menu::CorvaleOutputPairMenuRow>, bool>>& rowsAndOn);

// One line per item "%p|%@|%ld|%d\n" (identity, title, state, enabled); empty
// for no menu.
std::string pairMenuSignature(const ui::Menu* menu);

// The view's centre x in stage space: panel origin + row origin + view centre.
struct LevelCalloutCentres {
  double level = 0, balance = 0;
};
// Centres of the level and balance callouts under the panel's first pair row
// (its last slider and last balance pivot); falls back to the panel's middle
// and 90 points left of its right edge.
LevelCalloutCentres levelCalloutCentres(const ui::View* panel, const ui::Rect& panelStageFrame);

// --- Switch-speakers slide ---

inline constexpr double kSwitchScale = 0.78;
// Design point to scene point.
ui::Point switchDesignPoint(double x, double y);
// Design rectangle to scene rectangle.
ui::Rect switchDesignRect(double x, double y, double w, double h);
// The level along the curve at horizontal fraction q (smoothstep fall and rise).
double switchCurveLevel(double q);
// The knob's "position.y" cycle: 103 values and key times.
struct KnobKeyframes {
  std::vector<double> values, keyTimes;
};
KnobKeyframes switchKnobKeyframes();
// The card's bottom row: fn, ⌃, ⌥, ⌘ and the space bar between x 12 and 258
// with gaps of 3, widths 13 : 23 : 23 : 23 : 52.
struct KeyRowSlot {
  double x = 0, width = 0;
};
std::vector<KeyRowSlot> switchBottomRow();
// The live node for a left output channel: 0, 1, 2 for 1, 3, 5.
std::optional<int> livePairIndex(std::uint32_t leftChannel);

// --- Mix slide ---

// What leaving the mix slide sends the application.
struct MixRestore {
  BassMode bassMode = BassMode::off;
  bool restoreBass = false;
  bool mono = false;
  bool restoreMono = false;
  bool operator==(const MixRestore&) const = default;
};
// Nothing when both already match the entry (a bass mode above 2 at entry is
// never put back).
std::optional<MixRestore> mixRestoreFor(const MixState& entry, const MixState& now);
// The mode to show as touched: `last` when set, else Mono when mono moved
// since entry, else Bass Night when on, else Bass Focus.
int inferredMixMode(int last, const MixState& entry, const MixState& now);
// Bass Focus, Bass Night and Mono on or off.
struct MixModesOn {
  bool on[3] = {false, false, false};
};
MixModesOn mixModesOn(const std::optional<MixState>& now);

// The caption runs: title (18 bold ink), "  ·  " (18 semibold grey) and keys
// (18 semibold blue).
std::vector<ui::TextRun> shortcutLabel(const std::string& title, const std::string& keys);
// Puts shortcutLabel on a text layer, centred, right to left in such languages.
void applyShortcutLabel(ui::Layer& layer, const std::string& title, const std::string& keys);

}  // namespace ostrel::onboarding
