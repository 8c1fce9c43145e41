// A delegate over the simulated audio model in this process, an in-memory
// settings domain, a manual clock for the tick and the quit deadlines, a fake
// opener and a private home folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <span>

#include "app/AppDelegate.h"
#include "platform/cf/PropertyList.h"
#include "audio/Port.h"
#include "platform/desktop/Opener.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/simaudio/Model.h"

namespace ostrel::app::test {

using namespace std::chrono_literals;

// A gate a control-queue request waits at until the test opens it.
class Gate {
 public:
  // Sets the flag under the mutex and wakes every waiter. The gate never closes again, so a second
  // open() changes nothing and a later wait() returns at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate covers spurious wake-ups and a gate that was opened before anyone waited.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The history's events in order as "kind: message".
inline std::vector<std::string> historyEvents(const std::string& database) {
  // A database that cannot be opened or queried gives an empty list, the same as a history without
  // events.
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  // Read-only, so a missing file makes the open fail instead of being created.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT payload FROM history WHERE family=1 "
                           "ORDER BY session_order, sequence",
                           -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        // SQLite keeps this pointer valid only until the next step or finalize, so the record is
        // parsed and its text copied into out within the same pass.
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 0));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, 0));
        const auto record = cf::plist::read(std::span(bytes, size));
        if (!record) continue;
        const cf::Value* kind = record->find("kind");
        const cf::Value* message = record->find("message");
        // A missing key becomes empty text: a record with only the kind "route" gives "route: ".
        out.push_back((kind ? kind->asString() : "") + ": " +
                      (message ? message->asString() : ""));
      }
    }
    // Finalizing null is a no-op, which covers a failed prepare. It has to come before the close,
    // because sqlite3_close refuses while a statement is open.
    sqlite3_finalize(statement);
  }
  // A failed open can still leave a handle behind, so the close is outside the success branch.
  sqlite3_close(db);
  return out;
}

// The engine route active on the Studio interface ("studio", "Studio 8", eight channels).
inline controller::View studioEngineView() {
  controller::View view;
  view.status = controller::Status::active;
  view.route = controller::kRouteEngine;
  view.enabled = view.functional = view.audible = true;
  // Both UIDs equal the uid of the single target below, so the view is consistent in itself.
  view.activeTargetUID = view.savedTargetUID = "studio";
  view.targetName = "Studio 8";
  audio::Target studio;
  studio.device.objectID = 40;
  studio.device.uid = "studio";
  studio.device.name = "Studio 8";
  studio.device.outputChannels = 8;
  studio.device.nominalSampleRate = 48000;
  studio.device.alive = true;
  view.targets = {studio};
  return view;
}

// SetUp fills the ports but builds no delegate, so a test can still change ports or the model
// before it calls make() or launched(). Several port lambdas capture this, so the delegate must
// not outlive the fixture.
class AppRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters in place, which is why this is a mutable
    // string.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvale-app-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    // Stays empty when HOME was not set; TearDown then removes the variable instead of restoring
    // it.
    if (const char* home = ::getenv("HOME")) oldHome = home;
    ::setenv("HOME", root.c_str(), 1);
    model = std::make_shared<simaudio::Model>(simaudio::defaultScenario());
    ports.defaults = std::make_shared<foundation::UserDefaults>("");
    ports.startup.bundleClass = app::BundleClass::noncanonicalDevelopment;
    ports.startup.runningAppAuthorized = [] { return true; };
    ports.startup.consumeLoginRegistrationRepairNotice = [] { return false; };
    ports.startup.historyFolder = [] { return std::optional<std::string>(); };
    // The lambda holds its own reference to the model, and each port it makes works on that same
    // model.
    ports.control.port = [m = model] { return audio::makeCoreAudioPort(m); };
    ports.control.expectedContractID = [] {
      return std::optional<std::string>(std::string(simaudio::kDefaultDriverContractId));
    };
    ports.control.versions = [] { return std::string("1/1"); };
    ports.control.processName = [](std::int32_t) { return std::string(); };
    ports.clock = clock;
    ports.desktop.opener = opener;
    ports.process.executablePath = [] { return std::string("/opt/Corvale.app/Contents/MacOS/Corvale"); };
    ports.process.processId = [] { return 4321; };
    // Answers and quit requests end in the fixture, so the test process keeps running and replies
    // holds the answers in order.
    ports.process.replyToTerminate = [this](bool answer) { replies.push_back(answer); };
    ports.process.requestTerminate = [] {};
    ports.desktop.userInterface = false;
    ports.startup.trace = [this](std::string_view step) { trace.emplace_back(step); };
  }

  void TearDown() override {
    // A request still blocked in wait() would keep the control queue stuck, so every gate opens
    // before the delegate is torn down.
    for (const auto& gate : gates) gate->open();
    if (delegate) delegate->tearDownForTesting();
    delegate.reset();
    // The condition is never true, so this runs the main loop for the full 50 ms and lets posted
    // work finish before the model is released.
    pump([] { return false; }, 50ms);
    model->release();
    if (oldHome) {
      ::setenv("HOME", oldHome->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  std::shared_ptr<OstrelAppDelegate> make() {
    delegate = std::make_shared<OstrelAppDelegate>(ports);
    return delegate;
  }
  // Launched, with the controller created and launched.
  std::shared_ptr<OstrelAppDelegate> launched() {
    // settle() lets the control work posted during launch, and what it posts back to the main
    // queue, run before the test looks at the delegate.
    make()->applicationDidFinishLaunching();
    settle();
    return delegate;
  }

  // Runs the main loop until `done` or the time-out (real time).
  static bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return dispatch::RunLoop::main().runUntil(done, timeout, dispatch::RunLoopMode::Common);
  }
  // Waits until the control queue ran everything posted so far, then runs the main queue.
  void settle() {
    // Before the control queue exists only the main loop runs. With a gate from holdControlQueue()
    // still closed the empty block cannot run, so open the gate first.
    if (delegate && delegate->controlQueue()) {
      ASSERT_TRUE(delegate->controlQueue()->sync([] {}));
    }
    pump([] { return false; }, 20ms);
  }
  // Holds the control queue until the returned gate opens.
  std::shared_ptr<Gate> holdControlQueue() {
    // Stored before use, so TearDown can open it even if the test stops early.
    auto gate = std::make_shared<Gate>();
    gates.push_back(gate);
    auto entered = std::make_shared<Gate>();
    delegate->performControl([gate, entered](controller::Controller&) {
      entered->open();
      gate->wait();
      return true;
    });
    // Returns only once the request is running, not merely queued; whatever is posted afterwards
    // therefore waits behind it. Needs a delegate that accepts control requests.
    entered->wait();
    return gate;
  }
  // Simulated time jumps by step while the loop gets 20 ms of real time to run what became due, so
  // advancing by 5 s does not take 5 s.
  void advance(std::chrono::milliseconds step) { clock->advance(step); pump([] { return false; }, 20ms); }
  std::size_t spawns() const { return opener->spawned.size(); }
  std::size_t traced(std::string_view step) const {
    return std::size_t(std::count(trace.begin(), trace.end(), std::string(step)));
  }

  std::string root;
  std::optional<std::string> oldHome;
  // The clock and the opener exist before SetUp runs, which hands these same objects to the ports.
  std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>(1000000);
  std::shared_ptr<simaudio::Model> model;
  std::shared_ptr<desktop::FakeOpener> opener = std::make_shared<desktop::FakeOpener>();
  AppDelegatePorts ports;
  std::shared_ptr<OstrelAppDelegate> delegate;
  std::vector<bool> replies;
  std::vector<std::string> trace;
  std::vector<std::shared_ptr<Gate>> gates;
};

}  // namespace ostrel::app::test
