// Engine jobs against a scripted driver device on a real audio job queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/DriverAccess.h"
#include "audio/Engine.h"
#include "audio/HalList.h"
#include "audio/AudioJobQueue.h"
#include "audio/internal/AudioJobQueueTesting.h"
#include "audio/tests/driver_fake_port.h"
#include "platform/cf/Value.h"
#include "platform/dispatch/SequenceChecker.h"

namespace ostrel::audio {
namespace {

using testing::CallKind;
using testing::DriverFakePort;
using testing::FakeProperty;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// Tests the engine from its plain functions up to its queued jobs. makeControl and judge are
// checked with tables; the jobs run on a real queue against DriverFakePort, whose properties a
// test sets, scripts or breaks before it calls the engine. SimulatedDriver closes the loop: it
// takes what the engine sets, updates its volume state and publishes that as the answer to later
// reads, so a write can be confirmed. Besides the results, the tests check the port's call log,
// the reads named in advance and the number of queue visits.
constexpr ObjectID kDevice = 40;
constexpr milliseconds kWait{2000};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const std::string kUID = kDriverDeviceUID;
// The parameter type admits only literals of four characters plus the terminator; any other length
// fails to compile.
constexpr OSStatus st(const char (&c)[5]) {
  return OSStatus(code(c));
}

// Copies the object as it lies in memory, padding included, so two records compare equal only if
// their padding agrees as well.
template <typename R>
Bytes bytesOf(const R& r) {
  Bytes b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

// ---------------------------------------------------------------------------
// makeControl

Desired wanted(std::uint32_t left, std::uint32_t right, std::string uid = "usb-1") {
  Desired d;
  d.enabled = true;
  d.left = left;
  d.right = right;
  d.targetUID = std::move(uid);
  return d;
}

// A pair is usable when both channels lie in 1 to 64 and differ, in either order. Otherwise the
// control is disabled and carries channels 1 and 2: 3 and 3 gives enabled 0, left 1, right 2,
// while the UID stays.
TEST(MakeControl, ChannelPairAndTargetUID) {
  struct Case {
    const char* name;
    Desired desired;
    std::uint32_t enabled, left, right;
    std::size_t uidLength;
  };
  // Switched off by wish and not by a bad pair: the control keeps channels 3 and 4.
  Desired off = wanted(3, 4);
  off.enabled = false;
  // The UID field needs room for its terminator, so 255 bytes still fit. At 256 the UID is dropped
  // whole, not cut short, since a cut UID could name another device, and the control is disabled.
  const std::vector<Case> cases = {
      {"valid pair", wanted(3, 4), 1, 3, 4, 5},
      {"reversed pair", wanted(8, 7), 1, 8, 7, 5},
      {"channels 3 and 3", wanted(3, 3), 0, 1, 2, 5},
      {"channels 0 and 2", wanted(0, 2), 0, 1, 2, 5},
      {"channel 65", wanted(1, 65), 0, 1, 2, 5},
      {"channels 64 and 1", wanted(64, 1), 1, 64, 1, 5},
      {"not wanted", off, 0, 3, 4, 5},
      {"255-byte UID", wanted(1, 2, std::string(255, 'u')), 1, 1, 2, 255},
      {"256-byte UID", wanted(1, 2, std::string(256, 'u')), 0, 1, 2, 0},
      {"300-byte UID", wanted(1, 2, std::string(300, 'u')), 0, 1, 2, 0},
  };
  for (const Case& c : cases) {
    const CREngineControl control = makeControl(c.desired, 77);
    EXPECT_EQ(control.version, 3u) << c.name;
    EXPECT_EQ(control.enabled, c.enabled) << c.name;
    EXPECT_EQ(control.outputLeft, c.left) << c.name;
    EXPECT_EQ(control.outputRight, c.right) << c.name;
    // strnlen stops at the end of the field even when no terminator is there; it would then return
    // the full size, which no case expects.
    EXPECT_EQ(strnlen(control.targetUID, sizeof control.targetUID), c.uidLength) << c.name;
    EXPECT_EQ(control.hazardToken, 77u) << c.name;
    EXPECT_TRUE(validEngineControl(control)) << c.name << ": the writer accepts what is built";
  }
}

// Finite values are clamped, the ceiling to 0 to 1 and the balance to -1 to 1: 1.5 and 1.7 both
// become 1, -0.5 and -3 become 0 and -1. Values that are not finite take the defaults 1 and 0
// instead, so a ceiling of minus infinity gives 1 and not 0.
TEST(MakeControl, LevelsAndModesAreBroughtIntoRange) {
  struct Case {
    float ceiling, balance;
    float wantCeiling, wantBalance;
  };
  const std::vector<Case> cases = {
      {0.7f, -0.3f, 0.7f, -0.3f}, {kNaN, kNaN, 1.0f, 0.0f}, {kInf, kInf, 1.0f, 0.0f},
      {-kInf, -kInf, 1.0f, 0.0f}, {1.5f, 1.7f, 1.0f, 1.0f}, {-0.5f, -3.0f, 0.0f, -1.0f},
      {0.0f, 1.0f, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    Desired d = wanted(1, 2);
    d.ceiling = c.ceiling;
    d.balance = c.balance;
    const CREngineControl control = makeControl(d, 1);
    EXPECT_EQ(control.ceiling, c.wantCeiling) << c.ceiling;
    EXPECT_EQ(control.balance, c.wantBalance) << c.balance;
  }
  Desired d = wanted(1, 2);
  d.mono = true;
  d.bassMode = 2;
  EXPECT_EQ(makeControl(d, 1).mono, 1u);
  EXPECT_EQ(makeControl(d, 1).bassMode, 2u);
  // An unknown bass mode falls back to 0; it is not clamped to the highest known mode, 2.
  d.bassMode = 3;
  EXPECT_EQ(makeControl(d, 1).bassMode, 0u);
}

// ---------------------------------------------------------------------------
// judge

TEST(Judge, VerdictTable) {
  struct Case {
    const char* name;
    // Applied to a fresh copy of good statistics for target usb-1, so each row differs from a
    // running engine only in what it changes here.
    std::function<void(CREngineStats&)> change;
    std::string expectedUID;
    Verdict verdict;  // valid, functional, audible, rateMatching, mutedForSafety, gone
  };
  // An empty expected UID accepts whatever target the driver reports. A given one must match in
  // full: usb-10 and usb- both fail against usb-1, so neither a prefix nor an extension passes. A
  // wrong target costs only the audible verdict; the engine still counts as functional. Values out
  // of range, such as state 5 or hazard 2, and a UID without terminator make the record invalid,
  // and then every verdict is false.
  const std::vector<Case> cases = {
      {"running on target", [](auto&) {}, "usb-1", {true, true, true, false, false, false}},
      {"state 0", [](auto& s) { s.state = 0; }, "usb-1", {true, true, true, false, false, false}},
      {"any target", [](auto&) {}, "", {true, true, true, false, false, false}},
      {"other target", [](auto&) {}, "usb-2", {true, true, false, false, false, false}},
      {"longer target", [](auto&) {}, "usb-10", {true, true, false, false, false, false}},
      {"shorter target", [](auto&) {}, "usb-", {true, true, false, false, false, false}},
      {"matching rate",
       [](auto& s) { s.state = 2; },
       "usb-1",
       {true, true, false, true, false, false}},
      {"state 1", [](auto& s) { s.state = 1; }, "usb-1", {true, false, false, false, false, false}},
      {"state 4", [](auto& s) { s.state = 4; }, "usb-1", {true, false, false, false, false, false}},
      {"disabled", [](auto& s) { s.enabled = 0; }, "", {true, false, false, false, false, false}},
      {"no target device",
       [](auto& s) { s.targetDevice = 0; },
       "",
       {true, false, false, false, false, false}},
      {"muted for safety",
       [](auto& s) { s.hazardLatched = 1; },
       "usb-1",
       {true, true, false, false, true, false}},
      {"fell back",
       [](auto& s) { s.autonomousFallback = 1; },
       "usb-1",
       {true, true, false, false, false, true}},
      {"state 5", [](auto& s) { s.state = 5; }, "", {}},
      {"no NUL in UID", [](auto& s) { std::memset(s.targetUID, 'x', sizeof s.targetUID); }, "", {}},
      {"hazard 2", [](auto& s) { s.hazardLatched = 2; }, "", {}},
  };
  for (const Case& c : cases) {
    CREngineStats stats = testing::goodStats("usb-1");
    c.change(stats);
    const Verdict v = judge(stats, c.expectedUID);
    EXPECT_EQ(v.valid, c.verdict.valid) << c.name;
    EXPECT_EQ(v.functional, c.verdict.functional) << c.name;
    EXPECT_EQ(v.audible, c.verdict.audible) << c.name;
    EXPECT_EQ(v.rateMatching, c.verdict.rateMatching) << c.name;
    EXPECT_EQ(v.mutedForSafety, c.verdict.mutedForSafety) << c.name;
    EXPECT_EQ(v.gone, c.verdict.gone) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Jobs

class LiveObjects {
 public:
  ~LiveObjects() { EXPECT_EQ(cf::Value::liveObjects(), baseline_) << "a value reference leaked"; }

 private:
  // Taken while the fixture is being constructed, before any later member can create a value.
  std::int64_t baseline_ = cf::Value::liveObjects();
};

// Plays the driver's side of the level and mute contract on the fake device.
struct SimulatedDriver {
  // Generation 5 is what most volume and mute tests pass as the generation they decided on. A test
  // that wants another starting state must set it before install, which publishes it.
  OstrelOutputVolumeState state = testing::volumeState(5, 0.5f, false);
  // When false, the port still takes the write but the state does not move, as with a driver that
  // reports success and does nothing.
  bool honourWrites = true;
  bool otherWriterAfterUs = false;  // someone else changes the level right after our write
  std::vector<CREngineControl> controls;

  // The handler refers to this object and to the port, so both must outlive it or the handler must
  // be cleared first. It reads the two flags at each write, so a test may change them after
  // install.
  void install(DriverFakePort& port) {
    testing::installDriver(port, kDevice);
    publish(port);
    port.onSet = [this, &port](ObjectID, const PropertyAddress& a, const Bytes& bytes) {
      if (a.selector == selector::kGuardedScalar) {
        auto scalar = testing::recordOf<OstrelGuardedOutputScalar>(bytes);
        // A guarded level counts only if it names the current generation; otherwise the level
        // stays as it was.
        if (honourWrites && scalar && scalar->generation == state.generation) {
          state.level = scalar->level;
        }
      } else if (a.selector == simaudio::selector::kMute && bytes.size() == 4) {
        // The mute is a bare 32-bit value without a generation, so the driver side cannot refuse
        // an outdated one; only the engine's own checks can.
        std::uint32_t muted;
        std::memcpy(&muted, bytes.data(), 4);
        if (honourWrites) state.muted = muted;
      } else if (a.selector == selector::kEngineControl) {
        if (auto control = testing::recordOf<CREngineControl>(bytes)) {
          controls.push_back(*control);
        }
      }
      // Runs after the engine's write has taken effect, whatever property was written: with
      // generation 5 the confirming read finds generation 6 and level 0.9.
      if (otherWriterAfterUs) {
        ++state.generation;
        ++state.sequence;
        state.level = 0.9f;
      }
      publish(port);
    };
  }
  // Replaces the stored answer for later reads. A change to the state stays invisible to the
  // engine until this is called.
  void publish(DriverFakePort& port) {
    port.at(kDevice, selector::kVolumeState).value = testing::dataOf(state);
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A job may still hold the port; wait for it before the leak check.
    engine_.reset();
    // Waits up to about 2 s, in steps of 5 ms, until the queue is idle and the fixture is the
    // port's last owner.
    for (int i = 0; i < 400 && (queue_->inFlight() || port_.use_count() > 1); ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    // The set handler points into driver_, which is declared after port_ and so destroyed before
    // it; clearing both handlers here leaves nothing behind that refers to the fixture or to a
    // test's locals.
    port_->onSet = nullptr;
    port_->beforeRead = nullptr;
    port_.reset();
  }

  // Gives the engine scripted random numbers and a pause that only records its length. The pause
  // list is captured as a shared pointer, so a job that outlives its caller still has a list to
  // write to.
  std::unique_ptr<Engine> makeEngine(std::string contract) {
    return std::make_unique<Engine>(
        port_, queue_, authority_, kUID, std::move(contract), [this] { return nextRandom(); },
        [pauses = pauses_](std::chrono::milliseconds pause) { pauses->push_back(pause.count()); });
  }
  // Hands out the scripted numbers first, then 1001, 1002 and so on. These are never zero and
  // never repeat the one before, so a test that does not care about tokens gets a usable one at
  // the first draw.
  std::uint32_t nextRandom() {
    if (randoms_.empty()) return ++counter_;
    const std::uint32_t v = randoms_.front();
    randoms_.pop_front();
    return v;
  }

  LiveObjects live_;
  std::shared_ptr<DriverFakePort> port_ = std::make_shared<DriverFakePort>();
  std::shared_ptr<AudioJobQueue> queue_ =
      std::make_shared<AudioJobQueue>("com.quarrytone.corvale.audio-control.test");
  std::shared_ptr<WriteAuthority> authority_ = std::make_shared<WriteAuthority>();
  std::deque<std::uint32_t> randoms_;
  std::uint32_t counter_ = 1000;
  // Pauses the engine took between inspections, in milliseconds; none slept for real.
  std::shared_ptr<std::vector<std::int64_t>> pauses_ = std::make_shared<std::vector<std::int64_t>>();
  // This initialiser calls makeEngine, which uses the port, queue, authority and pause list; they
  // must stay declared above it.
  std::unique_ptr<Engine> engine_ = makeEngine(testing::kContract);
  SimulatedDriver driver_;
};

// --- the owner's queue

// The engine's hazard token is plain state of its owner's queue: a call from
// another thread stops the test build at once.
TEST_F(EngineTest, CallsOffTheOwnersQueueAbort) {
  if (!dispatch::kSequenceChecks) GTEST_SKIP() << "checks compiled away";
  // This style runs the child by starting the test program anew instead of continuing from a fork,
  // which matters in a process that may already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  driver_.install(*port_);
  (void)engine_->rearmHazard();
  // The message names controlJob because that is where the check for a statistics read sits.
  EXPECT_DEATH(std::thread([&] { (void)engine_->readStats(kDevice, kWait); }).join(),
               "Engine::controlJob called off its owning queue");
  EXPECT_DEATH(std::thread([&] { (void)engine_->rearmHazard(); }).join(),
               "Engine::rearmHazard called off its owning queue");
}

// --- checkDriver

TEST_F(EngineTest, CompatibleDriver) {
  driver_.install(*port_);
  // Compatible is accepted at once: the two reads of the build identity counted below belong to a
  // single inspection.
  EXPECT_EQ(engine_->checkDriver(kDevice, kWait), DriverCheck::compatible);
  EXPECT_EQ(port_->count(CallKind::get, selector::kBuildIdentity), 2u) << "one inspection";
}

TEST_F(EngineTest, TransientFailureIsNotReadyAfterOneInspection) {
  driver_.install(*port_);
  port_->at(kDevice, selector::kBuildIdentity).present = false;  // 12
  EXPECT_EQ(engine_->checkDriver(kDevice, kWait), DriverCheck::notReady);
  // The presence check fails and ends the inspection. A failure that may pass is not inspected
  // again here; the caller gets notReady.
  EXPECT_EQ(port_->count(CallKind::has, selector::kBuildIdentity), 1u);
}

TEST_F(EngineTest, BadExpectedContractIsIncompatibleWithoutHardware) {
  driver_.install(*port_);
  // One character short. The expected contract is judged before the device is touched, hence no
  // port call at all.
  engine_ = makeEngine(std::string(testing::kContract).substr(0, 63));
  EXPECT_EQ(engine_->checkDriver(kDevice, kWait), DriverCheck::incompatible);
  EXPECT_EQ(port_->callCount(), 0u);
}

TEST_F(EngineTest, DefinitiveFailureNeedsTwoAgreeingInspections) {
  driver_.install(*port_);
  OstrelDriverBuildIdentity other = testing::goodIdentity();
  other.contractID[0] = 'f';
  port_->at(kDevice, selector::kBuildIdentity).value = testing::dataOf(other);
  // Incompatible is a lasting verdict, so one bad inspection is not enough: the second must give
  // the same answer, which makes 2 x 2 identity reads.
  EXPECT_EQ(engine_->checkDriver(kDevice, kWait), DriverCheck::incompatible);
  EXPECT_EQ(port_->count(CallKind::get, selector::kBuildIdentity), 4u) << "two inspections";
}

// The driver's answer per inspection, switched when an inspection starts
// (each inspection reads the build identity twice).
void scriptInspections(DriverFakePort& port, std::vector<std::function<void()>> steps) {
  // The counter is shared because the handler is stored as a copyable function; every copy must
  // count the same reads.
  auto reads = std::make_shared<int>(0);
  port.beforeRead = [reads, steps](ObjectID, const PropertyAddress& a) {
    if (a.selector != selector::kBuildIdentity) return;
    // Reads 0 and 1 belong to inspection 0, reads 2 and 3 to inspection 1. After the increment an
    // odd count marks the first of the two, so a step runs once per inspection, before its answer
    // is given. Past the last step the device stays as that step left it.
    const int inspection = (*reads)++ / 2;
    if (*reads % 2 == 1 && inspection < int(steps.size())) steps[inspection]();
  };
}

TEST_F(EngineTest, InspectionsThatKeepDisagreeingAreNotReady) {
  driver_.install(*port_);
  DriverFakePort& port = *port_;
  OstrelDriverBuildIdentity other = testing::goodIdentity();
  other.contractID[0] = 'f';
  const cf::Value otherIdentity = testing::dataOf(other);
  const cf::Value goodIdentity =
      testing::dataOf(testing::goodIdentity());
  auto setIdentity = [&port](const cf::Value& v) {
    port.at(kDevice, selector::kBuildIdentity).value = v;
  };
  auto declarations = [&port]() -> FakeProperty& {
    return port.at(kDevice, simaudio::selector::kCustomPropertyInfo);
  };
  // The steps build on each other: the good identity set by the second is still there in the
  // third, so the third answer comes from the missing declarations alone.
  scriptInspections(port,
                    {
                        [&] { setIdentity(otherIdentity); },                                  // 14
                        [&] { setIdentity(goodIdentity), declarations().bytes.resize(96); },  // 8
                        [&] { declarations().present = false; },                              // 6
                    });
  // 14, then 8, then a third different answer: nothing settles.
  EXPECT_EQ(engine_->checkDriver(kDevice, kWait), DriverCheck::notReady);
  EXPECT_EQ(port.count(CallKind::get, selector::kBuildIdentity), 6u) << "three inspections";
  // The third disagreement is followed by a pause as well, although no fourth inspection comes.
  EXPECT_EQ(*pauses_, (std::vector<std::int64_t>{50, 50, 50})) << "a pause after each disagreement";
  // The steps refer to locals of this test and must not stay in the port after it returns.
  port.beforeRead = nullptr;
}

TEST_F(EngineTest, SecondInspectionCompatibleWins) {
  driver_.install(*port_);
  DriverFakePort& port = *port_;
  OstrelDriverBuildIdentity other = testing::goodIdentity();
  other.contractID[0] = 'f';
  // Queued answers are used up before the stored value. Two copies cover both identity reads of
  // the first inspection; the second then sees the good identity.
  port.at(kDevice, selector::kBuildIdentity).upcoming = {testing::dataOf(other),
                                                         testing::dataOf(other)};
  EXPECT_EQ(engine_->checkDriver(kDevice, kWait), DriverCheck::compatible);
  EXPECT_EQ(port.count(CallKind::get, selector::kBuildIdentity), 4u);
}

TEST_F(EngineTest, ThirdInspectionAgreeingWithSecondIsIncompatible) {
  driver_.install(*port_);
  DriverFakePort& port = *port_;
  OstrelDriverBuildIdentity other = testing::goodIdentity();
  other.contractID[0] = 'f';
  port.at(kDevice, selector::kBuildIdentity).upcoming = {testing::dataOf(other),
                                                         testing::dataOf(other)};
  // The first inspection already fails on the identity, so this shows only from the second on. The
  // answers are 14, 24, 24: the first two disagree, the last two agree and settle it.
  port.at(kDevice, selector::kGuardedScalar).settable = false;  // 24 from the second on
  EXPECT_EQ(engine_->checkDriver(kDevice, kWait), DriverCheck::incompatible);
  EXPECT_EQ(port.count(CallKind::get, selector::kBuildIdentity), 6u);
}

TEST_F(EngineTest, CheckThatTimesOutIsNotReady) {
  driver_.install(*port_);
  // The driver hangs until the caller has given up.
  std::promise<void> release;
  // A shared future, because the handler is copied and every read waits on the same release.
  std::shared_future<void> released = release.get_future().share();
  port_->beforeRead = [released](ObjectID, const PropertyAddress&) { released.wait(); };
  EXPECT_EQ(engine_->checkDriver(kDevice, milliseconds(20)), DriverCheck::notReady);
  // The abandoned job is still blocked in its read; without this it would hold the queue and the
  // port while TearDown waits for both.
  release.set_value();
}

// --- publish and readStats

TEST_F(EngineTest, PublishWritesTheControlAndReadsStatsBack) {
  driver_.install(*port_);
  // The 0 is not a usable token and is skipped, so the engine takes 42.
  randoms_ = {0, 42};
  ASSERT_EQ(engine_->rearmHazard(), 42u);
  Desired desired = wanted(3, 4, "usb-1");
  desired.ceiling = 0.6f;
  const JobResult r = engine_->publish(kDevice, desired, authority_->generation(), kWait);
  EXPECT_EQ(r.outcome, Outcome::completed);
  EXPECT_TRUE(r.written);
  EXPECT_EQ(r.writeStatus, 0);
  EXPECT_TRUE(r.statsReadable);
  EXPECT_STREQ(r.stats.targetUID, "usb-1");
  EXPECT_TRUE(r.identityStable);
  EXPECT_FALSE(r.identityRejected);
  ASSERT_EQ(driver_.controls.size(), 1u);
  EXPECT_EQ(bytesOf(driver_.controls[0]), bytesOf(makeControl(desired, 42)));
}

TEST_F(EngineTest, PublishRefusesADeviceWhoseUIDChanged) {
  driver_.install(*port_);
  port_->at(kDevice, simaudio::selector::kUid).value = cf::Value::string("usb-9");
  const JobResult r = engine_->publish(kDevice, wanted(1, 2), authority_->generation(), kWait);
  // Completed says only that the job ran; the refusal itself is reported in identityRejected.
  EXPECT_EQ(r.outcome, Outcome::completed);
  EXPECT_TRUE(r.identityRejected);
  EXPECT_FALSE(r.identityStable);
  EXPECT_FALSE(r.written);
  // With no write attempted, the write status keeps this value and never reads as success.
  EXPECT_EQ(r.writeStatus, simaudio::status::kUnspecified);
  EXPECT_FALSE(r.statsReadable);
  for (const auto& call : port_->calls()) {
    EXPECT_NE(call.selector, selector::kEngineControl) << "no engine-control call at all";
  }
}

TEST_F(EngineTest, PublishWithUnreadableUIDIsNotARejection) {
  driver_.install(*port_);
  port_->at(kDevice, simaudio::selector::kUid).readStatus = st("what");
  const JobResult r = engine_->publish(kDevice, wanted(1, 2), authority_->generation(), kWait);
  // A failed read does not show that the device is another one, so it is no rejection. The write
  // is still withheld, because the right UID was not confirmed either.
  EXPECT_FALSE(r.identityRejected);
  EXPECT_FALSE(r.written);
  EXPECT_EQ(port_->count(CallKind::set, selector::kEngineControl), 0u);
}

TEST_F(EngineTest, UIDChangingDuringThePublishIsReported) {
  driver_.install(*port_);
  // The first UID read, before the write, still finds the driver; later ones find usb-9. The
  // control therefore goes out, and the check after it reports the change.
  port_->at(kDevice, simaudio::selector::kUid).upcoming = {cf::Value::string(kUID)};
  port_->at(kDevice, simaudio::selector::kUid).value = cf::Value::string("usb-9");
  const JobResult r = engine_->publish(kDevice, wanted(1, 2), authority_->generation(), kWait);
  EXPECT_TRUE(r.written);
  EXPECT_FALSE(r.identityStable);
  EXPECT_TRUE(r.identityRejected);
}

TEST_F(EngineTest, FailedWriteStillReadsStats) {
  driver_.install(*port_);
  // The write is refused, yet the job goes on to the statistics and the second UID check: the
  // caller still learns what the driver is doing.
  port_->at(kDevice, selector::kEngineControl).settable = false;
  const JobResult r = engine_->publish(kDevice, wanted(1, 2), authority_->generation(), kWait);
  EXPECT_FALSE(r.written);
  EXPECT_EQ(r.writeStatus, simaudio::status::kIllegalOperation);
  EXPECT_TRUE(r.statsReadable);
  EXPECT_TRUE(r.identityStable);
}

TEST_F(EngineTest, InvalidStatsAreZero) {
  driver_.install(*port_);
  CREngineStats bad = testing::goodStats("usb-1");
  bad.state = 5;
  port_->at(kDevice, selector::kEngineStats).value = testing::dataOf(bad);
  const JobResult r = engine_->readStats(kDevice, kWait);
  EXPECT_FALSE(r.statsReadable);
  // A record that fails validation is not handed on in part: all of its bytes are zero.
  EXPECT_EQ(bytesOf(r.stats), Bytes(sizeof(CREngineStats), 0));
  EXPECT_TRUE(r.identityStable);
}

TEST_F(EngineTest, PublishUnderAnOldGenerationIsSkipped) {
  driver_.install(*port_);
  // Taken before the generation advances, like a decision made before its right to write was
  // withdrawn. The job sees the mismatch before its first port call.
  const std::uint64_t decided = authority_->generation();
  authority_->advanceGeneration();
  const JobResult r = engine_->publish(kDevice, wanted(1, 2), decided, kWait);
  EXPECT_EQ(r.outcome, Outcome::revoked);
  EXPECT_FALSE(r.written);
  EXPECT_EQ(r.writeStatus, simaudio::status::kUnspecified);
  EXPECT_EQ(port_->callCount(), 0u);
}

TEST_F(EngineTest, ReadStatsWritesNothing) {
  driver_.install(*port_);
  const JobResult r = engine_->readStats(kDevice, kWait);
  EXPECT_EQ(r.outcome, Outcome::completed);
  EXPECT_FALSE(r.written);
  EXPECT_EQ(r.writeStatus, simaudio::status::kUnspecified);
  EXPECT_TRUE(r.statsReadable);
  EXPECT_TRUE(r.identityStable);
  EXPECT_EQ(port_->count(CallKind::set, selector::kEngineControl), 0u);
}

// Told that the volume read follows, the statistics read names its reads too,
// so that both jobs' reads can travel in one request: the names are exactly
// the presence checks the jobs make, in order.
TEST_F(EngineTest, ReadStatsNamesTheVolumeReadThatFollows) {
  driver_.install(*port_);
  struct Case {
    const char* what;
    bool volumeNext;
  };
  for (const Case& c : {Case{"alone", false}, Case{"with the volume next", true}}) {
    SCOPED_TRACE(c.what);
    port_->clearLog();
    ASSERT_TRUE(engine_->readStats(kDevice, kWait, c.volumeNext).statsReadable);
    if (c.volumeNext) {
      ASSERT_TRUE(engine_->readVolume(kDevice, kWait).valid);
    }
    std::vector<std::uint32_t> checked;
    for (const testing::Call& call : port_->calls())
      if (call.kind == CallKind::has) checked.push_back(call.selector);
    const auto named = port_->named();
    ASSERT_FALSE(named.empty());
    // The first list is the one the statistics read named. With the volume next it must already
    // hold the checks of both jobs, in the order they are made, or the second job's reads would
    // not match it.
    EXPECT_EQ(named.front(), checked);
  }
}

// The two reads in one visit make the calls, and give the answers, of the
// statistics read told of the volume read and the volume read after it.
TEST_F(EngineTest, ReadStatsThenVolumeMatchesTheTwoReadsInOneVisit) {
  driver_.install(*port_);
  // Runs the reads on a cleared log and returns two things to compare: the calls as kind and
  // selector in order, and the lists of reads named in advance.
  auto callsOf = [&](const std::function<void()>& reads) {
    port_->clearLog();
    reads();
    std::vector<std::pair<CallKind, std::uint32_t>> made;
    for (const testing::Call& call : port_->calls())
      made.emplace_back(call.kind, call.selector);
    return std::make_pair(made, port_->named());
  };
  JobResult apartStats;
  Volume apartVolume;
  const auto apart = callsOf([&] {
    apartStats = engine_->readStats(kDevice, kWait, true);
    apartVolume = engine_->readVolume(kDevice, kWait);
  });
  Engine::StatsAndVolume together;
  const std::uint64_t visits = testing::QueueProbe::visits(*queue_);
  const auto once = callsOf([&] { together = engine_->readStatsThenVolume(kDevice, kWait); });

  // Both reads share one stay on the queue, so no other job can come between them.
  EXPECT_EQ(testing::QueueProbe::visits(*queue_), visits + 1);
  EXPECT_EQ(once, apart);
  EXPECT_EQ(together.stats.outcome, Outcome::completed);
  EXPECT_TRUE(together.stats.statsReadable);
  EXPECT_TRUE(together.stats.identityStable);
  EXPECT_EQ(std::memcmp(&together.stats.stats, &apartStats.stats, sizeof apartStats.stats), 0);
  ASSERT_TRUE(together.volume.valid);
  EXPECT_EQ(together.volume.generation, apartVolume.generation);
  EXPECT_EQ(together.volume.level, apartVolume.level);
  EXPECT_EQ(together.volume.muted, apartVolume.muted);
}

// A rider follows the statistics (and the volume read) in their visit, and
// runs only when its condition holds for the statistics that visit read.
TEST_F(EngineTest, ReadHealthRunsItsRiderAfterTheReadsWhenTheStatisticsAllowIt) {
  driver_.install(*port_);
  struct Case {
    const char* what;
    bool withVolume;
    bool allow;
  };
  const Case cases[] = {
      {"statistics alone, rider allowed", false, true},
      {"with the volume, rider allowed", true, true},
      {"statistics alone, rider refused", false, false},
      {"with the volume, rider refused", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Shared with the closures, which run as part of the queued job and could outlive this round
    // if the call timed out.
    auto seen = std::make_shared<JobResult>();
    auto ran = std::make_shared<std::atomic<int>>(0);
    Engine::Rider rider;
    rider.when = [seen, allow = c.allow](const JobResult& read) {
      *seen = read;
      return allow;
    };
    rider.job = [ran] { ran->fetch_add(1); };
    const std::uint64_t visits = audio::testing::QueueProbe::visits(*queue_);
    const Engine::HealthReads reads = engine_->readHealth(kDevice, kWait, c.withVolume, rider);
    EXPECT_EQ(audio::testing::QueueProbe::visits(*queue_), visits + 1);
    EXPECT_EQ(reads.stats.outcome, audio::Outcome::completed);
    ASSERT_TRUE(reads.stats.statsReadable);
    // Without the volume read the volume stays at its invalid default.
    EXPECT_EQ(reads.volume.valid, c.withVolume);
    EXPECT_TRUE(seen->statsReadable);
    // The condition was shown the same statistics the caller gets back, not a second reading.
    EXPECT_EQ(std::memcmp(&seen->stats, &reads.stats.stats, sizeof reads.stats.stats), 0);
    EXPECT_EQ(ran->load(), c.allow ? 1 : 0);
    // An empty rider result means the condition refused it; a rider that ran leaves its own
    // outcome here.
    EXPECT_EQ(reads.rider.has_value(), c.allow);
    if (c.allow) {
      EXPECT_EQ(*reads.rider, audio::Outcome::completed);
    }
  }
}

// What a rider will read is named with the statistics' own reads, so one
// request brings it all; without a rider nothing more is named.
TEST_F(EngineTest, ReadHealthNamesItsRidersReadsWithTheStatistics) {
  driver_.install(*port_);
  const std::vector<PropertyRead> riderReads = {
      {simaudio::kSystemObject, lists::kSystemProcesses.address},
      {77, {simaudio::selector::kProcessRunningOutput, simaudio::scope::kGlobal,
            simaudio::kMainElement}}};
  const std::uint32_t uid = simaudio::selector::kUid;
  struct Case {
    const char* what;
    bool withVolume;
    bool riding;
    std::vector<std::uint32_t> named;
  };
  const std::uint32_t processes = lists::kSystemProcesses.address.selector;
  const std::uint32_t running = simaudio::selector::kProcessRunningOutput;
  // The statistics read checks the UID on both sides of the record; the volume read adds its own
  // UID check and the volume state. The rider's reads come last, in the order given.
  const Case cases[] = {
      {"statistics alone", false, true, {uid, selector::kEngineStats, uid, processes, running}},
      {"with the volume",
       true,
       true,
       {uid, selector::kEngineStats, uid, uid, selector::kVolumeState, processes, running}},
      {"no rider", true, false, {uid, selector::kEngineStats, uid, uid, selector::kVolumeState}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    port_->clearLog();
    Engine::Rider rider;
    // Set in every round, also without a condition and a job: reads alone do not make a rider and
    // must not be named.
    rider.reads = riderReads;
    if (c.riding) {
      rider.when = [](const JobResult&) { return true; };
      rider.job = [] {};
    }
    const Engine::HealthReads reads = engine_->readHealth(kDevice, kWait, c.withVolume, rider);
    EXPECT_EQ(reads.stats.outcome, audio::Outcome::completed);
    const auto named = port_->named();
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(named.front(), c.named);
  }
}

TEST_F(EngineTest, ReadStatsOnABusyQueueIsCleared) {
  driver_.install(*port_);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    queue_->run(
        [&] {
          started.set_value();
          released.wait();
        },
        kWait);
  });
  // Without this wait the statistics read could reach the queue before the holder does and find it
  // free.
  started.get_future().wait();
  const JobResult r = engine_->readStats(kDevice, kWait);
  release.set_value();
  holder.join();
  EXPECT_EQ(r.outcome, Outcome::busy);
  EXPECT_FALSE(r.identityRejected);
  EXPECT_FALSE(r.identityStable);
  EXPECT_FALSE(r.written);
  EXPECT_EQ(r.writeStatus, simaudio::status::kUnspecified);
  EXPECT_FALSE(r.statsReadable);
  // A job that never ran returns a cleared result, so old or half-filled statistics cannot be
  // mistaken for a reading.
  EXPECT_EQ(bytesOf(r.stats), Bytes(sizeof(CREngineStats), 0));
  EXPECT_EQ(port_->callCount(), 0u);
}

// --- volume

TEST_F(EngineTest, ReadVolume) {
  driver_.state = testing::volumeState(9, 0.25f, true);
  driver_.install(*port_);
  const Volume v = engine_->readVolume(kDevice, kWait);
  EXPECT_TRUE(v.valid);
  EXPECT_EQ(v.generation, 9u);
  EXPECT_EQ(v.level, 0.25f);
  EXPECT_TRUE(v.muted);

  // Only the UID changes; the volume state is still there and valid. The engine must not report
  // it, and returns defaults instead of the last known level.
  port_->at(kDevice, simaudio::selector::kUid).value = cf::Value::string("usb-9");
  const Volume other = engine_->readVolume(kDevice, kWait);
  EXPECT_FALSE(other.valid);
  EXPECT_EQ(other.generation, 0u);
  EXPECT_EQ(other.level, 0.0f);
  EXPECT_FALSE(other.muted);
}

TEST_F(EngineTest, ReadVolumeRejectsABrokenState) {
  // A generation ahead of the sequence number makes the state inconsistent, and the whole reading
  // is rejected.
  driver_.state.generation = driver_.state.sequence + 1;
  driver_.install(*port_);
  EXPECT_FALSE(engine_->readVolume(kDevice, kWait).valid);
}

TEST_F(EngineTest, SetVolumeRefusesBadLevelsWithoutAJob) {
  driver_.install(*port_);
  // Levels must be finite and lie in 0 to 1. NaN needs care because every ordered comparison with
  // it is false, so a plain test for too low or too high would let it through.
  for (float level : {1.5f, kNaN, -0.1f, kInf}) {
    EXPECT_EQ(engine_->setVolume(kDevice, level, 5, authority_->generation(), kWait),
              VolumeWrite::notDone)
        << level;
  }
  EXPECT_EQ(port_->callCount(), 0u);
}

TEST_F(EngineTest, SetVolumeWritesAndConfirms) {
  driver_.install(*port_);
  EXPECT_EQ(engine_->setVolume(kDevice, 0.8f, 5, authority_->generation(), kWait),
            VolumeWrite::applied);
  const auto writes = port_->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].selector, selector::kGuardedScalar);
  // The record carries the generation the caller decided on, which lets the driver ignore the
  // level if another writer has moved on since.
  EXPECT_EQ(writes[0].bytes, bytesOf(OstrelGuardedOutputScalar{5, 0.8f, 1}));
  EXPECT_EQ(driver_.state.level, 0.8f);
  EXPECT_EQ(port_->count(CallKind::get, simaudio::selector::kUid), 2u)
      << "checked before and after";
}

TEST_F(EngineTest, SetVolumeWithinToleranceSkipsTheWrite) {
  // This is 0.0004 away from the wanted 0.3 and counts as already set. The next test starts 0.0006
  // away and must write, so the tolerance lies between the two.
  driver_.state.level = 0.3004f;
  driver_.install(*port_);
  EXPECT_EQ(engine_->setVolume(kDevice, 0.3f, 5, authority_->generation(), kWait),
            VolumeWrite::applied);
  EXPECT_TRUE(port_->writes().empty());
  EXPECT_EQ(port_->count(CallKind::get, simaudio::selector::kUid), 2u) << "confirming UID check";
}

TEST_F(EngineTest, SetVolumeJustOutsideToleranceWrites) {
  driver_.state.level = 0.3006f;
  driver_.install(*port_);
  EXPECT_EQ(engine_->setVolume(kDevice, 0.3f, 5, authority_->generation(), kWait),
            VolumeWrite::applied);
  EXPECT_EQ(port_->writes().size(), 1u);
}

TEST_F(EngineTest, SetVolumeOnAGenerationMovedByAnotherWriterIsStale) {
  // The caller decided on generation 5 but the driver is at 6. The engine sees this in its first
  // read and writes nothing.
  driver_.state = testing::volumeState(6, 0.5f, false);
  driver_.install(*port_);
  EXPECT_EQ(engine_->setVolume(kDevice, 0.8f, 5, authority_->generation(), kWait),
            VolumeWrite::stale);
  EXPECT_EQ(engine_->setMute(kDevice, true, 5, authority_->generation(), kWait), VolumeWrite::stale);
  EXPECT_TRUE(port_->writes().empty());
}

TEST_F(EngineTest, SetVolumeSeesAnotherWriterRightAfterItsWrite) {
  driver_.install(*port_);
  // The level is written and then overtaken: the check before the write sees generation 5, the one
  // after it sees 6. The answer is stale, since the caller's level is no longer the one in force.
  driver_.otherWriterAfterUs = true;
  EXPECT_EQ(engine_->setVolume(kDevice, 0.8f, 5, authority_->generation(), kWait),
            VolumeWrite::stale);
}

TEST_F(EngineTest, SetVolumeNotTakenIsNotDone) {
  driver_.install(*port_);
  // The generation stays at 5 and the level at 0.5. Nobody else wrote, so this is notDone and not
  // stale.
  driver_.honourWrites = false;
  EXPECT_EQ(engine_->setVolume(kDevice, 0.8f, 5, authority_->generation(), kWait),
            VolumeWrite::notDone);
}

TEST_F(EngineTest, SetVolumeNeedsTheUIDConfirmedAfterwards) {
  driver_.install(*port_);
  // The UID matches before the write and no longer after it. The level may have been set, but not
  // provably on the driver, so applied is not reported.
  port_->at(kDevice, simaudio::selector::kUid).upcoming = {cf::Value::string(kUID)};
  port_->at(kDevice, simaudio::selector::kUid).value = cf::Value::string("usb-9");
  EXPECT_EQ(engine_->setVolume(kDevice, 0.8f, 5, authority_->generation(), kWait),
            VolumeWrite::notDone);
}

TEST_F(EngineTest, SetVolumeOnAnotherDeviceWritesNothing) {
  driver_.install(*port_);
  port_->at(kDevice, simaudio::selector::kUid).value = cf::Value::string("usb-9");
  EXPECT_EQ(engine_->setVolume(kDevice, 0.8f, 5, authority_->generation(), kWait),
            VolumeWrite::notDone);
  EXPECT_TRUE(port_->writes().empty());
}

TEST_F(EngineTest, GuardedWritesUnderAnOldGenerationAreSkipped) {
  driver_.install(*port_);
  const std::uint64_t decided = authority_->generation();
  authority_->advanceGeneration();
  // Volume writes have no separate answer for a withdrawn generation, unlike publish with its
  // revoked outcome: both calls give notDone.
  EXPECT_EQ(engine_->setVolume(kDevice, 0.8f, 5, decided, kWait), VolumeWrite::notDone);
  EXPECT_EQ(engine_->setMute(kDevice, true, 5, decided, kWait), VolumeWrite::notDone);
  EXPECT_EQ(port_->callCount(), 0u);
}

// --- mute

TEST_F(EngineTest, SetMuteWritesTheStandardMute) {
  driver_.install(*port_);
  EXPECT_EQ(engine_->setMute(kDevice, true, 5, authority_->generation(), kWait),
            VolumeWrite::applied);
  const auto writes = port_->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].selector, simaudio::selector::kMute);
  // The value 1 as a 32-bit integer with its lowest byte first.
  EXPECT_EQ(writes[0].bytes, (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(driver_.state.muted, 1u);

  EXPECT_EQ(engine_->setMute(kDevice, true, 5, authority_->generation(), kWait),
            VolumeWrite::applied);
  EXPECT_EQ(port_->writes().size(), 1u) << "already muted: nothing written";
}

TEST_F(EngineTest, SetMuteNotTakenIsNotDone) {
  driver_.install(*port_);
  driver_.honourWrites = false;
  EXPECT_EQ(engine_->setMute(kDevice, true, 5, authority_->generation(), kWait),
            VolumeWrite::notDone);
}

TEST_F(EngineTest, SetMuteSeesAnotherWriterRightAfterItsWrite) {
  driver_.install(*port_);
  // The mute record holds no generation, so only the read after the write can reveal the other
  // writer.
  driver_.otherWriterAfterUs = true;
  EXPECT_EQ(engine_->setMute(kDevice, true, 5, authority_->generation(), kWait), VolumeWrite::stale);
}

// --- hazard token

TEST_F(EngineTest, RearmHazardDrawsANewNonZeroToken) {
  // The first call skips 0 and takes 7. The second skips 7, which is the current token, then 0,
  // and takes 9.
  randoms_ = {0, 7, 7, 0, 9};
  EXPECT_EQ(engine_->rearmHazard(), 7u);
  EXPECT_EQ(engine_->rearmHazard(), 9u);
  driver_.install(*port_);
  engine_->publish(kDevice, wanted(1, 2), authority_->generation(), kWait);
  ASSERT_EQ(driver_.controls.size(), 1u);
  // The control carries the latest token, drawn by the second call, and not the first one.
  EXPECT_EQ(driver_.controls[0].hazardToken, 9u);
}

// A source that never gives a usable token is given up on, and the failure
// is reported: the current token stays.
TEST(EngineHazard, StuckRandomSourceIsGivenUpOn) {
  auto port = std::make_shared<DriverFakePort>();
  auto queue = std::make_shared<AudioJobQueue>("com.quarrytone.corvale.audio-control.hazard");
  auto authority = std::make_shared<WriteAuthority>();
  const struct {
    const char* what;
    // Receives the number of draws made so far, so a source can give a first token and fail from
    // then on.
    std::function<std::uint32_t(int)> source;
  } cases[] = {
      {"always zero", [](int) { return 0u; }},
      {"always the current token", [](int) { return 5u; }},
      {"always throwing",
       [](int call) -> std::uint32_t {
         if (call == 0) return 5u;
         throw std::runtime_error("no entropy");
       }},
  };
  for (const auto& c : cases) {
    int calls = 0;
    Engine engine(port, queue, authority, kUID, testing::kContract,
                  [&] { return c.source(calls++); });
    // A source of zeros never yields a first token, so the current one stays 0; the other two
    // reach 5 before they get stuck.
    const bool zeroOnly = std::string(c.what) == "always zero";
    if (!zeroOnly) {
      ASSERT_EQ(engine.rearmHazard(), 5u) << c.what;
    }
    const int before = calls;
    // Zero is never a valid token and so serves as the failure answer. It is returned only:
    // hazardToken still gives the token in force.
    EXPECT_EQ(engine.rearmHazard(), 0u) << c.what;
    EXPECT_EQ(engine.hazardToken(), zeroOnly ? 0u : 5u) << c.what;
    // The engine retries, also after a source that throws, whose exception does not reach the
    // caller. The upper bound keeps a stuck source from looping without end.
    EXPECT_GT(calls - before, 1) << c.what;
    EXPECT_LE(calls - before, 1000) << c.what;
  }
}

TEST(EngineHazard, SystemRandomnessGivesDistinctTokens) {
  auto port = std::make_shared<DriverFakePort>();
  // No random source is passed, so the engine draws from its default one.
  Engine engine(port, std::make_shared<AudioJobQueue>("com.quarrytone.corvale.audio-control.hazard"),
                std::make_shared<WriteAuthority>(), kUID, testing::kContract);
  std::uint32_t previous = 0;
  for (int i = 0; i < 32; ++i) {
    const std::uint32_t token = engine.rearmHazard();
    EXPECT_NE(token, 0u);
    // Only neighbouring tokens are compared: a new token must differ from the current one, not
    // from all earlier ones.
    EXPECT_NE(token, previous);
    previous = token;
  }
}

}  // namespace
}  // namespace ostrel::audio
