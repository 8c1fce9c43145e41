/*
 * Builds the layered picture in which Bass Focus, Bass Night and Mono take turns, and later
 * switches it to the modes that are really on. checkMixScene puts card, captions, keyboard and
 * graphics on a stage and keeps handles to them in a MixScene, where one index means the same mode
 * in each array. showLiveMixOn works through those handles: it ends the loops and sets fixed
 * values, and a new scene is needed to get the loops back.
 */
#include <cstdio>

#include "common/Localization.h"
#include "onboarding/internal/LiveScenes.h"

namespace ostrel::onboarding {

namespace {

constexpr ui::Color kCaptionGrey = rgb255(110, 110, 115);
// One round of the three modes, 3.2 s each. A phase is how far into its round a mode starts: Bass
// Night starts at 6.4 s, so its turn comes after 9.6 - 6.4 = 3.2 s.
constexpr double kMixCycle = 9.6;
// Bass Focus from 0 s, Bass Night from 3.2 s, Mono from 6.4 s of the cycle.
constexpr double kModePhase[3] = {0, 6.4, 3.2};
constexpr ui::Point kCardOrigin{22, 56};
constexpr ui::Point kBoardOrigin{15, 46};

// The index order must match kModePhase and the arrays in MixScene; 2 and above give Mono.
std::string modeTitle(std::size_t k) {
  switch (k) {
    case 0: return stdString(CRLKey("OnboardingMixFocus", "Bass Focus"));
    case 1: return stdString(CRLKey("OnboardingMixNight", "Bass Night"));
    default: return stdString(CRLKey("OnboardingMixMono", "Mono"));
  }
}

LayerPtr captionLayer() {
  return textLayer("", 18, ui::FontWeight::Semibold, kInk, ui::TextAlignment::Center, {0, 16, 696, 26});
}

ui::Path roundedRect(const ui::Rect& r, double radius) {
  ui::Path p;
  p.addRoundedRect(r, radius);
  return p;
}

// A filled shape layer of `path` for masks.
LayerPtr maskShape(const ui::Path& path, const ui::Rect& bounds) {
  auto m = ui::Layer::make(ui::LayerKind::Shape);
  m->setAnchorPoint({0, 0});
  m->setFrame(bounds);
  m->setPath(path);
  m->setFillColor(ui::Color{0, 0, 0, 1});
  return m;
}

LayerPtr addPreviewCard(ui::Layer& scene, Motion motion) {
  auto card = ui::Layer::make(ui::LayerKind::Gradient);
  card->setFrame({kCardOrigin.x, kCardOrigin.y, 387, 182});
  card->setCornerRadius(24);
  card->setGradient({{1, 1, 1, 0.94}, rgb255(227, 235, 245, 0.82)}, {}, {0.2, 0}, {0.8, 1});
  card->setBorderWidth(1);
  card->setBorderColor(kInk.withAlpha(0.1));
  softShadow(*card, 22, 18, 0.1);
  card->setShadowPath(roundedRect(card->bounds(), 24));
  keyframes(*card, "transform.translation.y", {8.0, 8.0, 0.0}, {0, 0.1, 0.62}, motion);
  keyframes(*card, "opacity", {0.68, 0.68, 1.0}, {0, 0.1, 0.46}, motion);
  scene.addSublayer(card);
  card->addSublayer(textLayer(stdString(CRLKey("OnboardingPreviewKicker", "KEYBOARD PREVIEW")), 8.5,
                              ui::FontWeight::Heavy, kCaptionGrey, ui::TextAlignment::Left, {18, 21, 140, 11}));
  return card;
}

void addBoard(ui::Layer& card, MixScene& s, Motion motion) {
  auto board = boxLayer({kBoardOrigin.x, kBoardOrigin.y, 357, 109}, 16, rgb255(222, 227, 234, 0.62));
  board->setBorderWidth(1);
  board->setBorderColor(kInk.withAlpha(0.08));
  const char* digits[10] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"};
  for (std::size_t i = 0; i < 10; ++i) {
    board->addSublayer(boardKey(digits[i], std::nullopt, {11 + 34 * static_cast<double>(i), 10, 29, 26}, 9));
  }
  const char* letters[7] = {"Z", "X", "C", "V", "B", "N", "M"};
  for (std::size_t i = 0; i < 7; ++i) {
    const ui::Rect frame{26 + 41 * static_cast<double>(i), 41, 36, 26};
    LayerPtr blue;
    auto cap = boardKey(letters[i], std::nullopt, frame, 9, &blue);
    // B, N and M, at i = 4, 5 and 6, are the keys of modes 0, 1 and 2; the other letters are only
    // drawn.
    if (i >= 4) {
      const std::size_t k = i - 4;
      cssCycle(*blue, "opacity", {1.0, 1.0, 0.0, 0.0, 1.0}, {0, 0.31, 0.34, 0.97, 1}, kMixCycle, kModePhase[k],
               k == 0 ? 1.0 : 0.0, kStageEasing, motion);
      // The cap sinks 2 points over the last 0.29 s of the round and comes up again within the
      // first 0.48 s, so it looks pressed as its turn begins.
      cssCycle(*cap, "transform.translation.y", {2.0, 0.0, 0.0, 0.0, 2.0}, {0, 0.05, 0.5, 0.97, 1}, kMixCycle,
               kModePhase[k], 0.0, kStageEasing, motion);
      s.keys[k] = cap;
      s.keyBlues[k] = blue;
      // Targets are in scene coordinates, while key frames count from the board. For B, x is 190 +
      // 22 + 15 = 227 and y is 41 + 56 + 46 = 143, then the area grows by 2 on each side.
      const ui::Rect scene{frame.x + kCardOrigin.x + kBoardOrigin.x, frame.y + kCardOrigin.y + kBoardOrigin.y,
                           frame.width, frame.height};
      s.targets.push_back({scene.inset(-2, -2), static_cast<int>(k)});
    }
    board->addSublayer(cap);
  }
  board->addSublayer(boardKey("fn", std::nullopt, {11, 72, 31, 26}, 7));
  const char* glyphs[3] = {"\u2303", "\u2325", "\u2318"};
  const char* words[3] = {"control", "option", "command"};
  const double xs[3] = {47, 112, 177};
  for (std::size_t k = 0; k < 3; ++k) {
    LayerPtr blue;
    auto cap = boardKey(glyphs[k], std::string(words[k]), {xs[k], 72, 60, 26}, 11, &blue);
    blue->setOpacity(1);
    cap->setTransform(ui::LayerTransform::translation(0, 2));  // held down for the whole slide
    board->addSublayer(cap);
  }
  board->addSublayer(boardKey("", std::nullopt, {242, 72, 94, 26}, 11));
  card.addSublayer(board);
}

void addMonoGraphic(ui::Layer& g, Motion motion) {
  const double phases[2] = {0, -0.08};
  const double ys[2] = {42, 130};
  for (std::size_t i = 0; i < 2; ++i) {
    ui::Path p;
    p.moveTo({24, ys[i]});
    p.curveTo({88.908, ys[i]}, {88.908, 86}, {148.18, 86});
    auto channel = strokeShape(p, kAccentBlue, 4);
    cycle(*channel, "strokeEnd", {0.0, 1.0, 1.0}, {0, 0.5, 1}, 1.85, phases[i], 1.0, motion);
    g.addSublayer(channel);
  }
  g.addSublayer(textLayer("L", 12, ui::FontWeight::Bold, kCaptionGrey, ui::TextAlignment::Left, {0, 34, 20, 16}));
  g.addSublayer(textLayer("R", 12, ui::FontWeight::Bold, kCaptionGrey, ui::TextAlignment::Left, {0, 122, 20, 16}));
  g.addSublayer(boxLayer({148.18, 84, 90.82, 4}, 2, kAccentBlue));
  auto dot = circleShape({8, 8}, 8, std::nullopt, 0, kAccentBlue);
  dot->setBounds({0, 0, 16, 16});
  // Scaling works around the anchor, so the dot needs its own bounds and a centred anchor to pulse
  // in place on the junction.
  dot->setAnchorPoint({0.5, 0.5});
  dot->setPosition({148.18, 86});
  cycle(*dot, "transform.scale", {0.82, 1.35, 0.82}, {0, 0.5, 1}, 1.25, 0, 1.0, motion);
  g.addSublayer(dot);
}

// Drawn in a 140 unit tile shown at 152. The path texts use the coordinates of a wider drawing,
// and dx and dy bring them into the tile: for night, x 390 becomes 20 and y 106 becomes 86.
void addBassGraphic(ui::Layer& g, bool night, Motion motion) {
  const double dx = night ? -370 : -170, dy = -20;
  auto tile = ui::Layer::make();
  tile->setBounds({0, 0, 140, 140});
  tile->setPosition({119.5, 86});
  tile->setTransform(ui::LayerTransform::scale(152.0 / 140.0));
  const ui::Rect b = tile->bounds();
  const struct {
    double grow, radius, alpha;
  } halos[2] = {{6, 36, 0.1}, {12, 42, 0.05}};
  // The radii are the face's 30 plus the growth, 36 and 42, which keeps the rings parallel to its
  // corners.
  for (const auto& h : halos) {
    auto ring = strokeShape(roundedRect(b.inset(-h.grow, -h.grow), h.radius), rgb255(156, 198, 251, h.alpha), 6);
    tile->addSublayer(ring);
  }
  auto face = ui::Layer::make(ui::LayerKind::Gradient);
  face->setFrame(b);
  face->setCornerRadius(30);
  face->setGradient({rgb255(248, 251, 255), rgb255(207, 227, 252)}, {}, {0, 0}, {1, 1});
  face->setBorderWidth(1.5);
  face->setBorderColor(rgb255(183, 212, 250));
  tile->addSublayer(face);

  char hz[32];
  std::snprintf(hz, sizeof hz, "%.0f Hz", night ? 60.0 : 150.0);
  tile->addSublayer(textLayer(hz, 16, ui::FontWeight::Bold, rgb255(79, 147, 230), ui::TextAlignment::Center,
                              {0, 35, 140, 22}));

  const std::string outline = night ? "M390 170 C398 150 404 124 410 120 L426 120 C434 120 440 106 452 106 L495 106 "
                                      "L495 170 L390 170 Z"
                                    : "M185 106 L250 106 C266 106 274 116 282 134 L294 170 L185 170 Z";
  std::string wave = night ? "M376 137 q6 -14 12 0" : "M200 137 q6 -14 12 0";
  // Each t mirrors the bend before it, so crest and trough alternate every 12 units; the mask cuts
  // the wave off at the curve.
  for (int i = 0; i < (night ? 8 : 9); ++i) wave += " t12 0";
  auto band = ui::Layer::make();
  band->setFrame(b);
  band->setMask(maskShape(svgPath(outline, dx, dy), b));
  band->addSublayer(svgStroke(wave, dx, dy, rgb255(141, 188, 244), 3.6));
  auto pulse = svgStroke(wave, dx, dy, rgb255(31, 116, 232), 3.9);
  // One dash of 22 with a gap longer than the wave, so a single pulse shows. The phase starts it
  // just before the line, and at -208 it has passed the end, since ten bends of about 19 make some
  // 193 units.
  pulse->setLineDashPattern({22, 400});
  pulse->setLineDashPhase(22);
  pulse->setOpacity(0);
  // With reduced motion the pulse keeps opacity 0 and only the pale wave is seen.
  if (motion != Motion::Reduced) {
    auto run = ui::LayerAnimation::basic("lineDashPhase", 22.0, -208.0, 1.8);
    run.repeatCount = ui::LayerAnimation::kForever;
    pulse->addAnimation(run, "cycle.pulse");
    ui::LayerAnimation fade;
    fade.keyPath = "opacity";
    // Both animations last 1.8 s to stay in step. The night pulse shows from about 0.56 s to 1.37
    // s, the other from the start to 0.97 s.
    if (night) {
      fade.values = {0.0, 0.0, 1.0, 1.0, 0.0, 0.0};
      fade.keyTimes = {0, 0.31, 0.44, 0.62, 0.76, 1};
    } else {
      fade.values = {0.0, 1.0, 1.0, 0.0, 0.0};
      fade.keyTimes = {0, 0.13, 0.41, 0.54, 1};
    }
    fade.duration = 1.8;
    fade.repeatCount = ui::LayerAnimation::kForever;
    pulse->addAnimation(fade, "cycle.pulse.fade");
  }
  band->addSublayer(pulse);
  tile->addSublayer(band);

  const std::string edge = night ? "M392 158 C398 146 404 124 410 120 L426 120 C434 120 440 106 452 106 L495 106"
                                 : "M185 106 L250 106 C266 106 274 116 282 134 L290 158";
  auto stroke = svgStroke(edge, dx, dy, rgb255(47, 127, 230), 3.3);
  stroke->setFrame(b);
  stroke->setMask(maskShape(roundedRect(b.inset(4, 4), 26), b));
  tile->addSublayer(stroke);
  g.addSublayer(tile);
}

}  // namespace

MixScene checkMixScene(Motion motion) {
  MixScene s;
  s.scene = lightStage();
  auto card = addPreviewCard(*s.scene, motion);
  const std::string onOff = stdString(CRLKey("OnboardingMixOnOff", "On / Off"));
  for (std::size_t k = 0; k < 3; ++k) {
    auto label = captionLayer();
    applyShortcutLabel(*label, modeTitle(k), onOff);
    // The captions share one frame, so two must not overlap: the first is gone at 2.78 s and the
    // next begins at 2.91 s. The graphics use later key times and do cross over.
    cssCycle(*label, "opacity", {1.0, 1.0, 0.0, 0.0, 1.0, 1.0}, {0, 0.27, 0.29, 0.97, 0.99, 1}, kMixCycle,
             kModePhase[k], k == 0 ? 1.0 : 0.0, kStageEasing, motion);
    s.labels[k] = label;
    s.scene->addSublayer(label);
  }
  s.liveLabel = captionLayer();
  s.liveLabel->setOpacity(0);
  s.scene->addSublayer(s.liveLabel);
  addBoard(*card, s, motion);
  for (std::size_t k = 0; k < 3; ++k) {
    auto g = ui::Layer::make();
    g->setFrame({435, 60, 239, 176});
    cssCycle(*g, "opacity", {1.0, 1.0, 0.0, 0.0, 1.0}, {0, 0.31, 0.34, 0.97, 1}, kMixCycle, kModePhase[k],
             k == 0 ? 1.0 : 0.0, kStageEasing, motion);
    if (k == 2) {
      addMonoGraphic(*g, motion);
    } else {
      addBassGraphic(*g, k == 1, motion);
    }
    s.graphics[k] = g;
    s.scene->addSublayer(g);
  }
  return s;
}

void showLiveMixOn(const MixScene& s, const MixModesOn& modes, int last, Motion motion) {
  if (!s.keys[0]) return;
  ui::Transaction t;
  ui::Transaction::setAnimationDuration(motion == Motion::Reduced ? 0 : 0.26);
  ui::Transaction::setAnimationTimingFunction(kStageEasing);
  for (std::size_t i = 0; i < 3; ++i) {
    // The loops have to go first, or they would keep driving the opacity and position set below.
    for (const auto& l : {s.keys[i], s.keyBlues[i], s.labels[i], s.graphics[i]}) removeCycles(l.get());
    if (s.keyBlues[i]) s.keyBlues[i]->setOpacity(modes.on[i] ? 1 : 0);
    if (s.keys[i]) s.keys[i]->setTransform(ui::LayerTransform::identity());
    if (s.labels[i]) s.labels[i]->setOpacity(0);
    // Several keys can be blue at once, but only the graphic of the last mode shows; a last
    // outside 0 to 2, such as -1, hides all three and leaves the live caption as it is.
    if (s.graphics[i]) s.graphics[i]->setOpacity(static_cast<int>(i) == last ? 1 : 0);
  }
  if (s.liveLabel && last >= 0 && last < 3) {
    const std::string state = modes.on[last] ? stdString(CRLKey("OnboardingMixOn", "On"))
                                             : stdString(CRLKey("OnboardingMixOff", "Off"));
    applyShortcutLabel(*s.liveLabel, modeTitle(static_cast<std::size_t>(last)), state);
    s.liveLabel->setOpacity(1);
  }
}

}  // namespace ostrel::onboarding
