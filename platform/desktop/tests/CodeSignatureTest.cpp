#include "platform/desktop/CodeSignature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "platform/desktop/tests/Fixtures.h"
#include "platform/foundation/Bundle.h"

namespace ostrel::desktop {
namespace {

namespace fsys = std::filesystem;
using testing::TempDir;
using testing::writeText;

constexpr const char* kIdentifier = "com.example.fixture";
constexpr const char* kTeam = "TEAM123456";

// A small bundle with nested files and a link.
std::string makeFixture(const std::string& folder) {
  std::string bundle = testing::makeBundle(folder, "Fixture", kIdentifier, "Tool");
  writeText(bundle + "/Contents/MacOS/Tool", "#!/bin/sh\nexit 0\n", 0755);
  writeText(bundle + "/Contents/Resources/a.txt", "alpha");
  writeText(bundle + "/Contents/Resources/sub/b.txt", "beta");
  fsys::create_symlink("a.txt", bundle + "/Contents/Resources/link");
  return bundle;
}

std::string signatureOf(const SigningKey& key, const std::string& message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.privateKey.data(), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t length = sizeof sig;
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
  EVP_DigestSign(ctx, sig, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return std::string(key.publicKey.begin(), key.publicKey.end()) + std::string(reinterpret_cast<char*>(sig), 64);
}

// Replaces the manifest with `manifest`, validly signed by key.
void forgeManifest(const std::string& bundle, const std::string& manifest, const SigningKey& key) {
  writeText(bundle + "/Contents/_CodeSignature/CodeResources", manifest);
  writeText(bundle + "/Contents/_CodeSignature/CodeSignature", signatureOf(key, manifest));
}

std::string manifestWithFile(const std::string& path) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>files</key><dict><key>" + path + "</key><data>" + std::string(43, 'A') + "=</data></dict>"
         "<key>identifier</key><string>com.example.fixture</string>"
         "<key>links</key><dict/><key>team</key><string>TEAM123456</string></dict></plist>\n";
}

class CodeSignatureTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto k = generateSigningKey();
    ASSERT_TRUE(k);
    key_ = *k;
    bundle_ = makeFixture(dir_->path());
    signature_ = makeCodeSignature(key_.publicKey);
  }
  void sign() {
    const auto done = signBundle(bundle_, kIdentifier, std::string(kTeam), &key_);
    ASSERT_TRUE(done) << done.error();
  }
  std::string at(const std::string& relative) const { return bundle_ + "/" + relative; }

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  SigningKey key_;
  std::string bundle_;
  std::shared_ptr<CodeSignature> signature_;
};

TEST_F(CodeSignatureTest, AnyChangeAfterSigningInvalidatesTheBundle) {
  struct Case {
    const char* name;
    std::function<void(CodeSignatureTest&)> change;
    int status;
  };
  const Case cases[] = {
      {"untouched", [](CodeSignatureTest&) {}, kSignatureValid},
      {"changed byte",
       [](CodeSignatureTest& t) { writeText(t.at("Contents/Resources/a.txt"), "alphA"); }, kSignatureInvalid},
      {"changed executable",
       [](CodeSignatureTest& t) { writeText(t.at("Contents/MacOS/Tool"), "#!/bin/sh\nexit 1\n", 0755); },
       kSignatureInvalid},
      {"added file", [](CodeSignatureTest& t) { writeText(t.at("Contents/Resources/extra"), ""); },
       kSignatureInvalid},
      {"added file beside the signature",
       [](CodeSignatureTest& t) { writeText(t.at("Contents/_CodeSignature/extra"), ""); }, kSignatureInvalid},
      {"added link",
       [](CodeSignatureTest& t) { fsys::create_symlink("a.txt", t.at("Contents/Resources/link2")); },
       kSignatureInvalid},
      {"removed file", [](CodeSignatureTest& t) { fsys::remove(t.at("Contents/Resources/sub/b.txt")); },
       kSignatureInvalid},
      {"file replaced by a link to the same bytes",
       [](CodeSignatureTest& t) {
         writeText(*t.dir_ / "outside.txt", "alpha");
         fsys::remove(t.at("Contents/Resources/a.txt"));
         fsys::create_symlink(*t.dir_ / "outside.txt", t.at("Contents/Resources/a.txt"));
       },
       kSignatureInvalid},
      {"folder replaced by a link to the same files",
       [](CodeSignatureTest& t) {
         fsys::rename(t.at("Contents/Resources/sub"), *t.dir_ / "sub");
         fsys::create_symlink(*t.dir_ / "sub", t.at("Contents/Resources/sub"));
       },
       kSignatureInvalid},
      {"link retargeted",
       [](CodeSignatureTest& t) {
         fsys::remove(t.at("Contents/Resources/link"));
         fsys::create_symlink("sub/b.txt", t.at("Contents/Resources/link"));
       },
       kSignatureInvalid},
      {"link replaced by its file",
       [](CodeSignatureTest& t) {
         fsys::remove(t.at("Contents/Resources/link"));
         writeText(t.at("Contents/Resources/link"), "alpha");
       },
       kSignatureInvalid},
      {"special file", [](CodeSignatureTest& t) { mkfifo(t.at("Contents/Resources/fifo").c_str(), 0600); },
       kSignatureInvalid},
      {"signature byte changed",
       [](CodeSignatureTest& t) {
         std::string blob = testing::readText(t.at("Contents/_CodeSignature/CodeSignature"));
         blob[40] ^= 1;
         writeText(t.at("Contents/_CodeSignature/CodeSignature"), blob);
       },
       kSignatureInvalid},
      {"signature removed", [](CodeSignatureTest& t) { fsys::remove(t.at("Contents/_CodeSignature/CodeSignature")); },
       kSignatureInvalid},
      {"manifest removed", [](CodeSignatureTest& t) { fsys::remove(t.at("Contents/_CodeSignature/CodeResources")); },
       kSignatureUnsigned},
      {"manifest is a link",
       [](CodeSignatureTest& t) {
         fsys::rename(t.at("Contents/_CodeSignature/CodeResources"), *t.dir_ / "CodeResources");
         fsys::create_symlink(*t.dir_ / "CodeResources", t.at("Contents/_CodeSignature/CodeResources"));
       },
       kSignatureInvalid},
      {"malformed manifest",
       [](CodeSignatureTest& t) { forgeManifest(t.bundle_, "<plist><dict><key>files", t.key_); }, kSignatureInvalid},
      {"manifest naming ..",
       [](CodeSignatureTest& t) { forgeManifest(t.bundle_, manifestWithFile("../outside.txt"), t.key_); },
       kSignatureInvalid},
      {"manifest naming an absolute path",
       [](CodeSignatureTest& t) { forgeManifest(t.bundle_, manifestWithFile("/etc/hostname"), t.key_); },
       kSignatureInvalid},
      {"manifest over the size cap",
       [](CodeSignatureTest& t) {
         std::string big = manifestWithFile("Contents/Resources/a.txt");
         big.insert(big.find("<plist"), std::string(17u << 20, ' '));
         forgeManifest(t.bundle_, big, t.key_);
       },
       kSignatureInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_ = std::make_unique<TempDir>();
    bundle_ = makeFixture(dir_->path());
    sign();
    c.change(*this);
    StaticSignature s = signature_->staticSignature(bundle_);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.status, c.status);
    if (c.status == kSignatureValid) {
      EXPECT_EQ(s.identifier, kIdentifier);
      EXPECT_EQ(s.teamId, kTeam);
    }
    EXPECT_EQ(signature_->satisfies(bundle_, {{kIdentifier}, kTeam}), c.status == kSignatureValid);
  }
}

// A link signed as it is still may not lead out of the bundle: its target is
// resolved against the link's folder, through the other signed links.
TEST_F(CodeSignatureTest, SignedLinksMustStayInsideTheBundle) {
  struct Case {
    const char* name;
    // Path in the bundle, target; "@" stands for the fixture's folder.
    std::vector<std::pair<const char*, std::string>> links;
    bool valid;
  };
  const Case cases[] = {
      {"folder outside, absolute", {{"Contents/Resources/Uninstaller", "@/outside"}}, false},
      {"folder outside, relative", {{"Contents/Resources/Uninstaller", "../../../outside"}}, false},
      {"absolute into the bundle itself", {{"Contents/Resources/abs", "@/Fixture.app/Contents"}}, false},
      {"out and back in", {{"Contents/Resources/l", "../../../Fixture.app/Contents/Info.plist"}}, false},
      {"through a folder, then out", {{"Contents/Resources/l", "sub/../../../../x"}}, false},
      {"a link's parent is outside", {{"Contents/Resources/top", "../.."}, {"Contents/Resources/esc", "top/.."}},
       false},
      {"sibling file", {{"Contents/Resources/l", "sub/b.txt"}}, true},
      {"the bundle folder", {{"Contents/Resources/top", "../.."}}, true},
      {"up and down", {{"Contents/Resources/sub/l", "../../MacOS/./Tool"}}, true},
      {"through another link", {{"Contents/Resources/top", "../.."}, {"Contents/Resources/l", "top/Contents"}},
       true},
      {"missing file inside", {{"Contents/Resources/l", "missing/thing"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_ = std::make_unique<TempDir>();
    bundle_ = makeFixture(dir_->path());
    fsys::create_directories(dir_->path() + "/outside/scripts");
    for (const auto& [path, target] : c.links) {
      fsys::create_symlink(target.starts_with("@") ? dir_->path() + target.substr(1) : target, at(path));
    }
    sign();
    const StaticSignature s = signature_->staticSignature(bundle_);
    EXPECT_EQ(s.status, c.valid ? kSignatureValid : kSignatureInvalid);
    EXPECT_EQ(signature_->satisfies(bundle_, {{kIdentifier}, kTeam}), c.valid);
  }
}

// links[folder/l0] = first, links[folder/l<i>] = l<i-1>: resolving l<n-1> follows n-1 links.
std::map<std::string, std::string> chain(const std::string& folder, int n, const std::string& first) {
  std::map<std::string, std::string> links{{folder + "/l0", first}};
  for (int i = 1; i < n; ++i) links[folder + "/l" + std::to_string(i)] = "l" + std::to_string(i - 1);
  return links;
}

std::map<std::string, std::string> merged(std::map<std::string, std::string> a,
                                          const std::map<std::string, std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST(SignedLinkChains, ShapesOfChains) {
  const struct {
    const char* name;
    std::map<std::string, std::string> links;
    bool inside;
  } cases[] = {
      {"a chain ending at a file", chain("Contents/c", 10, "../Info.plist"), true},
      {"a chain ending nowhere inside", chain("Contents/c", 10, "missing/thing"), true},
      {"the longest chain followed (40 links)", chain("Contents/c", 41, "x"), true},
      {"one link more", chain("Contents/c", 42, "x"), false},
      {"a chain leaving the bundle at its end", chain("Contents/c", 10, "../../.."), false},
      {"a chain through folders", {{"a/l", "../b/l"}, {"b/l", "../c/l"}, {"c/l", "x"}}, true},
      {"a chain through folders, then out", {{"a/l", "../b/l"}, {"b/l", "../c/l"}, {"c/l", "../.."}}, false},
      {"a loop", {{"a", "b"}, {"b", "a"}}, false},
      {"a link to itself", {{"C/x", "../C/x"}}, false},
      {"a loop entered from a chain", merged(chain("c", 5, "../loop/a"), {{"loop/a", "b"}, {"loop/b", "a"}}), false},
      {"through a link to the bundle folder", {{"C/R/top", "../.."}, {"C/R/l", "top/C/.."}}, true},
      {"through a link to the bundle folder, then up", {{"C/R/top", "../.."}, {"C/R/l", "top/C/../.."}}, false},
      {"up from a link's end to the bundle folder", {{"C/R/l", "../x/y"}, {"C/R/m", "l/../../.."}}, true},
      {"up from a link's end and out", {{"C/R/l", "../x/y"}, {"C/R/m", "l/../../../.."}}, false},
      {"a folder below a link's end", {{"C/top", ".."}, {"C/l", "top/C/R/deep/er/../.."}}, true},
      {"an absolute target in the chain", chain("c", 3, "/etc"), false},
      {"an empty target", {{"C/l", ""}}, false},
      {"no links", {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signedLinksStayInside(c.links), c.inside) << c.name;
  }
}

// Every link resolved once: 5,000 links, each through a chain of 40, walk each
// target's components once, not the chain again for each link.
TEST(SignedLinkChains, EachLinkIsResolvedOnce) {
  const struct {
    const char* name;
    std::map<std::string, std::string> links;
    bool inside;
  } cases[] = {
      {"many links into a long chain", chain("Contents/chain", 40, "end"), true},
      {"many links into a loop", {{"Contents/chain/l39", "loop"}, {"Contents/chain/loop", "l39"}}, false},
      {"many links into a chain leaving the bundle", chain("Contents/chain", 40, "../../.."), false},
  };
  for (auto c : cases) {
    for (int i = 0; i < 5000; ++i) c.links["Contents/many/m" + std::to_string(i)] = "../chain/l39";
    std::size_t components = 0;
    for (const auto& [path, target] : c.links) components += std::count(target.begin(), target.end(), '/') + 1;
    std::size_t steps = 0;
    EXPECT_EQ(signedLinksStayInside(c.links, &steps), c.inside) << c.name;
    EXPECT_LE(steps, components) << c.name;
    EXPECT_GT(steps, 0u) << c.name;
  }
}

TEST_F(CodeSignatureTest, RequirementsNeedTheTrustedKeyTeamAndIdentifier) {
  sign();
  auto otherKey = generateSigningKey();
  ASSERT_TRUE(otherKey);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> trusted;
    Requirement requirement;
    bool satisfied;
  };
  const Case cases[] = {
      {"match", key_.publicKey, {{kIdentifier}, kTeam}, true},
      {"one of two identifiers", key_.publicKey, {{"com.example.other", kIdentifier}, kTeam}, true},
      {"other key", otherKey->publicKey, {{kIdentifier}, kTeam}, false},
      {"no trusted key", {}, {{kIdentifier}, kTeam}, false},
      {"other team", key_.publicKey, {{kIdentifier}, "TEAM654321"}, false},
      {"no team", key_.publicKey, {{kIdentifier}, ""}, false},
      {"other identifier", key_.publicKey, {{"com.example.other"}, kTeam}, false},
      {"no identifier", key_.publicKey, {{}, kTeam}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(makeCodeSignature(c.trusted)->satisfies(bundle_, c.requirement), c.satisfied) << c.name;
  }
}

TEST_F(CodeSignatureTest, AdHocSignaturesAreValidButMeetNoRequirement) {
  const auto done = signBundle(bundle_, kIdentifier, std::nullopt, nullptr);
  ASSERT_TRUE(done) << done.error();
  StaticSignature s = signature_->staticSignature(bundle_);
  EXPECT_EQ(s.status, kSignatureValid);
  EXPECT_EQ(s.identifier, kIdentifier);
  EXPECT_FALSE(s.teamId);
  EXPECT_FALSE(signature_->satisfies(bundle_, {{kIdentifier}, kTeam}));
  EXPECT_FALSE(signature_->satisfies(bundle_, {{kIdentifier}, ""}));

  // Re-signing with a key after ad hoc, and ad hoc again, leaves no stale signature.
  sign();
  EXPECT_TRUE(signature_->satisfies(bundle_, {{kIdentifier}, kTeam}));
  const auto again = signBundle(bundle_, kIdentifier, std::nullopt, nullptr);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(signature_->staticSignature(bundle_).status, kSignatureValid);
  EXPECT_FALSE(fsys::exists(at("Contents/_CodeSignature/CodeSignature")));
}

TEST_F(CodeSignatureTest, MissingAndUnsignedPaths) {
  StaticSignature missing = signature_->staticSignature(*dir_ / "Nothing.app");
  EXPECT_FALSE(missing.found);
  EXPECT_FALSE(signature_->satisfies(*dir_ / "Nothing.app", {{kIdentifier}, kTeam}));
  StaticSignature unsigned_ = signature_->staticSignature(bundle_);
  EXPECT_TRUE(unsigned_.found);
  EXPECT_EQ(unsigned_.status, kSignatureUnsigned);
  EXPECT_FALSE(unsigned_.identifier);
}

TEST_F(CodeSignatureTest, SigningRefusesBadInput) {
  EXPECT_FALSE(signBundle(bundle_, "", std::string(kTeam), &key_));
  EXPECT_FALSE(signBundle(bundle_, kIdentifier, std::string("team"), &key_));
  EXPECT_FALSE(signBundle(bundle_, kIdentifier, std::string(kTeam), nullptr));
  EXPECT_FALSE(signBundle(*dir_ / "Nothing.app", kIdentifier, std::string(kTeam), &key_));
  mkfifo(at("Contents/fifo").c_str(), 0600);
  const auto refused = signBundle(bundle_, kIdentifier, std::string(kTeam), &key_);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

TEST_F(CodeSignatureTest, KeysSurviveTheirFiles) {
  const auto done = writeSigningKey(*dir_ / "key.pem", key_);
  ASSERT_TRUE(done) << done.error();
  struct stat st {};
  ASSERT_EQ(stat((*dir_ / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = readSigningKey(*dir_ / "key.pem");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->privateKey, key_.privateKey);
  EXPECT_EQ(read->publicKey, key_.publicKey);
  writeText(*dir_ / "bad.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_FALSE(readSigningKey(*dir_ / "bad.pem"));
  EXPECT_EQ(fromHex(toHex(key_.publicKey)), key_.publicKey);
  EXPECT_FALSE(fromHex("abc"));
  EXPECT_FALSE(fromHex("zz"));
}

TEST_F(CodeSignatureTest, TheToolSignsAndVerifies) {
  const std::string tool = CORVALE_TEST_CODESIGN;
  const std::string keyFile = *dir_ / "tool-key.pem";
  ASSERT_EQ(testing::runChild(tool, {"keygen", keyFile}), 0);
  EXPECT_NE(testing::runChild(tool, {"keygen", keyFile}), 0);  // never overwrites a key
  auto key = readSigningKey(keyFile);
  ASSERT_TRUE(key);
  const std::string publicKey = toHex(key->publicKey);
  EXPECT_NE(testing::runChild(tool, {"verify", bundle_}), 0);
  ASSERT_EQ(testing::runChild(tool, {"sign", bundle_, "--identifier", kIdentifier, "--team", kTeam, "--key", keyFile}), 0);
  EXPECT_EQ(testing::runChild(tool, {"verify", bundle_, "--identifier", kIdentifier, "--team", kTeam,
                                     "--public-key", publicKey}), 0);
  EXPECT_NE(testing::runChild(tool, {"verify", bundle_, "--identifier", "com.example.other", "--team", kTeam,
                                     "--public-key", publicKey}), 0);
  EXPECT_NE(testing::runChild(tool, {"verify", bundle_, "--identifier", kIdentifier, "--team", kTeam}), 0)
      << "the build's key did not sign this bundle";
  EXPECT_EQ(testing::runChild(tool, {"sign", bundle_}), 64);
}

// A program in a fixture bundle signed with the build's key checks itself.
TEST(CodeSignatureSelf, TheRunningProgramMeetsTheOwnProcessRequirement) {
  TempDir dir;
  std::string bundle = testing::makeBundle(dir.path(), "Probe", "com.quarrytone.corvale", "Probe", CORVALE_TEST_PROBE);
  writeText(bundle + "/Contents/Resources/en.lproj/Localizable.strings", "\"a\" = \"b\";\n");
  auto key = readSigningKey(CORVALE_TEST_SIGNING_KEY);
  ASSERT_TRUE(key) << key.error();
  ASSERT_EQ(key->publicKey, buildPublicKey());
  const auto done = signBundle(bundle, "com.quarrytone.corvale", buildTeamId(), &*key);
  ASSERT_TRUE(done) << done.error();
  const std::string probe = bundle + "/Contents/MacOS/Probe";
  EXPECT_EQ(testing::runChild(probe, {"self-satisfies"}), 0);

  // Outside a bundle, or with one changed resource byte, it does not.
  EXPECT_EQ(testing::runChild(CORVALE_TEST_PROBE, {"self-satisfies"}), 1);
  writeText(bundle + "/Contents/Resources/en.lproj/Localizable.strings", "\"a\" = \"c\";\n");
  EXPECT_EQ(testing::runChild(probe, {"self-satisfies"}), 1);
}

TEST(CodeSignatureSettings, BuildRequirementsNameTheBuildTeam) {
  EXPECT_EQ(buildPublicKey().size(), 32u);
  EXPECT_TRUE(isValidTeamId(buildTeamId()));
  Requirement own = ownProcessRequirement();
  ASSERT_FALSE(own.identifiers.empty());
  EXPECT_EQ(own.identifiers.front(), "com.quarrytone.corvale");
  EXPECT_EQ(own.teamId, buildTeamId());
  EXPECT_EQ(canonicalApplicationRequirement().identifiers, std::vector<std::string>{"com.quarrytone.corvale"});
  EXPECT_EQ(residentDriverRequirement().identifiers, std::vector<std::string>{"com.quarrytone.corvale.driver"});
}

// The bundle the build lays out carries its Info.plist and the build's signature.
TEST(BuiltBundle, CarriesItsInfoAndTheBuildSignature) {
  auto bundle = foundation::Bundle::atPath(CORVALE_TEST_BUNDLE_DIR);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->identifier(), "com.quarrytone.corvale");
  EXPECT_EQ(bundle->infoValue("CFBundleExecutable").asString(), "Corvale");
  EXPECT_FALSE(bundle->infoValue("CFBundleShortVersionString").asString().empty());
  EXPECT_FALSE(bundle->infoValue("CFBundleVersion").asString().empty());
  EXPECT_EQ(bundle->infoValue("CorvaleDevelopmentTestBuild").type(), cf::Type::Boolean);
  EXPECT_EQ(bundle->infoValue("CorvaleDevelopmentTestBuild").asBool(), false);
  std::string contract = bundle->infoValue("CorvaleExpectedDriverContractID").asString();
  EXPECT_EQ(contract.size(), 64u);
  EXPECT_EQ(contract.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(makeBuildCodeSignature()->satisfies(CORVALE_TEST_BUNDLE_DIR, canonicalApplicationRequirement()));
}

}  // namespace
}  // namespace ostrel::desktop
