// The About, help and language panel and the support report export: the
// application's one general window (icon, name, version, support links, the
// report button, the language choice, the automatic update switch, copyright
// and the uninstall button), whose content can be lent to the introduction
// window, and the export that builds the report while a save panel asks where
// to put it. Owned by the application delegate, reached through AboutHost.
// Main thread only, except the report's building and writing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controller/Types.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/ui/BoxLayout.h"
#include "platform/ui/FormControls.h"
#include "platform/ui/Window.h"

namespace ostrel::desktop {
class Opener;
}
namespace ostrel::diagnostics {
class Diagnostics;
}
namespace ostrel::ui {
class RunLoopTimer;
class SavePanel;
}

namespace ostrel::panels {

// Posted on the default notification centre each time the content was built
// into a lent host, with that host (a ui::View) as object.
inline constexpr std::string_view CorvaleAboutContentDidRebuildNotification = "CorvaleAboutContentDidRebuild";

// What the panel needs of the application delegate; tests fake it.
class AboutHost {
 public:
  virtual ~AboutHost() = default;
  virtual bool shuttingDown() const = 0;
  virtual bool terminationStarted() const = 0;
  // The "Show Tooltips" setting.
  virtual bool showTooltips() const = 0;
  // The automatic update check consent, and storing it (which starts or stops
  // the checks and calls refreshAboutPanel).
  virtual bool automaticUpdateCheckEnabled() const = 0;
  virtual void setAutomaticUpdateCheck(bool enabled) = 0;
  // The status item's window on screen; nothing when there is none.
  virtual std::optional<ui::Rect> statusItemWindowFrame() const = 0;
  // The open status menu's window (the status card's); nothing while closed.
  virtual std::optional<ui::Rect> statusCardWindowFrame() const = 0;
  // Closes the status menu without animation.
  virtual void cancelMenuTracking() = 0;
  // The first-run introduction window: whether it exists; bringing it forward.
  virtual bool introductionWindowExists() const = 0;
  virtual void bringIntroductionForward() = 0;
  // The run's diagnostics (kept until exit); null when there are none.
  virtual diagnostics::Diagnostics* diagnostics() const = 0;
  // The view of the latest status snapshot; nothing before the first.
  virtual std::optional<controller::View> lastSnapshotView() const = 0;
  // "Uninstall Corvale".
  virtual void uninstallCorvale() = 0;
};

// What the panel shows that the build and the bundle decide.
struct AboutSettings {
  std::string websiteHost;         // opened over HTTPS; its domain is the link's title
  std::string supportMail;
  std::string privacyHost;
  std::string fallbackCopyright;
  std::string websiteToolTip;      // "Open " and the website address
  std::string supportMailToolTip;  // "Open a new email to " and the address
  std::optional<std::string> shortVersion;  // the bundle's short version
  std::optional<std::string> copyright;     // the bundle's copyright line
  ui::Image icon;
  // The build settings and the main bundle's facts.
  static AboutSettings production();
};

// Times and seams of the export.
struct ExportOptions {
  std::shared_ptr<dispatch::Clock> clock;  // the 7.0 s clear and the report wait; null: the default clock
  std::chrono::milliseconds savedStatusDuration{7000};
  // How long the writer waits for the report: above the report's own history
  // wait and its process-table runs.
  std::chrono::milliseconds reportWait{120000};
  // Builds the text (on a background queue); the default asks the diagnostics.
  std::function<std::string(diagnostics::Diagnostics&, const controller::View&)> buildReport;
};

// The report handed from its builder to the writer.
struct PreparedReport {
  dispatch::Semaphore semaphore{0};
  std::string text;
  bool ready = false;
};

// The privacy page for a language code ("en", unknown codes and none: no language part).
std::string CRPrivacyPolicyURL(const std::optional<std::string>& code);
// The privacy page's section on the update check: the above with "#updates".
std::string CRUpdateCheckPolicyURL(const std::optional<std::string>& code);
// The same with an explicit privacy host.
std::string privacyPolicyURLForHost(const std::string& host, const std::optional<std::string>& code);

// Where the save panel goes (screen points, y down): centred across the
// visible frame, its top edge 50 points below the anchor window (or the top of
// the visible frame without one), never closer than 16 points to an edge;
// where the frame is too small, its top left end.
ui::Point supportSavePanelOrigin(ui::Size panel, ui::Rect visibleFrame, ui::Rect anchor);
// "Corvale-Support-Report-yyyy-MM-dd-HHmmss.txt" in local time, Western digits.
std::string supportReportFileName(std::chrono::system_clock::time_point when);
// The screen whose frame holds the centre of `rect`; nothing when none does.
std::optional<ui::Screen> screenContaining(const ui::Rect& rect);

// A status line that takes no room while empty.
class CorvaleCollapsingLabel : public ui::Label {
 public:
  CorvaleCollapsingLabel();
  // Stores the text (none: empty) and hides the label exactly when it is empty.
  void setStringValue(const std::optional<std::string>& text);
  const std::string& stringValue() const { return text(); }
};

class AboutPanel {
 public:
  AboutPanel(AboutHost& host, std::shared_ptr<desktop::Opener> opener, AboutSettings settings,
             ExportOptions exportOptions = {});
  ~AboutPanel();
  AboutPanel(const AboutPanel&) = delete;
  AboutPanel& operator=(const AboutPanel&) = delete;

  // ---- About, help and language
  void showAboutAndSupport();
  void buildAboutPanel();
  void buildAboutPanelContent();
  // Builds the content again, keeping the status texts, the button states and
  // the panel's top edge (after a language change, a lending, a return).
  void rebuildAboutPanelContent();
  void refreshAboutPanel();
  void applyAboutTooltips();
  // Moves the content into `host` (the introduction window's); the host's new
  // size, or zero when refused.
  ui::Size lendAboutContentTo(const std::shared_ptr<ui::View>& host, bool force);
  void returnAboutContent();
  // The checkbox while the content is lent, else null.
  ui::Checkbox* lentAboutUpdateCheckBox() const;
  void aboutLanguageChanged();
  void toggleAutomaticUpdateCheck();
  void openCorvaleWebsite();
  void openSupportEmail();
  void openPrivacyPolicy();

  // ---- support report export
  void saveSupportReportFromAbout();
  void exportSupportReport();
  void finishSupportExport(bool saved);
  void releaseSupportExportGate();
  void clearSupportSavedStatus();

  // ---- for the uninstall
  void setUninstallStatus(const std::string& text);
  void setUninstallButtonEnabled(bool enabled);

  // ---- state for the delegate and tests
  ui::Window* panel() const { return aboutPanel_.get(); }
  // The lent host (null when not lent or gone).
  std::shared_ptr<ui::View> contentHost() const { return lending_.host.lock(); }
  bool contentLent() const { return lending_.lent; }
  ui::BoxStack* contentRoot() const { return aboutContentRoot_.get(); }
  ui::LinkButton* websiteButton() const { return aboutWebsiteButton_.get(); }
  ui::LinkButton* supportAddressButton() const { return aboutSupportAddressButton_.get(); }
  ui::Button* saveSupportButton() const { return aboutSaveSupportButton_.get(); }
  CorvaleCollapsingLabel* supportStatus() const { return aboutSupportStatus_.get(); }
  ui::ItemPopUpButton* languagePopUp() const { return aboutLanguagePopUp_.get(); }
  ui::Checkbox* updateCheckBox() const { return aboutUpdateCheckBox_.get(); }
  ui::LinkButton* privacyButton() const { return aboutPrivacyButton_.get(); }
  ui::Button* uninstallButton() const { return aboutUninstallButton_.get(); }
  CorvaleCollapsingLabel* uninstallStatus() const { return aboutUninstallStatus_.get(); }
  ui::Label* versionLabel() const { return versionLabel_.get(); }
  ui::Label* copyrightLabel() const { return copyrightLabel_.get(); }
  bool supportSavedShown() const { return aboutSupportSavedShown_; }
  bool supportExportRunning() const { return supportExportGate_.load() != 0; }
  ui::SavePanel* supportSavePanel() const { return supportSavePanel_.get(); }
  bool clearSupportSavedPending() const { return clearSupportSavedTimer_ != nullptr; }

 private:
  std::shared_ptr<ui::View> aboutHeaderView();
  std::shared_ptr<ui::View> aboutHelpBox();
  std::shared_ptr<ui::ItemPopUpButton> aboutLanguagePopUp();
  std::shared_ptr<ui::View> aboutUpdateCheckLinkRow();
  std::shared_ptr<ui::View> aboutFooterView();
  void setSupportStatus(const std::string& text);
  void cancelClearSupportSavedStatus();
  void scheduleClearSupportSavedStatus();
  // Fits the panel (or the lent host) to the content after a status line changed.
  void fitContent();
  void askForSupportReportTarget(std::shared_ptr<PreparedReport> prepared, ui::Rect visibleFrame,
                                 ui::Rect anchor);
  void openURL(const std::string& url);

  AboutHost& host_;
  std::shared_ptr<desktop::Opener> opener_;
  AboutSettings settings_;
  ExportOptions export_;

  std::unique_ptr<ui::Window> aboutPanel_;
  std::shared_ptr<ui::View> panelContentView_;
  // The content lent out: where to, and whether the panel showed before.
  struct {
    std::weak_ptr<ui::View> host;
    bool lent = false;
    bool panelVisibleBefore = false;
  } lending_;
  std::shared_ptr<ui::BoxStack> aboutContentRoot_;
  std::shared_ptr<ui::LinkButton> aboutWebsiteButton_, aboutSupportAddressButton_, aboutPrivacyButton_;
  std::shared_ptr<ui::Button> aboutSaveSupportButton_, aboutUninstallButton_;
  std::shared_ptr<CorvaleCollapsingLabel> aboutSupportStatus_, aboutUninstallStatus_;
  std::shared_ptr<ui::ItemPopUpButton> aboutLanguagePopUp_;
  std::shared_ptr<ui::Checkbox> aboutUpdateCheckBox_;
  std::shared_ptr<ui::Label> versionLabel_, copyrightLabel_;
  bool aboutSupportSavedShown_ = false;

  // One byte: set by compare-and-swap when an export starts, cleared at its end.
  std::atomic<std::uint8_t> supportExportGate_{0};
  std::unique_ptr<ui::RunLoopTimer> clearSupportSavedTimer_;
  std::unique_ptr<ui::SavePanel> supportSavePanel_;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // posted blocks hold it weakly
};

}  // namespace ostrel::panels
