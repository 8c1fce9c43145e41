/*
 * Drives the support report export from its start to the file on disk: a click or a direct call
 * starts it, a scripted builder answers from its own queue, the save panel gives the target, and
 * the status line and the Downloads folder show the outcome. The builder is handed over when the
 * panel is constructed, but its script can still be changed through the fixture. Results reach the
 * panel through the event loop, so the tests pump events until a condition holds, while notice and
 * report timeouts move only with the manual clock. Placement and file name are checked as plain
 * functions at the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/Localization.h"
#include "diagnostics/Diagnostics.h"
#include "panels/AboutPanel.h"
#include "panels/tests/PanelsTestSupport.h"
#include "platform/desktop/Opener.h"
#include "platform/dispatch/Clock.h"
#include "platform/fs/AtomicFile.h"
#include "platform/ui/Application.h"
#include "platform/ui/SavePanel.h"
#include "platform/ui/Testing.h"

namespace ostrel::panels {
namespace {

namespace fsys = std::filesystem;
using testing::FakeAboutHost;
using testing::LocalizedBundle;
using testing::runUntil;

// Has characters outside ASCII, so comparing the saved file with it also shows that multibyte text
// is written unchanged.
constexpr const char* kReport = "Corvale Support Report\nSYSTEM AND BUILD\n\u00e9t\u00e9 \u2026\n";
// These are the English texts: the fixture's bundle has "en" as system language and its tests
// store no other choice.
constexpr const char* kPreparing = "Preparing a local support report \u2026";
constexpr const char* kSaved = "Report saved";
constexpr const char* kFailed = "The support report could not be saved.";
constexpr const char* kBusy = "A support report is already being created.";

// A builder the test controls: it answers with `text` (or throws) once released.
// A cancelled export leaves it running on its queue: `finished` says it no
// longer reads the script, so the fixture may go.
struct ScriptedBuilder {
  // Atomic because the test's thread sets it while the builder polls it from another. It starts
  // true, so a builder answers at once unless a test holds it back.
  std::atomic<bool> released{true};
  std::atomic<bool> finished{false};
  std::atomic<int> calls{0};
  // This text and throwKind are not atomic: write them only while no builder is reading them, that
  // is before an export starts or after finished is seen.
  std::string text = kReport;
  int throwKind = 0;  // 1: a standard exception, 2: anything else

  // The returned function captures this, so the script has to outlive every call, including one
  // left running by a cancelled export.
  std::function<std::string(diagnostics::Diagnostics&, const controller::View&)> function() {
    return [this](diagnostics::Diagnostics&, const controller::View&) {
      ++calls;
      while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Both values are copied before finished is set. From then on the fixture may be destroyed,
      // so the lines after it use locals only.
      const int kind = throwKind;
      std::string answer = text;
      finished = true;
      if (kind == 1) throw std::runtime_error("report failed");
      if (kind == 2) throw 42;
      return answer;
    };
  }
};

class SupportExportTest : public ::testing::Test {
 public:
  void SetUp() override {
    ui::Application::shared();
    diagnostics = std::make_unique<diagnostics::Diagnostics>((bundle.root() / "history").string(),
                                                             "canonical-installed");
    // The host keeps a plain pointer; the fixture stays the owner.
    host.diagnosticsObject = diagnostics.get();
  }
  void TearDown() override {
    // Released first, since a builder still held back would keep polling and the wait below would
    // run to its full limit. The save panel is cancelled and events are handled while about still
    // exists, so the cancelled export can end in the normal way.
    builder.released = true;
    if (auto* panel = ui::SavePanel::current()) panel->cancel();
    ui::testing::processEvents(std::chrono::milliseconds(20));
    about.reset();
    // A builder still running finishes before its script goes away.
    runUntil([&] { return builder.calls == 0 || builder.finished; });
    ui::testing::processEvents();
  }
  // Also shows the panel, which already counts one menu cancel in the host. The report wait runs
  // on the manual clock, so the default 20 s do not pass by themselves, however slow the machine
  // is.
  void make(std::chrono::milliseconds reportWait = std::chrono::seconds(20)) {
    ExportOptions options;
    options.clock = clock;
    options.reportWait = reportWait;
    options.buildReport = builder.function();
    about = std::make_unique<AboutPanel>(host, std::make_shared<desktop::FakeOpener>(), testing::testSettings(),
                                         options);
    about->showAboutAndSupport();
  }
  // The result of the wait is ignored, so this can return null after the limit; callers assert on
  // the pointer before they use it.
  ui::SavePanel* waitForSavePanel() {
    runUntil([] { return ui::SavePanel::current() != nullptr && ui::SavePanel::current()->isVisible(); });
    return ui::SavePanel::current();
  }
  std::string status() const { return about->supportStatus()->stringValue(); }
  std::string downloads(const std::string& name) const { return (bundle.root() / "home" / "Downloads" / name).string(); }
  bool temporaryFileLeft() const {
    for (const auto& e : fsys::directory_iterator(bundle.root() / "home" / "Downloads"))
      if (e.path().filename().string().find(".Corvale.tmp.") != std::string::npos) return true;
    return false;
  }

  // Members are destroyed in reverse order, so the bundle, whose folder holds the diagnostics
  // history, goes last, and the host and the builder outlive the panel that uses them.
  LocalizedBundle bundle;
  FakeAboutHost host;
  std::unique_ptr<diagnostics::Diagnostics> diagnostics;
  ScriptedBuilder builder;
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(1000);
  std::unique_ptr<AboutPanel> about;
};

TEST_F(SupportExportTest, SavesTheReportAndClearsTheNoticeAfterSevenSeconds) {
  make();
  about->saveSupportButton()->performClick();
  // Checked before any event is handled: the gate has to close inside the click itself, or a
  // second click could start another export.
  EXPECT_TRUE(about->supportExportRunning());
  EXPECT_FALSE(about->saveSupportButton()->isEnabled());
  ui::SavePanel* panel = waitForSavePanel();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(host.menuCancels, 2);  // showing the panel, then the export

  const std::string target = downloads("report.txt");
  panel->save(target);
  ASSERT_TRUE(runUntil([&] { return status() == kSaved; }));
  EXPECT_FALSE(about->supportExportRunning());
  EXPECT_TRUE(about->saveSupportButton()->isEnabled());
  EXPECT_EQ(fs::readFile(target), std::string(kReport));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits, so this demands read
  // and write for the owner and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(temporaryFileLeft());

  // 6900 ms leaves the notice 100 ms short of its 7 s, and the next advance lands exactly on 7000.
  // Events are pumped in between so that a clear coming too early would be seen.
  clock->advance(std::chrono::milliseconds(6900));
  ui::testing::processEvents(std::chrono::milliseconds(10));
  EXPECT_EQ(status(), kSaved);
  clock->advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(runUntil([&] { return status().empty(); }));
  EXPECT_TRUE(about->supportStatus()->isHidden());
  EXPECT_FALSE(about->supportSavedShown());
}

// A second start while one runs only says so; cancelling frees the gate at
// once although the builder is still at work.
TEST_F(SupportExportTest, SecondStartIsBusyAndCancelReleasesAtOnce) {
  builder.released = false;
  make();
  about->exportSupportReport();
  ui::SavePanel* panel = waitForSavePanel();
  ASSERT_NE(panel, nullptr);
  about->exportSupportReport();  // the status card's command-click
  EXPECT_EQ(status(), kBusy);
  // Gives a second save panel time to appear if one had been requested; the same pointer
  // afterwards shows that the first is still the current one.
  ui::testing::processEvents(std::chrono::milliseconds(30));
  EXPECT_EQ(ui::SavePanel::current(), panel);
  EXPECT_EQ(about->supportSavePanel(), panel);

  panel->cancel();
  ASSERT_TRUE(runUntil([&] { return !about->supportExportRunning(); }));
  EXPECT_TRUE(about->saveSupportButton()->isEnabled());
  EXPECT_EQ(status(), "");
  // The builder is still held here, so the gate cannot have waited for it.
  EXPECT_FALSE(builder.finished);
  builder.released = true;
}

TEST_F(SupportExportTest, ConfirmedBeforeTheReportIsReadyShowsPreparingUntilWritten) {
  builder.released = false;
  make();
  about->exportSupportReport();
  ui::SavePanel* panel = waitForSavePanel();
  ASSERT_NE(panel, nullptr);
  const std::string target = downloads("early.txt");
  panel->save(target);
  ASSERT_TRUE(runUntil([&] { return status() == kPreparing; }));
  // Real time passes but the manual clock stands still, so the report wait cannot end and the text
  // has to stay. The target must not exist before there is a report to write.
  ui::testing::processEvents(std::chrono::milliseconds(100));
  EXPECT_EQ(status(), kPreparing);
  EXPECT_TRUE(about->supportExportRunning());
  EXPECT_FALSE(fsys::exists(target));
  builder.released = true;
  ASSERT_TRUE(runUntil([&] { return status() == kSaved; }));
  EXPECT_TRUE(fsys::exists(target));
}

// Every way the report or its file can fail ends in the failure text, the
// gate released, no file and no temporary file.
TEST_F(SupportExportTest, FailureTable) {
  // prepare changes the script or the host before the panel is made; name is the file chosen in
  // Downloads, a different one for each case so that no leftover can affect a later check.
  struct Case {
    const char* what;
    std::function<void(SupportExportTest&)> prepare;
    std::string name;
    // Runs once the file was chosen, before the report is ready.
    std::function<void(SupportExportTest&)> afterChoice = nullptr;
  };
  const std::vector<Case> cases = {
      {"builder throws", [](SupportExportTest& t) { t.builder.throwKind = 1; }, "a.txt"},
      {"builder throws a non-exception", [](SupportExportTest& t) { t.builder.throwKind = 2; }, "b.txt"},
      {"no diagnostics", [](SupportExportTest& t) { t.host.diagnosticsObject = nullptr; }, "c.txt"},
      {"empty report", [](SupportExportTest& t) { t.builder.text = ""; }, "d.txt"},
      {"invalid UTF-8", [](SupportExportTest& t) { t.builder.text = "Corvale Support Report \xff\xfe"; }, "e.txt"},
      // The dialog opens a folder that is named, so the folder appears after the choice.
      {"directory target", [](SupportExportTest& t) { t.builder.released = false; }, "f.txt",
       [](SupportExportTest& t) {
         fsys::create_directory(t.downloads("f.txt"));
         t.builder.released = true;
       }},
      // The writer's wait ends on the clock, once it is waiting.
      {"builder never signals", [](SupportExportTest& t) { t.builder.released = false; }, "g.txt",
       [](SupportExportTest& t) {
         // The alarm must be pending before the clock moves, because one set after the advance
         // would count from the later time. The 300 ms equal the report wait given to make below.
         // A failed assertion leaves only this lambda, not the test.
         ASSERT_TRUE(runUntil([&] { return t.clock->pendingAlarms() > 0; }));
         t.clock->advance(std::chrono::milliseconds(300));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts back whatever the previous case changed. This has to come before prepare, which would
    // otherwise be overwritten, and prepare before the export, which may read the script at once.
    builder.throwKind = 0;
    builder.text = kReport;
    builder.released = true;
    builder.calls = 0;
    builder.finished = false;
    host.diagnosticsObject = diagnostics.get();
    c.prepare(*this);
    make(std::chrono::milliseconds(300));
    about->exportSupportReport();
    ui::SavePanel* panel = waitForSavePanel();
    ASSERT_NE(panel, nullptr);
    panel->save(downloads(c.name));
    // Only cases that hold the builder back have this step, so the preparing text is sure to last
    // long enough to be seen. In the others it may be gone before the first look.
    if (c.afterChoice) {
      ASSERT_TRUE(runUntil([&] { return status() == kPreparing; }));
      c.afterChoice(*this);
    }
    ASSERT_TRUE(runUntil([&] { return status() == kFailed; }));
    EXPECT_FALSE(about->supportExportRunning());
    EXPECT_TRUE(about->saveSupportButton()->isEnabled());
    EXPECT_FALSE(about->supportSavedShown());
    // Asks for a regular file and not for mere existence, because in the directory case a folder
    // of that name is still there.
    EXPECT_FALSE(fsys::is_regular_file(downloads(c.name)));
    EXPECT_FALSE(temporaryFileLeft());
    // A late report is dropped.
    builder.released = true;
    // Without a call finished never turns true, so calls == 0 ends the wait for a case that fails
    // before the builder is reached.
    runUntil([&] { return builder.calls == 0 || builder.finished; });
    ui::testing::processEvents(std::chrono::milliseconds(20));
    EXPECT_EQ(status(), kFailed);
    EXPECT_FALSE(fsys::is_regular_file(downloads(c.name)));
    // The old panel goes before the next round rewrites the script and the host it refers to.
    about.reset();
  }
}

// "Report saved" stays when a new export began before its 7 s ended; the new
// export's texts replace it.
TEST_F(SupportExportTest, SavedNoticeStaysWhileANewExportRuns) {
  make();
  // Puts up the notice directly, without an export, so its 7 s start at a known clock time.
  about->finishSupportExport(true);
  EXPECT_EQ(status(), kSaved);
  clock->advance(std::chrono::milliseconds(3000));
  builder.released = false;
  about->exportSupportReport();
  ui::SavePanel* panel = waitForSavePanel();
  ASSERT_NE(panel, nullptr);
  // 3 s + 5 s = 8 s, past the notice's 7 s, so a clear that ignored the running export would have
  // emptied the line by now.
  clock->advance(std::chrono::milliseconds(5000));
  ui::testing::processEvents(std::chrono::milliseconds(20));
  EXPECT_EQ(status(), kSaved);
  panel->save(downloads("next.txt"));
  ASSERT_TRUE(runUntil([&] { return status() == kPreparing; }));
  builder.released = true;
  ASSERT_TRUE(runUntil([&] { return status() == kSaved; }));
}

TEST_F(SupportExportTest, ExportWithoutThePanelStillSaves) {
  ExportOptions options;
  options.clock = clock;
  options.buildReport = builder.function();
  // Built without make(), which would show the panel; here its content never exists, as when an
  // export starts from the status card.
  about = std::make_unique<AboutPanel>(host, nullptr, testing::testSettings(), options);
  about->exportSupportReport();
  ui::SavePanel* panel = waitForSavePanel();
  ASSERT_NE(panel, nullptr);
  panel->save(downloads("card.txt"));
  // Waits for the gate and not for a text: status() would dereference the null status label.
  ASSERT_TRUE(runUntil([&] { return !about->supportExportRunning(); }));
  EXPECT_TRUE(fsys::is_regular_file(downloads("card.txt")));
  EXPECT_EQ(about->supportStatus(), nullptr);
}

TEST(SupportSavePanelPlacementTest, Table) {
  // The visible frame ends at y = 25 + 875 = 900, and centring a 600 wide panel gives x = (1440 -
  // 600) / 2 = 420.
  const ui::Rect v{0, 25, 1440, 875};
  const ui::Size s{600, 400};
  struct Case {
    const char* what;
    ui::Size panel;
    ui::Rect visible;
    ui::Rect anchor;
    ui::Point origin;
  };
  // y is the anchor's lower edge plus 50: the menu gives 25 + 200 + 50 = 275. The low anchor gives
  // 775, which is limited to 900 - 16 - 400 = 484. When a panel is too large for both margins, the
  // left or top one wins: x would be (1440 - 1500) / 2 = -30 and becomes 16.
  const std::vector<Case> cases = {
      {"no anchor: 50 below the visible top, centred", s, v, {}, {420, 75}},
      {"50 below the anchor window", s, v, {1200, 0, 280, 25}, {420, 75}},
      {"open menu as anchor", s, v, {1100, 25, 300, 200}, {420, 275}},
      {"anchor low on the screen: 16 above the bottom", s, v, {1100, 25, 300, 700}, {420, 900 - 16 - 400}},
      {"wider than the frame: the lower end", {1500, 400}, v, {}, {16, 75}},
      {"taller than the frame: the lower end", {600, 1000}, v, {}, {420, 25 + 16}},
      {"offset screen", s, {1440, 0, 1920, 1080}, {}, {1440 + 660, 50}},
      {"no screen: the 1440 x 900 stand-in", s, {0, 0, 1440, 900}, {}, {420, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(supportSavePanelOrigin(c.panel, c.visible, c.anchor), c.origin);
  }
}

// Local wall-clock time, 24-hour, Western digits whatever the language.
TEST(SupportReportFileNameTest, LocalTwentyFourHourTime) {
  // Gives the test its own defaults domain, so the Arabic choice stored next does not reach other
  // tests.
  LocalizedBundle bundle;
  CRSetLanguageChoice("ar");
  const char* oldTz = ::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards oldTz only
  // tells whether TZ was set, since unset and empty are different states to restore.
  const std::string savedTz = oldTz ? oldTz : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  // 2026-03-04 14:05:09 UTC is 23:05:09 in Tokyo.
  const auto when = std::chrono::system_clock::from_time_t(1772633109);
  // An EXPECT and not an ASSERT, so that the time zone is put back even when the name is wrong.
  EXPECT_EQ(supportReportFileName(when), "Corvale-Support-Report-2026-03-04-230509.txt");
  if (oldTz) ::setenv("TZ", savedTz.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace ostrel::panels
