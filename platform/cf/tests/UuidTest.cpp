/*
 * Checks that generated identifiers carry their version and variant bits and survive a trip
 * through text, and that parsing takes one exact layout in either letter case. The fixed strings
 * of the second test pin down the text form that the first only compares with itself.
 */
#include "platform/cf/Uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ostrel::cf {
namespace {

TEST(CfUuidTest, GeneratesRandomVersionFourIdentifiers) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid u = Uuid::generate();
    // Version and variant sit in the top bits, so the shifts drop the random bits below them.
    EXPECT_EQ(u.bytes[6] >> 4, 4) << "version";
    EXPECT_EQ(u.bytes[8] >> 6, 2) << "variant";
    const std::string text = u.text();
    // Eight digits, a hyphen, four digits and a hyphen come first, which puts the version digit at
    // index 14.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), u);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(CfUuidTest, ParsesEitherCaseAndFormatsUpperCase) {
  const auto lower = Uuid::parse("0123abcd-ef01-4a2b-8c3d-00ff10aa20bb");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->text(), "0123ABCD-EF01-4A2B-8C3D-00FF10AA20BB");
  EXPECT_EQ(Uuid::parse("0123ABCD-EF01-4A2B-8C3D-00FF10AA20BB"), lower);
  EXPECT_EQ(lower->bytes[0], 0x01);
  EXPECT_EQ(lower->bytes[15], 0xBB);
  EXPECT_EQ(Uuid().text(), "00000000-0000-0000-0000-000000000000");

  // Several of these have the right length of 36, so a length check alone would not refuse them.
  for (const char* bad :
       {"", "0123abcd-ef01-4a2b-8c3d-00ff10aa20b", "0123abcd-ef01-4a2b-8c3d-00ff10aa20bbb",
        "0123abcdef01-4a2b-8c3d-00ff10aa20bb-", "0123abcd-ef01-4a2b-8c3d_00ff10aa20bb",
        "0123abcg-ef01-4a2b-8c3d-00ff10aa20bb", "{123abcd-ef01-4a2b-8c3d-00ff10aa20b}",
        " 123abcd-ef01-4a2b-8c3d-00ff10aa20bb"})
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

}  // namespace
}  // namespace ostrel::cf
