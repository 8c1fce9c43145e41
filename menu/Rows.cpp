/*
 * Builds the two custom menu row views, measures and lays out their contents, and keeps them in
 * step with the menu items they stand for. The attach functions create a row, install it as the
 * item's view and run a first sync; later syncs find the row again through that view and copy the
 * item's state into it. Two function-local statics are shared across rows: the key handler and the
 * list of volume toggle items. A click on an action row ends menu tracking before the item's
 * action runs.
 */
#include "menu/Rows.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/Localization.h"
#include "platform/ui/TextBlock.h"

namespace ostrel::menu {

namespace {

// A bottom-left frame in a view of height `h` as the layer's top-left frame.
ui::Rect fromBottomLeft(const ui::Rect& r, double h) { return {r.x, h - r.y - r.height, r.width, r.height}; }

// Reflects a frame left to right within width `w`: in a row 280 wide, a check at x 6 that is 20
// wide moves to 280 - 26 = 254.
ui::Rect mirrored(const ui::Rect& r, double w) { return {w - (r.x + r.width), r.y, r.width, r.height}; }

// One handler serves both row classes and corvaleTryTrackingKeyEquivalent. It starts empty, so
// test it before calling: an empty std::function throws when invoked.
std::function<bool(const ui::KeyEvent&)>& trackingKeyHandler() {
  static std::function<bool(const ui::KeyEvent&)> handler;
  return handler;
}

// Weak references, so marking an item does not keep it alive; isVolumeToggleItem drops the dead
// entries.
std::vector<std::weak_ptr<ui::MenuItem>>& volumeToggleItems() {
  static std::vector<std::weak_ptr<ui::MenuItem>> items;
  return items;
}

bool isVolumeToggleItem(const ui::MenuItem* item) {
  auto& items = volumeToggleItems();
  // Prunes before comparing: an expired entry would lock to null, and the list would keep growing
  // as items are replaced.
  std::erase_if(items, [](const auto& weak) { return weak.expired(); });
  return std::any_of(items.begin(), items.end(),
                     [&](const auto& weak) { return weak.lock().get() == item; });
}

std::shared_ptr<ui::Label> makeLabel(ui::TextAlignment alignment) {
  auto label = std::make_shared<ui::Label>();
  label->setFont(ui::Font::menu());
  label->setAlignment(alignment);
  label->setLineBreak(ui::LineBreak::TruncateTail);
  label->setIgnoresMouse(true);
  return label;
}

double measured(const std::string& title) {
  return ui::textWidth(title.empty() ? std::string(" ") : title, ui::Font::menu());
}

}  // namespace

ui::Rect CorvaleMenuHighlightRect(const ui::Rect& bounds) {
  return bounds.intersection(bounds.inset(5, 1));
}

double CorvaleMenuHighlightCornerRadius() { return 6; }

ui::Color CorvaleMenuHighlightFillColor(ui::Appearance appearance) {
  return ui::semanticColor(ui::SemanticColor::Label, appearance).withAlpha(0.14);
}

void CorvaleDrawBrandMenuHighlight(ui::Graphics& g, const ui::Rect& bounds) {
  const ui::Rect r = CorvaleMenuHighlightRect(bounds);
  if (r.width < 1 || r.height < 1) return;
  g.fillRoundedRect(r, CorvaleMenuHighlightCornerRadius(), CorvaleMenuHighlightFillColor(g.appearance()));
}

double CorvaleMenuActionRowWidthForTitle(const std::string& title) {
  // A text of 250.3 gives 251 + 50 = 301; one of 200 gives 250 and so the default of 280. A width
  // that is not finite and positive also falls back to the default.
  const double w = measured(title);
  if (!std::isfinite(w) || w <= 0) return kDefaultActionRowWidth;
  return std::max(std::ceil(w) + 32 + 18, kDefaultActionRowWidth);
}

double submenuRowWidthForTitle(const std::string& title) {
  const double w = measured(title);
  if (!std::isfinite(w) || w <= 0) return kSubmenuRowMinimumWidth;
  return std::max(std::ceil(w) + 32 + 16, kSubmenuRowMinimumWidth);
}

void setTrackingKeyEquivalentHandler(std::function<bool(const ui::KeyEvent&)> handler) {
  trackingKeyHandler() = std::move(handler);
}

bool corvaleTryTrackingKeyEquivalent(const ui::KeyEvent& key) {
  const auto& handler = trackingKeyHandler();
  return handler && handler(key);
}

// ---- CorvaleMenuActionRow

CorvaleMenuActionRow::CorvaleMenuActionRow(const std::shared_ptr<ui::MenuItem>& item,
                                           double preferredWidth)
    : ui::View(ui::Rect{0, 0, std::max(std::isfinite(preferredWidth) ? preferredWidth : 0,
                                       kMinimumActionRowWidth),
                        kMenuRowHeight}),
      boundItem_(item),
      check_(makeLabel(ui::TextAlignment::Center)),
      title_(makeLabel(ui::TextAlignment::Left)),
      shortcut_(std::make_shared<KeyEquivalentLabel>()) {
  // Must be set before syncFromMenuItem, whose fitWidthToTitle reads preferredWidth_ as its floor.
  // frame() already holds the clamped value: a preferred width of 100 or a non-finite one has
  // become 132.
  preferredWidth_ = minimumAdoptedWidth_ = frame().width;
  if (item) title_->setText(item->title());
  addSubview(check_);
  addSubview(title_);
  addSubview(shortcut_);
  setAccessibilityRole(ui::AccessibilityRole::MenuItem);
  syncFromMenuItem();
}

KeyEquivalentLabel::KeyEquivalentLabel() {
  setFont(ui::Font::menu());
  setAlignment(ui::TextAlignment::Right);
  setLineBreak(ui::LineBreak::TruncateTail);
  setIgnoresMouse(true);
}

void KeyEquivalentLabel::draw(ui::Graphics& g) {
  static const std::string kControl = "⌃";
  if (text().rfind(kControl, 0) != 0) {
    ui::Label::draw(g);
    return;
  }
  // size() counts bytes, so this removes the whole multi-byte sign and not just its first byte.
  const std::string rest = text().substr(kControl.size());
  const ui::Font f = font();
  const ui::FontMetrics m = ui::fontMetrics(f);
  const double sign = ui::textWidth("⌥", f);
  const double restWidth = ui::textWidth(rest, f);
  const ui::Rect b = bounds();
  const bool fromLeft = alignment() == ui::TextAlignment::Left ||
                        (alignment() == ui::TextAlignment::Natural && !ui::isRightToLeft(rest));
  // Right aligned, the sign and the rest end together at the right edge: in bounds 72 wide from 0,
  // a sign of 12 and a rest of 20 start at 40. When they are wider than the bounds, x stays at the
  // left edge and the rest gets what width remains.
  const double x = fromLeft ? b.x : std::max(b.x, b.maxX() - sign - restWidth);
  // The line is centred in the bounds, as the text draws it.
  const double baseline = b.y + (b.height - (m.ascender + m.descender)) / 2 + m.ascender;
  const ui::Color c = textColor();
  ui::drawControlSign(g, x, sign, baseline, f, c);
  g.drawText(rest, ui::Rect{x + sign, b.y, std::max(0.0, b.maxX() - x - sign), b.height}, f, c,
             ui::TextAlignment::Left, true);
}

// The bound item wins over the enclosing one. The result is a raw pointer and the local lock ends
// on return, so a caller that needs the item to survive further calls must hold its own reference,
// as activateBoundMenuItem does.
ui::MenuItem* CorvaleMenuActionRow::boundItem() const {
  if (auto item = boundItem_.lock()) return item.get();
  return enclosingMenuItem();
}

std::string CorvaleMenuActionRow::shortcutTextForItem(const ui::MenuItem* item) {
  if (!item || item->keyEquivalent().empty()) return {};
  const std::uint32_t mask = item->keyEquivalentModifiers();
  std::string text;
  if (mask & ui::kModifierControl) text += "⌃";
  if (mask & ui::kModifierOption) text += "⌥";
  if (mask & ui::kModifierShift) text += "⇧";
  if (mask & ui::kModifierCommand) text += "⌘";
  const std::string& key = item->keyEquivalent();
  if (key == " ") return text + CRL("Space");
  // Only ASCII letters change; the bytes of multi-byte UTF-8 characters lie outside 'a' to 'z' and
  // pass through intact. With Shift and Command, "q" becomes "⇧⌘Q".
  std::string upper = key;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text + upper;
}

void CorvaleMenuActionRow::syncFromMenuItem() {
  // Falls back to the enclosing item when the bound one is null or gone, and binds to it for later
  // syncs. Without either, the row keeps its content.
  ui::MenuItem* item = boundItem_.lock().get();
  if (!item) {
    item = enclosingMenuItem();
    if (!item) return;
    boundItem_ = item->shared_from_this();
  }
  // The language is compared too because "Space" is localised and the text direction changes the
  // layout; the frame is, so that a resize from outside causes a new fit.
  Synced now{item,         item->title(),   item->keyEquivalent(), CRActiveLanguageCode(),
              item->state(), item->keyEquivalentModifiers(), item->isEnabled(), frame()};
  if (synced_ && *synced_ == now) return;
  const ui::Rect before = frame();
  const bool wasDisabled = disabledAppearance_;
  title_->setText(item->title());
  setAccessibilityLabel(title_->text());
  switch (item->state()) {
    case ui::ItemState::On: check_->setText("✓"); break;
    case ui::ItemState::Mixed: check_->setText("−"); break;
    default: check_->setText(""); break;
  }
  shortcut_->setText(shortcutTextForItem(item));
  // The shortcut text must be set by now: the fit and the layout both reserve its column only when
  // it is not empty.
  fitWidthToTitle();
  layoutActionChrome();
  refreshActionAppearance();
  // Every view the controller publishes syncs every row: the labels draw
  // their own changes, the row only a new size or enabled state.
  if (frame() != before || disabledAppearance_ != wasDisabled) setNeedsDisplay();
  // Fitting may have widened the row, so the frame is stored as it stands now; with the earlier
  // one the next identical sync would not match and would repeat the work.
  now.frame = frame();
  synced_ = std::move(now);
}

// A title of 200 with a shortcut needs 200 + 32 + 4 + 72 + 18 = 326; without one it needs 254,
// which a preferred width of 280 overrides. The frame only grows here; after a shorter title,
// adoptMenuWidth can narrow it to the new minimum.
void CorvaleMenuActionRow::fitWidthToTitle() {
  const double t = ui::textWidth(title_->text(), title_->font());
  const double s = shortcut_->text().empty() ? 0 : 72;
  minimumAdoptedWidth_ = std::max(preferredWidth_, std::ceil(t) + 32 + 4 + s + 18);
  if (minimumAdoptedWidth_ > frame().width + 0.5) setFrameSize({minimumAdoptedWidth_, frame().height});
}

void CorvaleMenuActionRow::adoptMenuWidth(double width) {
  const double target =
      std::isfinite(width) ? std::max(minimumAdoptedWidth_, width) : minimumAdoptedWidth_;
  // Below half a point of difference the size stays and no redraw is requested, but the labels
  // still get their frames again.
  if (std::fabs(target - frame().width) < 0.5) {
    layoutActionChrome();
    return;
  }
  setFrameSize({target, frame().height});
  layoutActionChrome();
  setNeedsDisplay();
}

void CorvaleMenuActionRow::layoutActionChrome() {
  const double w = bounds().width, h = bounds().height;
  // In a row 280 wide the shortcut spans 194 to 266 and the title 32 to 190. Without a shortcut
  // its column has width 0 and the title reaches 262. The title keeps at least 1 point in a row
  // too narrow for it.
  const double s = shortcut_->text().empty() ? 0 : 72;
  ui::Rect check{6, (h - 18) / 2, 20, 18};
  ui::Rect shortcut{w - s - 14, (h - 19) / 2, s, 19};
  ui::Rect title{32, (h - 19) / 2, std::max(w - 32 - s - 18, 1.0), 19};
  const bool rtl = CRActiveLanguageIsRightToLeft();
  // The frames are worked out for left-to-right and then mirrored, so the text alignments below
  // have to swap as well.
  if (rtl) {
    check = mirrored(check, w);
    shortcut = mirrored(shortcut, w);
    title = mirrored(title, w);
  }
  check_->setFrame(fromBottomLeft(check, h));
  shortcut_->setFrame(fromBottomLeft(shortcut, h));
  title_->setFrame(fromBottomLeft(title, h));
  title_->setAlignment(rtl ? ui::TextAlignment::Right : ui::TextAlignment::Left);
  shortcut_->setAlignment(rtl ? ui::TextAlignment::Left : ui::TextAlignment::Right);
}

// syncFromMenuItem compares disabledAppearance_ to decide on a redraw, so it has to change
// together with the colours. With no item the row looks enabled.
void CorvaleMenuActionRow::refreshActionAppearance() {
  const ui::MenuItem* item = boundItem();
  const bool disabled = item && !item->isEnabled();
  disabledAppearance_ = disabled;
  check_->setTextColor(disabled ? ui::SemanticColor::DisabledText : ui::SemanticColor::Label);
  title_->setTextColor(disabled ? ui::SemanticColor::DisabledText : ui::SemanticColor::Label);
  shortcut_->setTextColor(disabled ? ui::SemanticColor::DisabledText : ui::SemanticColor::TertiaryLabel);
}

// The highlight is read from the enclosing item, the colours from the bound one. Refreshing them
// here picks up an enabled flag that changed without a sync.
void CorvaleMenuActionRow::draw(ui::Graphics& g) {
  if (ui::MenuItem* item = enclosingMenuItem(); item && item->isHighlighted())
    CorvaleDrawBrandMenuHighlight(g, bounds());
  refreshActionAppearance();
}

void CorvaleMenuActionRow::layout() { layoutActionChrome(); }

void CorvaleMenuActionRow::mouseUp(const ui::MouseEvent&) { activateBoundMenuItem(); }

// The row itself reacts to no key: with no handler set, or one that declines, the result is false.
bool CorvaleMenuActionRow::keyDown(const ui::KeyEvent& key) {
  const auto& handler = trackingKeyHandler();
  return handler && handler(key);
}

void CorvaleMenuActionRow::activateBoundMenuItem() {
  ui::MenuItem* item = boundItem();
  if (!item || !item->isEnabled()) return;
  // Keep the item alive across the close.
  auto keep = item->shared_from_this();
  // Checked before the close, so choosing an item without an action leaves the menu open.
  if (!item->hasAction()) return;
  // A choice closes the whole menu, not only the submenu it was made in.
  ui::Menu* top = item->menu();
  while (top && top->supermenu()) top = top->supermenu();
  if (top) top->cancelTracking();
  item->performAction();
}

// ---- CorvaleSubmenuRootRow

CorvaleSubmenuRootRow::CorvaleSubmenuRootRow(const std::string& title, bool opensLeft)
    : ui::View(ui::Rect{0, 0, submenuRowWidthForTitle(title), kMenuRowHeight}),
      opensLeft_(opensLeft),
      chevron_(std::make_shared<ui::ImageView>()),
      title_(makeLabel(ui::TextAlignment::Left)) {
  chevron_->setIgnoresMouse(true);
  title_->setText(title);
  addSubview(chevron_);
  addSubview(title_);
  refreshDisclosureImage();
  layoutSubmenuChrome();
  // The pointer reaches the menu itself, which opens the submenu.
  setIgnoresMouse(true);
  setAccessibilityRole(ui::AccessibilityRole::MenuItem);
  setAccessibilityLabel(title);
  refreshAppearanceColors();
}

// The constructor does not fill titledFrame_ or titledLanguage_, so the first call runs the whole
// layout even for the same title.
void CorvaleSubmenuRootRow::setTitle(const std::string& title) {
  std::string language = CRActiveLanguageCode();
  if (title == title_->text() && frame() == titledFrame_ && language == titledLanguage_) return;
  title_->setText(title);
  setAccessibilityLabel(title);
  const double w = submenuRowWidthForTitle(title);
  // Only widens; after a shorter title the frame stays until adoptMenuWidth sets a smaller target.
  // titledFrame_ is taken after this step, so the same title again returns early.
  if (w > frame().width) setFrameSize({w, frame().height});
  layoutSubmenuChrome();
  titledLanguage_ = std::move(language);
  titledFrame_ = frame();
}

void CorvaleSubmenuRootRow::adoptMenuWidth(double width) {
  // The minimum is measured afresh from the current title: one needing 210 in a menu of 280 gives
  // 280, and a non-finite width gives 210.
  double target = submenuRowWidthForTitle(title_->text());
  if (std::isfinite(width)) target = std::max(target, width);
  if (std::fabs(target - frame().width) < 0.5) {
    layoutSubmenuChrome();
    return;
  }
  setFrameSize({target, frame().height});
  layoutSubmenuChrome();
  setNeedsDisplay();
}

// A change of side needs another symbol and a redraw; the layout runs either way.
void CorvaleSubmenuRootRow::setOpensLeft(bool opensLeft) {
  if (opensLeft != opensLeft_) {
    opensLeft_ = opensLeft;
    refreshDisclosureImage();
    setNeedsDisplay();
  }
  layoutSubmenuChrome();
}

void CorvaleSubmenuRootRow::setSubmenuExpanded(bool expanded) {
  if (expanded == expanded_) return;
  expanded_ = expanded;
  refreshDisclosureImage();
  setNeedsDisplay();
}

void CorvaleSubmenuRootRow::setEnabledAppearance(bool enabled) {
  enabledAppearance_ = enabled;
  refreshAppearanceColors();
}

void CorvaleSubmenuRootRow::refreshAppearanceColors() {
  const auto colour = enabledAppearance_ ? ui::SemanticColor::Label : ui::SemanticColor::DisabledText;
  title_->setTextColor(colour);
  chevron_->setTint(colour);
  // A disabled chevron is dimmed twice, by its tint and by this alpha.
  chevron_->setAlpha(enabledAppearance_ ? 1.0 : 0.45);
}

void CorvaleSubmenuRootRow::refreshDisclosureImage() {
  // The layer draws its own fallback when the theme lacks the chevron.
  ui::Image image = ui::symbolImage(opensLeft_ ? "chevron.left" : "chevron.right", 11,
                                    ui::FontWeight::Semibold);
  image.setTemplate(true);
  chevron_->setImage(image);
}

// opensLeft_ decides the chevron's side and the language only the title's alignment, so nothing is
// mirrored here as it is in the action row. With the chevron on the left of a row 280 wide, it
// spans 10 to 27 and the title 32 to 264.
void CorvaleSubmenuRootRow::layoutSubmenuChrome() {
  const double w = bounds().width, h = bounds().height;
  title_->setAlignment(CRActiveLanguageIsRightToLeft() ? ui::TextAlignment::Right
                                                       : ui::TextAlignment::Left);
  double titleWidth;
  ui::Rect chevron;
  if (opensLeft_) {
    chevron = {10, (h - 16) / 2, 17, 16};
    chevron_->setImageAlignmentLeft(true);
    titleWidth = w - 32 - 16;
  } else {
    chevron = {std::max(w - 16 - 17, 32.0), (h - 16) / 2, 17, 16};
    chevron_->setImageAlignmentLeft(false);
    titleWidth = w - 32 - 4;
  }
  chevron_->setFrame(fromBottomLeft(chevron, h));
  title_->setFrame(fromBottomLeft({32, (h - 19) / 2, std::max(titleWidth, 1.0), 19}, h));
}

void CorvaleSubmenuRootRow::draw(ui::Graphics& g) {
  if (ui::MenuItem* item = enclosingMenuItem(); item && item->isHighlighted())
    CorvaleDrawBrandMenuHighlight(g, bounds());
  refreshAppearanceColors();
}

void CorvaleSubmenuRootRow::layout() { layoutSubmenuChrome(); }

// Uses the same handler as the action rows, so a key is treated alike whichever kind of row
// receives it.
bool CorvaleSubmenuRootRow::keyDown(const ui::KeyEvent& key) {
  const auto& handler = trackingKeyHandler();
  return handler && handler(key);
}

// ---- free functions

void attachMenuActionRowView(const std::shared_ptr<ui::MenuItem>& item, double preferredWidth) {
  if (!item) return;
  // The view has to be installed before the sync, which finds the row through item->view(). A
  // second call replaces the earlier row.
  item->setView(std::make_shared<CorvaleMenuActionRow>(item, preferredWidth));
  syncMenuActionRowView(item.get());
}

void attachCompactMenuActionRowView(const std::shared_ptr<ui::MenuItem>& item, double preferredWidth) {
  attachMenuActionRowView(item, preferredWidth);
}

void syncMenuActionRowView(ui::MenuItem* item) {
  if (!item) return;
  // An item with no view, or with another kind such as a submenu root row, is left alone.
  auto* row = dynamic_cast<CorvaleMenuActionRow*>(item->view());
  if (!row) return;
  row->syncFromMenuItem();
  syncVolumeToggleAccessibilityValue(item, row);
}

// Marking writes no value itself: an item marked after its row was attached has none until it is
// synced again. Marking twice adds a second entry, which does not change the lookup.
void markVolumeToggleItem(const std::shared_ptr<ui::MenuItem>& item) {
  if (item) volumeToggleItems().push_back(item);
}

void syncVolumeToggleAccessibilityValue(ui::MenuItem* item, ui::View* view) {
  if (!item || !view || !isVolumeToggleItem(item)) return;
  // A mixed state counts as on.
  view->setAccessibilityValue(item->state() != ui::ItemState::Off ? CRL("On") : CRL("Off"));
}

void appendMenuActionRow(ui::Menu& menu, const std::shared_ptr<ui::MenuItem>& item) {
  attachMenuActionRowView(item, kDefaultActionRowWidth);
  menu.addItem(item);
}

void appendUtilityMenuAction(ui::Menu& menu, const std::shared_ptr<ui::MenuItem>& item, int action,
                             std::function<void(ui::MenuItem&)> perform) {
  // The item must not be null: it is used here before the null check in attachMenuActionRowView.
  item->setTag(action);
  item->setAction(std::move(perform));
  appendMenuActionRow(menu, item);
}

void attachSubmenuRootRowView(const std::shared_ptr<ui::MenuItem>& item, const std::string& title) {
  if (!item) return;
  // The item takes the title first because the sync below copies the item's title back into the
  // row; otherwise the row would show the item's former title. The chevron starts on the left
  // until setOpensLeft changes it.
  item->setTitle(title);
  item->setView(std::make_shared<CorvaleSubmenuRootRow>(title, true));
  syncSubmenuRootRowView(item.get());
}

void syncSubmenuRootRowView(ui::MenuItem* item) {
  if (!item) return;
  auto* row = dynamic_cast<CorvaleSubmenuRootRow*>(item->view());
  if (!row) return;
  row->setTitle(item->title());
  row->setEnabledAppearance(item->isEnabled());
}

}  // namespace ostrel::menu
