/*
 * Looks for a newer release at intervals and hands the manifest it finds to a receiver. The
 * repeating timer and the delayed first check both lead to timedFetchWithCompletion, which decides
 * from the last recorded attempt whether it is time. An attempt is stored as a failure before any
 * request goes out, then the service is asked, and the feed is the fallback. Answers hop to the
 * main queue and end in finishManifest, which resets the failure count on success. start() must
 * come first; stop() raises epoch_ and soonGeneration_, so late answers and pending delays have no
 * effect.
 */
#include "updates/Checker.h"

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/cf/Json.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/Paths.h"
#include "updates/BuildSettings.h"

namespace ostrel::updates {
namespace {

std::chrono::milliseconds toMs(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

double systemWallClock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The wait alternates with the count: 1 and 3 give the odd wait, 2 and 4 the even one. Once the
// count is held at kMaxFailures its parity no longer changes, so the wait stays the same until a
// success.
double waitFor(std::int32_t failures) {
  if (failures == 0) return kWaitAfterSuccessSeconds;
  return failures % 2 == 1 ? kWaitAfterOddFailuresSeconds : kWaitAfterEvenFailuresSeconds;
}

}  // namespace

// Any name that is not one of the two ARM spellings, an unknown one included, counts as x86_64.
std::string architectureForMachine(std::string_view unameMachine) {
  return unameMachine == "aarch64" || unameMachine == "arm64" ? "arm64" : "x86_64";
}

// Accepts two to four groups of one to three digits: "1.2" and "10.0.3" pass, while "1", "1..2",
// "1.2." and "1234.0" do not.
bool appVersionValid(std::string_view version) {
  int groups = 0;
  std::size_t digits = 0;
  for (char c : version) {
    if (isDigit(c)) {
      if (++digits > 3) return false;
    } else if (c == '.' && digits > 0) {
      ++groups;
      digits = 0;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  ++groups;
  return groups >= 2 && groups <= 4;
}

// An empty fetcher, wall clock or clock is replaced by a default. An empty gate is not: it counts
// as closed, and no request is ever made.
std::shared_ptr<CRUpdateChecker> CRUpdateChecker::create(
    std::optional<std::string> serviceURL, std::string feedURL, Fetcher fetcher, Gate gate,
    ManifestReceiver onManifest, LoadRecord loadRecord, SaveRecord saveRecord,
    WallClock wallClock, std::shared_ptr<dispatch::Clock> clock) {
  std::shared_ptr<CRUpdateChecker> checker(new CRUpdateChecker());
  checker->serviceURL_ = std::move(serviceURL);
  checker->feedURL_ = std::move(feedURL);
  checker->fetcher_ = fetcher ? std::move(fetcher) : defaultFetcher();
  checker->gate_ = std::move(gate);
  checker->onManifest_ = std::move(onManifest);
  checker->loadRecord_ = std::move(loadRecord);
  checker->saveRecord_ = std::move(saveRecord);
  checker->wallClock_ = wallClock ? std::move(wallClock) : WallClock(&systemWallClock);
  checker->clock_ = clock ? std::move(clock) : dispatch::defaultClock();
  return checker;
}

CRUpdateChecker::~CRUpdateChecker() {
  if (scheduler_) scheduler_->cancel();
}

double CRUpdateChecker::now() const { return wallClock_(); }

void CRUpdateChecker::start() {
  if (running_) return;
  running_ = true;
  // Measured by the wall clock, so every path through timedFetchWithCompletion is held back until
  // then, the timer's included.
  notBefore_ = now() + kStartDelaySeconds;
  memoryRecord_.reset();
  checkSoon();
  // The background activity "com.quarrytone.corvale.updatecheck": a repeating
  // main-queue timer whose leeway lets the system batch the wake-up.
  std::weak_ptr<CRUpdateChecker> weak = weak_from_this();
  scheduler_ = dispatch::Timer::create(
      dispatch::Queue::main(),
      [weak] {
        if (auto self = weak.lock()) self->timedFetchWithCompletion(nullptr);
      },
      clock_);
  if (scheduler_) {
    scheduler_->schedule(toMs(kActivityIntervalSeconds), toMs(kActivityIntervalSeconds),
                         toMs(kActivityToleranceSeconds));
    scheduler_->resume();
  }
}

void CRUpdateChecker::checkSoon() {
  if (!running_) return;
  // The new generation makes any check still waiting from an earlier call do nothing, so repeated
  // calls end in a single check.
  fireSoonGeneration(++soonGeneration_, kCheckSoonDelaySeconds);
}

void CRUpdateChecker::fireSoonGeneration(std::uint64_t generation, double afterSeconds) {
  std::weak_ptr<CRUpdateChecker> weak = weak_from_this();
  dispatch::Queue::main()->asyncAfter(
      toMs(afterSeconds),
      [weak, generation] {
        auto self = weak.lock();
        if (!self || !self->running_ || generation != self->soonGeneration_) return;
        const double remaining = self->notBefore_ - self->now();
        // If the block runs before notBefore_, it waits for just the remainder under the same
        // generation. With a longer remainder, as after the wall clock was set back, the call
        // below returns without fetching and the timer tries again later.
        if (remaining > 0 && remaining <= kCheckSoonDelaySeconds) {
          self->fireSoonGeneration(generation, remaining);
        } else {
          self->timedFetchWithCompletion(nullptr);
        }
      },
      clock_);
}

void CRUpdateChecker::stop() {
  running_ = false;
  ++soonGeneration_;
  // An answer still under way belongs to the old epoch and is dropped. fetching_ stays set until
  // it arrives, so a quick restart cannot send a second request beside it.
  ++epoch_;
  if (scheduler_) scheduler_->cancel();
  scheduler_.reset();
}

void CRUpdateChecker::timedFetchWithCompletion(std::function<void()> completion) {
  auto done = [&completion] {
    if (completion) completion();
  };
  const double t = now();
  if (!running_ || t < notBefore_) return done();
  const std::optional<CheckRecord> record = currentRecord();
  if (record) {
    // An attempt dated too far ahead would block checks until the clock caught up. It is moved to
    // the present with its failure count kept, so the normal wait starts now and nothing is
    // fetched this time.
    if (record->attemptedAt > t + kClockSkewSeconds) {
      correctRecordAfterClockChange(*record, t);
      return done();
    }
    if (record->attemptedAt + waitFor(record->failures) > t) return done();
  }
  fetchRecordingAttempt(true, std::move(completion));
}

// The later attempt wins, and the loaded one on a tie. The copy in memory keeps the waits working
// when the stored record is missing or older.
std::optional<CheckRecord> CRUpdateChecker::currentRecord() const {
  std::optional<CheckRecord> loaded = loadRecord_ ? loadRecord_() : std::nullopt;
  if (loaded && memoryRecord_)
    return memoryRecord_->attemptedAt > loaded->attemptedAt ? memoryRecord_ : loaded;
  return loaded ? loaded : memoryRecord_;
}

bool CRUpdateChecker::storeRecord(const CheckRecord& record) {
  // Set before saving, so the attempt still counts in this process if the save fails.
  memoryRecord_ = record;
  return saveRecord_ ? saveRecord_(record) : true;
}

void CRUpdateChecker::correctRecordAfterClockChange(const CheckRecord& record, double t) {
  storeRecord(CheckRecord{t, record.failures});
}

void CRUpdateChecker::fetchRecordingAttempt(bool recording, std::function<void()> completion) {
  auto done = [&completion] {
    if (completion) completion();
  };
  if (fetching_ || !gate_ || !gate_()) return done();
  if (recording) {
    const std::optional<CheckRecord> record = currentRecord();
    // Counting the failure in advance means that a process that ends during the request has still
    // used up its attempt: a record with 0 becomes 1, and only a manifest sets it back.
    const std::int32_t failures =
        record ? std::min(record->failures + 1, kMaxFailures) : std::int32_t{1};
    // Without a stored record a restart could ask again at once, so a failed save cancels the
    // request.
    if (!storeRecord(CheckRecord{now(), failures})) return done();
  }
  fetching_ = true;
  const std::uint64_t epoch = epoch_;
  const std::optional<cf::Dictionary> fields = serviceFields();
  std::optional<HttpRequest> request;
  // Without a service address or valid fields the feed is asked directly.
  if (serviceURL_ && fields) request = serviceRequestTo(*serviceURL_, *fields);
  if (!request) return fetchFeedEpoch(epoch, recording, std::move(completion));

  std::weak_ptr<CRUpdateChecker> weak = weak_from_this();
  fetcher_(*request, [weak, epoch, recording, completion = std::move(completion)](
                         std::optional<std::string> body, std::optional<std::string> type) mutable {
    // The fetcher may answer on any thread; the checker's state is touched only after this hop to
    // the main queue.
    dispatch::Queue::main()->async([weak, epoch, recording, completion = std::move(completion),
                                    body = std::move(body), type = std::move(type)]() mutable {
      auto self = weak.lock();
      if (!self) {
        if (completion) completion();
        return;
      }
      auto manifest = body ? CRUpdateManifest::manifestFromServiceData(*body, type) : nullptr;
      // The gate may have closed or stop() may have run during the request, so both are checked
      // again before a second one. Otherwise finishManifest must still run, to clear fetching_.
      if (!manifest && epoch == self->epoch_ && self->gate_ && self->gate_()) {
        self->fetchFeedEpoch(epoch, recording, std::move(completion));
        return;
      }
      self->finishManifest(std::move(manifest), epoch, recording);
      if (completion) completion();
    });
  });
}

void CRUpdateChecker::fetchFeedEpoch(std::uint64_t epoch, bool recording,
                                     std::function<void()> completion) {
  HttpRequest request;
  request.url = feedURL_;
  std::weak_ptr<CRUpdateChecker> weak = weak_from_this();
  fetcher_(request, [weak, epoch, recording, completion = std::move(completion)](
                        std::optional<std::string> body, std::optional<std::string> type) mutable {
    dispatch::Queue::main()->async([weak, epoch, recording, completion = std::move(completion),
                                    body = std::move(body), type = std::move(type)] {
      if (auto self = weak.lock()) self->finishFetch(body, type, epoch, recording);
      if (completion) completion();
    });
  });
}

void CRUpdateChecker::finishFetch(const std::optional<std::string>& body,
                                  const std::optional<std::string>& contentType,
                                  std::uint64_t epoch, bool recording) {
  finishManifest(body ? CRUpdateManifest::manifestFromData(*body, contentType) : nullptr, epoch,
                 recording);
}

void CRUpdateChecker::finishManifest(std::shared_ptr<const CRUpdateManifest> manifest,
                                     std::uint64_t epoch, bool recording) {
  // Cleared before the epoch is compared, because an outdated or failed answer must also free the
  // checker for the next fetch. In those cases the failure stored beforehand stands.
  fetching_ = false;
  if (!manifest || epoch != epoch_) return;
  if (recording) storeRecord(CheckRecord{now(), 0});
  if (onManifest_) onManifest_(std::move(manifest));
}

Fetcher CRUpdateChecker::defaultFetcher() {
  return defaultFetcher(privateConfiguration(10, kMaxManifestBytes));
}

Fetcher CRUpdateChecker::defaultFetcher(HttpOptions options) {
  return [options](const HttpRequest& request, FetchCompletion completion) {
    struct Answer {
      std::string body;
      std::optional<std::string> contentType;
    };
    // The handlers run after this function has returned, so they share the answer through a
    // counted pointer.
    auto answer = std::make_shared<Answer>();
    HttpHandlers handlers;
    handlers.onResponse = [answer](const HttpResponseHead& head) {
      answer->contentType = head.contentType;
    };
    handlers.onData = [answer](std::string_view piece) {
      answer->body.append(piece);
      return true;
    };
    handlers.onComplete = [answer, completion = std::move(completion)](bool ok) {
      if (!completion) return;
      if (ok) {
        completion(std::move(answer->body), std::move(answer->contentType));
      } else {
        // A body received in part is dropped, so the caller never parses a truncated manifest.
        completion(std::nullopt, std::nullopt);
      }
    };
    HttpExchange::start(request, options, std::move(handlers));
  };
}

std::string CRUpdateChecker::machineArchitecture() {
  struct utsname name {};
  if (uname(&name) != 0) return "x86_64";
  return architectureForMachine(name.machine);
}

// Reads the leading digits of VERSION_ID: "22.04" in quotes gives 22, since the opening quote is
// skipped and the dot ends the loop. A missing file, a missing line or a value without leading
// digits gives 0.
std::int64_t CRUpdateChecker::systemMajorVersion() {
  const auto read = fs::readFile(fs::systemPath("/etc/os-release"), 64 * 1024);
  if (!read) return 0;
  const std::string& text = *read;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.substr(0, 11) != "VERSION_ID=") continue;
    line.remove_prefix(11);
    if (!line.empty() && (line.front() == '"' || line.front() == '\'')) line.remove_prefix(1);
    std::int64_t major = 0;
    std::size_t digits = 0;
    for (char c : line) {
      // The tenth digit ends the loop with digits at 10, which the return below turns into 0
      // instead of a cut-off number.
      if (!isDigit(c) || ++digits > 9) break;
      major = major * 10 + (c - '0');
    }
    return digits > 0 && digits <= 9 ? major : 0;
  }
  return 0;
}

std::optional<cf::Dictionary> CRUpdateChecker::serviceFields() {
  auto bundle = foundation::Bundle::main();
  if (!bundle) return std::nullopt;
  const cf::Value version = bundle->infoValue("CFBundleShortVersionString");
  if (!version.is(cf::Type::String) || !appVersionValid(version.asString())) return std::nullopt;
  const std::string major = std::to_string(systemMajorVersion());
  // A version number of three or more digits, such as a year or date, gives no fields, and the
  // check goes to the feed instead.
  if (major.size() > 2) return std::nullopt;
  cf::Dictionary fields;
  fields.emplace("app_version", version);
  fields.emplace("macos_major", cf::Value::string(major));
  fields.emplace("arch", cf::Value::string(machineArchitecture()));
  return fields;
}

std::optional<HttpRequest> CRUpdateChecker::serviceRequestTo(const std::string& url,
                                                             const cf::Dictionary& fields) {
  const std::optional<std::string> body = cf::json::write(cf::Value::dictionary(fields));
  if (!body) return std::nullopt;
  HttpRequest request;
  request.url = url;
  request.method = "POST";
  request.body = *body;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  return request;
}

std::string CRUpdateChecker::defaultServiceURL() {
  return std::string("https://") + kUpdateServiceHost + kServicePath;
}

std::string CRUpdateChecker::defaultFeedURL() {
  return std::string("https://") + kWebsiteHost + kFeedPath;
}

}  // namespace ostrel::updates
