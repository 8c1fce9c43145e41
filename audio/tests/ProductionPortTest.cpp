// The production-port helpers against a real audio server: simaudiod serving
// the default machine on a temporary system root, which the process-wide client
// finds through $CORVALE_SYSTEM_ROOT (set before the first use of the port).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioJobQueue.h"
#include "audio/Engine.h"
#include "audio/HalList.h"
#include "audio/KeepAlive.h"
#include "audio/Port.h"
#include "audio/Properties.h"
#include "platform/dispatch/Clock.h"
#include "platform/simaudio/Client.h"
#include "platform/simaudio/testing/CycleCounter.h"
#include "platform/simaudio/testing/ServerFixture.h"

namespace ostrel::audio {
namespace {

namespace sel = simaudio::selector;
namespace scope = simaudio::scope;
using simaudio::testing::Daemon;
using simaudio::testing::TempRoot;

constexpr const char* kSpeakersUid = "BuiltInSpeakerDevice";
constexpr const char* kUsbUid = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";
// No object of the default machine has this id.
constexpr ObjectID kUnknownObject = 0x7fff0000;

// One daemon for the whole program. The client keeps the socket path it read
// on first use, so the variable is set here, before any test reaches the port.
class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<TempRoot>();
    ASSERT_FALSE(root_->path().empty()) << "no temporary folder";
    // Set even if the daemon fails to start: the client must never look under "/".
    ASSERT_EQ(::setenv(simaudio::kSystemRootVariable, root_->path().c_str(), 1), 0);
    daemon_ = std::make_unique<Daemon>();
    ASSERT_TRUE(daemon_->start(CORVALE_SIMAUDIOD, *root_)) << daemon_->errorOutput();
  }
  void TearDown() override {
    if (daemon_) {
      EXPECT_EQ(daemon_->stop(), 0) << daemon_->errorOutput();
    }
    daemon_.reset();
    root_.reset();
  }
  static Daemon* daemon() { return daemon_.get(); }

 private:
  std::unique_ptr<TempRoot> root_;
  static inline std::unique_ptr<Daemon> daemon_;
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// Device ids by UID, read through the production port.
std::map<std::string, ObjectID> devicesByUid() {
  std::map<std::string, ObjectID> byUid;
  const auto& port = productionCoreAudioPort();
  std::vector<std::uint32_t> devices;
  if (!port || !readBoundedList(*port, simaudio::kSystemObject,
                                         lists::kSystemDevices, devices))
    return byUid;
  for (const ObjectID id : devices) byUid[stringProperty(id, sel::kUid)] = id;
  return byUid;
}

class OverProductionPort : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never reach the port without our server: it would look under "/".
    Daemon* daemon = ServerEnvironment::daemon();
    ASSERT_TRUE(daemon && daemon->running()) << "simaudiod is not running";
    const auto byUid = devicesByUid();
    ASSERT_EQ(byUid.count(kSpeakersUid), 1u);
    ASSERT_EQ(byUid.count(kUsbUid), 1u);
    speakers_ = byUid.at(kSpeakersUid);
    usb_ = byUid.at(kUsbUid);
    ASSERT_NE(speakers_, usb_);
  }
  ObjectID speakers_ = 0;
  ObjectID usb_ = 0;
};

TEST_F(OverProductionPort, SettableOnlyWithStatusZeroAndSettable) {
  // The speakers have a volume on the main element and on each channel.
  for (std::uint32_t element : {0u, 1u, 2u}) {
    EXPECT_TRUE(isPropertySettable(speakers_, sel::kVolumeScalar, scope::kOutput, element))
        << "element " << element;
  }

  const struct {
    const char* what;
    ObjectID object;
    std::uint32_t selector, scope, element;
  } notSettable[] = {
      {"a read-only name", usb_, sel::kName, scope::kGlobal, 0},
      {"a volume the interface does not have", usb_, sel::kVolumeScalar, scope::kOutput, 1},
      {"a channel the speakers do not have", speakers_, sel::kVolumeScalar, scope::kOutput, 3},
      {"an unknown object", kUnknownObject, sel::kVolumeScalar, scope::kOutput, 1},
      {"no object", 0, sel::kVolumeScalar, scope::kOutput, 1},
  };
  for (const auto& c : notSettable) {
    EXPECT_FALSE(isPropertySettable(c.object, c.selector, c.scope, c.element)) << c.what;
  }
}

TEST_F(OverProductionPort, BufferFrameSizeRangeOrNothing) {
  const auto usbRange = bufferFrameSizeRange(usb_);
  ASSERT_TRUE(usbRange);
  EXPECT_EQ(usbRange->minimum, 32.0);
  EXPECT_EQ(usbRange->maximum, 2048.0);
  const auto speakersRange = bufferFrameSizeRange(speakers_);
  ASSERT_TRUE(speakersRange);
  EXPECT_EQ(speakersRange->minimum, 14.0);
  EXPECT_EQ(speakersRange->maximum, 4096.0);

  EXPECT_FALSE(bufferFrameSizeRange(kUnknownObject));
  EXPECT_FALSE(bufferFrameSizeRange(0));
}

TEST_F(OverProductionPort, StringThroughTheProductionPort) {
  EXPECT_EQ(stringProperty(usb_, sel::kName), "Studio 8");
  EXPECT_EQ(stringProperty(usb_, sel::kManufacturer, scope::kGlobal, 0), "Quarrytone Audio");
  EXPECT_EQ(stringProperty(speakers_, sel::kName), "Built-in Speakers");
  EXPECT_EQ(stringProperty(speakers_, sel::kUid), kSpeakersUid);

  EXPECT_EQ(stringProperty(kUnknownObject, sel::kName), "");
  EXPECT_EQ(stringProperty(0, sel::kUid), "");
  EXPECT_EQ(productionCoreAudioPort().get(), productionCoreAudioPort().get());
}

// An id kept from before a device went away answers like an unknown one.
TEST_F(OverProductionPort, UnpluggedDeviceIdReadsAsAbsent) {
  Daemon* daemon = ServerEnvironment::daemon();
  ASSERT_NE(daemon, nullptr);
  const std::string unplug = std::string(R"({"op":"unplug","uid":")") + kUsbUid + "\"}";
  ASSERT_TRUE(simaudio::sendControl(daemon->socket(), unplug).done);

  EXPECT_FALSE(bufferFrameSizeRange(usb_));
  EXPECT_EQ(stringProperty(usb_, sel::kName), "");
  EXPECT_FALSE(isPropertySettable(usb_, sel::kName, scope::kGlobal, 0));
  EXPECT_EQ(devicesByUid().count(kUsbUid), 0u);

  const std::string plug = std::string(R"({"op":"plug","uid":")") + kUsbUid + "\"}";
  ASSERT_TRUE(simaudio::sendControl(daemon->socket(), plug).done);
  const auto byUid = devicesByUid();
  ASSERT_EQ(byUid.count(kUsbUid), 1u);
  EXPECT_EQ(stringProperty(byUid.at(kUsbUid), sel::kName), "Studio 8");
}

// The keep-alive's stream started and stopped over the socket client: each
// stop frees the procedure the client's I/O thread may be waiting on.
TEST_F(OverProductionPort, KeepAliveStartsAndStopsManyTimes) {
  const ObjectID driver = devicesByUid()[simaudio::kDriverDeviceUid];
  ASSERT_NE(driver, 0u);
  auto queue = std::make_shared<AudioJobQueue>("com.quarrytone.corvale.test.production.keepalive");
  KeepAlive keepAlive(productionCoreAudioPort(), queue);
  for (int round = 0; round < 60; ++round) {
    ASSERT_EQ(keepAlive.start(driver, std::chrono::milliseconds(5000)), 0) << "round " << round;
    EXPECT_TRUE(keepAlive.running());
    ASSERT_EQ(keepAlive.stop(std::chrono::milliseconds(5000)), 0) << "round " << round;
    EXPECT_FALSE(keepAlive.running());
  }
  // A procedure started now runs only after the client's I/O thread woke from
  // its wait for the freed ones.
  simaudio::testing::CycleCounter<CoreAudioPort> witness(*productionCoreAudioPort(), driver);
  ASSERT_TRUE(witness.started());
  EXPECT_TRUE(witness.waitForMore(2));
}

// The engine's jobs over the socket client, which fetches each job's reads
// in one request: the driver's identity holds around its records, another
// device is told apart from the driver, an unknown id reads nothing.
// The reads run on the queue's thread, and on the caller's when the queue
// knows the port.
TEST_F(OverProductionPort, EngineJobsReadTheDriverAndRejectAnotherDevice) {
  using namespace std::chrono_literals;
  const ObjectID driver = devicesByUid()[simaudio::kDriverDeviceUid];
  ASSERT_NE(driver, 0u);
  for (const bool callerRuns : {false, true}) {
  SCOPED_TRACE(callerRuns ? "on the caller's thread" : "on the queue's thread");
  Engine engine(productionCoreAudioPort(),
                std::make_shared<AudioJobQueue>(
                    "com.quarrytone.corvale.test.production.engine", nullptr,
                    callerRuns ? productionCoreAudioPort() : nullptr),
                std::make_shared<WriteAuthority>(), simaudio::kDriverDeviceUid, "");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const JobResult stats = engine.readStats(driver, 5000ms);
    EXPECT_EQ(stats.outcome, Outcome::completed);
    EXPECT_TRUE(stats.identityStable);
    EXPECT_FALSE(stats.identityRejected);
    EXPECT_TRUE(stats.statsReadable);
    EXPECT_TRUE(engine.readVolume(driver, 5000ms).valid);
  }
  const JobResult other = engine.readStats(usb_, 5000ms);
  EXPECT_EQ(other.outcome, Outcome::completed);
  EXPECT_TRUE(other.identityRejected);
  EXPECT_FALSE(other.identityStable);
  EXPECT_FALSE(other.statsReadable);
  EXPECT_FALSE(engine.readVolume(usb_, 5000ms).valid);
  const JobResult unknown = engine.readStats(kUnknownObject, 5000ms);
  EXPECT_FALSE(unknown.identityRejected);
  EXPECT_FALSE(unknown.identityStable);
  EXPECT_FALSE(unknown.statsReadable);
  const Engine::HealthReads health = engine.readHealth(driver, 5000ms, true, Engine::Rider{});
  EXPECT_EQ(health.stats.outcome, Outcome::completed);
  EXPECT_TRUE(health.stats.statsReadable);
  EXPECT_TRUE(health.volume.valid);
  }
}

// A port of its own over the test's server, whose calls wait `timeout` at most.
std::shared_ptr<CoreAudioPort> portWithTimeLimit(std::chrono::milliseconds timeout) {
  simaudio::ClientOptions options;
  options.bundleId = "com.example.test";
  options.timeout = timeout;
  return makeCoreAudioPort(simaudio::connectToServer(options));
}

bool control(const std::string& request) {
  return simaudio::sendControl(simaudio::clientSocketPath(), request).done;
}

// Reads the default output; true when the call answered.
bool readsDefaultOutput(CoreAudioPort& port) {
  ObjectID device = 0;
  std::uint32_t size = sizeof device;
  return port.getPropertyData(simaudio::kSystemObject,
                              {sel::kDefaultOutput, scope::kGlobal, 0}, size, &device) == 0;
}

// Only reads through a port that bounds its calls, on the system clock, run
// on the caller's thread; everything else on the queue's own.
TEST_F(OverProductionPort, OnlyBoundedReadsRunOnTheCallersThread) {
  using namespace std::chrono_literals;
  const auto bounded = portWithTimeLimit(30s);
  ASSERT_TRUE(readsDefaultOutput(*bounded));  // connected: it bounds its calls now
  ASSERT_TRUE(bounded->boundsCalls());
  const auto manual = std::make_shared<dispatch::ManualClock>();
  WriteAuthority authority;
  const struct Case {
    const char* what;
    std::shared_ptr<CoreAudioPort> port;
    std::shared_ptr<dispatch::Clock> clock;
    bool write;
    AudioJobQueue::Calls calls;
    bool here;
  } cases[] = {
      {"reads", bounded, nullptr, false, AudioJobQueue::Calls::readsOnly, true},
      {"any calls", bounded, nullptr, false, AudioJobQueue::Calls::any, false},
      {"a write", bounded, nullptr, true, AudioJobQueue::Calls::readsOnly, false},
      {"no port", nullptr, nullptr, false, AudioJobQueue::Calls::readsOnly, false},
      {"a port that does not bound its calls", makeCoreAudioPort(nullptr), nullptr, false,
       AudioJobQueue::Calls::readsOnly, false},
      {"a manual clock", bounded, manual, false, AudioJobQueue::Calls::readsOnly, false},
  };
  for (const Case& c : cases) {
    AudioJobQueue queue("com.quarrytone.corvale.test.production.here", c.clock, c.port);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> here{false};
    std::vector<AudioJobQueue::Step> steps;
    steps.push_back({[&] {
                       here = std::this_thread::get_id() == caller;
                       (void)readsDefaultOutput(*bounded);
                     },
                     5000ms, c.write ? &authority : nullptr, authority.generation(), c.calls});
    const std::vector<Outcome> outcomes = queue.runAll(std::move(steps));
    EXPECT_EQ(outcomes.front(), Outcome::completed) << c.what;
    EXPECT_EQ(here.load(), c.here) << c.what;
    EXPECT_EQ(queue.visits(), 1u) << c.what;
  }
}

// A read the server holds past its budget: the caller is told at the budget,
// the steps after it never run, and the queue stays busy until the answer
// comes, which counts as a late completion.
TEST_F(OverProductionPort, AHeldReadOnTheCallersThreadKeepsTheQueueBusyUntilItsAnswer) {
  using namespace std::chrono_literals;
  const auto port = portWithTimeLimit(30s);
  ASSERT_TRUE(readsDefaultOutput(*port));
  AudioJobQueue queue("com.quarrytone.corvale.test.production.held", nullptr, port);
  constexpr auto reads = AudioJobQueue::Calls::readsOnly;
  std::atomic<int> ran{0};
  auto step = [&](bool read) {
    return AudioJobQueue::Step{[&, read] {
                                 ++ran;
                                 if (read) (void)readsDefaultOutput(*port);
                               },
                               100ms, nullptr, 0, reads};
  };
  ASSERT_TRUE(control(R"({"op":"hang"})"));
  std::vector<AudioJobQueue::Step> steps;
  steps.push_back(step(false));
  steps.push_back(step(true));
  steps.push_back(step(false));
  EXPECT_EQ(queue.runAll(std::move(steps)),
            (std::vector<Outcome>{Outcome::completed, Outcome::timedOut, Outcome::busy}));
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(queue.inFlight());
  EXPECT_EQ(queue.run([] {}, 100ms, reads), Outcome::busy);
  EXPECT_EQ(queue.lateCompletions(), 0u);

  ASSERT_TRUE(control(R"({"op":"release"})"));
  EXPECT_TRUE(queue.waitIdle(30s));
  EXPECT_EQ(queue.lateCompletions(), 1u);
  EXPECT_EQ(queue.run([&] { (void)readsDefaultOutput(*port); }, 5000ms, reads),
            Outcome::completed);
}

}  // namespace
}  // namespace ostrel::audio
