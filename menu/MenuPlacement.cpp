// The side the managed submenus open on and the placement of the menus' windows.
#include <cmath>
#include <cstdio>

#include "menu/Rows.h"
#include "menu/StatusMenuTracking.h"

namespace ostrel::menu {

namespace {

constexpr std::uint64_t kSeamlessRetryLimit = 48;
constexpr double kTransparentThreshold = 0.01;
constexpr double kOpaqueThreshold = 0.99;
constexpr auto kMaterializedSyncDelay = std::chrono::milliseconds(10);
constexpr auto kNextPass = std::chrono::milliseconds(0);

}  // namespace

// Empty when the main menu is not tracking, has no usable frame or lies on no known screen; the
// caller then judges by the status button instead.
std::optional<bool> StatusMenuTracking::trackedMenuOpenLeftPreference() const {
  if (!mainMenuIsTracking_) return std::nullopt;
  const ScreenRect f = corvaleSingleMenuFrame(*windows_, menus_.mainMenu);
  if (!menu::isUsable(f)) return std::nullopt;
  const auto screen = corvaleScreenForRect(*windows_, f);
  if (!screen) return std::nullopt;
  return prefersOpenLeft(f, screen->visibleFrame);
}

// Uses the button's own screen, then the main screen. With no button or no screen the answer is
// left.
bool StatusMenuTracking::statusButtonPrefersSubmenuOpenLeft() const {
  const auto button = windows_->statusButtonFrame();
  if (!button) return true;
  auto screen = windows_->statusButtonScreen();
  if (!screen) screen = windows_->mainScreen();
  if (!screen) return true;
  return prefersOpenLeft(*button, screen->visibleFrame);
}

bool StatusMenuTracking::statusItemPrefersSubmenuOpenLeft() const {
  if (const auto tracked = trackedMenuOpenLeftPreference()) return *tracked;
  return statusButtonPrefersSubmenuOpenLeft();
}

// Keeps the first committed side, so later calls return it without measuring. A call without
// commit also stores its result in managedSubmenusOpenLeft_, but the next call works it out again.
bool StatusMenuTracking::resolveManagedSubmenuOpenLeft(bool commit) {
  if (managedSubmenuSideResolved_) return managedSubmenusOpenLeft_;
  const bool P = statusItemPrefersSubmenuOpenLeft();
  bool side = P;
  if (mainMenuIsTracking_) {
    const ScreenRect f = corvaleSingleMenuFrame(*windows_, menus_.mainMenu);
    const auto screen = menu::isUsable(f) ? corvaleScreenForRect(*windows_, f) : std::nullopt;
    if (screen && menu::isUsable(screen->visibleFrame)) {
      const ScreenRect& V = screen->visibleFrame;
      // The preference P goes in along with the menu's edges, the screen's edges and the widest
      // submenu; P alone decides when the menu or screen frame is unusable.
      side = submenuSideOpensLeft(f.x, f.maxX(), V.x, V.maxX(), widestManagedSubmenuWidth(), P);
    }
  }
  managedSubmenusOpenLeft_ = side;
  if (commit) managedSubmenuSideResolved_ = true;
  return side;
}

// Acts on the tracked main menu alone, and moves its window only if enforcedRootMenuOrigin gives a
// new origin. It runs on each window update while a seam is active, so it has to stay cheap and
// repeatable.
void StatusMenuTracking::enforceRootMenuPlacement(ui::Menu& menu) {
  if (&menu != menus_.mainMenu || !mainMenuIsTracking_) return;
  const MenuWindowId id = corvaleWindowForMenu(*windows_, &menu);
  const auto window = id ? windows_->window(id) : std::nullopt;
  if (!window || !menu::isUsable(window->frame)) return;
  const ScreenRect& F = window->frame;
  const auto screen = corvaleScreenForRect(*windows_, F);
  if (!screen || !menu::isUsable(screen->visibleFrame)) return;
  const auto origin = enforcedRootMenuOrigin(F, screen->visibleFrame, rootMenuPreferredMinX());
  if (!origin) return;
  if (placementDiagnostics()) {
    const ScreenRect c = window->content;
    std::fprintf(stderr,
                 "[placement] root window=(%.1f,%.1f %.1fx%.1f) -> enforced=(%.1f,%.1f) "
                 "preferredValid=%d preferred=%.1f content=(%.1f,%.1f %.1fx%.1f) leftInset=%.1f\n",
                 F.x, F.y, F.width, F.height, origin->x, origin->y, root_.preferredMinXValid ? 1 : 0,
                 root_.preferredMinX, c.x, c.y, c.width, c.height, c.x - F.x);
  }
  windows_->setWindowOrigin(id, *origin);
}

void StatusMenuTracking::scheduleMaterializedMainMenuSync(ui::Menu& menu) {
  ui::Menu* m = &menu;
  // The menu may have closed or lost its window within the 10 ms, so the callee checks tracking
  // and frame again before it moves anything.
  defer(Deferred::MaterializedSync, m, kMaterializedSyncDelay,
        [this, m] { syncSubmenuRootChromeForMaterializedMainMenu(*m); });
}

void StatusMenuTracking::syncSubmenuRootChromeForMaterializedMainMenu(ui::Menu& menu) {
  if (&menu != menus_.mainMenu || !mainMenuIsTracking_) return;
  if (!menu::isUsable(corvaleSingleMenuFrame(*windows_, &menu))) return;
  enforceRootMenuPlacement(menu);
  syncSubmenuRootChrome();
}

// False for a missing item and for an item whose view is not a submenu root row.
bool StatusMenuTracking::managedSubmenuRootExpanded(const ui::MenuItem* item) const {
  if (!item) return false;
  const auto* row = dynamic_cast<const CorvaleSubmenuRootRow*>(item->view());
  return row && row->submenuExpanded();
}

// Places an expanded submenu against the main menu's current frame, so the main menu must be in
// its final place first. A collapsed root or an unusable frame leaves everything as it was.
void StatusMenuTracking::enforceManagedSubmenuPlacement(ui::Menu& S) {
  if (!managedSubmenuRootExpanded(rootItemForManagedSubmenu(&S))) return;
  const ScreenRect M = corvaleSingleMenuFrame(*windows_, menus_.mainMenu);
  const ScreenRect T = corvaleSingleMenuFrame(*windows_, &S);
  if (!menu::isUsable(M) || !menu::isUsable(T)) return;
  const auto screen = corvaleScreenForRect(*windows_, M);
  const MenuWindowId window = corvaleWindowForMenu(*windows_, &S);
  // Without a screen this stays all NaN: the side is not chosen again, and
  // managedSubmenuTargetOrigin receives the NaN frame.
  ScreenRect V{NAN, NAN, NAN, NAN};
  if (screen) V = screen->visibleFrame;
  if (screen && window && menu::isUsable(V)) {
    // The current side is passed as the preference. The result replaces it even after
    // resolveManagedSubmenuOpenLeft has committed a side.
    managedSubmenusOpenLeft_ =
        submenuSideOpensLeft(M.x, M.maxX(), V.x, V.maxX(),
                                widestManagedSubmenuWidth() + kSubmenuAllowance, managedSubmenusOpenLeft_);
  }
  if (window) {
    if (const auto target = managedSubmenuTargetOrigin(M, T, V, managedSubmenusOpenLeft_))
      windows_->setWindowOrigin(window, *target);
  }
  // Comes after the move so that the root rows are synced with the final window positions.
  syncSubmenuRootChrome();
}

// Opens a submenu without showing it in the wrong place: its window is kept at alpha 0, moved,
// then made opaque. Only one seam exists at a time, so another menu's seam is cancelled first. The
// same menu's seam is cancelled as well, which drops its old observer and pending calls before the
// counters restart.
void StatusMenuTracking::beginManagedSubmenuSeamlessPlacement(ui::Menu& S) {
  if (!rootItemForManagedSubmenu(&S)) return;
  if (seam_.menu && seam_.menu != &S)
    cancelManagedSubmenuSeamlessPlacement(*seam_.menu);
  cancelManagedSubmenuSeamlessPlacement(S);
  seam_.menu = &S;
  seam_.revealed = false;
  seam_.attempts = 0;
  seam_.shieldAttempts = 0;
  std::weak_ptr<bool> alive = alive_;
  ui::Menu* s = &S;
  // Window updates drive the seam as well as the deferred calls. The main menu is corrected first
  // because the submenu is placed relative to it, and the submenu is hidden before it is pinned.
  seam_.windowObserver = windows_->addUpdateObserver([this, alive, s] {
    if (auto a = alive.lock(); !a || !*a) return;
    if (seam_.menu != s) return;
    if (menus_.mainMenu) enforceRootMenuPlacement(*menus_.mainMenu);
    if (!seam_.revealed) shieldManagedSubmenuWindowIfPresent(*s);
    pinManagedSubmenuSeamlessPlacement(*s);
  });
  if (const MenuWindowId w = corvaleWindowForMenu(*windows_, &S)) {
    seam_.window = w;
    windows_->setWindowAlpha(w, 0);
  }
  shieldManagedSubmenuWindowIfPresent(S);
  defer(Deferred::Pin, s, kNextPass, [this, s] { pinManagedSubmenuSeamlessPlacement(*s); });
}

// Hides the submenu's window as soon as it exists. Until then each call uses up one of 48 tries,
// calls from the observer included; after that no more are deferred, but a window update can still
// find and hide the window.
void StatusMenuTracking::shieldManagedSubmenuWindowIfPresent(ui::Menu& S) {
  if (seam_.menu != &S || seam_.revealed) return;
  if (const MenuWindowId w = corvaleWindowForMenu(*windows_, &S)) {
    seam_.window = w;
    const auto info = windows_->window(w);
    if (info && info->alpha > kTransparentThreshold) windows_->setWindowAlpha(w, 0);
    return;
  }
  if (seam_.shieldAttempts >= kSeamlessRetryLimit) return;
  ++seam_.shieldAttempts;
  ui::Menu* s = &S;
  defer(Deferred::Shield, s, kNextPass, [this, s] { shieldManagedSubmenuWindowIfPresent(*s); });
}

// Places the window and reveals it once. After the reveal further calls only keep it in place and
// leave its alpha alone. A collapsed root returns without a retry; a later window update tries
// again.
void StatusMenuTracking::pinManagedSubmenuSeamlessPlacement(ui::Menu& S) {
  if (seam_.menu != &S) return;
  const bool expanded = managedSubmenuRootExpanded(rootItemForManagedSubmenu(&S));
  if (!expanded) return;
  if (const MenuWindowId w = corvaleWindowForMenu(*windows_, &S)) {
    seam_.window = w;
    if (!seam_.revealed) windows_->setWindowAlpha(w, 0);
    enforceManagedSubmenuPlacement(S);
    if (!seam_.revealed) {
      // Must follow the placement, or the window would show at its old origin for a moment.
      windows_->setWindowAlpha(w, 1.0);
      seam_.revealed = true;
    }
    return;
  }
  const std::uint64_t before = seam_.attempts++;
  // The count before this try runs from 0: 47 still schedules another pass, 48 does not.
  if (before + 1 <= kSeamlessRetryLimit) {
    ui::Menu* s = &S;
    defer(Deferred::Pin, s, kNextPass, [this, s] { pinManagedSubmenuSeamlessPlacement(*s); });
  }
}

// Safe to call for a menu without a seam: the seam fields are reset only if they belong to S.
void StatusMenuTracking::cancelManagedSubmenuSeamlessPlacement(ui::Menu& S) {
  cancelDeferred(Deferred::Pin, &S);
  cancelDeferred(Deferred::Shield, &S);
  MenuWindowId window = corvaleWindowForMenu(*windows_, &S);
  if (seam_.menu == &S) {
    // The remembered id serves when the menu no longer maps to a window, and has to be read before
    // the fields are cleared.
    if (!window) window = seam_.window;
    seam_.menu = nullptr;
    seam_.revealed = false;
    seam_.attempts = 0;
    seam_.shieldAttempts = 0;
    seam_.window = 0;
    if (seam_.windowObserver) windows_->removeUpdateObserver(seam_.windowObserver);
    seam_.windowObserver = 0;
  }
  if (!window) return;
  const auto info = windows_->window(window);
  // A seam cancelled before its reveal would leave an invisible window, so it is placed and made
  // opaque here. The alpha is restored even if the placement returns early.
  if (info && info->alpha < kOpaqueThreshold) {
    enforceManagedSubmenuPlacement(S);
    windows_->setWindowAlpha(window, 1.0);
  }
}

// During a seam the pin does the work, since it also handles the reveal; otherwise the window is
// simply put back in place.
void StatusMenuTracking::maintainManagedSubmenuSeamForMenu(ui::Menu& menu) {
  if (!rootItemForManagedSubmenu(&menu)) return;
  if (seam_.menu == &menu)
    pinManagedSubmenuSeamlessPlacement(menu);
  else
    enforceManagedSubmenuPlacement(menu);
}

}  // namespace ostrel::menu
