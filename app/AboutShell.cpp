#include "app/AboutShell.h"

#include <climits>
#include <cstdlib>

#include "app/AppDelegate.h"
#include "menu/StatusMenu.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/Files.h"
#include "settings/Settings.h"

namespace ostrel::app {

bool AboutShell::shuttingDown() const { return delegate_.shuttingDown_; }
bool AboutShell::terminationStarted() const { return delegate_.terminationStarted_; }
// The introduction window joins with its own work.
bool AboutShell::introductionWindowExists() const {
  return delegate_.onboarding_ && delegate_.onboarding_->window() != nullptr;
}
void AboutShell::bringIntroductionForward() {
  if (delegate_.onboarding_) delegate_.onboarding_->bringForward();
}
void AboutShell::closeIntroductionForQuit() {
  if (delegate_.onboarding_) delegate_.onboarding_->closeForQuit();
}
diagnostics::Diagnostics* AboutShell::diagnostics() const { return delegate_.diagnostics_.get(); }

bool AboutShell::showTooltips() const { return delegate_.statusMenu_->savedSettings().showTooltips; }

bool AboutShell::automaticUpdateCheckEnabled() const { return delegate_.automaticUpdateCheckEnabled_; }

void AboutShell::setAutomaticUpdateCheck(bool enabled) { delegate_.setAutomaticUpdateCheck(enabled); }

std::optional<ui::Rect> AboutShell::statusItemWindowFrame() const {
  const ui::StatusItem* item = delegate_.statusItem();
  if (!item) return std::nullopt;
  const ui::Rect frame = item->screenFrame();
  if (frame.isEmpty()) return std::nullopt;
  return frame;
}

std::optional<ui::Rect> AboutShell::statusCardWindowFrame() const {
  const auto* menu = delegate_.statusMenu_ ? delegate_.statusMenu_->mainMenu() : nullptr;
  if (!menu || !menu->isOpen()) return std::nullopt;
  return menu->screenFrame();
}

void AboutShell::cancelMenuTracking() {
  auto* menu = delegate_.statusMenu_ ? delegate_.statusMenu_->mainMenu() : nullptr;
  if (menu && menu->isOpen()) menu->cancelTracking();
}

std::optional<controller::View> AboutShell::lastSnapshotView() const {
  if (!delegate_.statusMenu_) return std::nullopt;
  const auto& snapshot = delegate_.statusMenu_->lastSnapshot();
  if (!snapshot) return std::nullopt;
  return snapshot->view;
}

void AboutShell::uninstallCorvale() {
  if (auto* uninstall = delegate_.uninstall()) uninstall->uninstallCorvale();
}

std::string AboutShell::runningBundlePath() const {
  const auto bundle = foundation::Bundle::main();
  if (!bundle) return {};
  return fs::files().realPath(bundle->path().c_str());
}

void AboutShell::clearOnboardingUserContext() { delegate_.onboarding_->setUserContext(false); }

void AboutShell::recordSupportEvent(const controller::Event& event) { delegate_.recordDiagnostic(event); }

int AboutShell::runDestructiveConfirmation(const std::string& title, const std::string& message,
                                           const std::string& action, const std::string& cancel) {
  return panels::destructiveConfirmationWithTitle(title, message, action, cancel);
}

}  // namespace ostrel::app
