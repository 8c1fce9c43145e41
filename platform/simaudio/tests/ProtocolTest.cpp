// The wire format between the audio server and its clients: fields round-trip,
// and a short, overlong or malformed payload is refused, never over-read.
#include "platform/simaudio/Protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/cf/PropertyList.h"

namespace ostrel::simaudio::wire {
namespace {

// Writes fields with a Writer, takes the message apart with decodeHeader and a Reader, and feeds
// the Reader hand-built bytes that it must refuse. Plain fields carry no type mark, so reads have
// to follow the order of the writes exactly. A failed read shows in the Reader's state rather than
// in its result: ok() turns false on a refusal, while done() also needs every byte used up.
// payloadOf expects a message of at least kHeaderSize bytes, as its iterator range would be
// invalid otherwise.
cf::Bytes payloadOf(const cf::Bytes& message) {
  return cf::Bytes(message.begin() + kHeaderSize, message.end());
}

TEST(SimAudioWire, FieldsRoundTripBehindTheHeader) {
  const cf::Value dict = cf::Value::dictionary({{"uid", cf::Value::string("t\tab\nline")},
                                                {"n", cf::Value::integer(-3)},
                                                {"blob", cf::Value::data(cf::Bytes{0, 1, 2})}});
  Writer w;
  w.u8(7).u32(0xDEADBEEF).i32(-5).u64(1ull << 40).f64(44100.5);
  w.address({fourCC("dOut"), fourCC("glob"), 3}).text("com.example").bytes(cf::Bytes{9, 8});
  ASSERT_TRUE(w.value(dict));
  // A null value is writable on its own, unlike one inside a list.
  ASSERT_TRUE(w.value(cf::Value()));
  const std::optional<cf::Bytes> message = w.finish(Type::Get, 42);
  ASSERT_TRUE(message);
  const Header h = decodeHeader(message->data());
  EXPECT_EQ(h.type, std::uint32_t(Type::Get));
  EXPECT_EQ(h.id, 42u);
  // The length counts the payload alone, without the header.
  EXPECT_EQ(h.length, message->size() - kHeaderSize);

  const cf::Bytes payload = payloadOf(*message);
  Reader r(payload);
  EXPECT_EQ(r.u8(), 7);
  EXPECT_EQ(r.u32(), 0xDEADBEEF);
  EXPECT_EQ(r.i32(), -5);
  EXPECT_EQ(r.u64(), 1ull << 40);
  EXPECT_EQ(r.f64(), 44100.5);
  EXPECT_EQ(r.address(), (PropertyAddress{fourCC("dOut"), fourCC("glob"), 3}));
  EXPECT_EQ(r.text(), "com.example");
  EXPECT_EQ(r.bytes(), (cf::Bytes{9, 8}));
  EXPECT_EQ(r.value(), dict);
  EXPECT_TRUE(r.value().is(cf::Type::Null));
  EXPECT_TRUE(r.done());
}

TEST(SimAudioWire, MalformedPayloadsAreRefused) {
  // The prefix n is independent of the tail's real size, so it can lie: withLength(100, {1, 2})
  // promises 100 bytes and supplies two.
  auto withLength = [](std::uint32_t n, cf::Bytes tail) {
    cf::Bytes b(4);
    std::memcpy(b.data(), &n, 4);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const std::optional<cf::Bytes> plist = cf::plist::writeBinary(cf::Value::string("x"));
  ASSERT_TRUE(plist);
  cf::Bytes truncatedPlist = {1};
  // The prefix keeps the full size while three bytes are missing, so the length already exceeds
  // what is left.
  const cf::Bytes cut =
      withLength(std::uint32_t(plist->size()), cf::Bytes(plist->begin(), plist->end() - 3));
  truncatedPlist.insert(truncatedPlist.end(), cut.begin(), cut.end());
  cf::Bytes garbagePlist = {1};
  // Here the length is true, eight bytes for eight, so the refusal has to come from parsing the
  // list.
  const cf::Bytes garbage = withLength(8, cf::Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'});
  garbagePlist.insert(garbagePlist.end(), garbage.begin(), garbage.end());

  struct Case {
    const char* what;
    cf::Bytes payload;
    std::function<void(Reader&)> read;
  };
  const std::vector<Case> cases = {
      {"a short word", {1, 2, 3}, [](Reader& r) { r.u32(); }},
      {"a short address", cf::Bytes(11, 0), [](Reader& r) { r.address(); }},
      {"bytes longer than the payload", withLength(100, {1, 2}), [](Reader& r) { r.bytes(); }},
      {"bytes over their limit", withLength(5, cf::Bytes(5, 0)), [](Reader& r) { r.bytes(4); }},
      {"text over its limit", withLength(kMaxText + 1, {}), [](Reader& r) { r.text(); }},
      {"an unknown value tag", {9}, [](Reader& r) { r.value(); }},
      {"a truncated property list", truncatedPlist, [](Reader& r) { r.value(); }},
      {"a property list that is only a magic", garbagePlist, [](Reader& r) { r.value(); }},
  };
  for (const Case& c : cases) {
    Reader r(c.payload);
    c.read(r);
    EXPECT_FALSE(r.ok()) << c.what;
    EXPECT_FALSE(r.done()) << c.what;
    // Once failed, a reader stays failed and reads zeros.
    EXPECT_EQ(r.u32(), 0u) << c.what;
  }
  // The u32 takes the first four bytes as 1 and leaves the 5, which is no failed read but still an
  // incomplete one.
  const cf::Bytes extra = {1, 0, 0, 0, 5};
  Reader trailing(extra);
  EXPECT_EQ(trailing.u32(), 1u);
  EXPECT_TRUE(trailing.ok());
  EXPECT_FALSE(trailing.done()) << "a byte left over";
}

TEST(SimAudioWire, OversizedMessagesAreNotBuilt) {
  Writer w;
  // The data alone would just fit; its length prefix pushes the payload over the limit.
  w.bytes(cf::Bytes(kMaxPayload, 0));
  EXPECT_FALSE(w.finish(Type::Set, 1));
  Writer unwritable;
  EXPECT_FALSE(unwritable.value(cf::Value::array({cf::Value()}))) << "null inside a list";
}

}  // namespace
}  // namespace ostrel::simaudio::wire
