// Code signatures of bundles. A signed bundle carries
// Contents/_CodeSignature/CodeResources, an XML property list with the
// identifier, the team (absent: ad hoc), the SHA-256 of every file by relative
// path and the target text of every link, and Contents/_CodeSignature/CodeSignature,
// the signer's Ed25519 public key (32 bytes) followed by its signature over the
// manifest bytes (64 bytes); ad hoc bundles have no CodeSignature file.
// A signed link whose target is absolute or leads out of the bundle makes the
// signature invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Result.h"

namespace ostrel::desktop {

inline constexpr int kSignatureValid = 0;
inline constexpr int kSignatureUnsigned = -67062;
inline constexpr int kSignatureInvalid = -67061;

// What a bundle's signature says of itself, checked against its own key.
struct StaticSignature {
  bool found = false;  // the path exists
  std::optional<std::string> identifier;
  std::optional<std::string> teamId;  // absent for ad hoc signatures
  int status = kSignatureUnsigned;    // kSignatureValid, kSignatureUnsigned or kSignatureInvalid
};

// Accepts code signed by the trusted key for teamId with one of identifiers.
struct Requirement {
  std::vector<std::string> identifiers;
  std::string teamId;
};

// The SHA-256 of every signed file of a bundle, by its path relative to the bundle.
using SignedFiles = std::map<std::string, std::vector<std::uint8_t>>;

class CodeSignature {
 public:
  virtual ~CodeSignature() = default;
  virtual StaticSignature staticSignature(const std::string& bundlePath) = 0;
  // Strict: no extra, missing or changed file, signed by the trusted key,
  // team and identifier match. Ad hoc code satisfies no requirement.
  virtual bool satisfies(const std::string& bundlePath, const Requirement& requirement) = 0;
  // satisfies(), and then the files it checked, so a caller that reads them
  // later by path can tell whether it read what was checked; nullopt when not satisfied.
  virtual std::optional<SignedFiles> verifiedFiles(const std::string& bundlePath,
                                                   const Requirement& requirement) = 0;
  // satisfies() for the bundle whose executable is /proc/self/exe.
  virtual bool selfSatisfies(const Requirement& requirement) = 0;
};

// The SHA-256 of the whole regular file open at fd (read from offset 0);
// nullopt when it cannot be read.
std::optional<std::vector<std::uint8_t>> fileDigest(int fd);

// Whether every signed link (its path in the bundle, its target text) leads to
// a place inside the bundle, also through the other links, within 40 links on
// the way. Each link is resolved once; `steps`, when given, receives the
// number of target components walked, which never exceeds their total.
bool signedLinksStayInside(const std::map<std::string, std::string>& links, std::size_t* steps = nullptr);

// Verifies against trustedPublicKey (32 raw Ed25519 bytes).
std::shared_ptr<CodeSignature> makeCodeSignature(std::vector<std::uint8_t> trustedPublicKey);
// Verifies against the build's public key.
std::shared_ptr<CodeSignature> makeBuildCodeSignature();

// The build settings.
std::vector<std::uint8_t> buildPublicKey();
std::string buildTeamId();
Requirement ownProcessRequirement();           // com.quarrytone.corvale, optionally one more
Requirement canonicalApplicationRequirement();  // com.quarrytone.corvale
Requirement residentDriverRequirement();        // com.quarrytone.corvale.driver

// Signing, for the corvale-codesign tool and tests.
struct SigningKey {
  std::vector<std::uint8_t> privateKey;  // 32 raw bytes
  std::vector<std::uint8_t> publicKey;   // 32 raw bytes
};
std::optional<SigningKey> generateSigningKey();
// PEM (PKCS#8) private key files; the public key follows from the private one.
foundation::Result<void> writeSigningKey(const std::string& path, const SigningKey& key);
foundation::Result<SigningKey> readSigningKey(const std::string& path);
// Lowercase hex text of bytes, and back (nullopt when not hex).
std::string toHex(const std::vector<std::uint8_t>& bytes);
std::optional<std::vector<std::uint8_t>> fromHex(const std::string& text);

// True for a team identifier of 10 characters of A-Z and 0-9.
bool isValidTeamId(const std::string& team);

// Writes the manifest (and the signature when key is given; none: ad hoc).
// A team needs a key. The reason on failure.
foundation::Result<void> signBundle(const std::string& bundlePath, const std::string& identifier,
                                    const std::optional<std::string>& teamId, const SigningKey* key);

// A signature check whose answers tests set.
class FakeCodeSignature final : public CodeSignature {
 public:
  std::function<StaticSignature(const std::string&)> onStatic;
  std::function<bool(const std::string&, const Requirement&)> onSatisfies;
  std::function<std::optional<SignedFiles>(const std::string&, const Requirement&)> onVerifiedFiles;
  bool selfAnswer = false;

  StaticSignature staticSignature(const std::string& path) override {
    return onStatic ? onStatic(path) : StaticSignature{};
  }
  bool satisfies(const std::string& path, const Requirement& r) override {
    return onSatisfies && onSatisfies(path, r);
  }
  std::optional<SignedFiles> verifiedFiles(const std::string& path, const Requirement& r) override {
    return onVerifiedFiles ? onVerifiedFiles(path, r) : std::nullopt;
  }
  bool selfSatisfies(const Requirement&) override { return selfAnswer; }
};

}  // namespace ostrel::desktop
