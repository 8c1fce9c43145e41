// Whether the session bus would leave a client waiting, asked of fake buses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <future>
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

// The wait ends by the given clock, not by the time that passes meanwhile.
TEST(SessionBusClockTest, TheBoundRunsOnTheGivenClock) {
  FakeSessionBus bus(Reply::Silent);
  ASSERT_TRUE(bus.listening());
  auto clock = std::make_shared<dispatch::ManualClock>(1000);
  auto probe = std::async(std::launch::async, [&] { return sessionBusHangs(bus.address(), 100ms, *clock); });
  // Whatever fails below, the probe's time runs out before the test ends.
  struct EndOfTime {
    dispatch::ManualClock& clock;
    ~EndOfTime() { clock.advance(1h); }
  } endOfTime{*clock};
  // The probe has taken its deadline once the bus heard its opening.
  for (int i = 0; i < 2000 && bus.openings().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(bus.openings().size(), 1u);
  clock->advance(99ms);
  EXPECT_EQ(probe.wait_for(300ms), std::future_status::timeout);
  clock->advance(1ms);
  ASSERT_EQ(probe.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(probe.get());
}

}  // namespace
}  // namespace ostrel::ui
