// The status menu pictured on the stage for the slide shown: where the
// pictures stand, which of them the menu refresh keeps current, the submenu
// pictures the live menu may open from, and the menu-bar clock. Owned by the
// controller (the enable, device and launch slides and the live menu share
// it); it asks nothing of the application but the menus handed in. Main
// thread only.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "onboarding/MenuMirror.h"
#include "onboarding/internal/MenuStageTypes.h"
#include "platform/ui/Application.h"

namespace ostrel::onboarding {

class MenuPictures {
 public:
  MenuPictures() = default;
  MenuPictures(const MenuPictures&) = delete;
  MenuPictures& operator=(const MenuPictures&) = delete;

  // Puts the strip, the status menu and `submenus` on `stage` and keeps them
  // as this scene's pictures, in place of any kept before.
  MenuStage show(ui::Layer& stage, const std::vector<long>& submenus, const MenuPictureSource& source);
  // Forgets the pictures and stops the clock: a new scene is being built.
  void clear();
  // The script takes the menu picture away at `seconds` of scene time.
  void setGoneAfter(double seconds) { goneAfter_ = seconds; }

  // Swaps each kept picture for `menuAt`'s fresh rendering; Rebuild when one
  // changed size (the slide must be built again).
  MirrorRefresh refresh(const std::function<const ui::Menu*(long)>& menuAt, const RowViewSource& rows) const;

  // Ticks the clock 50 ms after each next full minute while it shows;
  // `redraw` after each tick.
  void startClock(std::function<void()> redraw);
  void stopClock() { clockTimer_.reset(); }

  // Top left of a submenu of `size` (unscaled) whose root row's top is at
  // `rootY`, on the side submenus open to.
  ui::Point submenuOriginForRootY(double rootY, ui::Size size, bool openLeft) const;
  // Whether `p` is on the menu at `sceneSeconds`: the status item, the menu
  // picture while the script shows it, and a scripted submenu showing more
  // than half; when live, the open live submenu `liveSubmenu` instead.
  bool regionContains(ui::Point p, double sceneSeconds, bool live, const ui::Rect& liveSubmenu) const;
  // The root of the last scripted submenu that shows now; null for none.
  std::shared_ptr<ui::MenuItem> visibleSubmenuRoot() const;

  // The status menu picture's stage frame; null rect when none shows.
  const ui::Rect& mainFrame() const { return mainFrame_; }
  bool shown() const { return !isNullRect(mainFrame_); }
  double scale() const { return scale_; }
  LayerPtr menuBar() const { return menuBar_.lock(); }
  const ui::Layer* clock() const { return clock_.get(); }
  bool clockRunning() const { return clockTimer_ != nullptr; }
  const std::vector<MirrorSlot>& slots() const { return slots_; }
  const std::vector<ScriptedSubmenu>& scriptedSubmenus() const { return scripted_; }
  double goneAfter() const { return goneAfter_; }

 private:
  ui::Rect mainFrame_ = kNullRect;
  ui::Rect statusItem_ = kNullRect;
  std::weak_ptr<ui::Layer> menuBar_;
  double scale_ = 1;
  LayerPtr clock_;
  std::unique_ptr<ui::RunLoopTimer> clockTimer_;
  std::vector<MirrorSlot> slots_;
  std::vector<ScriptedSubmenu> scripted_;
  double goneAfter_ = std::numeric_limits<double>::infinity();
};

}  // namespace ostrel::onboarding
