// Packages for the tests, made by tools/make-update-package with throwaway keys.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "updates/Downloader.h"
#include "updates/tests/TestSupport.h"

namespace ostrel::updates::testing {

// Makes update packages in packages_, signed with a key pair made fresh for every test. The
// helpers that build a package name its source folder and its file after their name argument, so
// give each package in a test its own name.
class PackageFixture : public UpdateEnvironment {
 protected:
  void SetUp() override {
    UpdateEnvironment::SetUp();
    packages_ = root_ / "packages";
    std::filesystem::create_directories(packages_);
    key_ = (packages_ / "key.pem").string();
    otherKey_ = (packages_ / "other.pem").string();
    ASSERT_TRUE(shell("openssl genpkey -algorithm ed25519 -out " + key_ +
                      "; openssl genpkey -algorithm ed25519 -out " + otherKey_ + "; " +
                      MAKE_UPDATE_PACKAGE + " --public-key " + key_ + " > " +
                      (packages_ / "key.hex").string()));
    // The public key is read back as hex: 64 digits for the 32 bytes of an Ed25519 key. A failed
    // check here ends SetUp, and the test body does not run.
    std::ifstream(packages_ / "key.hex") >> publicKey_;
    ASSERT_EQ(publicKey_.size(), 64u);
  }

  static std::string info(const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pkg-info identifier=\"com.quarrytone.corvale.pkg\">"
           "<bundle id=\"com.quarrytone.corvale\" CFBundleVersion=\"" + version +
           "\" path=\"./Corvale.app\"/></pkg-info>\n";
  }

  // A package signed by `key` (the fixture's key when empty).
  std::string makePackage(const std::string& name, const std::string& topInfo,
                          const std::vector<std::pair<std::string, std::string>>& components = {},
                          const std::optional<std::string>& distribution = std::nullopt,
                          std::string key = {}) {
    const auto source = packages_ / (name + ".src");
    writeText(source / "PackageInfo", topInfo);
    std::string command = std::string(MAKE_UPDATE_PACKAGE) + " --key " +
                          (key.empty() ? key_ : key) + " --package-info " +
                          (source / "PackageInfo").string();
    // Each component gets its own PackageInfo in a subfolder of the source, so several can state
    // different builds in one package.
    for (const auto& [component, text] : components) {
      writeText(source / component / "PackageInfo", text);
      command += " --component " + component + " " + (source / component / "PackageInfo").string();
    }
    if (distribution) {
      writeText(source / "Distribution", *distribution);
      command += " --distribution " + (source / "Distribution").string();
    }
    const std::string out = (packages_ / (name + ".pkg")).string();
    // EXPECT and not ASSERT, which can stand only in functions returning void.
    EXPECT_TRUE(shell(command + " --out " + out)) << command;
    return out;
  }

  // Changes one bit of the byte and keeps the file's length, so 'a' (0x61) becomes 'A' (0x41). The
  // file is changed in place and the same path comes back. The second seek is needed: get() moved
  // on by one, and a stream must be repositioned between reading and writing.
  static std::string flipped(const std::string& path, std::streamoff at) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(at);
    char c = 0;
    file.get(c);
    file.seekp(at);
    file.put(static_cast<char>(c ^ 0x20));
    return path;
  }

  // A well-formed tar without a signature member.
  std::string plainTar(const std::string& name, const std::string& topInfo) {
    const auto stage = packages_ / (name + ".stage");
    writeText(stage / "PackageInfo", topInfo);
    writeText(stage / "Payload", "payload");
    const std::string out = (packages_ / (name + ".pkg")).string();
    EXPECT_TRUE(shell("tar --format=ustar -cf " + out + " -C " + stage.string() +
                      " PackageInfo Payload"));
    return out;
  }

  // Signed archives holding what tar must not follow or place outside.
  std::string signedArchive(const std::string& name, const std::string& tarOptions,
                            const std::string& members) {
    const auto stage = packages_ / (name + ".stage");
    std::filesystem::create_directories(stage);
    writeText(stage / "Signature", std::string(64, '\0'));
    writeText(stage / "x/PackageInfo", info("150"));
    // The file outside names build 150, so code that followed the link would find a version it
    // could accept.
    writeText(root_ / "outside/PackageInfo", info("150"));
    std::error_code ignored;
    std::filesystem::create_symlink(root_ / "outside/PackageInfo", stage / "PackageInfo", ignored);
    const std::string out = (packages_ / (name + ".pkg")).string();
    // Packs first and signs afterwards, since the signature has to match the finished archive; the
    // 64 zero bytes only hold its place until then.
    EXPECT_TRUE(shell("tar --format=ustar " + tarOptions + " -cf " + out + " -C " +
                      stage.string() + " Signature " + members + "; " + MAKE_UPDATE_PACKAGE +
                      " --key " + key_ + " --resign " + out));
    return out;
  }
  std::string linkedPackage() { return signedArchive("linked", "", "PackageInfo"); }
  // -P keeps tar from stripping the leading ../ of the member name, and the transform turns
  // x/PackageInfo into a path that climbs out and ends in escaped/PackageInfo.
  std::string escapingPackage() {
    return signedArchive("escaping",
                         "-P --transform 's,^x/,../../../../../../../escaped/,'", "x/PackageInfo");
  }

  std::filesystem::path packages_;
  std::string key_;
  std::string otherKey_;
  std::string publicKey_;
};

}  // namespace ostrel::updates::testing
