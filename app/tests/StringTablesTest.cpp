// The bundle's string tables: one per supported language, each readable, with
// only English keys, and translations the formats accept.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/Localization.h"
#include "platform/foundation/Bundle.h"

namespace ostrel::app {
namespace {

std::optional<cf::Dictionary> readTable(const std::string& code) {
  std::ifstream in(std::string(CORVALE_STRING_TABLES) + "/" + code + ".lproj/Localizable.strings",
                   std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  return foundation::parseStringTable(bytes.str());
}

TEST(StringTables, EveryLanguageHasAReadableTableOfEnglishKeys) {
  const auto english = readTable("en");
  ASSERT_TRUE(english);
  for (const auto& [key, value] : *english) EXPECT_EQ(value.asString(), key) << "English is its own key";
  for (const auto& code : CRSupportedLanguageCodes()) {
    const auto table = readTable(code);
    ASSERT_TRUE(table) << code;
    for (const auto& [key, value] : *table) {
      EXPECT_EQ(english->count(key), 1u) << code << ": " << key;
      EXPECT_TRUE(value.is(cf::Type::String)) << code << ": " << key;
      EXPECT_FALSE(value.asString().empty()) << code << ": " << key;
      EXPECT_TRUE(language::sameSpecifiers(key, value.asString())) << code << ": " << key;
    }
  }
}

}  // namespace
}  // namespace ostrel::app
