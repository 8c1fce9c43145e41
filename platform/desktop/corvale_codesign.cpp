// corvale-codesign: makes signing keys, signs bundles and verifies them.
//   keygen <private-key-file>          writes a new key (0600), prints its public key
//   sign <bundle> --identifier ID [--team T] [--key FILE]   without a key: ad hoc
//   verify <bundle> [--identifier ID] [--team T] [--public-key HEX]
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/desktop/CodeSignature.h"

namespace {

using namespace ostrel::desktop;

constexpr int kUsage = 64;

int usage() {
  std::fputs(
      "usage: corvale-codesign keygen <private-key-file>\n"
      "       corvale-codesign sign <bundle> --identifier ID [--team T] [--key FILE]\n"
      "       corvale-codesign verify <bundle> [--identifier ID] [--team T] [--public-key HEX]\n",
      stderr);
  return kUsage;
}

// Options after the positional argument; false on an unknown or incomplete one.
bool parseOptions(int argc, char** argv, int first, const std::vector<std::string>& known,
                  std::map<std::string, std::string>& out) {
  for (int i = first; i < argc; i += 2) {
    std::string name = argv[i];
    bool isKnown = false;
    for (const auto& k : known) isKnown = isKnown || k == name;
    if (!isKnown || i + 1 >= argc || out.count(name)) return false;
    out[name] = argv[i + 1];
  }
  return true;
}

int keygen(int argc, char** argv) {
  if (argc != 3) return usage();
  struct stat st {};
  if (lstat(argv[2], &st) == 0) {
    std::fprintf(stderr, "corvale-codesign: %s exists already\n", argv[2]);
    return 1;
  }
  auto key = generateSigningKey();
  if (!key) {
    std::fprintf(stderr, "corvale-codesign: could not make a key\n");
    return 1;
  }
  if (const auto written = writeSigningKey(argv[2], *key); !written) {
    std::fprintf(stderr, "corvale-codesign: %s\n", written.error().c_str());
    return 1;
  }
  std::printf("%s\n", toHex(key->publicKey).c_str());
  return 0;
}

int sign(int argc, char** argv) {
  std::map<std::string, std::string> options;
  if (argc < 3 || !parseOptions(argc, argv, 3, {"--identifier", "--team", "--key"}, options) ||
      !options.count("--identifier"))
    return usage();
  std::optional<SigningKey> key;
  if (options.count("--key")) {
    auto read = readSigningKey(options["--key"]);
    if (!read) {
      std::fprintf(stderr, "corvale-codesign: %s\n", read.error().c_str());
      return 1;
    }
    key = std::move(*read);
  }
  std::optional<std::string> team;
  if (options.count("--team")) team = options["--team"];
  if (const auto signedBundle = signBundle(argv[2], options["--identifier"], team, key ? &*key : nullptr);
      !signedBundle) {
    std::fprintf(stderr, "corvale-codesign: %s: %s\n", argv[2], signedBundle.error().c_str());
    return 1;
  }
  return 0;
}

int verify(int argc, char** argv) {
  std::map<std::string, std::string> options;
  if (argc < 3 || !parseOptions(argc, argv, 3, {"--identifier", "--team", "--public-key"}, options))
    return usage();
  std::vector<std::uint8_t> publicKey = buildPublicKey();
  if (options.count("--public-key")) {
    auto parsed = fromHex(options["--public-key"]);
    if (!parsed || parsed->size() != 32) {
      std::fputs("corvale-codesign: the public key must be 64 hex digits\n", stderr);
      return kUsage;
    }
    publicKey = *parsed;
  }
  auto signature = makeCodeSignature(publicKey);
  StaticSignature s = signature->staticSignature(argv[2]);
  if (!s.found) {
    std::fprintf(stderr, "%s: not found\n", argv[2]);
    return 1;
  }
  if (s.status != kSignatureValid) {
    std::fprintf(stderr, "%s: %s\n", argv[2], s.status == kSignatureUnsigned ? "not signed" : "invalid signature");
    return 1;
  }
  std::printf("%s: valid, identifier %s, %s\n", argv[2], s.identifier->c_str(),
              s.teamId ? ("team " + *s.teamId).c_str() : "ad hoc");
  if (options.count("--identifier") || options.count("--team")) {
    Requirement requirement{{options.count("--identifier") ? options["--identifier"] : *s.identifier},
                            options.count("--team") ? options["--team"] : s.teamId.value_or("")};
    if (!signature->satisfies(argv[2], requirement)) {
      std::fprintf(stderr, "%s: does not satisfy the requirement\n", argv[2]);
      return 1;
    }
    std::printf("%s: satisfies the requirement\n", argv[2]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  if (command == "keygen") return keygen(argc, argv);
  if (command == "sign") return sign(argc, argv);
  if (command == "verify") return verify(argc, argv);
  return usage();
}
