// The support history store: records written per second through enqueue
// (each one its own transaction on the store queue), and the time of a full
// snapshot of a history at its 8192-row capacity. Each figure stands beside a
// baseline measured in the same run, as a ratio ("x_baseline"): an insert
// against a transaction inserting the same row into a history table of the
// same layout and size with the store's connection settings (goal: at most 2
// times; "x_plain_table" compares with a table without indexes), the snapshot
// from request to result against reading the same rows with one plain query
// (goal: at most 3 times; "x_baseline_cpu" compares the CPU time of every
// thread).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/Goal.h"
#include "platform/cf/PropertyList.h"
#include "platform/dispatch/Semaphore.h"
#include "support/Store.h"
#include "support/StoreTesting.h"

namespace {

using namespace ostrel;
using support::Family;
using support::Snapshot;
using support::Store;
using support::StoreEnvironment;
using support::StoreTestAccess;

constexpr double kNow = 800000000.0;  // seconds since 2001
constexpr double kNow1970 = kNow + cf::kAbsoluteTimeIntervalSince1970;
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

using BenchClock = std::chrono::steady_clock;

double secondsSince(BenchClock::time_point start) {
  return std::chrono::duration<double>(BenchClock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median of the pairs' ratios a[i] / b[i].
double medianRatio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(a[i] / b[i]);
  return median(std::move(ratios));
}

// CPU seconds of every thread of the process: the store's queue works on its
// own thread while the caller waits.
double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// A plain connection with the store's settings (write-ahead log, normal sync):
// read-only, writing to a table of its own, or writing to a history table
// the store made (the same layout and indexes).
class PlainDatabase {
 public:
  enum class Use { read, ownTable, history };
  explicit PlainDatabase(const std::string& path, Use use = Use::ownTable) {
    const int flags =
        use == Use::read ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      return;
    ok_ = use == Use::read ||
          run("PRAGMA page_size=4096; PRAGMA cache_size=-512; PRAGMA temp_store=MEMORY;"
              "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
              "PRAGMA wal_autocheckpoint=128; PRAGMA journal_size_limit=524288;");
    if (ok_ && use == Use::ownTable) ok_ = run("CREATE TABLE IF NOT EXISTS t(x);");
  }
  ~PlainDatabase() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  bool ok() const { return ok_; }
  bool run(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  // Seconds per transaction inserting one row of `bytes`, over `count` of them.
  double oneRowInsert(int count, std::size_t bytes) {
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db_, "INSERT INTO t VALUES(?1)", -1, &insert, nullptr) != SQLITE_OK)
      return -1;
    const std::string payload(bytes, 'r');
    bool ok = true;
    const auto start = BenchClock::now();
    for (int i = 0; i < count && ok; ++i) {
      ok = run("BEGIN IMMEDIATE") &&
           sqlite3_bind_blob(insert, 1, payload.data(), int(payload.size()), SQLITE_STATIC) ==
               SQLITE_OK &&
           sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK &&
           run("COMMIT");
    }
    const double seconds = secondsSince(start);
    sqlite3_finalize(insert);
    return ok ? seconds / count : -1;
  }

  // Fills the history table with `rows` rows of `payload` in one transaction.
  bool fillHistory(std::int64_t rows, const cf::Bytes& payload) {
    bool ok = run("BEGIN IMMEDIATE");
    for (std::int64_t i = 0; i < rows && ok; ++i) ok = insertHistoryRow(1000 + i, payload);
    return ok && run("COMMIT");
  }

  // Seconds per transaction inserting one history row with `payload`, over
  // `count` of them; with `evict`, each also deletes the oldest row, as a
  // history at its capacity does.
  double oneHistoryRowInsert(int count, const cf::Bytes& payload, bool evict) {
    bool ok = true;
    const auto start = BenchClock::now();
    for (int i = 0; i < count && ok; ++i) {
      ok = run("BEGIN IMMEDIATE") && insertHistoryRow(nextSequence_++, payload) &&
           (!evict || run("DELETE FROM history WHERE rowid=(SELECT min(rowid) FROM history)")) &&
           run("COMMIT");
    }
    const double seconds = secondsSince(start);
    return ok ? seconds / count : -1;
  }

  bool insertHistoryRow(std::int64_t sequence, const cf::Bytes& payload) {
    if (insert_ == nullptr &&
        sqlite3_prepare_v2(db_, "INSERT INTO history VALUES(1,?1,1,?2,?3,0,?4,0,1)", -1, &insert_,
                           nullptr) != SQLITE_OK)
      return false;
    const double observed = kNow1970 - 3600 + double(sequence) * 0.01;
    return sqlite3_bind_text(insert_, 1, kSession, -1, SQLITE_STATIC) == SQLITE_OK &&
           sqlite3_bind_int64(insert_, 2, sequence) == SQLITE_OK &&
           sqlite3_bind_double(insert_, 3, observed) == SQLITE_OK &&
           sqlite3_bind_blob(insert_, 4, payload.data(), int(payload.size()), SQLITE_STATIC) ==
               SQLITE_OK &&
           sqlite3_step(insert_) == SQLITE_DONE && sqlite3_reset(insert_) == SQLITE_OK;
  }

  // Reads every history row with one query; the rows read (0 when it failed).
  std::size_t readHistory() {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT family, session, session_order, sequence, observed, boundary,"
                           " payload, revision, closed FROM history",
                           -1, &statement, nullptr) != SQLITE_OK)
      return 0;
    std::size_t rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_blob(statement, 6));
      benchmark::DoNotOptimize(sqlite3_column_bytes(statement, 6));
      benchmark::DoNotOptimize(sqlite3_column_text(statement, 1));
      ++rows;
    }
    sqlite3_finalize(statement);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::int64_t nextSequence_ = 100000;
  bool ok_ = false;
};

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
                                cf::Value(), support::BackgroundDiagnostics{}, environment);
  }
  ~BenchStore() {
    const std::weak_ptr<void> state = StoreTestAccess::state(*store_);
    store_.reset();
    while (!state.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::filesystem::remove_all(root_);
  }

  Store& store() { return *store_; }
  const std::string& root() const { return root_; }

  // Offers the record until the budget admits it. A marker posted behind
  // every few admitted records tells when the queue has written them: a
  // deferred record waits for the oldest marker, which frees budget while the
  // records behind it keep the store's thread busy.
  void write(const cf::Value& record) {
    while (store_->enqueue(Family::events, record) == Store::deferred) {
      if (markersOut_ == 0) postMarker();
      passed_->wait();
      --markersOut_;
    }
    if (++sinceMarker_ == kMarkerEvery) postMarker();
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
  static constexpr int kMarkerEvery = 16;

  void postMarker() {
    sinceMarker_ = 0;
    if (StoreTestAccess::post(*store_, [passed = passed_] { passed->signal(); })) ++markersOut_;
  }

  std::string root_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<dispatch::Semaphore> passed_ = std::make_shared<dispatch::Semaphore>();
  int markersOut_ = 0;
  int sinceMarker_ = 0;
};

// Records written per second, in batches of 512: each batch is enqueued
// (waiting on the budget when full) and counted once the queue has written it.
// The argument is the number of rows already stored: 0, or the full 8192, where
// every write also evicts one row. Each batch follows its own run of the
// baseline, so that both meet the same load, on the store's thread, so that
// both run on the same processor; the figure is the median of the pairs'
// ratios.
void BM_EnqueueWrite(benchmark::State& state) {
  BenchStore bench;
  std::uint64_t sequence = 2;
  while (sequence <= static_cast<std::uint64_t>(state.range(0))) bench.write(event(sequence++));
  bench.drain();
  const auto recordBytes = cf::plist::writeBinary(event(sequence));
  if (!recordBytes) return state.SkipWithError("no record to write");
  // The same row into the same table holding as many rows, one transaction
  // each (at capacity also deleting the oldest): another store's file, so
  // that this one's rows and pages stay as they are.
  BenchStore shape;
  shape.drain();
  PlainDatabase history(shape.root() + "/Diagnostics/history.sqlite3",
                        PlainDatabase::Use::history);
  const bool full = state.range(0) != 0;
  // And into a table without indexes, for comparison.
  PlainDatabase plain(bench.root() + "/baseline.sqlite3");
  if (!history.ok() || !history.fillHistory(full ? 8191 : 0, *recordBytes) || !plain.ok())
    return state.SkipWithError("no baseline database");
  constexpr int kBatch = 512;
  constexpr int kBaselineBatch = 256;
  std::vector<double> baseline, plainTable, perRecord;
  for (auto _ : state) {
    state.PauseTiming();
    double historyRow = -1, plainRow = -1;
    StoreTestAccess::run(bench.store(), [&](Store::Impl&) {
      historyRow = history.oneHistoryRowInsert(kBaselineBatch, *recordBytes, full);
      plainRow = plain.oneRowInsert(kBaselineBatch, recordBytes->size());
    });
    state.ResumeTiming();
    if (historyRow <= 0 || plainRow <= 0) {
      state.SkipWithError("no baseline database");
      break;
    }
    baseline.push_back(historyRow);
    plainTable.push_back(plainRow);
    const auto start = BenchClock::now();
    for (int i = 0; i < kBatch; ++i) bench.write(event(sequence++));
    bench.drain();
    perRecord.push_back(secondsSince(start) / kBatch);
  }
  if (perRecord.empty() || perRecord.size() != baseline.size()) return;
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["baseline_us"] = median(baseline) * 1e6;
  state.counters["x_baseline"] = medianRatio(perRecord, baseline);
  state.counters["x_plain_table"] = medianRatio(perRecord, plainTable);
}
[[maybe_unused]] const int kWriteGoal =
    bench::declare({.benchmark = "BM_EnqueueWrite/",
                    .what = "insert over a one-row insert transaction",
                    .counter = "x_baseline",
                    .atMost = 2,
                    .unit = "x",
                    .baselineCounter = "baseline_us",
                    .baselineUnit = "us"});
BENCHMARK(BM_EnqueueWrite)
    ->Arg(0)
    ->Arg(8192)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A full snapshot (maintenance, read, decoding and validation) of 8192 rows.
void BM_FullSnapshot(benchmark::State& state) {
  BenchStore bench;
  for (std::uint64_t sequence = 2; sequence <= 8192; ++sequence) bench.write(event(sequence));
  bench.drain();
  // The same rows read with one plain query on a connection of its own,
  // before each snapshot, so that both meet the same load; each figure is the
  // median of the pairs' ratios. The query runs on the store's thread, as the
  // snapshot does, so that both run on the same processor (the machine's do
  // not run alike), and counts from its request until its result, as a
  // snapshot does; the caller lets go of the snapshot outside the measured
  // time, as the query's rows are never kept.
  PlainDatabase plain(bench.root() + "/Diagnostics/history.sqlite3", PlainDatabase::Use::read);
  std::vector<double> query, queryCpu, snapshot, snapshotCpu;
  for (auto _ : state) {
    std::size_t rows = 0;
    const auto queried = BenchClock::now();
    const double cpuQueried = processCpuSeconds();
    StoreTestAccess::run(bench.store(), [&](Store::Impl&) { rows = plain.readHistory(); });
    query.push_back(secondsSince(queried));
    queryCpu.push_back(processCpuSeconds() - cpuQueried);
    if (!plain.ok() || rows < 8192) {
      state.SkipWithError("the plain query did not read the history");
      break;
    }
    const auto start = BenchClock::now();
    const double cpuStart = processCpuSeconds();
    const Snapshot taken = bench.snapshot();
    snapshot.push_back(secondsSince(start));
    snapshotCpu.push_back(processCpuSeconds() - cpuStart);
    if (!taken.valid || taken.events.asArray().size() != 8192) {
      state.SkipWithError("the snapshot is not the full history");
      break;
    }
  }
  if (snapshot.empty() || snapshot.size() != query.size()) return;
  state.SetItemsProcessed(state.iterations() * 8192);
  state.counters["baseline_ms"] = median(query) * 1e3;
  state.counters["x_baseline"] = medianRatio(snapshot, query);
  state.counters["baseline_cpu_ms"] = median(queryCpu) * 1e3;
  state.counters["x_baseline_cpu"] = medianRatio(snapshotCpu, queryCpu);
}
[[maybe_unused]] const int kSnapshotGoal =
    bench::declare({.benchmark = "BM_FullSnapshot",
                    .what = "8192-row snapshot over one plain query",
                    .counter = "x_baseline",
                    .atMost = 3,
                    .unit = "x",
                    .baselineCounter = "baseline_ms",
                    .baselineUnit = "ms"});
BENCHMARK(BM_FullSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
