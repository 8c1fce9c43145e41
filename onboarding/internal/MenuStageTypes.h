// What the menu pictures on the stage are made of: a rendered copy of a real
// menu, where a scene placed it, and the bookkeeping the controller keeps to
// refresh them. Stage space: 836 × 460 points, origin top left.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <memory>
#include <vector>

#include "onboarding/Types.h"
#include "platform/ui/Graphics.h"
#include "settings/Settings.h"

namespace ostrel::ui {
class MenuItem;
}

namespace ostrel::onboarding {

// The "no rectangle" value: an infinite origin and no size.
inline constexpr ui::Rect kNullRect{std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::infinity(), 0, 0};
inline bool isNullRect(const ui::Rect& r) { return r.x == kNullRect.x && r.y == kNullRect.y; }

// The rendered copy of one real menu.
struct MenuMirror {
  std::optional<ui::Image> image;  // none when the container is empty
  ui::Size size;                   // points, unscaled
  std::vector<std::shared_ptr<ui::MenuItem>> items;
  std::vector<ui::Rect> rowFrames;  // one per item; kNullRect for no row
};

// What a scene that shows the status menu gets back.
struct MenuStage {
  LayerPtr menuBar;
  LayerPtr clock;
  ui::Rect statusItemFrame;
  ShownMirror main;
  std::vector<ShownMirror> submenus;
  MenuMirror mainMirror;
  std::vector<MenuMirror> submenuMirrors;
};

// A picture of this slide the menu refresh keeps current.
struct MirrorSlot {
  long menuIndex = 0;
  LayerPtr imageLayer;
  ui::Size size;
};

// A submenu picture of this slide, for the live menu's region test.
struct ScriptedSubmenu {
  LayerPtr layer;
  ui::Rect frame;
  std::shared_ptr<ui::MenuItem> item;
};

// Bass mode and mono together.
struct MixState {
  BassMode bassMode = BassMode::off;
  bool mono = false;
  bool operator==(const MixState&) const = default;
};

}  // namespace ostrel::onboarding
