// The update offer against a fake delegate and a fake notice panel: the offer
// table, the row (menu open and closed, download percent), the notice decision
// table, the automatic-check switch, failed downloads, the compatibility
// notice, the texts, and an end-to-end run over the local HTTPS server.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <filesystem>

#include "common/Localization.h"
#include "platform/cf/Json.h"
#include "platform/desktop/Opener.h"
#include "platform/ui/Application.h"
#include "platform/ui/Testing.h"
#include "platform/ui/WindowInput.h"
#include "settings/Settings.h"
#include "updates/UpdateOffer.h"
#include "updates/tests/PackageSupport.h"
#include "updates/tests/TestSupport.h"

namespace ostrel::updates {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Stands in for the application around the offer. Tests set its flags to steer the offer's
// decisions and read its vectors to see what the offer asked for. The flags are read anew on each
// call, so a test can change one between two clock steps and the next timer sees it.
class FakeHost : public UpdateOfferHost {
 public:
  // The defaults describe a host in which nothing blocks a notice: statusButton, cardHealthy and
  // backgroundGate start true, the rest false. The "all clear" case relies on this and sets
  // nothing.
  bool leaving = false, statusButton = true, cardHealthy = true, busy = false, dialog = false;
  bool backgroundGate = true, menuTracking = false, onboardingPending = false, onboardingVisible = false;
  bool shutting = false;
  // An on-screen notice is kept as "title|detail", so one without a detail ends in the bar.
  std::vector<std::string> osdNotices, openedURLs, backgroundAsks;
  std::vector<bool> checkboxStates;
  int syncs = 0;

  void fillPresentationSlotFacts(menu::DeviceOnboardingFacts& facts) override {
    facts.leaving = leaving;
    facts.statusButtonReady = statusButton;
    facts.cardSettled = cardHealthy;
    facts.slotBusy = busy;
    facts.dialogOpen = dialog;
  }
  bool mayPresentOSD(const std::string&, const std::string&) override { return !leaving; }
  // The question is recorded before it is answered, so a refused one shows up in backgroundAsks
  // too. A visible onboarding window or a leaving application refuses even when backgroundGate is
  // true.
  bool mayPresentBackgroundOSD(const std::string& title, const std::string& reason) override {
    backgroundAsks.push_back(title + " (" + reason + ")");
    return backgroundGate && !onboardingVisible && !leaving;
  }
  bool mainMenuIsTracking() const override { return menuTracking; }
  bool deviceOnboardingPending() const override { return onboardingPending; }
  bool onboardingWindowVisible() const override { return onboardingVisible; }
  bool appIsLeaving() const override { return leaving; }
  bool shuttingDown() const override { return shutting; }
  void showOSDNotice(const std::string& title, const std::string& detail) override {
    osdNotices.push_back(title + "|" + detail);
  }
  void openURL(const std::string& url) override { openedURLs.push_back(url); }
  void automaticUpdateCheckChanged(bool enabled) override { checkboxStates.push_back(enabled); }
  // There is no view to attach in these tests; the call just checks the row width the offer asks
  // for.
  void attachMenuActionRowView(const std::shared_ptr<ui::MenuItem>&, double width) override {
    EXPECT_EQ(width, 280);
  }
  void syncMenuActionRowView(ui::MenuItem*) override { ++syncs; }
};

// A notice panel without a window. Presenting is a plain flag, and a test presses the update
// button by calling the stored onUpdate itself.
class FakePanel : public NoticeSurface {
 public:
  std::vector<CRUpdateNoticeContent> shown;
  std::function<void()> onUpdate;
  bool presenting = false;
  int dismissals = 0, orderOuts = 0;

  // Each show adds to the list but replaces the callback, so onUpdate belongs to the last content
  // shown. The flag stays set until dismiss or orderOutPanel, which is how a test keeps an earlier
  // notice "on screen".
  void showContent(const CRUpdateNoticeContent& content, std::function<void()> update) override {
    shown.push_back(content);
    onUpdate = std::move(update);
    presenting = true;
  }
  // Counted apart from orderOutPanel although both clear the flag: switching checks off is
  // expected to dismiss the panel, quitting to order it out.
  void dismiss() override {
    ++dismissals;
    presenting = false;
  }
  bool isPresenting() const override { return presenting; }
  void orderOutPanel() override {
    ++orderOuts;
    presenting = false;
  }
};

// A manifest as the service sends it, with members replaced or removed (null).
std::shared_ptr<const CRUpdateManifest> manifest(std::int64_t build,
                                                 const std::vector<std::pair<std::string, cf::Value>>& changes = {}) {
  // The manifest is written as JSON and read back through the service parser, so the tests work
  // with objects that passed the same parsing as an answer from the service.
  cf::Dictionary o;
  o.emplace("schema", cf::Value::integer(1));
  o.emplace("build", cf::Value::integer(build));
  o.emplace("version", cf::Value::string("2.1"));
  o.emplace("date", cf::Value::string("2026-03-01"));
  o.emplace("pkg", cf::Value::string(std::string("https://") + kDownloadHost + "/Corvale-2.1.pkg"));
  // 64 hex digits is the length of a SHA-256 digest. It matches no real file, which is enough here
  // because downloads in UpdateOfferTest do not complete.
  o.emplace("sha256", cf::Value::string(std::string(64, 'a')));
  cf::Dictionary notes;
  notes.emplace("en", cf::Value::string("\xE2\x80\xA2 Faster start"));
  notes.emplace("ar", cf::Value::string("\xE2\x80\xA2 \xD8\xA3\xD8\xB3\xD8\xB1\xD8\xB9"));
  o.emplace("notes", cf::Value::dictionary(notes));
  o.emplace("update_available", cf::Value::boolean(true));
  // The old entry is erased first because emplace leaves an existing key as it is. A null value
  // stops there and so removes the member, while {"sha256", ""} keeps the member with an empty
  // text. A key not in the base set, such as "minimum_macos", is simply added.
  for (const auto& [key, value] : changes) {
    o.erase(key);
    if (!value.is(cf::Type::Null)) o.emplace(key, value);
  }
  auto m = CRUpdateManifest::manifestFromServiceData(*cf::json::write(cf::Value::dictionary(o)),
                                                     std::string("application/json"));
  // EXPECT rather than ASSERT, since gtest's fatal assertions can be used only in functions
  // returning void. A rejected manifest is reported here and handed on as null.
  EXPECT_TRUE(m) << "test manifest rejected";
  return m;
}

// A TCP port that takes connections and never answers: downloads there hang until cancelled.
class SilentPort {
 public:
  SilentPort() {
    // The address is left with port 0, so the kernel picks a free port at bind and getsockname
    // reads it back. Nothing calls accept: the kernel completes the connection from the listen
    // backlog, and the client then waits for a TLS answer that does not come.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs a real UpdateOffer with its surroundings replaced through the ports: a manual clock, a
// checker whose fetch is only counted, a downloader that reaches the silent port, and fake panels.
// Tests hand in manifests through noteUpdateManifest and move time with advance. The members are
// public because the lambdas of the decision table reach them through an UpdateOfferTest
// reference, which protected access would not allow.
class UpdateOfferTest : public testing::UpdateEnvironment {
 public:
  // The base SetUp has to come first: it makes root_, under which the bundle and the preferences
  // are written, and installs a bundle of its own that setBundle then replaces. With installed
  // build 200, the builds 210 and 220 used below are both newer.
  void SetUp() override {
    UpdateEnvironment::SetUp();
    ui::Application::shared();
    setBundle("2.0", "200");
    clock = std::make_shared<dispatch::ManualClock>(1000);
    // The preferences live under root_, which is a new folder after each SetUp, so no shown build
    // or check record carries over from one test or table row to the next.
    defaults = std::make_shared<foundation::UserDefaults>("com.quarrytone.corvale",
                                                          (root_ / "prefs").string());
    UpdateOfferPorts ports;
    ports.defaults = defaults;
    ports.clock = clock;
    ports.makeChecker = [this](CRUpdateChecker::Gate gate, CRUpdateChecker::ManifestReceiver receiver,
                               CRUpdateChecker::LoadRecord load, CRUpdateChecker::SaveRecord save) {
      // The fetcher counts the call and drops the completion, so a check started by the timer gets
      // no answer. Manifests therefore enter these tests through noteUpdateManifest alone.
      return CRUpdateChecker::create(
          CRUpdateChecker::defaultServiceURL(), CRUpdateChecker::defaultFeedURL(),
          [this](const HttpRequest&, FetchCompletion) { ++fetches; }, std::move(gate),
          std::move(receiver), std::move(load), std::move(save), [this] { return wall(); }, clock);
    };
    ports.makeDownloader = [this](std::shared_ptr<const CRUpdateManifest> m) {
      HttpOptions o = privateConfiguration(60, kMaxPackageBytes);
      // Connections to port 443 of the download host are sent to the silent port on loopback, so a
      // started download stays under way until the test cancels it or the offer is retired.
      o.connectTo.push_back(std::string(kDownloadHost) + ":443:127.0.0.1:" + std::to_string(silent.port()));
      auto d = CRUpdateDownloader::create(std::move(m), [](const std::string&) {}, o);
      // The test keeps its own reference so that it can feed progress into the download or cancel
      // it, and count how many were started.
      downloaders.push_back(d);
      return d;
    };
    ports.makeNoticePanel = [this] {
      auto p = std::make_shared<FakePanel>();
      panels.push_back(p);
      return p;
    };
    ports.removeStaleDownloads = [this] { ++staleSweeps; };
    // A fixed system version and architecture make the compatibility rows independent of the
    // machine running the tests: a minimum of 99 is above 12, and a package for arm64 alone does
    // not fit x86_64.
    ports.systemMajorVersion = [] { return std::int64_t{12}; };
    ports.machineArchitecture = [] { return std::string("x86_64"); };
    offer = std::make_unique<UpdateOffer>(host, ports);
    offer->configureUpdateMenuItems(menu);
  }
  void TearDown() override {
    // The offer goes first, and the main queue is drained while the host, the clock and the
    // temporary folder still exist, so blocks already posted do not run after these are gone. The
    // language choice outlives a single test and has to be put back, or the next test would start
    // in Arabic.
    offer.reset();
    testing::drainMain();
    CRSetLanguageChoice(std::nullopt);
    UpdateEnvironment::TearDown();
  }

  // Wall time in seconds, derived from the manual clock so that both move together: at nowMs()
  // 61000 it is 1.8e9 + 61.
  double wall() const { return 1.8e9 + static_cast<double>(clock->nowMs()) / 1000; }

  // Moves the manual clock in steps, letting the main loop run the timers' work.
  void advance(std::chrono::milliseconds total) {
    // Steps of at most 250 ms, with the events processed after each, so that a timer set by
    // another timer's work can still fire within the same call. One second takes four steps; 600
    // ms would take 250, 250 and 100, after which left is below zero and the loop ends.
    for (auto left = total; left > 0ms; left -= 250ms) {
      clock->advance(std::min(left, std::chrono::milliseconds(250)));
      ui::testing::processEvents();
    }
  }

  // The cast holds because makeNoticePanel in this fixture returns nothing but FakePanel. The
  // result is null until the offer has made its panel, so callers check it before use.
  FakePanel* updatePanel() const { return static_cast<FakePanel*>(offer->updateNoticePanel()); }
  ui::MenuItem& row() const { return *offer->updateItem(); }

  // A manifest of a new build arrives and its 60 s pass.
  void announce(std::int64_t build = 210) {
    // The wait counts from the manifest's arrival, so the notice is due at the end of this call if
    // checks were configured on and nothing blocks it.
    offer->noteUpdateManifest(manifest(build));
    advance(60s);
  }

  // The host and the menu are declared before the offer, which was given references to them.
  // Members are destroyed in reverse order, so they outlast it even if TearDown did not reset it.
  FakeHost host;
  ui::Menu menu;
  std::shared_ptr<dispatch::ManualClock> clock;
  std::shared_ptr<foundation::UserDefaults> defaults;
  std::unique_ptr<UpdateOffer> offer;
  std::vector<std::shared_ptr<FakePanel>> panels;
  std::vector<std::shared_ptr<CRUpdateDownloader>> downloaders;
  SilentPort silent;
  int fetches = 0;
  int staleSweeps = 0;
};

TEST_F(UpdateOfferTest, MenuItemsStartHiddenBeforeTheStatusCard) {
  // The separator and the row are added as a pair, and the tests below address the separator as
  // items()[0]. Both must hide together, or a lone line would stay in the menu.
  ASSERT_EQ(menu.items().size(), 2u);
  EXPECT_TRUE(menu.items()[0]->isSeparator());
  EXPECT_EQ(menu.items()[1].get(), &row());
  EXPECT_EQ(row().title(), "Update available");
  EXPECT_TRUE(row().isHidden());
  EXPECT_TRUE(menu.items()[0]->isHidden());
  EXPECT_EQ(row().keyEquivalent(), "");
  // -1 means that no download is running, which keeps it apart from 0, a download that has just
  // begun.
  EXPECT_EQ(offer->updateDownloadPercent(), -1);
}

TEST_F(UpdateOfferTest, OfferTable) {
  // Each row gives the installed build, the offered build and the manifest changes, then the
  // expected kind and title. "Same build" shows that the build comparison counts even when the
  // service says update_available: 210 against 210 offers nothing.
  struct Case {
    const char* name;
    std::string installed;
    std::int64_t build;
    std::vector<std::pair<std::string, cf::Value>> changes;
    OfferKind kind;
    std::string title;
  } cases[] = {
      {"no installed build", "", 210, {}, OfferKind::none, ""},
      {"same build, update_available true", "210", 210, {}, OfferKind::none, ""},
      {"update_available false, higher build", "200", 210,
       {{"update_available", cf::Value::boolean(false)}}, OfferKind::none, ""},
      {"needs a newer system", "200", 210, {{"minimum_macos", cf::Value::integer(99)}}, OfferKind::incompatible,
       "Corvale 2.1 is available but needs macOS 99 or later"},
      {"needs arm64", "200", 210, {{"architectures", cf::Value::array({cf::Value::string("arm64")})}}, OfferKind::incompatible,
       "Corvale 2.1 is available but needs a Mac with Apple silicon"},
      {"does not run here", "200", 210, {{"compatible", cf::Value::boolean(false)}}, OfferKind::incompatible,
       "Corvale 2.1 is available but does not run on this Mac"},
      {"no digest", "200", 210, {{"sha256", cf::Value::string("")}}, OfferKind::downloadPage, "Update available: Version 2.1"},
      {"no package", "200", 210, {{"pkg", cf::Value::string("")}}, OfferKind::downloadPage, "Update available: Version 2.1"},
      {"download", "200", 210, {}, OfferKind::download, "Update available: Version 2.1"},
  };
  // The rows share one offer without a reset, so each manifest also has to replace the result of
  // the row before. The bundle is set first because the offer compares the manifest with the build
  // installed at that moment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setBundle("2.0", c.installed);
    offer->noteUpdateManifest(manifest(c.build, c.changes));
    EXPECT_EQ(offer->currentUpdateOffer(), c.kind);
    EXPECT_EQ(row().isHidden(), c.kind == OfferKind::none);
    EXPECT_EQ(menu.items()[0]->isHidden(), c.kind == OfferKind::none);
    // A hidden row has no title worth checking, so the title column is left empty for
    // OfferKind::none.
    if (c.kind == OfferKind::none) continue;
    EXPECT_EQ(row().title(), c.title);
    EXPECT_EQ(row().isEnabled(), c.kind != OfferKind::incompatible);
    EXPECT_EQ(row().toolTip().empty(), c.kind == OfferKind::incompatible);
    // An incompatible offer is information only: pressing its row must neither open a page nor
    // start a download.
    if (c.kind == OfferKind::incompatible) {
      const int opened = static_cast<int>(host.openedURLs.size());
      row().performAction();
      EXPECT_EQ(static_cast<int>(host.openedURLs.size()), opened);
      EXPECT_TRUE(downloaders.empty());
    }
  }
  // An incompatible offer and no offer never arm a notice.
  advance(61s);
  EXPECT_TRUE(panels.empty());
}

TEST_F(UpdateOfferTest, DownloadPageOfferOpensThePage) {
  offer->configureUpdateCheck(true);
  // An empty digest leaves nothing to verify a package against, so the offer falls back to the web
  // page instead of downloading.
  offer->noteUpdateManifest(manifest(210, {{"sha256", cf::Value::string("")}}));
  row().performAction();
  ASSERT_EQ(host.openedURLs.size(), 1u);
  EXPECT_EQ(host.openedURLs[0], std::string("https://") + kWebsiteHost + "/download");
  advance(60s);
  ASSERT_NE(updatePanel(), nullptr);
  // The row and the notice button lead to the same action, so the page is now opened a second time
  // and still no downloader is made.
  updatePanel()->onUpdate();  // "Update Now"
  EXPECT_EQ(host.openedURLs.size(), 2u);
  EXPECT_TRUE(downloaders.empty());
}

TEST_F(UpdateOfferTest, DownloadShowsItsPercentAndIgnoresPressesAndManifests) {
  offer->noteUpdateManifest(manifest(210));
  row().performAction();
  ASSERT_EQ(downloaders.size(), 1u);
  // The row switches to the download title at once, before any progress is reported; \xE2\x80\xA6
  // is the ellipsis in UTF-8.
  EXPECT_EQ(row().title(), "Downloading update \xE2\x80\xA6 0 %");
  // 50 of 100 bytes gives 50 percent. The value is fed in by hand because the silent port delivers
  // nothing.
  downloaders[0]->noteProgress(50, 100);
  EXPECT_EQ(row().title(), "Downloading update \xE2\x80\xA6 50 %");
  row().performAction();
  offer->startUpdate();
  EXPECT_EQ(downloaders.size(), 1u) << "pressing again does nothing";
  offer->noteUpdateManifest(manifest(220, {{"version", cf::Value::string("2.2")}}));
  // Taking over build 220 now would part the shown offer from the package being fetched, so the
  // manifest stays at 210 until the download ends.
  EXPECT_EQ(offer->updateManifest()->build(), 210) << "manifests wait while downloading";
  EXPECT_EQ(row().title(), "Downloading update \xE2\x80\xA6 50 %");

  // It fails: the offer is back and the on-screen notice says so.
  downloaders[0]->cancel();
  // The cancelled download reports its end through the main queue in real time, not on the manual
  // clock, so the loop is run until the offer has let go of the downloader, for 20 s at most.
  EXPECT_TRUE(testing::runMainUntil([&] { return offer->updateDownloader() == nullptr; }, 20s));
  EXPECT_EQ(offer->updateDownloadPercent(), -1);
  EXPECT_EQ(row().title(), "Update available: Version 2.1");
  EXPECT_THAT(host.osdNotices, ::testing::ElementsAre("The update could not be verified|"));
}

TEST_F(UpdateOfferTest, FailedDownloadWhileLeavingShowsNothing) {
  offer->noteUpdateManifest(manifest(210));
  host.leaving = true;
  // The end of a download is reported directly, without one having been started. With the host
  // leaving, the failure notice is held back while the row still returns to its offer title.
  offer->finishUpdateDownload(false);
  EXPECT_TRUE(host.osdNotices.empty());
  EXPECT_EQ(row().title(), "Update available: Version 2.1");
}

TEST_F(UpdateOfferTest, MenuOpenChangesTheTitleNowAndTheVisibilityAtClose) {
  host.menuTracking = true;
  // With the menu open the title changes in place, but showing or hiding the row is put off, since
  // that would shift the items under the user's pointer. updateMenuVisibilityDeferred remembers
  // that a change is due, and refreshUpdateMenu applies it after the menu has closed.
  offer->noteUpdateManifest(manifest(210));
  EXPECT_EQ(row().title(), "Update available: Version 2.1");
  EXPECT_TRUE(row().isHidden());
  EXPECT_TRUE(offer->updateMenuVisibilityDeferred());
  host.menuTracking = false;
  offer->refreshUpdateMenu();  // the close handler
  EXPECT_FALSE(row().isHidden());
  EXPECT_FALSE(menu.items()[0]->isHidden());
  EXPECT_FALSE(offer->updateMenuVisibilityDeferred());

  // The same with a visible row that must go.
  host.menuTracking = true;
  // Switching checks off drops the offer, so the row has to go, but it stays visible for as long
  // as the menu is open.
  offer->setAutomaticUpdateCheck(false);
  EXPECT_FALSE(row().isHidden());
  EXPECT_TRUE(offer->updateMenuVisibilityDeferred());
}

TEST_F(UpdateOfferTest, NoticeShownSixtySecondsAfterANewBuildOncePerBuild) {
  offer->configureUpdateCheck(true);
  // Configuring the check also clears out stale downloads, once.
  EXPECT_EQ(staleSweeps, 1);
  offer->noteUpdateManifest(manifest(210));
  // 59 s and then 1 s pin the delay from both sides: no panel exists just before the minute and
  // one does at its end.
  advance(59s);
  EXPECT_TRUE(panels.empty());
  advance(1s);
  ASSERT_NE(updatePanel(), nullptr);
  ASSERT_EQ(updatePanel()->shown.size(), 1u);
  // The shown build is stored in the preferences; this is what holds back a second notice for 210
  // further down.
  EXPECT_EQ(defaults->integerFor(kUpdateNoticeShownBuildKey), 210);
  EXPECT_FALSE(offer->updateNoticeArmed());
  // The background gate was asked exactly once, so the notice was not attempted before its time.
  EXPECT_THAT(host.backgroundAsks, ::testing::ElementsAre("update window (update)"));

  // The same build again: no second notice. A new build: its own.
  updatePanel()->dismiss();
  offer->noteUpdateManifest(manifest(210));
  advance(120s);
  EXPECT_EQ(updatePanel()->shown.size(), 1u);
  offer->noteUpdateManifest(manifest(220, {{"version", cf::Value::string("2.2")}}));
  advance(60s);
  // The same panel object is used again, so the notice for 220 is the second entry in its list.
  ASSERT_EQ(updatePanel()->shown.size(), 2u);
  EXPECT_EQ(updatePanel()->shown[1].title, "Version 2.2 is available");
  EXPECT_EQ(defaults->integerFor(kUpdateNoticeShownBuildKey), 220);
}

TEST_F(UpdateOfferTest, NoticeDecisionTable) {
  // What is left after the notice's time has come. Shown: one show and no longer armed. Disarmed:
  // neither armed nor a timer. Unchanged: still armed but without a timer. Retried: armed with a
  // timer running. Waits: armed until the menu closes.
  enum Outcome { Shown, Disarmed, Unchanged, Retried, Waits };
  struct Case {
    const char* name;
    std::function<void(FakeHost&, UpdateOfferTest&)> set;
    Outcome outcome;
  } cases[] = {
      {"all clear", [](FakeHost&, UpdateOfferTest&) {}, Shown},
      {"onboarding pending: not due", [](FakeHost& h, UpdateOfferTest&) { h.onboardingPending = true; }, Disarmed},
      {"own panel presenting",
       [](FakeHost&, UpdateOfferTest& t) {
         // Puts the panel up early, then sets the shown build back to 0 so that 210 counts as not
         // yet shown, and schedules again. That leaves the presenting panel as the one thing in
         // the way.
         t.offer->showUpdateNotice();  // an earlier show still on screen
         t.defaults->setInteger(kUpdateNoticeShownBuildKey, 0);
         t.offer->scheduleUpdateNoticeAfter(60, true);
       },
       Unchanged},
      {"leaving", [](FakeHost& h, UpdateOfferTest&) { h.leaving = true; }, Unchanged},
      {"no status button", [](FakeHost& h, UpdateOfferTest&) { h.statusButton = false; }, Unchanged},
      {"unhealthy card", [](FakeHost& h, UpdateOfferTest&) { h.cardHealthy = false; }, Unchanged},
      {"another pop-up busy", [](FakeHost& h, UpdateOfferTest&) { h.busy = true; }, Retried},
      {"a dialog open", [](FakeHost& h, UpdateOfferTest&) { h.dialog = true; }, Retried},
      {"menu open", [](FakeHost& h, UpdateOfferTest&) { h.menuTracking = true; }, Waits},
      {"background gate refuses", [](FakeHost& h, UpdateOfferTest&) { h.backgroundGate = false; }, Unchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh fixture. gtest has already run SetUp before the body, so TearDown
    // comes first, and the SetUp of the last row is matched by gtest's own TearDown. The host is
    // reset after the offer is gone, because the offer works on this same object.
    TearDown();
    panels.clear();
    host = FakeHost();
    SetUp();
    offer->configureUpdateCheck(true);
    offer->noteUpdateManifest(manifest(210));
    // The obstacle is set after the manifest has armed the notice, so the row tests the decision
    // made when the timer fires and not the one made at arming.
    c.set(host, *this);
    // The "own panel presenting" row has already shown once by now. Taking the difference, 1 - 1 =
    // 0, counts just the shows that fall within the 60 s.
    const std::size_t before = updatePanel() ? updatePanel()->shown.size() : 0;
    advance(60s);
    const std::size_t shows = (updatePanel() ? updatePanel()->shown.size() : 0) - before;
    switch (c.outcome) {
      case Shown:
        EXPECT_EQ(shows, 1u);
        EXPECT_FALSE(offer->updateNoticeArmed());
        break;
      case Disarmed:
        EXPECT_EQ(shows, 0u);
        // Pending onboarding means the notice is not due at all, so it is dropped rather than kept
        // waiting for another chance.
        EXPECT_FALSE(offer->updateNoticeArmed());
        EXPECT_FALSE(offer->updateNoticeTimerPending());
        break;
      case Unchanged:
        EXPECT_EQ(shows, 0u);
        // The notice stays armed without a timer of its own, so it needs an outside call to be
        // tried again.
        EXPECT_TRUE(offer->updateNoticeArmed());
        EXPECT_FALSE(offer->updateNoticeTimerPending());
        break;
      case Retried: {
        EXPECT_EQ(shows, 0u);
        EXPECT_TRUE(offer->updateNoticeArmed());
        EXPECT_TRUE(offer->updateNoticeTimerPending());
        // Counted from the manifest, the retries come at 61 s to 65 s and are all still blocked.
        // The obstacle ends just after the one at 65 s, so the next is at 66 s: nothing at 65.75
        // s, one show by 66.25 s.
        advance(5s);
        EXPECT_TRUE(offer->updateNoticeTimerPending()) << "still retrying every second";
        host.busy = host.dialog = false;  // the pop-up ends
        advance(750ms);
        EXPECT_EQ(updatePanel() ? updatePanel()->shown.size() : 0u, 0u);
        advance(500ms);
        EXPECT_EQ(updatePanel() ? updatePanel()->shown.size() : 0u, 1u) << "about 1 s after";
        break;
      }
      case Waits:
        EXPECT_EQ(shows, 0u);
        EXPECT_TRUE(offer->updateNoticeArmed());
        host.menuTracking = false;
        // Closing the menu presents the armed notice straight away; the clock is not moved here.
        offer->presentUpdateNoticeIfDue();  // the close handler
        EXPECT_EQ(updatePanel()->shown.size(), 1u);
        break;
    }
  }
}

TEST_F(UpdateOfferTest, SwitchingChecksOffClosesTheNoticeAndDropsTheOffer) {
  offer->configureUpdateCheck(true);
  EXPECT_TRUE(offer->updateChecker()->running());
  // A record is saved by hand because the counting fetcher completes no check; without it the
  // later test for a cleared record would prove nothing.
  settings::saveUpdateCheckRecord(defaults.get(), {wall(), 0});
  announce();
  ASSERT_TRUE(updatePanel() && updatePanel()->presenting);

  offer->setAutomaticUpdateCheck(false);
  // One call has to undo everything the check set up: the visible notice, the running checker, the
  // stored record, the consent, the manifest and the menu row. The host is told the new state once
  // for its checkbox.
  EXPECT_EQ(updatePanel()->dismissals, 1);
  EXPECT_FALSE(offer->updateChecker()->running());
  EXPECT_FALSE(settings::updateCheckRecord(defaults.get()));
  EXPECT_FALSE(settings::load(defaults.get()).automaticUpdateCheckConsent);
  EXPECT_EQ(offer->updateManifest(), nullptr);
  EXPECT_TRUE(row().isHidden());
  EXPECT_THAT(host.checkboxStates, ::testing::ElementsAre(false));
  EXPECT_FALSE(offer->updateCheckAllowed());

  // On again: the record cleared, the checker running, its first check 60 s later.
  settings::saveUpdateCheckRecord(defaults.get(), {wall(), 0});
  offer->setAutomaticUpdateCheck(true);
  EXPECT_TRUE(offer->updateChecker()->running());
  EXPECT_FALSE(settings::updateCheckRecord(defaults.get()));
  EXPECT_TRUE(settings::load(defaults.get()).automaticUpdateCheckConsent);
  // The difference is compared, not the total, since the first running period may have fetched as
  // well. Nothing is fetched by 59 s, and at 61 s exactly one check has started.
  const int before = fetches;
  advance(59s);
  EXPECT_EQ(fetches, before);
  advance(2s);
  EXPECT_EQ(fetches, before + 1);
  // On while on and running: nothing changes.
  offer->setAutomaticUpdateCheck(true);
  // The list still has two entries, so the second switch to on did not reach the host.
  EXPECT_THAT(host.checkboxStates, ::testing::ElementsAre(false, true));
}

TEST_F(UpdateOfferTest, SwitchingChecksOffKeepsADownloadsManifest) {
  offer->configureUpdateCheck(true);
  offer->noteUpdateManifest(manifest(210));
  // A running download still needs its manifest for the row and the package, so switching checks
  // off must leave both in place, unlike in the test above.
  offer->startUpdate();
  offer->setAutomaticUpdateCheck(false);
  ASSERT_NE(offer->updateManifest(), nullptr);
  EXPECT_FALSE(row().isHidden());
  EXPECT_THAT(row().title(), HasSubstr("Downloading update"));
  // The silent port would keep the download open, so it is ended here and its completion awaited
  // before the fixture is taken down.
  offer->retireForQuit();
  EXPECT_TRUE(testing::runMainUntil([&] { return offer->updateDownloader() == nullptr; }, 20s));
}

TEST_F(UpdateOfferTest, CheckerGate) {
  offer->configureUpdateCheck(false);
  EXPECT_FALSE(offer->updateChecker()->running());
  EXPECT_FALSE(offer->updateCheckAllowed());
  // The gate needs checks to be on, no onboarding pending or visible, and an application that is
  // not leaving. The flags are turned on one at a time, so each is shown to close the gate alone.
  offer->configureUpdateCheck(true);
  EXPECT_TRUE(offer->updateCheckAllowed());
  host.onboardingPending = true;
  EXPECT_FALSE(offer->updateCheckAllowed());
  host.onboardingPending = false;
  host.onboardingVisible = true;
  EXPECT_FALSE(offer->updateCheckAllowed());
  host.onboardingVisible = false;
  host.leaving = true;
  EXPECT_FALSE(offer->updateCheckAllowed());
}

TEST_F(UpdateOfferTest, QuitRetiresEverything) {
  offer->configureUpdateCheck(true);
  announce();
  // The notice for 210 is still up while 220 starts a new wait, so quitting meets a running
  // checker, a pending timer and a visible panel at the same time.
  offer->noteUpdateManifest(manifest(220));
  EXPECT_TRUE(offer->updateNoticeTimerPending());
  offer->retireForQuit();
  EXPECT_FALSE(offer->updateChecker()->running());
  EXPECT_FALSE(offer->updateNoticeTimerPending());
  EXPECT_EQ(updatePanel()->orderOuts, 1);
  // Once shutdown has begun, scheduling must do nothing, or a timer could fire into objects that
  // are being taken down.
  host.shutting = true;
  offer->scheduleUpdateNoticeAfter(1, true);
  EXPECT_FALSE(offer->updateNoticeTimerPending());
}

TEST_F(UpdateOfferTest, NoticeTextsAndReleaseDates) {
  offer->noteUpdateManifest(manifest(210));
  CRUpdateNoticeContent c = offer->updateNoticeContent();
  EXPECT_EQ(c.title, "Version 2.1 is available");
  // The installed version comes from the bundle, the date from the manifest; \xC2\xB7 is the
  // middle dot between them.
  EXPECT_EQ(c.subtitle, "You have version 2.0 \xC2\xB7 released on March 1, 2026");
  EXPECT_EQ(c.heading, "New in this version");
  EXPECT_EQ(c.notes, "\xE2\x80\xA2 Faster start");
  EXPECT_EQ(c.laterTitle, "Later");
  EXPECT_EQ(c.updateTitle, "Update Now");
  EXPECT_FALSE(c.rightToLeft);

  // Valid dates are written out in the given language. Anything else comes back unchanged: month
  // 13, February 30, another field order, or a character after the day. The Chinese literal is
  // split before its digits because a hex escape would otherwise take the following digit as part
  // of itself.
  struct Case {
    std::string date, code, text;
  } cases[] = {
      {"2026-03-01", "en", "March 1, 2026"},
      {"2026-03-01", "de", "1. M\xC3\xA4rz 2026"},
      {"2026-03-01", "pt-BR", "1 de mar\xC3\xA7o de 2026"},
      {"2026-03-01", "zh-Hans", "2026\xE5\xB9\xB4" "3\xE6\x9C\x88" "1\xE6\x97\xA5"},
      {"2026-12-31", "en", "December 31, 2026"},  // GMT both ways: never the day before
      {"2026-13-01", "en", "2026-13-01"},
      {"2026-02-30", "en", "2026-02-30"},
      {"01.03.2026", "de", "01.03.2026"},
      {"2026-03-01x", "en", "2026-03-01x"},
  };
  for (const auto& k : cases) EXPECT_EQ(releaseDateText(k.date, k.code), k.text) << k.date << " " << k.code;
  // For Arabic just the month name is checked, along with the fact that the date was converted at
  // all, which leaves the form of the digits open.
  const std::string arabic = releaseDateText("2026-03-01", "ar");
  EXPECT_NE(arabic, "2026-03-01");
  EXPECT_THAT(arabic, HasSubstr("\xD9\x85\xD8\xA7\xD8\xB1\xD8\xB3"));  // "مارس"

  // The content is built anew on each call, so the same manifest now yields its "ar" notes and the
  // right-to-left direction.
  CRSetLanguageChoice("ar");
  c = offer->updateNoticeContent();
  EXPECT_TRUE(c.rightToLeft);
  EXPECT_EQ(c.notes, "\xE2\x80\xA2 \xD8\xA3\xD8\xB3\xD8\xB1\xD8\xB9");
}

TEST_F(UpdateOfferTest, CompatibilityNoticeOncePerIdentifierAndVersion) {
  host.onboardingPending = true;
  // Onboarding holds the notice back without losing it: the identifier stays pending, and no panel
  // is made until presentCompatibilityNoticeIfDue is called with onboarding over.
  offer->noteCompatibilityNotice("usb-hub");
  EXPECT_EQ(offer->pendingCompatibilityNotice(), "usb-hub") << "kept while onboarding is pending";
  EXPECT_EQ(offer->compatibilityNoticePanel(), nullptr);
  host.onboardingPending = false;
  offer->presentCompatibilityNoticeIfDue();
  auto* panel = static_cast<FakePanel*>(offer->compatibilityNoticePanel());
  ASSERT_NE(panel, nullptr);
  ASSERT_EQ(panel->shown.size(), 1u);
  const CRUpdateNoticeContent& c = panel->shown[0];
  EXPECT_EQ(c.title, "A note about this Mac");
  EXPECT_THAT(c.notes, HasSubstr("known limitations"));
  EXPECT_TRUE(c.subtitle.empty());
  EXPECT_TRUE(c.heading.empty());
  EXPECT_EQ(c.laterTitle, "OK");
  EXPECT_EQ(c.updateTitle, "Open FAQ");
  // The mark joins the identifier and the short version. A notice shown under 2.0 therefore does
  // not count as shown under 2.1.
  EXPECT_EQ(offer->compatibilityNoticeMark("usb-hub"), "usb-hub|2.0");
  EXPECT_TRUE(offer->compatibilityNoticeShown("usb-hub"));
  EXPECT_THAT(host.backgroundAsks, ::testing::ElementsAre("compatibility note (compatibility)"));
  // The compatibility panel uses the second button for its web page, so "Update Now" becomes "Open
  // FAQ" and starts no download.
  panel->onUpdate();
  EXPECT_THAT(host.openedURLs,
              ::testing::ElementsAre(std::string("https://") + kWebsiteHost + "/#compatibility"));

  panel->dismiss();
  offer->noteCompatibilityNotice("usb-hub");
  // A repeated identifier and an empty one are both ignored, and neither is left pending, so they
  // cannot come up later.
  offer->noteCompatibilityNotice("");
  EXPECT_EQ(panel->shown.size(), 1u);
  EXPECT_FALSE(offer->pendingCompatibilityNotice());

  // A new version shows it once more; busy retries after a second on the clock.
  setBundle("2.1", "210");
  EXPECT_FALSE(offer->compatibilityNoticeShown("usb-hub"));
  host.busy = true;
  offer->noteCompatibilityNotice("usb-hub");
  EXPECT_EQ(panel->shown.size(), 1u);
  host.busy = false;
  // The retry after a busy slot runs on the manual clock; draining the main queue then lets the
  // work it posted finish before the count is read.
  advance(1s);
  testing::drainMain();
  EXPECT_EQ(panel->shown.size(), 2u);
  // Marks are added and not replaced, so the list now holds one for each of the two versions.
  EXPECT_EQ(defaults->arrayFor(kCompatibilityNoticeShownKey)->size(), 2u);
}

// The whole road over the local HTTPS server: a fresh record, checks on, the
// manual clock; the service's manifest, the row, the notice (the real panel,
// offscreen) and "Update Now" down to the installer double.
class UpdateEndToEndTest : public testing::PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    ui::Application::shared();
    // Keeps the pointer away from the panel, so hovering cannot affect it. The position is shared
    // by the whole process, so TearDown gives it back.
    ui::testing::setPointerLocation(ui::Point{-100000, -100000});  // nowhere near
    setBundle("2.0", "200");
    // A fatal failure in SetUp makes gtest skip the test body, so nothing runs against a server
    // that did not start. TearDown still runs and copes with an offer that was not made.
    ASSERT_TRUE(server.start(root_ / "server"));
    clock = std::make_shared<dispatch::ManualClock>(1000);
    defaults = std::make_shared<foundation::UserDefaults>("com.quarrytone.corvale",
                                                          (root_ / "prefs").string());
  }
  void TearDown() override {
    offer.reset();
    testing::drainMain();
    ui::testing::setPointerLocation(std::nullopt);
    CRSetLanguageChoice(std::nullopt);
    PackageFixture::TearDown();
  }

  // Builds the offer with the real fetcher, downloader and panel; the clock, the system facts and
  // the installer remain replaced. It is separate from SetUp so that a test can set the language
  // and the served release first.
  void make() {
    UpdateOfferPorts ports;
    ports.defaults = defaults;
    ports.clock = clock;
    ports.makeChecker = [this](CRUpdateChecker::Gate gate, CRUpdateChecker::ManifestReceiver receiver,
                               CRUpdateChecker::LoadRecord load, CRUpdateChecker::SaveRecord save) {
      return CRUpdateChecker::create(
          CRUpdateChecker::defaultServiceURL(), CRUpdateChecker::defaultFeedURL(),
          CRUpdateChecker::defaultFetcher(server.options(10, kMaxManifestBytes)), std::move(gate),
          std::move(receiver), std::move(load), std::move(save),
          [this] { return 1.8e9 + static_cast<double>(clock->nowMs()) / 1000; }, clock);
    };
    ports.makeDownloader = [this](std::shared_ptr<const CRUpdateManifest> m) {
      // The test's public key goes in with the server options, so packages made by the fixture can
      // pass verification. The fake opener records the installer call instead of running it.
      return CRUpdateDownloader::create(std::move(m), CRUpdateDownloader::installerOpener(installer),
                                        server.options(1800, kMaxPackageBytes), {}, publicKey_);
    };
    ports.makeNoticePanel = [this] {
      NoticePanelPorts p;
      // The panel shares the manual clock, so its timed steps move with advance.
      p.clock = clock;
      auto panel = CRUpdateNoticePanel::create(p);
      panels.push_back(panel);
      return panel;
    };
    ports.systemMajorVersion = [] { return std::int64_t{12}; };
    ports.machineArchitecture = [] { return std::string("x86_64"); };
    offer = std::make_unique<UpdateOffer>(host, ports);
    offer->configureUpdateMenuItems(menu);
  }

  void advance(std::chrono::milliseconds total) {
    for (auto left = total; left > 0ms; left -= 250ms) {
      clock->advance(std::min(left, std::chrono::milliseconds(250)));
      ui::testing::processEvents();
    }
  }

  // Makes a package of build 210 and scripts the server to answer both the update check and the
  // package download. Call it before the check is due.
  void serveRelease(const std::string& notesLanguage, const std::string& notes) {
    const std::string pkg = makePackage("release", info("210"));
    cf::Dictionary answer;
    answer.emplace("schema", cf::Value::integer(1));
    answer.emplace("build", cf::Value::integer(210));
    answer.emplace("version", cf::Value::string("2.1"));
    answer.emplace("date", cf::Value::string("2026-03-01"));
    answer.emplace("pkg", cf::Value::string(std::string("https://") + kDownloadHost + "/Corvale-2.1.pkg"));
    // The digest is taken from the package just made, so the manifest and the downloaded bytes
    // agree.
    answer.emplace("sha256", cf::Value::string(*fileSha256(pkg)));
    cf::Dictionary notesByLanguage;
    notesByLanguage.emplace("en", cf::Value::string("\xE2\x80\xA2 Faster start\n\xE2\x80\xA2 A steadier level slider"));
    // English notes are always served and notes in one more language are optional. For "en" the
    // given text is not used.
    if (notesLanguage != "en") notesByLanguage.emplace(notesLanguage, cf::Value::string(notes));
    answer.emplace("notes", cf::Value::dictionary(notesByLanguage));
    answer.emplace("update_available", cf::Value::boolean(true));
    const std::string body = *cf::json::write(cf::Value::dictionary(answer));
    // The answer is encoded twice: once as the manifest, then as a JSON string, because the script
    // holds the body as text. The package path is put between quotes as it is, so it must not
    // contain characters that JSON would need escaped.
    server.setScript(std::string(R"({"/v1/updates/check": {"status": 200, "headers": [["Content-Type", "application/json"]], "body": )") +
                     *cf::json::write(cf::Value::string(body)) + R"(}, "/Corvale-2.1.pkg": {"status": 200, "body_file": ")" +
                     pkg + "\"}}");
  }

  // Start with checks on; 60 s later the service answers.
  void runToNotice() {
    ASSERT_FALSE(settings::updateCheckRecord(defaults.get())) << "a fresh record";
    make();
    offer->configureUpdateCheck(true);
    // Neither the manifest nor the notice may come early. The server's log is still empty at 59 s,
    // and the request goes out at 60 s.
    advance(59s);
    EXPECT_EQ(server.log().size(), 0u);
    advance(1s);
    // The exchange with the server takes real time while the manual clock stands still, so the
    // wait for the notice starts at the clock time the manifest arrived. That gives a second 59 s
    // and 1 s, about 120 s after the start.
    ASSERT_TRUE(testing::runMainUntil([&] { return offer->updateManifest() != nullptr; }));
    EXPECT_FALSE(offer->updateItem()->isHidden());
    EXPECT_EQ(offer->updateItem()->title(), CRLFormat("Update available: Version %@", "2.1"));
    advance(59s);
    EXPECT_TRUE(panels.empty());
    advance(1s);
    ASSERT_EQ(panels.size(), 1u);
    ASSERT_TRUE(panels[0]->isPresenting());
    // Gives the panel another half second on the manual clock before the caller reads its labels
    // and draws it.
    advance(500ms);
  }

  testing::TestServer server;
  FakeHost host;
  ui::Menu menu;
  std::shared_ptr<dispatch::ManualClock> clock;
  std::shared_ptr<foundation::UserDefaults> defaults;
  std::shared_ptr<desktop::FakeOpener> installer = std::make_shared<desktop::FakeOpener>();
  std::vector<std::shared_ptr<CRUpdateNoticePanel>> panels;
  std::unique_ptr<UpdateOffer> offer;
};

// Every label's text under `view`, depth first (scroll documents included).
void labelTexts(ui::View& view, std::vector<std::string>& out) {
  // A label's text is added before those of its subviews. Callers search with Contains, so neither
  // order nor a repeated text matters to them.
  if (auto* label = dynamic_cast<ui::Label*>(&view)) out.push_back(label->text());
  for (const auto& sub : view.subviews()) labelTexts(*sub, out);
  if (auto* scroll = dynamic_cast<ui::ScrollArea*>(&view); scroll && scroll->documentView())
    labelTexts(*scroll->documentView(), out);
}

TEST_F(UpdateEndToEndTest, ServiceManifestRowNoticeAndVerifiedDownload) {
  serveRelease("en", "");
  runToNotice();
  std::vector<std::string> texts;
  labelTexts(*panels[0]->root(), texts);
  EXPECT_THAT(texts, ::testing::Contains("Version 2.1 is available"));
  // The notes were served as one text with bullets and a line break; the panel shows each line in
  // a label of its own, without the bullet.
  EXPECT_THAT(texts, ::testing::Contains("Faster start"));
  EXPECT_THAT(texts, ::testing::Contains("A steadier level slider"));
  EXPECT_THAT(texts, ::testing::Contains("You have version 2.0 \xC2\xB7 released on March 1, 2026"));
  // The picture is written for people to look at. The test checks that it could be drawn and
  // saved, not what it shows.
  EXPECT_TRUE(panels[0]->root()->render(2).savePng(
      (std::filesystem::path(UPDATES_TEST_PICTURES) / "end-to-end-notice-en.png").string()));

  // The click has to start the download at once, so the downloader exists on the next line. The
  // wait after it ends when the offer lets go of it, on success or failure, which is why the
  // installer call is checked separately.
  panels[0]->updateButton()->performClick();
  EXPECT_TRUE(offer->updateDownloader() != nullptr);
  ASSERT_TRUE(testing::runMainUntil([&] { return offer->updateDownloader() == nullptr; }));
  ASSERT_EQ(installer->spawned.size(), 1u);
  EXPECT_EQ(installer->spawned[0][0], kInstallerProgram);
  // The first argument handed to the installer is the downloaded file. Comparing digests shows
  // that it has the bytes of the served package, wherever it was stored.
  EXPECT_EQ(fileSha256(installer->spawned[0][1]), fileSha256((packages_ / "release.pkg").string()));
  EXPECT_TRUE(host.osdNotices.empty());
  // The installer was only recorded, so the installed build is still 200 and the offer for 210
  // stands.
  EXPECT_EQ(offer->updateItem()->title(), "Update available: Version 2.1");
  advance(1s);
  EXPECT_FALSE(panels[0]->isPresenting());
}

TEST_F(UpdateEndToEndTest, ArabicNotice) {
  // The application's string tables in the test bundle.
  const std::string resources = foundation::Bundle::main()->resourcePath();
  // setBundle writes nothing but Info.plist, so the resource folder has to be made before the
  // string tables are copied in.
  std::filesystem::create_directories(resources);
  for (const char* code : {"en", "ar"}) {
    std::filesystem::copy(std::filesystem::path(CORVALE_STRING_TABLES) / (std::string(code) + ".lproj"),
                          std::filesystem::path(resources) / (std::string(code) + ".lproj"),
                          std::filesystem::copy_options::recursive);
  }
  // Chosen once the tables are in place and before the offer is made, so the row title and the
  // notice both come out in Arabic.
  CRSetLanguageChoice("ar");
  serveRelease("ar", "\xE2\x80\xA2 \xD8\xA8\xD8\xAF\xD8\xA1 \xD8\xA3\xD8\xB3\xD8\xB1\xD8\xB9\n\xE2\x80\xA2 \xD8\xB4\xD8\xB1\xD9\x8A\xD8\xB7 \xD9\x85\xD8\xB3\xD8\xAA\xD9\x88\xD9\x89 \xD8\xA3\xD9\x83\xD8\xAB\xD8\xB1 \xD8\xAB\xD8\xA8\xD8\xA7\xD8\xAA\xD9\x8B\xD8\xA7");
  runToNotice();
  std::vector<std::string> texts;
  labelTexts(*panels[0]->root(), texts);
  EXPECT_THAT(texts, ::testing::Contains("\xD8\xA8\xD8\xAF\xD8\xA1 \xD8\xA3\xD8\xB3\xD8\xB1\xD8\xB9"));
  EXPECT_THAT(texts, ::testing::Contains(CRL("New in this version")));
  // CRL is used on both sides of the check above, which would also pass if the lookup gave back
  // its English key. This line rules that out.
  EXPECT_NE(CRL("New in this version"), "New in this version") << "the Arabic table answers";
  EXPECT_TRUE(panels[0]->root()->render(2).savePng(
      (std::filesystem::path(UPDATES_TEST_PICTURES) / "end-to-end-notice-ar.png").string()));
}

TEST(CompatibilityPage, UrlTable) {
  const std::string base = std::string("https://") + kWebsiteHost + "/";
  // Most codes become a path of the same name, but pt-BR gives "pt-br/" and zh-Hans gives
  // "zh-cn/". English, no choice at all, and a code without a page such as plain "pt" lead to the
  // root page.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"ar", "ar/"}, {"de", "de/"},       {"es", "es/"},           {"fr", "fr/"},
      {"it", "it/"}, {"ja", "ja/"},       {"ko", "ko/"},           {"pt-BR", "pt-br/"},
      {"zh-Hans", "zh-cn/"}, {"en", ""}, {std::nullopt, ""},      {"pt", ""},
  };
  for (const auto& [code, prefix] : cases)
    EXPECT_EQ(CRCompatibilityPageURL(code), base + prefix + "#compatibility") << code.value_or("nil");
}

}  // namespace
}  // namespace ostrel::updates
