/*
 * Translates between the window layer's coordinates and the y-up rectangles the menu code works
 * in, and finds where an open menu sits on screen. The adapter class asks the layer afresh on each
 * call and keeps only the status item pointer. The free functions work through the abstract
 * interface: the window search first asks the items' views, then compares frames, and the menu
 * frame lookup builds on that search.
 */
#include "menu/MenuWindows.h"

#include <cmath>

#include "platform/ui/MenuWindows.h"
#include "platform/ui/Window.h"

namespace ostrel::menu {

namespace {

using menu::isUsable;

constexpr double kWindowSearchSlack = 1;
constexpr double kWindowSearchLargest = 32;
constexpr double kStatusImageSide = 22;  // the status item's icon square

// The right and top edges are excluded, so a point on the border between two adjoining screens
// belongs to just one of them.
bool containsPoint(const ScreenRect& r, double x, double y) {
  return x >= r.x && x < r.maxX() && y >= r.y && y < r.maxY();
}

bool finiteFrame(const ScreenRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height) && r.width > 0 && r.height > 0;
}

// The layer's rectangles flip about the primary screen's height.
class LayerMenuWindowSystem final : public MenuWindowSystem {
 public:
  explicit LayerMenuWindowSystem(const ui::StatusItem* item) : item_(item) {}

  std::vector<ScreenInfo> screens() const override {
    std::vector<ScreenInfo> out;
    const double h = primaryHeight();
    for (const ui::Screen& s : ui::screens())
      out.push_back({toScreenRect(s.frame, h), toScreenRect(s.visibleFrame, h)});
    return out;
  }
  std::optional<ScreenInfo> mainScreen() const override {
    const auto s = ui::mainScreen();
    if (!s) return std::nullopt;
    const double h = primaryHeight();
    return ScreenInfo{toScreenRect(s->frame, h), toScreenRect(s->visibleFrame, h)};
  }
  MenuWindowId itemViewWindow(const ui::MenuItem& item) const override {
    return ui::itemViewWindow(item);
  }
  ScreenRect itemFrame(const ui::MenuItem& item) const override {
    const ui::Rect r = ui::itemScreenFrame(item);
    return r.isEmpty() ? ScreenRect{} : toScreenRect(r, primaryHeight());
  }
  ui::MenuItem* highlightedItem(const ui::Menu& menu) const override { return menu.highlightedItem(); }
  std::vector<MenuWindowInfo> visibleWindows() const override {
    std::vector<MenuWindowInfo> out;
    for (const ui::WindowState& w : ui::visibleWindows()) out.push_back(info(w));
    return out;
  }
  std::optional<MenuWindowInfo> window(MenuWindowId id) const override {
    if (auto w = ui::windowState(id)) return info(*w);
    return std::nullopt;
  }
  // A window that no longer exists is left alone. With a primary height of 900, a 200-high window
  // placed at y 100 has its top at 300, which is 600 below the primary's top edge.
  void setWindowOrigin(MenuWindowId id, ui::Point origin) override {
    const auto w = ui::windowState(id);
    if (!w) return;
    // The y-up bottom-left corner becomes the layer's top-left corner.
    ui::moveWindow(id, toLayerPoint(origin.x, origin.y + w->frame.height, primaryHeight()));
  }
  void setWindowAlpha(MenuWindowId id, double alpha) override { ui::setWindowAlpha(id, alpha); }
  std::optional<ScreenRect> statusButtonFrame() const override {
    if (!item_) return std::nullopt;
    const ui::Rect r = item_->screenFrame();
    if (r.isEmpty()) return std::nullopt;
    return toScreenRect(r, primaryHeight());
  }
  // Decided by the button's centre, so a button lying partly over a screen edge still gets one
  // screen.
  std::optional<ScreenInfo> statusButtonScreen() const override {
    const auto b = statusButtonFrame();
    if (!b) return std::nullopt;
    for (const ScreenInfo& s : screens())
      if (containsPoint(s.frame, b->midX(), b->midY())) return s;
    return std::nullopt;
  }
  // A fixed 22-point square centred in the button: a 30-wide button at x 100 gives a square
  // starting at 104.
  ScreenRect statusButtonImageRect() const override {
    const auto b = statusButtonFrame();
    if (!b) return {};
    return {b->x + (b->width - kStatusImageSide) / 2, b->y + (b->height - kStatusImageSide) / 2,
            kStatusImageSide, kStatusImageSide};
  }
  void popUp(ui::Menu& menu, double x, double top) override {
    ui::popUpMenuAndWait(menu, toLayerPoint(x, top, primaryHeight()));
  }
  std::uint64_t addUpdateObserver(std::function<void()> notice) override {
    return ui::addEventLoopPassObserver(std::move(notice));
  }
  void removeUpdateObserver(std::uint64_t token) override { ui::removeEventLoopPassObserver(token); }

 private:
  // The y-up top edge of the main screen, asked for at each conversion so a changed display layout
  // is picked up; 0 without a screen.
  static double primaryHeight() {
    const auto s = ui::mainScreen();
    return s ? s->frame.y + s->frame.height : 0;
  }
  MenuWindowInfo info(const ui::WindowState& w) const {
    const double h = primaryHeight();
    return {w.id, toScreenRect(w.frame, h), toScreenRect(w.contentFrame, h), w.alpha};
  }
  // Not owned and may be null; it has to outlive this object.
  const ui::StatusItem* item_;
};

}  // namespace

std::optional<ScreenInfo> corvaleScreenForRect(const MenuWindowSystem& system, const ScreenRect& r) {
  const double x = r.midX(), y = r.midY();
  for (const ScreenInfo& s : system.screens())
    if (containsPoint(s.frame, x, y)) return s;
  return system.mainScreen();
}

MenuWindowId corvaleWindowForMenu(const MenuWindowSystem& system, const ui::Menu* menu) {
  if (!menu) return 0;
  for (const auto& item : menu->items())
    if (MenuWindowId id = system.itemViewWindow(*item)) return id;
  // No item view has a window, so the search goes on by geometry, using the joined frames of the
  // usable, non-separator items.
  std::optional<ScreenRect> u;
  for (const auto& item : menu->items()) {
    if (item->isSeparator()) continue;
    const ScreenRect f = system.itemFrame(*item);
    if (!isUsable(f)) continue;
    u = u ? menu::unionRect(*u, f) : f;
  }
  if (!u) return 0;
  for (const MenuWindowInfo& w : system.visibleWindows()) {
    const ScreenRect& f = w.frame;
    if (!finiteFrame(f)) continue;
    // For items spanning 200 by 300, a window must surround them to within 1 point and measure at
    // most 232 by 332, which keeps large windows lying behind the menu from matching.
    const bool encloses = f.x <= u->x + kWindowSearchSlack && f.y <= u->y + kWindowSearchSlack &&
                          f.maxX() >= u->maxX() - kWindowSearchSlack &&
                          f.maxY() >= u->maxY() - kWindowSearchSlack;
    if (encloses && f.width <= u->width + kWindowSearchLargest &&
        f.height <= u->height + kWindowSearchLargest)
      return w.id;
  }
  return 0;
}

ScreenRect corvaleSingleMenuFrame(const MenuWindowSystem& system, const ui::Menu* menu) {
  if (!menu) return {};
  if (MenuWindowId id = corvaleWindowForMenu(system, menu)) {
    if (auto w = system.window(id); w && isUsable(w->frame)) return w->frame;
  }
  // Unlike the union in the window search, separators count here, so one at the menu's edge
  // extends the result.
  std::optional<ScreenRect> u;
  for (const auto& item : menu->items()) {
    const ScreenRect f = system.itemFrame(*item);
    if (isUsable(f)) u = u ? menu::unionRect(*u, f) : f;
  }
  return u ? *u : ScreenRect{};
}

std::unique_ptr<MenuWindowSystem> makeLayerMenuWindowSystem(const ui::StatusItem* statusItem) {
  return std::make_unique<LayerMenuWindowSystem>(statusItem);
}

}  // namespace ostrel::menu
