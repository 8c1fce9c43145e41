/*
 * Builds small app and driver bundle trees under a temporary system root, then checks how the
 * startup code classifies a bundle path, which directories it trusts and when it accepts a
 * contract ID from an Info.plist. StartupFiles points the process-wide system root at the
 * temporary folder before a test and restores it afterwards, along with the main bundle and the
 * read hook, so tests sharing a process must run one after another. ReadContract adds an empty
 * driver bundle, into which its tests put one Info.plist after another. Most refusal cases differ
 * from an accepted one in a single respect, which ties a failure to one rule.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/StartupSource.h"
#include "app/StartupSourceTesting.h"
#include "platform/cf/PropertyList.h"
#include "platform/foundation/Bundle.h"
#include "platform/fs/Paths.h"

namespace ostrel::app {
namespace {

namespace stdfs = std::filesystem;
using internal::classifyBundleURL;
using internal::literalDirectoryTrusted;
using internal::readContract;
using internal::samePhysicalDirectory;

// 16 + 48 = 64 lower-case hex digits, the shape a contract needs to be accepted. The bad values
// below miss it by one character or by one capital.
const std::string kContract = std::string("0123456789abcdef").append(48, 'e');

// Creates missing parent folders and replaces earlier contents. The stream is a temporary, so it
// is flushed and closed when the statement ends and the next read sees all the bytes.
void writeFile(const std::string& path, const std::string& bytes) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Text is inserted without XML escaping, so arguments must already be valid markup. Each filler
// character adds exactly one byte, which SizeLimits relies on.
std::string plistWith(const std::string& key, const std::string& valueXml,
                      const std::string& filler = {}) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>" +
         key + "</key>" + valueXml + "\n<key>Filler</key><string>" + filler +
         "</string>\n</dict>\n</plist>\n";
}

std::string contractPlist(const std::string& contract,
                          const std::string& key = "CorvaleDriverBuildContractID") {
  return plistWith(key, "<string>" + contract + "</string>");
}

// A temporary system root (its own real path) with the fixed locations under it.
class StartupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the generated name in place of the X characters.
    char tmpl[] = "/tmp/corvale-startup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The real path is needed: if the temporary folder were itself reached through a link, every
    // canonical path below it would count as lying under a linked folder and come out unresolved.
    root_ = stdfs::canonical(tmpl).string();
    fs::setSystemRoot(root_);
    // Must follow setSystemRoot, since the path is built from the current root. This only computes
    // the path; a test that needs the bundle creates it.
    canonical_ = fs::systemPath(kCanonicalAppPath);
  }
  void TearDown() override {
    internal::setReadContractHookForTesting({});
    foundation::Bundle::setMainForTesting(nullptr);
    fs::setSystemRoot("/");
    // TearDown also runs when SetUp stopped at its assertion, and root_ is then still empty.
    if (!root_.empty()) stdfs::remove_all(root_);
  }

  // Writes nothing but the Info.plist, with the app's key for the expected contract rather than
  // the driver's own key. Returns the path so that a call can initialise a variable.
  std::string makeApp(const std::string& path) {
    writeFile(path + "/Contents/Info.plist",
              contractPlist(kContract, "CorvaleExpectedDriverContractID"));
    return path;
  }

  std::string root_;
  std::string canonical_;
};

TEST_F(StartupFiles, ClassificationTable) {
  makeApp(canonical_);
  const std::string dev = makeApp(root_ + "/Users/dev/Build/Corvale.app");
  makeApp(root_ + "/Users/dev/Build/Shouting.APP");
  makeApp(root_ + "/Users/dev/Build/Corvale");
  makeApp(root_ + "/Users/dev/Build/Corvale.application");
  stdfs::create_directories(root_ + "/Links");
  stdfs::create_directory_symlink(canonical_, root_ + "/Links/Corvale.app");
  stdfs::create_directory_symlink(root_ + "/Applications", root_ + "/Apps");

  struct Case {
    std::optional<std::string> path;
    BundleClass expected;
  };
  // Dots, doubled slashes and a trailing slash still give the canonical class, but a route through
  // a link does not, even though it ends at the same bundle. The extension matches in any case and
  // must be whole: .APP passes, .application fails. The explicit length 12 keeps the NUL inside
  // the string (6 + 1 + 5 bytes); without it the path would end at "/tmp/a".
  const Case cases[] = {
      {canonical_, BundleClass::canonicalInstalled},
      {canonical_ + "/", BundleClass::canonicalInstalled},
      {root_ + "/Applications/../Applications/./Corvale.app", BundleClass::canonicalInstalled},
      {root_ + "//Applications//Corvale.app", BundleClass::canonicalInstalled},
      {root_ + "/Links/Corvale.app", BundleClass::noncanonicalDevelopment},  // through a link
      {root_ + "/Apps/Corvale.app",
       BundleClass::noncanonicalDevelopment},  // through a linked parent
      {dev, BundleClass::noncanonicalDevelopment},
      {root_ + "/Users/dev/Build/Shouting.APP", BundleClass::noncanonicalDevelopment},
      {root_ + "/Users/dev/Build/Corvale", BundleClass::unresolved},
      {root_ + "/Users/dev/Build/Corvale.application", BundleClass::unresolved},
      {root_ + "/Users/dev/Build/Missing.app", BundleClass::unresolved},
      {std::string("Users/dev/Build/Corvale.app"), BundleClass::unresolved},
      {std::string(""), BundleClass::unresolved},
      {std::string("/tmp/a\0b.app", 12), BundleClass::unresolved},
      {std::nullopt, BundleClass::unresolved},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classifyBundleURL(c.path), c.expected) << (c.path ? *c.path : "(none)");
}

TEST_F(StartupFiles, CanonicalPathThatIsALinkIsUnresolved) {
  const std::string elsewhere = makeApp(root_ + "/Elsewhere/Corvale.app");
  stdfs::create_directories(root_ + "/Applications");
  // A link at the canonical place gives unresolved, not the development class that links elsewhere
  // get. The link's target, named directly, is an ordinary development bundle.
  stdfs::create_directory_symlink(elsewhere, canonical_);
  EXPECT_EQ(classifyBundleURL(canonical_), BundleClass::unresolved);
  EXPECT_EQ(classifyBundleURL(elsewhere), BundleClass::noncanonicalDevelopment);
  EXPECT_FALSE(literalDirectoryTrusted(canonical_));
}

TEST_F(StartupFiles, CanonicalPathUnderALinkedFolderIsUnresolved) {
  makeApp(root_ + "/RealApplications/Corvale.app");
  stdfs::create_directory_symlink(root_ + "/RealApplications", root_ + "/Applications");
  EXPECT_EQ(classifyBundleURL(canonical_), BundleClass::unresolved);
}

TEST_F(StartupFiles, CanonicalPathOver1023BytesIsNeverCanonical) {
  // Adds 201 bytes a round in components of 200, short enough for common file name limits. A
  // 27-byte root takes five rounds: 27 + 5 * 201 = 1032.
  std::string deep = root_;
  while (deep.size() < 1024) deep += "/" + std::string(200, 'd');
  ASSERT_TRUE(stdfs::create_directories(deep));
  // With the root moved, the long path is the canonical one and a real bundle stands there, so
  // only its length can cause the refusal. canonical_ still holds the path under the old root,
  // hence the local variable.
  fs::setSystemRoot(deep);
  const std::string canonical = fs::systemPath(kCanonicalAppPath);
  makeApp(canonical);
  EXPECT_EQ(classifyBundleURL(canonical), BundleClass::unresolved);
  EXPECT_FALSE(literalDirectoryTrusted(canonical));
}

TEST_F(StartupFiles, RunningBundleComesFromTheMainBundle) {
  makeApp(canonical_);
  const std::string dev = makeApp(root_ + "/Users/dev/Corvale.app");
  foundation::Bundle::setMainForTesting(nullptr);
  EXPECT_EQ(classifyRunningBundle(), BundleClass::unresolved);
  EXPECT_EQ(bundledExpectedDriverContractID(), std::nullopt);
  foundation::Bundle::setMainForTesting(foundation::Bundle::atPath(canonical_));
  EXPECT_EQ(classifyRunningBundle(), BundleClass::canonicalInstalled);
  foundation::Bundle::setMainForTesting(foundation::Bundle::atPath(dev));
  EXPECT_EQ(classifyRunningBundle(), BundleClass::noncanonicalDevelopment);
  // The expected contract is read from a development bundle too; it does not depend on the
  // canonical class.
  EXPECT_EQ(bundledExpectedDriverContractID(), kContract);
}

TEST_F(StartupFiles, BundledExpectedContractMustBeValid) {
  const std::string dev = root_ + "/Users/dev/Corvale.app";
  // The first value has the right length, 64, and fails only for its capital; the others are one
  // character too long and one too short.
  for (const std::string& bad :
       {std::string(63, 'a') + "A", std::string(65, 'a'), std::string(63, 'a')}) {
    writeFile(dev + "/Contents/Info.plist", contractPlist(bad, "CorvaleExpectedDriverContractID"));
    foundation::Bundle::setMainForTesting(foundation::Bundle::atPath(dev));
    EXPECT_EQ(bundledExpectedDriverContractID(), std::nullopt) << bad;
  }
  writeFile(dev + "/Contents/Info.plist",
            plistWith("CorvaleExpectedDriverContractID", "<integer>7</integer>"));
  foundation::Bundle::setMainForTesting(foundation::Bundle::atPath(dev));
  EXPECT_EQ(bundledExpectedDriverContractID(), std::nullopt);
}

TEST_F(StartupFiles, TrustedDirectoryAndPhysicalSameness) {
  const std::string dir = root_ + "/Library/Audio/Plug-Ins/HAL/Corvale.driver";
  stdfs::create_directories(dir);
  stdfs::create_directory_symlink(dir, root_ + "/DriverLink");
  writeFile(root_ + "/file", "x");

  EXPECT_TRUE(literalDirectoryTrusted(dir));
  EXPECT_FALSE(literalDirectoryTrusted(root_ + "/DriverLink"));
  // The path must be spelled exactly: a trailing slash or a ".." is refused although it leads to
  // the directory just accepted.
  EXPECT_FALSE(literalDirectoryTrusted(dir + "/"));
  EXPECT_FALSE(
      literalDirectoryTrusted(root_ + "/Library/Audio/../Audio/Plug-Ins/HAL/Corvale.driver"));
  EXPECT_FALSE(literalDirectoryTrusted(root_ + "/file"));
  EXPECT_FALSE(literalDirectoryTrusted(root_ + "/missing"));
  EXPECT_FALSE(literalDirectoryTrusted(""));

  // Unlike the trust check, this one follows links and accepts other spellings, as it compares the
  // directories reached.
  EXPECT_TRUE(samePhysicalDirectory(dir, root_ + "/DriverLink"));
  EXPECT_TRUE(samePhysicalDirectory(dir, dir + "/."));
  EXPECT_FALSE(samePhysicalDirectory(dir, root_ + "/Library"));
  // Both sides must be directories, so even a file compared with itself is refused.
  EXPECT_FALSE(samePhysicalDirectory(root_ + "/file", root_ + "/file"));
  EXPECT_FALSE(samePhysicalDirectory(dir, root_ + "/missing"));
}

class ReadContract : public StartupFiles {
 protected:
  void SetUp() override {
    // Runs first because the paths below start from root_.
    StartupFiles::SetUp();
    bundle_ = root_ + "/Library/Audio/Plug-Ins/HAL/Corvale.driver";
    plist_ = bundle_ + "/Contents/Info.plist";
    stdfs::create_directories(bundle_ + "/Contents");
  }
  std::optional<std::string> read() {
    return readContract(bundle_, "CorvaleDriverBuildContractID");
  }

  std::string bundle_;
  std::string plist_;
};

TEST_F(ReadContract, ValidInEitherFormat) {
  writeFile(plist_, contractPlist(kContract));
  EXPECT_EQ(read(), kContract);
  // A valid contract under another key does not count; the reader looks up just the key it is
  // given.
  EXPECT_EQ(readContract(bundle_, "CorvaleExpectedDriverContractID"), std::nullopt);

  cf::Dictionary dict{{"CorvaleDriverBuildContractID", cf::Value::string(kContract)}};
  const auto binary = cf::plist::writeBinary(cf::Value::dictionary(dict));
  ASSERT_TRUE(binary);
  writeFile(plist_, std::string(binary->begin(), binary->end()));
  EXPECT_EQ(read(), kContract);
}

TEST_F(ReadContract, SizeLimits) {
  const std::size_t limit = 262144;
  const std::size_t bare = contractPlist(kContract).size();
  // Pads to an exact file size: bare is the size with an empty filler, so size - bare filler bytes
  // make up the rest. The size must be at least bare, or the unsigned subtraction wraps.
  auto padded = [&](std::size_t size) {
    return plistWith("CorvaleDriverBuildContractID", "<string>" + kContract + "</string>",
                     std::string(size - bare, 'x'));
  };
  // The limit is inclusive: 262144 bytes are read, 262145 are refused although the contract inside
  // is still valid.
  writeFile(plist_, padded(limit));
  ASSERT_EQ(stdfs::file_size(plist_), limit);
  EXPECT_EQ(read(), kContract);
  writeFile(plist_, padded(limit + 1));
  ASSERT_EQ(stdfs::file_size(plist_), limit + 1);
  EXPECT_EQ(read(), std::nullopt);
  writeFile(plist_, "");
  EXPECT_EQ(read(), std::nullopt);
}

TEST_F(ReadContract, BadContentsGiveNoContract) {
  const std::string rows[] = {
      contractPlist(std::string(63, 'a') + "A"),
      contractPlist(std::string(63, 'a')),
      contractPlist(std::string(65, 'a')),
      plistWith("CorvaleDriverBuildContractID", "<integer>5</integer>"),
      plistWith("CorvaleDriverBuildContractID", "<data>AAAA</data>"),
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>" + kContract +
          "</string></array></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CorvaleDriverBuildContractID</key>",
      "not a property list at all",
  };
  for (const std::string& bytes : rows) {
    writeFile(plist_, bytes);
    EXPECT_EQ(read(), std::nullopt) << bytes;
  }
}

TEST_F(ReadContract, FileKindsOtherThanOneRegularFileAreRefused) {
  // Holds a valid contract, so each refusal below comes from the kind of file and not from its
  // contents.
  const std::string real = root_ + "/real.plist";
  writeFile(real, contractPlist(kContract));

  stdfs::create_symlink(real, plist_);
  EXPECT_EQ(read(), std::nullopt) << "link";
  stdfs::remove(plist_);

  // Opening a FIFO for reading normally waits for a writer. None exists here, so a blocking open
  // would hang the test.
  ASSERT_EQ(mkfifo(plist_.c_str(), 0600), 0);
  EXPECT_EQ(read(), std::nullopt) << "fifo";  // and it did not block
  stdfs::remove(plist_);

  // This is a regular file, but its link count is two, so its contents could be changed through a
  // name outside the bundle.
  stdfs::create_hard_link(real, plist_);
  EXPECT_EQ(read(), std::nullopt) << "two links";
  stdfs::remove(plist_);

  stdfs::create_directory(plist_);
  EXPECT_EQ(read(), std::nullopt) << "directory";
  stdfs::remove(plist_);

  EXPECT_EQ(read(), std::nullopt) << "missing";
  // A copy is a new file with a single link. Its success shows that the earlier refusals left
  // nothing behind.
  stdfs::copy_file(real, plist_);
  EXPECT_EQ(read(), kContract) << "one regular file again";
}

TEST_F(ReadContract, ChangesBetweenOpenAndTheLastCheckAreRefused) {
  struct Change {
    const char* name;
    void (*apply)(const std::string& plist);
  };
  // Each change leaves a readable plist with the same valid contract at the path, so only a
  // comparison of the file's identity or metadata can notice it.
  const Change changes[] = {
      {"replaced by another file",
       [](const std::string& p) {
         writeFile(p + ".new", contractPlist(kContract));
         std::rename((p + ".new").c_str(), p.c_str());
       }},
      {"moved aside and another file put in its place",
       [](const std::string& p) {
         std::rename(p.c_str(), (p + ".old").c_str());
         writeFile(p, contractPlist(kContract));
       }},
      {"touched",
       [](const std::string& p) {
         // Leaves the access time alone and sets the modification time to a fixed past value;
         // contents and size stay the same.
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 123}};
         utimensat(AT_FDCWD, p.c_str(), times, 0);
       }},
      {"grew", [](const std::string& p) { std::ofstream(p, std::ios::app) << " "; }},
      {"linked a second time",
       [](const std::string& p) { link(p.c_str(), (p + ".second").c_str()); }},
      {"mode changed", [](const std::string& p) { chmod(p.c_str(), 0600); }},
      {"replaced by a link",
       [](const std::string& p) {
         writeFile(p + ".target", contractPlist(kContract));
         // symlink does not replace an existing name, so the link is made beside the plist and
         // renamed over it.
         symlink((p + ".target").c_str(), (p + ".tmp").c_str());
         std::rename((p + ".tmp").c_str(), p.c_str());
       }},
  };
  for (const Change& change : changes) {
    writeFile(plist_, contractPlist(kContract));
    // Fixes the starting mode whatever the umask, so that the later switch to 0600 is a real
    // change.
    chmod(plist_.c_str(), 0644);
    stdfs::remove(plist_ + ".second");
    // Without a hook the same file must be accepted, which pins the refusal below on the change.
    ASSERT_EQ(read(), kContract) << change.name;
    internal::setReadContractHookForTesting([&](const std::string& path) { change.apply(path); });
    EXPECT_EQ(read(), std::nullopt) << change.name;
    // The hook refers to this round's change, and left in place it would also disturb the next
    // round's first read.
    internal::setReadContractHookForTesting({});
    // The next round needs a new file: writing to an existing path would follow a link or keep the
    // old file's metadata.
    stdfs::remove(plist_);
  }
}

}  // namespace
}  // namespace ostrel::app
