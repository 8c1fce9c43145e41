/*
 * Draws the speaker switching scene and turns it from a looping demonstration into a live display.
 * switchPairsScene builds the layers back to front and keeps those that change later in a
 * SwitchScene; showLivePairOn then takes the loops off these layers and sets fixed values for the
 * pair in use. Route, node and digit key of a pair share one index from 0 to 2, which is what ties
 * them together in both phases. The loops are timed against each other by their cycle lengths and
 * phases, so a change to one usually needs a change to the others.
 */
#include <cmath>

#include "common/Localization.h"
#include "onboarding/internal/LiveScenes.h"

namespace ostrel::onboarding {

namespace {

constexpr ui::Color kCaptionGrey = rgb255(110, 110, 115);
constexpr ui::TimingCurve kKeyPress{0.42, 0, 0.58, 1};
// Three curve cycles fill one switch cycle (3 * 3.5 = 10.5), so the curve runs once for each of
// the three pairs. Changing one length alone makes the two drift apart.
constexpr double kSwitchCycle = 10.5;
constexpr double kCurveCycle = 3.5;
constexpr double kS = kSwitchScale;

// For points placed directly in the scene; shapes drawn inside a box use sp and sr, which leave
// out whatever placement switchDesignPoint adds.
ui::Point dp(double x, double y) { return switchDesignPoint(x, y); }
// Lengths inside a box: only scaled.
ui::Point sp(double x, double y) { return {kS * x, kS * y}; }
ui::Rect sr(double x, double y, double w, double h) { return {kS * x, kS * y, kS * w, kS * h}; }

// showLivePairOn repeats these two transforms with the scene's own scale; keep them equal, or a
// node changes size when the demonstration gives way to the live look.
ui::LayerTransform litNode() { return ui::LayerTransform::scale(1.035).translated(4 * kS, 0); }
ui::LayerTransform dimNode() { return ui::LayerTransform::scale(0.98); }

// A filled dot with its own bounds, so a scale grows it about its centre.
LayerPtr dotAt(ui::Point centre, double radius, ui::Color color) {
  auto dot = circleShape({radius, radius}, radius, std::nullopt, 0, color);
  dot->setBounds({0, 0, 2 * radius, 2 * radius});
  dot->setAnchorPoint({0.5, 0.5});
  dot->setPosition(centre);
  return dot;
}

ui::Path line(ui::Point a, ui::Point b) {
  ui::Path p;
  p.moveTo(a);
  p.lineTo(b);
  return p;
}

void addInputLine(SwitchScene& s, Motion motion) {
  const ui::Rect bounds = s.scene->bounds();
  auto gradient = ui::Layer::make(ui::LayerKind::Gradient);
  gradient->setFrame(bounds);
  const double x1 = dp(72, 0).x, x2 = dp(488, 0).x;
  // The gradient layer covers the whole scene, so its ends are given as fractions of the scene's
  // width. The colours span design x 72 to 488 while the masked line runs only from 92 to 224, so
  // the line shows just the early part of the blend.
  gradient->setGradient({rgb255(200, 222, 246), kAccentBlue, kInk}, {0, 0.5, 1}, {x1 / bounds.width, 0.5},
                        {x2 / bounds.width, 0.5});
  const ui::Path path = line(dp(92, 160), dp(224, 160));
  auto mask = strokeShape(path, kInk, 7 * kS);
  mask->setLineDashPattern({18 * kS, 8 * kS});
  // Two whole dash periods, so the loop has no seam.
  cycle(*mask, "lineDashPhase", {0.0, -52 * kS}, {0, 1}, 1.1, 0, 0.0, motion);
  gradient->setMask(mask);
  s.inputDashes = mask;
  s.scene->addSublayer(gradient);
  s.input = strokeShape(path, {1, 1, 1, 0.72}, 1.5 * kS);
  s.scene->addSublayer(s.input);
}

void addRoutes(SwitchScene& s, Motion motion) {
  // These are the vertical centres of the nodes in addNodes: 58 + 68 / 2 = 92, 132 + 56 / 2 = 160
  // and 194 + 68 / 2 = 228. Moving a node means moving its route's end.
  const double ends[3] = {92, 160, 228};
  // The phases lie 3.5 apart, a third of the cycle, so the pairs take turns. A route is fully lit
  // for 0.24 * 10.5 = 2.52 and dim again at 0.31 * 10.5 = 3.255, before a further 3.5 has passed,
  // so no two are lit together. addNodes must use the same phases and times.
  const double phases[3] = {9.065, 5.565, 2.065};
  const std::vector<double> times{0, 0.24, 0.31, 1};
  for (int i = 0; i < 3; ++i) {
    ui::Path p;
    p.moveTo(dp(311, 160));
    // The middle node is level with the start, so its route is straight; the outer two share that
    // line up to x 365 and then bend away in an S that arrives level.
    if (i == 1) {
      p.lineTo(dp(414, 160));
    } else {
      p.lineTo(dp(365, 160));
      p.curveTo(dp(390, 160), dp(388, ends[i]), dp(414, ends[i]));
    }
    auto route = strokeShape(p, kAccentBlue, 4 * kS);
    route->setShadowColor(kAccentBlue);
    route->setShadowRadius(8);
    route->setShadowOffset({0, 0});
    const bool lit = i == 0;
    // The still value passed after the phase lights the first pair alone. The lit and dim numbers
    // here and below are the ones showLivePairOn sets, so the look does not jump when the loops
    // go.
    cssCycle(*route, "opacity", {1.0, 1.0, 0.25, 0.25}, times, kSwitchCycle, phases[i], lit ? 1.0 : 0.25,
             kStageEasing, motion);
    cssCycle(*route, "lineWidth", {7 * kS, 7 * kS, 4 * kS, 4 * kS}, times, kSwitchCycle, phases[i],
             (lit ? 7 : 4) * kS, kStageEasing, motion);
    cssCycle(*route, "shadowOpacity", {0.38, 0.38, 0.0, 0.0}, times, kSwitchCycle, phases[i], lit ? 0.38 : 0.0,
             kStageEasing, motion);
    s.paths[static_cast<std::size_t>(i)] = route;
    s.scene->addSublayer(route);
  }
}

void addSource(SwitchScene& s) {
  s.source = boxLayer(switchDesignRect(44, 108, 104, 104), 28 * kS, {1, 1, 1, 1});
  s.source->setBorderWidth(1);
  s.source->setBorderColor(kInk.withAlpha(0.13));
  softShadow(*s.source, 15 * kS, 14 * kS, 0.13);
  ui::Path glyph;
  glyph.addRoundedRect(sr(26, 25, 52, 40), 8 * kS);
  glyph.moveTo(sp(40, 79));
  glyph.lineTo(sp(64, 79));
  glyph.moveTo(sp(52, 65));
  glyph.lineTo(sp(52, 79));
  s.sourceSymbol = strokeShape(glyph, kInk, 4 * kS);
  s.source->addSublayer(s.sourceSymbol);
  s.scene->addSublayer(s.source);
}

void addLogo(SwitchScene& s, Motion motion) {
  s.logo = ui::Layer::make(ui::LayerKind::Gradient);
  s.logo->setFrame(switchDesignRect(216, 108, 104, 104));
  s.logo->setCornerRadius(28 * kS);
  s.logo->setGradient({{1, 1, 1, 1}, rgb255(216, 234, 255)}, {}, {0.1, 0}, {0.9, 1});
  s.logo->setBorderWidth(1);
  s.logo->setBorderColor(kAccentBlue.withAlpha(0.28));
  s.logo->setShadowColor(kAccentBlue);
  s.logo->setShadowOpacity(0.18);
  s.logo->setShadowRadius(16 * kS);
  s.logo->setShadowOffset({0, 12 * kS});
  // These frames are already in scene units and do not follow kS. Each bar is centred on y 40.56
  // (21.1813 + 38.7573 / 2, for example), and the corner radius 6.9403 is half the width, which
  // gives round ends.
  const struct {
    ui::Rect frame;
    double opacity, phase;
  } bars[3] = {{{13.3397, 29.2933, 13.8805, 22.5333}, 0.48, 0},
               {{33.6197, 21.1813, 13.8805, 38.7573}, 0.72, -0.09},
               {{53.8997, 13.0693, 13.8805, 54.9813}, 1.0, -0.18}};
  for (std::size_t i = 0; i < 3; ++i) {
    auto bar = boxLayer(bars[i].frame, 6.9403, kAccentBlue);
    bar->setOpacity(bars[i].opacity);
    cycle(*bar, "transform.scale.y", {0.92, 1.06, 0.92}, {0, 0.5, 1}, 1.1, bars[i].phase, 1.0, motion);
    s.logoBars[i] = bar;
    s.logo->addSublayer(bar);
  }
  s.scene->addSublayer(s.logo);
}

void addNodes(SwitchScene& s, Motion motion) {
  const struct {
    ui::Rect design;
    double radius;
    const char* label;
  } nodes[3] = {{{414, 58, 112, 68}, 20, "1-2"}, {{414, 132, 112, 56}, 18, "3-4"}, {{414, 194, 112, 68}, 20, "5-6"}};
  const double phases[3] = {9.065, 5.565, 2.065};
  const std::vector<double> times{0, 0.24, 0.31, 1};
  const ui::Font font = ui::Font::system(11, ui::FontWeight::Bold);
  const ui::FontMetrics m = ui::fontMetrics(font);
  // All three labels start where a centred "3-4" would, so their left edges line up even though
  // the digits differ in width.
  const double labelX = kS * 21.75 - ui::textWidth("3-4", font) / 2;
  const double labelHeight = std::ceil(m.ascender + m.descender + m.leading) + 1;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& d = nodes[i].design;
    auto node = boxLayer(switchDesignRect(d.x, d.y, d.width, d.height), nodes[i].radius * kS, rgb255(234, 244, 255));
    node->setBorderWidth(1);
    node->setBorderColor(kAccentBlue.withAlpha(0.24));
    node->setShadowColor(kAccentBlue);
    node->setShadowRadius(14 * kS);
    node->setShadowOffset({0, 12 * kS});
    ui::Path glyph;
    std::vector<ui::Point> dots;
    if (i == 0) {
      glyph.addRoundedRect(sr(50, 15, 34, 38), 7 * kS);
      glyph.addEllipse(sr(67 - 9, 39 - 9, 18, 18));
      dots = {sp(67, 23)};
    } else if (i == 1) {
      glyph.addRoundedRect(sr(45, 6, 44, 44), 9 * kS);
      glyph.addEllipse(sr(67 - 12, 27 - 12, 24, 24));
      dots = {sp(67, 27)};
    } else {
      glyph.addRoundedRect(sr(41, 17, 50, 28), 9 * kS);
      glyph.moveTo(sp(50, 53));
      glyph.lineTo(sp(82, 53));
      glyph.moveTo(sp(66, 45));
      glyph.lineTo(sp(66, 53));
      dots = {sp(53, 31), sp(66, 31), sp(79, 31)};
    }
    node->addSublayer(strokeShape(glyph, kAccentBlue, 3 * kS));
    for (ui::Point c : dots) node->addSublayer(circleShape(c, 3 * kS, std::nullopt, 0, kAccentBlue));
    const double mid = node->bounds().height / 2;
    // The frame's top is set so that the middle of the capital height, not of the line box, falls
    // on mid. With mid 26, ascender 10 and capital height 8 the top is 20, the baseline 30 and the
    // digits reach from 22 to 30.
    node->addSublayer(textLayer(nodes[i].label, 11, ui::FontWeight::Bold, kAccentBlue.withAlpha(0.78),
                                ui::TextAlignment::Left,
                                {labelX, mid - m.ascender + m.capHeight / 2, 40, labelHeight}));
    const bool lit = i == 0;
    cssCycle(*node, "opacity", {1.0, 1.0, 0.48, 0.48}, times, kSwitchCycle, phases[i], lit ? 1.0 : 0.48,
             kStageEasing, motion);
    cssCycle(*node, "transform", {litNode(), litNode(), dimNode(), dimNode()}, times, kSwitchCycle, phases[i],
             lit ? litNode() : dimNode(), kStageEasing, motion);
    cssCycle(*node, "shadowOpacity", {0.18, 0.18, 0.0, 0.0}, times, kSwitchCycle, phases[i], lit ? 0.18 : 0.0,
             kStageEasing, motion);
    s.nodes[i] = node;
    s.scene->addSublayer(node);
  }
}

void addPulseAndJunction(SwitchScene& s, Motion motion) {
  auto pulse = dotAt(dp(183, 160), 5 * kS, kAccentBlue);
  // The period of 1.1 is shared with the input dashes and the logo bars, so the three keep step.
  cycle(*pulse, "transform.scale", {0.86, 1.28, 0.86}, {0, 0.5, 1}, 1.1, 0, 1.0, motion);
  cycle(*pulse, "opacity", {0.62, 1.0, 0.62}, {0, 0.5, 1}, 1.1, 0, 1.0, motion);
  s.scene->addSublayer(pulse);

  auto junction = boxLayer(switchDesignRect(348, 146, 36, 28), 8 * kS, rgb255(246, 251, 255));
  junction->setBorderWidth(1);
  junction->setBorderColor(kAccentBlue.withAlpha(0.42));
  junction->addSublayer(circleShape(sp(10, 14), 4.5 * kS, kInk, 2 * kS, std::nullopt));
  ui::Path prongs = line(sp(23, 8), sp(23, 20));
  prongs.moveTo(sp(29, 8));
  prongs.lineTo(sp(29, 20));
  junction->addSublayer(strokeShape(prongs, kInk, 2.4 * kS));
  s.scene->addSublayer(junction);
}

void addKeyboardCard(SwitchScene& s, Motion motion) {
  s.card = boxLayer({432.5, 44.8, 270, 108}, 18, {1, 1, 1, 0.7});
  s.card->setBorderWidth(1);
  s.card->setBorderColor(kInk.withAlpha(0.08));
  softShadow(*s.card, 18, 10, 0.08);
  const char* digits[10] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"};
  // These phases are 3.5 apart like those of the routes, and each is 1.435 ahead of its route's,
  // counted round the cycle: 10.5 - 9.065, 7 - 5.565 and 3.5 - 2.065. That is 0.41 of the curve
  // cycle, the point where the knob is halfway along the curve. Shift keys, routes and nodes
  // separately and the key press no longer fits the switch.
  const double keyPhases[3] = {0, 7.0, 3.5};
  const std::vector<double> pressTimes{0, 0.03, 0.06, 0.13, 0.24, 1};
  for (std::size_t i = 0; i < 10; ++i) {
    LayerPtr blue;
    // The ten keys fill the card evenly: the last one ends at 12 + 9 * 24.9 + 21.9 = 258, which
    // leaves the same margin of 12 on the right of the 270 wide card.
    auto cap = boardKey(digits[i], std::nullopt, {12 + 24.9 * static_cast<double>(i), 16, 21.9, 34}, 10, &blue);
    if (i < 3) {
      cssCycle(*blue, "opacity", {1.0, 1.0, 1.0, 1.0, 0.0, 0.0}, {0, 0.06, 0.13, 0.24, 0.31, 1}, kSwitchCycle,
               keyPhases[i], i == 0 ? 1.0 : 0.0, kKeyPress, motion);
      cssCycle(*cap, "transform.translation.y", {0.0, 0.0, 3.0, 3.0, 0.0, 0.0}, pressTimes, kSwitchCycle,
               keyPhases[i], 0.0, kKeyPress, motion);
      cssCycle(*cap, "transform.scale", {1.0, 1.0, 0.97, 0.97, 1.0, 1.0}, pressTimes, kSwitchCycle, keyPhases[i],
               1.0, kKeyPress, motion);
      s.keys[i] = cap;
      s.keyBlues[i] = blue;
    }
    s.card->addSublayer(cap);
  }
  // Slot 0 is the fn key, slots 1 to 3 the modifiers and slot 4 the blank key, so the row must
  // have at least five slots.
  const std::vector<KeyRowSlot> row = switchBottomRow();
  s.card->addSublayer(boardKey("fn", std::nullopt, {row[0].x, 58, row[0].width, 34}, 8));
  const char* glyphs[3] = {"\u2303", "\u2325", "\u2318"};
  const char* words[3] = {"control", "option", "command"};
  std::vector<ui::LayerValue> dips;
  // The modifiers go down three times in a cycle, once with each digit. Values and times pair up
  // one to one, so both lists need the same length; the held stretches are 0.06 to 0.11, 0.39 to
  // 0.44 and 0.72 to 0.77.
  for (double v : {0, 0, 2, 2, 0, 0, 0, 2, 2, 0, 0, 0, 2, 2, 0, 0}) dips.push_back(v);
  const std::vector<double> dipTimes{0,    0.03, 0.06, 0.11, 0.14, 0.31, 0.36, 0.39,
                                     0.44, 0.47, 0.64, 0.69, 0.72, 0.77, 0.80, 1};
  for (std::size_t k = 0; k < 3; ++k) {
    LayerPtr blue;
    auto cap = boardKey(glyphs[k], std::string(words[k]), {row[k + 1].x, 58, row[k + 1].width, 34}, 10.5, &blue);
    blue->setOpacity(1);
    cssCycle(*cap, "transform.translation.y", dips, dipTimes, kSwitchCycle, 0, 0.0, kKeyPress, motion);
    s.card->addSublayer(cap);
  }
  s.card->addSublayer(boardKey("", std::nullopt, {row[4].x, 58, row[4].width, 34}, 10.5));
  s.scene->addSublayer(s.card);
}

}  // namespace

// Draws the fade curve centred on cx in the parent's coordinates: a grey base line, and over it a
// blue run that is uncovered as the knob moves along. Sizes here are fixed and do not follow kS;
// the curve is 178 wide, hence the 89 to its left end.
void addSwitchCurveTo(ui::Layer& parent, double cx, Motion motion, SwitchScene& out) {
  const double x0 = cx - 89;
  out.curveLineFrame = {x0, 224, 178, 30};
  auto curve = [](double x, double y) {
    ui::Path p;
    p.moveTo({x, y});
    p.lineTo({x + 21.36, y});
    p.curveTo({x + 40.3467, y}, {x + 59.3333, y + 30}, {x + 78.32, y + 30});
    p.lineTo({x + 99.68, y + 30});
    p.curveTo({x + 118.6667, y + 30}, {x + 137.6533, y}, {x + 156.64, y});
    p.lineTo({x + 178, y});
    return p;
  };
  out.curveBase = strokeShape(curve(x0, 224), kInk.withAlpha(0.13), 3.5);
  parent.addSublayer(out.curveBase);
  out.curveSpeaker = symbolLayer("speaker.wave.2.fill", 15, kAccentBlue, {x0 - 32, 214, 22, 20});
  parent.addSublayer(out.curveSpeaker);

  out.curveRun = ui::Layer::make();
  // The run's box starts 14 left of and above the curve, so curve(14, 14) inside it lands exactly
  // on the grey line at (x0, 224). The margin of 14 on every side leaves room for the knob, which
  // reaches 6.5 from its centre.
  out.curveRun->setFrame({x0 - 14, 210, 206, 58});
  const ui::Rect runBounds = out.curveRun->bounds();
  auto blue = strokeShape(curve(14, 14), kAccentBlue, 3.5);
  blue->setFrame(runBounds);
  out.curveReveal = ui::Layer::make();
  out.curveReveal->setBackgroundColor(ui::Color{0, 0, 0, 1});
  // Anchored at its left edge, the mask grows only to the right when its width is animated;
  // anchored in the middle it would uncover the line both ways.
  out.curveReveal->setAnchorPoint({0, 0});
  out.curveReveal->setBounds(runBounds);
  out.curveReveal->setPosition({0, 0});
  blue->setMask(out.curveReveal);
  out.curveRun->addSublayer(blue);
  out.curveKnob = boxLayer({0, 0, 13, 13}, 6.5, {1, 1, 1, 1});
  out.curveKnob->setBorderWidth(3);
  out.curveKnob->setBorderColor(kAccentBlue);
  out.curveKnob->setPosition({103, 44});
  out.curveRun->addSublayer(out.curveKnob);
  parent.addSublayer(out.curveRun);

  const ui::TimingCurve linear = ui::TimingCurve::linear();
  cssCycle(*out.curveRun, "opacity", {0.0, 1.0, 1.0, 0.0}, {0, 0.03, 0.96, 1}, kCurveCycle, 0, 1.0, linear, motion);
  // Mask width and knob x use the same values and times, so the blue line always ends under the
  // knob's centre. They run from 14 to 192, the two ends of the curve in the run's box.
  cssCycle(*out.curveReveal, "bounds.size.width", {14.0, 14.0, 192.0, 192.0}, {0, 0.03, 0.79, 1}, kCurveCycle, 0,
           runBounds.width, linear, motion);
  cssCycle(*out.curveKnob, "position.x", {14.0, 14.0, 192.0, 192.0}, {0, 0.03, 0.79, 1}, kCurveCycle, 0, 103.0,
           linear, motion);
  const KnobKeyframes knob = switchKnobKeyframes();
  cssCycle(*out.curveKnob, "position.y", std::vector<ui::LayerValue>(knob.values.begin(), knob.values.end()),
           knob.keyTimes, kCurveCycle, 0, 44.0, linear, motion);

  const std::string words[3] = {stdString(CRLKey("OnboardingCurveFadeOut", "Fade out")),
                                stdString(CRLKey("OnboardingCurveSwitch", "Switch")),
                                stdString(CRLKey("OnboardingCurveFadeIn", "Fade in"))};
  // The windows follow the knob across the curve's corners. At 0.3644 it has covered (0.3644 -
  // 0.03) / 0.76 = 0.44 of 178, which is 78.32, where the flat bottom begins; at 0.4556 it is at
  // 99.68, where the bottom ends. Each word is out before the next starts to appear.
  const std::vector<double> wordTimes[3] = {{0, 0.1212, 0.1312, 0.3544, 0.3644, 1},
                                            {0, 0.3644, 0.3744, 0.4456, 0.4556, 1},
                                            {0, 0.4556, 0.4656, 0.6888, 0.6988, 1}};
  const ui::Font font = ui::Font::system(12, ui::FontWeight::Semibold);
  for (std::size_t k = 0; k < 3; ++k) {
    const ui::Rect frame{cx - 31 + 65 * (static_cast<double>(k) - 1), 262, 62, 16};
    out.curveWordText[k] = textLayer(words[k], 12, ui::FontWeight::Semibold, kCaptionGrey, ui::TextAlignment::Center,
                                     frame);
    parent.addSublayer(out.curveWordText[k]);
    auto on = ui::Layer::make();
    // The overlay has the parent's bounds, so the blue word can reuse the grey word's frame and
    // cover it exactly; fading the overlay takes word and underline together.
    on->setFrame(parent.bounds());
    on->addSublayer(textLayer(words[k], 12, ui::FontWeight::Semibold, kAccentBlue, ui::TextAlignment::Center, frame));
    // The words are localized, so the underline is measured from the text and centred in the 62
    // wide frame.
    const double tw = std::ceil(ui::textWidth(words[k], font));
    out.curveUnderline[k] = boxLayer({frame.x + frame.width / 2 - tw / 2, 280, tw, 2}, 1, kAccentBlue);
    on->addSublayer(out.curveUnderline[k]);
    // The still value lights the middle word, which agrees with the knob's resting place (103, 44)
    // at the bottom of the curve.
    cssCycle(*on, "opacity", {0.0, 0.0, 1.0, 1.0, 0.0, 0.0}, wordTimes[k], kCurveCycle, 0, k == 1 ? 1.0 : 0.0, linear,
             motion);
    out.curveWordOn[k] = on;
    parent.addSublayer(on);
  }
}

SwitchScene switchPairsScene(Motion motion) {
  SwitchScene s;
  s.scene = lightStage();
  // The order is the stacking order and hides joins. The input line starts at x 92 under the
  // source box (44 to 148) and ends at 224 under the logo (216 to 320), the routes start at 311
  // under the logo, and the junction (348 to 384) covers the point at 365 where they part.
  addInputLine(s, motion);
  addRoutes(s, motion);
  addSource(s);
  addLogo(s, motion);
  addNodes(s, motion);
  addPulseAndJunction(s, motion);
  addKeyboardCard(s, motion);
  addSwitchCurveTo(*s.scene, 325.6, motion, s);
  return s;
}

void removeCycles(ui::Layer* layer) {
  if (!layer) return;
  for (const std::string& key : layer->animationKeys()) {
    // Matches only keys that begin with "cycle.", so the "live.spring" animation survives and has
    // to be removed by name.
    if (key.rfind("cycle.", 0) == 0) layer->removeAnimation(key);
  }
}

void showLivePairOn(const SwitchScene& s, std::optional<int> liveIndex, Motion motion) {
  if (!s.nodes[0]) return;
  {
    ui::Transaction t;
    ui::Transaction::setAnimationDuration(motion == Motion::Reduced ? 0 : 0.42);
    ui::Transaction::setAnimationTimingFunction(kStageEasing);
    for (std::size_t i = 0; i < 3; ++i) {
      // The loops drive the same properties that are set below, so they go first. The key caps get
      // no new value, only their blue layers do.
      for (const auto& l : {s.nodes[i], s.paths[i], s.keys[i], s.keyBlues[i]}) removeCycles(l.get());
      // Without an index, or with one outside 0 to 2, no pair matches and all three are dimmed.
      const bool live = liveIndex && static_cast<std::size_t>(*liveIndex) == i;
      // A node no longer in use must not keep growing from an earlier spring.
      if (!live && s.nodes[i]) s.nodes[i]->removeAnimation("live.spring");
      if (const auto& n = s.nodes[i]) {
        n->setOpacity(live ? 1.0 : 0.48);
        n->setTransform(live ? ui::LayerTransform::scale(1.035).translated(4 * s.scale, 0)
                             : ui::LayerTransform::scale(0.98));
        n->setShadowOpacity(live ? 0.18 : 0);
      }
      if (const auto& p = s.paths[i]) {
        p->setOpacity(live ? 1.0 : 0.25);
        p->setLineWidth((live ? 7 : 4) * s.scale);
        p->setShadowOpacity(live ? 0.38 : 0);
      }
      if (const auto& b = s.keyBlues[i]) b->setOpacity(live ? 1 : 0);
    }
    // The curve has no live meaning, so its loops stop and it is left at its still values.
    for (const auto& l : {s.curveRun, s.curveReveal, s.curveKnob}) removeCycles(l.get());
    for (const auto& l : s.curveWordOn) removeCycles(l.get());
  }
  // The spring ends at 1.035, the scale the live node was just given, so it settles without a
  // jump. The range test protects the array access.
  if (motion == Motion::Full && liveIndex && *liveIndex >= 0 && *liveIndex < 3) {
    const auto& n = s.nodes[static_cast<std::size_t>(*liveIndex)];
    if (n) n->addAnimation(ui::LayerAnimation::spring("transform.scale", 0.94, 1.035, 220, 12), "live.spring");
  }
}

}  // namespace ostrel::onboarding
