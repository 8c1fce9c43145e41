#include "common/tests/StringTablesBundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/Localization.h"
#include "platform/foundation/UserDefaults.h"

namespace ostrel::common::testing {
namespace {

std::string home() {
  const char* value = ::getenv("HOME");
  return value ? value : "";
}

// A bundle opened inside another (a test that needs a second system language)
// gives the outer one back when it closes: its domain, languages and home, so
// what the test writes afterwards stays in the outer bundle's folders.
TEST(StringTablesBundleTest, AnInnerBundleGivesTheOuterOneBack) {
  const std::string given = home();
  {
    StringTablesBundle outer("outer", {"en"});
    EXPECT_EQ(home(), (outer.root() / "home").string());
    {
      StringTablesBundle inner("inner", {"de-AT"});
      EXPECT_EQ(home(), (inner.root() / "home").string());
      EXPECT_EQ(foundation::UserDefaults::standard()->domain(), "com.quarrytone.corvale.innertest");
      EXPECT_EQ(CRSystemLanguageCode(), "de");
    }
    EXPECT_EQ(home(), (outer.root() / "home").string());
    EXPECT_EQ(foundation::UserDefaults::standard()->domain(), "com.quarrytone.corvale.outertest");
    EXPECT_EQ(CRSystemLanguageCode(), "en");
    CRSetLanguageChoice("fr");
    EXPECT_TRUE(std::filesystem::exists(outer.root() / "Preferences" / "com.quarrytone.corvale.outertest.plist"));
  }
  EXPECT_EQ(home(), given);
}

}  // namespace
}  // namespace ostrel::common::testing
