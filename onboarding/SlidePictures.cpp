/*
 * Draws the keys, welcome and finish pictures as layer trees and holds small helpers for finding
 * rows in a mirrored menu. For the keys picture, a volume reading becomes a VolumeDemoPlan, whose
 * times and press counts drive the fill and knob while the same press times drive the key caps.
 * Each picture sets its layers' resting values and hands the motion setting to the animation
 * helpers. The returned structure also carries the layers and click targets the caller needs
 * later.
 */
#include "onboarding/internal/SlidePictures.h"

#include <algorithm>
#include <cmath>

#include "common/Localization.h"
#include "onboarding/internal/MenuStageTypes.h"
#include "platform/ui/Menu.h"

namespace ostrel::onboarding {

namespace {

ui::Color white(double alpha = 1) {
  return {1, 1, 1, alpha};
}

// A starting value that never animates by itself.
void setModel(ui::Layer& layer, const std::string& keyPath, const ui::LayerValue& value) {
  // Must stay in scope during setValue(): actions are switched off for this transaction only.
  ui::Transaction t;
  ui::Transaction::setDisableActions(true);
  layer.setValue(keyPath, value);
}

// One key cap with its blue highlight, both holding the glyph and label.
LayerPtr keyCap(const KeyCapRow& row, LayerPtr& highlight) {
  auto cap = boxLayer(row.frame, 9, white());
  cap->setBorderWidth(0.5);
  cap->setBorderColor(kInk.withAlpha(0.14));
  softShadow(*cap, 0, 2, 0.1);
  highlight = ui::Layer::make(ui::LayerKind::Gradient);
  // In the cap's own coordinates, so the origin is zero and not the cap's place on the stage.
  highlight->setFrame({0, 0, row.frame.width, row.frame.height});
  highlight->setCornerRadius(9);
  highlight->setGradient({rgb255(88, 170, 255), kAccentBlue});
  setModel(*highlight, "opacity", 0.0);
  auto letter = [&row](ui::Layer& on, ui::Color glyph, ui::Color label) {
    on.addSublayer(speakerGlyph(row.waves, 18, glyph, {24, 23, 30, 22}));
    on.addSublayer(textLayer(row.label, 10, ui::FontWeight::Semibold, label,
                             ui::TextAlignment::Left, {7, 5, 68, 13}));
  };
  // Drawn twice because the highlight lies on top of the cap and would hide its dark glyph and
  // label; the white copy appears with the highlight.
  letter(*cap, kInk.withAlpha(0.82), kInk.withAlpha(0.45));
  letter(*highlight, white(), white());
  cap->addSublayer(highlight);
  return cap;
}

}  // namespace

// The point is 90 scaled units into the row, at half its height: a row at x 20, y 100, height 24
// and scale 0.5 gives (65, 112). A missing, out-of-range or null row falls back to the middle of
// the frame's top edge.
ui::Point rowPoint(const std::vector<ui::Rect>& rowRects, const ui::Rect& frame, double scale,
                   std::optional<std::size_t> row) {
  if (row && *row < rowRects.size() && !isNullRect(rowRects[*row])) {
    const ui::Rect& r = rowRects[*row];
    return {r.x + 90 * scale, r.y + r.height / 2};
  }
  return {frame.x + frame.width / 2, frame.y};
}

// Items are compared by identity, not by title. The first match decides: if it has no usable frame
// the answer is none, so a returned index is valid in both lists.
std::optional<std::size_t> mirrorItemIndex(const std::vector<std::shared_ptr<ui::MenuItem>>& items,
                                           const std::vector<ui::Rect>& rowFrames,
                                           const ui::MenuItem* item) {
  if (!item) return std::nullopt;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].get() != item) continue;
    if (i < rowFrames.size() && !isNullRect(rowFrames[i])) return i;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::size_t> mirrorSelectedIndex(
    const std::vector<std::shared_ptr<ui::MenuItem>>& items,
    const std::vector<ui::Rect>& rowFrames) {
  // The lists may differ in length; only indexes present in both are looked at. A selected item
  // without a frame is passed over and the search goes on.
  const std::size_t n = std::min(items.size(), rowFrames.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (items[i] && items[i]->state() == ui::ItemState::On && !isNullRect(rowFrames[i])) return i;
  }
  return std::nullopt;
}

VolumeDemoPlan volumeDemoPlan(const std::optional<VolumeReading>& reading) {
  VolumeDemoPlan plan;
  if (reading && reading->known) {
    // Mute is asked first, so a muted device starts at 0 whatever its scalar says. An unknown or
    // NaN reading leaves the plan's default level, as clamping would not remove a NaN.
    if (reading->muted) {
      plan.level = 0;
    } else if (!std::isnan(reading->scalar)) {
      plan.level = std::clamp(reading->scalar, 0.0, 1.0);
    }
  }
  // Keeps a sliver of the fill visible at level 0; plan.level itself stays 0.
  plan.shown = std::max(0.02, plan.level);
  // Three steps of 0.12 make 0.36, so 0.64 is the highest start that can go up without passing 1.
  // A higher start goes down first: 0.7 reaches 0.34.
  plan.upwardFirst = plan.level <= 0.64;
  plan.step = plan.upwardFirst ? 0.12 : -0.12;
  plan.keyTimes.push_back(0);
  plan.counts.push_back(0);
  int n = 0;
  for (std::size_t i = 0; i < kVolumeDemoPresses.size(); ++i) {
    const double p = kVolumeDemoPresses[i];
    // Two key times per press: the old count holds until 0.02 after the press, and the new one is
    // reached at 0.3. With six presses the counts run 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 1, 1, 0, 0,
    // ending where they began so that the cycle repeats without a jump.
    plan.keyTimes.push_back((p + 0.02) / kVolumeDemoCycle);
    plan.counts.push_back(n);
    n += i < 3 ? 1 : -1;
    plan.keyTimes.push_back((p + 0.3) / kVolumeDemoCycle);
    plan.counts.push_back(n);
  }
  plan.keyTimes.push_back(1);
  plan.counts.push_back(0);
  return plan;
}

std::optional<VolumeReading> volumeReadingOf(const CorvaleOnboardingState* state) {
  if (!state) return std::nullopt;
  return VolumeReading{state->volumeKnown, state->muted, state->volumeScalar};
}

TryKeysPicture tryKeysScene(const std::optional<VolumeReading>& reading, Motion motion) {
  TryKeysPicture out;
  out.scene = lightStage();
  for (std::size_t i = 0; i < kKeyCaps.size(); ++i) {
    out.caps[i] = keyCap(kKeyCaps[i], out.blues[i]);
    out.scene->addSublayer(out.caps[i]);
    out.targets.push_back({kKeyCaps[i].frame, kKeyCaps[i].kind, 0});
  }

  const ui::Rect barFrame = kSoundBarFrame;
  auto bar = boxLayer(barFrame, 18, white(0.94));
  bar->setBorderWidth(0.5);
  bar->setBorderColor(kInk.withAlpha(0.1));
  softShadow(*bar, 18, 8, 0.16);
  bar->addSublayer(textLayer(stdString(CRLKey("OnboardingSoundTitle", "Sound")), 13,
                             ui::FontWeight::Bold, kInk.withAlpha(0.9), ui::TextAlignment::Left,
                             {16, 13, 200, 17}));
  bar->addSublayer(symbolLayer("speaker.fill", 11, kInk.withAlpha(0.55), {14, 45, 14, 16}));
  auto track = boxLayer({kVolumeTrackX, 51, kVolumeTrackWidth, 4}, 2, kInk.withAlpha(0.12));
  auto fill = boxLayer({0, 0, kVolumeTrackWidth, 4}, 2, kAccentBlue);
  // Anchored at the left edge, so scaling x lengthens the fill to the right instead of from its
  // middle. The y of 2 is half the track's height.
  fill->setAnchorPoint({0, 0.5});
  fill->setPosition({0, 2});
  track->addSublayer(fill);
  bar->addSublayer(track);
  auto knob = boxLayer({0, 0, 26, 18}, 8, white());
  knob->setBorderWidth(0.5);
  knob->setBorderColor(kInk.withAlpha(0.14));
  softShadow(*knob, 3, 1, 0.25);
  bar->addSublayer(knob);
  bar->addSublayer(speakerGlyph(3, 11, kInk.withAlpha(0.55), {254, 45, 30, 16}));

  const VolumeDemoPlan plan = volumeDemoPlan(reading);
  out.demoLevel = plan.level;
  const double b = plan.shown;
  setModel(*fill, "transform.scale.x", b);
  // The y of 53 is the track's top at 51 plus half its height of 4.
  setModel(*knob, "position", ui::Point{kVolumeTrackX + kVolumeTrackWidth * b, 53});
  out.scene->addSublayer(bar);
  out.fill = fill;
  out.knob = knob;
  // Targets are in stage coordinates, so the bar's origin is added. The area reaches 14 beyond the
  // track at both ends and 14 above and below its middle, 39 + 14 = 53, which makes the thin track
  // easier to hit.
  out.targets.push_back(
      {{barFrame.x + kVolumeTrackX - 14, barFrame.y + 39, kVolumeTrackWidth + 28, 28},
       kKnobTargetKind,
       0});

  // The demonstration: one key three times, then the other three times.
  const std::size_t first = plan.upwardFirst ? 2 : 1, second = plan.upwardFirst ? 1 : 2;
  std::vector<double> firstPresses, secondPresses;
  for (std::size_t i = 0; i < kVolumeDemoPresses.size(); ++i) {
    (i < 3 ? firstPresses : secondPresses).push_back(kVolumeDemoPresses[i] / kVolumeDemoCycle);
  }
  pressKey(*out.caps[first], *out.blues[first], firstPresses, motion);
  pressKey(*out.caps[second], *out.blues[second], secondPresses, motion);
  std::vector<ui::LayerValue> levels, knobX;
  for (std::size_t i = 0; i < plan.keyTimes.size(); ++i) {
    // Fill and knob take their values from the same levelAt(i) and share key times and curve, so
    // the knob stays at the fill's end.
    levels.emplace_back(plan.levelAt(i));
    knobX.emplace_back(kVolumeTrackX + kVolumeTrackWidth * plan.levelAt(i));
  }
  cssCycle(*fill, "transform.scale.x", levels, plan.keyTimes, kVolumeDemoCycle, 0, b,
           kVolumeDemoCurve, motion);
  cssCycle(*knob, "position.x", knobX, plan.keyTimes, kVolumeDemoCycle, 0,
           kVolumeTrackX + kVolumeTrackWidth * b, kVolumeDemoCurve, motion);
  return out;
}

LayerPtr welcomeScene(Motion motion) {
  auto scene = blueStage();
  auto logo = logoLayer({286, 58, 124, 124});
  softShadow(*logo, 22, 12, 0.22);
  // The first value is given twice to hold it: the logo stays hidden until 0.15 and then fades in
  // until 0.55.
  keyframes(*logo, "opacity", {0.0, 0.0, 1.0}, {0, 0.15, 0.55}, motion);
  keyframes(*logo, "transform.scale", {0.86, 0.86, 1.0}, {0, 0.15, 0.7}, motion);
  scene->addSublayer(logo);
  // The different start times bring the labels in one after the other, once the logo has settled
  // at 0.7.
  const struct {
    std::string text;
    ui::Point centre;
    double from, to;
  } pillars[] = {
      {stdString(CRLKey("OnboardingPillarKeys", "Volume keys")), {256, 238}, 0.75, 1.0},
      {stdString(CRLKey("OnboardingPillarMonitor", "Monitor controller")), {440, 238}, 0.9, 1.15}};
  for (const auto& p : pillars) {
    auto l = pill(p.text, p.centre, white(0.22), white());
    keyframes(*l, "opacity", {0.0, 0.0, 1.0}, {0, p.from, p.to}, motion);
    scene->addSublayer(l);
  }
  return scene;
}

LayerPtr finishScene(Motion motion) {
  auto scene = blueStage();
  auto logo = logoLayer({290, 56, 116, 116});
  softShadow(*logo, 22, 12, 0.22);
  scene->addSublayer(logo);
  // A radius of 23 on a side of 46 makes a circle. It overlaps the logo's upper right corner and
  // is added after the logo to lie above it.
  auto badge = boxLayer({386, 40, 46, 46}, 23, white());
  softShadow(*badge, 12, 6, 0.2);
  badge->addSublayer(symbolLayer("checkmark", 20, kAccentBlue, {11, 12, 24, 22}));
  keyframes(*badge, "transform.scale", {0.6, 0.6, 1.0}, {0, 0.2, 0.55}, motion);
  keyframes(*badge, "opacity", {0.0, 0.0, 1.0}, {0, 0.2, 0.4}, motion);
  scene->addSublayer(badge);
  return scene;
}

bool tipsCardArmed(bool rowPresent, Motion motion, double elapsedAtBuild) {
  // The limit is exclusive: a scene built exactly at kTipsRowDark or later does not arm the card,
  // nor does one with reduced motion or no row.
  return rowPresent && motion == Motion::Full && elapsedAtBuild < kTipsRowDark;
}

}  // namespace ostrel::onboarding
