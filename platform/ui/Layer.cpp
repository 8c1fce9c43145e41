/*
 * Holds a tree of layers with model values and animations, and paints it as it looks at a given
 * time. A write to an animatable property goes through Layer::setValue, which adds an animation
 * when an open Transaction asks for one. Painting leaves the model alone: presentedAt lays the
 * animations over a copy of the properties, and LayerPainter draws that copy, reusing pictures
 * cached under byte keys. Other properties must report through changed(), whose global count is
 * part of the device picture keys, or an old picture stays on screen. LayerView repaints on a
 * timer while the tree animates. The transaction stack and the change count are unlocked globals,
 * so layers belong to one thread.
 */
#include "platform/ui/Layer.h"

#include <QFontMetricsF>
#include <QPaintEngine>
#include <QLinearGradient>
#include <QTextLayout>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/ui/Internal.h"
#include "platform/ui/TextBlock.h"

namespace ostrel::ui {

namespace {

// About 62 repaints a second while something animates.
constexpr std::chrono::milliseconds kFrame{16};

// The order must match the alternatives of LayerValue, because hasType compares the enumerator
// with the variant's index.
enum class ValueType { Number, Point, Color, Transform };

struct KeyPathInfo {
  const char* name;
  ValueType type;
};

// The list of what can be set and animated, with the value type each path takes. A new entry also
// needs a branch in getProp and in setProp: without the latter, setProp returns true but writes
// nothing.
const KeyPathInfo kKeyPaths[] = {
    {"opacity", ValueType::Number},          {"transform", ValueType::Transform},
    {"transform.scale", ValueType::Number},  {"transform.scale.x", ValueType::Number},
    {"transform.scale.y", ValueType::Number}, {"transform.translation.x", ValueType::Number},
    {"transform.translation.y", ValueType::Number}, {"position", ValueType::Point},
    {"position.x", ValueType::Number},       {"position.y", ValueType::Number},
    {"bounds.size.width", ValueType::Number}, {"lineWidth", ValueType::Number},
    {"lineDashPhase", ValueType::Number},    {"strokeEnd", ValueType::Number},
    {"shadowOpacity", ValueType::Number},    {"backgroundColor", ValueType::Color},
    {"borderColor", ValueType::Color},       {"borderWidth", ValueType::Number},
};

const KeyPathInfo* keyPathInfo(const std::string& path) {
  for (const auto& k : kKeyPaths) {
    if (path == k.name) return &k;
  }
  return nullptr;
}

bool hasType(const LayerValue& v, ValueType t) { return static_cast<int>(v.index()) == static_cast<int>(t); }

bool isFiniteValue(const LayerValue& v) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          return std::isfinite(x);
        } else if constexpr (std::is_same_v<T, Point>) {
          return std::isfinite(x.x) && std::isfinite(x.y);
        } else if constexpr (std::is_same_v<T, Color>) {
          return std::isfinite(x.red) && std::isfinite(x.green) && std::isfinite(x.blue) && std::isfinite(x.alpha);
        } else {
          return std::isfinite(x.scaleX) && std::isfinite(x.scaleY) && std::isfinite(x.translateX) &&
                 std::isfinite(x.translateY);
        }
      },
      v);
}

// `f` is not limited to 0...1. A spring at 1.1 between 0 and 10 gives 11, which is how overshoot
// becomes visible.
double mix(double a, double b, double f) { return a + (b - a) * f; }

LayerValue interpolate(const LayerValue& a, const LayerValue& b, double f) {
  // Values of different types cannot be blended, so the first holds until `f` reaches 1.
  // Animations accepted by problem() have a single type throughout.
  if (a.index() != b.index()) return f < 1 ? a : b;
  if (auto* x = std::get_if<double>(&a)) return mix(*x, std::get<double>(b), f);
  if (auto* p = std::get_if<Point>(&a)) {
    const auto& q = std::get<Point>(b);
    return Point{mix(p->x, q.x, f), mix(p->y, q.y, f)};
  }
  if (auto* c = std::get_if<Color>(&a)) {
    const auto& d = std::get<Color>(b);
    return Color{mix(c->red, d.red, f), mix(c->green, d.green, f), mix(c->blue, d.blue, f),
                 mix(c->alpha, d.alpha, f)};
  }
  const auto& s = std::get<LayerTransform>(a);
  const auto& t = std::get<LayerTransform>(b);
  return LayerTransform{mix(s.scaleX, t.scaleX, f), mix(s.scaleY, t.scaleY, f),
                        mix(s.translateX, t.translateX, f), mix(s.translateY, t.translateY, f)};
}

std::optional<LayerValue> getProp(const LayerProps& p, const std::string& path) {
  if (path == "opacity") return p.opacity;
  if (path == "transform") return p.transform;
  // Reading the combined scale reports the x scale, while setProp writes both axes. After setting
  // x to 2 and y to 3 separately, "transform.scale" reads 2.
  if (path == "transform.scale" || path == "transform.scale.x") return p.transform.scaleX;
  if (path == "transform.scale.y") return p.transform.scaleY;
  if (path == "transform.translation.x") return p.transform.translateX;
  if (path == "transform.translation.y") return p.transform.translateY;
  if (path == "position") return p.position;
  if (path == "position.x") return p.position.x;
  if (path == "position.y") return p.position.y;
  if (path == "bounds.size.width") return p.width;
  if (path == "lineWidth") return p.lineWidth;
  if (path == "lineDashPhase") return p.dashPhase;
  if (path == "strokeEnd") return p.strokeEnd;
  if (path == "shadowOpacity") return p.shadowOpacity;
  if (path == "backgroundColor") return p.background;
  if (path == "borderColor") return p.borderColor;
  if (path == "borderWidth") return p.borderWidth;
  return std::nullopt;
}

// Writes `v` at `path`; false for an unknown path or a value of another type.
bool setProp(LayerProps& p, const std::string& path, const LayerValue& v) {
  const KeyPathInfo* info = keyPathInfo(path);
  if (!info || !hasType(v, info->type)) return false;
  // Null for points, colours and transforms. The type check above guarantees it is set in each
  // branch that dereferences it.
  const double* d = std::get_if<double>(&v);
  if (path == "opacity") p.opacity = *d;
  else if (path == "transform") p.transform = std::get<LayerTransform>(v);
  else if (path == "transform.scale") p.transform.scaleX = p.transform.scaleY = *d;
  else if (path == "transform.scale.x") p.transform.scaleX = *d;
  else if (path == "transform.scale.y") p.transform.scaleY = *d;
  else if (path == "transform.translation.x") p.transform.translateX = *d;
  else if (path == "transform.translation.y") p.transform.translateY = *d;
  else if (path == "position") p.position = std::get<Point>(v);
  else if (path == "position.x") p.position.x = *d;
  else if (path == "position.y") p.position.y = *d;
  else if (path == "bounds.size.width") p.width = *d;
  else if (path == "lineWidth") p.lineWidth = *d;
  else if (path == "lineDashPhase") p.dashPhase = *d;
  else if (path == "strokeEnd") p.strokeEnd = *d;
  else if (path == "shadowOpacity") p.shadowOpacity = *d;
  else if (path == "backgroundColor") p.background = std::get<Color>(v);
  else if (path == "borderColor") p.borderColor = std::get<Color>(v);
  else if (path == "borderWidth") p.borderWidth = *d;
  return true;
}

// Spring progress from 0 to 1 (unbounded overshoot) at time t.
double springProgress(double stiffness, double damping, double t) {
  const double w0 = std::sqrt(stiffness);
  // The damping ratio picks the formula. With stiffness 100, w0 is 10: damping 10 gives 0.5, which
  // swings past the target, and damping 20 gives 1, the fastest approach without overshoot. Each
  // formula starts at 0 when t is 0.
  const double zeta = damping / (2 * w0);
  if (zeta < 1 - 1e-9) {
    const double wd = w0 * std::sqrt(1 - zeta * zeta);
    return 1 - std::exp(-zeta * w0 * t) * (std::cos(wd * t) + zeta * w0 / wd * std::sin(wd * t));
  }
  // The narrow band around 1 keeps the other two formulas away from dividing by a frequency or a
  // root difference close to zero.
  if (zeta <= 1 + 1e-9) return 1 - std::exp(-w0 * t) * (1 + w0 * t);
  const double root = std::sqrt(zeta * zeta - 1);
  // Both roots are negative. r1 is the slower one and governs how long the tail lasts.
  const double r1 = -w0 * (zeta - root), r2 = -w0 * (zeta + root);
  return 1 - (r2 * std::exp(r1 * t) - r1 * std::exp(r2 * t)) / (r2 - r1);
}

// The value of `a` at its own time `t` (after begin time and offset), or
// nothing when it shows nothing then.
std::optional<LayerValue> evaluate(const LayerAnimation& a, double t) {
  if (a.values.empty()) return std::nullopt;
  // Before its start an animation shows nothing, so the model value is seen, unless it fills
  // backwards with its first value.
  if (t < 0) {
    if (a.fillBackwards) return a.values.front();
    return std::nullopt;
  }
  // An endless repeat makes this infinite and skips the end test. With duration 2 and repeat count
  // 3 the animation shows nothing from t = 6 on, and the layer falls back to its model value.
  const double total = a.duration * a.repeatCount;
  if (std::isfinite(total) && t >= total) return std::nullopt;
  if (a.kind == LayerAnimation::Kind::Spring) {
    // A spring runs on `t` itself and uses just the first and last values. Timing curves and key
    // times play no part, and a repeat count lengthens it without restarting it.
    return interpolate(a.values.front(), a.values.back(), springProgress(a.stiffness, a.damping, t));
  }
  // The fraction within the current repeat: with duration 2, t = 5 leaves 1, so f is 0.5. The
  // division relies on problem() having refused durations of zero or less.
  double f = std::fmod(t, a.duration) / a.duration;
  if (a.timing) f = a.timing->valueAt(f);
  const std::size_t n = a.values.size();
  if (n == 1) return a.values.front();
  auto keyTime = [&](std::size_t i) {
    // Without a matching list of key times the values are spread evenly: five values sit at 0,
    // 0.25, 0.5, 0.75 and 1. One value has returned already, so n - 1 is not zero.
    return a.keyTimes.size() == n ? a.keyTimes[i] : static_cast<double>(i) / static_cast<double>(n - 1);
  };
  if (f <= keyTime(0)) return a.values.front();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double k0 = keyTime(i), k1 = keyTime(i + 1);
    // The last segment takes whatever is left, including an `f` that a timing curve pushed beyond
    // 1.
    if (f < k1 || i + 2 == n) {
      // Past the last key time its value holds: with key times 0, 0.5 and 0.8, f = 0.9 gives the
      // third value.
      if (f >= k1) return a.values[i + 1];
      double local = k1 > k0 ? (f - k0) / (k1 - k0) : 1;
      // A segment's own curve bends the position inside that segment, after the overall curve has
      // already bent `f`.
      if (i < a.segmentTimings.size()) local = a.segmentTimings[i].valueAt(local);
      return interpolate(a.values[i], a.values[i + 1], local);
    }
  }
  return a.values.back();
}

// Why `a` cannot run, or empty when it can.
std::string problem(const LayerAnimation& a) {
  const KeyPathInfo* info = keyPathInfo(a.keyPath);
  if (!info) return "unknown key path";
  if (a.values.empty()) return "no values";
  for (const auto& v : a.values) {
    if (!hasType(v, info->type)) return "value of the wrong type";
    if (!isFiniteValue(v)) return "value not finite";
  }
  if (!std::isfinite(a.duration) || a.duration <= 0) return "duration not finite and positive";
  if (!std::isfinite(a.beginTime) || !std::isfinite(a.timeOffset)) return "time not finite";
  // Infinity is allowed and means repeating for ever; NaN is refused explicitly because it would
  // pass the comparison.
  if (std::isnan(a.repeatCount) || a.repeatCount <= 0) return "bad repeat count";
  if (a.kind == LayerAnimation::Kind::Spring) {
    // Written as !(x > 0) so that NaN fails as well. The return below skips the key time checks,
    // which a spring does not use.
    if (!(a.stiffness > 0) || !(a.damping > 0) || !std::isfinite(a.stiffness) || !std::isfinite(a.damping))
      return "bad spring constants";
    return {};
  }
  if (!a.keyTimes.empty()) {
    if (a.keyTimes.size() != a.values.size()) return "key times and values differ in count";
    double last = 0;
    for (double k : a.keyTimes) {
      // Equal neighbours are accepted and make a jump: with 0, 0.5, 0.5, 1 the value switches at
      // one half.
      if (!std::isfinite(k) || k < last || k > 1) return "key times not ascending in 0...1";
      last = k;
    }
  }
  // One curve per gap between values, so four values need three curves, or none.
  if (!a.segmentTimings.empty() && a.segmentTimings.size() + 1 != a.values.size())
    return "segment timings do not match the values";
  return {};
}

// The transaction stack.
struct TransactionState {
  std::optional<bool> disable;
  std::optional<double> duration;
  std::optional<TimingCurve> timing;
};
std::vector<TransactionState>& transactions() {
  // Allocated once and not deleted, so the stack still exists while other statics are being
  // destroyed at exit.
  static auto* stack = new std::vector<TransactionState>();
  return *stack;
}

// The innermost setting of each kind, else the default.
struct ImplicitAction {
  bool animate = false;
  double duration = 0;
  TimingCurve timing = TimingCurve::easeInOut();
};
ImplicitAction implicitAction() {
  ImplicitAction out;
  bool disabled = false;
  bool haveDuration = false, haveTiming = false;
  // Walks from the innermost transaction outwards. The first duration and the first timing found
  // win, and they may come from different levels.
  for (auto it = transactions().rbegin(); it != transactions().rend(); ++it) {
    if (it->disable && !disabled) disabled = *it->disable;
    if (it->duration && !haveDuration) {
      out.duration = *it->duration;
      haveDuration = true;
    }
    if (it->timing && !haveTiming) {
      out.timing = *it->timing;
      haveTiming = true;
    }
  }
  // Only the innermost disable setting counts.
  for (auto it = transactions().rbegin(); it != transactions().rend(); ++it) {
    // The loop above goes on past a false, so a false inside an outer true ends there as true.
    // This pass overwrites that with the innermost setting, false.
    if (it->disable) {
      disabled = *it->disable;
      break;
    }
  }
  // Outside a transaction, or with no positive finite duration in it, a change takes effect at
  // once.
  out.animate = !transactions().empty() && !disabled && out.duration > 0 && std::isfinite(out.duration);
  return out;
}

Qt::PenCapStyle qtCap(LineCap c) {
  return c == LineCap::Round ? Qt::RoundCap : c == LineCap::Square ? Qt::SquareCap : Qt::FlatCap;
}
Qt::PenJoinStyle qtJoin(LineJoin j) {
  return j == LineJoin::Round ? Qt::RoundJoin : j == LineJoin::Bevel ? Qt::BevelJoin : Qt::MiterJoin;
}

// The first `fraction` of the path's length.
QPainterPath trimmed(const QPainterPath& path, double fraction) {
  if (fraction >= 1) return path;
  QPainterPath out;
  if (fraction <= 0) return out;
  const double length = path.length();
  // About one straight piece per unit of length and at least eight, so curves come out as fine
  // polylines. A path of length 100 at fraction 0.25 gets 25 pieces, each covering one percent of
  // it.
  const int steps = std::max(8, static_cast<int>(length * fraction));
  out.moveTo(path.pointAtPercent(0));
  for (int i = 1; i <= steps; ++i) out.lineTo(path.pointAtPercent(fraction * i / steps));
  return out;
}

QTransform qtTransform(const LayerTransform& t) {
  return QTransform(t.scaleX, 0, 0, t.scaleY, t.translateX, t.translateY);
}

}  // namespace

// A picture at a device scale with the key it was drawn for.
struct CachedPicture {
  std::string key;  // the exact values it was drawn for, as bytes
  QImage image;
  QPointF origin;  // top left in the layer's coordinates (in pixels for device pictures)
};
// Made by the painter the first time a layer needs a picture. Each picture has a key of its own,
// so a change of text need not blur the shadow again.
struct LayerCache {
  CachedPicture shadow, text;
  // In device pixels: what the layer draws below its sublayers and its
  // border above them, and the whole tree drawn apart.
  CachedPicture below, border, tree;
};

namespace {

// These two feed the testing functions, which can tell from them whether a repaint reused its
// pictures. They order no other data, hence the relaxed access.
std::atomic<std::uint64_t> gPicturesDrawn{0};
std::atomic<std::uint64_t> gShadowsBlurred{0};
// Counts changes of any layer outside its animatable properties (main thread).
std::uint64_t gLayerChanges = 0;

// Appends the bytes of each value: a key compared exactly, made without
// formatting text on every frame.
template <typename... Values>
void appendKey(std::string& key, const Values&... values) {
  (key.append(reinterpret_cast<const char*>(&values), sizeof(Values)), ...);
}

// The painter's scale from layer points to device pixels (no rotation here).
double deviceScale(const QPainter& p) {
  // The square root of the area factor: a transform scaling both axes by 2 has determinant 4 and
  // gives 2. The floor keeps drawPicture from dividing by zero for a flattened transform.
  return std::max(0.01, std::sqrt(std::abs(p.deviceTransform().determinant())));
}

// Draws a picture made at `scale` with its top left at `origin`.
void drawPicture(QPainter& p, const CachedPicture& pic, double scale, double opacity = 1) {
  // `scale` must be the one the picture was made at. Undoing it maps the picture's pixels back to
  // layer units, so `origin` is in the layer's coordinates here, unlike for device pictures.
  p.save();
  if (opacity < 1) p.setOpacity(p.opacity() * opacity);
  p.translate(pic.origin);
  p.scale(1 / scale, 1 / scale);
  p.drawImage(QPointF(0, 0), pic.image);
  p.restore();
}

}  // namespace

namespace testing {
std::uint64_t layerPicturesDrawn() { return gPicturesDrawn.load(std::memory_order_relaxed); }
std::uint64_t layerShadowsBlurred() { return gShadowsBlurred.load(std::memory_order_relaxed); }
}  // namespace testing

// The clock counts milliseconds and layers use seconds, so 1500 becomes 1.5. Replacing the default
// clock moves every animation that takes its time from here.
double currentMediaTime() { return static_cast<double>(dispatch::defaultClock()->nowMs()) / 1000.0; }

bool isAnimatableKeyPath(const std::string& keyPath) { return keyPathInfo(keyPath) != nullptr; }

LayerAnimation LayerAnimation::basic(std::string keyPath, LayerValue from, LayerValue to, double duration,
                                     TimingCurve timing) {
  LayerAnimation a;
  a.keyPath = std::move(keyPath);
  a.values = {std::move(from), std::move(to)};
  a.duration = duration;
  a.timing = timing;
  return a;
}

LayerAnimation LayerAnimation::spring(std::string keyPath, LayerValue from, LayerValue to, double stiffness,
                                      double damping) {
  LayerAnimation a;
  a.kind = Kind::Spring;
  a.keyPath = std::move(keyPath);
  a.values = {std::move(from), std::move(to)};
  a.stiffness = stiffness;
  a.damping = damping;
  // The duration follows from the constants, so changing stiffness or damping afterwards calls for
  // a new settlingDuration(). Constants that are not positive give 0, which addAnimation then
  // refuses.
  a.duration = a.settlingDuration();
  return a;
}

double LayerAnimation::settlingDuration() const {
  if (!(stiffness > 0) || !(damping > 0)) return 0;
  // Step through time until the spring stays inside the band for good; the
  // envelope bounds how far to look.
  const double w0 = std::sqrt(stiffness), zeta = damping / (2 * w0);
  // The rate at which the slowest part dies away. For stiffness 100 and damping 10 it is 0.5 * 10
  // = 5, which makes the horizon 2.4 seconds and the step 24 microseconds.
  const double decay = zeta < 1 ? zeta * w0 : w0 * (zeta - std::sqrt(std::max(0.0, zeta * zeta - 1)));
  // After 12 / decay the envelope has shrunk to about e^-12, far below the band of 0.001. The cap
  // of 600 seconds bounds springs with hardly any damping.
  const double horizon = std::min(600.0, 12.0 / std::max(decay, 1e-3));
  const double dt = horizon / 100000;
  double last = 0;
  for (double t = 0; t <= horizon; t += dt) {
    // Remembers the latest moment outside the band rather than the first inside it, as a swinging
    // spring crosses the target several times. The whole horizon is walked, about 100000
    // evaluations a call.
    if (std::abs(1 - springProgress(stiffness, damping, t)) > 0.001) last = t + dt;
  }
  return last;
}

// One count for all layers: a change anywhere makes the device pictures of every layer stale.
// Animatable properties do not need it, because the keys contain their values.
void Layer::changed() { ++gLayerChanges; }

std::shared_ptr<Layer> Layer::make(LayerKind kind) { return std::make_shared<Layer>(kind); }
Layer::Layer(LayerKind kind) : kind_(kind) {
  if (kind == LayerKind::Text) fill_.reset();
  // Shapes alone keep the declared default fill; other kinds start without one.
  if (kind != LayerKind::Shape) fill_.reset();
}
Layer::~Layer() {
  // Sublayers are shared and may outlive this layer, so their plain back pointers are cleared.
  for (auto& s : sublayers_) s->superlayer_ = nullptr;
}

void Layer::addSublayer(std::shared_ptr<Layer> layer) {
  if (!layer || layer.get() == this) return;
  // A layer has one superlayer at a time. Adding it again to the same one moves it to the end of
  // the list, which is painted last and so on top.
  layer->removeFromSuperlayer();
  layer->superlayer_ = this;
  sublayers_.push_back(std::move(layer));
  changed();
}

void Layer::removeFromSuperlayer() {
  if (!superlayer_) return;
  auto& siblings = superlayer_->sublayers_;
  Layer* self = this;
  superlayer_ = nullptr;
  // The parent's list may hold the last reference, so this can destroy the layer. That is why
  // superlayer_ is cleared before it and no member is read after it.
  std::erase_if(siblings, [self](const auto& l) { return l.get() == self; });
  changed();
}

// Only the width is animatable. Origin and height take effect at once, even inside a transaction
// that animates the width.
void Layer::setBounds(const Rect& r) {
  boundsOrigin_ = {r.x, r.y};
  height_ = r.height;
  changed();
  setValue("bounds.size.width", r.width);
}
void Layer::setPosition(Point p) { setValue("position", p); }
Rect Layer::frame() const {
  const Rect b = bounds();
  // The position is where the anchor point sits. With anchor 0.5, 0.5, position 50, 50 and size 20
  // by 10, the frame starts at 40, 45. The layer's transform is not included.
  return {props_.position.x - anchor_.x * b.width, props_.position.y - anchor_.y * b.height, b.width, b.height};
}
void Layer::setFrame(const Rect& r) {
  // Resets the bounds origin to zero. Size and position go through separate writes, so each may
  // get its own implicit animation.
  setBounds({0, 0, r.width, r.height});
  setPosition({r.x + anchor_.x * r.width, r.y + anchor_.y * r.height});
}
void Layer::setTransform(const LayerTransform& t) { setValue("transform", t); }
void Layer::setOpacity(double o) { setValue("opacity", o); }
std::optional<Color> Layer::backgroundColor() const {
  // A fully transparent background counts as none, and setting none stores transparent black. This
  // keeps the property a plain colour that animations can blend.
  if (props_.background.alpha <= 0) return std::nullopt;
  return props_.background;
}
void Layer::setBackgroundColor(std::optional<Color> c) { setValue("backgroundColor", c.value_or(Color{0, 0, 0, 0})); }
void Layer::setBorderColor(Color c) { setValue("borderColor", c); }
void Layer::setBorderWidth(double w) { setValue("borderWidth", w); }
void Layer::setShadowOpacity(double o) { setValue("shadowOpacity", o); }
void Layer::setLineWidth(double w) { setValue("lineWidth", w); }
void Layer::setLineDashPhase(double p) { setValue("lineDashPhase", p); }
void Layer::setStrokeEnd(double e) { setValue("strokeEnd", e); }

void Layer::setGradient(std::vector<Color> colors, std::vector<double> locations, Point start, Point end) {
  gradientColors_ = std::move(colors);
  gradientLocations_ = std::move(locations);
  gradientStart_ = start;
  gradientEnd_ = end;
  changed();
}

void Layer::setText(std::string text, Font font, Color color) {
  text_ = std::move(text);
  font_ = font;
  foreground_ = color;
  // Empty runs mark plain text, which paintText treats differently: only plain text is shortened
  // with an ellipsis.
  runs_.clear();
  changed();
}

void Layer::setAttributedText(std::vector<TextRun> runs) {
  runs_ = std::move(runs);
  text_.clear();
  // The joined text is kept because painting tests text_ for emptiness and puts it into the
  // picture key.
  for (const auto& r : runs_) text_ += r.text;
  changed();
}

double Layer::localTime(double media) const {
  const double parent = superlayer_ ? superlayer_->localTime(media) : media;
  // With parent time 10, begin time 2, speed 0.5 and offset 1 the local time is 5. Speed 0 freezes
  // the layer at its offset. The painter repeats this formula while descending, so the two must
  // stay alike.
  return (parent - beginTime) * speed + timeOffset;
}

std::optional<LayerValue> Layer::value(const std::string& keyPath) const { return getProp(props_, keyPath); }

bool Layer::setValue(const std::string& keyPath, const LayerValue& v) {
  const KeyPathInfo* info = keyPathInfo(keyPath);
  if (!info || !hasType(v, info->type)) {
    logLine("layer: cannot set " + keyPath + " (unknown key path or wrong value type)");
    return false;
  }
  const ImplicitAction action = implicitAction();
  std::optional<LayerValue> before;
  // Read before the write, and from what is on screen. A change made halfway through a running
  // animation then continues from the visible value instead of jumping.
  if (action.animate) before = presentationValue(keyPath);
  setProp(props_, keyPath, v);
  if (action.animate && before && isFiniteValue(*before) && isFiniteValue(v) && !(*before == v)) {
    // The key path doubles as the animation key, so a new implicit animation replaces the previous
    // one for that property.
    addAnimation(LayerAnimation::basic(keyPath, *before, v, action.duration, action.timing), keyPath);
  }
  return true;
}

LayerProps Layer::presentedAt(double local) const {
  LayerProps p = props_;
  for (const auto& [key, a] : animations_) {
    // Animations apply in list order, so a later one wins over an earlier one on the same
    // property. One that has ended or not begun leaves the value below it.
    if (auto v = evaluate(a, local - a.beginTime + a.timeOffset)) setProp(p, a.keyPath, *v);
  }
  return p;
}

std::optional<LayerValue> Layer::presentationValue(const std::string& keyPath, std::optional<double> media) const {
  if (!keyPathInfo(keyPath)) return std::nullopt;
  return getProp(presentedAt(localTime(media.value_or(currentMediaTime()))), keyPath);
}

bool Layer::addAnimation(LayerAnimation anim, const std::string& key) {
  if (const std::string why = problem(anim); !why.empty()) {
    logLine("layer: animation \"" + key + "\" on " + anim.keyPath + " not added: " + why);
    return false;
  }
  // Zero stands for "now", expressed in this layer's local time. A caller giving a begin time must
  // use local time as well.
  if (anim.beginTime == 0) anim.beginTime = localTime(currentMediaTime());
  for (auto& [k, a] : animations_) {
    if (k == key) {
      // Replacing keeps the old place in the list, and with it the order in which presentedAt
      // applies animations.
      a = std::move(anim);
      return true;
    }
  }
  animations_.emplace_back(key, std::move(anim));
  return true;
}

std::vector<std::string> Layer::animationKeys() const {
  const double local = localTime(currentMediaTime());
  std::vector<std::string> keys;
  for (const auto& [k, a] : animations_) {
    const double total = a.duration * a.repeatCount;
    // Ended animations stay in the list until removed or replaced and are left out here; those
    // still waiting to begin are included.
    if (!std::isfinite(total) || local - a.beginTime + a.timeOffset < total) keys.push_back(k);
  }
  return keys;
}

// Finds ended animations too. The pointer leads into the layer's own list, so it should not be
// kept across adding or removing animations.
const LayerAnimation* Layer::animation(const std::string& key) const {
  for (const auto& [k, a] : animations_) {
    if (k == key) return &a;
  }
  return nullptr;
}

void Layer::removeAnimation(const std::string& key) {
  std::erase_if(animations_, [&](const auto& e) { return e.first == key; });
}
void Layer::removeAllAnimations() { animations_.clear(); }

bool Layer::isAnimating(double media) const {
  double rate = 1;
  // A speed of 0 on this layer or on one above it stops its time, so its animations cannot change
  // the picture and need no repaints.
  for (const Layer* l = this; l; l = l->superlayer_) rate *= l->speed;
  if (rate != 0) {
    const double local = localTime(media);
    for (const auto& [k, a] : animations_) {
      const double total = a.duration * a.repeatCount;
      // An animation that has yet to begin counts as running; otherwise the view's timer would
      // stop before its start.
      if (!std::isfinite(total) || local - a.beginTime + a.timeOffset < total) return true;
    }
  }
  return std::any_of(sublayers_.begin(), sublayers_.end(), [&](const auto& s) { return s->isAnimating(media); });
}

// Paints layers with a Qt painter.
struct LayerPainter {
  static void paint(QPainter& p, const Layer& l, double parentLocal);
  // Where a mask of one layer without shadow draws, in logical device
  // coordinates under `world`: empty when it draws nothing; nothing when not
  // known (the whole device counts then).
  static std::optional<QRectF> maskExtent(const Layer& mask, double parentLocal, const QTransform& world);
  // Where a layer and its sublayers draw, in logical device coordinates
  // under `world` (the layer's own coordinates, as paintContent draws):
  // a rectangle holding every pixel it may touch.
  static QRectF treeExtent(const Layer& l, const LayerProps& props, double local, const QTransform& world);
  // As treeExtent, without the sublayers.
  static QRectF ownExtent(const Layer& l, const LayerProps& props, const QTransform& world);
  // `props` and `local` are this layer's own, worked out by the caller, which has also moved the
  // painter into the layer's coordinates. paint() in contrast takes the parent's time.
  static void paintContent(QPainter& p, const Layer& l, const LayerProps& props, double local);
  // The layer's own drawing below its sublayers, and its border.
  static void paintBelow(QPainter& p, const Layer& l, const LayerProps& props);
  static void paintBorder(QPainter& p, const Layer& l, const LayerProps& props);
  static void paintText(QPainter& p, const Layer& l, const QRectF& box);
  // What a tree shows: each layer's presented properties; all else changes
  // through Layer::changed().
  static void appendTreeKey(std::string& key, const Layer& l, const LayerProps& props, double local);
};

namespace {

// A picture larger than this many device pixels a side is cut to the device.
constexpr int kLargestUncut = 4096;

// The painter's transform to the pixels it paints, which a device picture is
// drawn for, and the count of changes of any layer.
void appendDeviceKey(std::string& key, const QPainter& p) {
  const QTransform t = p.deviceTransform();
  // The transform belongs in the key because the picture holds device pixels: a layer moved by
  // half a pixel has different edges.
  appendKey(key, gLayerChanges, t.m11(), t.m12(), t.m21(), t.m22(), t.dx(), t.dy());
}

// From the painter's world to the pixels it paints: the device's pixel
// ratio, and where a widget drawn into an image sits in it.
QTransform worldToPixels(const QPainter& p) { return p.worldTransform().inverted() * p.deviceTransform(); }

// `extent` (in the painter's world) in whole pixels of what the painter
// paints on, cut to them when `cut` or when very large.
QRect deviceArea(const QPainter& p, const QRectF& extent, bool cut) {
  // toAlignedRect already rounds outwards; one more pixel on each side leaves room for antialiased
  // edges.
  QRect area = worldToPixels(p).mapRect(extent).toAlignedRect().adjusted(-1, -1, 1, 1);
  if (cut || area.width() > kLargestUncut || area.height() > kLargestUncut) {
    // The engine is asked first, because painting on a widget may be redirected to another device,
    // and it is the pixels really written that limit the area.
    const QPaintDevice* d = p.paintEngine() ? p.paintEngine()->paintDevice() : p.device();
    if (const auto* image = dynamic_cast<const QImage*>(d)) {
      area &= image->rect();
    } else {
      // For other devices width and height are in logical units: 400 at a ratio of 2 makes 800
      // pixels.
      const double dpr = d->devicePixelRatioF();
      area &= QRect(0, 0, static_cast<int>(d->width() * dpr), static_cast<int>(d->height() * dpr));
    }
  }
  return area;
}

// Sets `q`, painting on a picture whose top left is `origin` in the pixels
// `p` paints, to draw as `p` does: the same world transform, and the move to
// the picture in a whole number of pixels after it, so that every position
// rounds to the same pixel as it would on `p`'s device.
void drawAsOn(QPainter& q, const QPainter& p, QPoint origin) {
  const QTransform pixels = worldToPixels(p);
  constexpr int kUnit = 1000;
  q.setWorldTransform(p.worldTransform());
  q.setWindow(0, 0, kUnit, kUnit);
  // Window and viewport apply after the world transform. At a pixel ratio of 2 the viewport is
  // 2000 wide for a window of 1000, so one unit covers two pixels. With the picture's left edge at
  // pixel 30, what `p` draws at pixel 40 lands at 10. The large unit also expresses ratios such as
  // 1.25 exactly.
  q.setViewport(qRound(pixels.dx()) - origin.x(), qRound(pixels.dy()) - origin.y(), qRound(kUnit * pixels.m11()),
                qRound(kUnit * pixels.m22()));
}

// Draws with `draw` (under the painter's transform) through a picture of
// `area` in pixels kept under `key`, blended at `opacity`: drawn again only
// when the key changes.
template <typename Draw>
void throughPicture(QPainter& p, CachedPicture& pic, std::string key, const QRect& area, double opacity,
                    Draw draw) {
  const QTransform device = p.deviceTransform();
  if (!device.isInvertible()) return;  // flattened: nothing shows
  // The area is part of the key: the same content cut differently by the device needs another
  // picture.
  appendKey(key, area.x(), area.y(), area.width(), area.height());
  if (pic.key != key) {
    pic.origin = area.topLeft();
    pic.image = QImage();
    // An empty area leaves a null image, yet the key is stored below, so nothing is drawn until
    // something changes.
    if (!area.isEmpty()) {
      QImage img(area.size(), QImage::Format_ARGB32_Premultiplied);
      img.fill(Qt::transparent);
      {
        // The painter must end before the image is moved out, which the inner block ensures.
        QPainter q(&img);
        q.setRenderHints(p.renderHints());
        drawAsOn(q, p, area.topLeft());
        draw(q);
      }
      pic.image = std::move(img);
      gPicturesDrawn.fetch_add(1, std::memory_order_relaxed);
    }
    pic.key = std::move(key);
  }
  if (!pic.image.isNull()) {
    // Pixel for pixel.
    p.save();
    // This world transform cancels the painter's whole mapping, so the origin and the image count
    // directly in device pixels.
    p.setWorldTransform(device.inverted() * p.worldTransform());
    // Replaces the painter's opacity instead of multiplying it, so callers pass a value that
    // already includes it.
    p.setOpacity(opacity);
    p.drawImage(pic.origin, pic.image);
    p.restore();
  }
}

}  // namespace

void LayerPainter::appendTreeKey(std::string& key, const Layer& l, const LayerProps& props, double local) {
  // Compared as bytes: doubles only, no padding.
  static_assert(sizeof(LayerProps) == 21 * sizeof(double));
  appendKey(key, props);
  const auto add = [&](const Layer& s) {
    // Hidden layers add nothing to the key, just as paint() draws nothing for them.
    if (s.hidden_) return;
    const double sLocal = (local - s.beginTime) * s.speed + s.timeOffset;
    appendTreeKey(key, s, s.presentedAt(sLocal), sLocal);
  };
  for (const auto& s : l.sublayers_) add(*s);
  // The mask is not among the sublayers, but its animations alter the picture just the same.
  if (l.mask_) add(*l.mask_);
}

void LayerPainter::paintText(QPainter& p, const Layer& l, const QRectF& box) {
  if (l.text_.empty()) return;
  std::vector<TextRun> runs = l.runs_;
  // Plain text becomes a single run, so the rest handles one form.
  if (runs.empty()) runs.push_back({l.text_, l.font_.pointSize, l.font_.weight, l.foreground_});
  QString text;
  QList<QTextLayout::FormatRange> formats;
  for (const auto& r : runs) {
    QTextLayout::FormatRange range;
    // Positions count UTF-16 units of the joined QString, not bytes of the UTF-8 text, so they are
    // taken from the converted pieces.
    range.start = static_cast<int>(text.size());
    const QString part = toQString(r.text);
    range.length = static_cast<int>(part.size());
    range.format.setFont(toQFont(Font{r.size, r.weight, false}));
    range.format.setForeground(toQColor(r.color));
    formats.append(range);
    text += part;
  }
  const QFont base = toQFont(Font{runs.front().size, runs.front().weight, false});
  // One line: cut at the end with an ellipsis when too wide (plain text only).
  if (!l.wrapped_ && l.runs_.empty()) {
    const QFontMetricsF m(base);
    if (m.horizontalAdvance(text) > box.width()) text = m.elidedText(text, Qt::ElideRight, box.width());
    // The shortened text has another length, and the one format must cover exactly that, ellipsis
    // included.
    formats.front().length = static_cast<int>(text.size());
  }
  // Control signs are drawn as text blocks draw them, in cells as wide as the option sign.
  std::vector<std::pair<int, std::size_t>> controlSigns;  // position, run
  for (int i = 0; i < text.size(); ++i) {
    if (text[i] != QChar(0x2303)) continue;
    // Finds the last run starting at or before the sign: with starts 0, 4 and 9, position 5
    // belongs to run 1. Hidden ranges are appended after the run formats, so these indexes stay
    // valid.
    std::size_t run = 0;
    while (run + 1 < runs.size() && formats[static_cast<qsizetype>(run + 1)].start <= i) ++run;
    controlSigns.emplace_back(i, run);
    text[i] = QChar(0x2325);
    QTextLayout::FormatRange hidden;
    hidden.start = i;
    hidden.length = 1;
    hidden.format.setForeground(Qt::transparent);
    formats.append(hidden);
  }
  QTextLayout layout(text, base);
  QTextOption option;
  const bool rightToLeft = l.direction_ == WritingDirection::Natural ? text.isRightToLeft()
                                                                      : l.direction_ == WritingDirection::RightToLeft;
  Qt::Alignment align = Qt::AlignLeft;
  switch (l.alignment_) {
    case TextAlignment::Center: align = Qt::AlignHCenter; break;
    case TextAlignment::Right: align = Qt::AlignRight; break;
    case TextAlignment::Natural: align = rightToLeft ? Qt::AlignRight : Qt::AlignLeft; break;
    case TextAlignment::Left: break;
  }
  // Qt swaps left and right for right-to-left text unless told that the alignment is absolute;
  // `align` has been resolved already.
  option.setAlignment(align | Qt::AlignAbsolute);
  option.setTextDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
  option.setWrapMode(l.wrapped_ ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.setFormats(formats);
  layout.beginLayout();
  double y = 0;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(box.width());
    line.setPosition(QPointF(0, y));
    y += line.height() + l.lineSpacing_;
    // Unwrapped text gets its first line and no more.
    if (!l.wrapped_) break;
  }
  layout.endLayout();
  p.save();
  // The margin of 2 lets glyphs reach slightly outside the box. The text picture in paintBelow and
  // the extents use the same margin and must grow with it.
  p.setClipRect(box.adjusted(-2, -2, 2, 2), Qt::IntersectClip);
  layout.draw(&p, box.topLeft());
  // Drawn after the text, into the gaps left by the transparent characters. A sign without a cell
  // in the layout is skipped.
  if (!controlSigns.empty()) {
    Graphics::Impl impl{p, currentAppearance()};
    Graphics g(impl);
    for (const auto& [at, run] : controlSigns) {
      const QTextLine line = layout.lineForTextPosition(at);
      const std::optional<Rect> cell = line.isValid() ? characterCell(line, at) : std::nullopt;
      if (!cell) continue;
      drawControlSign(g, box.left() + cell->x, cell->width, box.top() + line.y() + line.ascent(),
                      Font{runs[run].size, runs[run].weight, false}, runs[run].color);
    }
  }
  p.restore();
}

void LayerPainter::paintBelow(QPainter& p, const Layer& l, const LayerProps& props) {
  const QRectF box(l.boundsOrigin_.x, l.boundsOrigin_.y, props.width, l.height_);
  QPainterPath shape;
  shape.addRoundedRect(box, l.cornerRadius_, l.cornerRadius_);
  // Shadow under the layer's shape.
  if (props.shadowOpacity > 0 && l.shadowColor_.alpha > 0) {
    QPainterPath shadowShape;
    // An explicit path wins, then a shape's own path. Any other layer casts the shadow of its
    // bounds if it has a background, a gradient or contents; otherwise it casts none.
    if (l.shadowPath_) shadowShape = l.shadowPath_->impl().path;
    else if (l.kind_ == LayerKind::Shape) shadowShape = l.path_.impl().path;
    else if (props.background.alpha > 0 || l.kind_ == LayerKind::Gradient || l.contents_) shadowShape = shape;
    if (!shadowShape.isEmpty()) {
      if (!l.cache_) l.cache_ = std::make_shared<LayerCache>();
      const double scale = deviceScale(p);
      // Blurred in the shadow colour alone and blended at its opacity: an
      // opacity that animates does not blur it again.
      const QColor color = toQColor(l.shadowColor_);
      const QRectF shapeBox = shadowShape.boundingRect();
      std::string key;
      appendKey(key, scale, l.shadowRadius_, color.rgba(), shapeBox.x(), shapeBox.y(), shapeBox.width(),
                shapeBox.height(), shadowShape.elementCount(), l.cornerRadius_);
      CachedPicture& pic = l.cache_->shadow;
      // Room for the blur to fade out: a radius of 10 adds 17 on each side. ownExtent allows one
      // unit more, so that the area it reports holds this picture.
      const double pad = l.shadowRadius_ * 1.5 + 2;
      if (pic.key != key) {
        const QRectF area = shapeBox.adjusted(-pad, -pad, pad, pad);
        const int w = static_cast<int>(std::ceil(area.width() * scale)) + 1;
        const int h = static_cast<int>(std::ceil(area.height() * scale)) + 1;
        pic.image = QImage();
        // A shadow beyond 8192 pixels a side is left out, and the null image is cached under the
        // key like any other result.
        if (w > 0 && h > 0 && w <= 8192 && h <= 8192) {
          QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
          img.fill(Qt::transparent);
          {
            QPainter q(&img);
            q.setRenderHint(QPainter::Antialiasing);
            q.scale(scale, scale);
            q.translate(-area.topLeft());
            q.fillPath(shadowShape, color);
          }
          // The radius is in layer units and the image in pixels, hence the scale.
          pic.image = blurred(img, l.shadowRadius_ * scale);
          gPicturesDrawn.fetch_add(1, std::memory_order_relaxed);
          gShadowsBlurred.fetch_add(1, std::memory_order_relaxed);
        }
        pic.origin = area.topLeft();
        pic.key = key;
      }
      if (!pic.image.isNull()) {
        // A shallow copy, as QImage shares its pixels. The offset is applied here and kept out of
        // the key, so moving the shadow does not blur it again.
        CachedPicture shifted = pic;
        shifted.origin += QPointF(l.shadowOffset_.width, l.shadowOffset_.height);
        drawPicture(p, shifted, scale, std::min(1.0, props.shadowOpacity));
      }
    }
  }
  if (props.background.alpha > 0) p.fillPath(shape, toQColor(props.background));
  p.save();
  // Set after the shadow, which lies outside the shape and would be cut away. The background needs
  // no clip because it fills the same shape.
  if (l.masksToBounds_) p.setClipPath(shape, Qt::IntersectClip);
  if (l.kind_ == LayerKind::Gradient && !l.gradientColors_.empty()) {
    // Start and end are fractions of the box: 0.5, 0 is the middle of its top edge.
    QLinearGradient g(box.x() + l.gradientStart_.x * box.width(), box.y() + l.gradientStart_.y * box.height(),
                      box.x() + l.gradientEnd_.x * box.width(), box.y() + l.gradientEnd_.y * box.height());
    const auto& colors = l.gradientColors_;
    for (std::size_t i = 0; i < colors.size(); ++i) {
      // Colours without a location are spread evenly: three of them go to 0, 0.5 and 1. A single
      // colour sits at 0, which avoids dividing by zero.
      const double at = i < l.gradientLocations_.size() ? l.gradientLocations_[i]
                        : colors.size() == 1 ? 0.0
                                             : static_cast<double>(i) / static_cast<double>(colors.size() - 1);
      g.setColorAt(std::clamp(at, 0.0, 1.0), toQColor(colors[i]));
    }
    p.fillPath(shape, g);
  }
  if (l.contents_ && !l.contents_->isNull()) {
    QRectF target = box;
    if (l.gravity_ == ContentsGravity::ResizeAspect) {
      const Size s = l.contents_->size();
      if (s.width > 0 && s.height > 0) {
        // The smaller ratio fits the whole image: 200 by 100 in a box of 100 by 100 gives 0.5, so
        // it is drawn 100 by 50 and centred. Other gravities stretch it to the box.
        const double f = std::min(box.width() / s.width, box.height() / s.height);
        target = QRectF(box.center().x() - s.width * f / 2, box.center().y() - s.height * f / 2, s.width * f,
                        s.height * f);
      }
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, l.contents_->impl().image);
  }
  if (l.kind_ == LayerKind::Text && !l.text_.empty()) {
    // Laid out once, drawn as a picture until text, look or size change.
    if (!l.cache_) l.cache_ = std::make_shared<LayerCache>();
    const double scale = deviceScale(p);
    const Color& fg = l.foreground_;
    std::string key;
    // The length goes first, so that the bytes of the text cannot be confused with the values that
    // follow.
    appendKey(key, l.text_.size());
    key += l.text_;
    appendKey(key, scale, box.width(), box.height(), l.font_.pointSize, l.font_.weight, toQColor(fg).rgba(),
              l.alignment_, l.wrapped_, l.direction_, l.lineSpacing_);
    for (const auto& r : l.runs_) appendKey(key, r.size, r.weight, toQColor(r.color).rgba());
    CachedPicture& pic = l.cache_->text;
    if (pic.key != key) {
      const QRectF area = box.adjusted(-2, -2, 2, 2);
      const int w = static_cast<int>(std::ceil(area.width() * scale)) + 1;
      const int h = static_cast<int>(std::ceil(area.height() * scale)) + 1;
      pic.image = QImage();
      if (w > 0 && h > 0 && w <= 8192 && h <= 8192) {
        pic.image = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
        pic.image.fill(Qt::transparent);
        // This painter ends with the block, before the picture is drawn from.
        QPainter q(&pic.image);
        q.setRenderHint(QPainter::Antialiasing);
        q.setRenderHint(QPainter::TextAntialiasing);
        q.scale(scale, scale);
        q.translate(-area.topLeft());
        paintText(q, l, box);
        gPicturesDrawn.fetch_add(1, std::memory_order_relaxed);
      }
      pic.origin = area.topLeft();
      pic.key = key;
    }
    if (!pic.image.isNull()) drawPicture(p, pic, scale);
  }
  if (l.kind_ == LayerKind::Shape && !l.path_.isEmpty()) {
    const QPainterPath& path = l.path_.impl().path;
    if (l.fill_ && l.fill_->alpha > 0) p.fillPath(path, toQColor(*l.fill_));
    if (l.stroke_ && l.stroke_->alpha > 0 && props.lineWidth > 0 && props.strokeEnd > 0) {
      QPen pen(toQColor(*l.stroke_), props.lineWidth, Qt::SolidLine, qtCap(l.lineCap_), qtJoin(l.lineJoin_));
      if (!l.dash_.empty()) {
        QList<qreal> pattern;
        // Qt measures dashes in line widths: a dash of 6 with a line of 2 becomes 3. The test for
        // a positive line width above keeps the division valid.
        for (double d : l.dash_) pattern.append(std::max(1e-3, d / props.lineWidth));
        // Qt expects pairs of dash and gap, so an odd pattern is repeated once: a, b, c becomes a,
        // b, c, a, b, c.
        if (pattern.size() % 2) pattern.append(pattern);
        pen.setDashPattern(pattern);
        pen.setDashOffset(props.dashPhase / props.lineWidth);
      }
      p.strokePath(trimmed(path, std::clamp(props.strokeEnd, 0.0, 1.0)), pen);
    }
  }
  p.restore();
}

void LayerPainter::paintBorder(QPainter& p, const Layer& l, const LayerProps& props) {
  if (props.borderWidth <= 0 || props.borderColor.alpha <= 0) return;
  const QRectF box(l.boundsOrigin_.x, l.boundsOrigin_.y, props.width, l.height_);
  // A stroke is centred on its path, so insetting by half the width puts its outer edge on the
  // bounds. A border of 4 with corner radius 10 runs 2 inside with radius 8.
  const double half = props.borderWidth / 2;
  QPainterPath border;
  const double r = std::max(0.0, l.cornerRadius_ - half);
  border.addRoundedRect(box.adjusted(half, half, -half, -half), r, r);
  p.strokePath(border, QPen(toQColor(props.borderColor), props.borderWidth));
}

void LayerPainter::paintContent(QPainter& p, const Layer& l, const LayerProps& props, double local) {
  const bool sublayers = !l.sublayers_.empty();
  const bool border = props.borderWidth > 0 && props.borderColor.alpha > 0;
  const bool path = l.kind_ == LayerKind::Shape && !l.path_.isEmpty();
  // Counts what the layer itself would paint. The border joins in only when no sublayers lie
  // between it and the rest, since it otherwise gets its own picture.
  const int parts = (props.shadowOpacity > 0 && l.shadowColor_.alpha > 0) + (props.background.alpha > 0) +
                    (l.kind_ == LayerKind::Gradient && !l.gradientColors_.empty()) + l.contents_.has_value() +
                    (path && l.fill_ && l.fill_->alpha > 0) + (path && l.stroke_ && l.stroke_->alpha > 0) +
                    (border && !sublayers);
  const bool text = l.kind_ == LayerKind::Text && !l.text_.empty();
  // Text alone is drawn from its own picture already.
  const bool below = parts > 0;
  // One part alone blends the same drawn at the layer's opacity or drawn
  // whole and blended at it; parts over each other do not.
  const bool single = parts + text == 1;
  // For a single part the opacity stays out of the picture, so a fading background reuses the same
  // one on each frame. With several parts it is painted in, each part at that opacity, and the
  // picture is made again as it changes.
  const double inside = single ? 1 : p.opacity();
  // Kept as pictures of the device's pixels: large antialiased fills cost
  // far more than copying them, and most of a scene stays put each frame.
  std::string key;
  QRect area;
  const double opacity = p.opacity();
  if (below || border) {
    if (!l.cache_) l.cache_ = std::make_shared<LayerCache>();
    appendDeviceKey(key, p);
    LayerProps drawn = props;
    drawn.opacity = 1;  // in `inside` or blended
    appendKey(key, inside, drawn);
    // Not cut to the device unless very large, so the part outside the visible area is in the
    // picture too.
    area = deviceArea(p, ownExtent(l, props, p.worldTransform()), false);
  }
  if (below) {
    throughPicture(p, l.cache_->below, key, area, single ? opacity : 1, [&](QPainter& q) {
      q.setOpacity(inside);
      paintBelow(q, l, props);
      if (!sublayers) paintBorder(q, l, props);
    });
  } else {
    // Reached with text alone or with nothing to draw; text comes from its own picture at the
    // painter's current opacity.
    paintBelow(p, l, props);
  }
  if (!sublayers) return;
  // Sublayers, with the sublayer transform about the centre; the border
  // above them.
  const QRectF box(l.boundsOrigin_.x, l.boundsOrigin_.y, props.width, l.height_);
  p.save();
  if (l.masksToBounds_) {
    QPainterPath shape;
    shape.addRoundedRect(box, l.cornerRadius_, l.cornerRadius_);
    p.setClipPath(shape, Qt::IntersectClip);
  }
  const QPointF c = box.center();
  p.translate(c);
  // Combined between the two moves, so the centre stays fixed: a scale of 2 grows the sublayers
  // evenly around it.
  p.setTransform(qtTransform(l.sublayerTransform_), true);
  p.translate(-c);
  for (const auto& s : l.sublayers_) paint(p, *s, local);
  p.restore();
  if (border) {
    // Uses the same key and area as the part below; the two are kept in separate pictures, so they
    // do not clash. The clip and the sublayer transform have been undone by now.
    throughPicture(p, l.cache_->border, std::move(key), area, opacity,
                   [&](QPainter& q) { paintBorder(q, l, props); });
  }
}

std::optional<QRectF> LayerPainter::maskExtent(const Layer& m, double parentLocal, const QTransform& world) {
  const double local = (parentLocal - m.beginTime) * m.speed + m.timeOffset;
  const LayerProps props = m.presentedAt(local);
  if (m.hidden_ || props.opacity <= 0) return QRectF();
  // Sublayers, a mask of its own or a shadow can draw beyond the simple shapes measured here, so
  // the extent is reported as unknown.
  if (!m.sublayers_.empty() || m.mask_ || props.shadowOpacity > 0) return std::nullopt;
  const QRectF box(m.boundsOrigin_.x, m.boundsOrigin_.y, props.width, m.height_);
  QRectF drawn;
  if (props.background.alpha > 0 || m.kind_ == LayerKind::Gradient || m.contents_) drawn = box;
  if (m.kind_ == LayerKind::Text) drawn = drawn.united(box.adjusted(-2, -2, 2, 2));
  if (props.borderWidth > 0) drawn = drawn.united(box);
  if (m.kind_ == LayerKind::Shape && !m.path_.isEmpty()) {
    // Joins and caps reach at most a line width beyond the path.
    const double reach = props.lineWidth + 1;
    drawn = drawn.united(m.path_.impl().path.boundingRect().adjusted(-reach, -reach, reach, reach));
  }
  if (drawn.isEmpty()) return QRectF();
  QTransform t = QTransform::fromTranslate(props.position.x, props.position.y) * world;
  t = qtTransform(props.transform) * t;
  // Each step is put in front of the previous ones and so applies earlier to a point. The result
  // is the mapping that paint() sets up with its translate and transform calls, and must follow
  // it.
  t = QTransform::fromTranslate(-m.anchor_.x * props.width - m.boundsOrigin_.x,
                                -m.anchor_.y * m.height_ - m.boundsOrigin_.y) * t;
  return t.mapRect(drawn);
}

QRectF LayerPainter::ownExtent(const Layer& l, const LayerProps& props, const QTransform& world) {
  // A plain layer with nothing of its own to draw (one that only holds
  // sublayers) adds nothing.
  if (l.kind_ == LayerKind::Plain && props.background.alpha <= 0 && props.borderWidth <= 0 &&
      props.shadowOpacity <= 0 && !l.contents_) {
    return {};
  }
  const QRectF box(l.boundsOrigin_.x, l.boundsOrigin_.y, props.width, l.height_);
  // Content: the box, text's margin, the path with its joins and caps, and
  // the shadow's blurred picture where it is moved to.
  QRectF drawn = box.adjusted(-2, -2, 2, 2);
  if (l.kind_ == LayerKind::Shape && !l.path_.isEmpty()) {
    const double reach = props.lineWidth + 1;
    drawn = drawn.united(l.path_.impl().path.boundingRect().adjusted(-reach, -reach, reach, reach));
  }
  if (props.shadowOpacity > 0) {
    // Starts from all the layer may draw, because the shadow's shape can be the box or the path,
    // then adds an explicit shadow path. Too large an area merely costs memory; too small a one
    // would cut the picture.
    QRectF shape = drawn;
    if (l.shadowPath_) shape = shape.united(l.shadowPath_->impl().path.boundingRect());
    const double pad = l.shadowRadius_ * 1.5 + 3;
    drawn = drawn.united(shape.adjusted(-pad, -pad, pad, pad).translated(l.shadowOffset_.width, l.shadowOffset_.height));
  }
  return world.mapRect(drawn);
}

QRectF LayerPainter::treeExtent(const Layer& l, const LayerProps& props, double local, const QTransform& world) {
  const QRectF extent = ownExtent(l, props, world);
  if (l.sublayers_.empty()) return extent;
  const QRectF box(l.boundsOrigin_.x, l.boundsOrigin_.y, props.width, l.height_);
  const QPointF c = box.center();
  // The same move to the centre, transform and move back that paintContent performs for sublayers,
  // written as one matrix.
  const QTransform inner = QTransform::fromTranslate(-c.x(), -c.y()) * qtTransform(l.sublayerTransform_) *
                           QTransform::fromTranslate(c.x(), c.y()) * world;
  QRectF below;
  for (const auto& s : l.sublayers_) {
    if (s->hidden_) continue;
    const double sLocal = (local - s->beginTime) * s->speed + s->timeOffset;
    const LayerProps sProps = s->presentedAt(sLocal);
    // Skips what paint() skips, so invisible sublayers do not enlarge the picture.
    if (sProps.opacity <= 0) continue;
    QTransform t = QTransform::fromTranslate(sProps.position.x, sProps.position.y) * inner;
    t = qtTransform(sProps.transform) * t;
    t = QTransform::fromTranslate(-s->anchor_.x * sProps.width - s->boundsOrigin_.x,
                                  -s->anchor_.y * s->height_ - s->boundsOrigin_.y) * t;
    // A sublayer's own mask is not considered, which can only make the area larger than needed.
    below = below.united(treeExtent(*s, sProps, sLocal, t));
  }
  // Sublayers masked to the bounds stay inside them.
  if (l.masksToBounds_) below = below.intersected(world.mapRect(box));
  return extent.united(below);
}

void LayerPainter::paint(QPainter& p, const Layer& l, double parentLocal) {
  if (l.hidden_) return;
  const double local = (parentLocal - l.beginTime) * l.speed + l.timeOffset;
  const LayerProps props = l.presentedAt(local);
  if (props.opacity <= 0) return;
  p.save();
  p.translate(props.position.x, props.position.y);
  p.setTransform(qtTransform(props.transform), true);
  // Puts the anchor point on the position: with position 50, anchor 0.5 and width 20, the left
  // edge is at 40. Because the transform is applied between the two moves, it scales about the
  // anchor.
  p.translate(-l.anchor_.x * props.width - l.boundsOrigin_.x, -l.anchor_.y * l.height_ - l.boundsOrigin_.y);
  // Fading overlapping sublayers one by one would let the lower ones show through, so they are
  // blended together as one picture. A mask likewise needs the finished content.
  const bool group = (props.opacity < 1 && !l.sublayers_.empty()) || l.mask_;
  const double opacity = p.opacity() * std::min(1.0, props.opacity);
  // A tree is drawn apart and blended once for group opacity and masks, and
  // kept as a picture while what it shows stays the same; the root of what
  // is drawn changes whenever anything does.
  if ((l.sublayers_.empty() && !l.mask_) || (!group && !l.superlayer_)) {
    // With sublayers, this direct way is taken only when the layer's own opacity is at least 1, so
    // that opacity does not fade them separately.
    p.setOpacity(opacity);
    paintContent(p, l, props, local);
    p.restore();
    return;
  }
  if (!l.cache_) l.cache_ = std::make_shared<LayerCache>();
  std::string key;
  appendDeviceKey(key, p);
  {
    LayerProps blended = props;
    blended.opacity = 1;  // applied when the picture is blended
    appendTreeKey(key, l, blended, local);
  }
  // Only where the tree draws: a picture of the whole device for a small
  // group cost more than drawing it.
  QRect area = deviceArea(p, treeExtent(l, props, local, p.worldTransform()), true);
  if (l.mask_) {
    // Nothing survives outside the mask, so its extent narrows the picture. A mask that draws
    // nothing leaves an empty area and no picture at all.
    if (const auto extent = maskExtent(*l.mask_, local, p.worldTransform())) area &= deviceArea(p, *extent, true);
  }
  throughPicture(p, l.cache_->tree, std::move(key), area, opacity, [&](QPainter& q) {
    paintContent(q, l, props, local);
    if (l.mask_) {
      // The mask drawn apart covers the whole picture: where it draws
      // nothing, nothing stays.
      QImage alpha(static_cast<const QImage*>(q.device())->size(), QImage::Format_ARGB32_Premultiplied);
      alpha.fill(Qt::transparent);
      {
        QPainter m(&alpha);
        m.setRenderHints(q.renderHints());
        // The mask's painter copies the whole mapping of `q`, window and viewport included, so
        // that both images match pixel for pixel.
        m.setWorldTransform(q.worldTransform());
        m.setWindow(q.window());
        m.setViewport(q.viewport());
        paint(m, *l.mask_, local);
      }
      // Also drops window and viewport, so the mask image goes to the picture's own top left
      // corner.
      q.resetTransform();
      // Multiplies the content by the mask's alpha and ignores its colours: alpha 0.8 under a mask
      // of 0.5 leaves 0.4.
      q.setCompositionMode(QPainter::CompositionMode_DestinationIn);
      q.drawImage(QPointF(0, 0), alpha);
    }
  });
  p.restore();
}

void Layer::draw(Graphics& g, double media) const {
  QPainter& p = g.impl().painter;
  p.setRenderHint(QPainter::Antialiasing);
  LayerPainter::paint(p, *this, media);
}

// Opens a level that lasts as long as the object, so nested transactions must end in reverse
// order. The setters write to the innermost level, so set up an outer transaction before opening
// another inside it.
Transaction::Transaction() { transactions().emplace_back(); }
Transaction::~Transaction() {
  if (!transactions().empty()) transactions().pop_back();
}
void Transaction::setDisableActions(bool disable) {
  if (!transactions().empty()) transactions().back().disable = disable;
}
void Transaction::setAnimationDuration(double seconds) {
  if (!transactions().empty()) transactions().back().duration = seconds;
}
void Transaction::setAnimationTimingFunction(TimingCurve curve) {
  if (!transactions().empty()) transactions().back().timing = curve;
}

Image renderLayer(const Layer& root, Size size, double scale, std::optional<double> media) {
  ensureApplication();
  // A scale of zero or less falls back to 1.
  Image img = Image::blank(size, scale > 0 ? scale : 1);
  QPainter p(&img.impl().image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // Without a given time the tree is painted as it looks now; a fixed time makes a frame in the
  // middle of an animation repeatable.
  LayerPainter::paint(p, root, media.value_or(currentMediaTime()));
  return img;
}

LayerView::LayerView(const Rect& frame) : View(frame) {}
LayerView::~LayerView() {
  // The timer's handler uses this view, so it is cancelled before the view goes away.
  if (timer_) timer_->cancel();
}

void LayerView::setRootLayer(std::shared_ptr<Layer> root) {
  root_ = std::move(root);
  animationsChanged();
}

// Call this after adding or removing animations in the tree: layers do not know their view, so
// nothing else here starts the timer. Calling it repeatedly does no harm, since a running timer is
// kept.
void LayerView::animationsChanged() {
  setNeedsDisplay();
  const bool animating = root_ && root_->isAnimating(currentMediaTime());
  if (animating && !timer_) {
    timer_ = dispatch::Timer::create(dispatch::Queue::main(), [this] { tick(); });
    if (!timer_) return;
    timer_->schedule(kFrame, kFrame);
    timer_->resume();
  } else if (!animating && timer_) {
    timer_->cancel();
    timer_.reset();
  }
}

bool LayerView::frameTimerRunning() const { return timer_ != nullptr; }

void LayerView::tick() {
  // Requested before the test, so that one more frame is drawn after the last animation ends and
  // the layers come to rest on their model values.
  setNeedsDisplay();
  if (!root_ || !root_->isAnimating(currentMediaTime())) {
    // Stopped from its own handler: the timer may not die here, so only cancel.
    if (timer_) timer_->cancel();
    // Moving the timer out empties timer_, so animationsChanged can start a new one. The queued
    // block holds the old one until this handler has returned.
    auto dead = std::shared_ptr<dispatch::Timer>(std::move(timer_));
    dispatch::Queue::main()->async([dead] {});
  }
}

void LayerView::draw(Graphics& g) {
  if (root_) root_->draw(g, currentMediaTime());
}

}  // namespace ostrel::ui
