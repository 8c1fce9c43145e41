// The application delegate as the introduction's application side sees it:
// each call forwarded to the delegate, its status menu, its About panel or
// its update checker. Main thread only (the control-queue post excepted).
#pragma once

#include "onboarding/AppServices.h"

namespace ostrel::app {

// A forward declaration is enough here, since the header only binds and stores a reference; code
// that calls into the delegate needs the full type.
class OstrelAppDelegate;

// Its one data member is the delegate reference, so it keeps no cached copy of any answer. Each
// method is marked override, so a signature changed in AppServices fails to compile here.
class DelegateOnboardingServices final : public onboarding::AppServices {
 public:
  // Takes no ownership: the delegate has to outlive this object.
  explicit DelegateOnboardingServices(OstrelAppDelegate& delegate) : delegate_(delegate) {}

  bool shuttingDown() const override;
  bool terminationStarted() const override;
  bool uninstallInProgress() const override;
  std::shared_ptr<dispatch::Clock> clock() const override;

  void fillPresentationSlotFacts(menu::DeviceOnboardingFacts& facts) override;
  bool mayPresentOSD(const std::string& title, const std::string& reason) override;

  // The pointee is const: a holder can read the snapshot but not edit it through this pointer.
  std::shared_ptr<const menu::MenuSnapshot> lastSnapshot() const override;
  onboarding::StatusCardText onboardingStatus() const override;
  bool managedSubmenuSideResolved() const override;
  bool managedSubmenusOpenLeft() const override;
  bool statusItemPrefersSubmenuOpenLeft() const override;
  bool mainMenuIsTracking() const override;
  bool showTooltips() const override;
  bool audioActionsAllowed() const override;

  void refreshDeferredMenuModels() override;
  ui::Menu* menu(int index) override;
  std::shared_ptr<ui::MenuItem> menuItem(int index) override;
  bool isManagedSubmenu(const ui::Menu* menu) const override;
  void setPrimaryShortcutKeyEquivalentsArmed(bool armed) override;
  std::shared_ptr<ui::View> outputPairRowForTarget(const std::string& uid, std::uint32_t left, std::uint32_t right,
                                                   bool selected, const settings::Snapshot& saved) override;
  settings::Snapshot loadSettings() override;
  std::string targetKeyCharacter(std::uint32_t slot) override;

  void hideMenuHelp() override;
  // openLeft has three states: true, false, or no value when the caller states no side.
  void presentHelpText(const std::string& text, const ui::Rect& itemFrame, const ui::Rect& submenuFrame,
                       const ui::Rect& parentFrame, std::optional<bool> openLeft) override;

  void performControl(std::function<bool(controller::Controller&)> request,
                      std::function<void(bool)> completion) override;
  // Unlike performControl, which passes its request a reference, this hands the block a pointer,
  // so a block must check it for null before use.
  bool postToControlQueue(std::function<void(controller::Controller*)> block) override;
  bool hasControlQueue() const override;
  void applyControllerView(const controller::View& view) override;
  void toggleVolumeControl() override;
  void performVolumeControlToggleShowingOSD(bool showOSD) override;
  void toggleBass() override;
  void toggleBassNight() override;
  void toggleMono() override;

  // Pairs with returnAboutContent(), which takes no host argument.
  ui::Size lendAboutContentTo(const std::shared_ptr<ui::View>& host, bool force) override;
  void returnAboutContent() override;
  std::shared_ptr<ui::View> lentAboutUpdateCheckBox() override;

  void saveDeviceOnboardingShown() override;
  void checkSoon() override;
  void returnFreedMemory() override;

 private:
  // Being a reference, it can't be null or rebound, and it makes the object non-assignable.
  OstrelAppDelegate& delegate_;
};

}  // namespace ostrel::app
