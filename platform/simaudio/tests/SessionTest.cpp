// Sessions: further client processes sharing one world, each with its own
// process object, listeners and I/O procedures, all gone when it closes.
#include <algorithm>
#include <atomic>

#include "platform/simaudio/testing/CycleCounter.h"
#include "platform/simaudio/tests/Helpers.h"

namespace ostrel::simaudio::testing {
namespace {

// Handed to countingProc as a raw client pointer, so a started procedure must be stopped, or its
// session closed, before the Counter leaves scope. Both fields are atomic because the test reads
// calls while device cycles may be running.
struct Counter {
  std::atomic<int> calls{0};
  std::atomic<bool> silence{true};
};

// Needs a non-null Counter as its client pointer. The count goes up only after the buffers are
// zeroed, so a test that sees calls rise knows that cycle's output is already written.
OSStatus countingProc(ObjectID, const TimeStamp*, const BufferList*, const TimeStamp*,
                      BufferList* output, const TimeStamp*, void* client) {
  auto* c = static_cast<Counter*>(client);
  if (c->silence)
    for (std::uint32_t i = 0; i < output->count; ++i)
      std::memset(output->buffers[i].data, 0, output->buffers[i].byteSize);
  ++c->calls;
  return 0;
}

// Reads the list afresh through the given caller, which may be the model or any session, so a test
// can ask what one client sees of another.
bool listed(Hal& hal, ObjectID process) {
  const std::vector<ObjectID> procs = readList(hal, kSystemObject, addr(selector::kProcesses));
  return std::find(procs.begin(), procs.end(), process) != procs.end();
}

// A process that no longer exists gives nullopt, not 0, so comparing with 0u also proves that the
// object is still there.
std::optional<std::uint32_t> runningOutput(Hal& hal, ObjectID process) {
  return read<std::uint32_t>(hal, process, addr(selector::kProcessRunningOutput));
}

// A server's world: no process of its own, two connected clients.
class SimAudioSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the model exists, so TearDown compares with this baseline and not with zero;
    // values alive before the test do not count as leaks.
    live_ = cf::Value::liveObjects();
    // Without a process of its own the model adds nothing to the process list, which then holds
    // just the two clients.
    model = std::make_unique<Model>(defaultScenario(), OwnProcess::None);
    a = model->openSession(700, "com.example.alpha");
    b = model->openSession(701, "com.example.beta");
    // A fatal failure here makes the test framework skip the test body, so tests may use a and b
    // unchecked.
    ASSERT_TRUE(a && b);
  }
  void TearDown() override {
    // Sessions close before the model they came from. Tests that already closed a are fine, since
    // resetting an empty pointer does nothing.
    a.reset();
    b.reset();
    model.reset();
    EXPECT_EQ(cf::Value::liveObjects(), live_) << "value references leaked";
  }
  ObjectID dev(const char* uid) { return model->deviceId(uid); }
  // The reference is registered as a listener's client pointer, so it must stay valid when more
  // recorders are added. A deque keeps its elements in place on emplace_back; a vector could move
  // them.
  Recorder& recorder() { return recorders_.emplace_back(); }

  std::deque<Recorder> recorders_;  // outlive the model
  std::unique_ptr<Model> model;
  // Declared after the model, so even without TearDown the sessions would be destroyed before it.
  std::unique_ptr<Model::Session> a, b;

 private:
  std::int64_t live_ = 0;
};

TEST_F(SimAudioSession, EachClientIsAProcessUnderItsOwnPidAndBundle) {
  EXPECT_EQ(model->ownProcess(), 0u);
  const std::vector<ObjectID> procs = readList(*a, kSystemObject, addr(selector::kProcesses));
  ASSERT_EQ(procs.size(), 2u);
  // The list follows the order in which the sessions were opened.
  EXPECT_EQ(procs[0], a->processObject());
  EXPECT_EQ(procs[1], b->processObject());
  EXPECT_EQ(read<std::int32_t>(*b, a->processObject(), addr(selector::kProcessPid)), 700);
  EXPECT_EQ(readString(*b, a->processObject(), addr(selector::kProcessBundleId)),
            "com.example.alpha");
  // Being connected does not count as playing: the property reads 0 until an I/O procedure is
  // started.
  EXPECT_EQ(runningOutput(*a, b->processObject()), 0u);
  // 'id2p' finds a client by its pid.
  const std::int32_t pid = 701;
  ObjectID found = 0;
  std::uint32_t size = 4;
  // The pid goes in as the 4-byte qualifier and the object ID comes back as the 4-byte data.
  ASSERT_EQ(a->getPropertyData(kSystemObject, addr(selector::kTranslatePidToProcess), 4, &pid, size,
                               &found),
            0);
  EXPECT_EQ(found, b->processObject());

  // Pid 0 is refused with a null session.
  EXPECT_EQ(model->openSession(0, "x"), nullptr);
  EXPECT_EQ(model->declareProcess(ProcessDescription{700, "imposter", {kSpeakers}, {}, true, {}}),
            0u)
      << "a connected client's pid is its own";
  // A second connection of the same process joins its process object.
  auto again = model->openSession(700, "com.example.alpha");
  EXPECT_EQ(again->processObject(), a->processObject());
  // Closing one of two connections with pid 700 must leave the shared process object, because a
  // still holds it.
  again.reset();
  EXPECT_TRUE(listed(*b, a->processObject()));
}

TEST_F(SimAudioSession, ClosingRemovesTheProcessAndOthersHearOfIt) {
  Recorder& rec = recorder();
  ASSERT_EQ(
      b->addPropertyListener(kSystemObject, addr(selector::kProcesses), &Recorder::proc, &rec), 0);
  // Saved first, because a cannot be asked for its ID once it is closed.
  const ObjectID gone = a->processObject();
  a.reset();
  EXPECT_TRUE(rec.waitFor(kSystemObject, selector::kProcesses));
  EXPECT_FALSE(listed(*b, gone));
  // The old ID is dead as well as unlisted: reading from it fails.
  EXPECT_EQ(read<std::int32_t>(*b, gone, addr(selector::kProcessPid)), std::nullopt);
}

TEST_F(SimAudioSession, IoProcedureMakesOnlyItsOwnerAnOutputClient) {
  Counter counter;
  const ObjectID usb = dev(kUsb);
  IOProcID id = 0;
  ASSERT_EQ(a->createIOProc(usb, &countingProc, &counter, id), 0);
  ASSERT_EQ(a->startDevice(usb, id), 0);
  // Read through b, to show that other clients see a's state and that b's own stays at 0.
  EXPECT_EQ(runningOutput(*b, a->processObject()), 1u);
  EXPECT_EQ(runningOutput(*b, b->processObject()), 0u);
  EXPECT_EQ(readList(*b, a->processObject(), addr(selector::kProcessDevices, scope::kOutput)),
            std::vector<ObjectID>{usb});
  // Without at least one call before the close, an unchanged count afterwards would prove nothing.
  ASSERT_TRUE(eventually([&] { return counter.calls > 0; }));

  // Another client cannot reach it.
  EXPECT_EQ(b->stopDevice(usb, id), status::kIllegalOperation);
  EXPECT_EQ(b->destroyIOProc(usb, id), status::kIllegalOperation);
  EXPECT_EQ(model->stopDevice(usb, id), status::kIllegalOperation);

  // Closing stops it for good: the other client's cycles on the device go on without it.
  CycleCounter<Model::Session> witness(*b, usb);
  // The witness has to be running before a closes, so that the device goes on cycling under b
  // alone.
  ASSERT_TRUE(witness.started());
  const ObjectID process = a->processObject();
  a.reset();
  // Read only after the close has returned, so any later call breaks the equality below. Three
  // more cycles give a late call time to show up.
  const int after = counter.calls;
  ASSERT_TRUE(witness.waitForMore(3));
  EXPECT_EQ(counter.calls.load(), after);
  EXPECT_FALSE(listed(*b, process));
  EXPECT_EQ(model->ioProcStats(id), std::nullopt);
}

TEST_F(SimAudioSession, ListenersBelongToTheirSession) {
  Recorder& shared = recorder();
  // The same procedure and client pointer in both sessions.
  ASSERT_EQ(a->addPropertyListener(kSystemObject, addr(selector::kDefaultOutput), &Recorder::proc,
                                   &shared),
            0);
  ASSERT_EQ(b->addPropertyListener(kSystemObject, addr(selector::kDefaultOutput), &Recorder::proc,
                                   &shared),
            0);
  // Two registrations, although address, procedure and client pointer are the same: the session is
  // part of a listener's identity.
  EXPECT_EQ(model->listenerCount(), 2u);
  // b never registered for this selector. The failed removal must leave both listeners in place,
  // so that the real one below brings the count from 2 to 1.
  EXPECT_EQ(
      b->removePropertyListener(kSystemObject, addr(selector::kDevices), &Recorder::proc, &shared),
      status::kUnknownProperty);
  ASSERT_EQ(b->removePropertyListener(kSystemObject, addr(selector::kDefaultOutput),
                                      &Recorder::proc, &shared),
            0);
  EXPECT_EQ(model->listenerCount(), 1u);
  // Written through b, which no longer listens, so the one notification expected can only be a's.
  ASSERT_EQ(write<ObjectID>(*b, kSystemObject, addr(selector::kDefaultOutput), dev(kUsb)), 0);
  ASSERT_TRUE(shared.waitFor(kSystemObject, selector::kDefaultOutput));
  // waitFor is satisfied by the first arrival. Draining what is still pending makes sure a second,
  // unwanted batch would be counted.
  ASSERT_TRUE(model->waitForNotifications(std::chrono::seconds(10)));
  EXPECT_EQ(shared.batches().size(), 1u);  // a's, once

  // Closing drops a's listener without an explicit removal.
  a.reset();
  EXPECT_EQ(model->listenerCount(), 0u);
}

TEST_F(SimAudioSession, RemoteIoProcedureCountsCyclesAndReportedSilence) {
  const ObjectID usb = dev(kUsb);
  IOProcID id = 0;
  // No callback is passed: the model counts the cycles, and the client tells it separately whether
  // they were silent.
  ASSERT_EQ(a->createRemoteIOProc(usb, id), 0);
  const std::optional<IoLayout> layout = a->ioLayout(usb);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->frames, 256u);
  EXPECT_EQ(layout->outputChannels, std::vector<std::uint32_t>{8});
  EXPECT_EQ(layout->inputChannels, std::vector<std::uint32_t>{2});
  EXPECT_EQ(a->ioLayout(9999), std::nullopt);

  ASSERT_EQ(a->startDevice(usb, id), 0);
  EXPECT_EQ(runningOutput(*b, a->processObject()), 1u);
  // Nothing has been reported yet, so cycles count as silent until the client says otherwise.
  ASSERT_TRUE(eventually([&] { return model->ioProcStats(id)->silentCalls >= 2; }));
  a->reportSilence(id, false);
  // The baseline for both checks below. If it reads 5, the test waits until calls reaches 8 and
  // then allows silentCalls to be 6 at most.
  const std::uint64_t silent = model->ioProcStats(id)->silentCalls;
  ASSERT_TRUE(eventually([&] { return model->ioProcStats(id)->calls >= silent + 3; }));
  EXPECT_LE(model->ioProcStats(id)->silentCalls, silent + 1);  // one cycle may have been under way
  b->reportSilence(id, true);                                  // not b's to report
  // Three further cycles after b's report. Had it been accepted, they would have pushed
  // silentCalls past the limit.
  ASSERT_TRUE(eventually([&] { return model->ioProcStats(id)->calls >= silent + 6; }));
  EXPECT_LE(model->ioProcStats(id)->silentCalls, silent + 1);
}

TEST_F(SimAudioSession, WorldEndingAProcedureTellsItsSession) {
  std::mutex mu;
  std::vector<IOProcID> ended;
  a->onIoProcEnded([&](IOProcID id) {
    // The callback may run on another thread, so ended is only touched under the mutex.
    std::lock_guard lk(mu);
    ended.push_back(id);
  });
  IOProcID onUsb = 0, onSpeakers = 0;
  ASSERT_EQ(a->createRemoteIOProc(dev(kUsb), onUsb), 0);
  ASSERT_EQ(a->createRemoteIOProc(dev(kSpeakers), onSpeakers), 0);
  ASSERT_EQ(a->startDevice(dev(kUsb), onUsb), 0);
  ASSERT_TRUE(model->unplug(kUsb));
  {
    // Checked without waiting, so the callback must have run before unplug returned. The inner
    // scope frees the mutex before restartService, whose callback needs it.
    std::lock_guard lk(mu);
    EXPECT_EQ(ended, std::vector<IOProcID>{onUsb});
  }
  EXPECT_EQ(runningOutput(*b, a->processObject()), 0u);
  model->restartService();
  std::lock_guard lk(mu);
  // onSpeakers was never started and is still reported; onUsb, already ended by the unplug, is not
  // reported twice.
  EXPECT_EQ(ended, (std::vector<IOProcID>{onUsb, onSpeakers}));
}

TEST_F(SimAudioSession, TypedReadsAndWritesNeverTakeBytesForAReference) {
  const ObjectID usb = dev(kUsb);
  const TypedRead name = a->readTyped(usb, addr(selector::kName), 0, nullptr, 8, true);
  ASSERT_EQ(name.status, 0);
  EXPECT_EQ(name.kind, TypedRead::Kind::Value);
  EXPECT_EQ(name.size, sizeof(void*));
  EXPECT_EQ(name.value.asString(), "Studio 8");
  // The same 8 bytes of room as for the name, but a double comes back as Bytes. Size alone cannot
  // tell a number from a reference, so kind must be checked.
  const TypedRead rate = a->readTyped(usb, addr(selector::kNominalSampleRate), 0, nullptr, 8, true);
  ASSERT_EQ(rate.kind, TypedRead::Kind::Bytes);
  EXPECT_EQ(at<double>(rate.bytes, 0), 48000.0);
  EXPECT_EQ(a->readTyped(usb, addr(selector::kName), 0, nullptr, 8, false).status,
            status::kIllegalOperation);
  // Four bytes cannot hold a pointer-sized reference, so the read is refused and not cut short.
  EXPECT_EQ(a->readTyped(usb, addr(selector::kName), 0, nullptr, 4, true).status,
            status::kBadPropertySize);

  bool isValue = false;
  ASSERT_EQ(a->valueKind(usb, addr(selector::kName), isValue), 0);
  EXPECT_TRUE(isValue);
  ASSERT_EQ(a->valueKind(usb, addr(selector::kPreferredStereoChannels, scope::kOutput), isValue),
            0);
  EXPECT_FALSE(isValue);
  EXPECT_EQ(a->valueKind(9999, addr(selector::kName), isValue), status::kBadObject);

  const ObjectID drv = dev(kDriverDeviceUid);
  const auto control = addr(selector::kDriverEngineControl);
  struct Case {
    const char* what;
    OSStatus expected;
    std::function<OSStatus()> write;
  };
  // Each write must be refused with its own status. The first is the critical one: eight 0xAB
  // bytes have the size of a reference and must not be used as one.
  const std::vector<Case> cases = {
      {"pointer-sized bytes for a value", status::kUnspecified,
       [&] { return a->writeBytes(drv, control, cf::Bytes(8, 0xAB), true); }},
      {"other bytes for a value", status::kBadPropertySize,
       [&] { return a->writeBytes(drv, control, cf::Bytes(4, 0), true); }},
      {"a value for bytes", status::kUnspecified,
       [&] {
         return a->writeValue(usb, addr(selector::kPreferredStereoChannels, scope::kOutput),
                              cf::Value::data(cf::Bytes(8, 0)));
       }},
      {"bytes without a buffer", status::kIllegalOperation,
       [&] {
         return a->writeBytes(usb, addr(selector::kPreferredStereoChannels, scope::kOutput), {},
                              false);
       }},
      {"a value of the wrong kind", status::kUnsupportedFormat,
       [&] { return a->writeValue(drv, control, cf::Value::string("x")); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.write(), c.expected) << c.what;

  // Two 32-bit channel numbers, 3 at offset 0 and 4 at offset 4. Reading them back through b shows
  // that the write reached the shared world.
  cf::Bytes pair(8);
  setAt<std::uint32_t>(pair, 0, 3);
  setAt<std::uint32_t>(pair, 4, 4);
  ASSERT_EQ(
      a->writeBytes(usb, addr(selector::kPreferredStereoChannels, scope::kOutput), pair, true), 0);
  EXPECT_EQ(readRaw(*b, usb, addr(selector::kPreferredStereoChannels, scope::kOutput)), pair);
}

TEST_F(SimAudioSession, TapsAndAggregatesGoWithTheirSession) {
  ObjectID tap = 0, aggregate = 0;
  ASSERT_EQ(a->createProcessTap(cf::Value::dictionary({{"uuid", cf::Value::string("t-1")}}), tap),
            0);
  ASSERT_EQ(
      a->createAggregateDevice(cf::Value::dictionary({{"uid", cf::Value::string("com.example.agg")},
                                                      {"name", cf::Value::string("Aggregate")}}),
                               aggregate),
      0);
  // Proves that the aggregate existed, so the 0 after closing means it was removed.
  ASSERT_NE(model->deviceId("com.example.agg"), 0u);
  a.reset();
  EXPECT_EQ(model->deviceId("com.example.agg"), 0u);
  EXPECT_FALSE(b->hasProperty(tap, addr(selector::kTapDescription)));
}

TEST_F(SimAudioSession, HogModeAdmitsOnlyTheHoldingPid) {
  // 700 is a's pid. Both clients may still create procedures; only starting is refused to b.
  ASSERT_TRUE(model->setHogMode(kUsb, 700));
  Counter counter;
  IOProcID ia = 0, ib = 0;
  ASSERT_EQ(a->createIOProc(dev(kUsb), &countingProc, &counter, ia), 0);
  ASSERT_EQ(b->createIOProc(dev(kUsb), &countingProc, &counter, ib), 0);
  EXPECT_EQ(b->startDevice(dev(kUsb), ib), status::kPermissions);
  EXPECT_EQ(a->startDevice(dev(kUsb), ia), 0);
  // Stopped here because the counter dies with this test body, while a lives on until TearDown.
  EXPECT_EQ(a->stopDevice(dev(kUsb), ia), 0);
}

TEST(SimAudioSessionScenario, ReportedRunningOverridesWhatTheProcessPlays) {
  // The process has an output device, so it would count as running, but reportedRunning replaces
  // that general flag with 0. The output flag still follows the device list and reads 1.
  const auto s = parseScenario(
      R"({"devices": [{"uid": "spk", "outputStreams": [{"channels": 2}]}],
          "processes": [{"pid": 900, "bundleId": "com.example.odd", "output": ["spk"],
                         "reportedRunning": 0}]})");
  ASSERT_TRUE(s) << s.error();
  Model m(*s);
  const ObjectID p = m.processObject(900);
  EXPECT_EQ(read<std::uint32_t>(m, p, addr(selector::kProcessRunning)), 0u);
  EXPECT_EQ(read<std::uint32_t>(m, p, addr(selector::kProcessRunningOutput)), 1u);
  // A string is a parse error here, not something converted to a flag.
  EXPECT_FALSE(parseScenario(R"({"processes": [{"pid": 9, "reportedRunning": "yes"}]})"));
}

}  // namespace
}  // namespace ostrel::simaudio::testing
