// One property read of the audio hardware layer: in process against the model,
// and as a client of the audio server over its Unix socket (a round trip). The
// socket read stands beside a baseline measured in the same run, as a ratio
// ("x_baseline"): a bare Unix-socket round trip of the same message sizes
// between two threads, with no protocol, model or wake-ups behind it.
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

// Seconds per bare round trip of these sizes over a Unix stream socket pair.
double bareRoundTrip(std::size_t out, std::size_t back) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  constexpr int kTrips = 20000;
  std::thread echo([&] {
    std::vector<std::uint8_t> in(out), reply(back, 0x5A);
    for (int i = 0; i < kTrips; ++i)
      if (!receiveAll(fds[1], in.data(), out) || !sendAll(fds[1], reply.data(), back)) return;
  });
  std::vector<std::uint8_t> request(out, 0xA5), in(back);
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (int i = 0; i < kTrips && ok; ++i)
    ok = sendAll(fds[0], request.data(), out) && receiveAll(fds[0], in.data(), back);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return ok ? seconds / kTrips : -1;
}

// Runs `read` as the benchmark loop and puts its time per read beside the baseline.
template <class Read>
void againstBaseline(benchmark::State& state, double baseline, Read read) {
  if (baseline <= 0) return state.SkipWithError("no baseline socket pair");
  const auto start = std::chrono::steady_clock::now();
  read(state);
  const double perRead =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      double(std::max<std::int64_t>(1, state.iterations()));
  state.counters["baseline_us"] = baseline * 1e6;
  state.counters["x_baseline"] = perRead / baseline;
}

void readRate(benchmark::State& state, Hal& hal, ObjectID usb) {
  for (auto _ : state) {
    double rate = 0;
    std::uint32_t size = sizeof rate;
    if (hal.getPropertyData(usb, kRate, 0, nullptr, size, &rate) != 0) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(rate);
  }
}

void readName(benchmark::State& state, Hal& hal, ObjectID usb) {
  for (auto _ : state) {
    const void* ref = nullptr;
    std::uint32_t size = sizeof ref;
    if (hal.getPropertyData(usb, kName, 0, nullptr, size, &ref) != 0) {
      state.SkipWithError("read failed");
      return;
    }
    ostrel::cf::Value::release(ref);
  }
}

void BM_ReadRateInProcess(benchmark::State& state) {
  Model model;
  readRate(state, model, model.deviceId(kUsb));
}

void BM_ReadRateThroughSocket(benchmark::State& state) {
  Served& s = served();
  if (!s.client) return state.SkipWithError("no server");
  const auto [out, back] =
      messageSizes(kRate, sizeof(double), ostrel::cf::Value::data(ostrel::cf::Bytes(8)));
  againstBaseline(state, bareRoundTrip(out, back),
                  [&](benchmark::State& st) { readRate(st, *s.client, s.usb); });
}

void BM_ReadNameInProcess(benchmark::State& state) {
  Model model;
  readName(state, model, model.deviceId(kUsb));
}

void BM_ReadNameThroughSocket(benchmark::State& state) {
  Served& s = served();
  if (!s.client) return state.SkipWithError("no server");
  const auto [out, back] =
      messageSizes(kName, sizeof(void*), ostrel::cf::Value::string("Studio 8"));
  againstBaseline(state, bareRoundTrip(out, back),
                  [&](benchmark::State& st) { readName(st, *s.client, s.usb); });
}

[[maybe_unused]] const int kSocketGoal =
    ostrel::bench::declare({.benchmark = "BM_Read",
                            .what = "socket read over a bare round trip",
                            .counter = "x_baseline",
                            .atMost = 2,
                            .unit = "x",
                            .baselineCounter = "baseline_us",
                            .baselineUnit = "us"});
BENCHMARK(BM_ReadRateInProcess);
BENCHMARK(BM_ReadRateThroughSocket)->UseRealTime();
BENCHMARK(BM_ReadNameInProcess);
BENCHMARK(BM_ReadNameThroughSocket)->UseRealTime();

}  // namespace
