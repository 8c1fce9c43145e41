// The live status menu on the stage: real panels in place of the menu
// picture while the pointer is on it, their submenus, the leave and hover
// delays, and the menu help cards of the rows under the pointer. Owned by
// the controller (the enable, device and launch slides share it); it stands
// over the controller's MenuPictures and asks its host for the application's
// menus and help, the card to put panels in and the scene's pause. Main
// thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "onboarding/MenuPictures.h"
#include "onboarding/OnboardingActions.h"
#include "onboarding/OnboardingState.h"
#include "onboarding/OnboardingViews.h"
#include "platform/ui/Application.h"

namespace ostrel::onboarding {

using ItemRef = std::shared_ptr<ui::MenuItem>;

// What the live menu reads of the window: the application's menus and help
// cards, the status menu's state and where a row's help card goes.
class LiveMenuContent {
 public:
  virtual ~LiveMenuContent() = default;
  // The application's menus and rows, and its help cards; null once it let go.
  virtual std::shared_ptr<MenuSource> liveMenuSource() const = 0;
  virtual std::shared_ptr<MenuHelp> liveMenuHelp() const = 0;
  // The status menu's state; null before the first.
  virtual const CorvaleOnboardingState* liveMenuState() const = 0;
  // Screen frames for the help card of `item`; false when it has none.
  virtual bool liveMenuHelpFrames(const ItemRef& item, ui::Rect& itemFrame, ui::Rect& menuStack,
                                  ui::Rect& submenu) = 0;
};

// Where the live menu's panels go.
class LiveMenuPlace {
 public:
  virtual ~LiveMenuPlace() = default;
  // The card the panels go in (above the stage) and the stage host under it.
  virtual ui::View* liveMenuCard() const = 0;
  virtual ui::View* liveMenuStage() const = 0;
};

// What the live menu tells the window: the scene's pause and the pointer.
class LiveMenuListener {
 public:
  virtual ~LiveMenuListener() = default;
  // The menu became live (the scene stops) or left (the scene goes on).
  virtual void liveMenuEntered() = 0;
  virtual void liveMenuLeft() = 0;
  // The pointer over a panel, in stage points, or off a panel.
  virtual void liveMenuPointerMoved(ui::Point p) = 0;
  virtual void liveMenuPointerLeft() = 0;
};

// The roles of the window the live menu stands in, each held weakly; the
// live menu acts only while all of them live.
struct LiveMenuRoles {
  std::weak_ptr<LiveMenuContent> content;
  std::weak_ptr<LiveMenuPlace> place;
  std::weak_ptr<LiveMenuListener> listener;
  bool alive() const { return !content.expired() && !place.expired() && !listener.expired(); }
};

class LiveMenu {
 public:
  explicit LiveMenu(const MenuPictures& pictures) : pictures_(pictures) {}
  LiveMenu(const LiveMenu&) = delete;
  LiveMenu& operator=(const LiveMenu&) = delete;

  // The window's roles: timers and panels act only while they live.
  void setRoles(LiveMenuRoles roles) { roles_ = std::move(roles); }

  // Makes the menu live over `scene`: hides what the script drew above the
  // strip and opens the scripted submenu showing now.
  void enterMenuLive(ui::Layer& scene);
  // Leaves live mode and tells the host.
  void exit();
  // Takes the panels away and shows the hidden layers again, without telling the host.
  void tearDownMenuLive();
  // The pointer at stage point `p` while live; `onMenu` whether p is on the menu.
  void pointerMovedTo(ui::Point p, bool onMenu);
  // The pointer went off the stage.
  void pointerLeft();
  // Rebuilds the panels when the menus or the status changed (after a held button's release).
  void refresh();

  // The help card of `item` (null: none); a main-menu row's waits while a submenu is open.
  void helpForItem(const ItemRef& item);
  void cancelHelp();
  // Rows of `panel` (`items` shown by `views`) ask for their help card when pressed.
  void wireHelp(CorvaleOnboardingMenuPanel& panel, const std::vector<ItemRef>& items,
                const std::vector<std::shared_ptr<ui::View>>& views);
  // The help frames of a row of the live panels or of `extraPanel` (the pair
  // panel, part of the stack); false when no such row shows.
  bool helpFrames(const ItemRef& item, const CorvaleOnboardingMenuPanel* extraPanel, ui::Rect& itemFrame,
                  ui::Rect& menuStack, ui::Rect& submenu) const;

  bool live() const { return live_; }
  // The main panel, its shell over the stage; the open submenu's panel, shell,
  // stage frame and root item.
  const std::shared_ptr<CorvaleOnboardingMenuPanel>& panel() const { return panel_; }
  const std::shared_ptr<ui::View>& shell() const { return shell_; }
  const std::shared_ptr<CorvaleOnboardingMenuPanel>& submenuPanel() const { return subPanel_; }
  const std::shared_ptr<ui::View>& submenuShell() const { return subShell_; }
  const ui::Rect& submenuFrame() const { return subFrame_; }
  const ItemRef& submenuItem() const { return subItem_; }
  // The item whose help card shows, and the one waiting for the submenu to close.
  const ItemRef& helpItem() const { return helpItem_; }
  const ItemRef& waitingHelpItem() const { return waitingHelpItem_; }

 private:
  // Each role while all of them live; else null.
  std::shared_ptr<LiveMenuContent> content() const { return roles_.alive() ? roles_.content.lock() : nullptr; }
  std::shared_ptr<LiveMenuPlace> place() const { return roles_.alive() ? roles_.place.lock() : nullptr; }
  std::shared_ptr<LiveMenuListener> listener() const { return roles_.alive() ? roles_.listener.lock() : nullptr; }
  // `member` on a run-loop timer, while the host lives.
  std::unique_ptr<ui::RunLoopTimer> timer(double seconds, void (LiveMenu::*member)());
  void startMenuLeave();
  void menuLeaveFired();
  void menuHoverFired();
  void refreshFired();
  void buildMenuPanels(const ItemRef& root);
  std::shared_ptr<CorvaleOnboardingMenuPanel> addMenuPanel(ui::Menu* menu, ui::Point topLeft,
                                                           std::shared_ptr<ui::View>* shell);
  void removeMenuPanels();
  void menuRowHovered(ui::View* row, bool immediately);
  void openSubmenu(const ItemRef& root);
  std::string menuLiveSignature() const;
  void askWaitingMenuHelp();

  const MenuPictures& pictures_;
  LiveMenuRoles roles_;
  bool live_ = false;
  std::shared_ptr<ui::View> shell_;
  std::shared_ptr<CorvaleOnboardingMenuPanel> panel_;
  std::shared_ptr<ui::View> subShell_;
  std::shared_ptr<CorvaleOnboardingMenuPanel> subPanel_;
  ui::Rect subFrame_ = kNullRect;
  ItemRef subItem_;
  ItemRef pendingRoot_;
  std::unique_ptr<ui::RunLoopTimer> hoverTimer_, leaveTimer_, refreshTimer_;
  std::string signature_;
  std::vector<LayerPtr> hiddenLayers_;
  ItemRef helpItem_;
  ItemRef waitingHelpItem_;
};

}  // namespace ostrel::onboarding
