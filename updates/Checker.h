// The update checker: on a persisted schedule it asks the update service (else
// the static feed) for the offered build and hands each accepted manifest on.
// Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/cf/Value.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Timer.h"
#include "settings/CheckRecord.h"
#include "updates/Http.h"
#include "updates/Manifest.h"

namespace ostrel::updates {

inline constexpr double kStartDelaySeconds = 60;
inline constexpr double kCheckSoonDelaySeconds = 60;
inline constexpr double kActivityIntervalSeconds = 21600;
inline constexpr double kActivityToleranceSeconds = 3600;
inline constexpr double kClockSkewSeconds = 60;
inline constexpr double kWaitAfterSuccessSeconds = 604800;
inline constexpr double kWaitAfterOddFailuresSeconds = 259200;
inline constexpr double kWaitAfterEvenFailuresSeconds = 345600;
inline constexpr std::int32_t kMaxFailures = 1000;
inline constexpr char kActivityIdentifier[] = "com.quarrytone.corvale.updatecheck";
inline constexpr char kServicePath[] = "/v1/updates/check";
inline constexpr char kFeedPath[] = "/updates/latest.json";

// The record of the last attempts, kept by the settings store.
using settings::CheckRecord;

// The answer of one exchange: the body and content type, or nothing at all.
using FetchCompletion =
    std::function<void(std::optional<std::string> body, std::optional<std::string> contentType)>;
// Performs one exchange; the completion runs once, on any thread.
using Fetcher = std::function<void(const HttpRequest&, FetchCompletion)>;

class CRUpdateChecker : public std::enable_shared_from_this<CRUpdateChecker> {
 public:
  using Gate = std::function<bool()>;
  using ManifestReceiver = std::function<void(std::shared_ptr<const CRUpdateManifest>)>;
  using LoadRecord = std::function<std::optional<CheckRecord>()>;
  using SaveRecord = std::function<bool(const CheckRecord&)>;
  using WallClock = std::function<double()>;  // seconds since 1970

  // Keeps every argument; an empty fetcher becomes defaultFetcher(), an empty wall
  // clock the system's, a null timer clock the default clock. Nothing starts.
  static std::shared_ptr<CRUpdateChecker> create(std::optional<std::string> serviceURL,
                                                 std::string feedURL, Fetcher fetcher, Gate gate,
                                                 ManifestReceiver onManifest,
                                                 LoadRecord loadRecord, SaveRecord saveRecord,
                                                 WallClock wallClock = {},
                                                 std::shared_ptr<dispatch::Clock> clock = nullptr);
  ~CRUpdateChecker();
  CRUpdateChecker(const CRUpdateChecker&) = delete;
  CRUpdateChecker& operator=(const CRUpdateChecker&) = delete;

  // Begins automatic checking: a first check 60 s later, then the six-hourly activity.
  void start();
  // While running, a timed check 60 s from now (an earlier request is replaced).
  void checkSoon();
  // Ends automatic checking; answers still in flight are dropped.
  void stop();
  bool running() const { return running_; }
  // One timed check, fetching only when due; the completion runs exactly once.
  void timedFetchWithCompletion(std::function<void()> completion);

  double now() const;
  // The later of the stored and the in-memory record (equal times: the stored one).
  std::optional<CheckRecord> currentRecord() const;
  bool storeRecord(const CheckRecord& record);
  void correctRecordAfterClockChange(const CheckRecord& record, double now);
  void fireSoonGeneration(std::uint64_t generation, double afterSeconds);
  void fetchRecordingAttempt(bool recording, std::function<void()> completion);
  void fetchFeedEpoch(std::uint64_t epoch, bool recording, std::function<void()> completion);
  void finishFetch(const std::optional<std::string>& body,
                   const std::optional<std::string>& contentType, std::uint64_t epoch,
                   bool recording);
  void finishManifest(std::shared_ptr<const CRUpdateManifest> manifest, std::uint64_t epoch,
                      bool recording);

  // Exchanges through HttpExchange with these options (privateConfiguration(10) by default).
  static Fetcher defaultFetcher(HttpOptions options);
  static Fetcher defaultFetcher();
  // "arm64" on an arm64 machine, else "x86_64".
  static std::string machineArchitecture();
  // The system's major version: VERSION_ID of etc/os-release under the system root; 0 unknown.
  static std::int64_t systemMajorVersion();
  // app_version, macos_major and arch when each passes its rule, else nothing.
  static std::optional<cf::Dictionary> serviceFields();
  // The service's POST of the fields as JSON; nothing when they cannot be written.
  static std::optional<HttpRequest> serviceRequestTo(const std::string& url,
                                                     const cf::Dictionary& fields);
  // The service and feed addresses of the build-setting hosts.
  static std::string defaultServiceURL();
  static std::string defaultFeedURL();

 private:
  CRUpdateChecker() = default;

  std::optional<std::string> serviceURL_;
  std::string feedURL_;
  Fetcher fetcher_;
  Gate gate_;
  ManifestReceiver onManifest_;
  LoadRecord loadRecord_;
  SaveRecord saveRecord_;
  WallClock wallClock_;
  std::shared_ptr<dispatch::Clock> clock_;
  std::unique_ptr<dispatch::Timer> scheduler_;
  std::uint64_t soonGeneration_ = 0;
  std::uint64_t epoch_ = 0;
  bool fetching_ = false;
  double notBefore_ = 0;
  std::optional<CheckRecord> memoryRecord_;
  bool running_ = false;
};

// "arm64" for uname's "aarch64" (or "arm64"), else "x86_64".
std::string architectureForMachine(std::string_view unameMachine);
// 2 to 4 groups of 1 to 3 digits joined by single dots.
bool appVersionValid(std::string_view version);

}  // namespace ostrel::updates
