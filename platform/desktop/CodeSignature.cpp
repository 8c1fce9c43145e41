/*
 * Signs bundle folders and checks such signatures. Both directions use walk() to build a Tree that
 * maps each relative path to a file's SHA-256 or a link's target. signBundle() writes the tree as
 * a property-list manifest and, given a key, a second file with the public key and an Ed25519
 * signature over the manifest's exact bytes. verify() checks the manifest first, then walks the
 * folder again and compares the two trees; meets() then matches the result with a caller's key and
 * requirement. LinkResolver works on paths and targets alone, without touching the disk.
 */
#include "platform/desktop/CodeSignature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include "platform/cf/PropertyList.h"
#include "platform/cf/Value.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/Files.h"

namespace ostrel::desktop {
namespace {

constexpr const char* kSignatureFolder = "Contents/_CodeSignature";
constexpr const char* kManifestPath = "Contents/_CodeSignature/CodeResources";
constexpr const char* kSignaturePath = "Contents/_CodeSignature/CodeSignature";
constexpr std::size_t kManifestCap = 16u << 20;
constexpr std::size_t kMaxEntries = 200000;
// The bundle folder is depth 0 and walk() holds a descriptor open per level, so this bounds both
// the recursion and the open descriptors.
constexpr int kMaxDepth = 64;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

// Owns the key. EVP_PKEY_free accepts null, so a failed creation needs no special handling.
struct EvpKey {
  EVP_PKEY* key = nullptr;
  ~EvpKey() { EVP_PKEY_free(key); }
};

// One entry of a bundle: a file's SHA-256 or a link's target text.
struct Entry {
  // Only the fields for the entry's kind are filled and the others stay empty, so the defaulted
  // comparison covers kind and contents together.
  bool link = false;
  cf::Bytes hash;
  std::string target;
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

// Fetched once: an implicit fetch on every digest costs more than hashing a small file.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Reads on from the file's offset, or from offset 0 (pread) when fromStart.
bool hashFd(int fd, cf::Bytes& out, bool fromStart = false) {
  if (!sha256()) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  bool ok = EVP_DigestInit_ex(ctx, sha256(), nullptr) == 1;
  unsigned char buffer[1 << 14];
  off_t offset = 0;
  while (ok) {
    ssize_t n = fromStart ? fs::files().pread(fd, buffer, sizeof buffer, offset)
                          : fs::files().read(fd, buffer, sizeof buffer);
    // An interrupted read is tried again; offset has not moved yet, so no byte is skipped or
    // hashed twice.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Zero is the end of the file and leaves ok set; an error has cleared it on the line before.
    if (n <= 0) break;
    // Only pread uses this offset; read() moves the descriptor's own.
    offset += n;
    ok = EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(n)) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (ok) out.assign(digest, digest + length);
  return ok;
}

// Neither file can be listed in the manifest: it cannot hold its own hash, and the signature is
// computed from it afterwards. walk() skips both and parseManifest() refuses both.
bool isSignatureFile(const std::string& path) { return path == kManifestPath || path == kSignaturePath; }

// Walks a folder without following links (every open is relative and
// O_NOFOLLOW), so nothing outside the bundle is read.
bool walk(int dirfd, const std::string& prefix, int depth, Tree& tree, std::string* error) {
  if (depth > kMaxDepth) {
    if (error) *error = "folders nested too deep";
    return false;
  }
  fs::Files& calls = fs::files();
  bool ok = true;
  // The callback returns true to go on and false to stop the listing; ok carries the failure out
  // of the lambda.
  const bool listed = calls.listAt(dirfd, [&](const char* entry) {
    std::string name = entry;
    if (name == "." || name == "..") return true;
    std::string path = prefix + name;
    if (isSignatureFile(path)) return true;
    // The tree is shared by all levels of the recursion, so the limit counts files and links of
    // the whole bundle, not of one folder.
    if (tree.size() >= kMaxEntries) {
      if (error) *error = "too many files";
      ok = false;
      return false;
    }
    struct stat st {};
    if (calls.statAt(dirfd, name.c_str(), &st) != 0) {
      ok = false;
      return false;
    }
    // A folder gets no entry of its own; what it holds is keyed by the full relative path, such as
    // Contents/MacOS/tool.
    if (S_ISDIR(st.st_mode)) {
      fs::Descriptor sub(calls.openAt(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
      ok = sub.valid() && walk(sub.get(), path + "/", depth + 1, tree, error);
    } else if (S_ISREG(st.st_mode)) {
      // The entry may have changed since statAt. O_NONBLOCK keeps the open from hanging on a FIFO,
      // and the fstat below checks the type of what was really opened.
      fs::Descriptor file(calls.openAt(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0));
      struct stat fst {};
      Entry e;
      ok = file.valid() && calls.fstat(file.get(), &fst) == 0 && S_ISREG(fst.st_mode) &&
           hashFd(file.get(), e.hash);
      if (ok) tree[path] = std::move(e);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
      ssize_t n = calls.readLinkAt(dirfd, name.c_str(), target.data(), target.size());
      // readlink adds no terminator and cuts long targets silently, so a result that fills the
      // whole buffer counts as a failure.
      ok = n >= 0 && static_cast<std::size_t>(n) < target.size();
      if (ok) {
        target.resize(static_cast<std::size_t>(n));
        tree[path] = Entry{true, {}, std::move(target)};
      }
    } else {
      if (error) *error = "special file " + path;
      ok = false;
    }
    // The innermost level sets the message first; the outer levels find it filled and leave it, so
    // the text names the entry that failed and not its parent folder.
    if (!ok && error && error->empty()) *error = "cannot read " + path;
    return ok;
  }) == 0;
  return listed && ok;
}

// Opens a file below the bundle folder without following any link.
int openInside(int rootfd, const std::string& relative, int* openErrno) {
  fs::Descriptor file = fs::openWithoutLinks(rootfd, relative, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  // The errno goes to the caller because verify() tells a missing manifest from one that could not
  // be opened.
  if (!file.valid()) {
    *openErrno = errno;
    return -1;
  }
  if (fs::files().fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *openErrno = EINVAL;
    return -1;
  }
  // Ownership passes to the caller, which has to wrap or close the descriptor.
  return file.release();
}

// Accepts paths of the shape walk() produces: non-empty parts joined by single slashes. "a/b"
// passes; "/a", "a//b", "a/" and "a/../b" do not.
bool isSafeRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

constexpr int kMaxHops = 40;

// Checks that every signed link resolves to a place inside the bundle: its
// target is relative, and every ".." stays below the bundle folder, also after
// the links the way passes through are replaced by their targets (as the
// system would resolve them). Each link is resolved once and its end kept, so
// a check costs one step per target component however the links chain. A walk
// stands on a trie of the links' paths: at a folder of it, plus how many
// components below that folder, where no link lies.
class LinkResolver {
 public:
  LinkResolver() { nodes_.emplace_back(); }

  // Both strings must outlive the resolver.
  void add(const std::string& path, const std::string& target) {
    // Goes down the trie one path part at a time and creates the nodes that are missing. With an
    // empty trie, "a/b" makes node 1 for a and node 2 for b, and the target is set on node 2.
    int node = 0;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = path.find('/', start);
      const std::size_t end = slash == std::string::npos ? path.size() : slash;
      // The part is a view into path and becomes a key of children_, which is why the caller's
      // string has to stay alive.
      const std::string_view part(path.data() + start, end - start);
      // nodes_.size() is read before the node is appended, so the stored index is the one the new
      // node gets.
      const auto [it, added] =
          children_.try_emplace(std::pair(node, part), static_cast<int>(nodes_.size()));
      if (added) nodes_.emplace_back().parent = node;
      node = it->second;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    nodes_[static_cast<std::size_t>(node)].target = &target;
  }

  // Links resolved on the way to another one are skipped here, and nodes without a target are only
  // folders on the way to a link.
  bool allInside() {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].target && nodes_[i].state == State::Unresolved && !resolve(static_cast<int>(i), 0))
        return false;
    }
    return true;
  }

  // Counts the target components handled so far by all resolve() calls, which shows the cost of a
  // check.
  std::size_t steps() const { return steps_; }

 private:
  // Resolving marks the links of the chain being followed right now; meeting one of them again
  // means a loop.
  enum class State { Unresolved, Resolving, Resolved };
  // A position inside the bundle. If a/b is the only link, the place a/x/y is the node of a with
  // below = 2.
  struct Place {
    int node = 0;
    std::size_t below = 0;
  };
  struct Node {
    int parent = -1;
    const std::string* target = nullptr;  // set for a link
    State state = State::Unresolved;
    Place place;   // where the link leads, once resolved
    int hops = 0;  // the links followed on the way there
  };

  // Resolves the link at `link`, with `depth` links waiting for it. False when
  // its target is absolute or empty, or the way leaves the bundle, loops or
  // follows more than kMaxHops links; one such link fails the whole check.
  bool resolve(int link, int depth) {
    // This reference stays valid through the recursion because nodes_ grows only in add(), never
    // while links are resolved.
    Node& self = nodes_[static_cast<std::size_t>(link)];
    const std::string& target = *self.target;
    if (target.empty() || target.front() == '/') return false;
    self.state = State::Resolving;
    // A target is read relative to the folder that holds the link, so the walk starts at the
    // link's parent and not at the link.
    Place at{self.parent, 0};
    int hops = 0;
    std::size_t start = 0;
    for (;;) {
      ++steps_;
      const std::size_t slash = target.find('/', start);
      const std::size_t end = slash == std::string::npos ? target.size() : slash;
      const std::string_view part(target.data() + start, end - start);
      // Steps below the trie are undone first, then the walk climbs to the parent node; at node 0
      // there is nothing left to climb. For a link a/b, the target "../c" goes from a to the
      // bundle folder and then to c, which is inside; "../../c" fails at the second "..".
      if (part == "..") {
        if (at.below > 0) {
          --at.below;
        } else if (at.node == 0) {
          return false;
        } else {
          at.node = nodes_[static_cast<std::size_t>(at.node)].parent;
        }
      } else if (!part.empty() && part != ".") {
        // Below the trie no link can lie, so there is nothing to look up; searching with at.node
        // there would find children of the wrong folder.
        const auto it = at.below > 0 ? children_.end() : children_.find(std::pair(at.node, part));
        if (it == children_.end()) {
          // Whether the name exists does not matter here, only how deep the walk stands.
          ++at.below;
        } else if (Node& next = nodes_[static_cast<std::size_t>(it->second)]; !next.target) {
          at.node = it->second;
        } else {
          if (next.state == State::Resolving) return false;  // a loop
          // Deeper than kMaxHops waiting links, the first of them follows too many.
          if (next.state == State::Unresolved && (depth >= kMaxHops || !resolve(it->second, depth + 1)))
            return false;
          // Counts the link itself plus those on its own way. With a -> b and b -> c, where c is
          // no link, b has 0 hops and a has 1.
          hops += 1 + next.hops;
          if (hops > kMaxHops) return false;
          // Going on from the link's end makes a following ".." leave the target's folder, not the
          // folder the link lies in.
          at = next.place;
        }
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // The place and hops are kept, so later links that pass through this one use the result
    // instead of walking its target again.
    self.state = State::Resolved;
    self.place = at;
    self.hops = hops;
    return true;
  }

  std::vector<Node> nodes_;  // [0]: the bundle folder
  std::map<std::pair<int, std::string_view>, int> children_;  // (folder, name) -> node
  std::size_t steps_ = 0;
};

bool linksStayInside(const Tree& tree) {
  LinkResolver resolver;
  for (const auto& [path, entry] : tree)
    if (entry.link) resolver.add(path, entry.target);
  return resolver.allInside();
}

// Refuses control characters, space and DEL. Bytes from 0x80 up pass, so names in UTF-8 are
// allowed; the limit of 255 counts bytes, not characters.
bool isValidIdentifier(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > 255) return false;
  for (unsigned char c : identifier)
    if (c < 0x21 || c == 0x7f) return false;
  return true;
}

struct Manifest {
  std::string identifier;
  std::optional<std::string> team;
  Tree tree;
};

std::optional<Manifest> parseManifest(const std::string& bytes) {
  auto value = cf::plist::read(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!value || value->type() != cf::Type::Dictionary) return std::nullopt;
  const auto& dict = value->asDictionary();
  Manifest m;
  for (const auto& [key, v] : dict) {
    if (key == "identifier" && v.type() == cf::Type::String) {
      m.identifier = v.asString();
    } else if (key == "team" && v.type() == cf::Type::String) {
      m.team = v.asString();
    } else if (key == "files" && v.type() == cf::Type::Dictionary) {
      for (const auto& [path, hash] : v.asDictionary()) {
        // 32 bytes is the length of a SHA-256 digest; another length could never equal what
        // hashFd() computes.
        if (hash.type() != cf::Type::Data || hash.asData().size() != 32) return std::nullopt;
        if (!isSafeRelativePath(path) || isSignatureFile(path)) return std::nullopt;
        m.tree[path] = Entry{false, hash.asData(), {}};
      }
    } else if (key == "links" && v.type() == cf::Type::Dictionary) {
      for (const auto& [path, target] : v.asDictionary()) {
        if (target.type() != cf::Type::String) return std::nullopt;
        if (!isSafeRelativePath(path) || isSignatureFile(path)) return std::nullopt;
        // emplace leaves an existing entry alone and reports it, so a path already listed as a
        // file refuses the manifest.
        if (!m.tree.emplace(path, Entry{true, {}, target.asString()}).second) return std::nullopt;
      }
    } else {
      // An unknown key, or a known one of the wrong type, refuses the whole manifest instead of
      // being ignored.
      return std::nullopt;
    }
  }
  // A manifest with no identifier leaves the string empty, which isValidIdentifier() refuses. The
  // team may be absent, but not malformed.
  if (!isValidIdentifier(m.identifier) || (m.team && !isValidTeamId(*m.team))) return std::nullopt;
  return m;
}

std::string manifestBytes(const std::string& identifier, const std::optional<std::string>& team,
                          const Tree& tree) {
  cf::Dictionary files, links;
  for (const auto& [path, e] : tree) {
    if (e.link)
      links[path] = cf::Value::string(e.target);
    else
      files[path] = cf::Value::data(e.hash);
  }
  cf::Dictionary dict;
  dict["identifier"] = cf::Value::string(identifier);
  if (team) dict["team"] = cf::Value::string(*team);
  dict["files"] = cf::Value::dictionary(std::move(files));
  dict["links"] = cf::Value::dictionary(std::move(links));
  // A failed encoding becomes an empty string, which signBundle() reports as an error.
  return cf::plist::writeXml(cf::Value::dictionary(std::move(dict))).valueOr(std::string());
}

// The signature pointer must lead to kSignatureSize readable bytes; the caller checks the blob's
// length before passing it.
bool verifyEd25519(const cf::Bytes& publicKey, const std::string& message, const std::uint8_t* signature) {
  EvpKey key;
  key.key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
  if (!key.key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named, and the message has to be passed whole in
  // a single call.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.key) == 1 &&
            EVP_DigestVerify(ctx, signature, kSignatureSize,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

struct Verified {
  StaticSignature signature;
  cf::Bytes signerKey;  // empty for ad hoc
  Tree tree;
};

Verified verify(const std::string& bundlePath) {
  Verified out;
  StaticSignature& s = out.signature;
  struct stat st {};
  if (bundlePath.empty() || fs::files().stat(bundlePath.c_str(), &st) != 0) return out;
  s.found = true;
  fs::Descriptor root(fs::files().open(bundlePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return out;
  int err = 0;
  fs::Descriptor manifestFd(openInside(root.get(), kManifestPath, &err));
  if (manifestFd.get() < 0) {
    // No manifest at all means unsigned. Any other failure, such as a manifest that is not a
    // regular file, means invalid.
    s.status = err == ENOENT || err == ENOTDIR ? kSignatureUnsigned : kSignatureInvalid;
    return out;
  }
  // Invalid stands from here until the last check has passed, so each early return below reports
  // it without setting it.
  s.status = kSignatureInvalid;
  std::string bytes;
  if (!fs::readAll(manifestFd.get(), bytes, kManifestCap)) return out;
  auto manifest = parseManifest(bytes);
  if (!manifest) return out;

  fs::Descriptor signatureFd(openInside(root.get(), kSignaturePath, &err));
  // A team requires a blob of exactly 32 + 64 = 96 bytes: first the public key, then the
  // signature.
  if (manifest->team) {
    std::string blob;
    if (signatureFd.get() < 0 || !fs::readAll(signatureFd.get(), blob, kKeySize + kSignatureSize) ||
        blob.size() != kKeySize + kSignatureSize)
      return out;
    out.signerKey.assign(blob.begin(), blob.begin() + kKeySize);
    // The key comes from the bundle itself, so success shows only that the manifest matches this
    // key. Whether it is the expected signer is decided in meets().
    if (!verifyEd25519(out.signerKey, bytes, reinterpret_cast<const std::uint8_t*>(blob.data()) + kKeySize))
      return out;
  } else if (signatureFd.get() >= 0 || err != ENOENT) {
    return out;  // a signature without a team, or one we cannot tell apart
  }

  // The manifest is authentic from here on: its identity is reported even when
  // the files no longer match it, as the support report shows changed bundles.
  s.identifier = manifest->identifier;
  s.teamId = manifest->team;
  Tree tree;
  // Comparing whole trees finds changed, missing and added files and links alike.
  if (!walk(root.get(), "", 0, tree, nullptr) || tree != manifest->tree) return out;
  // A signed link must not lead the signed bundle's users out of it.
  if (!linksStayInside(tree)) return out;
  s.status = kSignatureValid;
  // The tree is handed out only together with the valid status; on the other paths it stays empty.
  out.tree = std::move(manifest->tree);
  return out;
}

// An ad hoc bundle has no team and so never meets a requirement, even when its status is valid. A
// requirement with no identifiers is met by nothing.
bool meets(const Verified& v, const cf::Bytes& trustedKey, const Requirement& requirement) {
  const StaticSignature& s = v.signature;
  if (s.status != kSignatureValid || !s.teamId || !s.identifier) return false;
  // The length check comes first so that an empty configured key cannot equal the empty signerKey
  // of an ad hoc bundle.
  if (trustedKey.size() != kKeySize || v.signerKey != trustedKey) return false;
  if (requirement.teamId.empty() || *s.teamId != requirement.teamId) return false;
  for (const std::string& id : requirement.identifiers)
    if (id == *s.identifier) return true;
  return false;
}

class Ed25519CodeSignature final : public CodeSignature {
 public:
  explicit Ed25519CodeSignature(std::vector<std::uint8_t> key) : key_(std::move(key)) {}

  StaticSignature staticSignature(const std::string& bundlePath) override {
    return verify(bundlePath).signature;
  }

  bool satisfies(const std::string& bundlePath, const Requirement& requirement) override {
    return meets(verify(bundlePath), key_, requirement);
  }

  std::optional<SignedFiles> verifiedFiles(const std::string& bundlePath, const Requirement& requirement) override {
    Verified v = verify(bundlePath);
    if (!meets(v, key_, requirement)) return std::nullopt;
    SignedFiles files;
    // Links are left out, so the result holds regular files only, each with the hash from the
    // signed manifest.
    for (auto& [path, entry] : v.tree)
      if (!entry.link) files.emplace(path, std::move(entry.hash));
    return files;
  }

  bool selfSatisfies(const Requirement& requirement) override {
    std::string exe(static_cast<std::size_t>(PATH_MAX), '\0');
    ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= exe.size()) return false;
    exe.resize(static_cast<std::size_t>(n));
    // <bundle>/Contents/MacOS/<exe>
    std::size_t a = exe.rfind('/');
    // 15 is the length of "/Contents/MacOS". For /opt/X/Contents/MacOS/x the last slash is at 21,
    // so the bundle is the first 6 characters, /opt/X, and relative becomes Contents/MacOS/x, the
    // form of the tree's keys.
    if (a == std::string::npos || a < 15 || exe.compare(a - 15, 15, "/Contents/MacOS") != 0) return false;
    std::string bundle = exe.substr(0, a - 15);
    std::string relative = exe.substr(bundle.size() + 1);
    Verified v = verify(bundle);
    if (!meets(v, key_, requirement)) return false;
    // The running image, not only the file now at its path, must be the signed one.
    auto it = v.tree.find(relative);
    cf::Bytes running;
    // /proc/self/exe opens the image being executed, even when another file has since taken its
    // path.
    fs::Descriptor self(fs::files().open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    return it != v.tree.end() && !it->second.link && self.valid() && hashFd(self.get(), running) &&
           running == it->second.hash;
  }

 private:
  std::vector<std::uint8_t> key_;
};

EVP_PKEY* privateKeyOf(const SigningKey& key) {
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.privateKey.data(), key.privateKey.size());
}

// Borrows pkey and does not free it. Null is accepted, so callers can pass on the result of a
// failed creation unchecked.
std::optional<SigningKey> keyFrom(EVP_PKEY* pkey) {
  if (!pkey || EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) return std::nullopt;
  SigningKey key;
  key.privateKey.resize(kKeySize);
  key.publicKey.resize(kKeySize);
  // The lengths are in-out: they go in as the buffer sizes and come back as the bytes written,
  // hence the comparison afterwards.
  std::size_t privateLength = kKeySize, publicLength = kKeySize;
  if (EVP_PKEY_get_raw_private_key(pkey, key.privateKey.data(), &privateLength) != 1 ||
      EVP_PKEY_get_raw_public_key(pkey, key.publicKey.data(), &publicLength) != 1 ||
      privateLength != kKeySize || publicLength != kKeySize)
    return std::nullopt;
  return key;
}

}  // namespace

std::shared_ptr<CodeSignature> makeCodeSignature(std::vector<std::uint8_t> trustedPublicKey) {
  return std::make_shared<Ed25519CodeSignature>(std::move(trustedPublicKey));
}

std::optional<std::vector<std::uint8_t>> fileDigest(int fd) {
  cf::Bytes digest;
  // Reading from the start with pread makes the result independent of the descriptor's offset and
  // leaves that offset unmoved for the caller.
  if (!hashFd(fd, digest, true)) return std::nullopt;
  return digest;
}

bool signedLinksStayInside(const std::map<std::string, std::string>& links, std::size_t* steps) {
  LinkResolver resolver;
  for (const auto& [path, target] : links) resolver.add(path, target);
  const bool inside = resolver.allInside();
  if (steps) *steps = resolver.steps();
  return inside;
}

std::shared_ptr<CodeSignature> makeBuildCodeSignature() { return makeCodeSignature(buildPublicKey()); }

std::optional<SigningKey> generateSigningKey() {
  EvpKey key;
  key.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  return keyFrom(key.key);
}

foundation::Result<void> writeSigningKey(const std::string& path, const SigningKey& key) {
  EvpKey pkey;
  pkey.key = privateKeyOf(key);
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher or passphrase is given, so the PEM text holds the private key unencrypted; the file
  // is therefore written with mode 0600.
  bool ok = pkey.key && bio && PEM_write_bio_PrivateKey(bio, pkey.key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::string pem;
  if (ok) {
    char* data = nullptr;
    // The data still belongs to the BIO, so it has to be copied before BIO_free.
    long length = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(length));
  }
  BIO_free(bio);
  if (!ok) return foundation::Result<void>::failure("could not encode the key");
  return fs::replaceFileAtomically(path, pem, 0600);
}

foundation::Result<SigningKey> readSigningKey(const std::string& path) {
  const auto read = fs::readFile(path, 1 << 16);
  if (!read) return foundation::Result<SigningKey>::failure("cannot read " + path);
  const std::string& pem = *read;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EvpKey pkey;
  if (bio) pkey.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  auto key = keyFrom(pkey.key);
  if (!key) return foundation::Result<SigningKey>::failure(path + " is not an Ed25519 private key");
  return *key;
}

std::string toHex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // The high half comes first: 0xa5 gives "a5".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Reads both letter cases, two digits to a byte: "A5" gives 10 << 4 | 5 = 165. An empty text gives
// an empty vector, not a failure.
std::optional<std::vector<std::uint8_t>> fromHex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

bool isValidTeamId(const std::string& team) {
  if (team.size() != 10) return false;
  for (char c : team)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

foundation::Result<void> signBundle(const std::string& bundlePath, const std::string& identifier,
                                    const std::optional<std::string>& teamId, const SigningKey* key) {
  auto fail = [](std::string why) { return foundation::Result<void>::failure(std::move(why)); };
  if (!isValidIdentifier(identifier)) return fail("invalid identifier");
  if (teamId && !isValidTeamId(*teamId)) return fail("the team must be 10 characters of A-Z and 0-9");
  // Team and key come together or not at all, which leaves the two forms verify() accepts: signed
  // with a team, or ad hoc with neither.
  if (teamId && !key) return fail("a team needs a signing key");
  if (key && !teamId) return fail("a signing key needs a team");
  fs::Files& calls = fs::files();
  fs::Descriptor root(calls.open(bundlePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return fail(bundlePath + " is not a folder");
  Tree tree;
  std::string walkError;
  // The tree is read before anything is written, and walk() skips the signature files, so signing
  // an unchanged bundle again yields the same tree.
  if (!walk(root.get(), "", 0, tree, &walkError)) return fail(walkError.empty() ? "cannot read the bundle" : walkError);
  std::string manifest = manifestBytes(identifier, teamId, tree);
  if (manifest.empty()) return fail("cannot encode the manifest");

  std::string folder = bundlePath + "/" + kSignatureFolder;
  if ((calls.mkdir((bundlePath + "/Contents").c_str(), 0755) != 0 && errno != EEXIST) ||
      (calls.mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST))
    return fail("cannot create " + folder + ": " + std::strerror(errno));
  struct stat st {};
  // mkdir reports EEXIST for a file or a link of that name too; lstat does not follow a link, so
  // only a real folder gets through.
  if (calls.lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(folder + " is not a folder");

  std::string blob;
  // The signature covers the very bytes written below. verify() checks the file's raw bytes and
  // does not encode them again, so the manifest must not be changed in between.
  if (key) {
    EvpKey pkey;
    pkey.key = privateKeyOf(*key);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char signature[kSignatureSize];
    std::size_t length = sizeof signature;
    bool ok = pkey.key && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey.key) == 1 &&
              EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(manifest.data()),
                             manifest.size()) == 1 &&
              length == kSignatureSize;
    EVP_MD_CTX_free(ctx);
    if (!ok) return fail("signing failed");
    // The public half is derived from the private key instead of being taken from key->publicKey,
    // so the blob's key and signature belong together.
    auto publicKey = keyFrom(pkey.key);
    if (!publicKey) return fail("signing failed");
    blob.assign(publicKey->publicKey.begin(), publicKey->publicKey.end());
    blob.append(reinterpret_cast<const char*>(signature), kSignatureSize);
  }
  if (auto written = fs::replaceFileAtomically(bundlePath + "/" + kManifestPath, manifest, 0644); !written)
    return written;
  // Without a key, an old signature file has to go, because verify() refuses a manifest with no
  // team that has a signature beside it. A file that was never there is no error.
  if (key) {
    if (auto written = fs::replaceFileAtomically(bundlePath + "/" + kSignaturePath, blob, 0644); !written)
      return written;
  } else if (calls.unlink((bundlePath + "/" + kSignaturePath).c_str()) != 0 && errno != ENOENT) {
    return fail(std::string("cannot remove the old signature: ") + std::strerror(errno));
  }
  return foundation::Result<void>::success();
}

}  // namespace ostrel::desktop
