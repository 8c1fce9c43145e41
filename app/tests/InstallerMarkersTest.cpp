/*
 * Checks how the files an installer leaves behind are read at startup, using real files under a
 * temporary system root. The fixture redirects the system paths there and sets which owner is
 * trusted, and each case then spoils one property of a file: its text, mode, owner, type or
 * timing. An unfit restart marker or a present install lock has to read as an active installer,
 * while a clear state needs both to be absent. The file tests run once with the test's own user as
 * trusted owner and once with root.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/InstallerMarkers.h"
#include "app/InstallerMarkersTesting.h"
#include "platform/fs/Paths.h"

namespace ostrel::app {
namespace {

namespace stdfs = std::filesystem;

const std::string kUUID = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
const std::string kHex(64, 'a');
const std::string kHexUpper(64, 'A');

// Joins the seven TAB-separated fields without the final newline, so that a case can add its own
// ending, such as CRLF or none. Fields 1, 2 and 4 are fixed; cases that need them wrong write the
// text out in full.
std::string line(const std::string& uuid, const std::string& f5, const std::string& f6,
                 const std::string& f7) {
  return "CORVALE_REBOOT_ACTIVATION\t1\t" + uuid + "\treboot-only\t" + f5 + "\t" + f6 + "\t" + f7;
}
// Has to stay below kUUID and kHex: globals in one source file are initialized from top to bottom,
// and this one reads both.
const std::string kValid = line(kUUID, "none", kHex, "none") + "\n";

// A temporary system root with the marker folders; the trusted owner is the
// test's own user, or the real one (root) for the root variant.
class MarkersTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    rootOwner_ = GetParam();
    // A skip here leaves out the test body but TearDown still runs, with root_ empty.
    if (rootOwner_ && geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned markers";
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/corvale-markers-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    stdfs::create_directories(root_ + "/private/var/db");
    stdfs::create_directories(root_ + "/private/var/run");
    fs::setSystemRoot(root_);
    trustOwn();
  }
  // The hook, the trusted owner and the system root are process-wide, so they are put back before
  // the next test.
  void TearDown() override {
    setMarkerHookForTesting({});
    resetTrustedMarkerOwnerForTesting();
    fs::setSystemRoot("/");
    // Empty when SetUp was skipped or the folder could not be made; there is nothing to delete
    // then.
    if (!root_.empty()) stdfs::remove_all(root_);
  }

  // The owner the files are trusted with: the test's user, or root.
  void trustOwn() {
    if (rootOwner_) {
      resetTrustedMarkerOwnerForTesting();
    } else {
      setTrustedMarkerOwnerForTesting(getuid(), getgid());
    }
  }

  std::string at(std::string_view path) const { return fs::systemPath(path); }

  // Writes a file as the installer would: mode 0644, the trusted owner.
  void install(std::string_view path, const std::string& text) {
    const std::string file = at(path);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    chmod(file.c_str(), 0644);
  }

  bool rootOwner_ = false;
  std::string root_;
};

TEST_P(MarkersTest, StartupStateFromTheRestartMarker) {
  const std::string marker = at(kRestartRequiredPath);
  const std::string lock = at(kInstallLockPath);
  struct Case {
    const char* name;
    std::function<void()> prepare;  // runs after a valid marker was written
    std::int32_t expected;
  };
  // Copies content into the returned lambda, because it runs in the loop below, long after this
  // parameter is gone.
  auto text = [&](std::string content) { return [&, content] { install(kRestartRequiredPath, content); }; };
  // The UUID in field 3 may use either letter case, but the hex fields must be lower case. A
  // trailing TAB counts as a further, empty field and spoils the line. The 385-byte case is 384
  // characters plus the newline.
  const Case cases[] = {
      {"valid marker", [] {}, kInstallerRestartRequired},
      {"no files", [&] { stdfs::remove(marker); }, kInstallerClear},
      {"field 3 upper case", text(line("1B4E28BA-2FA1-11D2-883F-0016D3CCA427", "none", kHex, "none") + "\n"),
       kInstallerRestartRequired},
      {"field 5 upper case", text(line(kUUID, kHexUpper, "none", "none") + "\n"), kInstallerActive},
      {"field 6 upper case", text(line(kUUID, "none", kHexUpper, "none") + "\n"), kInstallerActive},
      {"field 7 upper case", text(line(kUUID, "none", "none", kHexUpper) + "\n"), kInstallerActive},
      {"field 5 63 digits", text(line(kUUID, std::string(63, 'a'), "none", "none") + "\n"),
       kInstallerActive},
      {"trailing TAB", text(line(kUUID, "none", kHex, "none") + "\t\n"), kInstallerActive},
      {"six fields", text("CORVALE_REBOOT_ACTIVATION\t1\t" + kUUID + "\treboot-only\tnone\tnone\n"),
       kInstallerActive},
      {"CRLF", text(line(kUUID, "none", kHex, "none") + "\r\n"), kInstallerActive},
      {"two lines", text(kValid + kValid), kInstallerActive},
      {"no newline", text(line(kUUID, "none", kHex, "none")), kInstallerActive},
      {"wrong field 1", text("CORVALE_REBOOT_ACTIVATIO\t1\t" + kUUID + "\treboot-only\tnone\tnone\tnone\n"),
       kInstallerActive},
      {"field 2 not 1", text("CORVALE_REBOOT_ACTIVATION\t2\t" + kUUID + "\treboot-only\tnone\tnone\tnone\n"),
       kInstallerActive},
      {"wrong field 4", text("CORVALE_REBOOT_ACTIVATION\t1\t" + kUUID + "\treboot\tnone\tnone\tnone\n"),
       kInstallerActive},
      {"bad UUID", text(line("1b4e28ba-2fa1-11d2-883f-0016d3cca42g", "none", kHex, "none") + "\n"),
       kInstallerActive},
      {"0 bytes", text(""), kInstallerActive},
      {"385 bytes", text(std::string(384, 'x') + "\n"), kInstallerActive},
      {"mode 0600", [&] { chmod(marker.c_str(), 0600); }, kInstallerActive},
      {"mode 0664", [&] { chmod(marker.c_str(), 0664); }, kInstallerActive},
      {"mode 04644", [&] { chmod(marker.c_str(), 04644); }, kInstallerActive},
      {"two links", [&] { stdfs::create_hard_link(marker, root_ + "/second"); }, kInstallerActive},
      {"wrong owner", [&] {
         // Root can give the file to another user. An ordinary user cannot, so the trusted user id
         // is shifted by one and the untouched file becomes the foreign one.
         if (rootOwner_) {
           ASSERT_EQ(chown(marker.c_str(), 4242, 0), 0);
         } else {
           setTrustedMarkerOwnerForTesting(getuid() + 1, getgid());
         }
       }, kInstallerActive},
      {"wrong group", [&] {
         if (rootOwner_) {
           // Keeps user 0 and changes the group alone, so the group check is what has to refuse
           // the file.
           ASSERT_EQ(chown(marker.c_str(), 0, 4242), 0);
         } else {
           setTrustedMarkerOwnerForTesting(getuid(), getgid() + 1);
         }
       }, kInstallerActive},
      {"symbolic link", [&] {
         // The link leads to the valid marker with its right mode and owner, so being a link is
         // the sole difference.
         stdfs::rename(marker, root_ + "/real");
         stdfs::create_symlink(root_ + "/real", marker);
       }, kInstallerActive},
      {"directory", [&] {
         stdfs::remove(marker);
         stdfs::create_directory(marker);
       }, kInstallerActive},
      {"FIFO", [&] {
         stdfs::remove(marker);
         // A plain open for reading would wait on this FIFO for a writer that does not come; the
         // answer must arrive without one.
         ASSERT_EQ(mkfifo(marker.c_str(), 0644), 0);
       }, kInstallerActive},
      {"run folder is a file", [&] {
         stdfs::remove_all(root_ + "/private/var/run");
         // Looking up a path below a plain file fails with ENOTDIR, not ENOENT, and must not be
         // mistaken for a missing file.
         std::ofstream(root_ + "/private/var/run") << "x";
       }, kInstallerActive},
      {"grows while read", [&] {
         setMarkerHookForTesting([&](MarkerStep step) {
           // Adds a byte after the size was taken, so what is read no longer agrees with the
           // earlier stat.
           if (step == MarkerStep::AfterMarkerStat) std::ofstream(marker, std::ios::app) << "x";
         });
       }, kInstallerActive},
      {"install lock file", [&] { std::ofstream(lock) << ""; }, kInstallerActive},
      {"install lock alone", [&] {
         stdfs::remove(marker);
         std::ofstream(lock) << "";
       }, kInstallerActive},
      {"install lock directory", [&] { stdfs::create_directory(lock); }, kInstallerActive},
      {"install lock dangling link", [&] { stdfs::create_symlink(root_ + "/nowhere", lock); },
       kInstallerActive},
      {"install lock between the checks", [&] {
         setMarkerHookForTesting([&](MarkerStep step) {
           // The lock appears after the first look and before the second. The marker is valid, so
           // without the second look the answer would be restart required.
           if (step == MarkerStep::BeforeSecondInstallLockCheck) std::ofstream(lock) << "";
         });
       }, kInstallerActive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before prepare, so each row starts from a valid marker and changes it from there.
    install(kRestartRequiredPath, kValid);
    c.prepare();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(installerStartupState(), c.expected);
    // The early hand-off is allowed in the clear state alone; a required restart blocks it just as
    // an active installer does.
    EXPECT_EQ(installerClearForEarlyHandoff(), c.expected == kInstallerClear);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // Back to a clean root for the next row.
    setMarkerHookForTesting({});
    trustOwn();
    // Removes the whole folder, since a row may have replaced it with a plain file or left a
    // marker with another owner or type in it.
    stdfs::remove_all(root_ + "/private/var/run");
    stdfs::remove_all(root_ + "/second");
    stdfs::remove_all(root_ + "/real");
    stdfs::remove_all(lock);
    stdfs::create_directories(root_ + "/private/var/run");
  }
}

TEST_P(MarkersTest, ConsentFileMatchesOnlyTheExactToken) {
  const std::string consent = at(kDirectRestoreConsentPath);
  const std::string token = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  // The same token with the letters folded. Unlike the marker's UUID field, the consent token has
  // to match in letter case too.
  std::string lower = token;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool expected;
  };
  auto text = [&](std::string content) { return [&, content] { install(kDirectRestoreConsentPath, content); }; };
  const Case cases[] = {
      {"exact", text(token + "\n"), true},
      {"other letter case", text(lower + "\n"), false},
      {"extra newline", text(token + "\n\n"), false},
      {"no newline", text(token), false},
      {"CRLF", text(token + "\r\n"), false},
      {"missing", [] {}, false},
      {"user-owned", [&] {
         install(kDirectRestoreConsentPath, token + "\n");
         // Root becomes the trusted owner, which makes a file of an ordinary test user foreign.
         // When the test itself runs as root the file would match, so it is given away below.
         resetTrustedMarkerOwnerForTesting();  // root's
         if (geteuid() == 0) {
           ASSERT_EQ(chown(consent.c_str(), 4242, 4242), 0);
         }
       }, false},
      {"mode 0600", [&] {
         install(kDirectRestoreConsentPath, token + "\n");
         chmod(consent.c_str(), 0600);
       }, false},
      {"symbolic link", [&] {
         install(kDirectRestoreConsentPath, token + "\n");
         stdfs::rename(consent, root_ + "/real");
         stdfs::create_symlink(root_ + "/real", consent);
       }, false},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(consent.c_str(), 0644), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No file is written beforehand here, unlike in the marker test. The "missing" case relies on
    // the removal at the end of the previous round.
    c.prepare();
    EXPECT_EQ(consentFileMatches(token), c.expected);
    trustOwn();
    stdfs::remove_all(consent);
    stdfs::remove_all(root_ + "/real");
  }
}

INSTANTIATE_TEST_SUITE_P(Owners, MarkersTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RootOwned" : "OwnUser"; });

TEST(MarkerFields, UUIDAndHexForms) {
  struct Case {
    std::string field;
    bool uuid, hexOrNone;
  };
  // No field passes both checks. The moved dash keeps the length at 36 and puts the first dash at
  // index 9 instead of 8, so a length check alone would let it through. 63 zeros and an f make a
  // valid 64-digit value.
  const Case cases[] = {
      {kUUID, true, false},
      {"1B4E28BA-2FA1-11D2-883F-0016D3CCA427", true, false},
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca42", false, false},    // 35
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca4277", false, false},  // 37
      {"1b4e28ba2-fa1-11d2-883f-0016d3cca427", false, false},   // dash moved
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca42g", false, false},
      {"none", false, true},
      {"None", false, false},
      {"", false, false},
      {kHex, false, true},
      {std::string(63, '0') + "f", false, true},
      {kHexUpper, false, false},
      {std::string(65, 'a'), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(markerUUID(c.field), c.uuid);
    EXPECT_EQ(markerHexOrNone(c.field), c.hexOrNone);
  }
}

}  // namespace
}  // namespace ostrel::app
