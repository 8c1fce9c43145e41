// The support report's audio load (process-table parsing, the load arithmetic,
// sampling through a fake ps) and the report's history read, and the self-test.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "diagnostics/Diagnostics.h"
#include "diagnostics/DiagnosticsTesting.h"
#include "diagnostics/internal/Report.h"
#include "platform/cf/PropertyList.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Testing.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/Paths.h"
#include "platform/simaudio/testing/ServerFixture.h"
#include "support/BackgroundWork.h"

namespace ostrel::diagnostics {
namespace {

using support::StoreTestAccess;

// Checks how ps output becomes CPU seconds per process, how two such samples become percentages,
// and how a report words them next to its history read. The first tests call the parsing and
// arithmetic directly on literal input. Those built on FakePsTest write a shell script that plays
// ps, open a Diagnostics on a temporary directory and search the report text. This class is the
// background work the fixture hands to the store, so no system sampling or crash collection runs
// beside a test. Settings in the fixture's environment must be made before open(), which passes
// them to the constructor.
class NoBackgroundWork : public support::BackgroundWork {
 public:
  void sampleSystem(double, bool, bool) override {}
  void collectCrashes(double, bool) override {}
  std::uint64_t pendingSystemObservations() const override { return 0; }
};

TEST(AudioProcessTimes, TimeFieldForms) {
  struct Case {
    const char* field;
    double seconds;  // < 0: the line is skipped
  };
  // Days, hours and minutes are optional: 1-02:03:04 is 86400 + 7200 + 180 + 4 = 93784 s. A
  // fraction may stand only in the last part, so 1.5:02 is rejected while 01:05.50 is 65.5.
  // Anything malformed drops the whole line instead of yielding the part that parsed, and so does
  // the 13-digit number.
  const Case cases[] = {
      {"1-02:03:04", 93784}, {"02:03:04", 7384}, {"01:05.50", 65.5}, {"7", 7},
      {"0:00", 0},           {"1.5:02", -1},     {"-02:03", -1},     {"1-", -1},
      {"1234567890123", -1}, {"12:ab", -1},      {"1..5", -1},       {"1-2-3", -1},
      {":5", -1},            {"5:", -1},         {".", -1},          {"1.5-02:03", -1},
  };
  for (const Case& c : cases) {
    const auto times = audioProcessTimes(std::string("  ") + c.field + "  /usr/sbin/coreaudiod\n");
    // Zero is a valid time ("0:00"), so the marker for a skipped line has to be negative.
    if (c.seconds < 0) {
      EXPECT_TRUE(times.empty()) << c.field;
    } else {
      // Must be an ASSERT: at() below would throw if the key were absent.
      ASSERT_EQ(times.count("coreaudiod"), 1u) << c.field;
      EXPECT_DOUBLE_EQ(times.at("coreaudiod"), c.seconds) << c.field;
    }
  }
}

TEST(AudioProcessTimes, KeysOfCommands) {
  struct Case {
    const char* command;
    const char* key;  // empty: no key
  };
  // Names are compared as whole path components: coreaudiod2, Acme.drivers and Acme.driverX get no
  // key. The simulated server shares the key of the real one. A driver is keyed by its bundle
  // name, whether that stands in parentheses or in the middle of a path, so both forms of one
  // driver add up. A bare ".driver" has no name before the suffix and is ignored.
  const Case cases[] = {
      {"/usr/sbin/coreaudiod", "coreaudiod"},
      {"coreaudiod", "coreaudiod"},
      {"simaudiod", "coreaudiod"},
      {"/opt/bin/simaudiod", "coreaudiod"},
      {"Core Audio Driver (Acme.driver)", "Acme.driver"},
      {"/Library/Audio/Plug-Ins/HAL/Acme.driver/Contents/MacOS/Acme", "Acme.driver"},
      {"Acme.driver", "Acme.driver"},
      {"/x/Acme.drivers", ""},
      {"/.driver", ""},
      {"(.driver)", ""},
      {"coreaudiod2", ""},
      {"/usr/bin/other", ""},
      {"Acme.driverX/y", ""},
  };
  for (const Case& c : cases) {
    const auto times = audioProcessTimes(std::string("1:00 ") + c.command + "\n");
    // Tests the first character, since comparing the pointer with "" would not compare text.
    if (*c.key == 0) {
      EXPECT_TRUE(times.empty()) << c.command;
    } else {
      ASSERT_EQ(times.size(), 1u) << c.command;
      EXPECT_EQ(times.begin()->first, c.key) << c.command;
    }
  }
}

TEST(AudioProcessTimes, SumsEqualKeysAndSkipsGarbage) {
  // Two lines for Acme.driver give 60 + 30 = 90 s. Blank lines, a time without a command and
  // invalid bytes are skipped without stopping the parse, and the last line counts although it has
  // no newline.
  const auto times = audioProcessTimes(
      "   1:00 Core Audio Driver (Acme.driver)\n"
      "garbage\n"
      "\n"
      "      \n"
      "0:30 /x/Acme.driver/Contents/MacOS/Acme\n"
      "0:05   \n"
      "\x01\x02 \xff\xfe\n"
      "2 coreaudiod");
  ASSERT_EQ(times.size(), 2u);
  EXPECT_DOUBLE_EQ(times.at("Acme.driver"), 90);
  EXPECT_DOUBLE_EQ(times.at("coreaudiod"), 2);
}

TEST(AudioLoadFrom, PercentOfOneCoreOverTheMidpoints) {
  // Sample A from 0 to 20 ms (midpoint 10 ms), sample B from 1020 to 1040 ms
  // (midpoint 1030 ms): 1.02 s apart.
  const std::uint64_t ms = 1000000;
  // coreaudiod used 0.51 s of CPU in 1.02 s, hence 50.0 %. Restarted.driver fell from 9.0 to 0.5
  // s, so no difference can be formed and it gets no percentage. Gone.driver and New.driver each
  // appear in one sample only, yet all four names stay in the process set.
  const AudioLoad load =
      audioLoadFrom({{"coreaudiod", 10.0}, {"Gone.driver", 5.0}, {"Restarted.driver", 9.0}},
                    {{"coreaudiod", 10.51}, {"New.driver", 1.0}, {"Restarted.driver", 0.5}}, 0,
                    20 * ms, 1020 * ms, 1040 * ms);
  ASSERT_TRUE(load.measured);
  EXPECT_DOUBLE_EQ(load.intervalSeconds, 1.02);
  EXPECT_EQ(audioSystemLoad(load, "coreaudiod"), "50.0 %");
  EXPECT_EQ(load.cpuPercent.count("Restarted.driver"), 0u);
  EXPECT_EQ(audioSystemLoad(load, "Restarted.driver"), "not measured");
  EXPECT_EQ(load.processes,
            (std::set<std::string>{"Gone.driver", "New.driver", "Restarted.driver", "coreaudiod"}));

  // No positive interval, or a sample without a usable line.
  EXPECT_EQ(audioLoadFrom({{"coreaudiod", 1}}, {{"coreaudiod", 2}}, 100, 100, 100, 100).note,
            kLoadUnreadable);
  EXPECT_FALSE(audioLoadFrom({}, {{"coreaudiod", 2}}, 0, 10, 2000 * ms, 2001 * ms).measured);
  EXPECT_EQ(audioLoadFrom({{"coreaudiod", 1}}, {}, 0, 10, 2000 * ms, 2001 * ms).note, kLoadUnreadable);
}

// Gives each test its own temporary directory, used as system root, history location and home of
// the ps scripts. Diagnostics objects are locals of the test bodies, so they are gone before
// TearDown deletes the directory.
class FakePsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char resolved[PATH_MAX];
    // On macOS /tmp is a symbolic link; resolving it keeps the paths used here in their real form.
    const std::string base = ::realpath("/tmp", resolved) ? resolved : "/tmp";
    std::string pattern = base + "/corvale-report-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer and root_ is taken
    // from it afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::setSystemRoot(root_ + "/system");
    foundation::Bundle::setMainForTesting(nullptr);
    // The store asks this factory for its background work and gets the stub that does nothing.
    environment_.store.backgroundWork = [](support::HistoryAccess&,
                                           const support::BackgroundDiagnostics&) {
      return std::make_unique<NoBackgroundWork>();
    };
  }
  void TearDown() override {
    // The system root is shared by the process, so it must be put back before another test relies
    // on it.
    fs::setSystemRoot("/");
    std::error_code ignored;
    // The error_code form keeps a failed cleanup from throwing out of TearDown.
    std::filesystem::remove_all(root_, ignored);
  }

  // A ps stand-in: a shell script with `body`; `$0` counts its runs in a file.
  ProcessTableCommand script(const std::string& body) {
    // The running number gives every script its own path and therefore its own run counter, so
    // several scripts in one test don't disturb each other.
    const std::string path = root_ + "/ps" + std::to_string(++scripts_);
    // The counter is read and raised before the body runs, so the body sees $n as 1 on the first
    // run and 2 on the second. This lets one script answer the two samples of a report
    // differently.
    std::ofstream(path) << "#!/bin/sh\nn=$(cat '" << path << ".count' 2>/dev/null || echo 0)\n"
                        << "n=$((n+1)); echo $n > '" << path << ".count'\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
    // The first argument is the program's own name, as argv expects. The "=" after each column
    // name asks ps for no header, so real output begins with data; the scripts ignore these
    // arguments.
    return {path, {"ps", "-U", "_coreaudiod", "-o", "time=,comm="}, {}};
  }

  // Overwrites only the ps settings; a clock, wait limit or wall clock set earlier stays in force.
  // Without an explicit history path, all instances opened in one test use the same directory.
  std::unique_ptr<Diagnostics> open(const ProcessTableCommand& ps, std::string history = {}) {
    environment_.processTablePath = ps.path;
    environment_.processTableArguments = ps.arguments;
    if (history.empty()) history = root_ + "/Diagnostics";
    return std::make_unique<Diagnostics>(history, "canonical-installed", environment_);
  }

  std::string root_;
  int scripts_ = 0;
  DiagnosticsEnvironment environment_;
};

TEST_F(FakePsTest, ProcessTableRuns) {
  EXPECT_EQ(audioProcessTable(script("echo ' 1:00 coreaudiod'")), " 1:00 coreaudiod\n");
  // The exit status decides: output from a ps that fails is dropped even if it looks complete.
  EXPECT_EQ(audioProcessTable(script("echo '1:00 coreaudiod'; exit 1")), std::nullopt);
  EXPECT_EQ(audioProcessTable({root_ + "/missing", {"ps"}, {}}), std::nullopt);
  // No audio server serves this root: no answer.
  EXPECT_EQ(audioProcessTable(ProcessTableCommand{}), std::nullopt);

  // Only the first 262,144 bytes count.
  const std::string data = root_ + "/big";
  // The newlines leave room for three more bytes, so the last line is cut to "1 c". That has a
  // valid time but no known command, which is why parsing finds nothing.
  std::ofstream(data) << std::string(kMaxProcessTableBytes - 3, '\n') << "1 coreaudiod\n";
  const auto big = audioProcessTable(script("cat '" + data + "'"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), kMaxProcessTableBytes);
  EXPECT_TRUE(audioProcessTimes(*big).empty());

  // A ps that hangs is ended by the limits.
  const auto start = std::chrono::steady_clock::now();
  // exec replaces the shell with sleep, so ending the started process ends the sleep itself and
  // leaves no child behind.
  EXPECT_EQ(audioProcessTable(script("exec sleep 60")), std::nullopt);
  // Far below the script's 60 s, so only an early end can pass, yet loose enough for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(FakePsTest, ReportMeasuresOverAtLeastASecond) {
  // Between the runs coreaudiod gains half a second while Acme.driver falls from 2 s to 1 s. The
  // fall makes the driver unmeasurable, so the report must say "none" for the other hosts and not
  // show a negative load.
  const auto ps = script(
      "if [ $n = 1 ]; then echo ' 0:01.00 /usr/sbin/coreaudiod'; echo '0:02 Core Audio Driver "
      "(Acme.driver)'; else echo ' 0:01.50 /usr/sbin/coreaudiod'; echo '0:01 Core Audio Driver "
      "(Acme.driver)'; fi");
  auto diagnostics = open(ps);
  const auto start = std::chrono::steady_clock::now();
  const std::string text = diagnostics->report({});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  const std::string heading = "\nAUDIO SYSTEM LOAD (CPU over ";
  const auto at = text.find(heading);
  ASSERT_NE(at, std::string::npos) << text;
  // strtod reads the interval that directly follows the heading; it has to agree with the real
  // pause of at least a second checked above.
  EXPECT_GE(std::strtod(text.c_str() + at + heading.size(), nullptr), 1.0);
  EXPECT_NE(text.find("\ncoreaudiod: "), std::string::npos);
  EXPECT_EQ(text.find("\ncoreaudiod: not measured"), std::string::npos) << text;
  EXPECT_NE(text.find("Corvale driver host: not measured\nOther driver hosts together: none\n"),
            std::string::npos)
      << text;
}

// The simulated audio server is an ordinary process: its load is measured as
// the audio server's; it hosts no driver processes.
TEST_F(FakePsTest, ReportMeasuresTheRunningAudioServer) {
  simaudio::testing::TempRoot serverRoot;
  // Declared after its root, so the daemon is destroyed before the directory it works in.
  simaudio::testing::Daemon daemon;
  ASSERT_TRUE(daemon.start(CORVALE_SIMAUDIOD, serverRoot)) << daemon.errorOutput();
  ::unsetenv(simaudio::kSystemRootVariable);
  fs::setSystemRoot(serverRoot.path());

  // An empty command has no answer without a server, as ProcessTableRuns shows; here the running
  // daemon supplies one.
  const auto sample = audioProcessTable(ProcessTableCommand{});
  ASSERT_TRUE(sample);
  EXPECT_EQ(audioProcessTimes(*sample).count("coreaudiod"), 1u) << *sample;

  const std::string text = open(ProcessTableCommand{})->report({});
  EXPECT_NE(text.find("\nAUDIO SYSTEM LOAD (CPU over "), std::string::npos) << text;
  const std::string server = "\ncoreaudiod: ";
  const auto at = text.find(server);
  ASSERT_NE(at, std::string::npos) << text;
  // Compares exactly the 12 characters of "not measured". The percentage itself depends on the
  // machine, so only its presence is checked.
  EXPECT_NE(text.compare(at + server.size(), 12, "not measured"), 0) << text;
  EXPECT_NE(text.find("\nCorvale driver host: not measured\nOther driver hosts together: none\n"),
            std::string::npos)
      << text;
}

TEST_F(FakePsTest, ReportNotesWhyTheLoadIsMissing) {
  struct Case {
    const char* body;
    const char* line;
  };
  // The first script fails at sample A. The second answers once and fails at sample B, which must
  // give the same line although half of the data was there. The third exits normally but has no
  // usable line, so its note differs.
  const Case cases[] = {
      {"exit 1", "Not measured (ps did not start or answer within 3 s).\n"},
      {"if [ $n = 2 ]; then exit 3; fi; echo '1 coreaudiod'",
       "Not measured (ps did not start or answer within 3 s).\n"},
      {"echo 'garbage'", "Not measured (ps gave no readable answer).\n"},
  };
  for (const Case& c : cases) {
    auto diagnostics = open(script(c.body));
    EXPECT_NE(diagnostics->report({}).find(c.line), std::string::npos) << c.body;
  }
}

TEST_F(FakePsTest, HistoryReadOutcomes) {
  const auto ps = script("exit 1");
  // No store: without a queue, or when the store refuses the session start.
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<Diagnostics> diagnostics;
    if (round == 0) {
      // Queue creation fails only while this object lives, so open() has to happen inside its
      // scope.
      dispatch::testing::ScopedCreationFailure failure(dispatch::testing::Creation::Queue);
      diagnostics = open(ps);
    } else {
      // A wall clock that returns NaN makes the store refuse the session start. It is reset right
      // after open() so that the later instance gets a working store.
      environment_.store.wallClock = [] { return std::nan(""); };
      diagnostics = open(ps);
      environment_.store.wallClock = nullptr;
    }
    ASSERT_EQ(DiagnosticsTestAccess::store(*diagnostics), nullptr);
    const std::string text = diagnostics->report({});
    EXPECT_NE(text.find("History UNAVAILABLE"), std::string::npos);
    EXPECT_NE(text.find("  read: history store is not open\n"), std::string::npos) << text;
  }

  // Shortens the real wait so the timeout below takes a fraction of a second; the report's line
  // keeps its fixed wording.
  environment_.historyWait = std::chrono::milliseconds(200);
  auto diagnostics = open(ps);
  support::Store* store = DiagnosticsTestAccess::store(*diagnostics);
  ASSERT_NE(store, nullptr);
  // Gives the history an entry that the final, successful read can be recognised by.
  diagnostics->record({"start", "Engine started for USB interface", false, {}, -1});

  // A store that does not answer in time; its late answer is harmless.
  auto release = std::make_shared<dispatch::Semaphore>();
  // The block occupies the store until release is signalled, so the history read of the next
  // report can't be answered.
  ASSERT_TRUE(StoreTestAccess::post(*store, [release] { release->wait(); }));
  std::string text = diagnostics->report({});
  EXPECT_NE(text.find("  read: timed out after 60 s\n"), std::string::npos) << text;
  EXPECT_NE(text.find("History UNAVAILABLE"), std::string::npos);
  // The first read is still in flight: a second report is refused.
  text = diagnostics->report({});
  EXPECT_NE(text.find("  read: a previous history read is still running\n"), std::string::npos);
  release->signal();

  // Once the store is free again the history comes through.
  bool read = false;
  // The late first read may still be running just after the signal, and reports made then are
  // refused, so the test retries instead of expecting success at once. The loop is bounded at 200
  // attempts to fail rather than hang.
  for (int attempt = 0; attempt < 200 && !read; ++attempt) {
    text = diagnostics->report({});
    // The "  read: " line names a failed read, so its absence means that the history arrived.
    read = text.find("  read: ") == std::string::npos;
    if (!read) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(read) << text;
  EXPECT_EQ(text.find("History UNAVAILABLE"), std::string::npos);
  EXPECT_NE(text.find("s1#2 start: Engine started for USB interface\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"available\":true"), std::string::npos);
}

// The report's waits (the history read's limit, the pause between the two
// samples) run on its clock: with a manual clock nothing ends them but that
// clock passing their time, however long that takes in real time.
TEST_F(FakePsTest, ReportWaitsOnItsClock) {
  struct Case {
    const char* name;
    bool hasStore;                   // false: no queue, so no read to wait for
    std::chrono::milliseconds wait;  // on the clock, from the first sample
    const char* read;                // the history read's line
  };
  // Each wait is the exact moment the report may finish. The pause case ends at 1001 ms and not at
  // 1000; the read case ends at 60000 ms with no further pause added.
  const Case cases[] = {
      {"pause between the samples", false, std::chrono::milliseconds(1001),
       "  read: history store is not open\n"},
      // The store never answers; sample B is long due once the read has timed
      // out, so no pause follows.
      {"history read's limit", true, std::chrono::milliseconds(60000), "  read: timed out after 60 s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<dispatch::ManualClock>();
    environment_.clock = clock;
    std::unique_ptr<Diagnostics> diagnostics;
    {
      // Optional, so the failure is active only in the case that wants no store. The enclosing
      // block ends it right after open(), before the report runs.
      std::optional<dispatch::testing::ScopedCreationFailure> noQueue;
      if (!c.hasStore) noQueue.emplace(dispatch::testing::Creation::Queue);
      diagnostics = open(script("echo ' 0:01.00 /usr/sbin/coreaudiod'"));
    }
    support::Store* store = DiagnosticsTestAccess::store(*diagnostics);
    ASSERT_EQ(store != nullptr, c.hasStore);
    auto release = std::make_shared<dispatch::Semaphore>();
    if (store != nullptr) {
      ASSERT_TRUE(StoreTestAccess::post(*store, [release] { release->wait(); }));
    }

    // Only this flag is read while the reporter runs, so it has to be atomic. The text is a plain
    // string and is touched here only after join().
    std::atomic<bool> done{false};
    std::string text;
    std::thread reporter([&] {
      text = diagnostics->report({});
      done = true;
    });
    // Until the report waits on the clock, or finished without doing so.
    while (!done && clock->pendingAlarms() == 0) std::this_thread::yield();
    EXPECT_EQ(clock->pendingAlarms(), 1u);
    // Stops 1 ms short, at 1000 or 59999 ms, where the report must still be waiting; the next
    // single millisecond ends it.
    clock->advance(c.wait - std::chrono::milliseconds(1));
    EXPECT_FALSE(done);
    clock->advance(std::chrono::milliseconds(1));
    reporter.join();
    // Frees the store before diagnostics is destroyed at the end of this round. Signalling earlier
    // could let the read finish and spoil the timeout case.
    release->signal();
    // A finished report must leave no alarm behind on the clock.
    EXPECT_EQ(clock->pendingAlarms(), 0u);
    EXPECT_NE(text.find(c.read), std::string::npos) << text;
  }
}

// Adds nothing to the fixture; it only gives the self-test its own suite name.
class SelfTest : public FakePsTest {};

TEST_F(SelfTest, PassesAndFailsOnADriverNamedSecret) {
  EXPECT_TRUE(Diagnostics::selfTest());
  // Writes a minimal driver bundle into the fixture's system root, where the self-test picks it
  // up. Bundles stay there until TearDown, so each call adds to the earlier ones.
  const auto driver = [&](const std::string& name, const std::string& identifier) {
    const std::string path =
        root_ + "/system/Library/Audio/Plug-Ins/HAL/" + name + "/Contents/Info.plist";
    // An ofstream doesn't create missing folders, so the Contents directory has to exist first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << cf::plist::writeXml(
                               cf::Value::dictionary(
                                   {{"CFBundleIdentifier", cf::Value::string(identifier)},
                                    {"CFBundleVersion", cf::Value::string("1")}}))
                               .valueOr("");
  };
  driver("Acme.driver", "com.acme.driver");
  driver("Corvale.driver", "com.quarrytone.corvale.driver");
  // Passing with two ordinary drivers installed ties the failure below to the identifier
  // containing "Secret", not to the mere presence of drivers.
  EXPECT_TRUE(Diagnostics::selfTest());
  driver("Leak.driver", "com.Secret.driver");
  EXPECT_FALSE(Diagnostics::selfTest());
}

}  // namespace
}  // namespace ostrel::diagnostics
