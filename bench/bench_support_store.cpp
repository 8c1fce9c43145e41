// The support history store: records written per second through enqueue
// (each one its own transaction on the store queue), and the time of a full
// snapshot of a history at its 8192-row capacity.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/Semaphore.h"
#include "support/Store.h"
#include "support/StoreTesting.h"

namespace {

using namespace ostrel;
using supporthistory::Family;
using supporthistory::Snapshot;
using supporthistory::Store;
using supporthistory::StoreEnvironment;
using supporthistory::StoreTestAccess;

constexpr double kNow = 800000000.0;  // seconds since 2001
constexpr const char* kSession = "0F8A4C2E-1B3D-4E5F-8A9B-0C1D2E3F4A5B";

cf::Value event(std::uint64_t sequence, std::string_view kind = "route") {
  return cf::Value::dictionary({
      {"date", cf::Value::date(kNow - 3600 + static_cast<double>(sequence) * 0.25)},
      {"sessionId", cf::Value::string(kSession)},
      {"sessionSequence", cf::Value::unsignedInteger(1)},
      {"eventSequence", cf::Value::unsignedInteger(sequence)},
      {"kind", cf::Value::string(kind)},
      {"message", cf::Value::string("engine: evidence " + std::to_string(sequence) +
                                    "/8192: output moved to the USB interface after the "
                                    "default output changed")},
  });
}

// A store in a fresh private folder with a fixed wall clock.
class BenchStore {
 public:
  BenchStore() {
    char pattern[] = "/tmp/corvale-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    StoreEnvironment environment;
    environment.wallClock = [] { return kNow + cf::kAbsoluteTimeIntervalSince1970; };
    store_ =
        std::make_unique<Store>(root_ + "/Diagnostics", event(1, "session-start"), cf::Value(),
                                cf::Value(), supporthistory::BackgroundDiagnostics{}, environment);
  }
  ~BenchStore() {
    const std::weak_ptr<void> state = StoreTestAccess::state(*store_);
    store_.reset();
    while (!state.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::filesystem::remove_all(root_);
  }

  Store& store() { return *store_; }

  // Offers the record until the budget admits it.
  void write(const cf::Value& record) {
    while (store_->enqueue(Family::events, record) == Store::deferred) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  void drain() {
    StoreTestAccess::run(*store_, [](Store::Impl&) {});
  }

  Snapshot snapshot() {
    dispatch::Semaphore done;
    Snapshot result;
    while (!store_->requestSnapshot(
        cf::Value::date(kNow),
        [&](Snapshot s) {
          result = std::move(s);
          done.signal();
        },
        true)) {
      std::this_thread::yield();
    }
    done.wait();
    return result;
  }

 private:
  std::string root_;
  std::unique_ptr<Store> store_;
};

// Records written per second, in batches of 1024: each batch is enqueued
// (waiting on the budget when full) and counted once the queue has written it.
// The argument is the number of rows already stored: 0, or the full 8192, where
// every write also evicts one row.
void BM_EnqueueWrite(benchmark::State& state) {
  BenchStore bench;
  std::uint64_t sequence = 2;
  while (sequence <= static_cast<std::uint64_t>(state.range(0))) bench.write(event(sequence++));
  bench.drain();
  constexpr int kBatch = 1024;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) bench.write(event(sequence++));
    bench.drain();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EnqueueWrite)
    ->Arg(0)
    ->Arg(8192)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A full snapshot (maintenance, read, decoding and validation) of 8192 rows.
void BM_FullSnapshot(benchmark::State& state) {
  BenchStore bench;
  for (std::uint64_t sequence = 2; sequence <= 8192; ++sequence) bench.write(event(sequence));
  bench.drain();
  for (auto _ : state) {
    const Snapshot snapshot = bench.snapshot();
    if (!snapshot.valid || snapshot.events.asArray().size() != 8192) {
      state.SkipWithError("the snapshot is not the full history");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 8192);
}
BENCHMARK(BM_FullSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
