// Test controls: per-property faults, hooks after the n-th read, the call log
// and the switch that makes every call hang.
#include <atomic>
#include <future>

#include "platform/simaudio/tests/Helpers.h"

namespace ostrel::simaudio::testing {
namespace {

// Each test arms the model with a fault, a hook, a log limit or a hang, then makes the calls a
// client would make and checks what comes back. Faults are set for one object and property
// address, and they stay armed across calls until they are cleared or their object goes. So the
// tests clear a fault before they check the state underneath it. Most tests use the speakers'
// volume and mute, the device list and the driver device. The base fixture counts live value
// references at teardown, so a test must also leave none behind.
class SimAudioFault : public ModelTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the model that dev() dereferences.
    ModelTest::SetUp();
    spk = dev(kSpeakers);
  }
  ObjectID spk = 0;
  // A new model holds 0.5 here, which lets the tests tell an untouched level from a written one.
  const PropertyAddress volume = addr(selector::kVolumeScalar, scope::kOutput, 0);
  const PropertyAddress mute = addr(selector::kMute, scope::kOutput, 0);
};

TEST_F(SimAudioFault, StatusFaultsHitOnlyTheirOwnOperation) {
  const OSStatus boom = fourCC("boom");
  struct Case {
    const char* name;
    PropertyFault fault;
    bool sizeFails, readFails, writeFails, settableFails;
  };
  // Each row sets one status and leaves the rest of the fault at its defaults, so a status that
  // leaked into another operation would fail that operation's expectation.
  std::vector<Case> cases;
  cases.push_back({"size", {}, true, false, false, false});
  cases.back().fault.sizeStatus = boom;
  cases.push_back({"read", {}, false, true, false, false});
  cases.back().fault.readStatus = boom;
  cases.push_back({"write", {}, false, false, true, false});
  cases.back().fault.writeStatus = boom;
  cases.push_back({"settable", {}, false, false, false, true});
  cases.back().fault.settableStatus = boom;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model->setFault(spk, volume, c.fault);
    std::uint32_t size = 0;
    EXPECT_EQ(model->getPropertyDataSize(spk, volume, 0, nullptr, size),
              c.sizeFails ? boom : status::kNoError);
    float v = 0;
    // The size goes in as the buffer's capacity, and the size query above has just used the same
    // variable, so it is set again.
    size = 4;
    EXPECT_EQ(model->getPropertyData(spk, volume, 0, nullptr, size, &v),
              c.readFails ? boom : status::kNoError);
    EXPECT_EQ(write<float>(*model, spk, volume, 0.2f), c.writeFails ? boom : status::kNoError);
    bool settable = false;
    EXPECT_EQ(model->isPropertySettable(spk, volume, settable),
              c.settableFails ? boom : status::kNoError);
    // Cleared before the read-back, because in the "read" row the fault would still fail that
    // read.
    model->clearFault(spk, volume);
    // A failed write changed nothing.
    EXPECT_EQ(read<float>(*model, spk, volume), c.writeFails ? 0.5f : 0.2f);
    // Restores the starting level for the next row. Without it the "write" row would find 0.2 left
    // by the row before and not the 0.5 it expects.
    ASSERT_EQ(write<float>(*model, spk, volume, 0.5f), 0);
  }
}

TEST_F(SimAudioFault, ReportedAndReturnedSizes) {
  PropertyFault f;
  // Room for 4097 four-byte ids, while the real list has four. The fault changes the size query's
  // answer but not the data a read returns.
  f.reportedSize = 16388;
  model->setFault(kSystemObject, addr(selector::kDevices), f);
  std::uint32_t size = 0;
  ASSERT_EQ(model->getPropertyDataSize(kSystemObject, addr(selector::kDevices), 0, nullptr, size),
            0);
  EXPECT_EQ(size, 16388u);
  std::vector<std::uint8_t> buffer(size);
  ASSERT_EQ(model->getPropertyData(kSystemObject, addr(selector::kDevices), 0, nullptr, size,
                                   buffer.data()),
            0);
  EXPECT_EQ(size, 16u);  // the real list

  PropertyFault shorter;
  // readList trims its result to the size the read returned, so 8 bytes give 2 ids.
  shorter.returnedSize = 8;
  model->setFault(kSystemObject, addr(selector::kDevices), shorter);
  EXPECT_EQ(readList(*model, kSystemObject, addr(selector::kDevices)).size(), 2u);

  // A reference property that returns a short size hands out no reference.
  PropertyFault refShort;
  refShort.returnedSize = 4;
  model->setFault(spk, addr(selector::kUid), refShort);
  // Counted before the read, so a reference retained for the caller but never delivered would show
  // as one extra live object.
  const std::int64_t live = cf::Value::liveObjects();
  const void* ref = nullptr;
  size = 8;
  ASSERT_EQ(model->getPropertyData(spk, addr(selector::kUid), 0, nullptr, size, &ref), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(cf::Value::liveObjects(), live);
}

TEST_F(SimAudioFault, DriftMakesTheReadBackDiffer) {
  PropertyFault f;
  // The drift is added to the level written: 0.3 reads back as about 0.31, although the write
  // itself reports success.
  f.drift = 0.01f;
  model->setFault(spk, volume, f);
  ASSERT_EQ(write<float>(*model, spk, volume, 0.3f), 0);
  EXPECT_FLOAT_EQ(*read<float>(*model, spk, volume), 0.31f);

  // On the driver's guarded level the volume state shows the drifted level.
  const ObjectID drv = dev(kDriverDeviceUid);
  model->setFault(drv, addr(selector::kDriverGuardedScalar), f);
  const cf::Bytes vs = readData(*model, drv, addr(selector::kDriverVolumeState));
  // The record is 16 bytes: a 64-bit value copied from offset 16 of the volume state, the level at
  // 8 and a 32-bit 1 at 12. setAt does not check bounds, so the buffer needs its full size first.
  cf::Bytes g(16, 0);
  setAt<std::uint64_t>(g, 0, at<std::uint64_t>(vs, 16));
  setAt<float>(g, 8, 0.5f);
  setAt<std::uint32_t>(g, 12, 1);
  ASSERT_EQ(writeRef(*model, drv, addr(selector::kDriverGuardedScalar), cf::Value::data(g)), 0);
  EXPECT_FLOAT_EQ(at<float>(readData(*model, drv, addr(selector::kDriverVolumeState)), 24), 0.51f);
}

TEST_F(SimAudioFault, PropertyVanishesAfterTheWrite) {
  PropertyFault f;
  f.vanishAfterWrite = true;
  model->setFault(spk, mute, f);
  EXPECT_TRUE(model->hasProperty(spk, mute));
  ASSERT_EQ(write<std::uint32_t>(*model, spk, mute, 1), 0);
  EXPECT_FALSE(model->hasProperty(spk, mute));
  std::uint32_t v = 0, size = 4;
  EXPECT_EQ(model->getPropertyData(spk, mute, 0, nullptr, size, &v), status::kUnknownProperty);
  // Clearing the fault brings the property back with the value 1, which shows that the write took
  // effect before the property vanished.
  model->clearFault(spk, mute);
  EXPECT_EQ(read<std::uint32_t>(*model, spk, mute), 1u);
}

TEST_F(SimAudioFault, RefusedWritesAndAbsentProperties) {
  PropertyFault refuse;
  refuse.refuseWrites = true;
  model->setFault(spk, volume, refuse);
  // Starts as true so that the false below must come from the call.
  bool settable = true;
  ASSERT_EQ(model->isPropertySettable(spk, volume, settable), 0);
  EXPECT_FALSE(settable);
  EXPECT_EQ(write<float>(*model, spk, volume, 0.1f), status::kIllegalOperation);
  EXPECT_EQ(read<float>(*model, spk, volume), 0.5f);

  PropertyFault absent;
  absent.absent = true;
  model->setFault(spk, mute, absent);
  EXPECT_FALSE(model->hasProperty(spk, mute));
  EXPECT_EQ(model->isPropertySettable(spk, mute, settable), status::kUnknownProperty);
  EXPECT_EQ(write<std::uint32_t>(*model, spk, mute, 1), status::kUnknownProperty);
  // Drops both faults at once: the refusal on volume was still armed while mute was absent.
  model->clearFaults();
  EXPECT_TRUE(model->hasProperty(spk, mute));
  EXPECT_EQ(write<float>(*model, spk, volume, 0.1f), 0);
}

TEST_F(SimAudioFault, ReplacedValuesForRawAndReferenceProperties) {
  // A device list of 4097 ids.
  PropertyFault big;
  // The size query follows the replacement's length, 4097 * 4 = 16388 bytes.
  big.bytes = cf::Bytes(4097 * 4, 1);
  model->setFault(kSystemObject, addr(selector::kDevices), big);
  std::uint32_t size = 0;
  ASSERT_EQ(model->getPropertyDataSize(kSystemObject, addr(selector::kDevices), 0, nullptr, size),
            0);
  EXPECT_EQ(size, 16388u);

  // An older source-activity record (80 bytes, version 2) as the data reference.
  const ObjectID drv = dev(kDriverDeviceUid);
  PropertyFault older;
  older.bytes = cf::Bytes(80, 0);
  (*older.bytes)[0] = 2;
  model->setFault(drv, addr(selector::kDriverSourceActivity), older);
  const cf::Bytes sa = readData(*model, drv, addr(selector::kDriverSourceActivity));
  ASSERT_EQ(sa.size(), 80u);
  EXPECT_EQ(at<std::uint32_t>(sa, 0), 2u);

  // A UID that differs only in case, as a replaced reference.
  PropertyFault uid;
  uid.value = cf::Value::string("COM.quarrytone.corvale.device");
  model->setFault(drv, addr(selector::kUid), uid);
  EXPECT_EQ(readString(*model, drv, addr(selector::kUid)), "COM.quarrytone.corvale.device");
  model->clearFault(drv, addr(selector::kUid));
  EXPECT_EQ(readString(*model, drv, addr(selector::kUid)), kDriverDeviceUid);
}

TEST_F(SimAudioFault, FaultsOfARemovedObjectGoWithIt) {
  PropertyFault absent;
  absent.absent = true;
  // The id is taken while the device is still plugged in, because the display is later plugged in
  // under that same id. A fault that outlived its device would then hide the newcomer's name.
  const ObjectID usb = dev(kUsb);
  model->setFault(usb, addr(selector::kName), absent);
  ASSERT_TRUE(model->unplug(kUsb));
  ASSERT_TRUE(model->unplug(kDisplay));
  ASSERT_EQ(model->plug(kDisplay, usb), usb);
  EXPECT_TRUE(model->hasProperty(usb, addr(selector::kName)));
}

TEST_F(SimAudioFault, HookRunsBetweenTheNthReadAndTheNext) {
  // Another application moves the default between two reads of the caller.
  const PropertyAddress out = addr(selector::kDefaultOutput);
  // A default thread id matches no running thread, so the later comparison proves both that the
  // hook ran and that it ran on the reading thread.
  std::thread::id hookThread;
  const ObjectID usb = dev(kUsb);
  model->afterRead(kSystemObject, out, 2, [&] {
    hookThread = std::this_thread::get_id();
    model->setAsOther(kSystemObject, out, 4, &usb);
  });
  EXPECT_EQ(read<ObjectID>(*model, kSystemObject, out), spk);
  EXPECT_EQ(read<ObjectID>(*model, kSystemObject, out), spk);  // the hook runs after this one
  EXPECT_EQ(hookThread, std::this_thread::get_id());
  EXPECT_EQ(read<ObjectID>(*model, kSystemObject, out), usb);
  // Once only.
  ASSERT_EQ(write<ObjectID>(*model, kSystemObject, out, spk), 0);
  // A hook that repeated after each second read would fire again after this one, and the next read
  // would return the USB device.
  EXPECT_EQ(read<ObjectID>(*model, kSystemObject, out), spk);
  EXPECT_EQ(read<ObjectID>(*model, kSystemObject, out), spk);
}

TEST_F(SimAudioFault, CallLogRecordsEveryHardwareCall) {
  // Drops earlier entries so that the indexes below start at this test's first call.
  model->clearCalls();
  model->hasProperty(spk, volume);
  read<float>(*model, spk, volume);
  write<float>(*model, spk, volume, 0.25f);
  write<float>(*model, spk, addr(fourCC("zzzz")), 0.25f);
  const std::vector<Call> calls = model->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, Call::Op::HasProperty);
  EXPECT_EQ(calls[1].op, Call::Op::Get);
  EXPECT_EQ(calls[1].address, volume);
  EXPECT_EQ(calls[2].op, Call::Op::Set);
  EXPECT_EQ(calls[2].object, spk);
  ASSERT_EQ(calls[2].data.size(), 4u);
  EXPECT_EQ(at<float>(calls[2].data, 0), 0.25f);
  EXPECT_EQ(calls[2].status, 0);
  EXPECT_EQ(calls[3].status, status::kUnknownProperty);
  for (const Call& c : calls) EXPECT_EQ(c.thread, std::this_thread::get_id());

  // A written reference is logged as the value.
  const ObjectID drv = dev(kDriverDeviceUid);
  model->clearCalls();
  // The call is refused but still logged. The temporary value is gone once this statement ends, so
  // the log must hold its own reference for the data to be readable below.
  writeRef(*model, drv, addr(selector::kDriverEngineControl), cf::Value::data(cf::Bytes(292, 0)));
  ASSERT_EQ(model->calls().size(), 1u);
  EXPECT_EQ(model->calls()[0].value.asData().size(), 292u);
  EXPECT_EQ(model->calls()[0].status, status::kIllegalOperation);
  model->clearCalls();
  EXPECT_TRUE(model->calls().empty());
}

// A long-running server limits its log (to none at all): the log keeps the
// newest calls up to the limit and never more, however many calls come.
TEST_F(SimAudioFault, CallLogKeepsTheNewestCallsUpToItsLimit) {
  struct Case {
    std::size_t limit;
    int calls;
  };
  for (const Case& c : {Case{3, 10}, Case{1, 2}, Case{0, 5}}) {
    model->setCallLogLimit(c.limit);
    // Each call gets its own selector, which later tells which calls were kept.
    for (int i = 0; i < c.calls; ++i) model->hasProperty(spk, addr(fourCC("zz00") + std::uint32_t(i)));
    const std::vector<Call> calls = model->calls();
    ASSERT_EQ(calls.size(), c.limit) << c.limit;
    // Entries run from oldest to newest. With a limit of 3 and 10 calls, those numbered 7, 8 and 9
    // remain; with a limit of 0 the loop has nothing to check.
    for (std::size_t i = 0; i < calls.size(); ++i)
      EXPECT_EQ(calls[i].address.selector, fourCC("zz00") + std::uint32_t(c.calls) - c.limit + i)
          << c.limit;
  }
  // Lowering the limit drops the oldest calls at once.
  model->setCallLogLimit(4);
  // The last row left the log empty, so these four calls exactly fill the limit of 4.
  for (int i = 0; i < 4; ++i) model->hasProperty(spk, volume);
  model->setCallLogLimit(2);
  EXPECT_EQ(model->calls().size(), 2u);
}

TEST_F(SimAudioFault, HungServerBlocksCallsUntilReleased) {
  model->hang();
  // Atomic because the async thread sets it while the test thread reads it.
  std::atomic<bool> returned{false};
  auto call = std::async(std::launch::async, [&] {
    const auto v = read<ObjectID>(*model, kSystemObject, addr(selector::kDefaultOutput));
    returned = true;
    return v;
  });
  // Waits until the model counts the call as blocked. Otherwise the flag could be false just
  // because the thread had not started.
  ASSERT_TRUE(model->waitForBlockedCalls(1, std::chrono::seconds(10)));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(model->blockedCalls(), 1u);
  EXPECT_EQ(dev(kSpeakers), spk);  // test controls do not hang
  model->release();
  // Must follow release(), since get() waits for the blocked read. That read then finishes with
  // its normal result, not an error.
  EXPECT_EQ(call.get(), spk);
  EXPECT_EQ(model->blockedCalls(), 0u);
}

}  // namespace
}  // namespace ostrel::simaudio::testing
