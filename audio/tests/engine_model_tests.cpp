// Engine jobs against the simulated audio system's companion driver: the
// records this side builds and reads must be the ones the driver understands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "audio/DriverAccess.h"
#include "audio/Engine.h"
#include "audio/AudioJobQueue.h"
#include "audio/Port.h"
#include "platform/cf/Value.h"
#include "platform/simaudio/Client.h"
#include "platform/simaudio/Model.h"
#include "platform/simaudio/Scenario.h"
#include "platform/simaudio/Server.h"
#include "platform/simaudio/testing/ServerFixture.h"

namespace ostrel::audio {
namespace {

using std::chrono::milliseconds;

// Drives Engine through the Core Audio port on a simulated audio model, so the records the engine
// builds reach the model's driver and the records it reads come from that driver. The fixture
// joins model, port, job queue, write authority and engine; a test then calls the engine, or
// changes the model behind its back, and compares what both sides hold. Each write passes the
// authority's current generation, and a volume or mute write also passes a volume generation,
// normally one taken from an earlier readVolume. One test swaps the in-process model for a served
// one behind a socket.
constexpr milliseconds kWait{2000};
const std::string kUSB = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";

class LiveObjects {
 public:
  // Compares the count of live values with the one taken at construction, so it has to run after
  // everything that may hold a value is gone.
  ~LiveObjects() { EXPECT_EQ(cf::Value::liveObjects(), baseline_) << "a value reference leaked"; }

 private:
  std::int64_t baseline_ = cf::Value::liveObjects();
};

class EngineModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::make_shared<simaudio::Model>();
    port_ = makeCoreAudioPort(model_);
    device_ = model_->deviceId(kDriverDeviceUID);
    // An id of 0 means the model has no driver device; the assertion stops the test here, before
    // an engine is made.
    ASSERT_NE(device_, 0u);
    engine_ = makeEngine(simaudio::kDefaultDriverContractId);
  }
  void TearDown() override {
    engine_.reset();
    // A finished job lets go of its copy of the port just after it returns.
    for (int i = 0; i < 400 && (queue_->inFlight() || port_.use_count() > 1); ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    port_.reset();
    model_.reset();
  }
  std::unique_ptr<Engine> makeEngine(const std::string& contract) {
    return std::make_unique<Engine>(port_, queue_, authority_, kDriverDeviceUID, contract);
  }
  // Counts the engine-control writes in the model's call log; each comparison adds 0 or 1. The log
  // also holds earlier calls, so clear it first to count a single step.
  std::size_t controlWrites() const {
    std::size_t n = 0;
    for (const simaudio::Call& c : model_->calls()) {
      n += c.op == simaudio::Call::Op::Set && c.address.selector == selector::kEngineControl;
    }
    return n;
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the leak check
  // must follow the queue, the port and the engine.
  LiveObjects live_;
  std::shared_ptr<AudioJobQueue> queue_ =
      std::make_shared<AudioJobQueue>("com.quarrytone.corvale.audio-control.model-test");
  std::shared_ptr<WriteAuthority> authority_ = std::make_shared<WriteAuthority>();
  std::shared_ptr<simaudio::Model> model_;
  std::shared_ptr<CoreAudioPort> port_;
  std::unique_ptr<Engine> engine_;
  ObjectID device_ = 0;
};

TEST_F(EngineModelTest, DriverOfTheExpectedBuildIsCompatible) {
  EXPECT_EQ(
      inspectStrictLiveABI(*port_, device_, simaudio::kDefaultDriverContractId, kDriverDeviceUID),
      LiveABIStatus::compatible);
  EXPECT_EQ(engine_->checkDriver(device_, kWait), DriverCheck::compatible);
}

TEST_F(EngineModelTest, DriverOfAnotherBuildIsIncompatible) {
  // This contract has 64 characters but is not the driver's, so the refusal rests on the contract
  // alone; device, port and UID are the same as in the compatible case.
  engine_ = makeEngine(std::string(64, 'a'));
  EXPECT_EQ(engine_->checkDriver(device_, kWait), DriverCheck::incompatible);
}

TEST_F(EngineModelTest, PublishedControlReachesTheDriverAndStatsComeBack) {
  // The token is kept because the byte comparison below rebuilds the control with makeControl,
  // which needs the very token the engine sent.
  const std::uint32_t token = engine_->rearmHazard();
  Desired desired;
  desired.enabled = true;
  desired.left = 3;
  desired.right = 4;
  desired.targetUID = kUSB;
  desired.ceiling = 0.8f;
  const JobResult r = engine_->publish(device_, desired, authority_->generation(), kWait);
  ASSERT_EQ(r.outcome, Outcome::completed);
  EXPECT_TRUE(r.written);
  EXPECT_EQ(r.writeStatus, 0);
  EXPECT_TRUE(r.identityStable);
  ASSERT_TRUE(r.statsReadable);
  EXPECT_EQ(std::string(r.stats.targetUID), kUSB);
  EXPECT_EQ(r.stats.enabled, 1u);
  EXPECT_EQ(r.stats.outputLeft, 3u);
  EXPECT_EQ(r.stats.outputRight, 4u);
  EXPECT_TRUE(judge(r.stats, kUSB).valid);

  // The driver kept exactly the bytes this side built.
  const CREngineControl expected = makeControl(desired, token);
  const cf::Bytes kept = model_->lastEngineControl();
  ASSERT_EQ(kept.size(), sizeof expected);
  // The comparison covers the whole record, including the bytes behind the UID's terminator, so
  // makeControl must give identical bytes for identical input.
  EXPECT_EQ(std::memcmp(kept.data(), &expected, sizeof expected), 0);

  model_->advanceDriverEngine(200);
  const JobResult later = engine_->readStats(device_, kWait);
  ASSERT_TRUE(later.statsReadable);
  EXPECT_FALSE(later.written);
  // Right after the publish only validity is asked for; functional is expected once the simulated
  // engine has been moved on.
  EXPECT_TRUE(judge(later.stats, kUSB).functional);
}

// Over the socket (a served model of its own, seen from another process), a
// statistics read told that the volume read follows brings that read's answers
// along: the volume read then needs no request of its own.
TEST_F(EngineModelTest, OverTheSocketTheVolumeReadRidesOnTheStatsRequest) {
  simaudio::testing::TempRoot root;
  simaudio::ServerOptions options;
  options.socketPath = root.socket();
  std::filesystem::create_directories(std::filesystem::path(options.socketPath).parent_path());
  simaudio::Model served(simaudio::defaultScenario(), simaudio::OwnProcess::None);
  const ObjectID driver = served.deviceId(kDriverDeviceUID);
  ASSERT_NE(driver, 0u);
  simaudio::Server server(served, options);
  ASSERT_TRUE(server.start());
  std::thread serving([&] { server.run(); });
  // Ends the server thread on every way out of the test. Destroying a std::thread that is still
  // joinable would terminate the process. Being declared last, it runs before the thread, the
  // server and the served model are destroyed.
  struct Stop {
    simaudio::Server& server;
    std::thread& serving;
    ~Stop() {
      server.stop();
      serving.join();
    }
  } stop{server, serving};
  simaudio::ClientOptions client;
  client.socketPath = options.socketPath;
  client.bundleId = "com.example.engine";
  client.readAhead = std::chrono::seconds(60);  // no pause on a loaded machine outlasts it
  client.timeout = std::chrono::seconds(5);     // a request to the hung server fails in 5 s
  {
    Engine engine(makeCoreAudioPort(simaudio::connectToServer(client)), queue_, authority_,
                  kDriverDeviceUID, simaudio::kDefaultDriverContractId);
    struct Case {
      bool volumeNext;
      bool volumeWithoutRequest;
    };
    // Told that the volume follows, the statistics read fetches its answers too, and readVolume
    // succeeds against a hung server. Not told, readVolume needs a request of its own and comes
    // back invalid.
    for (const Case c : {Case{true, true}, Case{false, false}}) {
      SCOPED_TRACE(c.volumeNext ? "volume next" : "stats alone");
      // Generous: the first read also connects, slowly on a loaded machine.
      EXPECT_TRUE(engine.readStats(driver, 4 * kWait, c.volumeNext).identityStable);
      served.hang();  // a request now would find no answer
      EXPECT_EQ(engine.readVolume(driver, kWait).valid, c.volumeWithoutRequest);
      // The next round's statistics read needs a server that answers, and a volume job still
      // waiting for its reply can now end.
      served.release();
    }
  }
  // A volume read whose caller gave up may still occupy the queue; it should be over before the
  // server is stopped.
  EXPECT_TRUE(queue_->waitIdle(kWait));
}

TEST_F(EngineModelTest, VolumeAndMuteRoundTrip) {
  const Volume before = engine_->readVolume(device_, kWait);
  ASSERT_TRUE(before.valid);
  EXPECT_EQ(engine_->setVolume(device_, 0.4f, before.generation, authority_->generation(), kWait),
            VolumeWrite::applied);
  const Volume after = engine_->readVolume(device_, kWait);
  // The engine's own write leaves the generation alone, which is why both mute calls below can
  // reuse this one value.
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_NEAR(after.level, 0.4f, 0.0005);

  EXPECT_EQ(engine_->setMute(device_, true, after.generation, authority_->generation(), kWait),
            VolumeWrite::applied);
  EXPECT_TRUE(engine_->readVolume(device_, kWait).muted);
  EXPECT_EQ(engine_->setMute(device_, false, after.generation, authority_->generation(), kWait),
            VolumeWrite::applied);
  EXPECT_FALSE(engine_->readVolume(device_, kWait).muted);
}

TEST_F(EngineModelTest, AnotherWritersChangeMakesTheWriteStale) {
  const Volume before = engine_->readVolume(device_, kWait);
  ASSERT_TRUE(before.valid);
  ASSERT_TRUE(model_->setDriverVolumeByOther(0.7f));
  EXPECT_EQ(engine_->setVolume(device_, 0.2f, before.generation, authority_->generation(), kWait),
            VolumeWrite::stale);
  // The mute is refused on the same volume generation as the level: one foreign change makes both
  // kinds of write stale.
  EXPECT_EQ(engine_->setMute(device_, true, before.generation, authority_->generation(), kWait),
            VolumeWrite::stale);
  const Volume now = engine_->readVolume(device_, kWait);
  EXPECT_NE(now.generation, before.generation);
  EXPECT_NEAR(now.level, 0.7f, 0.0005);
  EXPECT_FALSE(now.muted);
}

TEST_F(EngineModelTest, PublishRefusesAnotherDeviceUnderTheDriversId) {
  ASSERT_TRUE(model_->unplug(kUSB));
  ASSERT_TRUE(model_->unplug(kDriverDeviceUID));
  // Puts the USB output under the id the driver had. The id still names a live device, so only the
  // UID can tell that it is the wrong one.
  ASSERT_EQ(model_->plug(kUSB, device_), device_);
  model_->clearCalls();
  Desired desired;
  desired.enabled = true;
  desired.targetUID = kUSB;
  const JobResult r = engine_->publish(device_, desired, authority_->generation(), kWait);
  EXPECT_EQ(r.outcome, Outcome::completed);
  EXPECT_TRUE(r.identityRejected);
  EXPECT_FALSE(r.written);
  EXPECT_EQ(controlWrites(), 0u);
  // The answer is notDone and not stale: the device under this id is not the driver, so the
  // generation 1 given here does not decide the result.
  EXPECT_EQ(engine_->setVolume(device_, 0.2f, 1, authority_->generation(), kWait),
            VolumeWrite::notDone);
  EXPECT_EQ(engine_->checkDriver(device_, kWait), DriverCheck::notReady);
}

}  // namespace
}  // namespace ostrel::audio
