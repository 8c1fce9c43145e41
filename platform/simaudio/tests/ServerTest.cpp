// simaudiod and its clients as separate processes: values travel typed, client
// processes see each other's changes, a player is listed while it lives, the
// control tool reaches listeners, and neither a hung or absent server nor a
// hostile peer hangs a client or brings the server down.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/simaudio/DriverEngine.h"
#include "platform/simaudio/Protocol.h"
#include "platform/simaudio/Server.h"
#include "platform/simaudio/testing/CycleCounter.h"
#include "platform/simaudio/testing/ServerFixture.h"
#include "platform/simaudio/tests/Helpers.h"

namespace ostrel::simaudio::testing {
namespace {

using namespace std::chrono_literals;

// The build passes the paths of the three programs as macros; the tests start them as real
// processes.
const std::string kDaemon = CORVALE_SIMAUDIOD;
const std::string kCtl = CORVALE_SIMAUDIOCTL;
const std::string kProbe = CORVALE_SIMAUDIO_PROBE;

// A client of the test's own server; a call gives up after `timeout` (by
// default only when nothing answers for long: a loaded machine may take the
// production limit for a connection's first call).
std::shared_ptr<Hal> clientOf(const std::string& socket,
                              std::chrono::milliseconds timeout = 30s) {
  // The bundle identifier set here is the one the process list and the state output are later
  // searched for, so changing it breaks those checks.
  ClientOptions options;
  options.socketPath = socket;
  options.bundleId = "com.example.test";
  options.timeout = timeout;
  return connectToServer(options);
}

// Reads the device list, then one uid per device. The result is 0 when nothing matches, and
// callers use that as the sign that a device is unplugged or that the server gave no usable list.
ObjectID deviceByUid(Hal& hal, const std::string& uid) {
  for (ObjectID id : readList(hal, kSystemObject, addr(selector::kDevices)))
    if (readString(hal, id, addr(selector::kUid)) == uid) return id;
  return 0;
}

// Searches the server's process objects by pid. An empty result is an expected answer, which the
// tests use to see that a process has left the list.
std::optional<ObjectID> processOfPid(Hal& hal, std::int32_t pid) {
  for (ObjectID id : readList(hal, kSystemObject, addr(selector::kProcesses)))
    if (read<std::int32_t>(hal, id, addr(selector::kProcessPid)) == pid) return id;
  return std::nullopt;
}

// A copy of the probe inside an application bundle with the given identifier.
std::string bundledProbe(const TempRoot& place, const std::string& bundleId) {
  // The identifier goes into Contents/Info.plist and the program into Contents/MacOS, the standard
  // bundle layout, so a process started from the copy can be known by the bundle it lies in
  // instead of by a name it states itself.
  const std::filesystem::path contents =
      std::filesystem::path(place.path()) / "Probe.app" / "Contents";
  std::filesystem::create_directories(contents / "MacOS");
  std::ofstream(contents / "Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                            "<plist version=\"1.0\"><dict>\n"
                                            "<key>CFBundleIdentifier</key><string>"
                                         << bundleId
                                         << "</string>\n"
                                            "<key>CFBundleExecutable</key><string>probe</string>\n"
                                            "</dict></plist>\n";
  const std::filesystem::path exe = contents / "MacOS" / "probe";
  // Overwriting lets a second call for the same place succeed, with a new identifier in the plist.
  std::filesystem::copy_file(kProbe, exe, std::filesystem::copy_options::overwrite_existing);
  return exe.string();
}

// Gives each test its own root folder and its own running server, so changes made by one test
// can't be seen by the next. Clients are made inside the test bodies and are therefore gone before
// the server is stopped and before the members are destroyed.
class SimAudioServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure during set-up makes GoogleTest skip the test body, so the tests may take a
    // running server for granted.
    ASSERT_FALSE(root.path().empty());
    ASSERT_TRUE(daemon.start(kDaemon, root)) << daemon.errorOutput();
  }
  void TearDown() override {
    // The exit status is part of every test: a server that crashed or was ended by a signal fails
    // here even if all earlier checks passed. A test that stops the server itself has to start it
    // again.
    EXPECT_EQ(daemon.stop(), 0) << "the server did not end cleanly\n" << daemon.errorOutput();
  }
  std::vector<std::string> env() const {
    return {std::string(kSystemRootVariable) + "=" + root.path()};
  }
  Result ctl(std::vector<std::string> args) {
    // The root goes in front of the command, so the tool talks to this test's server. The
    // arguments are taken by value, which leaves the caller's list unchanged.
    args.insert(args.begin(), {"--root", root.path()});
    return run(kCtl, args);
  }
  nlohmann::json state() {
    const Result r = ctl({"--json", "state"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With exceptions switched off, text that is not JSON gives a discarded value instead of a
    // throw, and the caller's own checks then fail.
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  // Waits until the hang switch holds `n` calls (the server's own count).
  bool waitForHeldCalls(std::size_t n) {
    return eventually(
        [&] {
          // The question goes over the control channel because control requests are still answered
          // while the hang switch holds hardware calls.
          const ControlReply reply = sendControl(daemon.socket(), R"({"op":"state"})", 5s);
          const nlohmann::json s = nlohmann::json::parse(reply.text, nullptr, false);
          // The type is checked before value() is called, since value() throws on anything but an
          // object; an unreadable reply just counts as not yet.
          return reply.done && s.is_object() && s.value("heldCalls", std::size_t{0}) == n;
        },
        30s);
  }
  // Listeners keep a bare pointer to their recorder. A deque doesn't move its elements when one is
  // added at the end, so the references given out earlier stay valid.
  Recorder& recorder() { return recorders_.emplace_back(); }

  TempRoot root;
  Daemon daemon;
  std::deque<Recorder> recorders_;  // outlive every client
};

TEST_F(SimAudioServer, ValuesTravelTypedAndTheDriverRunsInRealTime) {
  EXPECT_TRUE(std::filesystem::exists(root.path() +
                                      "/Library/Audio/Plug-Ins/HAL/Corvale.driver/Contents/"
                                      "Info.plist"));
  // Taken before the client exists and compared once its block has ended, so references held by
  // the client, by its reads or by the values written all have to be gone.
  const std::int64_t live = cf::Value::liveObjects();
  {
    auto hal = clientOf(daemon.socket());
    const ObjectID usb = deviceByUid(*hal, kUsb);
    ASSERT_NE(usb, 0u);
    EXPECT_EQ(readString(*hal, usb, addr(selector::kName)), "Studio 8");
    EXPECT_EQ(read<double>(*hal, usb, addr(selector::kNominalSampleRate)), 48000.0);
    EXPECT_EQ(read<double>(*hal, usb, addr(selector::kNominalSampleRate)), 48000.0);
    bool settable = false;
    ASSERT_EQ(hal->isPropertySettable(usb, addr(selector::kNominalSampleRate), settable), 0);
    EXPECT_TRUE(settable);
    EXPECT_FALSE(hal->hasProperty(usb, addr(fourCC("nope"))));
    // Eight bytes is the size of one reference, so the size is right and only the object is wrong.
    // After the failure the output must still be null, or a caller could release something it
    // never received.
    std::uint32_t nameSize = 8;
    const void* nameRef = nullptr;
    EXPECT_EQ(hal->getPropertyData(9999, addr(selector::kName), 0, nullptr, nameSize, &nameRef),
              status::kBadObject);
    EXPECT_EQ(nameRef, nullptr);

    // A short read of a list returns whole items, never more than the buffer.
    std::uint32_t size = 4;
    // There is room for two ids but the call is told of four bytes. The second entry holds a
    // marker that must survive, which shows that nothing was written past the stated size.
    ObjectID first[2] = {0, 0xEEEEEEEE};
    ASSERT_EQ(
        hal->getPropertyData(kSystemObject, addr(selector::kDevices), 0, nullptr, size, first), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(first[1], 0xEEEEEEEE);

    // An eight-byte raw write is bytes; an eight-byte value write is a reference.
    const std::uint32_t pair[2] = {3, 4};
    ASSERT_EQ(hal->setPropertyData(usb, addr(selector::kPreferredStereoChannels, scope::kOutput), 8,
                                   pair),
              0);
    EXPECT_EQ(readRaw(*hal, usb, addr(selector::kPreferredStereoChannels, scope::kOutput)),
              (cf::Bytes{3, 0, 0, 0, 4, 0, 0, 0}));

    const ObjectID drv = deviceByUid(*hal, kDriverDeviceUid);
    ASSERT_NE(drv, 0u);
    // The record starts as zeros, so fields not set below are 0 and the uid text at offset 24 ends
    // at the first zero after it. The next field starts at 280, which leaves 256 bytes for the
    // text.
    cf::Bytes control(292, 0);  // an engine control record
    setAt<std::uint32_t>(control, 0, 3);
    setAt<std::uint32_t>(control, 4, 1);  // enabled
    setAt<std::uint32_t>(control, 8, 1);
    setAt<std::uint32_t>(control, 12, 2);
    std::memcpy(control.data() + 24, kSpeakers, std::strlen(kSpeakers));
    setAt<float>(control, 280, 1.0f);
    setAt<std::uint32_t>(control, 288, 7);
    ASSERT_EQ(writeRef(*hal, drv, addr(selector::kDriverEngineControl), cf::Value::data(control)),
              0);
    // The whole record is compared, so a field that was moved, dropped or normalised on the way
    // would show.
    EXPECT_EQ(readData(*hal, drv, addr(selector::kDriverEngineControl)), control);
    // Statistics counters advance by themselves while the engine is enabled.
    const std::uint64_t cycles =
        at<std::uint64_t>(readData(*hal, drv, addr(selector::kDriverEngineStats)), 56);
    // The counter has to rise by at least three with no further write from here, so a single late
    // update is not enough to pass.
    EXPECT_TRUE(eventually([&] {
      return at<std::uint64_t>(readData(*hal, drv, addr(selector::kDriverEngineStats)), 56) >
             cycles + 2;
    }));

    // Taps and aggregates travel as property lists.
    ObjectID aggregate = 0;
    // Creating the device sends a dictionary to the server, and reading the uid back shows that
    // its entries arrived as typed values.
    ASSERT_EQ(hal->createAggregateDevice(
                  cf::Value::dictionary({{"uid", cf::Value::string("com.example.agg")},
                                         {"name", cf::Value::string("Aggregate")}}),
                  aggregate),
              0);
    EXPECT_EQ(readString(*hal, aggregate, addr(selector::kUid)), "com.example.agg");
    EXPECT_EQ(hal->destroyAggregateDevice(aggregate), 0);
  }
  EXPECT_EQ(cf::Value::liveObjects(), live) << "value references leaked";
}

// simaudiod runs for as long as its clients do: it keeps no record per call.
TEST_F(SimAudioServer, ServerKeepsNoRecordOfItsClientsCalls) {
  auto hal = clientOf(daemon.socket());
  ASSERT_TRUE(hal);
  const ObjectID usb = deviceByUid(*hal, kUsb);
  ASSERT_NE(usb, 0u);
  // Two hundred calls make a log easy to see: if the server recorded each one, the count below
  // would be at least 200 and not 0.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(hal->hasProperty(usb, addr(selector::kUid)));
  const nlohmann::json s = state();
  // The key is checked first because indexing a constant JSON object with a missing key is
  // undefined in this library.
  ASSERT_TRUE(s.contains("loggedCalls")) << s.dump();
  EXPECT_EQ(s["loggedCalls"], 0) << s.dump();
}

TEST_F(SimAudioServer, TwoClientProcessesSeeEachOthersDefaultOutputChange) {
  Child listener;
  ASSERT_TRUE(listener.start(kProbe, {"listen", "dOut"}, env()));
  // The probe prints this line when it is listening. Without the wait, the change below could come
  // before its listener is in place and would never be heard.
  ASSERT_EQ(listener.readLine(), "ready");
  auto hal = clientOf(daemon.socket());
  const ObjectID usb = deviceByUid(*hal, kUsb);
  const ObjectID display = deviceByUid(*hal, kDisplay);
  Recorder& rec = recorder();
  ASSERT_EQ(hal->addPropertyListener(kSystemObject, addr(selector::kDefaultOutput), &Recorder::proc,
                                     &rec),
            0);

  const Result setter = run(kProbe, {"set-default", kUsb}, env());
  ASSERT_EQ(setter.status, 0) << setter.out << setter.err;
  EXPECT_EQ(listener.readLine(), "heard dOut");
  // The probe prints the id it read, and it matches the id this process found by uid: object ids
  // belong to the server and are the same for every client.
  EXPECT_EQ(listener.readLine(), "value " + std::to_string(usb));
  EXPECT_EQ(listener.wait(), 0);
  ASSERT_TRUE(rec.waitFor(kSystemObject, selector::kDefaultOutput));
  // The listener is called on a thread other than the one that registered it, so it must not count
  // on running in step with the test.
  EXPECT_NE(rec.batches().front().thread, std::this_thread::get_id());

  // And the other way: this process sets, another hears.
  Child other;
  ASSERT_TRUE(other.start(kProbe, {"listen", "dOut"}, env()));
  ASSERT_EQ(other.readLine(), "ready");
  // The other process has just made the USB device the default, so choosing the display is a real
  // change and not a repeat of the current value.
  ASSERT_EQ(write<ObjectID>(*hal, kSystemObject, addr(selector::kDefaultOutput), display), 0);
  EXPECT_EQ(other.readLine(), "heard dOut");
  EXPECT_EQ(other.readLine(), "value " + std::to_string(display));
  // A listener is identified by object, address, procedure and client pointer together; all four
  // have to match the registration.
  ASSERT_EQ(hal->removePropertyListener(kSystemObject, addr(selector::kDefaultOutput),
                                        &Recorder::proc, &rec),
            0);
}

TEST_F(SimAudioServer, PlayingClientIsListedWithItsBundleUntilItDies) {
  auto hal = clientOf(daemon.socket());
  Recorder& rec = recorder();
  ASSERT_EQ(
      hal->addPropertyListener(kSystemObject, addr(selector::kProcesses), &Recorder::proc, &rec),
      0);
  TempRoot place;
  Child player;
  ASSERT_TRUE(player.start(bundledProbe(place, "com.example.player"), {"play", kUsb}, env()));
  // Waiting for this line means the player has connected and started, so the list read next can be
  // expected to hold it.
  ASSERT_EQ(player.readLine(), "playing 0");
  const std::optional<ObjectID> p = processOfPid(*hal, player.pid());
  ASSERT_TRUE(p) << "the server lists the player under its real pid";
  EXPECT_EQ(readString(*hal, *p, addr(selector::kProcessBundleId)), "com.example.player");
  EXPECT_EQ(read<std::uint32_t>(*hal, *p, addr(selector::kProcessRunningOutput)), 1u);
  EXPECT_EQ(readList(*hal, *p, addr(selector::kProcessDevices, scope::kOutput)),
            std::vector<ObjectID>{deviceByUid(*hal, kUsb)});
  // The test's own client is listed too, idle.
  const std::optional<ObjectID> self = processOfPid(*hal, ::getpid());
  ASSERT_TRUE(self);
  // Being connected is enough to be listed; running is a separate property and stays 0 for a
  // client that plays nothing.
  EXPECT_EQ(read<std::uint32_t>(*hal, *self, addr(selector::kProcessRunning)), 0u);
  EXPECT_EQ(readString(*hal, *self, addr(selector::kProcessBundleId)), "com.example.test");

  const nlohmann::json s = state();
  const auto entry =
      std::find_if(s["processes"].begin(), s["processes"].end(),
                   [&](const nlohmann::json& e) { return e["pid"] == player.pid(); });
  ASSERT_NE(entry, s["processes"].end());
  EXPECT_EQ((*entry)["client"], true);
  EXPECT_EQ((*entry)["output"], nlohmann::json::array({kUsb}));

  // The player's arrival was also a change of the process list. Clearing the record makes sure
  // that the wait below is met by its departure.
  rec.clear();
  const pid_t gone = player.pid();
  // SIGKILL gives the player no chance to stop its device or say goodbye, so the server has to
  // notice the end of the process by itself.
  player.signal(SIGKILL);
  player.wait();
  ASSERT_TRUE(rec.waitFor(kSystemObject, selector::kProcesses));
  EXPECT_TRUE(eventually([&] { return !processOfPid(*hal, gone); }));
}

// Shared between the I/O thread, which fills it, and the test, which reads it while cycles go on.
// The atomics may be read at any time; the thread id and the buffer figures belong together and
// are guarded by the mutex.
struct IoLog {
  std::atomic<int> calls{0};
  std::atomic<bool> sound{false};
  std::atomic<bool> stopped{false};
  std::atomic<int> callsAfterStop{0};
  std::mutex mu;
  std::thread::id thread;
  std::uint32_t outCount = 0, outChannels = 0, outBytes = 0, inCount = 0;
};

OSStatus logIo(ObjectID, const TimeStamp*, const BufferList* input, const TimeStamp*,
               BufferList* output, const TimeStamp*, void* client) {
  auto* log = static_cast<IoLog*>(client);
  // Checked on entry, so only calls that begin after the test has set the flag are counted as
  // late.
  if (log->stopped) ++log->callsAfterStop;
  {
    std::lock_guard lk(log->mu);
    log->thread = std::this_thread::get_id();
    log->outCount = output->count;
    log->inCount = input->count;
    if (output->count > 0) {
      log->outChannels = output->buffers[0].channels;
      log->outBytes = output->buffers[0].byteSize;
    }
  }
  for (std::uint32_t i = 0; i < output->count; ++i) {
    auto* samples = static_cast<float*>(output->buffers[i].data);
    // Samples are four-byte floats, so the byte size divided by 4 gives the number of samples for
    // all channels of the buffer.
    for (std::uint32_t k = 0; k < output->buffers[i].byteSize / 4; ++k)
      samples[k] = log->sound ? 0.1f : 0.0f;
  }
  // Counted last, so a test that sees the number rise knows that the figures and the samples of
  // that call are already in place.
  ++log->calls;
  return 0;
}

// Follows one procedure through its whole life: created, started, heard as silence and then as
// signal, stopped, started again, and finally ended from the server's side by unplugging its
// device.
TEST_F(SimAudioServer, IoProcedureRunsHereWhileTheServerListsItsClientAsPlaying) {
  auto hal = clientOf(daemon.socket());
  const ObjectID drv = deviceByUid(*hal, kDriverDeviceUid);
  IoLog log;
  IOProcID id = 0;
  ASSERT_EQ(hal->createIOProc(drv, &logIo, &log, id), 0);
  ASSERT_EQ(hal->startDevice(drv, id), 0);
  ASSERT_TRUE(eventually([&] { return log.calls > 1; }));
  {
    std::lock_guard lk(log.mu);
    EXPECT_NE(log.thread, std::this_thread::get_id());
    EXPECT_EQ(log.outCount, 1u);
    EXPECT_EQ(log.outChannels, 2u);
    // 512 frames of 2 channels with 4 bytes each make 4096 bytes, which shows that the channels
    // share one interleaved buffer.
    EXPECT_EQ(log.outBytes, 512u * 2 * 4);
    EXPECT_EQ(log.inCount, 0u);
  }
  const std::optional<ObjectID> self = processOfPid(*hal, ::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(read<std::uint32_t>(*hal, *self, addr(selector::kProcessRunningOutput)), 1u);
  EXPECT_EQ(readList(*hal, *self, addr(selector::kProcessDevices, scope::kOutput)),
            std::vector<ObjectID>{drv});

  // The driver hears whether this client sends sound: 1 silence, 2 signal.
  auto writerSlot = [&](std::uint8_t mark) {
    const cf::Bytes activity = readData(*hal, drv, addr(selector::kDriverSourceActivity));
    // The size is checked before the iterators are formed, so a short or empty answer gives false.
    // Bytes 8 to 23 are sixteen one-byte slots; the mark may be in any of them, as the test
    // doesn't depend on which slot this client was given.
    return activity.size() > 24 &&
           std::find(activity.begin() + 8, activity.begin() + 24, mark) != activity.begin() + 24;
  };
  EXPECT_TRUE(eventually([&] { return writerSlot(1); }));
  // From now on the procedure writes 0.1 instead of 0, with nothing restarted: the mark in the
  // activity data has to follow the samples themselves.
  log.sound = true;
  EXPECT_TRUE(eventually([&] { return writerSlot(2); }));

  ASSERT_EQ(hal->stopDevice(drv, id), 0);
  // Set only after stopDevice has returned. A call that begins later would therefore break the
  // rule that a stopped procedure is not called again.
  log.stopped = true;
  EXPECT_EQ(read<std::uint32_t>(*hal, *self, addr(selector::kProcessRunningOutput)), 0u);
  {
    // Another procedure on the device: once it ran a few cycles, so would have the stopped one.
    CycleCounter<Hal> witness(*hal, drv);
    ASSERT_TRUE(witness.started());
    ASSERT_TRUE(witness.waitForMore(3));
  }
  EXPECT_EQ(log.callsAfterStop.load(), 0);

  // Started again, it ends when the server ends it: its device went away.
  log.stopped = false;
  ASSERT_EQ(hal->startDevice(drv, id), 0);
  ASSERT_TRUE(eventually([&] { return log.calls > 0; }));
  // The speakers' cycles are as long as the driver's and go on after the unplug.
  CycleCounter<Hal> witness(*hal, deviceByUid(*hal, kSpeakers));
  ASSERT_TRUE(witness.started());
  ASSERT_EQ(ctl({"unplug", kDriverDeviceUid}).status, 0);
  // The server's word of the end arrives when it does; from then on three of
  // the speakers' cycles pass without a call of the procedure.
  EXPECT_TRUE(eventually([&] {
    // The count is taken anew on each try. A call that still comes in during the three cycles only
    // makes this try fail, and the next one starts from the higher number.
    const int before = log.calls;
    return witness.waitForMore(3) && log.calls == before;
  }));
  // The device is gone, so destroying the procedure is answered with an error about the device,
  // even though the procedure's id was valid before.
  EXPECT_EQ(hal->destroyIOProc(drv, id), status::kBadDevice);
}

// The I/O thread sleeps until a procedure's next cycle while another thread
// stops and destroys it; the wait must not read the procedure's freed entry.
TEST_F(SimAudioServer, IoProcedureStoppedAndDestroyedWhileItsCycleIsDueManyTimes) {
  auto hal = clientOf(daemon.socket());
  const ObjectID drv = deviceByUid(*hal, kDriverDeviceUid);
  ASSERT_NE(drv, 0u);
  IoLog log;
  // Creates and frees 150 procedures in quick succession, all with the same log, so that many
  // entries disappear while the I/O thread may be waiting on them.
  for (int round = 0; round < 150; ++round) {
    IOProcID id = 0;
    ASSERT_EQ(hal->createIOProc(drv, &logIo, &log, id), 0) << "round " << round;
    ASSERT_EQ(hal->startDevice(drv, id), 0) << "round " << round;
    // Every third round, 50 in all, lets a millisecond pass, so some procedures are stopped after
    // the I/O thread had time to pick them up and others right after their start.
    if (round % 3 == 0) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(hal->stopDevice(drv, id), 0) << "round " << round;
    ASSERT_EQ(hal->destroyIOProc(drv, id), 0) << "round " << round;
  }
  {
    // A procedure started now runs only after the I/O thread woke from its
    // wait for the freed ones.
    CycleCounter<Hal> witness(*hal, drv);
    ASSERT_TRUE(witness.started());
    ASSERT_TRUE(witness.waitForMore(2));
  }
  const std::optional<ObjectID> self = processOfPid(*hal, ::getpid());
  ASSERT_TRUE(self);
  // The witness's block has ended too, so nothing of this client should be running; a start that
  // was not matched by its stop would leave the value at 1.
  EXPECT_EQ(read<std::uint32_t>(*hal, *self, addr(selector::kProcessRunningOutput)), 0u);
}

TEST_F(SimAudioServer, ControlToolChangesReachListeners) {
  auto hal = clientOf(daemon.socket());
  const ObjectID usb = deviceByUid(*hal, kUsb);
  const ObjectID speakers = deviceByUid(*hal, kSpeakers);
  // One command line, the object and address whose listeners must hear of it, and a check through
  // the client that the new value is really there.
  struct Case {
    std::vector<std::string> args;
    ObjectID object;
    PropertyAddress address;
    std::function<bool()> took;
  };
  // The order matters, since all cases share one server: the USB device becomes the system default
  // before it is unplugged, process 4242 plays before it is stopped, and the unplug comes before
  // the plug. The checks for the last two search by uid, because an id from before the unplug
  // can't be relied on.
  const std::vector<Case> cases = {
      {{"volume", kSpeakers, "0.25", "--element", "2"},
       speakers,
       addr(selector::kVolumeScalar, scope::kOutput, 2),
       [&] {
         return read<float>(*hal, speakers, addr(selector::kVolumeScalar, scope::kOutput, 2)) ==
                0.25f;
       }},
      {{"mute", kSpeakers, "on"},
       speakers,
       addr(selector::kMute, scope::kOutput),
       [&] {
         return read<std::uint32_t>(*hal, speakers, addr(selector::kMute, scope::kOutput)) == 1u;
       }},
      {{"default", kUsb, "--system"},
       kSystemObject,
       addr(selector::kDefaultSystemOutput),
       [&] {
         return read<ObjectID>(*hal, kSystemObject, addr(selector::kDefaultSystemOutput)) == usb;
       }},
      {{"play", "4242", kUsb, "--bundle", "com.example.music"},
       kSystemObject,
       addr(selector::kProcesses),
       [&] { return processOfPid(*hal, 4242).has_value(); }},
      {{"stop", "4242"},
       kSystemObject,
       addr(selector::kProcesses),
       [&] { return !processOfPid(*hal, 4242); }},
      {{"unplug", kUsb},
       kSystemObject,
       addr(selector::kDevices),
       [&] { return deviceByUid(*hal, kUsb) == 0; }},
      {{"plug", kUsb},
       kSystemObject,
       addr(selector::kDevices),
       [&] { return deviceByUid(*hal, kUsb) != 0; }},
      {{"restart"},
       kSystemObject,
       addr(selector::kServiceRestarted),
       [&] {
         return read<std::uint32_t>(*hal, kSystemObject, addr(selector::kServiceRestarted)) == 1u;
       }},
  };
  for (const Case& c : cases) {
    // Each case gets a new recorder, registered before the tool runs. Several cases listen to the
    // same address, and a notification left from an earlier one must not satisfy the wait.
    Recorder& rec = recorder();
    ASSERT_EQ(hal->addPropertyListener(c.object, c.address, &Recorder::proc, &rec), 0);
    const Result r = ctl(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(rec.waitFor(c.object, c.address.selector)) << c.args[0];
    EXPECT_TRUE(c.took()) << c.args[0];
    // Removed so that the changes made by later cases no longer reach this recorder.
    hal->removePropertyListener(c.object, c.address, &Recorder::proc, &rec);
  }
  const Result text = ctl({"state"});
  EXPECT_EQ(text.status, 0);
  // The system default left with the unplugged device and stayed where it went.
  EXPECT_NE(text.out.find("default system output: " + std::string(kSpeakers)), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("com.example.test  connected"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("driver: engine"), std::string::npos) << text.out;
}

TEST_F(SimAudioServer, StateShowsTheEngineControlsModes) {
  auto hal = clientOf(daemon.socket());
  const ObjectID drv = deviceByUid(*hal, kDriverDeviceUid);
  ASSERT_NE(drv, 0u);
  // Same record as in the first test, but with the mode fields set as well: mono at offset 16, the
  // bass mode at 20 and the balance at 284, after the 256 bytes for the uid and one float.
  cf::Bytes control(292, 0);
  setAt<std::uint32_t>(control, 0, 3);
  setAt<std::uint32_t>(control, 4, 1);
  setAt<std::uint32_t>(control, 8, 1);
  setAt<std::uint32_t>(control, 12, 2);
  setAt<std::uint32_t>(control, 16, 1);  // mono
  setAt<std::uint32_t>(control, 20, 2);  // bass night
  std::memcpy(control.data() + 24, kSpeakers, std::strlen(kSpeakers));
  setAt<float>(control, 280, 1.0f);
  setAt<float>(control, 284, -0.25f);
  setAt<std::uint32_t>(control, 288, 7);
  ASSERT_EQ(writeRef(*hal, drv, addr(selector::kDriverEngineControl), cf::Value::data(control)), 0);
  const nlohmann::json s = state();
  ASSERT_TRUE(s.contains("driver"));
  EXPECT_EQ(s["driver"]["mono"], true);
  EXPECT_EQ(s["driver"]["bassMode"], 2);
  // -0.25 is exact in binary, so it survives the way from float to JSON text and back to double
  // without rounding.
  EXPECT_DOUBLE_EQ(s["driver"]["balance"].get<double>(), -0.25);
  const Result text = ctl({"state"});
  EXPECT_NE(text.out.find("  mono on  bass night (2)  balance -0.25"), std::string::npos) << text.out;
  // The engine's state by name: running on the speakers.
  EXPECT_EQ(s["driver"]["state"], driver::kStateRunning);
  EXPECT_NE(text.out.find("driver: engine running (3)  enabled yes"), std::string::npos) << text.out;
}

TEST_F(SimAudioServer, ControlToolRefusalsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The status tells the kinds of refusal apart. 1 is for a proper command that can't be carried
  // out, such as an unknown device or a pid that isn't playing. 64 is for a command line that is
  // wrong in itself: a volume over 1, a command in the wrong case, a negative pid or no command.
  const std::vector<Case> cases = {
      {{"unplug", "no-such-device"}, 1},
      {{"volume", kDisplay, "0.5"}, 1},  // no native volume
      {{"stop", "31337"}, 1},
      {{"volume", kUsb, "1.5"}, 64},
      {{"Unplug", kUsb}, 64},
      {{"play", "-3", kUsb}, 64},
      {{}, 64},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ctl(c.args).status, c.status) << ::testing::PrintToString(c.args);
  TempRoot empty;
  // With no server behind the root, the same valid command ends with 2, so a script can tell an
  // absent server from a refusal.
  EXPECT_EQ(run(kCtl, {"--root", empty.path(), "state"}).status, 2);
}

TEST_F(SimAudioServer, SecondServerOnTheSameRootIsRefused) {
  // The running server's driver bundle is never written over by a refused one.
  const std::string infoPlist =
      root.path() + "/Library/Audio/Plug-Ins/HAL/Corvale.driver/Contents/Info.plist";
  ASSERT_TRUE(std::filesystem::exists(infoPlist));
  // The plist is replaced by a text no server would write. If the second server installed its
  // bundle before finding the first one, this text would be gone at the end of the test.
  std::ofstream(infoPlist, std::ios::trunc) << "the running server's";
  const Result second = run(kDaemon, {"--root", root.path()});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another server"), std::string::npos) << second.err;
  // The first server has to go on answering after the second one has given up.
  EXPECT_EQ(state()["scenario"], "default");
  std::ifstream in(infoPlist);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the running server's");
}

// Names of every entry under a folder, relative to it.
std::vector<std::string> entriesUnder(const std::string& folder) {
  // The entries are sorted because directory iteration has no fixed order, and two lists are
  // compared for equality. Only names are compared, not contents, and a folder counts as an entry
  // like a file.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    out.push_back(std::filesystem::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SimAudioServerStart, FailedStartLeavesNothingBehind) {
  // Something that is not a socket where the socket goes.
  TempRoot blocked;
  const std::string socketFolder = blocked.path() + "/private/var/run";
  std::filesystem::create_directories(socketFolder);
  std::ofstream(socketFolder + "/simaudiod.sock") << "a file";
  // Taken after the folders and the blocking file were made, so the comparison below finds both
  // things the failed start added and things it removed.
  const std::vector<std::string> before = entriesUnder(blocked.path());
  Result r = run(kDaemon, {"--root", blocked.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a socket"), std::string::npos) << r.err;
  EXPECT_EQ(entriesUnder(blocked.path()), before);

  // A socket path too long for the system, in folders made for it.
  TempRoot fresh;
  // 120 characters are already more than a Unix socket address holds, about 104 on macOS and 108
  // on Linux, whatever the length of the temporary folder in front of them.
  const std::string longSocket = fresh.path() + "/made/" + std::string(120, 's');
  r = run(kDaemon, {"--root", fresh.path(), "--socket", longSocket});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("too long"), std::string::npos) << r.err;
  // The "made" folder did not exist before, so a server that creates it on the way to the socket
  // has to remove it again when it fails.
  EXPECT_EQ(entriesUnder(fresh.path()), std::vector<std::string>{});
}

TEST(SimAudioServerStart, ScenarioFileThatIsNoRegularFileFailsAtOnce) {
  TempRoot root;
  const auto started = std::chrono::steady_clock::now();
  // The file never ends, so a server that tried to read it whole would not finish. The bound
  // checked below, 15 seconds, is under the 20 given here, so being cut off at that limit fails
  // the test as well.
  const Result r = run(kDaemon, {"--root", root.path(), "--scenario", "/dev/zero"}, {}, 20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
  EXPECT_EQ(entriesUnder(root.path()), std::vector<std::string>{});
}

TEST(SimAudioServerStart, HelpGoesToStandardOutputAndMistakesToStandardError) {
  for (const std::string& program : {kDaemon, kCtl}) {
    // The usage text starts with the bare program name, while the macros hold full paths.
    const std::string name = std::filesystem::path(program).filename();
    for (const char* help : {"--help", "-h"}) {
      const Result r = run(program, {help});
      EXPECT_EQ(r.status, 0) << name << " " << help;
      EXPECT_NE(r.out.find("usage: " + name), std::string::npos) << name << ": " << r.out;
      EXPECT_EQ(r.err, "") << name;
    }
    const Result wrong = run(program, {"--no-such-option"});
    EXPECT_EQ(wrong.status, 64) << name;
    // Nothing may go to standard output on a mistake, so a script that reads the tool's output
    // never takes usage text for an answer.
    EXPECT_EQ(wrong.out, "") << name;
    EXPECT_NE(wrong.err.find("--no-such-option"), std::string::npos) << name << ": " << wrong.err;
    EXPECT_NE(wrong.err.find("usage: " + name), std::string::npos) << name << ": " << wrong.err;
  }
  // An option that is known but lacks its value is a usage error too, and the message has to name
  // the option.
  const Result missingValue = run(kDaemon, {"--root"});
  EXPECT_EQ(missingValue.status, 64);
  EXPECT_NE(missingValue.err.find("--root"), std::string::npos) << missingValue.err;
}

// A request over the control limit is refused here as too large, not
// reported as a server that does not answer.
TEST_F(SimAudioServer, ControlRequestOverTheLimitIsTooLarge) {
  const Result r = ctl({"unplug", std::string(70000, 'u')});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("too large"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("no audio server"), std::string::npos) << r.err;
  // The same limit is checked in the function beneath the tool. tooLarge without reached means the
  // request was refused on this side, before any server was contacted.
  const ControlReply reply =
      sendControl(daemon.socket(), R"({"op":"unplug","uid":")" + std::string(70000, 'u') + "\"}");
  EXPECT_TRUE(reply.tooLarge);
  EXPECT_FALSE(reply.reached);
  EXPECT_TRUE(daemon.running());
}

TEST_F(SimAudioServer, HungServerFailsEveryCallWithinTheTimeLimit) {
  auto hal = clientOf(daemon.socket(), 300ms);
  Recorder& rec = recorder();
  // The first call also connects: on a loaded machine it may need another try.
  ASSERT_TRUE(eventually([&] {
    return hal->addPropertyListener(kSystemObject, addr(selector::kServiceRestarted),
                                    &Recorder::proc, &rec) == 0;
  }));
  // The suspended process keeps its socket open, so nothing tells the client that the server is
  // gone. Only the client's own time limit can end the calls below.
  ASSERT_TRUE(daemon.suspend());
  const auto begin = std::chrono::steady_clock::now();
  // This call has no status to return, so the time-out shows as a plain false; the calls after it
  // report kNotRunning.
  EXPECT_FALSE(hal->hasProperty(kSystemObject, addr(selector::kDevices)));
  std::uint32_t size = 0;
  EXPECT_EQ(hal->getPropertyDataSize(kSystemObject, addr(selector::kDevices), 0, nullptr, size),
            status::kNotRunning);
  ObjectID id = 0;
  // The size is both input and output, so it is set again instead of trusting what the failed call
  // before left in it.
  size = 4;
  EXPECT_EQ(
      hal->getPropertyData(kSystemObject, addr(selector::kDefaultOutput), 0, nullptr, size, &id),
      status::kNotRunning);
  // Generous: only a hang would reach it.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  // The server has to run again not only for the checks below but also for tear-down, which
  // expects it to end cleanly.
  daemon.signal(SIGCONT);
  // The next call finds the server again; the system object's listeners hear a restart.
  EXPECT_TRUE(eventually([&] { return deviceByUid(*hal, kUsb) != 0; }));
  EXPECT_TRUE(rec.waitFor(kSystemObject, selector::kServiceRestarted));
}

TEST_F(SimAudioServer, HangSwitchHoldsEveryCallUntilReleased) {
  // Two clients differ only in patience: one gives up after 300 ms, the other waits long enough
  // for the release to reach it.
  auto quick = clientOf(daemon.socket(), 300ms);
  auto patient = clientOf(daemon.socket(), 30s);
  // This call also connects the client before the switch is set, so the call made by the thread
  // below is an ordinary one on an open connection.
  ASSERT_NE(deviceByUid(*patient, kUsb), 0u);
  ASSERT_EQ(ctl({"hang"}).status, 0);
  // A held call gets its real answer once released.
  // The answer crosses threads through an atomic: the socket's ordering is
  // invisible to the race detector.
  std::atomic<ObjectID> held{0};
  std::thread caller([&] {
    ObjectID answer = 0;
    std::uint32_t size = sizeof answer;
    (void)patient->getPropertyData(kSystemObject, addr(selector::kDefaultOutput), 0, nullptr, size,
                                   &answer);
    held = answer;
  });
  // Waits for the server's own count, because the thread having started doesn't mean its call has
  // arrived; releasing earlier would test nothing.
  EXPECT_TRUE(waitForHeldCalls(1));
  // A caller with a short limit gives up; control requests still answer.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(quick->hasProperty(kSystemObject, addr(selector::kDevices)));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  EXPECT_EQ(state()["scenario"], "default");
  // Still 0, so the patient call was neither answered nor dropped while the other client gave up
  // and the control request went through.
  EXPECT_EQ(held.load(), 0u);
  EXPECT_EQ(ctl({"release"}).status, 0);
  caller.join();
  // The answer is the real default output and not an error, so the held call was carried out after
  // the release.
  EXPECT_EQ(held.load(), deviceByUid(*patient, kSpeakers));
  EXPECT_TRUE(eventually([&] { return deviceByUid(*quick, kUsb) != 0; }));
  // The switch takes no argument; an extra word is a usage error and must not hang the server
  // again.
  EXPECT_EQ(ctl({"hang", "now"}).status, 64);
}

// The server stops at once even while the hang switch holds a call.
TEST_F(SimAudioServer, StopsWhileACallIsHeld) {
  auto patient = clientOf(daemon.socket(), 30s);
  ASSERT_EQ(ctl({"hang"}).status, 0);
  std::thread caller([&] { (void)patient->hasProperty(kSystemObject, addr(selector::kDevices)); });
  EXPECT_TRUE(waitForHeldCalls(1));
  // Stopping must neither wait for the held call nor depend on a release, since none is sent here.
  EXPECT_EQ(daemon.stop(), 0);
  // The thread ends because the server closed the connection under its call; the client's own
  // limit of 30 seconds is the last resort.
  caller.join();
  // Tear-down stops the server and expects status 0, so there has to be one running again.
  ASSERT_TRUE(daemon.start(kDaemon, root)) << daemon.errorOutput();
}

// Sends one malformed message per connection and expects that connection to be closed while the
// server goes on. The messages are built by hand because the normal client would never produce
// them.
TEST_F(SimAudioServer, HostileMessagesCloseOnlyTheirConnection) {
  // A message starts with 12 bytes: type, payload length and id, four bytes each. The length is
  // stated freely here, so it can disagree with what really follows.
  auto header = [](std::uint32_t type, std::uint32_t length, std::uint32_t id = 1) {
    cf::Bytes b(12);
    std::memcpy(b.data(), &type, 4);
    std::memcpy(b.data() + 4, &length, 4);
    std::memcpy(b.data() + 8, &id, 4);
    return b;
  };
  auto message = [&](wire::Type type, const wire::Writer& w) { return *w.finish(type, 7); };
  wire::Writer hello;
  hello.u32(wire::kVersion).u32(0).text("com.example.hostile");
  const cf::Bytes greeting = message(wire::Type::Hello, hello);
  // Puts a valid greeting in front, so the server gets past the hello and it is the bad message
  // itself that makes it close the connection.
  auto afterHello = [&](cf::Bytes tail) {
    cf::Bytes b = greeting;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Holds the object and the selector only; the rest of the address is missing, so the message
  // ends in the middle of a field.
  wire::Writer shortGet;
  shortGet.u32(1).u32(selector::kDevices);
  // The value claims to be a property list of 8 bytes, and those bytes are just the signature of
  // the binary format, with no content after it.
  wire::Writer badValue;
  badValue.u32(1).address(addr(selector::kDefaultOutput)).u8(2).u8(1).u8(1).u32(8);
  for (char c : std::string("bplist00")) badValue.u8(std::uint8_t(c));
  // States a length of 0xFFFFFF, or 16,777,215 bytes, and sends none of them. The server must
  // compare the length with what the message holds before it reads or allocates.
  wire::Writer lyingBytes;
  lyingBytes.u32(1).address(addr(selector::kDefaultOutput)).u8(1).u8(1).u32(0xFFFFFF);
  // Asks for as many bytes as a whole payload may have, which leaves no room in the reply for
  // anything else.
  wire::Writer hugeRead;
  hugeRead.u32(1).address(addr(selector::kDevices)).u32(0).u32(wire::kMaxPayload).u8(1);
  wire::Writer badHello;
  badHello.u32(99).u32(0).text("x");
  // The stated count and the number of addresses written are separate, so a message can lie: 3 and
  // 2 announce three properties and deliver two. One object is given for all of them.
  auto readSeveral = [](std::uint32_t count, std::uint32_t listed) {
    wire::Writer w;
    w.u32(1).u32(count);
    for (std::uint32_t i = 0; i < listed; ++i) w.address(addr(selector::kDevices));
    return w;
  };
  // Like the one above, but with an object in front of each address, which gives the server a
  // second parser to check.
  auto readEach = [](std::uint32_t count, std::uint32_t listed) {
    wire::Writer w;
    w.u32(count);
    for (std::uint32_t i = 0; i < listed; ++i) w.u32(1).address(addr(selector::kDevices));
    return w;
  };

  struct Case {
    const char* what;
    cf::Bytes bytes;
  };
  // The two headers without a body must be refused on the header alone. The call before the hello
  // has a payload of the stated 16 bytes, so only its place in the order is wrong. The counts are
  // tried just past both ends of the allowed range, 0 and one over the maximum.
  const std::vector<Case> cases = {
      {"an unknown type", header(77, 0)},
      {"a length over the bound", header(2, wire::kMaxPayload + 1)},
      {"a hardware call before the hello",
       [&] {
         cf::Bytes b = header(std::uint32_t(wire::Type::HasProperty), 16);
         b.resize(b.size() + 16, 0);
         return b;
       }()},
      {"another version's hello", message(wire::Type::Hello, badHello)},
      {"a truncated call", afterHello(message(wire::Type::Get, shortGet))},
      {"a property list that is not one", afterHello(message(wire::Type::Set, badValue))},
      {"a field longer than its message", afterHello(message(wire::Type::Set, lyingBytes))},
      {"a read larger than any message", afterHello(message(wire::Type::Get, hugeRead))},
      {"a read of no properties", afterHello(message(wire::Type::ReadSeveral, readSeveral(0, 0)))},
      {"a read of too many properties",
       afterHello(message(wire::Type::ReadSeveral,
                          readSeveral(wire::kMaxReadSeveral + 1, wire::kMaxReadSeveral + 1)))},
      {"a read naming fewer properties than it counts",
       afterHello(message(wire::Type::ReadSeveral, readSeveral(3, 2)))},
      {"a read of each of no properties", afterHello(message(wire::Type::ReadEach, readEach(0, 0)))},
      {"a read of each of too many properties",
       afterHello(message(wire::Type::ReadEach,
                          readEach(wire::kMaxReadSeveral + 1, wire::kMaxReadSeveral + 1)))},
      {"a read of each naming fewer properties than it counts",
       afterHello(message(wire::Type::ReadEach, readEach(3, 2)))},
      {"a reply sent to the server", afterHello(header(std::uint32_t(wire::Type::Reply), 0))},
  };
  for (const Case& c : cases) {
    const int fd = wire::connectTo(daemon.socket(), wire::Clock::now() + 5s);
    ASSERT_GE(fd, 0) << c.what;
    ASSERT_TRUE(wire::writeAll(fd, c.bytes.data(), c.bytes.size(), wire::Clock::now() + 5s))
        << c.what;
    // Whatever answers come first, the server ends the stream.
    std::uint8_t buffer[256];
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      // Waits at most 100 ms at a time, so the deadline is looked at even when the server sends
      // nothing.
      pollfd p{fd, POLLIN, 0};
      // Data is read and thrown away, since the greeting may be answered first. Both 0, the end of
      // the stream, and an error such as a reset count as closed.
      if (::poll(&p, 1, 100) > 0) closed = ::recv(fd, buffer, sizeof buffer, 0) <= 0;
    }
    ::close(fd);
    EXPECT_TRUE(closed) << c.what;
    EXPECT_TRUE(daemon.running()) << c.what;
  }
  // A connection that stops halfway through a message does not hold the server.
  const int stalled = wire::connectTo(daemon.socket(), wire::Clock::now() + 5s);
  ASSERT_GE(stalled, 0);
  // Five bytes are less than half of the 12-byte header, so the server can't yet know the type or
  // length and has to keep the connection open while it serves others.
  const cf::Bytes half(greeting.begin(), greeting.begin() + 5);
  ASSERT_TRUE(wire::writeAll(stalled, half.data(), half.size(), wire::Clock::now() + 5s));
  auto hal = clientOf(daemon.socket());
  EXPECT_NE(deviceByUid(*hal, kUsb), 0u);
  EXPECT_EQ(state()["scenario"], "default");
  ::close(stalled);
}

TEST(SimAudioServerSlowClient, IsDroppedRatherThanWaitedFor) {
  TempRoot root;
  // Model and server run inside this process and not as a daemon, because the test fires events
  // straight into the model and reads its listener count.
  Model model(defaultScenario(), OwnProcess::None);
  ServerOptions options;
  options.socketPath = root.socket();
  // The queue is limited to 65,536 bytes and a write to 200 ms, so falling behind shows quickly.
  options.maxQueuedBytes = 64u << 10;
  options.writeTimeout = 200ms;
  std::filesystem::create_directories(std::filesystem::path(options.socketPath).parent_path());
  Server server(model, options);
  ASSERT_TRUE(server.start());
  // run() serves until stop() is called, so it needs a thread of its own.
  std::thread serving([&] { server.run(); });

  // A client that registers a listener and then reads nothing.
  const int fd = wire::connectTo(options.socketPath, wire::Clock::now() + 5s);
  ASSERT_GE(fd, 0);
  wire::Writer hello, add;
  hello.u32(wire::kVersion).u32(0).text("com.example.slow");
  add.u32(kSystemObject).address(addr(selector::kDefaultOutput)).u64(1);
  for (const auto& m :
       {*hello.finish(wire::Type::Hello, 1), *add.finish(wire::Type::AddListener, 2)})
    ASSERT_TRUE(wire::writeAll(fd, m.data(), m.size(), wire::Clock::now() + 5s));
  // The replies are not read, so the listener count is the only sign that both messages were
  // handled.
  ASSERT_TRUE(eventually([&] { return model.listenerCount() == 1; }));

  // Unread events first fill the system's socket buffers and then the server's queue. With a
  // 12-byte header or more, 40000 of them make at least 480,000 bytes. The loop ends early once
  // the listener is gone.
  for (int i = 0; i < 40000 && model.listenerCount() == 1; ++i)
    model.fire(kSystemObject, {addr(selector::kDefaultOutput)});
  EXPECT_TRUE(eventually([&] { return model.listenerCount() == 0; }))
      << "the server dropped the client that fell behind";
  {
    // A second client gets its answer, so dropping the slow one did not harm the server; the block
    // ends this client before the server stops.
    auto hal = clientOf(options.socketPath);
    EXPECT_NE(deviceByUid(*hal, kUsb), 0u);
  }
  // stop() has to come before join(), as it is what makes run() return.
  server.stop();
  serving.join();
  ::close(fd);
}

// The folder holds no socket, so there is nothing to connect to, unlike a hung server, where the
// connection exists but stays silent. Each kind of call is tried, as each one has to turn the
// failed connection into its own result.
TEST(SimAudioClient, AbsentServerFailsAtOnce) {
  TempRoot empty;
  auto hal = clientOf(empty.socket(), 300ms);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(hal->hasProperty(kSystemObject, addr(selector::kDevices)));
  bool settable = true;
  EXPECT_EQ(hal->isPropertySettable(kSystemObject, addr(selector::kDefaultOutput), settable),
            status::kNotRunning);
  Recorder rec;
  // A listener is refused like the rest and not kept for a server that might appear later, so the
  // caller knows that it won't be called.
  EXPECT_EQ(
      hal->addPropertyListener(kSystemObject, addr(selector::kDevices), &Recorder::proc, &rec),
      status::kNotRunning);
  IOProcID id = 0;
  EXPECT_EQ(hal->createIOProc(
                2,
                [](ObjectID, const TimeStamp*, const BufferList*, const TimeStamp*, BufferList*,
                   const TimeStamp*, void*) -> OSStatus { return 0; },
                nullptr, id),
            status::kNotRunning);
  const std::uint32_t value = 1;
  EXPECT_EQ(hal->setPropertyData(kSystemObject, addr(selector::kDefaultOutput), 4, &value),
            status::kNotRunning);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  // The control channel reports the absent server through reached, not through a status code.
  EXPECT_EQ(sendControl(empty.socket(), R"({"op":"state"})", 300ms).reached, false);
}

}  // namespace
}  // namespace ostrel::simaudio::testing
