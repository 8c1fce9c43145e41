// The worker's language and its string-table lookups in the installed bundle.
#include <gtest/gtest.h>

#include "platform/cf/Value.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "uninstallworker/Texts.h"
#include "uninstallworker/tests/Fixtures.h"

namespace ostrel::uninstallworker {
namespace {

using namespace testing;

// Checks which language the worker chooses and which text it then finds for a key. LanguageTest
// writes preferences into a temporary root and fixes the locale variables through ScopedVariables,
// which puts the old values back when destroyed, so the system's answer is "fr" on any machine.
// TableTest builds bundles with tables of its own and follows a lookup from the language through
// English to the caller's default, and then codeMessage. The last test reads the bundle laid out
// by the build.
class ScopedVariables {
 public:
  explicit ScopedVariables(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = ::getenv(name.c_str());
      // An unset variable is kept as no value, apart from an empty one, so that the destructor
      // unsets it again.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedVariables() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class LanguageTest : public ::testing::Test {
 protected:
  // Stores value under "CorvaleLanguage" in the application's domain.
  void store(const cf::Value& value) {
    foundation::UserDefaults defaults("com.quarrytone.corvale", prefs());
    defaults.setObject("CorvaleLanguage", value);
    // The value has to be written out, because the lookup under test is given only the folder and
    // not this object.
    ASSERT_TRUE(defaults.synchronize());
  }
  std::string prefs() const { return root_ / "Preferences"; }
  SystemRoot root_;
  // LANGUAGE must count even though LANG is "C". LC_ALL and LC_MESSAGES are unset so that the
  // machine's own settings cannot interfere.
  ScopedVariables system_{{{"LANGUAGE", "fr_FR"}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt},
                           {"LANG", "C"}}};
};

TEST_F(LanguageTest, StoredChoiceElseTheSystemsLanguage) {
  const struct {
    const char* name;
    cf::Value stored;
    const char* expected;
  } cases[] = {
      {"supported", cf::Value::string("de"), "de"},
      {"pt-BR", cf::Value::string("pt-BR"), "pt-BR"},
      {"unknown code", cf::Value::string("xx"), "fr"},
      {"case differs", cf::Value::string("DE"), "fr"},
      {"not a string", cf::Value::integer(7), "fr"},
      {"array", cf::Value::array({cf::Value::string("de")}), "fr"},
      {"absent", cf::Value(), "fr"},
  };
  // All rows write to the same key, so each replaces the value before it; the last one stores an
  // empty Value over the array.
  for (const auto& c : cases) {
    store(c.stored);
    EXPECT_EQ(CRLanguageCodeForApp("com.quarrytone.corvale", prefs()), c.expected) << c.name;
  }
  store(cf::Value::string("de"));
  // "de" is still stored for the application, so "fr" shows that an empty identifier does not
  // reach that domain.
  EXPECT_EQ(CRLanguageCodeForApp("", prefs()), "fr") << "no application";
}

TEST_F(LanguageTest, GarbledPreferencesFallBackToTheSystem) {
  // The escape ends at the g, which is not a hexadecimal digit. Text starting with a to f would
  // become part of it.
  writeText(prefs() + "/com.quarrytone.corvale.plist", "\x01garbage<plist");
  EXPECT_EQ(CRLanguageCodeForApp("com.quarrytone.corvale", prefs()), "fr");
}

class TableTest : public ::testing::Test {
 protected:
  std::shared_ptr<const foundation::Bundle> bundle(const std::map<std::string, std::string>& tables) {
    // Removes the app first, so tables of an earlier call do not linger. A bundle returned before
    // then refers to a replaced folder, so finish with one before building the next.
    stdfs::remove_all(root_.app());
    root_.installBundle(tables);
    return foundation::Bundle::atPath(root_.app());
  }
  SystemRoot root_;
};

TEST_F(TableTest, OneLanguageTableThenEnglishThenTheDefault) {
  const auto b = bundle({{"de", "\"UninstallIncompleteTitle\" = \"Deinstallation nicht abgeschlossen\";\n"},
                         {"en", "\"UninstallIncompleteTitle\" = \"Uninstall did not complete\";\n"
                                "\"OK\" = \"OK (en)\";\n"}});
  ASSERT_TRUE(b);
  const struct {
    const char* name;
    const char* code;
    const char* key;
    // Without a default the key itself comes back, as the "NoSuchKey" row expects.
    std::optional<std::string> fallback;
    const char* expected;
  } cases[] = {
      {"German table", "de", "UninstallIncompleteTitle", "x", "Deinstallation nicht abgeschlossen"},
      {"missing in German", "de", "OK", "OK", "OK (en)"},
      {"no such language folder", "ja", "UninstallIncompleteTitle", "x", "Uninstall did not complete"},
      {"missing everywhere", "de", "UninstallStoppedAfterExit", "Corvale was closed", "Corvale was closed"},
      {"no default", "de", "NoSuchKey", std::nullopt, "NoSuchKey"},
      {"empty key", "de", "", "fallback", "fallback"},
      {"not a code", "../de", "UninstallIncompleteTitle", "x", "Uninstall did not complete"},
  };
  for (const auto& c : cases) {
    // The row with "../de" must yield the English text: a code of that form does not reach the
    // German table.
    EXPECT_EQ(CRLocalizedStringInBundle(b, c.code, c.key, c.fallback), c.expected) << c.name;
  }
}

TEST_F(TableTest, GarbledOrMissingTablesGiveTheDefaults) {
  const auto garbled = bundle({{"de", "\"OK\" = \"Gut\" this is not a table"}, {"en", "\x01\x02\x03"}});
  // The German table starts with a well-formed pair, yet "Gut" must not appear: one syntax error
  // discards the whole table. The English one is unreadable too, which leaves the default.
  EXPECT_EQ(CRLocalizedStringInBundle(garbled, "de", "OK", std::string("OK")), "OK");
  const auto bare = bundle({});
  EXPECT_EQ(CRLocalizedStringInBundle(bare, "de", "OK", std::string("OK")), "OK");
  EXPECT_EQ(CRLocalizedStringInBundle(nullptr, "de", "OK", std::string("OK")), "OK");
}

TEST_F(TableTest, TheCodeMessageKeepsTheEnglishFormatWhenATranslationReadsOtherArguments) {
  // The doubled backslashes put \n into the table as an escape, so the parsed key contains real
  // line breaks.
  const auto b = bundle({{"de", "\"%@\\n\\nCode: %ld\" = \"%@ (Fehler %ld)\";\n"},
                         {"fr", "\"%@\\n\\nCode: %ld\" = \"%@ (erreur %@)\";\n"}});
  EXPECT_EQ(codeMessage(b, "de", "Halt.", -1), "Halt. (Fehler -1)");
  // The French text reads the number as an object (%@ instead of %ld), so it is passed over for
  // the English format. The German one takes the same arguments in the same order and is used.
  EXPECT_EQ(codeMessage(b, "fr", "Halte.", 3), "Halte.\n\nCode: 3");
  // This bundle has neither a Japanese nor an English table, so the key itself serves as the
  // format.
  EXPECT_EQ(codeMessage(b, "ja", "Stop.", 1), "Stop.\n\nCode: 1");
}

// The application's own tables, as the build lays them into Corvale.app.
TEST(BuiltBundle, CarriesTheAlertFormatAndButtonInEveryLanguage) {
  const auto b = foundation::Bundle::atPath(CORVALE_TEST_BUNDLE_DIR);
  ASSERT_TRUE(b);
  EXPECT_EQ(CRLocalizedStringInBundle(b, "es", "OK", std::nullopt), "Aceptar");
  // An exact Spanish text proves that the translation is used and not the English format.
  EXPECT_EQ(codeMessage(b, "es", "Texto", 1), "Texto\n\nCódigo: 1");
  for (const char* code : {"en", "de", "ja", "fr", "es", "pt-BR", "zh-Hans", "ko", "it", "ar"}) {
    EXPECT_FALSE(CRLocalizedStringInBundle(b, code, "OK", std::string()).empty()) << code;
    const std::string message = codeMessage(b, code, "TEXT", 42);
    // Only the frame is fixed, since the label before the number differs by language. The number
    // must end the message in ASCII digits, in Arabic too.
    EXPECT_TRUE(message.starts_with("TEXT\n\n") && message.ends_with("42")) << code << ": " << message;
  }
}

}  // namespace
}  // namespace ostrel::uninstallworker
