/*
 * Rebuilds the details of a crash record field by field, so that keys it doesn't know never reach
 * the result. canonicalDetails checks the identifying fields first; a scan summary or an unparsed
 * report then gets just its counters. A parsed report goes through canonicalCause, copyCrashTrace,
 * completeCrashTrace and boundCrashTrace in that order: the completeness test needs the reported
 * counts and the copied trace, and the size limit must see the finished dictionary. An incomplete
 * or shortened trace lowers the state to partial.
 */
#include "support/CrashDetails.h"

#include <string>

#include "platform/cf/PropertyList.h"
#include "support/CrashReading.h"

namespace ostrel::support {
namespace {

constexpr std::array<std::string_view, 3> kFormats = {"ips", "crash", "scan"};
constexpr std::array<std::string_view, 7> kStates = {
    "parsed", "partial", "unreadable", "invalid", "too-large", "limited", "complete"};

cf::Value text(std::string_view s) {
  return cf::Value::string(s);
}

// A missing value and one of another type both read as an empty array. The static gives the
// returned reference something that outlives the call.
const cf::Array& arrayOf(const cf::Value* value) {
  static const cf::Array empty;
  return value && value->is(cf::Type::Array) ? value->asArray() : empty;
}

std::optional<cf::Value> copyImage(const cf::Value& image) {
  const cf::Value* label = member(image, "label");
  std::uint64_t size = 0;
  if (choice(label, kImageLabels) == kUnavailable) return std::nullopt;
  // A zero size is refused, as no frame offset could lie below it.
  if (!number(member(image, "size"), kMaxSize, size) || size == 0) return std::nullopt;
  const cf::Value* uuidValue = member(image, "buildUUIDBytes");
  const cf::Array& uuid = arrayOf(uuidValue);
  // The build UUID is whole or absent. An image without one is kept, but completeCrashTrace then
  // finds the trace incomplete.
  if (uuid.size() != 0 && uuid.size() != 16) return std::nullopt;
  cf::Array bytes;
  for (const cf::Value& b : uuid) {
    std::uint64_t byte = 0;
    if (!number(&b, 255, byte)) return std::nullopt;
    bytes.push_back(cf::Value::unsignedInteger(byte));
  }
  return cf::Value::dictionary({
      {"label", *label},
      {"size", text(std::to_string(size))},
      {"buildUUIDBytes", cf::Value::array(std::move(bytes))},
      {"arch", text(choice(member(image, "arch"), kArchitectures))},
  });
}

std::optional<cf::Value> copyFrame(const cf::Value& frame, const cf::Array& images) {
  const cf::Value* available = member(frame, "available");
  if (!available || !available->is(cf::Type::Boolean)) return std::nullopt;
  if (!*available->asBool()) return cf::Value::dictionary({{"available", *available}});
  std::uint64_t image = 0, offset = 0, size = 0;
  // The order matters: with no images, `size() - 1` would wrap to a huge limit, and the index must
  // be checked before images[image] is read. An offset must lie inside its image, so for a size of
  // 4096, 4095 passes and 4096 doesn't.
  if (images.empty() || !number(member(frame, "image"), images.size() - 1, image) ||
      !number(member(frame, "offset"), kMaxSize, offset) ||
      !number(member(images[image], "size"), kMaxSize, size) || offset >= size) {
    return std::nullopt;
  }
  return cf::Value::dictionary({
      {"available", *available},
      {"image", cf::Value::unsignedInteger(image)},
      {"offset", text(std::to_string(offset))},
  });
}

std::optional<cf::Value> copyThread(const cf::Value& thread, const cf::Array& images) {
  std::uint64_t index = 0, reportedFrames = 0;
  const cf::Value* triggered = member(thread, "triggered");
  if (!number(member(thread, "index"), kMaxCount, index) ||
      !number(member(thread, "reportedFrames"), kMaxCount, reportedFrames) || !triggered ||
      !triggered->is(cf::Type::Boolean)) {
    return std::nullopt;
  }
  const cf::Array& frames = arrayOf(member(thread, "frames"));
  // Fewer frames than reported is allowed and later makes the trace partial. More is a
  // contradiction, such as 5 frames with reportedFrames 3, and is refused.
  if (frames.size() > kMaxFrames || frames.size() > reportedFrames) return std::nullopt;
  cf::Array copies;
  for (const cf::Value& frame : frames) {
    auto copy = copyFrame(frame, images);
    if (!copy) return std::nullopt;
    copies.push_back(std::move(*copy));
  }
  return cf::Value::dictionary({
      {"index", cf::Value::unsignedInteger(index)},
      {"triggered", *triggered},
      {"reportedFrames", cf::Value::unsignedInteger(reportedFrames)},
      {"frames", cf::Value::array(std::move(copies))},
  });
}

// UINT64_MAX marks a missing or unreadable count. No array has that many elements, so the
// comparisons in completeCrashTrace then fail.
std::uint64_t countOf(const cf::Dictionary& details, const char* key) {
  std::uint64_t value = 0;
  const auto it = details.find(key);
  if (it == details.end() || !number(&it->second, UINT64_MAX, value)) return UINT64_MAX;
  return value;
}

}  // namespace

// The two reported counts and the three flags are required. The text fields are not: each stores
// whatever choice or token returns, so an unusable one doesn't refuse the report.
std::optional<cf::Dictionary> canonicalCause(const cf::Value& details) {
  std::uint64_t threads = 0, images = 0;
  if (!number(member(details, "reportedThreads"), kMaxCount, threads) ||
      !number(member(details, "reportedImages"), kMaxCount, images)) {
    return std::nullopt;
  }
  cf::Dictionary cause;
  for (const char* key : {"nonFatal", "simulated", "fatalityKnown"}) {
    const cf::Value* value = member(details, key);
    if (!value || !value->is(cf::Type::Boolean)) return std::nullopt;
    cause[key] = *value;
  }
  cause["component"] = text(choice(member(details, "component"), kProcessNames));
  cause["appVersion"] = text(token(member(details, "appVersion"), appVersionPattern(), 32));
  cause["appBuild"] = text(token(member(details, "appBuild"), appBuildPattern(), 12));
  cause["osBuild"] = text(token(member(details, "osBuild"), osBuildPattern(), 16));
  cause["model"] = text(token(member(details, "model"), modelPattern(), 32));
  cause["exceptionType"] =
      text(token(member(details, "exceptionType"), exceptionTypePattern(), 44));
  cause["exceptionSubtype"] =
      text(token(member(details, "exceptionSubtype"), exceptionSubtypePattern(), 46));
  cause["signal"] = text(token(member(details, "signal"), signalPattern(), 15));
  cause["timeSource"] = text(choice(member(details, "timeSource"), kTimeSources));
  cause["terminationNamespace"] =
      text(choice(member(details, "terminationNamespace"), kTerminationNamespaces));
  cause["reportedThreads"] = cf::Value::unsignedInteger(threads);
  cause["reportedImages"] = cf::Value::unsignedInteger(images);
  std::uint64_t code = 0;
  // Left out when it can't be read, so that its absence isn't mistaken for code 0.
  if (number(member(details, "terminationCode"), kMaxCode, code)) {
    cause["terminationCode"] = cf::Value::unsignedInteger(code);
  }
  return cause;
}

// `out` is written only after each image and thread has passed, so a failure leaves it as it was.
bool copyCrashTrace(cf::Dictionary& out, const cf::Value& details) {
  const cf::Array& images = arrayOf(member(details, "images"));
  const cf::Array& threads = arrayOf(member(details, "threads"));
  if (images.size() > kMaxImages || threads.size() > kMaxThreads) return false;
  cf::Array imageCopies;
  for (const cf::Value& image : images) {
    auto copy = copyImage(image);
    if (!copy) return false;
    imageCopies.push_back(std::move(*copy));
  }
  cf::Array threadCopies;
  for (const cf::Value& thread : threads) {
    // Frames are checked against the copies. Copying keeps order and count, so an image index from
    // the input still names the same image.
    auto copy = copyThread(thread, imageCopies);
    if (!copy) return false;
    threadCopies.push_back(std::move(*copy));
  }
  out["images"] = cf::Value::array(std::move(imageCopies));
  out["threads"] = cf::Value::array(std::move(threadCopies));
  return true;
}

// With reportedThreads 12 and 8 threads stored, the answer is false; one image without a UUID or
// one unavailable frame has the same effect. Expects the arrays made by copyCrashTrace, since
// asArray is called on them without a type test.
bool completeCrashTrace(const cf::Dictionary& details) {
  const auto images = details.find("images");
  const auto threads = details.find("threads");
  if (images == details.end() || threads == details.end()) return false;
  if (images->second.asArray().size() != countOf(details, "reportedImages") ||
      threads->second.asArray().size() != countOf(details, "reportedThreads")) {
    return false;
  }
  for (const cf::Value& image : images->second.asArray()) {
    if (arrayOf(member(image, "buildUUIDBytes")).size() != 16) return false;
  }
  for (const cf::Value& thread : threads->second.asArray()) {
    const cf::Array& frames = arrayOf(member(thread, "frames"));
    std::uint64_t reported = 0;
    if (!number(member(thread, "reportedFrames"), UINT64_MAX, reported) ||
        frames.size() != reported) {
      return false;
    }
    for (const cf::Value& frame : frames) {
      const cf::Value* available = member(frame, "available");
      if (!available || available->asBool() != std::optional<bool>(true)) return false;
    }
  }
  return true;
}

// Returns false when serialising fails or when not even one thread fits; `details` is then
// unchanged.
bool boundCrashTrace(cf::Dictionary& details) {
  const auto found = details.find("threads");
  const cf::Array threads = found != details.end() ? found->second.asArray() : cf::Array();
  const auto fits = [&](std::size_t keep) -> std::optional<bool> {
    cf::Dictionary trial = details;
    if (keep < threads.size()) {
      trial["threads"] = cf::Value::array(cf::Array(threads.begin(), threads.begin() + keep));
      // The state is set in the trial too, because it counts towards the size: partial is one
      // letter longer than parsed.
      trial["state"] = text("partial");
    }
    const auto bytes = cf::plist::writeBinary(cf::Value::dictionary(std::move(trial)));
    if (!bytes) return std::nullopt;
    return bytes->size() <= kMaxDetailsBytes;
  };
  const auto whole = fits(threads.size());
  if (!whole) return false;
  if (*whole) return true;
  // Threads are given up from the end (the faulting thread comes first). The
  // written size grows with every thread kept, so the most threads that fit
  // are found by halving instead of one serialisation per dropped thread.
  std::size_t low = 0;                // fits (or none kept yet)
  std::size_t high = threads.size();  // too big
  // With 10 threads of which 6 fit: 5 fits, 7 doesn't, 6 fits, and the loop stops at low 6 and
  // high 7. The whole list was already found too big, so `high` needs no test of its own.
  while (high - low > 1) {
    const std::size_t middle = low + (high - low) / 2;
    const auto result = fits(middle);
    if (!result) return false;
    (*result ? low : high) = middle;
  }
  // Also the way out when there was one thread or none, as the loop then never ran.
  if (low < 1) return false;  // not even one thread fits
  details["threads"] = cf::Value::array(cf::Array(threads.begin(), threads.begin() + low));
  details["state"] = text("partial");
  return true;
}

std::optional<cf::Value> canonicalDetails(const cf::Value& value) {
  std::uint64_t version = 0;
  // The limit of 1 still lets 0 through, hence the second test.
  if (!number(member(value, "version"), 1, version) || version != 1) return std::nullopt;
  const std::string fingerprint = token(member(value, "fingerprint"), fingerprintPattern(), 24);
  const std::string format = choice(member(value, "format"), kFormats);
  const std::string state = choice(member(value, "state"), kStates);
  if (fingerprint == kUnavailable || format == kUnavailable || state == kUnavailable) {
    return std::nullopt;
  }
  const bool parsedState = state == "parsed" || state == "partial";
  const bool scanState = state == "complete" || state == "limited";
  // The states unreadable, invalid and too-large belong to neither group and pass with any format.
  if ((format == "scan" && parsedState) || (format != "scan" && scanState)) return std::nullopt;

  cf::Dictionary result = {
      {"version", cf::Value::unsignedInteger(1)},
      {"fingerprint", text(fingerprint)},
      {"format", text(format)},
      {"state", text(state)},
  };
  // Each counter is optional: a bad one is left out and the others are kept.
  if (!parsedState) {
    for (const char* key : {"skipped", "reports", "durationMs"}) {
      std::uint64_t count = 0;
      if (number(member(value, key), kMaxCode, count))
        result[key] = cf::Value::unsignedInteger(count);
    }
    return cf::Value::dictionary(std::move(result));
  }

  auto cause = canonicalCause(value);
  if (!cause) return std::nullopt;
  result.merge(*cause);
  if (!copyCrashTrace(result, value)) return std::nullopt;
  // This only lowers the state: a report that arrived as partial stays partial even when its trace
  // is complete.
  if (!completeCrashTrace(result)) result["state"] = text("partial");
  if (!boundCrashTrace(result)) return std::nullopt;
  return cf::Value::dictionary(std::move(result));
}

}  // namespace ostrel::support
