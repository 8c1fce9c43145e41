// I/O procedures: called on the I/O thread with buffers of the device's layout,
// never after stop returns; the caller becomes an output client of the device.
#include <atomic>
#include <mutex>

#include "platform/simaudio/testing/CycleCounter.h"
#include "platform/simaudio/tests/Helpers.h"

namespace ostrel::simaudio::testing {
namespace {

// Shared between the I/O thread, which fills it through logProc, and the test thread. The atomics
// can be polled without a lock; the plain fields below mu belong together and are read under it,
// so that they all come from one call.
struct ProcLog {
  std::atomic<int> calls{0};
  std::atomic<bool> stopped{false};
  std::atomic<int> callsAfterStop{0};
  std::atomic<bool> writeSilence{true};
  std::mutex mu;
  std::thread::id thread;
  std::uint32_t outCount = 0, outChannels = 0, outBytes = 0, inCount = 0, inChannels = 0;
  bool dataPresent = false;
  // -1 means no call has been recorded yet, so the first call has nothing to be compared with.
  double lastSampleTime = -1;
  // Stays false once cleared: one repeated or backward sample time in the whole run is enough to
  // fail.
  bool sampleTimeAdvances = true;
};

// Records the layout and timing of each call, optionally zeroes the output, and counts the call
// last. A test that sees calls reach n therefore knows that n calls were fully recorded.
OSStatus logProc(ObjectID, const TimeStamp* now, const BufferList* input, const TimeStamp*,
                 BufferList* output, const TimeStamp*, void* client) {
  auto* log = static_cast<ProcLog*>(client);
  // Checked before any other work, so a late call is counted even if it would get stuck further
  // on.
  if (log->stopped) ++log->callsAfterStop;
  {
    std::lock_guard lk(log->mu);
    log->thread = std::this_thread::get_id();
    log->outCount = output->count;
    log->inCount = input->count;
    if (output->count > 0) {
      log->outChannels = output->buffers[0].channels;
      log->outBytes = output->buffers[0].byteSize;
      log->dataPresent = output->buffers[0].data != nullptr;
    }
    if (input->count > 0) log->inChannels = input->buffers[0].channels;
    // The time must strictly grow: 0, 256, 256 would clear the flag on the third call.
    if (log->lastSampleTime >= 0 && now->sampleTime <= log->lastSampleTime)
      log->sampleTimeAdvances = false;
    log->lastSampleTime = now->sampleTime;
  }
  // Zeroing can be switched off because the model tells a procedure that wrote silence from one
  // that wrote nothing. Buffers without data are skipped.
  if (log->writeSilence)
    for (std::uint32_t i = 0; i < output->count; ++i)
      if (output->buffers[i].data)
        std::memset(output->buffers[i].data, 0, output->buffers[i].byteSize);
  ++log->calls;
  return 0;
}

using SimAudioIoProc = ModelTest;

TEST_F(SimAudioIoProc, StartedProcedureIsCalledOnTheIoThreadWithTheDeviceLayout) {
  ProcLog log;
  const ObjectID usb = dev(kUsb);
  IOProcID id = 0;
  ASSERT_EQ(model->createIOProc(usb, &logProc, &log, id), 0);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(log.calls.load(), 0);  // not before start
  ASSERT_EQ(model->startDevice(usb, id), 0);
  // Three calls give two comparisons of sample times; after a single call sampleTimeAdvances would
  // still hold its initial value.
  ASSERT_TRUE(eventually([&] { return log.calls.load() >= 3; }));
  {
    std::lock_guard lk(log.mu);
    EXPECT_EQ(log.thread, model->ioThread());
    EXPECT_NE(log.thread, std::this_thread::get_id());
    EXPECT_EQ(log.outCount, 1u);
    EXPECT_EQ(log.outChannels, 8u);
    // 256 frames of 8 interleaved float channels: 256 * 8 * 4 = 8192 bytes.
    EXPECT_EQ(log.outBytes, 256u * 8 * sizeof(float));
    EXPECT_TRUE(log.dataPresent);
    EXPECT_EQ(log.inCount, 1u);
    EXPECT_EQ(log.inChannels, 2u);
    EXPECT_TRUE(log.sampleTimeAdvances);
  }
  ASSERT_EQ(model->stopDevice(usb, id), 0);
  // Read after the stop, so the counters no longer move while they are compared. The statistics
  // outlast the stop and are read before the id is destroyed.
  const auto stats = model->ioProcStats(id);
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->calls, 3u);
  // logProc zeroed the output in every call, so each one has to count as silent.
  EXPECT_EQ(stats->silentCalls, stats->calls);
  EXPECT_EQ(stats->lastFrames, 256u);
  ASSERT_EQ(model->destroyIOProc(usb, id), 0);
}

TEST_F(SimAudioIoProc, NoCallAfterStopReturns) {
  ProcLog log;
  const ObjectID spk = dev(kSpeakers);
  IOProcID id = 0;
  ASSERT_EQ(model->createIOProc(spk, &logProc, &log, id), 0);
  ASSERT_EQ(model->startDevice(spk, id), 0);
  ASSERT_TRUE(eventually([&] { return log.calls.load() >= 2; }));
  // Another procedure on the device shows when its cycles ran on.
  CycleCounter<Model> witness(*model, spk);
  ASSERT_TRUE(witness.started());
  ASSERT_EQ(model->stopDevice(spk, id), 0);
  // Set only once stopDevice has returned. A call still running during the stop is allowed and
  // must not be counted.
  log.stopped = true;
  // Waiting for the witness rather than for a fixed time proves that the device really went
  // through more cycles in which a procedure left running would have been called.
  ASSERT_TRUE(witness.waitForMore(3));
  EXPECT_EQ(log.callsAfterStop.load(), 0);
  EXPECT_EQ(model->stopDevice(spk, id), status::kNotRunning);
  // Started again, it runs again.
  log.stopped = false;
  // Taken while the procedure is stopped, so any higher count can only come from the restart.
  const int before = log.calls.load();
  ASSERT_EQ(model->startDevice(spk, id), 0);
  ASSERT_TRUE(eventually([&] { return log.calls.load() > before; }));
  ASSERT_EQ(model->destroyIOProc(spk, id), 0);  // destroying a running procedure stops it
  log.stopped = true;
  ASSERT_TRUE(witness.waitForMore(3));
  EXPECT_EQ(log.callsAfterStop.load(), 0);
}

TEST_F(SimAudioIoProc, ProcedureThatWritesNothingIsNotSilent) {
  ProcLog log;
  // Must be set before the start, since logProc reads it from its first call on.
  log.writeSilence = false;
  const ObjectID spk = dev(kSpeakers);
  IOProcID id = 0;
  ASSERT_EQ(model->createIOProc(spk, &logProc, &log, id), 0);
  ASSERT_EQ(model->startDevice(spk, id), 0);
  // Polls the model's own counter, not log.calls: with no call counted yet, the check for zero
  // silent calls would pass without proving anything.
  ASSERT_TRUE(eventually([&] { return model->ioProcStats(id)->calls >= 2; }));
  ASSERT_EQ(model->stopDevice(spk, id), 0);
  EXPECT_EQ(model->ioProcStats(id)->silentCalls, 0u);
  ASSERT_EQ(model->destroyIOProc(spk, id), 0);
}

TEST_F(SimAudioIoProc, CallerBecomesAnOutputClientWhileStarted) {
  ProcLog log;
  const ObjectID drv = dev(kDriverDeviceUid);
  const ObjectID self = model->ownProcess();
  EXPECT_EQ(read<std::uint32_t>(*model, self, addr(selector::kProcessRunningOutput)), 0u);
  IOProcID id = 0;
  ASSERT_EQ(model->createIOProc(drv, &logProc, &log, id), 0);
  // Still 0: creating a procedure does not make the process a client, only starting it does.
  EXPECT_EQ(read<std::uint32_t>(*model, self, addr(selector::kProcessRunningOutput)), 0u);
  Recorder& rec = recorder();
  // Registered before the start, so that the switch from 0 to 1 is the change the recorder waits
  // for.
  ASSERT_EQ(model->addPropertyListener(self, addr(selector::kProcessRunningOutput), &Recorder::proc,
                                       &rec),
            0);
  ASSERT_EQ(model->startDevice(drv, id), 0);
  EXPECT_EQ(read<std::uint32_t>(*model, self, addr(selector::kProcessRunning)), 1u);
  EXPECT_EQ(read<std::uint32_t>(*model, self, addr(selector::kProcessRunningOutput)), 1u);
  EXPECT_EQ(read<std::uint32_t>(*model, self, addr(selector::kProcessRunningInput)), 0u);
  EXPECT_EQ(readList(*model, self, addr(selector::kProcessDevices, scope::kOutput)),
            std::vector<ObjectID>{drv});
  EXPECT_TRUE(rec.waitFor(self, selector::kProcessRunningOutput));
  // The driver counts the caller as a writer; its silence shows as silence.
  ASSERT_TRUE(eventually([&] {
    // Each poll fetches the whole block again, so the three conditions are tested on one snapshot.
    // The caller's pid is read at byte 792 + 12 = 804.
    const cf::Bytes st = readData(*model, drv, addr(selector::kDriverEngineStats));
    return at<std::uint32_t>(st, 752) == 1 && at<std::int32_t>(st, 792 + 12) == model->ownPid() &&
           at<std::uint32_t>(st, 696) > 0;
  }));
  ASSERT_EQ(model->stopDevice(drv, id), 0);
  EXPECT_EQ(read<std::uint32_t>(*model, self, addr(selector::kProcessRunningOutput)), 0u);
  EXPECT_TRUE(readList(*model, self, addr(selector::kProcessDevices, scope::kOutput)).empty());
  // Read once without polling: the writer has to be gone by the time stopDevice returns.
  EXPECT_EQ(at<std::uint32_t>(readData(*model, drv, addr(selector::kDriverEngineStats)), 752), 0u);
  ASSERT_EQ(model->destroyIOProc(drv, id), 0);
}

TEST_F(SimAudioIoProc, RefusalsUseTheHardwareStatusCodes) {
  ProcLog log;
  const ObjectID spk = dev(kSpeakers);
  IOProcID id = 0;
  EXPECT_EQ(model->createIOProc(5555, &logProc, &log, id), status::kBadDevice);
  EXPECT_EQ(model->createIOProc(spk, nullptr, &log, id), status::kIllegalOperation);
  ASSERT_EQ(model->createIOProc(spk, &logProc, &log, id), 0);
  // An id that was not handed out here gets the same status as one that belongs to another device.
  EXPECT_EQ(model->startDevice(spk, id + 100), status::kIllegalOperation);
  EXPECT_EQ(model->startDevice(dev(kUsb), id), status::kIllegalOperation);  // another device's
  EXPECT_EQ(model->stopDevice(spk, id), status::kNotRunning);
  // While another pid holds the device, starting is refused although the procedure itself is
  // valid; -1 releases the hold again.
  ASSERT_TRUE(model->setHogMode(kSpeakers, 4711));
  EXPECT_EQ(model->startDevice(spk, id), status::kPermissions);
  ASSERT_TRUE(model->setHogMode(kSpeakers, -1));
  ASSERT_EQ(model->destroyIOProc(spk, id), 0);
  // The first destroy used up the id, so the second finds no such procedure.
  EXPECT_EQ(model->destroyIOProc(spk, id), status::kIllegalOperation);
}

TEST_F(SimAudioIoProc, UnplugEndsTheProcedureAndLaterCallsSeeABadDevice) {
  ProcLog log;
  const ObjectID usb = dev(kUsb);
  IOProcID id = 0;
  ASSERT_EQ(model->createIOProc(usb, &logProc, &log, id), 0);
  ASSERT_EQ(model->startDevice(usb, id), 0);
  ASSERT_TRUE(eventually([&] { return log.calls.load() >= 1; }));
  {
    // The speakers' cycles are twice as long: in three of them the interface's
    // would have come due at least twice.
    CycleCounter<Model> witness(*model, dev(kSpeakers));
    ASSERT_TRUE(witness.started());
    ASSERT_TRUE(model->unplug(kUsb));
    // Set after unplug returns, which gives unplug the same guarantee as a stop: no call may begin
    // afterwards.
    log.stopped = true;
    ASSERT_TRUE(witness.waitForMore(3));
  }
  EXPECT_EQ(log.callsAfterStop.load(), 0);
  // The missing device is reported ahead of the state of the procedure, so the answer is not
  // kNotRunning.
  EXPECT_EQ(model->stopDevice(usb, id), status::kBadDevice);
  EXPECT_EQ(model->destroyIOProc(usb, id), status::kBadDevice);
  // This needs every procedure of the process to have ended, including the witness, which is why
  // that one lives in the block above.
  EXPECT_EQ(read<std::uint32_t>(*model, model->ownProcess(), addr(selector::kProcessRunning)), 0u);
}

// What a procedure needs to stop itself. A result of -1 means that the stop has not been tried
// yet; the test thread polls it for the status.
struct SelfStop {
  Model* model = nullptr;
  ObjectID device = 0;
  IOProcID id = 0;
  std::atomic<OSStatus> result{-1};
};

// Calls stopDevice from inside its own call, once: after any status other than -1 later calls do
// nothing.
OSStatus stopItself(ObjectID, const TimeStamp*, const BufferList*, const TimeStamp*, BufferList*,
                    const TimeStamp*, void* client) {
  auto* s = static_cast<SelfStop*>(client);
  if (s->result == -1) s->result = s->model->stopDevice(s->device, s->id);
  return 0;
}

TEST_F(SimAudioIoProc, ProcedureMayStopItselfFromTheIoThread) {
  SelfStop s;
  s.model = model.get();
  s.device = dev(kSpeakers);
  // The id is written straight into s, and before the start, because the I/O thread reads it there
  // without a lock.
  ASSERT_EQ(model->createIOProc(s.device, &stopItself, &s, s.id), 0);
  ASSERT_EQ(model->startDevice(s.device, s.id), 0);
  // If stopDevice waited here for the running call to end, it would wait for itself; the result
  // would stay -1 and the poll would fail.
  ASSERT_TRUE(eventually([&] { return s.result.load() != -1; }));
  EXPECT_EQ(s.result.load(), 0);
  // The stop from the I/O thread took effect, yet the id is still registered and has to be
  // destroyed.
  EXPECT_EQ(model->stopDevice(s.device, s.id), status::kNotRunning);
  ASSERT_EQ(model->destroyIOProc(s.device, s.id), 0);
}

}  // namespace
}  // namespace ostrel::simaudio::testing
