/*
 * Keeps what one slide's menu pictures leave behind, so that later calls can refresh them,
 * hit-test them and tick the clock. show copies the builder's records into the members, which the
 * other methods read; clear returns them to their empty state. The clock is a chain of single
 * timers, each setting up the next.
 */
#include "onboarding/MenuPictures.h"

#include <chrono>
#include <cmath>

#include "onboarding/LiveMenuLogic.h"

namespace ostrel::onboarding {

MenuStage MenuPictures::show(ui::Layer& stage, const std::vector<long>& submenus, const MenuPictureSource& source) {
  MenuPictureRecords records;
  MenuStage shown = showMenuOnStage(stage, submenus, source, records);
  clock_ = records.clockLayer;
  mainFrame_ = records.mainMenuMirrorFrame;
  statusItem_ = records.menuBarItem;
  menuBar_ = records.menuBarLayer;
  scale_ = records.menuScale;
  slots_ = std::move(records.mirrorSlots);
  scripted_ = std::move(records.scriptedSubmenus);
  return shown;
}

// Also resets the timer and goneAfter_, which show leaves alone; infinity means the script never
// removes the menu.
void MenuPictures::clear() {
  clockTimer_.reset();
  clock_.reset();
  mainFrame_ = kNullRect;
  statusItem_ = kNullRect;
  menuBar_.reset();
  scale_ = 1;
  slots_.clear();
  scripted_.clear();
  goneAfter_ = std::numeric_limits<double>::infinity();
}

MirrorRefresh MenuPictures::refresh(const std::function<const ui::Menu*(long)>& menuAt,
                                    const RowViewSource& rows) const {
  MirrorRefresh result = MirrorRefresh::Skipped;
  for (const MirrorSlot& slot : slots_) {
    const MenuMirror fresh = renderMenuMirror(menuAt ? menuAt(slot.menuIndex) : nullptr, rows);
    const MirrorRefresh r = refreshMirrorSlot(slot, fresh);
    // One changed size settles the matter. Slots swapped before it need no undoing, since the
    // whole slide is built again.
    if (r == MirrorRefresh::Rebuild) return r;
    if (r == MirrorRefresh::Swapped) result = r;
  }
  return result;
}

void MenuPictures::startClock(std::function<void()> redraw) {
  clockTimer_.reset();
  if (!clock_) return;
  const double delay = secondsToNextClockTick(std::chrono::system_clock::now());
  // Common modes: the clock ticks on while a menu or a live panel tracks.
  // The timer is this object's: it goes with it.
  clockTimer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, std::chrono::milliseconds(std::lround(delay * 1000)),
      std::chrono::milliseconds(0), [this, redraw = std::move(redraw)] {
        if (!clock_) return;
        {
          ui::Transaction t;
          ui::Transaction::setDisableActions(true);
          clock_->setText(menuBarClockText(std::chrono::system_clock::now()), clock_->font(),
                          clock_->foregroundColor());
        }
        if (redraw) redraw();
        // The delay is measured afresh from the current time, so lateness does not add up from
        // tick to tick.
        startClock(redraw);
      });
}

ui::Point MenuPictures::submenuOriginForRootY(double rootY, ui::Size size, bool openLeft) const {
  return submenuOrigin(rootY, size, scale_, mainFrame_, openLeft);
}

bool MenuPictures::regionContains(ui::Point p, double sceneSeconds, bool live, const ui::Rect& liveSubmenu) const {
  MenuRegion region;
  region.mainFrame = mainFrame_;
  region.statusItem = statusItem_;
  region.goneAfter = goneAfter_;
  region.sceneSeconds = sceneSeconds;
  region.live = live;
  region.openSubmenu = liveSubmenu;
  // Read once, so that all submenus are judged at the same moment.
  const double media = ui::currentMediaTime();
  return menuRegionContains(region, scripted_, p,
                            [this, media](std::size_t i) { return scriptedSubmenuVisible(scripted_[i], media); });
}

std::shared_ptr<ui::MenuItem> MenuPictures::visibleSubmenuRoot() const {
  std::shared_ptr<ui::MenuItem> root;
  const double media = ui::currentMediaTime();
  for (const ScriptedSubmenu& s : scripted_)
    if (scriptedSubmenuVisible(s, media)) root = s.item;
  return root;
}

}  // namespace ostrel::onboarding
