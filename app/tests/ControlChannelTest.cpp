// The control channel over a real controller and the in-process audio model.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "app/ControlChannel.h"
#include "app/tests/AppTestRig.h"
#include "platform/cf/PropertyList.h"

namespace ostrel::app::test {
namespace {

using ControlChannelTest = AppRig;

// make() builds the delegate without the launch that launched() performs, so the refusal has to
// come from performControl itself. settle() then gives a wrongly queued request the chance to run
// before `ran` is checked.
TEST_F(ControlChannelTest, RequestBeforeStartIsRefusedAtTheDoor) {
  make();
  bool ran = false;
  std::optional<bool> answer;
  // The assignment's value doubles as the request's answer, so a request that slipped through
  // would set `ran` and also complete yes.
  delegate->performControl([&](controller::Controller&) { return ran = true; },
                           [&](bool ok) { answer = ok; });
  ASSERT_TRUE(answer.has_value()) << "completion must run synchronously";
  EXPECT_FALSE(*answer);
  settle();
  EXPECT_FALSE(ran);
}

TEST_F(ControlChannelTest, RequestAfterTerminationStartedIsRefusedAtTheDoor) {
  launched();
  // While the gate is shut no queued work runs, so an answer present at the assertion below cannot
  // have come from the control queue.
  auto gate = holdControlQueue();  // the controller is alive; only the door decides
  EXPECT_EQ(delegate->applicationShouldTerminate(), ui::TerminateReply::Later);
  bool ran = false;
  std::optional<bool> answer;
  delegate->performControl([&](controller::Controller&) { return ran = true; },
                           [&](bool ok) { answer = ok; });
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer);
  // Waiting for the termination reply before checking `ran` gives a wrongly queued request time to
  // run once the queue moves again.
  gate->open();
  ASSERT_TRUE(pump([&] { return !replies.empty(); }));
  EXPECT_FALSE(ran);
}

TEST_F(ControlChannelTest, AcceptedRequestAppliesItsViewBeforeTheCompletion) {
  launched();
  // A list rather than a flag, so a second completion arriving within the same pump fails the
  // comparison too.
  std::vector<std::string> order;
  bool enabledSeenByView = false;
  delegate->performControl(
      [](controller::Controller& c) { return c.setEnabled(true); },
      [&](bool ok) {
        order.push_back(ok ? "completion yes" : "completion no");
        // The view is read inside the completion because a look after the pump could not tell a
        // view applied first from one applied late. The null check covers a completion that comes
        // before any view.
        enabledSeenByView = delegate->latestView() && delegate->latestView()->enabled;
      });
  ASSERT_TRUE(pump([&] { return !order.empty(); }));
  EXPECT_EQ(order, std::vector<std::string>{"completion yes"});
  EXPECT_TRUE(enabledSeenByView) << "the view is taken right after the request and applied first";

  // A request accepted before the first termination request runs before the quit.
  std::optional<bool> early;
  delegate->performControl([](controller::Controller& c) { return c.setEnabled(false); },
                           [&](bool ok) { early = ok; });
  // Nothing is pumped between the request and this call, so the request may still be waiting when
  // termination starts. It must complete yes all the same.
  EXPECT_EQ(delegate->applicationShouldTerminate(), ui::TerminateReply::Later);
  ASSERT_TRUE(pump([&] { return early.has_value() && !replies.empty(); }));
  EXPECT_TRUE(*early);
}

// The controller publishes its view every second; a view the menu already
// shows stays on the control queue, and a changed one reaches the main thread.
TEST_F(ControlChannelTest, OnlyAViewTheMenuShowsDifferentlyReachesTheMainThread) {
  launched();
  for (int i = 0; i < 16; ++i) advance(250ms);  // the route settles, old statistics age out
  settle();
  const auto shown = delegate->latestView();
  ASSERT_TRUE(shown);
  // 12 steps of 250 ms are three seconds, long enough for several of the one-second publications
  // to be held back.
  for (int i = 0; i < 12; ++i) advance(250ms);
  settle();
  // This compares pointers, not contents: a new view object with identical fields would fail as
  // well.
  EXPECT_EQ(delegate->latestView(), shown) << "a view the menu already showed was posted again";

  const std::string studio = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";
  const auto listed = [&] {
    const auto& targets = delegate->latestView()->targets;
    return std::any_of(targets.begin(), targets.end(),
                       [&](const auto& t) { return t.device.uid == studio; });
  };
  ASSERT_TRUE(listed());
  ASSERT_TRUE(model->unplug(studio));
  // At most 40 steps, ten simulated seconds, ending as soon as the device is gone. settle()
  // belongs inside the loop, so that a posted view is applied before listed() looks again.
  for (int i = 0; i < 40 && listed(); ++i) {
    advance(250ms);
    settle();
  }
  EXPECT_FALSE(listed()) << "the unplugged output never reached the menu";
}

TEST_F(ControlChannelTest, RequestReachingNoControllerCompletesNoWithoutAView) {
  launched();
  delegate->tearDownForTesting();  // the controller is gone; the queue remains
  const auto before = delegate->latestView();
  bool ran = false;
  std::optional<bool> answer;
  delegate->performControl([&](controller::Controller&) { return ran = true; },
                           [&](bool ok) { answer = ok; });
  // This separates the case from a refusal at the door, where the answer is already there when
  // performControl returns.
  EXPECT_FALSE(answer.has_value()) << "accepted at the door: completes later";
  ASSERT_TRUE(pump([&] { return answer.has_value(); }));
  EXPECT_FALSE(*answer);
  EXPECT_FALSE(ran);
  EXPECT_EQ(delegate->latestView(), before);
}

TEST_F(ControlChannelTest, LaunchPublishesThroughTheHostAndTicksFollow) {
  launched();
  ASSERT_NE(delegate->latestView(), nullptr) << "launch publishes the first view";
  // Two seconds of ticks on the control queue, then a request behind them.
  for (int i = 0; i < 8; ++i) advance(250ms);
  std::optional<bool> answer;
  delegate->performControl([](controller::Controller&) { return true; },
                           [&](bool ok) { answer = ok; });
  // The answer has to pass through the same queue as the ticks, so it shows that the queue still
  // serves requests after them.
  ASSERT_TRUE(pump([&] { return answer.has_value(); }));
  EXPECT_TRUE(*answer);
}

TEST_F(ControlChannelTest, ChangedAndCueAfterTheDelegateIsGoneDoNothing) {
  auto weak = std::weak_ptr<OstrelAppDelegate>(make());
  AppHost host(weak, nullptr);
  controller::View view;
  view.statusText = "Active";
  host.changed(view);
  // changed() hands the view over to be applied later, so the test has to pump before it can read
  // it.
  ASSERT_TRUE(pump([&] { return delegate->latestView() != nullptr; }));
  EXPECT_EQ(delegate->latestView()->statusText, "Active");

  delegate.reset();
  // Proves that the fixture held the last strong reference; otherwise the calls below would still
  // reach a live delegate and test nothing.
  ASSERT_TRUE(weak.expired());
  host.changed(view);
  host.cue(controller::ConnectionCueNotice{});
  host.record(controller::Event{});  // no diagnostics: dropped
  // The predicate never holds, so this pumps for the full 50 ms and lets work posted by the calls
  // above run against the missing delegate.
  pump([] { return false; }, 50ms);
}

// ---- the controller's dependencies ----

class VersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, which is why the string is mutable and its own buffer is
    // passed.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvale-ver-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Each call overwrites the same Info.plist, so a returned path is good only until the next call.
  // The temporary stream closes at the end of its statement, which puts the contents on disk
  // before the path is returned.
  std::string plist(const cf::Value& version) {
    cf::Dictionary info;
    info["CFBundleVersion"] = version;
    const std::string path = dir + "/Info.plist";
    std::ofstream(path) << cf::plist::writeXml(cf::Value::dictionary(info)).valueOr("");
    return path;
  }
  std::string dir;
};

// A result needs two non-empty strings. The integer 45 is refused although it would print like the
// accepted "45", and a missing file, an empty string or a null on either side gives an empty
// result, never half a pair.
TEST_F(VersionsTest, BothBuildsOrNothing) {
  const cf::Value app = cf::Value::string("123");
  EXPECT_EQ(controllerVersions(app, plist(cf::Value::string("45"))), "123/45");
  EXPECT_EQ(controllerVersions(app, dir + "/missing.plist"), "");
  EXPECT_EQ(controllerVersions(app, plist(cf::Value::string(""))), "");
  EXPECT_EQ(controllerVersions(app, plist(cf::Value::integer(45))), "");
  EXPECT_EQ(controllerVersions(cf::Value::string(""), plist(cf::Value::string("45"))), "");
  EXPECT_EQ(controllerVersions(cf::Value::null(), plist(cf::Value::string("45"))), "");
}

TEST_F(VersionsTest, ProcessNames) {
  // Entries that would answer if they were read: pids 0 and -1 must not read.
  for (const char* pid : {"0", "-1", "77"}) {
    std::filesystem::create_directories(dir + "/" + pid);
  }
  std::ofstream(dir + "/0/comm") << "zero\n";
  std::ofstream(dir + "/-1/comm") << "minus\n";
  // Control bytes become question marks and the final newline is dropped: 0x01 and 0x7f turn this
  // into "Mu?sic?".
  std::ofstream(dir + "/77/comm") << "Mu\x01sic\x7f\n";
  EXPECT_EQ(processNameForPid(0, dir), "");
  EXPECT_EQ(processNameForPid(-1, dir), "");
  EXPECT_EQ(processNameForPid(77, dir), "Mu?sic?");
  EXPECT_EQ(processNameForPid(78, dir), "") << "an unreadable process has no name";
  // Without a directory argument the real process table is read. Only non-emptiness is checked,
  // since the name depends on how the test binary is called.
  EXPECT_FALSE(processNameForPid(static_cast<std::int32_t>(::getpid())).empty());
}

}  // namespace
}  // namespace ostrel::app::test
