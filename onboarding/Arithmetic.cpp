/*
 * Works out numbers for the introduction's window: scale, button and dot positions, label widths,
 * volume bar motion and the text under a slide. The functions keep no state of their own. Only
 * noteVolumeReport carries memory between calls, in a struct the caller owns and passes to every
 * report. Layout is in unscaled content points, and windowScaleFor gives the factor and the
 * rounded size for the screen.
 */
#include "onboarding/internal/Arithmetic.h"

#include <algorithm>
#include <cmath>

namespace ostrel::onboarding {

WindowScale windowScaleFor(std::optional<ui::Size> visibleArea) {
  WindowScale result;
  // No screen keeps scale 1 (its stand-in area would shrink the window a little).
  if (!visibleArea) return result;
  const ui::Size area = *visibleArea;
  // NaN areas count as unusable too.
  if (!(area.width > 0) || !(area.height > 0)) return result;
  // Leaves 8 points spare each way and never enlarges. The 0.6 floor below wins over fitting, so
  // on a very small area the window can be larger than the screen.
  double s = std::min({1.0, (area.width - 8) / kContentWidth, (area.height - 8) / kContentHeight});
  if (!(s >= 0.6)) s = 0.6;
  result.scale = s;
  // std::round takes halves away from zero.
  result.contentSize = {std::round(kContentWidth * s), std::round(kContentHeight * s)};
  return result;
}

ButtonFrames layoutButtonFrames(const ButtonFits& fits, bool rightToLeft) {
  ButtonFrames f;
  const double backWidth = std::max(90.0, fits.back.width + 10);
  const double nextWidth = std::max(110.0, fits.next.width + 18);
  // Right-to-left swaps the sides: a back label 70 wide gets the minimum 90, so x is 32, or 778
  // when mirrored.
  f.back = {rightToLeft ? 868 - backWidth : 32, 660, backWidth, fits.back.height};
  f.next = {rightToLeft ? 32 : 868 - nextWidth, 660, nextWidth, fits.next.height};
  f.skip = {rightToLeft ? 24 : 876 - fits.skip.width, 12, fits.skip.width, fits.skip.height};
  return f;
}

std::vector<ui::Rect> dotRects(unsigned count, ui::Size bounds) {
  std::vector<ui::Rect> dots;
  // Needed before the subtraction below: count is unsigned, so 0 - 1 would wrap.
  if (count == 0) return dots;
  const double gaps = (count - 1) * 9.0;
  const double rowWidth = count * 7.0 + gaps;
  const double x0 = (bounds.width - rowWidth) / 2;
  const double y = (bounds.height - 7) / 2;
  for (unsigned i = 0; i < count; ++i) dots.push_back({x0 + 16.0 * i, y, 7, 7});
  return dots;
}

double balancedLabelWidth(const std::function<double(double)>& heightAt, double maxWidth) {
  if (!heightAt || !(maxWidth > 0)) return maxWidth;
  const double h0 = heightAt(maxWidth);
  double hi = std::floor(maxWidth);
  // Rounding down may itself cost a line; then the full width stays.
  if (heightAt(hi) > h0) return maxWidth;
  if (hi <= 1) return hi;
  double lo = 0;
  // Binary search for the narrowest whole width that is no taller than h0. hi always fits and lo
  // is too narrow, which relies on height never growing with width.
  while (hi - lo > 1) {
    const double mid = std::floor((lo + hi) / 2);
    if (heightAt(mid) > h0) lo = mid;
    else hi = mid;
  }
  return hi;
}

double volumeGlideDuration(double from, double to) {
  // A change of 0.1 takes 0.25 s; the limits apply below 0.048 and above 0.14.
  return std::clamp(std::fabs(to - from) / 0.4, 0.12, 0.35);
}

std::optional<double> volumeDragLevel(double stageX, double sceneOffsetX, double trackX, double trackWidth) {
  if (!(trackWidth > 0) || !std::isfinite(stageX)) return std::nullopt;
  const double level = (stageX - sceneOffsetX - 354 - trackX) / trackWidth;
  return std::clamp(level, 0.0, 1.0);
}

VolumeBarUpdate noteVolumeReport(VolumeBarMemory& m, float volume, bool muted) {
  VolumeBarUpdate update;
  // An unknown (NaN) level is no report.
  if (std::isnan(volume)) return update;
  const float v = std::clamp(volume, 0.0f, 1.0f);
  // The first report, and those during a drag or settling, only move the baseline, so they show
  // nothing now or when repeated later.
  if (!m.baselineKnown || m.dragging || m.settling) {
    m.baselineKnown = true;
    m.baseline = v;
    m.mutedBaseline = muted;
    return update;
  }
  const bool changed = std::fabs(v - m.baseline) > 0.001f;
  const bool muteChanged = muted != m.mutedBaseline;
  // Baseline stays put here, so tiny steps add up until they pass 0.001. Once live, even an
  // unchanged report shows, but without a flash key.
  if (!changed && !muteChanged && !m.live) return update;
  // Must precede the baseline update, which would lose the direction. A mute change outranks it.
  const int key = muteChanged ? 0 : (v < m.baseline ? 1 : 2);
  m.baseline = v;
  m.mutedBaseline = muted;
  update.show = true;
  update.level = muted ? 0.0f : v;
  update.becomeLive = !m.live;
  m.live = true;
  if (changed || muteChanged) update.flashKey = key;
  return update;
}

bool disabledOverlayWanted(const OverlayFacts& f) {
  return !f.ended && !f.enableClickArmed && f.hasState && f.kind != SlideKind::Welcome && f.kind != SlideKind::Finish && !f.volumeEnabled;
}

std::string joinedSentences(const std::string& a, const std::string& b) {
  static const std::string kIdeographicStop = "\xE3\x80\x82";  // "。"
  // The size test comes first, as a shorter string would make the start position wrap.
  const bool endsWithStop =
      a.size() >= kIdeographicStop.size() && a.compare(a.size() - kIdeographicStop.size(), std::string::npos,
                                                       kIdeographicStop) == 0;
  return endsWithStop ? a + b : a + " " + b;
}

std::string bodyWithHint(const std::string& body, const std::string& hint, bool showed) {
  return showed ? joinedSentences(body, hint) : body;
}

ui::Point sceneOffsetForKind(SlideKind kind) {
  switch (kind) {
    case SlideKind::Enable:
    case SlideKind::DevicePair:
    case SlideKind::LevelBalance:
    case SlideKind::LaunchAtLogin: return {0, 0};
    default: return {70, 80};
  }
}

}  // namespace ostrel::onboarding
