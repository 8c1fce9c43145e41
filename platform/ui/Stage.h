// The stage's drawing and motion primitives: the layers the introduction's
// slides and the panels' pictures are built from and the scripted animations on them. Stage space is 836 × 460
// points, origin top left. Main thread only; the primitives hold no state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Layer.h"
#include "platform/ui/StageTerms.h"

namespace ostrel::ui::stage {

using LayerPtr = std::shared_ptr<ui::Layer>;

// --- Layer makers (each returns a new layer for the caller's tree) ---

// White at the top to the light stage bottom colour, over the whole stage.
LayerPtr lightStage();
// Blue, darker on the left, over the whole stage.
LayerPtr blueStage();
LayerPtr boxLayer(const ui::Rect& frame, double cornerRadius, ui::Color color);
// One line, cut at the end when too long.
LayerPtr textLayer(const std::string& text, double fontSize, ui::FontWeight weight, ui::Color color,
                   ui::TextAlignment alignment, const ui::Rect& frame);
// A symbol in medium weight, drawn in `color`, kept at its aspect in the frame.
LayerPtr symbolLayer(const std::string& name, double pointSize, ui::Color color, const ui::Rect& frame);
// A speaker with `waves` arcs; a negative count shows the slashed speaker.
LayerPtr speakerGlyph(int waves, double pointSize, ui::Color color, const ui::Rect& frame);
// A capsule label centred on `centre`.
LayerPtr pill(const std::string& text, ui::Point centre, ui::Color fill, ui::Color textColor);
// A blue label at `topLeft` that fades in at `appearTime` seconds.
LayerPtr callout(const std::string& text, ui::Point topLeft, double appearTime, Motion motion);
// A ring that flashes once at `time` seconds; never shows with reduced motion.
LayerPtr clickRing(ui::Point centre, double time, Motion motion);
// The mouse-pointer arrow; its position is the arrow's tip.
LayerPtr pointerLayer();
// The application icon at the frame's size.
LayerPtr logoLayer(const ui::Rect& frame);
// A shape layer stroking `svgPath(text, dx, dy)` with round caps and joins.
LayerPtr svgStroke(const std::string& text, double dx, double dy, ui::Color color, double lineWidth);
// A shape layer stroking `path` with round caps and joins, no fill.
LayerPtr strokeShape(const ui::Path& path, ui::Color color, double lineWidth);
// A circle: a ring without a fill colour, a dot without a stroke colour.
LayerPtr circleShape(ui::Point centre, double radius, std::optional<ui::Color> stroke, double lineWidth,
                     std::optional<ui::Color> fill);
// A keyboard key cap with a hidden blue "pressed" highlight (handed back in
// `highlight` when given); `cornerWord` marks a modifier key.
LayerPtr boardKey(const std::string& glyph, const std::optional<std::string>& cornerWord, const ui::Rect& frame,
                  double glyphSize, LayerPtr* highlight = nullptr);

// --- Motion (the model value always ends as the final state) ---

// A one-shot script at `times` seconds from now, stage-eased except where
// `linear` is set for a segment. Added under "once." + key path.
void keyframes(ui::Layer& layer, const std::string& keyPath, const std::vector<ui::LayerValue>& values,
               const std::vector<double>& times, Motion motion, const std::vector<bool>& linear = {});
// An endless cycle: each segment eased by `timing`, `phase` wrapped into the
// cycle. Added under "cycle." + key path.
void cssCycle(ui::Layer& layer, const std::string& keyPath, const std::vector<ui::LayerValue>& values,
              const std::vector<double>& keyTimes, double duration, double phase, const ui::LayerValue& model,
              ui::TimingCurve timing, Motion motion);
// An endless cycle eased as a whole; a negative `phase` holds the model
// value that long first. Added under "cycle." + key path.
void cycle(ui::Layer& layer, const std::string& keyPath, const std::vector<ui::LayerValue>& values,
           const std::vector<double>& keyTimes, double duration, double phase, const ui::LayerValue& model,
           Motion motion);
// Fades and settles a whole layer in at `time`.
void appear(ui::Layer& layer, double time, Motion motion);

// A menu picture placed on the stage: its root layer (added by the caller),
// the image layer the refresh swaps, its stage frame and scale, and per item
// of the mirror its stage rectangle (null without a row) and highlight layer.
struct ShownMirror {
  LayerPtr layer;
  LayerPtr imageLayer;
  ui::Rect frame;
  double scale = 1;
  std::vector<ui::Rect> rowRects;
  std::vector<LayerPtr> rowHighlights;
};
// Lights one row of a shown menu picture; nothing for a row it lacks.
void lightRow(const ShownMirror& mirror, int row, const std::vector<double>& times,
              const std::vector<ui::LayerValue>& values, Motion motion);
// Moves the pointer through `positions`; with reduced motion it is hidden.
void movePointer(ui::Layer& pointer, const std::vector<ui::Point>& positions, const std::vector<double>& times,
                 Motion motion, const std::vector<bool>& linear = {});
// Flashes a key's highlight and dips its cap at each press (fractions of a
// 4.8 s cycle).
void pressKey(ui::Layer& cap, ui::Layer& highlight, const std::vector<double>& presses, Motion motion);
void softShadow(ui::Layer& layer, double radius, double offsetY, double opacity);

// --- Geometry, paths and pictures ---

// Width of a callout for `text`.
double calloutWidth(const std::string& text);
// Top left of a callout beside `panel`, level with `row`: left of the panel
// when it fits, else right of it; never above y = 72.
ui::Point calloutBeside(const ui::Rect& panel, const ui::Rect& row, const std::string& label);
// A path from a small subset of SVG path text (M L C q t Z); absolute
// coordinates are offset by (dx, dy). Never reads past the text.
ui::Path svgPath(const std::string& text, double dx, double dy);
// The view drawn at twice its size; nothing for no view or one under 1 point.
std::optional<ui::Image> viewImage(const ui::View* view);
// Size of a wrapped 12 pt semibold label, at most 186 wide.
ui::Size infoLabelTextSize(const std::string& text);
// Draws the template status image as a dark mark into `r`.
void drawMenuBarMark(ui::Graphics& g, const ui::Image& statusImage, const ui::Rect& r);
// The menu rows' highlight colour in the light appearance.
ui::Color menuHighlightColor();
// Scale for images and text: the main screen's, or 2.
double stageContentsScale();
// Draws the application icon into a 1024 × 1024 space (y down).
void CorvaleDrawAppIcon(ui::Graphics& g);

}  // namespace ostrel::ui::stage
