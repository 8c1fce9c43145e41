// The custom row views of the status menu and its submenus: the action row
// (check, title, shortcut) and the submenu root row (title and chevron), the
// highlight they share and the width rules. Geometry is given bottom-left as
// designed and converted to the window layer's top-left frames once, here.
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Menu.h"
#include "platform/ui/View.h"

namespace ostrel::menu {

inline constexpr double kMenuRowHeight = 26;
inline constexpr double kMinimumActionRowWidth = 132;
inline constexpr double kDefaultActionRowWidth = 280;
inline constexpr double kCompactActionRowWidth = 232;
inline constexpr double kSubmenuRowMinimumWidth = 200;

// The highlight area: the bounds inset by 5 x 1, within the bounds.
ui::Rect CorvaleMenuHighlightRect(const ui::Rect& bounds);
double CorvaleMenuHighlightCornerRadius();
// The label colour at alpha 0.14.
ui::Color CorvaleMenuHighlightFillColor(ui::Appearance appearance);
// Fills the highlight; nothing when its area is under 1 pt wide or high.
void CorvaleDrawBrandMenuHighlight(ui::Graphics& g, const ui::Rect& bounds);

// The width of an action row showing `title`: max(ceil(w) + 50, 280).
double CorvaleMenuActionRowWidthForTitle(const std::string& title);
// The width of a submenu root row: max(ceil(w) + 48, 200).
double submenuRowWidthForTitle(const std::string& title);

// Offered every key that reaches a row first; true takes it. Set by the menu's
// key handling while it is open; empty offers nothing.
void setTrackingKeyEquivalentHandler(std::function<bool(const ui::KeyEvent&)> handler);
// Offers `key` to that handler; false when none is set or it declines.
bool corvaleTryTrackingKeyEquivalent(const ui::KeyEvent& key);

// A shortcut column's label. The fonts draw "⌃" as a small caret that reads
// as "^"; this label draws it as a chevron as wide as the other signs, at
// the top of the capitals, and the rest of the text as usual.
class KeyEquivalentLabel : public ui::Label {
 public:
  KeyEquivalentLabel();

 protected:
  void draw(ui::Graphics& g) override;
};

class CorvaleMenuActionRow : public ui::View {
 public:
  explicit CorvaleMenuActionRow(const std::shared_ptr<ui::MenuItem>& item,
                                double preferredWidth = kDefaultActionRowWidth);

  // Mirrors the item's title, state, key equivalent and enabled flag.
  void syncFromMenuItem();
  // "⌃⌥⇧⌘" signs of the mask, then the key upper-cased (" " is "Space"); empty without a key.
  static std::string shortcutTextForItem(const ui::MenuItem* item);
  // Widens to at least `width` (non-finite widths are ignored), never below the minimum.
  void adoptMenuWidth(double width);
  // Runs the item as a click does: a disabled item does nothing; an enabled
  // one closes its menu at once, then runs its action.
  void activateBoundMenuItem();

  ui::MenuItem* boundItem() const;
  ui::Label& checkLabel() const { return *check_; }
  ui::Label& titleLabel() const { return *title_; }
  ui::Label& shortcutLabel() const { return *shortcut_; }
  double minimumAdoptedWidth() const { return minimumAdoptedWidth_; }

 protected:
  void draw(ui::Graphics& g) override;
  void layout() override;
  void mouseUp(const ui::MouseEvent&) override;
  bool keyDown(const ui::KeyEvent& key) override;

 private:
  void fitWidthToTitle();
  void layoutActionChrome();
  void refreshActionAppearance();

  // What the last sync read; the same again (each controller view syncs
  // every row) leaves the row as it is.
  struct Synced {
    const ui::MenuItem* item = nullptr;
    std::string title, key, language;
    ui::ItemState state = ui::ItemState::Off;
    std::uint32_t modifiers = 0;
    bool enabled = false;
    ui::Rect frame;
    bool operator==(const Synced&) const = default;
  };

  std::weak_ptr<ui::MenuItem> boundItem_;
  std::shared_ptr<ui::Label> check_, title_;
  std::shared_ptr<KeyEquivalentLabel> shortcut_;
  double preferredWidth_;
  double minimumAdoptedWidth_;
  bool disabledAppearance_ = false;  // as last drawn
  std::optional<Synced> synced_;
};

class CorvaleSubmenuRootRow : public ui::View {
 public:
  CorvaleSubmenuRootRow(const std::string& title, bool opensLeft);

  void setTitle(const std::string& title);
  std::string title() const { return title_->text(); }
  void adoptMenuWidth(double width);
  void setOpensLeft(bool opensLeft);
  bool opensLeft() const { return opensLeft_; }
  void setSubmenuExpanded(bool expanded);
  bool submenuExpanded() const { return expanded_; }
  void setEnabledAppearance(bool enabled);
  bool enabledAppearance() const { return enabledAppearance_; }
  ui::ImageView& chevronView() const { return *chevron_; }
  ui::Label& titleLabel() const { return *title_; }

  // Never hit: the menu's own tracking opens the submenu.
  ui::View* hitTest(ui::Point) override { return nullptr; }

 protected:
  void draw(ui::Graphics& g) override;
  void layout() override;
  bool keyDown(const ui::KeyEvent& key) override;

 private:
  void refreshDisclosureImage();
  void layoutSubmenuChrome();
  void refreshAppearanceColors();

  bool opensLeft_;
  bool expanded_ = false;
  bool enabledAppearance_ = true;
  std::shared_ptr<ui::ImageView> chevron_;
  std::shared_ptr<ui::Label> title_;
  // The language and frame setTitle last laid the row out for; the same title
  // again with both unchanged leaves it (whatever else moves it lays it out).
  std::string titledLanguage_;
  ui::Rect titledFrame_;
};

// Free functions the menu code uses to give items their rows and refresh them.
void attachMenuActionRowView(const std::shared_ptr<ui::MenuItem>& item,
                             double preferredWidth = kDefaultActionRowWidth);
void attachCompactMenuActionRowView(const std::shared_ptr<ui::MenuItem>& item,
                                    double preferredWidth = kCompactActionRowWidth);
// Refreshes the item's action row (when it has one), then the volume row's value.
void syncMenuActionRowView(ui::MenuItem* item);
// The volume row's accessibility value: "On" unless its state is off.
void syncVolumeToggleAccessibilityValue(ui::MenuItem* item, ui::View* view);
// Marks the item whose row reports the volume toggle's value.
void markVolumeToggleItem(const std::shared_ptr<ui::MenuItem>& item);
void appendMenuActionRow(ui::Menu& menu, const std::shared_ptr<ui::MenuItem>& item);
// Tags the item with `action` (6 to 9), routes it to `perform` and appends it.
void appendUtilityMenuAction(ui::Menu& menu, const std::shared_ptr<ui::MenuItem>& item, int action,
                             std::function<void(ui::MenuItem&)> perform);
void attachSubmenuRootRowView(const std::shared_ptr<ui::MenuItem>& item, const std::string& title);
void syncSubmenuRootRowView(ui::MenuItem* item);

}  // namespace ostrel::menu
