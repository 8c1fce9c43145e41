/*
 * Turns update manifests into a menu row, a notice shown once per build and a download. The
 * checker made in configureUpdateCheck delivers to noteUpdateManifest; currentUpdateOffer then
 * decides what the manifest is worth, the row follows, and a timer leads to the notice once the
 * host has room for it. Row and notice both end in startUpdate, which opens the download page or
 * runs a single downloader until finishUpdateDownload. A compatibility note takes a similar path
 * with its own panel. Callbacks that use this object first test alive_, so late ones do nothing
 * after its destruction.
 */
#include "updates/UpdateOffer.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/Localization.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "settings/Settings.h"
#include "updates/BuildSettings.h"

namespace ostrel::updates {

namespace {

// Rounds to the nearest millisecond, so a product that lands just below a whole number does not
// lose one.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

// The kinds a user can act on. An incompatible version gets a disabled menu row but no notice.
bool offersNotice(OfferKind kind) { return kind == OfferKind::downloadPage || kind == OfferKind::download; }

// The ICU locale of an interface language code ("pt-BR" -> "pt_BR").
std::string icuLocaleName(std::string code) {
  std::replace(code.begin(), code.end(), '-', '_');
  return code;
}

}  // namespace

// A missing or unknown code gives the page without a language path. The fragment follows the
// prefix directly, so sitePath has to bring its own trailing slash: "de/" leads to
// "/de/#compatibility".
std::string CRCompatibilityPageURL(const std::optional<std::string>& code) {
  const common::Language* language = code ? common::find(*code) : nullptr;
  const std::string_view prefix = language ? language->sitePath : std::string_view();
  return std::string("https://") + kWebsiteHost + "/" + std::string(prefix) + "#compatibility";
}

// Turns a yyyy-MM-dd date into the long form of the interface language. Input that does not parse
// completely comes back unchanged, so the notice still shows something.
std::string releaseDateText(const std::string& date, const std::string& code) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat parser(icu::UnicodeString("yyyy-MM-dd"), icu::Locale("en_US_POSIX"), status);
  if (U_FAILURE(status)) return date;
  // A strict parser refuses a day such as 2023-02-30 instead of rolling it over into March.
  parser.setLenient(false);
  // Parser and writer both use GMT. With the local zone in only one of them, midnight could fall
  // on the neighbouring day. The formatter takes ownership of the zone.
  parser.adoptTimeZone(icu::TimeZone::createTimeZone("GMT"));
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(date);
  icu::ParsePosition position(0);
  const UDate when = parser.parse(text, position);
  // The whole text must be used up: "2023-05-01x" stops at index 10 of 11 and is returned as it
  // came.
  if (position.getErrorIndex() >= 0 || position.getIndex() != text.length()) return date;

  std::unique_ptr<icu::DateFormat> writer(icu::DateFormat::createDateInstance(
      icu::DateFormat::kLong, icu::Locale(icuLocaleName(code).c_str())));
  if (!writer) return date;
  writer->adoptTimeZone(icu::TimeZone::createTimeZone("GMT"));
  icu::UnicodeString out;
  writer->format(when, out);
  std::string result;
  out.toUTF8String(result);
  return result;
}

// Fills in only the ports the caller left empty, so a test can replace single ones and keep the
// production behaviour of the others.
UpdateOffer::UpdateOffer(UpdateOfferHost& host, UpdateOfferPorts ports)
    : host_(host), ports_(std::move(ports)) {
  if (!ports_.defaults) ports_.defaults = foundation::UserDefaults::standard();
  if (!ports_.makeChecker) {
    ports_.makeChecker = [](CRUpdateChecker::Gate gate, CRUpdateChecker::ManifestReceiver receiver,
                            CRUpdateChecker::LoadRecord load, CRUpdateChecker::SaveRecord save) {
      return CRUpdateChecker::create(CRUpdateChecker::defaultServiceURL(),
                                     CRUpdateChecker::defaultFeedURL(), CRUpdateChecker::defaultFetcher(),
                                     std::move(gate), std::move(receiver), std::move(load),
                                     std::move(save));
    };
  }
  if (!ports_.makeDownloader) {
    ports_.makeDownloader = [](std::shared_ptr<const CRUpdateManifest> manifest) {
      return CRUpdateDownloader::create(std::move(manifest));
    };
  }
  if (!ports_.removeStaleDownloads) {
    ports_.removeStaleDownloads = [] { CRUpdateDownloader::removeStaleDownloads(); };
  }
  if (!ports_.systemMajorVersion) ports_.systemMajorVersion = [] { return CRUpdateChecker::systemMajorVersion(); };
  if (!ports_.machineArchitecture) {
    ports_.machineArchitecture = [] { return CRUpdateChecker::machineArchitecture(); };
  }
}

// Clearing the flag covers callbacks that run while the members are still being destroyed; once
// alive_ itself is gone, their weak reference no longer locks.
UpdateOffer::~UpdateOffer() {
  *alive_ = false;
  if (updateNoticeTimer_) updateNoticeTimer_->invalidate();
}

std::shared_ptr<NoticeSurface> UpdateOffer::makeNoticePanel() {
  if (ports_.makeNoticePanel) return ports_.makeNoticePanel();
  NoticePanelPorts panelPorts;
  // The panel gets the clock that also drives the notice timer, so both run on the same time.
  panelPorts.clock = ports_.clock;
  return CRUpdateNoticePanel::create(std::move(panelPorts));
}

std::string UpdateOffer::shortVersion() const {
  auto bundle = foundation::Bundle::main();
  if (!bundle) return {};
  const cf::Value value = bundle->infoValue("CFBundleShortVersionString");
  return value.is(cf::Type::String) ? value.asString() : std::string();
}

// ---- menu row

void UpdateOffer::configureUpdateMenuItems(ui::Menu& menu) {
  // -1 stands for no download; 0 to 100 switch the row's title to the progress form.
  updateDownloadPercent_ = -1;
  updateSeparatorItem_ = ui::MenuItem::separator();
  // Row and separator start hidden and appear when refreshUpdateMenu finds an offer.
  updateSeparatorItem_->setHidden(true);
  menu.addItem(updateSeparatorItem_);
  updateItem_ = std::make_shared<ui::MenuItem>("Update available");
  std::weak_ptr<bool> alive = alive_;
  updateItem_->setAction([this, alive](ui::MenuItem&) {
    if (auto a = alive.lock(); a && *a) updateItemPressed();
  });
  updateItem_->setHidden(true);
  host_.attachMenuActionRowView(updateItem_, kUpdateRowWidth);
  menu.addItem(updateItem_);
}

void UpdateOffer::refreshUpdateMenu() {
  if (!updateItem_) return;
  const OfferKind kind = currentUpdateOffer();
  if (kind == OfferKind::incompatible) {
    updateItem_->setTitle(incompatibleUpdateTitle());
  } else if (offersNotice(kind)) {
    // With no offer the previous title simply stays, as the row is hidden then.
    const std::string version = updateManifest_ ? updateManifest_->version() : std::string();
    updateItem_->setTitle(updateDownloadPercent_ < 0
                              ? CRLFormat("Update available: Version %@", version)
                              : CRLFormat("Downloading update \xE2\x80\xA6 %ld %%",
                                          static_cast<long>(updateDownloadPercent_)));
  }
  updateItem_->setEnabled(kind != OfferKind::incompatible);
  updateItem_->setToolTip(kind == OfferKind::incompatible
                              ? std::string()
                              : CRL("Get the new version of Corvale. Nothing is installed without "
                                    "your confirmation."));
  host_.syncMenuActionRowView(updateItem_.get());

  const bool hide = kind == OfferKind::none;
  // An open menu must not gain or lose rows under the pointer, so only title and state change at
  // once. The flag records that visibility still differs; a refresh after the menu has closed
  // applies it and clears the flag.
  if (!host_.mainMenuIsTracking()) {
    updateMenuVisibilityDeferred_ = false;
    updateItem_->setHidden(hide);
    if (updateSeparatorItem_) updateSeparatorItem_->setHidden(hide);
  } else {
    updateMenuVisibilityDeferred_ = updateItem_->isHidden() != hide;
  }
}

// ---- checker

void UpdateOffer::configureUpdateCheck(bool consent) {
  // Comes before the checker exists, so a download that its first manifest leads to starts after
  // the clean-up.
  ports_.removeStaleDownloads();
  // Set before the checker is made and started, because its gate reads this through
  // updateCheckAllowed.
  automaticUpdateCheckEnabled_ = consent;
  std::weak_ptr<bool> alive = alive_;
  // The load and save callbacks hold the defaults themselves rather than this object, so they need
  // no alive test.
  auto defaults = ports_.defaults;
  updateChecker_ = ports_.makeChecker(
      [this, alive] {
        auto a = alive.lock();
        return a && *a && updateCheckAllowed();
      },
      [this, alive](std::shared_ptr<const CRUpdateManifest> manifest) {
        if (auto a = alive.lock(); a && *a) noteUpdateManifest(std::move(manifest));
      },
      [defaults] { return settings::updateCheckRecord(defaults.get()); },
      [defaults](const CheckRecord& record) { return settings::saveUpdateCheckRecord(defaults.get(), record); });
  // Without consent the checker is still made but left idle, ready for setAutomaticUpdateCheck to
  // start it later.
  if (updateChecker_ && consent) updateChecker_->start();
}

bool UpdateOffer::updateCheckAllowed() const {
  return automaticUpdateCheckEnabled_ && !host_.deviceOnboardingPending() &&
         !host_.onboardingWindowVisible() && !host_.appIsLeaving();
}

// ---- offer

std::int64_t UpdateOffer::installedBuild() const { return CRUpdateDownloader::installedBuild(); }

UpdateCompatibility UpdateOffer::currentUpdateCompatibility() const {
  // Without a manifest nothing speaks against this system. currentUpdateOffer tests for the
  // manifest first, so this answer does not turn into an offer.
  if (!updateManifest_) return UpdateCompatibility::runsHere;
  return updateManifest_->compatibilityForMacOSMajor(ports_.systemMajorVersion(),
                                                     ports_.machineArchitecture());
}

OfferKind UpdateOffer::currentUpdateOffer() const {
  if (!updateManifest_) return OfferKind::none;
  // A false flag in the manifest overrules the build numbers. True alone makes no offer, since the
  // builds are still compared.
  if (updateManifest_->updateAvailableFlag() == false) return OfferKind::none;
  const std::int64_t installed = installedBuild();
  // With 120 installed, a manifest for 121 goes on and one for 120 or 119 ends here. An installed
  // build of zero or less is unknown and gets no offer.
  if (installed <= 0 || installed >= updateManifest_->build()) return OfferKind::none;
  if (currentUpdateCompatibility() != UpdateCompatibility::runsHere) return OfferKind::incompatible;
  // A direct download needs the package address and its checksum, since verifyPackage refuses a
  // package without a 64-digit checksum. If either is absent, the user is sent to the download
  // page.
  return updateManifest_->packageURL() && updateManifest_->sha256() ? OfferKind::download : OfferKind::downloadPage;
}

std::string UpdateOffer::incompatibleUpdateTitle() const {
  const std::string version = updateManifest_ ? updateManifest_->version() : std::string();
  switch (currentUpdateCompatibility()) {
    case UpdateCompatibility::needsNewerSystem: {
      // The manifest can be used without a test here: this case arises only when
      // currentUpdateCompatibility had one to ask.
      const std::string minimum = common::formatWithArgs(
          "%ld", {static_cast<std::int64_t>(updateManifest_->minimumMacOS())}, "en");
      return CRLFormat("Corvale %1$@ is available but needs macOS %2$@ or later", version, minimum);
    }
    case UpdateCompatibility::needsArm64:
      return CRLFormat("Corvale %@ is available but needs a Mac with Apple silicon", version);
    default:
      return CRLFormat("Corvale %@ is available but does not run on this Mac", version);
  }
}

std::int64_t UpdateOffer::updateNoticeShownBuild() const {
  return ports_.defaults->integerFor(kUpdateNoticeShownBuildKey);
}

void UpdateOffer::noteUpdateManifest(std::shared_ptr<const CRUpdateManifest> manifest) {
  // While a download runs, new manifests are dropped, so the row and the offer keep describing the
  // package being fetched.
  if (updateDownloader_ || !manifest) return;
  updateManifest_ = std::move(manifest);
  refreshUpdateMenu();
  const std::int64_t build = updateManifest_->build();
  // Compares for a different build, not a higher one: after a notice for 121, another manifest for
  // 121 stays quiet and one for 122 schedules a notice.
  if (offersNotice(currentUpdateOffer()) && build > 0 && build != updateNoticeShownBuild()) {
    scheduleUpdateNoticeAfter(kUpdateNoticeDelaySeconds, true);
  }
}

// ---- update notice

void UpdateOffer::scheduleUpdateNoticeAfter(double seconds, bool arm) {
  // At most one notice timer is pending; a new request replaces the old one. `arm` is true for the
  // first delay and false for retries, so a retry cannot bring back a notice that was disarmed in
  // the meantime.
  if (updateNoticeTimer_) updateNoticeTimer_->invalidate();
  updateNoticeTimer_.reset();
  if (host_.shuttingDown()) return;
  std::weak_ptr<bool> alive = alive_;
  updateNoticeTimer_ = ui::RunLoopTimer::create(
      dispatch::RunLoopMode::Common, millis(seconds), std::chrono::milliseconds(0),
      [this, alive, arm] {
        if (auto a = alive.lock(); !a || !*a) return;
        updateNoticeTimer_.reset();
        if (arm) updateNoticeArmed_ = true;
        presentUpdateNoticeIfDue();
      },
      ports_.clock);
}

bool UpdateOffer::updateNoticeTimerPending() const {
  return updateNoticeTimer_ && updateNoticeTimer_->isValid();
}

menu::DeviceOnboardingFacts UpdateOffer::presentationFacts(bool due, bool ownPanelPresenting) {
  menu::DeviceOnboardingFacts facts;
  facts.due = due;
  facts.presenting = ownPanelPresenting;
  host_.fillPresentationSlotFacts(facts);
  // Set after the host has filled in its facts, so it holds whatever the host wrote.
  facts.userContext = true;
  return facts;
}

// Tests everything again, because consent, offer or screen state may have changed during the
// delay. It ends in one of three ways: no longer due disarms, a busy slot retries by timer, and
// the other obstacles leave it armed without a timer until the next call.
void UpdateOffer::presentUpdateNoticeIfDue() {
  if (!updateNoticeArmed_ || !updateManifest_) return;
  const std::int64_t build = updateManifest_->build();
  const bool due = automaticUpdateCheckEnabled_ && !host_.deviceOnboardingPending() &&
                   offersNotice(currentUpdateOffer()) && build > 0 &&
                   build != updateNoticeShownBuild();
  const menu::DeviceOnboardingFacts facts =
      presentationFacts(due, updateNoticePanel_ && updateNoticePanel_->isPresenting());
  if (!facts.due) {
    updateNoticeArmed_ = false;
    return;
  }
  // Returns still armed and starts no timer, so the notice depends on this method being called
  // again when the obstacle is gone.
  if (facts.presenting || facts.leaving || !facts.statusButtonReady || !facts.cardSettled) {
    return;
  }
  if (facts.slotBusy || facts.dialogOpen) {
    // The notice is still armed here, hence false: the retry has only to ask again.
    scheduleUpdateNoticeAfter(kNoticeRetrySeconds, false);
    return;
  }
  if (host_.mainMenuIsTracking()) return;
  if (!host_.mayPresentBackgroundOSD("update window", "update")) return;
  showUpdateNotice();
}

void UpdateOffer::showUpdateNotice() {
  updateNoticeArmed_ = false;
  if (!updateManifest_) return;
  // Recorded before the panel appears, so the build counts as shown however the notice ends, be it
  // by a button, by time or by quitting.
  ports_.defaults->setInteger(kUpdateNoticeShownBuildKey, updateManifest_->build());
  // The panel is made on first use and kept; later notices replace its content.
  if (!updateNoticePanel_) updateNoticePanel_ = makeNoticePanel();
  std::weak_ptr<bool> alive = alive_;
  updateNoticePanel_->showContent(updateNoticeContent(), [this, alive] {
    if (auto a = alive.lock(); a && *a) startUpdate();
  });
}

CRUpdateNoticeContent UpdateOffer::updateNoticeContent() const {
  CRUpdateNoticeContent content;
  const std::string version = updateManifest_ ? updateManifest_->version() : std::string();
  content.title = CRLFormat("Version %@ is available", version);
  content.subtitle =
      CRLFormat("You have version %1$@ \xC2\xB7 released on %2$@", shortVersion(), updateReleaseDateText());
  content.heading = CRL("New in this version");
  if (updateManifest_) content.notes = updateManifest_->notesForLanguage(CRActiveLanguageCode());
  content.laterTitle = CRL("Later");
  content.updateTitle = CRL("Update Now");
  content.rightToLeft = CRActiveLanguageIsRightToLeft();
  return content;
}

std::string UpdateOffer::updateReleaseDateText() const {
  if (!updateManifest_) return {};
  return releaseDateText(updateManifest_->date(), CRActiveLanguageCode());
}

// ---- download

void UpdateOffer::updateItemPressed() { startUpdate(); }

void UpdateOffer::startUpdate() {
  // The offer is worked out afresh, since the row or the notice may have been on screen while the
  // manifest or the settings changed.
  const OfferKind kind = currentUpdateOffer();
  if (kind == OfferKind::downloadPage) {
    host_.openURL(CRUpdateDownloader::downloadPageURL());
    return;
  }
  // A second press during a download ends here, which keeps it to one downloader at a time.
  if (kind != OfferKind::download || updateDownloader_) return;
  auto downloader = ports_.makeDownloader(updateManifest_);
  if (!downloader) return;
  // Set before the download starts, so a manifest arriving from now on is ignored and a completion
  // that comes at once finds the member to clear.
  updateDownloader_ = downloader;
  updateDownloadPercent_ = 0;
  refreshUpdateMenu();
  std::weak_ptr<bool> alive = alive_;
  // A local reference: the completion may drop the member while this call runs.
  downloader->startWithProgress(
      [this, alive](std::int32_t percent) {
        if (auto a = alive.lock(); !a || !*a) return;
        // The clamp also protects the marker value: a negative percentage would otherwise make the
        // row look as if no download were running.
        updateDownloadPercent_ = std::clamp(percent, 0, 100);
        refreshUpdateMenu();
      },
      [this, alive](bool ok) {
        if (auto a = alive.lock(); a && *a) finishUpdateDownload(ok);
      });
}

void UpdateOffer::finishUpdateDownload(bool success) {
  // Clearing the downloader and the percentage returns the row to its offer, so a failed download
  // can be started again and new manifests are accepted. Success shows no message here.
  updateDownloader_.reset();
  updateDownloadPercent_ = -1;
  refreshUpdateMenu();
  if (!success && host_.mayPresentOSD("update not verified", "update")) {
    host_.showOSDNotice(CRL("The update could not be verified"), "");
  }
}

// ---- automatic check switch

void UpdateOffer::setAutomaticUpdateCheck(bool enabled) {
  // Switching on what is already on and running returns early and keeps the check record. Every
  // other call clears the record and stores the new setting.
  if (!enabled) {
    if (updateChecker_) updateChecker_->stop();
  } else if (automaticUpdateCheckEnabled_ && updateChecker_ && updateChecker_->running()) {
    return;
  }
  settings::clearUpdateCheckRecord(ports_.defaults.get());
  // Must precede start(), because the checker's gate refuses while this is false.
  automaticUpdateCheckEnabled_ = enabled;
  settings::saveAutomaticUpdateCheck(ports_.defaults.get(), enabled);
  host_.automaticUpdateCheckChanged(enabled);
  if (enabled) {
    if (updateChecker_) updateChecker_->start();
    return;
  }
  // From here on only switching off remains: the pending notice is cancelled and disarmed, and a
  // visible one fades out.
  if (updateNoticeTimer_) updateNoticeTimer_->invalidate();
  updateNoticeTimer_.reset();
  updateNoticeArmed_ = false;
  if (updateNoticePanel_) updateNoticePanel_->dismiss();
  // A running download still needs the manifest for its row. Otherwise dropping it leaves no
  // offer, and the refresh hides the row.
  if (!updateDownloader_) updateManifest_.reset();
  refreshUpdateMenu();
}

// ---- compatibility notice

std::string UpdateOffer::compatibilityNoticeMark(const std::string& identifier) const {
  // The application's version is part of the mark, so the same note may appear once more after an
  // update: "a|1.0" does not match "a|1.1".
  return identifier + "|" + shortVersion();
}

bool UpdateOffer::compatibilityNoticeShown(const std::string& identifier) const {
  const std::string mark = compatibilityNoticeMark(identifier);
  const auto shown = ports_.defaults->arrayFor(kCompatibilityNoticeShownKey);
  if (!shown) return false;
  return std::any_of(shown->begin(), shown->end(), [&mark](const cf::Value& v) {
    return v.is(cf::Type::String) && v.asString() == mark;
  });
}

void UpdateOffer::noteCompatibilityNotice(const std::string& identifier) {
  if (identifier.empty() || compatibilityNoticeShown(identifier)) return;
  // There is one pending place; a later identifier replaces one that has not been shown yet.
  pendingCompatibilityNotice_ = identifier;
  presentCompatibilityNoticeIfDue();
}

void UpdateOffer::presentCompatibilityNoticeIfDue() {
  if (!pendingCompatibilityNotice_) return;
  const bool onboardingPending = host_.deviceOnboardingPending();
  const bool due = !onboardingPending && !compatibilityNoticeShown(*pendingCompatibilityNotice_);
  const menu::DeviceOnboardingFacts facts = presentationFacts(
      due, compatibilityNoticePanel_ && compatibilityNoticePanel_->isPresenting());
  if (!facts.due) {
    // During onboarding the note is kept for later. Otherwise not being due means it was already
    // shown, and it is dropped.
    if (!onboardingPending) pendingCompatibilityNotice_.reset();
    return;
  }
  if (facts.presenting || facts.leaving || !facts.statusButtonReady || !facts.cardSettled) {
    return;
  }
  if (facts.slotBusy || facts.dialogOpen) {
    std::weak_ptr<bool> alive = alive_;
    // This delayed call is not held in a member and cannot be cancelled like the update notice's
    // timer. When it runs, the alive test and the freshly read facts decide whether anything still
    // happens.
    dispatch::Queue::main()->asyncAfter(
        millis(kNoticeRetrySeconds),
        [this, alive] {
          if (auto a = alive.lock(); a && *a) presentCompatibilityNoticeIfDue();
        },
        ports_.clock);
    return;
  }
  if (host_.mainMenuIsTracking()) return;
  if (!host_.mayPresentBackgroundOSD("compatibility note", "compatibility")) return;
  showCompatibilityNotice();
}

void UpdateOffer::showCompatibilityNotice() {
  if (!pendingCompatibilityNotice_) return;
  // Copied first, because the reset destroys the stored text that the mark is built from.
  const std::string identifier = *pendingCompatibilityNotice_;
  pendingCompatibilityNotice_.reset();
  // The new mark is added to the stored list, so earlier notes stay marked as shown. As with the
  // update notice, this is saved before the panel appears.
  cf::Array shown = ports_.defaults->arrayFor(kCompatibilityNoticeShownKey).value_or(cf::Array{});
  shown.push_back(cf::Value::string(compatibilityNoticeMark(identifier)));
  ports_.defaults->setArray(kCompatibilityNoticeShownKey, shown);

  CRUpdateNoticeContent content;
  content.title = CRL("A note about this Mac");
  content.notes = CRL("Corvale works on this Mac, but some setups have known limitations. The FAQ "
                      "explains what to expect.");
  content.laterTitle = CRL("OK");
  content.updateTitle = CRL("Open FAQ");
  content.rightToLeft = CRActiveLanguageIsRightToLeft();
  if (!compatibilityNoticePanel_) compatibilityNoticePanel_ = makeNoticePanel();
  std::weak_ptr<bool> alive = alive_;
  compatibilityNoticePanel_->showContent(content, [this, alive] {
    if (auto a = alive.lock(); !a || !*a) return;
    const std::string url = CRCompatibilityPageURL(CRActiveLanguageCode());
    if (!url.empty()) host_.openURL(url);
  });
}

// ---- quit and shared facts

void UpdateOffer::retireForQuit() {
  // The sources stop before the display: no new check, then no download, then no timer that could
  // bring up the notice. The panel is taken away at once, as a fade would need time the quit does
  // not give.
  if (updateChecker_) updateChecker_->stop();
  if (updateDownloader_) updateDownloader_->cancel();
  if (updateNoticeTimer_) updateNoticeTimer_->invalidate();
  updateNoticeTimer_.reset();
  if (updateNoticePanel_) updateNoticePanel_->orderOutPanel();
}

bool UpdateOffer::noticePanelsPresenting() const {
  return (updateNoticePanel_ && updateNoticePanel_->isPresenting()) ||
         (compatibilityNoticePanel_ && compatibilityNoticePanel_->isPresenting());
}

}  // namespace ostrel::updates
