// Animated layers: a tree of drawn rectangles (plain, gradient, text, shape)
// whose properties animate on the media time (seconds on the dispatch
// clock), rendered into images or shown live by a LayerView. Origin top left,
// y down. Main thread only.
#pragma once

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/dispatch/Timer.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Graphics.h"
#include "platform/ui/View.h"

namespace ostrel::ui {

// Seconds on the default dispatch clock: the time line every layer runs on.
double currentMediaTime();

// A 2-D scale then translation, applied about a layer's anchor point.
struct LayerTransform {
  double scaleX = 1, scaleY = 1, translateX = 0, translateY = 0;
  static LayerTransform identity() { return {}; }
  static LayerTransform scale(double s) { return {s, s, 0, 0}; }
  static LayerTransform translation(double x, double y) { return {1, 1, x, y}; }
  // This transform followed by a translation in its scaled space.
  LayerTransform translated(double x, double y) const {
    return {scaleX, scaleY, translateX + x * scaleX, translateY + y * scaleY};
  }
  bool operator==(const LayerTransform&) const = default;
};

// A value at a key path: numbers, points, colours or transforms.
using LayerValue = std::variant<double, Point, Color, LayerTransform>;

// The key paths layers get, set and animate (anything else is refused).
bool isAnimatableKeyPath(const std::string& keyPath);

enum class LayerKind { Plain, Gradient, Text, Shape };
enum class ContentsGravity { Resize, ResizeAspect };
enum class LineJoin { Miter, Round, Bevel };
// The base direction of a text's paragraphs; natural takes the text's first
// strong character.
enum class WritingDirection { Natural, LeftToRight, RightToLeft };

// One run of attributed text.
struct TextRun {
  std::string text;
  double size = 13;
  FontWeight weight = FontWeight::Regular;
  Color color{0, 0, 0, 1};
};

// An animation of one key path. Keyframe is the general form; basic and
// spring are made by their factories.
struct LayerAnimation {
  enum class Kind { Keyframe, Spring };
  Kind kind = Kind::Keyframe;
  std::string keyPath;
  std::vector<LayerValue> values;
  // Ascending in 0..1, one per value; empty spreads the values evenly.
  std::vector<double> keyTimes;
  // One per segment (count − 1); empty means linear segments.
  std::vector<TimingCurve> segmentTimings;
  // Over the whole of one repetition, before the segments are found.
  std::optional<TimingCurve> timing;
  double duration = 0.25;
  // In the layer's local time; 0 means the layer's time when added.
  double beginTime = 0;
  bool fillBackwards = false;
  // Repetitions; infinity repeats for ever.
  double repeatCount = 1;
  double timeOffset = 0;
  // Spring constants (mass 1).
  double stiffness = 100, damping = 10;

  static constexpr double kForever = std::numeric_limits<double>::infinity();
  static LayerAnimation basic(std::string keyPath, LayerValue from, LayerValue to, double duration,
                              TimingCurve timing = TimingCurve::linear());
  // A spring from `from` to `to`; its duration is the settling duration.
  static LayerAnimation spring(std::string keyPath, LayerValue from, LayerValue to, double stiffness,
                               double damping);
  // Time after which the spring stays within 0.1 % of its travel from its target.
  double settlingDuration() const;
};

// The animatable properties of a layer, model or presented.
struct LayerProps {
  double opacity = 1;
  LayerTransform transform;
  Point position;
  double width = 0;  // bounds.size.width
  double lineWidth = 1, dashPhase = 0, strokeEnd = 1, shadowOpacity = 0, borderWidth = 0;
  Color background{0, 0, 0, 0};  // clear when there is none
  Color borderColor{0, 0, 0, 1};
};

class Layer : public std::enable_shared_from_this<Layer> {
 public:
  static std::shared_ptr<Layer> make(LayerKind kind = LayerKind::Plain);
  explicit Layer(LayerKind kind);
  ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  LayerKind kind() const { return kind_; }

  // Tree.
  void addSublayer(std::shared_ptr<Layer> layer);
  void removeFromSuperlayer();
  Layer* superlayer() const { return superlayer_; }
  const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }

  // Geometry: the frame is position − anchor × bounds size (untransformed).
  Rect bounds() const { return {boundsOrigin_.x, boundsOrigin_.y, props_.width, height_}; }
  void setBounds(const Rect& r);
  Point position() const { return props_.position; }
  void setPosition(Point p);
  Point anchorPoint() const { return anchor_; }
  void setAnchorPoint(Point p) { anchor_ = p; changed(); }
  Rect frame() const;
  void setFrame(const Rect& r);
  LayerTransform transform() const { return props_.transform; }
  void setTransform(const LayerTransform& t);
  LayerTransform sublayerTransform() const { return sublayerTransform_; }
  void setSublayerTransform(const LayerTransform& t) { sublayerTransform_ = t; changed(); }

  // Look.
  double opacity() const { return props_.opacity; }
  void setOpacity(double o);
  bool isHidden() const { return hidden_; }
  void setHidden(bool h) { hidden_ = h; changed(); }
  std::optional<Color> backgroundColor() const;
  void setBackgroundColor(std::optional<Color> c);
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double r) { cornerRadius_ = r; changed(); }
  Color borderColor() const { return props_.borderColor; }
  void setBorderColor(Color c);
  double borderWidth() const { return props_.borderWidth; }
  void setBorderWidth(double w);
  bool masksToBounds() const { return masksToBounds_; }
  void setMasksToBounds(bool m) { masksToBounds_ = m; changed(); }
  // Only the mask's alpha counts; drawn in this layer's bounds.
  void setMask(std::shared_ptr<Layer> mask) { mask_ = std::move(mask); changed(); }

  // Shadow: offset with y down; the path, when set, gives its shape.
  void setShadowColor(Color c) { shadowColor_ = c; changed(); }
  Color shadowColor() const { return shadowColor_; }
  double shadowOpacity() const { return props_.shadowOpacity; }
  void setShadowOpacity(double o);
  void setShadowRadius(double r) { shadowRadius_ = r; changed(); }
  double shadowRadius() const { return shadowRadius_; }
  void setShadowOffset(Size s) { shadowOffset_ = s; changed(); }
  Size shadowOffset() const { return shadowOffset_; }
  void setShadowPath(std::optional<Path> p) { shadowPath_ = std::move(p); changed(); }

  // Contents image.
  void setContents(std::optional<Image> image) { contents_ = std::move(image); changed(); }
  const std::optional<Image>& contents() const { return contents_; }
  void setContentsGravity(ContentsGravity g) { gravity_ = g; changed(); }
  void setContentsScale(double s) { contentsScale_ = s; changed(); }
  double contentsScale() const { return contentsScale_; }

  // Gradient layers: colours at locations (even when empty), from start to
  // end point in unit space of the bounds (default top to bottom).
  void setGradient(std::vector<Color> colors, std::vector<double> locations = {},
                   Point start = {0.5, 0}, Point end = {0.5, 1});
  const std::vector<Color>& gradientColors() const { return gradientColors_; }

  // Text layers: plain text in a font and colour, or attributed runs; the
  // first baseline sits at top + ascender.
  void setText(std::string text, Font font, Color color);
  void setAttributedText(std::vector<TextRun> runs);
  const std::string& text() const { return text_; }
  void setAlignment(TextAlignment a) { alignment_ = a; changed(); }
  TextAlignment alignment() const { return alignment_; }
  void setWrapped(bool w) { wrapped_ = w; changed(); }  // else one line, truncated at the end
  // Natural alignment follows the base direction.
  void setBaseWritingDirection(WritingDirection d) { direction_ = d; changed(); }
  WritingDirection baseWritingDirection() const { return direction_; }
  // Extra points between wrapped lines.
  void setLineSpacing(double s) { lineSpacing_ = s; changed(); }
  double lineSpacing() const { return lineSpacing_; }
  const Font& font() const { return font_; }
  Color foregroundColor() const { return foreground_; }

  // Shape layers.
  void setPath(const Path& p) { path_ = p; changed(); }
  const Path& path() const { return path_; }
  void setFillColor(std::optional<Color> c) { fill_ = c; changed(); }
  std::optional<Color> fillColor() const { return fill_; }
  void setStrokeColor(std::optional<Color> c) { stroke_ = c; changed(); }
  std::optional<Color> strokeColor() const { return stroke_; }
  double lineWidth() const { return props_.lineWidth; }
  void setLineWidth(double w);
  void setLineCap(LineCap c) { lineCap_ = c; changed(); }
  LineCap lineCap() const { return lineCap_; }
  void setLineJoin(LineJoin j) { lineJoin_ = j; changed(); }
  LineJoin lineJoin() const { return lineJoin_; }
  void setLineDashPattern(std::vector<double> d) { dash_ = std::move(d); changed(); }
  double lineDashPhase() const { return props_.dashPhase; }
  void setLineDashPhase(double p);
  double strokeEnd() const { return props_.strokeEnd; }
  void setStrokeEnd(double e);

  // Layer timing: local = (parent local − beginTime) × speed + timeOffset.
  double beginTime = 0;
  double speed = 1;
  double timeOffset = 0;
  // This layer's local time at media time `media`.
  double localTime(double media) const;

  // Key-path access to the model values. set answers false (and logs) for an
  // unknown path or a value of the wrong type.
  std::optional<LayerValue> value(const std::string& keyPath) const;
  bool setValue(const std::string& keyPath, const LayerValue& v);
  // The value shown at media time `media` (now when absent).
  std::optional<LayerValue> presentationValue(const std::string& keyPath,
                                              std::optional<double> media = std::nullopt) const;

  // Adds under `key` (replacing one there). Bad animations are refused with
  // one log line and the model value stands; answers whether it was added.
  bool addAnimation(LayerAnimation anim, const std::string& key);
  std::vector<std::string> animationKeys() const;
  const LayerAnimation* animation(const std::string& key) const;
  void removeAnimation(const std::string& key);
  void removeAllAnimations();
  // True when an animation of this tree still changes what it shows after `media`.
  bool isAnimating(double media) const;

  // Draws the tree as it shows at `media` (the layer at its frame).
  void draw(Graphics& g, double media) const;

 private:
  // The properties shown at this layer's local time.
  LayerProps presentedAt(double local) const;
  // A change outside the animatable properties: pictures kept of a tree
  // holding any layer are drawn again.
  static void changed();

  LayerKind kind_;
  Layer* superlayer_ = nullptr;
  std::vector<std::shared_ptr<Layer>> sublayers_;
  LayerProps props_;
  Point boundsOrigin_;
  double height_ = 0;
  Point anchor_{0.5, 0.5};
  LayerTransform sublayerTransform_;
  bool hidden_ = false;
  double cornerRadius_ = 0;
  bool masksToBounds_ = false;
  std::shared_ptr<Layer> mask_;
  Color shadowColor_{0, 0, 0, 1};
  double shadowRadius_ = 3;
  Size shadowOffset_{0, 3};
  std::optional<Path> shadowPath_;
  std::optional<Image> contents_;
  ContentsGravity gravity_ = ContentsGravity::Resize;
  double contentsScale_ = 1;
  std::vector<Color> gradientColors_;
  std::vector<double> gradientLocations_;
  Point gradientStart_{0.5, 0}, gradientEnd_{0.5, 1};
  std::string text_;
  std::vector<TextRun> runs_;
  Font font_;
  Color foreground_{1, 1, 1, 1};
  TextAlignment alignment_ = TextAlignment::Natural;
  bool wrapped_ = false;
  WritingDirection direction_ = WritingDirection::Natural;
  double lineSpacing_ = 0;
  Path path_;
  std::optional<Color> fill_ = Color{0, 0, 0, 1};
  std::optional<Color> stroke_;
  LineCap lineCap_ = LineCap::Butt;
  LineJoin lineJoin_ = LineJoin::Miter;
  std::vector<double> dash_;
  std::vector<std::pair<std::string, LayerAnimation>> animations_;
  // Drawn shadow and text, kept while what they show stays the same.
  mutable std::shared_ptr<struct LayerCache> cache_;

  friend struct LayerPainter;
};

// Groups property changes (nested). Inside one with a duration > 0 and actions
// enabled, a changed animatable property animates from its presented value.
class Transaction {
 public:
  Transaction();
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  static void setDisableActions(bool disable);
  static void setAnimationDuration(double seconds);
  static void setAnimationTimingFunction(TimingCurve curve);
};

// The tree of `root` drawn at media time `media` (now when absent) into an
// image of `size` points at `scale`, the root at its frame.
Image renderLayer(const Layer& root, Size size, double scale,
                  std::optional<double> media = std::nullopt);

// A view showing a root layer at the current media time; repaints at 60 Hz
// only while one of the tree's animations runs.
class LayerView : public View {
 public:
  explicit LayerView(const Rect& frame);
  ~LayerView() override;
  void setRootLayer(std::shared_ptr<Layer> root);
  const std::shared_ptr<Layer>& rootLayer() const { return root_; }
  // Re-checks the tree (call after adding animations); starts or stops the timer.
  void animationsChanged();
  bool frameTimerRunning() const;

 protected:
  void draw(Graphics& g) override;

 private:
  void tick();
  std::shared_ptr<Layer> root_;
  std::unique_ptr<dispatch::Timer> timer_;
};

}  // namespace ostrel::ui
