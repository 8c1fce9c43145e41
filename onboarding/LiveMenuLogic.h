// The decisions of the live menu and the scene clock as plain functions: the
// controller feeds them its members and the time, and acts on the answer.
// Stage space (836 × 460, y down). Main thread only.
#pragma once

#include <limits>
#include <memory>

#include "onboarding/MenuMirror.h"

namespace ostrel::onboarding {

inline constexpr double kMenuHoverDelay = 0.16;    // switching between open submenus
inline constexpr double kMenuLeaveDelay = 0.2;     // leaving the menu
inline constexpr double kMenuRefreshDelay = 0.2;   // a rebuild waiting for the button
inline constexpr double kEnableClickAt = 1.75;     // the scripted enable click, scene time
inline constexpr double kTipsCardAt = 3.6;
inline constexpr double kTipsCardEndAt = 5.4;
inline constexpr double kInfoRevealAt = 6.9;

// What the scene clock is made of (media times in seconds).
struct SceneClock {
  bool reducedMotion = false;
  bool userActed = false;  // the lent About content was used
  bool hasScene = false;
  bool paused = false;
  double pausedAt = 0;
  double builtAt = 0;
  double pausedTotal = 0;
  double elapsedAtBuild = 0;
};

// The seconds of the slide's script shown at `now`; +∞ with reduced motion
// or once the user acted, 0 without a scene.
double sceneSeconds(const SceneClock& clock, double now);

// What the region test reads.
struct MenuRegion {
  ui::Rect mainFrame = kNullRect;   // the status menu picture
  ui::Rect statusItem = kNullRect;  // the pictured status item
  double goneAfter = std::numeric_limits<double>::infinity();
  double sceneSeconds = 0;
  bool live = false;
  ui::Rect openSubmenu = kNullRect;  // the live submenu's stage frame, when one is open
};

// Whether `p` is on the menu; `visibleSubmenu(i)` tells whether the i-th
// scripted submenu picture shows now (only asked when not live).
template <typename VisibleSubmenu>
bool menuRegionContains(const MenuRegion& r, const std::vector<ScriptedSubmenu>& scripted, ui::Point p,
                        VisibleSubmenu visibleSubmenu) {
  if (isNullRect(r.mainFrame)) return false;
  if (r.goneAfter < std::numeric_limits<double>::infinity() && r.sceneSeconds >= r.goneAfter) return false;
  if (r.mainFrame.contains(p) || (!isNullRect(r.statusItem) && r.statusItem.contains(p))) return true;
  if (!r.live) {
    for (std::size_t i = 0; i < scripted.size(); ++i)
      if (scripted[i].frame.contains(p) && visibleSubmenu(i)) return true;
    return false;
  }
  return !isNullRect(r.openSubmenu) && r.openSubmenu.contains(p);
}

// A scripted submenu picture counts while it shows more than half.
bool scriptedSubmenuVisible(const ScriptedSubmenu& submenu, double media);

// What hovering a row (or clicking a root row) asks for.
enum class HoverAction {
  KeepOpen,    // the hovered root's submenu is the open one: stop a pending switch
  OpenNow,     // open the target's submenu now (none: close the open one)
  StartTimer,  // (re)start the hover timer for the target
  LeaveTimer,  // the running timer already waits for this target
};
struct HoverInput {
  const ui::MenuItem* target = nullptr;  // the enabled root under the pointer, or null
  const ui::MenuItem* openItem = nullptr;
  const ui::MenuItem* pendingRoot = nullptr;
  bool immediately = false;
  bool timerRunning = false;
};
HoverAction menuHoverAction(const HoverInput& in);

// The live shell's frame over the stage: the panel's top left at `topLeft`,
// its size scaled; in the stage host's top-left coordinates.
inline ui::Rect liveShellFrame(ui::Point topLeft, ui::Size panel, double scale) {
  return {topLeft.x, topLeft.y, panel.width * scale, panel.height * scale};
}
// A stage point in a live panel's own (unscaled) coordinates.
inline ui::Point panelPoint(ui::Point p, const ui::Rect& frame, double scale) {
  return {(p.x - frame.x) / scale, (p.y - frame.y) / scale};
}

// Freezes the layer's animations at `now` (speed 0, offset its local time).
void pauseLayerTime(ui::Layer& scene, double now);
// Runs them on from where they froze.
void resumeLayerTime(ui::Layer& scene, double now);
// Copies the scene's timing to the overlay so both run on one clock.
void copyLayerTiming(const ui::Layer& from, ui::Layer& to);

// The delay of a scene-timed event at `at` when `elapsed` is shown.
inline double delayUntil(double at, double elapsed) { return at - elapsed > 0 ? at - elapsed : 0; }

}  // namespace ostrel::onboarding
