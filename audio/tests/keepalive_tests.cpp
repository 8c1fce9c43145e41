/*
 * Checks the silent stream that KeepAlive holds on one device at a time, and the foreignOutputOn
 * question whether another process is playing on a device. The fixture loads a simulated machine
 * and builds a KeepAlive over its port and a job queue; the tests then start, switch, stop or
 * forget the stream and compare the model's log of hardware calls with exact lists. Failures come
 * from hooks on the port, which replace the status of a call, or from property faults in the
 * model. Tests that loop over cases call SetUp again for each one, so that no stream, hook or
 * fault carries over.
 */
#include "audio/KeepAlive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "audio/tests/output_fixture.h"
#include "platform/dispatch/SequenceChecker.h"

namespace ostrel::audio::testing {
namespace {

using namespace std::chrono_literals;
using Op = simaudio::Call::Op;

// A reduced form of the model's call record. It leaves out the procedure id, so expected lists can
// be written down without knowing which id the model hands out.
struct HardwareCall {
  Op op;
  ObjectID device;
  OSStatus status;
  friend bool operator==(const HardwareCall&, const HardwareCall&) = default;
};

// Lets a failed comparison print readable calls; the op appears as its number.
std::ostream& operator<<(std::ostream& os, const HardwareCall& c) {
  return os << "{op " << int(c.op) << ", device " << c.device << ", status " << c.status << "}";
}

class KeepAliveTest : public MachineTest {
 protected:
  // Also called by hand inside loops. The old KeepAlive is destroyed by the assignment, after the
  // machine has been loaded again and the new object built.
  void SetUp() override {
    load(standardMachine());
    keepAlive_ = std::make_unique<KeepAlive>(port_, queue_);
  }

  // The I/O procedure calls of the model, in order.
  std::vector<HardwareCall> ioCalls() const {
    // Other logged calls are skipped, so the exact lists in the tests do not depend on them.
    // Status is kept, which lets a list show a call that was made and refused.
    std::vector<HardwareCall> out;
    for (const simaudio::Call& c : model_->calls()) {
      if (c.op == Op::CreateIOProc || c.op == Op::StartDevice || c.op == Op::StopDevice ||
          c.op == Op::DestroyIOProc) {
        out.push_back({c.op, c.object, c.status});
      }
    }
    return out;
  }

  // The last creation in the log wins; the result is 0 if there is none, which is also the case
  // right after clearCalls.
  IOProcID lastCreated() const {
    IOProcID id = 0;
    for (const simaudio::Call& c : model_->calls()) {
      if (c.op == Op::CreateIOProc) id = c.ioProc;
    }
    return id;
  }

  std::optional<bool> foreign(ObjectID device, std::int32_t pid) {
    return foreignOutputOn(port_, *queue_, device, pid, 2000ms);
  }

  std::shared_ptr<AudioJobQueue> queue_ =
      std::make_shared<AudioJobQueue>("com.quarrytone.corvale.test.keepalive");
  // Declared after the queue, so it is destroyed before the fixture lets go of its reference to
  // that queue.
  std::unique_ptr<KeepAlive> keepAlive_;
};

TEST_F(KeepAliveTest, StartsASilentStreamOnTheDevice) {
  const ObjectID driver = id(kDriver);
  EXPECT_EQ(keepAlive_->start(driver, 2000ms), 0);
  EXPECT_TRUE(keepAlive_->running());
  EXPECT_EQ(keepAlive_->device(), driver);
  EXPECT_EQ(ioCalls(), (std::vector<HardwareCall>{{Op::CreateIOProc, driver, 0},
                                                  {Op::StartDevice, driver, 0}}));
  // The model fills every output buffer with sound before each call.
  const IOProcID proc = lastCreated();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<simaudio::IoProcStats> stats;
  // The procedure runs while this thread sleeps, so the test polls. The wait ends at three calls,
  // when the procedure is gone, or after 10 seconds; the assertions below tell these apart.
  while ((stats = model_->ioProcStats(proc)) && stats->calls < 3 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(stats.has_value());
  ASSERT_GE(stats->calls, 3u);
  // Both counts come from one snapshot, so calls arriving in the meantime cannot upset the
  // comparison.
  EXPECT_EQ(stats->silentCalls, stats->calls);
}

TEST_F(KeepAliveTest, StartOnTheSameDeviceMakesNoHardwareCall) {
  ASSERT_EQ(keepAlive_->start(id(kDriver), 2000ms), 0);
  // Drops the calls of the first start from the log, so that an empty log afterwards speaks for
  // the second start alone.
  model_->clearCalls();
  EXPECT_EQ(keepAlive_->start(id(kDriver), 2000ms), 0);
  EXPECT_TRUE(model_->calls().empty());
  EXPECT_EQ(keepAlive_->device(), id(kDriver));
}

TEST_F(KeepAliveTest, StopWithNothingRunningMakesNoHardwareCall) {
  // Having nothing to stop counts as success, so callers need not ask running() first.
  EXPECT_EQ(keepAlive_->stop(2000ms), 0);
  EXPECT_TRUE(model_->calls().empty());
}

TEST_F(KeepAliveTest, SwitchingDevicesRetiresTheOldStreamFirst) {
  for (const bool unplugged : {false, true}) {
    SCOPED_TRACE(unplugged ? "old device unplugged" : "old device present");
    SetUp();
    const ObjectID studio = id(kStudio);
    const ObjectID driver = id(kDriver);
    ASSERT_EQ(keepAlive_->start(studio, 2000ms), 0);
    if (unplugged) {
      // Pulled out after the start, so KeepAlive still has a record of a stream on a device that
      // no longer exists.
      ASSERT_TRUE(model_->unplug(kStudio));
    }
    model_->clearCalls();

    EXPECT_EQ(keepAlive_->start(driver, 2000ms), 0);
    EXPECT_EQ(keepAlive_->device(), driver);
    EXPECT_TRUE(keepAlive_->running());
    // Stopping on the missing device answers kBadDevice. That is taken as the stream being gone
    // already: no destroy follows, and the switch goes on. With the device present, the old stream
    // is both stopped and destroyed before the new one is created.
    const std::vector<HardwareCall> expected =
        unplugged ? std::vector<HardwareCall>{{Op::StopDevice, studio, st::kBadDevice},
                                              {Op::CreateIOProc, driver, 0},
                                              {Op::StartDevice, driver, 0}}
                  : std::vector<HardwareCall>{{Op::StopDevice, studio, 0},
                                              {Op::DestroyIOProc, studio, 0},
                                              {Op::CreateIOProc, driver, 0},
                                              {Op::StartDevice, driver, 0}};
    EXPECT_EQ(ioCalls(), expected);
  }
}

TEST_F(KeepAliveTest, StopOutcomesAndWhatStaysRecorded) {
  struct Case {
    const char* what;
    // An empty status lets the hook pass the call on to the model, so the first row is an ordinary
    // stop.
    std::optional<OSStatus> stop;
    std::optional<OSStatus> destroy;
    OSStatus result;
    bool stillRunning;
  };
  // Bad object, bad device and not running all mean that there is no stream left to stop, so they
  // become 0 and the record is cleared. A refusal is different: the stream may still exist, so its
  // status is returned and the record stays, whether the stop or the destroy was refused.
  const Case cases[] = {
      {"stopped and destroyed", {}, {}, 0, false},
      {"refused stop", st::kIllegalOperation, {}, st::kIllegalOperation, true},
      {"unknown stream", st::kBadObject, {}, 0, false},
      {"device gone", st::kBadDevice, {}, 0, false},
      {"was not running", st::kNotRunning, {}, 0, false},
      {"refused destroy", {}, st::kIllegalOperation, st::kIllegalOperation, true},
      {"device gone on destroy", {}, st::kBadDevice, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const ObjectID driver = id(kDriver);
    ASSERT_EQ(keepAlive_->start(driver, 2000ms), 0);
    port_->onStopDevice = [&](ObjectID, IOProcID) { return c.stop; };
    port_->onDestroyIOProc = [&](ObjectID, IOProcID) { return c.destroy; };

    EXPECT_EQ(keepAlive_->stop(2000ms), c.result);
    EXPECT_EQ(keepAlive_->running(), c.stillRunning);
    EXPECT_EQ(keepAlive_->device(), c.stillRunning ? driver : 0u);
    if (c.stillRunning) {
      // A later stop tries again with the same stream.
      port_->onStopDevice = nullptr;
      port_->onDestroyIOProc = nullptr;
      EXPECT_EQ(keepAlive_->stop(2000ms), 0);
      EXPECT_FALSE(keepAlive_->running());
    }
    // The hooks refer to locals of this test, and the fixture's objects outlive the test body, so
    // they have to be taken off before it ends.
    port_->onStopDevice = nullptr;
    port_->onDestroyIOProc = nullptr;
  }
}

TEST_F(KeepAliveTest, ARefusedStopKeepsTheOldStreamWhenSwitching) {
  const ObjectID driver = id(kDriver);
  ASSERT_EQ(keepAlive_->start(driver, 2000ms), 0);
  port_->onStopDevice = [](ObjectID, IOProcID) { return st::kIllegalOperation; };
  model_->clearCalls();
  // The start fails with the status of the refused stop, and nothing is created on the new device.
  // Going on would leave the old stream playing with no record by which to stop it.
  EXPECT_EQ(keepAlive_->start(id(kStudio), 2000ms), st::kIllegalOperation);
  EXPECT_TRUE(keepAlive_->running());
  EXPECT_EQ(keepAlive_->device(), driver);
  EXPECT_EQ(count(Op::CreateIOProc), 0u);
  port_->onStopDevice = nullptr;
}

TEST_F(KeepAliveTest, AFailedStartDestroysTheNewProcedure) {
  const ObjectID studio = id(kStudio);
  // Another process holds the device exclusively, so creating a procedure works while starting it
  // is refused. That reaches the path where a half-made stream has to be cleaned up.
  ASSERT_TRUE(model_->setHogMode(kStudio, 4242));
  EXPECT_EQ(keepAlive_->start(studio, 2000ms), st::kPermissions);
  EXPECT_FALSE(keepAlive_->running());
  EXPECT_EQ(keepAlive_->device(), 0u);
  // The destroy at the end is the point: without it each failed start would leave one procedure
  // behind on the device.
  EXPECT_EQ(ioCalls(), (std::vector<HardwareCall>{{Op::CreateIOProc, studio, 0},
                                                  {Op::StartDevice, studio, st::kPermissions},
                                                  {Op::DestroyIOProc, studio, 0}}));
}

TEST_F(KeepAliveTest, ABusyQueueRefusesAtOnceAndLeavesTheSlot) {
  const ObjectID driver = id(kDriver);
  ASSERT_EQ(keepAlive_->start(driver, 2000ms), 0);
  model_->clearCalls();
  {
    // Holds the queue until the end of this block, so that jobs given to it cannot run.
    Occupied busy(*queue_);
    EXPECT_EQ(keepAlive_->start(id(kStudio), 2000ms), st::kUnspecified);
    EXPECT_EQ(keepAlive_->stop(2000ms), st::kUnspecified);
    // No answer is not the same as false: the question could not be put, so the caller must not
    // conclude that nobody else is playing.
    EXPECT_EQ(foreign(driver, model_->ownPid()), std::nullopt);
    // A refused start or stop changes nothing in the record, and so the stop after the block still
    // finds the old stream.
    EXPECT_TRUE(keepAlive_->running());
    EXPECT_EQ(keepAlive_->device(), driver);
  }
  EXPECT_TRUE(model_->calls().empty());
  EXPECT_EQ(keepAlive_->stop(2000ms), 0);
  EXPECT_FALSE(keepAlive_->running());
}

TEST_F(KeepAliveTest, ForgetDropsTheRecordWithoutAHardwareCall) {
  ASSERT_EQ(keepAlive_->start(id(kDriver), 2000ms), 0);
  model_->clearCalls();
  keepAlive_->forget();
  EXPECT_FALSE(keepAlive_->running());
  EXPECT_EQ(keepAlive_->device(), 0u);
  // With the record gone there is nothing to stop, so this succeeds without a call. Whatever the
  // stream still does in the hardware is out of reach of this object from now on.
  EXPECT_EQ(keepAlive_->stop(2000ms), 0);
  EXPECT_TRUE(model_->calls().empty());
}

// The stream belongs to its owner's queue: once used there, a call from
// another thread stops the test build at once.
TEST_F(KeepAliveTest, CallsOffTheOwnersQueueAbort) {
  if (!dispatch::kSequenceChecks) GTEST_SKIP() << "checks compiled away";
  // In this style the death test child starts the test program afresh instead of going on from a
  // bare fork, which matters because a fork copies just the calling thread and not the others.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(keepAlive_->start(id(kDriver), 2000ms), 0);
  const struct {
    const char* call;
    std::function<void(KeepAlive&)> run;
  } cases[] = {
      {"KeepAlive::start", [&](KeepAlive& k) { (void)k.start(id(kDriver), 2000ms); }},
      {"KeepAlive::stop", [](KeepAlive& k) { (void)k.stop(2000ms); }},
      {"KeepAlive::running", [](KeepAlive& k) { (void)k.running(); }},
      {"KeepAlive::device", [](KeepAlive& k) { (void)k.device(); }},
      {"KeepAlive::forget", [](KeepAlive& k) { k.forget(); }},
  };
  for (const auto& c : cases) {
    // The thread is started inside the death statement, so the abort takes place in the child
    // process. The parent's stream is untouched, which the last check relies on.
    EXPECT_DEATH(std::thread([&] { c.run(*keepAlive_); }).join(),
                 std::string(c.call) + " called off its owning queue");
  }
  EXPECT_TRUE(keepAlive_->running()) << "the owner's own calls still pass";
}

TEST(Silence, ZeroesEveryGivenBufferOverItsByteSizeOnly) {
  // A buffer list is a count followed directly by its buffers. This struct gives it room for two,
  // so that it can be passed as a BufferList.
  struct TwoBuffers {
    std::uint32_t count = 2;
    simaudio::Buffer buffers[2];
  };
  float samples[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  TwoBuffers list;
  // The size covers two of the four samples, 8 of 16 bytes. The last two must keep 0.5, or the
  // procedure has written past the buffer it was given.
  list.buffers[0] = {1, sizeof(float) * 2, samples};
  // A buffer with a size but no memory must be skipped, not written to.
  list.buffers[1] = {1, 64, nullptr};
  auto* output = reinterpret_cast<simaudio::BufferList*>(&list);
  EXPECT_EQ(silence(1, nullptr, nullptr, nullptr, output, nullptr, nullptr), 0);
  EXPECT_EQ(samples[0], 0.0f);
  EXPECT_EQ(samples[1], 0.0f);
  EXPECT_EQ(samples[2], 0.5f);
  EXPECT_EQ(samples[3], 0.5f);
  // A call without any output list is accepted too.
  EXPECT_EQ(silence(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

// ------------------------------------------------------------ foreign output

TEST_F(KeepAliveTest, OurOwnStreamIsNotForeign) {
  const ObjectID driver = id(kDriver);
  ASSERT_EQ(keepAlive_->start(driver, 2000ms), 0);
  EXPECT_EQ(foreign(driver, model_->ownPid()), false);
  // The same stream seen from another pid is foreign: only the pid excludes it.
  EXPECT_EQ(foreign(driver, model_->ownPid() + 1), true);
}

TEST_F(KeepAliveTest, ForeignOutputLooksAtEveryOtherPlayingProcess) {
  struct Player {
    std::int32_t pid;
    std::vector<std::string> devices;
    std::optional<std::uint32_t> unreadable;  // selector whose read fails
  };
  struct Case {
    const char* what;
    std::vector<Player> players;
    bool expected;
  };
  // A process whose device list, pid or running flag cannot be read counts as not playing, and the
  // search goes on: in the last row process 901 is passed over and 902 still gives true.
  const Case cases[] = {
      {"plays on the device", {{901, {kDriver}, {}}}, true},
      {"plays elsewhere", {{901, {kStudio}, {}}}, false},
      {"does not play", {{901, {}, {}}}, false},
      {"device list unreadable", {{901, {kDriver}, sel::kProcessDevices}}, false},
      {"pid unreadable", {{901, {kDriver}, sel::kProcessPid}}, false},
      {"running flag unreadable", {{901, {kDriver}, sel::kProcessRunningOutput}}, false},
      {"an unreadable one, then a player",
       {{901, {kDriver}, sel::kProcessDevices}, {902, {kDriver}, {}}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    for (const Player& p : c.players) {
      simaudio::ProcessDescription description;
      description.pid = p.pid;
      description.bundleId = "com.example.player";
      description.outputDevices = p.devices;
      const ObjectID process = model_->declareProcess(description);
      ASSERT_NE(process, 0u);
      if (p.unreadable) {
        // A fault takes effect at one exact address. The device list is read in the output scope,
        // the pid and the running flag in the global one.
        const std::uint32_t where =
            *p.unreadable == sel::kProcessDevices ? scope::kOutput : scope::kGlobal;
        model_->setFault(process, propertyAddress(*p.unreadable, where, 0),
                         readFails(st::kUnspecified));
      }
    }
    // The result is an optional, so a missing answer equals neither true nor false and fails the
    // row either way.
    EXPECT_EQ(foreign(id(kDriver), model_->ownPid()), c.expected);
  }
}

// One unreadable process is skipped, but without the list itself nothing is known about anyone, so
// the answer is empty and not false.
TEST_F(KeepAliveTest, AnUnreadableProcessListGivesNoAnswer) {
  model_->setFault(simaudio::kSystemObject, global(sel::kProcesses), readFails(st::kUnspecified));
  EXPECT_EQ(foreign(id(kDriver), model_->ownPid()), std::nullopt);
}

}  // namespace
}  // namespace ostrel::audio::testing
