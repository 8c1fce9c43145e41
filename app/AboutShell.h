// The About panel's and the uninstall's view of the application delegate:
// the delegate's state and services they use, nothing more.
#pragma once

#include "panels/AboutPanel.h"
#include "panels/Uninstall.h"

namespace ostrel::app {

class OstrelAppDelegate;

class AboutShell final : public panels::AboutHost, public panels::UninstallHost {
 public:
  explicit AboutShell(OstrelAppDelegate& delegate) : delegate_(delegate) {}

  // ---- both
  bool shuttingDown() const override;
  bool introductionWindowExists() const override;
  diagnostics::Diagnostics* diagnostics() const override;

  // ---- panels::AboutHost
  bool terminationStarted() const override;
  bool showTooltips() const override;
  bool automaticUpdateCheckEnabled() const override;
  void setAutomaticUpdateCheck(bool enabled) override;
  std::optional<ui::Rect> statusItemWindowFrame() const override;
  std::optional<ui::Rect> statusCardWindowFrame() const override;
  void cancelMenuTracking() override;
  void bringIntroductionForward() override;
  std::optional<controller::View> lastSnapshotView() const override;
  void uninstallCorvale() override;

  // ---- panels::UninstallHost
  std::string runningBundlePath() const override;
  void closeIntroductionForQuit() override;
  void clearOnboardingUserContext() override;
  void recordSupportEvent(const controller::Event& event) override;
  int runDestructiveConfirmation(const std::string& title, const std::string& message, const std::string& action,
                                 const std::string& cancel) override;

 private:
  OstrelAppDelegate& delegate_;
};

}  // namespace ostrel::app
