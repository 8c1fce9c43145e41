/*
 * Draws a small toast card with a three-bar mark and one or two lines of text, and runs its life
 * on screen. The show methods choose a title and mark style and end in presentContentWithIcon or
 * presentTwoLine, which fill the card, start a new presentation generation, bring the panel up and
 * arm the timers. A hold timer starts the fade-out, and two watchdogs hide the panel should that
 * not finish. Generation and fade-token counters turn callbacks of a replaced presentation into
 * no-ops. Displays need the main thread; calls from another are reported and dropped.
 */
#include "menu/ModeToggleOSD.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/Localization.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"

namespace ostrel::menu {

// Channels "1-2" with the name "Studio" give "1-2   ●   Studio"; a name that is empty or equal to
// the channels adds nothing. The card looks for this bullet to draw it in a font of its own.
std::string outputPairToastTitle(const std::string& channels, const std::string& name) {
  std::string title = channels.empty() ? std::string("Output Pair") : channels;
  if (!name.empty() && name != channels) title += "   \u25CF   " + name;
  return title;
}

}  // namespace ostrel::menu

namespace ostrel::menu {

namespace {

constexpr double kCornerRadius = 10;
constexpr double kStackSpacing = 18;
constexpr double kCardMargin = 24;
constexpr double kTwoLineWidth = 290;
constexpr ui::Color kBorderColor{0.18, 0.18, 0.2, 0.16};
// The menu material in the light look.
constexpr ui::Color kCardFill{0.965, 0.965, 0.97, 0.9};
constexpr ui::TimingCurve kFadeInCurve{0, 0, 0.2, 1};
constexpr ui::TimingCurve kFadeOutCurve{0.4, 0, 1, 1};
constexpr const char* kBullet = "\u25CF";

// The displays always take the light look.
ui::Color labelColor() { return ui::semanticColor(ui::SemanticColor::Label, ui::Appearance::Light); }
ui::Color secondaryLabelColor() {
  return ui::semanticColor(ui::SemanticColor::SecondaryLabel, ui::Appearance::Light);
}
ui::Font titleFont() { return ui::Font::system(32, ui::FontWeight::Semibold); }
ui::Font bulletFont() { return ui::Font::system(18, ui::FontWeight::Heavy); }
ui::Font twoLineTitleFont() { return ui::Font::system(22, ui::FontWeight::Semibold); }
ui::Font twoLineDetailFont() { return ui::Font::system(14); }

// Allocated once and never freed, so the handler stays usable while other statics are being
// destroyed at exit.
std::function<void(const std::string&)>& programmingErrorHandler() {
  static auto* handler = new std::function<void(const std::string&)>();
  return *handler;
}

// Code point boundaries of UTF-8 text.
std::vector<std::size_t> codePointStarts(const std::string& text) {
  std::vector<std::size_t> starts;
  // UTF-8 continuation bytes have 10 as their top two bits, so a three-byte character such as "…"
  // contributes a single start and is never cut in half.
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

// The text shortened in its middle with "…" until it fits `width`.
std::string truncateMiddle(const std::string& text, const ui::Font& font, double width) {
  if (ui::textWidth(text, font) <= width) return text;
  const auto starts = codePointStarts(text);
  const std::size_t n = starts.size();
  // Drops one code point per pass, starting from n - 1 kept. An odd count favours the head:
  // keeping 7 leaves 4 in front of the ellipsis and 3 behind it.
  for (std::size_t keep = n; keep-- > 0;) {
    const std::size_t head = (keep + 1) / 2, tail = keep / 2;
    const std::string candidate = text.substr(0, head < n ? starts[head] : text.size()) + "…" +
                                  (tail > 0 ? text.substr(starts[n - tail]) : std::string());
    // With nothing left to keep, the bare ellipsis is returned even if it is wider than the space.
    if (ui::textWidth(candidate, font) <= width || keep == 0) return candidate;
  }
  // Reached only when the text holds no code point start, since the loop otherwise returns at keep
  // 0 at the latest.
  return "…";
}

// The text cut at its tail with "…" until it fits `width`.
std::string truncateTail(const std::string& text, const ui::Font& font, double width) {
  if (ui::textWidth(text, font) <= width) return text;
  const auto starts = codePointStarts(text);
  for (std::size_t keep = starts.size(); keep-- > 0;) {
    const std::string candidate = text.substr(0, starts[keep]) + "…";
    if (ui::textWidth(candidate, font) <= width || keep == 0) return candidate;
  }
  return "…";
}

// What drawLogoBar needs for one mark. Lengths are in units of an 18-unit grid, and unit is the
// number of points per grid unit.
struct LogoPaint {
  double unit = 0;
  double bars[3][2] = {};  // (bottom, height) in grid units
  LogoStyle style;
  double outlineWidth = 0.42;
};

void drawLogoBar(ui::Graphics& g, const LogoPaint& paint, int index, double x, ui::Color color,
                 double sizePoints) {
  const double u = paint.unit;
  const double bottom = paint.bars[index][0], height = paint.bars[index][1];
  // The grid grows upwards; the drawing context grows down.
  ui::Rect r{x * u, sizePoints - (bottom + height) * u, 4.2 * u, height * u};
  // A bar is 4.2 units wide, so 2.1 gives fully round ends; a bar lower than that is limited by
  // half its own height, as with 3.6, which gives 1.8.
  const double radius = std::min(height / 2, 2.1) * u;
  if (paint.style.outlineMask & (1u << index)) {
    // A stroke straddles its path, so the path moves in by half the line width to keep the outline
    // inside the filled bar's bounds. The radius shrinks by the same amount so the outer curve
    // stays the same.
    const double half = paint.outlineWidth / 2 * u;
    g.strokeRoundedRect(r.inset(half, half), std::max(0.0, radius - half), color, paint.outlineWidth * u);
  } else {
    g.fillRoundedRect(r, radius, color);
  }
}

}  // namespace

ui::Image corvaleLogoImage(double size, LogoStyle style, double scale) {
  LogoPaint paint;
  paint.unit = size / 18;
  paint.style = style;
  // Rows are the mark kinds, columns the bars from left to right. The bars share a centre line at
  // 9, the middle of the grid: 6 + 6/2, 4 + 10/2 and 2 + 14/2 all give 9.
  static constexpr double kBars[3][3][2] = {
      {{6, 6}, {4, 10}, {2, 14}},
      {{6, 6}, {6, 6}, {6, 6}},
      {{7.2, 3.6}, {6, 6}, {4.8, 8.4}},
  };
  // A kind outside 0 to 2 falls back to the rising bars, which also keeps the table index in
  // range.
  const int kind = style.kind >= 0 && style.kind <= 2 ? style.kind : 0;
  for (int i = 0; i < 3; ++i) {
    paint.bars[i][0] = kBars[kind][i][0];
    paint.bars[i][1] = kBars[kind][i][1];
  }
  const ui::Color base{0.039, 0.518, 1.0, 1};
  // Bars 4.2 wide at these positions leave gaps of 1.7 and end at 17, so the mark has a margin of
  // one unit on both sides.
  constexpr double kX[3] = {1.0, 6.9, 12.8};
  constexpr double kAlpha[3] = {0.48, 0.72, 1.0};
  return ui::Image::drawn({size, size}, scale, [&](ui::Graphics& g) {
    for (int i = 0; i < 3; ++i) drawLogoBar(g, paint, i, kX[i], base.withAlpha(kAlpha[i]), size);
  });
}

// A scale of 2 gives 0.25 and a scale of 1 gives 0.5. The panel's scale is used only when the
// screen's is non-finite or below 1; if neither is usable, the result is 0.25.
double toastCardHairlineWidth(double screenScale, double panelScale) {
  double scale = screenScale;
  if (!std::isfinite(scale) || scale < 1) scale = panelScale;
  return std::isfinite(scale) && scale >= 1 ? 0.5 / scale : 0.25;
}

// The card: the translucent rounded backdrop with its hairline, the mark and
// the label centred as one row.
class ToastCardView : public ui::View {
 public:
  ToastCardView() : ui::View(ui::Rect{0, 0, menu::kPanelWidth, menu::kPanelHeight}) {
    setIgnoresMouse(true);
    icon_ = std::make_shared<ui::View>();
    icon_->setIgnoresMouse(true);
    icon_->setAccessibilityRole(ui::AccessibilityRole::Image);
    label_ = std::make_shared<ui::View>();
    label_->setIgnoresMouse(true);
    label_->setAccessibilityRole(ui::AccessibilityRole::StaticText);
    setAccessibilityRole(ui::AccessibilityRole::Group);
  }

  void setHairline(double width) {
    hairline_ = width;
    setNeedsDisplay();
  }
  double hairline() const { return hairline_; }

  void setIcon(ui::Image image, const std::string& description) {
    icon_->setAccessibilityLabel(description);
    const ui::Size s = image.size();
    // The height is fixed at kIconSize and the width follows the image's proportions, so an image
    // twice as wide as high takes a double-width slot. An image without height gets a square one.
    iconWidth_ = s.height > 0 ? s.width * menu::kIconSize / s.height : menu::kIconSize;
    image_ = std::move(image);
    layout();
    setNeedsDisplay();
  }

  // One line: the title, with a smaller raised "●" when it holds one.
  void applyToastTitle(const std::string& title) {
    twoLine_ = false;
    title_ = title;
    // Removes what an earlier two-line display left behind.
    detail_.clear();
    label_->setAccessibilityLabel(title);
    layout();
    setNeedsDisplay();
  }

  // Two lines wrapped at 290 pt; returns the label's fitting height.
  double setTwoLine(const std::string& title, const std::string& detail) {
    // Leaves the label's accessibility text alone; presentTwoLine sets it afterwards through
    // setLabelAccessibility. The height returned decides how tall the panel has to be.
    twoLine_ = true;
    title_ = title;
    detail_ = detail;
    layout();
    setNeedsDisplay();
    return labelSize().height;
  }

  void setLabelAccessibility(const std::string& text) { label_->setAccessibilityLabel(text); }
  ui::Rect iconFrame() const { return iconFrame_; }
  ui::Rect labelFrame() const { return labelFrame_; }

 protected:
  void layout() override {
    // The label gives way when space is short, never the icon. In a card 400 wide with a 64-wide
    // icon, the label may take at most 400 - 48 - 64 - 18 = 270. The row is centred as a whole,
    // but its left edge stays at least one margin in.
    const ui::Size label = labelSize();
    const double maxLabel =
        std::max(0.0, bounds().width - 2 * kCardMargin - iconWidth_ - kStackSpacing);
    const double labelWidth = std::min(label.width, maxLabel);
    const double total = iconWidth_ + kStackSpacing + labelWidth;
    const double x = std::max(kCardMargin, (bounds().width - total) / 2);
    iconFrame_ = {x, (bounds().height - menu::kIconSize) / 2, iconWidth_, menu::kIconSize};
    labelFrame_ = {x + iconWidth_ + kStackSpacing, (bounds().height - label.height) / 2, labelWidth,
                   label.height};
  }

  void draw(ui::Graphics& g) override {
    const ui::Rect card = bounds();
    g.fillRoundedRect(card, kCornerRadius, kCardFill);
    // Insetting by half the line width keeps the whole hairline within the card instead of letting
    // its outer half be cut off at the view's bounds.
    const double half = hairline_ / 2;
    g.strokeRoundedRect(card.inset(half, half), kCornerRadius - half, kBorderColor, hairline_);
    if (!image_.isNull()) {
      // Scaled proportionally up or down into the icon box, centred.
      const ui::Size s = image_.size();
      // The smaller ratio makes the whole image fit the box; an image with an empty side gets
      // factor 0, which avoids dividing by zero.
      const double k = s.width > 0 && s.height > 0
                           ? std::min(iconFrame_.width / s.width, iconFrame_.height / s.height)
                           : 0;
      const ui::Rect r{iconFrame_.x + (iconFrame_.width - s.width * k) / 2,
                       iconFrame_.y + (iconFrame_.height - s.height * k) / 2, s.width * k, s.height * k};
      g.drawImage(image_, r);
    }
    // Text that outgrows the label's frame is clipped there. The saved state must be restored so
    // the clip does not outlive the label.
    g.save();
    g.clip(labelFrame_);
    if (twoLine_) {
      drawTwoLine(g);
    } else {
      drawOneLine(g);
    }
    g.restore();
  }

 private:
  // Must measure with the same fonts and the same splitting at the bullet as the two drawing
  // methods, or the row would be centred on the wrong width and text cut too early. Sizes are
  // rounded up so a fraction of a point never costs a character.
  ui::Size labelSize() const {
    if (twoLine_) {
      const ui::Size t = ui::wrappedTextSize(title_, twoLineTitleFont(), kTwoLineWidth);
      ui::Size d{0, 0};
      if (!detail_.empty()) d = ui::wrappedTextSize(detail_, twoLineDetailFont(), kTwoLineWidth);
      return {std::min(kTwoLineWidth, std::ceil(std::max(t.width, d.width))), std::ceil(t.height + d.height)};
    }
    const std::size_t bullet = title_.find(kBullet);
    double width = ui::textWidth(title_, titleFont());
    if (bullet != std::string::npos) {
      width = ui::textWidth(title_.substr(0, bullet), titleFont()) + ui::textWidth(kBullet, bulletFont()) +
              ui::textWidth(title_.substr(bullet + std::string(kBullet).size()), titleFont());
    }
    return {std::ceil(width), std::ceil(ui::lineHeight(titleFont()))};
  }

  void drawOneLine(ui::Graphics& g) {
    const ui::Font font = titleFont();
    const double baseline = labelFrame_.y + ui::fontMetrics(font).ascender;
    const std::size_t bullet = title_.find(kBullet);
    if (bullet == std::string::npos) {
      // The half point of tolerance keeps a title that only just fits from being shortened.
      g.drawText(truncateMiddle(title_, font, labelFrame_.width + 0.5), {labelFrame_.x, labelFrame_.y},
                 font, labelColor());
      return;
    }
    // The pair title: the bullet smaller, its baseline raised by 5 pt; the
    // name is cut at its tail.
    const std::string head = title_.substr(0, bullet);
    const std::string tail = title_.substr(bullet + std::string(kBullet).size());
    double x = labelFrame_.x;
    g.drawText(head, {x, labelFrame_.y}, font, labelColor());
    x += ui::textWidth(head, font);
    const ui::Font small = bulletFont();
    // drawText is given the top of the text here, so the smaller font's ascender is subtracted
    // from the raised baseline to find it.
    g.drawText(kBullet, {x, baseline - 5 - ui::fontMetrics(small).ascender}, small, labelColor());
    x += ui::textWidth(kBullet, small);
    // The name gets what remains after the head and the bullet, so a long name is shortened while
    // the channels stay whole.
    g.drawText(truncateTail(tail, font, labelFrame_.maxX() - x + 0.5), {x, labelFrame_.y}, font,
               labelColor());
  }

  void drawTwoLine(ui::Graphics& g) {
    // The same rounded-up height that went into the panel's size; the detail starts right below it
    // and gets the rest of the label's frame.
    const double titleHeight =
        std::ceil(ui::wrappedTextSize(title_, twoLineTitleFont(), kTwoLineWidth).height);
    g.drawText(title_, {labelFrame_.x, labelFrame_.y, labelFrame_.width, titleHeight}, twoLineTitleFont(),
               labelColor(), ui::TextAlignment::Natural, false);
    if (detail_.empty()) return;
    g.drawText(detail_,
               {labelFrame_.x, labelFrame_.y + titleHeight, labelFrame_.width,
                labelFrame_.height - titleHeight},
               twoLineDetailFont(), secondaryLabelColor(), ui::TextAlignment::Natural, false);
  }

  // These two carry accessibility roles and labels only; draw paints the picture and the text
  // itself.
  std::shared_ptr<ui::View> icon_, label_;
  ui::Image image_;
  double iconWidth_ = menu::kIconSize;
  double hairline_ = 0.25;
  bool twoLine_ = false;
  std::string title_, detail_;
  ui::Rect iconFrame_, labelFrame_;
};

// ---- construction

CorvaleModeToggleOSD::CorvaleModeToggleOSD(std::shared_ptr<dispatch::Clock> clock)
    : clock_(clock ? std::move(clock) : dispatch::defaultClock()) {
  panel_ = std::make_unique<ui::Panel>(ui::Rect{0, 0, menu::kPanelWidth, menu::kPanelHeight});
  panel_->setLevel(ui::PanelLevel::StatusBar);
  panel_->setIgnoresMouse(true);
  panel_->setCornerRadius(kCornerRadius);
  // Starting transparent makes the first presentation fade in rather than count as already
  // showing.
  panel_->setAlpha(0);
  card_ = std::make_shared<ToastCardView>();
  panel_->setContentView(card_);
  card_->setHairline(hairlineWidth());
  card_->setIcon(corvaleLogoImage(menu::kMarkSize, {}), "");
}

CorvaleModeToggleOSD::~CorvaleModeToggleOSD() {
  cancelDismissTimers();
  // Raising the token before the cancel means a completion still delivered for that fade finds a
  // mismatch and does nothing.
  ++fadeToken_;
  if (fade_) fade_->cancel();
}

// The handler is shared by the whole process. Passing an empty function brings back the message on
// stderr.
void CorvaleModeToggleOSD::setProgrammingErrorHandlerForTesting(
    std::function<void(const std::string&)> handler) {
  programmingErrorHandler() = std::move(handler);
}

// Reports the misuse and returns false instead of aborting; callers then return before touching
// the panel.
bool CorvaleModeToggleOSD::requireMainThread() const {
  if (dispatch::RunLoop::main().isCurrent()) return true;
  static constexpr const char* kMessage = "Mode toggle OSD requires the main thread";
  if (const auto& handler = programmingErrorHandler()) {
    handler(kMessage);
  } else {
    std::fprintf(stderr, "%s\n", kMessage);
  }
  return false;
}

double CorvaleModeToggleOSD::alpha() const { return panel_->alpha(); }
double CorvaleModeToggleOSD::hairlineWidth() const {
  const auto screen = ui::mainScreen();
  // NaN stands for an unknown scale, so without a main screen the hairline falls to 0.25.
  return toastCardHairlineWidth(screen ? screen->scale : std::nan(""), std::nan(""));
}
bool CorvaleModeToggleOSD::isPresenting() const { return panel_->isVisible(); }

// ---- the displays

void CorvaleModeToggleOSD::showVolumeControlEnabled(bool on, bool muted) {
  // Muted matters only while on is true; when off, the title is the same either way.
  const std::string title = CRLStd(on && muted ? "Corvale on · muted" : on ? "Corvale on" : "Corvale off");
  LogoStyle style;
  // Binary 111 outlines all three bars, so off reads as a hollow mark.
  if (!on) style.outlineMask = 7;
  showLogoStyle(style, title, title);
}

void CorvaleModeToggleOSD::showMonoEnabled(bool on) {
  LogoStyle style;
  style.kind = on ? 1 : 0;
  showLogoStyle(style, CRL(on ? "Mono on" : "Mono off"), CRL(on ? "Corvale Mono on" : "Corvale Mono off"));
}

void CorvaleModeToggleOSD::showBassFocusEnabled(bool on) {
  LogoStyle style;
  // Binary 110 outlines the second and third bars and leaves only the first one filled.
  if (on) style.outlineMask = 6;
  showLogoStyle(style, CRL(on ? "Bass Focus on" : "Bass Focus off"),
                CRL(on ? "Corvale Bass Focus on" : "Corvale Bass Focus off"));
}

void CorvaleModeToggleOSD::showBassNightEnabled(bool on) {
  LogoStyle style;
  style.kind = on ? 2 : 0;
  showLogoStyle(style, CRL(on ? "Bass Night on" : "Bass Night off"),
                CRL(on ? "Corvale Bass Night on" : "Corvale Bass Night off"));
}

void CorvaleModeToggleOSD::showLaunchAtLoginEnabled(bool on) {
  const std::string title = on ? stdString(CRLKey("LaunchAtLoginOnOSD", "Launch at Login On"))
                               : stdString(CRLKey("LaunchAtLoginOffOSD", "Launch at Login Off"));
  presentCorvaleLogoWithTitle(title, title);
}

void CorvaleModeToggleOSD::showTooltipsEnabled(bool on) {
  const std::string title = on ? stdString(CRLKey("ShowTooltipsOnOSD", "Show Tooltips On"))
                               : stdString(CRLKey("ShowTooltipsOffOSD", "Show Tooltips Off"));
  presentCorvaleLogoWithTitle(title, title);
}

void CorvaleModeToggleOSD::showReconnect() {
  const std::string title = stdString(CRLKey("ReconnectOSD", "Reconnect"));
  presentCorvaleLogoWithTitle(title, title);
}

void CorvaleModeToggleOSD::showOutputPairChannels(const std::string& channels,
                                                  const std::string& customName) {
  std::string title = menu::outputPairToastTitle(channels, customName);
  // The untranslated fallback, which appears when both strings are empty, is replaced by its
  // localized text.
  if (title.empty() || title == "Output Pair") title = CRL("Output Pair");
  presentCorvaleLogoWithTitle(title, title);
}

void CorvaleModeToggleOSD::showTargetDeviceName(const std::string& name) {
  // An empty name leaves a display that is already up untouched, timers included.
  if (name.empty()) return;
  presentCorvaleLogoWithTitle(name, name);
}

void CorvaleModeToggleOSD::showConnectionName(const std::string& name, const std::string& detail,
                                              bool connected) {
  // Checked here because presentTwoLine makes no check of its own, unlike showLogoStyle, which
  // covers the one-line displays.
  if (!requireMainThread()) return;
  const std::string title =
      name.empty() || name == "Audio interface" ? CRL("Audio interface") : name;
  const std::string detailText = detail.empty() ? std::string() : CRLStd(detail);
  const std::string accessibility =
      detailText.empty() ? title : CRLFormat("%@ %@", title, detailText);
  LogoStyle style;
  if (!connected) style.outlineMask = 7;
  presentTwoLine(title, detailText, accessibility, style, nullptr);
}

void CorvaleModeToggleOSD::showNotice(const std::string& title, const std::string& detail,
                                      std::function<void(bool)> completion) {
  if (!requireMainThread()) return;
  const std::string accessibility = detail.empty() ? title : CRLFormat("%@ %@", title, detail);
  // The completion hears true once the notice starts to fade out or is hidden, and false if
  // another display replaces it first.
  presentTwoLine(title, detail, accessibility, {},
                 completion ? std::move(completion) : std::function<void(bool)>([](bool) {}));
}

// ---- one presentation

void CorvaleModeToggleOSD::presentCorvaleLogoWithTitle(const std::string& title, const std::string& description) {
  showLogoStyle({}, title, description);
}

void CorvaleModeToggleOSD::showLogoStyle(LogoStyle style, const std::string& title,
                                         const std::string& accessibilityLabel) {
  if (!requireMainThread()) return;
  applyIcon(style, accessibilityLabel);
  presentContentWithIcon(title);
}

void CorvaleModeToggleOSD::applyIcon(LogoStyle style, const std::string& description) {
  markStyle_ = style;
  markDescription_ = description;
  card_->setIcon(corvaleLogoImage(menu::kMarkSize, style), description);
}

void CorvaleModeToggleOSD::presentContentWithIcon(const std::string& title) {
  preparePanelWithIcon(title);
  // From here on, callbacks that captured an earlier generation fail their isCurrent test, so an
  // old fade or timer cannot hide the new content.
  const std::uint64_t g = beginNewPresentationGeneration();
  cancelDismissTimers();
  // The visibility before ordering front decides between fading in and
  // taking over a display that is already up.
  beginPanelPresentationForGeneration(g);
  scheduleDismissTimersForGeneration(g);
}

void CorvaleModeToggleOSD::preparePanelWithIcon(const std::string& title) {
  title_ = title;
  detail_.clear();
  card_->applyToastTitle(title);
  const ui::Rect f = panel_->frame();
  // Goes back to the standard height, since an earlier two-line display may have made the panel
  // taller. Positioning comes after it because centring depends on the size.
  panel_->setFrame({f.x, f.y, menu::kPanelWidth, menu::kPanelHeight});
  card_->setFrame({0, 0, menu::kPanelWidth, menu::kPanelHeight});
  positionPanel();
  // Worked out anew for each display, as the main screen and its scale may have changed since the
  // last one.
  card_->setHairline(hairlineWidth());
}

// Centres the panel in the visible frame and rounds to whole points: a 375-wide panel on a
// 1440-wide frame lands at 532.5, rounded to 533. Without a screen it stays where it was.
void CorvaleModeToggleOSD::positionPanel() {
  const auto screen = ui::mainScreen();
  if (!screen) return;
  const ui::Rect f = panel_->frame();
  const ui::Rect v = screen->visibleFrame;
  panel_->setFrame({std::round(v.x + (v.width - f.width) / 2), std::round(v.y + (v.height - f.height) / 2),
                    f.width, f.height});
}

void CorvaleModeToggleOSD::presentTwoLine(const std::string& title, const std::string& detail,
                                          const std::string& accessibility, LogoStyle style,
                                          std::function<void(bool)> completion) {
  applyIcon(style, accessibility);
  preparePanelWithIcon(title);
  // Has to follow preparePanelWithIcon, which switches the card to one line, clears the detail and
  // resets the height.
  applyConnectionTitle(title, detail);
  card_->setLabelAccessibility(accessibility);
  // The new generation comes before the new completion is stored, because starting it answers the
  // stored completion with false. The other order would report this notice as replaced before it
  // was shown.
  const std::uint64_t g = beginNewPresentationGeneration();
  if (completion) {
    onboardingGeneration_ = g;
    onboardingCompletion_ = std::move(completion);
  }
  cancelDismissTimers();
  beginPanelPresentationForGeneration(g);
  scheduleDismissTimersForGeneration(g);
}

void CorvaleModeToggleOSD::applyConnectionTitle(const std::string& title, const std::string& detail) {
  title_ = title.empty() ? CRL("Target Device") : title;
  detail_ = detail;
  const double labelHeight = card_->setTwoLine(title_, detail_);
  // The label is centred vertically, so the extra 32 leaves 16 above and below it. A label of 100
  // asks for 132, and the standard height remains the minimum.
  const double height = std::max(menu::kPanelHeight, std::ceil(labelHeight) + 32);
  const ui::Rect f = panel_->frame();
  panel_->setFrame({f.x, f.y, menu::kPanelWidth, height});
  card_->setFrame({0, 0, menu::kPanelWidth, height});
  positionPanel();
}

// Passing the stored generation makes the match certain, so a completion still waiting from an
// earlier notice is told false here, whichever display takes over.
std::uint64_t CorvaleModeToggleOSD::beginNewPresentationGeneration() {
  resolveOnboardingForGeneration(onboardingGeneration_, false);
  return presentationGeneration_.advance();
}

void CorvaleModeToggleOSD::beginPanelPresentationForGeneration(std::uint64_t g) {
  // Must be read before orderFront, which would make the panel visible in any case. A panel caught
  // fading out at 0.7 jumps back to full, while one at 0.3 starts over from 0.
  const bool showing = panel_->isVisible() && panel_->alpha() > 0.5;
  panel_->orderFront();
  if (showing) {
    setAlphaNow(1);
    return;
  }
  setAlphaNow(0);
  // The callback holds a raw this, so the weak pointer tells it whether the object still exists;
  // the timers and fades below use the same check.
  std::weak_ptr<bool> alive = alive_;
  fadePanelToAlpha(1, menu::kFadeInMs, kFadeInCurve, [this, alive, g] {
    if (alive.lock() && presentationGeneration_.isCurrent(g)) panel_->setAlpha(1);
  });
}

// ---- dismissal

void CorvaleModeToggleOSD::scheduleDismissTimersForGeneration(std::uint64_t g) {
  cancelDismissTimers();
  std::weak_ptr<bool> alive = alive_;
  // The hold time runs from the start of the presentation, so it includes the fade-in.
  holdTimer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, std::chrono::milliseconds(menu::kHoldMs), std::chrono::milliseconds(0),
      [this, alive, g] {
        if (!alive.lock()) return;
        holdTimer_.reset();
        beginFadeOutForGeneration(g);
      },
      clock_);
  // Hides the panel directly if the fade-out has not already done so, for instance because its
  // animation never completed.
  watchdogTimer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, std::chrono::milliseconds(menu::kWatchdogMs),
      std::chrono::milliseconds(0),
      [this, alive, g] {
        if (!alive.lock()) return;
        watchdogTimer_.reset();
        forceHideForGeneration(g);
      },
      clock_);
  // Read after the cancel above has advanced the counter, so this block stays valid until the next
  // cancel. It repeats the watchdog through the main queue, independently of the run loop timer.
  const std::uint64_t watchdog = dispatchWatchdogGeneration_.value();
  dispatch::Queue::main()->asyncAfter(
      std::chrono::milliseconds(menu::kWatchdogMs),
      [this, alive, g, watchdog] {
        if (alive.lock() && dispatchWatchdogGeneration_.isCurrent(watchdog)) forceHideForGeneration(g);
      },
      clock_);
}

void CorvaleModeToggleOSD::cancelDismissTimers() {
  // Safe from a timer's own handler: the run loop holds the timer while it fires.
  holdTimer_.reset();
  watchdogTimer_.reset();
  // No handle is kept for the queued block, so advancing the counter is what disarms it.
  dispatchWatchdogGeneration_.advance();
}

void CorvaleModeToggleOSD::beginFadeOutForGeneration(std::uint64_t g) {
  if (!presentationGeneration_.isCurrent(g)) return;
  holdTimer_.reset();
  // Completion is reported when the fade-out begins, not when it ends. The later call from
  // forceHideForGeneration then finds nothing left to resolve.
  resolveOnboardingForGeneration(g, true);
  std::weak_ptr<bool> alive = alive_;
  fadePanelToAlpha(0, menu::kFadeOutMs, kFadeOutCurve, [this, alive, g] {
    if (!alive.lock()) return;
    forceHideForGeneration(g);
  });
}

// The common end of the fade-out and both watchdogs. Whichever comes first cancels the remaining
// timers, and a call for a replaced generation returns without touching the panel.
void CorvaleModeToggleOSD::forceHideForGeneration(std::uint64_t g) {
  if (!presentationGeneration_.isCurrent(g)) return;
  resolveOnboardingForGeneration(g, true);
  cancelDismissTimers();
  setAlphaNow(0);
  panel_->orderOut();
}

void CorvaleModeToggleOSD::fadePanelToAlpha(double alpha, int durationMs, ui::TimingCurve curve,
                                            std::function<void()> completion) {
  // The token rises before the old fade is cancelled, so that fade's completion is already out of
  // date should cancelling trigger it.
  const std::uint64_t token = ++fadeToken_;
  if (fade_) fade_->cancel();
  // Starting from the present alpha avoids a jump: fading from 0.8 to 0, progress 0.25 gives 0.8 -
  // 0.8 * 0.25 = 0.6.
  const double from = panel_->alpha();
  std::weak_ptr<bool> alive = alive_;
  fade_ = ui::Animation::run(
      std::chrono::milliseconds(durationMs), curve,
      [this, alive, from, alpha](double p) {
        if (alive.lock()) panel_->setAlpha(from + (alpha - from) * p);
      },
      [this, alive, token, completion = std::move(completion)] {
        // A fade replaced by another (or by a direct set) ends without its follow-up.
        if (!alive.lock() || token != fadeToken_) return;
        if (completion) completion();
      },
      clock_);
}

// Stops a running fade first, since its next step would otherwise overwrite the value set here.
void CorvaleModeToggleOSD::setAlphaNow(double alpha) {
  ++fadeToken_;
  if (fade_) fade_->cancel();
  fade_.reset();
  panel_->setAlpha(alpha);
}

void CorvaleModeToggleOSD::resolveOnboardingForGeneration(std::uint64_t g, bool shown) {
  if (!onboardingCompletion_ || g != onboardingGeneration_) return;
  // Moved out and cleared before the call, so it runs at most once and a completion that stores a
  // new one does not have it wiped afterwards.
  auto completion = std::move(onboardingCompletion_);
  onboardingCompletion_ = nullptr;
  onboardingGeneration_ = 0;
  completion(shown);
}

}  // namespace ostrel::menu
