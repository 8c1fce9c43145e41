// A thread's call limit against a real server: a call unanswered at the limit
// fails there and leaves its request behind on the same link; the request's
// answer, or its own deadline (which gives the link up), settles it; a call
// made past the limit asks nothing.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "platform/simaudio/CallLimit.h"
#include "platform/simaudio/Client.h"
#include "platform/simaudio/testing/ServerFixture.h"
#include "platform/simaudio/tests/Helpers.h"

namespace ostrel::simaudio::testing {
namespace {

using namespace std::chrono_literals;

// Stands for "never" in a wait for an event: only a fault reaches it.
constexpr auto kPatience = 30s;

// Tells the test once, when the limit's requests have all ended.
class Settling {
 public:
  std::function<void()> callback() {
    return [this] { settled_.set_value(); };
  }
  bool waitSettled() { return done_.wait_for(kPatience) == std::future_status::ready; }
  bool settledYet() { return done_.wait_for(0s) == std::future_status::ready; }

 private:
  std::promise<void> settled_;
  std::future<void> done_ = settled_.get_future();
};

class SimAudioCallLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root.path().empty());
    ASSERT_TRUE(daemon.start(CORVALE_SIMAUDIOD, root)) << daemon.errorOutput();
  }
  void TearDown() override { EXPECT_EQ(daemon.stop(), 0) << daemon.errorOutput(); }

  std::shared_ptr<Hal> client(std::chrono::milliseconds timeout) {
    ClientOptions options;
    options.socketPath = daemon.socket();
    options.bundleId = "com.example.test";
    options.timeout = timeout;
    return connectToServer(options);
  }
  bool control(const std::string& request) {
    return sendControl(daemon.socket(), request, kPatience).done;
  }
  static ObjectID speakers(Hal& hal) {
    for (ObjectID id : readList(hal, kSystemObject, addr(selector::kDevices)))
      if (readString(hal, id, addr(selector::kUid)) == kSpeakers) return id;
    return 0;
  }
  static OSStatus readDefaultOutput(Hal& hal, ObjectID& out) {
    std::uint32_t size = sizeof out;
    return hal.getPropertyData(kSystemObject, addr(selector::kDefaultOutput), 0, nullptr, size,
                               &out);
  }
  // Holds every call at the server, then reads under a limit `limit` away:
  // the read fails there and leaves its request behind.
  void leaveAReadBehind(Hal& hal, Settling& settling, std::chrono::milliseconds limit) {
    ASSERT_TRUE(control(R"({"op":"hang"})"));
    CallLimit scope(CallLimit::Clock::now() + limit, settling.callback());
    ObjectID out = 0;
    EXPECT_EQ(readDefaultOutput(hal, out), status::kNotRunning);
    EXPECT_TRUE(scope.leftBehind());
    // Past the limit a call asks nothing, so it leaves nothing more behind.
    EXPECT_FALSE(hal.hasProperty(kSystemObject, addr(selector::kDevices)));
  }

  TempRoot root;
  Daemon daemon;
};

TEST_F(SimAudioCallLimit, AHeldCallFailsAtTheLimitAndItsAnswerSettlesItOnTheSameLink) {
  auto hal = client(kPatience);
  const ObjectID device = speakers(*hal);
  ASSERT_NE(device, 0u);
  // Listeners off the system object last only as long as their link.
  Recorder rec;
  ASSERT_EQ(hal->addPropertyListener(device, addr(selector::kVolumeScalar, scope::kOutput),
                                     &Recorder::proc, &rec),
            0);
  ASSERT_TRUE(hal->boundsCalls());

  Settling settling;
  leaveAReadBehind(*hal, settling, 100ms);
  // The server still holds the request: nothing has settled it.
  EXPECT_FALSE(settling.settledYet());
  EXPECT_TRUE(hal->boundsCalls());

  ASSERT_TRUE(control(R"({"op":"release"})"));
  EXPECT_TRUE(settling.waitSettled());
  ObjectID out = 0;
  EXPECT_EQ(readDefaultOutput(*hal, out), 0);
  EXPECT_NE(out, 0u);
  ASSERT_TRUE(control(R"({"op":"volume","uid":"BuiltInSpeakerDevice","level":0.25})"));
  EXPECT_TRUE(rec.waitFor(device, selector::kVolumeScalar, kPatience))
      << "the link was given up: the device's listener is gone";
}

TEST_F(SimAudioCallLimit, ARequestUnansweredByItsOwnDeadlineGivesTheLinkUp) {
  auto hal = client(500ms);
  Recorder rec;
  // The first call also connects: on a loaded machine it may need another try.
  ASSERT_TRUE(eventually([&] {
    return hal->addPropertyListener(kSystemObject, addr(selector::kServiceRestarted),
                                    &Recorder::proc, &rec) == 0;
  }));
  Settling settling;
  leaveAReadBehind(*hal, settling, 50ms);
  // Nobody calls again: the client itself ends the request at its deadline.
  EXPECT_TRUE(settling.waitSettled());
  EXPECT_FALSE(hal->boundsCalls());
  ASSERT_TRUE(control(R"({"op":"release"})"));
  EXPECT_TRUE(eventually([&] { return speakers(*hal) != 0; }, kPatience));
  EXPECT_TRUE(rec.waitFor(kSystemObject, selector::kServiceRestarted, kPatience));
}

TEST_F(SimAudioCallLimit, CallsAnsweredInTimeOrAskedPastTheLimitLeaveNothing) {
  auto hal = client(kPatience);
  ASSERT_NE(speakers(*hal), 0u);
  struct Case {
    const char* what;
    CallLimit::Clock::duration fromNow;
    OSStatus status;
  } cases[] = {
      {"answered within the limit", kPatience, 0},
      {"asked past the limit", -1ms, status::kNotRunning},
  };
  for (const Case& c : cases) {
    bool settled = false;
    {
      CallLimit limit(CallLimit::Clock::now() + c.fromNow, [&] { settled = true; });
      ObjectID out = 0;
      EXPECT_EQ(readDefaultOutput(*hal, out), c.status) << c.what;
      EXPECT_FALSE(limit.leftBehind()) << c.what;
    }
    EXPECT_FALSE(settled) << c.what;
    EXPECT_TRUE(hal->boundsCalls()) << c.what;
  }
}

}  // namespace
}  // namespace ostrel::simaudio::testing
