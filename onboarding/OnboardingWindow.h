// The introduction window as the application sees it: created by a factory,
// told the menu's state, closed with an exit code.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "onboarding/OnboardingActions.h"
#include "onboarding/OnboardingState.h"
#include "onboarding/Types.h"

namespace ostrel::onboarding {

// How the window ended.
enum class OnboardingExit : int {
  Done = 0,      // finished with Done
  Skipped = 1,   // skipped or closed
  Quitting = 3,  // closed for quit or uninstall
};
// The codes the window hands its exit handler, once.
inline constexpr int kOnboardingExitDone = static_cast<int>(OnboardingExit::Done);
inline constexpr int kOnboardingExitSkipped = static_cast<int>(OnboardingExit::Skipped);
inline constexpr int kOnboardingExitQuitting = static_cast<int>(OnboardingExit::Quitting);

class OnboardingWindow {
 public:
  virtual ~OnboardingWindow() = default;

  // Scales to the screen, centres, activates the application and makes the
  // window key and frontmost.
  virtual void present() = 0;
  // Brings the open window to the front again.
  virtual void bringForward() = 0;
  // Closes at once for quit or uninstall; the exit handler gets kOnboardingExitQuitting.
  virtual void closeForQuit() = 0;
  virtual void keyboardLayoutDidChange() = 0;
  // The latest state; the window keeps only this one.
  virtual void noteMenuState(std::shared_ptr<const CorvaleOnboardingState> state) = 0;
  virtual bool visible() const = 0;
  // Called once with the exit code.
  virtual void setExitHandler(std::function<void(int code)> handler) = 0;
  // Held weakly.
  virtual void setActions(std::weak_ptr<CorvaleOnboardingActions> actions) = 0;
};

// Builds the window and its first slide without showing it. No interface name
// means the window's default wording; motion is read once, at creation.
using OnboardingWindowFactory =
    std::function<std::shared_ptr<OnboardingWindow>(const std::optional<std::string>& interfaceName, Motion motion)>;

}  // namespace ostrel::onboarding
