// Property listeners: delivery on the notification thread in batches, wildcards,
// removal, firing on demand, and calls back into the model from a listener.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/simaudio/tests/Helpers.h"

namespace ostrel::simaudio::testing {
namespace {

using SimAudioListener = ModelTest;

// The write happens on the test thread, so comparing thread ids shows whether the model called the
// listener directly or handed the change over.
TEST_F(SimAudioListener, ChangeIsDeliveredOnTheNotificationThreadNotTheCaller) {
  Recorder& rec = recorder();
  const PropertyAddress out = addr(selector::kDefaultOutput);
  ASSERT_EQ(model->addPropertyListener(kSystemObject, out, &Recorder::proc, &rec), 0);
  ASSERT_EQ(write<ObjectID>(*model, kSystemObject, out, dev(kUsb)), 0);
  ASSERT_TRUE(rec.waitFor(kSystemObject, selector::kDefaultOutput));
  const auto batches = rec.batches();
  // One write of one property has to give one call with one address; the exact sizes catch doubled
  // deliveries.
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].thread, model->notificationThread());
  EXPECT_NE(batches[0].thread, std::this_thread::get_id());
  ASSERT_EQ(batches[0].addresses.size(), 1u);
  EXPECT_EQ(batches[0].addresses[0], out);
}

TEST_F(SimAudioListener, WritingTheSameValueNotifiesNobody) {
  Recorder& rec = recorder();
  const PropertyAddress out = addr(selector::kDefaultOutput);
  ASSERT_EQ(model->addPropertyListener(kSystemObject, out, &Recorder::proc, &rec), 0);
  // The speakers are already the default output, so the write succeeds but changes nothing.
  ASSERT_EQ(write<ObjectID>(*model, kSystemObject, out, dev(kSpeakers)), 0);
  // Lets pending deliveries finish first. Without it the list could be empty merely because a
  // notification was still on its way.
  ASSERT_TRUE(model->waitForNotifications(std::chrono::seconds(10)));
  EXPECT_TRUE(rec.batches().empty());
}

TEST_F(SimAudioListener, OneBatchCarriesEveryChangedAddressOfTheListener) {
  // Registered separately on two addresses, the listener hears both in one call.
  Recorder& rec = recorder();
  const PropertyAddress devs = addr(selector::kDevices);
  const PropertyAddress out = addr(selector::kDefaultOutput);
  const PropertyAddress sys = addr(selector::kDefaultSystemOutput);
  // The same procedure and client pointer on three addresses count as one listener when a batch is
  // put together.
  for (const PropertyAddress& a : {devs, out, sys})
    ASSERT_EQ(model->addPropertyListener(kSystemObject, a, &Recorder::proc, &rec), 0);
  ASSERT_TRUE(model->unplug(kSpeakers));  // the defaults move with the device list
  ASSERT_TRUE(model->waitForNotifications(std::chrono::seconds(10)));
  const auto batches = rec.batches();
  ASSERT_EQ(batches.size(), 1u);
  const auto& a = batches[0].addresses;
  // The order within the batch is left open. Three entries with all three addresses found also
  // rule out duplicates.
  EXPECT_EQ(a.size(), 3u);
  EXPECT_NE(std::find(a.begin(), a.end(), devs), a.end());
  EXPECT_NE(std::find(a.begin(), a.end(), out), a.end());
  EXPECT_NE(std::find(a.begin(), a.end(), sys), a.end());
}

TEST_F(SimAudioListener, FireDeliversTheGivenBatchOnDemand) {
  Recorder& rec = recorder();
  ASSERT_EQ(
      model->addPropertyListener(kSystemObject, addr(selector::kDevices), &Recorder::proc, &rec),
      0);
  ASSERT_EQ(model->addPropertyListener(kSystemObject, addr(selector::kDefaultOutput),
                                       &Recorder::proc, &rec),
            0);
  // No value changes here: fire delivers the addresses it is given. The third one, kProcesses, has
  // no registration and must be filtered out.
  model->fire(kSystemObject, {addr(selector::kDevices), addr(selector::kDefaultOutput),
                              addr(selector::kProcesses)});
  ASSERT_TRUE(model->waitForNotifications(std::chrono::seconds(10)));
  const auto batches = rec.batches();
  ASSERT_EQ(batches.size(), 1u);
  // Only the addresses the listener registered for, in the order given.
  ASSERT_EQ(batches[0].addresses.size(), 2u);
  EXPECT_EQ(batches[0].addresses[0].selector, selector::kDevices);
  EXPECT_EQ(batches[0].addresses[1].selector, selector::kDefaultOutput);
  EXPECT_EQ(batches[0].thread, model->notificationThread());
}

// Fixes selector and scope but leaves the element open, then opens all three parts with a second
// recorder.
TEST_F(SimAudioListener, WildcardsHearEveryMatchingAddress) {
  Recorder& rec = recorder();
  const ObjectID spk = dev(kSpeakers);
  ASSERT_EQ(model->addPropertyListener(
                spk, PropertyAddress{selector::kVolumeScalar, scope::kOutput, kWildcardElement},
                &Recorder::proc, &rec),
            0);
  ASSERT_EQ(write<float>(*model, spk, addr(selector::kVolumeScalar, scope::kOutput, 2), 0.2f), 0);
  // Differs from the registration in its selector, so it must not reach rec; the single batch
  // below comes from the volume write. It also sets the mute that is cleared further down.
  ASSERT_EQ(write<std::uint32_t>(*model, spk, addr(selector::kMute, scope::kOutput), 1), 0);
  ASSERT_TRUE(model->waitForNotifications(std::chrono::seconds(10)));
  const auto batches = rec.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].addresses[0], addr(selector::kVolumeScalar, scope::kOutput, 2));

  Recorder& all = recorder();
  ASSERT_EQ(model->addPropertyListener(spk, PropertyAddress{kWildcard, kWildcard, kWildcardElement},
                                       &Recorder::proc, &all),
            0);
  // Mute was set to 1 above, so writing 0 is a real change. Writing the same value again would
  // notify nobody and the wait would fail.
  ASSERT_EQ(write<std::uint32_t>(*model, spk, addr(selector::kMute, scope::kOutput), 0), 0);
  ASSERT_TRUE(all.waitFor(spk, selector::kMute));
}

TEST_F(SimAudioListener, RemovedListenerIsNotCalledAgain) {
  Recorder& rec = recorder();
  const PropertyAddress out = addr(selector::kDefaultOutput);
  ASSERT_EQ(model->addPropertyListener(kSystemObject, out, &Recorder::proc, &rec), 0);
  // Removal names the same address, procedure and client pointer as the registration.
  ASSERT_EQ(model->removePropertyListener(kSystemObject, out, &Recorder::proc, &rec), 0);
  ASSERT_EQ(write<ObjectID>(*model, kSystemObject, out, dev(kUsb)), 0);
  ASSERT_TRUE(model->waitForNotifications(std::chrono::seconds(10)));
  EXPECT_TRUE(rec.batches().empty());
  // Nothing is left to remove, which is reported as an unknown property; an unknown object gets
  // its own status below.
  EXPECT_EQ(model->removePropertyListener(kSystemObject, out, &Recorder::proc, &rec),
            status::kUnknownProperty);
  EXPECT_EQ(model->addPropertyListener(7777, out, &Recorder::proc, &rec), status::kBadObject);
}

// Holds a listener inside its call, starts its removal on another thread, and checks that the
// removal returns only after the call has ended. Callers rely on this to free the client data
// right after removing a listener.
TEST_F(SimAudioListener, RemovalWaitsForARunningCallOfThatListener) {
  Recorder& rec = recorder();
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false, proceed = false;
  std::atomic<bool> finished{false};
  // Assigned before the registration, so the notification thread cannot read it while it is being
  // set.
  rec.onCall = [&](const Recorder::Batch&) {
    std::unique_lock lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return proceed; });
    // Set as the last step of the call, so a removal that really waited must find it true.
    finished = true;
  };
  const PropertyAddress out = addr(selector::kDefaultOutput);
  ASSERT_EQ(model->addPropertyListener(kSystemObject, out, &Recorder::proc, &rec), 0);
  model->fire(kSystemObject, {out});
  {
    // The removal may start only when the listener is known to be inside its call; otherwise there
    // would be nothing to wait for.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return inside; });
  }
  std::atomic<bool> finishedAtRemoval{false};
  // The removal blocks, so it needs its own thread: the test thread must stay free to set proceed,
  // or neither would go on.
  std::thread remover([&] {
    EXPECT_EQ(model->removePropertyListener(kSystemObject, out, &Recorder::proc, &rec), 0);
    finishedAtRemoval = finished.load();
  });
  // The listener is off the list once the removal got that far; the call log
  // has the removal only once it returned.
  const bool takenOff = eventually([&] { return model->listenerCount() == 0; });
  // Copied before proceed is set, while the listener is still blocked. A finished removal in this
  // copy can only be one that did not wait.
  const std::vector<Call> calls = model->calls();
  const bool returnedEarly = std::any_of(
      calls.begin(), calls.end(), [](const Call& c) { return c.op == Call::Op::RemoveListener; });
  {
    std::lock_guard lock(mutex);
    // Changed under the mutex, so the listener cannot miss the wake-up between testing proceed and
    // going to sleep.
    proceed = true;
  }
  changed.notify_all();
  remover.join();
  // The results are kept and checked only after the join. Leaving the test with the thread still
  // joinable would end the whole process.
  EXPECT_TRUE(takenOff);
  EXPECT_FALSE(returnedEarly) << "the removal returned while the listener ran";
  EXPECT_TRUE(finishedAtRemoval);
}

TEST_F(SimAudioListener, ListenerMayCallBackIntoTheModel) {
  // Like a guard that reads the new default output from inside its notification.
  struct Context {
    Model* model;
    std::atomic<ObjectID> seen{0};
  } ctx{model.get()};
  auto proc = [](ObjectID, std::uint32_t, const PropertyAddress*, void* client) -> OSStatus {
    auto* c = static_cast<Context*>(client);
    // Runs on the notification thread, so the read would hang if the model held its lock during
    // delivery. A failed read leaves 0, which the poll below treats as not seen.
    c->seen = read<ObjectID>(*c->model, kSystemObject, addr(selector::kDefaultOutput)).value_or(0);
    return 0;
  };
  ASSERT_EQ(model->addPropertyListener(kSystemObject, addr(selector::kDefaultOutput), proc, &ctx),
            0);
  ASSERT_EQ(write<ObjectID>(*model, kSystemObject, addr(selector::kDefaultOutput), dev(kUsb)), 0);
  ASSERT_TRUE(eventually([&] { return ctx.seen.load() != 0; }));
  EXPECT_EQ(ctx.seen.load(), dev(kUsb));
  // ctx lives on the stack, so the listener has to be off the list before the test returns.
  ASSERT_EQ(
      model->removePropertyListener(kSystemObject, addr(selector::kDefaultOutput), proc, &ctx), 0);
}

TEST_F(SimAudioListener, ListenersOfAnUnpluggedDeviceGoWithIt) {
  Recorder& rec = recorder();
  const ObjectID speakers = dev(kSpeakers);
  ASSERT_EQ(model->addPropertyListener(speakers, addr(selector::kVolumeScalar, scope::kOutput, 1),
                                       &Recorder::proc, &rec),
            0);
  // The count covers the whole model, so only the difference matters.
  const std::size_t before = model->listenerCount();
  ASSERT_TRUE(model->unplug(kSpeakers));
  // Checked straight after unplug: the registration goes with the device, not at some later
  // delivery.
  EXPECT_EQ(model->listenerCount(), before - 1);
  // The same id handed to another device later does not carry the old listener.
  const ObjectID again = model->plug(kSpeakers, speakers);
  EXPECT_EQ(again, speakers);
  // Writes to the very address that was registered before the unplug, so a listener kept by id
  // would be called.
  ASSERT_EQ(write<float>(*model, speakers, addr(selector::kVolumeScalar, scope::kOutput, 1), 0.1f), 0);
  ASSERT_TRUE(model->waitForNotifications(std::chrono::seconds(10)));
  EXPECT_TRUE(rec.batches().empty());
}

}  // namespace
}  // namespace ostrel::simaudio::testing
