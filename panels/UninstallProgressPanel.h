// The small floating panel that follows an uninstall: three steps with a bar,
// or a failure message with a Close button. Driven with ready-made texts and
// a right-to-left flag. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/BoxLayout.h"
#include "platform/ui/KeyPanel.h"

namespace ostrel::panels {

// The bar's value for a step: the share of completed steps (k / t with t the
// total, 1 below 2; k = t above the total, 0 below step 2, else step - 1).
double uninstallProgressValue(long step, long total);
// The bar's track: the bounds' full width, 6 points high, centred vertically.
ui::Rect uninstallProgressTrack(const ui::Rect& bounds);
// The filled part of the track, anchored left, or right when right to left.
ui::Rect uninstallProgressFill(const ui::Rect& bounds, double value, double minimum, double maximum,
                               bool rightToLeft);

// The uninstall panel's window: key only while allowed, never main.
class CRUninstallProgressWindow : public ui::KeyPanel {
 public:
  using ui::KeyPanel::KeyPanel;
};

// A determinate bar drawn as a rounded track with an accent fill.
class CRUninstallAccentProgressIndicator : public ui::View {
 public:
  CRUninstallAccentProgressIndicator();
  void setRange(double minimum, double maximum);
  void setValue(double value);
  double value() const { return value_; }
  void setRightToLeft(bool rightToLeft);
  bool isRightToLeft() const { return rightToLeft_; }

 protected:
  void draw(ui::Graphics& g) override;

 private:
  double minimum_ = 0, maximum_ = 1, value_ = 0;
  bool rightToLeft_ = false;
};

class CRUninstallProgressPanel {
 public:
  CRUninstallProgressPanel();
  ~CRUninstallProgressPanel();
  CRUninstallProgressPanel(const CRUninstallProgressPanel&) = delete;
  CRUninstallProgressPanel& operator=(const CRUninstallProgressPanel&) = delete;

  // Shows step `step` of `total`; never takes the keyboard.
  void showStep(long step, long total, const std::string& title, const std::string& text,
                const std::string& counter, const std::optional<std::string>& note, bool rightToLeft);
  // Shows the failure message and takes the keyboard, so Return presses Close.
  void showFailureTitle(const std::string& title, const std::string& message, const std::string& closeTitle,
                        bool rightToLeft);
  void dismiss();
  // The window exists and is on screen.
  bool isPresenting() const;
  // The Close button.
  void closePressed();
  // Keeps a space and a following "…" together (a no-break space).
  static std::string keepEllipsisAttached(const std::string& text);

  // For tests: the window, and the views of what it shows.
  CRUninstallProgressWindow* panel() const { return panel_.get(); }
  CRUninstallAccentProgressIndicator* bar() const { return bar_.get(); }
  ui::Button* closeButton() const { return closeButton_.get(); }
  ui::ImageView* icon() const { return icon_.get(); }
  const std::vector<std::shared_ptr<ui::Label>>& labels() const { return labels_; }

 private:
  void makePanel();
  std::shared_ptr<ui::BoxStack> rowWithTexts(const std::vector<std::shared_ptr<ui::View>>& views,
                                             bool rightToLeft);
  std::shared_ptr<ui::View> rootWithContent(std::shared_ptr<ui::BoxStack> row);
  void present(std::shared_ptr<ui::View> root, const std::string& title);
  std::shared_ptr<ui::Label> progressLabel(const std::string& text, ui::SemanticColor color, bool rightToLeft,
                                           double size, ui::FontWeight weight);

  std::unique_ptr<CRUninstallProgressWindow> panel_;
  std::shared_ptr<ui::View> root_;
  std::shared_ptr<ui::BoxStack> row_;
  std::shared_ptr<CRUninstallAccentProgressIndicator> bar_;
  std::shared_ptr<ui::Button> closeButton_;
  std::shared_ptr<ui::ImageView> icon_;
  std::vector<std::shared_ptr<ui::Label>> labels_;
  ui::Image iconImage_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ostrel::panels
