/*
 * Checks how update manifests are read from JSON: which documents are accepted, in what form
 * values are kept and what verdict a machine gets. The tests start from one valid service answer,
 * change a single part of it and parse it again, so a refusal can be traced to that part. Refused
 * input gives a null manifest and no exception. Service answers and feed documents have separate
 * entry points, and one test sets their rules against each other.
 */
#include "updates/Manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/cf/Json.h"
#include "updates/BuildSettings.h"

namespace ostrel::updates {
namespace {

// 64 hexadecimal digits, the length that a non-empty digest must have.
const std::string kDigest(64, 'a');
const std::optional<std::string> kJson = std::string("application/json");

std::string pkgAt(std::string_view host, std::string_view path = "/Corvale-1.4.2.pkg") {
  return "https://" + std::string(host) + std::string(path);
}

// A valid service answer, as JSON text, with one member replaced (or removed
// when the replacement is empty).
cf::Dictionary goodObject() {
  // Holds the keys a service answer must have and none of the optional ones, so "compatible",
  // "minimum_macos" and "architectures" count as not stated unless a test adds them.
  // "update_available" is included because the service parser refuses an answer without it.
  cf::Dictionary o;
  o.emplace("schema", cf::Value::integer(1));
  o.emplace("build", cf::Value::integer(142));
  o.emplace("version", cf::Value::string("1.4.2"));
  o.emplace("date", cf::Value::string("2026-03-01"));
  o.emplace("pkg", cf::Value::string(pkgAt(kDownloadHost)));
  o.emplace("sha256", cf::Value::string(kDigest));
  cf::Dictionary notes;
  notes.emplace("en", cf::Value::string("Fixes."));
  notes.emplace("de", cf::Value::string("Korrekturen."));
  o.emplace("notes", cf::Value::dictionary(notes));
  o.emplace("update_available", cf::Value::boolean(true));
  return o;
}

std::string text(const cf::Dictionary& o) { return *cf::json::write(cf::Value::dictionary(o)); }

// Works on the text because a raw value can be something that cf::Value might not write back
// unchanged, such as 1.0 or 1e400. For "build" and 142.5 it erases the key, writes the rest, drops
// the closing brace and appends ,"build":142.5}. The comma is right because other members always
// remain. A key that goodObject lacks is simply added.
std::string withRaw(std::string_view key, std::string_view rawJson) {
  cf::Dictionary o = goodObject();
  o.erase(std::string(key));
  std::string t = text(o);
  if (rawJson.empty()) return t;
  t.pop_back();  // the closing brace
  return t + ",\"" + std::string(key) + "\":" + std::string(rawJson) + "}";
}

TEST(ManifestRules, EachKeyAcceptsAndRejects) {
  // Notes are accepted up to 2000 units per text; these two lie on either side of that limit.
  const std::string notes2000 = "{\"en\":\"" + std::string(2000, 'x') + "\"}";
  const std::string notes2001 = "{\"en\":\"" + std::string(2001, 'x') + "\"}";
  // 1,000 two-unit characters (U+1F600) are 2,000 UTF-16 units.
  std::string faces;
  // Each character takes four bytes in UTF-8, so the accepted text has 4000 bytes: the limit
  // counts UTF-16 units, not bytes. One more "x" makes 2001 units and is refused.
  for (int i = 0; i < 1000; ++i) faces += "\xF0\x9F\x98\x80";
  struct Case {
    const char* key;
    std::string raw;  // empty removes the key
    bool accepted;
  };
  // Neighbouring rows mark the limits. Build accepts the largest signed 64-bit value but neither
  // zero nor a fraction. A version has at most 16 characters, with digits on both sides of each
  // dot. A date is judged by its shape alone, so month 13 passes while a one-digit month or a
  // full-width digit does not. null means "not stated" for "minimum_macos" and "architectures",
  // but is refused for "compatible".
  const Case cases[] = {
      {"schema", "1", true},
      {"schema", "2", false},
      {"schema", "1.0", false},
      {"schema", "true", false},
      {"schema", "", false},
      {"build", "0", false},
      {"build", "-3", false},
      {"build", "9223372036854775807", true},
      {"build", "18446744073709551615", false},
      {"build", "1e400", false},
      {"build", "142.5", false},
      {"build", "\"142\"", false},
      {"version", "\"1.4.2\"", true},
      {"version", "\"14\"", true},
      {"version", "\"1234567890123456\"", true},
      {"version", "\"12345678901234567\"", false},
      {"version", "\".1\"", false},
      {"version", "\"1..2\"", false},
      {"version", "\"1.\"", false},
      {"version", "\"1.4b\"", false},
      {"version", "\"\"", false},
      {"version", "14", false},
      {"date", "\"2026-03-01\"", true},
      {"date", "\"2026-13-45\"", true},
      {"date", "\"2026/03/01\"", false},
      {"date", "\"2026-3-01\"", false},
      {"date", "\"2026-03-011\"", false},
      {"date", "\"２026-03-01\"", false},
      {"pkg", "\"\"", true},
      {"pkg", "\"" + pkgAt(kWebsiteHost) + "\"", true},
      {"pkg", "\"HTTPS://" + std::string(kDownloadHost) + "/p.pkg\"", true},
      {"pkg", "\"https://" + [] { std::string h(kDownloadHost); for (auto& c : h) c = static_cast<char>(std::toupper(c)); return h; }() + "/p.pkg\"", true},
      {"pkg", "\"https://" + std::string(kDownloadHost) + ":443/p.pkg\"", false},
      {"pkg", "\"https://me@" + std::string(kDownloadHost) + "/p.pkg\"", false},
      {"pkg", "\"https://me:pw@" + std::string(kDownloadHost) + "/p.pkg\"", false},
      {"pkg", "\"https://" + std::string(kDownloadHost) + "/\"", false},
      {"pkg", "\"https://" + std::string(kDownloadHost) + "\"", false},
      {"pkg", "\"http://" + std::string(kDownloadHost) + "/p.pkg\"", false},
      {"pkg", "\"https://evil.example/p.pkg\"", false},
      {"pkg", "\"https://" + std::string(kDownloadHost) + ".evil.example/p.pkg\"", false},
      {"pkg", "\"not a url\"", false},
      {"pkg", "", false},
      {"sha256", "\"\"", true},
      {"sha256", "\"" + std::string(64, 'F') + "\"", true},
      {"sha256", "\"" + std::string(63, 'a') + "\"", false},
      {"sha256", "\"" + std::string(65, 'a') + "\"", false},
      {"sha256", "\"" + std::string(63, 'a') + "g\"", false},
      {"sha256", "", false},
      {"notes", notes2000, true},
      {"notes", "{\"en\":\"" + faces + "\"}", true},
      {"notes", "{\"en\":\"" + faces + "x\"}", false},
      {"notes", notes2001, false},
      {"notes", "{\"de\":\"Nur deutsch\"}", false},
      {"notes", "{}", false},
      {"notes", "{\"en\":\"x\",\"de\":3}", false},
      {"notes", "\"en\"", false},
      {"compatible", "", true},
      {"compatible", "true", true},
      {"compatible", "false", true},
      {"compatible", "null", false},
      {"compatible", "1", false},
      {"minimum_macos", "null", true},
      {"minimum_macos", "1", true},
      {"minimum_macos", "99", true},
      {"minimum_macos", "0", false},
      {"minimum_macos", "100", false},
      {"minimum_macos", "14.0", false},
      {"minimum_macos", "\"14\"", false},
      {"architectures", "null", true},
      {"architectures", "[\"arm64\"]", true},
      {"architectures", "[\"x86_64\",\"arm64\"]", true},
      {"architectures", "[]", false},
      {"architectures", "[\"arm64\",\"arm64\"]", false},
      {"architectures", "[\"ARM64\"]", false},
      {"architectures", "[\"ppc\"]", false},
      {"architectures", "\"arm64\"", false},
      {"update_available", "false", true},
      {"update_available", "1", false},
      {"update_available", "\"yes\"", false},
      {"update_available", "", false},
  };
  for (const Case& c : cases) {
    const std::string doc = withRaw(c.key, c.raw);
    // The raw value is printed with the key, since many rows share one key and the key alone would
    // not tell which failed.
    EXPECT_EQ(CRUpdateManifest::manifestFromServiceData(doc, kJson) != nullptr, c.accepted)
        << c.key << " = " << c.raw;
  }
}

TEST(ManifestRules, BodyAndMediaType) {
  const std::string good = text(goodObject());
  std::string exact = good;
  // Pads with spaces behind the opening brace, where JSON allows them, so the document grows to
  // exactly the limit without changing its meaning. One more byte must then be refused.
  exact.insert(1, std::string(kMaxManifestBytes - good.size(), ' '));
  ASSERT_EQ(exact.size(), kMaxManifestBytes);
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> type;
    bool accepted;
  };
  // The media type is compared without regard to case, surrounding blanks or parameters, but it
  // must match as a whole: "application/json-seq" is refused even though it begins correctly. In
  // the UTF-8 row, C3 opens a two-byte character and 28 cannot continue it. "malformed" only lacks
  // its closing brace.
  const Case cases[] = {
      {"plain", good, "application/json", true},
      {"65,536 bytes", exact, "application/json", true},
      {"65,537 bytes", exact + " ", "application/json", false},
      {"empty body", "", "application/json", false},
      {"capitals and charset", good, " APPLICATION/JSON ; charset=utf-8", true},
      {"tab padded", good, "\tapplication/json\t", true},
      {"html", good, "text/html", false},
      {"json text", good, "text/json", false},
      {"json suffix", good, "application/json-seq", false},
      {"no type", good, std::nullopt, false},
      {"array", "[1]", "application/json", false},
      {"malformed", good.substr(0, good.size() - 1), "application/json", false},
      {"invalid UTF-8", "{\"schema\":1,\"x\":\"\xC3\x28\"}", "application/json", false},
      {"deep", std::string(100000, '[') + std::string(100000, ']'), "application/json", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CRUpdateManifest::manifestFromServiceData(c.body, c.type) != nullptr, c.accepted)
        << c.name;
}

TEST(ManifestRules, ServiceAndFeedKeys) {
  cf::Dictionary feed = goodObject();
  feed.erase("update_available");
  // The same document is refused as a service answer and accepted as a feed just below; the
  // missing "update_available" makes the difference.
  EXPECT_EQ(CRUpdateManifest::manifestFromServiceData(text(feed), kJson), nullptr);
  auto plain = CRUpdateManifest::manifestFromData(text(feed), kJson);
  ASSERT_NE(plain, nullptr);
  // This tests whether the optional is empty, not whether it holds false: a feed gives no answer
  // to the question at all.
  EXPECT_FALSE(plain->updateAvailableFlag());

  // A feed's verdicts are dropped before validation, whatever their type.
  feed.insert_or_assign("update_available", cf::Value::string("yes"));
  feed.insert_or_assign("compatible", cf::Value::boolean(false));
  auto dropped = CRUpdateManifest::manifestFromData(text(feed), kJson);
  ASSERT_NE(dropped, nullptr);
  EXPECT_FALSE(dropped->updateAvailableFlag());
  // The feed said false for "compatible". Had that been kept, the verdict would be doesNotRunHere.
  EXPECT_EQ(dropped->compatibilityForMacOSMajor(14, "arm64"), UpdateCompatibility::runsHere);

  auto service = CRUpdateManifest::manifestFromServiceData(text(goodObject()), kJson);
  ASSERT_NE(service, nullptr);
  // Compared with a filled optional, so an empty flag fails as well as a false one.
  EXPECT_EQ(service->updateAvailableFlag(), std::optional<bool>(true));
}

TEST(ManifestValues, StoredForms) {
  cf::Dictionary o = goodObject();
  // Capital digits and a capital scheme are accepted, but stored in lower case. Code that compares
  // digests or addresses can therefore rely on one form.
  o.insert_or_assign("sha256", cf::Value::string(std::string(64, 'C')));
  o.insert_or_assign("pkg", cf::Value::string("HTTPS://" + std::string(kDownloadHost) + "/a/b.pkg"));
  auto m = CRUpdateManifest::manifestFromServiceData(text(o), kJson);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->build(), 142);
  EXPECT_EQ(m->version(), "1.4.2");
  EXPECT_EQ(m->date(), "2026-03-01");
  EXPECT_EQ(m->sha256(), std::string(64, 'c'));
  EXPECT_EQ(m->packageURL(), "https://" + std::string(kDownloadHost) + "/a/b.pkg");
  // Zero stands for "no minimum stated"; it cannot be mistaken for a real value, because a stated
  // 0 is refused.
  EXPECT_EQ(m->minimumMacOS(), 0);

  // Empty strings are valid for both keys and come back as no value, so callers need not test for
  // empty text.
  o.insert_or_assign("sha256", cf::Value::string(""));
  o.insert_or_assign("pkg", cf::Value::string(""));
  o.insert_or_assign("minimum_macos", cf::Value::integer(15));
  auto empty = CRUpdateManifest::manifestFromServiceData(text(o), kJson);
  ASSERT_NE(empty, nullptr);
  EXPECT_FALSE(empty->sha256());
  EXPECT_FALSE(empty->packageURL());
  EXPECT_EQ(empty->minimumMacOS(), 15);
}

TEST(ManifestValues, NotesForLanguage) {
  auto m = CRUpdateManifest::manifestFromServiceData(text(goodObject()), kJson);
  ASSERT_NE(m, nullptr);
  // A listed language gets its own text. An unlisted one, or none at all, falls back to English,
  // which is why a manifest without "en" is refused.
  EXPECT_EQ(m->notesForLanguage("de"), "Korrekturen.");
  EXPECT_EQ(m->notesForLanguage("ja"), "Fixes.");
  EXPECT_EQ(m->notesForLanguage(std::nullopt), "Fixes.");
}

TEST(ManifestValues, VerdictTable) {
  struct Case {
    const char* name;
    const char* compatible;  // raw JSON or empty
    const char* minimum;
    const char* architectures;
    std::int64_t major;
    const char* arch;
    UpdateCompatibility verdict;
  };
  // The rows fix the order of the rules. An explicit true wins over everything else. Otherwise an
  // arm64-only package on Intel gives needsArm64, even when the system is also too old. Then comes
  // the system version, which an explicit false does not hide: it still gives needsNewerSystem
  // when the minimum is 15 and the system 14. What remains unfit is doesNotRunHere. An unknown
  // major of 0 is below any stated minimum.
  const Case cases[] = {
      {"nothing stated", "", "", "", 14, "x86_64", UpdateCompatibility::runsHere},
      {"explicit true beats minimum", "true", "15", "", 14, "arm64", UpdateCompatibility::runsHere},
      {"explicit true beats processor", "true", "", "[\"arm64\"]", 14, "x86_64", UpdateCompatibility::runsHere},
      {"explicit false on a fitting machine", "false", "", "", 14, "arm64", UpdateCompatibility::doesNotRunHere},
      {"explicit false, system too old", "false", "15", "", 14, "arm64", UpdateCompatibility::needsNewerSystem},
      {"minimum not met", "", "15", "", 14, "arm64", UpdateCompatibility::needsNewerSystem},
      {"minimum met exactly", "", "15", "", 15, "arm64", UpdateCompatibility::runsHere},
      {"unknown system major", "", "15", "", 0, "arm64", UpdateCompatibility::needsNewerSystem},
      {"arm64 only on Intel", "", "", "[\"arm64\"]", 14, "x86_64", UpdateCompatibility::needsArm64},
      {"arm64 only on Intel, old system", "", "15", "[\"arm64\"]", 14, "x86_64", UpdateCompatibility::needsArm64},
      {"x86_64 only on arm64", "", "", "[\"x86_64\"]", 14, "arm64", UpdateCompatibility::doesNotRunHere},
      {"both listed", "", "", "[\"x86_64\",\"arm64\"]", 14, "arm64", UpdateCompatibility::runsHere},
      {"explicit false, processor misfit", "false", "", "[\"x86_64\"]", 14, "arm64", UpdateCompatibility::doesNotRunHere},
  };
  for (const Case& c : cases) {
    std::string doc = withRaw("compatible", c.compatible);
    // The optional parts are added by cutting the closing brace and putting it back after the new
    // member, so both can be added in turn. An empty string adds nothing.
    if (*c.minimum) doc = doc.substr(0, doc.size() - 1) + ",\"minimum_macos\":" + c.minimum + "}";
    if (*c.architectures)
      doc = doc.substr(0, doc.size() - 1) + ",\"architectures\":" + c.architectures + "}";
    auto m = CRUpdateManifest::manifestFromServiceData(doc, kJson);
    // Stops at a document that does not parse, because the next line would use a null pointer.
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(m->compatibilityForMacOSMajor(c.major, c.arch), c.verdict) << c.name;
  }
}

TEST(ManifestValues, Sha256TextValid) {
  // Two halves of 32 make the required 64 characters, with letters and digits mixed. Capitals pass
  // as well.
  EXPECT_TRUE(sha256TextValid(std::string(32, 'a') + std::string(32, '9')));
  EXPECT_TRUE(sha256TextValid(std::string(64, 'E')));
  EXPECT_FALSE(sha256TextValid(std::string(63, 'a')));
  EXPECT_FALSE(sha256TextValid(std::string(63, 'a') + "G"));
  // Empty text is not a valid digest here, although a manifest may carry it. The manifest parser
  // therefore has to treat an empty "sha256" as a case of its own.
  EXPECT_FALSE(sha256TextValid(""));
}

}  // namespace
}  // namespace ostrel::updates
