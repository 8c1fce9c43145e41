// Pictures of the application's own status menu on the stage: rows stacked
// exactly as the menu lays them out, rendered once and shown in a panel with
// the menu's look, under a pictured menu bar with the status item and a clock.
// Stage space: 836 × 460 points, origin top left, y down. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "onboarding/OnboardingActions.h"
#include "onboarding/OnboardingState.h"
#include "onboarding/internal/MenuStageTypes.h"
#include "onboarding/Types.h"
#include "platform/ui/Menu.h"
#include "platform/ui/View.h"

namespace ostrel::onboarding {

using MenuItemPtr = std::shared_ptr<ui::MenuItem>;
using ViewPtr = std::shared_ptr<ui::View>;

// A fresh row view for an item, as the real menu shows it; null when none.
using RowViewSource = std::function<ViewPtr(const MenuItemPtr&)>;
// Makes an empty container (a flipped view for pictures, a menu panel for live panels).
using ContainerMaker = std::function<ViewPtr()>;

// Widens every row that adopts a menu width (the status menu's action, submenu
// root and output-pair rows) to `width`; false for any other view.
bool adoptMenuWidth(ui::View& view, double width);

// Stacks a fresh row view per item into a new container: rows from y 5,
// separators as 1-point lines 12 in from each side (11 high in all), 5 below
// the last. `rowFrames` gets one rectangle per item (kNullRect for hidden,
// separator and row-less items); `items` and `views` (null for no row) when given.
ViewPtr mirrorContainer(const ui::Menu* menu, const RowViewSource& rows, std::vector<ui::Rect>& rowFrames,
                        std::vector<MenuItemPtr>* items, const ContainerMaker& makeContainer,
                        std::vector<ViewPtr>* views);
// The menu rendered; empty without a menu or a row source, or when nothing shows.
MenuMirror renderMenuMirror(const ui::Menu* menu, const RowViewSource& rows);
// The mirror in a panel at `origin`, drawn at full size and scaled by `scale`.
ShownMirror showMirror(const MenuMirror& mirror, ui::Point origin, double scale);

// --- Geometry of the pictured menu bar and menus ---

inline constexpr double kMenuTop = 32;        // a menu picture's top
inline constexpr double kMenuBottom = 452;    // no picture reaches below
inline constexpr double kMenuBarHeight = 26;

// Scale of a main menu W × H beside a submenu `widestSubmenu` wide.
double menuPictureScale(ui::Size main, double widestSubmenu);
// The status item's and the menu's left edge.
double statusItemX(double mainWidth, double scale, bool openLeft);
// Top left of a submenu picture or panel `size` (unscaled) whose root row's top is `rootY`.
ui::Point submenuOrigin(double rootY, ui::Size size, double scale, const ui::Rect& mainFrame, bool openLeft);

// The menu-bar strip with the status item at `statusX` showing the active or
// inactive mark, and the clock; the clock layer is handed back.
LayerPtr menuBarStrip(double statusX, bool statusActive, const std::string& clockText, LayerPtr* clock);

// What showMenuOn reads of the application.
struct MenuPictureSource {
  std::function<const ui::Menu*(long)> menu;       // 0 status menu, 1 target, 2 output pair
  std::function<MenuItemPtr(long)> item;           // 1 target root, 2 output-pair root
  RowViewSource rowView;
  bool openLeft = true;
  bool statusActive = true;
  std::string clockText;
};

// The application's menus, items and rows through its onboarding actions (none:
// no menus); the side and the mark from the state (none: opening left, active).
MenuPictureSource menuPictureSource(MenuSource* actions, const CorvaleOnboardingState* state,
                                    std::string clockText);
// Fresh rows through the actions; null without them.
RowViewSource rowViewsOf(MenuSource* actions);

// What showMenuOn leaves for the controller (its members of the same names).
struct MenuPictureRecords {
  ui::Rect mainMenuMirrorFrame = kNullRect;
  ui::Rect menuBarItem = kNullRect;
  LayerPtr menuBarLayer;
  double menuScale = 1;
  LayerPtr clockLayer;
  std::vector<MirrorSlot> mirrorSlots;
  std::vector<ScriptedSubmenu> scriptedSubmenus;
};

// Builds the strip, the status menu picture and the requested submenus on `stage`.
MenuStage showMenuOnStage(ui::Layer& stage, const std::vector<long>& submenus, const MenuPictureSource& source,
                          MenuPictureRecords& records);

// What the refresh of one slot asks for.
enum class MirrorRefresh { Skipped, Swapped, Rebuild };
// Swaps the slot's picture for `fresh` when its size holds (within 0.5);
// a size change asks for a rebuild of the slide.
MirrorRefresh refreshMirrorSlot(const MirrorSlot& slot, const MenuMirror& fresh);

// --- The menu-bar clock ---

// "EEEdMMMjmm" in the best pattern of `localeTag` ("en-GB"; empty: the
// system's time locale), every "," removed, in `timeZone` (empty: the system's).
std::string menuBarClockText(std::chrono::system_clock::time_point when, const std::string& localeTag = {},
                             const std::string& timeZone = {});
// Seconds until 50 ms after the next full minute.
double secondsToNextClockTick(std::chrono::system_clock::time_point now);

}  // namespace ostrel::onboarding
