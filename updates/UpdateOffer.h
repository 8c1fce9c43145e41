// The application's side of the updates: the checker made at launch, what a
// received manifest offers this machine, the status-menu row that shows it, the
// one-time update notice, the download on request, the automatic-check switch
// and the one-time compatibility notice. The application delegate owns one and
// forwards to it; everything it needs of the delegate goes through
// UpdateOfferHost. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "menu/PresentationFacts.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "updates/Checker.h"
#include "updates/Downloader.h"
#include "updates/Manifest.h"
#include "updates/NoticePanel.h"

namespace ostrel::updates {

// User defaults keys.
inline constexpr char kUpdateNoticeShownBuildKey[] = "updateNoticeShownBuild";
inline constexpr char kCompatibilityNoticeShownKey[] = "compatibilityNoticeShown";
// Times, in seconds.
inline constexpr double kUpdateNoticeDelaySeconds = 60;
inline constexpr double kNoticeRetrySeconds = 1;
// Width of the update row.
inline constexpr double kUpdateRowWidth = 280;

// What the update row offers.
enum class OfferKind : std::uint8_t {
  none = 0,
  downloadPage = 1,
  download = 2,
  incompatible = 3,
};

// What the update offer reaches of the application delegate.
class UpdateOfferHost {
 public:
  virtual ~UpdateOfferHost() = default;
  // Fills the five middle presentation facts (leaving, status button, settled
  // card, another presentation busy, a dialog open).
  virtual void fillPresentationSlotFacts(menu::DeviceOnboardingFacts& facts) = 0;
  // The gates of every window that comes up by itself.
  virtual bool mayPresentOSD(const std::string& title, const std::string& reason) = 0;
  virtual bool mayPresentBackgroundOSD(const std::string& title, const std::string& reason) = 0;
  virtual bool mainMenuIsTracking() const = 0;
  virtual bool deviceOnboardingPending() const = 0;
  virtual bool onboardingWindowVisible() const = 0;
  virtual bool appIsLeaving() const = 0;
  virtual bool shuttingDown() const = 0;
  // The on-screen display's two-line notice (the completion is empty).
  virtual void showOSDNotice(const std::string& title, const std::string& detail) = 0;
  // Opens a URL in the default browser.
  virtual void openURL(const std::string& url) = 0;
  // The About panel's checkbox takes this state (nothing when it is not built).
  virtual void automaticUpdateCheckChanged(bool enabled) = 0;
  // The status menu's action rows.
  virtual void attachMenuActionRowView(const std::shared_ptr<ui::MenuItem>& item, double width) = 0;
  virtual void syncMenuActionRowView(ui::MenuItem* item) = 0;
};

struct UpdateOfferPorts {
  // The standard user defaults; null: UserDefaults::standard().
  std::shared_ptr<foundation::UserDefaults> defaults;
  // The notice timers; null: the default clock.
  std::shared_ptr<dispatch::Clock> clock;
  // Makes the checker from its gate, receiver and record functions; empty:
  // the production checker of the build-setting hosts.
  std::function<std::shared_ptr<CRUpdateChecker>(
      CRUpdateChecker::Gate, CRUpdateChecker::ManifestReceiver, CRUpdateChecker::LoadRecord,
      CRUpdateChecker::SaveRecord)>
      makeChecker;
  // Makes the downloader of a manifest; empty: the default opener's.
  std::function<std::shared_ptr<CRUpdateDownloader>(std::shared_ptr<const CRUpdateManifest>)>
      makeDownloader;
  // Makes a notice panel; empty: a CRUpdateNoticePanel on `clock`.
  std::function<std::shared_ptr<NoticeSurface>()> makeNoticePanel;
  // Clears the download folder of old files; empty: CRUpdateDownloader's.
  std::function<void()> removeStaleDownloads;
  // The system's major version and architecture for the verdict; empty: the checker's.
  std::function<std::int64_t()> systemMajorVersion;
  std::function<std::string()> machineArchitecture;
};

class UpdateOffer {
 public:
  UpdateOffer(UpdateOfferHost& host, UpdateOfferPorts ports = {});
  ~UpdateOffer();
  UpdateOffer(const UpdateOffer&) = delete;
  UpdateOffer& operator=(const UpdateOffer&) = delete;

  // Appends the hidden separator and the hidden "Update available" row to `menu`.
  void configureUpdateMenuItems(ui::Menu& menu);
  // Launch: clears stale downloads, makes the checker, starts it with consent.
  void configureUpdateCheck(bool consent);
  // The checker's gate: consent, no onboarding pending or shown, not leaving.
  bool updateCheckAllowed() const;
  // CFBundleVersion as an integer; 0 when absent or not text.
  std::int64_t installedBuild() const;
  // Runs here without a manifest, else its verdict for this machine.
  UpdateCompatibility currentUpdateCompatibility() const;
  OfferKind currentUpdateOffer() const;
  std::string incompatibleUpdateTitle() const;
  std::int64_t updateNoticeShownBuild() const;
  void refreshUpdateMenu();
  void noteUpdateManifest(std::shared_ptr<const CRUpdateManifest> manifest);
  void scheduleUpdateNoticeAfter(double seconds, bool arm);
  void presentUpdateNoticeIfDue();
  void showUpdateNotice();
  CRUpdateNoticeContent updateNoticeContent() const;
  std::string updateReleaseDateText() const;
  void updateItemPressed();
  void startUpdate();
  void finishUpdateDownload(bool success);
  void setAutomaticUpdateCheck(bool enabled);

  void noteCompatibilityNotice(const std::string& identifier);
  std::string compatibilityNoticeMark(const std::string& identifier) const;
  bool compatibilityNoticeShown(const std::string& identifier) const;
  void presentCompatibilityNoticeIfDue();
  void showCompatibilityNotice();

  // The quit path: stops the checker, cancels the download, drops the notice
  // timer and orders the update notice out.
  void retireForQuit();
  // True while either notice panel is on screen (a busy presentation for others).
  bool noticePanelsPresenting() const;

  // State for the delegate, the About panel and tests.
  bool automaticUpdateCheckEnabled() const { return automaticUpdateCheckEnabled_; }
  bool updateMenuVisibilityDeferred() const { return updateMenuVisibilityDeferred_; }
  bool updateNoticeArmed() const { return updateNoticeArmed_; }
  bool updateNoticeTimerPending() const;
  std::int32_t updateDownloadPercent() const { return updateDownloadPercent_; }
  const std::shared_ptr<const CRUpdateManifest>& updateManifest() const { return updateManifest_; }
  const std::shared_ptr<CRUpdateChecker>& updateChecker() const { return updateChecker_; }
  const std::shared_ptr<CRUpdateDownloader>& updateDownloader() const { return updateDownloader_; }
  const std::shared_ptr<ui::MenuItem>& updateItem() const { return updateItem_; }
  const std::shared_ptr<ui::MenuItem>& updateSeparatorItem() const { return updateSeparatorItem_; }
  NoticeSurface* updateNoticePanel() const { return updateNoticePanel_.get(); }
  NoticeSurface* compatibilityNoticePanel() const { return compatibilityNoticePanel_.get(); }
  const std::optional<std::string>& pendingCompatibilityNotice() const {
    return pendingCompatibilityNotice_;
  }

 private:
  // `due` and `presenting` given; the host fills the middle five; a notice
  // needs no user context.
  menu::DeviceOnboardingFacts presentationFacts(bool due, bool ownPanelPresenting);
  std::shared_ptr<NoticeSurface> makeNoticePanel();
  std::string shortVersion() const;

  UpdateOfferHost& host_;
  UpdateOfferPorts ports_;

  std::shared_ptr<ui::MenuItem> updateSeparatorItem_;
  std::shared_ptr<ui::MenuItem> updateItem_;
  std::shared_ptr<CRUpdateChecker> updateChecker_;
  std::shared_ptr<const CRUpdateManifest> updateManifest_;
  std::shared_ptr<CRUpdateDownloader> updateDownloader_;
  std::int32_t updateDownloadPercent_ = -1;
  bool updateMenuVisibilityDeferred_ = false;
  std::shared_ptr<NoticeSurface> updateNoticePanel_;
  std::shared_ptr<NoticeSurface> compatibilityNoticePanel_;
  std::optional<std::string> pendingCompatibilityNotice_;
  std::unique_ptr<ui::RunLoopTimer> updateNoticeTimer_;
  bool updateNoticeArmed_ = false;
  bool automaticUpdateCheckEnabled_ = false;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // blocks hold it weakly
};

// The compatibility section of the website in that language's folder.
std::string CRCompatibilityPageURL(const std::optional<std::string>& code);
// The manifest date ("yyyy-MM-dd", GMT) in the long date style of the language
// `code` (pt-BR as pt_BR, zh-Hans as zh_Hans); the raw text when it does not parse.
std::string releaseDateText(const std::string& date, const std::string& code);

}  // namespace ostrel::updates
