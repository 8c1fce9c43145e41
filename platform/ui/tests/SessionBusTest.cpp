// Whether the session bus would leave a client waiting, asked of fake buses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/ui/SessionBus.h"
#include "platform/ui/tests/FakeSessionBus.h"

namespace ostrel::ui {
namespace {

using namespace std::chrono_literals;
using testing::FakeSessionBus;
using Reply = FakeSessionBus::Reply;

std::string asItIs(const FakeSessionBus& bus) { return bus.address(); }
std::string everyByteEscaped(const FakeSessionBus& bus) {
  std::string address = "unix:path=";
  for (const char c : bus.name()) {
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
    address += escape;
  }
  return address;
}
std::string withGuid(const FakeSessionBus& bus) { return bus.address() + ",guid=0123456789abcdef0123456789abcdef"; }
std::string afterAMissingSocket(const FakeSessionBus& bus) { return "unix:path=/nonexistent/corvale-bus;" + bus.address(); }
std::string afterAnotherTransport(const FakeSessionBus& bus) { return "tcp:host=127.0.0.1,port=9;" + bus.address(); }
std::string nothingThere(const FakeSessionBus&) { return "unix:path=/nonexistent/corvale-bus"; }

struct BusCase {
  const char* name;
  Reply reply;
  bool abstract;
  std::string (*address)(const FakeSessionBus&);
  bool hangs;
};

const BusCase kBusCases[] = {
    {"StoppedDaemon", Reply::Never, false, asItIs, true},
    {"HungDaemon", Reply::Silent, false, asItIs, true},
    {"StoppedDaemonAtAnAbstractName", Reply::Never, true, asItIs, true},
    {"StoppedDaemonWithAnEscapedPath", Reply::Never, false, everyByteEscaped, true},
    {"StoppedDaemonAfterAMissingSocket", Reply::Never, false, afterAMissingSocket, true},
    {"StoppedDaemonAfterAnotherTransport", Reply::Never, false, afterAnotherTransport, false},
    {"AnswersOk", Reply::Ok, false, withGuid, false},
    {"AnswersRejected", Reply::Rejected, true, asItIs, false},
    {"HangsUp", Reply::HangUp, false, asItIs, false},
    {"NothingListens", Reply::Never, false, nothingThere, false},
};

class SessionBusTest : public ::testing::TestWithParam<BusCase> {};

// A client's opening: NUL, AUTH EXTERNAL and the user id's digits in hex.
std::string expectedOpening() {
  std::string text("\0AUTH EXTERNAL ", 15);
  for (const char digit : std::to_string(::getuid())) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(digit));
    text += hex;
  }
  return text + "\r\n";
}

TEST_P(SessionBusTest, TellsWhetherAClientWouldBeLeftWaiting) {
  const BusCase& c = GetParam();
  FakeSessionBus bus(c.reply, c.abstract);
  ASSERT_TRUE(bus.listening());
  // A short bound where silence is expected, a long one where an answer is,
  // so that a loaded machine cannot turn either way.
  const auto bound = c.hangs ? 200ms : 20s;
  EXPECT_EQ(sessionBusHangs(c.address(bus), bound, *dispatch::systemClock()), c.hangs);
  if (c.reply == Reply::Ok || c.reply == Reply::Rejected) {
    EXPECT_EQ(bus.openings(), std::vector<std::string>{expectedOpening()});
  }
}

INSTANTIATE_TEST_SUITE_P(Buses, SessionBusTest, ::testing::ValuesIn(kBusCases),
                         [](const ::testing::TestParamInfo<BusCase>& info) { return std::string(info.param.name); });

// A daemon that takes nobody fills its queue; a client would wait for room.
TEST(SessionBusQueueTest, AFullQueueCountsAsNoAnswer) {
  FakeSessionBus bus(Reply::Never, false, 0);
  ASSERT_TRUE(bus.listening());
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    bus.name().copy(address.sun_path, sizeof address.sun_path - 1);
    const bool taken = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    queued.push_back(fd);
    if (!taken) break;
  }
  EXPECT_TRUE(sessionBusHangs(bus.address(), 20s, *dispatch::systemClock()));
  for (const int fd : queued) ::close(fd);
}

// A manual time line that counts its readings, so a test sees the probe look
// at the time again after a move.
class CountingClock final : public dispatch::Clock {
 public:
  explicit CountingClock(std::uint64_t startMs) : nowMs_(startMs) {}
  std::uint64_t nowMs() const override {
    std::lock_guard lock(mutex_);
    ++readings_;
    read_.notify_all();
    return nowMs_;
  }
  void advance(std::chrono::milliseconds step) {
    std::lock_guard lock(mutex_);
    nowMs_ += static_cast<std::uint64_t>(step.count());
  }
  std::uint64_t readings() const {
    std::lock_guard lock(mutex_);
    return readings_;
  }
  // The reader is done: the waits below end.
  void readerEnded() {
    std::lock_guard lock(mutex_);
    readerEnded_ = true;
    read_.notify_all();
  }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return readerEnded_;
  }
  // Waits until the time was read `n` times in all or the reader ended; false
  // after the limit.
  bool waitForReadings(std::uint64_t n) const {
    std::unique_lock lock(mutex_);
    return read_.wait_for(lock, 20s, [&] { return readings_ >= n || readerEnded_; });
  }

 private:
  std::uint64_t armAlarm(std::uint64_t, std::uint64_t, std::shared_ptr<dispatch::Queue>,
                         std::function<void()>, std::uint64_t) override {
    return 0;  // the probe sets no alarm
  }
  void disarmAlarm(std::uint64_t, dispatch::Queue&) override {}

  mutable std::mutex mutex_;
  mutable std::condition_variable read_;
  mutable std::uint64_t readings_ = 0;
  bool readerEnded_ = false;
  std::uint64_t nowMs_;
};

// The wait ends by the given clock, not by the time that passes meanwhile.
TEST(SessionBusClockTest, TheBoundRunsOnTheGivenClock) {
  FakeSessionBus bus(Reply::Silent);
  ASSERT_TRUE(bus.listening());
  CountingClock clock(1000);
  auto probe = std::async(std::launch::async, [&] {
    const bool hangs = sessionBusHangs(bus.address(), 100ms, clock);
    clock.readerEnded();
    return hangs;
  });
  // Whatever fails below, the probe's time runs out before the test ends.
  struct EndOfTime {
    CountingClock& clock;
    ~EndOfTime() { clock.advance(1h); }
  } endOfTime{clock};
  // The first reading is the probe's deadline.
  ASSERT_TRUE(clock.waitForReadings(1));
  clock.advance(99ms);
  // Two more readings: one saw the moved time, and the probe went on to look again.
  const std::uint64_t seen = clock.readings();
  ASSERT_TRUE(clock.waitForReadings(seen + 2));
  EXPECT_FALSE(clock.ended()) << "the probe gave up before its time";
  clock.advance(1ms);
  ASSERT_EQ(probe.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(probe.get());
}

}  // namespace
}  // namespace ostrel::ui
