// The introduction window's plain arithmetic and decisions, kept apart from
// the views so they are tested without a window: the scale to the screen, the
// button row, the page dots, the balanced label width, the volume bar's
// levels and the disabled overlay's predicate.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "onboarding/Types.h"
#include "platform/ui/Geometry.h"

namespace ostrel::onboarding {

// The window's content space; everything inside scales with the window.
inline constexpr double kContentWidth = 900;
inline constexpr double kContentHeight = 720;

struct WindowScale {
  double scale = 1;
  ui::Size contentSize{kContentWidth, kContentHeight};
};
// The scale for a screen's visible area (none: no screen): at most 1, at
// least 0.6, 4 points of margin on each side; 1 without a usable area.
WindowScale windowScaleFor(std::optional<ui::Size> visibleArea);

// The fitted sizes of Back, Continue and Skip, and where they go.
struct ButtonFits {
  ui::Size back, next, skip;
};
struct ButtonFrames {
  ui::Rect back, next, skip;
};
ButtonFrames layoutButtonFrames(const ButtonFits& fits, bool rightToLeft);

// The page dots' circles (7 × 7, 16 apart, centred) in a view of `bounds`.
std::vector<ui::Rect> dotRects(unsigned count, ui::Size bounds);

// The narrowest whole width at which a wrapping text takes no more height
// than at `maxWidth`; `heightAt` measures the text at a width.
double balancedLabelWidth(const std::function<double(double width)>& heightAt, double maxWidth);

// The lowest level the bar shows, so it never looks empty.
inline constexpr double kMinimumShownLevel = 0.02;
// The glide between two shown levels: |Δ| / 0.4 s, within 0.12–0.35 s.
double volumeGlideDuration(double from, double to);
// The level under a drag at stage x: the bar's left edge is 354 in the
// scene, moved by the scene offset; clamped to 0–1. Nothing for no track.
std::optional<double> volumeDragLevel(double stageX, double sceneOffsetX, double trackX, double trackWidth);

// What the bar remembers of the real volume, and what one report does to it.
struct VolumeBarMemory {
  bool baselineKnown = false;
  float baseline = 0;
  bool mutedBaseline = false;
  bool live = false;       // the demonstration is over
  bool dragging = false;   // the user holds the knob
  bool settling = false;   // just released
};
struct VolumeBarUpdate {
  bool show = false;         // move the bar to `level`
  bool becomeLive = false;   // end the demonstration first (glide from where it is)
  float level = 0;           // 0 when muted
  int flashKey = -1;         // 0 F10, 1 F11, 2 F12; -1 none
};
// A known report of `volume` (clamped to 0–1) and `muted`.
VolumeBarUpdate noteVolumeReport(VolumeBarMemory& memory, float volume, bool muted);

// Whether the "Corvale is off" overlay covers the card.
struct OverlayFacts {
  bool ended = false;
  bool enableClickArmed = false;
  bool hasState = false;
  SlideKind kind = SlideKind::Welcome;
  bool volumeEnabled = true;
};
bool disabledOverlayWanted(const OverlayFacts& facts);

// Two sentences as one text: a space between them, none after "。".
std::string joinedSentences(const std::string& a, const std::string& b);
// The body, or the body and the hint joined when `showed`.
std::string bodyWithHint(const std::string& body, const std::string& hint, bool showed);

// Translation of a slide's scene on the stage: (0, 0) for the enable, device,
// level and launch-at-login slides, (70, 80) for the others.
ui::Point sceneOffsetForKind(SlideKind kind);

}  // namespace ostrel::onboarding
