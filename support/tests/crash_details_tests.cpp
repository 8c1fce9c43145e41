/*
 * Checks canonicalDetails, which validates a crash summary and rebuilds it from known keys, and
 * boundCrashTrace, which keeps a summary within kMaxDetailsBytes. The builders nest: uuid() goes
 * into image(), frame() into thread(), and both into parsed(), a complete summary that tests alter
 * with with(). receipt() builds the short form that has no trace. The outcomes to tell apart are a
 * refusal, an unchanged state and a state lowered to "partial", and stateOf() folds them into one
 * string for the tables.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/cf/PropertyList.h"
#include "support/CrashDetails.h"
#include "support/tests/RecordFixtures.h"

namespace ostrel::support {
namespace {

using namespace ostrel::supporttest;

constexpr const char* kFingerprint = "0123456789abcdef01234567";

// Sixteen values from 0 to 240 in steps of 16, all within the range of a byte. An array of another
// length is refused, except the empty one, which means that no UUID is known.
cf::Value uuid() {
  cf::Array bytes;
  for (int i = 0; i < 16; ++i) bytes.push_back(U(static_cast<std::uint64_t>(i * 16)));
  return A(std::move(bytes));
}

// Sizes and offsets travel as decimal text, not as numbers. A size must lie between 1 and 2^40,
// and the default of 4096 allows offsets from 0 to 4095.
cf::Value image(std::string_view label = "Corvale", std::string_view size = "4096") {
  return Dict(
      {{"label", S(label)}, {"size", S(size)}, {"buildUUIDBytes", uuid()}, {"arch", S("arm64")}});
}

// The image number is a position in the summary's "images" array. The frame is valid only if that
// position exists and the offset is below the image's size.
cf::Value frame(std::uint64_t image, std::string_view offset) {
  return Dict({{"available", B(true)}, {"image", U(image)}, {"offset", S(offset)}});
}

cf::Value thread(std::uint64_t index, bool triggered, cf::Array frames) {
  // The size is read before std::move gives the frames away. reportedFrames then equals the number
  // of frames present, so a thread from this builder is not a cause for "partial" by its counts.
  const auto count = frames.size();
  return Dict({{"index", U(index)},
               {"triggered", B(triggered)},
               {"reportedFrames", U(count)},
               {"frames", A(std::move(frames))}});
}

// Complete details of a parsed report: two images, two threads.
cf::Value parsed() {
  // The reported counts equal the lengths of both arrays, and each offset is inside its image:
  // 65535 is the last one that fits the second image of 65536 bytes. A test that replaces one of
  // these parts has to keep the others consistent, or it meets a different rule than it meant to.
  return Dict({
      {"version", U(1)},
      {"fingerprint", S(kFingerprint)},
      {"format", S("ips")},
      {"state", S("parsed")},
      {"component", S("Corvale")},
      {"appVersion", S("1.2.0")},
      {"appBuild", S("120")},
      {"osBuild", S("23E224")},
      {"model", S("MacBookPro18,3")},
      {"exceptionType", S("EXC_BAD_ACCESS")},
      {"exceptionSubtype", S("KERN_INVALID_ADDRESS")},
      {"signal", S("SIGSEGV")},
      {"timeSource", S("capture-time")},
      {"terminationNamespace", S("SIGNAL")},
      {"terminationCode", U(11)},
      {"nonFatal", B(false)},
      {"simulated", B(false)},
      {"fatalityKnown", B(true)},
      {"reportedThreads", U(2)},
      {"reportedImages", U(2)},
      {"images", A({image(), image("Apple-system-image", "65536")})},
      {"threads", A({thread(3, true, {frame(0, "100"), frame(1, "65535")}),
                     thread(0, false, {frame(1, "0")})})},
  });
}

cf::Value receipt(std::string_view format, std::string_view state) {
  return Dict({{"version", U(1)},
               {"fingerprint", S(kFingerprint)},
               {"format", S(format)},
               {"state", S(state)}});
}

// A missing result gets a word of its own, so one expected string covers both refusal and state.
// Present details must have a "state" key, since the pointer from find() is not checked.
std::string stateOf(const std::optional<cf::Value>& details) {
  return details ? details->find("state")->asString() : "refused";
}

TEST(CrashDetails, CompleteDetailsStayParsedAndAreStable) {
  const auto details = canonicalDetails(parsed());
  ASSERT_TRUE(details);
  EXPECT_EQ(*details, parsed());
  // A second pass over canonical details must change nothing, so stored details can be validated
  // again when they are read.
  EXPECT_EQ(canonicalDetails(*details), details);
  // Other keys are dropped; a binary round trip is canonical again.
  const auto extra = canonicalDetails(with(parsed(), "path", S("/Users/someone/secret")));
  EXPECT_EQ(extra, details);
  EXPECT_EQ(canonicalDetails(*binaryRoundTrip(*details)), details);
}

TEST(CrashDetails, StructuralRules) {
  const cf::Value p = parsed();
  struct Case {
    const char* name;
    cf::Value value;
    const char* state;  // expected state, or "refused"
  };
  const cf::Value scan = receipt("scan", "complete");
  // Contradictions refuse the summary, while gaps lower it to "partial". One frame with
  // reportedFrames 0 is a contradiction; one frame with reportedFrames 70 is a trace cut short.
  // The format also limits the state: "complete" belongs to scans, and "parsed" is refused for
  // them. The rows that expect "partial" keep two threads and two images where they replace these
  // arrays, because the reported counts of 2 would otherwise cause that state by themselves.
  const Case cases[] = {
      {"version as text", with(p, "version", S("1")), "parsed"},
      {"version as true", with(p, "version", B(true)), "refused"},
      {"version 2", with(p, "version", U(2)), "refused"},
      {"version missing", with(p, "version", std::nullopt), "refused"},
      {"upper-case fingerprint", with(p, "fingerprint", S("0123456789ABCDEF01234567")), "refused"},
      {"short fingerprint", with(p, "fingerprint", S("0123456789abcdef0123456")), "refused"},
      {"format scan, state parsed", receipt("scan", "parsed"), "refused"},
      {"format ips, state limited", receipt("ips", "limited"), "refused"},
      {"format crash, state complete", receipt("crash", "complete"), "refused"},
      {"receipt", receipt("crash", "unreadable"), "unreadable"},
      {"scan", scan, "complete"},
      {"scan, state too-large", receipt("scan", "too-large"), "too-large"},
      {"unknown state", receipt("ips", "broken"), "refused"},
      {"not a dictionary", S("details"), "refused"},
      {"nonFatal as 0", with(p, "nonFatal", U(0)), "refused"},
      {"simulated missing", with(p, "simulated", std::nullopt), "refused"},
      {"reportedThreads 1000001", with(p, "reportedThreads", U(1000001)), "refused"},
      {"reportedImages missing", with(p, "reportedImages", std::nullopt), "refused"},
      {"257 images", with(p, "images", A(cf::Array(257, image()))), "refused"},
      {"65 threads", with(p, "threads", A(cf::Array(65, thread(0, false, {})))), "refused"},
      {"unknown label", with(p, "images", A({image("libfoo"), image()})), "refused"},
      {"image size 0", with(p, "images", A({image("Corvale", "0"), image()})), "refused"},
      {"image size 2^40 + 1", with(p, "images", A({image("Corvale", "1099511627777"), image()})),
       "refused"},
      {"15 UUID bytes",
       with(p, "images", A({with(image(), "buildUUIDBytes", A(cf::Array(15, U(1)))), image()})),
       "refused"},
      {"UUID byte 256",
       with(p, "images", A({with(image(), "buildUUIDBytes", A(cf::Array(16, U(256)))), image()})),
       "refused"},
      {"no UUID bytes",
       with(p, "images",
            A({with(image(), "buildUUIDBytes", A({})), image("Apple-system-image", "65536")})),
       "partial"},
      {"frame beyond the images", with(p, "threads", A({thread(0, true, {frame(2, "1")})})),
       "refused"},
      {"offset equal to the size", with(p, "threads", A({thread(0, true, {frame(0, "4096")})})),
       "refused"},
      {"frame without available",
       with(p, "threads", A({thread(0, true, {Dict({{"image", U(0)}})})})), "refused"},
      {"unavailable frame",
       with(p, "threads",
            A({thread(0, true, {frame(0, "1")}),
               thread(1, false, {Dict({{"available", B(false)}})})})),
       "partial"},
      {"more frames than reported",
       with(p, "threads", A({with(thread(0, true, {frame(0, "1")}), "reportedFrames", U(0))})),
       "refused"},
      {"fewer frames than reported",
       with(p, "threads",
            A({with(thread(0, true, {frame(0, "1")}), "reportedFrames", U(70)),
               thread(1, false, {frame(0, "2")})})),
       "partial"},
      {"triggered as 1", with(p, "threads", A({with(thread(0, true, {}), "triggered", U(1))})),
       "refused"},
      {"fewer threads than reported", with(p, "reportedThreads", U(3)), "partial"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stateOf(canonicalDetails(c.value)), c.state) << c.name;
  }
}

TEST(CrashDetails, TextsOutsideTheirRuleBecomeUnavailable) {
  const cf::Value p = parsed();
  struct Case {
    const char* key;
    cf::Value value;
    const char* stored;
  };
  // Each key has its own pattern or list of words, and case matters: "23E224" passes and "23e224"
  // does not. A version may have 32 characters but not 33. A value of the wrong type, such as the
  // number 6 for the signal, is treated like a text that breaks the rule.
  const Case cases[] = {
      {"model", S("MacBookPro18,3"), "MacBookPro18,3"},
      {"model", S("MacBook Pro"), "unavailable"},
      {"appVersion", S(std::string(32, '1')), "11111111111111111111111111111111"},
      {"appVersion", S(std::string(33, '1')), "unavailable"},
      {"appBuild", S("12a"), "unavailable"},
      {"osBuild", S("23E224a"), "23E224a"},
      {"osBuild", S("23e224"), "unavailable"},
      {"exceptionType", S("EXC_CRASH"), "EXC_CRASH"},
      {"exceptionType", S("SIGSEGV"), "unavailable"},
      {"exceptionSubtype", S("GUARD_EXC_X1"), "GUARD_EXC_X1"},
      {"signal", S("SIGABRT"), "SIGABRT"},
      {"signal", U(6), "unavailable"},
      {"component", S("CorvaleUninstallWorker"), "CorvaleUninstallWorker"},
      {"component", S("Finder"), "unavailable"},
      {"timeSource", S("file-metadata"), "file-metadata"},
      {"timeSource", S("guess"), "unavailable"},
      {"terminationNamespace", S("GUARD"), "GUARD"},
      {"terminationNamespace", S("signal"), "unavailable"},
  };
  for (const Case& c : cases) {
    const auto details = canonicalDetails(with(p, c.key, c.value));
    ASSERT_TRUE(details) << c.key;
    EXPECT_EQ(details->find(c.key)->asString(), c.stored) << c.key;
    // Losing a text does not lower the state. "partial" is about gaps in the trace, not about
    // fields that read "unavailable".
    EXPECT_EQ(stateOf(details), "parsed");
  }
}

TEST(CrashDetails, Counters) {
  // A termination code beyond 32 bits is left out; a decimal text is read.
  auto details = canonicalDetails(with(parsed(), "terminationCode", U(4294967296ull)));
  ASSERT_TRUE(details);
  EXPECT_FALSE(details->find("terminationCode"));
  // Leading zeros do not make the text octal or invalid: "0009" is read as 9.
  details = canonicalDetails(with(parsed(), "terminationCode", S("0009")));
  EXPECT_EQ(details->find("terminationCode")->asUInt64(), 9u);

  cf::Value scan = receipt("scan", "complete");
  // The three counters arrive as an integer, a text and a real. One that is out of range
  // disappears alone, and the other two must still come out as integers.
  scan = with(scan, "skipped", U(4294967296ull));
  scan = with(scan, "reports", S("12"));
  scan = with(scan, "durationMs", R(5.0));
  details = canonicalDetails(scan);
  ASSERT_TRUE(details);
  EXPECT_FALSE(details->find("skipped"));
  EXPECT_EQ(details->find("reports")->asUInt64(), 12u);
  EXPECT_EQ(details->find("durationMs")->asUInt64(), 5u);
  // A whole real of any size up to the limit is a number; a fraction is not.
  for (const double whole : {100000.0, 4e9}) {
    details = canonicalDetails(with(scan, "durationMs", R(whole)));
    ASSERT_TRUE(details);
    ASSERT_TRUE(details->find("durationMs")) << whole;
    EXPECT_EQ(details->find("durationMs")->asUInt64(), std::uint64_t(whole));
  }
  // The fraction must not be rounded to 0, since a duration of zero would look like a real
  // measurement. The key is left out instead.
  details = canonicalDetails(with(scan, "durationMs", R(0.0001)));
  ASSERT_TRUE(details);
  EXPECT_FALSE(details->find("durationMs"));
  // Receipts keep only their four keys.
  details = canonicalDetails(with(receipt("ips", "invalid"), "component", S("Corvale")));
  EXPECT_EQ(details->asDictionary().size(), 4u);
}

TEST(CrashDetails, SizeBoundGivesUpThreadsFromTheEnd) {
  // Threads padded far beyond any real summary: ten of about 20 KB each.
  cf::Array threads;
  for (int i = 0; i < 10; ++i) {
    // Each thread is padded with a letter of its own. Equal strings can be stored once in a binary
    // property list, and the ten threads would then take far less room than intended.
    threads.push_back(Dict({{"index", U(static_cast<std::uint64_t>(i))},
                            {"padding", S(std::string(20000, static_cast<char>('a' + i)))}}));
  }
  cf::Dictionary details = {{"state", S("parsed")}, {"threads", A(threads)}};
  // The dictionary is changed in place. Six paddings take 120,000 bytes and a seventh would bring
  // them to 140,000, so four of the ten threads have to go and the state drops to "partial".
  ASSERT_TRUE(boundCrashTrace(details));
  const auto& kept = details["threads"].asArray();
  EXPECT_EQ(kept.size(), 6u);
  // Threads are removed from the back because the parser puts the faulting thread first. The one
  // that matters most is thus the last to be given up.
  EXPECT_EQ(kept.front().find("index")->asUInt64(), 0u);
  EXPECT_EQ(details["state"].asString(), "partial");
  EXPECT_LE(cf::plist::writeBinary(cf::Value::dictionary(details))->size(), kMaxDetailsBytes);

  // Down to one thread and still too big: refused.
  cf::Dictionary single = {{"state", S("parsed")},
                           {"threads", A({Dict({{"padding", S(std::string(130000, 'x'))}})})}};
  EXPECT_FALSE(boundCrashTrace(single));
}

TEST(CrashDetails, LargestTraceFitsTheBound) {
  // 256 images and 64 threads of 64 frames, every offset and size distinct.
  cf::Array images;
  for (std::uint64_t i = 0; i < 256; ++i) {
    // Sizes run down from 2^40, the largest accepted, so each is a different text of 13 digits and
    // none can share storage with another.
    images.push_back(image("external-image", std::to_string(1099511627776ull - i)));
  }
  cf::Array threads;
  for (std::uint64_t t = 0; t < 64; ++t) {
    cf::Array frames;
    for (std::uint64_t f = 0; f < 64; ++f) {
      // t * 64 + f runs from 0 to 4095 without repeating, which makes all offsets distinct. The
      // largest, 1099511627000, is still below the smallest image size, 2^40 - 255 =
      // 1099511627521, so no frame is refused for its offset.
      frames.push_back(frame(f, std::to_string(1099511627000ull - t * 64 - f)));
    }
    threads.push_back(thread(t, t == 0, std::move(frames)));
  }
  cf::Value p = with(parsed(), "images", A(images));
  p = with(p, "threads", A(threads));
  // parsed() reports two threads and two images. The counts are raised to the new lengths so that
  // "partial" can come only from the size bound.
  p = with(p, "reportedThreads", U(64));
  p = with(p, "reportedImages", U(256));
  const auto details = canonicalDetails(p);
  ASSERT_TRUE(details);
  const auto bytes = cf::plist::writeBinary(*details);
  EXPECT_LE(bytes->size(), kMaxDetailsBytes);
  const auto& kept = details->find("threads")->asArray();
  // Either outcome is allowed, depending on whether all 64 threads fit, but the state must agree
  // with what was kept. Thread 0 is the triggered one and has to survive in both cases.
  EXPECT_EQ(stateOf(details), kept.size() == 64 ? "parsed" : "partial");
  EXPECT_TRUE(*kept.front().find("triggered")->asBool());
}

}  // namespace
}  // namespace ostrel::support
