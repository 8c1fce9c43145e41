// Controls of forms and panels beyond View.h: tool tips on any view, a
// borderless link button, a pop-up of titled items that carry a code and may
// be separated, and the layout direction of a view's own controls. Main
// thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/View.h"

namespace ostrel::ui {

// The help text shown when the pointer rests on the view; empty clears it.
void setToolTip(View& view, const std::string& toolTip);
std::string toolTip(const View& view);

// Lays the view's own controls (and those inside it) out right to left.
void setLayoutRightToLeft(View& view, bool rightToLeft);
bool isLayoutRightToLeft(const View& view);

// A borderless push button whose title is drawn in the link colour.
class LinkButton : public View {
 public:
  explicit LinkButton(std::string title = {}, Font font = Font::system(13, FontWeight::Medium));
  void setTitle(const std::string& title);
  std::string title() const;
  void setFont(const Font& font);
  // The title's colour instead of the link colour.
  void setTextColor(Color color);
  // The size the title needs.
  Size fittingSize() const;
  void setAction(std::function<void(LinkButton&)> action);
  // Clicks it (as a user would, when enabled).
  void performClick();
};

// A pop-up button whose items carry an optional code; separators are items
// without a title that cannot be chosen.
class ItemPopUpButton : public PopUpButton {
 public:
  ItemPopUpButton();
  void addItem(const std::string& title, std::optional<std::string> code = std::nullopt);
  void addSeparator();
  int itemCount() const;
  std::string itemTitle(int index) const;
  // The item's code; nothing for an item without one or a bad index.
  std::optional<std::string> itemCode(int index) const;
  bool isSeparator(int index) const;
  // Chooses `index` as the user would: selects it and runs the action.
  void chooseItem(int index);
};

}  // namespace ostrel::ui
