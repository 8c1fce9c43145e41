// The application delegate as the update offer sees it: the presentation
// facts, the display gates, the menu's state, the onboarding's, the leaving
// flags, the on-screen notice, URL opening and the status menu's rows.
#pragma once

#include "updates/UpdateOffer.h"

namespace ostrel::app {

class OstrelAppDelegate;

class DelegateUpdateHost final : public updates::UpdateOfferHost {
 public:
  explicit DelegateUpdateHost(OstrelAppDelegate& delegate) : delegate_(delegate) {}

  void fillPresentationSlotFacts(menu::DeviceOnboardingFacts& facts) override;
  bool mayPresentOSD(const std::string& title, const std::string& reason) override;
  bool mayPresentBackgroundOSD(const std::string& title, const std::string& reason) override;
  bool mainMenuIsTracking() const override;
  bool deviceOnboardingPending() const override;
  bool onboardingWindowVisible() const override;
  bool appIsLeaving() const override;
  bool shuttingDown() const override;
  void showOSDNotice(const std::string& title, const std::string& detail) override;
  void openURL(const std::string& url) override;
  void automaticUpdateCheckChanged(bool enabled) override;
  void attachMenuActionRowView(const std::shared_ptr<ui::MenuItem>& item, double width) override;
  void syncMenuActionRowView(ui::MenuItem* item) override;

 private:
  OstrelAppDelegate& delegate_;
};

}  // namespace ostrel::app
