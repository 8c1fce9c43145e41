// Every text of every string table, and every language's own name, drawn with
// the window layer's fonts: no character falls back to the missing-glyph box.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/Localization.h"
#include "platform/foundation/Bundle.h"
#include "platform/ui/Testing.h"

namespace ostrel::app {
namespace {

std::optional<cf::Dictionary> readTable(const std::string& code) {
  std::ifstream in(std::string(CORVALE_STRING_TABLES) + "/" + code + ".lproj/Localizable.strings", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return foundation::parseStringTable(bytes.str());
}

class DrawnTable : public ::testing::TestWithParam<std::string> {};

TEST_P(DrawnTable, EveryCharacterHasAGlyph) {
  const std::string code = GetParam();
  const auto table = readTable(code);
  ASSERT_TRUE(table) << code;
  ASSERT_FALSE(table->empty()) << code;
  // The interface draws in regular and heavy weights; the fallback is per family, so one size serves.
  for (const auto weight : {ui::FontWeight::Regular, ui::FontWeight::Heavy}) {
    for (const auto& [key, value] : *table) {
      const std::string missing = ui::testing::charactersWithoutGlyph(value.asString(), ui::Font::system(13, weight));
      EXPECT_TRUE(missing.empty()) << code << ": no font shows \"" << missing << "\" of \"" << key << "\"";
    }
  }
  // The language menu shows every language in its own script, whatever the active one.
  const std::string endonym = CRLanguageEndonym(code);
  EXPECT_EQ(ui::testing::charactersWithoutGlyph(endonym, ui::Font::system(13)), "") << endonym;
}

INSTANTIATE_TEST_SUITE_P(EveryLanguage, DrawnTable, ::testing::ValuesIn(CRSupportedLanguageCodes()),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

// The check itself: a character no font has is found, and only that one.
TEST(DrawnText, ACharacterNoFontHasIsReported) {
  // U+10FFFD is a private-use code point no installed font draws.
  EXPECT_EQ(ui::testing::charactersWithoutGlyph("Corvale \U0010FFFD", ui::Font::system(13)), "\U0010FFFD");
  EXPECT_EQ(ui::testing::charactersWithoutGlyph("Corvale\nMono", ui::Font::system(13)), "");
}

}  // namespace
}  // namespace ostrel::app
