// The world over time: processes, unplugging and plugging devices, defaults
// that follow, changes made by other applications, and service restarts.
#include <algorithm>

#include "platform/simaudio/tests/Helpers.h"

namespace ostrel::simaudio::testing {
namespace {

using SimAudioWorld = ModelTest;

TEST_F(SimAudioWorld, CallerIsAnIdleProcessObject) {
  const std::vector<ObjectID> procs = readList(*model, kSystemObject, addr(selector::kProcesses));
  // The default scenario brings no processes, so the caller's own is the only entry.
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0], model->ownProcess());
  EXPECT_EQ(read<std::uint32_t>(*model, procs[0], addr(selector::kClass)), classid::kProcess);
  EXPECT_EQ(read<std::int32_t>(*model, procs[0], addr(selector::kProcessPid)), model->ownPid());
  EXPECT_EQ(readString(*model, procs[0], addr(selector::kProcessBundleId)),
            "com.quarrytone.corvale");
  for (std::uint32_t sel :
       {selector::kProcessRunning, selector::kProcessRunningInput, selector::kProcessRunningOutput})
    EXPECT_EQ(read<std::uint32_t>(*model, procs[0], addr(sel)), 0u);
}

TEST_F(SimAudioWorld, ForeignPlayerIsListedWithItsState) {
  Recorder& rec = recorder();
  // Registered before the process is declared, since the test waits for the notification which
  // that declaration sends.
  ASSERT_EQ(
      model->addPropertyListener(kSystemObject, addr(selector::kProcesses), &Recorder::proc, &rec),
      0);
  ProcessDescription player;
  player.pid = 512;
  player.bundleId = "com.example.player";
  // Listing a device is enough to count as playing: the running flags below follow from the device
  // lists, with no I/O procedure involved.
  player.outputDevices = {kDriverDeviceUid};
  const ObjectID p = model->declareProcess(player);
  // 0 is the refusal value, as for a pid that is already taken.
  ASSERT_NE(p, 0u);
  EXPECT_TRUE(rec.waitFor(kSystemObject, selector::kProcesses));
  const std::vector<ObjectID> procs = readList(*model, kSystemObject, addr(selector::kProcesses));
  EXPECT_NE(std::find(procs.begin(), procs.end(), p), procs.end());
  EXPECT_EQ(model->processObject(512), p);
  EXPECT_EQ(read<std::int32_t>(*model, p, addr(selector::kProcessPid)), 512);
  EXPECT_EQ(readString(*model, p, addr(selector::kProcessBundleId)), "com.example.player");
  EXPECT_EQ(read<std::uint32_t>(*model, p, addr(selector::kProcessRunning)), 1u);
  EXPECT_EQ(read<std::uint32_t>(*model, p, addr(selector::kProcessRunningInput)), 0u);
  EXPECT_EQ(read<std::uint32_t>(*model, p, addr(selector::kProcessRunningOutput)), 1u);
  EXPECT_EQ(readList(*model, p, addr(selector::kProcessDevices, scope::kOutput)),
            std::vector<ObjectID>{dev(kDriverDeviceUid)});
  // Devices are listed per scope, so an output device does not appear under input.
  EXPECT_TRUE(readList(*model, p, addr(selector::kProcessDevices, scope::kInput)).empty());

  // A recorder: running input only.
  ProcessDescription recorder;
  recorder.pid = 513;
  recorder.inputDevices = {kUsb};
  const ObjectID r = model->declareProcess(recorder);
  EXPECT_EQ(read<std::uint32_t>(*model, r, addr(selector::kProcessRunningInput)), 1u);
  EXPECT_EQ(read<std::uint32_t>(*model, r, addr(selector::kProcessRunningOutput)), 0u);
  // The bundle identifier was left unset. It reads as an empty string and does not make the read
  // fail.
  EXPECT_EQ(readString(*model, r, addr(selector::kProcessBundleId)), "");

  ASSERT_TRUE(model->removeProcess(512));
  // A second removal finds nothing and says so; the pid then maps to 0 and the old object ID stops
  // answering.
  EXPECT_FALSE(model->removeProcess(512));
  EXPECT_EQ(model->processObject(512), 0u);
  EXPECT_EQ(read<std::int32_t>(*model, p, addr(selector::kProcessPid)), std::nullopt);
}

TEST_F(SimAudioWorld, ScenarioProcessesArePresentFromTheStart) {
  Scenario s = defaultScenario();
  s.processes.push_back(ProcessDescription{700, "com.example.music", {kSpeakers}, {}, true, {}});
  // The scenario is handed over at construction, so this test builds a model of its own beside the
  // fixture's.
  Model m(s);
  const ObjectID p = m.processObject(700);
  ASSERT_NE(p, 0u);
  EXPECT_EQ(readList(m, p, addr(selector::kProcessDevices, scope::kOutput)),
            std::vector<ObjectID>{m.deviceId(kSpeakers)});
  // The caller's own process plus the declared one.
  EXPECT_EQ(readList(m, kSystemObject, addr(selector::kProcesses)).size(), 2u);
}

TEST_F(SimAudioWorld, UnplugRemovesTheDeviceAndFiresTheDeviceList) {
  Recorder& rec = recorder();
  ASSERT_EQ(
      model->addPropertyListener(kSystemObject, addr(selector::kDevices), &Recorder::proc, &rec),
      0);
  const ObjectID usb = dev(kUsb);
  // Fetched while the device is still there, because the check on its streams after the unplug
  // needs their old IDs.
  const std::vector<ObjectID> streams = model->streamsOf(usb, scope::kOutput);
  ASSERT_TRUE(model->unplug(kUsb));
  EXPECT_FALSE(model->unplug(kUsb));
  EXPECT_TRUE(rec.waitFor(kSystemObject, selector::kDevices));
  const std::vector<ObjectID> ids = readList(*model, kSystemObject, addr(selector::kDevices));
  EXPECT_EQ(std::find(ids.begin(), ids.end(), usb), ids.end());
  EXPECT_EQ(dev(kUsb), 0u);
  std::uint32_t size = 8;
  double v;
  // A stale device ID fails with a status of its own, so a caller can tell a vanished device from
  // an unknown property.
  EXPECT_EQ(model->getPropertyData(usb, addr(selector::kNominalSampleRate), 0, nullptr, size, &v),
            status::kBadObject);
  // Streams go together with their device.
  EXPECT_FALSE(model->hasProperty(streams[0], addr(selector::kTerminalType)));

  const ObjectID back = model->plug(kUsb);
  EXPECT_NE(back, 0u);
  EXPECT_NE(back, usb);  // a new number unless asked otherwise
  EXPECT_EQ(readString(*model, back, addr(selector::kUid)), kUsb);
  // Back to the four devices of the default scenario: plugging in again restores the device and
  // adds no duplicate.
  EXPECT_EQ(readList(*model, kSystemObject, addr(selector::kDevices)).size(), 4u);
}

TEST_F(SimAudioWorld, AFreedIdCanBeTakenByAnotherDevice) {
  const ObjectID usb = dev(kUsb);
  ASSERT_TRUE(model->unplug(kUsb));
  // The display must be out as well, so that it can be plugged in again under the number the USB
  // device has just freed.
  ASSERT_TRUE(model->unplug(kDisplay));
  // The second argument asks for a particular ID. Code that keeps an old ID may therefore reach a
  // different device later, and only the UID tells them apart.
  EXPECT_EQ(model->plug(kDisplay, usb), usb);
  EXPECT_EQ(readString(*model, usb, addr(selector::kUid)), kDisplay);
  // An id in use is not taken twice.
  const ObjectID back = model->plug(kUsb, usb);
  EXPECT_NE(back, usb);
}

TEST_F(SimAudioWorld, DefaultsFollowAnUnpluggedDevice) {
  // The default must sit on the device about to be unplugged, or nothing would have to move.
  ASSERT_EQ(write<ObjectID>(*model, kSystemObject, addr(selector::kDefaultOutput), dev(kUsb)), 0);
  Recorder& rec = recorder();
  ASSERT_EQ(model->addPropertyListener(kSystemObject, addr(selector::kDefaultOutput),
                                       &Recorder::proc, &rec),
            0);
  ASSERT_TRUE(model->unplug(kUsb));
  EXPECT_TRUE(rec.waitFor(kSystemObject, selector::kDefaultOutput));
  EXPECT_EQ(read<ObjectID>(*model, kSystemObject, addr(selector::kDefaultOutput)), dev(kSpeakers));
  // With nothing left that can be the default, it reads 0.
  for (const char* uid : {kSpeakers, kDisplay, kDriverDeviceUid}) ASSERT_TRUE(model->unplug(uid));
  EXPECT_EQ(read<ObjectID>(*model, kSystemObject, addr(selector::kDefaultOutput)), 0u);
  EXPECT_TRUE(readList(*model, kSystemObject, addr(selector::kDevices)).empty());
}

TEST_F(SimAudioWorld, AnotherApplicationMovesTheDefault) {
  Recorder& rec = recorder();
  ASSERT_EQ(model->addPropertyListener(kSystemObject, addr(selector::kDefaultSystemOutput),
                                       &Recorder::proc, &rec),
            0);
  // Empties the log after the listener is registered, so that whatever is found in it later came
  // from the change itself.
  model->clearCalls();
  const ObjectID display = dev(kDisplay);
  // Changes the property as a different application would: listeners hear of it, but it is not
  // logged as a call by this caller.
  ASSERT_EQ(model->setAsOther(kSystemObject, addr(selector::kDefaultSystemOutput), 4, &display), 0);
  EXPECT_TRUE(rec.waitFor(kSystemObject, selector::kDefaultSystemOutput));
  // Checked before the read below, which also goes through the model and could add to the log.
  EXPECT_TRUE(model->calls().empty());
  EXPECT_EQ(read<ObjectID>(*model, kSystemObject, addr(selector::kDefaultSystemOutput)), display);
}

TEST_F(SimAudioWorld, RestartRenumbersEverythingAndFiresTheRestartProperty) {
  Recorder& rec = recorder();
  for (std::uint32_t sel : {selector::kServiceRestarted, selector::kDevices})
    ASSERT_EQ(model->addPropertyListener(kSystemObject, addr(sel), &Recorder::proc, &rec), 0);
  // The default is set by an explicit write, so the check after the restart shows that a chosen
  // device survives it.
  ASSERT_EQ(
      write<ObjectID>(*model, kSystemObject, addr(selector::kDefaultOutput), dev(kDriverDeviceUid)),
      0);
  const std::vector<ObjectID> before = readList(*model, kSystemObject, addr(selector::kDevices));
  const ObjectID ownBefore = model->ownProcess();
  IOProcID io = 0;
  // The old number is kept on purpose: after the restart, dev would return the new one.
  const ObjectID spkBefore = dev(kSpeakers);
  ASSERT_EQ(model->createIOProc(
                spkBefore,
                [](ObjectID, const TimeStamp*, const BufferList*, const TimeStamp*, BufferList*,
                   const TimeStamp*, void*) -> OSStatus { return 0; },
                nullptr, io),
            0);
  // Started, so that the caller counts as running before the restart and the 0 read afterwards
  // means something.
  ASSERT_EQ(model->startDevice(spkBefore, io), 0);

  model->restartService();
  ASSERT_TRUE(rec.waitFor(kSystemObject, selector::kServiceRestarted));
  const std::vector<ObjectID> after = readList(*model, kSystemObject, addr(selector::kDevices));
  ASSERT_EQ(after.size(), before.size());
  // No new number may equal an old one, or a stale ID could silently reach a device after the
  // restart.
  for (ObjectID id : after) EXPECT_EQ(std::find(before.begin(), before.end(), id), before.end());
  EXPECT_NE(model->ownProcess(), ownBefore);
  // The defaults stay on the same devices, under their new numbers.
  EXPECT_EQ(read<ObjectID>(*model, kSystemObject, addr(selector::kDefaultOutput)),
            dev(kDriverDeviceUid));
  // The old I/O procedure is gone with the old objects.
  EXPECT_EQ(model->stopDevice(spkBefore, io), status::kBadDevice);
  EXPECT_EQ(read<std::uint32_t>(*model, model->ownProcess(), addr(selector::kProcessRunning)), 0u);
  // The restart property changed value.
  EXPECT_EQ(read<std::uint32_t>(*model, kSystemObject, addr(selector::kServiceRestarted)), 1u);
}

TEST_F(SimAudioWorld, DeviceNamedAbsentStaysAwayAfterRestart) {
  // The argument names, by UID, the devices that do not come back, which leaves three of the four.
  model->restartService({kDriverDeviceUid});
  EXPECT_EQ(dev(kDriverDeviceUid), 0u);
  EXPECT_EQ(readList(*model, kSystemObject, addr(selector::kDevices)).size(), 3u);
  // The device is absent but not forgotten: it can still be plugged in by its UID.
  EXPECT_NE(model->plug(kDriverDeviceUid), 0u);
}

TEST_F(SimAudioWorld, DumpDescribesTheWorld) {
  const std::string text = model->dump();
  EXPECT_NE(text.find(kUsb), std::string::npos);
  // Matches the key, colon, space and value exactly, so a change in the dump's spacing breaks this
  // check. The other two only look for a piece of text anywhere in the dump.
  EXPECT_NE(text.find("\"defaultOutput\": \"BuiltInSpeakerDevice\""), std::string::npos);
  EXPECT_NE(text.find("\"contractId\""), std::string::npos);
}

}  // namespace
}  // namespace ostrel::simaudio::testing
