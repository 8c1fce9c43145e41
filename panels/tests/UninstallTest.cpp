#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/Localization.h"
#include "panels/AboutPanel.h"
#include "panels/Uninstall.h"
#include "panels/tests/PanelsTestSupport.h"
#include "platform/desktop/CodeSignature.h"
#include "platform/desktop/Opener.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/fs/Paths.h"
#include "platform/fs/testing/ScriptedFiles.h"
#include "platform/ui/Application.h"
#include "platform/ui/Testing.h"
#include "platform/ui/Window.h"

namespace ostrel::panels {
namespace {

namespace fsys = std::filesystem;
using testing::runUntil;

// Expected both as the status line and as the failure message when the preflight does not exit
// with 0.
constexpr const char* kUnavailable = "The verified uninstaller is unavailable. Nothing was changed.";
// Expected even after worker status 0: the application is still running then, so the uninstall is
// not taken as done. The failure view adds a blank line and "Code: " with the status.
constexpr const char* kIncomplete =
    "Corvale remains installed. Save a Support Report before retrying. No successful uninstall has been confirmed.";

// A file that cannot be opened reads as an empty string. workerInvocation() relies on this: empty
// means the worker has not started.
std::string readText(const fsys::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const fsys::path& path, const std::string& text) { std::ofstream(path) << text; }

// A temporary system root with an installed Corvale.app: root-owned folders,
// the stand-in worker and a preflight that exits with what the test says.
class InstalledTree {
 public:
  InstalledTree() {
    // mkdtemp writes the chosen name over the X's, so it needs a buffer it can change. It creates
    // the folder with mode 0700, which is then widened to 0755.
    std::string pattern = (fsys::temp_directory_path() / "corvale-uninstall-XXXXXX").string();
    if (::mkdtemp(pattern.data())) root_ = pattern;
    ::chmod(root_.c_str(), 0755);
    standIn_ = root_ / "stand-in";
    // Lies beside the bundle, not in it, so the control files can change after signing without
    // touching what the signature covers.
    fsys::create_directories(standIn_);
    ::setenv("CORVALE_TEST_STAND_IN", standIn_.c_str(), 1);
    // This root and the environment variable are process-wide, so the destructor puts both back
    // for the tests that follow.
    fs::setSystemRoot(root_.string());
    build();
  }
  ~InstalledTree() {
    if (release_ >= 0) ::close(release_);
    fs::setSystemRoot("/");
    ::unsetenv("CORVALE_TEST_STAND_IN");
    // With an error code the removal reports failure instead of throwing out of a destructor.
    std::error_code ec;
    fsys::remove_all(root_, ec);
  }
  // Lays the bundle out again from scratch.
  void build() {
    std::error_code ec;
    // Removes the whole folder rather than just the application: a test that swapped the bundle
    // for a link leaves its renamed original beside it.
    fsys::remove_all(root_ / "Applications", ec);
    fsys::remove_all(root_ / "private", ec);
    const fsys::path app = this->app();
    for (const char* folder : {"Contents/Helpers", "Contents/MacOS", "Contents/Resources/Uninstaller/scripts"})
      fsys::create_directories(app / folder);
    fsys::create_directories(root_ / "private/var/db");
    writeText(app / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.quarrytone.corvale</string>"
              "<key>CFBundleExecutable</key><string>Corvale</string></dict></plist>\n");
    writeText(app / "Contents/MacOS/Corvale", "#!/bin/sh\n");
    fsys::copy_file(UNINSTALL_STAND_IN, worker(), fsys::copy_options::overwrite_existing);
    // The script reads its exit status from a file outside the bundle each time it runs, so
    // setPreflight() changes the answer and leaves the signed script as it was.
    writeText(preflight(), "#!/bin/bash\nexit \"$(cat \"$CORVALE_TEST_STAND_IN/preflight-status\")\"\n");
    // Sets the modes outright because the umask shapes what was created above. The iterator does
    // not yield its starting folder, which is why that one gets its own call.
    for (const auto& entry : fsys::recursive_directory_iterator(root_ / "Applications"))
      ::chmod(entry.path().c_str(), 0755);
    ::chmod((root_ / "Applications").c_str(), 0755);
    setPreflight(0);
    setWorker(0, "-", false);
  }
  fsys::path app() const { return root_ / "Applications/Corvale.app"; }
  fsys::path worker() const { return app() / "Contents/Helpers/CorvaleUninstallWorker"; }
  fsys::path preflight() const { return app() / kUninstallPreflightRelativePath; }
  fsys::path lock() const { return root_ / "private/var/db/com.quarrytone.corvale.install-lock"; }
  void setPreflight(int status) const { writeText(standIn_ / "preflight-status", std::to_string(status)); }
  // A held worker stays, `create` made, until releaseWorker().
  void setWorker(int status, const std::string& create, bool held) {
    // The old descriptor has to go before a new pipe is made. If release_ stayed open,
    // releaseWorker() would take the new worker for released and leave it waiting.
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    fsys::remove(standIn_ / "worker-release");
    if (held) ::mkfifo((standIn_ / "worker-release").c_str(), 0600);
    // For example "0 - 1" means exit with 0, create nothing, wait for release. The worker reads
    // the fields split at whitespace, so the path in `create` must not contain any.
    writeText(standIn_ / "worker-behaviour",
              std::to_string(status) + " " + create + " " + (held ? "1" : "0") + "\n");
    // Clears the trace of an earlier run, so a non-empty workerInvocation() belongs to the current
    // one.
    fsys::remove(standIn_ / "worker-invocation");
  }
  // Lets a held worker go on, now or once it waits: the pipe has a writer
  // from here on.
  void releaseWorker() {
    // On Linux, opening a FIFO for reading and writing succeeds without a partner, whereas a
    // non-blocking write-only open fails while no reader is there. The descriptor is kept, so a
    // worker that opens the pipe later also gets through. Without a pipe the open fails and
    // release_ stays -1, so calling this for a worker that is not held does no harm.
    if (release_ < 0) release_ = ::open((standIn_ / "worker-release").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  std::string workerInvocation() const { return readText(standIn_ / "worker-invocation"); }
  const fsys::path& root() const { return root_; }

 private:
  fsys::path root_, standIn_;
  // Negative until the current worker has been released.
  int release_ = -1;
};

class FakeUninstallHost : public UninstallHost {
 public:
  bool shutting = false, introduction = false;
  std::string bundlePath;
  // The second button goes on with the uninstall, so tests confirm unless they set another answer.
  int confirmAnswer = ui::kAlertSecondButton, confirmations = 0, introductionClosed = 0, contextCleared = 0;
  bool shuttingDown() const override { return shutting; }
  std::string runningBundlePath() const override { return bundlePath; }
  bool introductionWindowExists() const override { return introduction; }
  void closeIntroductionForQuit() override { ++introductionClosed; }
  void clearOnboardingUserContext() override { ++contextCleared; }
  std::vector<std::string> events;  // "category: text"
  // Each uninstall event must come without statistics, which shows as a false flag and an age of
  // -1.
  void recordSupportEvent(const controller::Event& event) override {
    EXPECT_FALSE(event.withStats);
    EXPECT_EQ(event.statsAgeMs, -1);
    events.push_back(event.category + ": " + event.text);
  }
  // Runs while the confirmation would be on screen, before its answer is returned, so a test can
  // change the world in between.
  std::function<void()> onConfirm;
  int runDestructiveConfirmation(const std::string&, const std::string&, const std::string&,
                                 const std::string&) override {
    ++confirmations;
    if (onConfirm) onConfirm();
    return confirmAnswer;
  }
};

// The trust check on a root-owned tree signed with a test key.
TEST(UninstallTrustTest, Table) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the fixture tree";
  testing::LocalizedBundle bundle;
  InstalledTree tree;
  // The checker is built with the first key; the second gives a well-formed signature by the wrong
  // signer.
  const auto key = desktop::generateSigningKey();
  const auto other = desktop::generateSigningKey();
  ASSERT_TRUE(key && other);
  const auto signatures = desktop::makeCodeSignature(key->publicKey);
  const desktop::Requirement requirement = desktop::canonicalApplicationRequirement();
  const auto sign = [&](const desktop::SigningKey& k) {
    const auto done = desktop::signBundle(tree.app().string(), "com.quarrytone.corvale", desktop::buildTeamId(), &k);
    ASSERT_TRUE(done) << done.error();
  };
  // The link leads to the unchanged original, so contents, owner and mode still match. Only the
  // link itself can cause the refusal.
  const auto replaceWithLink = [](const fsys::path& p) {
    const fsys::path moved = p.string() + ".real";
    fsys::rename(p, moved);
    fsys::create_symlink(moved, p);
  };
  struct Case {
    std::string what;
    std::function<void()> spoil;  // after signing
    bool trusted;
  };
  // Only the untouched tree may pass. With five ways to spoil each of six folders and each of two
  // files, the table comes to 3 + 30 + 10 = 43 cases.
  std::vector<Case> cases = {{"all good", [] {}, true},
                             {"signed by another key", [&] { sign(*other); }, false},
                             {"one file changed", [&] { std::ofstream(tree.preflight(), std::ios::app) << "# x\n"; },
                              false}};
  const std::vector<std::string> folders = {"", "/Contents", "/Contents/Helpers", "/Contents/Resources",
                                            "/Contents/Resources/Uninstaller",
                                            "/Contents/Resources/Uninstaller/scripts"};
  for (const std::string& folder : folders) {
    // Copies the folder name, because the loop variable is gone by the time the case runs. The
    // empty name stands for the bundle itself.
    const auto path = [&tree, folder] { return fsys::path(tree.app().string() + folder); };
    cases.push_back({"group-writable " + folder, [path] { ::chmod(path().c_str(), 0775); }, false});
    cases.push_back({"other-writable " + folder, [path] { ::chmod(path().c_str(), 0757); }, false});
    // Root can enter a folder without the execute bit, so the refusal has to come from looking at
    // the mode, not from a failed lookup.
    cases.push_back({"no owner execute " + folder, [path] { ::chmod(path().c_str(), 0655); }, false});
    cases.push_back({"link " + folder, [path, replaceWithLink] { replaceWithLink(path()); }, false});
    cases.push_back({"owned by 65534 " + folder, [path] { (void)::chown(path().c_str(), 65534, 0); }, false});
  }
  for (const bool isWorker : {true, false}) {
    const auto path = [&tree, isWorker] { return isWorker ? tree.worker() : tree.preflight(); };
    const std::string name = isWorker ? "worker" : "preflight";
    cases.push_back({name + " as a link", [path, replaceWithLink] { replaceWithLink(path()); }, false});
    // The file is removed first because a directory cannot be created over it.
    cases.push_back({name + " as a directory", [path] {
                       fsys::remove(path());
                       fsys::create_directory(path());
                     }, false});
    // Opening a FIFO for reading normally waits for a writer, so the check has to refuse it
    // without getting stuck there.
    cases.push_back({name + " as a FIFO", [path] {
                       fsys::remove(path());
                       ::mkfifo(path().c_str(), 0755);
                     }, false});
    cases.push_back({name + " group-writable", [path] { ::chmod(path().c_str(), 0775); }, false});
    cases.push_back({name + " owned by 65534", [path] { (void)::chown(path().c_str(), 65534, 0); }, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The order matters: a fresh tree clears the previous damage, signing covers the good state,
    // and the damage comes last so that it is the one difference.
    tree.build();
    sign(*key);
    c.spoil();
    EXPECT_EQ(installedUninstallerTrusted(*signatures, requirement), c.trusted);
  }
}

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::Application::shared();
    // Skipping leaves SetUp early, but TearDown still runs. It copes, because resetting the empty
    // pointers does nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "the trust check needs a root-owned tree";
    host.bundlePath = tree.app().string();
    // Accepts any signature, so most tests can use an unsigned bundle.
    signatures->onSatisfies = [](const std::string&, const desktop::Requirement&) { return true; };
    about = std::make_unique<AboutPanel>(aboutHost, std::make_shared<desktop::FakeOpener>(), testing::testSettings());
    about->showAboutAndSupport();
    uninstall = std::make_unique<Uninstall>(host, *about, signatures, UninstallRuns{});
  }
  void TearDown() override {
    tree.releaseWorker();  // a worker a failed test left waiting
    // Goes before the About panel it was constructed with.
    uninstall.reset();
    about.reset();
    ui::testing::processEvents();
  }
  std::string status() const { return about->uninstallStatus()->stringValue(); }
  // The step the progress panel shows; 0 without one.
  long shownStep() {
    CRUninstallProgressPanel* panel = uninstall->progressPanel();
    // Turns the bar's value back into a step: at 2/3, 2/3 * 3 + 1 = 3. Rounding absorbs the
    // inexact third.
    return panel && panel->bar() ? std::lround(panel->bar()->value() * 3) + 1 : 0;
  }
  // A new uninstall whose lock watch looks only when the returned clock moves.
  std::shared_ptr<dispatch::ManualClock> uninstallOnAManualClock() {
    auto clock = std::make_shared<dispatch::ManualClock>(1000);
    UninstallRuns runs;
    runs.clock = clock;
    uninstall = std::make_unique<Uninstall>(host, *about, signatures, runs);
    return clock;
  }
  // Runs the uninstall with a held worker: once the worker waits, its marker
  // made, the watch looks once, then the worker returns. The steps the panel
  // showed, in order, go to `steps`.
  void runWithOneLook(dispatch::ManualClock& clock, std::vector<long>& steps) {
    // Records a step only when it differs from the last one, so repeated polling still gives a
    // list such as 1, 2, 3.
    const auto note = [&] {
      const long step = shownStep();
      if (step != 0 && (steps.empty() || steps.back() != step)) steps.push_back(step);
    };
    uninstall->uninstallCorvale();
    // Noting inside the condition samples the panel on each poll. The wait needs both files: the
    // worker writes its invocation before it creates the marker, so the first alone would be too
    // early for the look.
    ASSERT_TRUE(runUntil([&] {
      note();
      return !tree.workerInvocation().empty() && fsys::exists(tree.lock());
    }));
    // The worker is still held here, so a change of step can come only from the watch and not from
    // the worker's return. Releasing it first would mix the two up.
    clock.advance(std::chrono::milliseconds(250));
    ui::testing::processEvents();
    note();
    tree.releaseWorker();
    ASSERT_TRUE(runUntil(
        [&] {
          note();
          return !uninstall->inProgress();
        },
        std::chrono::seconds(15)));
  }

  testing::LocalizedBundle bundle;
  InstalledTree tree;
  testing::FakeAboutHost aboutHost;
  FakeUninstallHost host;
  // Tests replace onSatisfies after the uninstall has been built, so the answer must be fetched
  // when the check runs.
  std::shared_ptr<desktop::FakeCodeSignature> signatures = std::make_shared<desktop::FakeCodeSignature>();
  std::unique_ptr<AboutPanel> about;
  std::unique_ptr<Uninstall> uninstall;
};

TEST_F(UninstallTest, RefusedUnlessInstalled) {
  host.bundlePath = "/opt/elsewhere/Corvale.app";
  // The fake host only counts the click, so the uninstall is started by hand below.
  about->uninstallButton()->performClick();  // through the About panel's host
  EXPECT_EQ(aboutHost.uninstalls, 1);
  uninstall->uninstallCorvale();
  EXPECT_EQ(status(), "Uninstall is available after Corvale is installed in Applications.");
  // The refusal comes before the user is asked anything.
  EXPECT_EQ(host.confirmations, 0);
  EXPECT_FALSE(uninstall->inProgress());
  EXPECT_EQ(uninstall->progressPanel(), nullptr);

  // Moved away while the confirmation was up: stopped at step 1.
  host.bundlePath = tree.app().string();
  // The path is right when the uninstall starts and wrong once the user has confirmed, so this
  // reaches a second check made after the confirmation.
  host.onConfirm = [&] { host.bundlePath = "/elsewhere/Corvale.app"; };
  // Hidden first, so that finding it visible below proves it was shown again.
  about->panel()->orderOut();
  uninstall->uninstallCorvale();
  EXPECT_EQ(host.confirmations, 1);
  EXPECT_FALSE(uninstall->inProgress());
  EXPECT_EQ(status(), "Uninstall stopped safely. Corvale remains installed.");
  EXPECT_TRUE(about->uninstallButton()->isEnabled());
  EXPECT_TRUE(about->panel()->isVisible());
  EXPECT_EQ(uninstall->progressPanel(), nullptr);
  // Leaves time for a worker started by mistake to write its invocation file.
  ui::testing::processEvents(std::chrono::milliseconds(100));
  EXPECT_EQ(tree.workerInvocation(), "");
}

TEST_F(UninstallTest, CancelledConfirmationStartsNothing) {
  host.confirmAnswer = ui::kAlertFirstButton;
  uninstall->uninstallCorvale();
  EXPECT_EQ(host.confirmations, 1);
  EXPECT_FALSE(uninstall->inProgress());
  EXPECT_TRUE(about->uninstallButton()->isEnabled());
  EXPECT_FALSE(fsys::exists(fsys::path(std::getenv("CORVALE_TEST_STAND_IN")) / "worker-invocation"));
}

// Return and Escape in the real alert cancel; only the second button goes on.
TEST(UninstallConfirmationTest, ReturnAndEscapeCancel) {
  ui::Application::shared();
  for (const auto key : {ui::testing::NamedKey::Return, ui::testing::NamedKey::Escape}) {
    // The confirmation call blocks until it is answered, so the key press has to be queued before
    // it. The second hop moves the press one queue turn further back, behind work already waiting.
    dispatch::Queue::main()->async([key] {
      dispatch::Queue::main()->async([key] { ui::testing::pressKey({}, key); });
    });
    EXPECT_EQ(destructiveConfirmationWithTitle("Uninstall Corvale?", "Everything goes.", "Uninstall", "Cancel"),
              ui::kAlertFirstButton);
  }
}

TEST_F(UninstallTest, StatusTable) {
  // The worker's status matters only in rows where the preflight gives 0; otherwise the worker is
  // not started.
  struct Case {
    const char* what;
    int preflight;
    int worker;
    bool workerHeld;        // never released: it outlives its limit
    std::string status;     // the status line at the end
    std::string failure;    // the failure view's message; empty: dismissed
  };
  // Status 200 is the one worker result that dismisses the panel instead of showing a failure. 124
  // marks a run that hit its limit and 125 a supervisor error; from the preflight they lead to the
  // same message as a plain 1.
  const std::vector<Case> cases = {
      {"preflight 1", 1, 0, false, kUnavailable, kUnavailable},
      {"preflight 124", 124, 0, false, kUnavailable, kUnavailable},
      {"preflight 125", 125, 0, false, kUnavailable, kUnavailable},
      {"administrator prompt cancelled", 0, 200, false, "Uninstall canceled. Corvale remains installed.", ""},
      {"worker 0", 0, 0, false, kIncomplete, std::string(kIncomplete) + "\n\nCode: 0"},
      {"worker 1", 0, 1, false, kIncomplete, std::string(kIncomplete) + "\n\nCode: 1"},
      {"worker 77", 0, 77, false, kIncomplete, std::string(kIncomplete) + "\n\nCode: 77"},
      {"worker beyond its limit", 0, 0, true, kIncomplete, std::string(kIncomplete) + "\n\nCode: 124"},
      {"worker 125", 0, 125, false, kIncomplete, std::string(kIncomplete) + "\n\nCode: 125"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.events.clear();
    tree.setPreflight(c.preflight);
    tree.setWorker(c.worker, "-", c.workerHeld);
    // Only the case beyond the limit has a short one: a loaded machine starts the stand-in slowly.
    UninstallRuns runs;
    // The held worker would exit with 0 but is stopped after a second, which gives code 124.
    runs.workerLimits.timeoutMs = c.workerHeld ? 1000 : 60000;
    uninstall = std::make_unique<Uninstall>(host, *about, signatures, runs);
    about->panel()->orderOut();
    uninstall->uninstallCorvale();
    EXPECT_TRUE(uninstall->uninstallWindowActive());
    EXPECT_FALSE(about->uninstallButton()->isEnabled());
    // The event list compared below would hold a second confirmation if this call had started
    // anything.
    uninstall->uninstallCorvale();  // a second press does nothing
    ASSERT_TRUE(runUntil([&] { return !uninstall->inProgress(); }, std::chrono::seconds(15)));
    EXPECT_EQ(status(), c.status);
    EXPECT_TRUE(about->uninstallButton()->isEnabled());
    EXPECT_TRUE(about->panel()->isVisible());  // shown again
    EXPECT_FALSE(uninstall->lockWatchRunning());
    const std::string invocation = tree.workerInvocation();
    if (c.preflight != 0) {
      EXPECT_EQ(invocation, "");
    } else {
      // The worker must inherit this process's standard output, so both links have to read the
      // same. readlink adds no terminator, hence the explicit length, with -1 on failure turned
      // into an empty string.
      char out[4096] = {};
      const ssize_t n = ::readlink("/proc/self/fd/1", out, sizeof out - 1);
      EXPECT_EQ(invocation, "CorvaleUninstallWorker\n--authorize\nstdout=" + std::string(out, std::max<ssize_t>(n, 0)) + "\n");
    }
    std::vector<std::string> events = {"support: Uninstall confirmed; preflight requested"};
    if (c.preflight != 0) {
      events.push_back("support: Uninstall preflight failed: exit=" + std::to_string(c.preflight));
    } else {
      // A held worker reports the code for the limit, not the status it was told to exit with.
      const int code = c.workerHeld ? 124 : c.worker;
      events.push_back("support: Uninstall administrator authorization requested");
      events.push_back("support: Uninstall helper returned while app remains running: exit=" + std::to_string(code) +
                       " timedOut=" + (code == 124 ? "1" : "0") + " supervisorError=" + (code == 125 ? "1" : "0"));
    }
    EXPECT_EQ(host.events, events);
    CRUninstallProgressPanel* panel = uninstall->progressPanel();
    ASSERT_NE(panel, nullptr);
    if (c.failure.empty()) {
      EXPECT_FALSE(panel->isPresenting());
      EXPECT_FALSE(uninstall->uninstallWindowActive());
    } else {
      EXPECT_TRUE(panel->isPresenting());
      EXPECT_TRUE(uninstall->uninstallWindowActive());
      // Stops the test before the labels are indexed if there are too few.
      ASSERT_GE(panel->labels().size(), 2u);
      EXPECT_EQ(panel->labels()[0]->text(), "Uninstall did not complete");
      EXPECT_EQ(panel->labels()[1]->text(), c.failure);
      // The failure view keeps the uninstall window active after the work has ended; closing it is
      // what ends that.
      panel->closePressed();
      EXPECT_FALSE(uninstall->uninstallWindowActive());
    }
  }
}

// A tree that fails the trust check runs nothing: the preflight counts as 125.
TEST_F(UninstallTest, UntrustedUninstallerRunsNothing) {
  // Refuses just the canonical application requirement and accepts others, so the outcome shows
  // that this is the one being asked for.
  signatures->onSatisfies = [](const std::string&, const desktop::Requirement& r) {
    return r.identifiers != desktop::canonicalApplicationRequirement().identifiers;
  };
  uninstall->uninstallCorvale();
  ASSERT_TRUE(runUntil([&] { return !uninstall->inProgress(); }));
  EXPECT_EQ(status(), kUnavailable);
  EXPECT_EQ(host.events.back(), "support: Uninstall preflight failed: exit=125");
  EXPECT_EQ(tree.workerInvocation(), "");
}

// A lock marker appearing during step 2 moves to step 3 at the watch's next
// look; one left over from before stays at step 2 until the worker returns.
TEST_F(UninstallTest, LockWatch) {
  const auto clock = uninstallOnAManualClock();
  for (const bool leftOver : {false, true}) {
    SCOPED_TRACE(leftOver ? "a marker left over" : "a marker the worker makes");
    // Made before the uninstall starts, so the watch can tell it from a marker that appears during
    // step 2.
    if (leftOver) std::ofstream(tree.lock()) << "";
    tree.setWorker(3, leftOver ? "-" : tree.lock().string(), true);
    std::vector<long> steps;
    // A failed assertion in the helper leaves only the helper; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(runWithOneLook(*clock, steps));
    EXPECT_EQ(steps, leftOver ? (std::vector<long>{1, 2}) : (std::vector<long>{1, 2, 3}));
    // The next round must begin without a marker and without the failure view.
    fsys::remove(tree.lock());
    uninstall->progressPanel()->dismiss();
  }
}

// A lock marker the watch cannot look at counts as absent: step 2 stays
// until the worker returns.
TEST_F(UninstallTest, LockMarkerThatCannotBeLookedAtCountsAsAbsent) {
  const std::string lock = tree.lock().string();
  fs::testing::ScriptedFiles calls;
  // Fails for the lock path alone and passes other paths to the real call. EACCES says that the
  // marker could not be examined, which differs from ENOENT, where it is known to be absent.
  calls.onLstat = [&calls, lock](const char* path, struct stat* st) {
    if (lock == path) {
      errno = EACCES;
      return -1;
    }
    return calls.systemLstat(path, st);
  };
  fs::testing::InstalledFiles installed(calls);
  const auto clock = uninstallOnAManualClock();
  tree.setWorker(3, lock, true);
  std::vector<long> steps;
  ASSERT_NO_FATAL_FAILURE(runWithOneLook(*clock, steps));
  EXPECT_EQ(steps, (std::vector<long>{1, 2}));
  // Looks through the standard library, which the scripted call does not affect. It proves that
  // the marker was there to be seen, so staying at step 2 is due to the failed look.
  EXPECT_TRUE(fsys::exists(tree.lock())) << "the worker made the marker";
}

TEST_F(UninstallTest, QuitWhileTheWorkerRunsOnlyStopsTheWatch) {
  tree.setWorker(0, "-", true);
  uninstall->uninstallCorvale();
  ASSERT_TRUE(runUntil([&] { return uninstall->lockWatchRunning(); }));
  const std::string before = status();
  // Set before the release, so the worker's return is handled while the application is already
  // quitting.
  host.shutting = true;
  tree.releaseWorker();  // it returns while the application quits
  ASSERT_TRUE(runUntil([&] { return !uninstall->lockWatchRunning(); }, std::chrono::seconds(10)));
  ui::testing::processEvents(std::chrono::milliseconds(50));
  EXPECT_EQ(status(), before);
  // The result is dropped as a whole: the run still counts as in progress, and the panel keeps its
  // step title instead of showing a failure.
  EXPECT_TRUE(uninstall->inProgress());
  EXPECT_EQ(uninstall->progressPanel()->labels()[0]->text(), "Corvale is being uninstalled");
}

// The whole road in a real signed bundle: steps 1, 2 and 3 in order, then the
// failure view with the worker's code. Pictures of each step.
TEST_F(UninstallTest, EndToEndWithASignedBundle) {
  const auto key = desktop::generateSigningKey();
  ASSERT_TRUE(key);
  const auto done = desktop::signBundle(tree.app().string(), "com.quarrytone.corvale", desktop::buildTeamId(), &*key);
  ASSERT_TRUE(done) << done.error();
  UninstallRuns runs;
  // Replaces the accepting fake with a real check against the key that signed the bundle.
  uninstall = std::make_unique<Uninstall>(host, *about, desktop::makeCodeSignature(key->publicKey), runs);
  // Writes only beside the bundle, so the signature made above still holds.
  tree.setWorker(3, tree.lock().string(), true);
  about->showAboutAndSupport();
  // Joins the two halves: the button's click reaches the About panel's host, which starts the
  // uninstall.
  aboutHost.onUninstall = [&] { uninstall->uninstallCorvale(); };
  std::vector<long> steps;
  int pictures = 0;
  about->uninstallButton()->performClick();
  ASSERT_TRUE(runUntil(
      [&] {
        if (auto* panel = uninstall->progressPanel(); panel && panel->bar()) {
          const long step = std::lround(panel->bar()->value() * 3) + 1;
          // Takes one picture for each change of step, not one for each poll.
          if (steps.empty() || steps.back() != step) {
            steps.push_back(step);
            panel->panel()->render(2).savePng(testing::picturePath("uninstall-e2e-step" + std::to_string(step) + ".png"));
            ++pictures;
            // The clock is real here, so the watch looks in its own time. Releasing the worker
            // earlier could end the run before step 3 was shown.
            if (step == 3) tree.releaseWorker();  // held until the watch saw its marker
          }
        }
        return !uninstall->inProgress();
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(steps, (std::vector<long>{1, 2, 3}));
  CRUninstallProgressPanel* panel = uninstall->progressPanel();
  ASSERT_TRUE(panel->isPresenting());
  // The code follows the longer explanation in the same label, so this searches for it instead of
  // comparing the whole text.
  EXPECT_NE(panel->labels()[1]->text().find("Code: 3"), std::string::npos);
  EXPECT_TRUE(panel->panel()->render(2).savePng(testing::picturePath("uninstall-e2e-failure.png")));
  EXPECT_TRUE(about->panel()->render(2).savePng(testing::picturePath("uninstall-e2e-about.png")));
  EXPECT_EQ(status(), kIncomplete);
}

}  // namespace
}  // namespace ostrel::panels
