// A scripted window system and a small status menu for the open and close,
// placement and help card tests: the pop-up runs a script instead of a real
// menu, every move and alpha change is logged, windows and item frames are
// what the test says (y up).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "menu/MenuWindows.h"
#include "menu/Rows.h"
#include "menu/StatusMenuTracking.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Application.h"

namespace ostrel::menu::testing {

// Tests fill the public fields and the overrides read them at each call, so a script can change
// what the menu sees between two steps. Windows should go through addWindow and removeWindow,
// which keep windowsById and windowOrder in step; visibleWindows throws for an id that is in the
// order but not in the map.
class ScriptedWindows : public MenuWindowSystem {
 public:
  // Keeps a reference, so the caller's log must outlive this object.
  explicit ScriptedWindows(std::vector<std::string>& log) : log_(log) {}

  std::vector<ScreenInfo> screenList{{{0, 0, 1920, 1080}, {0, 0, 1920, 1055}}};
  // Fills the strip between 1055 and 1080 that the screen's second rectangle leaves free at the
  // top.
  std::optional<ScreenRect> button = ScreenRect{1880, 1055, 30, 25};
  std::map<const ui::Menu*, MenuWindowId> shownIn;  // menu -> the window its row views are in
  std::map<MenuWindowId, MenuWindowInfo> windowsById;
  std::vector<MenuWindowId> windowOrder;
  std::map<const ui::MenuItem*, ScreenRect> itemFrames;
  std::map<const ui::Menu*, ui::MenuItem*> highlighted;
  // Runs while the menu is "open"; the pop-up returns when it does.
  std::function<void(ui::Menu&, double x, double top)> script;
  int popUps = 0;

  // The content rectangle starts equal to the frame. Add an id once: a second call would replace
  // its data but list it twice in windowOrder.
  void addWindow(MenuWindowId id, const ScreenRect& frame, double alpha = 1) {
    windowsById[id] = {id, frame, frame, alpha};
    windowOrder.push_back(id);
  }
  // Entries in shownIn may stay behind; itemViewWindow checks windowsById as well and then answers
  // 0.
  void removeWindow(MenuWindowId id) {
    windowsById.erase(id);
    std::erase(windowOrder, id);
  }
  // Runs the update observers, as one pass of the event loop does.
  void pass() {
    // Iterates over a copy because a notice may add or remove observers. The count check skips one
    // that an earlier notice removed, and one added during the pass waits for the next.
    auto now = observers_;
    for (auto& [token, notice] : now)
      if (observers_.count(token)) notice();
  }
  std::size_t observerCount() const { return observers_.size(); }

  std::vector<ScreenInfo> screens() const override { return screenList; }
  std::optional<ScreenInfo> mainScreen() const override {
    if (screenList.empty()) return std::nullopt;
    return screenList.front();
  }
  MenuWindowId itemViewWindow(const ui::MenuItem& item) const override {
    // 0 means no window, so tests should give their windows other ids. An item needs a view, a
    // menu, an entry in shownIn and a window that still exists.
    if (!item.view() || !item.menu()) return 0;
    auto it = shownIn.find(item.menu());
    if (it == shownIn.end() || !windowsById.count(it->second)) return 0;
    return it->second;
  }
  ScreenRect itemFrame(const ui::MenuItem& item) const override {
    auto it = itemFrames.find(&item);
    return it == itemFrames.end() ? ScreenRect{} : it->second;
  }
  ui::MenuItem* highlightedItem(const ui::Menu& menu) const override {
    auto it = highlighted.find(&menu);
    return it == highlighted.end() ? nullptr : it->second;
  }
  std::vector<MenuWindowInfo> visibleWindows() const override {
    std::vector<MenuWindowInfo> out;
    for (MenuWindowId id : windowOrder) out.push_back(windowsById.at(id));
    return out;
  }
  std::optional<MenuWindowInfo> window(MenuWindowId id) const override {
    auto it = windowsById.find(id);
    if (it == windowsById.end()) return std::nullopt;
    return it->second;
  }
  void setWindowOrigin(MenuWindowId id, ui::Point origin) override {
    auto it = windowsById.find(id);
    // An unknown id returns before logging, so the log holds just the moves that took effect.
    if (it == windowsById.end()) return;
    // The log drops the fraction, so 100.9 reads as 100, while the stored frame keeps the exact
    // value.
    log_.push_back("move " + std::to_string(id) + " " + std::to_string(static_cast<int>(origin.x)) + "," +
                   std::to_string(static_cast<int>(origin.y)));
    // The window's rows and content move with it.
    const double dx = origin.x - it->second.frame.x, dy = origin.y - it->second.frame.y;
    // The offsets above must be taken before this assignment, or they would come out as zero.
    it->second.frame.x = origin.x;
    it->second.frame.y = origin.y;
    it->second.content.x += dx;
    it->second.content.y += dy;
    for (auto& [menu, window] : shownIn) {
      // Rows shown in other windows stay put. Moving this window from 100,200 to 110,190 shifts
      // its rows by 10 and -10, so a row at y 500 ends at 490.
      if (window != id) continue;
      for (const auto& item : menu->items()) {
        auto f = itemFrames.find(item.get());
        if (f == itemFrames.end()) continue;
        f->second.x += dx;
        f->second.y += dy;
      }
    }
  }
  void setWindowAlpha(MenuWindowId id, double alpha) override {
    auto it = windowsById.find(id);
    if (it == windowsById.end()) return;
    // The cast turns a partial alpha such as 0.5 into 0 in the log; check the stored value when
    // fades matter.
    log_.push_back("alpha " + std::to_string(id) + " " + std::to_string(static_cast<int>(alpha)));
    it->second.alpha = alpha;
  }
  std::optional<ScreenRect> statusButtonFrame() const override { return button; }
  std::optional<ScreenInfo> statusButtonScreen() const override {
    if (!button) return std::nullopt;
    // Tests the button's midpoint with the upper edges excluded, so a point on the border of two
    // adjoining screens belongs to one of them. The default button's midpoint is 1895,1067.5,
    // which is above 1055 and therefore needs the full frame.
    for (const ScreenInfo& s : screenList)
      if (button->midX() >= s.frame.x && button->midX() < s.frame.maxX() && button->midY() >= s.frame.y &&
          button->midY() < s.frame.maxY())
        return s;
    return std::nullopt;
  }
  ScreenRect statusButtonImageRect() const override {
    // For the default button this gives 1884,1057 with a size of 22 by 22.
    return button ? ScreenRect{button->x + 4, button->y + 2, 22, 22} : ScreenRect{};
  }
  void popUp(ui::Menu& menu, double x, double top) override {
    ++popUps;
    // Logged before the script runs, so moves and alpha changes made by the script come after it.
    log_.push_back("popUp");
    if (script) script(menu, x, top);
  }
  std::uint64_t addUpdateObserver(std::function<void()> notice) override {
    // Tokens start at 1 and count up without reuse, so an old token cannot remove a newer
    // observer.
    observers_[next_] = std::move(notice);
    return next_++;
  }
  void removeUpdateObserver(std::uint64_t token) override { observers_.erase(token); }

 private:
  std::vector<std::string>& log_;
  std::map<std::uint64_t, std::function<void()>> observers_;
  std::uint64_t next_ = 1;
};

// The menus of the status menu in small: a main menu with action rows and
// the three parent rows, and the three managed submenus.
struct SmallStatusMenu {
  SmallStatusMenu() {
    // Makes sure the shared application object exists before the first menu is built.
    ui::Application::shared();
    main = std::make_shared<ui::Menu>("Corvale");
    volume = addAction(*main, "Corvale", "Turns Corvale on or off.");
    target = std::make_shared<ui::Menu>("Target Device");
    targetRoot = addRoot(*main, target, "Target Device");
    outputPair = std::make_shared<ui::Menu>("Output Pair");
    outputPairRoot = addRoot(*main, outputPair, "Output Pair");
    bass = std::make_shared<ui::Menu>("Bass");
    bassRoot = addRoot(*main, bass, "Bass");
    mono = addAction(*main, "Mono", "Fold stereo to a peak-safe mono signal for phase and compatibility checks.");
    // The empty help text gives tests a row that has nothing to explain.
    quit = addAction(*main, "Quit", "");
    studio = addAction(*target, "Studio 8", "Makes Studio 8 the target device.");
    desk = addAction(*target, "Desk Speakers", "Makes Desk Speakers the target device.");
    pair = addAction(*outputPair, "1/2", "Plays on outputs 1 and 2.");
    // Built by hand because it takes the compact row view, while addAction attaches the regular
    // one.
    bassOff = std::make_shared<ui::MenuItem>("Off");
    bassOff->setToolTip("Plays the full mix.");
    attachCompactMenuActionRowView(bassOff);
    bass->addItem(bassOff);
  }
  // Gives the item both a view and a menu; itemViewWindow reports no window for an item that lacks
  // either.
  static std::shared_ptr<ui::MenuItem> addAction(ui::Menu& menu, const std::string& title,
                                                 const std::string& help) {
    auto item = std::make_shared<ui::MenuItem>(title);
    item->setToolTip(help);
    attachMenuActionRowView(item);
    menu.addItem(item);
    return item;
  }
  // Links the submenu before the row view is attached, and adds the finished item to its parent
  // last.
  static std::shared_ptr<ui::MenuItem> addRoot(ui::Menu& menu, std::shared_ptr<ui::Menu> submenu,
                                               const std::string& title) {
    auto item = std::make_shared<ui::MenuItem>(title);
    item->setSubmenu(submenu);
    item->setToolTip("Has a submenu.");
    attachSubmenuRootRowView(item, title);
    menu.addItem(item);
    return item;
  }
  // Hands out raw pointers, so this object must outlive whatever uses them. The values are
  // positional, menus first and then their parent rows in the same order; swapping two of one type
  // would still compile.
  TrackedMenus tracked() const {
    return {main.get(), target.get(), outputPair.get(), bass.get(),
            targetRoot.get(), outputPairRoot.get(), bassRoot.get()};
  }

  std::shared_ptr<ui::Menu> main, target, outputPair, bass;
  std::shared_ptr<ui::MenuItem> volume, targetRoot, outputPairRoot, bassRoot, mono, quit, studio, desk, pair,
      bassOff;
};

// Moves the manual clock and runs what fell due in `mode`.
inline void pump(dispatch::ManualClock& clock, std::chrono::milliseconds step,
                 dispatch::RunLoopMode mode = dispatch::RunLoopMode::EventTracking) {
  // The clock has to move first: drained before that, work that falls due in this step would wait
  // for the next call.
  clock.advance(step);
  dispatch::RunLoop::main().drain(mode);
}

}  // namespace ostrel::menu::testing
