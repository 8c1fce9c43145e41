/*
 * Checks how a downloaded package is accepted or refused: the build number read from its XML
 * descriptions, then the digest, signature and unpacking of whole files, then the folder the
 * downloads live in. The fixture builds real signed packages and the tests hand them to
 * verifyPackage. Its verdict has a side effect they depend on: a refused file is deleted, so each
 * case needs a file of its own. The last test runs this program again as a child process that
 * exits while a package is being hashed.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/fs/testing/ExitingChild.h"
#include "updates/Downloader.h"
#include "updates/tests/PackageSupport.h"

extern char** environ;

namespace ostrel::updates {
namespace {

using testing::PackageFixture;

TEST(PackageScan, VersionsFromTheDescriptions) {
  const auto info = [](const std::string& bundles) {
    return "<?xml version=\"1.0\"?><pkg-info>" + bundles + "</pkg-info>";
  };
  const auto bundle = [](const std::string& id, const std::string& version) {
    return "<bundle id=\"" + id + "\" CFBundleVersion=\"" + version + "\"/>";
  };
  const std::string ours = bundle("com.quarrytone.corvale", "150");
  // A refused set gives -1. The descriptions that name the app must agree on one number of one to
  // nine digits; bundles with another id do not count. The distribution can contradict that number
  // but not supply it, so a package where it alone names the app is refused.
  struct Case {
    const char* name;
    std::vector<std::string> infos;
    std::optional<std::string> distribution;
    std::int64_t build;
  };
  // The nested entities multiply by ten per level: a is 10 characters, b 100, and i would unfold
  // to 1,000,000,000. Both entity documents also carry the bundle for 150, so they are not refused
  // for want of a version.
  const Case cases[] = {
      {"one", {info(ours)}, std::nullopt, 150},
      {"same in two components", {info(ours), info(ours)}, std::nullopt, 150},
      {"agreeing distribution", {info(ours)}, info(ours), 150},
      {"other bundles ignored", {info(ours + bundle("com.other", "7"))}, std::nullopt, 150},
      {"120 and 121", {info(bundle("com.quarrytone.corvale", "120")),
                       info(bundle("com.quarrytone.corvale", "121"))}, std::nullopt, -1},
      {"distribution disagrees", {info(ours)}, info(bundle("com.quarrytone.corvale", "151")), -1},
      {"only the distribution names it", {info("")}, info(ours), -1},
      {"no descriptions", {}, info(ours), -1},
      {"a letter", {info(bundle("com.quarrytone.corvale", "15a"))}, std::nullopt, -1},
      {"nine digits", {info(bundle("com.quarrytone.corvale", "123456789"))}, std::nullopt, 123456789},
      {"ten digits", {info(bundle("com.quarrytone.corvale", "1234567890"))}, std::nullopt, -1},
      {"empty version", {info(bundle("com.quarrytone.corvale", ""))}, std::nullopt, -1},
      {"no version attribute", {info("<bundle id=\"com.quarrytone.corvale\"/>")}, std::nullopt, -1},
      {"malformed", {info(ours) + "<"}, std::nullopt, -1},
      {"malformed distribution", {info(ours)}, std::string("<x"), -1},
      {"entity bomb",
       {"<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
        "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
        "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\"><!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">]>"
        "<p>&i;" + ours + "</p>"},
       std::nullopt, -1},
      {"external entity",
       {"<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
        "<p>&x;" + ours + "</p>"},
       std::nullopt, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CRUpdateDownloader::appBuildFromPackageInfos(c.infos, c.distribution), c.build)
        << c.name;
}

class PackageVerification : public PackageFixture {};

TEST_F(PackageVerification, VerdictsAndTheFileLeftBehind) {
  const std::string good = makePackage("good", info("150"));
  const std::string digest = *fileSha256(good);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));

  struct Case {
    const char* name;
    // A function, so that the file is made when its case runs and not while the table is being
    // filled.
    std::function<std::string()> package;  // builds the file, answers its path
    std::function<std::string(const std::string&)> expectedDigest;
    std::int64_t installed;
    bool verified;
  };
  // The digest is taken after any damage was done, so it matches the damaged file and the refusal
  // has to come from another check.
  auto own = [](const std::string& path) { return *fileSha256(path); };
  int copies = 0;
  // The counter gives every copy its own path; good itself is never handed over, since a refusal
  // would delete it.
  auto copyOfGood = [&] {
    const std::string path = (root_ / ("copy" + std::to_string(++copies) + ".pkg")).string();
    std::filesystem::copy_file(good, path);
    return path;
  };
  // The installed build is compared with the 150 inside: 142 and 150 pass, 151 does not, and 0 is
  // refused. The flip offsets follow from tar's 512-byte blocks: byte 100 is in the first header,
  // 600 - 40 = 560 is in the 64 signature bytes at 512 to 575, and 1500 is past their block, which
  // ends at 1024. The package with 120 and 121 is tried against 100, so both are newer and only
  // the disagreement can refuse it.
  const Case cases[] = {
      {"good", copyOfGood, own, 142, true},
      {"equal build", copyOfGood, own, 150, true},
      {"upper-case digest", copyOfGood, [&](const std::string&) { return upper; }, 142, true},
      {"older build inside", copyOfGood, own, 151, false},
      {"no installed build", copyOfGood, own, 0, false},
      {"digest mismatch", copyOfGood, [](const std::string&) { return std::string(64, 'a'); }, 142, false},
      {"63-character digest", copyOfGood, [&](const std::string&) { return digest.substr(0, 63); }, 142, false},
      {"another key", [&] { return makePackage("other-key", info("150"), {}, std::nullopt, otherKey_); }, own, 142, false},
      {"byte flipped after the signature block", [&] { return flipped(copyOfGood(), 1500); }, own, 142, false},
      {"signature byte flipped", [&] { return flipped(copyOfGood(), 600 - 40); }, own, 142, false},
      {"header byte flipped", [&] { return flipped(copyOfGood(), 100); }, own, 142, false},
      {"appended byte", [&] { auto p = copyOfGood(); std::ofstream(p, std::ios::app) << 'x'; return p; }, own, 142, false},
      {"truncated", [&] { auto p = copyOfGood(); std::filesystem::resize_file(p, 2000); return p; }, own, 142, false},
      {"unsigned tar", [&] { return plainTar("unsigned", info("150")); }, own, 142, false},
      {"120 and 121", [&] { return makePackage("two", info("120"), {{"Corvale.pkg", info("121")}}); }, own, 100, false},
      {"a letter", [&] { return makePackage("letter", info("15a")); }, own, 1, false},
      {"ten digits", [&] { return makePackage("ten", info("1234567890")); }, own, 1, false},
      {"only Distribution", [&] { return makePackage("dist", "<pkg-info/>", {}, info("150")); }, own, 1, false},
      {"component only", [&] { return makePackage("comp", "<pkg-info/>", {{"Corvale.pkg", info("150")}}); }, own, 142, true},
      {"linked PackageInfo", [&] { return linkedPackage(); }, own, 142, false},
      {"parent-folder member", [&] { return escapingPackage(); }, own, 142, false},
  };
  for (const Case& c : cases) {
    const std::string path = c.package();
    ASSERT_TRUE(std::filesystem::exists(path)) << c.name;
    const bool verified = CRUpdateDownloader::verifyPackage(path, c.expectedDigest(path),
                                                            c.installed, publicKey_);
    EXPECT_EQ(verified, c.verified) << c.name;
    EXPECT_EQ(std::filesystem::exists(path), c.verified) << c.name;
  }
  // Nothing was left in the cache folder and nothing escaped it.
  EXPECT_TRUE(std::filesystem::is_empty(CRUpdateDownloader::updatesDirectoryLocation()));
  EXPECT_FALSE(std::filesystem::exists(root_ / "escaped"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "home/Library/Caches/escaped"));
}

TEST_F(PackageVerification, TarThatFailsOrCannotRunRejects) {
  // The runner passed below answers with this code and unpacks nothing. Digest and key are right,
  // so the failed unpacking is the only ground for refusing.
  for (int code : {1, 124, 125}) {
    const std::string path = makePackage("tar" + std::to_string(code), info("150"));
    EXPECT_FALSE(CRUpdateDownloader::verifyPackage(
        path, *fileSha256(path), 142, publicKey_,
        [code](const std::vector<std::string>&) { return code; }));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(PackageVerification, TarGetsTheFixedArguments) {
  const std::string path = makePackage("args", info("150"));
  std::vector<std::string> seen;
  // The runner records its arguments and answers 1, so the working folder must be gone even after
  // a failure, as the last check here asks.
  CRUpdateDownloader::appBuildOfPackage(path, [&](const std::vector<std::string>& a) {
    seen = a;
    return 1;
  });
  ASSERT_EQ(seen.size(), 9u);
  const std::string folder = CRUpdateDownloader::updatesDirectoryLocation() + "/expand.";
  EXPECT_EQ(seen[0], "tar");
  EXPECT_EQ(seen[3], path);
  EXPECT_EQ(seen[5].substr(0, folder.size()), folder);
  EXPECT_EQ(seen[5].substr(seen[5].size() - 9), "/expanded");
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 6, seen.end()),
            (std::vector<std::string>{"--no-same-owner", "--no-same-permissions", "--exclude=Payload"}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(seen[5]).parent_path()));
}

TEST_F(PackageVerification, ScanSkipsLinks) {
  const auto folder = root_ / "expanded";
  testing::writeText(root_ / "outside/PackageInfo", info("150"));
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(root_ / "outside/PackageInfo", folder / "PackageInfo");
  std::filesystem::create_directory_symlink(root_ / "outside", folder / "Corvale.pkg");
  // Both links lead to a file that names 150, one directly and one through a folder, so following
  // either would give 150 here. The real file added next shows that links are passed over and do
  // not spoil the scan.
  EXPECT_EQ(CRUpdateDownloader::appBuildInExpandedPackage(folder.string()), -1);
  testing::writeText(folder / "Real.pkg/PackageInfo", info("150"));
  EXPECT_EQ(CRUpdateDownloader::appBuildInExpandedPackage(folder.string()), 150);
}

TEST_F(PackageVerification, StaleDownloadsGo) {
  const std::string folder = CRUpdateDownloader::updatesDirectory();
  const double now = 1.8e9;
  struct Entry {
    const char* name;
    double age;  // seconds before now
    bool folder;
    bool stays;
  };
  // The entries put the limit between 23 and 25 hours, and it works both ways: a date 25 hours in
  // the future, the negative age, is as stale as one in the past.
  const Entry entries[] = {
      {"Corvale-1.5-aaaaaaaa.pkg", 3600, false, true},
      {"Corvale-1.5-bbbbbbbb.pkg", 25 * 3600, false, false},
      {"Corvale-1.5-cccccccc.pkg", -25 * 3600, false, false},
      {"expand.abcdef", 25 * 3600, true, false},
      {"Corvale-1.5-dddddddd.pkg", 23 * 3600, false, true},
  };
  for (const Entry& e : entries) {
    const std::string path = folder + "/" + e.name;
    if (e.folder) {
      testing::writeText(path + "/expanded/PackageInfo", "x");
    } else {
      testing::writeText(path, "x");
    }
    // The times are set last, because writing a file into a folder entry would move that folder's
    // date to the present. For an age of 25 hours the date is 90000 s before now.
    const timespec when{static_cast<time_t>(now - e.age), 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // An entry without a readable date: a dangling link whose own date is now.
  std::filesystem::create_symlink(root_ / "nowhere", folder + "/link");
  CRUpdateDownloader::removeStaleDownloads(now);
  for (const Entry& e : entries)
    EXPECT_EQ(std::filesystem::exists(folder + "/" + e.name), e.stays) << e.name;
  // is_symlink looks at the link itself; exists() would follow it to nowhere and answer false.
  EXPECT_TRUE(std::filesystem::is_symlink(folder + "/link"));
  // A missing folder is not made.
  std::filesystem::remove_all(folder);
  CRUpdateDownloader::removeStaleDownloads(now);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(PackageVerification, CacheFolderAndNames) {
  const std::string folder = CRUpdateDownloader::updatesDirectory();
  EXPECT_EQ(folder, (root_ / "home/Library/Caches/com.quarrytone.corvale/Updates").string());
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same version asked for twice gives two names. The fixed part Corvale-1.5.2- is 14
  // characters, then come 8 lower-case hex digits at 14 to 21, and .pkg starts at 22.
  const std::string a = CRUpdateDownloader::downloadTargetForVersion("1.5.2");
  const std::string b = CRUpdateDownloader::downloadTargetForVersion("1.5.2");
  EXPECT_NE(a, b);
  const std::string name = std::filesystem::path(a).filename().string();
  ASSERT_EQ(name.size(), std::string("Corvale-1.5.2-12345678.pkg").size());
  EXPECT_EQ(name.substr(0, 14), "Corvale-1.5.2-");
  EXPECT_EQ(name.substr(22), ".pkg");
  for (char c : name.substr(14, 8)) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << name;
}

// The process quits while the utility queue still hashes a downloaded
// package: nothing the hash uses has been destroyed under it. Each round is
// this program again, run as PackageExitChild.

constexpr const char* kExitChildVariable = "CORVALE_PACKAGE_EXIT_CHILD";

// Whether this process has `path` open.
bool openHere(const std::string& path) {
  // Each entry is a link whose text is the open file's path. Paths are compared as text, so the
  // argument must be absolute and written as the kernel reports it. A descriptor closed during the
  // walk gives an error and an empty path, which matches nothing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) return true;
  }
  return false;
}

TEST(PackageExitChild, ExitsWhileThePackageIsHashed) {
  const char* package = std::getenv(kExitChildVariable);
  if (package == nullptr) GTEST_SKIP() << "runs only as the child of PackageVerification";
  // The work runs on another thread while this one watches for the package to be opened, the sign
  // that it has been reached.
  dispatch::Queue::global(dispatch::Priority::Utility)->async([path = std::string(package)] {
    (void)CRUpdateDownloader::verifyPackage(path, std::string(64, '0'), 1, std::string(64, '0'));
  });
  while (!openHere(package)) std::this_thread::yield();
  // std::exit and not _exit: it destroys the static objects while the queue's thread may still be
  // at work, which is the moment under test.
  std::exit(0);
}

TEST_F(PackageVerification, ExitDuringTheHashLeavesNothingToReport) {
  const std::string package = (root_ / "Corvale-151.pkg").string();
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  environment.push_back(std::string(kExitChildVariable) + "=" + package);
  // Filled only after environment is complete: the pointers go into its strings, and another
  // push_back could move them. All of it is built before the child starts, so the child has only
  // execve left to call.
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=PackageExitChild.ExitsWhileThePackageIsHashed";
  char* argv[] = {self.data(), filter.data(), nullptr};
  // Where the exit meets the hash differs from run to run, so the test tries ten times.
  for (int round = 0; round < 10; ++round) {
    {
      std::ofstream(package, std::ios::binary | std::ios::trunc);
    }
    // 64 MiB gives the hash enough to do that it is normally still running when the child exits.
    std::filesystem::resize_file(package, 64 * 1048576);  // the refused package is removed
    const auto exit = fs::testing::runExitingChild([&] {
      ::execve(self.c_str(), argv, envp.data());
      ::_exit(127);
    });
    ASSERT_TRUE(exit.clean()) << "round " << round << ": status " << exit.status << "\n"
                              << exit.errors;
  }
}

}  // namespace
}  // namespace ostrel::updates
