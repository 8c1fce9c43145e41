/*
 * Tests the autostart entry that stands for a login item, and the quoting of its Exec line. The
 * fixture redirects HOME, so registering writes below a temporary folder and the user's real
 * entries stay untouched. A typical case makes an item for an executable path, registers it, then
 * checks both status() and the file on disk. The ExecLine tests need no fixture: they pass
 * arguments through quoteExecLine() and parseExecLine() and expect the same arguments back.
 */
#include "platform/desktop/LoginItem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/desktop/tests/Fixtures.h"
#include "platform/foundation/Bundle.h"

namespace ostrel::desktop {
namespace {

using testing::TempDir;

AutostartOptions withExecutable(std::string exe) {
  AutostartOptions options;
  options.executablePath = std::move(exe);
  return options;
}

// Points HOME at a temporary folder for one test.
class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Optionals keep an unset variable apart from an empty one, so TearDown can unset it again
    // instead of leaving it empty. The value is copied before setenv, which may invalidate the
    // pointer from getenv.
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    if (const char* config = std::getenv("XDG_CONFIG_HOME")) savedConfig_ = config;
    setenv("HOME", home_.path().c_str(), 1);
    // This variable takes precedence over HOME/.config, so a value from the caller's session would
    // lead the tests out of the temporary folder.
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    if (savedHome_) setenv("HOME", savedHome_->c_str(), 1); else unsetenv("HOME");
    if (savedConfig_) setenv("XDG_CONFIG_HOME", savedConfig_->c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
  }
  std::string entryPath() const { return home_ / ".config/autostart/com.quarrytone.corvale.desktop"; }

  TempDir home_;
  std::optional<std::string> savedHome_, savedConfig_;
};

TEST_F(LoginItemTest, RegistersChecksAndUnregistersAnOddlyNamedExecutable) {
  // The path mixes spaces, quotes, a dollar sign, backticks, a backslash and a percent sign, which
  // have a meaning in an Exec line. status() is Enabled later only if the written line still
  // matches this exact path.
  const std::string exe = "/opt/My Apps/Cor\"vale's $HOME `x` \\ 100%.app/Contents/MacOS/Corvale";
  auto item = makeAutostartLoginItem(withExecutable(exe));
  EXPECT_EQ(item->status(), kLoginItemNotRegistered);
  EXPECT_EQ(item->unregisterItem(), std::nullopt);  // nothing to remove is no error

  ASSERT_EQ(item->registerItem(), std::nullopt);
  EXPECT_EQ(item->status(), kLoginItemEnabled);
  std::string contents = testing::readText(entryPath());
  EXPECT_NE(contents.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(contents.find("\nType=Application\n"), std::string::npos);

  // Another copy of the application does not count its entry as its own.
  auto other = makeAutostartLoginItem(withExecutable("/Applications/Corvale.app/Contents/MacOS/Corvale"));
  // Both items use the same file name, so ownership is decided by the executable in the entry.
  // Unregistering the other copy succeeds but must leave the file alone.
  EXPECT_EQ(other->status(), kLoginItemNotRegistered);
  EXPECT_EQ(other->unregisterItem(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(entryPath()));

  ASSERT_EQ(item->unregisterItem(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(entryPath()));
  EXPECT_EQ(item->status(), kLoginItemNotRegistered);
}

TEST_F(LoginItemTest, UsesXdgConfigHome) {
  TempDir config;
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  auto item = makeAutostartLoginItem(withExecutable("/a/B.app/Contents/MacOS/B"));
  ASSERT_EQ(item->registerItem(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(config / "autostart/com.quarrytone.corvale.desktop"));
  EXPECT_FALSE(std::filesystem::exists(entryPath()));
}

TEST_F(LoginItemTest, RefusesLineBreaksAndControlCharacters) {
  for (const std::string& exe : std::vector<std::string>{"/a/B\n.app/Contents/MacOS/B", "/a/B\r.app/Contents/MacOS/B", "/a/B\t.app/Contents/MacOS/B",
                          std::string("/a/B\x7f.app/Contents/MacOS/B")}) {
    auto item = makeAutostartLoginItem(withExecutable(exe));
    auto error = item->registerItem();
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->empty());
    EXPECT_FALSE(std::filesystem::exists(entryPath()));
  }
}

TEST_F(LoginItemTest, HiddenOrForeignEntriesAreNotEnabled) {
  const std::string exe = "/a/B.app/Contents/MacOS/B";
  auto item = makeAutostartLoginItem(withExecutable(exe));
  ASSERT_EQ(item->registerItem(), std::nullopt);
  std::string contents = testing::readText(entryPath());
  // Exec still names our executable here; the Hidden key alone must turn the entry off.
  testing::writeText(entryPath(), contents + "Hidden=true\n");
  EXPECT_EQ(item->status(), kLoginItemNotRegistered);
  // Our path stands in the wrong group, and the [Desktop Entry] group starts another program. A
  // search for the Exec text anywhere in the file would wrongly report Enabled.
  testing::writeText(entryPath(), "[Other]\nExec=" + exe + "\n[Desktop Entry]\nExec=/bin/true\n");
  EXPECT_EQ(item->status(), kLoginItemNotRegistered);
  // Registering replaces whatever was there.
  ASSERT_EQ(item->registerItem(), std::nullopt);
  EXPECT_EQ(item->status(), kLoginItemEnabled);
}

TEST_F(LoginItemTest, NotFoundOutsideABundle) {
  // With no main bundle and no executable path in the options, the item has nothing to start.
  foundation::Bundle::setMainForTesting(nullptr);
  auto item = makeAutostartLoginItem();
  EXPECT_EQ(item->status(), kLoginItemNotFound);
  EXPECT_TRUE(item->registerItem().has_value());
  EXPECT_FALSE(std::filesystem::exists(entryPath()));
}

TEST(ExecLine, QuotedArgumentsParseBackExactly) {
  const std::vector<std::string> args = {
      "/plain/path", "with space", "quote\"d", "single'quote", "dollar$HOME", "back`tick`", "back\\slash",
      "100%", "%f", "semi;colon&amp|pipe", "Grüße", "",
  };
  // One argument at a time first, to name the failing one; the whole list afterwards also checks
  // the separators. The empty string must come back as an argument of its own.
  for (const auto& arg : args) {
    auto line = quoteExecLine({arg});
    ASSERT_TRUE(line) << arg;
    EXPECT_EQ(parseExecLine(*line), std::vector<std::string>{arg}) << *line;
  }
  auto all = quoteExecLine(args);
  ASSERT_TRUE(all);
  EXPECT_EQ(parseExecLine(*all), args);
}

TEST(ExecLine, ReadsEntriesWrittenByOthers) {
  // The field code %U stands for URLs supplied at launch, so it yields no argument here.
  EXPECT_EQ(parseExecLine("corvale --flag %U"), (std::vector<std::string>{"corvale", "--flag"}));
  EXPECT_EQ(parseExecLine("\"/a b/c\" x"), (std::vector<std::string>{"/a b/c", "x"}));
  EXPECT_EQ(parseExecLine("\"unterminated"), std::nullopt);
  // The text holds two backslashes before the q. Unescaping the string value leaves one, and \q is
  // not a valid escape inside quotes.
  EXPECT_EQ(parseExecLine("\"bad \\\\q\""), std::nullopt);
  EXPECT_EQ(parseExecLine("trailing\\"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::desktop
