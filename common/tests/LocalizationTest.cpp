/*
 * Checks language choice, table lookup and format filling against a temporary application bundle,
 * a private preferences folder and a scripted list of system languages. The fixture installs these
 * three for the whole process before each test and takes them away afterwards. The active language
 * is cached, so a test first changes the inputs, then calls CRSetLanguageChoice to drop the cache,
 * and only then looks texts up. Tests of functions that need none of this, such as tag matching
 * and format filling, run without the fixture.
 */
#include "common/Localization.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/cf/Value.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

namespace ostrel::common {
namespace {

namespace fsys = std::filesystem;
using foundation::Bundle;
using foundation::UserDefaults;

// Preferences under this name are kept in the fixture's temporary folder, so the tests neither
// read nor change a user's real language choice.
constexpr const char* kDomain = "com.quarrytone.corvale.languagetest";

// A fixture application bundle with language folders, its own preferences folder
// and a scripted list of system languages.
class LocalizationTest : public ::testing::Test {
 protected:
  // The order matters: the test domain must be the standard one before the CRSetLanguageChoice at
  // the end, which removes the stored choice from whatever domain is standard at that moment.
  void SetUp() override {
    std::string pattern = (fsys::temp_directory_path() / "corvale-language-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    app_ = root_ / "Corvale.app";
    fsys::create_directories(app_ / "Contents" / "Resources");
    fsys::create_directories(root_ / "Preferences");
    UserDefaults::setStandardDomain(kDomain, (root_ / "Preferences").string());
    // The function reads system_ each time it is asked, so a test can change the list without
    // installing it again. It holds `this` and must be removed before the fixture is destroyed.
    setSystemLanguagesSourceForTesting([this] { return system_; });
    // Escapes do not work inside a raw string, so it is closed around the sentinel. The \x01 needs
    // a literal of its own as well: directly before "Corvale" it would take the C as another
    // hexadecimal digit and become \x1C.
    table("en", R"("Quit" = "Quit";
"Only English" = "Only English";
"%@ devices" = "%@ devices";
"Level %.1f" = "Level %.1f";
"Sentinel in English" = ")" "\x01" "Corvale missing localization" "\x01" R"(";
)");
    // The gaps are deliberate: "Only English" is missing, "%@ devices" is translated with another
    // argument kind, and "Sentinel" exists in this table only.
    table("de", R"("Quit" = "Beenden";
"%@ devices" = "%d Geräte";
"Level %.1f" = "Pegel %.1f";
"Sentinel" = ")" "\x01" "Corvale missing localization" "\x01" R"(";
)");
    // Opened once the tables are on disk. Tests that change the folders later open the bundle
    // again before the next lookup.
    openBundle();
    CRSetLanguageChoice(std::nullopt);
  }
  // The choice is removed while the test domain is still the standard one; after the reset below,
  // the removal would go to another domain.
  void TearDown() override {
    CRSetLanguageChoice(std::nullopt);
    setSystemLanguagesSourceForTesting({});
    UserDefaults::setStandardDomain({});
    Bundle::setMainForTesting(nullptr);
    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up cannot break a test that has
    // passed.
    fsys::remove_all(root_, ec);
  }

  void table(const std::string& code, const std::string& text) {
    const fsys::path folder = app_ / "Contents" / "Resources" / (code + ".lproj");
    fsys::create_directories(folder);
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before a bundle is opened. An existing table for the code is replaced.
    std::ofstream(folder / "Localizable.strings") << text;
  }
  void openBundle() { Bundle::setMainForTesting(Bundle::atPath(app_.string())); }
  // Forgets the cache (the next lookup resolves again) and the stored choice.
  void system(std::vector<std::string> tags) {
    system_ = std::move(tags);
    CRSetLanguageChoice(std::nullopt);
  }

  fsys::path root_, app_;
  std::vector<std::string> system_;
};

TEST(LanguageTable, TenCodesInOrderAndExactLookup) {
  EXPECT_EQ(CRSupportedLanguageCodes(),
            (std::vector<std::string>{"en", "de", "ja", "fr", "es", "pt-BR", "zh-Hans", "ko",
                                      "it", "ar"}));
  // Codes are compared byte for byte. Loose matching of case and region belongs to matchSystemTag
  // alone.
  ASSERT_NE(find("pt-BR"), nullptr);
  EXPECT_EQ(find("pt-br"), nullptr);
  EXPECT_EQ(find("EN"), nullptr);
  EXPECT_EQ(find(""), nullptr);
  EXPECT_EQ(CRLanguageEndonym("ja"), "日本語");
  EXPECT_EQ(CRLanguageEndonym("xx"), "xx");
  EXPECT_EQ(CRLanguageEndonym(""), "");
  EXPECT_TRUE(find("ar")->rightToLeft);
  // Hebrew is written right to left too, but it is not in the table, so there is no entry to ask.
  EXPECT_FALSE(find("he"));
}

TEST(LanguageTable, SubtagsAndSystemTags) {
  EXPECT_EQ(detail::subtags("zh-Hant_TW"), (std::vector<std::string>{"zh", "hant", "tw"}));
  EXPECT_EQ(detail::subtags("--en"), (std::vector<std::string>{"en"}));
  EXPECT_TRUE(detail::subtags("-_-").empty());

  // A null expectation means that no supported language fits. For Chinese an explicit script
  // outweighs the region: "zh-HK" alone gives nothing, while "zh-Hans-HK" gives "zh-Hans". A bare
  // "zh" counts as simplified.
  const std::map<std::string, const char*> cases = {
      {"pt-PT", "pt-BR"},   {"pt", "pt-BR"},     {"zh-SG", "zh-Hans"}, {"zh", "zh-Hans"},
      {"zh-Hans-HK", "zh-Hans"}, {"zh-HK", nullptr}, {"zh-Hant", nullptr}, {"zh_MO", nullptr},
      {"EN_gb", "en"},      {"fr-CA", "fr"},     {"ar-EG", "ar"},      {"nl", nullptr},
      {"", nullptr},        {"pt-BR-x", "pt-BR"}, {"de-DE", "de"},     {"zh-Hans", "zh-Hans"},
  };
  for (const auto& [tag, expected] : cases) {
    const char* got = matchSystemTag(tag);
    if (!expected) {
      EXPECT_EQ(got, nullptr) << tag;
    } else {
      ASSERT_NE(got, nullptr) << tag;
      EXPECT_STREQ(got, expected) << tag;
    }
  }
}

// The list is walked in order and the first tag with a match wins. For nl-NL, ko-KR, de the Dutch
// tag is skipped and Korean is taken although German would match as well. A list without any
// match, or an empty one, ends at English.
TEST_F(LocalizationTest, SystemListsSelectTheFirstSupportedLanguage) {
  const struct {
    std::vector<std::string> tags;
    const char* code;
  } cases[] = {
      {{"zh-Hant-TW", "fr-CA"}, "fr"},
      {{"zh-HK"}, "en"},
      {{"zh-SG"}, "zh-Hans"},
      {{"pt-PT"}, "pt-BR"},
      {{"EN_gb"}, "en"},
      {{"nl-NL", "ko-KR", "de"}, "ko"},
      {{}, "en"},
  };
  for (const auto& c : cases) {
    system(c.tags);
    EXPECT_EQ(CRSystemLanguageCode(), c.code) << ::testing::PrintToString(c.tags);
    EXPECT_EQ(CRActiveLanguageCode(), c.code) << ::testing::PrintToString(c.tags);
  }
}

TEST_F(LocalizationTest, StoredChoiceWinsOnlyWhenSupported) {
  system({"fr"});
  const auto defaults = UserDefaults::standard();
  const struct {
    cf::Value stored;
    const char* active;
  } cases[] = {
      {cf::Value::string("de"), "de"},
      {cf::Value::string("pt-br"), "fr"},  // lower case is not a code
      {cf::Value::integer(1), "fr"},       // not a string
      {cf::Value::array({cf::Value::string("de")}), "fr"},
      {cf::Value::string("ar"), "ar"},
  };
  for (const auto& c : cases) {
    // setObject writes past CRSetLanguageChoice and so does not drop the cached language. Without
    // this call the second row would still see "de" from the first.
    CRSetLanguageChoice(std::nullopt);  // empties the cache
    defaults->setObject(kLanguageChoiceKey, c.stored);
    EXPECT_EQ(CRActiveLanguageCode(), c.active);
    EXPECT_EQ(CRSystemLanguageCode(), "fr");
  }
  // The invalid value stays until the next choice replaces or removes it.
  defaults->setString(kLanguageChoiceKey, "pt-br");
  EXPECT_EQ(CRLanguageChoice(), std::nullopt);
  // Reading the choice reports nothing for an unsupported value but does not delete it.
  EXPECT_EQ(defaults->stringFor(kLanguageChoiceKey), "pt-br");
}

TEST_F(LocalizationTest, SettingTheChoiceStoresOrRemovesAndAlwaysNotifies) {
  int posts = 0;
  auto& center = foundation::NotificationCenter::defaultCenter();
  const auto token = center.addObserver(std::string(kLanguageDidChangeNotification),
                                        [&](const foundation::Notification&) { ++posts; });
  system({"fr"});
  // system() goes through CRSetLanguageChoice and has already posted once, so the count restarts
  // here.
  posts = 0;
  const auto defaults = UserDefaults::standard();

  CRSetLanguageChoice("de");
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(defaults->stringFor(kLanguageChoiceKey), "de");
  EXPECT_EQ(CRL("Quit"), "Beenden");

  // An unsupported code works as a removal: the stored "de" disappears and the system's "fr"
  // becomes active.
  CRSetLanguageChoice("xx");
  EXPECT_EQ(posts, 2);
  EXPECT_FALSE(defaults->has(kLanguageChoiceKey));
  EXPECT_EQ(CRActiveLanguageCode(), "fr");

  CRSetLanguageChoice("de");
  CRSetLanguageChoice(std::nullopt);
  EXPECT_EQ(posts, 4);
  EXPECT_FALSE(defaults->has(kLanguageChoiceKey));
  EXPECT_EQ(CRL("Quit"), "Quit");  // fr has no folder: English

  CRSetLanguageChoice(std::nullopt);  // nothing changed, still posted
  EXPECT_EQ(posts, 5);
  // The observer refers to the local counter, so it must be gone before the test returns.
  center.removeObserver(token);
}

// Walks down the lookup order: the active language's table, the English table, the given default,
// then the key itself. With neither key nor default the result is nothing, not an empty string.
TEST_F(LocalizationTest, LookupFallsBackToEnglishThenTheDefault) {
  CRSetLanguageChoice("de");
  EXPECT_EQ(CRL("Quit"), "Beenden");
  EXPECT_EQ(CRL("Only English"), "Only English");      // missing in de
  EXPECT_EQ(CRL("Nowhere"), "Nowhere");                // missing in both: the key
  EXPECT_EQ(CRLKey("Nowhere", "Default"), "Default");  // or the default
  EXPECT_EQ(CRLKey(std::nullopt, "Default"), "Default");
  EXPECT_EQ(CRLKey(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(CRLKey("Nowhere", std::nullopt), "Nowhere");
  EXPECT_EQ(CRLKey("", "Empty key"), "Empty key");
  // A translation equal to the sentinel counts as missing, in either table.
  EXPECT_EQ(CRLKey("Sentinel", "Fallback"), "Fallback");
  // German lacks this key, the English table answers with the sentinel, and so the default is
  // used.
  EXPECT_EQ(CRLKey("Sentinel in English", "Fallback"), "Fallback");

  // No folder for the active language: English.
  CRSetLanguageChoice("ja");
  EXPECT_EQ(CRL("Quit"), "Quit");
  // No English folder either: the key or the default.
  fsys::remove_all(app_ / "Contents" / "Resources" / "en.lproj");
  openBundle();
  // "ja" is already stored; setting it again makes the next lookup start afresh with the reopened
  // bundle.
  CRSetLanguageChoice("ja");
  EXPECT_EQ(CRL("Quit"), "Quit");
  // No main bundle at all.
  Bundle::setMainForTesting(nullptr);
  CRSetLanguageChoice("de");
  EXPECT_EQ(CRL("Quit"), "Quit");
}

TEST_F(LocalizationTest, MalformedTableIsIgnored) {
  // The first entry lacks its semicolon and the last string is never closed. The whole table is
  // dropped, so even the readable "Esci" is not used.
  table("it", "\"Quit\" = \"Esci\"\n\"broken");
  openBundle();
  CRSetLanguageChoice("it");
  EXPECT_EQ(CRL("Quit"), "Quit");
}

// The byte ff never occurs in UTF-8, and c3 opens a two-byte character that is cut off here. An
// empty string is valid and stays distinct from nothing.
TEST_F(LocalizationTest, InvalidUtf8) {
  EXPECT_EQ(nsString("ok ü"), "ok ü");
  EXPECT_EQ(nsString("bad \xff"), std::nullopt);
  EXPECT_EQ(nsString(""), "");
  EXPECT_EQ(stdString(std::nullopt), "");
  EXPECT_EQ(stdString("x"), "x");
  CRSetLanguageChoice("de");
  EXPECT_EQ(CRLStd("Quit"), "Beenden");
  EXPECT_EQ(CRLStd("Quit\xc3"), "");
}

TEST_F(LocalizationTest, RightToLeftOnlyForArabic) {
  for (const auto& code : CRSupportedLanguageCodes()) {
    CRSetLanguageChoice(code);
    EXPECT_EQ(CRActiveLanguageIsRightToLeft(), code == "ar") << code;
  }
}

TEST_F(LocalizationTest, FormatUsesTheActiveLocaleAndSafeTranslations) {
  CRSetLanguageChoice("de");
  EXPECT_EQ(CRLFormat("Level %.1f", 1.5), "Pegel 1,5");
  // The translation reads an integer where the English reads an object: English is filled.
  EXPECT_EQ(CRLFormat("%@ devices", "3"), "3 devices");
  CRSetLanguageChoice("en");
  EXPECT_EQ(CRLFormat("Level %.1f", 1.5), "Level 1.5");
  CRSetLanguageChoice("ar");
  EXPECT_EQ(CRLFormat("%d%%", 7), "7%");
  // Arabic has no folder here, so the English format is filled, yet with the Arabic locale. The
  // exact characters come from locale data, so the test only requires a difference from the
  // English form.
  EXPECT_NE(CRLFormat("Level %.1f", 1.5), "Level 1.5");  // the locale's own separator
}

TEST(Format, SpecifiersArgumentsAndPositions) {
  // 0.1f has to keep its float form: widened to double first, %@ would print 0.10000000149011612.
  // A missing argument removes only its own specifier, so "%d %d" with one value keeps the blank
  // between them.
  const struct {
    const char* format;
    std::vector<FormatArg> args;
    const char* expected;
  } cases[] = {
      {"%@: %@", {"route", "up"}, "route: up"},
      {"%@", {2.5}, "2.5"},
      {"%@", {0.1}, "0.1"},
      {"%@ %.2f", {0.1f, 0.1f}, "0.1 0.10"},
      {"%@", {42}, "42"},
      {"%d %ld %u %lu %llu %zu", {-1, -2L, 3u, 4ul, 5ull, std::size_t(6)}, "-1 -2 3 4 5 6"},
      {"%s!", {"text"}, "text!"},
      {"%.2f|%.6g|%f", {1.0 / 3, 1.0 / 3, 2.0}, "0.33|0.333333|2.000000"},
      {"100%%", {}, "100%"},
      {"%2$@ %1$@", {"a", "b"}, "b a"},
      {"%1$d+%1$d", {4}, "4+4"},
      {"Outputs %u-%u", {5u, 6u}, "Outputs 5-6"},
      {"%5d|%-3d|%03d", {1, 2, 3}, "    1|2  |003"},
      {"%d %d", {1}, "1 "},      // never past the arguments
      {"%9$@", {"a"}, ""},
      {"%k %", {}, "%k %"},      // unknown or cut specifiers are kept
      {"%@", {"50%d"}, "50%d"},  // argument text is not a format
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatWithArgs(c.format, c.args, "en"), c.expected) << c.format;
  }
}

// Kinds are compared by argument position, not by their order in the text, so a translation may
// swap arguments with %2$ and %1$. Precision and %% do not matter, but the number of arguments
// does. The length modifier counts too: %u and %lu differ although both are unsigned.
TEST(Format, TranslationNeedsTheSameArgumentKinds) {
  EXPECT_TRUE(sameSpecifiers("%@ of %@", "%2$@ de %1$@"));
  EXPECT_TRUE(sameSpecifiers("%.1f dB", "%.2f dB"));
  EXPECT_TRUE(sameSpecifiers("%u-%u", "%2$u–%1$u"));
  EXPECT_TRUE(sameSpecifiers("100%%", "100 %%"));
  EXPECT_FALSE(sameSpecifiers("%@ devices", "%d Geräte"));
  EXPECT_FALSE(sameSpecifiers("%@ and %@", "%@"));
  EXPECT_FALSE(sameSpecifiers("%d", "%d %d"));
  EXPECT_FALSE(sameSpecifiers("%u", "%lu"));
  // Argument 1 is read both as an object and as an integer here, which no single argument can
  // satisfy.
  EXPECT_FALSE(sameSpecifiers("%1$@", "%1$@ %1$d"));
}

TEST_F(LocalizationTest, LegacyEnglishForceCleanup) {
  const auto prefs = (root_ / "Preferences").string();
  // Only an array holding exactly "en" is taken for the old forced setting. Longer lists, other
  // languages and values of another type are left alone.
  const struct {
    cf::Value apple;
    bool removed;
  } cases[] = {
      {cf::Value::array({cf::Value::string("en")}), true},
      {cf::Value::array({cf::Value::string("en"), cf::Value::string("de")}), false},
      {cf::Value::array({cf::Value::string("de")}), false},
      {cf::Value::string("en"), false},  // not an array
      {cf::Value::null(), false},
  };
  for (const auto& c : cases) {
    UserDefaults defaults(kDomain, prefs);
    if (!c.apple.isNull()) defaults.setObject("AppleLanguages", c.apple);
    defaults.setBool("CorvaleAppleLanguagesForceRemoved", true);
    CRRemoveLegacyEnglishLanguageForce(&defaults, kDomain);
    // The key should remain only if the row stored a value that is not to be removed. The marker
    // checked below goes in every row, even when the list stays.
    EXPECT_EQ(defaults.has("AppleLanguages"), !c.apple.isNull() && !c.removed)
        << c.apple.asString();
    EXPECT_FALSE(defaults.has("CorvaleAppleLanguagesForceRemoved"));
    // Each row opens the same domain again, so a value left behind would carry over. The null row
    // stores nothing and would otherwise find the "en" string of the row before it.
    defaults.remove("AppleLanguages");
  }
  // Nothing without defaults or a domain name.
  UserDefaults defaults(kDomain, prefs);
  defaults.setBool("CorvaleAppleLanguagesForceRemoved", true);
  // Either missing input stops the call before any change, so the marker set above is still there
  // after both.
  CRRemoveLegacyEnglishLanguageForce(nullptr, kDomain);
  CRRemoveLegacyEnglishLanguageForce(&defaults, "");
  EXPECT_TRUE(defaults.has("CorvaleAppleLanguagesForceRemoved"));
}

}  // namespace
}  // namespace ostrel::common
