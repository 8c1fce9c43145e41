// One property read of the audio hardware layer: in process against the model,
// and as a client of the audio server over its Unix socket (a round trip). The
// socket read stands beside a baseline measured in the same run, as a ratio
// ("x_baseline"): a bare Unix-socket round trip of the same message sizes
// between two threads, with no protocol or model behind it. Each read is
// paired with one such round trip made right beside it, the two taking turns
// at going first, and the figure is the median of the pairs' ratios, so that
// a moment of load weighs on both sides of a pair.
#include <benchmark/benchmark.h>

#include "bench/Goal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/simaudio/Client.h"
#include "platform/simaudio/Model.h"
#include "platform/simaudio/Protocol.h"
#include "platform/simaudio/Server.h"

namespace {

using namespace ostrel::simaudio;

constexpr const char* kUsb = "AppleUSBAudioEngine:Quarrytone:Studio 8:1A2B3C:1";
const PropertyAddress kRate{selector::kNominalSampleRate, scope::kGlobal, kMainElement};
const PropertyAddress kName{selector::kName, scope::kGlobal, kMainElement};

// A server on a temporary socket and one client of it, for the whole run.
struct Served {
  std::string folder;
  std::unique_ptr<Model> model;
  std::unique_ptr<Server> server;
  std::thread serving;
  std::shared_ptr<Hal> client;
  ObjectID usb = 0;

  Served() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvale-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    folder = pattern;
    model = std::make_unique<Model>(defaultScenario(), OwnProcess::None);
    ServerOptions options;
    options.socketPath = folder + "/simaudiod.sock";
    server = std::make_unique<Server>(*model, options);
    if (!server->start()) return;
    serving = std::thread([this] { server->run(); });
    ClientOptions client;
    client.socketPath = options.socketPath;
    client.bundleId = "com.example.bench";
    this->client = connectToServer(client);
    usb = model->deviceId(kUsb);
  }
  ~Served() {
    client.reset();
    if (server) server->stop();
    if (serving.joinable()) serving.join();
    server.reset();
    model.reset();
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
};

Served& served() {
  static Served s;
  return s;
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

bool receiveAll(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

// The sizes of a Get message of `address` and of its reply holding `reply`.
std::pair<std::size_t, std::size_t> messageSizes(const PropertyAddress& address,
                                                 std::uint32_t wanted,
                                                 const ostrel::cf::Value& reply) {
  wire::Writer request;
  request.u32(2).address(address).bytes({}).u32(wanted).u8(1);
  wire::Writer answer;
  answer.i32(0).u32(wanted);
  if (reply.is(ostrel::cf::Type::Data)) {
    answer.u8(std::uint8_t(wire::ValueTag::Bytes)).bytes(reply.asData());
  } else {
    answer.u8(std::uint8_t(wire::ValueTag::Value));
    answer.value(reply);
  }
  return {request.finish(wire::Type::Get, 7)->size(), answer.finish(wire::Type::Reply, 7)->size()};
}

// A bare round trip of fixed sizes over a Unix stream socket pair, to an
// echo thread that answers each message with one of the reply's size.
class BareRoundTrip {
 public:
  BareRoundTrip(std::size_t out, std::size_t back) : request_(out, 0xA5), in_(back) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) return;
    echo_ = std::thread([this, out, back] {
      std::vector<std::uint8_t> in(out), reply(back, 0x5A);
      while (receiveAll(fds_[1], in.data(), out) && sendAll(fds_[1], reply.data(), back)) {
      }
    });
  }
  ~BareRoundTrip() {
    if (!echo_.joinable()) return;
    ::shutdown(fds_[0], SHUT_RDWR);
    echo_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  bool ready() const { return echo_.joinable(); }
  bool once() {
    return sendAll(fds_[0], request_.data(), request_.size()) &&
           receiveAll(fds_[0], in_.data(), in_.size());
  }

 private:
  int fds_[2] = {-1, -1};
  std::vector<std::uint8_t> request_, in_;
  std::thread echo_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Each iteration is a pair: one bare round trip of the read's message sizes
// and one read, each timed on its own, the bare one first in every other
// pair. The figure is the median of the pairs' ratios (read over bare); the
// iteration time is the read's.
template <class Read>
void againstBaseline(benchmark::State& state, std::pair<std::size_t, std::size_t> sizes,
                     Read read) {
  BareRoundTrip bare(sizes.first, sizes.second);
  if (!bare.ready()) return state.SkipWithError("no baseline socket pair");
  std::vector<double> bareTimes, readTimes, ratios;
  bareTimes.reserve(std::size_t(state.max_iterations));
  readTimes.reserve(std::size_t(state.max_iterations));
  ratios.reserve(std::size_t(state.max_iterations));
  using Clock = std::chrono::steady_clock;
  bool bareFirst = true;
  for (auto _ : state) {
    double bareSeconds = 0, readSeconds = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool bareTurn = (turn == 0) == bareFirst;
      const auto start = Clock::now();
      if (bareTurn ? !bare.once() : !read())
        return state.SkipWithError(bareTurn ? "baseline round trip failed" : "read failed");
      (bareTurn ? bareSeconds : readSeconds) = std::chrono::duration<double>(Clock::now() - start).count();
    }
    bareFirst = !bareFirst;
    bareTimes.push_back(bareSeconds);
    readTimes.push_back(readSeconds);
    if (bareSeconds > 0) ratios.push_back(readSeconds / bareSeconds);
    state.SetIterationTime(readSeconds);
  }
  const double baseline = median(bareTimes);
  if (baseline <= 0 || ratios.empty()) return;
  state.counters["baseline_us"] = baseline * 1e6;
  state.counters["x_baseline"] = median(ratios);
  // As the figure was once taken, for comparison: the median read over the median round trip.
  state.counters["x_of_medians"] = median(readTimes) / baseline;
}

bool readRate(Hal& hal, ObjectID usb) {
  double rate = 0;
  std::uint32_t size = sizeof rate;
  if (hal.getPropertyData(usb, kRate, 0, nullptr, size, &rate) != 0) return false;
  benchmark::DoNotOptimize(rate);
  return true;
}

bool readName(Hal& hal, ObjectID usb) {
  const void* ref = nullptr;
  std::uint32_t size = sizeof ref;
  if (hal.getPropertyData(usb, kName, 0, nullptr, size, &ref) != 0) return false;
  ostrel::cf::Value::release(ref);
  return true;
}

// Reads in process, against the model.
template <class Read>
void inProcess(benchmark::State& state, Read read) {
  Model model;
  const ObjectID usb = model.deviceId(kUsb);
  for (auto _ : state)
    if (!read(model, usb)) return state.SkipWithError("read failed");
}

void BM_ReadRateInProcess(benchmark::State& state) { inProcess(state, readRate); }

void BM_ReadRateThroughSocket(benchmark::State& state) {
  Served& s = served();
  if (!s.client) return state.SkipWithError("no server");
  againstBaseline(state,
                  messageSizes(kRate, sizeof(double),
                               ostrel::cf::Value::data(ostrel::cf::Bytes(8))),
                  [&] { return readRate(*s.client, s.usb); });
}

void BM_ReadNameInProcess(benchmark::State& state) { inProcess(state, readName); }

void BM_ReadNameThroughSocket(benchmark::State& state) {
  Served& s = served();
  if (!s.client) return state.SkipWithError("no server");
  againstBaseline(state,
                  messageSizes(kName, sizeof(void*), ostrel::cf::Value::string("Studio 8")),
                  [&] { return readName(*s.client, s.usb); });
}

int socketGoal(const char* benchmark) {
  return ostrel::bench::declare({.benchmark = benchmark,
                                 .what = "socket read over a bare round trip",
                                 .counter = "x_baseline",
                                 .atMost = 2,
                                 .unit = "x",
                                 .baselineCounter = "baseline_us",
                                 .baselineUnit = "us"});
}
[[maybe_unused]] const int kRateGoal = socketGoal("BM_ReadRateThroughSocket");
[[maybe_unused]] const int kNameGoal = socketGoal("BM_ReadNameThroughSocket");
BENCHMARK(BM_ReadRateInProcess);
BENCHMARK(BM_ReadRateThroughSocket)->UseManualTime();
BENCHMARK(BM_ReadNameInProcess);
BENCHMARK(BM_ReadNameThroughSocket)->UseManualTime();

}  // namespace
