// Recognising a saved output among the present devices, USB interfaces that
// come back on another port included.
#include <gtest/gtest.h>

#include "audio/Identity.h"

namespace ostrel::audio {
namespace {

// Fields without a parameter keep the defaults of `Device`. Cases that pass only a UID leave name
// and maker empty, so a match there has to come from the UID itself. Devices built without an ID
// all share object ID 1.
Device output(std::string uid, std::string name = "", std::string maker = "",
              std::uint32_t id = 1) {
  Device d;
  d.objectID = id;
  d.uid = std::move(uid);
  d.name = std::move(name);
  d.manufacturer = std::move(maker);
  return d;
}

// Recognising the prefix and accepting the UID are separate results: a string can be an engine UID
// and still be invalid. The prefix needs its colon, ignores case and must start the string.
TEST(USBEngineUid, Parsing) {
  struct Case {
    const char* uid;
    bool engine;
    bool valid;
    const char* vendor;
    const char* product;
    const char* location;
    const char* channels;
  };
  // A valid UID has four or five fields, counting the prefix, and the channel part is the optional
  // fifth. An empty vendor or product makes it invalid but leaves the other parts filled in, as in
  // the Maker::A1:1 row. A wrong number of fields leaves every part empty. Parts keep the case
  // they were written in.
  const Case cases[] = {
      {"AppleUSBAudioEngine:Maker:Product:A1:1", true, true, "Maker", "Product", "A1", "1"},
      {"appleusbaudioengine:MAKER:product:B2", true, true, "MAKER", "product", "B2", ""},
      {"APPLEUSBAUDIOENGINE:Maker::A1:1", true, false, "Maker", "", "A1", "1"},
      {"AppleUSBAudioEngine::Product:A1", true, false, "", "Product", "A1", ""},
      {"AppleUSBAudioEngine:Maker:Product", true, false, "", "", "", ""},         // 3 fields
      {"AppleUSBAudioEngine:Maker:Product:A1:1:x", true, false, "", "", "", ""},  // 6 fields
      {"AppleUSBAudioEngine:", true, false, "", "", "", ""},
      {"AppleUSBAudioEngine", false, false, "", "", "", ""},
      {"XAppleUSBAudioEngine:Maker:Product:A1", false, false, "", "", "", ""},
      {"", false, false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(isUSBAudioEngineUID(c.uid), c.engine);
    const USBAudioEngineUID p = parseUSBAudioEngineUID(c.uid);
    EXPECT_EQ(p.valid, c.valid);
    EXPECT_EQ(p.vendor, c.vendor);
    EXPECT_EQ(p.product, c.product);
    EXPECT_EQ(p.location, c.location);
    EXPECT_EQ(p.channels, c.channels);
  }
}

TEST(MakerAgreement, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool agree;
  };
  // Two makers agree if they are equal, if one begins the other and a space follows, or if one is
  // the initials of the other, ignoring case. So "Maker" fits "Maker Audio Ltd" but not "Makers"
  // or "Maker-Audio", where no space follows. Initials must cover every word: "abc" fits "Alpha
  // Beta Co", "ab" does not. An empty maker agrees with nothing, not even another empty one.
  const Case cases[] = {
      {"Maker", "Maker Audio Ltd", true},
      {"maker audio ltd", "MAKER", true},
      {"Maker", "Makers", false},
      {"Maker", "Maker-Audio", false},
      {"abc", "Alpha Beta Co", true},
      {"Alpha Beta Co", "ABC", true},
      {"ab", "Alpha Beta Co", false},
      {"a", "Alpha", false},  // one letter is never an acronym
      {"A", "a", true},
      {"Maker", "", false},
      {"", "", false},
      {"Maker ", "Maker", true},
      {"Quarrytone", "Other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " | " << c.b);
    EXPECT_EQ(manufacturerAgrees(c.a, c.b), c.agree);
  }
}

TEST(MakerAgreement, AcronymsAndFolding) {
  // The letters must equal the words in number as well as in order: "abcd" fails against three
  // words, and "ab" fails against "alpha-beta" because that is a single word.
  EXPECT_TRUE(isAcronymOf("abc", "alpha beta co"));
  EXPECT_TRUE(isAcronymOf("abc", "  alpha  beta co "));  // runs of spaces separate once
  EXPECT_FALSE(isAcronymOf("ABC", "alpha beta co"));     // callers fold
  EXPECT_FALSE(isAcronymOf("a", "alpha"));
  EXPECT_FALSE(isAcronymOf("", ""));
  EXPECT_FALSE(isAcronymOf("ab", "alpha-beta"));  // only a space separates words
  EXPECT_FALSE(isAcronymOf("abcd", "alpha beta co"));

  // Equality ignores case but trims nothing, so a trailing space makes a difference here although
  // `manufacturerAgrees` accepts one. Two empty texts are equal, so callers that need a real value
  // must check for emptiness themselves.
  EXPECT_TRUE(textEqualsInsensitive("", ""));
  EXPECT_TRUE(textEqualsInsensitive("Studio 8", "STUDIO 8"));
  EXPECT_FALSE(textEqualsInsensitive("Studio 8", "Studio 8 "));
  // The second bytes, 84 and A4, differ by hex 20 just as upper and lower case ASCII letters do.
  // Folding by setting that bit on every byte would wrongly make these equal.
  EXPECT_FALSE(textEqualsInsensitive("\xC3\x84", "\xC3\xA4"));  // only A to Z fold

  // An empty channel part means unknown and agrees with any other. This lets a four-field UID
  // match a five-field one.
  EXPECT_TRUE(usbChannelsAgree("", "2"));
  EXPECT_TRUE(usbChannelsAgree("1", ""));
  EXPECT_TRUE(usbChannelsAgree("a", "A"));
  EXPECT_FALSE(usbChannelsAgree("1", "2"));
}

TEST(PhysicalTarget, Classification) {
  struct Case {
    const char* name;
    const char* saved;
    std::vector<Device> present;
    PhysicalTargetMatch kind;
    std::size_t matches;
  };
  // The location is ignored, so A1 matches B2, while product and channel part must agree. The
  // saved side is only a UID, so its vendor and product stand in for maker and name: QA matches as
  // the initials of Quarrytone Audio, and Studio 8 matches a device named STUDIO 8 whose UID has
  // another form. A UID with a wrong field count is compared exactly, case included, so the
  // lower-case twin in the three-field case is not counted.
  const std::vector<Case> cases = {
      {"same interface on another port",
       "AppleUSBAudioEngine:Maker:Product:A1:1",
       {output("appleusbaudioengine:MAKER:product:B2:1"), output("Other", "Other", "Maker")},
       PhysicalTargetMatch::one,
       1},
      {"other channel part",
       "AppleUSBAudioEngine:Maker:Product:A1:1",
       {output("AppleUSBAudioEngine:Maker:Product:A1:2")},
       PhysicalTargetMatch::none,
       0},
      {"channel part absent on one side",
       "AppleUSBAudioEngine:Maker:Product:A1",
       {output("AppleUSBAudioEngine:Maker:Product:B2:2")},
       PhysicalTargetMatch::one,
       1},
      {"other product",
       "AppleUSBAudioEngine:Maker:Product:A1:1",
       {output("AppleUSBAudioEngine:Maker:Product 2:A1:1")},
       PhysicalTargetMatch::none,
       0},
      {"vendor as company name",
       "AppleUSBAudioEngine:Maker:Product:A1:1",
       {output("AppleUSBAudioEngine:Maker Audio Ltd:Product:C3:1")},
       PhysicalTargetMatch::one,
       1},
      {"vendor agrees with present maker only",
       "AppleUSBAudioEngine:QA:Studio 8:A1:1",
       {output("AppleUSBAudioEngine:Generic:Studio 8:B2:1", "Studio 8", "Quarrytone Audio")},
       PhysicalTargetMatch::one,
       1},
      {"makers disagree",
       "AppleUSBAudioEngine:Maker:Product:A1:1",
       {output("AppleUSBAudioEngine:Makers:Product:B2:1", "Product", "Makers")},
       PhysicalTargetMatch::none,
       0},
      {"three fields match only exactly",
       "AppleUSBAudioEngine:Maker:Product",
       {output("AppleUSBAudioEngine:Maker:Product"), output("AppleUSBAudioEngine:maker:product")},
       PhysicalTargetMatch::one,
       1},
      {"six fields match only exactly",
       "AppleUSBAudioEngine:Maker:Product:A1:1:x",
       {output("AppleUSBAudioEngine:Maker:Product:B2:1:x", "Product", "Maker")},
       PhysicalTargetMatch::none,
       0},
      {"non-USB saved UID needs the exact UID",
       "HDMI-1234",
       {output("HDMI-5678", "Display", "Maker"), output("Display", "Display", "Maker")},
       PhysicalTargetMatch::none,
       0},
      {"USB saved UID against another form by name and maker",
       "AppleUSBAudioEngine:Quarrytone:Studio 8:A1:1",
       {output("USB-Studio8-xyz", "STUDIO 8", "Quarrytone Audio")},
       PhysicalTargetMatch::one,
       1},
      {"another form but wrong maker",
       "AppleUSBAudioEngine:Quarrytone:Studio 8:A1:1",
       {output("USB-Studio8-xyz", "Studio 8", "Other")},
       PhysicalTargetMatch::none,
       0},
      {"two identical interfaces",
       "AppleUSBAudioEngine:Maker:Product:A1:1",
       {output("AppleUSBAudioEngine:Maker:Product:B2:1"),
        output("AppleUSBAudioEngine:Maker:Product:C3:1")},
       PhysicalTargetMatch::several,
       2},
      {"exact UID has no precedence",
       "AppleUSBAudioEngine:Maker:Product:A1:1",
       {output("AppleUSBAudioEngine:Maker:Product:A1:1"),
        output("AppleUSBAudioEngine:Maker:Product:B2:1")},
       PhysicalTargetMatch::several,
       2},
      {"empty saved UID",
       "",
       {output(""), output("", "Product", "Maker")},
       PhysicalTargetMatch::none,
       0},
      {"nothing present", "Anything", {}, PhysicalTargetMatch::none, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PhysicalTargetClassification r = classifyMatchingPhysicalTarget(c.present, c.saved);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.matches, c.matches);
    // A device is returned only for a single match. With several, none is picked, even if one
    // carries the exact saved UID, because that may just be the port a twin now occupies.
    EXPECT_EQ(r.device.has_value(), c.kind == PhysicalTargetMatch::one);
  }
}

TEST(PhysicalTarget, OneMatchCarriesTheCurrentDevice) {
  // The unrelated display comes first and the IDs differ, so returning the first device or a
  // default one would fail.
  const std::vector<Device> present = {
      output("Display", "Display", "Maker", 3),
      output("appleusbaudioengine:MAKER:product:B2:1", "Product", "Maker", 7)};
  const PhysicalTargetClassification r =
      classifyMatchingPhysicalTarget(present, "AppleUSBAudioEngine:Maker:Product:A1:1");
  // Must be an ASSERT, since the next lines dereference the optional.
  ASSERT_TRUE(r.device);
  EXPECT_EQ(r.device->objectID, 7u);
  EXPECT_EQ(r.device->uid, "appleusbaudioengine:MAKER:product:B2:1");
}

TEST(PhysicalTarget, SavedMakerIsTriedAgainstBothSides) {
  // Vendor X agrees with no candidate below, which leaves the saved maker to decide. ABC is its
  // initials, and Alpha Beta begins it at a word boundary.
  const PhysicalTargetIdentity saved{"Product", "Alpha Beta Co",
                                     "AppleUSBAudioEngine:X:Product:A1"};
  // Saved maker against the candidate's vendor, then against its maker.
  EXPECT_TRUE(samePhysicalTargetIdentity(saved, {"", "", "AppleUSBAudioEngine:ABC:Product:B2"}));
  EXPECT_TRUE(
      samePhysicalTargetIdentity(saved, {"", "Alpha Beta", "AppleUSBAudioEngine:Y:Product:B2"}));
  EXPECT_FALSE(
      samePhysicalTargetIdentity(saved, {"", "Gamma", "AppleUSBAudioEngine:Y:Product:B2"}));
  // Empty UIDs never match, not even each other.
  EXPECT_FALSE(samePhysicalTargetIdentity({"P", "M", ""}, {"P", "M", ""}));

  // By name and maker: both names and both makers are needed.
  const USBAudioEngineUID none;
  EXPECT_TRUE(samePhysicalTargetByHALIdentity({"Out", "Maker", "a"}, {"OUT", "maker inc", "b"},
                                              none, none));
  // Two empty names compare equal as text, yet they must not count as a match, or unnamed devices
  // of one maker would be taken for each other.
  EXPECT_FALSE(samePhysicalTargetByHALIdentity({"", "Maker", "a"}, {"", "Maker", "b"}, none, none));
  EXPECT_FALSE(samePhysicalTargetByHALIdentity({"Out", "", "a"}, {"Out", "", "b"}, none, none));
}

}  // namespace
}  // namespace ostrel::audio
