/*
 * Drives the property readers through FakePort, which answers each address with scripted bytes,
 * sizes, statuses or a value. The first half gives channelCount stream configurations built by
 * bufferList and expects the exact channel sum, or 0 when the data or a call is bad. The second
 * half reads texts through readStringProperty and stringProperty while a fixture compares the
 * number of live cf objects before and after each test.
 */
#include "audio/Properties.h"

#include <gtest/gtest.h>

#include <limits>

#include "audio/internal/StringRead.h"
#include "audio/tests/FakePort.h"

namespace ostrel::audio {
namespace {

using testing::FakePort;
namespace sel = simaudio::selector;
namespace scope = simaudio::scope;

constexpr ObjectID kDevice = 40;

TEST(PropertyAddress, KeepsSelectorScopeElementInOrder) {
  // The three values differ, so swapped fields would show. Being constexpr, the line also requires
  // that the address can be built at compile time.
  constexpr auto a = propertyAddress(sel::kVolumeScalar, scope::kOutput, 2);
  EXPECT_EQ(a.selector, simaudio::fourCC("volm"));
  EXPECT_EQ(a.scope, simaudio::fourCC("outp"));
  EXPECT_EQ(a.element, 2u);
}

// A stream configuration: the count, 4 bytes of padding, 16 bytes per buffer.
std::vector<std::uint8_t> bufferList(std::uint32_t count,
                                     const std::vector<std::uint32_t>& channels) {
  // The count is written as given, whatever the number of channel entries, so a case can claim
  // more buffers than it carries. bufferList(2, {2, 6}) makes 2 + 2 × 4 = 10 words, or 40 bytes.
  std::vector<std::uint32_t> words{count, 0};
  for (std::uint32_t c : channels) words.insert(words.end(), {c, 64, 0, 0});
  return testing::u32Bytes(words);
}

struct ChannelCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  // The size query answers with reportedSize and the read with returnedSize. Setting them apart
  // from the bytes lets a case make the two calls disagree.
  std::optional<std::uint32_t> reportedSize;
  std::optional<std::uint32_t> returnedSize;
  OSStatus sizeStatus;
  OSStatus readStatus;
  std::uint32_t expected;
};

class ChannelCount : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelCount, SumsTheBuffersOfAValidConfiguration) {
  const ChannelCase& c = GetParam();
  FakePort port;
  auto& p = port.at(kDevice, propertyAddress(sel::kStreamConfiguration, scope::kOutput, 0));
  p.bytes = c.bytes;
  p.reportedSize = c.reportedSize;
  p.returnedSize = c.returnedSize;
  p.sizeStatus = c.sizeStatus;
  p.readStatus = c.readStatus;
  EXPECT_EQ(channelCount(port, kDevice, scope::kOutput), c.expected);
}

std::vector<std::uint32_t> ones(std::size_t n) {
  return std::vector<std::uint32_t>(n, 1);
}

const std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// A configuration needs 8 + 16 × count bytes. Two buffers need 40, so 39 is refused; a count of 3
// needs 56 but gets 40. One buffer is 24 bytes, so a read returning 25 exceeds what was reported.
// The accepted limits are 4096 buffers, a reported size of 0x100000 and a sum of kMax32; one more
// of each gives 0. A result of 0 can therefore mean no buffers or a failure.
INSTANTIATE_TEST_SUITE_P(
    Configurations, ChannelCount,
    ::testing::Values(
        ChannelCase{"twoBuffersOf2And6", bufferList(2, {2, 6}), {}, {}, 0, 0, 8},
        ChannelCase{"oneBuffer", bufferList(1, {2}), {}, {}, 0, 0, 2},
        ChannelCase{"noBuffers", bufferList(0, {}), {}, {}, 0, 0, 0},
        ChannelCase{"noBuffersWithRoomForOne", bufferList(0, {2}), {}, {}, 0, 0, 0},
        ChannelCase{"most buffers", bufferList(4096, ones(4096)), {}, {}, 0, 0, 4096},
        ChannelCase{"tooManyBuffers", bufferList(4097, ones(4097)), {}, {}, 0, 0, 0},
        ChannelCase{"countBeyondReturnedSize", bufferList(3, {2, 2}), {}, {}, 0, 0, 0},
        ChannelCase{"returnedSizeCutsLastBuffer", bufferList(2, {2, 6}), {}, 39, 0, 0, 0},
        ChannelCase{"returnedMoreThanReported", bufferList(1, {2}), {}, 25, 0, 0, 0},
        ChannelCase{"returnedBelowHeader", bufferList(1, {2}), {}, 7, 0, 0, 0},
        ChannelCase{"reportedBelowHeader", bufferList(1, {2}), 7, {}, 0, 0, 0},
        ChannelCase{"reportedAboveOneMiB", bufferList(1, {2}), 0x100001, {}, 0, 0, 0},
        ChannelCase{"reportedExactlyOneMiB", bufferList(1, {2}), 0x100000, 24, 0, 0, 2},
        ChannelCase{"sumBeyond32Bits", bufferList(2, {kMax32, 1}), {}, {}, 0, 0, 0},
        ChannelCase{"sumAt32Bits", bufferList(2, {kMax32 - 1, 1}), {}, {}, 0, 0, kMax32},
        ChannelCase{
            "sizeQueryFails", bufferList(1, {2}), {}, {}, simaudio::status::kBadDevice, 0, 0},
        ChannelCase{"readFails", bufferList(1, {2}), {}, {}, 0, simaudio::status::kBadDevice, 0}),
    [](const auto& info) {
      std::string name = info.param.name;
      // GoogleTest accepts only letters, digits and underscores in parameter names, so "most
      // buffers" becomes "mostbuffers".
      std::erase(name, ' ');
      return name;
    });

TEST(ChannelCount, ReadsTheRequestedScope) {
  FakePort port;
  port.at(kDevice, propertyAddress(sel::kStreamConfiguration, scope::kOutput, 0)).bytes =
      bufferList(1, {8});
  port.at(kDevice, propertyAddress(sel::kStreamConfiguration, scope::kInput, 0)).bytes =
      bufferList(1, {2});
  EXPECT_EQ(channelCount(port, kDevice, scope::kOutput), 8u);
  EXPECT_EQ(channelCount(port, kDevice, scope::kInput), 2u);
}

// String reads must tell a failed read from an empty text, and release every
// reference they are handed.
class StringRead : public ::testing::Test {
 protected:
  void SetUp() override { liveBefore_ = cf::Value::liveObjects(); }
  void TearDown() override {
    // The port holds the scripted values, which count as live objects, so it has to go before the
    // comparison. That is why it sits in an optional.
    port_.reset();
    EXPECT_EQ(cf::Value::liveObjects(), liveBefore_);
  }
  testing::ScriptedProperty& name() {
    return port_->at(kDevice, propertyAddress(sel::kName, scope::kGlobal, 0));
  }
  bool read(std::string& out) {
    return readStringProperty(*port_, kDevice, sel::kName, out, scope::kGlobal, 0);
  }
  std::optional<FakePort> port_{std::in_place};
  std::int64_t liveBefore_ = 0;
};

TEST_F(StringRead, ReadsText) {
  name().value = cf::Value::string("Pro Speakers \xE2\x80\x94 Büro");
  std::string out = "stale";
  EXPECT_TRUE(read(out));
  EXPECT_EQ(out, "Pro Speakers \xE2\x80\x94 Büro");
  EXPECT_EQ(stringProperty(*port_, kDevice, sel::kName), out);
}

// The return value is the only thing that separates this from a failed read, since the text ends
// up empty in both.
TEST_F(StringRead, EmptyTextIsASuccessfulRead) {
  name().value = cf::Value::string("");
  std::string out = "stale";
  EXPECT_TRUE(read(out));
  EXPECT_EQ(out, "");
}

TEST_F(StringRead, FailedReadsGiveFalseAndClearTheText) {
  struct Case {
    const char* name;
    void (*script)(testing::ScriptedProperty&);
  };
  const Case cases[] = {
      {"status", [](auto& p) { p.readStatus = simaudio::status::kUnknownProperty; }},
      {"null reference", [](auto& p) { p.nullReference = true; }},
      {"not a string", [](auto& p) { p.value = cf::Value::integer(5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's script; otherwise its error status would still be set and the
    // null reference would not be what fails the read.
    name() = {};
    c.script(name());
    std::string out = "stale";
    EXPECT_FALSE(read(out));
    EXPECT_EQ(out, "");
    // stringProperty has no status to return, so a failure comes out as an empty text.
    EXPECT_EQ(stringProperty(*port_, kDevice, sel::kName), "");
  }
}

TEST_F(StringRead, MissingPropertyFails) {
  std::string out = "stale";
  EXPECT_FALSE(readStringProperty(*port_, kDevice, sel::kModel, out, scope::kGlobal, 0));
  EXPECT_EQ(out, "");
}

TEST_F(StringRead, TextsWhoseLargestUtf8SizeReachesOneMiBAreRefused) {
  // Three bytes per UTF-16 unit at most: 349525 units stay below 1 MiB, one more reaches it.
  name().value = cf::Value::string(std::string(349525, 'a'));
  std::string out;
  EXPECT_TRUE(read(out));
  EXPECT_EQ(out.size(), 349525u);

  // The limit applies to the worst case, not the real size: each 'a' takes one byte, yet 3 ×
  // 349526 = 1048578 is over 1048576, while 3 × 349525 = 1048575 is under. The previous text is
  // still in out, so this also checks that a refusal clears it.
  name().value = cf::Value::string(std::string(349526, 'a'));
  EXPECT_FALSE(read(out));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace ostrel::audio
