/*
 * Implements the drawing layer on Qt: colours, fonts, text measuring, symbol icons, images, paths,
 * shadows and the Graphics calls that wrap a QPainter. Text goes through toQFont, so measuring and
 * drawing use the same families and sizes; widths and wrapped heights are then kept in per-thread
 * tables that a change of interface language makes stale. Symbols are found as icon files, drawn
 * once into template images and coloured only when drawImage paints them. A Path keeps Qt's path
 * for painting next to its own list of elements for reading, and both must grow together.
 */
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QRawFont>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QSvgRenderer>
#include <QTextLayout>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <compare>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "platform/ui/Internal.h"
#include "platform/ui/Testing.h"

namespace ostrel::ui {

namespace {

// Light and dark values of each semantic colour, in enum order.
struct ColorPair {
  Color light, dark;
};
const ColorPair kColors[] = {
    {{0, 0, 0, 0.85}, {1, 1, 1, 0.85}},                  // Label
    {{0, 0, 0, 0.5}, {1, 1, 1, 0.55}},                   // SecondaryLabel
    {{0, 0, 0, 0.26}, {1, 1, 1, 0.25}},                  // TertiaryLabel
    {{0, 0, 0, 0.25}, {1, 1, 1, 0.25}},                  // DisabledText
    {{0, 0, 0, 0.1}, {1, 1, 1, 0.1}},                    // Separator
    {{0.0, 0.478, 1.0, 1}, {0.039, 0.518, 1.0, 1}},      // Accent
    {{1.0, 0.584, 0.0, 1}, {1.0, 0.624, 0.039, 1}},      // Orange
    {{0.204, 0.78, 0.349, 1}, {0.188, 0.82, 0.345, 1}},  // Green
    {{0.925, 0.925, 0.925, 1}, {0.196, 0.196, 0.196, 1}},  // WindowBackground
    {{0, 0, 0, 0}, {0, 0, 0, 0}},                        // Clear
};

const char* const kFontDir = "/usr/share/fonts/opentype/inter/";
const char* const kFontFiles[] = {"Inter-Regular.otf", "Inter-Medium.otf", "Inter-SemiBold.otf",
                                  "Inter-Bold.otf"};

// Loads the Inter files once; the family name, or empty when none loaded.
const QString& interFamily() {
  // The static runs its loader once, even with several threads asking, and a failure is remembered
  // as an empty name.
  static const QString family = [] {
    QString name;
    for (const char* file : kFontFiles) {
      const int id = QFontDatabase::addApplicationFont(QString(kFontDir) + file);
      // The first file that loads gives the name, but the loop goes on: the other files bring the
      // heavier weights of the family.
      if (id >= 0 && name.isEmpty()) {
        const auto families = QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty()) name = families.front();
      }
    }
    if (name.isEmpty()) logLine("interface font Inter not found; using the default family");
    return name;
  }();
  return family;
}

// Symbol name -> icon name in the symbolic theme.
const std::map<std::string, std::string> kSymbols = {
    {"chevron.left", "go-previous-symbolic"},
    {"chevron.right", "go-next-symbolic"},
    {"checkmark", "object-select-symbolic"},
    {"checkmark.circle.fill", "emblem-ok-symbolic"},
    {"xmark", "window-close-symbolic"},
    {"xmark.circle.fill", "window-close-symbolic"},
    {"speaker.fill", "audio-speakers-symbolic"},
    {"speaker.wave.1.fill", "audio-volume-low-symbolic"},
    {"speaker.wave.2.fill", "audio-volume-medium-symbolic"},
    {"speaker.wave.3.fill", "audio-volume-high-symbolic"},
    {"speaker.slash.fill", "audio-volume-muted-symbolic"},
    {"clock.fill", "alarm-symbolic"},
    {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
    {"info.circle", "dialog-information-symbolic"},
    {"arrow.down.circle", "folder-download-symbolic"},
};

const char* const kIconRoots[] = {"/usr/share/icons/Adwaita/symbolic",
                                  "/usr/share/icons/Adwaita/scalable"};

// The installed file of an icon name; empty when none.
std::string iconFile(const std::string& icon) {
  static std::mutex mutex;
  static std::map<std::string, std::string> cache;
  std::lock_guard lock(mutex);
  // Misses are cached too, as empty strings, so an icon installed while the process runs is not
  // found if it was asked for before.
  if (auto it = cache.find(icon); it != cache.end()) return it->second;
  std::string found;
  std::error_code ec;
  // Roots are tried in order and the first hit wins, so the second root matters only for icons the
  // first lacks.
  for (const char* root : kIconRoots) {
    if (!std::filesystem::is_directory(root, ec)) continue;
    for (const auto& dir : std::filesystem::directory_iterator(root, ec)) {
      // Icons are sought one folder below the root: "go-next-symbolic" is tried as
      // go-next-symbolic.svg in each subfolder until one has it.
      auto candidate = dir.path() / (icon + ".svg");
      if (std::filesystem::exists(candidate, ec)) {
        found = candidate.string();
        break;
      }
    }
    if (!found.empty()) break;
  }
  cache.emplace(icon, found);
  return found;
}

// Empty both for a name missing from the table and for an icon that is not installed; callers
// treat the two alike.
std::string symbolFile(const std::string& name) {
  auto it = kSymbols.find(name);
  return it == kSymbols.end() ? std::string() : iconFile(it->second);
}

Qt::PenCapStyle toQtCap(LineCap cap) {
  switch (cap) {
    case LineCap::Round: return Qt::RoundCap;
    case LineCap::Square: return Qt::SquareCap;
    // Butt leaves the switch and gets the flat cap returned below.
    case LineCap::Butt: break;
  }
  return Qt::FlatCap;
}

// Draws `image` tinted: its alpha with `tint`'s colour.
QImage tinted(const QImage& image, const QColor& tint) {
  QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter p(&out);
  // SourceIn keeps the image's alpha and multiplies it by the tint's: a pixel of alpha 0.5 under a
  // tint of alpha 0.85 ends at 0.425. The image's own colours are lost.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(out.rect(), tint);
  return out;
}

}  // namespace

void logLine(const std::string& text) {
  std::fprintf(stderr, "ui: %s\n", text.c_str());
}

// The enum value is used as the index without a check, so a new semantic colour needs its row in
// kColors at the same position.
Color semanticColor(SemanticColor name, Appearance appearance) {
  const auto& pair = kColors[static_cast<int>(name)];
  return appearance == Appearance::Dark ? pair.dark : pair.light;
}

QColor toQColor(const Color& c) {
  return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green),
                          static_cast<float>(c.blue), static_cast<float>(c.alpha));
}

namespace {

// The CJK faces for the interface language, its own first: fontconfig's own
// fallback would draw Chinese with Japanese shapes. Qt reuses a fallback
// chain for a families list of the same length, so each language's list has
// its own length.
std::atomic<const std::vector<const char*>*> gHanFamilies{nullptr};
const std::vector<const char*> kChineseFaces{"Noto Sans CJK SC"};
const std::vector<const char*> kJapaneseFaces{"Noto Sans CJK JP", "Noto Sans CJK SC"};
const std::vector<const char*> kKoreanFaces{"Noto Sans CJK KR", "Noto Sans CJK JP", "Noto Sans CJK SC"};
// Measurements taken under another language's faces are not reused.
std::atomic<std::uint64_t> gFontGeneration{0};

}  // namespace

// Codes are matched exactly; another code clears the list and leaves the choice of face to Qt's
// fallback. Fonts already made keep their families, so this affects later toQFont calls.
void setInterfaceLanguage(const std::string& code) {
  const std::vector<const char*>* faces = nullptr;
  if (code == "zh-Hans") faces = &kChineseFaces;
  else if (code == "ja") faces = &kJapaneseFaces;
  else if (code == "ko") faces = &kKoreanFaces;
  // The lists are static, so comparing addresses is enough to see a change. Setting "ja" twice
  // raises the generation once, and the kept measurements survive the second call.
  if (gHanFamilies.exchange(faces) != faces) gFontGeneration.fetch_add(1);
}

QFont toQFont(const Font& font) {
  ensureApplication();
  QFont f;
  QStringList families;
  if (const QString& family = interFamily(); !family.isEmpty()) families << family;
  if (const auto* faces = gHanFamilies.load()) {
    // Without Inter the default family is put in front, or the first CJK face would become the
    // primary font and draw Latin text as well.
    if (families.isEmpty()) families << f.family();
    for (const char* face : *faces) families << QString::fromLatin1(face);
  }
  if (!families.isEmpty()) f.setFamilies(families);
  // Sizes become whole pixels, 12.6 giving 13, and never less than 1, since Qt rejects a pixel
  // size of zero or below.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(font.pointSize))));
  switch (font.weight) {
    case FontWeight::Medium: f.setWeight(QFont::Medium); break;
    case FontWeight::Semibold: f.setWeight(QFont::DemiBold); break;
    case FontWeight::Bold: f.setWeight(QFont::Bold); break;
    case FontWeight::Heavy: f.setWeight(QFont::Black); break;
    case FontWeight::Regular: f.setWeight(QFont::Normal); break;
  }
  // Without hinting, glyphs are not fitted to the pixel grid, which would alter their shapes from
  // size to size.
  f.setHintingPreference(QFont::PreferNoHinting);
  f.setStyleStrategy(QFont::PreferAntialias);
  // Inter's digits are tabular by default, which is what monospaced digits ask for.
  return f;
}

bool interfaceFontLoaded() {
  ensureApplication();
  return !interFamily().isEmpty();
}

namespace {

// Shaping a text is the costly part of measuring it, and the menus measure
// the same titles again on every view the controller publishes. A font's
// metrics do not change while the process runs, so each answer is kept (per
// thread, as the measuring is); a full table starts over.
struct MeasureKey {
  std::string text;
  double pointSize;
  int weight;
  bool monospacedDigits;
  // textWidth passes 0 for this and the two fields below.
  double width;  // wrapping only
  double lineSpacing;
  int maxLines;
  // Read when the key is built; the initialisers leave it out on purpose. After a language change
  // new keys differ from the old ones, which then stay unused until the table is cleared.
  std::uint64_t fontGeneration = gFontGeneration.load();
  auto operator<=>(const MeasureKey&) const = default;
};

// Lays the text out; what wrappedTextHeight keeps.
double layOutWrappedHeight(const std::string& text, const Font& font, double width,
                           double lineSpacing, int maxLines);

// Counts entries in one table; every thread has its own tables.
constexpr std::size_t kMeasureCacheLimit = 2048;
std::atomic<std::uint64_t> gTextLayouts{0};

// Returns the kept value for the key, or runs `measure` and keeps its result. The table belongs to
// the template instance, and textWidth and wrappedTextHeight pass different lambda types, so their
// answers never share a table. That matters: a wrapped height at width 0, spacing 0 and no line
// limit has the same key as a plain width.
template <typename Measure>
double measured(const MeasureKey& key, Measure measure) {
  thread_local std::map<MeasureKey, double> cache;
  // Not a number has no order: such a key is measured, never kept.
  if (key.pointSize != key.pointSize || key.width != key.width ||
      key.lineSpacing != key.lineSpacing) {
    gTextLayouts.fetch_add(1, std::memory_order_relaxed);
    return measure();
  }
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  const double value = measure();
  gTextLayouts.fetch_add(1, std::memory_order_relaxed);
  // Cleared before the insert, so a table never holds more than the limit and the newest answer is
  // always kept.
  if (cache.size() >= kMeasureCacheLimit) cache.clear();
  cache.emplace(key, value);
  return value;
}

}  // namespace

namespace testing {
// Counts the measurements really made, over all threads; answers taken from a table leave it
// unchanged.
std::uint64_t textLayoutsMeasured() {
  return gTextLayouts.load(std::memory_order_relaxed);
}
std::string familyDrawing(const std::string& text, const Font& font) {
  QTextLayout layout(toQString(text), toQFont(font));
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  // Asks for the glyphs of the first character alone, so the answer is the face Qt really chose
  // for it, which may be a fallback and not the first family requested.
  const auto runs = layout.glyphRuns(0, 1);
  return runs.isEmpty() ? std::string() : runs.front().rawFont().familyName().toStdString();
}
bool fontFamilyInstalled(const std::string& family) {
  ensureApplication();
  return QFontDatabase::families().contains(QString::fromStdString(family));
}
}  // namespace testing

double textWidth(const std::string& text, const Font& font) {
  const MeasureKey key{text, font.pointSize, int(font.weight), font.monospacedDigits, 0, 0, 0};
  return measured(key,
                  [&] { return QFontMetricsF(toQFont(font)).horizontalAdvance(toQString(text)); });
}

// Wraps the text and returns the widest line's natural width with the sum of the line heights.
// Lines of 80 and 64 points give a width of 80, even if 100 was allowed. Unlike wrappedTextHeight,
// it neither rounds the heights nor keeps the result.
Size wrappedTextSize(const std::string& text, const Font& font, double width) {
  QTextLayout layout(toQString(text), toQFont(font));
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  double widest = 0, height = 0;
  layout.beginLayout();
  for (;;) {
    QTextLine l = layout.createLine();
    if (!l.isValid()) break;
    // A zero or negative width counts as 1, so the layout always has room to work with.
    l.setLineWidth(std::max(1.0, width));
    l.setPosition(QPointF(0, height));
    widest = std::max(widest, l.naturalTextWidth());
    height += l.height();
  }
  layout.endLayout();
  return {widest, height};
}

FontMetrics fontMetrics(const Font& font) {
  const QFontMetricsF m(toQFont(font));
  return {m.ascent(), m.descent(), m.leading(), m.capHeight()};
}

// Rounded up to whole points, 15.2 giving 16; wrapped heights use it as the least height of a
// line.
double lineHeight(const Font& font) {
  return std::ceil(QFontMetricsF(toQFont(font)).height());
}

double wrappedTextHeight(const std::string& text, const Font& font, double width,
                         double lineSpacing, int maxLines) {
  const MeasureKey key{text,  font.pointSize, int(font.weight), font.monospacedDigits,
                       width, lineSpacing,    maxLines};
  // The lambda runs only on a miss, so everything it depends on has to be in the key above, or
  // stale heights would come back.
  return measured(key,
                  [&] { return layOutWrappedHeight(text, font, width, lineSpacing, maxLines); });
}

namespace {

// Adds up the lines, with spacing between them but not after the last. Three lines of 16 with a
// spacing of 2 give 48 + 2 * 2 = 52; with maxLines at 2 the loop stops early and gives 32 + 2 =
// 34. A maxLines of 0 or less means no limit.
double layOutWrappedHeight(const std::string& text, const Font& font, double width,
                           double lineSpacing, int maxLines) {
  const QFont qfont = toQFont(font);
  // A text layout breaks only at line separators, not at "\n", which drawing
  // honours; control signs take the cells drawTextBlock gives them.
  QTextLayout layout(blockLayoutText(text), qfont);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  const double line = lineHeight(font);
  int lines = 0;
  double height = 0;
  layout.beginLayout();
  for (;;) {
    QTextLine l = layout.createLine();
    if (!l.isValid()) break;
    l.setLineWidth(std::max(1.0, width));
    // A line set in a fallback font (CJK) stands taller than the primary font's line.
    height += std::max(line, std::ceil(l.height()));
    ++lines;
    if (maxLines > 0 && lines >= maxLines) break;
  }
  layout.endLayout();
  // When the layout yields no line, one line's height is still returned, and the spacing term
  // below becomes 0.
  if (lines == 0) {
    lines = 1;
    height = line;
  }
  return height + (lines - 1) * lineSpacing;
}

}  // namespace

bool isRightToLeft(const std::string& text) {
  return toQString(text).isRightToLeft();
}

Image::Image() : impl_(std::make_unique<Impl>()) {}
Image::~Image() = default;
Image::Image(const Image& o) : impl_(std::make_unique<Impl>(*o.impl_)) {}
Image& Image::operator=(const Image& o) {
  *impl_ = *o.impl_;
  return *this;
}

// The size is in points and the bitmap in pixels, rounded up and at least 1 by 1: 10.5 by 10 at
// scale 2 makes 21 by 20 pixels. The scale is stored in the image, so painting on it works in
// points.
Image Image::blank(Size size, double scale) {
  Image img;
  const int w = std::max(1, static_cast<int>(std::ceil(size.width * scale)));
  const int h = std::max(1, static_cast<int>(std::ceil(size.height * scale)));
  img.impl_->image = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
  img.impl_->image.setDevicePixelRatio(scale);
  // A new QImage holds undefined pixels, so it has to be cleared before anything is blended onto
  // it.
  img.impl_->image.fill(Qt::transparent);
  return img;
}

// A file that cannot be read gives a null image, not an error; callers check isNull().
Image Image::fromFile(const std::string& path) {
  Image img;
  img.impl_->image.load(toQString(path));
  return img;
}

bool Image::isNull() const { return impl_->image.isNull(); }
// In points: 48 pixels at scale 2 are 24.
Size Image::size() const {
  const auto s = impl_->image.deviceIndependentSize();
  return {s.width(), s.height()};
}
double Image::scale() const { return impl_->image.devicePixelRatio(); }
int Image::pixelWidth() const { return impl_->image.width(); }
int Image::pixelHeight() const { return impl_->image.height(); }
bool Image::isTemplate() const { return impl_->isTemplate; }
void Image::setTemplate(bool t) { impl_->isTemplate = t; }

// Takes pixel coordinates, not points; outside the image the answer is transparent black.
Color Image::pixel(int x, int y) const {
  if (!impl_->image.valid(x, y)) return {0, 0, 0, 0};
  const QColor c = impl_->image.pixelColor(x, y);
  return {c.redF(), c.greenF(), c.blueF(), c.alphaF()};
}

bool Image::savePng(const std::string& path) const {
  return !impl_->image.isNull() && impl_->image.save(toQString(path), "PNG");
}

bool hasSymbol(const std::string& name) {
  return !symbolFile(name).empty();
}

namespace {
Image drawSymbolImage(const std::string& name, double pointSize, FontWeight weight);
}  // namespace

// The key has no colour, because the images are templates that get their tint when drawn.
Image symbolImage(const std::string& name, double pointSize, FontWeight weight) {
  ensureApplication();
  // Views ask again for the same symbols on every update: each is read and
  // drawn from its file once (copies share the pixels until one is changed).
  static std::mutex cacheMutex;
  static std::map<std::tuple<std::string, double, int>, Image> cache;
  const auto key = std::make_tuple(name, pointSize, static_cast<int>(weight));
  {
    // The lock is let go while the symbol is drawn. Two threads may then draw the same symbol at
    // once; the first to insert is kept, and both return an equal image.
    std::lock_guard lock(cacheMutex);
    if (const auto found = cache.find(key); found != cache.end()) return found->second;
  }
  const Image drawn = drawSymbolImage(name, pointSize, weight);
  std::lock_guard lock(cacheMutex);
  // A full table takes no new entries and drops none: later symbols are drawn anew on each call.
  if (cache.size() < 256) cache.emplace(key, drawn);
  return drawn;
}

namespace {
Image drawSymbolImage(const std::string& name, double pointSize, FontWeight weight) {
  // The square is a fifth larger than the point size: 13 points give 15.6, which at scale 2 is
  // 31.2 and so 32 pixels.
  const double side = std::max(1.0, pointSize * 1.2);
  const double scale = 2;  // sharp on both 1x and 2x screens
  Image img = Image::blank({side, side}, scale);
  img.setTemplate(true);
  QPainter p(&img.impl().image);
  p.setRenderHint(QPainter::Antialiasing);
  const std::string file = symbolFile(name);
  QSvgRenderer svg;
  // An unknown name, an icon that is not installed and a file that fails to load all end in the
  // fallback below.
  if (!file.empty() && svg.load(toQString(file))) {
    svg.render(&p, QRectF(0, 0, side, side));
    // Heavier weights: draw once more, slightly offset, to thicken strokes.
    if (weight == FontWeight::Semibold || weight == FontWeight::Bold) {
      svg.render(&p, QRectF(0.35, 0, side, side));
    }
    return img;
  }
  static std::mutex mutex;
  static std::set<std::string> reported;
  {
    std::lock_guard lock(mutex);
    // insert() tells whether the name is new, so each missing symbol is logged once per process
    // and not at every drawing.
    if (reported.insert(name).second) logLine("symbol \"" + name + "\" not available; drawing a fallback");
  }
  // The fallback is a box with a question mark. Black is only a carrier here, since the image is a
  // template and its alpha is what counts.
  p.setPen(QPen(Qt::black, 1));
  p.drawRoundedRect(QRectF(0.5, 0.5, side - 1, side - 1), 2, 2);
  QFont f = toQFont(Font::system(pointSize * 0.8, FontWeight::Bold));
  p.setFont(f);
  p.drawText(QRectF(0, 0, side, side), Qt::AlignCenter, "?");
  return img;
}
}  // namespace

// Two records of the same shape are kept: Qt's path for painting and `elements` for callers to
// read. Any method that adds to one must add to the other.
Path::Path() : impl_(std::make_unique<Impl>()) {}
Path::~Path() = default;
Path::Path(const Path& o) : impl_(std::make_unique<Impl>(*o.impl_)) {}
Path& Path::operator=(const Path& o) {
  *impl_ = *o.impl_;
  return *this;
}
// Appends to `elements` what Qt added to its path since element `from`. Callers note the element
// count before they add a shape and pass it here, which also captures the curves Qt made out of
// arcs and corners.
void Path::Impl::recordFrom(int from) {
  for (int i = from; i < path.elementCount(); ++i) {
    const auto e = path.elementAt(i);
    if (e.isMoveTo()) {
      elements.push_back({PathElement::Kind::Move, {{e.x, e.y}}});
    } else if (e.isLineTo()) {
      elements.push_back({PathElement::Kind::Line, {{e.x, e.y}}});
    } else if (e.isCurveTo() && i + 2 < path.elementCount()) {
      // Qt stores a cubic curve as three elements: first control point, second control point, end.
      // A curve at index 4 uses 4, 5 and 6, and the loop goes on at 7.
      const auto c2 = path.elementAt(i + 1), end = path.elementAt(i + 2);
      elements.push_back({PathElement::Kind::Curve, {{e.x, e.y}, {c2.x, c2.y}, {end.x, end.y}}});
      i += 2;
    }
  }
}
void Path::moveTo(Point p) {
  impl_->path.moveTo(p.x, p.y);
  impl_->elements.push_back({PathElement::Kind::Move, {p}});
}
void Path::lineTo(Point p) {
  impl_->path.lineTo(p.x, p.y);
  impl_->elements.push_back({PathElement::Kind::Line, {p}});
}
void Path::curveTo(Point c1, Point c2, Point e) {
  impl_->path.cubicTo(c1.x, c1.y, c2.x, c2.y, e.x, e.y);
  impl_->elements.push_back({PathElement::Kind::Curve, {c1, c2, e}});
}
void Path::quadTo(Point c, Point e) {
  impl_->path.quadTo(c.x, c.y, e.x, e.y);
  // Recorded by hand and not through recordFrom, because Qt turns a quadratic curve into a cubic
  // one and the single control point would be lost.
  impl_->elements.push_back({PathElement::Kind::Quad, {c, e}});
}
// Angles are in degrees, 0 pointing right and 90 down. The sweep is brought to the sign of the
// direction by whole turns: from 350 to 10 clockwise, -340 becomes 20; counter-clockwise, 20 - 360
// stays -340 as computed.
void Path::addArc(Point c, double r, double start, double end, bool clockwise) {
  const int from = impl_->path.elementCount();
  // Qt counts angles counter-clockwise with y up; ours grow clockwise on screen.
  double sweep = end - start;
  if (clockwise) {
    while (sweep < 0) sweep += 360;
  } else {
    while (sweep > 0) sweep -= 360;
  }
  const QRectF box(c.x - r, c.y - r, 2 * r, 2 * r);
  if (impl_->path.elementCount() == 0) {
    // An empty path starts at the arc's first point; otherwise a straight line joins the current
    // point to it.
    impl_->path.arcMoveTo(box, -start);
  } else {
    const double rad = start * M_PI / 180;
    impl_->path.lineTo(c.x + r * std::cos(rad), c.y + r * std::sin(rad));
  }
  // Both angles change sign for Qt's opposite direction: 0 to 90 clockwise becomes a sweep of -90,
  // from the right edge to the bottom.
  impl_->path.arcTo(box, -start, -sweep);
  impl_->recordFrom(from);
}
void Path::addRoundedRect(const Rect& r, double radius) {
  const int from = impl_->path.elementCount();
  impl_->path.addRoundedRect(toQRect(r), radius, radius);
  impl_->recordFrom(from);
  // Qt's path has no element for closing, just a line back to the start, so the close is recorded
  // by hand after the outline.
  impl_->elements.push_back({PathElement::Kind::Close, {}});
}
void Path::addEllipse(const Rect& r) {
  const int from = impl_->path.elementCount();
  impl_->path.addEllipse(toQRect(r));
  impl_->recordFrom(from);
  impl_->elements.push_back({PathElement::Kind::Close, {}});
}
void Path::close() {
  // Qt may add a line back to the start here; it is left out of `elements`, where Close stands for
  // it.
  impl_->path.closeSubpath();
  impl_->elements.push_back({PathElement::Kind::Close, {}});
}
const std::vector<PathElement>& Path::elements() const { return impl_->elements; }
bool Path::isEmpty() const { return impl_->elements.empty(); }
// The origin (0, 0) when nothing has been added yet.
Point Path::currentPoint() const {
  const auto p = impl_->path.currentPosition();
  return {p.x(), p.y()};
}

// Gives the handler a Graphics whose unit is the point, whatever the scale. Colours are looked up
// for the light appearance. The Graphics refers to locals of this call, so the handler must not
// keep it.
Image Image::drawn(Size size, double scale, const std::function<void(Graphics&)>& handler) {
  ensureApplication();
  Image img = blank(size, scale);
  if (!handler) return img;
  QPainter p(&img.impl().image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  Graphics::Impl gi{p, Appearance::Light};
  Graphics g(gi);
  handler(g);
  return img;
}

// Blurs by averaging over a box three times in each direction, a close match to a Gaussian blur.
// The radius is halved and rounded to r: 10 gives r = 5 and a box of 11 pixels, and a radius below
// 1 returns the picture unchanged. Working on premultiplied pixels keeps the colour of transparent
// ones from bleeding in.
QImage blurred(const QImage& source, double radius) {
  QImage img = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const int r = std::max(0, static_cast<int>(std::lround(radius / 2)));
  if (r == 0) return img;
  const int w = img.width(), h = img.height();
  if (w == 0 || h == 0) return img;
  // Each pass is a box of 2r + 1 pixels over a line, with transparent
  // pixels beyond its ends; the average is the sum divided by the box,
  // rounded down, read from a table. A layer's shadow is blurred again
  // whenever its shape or its scale on the device changes.
  const int count = 2 * r + 1;
  // Sized for the largest sum, a box full of 255. With r = 1 the box has 3 pixels, the last index
  // is 765 and it maps to 255. Rounding down alike in all channels keeps each colour at or below
  // its alpha, as premultiplied pixels need.
  std::vector<std::uint8_t> divided(static_cast<std::size_t>(255 * count + 1));
  for (std::size_t sum = 0; sum < divided.size(); ++sum) divided[sum] = static_cast<std::uint8_t>(sum / count);
  const std::uint8_t* const average = divided.data();
  // The pixels taken once: each scanLine() call checks whether to detach.
  QRgb* const pixels = reinterpret_cast<QRgb*>(img.bits());
  // Rows may be padded in memory, so the step is taken from the bytes per line and not from the
  // width.
  const std::ptrdiff_t stride = img.bytesPerLine() / static_cast<std::ptrdiff_t>(sizeof(QRgb));
  const auto rgba = [average](const int* sum) {
    // The sums are kept as alpha, red, green, blue, while qRgba takes alpha last.
    return qRgba(average[sum[1]], average[sum[2]], average[sum[3]], average[sum[0]]);
  };
  const auto add = [](int* sum, QRgb v, int sign) {
    sum[0] += sign * qAlpha(v);
    sum[1] += sign * qRed(v);
    sum[2] += sign * qGreen(v);
    sum[3] += sign * qBlue(v);
  };
  // A row with r transparent pixels before and r + 1 after it.
  std::vector<QRgb> padded(static_cast<std::size_t>(w + 2 * r + 1), 0);
  auto horizontal = [&] {
    for (int y = 0; y < h; ++y) {
      QRgb* row = pixels + y * stride;
      // Overwrites just the middle of the buffer, so its zero ends stay transparent for the next
      // row. Reading from it also lets the row be rewritten in place.
      std::copy(row, row + w, padded.begin() + r);
      int sum[4] = {0, 0, 0, 0};
      for (int i = 0; i < 2 * r + 1; ++i) add(sum, padded[static_cast<std::size_t>(i)], 1);
      for (int x = 0; x < w; ++x) {
        row[x] = rgba(sum);
        // Slides the box one pixel: the one r to the left leaves and the one r + 1 to the right
        // enters. At the last x the entering index is w + 2r, the buffer's final entry.
        add(sum, padded[static_cast<std::size_t>(x)], -1);
        add(sum, padded[static_cast<std::size_t>(x + 2 * r + 1)], 1);
      }
    }
  };
  // Columns side by side, a row at a time, from a copy of the picture.
  std::vector<QRgb> copy(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  std::vector<int> sums(static_cast<std::size_t>(w) * 4);
  auto vertical = [&] {
    for (int y = 0; y < h; ++y) std::copy(pixels + y * stride, pixels + y * stride + w, copy.begin() + y * w);
    // The sums outlive a pass, so what the last one left has to be wiped.
    std::fill(sums.begin(), sums.end(), 0);
    // Fills the box for row 0: the rows above it are transparent, so rows 0 to r are enough.
    for (int y = 0; y <= r && y < h; ++y) {
      for (int x = 0; x < w; ++x) add(&sums[static_cast<std::size_t>(x) * 4], copy[static_cast<std::size_t>(y * w + x)], 1);
    }
    for (int y = 0; y < h; ++y) {
      QRgb* row = pixels + y * stride;
      // A null row stands for one beyond the picture, which adds nothing. With r = 2 and 10 rows,
      // at y = 3 row 1 leaves and row 6 enters.
      const QRgb* leaving = y - r >= 0 ? &copy[static_cast<std::size_t>((y - r) * w)] : nullptr;
      const QRgb* entering = y + r + 1 < h ? &copy[static_cast<std::size_t>((y + r + 1) * w)] : nullptr;
      for (int x = 0; x < w; ++x) {
        int* sum = &sums[static_cast<std::size_t>(x) * 4];
        row[x] = rgba(sum);
        if (leaving) add(sum, leaving[x], -1);
        if (entering) add(sum, entering[x], 1);
      }
    }
  };
  // Each pass spreads colour by r pixels, so the three reach 3r; paintShadow sizes its margin to
  // match.
  for (int k = 0; k < 3; ++k) {
    horizontal();
    vertical();
  }
  return img;
}

// Paints the shadow alone; the caller draws the shape over it. The shadow is rendered into an
// image of its own in device pixels, blurred there and placed with the transform switched off.
void paintShadow(QPainter& p, const QPainterPath& path, const QColor& color, double blur,
                 QPointF offset) {
  if (color.alpha() == 0 || path.isEmpty()) return;
  const QTransform t = p.worldTransform();
  // Room for the blur to fade out. Three passes of half the blur reach 1.5 times the blur: for 8
  // that is 12, and the 2 extra points allow for rounding and soft edges.
  const double pad = blur * 1.5 + 2;
  const QRectF logical = path.boundingRect().adjusted(-pad, -pad, pad, pad);
  // Drawn at device resolution: the blur works in pixels.
  const QRectF device = t.mapRect(logical.translated(offset));
  const double deviceScale = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  // Pixels per logical unit: the square root of the determinant is the average scale of the
  // transform. Drawing at double size on a 2x screen gives 2 * 2 = 4, so a blur of 8 becomes 32
  // pixels. The floor keeps the scale above zero when the transform flattens everything.
  const double s = std::max(0.01, std::sqrt(std::abs(t.determinant()))) * deviceScale;
  const int w = static_cast<int>(std::ceil(device.width() * deviceScale)) + 1;
  const int h = static_cast<int>(std::ceil(device.height() * deviceScale)) + 1;
  // A shadow larger than this on either side is left out altogether, which bounds the memory and
  // the time spent.
  if (w <= 0 || h <= 0 || w > 8192 || h > 8192) return;
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    // The inner block ends this painter before the image is blurred.
    QPainter q(&img);
    q.setRenderHint(QPainter::Antialiasing);
    // Points pass through these calls from last to first: shadow offset, the caller's transform,
    // the device scale, then the shift that brings the shadow's corner to the image's corner.
    // Reordering them would misplace the shadow.
    q.translate(-device.x() * deviceScale, -device.y() * deviceScale);
    q.scale(deviceScale, deviceScale);
    q.setTransform(t, true);
    q.translate(offset);
    q.fillPath(path, color);
  }
  img = blurred(img, blur * s);
  img.setDevicePixelRatio(deviceScale);
  p.save();
  // `device` already includes the caller's transform, which would otherwise be applied a second
  // time.
  p.resetTransform();
  p.drawImage(device.topLeft(), img);
  p.restore();
}

Graphics::Graphics(Impl& impl) : impl_(impl) {}
Appearance Graphics::appearance() const { return impl_.appearance; }
void Graphics::save() { impl_.painter.save(); }
void Graphics::restore() { impl_.painter.restore(); }
// Multiplies the present opacity instead of replacing it: 0.5 set twice gives 0.25. Only restore()
// brings a higher value back after a 0.
void Graphics::setAlpha(double alpha) { impl_.painter.setOpacity(impl_.painter.opacity() * alpha); }
void Graphics::translate(double dx, double dy) { impl_.painter.translate(dx, dy); }
// Clips intersect, so the area can only shrink until restore().
void Graphics::clip(const Rect& r) { impl_.painter.setClipRect(toQRect(r), Qt::IntersectClip); }

void Graphics::scale(double sx, double sy) { impl_.painter.scale(sx, sy); }

// Runs the colours through the middle of the path's bounding box along the angle: 0 goes left to
// right, 90 bottom to top.
void Graphics::fillPathGradient(const Path& path, const std::vector<Color>& colors,
                                const std::vector<double>& locations, double angleDegrees) {
  if (colors.empty()) return;
  const QRectF box = path.impl().path.boundingRect();
  const double rad = angleDegrees * M_PI / 180;
  // y grows down here, so a positive angle points up.
  const QPointF dir(std::cos(rad), -std::sin(rad));
  const QPointF c = box.center();
  // Half the box's extent along the direction, so the end colours fall on its outermost corners.
  // For 100 by 40 that is 50 at 0 degrees, 20 at 90 and about 49.5 at 45.
  const double half = (std::abs(dir.x()) * box.width() + std::abs(dir.y()) * box.height()) / 2;
  QLinearGradient gradient(c - dir * half, c + dir * half);
  for (std::size_t i = 0; i < colors.size(); ++i) {
    // A colour without a location gets its even share by index: three colours lie at 0, 0.5 and 1.
    // The single colour is handled apart, as the division would be by zero.
    const double at = i < locations.size() ? locations[i]
                      : colors.size() == 1 ? 0.0
                                           : static_cast<double>(i) / static_cast<double>(colors.size() - 1);
    // Qt ignores stops outside 0 to 1, so they are pulled to the nearest end instead of vanishing.
    gradient.setColorAt(std::clamp(at, 0.0, 1.0), toQColor(colors[i]));
  }
  impl_.painter.fillPath(path.impl().path, gradient);
}

void Graphics::fillPathShadowed(const Path& path, Color c, Color shadow, double blur, Point offset) {
  // The shadow comes first so that the shape covers it; a translucent fill lets it show through.
  paintShadow(impl_.painter, path.impl().path, toQColor(shadow), blur, QPointF(offset.x, offset.y));
  fillPath(path, c);
}

void Graphics::fillRectSourceAtop(const Rect& r, Color c) {
  QPainter& p = impl_.painter;
  p.save();
  // Paints only where something is drawn already and keeps that alpha, so the colour takes the
  // outline of what is below it.
  p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
  p.fillRect(toQRect(r), toQColor(c));
  p.restore();
}

void Graphics::fillRect(const Rect& r, Color c) { impl_.painter.fillRect(toQRect(r), toQColor(c)); }

void Graphics::fillRoundedRect(const Rect& r, double radius, Color c) {
  QPainterPath path;
  path.addRoundedRect(toQRect(r), radius, radius);
  impl_.painter.fillPath(path, toQColor(c));
}

// The stroke is centred on the rectangle's edge, so half of its width falls outside: a border 1
// wide reaches 0.5 beyond `r`.
void Graphics::strokeRoundedRect(const Rect& r, double radius, Color c, double width) {
  QPainter& p = impl_.painter;
  p.save();
  p.setPen(QPen(toQColor(c), width));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(toQRect(r), radius, radius);
  p.restore();
}

void Graphics::fillEllipse(const Rect& r, Color c) {
  QPainterPath path;
  path.addEllipse(toQRect(r));
  impl_.painter.fillPath(path, toQColor(c));
}

void Graphics::line(Point a, Point b, Color c, double width, LineCap cap) {
  QPainter& p = impl_.painter;
  p.save();
  p.setPen(QPen(toQColor(c), width, Qt::SolidLine, toQtCap(cap)));
  p.drawLine(QPointF(a.x, a.y), QPointF(b.x, b.y));
  p.restore();
}

void Graphics::strokeArc(Point centre, double radius, double start, double end, bool clockwise,
                         Color c, double width, LineCap cap) {
  Path path;
  path.addArc(centre, radius, start, end, clockwise);
  strokePath(path, c, width, cap);
}

void Graphics::fillPath(const Path& path, Color c) {
  impl_.painter.fillPath(path.impl().path, toQColor(c));
}

void Graphics::strokePath(const Path& path, Color c, double width, LineCap cap) {
  QPainter& p = impl_.painter;
  p.save();
  p.setPen(QPen(toQColor(c), width, Qt::SolidLine, toQtCap(cap), Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path.impl().path);
  p.restore();
}

void Graphics::drawText(const std::string& text, Point origin, const Font& font, Color c) {
  QPainter& p = impl_.painter;
  p.save();
  const QFont f = toQFont(font);
  p.setFont(f);
  p.setPen(toQColor(c));
  // `origin` is the top left of the text, while Qt wants the baseline, hence the added ascent.
  p.drawText(QPointF(origin.x, origin.y + QFontMetricsF(f).ascent()), toQString(text));
  p.restore();
}

void Graphics::drawText(const std::string& text, const Rect& r, const Font& font, Color c,
                        TextAlignment alignment, bool singleLine, int maxLines) {
  QPainter& p = impl_.painter;
  p.save();
  const QFont f = toQFont(font);
  const QFontMetricsF metrics(f);
  p.setFont(f);
  p.setPen(toQColor(c));
  QString s = toQString(text);
  Qt::Alignment align = Qt::AlignVCenter;
  switch (alignment) {
    case TextAlignment::Left: align |= Qt::AlignLeft; break;
    case TextAlignment::Right: align |= Qt::AlignRight; break;
    case TextAlignment::Center: align |= Qt::AlignHCenter; break;
    // Follows the direction of the text itself, not that of the view it is drawn in.
    case TextAlignment::Natural: align |= s.isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft; break;
  }
  if (singleLine) {
    // Text too wide for the rectangle is cut at its end and closed with an ellipsis.
    s = metrics.elidedText(s, Qt::ElideRight, r.width);
    p.drawText(toQRect(r), static_cast<int>(align) | Qt::TextSingleLine, s);
  } else {
    QRectF box = toQRect(r);
    // Limits lines by height: two lines of 16 in a box 50 high leave 32. The clip below is what
    // hides the rest, because Qt lays out the whole text whatever the box.
    if (maxLines > 0) box.setHeight(std::min(box.height(), maxLines * std::ceil(metrics.height())));
    p.setClipRect(box, Qt::IntersectClip);
    // Wrapped text starts at the top; centring it would push the first lines out of the clip when
    // the text is too tall.
    align = (align & ~Qt::AlignVCenter) | Qt::AlignTop;
    p.drawText(box, static_cast<int>(align) | Qt::TextWordWrap, s);
  }
  p.restore();
}

void Graphics::drawImage(const Image& image, const Rect& r, double alpha) {
  // The label colour serves as the tint and has an effect on template images only.
  drawImage(image, r, color(SemanticColor::Label), alpha);
}

void Graphics::drawImage(const Image& image, const Rect& r, Color tint, double alpha) {
  if (image.isNull()) return;
  QPainter& p = impl_.painter;
  p.save();
  p.setOpacity(p.opacity() * alpha);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QImage& src = image.impl().image;
  // The image is stretched to the rectangle without keeping its proportions; only a template is
  // tinted, into a copy, so the source stays as it was.
  p.drawImage(toQRect(r), image.isTemplate() ? tinted(src, toQColor(tint)) : src);
  p.restore();
}

}  // namespace ostrel::ui
