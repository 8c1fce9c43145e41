/*
 * Works out geometry, animation samples, menu choices and label text for the onboarding slides.
 * The functions keep no state between calls: callers pass in sizes, rows or mix states and apply
 * the result themselves, except for the shortcut label, which is also written to a layer here.
 * Missing panels, rows or states lead to a fallback or an empty answer.
 */
#include "onboarding/internal/LiveSlides.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/Localization.h"
#include "menu/OutputPairRow.h"
#include "onboarding/Types.h"
#include "platform/ui/Menu.h"

namespace ostrel::onboarding {

namespace {

constexpr ui::Color kCaptionGrey = rgb255(110, 110, 115);

// Expects s from 0 to 1 and doesn't clamp; the slope is zero at both ends, so eased stretches join
// flat ones without a kink.
double smoothstep(double s) { return s * s * (3 - 2 * s); }

long menuStateNumber(ui::ItemState state) {
  switch (state) {
    case ui::ItemState::On: return 1;
    case ui::ItemState::Mixed: return -1;
    case ui::ItemState::Off: break;
  }
  return 0;
}

}  // namespace

PairPanelLayout pairPanelLayout(double labelWidth, double panelWidth, double panelHeight) {
  PairPanelLayout l;
  // Half the label is at most 60, so a comes out as 66 for any label while b varies from 20 to 60.
  const double half = std::min(120.0, labelWidth) / 2;
  l.a = std::max(half, 66.0);
  l.b = std::max(half, 20.0);
  l.width = l.a + l.b;
  const double room = 788 - l.width - panelWidth;
  // With a 100 wide label the width is 116: a 300 wide panel leaves room 372 and gets gap 90, a
  // 600 wide one gets 72, and a 650 wide one gets the minimum of 40.
  l.gap = room < 40 ? 40 : std::min(90.0, room);
  l.left = std::max(8.0, (kStageWidth - l.width - l.gap - panelWidth) / 2);
  l.trackX = l.left + l.a;
  l.panelFrame = {l.left + l.width + l.gap, std::max(40.0, 212 - panelHeight / 2), panelWidth, panelHeight};
  return l;
}

// 1 at the top of the track and 0 one track length below; a cap outside the track gives a level
// outside that range, which pairDemoPercent limits.
double pairFaderLevel(double capY) { return 1 - (capY - kPairFaderTop) / kPairFaderTrackLength; }

std::int64_t pairDemoPercent(double level) {
  // Must come before the cast, which is undefined for NaN or infinity; even positive infinity
  // gives 0, not 100.
  if (!std::isfinite(level)) return 0;
  const double percent = std::round(level * 100);
  if (percent < 1) return 0;
  if (percent > 100) return 100;
  return static_cast<std::int64_t>(percent);
}

// The last row that is on wins, otherwise the first row that exists; null when there is none.
std::shared_ptr<menu::CorvaleOutputPairMenuRow> pairDemoRow(
    const std::vector<std::pair<std::shared_ptr<menu::CorvaleOutputPairMenuRow>, bool>>& rowsAndOn) {
  std::shared_ptr<menu::CorvaleOutputPairMenuRow> first, lastOn;
  for (const auto& [row, on] : rowsAndOn) {
    if (!row) continue;
    if (!first) first = row;
    if (on) lastOn = row;
  }
  return lastOn ? lastOn : first;
}

// One line per item with its address, title, state and enabled flag, so a change in any of them or
// in the order alters the text. Addresses make it comparable only within one run. The title is
// appended outside the fixed buffers, so a long one isn't cut.
std::string pairMenuSignature(const ui::Menu* menu) {
  std::string signature;
  if (!menu) return signature;
  for (const auto& item : menu->items()) {
    if (!item) continue;
    char head[64];
    std::snprintf(head, sizeof head, "%p|", static_cast<const void*>(item.get()));
    char tail[48];
    std::snprintf(tail, sizeof tail, "|%ld|%d\n", menuStateNumber(item->state()), item->isEnabled() ? 1 : 0);
    signature += head;
    signature += item->title();
    signature += tail;
  }
  return signature;
}

// Starts from fallback positions and replaces each one only if its control is found in the panel's
// first pair row.
LevelCalloutCentres levelCalloutCentres(const ui::View* panel, const ui::Rect& p) {
  LevelCalloutCentres c{p.x + p.width / 2, p.maxX() - 90};
  if (!panel) return c;
  const ui::View* row = nullptr;
  for (const auto& v : panel->subviews()) {
    if (dynamic_cast<const menu::CorvaleOutputPairMenuRow*>(v.get())) {
      row = v.get();
      break;
    }
  }
  if (!row) return c;
  const ui::Rect r = row->frame();
  const ui::View* slider = nullptr;
  const ui::View* pivot = nullptr;
  for (const auto& v : row->subviews()) {
    if (dynamic_cast<const menu::CorvaleOutputPairCeilingSlider*>(v.get()) ||
        dynamic_cast<const ui::Slider*>(v.get())) {
      slider = v.get();
    }
    if (dynamic_cast<const menu::CorvaleOutputPairBalancePivot*>(v.get())) pivot = v.get();
  }
  auto centre = [&](const ui::View* v) {
    const ui::Rect f = v->frame();
    // Frames are relative to their parent, so the offsets add up: panel at 300, row at 10, slider
    // at 40 and 80 wide give 390.
    return p.x + r.x + f.x + f.width / 2;
  };
  if (slider) c.level = centre(slider);
  if (pivot) c.balance = centre(pivot);
  return c;
}

ui::Point switchDesignPoint(double x, double y) { return {kSwitchScale * x - 41, kSwitchScale * y - 26}; }

ui::Rect switchDesignRect(double x, double y, double w, double h) {
  const ui::Point o = switchDesignPoint(x, y);
  return {o.x, o.y, kSwitchScale * w, kSwitchScale * h};
}

// The pieces meet at equal values: 1 falls to 0 between 0.12 and 0.44, rests until 0.56, and is
// back at 1 by 0.88. At q 0.28 the level is 0.5.
double switchCurveLevel(double q) {
  if (q < 0.12) return 1;
  if (q < 0.44) return 1 - smoothstep((q - 0.12) / 0.32);
  if (q < 0.56) return 0;
  if (q < 0.88) return smoothstep((q - 0.56) / 0.32);
  return 1;
}

// Values and key times are pushed in pairs and must stay equal in number. The curve fills times
// 0.03 to 0.79, with the knob resting at 14 on either side; at q 0.5 the level is 0, giving 44 at
// time 0.41.
KnobKeyframes switchKnobKeyframes() {
  KnobKeyframes k;
  k.values.push_back(14);
  k.keyTimes.push_back(0);
  for (int j = 0; j <= 100; ++j) {
    const double q = j / 100.0;  // each sample from its index, so no error builds up
    k.values.push_back(14 + 30 * (1 - switchCurveLevel(q)));
    k.keyTimes.push_back(0.03 + 0.76 * q);
  }
  k.values.push_back(14);
  k.keyTimes.push_back(1);
  return k;
}

std::vector<KeyRowSlot> switchBottomRow() {
  constexpr double kFrom = 12, kTo = 258, kGap = 3;
  constexpr double kRatios[] = {13, 23, 23, 23, 52};
  // 134 is the sum of the ratios, so five keys and four gaps end exactly at kTo; changing a ratio
  // means changing it too.
  const double unit = (kTo - kFrom - kGap * 4) / 134;
  std::vector<KeyRowSlot> row;
  double x = kFrom;
  for (double r : kRatios) {
    row.push_back({x, r * unit});
    x += r * unit + kGap;
  }
  return row;
}

std::optional<int> livePairIndex(std::uint32_t leftChannel) {
  switch (leftChannel) {
    case 1: return 0;
    case 3: return 1;
    case 5: return 2;
    default: return std::nullopt;
  }
}

std::optional<MixRestore> mixRestoreFor(const MixState& entry, const MixState& now) {
  // A bass mode ordered after night on entry is never put back, so this test relies on the order
  // of the enum.
  MixRestore r{entry.bassMode, entry.bassMode <= BassMode::night && entry.bassMode != now.bassMode, entry.mono,
               now.mono != entry.mono};
  if (!r.restoreBass && !r.restoreMono) return std::nullopt;
  return r;
}

// A remembered mode wins. Otherwise a changed mono setting is checked before the bass mode, and 0
// is the answer when nothing else fits; the numbers match the slots in mixModesOn.
int inferredMixMode(int last, const MixState& entry, const MixState& now) {
  if (last >= 0) return last;
  if (now.mono != entry.mono) return 2;
  return now.bassMode == BassMode::night ? 1 : 0;
}

// The first two slots read the same field and exclude each other, while mono can be on beside
// either.
MixModesOn mixModesOn(const std::optional<MixState>& now) {
  MixModesOn m;
  if (!now) return m;
  m.on[0] = now->bassMode == BassMode::focus;
  m.on[1] = now->bassMode == BassMode::night;
  m.on[2] = now->mono;
  return m;
}

std::vector<ui::TextRun> shortcutLabel(const std::string& title, const std::string& keys) {
  return {{title, 18, ui::FontWeight::Bold, kInk},
          {"  \xC2\xB7  ", 18, ui::FontWeight::Semibold, kCaptionGrey},
          {keys, 18, ui::FontWeight::Semibold, kAccentBlue}};
}

void applyShortcutLabel(ui::Layer& layer, const std::string& title, const std::string& keys) {
  layer.setAttributedText(shortcutLabel(title, keys));
  layer.setAlignment(ui::TextAlignment::Center);
  // Set from the app's language, so that the script of the title or keys doesn't decide the order
  // of the runs.
  layer.setBaseWritingDirection(CRActiveLanguageIsRightToLeft() ? ui::WritingDirection::RightToLeft
                                                                : ui::WritingDirection::LeftToRight);
}

}  // namespace ostrel::onboarding
