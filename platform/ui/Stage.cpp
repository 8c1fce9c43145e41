/*
 * Turns plain descriptions (text, rectangles, colours, path strings, times in seconds) into layer
 * trees and the animations that run on them. The makers build on each other: path text goes
 * through svgPath into strokeShape, and callouts, pills and key caps are boxes with text layers
 * inside. Motion goes through keyframes for one-shot scripts and through cssCycle or cycle for
 * endless ones. These three write the resting value to the layer first and then add an animation
 * over it, so with reduced motion the layer simply stands in that resting state. Times given to
 * keyframes count from the moment of the call, so layers animated together should be scripted
 * together.
 */
#include "platform/ui/Stage.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "platform/ui/Window.h"

namespace ostrel::ui::stage {

namespace {

constexpr double kPressCycle = 4.8;

ui::Color white(double alpha = 1) { return {1, 1, 1, alpha}; }

// Model values set by the primitives never animate by themselves.
void setModel(ui::Layer& layer, const std::string& keyPath, const ui::LayerValue& value) {
  // The transaction must exist before actions are disabled, and it lives until the function
  // returns, so the value is set inside it.
  ui::Transaction t;
  ui::Transaction::setDisableActions(true);
  layer.setValue(keyPath, value);
}

// With the anchor at the top left corner, a shape's position is where its path's (0, 0) lands. The
// speaker's arcs and the pointer's tip are placed by this.
LayerPtr makeShape() {
  auto l = ui::Layer::make(ui::LayerKind::Shape);
  l->setAnchorPoint({0, 0});
  return l;
}

// Reads one number at `i` after any commas and spaces; false when none is there.
bool readNumber(const std::string& s, std::size_t& i, double& out) {
  while (i < s.size() && (s[i] == ',' || s[i] == ' ')) ++i;
  // The scan runs on `j`, and `i` moves past the number only on success. On failure `i` has still
  // passed the commas and spaces, so svgPath sees the character that stopped the reading.
  std::size_t j = i;
  auto digits = [&] {
    const std::size_t from = j;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    return j > from;
  };
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  bool any = digits();
  if (j < s.size() && s[j] == '.') {
    ++j;
    // digits() has to come first: written the other way round, "1.5" would short-circuit after the
    // 1 and leave the 5 unread. A bare "." has no digits on either side and fails.
    any = digits() || any;
  }
  if (!any) return false;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    // The exponent counts only when a digit follows, so "2e" reads as 2 and leaves the "e" in
    // place.
    std::size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
      j = k;
      digits();
    }
  }
  // Converting a copy of just the scanned characters keeps strtod from taking more than the scan
  // did: "0x10" gives 0 here and stops at the "x".
  out = std::strtod(s.substr(i, j - i).c_str(), nullptr);
  i = j;
  return true;
}

}  // namespace

double stageContentsScale() {
  const auto screen = ui::mainScreen();
  // A missing screen and a scale below 1 both fall back to 2.
  return screen && screen->scale >= 1 ? screen->scale : 2;
}

LayerPtr lightStage() {
  auto l = ui::Layer::make(ui::LayerKind::Gradient);
  l->setFrame({0, 0, kStageWidth, kStageHeight});
  l->setGradient({white(), kLightStageBottom});
  return l;
}

LayerPtr blueStage() {
  auto l = ui::Layer::make(ui::LayerKind::Gradient);
  l->setFrame({0, 0, kStageWidth, kStageHeight});
  // The gradient runs left to right along the middle line. The first two colours are close, so the
  // left 48 % looks nearly flat and the brightening happens on the right.
  l->setGradient({rgb255(10, 111, 224), rgb255(10, 116, 230), rgb255(43, 148, 255), rgb255(77, 166, 255)},
                 {0, 0.48, 0.74, 1.0}, {0, 0.5}, {1, 0.5});
  return l;
}

LayerPtr boxLayer(const ui::Rect& frame, double cornerRadius, ui::Color color) {
  auto l = ui::Layer::make();
  l->setFrame(frame);
  l->setCornerRadius(cornerRadius);
  l->setBackgroundColor(color);
  return l;
}

LayerPtr textLayer(const std::string& text, double fontSize, ui::FontWeight weight, ui::Color color,
                   ui::TextAlignment alignment, const ui::Rect& frame) {
  auto l = ui::Layer::make(ui::LayerKind::Text);
  l->setText(text, ui::Font::system(fontSize, weight), color);
  l->setAlignment(alignment);
  l->setContentsScale(stageContentsScale());
  l->setFrame(frame);
  return l;
}

LayerPtr symbolLayer(const std::string& name, double pointSize, ui::Color color, const ui::Rect& frame) {
  auto l = ui::Layer::make();
  l->setFrame(frame);
  const ui::Image symbol = ui::symbolImage(name, pointSize, ui::FontWeight::Medium);
  const ui::Size size = symbol.size();
  // The picture is drawn at the symbol's own size, not the frame's. Fitting it into the frame is
  // left to the contents gravity, which keeps the proportions.
  l->setContents(ui::Image::drawn(size, stageContentsScale(), [&](ui::Graphics& g) {
    g.drawImage(symbol, {0, 0, size.width, size.height}, color);
  }));
  l->setContentsGravity(ui::ContentsGravity::ResizeAspect);
  l->setContentsScale(stageContentsScale());
  return l;
}

LayerPtr speakerGlyph(int waves, double pointSize, ui::Color color, const ui::Rect& frame) {
  auto container = ui::Layer::make();
  container->setFrame(frame);
  const double h = frame.height;
  // The slashed speaker gets the whole frame, while the plain one is held to 0.9 of the height so
  // the waves have room at its right. A negative count also skips the loop below.
  container->addSublayer(waves < 0 ? symbolLayer("speaker.slash.fill", pointSize, color, {0, 0, frame.width, h})
                                   : symbolLayer("speaker.fill", pointSize, color, {0, 0, 0.9 * h, h}));
  for (int i = 0; i < waves; ++i) {
    ui::Path arc;
    // Radii are 3.5, 7, 10.5 and so on, in points, whatever `pointSize` is. The arcs share one
    // centre: in a frame 20 high it lies at (16, 10).
    arc.addArc({0, 0}, 3.5 + 3.5 * i, -56.25, 56.25, true);
    auto wave = strokeShape(arc, color, 1.8);
    wave->setPosition({0.9 * h - 2, h / 2});
    container->addSublayer(wave);
  }
  return container;
}

LayerPtr pill(const std::string& text, ui::Point centre, ui::Color fill, ui::Color textColor) {
  // The 30 extra points leave 15 on each side, matching the round ends: text 41.3 wide gives a
  // pill 72 wide.
  const double w = std::ceil(ui::textWidth(text, ui::Font::system(13, ui::FontWeight::Semibold))) + 30;
  auto box = boxLayer({centre.x - w / 2, centre.y - 15, w, 30}, 15, fill);
  box->addSublayer(textLayer(text, 13, ui::FontWeight::Semibold, textColor, ui::TextAlignment::Center,
                             {0, 6.5, w, 18}));
  return box;
}

// Both callout and calloutBeside measure with this, so the place worked out for a label matches
// the box drawn for it. Text 50.2 wide gives 51 + 24 = 75.
double calloutWidth(const std::string& text) {
  return std::ceil(ui::textWidth(text, ui::Font::system(12, ui::FontWeight::Semibold))) + 24;
}

LayerPtr callout(const std::string& text, ui::Point topLeft, double appearTime, Motion motion) {
  const double w = calloutWidth(text);
  auto box = boxLayer({topLeft.x, topLeft.y, w, 24}, 12, kAccentBlue);
  softShadow(*box, 8, 4, 0.18);
  box->addSublayer(textLayer(text, 12, ui::FontWeight::Semibold, white(), ui::TextAlignment::Center,
                             {0, 4.5, w, 16}));
  // The first two keys hold the label hidden and 4 points low until `appearTime`, and then it
  // rises into place in 0.22 s. With reduced motion it is visible from the start.
  const std::vector<double> times{0, appearTime, appearTime + 0.22};
  keyframes(*box, "opacity", {0.0, 0.0, 1.0}, times, motion);
  keyframes(*box, "transform.translation.y", {4.0, 4.0, 0.0}, times, motion);
  return box;
}

LayerPtr clickRing(ui::Point centre, double time, Motion motion) {
  auto ring = ui::Layer::make();
  ring->setBounds({0, 0, 26, 26});
  ring->setPosition(centre);
  ring->setCornerRadius(13);
  ring->setBorderWidth(2);
  ring->setBorderColor(kAccentBlue.withAlpha(0.55));
  // For `time` 2 the ring is hidden until 2 s, fully opaque at 2.08 and gone at 2.45, growing from
  // 15.6 to 32.5 points across in between. The last opacity is 0, so it stays hidden afterwards.
  const std::vector<double> times{0, time, time + 0.08, time + 0.45};
  keyframes(*ring, "opacity", {0.0, 0.0, 1.0, 0.0}, times, motion);
  keyframes(*ring, "transform.scale", {0.4, 0.4, 0.6, 1.25}, times, motion);
  return ring;
}

LayerPtr pointerLayer() {
  ui::Path arrow;
  arrow.moveTo({0, 0});
  // Only the first point names its type, which gives the braced list its element type.
  for (ui::Point p : {ui::Point{0, 17}, {4.2, 13.2}, {7.2, 19.6}, {9.8, 18.4}, {6.9, 12.2}, {12.4, 12.2}}) {
    arrow.lineTo(p);
  }
  arrow.close();
  auto l = makeShape();
  l->setPath(arrow);
  l->setFillColor(kInk);
  l->setStrokeColor(white());
  l->setLineWidth(1.2);
  l->setBounds({0, 0, 13, 20});
  softShadow(*l, 2, 1, 0.3);
  return l;
}

void CorvaleDrawAppIcon(ui::Graphics& g) {
  // Drawn from a y-up design: flip each rectangle once here.
  auto up = [](double x, double y, double w, double h) { return ui::Rect{x, 1024 - y - h, w, h}; };
  ui::Path base;
  base.addRoundedRect(up(62, 62, 900, 900), 205);
  g.fillPathGradient(base, {{1, 1, 1, 1}, {0.78, 0.87, 0.96, 1}}, {}, -55);
  g.fillPathGradient(base, {{1, 1, 1, 0.3}, {1, 1, 1, 0}}, {}, -55);
  const ui::Color bar{0.039, 0.518, 1.0, 1};
  const ui::Color shadow{0, 0.4, 0.8, 0.2};
  const struct {
    ui::Rect r;
    double alpha;
  } bars[] = {{up(210, 387, 154, 250), 0.48}, {up(435, 297, 154, 430), 0.72}, {up(660, 207, 154, 610), 1.0}};
  for (const auto& b : bars) {
    ui::Path p;
    // A radius of 77 is half the bar's width of 154, which makes the ends fully round.
    p.addRoundedRect(b.r, 77);
    g.fillPathShadowed(p, bar.withAlpha(b.alpha), shadow, 24, {0, 10});
  }
  g.strokePath(base, white(0.72), 7);
}

LayerPtr logoLayer(const ui::Rect& frame) {
  auto l = ui::Layer::make();
  l->setFrame(frame);
  l->setContents(ui::Image::drawn(frame.size(), stageContentsScale(), [&](ui::Graphics& g) {
    // Maps the icon's 1024-unit space onto the frame, so a 64-point frame scales by 0.0625. The
    // two axes scale separately, so a frame that isn't square stretches the icon.
    g.scale(frame.width / 1024, frame.height / 1024);
    CorvaleDrawAppIcon(g);
  }));
  l->setContentsGravity(ui::ContentsGravity::Resize);
  l->setContentsScale(stageContentsScale());
  return l;
}

LayerPtr strokeShape(const ui::Path& path, ui::Color color, double lineWidth) {
  auto l = makeShape();
  l->setPath(path);
  l->setFillColor(std::nullopt);
  l->setStrokeColor(color);
  l->setLineWidth(lineWidth);
  l->setLineCap(ui::LineCap::Round);
  l->setLineJoin(ui::LineJoin::Round);
  return l;
}

LayerPtr svgStroke(const std::string& text, double dx, double dy, ui::Color color, double lineWidth) {
  return strokeShape(svgPath(text, dx, dy), color, lineWidth);
}

LayerPtr circleShape(ui::Point centre, double radius, std::optional<ui::Color> stroke, double lineWidth,
                     std::optional<ui::Color> fill) {
  ui::Path circle;
  circle.addEllipse({centre.x - radius, centre.y - radius, 2 * radius, 2 * radius});
  // strokeShape needs a colour, so a missing stroke becomes a fully transparent one. The fill must
  // be set after this call, because strokeShape clears it.
  auto l = strokeShape(circle, stroke.value_or(ui::Color{0, 0, 0, 0}), lineWidth);
  l->setFillColor(fill);
  return l;
}

// The highlight carries its own white copy of the lettering in the same frames, so fading it in
// recolours the letters along with the key. As a sublayer of the cap it also moves with the cap's
// dip.
LayerPtr boardKey(const std::string& glyph, const std::optional<std::string>& cornerWord, const ui::Rect& frame,
                  double glyphSize, LayerPtr* highlightOut) {
  const double w = frame.width, h = frame.height;
  auto cap = boxLayer(frame, 6, white(0.78));
  cap->setBorderWidth(1);
  cap->setBorderColor(kInk.withAlpha(0.1));
  softShadow(*cap, 0, 2, 0.1);
  auto highlight = ui::Layer::make(ui::LayerKind::Gradient);
  highlight->setFrame({0, 0, w, h});
  highlight->setCornerRadius(6);
  highlight->setGradient({rgb255(102, 177, 255), kAccentBlue}, {}, {0, 0}, {1, 1});
  highlight->setBorderWidth(1);
  highlight->setBorderColor(kAccentBlue.withAlpha(0.72));
  setModel(*highlight, "opacity", 0.0);
  const ui::Color lettering = kInk.withAlpha(0.5);
  if (cornerWord) {
    const ui::Rect glyphFrame{4, 2, w - 9, glyphSize + 3};
    const ui::Rect wordFrame{4, h - 10, w - 6, 8};
    cap->addSublayer(textLayer(glyph, glyphSize, ui::FontWeight::Bold, lettering, ui::TextAlignment::Right, glyphFrame));
    cap->addSublayer(textLayer(*cornerWord, 5.5, ui::FontWeight::Semibold, lettering, ui::TextAlignment::Left, wordFrame));
    // Added after the cap's own lettering so that it covers the dark letters when it shows.
    cap->addSublayer(highlight);
    highlight->addSublayer(textLayer(glyph, glyphSize, ui::FontWeight::Bold, white(), ui::TextAlignment::Right, glyphFrame));
    highlight->addSublayer(
        textLayer(*cornerWord, 5.5, ui::FontWeight::Semibold, white(), ui::TextAlignment::Left, wordFrame));
  } else {
    // Centres the line vertically: for a key 30 high and a glyph size of 13, the frame starts at 7
    // and is 16 high.
    const ui::Rect glyphFrame{0, (h - glyphSize - 3) / 2, w, glyphSize + 3};
    if (!glyph.empty()) {
      cap->addSublayer(textLayer(glyph, glyphSize, ui::FontWeight::Bold, lettering, ui::TextAlignment::Center, glyphFrame));
    }
    cap->addSublayer(highlight);
    if (!glyph.empty()) {
      highlight->addSublayer(textLayer(glyph, glyphSize, ui::FontWeight::Bold, white(), ui::TextAlignment::Center, glyphFrame));
    }
  }
  if (highlightOut) *highlightOut = highlight;
  return cap;
}

void keyframes(ui::Layer& layer, const std::string& keyPath, const std::vector<ui::LayerValue>& values,
               const std::vector<double>& times, Motion motion, const std::vector<bool>& linear) {
  if (values.empty()) return;
  // Set before the checks, so the final state stands even when no animation follows: with reduced
  // motion, a single value, or counts of values and times that differ.
  setModel(layer, keyPath, values.back());
  if (motion == Motion::Reduced || values.size() < 2 || values.size() != times.size()) return;
  // The lower limit avoids dividing by zero when the last time is 0. Times {0, 2, 2.22} become key
  // times 0, about 0.9 and 1.
  const double duration = std::max(times.back(), 0.01);
  ui::LayerAnimation a;
  a.keyPath = keyPath;
  a.values = values;
  for (double t : times) a.keyTimes.push_back(t / duration);
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    // There is one curve fewer than there are values. A `linear` list shorter than that leaves the
    // remaining segments on the stage easing.
    a.segmentTimings.push_back(i < linear.size() && linear[i] ? ui::TimingCurve::linear() : kStageEasing);
  }
  a.duration = duration;
  // The media clock's current time is converted to the layer's own time, so the script starts now
  // on that layer.
  a.beginTime = layer.localTime(ui::currentMediaTime());
  // The model already holds the final value, so the first value has to cover the time before the
  // animation begins, or the end state could flash up.
  a.fillBackwards = true;
  layer.addAnimation(std::move(a), "once." + keyPath);
}

void cssCycle(ui::Layer& layer, const std::string& keyPath, const std::vector<ui::LayerValue>& values,
              const std::vector<double>& keyTimes, double duration, double phase, const ui::LayerValue& model,
              ui::TimingCurve timing, Motion motion) {
  setModel(layer, keyPath, model);
  // Here `keyTimes` are fractions of the cycle, not seconds as in keyframes. With reduced motion
  // or unusable lists the layer rests at `model`.
  if (motion == Motion::Reduced || values.size() != keyTimes.size() || values.size() < 2) return;
  ui::LayerAnimation a;
  a.keyPath = keyPath;
  a.values = values;
  a.keyTimes = keyTimes;
  a.segmentTimings.assign(values.size() - 1, timing);
  a.duration = duration;
  a.repeatCount = ui::LayerAnimation::kForever;
  // fmod keeps the sign of its first argument, hence the added duration and second fmod: in a 4 s
  // cycle a phase of -1 becomes 3 and 5 becomes 1. `duration` must be above zero.
  a.timeOffset = std::fmod(std::fmod(phase, duration) + duration, duration);
  layer.addAnimation(std::move(a), "cycle." + keyPath);
}

void cycle(ui::Layer& layer, const std::string& keyPath, const std::vector<ui::LayerValue>& values,
           const std::vector<double>& keyTimes, double duration, double phase, const ui::LayerValue& model,
           Motion motion) {
  setModel(layer, keyPath, model);
  if (motion == Motion::Reduced || values.size() != keyTimes.size()) return;
  ui::LayerAnimation a;
  a.keyPath = keyPath;
  a.values = values;
  a.keyTimes = keyTimes;
  // One curve spans the whole cycle, where cssCycle gives each segment its own.
  a.timing = ui::TimingCurve::easeInOut();
  a.duration = duration;
  a.repeatCount = ui::LayerAnimation::kForever;
  // Passed on without wrapping, since wrapping would turn a negative phase into a later point of
  // the cycle and lose the initial hold.
  a.timeOffset = phase;
  layer.addAnimation(std::move(a), "cycle." + keyPath);
}

void appear(ui::Layer& layer, double time, Motion motion) {
  const std::vector<double> times{0, time, time + 0.22};
  // The layer starts slightly small and a little high, and both stay so until `time`, while the
  // opacity is still 0.
  const ui::LayerTransform start = ui::LayerTransform::scale(0.96).translated(0, -4);
  keyframes(layer, "opacity", {0.0, 0.0, 1.0}, times, motion);
  keyframes(layer, "transform", {start, start, ui::LayerTransform::identity()}, times, motion);
}

void lightRow(const ShownMirror& mirror, int row, const std::vector<double>& times,
              const std::vector<ui::LayerValue>& values, Motion motion) {
  if (row < 0 || static_cast<std::size_t>(row) >= mirror.rowHighlights.size()) return;
  // The entry itself can be null, for an item without a highlight.
  if (const auto& layer = mirror.rowHighlights[static_cast<std::size_t>(row)]) {
    keyframes(*layer, "opacity", values, times, motion);
  }
}

void movePointer(ui::Layer& pointer, const std::vector<ui::Point>& positions, const std::vector<double>& times,
                 Motion motion, const std::vector<bool>& linear) {
  std::vector<ui::LayerValue> values(positions.begin(), positions.end());
  keyframes(pointer, "position", values, times, motion, linear);
  // keyframes has already put the pointer at its last position, and hiding it is a separate step.
  // With full motion the opacity is left alone.
  if (motion == Motion::Reduced) setModel(pointer, "opacity", 0.0);
}

// Presses must be in ascending order, at least 0.12 apart and at most 0.88, or the key times run
// backwards or past 1. No presses gives a cycle that stays at rest.
void pressKey(ui::Layer& cap, ui::Layer& highlight, const std::vector<double>& presses, Motion motion) {
  std::vector<double> keyTimes{0};
  std::vector<ui::LayerValue> flash{0.0}, dip{0.0};
  for (double f : presses) {
    // The key at `f` holds the rest value up to the press; without it the flash would creep in
    // from the previous key. A press at 0.25 starts at 1.2 s, peaks at 1.392 s and ends at 1.776
    // s.
    keyTimes.insert(keyTimes.end(), {f, f + 0.04, f + 0.12});
    flash.insert(flash.end(), {0.0, 1.0, 0.0});
    dip.insert(dip.end(), {0.0, 3.0, 0.0});
  }
  keyTimes.push_back(1);
  flash.push_back(0.0);
  dip.push_back(0.0);
  // Both cycles share key times, duration and phase, so the flash and the dip stay in step.
  cssCycle(highlight, "opacity", flash, keyTimes, kPressCycle, 0, 0.0, ui::TimingCurve::linear(), motion);
  cssCycle(cap, "transform.translation.y", dip, keyTimes, kPressCycle, 0, 0.0, ui::TimingCurve::linear(), motion);
}

void softShadow(ui::Layer& layer, double radius, double offsetY, double opacity) {
  layer.setShadowColor(kInk);
  setModel(layer, "shadowOpacity", opacity);
  layer.setShadowRadius(radius);
  layer.setShadowOffset({0, offsetY});
}

ui::Point calloutBeside(const ui::Rect& panel, const ui::Rect& row, const std::string& label) {
  const double w = calloutWidth(label);
  const double left = panel.x - 14 - w;
  // With a label 75 wide, a panel at x = 300 puts the callout at 211. A panel at x = 90 would
  // leave only 1, under the margin of 8, so it goes to the right.
  const double x = left >= 8 ? left : panel.maxX() + 14;
  // The 12 is half the callout's height of 24, which centres it on the row.
  return {x, std::max(72.0, row.y + row.height / 2 - 12)};
}

ui::Path svgPath(const std::string& s, double dx, double dy) {
  ui::Path path;
  char command = 0;
  // `p` is the current point and `c` the last control point, both with the offset already added.
  ui::Point p{0, 0}, c{0, 0};
  std::size_t i = 0;
  // How many numbers a command takes for each repeat. Zero covers both no command and a letter
  // outside the subset, whose numbers are then skipped.
  auto needed = [](char cmd) {
    switch (cmd) {
      case 'M': case 'L': case 't': return 2;
      case 'q': return 4;
      case 'C': return 6;
      default: return 0;
    }
  };
  while (true) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size()) break;
    const char ch = s[i];
    if (std::isalpha(static_cast<unsigned char>(ch))) {
      ++i;
      if (ch == 'Z' || ch == 'z') {
        path.close();
        command = 0;
      } else {
        command = ch;
      }
      continue;
    }
    const int count = needed(command);
    if (count == 0) {
      ++i;  // no command to repeat: skip up to the next letter
      continue;
    }
    double n[6] = {0, 0, 0, 0, 0, 0};
    bool complete = true;
    // A command draws only with its full set of numbers, so "M 5" adds nothing to the path.
    for (int k = 0; k < count && complete; ++k) complete = readNumber(s, i, n[k]);
    if (!complete) {
      // No number here: the command ends, and a stray character is skipped
      // (a letter starts the next command).
      command = 0;
      if (i < s.size() && !std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
      continue;
    }
    switch (command) {
      case 'M':
        p = c = {n[0] + dx, n[1] + dy};
        path.moveTo(p);
        // Further pairs after a move are lines, as in SVG: "M0 0 10 0" moves and then draws a
        // line.
        command = 'L';
        break;
      case 'L':
        p = c = {n[0] + dx, n[1] + dy};
        path.lineTo(p);
        break;
      case 'C':
        c = {n[2] + dx, n[3] + dy};
        path.curveTo({n[0] + dx, n[1] + dy}, c, {n[4] + dx, n[5] + dy});
        p = {n[4] + dx, n[5] + dy};
        break;
      case 'q':
        // Relative coordinates build on `p`, which already includes the offset, so adding dx and
        // dy here would apply it twice.
        c = {p.x + n[0], p.y + n[1]};
        p = {p.x + n[2], p.y + n[3]};
        path.quadTo(c, p);
        break;
      case 't':
        // Mirrors the last control point through the current point for a smooth join: with p (10,
        // 0) and c (5, 5) it becomes (15, -5). `p` must still be the old point here. After a move
        // or line c equals p, so the curve comes out straight.
        c = {2 * p.x - c.x, 2 * p.y - c.y};
        p = {p.x + n[0], p.y + n[1]};
        path.quadTo(c, p);
        break;
      default: break;
    }
  }
  return path;
}

std::optional<ui::Image> viewImage(const ui::View* view) {
  if (!view) return std::nullopt;
  const ui::Rect b = view->bounds();
  if (b.width < 1 || b.height < 1) return std::nullopt;
  ui::Image img = view->render(2);
  // A null image becomes an empty result, so callers have one case to test.
  if (img.isNull()) return std::nullopt;
  return img;
}

ui::Size infoLabelTextSize(const std::string& text) {
  const ui::Size s = ui::wrappedTextSize(text, ui::Font::system(12, ui::FontWeight::Semibold), 186);
  // The extra point leaves slack after rounding up, and the width is then capped again: 120.3
  // gives 122, while 185.5 gives 186 rather than 187.
  return {std::min(std::ceil(s.width) + 1, 186.0), std::ceil(s.height) + 1};
}

void drawMenuBarMark(ui::Graphics& g, const ui::Image& statusImage, const ui::Rect& r) {
  g.drawImage(statusImage, r, kInk);
  // Source-atop colours only what is already painted, so the image has to be drawn first. Anything
  // else already in `r` is tinted too.
  g.fillRectSourceAtop(r, kInk.withAlpha(0.9));
}

ui::Color menuHighlightColor() {
  // The light appearance is named outright, so the colour does not follow the system's setting.
  return ui::semanticColor(ui::SemanticColor::Label, ui::Appearance::Light).withAlpha(0.14);
}

}  // namespace ostrel::ui::stage
