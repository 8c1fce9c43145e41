/*
 * Turns a live menu into a still picture and places it on the stage. mirrorContainer stacks fresh
 * row views and records where each item landed, renderMenuMirror draws that stack into an image,
 * and showMirror wraps the image in layers with one dark highlight per row. showMenuOnStage runs
 * these steps for the status menu and the requested submenus at one common scale, and leaves
 * records by which refreshMirrorSlot can later swap an image in place. Items, row frames, stage
 * rectangles and highlights are parallel lists: index i means the same menu item in all of them,
 * so items without a row still take a null entry.
 */
#include "onboarding/MenuMirror.h"

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "menu/OutputPairRow.h"
#include "menu/Rows.h"
#include "menu/StatusImage.h"
#include "platform/desktop/Languages.h"
#include "onboarding/OnboardingViews.h"

namespace ostrel::onboarding {

namespace {

constexpr ui::Color kPanelFill = rgb255(250, 250, 251, 0.97);

// Null entries stand for items without a row and are skipped; with no views at all the width is 0.
double widestFrame(const std::vector<ViewPtr>& views) {
  double width = 0;
  for (const auto& v : views)
    if (v) width = std::max(width, v->frame().width);
  return width;
}

// A separator's 1-point line, drawn by the view itself so that it shows in
// scaled hosts too.
class SeparatorLine : public ui::View {
 public:
  using ui::View::View;

 protected:
  void draw(ui::Graphics& g) override { g.fillRect(bounds(), kInk.withAlpha(0.1)); }
};

ViewPtr plainContainer() { return std::make_shared<CorvaleOnboardingFlippedView>(); }

}  // namespace

// The three row classes are tried one by one. Another row class that must lay itself out for the
// menu's width needs its own branch here; until then it merely has its frame stretched by
// mirrorContainer, which ignores the false.
bool adoptMenuWidth(ui::View& view, double width) {
  if (auto* row = dynamic_cast<menu::CorvaleMenuActionRow*>(&view)) {
    row->adoptMenuWidth(width);
    return true;
  }
  if (auto* row = dynamic_cast<menu::CorvaleSubmenuRootRow*>(&view)) {
    row->adoptMenuWidth(width);
    return true;
  }
  if (auto* row = dynamic_cast<menu::CorvaleOutputPairMenuRow*>(&view)) {
    row->adoptMenuWidth(width);
    return true;
  }
  return false;
}

ViewPtr mirrorContainer(const ui::Menu* menu, const RowViewSource& rows, std::vector<ui::Rect>& rowFrames,
                        std::vector<MenuItemPtr>* items, const ContainerMaker& makeContainer,
                        std::vector<ViewPtr>* views) {
  // The caller's vector may hold an earlier layout, and the indexes only match the items when it
  // starts empty.
  rowFrames.clear();
  std::vector<MenuItemPtr> menuItems;
  if (menu) menuItems = menu->items();
  std::vector<ViewPtr> rowViews;
  rowViews.reserve(menuItems.size());
  for (const auto& item : menuItems) {
    ViewPtr view;
    // Hidden items and separators are never asked for a view, but a null is still stored so that
    // rowViews[i] belongs to menuItems[i].
    if (item && !item->isHidden() && !item->isSeparator() && rows) view = rows(item);
    rowViews.push_back(std::move(view));
  }
  double width = widestFrame(rowViews);
  // Rows with a larger minimum (a pair row is at least 490) widen the whole menu.
  for (const auto& v : rowViews)
    if (v) adoptMenuWidth(*v, width);
  // Measured again because a row may refuse the first width. With rows of 300 and 320 and a pair
  // row that stays at 490, the first pass offers 320 and this one finds 490, the width given to
  // all the frames below.
  width = widestFrame(rowViews);

  ViewPtr container = makeContainer ? makeContainer() : plainContainer();
  if (!container) container = plainContainer();
  container->setFrame({0, 0, 0, 0});
  // Running top edge of the next item. A 22-point row, a separator and another 22-point row give
  // rows at 5 and 38, the line at 32, and a container 65 high.
  double y = 5;
  for (std::size_t i = 0; i < menuItems.size(); ++i) {
    const auto& item = menuItems[i];
    if (!item || item->isHidden()) {
      rowFrames.push_back(kNullRect);
    } else if (item->isSeparator()) {
      // The line sits 5 below the current edge and is 1 high; adding 11 leaves another 5 beneath
      // it. The max keeps its width from going negative in a menu narrower than 24.
      auto line = std::make_shared<SeparatorLine>(ui::Rect{12, y + 5, std::max(0.0, width - 24), 1});
      line->setIgnoresMouse(true);
      container->addSubview(line);
      rowFrames.push_back(kNullRect);
      y += 11;
    } else if (!rowViews[i]) {
      rowFrames.push_back(kNullRect);
    } else {
      // The height is read only now, after adoptMenuWidth, since a row may change its height when
      // its width changes.
      const ui::Rect frame{0, y, width, rowViews[i]->frame().height};
      rowViews[i]->setFrame(frame);
      // A live panel takes the mouse for its rows.
      if (auto* panel = dynamic_cast<CorvaleOnboardingMenuPanel*>(container.get())) panel->addRow(rowViews[i]);
      else container->addSubview(rowViews[i]);
      rowFrames.push_back(frame);
      y += frame.height;
    }
  }
  container->setFrame({0, 0, width, y + 5});
  // The light menu, whatever the desktop uses: the picture sits on a light stage.
  container->setAppearance(ui::Appearance::Light);
  // Moved out last, because the loop above still reads both lists.
  if (items) *items = std::move(menuItems);
  if (views) *views = std::move(rowViews);
  return container;
}

// The container and its row views live only for this call; the image, the size and the row frames
// are what remains. Frames and size stay in unscaled menu points, which showMirror relies on.
MenuMirror renderMenuMirror(const ui::Menu* menu, const RowViewSource& rows) {
  MenuMirror mirror;
  if (!menu || !rows) return mirror;
  const ViewPtr container = mirrorContainer(menu, rows, mirror.rowFrames, &mirror.items, nullptr, nullptr);
  mirror.size = container->bounds().size();
  mirror.image = viewImage(container.get());
  return mirror;
}

ShownMirror showMirror(const MenuMirror& mirror, ui::Point origin, double scale) {
  ShownMirror shown;
  const double w = mirror.size.width, h = mirror.size.height;
  shown.scale = scale;
  // The outer layer has the final stage size and carries no scale of its own. The scale sits on
  // the panel inside, so scripts can fade or shift the outer layer without touching it.
  shown.frame = {origin.x, origin.y, w * scale, h * scale};
  shown.layer = ui::Layer::make();
  shown.layer->setAnchorPoint({0, 0});
  shown.layer->setFrame(shown.frame);

  auto panel = boxLayer({0, 0, w, h}, 12, kPanelFill);
  panel->setBorderWidth(0.5);
  panel->setBorderColor(kInk.withAlpha(0.14));
  softShadow(*panel, 19, 8, 0.17);
  // With the anchor in the top left corner and the position at zero, scaling keeps that corner on
  // the outer layer's origin; a centred anchor would shift the picture.
  panel->setAnchorPoint({0, 0});
  panel->setPosition({0, 0});
  panel->setTransform(ui::LayerTransform::scale(scale));

  const ui::Color highlight = menuHighlightColor();
  const double radius = menu::CorvaleMenuHighlightCornerRadius();
  for (const ui::Rect& r : mirror.rowFrames) {
    if (isNullRect(r)) {
      shown.rowRects.push_back(kNullRect);
      shown.rowHighlights.push_back(nullptr);
      continue;
    }
    // The highlight is computed for a row at the origin and then moved to the row's place. It
    // stays unscaled, as the panel's transform scales it along with the picture.
    ui::Rect lit = menu::CorvaleMenuHighlightRect({0, 0, r.width, r.height});
    lit.x += r.x;
    lit.y += r.y;
    auto layer = boxLayer(lit, radius, highlight);
    // Highlights start invisible; a scene script lights them.
    layer->setOpacity(0);
    panel->addSublayer(layer);
    shown.rowHighlights.push_back(layer);
    // Stage coordinates, for pointers and callouts that are not inside the panel. At origin {516,
    // 32} and scale 0.8, a row {0, 27, 300, 22} becomes {516, 53.6, 240, 17.6}.
    shown.rowRects.push_back({origin.x + r.x * scale, origin.y + r.y * scale, r.width * scale, r.height * scale});
  }
  // Above the highlights: they show through the picture's clear parts, under the text.
  shown.imageLayer = ui::Layer::make();
  shown.imageLayer->setAnchorPoint({0, 0});
  shown.imageLayer->setFrame(panel->bounds());
  shown.imageLayer->setContents(mirror.image);
  shown.imageLayer->setContentsGravity(ui::ContentsGravity::Resize);
  panel->addSublayer(shown.imageLayer);
  shown.layer->addSublayer(panel);
  return shown;
}

double menuPictureScale(ui::Size main, double widestSubmenu) {
  if (!(main.height > 0)) return 1;
  // Across, 790 leaves room on the 836-point stage for two 20-point margins and the 6-point gap
  // between the menus; down, 418 from kMenuTop ends at 450. A 400 × 500 menu beside a 490 submenu
  // gets min(0.888, 0.836, 1) = 0.836. Pictures are never enlarged.
  return std::min(790 / (widestSubmenu + main.width), std::min(418 / main.height, 1.0));
}

double statusItemX(double mainWidth, double scale, bool openLeft) {
  // Opening left, the menu's right edge stands at 816, 20 from the stage's edge: 300 wide at 0.8
  // starts at 576.
  return openLeft ? 816 - mainWidth * scale : 20;
}

ui::Point submenuOrigin(double rootY, ui::Size size, double scale, const ui::Rect& mainFrame, bool openLeft) {
  // Taking off 5 scaled points brings the submenu's first row level with its root row. The bottom
  // limit is applied first and the top last, so a submenu too tall for both starts at kMenuTop.
  // With rootY 400, height 200 and scale 0.8, the wanted 396 is pulled up to 292.
  const double top = std::max(kMenuTop, std::min(kMenuBottom - size.height * scale, rootY - 5 * scale));
  const double left = openLeft ? mainFrame.x - 6 - size.width * scale : mainFrame.maxX() + 6;
  return {left, top};
}

LayerPtr menuBarStrip(double statusX, bool statusActive, const std::string& clockText, LayerPtr* clock) {
  auto strip = boxLayer({0, 0, kStageWidth, kMenuBarHeight}, 0, {1, 1, 1, 0.72});
  strip->addSublayer(boxLayer({0, 25.5, kStageWidth, 0.5}, 0, kInk.withAlpha(0.1)));
  auto item = boxLayer({statusX, 3, 30, 20}, 5, kInk.withAlpha(0.09));
  auto mark = ui::Layer::make();
  mark->setAnchorPoint({0, 0});
  // Centres the 18-point mark in the 30 × 20 item.
  mark->setFrame({6, 1, 18, 18});
  const double scale = stageContentsScale();
  const menu::StatusImage logo = menu::corvaleStatusImage(statusActive ? "checkmark" : "xmark", "");
  const ui::Size markSize{18, 18};
  ui::Image templ = ui::Image::drawn(markSize, scale, [&](ui::Graphics& g) { logo.draw(g, markSize); });
  templ.setTemplate(true);
  mark->setContents(ui::Image::drawn(markSize, scale, [&](ui::Graphics& g) {
    drawMenuBarMark(g, templ, {0, 0, markSize.width, markSize.height});
  }));
  mark->setContentsScale(scale);
  item->addSublayer(mark);
  strip->addSublayer(item);
  auto text = textLayer(clockText, 12, ui::FontWeight::Medium, kInk.withAlpha(0.8), ui::TextAlignment::Right,
                        {616, 5, 206, 16});
  strip->addSublayer(text);
  if (clock) *clock = text;
  return strip;
}

// The returned function keeps the bare pointer, so `actions` must outlive it. Without actions it
// is empty, which renderMenuMirror takes as nothing to draw.
RowViewSource rowViewsOf(MenuSource* actions) {
  if (!actions) return nullptr;
  return [actions](const MenuItemPtr& item) { return actions->onboardingMirrorViewForMenuItem(item); };
}

MenuPictureSource menuPictureSource(MenuSource* actions, const CorvaleOnboardingState* state,
                                    std::string clockText) {
  MenuPictureSource source;
  if (actions) {
    source.menu = [actions](long index) -> const ui::Menu* { return actions->onboardingMenu(static_cast<int>(index)); };
    source.item = [actions](long index) { return actions->onboardingMenuItem(static_cast<int>(index)); };
    source.rowView = rowViewsOf(actions);
  }
  source.openLeft = state ? state->submenusOpenLeft : true;
  source.statusActive = state ? state->statusActive : true;
  source.clockText = std::move(clockText);
  return source;
}

MenuStage showMenuOnStage(ui::Layer& stage, const std::vector<long>& submenus, const MenuPictureSource& source,
                          MenuPictureRecords& records) {
  MenuStage result;
  auto menuAt = [&](long index) -> const ui::Menu* { return source.menu ? source.menu(index) : nullptr; };
  result.mainMirror = renderMenuMirror(menuAt(0), source.rowView);
  // One mirror per requested index, even when it comes out empty, so that position j stays in step
  // with `submenus`.
  for (long index : submenus) result.submenuMirrors.push_back(renderMenuMirror(menuAt(index), source.rowView));

  // Both submenus are measured, shown or not, so every slide has one scale.
  double widest = 0;
  if (source.menu) {
    for (long index : {1L, 2L}) {
      const ui::Menu* m = menuAt(index);
      if (!m) continue;
      std::vector<ui::Rect> frames;
      // Only the width is wanted, so the rows are laid out without being drawn into an image.
      widest = std::max(widest, mirrorContainer(m, source.rowView, frames, nullptr, nullptr, nullptr)->frame().width);
    }
  }
  const ui::Size main = result.mainMirror.size;
  const double s = menuPictureScale(main, widest);
  const double sx = statusItemX(main.width, s, source.openLeft);

  result.menuBar = menuBarStrip(sx, source.statusActive, source.clockText, &result.clock);
  result.statusItemFrame = {sx, 3, 30, 20};
  stage.addSublayer(result.menuBar);
  // Recorded before the early return, so the clock can tick even when the menu has no picture. The
  // main frame then stays null, and the submenu list is filled with empty entries to keep its
  // length.
  records.clockLayer = result.clock;
  if (!result.mainMirror.image) {
    result.submenus.resize(submenus.size());
    return result;
  }

  result.main = showMirror(result.mainMirror, {sx, kMenuTop}, s);
  stage.addSublayer(result.main.layer);
  records.mainMenuMirrorFrame = result.main.frame;
  records.menuBarItem = result.statusItemFrame;
  records.menuBarLayer = result.menuBar;
  records.menuScale = s;
  // The unscaled size is stored, since refreshMirrorSlot compares it with the unscaled size of a
  // new rendering.
  records.mirrorSlots.push_back({0, result.main.imageLayer, main});

  for (std::size_t j = 0; j < submenus.size(); ++j) {
    const MenuMirror& mirror = result.submenuMirrors[j];
    if (!mirror.image) {
      result.submenus.emplace_back();
      continue;
    }
    const MenuItemPtr root = source.item ? source.item(submenus[j] == 1 ? 1 : 2) : nullptr;
    // Fallback when the root has no visible row: the top of the first row, from which
    // submenuOrigin arrives at kMenuTop.
    double rootY = kMenuTop + 5 * s;
    const auto& items = result.mainMirror.items;
    const auto at = std::find(items.begin(), items.end(), root);
    // The null test matters, as a null root could otherwise match a null entry among the items.
    if (root && at != items.end()) {
      const auto i = static_cast<std::size_t>(at - items.begin());
      if (i < result.mainMirror.rowFrames.size() && !isNullRect(result.mainMirror.rowFrames[i]))
        rootY = result.main.rowRects[i].y;
    }
    const ui::Point origin = submenuOrigin(rootY, mirror.size, s, records.mainMenuMirrorFrame, source.openLeft);
    ShownMirror shown = showMirror(mirror, origin, s);
    stage.addSublayer(shown.layer);
    records.scriptedSubmenus.push_back({shown.layer, shown.frame, root});
    records.mirrorSlots.push_back({submenus[j], shown.imageLayer, mirror.size});
    result.submenus.push_back(std::move(shown));
  }
  return result;
}

MirrorRefresh refreshMirrorSlot(const MirrorSlot& slot, const MenuMirror& fresh) {
  if (!fresh.image) return MirrorRefresh::Skipped;
  // The comparison is with the size at build time: from 300 wide, 300.4 is swapped in and 301 asks
  // for a rebuild, because the highlights and stage rectangles were laid out for the old size.
  if (std::abs(fresh.size.width - slot.size.width) > 0.5 || std::abs(fresh.size.height - slot.size.height) > 0.5)
    return MirrorRefresh::Rebuild;
  if (slot.imageLayer) {
    ui::Transaction t;
    // Without this the new contents could fade in instead of replacing the picture at once.
    ui::Transaction::setDisableActions(true);
    slot.imageLayer->setContents(fresh.image);
  }
  return MirrorRefresh::Swapped;
}

std::string menuBarClockText(std::chrono::system_clock::time_point when, const std::string& localeTag,
                             const std::string& timeZone) {
  try {
    std::string tag = localeTag;
    if (tag.empty()) tag = desktop::timeLocaleTag();
    // The C locale names no language; ICU's POSIX default would write months
    // as "M12", so such a desktop gets the interface's own English.
    if (tag.empty()) tag = "en-US";
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
    if (U_FAILURE(status)) {
      // ICU calls do nothing when handed a failed status, so it is reset before falling back to
      // the root locale.
      status = U_ZERO_ERROR;
      locale = icu::Locale::getRoot();
    }
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status) || !generator) return {};
    // In the skeleton "j" asks for the locale's own hour style, 12 or 24 hours.
    icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("EEEdMMMjmm"), status);
    if (U_FAILURE(status)) return {};
    // Commas go from the pattern, not from the finished text: "EEE, MMM d" becomes "EEE MMM d".
    pattern.findAndReplace(icu::UnicodeString(","), icu::UnicodeString());
    icu::SimpleDateFormat format(pattern, locale, status);
    if (U_FAILURE(status)) return {};
    // The format takes ownership of the zone. An id unknown to ICU yields GMT rather than an
    // error.
    if (!timeZone.empty()) format.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    icu::UnicodeString text;
    format.format(static_cast<UDate>(ms), text);
    std::string out;
    text.toUTF8String(out);
    return out;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

double secondsToNextClockTick(std::chrono::system_clock::time_point now) {
  const double seconds =
      std::chrono::duration<double>(now.time_since_epoch()).count();
  // The reference date (2001-01-01) lies on a whole minute of the epoch's count.
  return 60 - std::fmod(seconds, 60) + 0.05;
}

}  // namespace ostrel::onboarding
