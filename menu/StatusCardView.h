// The status card: the last row of the status menu, a translucent rounded card
// 360 pt wide with the status, the interface and a details text beside a
// coloured indicator. It sizes itself to the details. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/View.h"

namespace ostrel::menu {

inline constexpr double kStatusCardWidth = 360;
inline constexpr double kStatusCardMinimumHeight = 86;

class CorvaleStatusCardView : public ui::View {
 public:
  // Shows "Starting …", interface "-", pending.
  explicit CorvaleStatusCardView(const ui::Rect& frame = {0, 0, kStatusCardWidth, kStatusCardMinimumHeight});

  // Replaces the three texts and the indicator; returns the card's new height.
  double updateWithStatus(const std::string& status, const std::string& interface,
                          const std::string& details, bool active, bool pending, bool muted = false);
  // A Command-click runs it; any other click is swallowed.
  void setCommandClickHandler(std::function<void()> handler);

  const std::string& indicatorSymbolName() const { return indicatorSymbolName_; }
  const ui::ImageView& indicatorViewForTesting() const { return *indicator_; }
  ui::Label& statusLabel() const { return *status_; }
  ui::Label& interfaceLabel() const { return *interface_; }
  ui::Label& detailsLabel() const { return *details_; }
  ui::Rect statusCardBackdropRect() const { return bounds().inset(8, 5); }
  ui::Color statusCardStrokeColor(ui::Appearance appearance) const;
  ui::Color indicatorTint(ui::Appearance appearance) const;

  ui::View* hitTest(ui::Point point) override;

 protected:
  void mouseDown(const ui::MouseEvent& event) override;

 private:
  void updateIndicatorActive(bool active, bool pending);
  double layoutStatusCardForDetails(const std::string& details);

  std::shared_ptr<ui::CardView> backdrop_;
  std::shared_ptr<ui::View> stroke_;  // the outline, above the backdrop
  std::shared_ptr<ui::ImageView> indicator_;
  std::shared_ptr<ui::Label> status_, interface_, details_;
  bool active_ = false, pending_ = false, muted_ = false;
  std::string indicatorSymbolName_;
  // What the last update showed; the same again (each controller view updates
  // the card) returns its height and leaves the card as it is.
  struct Shown {
    std::string status, interface, details, language;
    bool active = false, pending = false, muted = false;
    ui::Rect frame;
    bool operator==(const Shown&) const = default;
  };
  std::optional<Shown> shown_;
  double shownHeight_ = 0;
  std::function<void()> commandClickHandler_;
};

}  // namespace ostrel::menu
