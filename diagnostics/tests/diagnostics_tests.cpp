// The session and its events against a real history store in a temporary folder.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/Diagnostics.h"
#include "diagnostics/DiagnosticsTesting.h"
#include "diagnostics/internal/DiagnosticsImpl.h"
#include "platform/cf/PropertyList.h"
#include "platform/cf/Text.h"
#include "platform/cf/Uuid.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Testing.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/Paths.h"
#include "support/BackgroundWork.h"

namespace ostrel::diagnostics {
namespace {

using support::BackgroundDiagnostics;
using support::Snapshot;
using support::Store;
using support::StoreTestAccess;

// Does nothing, so no system samples or crash reports get among the events and the tests can count
// records exactly.
class NoBackgroundWork : public support::BackgroundWork {
 public:
  void sampleSystem(double, bool, bool) override {}
  void collectCrashes(double, bool) override {}
  std::uint64_t pendingSystemObservations() const override { return 0; }
};

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the file is complete when the
  // function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string xml(const cf::Value& value) {
  return cf::plist::writeXml(value).valueOr("");
}

controller::Event event(std::string category, std::string text) {
  controller::Event e;
  e.category = std::move(category);
  e.text = std::move(text);
  return e;
}

// Builds an event with a few recognisable statistics. The marker goes into both the first cycle
// counter and the gap event count, so events from different callers carry different evidence.
controller::Event statsEvent(std::string category, std::string text, std::int64_t ageMs,
                             std::uint64_t marker = 0) {
  controller::Event e = event(std::move(category), std::move(text));
  e.withStats = true;
  e.statsAgeMs = ageMs;
  e.stats.version = 17;
  e.stats.targetSampleRate = 48000.0;
  e.stats.targetRateScalar = 1.0000123;
  e.stats.lastStartStatus = -50;
  e.stats.ioProcCycles = marker;
  // The fifth slot, printed as writer5. The values are in storage order, so the generation 2
  // stands second here but last in the printed text.
  e.stats.writers[4] = {7, 2, 512, 4242, 3, 1536, 1};
  e.stats.gapEventCount = marker;
  return e;
}

struct Stored {
  std::uint64_t sequence;
  std::string kind;
  std::string message;
};

// Gives each test its own temporary folder, a system root inside it and no main bundle. The root
// and the bundle are set outside the fixture object, so TearDown has to put them back or the next
// test would inherit them.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char resolved[PATH_MAX];
    // On macOS /tmp is a symbolic link. Resolving it keeps links out of the paths, which matters
    // because a history folder that is a link is unusable.
    const std::string base = ::realpath("/tmp", resolved) ? resolved : "/tmp";
    std::string pattern = base + "/corvale-diagnostics-XXXXXX";
    // mkdtemp writes the final name into the pattern itself, so root_ can be taken from it only
    // after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::setSystemRoot(root_ + "/system");
    foundation::Bundle::setMainForTesting(nullptr);
    // Stands in for the real background work and notes the settings it was given. The lambda holds
    // this, so a Diagnostics object must not outlive the fixture; the tests keep theirs as locals.
    environment_.store.backgroundWork = [this](support::HistoryAccess&,
                                               const BackgroundDiagnostics& background) {
      seenBackground_ = background;
      return std::make_unique<NoBackgroundWork>();
    };
  }

  void TearDown() override {
    foundation::Bundle::setMainForTesting(nullptr);
    fs::setSystemRoot("/");
    // The overload with an error code does not throw, so a failed clean-up cannot end the test
    // run.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Different numbers give separate histories within one test, each with its own session start and
  // its numbering from 1.
  std::string historyFolder(int n = 0) const { return root_ + "/Diagnostics" + std::to_string(n); }
  std::string driverInfoPath() const { return fs::systemPath(kDriverInfoPath); }

  std::unique_ptr<Diagnostics> open(int n = 0) {
    return std::make_unique<Diagnostics>(historyFolder(n), "canonical-installed", environment_);
  }

  // The plist is written before the bundle is opened from the folder.
  void setMainBundle(const cf::Dictionary& info) {
    const std::string app = root_ + "/Corvale.app";
    writeFile(app + "/Contents/Info.plist", xml(cf::Value::dictionary(info)));
    foundation::Bundle::setMainForTesting(foundation::Bundle::atPath(app));
  }

  // The store's view of the last day, after every event posted so far.
  static Snapshot snapshot(Diagnostics& diagnostics, bool drainFirst = true) {
    // Passing false skips the wait for the diagnostics queue. A test that holds that queue with a
    // block needs this, as draining could not finish until the block is released.
    if (drainFirst) {
      EXPECT_TRUE(DiagnosticsTestAccess::drain(diagnostics));
    }
    Store* store = DiagnosticsTestAccess::store(diagnostics);
    if (store == nullptr) {
      ADD_FAILURE() << "no store";
      return {};
    }
    // Shared and captured by value, so the semaphore and the result live as long as the callback
    // does, whichever side finishes last.
    auto done = std::make_shared<dispatch::Semaphore>();
    auto result = std::make_shared<Snapshot>();
    // A refused request is tried again after a millisecond, up to 10000 times, so a lasting
    // refusal fails the test after at least ten seconds instead of hanging it.
    for (int attempt = 0; attempt < 10000; ++attempt) {
      // The end lies a minute ahead so that an event stamped just now still falls inside the
      // window.
      if (store->requestSnapshot(
              cf::Value::dateFrom1970(wallNow() + 60),
              [done, result](Snapshot s) {
                *result = std::move(s);
                done->signal();
              },
              true)) {
        done->wait();
        return *result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no snapshot accepted";
    return {};
  }

  static std::vector<Stored> stored(const Snapshot& snapshot) {
    std::vector<Stored> out;
    for (const cf::Value& e : snapshot.events.asArray()) {
      // An unreadable sequence becomes 0, which no expected number matches because sessions count
      // from 1.
      out.push_back({e.find("eventSequence")->asUInt64().value_or(0), e.find("kind")->asString(),
                     e.find("message")->asString()});
    }
    return out;
  }

  // A missing or unreadable counter gives UINT64_MAX, so a comparison with 0 or 1 fails instead of
  // passing on a default.
  static std::uint64_t counter(const Snapshot& snapshot, const char* key) {
    const cf::Value* v = snapshot.retention.find(key);
    return v ? v->asUInt64().value_or(UINT64_MAX) : UINT64_MAX;
  }

  std::string root_;
  DiagnosticsEnvironment environment_;
  std::optional<BackgroundDiagnostics> seenBackground_;
};

TEST_F(DiagnosticsTest, SessionStartDescribesAppDriverAndContract) {
  // Two MiB of padding exceed the 1 MiB reading limit, so the driver counts as unreadable although
  // its plist has a build number.
  const std::string huge(2 * 1024 * 1024, 'x');
  const cf::Value s64 = cf::Value::string(std::string(64, 'C'));
  const struct {
    const char* name;
    std::optional<std::string> driverPlist;  // nothing: no file
    std::optional<cf::Dictionary> app;       // nothing: no main bundle
    std::string expected;
  } cases[] = {
      {"nothing installed", std::nullopt, std::nullopt,
       "app ? (?), driver not installed, contract none"},
      {"all present",
       xml(cf::Value::dictionary({{"CFBundleShortVersionString", cf::Value::string("3.1")},
                                  {"CFBundleVersion", cf::Value::string("310")}})),
       cf::Dictionary{{"CFBundleShortVersionString", cf::Value::string("2.0")},
                      {"CFBundleVersion", cf::Value::string("200")},
                      {"CorvaleExpectedDriverContractID", cf::Value::string("CTR-7")}},
       "app 2.0 (200), driver 3.1 (310), contract CTR-7"},
      {"short version without build",
       xml(cf::Value::dictionary({{"CFBundleShortVersionString", cf::Value::string("3.1")}})),
       std::nullopt, "app ? (?), driver unreadable, contract none"},
      {"build without short version",
       xml(cf::Value::dictionary({{"CFBundleVersion", cf::Value::string("310")}})), std::nullopt,
       "app ? (?), driver ? (310), contract none"},
      {"malformed", std::string("<?xml version=\"1.0\"?><plist><dict><key>"), std::nullopt,
       "app ? (?), driver unreadable, contract none"},
      {"not a dictionary", xml(cf::Value::array({cf::Value::string("CFBundleVersion")})),
       std::nullopt, "app ? (?), driver unreadable, contract none"},
      {"huge",
       xml(cf::Value::dictionary(
           {{"CFBundleVersion", cf::Value::string("1")}, {"Padding", cf::Value::string(huge)}})),
       std::nullopt, "app ? (?), driver unreadable, contract none"},
      {"numbers and empty versions",
       xml(cf::Value::dictionary({{"CFBundleShortVersionString", cf::Value::integer(3)},
                                  {"CFBundleVersion", cf::Value::string("")}})),
       cf::Dictionary{{"CFBundleShortVersionString", cf::Value::real(2.5)},
                      {"CFBundleVersion", cf::Value::string("  ")},
                      {"CorvaleExpectedDriverContractID", cf::Value::integer(7)}},
       "app ? (?), driver ? (?), contract none"},
      {"line breaks",
       xml(cf::Value::dictionary({{"CFBundleShortVersionString", cf::Value::string("1.0\n")},
                                  {"CFBundleVersion", cf::Value::string("4\r\n5")}})),
       cf::Dictionary{{"CFBundleShortVersionString", cf::Value::string("2.0\t(beta)")},
                      {"CFBundleVersion", cf::Value::string("\n200\n")},
                      {"CorvaleExpectedDriverContractID", s64}},
       "app 2.0 (beta) (200), driver 1.0 (4  5), contract CCCCCCCCCCCCCCCC"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The cases share one driver path. Without this, a case that has no plist would see the one
    // left by the case before it.
    std::filesystem::remove(driverInfoPath());
    if (c.driverPlist) writeFile(driverInfoPath(), *c.driverPlist);
    foundation::Bundle::setMainForTesting(nullptr);
    if (c.app) setMainBundle(*c.app);

    // The plist and the bundle must be in place by now, since opening the session is what produces
    // the event checked below.
    auto diagnostics = open(n++);
    const auto events = stored(snapshot(*diagnostics));
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].sequence, 1u) << c.name;
    EXPECT_EQ(events[0].kind, "session-start") << c.name;
    EXPECT_EQ(events[0].message, "Corvale session started; " + c.expected) << c.name;
  }
}

// Reading a folder as a file fails while stat succeeds, which gives "unreadable". Once the empty
// folder is removed, stat fails too and the answer changes.
TEST_F(DiagnosticsTest, DriverInfoThatIsAFolderIsUnreadable) {
  std::filesystem::create_directories(driverInfoPath());
  EXPECT_EQ(driverText(), "unreadable");
  std::filesystem::remove(driverInfoPath());
  EXPECT_EQ(driverText(), "not installed");
}

TEST_F(DiagnosticsTest, SessionIdAndBackgroundWork) {
  auto diagnostics = open();
  const std::string id = DiagnosticsTestAccess::sessionId(*diagnostics);
  // 32 hexadecimal digits and four hyphens.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id, cf::Uuid::parse(id)->text());  // canonical upper case
  // The second session uses another folder and ends with this statement; the first stays open and
  // is read below.
  EXPECT_NE(id, DiagnosticsTestAccess::sessionId(*open(1)));
  ASSERT_TRUE(seenBackground_);
  EXPECT_TRUE(seenBackground_->enabled);
  EXPECT_EQ(seenBackground_->crashFolder, fs::diagnosticReportsFolder());
  const Snapshot s = snapshot(*diagnostics);
  EXPECT_EQ(s.events.asArray().at(0).find("sessionId")->asString(), id);
}

TEST_F(DiagnosticsTest, EventsWithoutStatisticsAreOneRecordEach) {
  auto diagnostics = open();
  std::string longText;
  for (int i = 0; i < 1000; ++i) longText += "\xC3\xA9";  // é, one unit each
  diagnostics->record(event("cat", "text"));
  diagnostics->record(event("bad\xFF", "category"));
  diagnostics->record(event("text", "bad\xC3"));
  diagnostics->record(event("long", longText));
  const auto events = stored(snapshot(*diagnostics));
  // The session start and the four records above.
  ASSERT_EQ(events.size(), 5u);
  // The limit is 256 UTF-16 units and "long: " takes 6, leaving 250 letters. Each is two bytes in
  // UTF-8, so the byte count for substr is 500.
  const std::string cut = "long: " + longText.substr(0, 2 * (256 - 6));
  // An invalid part becomes empty but the separator stays, which gives ": category" and "text: ".
  const std::vector<std::string> expected = {"cat: text", ": category", "text: ", cut};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Index 0 holds the session start, so the first record is at index 1 with sequence 2.
    EXPECT_EQ(events[i + 1].sequence, i + 2);
    EXPECT_EQ(events[i + 1].kind, "route");
    EXPECT_EQ(events[i + 1].message, expected[i]);
  }
  EXPECT_EQ(cf::text::utf16Length(events[4].message), 256u);
}

// Each evidence record is "evidence i/n: " and a line; the lines together hold
// the age and every statistics piece, packed greedily into at most 230 bytes.
TEST_F(DiagnosticsTest, StatisticsBecomeNumberedEvidenceLines) {
  // The ages stand on both sides of the stale limit of 2001 ms. Since the age is compared
  // unsigned, -1 is a huge number and therefore stale as well.
  const struct {
    std::int64_t age;
    std::string first;
  } cases[] = {
      {2000, "statsAgeMs=2000 "},
      {2001, "statsAgeMs=2001 (STALE) "},
      {-1, "statsAgeMs=unknown (STALE) "},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto diagnostics = open(n++);
    const controller::Event e = statsEvent("engine", "health", c.age);
    diagnostics->record(e);
    const auto events = stored(snapshot(*diagnostics));
    ASSERT_GE(events.size(), 3u) << c.age;
    EXPECT_EQ(events[1].message, "engine: health");
    // Leaves out the session start and the message itself; what remains are the evidence records.
    const std::size_t count = events.size() - 2;

    std::string joined;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
      const Stored& record = events[i + 2];
      EXPECT_EQ(record.sequence, i + 3);
      EXPECT_EQ(record.kind, "route");
      const std::string prefix =
          "evidence " + std::to_string(i + 1) + "/" + std::to_string(count) + ": ";
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      ASSERT_EQ(record.message.rfind(prefix, 0), 0u) << record.message;
      lines.push_back(record.message.substr(prefix.size()));
      joined += lines.back();
    }
    EXPECT_EQ(lines[0].rfind(c.first + "version=17 ", 0), 0u) << lines[0];

    std::string pieces = c.first;
    std::vector<std::string> pieceList;
    // The expected text comes from statsFields itself, so this comparison checks packing and
    // order, not the formatting of values. The literal writer5 text below pins one value down
    // independently.
    for (const auto& [name, value] : statsFields(e.stats)) {
      pieceList.push_back(std::string(name) + "=" + value + " ");
      pieces += pieceList.back();
    }
    EXPECT_EQ(joined, pieces);
    EXPECT_NE(joined.find("writer5=c7,p4242,512Fr,gaps3,frames1536,resyncs1,gen2 "),
              std::string::npos);
    // Greedy: a line is closed only when the next piece would bring it to 231 bytes.
    std::size_t consumed = lines[0].size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(lines[i].size(), 230u);
      EXPECT_EQ(lines[i].back(), ' ');
      if (i + 1 < lines.size()) {
        // consumed is the offset where the next line starts, so the distance to the following
        // space, plus one, is the length of that line's first piece. The age piece may hold a
        // space of its own, but it lies in the first line, before any search begins.
        const std::size_t nextPiece = pieces.find(' ', consumed) + 1 - consumed;
        // Had the next piece fitted within 230 bytes, it would belong to this line.
        EXPECT_GE(lines[i].size() + nextPiece, 231u) << "line " << i + 1 << " closed early";
        consumed += lines[i + 1].size();
      }
    }
  }
}

TEST(EvidenceLines, PacksPiecesIntoLinesOfAtMost230Bytes) {
  // With "big=" and the closing space this piece is 305 bytes, more than a whole line may hold.
  const std::string big(300, 'x');
  const struct {
    const char* name;
    std::int64_t age;
    std::vector<StatsField> fields;
    std::vector<std::string> expected;
  } cases[] = {
      {"a long piece stands alone",
       5,
       {{"a", "1"}, {"big", big}, {"b", "2"}},
       {"statsAgeMs=5 a=1 ", "big=" + big + " ", "b=2 "}},
      {"a long piece first", 7, {{"big", big}}, {"statsAgeMs=7 ", "big=" + big + " "}},
      // "statsAgeMs=5 " is 13 bytes; "n=" + value + " " is 3 bytes more than the value.
      {"fits at 230",
       5,
       {{"n", std::string(214, 'v')}, {"m", "1"}},
       {"statsAgeMs=5 n=" + std::string(214, 'v') + " ", "m=1 "}},
      {"closes at 231",
       5,
       {{"n", std::string(215, 'v')}},
       {"statsAgeMs=5 ", "n=" + std::string(215, 'v') + " "}},
      {"no fields", INT64_MAX, {}, {"statsAgeMs=9223372036854775807 (STALE) "}},
      {"negative age", -5, {}, {"statsAgeMs=-5 (STALE) "}},
      {"zero age", 0, {}, {"statsAgeMs=0 "}},
  };
  // The two boundary cases differ by one byte: 13 + 214 + 3 = 230 stays on the age's line, while
  // 215 makes 231 and starts a new one. An age of -5 prints as a number but is stale, because only
  // -1 reads as unknown.
  for (const auto& c : cases) {
    EXPECT_EQ(evidenceLines(c.age, c.fields), c.expected) << c.name;
  }
}

// A message's evidence takes the event numbers right after it, whatever other
// threads record at the same time.
TEST_F(DiagnosticsTest, ConcurrentRecordsNeverInterleave) {
  auto diagnostics = open();
  Store* store = DiagnosticsTestAccess::store(*diagnostics);
  ASSERT_NE(store, nullptr);
  constexpr int kThreads = 4;
  constexpr int kEvents = 5;
  // In rounds that stay within the store's pending budget, so nothing is deferred.
  for (int k = 0; k < kEvents; ++k) {
    // A start gate: each thread counts itself in and spins until all four are there, so their
    // records really compete.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop changes it while the threads run. The rest may be captured by
      // reference, since the threads are joined before the round ends.
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        diagnostics->record(statsEvent("t" + std::to_string(t), std::to_string(k), 10,
                                       static_cast<std::uint64_t>(t * 100 + k)));
      });
    }
    for (auto& thread : threads) thread.join();
    // The order matters: draining moves the round's events from the diagnostics queue to the
    // store, and the empty block on the store then waits until they are processed. Only after both
    // is the pending budget free for the next round.
    ASSERT_TRUE(DiagnosticsTestAccess::drain(*diagnostics));
    ASSERT_EQ(StoreTestAccess::run(*store, [](Store::Impl&) {}), 0);
  }
  const Snapshot s = snapshot(*diagnostics);
  const auto events = stored(s);

  // Ordering by sequence lets the loop below look up neighbours by number, and emplace reports a
  // number that was used twice.
  std::map<std::uint64_t, std::string> bySequence;
  for (const Stored& s : events) {
    EXPECT_TRUE(bySequence.emplace(s.sequence, s.message).second) << "sequence twice";
  }
  std::size_t evidence = 0;
  std::map<int, int> lastOfThread;
  for (const auto& [sequence, message] : bySequence) {
    std::size_t i = 0, n = 0;
    if (std::sscanf(message.c_str(), "evidence %zu/%zu: ", &i, &n) == 2) {
      ++evidence;
      ASSERT_GE(i, 1u);
      ASSERT_LE(i, n);
      // Walks back through the same group. Evidence 3/9 at sequence 20 needs 2/9 at 19 and 1/9 at
      // 18, and its message must be at 17.
      for (std::size_t j = 1; j < i; ++j) {
        auto before = bySequence.find(sequence - j);
        if (before == bySequence.end()) continue;  // deferred by a full store
        EXPECT_EQ(before->second.rfind(
                      "evidence " + std::to_string(i - j) + "/" + std::to_string(n) + ": ", 0),
                  0u)
            << "#" << sequence << " " << message;
      }
      auto owner = bySequence.find(sequence - i);
      if (owner != bySequence.end()) {
        EXPECT_EQ(owner->second.rfind("t", 0), 0u)
            << "#" << sequence << " follows " << owner->second;
      }
    } else if (message.rfind("t", 0) == 0) {
      // Messages look like "t2: 4", with the thread's digit at index 1 and the round from index 4.
      // This holds only while there are at most ten threads.
      const int thread = message[1] - '0';
      const int k = std::stoi(message.substr(4));
      if (lastOfThread.count(thread)) {
        // The map is walked in ascending sequence, so a thread's later rounds must come later here
        // too.
        EXPECT_GT(k, lastOfThread[thread]) << message;
      }
      lastOfThread[thread] = k;
    }
  }
  EXPECT_GT(evidence, 0u);
  EXPECT_EQ(lastOfThread.size(), static_cast<std::size_t>(kThreads));
  // One message plus its evidence lines, worked out with marker 0. The total below is right as
  // long as the longer markers do not push a piece onto an additional line.
  const std::size_t perEvent =
      1 + evidenceLines(10, statsFields(statsEvent("", "", 10).stats)).size();
  EXPECT_EQ(counter(s, "deferredAdmissions"), 0u);
  // The extra one is the session start.
  EXPECT_EQ(events.size(), kThreads * kEvents * perEvent + 1);
}

TEST_F(DiagnosticsTest, FullBudgetLeavesAGapAndOneCountedLoss) {
  auto diagnostics = open();
  Store* store = DiagnosticsTestAccess::store(*diagnostics);
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(StoreTestAccess::run(*store, [](Store::Impl&) {}), 0);  // opened
  auto release = std::make_shared<dispatch::Semaphore>();
  // Blocks the store's own queue, so admitted events stay pending and use up the budget.
  ASSERT_TRUE(StoreTestAccess::post(*store, [release] { release->wait(); }));
  for (int k = 1; k <= 65; ++k) diagnostics->record(event("e", std::to_string(k)));
  // Makes sure that all 65 events have been offered while the store is still blocked. Releasing it
  // earlier could free budget in time for the last one.
  ASSERT_TRUE(DiagnosticsTestAccess::drain(*diagnostics));
  release->signal();
  ASSERT_EQ(StoreTestAccess::run(*store, [](Store::Impl&) {}), 0);  // budget free again
  diagnostics->record(event("e", "66"));
  diagnostics->finish();

  const Snapshot s = snapshot(*diagnostics);
  const auto events = stored(s);
  // The session start, events 1 to 64, event 66 and the session end.
  ASSERT_EQ(events.size(), 67u);
  for (std::uint64_t q = 1; q <= 65; ++q) EXPECT_EQ(events[q - 1].sequence, q);
  EXPECT_EQ(events[64].message, "e: 64");
  // The event counter advances even when the store defers a record, so the loss shows as a gap in
  // the numbers.
  EXPECT_EQ(events[65].sequence, 67u);  // 66 ("e: 65") was deferred
  EXPECT_EQ(events[65].message, "e: 66");
  EXPECT_EQ(events[66].sequence, 68u);
  EXPECT_EQ(events[66].kind, "session-end");
  // The single loss appears in both counters.
  EXPECT_EQ(counter(s, "deferredAdmissions"), 1u);
  EXPECT_EQ(counter(s, "rejectedThisSession"), 1u);
}

TEST_F(DiagnosticsTest, FinishStoresTheEndAndLaterEventsAreRejected) {
  auto diagnostics = open();
  diagnostics->record(event("app", "quit"));
  diagnostics->finish();
  // Already on disk: the flush finished or the tail was written before this read.
  Snapshot s = snapshot(*diagnostics, false);
  // The queue was not drained before this read, so the three records are there because of finish
  // alone.
  auto events = stored(s);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].message, "app: quit");
  EXPECT_EQ(events[2].sequence, 3u);
  EXPECT_EQ(events[2].kind, "session-end");
  EXPECT_EQ(events[2].message, "Corvale session ended");

  diagnostics->record(event("app", "late"));
  diagnostics->record(statsEvent("engine", "late", 5));
  diagnostics->finish();  // a second finish does nothing harmful
  s = snapshot(*diagnostics);
  events = stored(s);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].kind, "session-end");
  // Each of the two late calls costs at least one rejection. The bound is open upwards because the
  // one with statistics may also offer evidence lines. None of them counts as a deferral.
  EXPECT_GE(counter(s, "rejectedThisSession"), 2u);
  EXPECT_EQ(counter(s, "deferredAdmissions"), 0u);
}

TEST_F(DiagnosticsTest, RecordReturnsWhileTheQueueIsBusy) {
  auto diagnostics = open();
  auto release = std::make_shared<dispatch::Semaphore>();
  std::atomic<bool> held{false};
  // Occupies the diagnostics queue until the semaphore is signalled. The reference to held stays
  // valid because the later drain waits for this block before the test returns.
  ASSERT_TRUE(DiagnosticsTestAccess::post(*diagnostics, [release, &held] {
    held = true;
    release->wait();
  }));
  // If record waited for the queue, this thread would never reach the signal below and the test
  // would hang.
  for (int k = 0; k < 3; ++k) diagnostics->record(statsEvent("engine", std::to_string(k), 1));
  diagnostics->record(event("app", "done"));
  // Nothing reached the store while the queue was held.
  EXPECT_EQ(stored(snapshot(*diagnostics, false)).size(), 1u);
  release->signal();
  const auto events = stored(snapshot(*diagnostics));
  EXPECT_TRUE(held);
  // The session start, three messages and the final event make five, so a larger number shows that
  // evidence was stored too.
  ASSERT_GT(events.size(), 5u);
  EXPECT_EQ(events[1].message, "engine: 0");
  EXPECT_EQ(events.back().message, "app: done");
}

// Without a usable history the run goes on: no exception, events dropped.
TEST_F(DiagnosticsTest, UnusableHistoryIsHarmless) {
  writeFile(root_ + "/file", "not a folder");
  std::filesystem::create_directories(root_ + "/real");
  std::filesystem::create_symlink(root_ + "/real", root_ + "/link");
  const struct {
    const char* name;
    std::string folder;
  } cases[] = {
      {"regular file", root_ + "/file"},
      {"link", root_ + "/link"},
      {"relative path", "relative/history"},
      {"empty path", ""},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Diagnostics> diagnostics;
    ASSERT_NO_THROW(diagnostics =
                        std::make_unique<Diagnostics>(c.folder, "unresolved", environment_))
        << c.name;
    diagnostics->record(event("app", "x"));
    diagnostics->record(statsEvent("engine", "y", 3));
    // A store object exists in these cases, since the helper reports a failure when there is none;
    // it is the snapshot that comes back invalid and empty.
    const Snapshot s = snapshot(*diagnostics);
    EXPECT_FALSE(s.valid) << c.name;
    EXPECT_EQ(s.events.asArray().size(), 0u) << c.name;
    diagnostics->finish();
    diagnostics->finish();
  }
  // The history must not have been created through the link in the folder it points to.
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/real"));
}

TEST_F(DiagnosticsTest, NoQueueOrRefusedStartMeansNoStore) {
  {
    // Queue creation fails for as long as this object lives, so the braces keep the failure away
    // from the second half.
    dispatch::testing::ScopedCreationFailure failure(dispatch::testing::Creation::Queue);
    std::unique_ptr<Diagnostics> diagnostics;
    ASSERT_NO_THROW(diagnostics = open());
    EXPECT_EQ(DiagnosticsTestAccess::store(*diagnostics), nullptr);
    // Without a queue there is nothing to wait on, and drain reports that as false.
    EXPECT_FALSE(DiagnosticsTestAccess::drain(*diagnostics));
    diagnostics->record(statsEvent("engine", "y", 3));
    diagnostics->finish();
  }
  {
    // A clock that gives no usable date: the store refuses the session start.
    environment_.store.wallClock = [] { return std::nan(""); };
    std::unique_ptr<Diagnostics> diagnostics;
    ASSERT_NO_THROW(diagnostics = open(1));
    EXPECT_EQ(DiagnosticsTestAccess::store(*diagnostics), nullptr);
    diagnostics->record(event("app", "x"));
    diagnostics->record(statsEvent("engine", "y", 3));
    // Here the queue was made and only the store is absent, so draining succeeds, unlike in the
    // first half.
    EXPECT_TRUE(DiagnosticsTestAccess::drain(*diagnostics));
    diagnostics->finish();
  }
  // The refused session start must not leave an empty history folder behind.
  EXPECT_FALSE(std::filesystem::exists(historyFolder(1)));
}

}  // namespace
}  // namespace ostrel::diagnostics
