/*
 * Drives the update checker through whole check cycles with no network and no real time. The
 * fixture hands the checker functions that queue its requests, keep its record and collect its
 * manifests, and a manual clock that moves only when a test advances it. A typical test makes the
 * checker, starts it, advances to the first check at 60 s, answers the queued request and then
 * looks at the record, the manifests and any follow-up request. The later tests cover the version
 * and architecture helpers, the default addresses and the HTTP options, which need no running
 * checker.
 */
#include "updates/Checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "platform/cf/Json.h"
#include "platform/dispatch/Clock.h"
#include "updates/BuildSettings.h"
#include "updates/tests/TestSupport.h"

namespace ostrel::updates {
namespace {

using namespace std::chrono_literals;
constexpr double kT0 = 1.8e9;
constexpr double kDay = 86400;
const std::string kServiceURL = "https://service.test/v1/updates/check";
const std::string kFeedURL = "https://feed.test/updates/latest.json";

// The flag is the only difference between the two forms: the service's answer carries
// update_available, while the feed's has no such key, so its parsed flag is expected to be empty
// rather than false. The conditional tail also supplies the closing brace, so both forms stay
// valid JSON.
std::string manifestText(bool service) {
  std::string t = R"({"schema":1,"build":150,"version":"1.5","date":"2026-04-01","pkg":"",)"
                  R"("sha256":"","notes":{"en":"New."})";
  return t + (service ? R"(,"update_available":true})" : "}");
}

// A request held back until the test answers it. The request is copied because it arrives by
// reference; the completion is kept so the answer can come after the clock has moved or the
// checker was stopped.
struct PendingFetch {
  HttpRequest request;
  FetchCompletion completion;
};

class CheckerTest : public testing::UpdateEnvironment {
 protected:
  void SetUp() override {
    UpdateEnvironment::SetUp();
    clock_ = std::make_shared<dispatch::ManualClock>(1000);
  }
  // The checker goes first because its functions capture the fixture. Draining the main queue next
  // runs whatever was already posted while the fixture's members still exist.
  void TearDown() override {
    checker_.reset();
    testing::drainMain();
    UpdateEnvironment::TearDown();
  }

  // The manual clock starts at 1000 ms, which is subtracted here, so wall time begins at exactly
  // kT0. wallOffset_ shifts wall time alone, as when a user resets the clock, without moving the
  // timers.
  double wall() const { return kT0 + wallOffset_ + static_cast<double>(clock_->nowMs() - 1000) / 1000; }

  // Replaces any earlier checker but leaves the record, queue and clock as they are, so a test can
  // seed stored_ beforehand or run several checkers in a row. Passing nullopt gives a checker with
  // no service address.
  std::shared_ptr<CRUpdateChecker>& make(std::optional<std::string> service = kServiceURL) {
    checker_ = CRUpdateChecker::create(
        service, kFeedURL,
        [this](const HttpRequest& r, FetchCompletion c) { fetches_.push_back({r, std::move(c)}); },
        [this] { return gateOpen_; },
        [this](std::shared_ptr<const CRUpdateManifest> m) { manifests_.push_back(std::move(m)); },
        [this] { return stored_; },
        [this](const CheckRecord& r) {
          // Counted before the failure switch, so a refused save still shows up in saves_.
          ++saves_;
          if (!saveWorks_) return false;
          stored_ = r;
          return true;
        },
        [this] { return wall(); }, clock_);
    return checker_;
  }

  void advance(std::chrono::milliseconds step) { clock_->advance(step); }

  // Answers the oldest pending exchange and lets the checker take the answer.
  void answer(std::optional<std::string> body, std::optional<std::string> type) {
    ASSERT_FALSE(fetches_.empty());
    PendingFetch f = std::move(fetches_.front());
    // Removed before its completion runs, because the checker may queue the feed request in
    // response; that request must then be the front one for the next answer.
    fetches_.pop_front();
    answered_.push_back(f.request);
    f.completion(std::move(body), std::move(type));
    testing::drainMain();
  }

  std::shared_ptr<dispatch::ManualClock> clock_;
  std::shared_ptr<CRUpdateChecker> checker_;
  std::deque<PendingFetch> fetches_;
  std::vector<HttpRequest> answered_;
  std::vector<std::shared_ptr<const CRUpdateManifest>> manifests_;
  // The saved record. It outlives each checker, and empty means that no attempt was ever made.
  std::optional<CheckRecord> stored_;
  double wallOffset_ = 0;
  // Read at each gate call, so changing it affects a checker that is already running.
  bool gateOpen_ = true;
  bool saveWorks_ = true;
  int saves_ = 0;
};

TEST_F(CheckerTest, DueAfterTheWaitForEachFailureCount) {
  struct Case {
    std::int32_t failures;
    double age;  // seconds before the check moment
    bool due;
  };
  // The expected wait is seven days with no failures, three after 1 or 3, and four after 2 or
  // 1000, so it does not simply grow with the count. Rows exactly at the limit show that an age
  // equal to the wait is already due.
  const Case cases[] = {
      {0, 7 * kDay - 3600, false}, {0, 7 * kDay, true},     {1, 3 * kDay - 1, false},
      {1, 3 * kDay, true},         {3, 3 * kDay, true},     {2, 3 * kDay, false},
      {2, 4 * kDay, true},         {1000, 4 * kDay - 1, false}, {1000, 4 * kDay, true},
  };
  for (const Case& c : cases) {
    fetches_.clear();
    // Dated against the moment of the check, 60 s from now, not the moment of start. With one
    // failure and an age of 3 * kDay - 1, the record is one second short when the timer fires, so
    // nothing is fetched.
    stored_ = CheckRecord{wall() + 60 - c.age, c.failures};
    make()->start();
    advance(60s);  // the first check after start
    EXPECT_EQ(fetches_.size(), c.due ? 1u : 0u) << c.failures << " failures, age " << c.age;
    if (c.due) {
      // An attempt counts as a failure from the moment it goes out, and only a good answer clears
      // it. No answer is given here, so the count stays one higher, up to the cap.
      EXPECT_EQ(stored_->failures, std::min(c.failures + 1, kMaxFailures));
      EXPECT_EQ(stored_->attemptedAt, wall());
    }
    checker_->stop();
  }
}

TEST_F(CheckerTest, FirstLaunchChecksSixtySecondsAfterStartAndRecordsTheAttemptFirst) {
  make()->start();
  advance(59s);
  EXPECT_TRUE(fetches_.empty());
  advance(1s);
  ASSERT_EQ(fetches_.size(), 1u);
  // The attempt is stored before any traffic.
  EXPECT_EQ(stored_, (CheckRecord{kT0 + 60, 1}));
  const HttpRequest& r = fetches_.front().request;
  EXPECT_EQ(r.url, kServiceURL);
  EXPECT_EQ(r.method, "POST");
  const auto body = cf::json::read(r.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("app_version")->asString(), "1.4.2");
  EXPECT_EQ(body->find("macos_major")->asString(), "12");
  EXPECT_EQ(body->find("arch")->asString(), CRUpdateChecker::machineArchitecture());
  EXPECT_EQ(body->asDictionary().size(), 3u);
  EXPECT_EQ(r.headers, (HttpHeaders{{"Content-Type", "application/json"},
                                    {"Accept", "application/json"}}));

  advance(5s);
  answer(manifestText(true), "application/json");
  ASSERT_EQ(manifests_.size(), 1u);
  EXPECT_EQ(manifests_[0]->updateAvailableFlag(), std::optional<bool>(true));
  // Success writes the record a second time, dated at the answer (60 + 5 s) with the failures back
  // at 0, so the next wait runs from the answer.
  EXPECT_EQ(stored_, (CheckRecord{kT0 + 65, 0}));
  EXPECT_TRUE(fetches_.empty());
}

TEST_F(CheckerTest, RecordsAheadOfTheClock) {
  // 61 s ahead: the clock went back; re-dated to now, no fetch.
  stored_ = CheckRecord{kT0 + 60 + 61, 2};
  make()->start();
  advance(60s);
  EXPECT_TRUE(fetches_.empty());
  EXPECT_EQ(stored_, (CheckRecord{kT0 + 60, 2}));
  checker_->stop();

  // 60 s ahead counts as the same moment: left alone, and not due.
  stored_ = CheckRecord{wall() + 60 + 60, 2};
  const CheckRecord before = *stored_;
  checker_->start();
  advance(60s);
  EXPECT_TRUE(fetches_.empty());
  EXPECT_EQ(stored_, before);
}

TEST_F(CheckerTest, NoTrafficWhenTheAttemptCannotBeStored) {
  // If an attempt went out unrecorded, a relaunch would know nothing of it and could ask again at
  // once, so a failed save has to stop the request.
  saveWorks_ = false;
  make()->start();
  advance(60s);
  EXPECT_EQ(saves_, 1);
  EXPECT_TRUE(fetches_.empty());
}

TEST_F(CheckerTest, ServiceAnswerOfAnotherTypeFallsBackToTheFeedInTheSameAttempt) {
  make()->start();
  advance(60s);
  // The body is a valid manifest, so the content type alone makes the checker turn it down.
  answer(manifestText(true), "text/html");
  ASSERT_EQ(fetches_.size(), 1u);
  EXPECT_EQ(fetches_.front().request.url, kFeedURL);
  EXPECT_EQ(fetches_.front().request.method, "GET");
  EXPECT_TRUE(fetches_.front().request.body.empty());
  EXPECT_EQ(saves_, 1);  // one attempt, one record
  answer(manifestText(false), "application/json");
  ASSERT_EQ(manifests_.size(), 1u);
  EXPECT_FALSE(manifests_[0]->updateAvailableFlag());
  EXPECT_EQ(stored_->failures, 0);
}

TEST_F(CheckerTest, GateClosingBeforeTheFallbackEndsTheAttempt) {
  make()->start();
  advance(60s);
  // The gate was open when the service was asked. It has to be asked again before the feed
  // request, and the failure recorded at the start of the attempt then stands.
  gateOpen_ = false;  // the introduction window opened meanwhile
  answer(std::nullopt, std::nullopt);
  EXPECT_TRUE(fetches_.empty());
  EXPECT_TRUE(manifests_.empty());
  EXPECT_EQ(stored_->failures, 1);
}

TEST_F(CheckerTest, FailedFeedKeepsTheFailureCounted) {
  // At the check this record is four days and 60 s old, just past the four-day wait for two
  // failures.
  stored_ = CheckRecord{kT0 - 4 * kDay, 2};
  make()->start();
  advance(60s);
  answer(std::nullopt, std::nullopt);
  answer("not json", "application/json");
  EXPECT_TRUE(manifests_.empty());
  EXPECT_EQ(stored_, (CheckRecord{kT0 + 60, 3}));
  // The in-memory copy keeps the next timed check from fetching again.
  checker_->timedFetchWithCompletion(nullptr);
  EXPECT_TRUE(fetches_.empty());
}

TEST_F(CheckerTest, StopAndStartDropALateAnswer) {
  make()->start();
  advance(60s);
  ASSERT_EQ(fetches_.size(), 1u);
  checker_->stop();
  checker_->start();
  // This completion belongs to the run before stop(). Its manifest must not be delivered even
  // though the checker is running again, yet it still has to free the checker for the next
  // exchange.
  answer(manifestText(true), "application/json");
  EXPECT_TRUE(manifests_.empty());
  EXPECT_TRUE(fetches_.empty());  // no feed for an old epoch
  EXPECT_EQ(stored_->failures, 1);
  // The exchange is over: a new attempt may go out.
  bool done = false;
  // Goes out although the recorded attempt was made at this same moment with one failure, so a
  // direct call does not observe the wait that timed checks keep.
  checker_->fetchRecordingAttempt(false, [&] { done = true; });
  EXPECT_EQ(fetches_.size(), 1u);
  EXPECT_FALSE(done);
  answer(manifestText(true), "application/json");
  EXPECT_TRUE(done);
  EXPECT_EQ(manifests_.size(), 1u);
  EXPECT_EQ(stored_->failures, 1);  // an unrecorded attempt leaves the record alone
}

TEST_F(CheckerTest, OneFetchAtATime) {
  make()->start();
  advance(60s);
  ASSERT_EQ(fetches_.size(), 1u);
  int completions = 0;
  // The refused call still completes, at once, and does not record a second attempt: the failure
  // count stays 1.
  checker_->fetchRecordingAttempt(true, [&] { ++completions; });
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(fetches_.size(), 1u);
  EXPECT_EQ(stored_->failures, 1);
}

TEST_F(CheckerTest, CheckSoonTwiceOnlyTheSecondTimerActs) {
  make()->start();
  advance(30s);
  checker_->checkSoon();
  advance(10s);
  checker_->checkSoon();  // due at 100 s
  advance(49s);           // 89 s: the start timer and the first request passed silently
  EXPECT_TRUE(fetches_.empty());
  advance(11s);
  EXPECT_EQ(fetches_.size(), 1u);
}

TEST_F(CheckerTest, StopWithinTheDelayPreventsTheCheck) {
  make()->start();
  advance(30s);
  checker_->stop();
  checker_->checkSoon();  // stopped: nothing
  advance(10min);
  EXPECT_TRUE(fetches_.empty());
  EXPECT_EQ(saves_, 0);
  // Checks that stop() cancels the six-hour activity as well as the first-check timer; an alarm
  // left behind would show up here.
  EXPECT_EQ(clock_->pendingAlarms(), 0u);
}

TEST_F(CheckerTest, EarlyTimerReArmsForTheRemainingWait) {
  make()->start();      // no check before kT0 + 60
  // After 60 s of timer time the wall clock reads only kT0 + 30, so the timer must arm again for
  // the missing 30 s. The fetch then comes at 90 s, when the wall reaches kT0 + 60.
  wallOffset_ = -30;    // the wall clock was set back half a minute
  advance(60s);         // fires with 30 s remaining
  EXPECT_TRUE(fetches_.empty());
  advance(29s);
  EXPECT_TRUE(fetches_.empty());
  advance(1s);
  EXPECT_EQ(fetches_.size(), 1u);
}

TEST_F(CheckerTest, BackgroundActivityChecksEverySixHours) {
  // The seven-day wait ends 10,800 s after start, but no timer is set for that moment. The check
  // at 60 s finds it too early, and the next chance is the activity at 21,600 s.
  stored_ = CheckRecord{kT0 - 7 * kDay + 3 * 3600, 0};  // due three hours from now
  make()->start();
  advance(60s);
  EXPECT_TRUE(fetches_.empty());
  advance(std::chrono::seconds(21600 - 61));
  EXPECT_TRUE(fetches_.empty());
  advance(1s);  // 21,600 s after start
  EXPECT_EQ(fetches_.size(), 1u);
  checker_->stop();
  EXPECT_EQ(clock_->pendingAlarms(), 0u);
}

// A refused check must still call its completion, or whoever waits for it would never go on. The
// refusals tried are a stopped checker, a call before the first 60 s are up and an exchange
// already in flight.
TEST_F(CheckerTest, TimedCheckCompletesOnceInEveryCase) {
  make();
  int completions = 0;
  checker_->timedFetchWithCompletion([&] { ++completions; });  // stopped
  EXPECT_EQ(completions, 1);
  checker_->start();
  checker_->timedFetchWithCompletion([&] { ++completions; });  // too early
  EXPECT_EQ(completions, 2);
  advance(61s);
  fetches_.clear();
  stored_.reset();
  checker_->stop();
  checker_->start();
  advance(60s);  // the soon timer fetches
  checker_->timedFetchWithCompletion([&] { ++completions; });  // one in flight
  EXPECT_EQ(completions, 3);
}

// The service is asked only when every field of its request is acceptable. Otherwise the first
// request is already the feed's, with no service exchange before it. Clearing the record makes
// each case a first launch, which is due at 60 s.
TEST_F(CheckerTest, UnusableServiceFieldsGoStraightToTheFeed) {
  struct Case {
    const char* name;
    std::string versionId;
    std::string appVersion;
    std::optional<std::string> service;
  };
  const Case cases[] = {
      {"major 100", "\"100\"", "1.4.2", kServiceURL},
      {"single group version", "\"12\"", "1", kServiceURL},
      {"five groups", "\"12\"", "1.2.3.4.5", kServiceURL},
      {"no service address", "\"12\"", "1.4.2", std::nullopt},
  };
  for (const Case& c : cases) {
    setSystemVersion(c.versionId);
    setBundle(c.appVersion, "142");
    fetches_.clear();
    stored_.reset();
    make(c.service)->start();
    advance(60s);
    ASSERT_EQ(fetches_.size(), 1u) << c.name;
    EXPECT_EQ(fetches_.front().request.url, kFeedURL) << c.name;
    answer(manifestText(false), "application/json");
    checker_->stop();
  }
}

TEST(CheckerFacts, ArchitectureVersionsAndSystemMajor) {
  EXPECT_EQ(architectureForMachine("aarch64"), "arm64");
  EXPECT_EQ(architectureForMachine("x86_64"), "x86_64");
  // An unknown machine name is reported as x86_64, not as an error or an empty string.
  EXPECT_EQ(architectureForMachine("riscv64"), "x86_64");
  // Two to four groups of one to three digits are accepted: 300 passes and 1234 does not. Empty
  // groups, as in "1..2" or "1.", are refused.
  for (const char* good : {"1.4", "10.20.300.4", "0.0"}) EXPECT_TRUE(appVersionValid(good)) << good;
  for (const char* bad : {"1", "1.2.3.4.5", "1234.0", "1..2", ".1", "1.", "", "1.a"})
    EXPECT_FALSE(appVersionValid(bad)) << bad;
}

class SystemMajor : public testing::UpdateEnvironment {};

TEST_F(SystemMajor, ReadsTheMajorOfVersionId) {
  struct Case {
    const char* versionId;
    std::int64_t major;
  };
  // Quotes of either kind are optional, and only the digits before the first dot count, so "24.04"
  // gives 24. A value without a leading number gives 0, as does a missing file.
  const Case cases[] = {{"\"12\"", 12}, {"12.4", 12}, {"\"24.04\"", 24}, {"'7'", 7},
                        {"\"\"", 0},    {"\"bookworm\"", 0}};
  for (const Case& c : cases) {
    setSystemVersion(c.versionId);
    EXPECT_EQ(CRUpdateChecker::systemMajorVersion(), c.major) << c.versionId;
  }
  std::filesystem::remove(root_ / "system/etc/os-release");
  EXPECT_EQ(CRUpdateChecker::systemMajorVersion(), 0);
}

TEST(CheckerDefaults, AddressesAndOptions) {
  EXPECT_EQ(CRUpdateChecker::defaultServiceURL(),
            std::string("https://") + kUpdateServiceHost + "/v1/updates/check");
  EXPECT_EQ(CRUpdateChecker::defaultFeedURL(),
            std::string("https://") + kWebsiteHost + "/updates/latest.json");
  // The first argument, in seconds, sets all three timeouts, so the whole exchange gets no longer
  // than connecting alone; the second caps the body in bytes.
  const HttpOptions check = privateConfiguration(10, 65536);
  EXPECT_EQ(check.connectTimeout, 10s);
  EXPECT_EQ(check.idleTimeout, 10s);
  EXPECT_EQ(check.totalTimeout, 10s);
  EXPECT_EQ(check.maxBodyBytes, 65536u);
  EXPECT_EQ(check.headers, (HttpHeaders{{"Accept-Language", "en"}, {"User-Agent", "Corvale"}}));
  EXPECT_TRUE(check.caFile.empty());
  EXPECT_TRUE(check.connectTo.empty());
  EXPECT_EQ(privateConfiguration(1800, 536870912).totalTimeout, 1800s);
}

}  // namespace
}  // namespace ostrel::updates
