// The bundle's string tables: one per supported language, each readable. The
// English table holds each text as its own key; the others translate those
// texts and the code's keyed texts (an identifier key whose English is the
// default written next to it in the code), keeping the formats' specifiers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "common/Localization.h"
#include "platform/foundation/Bundle.h"

namespace ostrel::app {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::optional<cf::Dictionary> readTable(const std::string& code) {
  const std::string path = std::string(CORVALE_STRING_TABLES) + "/" + code + ".lproj/Localizable.strings";
  if (!std::filesystem::exists(path)) return std::nullopt;
  return foundation::parseStringTable(readFile(path));
}

// A keyed text's key: two or more capitalised words run together ("StaleLoginDetails").
bool isIdentifierKey(const std::string& key) {
  static const std::regex identifier("[A-Z][a-z0-9]+(?:[A-Z][a-z0-9]*)+");
  return std::regex_match(key, identifier);
}

// The keyed texts of the sources: key -> English default, from each
// CRLKey("Key", "default" ...) or restartPromptString("Key", "default" ...)
// call (a default may be split into adjacent literals).
std::map<std::string, std::string> scanKeyedTexts() {
  static const std::regex call(
      R"re((?:CRLKey|restartPromptString)\(\s*"([A-Za-z0-9]+)"\s*,\s*((?:"(?:[^"\\]|\\.)*"\s*)+)[,)])re");
  static const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
  std::map<std::string, std::string> out;
  namespace fsys = std::filesystem;
  const fsys::path root = CORVALE_SOURCE_DIR;
  for (auto it = fsys::recursive_directory_iterator(root); it != fsys::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "build" || name == "tests" || name.front() == '.')) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".mm")) continue;
    const std::string text = readFile(it->path());
    for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) {
      std::string english;
      const std::string pieces = (*m)[2];
      for (std::sregex_iterator l(pieces.begin(), pieces.end(), literal); l != end; ++l) {
        const std::string piece = (*l)[1];
        for (std::size_t i = 0; i < piece.size(); ++i) {
          if (piece[i] == '\\' && i + 1 < piece.size()) {
            ++i;
            english += piece[i] == 'n' ? '\n' : piece[i] == 't' ? '\t' : piece[i];
          } else {
            english += piece[i];
          }
        }
      }
      out.emplace((*m)[1], english);
    }
  }
  return out;
}

const std::map<std::string, std::string>& keyedTextsInSources() {
  static const auto keyed = scanKeyedTexts();
  return keyed;
}

TEST(StringTables, EnglishTextsAndKeyedTextsTranslateWithTheirSpecifiers) {
  const auto& keyed = keyedTextsInSources();
  ASSERT_TRUE(keyed.count("StaleLoginDetails")) << "the sources were found";
  const auto english = readTable("en");
  ASSERT_TRUE(english);
  for (const auto& [key, value] : *english) {
    EXPECT_EQ(value.asString(), key) << "English is its own key";
    EXPECT_EQ(keyed.count(key), 0u) << key << ": a keyed text's English is the code's default";
  }
  for (const auto& code : CRSupportedLanguageCodes()) {
    const auto table = readTable(code);
    ASSERT_TRUE(table) << code;
    for (const auto& [key, value] : *table) {
      EXPECT_TRUE(value.is(cf::Type::String)) << code << ": " << key;
      EXPECT_FALSE(value.asString().empty()) << code << ": " << key;
      if (english->count(key)) {
        EXPECT_TRUE(language::sameSpecifiers(key, value.asString())) << code << ": " << key;
        continue;
      }
      // Not an English text: an identifier key, checked against its default when the code has it.
      EXPECT_TRUE(isIdentifierKey(key)) << code << ": " << key << " is neither English nor a key";
      const auto found = keyed.find(key);
      const std::string format = found == keyed.end() ? std::string() : found->second;
      EXPECT_TRUE(language::sameSpecifiers(format, value.asString())) << code << ": " << key;
    }
  }
}

// Each keyed text of the status menu is translated in every language but English.
TEST(StringTables, TheStatusMenusKeyedTextsAreTranslated) {
  const auto& keyed = keyedTextsInSources();
  const char* const menuKeys[] = {
      "CustomerUnsupportedSampleRateStatus", "SampleRateRequestRejectedStatus", "CustomerAudioPausedStatus",
      "StaleLoginDetails", "DriverUpdateDetails", "ChooseTargetDeviceDetails",
      "SavedInterfaceDisconnectedDetails", "AudioTimeoutRestartRequired", "AudioRestartActionHelp",
      "StaleLoginActionTitle", "StaleLoginActionHelp", "DriverUpdateActionHelp",
      "ReconnectRequiredActionHelp", "DriverUpdateToggleHelp", "OnboardingTooltipExample", "BassNightHelp"};
  for (const auto& code : CRSupportedLanguageCodes()) {
    if (code == "en") continue;
    const auto table = readTable(code);
    ASSERT_TRUE(table) << code;
    for (const char* key : menuKeys) {
      ASSERT_TRUE(keyed.count(key)) << key << " is used in the code";
      const auto found = table->find(key);
      ASSERT_NE(found, table->end()) << code << ": " << key;
      EXPECT_NE(found->second.asString(), keyed.at(key)) << code << ": " << key;
    }
  }
}

}  // namespace
}  // namespace ostrel::app
