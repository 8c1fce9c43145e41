// The About panel's and the uninstall's view of the application delegate:
// the delegate's state and services they use, nothing more.
#pragma once

#include <memory>

#include "panels/AboutPanel.h"
#include "panels/Uninstall.h"
#include "platform/foundation/NotificationCenter.h"

namespace ostrel::desktop {
class Opener;
}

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

// The About panel and the uninstall, made on first use (never without a user
// interface), and the update check consent the panel shows. Main thread.
class AboutPanels {
 public:
  AboutPanels(OstrelAppDelegate& delegate, std::shared_ptr<desktop::Opener> opener, bool userInterface);
  ~AboutPanels();
  AboutPanels(const AboutPanels&) = delete;
  AboutPanels& operator=(const AboutPanels&) = delete;

  // The panel's texts follow a language change.
  void followLanguage();
  panels::AboutPanel* panel();
  panels::AboutPanel* existingPanel() const { return panel_.get(); }
  panels::Uninstall* uninstall();
  bool uninstallWindowActive() const;
  bool automaticUpdateCheckEnabled() const { return automaticUpdateCheck_; }
  // The consent in force changed: the panel shows it.
  void automaticUpdateCheckChanged(bool enabled);

 private:
  AboutShell shell_;
  std::shared_ptr<desktop::Opener> opener_;
  bool userInterface_;
  bool automaticUpdateCheck_ = false;
  foundation::NotificationCenter::Token languageToken_ = 0;
  std::unique_ptr<panels::AboutPanel> panel_;
  std::unique_ptr<panels::Uninstall> uninstall_;
};

}  // namespace ostrel::app
