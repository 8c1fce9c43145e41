// One output pair of the Output Pair submenu as a row: check, name, a
// maximum-level slider with its percent, a balance dial with its pan label and
// the pair's shortcut. The row knows nothing of settings or the controller:
// what it does leaves through six handlers. Geometry is given bottom-left as
// designed and converted to the layer's top-left frames here. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "menu/Rows.h"
#include "platform/dispatch/Clock.h"
#include "platform/ui/View.h"

namespace ostrel::menu {

// The pan label of a balance ("C", "L12", "R40"), NUL-terminated and cut to
// `size` bytes; nothing for a null buffer or size 0.
void formatPanLabel(float balance, char* buffer, std::size_t size);

}  // namespace ostrel::menu

namespace ostrel::menu {

inline constexpr double kOutputPairRowMinimumWidth = 490;
inline constexpr double kOutputPairRowHeight = 29;

// The narrowest output pair row.
double CorvaleOutputPairMenuRowMinWidth();

// The help text of a pair row (`name` is the pair's base text).
std::string CorvaleOutputPairHelpText(const std::string& name, bool hasShortcut, char shortcut,
                                      std::uint64_t pairCount);

struct CorvaleOutputPairMenuRowSpec {
  std::optional<std::string> title;     // the user's name, else the channel text
  std::optional<std::string> channels;  // "Outputs 1-2"
  std::optional<std::string> shortcut;  // "⌃⌥⌘1"; empty for none
  bool selected = false;
  std::int64_t ceilingPercent = 100;  // clamped to 0..100
  bool savingCeiling = false;         // the slider starts disabled
  float balance = 0;                  // -1 left .. +1 right
};

// The small maximum-level slider, 0..100, always left to right.
class CorvaleOutputPairCeilingSlider : public ui::View {
 public:
  explicit CorvaleOutputPairCeilingSlider(const ui::Rect& frame);

  double value() const { return value_; }
  void setValue(double value);
  std::int64_t roundedValue() const;

  // A drag of the knob is under way (it holds the menu's rebuilds off).
  bool dragActive() const { return dragActive_; }
  void setPreviewHandler(std::function<void(std::int64_t)> handler) { previewHandler_ = std::move(handler); }
  void setCommitHandler(std::function<void(std::int64_t)> handler) { commitHandler_ = std::move(handler); }
  // Runs at the start of a drag, on each live change while set, and on each key step.
  const std::function<void()>& interactionBlock() const { return interactionBlock_; }
  void setInteractionBlock(std::function<void()> block) { interactionBlock_ = std::move(block); }

  void noteInteraction();
  // A key step: previews and commits the new value (nothing at the ends).
  void adjustCommittedPercentBy(std::int64_t delta);
  // Ends an active drag with its one commit.
  void finishDragAndCommit();
  // Ends an active drag restoring the value at its start (previewed, not committed).
  bool cancelActiveDrag();
  bool accessibilityPerformIncrement();
  bool accessibilityPerformDecrement();
  // Arrows step by one, Escape cancels a drag; true when taken.
  bool keyDown(const ui::KeyEvent& key) override;

 protected:
  void draw(ui::Graphics& g) override;
  void mouseDown(const ui::MouseEvent& event) override;
  void mouseDragged(const ui::MouseEvent& event) override;
  void mouseUp(const ui::MouseEvent& event) override;

 private:
  double valueAt(ui::Point point) const;
  void previewChanged();
  void refreshAccessibilityValue();

  std::function<void(std::int64_t)> previewHandler_;
  std::function<void(std::int64_t)> commitHandler_;
  std::function<void()> interactionBlock_;
  double value_ = 0;
  bool dragActive_ = false;
  std::int64_t frozenCommittedPercent_ = 0;  // the value when the drag began
};

// The balance dial with its pan label. A drag pans (30 pt of travel cover
// half the range); a double click centres.
class CorvaleOutputPairBalancePivot : public ui::View {
 public:
  explicit CorvaleOutputPairBalancePivot(const ui::Rect& frame);

  float balance() const { return balance_; }
  // A non-finite value becomes 0, then clamped to -1..1.
  void setBalance(float balance);
  void setChromeHighlighted(bool highlighted);
  bool chromeHighlighted() const { return chromeHighlighted_; }
  void setValueLabelTextColor(ui::SemanticColor color);
  ui::Label& valueLabel() const { return *valueLabel_; }
  ui::Rect knobRect() const;
  bool dragging() const { return dragging_; }

  void setPreviewHandler(std::function<void(float)> handler) { previewHandler_ = std::move(handler); }
  void setCommitHandler(std::function<void(float)> handler) { commitHandler_ = std::move(handler); }

  void publishBalance(float balance, bool commit);
  float balanceFromDragPoint(ui::Point point) const;

 protected:
  void draw(ui::Graphics& g) override;
  void layout() override;
  void mouseDown(const ui::MouseEvent& event) override;
  void mouseDragged(const ui::MouseEvent& event) override;
  void mouseUp(const ui::MouseEvent& event) override;

 private:
  void refreshValueLabel();

  std::function<void(float)> previewHandler_;
  std::function<void(float)> commitHandler_;
  std::shared_ptr<ui::Label> valueLabel_;
  bool dragging_ = false;
  float dragStartBalance_ = 0;
  ui::Point dragStartPoint_{};
  bool chromeHighlighted_ = false;
  float balance_ = 0;
};

class CorvaleOutputPairMenuRow : public ui::View {
 public:
  // Null for a null spec.
  static std::shared_ptr<CorvaleOutputPairMenuRow> create(const CorvaleOutputPairMenuRowSpec* spec);
  explicit CorvaleOutputPairMenuRow(const CorvaleOutputPairMenuRowSpec& spec);
  ~CorvaleOutputPairMenuRow() override;

  // Widens to max(490, width); only lays out again when within 0.5 pt.
  void adoptMenuWidth(double width);
  // The settled ceiling; the slider follows unless a drag holds it.
  void updateCeilingPresentation(std::int64_t percent, bool savingCeiling);
  void updateBalancePresentation(float balance);
  std::int64_t presentedCeilingPercent() const { return committedPercent_; }
  void updatePercentLabel(std::int64_t percent);
  std::function<void()> ceilingInteractionBlock() const;
  void setCeilingInteractionBlock(std::function<void()> block);

  // Ends the menu's tracking and runs the selection handler.
  void commitSingleClick();
  void cancelPendingSingleClick();
  bool singleClickPending() const { return static_cast<bool>(pendingClick_); }
  bool accessibilityPerformPress();
  // The clock of the delayed single click (the default clock when null).
  void setClock(std::shared_ptr<dispatch::Clock> clock) { clock_ = std::move(clock); }

  void setSelectionHandler(std::function<void()> handler) { selectionHandler_ = std::move(handler); }
  void setRenameHandler(std::function<void()> handler) { renameHandler_ = std::move(handler); }
  void setCeilingPreviewHandler(std::function<void(std::int64_t)> handler) { ceilingPreviewHandler_ = std::move(handler); }
  void setCeilingCommitHandler(std::function<void(std::int64_t)> handler) { ceilingCommitHandler_ = std::move(handler); }
  void setBalancePreviewHandler(std::function<void(float)> handler) { balancePreviewHandler_ = std::move(handler); }
  void setBalanceCommitHandler(std::function<void(float)> handler) { balanceCommitHandler_ = std::move(handler); }

  ui::Label& checkmarkLabel() const { return *checkmark_; }
  ui::Label& titleLabel() const { return *title_; }
  ui::Label& percentLabel() const { return *percent_; }
  ui::Label& shortcutLabel() const { return *shortcut_; }
  CorvaleOutputPairCeilingSlider& ceilingSlider() const { return *slider_; }
  CorvaleOutputPairBalancePivot& balancePivot() const { return *pivot_; }

 protected:
  void draw(ui::Graphics& g) override;
  void layout() override;
  void mouseDown(const ui::MouseEvent& event) override;
  bool keyDown(const ui::KeyEvent& key) override;

 private:
  void layoutOutputPairChrome();
  void applyRowChromeHighlighted(bool highlighted, bool enabled);
  void endMenuTracking();

  std::function<void()> selectionHandler_;
  std::function<void()> renameHandler_;
  std::function<void(std::int64_t)> ceilingPreviewHandler_;
  std::function<void(std::int64_t)> ceilingCommitHandler_;
  std::function<void(float)> balancePreviewHandler_;
  std::function<void(float)> balanceCommitHandler_;
  std::shared_ptr<ui::Label> checkmark_, title_, percent_;
  std::shared_ptr<KeyEquivalentLabel> shortcut_;
  std::shared_ptr<CorvaleOutputPairCeilingSlider> slider_;
  std::shared_ptr<CorvaleOutputPairBalancePivot> pivot_;
  std::int64_t committedPercent_ = 100;
  std::shared_ptr<bool> pendingClick_;  // the scheduled single click's cancel flag
  std::shared_ptr<dispatch::Clock> clock_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ostrel::menu
