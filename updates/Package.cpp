// The Linux update package: a ustar archive whose first member "Signature"
// holds an Ed25519 signature over the rest, then PackageInfo, an optional
// Distribution and Payload; and the scan for the application build inside.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/fs/Files.h"
#include "updates/Downloader.h"

namespace ostrel::updates {
namespace {

// Upper bound for one read while hashing, so a package of any size passes through a single 1 MiB
// buffer instead of being loaded whole.
constexpr std::size_t kReadChunk = 1048576;
// Tar works in 512-byte blocks. The signature member's header fills bytes 0–511 and its padded
// data bytes 512–1023, so the signed remainder starts at 2 * kBlock.
constexpr std::size_t kBlock = 512;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kMaxDescriptionBytes = 4 * 1048576;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The utility queue may still hash a package while the process exits, so the
// crypto library's state is kept to the end instead of being freed by its own
// exit handler under the hash. Only the library's first start decides that,
// hence a start before main.
[[maybe_unused]] const bool gCryptoKeptUntilExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Reads [from, to) of the open file into the digest; false on a read error or early end.
bool digestRange(int fd, EVP_MD_CTX* ctx, off_t from, off_t to, std::vector<unsigned char>& buffer) {
  // Reads by explicit offset, so the ranges in digestOf don't depend on the descriptor's file
  // position.
  off_t at = from;
  while (at < to) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(to - at, buffer.size()));
    const ssize_t got = fs::files().pread(fd, buffer.data(), want, at);
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes before `to` means the file became shorter after its size was taken; a digest of
    // the part that is left must not be returned.
    if (got <= 0) return false;
    if (EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(got)) != 1) return false;
    at += got;
  }
  return true;
}

// SHA-256 of a regular file. With skipSignature the second block is left out, because a signature
// cannot cover itself, while its header block still counts: for 10240 bytes, 0–511 and 1024–10239
// are hashed.
std::optional<std::array<unsigned char, 32>> digestOf(const std::string& path, bool skipSignature) {
  fs::Files& calls = fs::files();
  // O_NOFOLLOW refuses a link as the last path component, and fstat on the open descriptor checks
  // the same file that is then read.
  const fs::Descriptor file(calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!file.valid() || calls.fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  DigestContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> buffer(kReadChunk);
  const off_t size = st.st_size;
  bool ok;
  if (skipSignature) {
    // Both blocks of the signature member must be there. A file of exactly 1024 bytes passes this
    // test with an empty second range.
    ok = size >= static_cast<off_t>(2 * kBlock) &&
         digestRange(file.get(), ctx.get(), 0, kBlock, buffer) &&
         digestRange(file.get(), ctx.get(), 2 * kBlock, size, buffer);
  } else {
    ok = digestRange(file.get(), ctx.get(), 0, size, buffer);
  }
  if (!ok) return std::nullopt;
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size())
    return std::nullopt;
  return digest;
}

// Takes exactly 64 hex digits of either case and gives none for anything else.
std::optional<std::array<unsigned char, 32>> keyFromHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned value = 0;
    for (char c : hex.substr(2 * i, 2)) {
      // The first digit of a pair ends up in the high half: "3f" gives 3, then 48 | 15 = 63.
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    key[i] = static_cast<unsigned char>(value);
  }
  return key;
}

// The first header names a regular member "Signature" of 64 bytes; the rest of its block is zero.
bool signatureBlock(const std::string& path, std::array<unsigned char, kSignatureBytes>& signature) {
  fs::Files& calls = fs::files();
  const fs::Descriptor file(calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::array<unsigned char, 2 * kBlock> head{};
  if (!file.valid() ||
      calls.pread(file.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
    return false;
  static constexpr char kName[] = "Signature";
  // The compared length is 10 with the terminating NUL, so a longer name such as "Signature2" does
  // not match.
  if (std::memcmp(head.data(), kName, sizeof kName) != 0) return false;  // with its NUL
  if (std::memcmp(head.data() + 257, "ustar", 5) != 0) return false;
  const char type = static_cast<char>(head[156]);
  // Tar marks a regular file with either '0' or a NUL byte.
  if (type != '0' && type != '\0') return false;
  std::string size(reinterpret_cast<const char*>(head.data()) + 124, 12);
  // The octal size field ends at a NUL or a space; the explicit length 2 keeps the NUL in the
  // search set. "00000000100" followed by NUL loses its leading zeros and leaves "100", which is 1
  // * 64.
  size = size.substr(0, size.find_first_of(std::string("\0 ", 2)));
  if (size.find_first_not_of('0') == std::string::npos ||
      size.substr(size.find_first_not_of('0')) != "100")  // 64 in octal
    return false;
  // digestOf skips the whole second block, so bytes 576–1023 are covered by neither signature nor
  // digest. Requiring zeros there leaves no room for unsigned content.
  if (std::any_of(head.begin() + kBlock + kSignatureBytes, head.end(),
                  [](unsigned char b) { return b != 0; }))
    return false;
  std::copy_n(head.begin() + kBlock, kSignatureBytes, signature.begin());
  return true;
}

void initXml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// The CFBundleVersion texts of every bundle element naming the application; none
// when the document does not parse or a match is not an element.
std::optional<std::vector<std::string>> appBundleVersions(const std::string& xml) {
  initXml();
  // xmlReadMemory takes the length as an int, so the size is checked before the cast below.
  if (xml.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  // No network, no DTD loading, no entity substitution.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "PackageInfo", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  if (!doc) return std::nullopt;
  // Entity declarations have no place in a package description.
  if (doc->intSubset && doc->intSubset->entities) return std::nullopt;
  // The result's nodes point into the document. Declaring document, context and result in this
  // order makes them go away in reverse, the document last.
  std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> context(
      xmlXPathNewContext(doc.get()), &xmlXPathFreeContext);
  if (!context) return std::nullopt;
  // Matches at any depth, but only elements that carry the version attribute; a bundle element
  // without it is passed over and is no failure.
  const std::string query =
      std::string("//bundle[@id='") + kBundleIdentifier + "'][@CFBundleVersion]";
  std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(query.c_str()), context.get()),
      &xmlXPathFreeObject);
  if (!result || result->type != XPATH_NODESET) return std::nullopt;
  std::vector<std::string> versions;
  // The node set may be null when nothing matched. The loop then does not run and an empty list is
  // returned, which appBuildFromPackageInfos treats differently from none: only none refuses at
  // once.
  const xmlNodeSet* nodes = result->nodesetval;
  for (int i = 0; nodes && i < nodes->nodeNr; ++i) {
    xmlNode* node = nodes->nodeTab[i];
    if (!node || node->type != XML_ELEMENT_NODE) return std::nullopt;
    // xmlGetProp returns an allocated copy that the caller must release with xmlFree.
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>("CFBundleVersion"));
    if (!value) return std::nullopt;
    versions.emplace_back(reinterpret_cast<const char*>(value));
    xmlFree(value);
  }
  return versions;
}

// A regular file read whole, never through a link; none otherwise.
std::optional<std::string> readRegularFile(const std::string& path) {
  fs::Files& calls = fs::files();
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG test
  // then refuses it.
  const fs::Descriptor file(calls.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!file.valid() || calls.fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxDescriptionBytes)
    return std::nullopt;
  // The length is fixed by fstat: an empty file gives an empty string, not none, and a file that
  // shrinks during the read gives none.
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t got = calls.read(file.get(), text.data() + at, text.size() - at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    at += static_cast<std::size_t>(got);
  }
  return text;
}

// Uses lstat, so a link that points to a folder does not count as one.
bool isRealFolder(const std::string& path) {
  struct stat st {};
  return fs::files().lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> fileSha256(const std::string& path) {
  const auto digest = digestOf(path, false);
  if (!digest) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : *digest) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

// The signature covers kPackageSignaturePrefix followed by the 32 raw digest bytes, not their hex
// text. The cheap header test comes first, so a file without a signature member is refused before
// it is hashed.
bool packageSignatureValid(const std::string& path, std::string_view publicKeyHex) {
  const auto key = keyFromHex(publicKeyHex);
  std::array<unsigned char, kSignatureBytes> signature{};
  if (!key || !signatureBlock(path, signature)) return false;
  const auto digest = digestOf(path, true);
  if (!digest) return false;
  std::string message(kPackageSignaturePrefix);
  message.append(reinterpret_cast<const char*>(digest->data()), digest->size());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()),
      &EVP_PKEY_free);
  DigestContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest type is given and the message is verified in one
  // call. Only a result of 1 means valid; errors may be negative.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Runs the tests in a fixed order: checksum, signature, then the build, so tar is started only for
// a file that passed the first two. Whatever the reason for a refusal, the file at `path` is
// deleted, and callers must not use it after false.
bool CRUpdateDownloader::verifyPackage(const std::string& path, const std::string& sha256,
                                       std::int64_t installedBuild, std::string_view publicKeyHex,
                                       const TarRunner& tar) {
  auto verdict = [&]() {
    std::string expected = sha256;
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto digest = fileSha256(path);
    if (expected.size() != 64 || !digest || *digest != expected) return false;
    if (!packageSignatureValid(path, publicKeyHex)) return false;
    const std::int64_t build = appBuildOfPackage(path, tar);
    // An equal build passes and an older one doesn't: with 120 installed, 120 is accepted and 119
    // refused. Zero or negative on either side means unknown and fails.
    return installedBuild > 0 && build > 0 && build >= installedBuild;
  }();
  if (!verdict) fs::files().unlink(path.c_str());
  return verdict;
}

std::int64_t CRUpdateDownloader::appBuildOfPackage(const std::string& path, const TarRunner& tar) {
  std::string folder = updatesDirectory() + "/expand.XXXXXX";
  fs::Files& calls = fs::files();
  if (calls.makeTemporaryFolder(folder) != 0) return -1;
  const std::string expanded = folder + "/expanded";
  std::int64_t build = -1;
  if (calls.mkdir(expanded.c_str(), 0700) == 0) {
    // Only the descriptions are needed, so the Payload stays packed. The ownership and permission
    // options keep the archive from deciding who owns the unpacked files or from bypassing the
    // umask.
    const std::vector<std::string> arguments = {
        "tar", "-x", "-f", path, "-C", expanded, "--no-same-owner", "--no-same-permissions",
        "--exclude=Payload"};
    // Both arms give a TarRunner value, and binding it to the const reference keeps it alive to
    // the end of the block.
    const TarRunner& run = tar ? tar : defaultTarRunner();
    if (run(arguments) == 0) build = appBuildInExpandedPackage(expanded);
  }
  // Reached whether or not the unpacking worked, so no expanded copy stays behind.
  fs::removeAll(folder);
  return build;
}

// Collects the PackageInfo at the top and those one folder down, where the components of a
// combined package lie. Deeper ones are not looked at.
std::int64_t CRUpdateDownloader::appBuildInExpandedPackage(const std::string& folder) {
  std::vector<std::string> infos;
  if (auto top = readRegularFile(folder + "/PackageInfo")) infos.push_back(std::move(*top));
  for (const std::string& name : fs::list(folder)) {
    const std::string entry = folder + "/" + name;
    if (!isRealFolder(entry)) continue;
    if (auto info = readRegularFile(entry + "/PackageInfo")) infos.push_back(std::move(*info));
  }
  return appBuildFromPackageInfos(infos, readRegularFile(folder + "/Distribution"));
}

// All matching versions must be the same text. The set merges repeats, so "120" twice gives 120,
// while "120" with "121", or with "0120", gives -1.
std::int64_t CRUpdateDownloader::appBuildFromPackageInfos(
    const std::vector<std::string>& packageInfos, const std::optional<std::string>& distribution) {
  std::set<std::string> versions;
  std::size_t fromComponents = 0;
  for (const std::string& info : packageInfos) {
    const auto found = appBundleVersions(info);
    if (!found) return -1;
    fromComponents += found->size();
    versions.insert(found->begin(), found->end());
  }
  // The Distribution can only confirm or contradict: a version found there alone does not count.
  if (fromComponents == 0) return -1;
  if (distribution) {
    const auto found = appBundleVersions(*distribution);
    if (!found) return -1;
    versions.insert(found->begin(), found->end());
  }
  if (versions.size() != 1) return -1;
  const std::string& text = *versions.begin();
  // At most nine digits, so the largest value is 999999999 and stoll can neither overflow nor meet
  // a foreign character. "0" passes here and is refused by verifyPackage.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return -1;
  return std::stoll(text);
}

}  // namespace ostrel::updates
