/*
 * Gives the About panel and the uninstall a narrow way into the application delegate, and owns
 * both. The shell half answers their questions from the delegate, its status menu and the main
 * bundle, with an empty optional where the thing asked about is not there. The owner half builds
 * the panel on first request and the uninstall on top of it, so asking for the uninstall can
 * create the panel too. The update check consent is kept beside them and read back through the
 * delegate.
 */
#include "app/AboutShell.h"

#include <climits>
#include <cstdlib>

#include "app/AppDelegate.h"
#include "common/Localization.h"
#include "platform/desktop/CodeSignature.h"
#include "menu/StatusMenu.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/Files.h"
#include "settings/Settings.h"

namespace ostrel::app {

bool AboutShell::shuttingDown() const { return delegate_.shuttingDown(); }
bool AboutShell::terminationStarted() const { return delegate_.terminationStarted(); }
// The introduction window joins with its own work.
bool AboutShell::introductionWindowExists() const {
  return delegate_.onboarding() && delegate_.onboarding()->window() != nullptr;
}
void AboutShell::bringIntroductionForward() {
  if (delegate_.onboarding()) delegate_.onboarding()->bringForward();
}
void AboutShell::closeIntroductionForQuit() {
  if (delegate_.onboarding()) delegate_.onboarding()->closeForQuit();
}
diagnostics::Diagnostics* AboutShell::diagnostics() const { return delegate_.diagnostics(); }

bool AboutShell::showTooltips() const { return delegate_.statusMenu()->savedSettings().showTooltips; }

bool AboutShell::automaticUpdateCheckEnabled() const { return delegate_.automaticUpdateCheckEnabled(); }

void AboutShell::setAutomaticUpdateCheck(bool enabled) { delegate_.setAutomaticUpdateCheck(enabled); }

std::optional<ui::Rect> AboutShell::statusItemWindowFrame() const {
  const ui::StatusItem* item = delegate_.statusItem();
  if (!item) return std::nullopt;
  const ui::Rect frame = item->screenFrame();
  // An item with an empty frame is reported like a missing item, so callers have one case to
  // handle.
  if (frame.isEmpty()) return std::nullopt;
  return frame;
}

std::optional<ui::Rect> AboutShell::statusCardWindowFrame() const {
  const auto* menu = delegate_.statusMenu() ? delegate_.statusMenu()->mainMenu() : nullptr;
  if (!menu || !menu->isOpen()) return std::nullopt;
  return menu->screenFrame();
}

void AboutShell::cancelMenuTracking() {
  auto* menu = delegate_.statusMenu() ? delegate_.statusMenu()->mainMenu() : nullptr;
  // A closed or unbuilt menu makes this a no-op.
  if (menu && menu->isOpen()) menu->cancelTracking();
}

std::optional<controller::View> AboutShell::lastSnapshotView() const {
  if (!delegate_.statusMenu()) return std::nullopt;
  const auto& snapshot = delegate_.statusMenu()->lastSnapshot();
  if (!snapshot) return std::nullopt;
  return snapshot->view;
}

void AboutShell::uninstallCorvale() {
  // Null when there is no user interface, since the uninstall then has no panel to build on; the
  // request is dropped.
  if (auto* uninstall = delegate_.uninstall()) uninstall->uninstallCorvale();
}

std::string AboutShell::runningBundlePath() const {
  const auto bundle = foundation::Bundle::main();
  if (!bundle) return {};
  return fs::files().realPath(bundle->path().c_str());
}

void AboutShell::clearOnboardingUserContext() { delegate_.onboarding()->setUserContext(false); }

void AboutShell::recordSupportEvent(const controller::Event& event) { delegate_.recordDiagnostic(event); }

int AboutShell::runDestructiveConfirmation(const std::string& title, const std::string& message,
                                           const std::string& action, const std::string& cancel) {
  return panels::destructiveConfirmationWithTitle(title, message, action, cancel);
}

AboutPanels::AboutPanels(OstrelAppDelegate& delegate, std::shared_ptr<desktop::Opener> opener, bool userInterface)
    : shell_(delegate), opener_(std::move(opener)), userInterface_(userInterface) {}

AboutPanels::~AboutPanels() {
  // A token of 0 means followLanguage() has not registered. The observer captures this, so it must
  // be removed before the object goes.
  if (languageToken_) foundation::NotificationCenter::defaultCenter().removeObserver(languageToken_);
  // The uninstall was given a reference to the panel, so it must be destroyed first.
  uninstall_.reset();
  panel_.reset();
}

void AboutPanels::followLanguage() {
  languageToken_ = foundation::NotificationCenter::defaultCenter().addObserver(
      std::string(common::kLanguageDidChangeNotification), [this](const auto&) {
        if (panel_) panel_->rebuildAboutPanelContent();
      });
}

panels::AboutPanel* AboutPanels::panel() {
  if (!panel_ && userInterface_) {
    panel_ = std::make_unique<panels::AboutPanel>(shell_, opener_, panels::AboutSettings::production());
  }
  return panel_.get();
}

panels::Uninstall* AboutPanels::uninstall() {
  // The call to panel() creates the panel when needed, which makes the dereference of panel_ below
  // valid. Without a user interface it gives null and no uninstall is made.
  if (!uninstall_ && panel()) {
    uninstall_ = std::make_unique<panels::Uninstall>(shell_, *panel_, desktop::makeBuildCodeSignature());
  }
  return uninstall_.get();
}

bool AboutPanels::uninstallWindowActive() const { return uninstall_ && uninstall_->uninstallWindowActive(); }

void AboutPanels::automaticUpdateCheckChanged(bool enabled) {
  // Stored before the refresh, because a panel that asks for the consent is led through the shell
  // and the delegate back to this field.
  automaticUpdateCheck_ = enabled;
  if (panel_) panel_->refreshAboutPanel();
}

}  // namespace ostrel::app
