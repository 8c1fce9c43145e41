// The signature line of fixture bundles signed with the desktop layer's signing.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include "diagnostics/internal/ReportFields.h"
#include "platform/desktop/CodeSignature.h"

namespace ostrel::diagnostics {
namespace {

// Builds small app bundles in a temporary directory and compares the line signature() returns for
// each with the expected text. The order is bundle(), then sign(), then any change to the files,
// because a change counts as tampering only after the signature exists. The second test uses no
// bundle on disk: a fake checker hands signature() fixed answers.
constexpr const char* kIdentifier = "com.quarrytone.corvale";
constexpr const char* kTeam = "QUARRYTONE";

void writeFile(const std::string& path, const std::string& bytes) {
  // The parent directories come first, since an ofstream does not create them.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are on file before a
  // later call signs or checks them. Truncating lets a second write replace the first.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char resolved[PATH_MAX];
    // Resolves symbolic links, so root_ holds the real path where /tmp is itself a link.
    const std::string base = ::realpath("/tmp", resolved) ? resolved : "/tmp";
    std::string pattern = base + "/corvale-signature-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the final directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    const auto key = desktop::generateSigningKey();
    ASSERT_TRUE(key);
    key_ = *key;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing out of the teardown.
    std::filesystem::remove_all(root_, ignored);
  }

  // <root>/<name>.app with an Info.plist, an executable and a resource.
  std::string bundle(const std::string& name) const {
    const std::string path = root_ + "/" + name + ".app";
    writeFile(path + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleExecutable</key><string>Corvale</string>"
              "<key>CFBundleIdentifier</key><string>com.quarrytone.corvale</string>"
              "</dict></plist>\n");
    writeFile(path + "/Contents/MacOS/Corvale", "#!/bin/sh\nexit 0\n");
    writeFile(path + "/Contents/Resources/en.lproj/Localizable.strings", "\"a\" = \"b\";\n");
    return path;
  }

  // Ad hoc signing passes no team and a null key; a team signature passes both.
  void sign(const std::string& path, const std::optional<std::string>& team,
            const desktop::SigningKey* key) {
    const auto done = desktop::signBundle(path, kIdentifier, team, key);
    ASSERT_TRUE(done) << done.error();
  }

  std::string root_;
  desktop::SigningKey key_;
};

TEST_F(SignatureTest, OneLinePerKindOfBundle) {
  const std::string unsignedBundle = bundle("Unsigned");
  const std::string adHoc = bundle("AdHoc");
  sign(adHoc, std::nullopt, nullptr);
  const std::string signedBundle = bundle("Signed");
  sign(signedBundle, std::string(kTeam), &key_);
  const std::string changed = bundle("Changed");
  sign(changed, std::string(kTeam), &key_);
  // Same length as the signed script, with only the exit digit changed from 0 to 1, so a
  // comparison of file sizes would not notice.
  writeFile(changed + "/Contents/MacOS/Corvale", "#!/bin/sh\nexit 1\n");
  const std::string changedAdHoc = bundle("ChangedAdHoc");
  sign(changedAdHoc, std::nullopt, nullptr);
  // The signed files stay untouched here; the extra resource alone must make the bundle INVALID.
  writeFile(changedAdHoc + "/Contents/Resources/extra.txt", "added later");

  // No path, an empty path and a path to nothing are separate inputs that share one answer.
  const struct {
    const char* name;
    std::optional<std::string> path;
    std::string expected;
  } cases[] = {
      {"no path", std::nullopt, "not found"},
      {"empty path", std::string(), "not found"},
      {"missing", root_ + "/Missing.app", "not found"},
      {"unsigned", unsignedBundle, "unsigned"},
      {"ad hoc", adHoc, "com.quarrytone.corvale, team none (ad hoc), valid"},
      {"signed", signedBundle, "com.quarrytone.corvale, team QUARRYTONE, valid"},
      {"changed after signing", changed, "com.quarrytone.corvale, team QUARRYTONE, INVALID"},
      {"ad hoc with a file added", changedAdHoc,
       "com.quarrytone.corvale, team none (ad hoc), INVALID"},
  };
  for (const auto& c : cases) EXPECT_EQ(signature(c.path), c.expected) << c.name;
}

// What a signature reports of itself is printed as is, missing parts as such.
TEST_F(SignatureTest, MissingPartsOfTheSigningInformation) {
  // The first answer carries an identifier, a team and a valid status, yet must read "not found":
  // absence outranks the rest.
  desktop::FakeCodeSignature checker;
  const struct {
    const char* name;
    desktop::StaticSignature answer;
    std::string expected;
  } cases[] = {
      {"nothing there",
       {false, std::string("x"), std::string("T"), desktop::kSignatureValid},
       "not found"},
      {"no signing information",
       {true, std::nullopt, std::nullopt, desktop::kSignatureUnsigned},
       "unsigned"},
      {"no identifier",
       {true, std::nullopt, std::string(kTeam), desktop::kSignatureInvalid},
       "?, team QUARRYTONE, INVALID"},
      {"another failure status",
       {true, std::string("id"), std::nullopt, -1},
       "id, team none (ad hoc), INVALID"},
  };
  for (const auto& c : cases) {
    // Capturing c by reference works because the callback is used within this iteration and
    // replaced in the next.
    checker.onStatic = [&c](const std::string&) { return c.answer; };
    EXPECT_EQ(signature(std::string("/some/Bundle.app"), checker), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::diagnostics
