/*
 * Checks how a bundle on disk is opened and read: Info.plist values, resource paths, localized
 * strings with their fallback order, the main bundle, and the string-table parser. The BundleTest
 * fixture writes its own Example.app into a temporary folder before each test, so a test may
 * delete or replace those files without affecting the others. Which bundle is the main one depends
 * on where the running executable lies, so one test copies this test binary into the bundle and
 * runs it as a child that prints what it found. The StringTableTest cases need no files and hand
 * bytes straight to parseStringTable.
 */
#include "platform/foundation/Bundle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/cf/PropertyList.h"
#include "platform/fs/testing/ExitingChild.h"
#include "platform/foundation/tests/TempFolder.h"

namespace ostrel::foundation {
namespace {

using testing::TempFolder;
using testing::writeFile;

// Gives an empty string when writeBinary returns nothing, so that failure surfaces in the calling
// test's expectations instead of as a dereference of an empty result.
std::string bytesOf(const cf::Value& value) {
  auto bytes = cf::plist::writeBinary(value);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Tests depend on these entries: ReadsInfoPlistValues counts exactly five keys, CFBundleExecutable
// names the file written under Contents/MacOS, and the development region "en" picks the table
// where the fallback lookups end.
constexpr const char* kAppInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.example.app</string>
  <key>CFBundleExecutable</key><string>Example</string>
  <key>CFBundleVersion</key><string>4711</string>
  <key>CFBundleDevelopmentRegion</key><string>en</string>
  <key>ExampleTestBuild</key><true/>
</dict>
</plist>
)";

// An application bundle with English, German and Arabic tables, the Arabic one
// stored as a binary property list.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = folder_ / "Example.app";
    writeFile(app_ + "/Contents/Info.plist", kAppInfo);
    // The script is never run; MainBundleIsFoundFromTheExecutablePath replaces it with a copy of
    // the test binary.
    writeFile(app_ + "/Contents/MacOS/Example", "#!/bin/sh\n");
    // "Only English" is missing from the German and Arabic tables, so finding it with another
    // language active proves the fallback to the development region.
    writeFile(app_ + "/Contents/Resources/en.lproj/Localizable.strings",
              "/* English */\n\"Quit\" = \"Quit\";\n\"Outputs %u-%u\" = \"Outputs %u-%u\";\n"
              "\"Only English\" = \"Only in English\";\n");
    writeFile(app_ + "/Contents/Resources/de.lproj/Localizable.strings",
              "\"Quit\" = \"Beenden\";\n\"Outputs %u-%u\" = \"Ausgänge %u-%u\";\n");
    // Translates "Quit" differently from the German Localizable table, so a lookup that ignored
    // the table name would answer "Beenden". No other language has a Menu table.
    writeFile(app_ + "/Contents/Resources/de.lproj/Menu.strings", "\"Quit\" = \"Schließen\";\n");
    writeFile(app_ + "/Contents/Resources/ar.lproj/Localizable.strings",
              bytesOf(cf::Value::dictionary({{"Quit", cf::Value::string("إنهاء")}})));
  }
  TempFolder folder_;
  // Kept without a trailing slash, because the path expectations append to it or compare it
  // directly.
  std::string app_;
};

TEST_F(BundleTest, ReadsInfoPlistValues) {
  // The trailing slash is deliberate: path() must come back without it.
  auto bundle = Bundle::atPath(app_ + "/");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->path(), app_);
  EXPECT_EQ(bundle->identifier(), "com.example.app");
  EXPECT_EQ(bundle->infoValue("CFBundleVersion").asString(), "4711");
  EXPECT_EQ(bundle->infoValue("ExampleTestBuild").asBool(), true);
  EXPECT_TRUE(bundle->infoValue("Missing").isNull());
  EXPECT_EQ(bundle->infoDictionary().size(), 5u);
  EXPECT_EQ(bundle->executablePath(), app_ + "/Contents/MacOS/Example");
  EXPECT_EQ(bundle->resourcePath(), app_ + "/Contents/Resources");
}

TEST_F(BundleTest, ReadsABinaryInfoPlistOfAnotherBundleByPath) {
  std::string driver = folder_ / "Library/Audio/Plug-Ins/HAL/Example.driver";
  // In a binary property list a string of 15 or more characters keeps its length in a separate
  // integer, so the 64-character value exercises that form while "12" uses the short one.
  writeFile(driver + "/Contents/Info.plist",
            bytesOf(cf::Value::dictionary(
                {{"CFBundleVersion", cf::Value::string("12")},
                 {"ExampleContract", cf::Value::string(std::string(64, 'a'))}})));
  auto bundle = Bundle::atPath(driver);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->infoValue("CFBundleVersion").asString(), "12");
  EXPECT_EQ(bundle->infoValue("ExampleContract").asString(), std::string(64, 'a'));
  // The plist names neither an identifier nor an executable; both read as empty strings, and the
  // bundle still opens.
  EXPECT_EQ(bundle->identifier(), "");
  EXPECT_EQ(bundle->executablePath(), "");
}

TEST_F(BundleTest, MissingOrDamagedPiecesGiveEmptyAnswers) {
  EXPECT_FALSE(Bundle::atPath(folder_ / "Nowhere.app"));
  EXPECT_FALSE(Bundle::atPath(app_ + "/Contents/Info.plist"));  // a file, not a folder
  writeFile(folder_ / "Broken.app/Contents/Info.plist", "not a plist");
  auto broken = Bundle::atPath(folder_ / "Broken.app");
  // A damaged Info.plist does not stop the bundle from opening; it merely has no values. With no
  // tables either, the lookup below ends at the given default.
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->infoDictionary().empty());
  EXPECT_EQ(broken->localizedString("Quit", "Default"), "Default");
}

TEST_F(BundleTest, FindsResources) {
  auto bundle = Bundle::atPath(app_);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->pathForResource("de", "lproj"), app_ + "/Contents/Resources/de.lproj");
  EXPECT_EQ(bundle->pathForResource("fr", "lproj"), std::nullopt);
  // Contents/MacOS/Example does exist, and so does the folder ".." leads to, so these two answers
  // show that a name leaving the resource folder is refused rather than just not found.
  EXPECT_EQ(bundle->pathForResource("../MacOS/Example", ""), std::nullopt);
  EXPECT_EQ(bundle->pathForResource("..", ""), std::nullopt);
}

// One localizedString call. An empty table selects Localizable, an empty defaultValue makes the
// key itself the last answer, and an empty language list leaves the development region alone to be
// searched.
struct LookupCase {
  const char* label;
  std::vector<std::string> languages;
  const char* key;
  const char* defaultValue;
  const char* table;
  const char* expected;
};

TEST_F(BundleTest, LooksStringsUpWithFallbackLanguages) {
  // The listed languages are tried in order, then the development region. For "Only English" with
  // {"de"}, the German table lacks the key and the English one answers "Only in English". For
  // "Quit" in Menu with {"en"}, English has no such table and German is not listed, so the answer
  // is the default "x".
  const LookupCase cases[] = {
      {"active language", {"de"}, "Quit", "", "", "Beenden"},
      {"format key", {"de"}, "Outputs %u-%u", "", "", "Ausgänge %u-%u"},
      {"falls back to the development region", {"de"}, "Only English", "", "", "Only in English"},
      {"first listed language wins", {"ar", "de"}, "Quit", "", "", "إنهاء"},
      {"passes over a missing language", {"fr", "de"}, "Quit", "", "", "Beenden"},
      {"no languages: development region", {}, "Quit", "", "", "Quit"},
      {"missing everywhere: the default", {"de"}, "Absent", "Fallback", "", "Fallback"},
      {"missing without default: the key", {"de"}, "Absent", "", "", "Absent"},
      {"named table", {"de"}, "Quit", "", "Menu", "Schließen"},
      {"named table missing in a language", {"en"}, "Quit", "x", "Menu", "x"},
      {"a language code cannot leave the folder", {"../de.lproj/.."}, "Quit", "", "", "Quit"},
  };
  auto bundle = Bundle::atPath(app_);
  ASSERT_TRUE(bundle);
  for (const auto& c : cases)
    EXPECT_EQ(bundle->localizedString(c.key, c.defaultValue, c.table, c.languages), c.expected)
        << c.label;
}

// A FIFO, a folder or an unreadable file where a bundle keeps its Info.plist
// or a string table never blocks the reader: it reads as absent.
TEST_F(BundleTest, SpecialFilesInPlaceOfItsFilesReadAsAbsent) {
  const std::string german = app_ + "/Contents/Resources/de.lproj/Localizable.strings";
  // The regular file has to go first, since mkfifo fails on a path that exists. Opening a FIFO for
  // reading normally waits for a writer, and none ever comes here, so a plain open would hang the
  // test.
  std::filesystem::remove(german);
  ASSERT_EQ(::mkfifo(german.c_str(), 0600), 0);
  const std::string menu = app_ + "/Contents/Resources/de.lproj/Menu.strings";
  std::filesystem::remove(menu);
  std::filesystem::create_directory(menu);
  auto bundle = Bundle::atPath(app_);
  ASSERT_TRUE(bundle);
  // Both lookups answer "Quit", for different reasons: the first falls back to the English
  // Localizable table, the second finds no readable Menu table at all and returns the key.
  EXPECT_EQ(bundle->localizedString("Quit", {}, {}, {"de"}), "Quit");
  EXPECT_EQ(bundle->localizedString("Quit", {}, "Menu", {"de"}), "Quit");

  const std::string info = app_ + "/Contents/Info.plist";
  std::filesystem::remove(info);
  ASSERT_EQ(::mkfifo(info.c_str(), 0600), 0);
  auto withoutInfo = Bundle::atPath(app_);
  // Either outcome is accepted, no bundle or one without an identifier; what matters is that
  // atPath returns.
  EXPECT_TRUE(!withoutInfo || withoutInfo->identifier().empty());
}

TEST_F(BundleTest, ALanguageFolderOpensAsAFlatBundle) {
  auto main = Bundle::atPath(app_);
  ASSERT_TRUE(main);
  auto path = main->pathForResource("de", "lproj");
  ASSERT_TRUE(path);
  // The language folder has no Contents, so it serves as its own resource folder and its
  // Localizable.strings is read directly, without naming a language.
  auto german = Bundle::atPath(*path);
  ASSERT_TRUE(german);
  EXPECT_EQ(german->resourcePath(), *path);
  // The default is a marker that no table contains, so a missing key cannot be confused with a
  // translation. The second lookup returns it because the English table lies outside this bundle.
  EXPECT_EQ(german->localizedString("Quit", "\x01missing\x01"), "Beenden");
  EXPECT_EQ(german->localizedString("Only English", "\x01missing\x01"), "\x01missing\x01");
}

TEST_F(BundleTest, MainCanBeSetForTests) {
  auto bundle = Bundle::atPath(app_);
  Bundle::setMainForTesting(bundle);
  EXPECT_EQ(Bundle::main(), bundle);
  // Keeps this test's bundle from remaining the main one for later tests in the process.
  Bundle::setMainForTesting(nullptr);
  EXPECT_FALSE(Bundle::main());
}

// Background queues may ask for the main bundle while the process exits: it
// outlives every static destructor. Each round is a child that exits while a
// thread keeps asking.
TEST_F(BundleTest, MainStaysWhileTheProcessExits) {
  // Whether the asking thread overlaps the teardown is a matter of timing, so one clean exit
  // proves little; the rounds repeat the race.
  for (int round = 0; round < 20; ++round) {
    // The outer function installs the bundle and returns the probe that is then asked repeatedly.
    // The probe captures nothing, so it depends on no local of the setup.
    const auto exit = fs::testing::exitWhileProbing([&] {
      Bundle::setMainForTesting(Bundle::atPath(app_));
      return [] {
        const auto main = Bundle::main();
        return main && main->identifier() == "com.example.app";
      };
    });
    ASSERT_TRUE(exit.clean()) << "round " << round << ": status " << exit.status << "\n"
                              << exit.errors;
  }
}

// Run as a child from inside a bundle by the test below; skipped otherwise.
TEST(BundleProbe, ReportsMainBundle) {
  if (!std::getenv("FOUNDATION_TEST_PROBE")) GTEST_SKIP() << "only run as a probe";
  auto main = Bundle::main();
  // The brackets let runProbe pick this line out of the test runner's own output.
  std::printf("PROBE[%s|%s]\n", main ? main->identifier().c_str() : "none",
              main ? main->path().c_str() : "");
}

// Runs the executable with the probe test alone and returns its "PROBE[...]" text. Without that
// marker the whole output comes back, so a failed expectation shows what the child printed; if the
// pipe cannot be opened the result is empty. The path is put in single quotes for the shell, so it
// must not contain one itself.
std::string runProbe(const std::string& executable) {
  std::string command = "FOUNDATION_TEST_PROBE=1 '" + executable +
                        "' --gtest_filter=BundleProbe.ReportsMainBundle 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), n);
  ::pclose(pipe);
  auto start = output.find("PROBE[");
  if (start == std::string::npos) return output;
  // The extra 1 keeps the closing bracket: in "PROBE[none|]" it sits 11 characters after the
  // start, giving a length of 12.
  return output.substr(start, output.find(']', start) - start + 1);
}

TEST_F(BundleTest, MainBundleIsFoundFromTheExecutablePath) {
  std::error_code error;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  ASSERT_FALSE(self.empty());
  std::string inside = app_ + "/Contents/MacOS/Example";
  // copy_file without options refuses to overwrite, so the placeholder is removed first. A symlink
  // would not do, since /proc/self/exe of a program started through one names the target, outside
  // the bundle.
  std::filesystem::remove(inside);
  ASSERT_TRUE(std::filesystem::copy_file(self, inside, error)) << error.message();
  std::filesystem::permissions(inside, std::filesystem::perms::owner_all);
  EXPECT_EQ(runProbe(inside), "PROBE[com.example.app|" + app_ + "]");

  // The same binary in a plain folder is the counter-check: no bundle surrounds it, so the probe
  // reports none.
  std::string outside = folder_ / "bin/Example";
  std::filesystem::create_directories(folder_ / "bin");
  ASSERT_TRUE(std::filesystem::copy_file(self, outside, error)) << error.message();
  EXPECT_EQ(runProbe(outside), "PROBE[none|]");
}

// ---- String table files ----

struct TableCase {
  const char* label;
  std::string bytes;
  // nullopt means the bytes are refused; an empty dictionary means a valid table without entries.
  std::optional<cf::Dictionary> expected;
};

cf::Dictionary strings(std::initializer_list<std::pair<const char*, const char*>> items) {
  cf::Dictionary out;
  for (const auto& [key, value] : items) out[key] = cf::Value::string(value);
  return out;
}

TEST(StringTableTest, ParsesTheTextAndPropertyListForms) {
  // The UTF-16 cases pass their length because they contain NUL bytes: 2 bytes of byte-order mark
  // plus 8 characters of 2 bytes make 18. The escapes \UD83D\UDE00 are a surrogate pair that must
  // join into the one character U+1F600. In the XML dictionary the integer entry is dropped and
  // the string kept, whereas an array at the top is refused.
  const TableCase cases[] = {
      {"simple", R"("a" = "b";)", strings({{"a", "b"}})},
      {"escapes", R"("q" = "say \"hi\"\\ \n\t\r end";)",
       strings({{"q", "say \"hi\"\\ \n\t\r end"}})},
      {"comments and spacing",
       "/* block\n comment */\n// line comment\n  \"a\"\t=\n\"b\" ;\n\"c\" = \"d\"; // tail\n",
       strings({{"a", "b"}, {"c", "d"}})},
      {"unquoted key", "Title = \"Corvale\";", strings({{"Title", "Corvale"}})},
      {"key alone stands for itself", R"("Quit";)", strings({{"Quit", "Quit"}})},
      {"UTF-8 text", "\"Größe\" = \"出力 3–4\";", strings({{"Größe", "出力 3–4"}})},
      {"byte-order mark", "\xEF\xBB\xBF\"a\" = \"b\";", strings({{"a", "b"}})},
      {"unicode escapes", R"("e" = "caf\U00e9 \UD83D\UDE00";)", strings({{"e", "café 😀"}})},
      {"last semicolon optional", R"("a" = "b")", strings({{"a", "b"}})},
      {"later duplicate wins", R"("a" = "1"; "a" = "2";)", strings({{"a", "2"}})},
      {"empty file", "", cf::Dictionary{}},
      {"comments only", "/* nothing */\n", cf::Dictionary{}},
      {"UTF-16 little endian", std::string("\xFF\xFE\"\0a\0\"\0=\0\"\0\xE9\0\"\0;\0", 18),
       strings({{"a", "é"}})},
      {"UTF-16 big endian", std::string("\xFE\xFF\0\"\0a\0\"\0=\0\"\0b\0\"\0;", 18),
       strings({{"a", "b"}})},
      {"unterminated string", R"("a" = "b;)", std::nullopt},
      {"unterminated comment", "\"a\" = \"b\"; /* open", std::nullopt},
      {"missing equals", R"("a" "b";)", std::nullopt},
      {"missing value", R"("a" = ;)", std::nullopt},
      {"xml dictionary",
       R"(<?xml version="1.0"?><plist version="1.0"><dict><key>a</key><string>b</string>)"
       R"(<key>n</key><integer>1</integer></dict></plist>)",
       strings({{"a", "b"}})},
      {"xml array", R"(<?xml version="1.0"?><plist version="1.0"><array/></plist>)", std::nullopt},
      {"binary dictionary", bytesOf(cf::Value::dictionary({{"k", cf::Value::string("v")}})),
       strings({{"k", "v"}})},
      {"broken binary", "bplist00\x01\x02", std::nullopt},
  };
  // Comparing whole results shows that a table is not returned in part: the case with an open
  // comment has a complete entry before it and still gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(parseStringTable(c.bytes), c.expected) << c.label;
}

}  // namespace
}  // namespace ostrel::foundation
