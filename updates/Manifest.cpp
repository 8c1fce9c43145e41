/*
 * Turns the bytes of a JSON answer into an immutable manifest, or into a null pointer as soon as
 * one rule fails. Both entry points lead to the three-argument manifestFromData, which checks size
 * and media type, parses, settles the service flags, runs objectValid and only then constructs.
 * The constructor dereferences its lookups unchecked, so it depends on objectValid having accepted
 * that same dictionary. Both use the same small readers, which keeps what is checked and what is
 * stored in step. The compatibility and notes queries only read the finished object.
 */
#include "updates/Manifest.h"

#include <curl/curl.h>

#include <algorithm>

#include "platform/cf/Json.h"
#include "platform/cf/Text.h"
#include "updates/BuildSettings.h"

namespace ostrel::updates {
namespace {

// Compares with the ASCII range instead of asking the C library, so the locale plays no part and a
// negative char is simply no digit.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lowered(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A missing key and a value of another type both give null. The pointer leads into the dictionary
// and is valid only as long as that entry.
const std::string* stringValue(const cf::Dictionary& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->second.is(cf::Type::String)) return nullptr;
  return &it->second.asString();
}

bool isJSONBool(const cf::Value& value) { return value.is(cf::Type::Boolean); }

// The reader keeps integers apart from reals and booleans; one above the signed
// range is no usable integer either.
bool isJSONInteger(const cf::Value& value) {
  // Callers dereference asInt64 right after this test, and the has_value half is what entitles
  // them to.
  return value.is(cf::Type::Integer) && value.asInt64().has_value();
}

// Null means the key is absent; a JSON null comes back as a value, so callers that treat both
// alike test both.
const cf::Value* member(const cf::Dictionary& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &it->second;
}

// -1 invalid, 0 absent or null, else 1 to 99.
std::int64_t minimumMacOSValue(const cf::Dictionary& object) {
  const cf::Value* value = member(object, "minimum_macos");
  if (!value || value->isNull()) return 0;
  if (!isJSONInteger(*value)) return -1;
  const std::int64_t v = *value->asInt64();
  // 14 gives 14, while 0 and 100 give -1: an explicit 0 is refused although an absent key yields
  // 0.
  return v >= 1 && v <= 99 ? v : -1;
}

// -1 invalid, 0 absent or null, else bit 1 "arm64", bit 2 "x86_64".
int architecturesValue(const cf::Dictionary& object) {
  const cf::Value* value = member(object, "architectures");
  if (!value || value->isNull()) return 0;
  // An empty list is refused, not read as "no restriction"; only an absent or null member means
  // that.
  if (!value->is(cf::Type::Array) || value->asArray().empty()) return -1;
  int bits = 0;
  for (const cf::Value& item : value->asArray()) {
    if (!item.is(cf::Type::String)) return -1;
    const int bit = item.asString() == "arm64" ? 1 : item.asString() == "x86_64" ? 2 : 0;
    // Unknown names and repeats are both refused. "arm64", "x86_64" builds 1 | 2 = 3, but a second
    // "arm64" finds bit 1 already set and gives -1.
    if (bit == 0 || (bits & bit)) return -1;
    bits |= bit;
  }
  return bits;
}

// Insists on an "en" entry because notesForLanguage falls back to it without a check. One bad text
// in any language rejects the whole set, and the limit counts UTF-16 units, not bytes.
const cf::Dictionary* validNotes(const cf::Dictionary& object) {
  const cf::Value* value = member(object, "notes");
  if (!value || !value->is(cf::Type::Dictionary)) return nullptr;
  const cf::Dictionary& notes = value->asDictionary();
  if (notes.find("en") == notes.end()) return nullptr;
  for (const auto& [language, text] : notes) {
    if (!text.is(cf::Type::String) || cf::text::utf16Length(text.asString()) > 2000) return nullptr;
  }
  return &notes;
}

// curl allocates the text, so it is copied and then released with curl_free. A part the address
// does not have also ends as nullopt, which allowedPackageURL uses to detect presence.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::optional<std::string> allowedPackageURL(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  // With no flags set, curl does not supply a missing scheme, so a text without one fails here.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  // An explicit port is refused even when it is :443; without the default-port flag curl reports a
  // port only if the text names one.
  if (urlPart(url.get(), CURLUPART_PORT) || urlPart(url.get(), CURLUPART_USER) ||
      urlPart(url.get(), CURLUPART_PASSWORD) || urlPart(url.get(), CURLUPART_OPTIONS))
    return std::nullopt;
  const auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
  if (!scheme || lowered(*scheme) != "https") return std::nullopt;
  const auto host = urlPart(url.get(), CURLUPART_HOST);
  if (!host) return std::nullopt;
  const std::string lowerHost = lowered(*host);
  // Whole host names are compared, so a subdomain or a longer name that merely contains an allowed
  // host does not match.
  if (lowerHost != lowered(kDownloadHost) && lowerHost != lowered(kWebsiteHost))
    return std::nullopt;
  const auto path = urlPart(url.get(), CURLUPART_PATH);
  // curl reports "/" for an address without a path, so a bare host has size 1 and is refused.
  if (!path || path->size() < 2) return std::nullopt;
  // Returns the address as curl reassembles it, not the input text, so what is kept comes from the
  // same parse that was checked.
  return urlPart(url.get(), CURLUPART_URL);
}

// A byte test over a string value; a missing or non-string value fails.
template <typename Test>
bool textValid(const std::string* text, Test test) {
  return text && test(std::string_view(*text));
}

// Digit groups joined by single dots, 16 bytes at most: "1.2.3" passes, while ".1", "1..2" and
// "1." fail, the last through the test of the final byte.
bool versionValid(std::string_view v) {
  if (v.empty() || v.size() > 16 || !isDigit(v.back())) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '.') {
      if (i == 0 || !isDigit(v[i - 1])) return false;
    } else if (!isDigit(v[i])) {
      return false;
    }
  }
  return true;
}

// Checks the shape only, four digits, two and two with hyphens at indexes 4 and 7; month and day
// ranges are not examined.
bool dateValid(std::string_view d) {
  if (d.size() != 10) return false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i == 4 || i == 7 ? d[i] != '-' : !isDigit(d[i])) return false;
  }
  return true;
}

std::string mediaType(std::string_view contentType) {
  // Without a ';' find gives npos and the whole text is taken. "Application/JSON ; charset=utf-8"
  // becomes "application/json".
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return lowered(type);
}

}  // namespace

bool sha256TextValid(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::shared_ptr<const CRUpdateManifest> CRUpdateManifest::manifestFromServiceData(
    std::string_view data, const std::optional<std::string>& contentType) {
  return manifestFromData(data, contentType, true);
}

std::shared_ptr<const CRUpdateManifest> CRUpdateManifest::manifestFromData(
    std::string_view data, const std::optional<std::string>& contentType) {
  return manifestFromData(data, contentType, false);
}

std::shared_ptr<const CRUpdateManifest> CRUpdateManifest::manifestFromData(
    std::string_view data, const std::optional<std::string>& contentType, bool fromService) {
  // A body of exactly kMaxManifestBytes still passes. An absent content type is refused before any
  // parsing.
  if (data.empty() || data.size() > kMaxManifestBytes || !contentType) return nullptr;
  if (mediaType(*contentType) != "application/json") return nullptr;
  const auto parsed = cf::json::read(data);
  if (!parsed || !parsed->is(cf::Type::Dictionary)) return nullptr;
  // A copy, because the feed branch below removes members and the parsed value is const.
  cf::Dictionary object = parsed->asDictionary();
  if (fromService) {
    const cf::Value* available = member(object, "update_available");
    // objectValid does not look at update_available, so its presence and type are enforced here.
    if (!available || !isJSONBool(*available)) return nullptr;
  } else {
    // A feed never carries the service's verdicts.
    object.erase("update_available");
    // Erased before validation, so a malformed value cannot reject a feed, and compatibleFlag_
    // stays empty, leaving the verdict to the listed requirements.
    object.erase("compatible");
  }
  if (!objectValid(object)) return nullptr;
  return std::shared_ptr<const CRUpdateManifest>(new CRUpdateManifest(object));
}

bool CRUpdateManifest::objectValid(const cf::Dictionary& object) {
  const cf::Value* schema = member(object, "schema");
  if (!schema || !isJSONInteger(*schema) || *schema->asInt64() != 1) return false;
  const cf::Value* build = member(object, "build");
  if (!build || !isJSONInteger(*build) || *build->asInt64() <= 0) return false;
  const std::string* version = stringValue(object, "version");
  const std::string* date = stringValue(object, "date");
  const std::string* pkg = stringValue(object, "pkg");
  const std::string* sha256 = stringValue(object, "sha256");
  if (!version || !date || !pkg || !sha256) return false;
  if (!textValid(version, versionValid) || !textValid(date, dateValid)) return false;
  // The key must be present, but an empty text is accepted and leaves the optional unset; sha256
  // works the same way.
  if (!pkg->empty() && !allowedPackageURL(*pkg)) return false;
  if (!sha256->empty() && !sha256TextValid(*sha256)) return false;
  const cf::Value* compatible = member(object, "compatible");
  // May be absent, but a JSON null fails here, unlike minimum_macos and architectures, where null
  // counts as absent.
  if (compatible && !isJSONBool(*compatible)) return false;
  if (minimumMacOSValue(object) < 0 || architecturesValue(object) < 0) return false;
  return validNotes(object) != nullptr;
}

CRUpdateManifest::CRUpdateManifest(const cf::Dictionary& object) {
  build_ = member(object, "build")->asInt64().value_or(0);
  version_ = *stringValue(object, "version");
  date_ = *stringValue(object, "date");
  const std::string& pkg = *stringValue(object, "pkg");
  // Runs the check again to obtain the reassembled address, which objectValid discards.
  if (!pkg.empty()) packageURL_ = allowedPackageURL(pkg);
  const std::string& sha256 = *stringValue(object, "sha256");
  if (!sha256.empty()) sha256_ = lowered(sha256);
  for (const auto& [language, text] : *validNotes(object)) notes_.emplace(language, text.asString());
  if (const cf::Value* v = member(object, "compatible"); v && isJSONBool(*v)) compatibleFlag_ = v->asBool();
  if (const cf::Value* v = member(object, "update_available"); v && isJSONBool(*v))
    updateAvailableFlag_ = v->asBool();
  minimumMacOS_ = std::max<std::int64_t>(minimumMacOSValue(object), 0);
  const int bits = architecturesValue(object);
  if (bits > 0) {
    // The list is rebuilt from the bits, so arm64 comes first whatever the document's order; with
    // no restriction the optional stays unset.
    architectures_.emplace();
    if (bits & 1) architectures_->push_back("arm64");
    if (bits & 2) architectures_->push_back("x86_64");
  }
}

// The service's flag outranks the local reading: true gives runsHere even on a system below the
// minimum, and false rules runsHere out even when everything fits. Without a flag, an arm64-only
// build on x86_64 has listed 1 and machine 2, so the processor does not fit and the result is
// needsArm64.
UpdateCompatibility CRUpdateManifest::compatibilityForMacOSMajor(std::int64_t major,
                                                                std::string_view architecture) const {
  int listed = 0;
  if (architectures_) {
    for (const std::string& a : *architectures_) listed |= a == "arm64" ? 1 : 2;
  }
  const bool machineIsArm = architecture == "arm64";
  // Any architecture text other than "arm64" counts as x86_64.
  const int machine = machineIsArm ? 1 : 2;
  const bool processorFits = listed == 0 || (listed & machine);
  const bool systemFits = minimumMacOS_ < 1 || major >= minimumMacOS_;
  using enum UpdateCompatibility;
  if (compatibleFlag_ == true) return runsHere;
  if (!compatibleFlag_ && processorFits && systemFits) return runsHere;
  // The processor is judged first, so needsNewerSystem is given only when a newer system would
  // remove the known obstacle.
  if (processorFits) return systemFits ? doesNotRunHere : needsNewerSystem;
  return !machineIsArm && (listed & 1) ? needsArm64 : doesNotRunHere;
}

const std::string& CRUpdateManifest::notesForLanguage(
    const std::optional<std::string>& language) const {
  if (language) {
    auto it = notes_.find(*language);
    if (it != notes_.end()) return it->second;
  }
  // Cannot throw, since validNotes required this key before construction.
  return notes_.at("en");
}

}  // namespace ostrel::updates
