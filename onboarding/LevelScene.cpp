/*
 * Draws the pictured fader as a tree of layers and, when a live panel is given, sets two callouts
 * below it. levelBalanceScene makes the stage and has addPairFaderTo add the fader, whose cap it
 * hands back to the caller. Fill, both tick columns and cap run on the same key times, cycle and
 * rest level, which makes them move as one. Nothing is kept between calls.
 */
#include "common/Localization.h"
#include "onboarding/internal/LiveScenes.h"

namespace ostrel::onboarding {

namespace {

constexpr ui::Color kCaptionGrey = rgb255(110, 110, 115);
constexpr double kLevelCycle = 5.2;
// Fractions of the 5.2 s cycle: full until about 0.99 s, down by 2.18 s, low until 4.16 s, then up
// again. The lists of values need five entries to match.
const std::vector<double> kLevelKeyTimes{0, 0.19, 0.42, 0.80, 1.0};
constexpr double kRestLevel = 0.35;

// Scales the height about the anchor point, so the layer must be anchored at its bottom edge to
// sink instead of shrinking towards its middle.
void levelCycle(ui::Layer& layer, Motion motion) {
  cssCycle(layer, "transform.scale.y", {1.0, 1.0, kRestLevel, kRestLevel, 1.0}, kLevelKeyTimes, kLevelCycle, 0,
           kRestLevel, kStageEasing, motion);
}

// 17 right-aligned ticks every 11 points, long ones every fourth, anchored at
// the bottom so a scale compresses them with the level.
LayerPtr tickColumn(ui::Color color, ui::Point bottomCentre) {
  auto column = ui::Layer::make();
  column->setBounds({0, 0, 14, kPairFaderTrackLength});
  column->setAnchorPoint({0.5, 1});
  column->setPosition(bottomCentre);
  for (int i = 0; i <= 16; ++i) {
    const double a = i % 4 == 0 ? 12 : 7;
    // x = 14 - a makes the ticks end together at 14: long ones start at 2, short ones at 7. Taking
    // off 0.75, half the thickness, centres each tick on its step.
    column->addSublayer(boxLayer({14 - a, kPairFaderTrackLength - 11 * i - 0.75, a, 1.5}, 0.75, color));
  }
  return column;
}

}  // namespace

// x is the middle of the track and top its upper end; the other parts are placed from these two.
LayerPtr addPairFaderTo(ui::Layer& parent, double x, double top, Motion motion) {
  const double length = kPairFaderTrackLength;
  auto band = boxLayer({x - 36, top + 132, 56, 31.68}, 7, kAccentBlue.withAlpha(0.13));
  band->setBorderWidth(1);
  band->setBorderColor(kAccentBlue.withAlpha(0.28));
  parent.addSublayer(band);
  const ui::Rect bandFrame = band->frame();
  parent.addSublayer(symbolLayer("speaker.wave.2.fill", 15, kAccentBlue,
                                 {x - 66, bandFrame.y + bandFrame.height / 2 - 10, 22, 20}));

  auto track = boxLayer({x - 2, top, 4, length}, 2, kInk.withAlpha(0.14));
  auto fill = boxLayer({0, 0, 4, length}, 2, kAccentBlue);
  // Anchored at the track's lower end, in the track's own coordinates, for levelCycle.
  fill->setAnchorPoint({0.5, 1});
  fill->setPosition({2, length});
  levelCycle(*fill, motion);
  track->addSublayer(fill);
  parent.addSublayer(track);

  auto grey = tickColumn(kInk.withAlpha(0.5), {x - 19, top + length});
  levelCycle(*grey, motion);
  parent.addSublayer(grey);

  // Blue ticks seen only through the band.
  auto clip = ui::Layer::make();
  // Spans x - 26 to x - 12, just the width of the grey column centred on x - 19.
  clip->setFrame({x - 26, bandFrame.y - 0.75, 14, bandFrame.height + 0.75});
  clip->setMasksToBounds(true);
  // Positioned inside the clip so that it lands on the grey column's place on the stage; blue and
  // grey ticks then coincide through the whole cycle.
  auto blue = tickColumn(kAccentBlue, {7, top + length - clip->frame().y});
  levelCycle(*blue, motion);
  clip->addSublayer(blue);
  parent.addSublayer(clip);

  auto cap = boxLayer({0, 0, 30, 20}, 10, {1, 1, 1, 1});
  cap->setBorderWidth(0.5);
  cap->setBorderColor(kInk.withAlpha(0.16));
  softShadow(*cap, 4, 2, 0.22);
  // Where the fill's upper edge rests: with top 50 and length 100, 35 points stay filled and the
  // cap sits at 115.
  const double low = top + (1 - kRestLevel) * length;
  cap->setPosition({x, low});
  cssCycle(*cap, "position.y", {top, top, low, low, top}, kLevelKeyTimes, kLevelCycle, 0, low, kStageEasing, motion);
  parent.addSublayer(cap);

  parent.addSublayer(textLayer(stdString(CRLKey("OnboardingFaderLevel", "Pair level")), 11,
                               ui::FontWeight::Semibold, kCaptionGrey, ui::TextAlignment::Center,
                               {x - 60, top + 188, 120, 14}));
  return cap;
}

LevelScene levelBalanceScene(double trackX, const ui::View* panel, const std::optional<ui::Rect>& panelStageFrame,
                             Motion motion) {
  LevelScene s;
  s.scene = lightStage();
  s.cap = addPairFaderTo(*s.scene, trackX, kPairFaderTop, motion);
  // Without a panel the fader stands alone and both callouts stay null.
  if (!panel || !panelStageFrame) return s;
  const ui::Rect p = *panelStageFrame;
  const LevelCalloutCentres c = levelCalloutCentres(panel, p);
  const double y0 = p.maxY() + 14;
  const std::string level = stdString(CRLKey("OnboardingCalloutLevel", "Level per pair"));
  const std::string balance = stdString(CRLKey("OnboardingCalloutBalance", "Balance"));
  // Centred under its control: a centre of 200 and a width of 80 start the callout at 160.
  s.levelCallout = callout(level, {c.level - calloutWidth(level) / 2, y0}, 1.2, motion);
  s.balanceCallout = callout(balance, {c.balance - calloutWidth(balance) / 2, y0}, 2.6, motion);
  s.scene->addSublayer(s.levelCallout);
  s.scene->addSublayer(s.balanceCallout);
  return s;
}

}  // namespace ostrel::onboarding
