#include "support/CrashReading.h"

#include <openssl/sha.h>
#include <algorithm>
#include <cctype>

#include "platform/cf/Text.h"
#include "platform/cf/Uuid.h"

namespace ostrel::support {
namespace {

constexpr std::size_t kMaxDigits = 20;
constexpr std::size_t kUuidHexDigits = 32;
constexpr std::size_t kUuidTextLength = 36;

bool digitsValue(std::string_view text, std::uint64_t maximum, std::uint64_t& result) {
  if (text.empty() || text.size() > kMaxDigits) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (value > maximum) return false;
  result = value;
  return true;
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 16 bytes of a build UUID written with or without hyphens; empty when
// the text is neither.
cf::Array uuidBytes(const cf::Value* value) {
  std::string text = value && value->is(cf::Type::String) ? value->asString() : std::string();
  if (text.size() == kUuidHexDigits && std::all_of(text.begin(), text.end(), isHex)) {
    text = text.substr(0, 8) + "-" + text.substr(8, 4) + "-" + text.substr(12, 4) + "-" +
           text.substr(16, 4) + "-" + text.substr(20);
  }
  cf::Array bytes;
  if (cf::text::utf16Length(text) != kUuidTextLength) return bytes;
  const auto uuid = cf::Uuid::parse(text);
  if (!uuid) return bytes;
  for (std::uint8_t b : uuid->bytes) bytes.push_back(cf::Value::integer(b));
  return bytes;
}

}  // namespace

Pattern::Pattern(std::string_view expression) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError error{};
  pattern_.reset(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(
          icu::StringPiece(expression.data(), static_cast<std::int32_t>(expression.size()))),
      0, error, status));
  if (U_FAILURE(status)) pattern_.reset();
}

std::unique_ptr<Match> Pattern::find(icu::UnicodeString text) const {
  if (!pattern_) return nullptr;
  // The matcher reads the text in place, so the match owns it.
  auto match = std::make_unique<Match>();
  match->text = std::move(text);
  UErrorCode status = U_ZERO_ERROR;
  match->matcher.reset(pattern_->matcher(match->text, status));
  if (U_FAILURE(status) || !match->matcher) return nullptr;
  if (!match->matcher->find(status) || U_FAILURE(status)) return nullptr;
  return match;
}

bool Pattern::matchesWhole(const icu::UnicodeString& text) const {
  if (!pattern_) return false;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
  if (U_FAILURE(status) || !matcher) return false;
  const bool whole = matcher->matches(status);
  return U_SUCCESS(status) && whole;
}

std::string group(const Match* match, int i) {
  if (match == nullptr || i > match->matcher->groupCount()) return {};
  UErrorCode status = U_ZERO_ERROR;
  if (match->matcher->start(i, status) < 0 || U_FAILURE(status)) return {};
  const icu::UnicodeString text = match->matcher->group(i, status);
  if (U_FAILURE(status)) return {};
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool number(const cf::Value* value, std::uint64_t maximum, std::uint64_t& result) {
  if (value == nullptr) return false;
  if (value->is(cf::Type::Integer) || value->is(cf::Type::Real)) {
    return digitsValue(value->numberText(), maximum, result);
  }
  if (value->is(cf::Type::String)) return digitsValue(value->asString(), maximum, result);
  return false;
}

std::string token(const cf::Value* value, const Pattern& pattern, std::size_t maxLength) {
  if (value != nullptr && value->is(cf::Type::String)) {
    const std::string& text = value->asString();
    const std::size_t length = cf::text::utf16Length(text);
    if (length >= 1 && length <= maxLength &&
        pattern.matchesWhole(icu::UnicodeString::fromUTF8(text))) {
      return text;
    }
  }
  return std::string(kUnavailable);
}

bool flag(const cf::Value* value) {
  if (value == nullptr) return false;
  if (value->is(cf::Type::Boolean)) return *value->asBool();
  if (value->isNumber()) return value->asDouble().value_or(0) != 0;
  if (!value->is(cf::Type::String)) return false;
  const std::string text = lowered(value->asString());
  return text == "true" || text == "yes" || text == "1";
}

bool flagKnown(const cf::Value* value) {
  if (value == nullptr || value->is(cf::Type::Boolean)) return true;
  if (value->isNumber()) {
    const std::string text = value->numberText();
    return text == "0" || text == "1";
  }
  if (!value->is(cf::Type::String)) return false;
  const std::string text = lowered(value->asString());
  for (const char* known : {"true", "yes", "1", "false", "no", "0"}) {
    if (text == known) return true;
  }
  return false;
}

const Pattern& appVersionPattern() {
  static const Pattern p("^[0-9.]{1,32}$");
  return p;
}
const Pattern& appBuildPattern() {
  static const Pattern p("^[0-9]{1,12}$");
  return p;
}
const Pattern& osBuildPattern() {
  static const Pattern p("^[0-9]{2}[A-Z][0-9]{1,6}[a-z]?$");
  return p;
}
const Pattern& modelPattern() {
  static const Pattern p("^[A-Za-z]{2,24}[0-9]{1,3},[0-9]{1,3}$");
  return p;
}
const Pattern& exceptionTypePattern() {
  static const Pattern p("^EXC_[A-Z_]{1,40}$");
  return p;
}
const Pattern& exceptionSubtypePattern() {
  static const Pattern p("^(KERN|EXC|GUARD)_[A-Z0-9_]{1,40}$");
  return p;
}
const Pattern& signalPattern() {
  static const Pattern p("^SIG[A-Z0-9]{1,12}$");
  return p;
}
const Pattern& fingerprintPattern() {
  static const Pattern p("^[a-f0-9]{24}$");
  return p;
}

Trace::Trace(cf::Value usedImages)
    : usedImages_(usedImages.is(cf::Type::Array) ? std::move(usedImages) : cf::Value::array({})) {}

std::optional<std::size_t> Trace::image(std::size_t position) {
  if (const auto known = imageMap_.find(position); known != imageMap_.end()) return known->second;
  const cf::Array& used = usedImages_.asArray();
  if (position >= used.size() || images_.size() >= kMaxImages) {
    truncated = true;
    return std::nullopt;
  }
  const cf::Value& image = used[position];  // a non-dictionary reads as empty
  const cf::Value* source = member(image, "source");
  const bool knownSource =
      source && source->is(cf::Type::String) &&
      (source->asString() == "P" || source->asString() == "S" || source->asString() == "C");
  std::uint64_t size = 0, base = 0;
  if (!knownSource || !number(member(image, "size"), kMaxSize, size) || size == 0 ||
      !number(member(image, "base"), UINT64_MAX, base) || base == 0 || base > UINT64_MAX - size) {
    truncated = true;
    return std::nullopt;
  }

  cf::Array uuid = uuidBytes(member(image, "uuid"));
  if (uuid.size() != 16) truncated = true;

  const cf::Value* path = member(image, "path");
  const std::string pathText = path && path->is(cf::Type::String) ? path->asString() : "";
  const cf::Value* name = member(image, "name");
  std::string_view label = kImageLabels[2];
  if (startsWith(pathText, "/System/Library/") || startsWith(pathText, "/usr/lib/")) {
    label = kImageLabels[0];
  } else if (name && name->is(cf::Type::String) && name->asString() == "Corvale") {
    label = kImageLabels[1];
  }

  images_.push_back(cf::Value::dictionary({
      {"label", cf::Value::string(label)},
      {"buildUUIDBytes", cf::Value::array(std::move(uuid))},
      {"size", cf::Value::string(std::to_string(size))},
      {"arch", cf::Value::string(choice(member(image, "arch"), kArchitectures))},
  }));
  imageMap_[position] = images_.size() - 1;
  return images_.size() - 1;
}

cf::Value Trace::thread(const cf::Value& thread, std::size_t index, bool triggered) {
  const cf::Value* framesValue = member(thread, "frames");
  const cf::Array empty;
  const cf::Array& frames =
      framesValue && framesValue->is(cf::Type::Array) ? framesValue->asArray() : empty;
  const std::size_t used = usedImageCount();
  const std::uint64_t maxIndex = used == 0 ? 0 : used - 1;

  cf::Array summaries;
  for (std::size_t i = 0; i < frames.size() && i < kMaxFrames; ++i) {
    const cf::Value& frame = frames[i];
    std::uint64_t imageIndex = 0, offset = 0, size = 0;
    std::optional<std::size_t> position;
    if (number(member(frame, "imageIndex"), maxIndex, imageIndex) &&
        number(member(frame, "imageOffset"), kMaxSize, offset)) {
      position = image(static_cast<std::size_t>(imageIndex));
    }
    if (position && number(member(images_[*position], "size"), UINT64_MAX, size) && offset < size) {
      summaries.push_back(cf::Value::dictionary({
          {"available", cf::Value::boolean(true)},
          {"image", cf::Value::unsignedInteger(*position)},
          {"offset", cf::Value::string(std::to_string(offset))},
      }));
    } else {
      summaries.push_back(cf::Value::dictionary({{"available", cf::Value::boolean(false)}}));
      truncated = true;
    }
  }
  if (summaries.size() != frames.size() || summaries.empty()) truncated = true;

  return cf::Value::dictionary({
      {"index", cf::Value::unsignedInteger(index)},
      {"triggered", cf::Value::boolean(triggered)},
      {"reportedFrames", cf::Value::unsignedInteger(frames.size())},
      {"frames", cf::Value::array(std::move(summaries))},
  });
}

std::string fingerprint(std::span<const std::uint8_t> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 12; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace ostrel::support
