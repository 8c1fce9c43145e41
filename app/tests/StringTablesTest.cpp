// The bundle's string tables: one per supported language, each readable. The
// English table holds every text the code looks up: a self-keyed text as its
// own key, a keyed text (an identifier key) as the default written next to it
// in the code. Every other language translates each of them, keeping the
// formats' specifiers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/tests/SourceTexts.h"
#include "common/Localization.h"
#include "panels/BuildSettings.h"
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

// Every text the code looks up (key -> English), with the About panel's link
// tool tips, which the build writes from its settings.
const std::map<std::string, testing::SourceText>& sourceTexts() {
  static const auto texts = [] {
    auto found = testing::scanSourceTexts(CORVALE_SOURCE_DIR);
    for (const char* tip : {panels::buildsettings::kWebsiteToolTip, panels::buildsettings::kSupportMailToolTip})
      found.emplace(tip, testing::SourceText{tip, "panels/CMakeLists.txt"});
    return found;
  }();
  return texts;
}

// The keyed texts of the sources: key -> English default.
std::map<std::string, std::string> keyedTextsInSources() {
  std::map<std::string, std::string> keyed;
  for (const auto& [key, text] : sourceTexts())
    if (isIdentifierKey(key)) keyed.emplace(key, text.english);
  return keyed;
}

// The language table, the string tables in the sources and those the build
// lays into the bundle name the same languages.
TEST(StringTables, OneTablePerLanguageInTheSourcesAndTheBundle) {
  std::set<std::string> rows;
  for (const auto& code : CRSupportedLanguageCodes()) rows.insert(code);
  std::set<std::string> inSources;
  for (const auto& entry : std::filesystem::directory_iterator(CORVALE_STRING_TABLES)) {
    const auto name = entry.path().filename().string();
    if (entry.path().extension() == ".lproj") inSources.insert(name.substr(0, name.size() - 6));
  }
  EXPECT_EQ(inSources, rows) << "each language has one app/Resources/<code>.lproj";
  for (const auto& code : rows) {
    EXPECT_TRUE(readTable(code)) << code << ": no Localizable.strings in the sources";
    const std::filesystem::path built =
        std::filesystem::path(CORVALE_BUNDLE_RESOURCES) / (code + ".lproj") / "Localizable.strings";
    EXPECT_TRUE(std::filesystem::exists(built)) << code << ": the build did not lay " << built << " into the bundle";
  }
}

TEST(StringTables, EnglishTextsAndKeyedTextsTranslateWithTheirSpecifiers) {
  const auto keyed = keyedTextsInSources();
  ASSERT_TRUE(keyed.count("StaleLoginDetails")) << "the sources were found";
  const auto english = readTable("en");
  ASSERT_TRUE(english);
  for (const auto& [key, value] : *english) {
    const auto found = keyed.find(key);
    if (found == keyed.end())
      EXPECT_EQ(value.asString(), key) << "English is its own key";
    else
      EXPECT_EQ(value.asString(), found->second) << key << ": a keyed text's English is the code's default";
  }
  for (const auto& code : CRSupportedLanguageCodes()) {
    const auto table = readTable(code);
    ASSERT_TRUE(table) << code;
    for (const auto& [key, value] : *table) {
      EXPECT_TRUE(value.is(cf::Type::String)) << code << ": " << key;
      EXPECT_FALSE(value.asString().empty()) << code << ": " << key;
      if (const auto inEnglish = english->find(key); inEnglish != english->end()) {
        EXPECT_TRUE(common::sameSpecifiers(inEnglish->second.asString(), value.asString())) << code << ": " << key;
        continue;
      }
      // Not an English text: an identifier key, checked against its default when the code has it.
      EXPECT_TRUE(isIdentifierKey(key)) << code << ": " << key << " is neither English nor a key";
      const auto found = keyed.find(key);
      const std::string format = found == keyed.end() ? std::string() : found->second;
      EXPECT_TRUE(common::sameSpecifiers(format, value.asString())) << code << ": " << key;
    }
  }
}

// Each keyed text of the status menu is translated in every language but English.
TEST(StringTables, TheStatusMenusKeyedTextsAreTranslated) {
  const auto keyed = keyedTextsInSources();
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

// The scanner finds each way the code hands a text to a lookup, and nothing else.
TEST(SourceTexts, FindsEveryFormOfLookup) {
  struct Case {
    const char* source;
    std::map<std::string, std::string> texts;  // key -> English
  };
  const std::map<std::string, std::string> constants = {{"kSupportTitle", "Support"}};
  const Case cases[] = {
      {R"(CRL("Quit"))", {{"Quit", "Quit"}}},
      {R"(CRL(on ? "Mono on" : "Mono off"))", {{"Mono on", "Mono on"}, {"Mono off", "Mono off"}}},
      {R"(CRLFormat("Step %ld "
                    "of %ld", a, b))", {{"Step %ld of %ld", "Step %ld of %ld"}}},
      {R"(CRLStd(title); CRL(kSupportTitle); CRL(settings_.kSupportTitle))", {{"Support", "Support"}}},
      {R"(text("OnboardingSkip", "Skip"))", {{"OnboardingSkip", "Skip"}}},
      {R"(CRLKey(std::string("BalanceTitle"), std::string("Bal" "ance")))", {{"BalanceTitle", "Balance"}}},
      {R"(CRLFormat(stdString(CRLKey("MixBody", "Below %1$@")), hz))", {{"MixBody", "Below %1$@"}}},
      {R"(CRLocalizedStringInBundle(b, code, "IncompleteTitle", std::string("Did not complete")))",
       {{"IncompleteTitle", "Did not complete"}}},
      {R"(CRLocalizedStringInBundle(b, code, "%@\n\nCode: %ld", std::nullopt))",
       {{"%@\n\nCode: %ld", "%@\n\nCode: %ld"}}},
      {R"(CRL("\u2303\u2325 \"A\"\x21"))", {{"\u2303\u2325 \"A\"!", "\u2303\u2325 \"A\"!"}}},
      {R"(shell_.setUiNotice(ok ? std::string() : "Not saved"); setUiNotice(kSupportTitle + error))",
       {{"Not saved", "Not saved"}}},
      {R"(applyBassMode(mode, current, "Bass Focus failed", [] {}))", {{"Bass Focus failed", "Bass Focus failed"}}},
      {R"(label->text("x", "y"); // CRL("commented out")
          /* CRL("also out") */ std::string text(const char* key, const char* english);)",
       {}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> found;
    for (const auto& [key, text] : testing::scanText(c.source, "case", constants)) found.emplace(key, text.english);
    EXPECT_EQ(found, c.texts) << c.source;
  }
}

TEST(StringTables, EveryTextTheCodeLooksUpStandsInTheEnglishTable) {
  const auto english = readTable("en");
  ASSERT_TRUE(english);
  ASSERT_GT(sourceTexts().size(), 200u) << "the sources were found";
  for (const auto& [key, text] : sourceTexts()) {
    const auto found = english->find(key);
    if (found == english->end()) {
      ADD_FAILURE() << text.where << " looks up a text the English table lacks:\n\"" << key << "\" = \""
                    << text.english << "\";";
      continue;
    }
    EXPECT_EQ(found->second.asString(), text.english) << text.where << ": " << key;
  }
}

// Texts a translation may keep as they are in English, and why.
struct KeptText {
  std::vector<std::string> languages;  // empty: every language
  const char* english;
  const char* reason;
};
const KeptText kKeptTexts[] = {
    {{}, "Bass Focus", "the name of a listening mode, written as in the product"},
    {{}, "Bass Night", "the name of a listening mode, written as in the product"},
    {{}, "Mono", "the name of a listening mode, as the menu's Mono row shows it"},
    {{"de", "fr", "es"}, "Balance", "the same word for the left-right balance"},
    {{"de", "fr", "it", "pt-BR", "ja"}, "OK", "the platform's button reads OK"},
    {{"de", "fr"}, "Version %@", "the same word"},
    {{"de", "pt-BR"}, "Status: %@", "the same word"},
    {{"de", "pt-BR"}, "Interface: %@", "the usual word for an audio interface"},
    {{"de", "pt-BR"}, "Status %@, Interface %@, %@", "both words are the language's own"},
    {{"de"}, "%@\n\nCode: %d", "Code is the German word"},
    {{"de"}, "%@\n\nCode: %ld", "Code is the German word"},
};

bool mayKeepEnglish(const std::string& code, const std::string& english) {
  for (const auto& kept : kKeptTexts)
    if (english == kept.english &&
        (kept.languages.empty() || std::find(kept.languages.begin(), kept.languages.end(), code) != kept.languages.end()))
      return true;
  // Nothing but specifiers, digits and punctuation: there is nothing to translate.
  static const std::regex specifier(R"(%(?:\d+\$)?[-+ #0]*\d*(?:\.\d+)?(?:ll|l|z|h)?[@dDiuUxXfFeEgGsc%])");
  const std::string words = std::regex_replace(english, specifier, "");
  return std::none_of(words.begin(), words.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

class TranslatedTable : public ::testing::TestWithParam<std::string> {};

// Each English text has a translation that reads the same arguments, and
// leaves nothing in English but the kept texts.
TEST_P(TranslatedTable, TranslatesEveryEnglishText) {
  const std::string code = GetParam();
  const auto english = readTable("en");
  const auto table = readTable(code);
  ASSERT_TRUE(english && table) << code;
  for (const auto& [key, value] : *english) {
    const std::string englishText = value.asString();
    const auto found = table->find(key);
    if (found == table->end()) {
      ADD_FAILURE() << code << " lacks \"" << key << "\"";
      continue;
    }
    const std::string translation = found->second.asString();
    EXPECT_TRUE(common::sameSpecifiers(englishText, translation))
        << code << ": \"" << key << "\" reads other arguments: " << translation;
    if (translation == englishText) {
      EXPECT_TRUE(mayKeepEnglish(code, englishText)) << code << ": \"" << key << "\" is still English";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryLanguageButEnglish, TranslatedTable,
                         ::testing::ValuesIn([] {
                           auto codes = CRSupportedLanguageCodes();
                           std::erase(codes, "en");
                           return codes;
                         }()),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

// Lower-cases ASCII letters only; enough to find a row's name at a sentence's start.
std::string asciiLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One thing, one name: where a text names a row or a state, it uses the words
// the row or the state itself shows, in every language.
TEST(StringTables, EachThingKeepsItsOneNameInEveryLanguage) {
  struct Case {
    const char* named;                  // the text that names the thing
    std::string (*name)(const std::string&);  // the name within it
    std::vector<const char*> naming;    // the texts that must use that name
  };
  const auto whole = [](const std::string& text) { return text; };
  const auto afterDot = [](const std::string& text) {
    const auto dot = text.find("\u00B7 ");
    return dot == std::string::npos ? text : text.substr(dot + std::string("\u00B7 ").size());
  };
  const Case cases[] = {
      {"Launch at Login", whole,
       {"LaunchAtLoginOnOSD", "LaunchAtLoginOffOSD", "Launch at Login: %@", "Launch at Login (Approval Required)\u2026",
        "LaunchAtLoginDevelopmentApprovalTitle", "LaunchAtLoginInstalledOnlyTitle",
        "LaunchAtLoginDevelopmentApprovalHelp", "LaunchAtLoginDevelopmentEnabledHelp", "LaunchAtLoginInstalledOnlyHelp",
        "Open Corvale from Applications to manage Launch at Login", "Launch at Login is off. Turn it on again in Corvale",
        "Launch at Login can only be enabled from /Applications/Corvale.app."}},
      {"Active \u00B7 Muted", afterDot, {"Corvale on \u00B7 muted"}},
      {"Reconnect", whole, {"ReconnectOSD", "Audio devices unavailable. Use Reconnect"}},
      {"Show Tooltips", whole, {"OnboardingLoginBody"}},
      {"Target Device", whole, {"ChooseTargetDeviceDetails", "OnboardingDeviceBodyHere"}},
      {"Output Pair", whole, {"OnboardingDeviceBodyHere"}},
  };
  for (const auto& code : CRSupportedLanguageCodes()) {
    const auto table = readTable(code);
    ASSERT_TRUE(table) << code;
    for (const Case& c : cases) {
      const auto named = table->find(c.named);
      ASSERT_NE(named, table->end()) << code << ": " << c.named;
      const std::string name = asciiLower(c.name(named->second.asString()));
      for (const char* key : c.naming) {
        const auto text = table->find(key);
        ASSERT_NE(text, table->end()) << code << ": " << key;
        EXPECT_NE(asciiLower(text->second.asString()).find(name), std::string::npos)
            << code << ": \"" << key << "\" does not call it \"" << name << "\": " << text->second.asString();
      }
    }
  }
}

// In a right-to-left language a key combination sits in a left-to-right
// isolate (U+2066 ... U+2069), or the bidirectional order mirrors it.
TEST(StringTables, KeyCombinationsReadLeftToRightInRightToLeftLanguages) {
  const std::string chord = "\u2303\u2325\u2318", lri = "\u2066", pdi = "\u2069";
  int seen = 0;
  for (const auto& code : CRSupportedLanguageCodes()) {
    if (!common::find(code)->rightToLeft) continue;
    const auto table = readTable(code);
    ASSERT_TRUE(table) << code;
    for (const auto& [key, value] : *table) {
      const std::string text = value.asString();
      for (auto at = text.find(chord); at != std::string::npos; at = text.find(chord, at + chord.size())) {
        ++seen;
        const bool opened = at >= lri.size() && text.compare(at - lri.size(), lri.size(), lri) == 0;
        const auto close = text.find(pdi, at);
        // Nothing right to left (Arabic letters start with the bytes D8 to DB) inside the isolate.
        const bool closed = close != std::string::npos &&
                            std::none_of(text.begin() + at, text.begin() + close, [](char b) {
                              const auto u = static_cast<unsigned char>(b);
                              return u >= 0xD8 && u <= 0xDB;
                            });
        EXPECT_TRUE(opened && closed) << code << ": \"" << key << "\": " << text;
      }
    }
  }
  EXPECT_GE(seen, 4) << "the Arabic table's shortcut texts were checked";
}


}  // namespace
}  // namespace ostrel::app
