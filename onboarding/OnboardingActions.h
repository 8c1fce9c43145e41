// The only road from the introduction window to the rest of the application:
// the real menu and its items (to picture and mirror), help cards, and the
// few changes the slides may make. The application implements it; the window
// holds it weakly. Main thread only; "nothing" means the call has no effect.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "controller/VolumeStep.h"
#include "platform/ui/Geometry.h"
#include "settings/Settings.h"

namespace ostrel::ui {
class Menu;
class MenuItem;
class View;
}  // namespace ostrel::ui

namespace ostrel::onboarding {

// The controller's volume key step, which the onboarding's actions hand on.
using controller::VolumeStep;

// onboardingMenu indexes.
inline constexpr int kOnboardingMainMenu = 0;
inline constexpr int kOnboardingTargetMenu = 1;
inline constexpr int kOnboardingOutputPairMenu = 2;

// onboardingMenuItem indexes.
inline constexpr int kOnboardingVolumeToggleItem = 0;
inline constexpr int kOnboardingTargetRootItem = 1;
inline constexpr int kOnboardingOutputPairRootItem = 2;
inline constexpr int kOnboardingLaunchAtLoginItem = 3;
inline constexpr int kOnboardingShowTooltipsItem = 4;
inline constexpr int kOnboardingAboutItem = 5;

// onboardingToggleMix indexes.
inline constexpr int kOnboardingMixBassFocus = 0;
inline constexpr int kOnboardingMixBassNight = 1;
inline constexpr int kOnboardingMixMono = 2;

// Fills the item frame, the frame of the panel stack and the submenu frame
// (screen points, origin top left as ui::View::toScreen gives them; an empty
// rectangle for none); false when the help card should not show.
using HelpFrames = std::function<bool(ui::Rect& item, ui::Rect& stack, ui::Rect& submenu)>;

// The real menus and items the window pictures and mirrors.
class MenuSource {
 public:
  virtual ~MenuSource() = default;
  // The status menu (0), Target Device (1) or Output Pair (2) submenu; null otherwise.
  virtual ui::Menu* onboardingMenu(int index) = 0;
  // The kOnboarding...Item for index 0-5; null otherwise or when not built.
  virtual std::shared_ptr<ui::MenuItem> onboardingMenuItem(int index) = 0;
  // A new view that looks like the item's row in the open menu; null for
  // none, a separator or a hidden item.
  virtual std::shared_ptr<ui::View> onboardingMirrorViewForMenuItem(const std::shared_ptr<ui::MenuItem>& item) = 0;
  // The key of target slot 1-10 in the current layout, upper case UTF-8;
  // "" when none.
  virtual std::string onboardingTargetDeviceKey(std::uint32_t slot) = 0;
};

// The help card of a pictured item.
class MenuHelp {
 public:
  virtual ~MenuHelp() = default;
  // Shows the item's help card soon, placed by `frames`, unless the real
  // menu is open or the item has no help.
  virtual void onboardingScheduleHelpForItem(const std::shared_ptr<ui::MenuItem>& item, HelpFrames frames) = 0;
  // Hides the help card (not while the real menu is open).
  virtual void onboardingHideHelp() = 0;
};

// Volume control and the volume the key slides read and write.
class VolumeActions {
 public:
  virtual ~VolumeActions() = default;
  // Reads the live volume once (coalesced); a change comes back as a new state.
  virtual void onboardingRefreshVolume() = 0;
  // Switches volume control on, as the menu row does (with its display).
  virtual void onboardingEnableCorvale() = 0;
  // Switches volume control on without the display.
  virtual void onboardingAutoEnableCorvale() = 0;
  // Writes a volume (0-1); while a write runs only the newest value waits.
  virtual void onboardingSetVolumeScalar(float scalar) = 0;
  // One volume key step.
  virtual void onboardingStepVolume(VolumeStep step) = 0;
};

// The interface the device slide suggests and may switch to.
class TargetActions {
 public:
  virtual ~TargetActions() = default;
  // The Target Device row of the interface to suggest, or null.
  virtual std::shared_ptr<ui::MenuItem> onboardingSuggestedTargetItem() = 0;
  // The Target Device row the window may switch to by itself, or null.
  virtual std::shared_ptr<ui::MenuItem> onboardingAutoTargetItem() = 0;
  // Moves the sound to `item` at a safe level, only when it is the
  // automatic target row right now.
  virtual void onboardingSwitchToTargetItem(const std::shared_ptr<ui::MenuItem>& item) = 0;
};

// The mix modes the mix slide toggles and puts back.
class MixActions {
 public:
  virtual ~MixActions() = default;
  // Toggles Bass Focus (0), Bass Night (1) or Mono (2) as the menu does.
  virtual void onboardingToggleMix(int mix) = 0;
  // Puts back the bass mode and/or mono the user had.
  virtual void onboardingRestoreBassMode(BassMode bassMode, bool restoreBass, bool mono, bool restoreMono) = 0;
};

// The About content lent to the launch-at-login slide.
class InfoLending {
 public:
  virtual ~InfoLending() = default;
  // Lends the About content to `host`; its size.
  virtual ui::Size onboardingLendInfoContentTo(const std::shared_ptr<ui::View>& host, bool force) = 0;
  // Takes lent About content back.
  virtual void onboardingReturnInfoContent() = 0;
  // The lent content's update check box, or null.
  virtual std::shared_ptr<ui::View> onboardingInfoUpdateCheckBox() = 0;
};

// Everything the window may ask, as the application implements it; each
// piece of the window asks only for the roles above it uses.
class CorvaleOnboardingActions : public MenuSource,
                                 public MenuHelp,
                                 public VolumeActions,
                                 public TargetActions,
                                 public MixActions,
                                 public InfoLending {};

}  // namespace ostrel::onboarding
