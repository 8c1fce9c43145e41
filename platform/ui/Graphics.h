// Drawing: colours by semantic name, the interface font and its metrics,
// images (including symbol images), and the drawing context views draw into.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"

namespace ostrel::ui {

// Components 0..1, not premultiplied.
struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;
  Color withAlpha(double a) const { return {red, green, blue, alpha * a}; }
  bool operator==(const Color&) const = default;
};

enum class Appearance { Light, Dark };

// The named colours of the interface; each has a light and a dark value.
enum class SemanticColor {
  Label, SecondaryLabel, TertiaryLabel, DisabledText, Separator, Accent, Orange, Green,
  WindowBackground, Clear
};
Color semanticColor(SemanticColor name, Appearance appearance);

enum class FontWeight { Regular, Medium, Semibold, Bold, Heavy };

// The interface family (Inter, loaded from its installed files) at a size.
struct Font {
  double pointSize = 13;
  FontWeight weight = FontWeight::Regular;
  bool monospacedDigits = false;
  static Font system(double size = 13, FontWeight weight = FontWeight::Regular) {
    return {size, weight, false};
  }
  // The font menus use for their rows.
  static Font menu() { return {13, FontWeight::Regular, false}; }
};

// The interface language's code ("zh-Hans", "ja", ...): Han text then takes
// that language's glyph shapes. The application sets it on every change.
void setInterfaceLanguage(const std::string& code);

// Width of one line of `text` (no wrapping), in points.
double textWidth(const std::string& text, const Font& font);
// Height of `text` wrapped at `width`, with `lineSpacing` extra points between
// lines; `maxLines` > 0 caps the line count.
double wrappedTextHeight(const std::string& text, const Font& font, double width,
                         double lineSpacing = 0, int maxLines = 0);
// Size of `text` wrapped at `width`: the widest line and the lines' height.
Size wrappedTextSize(const std::string& text, const Font& font, double width);
struct FontMetrics {
  double ascender = 0, descender = 0, leading = 0, capHeight = 0;  // descender positive, below the baseline
};
FontMetrics fontMetrics(const Font& font);
// Height of one line of the font.
double lineHeight(const Font& font);
// True when the text's first strong character is written right to left.
bool isRightToLeft(const std::string& text);
// True when the interface family came from its installed file (else a
// fallback family is used, reported once).
bool interfaceFontLoaded();

// A bitmap with a size in points and a scale (pixels per point). A template
// image uses only its alpha: it is drawn in the colour it is given.
class Image {
 public:
  Image();
  ~Image();
  Image(const Image&);
  Image& operator=(const Image&);

  // A transparent image of `size` points at `scale`.
  static Image blank(Size size, double scale = 1);
  // Reads a PNG (or any format Qt reads); empty image when unreadable.
  static Image fromFile(const std::string& path);

  bool isNull() const;
  Size size() const;
  double scale() const;
  int pixelWidth() const;
  int pixelHeight() const;
  bool isTemplate() const;
  void setTemplate(bool isTemplate);
  // The colour of one pixel, in pixels.
  Color pixel(int x, int y) const;
  // Writes a PNG; false when it could not be written.
  bool savePng(const std::string& path) const;
  bool writePNG(const std::string& path) const { return savePng(path); }
  // An image of `size` points at `scale` drawn by `handler` (origin top left).
  static Image drawn(Size size, double scale, const std::function<void(class Graphics&)>& handler);

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The symbol image of `name` (such as "chevron.right" or "speaker.slash.fill")
// at a point size and weight, as a template image from the installed symbolic
// icon theme. An unknown name or a missing icon gives a drawn fallback (a
// question mark in a box) and one log line per name.
Image symbolImage(const std::string& name, double pointSize, FontWeight weight = FontWeight::Regular);
// True when `name` maps to an installed icon (no fallback).
bool hasSymbol(const std::string& name);

enum class LineCap { Butt, Round, Square };
enum class TextAlignment { Left, Center, Right, Natural };

// One element of a path: its kind and its points (control points first).
struct PathElement {
  enum class Kind { Move, Line, Quad, Curve, Close };
  Kind kind = Kind::Move;
  std::vector<Point> points;
  bool operator==(const PathElement&) const = default;
};

// A path: moves, lines, arcs and curves, closed or open.
class Path {
 public:
  Path();
  ~Path();
  Path(const Path&);
  Path& operator=(const Path&);
  void moveTo(Point p);
  void lineTo(Point p);
  void curveTo(Point c1, Point c2, Point end);
  void quadTo(Point control, Point end);
  // An arc around `centre` from `startDegrees` to `endDegrees` (0 along +x,
  // angles growing clockwise on screen as y grows down) in that direction.
  void addArc(Point centre, double radius, double startDegrees, double endDegrees, bool clockwise);
  void addRoundedRect(const Rect& r, double radius);
  void addEllipse(const Rect& r);
  void close();
  // The elements in order (arcs, ellipses and rounded rects as curves).
  const std::vector<PathElement>& elements() const;
  bool isEmpty() const;
  // The last point, or (0, 0) when empty.
  Point currentPoint() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The drawing context a view or panel draws into, over a Qt painter. Only
// valid during the draw call that received it.
class Graphics {
 public:
  struct Impl;
  explicit Graphics(Impl& impl);
  Graphics(const Graphics&) = delete;
  Graphics& operator=(const Graphics&) = delete;

  Appearance appearance() const;
  Impl& impl() const { return impl_; }
  Color color(SemanticColor name) const { return semanticColor(name, appearance()); }

  void save();
  void restore();
  // Multiplies the alpha of everything drawn after it (until restore()).
  void setAlpha(double alpha);
  void translate(double dx, double dy);
  void clip(const Rect& r);

  void fillRect(const Rect& r, Color c);
  void fillRoundedRect(const Rect& r, double radius, Color c);
  void strokeRoundedRect(const Rect& r, double radius, Color c, double lineWidth);
  void fillEllipse(const Rect& r, Color c);
  void line(Point from, Point to, Color c, double width, LineCap cap = LineCap::Butt);
  void strokeArc(Point centre, double radius, double startDegrees, double endDegrees,
                 bool clockwise, Color c, double width, LineCap cap = LineCap::Butt);
  void fillPath(const Path& path, Color c);
  void strokePath(const Path& path, Color c, double width, LineCap cap = LineCap::Butt);
  // Fills with a linear gradient across the path's bounding box at
  // `angleDegrees` (0 left to right, growing counter-clockwise as in y-up
  // drawings); `locations` even when empty.
  void fillPathGradient(const Path& path, const std::vector<Color>& colors,
                        const std::vector<double>& locations, double angleDegrees);
  // Fills the path with a blurred shadow (blur radius, offset y down) under it.
  void fillPathShadowed(const Path& path, Color c, Color shadow, double blur, Point offset);
  // Fills `r` only where something is drawn already, keeping its alpha.
  void fillRectSourceAtop(const Rect& r, Color c);
  // Multiplies the coordinates drawn after it (until restore()).
  void scale(double sx, double sy);
  // One line of text with its top left at `origin`.
  void drawText(const std::string& text, Point origin, const Font& font, Color c);
  // Text laid out in `r`, wrapped unless `singleLine`; elided at the tail
  // when it does not fit.
  void drawText(const std::string& text, const Rect& r, const Font& font, Color c,
                TextAlignment alignment, bool singleLine, int maxLines = 0);
  // An image scaled into `r`; a template image takes `tint` (label colour by default).
  void drawImage(const Image& image, const Rect& r, double alpha = 1);
  void drawImage(const Image& image, const Rect& r, Color tint, double alpha = 1);

 private:
  Impl& impl_;
};

}  // namespace ostrel::ui
