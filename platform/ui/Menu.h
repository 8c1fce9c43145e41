// Menus, their items and the status item, over Qt's menus. Main thread only.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Graphics.h"
#include "platform/ui/View.h"

namespace ostrel::ui {

class Menu;

enum class ItemState { Off, On, Mixed };

class MenuItem : public std::enable_shared_from_this<MenuItem> {
 public:
  explicit MenuItem(std::string title = {});
  ~MenuItem();
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;
  static std::shared_ptr<MenuItem> separator();

  bool isSeparator() const;
  void setTitle(const std::string& title);
  const std::string& title() const;
  void setState(ItemState state);
  ItemState state() const;
  void setEnabled(bool enabled);
  bool isEnabled() const;
  void setHidden(bool hidden);
  bool isHidden() const;
  void setTag(int tag);
  int tag() const;
  void setRepresentedObject(std::any value);
  const std::any& representedObject() const;
  // A key (one character, " " for space) and the modifier mask shown with it.
  void setKeyEquivalent(const std::string& key, std::uint32_t modifiers);
  const std::string& keyEquivalent() const;
  std::uint32_t keyEquivalentModifiers() const;
  void setToolTip(const std::string& help);
  const std::string& toolTip() const;
  // Runs when the item is chosen.
  void setAction(std::function<void(MenuItem&)> action);
  bool hasAction() const;
  // Runs the action (when enabled); false when it has none or is disabled.
  bool performAction();

  void setSubmenu(std::shared_ptr<Menu> submenu);
  Menu* submenu() const;
  // A custom row drawn instead of the standard one; null restores it.
  void setView(std::shared_ptr<View> view);
  View* view() const;
  // The menu holding the item; null when none.
  Menu* menu() const;
  // True while the pointer or the keyboard is on the item in an open menu.
  bool isHighlighted() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class MenuDelegate {
 public:
  virtual ~MenuDelegate() = default;
  virtual void menuNeedsUpdate(Menu&) {}
  virtual void menuWillOpen(Menu&) {}
  virtual void menuDidClose(Menu&) {}
  // `item` is null when the highlight leaves every item.
  virtual void menuWillHighlightItem(Menu&, MenuItem* /*item*/) {}
};

// What a local key monitor answers.
enum class KeyDisposition { Pass, Swallow };

class Menu {
 public:
  explicit Menu(std::string title = {});
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  void addItem(std::shared_ptr<MenuItem> item);
  void insertItem(std::shared_ptr<MenuItem> item, std::size_t index);
  void removeItem(MenuItem& item);
  void removeAllItems();
  const std::vector<std::shared_ptr<MenuItem>>& items() const;
  // The first item with `tag`; null when none.
  MenuItem* itemWithTag(int tag) const;

  void setDelegate(MenuDelegate* delegate);  // not owned
  // The menu whose item opens this one; null for a top menu.
  Menu* supermenu() const;
  void setMinimumWidth(double width);
  double minimumWidth() const;
  // Lays the menu out right to left (rows mirrored, submenus open to the left).
  void setRightToLeft(bool rightToLeft);
  bool isRightToLeft() const;
  // The width the menu has (or would have) when open.
  double width() const;

  // Opens the menu with its top left at `screenPoint` and returns at once;
  // the menu tracks in the main run loop. Does nothing when already open.
  void popUp(Point screenPoint);
  // Closes it (and its open submenus) without choosing anything.
  void cancelTracking();
  bool isOpen() const;
  // The screen frame while open.
  Rect screenFrame() const;
  MenuItem* highlightedItem() const;
  // Draws the menu as it shows (or would show) into an image.
  Image render(double scale = 1) const;
  // Moves the highlight to `item` (null removes it), as the keyboard would.
  void highlightItem(MenuItem* item);

  // While this menu (or one of its submenus) is open, every key press goes to
  // `monitor` first; Swallow keeps it from the menu. Empty removes it.
  void setKeyMonitor(std::function<KeyDisposition(const KeyEvent&)> monitor);

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The item in the status area (system tray where a tray host runs, else a
// small always-on-top window at the top right of the main screen). A click
// opens its menu below it.
class StatusItem {
 public:
  StatusItem();
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Draws the icon into a square of `size` points; template drawing is tinted
  // for the appearance (redrawn when it changes).
  void setIconDrawer(std::function<void(Graphics&, Size size)> draw);
  void setAccessibilityLabel(const std::string& label);
  // The help text shown when the pointer rests on the item.
  void setToolTip(const std::string& toolTip);
  const std::string& toolTip() const;
  void setMenu(std::shared_ptr<Menu> menu);
  Menu* menu() const;
  // Runs on mouse down instead of opening the menu (the owner opens it); empty
  // restores the default.
  void setAction(std::function<void()> action);
  // True on the system tray, false on the fallback window.
  bool usesTray() const;
  // The item's frame on screen (empty when unknown).
  Rect screenFrame() const;
  void setVisible(bool visible);
  // Opens the menu as a click would.
  void click();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::ui
