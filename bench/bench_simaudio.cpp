// One property read of the audio hardware layer: in process against the model,
// and as a client of the audio server over its Unix socket (a round trip).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/simaudio/Client.h"
#include "platform/simaudio/Model.h"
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
  readRate(state, *s.client, s.usb);
}

void BM_ReadNameInProcess(benchmark::State& state) {
  Model model;
  readName(state, model, model.deviceId(kUsb));
}

void BM_ReadNameThroughSocket(benchmark::State& state) {
  Served& s = served();
  if (!s.client) return state.SkipWithError("no server");
  readName(state, *s.client, s.usb);
}

BENCHMARK(BM_ReadRateInProcess);
BENCHMARK(BM_ReadRateThroughSocket)->UseRealTime();
BENCHMARK(BM_ReadNameInProcess);
BENCHMARK(BM_ReadNameThroughSocket)->UseRealTime();

}  // namespace
