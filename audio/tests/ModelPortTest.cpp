// The audio layer over the in-process model of the audio server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "audio/AudioJobQueue.h"
#include "audio/HalList.h"
#include "audio/Port.h"
#include "audio/Properties.h"
#include "audio/internal/StringRead.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/simaudio/Model.h"

namespace ostrel::audio {
namespace {

using namespace std::chrono_literals;
namespace sel = simaudio::selector;
namespace scope = simaudio::scope;
namespace st = simaudio::status;

constexpr const char* kUsbUid = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";

// GoogleTest builds a new fixture for each test, so a fault or a hang set on one test's model
// doesn't reach the next. The port works on the same model that the test manipulates.
class OverModel : public ::testing::Test {
 protected:
  std::shared_ptr<simaudio::Model> model_ = std::make_shared<simaudio::Model>();
  std::shared_ptr<CoreAudioPort> port_ = makeCoreAudioPort(model_);
};

TEST_F(OverModel, InventoryReadsNamesAndChannelsOfEveryDevice) {
  std::vector<std::uint32_t> devices;
  ASSERT_TRUE(readBoundedList(*port_, simaudio::kSystemObject,
                                       lists::kSystemDevices, devices));
  const ObjectID usb = model_->deviceId(kUsbUid);
  ASSERT_NE(usb, 0u);
  EXPECT_NE(std::find(devices.begin(), devices.end(), usb), devices.end());

  EXPECT_EQ(stringProperty(*port_, usb, sel::kUid), kUsbUid);
  EXPECT_EQ(stringProperty(*port_, usb, sel::kName), "Studio 8");
  EXPECT_EQ(channelCount(*port_, usb, scope::kOutput), 8u);
  EXPECT_EQ(channelCount(*port_, usb, scope::kInput), 2u);

  std::vector<std::uint32_t> streams;
  EXPECT_TRUE(readBoundedList(*port_, usb, lists::kDeviceOutputStreams, streams));
  // Compared as whole vectors, so the order of the streams counts as well.
  EXPECT_EQ(streams, model_->streamsOf(usb, scope::kOutput));
}

TEST_F(OverModel, StatusesPassThroughUnchanged) {
  const ObjectID usb = model_->deviceId(kUsbUid);
  const auto name = propertyAddress(sel::kName, scope::kGlobal, 0);
  simaudio::PropertyFault fault;
  fault.readStatus = st::kBadDevice;
  model_->setFault(usb, name, fault);
  const void* ref = nullptr;
  std::uint32_t size = sizeof(ref);
  // The fault sets only the read's status, and the port must hand back that very code, neither
  // translated nor replaced.
  EXPECT_EQ(port_->getPropertyData(usb, name, size, &ref), st::kBadDevice);

  // Prefilled to show that the text is cleared even when the read fails.
  std::string text = "stale";
  EXPECT_FALSE(readStringProperty(*port_, usb, sel::kName, text, scope::kGlobal, 0));
  EXPECT_EQ(text, "");
}

TEST_F(OverModel, EmptyNameIsReadAsEmptyText) {
  const ObjectID usb = model_->deviceId(kUsbUid);
  simaudio::PropertyFault fault;
  fault.value = cf::Value::string("");
  model_->setFault(usb, propertyAddress(sel::kName, scope::kGlobal, 0), fault);
  std::string text = "stale";
  // The text ends up empty just as after a failed read, so only the return value tells the two
  // apart.
  EXPECT_TRUE(readStringProperty(*port_, usb, sel::kName, text, scope::kGlobal, 0));
  EXPECT_EQ(text, "");
}

TEST_F(OverModel, PrivateTapAndAggregateAreCreatedForThisProcess) {
  ObjectID tap = 0;
  ASSERT_EQ(
      port_->createPrivateProcessTap(kUsbUid, "Corvale Tap", tap, ProcessTapMuteMode::unmuted),
      st::kNoError);
  ASSERT_NE(tap, 0u);
  // Creation gives only an object id, while the aggregate takes the tap by UID, so the UID is read
  // back first.
  const std::string tapUid = stringProperty(*port_, tap, sel::kUid);
  ASSERT_FALSE(tapUid.empty());

  ObjectID aggregate = 0;
  ASSERT_EQ(port_->createPrivateAggregate(kUsbUid, tapUid, "Corvale Route", aggregate, false, 2),
            st::kNoError);
  EXPECT_EQ(stringProperty(*port_, aggregate, sel::kName), "Corvale Route");
  EXPECT_EQ(channelCount(*port_, aggregate, scope::kOutput), 2u);
  // Undone in reverse order of creation, as the aggregate was built on the tap.
  EXPECT_EQ(port_->destroyAggregate(aggregate), st::kNoError);
  EXPECT_EQ(port_->destroyProcessTap(tap), st::kNoError);
}

TEST_F(OverModel, QueueMayBeDestroyedWhileItsJobHangsInTheServer) {
  const ObjectID usb = model_->deviceId(kUsbUid);
  auto queue = std::make_unique<AudioJobQueue>("test.hung");
  dispatch::Semaphore jobReturned, blockGone;
  // Signals once the finished job has been released with its block.
  std::shared_ptr<void> blockAlive(nullptr, [&](void*) { blockGone.signal(); });
  std::atomic<std::uint32_t> channels{0};
  model_->hang();
  // The job copies the port and the device id but holds references to channels and jobReturned, so
  // the test must not return before the job has signalled.
  EXPECT_EQ(queue->run(
                [port = port_, usb, &channels, &jobReturned, blockAlive] {
                  channels = channelCount(*port, usb, scope::kOutput);
                  jobReturned.signal();
                },
                20ms),
            Outcome::timedOut);
  // Drops the test's own copy, so the job's is the last one left and the deleter runs when the job
  // is destroyed.
  blockAlive.reset();
  // Makes sure the job is blocked inside the model before the queue goes; otherwise the queue
  // could be destroyed before the call had begun.
  ASSERT_TRUE(model_->waitForBlockedCalls(1, 30s));
  queue.reset();
  model_->release();
  ASSERT_TRUE(jobReturned.waitFor(30s));
  // Eight instead of the initial 0 shows that the abandoned job finished its read with the queue
  // already gone.
  EXPECT_EQ(channels, 8u);
  EXPECT_TRUE(blockGone.waitFor(30s));
}

}  // namespace
}  // namespace ostrel::audio
